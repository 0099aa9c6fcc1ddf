// The share web server for real under a flood from many addresses, in network namespaces of its own: the
// devices that come in during the flood still get their connections of the minute.

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "sharing/share/SharePackageHTTPServer.hpp"
#include "tests/sharing-share/FloodLab.hpp"
#include "tests/sharing-share/ShareFixture.hpp"

namespace tessaril::test {
namespace {

class ShareServerFloodTest : public ShareFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        ShareFixture::SetUp();
        clock.setNow(std::chrono::system_clock::now());
        lab = std::make_unique<FloodLab>();
        ASSERT_TRUE(lab->ready()) << "could not create the test namespaces";
        sharing::ShareServerOptions options;
        const std::string link = lab->serverLink;
        options.classifier = [link](const std::string& name) {
            return name == link ? sharing::LANInterfaceKind::ethernet : sharing::LANInterfaceKind::other;
        };
        // The rate clock stands still: everything below falls into one minute.
        options.clock = &clock;
        lab->runIn(lab->server, [&] {
            server = std::make_unique<sharing::SharePackageHTTPServer>(*store, options);
            server->setOnAddressChange([this](std::optional<std::string> address) {
                std::lock_guard lock(boundLock);
                bound = address;
                boundChanged.notify_all();
            });
            server->start();
        });
        std::unique_lock lock(boundLock);
        ASSERT_TRUE(boundChanged.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return bound == std::optional<std::string>(FloodLab::serverAddress); }))
            << "the server never bound";
    }
    void TearDown() override {
        server.reset();
        lab.reset();
        ShareFixture::TearDown();
    }
    std::unique_ptr<FloodLab> lab;
    std::unique_ptr<sharing::SharePackageHTTPServer> server;
    std::mutex boundLock;
    std::condition_variable boundChanged;
    std::optional<std::string> bound;
};

// Whether one request from `source` (on the client namespace's thread) was answered rather than reset.
bool answered(const std::string& source) {
    const auto reply = exchange("GET //x HTTP/1.1\r\n\r\n", source, FloodLab::serverAddress, 49821, 3);
    return parseResponse(reply.received).status == 400;
}

TEST_F(ShareServerFloodTest, AFloodFromTwoHundredAddressesLeavesNewDevicesTheirShareOfTheMinute) {
    std::size_t flood = 0;
    std::size_t rounds = 0;
    std::size_t firstDevice = 0, secondDevice = 0;
    lab->runIn(lab->client, [&] {
        // Every flooding address in turn, one request a round, until a whole round is refused (at most as
        // many rounds as one address may take in a minute).
        for (bool any = true; any && rounds <= 120; ++rounds) {
            any = false;
            for (int i = 1; i <= FloodLab::floodAddresses; ++i)
                if (answered(FloodLab::floodAddress(i))) {
                    ++flood;
                    any = true;
                }
        }
        // Two devices that start now: a browser's worth of requests each.
        for (int i = 0; i < 30; ++i) firstDevice += answered(FloodLab::deviceAddress(1));
        for (int i = 0; i < 30; ++i) secondDevice += answered(FloodLab::deviceAddress(2));
    });
    // The flood spends the shared part of the minute (600 less the 120 kept for newcomers) and no more.
    EXPECT_EQ(flood, 480u);
    EXPECT_EQ(firstDevice, 30u);
    EXPECT_EQ(secondDevice, 30u);
    // The flood's addresses stay refused for the rest of the minute; the next minute starts afresh.
    lab->runIn(lab->client, [&] { EXPECT_FALSE(answered(FloodLab::floodAddress(1))); });
    clock.advance(std::chrono::seconds(60));
    lab->runIn(lab->client, [&] { EXPECT_TRUE(answered(FloodLab::floodAddress(1))); });
}

}  // namespace
}  // namespace tessaril::test
