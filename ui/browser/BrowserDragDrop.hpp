#pragma once

// What a drag of listed entries carries within a browser page, and the hit tests the page's drop host makes
// while such a drag moves over it: the folder under the pointer (its middle half while manual order is on,
// the outer quarters then belonging to the order), and the gap of the manual order the dragged entries
// would land in. All frames are in the page's content coordinates (origin top left). Main thread only.

#include <QRectF>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessaril::ui::browser {

// The entries of the drag in progress, shared by a page's drag source and its drop host.
struct BrowserDragSession {
    std::vector<std::string> managedPaths;  // in selection order; empty when no drag of the page is under way
    std::vector<std::string> fileItemIDs;   // ids of the dragged files; folders have none
    // Every dragged entry is a file.
    bool allFiles() const { return !managedPaths.empty() && managedPaths.size() == fileItemIDs.size(); }
    void clear() {
        managedPaths.clear();
        fileItemIDs.clear();
    }
};

// Reading order of two frames: in a grid, frames whose vertical midpoints are closer than 0.35 × the smaller
// height share a row and go left to right; otherwise (and always in a list) top to bottom.
bool browserReadingOrderPrecedes(const QRectF& a, const QRectF& b, bool isGrid);

struct BrowserReorderTarget {
    std::string selectionID;
    std::string managedPath;
    bool before = true;
    bool operator==(const BrowserReorderTarget&) const = default;
};

// The gap of the manual order under `pointer`: the nearest listed, undragged entry whose frame (grown by 18 pt
// sideways and 6 pt up and down in a grid, 6 and 12 in a list) holds the pointer, and the side of its midline.
// None over the middle half of a folder (that is the folder's drop) and when the drop would change nothing.
std::optional<BrowserReorderTarget> browserReorderTarget(const std::map<std::string, QRectF>& contextFrames, bool isGrid,
                                                         const std::map<std::string, std::string>& pathsBySelectionID,
                                                         const std::set<std::string>& draggedPaths,
                                                         const QPointF& pointer);

// The folder under `pointer` that the dragged entries may go into: while manual order is on only its middle
// half along the main axis counts; `canMove` must accept it.
std::optional<std::string> browserFolderTarget(const std::map<std::string, QRectF>& folderFrames,
                                               bool manualReordering, bool isGrid, const QPointF& pointer,
                                               const std::function<bool(const std::string&)>& canMove);

}  // namespace tessaril::ui::browser
