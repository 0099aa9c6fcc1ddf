#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "ui/sharing/ShareRootPickerState.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tessaril {
class AppShellState;
}

// The sheet (objectName "shares.picker") that adds vault files and folders to an existing package as new
// top-level items: a search field, the current folder's rows (an up row below the root; a file row is one
// tick button, a folder row a tick button and an open button with a chevron) with three-state marks, and a
// footer whose add button counts the ticks. The rows are rebuilt whenever the state or the shell's lists
// change. Main thread only.
namespace tessaril::ui {

class ShareRootPicker final : public QWidget {
    Q_OBJECT
public:
    ShareRootPicker(AppShellState& shell, std::vector<SharePackageNode> existingRoots, QWidget* parent = nullptr);

    std::function<void()> onCancel;
    std::function<void(std::vector<std::string>)> onAdd;

    const ShareRootPickerState& state() const { return state_; }
    // The row of a listed path; null when the current folder does not list it.
    QWidget* rowFor(const std::string& path) const;
    void toggle(const std::string& path);
    void openFolder(const std::string& path);
    void goUp();

protected:
    void keyPressEvent(class QKeyEvent* event) override;
    void paintEvent(class QPaintEvent* event) override;

private:
    void rebuild();
    QWidget* makeRow(const ShareRootPickerEntry& entry, QWidget* parent);
    QWidget* makeUpRow(QWidget* parent);

    AppShellState& shell_;
    ShareRootPickerState state_;
    QLineEdit* search_;
    QLabel* location_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
    QPushButton* add_;
};

}  // namespace tessaril::ui
