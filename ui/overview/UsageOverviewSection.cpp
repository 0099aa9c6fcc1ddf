/*
 * Draws the three usage cards and loads what they list. The public fields hold the state: methods
 * change them and call changed(), and render() compares a text signature of that state with the
 * last one before it rebuilds the cards. Store queries run as shell tasks and post their answer
 * back to the main thread, where a generation number taken at the start decides whether the answer
 * still counts. Ranking loads started through restartRankingTaskIfNeeded() wait until pageShown()
 * has run. Row actions are queued instead of called directly, because many of them end in a
 * rebuild that deletes the row itself.
 */
#include "ui/overview/UsageOverviewSection.hpp"

#include <QApplication>
#include <QEnterEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <chrono>

#include "app/search/AppShellStateSearch.hpp"
#include "localization/L10n.hpp"
#include "platform/Log.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/SymbolView.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/TintedPanel.hpp"
#include "ui/window/RecentOpenedThumbnailView.hpp"
#include "ui/overview/TagOverviewSection.hpp"
#include "ui/overview/ElidedLabel.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::ui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
std::string localized(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Changes only the WindowText role, the one a QLabel draws its text with; the rest of the widget's
// palette stays as it was.
void colour(QWidget* widget, const QColor& value) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, value);
    widget->setPalette(colours);
}

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A button without chrome: its whole rectangle takes clicks and carries the overview's hover fill. Tab
// reaches it (the fill and an accent outline show the focus) and Return or Space runs it; a screen reader
// says its accessible name, which each row sets to what it shows.
class HoverRow final : public QWidget {
public:
    // The parent may be null: most rows are made without one and get it when a layout or header
    // takes them in.
    HoverRow(std::function<void()> action, QWidget* parent) : QWidget(parent), action_(std::move(action)) {
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        // With TabFocus a mouse click does not move the focus here, so the accent outline appears
        // for keyboard users and not after a click.
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Without hover or focus nothing is painted, and the panel behind shows through.
        if (!hovered_ && !hasFocus()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(continuousRoundedRect(QRectF(rect()), 6), overview::analyticsHoverColour());
        // The outline is inset by 0.75, half of the 1.5 pen, because a stroke is centred on its
        // path; without the inset its outer half would be cut off at the widget's edge.
        if (hasFocus())
            painter.strokePath(continuousRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 6),
                               QPen(palette::accent(), 1.5));
    }
    void focusInEvent(QFocusEvent* event) override {
        QWidget::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QWidget::focusOutEvent(event);
        update();
    }
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        // A held key sends repeats; they are left to the base class, so one long press runs the
        // action once.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && action_ && !event->isAutoRepeat()) {
            event->accept();
            // The lambda owns a copy of action_, so the function stays alive even when running it
            // deletes this row. With the row as context object, Qt drops the call if the row is
            // destroyed before its turn comes.
            QMetaObject::invokeMethod(this, [action = action_] { action(); }, Qt::QueuedConnection);
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void enterEvent(QEnterEvent* event) override {
        QWidget::enterEvent(event);
        hovered_ = true;
        update();
    }
    void leaveEvent(QEvent* event) override {
        QWidget::leaveEvent(event);
        hovered_ = false;
        update();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        event->accept();
        // The release must still be inside the row: pressing, dragging off and letting go cancels
        // the click.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && action_) {
            // The action may rebuild the card that holds this row: run it after the event is done.
            QMetaObject::invokeMethod(this, [action = action_] { action(); }, Qt::QueuedConnection);
        }
    }

private:
    // May be empty; the key and mouse handlers both check it before they queue a call.
    std::function<void()> action_;
    bool hovered_ = false;
};

// The small dot in front of a recent search.
class SearchDot final : public QWidget {
public:
    explicit SearchDot(QWidget* parent) : QWidget(parent) {
        setFixedSize(18, 18);
        // Clicks pass through to the HoverRow underneath; a child that took them would leave a
        // dead spot in the row.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::withOpacity(palette::secondaryText(), 0.55));
        // Centred in the 18 by 18 widget: 6.5 plus half of 5 is 9.
        painter.drawEllipse(QRectF(6.5, 6.5, 5, 5));
    }
};

