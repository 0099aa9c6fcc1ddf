#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaril::platform {

// The first `count` user-perceived characters (extended grapheme clusters, so "e" with a combining accent, a
// flag or a family emoji is one) of a UTF-8 text: a byte prefix of it that never splits a character.
// Ill-formed bytes count one character each and are kept as they are. Safe on any thread.
std::string prefixCharacters(std::string_view text, std::size_t count);

}  // namespace tessaril::platform
