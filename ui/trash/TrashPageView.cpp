/*
 * Builds and runs the Trash page: a header above a stack that shows either the listing or the
 * empty state, with a find bar floating on top. Entries published by the shell come in through
 * reload(), which sorts them into entries_ and the parallel entryIDs_; painting, selection and
 * find all refer to positions in these two. Clicks, keys and menu actions change selection_ or
 * call the shell, and the cells are repainted from the state as it then is. Reloading, scrolling
 * and resizing each re-arm the single countdown timer and drop thumbnail loads outside the visible
 * range. Permanent deletion passes through a pending id list that waits for the alert.
 */
#include "ui/trash/TrashPageView.hpp"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <climits>
#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/DestructiveMenuItems.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/browser/BrowserValues.hpp"
#include "ui/browser/FileBrowserListHeader.hpp"
#include "ui/browser/BrowserSelectionSurface.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/files/BrowserMenuControls.hpp"
#include "ui/trash/TrashEntryCells.hpp"
#include "ui/trash/TrashFindText.hpp"
#include "ui/trash/TrashThumbnails.hpp"
#include "ui/window/PageViews.hpp"

namespace tessaril::ui {
namespace {

// Resolves the key in the language current at the call, so a label given the result keeps that
// wording until it is set again.
QString text(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}
QString filled(const char* key, const std::vector<std::string>& arguments) {
    return QString::fromStdString(
        L10n::fillPlaceholders(L10n::localizedString(key, L10n::currentLanguageCode()), arguments));
}

// Only fills the help texts; what a cell counts down to is the entry's own purgeAfter.
constexpr int kRetentionDays = 30;

// The preview panel's arrow as the browser's selection moves by it.
browser::BrowserArrow selectionArrow(BrowserArrow arrow) {
    switch (arrow) {
        case BrowserArrow::up: return browser::BrowserArrow::up;
        case BrowserArrow::down: return browser::BrowserArrow::down;
        case BrowserArrow::left: return browser::BrowserArrow::left;
        case BrowserArrow::right: return browser::BrowserArrow::right;
    }
    // Reached only by a value the switch does not name, so that the function returns a direction
    // on every path.
    return browser::BrowserArrow::down;
}

// The header's empty-trash button: 11-point label 20 in from each side, 18 high, on a rounded plate that
// fills a little more under the pointer and is outlined by the control border; dimmed while disabled.
class TrashEmptyButton final : public QPushButton {
public:
    TrashEmptyButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
        setFont(uiFont(11));
        setFlat(true);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::ArrowCursor);
    }
    QSize sizeHint() const override {
        // Rounded up so that a fractional text width is not clipped: a label 23.2 wide gives 24 +
        // 40 = 64.
        return {static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 40, 18};
    }
    // Equal to the hint, so a narrow header takes its width from the count label and not from this
    // button's text.
    QSize minimumSizeHint() const override { return sizeHint(); }
    // A disabled button keeps the faint plate even with the pointer over it.
    double plateOpacity() const { return underMouse() && isEnabled() ? 0.09 : 0.025; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isEnabled() ? 1.0 : 0.45);
        // Inset by half the 0.8 pen, so the whole outline falls inside the widget and its edges
        // are not cut off.
        const QRectF plate = QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4);
        painter.setPen(QPen(palette::themeControlBorderColor(), 0.8));
        painter.setBrush(palette::withOpacity(palette::primaryText(), plateOpacity()));
        painter.drawPath(continuousRoundedRect(plate, 8));
        painter.setPen(palette::primaryText());
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    }
    void enterEvent(QEnterEvent* event) override {
        QPushButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QPushButton::leaveEvent(event);
        update();
    }
};

