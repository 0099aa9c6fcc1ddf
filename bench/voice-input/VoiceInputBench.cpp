// Voice input's cost and delay on Debian's five LibriVox clips (pocketsphinx-testdata).
//
// 1. Cost: each clip, as the microphone delivers it (24 kHz, 1024-frame reads), resampled and decoded by a
//    freshly loaded decoder over the whole clip, against one `pocketsphinx_continuous -infile` run on the same
//    clip (which loads the same model). CPU time of this process against the child's, best of three.
// 2. Delay: each clip followed by silence, decoded live (the detector ends the utterance); the delay from the
//    end of the last recognised word to the moment the final text is handed out, counting the audio that had
//    to arrive (reads at real-time pace) and the time the decoder took for the read that ended it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "speech/recognition/PocketSphinxRecognizer.hpp"

namespace {

using namespace tessaril;

const std::string folder = "/usr/share/pocketsphinx/test/data/librivox/";
const char* clips[] = {"sense_and_sensibility_01_austen_64kb-0870", "sense_and_sensibility_01_austen_64kb-0880",
                       "sense_and_sensibility_01_austen_64kb-0890", "sense_and_sensibility_01_austen_64kb-0920",
                       "sense_and_sensibility_01_austen_64kb-0930"};
constexpr int captureRate = 24000;
constexpr std::size_t captureRead = 1024;

std::vector<float> readClip(const std::string& name) {
    std::ifstream in(folder + name + ".wav", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples;
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
        const auto value = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                                     (static_cast<unsigned char>(bytes[at + 1]) << 8));
        samples.push_back(static_cast<float>(value) / 32768.0f);
    }
    return samples;
}

// 16 kHz to the capture's 24 kHz by linear interpolation (done before timing).
std::vector<float> toCaptureRate(const std::vector<float>& in) {
    std::vector<float> out;
    const double step = 16000.0 / captureRate;
    for (double t = 0; t + 1 < static_cast<double>(in.size()); t += step) {
        const auto i = static_cast<std::size_t>(t);
        const float f = static_cast<float>(t - static_cast<double>(i));
        out.push_back(in[i] * (1 - f) + in[i + 1] * f);
    }
    return out;
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One decoder load and the whole clip in capture reads; returns the text.
std::string decodeOurs(const std::vector<float>& audio) {
    std::string error;
    auto decoder = speech::PocketSphinxDecoder::open(speech::PocketSphinxModel::usEnglish(), error);
    if (!decoder) {
        std::fprintf(stderr, "decoder: %s\n", error.c_str());
        std::exit(1);
    }
    std::string text;
    speech::RecognitionStream stream(*decoder, {"en-US", {}, true, false}, [&](const platform::RecognitionUpdate& u) {
        if (u.result && u.result->isFinal) text = u.result->text;
    });
    for (std::size_t at = 0; at < audio.size(); at += captureRead) {
        stream.append(audio.data() + at, std::min(captureRead, audio.size() - at), captureRate);
    }
    stream.finish();
    return text;
}

double referenceSeconds(const std::string& name) {
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string file = folder + name + ".wav";
        execlp("pocketsphinx_continuous", "pocketsphinx_continuous", "-infile", file.c_str(), "-logfn", "/dev/null",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return cpuSeconds(RUSAGE_CHILDREN) - before;
}

}  // namespace



int main() {
    std::vector<std::vector<float>> audio;
    for (const char* clip : clips) audio.push_back(toCaptureRate(readClip(clip)));

    std::printf("%-45s %10s %10s %7s\n", "clip", "ours s", "ref s", "ratio");
    double oursTotal = 0, referenceTotal = 0;
    for (std::size_t c = 0; c < std::size(clips); ++c) {
        double ours = 1e9, reference = 1e9;
        std::string text;
        for (int repeat = 0; repeat < 3; ++repeat) {
            const double before = cpuSeconds(RUSAGE_SELF);
            text = decodeOurs(audio[c]);
            ours = std::min(ours, cpuSeconds(RUSAGE_SELF) - before);
            reference = std::min(reference, referenceSeconds(clips[c]));
        }
        oursTotal += ours;
        referenceTotal += reference;
        std::printf("%-45s %10.3f %10.3f %7.3f  %s\n", clips[c], ours, reference, ours / reference, text.c_str());
    }
    std::printf("%-45s %10.3f %10.3f %7.3f\n\n", "all five", oursTotal, referenceTotal, oursTotal / referenceTotal);

    // Delay from the last word to the final text, live.
    std::string error;
    auto decoder = speech::PocketSphinxDecoder::open(speech::PocketSphinxModel::usEnglish(), error);
    std::printf("%-45s %10s %10s %10s\n", "clip", "last word", "final at", "delay ms");
    double worst = 0;
    for (std::size_t c = 0; c < std::size(clips); ++c) {
        auto clip = audio[c];
        clip.resize(clip.size() + 2 * captureRate, 0.0f);
        std::size_t fed = 0;
        double finalAt = -1, lastWord = -1, readSeconds = 0;
        speech::RecognitionStream stream(*decoder, {"en-US", {}, true, true}, [&](const platform::RecognitionUpdate& u) {
            if (u.result && u.result->isFinal) {
                finalAt = static_cast<double>(fed) / captureRate;
                if (!u.result->words.empty()) lastWord = u.result->words.back().end;
            }
        });
        for (std::size_t at = 0; at < clip.size() && !stream.finished(); at += captureRead) {
            const std::size_t n = std::min(captureRead, clip.size() - at);
            fed = at + n;  // the read is complete only once its last sample has arrived
            const auto start = std::chrono::steady_clock::now();
            stream.append(clip.data() + at, n, captureRate);
            readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        const double delay = (finalAt - lastWord + readSeconds) * 1000;
        worst = std::max(worst, delay);
        std::printf("%-45s %10.3f %10.3f %10.0f\n", clips[c], lastWord, finalAt, delay);
    }
    std::printf("worst delay %.0f ms (target 300)\n", worst);
    return 0;
}
