// The read-aloud view tests run in one offscreen QApplication with the interface font installed.
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/app-reading/SoundServer.hpp"
#include "ui/kit/Theme.hpp"

int main(int argc, char** argv) {
    // Reading plays into a private sound server, started before Qt looks for audio devices.
    tessaril::test::SoundServer::startShared();
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    tessaril::test::SoundServer::stopShared();
    return status;
}
