// Voice input on a Whisper model folder.
//
//   whisper_voice_bench transcribe MODEL LOCALE WAV...   one JSON line per file: the greedy reading with no
//                                                        fallback (as the reference decodes) and the final
//                                                        reading the recogniser gives (beam of 5), both written
//                                                        in the locale's script, over the whole 30 s window;
//                                                        then both with the encoder run only over the audio
//                                                        and the margin of the recogniser's partial results
//                                                        ("trimmedGreedy", "trimmedFinal")
//   whisper_voice_bench latency MODEL LOCALE WAV...      per thread count (8, 4, 2, or the comma-separated
//                                                        list of WHISPER_BENCH_THREADS) and file: the time
//                                                        from "stop" (finishAudio) to the final text, median
//                                                        of three, and the time one partial decoding takes
//   whisper_voice_bench offline MODEL LOCALE WAV...      per file, at 4 threads (or WHISPER_BENCH_THREADS's first
//                                                        count): one JSON line with the time of the final
//                                                        reading of the whole file (beam of 5, or of
//                                                        WHISPER_BENCH_BEAM; the whole window), median of
//                                                        three after one warm-up reading, and its text; the
//                                                        same measure the peers' script takes of other
//                                                        engines. A single WAV of "-" reads the files' paths
//                                                        from stdin, one a line, answering each in turn
//   whisper_voice_bench stages MODEL LOCALE WAV...       per file, at 4 threads (or WHISPER_BENCH_THREADS's first
//                                                        count): the time of the front end, of
//                                                        the encoder over the whole window and over the
//                                                        trimmed one, and of a greedy and a beam-5 decoding
//                                                        of the whole window's output and of the cross-attention
//                                                        states in it (median of three; with WHISPER_BENCH_ROUNDS
//                                                        set, the fastest of that many rounds)
//
// WHISPER_BENCH_MARGIN overrides the encoder margin of partial results in seconds (negative: the whole window).
// WHISPER_BENCH_BITS=ENCODER,DECODER[,HEAD] sets the bits of the weights (32, 8 or 4 each; the head's
// those of the decoder when not given; "32,32" is the file's floats); the recogniser's own when unset.
//   whisper_voice_bench simplify                         lines of stdin to Simplified Chinese (ICU), so the
//                                                        reference's text is compared in the same script
//
// WAVs are 16 kHz mono 16-bit (tests/tools/whisper_reference.py clips writes them).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "runtime/ComputePool.hpp"
#include "speech/recognition/DictationText.hpp"
#include "speech/recognition/WhisperRecognizer.hpp"

namespace {

using namespace tessaril;
using Clock = std::chrono::steady_clock;

std::vector<float> readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0);
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t s = 0;
        std::memcpy(&s, bytes.data() + 44 + 2 * i, 2);
        samples[i] = static_cast<float>(s) / 32768.0f;
    }
    return samples;
}

double peakMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double encoderMargin() {
    const char* value = std::getenv("WHISPER_BENCH_MARGIN");
    return value && *value ? std::atof(value) : speech::WhisperRecognitionStream::Timing{}.partialEncoderMargin;
}

runtime::whisper::WhisperPrecision precision() {
    runtime::whisper::WhisperPrecision chosen = speech::WhisperRecognizer::Options{}.precision;
    const char* value = std::getenv("WHISPER_BENCH_BITS");
    if (value && *value) {
        std::vector<int> bits;
        for (const char* at = value; *at != '\0';) {
            bits.push_back(std::atoi(at));
            at = std::strchr(at, ',');
            if (at == nullptr) break;
            ++at;
        }
        chosen.encoderBits = bits.at(0);
        chosen.decoderBits = bits.size() > 1 ? bits[1] : bits[0];
        chosen.headBits = bits.size() > 2 ? bits[2] : chosen.decoderBits;
    }
    std::fprintf(stderr, "weights: encoder %d bits, decoder %d bits, head %d bits\n", chosen.encoderBits, chosen.decoderBits, chosen.headBits);
    return chosen;
}

