/*
 * Brings the parts of a reading voice into one canonical form, or throws a SpeechVoiceError whose
 * case tells which rule failed. Names pass through nfkc both for validation and for the comparison
 * key, so the two see the same composed text. referenceWAV writes and validateReferenceWAV checks
 * the same fixed 44-byte header, so a change to one layout needs the same change in the other.
 * Nothing is kept between calls.
 */
#include "vault/organisation/SpeechVoiceChecks.hpp"
#include "platform/HexDigits.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

namespace tessaril {

std::string_view SpeechVoiceError::messageKey(Case errorCase) {
    switch (errorCase) {
        case Case::name: return "voice.error.name";
        case Case::duplicate: return "voice.error.duplicate";
        case Case::limit: return "voice.error.limit";
        case Case::invalidFile: return "voice.error.file";
        case Case::recording: return "voice.error.recording";
        case Case::importDuration: return "voice.error.importDuration";
        case Case::longImportRequiresNewerSystem: return "voice.error.longImportRequiresNewerSystem";
        case Case::noSpeechFound: return "voice.error.noSpeechFound";
        case Case::speechDetectionUnavailable: return "voice.error.speechDetectionUnavailable";
        case Case::missing: return "voice.error.missing";
        case Case::restoreConflict: return "voice.error.restore";
        case Case::transcriptLength: return "voice.transcript.lengthError";
    }
    // Reached only by a value outside the enumerators. Without a default label the compiler can
    // warn when a new case has no key.
    return "voice.error.file";
}

std::string SpeechVoiceError::localizedDescription() const {
    return L10n::localizedString(messageKey(case_), L10n::currentLanguageCode());
}

namespace speechvoice {
namespace {

using Case = SpeechVoiceError::Case;

// Composition runs before the character checks, so a full-width A arrives there as plain "A" and
// an ideographic space as U+0020. Malformed UTF-8 becomes U+FFFD, which validatedName refuses.
icu::UnicodeString nfkc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normaliser unavailable");
    icu::UnicodeString result = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) throw SpeechVoiceError(Case::name);
    return result;
}

std::uint32_t read32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened to unsigned first, because shifting it by 24 as an int could reach
    // the sign bit. There is no bounds check: the caller must know that four bytes exist at this
    // offset.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t read16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

std::string validatedName(std::string_view name) {
    const icu::UnicodeString composed = nfkc(name);
    icu::UnicodeString joined;
    int weight = 0;
    bool pendingSpace = false;
    for (int32_t i = 0; i < composed.length();) {
        const UChar32 c = composed.char32At(i);
        // A Han character outside the basic plane takes two UTF-16 units; stepping by one would
        // split it.
        i += U16_LENGTH(c);
        if (c == 0x20) {
            // A space is only remembered here and written before the next character, so leading
            // and trailing spaces vanish and a run of them becomes one.
            pendingSpace = !joined.isEmpty();
            continue;
        }
        const bool ascii = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        UErrorCode status = U_ZERO_ERROR;
        // The script lookup runs before the status test, since && evaluates from left to right.
        const bool han = !ascii && uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status);
        if (!ascii && !han) throw SpeechVoiceError(Case::name);
        if (pendingSpace) {
            joined.append(UChar32{0x20});
            weight += 1;
            pendingSpace = false;
        }
        joined.append(c);
        weight += han ? 2 : 1;
    }
    // Six Han characters weigh 12 and pass; a space between two of them makes 13 and fails. "Ann",
    // two spaces and one Han character weigh 3 + 1 + 2 = 6.
    if (joined.isEmpty() || weight > 12) throw SpeechVoiceError(Case::name);
    std::string result;
    joined.toUTF8String(result);
    return result;
}

namespace {

// Characters as a reader counts them: "é" written as e and a combining accent is one, so is a flag.
int32_t userPerceivedCharacters(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Code points are the fallback measure. A perceived character has at least one of them, so
    // this count is never the lower one.
    if (U_FAILURE(status) || !breaks) return text.countChar32();
    breaks->setText(text);
    int32_t count = 0;
    // The iterator starts at 0 and each next() lands on the end of one character; empty text gives
    // DONE at once and a count of 0.
    for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) ++count;
    return count;
}

}  // namespace

