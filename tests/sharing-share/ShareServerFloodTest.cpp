// The share web server for real under a flood from many addresses, in network namespaces of its own: the
// minute's connections are one budget for every address.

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

// The minute's 600 connections are shared by every address: a flood from many addresses, none of them near
// its own 120, spends them, and a device that starts then is refused until the window has moved on.
TEST_F(ShareServerFloodTest, AFloodFromTwoHundredAddressesSpendsTheMinuteForEveryDevice) {
    std::size_t flood = 0;
    std::size_t rounds = 0;
    std::size_t device = 0;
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
        // A device that starts now: a browser's worth of requests.
        for (int i = 0; i < 30; ++i) device += answered(FloodLab::deviceAddress(1));
    });
    EXPECT_EQ(flood, 600u);
    EXPECT_EQ(device, 0u);
    // The next minute starts afresh, for the device and the flood's addresses alike.
    clock.advance(std::chrono::seconds(60));
    lab->runIn(lab->client, [&] {
        EXPECT_TRUE(answered(FloodLab::deviceAddress(1)));
        EXPECT_TRUE(answered(FloodLab::floodAddress(1)));
    });
}

}  // namespace
}  // namespace tessaril::test