// Fades the bar's shadow effect (and with it the bar) from one opacity to another over `duration`.
void fade(QWidget* bar, double from, double to, int duration) {
    // A bar without this effect is left as it is. The bar owns both the effect and the animation
    // below, so the pointer the lambda captures is not used after the bar is gone.
    auto* effect = dynamic_cast<TrashFindBarShadow*>(bar->graphicsEffect());
    if (!effect) return;
    // Set before the animation starts, so that the first paint already has the starting opacity.
    effect->setOpacity(from);
    auto* animation = new QVariantAnimation(bar);
    animation->setDuration(duration);
    animation->setEasingCurve(easeOutCurve());
    animation->setStartValue(from);
    animation->setEndValue(to);
    QObject::connect(animation, &QVariantAnimation::valueChanged, bar,
                     [effect](const QVariant& value) { effect->setOpacity(value.toDouble()); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

// The page works on the shell and the page state it is given and does not own them; both must
// outlive it.
TrashPageView::TrashPageView(AppShellState& shell, trash::TrashPageState& state, QWidget* parent)
    : QWidget(parent), shell_(shell), state_(state) {
    setObjectName("page.trash");
    setAccessibleName(text("回收站"));
    findBridge_ = new RelationshipGraphFindBridge(this);
    countdown_ = new QTimer(this);
    // Single shot because the gaps between countdown changes differ: each timeout repaints the
    // cells and then arms the timer for the next change.
    countdown_->setSingleShot(true);
    connect(countdown_, &QTimer::timeout, this, [this] {
        armedMoment_.reset();
        browser_->viewport()->update();
        armCountdown();
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeHeader());

    stack_ = new QStackedWidget(this);
    // The listing: the file browser's virtualised grid or list, under its selection surface.
    browser_ = new browser::VirtualFileBrowser(stack_);
    browser_->setObjectName("trash.list");
    browser_->setAccessibleName(text("回收站"));
    browser_->setGridHitCornerRadius(16);  // a tile is hit within its rounded shape
    makeListHeader();
    browser_->setHeaderWidget(listHeader_);
    thumbnails_ = new trash::TrashThumbnails(shell_, this);
    // Cells ask for their picture while they paint, so a repaint is enough when the thumbnails
    // change.
    connect(thumbnails_, &trash::TrashThumbnails::changed, browser_->viewport(), qOverload<>(&QWidget::update));
    // paintCell() reads the matches, the current match and the query from the bridge each time, so
    // none of these changes needs a reload.
    for (const auto signal : {&RelationshipGraphFindBridge::matchingIDsChanged, &RelationshipGraphFindBridge::currentIDChanged,
                              &RelationshipGraphFindBridge::queryChanged})
        connect(findBridge_, signal, browser_->viewport(), [this] { browser_->viewport()->update(); });

    // The source holds no copy of the entries: its callbacks read the page's lists when called.
    // Whoever replaces those lists must therefore call browser_->reload(), as reload() does.
    browser::VirtualFileBrowser::Source source;
    source.count = [this] { return static_cast<int>(entries_.size()); };
    // Indexes without a range check, so the index has to lie below what count() returns.
    source.itemID = [this](int index) { return entryIDs_[static_cast<std::size_t>(index)]; };
    source.paintCell = [this](QPainter& painter, int index, const QRect& cell, bool hovered) {
        paintCell(painter, index, cell, hovered);
    };
    source.accessibleName = [this](int index) { return cellAccessibleName(index); };
    source.isSelected = [this](int index) { return selection_.ids.count(entryIDs_[static_cast<std::size_t>(index)]) > 0; };
    browser_->setSource(std::move(source));
    // The surface fetches the ids through a callback, so it works with the order of the latest
    // reload() and not with the one at construction.
    surface_ = new browser::BrowserSelectionSurface(*browser_, selection_, [this] { return entryIDs_; });
    connect(surface_, &browser::BrowserSelectionSurface::selectionWritten, this, [this] { selectionChanged(); });

    // Kept for moveSelection(), which hands the column count on when an arrow moves through the
    // tiles.
    connect(browser_, &browser::VirtualFileBrowser::columnsChanged, this, [this](int columns) { browserColumns_ = columns; });
    connect(browser_, &browser::VirtualFileBrowser::cellClicked, this,
            [this](int index, Qt::KeyboardModifiers modifiers, bool) {
                if (index >= 0 && index < static_cast<int>(entryIDs_.size()))
                    selectEntry(entryIDs_[static_cast<std::size_t>(index)], modifiers);
            });
    connect(browser_, &browser::VirtualFileBrowser::contextMenuRequested, this,
            [this](std::optional<int> index, const QPoint& globalPosition) {
                // A request without an entry, or with an index past the end of the list, opens no
                // menu.
                if (!index || *index >= static_cast<int>(entryIDs_.size())) return;
                // exec() returns only once the menu has closed, so the menu lives through the
                // chosen action and is destroyed right after.
                if (auto menu = trashEntryMenu(entryIDs_[static_cast<std::size_t>(*index)])) menu->exec(globalPosition);
            });
    connect(browser_, &browser::VirtualFileBrowser::keyPressed, this, &TrashPageView::handleKeyPress);
    // Scrolling changes which cells are visible, and both the countdown timer and the thumbnail
    // loads are tied to that range.
    connect(browser_, &browser::VirtualFileBrowser::scrolled, this, [this] {
        armCountdown();
        retainVisibleLoads();
    });
    stack_->addWidget(browser_);

    emptyState_ = new QWidget(stack_);
    emptyState_->setObjectName("trash.emptyState");
    auto* emptyLayout = new QVBoxLayout(emptyState_);
    emptyLayout->addStretch();
    auto* emptyIcon = new QLabel(emptyState_);
    emptyIcon->setObjectName("trash.emptyIcon");
    emptyIcon->setFixedHeight(64);
    emptyIcon->setAlignment(Qt::AlignCenter);
    auto* emptyTitle = new QLabel(text("回收站是空的"), emptyState_);
    emptyTitle->setObjectName("trash.emptyTitle");
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyTitle->setFont(uiFont(17, QFont::DemiBold));
    auto* emptyDescription = new QLabel(filled("trash.retentionHelp", {std::to_string(kRetentionDays)}), emptyState_);
    emptyDescription->setObjectName("trash.emptyDescription");
    emptyDescription->setAlignment(Qt::AlignCenter);
    emptyDescription->setWordWrap(true);
    emptyDescription->setFont(uiFont(13));
    emptyLayout->addWidget(emptyIcon);
    emptyLayout->addWidget(emptyTitle);
    emptyLayout->addWidget(emptyDescription);
    emptyLayout->addStretch();
    stack_->addWidget(emptyState_);
    layout->addWidget(stack_, 1);

    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == QLatin1String("trashEntries")) reload();
        if (name == QLatin1String("trashFindRequestID")) presentFind();
        if (name != QLatin1String("selectedPage")) return;
        // The selected page can also change between two other pages. wasShown_ limits the cleanup
        // to the step from shown to hidden, so an arrow monitor in use elsewhere is not removed.
        const bool shown = shell_.selectedPage() == AppPageID::trash;
        // Leaving the page closes its find bar and takes its Quick Look arrow keys with it.
        if (wasShown_ && !shown) {
            closeFind();
            shell_.removeQuickLookArrowMonitor();
        }
        wasShown_ = shown;
    });
    // A page built while it is already selected has to count as shown, or leaving it for the first
    // time would skip the cleanup.
    wasShown_ = shell_.selectedPage() == AppPageID::trash;
    // The mode and item height go first, because reload() ends with work on the visible range,
    // which depends on them.
    applyViewMode();
    reload();
}


TrashPageView::~TrashPageView() = default;

// Also sets countLabel_, viewModeButton_ and emptyButton_, which applyViewMode() and
// refreshHeader() use unchecked; it has to run before either of them.
QWidget* TrashPageView::makeHeader() {
    auto* header = new QWidget(this);
    header->setObjectName("trash.header");
    header->setFixedHeight(40);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(28, 6, 28, 6);
    row->setSpacing(8);
    // The retention hint: the title and its help symbol, 5 apart.
    auto* retention = new QWidget(header);
    auto* retentionRow = new QHBoxLayout(retention);
    retentionRow->setContentsMargins(0, 0, 0, 0);
    retentionRow->setSpacing(5);
    auto* title = new QLabel(text("回收站"), retention);
    title->setFont(uiFont(12));
    auto* hint = new QLabel(retention);  // the "questionmark.circle" symbol, drawn in the look's colour on paint
    hint->setObjectName("trash.retentionHint");
    hint->setAccessibleName(text("trash.retentionLabel"));
    hint->setToolTip(filled("trash.retentionHelp", {std::to_string(kRetentionDays)}));
    retentionRow->addWidget(title);
    retentionRow->addWidget(hint);
    countLabel_ = new QLabel(header);
    countLabel_->setObjectName("trash.countSummary");
    countLabel_->setFont(uiFont(12));
    countLabel_->setMinimumWidth(1);
    // The text's own width is ignored, so a long summary cannot force the header wider, and
    // setting a shortened text does not change the layout that decided its length.
    countLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The label can change width without the page being resized, for instance when a neighbour in
    // the row grows, so its own resizes are watched too.
    countLabel_->installEventFilter(this);
    auto* viewMode = new files::ViewModeMenuControl(true, header);
    viewModeButton_ = viewMode;
    viewModeButton_->setObjectName("trash.viewMode");
    connect(viewMode, &files::ViewModeMenuControl::modeChosen, this, [this](browser::FilesViewMode mode) {
        setViewMode(mode == browser::FilesViewMode::list ? trash::ViewMode::list : trash::ViewMode::grid);
    });
    emptyButton_ = new TrashEmptyButton(text("清空"), header);
    emptyButton_->setObjectName("trash.empty");
    emptyButton_->setToolTip(text("永久删除回收站中的所有项目"));
    connect(emptyButton_, &QPushButton::clicked, this, [this] { requestEmptyTrash(); });
    row->addWidget(retention);
    row->addWidget(countLabel_, 1);
    row->addWidget(viewModeButton_);
    row->addWidget(emptyButton_);
    return header;
}


// The file browser's list header over the rows: the name (sortable), the kind, the deletion date (sortable)
// and the former place, in the rows' column widths. It scrolls with the rows and exists only in list view.
void TrashPageView::makeListHeader() {
    listHeader_ = new browser::FileBrowserListHeader(this);
    listHeader_->setObjectName("trash.listHeader");
    connect(listHeader_, &browser::FileBrowserListHeader::sortRequested, this, [this](int index) {
        // The name is column 0, so the kind is 1, the deletion date 2 and the former place 3. Only
        // 0 and 2 sort, matching the {0, 2} given in refreshListHeader().
        if (index == 0) selectSortField(trash::SortField::name);
        if (index == 2) selectSortField(trash::SortField::deletedAt);
    });
}

void TrashPageView::refreshListHeader() {
    const bool byName = state_.sortField() == trash::SortField::name;
    // Titles and widths run in the order kind, date, place. paintTrashCell() lays out the same
    // three widths from the right edge, so a change of order or width has to be made in both
    // places.
    listHeader_->setColumns(text("名称"), {text("种类"), text("删除日期"), text("原位置")},
                            {trash::kTrashKindWidth, trash::kTrashDateWidth, trash::kTrashPlaceWidth}, {0, 2},
                            byName ? 0 : 2,
                            state_.sortDirection() == trash::SortDirection::ascending ? BrowserSortDirection::ascending
                                                                                      : BrowserSortDirection::descending,
                            0, 0);
}

void TrashPageView::selectIDs(const std::vector<std::string>& ids) {
    const auto before = selection_.ids;
    // Starts from nothing, so the former active entry goes as well. The history then follows the
    // listing's order and not that of ids: asking for c and a in a listing a, b, c records a, then
    // c. Ids that are not listed are dropped.
    selection_ = {};
    for (const auto& id : entryIDs_)
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
            selection_.ids.insert(id);
            selection_.selectionHistory.push_back(id);
        }
    selectionChanged();
}

