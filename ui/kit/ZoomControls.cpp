/*
 * Draws the zoom and presentation buttons and turns clicks, menu choices and Ctrl shortcuts into
 * zoom requests. The composite row holds the zoom value and its range, and copies both to its menu
 * button and to the enabled state of the step buttons whenever either is set. Requests leave
 * through callbacks; the owner answers a request by setting the new zoom on the row, which updates
 * the title. The glyph functions build paths in a 16 × 16 space, and one shared helper strokes and
 * centres them. The menu button also filters the whole application's key events, so zooming works
 * without it having the focus.
 */
#include "ui/kit/ZoomControls.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPathStroker>

#include <cmath>

#include "localization/L10n.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui {

namespace {

QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// Appends an open line as a new subpath, so several calls on one path stay unconnected. The list
// needs at least one point, since the first is read unchecked.
void addPolyline(QPainterPath& path, std::initializer_list<QPointF> points) {
    auto it = points.begin();
    path.moveTo(*it);
    for (++it; it != points.end(); ++it) path.lineTo(*it);
}

// The path is in 16 × 16 units and is not scaled to the frame, only moved: a 28 × 28 frame has its
// centre at (14, 14), so the origin shifts by (6, 6).
void fillGlyph(QPainter& painter, const QRectF& frame, const QPainterPath& path, Qt::PenCapStyle cap,
               const QColor& color) {
    QPainterPathStroker stroker;
    stroker.setWidth(1);
    stroker.setMiterLimit(10);
    stroker.setCapStyle(cap);
    stroker.setJoinStyle(Qt::RoundJoin);
    const QPainterPath outline = stroker.createStroke(path);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A 16 × 16 frame centred in the given one.
    painter.translate(frame.center() - QPointF(8, 8));
    painter.fillPath(outline, color);
    painter.restore();
}

// True when the widget or a parent up to its own window was hidden. The window itself is tested
// before the walk stops; whatever owns that window does not count.
bool hiddenOrInsideHidden(const QWidget* widget) {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (w->isHidden()) return true;
        if (w->isWindow()) break;
    }
    return false;
}

}  // namespace

// A zoom of 0.125 becomes 12.5 and is shown as "13%".
QString zoomPercentTitle(double zoom) {
    // std::lround rounds halves away from zero.
    return QString::number(std::lround(zoom * 100)) + QStringLiteral("%");
}

// Steps are a fixed quarter from the present value, not a jump to the next round one: 1.1 goes
// down to 0.85 when the range allows it.
double zoomStepDown(double zoom, ZoomRange range) { return range.clamp(zoom - 0.25); }
double zoomStepUp(double zoom, ZoomRange range) { return range.clamp(zoom + 0.25); }

std::vector<int> zoomMenuPercentages(ZoomRange range) {
    static constexpr int kPercentages[] = {5, 10, 25, 50, 75, 100, 125, 150, 200, 300, 400, 600, 800};
    std::vector<int> result;
    for (int v : kPercentages) {
        // Dividing by 100.0 keeps the fraction; in whole numbers 5 to 75 would all become 0. A
        // range holding just 0.5 to 2 leaves 50, 75, 100, 125, 150 and 200, and one that holds no
        // listed value gives an empty menu.
        if (range.contains(v / 100.0)) result.push_back(v);
    }
    return result;
}

QPainterPath fitWindowGlyphPath() {
    QPainterPath path;
    path.addPath(continuousRoundedRect(QRectF(5, 5, 6, 6), 0.75));
    addPolyline(path, {{4.5, 2}, {2, 2}, {2, 4.5}});
    addPolyline(path, {{11.5, 2}, {14, 2}, {14, 4.5}});
    addPolyline(path, {{4.5, 14}, {2, 14}, {2, 11.5}});
    addPolyline(path, {{11.5, 14}, {14, 14}, {14, 11.5}});
    return path;
}

QPainterPath presentationThumbnailsGlyphPath(bool showsThumbnails) {
    QPainterPath path;
    path.addPath(continuousRoundedRect(QRectF(2, 2, 12, 12), 1.5));
    if (showsThumbnails) {
        addPolyline(path, {{6, 3}, {6, 13}});
        addPolyline(path, {{3.5, 5}, {5, 5}});
        addPolyline(path, {{3.5, 8}, {5, 8}});
        addPolyline(path, {{3.5, 11}, {5, 11}});
    }
    return path;
}

