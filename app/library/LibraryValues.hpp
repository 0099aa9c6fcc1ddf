#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/documents/LightNotificationCenter.hpp"
#include "vault/organisation/OrganisationRecords.hpp"
#include "graph/layout/RelationshipLinkPair.hpp"
#include "vault/Records.hpp"

// The plain values and rules of the library facet: toasts, link pairs, the placement undo record, the move
// destination check, the crossing count of a laid-out graph and the small text rules. Qt-free; the shell's
// library operations (app/library/AppShell*.cpp) build on them.
namespace tessaril {

using graph::RelationshipLinkPair;

// The one pending undo of a placement change.
struct GraphPlacementUndo {
    std::string id;
    std::vector<std::string> itemIDs;
    std::vector<GraphItemPlacement> previous;
    bool operator==(const GraphPlacementUndo&) const = default;
};

namespace library {

// The 0-10 importance level of a raw score; none for a missing, non-finite or non-positive score.
std::optional<int> importanceLevel(std::optional<double> score);

// Fits a tag name into a toast of at most 32 characters. `build` makes the message from a name; a name that
// does not fit whole is cut to (32 - characters of the message without it - 1) characters, at least one,
// followed by "…".
std::string fittedTagToast(const std::string& name, const std::function<std::string(const std::string&)>& build);

// The folders of `candidates`, in their order, that the whole selection may move into (see the move check in
// AppShellFileBrowser.cpp); empty when the selection itself is refused. Reads the file system.
std::vector<std::string> resolveInboxPaths(const std::vector<std::string>& selection,
                                           const std::filesystem::path& filesRoot,
                                           const std::vector<std::string>& candidates);

// The URL of a managed path under the files folder (standardized, links left as they are) when it begins
// "inbox/", has no "." or ".." component, lies inside "inbox" (not the inbox itself) once links are resolved
// and names a regular file or a folder that is not itself a symbolic link; none otherwise.
std::optional<std::filesystem::path> managedFileURL(const std::filesystem::path& filesRoot, const std::string& managedPath);

// The number of proper crossings between the straight segments of the links whose two ends have positions;
// segments that share an end item or an end point, touch or run collinear do not count.
int crossingCount(const std::map<std::string, GraphPoint>& positions, const std::vector<ItemLink>& links);

// Where the Files page goes when its folder is gone: the nearest ancestor still in `directoryPaths`, else
// "inbox".
std::string nearestRemainingFolder(const std::string& currentDirectory, const std::vector<std::string>& directoryPaths);

// The folder a link picker opens at for an item's managed path: its folder when that begins "inbox", else
// "inbox".
std::string linkPickerInitialDirectory(const std::string& managedPath);

// The clamped import progress: none stays none, NaN and negatives become 0, values above 1 become 1.
std::optional<double> clampedImportProgress(std::optional<double> fraction);

}  // namespace library

}  // namespace tessaril
