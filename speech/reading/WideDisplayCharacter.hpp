#pragma once

#include <string_view>

namespace tessaril::speech {

// True when a user-perceived character (UTF-8) takes two display columns: East Asian wide and full-width
// characters, emoji presentation and the emoji variation selector. Any qualifying scalar of the text
// counts; empty text gives false.
bool isWideDisplayCharacter(std::string_view character);

}  // namespace tessaril::speech