// The ranking menu: a popup that reports when it closes, however it was closed.
class RankingMenu final : public QFrame {
public:
    // Called after the menu was hidden, not during it. render() sets it to null before it hides
    // the menu itself, so that hide is not reported.
    std::function<void()> onClose;
    // As a Qt::Popup the window closes itself on a click outside or on Escape; these ways out,
    // like an explicit hide(), all arrive in hideEvent.
    explicit RankingMenu(QWidget* parent) : QFrame(parent, Qt::Popup) {
        setObjectName("analytics.usage.rankingMenu");
        setFixedWidth(210);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, palette::themeRaisedSurfaceColor());
        setPalette(colours);
        setAutoFillBackground(true);
        setFrameShape(QFrame::StyledPanel);
    }

protected:
    void hideEvent(QHideEvent* event) override {
        QFrame::hideEvent(event);
        // Queued because the callback can redraw the section, which discards this menu; the hide
        // has to be finished by then. The callback is copied, so resetting onClose later does not
        // affect a call already queued.
        if (onClose) QMetaObject::invokeMethod(this, [close = onClose] { close(); }, Qt::QueuedConnection);
    }
};

}  // namespace

UsageOverviewSection::UsageOverviewSection(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("analytics.usage");
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(16);
    row_->setAlignment(Qt::AlignTop);
    // Draws the cards at once from the initial state; no store query starts before pageShown().
    render();
}

UsageOverviewSection::~UsageOverviewSection() {
    // Only the ranking task is kept and can be cancelled. Answers that still arrive find their
    // QPointer null and leave the section alone.
    if (rankingTask_) rankingTask_->cancel();
}

void UsageOverviewSection::pageShown() {
    if (shown_) return;
    shown_ = true;
    loadRecentItems();
    // Forgets the last key, so each visit loads the ranking again even though neither the ranking
    // nor the refresh id changed.
    runningRankingKey_.reset();
    restartRankingTaskIfNeeded();
}

void UsageOverviewSection::pageHidden() {
    if (!shown_) return;
    shown_ = false;
    // Raising both generations makes answers still on their way stale. isRankingLoading may stay
    // true here; the load started by the next pageShown() sets it anew.
    ++recentGeneration_;
    ++rankingGeneration_;
    if (rankingTask_) rankingTask_->cancel();
    runningRankingKey_.reset();
    // Unlike in render(), onClose is still set here, so hiding a visible menu also resets
    // isRankingOptionsPresented a moment later.
    if (menu_) menu_->hide();
}

// The refresh id makes a repeated request differ: a key ending in ":3" becomes one ending in ":4",
// and the same ranking loads again.
std::string UsageOverviewSection::rankingTaskKey() const {
    return overview::rawValue(ranking) + ":" + std::to_string(rankingRefreshID);
}

void UsageOverviewSection::restartRankingTaskIfNeeded() {
    // While the page is hidden the request is not lost: pageShown() clears the stored key and
    // calls this again.
    if (!shown_) return;
    const auto key = rankingTaskKey();
    // An empty optional equals no string, so after a reset the load always goes ahead.
    if (runningRankingKey_ == key) return;
    runningRankingKey_ = key;
    loadUsageRanking();
}

void UsageOverviewSection::loadRecentItems() {
    auto store = shell_.store;
    if (!store) return;
    // Taking a new number also outdates any recent-items load still running, so the latest request
    // wins whatever order the answers come in.
    const int generation = ++recentGeneration_;
    QPointer<UsageOverviewSection> self(this);
    AppShellState* shell = &shell_;
    // The worker uses only the store and the shell pointer. The QPointer travels with it but is
    // read only in the posted callback, on the main thread where the widget lives and dies.
    shell_.startTask([store, shell, self, generation](platform::TaskContext&) {
        std::optional<std::vector<VaultItem>> items;
        std::string failure;
        try {
            // 30 is the longest a list can grow, so showing more rows needs no second query.
            items = store->fetchRecentlyOpenedItems(30);
        } catch (...) {
            // The message is taken inside the handler, while the exception is current, and travels
            // to the main thread as text.
            failure = L10n::userMessage(std::current_exception());
        }
        shell->postToMain([self, generation, items = std::move(items), failure] {
            // Logged before the staleness check, so a failed query leaves a trace even when the
            // page has already moved on.
            if (!items)
                platform::log(platform::LogLevel::error, "Analytics",
                              "Tessaril: recent items query failed: " + failure);
            if (!self || self->recentGeneration_ != generation) return;
            // After a failure the old rows stay on screen; the load counter below still goes up,
            // so it counts answers and not successes.
            if (items) self->recentItems = *items;
            ++self->recentLoads_;
            self->changed();
        });
    });
}

