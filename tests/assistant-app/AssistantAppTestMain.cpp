// The assistant tools over the real app host run in one offscreen QApplication; reading aloud plays into a
// private sound server started before Qt looks for audio devices.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "tests/app-reading/SoundServer.hpp"
#include "ui/kit/Theme.hpp"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    tessaril::test::SoundServer::startShared();
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    tessaril::test::SoundServer::stopShared();
    return status;
}
