/*
 * Puts a modal layer over its parent: a dimmed backdrop with a shadow, a rounded panel around the
 * given content, and the painted buttons such panels use. The options, the overlay's size and the
 * drag offset pass through effectiveSize and clampedOffset into panelGeometry; layoutPanel applies
 * the result and restacks the widgets that lie over the content. Showing, resizing, dragging and
 * swapping the content all end in layoutPanel. During a drag the strip writes a temporary
 * translation into the overlay and folds it into the stored offset on release. Showing opens a
 * tooltip scope, which hiding or destruction closes.
 */
#include "ui/window/StandardModalOverlay.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/ModalClose.hpp"

namespace tessaril::ui {

namespace {

// Free pixels kept on either side of the panel, both when its size is capped and when a drag is
// bounded.
constexpr double kMargin = 16;
// Shared by the panel's fill, its mask, the hairline and the backdrop shadow, which must follow
// the same outline.
constexpr double kCornerRadius = 16;

// The overlay speaks as a modal: assistive technologies keep to it while it is up.
class ModalOverlayAccessible final : public QAccessibleWidget {
public:
    explicit ModalOverlayAccessible(QWidget* overlay) : QAccessibleWidget(overlay, QAccessible::Dialog) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.modal = true;
        return state;
    }
};

QAccessibleInterface* modalOverlayAccessible(const QString& className, QObject* object) {
    // Returning null lets Qt go on to other factories and its built-in interfaces, so other
    // widgets keep their usual accessibility.
    if (className != QLatin1String(StandardModalOverlay::staticMetaObject.className()) || !object->isWidgetType())
        return nullptr;
    return new ModalOverlayAccessible(static_cast<QWidget*>(object));
}

// The panel's hairline, drawn over the content along the inside of the rounded outline.
class ModalPanelBorder final : public QWidget {
public:
    explicit ModalPanelBorder(QWidget* panel) : QWidget(panel) {
        setObjectName("modal.panel.border");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A 1-pixel pen is centred on its path, so the path lies half a pixel inside and the
        // stroke fills the outermost pixel row instead of being cut in half by the mask. The
        // radius shrinks by the same 0.5, to 15.5, to stay concentric.
        const QPainterPath border =
            continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius - 0.5);
        painter.strokePath(border, QPen(palette::withOpacity(palette::primaryText(), 0.08), 1));
    }
};

