#include "platform/HttpHead.hpp"

#include <algorithm>

namespace tessaril::platform {

bool httpHeadMayStillEnd(std::string_view received, std::size_t limit) {
    constexpr std::string_view terminator = "\r\n\r\n";
    if (received.size() <= limit) return true;
    // The terminator can only begin in the last three bytes (a whole one would have been found).
    const std::size_t first = received.size() - std::min<std::size_t>(received.size(), terminator.size() - 1);
    for (std::size_t start = first; start <= limit; ++start) {
        if (terminator.substr(0, received.size() - start) == received.substr(start)) return true;
    }
    return false;
}

}  // namespace tessaril::platform
