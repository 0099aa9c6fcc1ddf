/*
 * Opens the input as a safetensors file and, if that succeeds, looks up each tensor by name, asks
 * for its data and converts the small ones to floats.
 */
#include "tts-service/fuzz/fuzz_file.hpp"
#include "tts-service/tovin_st.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz_write_file(data, size, ".safetensors");
    tovin_st* h = nullptr;
    char msg[256];
    if (tovin_st_open(&h, path.c_str(), msg, sizeof msg) == 0) {
        for (uint64_t i = 0; i < tovin_st_count(h); ++i) {
            const tovin_st_tensor* t = tovin_st_at(h, i);
            tovin_st_find(h, t->name);
            tovin_st_data(h, t);
            // Keeps the conversion within the 4096 floats of buf.
            if (t->elements < 4096 && t->dtype <= 14) {
                float buf[4096];
                tovin_st_to_f32(h, t, buf);
            }
        }
        tovin_st_close(h);
    }
    return 0;
}
