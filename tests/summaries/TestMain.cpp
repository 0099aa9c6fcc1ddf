#include <gtest/gtest.h>

#include <QGuiApplication>

// Fixtures are drawn with Qt (fonts, pictures, PDFs), which needs an application object.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
