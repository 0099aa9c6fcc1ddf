// The view tests run in one offscreen QApplication with the interface font installed.

#include <gtest/gtest.h>

#include <QApplication>

#include <unistd.h>

#include "ui/kit/Theme.hpp"

int main(int argc, char** argv) {
    // Notes render their diagrams and formulas in an off-screen web page: its sandbox cannot start as root,
    // and there is no GPU here.
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS")) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
