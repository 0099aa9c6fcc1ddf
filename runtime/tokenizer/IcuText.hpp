#pragma once

// ICU glue for the tokenizer: UTF-8 conversions, Unicode white space and a compiled regular
// expression that reports matches as UTF-8 byte ranges.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/regex.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

namespace tessaril::tokenizer::detail {

inline icu::StringPiece toStringPiece(std::string_view text) {
    return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

std::string toUtf8(const icu::UnicodeString& text);

bool isWhitespace(char32_t cp);
// Position of the first non-white-space character at or after pos (valid UTF-8 expected).
std::size_t skipWhitespaceForward(std::string_view text, std::size_t pos);
// End of the text once trailing white space before `end` is removed.
std::size_t skipWhitespaceBackward(std::string_view text, std::size_t end);

class IcuRegex {
public:
    explicit IcuRegex(const std::string& pattern);
    // Non-empty matches, left to right, as [begin, end) byte offsets into text (valid UTF-8).
    std::vector<std::pair<std::size_t, std::size_t>> findAll(std::string_view text) const;

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace tessaril::tokenizer::detail
