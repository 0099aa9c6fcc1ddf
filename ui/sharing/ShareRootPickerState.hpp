#pragma once

#include <set>
#include <string>
#include <vector>

#include "vault/Records.hpp"
#include "vault/sharing/ShareRecords.hpp"

// The rules of the sheet that adds vault files and folders to an existing share package, without widgets:
// the vault one folder at a time, how much of each path the package already holds, the user's ticks (a
// ticked folder stands for everything inside it) and the three-state mark of a row. Main thread only.
namespace tessaril::ui {

enum class ShareRootInclusion { notIncluded, partlyIncluded, included };

struct ShareRootPickerEntry {
    std::string path;
    bool isDirectory = false;
    bool operator==(const ShareRootPickerEntry&) const = default;
};

class ShareRootPickerState {
public:
    explicit ShareRootPickerState(std::vector<SharePackageNode> existingRoots);
    // What the package holds now; the user's ticks, filter and folder stay.
    void setExistingRoots(std::vector<SharePackageNode> existingRoots) { roots_ = std::move(existingRoots); }
    const std::vector<SharePackageNode>& existingRoots() const { return roots_; }

    std::set<std::string> selectedPaths;
    std::string searchText;
    std::string currentDirectory = "inbox";

    // The folders then files directly inside the current folder whose names contain the search text (case
    // ignored), folders first, then by name as a file manager orders them.
    std::vector<ShareRootPickerEntry> visibleEntries(const std::vector<std::string>& directoryPaths,
                                                     const std::vector<VaultItem>& items) const;
    ShareRootInclusion inclusion(const std::string& path) const;
    // Ticked itself or through a ticked folder above it; something below it is ticked.
    bool isTicked(const std::string& path) const;
    bool isTickedInside(const std::string& path) const;
    // "checkmark.square.fill", "minus.square.fill" or "square"; in the accent colour only for the user's own
    // ticks on what the package does not hold.
    const char* mark(const std::string& path) const;
    bool markIsAccent(const std::string& path) const;
    // Neither held by the package nor ticked only through a folder above it.
    bool canToggle(const std::string& path) const;

    void toggle(const std::string& path);
    void openFolder(const std::string& path);
    void goUp();

private:
    std::vector<SharePackageNode> roots_;
};

}  // namespace tessaril::ui