QPainterPath presentationNotesGlyphPath(bool showsNotes) {
    QPainterPath path;
    // Without notes the frame ends at y 10, which leaves room for the two lines at 12 and 14. The
    // zigzag lies between 5.5 and 8, so it fits both heights.
    path.addRect(QRectF(2, 2, 12, showsNotes ? 12 : 8));
    addPolyline(path, {{4, 8}, {6.5, 5.5}, {8, 7}});
    if (!showsNotes) {
        addPolyline(path, {{3, 12}, {13, 12}});
        addPolyline(path, {{3, 14}, {13, 14}});
    }
    return path;
}

void paintFitWindowGlyph(QPainter& painter, const QRectF& frame, const QColor& color) {
    fillGlyph(painter, frame, fitWindowGlyphPath(), Qt::RoundCap, color);
}

void paintPresentationThumbnailsGlyph(QPainter& painter, const QRectF& frame, bool showsThumbnails, const QColor& color) {
    // Flat caps keep the short rows off the divider: they end at x 5, and the divider's one-unit
    // stroke starts at 5.5. Round caps would add half a unit and make them touch.
    fillGlyph(painter, frame, presentationThumbnailsGlyphPath(showsThumbnails), Qt::FlatCap, color);
}

void paintPresentationNotesGlyph(QPainter& painter, const QRectF& frame, bool showsNotes, const QColor& color) {
    fillGlyph(painter, frame, presentationNotesGlyphPath(showsNotes), Qt::RoundCap, color);
}

// --- PresentationControlButton ---

PresentationControlButton::PresentationControlButton(const QString& objectName, GlyphPainter glyph, QWidget* parent)
    : QAbstractButton(parent), glyph_(std::move(glyph)) {
    setObjectName(objectName);
    // A click leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
    setFixedSize(sizeHint());
}

QPainterPath presentationControlHoverShape(const QRectF& frame) { return continuousRoundedRect(frame, 7); }

void paintPresentationControlHover(QPainter& painter, const QRectF& frame, const QColor& labelColor) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(presentationControlHoverShape(frame), palette::withOpacity(labelColor, 0.1));
    painter.restore();
}

PresentationControlButton::PresentationControlButton(const QString& objectName, const std::string& symbol,
                                                     QWidget* parent)
    : PresentationControlButton(objectName, GlyphPainter{}, parent) {
    // The glyph painter stays empty here, which is what makes paintEvent fall through to the
    // symbol.
    symbol_ = symbol;
}

// The button draws only a picture, so the title also serves as its name for assistive tools.
void PresentationControlButton::setTooltipText(const QString& title) {
    attachTooltip(this, title, TooltipPlacement::top);
    setAccessibleName(title);
}

// Affects buttons made from a symbol; a glyph painter is not handed these values.
void PresentationControlButton::setSymbolStyle(double size, double strokeWidth) {
    symbolSize_ = size;
    symbolStroke_ = strokeWidth;
    update();
}

void PresentationControlButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The hover flag is tracked apart from the enabled state, so a button enabled again while the
    // flag is set shows its fill at once. The fill goes first, to lie under the picture.
    if (hovering_ && isEnabled()) {
        paintPresentationControlHover(painter, QRectF(rect()), palette::primaryText());
    }
    QColor color = palette::primaryText();
    if (!isEnabled()) color = palette::withOpacity(color, 0.3);
    if (glyph_) {
        glyph_(painter, QRectF(rect()), color);
    } else if (!symbol_.empty()) {
        Symbols::paint(painter, QRectF(rect()), symbol_, symbolSize_, color, symbolStroke_);
    }
}

void PresentationControlButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void PresentationControlButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void PresentationControlButton::changeEvent(QEvent* event) {
    // Both the colour and the hover fill depend on the enabled state.
    if (event->type() == QEvent::EnabledChange) update();
    QAbstractButton::changeEvent(event);
}

// --- ZoomMenuButton ---

ZoomMenuButton::ZoomMenuButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
    // Digits of one width, so the title does not shift as the zoom changes.
    setFont(withMonospacedDigits(uiFont(11)));
    setFixedSize(sizeHint());
    connect(this, &QAbstractButton::clicked, this, [this] { openMenu(); });
    // The button never takes the focus, so it watches the application's events to see keys typed
    // elsewhere in its window.
    qApp->installEventFilter(this);
}

