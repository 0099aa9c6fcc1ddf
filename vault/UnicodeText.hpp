#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Unicode helpers of the vault's file code, all through ICU. Safe on any thread.
namespace tessaril::unicode_text {

// Canonical composition (NFC). Ill-formed UTF-8 bytes are kept exactly; the text around them is composed.
std::string composed(std::string_view text);
// NFC, then the default (locale-independent) lower-casing: the path-key and name-comparison form. Ill-formed
// bytes are kept exactly, so names that differ in them never share a key (and never match a UTF-8 name).
std::string composedLowercased(std::string_view text);
// The default lower-casing alone: the text keeps its own composition. Ill-formed bytes are kept exactly.
std::string lowercased(std::string_view text);
// The number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);
// The first `limit` user-perceived characters of the text (all of it when it has no more).
std::string leadingCharacters(std::string_view text, std::size_t limit);
// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);
// The text with every ill-formed byte sequence replaced by U+FFFD (for showing a name that is not UTF-8).
std::string replacingIllFormedUTF8(std::string_view bytes);
// Negative, zero or positive: a against b in code-point order of their canonical compositions.
int compareCodePoints(std::string_view a, std::string_view b);
// The Finder-like order of names: case ignored, digit runs compared by value, in the app locale.
int localizedStandardCompare(std::string_view a, std::string_view b);
// The system's collation locale as a language tag (LC_ALL, else LC_COLLATE, else LANG, without encoding or
// modifier); empty for C, POSIX or none, which collate by the root rules.
std::string systemCollationLocale();
// The same order of names in the system's collation locale, whatever the interface language. Total: two
// different texts never compare equal (names the collation cannot tell apart, such as "a" and "A", keep
// their byte order), so a listing's order never depends on the order the folder was read in.
int systemLocalizedStandardCompare(std::string_view a, std::string_view b);
// White space and line breaks removed at both ends.
std::string trimmedWhitespaceAndNewlines(std::string_view text);

}  // namespace tessaril::unicode_text
