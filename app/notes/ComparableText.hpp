#pragma once

#include <string>
#include <string_view>

// "The words" of a passage for text tidying: the UTF-8 text without white space and without the 23 marks
// tidying may add, move or drop (，。！？；：、,.!?;:…—–-“”‘’"'). Tidying accepts a result only when the
// comparable texts of the old and the new passage are equal. Pure; any thread. Invalid UTF-8 bytes are kept.
namespace tessaril {

std::string comparableText(std::string_view text);
// The same test under the name the tidying runs use.
inline std::string organizationContentSignature(std::string_view text) { return comparableText(text); }

}  // namespace tessaril
