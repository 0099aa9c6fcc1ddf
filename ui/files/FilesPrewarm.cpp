/*
 * Works out which files the Files page would show first, so their thumbnails can be warmed before
 * the page is opened. The shell supplies the filtered items and the current folder, and the page
 * state supplies sort and view mode. Both are turned into one ordered list of paths, folders
 * included, which is cut to what fits the given frame. The paths are then mapped back to file
 * records, and folders drop out at that step. Registration hands this work to the main area as a
 * callback, so the state is read when the callback runs.
 */
#include "ui/files/FilesPrewarm.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "app/shell/AppShellState.hpp"
#include "ui/browser/BrowserValues.hpp"
#include "ui/files/FilesPageValues.hpp"
#include "ui/window/MainAreaView.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::ui::files {

std::vector<std::string> manualPrewarmEntries(const std::vector<std::string>& folders,
                                              const std::vector<const VaultItem*>& files,
                                              const std::map<std::string, double>& ranks) {
    std::vector<std::string> entries = folders;
    for (const auto* item : files) entries.push_back(item->managedPath);
    // A path without a rank counts as infinity, and two infinities compare equal, so unranked
    // paths fall through to the path comparison. With ranks {b: 1}, the entries c, a, b come out
    // as b, a, c.
    const double infinity = std::numeric_limits<double>::infinity();
    const auto rankOf = [&](const std::string& path) {
        const auto found = ranks.find(path);
        return found == ranks.end() ? infinity : found->second;
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const std::string& a, const std::string& b) {
        const double rankA = rankOf(a), rankB = rankOf(b);
        if (rankA != rankB) return rankA < rankB;
        return plainStringLess(a, b);
    });
    return entries;
}

std::vector<VaultItem> initialGalleryItems(AppShellState& shell, const FilesPageState& state, const QRect& visibleFrame) {
    const auto items = shell.tagFilteredItems(shell.quickFilteredItems());
    const bool filtered = shell.hasActiveItemFilter();
    const std::string directory = shell.currentDirectory();
    const auto files = filesInDirectory(items, directory, filtered);
    std::vector<const VaultItem*> filePointers;
    for (const auto& item : files) filePointers.push_back(&item);
    // A filter switches the manual order off even when it is the chosen sort field, and the ranks
    // are then not fetched.
    const bool manual = state.sortField() == FileBrowserSortField::manual && !filtered;
    std::map<std::string, double> ranks;
    if (manual && shell.store) {
        try {
            ranks = shell.store->fetchManualOrder(directory);
        } catch (...) {
            // Without the order the entries go by path; nothing to report for a warm-up.
        }
    }
    const auto folders = foldersInDirectory(shell.directoryPaths(), directory, filtered);
    std::vector<std::string> entries;
    if (manual) {
        entries = manualPrewarmEntries(folders, filePointers, ranks);
    } else {
        for (const auto& entry : orderedListing(folders, std::move(filePointers), state.sortField(),
                                                state.sortDirection(), false, ranks, std::nullopt, false))
            entries.push_back(entry.orderKey());
    }
    const int width = visibleFrame.width(), height = visibleFrame.height();
    int count = 0;
    if (state.viewMode() == FilesViewMode::list) {
        // Integer division drops a partly visible row, and a very low frame still counts one: a
        // height of 800 gives 580 / 41 = 14 rows.
        count = std::max(1, (height - 220) / 41);
    } else {
        const int columns = browserColumnCount(std::max(width - 100, 320), FilesViewMode::grid);
        count = std::max(columns, 1) * std::max(1, (height - 230) / 216);
    }
    // The map points into `files`, which therefore has to stay alive and unchanged until the loop
    // below has copied the records out.
    std::map<std::string, const VaultItem*> byPath;
    for (const auto& item : files) byPath.emplace(item.managedPath, &item);
    std::vector<VaultItem> result;
    const auto shown = std::min<std::size_t>(entries.size(), static_cast<std::size_t>(std::min(count, 24)));
    for (std::size_t i = 0; i < shown; ++i) {
        // A folder finds no file and only uses up its place.
        const auto found = byPath.find(entries[i]);
        if (found != byPath.end()) result.push_back(*found->second);
    }
    return result;
}

void registerInitialGalleryPrewarm() {
    registerInitialGalleryEntries([](PageStateStore& pageStates, AppShellState& shell, const QRect& visibleFrame) {
        // The page's choices as the page itself will find them.
        return initialGalleryItems(shell, pageStates.state<FilesPageState>(AppPageID::files), visibleFrame);
    });
}

}  // namespace tessaril::ui::files
