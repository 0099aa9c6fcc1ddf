/*
 * Checks the rules a voice must meet before it is stored: its name, its reference text, the path
 * built from its id, and its recording. The recording rules are strict: a header of exactly 44
 * bytes, one channel of 16-bit samples at 24,000 Hz, and sizes that agree with the bytes present.
 * Breaking a rule throws a SpeechVoiceError, and the tests compare its case, since that case picks
 * the message through messageKey. The message of each listed case is looked up in three language
 * tables.
 */
#include <gtest/gtest.h>

#include <optional>

#include "localization/L10n.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"

namespace tessaril::speechvoice {
namespace {

using Case = SpeechVoiceError::Case;

// Runs the body and returns the case of the SpeechVoiceError it threw, or nullopt when it returned
// normally. An exception of another type passes through and fails the test, so it can't be
// mistaken for a refusal.
template <class Body>
std::optional<Case> errorOf(Body&& body) {
    try {
        body();
    } catch (const SpeechVoiceError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

TEST(SpeechVoiceChecks, Names) {
    // Names may weigh at most 12, where an ASCII character counts 1 and a Han character 2: four
    // Han characters and "1234" make 8 + 4 = 12, and one more digit makes 13. Weight is taken
    // after runs of spaces shrink to one. Literals are split before digits or letters such as
    // "1234" and "b" because a hex escape would otherwise swallow them.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  Anna   B  ", "Anna B"},
        {"\xEF\xBC\xA1nna", "Anna"},  // full-width A composes to A
        {"\xE5\xB0\x8F\xE6\x98\x8E 2", "\xE5\xB0\x8F\xE6\x98\x8E 2"},
        {"abcdefghijkl", "abcdefghijkl"},
        {"abcdefghijklm", std::nullopt},                            // weight 13
        {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94\xE5\x85\xAD", "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94\xE5\x85\xAD"},
        {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94\xE5\x85\xAD\xE4\xB8\x83", std::nullopt},
        {"caf\xC3\xA9", std::nullopt},
        {"a-b", std::nullopt},
        {"   ", std::nullopt},
        {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B""1234", "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B""1234"},
        {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B""12345", std::nullopt},  // weight 13
        {"\xE5\xB0\x8F\xE3\x80\x80\xE6\x98\x8E", "\xE5\xB0\x8F \xE6\x98\x8E"},     // ideographic space
        {"a\xC2\xA0\xC2\xA0" "b", "a b"},                                               // no-break spaces
        {"ABC Def", "ABC Def"},
        {"Anna\xF0\x9F\x98\x80", std::nullopt},                                        // emoji
        {"An\nna", std::nullopt},
        {"An\tna", std::nullopt},
        {"\xE3\x81\x82", std::nullopt},                                                  // kana
        {"abcdefghij  kl", std::nullopt},                                                 // one space left: 13
        {"abcdefghij k", "abcdefghij k"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        if (expected) {
            EXPECT_EQ(validatedName(input), *expected);
        } else {
            EXPECT_EQ(errorOf([&] { validatedName(input); }), Case::name);
        }
    }
    // The comparison key folds width as well as case, so a full-width A can't be used to get round
    // a name already taken.
    EXPECT_EQ(normalizedName("\xEF\xBC\xA1NNA"), "anna");
}

// Every case says what went wrong through its own key, and each of the three tables holds a text for it.
TEST(SpeechVoiceChecks, EveryErrorHasItsMessageInEveryTable) {
    // A new error case needs a row here, as the loop only sees the cases listed.
    const std::pair<Case, const char*> cases[] = {
        {Case::name, "voice.error.name"},
        {Case::duplicate, "voice.error.duplicate"},
        {Case::limit, "voice.error.limit"},
        {Case::invalidFile, "voice.error.file"},
        {Case::recording, "voice.error.recording"},
        {Case::importDuration, "voice.error.importDuration"},
        {Case::longImportRequiresNewerSystem, "voice.error.longImportRequiresNewerSystem"},
        {Case::noSpeechFound, "voice.error.noSpeechFound"},
        {Case::speechDetectionUnavailable, "voice.error.speechDetectionUnavailable"},
        {Case::missing, "voice.error.missing"},
        {Case::restoreConflict, "voice.error.restore"},
        {Case::transcriptLength, "voice.transcript.lengthError"},
    };
    for (const auto& [errorCase, key] : cases) {
        EXPECT_EQ(SpeechVoiceError::messageKey(errorCase), key);
        for (const char* table : {"en", "zh-Hans", "zh-Hant"}) {
            const std::string text = L10n::localizedStringForLocale(key, table);
            EXPECT_FALSE(text.empty()) << key << " " << table;
            // A text equal to its own key would put the raw identifier on screen, so it counts as
            // missing.
            EXPECT_NE(text, key) << table;
        }
    }
}

TEST(SpeechVoiceChecks, TranscriptsPathsAndDigests) {
    EXPECT_EQ(validatedReferenceText("\n  hello there \t\n"), "hello there");
    // 500 characters as a reader counts them, however many code points or bytes each takes.
    const auto repeated = [](std::string_view one, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += one;
        return text;
    };
    // Characters are counted as grapheme clusters: 500 flags are 1,000 code points and 4,000
    // bytes, yet they fit. The text also comes back byte for byte, so e plus an accent is not
    // composed into one code point.
    for (const std::string_view one : {std::string_view("x"), std::string_view("e\xCC\x81"),  // e + combining acute
                                       std::string_view("\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3"),  // a flag
                                       std::string_view("\xE6\x96\x87")}) {
        EXPECT_EQ(validatedReferenceText(repeated(one, 500)), repeated(one, 500)) << one;
        EXPECT_EQ(errorOf([&] { validatedReferenceText(repeated(one, 501)); }), Case::transcriptLength) << one;
    }
    // The explicit length keeps the zero byte inside the string; without it the text would end
    // after "a" and be accepted.
    EXPECT_EQ(errorOf([] { validatedReferenceText(std::string("a\0b", 3)); }), Case::transcriptLength);

    EXPECT_EQ(audioRelativePath("0f8fad5b-d9cb-469f-a165-70867728950e"), "voices/ref_0f8fad5b-d9cb-469f-a165-70867728950e.wav");
    // Only the lower-case form with hyphens is taken, so one id can't lead to two spellings of a
    // path, and nothing with a slash or dots reaches the file system.
    for (const char* bad : {"00000000-0000-4000-8000-000000000001", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                            "../../etc/passwd", "0f8fad5b-d9cb-469f-a165-70867728950e/"})
        EXPECT_EQ(errorOf([&] { audioRelativePath(bad); }), Case::invalidFile) << bad;

    // 11 characters of "voices/ref_", 36 of the id and 4 of ".wav".
    EXPECT_EQ(audioRelativePath("0f8fad5b-d9cb-469f-a165-70867728950e").size(), 51u);
    for (const char* bad : {"hello", "", "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5bd9cb469fa16570867728950e"})
        EXPECT_EQ(errorOf([&] { audioRelativePath(bad); }), Case::invalidFile) << bad;
    EXPECT_EQ(sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex({'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SpeechVoiceChecks, ReferenceWAVFormat) {
    // One second of sound: 24,000 samples of two bytes each after the 44-byte header.
    const auto wav = referenceWAV(std::vector<float>(24'000, 0.25f));
    EXPECT_EQ(wav.size(), 44u + 48'000u);
    EXPECT_NO_THROW(validateReferenceWAV(wav));
    // Each header field broken in turn, then sizes that do not agree.
    const std::pair<std::size_t, std::uint8_t> corruptions[] = {{0, 'X'}, {4, 0}, {8, 'X'}, {16, 18}, {20, 3},
                                                                {22, 2},  {24, 0x80}, {28, 0}, {32, 4}, {34, 8},
                                                                {36, 'X'}, {40, 0}};
    // Each change lands on a byte whose right value differs. Offset 28, for instance, holds the
    // low byte of the byte rate 48,000 (0xBB80), and clearing it leaves 47,872.
    for (const auto& [offset, byte] : corruptions) {
        auto broken = wav;
        broken[offset] = byte;
        EXPECT_EQ(errorOf([&] { validateReferenceWAV(broken); }), Case::invalidFile) << offset;
    }
    // Two extra bytes are still a whole sample, so only the sizes in the header give this file
    // away.
    auto padded = wav;
    padded.push_back(0);
    padded.push_back(0);
    EXPECT_EQ(errorOf([&] { validateReferenceWAV(padded); }), Case::invalidFile);
    // Files a reader could take, each refused as a stored recording.
    auto oneMore = wav;
    oneMore.push_back(0);
    auto fast = wav;  // 48,000 Hz with its byte rate to match
    // Values are stored low byte first: 48,000 is 80 BB and the byte rate 96,000 is 00 77 01.
    fast[24] = 0x80, fast[25] = 0xBB, fast[28] = 0x00, fast[29] = 0x77, fast[30] = 0x01;
    auto evenMore = wav;  // two bytes more, sizes written to match
    evenMore.push_back(0);
    evenMore.push_back(0);
    // Both low bytes have room for the addition (0xA4 and 0x80), so no carry into the next byte is
    // needed.
    evenMore[4] += 2, evenMore[40] += 2;
    auto listed = std::vector<std::uint8_t>(wav.begin(), wav.begin() + 36);
    // A chunk of 12 bytes: the tag, a size of 4 and four bytes of content. The length is given
    // because the literal holds zero bytes.
    for (char c : std::string_view("LIST\x04\0\0\0abcd", 12)) listed.push_back(static_cast<std::uint8_t>(c));
    listed.insert(listed.end(), wav.begin() + 36, wav.end());
    // The outer size is kept right, so the refusal comes from the samples no longer starting at
    // the fixed offset.
    listed[4] += 12;
    const std::pair<const char*, std::vector<std::uint8_t>> refused[] = {
        {"one byte appended", oneMore}, {"48,000 Hz", fast}, {"a LIST chunk before the samples", listed}};
    for (const auto& [name, bytes] : refused) EXPECT_EQ(errorOf([&] { validateReferenceWAV(bytes); }), Case::invalidFile) << name;
    EXPECT_NO_THROW(validateReferenceWAV(evenMore));
    EXPECT_EQ(errorOf([] { validateReferenceWAV(std::vector<std::uint8_t>(10)); }), Case::invalidFile);
    // The limit is on the whole file: 749,979 samples make 1,499,958 + 44 = 1,500,002 bytes, two
    // too many.
    EXPECT_EQ(errorOf([] { validateReferenceWAV(referenceWAV(std::vector<float>(749'979))); }), Case::invalidFile);
    EXPECT_NO_THROW(validateReferenceWAV(referenceWAV(std::vector<float>(749'978))));  // 1,500,000 bytes
}

}  // namespace
}  // namespace tessaril::speechvoice
