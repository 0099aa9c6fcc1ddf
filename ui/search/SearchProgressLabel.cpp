/*
 * Paints a search symbol and a text with a changing number of dots, and keeps its timer only while
 * shown. showEvent() creates the timer, advance() moves one phase on and schedules the next step,
 * and hideEvent() drops the timer, which ends the chain.
 */
#include "ui/search/SearchProgressLabel.hpp"

#include <QPainter>
#include <QPointer>

#include "platform/DelayedCall.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

// An empty list is replaced by a single count of 1, because the phase is taken modulo the list's
// size.
SearchProgressLabel::SearchProgressLabel(const platform::Clock& clock, std::vector<int> dotCounts, QWidget* parent)
    : QWidget(parent), clock_(clock), dotCounts_(dotCounts.empty() ? std::vector<int>{1} : std::move(dotCounts)) {
    setObjectName("search.progress");
    setFont(uiFont(15, QFont::DemiBold));
}

SearchProgressLabel::~SearchProgressLabel() { tick_.reset(); }

void SearchProgressLabel::setText(const QString& text) {
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

QString SearchProgressLabel::shownText() const {
    return text_ + QString(dotCounts_[static_cast<std::size_t>(phase_) % dotCounts_.size()], QChar('.'));
}

QSize SearchProgressLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    // Room for four dots is reserved whatever the phase, so the layout does not shift as they
    // change. The 28 is the text's left edge in paintEvent().
    return {28 + metrics.horizontalAdvance(text_ + QString(4, QChar('.'))), std::max(24, metrics.height() + 4)};
}

void SearchProgressLabel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    phase_ = 0;
    // The timer's thread hands each step back to the widget on the main thread.
    QPointer<SearchProgressLabel> self(this);
    tick_ = std::make_unique<platform::DelayedCall>(clock_, [self] {
        QMetaObject::invokeMethod(
            self.data(), [self] { if (self) self->advance(); }, Qt::QueuedConnection);
    });
    tick_->schedule(std::chrono::seconds(1));
    update();
}

void SearchProgressLabel::hideEvent(QHideEvent* event) {
    tick_.reset();
    QWidget::hideEvent(event);
}

void SearchProgressLabel::advance() {
    // A step already queued for the main thread can arrive after hideEvent() has dropped the
    // timer; without this check the schedule() below would go through a null pointer.
    if (!tick_) return;
    // With the counts {1, 2, 3} the phase runs 0, 1, 2 and back to 0.
    phase_ = (phase_ + 1) % static_cast<int>(dotCounts_.size());
    update();
    tick_->schedule(std::chrono::seconds(1));
}

void SearchProgressLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = palette::secondaryText();
    Symbols::paint(painter, QRectF(0, (height() - 20) / 2.0, 20, 20), "magnifyingglass", 18, colour);
    painter.setPen(colour);
    painter.setFont(font());
    painter.drawText(QRectF(28, 0, width() - 28, height()), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

}  // namespace tessaril::ui
