#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Unicode helpers of the semantic index (ICU underneath). "Characters" are user-perceived characters:
// extended grapheme clusters.
namespace tessaril::semantic::text {

// A UTF-8 text with the byte offset of every character boundary (count() + 1 entries).
class Characters {
public:
    explicit Characters(std::string_view text);
    std::size_t count() const { return boundaries_.size() - 1; }
    std::size_t byteOffset(std::size_t index) const { return boundaries_[index]; }
    std::string_view character(std::size_t index) const {
        return text_.substr(boundaries_[index], boundaries_[index + 1] - boundaries_[index]);
    }
    // Characters [start, end).
    std::string_view slice(std::size_t start, std::size_t end) const {
        return text_.substr(boundaries_[start], boundaries_[end] - boundaries_[start]);
    }
    // The character index that starts at the byte offset (the next one when the offset falls inside one).
    std::size_t indexAtByte(std::size_t byteOffset) const;
    bool isLineFeed(std::size_t index) const { return character(index) == "\n"; }
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
    std::vector<std::size_t> boundaries_;
};

std::size_t characterCount(std::string_view text);
// The first `count` characters of the text.
std::string prefixCharacters(std::string_view text, std::size_t count);

// White space: Unicode space separators (Zs) and the tab.
bool isWhiteSpace(std::string_view character);
// White space and line ends: category Z, U+000A to U+000D and U+0085.
bool isWhiteSpaceOrLineEnd(std::string_view character);
// Trims characters of the set from both ends.
std::string trimWhiteSpace(std::string_view text);
std::string trimWhiteSpaceAndLineEnds(std::string_view text);

// SHA-256 of the UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

}  // namespace tessaril::semantic::text