// The panel: the chrome colour inside continuous corners of 16, its content cut to the same outline and the
// hairline over it.
class ModalPanel final : public QWidget {
public:
    explicit ModalPanel(QWidget* parent) : QWidget(parent), border_(new ModalPanelBorder(this)) {
        setObjectName("modal.panel");
        letChildrenHideFromAccessibility(this);
        setHiddenFromAccessibility(border_, true);
    }
    // Over everything the panel holds.
    void keepBorderOnTop() { border_->raise(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(continuousRoundedRect(QRectF(rect()), kCornerRadius), palette::themeChromeColor());
    }
    void resizeEvent(QResizeEvent*) override {
        // Children are cut to the rounded outline: a content that fills its rectangle keeps the corners.
        setMask(QRegion(continuousRoundedRect(QRectF(rect()), kCornerRadius).toFillPolygon().toPolygon()));
        // The border is not in the panel's layout, so its size has to follow here.
        border_->setGeometry(rect());
        border_->raise();
    }

private:
    ModalPanelBorder* border_;
};

// A painted footer or header button of the modal frame.
class ModalButton final : public QAbstractButton {
public:
    enum class Kind { primary, secondary, destructive, close };
    ModalButton(Kind kind, const QString& title, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
        setText(title);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::ArrowCursor);
        if (kind == Kind::close) {
            setFixedSize(32, 32);
            setAccessibleName(title);
        } else {
            fitTitle();
        }
    }
    // A new title: the button takes the width it needs.
    void retitle(const QString& title) {
        setText(title);
        if (kind_ != Kind::close) fitTitle();
    }

protected:
    QFont labelFont() const { return uiFont(kind_ == Kind::destructive ? 12 : 13, QFont::Medium); }
    // Measures the current text, so the text must be set first. A 50-pixel title on a primary
    // button needs 50 + 24 = 74 and gets the minimum of 90; an 80-pixel title gets 104, or 116 on
    // a destructive button with its wider padding.
    void fitTitle() {
        const QFontMetrics metrics(labelFont());
        const int padding = kind_ == Kind::destructive ? 18 : 12;
        setFixedSize(std::max(90, metrics.horizontalAdvance(text()) + 2 * padding), 36);
    }
    // The close button sits 6 pixels right of where the header's layout puts it, so its glyph comes closer to
    // the panel's corner: every place the layout gives it is shifted once.
    bool event(QEvent* e) override {
        // The move below raises a Move event of its own. By then the position equals
        // shiftedPosition_, which ends the recursion: placed at x = 100, the button goes to 106
        // and stays. When the layout puts it back at 100, the positions differ and it is shifted
        // again. shiftedPosition_ must therefore be set before move is called.
        if (kind_ == Kind::close && e->type() == QEvent::Move && pos() != shiftedPosition_) {
            shiftedPosition_ = pos() + QPoint(6, 0);
            move(shiftedPosition_);
        }
        return QAbstractButton::event(e);
    }
    void enterEvent(QEnterEvent* e) override {
        hovered_ = true;
        update();
        QAbstractButton::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override {
        hovered_ = false;
        update();
        QAbstractButton::leaveEvent(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool enabled = isEnabled();
        if (!enabled) painter.setOpacity(disabledOpacity);
        const double radius = kind_ == Kind::close ? 8 : 16;
        const QPainterPath shape = continuousRoundedRect(QRectF(rect()), radius);
        // Pressed wins over hovered. The primary and destructive fills are darkened by this
        // amount; the secondary button lays a tint over its fill instead, and the close button
        // reacts to hovering alone.
        const double darken = isDown() ? 0.16 : (hovered_ && enabled ? 0.08 : 0);
        switch (kind_) {
        case Kind::primary: {
            QColor fill = enabled ? palette::accent() : palette::withOpacity(palette::primaryText(), 0.14);
            if (enabled) fill = palette::withBrightness(fill, -darken);
            painter.fillPath(shape, fill);
            painter.setPen(enabled ? QColor(Qt::white) : palette::secondaryText());
            break;
        }
        case Kind::secondary: {
            painter.fillPath(shape, palette::themeChromeColor());
            const double tint = !enabled ? 0 : (isDown() ? 0.16 : (hovered_ ? 0.10 : 0));
            painter.fillPath(shape, palette::withOpacity(palette::primaryText(), tint));
            const QPainterPath border = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5);
            painter.strokePath(border, QPen(palette::themeBorderColor(), 1));
            painter.setPen(palette::themeStrongTextColor());
            break;
        }
        case Kind::destructive:
            painter.fillPath(shape, palette::withBrightness(palette::red(), -darken));
            painter.setPen(Qt::white);
            break;
        case Kind::close:
            if (hovered_ && enabled) painter.fillPath(shape, palette::withOpacity(palette::primaryText(), 0.06));
            Symbols::paint(painter, QRectF(rect()).translated(1, -1), "xmark", 15, palette::primaryText(), 2.4);
            // Leaves before the text is drawn: the close button's title serves as its accessible
            // name and is not painted.
            return;
        }
        painter.setFont(labelFont());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    Kind kind_;
    bool hovered_ = false;
    // Far outside real coordinates, so the first position the layout gives is taken as new and
    // shifted.
    QPoint shiftedPosition_{-1000000, -1000000};
};

}  // namespace

// Drag zones over the top of the panel: a flexible zone 64 high, an optional lower zone at the left for
// panels with a sidebar, and 46 free pixels at the trailing end for the header's close button.
class ModalDragStrip final : public QWidget {
public:
    ModalDragStrip(StandardModalOverlay* overlay, QWidget* parent) : QWidget(parent), overlay_(overlay) {
        setObjectName("modal.dragStrip");
        setCursor(Qt::ArrowCursor);
    }
    // The mask lets presses outside the zones reach the content below. With a panel 600 wide and a
    // sidebar of 200, the strip is 554 wide: x from 200 to 554 drags over the full 64 pixels, x
    // from 0 to 200 over the top 24. Without a sidebar the first zone covers the whole strip.
    void relayout(int panelWidth) {
        const int sidebar = static_cast<int>(overlay_->options_.dragSidebarWidth);
        setGeometry(0, 0, std::max(panelWidth - 46, 0), 64);
        QRegion zones(QRect(sidebar, 0, std::max(width() - sidebar, 0), 64));
        if (sidebar > 0) zones += QRect(0, 0, sidebar, 24);
        setMask(zones);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // Global coordinates, because the strip travels with the panel and local ones would shift
        // under the pointer during the drag.
        pressGlobal_ = event->globalPosition();
        dragging_ = false;
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        const QPointF translation = event->globalPosition() - pressGlobal_;
        // Movement under 2 pixels still counts as a click. Once a drag has begun the threshold no
        // longer applies, so the panel can be brought back to where it started.
        if (!dragging_ && std::hypot(translation.x(), translation.y()) < 2) return;
        dragging_ = true;
        overlay_->dragTranslation_ = translation;
        overlay_->layoutPanel();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (dragging_) {
            // The clamped sum is stored, not the raw one: with a limit of 184, a drag of 250
            // leaves 184, and the next drag back takes effect at once instead of first using up
            // the excess. The translation is cleared before the layout, or it would count twice.
            overlay_->dragOffset_ = overlay_->clampedOffset(overlay_->dragOffset_ + (event->globalPosition() - pressGlobal_));
            overlay_->dragTranslation_ = {};
            overlay_->layoutPanel();
        }
        dragging_ = false;
    }

private:
    StandardModalOverlay* overlay_;
    QPointF pressGlobal_;
    bool dragging_ = false;
};

namespace {

// The size has no default that a modal could fall back on unnoticed.
StandardModalOptions checkedOptions(StandardModalOptions options) {
    // Rejects NaN, infinities and negative numbers; zero passes.
    const auto given = [](double value) { return std::isfinite(value) && value >= 0; };
    if (!given(options.width) || !given(options.maxHeight))
        throw std::invalid_argument("a modal frame needs its width and maxHeight");
    return options;
}

}  // namespace

// Takes over the content, which must not be null. The options are checked before the content is
// reparented, so if that check throws, the content still belongs to the caller. The parameter has
// been moved from by the time the body runs, hence options_ throughout.
StandardModalOverlay::StandardModalOverlay(StandardModalOptions options, QWidget* content, QWidget* parent)
    : QWidget(parent), options_(checkedOptions(std::move(options))), panel_(new ModalPanel(this)), content_(content),
      scopeID_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    setObjectName("modal.overlay");
    // A static local, so the factory is installed once per process however many overlays are made.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(modalOverlayAccessible);
        return true;
    }();
    (void)accessibleInstalled;
    // The same id is given to the tooltip presenter when the scope opens and closes.
    setProperty("tessaril.tooltipScope", scopeID_);
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    content_->setParent(panel_);
    layout->addWidget(content_);
    // A panel as tall as its content follows it when the content grows or shrinks (a message appearing).
    if (options_.usesContentHeight) content_->installEventFilter(this);
    if (options_.isDraggable) {
        dragStrip_ = new ModalDragStrip(this, panel_);
        dragStrip_->raise();
        // The strip only moves the panel: assistive tools go straight to the header under it.
        setHiddenFromAccessibility(dragStrip_, true);
    }
    // Copied, so that onDismiss stays available for clicks on the backdrop.
    auto command = options_.onCommandClose ? options_.onCommandClose : options_.onDismiss;
    closeHost_ = new ModalCloseShortcutHost(options_.closePriority, std::move(command), this);
    // Takes the parent's size once; nothing in this constructor follows later resizes of the
    // parent.
    if (parent) setGeometry(parent->rect());
}

