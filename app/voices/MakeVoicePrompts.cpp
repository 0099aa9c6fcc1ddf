// tessaril-make-voice-prompts: records the voice manager's prompt readings with our speech service, in the
// built-in voice: one WAV per recording language ("voice_prompt_<language>_v2.wav", 24 kHz mono 16-bit),
// each reading that language's "voice.prompt" text.
//   --model-dir DIR   the speech model's folder (the pinned Qwen3-TTS snapshot)
//   --mock            the service's mock engine instead of a model (for checking this tool)
//   --out DIR         where the recordings go
// The service program is $TESSARIL_TTS_SERVICE_PATH, else the one beside this program.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "platform/AtomicFile.hpp"
#include "speech/reading/SessionEvents.hpp"
#include "speech/reading/SpeechServiceRequests.hpp"
#include "speech/voices/SpeechVoiceAudio.hpp"

namespace {

using namespace tessaril;

int usage(FILE* out, int status) {
    std::fprintf(out, "usage: tessaril-make-voice-prompts (--model-dir DIR | --mock) --out DIR\n");
    return status;
}

// The readings' languages: the file's language and the locale whose prompt text it reads.
struct PromptLanguage {
    const char* language;
    const char* locale;
};
constexpr PromptLanguage languages[] = {{"en", "en"}, {"zh-hans", "zh-Hans"}, {"zh-hant", "zh-Hant"}};

// One reading through the service, its segments joined.
std::vector<float> read(speech::SpeechServiceRequests& requests, const std::string& text) {
    speech::SessionRequest request;
    request.text = text;
    const auto started = speech::startServiceSession(requests, request);
    if (!started) throw std::runtime_error("the service made no session");
    const auto followed =
        speech::followSession(requests, started->id, started->eventCursor, std::nullopt, nullptr, {}, true);
    requests.deleteSession(started->id);
    if (followed.failed || !followed.completed)
        throw std::runtime_error("the reading failed: " + followed.failure.dump());
    std::vector<float> samples;
    for (const auto& segment : followed.segments) {
        const auto audio = speech::decodeSpeechWAV(segment.data);
        samples.insert(samples.end(), audio.samples.begin(), audio.samples.end());
    }
    if (samples.empty()) throw std::runtime_error("the reading gave no audio");
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    std::string modelDir, out;
    bool mock = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--model-dir" && i + 1 < argc)
            modelDir = argv[++i];
        else if (argument == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (argument == "--mock")
            mock = true;
        else if (argument == "-h" || argument == "--help")
            return usage(stdout, 0);
        else
            return usage(stderr, 2);
    }
    if (out.empty() || mock == !modelDir.empty()) return usage(stderr, 2);
    std::error_code error;
    if (!mock && !std::filesystem::is_regular_file(std::filesystem::path(modelDir) / "config.json", error)) {
        std::fprintf(stderr, "Error: no speech model in %s (config.json is missing)\n", modelDir.c_str());
        return 1;
    }
    const auto service = speech::speechServiceExecutable();
    if (!std::filesystem::is_regular_file(service, error)) {
        std::fprintf(stderr, "Error: the speech service %s does not exist\n", service.c_str());
        return 1;
    }

    tts::SpawnOptions options;
    options.executable = service.string();
    options.arguments =
        mock ? std::vector<std::string>{"--mock"} : std::vector<std::string>{"--model-dir", modelDir};
    std::string spawnError;
    auto client = tts::TtsClient::spawn(options, &spawnError);
    if (!client) {
        std::fprintf(stderr, "Error: cannot start the speech service: %s\n", spawnError.c_str());
        return 1;
    }
    speech::SpeechServiceRequests requests;
    requests.setChannel(std::make_shared<speech::TtsClientChannel>(std::move(client)));
    std::filesystem::create_directories(out, error);
    try {
        for (const auto& [language, locale] : languages) {
            const std::string text = L10n::localizedStringForLocale("voice.prompt", locale);
            const auto samples = read(requests, text);
            const auto audio = speech::voiceaudio::fromSamples(samples, false);
            const auto file =
                std::filesystem::path(out) / ("voice_prompt_" + std::string(language) + "_v2.wav");
            platform::writeFileAtomically(
                file, std::string_view(reinterpret_cast<const char*>(audio.wav.data()), audio.wav.size()));
            std::printf("%s: %.2f s\n", file.c_str(), audio.duration);
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "Error: %s\n", failure.what());
        return 1;
    }
    return 0;
}
