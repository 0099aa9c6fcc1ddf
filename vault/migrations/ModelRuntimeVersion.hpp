#pragma once

#include <string_view>

namespace tessaril {

// Names the on-device model runtime of this build and its version. Stored as runtime_version in the
// summary and embedding generations the schema seeds; change it only together with a migration that
// introduces new generations.
inline constexpr std::string_view modelRuntimeVersionTag = "tessaril-cpu-runtime-1";

}  // namespace tessaril
