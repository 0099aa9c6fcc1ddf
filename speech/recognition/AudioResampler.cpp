/*
 * Appends 16 kHz samples to the caller's vector by one of two paths. Input already at that rate is
 * clamped and scaled directly while no converter is open; other input goes through a libswresample
 * context kept across calls, so consecutive buffers continue through the same filter. The context
 * and the input rate it was opened for are set and cleared together.
 */
#include "speech/recognition/AudioResampler.hpp"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tessaril::speech {
namespace {

void appendClamped(const float* samples, std::size_t count, std::vector<std::int16_t>& out) {
    out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        const float v = std::clamp(samples[i], -1.0f, 1.0f);
        // Maps 1.0 to 32767 and -1.0 to -32767; without the clamp, 2.0 would give 65534, which
        // does not fit 16 bits.
        out.push_back(static_cast<std::int16_t>(std::lrint(v * 32767.0f)));
    }
}

}  // namespace

AudioResampler::~AudioResampler() { swr_free(&context_); }

bool AudioResampler::open(int sampleRate) {
    swr_free(&context_);
    // Stays 0 when opening fails, so the next convert sees a different rate and tries again.
    inputRate_ = 0;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&context_, &mono, AV_SAMPLE_FMT_S16, outputRate, &mono, AV_SAMPLE_FMT_FLT, sampleRate,
                            0, nullptr) < 0 ||
        swr_init(context_) < 0) {
        swr_free(&context_);
        return false;
    }
    inputRate_ = sampleRate;
    return true;
}

bool AudioResampler::convert(const float* samples, std::size_t count, int sampleRate,
                             std::vector<std::int16_t>& out) {
    if (sampleRate <= 0) return false;
    if (count == 0) return true;
    if (sampleRate == outputRate && !context_) {
        appendClamped(samples, count, out);
        return true;
    }
    if (sampleRate != inputRate_) {
        // The old converter's tail goes out before any sample at the new rate, which keeps the
        // output in time order.
        flush(out);
        if (!open(sampleRate)) return false;
    }
    const int capacity = swr_get_out_samples(context_, static_cast<int>(count));
    if (capacity < 0) return false;
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(capacity));
    // Taken after the resize, which may move the vector's storage.
    auto* target = reinterpret_cast<std::uint8_t*>(out.data() + start);
    const auto* source = reinterpret_cast<const std::uint8_t*>(samples);
    const int made = swr_convert(context_, &target, capacity, &source, static_cast<int>(count));
    // The capacity is an upper bound, so the surplus is cut off; after an error this cuts back to
    // `start`.
    out.resize(start + static_cast<std::size_t>(std::max(made, 0)));
    return made >= 0;
}

void AudioResampler::flush(std::vector<std::int16_t>& out) {
    if (!context_) return;
    const int capacity = swr_get_out_samples(context_, 0);
    if (capacity > 0) {
        const std::size_t start = out.size();
        out.resize(start + static_cast<std::size_t>(capacity));
        auto* target = reinterpret_cast<std::uint8_t*>(out.data() + start);
        const int made = swr_convert(context_, &target, capacity, nullptr, 0);
        out.resize(start + static_cast<std::size_t>(std::max(made, 0)));
    }
    // With the context gone, 16 kHz input takes the direct path again.
    swr_free(&context_);
    inputRate_ = 0;
}

}  // namespace tessaril::speech
