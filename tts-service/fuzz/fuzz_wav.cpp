// The reference-recording check and the post-processing reader over arbitrary files.
#include <unistd.h>

#include "tts-service/adapter.h"
#include "tts-service/audio_wav.h"
#include "tts-service/fuzz/fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz_write_file(data, size, ".wav");
    qwen_adapter_validate_reference_wav(path.c_str());
    std::string out = path + ".out";
    // The folder is shared by all runs of the process, so the output path repeats; this clears any
    // leftover before the post-processing starts.
    unlink(out.c_str());
    audio_postprocess_wav(path.c_str(), out.c_str(), nullptr);
    unlink(out.c_str());
    return 0;
}
