#pragma once

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "vault/Records.hpp"
#include "vault/StoreErrors.hpp"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace tessaril {
class AppShellState;
}

// The tag manager ("modal.tags.manager"): every tag with its usage, a search, creating a tag, renaming one in
// its row and deleting unused ones after a confirmation. It reads the list from the vault store and changes
// tags only through the shell's createTag, renameTag and deleteTag.
namespace tessaril::ui {

// The issue of a tag name: the name check's own, or `duplicate` when its folded form equals that of a loaded
// tag other than `excludedID`; none when the name can be used.
std::optional<TagNameIssue> tagNameIssue(const std::string& name, const std::vector<VaultTag>& tags,
                                         const std::optional<std::string>& excludedID);

class TagManagerModal final : public QWidget {
    Q_OBJECT
public:
    explicit TagManagerModal(AppShellState& shell, QWidget* parent = nullptr);

    const std::vector<VaultTag>& allTags() const { return allTags_; }
    bool isLoading() const { return isLoading_; }
    bool isWorking() const { return isWorking_; }
    const std::optional<std::string>& errorText() const { return errorText_; }
    void loadTags();
    void createTag();
    void beginRename(const VaultTag& tag);
    void commitRename();
    void requestDelete(const VaultTag& tag);
    void deleteCandidateTag();

private:
    void refresh();
    std::vector<VaultTag> filteredTags() const;

    AppShellState& shell_;
    std::vector<VaultTag> allTags_;
    std::optional<std::string> renamingTagID_;
    std::optional<VaultTag> deleteCandidate_;
    bool isLoading_ = true;
    bool isWorking_ = false;
    std::optional<std::string> errorText_;
    QLabel* counts_ = nullptr;
    QLineEdit* search_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QLineEdit* draft_ = nullptr;
    QLineEdit* renameField_ = nullptr;
    QAbstractButton* create_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* counter_ = nullptr;
    QLabel* error_ = nullptr;
    QAbstractButton* done_ = nullptr;
};

QWidget* makeTagManagerLayer(AppShellState& shell, QWidget* parent);

}  // namespace tessaril::ui
