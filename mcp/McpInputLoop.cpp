/*
 * Runs the message loop between a client and one TessarilMCP session over two file descriptors.
 * Bytes are collected into a line until a newline completes it; the line is then decoded, handled
 * by the session and answered before the next byte is looked at, so replies keep the order of the
 * requests. A line that grows too long switches the loop to discarding, where a scanner follows
 * the bytes for the request id until the newline arrives.
 */
#include "mcp/McpInputLoop.hpp"

#include <unistd.h>

#include <cerrno>

#include "mcp/RequestIdRecovery.hpp"

namespace tessaril::mcp {
namespace {

// A reply that cannot be encoded is left out entirely, so no partial line reaches the client.
void writeReply(int output, const assistant::AIJSON& reply) {
    std::string line;
    try {
        line = reply.sortedJSONString();
    } catch (const assistant::AIJSON::EncodingError&) {
        return;
    }
    line += '\n';
    std::size_t written = 0;
    // write may accept only part of a long reply, so the loop continues from the first unsent
    // byte.
    while (written < line.size()) {
        ssize_t n = ::write(output, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // dropped silently
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

int runInputLoop(TessarilMCP& session, int input, int output) {
    std::string line;
    bool discarding = false;
    // Reads the id of an over-long line from its bytes as they pass, none of them kept.
    TopLevelIdScanner skippedLine;
    char buffer[8192];
    for (;;) {
        ssize_t received = ::read(input, buffer, sizeof buffer);
        if (received < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        // A newline alone completes a message: bytes still held in line at end of input are not
        // handled.
        if (received == 0) return 0;
        for (ssize_t i = 0; i < received; ++i) {
            char byte = buffer[i];
            if (byte == '\n') {
                if (discarding) {
                    writeReply(output, TessarilMCP::errorReply(skippedLine.id(), -32600, "Message exceeds 1 MiB"));
                } else if (!line.empty()) {
                    auto message = assistant::AIJSON::decode(line);
                    if (!message) {
                        writeReply(output,
                                   TessarilMCP::errorReply(requestIdOfUndecodableLine(line), -32700, "Invalid JSON"));
                    } else if (auto reply = session.handleMessage(*message)) {
                        writeReply(output, *reply);
                    }
                }
                line.clear();
                discarding = false;
            } else if (discarding) {
                // The rest of an over-long line is skipped, looked at only for its id.
                skippedLine.feed(std::string_view(&byte, 1));
            } else {
                line += byte;
                // A line of exactly 1048576 bytes is still accepted; the next byte starts
                // discarding. The scanner is replaced first, since it may hold the state of an
                // earlier long line, and is given the collected bytes before they are dropped.
                if (line.size() > kMaxMessageBytes) {
                    skippedLine = TopLevelIdScanner();
                    skippedLine.feed(line);
                    line.clear();
                    line.shrink_to_fit();
                    discarding = true;
                }
            }
        }
    }
}

}  // namespace tessaril::mcp
