#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Process.hpp"
#include "tests/support/PrivateSessionBus.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {

// A real Secret Service for the keyring tests: a private D-Bus session bus (dbus-daemon) and an unlocked
// gnome-keyring-daemon on it, both with their home in a temporary folder. While the object lives, this
// process's DBUS_SESSION_BUS_ADDRESS (and so libsecret and every child such as secret-tool) points at that
// bus; the destructor lets go of libsecret's connection, stops both daemons and removes the folder.
//
// GLib keeps one session-bus connection per process, so a process starts at most one of these before its
// first keyring call (a fixture's SetUpTestSuite). Throws std::runtime_error when a daemon cannot start.
class PrivateSecretService {
public:
    PrivateSecretService();
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    const std::string& busAddress() const { return bus_.address(); }
    const std::filesystem::path& home() const { return home_.path(); }

private:
    TempDir home_{"tessaril-keyring"};
    PrivateSessionBus bus_;
    std::optional<std::string> previousAddress_;
    std::unique_ptr<platform::ChildProcess> keyring_;
};

}  // namespace tessaril::test
