// A reading whose session fails before any of its body came starts once more without the cue phrases,
// against a scripted stand-in for the speech service (the real one cannot be made to fail that way). Notes are
// read through the reader with their pauses as forced segment boundaries.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPainter>
#include <QPdfWriter>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "app/reading/NoteSpeechSnapshot.hpp"
#include "app/reading/ReadingFacet.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "speech/reading/SessionEvents.hpp"
#include "speech/reading/SpeechServiceRequests.hpp"
#include "speech/voices/SpeechBackgroundNoiseAnalyzer.hpp"
#include "tests/app-reading/ReadingTestSupport.hpp"
#include "tests/app-reading/SoundServer.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril {
namespace {

using Json = nlohmann::json;
using Kind = speech::DocumentSpeechReaderController::State::Kind;

// 440 Hz, a quarter second unless told.
std::string toneWAV(double seconds = 0.25) {
    std::vector<int16_t> samples(static_cast<std::size_t>(seconds * 24'000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 24000.0));
    return test::speechWAV(samples);
}

// The service as a script: sessions speak their text in one segment per forced boundary; a session listed in
// `failures` reports "task.failed" after `segmentsBeforeFailure` of its segments.
class ScriptedService : public speech::SpeechServiceChannel {
public:
    struct Session {
        std::string text;
        std::vector<int64_t> boundaries;
    };

    tts::Reply call(const std::string& operation, const std::string& resource, const std::string& payload,
                    const std::vector<tts::PassedFile>&, std::chrono::milliseconds) override {
        std::unique_lock lock(mutex_);
        if (operation == "session.control") {
            if (holdControls_) ++heldControls_;
            controlsReleased_.wait_for(lock, std::chrono::seconds(30), [this] { return !holdControls_; });
        }
        requests_.push_back({operation, resource, payload.empty() ? Json::object() : Json::parse(payload)});
        if (operation == "health.get") return {200, health_};
        if (operation == "voices.register") return {201, R"({"voice_id":"builtin"})"};
        if (operation == "voices.list") return {200, R"({"active_voice_id":"builtin"})"};
        if (operation == "session.create") {
            if (std::exchange(holdCreate_, false))
                createReleased_.wait_for(lock, std::chrono::seconds(30), [this] { return createFree_; });
            const Json request = Json::parse(payload);
            Session session{request.value("text", ""), request.value("forced_boundaries_utf8", std::vector<int64_t>{})};
            sessions.push_back(session);
            return {201, Json{{"session_id", "s" + std::to_string(sessions.size())}, {"boundary_version", "utf8-v1"},
                              {"state", "buffering"}}.dump()};
        }
        if (operation == "session.audio") {
            if (segmentAudio.empty()) return {200, wav_};
            // "<session>/seg<i>": segment i speaks recording i, round the list.
            const std::size_t index = std::stoul(resource.substr(resource.rfind("seg") + 3));
            return {200, segmentAudio[index % segmentAudio.size()]};
        }
        return {200, "{}"};
    }

    tts::EventReply nextEvent(const std::string& sessionId, uint64_t afterId, std::chrono::milliseconds) override {
        std::unique_lock lock(mutex_);
        furthestPoll_ = std::max(furthestPoll_, afterId);
        if (heldSegment && afterId == *heldSegment)
            heldReleased_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
        const std::size_t index = std::stoul(sessionId.substr(1)) - 1;
        const Session& session = sessions.at(index);
        std::vector<int64_t> cuts{0};
        for (const auto b : session.boundaries) cuts.push_back(b);
        cuts.push_back(static_cast<int64_t>(session.text.size()));
        // The segments in order: an id and the stretch of the text it speaks (its cut).
        std::vector<std::pair<std::string, std::size_t>> parts;
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            parts.emplace_back("seg" + std::to_string(i), i);
            if (repeatedSegment == i) parts.emplace_back("seg" + std::to_string(i) + "again", i);
        }
        const std::size_t segments = parts.size();
        const bool fails = index < failures.size() && failures[index];
        const std::size_t spoken = fails ? std::min(segmentsBeforeFailure, segments) : segments;
        Json event;
        if (afterId < spoken) {
            const auto& [segmentID, i] = parts[afterId];
            event = {{"event_id", afterId + 1}, {"event", "segment.ready"},
                     {"data", {{"segment_id", segmentID}, {"audio_seconds", audioSeconds},
                               {"performance", {{"playback_speed_recommended", recommendedSpeed}}},
                               {"start", {{"line", 0}, {"offset_utf8", cuts[i]}}},
                               {"end", {{"line", 0}, {"offset_utf8", cuts[i + 1]}}}}}};
        } else if (fails) {
            if (failWhen) {
                mutex_.unlock();
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!failWhen() && std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                mutex_.lock();
            }
            event = {{"event_id", afterId + 1}, {"event", "task.failed"}, {"data", {{"error", "scripted"}}}};
        } else if (afterId == spoken) {
            event = {{"event_id", afterId + 1}, {"event", "generation.completed"}, {"data", Json::object()}};
        } else if (endConnectionAfterGeneration) {
            return {};  // the connection ended before the answer
        } else {
            event = {{"event_id", afterId + 1}, {"event", "task.completed"}, {"data", {{"status", "ended"}}}};
            return {true, true, event.dump(), false};
        }
        return {true, false, event.dump(), false};
    }

    // The payloads of the requests made so far with `operation`, oldest first.
    std::vector<Json> payloadsOf(const std::string& operation) {
        std::lock_guard lock(mutex_);
        std::vector<Json> found;
        for (const auto& [name, resource, payload] : requests_)
            if (name == operation) found.push_back(payload);
        return found;
    }
    // The resource ids of the requests made so far with `operation`, with their "action" when they have one.
    std::vector<std::pair<std::string, std::string>> resourcesOf(const std::string& operation) {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& [name, resource, payload] : requests_)
            if (name == operation) found.emplace_back(resource, payload.value("action", ""));
        return found;
    }
    // Holds the segment with this index again, for the next session.
    void holdSegment(std::size_t index) {
        std::lock_guard lock(mutex_);
        heldSegment = index;
        released_ = false;
    }
    // Lets the held segment be announced.
    void releaseHeld() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        heldReleased_.notify_all();
    }
    // While held, "session.control" requests wait before they are taken.
    void holdControls(bool hold) {
        {
            std::lock_guard lock(mutex_);
            holdControls_ = hold;
        }
        controlsReleased_.notify_all();
    }
    // The "session.control" requests that came while controls were held.
    std::size_t heldControls() {
        std::lock_guard lock(mutex_);
        return heldControls_;
    }
    // The next "session.create" is answered only after `releaseCreate`.
    void holdNextCreate() {
        std::lock_guard lock(mutex_);
        holdCreate_ = true;
        createFree_ = false;
    }
    void releaseCreate() {
        {
            std::lock_guard lock(mutex_);
            createFree_ = true;
        }
        createReleased_.notify_all();
    }
    // The largest event cursor polled after so far.
    uint64_t furthestPoll() {
        std::lock_guard lock(mutex_);
        return furthestPoll_;
    }
    // What "health.get" answers from now on.
    void setHealth(const std::string& reply) {
        std::lock_guard lock(mutex_);
        health_ = reply;
    }
    std::size_t healthChecks() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                      [](const auto& r) { return std::get<0>(r) == "health.get"; }));
    }
    std::vector<std::tuple<std::string, std::string, Json>> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void forgetRequests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

    std::vector<Session> sessions;
    // The WAV of each segment (a quarter second of 440 Hz when empty).
    std::vector<std::string> segmentAudio;
    std::vector<bool> failures;
    std::size_t segmentsBeforeFailure = 0;
    // The length each "segment.ready" announces.
    double audioSeconds = 0.25;
    double recommendedSpeed = 1;  // the fastest speed the service says it keeps up with
    std::optional<std::size_t> repeatedSegment;  // a stretch spoken by two segments in a row ("seg<i>again")
    // When set, the failure keeps the poll waiting until this holds (so that what came before it can play).
    std::function<bool()> failWhen;
    // The connection ends under the poll that follows the end of generation (the service went away).
    bool endConnectionAfterGeneration = false;
    // The segment with this index is announced only after `releaseHeld`.
    std::optional<std::size_t> heldSegment;

private:
    std::mutex mutex_;
    std::condition_variable createReleased_;
    bool holdCreate_ = false;
    std::condition_variable controlsReleased_;
    bool holdControls_ = false;
    std::size_t heldControls_ = 0;
    bool createFree_ = false;
    std::condition_variable heldReleased_;
    bool released_ = false;
    uint64_t furthestPoll_ = 0;
    std::vector<std::tuple<std::string, std::string, Json>> requests_;
    std::string wav_ = toneWAV();
    std::string health_ = R"({"service_state":"ready","model_state":"ready"})";
};

using test::waitFor;

