#pragma once

#include <cstdint>
#include <filesystem>

// Whether the port an endpoint file names is listened on by this user. After a crash endpoint.json stays
// behind, and its port may since have been taken by a program of another user of the machine; the tool
// server sends its access token only to a listener of its own user (who can read the access file anyway).
namespace tessaril::mcp {

// True when `netTable` (a /proc net/tcp table, replaceable for tests) lists a socket listening on
// 127.0.0.1:`port` that belongs to this process's effective user. Any failure to read counts as false.
bool endpointListenerOwnedByUser(std::uint16_t port, const std::filesystem::path& netTable = "/proc/net/tcp");

}  // namespace tessaril::mcp
