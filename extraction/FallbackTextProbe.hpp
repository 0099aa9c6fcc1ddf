#pragma once

// Whether a file of no known kind reads as text, and the text itself: at most the first 512 KiB are read, the
// encoding is UTF-16 when the file starts with either byte-order mark and UTF-8 otherwise, and control
// characters other than tab, line feed and carriage return mean "not text". Also the language a file name
// asks the code preview to colour as, and the line count of its gutter. Any thread; blocking file input.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaril::extraction {

inline constexpr std::size_t kFallbackTextReadLimit = 524'288;

namespace FallbackTextProbe {

struct Result {
    std::string text;  // UTF-8
    bool isTruncated = false;
};

// The decoded text, nothing when the file is not text; throws std::system_error when the file cannot be
// opened or read.
std::optional<Result> probe(const std::filesystem::path& url);
// The same test over bytes already read (`truncated`: the bytes are the start of a longer file).
std::optional<Result> probeBytes(std::string bytes, bool truncated);

}  // namespace FallbackTextProbe

// "dockerfile" for a file named so (any letter case), else the language of its lower-cased extension from
// the code preview's table, else nothing. Only the name decides.
std::optional<std::string> codeLanguage(const std::filesystem::path& url);

// 1 plus the number of characters ending in a line break (LF, VT, FF, CR, NEL, LS, PS); CR LF counts once.
std::size_t previewLineCount(const std::string& utf8Text);

}  // namespace tessaril::extraction