// Runs after any change of entries, sort or view mode. entries_ and entryIDs_ are rebuilt together
// so that one index means the same entry in both; the source callbacks, reveal requests and
// visible-range loops depend on that.
void TrashPageView::reload() {
    const auto previousIDs = entryIDs_;
    entries_ = trash::sortedEntries(shell_.trashEntries(), state_.sortField(), state_.sortDirection());
    entryIDs_.clear();
    entryIDs_.reserve(entries_.size());
    for (const auto& entry : entries_) entryIDs_.push_back(entry.id);
    // Entries that left the trash leave the selection; the anchor and the active entry pass to the most
    // recently selected entry that stays, or to none.
    if (entryIDs_ != previousIDs) {
        const std::set<std::string> listed(entryIDs_.begin(), entryIDs_.end());
        // Collected first and removed afterwards, since removing ids from the set while looping
        // over it would invalidate the iteration.
        std::vector<std::string> stale;
        for (const auto& id : selection_.ids)
            if (!listed.count(id)) stale.push_back(id);
        if (!stale.empty()) selection_.deselect(stale);
    }
    // A new order is a new browser: it starts again from the top.
    if (const auto identity = state_.sortIdentity(); identity != shownSortIdentity_) {
        // Remembered so that a later reload with the same sort identity leaves the scroll position
        // alone.
        shownSortIdentity_ = identity;
        browser_->verticalScrollBar()->setValue(0);
    }
    stack_->setCurrentWidget(entries_.empty() ? emptyState_ : static_cast<QWidget*>(browser_));
    // Hidden in the icon view and also in an empty list view, where the empty state takes the
    // listing's place.
    listHeader_->setVisible(!entries_.empty() && state_.viewMode() == trash::ViewMode::list);
    refreshListHeader();
    // Comes after the lists are replaced, because the browser reads its count and ids back through
    // the source.
    browser_->reload();
    refreshHeader();
    // This and the next call index entries_ by the browser's visible range, so they wait until the
    // browser has reloaded; a range from the longer, former list could run past the end.
    armCountdown();
    retainVisibleLoads();
}