void UsageOverviewSection::loadUsageRanking() {
    // The ranking this load is for. The callback compares it with the current one, because the
    // public field can change without a new generation.
    const auto noted = ranking;
    // Old rows and the old error go first, so results of the previous ranking never appear under
    // the new title.
    usageRankedItems.clear();
    rankingError.reset();
    const int generation = ++rankingGeneration_;
    if (rankingTask_) rankingTask_->cancel();
    auto store = shell_.store;
    // Size rankings need no query, as rankedItems() computes them from the shell's items. They,
    // and a missing store, finish right here and still count as a load.
    if (!overview::isUsageRanking(noted) || !store) {
        isRankingLoading = false;
        ++rankingLoads_;
        changed();
        return;
    }
    isRankingLoading = true;
    // Draws the spinner before the task starts.
    changed();
    QPointer<UsageOverviewSection> self(this);
    AppShellState* shell = &shell_;
    rankingTask_ = shell_.startTask([store, shell, self, generation, noted](platform::TaskContext& context) {
        // Stays empty when the query throws; the callback turns that into the error line with its
        // retry row.
        std::optional<std::vector<VaultItem>> items;
        try {
            // A ranking with a number of days asks for the most used items of that period; a usage
            // ranking without one asks for the items not opened for longest.
            if (const auto days = overview::usageDays(noted))
                items = store->fetchMostUsedItems(*days, std::chrono::system_clock::now());
            else
                items = store->fetchLeastRecentlyOpenedItems();
        } catch (...) {
        }
        // A cancelled load posts nothing. One cancelled after this check still posts, and the
        // generation test in the callback catches it.
        if (context.stop.stop_requested()) return;
        shell->postToMain([self, generation, noted, items = std::move(items)] {
            // A newer load, a changed ranking or a left page owns the state now.
            if (!self || self->rankingGeneration_ != generation || self->ranking != noted) return;
            self->isRankingLoading = false;
            if (items) self->usageRankedItems = *items;
            else self->rankingError = localized("读取使用排行失败");
            ++self->rankingLoads_;
            self->changed();
        });
    });
}

// Size rankings are worked out anew on each call, so they follow changes to the vault's items
// without a load; usage rankings return the last fetched result.
std::vector<VaultItem> UsageOverviewSection::rankedItems() const {
    if (overview::isUsageRanking(ranking)) return usageRankedItems;
    return overview::sizeRankedItems(shell_.items(), ranking);
}

void UsageOverviewSection::selectRanking(overview::FileRanking chosen) {
    usageRankedItems.clear();
    rankingError.reset();
    // Set before the first drawing: with the rows just cleared, a usage ranking would otherwise
    // show the "no files" line for a moment.
    isRankingLoading = overview::isUsageRanking(chosen);
    ranking = chosen;
    // Choosing the ranking that is already active therefore loads it again too.
    ++rankingRefreshID;
    rankedCount = 10;
    isRankingOptionsPresented = false;
    if (menu_) menu_->hide();
    // Draws the new title and closes the menu right away, also while the page is hidden, when the
    // restart below does nothing.
    changed();
    restartRankingTaskIfNeeded();
}

void UsageOverviewSection::toggleRankingOptions() {
    isRankingOptionsPresented = !isRankingOptionsPresented;
    if (!isRankingOptionsPresented && menu_) menu_->hide();
    changed();
}

void UsageOverviewSection::retryRanking() {
    // Without a new id the key would equal the running one and the restart would return early.
    ++rankingRefreshID;
    restartRankingTaskIfNeeded();
}

void UsageOverviewSection::clearRecentlyOpenedItems() {
    auto store = shell_.store;
    if (!store) return;
    QPointer<UsageOverviewSection> self(this);
    AppShellState* shell = &shell_;
    shell_.startTask([store, shell, self](platform::TaskContext&) {
        std::exception_ptr failure;
        try {
            store->clearRecentlyOpened();
        } catch (...) {
            failure = std::current_exception();
        }
        shell->postToMain([shell, self, failure] {
            // The error goes to the shell, not to this section, so it is shown even if the section
            // is gone by then. The listed rows stay, as the store did not confirm the clear.
            if (failure) {
                shell->activePresentation =
                    WindowPresentation::error(localized("清理最近打开失败"), L10n::userMessage(failure));
                return;
            }
            if (!self) return;
            // A load started before the clear must not bring the old rows back.
            ++self->recentGeneration_;
            self->recentItems.clear();
            self->changed();
        });
    });
}

