// Notes read aloud (run by hand: ./note_reading_bench --benchmark_counters_tabular=true):
// - the spoken-text snapshot of the 1 MB note against the codec's parse of the same note;
// - the cold start of a reading (a new speech service in its mock mode, the built-in voice, a session, the first
//   segment) to the first sample heard through the sound server, against a bare TtsClient making the same calls
//   up to the first segment's audio.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/reading/NoteSpeechSnapshot.hpp"
#include "app/reading/ReadingFacet.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "tests/app-reading/SoundServer.hpp"
#include "tests/markdown/MarkdownLargeNote.hpp"
#include "tts-service/client/TtsClient.hpp"

namespace {

using namespace tessaril;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Built on the first call and handed out by reference afterwards, so every parse of it reads the
// same string.
const QString& largeNote() {
    static const QString note = markdown::testing::largeNote();
    return note;
}

void codecParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(markdown::MarkdownCodec::attributedString(largeNote(), std::nullopt, false));
}

// The parse is done once ahead of the loop, so the time is that of the snapshot alone and can be
// set beside codecParse.
void noteSnapshot(benchmark::State& state) {
    const auto text = markdown::MarkdownCodec::attributedString(largeNote(), std::nullopt, false);
    for (auto _ : state) benchmark::DoNotOptimize(reading::buildNoteSpeechSnapshot(text, 0, "en"));
}

// Both cold starts speak this one text, which keeps their times comparable.
const char* const kNote = "# Plan\n\nWater the garden every morning before it gets hot.\n\nFeed the cat.";

// Both cold starts call this before they start a service, because the first call also sets the
// environment that the service is started under. The static makes the folders and variables once
// per process, and the process id in the name keeps two runs at the same time apart.
fs::path scratch() {
    static const fs::path folder = [] {
        auto path = fs::temp_directory_path() / ("note-reading-bench-" + std::to_string(::getpid()));
        fs::create_directories(path / "model");
        fs::create_directories(path / "runtime");
        // The XDG rules ask for a runtime directory that its owner alone can use.
        fs::permissions(path / "runtime", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (path / "runtime").c_str(), 1);
        ::setenv("TESSARIL_TTS_SERVICE_PATH", TTS_SERVICE_EXECUTABLE, 1);
        return path;
    }();
    return folder;
}

