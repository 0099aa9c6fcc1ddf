#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// The find rule of the detail area's search: case is ignored; accents and character width count; a
// precomposed letter and its decomposed form match each other; the query is plain text. A match begins and
// ends on character (grapheme cluster) boundaries, so "e" does not match the "e" of "e" + combining accent.
// Matches are returned in order and never overlap (each search goes on after the previous match).
//
// Offsets are UTF-16 units. Pure; any thread.
namespace tessaril {

struct TextMatch {
    std::size_t location = 0;
    std::size_t length = 0;
    bool operator==(const TextMatch&) const = default;
};

std::vector<TextMatch> findTextMatches(std::u16string_view text, std::u16string_view query);

}  // namespace tessaril
