#include "ui/window/TopBarView.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "localization/L10n.hpp"
#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/GlobalActionsView.hpp"
#include "ui/window/PageViews.hpp"
#include "ui/window/WindowDragRegion.hpp"

namespace tessaril::ui {

namespace {

QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

ChromeButton* navigationButton(const char* objectName, const char* symbol, QWidget* parent) {
    ChromeButton::Look look;
    look.symbol = symbol;
    look.symbolSize = 16;
    look.strokeWidth = 2.2;
    look.foreground = [](bool enabled, bool) {
        return enabled ? palette::primaryText() : palette::withOpacity(palette::secondaryText(), 0.38);
    };
    return new ChromeButton(objectName, look, parent);
}

ChromeButton* documentButton(const char* objectName, const char* symbol, QWidget* parent) {
    ChromeButton::Look look;
    look.symbol = symbol;
    look.symbolSize = 17;
    look.strokeWidth = 2.0;
    look.showsPressedFill = true;
    look.foreground = [](bool, bool) { return palette::secondaryText(); };
    return new ChromeButton(objectName, look, parent);
}

bool isSpreadsheet(const AppShellState& shell) {
    const auto& item = shell.activeItem();
    if (!item || !shell.previewSpreadsheetReady()) return false;
    QString extension = QString::fromStdString(item->fileExtension).toLower();
    return extension == "xls" || extension == "xlsx" || extension == "numbers";
}

}  // namespace

TopBarDivider::TopBarDivider(QWidget* parent) : QWidget(parent) {
    setFixedSize(18, 18);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TopBarDivider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QRectF(8.5, 0, 1, 18), palette::withOpacity(palette::primaryText(), 0.18));
}

TopBarView::TopBarView(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("top-bar");
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    back_ = navigationButton("navigation.back", "arrow.left", this);
    forward_ = navigationButton("navigation.forward", "arrow.right", this);
    connect(back_, &QAbstractButton::clicked, this, [this] { shell_.goBack(); });
    connect(forward_, &QAbstractButton::clicked, this, [this] { shell_.goForward(); });
    divider_ = new TopBarDivider(this);
    pageActionsHost_ = new QWidget(this);
    pageActionsHost_->setObjectName("top-bar.page-actions");
    new QHBoxLayout(pageActionsHost_);
    pageActionsHost_->layout()->setContentsMargins(0, 0, 0, 0);
    documentArea_ = new WindowDragRegion(this);
    documentArea_->setObjectName("top-bar.document-area");
    dragRegion_ = new WindowDragRegion(this);
    search_ = new GlobalActionsView(shell_, this);
    connect(search_, &GlobalActionsView::searchExpandedChanged, this, [this] {
        rebuildPageActions();
        relayout();
    });
    connect(search_, &GlobalActionsView::widthChanged, this, [this] {
        if (!relayingOut_) relayout();
    });
    noteTrailing_ = documentButton("document.inspector.toggle", "sidebar.right", this);
    overlay_ = new QWidget(this);
    overlay_->setObjectName("top-bar.trailing");
    spreadsheetToggle_ = documentButton("preview.spreadsheet.toggle", "tablecells", overlay_);
    overlayDivider_ = new TopBarDivider(overlay_);
    itemTrailing_ = documentButton("document.inspector.toggle", "sidebar.right", overlay_);
    // The keyboard reaches the history steps and the inspector toggle (Space presses them).
    for (ChromeButton* button : {back_, forward_, noteTrailing_, itemTrailing_, spreadsheetToggle_})
        button->setFocusPolicy(Qt::TabFocus);
    for (ChromeButton* toggle : {noteTrailing_, itemTrailing_})
        connect(toggle, &QAbstractButton::clicked, this,
                [this] { shell_.isDocumentInspectorVisible = !shell_.isDocumentInspectorVisible(); });
    connect(spreadsheetToggle_, &QAbstractButton::clicked, this,
            [this] { shell_.previewSpreadsheetShowsOriginal = !shell_.previewSpreadsheetShowsOriginal(); });
    topStrip_ = new WindowDragRegion(this);
    bottomStrip_ = new WindowDragRegion(this);
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        static const QStringList watched{"selectedPage", "activeNote", "activeItem", "isOpeningDetailItem",
                                         "isClosingDocumentTab", "isDocumentInspectorVisible", "documentInspectorLiveWidth",
                                         "previewSpreadsheetReady", "previewSpreadsheetShowsOriginal", "canNavigateBack",
                                         "canNavigateForward", "isSearchTabOpen", "documentTabs"};
        if (watched.contains(name)) refresh();
    });
    retranslateOnLanguageChange(this, [this] {
        back_->setTooltipText(text("后退"));
        forward_->setTooltipText(text("前进"));
        // The page's actions are built again in the new language.
        delete pageActions_;
        refresh();
    });
}

double TopBarView::inspectorWidth() const {
    if (!shell_.isDocumentInspectorVisible()) return 0;
    if (const auto& live = shell_.documentInspectorLiveWidth(); live) return *live;
    const double stored = platform::SettingsStore::standard()->number("itemDetailInspectorWidth").value_or(301);
    return std::clamp(stored, 260.0, 520.0);
}