// Stretches of a real reading (the built-in voice's recording) as 16-bit samples, with the faint broadband hiss
// that synthesised speech carries (the recording itself was resampled and has nothing above 8 kHz).
std::vector<int16_t> recordedSpeech(double fromSeconds, double seconds) {
    std::mt19937 random(20'261'031);
    std::normal_distribution<double> hiss(0, 0.002);
    std::ifstream in(std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "resources" / "TTS" / "ref.wav", std::ios::binary);
    const auto samples = speech::decodeSpeechWAV(std::string(std::istreambuf_iterator<char>(in), {})).samples;
    const auto from = static_cast<std::size_t>(fromSeconds * 24'000);
    std::vector<int16_t> out;
    for (std::size_t i = from; i < std::min(samples.size(), from + static_cast<std::size_t>(seconds * 24'000)); ++i)
        out.push_back(static_cast<int16_t>(std::clamp<long>(std::lround((samples[i] + hiss(random)) * 32768), -32768, 32767)));
    return out;
}

double rms(const float* samples, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(count));
}

// The longest run of digital silence between the first and the last sound.
std::size_t longestSilence(const std::vector<float>& recorded) {
    const auto loud = [](float x) { return x != 0.0f; };
    const auto first = std::find_if(recorded.begin(), recorded.end(), loud);
    const auto last = std::find_if(recorded.rbegin(), recorded.rend(), loud).base();
    std::size_t best = 0, run = 0;
    for (auto it = first; it < last; ++it) {
        run = *it == 0.0f ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// The digital silence at the end of a recording, in samples.
std::size_t silentTail(const std::vector<float>& recorded) {
    const auto last = std::find_if(recorded.rbegin(), recorded.rend(), [](float x) { return x != 0.0f; });
    return static_cast<std::size_t>(last - recorded.rbegin());
}

// Readings a placement test makes at most: a reading during which the sound output ran dry (a machine too
// busy to refill it in time) is heard with a gap of silence that moves what came after it, and is read again.
constexpr int readingRetryTakes = 8;

// Where the recording holds `part` from its sample `from` on for `count` samples: the recorded index of the
// part's first sample, npos when it holds them nowhere.
std::size_t findPlayed(const std::vector<float>& recorded, const std::vector<int16_t>& part, std::size_t from, std::size_t count) {
    for (std::size_t at = from; at + count <= recorded.size(); ++at) {
        bool same = true;
        for (std::size_t i = 0; i < count && same; ++i)
            same = std::abs(recorded[at + i] - static_cast<float>(part[from + i]) / 32768.0f) < 1e-4f;
        if (same) return at - from;
    }
    return std::string::npos;
}

class ReadingRetryTest : public ::testing::Test {
protected:
    ReadingRetryTest() {
        environment_.useXdgSandbox(root_.path());
        std::filesystem::create_directories(root_ / "runtime");
        std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
        environment_.set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
        std::filesystem::create_directories(root_ / "model");
        ReadingFacet::Options options;
        options.settings = std::make_shared<platform::SettingsStore>(root_ / "settings.json");
        // Spoken phrases before and after, no music.
        auto cues = speech::ReadingCueSnapshot::defaults();
        cues.start.musicID = "off";
        cues.end.musicID = "off";
        speech::saveCueSettings(*options.settings, cues);
        settings_ = options.settings;
        options.quitCoordinator = &coordinator_;
        options.modelDirectory = [folder = root_ / "model"] { return folder; };
        options.referenceVoice = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "resources" / "TTS" / "ref.wav";
        options.connectService = [service = service_] { return service; };
        facet_ = std::make_unique<ReadingFacet>(options);
        QObject::connect(facet_.get(), &ReadingFacet::changed, [this] {
            const Kind kind = facet_->reader().state().kind;
            if (states_.empty() || states_.back() != kind) states_.push_back(kind);
        });
    }
    ~ReadingRetryTest() override {
        bool done = false;
        facet_->prepareForTermination([&done] { done = true; });
        waitFor([&] { return done; }, 10'000);
    }

    // Installs a note as the note view would offer it.
    void offerNote(const QString& path, const std::string& markdown) {
        note_ = markdown::MarkdownCodec::attributedString(QString::fromStdString(markdown), std::nullopt, false);
        ReadingFacet::NoteHooks hooks;
        hooks.snapshot = [this, path](const QString& asked, bool) -> std::optional<speech::MarkdownSpeechSnapshot> {
            if (asked != path) return std::nullopt;
            return reading::buildNoteSpeechSnapshot(note_, 0, "en");
        };
        hooks.hasImages = [] { return false; };
        facet_->setNoteHooks(std::move(hooks));
    }
    Kind kind() const { return facet_->reader().state().kind; }

    test::TempDir root_{"reading-retry"};
    test::ScopedEnvironment environment_;
    platform::QuitConfirmationCoordinator coordinator_;
    std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
    std::shared_ptr<platform::SettingsStore> settings_;
    std::unique_ptr<ReadingFacet> facet_;
    std::vector<Kind> states_;
    markdown::AttributedText note_;
};

TEST_F(ReadingRetryTest, AFailureBeforeTheBodyIsRetriedOnceWithoutTheCuePhrases) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    const auto body = reading::buildNoteSpeechSnapshot(note_, 0, "en");
    service_->failures = {true, false};
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
    EXPECT_TRUE(std::find(states_.begin(), states_.end(), Kind::failed) == states_.end());
    ASSERT_EQ(service_->sessions.size(), 2u);
    // The first session spoke the phrases around the body, the second the body alone, paused the same way.
    EXPECT_NE(service_->sessions[0].text, body.text);
    EXPECT_NE(service_->sessions[0].text.find(body.text), std::string::npos);
    EXPECT_EQ(service_->sessions[1].text, body.text);
    EXPECT_EQ(service_->sessions[1].boundaries, body.transitionOffsets());
    EXPECT_FALSE(body.transitions.empty());
    // Only the session starts again: the service, its model and the voice stay as prepared, and the reading
    // never goes back to preparing.
    EXPECT_EQ(service_->payloadsOf("voices.register").size(), 1u);
    EXPECT_EQ(service_->payloadsOf("voices.list").size(), 1u);
    const auto firstSession = std::find(states_.begin(), states_.end(), Kind::buffering);
    ASSERT_NE(firstSession, states_.end());
    EXPECT_TRUE(std::find(firstSession, states_.end(), Kind::preparing) == states_.end());
}

// The start phrase begins under the last 0.35 s of the start music: both are heard as sent where they sound
// alone, and the phrase's first sample lies 0.35 s before the music's end.
TEST_F(ReadingRetryTest, TheStartPhraseBeginsUnderTheEndOfTheStartMusic) {
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());
    auto cues = speech::ReadingCueSnapshot::defaults();
    cues.end = {"off", "off", ""};
    speech::saveCueSettings(*settings_, cues);
    const auto* cue = speech::ReadingCue::lookup(cues.start.musicID);
    ASSERT_TRUE(cue && cue->resourcePath());
    std::ifstream in(*cue->resourcePath(), std::ios::binary);
    const auto music = speech::decodeSpeechWAV(std::string(std::istreambuf_iterator<char>(in), {})).samples;
    ASSERT_GT(music.size(), 24'000u);

    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    const auto phrase = recordedSpeech(0, 2);
    service_->segmentAudio = {test::speechWAV(phrase), test::speechWAV(recordedSpeech(5, 1))};
    for (int take = 1; take <= readingRetryTakes; ++take) {
        const int underruns = facet_->outputUnderruns();
        sound->startRecording();
        facet_->startNoteReading(path, false);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
        const auto recorded = sound->stopRecording();
        if (facet_->outputUnderruns() != underruns) continue;  // the gap moved what came after it

        // Where the music's first sample was heard, found by a stretch from its middle (it sounds alone
        // there); the recording may begin after the music did.
        const std::size_t probe = 1'200;
        const std::size_t from = 12'000;
        std::optional<long> musicAt;
        for (std::size_t at = 0; at + probe <= recorded.size() && !musicAt; ++at) {
            bool same = true;
            for (std::size_t i = 0; i < probe && same; ++i) same = std::abs(recorded[at + i] - music[from + i]) < 1e-4f;
            if (same) musicAt = static_cast<long>(at) - static_cast<long>(from);
        }
        ASSERT_TRUE(musicAt) << "the start music was not heard as sent";
        const std::size_t phraseAt = findPlayed(recorded, phrase, 24'000, probe);
        ASSERT_NE(phraseAt, std::string::npos) << "the start phrase was not heard as sent";
        EXPECT_EQ(static_cast<long>(phraseAt) - *musicAt, static_cast<long>(music.size()) - 8'400);
        return;
    }
    FAIL() << "the sound output ran dry in each of " << readingRetryTakes << " readings";
}

// The cue music is heard as it was recorded, its whole length, whatever the reading speed; the phrase after
// it waits, in silence beneath the music, until 0.35 s before the music's end. The end music waits for the
// body to be heard out.
TEST_F(ReadingRetryTest, TheCueMusicKeepsItsLengthAtEveryReadingSpeed) {
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());
    const auto cues = speech::ReadingCueSnapshot::defaults();
    speech::saveCueSettings(*settings_, cues);
    std::vector<std::vector<float>> music;
    for (const auto* selection : {&cues.start, &cues.end}) {
        const auto* cue = speech::ReadingCue::lookup(selection->musicID);
        ASSERT_TRUE(cue && cue->resourcePath());
        std::ifstream in(*cue->resourcePath(), std::ios::binary);
        music.push_back(speech::decodeSpeechWAV(std::string(std::istreambuf_iterator<char>(in), {})).samples);
        ASSERT_GT(music.back().size(), 24'000u);
    }
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    service_->segmentAudio = {toneWAV()};  // every segment, phrases and body

    const std::size_t probe = 1'200;
    for (const double speed : {1.0, 0.5}) {
        SCOPED_TRACE(speed);
        facet_->reader().selectPlaybackSpeed(speed);
        ASSERT_DOUBLE_EQ(facet_->reader().effectivePlaybackRate(), speed);
        std::vector<float> recorded;
        for (int take = 1; take <= readingRetryTakes && recorded.empty(); ++take) {
            const int underruns = facet_->outputUnderruns();
            sound->startRecording();
            facet_->startNoteReading(path, false);
            ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
            ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
            // The reading is idle once its last audio is handed over; the sound server has played it out
            // when a second of silence follows.
            ASSERT_TRUE(waitFor([&] { return silentTail(sound->recordedSoFar()) >= 24'000; }, 60'000));
            auto heard = sound->stopRecording();
            if (facet_->outputUnderruns() == underruns) recorded = std::move(heard);
        }
        ASSERT_FALSE(recorded.empty()) << "the sound output ran dry in each of " << readingRetryTakes << " readings";
        std::size_t searchFrom = 0;
        for (const auto& cue : music) {
            SCOPED_TRACE(&cue == &music.front() ? "start" : "end");
            // Where a stretch of the music sounds alone, as sent; `from` is its index in the music.
            const auto heardAt = [&](std::size_t from) -> std::optional<long> {
                for (std::size_t at = searchFrom; at + probe <= recorded.size(); ++at) {
                    bool same = true;
                    for (std::size_t i = 0; i < probe && same; ++i) same = std::abs(recorded[at + i] - cue[from + i]) < 1e-4f;
                    if (same) return static_cast<long>(at) - static_cast<long>(from);
                }
                return std::nullopt;
            };
            const std::size_t phraseFrom = cue.size() - 8'400;
            const auto early = heardAt(12'000);
            const auto late = heardAt(phraseFrom - probe);
            ASSERT_TRUE(early && late) << "the cue music was not heard as sent";
            EXPECT_EQ(*late, *early);
            // Under the music nothing else sounds before the phrase; then the phrase does. (The recording may
            // begin after the start music did.)
            const long start = *early;
            ASSERT_LE(start + static_cast<long>(cue.size()), static_cast<long>(recorded.size()));
            float under = 0;
            for (std::size_t i = static_cast<std::size_t>(std::max(0L, -start)); i + 48 < phraseFrom; ++i) under = std::max(under, std::abs(recorded[start + i] - cue[i]));
            EXPECT_LT(under, 1e-4f);
            std::vector<float> phrase(recorded.begin() + start + static_cast<long>(phraseFrom),
                                      recorded.begin() + start + static_cast<long>(cue.size()));
            for (std::size_t i = 0; i < phrase.size(); ++i) phrase[i] -= cue[phraseFrom + i];
            EXPECT_GT(rms(phrase.data(), phrase.size()), 0.01);
            searchFrom = static_cast<std::size_t>(start + static_cast<long>(cue.size()));
        }
    }
}

namespace {

// The samples of a catalogue cue's recording.
std::vector<float> cueMusic(const std::string& musicID) {
    const auto* cue = speech::ReadingCue::lookup(musicID);
    if (!cue || !cue->resourcePath()) return {};
    std::ifstream in(*cue->resourcePath(), std::ios::binary);
    return speech::decodeSpeechWAV(std::string(std::istreambuf_iterator<char>(in), {})).samples;
}

// Where the recording holds `probe` samples of `music` from its index `from` on, as sent, searching from
// `searchFrom`: the recorded index of the music's first sample (it may lie before the recording began).
std::optional<long> musicHeardAt(const std::vector<float>& recorded, const std::vector<float>& music, std::size_t from,
                                 std::size_t searchFrom = 0, std::size_t probe = 1'200) {
    for (std::size_t at = searchFrom; at + probe <= recorded.size(); ++at) {
        bool same = true;
        for (std::size_t i = 0; i < probe && same; ++i) same = std::abs(recorded[at + i] - music[from + i]) < 1e-4f;
        if (same) return static_cast<long>(at) - static_cast<long>(from);
    }
    return std::nullopt;
}

// Waits (up to a minute) until the live recording holds the music's second half-second; returns the recorded
// index of the music's first sample, or nothing when it was not heard in time.
std::optional<long> waitUntilMusicHeard(test::SoundServer& sound, const std::vector<float>& music) {
    std::size_t searched = 0;
    std::optional<long> musicAt;
    waitFor(
        [&] {
            const auto sofar = sound.recordedSoFar();
            musicAt = musicHeardAt(sofar, music, 12'000, searched);
            if (!musicAt && sofar.size() > 1'200) searched = sofar.size() - 1'200;
            return musicAt.has_value();
        },
        60'000);
    return musicAt;
}

// A long recording of the catalogue, for a pause or a stop in its middle.
constexpr const char* longCueID = "e6f8d109-d27a-49b0-aaec-76d4c4484409";

}  // namespace

// With both musics "off" and both phrases on, the start phrase, the body and the end phrase follow one
// another, each heard as sent and in that order, and the reading ends by itself after the end phrase.
TEST_F(ReadingRetryTest, WithoutMusicThePhrasesFrameTheBodyAndTheReadingStopsAfterTheEndPhrase) {
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    std::vector<std::vector<int16_t>> parts;
    for (int i = 0; i < 6; ++i) parts.push_back(recordedSpeech(0.2 + 1.1 * i, 1));
    service_->segmentAudio.clear();
    for (const auto& part : parts) service_->segmentAudio.push_back(test::speechWAV(part));
    for (int take = 1; take <= readingRetryTakes; ++take) {
        const int underruns = facet_->outputUnderruns();
        const std::size_t sessionsBefore = service_->sessions.size();
        sound->startRecording();
        facet_->startNoteReading(path, false);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
        ASSERT_TRUE(waitFor([&] { return silentTail(sound->recordedSoFar()) >= 24'000; }, 60'000));
        const auto recorded = sound->stopRecording();
        if (facet_->outputUnderruns() != underruns) continue;
        EXPECT_TRUE(std::find(states_.begin(), states_.end(), Kind::failed) == states_.end());
        ASSERT_EQ(service_->sessions.size(), sessionsBefore + 1);
        const auto& session = service_->sessions.back();
        const auto body = reading::buildNoteSpeechSnapshot(note_, 0, "en");
        const std::size_t at = session.text.find(body.text);
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(at, 0u);                                          // a start phrase before the body
        EXPECT_LT(at + body.text.size(), session.text.size());      // an end phrase after it
        const std::size_t segments = session.boundaries.size() + 1;
        ASSERT_GE(segments, 3u);
        ASSERT_LE(segments, parts.size());
        // Segment i speaks part i: every one is heard, after the one before it; nothing but the end of
        // the last one and silence comes after the end phrase.
        std::size_t from = 0;
        for (std::size_t i = 0; i < segments; ++i) {
            SCOPED_TRACE(i);
            const std::size_t heard = findPlayed(recorded, parts[i], 2'400, 1'200);
            ASSERT_NE(heard, std::string::npos) << "segment " << i << " was not heard as sent";
            EXPECT_GE(heard, from);
            from = heard + parts[i].size();
        }
        EXPECT_LE(recorded.size() - silentTail(recorded), from);
        return;
    }
    FAIL() << "the sound output ran dry in each of " << readingRetryTakes << " readings";
}

// A pause during the start music holds the music and the wait for the phrase alike: the rest of the music
// comes later by the length of the pause, and the phrase still begins 0.35 s before the music's end.
TEST_F(ReadingRetryTest, APauseDuringTheStartMusicDelaysThePhraseByThePause) {
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());
    auto cues = speech::ReadingCueSnapshot::defaults();
    cues.start.musicID = longCueID;
    cues.end = {"off", "off", ""};
    speech::saveCueSettings(*settings_, cues);
    const auto music = cueMusic(longCueID);
    ASSERT_GT(music.size(), 72'000u);
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    const auto phrase = recordedSpeech(0, 2);
    service_->segmentAudio = {test::speechWAV(phrase), test::speechWAV(recordedSpeech(5, 1))};
    const std::size_t phraseFrom = music.size() - 8'400;
    for (int take = 1; take <= readingRetryTakes; ++take) {
        const int underruns = facet_->outputUnderruns();
        sound->startRecording();
        facet_->startNoteReading(path, false);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
        // Well into the music (its first second is heard by now), and well before its end.
        waitFor([] { return false; }, 1'300);
        facet_->togglePause();
        ASSERT_EQ(kind(), Kind::paused);
        const auto pausedAt = std::chrono::steady_clock::now();
        waitFor([] { return false; }, 4'000);
        const double pausedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt).count();
        facet_->togglePause();
        ASSERT_EQ(kind(), Kind::playing);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
        ASSERT_TRUE(waitFor([&] { return silentTail(sound->recordedSoFar()) >= 24'000; }, 60'000));
        const auto recorded = sound->stopRecording();
        if (facet_->outputUnderruns() != underruns) continue;
        const auto early = musicHeardAt(recorded, music, 12'000);
        ASSERT_TRUE(early) << "the start of the music was not heard as sent";
        const auto late = musicHeardAt(recorded, music, phraseFrom - 1'200, static_cast<std::size_t>(*early + 12'000));
        ASSERT_TRUE(late) << "the end of the music was not heard as sent";
        const double held = static_cast<double>(*late - *early) / 24'000;
        // Within a margin a loaded machine keeps (the sound path's own delays), and far from the nought
        // a pause that let the music run on would give.
        EXPECT_GT(held, pausedSeconds - 1.5);
        EXPECT_LT(held, pausedSeconds + 2.5);
        const std::size_t phraseAt = findPlayed(recorded, phrase, 24'000, 1'200);
        ASSERT_NE(phraseAt, std::string::npos) << "the start phrase was not heard as sent";
        EXPECT_EQ(static_cast<long>(phraseAt), *late + static_cast<long>(phraseFrom));
        return;
    }
    FAIL() << "the sound output ran dry in each of " << readingRetryTakes << " readings";
}

// Stopping while the end music plays ends it at once, and the stop reaches the service once: nothing that
// waited for the music to end stops the reading a second time.
TEST_F(ReadingRetryTest, AStopDuringTheEndMusicSilencesItAtOnceAndStopsOnce) {
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());
    auto cues = speech::ReadingCueSnapshot::defaults();
    cues.start = {"off", "off", ""};
    cues.end.musicID = longCueID;
    speech::saveCueSettings(*settings_, cues);
    const auto music = cueMusic(longCueID);
    ASSERT_GT(music.size(), 72'000u);
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    service_->segmentAudio = {test::speechWAV(recordedSpeech(5, 1))};
    sound->startRecording();
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    // Until the end music's second half-second has been heard.
    const std::optional<long> musicAt = waitUntilMusicHeard(*sound, music);
    ASSERT_TRUE(musicAt.has_value());
    ASSERT_EQ(kind(), Kind::playing);
    facet_->stopReading();
    EXPECT_EQ(kind(), Kind::idle);
    // Longer than the rest of the music: a wait that outlived the stop would have ended the reading again.
    waitFor([] { return false; }, 3'500);
    const auto recorded = sound->stopRecording();
    // What came after the music's first 0.55 s is cut short: its last second is never heard.
    EXPECT_FALSE(musicHeardAt(recorded, music, music.size() - 24'000, static_cast<std::size_t>(*musicAt + 12'000)));
    std::size_t stops = 0;
    for (const auto& [resource, action] : service_->resourcesOf("session.control")) stops += action == "stop";
    EXPECT_EQ(stops, 1u);
}

// A session that fails while the start music plays (no phrases, so there is nothing to read again without)
// ends the reading, and the music with it at once.
TEST_F(ReadingRetryTest, AFailureDuringTheStartMusicSilencesItAtOnce) {
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());
    speech::ReadingCueSnapshot cues;
    cues.start = {longCueID, "off", ""};
    cues.end = {"off", "off", ""};
    speech::saveCueSettings(*settings_, cues);
    const auto music = cueMusic(longCueID);
    ASSERT_GT(music.size(), 72'000u);
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    service_->segmentAudio = {test::speechWAV(recordedSpeech(5, 1))};
    service_->failures = {true};
    service_->segmentsBeforeFailure = 1;  // the body's first section, announced as minutes of audio: the reading
    service_->audioSeconds = 200;         // starts at once, the music with it
    auto heard = std::make_shared<std::atomic<bool>>(false);
    service_->failWhen = [heard] { return heard->load(); };
    sound->startRecording();
    facet_->startNoteReading(path, false);
    // Until the music's second half-second has been heard; then the session fails.
    const std::optional<long> musicAt = waitUntilMusicHeard(*sound, music);
    ASSERT_TRUE(musicAt.has_value());
    *heard = true;
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::failed || kind() == Kind::idle; }));
    EXPECT_EQ(kind(), Kind::failed);
    EXPECT_EQ(service_->sessions.size(), 1u);  // not read again
    // Longer than the rest of the music.
    waitFor([] { return false; }, 3'500);
    const auto recorded = sound->stopRecording();
    EXPECT_FALSE(musicHeardAt(recorded, music, music.size() - 24'000, static_cast<std::size_t>(*musicAt + 12'000)));
}

// Part of the body came but none of it played yet (the reading still buffers): the failure is mended by
// reading once more without the cue phrases.
TEST_F(ReadingRetryTest, AFailureWhileTheBodyIsOnlyPartlyMadeAndUnheardIsRetried) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    const auto body = reading::buildNoteSpeechSnapshot(note_, 0, "en");
    ASSERT_FALSE(body.transitions.empty());  // the body comes in more than one segment
    service_->failures = {true, false};
    service_->segmentsBeforeFailure = 2;  // the start phrase and the body's first section, a quarter second each
    facet_->startNoteReading(path, false);
    ASSERT_NE(kind(), Kind::idle);
    ASSERT_TRUE(waitFor([&] { return service_->sessions.size() == 2u; }));
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle || kind() == Kind::failed; }));
    EXPECT_EQ(kind(), Kind::idle);
    EXPECT_TRUE(std::find(states_.begin(), states_.end(), Kind::failed) == states_.end());
    EXPECT_EQ(service_->sessions[1].text, body.text);
}

TEST_F(ReadingRetryTest, AFailureAfterTheBodyBeganOrASecondFailureEndsTheReading) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    struct Case {
        const char* name;
        std::vector<bool> failures;
        std::size_t segmentsBeforeFailure;
        bool untilBodyLit;
        std::size_t sessions;
    };
    // The start phrase is its own segment. Minutes of announced audio start playback at once; the failure
    // waits until the start phrase has played and the first section is lit.
    service_->audioSeconds = 200;
    auto bodyLit = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(facet_.get(), &ReadingFacet::readingPositionChanged, [this, bodyLit] {
        if (!facet_->currentTextRanges().empty()) *bodyLit = true;
    });
    for (const Case& c : {Case{"after the body began", {true}, 2, true, 1}, Case{"twice before the body", {true, true}, 0, false, 2}}) {
        SCOPED_TRACE(c.name);
        service_->sessions.clear();
        service_->failures = c.failures;
        service_->segmentsBeforeFailure = c.segmentsBeforeFailure;
        *bodyLit = false;
        service_->failWhen = c.untilBodyLit ? std::function<bool()>([bodyLit] { return bodyLit->load(); }) : nullptr;
        testing::internal::CaptureStderr();
        facet_->startNoteReading(path, false);
        const bool ended = waitFor([&] { return kind() == Kind::failed || kind() == Kind::idle; });
        const std::string logged = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        ASSERT_EQ(kind(), Kind::failed);
        // The failure that ends the reading is logged with the service's facts (once, not for the retry).
        const auto line = logged.find("TTS generation event failed: {\"error\":\"scripted\"}");
        EXPECT_NE(line, std::string::npos) << logged;
        EXPECT_EQ(logged.find("TTS generation event failed", line + 1), std::string::npos);
        EXPECT_EQ(facet_->reader().message(),
                  std::optional<std::string>(L10n::localizedString("read.service.failed", L10n::currentLanguageCode())));
        EXPECT_EQ(service_->sessions.size(), c.sessions);
    }
}

// When the service fails after the last of the body came, only the end phrase is missing: the reading plays
// the whole body and ends as usual instead of failing.
TEST_F(ReadingRetryTest, AFailureAfterTheWholeBodyEndsTheReadingNormally) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    std::vector<std::vector<speech::TextRange>> lit;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(facet_.get(), &ReadingFacet::readingPositionChanged, &listener, [&] {
        if (!facet_->currentTextRanges().empty()) lit.push_back(facet_->currentTextRanges());
    });
    // Segment 0 is the start phrase, 1 to 3 the note's sections, 4 the end phrase that never comes.
    service_->failures = {true};
    service_->segmentsBeforeFailure = 4;
    testing::internal::CaptureStderr();
    facet_->startNoteReading(path, false);
    const bool ended = waitFor([&] { return kind() == Kind::playing; }) &&
                       waitFor([&] { return kind() == Kind::idle || kind() == Kind::failed; });
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(kind(), Kind::idle);
    // A failure the reading gets over is no failure of the reading in the log either.
    EXPECT_EQ(logged.find("TTS generation event failed"), std::string::npos) << logged;
    EXPECT_TRUE(std::find(states_.begin(), states_.end(), Kind::failed) == states_.end());
    EXPECT_EQ(service_->sessions.size(), 1u);
    ASSERT_FALSE(lit.empty());
    const QString text = note_.string();
    EXPECT_EQ(text.mid(lit.back().front().location, lit.back().back().end() - lit.back().front().location), "Feed the cat.");
}

// The events are followed to the session's end: a connection that ends after the last segment came, while
// it still plays, ends the reading with the failure's message.
TEST_F(ReadingRetryTest, AConnectionThatEndsWhileTheLastSegmentsPlayFailsTheReading) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    service_->endConnectionAfterGeneration = true;
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle || kind() == Kind::failed; }));
    EXPECT_EQ(kind(), Kind::failed);
    EXPECT_NE(std::find(states_.begin(), states_.end(), Kind::playing), states_.end());
    // A transport failure, not a refusal by the service: the general text.
    EXPECT_EQ(facet_->reader().message(),
              std::optional<std::string>(L10n::localizedString("error.generic", L10n::currentLanguageCode())));
    // Without the failure the same reading ends by itself once all is heard.
    service_->endConnectionAfterGeneration = false;
    states_.clear();
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle || kind() == Kind::failed; }));
    EXPECT_EQ(kind(), Kind::idle);
}

