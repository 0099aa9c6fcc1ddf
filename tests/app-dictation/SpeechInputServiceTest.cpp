// The dictation service's rules with a scripted recogniser and microphone (and the real recogniser where
// only its language support matters).
#include <gtest/gtest.h>

#include <QTest>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "app/dictation/SpeechInputService.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/recognition/PocketSphinxRecognizer.hpp"
#include "speech/recognition/WhisperRecognizer.hpp"
#include "tests/app-dictation/ScriptedSpeech.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {
namespace {

using Kind = platform::RecognitionFailure::Kind;

// Gives fixed answers to the two permission requests. Despite the name, (true, true) grants both,
// which the rows that fail for another reason rely on.
class Refusing : public SpeechAuthorizationProviding {
public:
    Refusing(bool microphone, bool speech) : microphone_(microphone), speech_(speech) {}
    bool requestMicrophonePermission() override { return microphone_; }
    bool requestSpeechPermission() override { return speech_; }

private:
    bool microphone_;
    bool speech_;
};

class Dictation : public ::testing::Test {
protected:
    // Runs before a test body creates a service or touches the settings, so they see the sandbox
    // paths. folder_ is declared before environment_, so it is built first and outlives it.
    Dictation() { environment_.useXdgSandbox(folder_.path()); }

    SpeechInputDependencies dependencies(std::shared_ptr<SpeechAuthorizationProviding> authorization = nullptr) {
        // The factory copies the shared State, not the fixture pointer, and makes a new capture
        // per call. Whichever capture the service holds, the test observes it through capture_.
        return {recognizer_, [state = capture_] { return std::make_unique<ScriptedCapture>(state); },
                std::move(authorization)};
    }

