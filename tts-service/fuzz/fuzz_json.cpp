// Every getter of the payload reader over arbitrary bytes.
#include <cstdint>
#include <cstdlib>

#include "tts-service/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = (const char*)data;
    char buf[64];
    double v;
    uint64_t* offsets = nullptr;
    size_t count = 0;
    // The input has no terminating NUL, so each reader must stop at size.
    json_object_has_key(p, size, "text");
    json_object_get_string(p, size, "text", buf, sizeof buf);
    json_object_get_number(p, size, "samples", &v);
    json_object_get_offsets(p, size, "forced_boundaries_utf8", &offsets, &count, 65536);
    // Still null when the key is absent, the payload is refused or the array is empty; free
    // accepts that.
    free(offsets);
    return 0;
}
