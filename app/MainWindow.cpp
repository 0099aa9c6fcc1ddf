#include "app/MainWindow.hpp"

#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

namespace tessaril {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), status_(new QLabel(this)) {
    setObjectName("main");
    setWindowTitle("Tessaril");
    resize(1280, 820);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    status_->setObjectName("status");
    layout->addWidget(status_);
    setCentralWidget(central);
}

void MainWindow::showOpenFailure(const QString& title, const QString& message) {
    status_->setText("<b>" + title.toHtmlEscaped() + "</b><br>" + message.toHtmlEscaped());
    auto* alert = new QMessageBox(QMessageBox::Critical, title, title, QMessageBox::Ok, this);
    alert->setInformativeText(message);
    alert->setObjectName("openFailure");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}

void MainWindow::showVaultOpened(const QString& rootPath) {
    status_->setText("Tessaril");
    status_->setToolTip(rootPath);
}

QString MainWindow::statusText() const { return status_->text(); }

}  // namespace tessaril