// A segment the player cannot take ends the reading when its turn to play comes, not when it arrives: one that
// comes in while the reading is paused leaves the pause standing until the reading goes on.
TEST_F(ReadingRetryTest, ASegmentThePlayerCannotTakeEndsTheReadingWhenItsTurnComes) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    const std::string tone = toneWAV(2);
    std::string stereo = tone;
    stereo[22] = 2;  // two channels: not the player's format
    const struct {
        const char* name;
        std::string audio;
        const char* message;
    } cases[] = {
        {"two channels", stereo, "TTS 音频格式与播放器不匹配。"},
        {"no frames", test::speechWAV({}), "TTS 音频声道与播放器不匹配。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The start phrase, the three sections (the last one unplayable), the end phrase.
        service_->segmentAudio = {tone, tone, tone, c.audio, tone};
        service_->audioSeconds = 30;  // the first two sections fill the minute a note buffers
        service_->holdSegment(3);
        facet_->startNoteReading(path, false);
        const bool played = waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; });
        if (played && kind() == Kind::playing) facet_->togglePause();
        service_->releaseHeld();
        ASSERT_TRUE(played);
        ASSERT_EQ(kind(), Kind::paused);
        // The unplayable section has come and the events are followed on past it.
        ASSERT_TRUE(waitFor([&] { return kind() != Kind::paused || service_->furthestPoll() >= 4; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(kind(), Kind::paused);
        facet_->togglePause();
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::failed || kind() == Kind::idle; }));
        EXPECT_EQ(kind(), Kind::failed);
        EXPECT_EQ(facet_->reader().message(),
                  std::optional<std::string>(L10n::localizedString(c.message, L10n::currentLanguageCode())));
    }
}

// A stopped reading stops waiting for the service at once: the segment its poll was waiting for, when it
// comes after all, is never fetched.
TEST_F(ReadingRetryTest, AStoppedReadingStopsWaitingForTheService) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    service_->audioSeconds = 30;  // the first two sections fill the minute a note buffers
    service_->heldSegment = 3;
    facet_->startNoteReading(path, false);
    const bool played = waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; });
    facet_->stopReading(true, true);
    service_->releaseHeld();
    ASSERT_TRUE(played);
    // The same note read once more, to its end, while the first reading's poll gets its answer.
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; }));
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle || kind() == Kind::failed; }));
    EXPECT_EQ(kind(), Kind::idle);
    std::vector<std::string> fetched;
    for (const auto& [resource, action] : service_->resourcesOf("session.audio")) fetched.push_back(resource);
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "s1/seg3"), 0);
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "s2/seg3"), 1);
}