    // Starts and waits until the start has finished.
    void start(SpeechInputService& service, const std::string& locale, std::vector<std::string> phrases = {}) {
        // The callback reports that the start has ended, not that it succeeded, so callers check
        // isListening() or errorMessage() themselves. qWaitFor runs the event loop while it waits,
        // which lets work queued for this thread proceed. A failed ASSERT leaves just this helper,
        // not the test that called it.
        bool done = false;
        service.start(locale, phrases, [&] { done = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
    }

    // Runs the event loop for a moment so that queued results are applied. It also serves checks
    // that nothing changed, where there is no condition to wait for.
    static void settle() { QTest::qWait(20); }

    std::string finish(SpeechInputService& service) {
        std::optional<std::string> text;
        // A scripted task sends no final result in answer to finishAudio(), so the service has to
        // complete the finish without one.
        service.finishListening([&](std::string result) { text = std::move(result); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return text.has_value(); }, 5000));
        return text.value_or("<none>");
    }

    TempDir folder_{"dictation"};
    ScopedEnvironment environment_;
    // Shared by all services of one test, so its task count runs on from one service to the next.
    std::shared_ptr<ScriptedRecognizer> recognizer_ = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<ScriptedCapture::State> capture_ = std::make_shared<ScriptedCapture::State>();
};

TEST_F(Dictation, SegmentsFollowOneAnotherWhileListening) {
    SpeechInputService service(dependencies());
    start(service, "en-US", {"Quarterly report", "x y z"});
    ASSERT_TRUE(service.isListening());
    EXPECT_EQ(capture_->starts, 1);
    ASSERT_EQ(recognizer_->taskCount(), 1u);
    EXPECT_EQ(recognizer_->last()->request.localeIdentifier, "en-US");
    // Two phrases were passed to the start, but the request carries just the first: the service
    // filters "x y z" out.
    EXPECT_EQ(recognizer_->last()->request.contextualPhrases, std::vector<std::string>{"Quarterly report"});

    // Microphone buffers reach the segment.
    const std::vector<std::int16_t> buffer(1024, 1000);
    ScriptedCapture::push(capture_, buffer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.audioLevels().empty(); }, 10'000));
    // One push of 1024 samples must arrive as exactly 1024, neither split off nor sent twice.
    EXPECT_EQ(recognizer_->last()->samples, 1024u);

    ScriptedRecognizer::send(recognizer_->last(), "go forward", false, {"go forward", "go for word"});
    settle();
    EXPECT_EQ(service.transcript(), "go forward");
    EXPECT_EQ(service.alternativeTranscripts(), (std::vector<std::string>{"go forward", "go for word"}));

    // A final result starts the next segment at once; its text follows after one space.
    ScriptedRecognizer::send(recognizer_->last(), "go forward", true);
    settle();
    ASSERT_EQ(recognizer_->taskCount(), 2u);
    ScriptedRecognizer::send(recognizer_->last(), "ten meters", false, {"ten meters", "ten meter"});
    settle();
    EXPECT_EQ(service.transcript(), "go forward ten meters");
    // The kept "go forward" is put before each alternative of the running segment: "ten meters"
    // and "ten meter" become two whole transcripts.
    EXPECT_EQ(service.alternativeTranscripts(),
              (std::vector<std::string>{"go forward ten meters", "go forward ten meter"}));

    // Silence ends a segment quietly: a new one starts and no message shows.
    ScriptedRecognizer::send(recognizer_->last(), "ten meters", true);
    settle();
    ASSERT_EQ(recognizer_->taskCount(), 3u);
    ScriptedRecognizer::fail(recognizer_->last(), Kind::noSpeech);
    settle();
    EXPECT_EQ(recognizer_->taskCount(), 4u);
    EXPECT_FALSE(service.errorMessage().has_value());
    EXPECT_TRUE(service.isListening());
    EXPECT_EQ(service.transcript(), "go forward ten meters");

    // A result of an ended segment changes nothing.
    ScriptedRecognizer::send(recognizer_->task(0), "stale", false);
    settle();
    EXPECT_EQ(service.transcript(), "go forward ten meters");

    EXPECT_EQ(finish(service), "go forward ten meters");
    // Index 3 is the fourth segment: one from the start, two after the finals and one after the
    // silence. Finishing must end the audio of this one.
    EXPECT_TRUE(recognizer_->task(3)->finished);
    EXPECT_FALSE(service.isListening());
    EXPECT_FALSE(service.isFinalizing());
    EXPECT_TRUE(service.audioLevels().empty());
    EXPECT_FALSE(capture_->running);
}

// Scripted sequences of partial results, finals and silences across segments: partial results replace the
// segment's words, finals keep them, and the next segment's words follow the kept ones after the language's
// separator, never doubling or dropping them.
TEST_F(Dictation, PartialResultsJoinTheCommittedTextOnce) {
    // isFinal has no effect when text is null, as the step then sends a noSpeech failure.
    struct Step {
        const char* text;  // nullptr: the segment ends in silence
        bool isFinal;
    };
    struct Row {
        const char* name;
        const char* locale;
        std::vector<Step> steps;
        const char* transcript;
    };
    // In the first row the final keeps "Find the note"; the partial "in" is then replaced by "in
    // the inbox", so the transcript is the kept text, a space and the latest partial. In the
    // silence rows the words were still partial when the segment failed, and they must be kept all
    // the same.
    const std::vector<Row> rows{
        {"partials grow then commit", "en-US",
         {{"Find", false}, {"Find the", false}, {"Find the note", false}, {"Find the note", true}, {"in", false},
          {"in the inbox", false}},
         "Find the note in the inbox"},
        {"a final without partials", "en-US", {{"Find the note", true}, {"again", true}}, "Find the note again"},
        {"silence after partial words keeps them", "en-US",
         {{"Find", false}, {"Find the note", false}, {nullptr, false}, {"in the inbox", false}},
         "Find the note in the inbox"},
        {"silence after a final adds nothing", "en-US", {{"Find the note", true}, {nullptr, false}, {"later", false}},
         "Find the note later"},
        {"Chinese joins without a space", "zh-CN", {{"找到", false}, {"找到笔记", true}, {"在收件箱", false}}, "找到笔记在收件箱"},
        {"Chinese silence after partial words keeps them", "zh-CN", {{"找到笔记", false}, {nullptr, false}, {"在收件箱", false}},
         "找到笔记在收件箱"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SpeechInputService service(dependencies());
        start(service, row.locale);
        ASSERT_TRUE(service.isListening());
        for (const auto& step : row.steps) {
            // Compared with a fresh count at each step because the recogniser is shared by all
            // rows. A partial must leave the count as it is; a final or a silence must raise it by
            // one.
            const std::size_t before = recognizer_->taskCount();
            if (step.text) ScriptedRecognizer::send(recognizer_->last(), step.text, step.isFinal);
            else ScriptedRecognizer::fail(recognizer_->last(), Kind::noSpeech);
            settle();
            // A final or a silence starts the next segment.
            EXPECT_EQ(recognizer_->taskCount(), before + ((!step.text || step.isFinal) ? 1 : 0));
        }
        EXPECT_EQ(service.transcript(), row.transcript);
        // Finishing must return what was shown, without joining the last segment's words a second
        // time.
        EXPECT_EQ(finish(service), row.transcript);
    }
}

TEST_F(Dictation, TraditionalChineseIsRecognisedAsSimplifiedAndConverted) {
    SpeechInputService service(dependencies());
    start(service, "zh-TW");
    ASSERT_TRUE(service.isListening());
    // The scripted recogniser knows en-US and zh-CN, so a request for zh-TW itself would have been
    // refused and no task would exist.
    EXPECT_EQ(recognizer_->last()->request.localeIdentifier, "zh-CN");
    ScriptedRecognizer::send(recognizer_->last(), "语音识别", true, {"语音识别", "语音时别"});
    settle();
    ScriptedRecognizer::send(recognizer_->last(), "简体", false, {"简体", "检体"});
    settle();
    // Both parts are converted, the kept final and the running partial, and they join without a
    // space: "語音識別" then "簡體".
    EXPECT_EQ(service.transcript(), "語音識別簡體");
    // The second segment's alternatives each follow the kept text. The first segment's other
    // reading, "语音时别", is gone once its final result has been kept.
    EXPECT_EQ(service.alternativeTranscripts(), (std::vector<std::string>{"語音識別簡體", "語音識別檢體"}));
}

TEST_F(Dictation, StartFailuresShowTheirTextAndLeaveNothingRunning) {
    // Each row breaks one condition and leaves the others in order, so the message can come from
    // that cause alone. The messages also serve as localisation keys.
    const struct {
        const char* name;
        const char* locale;
        bool microphone;
        bool speech;
        bool inputFails;
        const char* message;
    } cases[] = {
        {"microphone refused", "en-US", false, true, false, "请在系统设置 → 隐私与安全性 → 麦克风中允许 Tessaril。"},
        {"speech refused", "en-US", true, false, false, "Tessaril 没有语音识别权限。"},
        {"no on-device model", "fr-FR", true, true, false,
         "当前语言暂不支持设备端语音识别；Tessaril 不会静默改用云端服务。"},
        {"no microphone", "en-US", true, true, true, "当前没有可用的麦克风输入，请检查系统声音输入设备。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture state outlives each row's service, so the count and the failure switch are
        // set anew.
        capture_->starts = 0;
        capture_->failStart = c.inputFails;
        SpeechInputService service(dependencies(std::make_shared<Refusing>(c.microphone, c.speech)));
        start(service, c.locale);
        EXPECT_FALSE(service.isListening());
        ASSERT_TRUE(service.errorMessage().has_value());
        // Looks the text up in the current interface language, so the check does not depend on
        // which one is set. The next line pins the Chinese wording, where the key is its own
        // translation.
        EXPECT_EQ(*service.errorMessage(), L10n::localizedString(c.message, L10n::currentLanguageCode()));
        EXPECT_EQ(L10n::localizedString(c.message, "zh-Hans"), c.message);
        // Permissions and language support must be settled before the microphone is opened, so a
        // start is counted only in the row where the input itself fails.
        EXPECT_EQ(capture_->starts, c.inputFails ? 1 : 0);
        EXPECT_FALSE(capture_->running);
    }
}

// Uses the real recogniser for its language support and the scripted capture as a witness: had the
// service tried to open the microphone, starts would not be 0.
TEST_F(Dictation, ChineseOnThisDeviceNeverOpensTheMicrophone) {
    auto real = speech::makePocketSphinxRecognizer();
    for (const char* locale : {"zh-CN", "zh-TW"}) {
        SCOPED_TRACE(locale);
        // Built by hand because dependencies() supplies the scripted recogniser.
        SpeechInputService service({real, [state = capture_] { return std::make_unique<ScriptedCapture>(state); },
                                    nullptr});
        start(service, locale);
        ASSERT_TRUE(service.errorMessage().has_value());
        EXPECT_EQ(*service.errorMessage(), SpeechInputService::message(
                                               SpeechInputService::ServiceError::onDeviceUnavailable).text());
        EXPECT_EQ(capture_->starts, 0);
    }
}

// Speech that reaches the recogniser after an utterance has ended, while its segment is still being
// decoded, begins the next segment: nothing the microphone heard is lost. The whole recording comes in one
// buffer, as when the decoder lags behind the microphone on a busy machine.
TEST_F(Dictation, SpeechQueuedBehindAnEndedUtteranceStartsTheNextSegment) {
    // Needs the PocketSphinx test recording installed at this path; without it the test fails
    // here.
    std::ifstream file("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    ASSERT_TRUE(file) << "no recording";
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    // The file is read as bare 16-bit samples of two bytes each, in the machine's byte order. The
    // halving drops an odd last byte, and the copy below takes the same rounded size.
    std::vector<std::int16_t> recorded(bytes.size() / 2);
    std::memcpy(recorded.data(), bytes.data(), recorded.size() * 2);
    // The file is 16 kHz; the microphone delivers at the capture rate.
    std::vector<std::int16_t> twice;
    // Lays the recording down twice with no gap added, so the second utterance is already waiting
    // when the first one ends.
    for (int round = 0; round < 2; ++round) {
        const std::size_t length = recorded.size() * SpeechInputService::captureRate / 16000;
        for (std::size_t i = 0; i < length; ++i) {
            // Linear interpolation between neighbouring samples. If the capture rate were 48000, i
            // = 4 would fall at 1.33 in the recording: two thirds of sample 1 and one third of
            // sample 2.
            const double at = static_cast<double>(i) * 16000 / SpeechInputService::captureRate;
            const auto left = static_cast<std::size_t>(at);
            // The last output samples can fall beyond the last recorded one, where left + 1 would
            // be past the end; the clamp repeats the final sample.
            const std::size_t right = std::min(left + 1, recorded.size() - 1);
            const double fraction = at - static_cast<double>(left);
            twice.push_back(static_cast<std::int16_t>(recorded[left] * (1 - fraction) + recorded[right] * fraction));
        }
    }
    // Two seconds of silence at the capture rate, so that the second utterance too is followed by
    // a pause.
    twice.insert(twice.end(), SpeechInputService::captureRate * 2, 0);

    SpeechInputService service({speech::makePocketSphinxRecognizer(),
                                [state = capture_] { return std::make_unique<ScriptedCapture>(state); }, nullptr});
    start(service, "en-US");
    ASSERT_TRUE(service.isListening()) << service.errorMessage().value_or("");
    ScriptedCapture::push(capture_, twice);
    // The long limit allows for real decoding. The full transcript must appear while still
    // listening, before finish is called, so it does not rest on what finishing might flush.
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.transcript() == "go forward ten meters go forward ten meters"; }, 60000))
        << service.transcript();
    EXPECT_EQ(finish(service), "go forward ten meters go forward ten meters");
}

// A buffer that reaches the service while the microphone opens, before the first segment is under way, is
// measured for the level meter but given to no segment; listening begins with the next one.
TEST_F(Dictation, AudioHeardBeforeTheFirstSegmentIsMeasuredButNotKept) {
    SpeechInputService service(dependencies());
    // Must be set before the start, since the capture delivers it from inside its own start(),
    // when no task exists yet.
    capture_->firstBuffer.assign(2400, 3000);
    start(service, "en-US");
    ASSERT_TRUE(service.isListening());
    ASSERT_EQ(recognizer_->taskCount(), 1u);
    // The task exists by now, yet it must not be given the early buffer afterwards.
    EXPECT_EQ(recognizer_->last()->samples, 0u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.audioLevels().empty(); }, 2000));
    EXPECT_GT(service.audioLevels().front(), 0.5);  // the early buffer's level: 3000 / 32768 is about −21 dBFS
    ScriptedCapture::push(capture_, std::vector<std::int16_t>(1024, 5));
    // Read without a wait, so the buffer has to reach the task before push returns. The exact
    // count also shows that the 2400 early samples were not added.
    EXPECT_EQ(recognizer_->last()->samples, 1024u);
    // Nor does the next segment receive it.
    ScriptedRecognizer::send(recognizer_->last(), "go forward", true);
    settle();
    ASSERT_EQ(recognizer_->taskCount(), 2u);
    EXPECT_EQ(recognizer_->last()->samples, 0u);
}

