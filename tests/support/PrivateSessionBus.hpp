#pragma once

#include <memory>
#include <string>

#include "platform/Process.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {

// A private D-Bus session bus (dbus-daemon) with its socket in a temporary folder, for tests that talk to
// a desktop service through signals they send themselves. The process's own session bus is left alone:
// tests connect to `address()` by name. The destructor stops the daemon and removes the folder. Throws
// std::runtime_error when the daemon cannot start.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }

private:
    TempDir home_{"tessaril-bus"};
    std::string address_;
    std::unique_ptr<platform::ChildProcess> daemon_;
};

}  // namespace tessaril::test