std::string validatedReferenceText(std::string_view text) {
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    // Both are UTF-16 offsets, moved by whole code points. Text of white space alone ends with
    // start equal to end and is accepted as empty.
    int32_t start = 0, end = value.length();
    while (start < end && u_isUWhiteSpace(value.char32At(start))) start += U16_LENGTH(value.char32At(start));
    while (end > start && u_isUWhiteSpace(value.char32At(end - 1))) end -= U16_LENGTH(value.char32At(end - 1));
    // This string aliases the buffer of value, so value must stay alive and unchanged while
    // trimmed is in use.
    const icu::UnicodeString trimmed = value.tempSubStringBetween(start, end);
    if (userPerceivedCharacters(trimmed) > 500 || trimmed.indexOf(UChar32{0}) >= 0) throw SpeechVoiceError(Case::transcriptLength);
    std::string result;
    trimmed.toUTF8String(result);
    return result;
}

void validateReferenceWAV(const std::vector<std::uint8_t>& b) {
    const auto invalid = [] { throw SpeechVoiceError(Case::invalidFile); };
    // Comes first because the tags and fields below are read at fixed offsets within the 44 header
    // bytes. An odd size cannot hold whole 16-bit samples.
    if (b.size() < 44 || b.size() > largestReferenceFileBytes || b.size() % 2 != 0) invalid();
    const auto tag = [&](std::size_t at, std::string_view text) {
        return std::string_view(reinterpret_cast<const char*>(b.data() + at), text.size()) == text;
    };
    if (!tag(0, "RIFF") || !tag(8, "WAVEfmt ") || !tag(36, "data")) invalid();
    // The size fields must agree with the real length: one second of audio is 48,044 bytes, so the
    // RIFF size is 48,036 and the data size 48,000.
    if (read32(b, 4) != b.size() - 8 || read32(b, 16) != 16 || read16(b, 20) != 1 || read16(b, 22) != 1 ||
        read32(b, 24) != sampleRate || read32(b, 28) != sampleRate * 2 || read16(b, 32) != 2 || read16(b, 34) != 16 ||
        read32(b, 40) != b.size() - 44)
        invalid();
}

std::string audioRelativePath(std::string_view voiceID) {
    if (voiceID == builtInVoiceID || voiceID.size() != 36) throw SpeechVoiceError(Case::invalidFile);
    for (std::size_t i = 0; i < voiceID.size(); ++i) {
        const char c = voiceID[i];
        // With dashes at these four places and lower-case hexadecimal elsewhere, no slash or dot
        // from the id can enter the path.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw SpeechVoiceError(Case::invalidFile);
    }
    return "voices/ref_" + std::string(voiceID) + ".wav";
}

std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
    return platform::sha256HexDigits(digest, length);
}

std::string normalizedName(std::string_view name) {
    icu::UnicodeString value = nfkc(name);
    // The root locale keeps the key independent of the user's language; Turkish rules, for one,
    // lower "I" differently.
    value.toLower(icu::Locale::getRoot());
    std::string result;
    value.toUTF8String(result);
    return result;
}

std::vector<std::uint8_t> referenceWAV(const std::vector<float>& samples) {
    // Two bytes per sample: 24,000 samples give a data size of 48,000 and a RIFF size of 48,036.
    const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> b;
    b.reserve(44 + dataSize);
    for (char c : std::string_view("RIFF")) b.push_back(static_cast<std::uint8_t>(c));
    put32(b, 36 + dataSize);
    for (char c : std::string_view("WAVEfmt ")) b.push_back(static_cast<std::uint8_t>(c));
    put32(b, 16);
    put16(b, 1);
    put16(b, 1);
    put32(b, sampleRate);
    put32(b, sampleRate * 2);
    put16(b, 2);
    put16(b, 16);
    for (char c : std::string_view("data")) b.push_back(static_cast<std::uint8_t>(c));
    put32(b, dataSize);
    for (float x : samples) {
        // The scale is symmetric, so -1 becomes -32,767 and -32,768 is not produced; 0.5 gives
        // 16,383.5, rounded to 16,384. The casts below keep the two's complement bits, so -32,767
        // is stored as 0x8001.
        const double value = x >= 1 ? 32767 : std::round(std::max<double>(x, -1) * 32767);
        put16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
    }
    return b;
}

}  // namespace speechvoice
}  // namespace tessaril
