/*
 * Cleans, splits, measures, decodes and identifies text for the extraction routes. Decoding comes
 * first: ICU's UTF-8 macros walk the bytes and report an ill-formed sequence as a negative
 * character, which each function here handles in its own way. Language recognition builds on the
 * other helpers, since it cuts a sample, repairs it, asks CLD2 and settles the Chinese script by
 * counting characters. The ICU break iterator and transliterators are costly to make, so each
 * thread keeps its own and no locking is needed.
 */
#include "extraction/TextSupport.hpp"
#include "platform/HexDigits.hpp"

#include <charconv>

#include "platform/Characters.hpp"

#include <openssl/evp.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <compact_lang_det.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tessaril::extraction::text {
namespace {

bool isWhitespaceOrNewline(UChar32 c) {
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const auto category = u_charType(c);
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

// Unlike isWhitespaceOrNewline this leaves out spaces and tabs, so a line is never split inside.
bool isNewlineClass(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string normalizeNewlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // The "\n" of a "\r\n" pair is skipped because the "\r" has already produced one:
            // "a\r\nb\rc" becomes "a\nb\nc".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    int32_t start = 0, end = static_cast<int32_t>(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    while (start < end) {
        int32_t i = start;
        UChar32 c;
        U8_NEXT(s, i, end, c);
        // An ill-formed byte is not whitespace, so trimming stops there and the byte stays in the
        // result.
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        start = i;
    }
    // The backward walk stops at start, so a text of nothing but whitespace ends as an empty
    // string.
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(s, start, i, c);
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        end = i;
    }
    return std::string(text.substr(start, end - start));
}

std::string trimSpacesAndTabs(std::string_view text) {
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    return std::string(text.substr(a, b - a));
}

// Each newline character ends a piece, so "a\r\nb" gives "a", an empty piece and "b". Callers that
// want only real lines skip the empty ones. The result has at least one piece, even for empty
// text.
std::vector<std::string> splitNewlines(std::string_view text) {
    std::vector<std::string> pieces;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t pieceStart = 0, i = 0;
    while (i < length) {
        int32_t before = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && isNewlineClass(c)) {
            pieces.emplace_back(text.substr(pieceStart, before - pieceStart));
            pieceStart = i;
        }
    }
    // What follows the last newline is a piece too, empty when the text ends with one.
    pieces.emplace_back(text.substr(pieceStart));
    return pieces;
}

// A "\r" before the "\n" stays at the end of its piece; text with mixed line ends goes through
// normalizeNewlines first if that matters.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t at = text.find('\n', start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out.append(separator);
        out.append(pieces[i]);
    }
    return out;
}

namespace {

bool isASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// One character break iterator per thread: making one is far dearer than using it.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // A failed creation leaves null for the rest of the thread's life, and characterCount then
        // falls back to the byte count.
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return iterator.get();
}

}  // namespace

