// The PDF reader's view tests run in one offscreen QApplication with the interface font installed. Some play a
// tone beside the reader; they play into a private sound server's null sink, started before Qt looks for audio
// devices: with no device at all the media backend's audio thread writes to a device that does not exist.

#include <gtest/gtest.h>

#include <QApplication>
#include <QThreadPool>
#include <QTimer>

#include "tests/app-reading/SoundServer.hpp"
#include "ui/kit/Theme.hpp"

int main(int argc, char** argv) {
    tessaril::test::SoundServer::startShared();
    int result = 0;
    {
        QApplication application(argc, argv);
        tessaril::ui::installInterfaceFont();
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        // End as the app ends: what lets go on aboutToQuit goes while the application still runs.
        QTimer::singleShot(0, &application, &QCoreApplication::quit);
        application.exec();
        // Drawings still running on the global pool end while the application and its libraries exist.
        QThreadPool::globalInstance()->waitForDone();
    }
    tessaril::test::SoundServer::endTestProcess(result);
}