std::shared_ptr<runtime::whisper::WhisperTranscriber> loadTranscriber(const std::string& model, runtime::ComputePool* pool) {
    const auto start = Clock::now();
    auto transcriber = runtime::whisper::WhisperTranscriber::load(model, pool, precision());
    std::fprintf(stderr, "loaded in %.0f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return transcriber;
}

int transcribe(const std::string& model, const std::string& locale, const std::vector<std::string>& files) {
    const auto transcriber = loadTranscriber(model, nullptr);
    const speech::WhisperLocale written = *speech::WhisperLocale::forIdentifier(locale);
    for (const std::string& file : files) {
        const std::vector<float> audio = readWav(file);
        runtime::whisper::TranscriptionOptions plain;
        plain.language = written.language;
        plain.logProbThreshold = -1e30;
        plain.compressionRatioThreshold = 1e30;
        const std::string greedy = transcriber->transcribe(audio, plain).text();
        runtime::whisper::TranscriptionOptions final;
        final.language = written.language;
        final.beamSize = 5;
        const std::string best = transcriber->transcribe(audio, final).text();
        plain.encoderMargin = final.encoderMargin = encoderMargin();
        const std::string trimmedGreedy = transcriber->transcribe(audio, plain).text();
        const std::string trimmedBest = transcriber->transcribe(audio, final).text();
        std::cout << nlohmann::json{{"file", file},
                                    {"greedy", written.written(greedy)},
                                    {"final", written.written(best)},
                                    {"trimmedGreedy", written.written(trimmedGreedy)},
                                    {"trimmedFinal", written.written(trimmedBest)}}
                         .dump()
                  << std::endl;
    }
    return 0;
}

std::vector<int> threadCounts() {
    const char* listed = std::getenv("WHISPER_BENCH_THREADS");
    if (!listed || !*listed) return {8, 4, 2};
    std::vector<int> counts;
    std::string item;
    for (const char* c = listed;; ++c) {
        if (*c == ',' || *c == '\0') {
            if (!item.empty()) counts.push_back(std::max(1, std::atoi(item.c_str())));
            item.clear();
            if (*c == '\0') break;
        } else {
            item += *c;
        }
    }
    return counts;
}

int latency(const std::string& model, const std::string& locale, const std::vector<std::string>& files) {
    for (const int threads : threadCounts()) {
        runtime::ComputePool pool(threads);
        const auto transcriber = loadTranscriber(model, &pool);
        auto transcribe = [&](std::span<const float> audio, const runtime::whisper::TranscriptionOptions& options, std::stop_token stop) {
            return transcriber->transcribe(audio, options, stop);
        };
        for (const std::string& file : files) {
            const std::vector<float> audio = readWav(file);
            std::vector<double> stops;
            std::vector<double> partials;
            std::string text;
            for (int round = 0; round < 3; ++round) {
                platform::RecognitionRequest request{locale, {}, true, false};
                bool done = false;
                speech::WhisperRecognitionStream::Timing timing;
                timing.partialEncoderMargin = encoderMargin();
                speech::WhisperRecognitionStream stream(transcribe, *speech::WhisperLocale::forIdentifier(locale), request,
                                                        [&](const platform::RecognitionUpdate& update) {
                                                            if (update.result && update.result->isFinal) {
                                                                done = true;
                                                                text = update.result->text;
                                                            }
                                                        },
                                                        timing);
                for (size_t at = 0; at < audio.size(); at += 1600) {
                    stream.appendSamples(std::span(audio).subspan(at, std::min<size_t>(1600, audio.size() - at)));
                    const auto before = Clock::now();
                    stream.decodePartialIfDue();
                    const double took = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
                    if (took > 1.0) partials.push_back(took);
                }
                const auto stop = Clock::now();
                stream.finish();
                stops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - stop).count());
                if (!done) text = "(no final text)";
            }
            std::sort(stops.begin(), stops.end());
            double partialMean = 0;
            for (double p : partials) partialMean += p;
            if (!partials.empty()) partialMean /= static_cast<double>(partials.size());
            std::printf("threads %d  %-28s %5.1f s audio  stop->final %7.1f ms  partial decoding %7.1f ms (%zu)  \"%s\"\n", threads,
                        file.substr(file.find_last_of('/') + 1).c_str(), static_cast<double>(audio.size()) / 16000.0, stops[1], partialMean,
                        partials.size(), text.c_str());
        }
    }
    std::printf("peak resident memory %.0f MB\n", peakMegabytes());
    return 0;
}

