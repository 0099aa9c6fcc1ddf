/*
 * Turns the flat folder and file lists into sorted entries per folder, and works out and edits
 * which of them are ticked. setLists fills the listings and setPreview indexes the package tree;
 * visibleChoices and checkState read them, while toggle changes the dialog's two sets in place. No
 * checkbox state is stored: each call derives it from the chosen set, then the preview, then what
 * is chosen further down. Edits leave the preview as it is, so states that come from it last until
 * the next setPreview. Upward walks end at the empty parent; downward lookups rely on the sets
 * being sorted.
 */
#include "ui/sharing/ShareCreationChoices.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <functional>

#include "vault/LocalizedNameComparer.hpp"
#include "vault/UnicodeText.hpp"

namespace tessaril::ui {
namespace {

// Also bounds the recursion of checkState, which answers partial beyond it.
constexpr int deepestListed = 33;

// Compares the last three bytes in lower case, so "Plan.MD" counts as a note.
bool endsWithMarkdown(const std::string& path) {
    if (path.size() < 3) return false;
    std::string tail = path.substr(path.size() - 3);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".md";
}

// Full case folding rather than lower-casing, so "STRASSE" finds "Straße". Both sides of a
// comparison must go through it.
icu::UnicodeString folded(const std::string& text) {
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    value.foldCase();
    return value;
}

// A node whose isExplicit is not set does not count as automatic.
bool isAutomaticNode(const SharePackageNode& node) { return node.isExplicit.has_value() && !*node.isExplicit; }

}  // namespace

// Ignores trailing and doubled slashes: "inbox/a//b/" gives "inbox/a". A single component gives
// "", which is the end condition of the loops that walk up from a path.
std::string shareParentFolder(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) return "";
    std::string parent = trimmed.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    return parent;
}