ZoomMenuButton::~ZoomMenuButton() {
    // The application object may already be gone when the button is destroyed.
    if (qApp != nullptr) qApp->removeEventFilter(this);
}

// Builds the menu afresh, so it follows the zoomRange of the moment, and returns while the menu is
// still open.
QMenu* ZoomMenuButton::openMenu() {
    if (menu_) menu_->deleteLater();
    auto* menu = new QMenu(this);
    menu->setObjectName(objectName() + QStringLiteral(".menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (int v : zoomMenuPercentages(zoomRange)) {
        QAction* action = menu->addAction(QString::number(v) + QStringLiteral("%"));
        action->setData(v);
        connect(action, &QAction::triggered, this, [this, v] { selectZoom(v); });
    }
    menu->setMinimumWidth(72);
    menu->adjustSize();
    connect(menu, &QMenu::aboutToHide, this, [this] {
        setDown(false);
        refreshHover();
        update();
    });
    menu_ = menu;
    // Above the button, 4 pixels away, centred on it.
    const QSize size = menu->sizeHint();
    // With a button 60 wide and a menu 72 by 200, the corner is at (-6, -204) in the button's
    // coordinates, so the menu's lower edge ends at -4.
    const QPoint topLeft = mapToGlobal(QPoint(width() / 2 - size.width() / 2, -size.height() - 4));
    menu->popup(topLeft);
    return menu;
}

// From where the pointer is now: the menu had the pointer while it was open, so no enter or leave told the
// button where it went. The hot area is 56 × 28 around the middle, and only while the button is shown.
void ZoomMenuButton::refreshHover() {
    bool over = false;
    if (window() != nullptr && isVisible() && !hiddenOrInsideHidden(this)) {
        QRectF hot(QPointF(0, 0), QSizeF(56, 28));
        hot.moveCenter(QRectF(rect()).center());
        over = hot.contains(QPointF(mapFromGlobal(QCursor::pos())));
    }
    if (over == hovering_) return;
    hovering_ = over;
    update();
}

// Leaves currentZoom alone; it changes when the owner sets the zoom on the row.
void ZoomMenuButton::selectZoom(int percent) {
    if (onSetZoom) onSetZoom(percent / 100.0);
}

// Gives 1 for zooming in, -1 for zooming out and 0 for a key that is not ours.
int ZoomMenuButton::shortcutStep(QObject* watched, const QKeyEvent* event) const {
    auto* widget = qobject_cast<QWidget*>(watched);
    // Qt delivers a key to the window object before the widget. Only the widget passes this cast,
    // so one press is not counted twice. Keys from other windows are left alone.
    if (widget == nullptr || widget->window() != window()) return 0;
    if (!isEnabled() || hiddenOrInsideHidden(this) || !isVisible()) return 0;
    // Shift and the keypad flag are masked out, so Ctrl with Shift or a keypad key still counts,
    // while Ctrl+Alt does not.
    const Qt::KeyboardModifiers held = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (held != Qt::ControlModifier) return 0;
    const QString chars = event->text();
    if (event->key() == Qt::Key_Equal || event->key() == Qt::Key_Plus) return 1;
    // With Shift the "-" key types "_" (as "=" types "+"): it is still the zoom-out key.
    if (event->key() == Qt::Key_Minus || (event->key() == Qt::Key_Underscore && (event->modifiers() & Qt::ShiftModifier)))
        return -1;
    // The typed characters catch layouts whose key codes match none of the above.
    if (chars == QStringLiteral("=") || chars == QStringLiteral("+")) return 1;
    if (chars == QStringLiteral("-")) return -1;
    return 0;
}

bool ZoomMenuButton::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        const int step = shortcutStep(watched, static_cast<QKeyEvent*>(event));
        // Anything but a zoom key goes on to its receiver.
        if (step == 0) return false;
        if (event->type() == QEvent::ShortcutOverride) {
            // Claims the key before any menu shortcut so the press reaches this filter.
            event->accept();
            return true;
        }
        // Moved at once, so quick presses add up before the owner answers: 1.0, 1.25, 1.5. At a
        // bound the key is still consumed and the callback gets the value again.
        currentZoom = zoomRange.clamp(currentZoom + 0.25 * step);
        if (onSetZoom) onSetZoom(currentZoom);
        event->accept();
        return true;
    }
    return false;
}