void UsageOverviewSection::clearRecentSearches() {
    searchFacet(shell_).clearRecentSearches();
    changed();
}

QWidget* UsageOverviewSection::rankingMenu() const { return menu_; }

// State changes end here. Calling it too often costs little, since render() returns early when the
// signature is the same.
void UsageOverviewSection::changed() {
    render();
}

// MARK: Drawing

void UsageOverviewSection::render() {
    const auto& searches = searchFacet(shell_).state().recentSearches;
    const auto ranked = rankedItems();
    // The cards are built again only when what they show changed (the page redraws on every publication).
    std::string signature = L10n::currentLanguageCode() + "|" + std::to_string(static_cast<int>(currentAppearance())) +
                            "|" + std::to_string(openedCount) + "," + std::to_string(searchCount) + "," +
                            std::to_string(rankedCount) + "|" + overview::rawValue(ranking) + "|" +
                            (isRankingLoading ? "L" : "") + rankingError.value_or("") + "|" +
                            (isRankingOptionsPresented ? "M" : "");
    for (const auto& item : recentItems) signature += item.id + ":" + item.name + ";";
    signature += "|";
    // The closing control character keeps texts apart: "a" and "b" give a different signature from
    // a single "ab".
    for (const auto& text : searches) signature += text + "\x1f";
    signature += "|";
    for (const auto& item : ranked)
        signature += item.id + ":" + item.name + ":" + std::to_string(item.sizeBytes) + ":" +
                     std::to_string(item.lastOpenedAt.value_or(-1)) + ";";
    // The count also forces a build whenever the row does not hold its three cards.
    if (signature == renderedSignature_ && row_->count() == 3) return;
    renderedSignature_ = signature;

    // Read before the menu is torn down below; the ranking block needs it to decide whether to
    // open a new one.
    const bool menuWasOpen = menu_ && menu_->isVisible();
    // A row with the keyboard focus is built again: the focus goes to its new copy (same name), so a
    // keyboard user stays where they were; it leaves the old one before that one goes.
    QString focusedRow;
    // isAncestorOf() is true only within the same window, so focus inside the popup menu does not
    // count here.
    if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
        focusedRow = focused->objectName();
        focused->clearFocus();
    }
    if (menu_) {
        // The cast holds because showRankingMenu() is the only place that sets menu_. Clearing
        // onClose keeps this hide from being taken for the user closing the menu.
        static_cast<RankingMenu*>(menu_)->onClose = nullptr;
        menu_->hide();
        // Deleted later because render() may be running inside a call queued on the menu or on one
        // of its rows.
        menu_->deleteLater();
        menu_ = nullptr;
    }
    // The tiles are taken out of the rows before these go, to be handed to the new rows of the same items.
    TilePool previousOpened = std::move(openedTiles_), previousRanked = std::move(rankedTiles_);
    // A moved-from map is valid but its content is unspecified, so both are emptied explicitly
    // before itemRow() fills them.
    openedTiles_.clear();
    rankedTiles_.clear();
    for (TilePool* pool : {&previousOpened, &previousRanked})
        for (auto& [id, tile] : *pool)
            if (tile) {
                tile->hide();
                // As children of the section the tiles survive the deletion of their old rows just
                // below.
                tile->setParent(this);
            }
    while (auto* item = row_->takeAt(0)) {
        // Deleting a layout item does not delete its widget, so both go, the widget first while
        // the item can still name it.
        delete item->widget();
        delete item;
    }
    // One moment for the whole drawing, so all rows measure their "last opened" text from the same
    // time.
    const auto now = nowMilliseconds();

    // Recently opened.
    {
        auto* card = makeCard(localized("最近打开"), "analytics.usage.opened", nullptr);
        // Finds the layout by the object name that makeCard() gives it.
        auto* list = card->findChild<QVBoxLayout*>("list");
        if (recentItems.empty()) list->addWidget(statusLine(localized("打开过的文件会显示在这里"), "analytics.usage.opened.empty"));
        // Shows the smaller of the two numbers: with openedCount 20 and 13 items there are 13
        // rows.
        for (int i = 0; i < openedCount && i < static_cast<int>(recentItems.size()); ++i)
            list->addWidget(itemRow(recentItems[i], overview::lastOpenedText(recentItems[i].lastOpenedAt, now),
                                    previousOpened, openedTiles_));
        addFooter(list, recentItems.size(), openedCount, localized("清理最近打开"), "analytics.usage.opened",
                  [this] { clearRecentlyOpenedItems(); });
        row_->addWidget(card, 1, Qt::AlignTop);
    }
    // Recent searches.
    {
        auto* card = makeCard(localized("最近搜索"), "analytics.usage.searches", nullptr);
        auto* list = card->findChild<QVBoxLayout*>("list");
        if (searches.empty()) list->addWidget(statusLine(localized("搜索过的内容会显示在这里"), "analytics.usage.searches.empty"));
        for (int i = 0; i < searchCount && i < static_cast<int>(searches.size()); ++i) list->addWidget(searchRow(searches[i]));
        addFooter(list, searches.size(), searchCount, localized("清理最近搜索"), "analytics.usage.searches",
                  [this] { clearRecentSearches(); });
        row_->addWidget(card, 1, Qt::AlignTop);
    }
    // Ranking.
    {
        auto* menuButton = new HoverRow([this] { toggleRankingOptions(); }, nullptr);
        menuButton->setObjectName("analytics.usage.rankingButton");
        menuButton->setFixedSize(30, 28);
        menuButton->setToolTip(qs(localized("切换文件排名")));
        menuButton->setAccessibleName(menuButton->toolTip());
        auto* chevronLayout = new QHBoxLayout(menuButton);
        chevronLayout->setContentsMargins(0, 0, 0, 0);
        auto* chevron = new SymbolView("chevron.down", 15, palette::secondaryText(), QSize(30, 28), menuButton);
        chevron->setObjectName("chevron");
        chevron->setStrokeWidth(2.4);  // semibold: heavier than the set's regular 2 on its 24 grid
        chevronLayout->addWidget(chevron);
        auto* card = makeCard(overview::title(ranking), "analytics.usage.ranking", menuButton);
        auto* list = card->findChild<QVBoxLayout*>("list");
        // One of spinner, error with retry, or empty line is shown at most. While a usage ranking
        // loads its rows are already cleared, so nothing is listed below the spinner.
        if (isRankingLoading) {
            auto* spinner = new BusySpinner(card);
            spinner->setObjectName("analytics.usage.ranking.loading");
            auto* holder = new QWidget(card);
            auto* holderLayout = new QHBoxLayout(holder);
            holderLayout->setContentsMargins(8, 8, 8, 8);
            holderLayout->addWidget(spinner);
            holderLayout->addStretch(1);
            list->addWidget(holder);
        } else if (rankingError) {
            list->addWidget(statusLine(*rankingError, "analytics.usage.ranking.error"));
            list->addWidget(textRow(localized("重试"), "analytics.usage.ranking.retry", [this] { retryRanking(); }));
        } else if (ranked.empty()) {
            list->addWidget(statusLine(localized("暂无文件"), "analytics.usage.ranking.empty"));
        }
        // Decides the text at the row's end: the file size for size rankings, the last opening for
        // usage rankings.
        const bool bySize = !overview::isUsageRanking(ranking);
        for (int i = 0; i < rankedCount && i < static_cast<int>(ranked.size()); ++i)
            list->addWidget(itemRow(ranked[i], bySize ? L10n::byteCountString(ranked[i].sizeBytes)
                                                      : overview::lastOpenedText(ranked[i].lastOpenedAt, now),
                                    previousRanked, rankedTiles_));
        addFooter(list, ranked.size(), rankedCount, std::nullopt, "analytics.usage.ranking", {});
        row_->addWidget(card, 1, Qt::AlignTop);
        // The old menu was discarded above, so it is made again for the new button as long as the
        // options are presented.
        if (isRankingOptionsPresented && (menuWasOpen || isVisible())) showRankingMenu(menuButton);
    }
    // itemRow() took the tiles it reused out of these pools; what is left belongs to items no
    // longer listed. Deleting a null pointer does nothing.
    for (TilePool* pool : {&previousOpened, &previousRanked})
        for (auto& [id, tile] : *pool) delete tile.data();
    // An open menu keeps the keyboard. If no row has the old name any more, none is focused.
    if (!focusedRow.isEmpty() && !(menu_ && menu_->isVisible()))
        for (QWidget* row : findChildren<QWidget*>(focusedRow)) {
            row->setFocus(Qt::OtherFocusReason);
            break;
        }
}