// To be called after each write to selection_: the summary counts the selected entries and the
// cells draw their selected state from it. The order is unchanged, so a repaint does instead of a
// reload.
void TrashPageView::selectionChanged() {
    refreshHeader();
    browser_->viewport()->update();
}

void TrashPageView::refreshHeader() {
    const auto summary = QString::fromStdString(trash::countSummary(shell_.trashEntries(), selection_.ids));
    // The full text is kept because the label itself may hold only a shortened one; the tooltip
    // shows it whole.
    countSummary_ = summary;
    countLabel_->setToolTip(summary);
    elideCountSummary();
    const bool empty = shell_.trashEntries().empty();
    emptyButton_->setEnabled(!empty);
    update();
}

void TrashPageView::setViewMode(trash::ViewMode mode) {
    // The state is written first, since applyViewMode() and reload() both read the mode from it.
    // The reload is what shows or hides the list header.
    state_.setViewMode(mode);
    applyViewMode();
    reload();
}

void TrashPageView::selectSortField(trash::SortField field) {
    state_.selectSortField(field);
    reload();
}

// Tiles 218 high in the icon view; rows 41 high under the list header in the list view.
void TrashPageView::applyViewMode() {
    const bool grid = state_.viewMode() == trash::ViewMode::grid;
    browser_->setGridItemHeight(grid ? trash::kTrashTileHeight : trash::kTrashListItemHeight);
    browser_->setMode(grid ? browser::FilesViewMode::grid : browser::FilesViewMode::list);
    // The cast holds because makeHeader() stores a ViewModeMenuControl in viewModeButton_ and
    // nothing else is assigned to it here.
    static_cast<files::ViewModeMenuControl*>(viewModeButton_)
        ->setMode(grid ? browser::FilesViewMode::grid : browser::FilesViewMode::list);
    viewModeButton_->setAccessibleName(filled("files.viewModeAccessibility",
                                              {L10n::localizedString(grid ? "Icon view" : "List view",
                                                                     L10n::currentLanguageCode())}));
    viewModeButton_->setAccessibleDescription(text("打开菜单以选择图标视图或列表视图"));
}

void TrashPageView::paintCell(QPainter& painter, int index, const QRect& cell, bool hovered) {
    if (index < 0 || index >= static_cast<int>(entries_.size())) return;
    const auto& entry = entries_[static_cast<std::size_t>(index)];
    // Put together afresh for every paint from the selection, the find bridge and the clock, which
    // is why other methods only need to update the viewport.
    trash::TrashCellLook look;
    look.grid = state_.viewMode() == trash::ViewMode::grid;
    look.selected = selection_.ids.count(entry.id) > 0;
    look.hovered = hovered;
    look.isCurrentMatch = findBridge_->currentID() == entry.id;
    look.findQuery = QString::fromStdString(trash::trashFindQuery(entry.id, findBridge_->query(), findBridge_->matchingIDs()));
    // purgeAfter is passed as stored, in milliseconds, next to a clock time in seconds;
    // armCountdown() has to divide it by 1000 for nextUpdate().
    look.countdown = QString::fromStdString(trash::remainingText(entry.purgeAfter, trash::seconds(shell_.libraryClock->now())));
    trash::paintTrashCell(painter, entry, cell, look, *thumbnails_);
}

