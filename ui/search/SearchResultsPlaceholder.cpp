/*
 * Builds a centred column of title row, description and button row once, and refills it for each
 * state it is given. showState removes the old buttons, picks the texts, the symbol and the new
 * buttons by kind, and then applies fonts, colours and visibility in a tail shared by the kinds.
 * The buttons call the shell and change nothing on screen themselves, so their effect shows when
 * showState is called again with a newer state.
 */
#include "ui/search/SearchResultsPlaceholder.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/search/SearchProgressLabel.hpp"

namespace tessaril::ui {

namespace {
QString placeholderString(const std::string& text) { return QString::fromStdString(text); }
QString placeholderText(std::string_view key) {
    return placeholderString(L10n::localizedString(key, L10n::currentLanguageCode()));
}
}  // namespace

SearchResultsPlaceholder::SearchResultsPlaceholder(AppShellState& shell, const platform::Clock& clock, QWidget* parent)
    : QWidget(parent), shell_(shell) {
    setObjectName("search.placeholder");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(10);
    // This stretch and the one at the end share the spare height equally, which centres the
    // column; the title row does the same across the width.
    column->addStretch(1);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(8);
    titleRow->addStretch(1);
    icon_ = new QLabel(this);
    icon_->setObjectName("search.placeholderIcon");
    titleRow->addWidget(icon_);
    title_ = new QLabel(this);
    title_->setObjectName("search.placeholderTitle");
    title_->setTextFormat(Qt::PlainText);
    titleRow->addWidget(title_);
    progress_ = new SearchProgressLabel(clock, {1, 2, 3, 2}, this);
    titleRow->addWidget(progress_);
    titleRow->addStretch(1);
    column->addLayout(titleRow);
    description_ = new QLabel(this);
    description_->setObjectName("search.placeholderDescription");
    description_->setTextFormat(Qt::PlainText);
    description_->setAlignment(Qt::AlignHCenter);
    description_->setWordWrap(true);
    column->addWidget(description_);
    buttonRow_ = new QWidget(this);
    buttonRow_->setObjectName("search.placeholderButtons");
    buttonLayout_ = new QHBoxLayout(buttonRow_);
    buttonLayout_->setContentsMargins(0, 4, 0, 0);
    buttonLayout_->setSpacing(12);
    column->addWidget(buttonRow_, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

QPushButton* SearchResultsPlaceholder::addButton(const char* key, const char* objectName, std::function<void()> action) {
    auto* button = new QPushButton(placeholderText(key), buttonRow_);
    button->setObjectName(objectName);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QPalette colours = button->palette();
    colours.setColor(QPalette::ButtonText, palette::accent());
    // Setting ButtonText without a group writes it for the disabled group as well, so the disabled
    // colour has to come second or the accent would replace it.
    colours.setColor(QPalette::Disabled, QPalette::ButtonText, palette::secondaryText());
    button->setPalette(colours);
    connect(button, &QPushButton::clicked, this, std::move(action));
    buttonLayout_->addWidget(button);
    // A child created under a parent that is already visible starts hidden, so a button added on a
    // later showState has to be shown explicitly.
    button->show();
    return button;
}

void SearchResultsPlaceholder::showState(Kind kind, const SearchPageState& state) {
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
        case Kind::confirmation:
            iconName_ = "questionmark.circle";
            title = placeholderText("请确认搜索条件");
            // The confirmation kind requires searchPlanNotice to hold a value, as the failure kind
            // does with searchFailureNotice: both are read without a check.
            description = placeholderString(*search.searchPlanNotice);
            if (search.searchPlanSuggestion)
                addButton("使用建议搜索", "search.useSuggestion", [this] { shell_.acceptSearchSuggestion(); });
            if (state.hasPendingSearchPlan)
                addButton("按当前文字搜索", "search.searchCurrentText", [this] { shell_.searchCurrentText(); });
            addButton("修改搜索内容", "search.editQuery", [this] {
                searchFacet(shell_).dismissSearchPlanPrompt();
                // The focus request is a counter, so a second click is a change again: 4 becomes
                // 5, then 6. A flag that was already set would not change.
                shell_.searchFocusRequestID = shell_.searchFocusRequestID() + 1;
            });
            break;
        case Kind::failure:
            title = placeholderText("搜索暂时无法完成");
            description = placeholderString(*search.searchFailureNotice);
            addButton("重试搜索", "search.retry", [this] {
                // The retry reads the submitted text at the time of the click, so it repeats the
                // search that was sent and not what has been typed into the field since.
                shell_.submitSearch(searchFacet(shell_).state().submittedSearchText, false, {}, false, false);
            });
            addButton("修改搜索内容", "search.editQuery",
                      [this] { shell_.searchFocusRequestID = shell_.searchFocusRequestID() + 1; });
            break;
        case Kind::changedText:
            title = placeholderText("按回车搜索");
            description = placeholderText("搜索文字已更改，按回车后开始新的搜索。");
            break;
        case Kind::empty:
            // While a search runs, the progress label takes the place of symbol and title, whose
            // contents are set below but stay hidden. With the model installed the description is
            // then empty and hidden too; without it, the keyword hint and the install button
            // remain during the search.
            showsProgress = search.isSearching;
            title = placeholderText("没有找到相关文件");
            if (!state.isEmbeddingModelInstalled)
                description = placeholderText("当前使用关键词检索；安装本地语义模型后可按含义搜索。");
            else if (!search.isSearching)
                description = placeholderText("请用自然语言，描述得更具体一些");
            if (!state.isEmbeddingModelInstalled) {
                auto* install = addButton(state.isInstallingEmbeddingModel ? "正在安装…" : "安装语义检索模型",
                                          "search.installModel", [this] { shell_.installEmbeddingModel(true); });
                // During an installation the button stays in its place with the busy text,
                // disabled so that it cannot start a second one.
                install->setEnabled(!state.isInstallingEmbeddingModel);
            }
            break;
    }
    progress_->setVisible(showsProgress);
    progress_->setText(placeholderString(search.searchProgressText));
    icon_->setVisible(!showsProgress);
    title_->setVisible(!showsProgress);
    title_->setText(title);
    title_->setFont(uiFont(17, QFont::DemiBold));
    QPalette titleColours = title_->palette();
    titleColours.setColor(QPalette::WindowText, palette::primaryText());
    title_->setPalette(titleColours);
    // The pixmap has its colour and pixel density baked in, so it is made again on each call and
    // not only when the symbol changes.
    icon_->setPixmap(Symbols::pixmap(iconName_.toStdString(), 22, palette::secondaryText(), devicePixelRatioF()));
    description_->setVisible(!description.isEmpty());
    description_->setText(description);
    description_->setFont(uiFont(13));
    QPalette descriptionColours = description_->palette();
    descriptionColours.setColor(QPalette::WindowText, palette::secondaryText());
    description_->setPalette(descriptionColours);
    // The changed-text hint has no buttons, and an empty row left visible would still take its top
    // margin and the column's spacing.
    buttonRow_->setVisible(buttonLayout_->count() > 0);
    show();
    raise();
}

}  // namespace tessaril::ui
