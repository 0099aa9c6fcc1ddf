// The read-aloud and voice view tests run in one offscreen QApplication with the interface font installed.
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/app-reading/SoundServer.hpp"
#include "ui/kit/Theme.hpp"

int main(int argc, char** argv) {
    // Reading plays into a private sound server, started before Qt looks for audio devices.
    tessaril::test::SoundServer::startShared();
    // The media previews' players use the backend the app chooses.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    int status = 0;
    {
        QApplication application(argc, argv);
        tessaril::ui::installInterfaceFont();
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    tessaril::test::SoundServer::endTestProcess(status);
}