// A row is heard as its name, countdown and column texts; a tile by its name.
QString TrashPageView::cellAccessibleName(int index) const {
    if (index < 0 || index >= static_cast<int>(entries_.size())) return {};
    const auto& entry = entries_[static_cast<std::size_t>(index)];
    if (state_.viewMode() == trash::ViewMode::grid)
        return QString::fromStdString(browser::browserTileAccessibilityLabel(entry.name, std::nullopt));
    // Worked out when asked for, with the same call as in paintCell(), so the spoken countdown
    // does not lag behind the painted one.
    const auto countdown = trash::remainingText(entry.purgeAfter, trash::seconds(shell_.libraryClock->now()));
    return QString::fromStdString(browser::browserRowAccessibilityLabel(
        entry.name, countdown,
        {trash::kindText(entry), trash::deletionDateText(entry.trashedAt), trash::formerPlace(entry.originalPath)}));
}

// Thumbnail loads of entries scrolled out of view stop, so that the trash lane works for the cells in view.
void TrashPageView::retainVisibleLoads() {
    std::set<std::string> shown;
    // The end is exclusive: a range of 4 and 9 covers entries 4 to 8.
    const auto [first, last] = browser_->visibleRange();
    for (int index = first; index < last; ++index)
        if (const auto& id = entries_[static_cast<std::size_t>(index)].thumbnailItemID) shown.insert(*id);
    // Entries without a thumbnail item add nothing to the set. It is handed over even when empty,
    // in which case no load is asked to stay.
    thumbnails_->retainLoads(shown);
}

// One timer for the visible cells: it fires when the first of their countdowns changes.
void TrashPageView::armCountdown() {
    // Stopped before anything is worked out, so the early returns below leave no timer running for
    // cells that have gone out of view.
    countdown_->stop();
    armedMoment_.reset();
    if (entries_.empty()) return;
    const double now = trash::seconds(shell_.libraryClock->now());
    std::optional<double> earliest;
    const auto [first, last] = browser_->visibleRange();
    for (int index = first; index < last; ++index) {
        const auto& entry = entries_[static_cast<std::size_t>(index)];
        // Both arguments are in seconds. An entry for which no next change comes back is passed
        // over.
        const auto next = trash::nextUpdate(now, static_cast<double>(entry.purgeAfter) / 1000.0);
        // The smallest moment wins: with changes due in 300, 45 and 120 seconds the timer is set
        // for 45, and its timeout looks for the next one.
        if (next && (!earliest || *next < *earliest)) earliest = next;
    }
    if (!earliest) return;
    armedMoment_ = earliest;
    // Seconds become milliseconds, so 45.5 seconds ahead gives 45500. A moment already past gives
    // 0, which fires as soon as the event loop runs.
    const double delay = std::max(0.0, (*earliest - now) * 1000.0);
    // A QTimer interval is an int. A change 30 days off is 2,592,000,000 ms, more than INT_MAX at
    // 2,147,483,647 (about 24.8 days); the capped timer fires early, and its timeout arms it again
    // for the remainder.
    countdown_->start(static_cast<int>(std::min(delay, static_cast<double>(INT_MAX))));
}

std::vector<std::string> TrashPageView::actionTargetIDs(const std::string& clickedID) const {
    // An action on an entry outside the selection applies to that entry alone; on a selected one
    // it applies to the whole selection, in listing order. With b and d selected in a, b, c, d,
    // clicking d gives b and d, while clicking c gives only c.
    if (!selection_.ids.count(clickedID)) return {clickedID};
    std::vector<std::string> ids;
    for (const auto& id : entryIDs_)
        if (selection_.ids.count(id)) ids.push_back(id);
    return ids;
}

void TrashPageView::restore(const std::string& clickedID) {
    // Taken before the deselection, because actionTargetIDs() reads the selection that the next
    // line changes.
    const auto targets = actionTargetIDs(clickedID);
    selection_.deselect(targets);
    selectionChanged();
    shell_.restoreTrashEntries(targets);
}

void TrashPageView::requestPermanentDelete(const std::string& clickedID) {
    isEmptyingTrash_ = false;
    // A snapshot: changing the selection while the alert is up does not change what will be
    // deleted. Nothing is deleted until confirmPermanentDelete() runs.
    pendingPermanentDeleteIDs_ = actionTargetIDs(clickedID);
    showConfirmation(false);
}

void TrashPageView::requestEmptyTrash() {
    pendingPermanentDeleteIDs_.clear();
    // The ids are listed now and not on confirmation, so an entry that reaches the trash while the
    // alert is open is not deleted with the rest.
    for (const auto& entry : shell_.trashEntries()) pendingPermanentDeleteIDs_.push_back(entry.id);
    isEmptyingTrash_ = true;
    showConfirmation(true);
}

