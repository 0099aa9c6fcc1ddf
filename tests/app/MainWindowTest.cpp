/*
 * Shows a real main window, hands it an open failure and reads the resulting alert back through
 * the widget tree. The tests need the QApplication that main builds before running them.
 */
#include "app/MainWindow.hpp"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>

#include <gtest/gtest.h>

#include "tests/support/ShownAsTyped.hpp"

using namespace tessaril;

TEST(MainWindow, AnOpenFailureShowsItsTitleAndMessage) {
    MainWindow window;
    EXPECT_EQ(window.objectName(), "main");
    EXPECT_EQ(window.size(), QSize(1280, 820));
    window.show();
    window.showOpenFailure("無法開啟 Tessaril", "這個 Vault 已由較新版本的 Tessaril 開啟過。");
    // The lookup goes by object name among the window's descendants, so the alert must be its
    // child and still exist once showOpenFailure returns.
    auto* alert = window.findChild<QMessageBox*>("openFailure");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "無法開啟 Tessaril");
    EXPECT_EQ(alert->informativeText(), "這個 Vault 已由較新版本的 Tessaril 開啟過。");
    EXPECT_TRUE(window.statusText().contains("這個 Vault"));
    alert->close();
}

// A reason that holds a file name shows the name as it is, also one that looks like markup.
TEST(MainWindow, AnOpenFailureShowsANameThatLooksLikeMarkupAsItIs) {
    MainWindow window;
    window.show();
    const QString message = "<b>Notes</b> <img src=\"/tmp/x.png\">.md cannot be read.";
    window.showOpenFailure("Cannot Open", message);
    auto* alert = window.findChild<QMessageBox*>("openFailure");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(), message);
    // Equal text alone proves little: informativeText() returns the string as set, even when the
    // label renders it as markup.
    EXPECT_TRUE(test::showsTextAsTyped(test::informativeLabel(*alert)));
    alert->close();
}

int main(int argc, char** argv) {
    // Must precede QApplication, which picks its platform plugin on construction; a non-empty
    // value already set wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