std::string shareLastComponent(const std::string& path) {
    std::string trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Counts the starts of components, so "inbox//a/" has 2.
int shareComponentCount(const std::string& path) {
    int count = 0;
    bool inside = false;
    for (const char c : path) {
        if (c == '/') {
            inside = false;
        } else if (!inside) {
            inside = true;
            ++count;
        }
    }
    return count;
}

bool shareNameContains(const std::string& name, const std::string& text) {
    return folded(name).indexOf(folded(text)) >= 0;
}

// The slash check keeps "inbox/ab" out of "inbox/a", and the size check keeps the folder itself
// out.
bool shareLiesInside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

ShareCreationChoices::ShareCreationChoices(std::set<std::string>& selectedPaths, std::set<std::string>& excludedAutoPaths)
    : selected_(selectedPaths), excluded_(excludedAutoPaths) {}

void ShareCreationChoices::setLists(const std::vector<std::string>& directoryPaths, const std::vector<VaultItem>& items) {
    byFolder_.clear();
    allPaths_.clear();
    for (const auto& path : directoryPaths) {
        // The first entry of a path wins; as folders are read before files, a folder beats a file
        // of the same path.
        if (path == "inbox" || !allPaths_.insert(path).second) continue;
        byFolder_[shareParentFolder(path)].push_back({path, true, std::nullopt, 0});
    }
    for (const auto& item : items) {
        if (!allPaths_.insert(item.managedPath).second) continue;
        byFolder_[shareParentFolder(item.managedPath)].push_back({item.managedPath, false, item.id, item.sizeBytes});
    }
    // Counts the items as given, including those dropped above as duplicates.
    itemCount_ = items.size();
    // Each folder in display order once: folders first, then names as the file manager orders them.
    const unicode_text::LocalizedNameComparer compare(unicode_text::systemCollationLocale());
    for (auto& [folder, entries] : byFolder_) {
        std::sort(entries.begin(), entries.end(), [&](const ShareCreationChoice& a, const ShareCreationChoice& b) {
            if (a.isDirectory != b.isDirectory) return a.isDirectory;
            const int order = compare(shareLastComponent(a.path), shareLastComponent(b.path));
            // The collation may call two different names equal; the path then decides, so the
            // order does not depend on the input.
            return order != 0 ? order < 0 : a.path < b.path;
        });
    }
}

void ShareCreationChoices::setPreview(std::vector<SharePackageNode> roots) {
    // The tree must be in its final place before it is indexed, because previewByPath_ points into
    // previewRoots_. These pointers hold until the next call.
    previewRoots_ = std::move(roots);
    previewByPath_.clear();
    std::function<void(const std::vector<SharePackageNode>&)> index = [&](const std::vector<SharePackageNode>& nodes) {
        for (const auto& node : nodes) {
            // emplace keeps the node already stored when a path occurs twice.
            previewByPath_.emplace(node.managedPath, &node);
            index(node.children);
        }
    };
    index(previewRoots_);
}

const SharePackageNode* ShareCreationChoices::previewNode(const std::string& path) const {
    const auto found = previewByPath_.find(path);
    return found == previewByPath_.end() ? nullptr : found->second;
}

const std::vector<ShareCreationChoice>& ShareCreationChoices::childrenOf(const std::string& folder) const {
    // Gives an unknown folder something to return by reference.
    static const std::vector<ShareCreationChoice> none;
    const auto found = byFolder_.find(folder);
    return found == byFolder_.end() ? none : found->second;
}

std::vector<ShareCreationChoice> ShareCreationChoices::visibleChoices() const {
    std::vector<ShareCreationChoice> listed;
    const auto needle = folded(searchText);
    for (const auto& choice : childrenOf(currentDirectory_)) {
        if (shareComponentCount(choice.path) > deepestListed) continue;
        // The empty search is tested first, since ICU's indexOf reports no match for an empty
        // needle.
        if (!searchText.empty() && folded(shareLastComponent(choice.path)).indexOf(needle) < 0) continue;
        listed.push_back(choice);
    }
    // Stable, so both groups keep the display order set up by setLists.
    std::stable_partition(listed.begin(), listed.end(),
                          [&](const ShareCreationChoice& c) { return isPrioritized(c.path); });
    return listed;
}

bool ShareCreationChoices::isAutomatic(const std::string& path) const {
    const auto* node = previewNode(path);
    return node && isAutomaticNode(*node);
}

ChoiceCheckState ShareCreationChoices::checkState(const std::string& path) const { return checkState(path, 0); }

ChoiceCheckState ShareCreationChoices::checkState(const std::string& path, int depth) const {
    // Chosen itself, or inside a chosen folder.
    for (std::string at = path; !at.empty(); at = shareParentFolder(at))
        if (selected_.count(at)) return ChoiceCheckState::ticked;
    // Covers entries in the package with no chosen path at or above them. A folder there only
    // because of an automatic image shows partial, other nodes ticked.
    if (const auto* node = previewNode(path))
        return node->isDirectory && isAutomaticNode(*node) ? ChoiceCheckState::partial : ChoiceCheckState::ticked;
    // Paths sharing the prefix "folder/" are neighbours in the sorted set, so the first one at or
    // after it tells whether anything inside is chosen.
    const auto below = selected_.lower_bound(path + "/");
    if (below == selected_.end() || !shareLiesInside(*below, path)) return ChoiceCheckState::unticked;
    // Something below is chosen: ticked only when every direct entry is.
    const auto& children = childrenOf(path);
    if (children.empty() || depth > deepestListed) return ChoiceCheckState::partial;
    // With x.png and y.png in a folder, choosing both ticks it, and choosing only one leaves it
    // partial.
    for (const auto& child : children)
        if (checkState(child.path, depth + 1) != ChoiceCheckState::ticked) return ChoiceCheckState::partial;
    return ChoiceCheckState::ticked;
}

// The order of the cases matters: unticked images first, then automatic ones, and only then the
// chosen set. The first two return without touching selected_.
void ShareCreationChoices::toggle(const std::string& path) {
    // An automatic image unticked earlier comes back as an automatic inclusion.
    if (excluded_.count(path)) {
        excluded_.erase(path);
        excludedImageOwners_.erase(path);
        return;
    }
    if (const auto* node = previewNode(path); node && !node->isDirectory && isAutomaticNode(*node)) {
        // The node names its owners by id, but ticking a note later supplies only its path, so the
        // ids are turned into paths while the preview still has the notes.
        std::set<std::string> owners;
        if (node->markdownOwners) {
            const std::set<std::string> ownerIDs(node->markdownOwners->begin(), node->markdownOwners->end());
            for (const auto* note : markdownShareNodes(previewRoots_))
                if (ownerIDs.count(note->id)) owners.insert(note->managedPath);
        }
        excludedImageOwners_[path] = std::move(owners);
        excluded_.insert(path);
        return;
    }
    const auto removeInside = [&](const std::string& folder) {
        for (auto it = selected_.lower_bound(folder + "/"); it != selected_.end() && shareLiesInside(*it, folder);)
            it = selected_.erase(it);
    };
    const auto state = checkState(path);
    if (state == ChoiceCheckState::ticked) {
        // Chosen by its own path, so removing that one entry is enough.
        if (selected_.erase(path)) return;
        std::optional<std::string> chosenAbove;
        for (std::string at = shareParentFolder(path); !at.empty(); at = shareParentFolder(at))
            if (selected_.count(at)) chosenAbove = at;  // the outermost one
        if (chosenAbove) {
            // The chosen folder gives way to everything under it except the path, down the way to it.
            selected_.erase(*chosenAbove);
            // With "inbox" chosen and "inbox/a/b.png" unticked, the first step adds everything in
            // "inbox" except "inbox/a", the second everything in "inbox/a" except "b.png".
            std::string cursor = *chosenAbove;
            const std::string rest = path.substr(chosenAbove->size() + 1);
            std::size_t start = 0;
            while (start <= rest.size()) {
                const auto slash = rest.find('/', start);
                const std::string component = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
                // One past the end stops the loop after the last component.
                start = slash == std::string::npos ? rest.size() + 1 : slash + 1;
                if (component.empty()) continue;
                const std::string next = cursor + "/" + component;
                for (const auto& child : childrenOf(cursor))
                    if (child.path != next) selected_.insert(child.path);
                cursor = next;
            }
            return;
        }
        // Ticked through its contents or the preview, with no chosen folder above: whatever is
        // chosen inside goes.
        removeInside(path);
        return;
    }
    // The folder replaces the paths chosen inside it: with "inbox/a/x.png" chosen, ticking
    // "inbox/a" leaves just "inbox/a".
    removeInside(path);
    selected_.insert(path);
    if (endsWithMarkdown(path)) {
        // The images unticked on this note's account come back.
        for (auto it = excludedImageOwners_.begin(); it != excludedImageOwners_.end();) {
            // One owner is enough, even when other notes embed the image too.
            if (it->second.count(path)) {
                excluded_.erase(it->first);
                it = excludedImageOwners_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void ShareCreationChoices::shareAsTopLevel(const std::string& path) {
    // Becomes a chosen path of its own, so checkState finds it ticked whether or not a note still
    // brings it in.
    excluded_.erase(path);
    selected_.insert(path);
}

void ShareCreationChoices::enterFolder(const std::string& path) {
    currentDirectory_ = path;
    searchText.clear();
    refreshPrioritizedPaths(selected_);
}

void ShareCreationChoices::goUp() {
    const auto parent = shareParentFolder(currentDirectory_);
    // At "inbox" the parent is empty, and the folder and search text stay as they are.
    if (parent.empty()) return;
    currentDirectory_ = parent;
    searchText.clear();
    refreshPrioritizedPaths(selected_);
}

// Takes a copy, so ticking entries does not reorder the open folder; the order follows at the next
// refresh.
void ShareCreationChoices::refreshPrioritizedPaths(const std::set<std::string>& paths) { prioritySources_ = paths; }

bool ShareCreationChoices::isPrioritized(const std::string& path) const {
    for (std::string at = path; !at.empty(); at = shareParentFolder(at))
        if (prioritySources_.count(at)) return true;
    // Also floats the folders on the way to a chosen path: with "inbox/a/b.png" chosen, "inbox/a"
    // comes first in "inbox".
    const auto below = prioritySources_.lower_bound(path + "/");
    return below != prioritySources_.end() && shareLiesInside(*below, path);
}

}  // namespace tessaril::ui
