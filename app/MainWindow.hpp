#pragma once

#include <QMainWindow>

class QLabel;

namespace tessaril {

// The single main window (identifier "main"). Closing it only hides it; the app keeps running
// until it is quit.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // The window-level error of a vault that could not be opened: its title and the user message; nothing
    // else starts.
    void showOpenFailure(const QString& title, const QString& message);
    // The vault is open: the window shows its (for now empty) content.
    void showVaultOpened(const QString& rootPath);

    QString statusText() const;

private:
    QLabel* status_;
};

}  // namespace tessaril
