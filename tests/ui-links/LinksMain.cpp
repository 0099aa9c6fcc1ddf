/*
 * Runs the tests inside a widget application, drawing offscreen unless the environment already
 * picks a platform.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "ui/kit/Theme.hpp"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
