#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Clock.hpp"
#include "vault/Records.hpp"

// Small free functions and constants beside the vault store. None touches the database; all are pure
// functions of their arguments (imagePixelDimensions reads a file header) and safe on any thread.
namespace tessaril {

enum class Ordering { ascending, same, descending };

// The 16 lower-case extensions the document pipeline parses.
const std::set<std::string, std::less<>>& parseableFileExtensions();
// The 11 lower-case extensions whose pixel size is read.
const std::set<std::string, std::less<>>& imagePixelDimensionExtensions();
// The 32 ASCII punctuation characters refused in tag names, in their fixed order.
std::string_view tagPunctuationCharacters();
// This run of the app: "<pid>:<UPPER-CASE UUID>", made once per process.
const std::string& processInstanceID();

// "Now" as the database stores it: milliseconds since 1970, rounded to the nearest with halves away
// from zero. Each step of an operation reads the clock again.
std::int64_t nowMilliseconds(const platform::Clock& clock = platform::systemClock());

// Cleans a summary a language model wrote: hidden reasoning blocks, leading labels, bullets and numbering,
// emphasis marks and line breaks are removed; the lines are joined by single spaces.
std::string normalizedSummaryText(std::string_view text);

// The in-memory twin of SQLite's NOCASE collation: UTF-8 bytes compared with only A-Z folded to a-z.
Ordering asciiCaseInsensitiveOrder(std::string_view a, std::string_view b);
// Convenience: true when a sorts strictly before b under asciiCaseInsensitiveOrder.
inline bool asciiCaseInsensitiveLess(std::string_view a, std::string_view b) {
    return asciiCaseInsensitiveOrder(a, b) == Ordering::ascending;
}

struct SemanticLinkJobFilter {
    std::string tableName;
    std::string condition;
    std::vector<std::string> arguments;
    bool operator==(const SemanticLinkJobFilter&) const = default;
};
// The job row of a claimed semantic-link job: the pair table for a pair job, else the item table.
SemanticLinkJobFilter semanticLinkJobFilter(const SemanticLinkJobClaim& claim);

// The pixel size of an image as it is shown (EXIF orientations 5-8 swap width and height), read from the
// file's header without decoding it; nullopt when the extension is not an image extension of
// imagePixelDimensionExtensions (the file is then not opened) or the size cannot be read.
std::optional<std::pair<int, int>> imagePixelDimensions(const std::filesystem::path& file,
                                                        std::string_view lowerCaseExtension);

// True when any scalar of the text is U+0000.
bool containsNULCharacter(std::string_view text);
// True when any byte lies outside 0-9, A-Z, a-z; false for the empty text.
bool containsNonAlphanumericASCII(std::string_view text);
// 999, 1K, 1.1K, 999.9K, 1M, 1.3M ... (negative counts show 0).
std::string compactCountText(std::int64_t count);

}  // namespace tessaril
