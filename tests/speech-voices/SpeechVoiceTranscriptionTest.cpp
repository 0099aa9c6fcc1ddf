/*
 * Checks how a reference recording is turned into its transcript. Results from the recogniser are
 * collected as timed passages, later ones replacing those they overlap, and the joined text is
 * accepted only if the passages reach close enough to both ends of the audio. The first tests
 * check the passages alone; the fixture then runs whole transcriptions on a tone, with every word
 * coming from the recogniser's script. The last two run a transcription on a second thread and end
 * it from outside, so they first wait until its task has started.
 */
#include "speech/voices/SpeechVoiceTranscription.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/Errors.hpp"
#include "tests/speech-voices/ScriptedRecognizer.hpp"
#include "tests/speech-voices/VoiceTestAudio.hpp"

namespace tessaril::test {
namespace {

using speech::SpeechVoiceTranscriptPassages;
using speech::SpeechVoiceTranscription;
using speech::SpeechVoiceTranscriptionFailure;
using Case = SpeechVoiceError::Case;

TEST(SpeechVoiceTranscriptPassages, CoverageRule) {
    // The gap allowed at each end grows with the duration. For 10 s, 1.4 s is accepted and 1.6 s
    // refused; for 20 s, 3.0 s is accepted and 3.1 s refused. Either end alone can fail the rule.
    const struct {
        double duration, start, end;
        bool covered;
    } cases[] = {
        {10, 1.2, 8.6, true}, {10, 1.6, 8.6, false}, {20, 2.9, 17.0, true}, {20, 2.9, 16.9, false}, {10, 0, 8.4, false},
    };
    for (const auto& c : cases) {
        SpeechVoiceTranscriptPassages passages;
        passages.add(c.start, c.end, "words");
        EXPECT_EQ(passages.covers(c.duration), c.covered) << c.duration << " " << c.start << "–" << c.end;
    }
    EXPECT_FALSE(SpeechVoiceTranscriptPassages().covers(10));
}

TEST(SpeechVoiceTranscriptPassages, LaterResultsReplaceOverlapsAndJoinByLanguage) {
    SpeechVoiceTranscriptPassages passages;
    passages.add(2, 4, "old");
    // 3–5 overlaps 2–4, so the older passage goes as a whole rather than being cut at 3.
    passages.add(3, 5, "new");
    ASSERT_EQ(passages.passages().size(), 1u);
    EXPECT_EQ(passages.passages()[0].text, "new");
    // Added last but earliest in time: the joined text follows the times, not the order of adding.
    // The three calls after it, with an end before the start, blank text and a start that is not a
    // number, add nothing.
    passages.add(0, 1, "hello ");
    passages.add(6, 5, "backwards");
    passages.add(7, 8, "   ");
    passages.add(std::nan(""), 9, "nan");
    EXPECT_EQ(passages.joinedText("en"), "hello new");
    // Chinese is joined without spaces, and the blank after "hello " was trimmed with the passage.
    EXPECT_EQ(passages.joinedText("zh-hans"), "hellonew");
    // Any Unicode blank or line break around a passage goes; a passage of nothing else is no speech.
    for (const std::string blank : {"\t\n", "\u00a0", "\u0085", "\u1680", "\u2000", "\u200a", "\u2028", "\u2029",
                                    "\u202f", "\u205f", "\u3000"}) {
        SCOPED_TRACE(testing::PrintToString(blank));
        SpeechVoiceTranscriptPassages blanks;
        blanks.add(0, 1, blank + blank);
        EXPECT_TRUE(blanks.passages().empty());
        // These passages touch at 2 s without overlapping, so both stay.
        blanks.add(1, 2, blank + "said" + blank);
        blanks.add(2, 3, "so" + blank);
        EXPECT_EQ(blanks.joinedText("en"), "said so");
        EXPECT_EQ(blanks.joinedText("zh-hant"), "saidso");
    }

    EXPECT_EQ(speech::transcriptionLocale("zh-hant"), "zh-TW");
    EXPECT_EQ(speech::transcriptionLocale("zh-hans"), "zh-CN");
    EXPECT_EQ(speech::transcriptionLocale("en"), "en-US");
    // A language outside the known ones falls back to US English.
    EXPECT_EQ(speech::transcriptionLocale("fr"), "en-US");
}

class Transcription : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
    // 10 s of a plain tone. Its length matters, since the scripted times are measured against it
    // for coverage.
    speech::SpeechVoiceAudio audio = speech::voiceaudio::fromSamples(tone(10, 0.1), true);
    int speech = 0;

    // Makes a new transcription for each call, so runs never cancel one another; the tests of
    // cancelling keep one object instead. The callback counts the signs of speech.
    std::string run(const std::string& language = "en") {
        SpeechVoiceTranscription transcription(recognizer);
        return transcription.transcribe(audio, language, true, [this] { ++speech; });
    }
};

TEST_F(Transcription, ACoveringResultIsTheTranscript) {
    // The partial result has no times and its text does not reach the transcript; the final one
    // leaves gaps of only 0.4 s and 0.5 s.
    recognizer->script = {{platform::RecognitionResult{"he was", {}, {}, false}, std::nullopt},
                          finalResult("he was not an ill disposed young man", 0.4, 9.5)};
    EXPECT_EQ(run(), "he was not an ill disposed young man");
    EXPECT_EQ(speech, 2);
    EXPECT_EQ(recognizer->samplesHeard, 240'000u);
    EXPECT_EQ(recognizer->lastLocale, "en-US");
}

TEST_F(Transcription, EveryResultWithTextMarksSpeech) {
    const auto partial = [](const std::string& text) {
        return platform::RecognitionUpdate{platform::RecognitionResult{text, {}, {}, false}, std::nullopt};
    };
    // Only an empty text is no sign of speech. A blank one counts here, although it would be
    // dropped as a passage; the final result always adds one.
    const struct {
        const char* partialText;
        int speech;
    } cases[] = {{"", 1}, {"   ", 2}, {"\u2029", 2}, {"he", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.partialText)));
        recognizer->script = {partial(c.partialText), finalResult("he was not an ill disposed young man", 0.4, 9.5)};
        // The counter belongs to the fixture and would otherwise carry over from the row before.
        speech = 0;
        EXPECT_EQ(run(), "he was not an ill disposed young man");
        EXPECT_EQ(speech, c.speech);
    }
}

