#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Hand-written scanners for the few patterns the note parser applies to single lines. Each one gives
// exactly the result of the ICU regular expression named beside it (leftmost match, backtracking order,
// ICU's `\s`, `\d` and `.`), but in time and memory linear in the line and without recursion, so a line
// of any length (a pasted data: image, a long HTML tag) is safe. Pure functions, any thread.
namespace tessaril::markdown_scan {

// One found image reference: byte offsets into the line.
struct ImageMatch {
    std::size_t start = 0;             // the "!"
    std::size_t destinationStart = 0;  // capture group 1
    std::size_t destinationLength = 0;
};

// Every non-overlapping match of !\[(?:\\.|[^\]])*\]\((<[^>]+>|(?:\\.|[^)])+)\) from left to right.
std::vector<ImageMatch> imageMatches(std::string_view line);

// The seven plain-text replacements, each applied to the whole line:
//   !\[([^\]]*)\]\([^\)]*\)  ->  $1
std::string replaceImagesWithAlt(std::string_view line);
//   \[([^\]]+)\]\([^\)]*\)  ->  $1
std::string replaceLinksWithText(std::string_view line);
//   ^\s{0,3}#{1,6}\s+  ->  (nothing)
std::string removeHeadingMarker(std::string_view line);
//   ^\s*>\s?  ->  (nothing)
std::string removeQuoteMarker(std::string_view line);
//   ^\s*(?:[-+*]|\d+[.)])\s+  ->  (nothing)
std::string removeListMarker(std::string_view line);
//   <[^>]+>  ->  (nothing)
std::string removeTags(std::string_view line);
//   (\*\*|__|~~|`|\*|_)  ->  (nothing)
std::string removeEmphasisMarks(std::string_view line);

// Every run of three or more "\n" becomes "\n\n".
std::string collapseBlankRuns(std::string_view text);

// ^[A-Za-z][A-Za-z0-9+.\-]*:  (a URL scheme at the start)
bool hasURLScheme(std::string_view text);

}  // namespace tessaril::markdown_scan