// The alert stays up exactly while ids wait for it; any way of dismissing it but the destructive button
// cancels.
void TrashPageView::showConfirmation(bool emptying) {
    // With nothing to delete there is no alert, so emptying an empty trash does nothing.
    if (pendingPermanentDeleteIDs_.empty()) return;
    // Dismissing an alert only hides it; it is deleted here when the next one replaces it, or with
    // the page that is its parent.
    if (confirmation_) confirmation_->deleteLater();
    confirmation_ = new QMessageBox(QMessageBox::Warning, text(emptying ? "清空回收站？" : "永久删除选中的项目？"),
                                    text(emptying ? "将永久删除回收站中的所有项目，无法恢复。" : "删除后无法恢复。"),
                                    QMessageBox::NoButton, this);
    confirmation_->setObjectName("trash.confirmDelete");
    auto* destroy = confirmation_->addButton(text(emptying ? "清空回收站" : "永久删除"), QMessageBox::DestructiveRole);
    destroy->setObjectName("trash.confirmDelete.destructive");
    // The only button with the reject role, so Escape and closing the window count as pressing it
    // and arrive through the rejected signal below.
    auto* cancel = confirmation_->addButton(text("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("trash.confirmDelete.cancel");
    connect(destroy, &QPushButton::clicked, this, [this] { confirmPermanentDelete(); });
    connect(confirmation_, &QMessageBox::rejected, this, [this] { cancelPermanentDelete(); });
    appliedLook_.reset();  // the new dialog's labels and buttons take the look at the next paint
    update();
    // open() returns at once, unlike exec(), so the ids have to wait in members until a button
    // handler picks them up.
    confirmation_->open();
}

void TrashPageView::confirmPermanentDelete() {
    // Copied and cleared before the shell is called, so a second confirmation finds no ids and
    // returns without deleting anything.
    const auto ids = pendingPermanentDeleteIDs_;
    pendingPermanentDeleteIDs_.clear();
    isEmptyingTrash_ = false;
    if (ids.empty()) return;
    shell_.deleteTrashEntriesPermanently(ids);
    selection_.deselect(ids);
    selectionChanged();
}

void TrashPageView::cancelPermanentDelete() {
    // Only the waiting ids are dropped; the selection stays as it was, so the action can be tried
    // again.
    pendingPermanentDeleteIDs_.clear();
    isEmptyingTrash_ = false;
}

// The actions hold the entry's id and not its index, so a reload while the menu is open cannot
// point them at another entry.
std::unique_ptr<QMenu> TrashPageView::trashEntryMenu(const std::string& id) {
    auto menu = std::make_unique<QMenu>(this);
    menu->setObjectName("trash.menu");
    menu->addAction(text("快速预览"), this, [this, id] { quickLook(id); });
    menu->addSeparator();
    menu->addAction(text("恢复"), this, [this, id] { restore(id); });
    markDestructiveMenuItem(menu->addAction(text("永久删除"), this, [this, id] { requestPermanentDelete(id); }));
    return menu;
}

// For callers without a mouse event at hand: uses the modifiers held down at this moment.
void TrashPageView::selectEntry(const std::string& id) { selectEntry(id, QApplication::keyboardModifiers()); }

void TrashPageView::selectEntry(const std::string& id, Qt::KeyboardModifiers modifiers) {
    selection_.select(id, entryIDs_,
                      {bool(modifiers & Qt::ShiftModifier), bool(modifiers & Qt::ControlModifier)});
    selectionChanged();
    // Keys reach handleKeyPress() through the browser's signal, so the browser needs the focus for
    // arrows and Space to work after a click.
    browser_->setFocus(Qt::MouseFocusReason);
}

std::function<void(BrowserArrow)> TrashPageView::arrowHandler() {
    // The shell is given this handler and may still call it after the page is destroyed; the
    // guarded pointer turns such a call into nothing.
    QPointer<TrashPageView> self(this);
    return [self](BrowserArrow arrow) {
        if (self) self->moveSelection(arrow);
    };
}

bool TrashPageView::toggleQuickLookForActiveEntry() {
    // Without an active entry the result is false, and handleKeyPress() then leaves the Space key
    // unaccepted.
    if (!selection_.activeID) return false;
    shell_.toggleTrashQuickLook(*selection_.activeID, true, arrowHandler());
    return true;
}

void TrashPageView::quickLook(const std::string& id) {
    // An unselected entry becomes the sole selection, whatever modifiers are held. A selected one
    // leaves the selection alone, and the preview is given the active entry.
    if (!selection_.ids.count(id)) selectEntry(id, Qt::NoModifier);
    if (selection_.activeID) shell_.toggleTrashQuickLook(*selection_.activeID, false, arrowHandler());
}

// The index is a position in entryIDs_ and is good only until the next reload(), so it should be
// worked out right before the call.
void TrashPageView::requestReveal(int index) {
    revealRequest_ = browser::BrowserRevealRequest::make(index);
    lastRevealedRow_ = index;
    browser_->reveal(*revealRequest_);
}

std::optional<int> TrashPageView::moveSelection(BrowserArrow arrow) {
    const auto moved =
        selection_.moveActive(selectionArrow(arrow), entryIDs_, state_.viewMode() == trash::ViewMode::list, browserColumns_);
    // No move means no repaint and no scrolling, and an open preview stays as it is.
    if (!moved) return std::nullopt;
    selectionChanged();
    requestReveal(*moved);
    // An open preview is handed the new active entry, so it follows the arrows; a closed one is
    // not opened by them.
    if (shell_.isQuickLookVisible() && selection_.activeID)
        shell_.toggleTrashQuickLook(*selection_.activeID, false, arrowHandler());
    return moved;
}

// The listing's keys: Space toggles the preview of the active entry (on key down, not on its repeats);
// Ctrl+A selects every entry; a bare arrow moves the active entry. None act while a share is being created:
// the key passes on.
void TrashPageView::handleKeyPress(QKeyEvent* key) {
    if (shell_.isShareCreationPresented()) return;
    if (key->key() == Qt::Key_Space) {
        if (!key->isAutoRepeat() && toggleQuickLookForActiveEntry()) key->accept();
        return;
    }
    if (key->key() == Qt::Key_A && (key->modifiers() & Qt::ControlModifier)) {
        selection_.selectAll(entryIDs_);
        selectionChanged();
        key->accept();
        return;
    }
    // Only these four modifiers are tested. Qt also sets a keypad modifier on arrows from the
    // numeric keypad, and those still count as bare.
    const auto held = key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (held != Qt::NoModifier) return;
    std::optional<BrowserArrow> arrow;
    switch (key->key()) {
        case Qt::Key_Up: arrow = BrowserArrow::up; break;
        case Qt::Key_Down: arrow = BrowserArrow::down; break;
        case Qt::Key_Left: arrow = BrowserArrow::left; break;
        case Qt::Key_Right: arrow = BrowserArrow::right; break;
        // Other keys return without being accepted, so they remain available to others.
        default: return;
    }
    moveSelection(*arrow);
    // Accepted even if the selection could not move, so an arrow pressed at the end of the listing
    // is not passed on.
    key->accept();
}

bool TrashPageView::eventFilter(QObject* watched, QEvent* event) {
    // Only observes: the resize still goes on to the label through the base class's answer.
    if (watched == countLabel_ && event->type() == QEvent::Resize) elideCountSummary();
    return QWidget::eventFilter(watched, event);
}

void TrashPageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
    // Checked on every paint, so a change of theme or screen scale is picked up whenever the page
    // is redrawn, without a signal of its own.
    applyLook();
}

// The labels' and buttons' colours and the symbols are set again only when the look or the scale has changed.
void TrashPageView::applyLook() {
    const auto look = std::make_tuple(palette::primaryText().rgba(), palette::secondaryText().rgba(),
                                      palette::themeChromeColor().rgba(), devicePixelRatioF());
    // Setting palettes and pixmaps schedules further painting; without this return each paint
    // could bring about the next.
    if (appliedLook_ == look) return;
    appliedLook_ = look;
    // The search goes through all descendants, including the alert and the find bar. Those are
    // created later, so showConfirmation() and presentFind() reset appliedLook_ to have them
    // coloured too.
    for (auto* label : findChildren<QLabel*>()) {
        QPalette colours = label->palette();
        const bool secondary = label == countLabel_ || label->objectName() == "trash.retentionHint";
        colours.setColor(QPalette::WindowText, secondary ? palette::secondaryText() : palette::primaryText());
        label->setPalette(colours);
    }
    for (auto* button : findChildren<QAbstractButton*>()) {
        QPalette colours = button->palette();
        // Without a group setColor() writes the active, inactive and disabled colours alike, so
        // the disabled one has to be set after it.
        colours.setColor(QPalette::ButtonText, palette::primaryText());
        // A disabled empty-trash button is drawn dimmed.
        colours.setColor(QPalette::Disabled, QPalette::ButtonText, palette::withOpacity(palette::primaryText(), 0.45));
        button->setPalette(colours);
    }
    // The colour and scale are drawn into the pixmap, so it is made anew for each look and not
    // recoloured.
    if (auto* hint = findChild<QLabel*>("trash.retentionHint"))
        hint->setPixmap(Symbols::pixmap("questionmark.circle", 13, palette::secondaryText(), devicePixelRatioF()));
    if (auto* emptyIcon = findChild<QLabel*>("trash.emptyIcon"))
        emptyIcon->setPixmap(Symbols::pixmap("trash", 56, palette::secondaryText(), devicePixelRatioF()));
}

// A widget carries one graphics effect at a time, so the shadow and the fade share this one
// instead of adding a separate opacity effect.
void TrashFindBarShadow::setOpacity(double opacity) {
    opacity_ = opacity;
    update();
}

void TrashFindBarShadow::draw(QPainter* painter) {
    painter->save();
    // Multiplied into the painter's opacity, not put in its place: at 0.5 under a painter at 0.8
    // the result is 0.4. The base class draws the bar and its shadow, so both fade together.
    painter->setOpacity(painter->opacity() * opacity_);
    QGraphicsDropShadowEffect::draw(painter);
    painter->restore();
}

void TrashPageView::presentFind() {
    // The request is ignored unless this page is showing and no item is open.
    if (shell_.selectedPage() != AppPageID::trash || shell_.activeItem()) return;
    findBridge_->reset();
    // A second request replaces the bar. Deletion is deferred, which also holds if the request
    // comes from within one of the bar's own handlers.
    if (findBar_) findBar_->deleteLater();
    QPointer<TrashPageView> self(this);
    findBar_ = new RelationshipGraphFindBar(
        shell_, std::nullopt, true, *findBridge_,
        [self](const std::string& id) {
            if (self) self->revealEntry(id);
        },
        [self] {
            if (self) self->closeFind();
        },
        this);
    // It floats over the listing: black at 0.15, radius 10, 5 down.
    auto* shadow = new TrashFindBarShadow(findBar_);
    shadow->setColor(QColor::fromRgbF(0, 0, 0, 0.15));
    shadow->setBlurRadius(10);
    shadow->setOffset(0, 5);
    findBar_->setGraphicsEffect(shadow);
    // Has to come before the slide is set up, which takes its end point from the bar's position
    // and its start from the bar's height.
    placeFindBar();
    // Makes the next paint colour the labels and buttons of the new bar as well.
    appliedLook_.reset();
    findBar_->show();
    findBar_->raise();
    // It comes down from the top edge and fades in over 0.22 s, with reduce motion too.
    constexpr int duration = 220;
    auto* slide = new QPropertyAnimation(findBar_, "pos", findBar_);
    slide->setDuration(duration);
    slide->setEasingCurve(easeOutCurve());
    // One bar height above the edge: a bar 44 high starts at y -44, just out of sight, and ends at
    // 0.
    slide->setStartValue(QPoint(findBar_->x(), -findBar_->height()));
    slide->setEndValue(findBar_->pos());
    slide->start(QAbstractAnimation::DeleteWhenStopped);
    fade(findBar_, 0.0, 1.0, duration);
}

void TrashPageView::closeFind() {
    // Without a bar only the bridge is reset, so closing twice or leaving the page with no bar
    // open does no harm.
    if (findBar_) {
        // It leaves towards the top edge, fading out; the bar is gone for the page at once.
        QPointer<RelationshipGraphFindBar> leaving = findBar_;
        // Cleared before the animation, so a resize no longer repositions the leaving bar and a
        // new request can build its own bar meanwhile.
        findBar_ = nullptr;
        // Takes no more input while it slides away.
        leaving->setEnabled(false);
        constexpr int duration = 220;
        auto* slide = new QPropertyAnimation(leaving, "pos", leaving);
        slide->setDuration(duration);
        slide->setEasingCurve(easeOutCurve());
        // No start value is set, so the slide begins wherever the bar is, even if it was still
        // coming down.
        slide->setEndValue(QPoint(leaving->x(), -leaving->height()));
        connect(slide, &QPropertyAnimation::finished, leaving, [leaving] {
            if (leaving) leaving->deleteLater();
        });
        slide->start(QAbstractAnimation::DeleteWhenStopped);
        fade(leaving, 1.0, 0.0, duration);
    }
    // Not held back until the slide ends, so the listing does not keep its find marks while the
    // bar is leaving.
    findBridge_->reset();
}

void TrashPageView::revealEntry(const std::string& id) {
    const auto found = std::find(entryIDs_.begin(), entryIDs_.end(), id);
    // An id that is no longer listed is ignored. Revealing scrolls to the entry without changing
    // the selection.
    if (found == entryIDs_.end()) return;
    requestReveal(static_cast<int>(found - entryIDs_.begin()));
}

void TrashPageView::placeFindBar() {
    if (!findBar_) return;
    const int barWidth = findBarWidth(width());
    const int barHeight = findBar_->sizeHint().height();
    // Centred on the top edge: a bar 400 wide in a page 900 wide starts at x 250.
    findBar_->setGeometry((width() - barWidth) / 2, 0, barWidth, barHeight);
}

void TrashPageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeFindBar();
    elideCountSummary();
    // Once the listing has its new size: cells no longer shown stop their loads, and the countdown timer
    // follows the cells now in view.
    QTimer::singleShot(0, this, [this] {
        retainVisibleLoads();
        armCountdown();
    });
}

// One line, cut in the middle when the header is too narrow for it.
void TrashPageView::elideCountSummary() {
    // Nothing to shorten until makeHeader() has created the label.
    if (!countLabel_) return;
    const int room = std::max(1, countLabel_->width());
    // Always cut from the full summary and not from the label's present text, so the missing part
    // returns when the header widens.
    countLabel_->setText(countLabel_->fontMetrics().elidedText(countSummary_, Qt::ElideMiddle, room));
}

void registerTrashPage() {
    // The page's choices live in the main area's page states and so outlive the page view.
    PageStateStore::registerState<trash::TrashPageState>(AppPageID::trash,
                                                          [] { return std::make_unique<trash::TrashPageState>(); });
    // The state is fetched under the same page id and type as registered above, so both must
    // change together. The page is returned unowned and relies on its parent for deletion.
    registerPageView(AppPageID::trash, [](PageStateStore& states, AppShellState& shell, QWidget* parent) -> QWidget* {
        return new TrashPageView(shell, states.state<trash::TrashPageState>(AppPageID::trash), parent);
    });
}

}  // namespace tessaril::ui