// Builds the empty frame of a card: a header with the title and an optional button, and below it
// the layout named "list" that render() fills. A given button is moved into the header, which then
// owns it.
QWidget* UsageOverviewSection::makeCard(const std::string& title, const std::string& objectName, QWidget* menuButton) {
    auto* card = new TintedPanel(12, 0.035, this);
    card->setContinuousCorners(true);
    card->setObjectName(qs(objectName));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    auto* header = new QWidget(card);
    header->setFixedHeight(24);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    auto* titleLabel = new QLabel(qs(title), header);
    titleLabel->setObjectName("title");
    titleLabel->setFont(uiFont(14, QFont::Medium));
    colour(titleLabel, palette::primaryText());
    headerLayout->addWidget(titleLabel);
    headerLayout->addStretch(1);
    if (menuButton) {
        menuButton->setParent(header);
        headerLayout->addWidget(menuButton);
    }
    column->addWidget(header);
    auto* listHolder = new QWidget(card);
    // Eleven rows of 40 with ten gaps of 4 make 480, which is ten entries and one footer row; a
    // card with that many or fewer keeps the same height.
    listHolder->setMinimumHeight(480);
    auto* list = new QVBoxLayout(listHolder);
    list->setObjectName("list");
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(4);
    list->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    column->addWidget(listHolder, 1);
    return card;
}

