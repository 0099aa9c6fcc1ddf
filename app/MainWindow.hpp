#pragma once

#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <optional>

class QLabel;
class QMessageBox;

namespace tessaril {

class AppShellState;
class SettingsMonitor;
class TessarilApplicationDelegate;

// The window's minimum width in points for the shell's state and the stored inspector width (the
// "itemDetailInspectorWidth" setting; absent or not a number counts as no stored width).
double mainWindowMinimumWidth(const AppShellState& shell, std::optional<double> storedInspectorWidth);
double mainWindowMinimumHeight(const AppShellState& shell);

// The single main window (identifier "main", 1280 × 820 at first). Closing it only hides it, after the
// delegate's check; the app keeps running until it is quit. The central widget stays plain until the root
// view arrives; the window-level alert of the shell (for example "无法打开 Tessaril") is shown as a dialog.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Follows the shell's published state (alerts, minimum size) and the stored inspector width, and routes the
    // close button through the delegate's visibility controller.
    void bind(AppShellState& shell, TessarilApplicationDelegate& delegate);

    // The window-level error of a vault that could not be opened: its title and the user message.
    void showOpenFailure(const QString& title, const QString& message);
    // The vault is open: the window shows its (for now empty) content.
    void showVaultOpened(const QString& rootPath);
    // Makes `view` the window's content (the root view); the status line stays, hidden.
    void setRootView(QWidget* view);
    QString statusText() const;  // test seam

    // Sets the minimum size; a window narrower than the new minimum width is widened at once.
    void applyWindowConstraints(double minimumWidth, double minimumHeight);
    void refreshWindowConstraints();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showPresentation();

    QLabel* status_;
    QPointer<AppShellState> shell_;
    QPointer<TessarilApplicationDelegate> delegate_;
    QPointer<QMessageBox> alert_;
    std::unique_ptr<SettingsMonitor> inspectorWidthMonitor_;
};

}  // namespace tessaril
