#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace tessaril::platform {

// Replaces `path` with `bytes` so that readers see either the old or the new file, never a mix:
// the bytes go to a temporary name in the same folder, are flushed to disk, then renamed over the
// target, and the folder entry is flushed too. Throws std::system_error; a failed write leaves the
// old file untouched and no temporary file behind.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

}  // namespace tessaril::platform
