/*
 * Turns the browser's empty-space click and marquee signals into writes of the page's selection.
 * While a marquee runs, the result is worked out afresh from the base and the current hits, so
 * entries the rectangle leaves drop out again. The end signal lowers the dragging flag, which
 * makes the next move take a new base. Both writers copy the old ids first, since listeners
 * receive that copy after the repaint is asked for.
 */
#include "ui/browser/BrowserSelectionSurface.hpp"

#include <algorithm>

#include "ui/browser/VirtualFileBrowser.hpp"

namespace tessaril::ui::browser {

BrowserSelectionSurface::BrowserSelectionSurface(VirtualFileBrowser& browser, BrowserSelection& selection,
                                                 std::function<std::vector<std::string>()> orderedIDs)
    : QObject(&browser), browser_(browser), selection_(selection), orderedIDs_(std::move(orderedIDs)) {
    connect(&browser_, &VirtualFileBrowser::emptySpaceClicked, this, &BrowserSelectionSurface::clear);
    connect(&browser_, &VirtualFileBrowser::marqueeChanged, this, &BrowserSelectionSurface::marqueeMoved);
    connect(&browser_, &VirtualFileBrowser::marqueeEnded, this, [this] { isDraggingSelection_ = false; });
}

void BrowserSelectionSurface::clear() {
    const auto before = selection_.ids;
    selection_ = {};
    browser_.viewport()->update();
    emit selectionWritten(before);
}

void BrowserSelectionSurface::marqueeMoved(const QRect& contentRect, bool additive) {
    // The base is taken once, when the marquee begins: letting Ctrl go later changes nothing.
    if (!isDraggingSelection_) {
        isDraggingSelection_ = true;
        marqueeBase_ = additive ? selection_.ids : std::set<std::string>{};
    }
    const auto ids = orderedIDs_();
    const std::set<std::string> listed(ids.begin(), ids.end());
    std::set<std::string> hits;
    for (const auto& id : browser_.idsIntersecting(contentRect))
        if (listed.count(id)) hits.insert(id);
    // Compared before writing: with base {a} and hits {b}, a selection that is {a, b} returns here
    // and keeps its anchor, active id and history.
    std::set<std::string> wouldSelect = marqueeBase_;
    wouldSelect.insert(hits.begin(), hits.end());
    if (wouldSelect == selection_.ids) return;
    const auto before = selection_.ids;
    selection_.applyMarquee(hits, ids, marqueeBase_);
    browser_.viewport()->update();
    emit selectionWritten(before);
}

}  // namespace tessaril::ui::browser
