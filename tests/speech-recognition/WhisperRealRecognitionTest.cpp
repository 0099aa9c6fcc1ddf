// The Whisper backend with the pinned whisper-tiny: the committed clips through a whole task, as the
// microphone controller and the voice transcription feed it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

#include "speech/recognition/DictationText.hpp"
#include "speech/recognition/WhisperRecognizer.hpp"
#include "tests/support/RealModels.hpp"

namespace tessaril::speech {
namespace {

using platform::RecognitionRequest;
using platform::RecognitionUpdate;

std::filesystem::path fixtures() { return std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "tests/fixtures/whisper"; }

// 16 kHz mono 16-bit PCM as the reference script writes it: the data chunk follows a 44-byte header.
std::vector<float> readClip(const std::string& name) {
    std::ifstream in(fixtures() / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples((bytes.size() - 44) / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t s = 0;
        std::memcpy(&s, bytes.data() + 44 + 2 * i, 2);
        samples[i] = static_cast<float>(s) / 32768.0f;
    }
    return samples;
}

std::string referenceText(const std::string& clip) {
    std::ifstream in(fixtures() / "references.json");
    const nlohmann::json references = nlohmann::json::parse(in);
    for (const auto& entry : references["clips"])
        if (entry["clip"] == clip) return entry["text"].get<std::string>();
    return {};
}

// Edits between a reading and the spoken text, and the spoken text's length: in words for English
// (lower case, punctuation dropped), in characters for Chinese (Simplified, punctuation dropped).
struct Errors {
    size_t edits = 0, length = 0;
};
Errors errorsAgainst(const std::string& heard, const std::string& spoken, bool chinese) {
    auto units = [chinese](const std::string& text) {
        std::vector<std::string> out;
        if (chinese) {
            const std::string simplified = toSimplifiedChinese(text);
            for (size_t i = 0; i < simplified.size();) {
                const unsigned char lead = static_cast<unsigned char>(simplified[i]);
                const size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                const std::string unit = simplified.substr(i, width);
                i += width;
                // Han characters only: no spaces, Latin punctuation or the ideographic full stop and comma.
                if (width == 3 && unit != "\u3002" && unit != "\uFF0C" && unit != "\uFF1F" && unit != "\uFF01") out.push_back(unit);
            }
            return out;
        }
        std::string word;
        for (const char c : text + " ") {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            else if (c == ' ' && !word.empty()) {
                out.push_back(word);
                word.clear();
            }
        }
        return out;
    };
    const std::vector<std::string> a = units(heard), b = units(spoken);
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return {row[b.size()], b.size()};
}

struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RecognitionUpdate> updates;
    bool done() const { return !updates.empty() && (updates.back().failure || (updates.back().result && updates.back().result->isFinal)); }
};

// Plays the clip into a task at 48 kHz in 100 ms buffers (the resampler takes it to 16 kHz), with two
// seconds of silence after it, and waits for the task's end.
std::vector<RecognitionUpdate> recognise(WhisperRecognizer& recognizer, const std::string& clip, const std::string& locale, bool endsAtSilence) {
    Collected collected;
    RecognitionRequest request{locale, {}, true, endsAtSilence};
    auto task = recognizer.startTask(request, [&](const RecognitionUpdate& u) {
        std::lock_guard lock(collected.mutex);
        collected.updates.push_back(u);
        collected.changed.notify_all();
    });
    EXPECT_NE(task, nullptr);
    if (!task) return {};
    std::vector<float> audio = readClip(clip);
    audio.resize(audio.size() + 2 * 16000, 0.0f);
    std::vector<float> upsampled;
    for (size_t i = 0; i + 1 < audio.size(); ++i)
        for (int k = 0; k < 3; ++k) upsampled.push_back(audio[i] + (audio[i + 1] - audio[i]) * static_cast<float>(k) / 3.0f);
    for (size_t at = 0; at < upsampled.size(); at += 4800) task->appendAudio(upsampled.data() + at, std::min<size_t>(4800, upsampled.size() - at), 48000);
    if (!endsAtSilence) task->finishAudio();
    std::unique_lock lock(collected.mutex);
    EXPECT_TRUE(collected.changed.wait_for(lock, std::chrono::minutes(5), [&] { return collected.done(); }));
    return collected.updates;
}

class WhisperRealRecognition : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::filesystem::path folder = test::realModelFolder("whisper-tiny");
        recognizer_ = std::make_unique<WhisperRecognizer>(WhisperRecognizer::Options{[folder] { return std::optional(folder); }});
    }
    static void TearDownTestSuite() { recognizer_.reset(); }
    static inline std::unique_ptr<WhisperRecognizer> recognizer_;
};