// When the audio runs out before the service has the next segment, the reading waits in the buffering state
// saying so, and plays on as soon as that segment comes.
TEST_F(ReadingRetryTest, AnUnderrunWaitsForTheNextSegmentAndPlaysOnWhenItComes) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    service_->audioSeconds = 30;  // the first two sections fill the minute a note buffers
    service_->heldSegment = 3;    // the end phrase comes only when let
    const std::string waiting = L10n::localizedString("正在等待下一段语音…", L10n::currentLanguageCode());
    ASSERT_NE(waiting, "");
    // Each change of state with the message it came with (the message is set before the state).
    std::vector<std::pair<Kind, std::string>> seen;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(facet_.get(), &ReadingFacet::changed, &listener, [&] {
        if (seen.empty() || seen.back().first != kind()) seen.emplace_back(kind(), facet_->reader().message().value_or(""));
    });
    facet_->startNoteReading(path, false);
    const bool played = waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; });
    const bool waited = played && waitFor([&] { return kind() != Kind::playing; });
    const std::pair<Kind, std::string> during{kind(), facet_->reader().message().value_or("")};
    service_->releaseHeld();
    ASSERT_TRUE(played);
    ASSERT_TRUE(waited);
    EXPECT_EQ(during, std::make_pair(Kind::buffering, waiting));
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle || kind() == Kind::failed; }));
    EXPECT_EQ(kind(), Kind::idle);
    // Playing, then the wait, then playing again with the segment that came: no second buffering in between.
    const auto wait = std::find(seen.begin(), seen.end(), std::make_pair(Kind::buffering, waiting));
    ASSERT_NE(wait, seen.end());
    ASSERT_NE(wait, seen.begin());
    EXPECT_EQ(std::prev(wait)->first, Kind::playing);
    ASSERT_NE(std::next(wait), seen.end());
    EXPECT_EQ(std::next(wait)->first, Kind::playing);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const auto& s) { return s.second == waiting; }), 1);
    std::vector<std::string> fetched;
    for (const auto& [resource, action] : service_->resourcesOf("session.audio")) fetched.push_back(resource);
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "s1/seg3"), 1);
    // The wait asks the service once what it was doing, for the log.
    EXPECT_TRUE(waitFor([&] { return !service_->resourcesOf("session.segments").empty(); }));
    EXPECT_EQ(service_->resourcesOf("session.segments"), (std::vector<std::pair<std::string, std::string>>{{"s1", ""}}));
}

// A cue phrase lights nothing: once the end phrase begins, neither a line nor a range of the note stays lit from
// the body while the phrase is heard.
TEST_F(ReadingRetryTest, TheEndPhraseLightsNoLineAndNoRange) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    // The start phrase, "Plan", the rest of the body, and an end phrase long enough to be looked at playing.
    service_->segmentAudio = {toneWAV(), toneWAV(), toneWAV(), toneWAV(4)};
    bool bodyLit = false;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(facet_.get(), &ReadingFacet::readingPositionChanged, &listener, [&] {
        bodyLit = bodyLit || (!facet_->currentTextRanges().empty() && facet_->currentLines().has_value());
    });
    facet_->startNoteReading(path, false);
    // The end phrase has begun once the service hears of it (its beginning reports it, after lighting).
    const auto endPhraseBegun = [&] {
        const auto reports = service_->payloadsOf("session.progress");
        return std::any_of(reports.begin(), reports.end(), [](const Json& r) { return r.value("segment_id", "") == "seg3"; });
    };
    ASSERT_TRUE(waitFor([&] { return endPhraseBegun() || kind() == Kind::idle || kind() == Kind::failed; }));
    ASSERT_EQ(service_->sessions.size(), 1u);
    ASSERT_EQ(service_->sessions[0].boundaries.size(), 3u);
    ASSERT_EQ(kind(), Kind::playing);
    EXPECT_TRUE(bodyLit);
    EXPECT_TRUE(facet_->currentTextRanges().empty());
    EXPECT_FALSE(facet_->currentLines().has_value());
    facet_->stopReading(true, true);
}

// While a note's reading buffers, it tells how many seconds of its body are ready of the minute it waits for.
TEST_F(ReadingRetryTest, ANoteBuffersTellingTheSecondsReady) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    service_->audioSeconds = 30;
    std::vector<std::string> messages;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(facet_.get(), &ReadingFacet::changed, &listener, [&] {
        if (const auto& message = facet_->reader().message(); message && (messages.empty() || messages.back() != *message))
            messages.push_back(*message);
    });
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    const double rate = facet_->reader().effectivePlaybackRate();
    const auto buffering = [&](double seconds) {
        return L10n::fillPlaceholders(L10n::localizedString("read.markdown.bufferingSeconds", L10n::currentLanguageCode()),
                                      {std::to_string(static_cast<int64_t>(seconds / rate)), "60"});
    };
    // The start phrase arrives first but is not body audio: it leaves the preparation message standing, and
    // the first buffering message is the first section's 30 s.
    EXPECT_EQ(std::find(messages.begin(), messages.end(), buffering(0)), messages.end());
    const auto first = std::find(messages.begin(), messages.end(), buffering(30));
    ASSERT_NE(first, messages.end());
    ASSERT_NE(first, messages.begin());
    EXPECT_EQ(*std::prev(first), L10n::localizedString("正在生成语音并缓冲…", L10n::currentLanguageCode()));
    facet_->stopReading(true, true);
}

// The start music opens the reading only once the body has buffered: it does not play the first seconds
// straight away and leave the speech after it to run dry.
TEST_F(ReadingRetryTest, TheStartMusicWaitsForTheBodyToBuffer) {
    auto cues = speech::ReadingCueSnapshot::defaults();
    cues.end = {"off", "off", ""};
    speech::saveCueSettings(*settings_, cues);
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    service_->audioSeconds = 30;
    const std::string buffering30 =
        L10n::fillPlaceholders(L10n::localizedString("read.markdown.bufferingSeconds", L10n::currentLanguageCode()),
                               {std::to_string(static_cast<int64_t>(30 / facet_->reader().effectivePlaybackRate())), "60"});
    std::optional<std::size_t> bufferedAt, playingAt;
    std::size_t changes = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(facet_.get(), &ReadingFacet::changed, &listener, [&] {
        ++changes;
        if (!bufferedAt && facet_->reader().message() == buffering30) bufferedAt = changes;
        if (!playingAt && kind() == Kind::playing) playingAt = changes;
    });
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return playingAt.has_value(); }));
    ASSERT_TRUE(bufferedAt.has_value()) << "the first section's seconds were never shown as buffering";
    EXPECT_LT(*bufferedAt, *playingAt);
    facet_->stopReading(true, true);
}

// A note's body segment is kept in the session's folder as it arrives, for the noise estimate, before any
// sound plays; a start phrase waits to be written until its turn to play comes.
TEST_F(ReadingRetryTest, ANotesBodySegmentIsKeptAsAFileWhenItArrives) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    service_->audioSeconds = 30;
    const std::string buffering30 =
        L10n::fillPlaceholders(L10n::localizedString("read.markdown.bufferingSeconds", L10n::currentLanguageCode()),
                               {std::to_string(static_cast<int64_t>(30 / facet_->reader().effectivePlaybackRate())), "60"});
    std::optional<std::set<std::string>> whileBuffering;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(facet_.get(), &ReadingFacet::changed, &listener, [&] {
        if (whileBuffering || kind() == Kind::playing || facet_->reader().message() != buffering30) return;
        std::set<std::string> files;
        std::error_code error;
        for (const auto& folder : std::filesystem::directory_iterator(root_ / "runtime" / "tessaril", error))
            for (const auto& entry : std::filesystem::directory_iterator(folder.path(), error))
                files.insert(entry.path().filename().string());
        whileBuffering = files;
    });
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    facet_->stopReading(true, true);
    ASSERT_TRUE(whileBuffering.has_value()) << "the first section's seconds were never shown as buffering";
    // The first section is a file by then and the start phrase never is; later sections may already be arriving
    // (the service runs ahead on a loaded machine), and only as their own files or those files' temporaries.
    EXPECT_TRUE(whileBuffering->count("seg1.wav")) << testing::PrintToString(*whileBuffering);
    for (const std::string& name : *whileBuffering) {
        const bool laterSection = name.rfind("seg", 0) == 0 && name != "seg0.wav" && name.size() >= 8 &&
                                  name.compare(name.size() - 4, 4, ".wav") == 0;
        const bool laterTemporary = name.rfind(".seg", 0) == 0 && name.rfind(".seg0.", 0) != 0 &&
                                    name.find(".wav.tmp-") != std::string::npos;
        EXPECT_TRUE(laterSection || laterTemporary) << name;
    }
}

// A note read under one spelling of its path is the same note under every other: the reader names it by
// its standardized path, and a check of the note under another spelling while it is read is a check of it.
TEST_F(ReadingRetryTest, ANoteReadIsKnownUnderEverySpellingOfItsPath) {
    using Availability = speech::DocumentSpeechReaderController::Availability;
    const auto plain = root_ / "spelled.md";
    const QString dotted = QString::fromStdString((root_ / "." / "spelled.md").string());
    const QString doubled = QString::fromStdString(root_.path().string() + "//spelled.md");
    note_ = markdown::MarkdownCodec::attributedString("# Plan\n\nWater the garden.", std::nullopt, false);
    ReadingFacet::NoteHooks hooks;
    hooks.snapshot = [&](const QString& asked, bool) -> std::optional<speech::MarkdownSpeechSnapshot> {
        if (std::filesystem::path(asked.toStdString()).lexically_normal() != plain) return std::nullopt;
        return reading::buildNoteSpeechSnapshot(note_, 0, "en");
    };
    hooks.hasImages = [] { return false; };
    facet_->setNoteHooks(std::move(hooks));
    service_->audioSeconds = 30;
    facet_->startNoteReading(dotted, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    EXPECT_EQ(facet_->reader().sourceDocumentURL(), std::optional(plain.string()));
    EXPECT_EQ(facet_->reader().availability(), Availability::readable);
    // Another note is not the one read: its check leaves the reading's availability alone.
    facet_->updateNoteAvailability(QString::fromStdString((root_ / "other.md").string()));
    EXPECT_EQ(facet_->reader().availability(), Availability::readable);
    // The same note, emptied meanwhile and checked under another spelling, is checked.
    note_ = markdown::MarkdownCodec::attributedString("", std::nullopt, false);
    facet_->updateNoteAvailability(doubled);
    EXPECT_EQ(facet_->reader().availability(), Availability::unreadable);
    facet_->stopReading(true, true);
    facet_->setNoteHooks({});
}

TEST_F(ReadingRetryTest, ANotePausesBetweenItsSectionsAndLightsWhatIsSpoken) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    facet_->updateNoteAvailability(path);
    EXPECT_EQ(facet_->reader().availability(), speech::DocumentSpeechReaderController::Availability::readable);
    EXPECT_EQ(facet_->reader().readingLineCount(), 3);
    std::vector<std::vector<speech::TextRange>> lit;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(facet_.get(), &ReadingFacet::readingPositionChanged, &listener, [&] {
        if (!facet_->currentTextRanges().empty()) lit.push_back(facet_->currentTextRanges());
    });
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle && !lit.empty(); }));
    // Every part of the note was lit in order, the pauses keeping the part before them lit.
    const QString text = note_.string();
    std::vector<QString> seen;
    for (const auto& ranges : lit) {
        const QString part = text.mid(ranges.front().location, ranges.back().end() - ranges.front().location);
        if (seen.empty() || seen.back() != part) seen.push_back(part);
    }
    EXPECT_EQ(seen, (std::vector<QString>{"Plan", "Water the garden.", "Feed the cat."}));
    // Without a note view there is nothing to read.
    facet_->setNoteHooks({});
    facet_->updateNoteAvailability(path);
    EXPECT_EQ(facet_->reader().availability(), speech::DocumentSpeechReaderController::Availability::unreadable);
    facet_->startNoteReading(path, false);
    EXPECT_EQ(kind(), Kind::idle);
    EXPECT_EQ(facet_->reader().message(),
              std::optional<std::string>(L10n::localizedString("当前位置之后没有可朗读的正文。", L10n::currentLanguageCode())));
}

// A reading from the caret starts on the note's line of the caret, not on the first line of what is read.
TEST_F(ReadingRetryTest, AReadingFromTheCaretStartsOnTheCaretsLine) {
    struct Case {
        const char* caretAt;
        int line;
    };
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    int64_t caret = 0;
    ReadingFacet::NoteHooks hooks;
    hooks.snapshot = [&](const QString& asked, bool fromSelection) -> std::optional<speech::MarkdownSpeechSnapshot> {
        if (asked != path) return std::nullopt;
        return reading::buildNoteSpeechSnapshot(note_, fromSelection ? caret : 0, "en");
    };
    facet_->setNoteHooks(std::move(hooks));
    for (const Case c : {Case{"Plan", 0}, Case{"Water", 1}, Case{"garden", 1}, Case{"Feed", 2}, Case{"cat", 2}}) {
        SCOPED_TRACE(c.caretAt);
        caret = note_.string().indexOf(QString::fromUtf8(c.caretAt));
        ASSERT_GE(caret, 0);
        facet_->startNoteReading(path, true);
        ASSERT_EQ(kind(), Kind::checkingModel);
        ASSERT_TRUE(facet_->noteSnapshot().has_value());
        EXPECT_TRUE(facet_->noteSnapshot()->text.starts_with(c.caretAt)) << facet_->noteSnapshot()->text;
        EXPECT_EQ(facet_->reader().currentReadingLine(), c.line);
        EXPECT_EQ(facet_->reader().readingLineCount(), 3);
        facet_->stopReading(true, true);
    }
}