// The base destructor can no longer reach this class's hideEvent, so a scope still open has to be
// closed here.
StandardModalOverlay::~StandardModalOverlay() { endScope(); }

// Replaces the content and takes ownership of the new one; null or the current content changes
// nothing.
void StandardModalOverlay::setContent(QWidget* content) {
    if (!content || content == content_) return;
    auto* layout = static_cast<QVBoxLayout*>(panel_->layout());
    QWidget* previous = content_;
    previous->removeEventFilter(this);
    layout->removeWidget(previous);
    previous->hide();
    // Deferred, so that a handler running inside the old content can call this and still return
    // into a live widget.
    previous->deleteLater();
    content_ = content;
    content_->setParent(panel_);
    layout->addWidget(content_);
    if (options_.usesContentHeight) content_->installEventFilter(this);
    // A widget given to a parent that is already visible stays hidden until it is shown
    // explicitly.
    content_->show();
    // The new content was stacked on top and would take the strip's presses.
    if (dragStrip_) dragStrip_->raise();
    layoutPanel();
}

void StandardModalOverlay::setPanelSize(double width, double maxHeight) {
    options_.width = width;
    options_.maxHeight = maxHeight;
    layoutPanel();
}

// The size the options allow, before any content height is considered. When constrained, an
// overlay 800 wide caps a panel of 900 at 800 - 32 = 768; an overlay smaller than the margins
// gives 0, not a negative size.
QSizeF StandardModalOverlay::effectiveSize() const {
    double w = options_.width, h = options_.maxHeight;
    if (options_.constrainsToViewport) {
        w = std::min(options_.width, std::max(width() - 2 * kMargin, 0.0));
        h = std::min(options_.maxHeight, std::max(height() - 2 * kMargin, 0.0));
    }
    return {w, h};
}