void TopBarView::rebuildPageActions() {
    const bool documentOpen = shell_.activeNote() || shell_.activeItem();
    const AppPageID page = shell_.selectedPage();
    const bool expandedFlag = (page == AppPageID::links || page == AppPageID::files) && search_->isSearchExpanded();
    if (documentOpen) return;
    if (pageActions_ && pageActionsPage_ == static_cast<int>(page) && pageActionsExpanded_ == expandedFlag) return;
    // Actions that follow the search field themselves (they fade their controls) are told, not rebuilt.
    if (pageActions_ && pageActionsPage_ == static_cast<int>(page) && pageActions_->property("searchExpanded").isValid()) {
        pageActions_->setProperty("searchExpanded", expandedFlag);
        pageActionsExpanded_ = expandedFlag;
        return;
    }
    delete pageActions_;
    pageActions_ = makePageActions(page, shell_, expandedFlag, pageActionsHost_);
    pageActionsPage_ = static_cast<int>(page);
    pageActionsExpanded_ = expandedFlag;
    if (pageActions_) pageActionsHost_->layout()->addWidget(pageActions_);
}

void TopBarView::refresh() {
    const bool documentOpen = shell_.activeNote() || shell_.activeItem();
    const bool busy = shell_.isOpeningDetailItem() || shell_.isClosingDocumentTab();
    back_->setEnabled(shell_.canNavigateBack());
    forward_->setEnabled(shell_.canNavigateForward());
    const AppPageID page = shell_.selectedPage();
    divider_->setVisible(!documentOpen && page != AppPageID::analytics && page != AppPageID::trash);
    pageActionsHost_->setVisible(!documentOpen);
    documentArea_->setVisible(documentOpen);
    documentArea_->setEnabled(!busy);
    search_->setVisible(!documentOpen);
    noteTrailing_->setVisible(documentOpen && shell_.activeNote().has_value());
    noteTrailing_->setEnabled(!busy);
    overlay_->setVisible(shell_.activeItem().has_value());
    overlay_->setEnabled(!busy);
    const bool inspector = shell_.isDocumentInspectorVisible();
    const QString inspectorText = text(inspector ? "隐藏信息栏" : "显示信息栏");
    for (ChromeButton* toggle : {noteTrailing_, itemTrailing_}) {
        toggle->setActive(inspector);
        toggle->setTooltipText(inspectorText);
    }
    const bool numbers = shell_.activeItem() && QString::fromStdString(shell_.activeItem()->fileExtension).toLower() == "numbers";
    const bool original = shell_.previewSpreadsheetShowsOriginal();
    spreadsheetToggle_->setSymbol(numbers ? (original ? "tablecells" : "chart.bar.xaxis") : (original ? "doc.text" : "tablecells"));
    spreadsheetToggle_->setTooltipText(text(numbers ? (original ? "查看单元格" : "查看工作表布局") : (original ? "表格" : "原始表格预览")));
    rebuildPageActions();
    relayout();
    update();
}

void TopBarView::resizeEvent(QResizeEvent*) { relayout(); }

void TopBarView::relayout() {
    relayingOut_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{relayingOut_};
    const int w = width(), h = height();
    const int centre = h / 2;
    int x = 8;
    back_->move(x, centre - 20);
    x += 40 + 6;
    forward_->move(x, centre - 20);
    x += 40;
    if (!divider_->isHidden()) {
        divider_->move(x, centre - 9);
        x += 18;
    }
    search_->setExpandedSearchWidth(std::min(w - 320.0, w * 0.5));
    int right = w - 16;
    if (!search_->isHidden()) {
        right -= search_->width();
        search_->move(right, centre - search_->height() / 2);
    } else if (!noteTrailing_->isHidden()) {
        right -= 40;
        noteTrailing_->move(right, centre - 20);
    }
    if (!pageActionsHost_->isHidden()) {
        const int ideal = pageActions_ ? pageActions_->sizeHint().width() : 0;
        const int actionsWidth = std::max(96, ideal);
        pageActionsHost_->setGeometry(x, 0, actionsWidth, h);
        x += actionsWidth;
    } else if (!documentArea_->isHidden()) {
        const bool spreadsheet = isSpreadsheet(shell_);
        const double rowWidth = w - inspectorWidth();
        const double limit = shell_.activeItem() ? std::min(std::max(rowWidth - (spreadsheet ? 40 : 0) - 24, 180.0), 620.0) : 620.0;
        const int areaWidth = static_cast<int>(std::min<double>(limit, std::max(right - x - 16, 0)));
        documentArea_->setGeometry(x, 0, areaWidth, h);
        x += areaWidth;
    }
    dragRegion_->setGeometry(x, 0, std::max(right - x, 16), h);
    // The trailing cluster of an open item.
    if (!overlay_->isHidden()) {
        const bool spreadsheet = isSpreadsheet(shell_);
        const double inspector = inspectorWidth();
        const int spacer = inspector > 0 ? static_cast<int>(std::max(inspector - 40 - 16, 0.0)) : 18;
        int ox = 0;
        spreadsheetToggle_->setVisible(spreadsheet);
        overlayDivider_->setVisible(spreadsheet);
        if (spreadsheet) {
            spreadsheetToggle_->move(ox, 0);
            ox += 40;
            overlayDivider_->setFixedSize(spacer, 18);
            overlayDivider_->move(ox, 11);
            overlayDivider_->setVisible(inspector == 0);
            ox += spacer;
        }
        itemTrailing_->move(ox, 0);
        ox += 40;
        overlay_->setGeometry(w - 16 - ox, centre - 20, ox, 40);
        overlay_->raise();
    }
    topStrip_->setGeometry(0, 0, w, 12);
    bottomStrip_->setGeometry(0, h - 12, w, 12);
    topStrip_->raise();
    bottomStrip_->raise();
}

void TopBarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::chromeBackground());
}

void TopBarView::mouseMoveEvent(QMouseEvent* event) {
    if (shell_.activeNote() || shell_.activeItem()) setCursor(Qt::ArrowCursor);
    QWidget::mouseMoveEvent(event);
}

}  // namespace tessaril::ui
