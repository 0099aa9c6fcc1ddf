// The Whisper backend's listening rules (segments, partial results, prompts, scripts) over a stand-in
// model, and its recogniser without an installed model.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numbers>

#include "speech/recognition/DictationText.hpp"
#include "speech/recognition/WhisperRecognizer.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::speech {
namespace {

using platform::RecognitionFailure;
using platform::RecognitionRequest;
using platform::RecognitionUpdate;
using runtime::whisper::TranscriptHypothesis;
using runtime::whisper::Transcription;
using runtime::whisper::TranscriptionOptions;

constexpr int rate = WhisperRecognitionStream::sampleRate;

std::vector<float> tone(double seconds) {
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i) out[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * i / rate));
    return out;
}

std::vector<float> quiet(double seconds) {
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    // Near silence instead of exact zeros: every seventh sample is 0.001 and the others -0.0005,
    // so its peak is 300 times below the tone's.
    for (size_t i = 0; i < out.size(); ++i) out[i] = (i % 7 == 0 ? 0.001f : -0.0005f);
    return out;
}

// Joins two stretches of audio in time, so a test can write its recording as a sum. It has to be
// visible from this namespace, since argument lookup for a std::vector only searches std. The left
// side is taken by value, so a chain of sums keeps growing its temporary.
std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a model answer whose alternatives keep the order given, the best reading first; the other
// fields of each hypothesis stay empty or zero.
Transcription reading(std::vector<std::string> texts) {
    Transcription t;
    for (std::string& text : texts) t.alternatives.push_back(TranscriptHypothesis{{}, std::move(text), 0, 0});
    return t;
}

// A stand-in model: records each call; beam decodings read the segment number, greedy ones the length.
struct FakeModel {
    struct Call {
        size_t samples;
        TranscriptionOptions options;
    };
    std::vector<Call> calls;
    // Tests replace this function to script the model. A beam size of 1 marks a partial decoding
    // and a larger one the final decoding of a segment, so the default answers show in the text
    // which kind was run.
    std::function<Transcription(size_t samples, const TranscriptionOptions&, int segment)> answer = [](size_t samples, const TranscriptionOptions& o,
                                                                                                      int segment) {
        if (o.beamSize == 1) return reading({"partial " + std::to_string(samples)});
        const std::string s = "segment" + std::to_string(segment);
        return reading({s, s + " other", s});  // the repeat is dropped
    };
    int segments = 0;
    WhisperRecognitionStream::Transcribe transcribe() {
        // The lambda keeps a pointer to this object, so the model must stay where it is while a
        // stream uses it. The call is recorded and the segment counted before the answer is made,
        // so the first beam decoding reads "segment1".
        return [this](std::span<const float> audio, const TranscriptionOptions& options, std::stop_token) {
            calls.push_back({audio.size(), options});
            if (options.beamSize > 1) ++segments;
            return answer(audio.size(), options, segments);
        };
    }
    std::vector<size_t> greedyLengths() const {
        std::vector<size_t> out;
        for (const Call& c : calls)
            if (c.options.beamSize == 1) out.push_back(c.samples);
        return out;
    }
};

// Feeds audio in 100 ms buffers, asking for a partial result after each as the task does.
void feed(WhisperRecognitionStream& stream, const std::vector<float>& audio) {
    // Stops feeding once the stream has ended, so audio placed after the end of an utterance never
    // reaches it.
    for (size_t at = 0; at < audio.size() && !stream.finished(); at += rate / 10) {
        stream.appendSamples(std::span(audio).subspan(at, std::min<size_t>(rate / 10, audio.size() - at)));
        stream.decodePartialIfDue();
    }
}

struct Listening {
    FakeModel model;
    std::vector<RecognitionUpdate> updates;
    std::unique_ptr<WhisperRecognitionStream> stream;
    Listening(const std::string& locale, RecognitionRequest request) {
        // The locale argument replaces whatever the request held. It must be one that
        // WhisperLocale offers, because the optional is dereferenced without a check when the
        // stream is made.
        request.localeIdentifier = locale;
        stream = std::make_unique<WhisperRecognitionStream>(
            model.transcribe(), *WhisperLocale::forIdentifier(locale), request, [this](const RecognitionUpdate& u) { updates.push_back(u); },
            WhisperRecognitionStream::Timing{});
    }
};

