// The view tests run in one offscreen QApplication with the interface font installed.

#include <gtest/gtest.h>

#include <QApplication>
#include <QThreadPool>
#include <QTimer>

#include "ui/kit/Theme.hpp"

int main(int argc, char** argv) {
    // Notes render their diagrams and formulas in an off-screen web page, which shares GL contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // End as the app ends: the event loop quits once, so what lets go on aboutToQuit (the notes' off-screen
    // web page among it) goes while the application still runs, not inside its destructor.
    QTimer::singleShot(0, &application, &QCoreApplication::quit);
    application.exec();
    // Drawings still running on the global pool end while the application and the libraries they use exist.
    QThreadPool::globalInstance()->waitForDone();
    return result;
}
