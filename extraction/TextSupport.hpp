#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unicode helpers shared by the extraction routes (all on ICU; UTF-8 in and out).
namespace tessaril::extraction::text {

// "\r\n" -> "\n", then any remaining "\r" -> "\n".
std::string normalizeNewlines(std::string_view text);
// Whitespace and newlines (Unicode Z*, U+0009–U+000D, U+0085) removed at both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);
// Spaces and tabs removed at both ends.
std::string trimSpacesAndTabs(std::string_view text);
// Splits at every newline-class character (U+000A–U+000D, U+0085, U+2028, U+2029), keeping empty pieces.
std::vector<std::string> splitNewlines(std::string_view text);
// Splits at "\n" only, keeping empty pieces.
std::vector<std::string> splitLines(std::string_view text);
std::string join(const std::vector<std::string>& pieces, std::string_view separator);
// User-perceived characters (extended grapheme clusters).
std::int64_t characterCount(std::string_view text);
// The first `count` user-perceived characters.
std::string prefixCharacters(std::string_view text, std::int64_t count);
// Canonical composition (NFC).
std::string nfc(std::string_view text);
bool isValidUTF8(std::string_view bytes);
// Decodes UTF-8, replacing invalid sequences by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);
// Decodes bytes in an unknown legacy encoding (ICU's detector); nothing when no encoding fits.
std::optional<std::string> decodeDetectingEncoding(std::string_view bytes);
// Converts bytes of a named ICU charset to UTF-8; nothing when the converter is unknown.
std::optional<std::string> decodeCharset(std::string_view bytes, const char* charset);
// A double in its shortest round-trip decimal form, never with an exponent and always with a fractional part:
// 1920.0, 0.5, 1700000000.25.
std::string shortestDecimal(double value);
// Lower-case hex SHA-256 of bytes.
std::string sha256Hex(std::string_view bytes);
// The dominant language of a text (its first 8000 characters): "en", "zh-Hans", "zh-Hant", …, or "und".
std::string dominantLanguageCode(std::string_view text);
// The same, with whether the recogniser holds its answer reliable (short texts often are not).
struct RecognisedLanguage {
    std::string code;
    bool reliable = false;
};
RecognisedLanguage recogniseDominantLanguage(std::string_view text);

}  // namespace tessaril::extraction::text
