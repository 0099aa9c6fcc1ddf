/*
 * Draws the search page from one SearchPageState: a header row with the result count and the mode
 * notice, above the results list. Control runs through refresh, which takes a state from the
 * source function or else from the shell and gives it to render; render fills the header and hands
 * the same state on to the list. A published change of the shell queues a refresh, and language,
 * palette and style changes ask for one too. The rest connects the list's hooks to the shell and
 * registers the page with its top-bar title.
 */
#include "ui/search/SearchResultsPageView.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/search/SearchProgressLabel.hpp"
#include "ui/search/SearchResultsListView.hpp"
#include "ui/window/PageViews.hpp"

namespace tessaril::ui {

namespace {
QString qs(const std::string& text) { return QString::fromStdString(text); }
QString localizedText(std::string_view key) { return qs(L10n::localizedString(key, L10n::currentLanguageCode())); }
}  // namespace

SearchResultsPageView::SearchResultsPageView(AppShellState& shell, const platform::Clock& clock,
                                             std::function<SearchPageState()> source, QWidget* parent)
    : QWidget(parent), shell_(shell), clock_(clock), source_(std::move(source)) {
    setObjectName("page.search");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    header_ = new QWidget(this);
    header_->setObjectName("search.header");
    // The fixed height is a text line of 20 plus the top and bottom margins of 10 and 12 set
    // below, 42 in total. A change of those margins has to be made here too, or the labels get
    // less or more than 20.
    header_->setFixedHeight(20 + 10 + 12);
    auto* headerLayout = new QHBoxLayout(header_);
    headerLayout->setContentsMargins(28, 10, 28, 12);
    headerLayout->setSpacing(10);
    countLabel_ = new QLabel(header_);
    countLabel_->setObjectName("search.resultCount");
    // Plain text keeps Qt from guessing at rich text, so characters such as "<" in a notice show
    // as they are.
    countLabel_->setTextFormat(Qt::PlainText);
    modeNoticeLabel_ = new QLabel(header_);
    modeNoticeLabel_->setObjectName("search.modeNotice");
    modeNoticeLabel_->setTextFormat(Qt::PlainText);
    headerLayout->addWidget(countLabel_);
    headerLayout->addWidget(modeNoticeLabel_);
    headerLayout->addStretch(1);
    layout->addWidget(header_);

    list_ = new SearchResultsListView(shell_, this, clock_);
    layout->addWidget(list_, 1);

    // Changes are gathered: the first one sets refreshQueued_ and posts a refresh, and those that
    // follow before it runs return at once. Three properties published in one event handler lead
    // to a single render. With the page as context, Qt drops the posted call if the page is
    // destroyed first.
    connect(&shell_, &AppShellState::published, this, [this](const QString&) {
        if (refreshQueued_) return;
        refreshQueued_ = true;
        QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
    });
    retranslateOnLanguageChange(this, [this] { refresh(); });
}

SearchResultsPageView::~SearchResultsPageView() = default;

void SearchResultsPageView::refresh() {
    // Cleared before the state is read, so that a change published while rendering queues a new
    // refresh instead of being swallowed.
    refreshQueued_ = false;
    render(source_ ? source_() : makeSearchPageState(shell_));
}

void SearchResultsPageView::render(const SearchPageState& state) {
    const auto& results = state.shownResults();
    const auto& search = state.search;
    const auto count = resultCountText(results.size(), search.isSearching,
                                       search.searchPlanNotice.has_value() || search.searchFailureNotice.has_value());
    // Both labels are children of the header, so without a count text the mode notice disappears
    // with it, even when it has a value.
    header_->setVisible(count.has_value());
    countLabel_->setText(count ? qs(*count) : QString());
    modeNoticeLabel_->setVisible(search.searchModeNotice.has_value());
    modeNoticeLabel_->setText(search.searchModeNotice ? qs(*search.searchModeNotice) : QString());
    // Fonts and colours are set again at each render because changeEvent relies on it: after a
    // change of palette or style, a refresh is what brings the new colours to the labels.
    countLabel_->setFont(uiFont(12));
    modeNoticeLabel_->setFont(uiFont(12));
    QPalette secondary = modeNoticeLabel_->palette();
    secondary.setColor(QPalette::WindowText, palette::secondaryText());
    modeNoticeLabel_->setPalette(secondary);
    QPalette primary = countLabel_->palette();
    primary.setColor(QPalette::WindowText, palette::primaryText());
    countLabel_->setPalette(primary);

    list_->setState(state);
}

SearchResultsPageView::Placeholder SearchResultsPageView::placeholder() const { return list_->placeholder(); }

const QString& SearchResultsPageView::placeholderSymbol() const { return list_->placeholderSymbol(); }

SearchProgressLabel& SearchResultsPageView::progressLabel() const { return list_->progressLabel(); }

void SearchResultsPageView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The header colours are set on the labels and not on the page, so they do not send this
    // widget another PaletteChange and start the refresh over.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) refresh();
}

void SearchResultsPageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
}

SearchPageActionsView::SearchPageActionsView(QWidget* parent) : QWidget(parent) {
    setObjectName("search.pageActions");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 0, 0);
    auto* title = new QLabel(localizedText("搜索"), this);
    title->setObjectName("search.pageTitle");
    title->setFont(uiFont(16, QFont::DemiBold));
    QPalette colours = title->palette();
    colours.setColor(QPalette::WindowText, palette::primaryText());
    title->setPalette(colours);
    layout->addWidget(title);
}

// The hooks hold the shell by reference, so the shell must outlive the list.
void connectSearchResultOperations(AppShellState& shell, SearchResultsListView& list) {
    // The preview window standing in for Quick Look, and Open With over the desktop's applications.
    list.isPreviewVisible = [&shell] { return shell.isQuickLookVisible(); };
    // The preview window's arrow keys walk through the results: Up and Down move the selection, which shows
    // the newly selected file; Left and Right do nothing.
    QPointer<SearchResultsListView> results(&list);
    // The arrow function is handed to the shell and may be kept beyond the life of the page, so it
    // holds the list through a QPointer and does nothing once the list is gone.
    list.showPreview = [&shell, results](const std::filesystem::path& url) {
        shell.showQuickLook(url, [results](BrowserArrow arrow) {
            if (results) results->moveSelection(arrow == BrowserArrow::up ? 0 : arrow == BrowserArrow::down ? 1 : 2);
        });
    };
    list.closePreview = [&shell] { shell.closeQuickLook(); };
    // Open With through the shell's own operations, which report their failures in the window's alert.
    list.openWith = [&shell](const VaultItem& item, bool choose) {
        if (choose) shell.chooseApplicationForItem(item);
        else shell.openItemInDefaultApplication(item);
    };
    list.focusItemInGraph = [&shell](const std::string& itemID) { shell.focusItemInGraph(itemID); };
}

void registerSearchPage() {
    registerPageView(AppPageID::search, [](PageStateStore&, AppShellState& shell, QWidget* parent) -> QWidget* {
        // The empty source makes refresh read the state from the shell.
        auto* page = new SearchResultsPageView(shell, platform::systemClock(), {}, parent);
        auto& list = page->list();
        // The preview window, where the documents facet provides one.
        connectSearchResultOperations(shell, list);
        return page;
    });
    registerPageActions(AppPageID::search, [](PageStateStore&, AppShellState&, bool, QWidget* parent) -> QWidget* {
        return new SearchPageActionsView(parent);
    });
}

}  // namespace tessaril::ui
