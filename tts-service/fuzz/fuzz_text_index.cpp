// Index, segment, split and speak arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tts-service/text_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    text_index idx;
    char msg[128];
    if (text_index_build((const char*)data, size, 1 << 20, &idx, msg, sizeof msg) != 0) return 0;
    text_segment* segs = nullptr;
    uint64_t count = 0;
    if (text_index_make_segments(&idx, 120, 220, &segs, &count) == 0) {
        for (uint64_t i = 0; i < count; ++i) free(text_index_speech_text(&idx, segs[i].start, segs[i].end));
        // Size 100 gives cuts at 26, 51 and 80. Size 0 gives 1, 1 and 0, which are out of order
        // and past the end of the text.
        uint64_t cuts[3] = {size / 4 + 1, size / 2 + 1, size - size / 5};
        // Takes segs and count by address, so the loop and the free below use whatever the split
        // leaves there.
        text_index_split_segments(&idx, cuts, 3, &segs, &count);
        for (uint64_t i = 0; i < count; ++i) free(text_index_speech_text(&idx, segs[i].start, segs[i].end));
    }
    free(segs);
    text_index_dispose(&idx);
    return 0;
}