TEST(WhisperStream, LiveTaskEndsAfterItsUtteranceWithTheBeamReadings) {
    Listening run("en-US", RecognitionRequest{});
    // Half a second of quiet leads in, 2.5 s of tone is the utterance, and 1.5 s of quiet is more
    // than enough to end it. The last second of tone must go unheard.
    feed(*run.stream, quiet(0.5) + tone(2.5) + quiet(1.5) + tone(1.0));
    ASSERT_TRUE(run.stream->finished());
    // Partial readings of the growing segment, at least a second of audio apart.
    const std::vector<size_t> lengths = run.model.greedyLengths();
    ASSERT_GE(lengths.size(), 2u);
    for (size_t i = 1; i < lengths.size(); ++i) EXPECT_GE(lengths[i] - lengths[i - 1], static_cast<size_t>(rate));
    ASSERT_GE(run.updates.size(), 2u);
    EXPECT_FALSE(run.updates.front().result->isFinal);
    EXPECT_EQ(run.updates.front().result->text, "partial " + std::to_string(lengths.front()));
    const RecognitionUpdate& last = run.updates.back();
    ASSERT_TRUE(last.result);
    EXPECT_TRUE(last.result->isFinal);
    EXPECT_EQ(last.result->text, "segment1");
    EXPECT_EQ(last.result->alternatives, (std::vector<std::string>{"segment1", "segment1 other"}));
    EXPECT_EQ(run.model.segments, 1);  // the second burst came after the end
    // The final decoding covers the pre-roll, the speech and the silence that ended it.
    const size_t finalLength = run.model.calls.back().samples;
    // That makes 3.6 s: 0.3 of the 0.5 s of leading quiet, the whole tone, and 0.8 of the 1.5 s
    // after it. The tolerance of 0.1 s is one feeding buffer.
    EXPECT_NEAR(static_cast<double>(finalLength) / rate, 0.3 + 2.5 + 0.8, 0.1);
    EXPECT_EQ(run.model.calls.back().options.beamSize, 5);
    // Partials are read from the audio alone, the final text over the whole window.
    for (const auto& call : run.model.calls)
        EXPECT_EQ(call.options.encoderMargin, call.options.beamSize == 1 ? WhisperRecognitionStream::Timing{}.partialEncoderMargin : -1.0)
            << call.samples;
    // Final decodings are recognised above by a margin of -1.0, so the partial margin must not be
    // negative or the two could not be told apart.
    EXPECT_GE(WhisperRecognitionStream::Timing{}.partialEncoderMargin, 0.0);
}