TEST_F(Dictation, ALanguageWaitingForItsModelDownloadSaysSo) {
    // The app's composition before the Whisper model is downloaded.
    auto whisper = std::make_shared<speech::WhisperRecognizer>(
        speech::WhisperRecognizer::Options{[] { return std::optional<std::filesystem::path>(); }});
    // Wraps both real recognisers in one, so the error depends on their combined answer for a
    // language: Chinese waits for a model, while French is offered by neither in this setup.
    auto recognizer = std::make_shared<speech::PreferredRecognizer>(whisper, speech::makePocketSphinxRecognizer());
    const struct {
        const char* locale;
        SpeechInputService::ServiceError error;
    } cases[] = {
        {"zh-CN", SpeechInputService::ServiceError::modelNotInstalled},
        {"zh-TW", SpeechInputService::ServiceError::modelNotInstalled},
        {"fr-FR", SpeechInputService::ServiceError::onDeviceUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        SpeechInputService service({recognizer, [state = capture_] { return std::make_unique<ScriptedCapture>(state); }, nullptr});
        start(service, c.locale);
        ASSERT_TRUE(service.errorMessage().has_value());
        EXPECT_EQ(*service.errorMessage(), SpeechInputService::message(c.error).text());
        EXPECT_EQ(capture_->starts, 0);
    }
    // Guards the loop above: if both errors had the same wording, comparing texts could not tell
    // which one the service reported.
    EXPECT_NE(SpeechInputService::message(SpeechInputService::ServiceError::modelNotInstalled).text(),
              SpeechInputService::message(SpeechInputService::ServiceError::onDeviceUnavailable).text());
}

// A failure's text is kept unworded: it reads in the interface language of the moment, also when the language
// changes while it shows.
TEST_F(Dictation, AFailureReadsInTheInterfaceLanguageOfTheMoment) {
    const struct {
        const char* name;
        // Takes the service as an argument because each row gets a new one, made after the
        // language is set. The fixture's helpers are reached through the captured this.
        std::function<void(SpeechInputService&)> provoke;
        const char* english;
        const char* chinese;
    } rows[] = {
        {"no recogniser for the language", [&](SpeechInputService& service) { start(service, "fr-FR"); },
         "On-device speech recognition isn't available for this language; Tessaril never switches to an online "
         "service behind your back.",
         "当前语言暂不支持设备端语音识别；Tessaril 不会静默改用云端服务。"},
        {"the engine fails",
         [&](SpeechInputService& service) {
             start(service, "en-US");
             ScriptedRecognizer::fail(recognizer_->last(), Kind::engine);
             // A failed ASSERT here leaves just the lambda; the comparisons in the loop still run
             // and report the missing message.
             ASSERT_TRUE(QTest::qWaitFor([&] { return service.errorMessage().has_value(); }, 5000));
         },
         "Speech recognition failed. Try again.", "语音识别失败，请重试。"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The setting is shared by the whole process and the previous row's service is gone, so
        // each row begins by setting the language itself.
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        SpeechInputService service(dependencies());
        row.provoke(service);
        // Compares optionals, so a missing message is reported as a mismatch instead of being
        // dereferenced.
        EXPECT_EQ(service.errorMessage(), std::optional<std::string>(row.chinese));
        // Nothing tells the service of the change and no event loop runs before the next check, so
        // errorMessage() must look up the wording when it is called.
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        EXPECT_EQ(service.errorMessage(), std::optional<std::string>(row.english));
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        EXPECT_EQ(service.errorMessage(), std::optional<std::string>(row.chinese));
    }
}

TEST_F(Dictation, AnEngineFailureEndsTheSessionAndKeepsTheText) {
    SpeechInputService service(dependencies());
    start(service, "en-US");
    ScriptedRecognizer::send(recognizer_->last(), "hello", false);
    settle();
    ScriptedRecognizer::fail(recognizer_->last(), Kind::engine);
    settle();
    EXPECT_FALSE(service.isListening());
    ASSERT_TRUE(service.errorMessage().has_value());
    EXPECT_EQ(*service.errorMessage(), L10n::localizedString("speech.recognition.failed", L10n::currentLanguageCode()));
    EXPECT_EQ(service.transcript(), "hello");
    // Unlike a silence, an engine failure must not open another segment; the count would be 2 if
    // it were treated as noSpeech.
    EXPECT_EQ(recognizer_->taskCount(), 1u);
    // A new start clears the message.
    start(service, "en-US");
    EXPECT_FALSE(service.errorMessage().has_value());
    // The kept "hello" belonged to the failed session, so a new start drops it along with the
    // message.
    EXPECT_TRUE(service.transcript().empty());
}

TEST_F(Dictation, FinishingReturnsTheLastUsableTextAndCancelDiscardsEverything) {
    SpeechInputService service(dependencies());
    start(service, "en-US");
    ScriptedRecognizer::send(recognizer_->last(), "keep this", false);
    settle();
    // A blank partial replaces what is shown, but not the text that finishing falls back on: the
    // transcript reads "  " while finish returns "keep this".
    ScriptedRecognizer::send(recognizer_->last(), "  ", false);
    settle();
    EXPECT_EQ(service.transcript(), "  ");
    EXPECT_EQ(finish(service), "keep this");

    start(service, "en-US");
    ScriptedRecognizer::send(recognizer_->last(), "discard", false);
    settle();
    std::optional<std::string> text;
    service.finishListening([&](std::string result) { text = std::move(result); });
    // Checked before the event loop runs again, so the state must change within finishListening
    // itself.
    EXPECT_TRUE(service.isFinalizing());
    // Cancels while the finish is pending. The callback must still come, with an empty text, or a
    // caller waiting for it would wait for ever.
    service.cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return text.has_value(); }, 5000));
    EXPECT_EQ(*text, "");
    EXPECT_TRUE(service.transcript().empty());
    EXPECT_TRUE(service.alternativeTranscripts().empty());
    // A result after the cancel changes nothing.
    ScriptedRecognizer::send(recognizer_->last(), "late", false);
    settle();
    EXPECT_TRUE(service.transcript().empty());

    // A finish with no session at all still answers with the current text.
    EXPECT_EQ(finish(service), "");
}

