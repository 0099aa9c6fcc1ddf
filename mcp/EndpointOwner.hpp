#pragma once

#include <cstdint>
#include <filesystem>

// Whether an endpoint file still describes a running app. After a crash endpoint.json stays behind, and
// its port may since have been taken by another program; the tool server sends its access token only to
// a port that the recorded process, alive and of this user, is itself listening on.
namespace tessaril::mcp {

// True when `pid` is a live process owned by this user that holds a socket listening on 127.0.0.1:`port`.
// Reads /proc (below `procRoot`, replaceable for tests); any failure to read counts as false.
bool endpointOwnedByLiveProcess(std::int64_t pid, std::uint16_t port,
                                const std::filesystem::path& procRoot = "/proc");

}  // namespace tessaril::mcp
