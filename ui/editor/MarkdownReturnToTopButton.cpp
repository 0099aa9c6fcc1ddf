/*
 * Pointer events keep one hover flag, and painting combines it with the enabled state and the
 * application's active state to decide on the highlight. A click travels from the base class's
 * signal through a private slot to the stored callback. The tooltip and accessible name are fixed
 * at the moment they are looked up, so retranslate has to run again after a change of language.
 */
#include "ui/editor/MarkdownReturnToTopButton.hpp"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

#include "localization/L10n.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::editor {

namespace {
// One value shared by all buttons; while it is empty, the state comes from QApplication.
std::optional<bool>& activeOverride() {
    static std::optional<bool> active;
    return active;
}
}  // namespace

void MarkdownReturnToTopNativeButton::setApplicationActiveOverride(std::optional<bool> active) { activeOverride() = active; }

bool MarkdownReturnToTopNativeButton::applicationActive() {
    if (activeOverride()) return *activeOverride();
    return QApplication::applicationState() == Qt::ApplicationActive;
}

MarkdownReturnToTopNativeButton::MarkdownReturnToTopNativeButton(std::function<void()> press, QWidget* parent)
    : QAbstractButton(parent), onPress(std::move(press)) {
    setObjectName(QStringLiteral("markdown.returnToTop"));
    setFixedSize(30, 28);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    // Without tracking, Qt sends move events only while a mouse button is held, and mouseMoveEvent
    // could not light the highlight during a plain hover.
    setMouseTracking(true);
    retranslate();
    // QAbstractButton clicks only for a press and a release both inside the enabled button.
    connect(this, &QAbstractButton::clicked, this, &MarkdownReturnToTopNativeButton::pressed);
}

void MarkdownReturnToTopNativeButton::retranslate() {
    const QString title = QString::fromStdString(L10n::localizedString("markdown.returnToTop", L10n::currentLanguageCode()));
    attachTooltip(this, title, TooltipPlacement::bottom);
    setAccessibleName(title);
}

void MarkdownReturnToTopNativeButton::pressed() {
    // Read at the click, so a callback replaced later takes effect; an empty one makes the click
    // do nothing.
    if (onPress) onPress();
}

void MarkdownReturnToTopNativeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The highlight only while the app is active and the button can be pressed.
    if (hovered_ && isEnabled() && applicationActive()) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(shape, palette::withOpacity(palette::primaryText(), 0.08));
    }
    QColor ink = palette::primaryText();
    if (!isEnabled()) ink = palette::withOpacity(ink, 0.3);
    Symbols::paint(painter, QRectF(rect()), "chevron.up.2", 14, ink);
}

void MarkdownReturnToTopNativeButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void MarkdownReturnToTopNativeButton::mouseMoveEvent(QMouseEvent* event) {
    // Covers a pointer that moves over the button with the flag still unset; just the first such
    // move repaints.
    if (!hovered_) {
        hovered_ = true;
        update();
    }
    QAbstractButton::mouseMoveEvent(event);
}

void MarkdownReturnToTopNativeButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

}  // namespace tessaril::ui::editor