// A greedy partial decoding of a growing segment can read its text twice over; the partial result shows it
// once, while the final beam reading is taken as it comes.
TEST(WhisperStream, APartialReadingSaidTwiceShowsOnce) {
    struct Row {
        const char* name;
        const char* heard;
        const char* shown;
    };
    const std::vector<Row> rows{
        {"sentence twice", "Find the meeting notes from last Tuesday. Find the meeting notes from last Tuesday.",
         "Find the meeting notes from last Tuesday."},
        {"three times", "Find the note Find the note Find the note", "Find the note"},
        {"joined without a space", "Find the noteFind the note", "Find the note"},
        {"Chinese twice", "找到会议记录找到会议记录", "找到会议记录"},
        {"a short word said twice stays", "no no", "no no"},
        {"a repeat with more after it stays", "Find the note Find the note too", "Find the note Find the note too"},
        {"once", "Find the note", "Find the note"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row is checked twice: here on the function alone, then through a whole stream,
        // where only the partial result may be shortened.
        EXPECT_EQ(withoutRepeatedReading(row.heard), row.shown);
        // The row's name picks the locale: one that begins with "Chinese" runs as zh-CN, so
        // renaming a row can change what it tests.
        const bool chinese = std::string(row.name).rfind("Chinese", 0) == 0;
        Listening run(chinese ? "zh-CN" : "en-US", RecognitionRequest{});
        const std::string heard = row.heard;
        // Partial and final decodings get the same answer, so any difference between the first and
        // the last update comes from the stream and not from the model.
        run.model.answer = [heard](size_t, const TranscriptionOptions&, int) { return reading({heard}); };
        feed(*run.stream, quiet(0.5) + tone(2.5) + quiet(1.5));
        ASSERT_TRUE(run.stream->finished());
        ASSERT_GE(run.updates.size(), 2u);
        ASSERT_TRUE(run.updates.front().result);
        EXPECT_FALSE(run.updates.front().result->isFinal);
        // Chinese results are written in the locale's script, so the expected text goes through
        // the same conversion before it is compared.
        EXPECT_EQ(run.updates.front().result->text, chinese ? toSimplifiedChinese(row.shown) : std::string(row.shown));
        ASSERT_TRUE(run.updates.back().result);
        EXPECT_TRUE(run.updates.back().result->isFinal);
        EXPECT_EQ(run.updates.back().result->text, chinese ? toSimplifiedChinese(row.heard) : std::string(row.heard));
    }
}

TEST(WhisperStream, SilenceEndsALiveTaskWithNoSpeech) {
    Listening run("en-US", RecognitionRequest{});
    feed(*run.stream, quiet(6.0));
    ASSERT_EQ(run.updates.size(), 1u);
    ASSERT_TRUE(run.updates[0].failure);
    EXPECT_EQ(run.updates[0].failure->kind, RecognitionFailure::Kind::noSpeech);
    // The stream must find the silence by itself: with no speech in the audio, the model is never
    // asked.
    EXPECT_TRUE(run.model.calls.empty());
}

TEST(WhisperStream, ModelHearingNothingInASegmentIsNoSpeech) {
    Listening run("en-US", RecognitionRequest{});
    // The audio holds a segment, but the model returns no alternatives for it. The task must then
    // end with a failure and not with an empty final text.
    run.model.answer = [](size_t, const TranscriptionOptions&, int) { return Transcription{}; };
    feed(*run.stream, tone(1.0) + quiet(1.0));
    ASSERT_FALSE(run.updates.empty());
    ASSERT_TRUE(run.updates.back().failure);
    EXPECT_EQ(run.updates.back().failure->kind, RecognitionFailure::Kind::noSpeech);
}

TEST(WhisperStream, RecordingTaskJoinsItsSegmentsOnFinish) {
    RecognitionRequest request;
    request.endsAtSilence = false;
    request.contextualPhrases = {"Tessaril", "budget"};
    Listening run("en-US", request);
    // The 1.5 s of quiet closes the first segment but, with the end at silence off, not the task.
    // The second tone has no quiet after it, so its segment is still open until finish() closes
    // it.
    feed(*run.stream, tone(1.0) + quiet(1.5) + tone(1.2));
    EXPECT_FALSE(run.stream->finished());
    run.stream->finish();
    ASSERT_TRUE(run.stream->finished());
    const RecognitionUpdate& last = run.updates.back();
    ASSERT_TRUE(last.result);
    EXPECT_TRUE(last.result->isFinal);
    EXPECT_EQ(last.result->text, "segment1 segment2");
    // Only the last segment varies here: the first one's own second reading, "segment1 other",
    // does not appear among the joined alternatives.
    EXPECT_EQ(last.result->alternatives, (std::vector<std::string>{"segment1 segment2", "segment1 segment2 other"}));
    // Words spread over their segments, in time order, inside the audio.
    ASSERT_EQ(last.result->words.size(), 2u);
    EXPECT_EQ(last.result->words[0].text, "segment1");
    EXPECT_LT(last.result->words[0].end, last.result->words[1].start);
    // The audio is 1.0 + 1.5 + 1.2 = 3.7 s long; the limit leaves 0.1 s of slack.
    EXPECT_LE(last.result->words[1].end, 3.8);
    // The phrases, then the earlier segment's text, prompt the decoder.
    std::vector<std::string> prompts;
    for (const auto& call : run.model.calls)
        if (call.options.beamSize > 1) prompts.push_back(call.options.promptText);
    // Only beam decodings are compared. The first segment has the phrases alone, and the second
    // adds "segment1", the best reading of the one before it.
    EXPECT_EQ(prompts, (std::vector<std::string>{"Tessaril, budget", "Tessaril, budget segment1"}));
}

// A new vault's item names are Latin ("Documents-Guide", "AI-Relay-Guide"): as a Chinese prompt they made
// the model write Chinese speech out in Latin letters, so Chinese decodings are prompted only with names
// written in Chinese characters; English ones with every name.
TEST(WhisperStream, ChineseDecodingsArePromptedOnlyWithChineseNames) {
    struct Row {
        const char* locale;
        std::vector<std::string> phrases;
        const char* prompt;
    };
    // One Chinese character is enough to keep a name, so "PDF 笔记" stays while purely Latin names
    // go, and with none left the prompt is empty. The expected prompts list the names in byte
    // order rather than the order given: "PDF 笔记" comes before "花园计划". Chinese prompts join them
    // with a full-width comma, English ones with a comma and a space.
    const std::vector<Row> rows = {
        {"zh-CN", {"Documents-Guide", "AI-Relay-Guide"}, ""},
        {"zh-CN", {"Documents-Guide", "花园计划", "PDF 笔记"}, "PDF 笔记，花园计划"},
        {"zh-TW", {"AI-Relay-Guide", "會議記錄"}, "會議記錄"},
        {"en-US", {"Documents-Guide", "AI-Relay-Guide", "花园计划"}, "AI-Relay-Guide, Documents-Guide, 花园计划"},
    };
    for (const Row& row : rows) {
        RecognitionRequest request;
        request.contextualPhrases = row.phrases;
        Listening run(row.locale, request);
        // The tone is as long as in the live task's test, where 2.5 s brings partial decodings as
        // well as the final one.
        feed(*run.stream, tone(2.5) + quiet(1.0));
        ASSERT_TRUE(run.stream->finished()) << row.locale;
        ASSERT_FALSE(run.model.calls.empty()) << row.locale;
        // Partial and final decodings alike.
        for (const auto& call : run.model.calls) EXPECT_EQ(call.options.promptText, row.prompt) << row.locale << " beam " << call.options.beamSize;
    }
}

TEST(WhisperStream, TextIsWrittenInTheLocalesScript) {
    struct Row {
        const char* locale;
        const char* modelText;
        const char* shown;
        const char* language;
    };
    const std::vector<Row> rows = {
        {"zh-CN", "打開會議記錄", "打开会议记录", "zh"},
        {"zh-TW", "打开会议记录", "打開會議記錄", "zh"},
        {"zh-Hant-TW", "打开会议记录", "打開會議記錄", "zh"},
        {"en-US", "Open the notes.", "Open the notes.", "en"},
    };
    for (const Row& row : rows) {
        Listening run(row.locale, RecognitionRequest{});
        // The model answers in the script the locale does not use, so the Chinese rows pass only
        // if the stream converts the text. The English row must come through unchanged.
        run.model.answer = [&](size_t, const TranscriptionOptions&, int) { return reading({row.modelText}); };
        feed(*run.stream, tone(1.0) + quiet(1.0));
        ASSERT_FALSE(run.updates.empty()) << row.locale;
        ASSERT_TRUE(run.updates.back().result) << row.locale;
        EXPECT_EQ(run.updates.back().result->text, row.shown) << row.locale;
        // The model is told only the language: both Chinese scripts ask for "zh", and the script
        // is settled on the text afterwards.
        EXPECT_EQ(run.model.calls.back().options.language, row.language) << row.locale;
    }
}

TEST(WhisperLocales, OnlyChineseAndEnglishAreOffered) {
    struct Row {
        const char* identifier;
        std::optional<WhisperLocale> expected;
    };
    using S = WhisperLocale::Script;
    // The rows cover a bare language, a script or region after it, and an underscore as separator.
    // Hong Kong and Taiwan mean traditional script without naming it. "zhx" must be refused, so a
    // match on the first two letters is not enough.
    const std::vector<Row> rows = {
        {"zh-CN", WhisperLocale{"zh", S::simplified}},  {"zh", WhisperLocale{"zh", S::simplified}},
        {"zh-Hans", WhisperLocale{"zh", S::simplified}}, {"zh_TW", WhisperLocale{"zh", S::traditional}},
        {"zh-HK", WhisperLocale{"zh", S::traditional}},  {"en-US", WhisperLocale{"en", S::asIs}},
        {"en", WhisperLocale{"en", S::asIs}},            {"fr-FR", std::nullopt},
        {"", std::nullopt},                              {"zhx", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(WhisperLocale::forIdentifier(row.identifier), row.expected) << row.identifier;
}

// A fallback that offers en-US alone. It starts no real task and returns null, so tests read the
// counter to learn whether a request reached it.
class OnlyEnglish : public platform::SpeechRecognizer {
public:
    bool supportsOnDeviceRecognition(std::string_view locale) const override { return locale == "en-US"; }
    std::unique_ptr<platform::SpeechRecognitionTask> startTask(const RecognitionRequest&, platform::RecognitionHandler) override {
        ++started;
        return nullptr;
    }
    int started = 0;
};

TEST(WhisperRecognizerSetup, WithoutAnInstalledModelNothingIsOfferedButTheFallback) {
    // The recogniser asks this callback for its model folder; an empty optional stands for a model
    // that is not installed.
    auto whisper = std::make_shared<WhisperRecognizer>(WhisperRecognizer::Options{[] { return std::optional<std::filesystem::path>(); }});
    EXPECT_FALSE(whisper->supportsOnDeviceRecognition("zh-CN"));
    EXPECT_TRUE(whisper->awaitsModelDownload("zh-CN"));
    // A language the backend never offers has no download to wait for, unlike zh-CN just above.
    EXPECT_FALSE(whisper->awaitsModelDownload("fr-FR"));
    EXPECT_EQ(whisper->startTask(RecognitionRequest{"zh-CN"}, [](const RecognitionUpdate&) {}), nullptr);
    auto english = std::make_shared<OnlyEnglish>();
    PreferredRecognizer preferred(whisper, english);
    EXPECT_FALSE(preferred.supportsOnDeviceRecognition("zh-CN"));
    EXPECT_TRUE(preferred.supportsOnDeviceRecognition("en-US"));
    EXPECT_TRUE(preferred.awaitsModelDownload("zh-TW"));
    EXPECT_FALSE(preferred.awaitsModelDownload("en-US"));  // served meanwhile
    preferred.startTask(RecognitionRequest{"en-US"}, [](const RecognitionUpdate&) {});
    // The request must have been passed on to the fallback exactly once.
    EXPECT_EQ(english->started, 1);
}

TEST(WhisperRecognizerSetup, ADamagedModelFolderFailsTheTaskAsUnavailable) {
    test::TempDir dir;
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before the recogniser looks at the folder.
    std::ofstream(dir.path() / "config.json") << "{\"model_type\":\"whisper\"}";
    WhisperRecognizer recognizer(WhisperRecognizer::Options{[&] { return std::optional<std::filesystem::path>(dir.path()); }});
    // The folder holds nothing but its configuration, yet the locale counts as supported. The
    // damage only shows when the task loads the model, so it is reported through the handler and
    // not by a null task.
    ASSERT_TRUE(recognizer.supportsOnDeviceRecognition("en-US"));
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RecognitionUpdate> updates;
    auto task = recognizer.startTask(RecognitionRequest{"en-US"}, [&](const RecognitionUpdate& u) {
        std::lock_guard lock(mutex);
        updates.push_back(u);
        changed.notify_all();
    });
    ASSERT_NE(task, nullptr);
    // Declared after the task, so it is released before the task is destroyed and a handler still
    // running can take the mutex.
    std::unique_lock lock(mutex);
    // The condition is checked before waiting, so a failure that arrived earlier is not missed;
    // the minute only bounds a task that never answers.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return !updates.empty(); }));
    ASSERT_TRUE(updates.front().failure);
    EXPECT_EQ(updates.front().failure->kind, RecognitionFailure::Kind::unavailable);
}

}  // namespace
}  // namespace tessaril::speech
