#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vault/Records.hpp"
#include "vault/sharing/ShareRecords.hpp"

// The rules of the create dialog's content browser, without widgets: the vault's folders and files one
// folder at a time, their three-state checkboxes, and the edits of the two sets the dialog owns (the chosen
// paths and the automatically included images the user unticked). Paths are managed paths ("inbox/a/b.png").
// Main thread only.
namespace tessaril::ui {

struct ShareCreationChoice {
    std::string path;
    bool isDirectory = false;
    std::optional<std::string> itemID;
    std::int64_t sizeBytes = 0;
    bool operator==(const ShareCreationChoice&) const = default;
};

enum class ChoiceCheckState { unticked, partial, ticked };

// The parent folder of a path ("inbox/a" gives "inbox") and its last component.
std::string shareParentFolder(const std::string& path);
std::string shareLastComponent(const std::string& path);
// The number of non-empty components.
int shareComponentCount(const std::string& path);
// `path` begins with `folder` followed by "/".
bool shareLiesInside(const std::string& path, const std::string& folder);
// The name contains the text, case ignored.
bool shareNameContains(const std::string& name, const std::string& text);

class ShareCreationChoices {
public:
    // The sets live in the dialog and outlive this object.
    ShareCreationChoices(std::set<std::string>& selectedPaths, std::set<std::string>& excludedAutoPaths);

    // The shell's lists: folders ("inbox" included, never listed) then files. Each folder's entries are put in
    // display order here, once per change of the lists (folders first, then by name as a file manager sorts).
    void setLists(const std::vector<std::string>& directoryPaths, const std::vector<VaultItem>& items);
    std::size_t itemCount() const { return itemCount_; }
    void setPreview(std::vector<SharePackageNode> roots);
    const std::vector<SharePackageNode>& previewRoots() const { return previewRoots_; }  // test seam

    std::string searchText;
    const std::set<std::string>& selectedPaths() const { return selected_; }
    const std::set<std::string>& excludedAutoPaths() const { return excluded_; }  // test seam
    const std::string& currentDirectory() const { return currentDirectory_; }
    // Equal to, inside or above one of the paths of the last refresh: listed first in its folder.
    bool isPrioritized(const std::string& path) const;
    // Test seam: the images unticked for each owner.
    const std::map<std::string, std::set<std::string>>& excludedImageOwners() const { return excludedImageOwners_; }

    // The direct entries of the current folder that are listed (at most 33 components deep, names containing
    // the search text without regard to case), prioritized paths first, then in display order.
    std::vector<ShareCreationChoice> visibleChoices() const;
    // The direct entries of a folder in display order.
    const std::vector<ShareCreationChoice>& childrenOf(const std::string& folder) const;

    ChoiceCheckState checkState(const std::string& path) const;
    // In the preview, added by the tree builder (an image a chosen note embeds).
    bool isAutomatic(const std::string& path) const;

    void toggle(const std::string& path);
    void shareAsTopLevel(const std::string& path);
    // Both clear the search text and float the chosen paths of the new folder to its top.
    void enterFolder(const std::string& path);
    void goUp();
    // Paths equal to, inside or above one of `paths` come first in their folder (also those the lists learn
    // of later, so that a folder list arriving after its files still floats the chosen folder up).
    void refreshPrioritizedPaths(const std::set<std::string>& paths);

private:
    ChoiceCheckState checkState(const std::string& path, int depth) const;
    std::set<std::string>& selected_;
    std::set<std::string>& excluded_;
    const SharePackageNode* previewNode(const std::string& path) const;
    std::vector<SharePackageNode> previewRoots_;
    std::map<std::string, const SharePackageNode*> previewByPath_;  // the first node of a path, depth first
    std::set<std::string> allPaths_;
    std::map<std::string, std::vector<ShareCreationChoice>> byFolder_;
    std::size_t itemCount_ = 0;
    std::string currentDirectory_ = "inbox";
    std::set<std::string> prioritySources_;
    std::map<std::string, std::set<std::string>> excludedImageOwners_;
};

}  // namespace tessaril::ui
