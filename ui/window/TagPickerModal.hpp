#pragma once

#include <QWidget>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/ShellValues.hpp"
#include "ui/window/SheetRows.hpp"
#include "vault/Records.hpp"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QMessageBox;
class QVBoxLayout;

namespace tessaril::ui {
class BusySpinner;
class TagCheckRow;
class VisibleRowList;
}

namespace tessaril {
class AppShellState;
}

// The tag picker ("modal.tags"): every tag of the vault with its usage and a check box, for the item open
// in the detail area. "确定" writes the checked set as the item's whole tag list through the shell; the way
// to the tag manager asks first when the checks are not saved.
namespace tessaril::ui {

class TagPickerModal final : public QWidget {
    Q_OBJECT
public:
    TagPickerModal(AppShellState& shell, TagPickerRequest request, QWidget* parent = nullptr);

    const std::vector<VaultTag>& allTags() const { return allTags_; }  // test seam
    const std::set<std::string>& selectedIDs() const { return selectedIDs_; }  // test seam
    bool isLoading() const { return isLoading_; }  // test seam
    bool isSaving() const { return isSaving_; }  // test seam
    const std::optional<std::string>& errorText() const { return errorText_; }  // test seam
    bool hasChanges() const { return selectedIDs_ != assignedIDs_; }
    void toggle(const std::string& tagID);
    void clearSelection();
    void saveSelection(bool opensManager);
    void openTagManager();
    void discardAndOpenTagManager();
    void close();
    QMessageBox* managerConfirmation() const { return confirmation_; }  // test seam

private:
    void load();
    void refresh();
    QWidget* makeRow(std::size_t tagIndex, QWidget* parent);
    void markRow(TagCheckRow* row, const VaultTag& tag) const;
    void showManager();

    AppShellState& shell_;
    TagPickerRequest request_;
    std::vector<VaultTag> allTags_;
    std::set<std::string> assignedIDs_;
    std::set<std::string> selectedIDs_;
    bool isLoading_ = true;
    bool isSaving_ = false;
    std::optional<std::string> errorText_;
    int loadGeneration_ = 0;

    QAbstractButton* close_ = nullptr;
    QLabel* count_ = nullptr;
    QAbstractButton* clear_ = nullptr;
    QLineEdit* search_ = nullptr;
    VisibleRowList* list_ = nullptr;
    BusySpinner* spinner_ = nullptr;
    QLabel* empty_ = nullptr;
    TagRowListing listing_;
    QLabel* error_ = nullptr;
    QAbstractButton* manager_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
    QAbstractButton* confirm_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
};

// The standard frame (560 × 540, close priority 21) holding the picker for the shell's request.
QWidget* makeTagPickerLayer(AppShellState& shell, QWidget* parent);

}  // namespace tessaril::ui
