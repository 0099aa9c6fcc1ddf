#pragma once

#include <cstddef>
#include <string_view>

namespace tessaril::platform {

// Whether the bytes received so far, which hold no blank line yet, could still grow into a request head that
// ends ("\r\n\r\n" begins) at or before `limit` bytes. A reader refuses the head as too large only once this is
// false, so a head that fits is never refused because its last line break arrived in two pieces.
bool httpHeadMayStillEnd(std::string_view received, std::size_t limit);

}  // namespace tessaril::platform
