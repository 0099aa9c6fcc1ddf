/*
 * Shows the window's top bar: the history buttons, followed by page actions and the global search,
 * or by the document's area and toggles while a note or an item is open. Published changes of the
 * shell lead to `refresh`, which sets what is shown and enabled and ends in `relayout`. That
 * places the children by hand according to what `refresh` has hidden, so the order matters.
 * Animation steps, resizing and changes of the search's width go straight to `relayout`. The
 * toggles write to the shell, and the bar follows from its signal.
 */
#include "ui/window/TopBarView.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "localization/L10n.hpp"
#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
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
    look.symbolSize = 15;
    look.strokeWidth = 2.2;
    look.foreground = [](bool enabled, bool) {
        return enabled ? palette::primaryText() : palette::withOpacity(palette::secondaryText(), 0.38);
    };
    return new ChromeButton(objectName, look, parent);
}

ChromeButton* documentButton(const char* objectName, const char* symbol, QWidget* parent, double symbolSize = 17) {
    ChromeButton::Look look;
    look.symbol = symbol;
    look.symbolSize = symbolSize;
    look.strokeWidth = 2.0;
    look.showsPressedFill = true;
    look.foreground = [](bool, bool) { return palette::secondaryText(); };
    return new ChromeButton(objectName, look, parent);
}

// The inspector toggle: a plain button (no pressed fill) with its symbol at 16.
ChromeButton* inspectorToggle(QWidget* parent) {
    ChromeButton::Look look;
    look.symbol = "sidebar.right";
    look.symbolSize = 16;
    look.strokeWidth = 2.0;
    look.foreground = [](bool, bool) { return palette::secondaryText(); };
    return new ChromeButton("document.inspector.toggle", look, parent);
}

// The usual ease-in-out curve: slow at both ends and symmetric, so half of the time gives half of
// the way.
QEasingCurve easeInOutCurve() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

// False until the shell reports the spreadsheet preview as ready, so the layout toggle stays
// hidden before that. The extension is compared in lower case, so "XLSX" counts as well.
bool isSpreadsheet(const AppShellState& shell) {
    const auto& item = shell.activeItem();
    if (!item || !shell.previewSpreadsheetReady()) return false;
    QString extension = QString::fromStdString(item->fileExtension).toLower();
    return extension == "xls" || extension == "xlsx" || extension == "numbers";
}

// The bar as it looked before a note opened or closed or the open item's kind changed, fading out over
// the new controls. Takes no clicks.
class TopBarCrossFade final : public QWidget {
public:
    explicit TopBarCrossFade(QWidget* parent) : QWidget(parent) {
        setObjectName("top-bar.crossfade");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        hide();
    }
    void setPicture(QPixmap picture) { picture_ = std::move(picture); }
    void setOpacity(double opacity) {
        opacity_ = opacity;
        update();
    }
    double opacity() const { return opacity_; }

protected:
    // Nothing is filled behind the picture, so the live bar shows through more as the opacity
    // falls: at 0.25 a quarter of the old look is left.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setOpacity(opacity_);
        painter.drawPixmap(0, 0, picture_);
    }

private:
    QPixmap picture_;
    double opacity_ = 1;
};

}  // namespace

TopBarDivider::TopBarDivider(QWidget* parent) : QWidget(parent) {
    setFixedSize(18, 18);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // A bar between control groups: nothing for assistive tools to read or press.
    if (parent) letChildrenHideFromAccessibility(parent);
    setHiddenFromAccessibility(this, true);
}

void TopBarDivider::setOpacity(double opacity) {
    if (opacity_ == opacity) return;
    opacity_ = opacity;
    update();
}

void TopBarDivider::paintEvent(QPaintEvent*) {
    if (opacity_ <= 0) return;
    QPainter painter(this);
    // The line is centred because `relayout` widens the divider: at a width of 18 it starts at
    // 8.5, at 245 it starts at 122. The divider's opacity scales the line's, so half faded gives
    // 0.18 × 0.5 = 0.09.
    painter.fillRect(QRectF((width() - 1) / 2.0, 0, 1, 18), palette::withOpacity(palette::primaryText(), 0.18 * opacity_));
}

