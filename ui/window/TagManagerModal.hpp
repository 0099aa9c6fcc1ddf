#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vault/Records.hpp"
#include "vault/StoreErrors.hpp"

class QAbstractButton;
class QLabel;
class QLineEdit;

namespace tessaril {
class AppShellState;
}

// The tag manager ("modal.tags.manager"): every tag with its usage, a search, creating a tag, renaming one in
// its row and deleting unused ones after a confirmation. It reads the list from the vault store and changes
// tags only through the shell's createTag, renameTag and deleteTag. Only the rows in and near the visible
// part of the list exist as widgets: a search lists the matching tags again, a change of state makes the
// existing rows again. Main thread only.
namespace tessaril::ui {

class BusySpinner;
class VisibleRowList;

// The issue of a tag name: the name check's own, or `duplicate` when its folded form equals that of a loaded
// tag other than `excludedID`; none when the name can be used.
std::optional<TagNameIssue> tagNameIssue(const std::string& name, const std::vector<VaultTag>& tags,
                                         const std::optional<std::string>& excludedID);

class TagManagerModal final : public QWidget {
    Q_OBJECT
public:
    explicit TagManagerModal(AppShellState& shell, QWidget* parent = nullptr);

    const std::vector<VaultTag>& allTags() const { return allTags_; }  // test seam
    bool isLoading() const { return isLoading_; }  // test seam
    bool isWorking() const { return isWorking_; }  // test seam
    const std::optional<std::string>& errorText() const { return errorText_; }  // test seam
    // Reloads the list; `then` runs on the main thread once the result (or its failure) is shown.
    void loadTags(std::function<void()> then = {});
    void createTag();
    void beginRename(const VaultTag& tag);
    void commitRename();
    void requestDelete(const VaultTag& tag);
    void deleteCandidateTag();

private:
    // The end of a create, rename or delete: the buttons come back.
    void finishWork();
    // The tags of the search, listed again; the place is kept unless the search changed.
    void relist(bool keepPlace);
    // The count line, the create row, the hint and the error line.
    void refreshControls();
    // The controls and the rows' marks (a change started or ended, a rename begun or dropped).
    void refresh();
    QWidget* makeRow(const VaultTag& tag, QWidget* parent);
    // The issue line under the list: only while a row is renamed to a name that cannot be used.
    void refreshRenameIssue();

    AppShellState& shell_;
    std::vector<VaultTag> allTags_;
    std::vector<std::string> foldedNames_;  // allTags_' names case-folded for the search, in the same order
    std::optional<std::string> renamingTagID_;
    std::string renamedName_;
    std::vector<std::size_t> shown_;  // indexes into allTags_ of the rows, in their order
    std::optional<VaultTag> deleteCandidate_;
    bool isLoading_ = true;
    bool isWorking_ = false;
    std::optional<std::string> errorText_;
    QAbstractButton* close_ = nullptr;
    QLabel* counts_ = nullptr;
    QLineEdit* search_ = nullptr;
    VisibleRowList* list_ = nullptr;
    QWidget* listEnd_ = nullptr;  // below the rows: the spinner or the empty text
    BusySpinner* spinner_ = nullptr;
    QLabel* none_ = nullptr;
    QLabel* renameIssue_ = nullptr;
    QLineEdit* draft_ = nullptr;
    QAbstractButton* create_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* counter_ = nullptr;
    QLabel* error_ = nullptr;
    QAbstractButton* done_ = nullptr;
};

QWidget* makeTagManagerLayer(AppShellState& shell, QWidget* parent);

}  // namespace tessaril::ui
