// The reading tests run in one offscreen QGuiApplication; audio goes to a private sound server that the
// tests start themselves, so the machine's own sound is never used.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "tests/app-reading/SoundServer.hpp"

int main(int argc, char** argv) {
    // Before Qt looks for audio devices: every sink of this process is the private server's.
    tessaril::test::SoundServer::startShared();
    int status = 0;
    {
        QGuiApplication application(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    tessaril::test::SoundServer::endTestProcess(status);
}
