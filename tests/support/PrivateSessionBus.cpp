/*
 * Starts a dbus-daemon on a socket in a temporary folder and learns its address through a pipe.
 * The constructor hands the write end to the child, closes its own copy and then blocks in
 * readAddress until a whole line has come. The destructor signals the daemon's group and waits for
 * the daemon to end.
 */
#include "tests/support/PrivateSessionBus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tessaril::test {
namespace {

constexpr int kStartLimitMilliseconds = 60'000;

// The first line the daemon writes to `fd` once it listens: its address.
std::string readAddress(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMilliseconds);
    while (text.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) throw std::runtime_error("dbus-daemon gave no address in time");
        pollfd entry{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop head, where the deadline decides.
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[256];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        // End of file can arrive because the constructor has closed its own write end by now, so a
        // daemon that dies early need not use up the whole time limit.
        if (count <= 0) throw std::runtime_error("dbus-daemon ended before it gave its address");
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    platform::ProcessOptions options;
    options.captureOutput = false;
    // The key 3 has to match --print-address=3 below.
    options.inheritedDescriptors[3] = fds[1];
    try {
        daemon_ = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile",
             "--address=unix:path=" + (home_.path() / "bus").string(), "--print-address=3"},
            options));
        ::close(fds[1]);
        // Keeps the handler from closing the descriptor a second time when readAddress throws.
        fds[1] = -1;
        address_ = readAddress(fds[0]);
    } catch (...) {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
        throw;
    }
    ::close(fds[0]);
}

PrivateSessionBus::~PrivateSessionBus() {
    if (!daemon_) return;
    daemon_->signalGroup(SIGTERM);
    daemon_->wait();
}

}  // namespace tessaril::test
