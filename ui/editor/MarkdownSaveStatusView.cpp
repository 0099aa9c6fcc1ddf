/*
 * The widget is a label that paints itself: setStatus stores the state and the text, then width,
 * timer and picture are brought into line with them. A timer advances the spinner by one spoke per
 * tick and exists only while a save runs on a visible widget. Show and hide events therefore start
 * and stop it as setStatus does. The free function at the end builds an icon path and shares no
 * state with the label.
 */
#include "ui/editor/MarkdownSaveStatusView.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>

#include "localization/L10n.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::editor {

namespace {

constexpr int kHeight = 18;
constexpr int kSpinnerSize = 14;

QString localized(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

}  // namespace

MarkdownSaveStatusView::MarkdownSaveStatusView(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("markdown.saveStatus"));
    QFont small = font();
    small.setPixelSize(11);
    // The font has to be in place before updateWidth, which measures the texts in it.
    setFont(small);
    setAlignment(Qt::AlignCenter);
    updateWidth();
}

int MarkdownSaveStatusView::referenceWidth(const QFont& font) {
    const QFontMetricsF metrics(font);
    const double widest = std::max(metrics.horizontalAdvance(localized("未保存")),
                                   metrics.horizontalAdvance(localized("已保存")));
    // Rounded up, so a widest text of 33.2 gives 34 + 2 = 36.
    return int(std::ceil(widest)) + 2;
}

void MarkdownSaveStatusView::setStatus(bool isSaving, const QString& text) {
    saving_ = isSaving;
    setText(text);
    setToolTip(text);
    setAccessibleName(text);
    // Looked up each time, so that a change of the interface language is followed.
    updateWidth();
    updateSpinner();
    update();
}

void MarkdownSaveStatusView::updateWidth() { setFixedSize(referenceWidth(font()), kHeight); }

// Can be called repeatedly: timer_ is 0 exactly while no timer runs, so a second call neither
// starts another timer nor kills one twice.
void MarkdownSaveStatusView::updateSpinner() {
    // It turns only while a save runs and it can be seen.
    const bool spins = saving_ && isVisible();
    if (spins && timer_ == 0) timer_ = startTimer(80);
    if (!spins && timer_ != 0) {
        killTimer(timer_);
        timer_ = 0;
    }
}

void MarkdownSaveStatusView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipRect(rect());
    if (!saving_) {
        painter.setFont(font());
        painter.setPen(palette::secondaryText());
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
        return;
    }
    paintBusySpinner(painter, QRectF(rect()).center(), kSpinnerSize, angle_, palette::secondaryText());
}

void MarkdownSaveStatusView::timerEvent(QTimerEvent* event) {
    // Timers started by the base class arrive here too and are passed on.
    if (event->timerId() != timer_) return QLabel::timerEvent(event);
    angle_ = (angle_ + 1) % kBusySpinnerSpokes;
    update();
}

void MarkdownSaveStatusView::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    updateSpinner();
}

void MarkdownSaveStatusView::hideEvent(QHideEvent* event) {
    QLabel::hideEvent(event);
    updateSpinner();
}

void MarkdownSaveStatusView::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::FontChange) updateWidth();
}

QPainterPath organizeTextGlyphPath(const QRectF& rect) {
    // Example: in a 32 × 16 rectangle at the origin, s is 16 / 64 = 0.25 and the grid's origin
    // lands at (8, 0), so the grid point (9, 17) becomes (10.25, 4.25).
    const double s = std::min(rect.width(), rect.height()) / 64;
    const QPointF origin(rect.center().x() - 32 * s, rect.center().y() - 32 * s);
    const auto at = [&](double x, double y) { return origin + QPointF(s * x, s * y); };
    QPainterPath path;
    path.moveTo(at(9, 17));
    path.lineTo(at(39, 17));
    path.moveTo(at(9, 32));
    path.lineTo(at(42, 32));
    path.moveTo(at(9, 50));
    path.lineTo(at(30, 50));
    path.moveTo(at(45, 15));
    path.lineTo(at(46, 15));
    path.moveTo(at(40, 49));
    path.lineTo(at(46, 55));
    path.lineTo(at(56, 42));
    return path;
}

}  // namespace tessaril::ui::editor
