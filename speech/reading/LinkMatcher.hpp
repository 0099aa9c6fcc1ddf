#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaril::speech {

// The web addresses and e-mail addresses written out in a text (UTF-16, as the note view holds it), as
// (location, length) ranges in order. An address starts with a scheme ("http://", "https://", "ftp://",
// "mailto:") or "www." at a word start and runs to white space; closing punctuation at its end and a closing
// bracket without its opening one are not part of it. An e-mail address is local@domain with a dotted
// domain whose last label has two letters or more.
std::vector<std::pair<int64_t, int64_t>> detectedLinks(std::u16string_view text);

}  // namespace tessaril::speech
