#pragma once

// Test hosts in network namespaces this process makes for itself: a server namespace holding
// 192.168.77.1/24 on a veth whose other end is a client namespace (192.168.77.2 to .7), and a peer
// namespace on another subnet (10.99.0.2/24, routed through the server's 10.99.0.1); the client's link also
// carries 192.168.78.2 and 100.64.0.2. Names are unique per
// process and fixture; everything is deleted in the destructor, also after a failed test. Traffic goes only
// to these namespaces. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessaril::test {

class NetworkLab {
public:
    NetworkLab() {
        static std::atomic<int> counter{0};
        base_ = "ts" + std::to_string(::getpid() % 100000) + "n" + std::to_string(counter++);
        server = base_ + "s";
        client = base_ + "c";
        peer = base_ + "p";
        serverLink = base_ + "a";
        const std::string clientLink = base_ + "b", serverPeerLink = base_ + "e", peerLink = base_ + "f";
        ok_ = run("ip netns add " + server) && run("ip netns add " + client) && run("ip netns add " + peer) &&
              run("ip link add " + serverLink + " type veth peer name " + clientLink) &&
              run("ip link set " + serverLink + " netns " + server) && run("ip link set " + clientLink + " netns " + client) &&
              run("ip link add " + serverPeerLink + " type veth peer name " + peerLink) &&
              run("ip link set " + serverPeerLink + " netns " + server) && run("ip link set " + peerLink + " netns " + peer) &&
              run("ip -n " + server + " link set lo up") && run("ip -n " + client + " link set lo up") &&
              run("ip -n " + peer + " link set lo up") &&
              run("ip -n " + server + " addr add 192.168.77.1/24 dev " + serverLink) &&
              run("ip -n " + server + " addr add 10.99.0.1/24 dev " + serverPeerLink) &&
              run("ip -n " + client + " addr add 192.168.77.2/24 dev " + clientLink) &&
              run("ip -n " + peer + " addr add 10.99.0.2/24 dev " + peerLink);
        for (int host = 3; ok_ && host <= 7; ++host)
            ok_ = run("ip -n " + client + " addr add 192.168.77." + std::to_string(host) + "/24 dev " + clientLink);
        ok_ = ok_ && run("ip -n " + server + " link set " + serverLink + " up") &&
              run("ip -n " + server + " link set " + serverPeerLink + " up") &&
              run("ip -n " + client + " link set " + clientLink + " up") && run("ip -n " + peer + " link set " + peerLink + " up") &&
              run("ip -n " + peer + " route add default via 10.99.0.1") &&
              // Two more sources on the client's link that admission must refuse: another private subnet and a
              // shared (non-private) range; the server routes its answers back over the same link.
              run("ip -n " + client + " addr add 192.168.78.2/24 dev " + clientLink) &&
              run("ip -n " + client + " addr add 100.64.0.2/24 dev " + clientLink) &&
              run("ip -n " + server + " route add 192.168.78.0/24 dev " + serverLink) &&
              run("ip -n " + server + " route add 100.64.0.0/24 dev " + serverLink) &&
              run("ip -n " + client + " route add 192.168.77.0/24 dev " + clientLink + " src 192.168.77.2 metric 5");
    }
    ~NetworkLab() {
        for (const auto& name : {server, client, peer}) run("ip netns del " + name + " 2>/dev/null");
    }
    NetworkLab(const NetworkLab&) = delete;
    NetworkLab& operator=(const NetworkLab&) = delete;

    bool ready() const { return ok_; }

    // Runs `body` on a thread that has entered the namespace; returns when it is done.
    static void runIn(const std::string& ns, const std::function<void()>& body) {
        std::exception_ptr failure;
        std::thread worker([&] {
            try {
                enter(ns);
                body();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
        if (failure) std::rethrow_exception(failure);
    }

    static void enter(const std::string& ns) {
        const std::string path = "/var/run/netns/" + ns;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + path);
        const int result = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        if (result != 0) throw std::runtime_error("setns failed for " + ns);
    }

    // The shell prefix that runs a command in a namespace.
    std::string exec(const std::string& ns) const { return "ip netns exec " + ns + " "; }

    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

    std::string server, client, peer, serverLink;

private:
    std::string base_;
    bool ok_ = false;
};

// One exchange over a raw TCP connection made in the calling thread's namespace.
struct RawExchange {
    bool connected = false;
    bool reset = false;        // the peer reset the connection
    bool ended = false;        // the peer closed or reset the connection (not the reader's time limit)
    std::string received;      // every byte read before the end
    double seconds = 0;        // from connect to the end of the reading
};

// A socket connected from `source` to `destination`; -1 when the connection is refused.
inline int connectFrom(const std::string& source, const std::string& destination, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (!source.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, destination.c_str(), &remote.sin_addr);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the end, a reset, or `limit` seconds.
inline void readAll(int fd, RawExchange& exchange, double limit, std::chrono::steady_clock::time_point start) {
    char buffer[65536];
    while (true) {
        const double left = limit - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            exchange.reset = exchange.reset || errno == ECONNRESET;
            exchange.ended = exchange.ended || errno == ECONNRESET;
            break;
        }
        if (n == 0) {
            exchange.ended = true;
            break;
        }
        exchange.received.append(buffer, static_cast<std::size_t>(n));
    }
    exchange.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline RawExchange exchange(const std::string& bytes, const std::string& source = "192.168.77.2",
                            const std::string& destination = "192.168.77.1", int port = 49821, double limit = 15) {
    RawExchange result;
    const auto start = std::chrono::steady_clock::now();
    int fd = connectFrom(source, destination, port);
    if (fd < 0) return result;
    result.connected = true;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            // A reset that arrives before the request is sent is reported here, not by the read.
            if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) result.reset = true;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    readAll(fd, result, limit, start);
    ::close(fd);
    return result;
}

struct HTTPResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::vector<std::string> headerLines;        // as sent, in order
    std::string body;
    bool complete = false;  // a chunked body ended with its last chunk, or the length was reached
};

inline HTTPResponse parseResponse(const std::string& raw) {
    HTTPResponse response;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12) return response;
    response.status = std::atoi(raw.substr(9, 3).c_str());
    std::size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        auto next = raw.find("\r\n", at);
        std::string line = raw.substr(at, next - at);
        response.headerLines.push_back(line);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        response.headers[name] = line.substr(colon + 2);
        at = next + 2;
    }
    std::string body = raw.substr(end + 4);
    if (response.headers["transfer-encoding"] == "chunked") {
        std::size_t position = 0;
        while (true) {
            auto lineEnd = body.find("\r\n", position);
            if (lineEnd == std::string::npos) break;
            const std::size_t length = std::stoul(body.substr(position, lineEnd - position), nullptr, 16);
            if (length == 0) {
                response.complete = body.compare(lineEnd, 4, "\r\n\r\n") == 0;
                break;
            }
            if (lineEnd + 2 + length + 2 > body.size()) break;
            response.body += body.substr(lineEnd + 2, length);
            position = lineEnd + 2 + length + 2;
        }
    } else {
        response.body = body;
        response.complete = !response.headers.count("content-length") ||
                            std::to_string(body.size()) == response.headers["content-length"];
    }
    return response;
}

}  // namespace tessaril::test
