/*
 * Decides where a drag over a browser page would land, from the pointer and the frames of the
 * listed entries alone, with no state kept between calls. One test finds the gap of the manual
 * order under the pointer, the other the folder that would take the entries. Both measure the
 * pointer as a fraction of the frame along the main axis (x in a grid, y in a list), and their
 * quarter limits have to match so that a folder's middle half and its outer quarters never claim
 * the same point.
 */
#include "ui/browser/BrowserDragDrop.hpp"

#include <algorithm>
#include <cmath>

namespace tessaril::ui::browser {

namespace {

// Runs from 0 to 1 inside the frame, and goes below 0 or above 1 where the pointer is in the grown
// margin. The floor of 1 keeps an empty frame from dividing by zero.
double fractionAlong(const QRectF& frame, const QPointF& pointer, bool isGrid) {
    return isGrid ? (pointer.x() - frame.left()) / std::max(frame.width(), 1.0)
                  : (pointer.y() - frame.top()) / std::max(frame.height(), 1.0);
}

// Zero anywhere inside the frame or on its edge; a pointer 3 to the right of it and 4 below gives
// 5.
double distanceTo(const QRectF& frame, const QPointF& p) {
    const double dx = std::max({frame.left() - p.x(), p.x() - frame.right(), 0.0});
    const double dy = std::max({frame.top() - p.y(), p.y() - frame.bottom(), 0.0});
    return std::hypot(dx, dy);
}

// Containment with the edges included, as the hover of a frame's border still counts.
bool holds(const QRectF& frame, const QPointF& p) {
    return p.x() >= frame.left() && p.x() <= frame.right() && p.y() >= frame.top() && p.y() <= frame.bottom();
}

}  // namespace

bool browserReadingOrderPrecedes(const QRectF& a, const QRectF& b, bool isGrid) {
    if (isGrid) {
        const double rowTolerance = 0.35 * std::min(a.height(), b.height());
        if (std::abs(a.center().y() - b.center().y()) < rowTolerance) return a.center().x() < b.center().x();
    }
    return a.center().y() < b.center().y();
}

std::optional<BrowserReorderTarget> browserReorderTarget(const std::map<std::string, QRectF>& contextFrames, bool isGrid,
                                                         const std::map<std::string, std::string>& pathsBySelectionID,
                                                         const std::set<std::string>& draggedPaths,
                                                         const QPointF& pointer) {
    const double growX = isGrid ? 18 : 6;
    const double growY = isGrid ? 6 : 12;
    std::optional<std::string> winner;
    double winnerDistance = 0;
    for (const auto& [id, frame] : contextFrames) {
        auto path = pathsBySelectionID.find(id);
        if (path == pathsBySelectionID.end() || draggedPaths.count(path->second)) continue;
        if (!holds(frame.adjusted(-growX, -growY, growX, growY), pointer)) continue;
        const double distance = distanceTo(frame, pointer);
        // On equal distance, as when two frames both hold the pointer and measure 0, the entry
        // further right (grid) or further down (list) wins, so the result doesn't hang on the
        // order of the ids.
        if (!winner || distance < winnerDistance ||
            (distance == winnerDistance && (isGrid ? frame.left() > contextFrames.at(*winner).left()
                                                   : frame.top() > contextFrames.at(*winner).top()))) {
            winner = id;
            winnerDistance = distance;
        }
    }
    if (!winner) return std::nullopt;
    const QRectF frame = contextFrames.at(*winner);
    const double fraction = fractionAlong(frame, pointer, isGrid);
    // Both limits belong to the folder: browserFolderTarget turns down only fractions below 0.25
    // or above 0.75.
    if (winner->rfind("folder:", 0) == 0 && fraction >= 0.25 && fraction <= 0.75) return std::nullopt;
    const bool before = fraction < 0.5;

    // A drop that leaves the reading order as it is has no target.
    std::vector<std::string> reading;
    for (const auto& [id, rect] : contextFrames)
        if (pathsBySelectionID.count(id)) reading.push_back(id);
    std::stable_sort(reading.begin(), reading.end(), [&](const std::string& a, const std::string& b) {
        return browserReadingOrderPrecedes(contextFrames.at(a), contextFrames.at(b), isGrid);
    });
    // Plays the drop through: the dragged entries are taken out as one run and put back beside the
    // winner. With a, b, c in a list, b dragged and the pointer on c's upper half, b goes in at
    // index 1 of a, c; that is the old order again, so there is no target. When no dragged entry
    // is listed here, the run is empty and the target stands.
    std::vector<std::string> run, remaining;
    for (const auto& id : reading) (draggedPaths.count(pathsBySelectionID.at(id)) ? run : remaining).push_back(id);
    auto at = std::find(remaining.begin(), remaining.end(), *winner);
    if (!run.empty() && at != remaining.end()) {
        std::vector<std::string> result = remaining;
        const auto index = (at - remaining.begin()) + (before ? 0 : 1);
        result.insert(result.begin() + index, run.begin(), run.end());
        if (result == reading) return std::nullopt;
    }
    return BrowserReorderTarget{*winner, pathsBySelectionID.at(*winner), before};
}

std::optional<std::string> browserFolderTarget(const std::map<std::string, QRectF>& folderFrames,
                                               bool manualReordering, bool isGrid, const QPointF& pointer,
                                               const std::function<bool(const std::string&)>& canMove) {
    // The first frame that holds the pointer decides, in path order; if it is refused, later
    // frames aren't tried.
    for (const auto& [path, frame] : folderFrames) {
        if (!holds(frame, pointer)) continue;
        if (manualReordering) {
            const double fraction = fractionAlong(frame, pointer, isGrid);
            if (fraction < 0.25 || fraction > 0.75) return std::nullopt;
        }
        // An empty canMove counts as a refusal.
        if (!canMove || !canMove(path)) return std::nullopt;
        return path;
    }
    return std::nullopt;
}

}  // namespace tessaril::ui::browser