TEST_F(WhisperRealRecognition, EnglishQueryEndsAtSilenceWithThePublishersText) {
    const std::vector<RecognitionUpdate> updates = recognise(*recognizer_, "en-notes.wav", "en-US", true);
    ASSERT_FALSE(updates.empty());
    ASSERT_TRUE(updates.back().result);
    EXPECT_TRUE(updates.back().result->isFinal);
    EXPECT_EQ(updates.back().result->text, referenceText("en-notes.wav"));
    EXPECT_LE(updates.back().result->alternatives.size(), 5u);
    for (size_t i = 0; i + 1 < updates.size(); ++i) EXPECT_FALSE(updates[i].result->isFinal);
}

TEST_F(WhisperRealRecognition, ChineseIsWrittenInEachLocalesScript) {
    for (const char* locale : {"zh-CN", "zh-TW"}) {
        SCOPED_TRACE(locale);
        const std::vector<RecognitionUpdate> updates = recognise(*recognizer_, "zh-meeting.wav", locale, false);
        ASSERT_FALSE(updates.empty());
        ASSERT_TRUE(updates.back().result);
        const std::string text = updates.back().result->text;
        EXPECT_FALSE(text.empty());
        // Already in the locale's script: converting it once more changes nothing.
        EXPECT_EQ(text, std::string(locale) == "zh-TW" ? toTraditionalChinese(text) : toSimplifiedChinese(text));
    }
}

}  // namespace
}  // namespace tessaril::speech

namespace tessaril::speech {
namespace {

// The recogniser keeps an 8-bit encoder and 8-bit decoder layers (its default, as the application
// builds it); its final texts of the spoken clips are within a point of the float model's error rate,
// per language.
TEST_F(WhisperRealRecognition, EightBitWeightsAreAsAccurateAsTheFloats) {
    EXPECT_EQ(recognizer_->options().precision, (runtime::whisper::WhisperPrecision{8, 8, 32}));
    const std::filesystem::path folder = test::realModelFolder("whisper-tiny");
    WhisperRecognizer::Options floatOptions{[folder] { return std::optional(folder); }};
    floatOptions.precision = {32, 32, 32};
    WhisperRecognizer floats(floatOptions);
    struct Clip {
        const char* clip;
        const char* locale;
        const char* spoken;  // the text the clip was spoken from (tests/tools/whisper_reference.py)
    };
    const Clip clips[] = {{"en-notes.wav", "en-US", "Find the meeting notes from last Tuesday."},
                          {"en-budget.wav", "en-US", "Open the budget spreadsheet for this year."},
                          {"zh-meeting.wav", "zh-CN", "打开上周的会议记录。"},
                          {"zh-love.wav", "zh-CN", "我爱你。"}};
    for (const bool chinese : {false, true}) {
        SCOPED_TRACE(chinese ? "Chinese" : "English");
        Errors eightBit, floating;
        for (const Clip& clip : clips) {
            if ((std::string(clip.locale) == "zh-CN") != chinese) continue;
            SCOPED_TRACE(clip.clip);
            std::string texts[2];
            WhisperRecognizer* recognizers[2] = {recognizer_.get(), &floats};
            for (int i = 0; i < 2; ++i) {
                const std::vector<RecognitionUpdate> updates = recognise(*recognizers[i], clip.clip, clip.locale, false);
                ASSERT_FALSE(updates.empty());
                ASSERT_TRUE(updates.back().result && updates.back().result->isFinal);
                texts[i] = updates.back().result->text;
            }
            const Errors a = errorsAgainst(texts[0], clip.spoken, chinese), b = errorsAgainst(texts[1], clip.spoken, chinese);
            std::cout << clip.clip << ": 8-bit \"" << texts[0] << "\" (" << a.edits << " edits), floats \"" << texts[1] << "\" (" << b.edits
                      << " edits) of " << a.length << "\n";
            eightBit.edits += a.edits;
            floating.edits += b.edits;
            eightBit.length += a.length;
            floating.length += b.length;
        }
        ASSERT_GT(eightBit.length, 0u);
        EXPECT_LE(100.0 * static_cast<double>(eightBit.edits) / static_cast<double>(eightBit.length),
                  100.0 * static_cast<double>(floating.edits) / static_cast<double>(floating.length) + 1.0);
    }
}

}  // namespace
}  // namespace tessaril::speech
