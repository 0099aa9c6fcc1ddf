#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/documents/DocumentTabValues.hpp"
#include "platform/Clock.hpp"
#include "vault/Records.hpp"

class QTimer;

namespace tessaril {
class AppShellState;
class DocumentTabRequests;
}  // namespace tessaril

// The strip of document tabs above the content surface: the search tab (while a search is open) and one tab
// per open document, as many as fit at 160 pixels (an overflow button lists the rest), each tab as wide as
// the strip allows between 44 and 240. The active tab is drawn joined to the surface and its frame is
// reported upwards for the connected shadow. Tabs are dragged sideways to reorder them; resting the pointer
// on a document tab for half a second shows a card under it. Document requests go through the shell's
// DocumentTabRequests; without one only the search tab shows.
//
// Main thread only. Hover deadlines are read on an injectable clock (system uptime in seconds).
namespace tessaril::ui {

class DocumentTabView;
class DocumentTabHoverCard;
class ChromeButton;

class DocumentTabBarView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 38;
    static constexpr int kLeadingInset = 22;
    static constexpr int kTrailingInset = 12;
    static inline const std::string searchID = "tessaril.search.tab";

    DocumentTabBarView(AppShellState& shell, const platform::Clock& clock = platform::systemClock(),
                       QWidget* parent = nullptr);
    ~DocumentTabBarView() override;

    // Called with the active tab's frame (strip coordinates) whenever it changes.
    std::function<void(std::optional<QRectF>)> selectedTabFrameChanged;

    // Derived values of the current layout.
    std::vector<std::string> allIDs() const;
    std::optional<std::string> activeID() const;
    const std::vector<std::string>& shownIDs() const { return shown_; }  // test seam
    double stripWidth() const { return std::max(width() - kLeadingInset - kTrailingInset, 0); }
    double tabWidth() const { return tabWidth_; }  // test seam
    std::optional<QRectF> selectedTabFrame() const { return selectedFrame_; }  // test seam
    QWidget* tabWidget(const std::string& id) const;
    // Whether the tab draws its document's thumbnail (not the document symbol).
    bool tabShowsThumbnail(const std::string& id) const;  // test seam
    ChromeButton* overflowButton() const { return overflow_; }  // test seam

    // Drag reordering (the tabs' mouse handlers call these; tests may too).
    void dragChanged(const std::string& itemID, double translation);
    void dragEnded();
    const std::optional<std::string>& draggedItemID() const { return draggedItemID_; }  // test seam
    // A tab whose place in the row changes slides there: 0.16 s ease-in-out, or 0.18 s ease-out for the
    // settling after a drop; the dragged tab follows the pointer; nothing slides under reduce motion. The
    // slide of a tab while it runs (nullptr otherwise).
    QVariantAnimation* slideAnimation(const std::string& id) const;  // test seam

    // The hover card.
    void hoverChanged(const std::string& itemID, bool hovering);
    void resetHoverCard();
    // The deadline step (queued by the strip at each deadline; callable at any time).
    void hoverDeadlineStep();
    QWidget* hoverCard() const;
    // The card while it fades out after being taken away.
    QWidget* leavingHoverCard() const;  // test seam
    // Whether the shown card draws the document's thumbnail (not the document symbol).
    bool hoverCardShowsThumbnail() const;  // test seam
    // The card's frame for a presented id, in strip coordinates.
    std::optional<QRect> hoverCardFrame() const;

    // The overflow list (a popup); nullptr when closed.
    QWidget* overflowList() const { return overflowList_.data(); }  // test seam
    void toggleOverflowList();

    void refresh();
    DocumentTabRequests* requests() const;
    AppShellState& shell() const { return shell_; }
    std::optional<VaultItem> item(const std::string& id) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void relayout();
    void scheduleHoverDeadline();
    void placeHoverCard();
    double dragOffset(const std::string& id, std::size_t shownIndex) const;
    void placeTab(const std::string& id, QWidget* widget, const QRect& target, bool indexChanged);
    double now() const;

    AppShellState& shell_;
    const platform::Clock& clock_;
    std::vector<std::string> shown_;
    std::vector<std::string> lastAllIDs_;
    std::optional<std::string> lastActiveID_;
    double tabWidth_ = 160;
    std::map<std::string, QPointer<QWidget>> tabs_;
    ChromeButton* overflow_;
    bool overflowSounds_ = false;  // a hidden document is read aloud or audible
    QTimer* overflowPulse_ = nullptr;  // runs while that sound plays
    int overflowPhase_ = 0;
    std::optional<QRectF> selectedFrame_;
    bool reportedOnce_ = false;
    // Drag state.
    std::optional<std::string> draggedItemID_;
    std::vector<std::string> dragOrder_;
    std::optional<DocumentTabDragOrder> dragOrigin_;
    double dragTranslation_ = 0;
    bool settling_ = false;  // the relayout of a drop
    std::map<std::string, std::size_t> lastIndex_;
    std::map<std::string, QPointer<QVariantAnimation>> slides_;
    // Hover card.
    DocumentTabHoverSession hoverSession_;
    int hoverRevision_ = 0;
    QPointer<DocumentTabHoverCard> card_;
    QPointer<QWidget> overflowList_;
};

}  // namespace tessaril::ui
