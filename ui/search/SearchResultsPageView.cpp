#include "ui/search/SearchResultsPageView.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Symbols.hpp"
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
    header_->setFixedHeight(20 + 10 + 12);
    auto* headerLayout = new QHBoxLayout(header_);
    headerLayout->setContentsMargins(28, 10, 28, 12);
    headerLayout->setSpacing(10);
    countLabel_ = new QLabel(header_);
    countLabel_->setObjectName("search.resultCount");
    countLabel_->setTextFormat(Qt::PlainText);
    modeNoticeLabel_ = new QLabel(header_);
    modeNoticeLabel_->setObjectName("search.modeNotice");
    modeNoticeLabel_->setTextFormat(Qt::PlainText);
    headerLayout->addWidget(countLabel_);
    headerLayout->addWidget(modeNoticeLabel_);
    headerLayout->addStretch(1);
    layout->addWidget(header_);

    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_, 1);

    placeholderView_ = new QWidget(stack_);
    placeholderView_->setObjectName("search.placeholder");
    auto* column = new QVBoxLayout(placeholderView_);
    column->setSpacing(10);
    column->addStretch(1);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(8);
    titleRow->addStretch(1);
    placeholderIcon_ = new QLabel(placeholderView_);
    placeholderIcon_->setObjectName("search.placeholderIcon");
    titleRow->addWidget(placeholderIcon_);
    placeholderTitle_ = new QLabel(placeholderView_);
    placeholderTitle_->setObjectName("search.placeholderTitle");
    placeholderTitle_->setTextFormat(Qt::PlainText);
    titleRow->addWidget(placeholderTitle_);
    progress_ = new SearchProgressLabel(clock_, {1, 2, 3, 2}, placeholderView_);
    titleRow->addWidget(progress_);
    titleRow->addStretch(1);
    column->addLayout(titleRow);
    placeholderDescription_ = new QLabel(placeholderView_);
    placeholderDescription_->setObjectName("search.placeholderDescription");
    placeholderDescription_->setTextFormat(Qt::PlainText);
    placeholderDescription_->setAlignment(Qt::AlignHCenter);
    placeholderDescription_->setWordWrap(true);
    column->addWidget(placeholderDescription_);
    buttonRow_ = new QWidget(placeholderView_);
    buttonRow_->setObjectName("search.placeholderButtons");
    buttonLayout_ = new QHBoxLayout(buttonRow_);
    buttonLayout_->setContentsMargins(0, 4, 0, 0);
    buttonLayout_->setSpacing(12);
    column->addWidget(buttonRow_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    stack_->addWidget(placeholderView_);

    list_ = new SearchResultsListView(shell_, stack_);
    stack_->addWidget(list_);

    connect(&shell_, &AppShellState::published, this, [this](const QString&) {
        if (refreshQueued_) return;
        refreshQueued_ = true;
        QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
    });
    retranslateOnLanguageChange(this, [this] { refresh(); });
}

SearchResultsPageView::~SearchResultsPageView() = default;

void SearchResultsPageView::refresh() {
    refreshQueued_ = false;
    render(source_ ? source_() : makeSearchPageState(shell_));
}

void SearchResultsPageView::render(const SearchPageState& state) {
    const auto& results = state.shownResults();
    const auto& search = state.search;
    const auto count = resultCountText(results.size(), search.isSearching,
                                       search.searchPlanNotice.has_value() || search.searchFailureNotice.has_value());
    header_->setVisible(count.has_value());
    countLabel_->setText(count ? qs(*count) : QString());
    modeNoticeLabel_->setVisible(search.searchModeNotice.has_value());
    modeNoticeLabel_->setText(search.searchModeNotice ? qs(*search.searchModeNotice) : QString());
    countLabel_->setFont(uiFont(12));
    modeNoticeLabel_->setFont(uiFont(12));
    QPalette secondary = modeNoticeLabel_->palette();
    secondary.setColor(QPalette::WindowText, palette::secondaryText());
    modeNoticeLabel_->setPalette(secondary);
    QPalette primary = countLabel_->palette();
    primary.setColor(QPalette::WindowText, palette::primaryText());
    countLabel_->setPalette(primary);

    list_->setState(state);
    Placeholder kind = Placeholder::none;
    if (results.empty()) {
        if (search.searchPlanNotice) kind = Placeholder::confirmation;
        else if (search.searchFailureNotice) kind = Placeholder::failure;
        else if (state.isSearchTextStale) kind = Placeholder::changedText;
        else kind = Placeholder::empty;
    }
    showPlaceholder(kind, state);
}

