#include "mcp/McpInputLoop.hpp"

#include "mcp/RequestIDScanner.hpp"

#include <unistd.h>

#include <cerrno>

namespace tessaril::mcp {
namespace {

void writeReply(int output, const assistant::AIJSON& reply) {
    std::string line;
    try {
        line = reply.sortedJSONString();
    } catch (const assistant::AIJSON::EncodingError&) {
        return;
    }
    line += '\n';
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(output, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // dropped silently
        written += static_cast<std::size_t>(n);
    }
}

// The decoder's reason without its exception prefix and without the echo of the text read ("last read"),
// which can be as long as the message.
std::string decodeFailureReason(const std::string& error) {
    std::string reason = error;
    if (reason.rfind("[json.exception.", 0) == 0) {
        const auto close = reason.find("] ");
        if (close != std::string::npos) reason.erase(0, close + 2);
    }
    if (const auto echo = reason.find("; last read"); echo != std::string::npos) reason.erase(echo);
    if (reason.size() > 300) reason.resize(300);
    return reason.empty() ? std::string("malformed text") : reason;
}

assistant::AIJSON scannedID(const RequestIDScanner& scanner) {
    return scanner.requestID().value_or(assistant::AIJSON());
}

}  // namespace

int runInputLoop(TessarilMCP& session, int input, int output) {
    std::string line;
    bool discarding = false;
    // Follows an oversized line past what is kept, so that its reply can carry the request's id.
    RequestIDScanner oversized;
    char buffer[8192];
    for (;;) {
        ssize_t received = ::read(input, buffer, sizeof buffer);
        if (received < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (received == 0) return 0;
        for (ssize_t i = 0; i < received; ++i) {
            char byte = buffer[i];
            if (byte == '\n') {
                if (discarding) {
                    writeReply(output, TessarilMCP::errorReply(scannedID(oversized), -32600, "Message exceeds 1 MiB"));
                    oversized = RequestIDScanner();
                } else if (!line.empty()) {
                    std::string error;
                    auto message = assistant::AIJSON::decode(line, &error);
                    if (!message) {
                        RequestIDScanner scanner;
                        scanner.feed(line);
                        writeReply(output, TessarilMCP::errorReply(scannedID(scanner), -32700,
                                                                   "Invalid JSON: " + decodeFailureReason(error)));
                    } else if (auto reply = session.handleMessage(*message)) {
                        writeReply(output, *reply);
                    }
                }
                line.clear();
                discarding = false;
            } else if (discarding) {
                oversized.feed(std::string_view(&buffer[i], 1));
            } else {
                line += byte;
                if (line.size() > kMaxMessageBytes) {
                    oversized.feed(line);
                    line.clear();
                    line.shrink_to_fit();
                    discarding = true;
                }
            }
        }
    }
}

}  // namespace tessaril::mcp