// The hover fill and the title in the label colour, and nothing else: the button draws itself the same way
// whether it is enabled or not.
void ZoomMenuButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (hovering_) {
        // A plain rounded rectangle (radii 7 and 7), unlike the continuous hover of the symbol buttons.
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 7, 7);
        painter.fillPath(shape, palette::withOpacity(palette::primaryText(), 0.1));
    }
    painter.setPen(palette::primaryText());
    painter.setFont(font());
    // Here text() is the button's own title; the member hides the translation helper of the same
    // name.
    painter.drawText(QRectF(rect()), Qt::AlignCenter, text());
}

void ZoomMenuButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ZoomMenuButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// --- DocumentZoomControls ---

DocumentZoomControls::DocumentZoomControls(const QString& idPrefix, QWidget* parent) : QWidget(parent) {
    setObjectName(idPrefix + QStringLiteral(".zoomControls"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    fit_ = new PresentationControlButton(idPrefix + QStringLiteral(".fit"), paintFitWindowGlyph, this);
    zoomOut_ = new PresentationControlButton(idPrefix + QStringLiteral(".zoomOut"), std::string("minus"), this);
    menu_ = new ZoomMenuButton(this);
    // openMenu builds the menu's name from this one: a prefix "deck" gives "deck.zoom" and
    // "deck.zoom.menu".
    menu_->setObjectName(idPrefix + QStringLiteral(".zoom"));
    zoomIn_ = new PresentationControlButton(idPrefix + QStringLiteral(".zoomIn"), std::string("plus"), this);
    for (QWidget* w : std::initializer_list<QWidget*>{fit_, zoomOut_, menu_, zoomIn_}) row->addWidget(w, 0, Qt::AlignVCenter);

    connect(fit_, &QAbstractButton::clicked, this, [this] {
        if (onReset) onReset();
    });
    connect(zoomOut_, &QAbstractButton::clicked, this, [this] {
        // zoom_ does not move here. Until the owner calls setZoom, a second click asks for the
        // same value again.
        if (onSetZoom) onSetZoom(zoomStepDown(zoom_, range_));
    });
    connect(zoomIn_, &QAbstractButton::clicked, this, [this] {
        if (onSetZoom) onSetZoom(zoomStepUp(zoom_, range_));
    });
    menu_->onSetZoom = [this](double value) {
        if (onSetZoom) onSetZoom(value);
    };
    // Both calls reach into the child buttons, so they come after all four exist.
    retranslate();
    refresh();
}

void DocumentZoomControls::setZoom(double zoom) {
    // Stored without clamping: 5.0 with an upper bound of 4.0 shows "500%" and disables only
    // zooming in.
    zoom_ = zoom;
    refresh();
}

void DocumentZoomControls::setZoomRange(ZoomRange range) {
    range_ = range;
    refresh();
}

void DocumentZoomControls::setResetTitle(const QString& title) { fit_->setTooltipText(title); }

void DocumentZoomControls::setZoomTitle(const QString& title) {
    attachTooltip(menu_, title, TooltipPlacement::top);
    menu_->setAccessibleName(title);
}

// Covers the two step buttons only. The fit and percentage titles come from the owner, who has to
// set them again after a language change.
void DocumentZoomControls::retranslate() {
    zoomOut_->setTooltipText(text("缩小"));
    zoomIn_->setTooltipText(text("放大"));
}

void DocumentZoomControls::refresh() {
    menu_->setText(zoomPercentTitle(zoom_));
    // Replaces whatever the shortcuts had added up, so the owner's value wins.
    menu_->currentZoom = zoom_;
    menu_->zoomRange = range_;
    // The row's own enabled state disables all four through Qt; the steps also stop at the bounds.
    zoomOut_->setEnabled(zoom_ > range_.lower);
    zoomIn_->setEnabled(zoom_ < range_.upper);
    menu_->update();
}

void DocumentZoomControls::changeEvent(QEvent* event) {
    // The titles are looked up by L10n's current language code, which must already be the new one
    // when this event arrives.
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

}  // namespace tessaril::ui