QPointF StandardModalOverlay::clampedOffset(QPointF offset) const {
    if (!options_.constrainsToViewport && !options_.isDraggable) return {};
    const QSizeF size = effectiveSize();
    // How far the panel may move from the centre while keeping the margin. Overlay 1000 and panel
    // 600 give 200 - 16 = 184 either way. A panel with no room to spare gets 0 and stays centred
    // on that axis; the lower bound of 0 also keeps the range valid for std::clamp.
    const double limitX = std::max(0.0, (width() - size.width()) / 2 - kMargin);
    const double limitY = std::max(0.0, (height() - size.height()) / 2 - kMargin);
    return {std::clamp(offset.x(), -limitX, limitX), std::clamp(offset.y(), -limitY, limitY)};
}

QRect StandardModalOverlay::panelGeometry() const {
    const QSizeF size = effectiveSize();
    double panelWidth = options_.constrainsToViewport ? size.width() : options_.width;
    double panelHeight = size.height();
    // A constrained panel takes its height from effectiveSize, so usesContentHeight has no effect
    // on it.
    if (!options_.constrainsToViewport) {
        if (options_.usesContentHeight) {
            // The content's own height, never stretched and not limited: maxHeight only bounds the drag.
            panelHeight = content_->hasHeightForWidth() ? content_->heightForWidth(static_cast<int>(panelWidth))
                                                        : content_->sizeHint().height();
        } else {
            // Up to maxHeight, never more than the overlay offers.
            panelHeight = std::min<double>(options_.maxHeight, height());
        }
    }
    // Clamped again here because the translation of a running drag is raw and may reach past the
    // limits.
    const QPointF offset = clampedOffset(dragOffset_ + dragTranslation_);
    const double x = (width() - panelWidth) / 2 + offset.x();
    const double y = (height() - panelHeight) / 2 + offset.y();
    return QRectF(x, y, panelWidth, panelHeight).toRect();
}

// The strip needs the panel's new width, so the panel is placed first. The border is raised last
// to lie over the strip; it lets mouse events through, so dragging still works. The repaint moves
// the shadow along with the panel.
void StandardModalOverlay::layoutPanel() {
    panel_->setGeometry(panelGeometry());
    if (auto* strip = static_cast<ModalDragStrip*>(dragStrip_)) {
        strip->relayout(panel_->width());
        strip->raise();
    }
    static_cast<ModalPanel*>(panel_)->keepBorderOnTop();
    update();
}

bool StandardModalOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && event->type() == QEvent::LayoutRequest) {
        const bool handled = QWidget::eventFilter(watched, event);
        // The filter runs before the content has handled the request, so measuring now could give
        // the old height. The queued call runs after delivery, and Qt drops it if the overlay is
        // destroyed first.
        QMetaObject::invokeMethod(this, [this] { layoutPanel(); }, Qt::QueuedConnection);
        return handled;
    }
    return QWidget::eventFilter(watched, event);
}

