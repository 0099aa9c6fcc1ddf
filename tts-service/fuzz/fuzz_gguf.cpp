/*
 * Opens the input as a GGUF file and, if that succeeds, reads each key-value entry through the
 * typed getters and asks for each tensor's data.
 */
#include "tts-service/fuzz/fuzz_file.hpp"
#include "tts-service/tovin_gguf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz_write_file(data, size, ".gguf");
    tovin_gguf* h = nullptr;
    char msg[256];
    if (tovin_gguf_open(&h, path.c_str(), msg, sizeof msg) == 0) {
        for (uint64_t i = 0; i < tovin_gguf_kv_count(h); ++i) {
            const tovin_kv* kv = tovin_gguf_kv_at(h, i);
            uint64_t u, n = 0;
            double d;
            const char* s;
            tovin_kv_u64(kv, &u);
            tovin_kv_f64(kv, &d);
            tovin_kv_str(kv, &s);
            // The last element is where an overstated length would reach furthest. A length of 0
            // is skipped because n - 1 would wrap.
            if (tovin_kv_arr_len(kv, &n) == 0 && n) {
                float f;
                tovin_kv_arr_f32(kv, n - 1, &f);
                tovin_kv_arr_str(kv, n - 1, &s, &u);
            }
        }
        for (uint64_t i = 0; i < tovin_gguf_count(h); ++i) tovin_gguf_data(h, tovin_gguf_at(h, i));
        tovin_gguf_close(h);
    }
    return 0;
}