int offline(const std::string& model, const std::string& locale, const std::vector<std::string>& files) {
    const char* listed = std::getenv("WHISPER_BENCH_THREADS");
    runtime::ComputePool pool(listed && *listed ? threadCounts().front() : 4);
    const auto transcriber = loadTranscriber(model, &pool);
    const speech::WhisperLocale written = *speech::WhisperLocale::forIdentifier(locale);
    runtime::whisper::TranscriptionOptions final;
    final.language = written.language;
    const char* beam = std::getenv("WHISPER_BENCH_BEAM");
    final.beamSize = beam != nullptr && *beam ? std::max(1, std::atoi(beam)) : 5;
    // "-" takes the files from stdin, one a line, each answered before the next is read, so a
    // caller can interleave other engines clip by clip.
    const bool fromInput = files.size() == 1 && files[0] == "-";
    bool warm = false;
    std::string line;
    for (size_t next = 0;; ++next) {
        std::string file;
        if (fromInput) {
            if (!std::getline(std::cin, line)) break;
            file = line;
        } else {
            if (next >= files.size()) break;
            file = files[next];
        }
        const std::vector<float> audio = readWav(file);
        if (!warm) {
            transcriber->transcribe(audio, final);  // one warm-up reading
            warm = true;
        }
        std::vector<double> times;
        std::string text;
        for (int round = 0; round < 3; ++round) {
            const auto start = Clock::now();
            text = transcriber->transcribe(audio, final).text();
            times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        std::cout << nlohmann::json{{"file", file},
                                    {"seconds", times[1]},
                                    {"audioSeconds", static_cast<double>(audio.size()) / 16000.0},
                                    {"text", written.written(text)}}
                         .dump()
                  << std::endl;
    }
    std::fprintf(stderr, "peak resident memory %.0f MB\n", peakMegabytes());
    return 0;
}

// User and system processor seconds of this process that `run` takes.
double processorSeconds(const std::function<void()>& run) {
    auto now = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    const double start = now();
    run();
    return now() - start;
}

int stages(const std::string& model, const std::string& locale, const std::vector<std::string>& files) {
    const char* listed = std::getenv("WHISPER_BENCH_THREADS");
    runtime::ComputePool pool(listed && *listed ? threadCounts().front() : 4);
    const auto transcriber = loadTranscriber(model, &pool);
    const speech::WhisperLocale written = *speech::WhisperLocale::forIdentifier(locale);
    const auto& tokens = transcriber->tokens();
    // On a loaded machine the fastest of several rounds is the steadier figure of what a stage costs.
    const char* rounds = std::getenv("WHISPER_BENCH_ROUNDS");
    const int roundCount = rounds && *rounds ? std::max(1, std::atoi(rounds)) : 3;
    const bool fastest = rounds && *rounds;
    auto median = [&](const std::function<void()>& run) {
        std::vector<double> times;
        for (int round = 0; round < roundCount; ++round) {
            const auto start = Clock::now();
            run();
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        return fastest ? times.front() : times[times.size() / 2];
    };
    for (const std::string& file : files) {
        const std::vector<float> audio = readWav(file);
        std::vector<float> features;
        const double front = median([&] { features = transcriber->features(audio); });
        std::vector<float> encoded;
        const double whole = median([&] { encoded = transcriber->model().encode(features); });
        // The process's processor time of one whole-window encoding: on a machine shared with other
        // work it moves less than the wall time (waiting for a core costs none of it).
        const double encoderCpu = processorSeconds([&] { transcriber->model().encode(features); });
        const int64_t frames = transcriber->encoderFrames(audio.size(), encoderMargin());
        const double trimmed = median([&] { transcriber->model().encode(features, {}, frames); });
        const double cross = median([&] { transcriber->model().crossAttention(encoded); });
        const std::vector<int32_t> prompt = tokens.prompt(*tokens.languageToken(written.language), "", 0);
        runtime::whisper::TranscriptionOptions greedy;
        greedy.language = written.language;
        runtime::whisper::TranscriptionOptions beam = greedy;
        beam.beamSize = 5;
        size_t greedyTokens = 0, beamTokens = 0;
        const double greedyTime = median([&] {
            greedyTokens = transcriber->decodeWindow(encoded, prompt, greedy).alternatives.front().tokens.size();
        });
        const double beamTime = median([&] {
            beamTokens = transcriber->decodeWindow(encoded, prompt, beam).alternatives.front().tokens.size();
        });
        std::printf("%-20s %4.1f s audio  front end %6.1f ms  encoder whole %7.1f ms  trimmed (%lld frames) %7.1f ms  "
                    "decoding greedy %7.1f ms (%zu tokens)  beam 5 %7.1f ms (%zu tokens), of which cross-attention states %6.1f ms  "
                    "encoder whole processor time %.2f s\n",
                    file.substr(file.find_last_of('/') + 1).c_str(), static_cast<double>(audio.size()) / 16000.0, front, whole,
                    static_cast<long long>(frames), trimmed, greedyTime, greedyTokens, beamTime, beamTokens, cross, encoderCpu);
    }
    std::printf("peak resident memory %.0f MB\n", peakMegabytes());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "simplify") {
        std::string line;
        while (std::getline(std::cin, line)) std::cout << speech::toSimplifiedChinese(line) << "\n";
        return 0;
    }
    if (args.size() >= 4 && (args[0] == "transcribe" || args[0] == "latency" || args[0] == "stages" || args[0] == "offline")) {
        const std::vector<std::string> files(args.begin() + 3, args.end());
        if (args[0] == "stages") return stages(args[1], args[2], files);
        if (args[0] == "offline") return offline(args[1], args[2], files);
        return args[0] == "transcribe" ? transcribe(args[1], args[2], files) : latency(args[1], args[2], files);
    }
    std::fprintf(stderr, "usage: whisper_voice_bench transcribe|latency|stages|offline MODEL LOCALE WAV... | simplify\n");
    return 2;
}