QWidget* UsageOverviewSection::itemRow(const VaultItem& item, const std::string& trailing, TilePool& previous,
                                       TilePool& kept) {
    // The item is captured by value, because the vector it came from can be replaced while the row
    // is on screen.
    auto* row = new HoverRow([this, item] { shell_.openItem(item); }, nullptr);
    row->setObjectName(qs("analytics.usage.item." + item.id));
    row->setFixedHeight(40);
    row->setToolTip(qs(item.name));
    row->setAccessibleName(trailing.empty() ? qs(item.name) : qs(item.name) + ", " + qs(trailing));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(8);
    RecentOpenedThumbnailView* thumbnail = nullptr;
    if (auto found = previous.find(item.id); found != previous.end() && found->second) {
        thumbnail = found->second.data();
        // Removing the entry is what saves the tile: render() deletes everything still in the old
        // pool at the end.
        previous.erase(found);
        thumbnail->setParent(row);
        // The id is the same but the record may be newer, for example after a rename.
        thumbnail->setItem(item);
    } else {
        thumbnail = new RecentOpenedThumbnailView(shell_, item, false, 22, row);
    }
    thumbnail->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(thumbnail);
    // render() hid the tile when it took it out of its old row, and a widget hidden explicitly
    // does not reappear with its new parent.
    thumbnail->show();
    // Registers the tile for the next drawing; new and reused tiles are both entered.
    kept[item.id] = thumbnail;
    auto* name = new ElidedLabel(qs(item.name), Qt::ElideMiddle, row);
    name->setObjectName("name");
    name->setFont(uiFont(13));
    colour(name, palette::primaryText());
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(name, 1);
    auto* detail = new QLabel(qs(trailing), row);
    detail->setObjectName("trailing");
    detail->setFont(uiFont(11));
    colour(detail, palette::tertiaryText());
    detail->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(detail);
    return row;
}

QWidget* UsageOverviewSection::searchRow(const std::string& text) {
    // Captured by copy: the argument refers into the stored search list, which can change before
    // the click.
    auto* row = new HoverRow([this, text] { shell_.submitSearch(text); }, nullptr);
    row->setObjectName("analytics.usage.search");
    row->setFixedHeight(40);
    row->setToolTip(qs(text));
    row->setAccessibleName(qs(text));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(8);
    layout->addWidget(new SearchDot(row));
    auto* label = new ElidedLabel(qs(text), Qt::ElideMiddle, row);
    label->setObjectName("text");
    label->setFont(uiFont(13));
    colour(label, palette::primaryText());
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(label, 1);
    layout->addWidget(new SymbolView("arrow.up.left", 13, palette::tertiaryText(), QSize(16, 16), row));
    return row;
}

