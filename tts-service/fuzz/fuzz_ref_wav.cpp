// The codec's reference-recording reader over arbitrary files: read (any container refusal, any
// chunk layout, any declared sizes), trailing-silence trim at the file's own rate, and the mel
// spectrogram of the first second of what was kept.
#include <cstdlib>

#include "tts-service/codec/mel.h"
#include "tts-service/codec/ref_audio.h"
#include "tts-service/fuzz/fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both names: one skips the extension test, the other is refused by it before opening.
    for (const char* suffix : {".wav", ".MP3"}) {
        std::string path = fuzz_write_file(data, size, suffix);
        float* samples = nullptr;
        int32_t count = 0, rate = 0;
        if (qwen_read_wav(path.c_str(), &samples, &count, &rate) != 0) continue;
        qwen_trim_trailing_silence(samples, &count, rate, 1);
        float* mel = nullptr;
        int32_t frames = 0;
        if (qwen_mel_spectrogram(samples, count < 24000 ? count : 24000, &mel, &frames) == 0) free(mel);
        free(samples);
    }
    return 0;
}
