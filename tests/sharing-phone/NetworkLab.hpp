#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Two network namespaces joined by a veth pair, made for one test and removed afterwards (also when the
// test fails; namespaces left by a crashed run of an earlier process are removed on the next start):
//   server: <serverInterface> 10.77.0.1/24, route to 10.99.0.0/24 over the same link
//   phone:  <phoneInterface>  10.77.0.2/24 to 10.77.0.6/24 (several peers) and 10.99.0.2/24 (a peer address
//           on another private subnet)
// Needs root and iproute2; available() tells whether the machine allows it.
namespace tessaril::test {

class NetworkLab {
public:
    NetworkLab();
    ~NetworkLab();
    NetworkLab(const NetworkLab&) = delete;
    NetworkLab& operator=(const NetworkLab&) = delete;

    static bool available();

    // Moves the calling thread into the namespace (network only).
    static void enter(const std::string& namespaceName);
    // Runs `ip netns exec <namespace> <arguments...>`; true on success.
    static bool exec(const std::string& namespaceName, const std::vector<std::string>& arguments);
    // Gives the phone's link `count` more addresses of its subnet, floodAddress(1) to floodAddress(count)
    // (at most 200); true on success.
    bool addFloodAddresses(int count) const;
    static std::string floodAddress(int i) { return "10.77.0." + std::to_string(6 + i); }

    std::string serverNamespace;
    std::string phoneNamespace;
    std::string serverInterface;
    std::string phoneInterface;
    static constexpr const char* serverAddress = "10.77.0.1";
    static constexpr const char* phoneAddress = "10.77.0.2";
    static constexpr const char* otherSubnetAddress = "10.99.0.2";

private:
    bool created_ = false;
};

// One HTTP exchange from the phone's namespace: what came back before the server closed.
struct HttpReply {
    bool connected = false;
    std::string raw;  // every byte received
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    std::string header(const std::string& name) const;
};

// A TCP connection opened from a namespace, bound to a source address.
class PhoneSocket {
public:
    PhoneSocket(const std::string& namespaceName, const std::string& sourceAddress, std::uint16_t port,
                const std::string& serverAddress = NetworkLab::serverAddress);
    ~PhoneSocket();
    PhoneSocket(const PhoneSocket&) = delete;
    PhoneSocket& operator=(const PhoneSocket&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes);
    // Reads until the peer closes or `timeout` passes.
    HttpReply readReply(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Closes at once, discarding anything unsent (a reset, like a killed client).
    void abort();
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

HttpReply parseReply(const std::string& raw);

}  // namespace tessaril::test