QPushButton* SearchResultsPageView::addButton(const char* key, const char* objectName, std::function<void()> action) {
    auto* button = new QPushButton(localizedText(key), buttonRow_);
    button->setObjectName(objectName);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QPalette colours = button->palette();
    colours.setColor(QPalette::ButtonText, palette::accent());
    colours.setColor(QPalette::Disabled, QPalette::ButtonText, palette::secondaryText());
    button->setPalette(colours);
    connect(button, &QPushButton::clicked, this, std::move(action));
    buttonLayout_->addWidget(button);
    button->show();
    return button;
}

void SearchResultsPageView::showPlaceholder(Placeholder kind, const SearchPageState& state) {
    placeholder_ = kind;
    if (kind == Placeholder::none) {
        stack_->setCurrentWidget(list_);
        return;
    }
    stack_->setCurrentWidget(placeholderView_);
    // The buttons are made again for each state (their set and order depend on it).
    while (auto* child = buttonLayout_->takeAt(0)) {
        if (auto* widget = child->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete child;
    }
    const auto& search = state.search;
    QString title;
    QString description;
    iconName_ = "magnifyingglass";
    bool showsProgress = false;
    switch (kind) {
        case Placeholder::confirmation:
            iconName_ = "questionmark.circle";
            title = localizedText("请确认搜索条件");
            description = qs(*search.searchPlanNotice);
            if (search.searchPlanSuggestion)
                addButton("使用建议搜索", "search.useSuggestion", [this] { shell_.acceptSearchSuggestion(); });
            if (state.hasPendingSearchPlan)
                addButton("按当前文字搜索", "search.searchCurrentText", [this] { shell_.searchCurrentText(); });
            addButton("修改搜索内容", "search.editQuery", [this] {
                searchFacet(shell_).dismissSearchPlanPrompt();
                shell_.searchFocusRequestID = shell_.searchFocusRequestID() + 1;
            });
            break;
        case Placeholder::failure:
            title = localizedText("搜索暂时无法完成");
            description = qs(*search.searchFailureNotice);
            addButton("重试搜索", "search.retry", [this] {
                shell_.submitSearch(searchFacet(shell_).state().submittedSearchText, false, {}, false, false);
            });
            addButton("修改搜索内容", "search.editQuery",
                      [this] { shell_.searchFocusRequestID = shell_.searchFocusRequestID() + 1; });
            break;
        case Placeholder::changedText:
            title = localizedText("按回车搜索");
            description = localizedText("搜索文字已更改，按回车后开始新的搜索。");
            break;
        case Placeholder::empty:
        case Placeholder::none:
            showsProgress = search.isSearching;
            title = localizedText("没有找到相关文件");
            if (!state.isEmbeddingModelInstalled)
                description = localizedText("当前使用关键词检索；安装本地语义模型后可按含义搜索。");
            else if (!search.isSearching)
                description = localizedText("请用自然语言，描述得更具体一些");
            if (!state.isEmbeddingModelInstalled) {
                auto* install = addButton(state.isInstallingEmbeddingModel ? "正在安装…" : "安装语义检索模型",
                                          "search.installModel", [this] { shell_.installEmbeddingModel(true); });
                install->setEnabled(!state.isInstallingEmbeddingModel);
            }
            break;
    }
    progress_->setVisible(showsProgress);
    progress_->setText(qs(search.searchProgressText));
    placeholderIcon_->setVisible(!showsProgress);
    placeholderTitle_->setVisible(!showsProgress);
    placeholderTitle_->setText(title);
    placeholderTitle_->setFont(uiFont(17, QFont::DemiBold));
    QPalette titleColours = placeholderTitle_->palette();
    titleColours.setColor(QPalette::WindowText, palette::primaryText());
    placeholderTitle_->setPalette(titleColours);
    placeholderIcon_->setPixmap(Symbols::pixmap(iconName_.toStdString(), 22, palette::secondaryText(), devicePixelRatioF()));
    placeholderDescription_->setVisible(!description.isEmpty());
    placeholderDescription_->setText(description);
    placeholderDescription_->setFont(uiFont(13));
    QPalette descriptionColours = placeholderDescription_->palette();
    descriptionColours.setColor(QPalette::WindowText, palette::secondaryText());
    placeholderDescription_->setPalette(descriptionColours);
    buttonRow_->setVisible(buttonLayout_->count() > 0);
}

void SearchResultsPageView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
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

void connectSearchResultOperations(AppShellState& shell, SearchResultsListView& list) {
    // The preview window standing in for Quick Look, and Open With over the desktop's applications.
    list.isPreviewVisible = [&shell] { return shell.isQuickLookVisible(); };
    // The preview window's arrow keys walk through the results: Up and Down move the selection, which shows
    // the newly selected file; Left and Right do nothing.
    QPointer<SearchResultsListView> results(&list);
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
