#pragma once

#include "mcp/TessarilMCP.hpp"

// The tool server's input loop: reads newline-delimited messages from `input` (8 KiB reads), hands
// each decoded line to the session and writes each reply as one sorted JSON line to `output`. Lines
// over 1 MiB are skipped and answered once with "Message exceeds 1 MiB"; a line that is too long or
// does not decode is answered with its request id where that can be read (RequestIdRecovery.hpp).
// Returns 0 at end of input or on a read error.
namespace tessaril::mcp {

inline constexpr std::size_t kMaxMessageBytes = 1048576;

int runInputLoop(TessarilMCP& session, int input, int output);

}  // namespace tessaril::mcp
