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

    // Replaces the content with the window-level error the vault could not be opened with.
    void showOpenFailure(const QString& message);

private:
    QLabel* status_;
};

}  // namespace tessaril
