#pragma once

#include <QColor>
#include <QGraphicsDropShadowEffect>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "app/documents/QuickLookPresenter.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"
#include "ui/trash/TrashValues.hpp"

class QItemSelection;
class QLabel;
class QListView;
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
// operations. Long lists paint only their visible cells; one single-shot timer redraws the countdowns of the
// visible cells at the next moment one of them changes.
namespace tessaril::trash {
class TrashThumbnails;
}

namespace tessaril::ui {

namespace browser {
class FileBrowserListHeader;
}
class TrashListModel;

// The find bar's soft shadow, drawn with the bar at an opacity, so that the bar fades as it slides in or out
// (a widget takes one graphics effect).
class TrashFindBarShadow final : public QGraphicsDropShadowEffect {
public:
    using QGraphicsDropShadowEffect::QGraphicsDropShadowEffect;
    double opacity() const { return opacity_; }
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
    const std::vector<VaultTrashEntry>& sortedEntries() const;
    std::set<std::string> selectedIDs() const;
    void selectIDs(const std::vector<std::string>& ids);

    void restore(const std::string& clickedID);
    void requestPermanentDelete(const std::string& clickedID);
    void requestEmptyTrash();
    void confirmPermanentDelete();
    void cancelPermanentDelete();
    const std::vector<std::string>& pendingPermanentDeleteIDs() const { return pendingPermanentDeleteIDs_; }
    // The ids an action on the clicked entry applies to: the whole selection when it holds the entry.
    std::vector<std::string> actionTargetIDs(const std::string& clickedID) const;
    // The moment of the countdown timer now armed (seconds since 1970), none when nothing will change.
    std::optional<double> armedCountdownMoment() const { return armedMoment_; }
    void setViewMode(trash::ViewMode mode);

    // A plain click on an entry: it becomes the only selected entry and the active one (the listing's current
    // row), and the listing takes the focus.
    void selectEntry(const std::string& id);
    // The active entry: the listing's current row while it is selected.
    std::optional<std::string> activeID() const;
    // Space: shows the active entry in the shell's preview panel, or closes a preview already up. False (the
    // key passes on) without an active entry.
    bool toggleQuickLookForActiveEntry();
    // The context menu's Quick Look: selects the entry unless it is selected, then shows the active entry.
    void quickLook(const std::string& id);
    // An arrow key, in the listing or in the preview panel: moves the active entry (up and down by one row, or
    // by a line of tiles in the icon view; left and right only in the icon view), selects only it, scrolls it
    // into view and lets an open preview follow. The new row, none when nothing moved.
    std::optional<int> moveSelection(BrowserArrow arrow);
    // Tiles per line in the icon view (1 in the list).
    int browserColumns() const;

    // The find bar over the top of the page (shown on a trash find request while no item is open).
    void presentFind();
    void closeFind();
    // Scrolls to the entry with that id without changing the selection; an unlisted id does nothing.
    void revealEntry(const std::string& id);
    RelationshipGraphFindBar* findBar() const { return findBar_; }
    RelationshipGraphFindBridge& findBridge() const { return *findBridge_; }
    std::optional<int> lastRevealedRow() const { return lastRevealedRow_; }
    void selectSortField(trash::SortField field);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void reload();
    // Keeps only `keep` selected; the active entry (and the anchor of a Shift-click) becomes the most recently
    // selected entry that stays, or none.
    void retainSelection(const std::set<std::string>& keep);
    void noteSelectionChange(const QItemSelection& selected, const QItemSelection& deselected);
    void refreshHeader();
    void armCountdown();
    std::vector<int> visibleRows() const;
    void retainVisibleLoads();
    void applyViewMode();
    QWidget* makeHeader();
    QWidget* makeListHeader();
    void refreshListHeader();
    void layoutListing();

    AppShellState& shell_;
    trash::TrashPageState& state_;
    TrashListModel* model_ = nullptr;
    trash::TrashThumbnails* thumbnails_ = nullptr;
    QListView* list_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QWidget* emptyState_ = nullptr;
    browser::FileBrowserListHeader* listHeader_ = nullptr;
    QWidget* listHeaderHolder_ = nullptr;  // the header inside the browser's side insets
    QSize gridCell_{198, 248};               // a tile with half the spacing around it
    int gridColumns_ = 1;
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
    // The selected ids in the order they were selected, the active one last.
    std::vector<std::string> selectionHistory_;
    bool retainingSelection_ = false;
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