TopBarView::TopBarView(AppShellState& shell, PageStateStore& pageStates, QWidget* parent)
    : QWidget(parent), shell_(shell), pageStates_(pageStates) {
    setObjectName("top-bar");
    // Promises Qt that `paintEvent` covers the whole bar, as nothing is erased beforehand.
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
    // `relayout` itself sets the search's expanded width, which may be reported back here; the
    // flag keeps the layout from starting again inside itself.
    connect(search_, &GlobalActionsView::widthChanged, this, [this] {
        if (!relayingOut_) relayout();
    });
    noteTrailing_ = inspectorToggle(this);
    overlay_ = new QWidget(this);
    overlay_->setObjectName("top-bar.trailing");
    spreadsheetToggle_ = documentButton("preview.spreadsheet.toggle", "tablecells", overlay_, 16);
    overlayDivider_ = new TopBarDivider(overlay_);
    itemTrailing_ = inspectorToggle(overlay_);
    // The keyboard reaches the history steps and the inspector toggle (Space presses them).
    for (ChromeButton* button : {back_, forward_, noteTrailing_, itemTrailing_, spreadsheetToggle_})
        button->setFocusPolicy(Qt::TabFocus);
    // One toggle serves notes and the other items, and both flip the same shell property.
    for (ChromeButton* toggle : {noteTrailing_, itemTrailing_})
        connect(toggle, &QAbstractButton::clicked, this,
                [this] { shell_.isDocumentInspectorVisible = !shell_.isDocumentInspectorVisible(); });
    connect(spreadsheetToggle_, &QAbstractButton::clicked, this,
            [this] { shell_.previewSpreadsheetShowsOriginal = !shell_.previewSpreadsheetShowsOriginal(); });
    topStrip_ = new WindowDragRegion(this);
    bottomStrip_ = new WindowDragRegion(this);
    // The drag areas only move the window; assistive tools go straight to the controls between them.
    letChildrenHideFromAccessibility(this);
    for (QWidget* region : {static_cast<QWidget*>(documentArea_), static_cast<QWidget*>(dragRegion_),
                            static_cast<QWidget*>(topStrip_), static_cast<QWidget*>(bottomStrip_)})
        setHiddenFromAccessibility(region, true);
    crossFade_ = new TopBarCrossFade(this);
    crossFadeAnimation_.setEasingCurve(easeInOutCurve());
    crossFadeAnimation_.setStartValue(1.0);
    crossFadeAnimation_.setEndValue(0.0);
    crossFadeAnimation_.setDuration(120);
    connect(&crossFadeAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { static_cast<TopBarCrossFade*>(crossFade_)->setOpacity(value.toDouble()); });
    connect(&crossFadeAnimation_, &QVariantAnimation::finished, crossFade_, &QWidget::hide);
    // The starting state is recorded as already shown, so the first `refresh` neither cross-fades
    // nor slides the toggle unless the shell has changed since.
    shownNote_ = shell_.activeNote().has_value();
    shownExtension_ = shell_.activeItem() ? std::optional<std::string>(shell_.activeItem()->fileExtension) : std::nullopt;
    inspectorShown_ = shell_.isDocumentInspectorVisible();
    inspectorProgress_ = inspectorShown_ ? 1 : 0;
    inspectorAnimation_.setEasingCurve(easeInOutCurve());
    connect(&inspectorAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        inspectorProgress_ = value.toDouble();
        relayout();
    });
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
        // `refresh` sets the remaining tooltips in the new language too, and leaves the page's
        // actions unbuilt while a document is open.
        refresh();
    });
}

double TopBarView::inspectorWidth() const {
    if (!shell_.isDocumentInspectorVisible()) return 0;
    return shownInspectorWidth();
}

