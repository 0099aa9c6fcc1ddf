/*
 * Loads the input as a voice profile for each pairing of two texts with three dimensions, freeing
 * both arrays after a success.
 */
#include <sys/stat.h>

#include "tts-service/fuzz/fuzz_file.hpp"
#include "tts-service/voice_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz_write_file(data, size, ".qvoice");
    // Fixes the mode, which fopen would otherwise leave to the umask.
    chmod(path.c_str(), 0600);
    float* e = nullptr;
    int32_t* c = nullptr;
    uint32_t f = 0;
    const char* texts[] = {"", "hello"};
    for (const char* t : texts) {
        for (uint32_t dim : {1u, 4u, 1024u}) {
            if (qwen_voice_profile_load(path.c_str(), dim, t, &e, &c, &f) == 0) {
                free(e);
                free(c);
            }
        }
    }
    return 0;
}