TEST_F(Dictation, LevelsKeepTheLast48) {
    SpeechInputService service(dependencies());
    start(service, "en-US");
    std::vector<std::int16_t> loud(1024, 32767);
    const std::vector<std::int16_t> silent(1024, 0);
    // 50 silent buffers and one loud make 51 levels. With room for 48 the three oldest fall out,
    // leaving 47 zeros and the loud one at the end.
    for (int i = 0; i < 50; ++i) ScriptedCapture::push(capture_, silent);
    ScriptedCapture::push(capture_, loud);
    // The loud buffer was pushed last, so once its level shows, the silent ones before it have
    // been taken in too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.audioLevel() > 0.99; }, 10'000));
    EXPECT_EQ(service.audioLevels().size(), SpeechInputService::levelHistory);
    // The largest 16-bit sample, 32767, is just short of the full scale of 32768, hence a
    // tolerance and not an exact 1.
    EXPECT_NEAR(service.audioLevels().back(), 1.0, 1e-3);
    EXPECT_EQ(service.audioLevels().front(), 0.0);
    service.cancel();
    EXPECT_TRUE(service.audioLevels().empty());
    EXPECT_EQ(service.audioLevel(), 0.0);
}

// The microphone's last buffers still move the meter while the session finishes, and a level measured
// before a cancel reaches the meter even when it arrives after the tear-down.
TEST_F(Dictation, EveryMeasuredLevelReachesTheMeter) {
    SpeechInputService service(dependencies());
    start(service, "en-US");
    const std::vector<std::int16_t> loud(1024, 32767);
    ScriptedCapture::push(capture_, loud);  // its level waits in the main thread's queue
    std::optional<std::string> text;
    service.finishListening([&](std::string result) { text = std::move(result); });
    ASSERT_TRUE(service.isFinalizing());
    // Stops at whichever comes first. If the text arrived before the level, the end of the session
    // would have cleared the meter and the next check would fail.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.audioLevel() > 0.99 || text.has_value(); }, 10'000));
    EXPECT_NEAR(service.audioLevel(), 1.0, 1e-3);
    EXPECT_EQ(service.audioLevels().size(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return text.has_value(); }, 5000));
    EXPECT_TRUE(service.audioLevels().empty());

    start(service, "en-US");
    ScriptedCapture::push(capture_, loud);  // queued again, now behind the cancel
    // No event loop runs between the push and this call, so the level is still queued when the
    // cancel clears the meter.
    service.cancel();
    EXPECT_TRUE(service.audioLevels().empty());
    settle();
    // The queued level arrives after the clearing and is the single entry. It must not bring the
    // session back, which the last line checks.
    EXPECT_NEAR(service.audioLevel(), 1.0, 1e-3);
    ASSERT_EQ(service.audioLevels().size(), 1u);
    EXPECT_NEAR(service.audioLevels().front(), 1.0, 1e-3);
    EXPECT_FALSE(service.isListening());
}