TEST_F(Transcription, NoFinalResultBeforeTheWatchdogIsUnavailable) {
    // The recogniser never gives a final result; a short watchdog stands in for the 30 seconds.
    const std::vector<platform::RecognitionUpdate> scripts[] = {
        {},
        {{platform::RecognitionResult{"he was", {}, {}, false}, std::nullopt}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.size());
        recognizer->script = script;
        SpeechVoiceTranscription transcription(recognizer);
        // Set before transcribing, so that the wait for a final result ends after a millisecond.
        transcription.setWatchdog(std::chrono::milliseconds(1));
        EXPECT_EQ(voiceErrorOf([&] { transcription.transcribe(audio, "en", true, nullptr); }),
                  Case::speechDetectionUnavailable);
    }
}

TEST_F(Transcription, FailuresTheUserCanFollow) {
    // The words stop at 4.0 s of 10, leaving 6 s uncovered. The failure carries the partial text
    // along.
    recognizer->script = {finalResult("he was not", 0.4, 4.0)};
    try {
        run();
        ADD_FAILURE() << "an incomplete transcript was accepted";
    } catch (const SpeechVoiceTranscriptionFailure& failure) {
        EXPECT_EQ(failure.text(), "he was not");
    }
    // Chinese has no on-device model here; a refused permission is the same to the user.
    EXPECT_EQ(voiceErrorOf([&] { run("zh-hans"); }), Case::speechDetectionUnavailable);
    // The second argument answers whether recognition is permitted; here it refuses, although the
    // recogniser has a usable model.
    SpeechVoiceTranscription refusing(recognizer, [] { return false; });
    EXPECT_EQ(voiceErrorOf([&] { refusing.transcribe(audio, "en", true, nullptr); }), Case::speechDetectionUnavailable);
    // An error of the recogniser is its own, whatever its kind: not an incomplete transcript, not "unavailable".
    using FailureKind = platform::RecognitionFailure::Kind;
    for (const auto& failure : {platform::RecognitionFailure{FailureKind::noSpeech, "No speech detected"},
                                platform::RecognitionFailure{FailureKind::engine, "decoder fault"},
                                platform::RecognitionFailure{FailureKind::unavailable, "no model for en-US"}}) {
        SCOPED_TRACE(failure.message);
        // The failure follows a partial result, so there is text at hand that could be mistaken
        // for an incomplete transcript.
        recognizer->script = {{platform::RecognitionResult{"he", {}, {}, false}, std::nullopt}, {std::nullopt, failure}};
        try {
            run();
            ADD_FAILURE() << "a failed recognition gave a transcript";
        } catch (const SpeechVoiceTranscription::RecognizerError& error) {
            // The kind and message arrive unchanged, even for the kind "unavailable", which must
            // not turn into speechDetectionUnavailable.
            EXPECT_EQ(error.failure(), failure);
            EXPECT_EQ(error.localizedDescription(), failure.message);
        } catch (const std::exception& other) {
            ADD_FAILURE() << "another error: " << other.what();
        }
    }
    EXPECT_EQ(voiceErrorOf([&] { SpeechVoiceTranscription(nullptr).transcribe(audio, "en", true, nullptr); }),
              Case::speechDetectionUnavailable);
}

TEST_F(Transcription, ASecondTranscriptionEndsTheFirst) {
    recognizer->script = {};  // the first task waits
    // Both calls must use this one object, since it is the second call on it that cancels the
    // first.
    SpeechVoiceTranscription transcription(recognizer);
    auto first = std::async(std::launch::async, [&] { return transcription.transcribe(audio, "en", true, nullptr); });
    while (recognizer->tasksStarted == 0) std::this_thread::yield();
    // Changed only once the first task has started with the empty script; set earlier, it could
    // have given the first call its answer.
    recognizer->script = {finalResult("he was not an ill disposed young man", 0.4, 9.5)};
    EXPECT_EQ(transcription.transcribe(audio, "en", true, nullptr), "he was not an ill disposed young man");
    // The exception thrown on the other thread comes out here.
    EXPECT_THROW(first.get(), platform::CancellationError);
}

TEST_F(Transcription, StoppingCancels) {
    recognizer->script = {};
    std::stop_source stop;
    SpeechVoiceTranscription transcription(recognizer);
    auto waiting = std::async(std::launch::async, [&] { return transcription.transcribe(audio, "en", true, nullptr, stop.get_token()); });
    while (recognizer->tasksStarted == 0) std::this_thread::yield();
    // Requested only after the task has started, so this interrupts a transcription that is
    // already waiting.
    stop.request_stop();
    EXPECT_THROW(waiting.get(), platform::CancellationError);
}

}  // namespace
}  // namespace tessaril::test
