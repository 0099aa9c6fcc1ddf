#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "ui/sharing/ShareRootPickerState.hpp"

class QLabel;
class QLineEdit;
class QAbstractButton;

namespace tessaril {
class AppShellState;
}

// The sheet (objectName "shares.picker") that adds vault files and folders to an existing package as new
// top-level items: a search field, the current folder's rows (an up row below the root; a file row is one
// tick button, a folder row a tick button and an open button with a chevron) with three-state marks, and a
// footer whose add button counts the ticks. The rows are rebuilt whenever the state or the shell's lists
// change; only the rows in and near the visible part of the list exist as widgets, so a folder of any size
// opens at once. Main thread only.
namespace tessaril::ui {

class VisibleRowList;

class ShareRootPicker final : public QWidget {
    Q_OBJECT
public:
    ShareRootPicker(AppShellState& shell, std::vector<SharePackageNode> existingRoots, QWidget* parent = nullptr);

    std::function<void()> onCancel;
    std::function<void(std::vector<std::string>)> onAdd;

    const ShareRootPickerState& state() const { return state_; }  // test seam
    // The row of a listed path; null when the current folder does not list it or it lies outside the rows
    // made for the visible part of the list.
    QWidget* rowFor(const std::string& path) const;  // test seam
    // The package's top-level nodes as they are now: the marks follow, the view state stays.
    void setExistingRoots(std::vector<SharePackageNode> existingRoots);
    void toggle(const std::string& path);
    void openFolder(const std::string& path);
    void goUp();

protected:
    void keyPressEvent(class QKeyEvent* event) override;
    void paintEvent(class QPaintEvent* event) override;

private:
    // Lists the current folder again (after a change of folder, search or the shell's lists) or, for a tick,
    // only makes its rows again with their new marks.
    void rebuild(bool listAgain = true);
    int rowCount() const { return static_cast<int>(entries_.size()) + (hasUpRow_ ? 1 : 0); }
    QWidget* makeRow(const ShareRootPickerEntry& entry, QWidget* parent);
    QWidget* makeUpRow(QWidget* parent);
    QString thumbnailPath(const std::string& path) const;

    AppShellState& shell_;
    ShareRootPickerState state_;
    class ShareNodePictures* pictures_;
    QLineEdit* search_;
    QLabel* location_;
    VisibleRowList* list_;
    QAbstractButton* add_;
    std::vector<ShareRootPickerEntry> entries_;  // the current folder's entries, in their order
    bool hasUpRow_ = false;                      // the up row comes first below the root
    std::string shownDirectory_;                 // what the list showed last, to start a new folder at the top
    std::string shownSearch_;
};

}  // namespace tessaril::ui