void StandardModalOverlay::resizeEvent(QResizeEvent*) {
    // Shrinks the stored offset for good: a panel pushed inwards by a smaller window does not
    // return when the window grows.
    dragOffset_ = clampedOffset(dragOffset_);
    layoutPanel();
}

void StandardModalOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintModalBackdrop(painter, rect(), QRectF(panel_->geometry()), kCornerRadius);
}

void StandardModalOverlay::mousePressEvent(QMouseEvent* event) {
    // Remembered for the release, so that a press inside the panel that ends on the backdrop, as
    // when selecting text, does not dismiss the modal.
    pressOnBackdrop_ = !panel_->geometry().contains(event->position().toPoint());
    event->accept();
}

void StandardModalOverlay::mouseReleaseEvent(QMouseEvent* event) {
    const bool onBackdrop = !panel_->geometry().contains(event->position().toPoint());
    if (pressOnBackdrop_ && onBackdrop && options_.onDismiss) {
        // Cleared before the callback, and nothing is touched after it, since the callback may
        // destroy the overlay.
        pressOnBackdrop_ = false;
        options_.onDismiss();
        return;
    }
    pressOnBackdrop_ = false;
    event->accept();
}

void StandardModalOverlay::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events can repeat, for instance when a minimised window returns; the flag keeps each
    // begin matched by one end.
    if (!scopeOpen_) {
        scopeOpen_ = true;
        TooltipPresenter::shared().beginModalScope(scopeID_);
        TooltipPresenter::shared().insertDocumentSuspension(scopeID_);
    }
    layoutPanel();
}

void StandardModalOverlay::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    endScope();
}

// Called from both hiding and destruction; the flag makes the second call do nothing.
void StandardModalOverlay::endScope() {
    if (!scopeOpen_) return;
    scopeOpen_ = false;
    TooltipPresenter::shared().endModalScope(scopeID_);
    TooltipPresenter::shared().removeDocumentSuspension(scopeID_);
}

QAbstractButton* makeModalActionButton(const QString& title, bool isPrimary, QWidget* parent) {
    return new ModalButton(isPrimary ? ModalButton::Kind::primary : ModalButton::Kind::secondary, title, parent);
}

void setModalActionButtonTitle(QAbstractButton* button, const QString& title) {
    // ModalButton does not declare Q_OBJECT, so qobject_cast is not available for it. Its fixed
    // width is refitted to the new title; other buttons just get the text.
    if (auto* modal = dynamic_cast<ModalButton*>(button)) modal->retitle(title);
    else button->setText(title);
}

QAbstractButton* makeModalDestructiveActionButton(const QString& title, QWidget* parent) {
    return new ModalButton(ModalButton::Kind::destructive, title, parent);
}

QAbstractButton* makeModalCloseButton(const QString& accessibilityLabel, QWidget* parent) {
    auto* button = new ModalButton(ModalButton::Kind::close, accessibilityLabel, parent);
    button->setObjectName("modal.close");
    return button;
}

void paintModalBackdrop(QPainter& painter, const QRect& overlay, const QRectF& panel, double cornerRadius) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(overlay, QColor(0, 0, 0, static_cast<int>(0.22 * 255)));
    // The shadow falls 10 pixels below the panel. Twelve shapes are stacked from the largest, 24
    // pixels out, to the smallest, 2 pixels out, and their overlap darkens towards the panel. The
    // radius grows with the outset to keep the corners concentric.
    const QRectF shadow = panel.translated(0, 10);
    for (int step = 12; step >= 1; --step) {
        const QPainterPath path =
            continuousRoundedRect(shadow.adjusted(-step * 2, -step * 2, step * 2, step * 2), cornerRadius + step * 2);
        // The factor (13 - step) runs from 1 to 12 and averages 6.5, so before truncation the
        // twelve alphas add up to 0.16 × 255 = 40.8. The innermost gets 3.4 × 12 / 6.5 = 6.28, cut
        // to 6.
        painter.fillPath(path, QColor(0, 0, 0, static_cast<int>(0.16 * 255 / 12.0 * (13 - step) / 6.5)));
    }
}

}  // namespace tessaril::ui
