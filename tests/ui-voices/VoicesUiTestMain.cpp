// The voice view tests run in one offscreen QApplication with the interface font installed and a private
// sound server, so no machine sound device is touched.
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/app-reading/SoundServer.hpp"
#include "ui/kit/Theme.hpp"

int main(int argc, char** argv) {
    tessaril::test::SoundServer::startShared();
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    tessaril::test::SoundServer::stopShared();
    return status;
}
