#include "app/MainWindow.hpp"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>

#include <gtest/gtest.h>

using namespace tessaril;

TEST(MainWindow, AnOpenFailureShowsItsTitleAndMessage) {
    MainWindow window;
    EXPECT_EQ(window.objectName(), "main");
    EXPECT_EQ(window.size(), QSize(1280, 820));
    window.show();
    window.showOpenFailure("無法開啟 Tessaril", "這個 Vault 已由較新版本的 Tessaril 開啟過。");
    auto* alert = window.findChild<QMessageBox*>("openFailure");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "無法開啟 Tessaril");
    EXPECT_EQ(alert->informativeText(), "這個 Vault 已由較新版本的 Tessaril 開啟過。");
    EXPECT_TRUE(window.statusText().contains("這個 Vault"));
    alert->close();
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