// Each iteration builds a new facet and ends it again, and the clock covers only the stretch from
// the start of the reading to the first frame heard. Building the facet and shutting it down stay
// outside the reported time.
void coldStartReading(benchmark::State& state) {
    const auto root = scratch();
    double playingSeconds = 0;
    const auto text = markdown::MarkdownCodec::attributedString(QString::fromUtf8(kNote), std::nullopt, false);
    for (auto _ : state) {
        platform::QuitConfirmationCoordinator coordinator;
        ReadingFacet::Options options;
        options.settings = std::make_shared<platform::SettingsStore>(root / "settings.json");
        // Stored before the facet is built over the same settings, so it starts with both entries
        // off.
        speech::saveCueSettings(*options.settings, {{"off", "off", ""}, {"off", "off", ""}});
        options.quitCoordinator = &coordinator;
        options.modelDirectory = [root] { return root / "model"; };
        options.serviceArguments = {"--mock"};
        options.referenceVoice = fs::path(TESSARIL_SOURCE_DIR) / "resources" / "TTS" / "ref.wav";
        options.pollInterval = std::chrono::milliseconds(20);
        ReadingFacet facet(options);
        ReadingFacet::NoteHooks hooks;
        // The hook ignores its arguments and answers from the parsed text above, so the path given
        // to startNoteReading need not exist for it. The text is held by reference and is declared
        // outside the loop, so it outlives each facet.
        hooks.snapshot = [&](const QString&, bool) { return std::optional(reading::buildNoteSpeechSnapshot(text, 0, "en")); };
        facet.setNoteHooks(hooks);
        QElapsedTimer timer;
        timer.start();
        // With NOTE_BENCH_TRACE set to any value, each change is printed with its time since the
        // start, which shows where a slow start spends it.
        if (std::getenv("NOTE_BENCH_TRACE"))
            QObject::connect(&facet, &ReadingFacet::changed, [&] {
                std::fprintf(stderr, "%lld ms: state %d %s\n", static_cast<long long>(timer.elapsed()),
                             static_cast<int>(facet.reader().state().kind), facet.reader().message().value_or("").c_str());
            });
        std::optional<double> playingAt;
        // The signal can come many times while playing, so only the first such moment is kept.
        QObject::connect(&facet, &ReadingFacet::changed, [&] {
            if (!playingAt && facet.reader().state().kind == speech::DocumentSpeechReaderController::State::Kind::playing)
                playingAt = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        });
        // The wait has to run the event loop itself, since queued signals and timers of this
        // thread are delivered only there. After 30 s without a heard frame it gives up, and the
        // iteration is recorded with about that time.
        facet.startNoteReading("/bench/plan.md", false);
        // The first sample is heard once the sound output has played a frame of the first segment.
        while (facet.heardFramesOfSegment() <= 0 && timer.elapsed() < 30'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        // Read before the termination below, which would otherwise count as part of the start.
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        // Summed in seconds and averaged after the loop: five starts of 0.4 s give 2.0, and 1000 *
        // 2.0 / 5 is 400 ms. A start that never reached playing adds 0.
        playingSeconds += playingAt.value_or(0);
        bool done = false;
        // The callback writes to a local, and the facet and coordinator die at the end of the
        // iteration, so the loop runs events until the callback has come.
        facet.prepareForTermination([&done] { done = true; });
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Until the first segment is on the timeline and the sound output runs (the rest is the sound server).
    state.counters["playing_ms"] = benchmark::Counter(1000 * playingSeconds / static_cast<double>(state.iterations()));
}

// The snapshot is built before the loop, so the clock runs from the spawn to the first segment's
// audio in hand, with no sound output involved.
void coldStartBareClient(benchmark::State& state) {
    const auto root = scratch();
    const auto body = reading::buildNoteSpeechSnapshot(
        markdown::MarkdownCodec::attributedString(QString::fromUtf8(kNote), std::nullopt, false), 0, "en");
    const auto voice = fs::path(TESSARIL_SOURCE_DIR) / "resources" / "TTS" / "ref.wav";
    using namespace std::chrono_literals;
    // Gives an empty string when the value is not an object, the name is missing or its value is
    // not a string, so the checks below can compare replies without testing their form first.
    const auto member = [](const Json& object, const char* name) {
        const auto found = object.is_object() ? object.find(name) : object.end();
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        tts::SpawnOptions spawn;
        spawn.executable = TTS_SERVICE_EXECUTABLE;
        spawn.arguments = {"--mock"};
        auto client = tts::TtsClient::spawn(spawn);
        const auto call = [&](const char* operation, const std::string& resource, const Json& payload) {
            return client->call(operation, resource, payload.dump(), {}, 30s);
        };
        // A service that reports no state is configured just like one that says it is
        // unconfigured; one in another state is left as it is.
        Json health = Json::parse(call("health.get", "", Json::object()).body);
        if (member(health, "model_state").empty() || member(health, "model_state") == "unconfigured")
            call("service.configure", "", {{"adapter", "duve3-dad-odoz-o"}, {"model_dir", (root / "model").string()},
                                           {"ref_audio", voice.string()}, {"voice_mode", "demo_icl"}, {"quant_bits", 8}});
        // Asks every 20 ms, the same step as the facet's pollInterval, so neither side gains from
        // a finer wait.
        while (member(Json::parse(call("health.get", "", Json::object()).body), "model_state") != "ready")
            std::this_thread::sleep_for(20ms);
        const Json registered = Json::parse(call("voices.register", "", {{"source_path", voice.string()}, {"mode", "demo_icl"}}).body);
        const Json listed = Json::parse(call("voices.list", "", Json::object()).body);
        // With no active voice the left side is empty and differs from the registered id, so the
        // voice is activated then too.
        if (member(listed, "active_voice_id") != member(registered, "voice_id"))
            call("voices.activate", "", {{"voice_id", member(registered, "voice_id")}});
        // The text and its forced boundaries come from the same snapshot and must stay together,
        // as the offsets are positions in that text.
        const Json created = Json::parse(call("session.create", "", {{"locale", "auto"}, {"playback_speed", 1.0},
                                                                      {"target_buffer_seconds", 180}, {"text", body.text},
                                                                      {"boundary_version", "utf8-v1"},
                                                                      {"forced_boundaries_utf8", body.transitionOffsets()}}).body);
        const std::string session = member(created, "session_id");
        // Holds the id of the last event seen and goes with the next request. An event without an
        // unsigned id leaves it where it was.
        uint64_t cursor = 0;
        for (;;) {
            const auto reply = client->nextEvent(session, cursor, 30s);
            const Json event = Json::parse(reply.body);
            if (event.contains("event_id") && event["event_id"].is_number_unsigned()) cursor = event["event_id"].get<uint64_t>();
            if (member(event, "event") == "segment.ready") {
                benchmark::DoNotOptimize(call("session.audio", session + "/" + member(event["data"], "segment_id"), Json::object()));
                break;
            }
            // A session that ends without a ready segment leaves the loop here, and its time is
            // recorded all the same.
            if (reply.terminal) break;
        }
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        // Runs after the time is taken, and the wait of up to 4 s lets this service exit before
        // the next iteration spawns its own.
        call("service.shutdown", "", Json::object());
        client->waitForExit(4s);
    }
}

BENCHMARK(codecParse)->Unit(benchmark::kMillisecond);
BENCHMARK(noteSnapshot)->Unit(benchmark::kMillisecond);
// Manual time makes the library use the values from SetIterationTime, and the fixed count bounds
// how many services are started.
BENCHMARK(coldStartReading)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(coldStartBareClient)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

// The platform is chosen when QGuiApplication is constructed, so the variable is set before it.
// The sound server is up before any benchmark runs and is stopped after the last.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    tessaril::test::SoundServer::startShared();
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tessaril::test::SoundServer::stopShared();
    return 0;
}
