// The dictation tests run in one QCoreApplication; the microphone is a private sound server's null sink,
// never the machine's own input.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/app-reading/SoundServer.hpp"

int main(int argc, char** argv) {
    // Before Qt looks for audio devices: every source of this process is the private server's.
    tessaril::test::SoundServer::startShared();
    int status = 0;
    {
        QCoreApplication application(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    tessaril::test::SoundServer::endTestProcess(status);
}
