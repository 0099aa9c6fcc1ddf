#pragma once

#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/app-reading/SoundServer.hpp"

// A test with the private sound server's microphone: added before each test (Qt notices the new default
// source), removed after, and recordings played into it while the event loop runs.
namespace tessaril::test {

class MicrophoneFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = SoundServer::shared();
        ASSERT_NE(server_, nullptr) << "no private sound server";
        ASSERT_TRUE(server_->addMicrophone());
        QTest::qWait(300);
    }
    void TearDown() override {
        if (server_) server_->removeMicrophone();
    }

    void play(const std::filesystem::path& file) {
        std::atomic<bool> done = false;
        std::thread player([&] {
            server_->playIntoMicrophone(file);
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 20000));
        player.join();
    }

    static inline const std::filesystem::path goForward = "/usr/share/pocketsphinx/test/data/goforward.raw";
    SoundServer* server_ = nullptr;
};

}  // namespace tessaril::test
