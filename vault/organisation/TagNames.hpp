#pragma once

#include "vault/model/QueryPlan.hpp"  // graphemeCount

#include <string>
#include <string_view>

// Tag names: the check a name must pass and the folded key that makes names unique.
namespace tessaril {

// Trims U+0020 at both ends, composes to NFC and checks the character rules; returns the name to store.
// Throws TagNameIssueError (empty, tooLong, invalidCharacters).
std::string validatedTagName(std::string_view text);

// The unique key of a validated name: case and diacritics folded in the user's system locale (non-spacing
// marks removed, then Unicode case folding, with the Turkic mapping of I in Turkish and Azeri), then NFC.
std::string normalizedTagName(std::string_view validatedName);

// Whether the user's system locale for case mapping (LC_ALL, else LC_CTYPE, else LANG) is Turkish or Azeri:
// the only languages whose case folding differs from the default one.
bool tagNameFoldingIsTurkic();

// The text without Unicode white space (line breaks included) at both ends.
std::string trimmedWhitespace(std::string_view text);

}  // namespace tessaril
