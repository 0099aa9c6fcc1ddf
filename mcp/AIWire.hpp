#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "assistant/wire/AIJSON.hpp"

// The client side of the loopback wire: one TCP connection to 127.0.0.1, one sorted JSON request line
// out, one JSON reply line back. Blocking; used on the tool server's only thread.
namespace tessaril::mcp::AIWire {

enum class WireErrorCode {
    connect,          // nothing reached the app
    responseLost,     // the request may have reached the app, but no complete reply came back
    invalid,          // the exchange broke the wire rules (a request line over the limit is never sent)
};

struct WireError : std::runtime_error {
    explicit WireError(WireErrorCode code) : std::runtime_error("assistant wire error"), code(code) {}
    WireErrorCode code;
};

inline constexpr std::size_t kMaxLineBytes = 1048576;

// Sends `request` to the endpoint at `port` and returns the decoded reply. Throws WireError.
assistant::AIJSON send(std::uint16_t port, const assistant::AIJSON& request,
                       std::chrono::seconds timeout = std::chrono::seconds(35));

}  // namespace tessaril::mcp::AIWire
