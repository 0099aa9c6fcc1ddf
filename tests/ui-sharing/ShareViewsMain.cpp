/*
 * Runs the GoogleTest tests under one QApplication, which outlives them.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "ui/kit/Theme.hpp"
#include "ui/sharing/ShareNodeTiles.hpp"

int main(int argc, char** argv) {
    // Qt reads this while QApplication is constructed; the 0 keeps a value already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    tessaril::ui::installShareDocumentSymbol();  // as registering the sharing pages does
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
