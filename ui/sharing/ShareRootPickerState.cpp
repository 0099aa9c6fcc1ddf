/*
 * Works out what the picker lists and how each row is marked, from the package's node tree, the
 * ticked paths, and the current folder with its search text. inclusion() reads just the tree,
 * isTicked() and isTickedInside() just the ticks, and the marks and canToggle() combine the two.
 * Nothing is cached, so a query made after a tick or after new roots sees the change at once.
 * toggle() keeps the ticks from nesting, and changing folder clears the search but leaves the
 * ticks.
 */
#include "ui/sharing/ShareRootPickerState.hpp"

#include <algorithm>
#include <functional>

#include "ui/sharing/ShareCreationChoices.hpp"
#include "ui/sharing/ShareViews.hpp"

namespace tessaril::ui {

namespace {

// The first node of the path, each node before its children.
const SharePackageNode* findByPath(const std::string& path, const std::vector<SharePackageNode>& nodes) {
    // The result points into the given vector, so it is valid only until that tree is replaced.
    for (const auto& node : nodes) {
        if (node.managedPath == path) return &node;
        if (const auto* inner = findByPath(path, node.children)) return inner;
    }
    return nullptr;
}

}  // namespace

ShareRootPickerState::ShareRootPickerState(std::vector<SharePackageNode> existingRoots)
    : roots_(std::move(existingRoots)) {}

std::vector<ShareRootPickerEntry> ShareRootPickerState::visibleEntries(const std::vector<std::string>& directoryPaths,
                                                                       const std::vector<VaultItem>& items) const {
    std::vector<std::pair<std::string, bool>> entries;
    std::set<std::string> seen;
    // The search looks at the entry's own name, so a folder is not listed for a match deeper
    // inside it.
    const auto keep = [&](const std::string& path, bool isDirectory) {
        if (shareParentFolder(path) != currentDirectory) return;
        if (!searchText.empty() && !shareNameContains(shareLastComponent(path), searchText)) return;
        // Folders are offered before files, so a path found in both lists stays a folder.
        if (seen.insert(path).second) entries.emplace_back(path, isDirectory);
    };
    for (const auto& path : directoryPaths)
        if (path != "inbox") keep(path, true);
    for (const auto& item : items) keep(item.managedPath, false);
    // The sort has to come first: the partition after it is stable and so keeps the name order
    // within both groups.
    sortSharePickerEntries(entries);
    // Within one folder the entries compare by name alone; folders come first.
    std::stable_partition(entries.begin(), entries.end(), [](const auto& entry) { return entry.second; });
    std::vector<ShareRootPickerEntry> result;
    result.reserve(entries.size());
    for (auto& [path, isDirectory] : entries) result.push_back({std::move(path), isDirectory});
    return result;
}

ShareRootInclusion ShareRootPickerState::inclusion(const std::string& path) const {
    if (const auto* node = findByPath(path, roots_)) {
        // A file node is held whole; a folder is too, unless one of its two flags is present and
        // false.
        if (!node->isDirectory) return ShareRootInclusion::included;
        const bool whole = node->isExplicit.value_or(true) && node->isComplete.value_or(true);
        return whole ? ShareRootInclusion::included : ShareRootInclusion::partlyIncluded;
    }
    for (const auto& root : roots_)
        if (shareLiesInside(root.managedPath, path)) return ShareRootInclusion::partlyIncluded;
    return ShareRootInclusion::notIncluded;
}

bool ShareRootPickerState::isTicked(const std::string& path) const {
    return std::any_of(selectedPaths.begin(), selectedPaths.end(),
                       [&](const std::string& s) { return s == path || shareLiesInside(path, s); });
}

bool ShareRootPickerState::isTickedInside(const std::string& path) const {
    return std::any_of(selectedPaths.begin(), selectedPaths.end(),
                       [&](const std::string& s) { return shareLiesInside(s, path); });
}

const char* ShareRootPickerState::mark(const std::string& path) const {
    const auto held = inclusion(path);
    if (held == ShareRootInclusion::included || isTicked(path)) return "checkmark.square.fill";
    if (held == ShareRootInclusion::partlyIncluded || isTickedInside(path)) return "minus.square.fill";
    return "square";
}

bool ShareRootPickerState::markIsAccent(const std::string& path) const {
    return inclusion(path) == ShareRootInclusion::notIncluded && (isTicked(path) || isTickedInside(path));
}

bool ShareRootPickerState::canToggle(const std::string& path) const {
    if (inclusion(path) != ShareRootInclusion::notIncluded) return false;
    // Ticked yet absent from selectedPaths means that the tick comes from a folder above and has
    // to be removed there.
    return !(isTicked(path) && !selectedPaths.count(path));
}

void ShareRootPickerState::toggle(const std::string& path) {
    // The same two refusals as canToggle(), so a call for a resting row changes nothing.
    if (inclusion(path) != ShareRootInclusion::notIncluded) return;
    for (const auto& s : selectedPaths)
        if (shareLiesInside(path, s)) return;
    // erase() returns how many paths it removed, so toggling a ticked path ends here as an untick.
    if (selectedPaths.erase(path)) return;
    // A folder replaces the ticks inside it.
    std::erase_if(selectedPaths, [&](const std::string& s) { return shareLiesInside(s, path); });
    selectedPaths.insert(path);
}

void ShareRootPickerState::openFolder(const std::string& path) {
    currentDirectory = path;
    searchText.clear();
}

void ShareRootPickerState::goUp() {
    // At the root nothing changes, not even the search text.
    if (currentDirectory == "inbox") return;
    currentDirectory = shareParentFolder(currentDirectory);
    searchText.clear();
}

}  // namespace tessaril::ui
