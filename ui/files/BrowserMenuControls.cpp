/*
 * Draws and runs two menu buttons that share one base, which tracks pointer, menu and keyboard
 * focus state and paints from sizes and symbols the subclasses supply. Each subclass builds its
 * checkable actions, stores the enum value in the action's data and passes the menu to
 * `attachMenu`. A choice travels outwards as a signal and leaves the stored value alone. It comes
 * back through `setMode` or `setSortField`, which update the check marks, texts and picture
 * together.
 */
#include "ui/files/BrowserMenuControls.hpp"

#include <QCursor>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "localization/L10n.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::files {

namespace {

// Resolved against the language current at the time of the call, so a stored result stays in the
// old language until it is looked up again.
QString localized(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

}  // namespace

BrowserMenuChromeButton::BrowserMenuChromeButton(QWidget* parent) : QToolButton(parent) {
    // A press opens the menu at once, without a delay and without triggering an action of the
    // button itself.
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    // Reached with Tab; Space opens the menu.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
}

// Called once from each subclass constructor. `menuOpen_` is kept apart from `hovered_` so that
// the fill stays while the pointer is away in the popup.
void BrowserMenuChromeButton::attachMenu(QMenu* menu) {
    setMenu(menu);
    connect(menu, &QMenu::aboutToShow, this, [this] {
        menuOpen_ = true;
        update();
    });
    connect(menu, &QMenu::aboutToHide, this, [this] {
        menuOpen_ = false;
        // The open menu had the pointer to itself, so the control heard no enter or leave meanwhile: on
        // closing, the fill follows where the pointer is now.
        hovered_ = rect().contains(mapFromGlobal(QCursor::pos()));
        update();
    });
}

void BrowserMenuChromeButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QToolButton::enterEvent(event);
}

void BrowserMenuChromeButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QToolButton::leaveEvent(event);
}

// Tab followed by opening and closing the menu keeps the ring, since both popup focus changes
// leave `keyboardFocus_` untouched. Focus arriving for another reason, such as window activation,
// clears it.
void BrowserMenuChromeButton::focusInEvent(QFocusEvent* event) {
    if (event->reason() != Qt::PopupFocusReason)  // back from its own menu: as it was
        keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    update();
    QToolButton::focusInEvent(event);
}

void BrowserMenuChromeButton::focusOutEvent(QFocusEvent* event) {
    // The menu popping up takes the focus for a while: the control stays reached.
    if (event->reason() != Qt::PopupFocusReason) keyboardFocus_ = false;
    update();
    QToolButton::focusOutEvent(event);
}

// The base class painting is not called, so no native frame or menu arrow appears. In the compact
// 34 × 28 view-mode control the centre is (12, 14), the 19-wide icon frame spans x 2.5 to 21.5,
// and the chevron starts at 23.5 and ends at 31.5.
void BrowserMenuChromeButton::paintEvent(QPaintEvent*) {
    // The icon's centre 5 left of the control's centre, the chevron after it; the fill in the current look.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (showsFill()) painter.fillPath(continuousRoundedRect(QRectF(rect()), 9), palette::themeControlFillColor());
    // The inset of 1 keeps the 1.5-wide stroke inside the widget, where it would otherwise be cut
    // off; radius 8 is the fill's 9 less that inset.
    if (showsFocusRing())
        painter.strokePath(continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8), QPen(palette::accent(), 1.5));
    const QColor colour = palette::secondaryText();
    const QPointF centre(width() / 2.0 - 5, height() / 2.0);
    const double side = symbolSize();
    const double frameWidth = std::max(side, iconFrameWidth());
    const QRectF icon(centre.x() - frameWidth / 2, centre.y() - side / 2, frameWidth, side);
    Symbols::paint(painter, icon, symbolName().toStdString(), symbolPointSize(), colour, symbolStrokeWidth());
    const double chevron = chevronSize();
    Symbols::paint(painter, QRectF(icon.right() + chevronGap(), centre.y() - chevron / 2, chevron, chevron),
                   "chevron.down", chevronPointSize(), colour, 3);
}

ViewModeMenuControl::ViewModeMenuControl(bool compact, QWidget* parent)
    : BrowserMenuChromeButton(parent), compact_(compact), menu_(new QMenu(this)) {
    menu_->setObjectName("files.viewModeMenu");
    for (auto mode : {browser::FilesViewMode::grid, browser::FilesViewMode::list}) {
        QAction* action = menu_->addAction(QString());
        action->setCheckable(true);
        action->setData(int(mode));
        // A click also toggles the action's own check mark, so the marks match `mode_` again only
        // after `setMode` has run.
        connect(action, &QAction::triggered, this, [this, mode] { emit modeChosen(mode); });
    }
    attachMenu(menu_);
    setFixedSize(sizeHint());
    for (QAction* action : menu_->actions())
        action->setText(localized(action->data().toInt() == int(browser::FilesViewMode::list) ? "List View" : "Icon View"));
    // The accessible name is the window's text and follows the language; the menu titles stay.
    retranslateOnLanguageChange(this, [this] {
        setAccessibleName(localized("显示方式"));
        setMode(mode_);
    });
}

QSize ViewModeMenuControl::sizeHint() const { return compact_ ? QSize(34, 28) : QSize(64, 40); }

QString ViewModeMenuControl::symbolName() const {
    return mode_ == browser::FilesViewMode::list ? QStringLiteral("list.bullet") : QStringLiteral("square.grid.2x2");
}

// `setChecked` does not fire `triggered`, so calling this from a `modeChosen` handler starts no
// loop.
void ViewModeMenuControl::setMode(browser::FilesViewMode mode) {
    mode_ = mode;
    for (QAction* action : menu_->actions()) action->setChecked(action->data().toInt() == int(mode));
    setAccessibleDescription(localized(mode == browser::FilesViewMode::list ? "List view" : "Icon view"));
    setToolTip(localized("查看方式"));
    update();
}

FileSortMenuControl::FileSortMenuControl(QWidget* parent) : BrowserMenuChromeButton(parent), menu_(new QMenu(this)) {
    menu_->setObjectName("files.sortMenu");
    for (auto field : allFileBrowserSortFields()) {
        QAction* action = menu_->addAction(QString());
        action->setCheckable(true);
        action->setData(int(field));
        // Fires for the field already in use too, which lets the receiver treat a repeated choice
        // as a change of direction.
        connect(action, &QAction::triggered, this, [this, field] { emit fieldChosen(field); });
    }
    attachMenu(menu_);
    setFixedSize(sizeHint());
    for (QAction* action : menu_->actions())
        action->setText(QString::fromStdString(title(static_cast<FileBrowserSortField>(action->data().toInt()))));
    retranslateOnLanguageChange(this, [this] {
        setAccessibleName(localized("排序方式"));
        setSortField(field_);
    });
}

// Also run on a language change with the unchanged `field_`, to rebuild the tooltip and
// description, so it must not return early for an equal field.
void FileSortMenuControl::setSortField(FileBrowserSortField field) {
    field_ = field;
    for (QAction* action : menu_->actions()) action->setChecked(action->data().toInt() == int(field));
    const std::string name = title(field);
    setToolTip(QString::fromStdString(L10n::fillPlaceholders(
        L10n::localizedTemplate("files.sortMethod", L10n::currentLanguageCode(), {name}), {name})));
    setAccessibleDescription(QString::fromStdString(name));
    update();
}

}  // namespace tessaril::ui::files