// A live width wins and is taken as it is. Otherwise the stored width counts, or 301 when there is
// none, held between 260 and 520: a stored 700 gives 520. It keeps its value while the inspector
// is hidden, because the slide in `relayout` needs it.
double TopBarView::shownInspectorWidth() const {
    if (const auto& live = shell_.documentInspectorLiveWidth(); live) return *live;
    const double stored = platform::SettingsStore::standard()->number("itemDetailInspectorWidth").value_or(301);
    return std::clamp(stored, 260.0, 520.0);
}

// Keeps, informs or replaces the page's actions. An expanded search counts on the links and files
// pages and reads as false elsewhere, so there it causes no rebuild. While a document is open the
// function returns early and leaves existing actions for the way back.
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
    pageActions_ = makePageActions(page, pageStates_, shell_, expandedFlag, pageActionsHost_);
    pageActionsPage_ = static_cast<int>(page);
    pageActionsExpanded_ = expandedFlag;
    // At their own width against the leading edge of a slot at least 96 wide; the bar's height is theirs.
    if (pageActions_) static_cast<QHBoxLayout*>(pageActionsHost_->layout())->addWidget(pageActions_, 0, Qt::AlignLeft);
}

void TopBarView::refresh() {
    // A note opening or closing, or another kind of item, swaps the bar's controls with a 0.12 s cross-fade
    // (none with reduce motion): the bar as it was fades out over the new one.
    const bool note = shell_.activeNote().has_value();
    const auto extension = shell_.activeItem() ? std::optional<std::string>(shell_.activeItem()->fileExtension) : std::nullopt;
    // Going from one item to another with the same extension, say pdf to pdf, is no change here
    // and brings no fade.
    if (note != shownNote_ || extension != shownExtension_) {
        shownNote_ = note;
        shownExtension_ = extension;
        // A fade still running is hidden first, or the new picture would contain the old one.
        crossFadeAnimation_.stop();
        crossFade_->hide();
        if (isVisible() && !AccessibilityPrefs::shared().reduceMotion()) {
            auto* fade = static_cast<TopBarCrossFade*>(crossFade_);
            // The picture must be taken here, before the lines below change any control.
            fade->setPicture(grab());
            fade->setOpacity(1);
            fade->setGeometry(rect());
            fade->show();
            fade->raise();
            crossFadeAnimation_.start();
        }
    }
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
    if (inspector != inspectorShown_) {
        inspectorShown_ = inspector;
        inspectorAnimation_.stop();
        const double target = inspector ? 1 : 0;
        // `isHidden` reads the overlay's own flag, which was set just above. The slide starts from
        // the current progress, so a toggle made at 0.4 goes on from 0.4 without a jump. With no
        // overlay on screen the progress takes its target at once.
        if (isVisible() && !overlay_->isHidden()) {
            inspectorAnimation_.setStartValue(inspectorProgress_);
            inspectorAnimation_.setEndValue(target);
            inspectorAnimation_.setDuration(200);
            inspectorAnimation_.start();
        } else {
            inspectorProgress_ = target;
        }
    }
    const QString inspectorText = text(inspector ? "隐藏信息栏" : "显示信息栏");
    for (ChromeButton* toggle : {noteTrailing_, itemTrailing_}) {
        toggle->setActive(inspector);
        toggle->setTooltipText(inspectorText);
    }
    const bool numbers = shell_.activeItem() && QString::fromStdString(shell_.activeItem()->fileExtension).toLower() == "numbers";
    const bool original = shell_.previewSpreadsheetShowsOriginal();
    spreadsheetToggle_->setSymbol(numbers ? (original ? "tablecells" : "chart.bar.xaxis") : (original ? "doc.text" : "tablecells"));
    // The tooltip names the view that a click leads to: with the original shown, a numbers file
    // offers the cells and another spreadsheet the table.
    spreadsheetToggle_->setTooltipText(text(numbers ? (original ? "查看单元格" : "查看工作表布局") : (original ? "表格" : "原始表格预览")));
    rebuildPageActions();
    relayout();
    update();
}

