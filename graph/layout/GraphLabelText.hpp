#pragma once

#include <string>
#include <string_view>

namespace tessaril::graph {

// The name a node's label shows: whole up to 24 user-perceived characters, else the first 11, "…" and the
// last 10. Cuts fall between characters, never inside an emoji or a combining sequence.
std::string graphShortName(std::string_view name);

}  // namespace tessaril::graph
