#pragma once

// Folding for keyword matching: case- and diacritic-insensitive comparison of search terms with stored texts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::search_folding {

// Each code point of the text decomposed (NFD), case-folded (full folding) and stripped of non-spacing marks;
// malformed UTF-8 reads as U+FFFD. `origin[k]` is the byte offset in the source of the code point that gave
// `text[k]`.
struct FoldedText {
    std::u32string text;
    std::vector<std::size_t> origin;
};

FoldedText fold(std::string_view source);

// A stored text prepared for repeated term look-ups. An ASCII text is kept as its lower-case bytes (its fold,
// with every origin its own offset); any other text as its full fold.
class SearchableText {
public:
    explicit SearchableText(std::string_view source);
    // Byte offset in the source of the first occurrence of the folded term; nothing for an empty term.
    std::optional<std::size_t> firstOccurrence(const std::u32string& foldedTerm) const;

private:
    bool ascii_ = true;
    std::string lowered_;
    FoldedText folded_;
};

}  // namespace tessaril::search_folding