void TopBarView::resizeEvent(QResizeEvent*) { relayout(); }

// `x` runs from the left and `right` marks the left edge of what is placed on the right.
// `isHidden` is used because `isVisible` would be false for the children until the window is
// shown. With the divider, the page's actions start at 8 + 46 + 40 + 18 = 112.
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
    // Must come before the search's width is read below. In a narrow bar 320 is left for the rest,
    // so 600 gives 280; from 640 on half the bar applies, so 1000 gives 500.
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
        // An item's area stays clear of the inspector and the layout toggle, between 180 and 620,
        // and then within the room left. With `w` 800, an inspector of 301 and a spreadsheet, the
        // limit is 800 - 301 - 40 - 24 = 435; the room is 784 - 94 - 16 = 674, so 435 holds.
        const double limit = shell_.activeItem() ? std::min(std::max(rowWidth - (spreadsheet ? 40 : 0) - 24, 180.0), 620.0) : 620.0;
        const int areaWidth = static_cast<int>(std::min<double>(limit, std::max(right - x - 16, 0)));
        documentArea_->setGeometry(x, 0, areaWidth, h);
        x += areaWidth;
    }
    // Takes the space left over, at least 16 wide. With an item open it runs beneath the trailing
    // cluster, which is raised over it for that reason.
    dragRegion_->setGeometry(x, 0, std::max(right - x, 16), h);
    // The trailing cluster of an open item.
    if (!overlay_->isHidden()) {
        const bool spreadsheet = isSpreadsheet(shell_);
        // The spacer is the visible 18-wide divider while the inspector is hidden; shown, it widens so that the
        // layout toggle stands just left of the inspector (the divider fading out), moving with the inspector.
        const double besideInspector = std::max(shownInspectorWidth() - 40 - 16, 0.0);
        // With an inspector of 301, `besideInspector` is 245, so the spacer grows from 18 at
        // progress 0 to 245 at 1; halfway it is 131.5, rounded to 132.
        const int spacer = static_cast<int>(std::lround(18 + (besideInspector - 18) * inspectorProgress_));
        int ox = 0;
        spreadsheetToggle_->setVisible(spreadsheet);
        overlayDivider_->setVisible(spreadsheet);
        if (spreadsheet) {
            spreadsheetToggle_->move(ox, 0);
            ox += 40;
            overlayDivider_->setFixedSize(spacer, 18);
            overlayDivider_->move(ox, 11);
            overlayDivider_->setOpacity(1 - inspectorProgress_);
            ox += spacer;
        }
        itemTrailing_->move(ox, 0);
        ox += 40;
        // The right edge stays 16 from the bar's end and the cluster grows to the left: 40 + 18 +
        // 40 = 98 wide in a bar of 1000, it starts at 886.
        overlay_->setGeometry(w - 16 - ox, centre - 20, ox, 40);
        overlay_->raise();
    }
    topStrip_->setGeometry(0, 0, w, 12);
    bottomStrip_->setGeometry(0, h - 12, w, 12);
    // Raised over the buttons, the strips receive presses in the top and bottom 12 of the bar. A
    // running cross-fade is raised after them to cover the whole bar, and it lets clicks through.
    topStrip_->raise();
    bottomStrip_->raise();
    if (crossFade_ && !crossFade_->isHidden()) crossFade_->raise();
}

void TopBarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
}

// Mouse tracking, set in the constructor, delivers moves without a pressed button. With a document
// open, each move over the bar itself puts the cursor back to the arrow.
void TopBarView::mouseMoveEvent(QMouseEvent* event) {
    if (shell_.activeNote() || shell_.activeItem()) setCursor(Qt::ArrowCursor);
    QWidget::mouseMoveEvent(event);
}

}  // namespace tessaril::ui
