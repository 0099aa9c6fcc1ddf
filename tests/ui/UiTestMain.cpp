// The view tests run in one offscreen QApplication with the interface font installed.

#include <gtest/gtest.h>

#include <QApplication>
#include <QThreadPool>

#include "ui/kit/Theme.hpp"

int main(int argc, char** argv) {
    // Notes render their diagrams and formulas in an off-screen web page, which shares GL contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Drawings still running on the global pool end while the application and the libraries they use exist.
    QThreadPool::globalInstance()->waitForDone();
    return result;
}