// A note location maps to the line of the first span that ends after it: a location before the first span to
// that span's line, one after the last span to the line holding the end of the text.
TEST_F(ReadingRetryTest, ANoteLocationMapsToTheLineOfTheSpanAtOrAfterIt) {
    struct Case {
        int64_t location;
        int line;
    };
    speech::MarkdownSpeechSnapshot note;
    note.text = "Intro\nPlan\nWater\nTail";
    note.lines = {{"Intro", 0}, {"Plan", 6}, {"Water", 11}, {"Tail", 17}};
    note.spans = {{{6, 10}, {100, 4}, 1}, {{11, 16}, {110, 5}, 2}};
    const QString path = QString::fromStdString((root_ / "lines.md").string());
    EXPECT_EQ(facet_->noteLineIndex(105), 0);  // no note checked yet
    ReadingFacet::NoteHooks hooks;
    hooks.snapshot = [&](const QString&, bool) { return std::optional(note); };
    facet_->setNoteHooks(std::move(hooks));
    facet_->updateNoteAvailability(path);
    for (const Case c : {Case{0, 1}, Case{99, 1}, Case{103, 1}, Case{104, 2}, Case{107, 2}, Case{114, 2}, Case{115, 3},
                         Case{5'000, 3}}) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(facet_->noteLineIndex(c.location), c.line);
    }
}

// A stretch the service speaks twice, both segments starting at the same pause, pauses once.
TEST_F(ReadingRetryTest, TwoSegmentsStartingAtOnePausePauseOnce) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    const auto body = reading::buildNoteSpeechSnapshot(note_, 0, "en");
    ASSERT_EQ(body.transitions.size(), 1u);
    const double pauseFrames = body.transitions[0].duration * 24'000;
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());
    service_->repeatedSegment = 2;  // the start phrase, "Plan", then "Water the garden." twice
    sound->startRecording();
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
    const auto recorded = sound->stopRecording();
    ASSERT_EQ(service_->sessions.size(), 1u);
    ASSERT_EQ(service_->sessions[0].boundaries.size(), 3u);
    // The quiet stretches between the tones: one is the pause, the others are no longer than the joins.
    const auto loud = [](float x) { return std::fabs(x) >= 0.001f; };
    const auto first = std::find_if(recorded.begin(), recorded.end(), loud);
    const auto last = std::find_if(recorded.rbegin(), recorded.rend(), loud).base();
    std::vector<std::size_t> pauses;
    std::size_t run = 0;
    for (auto it = first; it < last; ++it) {
        if (!loud(*it)) {
            ++run;
            continue;
        }
        if (run > 0.5 * pauseFrames) pauses.push_back(run);
        run = 0;
    }
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_GT(static_cast<double>(pauses[0]), 0.8 * pauseFrames);
    // Five tones of a quarter second each were heard (the phrases, "Plan" and the stretch twice).
    std::size_t sounding = 0;
    for (auto it = first; it < last; ++it) sounding += loud(*it) ? 1 : 0;
    EXPECT_GT(static_cast<double>(sounding), 4.5 * 6'000);
}

// The pictures' descriptions take 2 s at least, whether they come back at once, there is no one to make them,
// they fail or they are called off; then the reading goes on, fails with their message or stops.
TEST_F(ReadingRetryTest, ThePicturesPhaseLastsTwoSecondsWhateverItsOutcome) {
    struct Case {
        const char* what;
        bool describer;
        ReadingFacet::NoteHooks::DescriptionOutcome outcome;
        Kind after;
    };
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    for (const Case& c : {Case{"at once", true, {}, Kind::checkingModel}, Case{"without a describer", false, {}, Kind::checkingModel},
                          Case{"failed", true, {false, "The pictures could not be described."}, Kind::failed},
                          Case{"called off", true, {true, std::nullopt}, Kind::idle}}) {
        SCOPED_TRACE(c.what);
        ReadingFacet::NoteHooks hooks;
        hooks.snapshot = [&](const QString&, bool) { return std::optional(reading::buildNoteSpeechSnapshot(note_, 0, "en")); };
        hooks.hasImages = [] { return true; };
        if (c.describer)
            hooks.describeImages = [outcome = c.outcome](std::function<bool()>, std::function<void(ReadingFacet::NoteHooks::DescriptionOutcome)> done) {
                done(outcome);
            };
        facet_->setNoteHooks(std::move(hooks));
        std::optional<std::chrono::steady_clock::time_point> ended;
        std::optional<Kind> kindAtEnd;
        // Every state after the phase, as it comes: the model check is passed through at once on a quick run.
        std::vector<Kind> seenAfter;
        QObject listener;  // disconnects the handler before the locals it uses go
        QObject::connect(facet_.get(), &ReadingFacet::changed, &listener, [&] {
            if (ended && (seenAfter.empty() || seenAfter.back() != kind())) seenAfter.push_back(kind());
            if (!ended && !facet_->reader().isReadingImageDescriptions()) {
                ended = std::chrono::steady_clock::now();
                kindAtEnd = kind();
            }
        });
        const auto started = std::chrono::steady_clock::now();
        facet_->startNoteReading(path, false);
        ASSERT_TRUE(facet_->reader().isReadingImageDescriptions());
        ended.reset();
        seenAfter.clear();
        ASSERT_TRUE(waitFor([&] { return ended.has_value(); }, 10'000));
        EXPECT_GE(*ended - started, std::chrono::milliseconds(2'000));
        EXPECT_EQ(kindAtEnd, Kind::preparing);
        ASSERT_TRUE(waitFor([&] { return std::find(seenAfter.begin(), seenAfter.end(), c.after) != seenAfter.end(); }, 10'000));
        if (c.after == Kind::failed)
            EXPECT_EQ(facet_->reader().message(), std::optional<std::string>(*c.outcome.error));
        if (c.after == Kind::idle) EXPECT_EQ(facet_->reader().message(), std::nullopt);
        facet_->stopReading(true, true);
    }
}

TEST_F(ReadingRetryTest, AReadingHoldsTheModelsUntilItEnds) {
    std::vector<std::pair<std::string, bool>> changes;
    facet_->setResourcePause({[&](const std::string& id) { changes.emplace_back(id, true); },
                              [&](const std::string& id) { changes.emplace_back(id, false); }});
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    facet_->startNoteReading(path, false);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].second);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1], std::make_pair(changes[0].first, false));
    // A reading stopped by hand gives its hold back too, and the next one takes a new one.
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    facet_->stopReading(true, true);
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_NE(changes[2].first, changes[0].first);
    EXPECT_EQ(changes[3], std::make_pair(changes[2].first, false));
}

// A stop gives the models back while the reading still stands (its session and state are those of the reading the
// hold was taken for), ends the reading, and only then removes the session's files.
TEST_F(ReadingRetryTest, AStopGivesTheHoldBackBeforeTheReadingEndsAndItsFilesGoAfter) {
    std::optional<std::pair<Kind, bool>> atRelease;  // the state, and whether the session still stood
    facet_->setResourcePause({[](const std::string&) {}, [&](const std::string&) {
                                  if (!atRelease) atRelease = std::pair{kind(), facet_->reader().sessionID().has_value()};
                              }});
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    std::optional<std::filesystem::path> folder;
    std::optional<bool> filesWhenIdle;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(facet_.get(), &ReadingFacet::changed, &listener, [&] {
        std::error_code error;
        if (!folder && kind() == Kind::playing)
            for (const auto& entry : std::filesystem::directory_iterator(root_ / "runtime" / "tessaril", error))
                if (entry.path().filename().string().starts_with("TessarilSpeech-")) folder = entry.path();
        if (folder && kind() == Kind::idle && !filesWhenIdle) filesWhenIdle = std::filesystem::exists(*folder, error);
    });
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing && folder; }));
    facet_->stopReading(true, true);
    ASSERT_TRUE(atRelease.has_value());
    EXPECT_EQ(atRelease->first, Kind::playing);
    EXPECT_TRUE(atRelease->second);
    EXPECT_EQ(filesWhenIdle, std::optional<bool>(true));
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(*folder, error));
}

// The voice the voice manager selected is registered the way its transcript allows, and its own speed scales
// the playback rate the session is asked for and the audio plays at.
TEST_F(ReadingRetryTest, TheSelectedVoiceIsRegisteredByItsTranscriptAndPlaysAtItsSpeed) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    const auto recording = root_ / "anna.wav";
    std::filesystem::copy_file(std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "resources" / "TTS" / "ref.wav", recording);
    struct Case {
        const char* name;
        std::optional<ReadingFacet::VoiceReference> voice;
        std::string sourcePath;
        const char* mode;
        std::optional<std::string> referenceText;
        double rate;
    };
    const std::string builtIn = (std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "resources" / "TTS" / "ref.wav").string();
    const std::vector<Case> cases{
        {"no voice chosen", std::nullopt, builtIn, "demo_icl", std::nullopt, 1.0},
        {"a transcript of spaces only", ReadingFacet::VoiceReference{recording, "   \n ", SpeechVoiceSpeed::faster},
         recording.string(), "demo_icl", std::nullopt, 1.1},
        {"a transcript", ReadingFacet::VoiceReference{recording, "  Hello there,\nfriend. ", SpeechVoiceSpeed::slower},
         recording.string(), "icl", "Hello there, friend.", 0.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->forgetRequests();
        facet_->setSelectedVoiceReferenceProvider([voice = c.voice] { return voice; });
        std::optional<double> heardRate;
        QObject listener;  // disconnects the handler before the locals it uses go
        const auto watch = QObject::connect(facet_.get(), &ReadingFacet::changed, &listener, [&] {
            if (kind() == Kind::playing) heardRate = facet_->reader().effectivePlaybackRate();
        });
        facet_->startNoteReading(path, false);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle && heardRate; }));
        QObject::disconnect(watch);
        const auto registered = service_->payloadsOf("voices.register");
        ASSERT_EQ(registered.size(), 1u);
        EXPECT_EQ(registered[0].value("source_path", ""), c.sourcePath);
        EXPECT_EQ(registered[0].value("mode", ""), c.mode);
        if (c.referenceText)
            EXPECT_EQ(registered[0].value("reference_text", ""), *c.referenceText);
        else
            EXPECT_FALSE(registered[0].contains("reference_text"));
        const auto created = service_->payloadsOf("session.create");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_NEAR(created[0].value("playback_speed", 0.0), c.rate, 1e-9);
        EXPECT_NEAR(*heardRate, c.rate, 1e-9);
    }
}

// A voice whose transcript the service cannot take fails the reading before it becomes the active voice: the
// voice and the speed of the reading before stay, and nothing is registered for it.
TEST_F(ReadingRetryTest, AVoiceWithAnUnusableTranscriptNeverBecomesTheActiveOne) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    const auto recording = root_ / "anna.wav";
    std::filesystem::copy_file(std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "resources" / "TTS" / "ref.wav", recording);
    facet_->setSelectedVoiceReferenceProvider(
        [recording] { return std::optional(ReadingFacet::VoiceReference{recording, "Hello.", SpeechVoiceSpeed::faster}); });
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle && service_->payloadsOf("voices.register").size() == 1; }));
    ASSERT_NEAR(facet_->reader().effectivePlaybackRate(), 1.1, 1e-9);
    const auto other = root_ / "bert.wav";
    std::filesystem::copy_file(recording, other);
    facet_->setSelectedVoiceReferenceProvider([other] {
        return std::optional(ReadingFacet::VoiceReference{other, std::string(501, 'a'), SpeechVoiceSpeed::slower});
    });
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::failed; }));
    EXPECT_NEAR(facet_->reader().effectivePlaybackRate(), 1.1, 1e-9);
    ASSERT_TRUE(facet_->activeVoice().has_value());
    EXPECT_EQ(facet_->activeVoice()->url, recording);
    EXPECT_EQ(service_->payloadsOf("voices.register").size(), 1u);
}

// Without a voice chosen, the built-in recording is looked up at every reading: in the resources' "TTS" folder,
// else at their root, so a recording put in the folder later is the one the next reading registers.
TEST_F(ReadingRetryTest, TheBuiltInVoiceIsLookedUpAtEveryReading) {
    const auto resources = root_ / "resources";
    std::filesystem::create_directories(resources / "TTS");
    const auto shipped = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "resources" / "TTS" / "ref.wav";
    std::filesystem::copy_file(shipped, resources / "ref.wav");
    environment_.set("TESSARIL_RESOURCES_DIR", resources.string());
    bool done = false;
    facet_->prepareForTermination([&done] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }, 10'000));
    ReadingFacet::Options options;
    options.settings = settings_;
    options.quitCoordinator = &coordinator_;
    options.modelDirectory = [folder = root_ / "model"] { return folder; };
    options.connectService = [service = service_] { return service; };
    facet_ = std::make_unique<ReadingFacet>(options);
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    const auto registeredPath = [&] { return service_->payloadsOf("voices.register").back().value("source_path", ""); };
    EXPECT_EQ(facet_->referenceVoice(), resources / "ref.wav");
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle && service_->payloadsOf("voices.register").size() == 1; }));
    EXPECT_EQ(registeredPath(), (resources / "ref.wav").string());
    std::filesystem::copy_file(shipped, resources / "TTS" / "ref.wav");
    EXPECT_EQ(facet_->referenceVoice(), resources / "TTS" / "ref.wav");
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle && service_->payloadsOf("voices.register").size() == 2; }));
    EXPECT_EQ(registeredPath(), (resources / "TTS" / "ref.wav").string());
}

