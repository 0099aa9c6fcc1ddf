// CPU per second of audio played: the reading timeline (buffers, stretcher, volume, heard-buffer bookkeeping)
// against a bare RubberBandStretcher loop with the same options over the same samples.
#include <benchmark/benchmark.h>

#include <rubberband/RubberBandStretcher.h>

#include <cmath>
#include <random>
#include <vector>

#include "speech/reading/SpeechTimeline.hpp"

namespace {

using tessaril::speech::speechSampleRate;

// Ten seconds of something like speech: a gliding tone under noise, in half-second segments.
std::vector<std::vector<float>> segments() {
    // A fixed seed gives both benchmarks the same samples on every run.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 0.02f);
    std::vector<std::vector<float>> result;
    // Carried across segments, so the tone goes on without a click where one ends and the next
    // begins.
    double phase = 0;
    for (int s = 0; s < 20; ++s) {
        std::vector<float> samples(speechSampleRate / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Adds up the phase step by step because the pitch moves, between 120 and 240 Hz; the
            // first sample is at 180 Hz.
            phase += 2 * M_PI * (180 + 60 * std::sin(i * 0.0003 + s)) / speechSampleRate;
            samples[i] = 0.3f * static_cast<float>(std::sin(phase)) + noise(random);
        }
        result.push_back(std::move(samples));
    }
    return result;
}

// The argument is the rate times ten, as benchmark arguments are integers: 15 plays at 1.5.
void timelinePlayback(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0)) / 10.0;
    const auto input = segments();
    std::vector<float> out(480);
    double audioSeconds = 0;
    for (auto _ : state) {
        tessaril::speech::SpeechTimeline timeline;
        timeline.setRate(rate);
        int64_t total = 0;
        // Keeps the end frame of the last segment, which is taken as the length of the whole
        // timeline.
        for (std::size_t i = 0; i < input.size(); ++i) total = timeline.schedule(std::to_string(i), input[i]).endFrame;
        std::size_t heard = 0;
        // Rendering moves the timeline on, and everything rendered counts as heard at once. The
        // loop ends when all 20 segments have been handed back.
        while (heard < input.size()) {
            timeline.render(out.data(), out.size());
            heard += timeline.takeHeardBuffers(timeline.timelineFrameAt(timeline.renderedFrames())).size();
        }
        benchmark::DoNotOptimize(out.data());
        // Seconds as the listener hears them: ten seconds of input at rate 1.5 last about 6.67.
        audioSeconds += static_cast<double>(total) / speechSampleRate / rate;
    }
    state.counters["audio_s"] = benchmark::Counter(audioSeconds);
    // The rate flag divides the audio by the CPU time and the invert flag turns that over, so 0.02
    // s of CPU for 6.67 s of audio shows as 0.003.
    state.counters["cpu_per_audio_s"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bareStretcher(benchmark::State& state) {
    using RB = RubberBand::RubberBandStretcher;
    const double rate = static_cast<double>(state.range(0)) / 10.0;
    const auto input = segments();
    std::vector<float> joined;
    // Joined before the loop, so the copying is not timed.
    for (const auto& s : input) joined.insert(joined.end(), s.begin(), s.end());
    std::vector<float> out(4096);
    double audioSeconds = 0;
    for (auto _ : state) {
        // The time ratio is output over input, hence the inverse of the rate: 1.5 gives 0.667. The
        // last 1.0 keeps the pitch.
        RB stretcher(speechSampleRate, 1, RB::OptionProcessRealTime | RB::OptionEngineFaster | RB::OptionWindowStandard,
                     1.0 / rate, 1.0);
        std::size_t at = 0;
        std::size_t produced = 0;
        const std::size_t wanted = static_cast<std::size_t>(joined.size() / rate);
        while (produced < wanted) {
            // Feeds at least 512 samples even when the stretcher asks for fewer or none, so each
            // pass moves on.
            const std::size_t need = std::max<std::size_t>(stretcher.getSamplesRequired(), 512);
            // Starts as silence, which pads the block once the input has run out and pushes out
            // what the stretcher still holds back.
            std::vector<float> block(need, 0.0f);
            for (std::size_t i = 0; i < need && at < joined.size(); ++i) block[i] = joined[at++];
            const float* in[] = {block.data()};
            stretcher.process(in, need, false);
            // Emptied before the next block; the output is overwritten each time, as only its
            // count matters.
            while (stretcher.available() > 0) {
                float* channels[] = {out.data()};
                produced += stretcher.retrieve(channels, std::min<std::size_t>(stretcher.available(), out.size()));
            }
        }
        benchmark::DoNotOptimize(out.data());
        audioSeconds += static_cast<double>(joined.size()) / speechSampleRate / rate;
    }
    state.counters["audio_s"] = benchmark::Counter(audioSeconds);
    state.counters["cpu_per_audio_s"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

// Both run at 1.5 and 3.0, so their lines pair up.
BENCHMARK(timelinePlayback)->Arg(15)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(bareStretcher)->Arg(15)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
