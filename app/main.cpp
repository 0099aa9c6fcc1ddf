#include "app/MainWindow.hpp"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Tessaril");
    QApplication::setOrganizationDomain("tessaril.com");

    tessaril::MainWindow window;
    window.show();
    return QApplication::exec();
}
