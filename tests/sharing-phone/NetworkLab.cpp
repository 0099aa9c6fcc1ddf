#include "tests/sharing-phone/NetworkLab.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/Process.hpp"

namespace tessaril::test {
namespace {

constexpr const char* prefix = "tphone";
std::atomic<int> labCounter{0};

bool run(const std::vector<std::string>& arguments) {
    auto result = platform::runProcess(arguments);
    return result.succeeded();
}

// Namespaces of this kind whose creating process no longer runs.
void removeStaleNamespaces() {
    auto result = platform::runProcess({"ip", "netns", "list"});
    if (!result.succeeded()) return;
    std::size_t start = 0;
    const std::string& out = result.standardOutput;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        line = line.substr(0, line.find(' '));
        if (line.rfind(prefix, 0) != 0) continue;
        const auto dash = line.find('-');
        if (dash == std::string::npos) continue;
        const int pid = std::atoi(line.c_str() + std::strlen(prefix));
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) run({"ip", "netns", "del", line});
    }
}

}  // namespace

bool NetworkLab::available() {
    if (::geteuid() != 0) return false;
    return run({"ip", "-V"});
}

NetworkLab::NetworkLab() {
    removeStaleNamespaces();
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(labCounter++);
    serverNamespace = std::string(prefix) + tag + "-s";
    phoneNamespace = std::string(prefix) + tag + "-p";
    const std::string shortTag = std::to_string(::getpid() % 100000) + std::to_string(labCounter.load() % 100);
    serverInterface = "vs" + shortTag;
    phoneInterface = "vp" + shortTag;
    created_ = true;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", serverNamespace},
        {"ip", "netns", "add", phoneNamespace},
        {"ip", "link", "add", serverInterface, "netns", serverNamespace, "type", "veth", "peer", "name", phoneInterface,
         "netns", phoneNamespace},
        {"ip", "-n", serverNamespace, "link", "set", "lo", "up"},
        {"ip", "-n", phoneNamespace, "link", "set", "lo", "up"},
        {"ip", "-n", serverNamespace, "addr", "add", std::string(serverAddress) + "/24", "dev", serverInterface},
        {"ip", "-n", phoneNamespace, "addr", "add", std::string(phoneAddress) + "/24", "dev", phoneInterface},
        {"ip", "-n", phoneNamespace, "addr", "add", std::string(otherSubnetAddress) + "/24", "dev", phoneInterface},
        {"ip", "-n", phoneNamespace, "addr", "add", "10.77.0.3/24", "dev", phoneInterface},
        {"ip", "-n", phoneNamespace, "addr", "add", "10.77.0.4/24", "dev", phoneInterface},
        {"ip", "-n", phoneNamespace, "addr", "add", "10.77.0.5/24", "dev", phoneInterface},
        {"ip", "-n", phoneNamespace, "addr", "add", "10.77.0.6/24", "dev", phoneInterface},
        {"ip", "-n", serverNamespace, "link", "set", serverInterface, "up"},
        {"ip", "-n", phoneNamespace, "link", "set", phoneInterface, "up"},
        {"ip", "-n", serverNamespace, "route", "add", "10.99.0.0/24", "dev", serverInterface},
    };
    for (const auto& step : steps) {
        if (!run(step)) throw std::runtime_error("network lab step failed: " + step[1] + " " + step[2] + " " + step[3]);
    }
    // Wait (bounded) until both ends are running with their addresses usable (no duplicate detection for v4).
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto result = platform::runProcess({"ip", "-n", serverNamespace, "-o", "link", "show", serverInterface});
        if (result.standardOutput.find("LOWER_UP") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

NetworkLab::~NetworkLab() {
    if (!created_) return;
    run({"ip", "netns", "del", serverNamespace});
    run({"ip", "netns", "del", phoneNamespace});
}

void NetworkLab::enter(const std::string& namespaceName) {
    const std::string path = "/var/run/netns/" + namespaceName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const int result = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (result != 0) throw std::runtime_error("cannot enter " + namespaceName);
}

bool NetworkLab::exec(const std::string& namespaceName, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"ip", "netns", "exec", namespaceName};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command);
}

bool NetworkLab::addFloodAddresses(int count) const {
    if (count < 1 || count > 200) return false;
    // One batch of `ip` commands rather than a process per address.
    const std::filesystem::path batch =
        std::filesystem::temp_directory_path() / (phoneNamespace + "-addresses");
    {
        std::ofstream out(batch);
        for (int i = 1; i <= count; ++i) out << "addr add " << floodAddress(i) << "/24 dev " << phoneInterface << "\n";
    }
    const bool added = run({"ip", "-n", phoneNamespace, "-batch", batch.string()});
    std::filesystem::remove(batch);
    return added;
}

std::string HttpReply::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return {};
}

HttpReply parseReply(const std::string& raw) {
    HttpReply reply;
    reply.raw = raw;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    std::string head = raw.substr(0, end);
    reply.body = raw.substr(end + 4);
    std::size_t start = 0;
    bool first = true;
    while (start <= head.size()) {
        auto lineEnd = head.find("\r\n", start);
        std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        if (first) {
            reply.statusLine = line;
            if (line.size() > 12) reply.status = std::atoi(line.c_str() + 9);
            first = false;
        } else {
            const auto colon = line.find(": ");
            if (colon != std::string::npos) reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        if (lineEnd == std::string::npos) break;
        start = lineEnd + 2;
    }
    return reply;
}

PhoneSocket::PhoneSocket(const std::string& namespaceName, const std::string& sourceAddress, std::uint16_t port,
                         const std::string& serverAddress) {
    // A socket belongs to the namespace of the thread that creates it.
    std::thread maker([&] {
        NetworkLab::enter(namespaceName);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    });
    maker.join();
    if (fd_ < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceAddress.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, serverAddress.c_str(), &remote.sin_addr);
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
}

PhoneSocket::~PhoneSocket() { close(); }

bool PhoneSocket::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto result = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return false;
        sent += static_cast<std::size_t>(result);
    }
    return true;
}

HttpReply PhoneSocket::readReply(std::chrono::milliseconds timeout) {
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        const auto count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(count));
    }
    HttpReply reply = parseReply(raw);
    reply.connected = connected_;
    return reply;
}

void PhoneSocket::abort() {
    if (fd_ < 0) return;
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void PhoneSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace tessaril::test