// ASCII text is counted without ICU. If ICU cannot be used, the result is the length in bytes,
// which is too high for text outside ASCII but never zero for text that has content.
std::int64_t characterCount(std::string_view text) {
    if (text.empty()) return 0;
    if (isASCII(text)) {
        // In ASCII every byte is one character, except that "\r\n" is one.
        std::int64_t count = static_cast<std::int64_t>(text.size());
        for (size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\r' && text[i + 1] == '\n') --count;
        return count;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::BreakIterator* it = characterIterator();
    if (!it) return static_cast<std::int64_t>(text.size());
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return static_cast<std::int64_t>(text.size());
    // The iterator is shared by all calls on this thread and still refers to the previous text, so
    // it must be given the new one before it moves.
    it->setText(ut, status);
    std::int64_t count = 0;
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++count;
    utext_close(ut);
    return count;
}

std::string prefixCharacters(std::string_view text, std::int64_t count) {
    // A negative count must stop here, since the cast below would turn it into a huge unsigned
    // number and return the whole text.
    if (count <= 0) return {};
    return platform::prefixCharacters(text, static_cast<std::size_t>(count));
}

// Two spellings of one text, such as "é" as one character or as "e" with a combining accent,
// become equal bytes here, so they can be compared or put in a set. If ICU fails, the text comes
// back unchanged.
std::string nfc(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normalized = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

// Empty input is valid. Overlong forms and encoded surrogates are refused along with stray bytes,
// because U8_NEXT reports them all as negative.
bool isValidUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string decodeUTF8Lossy(std::string_view bytes) {
    // Valid text, the usual case, is returned as it is, without building a second copy piece by
    // piece.
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out.append("\xEF\xBF\xBD");
        } else {
            // Good sequences are copied as bytes, so only the damaged places change: "a", the byte
            // FF and "b" become "a", U+FFFD and "b".
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

// A result does not prove that the charset was right: ICU's converters by default put a
// substitution character where bytes do not fit, rather than fail.
std::optional<std::string> decodeCharset(std::string_view bytes, const char* charset) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset, &status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), converter, status);
    // The converter is closed before the status is looked at, so that it is released on the
    // failing path as well.
    ucnv_close(converter);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    decoded.toUTF8String(out);
    return out;
}

std::optional<std::string> decodeDetectingEncoding(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    UCharsetDetector* detector = ucsdet_open(&status);
    if (U_FAILURE(status)) return std::nullopt;
    // The detector keeps a pointer to these bytes and makes no copy, so they must stay in place
    // until it is closed.
    ucsdet_setText(detector, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    const UCharsetMatch* match = ucsdet_detect(detector, &status);
    std::optional<std::string> result;
    if (U_SUCCESS(status) && match) {
        const char* name = ucsdet_getName(match, &status);
        const int32_t confidence = ucsdet_getConfidence(match, &status);
        // ICU's confidence runs from 0 to 100; any match above zero is taken, so the answer can be
        // a weak guess for short input.
        if (U_SUCCESS(status) && name && confidence > 0) {
            // GB18030 is a superset of GBK and GB2312; decode with it whatever subset the detector names.
            std::string charset = name;
            if (charset == "GB18030" || charset == "GB2312" || charset == "GBK") charset = "GB18030";
            result = decodeCharset(bytes, charset.c_str());
        }
    }
    // The match and its name belong to the detector, so it is closed only after decoding is done.
    ucsdet_close(detector);
    return result;
}

std::string shortestDecimal(double value) {
    // Fixed notation can be long: the largest double has 309 digits before the point and the
    // smallest about 324 places after it, so 400 bytes hold either.
    char buffer[400];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text = error == std::errc() ? std::string(buffer, end) : std::to_string(value);
    // Whole numbers come out of to_chars without a point, so 1920 becomes "1920.0" here.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// A failed digest throws, so that no caller can store or compare an incomplete hash.
std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return platform::sha256HexDigits(digest, length);
}

namespace {

// The Chinese script a text is written in, from its characters: those that only the Simplified form uses
// (the Simplified-to-Traditional conversion changes them) against those that only the Traditional form uses.
// None when neither kind occurs.
std::optional<std::string> chineseScriptOf(const std::string& text) {
    struct Converters {
        std::unique_ptr<icu::Transliterator> toTraditional, toSimplified;
    };
    // Made once per thread at first use. If either converter cannot be made, this thread gets no
    // answer from here and the caller falls back to CLD2's own code.
    thread_local Converters converters = [] {
        Converters made;
        UErrorCode status = U_ZERO_ERROR;
        made.toTraditional.reset(icu::Transliterator::createInstance("Hans-Hant", UTRANS_FORWARD, status));
        status = U_ZERO_ERROR;
        made.toSimplified.reset(icu::Transliterator::createInstance("Hant-Hans", UTRANS_FORWARD, status));
        return made;
    }();
    if (!converters.toTraditional || !converters.toSimplified) return std::nullopt;
    // Counting first means that each distinct character is converted only once, however often it
    // occurs.
    std::map<UChar32, int> counts;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) ++counts[c];
    }
    long simplified = 0, traditional = 0;
    for (const auto& [character, count] : counts) {
        const icu::UnicodeString original(character);
        icu::UnicodeString asTraditional(original), asSimplified(original);
        converters.toTraditional->transliterate(asTraditional);
        converters.toSimplified->transliterate(asSimplified);
        // A character counts when one conversion changes it and the other leaves it alone: 国
        // becomes 國 and counts as Simplified, 國 becomes 国 and counts as Traditional, and 人 stays
        // the same in both and counts for neither.
        const bool simplifiedOnly = asTraditional != original && asSimplified == original;
        const bool traditionalOnly = asSimplified != original && asTraditional == original;
        if (simplifiedOnly) simplified += count;
        if (traditionalOnly) traditional += count;
    }
    if (simplified == 0 && traditional == 0) return std::nullopt;
    // A tie goes to Simplified.
    return traditional > simplified ? "zh-Hant" : "zh-Hans";
}

}  // namespace

RecognisedLanguage recogniseDominantLanguage(std::string_view text) {
    // The sample is cut before it is decoded, so the work stays bounded for long documents, and
    // CLD2 gets well-formed UTF-8.
    const std::string sample = decodeUTF8Lossy(prefixCharacters(text, 8000));
    if (trimWhitespaceAndNewlines(sample).empty()) return {"und", false};
    bool reliable = false;
    // The argument true tells CLD2 that the sample is plain text, so it does not look for HTML
    // tags to skip.
    const CLD2::Language language =
        CLD2::DetectLanguage(sample.data(), static_cast<int>(sample.size()), true, &reliable);
    if (language == CLD2::UNKNOWN_LANGUAGE) return {"und", false};
    std::string code = CLD2::LanguageCode(language);
    // CLD2's codes for unknown languages are folded into "und", so callers have one value to test.
    if (code.empty() || code == "un" || code == "xx") return {"und", false};
    if (code == "zh" || code == "zh-Hant") {
        // Which Chinese is decided by the characters themselves, so that the same text gets the same
        // language whatever other words (page markers, Latin names) stand around it.
        return {chineseScriptOf(sample).value_or(code == "zh" ? "zh-Hans" : "zh-Hant"), reliable};
    }
    return {code, reliable};
}

std::string dominantLanguageCode(std::string_view text) { return recogniseDominantLanguage(text).code; }

}  // namespace tessaril::extraction::text
