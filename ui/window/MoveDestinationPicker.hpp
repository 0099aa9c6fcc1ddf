#pragma once

#include <QWidget>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/ShellValues.hpp"

class QAbstractButton;
class QLabel;

namespace tessaril {
class AppShellState;
}

// The sheet in which the user picks the folder a selection moves into ("modal.move"): the vault's folder
// tree below "inbox" with disclosure buttons, the folders that cannot take this move greyed out, the chosen
// destination and the Cancel and Move buttons. It hands the choice to the shell (confirmMove); the shell
// closes it when the move goes ahead. Only the rows in and near the visible part of the list exist as
// widgets: expanding or collapsing lists the shown folders again in place, a choice makes the existing rows
// again. Main thread only.
namespace tessaril::ui {

class VisibleRowList;

// "inbox" and its descendants, depth first; siblings in the locale's order with digit runs compared by value.
std::vector<std::string> moveFolderList(const std::vector<std::string>& directoryPaths);
// The folders shown while `expanded` holds these paths: "inbox" always, any other only below expanded folders.
std::vector<std::string> visibleMoveFolders(const std::vector<std::string>& folderList, const std::set<std::string>& expanded);
// The destination line: "根目录" for "inbox", else the path with "inbox/" replaced by "根目录/" (both looked up).
std::string moveDestinationText(const std::string& path);

class MoveDestinationPicker final : public QWidget {
    Q_OBJECT
public:
    MoveDestinationPicker(AppShellState& shell, FileMoveRequest request, QWidget* parent = nullptr);

    const std::optional<std::string>& selected() const { return selected_; }  // test seam
    const std::set<std::string>& expanded() const { return expanded_; }  // test seam
    const std::vector<std::string>& visibleFolders() const { return visible_; }  // test seam
    void toggle(const std::string& path);
    void select(const std::string& path);
    void move();
    void cancel();

private:
    // The folder tree read again from the shell's folder paths.
    void readTree();
    // The shell's move request taken in place of the one shown.
    void followRequest();
    // The shown folders listed again after an expansion changed, the place kept.
    void relist();
    // The destination line and the Move button.
    void refreshChoice();
    QWidget* makeRow(const std::string& path, QWidget* parent);
    bool isAvailable(const std::string& path) const;

    AppShellState& shell_;
    FileMoveRequest request_;
    std::optional<std::string> selected_;
    std::set<std::string> expanded_{"inbox"};
    std::set<std::string> available_;      // the request's destinations
    std::vector<std::string> folders_;     // the whole tree, in its order
    std::set<std::string> parents_;        // the folders of the tree that have children
    std::vector<std::string> visible_;     // the rows: the folders shown with `expanded_`
    VisibleRowList* list_ = nullptr;
    QLabel* destination_ = nullptr;
    QAbstractButton* moveButton_ = nullptr;
};

// The standard frame (440 × 520, close priority 20) holding the picker for the shell's move request.
QWidget* makeMoveDestinationLayer(AppShellState& shell, QWidget* parent);

}  // namespace tessaril::ui
