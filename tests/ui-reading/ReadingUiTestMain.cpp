// The read-aloud view tests run in one offscreen QApplication with the interface font installed.
#include <gtest/gtest.h>

#include <QApplication>

#include "ui/kit/Theme.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