// The sound output opens with the session, before any of its audio has come, and closes with the reading.
TEST_F(ReadingRetryTest, TheSoundOutputRunsFromTheSessionsStart) {
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());
    ASSERT_EQ(sound->playbackStreams(), 0);
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    service_->heldSegment = 0;
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::buffering; }));
    EXPECT_TRUE(waitFor([&] { return sound->playbackStreams() == 1; }, 10'000));
    EXPECT_EQ(kind(), Kind::buffering);
    service_->releaseHeld();
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
    EXPECT_TRUE(waitFor([&] { return sound->playbackStreams() == 0; }, 10'000));
}

// Pause does nothing while the reading buffers, even with its session open: it waits for audio to pause.
TEST_F(ReadingRetryTest, PauseWhileBufferingDoesNothing) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    service_->heldSegment = 0;
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::buffering && facet_->reader().sessionID().has_value(); }));
    const auto message = facet_->reader().message();
    facet_->togglePause();
    EXPECT_EQ(kind(), Kind::buffering);
    EXPECT_EQ(facet_->reader().message(), message);
    service_->releaseHeld();
    EXPECT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::idle; }));
    facet_->stopReading(true, true);
}

// Each session keeps its segments as WAV files in a private folder of its own, which goes when the reading ends.
TEST_F(ReadingRetryTest, EachSessionKeepsItsSegmentsInAFolderOfItsOwnUntilItEnds) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    const auto folders = [this] {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root_ / "runtime" / "tessaril", error))
            if (entry.path().filename().string().starts_with("TessarilSpeech-")) found.push_back(entry.path());
        return found;
    };
    std::vector<std::filesystem::path> seen;
    for (int reading = 0; reading < 2; ++reading) {
        SCOPED_TRACE(reading);
        std::vector<std::filesystem::path> during;
        std::set<std::string> files;
        std::filesystem::perms permissions = std::filesystem::perms::none;
        QObject listener;  // disconnects the handler before the locals it uses go
        const auto watch = QObject::connect(facet_.get(), &ReadingFacet::changed, &listener, [&] {
            // (The stop that ends the reading leaves the playing state before it removes the folder.)
            const auto now = folders();
            if (kind() != Kind::playing || now.empty()) return;
            during = now;
            permissions = std::filesystem::status(now[0]).permissions() & std::filesystem::perms::all;
            for (const auto& entry : std::filesystem::directory_iterator(during[0]))
                files.insert(entry.path().filename().string());
        });
        facet_->startNoteReading(path, false);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
        QObject::disconnect(watch);
        ASSERT_EQ(during.size(), 1u);
        EXPECT_EQ(permissions, std::filesystem::perms::owner_all);
        EXPECT_TRUE(files.contains("seg0.wav"));
        EXPECT_TRUE(folders().empty());
        seen.push_back(during[0]);
    }
    EXPECT_NE(seen[0], seen[1]);
}

// A note's pause lasts its own seconds at any speed, also when the speed changes while it runs: only the speech
// is slowed down or sped up.
TEST_F(ReadingRetryTest, ANotesPauseLastsItsSecondsAtAnySpeed) {
    struct Case {
        double speed;
        std::optional<double> speedDuringThePause;
    };
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    const auto body = reading::buildNoteSpeechSnapshot(note_, 0, "en");
    ASSERT_EQ(body.transitions.size(), 1u);
    const double pauseFrames = body.transitions[0].duration * 24'000;
    ASSERT_GT(pauseFrames, 4'800);
    const std::vector<speech::TextRange> pauseLit{body.transitions[0].focusBefore};
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());
    service_->recommendedSpeed = 3;
    for (const Case c : {Case{0.5, std::nullopt}, Case{1.0, 2.0}, Case{2.0, 0.5}}) {
        SCOPED_TRACE(testing::Message() << c.speed << " then " << c.speedDuringThePause.value_or(c.speed));
        facet_->reader().setEnabledSpeeds(speech::DocumentSpeechReaderController::speedLadder());
        facet_->reader().selectPlaybackSpeed(c.speed);
        sound->startRecording();
        facet_->startNoteReading(path, false);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
        EXPECT_DOUBLE_EQ(facet_->reader().effectivePlaybackRate(), c.speed);
        if (c.speedDuringThePause) {
            ASSERT_TRUE(waitFor([&] { return facet_->currentTextRanges() == pauseLit; }));
            facet_->reader().selectPlaybackSpeed(*c.speedDuringThePause);
            ASSERT_DOUBLE_EQ(facet_->reader().effectivePlaybackRate(), *c.speedDuringThePause);
        }
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
        const auto recorded = sound->stopRecording();
        // The longest quiet stretch between the first and the last sound of the tones is the pause.
        const auto loud = [](float x) { return std::fabs(x) >= 0.001f; };
        const auto first = std::find_if(recorded.begin(), recorded.end(), loud);
        const auto last = std::find_if(recorded.rbegin(), recorded.rend(), loud).base();
        std::size_t longest = 0, run = 0;
        for (auto it = first; it < last; ++it) {
            run = loud(*it) ? 0 : run + 1;
            longest = std::max(longest, run);
        }
        EXPECT_GT(static_cast<double>(longest), 0.8 * pauseFrames);
        EXPECT_LT(static_cast<double>(longest), 1.25 * pauseFrames);
    }
}

// A volume of 0 chosen before the reading starts silences it from its first sound on; raising it then makes
// the reading heard.
TEST_F(ReadingRetryTest, AVolumeOfZeroChosenBeforeTheStartSilencesTheReading) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    service_->segmentAudio = {toneWAV(4)};
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());
    facet_->reader().setPlaybackVolume(0);
    sound->startRecording();
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing && facet_->heardFramesOfSegment() > 24'000; }));
    const auto loudest = [](const std::vector<float>& samples) {
        float peak = 0;
        for (const float x : samples) peak = std::max(peak, std::fabs(x));
        return peak;
    };
    EXPECT_EQ(loudest(sound->recordedSoFar()), 0.0f);
    facet_->reader().setPlaybackVolume(1);
    EXPECT_TRUE(waitFor([&] { return loudest(sound->recordedSoFar()) > 0.1f; }, 10'000));
    sound->stopRecording();
    facet_->stopReading(true, true);
}

// A note's session is never kept for a restart: a stop tells the service to stop it and deletes it, and the next
// reading of the same note creates a new one.
TEST_F(ReadingRetryTest, AStoppedNoteKeepsNoSessionAndDeletesIt) {
    using Request = std::pair<std::string, std::string>;
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    facet_->stopReading(true, false);
    EXPECT_FALSE(facet_->reader().isActive());
    ASSERT_TRUE(waitFor([&] { return !service_->resourcesOf("session.delete").empty(); }, 10'000));
    EXPECT_EQ(service_->resourcesOf("session.delete"), (std::vector<Request>{{"s1", ""}}));
    EXPECT_EQ(service_->resourcesOf("session.control"), (std::vector<Request>{{"s1", "stop"}}));
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    EXPECT_EQ(service_->sessions.size(), 2u);
    for (const auto& [resource, action] : service_->resourcesOf("session.control")) EXPECT_NE(action, "restart");
}

// A stopped PDF page read with its spoken phrases keeps its session under the text the service was given, the
// phrases included, so reading the page again asks to restart it; a stop that discards deletes the kept session,
// and the page read after that makes a new one without asking.
TEST_F(ReadingRetryTest, AStoppedPageKeepsItsSessionUnderTheTextWithItsPhrases) {
    using Request = std::pair<std::string, std::string>;
    const auto pdf = root_ / "page.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        QPainter painter(&writer);
        painter.setFont(QFont("DejaVu Sans", 14));
        painter.drawText(72, 80, "The garden needs water every morning.");
    }
    const QString path = QString::fromStdString(pdf.string());
    service_->audioSeconds = 200;
    facet_->startPDFReading(path, 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; }));
    ASSERT_EQ(kind(), Kind::playing);
    ASSERT_EQ(service_->sessions.size(), 1u);
    ASSERT_NE(service_->sessions[0].text.find("garden"), std::string::npos);
    facet_->stopReading(true, false);
    ASSERT_TRUE(waitFor([&] { return !service_->resourcesOf("session.control").empty(); }, 10'000));
    EXPECT_TRUE(service_->resourcesOf("session.delete").empty());
    facet_->startPDFReading(path, 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; }));
    ASSERT_EQ(kind(), Kind::playing);
    // The script refuses the restart, so a second session reads the page.
    EXPECT_EQ(service_->resourcesOf("session.control"), (std::vector<Request>{{"s1", "stop"}, {"s1", "restart"}}));
    ASSERT_EQ(service_->sessions.size(), 2u);
    facet_->stopReading(true, false);
    ASSERT_TRUE(waitFor([&] { return service_->resourcesOf("session.control").size() == 3; }, 10'000));
    EXPECT_EQ(service_->resourcesOf("session.control").back(), (Request{"s2", "stop"}));
    service_->forgetRequests();
    facet_->stopReading(true, true);
    ASSERT_TRUE(waitFor([&] { return !service_->resourcesOf("session.delete").empty(); }, 10'000));
    EXPECT_EQ(service_->resourcesOf("session.delete"), (std::vector<Request>{{"s2", ""}}));
    EXPECT_TRUE(service_->resourcesOf("session.control").empty());
    facet_->startPDFReading(path, 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; }));
    EXPECT_EQ(service_->sessions.size(), 3u);
    for (const auto& [resource, action] : service_->resourcesOf("session.control")) EXPECT_NE(action, "restart") << resource;

    // Two quick stops: the second one's deletion waits until the first has told the service to stop. While the
    // first stop's "session.control" is held at the service, no deletion comes.
    service_->holdControls(true);
    facet_->stopReading(true, false);
    facet_->stopReading(true, true);
    ASSERT_TRUE(waitFor([&] { return service_->heldControls() == 1; }, 10'000));
    waitFor([] { return false; }, 300);
    EXPECT_EQ(service_->resourcesOf("session.delete").size(), 1u);
    service_->holdControls(false);
    ASSERT_TRUE(waitFor([&] { return service_->resourcesOf("session.delete").size() == 2; }, 10'000));
    const auto stopped = service_->resourcesOf("session.control");
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.back(), (Request{"s3", "stop"}));
    std::vector<std::string> order;
    for (const auto& [name, resource, payload] : service_->requests())
        if (name == "session.control" || name == "session.delete") order.push_back(name + " " + resource);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()),
              (std::vector<std::string>{"session.control s3", "session.delete s3"}));
}

// A pause of the reading during a pause between a note's sections holds that pause where it was: while paused
// its position stays, and the resume goes on with the rest of the same pause (its gap noise), not with the
// speech after it, which comes only once the pause has run out.
TEST_F(ReadingRetryTest, PausingDuringASectionPauseHoldsItsRestForTheResume) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    const std::vector<std::vector<int16_t>> speech{recordedSpeech(0, 1), recordedSpeech(5, 1)};
    for (const auto& part : speech) service_->segmentAudio.push_back(test::speechWAV(part));
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    // Some way into the first pause between sections, and not at its end.
    const auto inPause = [&] {
        const auto segment = facet_->playingSegment();
        return segment && segment->first.starts_with("pause.") && facet_->playedSecondsInSegment() > 0.05 &&
               facet_->playedSecondsInSegment() < segment->second - 0.2;
    };
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing && inPause(); }));
    facet_->togglePause();
    ASSERT_EQ(kind(), Kind::paused);
    const auto pause = *facet_->playingSegment();
    const double held = facet_->playedSecondsInSegment();
    ASSERT_LT(held, pause.second);
    // Longer than the rest of the pause: a pause that ran on would have ended meanwhile.
    waitFor([] { return false; }, static_cast<int>((pause.second - held) * 1000) + 600);
    EXPECT_EQ(facet_->playingSegment()->first, pause.first);
    EXPECT_EQ(facet_->playedSecondsInSegment(), held);
    facet_->togglePause();
    ASSERT_EQ(kind(), Kind::playing);
    // The resume goes on with the rest of the same pause, from where it was held.
    EXPECT_EQ(facet_->playingSegment()->first, pause.first);
    EXPECT_GE(facet_->playedSecondsInSegment(), held);
    EXPECT_LT(facet_->playedSecondsInSegment(), held + 0.3);
    // Then the speech after it.
    ASSERT_TRUE(waitFor([&] {
        const auto segment = facet_->playingSegment();
        return kind() == Kind::idle || (segment && segment->first != pause.first);
    }));
    ASSERT_EQ(kind(), Kind::playing);
    facet_->stopReading(true, true);
}

