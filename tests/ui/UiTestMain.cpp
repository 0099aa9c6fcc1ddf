// The view tests run in one offscreen QApplication with the interface font installed.

#include <gtest/gtest.h>

#include <QApplication>

#include "ui/kit/Theme.hpp"

int main(int argc, char** argv) {
    // Notes render their diagrams and formulas in an off-screen web page, which shares GL contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
