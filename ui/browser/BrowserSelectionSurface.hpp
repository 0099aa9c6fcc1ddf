#pragma once

// Click and marquee selection over a browser listing, bound to the page's `BrowserSelection`. A click on
// empty space (not on the list header) empties the selection whatever keys are held; a drag begun on empty
// space draws the browser's marquee and selects every listed entry whose cell it touches, added to what was
// selected at its start when Ctrl was held then, replacing it otherwise. The selection is written only when
// the set of selected ids would change. Clicks on entries stay the page's. Main thread.

#include <QObject>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ui/browser/BrowserValues.hpp"

namespace tessaril::ui::browser {

class VirtualFileBrowser;

class BrowserSelectionSurface final : public QObject {
    Q_OBJECT
public:
    // `orderedIDs` gives the listing in display order at the moment it is asked. The browser and the selection
    // outlive the surface (the surface is the browser's child).
    BrowserSelectionSurface(VirtualFileBrowser& browser, BrowserSelection& selection,
                            std::function<std::vector<std::string>()> orderedIDs);

signals:
    // The surface wrote the selection; `before` holds the ids selected until then.
    void selectionWritten(const std::set<std::string>& before);

private:
    void clear();
    void marqueeMoved(const QRect& contentRect, bool additive);

    VirtualFileBrowser& browser_;
    BrowserSelection& selection_;
    std::function<std::vector<std::string>()> orderedIDs_;
    std::set<std::string> marqueeBase_;  // kept selected during the current marquee
    bool isDraggingSelection_ = false;
};

}  // namespace tessaril::ui::browser
