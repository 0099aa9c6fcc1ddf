#pragma once

// The Files page's header row: where the user is (a breadcrumb of the current folder, whose buttons open the
// root or an ancestor, or the summary of the active item filters), an empty middle whose click clears the
// page's selection, the view-mode and sort menus, the button that moves the selection to the trash, and the
// status of an import with its reception ring and percentage. It reads the shell's published state and says
// what the user asked through signals; the page owns the selection. Main thread.

#include <QWidget>

#include <vector>

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace tessaril {
class AppShellState;
}

namespace tessaril::ui::browser {
class ImportReceptionRing;
}

namespace tessaril::ui::files {

class FileSortMenuControl;
class ViewModeMenuControl;

class FilesHeaderRow final : public QWidget {
    Q_OBJECT
public:
    explicit FilesHeaderRow(AppShellState& shell, QWidget* parent = nullptr);

    // Rebuilds the location and the import status from the shell (also done on the shell's own changes).
    void refresh();
    // The trash button is enabled and at full strength only while the page has a selection.
    void setHasSelection(bool hasSelection);

    ViewModeMenuControl* viewModeControl() const { return viewMode_; }
    FileSortMenuControl* sortControl() const { return sort_; }
    QToolButton* trashButton() const { return trash_; }  // test seam
    // The root button first, then one button per folder below it (none while a filter summary shows).
    const std::vector<QToolButton*>& breadcrumbButtons() const { return crumbs_; }  // test seam
    // The filter summary's labels (none shown while the breadcrumb is).
    QLabel* filterSummary() const { return filterSummary_; }  // test seam
    QLabel* filterTitle() const { return filterTitle_; }  // test seam
    QWidget* middle() const { return middle_; }  // test seam
    browser::ImportReceptionRing* importRing() const { return ring_; }  // test seam

signals:
    void emptyMiddleClicked();
    void trashRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildLocation();
    void refreshImport();

    AppShellState& shell_;
    QWidget* location_ = nullptr;
    QHBoxLayout* locationRow_ = nullptr;
    std::vector<QToolButton*> crumbs_;
    std::vector<QLabel*> separators_;
    QLabel* filterTitle_ = nullptr;
    QLabel* filterSeparator_ = nullptr;
    QLabel* filterSummary_ = nullptr;
    QWidget* middle_ = nullptr;
    ViewModeMenuControl* viewMode_ = nullptr;
    FileSortMenuControl* sort_ = nullptr;
    QToolButton* trash_ = nullptr;
    browser::ImportReceptionRing* ring_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* percent_ = nullptr;
    bool hasSelection_ = false;
    QString locationKey_;  // what the location shows now
    QString trashIconKey_;  // the tint and pixel ratio of the trash icon now
};

}  // namespace tessaril::ui::files