TEST_F(Dictation, AChangedInputRestartsTheMicrophoneOrFailsWithItsText) {
    SpeechInputService service(dependencies());
    start(service, "en-US");
    ScriptedRecognizer::send(recognizer_->last(), "go", false);
    settle();
    // Called straight from the test without the capture's mutex, so the service may stop and start
    // the capture from within the handler.
    capture_->onChange();
    ASSERT_TRUE(QTest::qWaitFor([&] { return capture_->starts == 2; }, 10'000));
    settle();
    EXPECT_TRUE(service.isListening());
    EXPECT_FALSE(service.errorMessage().has_value());
    // The same segment goes on.
    ScriptedCapture::push(capture_, std::vector<std::int16_t>(1024, 5));
    // Shows that the restart connected the microphone to the old task again: the samples arrive
    // there and no second task appears.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recognizer_->last()->samples == 1024u; }, 10'000));
    EXPECT_EQ(recognizer_->taskCount(), 1u);

    // Set before the change is announced, so the restart it causes is the one that fails.
    capture_->failStart = true;
    capture_->onChange();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.errorMessage().has_value(); }, 10'000));
    EXPECT_EQ(*service.errorMessage(),
              SpeechInputService::message(SpeechInputService::ServiceError::audioInputUnavailable).text());
    EXPECT_FALSE(service.isListening());
    // Losing the input ends the session but keeps the words already recognised.
    EXPECT_EQ(service.transcript(), "go");
}

// A changed input is followed once: a second change while the microphone restarts, and any change while the
// session finishes, start nothing.
TEST_F(Dictation, AChangedInputIsIgnoredWhileRecoveringOrFinishing) {
    SpeechInputService service(dependencies());
    start(service, "en-US");
    ASSERT_EQ(capture_->starts, 1);
    capture_->onChange();
    // No event loop runs between the two calls, so the second cannot find a finished recovery.
    capture_->onChange();  // arrives while the first restart is under way
    // Waits for at least two starts, then settles, so that an unwanted third has time to show
    // before the exact count is checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return capture_->starts >= 2; }, 10'000));
    settle();
    EXPECT_EQ(capture_->starts, 2);
    EXPECT_TRUE(service.isListening());

    std::optional<std::string> text;
    service.finishListening([&](std::string result) { text = std::move(result); });
    ASSERT_TRUE(service.isFinalizing());
    capture_->onChange();
    settle();
    // Opening the microphone again here would bring it back in a session that is about to end.
    EXPECT_EQ(capture_->starts, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return text.has_value(); }, 5000));
    EXPECT_FALSE(service.errorMessage().has_value());
}

// The words of a session that a new start replaced never reach the new one.
TEST_F(Dictation, AResultOfAReplacedSessionChangesNothing) {
    SpeechInputService service(dependencies());
    start(service, "en-US");
    // Held separately because last() moves on to the new session's task.
    const auto replaced = recognizer_->last();
    // Starts again with neither a finish nor a cancel in between, so the start itself has to
    // detach the old session.
    start(service, "en-US");
    ASSERT_NE(recognizer_->last(), replaced);
    ScriptedRecognizer::send(replaced, "stale words", false);
    // Sent as a final too, since a final goes further than a partial: it would keep its words and
    // open another segment.
    ScriptedRecognizer::send(replaced, "stale words", true);
    settle();
    EXPECT_TRUE(service.transcript().empty());
    EXPECT_TRUE(service.alternativeTranscripts().empty());
    EXPECT_TRUE(service.isListening());
    ScriptedRecognizer::send(recognizer_->last(), "fresh", false);
    settle();
    // "fresh" standing alone shows that the stale final was not kept as text for later words to
    // follow.
    EXPECT_EQ(service.transcript(), "fresh");
    service.cancel();
}

}  // namespace
}  // namespace tessaril::test