// The pauses between a note's sections carry on the background noise of the speech around them: the reading's
// analyser takes each body segment, and its bed fills the pauses and lies under the faded edges beside them.
// Audio without a usable noise estimate (a pure tone) leaves the pauses silent.
TEST_F(ReadingRetryTest, ANotesPausesCarryTheBackgroundNoiseOfItsSpeech) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    const auto body = reading::buildNoteSpeechSnapshot(note_, 0, "en");
    ASSERT_EQ(body.transitions.size(), 2u);
    const auto pauseFrames = static_cast<std::size_t>(body.transitions[0].duration * 24'000);
    ASSERT_GT(pauseFrames, 2'400u);
    ASSERT_GT(body.transitions[1].duration * 24'000, 2'400);
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());

    // Three stretches of a real reading; segment i speaks stretch i mod 3. The start phrase is segment 0, the
    // note's three sections segments 1 to 3, the end phrase segment 4.
    const std::vector<std::vector<int16_t>> speech{recordedSpeech(0, 3), recordedSpeech(5, 3), recordedSpeech(10, 3)};
    for (const auto& part : speech) service_->segmentAudio.push_back(test::speechWAV(part));
    sound->startRecording();
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
    const auto recorded = sound->stopRecording();
    ASSERT_EQ(service_->sessions.size(), 1u);
    ASSERT_EQ(service_->sessions[0].boundaries.size(), 4u);

    // The beds a fresh analyser makes of the body segments, in the order they came.
    std::vector<double> bedLevels;
    speech::SpeechBackgroundNoiseAnalyzer analyzer;
    for (const std::size_t segment : {1, 2, 3}) {
        std::vector<float> samples;
        for (const int16_t x : speech[segment % 3]) samples.push_back(static_cast<float>(x) / 32768.0f);
        if (const auto bed = analyzer.analyze(samples)) bedLevels.push_back(bed->rms);
    }
    ASSERT_FALSE(bedLevels.empty()) << "the recording gives no noise estimate";
    const auto [quietest, loudest] = std::minmax_element(bedLevels.begin(), bedLevels.end());

    // Each section before a pause ("Plan", stretch 1; "Water the garden.", stretch 2) is followed by noise at
    // the bed's level, not silence. A section is found by the unfaded stretch before its last 25 ms, so a
    // glitch of the loaded sound server earlier in the recording does not move what follows it.
    const auto tail = [](const std::vector<int16_t>& part) { return part.size() - 1'800; };
    const std::size_t plan = findPlayed(recorded, speech[1], tail(speech[1]), 1'200);
    ASSERT_NE(plan, std::string::npos) << "the first section was not heard as sent";
    const std::size_t garden = findPlayed(recorded, speech[2], tail(speech[2]), 1'200);
    ASSERT_NE(garden, std::string::npos) << "the second section was not heard as sent";
    for (const auto& [section, transition] : {std::pair{plan + speech[1].size(), body.transitions[0]},
                                              std::pair{garden + speech[2].size(), body.transitions[1]}}) {
        const auto frames = static_cast<std::size_t>(transition.duration * 24'000);
        ASSERT_LE(section + frames, recorded.size());
        const double level = rms(recorded.data() + section + 600, frames - 1'200);
        EXPECT_GT(level, 0.8 * *quietest);
        EXPECT_LT(level, 1.25 * *loudest);
    }
    // The first section was heard as sent up to its last 25 ms, which fade out into the bed.
    const std::size_t edge = speech[1].size() - 600;
    EXPECT_EQ(findPlayed(recorded, speech[1], edge - 600, 600), plan);
    EXPECT_NE(findPlayed(recorded, speech[1], edge, 600), plan);

    // A tone gives no estimate: its pauses stay silent.
    service_->segmentAudio.clear();
    service_->sessions.clear();
    sound->startRecording();
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
    EXPECT_GE(longestSilence(sound->stopRecording()), pauseFrames - 240);
}


// The service hears of its own segments only: a note read with its cue music, phrases and pauses reports each
// segment the service made, heard out to the service's length, and never the music or a pause.
TEST_F(ReadingRetryTest, ProgressNamesOnlyTheServicesSegments) {
    speech::saveCueSettings(*settings_, speech::ReadingCueSnapshot::defaults());
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
    ASSERT_FALSE(reading::buildNoteSpeechSnapshot(note_, 0, "en").transitions.empty());
    service_->audioSeconds = 0.2;
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle; }));
    ASSERT_EQ(service_->sessions.size(), 1u);
    const std::size_t segments = service_->sessions[0].boundaries.size() + 1;
    ASSERT_GE(segments, 3u);  // the phrases and the body's sections
    const auto heardOut = [&] {
        std::set<std::string> ids;
        for (const Json& report : service_->payloadsOf("session.progress"))
            if (report.value("segment_played_seconds", 0.0) == 0.2) ids.insert(report.value("segment_id", ""));
        return ids;
    };
    ASSERT_TRUE(waitFor([&] { return heardOut().size() == segments; }, 10'000)) << heardOut().size();
    for (std::size_t i = 0; i < segments; ++i) EXPECT_TRUE(heardOut().count("seg" + std::to_string(i))) << i;
    for (const Json& report : service_->payloadsOf("session.progress")) {
        const std::string id = report.value("segment_id", "");
        EXPECT_TRUE(id.size() > 3 && id.rfind("seg", 0) == 0 &&
                    std::all_of(id.begin() + 3, id.end(), [](char c) { return c >= '0' && c <= '9'; }))
            << id;
        EXPECT_EQ(report.value("target_buffer_seconds", 0), 180);
        EXPECT_LE(report.value("segment_played_seconds", -1.0), 0.2);
    }
    EXPECT_EQ(service_->resourcesOf("session.progress").front().first, "s1");
}

// Slowing down while a segment plays keeps the position heard so far: it neither jumps back nor lags the sound
// afterwards, so the highlight and the progress reports stay with the voice.
TEST_F(ReadingRetryTest, SlowingDownMidSegmentKeepsThePositionHeard) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    service_->segmentAudio = {toneWAV(8)};
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing && facet_->heardFramesOfSegment() > 5 * 24'000; }));
    const double before = facet_->playedSecondsInSegment();
    facet_->reader().selectPlaybackSpeed(0.5);
    ASSERT_DOUBLE_EQ(facet_->reader().effectivePlaybackRate(), 0.5);
    const double after = facet_->playedSecondsInSegment();
    EXPECT_GT(after, before - 0.05);
    // Half as much of the segment as time went by is heard from then on, and the position says so.
    const auto changed = std::chrono::steady_clock::now();
    test::waitFor([] { return false; }, 3000);
    const double later = facet_->playedSecondsInSegment();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
    // A loaded machine may play less than the time that went by, never much more: counted at the old speed the
    // position would run a whole second ahead, where the device's buffered audio can add a few tenths.
    EXPECT_LT(later - after, 0.5 * elapsed + 0.3);
    EXPECT_GT(later, after);
    EXPECT_NEAR(later, static_cast<double>(facet_->heardFramesOfSegment()) / 24'000, 0.3);
    facet_->stopReading(true, true);
}

// Every speed setting reports the position, also the speed in use: a paused reading reports "paused" at the
// position it holds once per setting (the playback tick alone reports at most once a second).
TEST_F(ReadingRetryTest, EverySpeedSettingReportsThePosition) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    service_->segmentAudio = {test::speechWAV(std::vector<int16_t>(8 * 24'000, 4000))};
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing && facet_->heardFramesOfSegment() > 24'000; }));
    facet_->togglePause();
    ASSERT_EQ(kind(), Kind::paused);
    const auto reports = [&] { return service_->payloadsOf("session.progress"); };
    const std::size_t before = reports().size();
    constexpr int settings = 12;
    for (int i = 0; i < settings; ++i) facet_->reader().selectPlaybackSpeed(1.0);
    ASSERT_DOUBLE_EQ(facet_->reader().effectivePlaybackRate(), 1.0);
    EXPECT_TRUE(waitFor([&] { return reports().size() >= before + settings; }, 10'000)) << reports().size() - before;
    const auto all = reports();
    ASSERT_GT(all.size(), before);
    for (std::size_t i = before; i < all.size(); ++i) {
        EXPECT_EQ(all[i].value("state", ""), "paused");
        EXPECT_EQ(all[i].value("segment_played_seconds", -1.0), all[before].value("segment_played_seconds", -2.0));
    }
    facet_->stopReading(true, true);
}

// A pause tells the service "pause" and reports the position held as "paused"; the resume tells it "resume" and
// reports "playing" from that same position.
TEST_F(ReadingRetryTest, APauseAndItsResumeTellTheServiceAndReportTheHeldPosition) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    // The service's length of the segment is the one played, so the positions reported are those heard.
    service_->segmentAudio = {test::speechWAV(std::vector<int16_t>(8 * 24'000, 4000))};
    service_->audioSeconds = 8;
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing && facet_->heardFramesOfSegment() > 24'000; }));
    const auto session = facet_->reader().sessionID();
    ASSERT_TRUE(session);
    service_->forgetRequests();
    // The reports in the order they came, from the first with `state` on.
    const auto reportsFrom = [&](const std::string& state) {
        std::vector<Json> found;
        for (const Json& report : service_->payloadsOf("session.progress"))
            if (!found.empty() || report.value("state", "") == state) found.push_back(report);
        return found;
    };
    const auto controls = [&] { return service_->resourcesOf("session.control"); };
    using Request = std::pair<std::string, std::string>;

    facet_->togglePause();
    ASSERT_EQ(kind(), Kind::paused);
    const double held = facet_->playedSecondsInSegment();
    ASSERT_TRUE(waitFor([&] { return !controls().empty() && !reportsFrom("paused").empty(); }, 10'000));
    EXPECT_EQ(controls(), (std::vector<Request>{{*session, "pause"}}));
    const Json paused = reportsFrom("paused").front();
    EXPECT_NEAR(paused.value("segment_played_seconds", -1.0), held, 1e-3);

    facet_->togglePause();
    ASSERT_EQ(kind(), Kind::playing);
    const auto resumed = [&] {
        const auto all = reportsFrom("paused");
        return std::find_if(all.begin(), all.end(), [](const Json& r) { return r.value("state", "") == "playing"; }) !=
               all.end();
    };
    ASSERT_TRUE(waitFor([&] { return controls().size() == 2 && resumed(); }, 10'000));
    EXPECT_EQ(controls(), (std::vector<Request>{{*session, "pause"}, {*session, "resume"}}));
    const auto all = reportsFrom("paused");
    const auto playing =
        std::find_if(all.begin(), all.end(), [](const Json& r) { return r.value("state", "") == "playing"; });
    // Within what the sound output still held when it was paused (it is counted heard once it resumes).
    EXPECT_NEAR(playing->value("segment_played_seconds", -1.0), held, 0.1);
    EXPECT_EQ(playing->value("segment_id", ""), paused.value("segment_id", "-"));
    facet_->stopReading(true, true);
}

// While paused, the playback tick goes on telling the service the position held, as "paused", about once a
// second: the service keeps the segment and what follows it ready instead of taking the listener as gone.
TEST_F(ReadingRetryTest, APausedReadingKeepsReportingTheHeldPosition) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    service_->segmentAudio = {test::speechWAV(std::vector<int16_t>(8 * 24'000, 4000))};
    service_->audioSeconds = 8;
    facet_->startNoteReading(path, false);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing && facet_->heardFramesOfSegment() > 24'000; }));
    service_->forgetRequests();
    facet_->togglePause();
    ASSERT_EQ(kind(), Kind::paused);
    const double held = facet_->playedSecondsInSegment();
    const auto pausedReports = [&] {
        std::vector<Json> found;
        for (const Json& report : service_->payloadsOf("session.progress"))
            if (report.value("state", "") == "paused") found.push_back(report);
        return found;
    };
    // The pause's own report and two from the tick.
    ASSERT_TRUE(waitFor([&] { return pausedReports().size() >= 3; }, 10'000)) << pausedReports().size();
    EXPECT_EQ(kind(), Kind::paused);
    const auto reports = pausedReports();
    for (const Json& report : reports) {
        EXPECT_NEAR(report.value("segment_played_seconds", -1.0), held, 1e-3);
        EXPECT_EQ(report.value("segment_id", ""), reports.front().value("segment_id", "-"));
    }
    for (const Json& report : service_->payloadsOf("session.progress")) EXPECT_EQ(report.value("state", ""), "paused");
    facet_->stopReading(true, true);
}

// A stop the service is not told of (the service is about to go) sends nothing for its session; a note's
// session is never kept, so the next stop ends and deletes its own session even when it keeps what it may.
TEST_F(ReadingRetryTest, AStopTheServiceIsNotToldOfSendsNothing) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    service_->segmentAudio = {test::speechWAV(std::vector<int16_t>(8 * 24'000, 4000))};
    const auto readUntilPlaying = [&] {
        facet_->startNoteReading(path, false);
        EXPECT_TRUE(waitFor([&] { return kind() == Kind::playing; }));
        return facet_->reader().sessionID();
    };
    const auto first = readUntilPlaying();
    ASSERT_TRUE(first);
    facet_->stopReading(false, false);
    EXPECT_EQ(kind(), Kind::idle);
    const auto second = readUntilPlaying();
    ASSERT_TRUE(second);
    ASSERT_NE(*second, *first);
    facet_->stopReading(true, false);
    // Stops send in turn: once the second session's deletion is there, anything the first stop sent would be.
    const auto sent = [&](const std::string& operation, const std::string& id) {
        const auto found = service_->resourcesOf(operation);
        return std::any_of(found.begin(), found.end(), [&](const auto& request) { return request.first == id; });
    };
    ASSERT_TRUE(waitFor([&] { return sent("session.delete", *second); }, 10'000));
    EXPECT_TRUE(sent("session.control", *second));
    EXPECT_FALSE(sent("session.control", *first));
    EXPECT_FALSE(sent("session.delete", *first));
}

// A reading that fails while its session is open keeps nothing of it: no session id, no segment folder and no
// connection (the service ends the session with its client). A PDF page read again after a failure makes a new
// session and never asks the service to restart one.
TEST_F(ReadingRetryTest, AFailedReadingKeepsNothingOfItsSessionAndTheSamePageStartsAnew) {
    speech::saveCueSettings(*settings_, speech::ReadingCueSnapshot{{"off", "off", ""}, {"off", "off", ""}});
    const auto folders = [this] {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root_ / "runtime" / "tessaril", error))
            if (entry.path().filename().string().starts_with("TessarilSpeech-")) found.push_back(entry.path());
        return found;
    };
    {
        // The note's first two sections come, the failure waits until the first is lit, the third never comes.
        const QString path = QString::fromStdString((root_ / "plan.md").string());
        offerNote(path, "# Plan\n\nWater the garden.\n\nFeed the cat.");
        service_->audioSeconds = 200;
        service_->failures = {true};
        service_->segmentsBeforeFailure = 2;
        auto lit = std::make_shared<std::atomic<bool>>(false);
        std::optional<std::string> openSession;
        std::size_t openFolders = 0;
        QObject listener;  // disconnects the handler before the locals it uses go
        QObject::connect(facet_.get(), &ReadingFacet::readingPositionChanged, &listener, [&, lit] {
            if (facet_->currentTextRanges().empty() || *lit) return;
            openSession = facet_->reader().sessionID();
            openFolders = folders().size();
            *lit = true;
        });
        service_->failWhen = [lit] { return lit->load(); };
        facet_->startNoteReading(path, false);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::failed || kind() == Kind::idle; }));
        ASSERT_EQ(kind(), Kind::failed);
        // While it played, the session and its folder were there.
        EXPECT_EQ(openSession, std::optional<std::string>("s1"));
        EXPECT_EQ(openFolders, 1u);
        EXPECT_EQ(facet_->reader().sessionID(), std::nullopt);
        EXPECT_TRUE(folders().empty());
        EXPECT_FALSE(facet_->connected());
    }
    const auto pdf = root_ / "page.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        QPainter painter(&writer);
        painter.setFont(QFont("DejaVu Sans", 14));
        painter.drawText(72, 80, "The garden needs water every morning.");
    }
    const QString path = QString::fromStdString(pdf.string());
    service_->sessions.clear();
    service_->failWhen = nullptr;
    service_->failures = {false, true, false};
    service_->segmentsBeforeFailure = 0;
    // A stopped page keeps its session for the next reading of the same page, which asks to restart it (the
    // script refuses, so a new session is made) and fails before anything came.
    facet_->startPDFReading(path, 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; }));
    ASSERT_EQ(kind(), Kind::playing);
    facet_->stopReading(true, false);
    facet_->startPDFReading(path, 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::failed || kind() == Kind::idle; }));
    ASSERT_EQ(kind(), Kind::failed);
    ASSERT_EQ(service_->sessions.size(), 2u);
    const auto controls = service_->resourcesOf("session.control");
    EXPECT_NE(std::find(controls.begin(), controls.end(), std::pair<std::string, std::string>("s1", "restart")), controls.end());
    service_->forgetRequests();
    // After the failure the same page starts a session of its own, read to its end.
    service_->audioSeconds = 0.25;
    facet_->startPDFReading(path, 0);
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; }));
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::idle || kind() == Kind::failed; }));
    EXPECT_EQ(kind(), Kind::idle);
    EXPECT_EQ(service_->sessions.size(), 3u);
    EXPECT_EQ(service_->payloadsOf("session.create").size(), 1u);
    for (const auto& [resource, action] : service_->resourcesOf("session.control")) EXPECT_NE(action, "restart") << resource;
}

// A session that is made for a reading after a newer one began (with or without a failure in between) is
// deleted when its reply comes, and the newer reading keeps its own state, message and session.
TEST_F(ReadingRetryTest, ASessionMadeForAnOlderReadingIsDeletedAndChangesNothing) {
    const auto blank = root_ / "blank.pdf";
    {
        QPdfWriter writer(QString::fromStdString(blank.string()));
        QPainter painter(&writer);
    }
    service_->segmentAudio = {test::speechWAV(std::vector<int16_t>(8 * 24'000, 4000))};
    for (const bool failFirst : {false, true}) {
        SCOPED_TRACE(failFirst ? "a failure, then a newer reading" : "a newer reading");
        service_->sessions.clear();
        service_->forgetRequests();
        service_->holdNextCreate();
        const QString older = QString::fromStdString((root_ / (failFirst ? "older-b.md" : "older-a.md")).string());
        offerNote(older, "# Plan\n\nWater the garden.");
        facet_->startNoteReading(older, false);
        ASSERT_TRUE(waitFor([&] { return service_->payloadsOf("session.create").size() == 1; }));
        if (failFirst) {
            facet_->startPDFReading(QString::fromStdString(blank.string()), 0);
            ASSERT_TRUE(waitFor([&] { return kind() == Kind::failed; }));
        }
        const QString newer = QString::fromStdString((root_ / (failFirst ? "newer-b.md" : "newer-a.md")).string());
        offerNote(newer, "# Errands\n\nFeed the cat.");
        facet_->startNoteReading(newer, false);
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; }));
        ASSERT_EQ(kind(), Kind::playing);
        const auto session = facet_->reader().sessionID();
        ASSERT_TRUE(session);
        const auto message = facet_->reader().message();
        std::vector<std::optional<std::string>> seen;
        QObject listener;
        QObject::connect(facet_.get(), &ReadingFacet::changed, &listener,
                         [&] { seen.push_back(facet_->reader().sessionID()); });
        service_->releaseCreate();
        const auto deleted = [&] {
            for (const auto& [id, action] : service_->resourcesOf("session.delete"))
                if (id != *session) return std::optional<std::string>(id);
            return std::optional<std::string>();
        };
        // The older run's session is deleted (or, wrongly, taken over by the reader).
        waitFor([&] { return deleted().has_value() || facet_->reader().sessionID() != session; }, 20'000);
        QCoreApplication::processEvents();
        EXPECT_TRUE(deleted().has_value());
        EXPECT_EQ(service_->sessions.size(), 2u);
        EXPECT_EQ(kind(), Kind::playing);
        EXPECT_EQ(facet_->reader().sessionID(), session);
        EXPECT_EQ(facet_->reader().message(), message);
        for (const auto& id : seen) EXPECT_NE(id, deleted());
        facet_->stopReading(true, true);
    }
}

// A reading that waits for the service's model and is overtaken by a newer one withdraws when the model is
// ready: only the newer one makes a session.
TEST_F(ReadingRetryTest, AReadingOvertakenWhileTheModelLoadsMakesNoSession) {
    service_->segmentAudio = {test::speechWAV(std::vector<int16_t>(8 * 24'000, 4000))};
    service_->setHealth(R"({"service_state":"ready","model_state":"loading"})");
    const QString older = QString::fromStdString((root_ / "older.md").string());
    offerNote(older, "# Plan\n\nWater the garden.");
    facet_->startNoteReading(older, false);
    ASSERT_TRUE(waitFor([&] { return service_->healthChecks() >= 2; }, 20'000));
    const QString newer = QString::fromStdString((root_ / "newer.md").string());
    offerNote(newer, "# Errands\n\nFeed the cat.");
    const std::size_t before = service_->healthChecks();
    facet_->startNoteReading(newer, false);
    ASSERT_TRUE(waitFor([&] { return service_->healthChecks() >= before + 2; }, 20'000));
    service_->setHealth(R"({"service_state":"ready","model_state":"ready"})");
    ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; }));
    ASSERT_EQ(kind(), Kind::playing);
    // The newer reading's voice check, session and first segment are all asked for before it plays; anything
    // the older one made would come before its first poll.
    ASSERT_TRUE(waitFor([&] { return service_->furthestPoll() >= 1; }));
    const auto created = service_->payloadsOf("session.create");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(created[0].value("text", "").find("Feed the cat."), std::string::npos);
    EXPECT_EQ(facet_->reader().sessionID(), std::optional<std::string>("s1"));
    facet_->stopReading(true, true);
}

// Two PDF starts in quick succession: the older one's text (known at once from the document's check, or still
// being read from a file that gives nothing until the test writes to it) comes when the newer one is current
// and is dropped. Both older texts are empty, so taking one would fail the newer reading; only the newer
// start makes a session, with its own text.
TEST_F(ReadingRetryTest, OfTwoQuickPDFStartsOnlyTheSecondMakesASession) {
    service_->segmentAudio = {test::speechWAV(std::vector<int16_t>(8 * 24'000, 4000))};
    const auto pdf = root_ / "two pages.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        QPainter painter(&writer);
        painter.setFont(QFont("DejaVu Sans", 14));
        painter.drawText(72, 80, "Water the garden every morning.");
        writer.newPage();
        painter.drawText(72, 80, "Feed the cat at noon.");
    }
    const QString path = QString::fromStdString(pdf.string());
    facet_->updateAvailability(path);
    ASSERT_TRUE(waitFor([&] { return facet_->readabilitySnapshot().has_value(); }));
    const auto pipe = root_ / "slow.pdf";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Whatever happens below, a reader still waiting at the pipe is let through before the facet goes.
    struct PipeRelease {
        std::filesystem::path path;
        ~PipeRelease() {
            const int end = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
            if (end >= 0) ::close(end);
        }
    } release{pipe};
    struct Row {
        const char* what;
        QString olderPath;
        int olderPage;
        bool piped;
    };
    for (const Row& row : {Row{"the older text was checked and is empty from its page", path, 5, false},
                           Row{"the older text is still being read", QString::fromStdString(pipe.string()), 0, true}}) {
        SCOPED_TRACE(row.what);
        service_->sessions.clear();
        service_->forgetRequests();
        facet_->startPDFReading(row.olderPath, row.olderPage);
        int writer = -1;
        // The older reading's open of the pipe waits for a writer.
        if (row.piped) ASSERT_TRUE(waitFor([&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
        facet_->startPDFReading(path, 1);
        if (row.piped) {
            // Written only now, and no PDF: the older reading's extraction ends without text.
            const auto previous = std::signal(SIGPIPE, SIG_IGN);
            [[maybe_unused]] const auto written = ::write(writer, "not a PDF", 9);
            std::signal(SIGPIPE, previous);
            ::close(writer);
        }
        ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; }));
        ASSERT_EQ(kind(), Kind::playing) << facet_->reader().state().message;
        ASSERT_TRUE(waitFor([&] { return service_->furthestPoll() >= 1; }));
        const auto created = service_->payloadsOf("session.create");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_NE(created[0].value("text", "").find("Feed the cat at noon."), std::string::npos);
        EXPECT_EQ(created[0].value("text", "").find("Water the garden"), std::string::npos);
        ASSERT_TRUE(facet_->speechSnapshot(path).has_value());
        EXPECT_EQ(facet_->speechSnapshot(path)->startPageIndex, 1);
        facet_->stopReading(true, true);
        ASSERT_TRUE(waitFor([&] { return !facet_->reader().isActive(); }));
    }
}

// The model counts as ready by the health reply's model state, else by its service state; a reply with neither
// keeps the reading waiting for the model.
TEST_F(ReadingRetryTest, TheModelIsReadyByItsStateElseByTheServices) {
    const QString path = QString::fromStdString((root_ / "plan.md").string());
    offerNote(path, "# Plan\n\nWater the garden.");
    struct Case {
        const char* name;
        const char* health;
        bool plays;
    };
    for (const Case& c : {Case{"service state alone", R"({"service_state":"ready"})", true},
                          Case{"model still loading", R"({"service_state":"ready","model_state":"loading"})", false},
                          Case{"neither", R"({"worker_state":"idle"})", false}}) {
        SCOPED_TRACE(c.name);
        service_->setHealth(c.health);
        service_->forgetRequests();
        facet_->startNoteReading(path, false);
        if (c.plays) {
            ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; }));
            EXPECT_EQ(kind(), Kind::playing);
        } else {
            // Still waiting after more than one look.
            ASSERT_TRUE(waitFor([&] { return service_->healthChecks() >= 3 || kind() == Kind::failed; }, 20'000));
            EXPECT_NE(kind(), Kind::playing);
            EXPECT_NE(kind(), Kind::failed);
            EXPECT_TRUE(service_->payloadsOf("session.create").empty());
            service_->setHealth(R"({"service_state":"ready","model_state":"ready"})");
            ASSERT_TRUE(waitFor([&] { return kind() == Kind::playing || kind() == Kind::failed; }));
            EXPECT_EQ(kind(), Kind::playing);
        }
        facet_->stopReading(true, true);
    }
}

}  // namespace
}  // namespace tessaril
