#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Reader of ".strings" string tables: the old-style property-list dictionary
//
//     /* comment */
//     "key" = "value";   // comment
//     bare_key = "value";
//     "key";             (shorthand for "key" = "key")
//
// Quoted strings understand \" \\ \n \t \r \0, \a \b \f \v, \uXXXX and \UXXXX (UTF-16 units, surrogate
// pairs joined), octal \NNN, and pass any other escaped character through. The bytes may be UTF-8 (with or
// without a byte-order mark) or UTF-16 with a byte-order mark. Everything is returned as UTF-8.
//
// The table is all or nothing: a syntax error, an unterminated string or a malformed encoding makes the
// whole file unusable (nullopt), as a property-list reader would refuse it. A key given twice keeps its
// last value. Thread-safe (pure functions).
namespace tessaril::l10n {

using StringTable = std::map<std::string, std::string, std::less<>>;

// Parses the text of a strings file; nullopt when it is not a dictionary of strings.
std::optional<StringTable> parseStringsFile(std::string_view bytes);

// Reads and parses a strings file; nullopt when it cannot be read or parsed. Files above 16 MiB are refused.
std::optional<StringTable> readStringsFile(const std::filesystem::path& path);

// Writes `value` as a quoted, escaped strings-file literal (used by tests and tools).
std::string quotedStringsLiteral(std::string_view value);

}  // namespace tessaril::l10n
