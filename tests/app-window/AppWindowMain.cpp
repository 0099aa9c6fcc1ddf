// One offscreen QApplication with the interface font, as the app has it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QThreadPool>
#include <QTimer>

#include "ui/kit/Theme.hpp"

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    tessaril::ui::installInterfaceFont();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QTimer::singleShot(0, &application, &QCoreApplication::quit);
    application.exec();
    QThreadPool::globalInstance()->waitForDone();
    return result;
}
