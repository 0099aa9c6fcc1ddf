#include "app/MainWindow.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace tessaril {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), status_(new QLabel(this)) {
    setObjectName("main");
    setWindowTitle("Tessaril");
    resize(1280, 820);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    status_->setAlignment(Qt::AlignCenter);
    layout->addWidget(status_);
    setCentralWidget(central);
}

void MainWindow::showOpenFailure(const QString& message) {
    status_->setText(message);
}

}  // namespace tessaril