QWidget* UsageOverviewSection::textRow(const std::string& text, const std::string& objectName,
                                       std::function<void()> action) {
    auto* row = new HoverRow(std::move(action), nullptr);
    row->setObjectName(qs(objectName));
    row->setFixedHeight(40);
    row->setAccessibleName(qs(text));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 0, 8, 0);
    auto* label = new QLabel(qs(text), row);
    label->setObjectName("text");
    label->setFont(uiFont(13));
    colour(label, palette::secondaryText());
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(label, 1);
    return row;
}

QWidget* UsageOverviewSection::statusLine(const std::string& text, const std::string& objectName) {
    auto* label = new QLabel(qs(text));
    label->setObjectName(qs(objectName));
    // Texts such as the ranking error are shown literally, with no rich text detection.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(uiFont(12));
    label->setContentsMargins(0, 4, 0, 4);
    colour(label, palette::tertiaryText());
    return label;
}

void UsageOverviewSection::addFooter(QLayout* list, std::size_t total, int& shown,
                                     const std::optional<std::string>& clearTitle, const std::string& prefix,
                                     std::function<void()> clear) {
    // The footer actions run long after this call, so they keep the counter's address. It must
    // therefore be a member of the section, as the three counts are, and not a local variable.
    int* count = &shown;
    for (const auto& footer : overview::listFooterRows(total, shown, clearTitle)) {
        std::string name = prefix;
        std::function<void()> action;
        switch (footer.action) {
            case overview::FooterAction::showMore:
                name += ".more";
                action = [this, count] {
                    *count = overview::rowCountAfter(overview::FooterAction::showMore, *count);
                    // The count is part of the signature, so the new value leads to a rebuild with
                    // more rows; collapsing works the same way.
                    changed();
                };
                break;
            case overview::FooterAction::collapse:
                name += ".collapse";
                action = [this, count] {
                    *count = overview::rowCountAfter(overview::FooterAction::collapse, *count);
                    changed();
                };
                break;
            case overview::FooterAction::clear:
                name += ".clear";
                action = clear;
                break;
        }
        list->addWidget(textRow(footer.text, name, std::move(action)));
    }
}

void UsageOverviewSection::showRankingMenu(QWidget* anchor) {
    // Owned by the section but a window of its own, so it can extend beyond the card.
    auto* menu = new RankingMenu(this);
    menu_ = menu;
    auto* column = new QVBoxLayout(menu);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(4);
    for (const auto option : overview::allFileRankings()) {
        // selectRanking() hides this menu and redraws, which discards the menu together with this
        // row.
        auto* row = new HoverRow([this, option] { selectRanking(option); }, menu);
        row->setObjectName(qs("analytics.usage.rankingOption." + overview::rawValue(option)));
        row->setFixedHeight(30);
        row->setAccessibleName(qs(overview::title(option)));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(8, 0, 8, 0);
        auto* label = new QLabel(qs(overview::title(option)), row);
        label->setFont(uiFont(13));
        colour(label, palette::primaryText());
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(label);
        layout->addStretch(1);
        layout->addSpacing(12);
        if (option == ranking) layout->addWidget(new SymbolView("checkmark", 13, palette::primaryText(), QSize(16, 16), row));
        column->addWidget(row);
    }
    // The menu pointer is only compared, never followed. After a choice render() has already
    // replaced or reset menu_, so a late report from the old menu is ignored.
    menu->onClose = [self = QPointer<UsageOverviewSection>(this), menu] {
        // Closed by a click outside: the menu is no longer presented.
        if (!self || self->menu_ != menu) return;
        if (self->isRankingOptionsPresented) {
            self->isRankingOptionsPresented = false;
            self->renderedSignature_.clear();
            self->render();
        }
    };
    // Gives the menu its final size first, because the position below depends on its width.
    menu->adjustSize();
    // Centres the menu under the button: with a width of 30 and a menu of 210 the offset is 15 -
    // 105 = -90, so it starts 90 to the left of the button's edge and 28, the button's height,
    // below its top.
    const QPoint below = anchor->mapToGlobal(QPoint(anchor->width() / 2 - menu->width() / 2, anchor->height()));
    menu->move(below);
    // In a section that is not visible the menu is built and placed but does not pop up.
    if (isVisible()) {
        menu->show();
        // The keyboard goes into the list: Tab walks the choices, Return or Space takes one, Escape closes.
        for (QWidget* row : menu->findChildren<QWidget*>())
            if (row->objectName().startsWith("analytics.usage.rankingOption.")) {
                row->setFocus(Qt::PopupFocusReason);
                break;
            }
    }
}

}  // namespace tessaril::ui
