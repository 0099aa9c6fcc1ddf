#include "tests/support/PrivateSecretService.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;

constexpr auto startLimit = 60s;

// Whether `name` has an owner on the bus at `address`, asked over a connection of its own (not the
// process's shared one, which must first see the bus only once the keyring is there).
bool nameHasOwner(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

void waitForSecretService(const std::string& address, platform::ChildProcess& keyring) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        const std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot connect to the private bus: " + message);
    }
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    bool owned = false;
    while (!(owned = nameHasOwner(connection, "org.freedesktop.secrets")) && std::chrono::steady_clock::now() < deadline &&
           ::kill(keyring.pid(), 0) == 0)
        std::this_thread::sleep_for(10ms);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    if (!owned) throw std::runtime_error("gnome-keyring-daemon did not take the Secret Service name");
}

}  // namespace

PrivateSecretService::PrivateSecretService() {
    ::chmod(home_.path().c_str(), 0700);

    // An empty password does not create the login collection; the keyring unlocks with this one.
    platform::ProcessOptions keyringOptions;
    keyringOptions.captureOutput = false;
    keyringOptions.environment["HOME"] = home_.path().string();
    keyringOptions.environment["XDG_DATA_HOME"] = (home_.path() / "data").string();
    keyringOptions.environment["XDG_CONFIG_HOME"] = (home_.path() / "config").string();
    keyringOptions.environment["XDG_CACHE_HOME"] = (home_.path() / "cache").string();
    keyringOptions.environment["XDG_RUNTIME_DIR"] = home_.path().string();
    keyringOptions.environment["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    keyring_ = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(
        {"sh", "-c", "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"}, keyringOptions));
    waitForSecretService(bus_.address(), *keyring_);

    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousAddress_ = previous;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
}

PrivateSecretService::~PrivateSecretService() {
    // libsecret's service and GLib's shared connection would otherwise outlive the bus, and GLib ends the
    // process when its session bus goes away.
    secret_service_disconnect();
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(shared, FALSE);
        g_object_unref(shared);
    }
    if (previousAddress_) ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The keyring stops first; the bus member stops after it.
    if (keyring_) {
        keyring_->signalGroup(SIGTERM);
        keyring_->wait();
    }
}

}  // namespace tessaril::test
