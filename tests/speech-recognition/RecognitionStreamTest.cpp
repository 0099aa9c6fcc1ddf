// The PocketSphinx backend on Debian's recorded test speech (pocketsphinx-testdata).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "speech/recognition/AudioResampler.hpp"
#include "speech/recognition/PocketSphinxRecognizer.hpp"

namespace tessaril::speech {
namespace {

using platform::RecognitionFailure;
using platform::RecognitionRequest;
using platform::RecognitionUpdate;

const std::filesystem::path testData = "/usr/share/pocketsphinx/test/data";

// Copies the bytes as they lie in the file, so the samples must be stored in the host's byte
// order. Halving the byte count drops an odd last byte (5 bytes give 2 samples), and a file that
// cannot be opened gives an empty vector.
std::vector<std::int16_t> readRaw(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::copy_n(bytes.data(), samples.size() * 2, reinterpret_cast<char*>(samples.data()));
    return samples;
}

// A 16-bit mono WAV's samples (the LibriVox clips carry a 44-byte header).
std::vector<std::int16_t> readWAV(const std::filesystem::path& path) {
    auto samples = readRaw(path);
    // 22 samples of two bytes each are the 44 header bytes. The clip must hold at least that many
    // samples, since the erase takes them without looking.
    samples.erase(samples.begin(), samples.begin() + 22);
    return samples;
}

std::vector<float> toFloat(const std::vector<std::int16_t>& samples) {
    std::vector<float> out;
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    for (auto s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
    return out;
}

// Linear interpolation up to another rate, so the resampler has real work to do.
std::vector<float> upsample(const std::vector<float>& in, int factor) {
    std::vector<float> out;
    // Written as i + 1 < size so that an empty input gives no turns instead of wrapping an
    // unsigned size. The last sample serves only as an end point, so n samples become (n - 1) *
    // factor.
    for (std::size_t i = 0; i + 1 < in.size(); ++i) {
        // The product is a float before the division, so k / factor is never cut to an integer:
        // between 0 and 0.3 with a factor of 3 this writes 0, 0.1 and 0.2.
        for (int k = 0; k < factor; ++k) out.push_back(in[i] + (in[i + 1] - in[i]) * k / factor);
    }
    return out;
}

class Decoding : public ::testing::Test {
protected:
    // One decoder is opened for the whole suite and shared by its tests, so what it adapts to in
    // one test can reach the next. release() hands it to a raw pointer, which TearDownTestSuite
    // must delete.
    static void SetUpTestSuite() {
        std::string error;
        decoder = PocketSphinxDecoder::open(PocketSphinxModel::usEnglish(), error).release();
        ASSERT_NE(decoder, nullptr) << error;
    }
    static void TearDownTestSuite() {
        delete decoder;
        decoder = nullptr;
    }

    // Feeds the audio block by block and collects each update through the handler. The loop stops
    // as soon as the stream has ended, so later audio is not offered to it. With finish false, a
    // final result can only come from the stream ending by itself.
    std::vector<RecognitionUpdate> run(const std::vector<float>& audio, int rate, RecognitionRequest request,
                                       bool finish, std::size_t block = 1024) {
        std::vector<RecognitionUpdate> updates;
        RecognitionStream stream(*decoder, request, [&](const auto& update) { updates.push_back(update); });
        for (std::size_t at = 0; at < audio.size() && !stream.finished(); at += block) {
            // The last block is cut to what is left: 2500 samples go in as 1024, 1024 and 452.
            stream.append(audio.data() + at, std::min(block, audio.size() - at), rate);
        }
        if (finish) stream.finish();
        return updates;
    }

    static inline PocketSphinxDecoder* decoder = nullptr;
};

TEST_F(Decoding, LiveSpeechEndsAtTheUtterancesEndWithReadingsAndWordTimes) {
    auto audio = toFloat(readRaw(testData / "goforward.raw"));
    // Trailing silence lets the detector end the utterance on its own.
    audio.resize(audio.size() + 16000, 0.0f);
    // The last two request fields ask for partial results and for an end at silence. Because
    // finish is false, the final result below proves that the silence alone ended the stream.
    const auto updates = run(audio, 16000, {"en-US", {}, true, true}, false);
    ASSERT_FALSE(updates.empty());
    const auto& last = updates.back();
    ASSERT_TRUE(last.result.has_value());
    EXPECT_FALSE(last.failure.has_value());
    EXPECT_TRUE(last.result->isFinal);
    EXPECT_EQ(last.result->text, "go forward ten meters");
    ASSERT_FALSE(last.result->alternatives.empty());
    // At most five readings are offered; the first is the text itself and none of the others
    // repeats it.
    EXPECT_LE(last.result->alternatives.size(), 5u);
    EXPECT_EQ(last.result->alternatives.front(), last.result->text);
    for (std::size_t i = 1; i < last.result->alternatives.size(); ++i) {
        EXPECT_NE(last.result->alternatives[i], last.result->text);
    }
    ASSERT_EQ(last.result->words.size(), 4u);
    EXPECT_EQ(last.result->words[0].text, "go");
    EXPECT_EQ(last.result->words[3].text, "meters");
    const double audioSeconds = static_cast<double>(audio.size()) / 16000;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_LT(last.result->words[i].start, last.result->words[i].end);
        EXPECT_LE(last.result->words[i].end, audioSeconds);
        if (i > 0) {
            // Neighbouring words may overlap by up to 0.05 s, so a start slightly before the
            // previous end still passes.
            EXPECT_GE(last.result->words[i].start, last.result->words[i - 1].end - 0.05);
        }
    }
    // Partial readings came first, none of them final.
    ASSERT_GE(updates.size(), 2u);
    for (std::size_t i = 0; i + 1 < updates.size(); ++i) {
        ASSERT_TRUE(updates[i].result.has_value());
        EXPECT_FALSE(updates[i].result->isFinal);
    }
}

TEST_F(Decoding, AudioAtAnotherRateIsResampledFirst) {
    // Tripling the 16 kHz recording makes it 48 kHz audio, so the 48000 zeros added next are one
    // second of silence, as in the 16 kHz test.
    auto audio = upsample(toFloat(readRaw(testData / "goforward.raw")), 3);
    audio.resize(audio.size() + 48000, 0.0f);
    const auto updates = run(audio, 48000, {"en-US", {}, false, true}, false, 1024);
    ASSERT_EQ(updates.size(), 1u);  // no partial results asked for
    ASSERT_TRUE(updates.back().result.has_value());
    EXPECT_EQ(updates.back().result->text, "go forward ten meters");
}

TEST_F(Decoding, SilenceEndsWithANoSpeechFailure) {
    const struct {
        const char* name;
        double seconds;
        bool finish;
    } cases[] = {{"the silence limit", 6.0, false}, {"an early end of the audio", 1.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> silence(static_cast<std::size_t>(c.seconds * 16000), 0.0f);
        const auto updates = run(silence, 16000, {"en-US", {}, true, true}, c.finish);
        // Partial results are asked for in both cases, yet the failure must be the only update:
        // silence gives no empty reading first.
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_FALSE(updates[0].result.has_value());
        ASSERT_TRUE(updates[0].failure.has_value());
        EXPECT_EQ(updates[0].failure->kind, RecognitionFailure::Kind::noSpeech);
    }
}

TEST_F(Decoding, ARecordingCoversEveryUtteranceUntilItsEnd) {
    // Two clips with a second of silence between them: two utterances, one final text.
    auto first = readWAV(testData / "librivox/sense_and_sensibility_01_austen_64kb-0880.wav");
    const auto second = readWAV(testData / "librivox/sense_and_sensibility_01_austen_64kb-0930.wav");
    // Counted in samples: the first clip plus 16000, which is one second at 16 kHz. The same
    // number, divided by the rate, later tells the second clip's words from the first's.
    const std::size_t secondStart = first.size() + 16000;
    first.resize(secondStart, 0);
    first.insert(first.end(), second.begin(), second.end());
    // The end at silence is off here, so the pause between the clips must not end the stream; the
    // final text comes from the finish that run() calls.
    const auto updates = run(toFloat(first), 16000, {"en-US", {}, true, false}, true);
    ASSERT_FALSE(updates.empty());
    const auto& last = updates.back();
    ASSERT_TRUE(last.result.has_value());
    EXPECT_TRUE(last.result->isFinal);
    const std::string& text = last.result->text;
    // The decoder's normalisation carries over from earlier audio, so a word may come out differently; most
    // of them must be there.
    int heard = 0;
    for (const char* word : {"he", "was", "not", "young", "man", "might", "even", "been", "made", "himself"}) {
        heard += text.find(word) != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(heard, 8) << text;
    ASSERT_GE(last.result->words.size(), 10u);
    // Word times follow the audio: some word of the second clip starts after it begins.
    const double secondSeconds = static_cast<double>(secondStart) / 16000;
    EXPECT_LT(last.result->words.front().start, secondSeconds);
    EXPECT_GT(last.result->words.back().end, secondSeconds);
    for (std::size_t i = 1; i < last.result->words.size(); ++i) {
        EXPECT_GE(last.result->words[i].start, last.result->words[i - 1].start);
    }
    for (const auto& alternative : last.result->alternatives) {
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test. Each alternative must open with the first ten characters of the final text,
        // which shows that it covers the recording from its beginning and not just the last
        // utterance.
        EXPECT_EQ(alternative.rfind(text.substr(0, 10), 0), 0u) << alternative;
    }
}

TEST(AudioResampler, ConvertsToSixteenKilohertzAndClamps) {
    AudioResampler resampler;
    std::vector<float> tone(48000);
    // A peak of 1.5 would be 49152 as a 16-bit sample, above the limit of 32767, so the converter
    // has to clamp it.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 1.5f * std::sin(2 * M_PI * 440 * i / 48000.0);
    std::vector<std::int16_t> out;
    ASSERT_TRUE(resampler.convert(tone.data(), tone.size(), 48000, out));
    resampler.flush(out);
    // One second in must be one second out, give or take 40 samples. The count is taken after
    // flush(), which hands over what the resampler still holds.
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 40.0);
    std::int16_t peak = 0;
    for (auto s : out) peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(s)));
    EXPECT_GT(peak, 30000);
    // A rate of 0 is refused with false.
    EXPECT_FALSE(resampler.convert(tone.data(), tone.size(), 0, out));
}

TEST(PocketSphinxRecognizer, OnlyUSEnglishWithItsModelIsOffered) {
    PocketSphinxRecognizer recognizer;
    EXPECT_TRUE(recognizer.supportsOnDeviceRecognition("en-US"));
    for (const char* locale : {"zh-CN", "zh-TW", "zh-Hant", "en-GB", ""}) {
        SCOPED_TRACE(locale);
        EXPECT_FALSE(recognizer.supportsOnDeviceRecognition(locale));
        // A refused locale gives a null task rather than one that fails later, in agreement with
        // the answer above.
        EXPECT_EQ(recognizer.startTask({locale, {}, true, true}, [](const auto&) {}), nullptr);
    }
    PocketSphinxRecognizer missing(PocketSphinxModel::usEnglish("/nonexistent/model"));
    EXPECT_FALSE(missing.supportsOnDeviceRecognition("en-US"));
    EXPECT_EQ(missing.startTask({"en-US", {}, true, true}, [](const auto&) {}), nullptr);
}

TEST(PocketSphinxRecognizer, ATaskDecodesOnItsOwnThreadAndIsSilentAfterCancel) {
    PocketSphinxRecognizer recognizer;
    auto audio = toFloat(readRaw(testData / "goforward.raw"));
    std::mutex mutex;
    std::condition_variable done;
    std::vector<RecognitionUpdate> updates;
    bool final = false;
    auto task = recognizer.startTask({"en-US", {}, true, true}, [&](const RecognitionUpdate& update) {
        std::lock_guard lock(mutex);
        updates.push_back(update);
        // A failure counts as the end too, so a task that goes wrong fails the checks below
        // instead of leaving the test waiting forever.
        final = final || (update.result && update.result->isFinal) || update.failure;
        done.notify_all();
    });
    ASSERT_NE(task, nullptr);
    for (std::size_t at = 0; at < audio.size(); at += 1024) {
        task->appendAudio(audio.data() + at, std::min<std::size_t>(1024, audio.size() - at), 16000);
    }
    task->finishAudio();
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return final; });
        // Still under the lock, because the handler writes the same vector from the task's own
        // thread.
        ASSERT_TRUE(updates.back().result.has_value());
        EXPECT_EQ(updates.back().result->text, "go forward ten meters");
    }

    // A second task reuses the loaded decoder; after cancel() nothing more arrives.
    std::size_t calls = 0;
    auto second = recognizer.startTask({"en-US", {}, true, true}, [&](const RecognitionUpdate&) {
        std::lock_guard lock(mutex);
        ++calls;
    });
    ASSERT_NE(second, nullptr);
    second->cancel();
    // The count at cancel() is the baseline. The audio and the finish sent afterwards must add
    // nothing to it, and the task is destroyed before the counts are compared, so its shutdown is
    // covered as well.
    const std::size_t afterCancel = calls;
    second->appendAudio(audio.data(), audio.size(), 16000);
    second->finishAudio();
    second.reset();
    EXPECT_EQ(calls, afterCancel);
}

}  // namespace
}  // namespace tessaril::speech
