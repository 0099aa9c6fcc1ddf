// A 10-minute file imported to a draft (FFmpeg decoding to 24 kHz, the app's PocketSphinx recogniser over the
// whole file for the best 20-second window, then the draft's transcription) against the same work done by
// the command-line tools: `ffmpeg` decoding the file to 16 kHz and `pocketsphinx_continuous -infile` on
// the result. CPU seconds of this process (recogniser threads included, model load included) against the
// children's. The target is at most 1.2 × the tools' sum. Run by hand: ./tessaril_voices_import_bench
// (it takes minutes: both sides recognise ten minutes of speech).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "speech/recognition/PocketSphinxRecognizer.hpp"
#include "speech/voices/SpeechVoiceImport.hpp"
#include "speech/voices/SpeechVoiceTranscription.hpp"

namespace {

using namespace tessaril;

const std::string clips = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-";

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs a command line whose output is not wanted; false when it fails.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

int main() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folderTemplate =
        std::string(runtime && *runtime ? runtime : "/tmp") + "/tessaril-import-bench-XXXXXX";
    if (!mkdtemp(folderTemplate.data())) return 1;
    const std::filesystem::path folder = folderTemplate;
    const auto joined = folder / "joined.wav", long10 = folder / "ten-minutes.mp3",
               decoded = folder / "decoded.wav";
    // The five readings joined, looped to ten minutes and stored as a 44.1 kHz stereo MP3 (not timed).
    std::string inputs, streams;
    for (int i = 0; const char* clip : {"0870", "0880", "0890", "0920", "0930"}) {
        inputs += " -i " + clips + clip + ".wav";
        streams += "[" + std::to_string(i++) + ":a]";
    }
    if (!run("ffmpeg -y" + inputs + " -filter_complex '" + streams + "concat=n=5:v=0:a=1' " +
             joined.string()) ||
        !run("ffmpeg -y -stream_loop -1 -i " + joined.string() +
             " -t 600 -ar 44100 -ac 2 -c:a libmp3lame -b:a 96k " + long10.string())) {
        std::fprintf(stderr, "ffmpeg could not make the 10-minute file\n");
        return 1;
    }

    // Ours.
    const double ourStart = cpuSeconds(RUSAGE_SELF);
    const auto ourWall = std::chrono::steady_clock::now();
    const auto recognizer = speech::makePocketSphinxRecognizer();
    const auto draft = speech::voiceimport::fromImportedFile(long10, recognizer.get());
    speech::SpeechVoiceTranscription transcription(recognizer);
    std::string transcript;
    try {
        transcript = transcription.transcribe(draft, "en", true, {});
    } catch (const speech::SpeechVoiceTranscriptionFailure& failure) {
        transcript = failure.text();
    }
    const double ours = cpuSeconds(RUSAGE_SELF) - ourStart;
    const double ourWallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ourWall).count();

    // The tools.
    const double toolStart = cpuSeconds(RUSAGE_CHILDREN);
    const auto toolWall = std::chrono::steady_clock::now();
    const bool decodedOK =
        run("ffmpeg -y -i " + long10.string() + " -ac 1 -ar 16000 -c:a pcm_s16le " + decoded.string());
    const double ffmpegSeconds = cpuSeconds(RUSAGE_CHILDREN) - toolStart;
    const bool recognisedOK =
        run("pocketsphinx_continuous -infile " + decoded.string() + " -logfn /dev/null");
    const double tools = cpuSeconds(RUSAGE_CHILDREN) - toolStart;
    const double toolWallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - toolWall).count();
    std::filesystem::remove_all(folder);
    if (!decodedOK || !recognisedOK) {
        std::fprintf(stderr, "the command-line tools failed\n");
        return 1;
    }

    std::printf("draft %.1f s, transcript: %s\n", draft.duration, transcript.c_str());
    std::printf("ours:  %.2f s CPU (%.2f s wall)\n", ours, ourWallSeconds);
    std::printf("tools: %.2f s CPU (ffmpeg %.2f s + pocketsphinx_continuous %.2f s; %.2f s wall)\n", tools,
                ffmpegSeconds, tools - ffmpegSeconds, toolWallSeconds);
    std::printf("ratio %.2f (target at most 1.2)\n", ours / tools);
    return 0;
}
