// Compact JSON in the form the app's stored files and peers read: every "/" written "\/". A "/" in compact
// JSON output can only stand inside a string, so escaping the dumped text is exact.
#pragma once

#include <string>
#include <string_view>

namespace tessaril::platform {

inline std::string withEscapedSlashes(std::string_view json) {
    std::string out;
    out.reserve(json.size() + json.size() / 16);
    for (char c : json) {
        if (c == '/') out += "\\/";
        else out += c;
    }
    return out;
}

}  // namespace tessaril::platform
