/*
 * Checks how float samples become WAV bytes and come back, which recordings are accepted, how
 * pauses, speed and loudness are adjusted for playback, and how voices are named. Most tests build
 * a signal, pass it through fromSamples and read the result with parseReferenceWAV or at fixed
 * byte offsets. Refusals are compared by error case, which separates an unusable file from a poor
 * recording. Many limits are tested from both sides, so a changed threshold or comparison shows up
 * as one named case.
 */
#include "speech/voices/SpeechVoiceAudio.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/speech-voices/VoiceTestAudio.hpp"

namespace tessaril::test {
namespace {

using namespace speech::voiceaudio;
using Case = SpeechVoiceError::Case;

// Samples start after the 44-byte header, low byte first. The cast restores the sign: bytes 01 80
// make 0x8001, which is -32,767.
std::int16_t sampleOf(const std::vector<std::uint8_t>& wav, std::size_t index) {
    return static_cast<std::int16_t>(wav[44 + 2 * index] | wav[45 + 2 * index] << 8);
}
// Each byte is widened before its shift, so a high top byte never lands in the sign bit of an int.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 3]) << 24;
}

TEST(SpeechVoiceAudio, WritesSamplesInTheStoredForm) {
    const auto one = fromSamples({0.25f}, false);
    // 44 header bytes and one 2-byte sample. The size at offset 4 leaves out the first 8 bytes,
    // hence 38; the one at offset 40 counts sample bytes alone.
    ASSERT_EQ(one.wav.size(), 46u);
    EXPECT_EQ(le32(one.wav, 4), 38u);
    EXPECT_EQ(le32(one.wav, 40), 2u);
    EXPECT_DOUBLE_EQ(one.duration, 1.0 / 24'000);

    const auto written = fromSamples({0.5f, 1.5f, -1.5f, 1.0f, -1.0f}, false);
    EXPECT_EQ(sampleOf(written.wav, 0), 16'384);  // 16,383.5 away from zero
    // Values beyond full scale are clamped, and both signs scale by 32,767, so 1.5 and -1.5 mirror
    // each other.
    EXPECT_EQ(sampleOf(written.wav, 1), 32'767);
    EXPECT_EQ(sampleOf(written.wav, 2), -32'767);
    const auto back = parseReferenceWAV(written.wav);
    // Reading divides by 32,768 while writing multiplies by 32,767, so full scale comes back
    // slightly below 1.
    EXPECT_FLOAT_EQ(back[3], 32'767.0f / 32'768.0f);
    EXPECT_FLOAT_EQ(back[4], -32'767.0f / 32'768.0f);

    // Empty and non-finite input is an invalid file even when the quality rule is on, not a poor
    // recording.
    for (bool quality : {false, true}) {
        EXPECT_EQ(voiceErrorOf([&] { fromSamples({}, quality); }), Case::invalidFile);
        EXPECT_EQ(voiceErrorOf([&] { fromSamples({0.1f, std::nanf("")}, quality); }), Case::invalidFile);
    }
}

TEST(SpeechVoiceAudio, TheRecordingQualityRule) {
    auto clipped = [](double share) {
        auto samples = tone(6, 0.1);
        const auto count = static_cast<std::size_t>(share * double(samples.size()));
        // 7 shares no factor with 144,000, so the stepped indices never repeat and exactly `count`
        // samples are changed.
        for (std::size_t i = 0; i < count; ++i) samples[i * 7 % samples.size()] = 0.995f;
        return samples;
    };
    auto voicedFor = [](std::size_t voiced) {  // 8 s long: `voiced` samples of tone, the rest near silence
        std::vector<float> samples(8 * kRate, 0.0f);
        const auto loud = tone(8, 0.3);
        // Counted in windows of 480 samples: 71,520 fill 149 and 72,000 fill 150, which is 3 s of
        // voice.
        std::copy(loud.begin(), loud.begin() + static_cast<std::ptrdiff_t>(voiced), samples.begin());
        return samples;
    };
    // `count` samples set to `level` (alternating in sign) in a 6 s tone: 4,320 of its 144,000 are 3 %.
    auto clippedCount = [](std::size_t count, float level) {
        auto samples = tone(6, 0.1);
        // Alternating signs make the negative peaks count towards clipping too.
        for (std::size_t i = 0; i < count; ++i) samples[i * 7 % samples.size()] = i % 2 ? -level : level;
        return samples;
    };
    // 250 full windows and a last one of 479 samples; the first 149 and the last are voiced: 71,999 samples.
    auto shortLastWindowVoiced = [] {
        // 120,479 samples are just over 5 s, so length isn't what refuses this one. It has 150
        // voiced windows, but 149 * 480 + 479 is one short of 72,000: the rule must count samples,
        // not windows.
        std::vector<float> samples(250 * 480 + 479, 0.0f);
        const auto loud = tone(6, 0.3);
        std::copy(loud.begin(), loud.begin() + 149 * 480, samples.begin());
        std::copy(loud.begin(), loud.begin() + 479, samples.end() - 479);
        return samples;
    };
    const struct {
        const char* name;
        std::vector<float> samples;
        bool accepted;
    } cases[] = {
        {"71,999 voiced samples", shortLastWindowVoiced(), false},
        {"4,320 samples at 0.99", clippedCount(4'320, 0.99f), false},
        {"4,319 samples at 0.99", clippedCount(4'319, 0.99f), true},
        {"4,320 samples just below 0.99", clippedCount(4'320, 0.989f), true},
        {"5 s tone", tone(5, 0.1), true},
        {"4.99 s", tone(4.99, 0.1), false},
        {"30.5 s", tone(30.5, 0.1), true},
        {"30.51 s", tone(30.51, 0.1), false},
        {"too quiet", tone(6, 0.004), false},
        {"149 voiced windows", voicedFor(71'520), false},
        {"150 voiced windows", voicedFor(72'000), true},
        {"3 % clipped", clipped(0.03), false},
        {"2.9 % clipped", clipped(0.029), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            const auto audio = fromSamples(c.samples, true);
            EXPECT_EQ(audio.wav.size(), 44 + 2 * c.samples.size());
            EXPECT_NO_THROW(speechvoice::validateReferenceWAV(audio.wav));
        } else {
            EXPECT_EQ(voiceErrorOf([&] { fromSamples(c.samples, true); }), Case::recording);
        }
    }
}

TEST(SpeechVoiceAudio, ParsingIsTolerantOfChunksButStrictAboutTheFormat) {
    const auto plain = fromSamples(tone(0.1, 0.2), false).wav;
    // A LIST chunk between the format and the samples: readable, but not the stored form.
    std::vector<std::uint8_t> listed(plain.begin(), plain.begin() + 36);
    // The payload of 5 bytes is odd, so a pad byte follows that the length doesn't include. A
    // parser that skipped only 5 would look for the next chunk one byte too early.
    const std::uint8_t list[] = {'L', 'I', 'S', 'T', 5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0};
    listed.insert(listed.end(), std::begin(list), std::end(list));
    listed.insert(listed.end(), plain.begin() + 36, plain.end());
    EXPECT_EQ(parseReferenceWAV(listed), parseReferenceWAV(plain));
    EXPECT_EQ(voiceErrorOf([&] { speechvoice::validateReferenceWAV(listed); }), Case::invalidFile);

    auto changed = [&](std::size_t at, std::uint8_t value) {
        auto bytes = plain;
        bytes[at] = value;
        return bytes;
    };
    // The data chunk before the format chunk, and no other.
    std::vector<std::uint8_t> dataFirst(plain.begin(), plain.begin() + 12);
    // Bytes 0 to 11 are the file header, 12 to 35 the format chunk, and the data chunk starts at
    // 36.
    dataFirst.insert(dataFirst.end(), plain.begin() + 36, plain.end());
    dataFirst.insert(dataFirst.end(), plain.begin() + 12, plain.begin() + 36);
    // Each entry breaks one property of a readable file. 44,100 is 0xAC44, written low byte first.
    // The data size of 4,800 is 0x12C0; with 0xFF as its low byte it becomes 4,863, 63 bytes more
    // than there are.
    const std::pair<const char*, std::vector<std::uint8_t>> refused[] = {
        {"8-bit", changed(34, 8)},
        {"stereo", changed(22, 2)},
        {"44,100 Hz", [&] { auto b = plain; b[24] = 0x44; b[25] = 0xAC; return b; }()},
        {"data before fmt", dataFirst},
        {"too short", std::vector<std::uint8_t>(plain.begin(), plain.begin() + 40)},
        {"chunk past the end", changed(40, 0xFF)},
    };
    for (const auto& [name, bytes] : refused) EXPECT_EQ(voiceErrorOf([&] { parseReferenceWAV(bytes); }), Case::invalidFile) << name;
}

// 3 s of speech-level noise with one silence.
std::vector<float> speechWithSilence(double from, double seconds) {
    auto samples = noise(3 * kRate, 0.1);
    // The silence must end within the 3 s, or the fill would run past the buffer.
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(from * kRate),
              samples.begin() + static_cast<std::ptrdiff_t>((from + seconds) * kRate), 0.0f);
    return samples;
}

TEST(SpeechVoiceAudio, LengthenPausesAddsToMidLengthPausesOnly) {
    // The silence covers samples 30,000 to 42,000, and 0.15 s adds 3,600 samples.
    const auto input = speechWithSilence(1.25, 0.5);
    const auto gentle = lengthenPauses(input, 0.15);
    EXPECT_EQ(gentle.size(), input.size() + 3'600);
    // Before the crossfade the input is unchanged; after it, the input continues shifted by the added samples.
    const std::size_t mid = (30'000 + 42'000) / 2;
    // The crossfade reaches 360 samples to each side of the middle, 36,000. Input from 36,360 on
    // must therefore reappear at 39,960.
    EXPECT_TRUE(std::equal(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(mid - 360), gentle.begin()));
    EXPECT_TRUE(std::equal(input.begin() + static_cast<std::ptrdiff_t>(mid + 360), input.end(),
                           gentle.begin() + static_cast<std::ptrdiff_t>(mid + 360 + 3'600)));
    // The added time is capped at 0.25 s, or 6,000 samples, so 0.4 gives no more than 0.25.
    EXPECT_EQ(lengthenPauses(input, 0.4).size(), input.size() + 6'000);
    EXPECT_EQ(lengthenPauses(input, 0.25).size(), input.size() + 6'000);

    // One pause is too short, one too long, and one has the accepted length but lies too near the
    // start. The last has the right shape at a twentieth of the level.
    const std::pair<const char*, std::vector<float>> unchanged[] = {
        {"0.25 s silence", speechWithSilence(1.25, 0.25)},
        {"1.0 s silence", speechWithSilence(1.0, 1.0)},
        {"silence from 0.1 s", speechWithSilence(0.1, 0.5)},
        {"quiet throughout", [] { auto s = speechWithSilence(1.25, 0.5); for (float& x : s) x *= 0.05f; return s; }()},
    };
    for (const auto& [name, samples] : unchanged) EXPECT_EQ(lengthenPauses(samples, 0.15), samples) << name;
    EXPECT_EQ(lengthenPauses(input, 0), input);
    // NaN fails every ordered comparison, so a plain range check could let it through.
    EXPECT_EQ(lengthenPauses(input, std::nan("")), input);
}

TEST(SpeechVoiceAudio, SegmentsWithAPausePreference) {
    const auto wav = fromSamples(speechWithSilence(1.25, 0.5), false).wav;
    EXPECT_EQ(segmentWithPauses(wav, SpeechVoicePause::original), wav);
    const auto spacious = parseReferenceWAV(segmentWithPauses(wav, SpeechVoicePause::spacious));
    // The spacious preference adds 0.25 s to the 3 s input.
    EXPECT_DOUBLE_EQ(double(spacious.size()) / kRate, 3.25);
    EXPECT_EQ(voiceErrorOf([] { segmentWithPauses({1, 2, 3}, SpeechVoicePause::gentle); }), Case::invalidFile);

    // Results stay between 0.5 and 3, and the upper limit holds even without a preference, as the
    // last case shows.
    EXPECT_DOUBLE_EQ(playbackSpeed(2.9, SpeechVoiceSpeed::faster), 3.0);
    EXPECT_DOUBLE_EQ(playbackSpeed(0.5, SpeechVoiceSpeed::slower), 0.5);
    EXPECT_DOUBLE_EQ(playbackSpeed(1.0, SpeechVoiceSpeed::slower), 0.9);
    EXPECT_DOUBLE_EQ(playbackSpeed(4.0, std::nullopt), 3.0);
}

TEST(SpeechVoiceAudio, LevellingForPlayback) {
    // Peak 0.5, rms 0.05: the peak limits the gain to 1.9.
    std::vector<float> samples(24'000, 0.0f);
    // One sample in a hundred is at 0.5 and the rest are zero, so the rms is 0.5 / sqrt(100) =
    // 0.05. A gain of 1.9 brings the peak to 0.95.
    for (std::size_t i = 0; i < samples.size(); i += 100) samples[i] = (i / 100) % 2 ? 0.5f : -0.5f;
    const auto wav = fromSamples(samples, false).wav;
    const auto levelled = parseReferenceWAV(levelledForPlayback(wav));
    const auto original = parseReferenceWAV(wav);
    EXPECT_NEAR(levelled[0] / original[0], 1.9, 1e-3);

    const auto silent = fromSamples(std::vector<float>(2'400, 0.0f), false).wav;
    // Silence has no level to raise and comes back byte for byte.
    EXPECT_EQ(levelledForPlayback(silent), silent);
    std::vector<std::uint8_t> headerOnly(wav.begin(), wav.begin() + 44);
    // Both sizes are rewritten to fit a file without samples (44 - 8 = 36, and 0), so it is
    // refused for being empty and not for a wrong length.
    headerOnly[4] = 36, headerOnly[5] = headerOnly[6] = headerOnly[7] = 0;
    headerOnly[40] = headerOnly[41] = headerOnly[42] = headerOnly[43] = 0;
    EXPECT_EQ(voiceErrorOf([&] { levelledForPlayback(headerOnly); }), Case::invalidFile);
}

TEST(SpeechVoiceNames, TheRuleAndTheGeneratedName) {
    using speechvoice::validatedName;
    // "Ａｎｎａ　２" with blanks around and three spaces between.
    EXPECT_EQ(validatedName("  \xEF\xBC\xA1\xEF\xBD\x8E\xEF\xBD\x8E\xEF\xBD\x81   \xEF\xBC\x92 "), "Anna 2");
    EXPECT_EQ(validatedName("LUMA"), "LUMA");
    EXPECT_EQ(voiceErrorOf([] { validatedName("\xE3\x81\x82\xE3\x81\x84"); }), Case::name);  // kana
    // A tab is refused, not folded into a space like the blanks above.
    EXPECT_EQ(voiceErrorOf([] { validatedName("a\tb"); }), Case::name);

    // Fixes the time zone so that the expected names don't depend on the machine; tzset makes the
    // C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    std::tm local{};
    local.tm_year = 2026 - 1900, local.tm_mon = 11, local.tm_mday = 15, local.tm_hour = 8, local.tm_min = 30;
    const auto moment = std::chrono::system_clock::from_time_t(timegm(&local));
    EXPECT_EQ(defaultName(moment, {}), "V76jvgbxfc");
    // Taken names are compared without regard to case, and the first free number is appended.
    EXPECT_EQ(defaultName(moment, {"v76JVGBXFC"}), "V76jvgbxfc1");
    // Width is ignored as well, so both the bare name and the one ending in 1 are taken. The
    // literal is split because the hex escape would otherwise swallow the digits 76.
    EXPECT_EQ(defaultName(moment, {"V76jvgbxfc", "\xEF\xBC\xB6" "76jvgbxfc1"}), "V76jvgbxfc2");  // full-width V
    EXPECT_NO_THROW(validatedName(defaultName(moment, {})));
}

}  // namespace
}  // namespace tessaril::test
