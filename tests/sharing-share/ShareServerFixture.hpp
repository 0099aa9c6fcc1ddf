#pragma once

// The share web server on a real vault, listening in a server namespace of its own; requests come from a
// client namespace on the same subnet (192.168.77.2 to .7) or from a peer on another subnet.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sharing/share/SharePackageHTTPServer.hpp"
#include "tests/sharing-share/NetworkLab.hpp"
#include "tests/sharing-share/ShareFixture.hpp"

namespace tessaril::test {

class ShareServerFixture : public ShareFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        ShareFixture::SetUp();
        clock.setNow(std::chrono::system_clock::now());
        lab = std::make_unique<NetworkLab>();
        ASSERT_TRUE(lab->ready()) << "could not create the test namespaces";
        startServer();
    }
    void TearDown() override {
        server.reset();
        lab.reset();
        ShareFixture::TearDown();
    }

    void startServer() {
        sharing::ShareServerOptions options;
        const std::string link = lab->serverLink;
        options.classifier = [link](const std::string& name) {
            return name == link ? sharing::LANInterfaceKind::ethernet : sharing::LANInterfaceKind::other;
        };
        options.clock = realRateClock ? &platform::systemClock() : &clock;
        options.zipClock = [this] {
            std::lock_guard lock(zipClockLock);
            return zipClock ? zipClock() : std::chrono::steady_clock::now();
        };
        lab->runIn(lab->server, [&] {
            server = std::make_unique<sharing::SharePackageHTTPServer>(*store, options);
            server->setOnAddressChange([this](std::optional<std::string> address) {
                std::lock_guard lock(eventsLock);
                addresses.push_back(address.value_or("none"));
                eventsChanged.notify_all();
            });
            server->setOnPackageLocked([this](const std::string& id) {
                std::lock_guard lock(eventsLock);
                lockedPackages.push_back(id);
                eventsChanged.notify_all();
            });
            server->start();
        });
        // The bound address is readable before the server's queue has delivered the address event: wait
        // for the event itself, so that a test sees the report of its own binding.
        std::unique_lock lock(eventsLock);
        ASSERT_TRUE(eventsChanged.wait_for(lock, std::chrono::seconds(5), [&] {
            const auto bound = server->boundAddress();
            return bound.has_value() && !addresses.empty() && addresses.back() == *bound;
        })) << "the server never bound";
    }

    // One HTTP request from the client namespace.
    HTTPResponse http(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
                      const std::string& body = {}, const std::string& source = "192.168.77.2", double limit = 30) {
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 192.168.77.1:49821\r\n";
        for (const auto& header : headers) request += header + "\r\n";
        if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        RawExchange raw;
        lab->runIn(lab->client, [&] { raw = exchange(request, source, "192.168.77.1", 49821, limit); });
        lastSeconds = raw.seconds;
        return parseResponse(raw.received);
    }
    RawExchange raw(const std::string& bytes, const std::string& source = "192.168.77.2", double limit = 15) {
        RawExchange result;
        lab->runIn(lab->client, [&] { result = exchange(bytes, source, "192.168.77.1", 49821, limit); });
        return result;
    }
    std::string nodeID(const SharePackageSummary& package, const std::string& path) {
        const auto* node = shareNodeWithPath(path, package.roots);
        return node ? node->id : "";
    }
    // A live vault item at a managed path (so that shared nodes carry its id).
    void addItemAt(const std::string& id, const std::string& managedPath) {
        const auto name = managedPath.substr(managedPath.rfind('/') + 1);
        write([&](sqlite::Connection& c) {
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
                      " imported_at, updated_at, file_modified_at) VALUES (?1, ?2, 'png', ?3, ?3, 'app_import', 1, ?4, ?4, ?4)",
                      id, name, managedPath, now());
        });
    }
    std::int64_t events(const std::string& type) {
        return value<std::int64_t>("SELECT COUNT(*) FROM share_access_events WHERE event_type = ?", type);
    }
    // The number of rows of `type` once it reaches `count`, for rows the server writes after the visitor's
    // connection has closed; the 20 s limit only keeps a broken server from hanging the test.
    std::int64_t eventsOnceThere(const std::string& type, std::int64_t count) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::int64_t seen = events(type);
        while (seen < count && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            seen = events(type);
        }
        return seen;
    }

    // The browser test lets the rate windows run on the real clock.
    bool realRateClock = false;
    // The ZIP downloads' monotonic time, when a test sets it (under the lock); otherwise the real one.
    std::mutex zipClockLock;
    std::function<std::chrono::steady_clock::time_point()> zipClock;
    std::unique_ptr<NetworkLab> lab;
    std::unique_ptr<sharing::SharePackageHTTPServer> server;
    std::mutex eventsLock;
    std::condition_variable eventsChanged;
    std::vector<std::string> addresses;
    std::vector<std::string> lockedPackages;
    double lastSeconds = 0;
};

}  // namespace tessaril::test
