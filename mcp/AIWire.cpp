/*
 * Performs one blocking request and reply over a fresh loopback connection. Failures are sorted by
 * how far the exchange got: before the connection stands it is connect, while a broken transfer is
 * responseLost because the app may already have acted on the request. Text that cannot be encoded,
 * decoded or kept within the line limit is invalid.
 */
#include "mcp/AIWire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tessaril::mcp::AIWire {
namespace {

// Owns the descriptor, so every throw and return in send closes it. Copying is deleted because two
// owners would close it twice.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

assistant::AIJSON send(std::uint16_t port, const assistant::AIJSON& request, std::chrono::seconds timeout) {
    Socket socket;
    if (socket.fd() < 0) throw WireError(WireErrorCode::connect);
    // Applies to each blocking call, not to the exchange as a whole; an expired receive ends as
    // responseLost. Zero would mean waiting without limit.
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected;
    do {
        connected = ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) throw WireError(WireErrorCode::connect);

    // The size is checked once the app is reached, so an app that is not running is opened first; an
    // oversized request is never sent.
    std::string line;
    try {
        line = request.sortedJSONString();
    } catch (const assistant::AIJSON::EncodingError&) {
        throw WireError(WireErrorCode::invalid);
    }
    line += '\n';
    // The limit includes the newline added above.
    if (line.size() > kMaxLineBytes) throw WireError(WireErrorCode::invalid);

    std::size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL: a connection the app has closed must not kill the tool server.
        ssize_t n = ::send(socket.fd(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw WireError(WireErrorCode::responseLost);
        sent += static_cast<std::size_t>(n);
    }

    std::string reply;
    char chunk[8192];
    for (;;) {
        if (reply.size() >= kMaxLineBytes) throw WireError(WireErrorCode::invalid);
        std::size_t want = std::min(sizeof chunk, kMaxLineBytes - reply.size());
        ssize_t n = ::recv(socket.fd(), chunk, want, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the app closed the connection before finishing its line.
        if (n <= 0) throw WireError(WireErrorCode::responseLost);
        std::size_t before = reply.size();
        reply.append(chunk, static_cast<std::size_t>(n));
        // Earlier chunks held no newline, so only the new bytes are searched.
        std::size_t lineEnd = reply.find('\n', before);
        if (lineEnd != std::string::npos) {
            auto value = assistant::AIJSON::decode(std::string_view(reply).substr(0, lineEnd));
            if (!value) throw WireError(WireErrorCode::invalid);
            return std::move(*value);
        }
    }
}

}  // namespace tessaril::mcp::AIWire
