#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SwrContext;

// Turns mono float audio at any rate into the 16 kHz signed 16-bit samples the recogniser's model expects.
// The converter is reopened when the input rate changes; flush() returns what its filter still holds.
namespace tessaril::speech {

class AudioResampler {
public:
    static constexpr int outputRate = 16000;

    AudioResampler() = default;
    ~AudioResampler();
    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;

    // Appends the converted samples to `out`; false when the converter could not be opened for this rate.
    bool convert(const float* samples, std::size_t count, int sampleRate, std::vector<std::int16_t>& out);
    void flush(std::vector<std::int16_t>& out);

private:
    bool open(int sampleRate);

    SwrContext* context_ = nullptr;
    int inputRate_ = 0;
};

}  // namespace tessaril::speech
