#pragma once

#include <QRect>

#include <map>
#include <string>
#include <vector>

#include "vault/Records.hpp"

namespace tessaril {
class AppShellState;
}

// What the Files page's first screen shows, for warming its thumbnails before the first visit. Main thread.
namespace tessaril::ui::files {

class FilesPageState;

// The first screen's entries in the manual order: the folder paths, then the files' managed paths, by rank
// (a path without one last), equal ranks by the plain order of the paths. With no ranks that is path order.
std::vector<std::string> manualPrewarmEntries(const std::vector<std::string>& folders,
                                              const std::vector<const VaultItem*>& files,
                                              const std::map<std::string, double>& ranks);

// The files among the first entries the page would show in the shell's current folder, in the page's
// order (folders first, then files by the page's sort; the manual order above when it is chosen and no
// filter is on), for a screen of `visibleFrame`: list rows of 41 below 220 points of chrome, or grid rows of 216 below
// 230 across the page's columns for max(width − 100, 320); at most 24 entries, folders using up their place.
std::vector<VaultItem> initialGalleryItems(AppShellState& shell, const FilesPageState& state, const QRect& visibleFrame);

// Hands the main area the Files page's first screen (the page's own sort and view choices).
void registerInitialGalleryPrewarm();

}  // namespace tessaril::ui::files
