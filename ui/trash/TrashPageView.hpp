#pragma once

#include <QColor>
#include <QGraphicsDropShadowEffect>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "app/documents/QuickLookPresenter.hpp"
#include "ui/browser/BrowserValues.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"
#include "ui/trash/TrashValues.hpp"

class QKeyEvent;
class QLabel;
class QMenu;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace tessaril {
class AppShellState;
}

// The Trash page: the header row (retention hint, counts, view mode, empty-trash button), the listing of the
// shell's `trashEntries` as rows or tiles with each entry's countdown, its context menu, and the confirmation
// of a permanent deletion. It only reads the published list and calls the shell's restore and delete
// operations. The listing is the file browser's virtualised grid or list under its selection surface (click,
// Ctrl/Shift, marquee), so long lists paint only their visible cells; one single-shot timer redraws the
// countdowns of the visible cells at the next moment one of them changes.
namespace tessaril::trash {
class TrashThumbnails;
}

namespace tessaril::ui {

namespace browser {
class BrowserSelectionSurface;
class FileBrowserListHeader;
class VirtualFileBrowser;
}  // namespace browser

// The find bar's soft shadow, drawn with the bar at an opacity, so that the bar fades as it slides in or out
// (a widget takes one graphics effect).
class TrashFindBarShadow final : public QGraphicsDropShadowEffect {
public:
    using QGraphicsDropShadowEffect::QGraphicsDropShadowEffect;
    double opacity() const { return opacity_; }  // test seam
    void setOpacity(double opacity);

protected:
    void draw(QPainter* painter) override;

private:
    double opacity_ = 1.0;
};

class TrashPageView final : public QWidget {
    Q_OBJECT
public:
    TrashPageView(AppShellState& shell, trash::TrashPageState& state, QWidget* parent = nullptr);
    ~TrashPageView() override;

    // The entries in display order, and the selected ids.
    const std::vector<VaultTrashEntry>& sortedEntries() const { return entries_; }  // test seam
    std::set<std::string> selectedIDs() const { return selection_.ids; }  // test seam
    const browser::BrowserSelection& selection() const { return selection_; }  // test seam
    // Selects exactly these entries (in display order in the history), none of them active.
    void selectIDs(const std::vector<std::string>& ids);  // test seam
    browser::VirtualFileBrowser* browserView() const { return browser_; }  // test seam

    void restore(const std::string& clickedID);
    void requestPermanentDelete(const std::string& clickedID);
    void requestEmptyTrash();
    void confirmPermanentDelete();
    void cancelPermanentDelete();
    const std::vector<std::string>& pendingPermanentDeleteIDs() const {  // test seam
        return pendingPermanentDeleteIDs_;
    }
    // The ids an action on the clicked entry applies to: the whole selection when it holds the entry.
    std::vector<std::string> actionTargetIDs(const std::string& clickedID) const;
    // The moment of the countdown timer now armed (seconds since 1970), none when nothing will change.
    std::optional<double> armedCountdownMoment() const { return armedMoment_; }  // test seam
    void setViewMode(trash::ViewMode mode);

    // A click on an entry: Shift extends from the anchor, Ctrl toggles, a plain click selects only it; then the
    // listing takes the focus. Without modifiers given, the keys held now are read.
    void selectEntry(const std::string& id);
    void selectEntry(const std::string& id, Qt::KeyboardModifiers modifiers);
    std::optional<std::string> activeID() const { return selection_.activeID; }  // test seam
    // Space: shows the active entry in the shell's preview panel, or closes a preview already up. False (the
    // key passes on) without an active entry.
    bool toggleQuickLookForActiveEntry();
    // The context menu's Quick Look: selects the entry unless it is selected, then shows the active entry.
    void quickLook(const std::string& id);
    // An arrow key, in the listing or in the preview panel: moves the active entry (up and down by one row, or
    // by a line of tiles in the icon view; left and right only in the icon view), selects only it, asks the
    // browser to scroll it into view and lets an open preview follow. The new position, none when nothing moved.
    std::optional<int> moveSelection(BrowserArrow arrow);
    // Tiles per line as the browser last reported them (1 in the list).
    int browserColumns() const { return browserColumns_; }  // test seam
    const std::optional<browser::BrowserRevealRequest>& revealRequest() const {  // test seam
        return revealRequest_;
    }
    // The context menu of an entry, built as a right click builds it.
    std::unique_ptr<QMenu> trashEntryMenu(const std::string& id);

    // The find bar over the top of the page (shown on a trash find request while no item is open).
    void presentFind();
    void closeFind();
    // Scrolls to the entry with that id without changing the selection; an unlisted id does nothing.
    void revealEntry(const std::string& id);
    RelationshipGraphFindBar* findBar() const { return findBar_; }  // test seam
    RelationshipGraphFindBridge& findBridge() const { return *findBridge_; }  // test seam
    std::optional<int> lastRevealedRow() const { return lastRevealedRow_; }  // test seam
    void selectSortField(trash::SortField field);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void reload();
    void handleKeyPress(QKeyEvent* key);
    void selectionChanged();
    void requestReveal(int index);
    void paintCell(QPainter& painter, int index, const QRect& cell, bool hovered);
    QString cellAccessibleName(int index) const;
    void refreshHeader();
    void armCountdown();
    void retainVisibleLoads();
    void applyViewMode();
    QWidget* makeHeader();
    void makeListHeader();
    void refreshListHeader();
    void showConfirmation(bool emptying);

    AppShellState& shell_;
    trash::TrashPageState& state_;
    std::vector<VaultTrashEntry> entries_;  // display order
    std::vector<std::string> entryIDs_;     // their ids, in the same order
    std::string shownSortIdentity_;
    browser::BrowserSelection selection_;
    trash::TrashThumbnails* thumbnails_ = nullptr;
    browser::VirtualFileBrowser* browser_ = nullptr;
    browser::BrowserSelectionSurface* surface_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QWidget* emptyState_ = nullptr;
    browser::FileBrowserListHeader* listHeader_ = nullptr;
    int browserColumns_ = 1;
    std::optional<browser::BrowserRevealRequest> revealRequest_;
    QLabel* countLabel_ = nullptr;
    QString countSummary_;
    bool wasShown_ = false;  // the shell showed the trash page at the last page change
    QPushButton* emptyButton_ = nullptr;
    QToolButton* viewModeButton_ = nullptr;
    QTimer* countdown_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
    std::optional<double> armedMoment_;
    std::vector<std::string> pendingPermanentDeleteIDs_;
    bool isEmptyingTrash_ = false;
    RelationshipGraphFindBridge* findBridge_ = nullptr;
    QPointer<RelationshipGraphFindBar> findBar_;
    std::optional<int> lastRevealedRow_;
    void placeFindBar();
    void elideCountSummary();
    void applyLook();
    std::optional<std::tuple<QRgb, QRgb, QRgb, qreal>> appliedLook_;
    std::function<void(BrowserArrow)> arrowHandler();
};

// Registers the page with the main window's page registry.
void registerTrashPage();

}  // namespace tessaril::ui
