/*
 * Draws and hit-tests a tab bar as a rounded track with a sliding highlight and number badges,
 * leaving selection and layout to QTabBar. Geometry flows one way: tabSizeHint sizes the slots,
 * tabFrame cuts the visible frame out of a slot, and titleRect and badgeRect build on that frame.
 * A change of the current tab starts the slide, while a new layout places the highlight directly
 * unless a slide is running.
 */
#include "ui/sharing/ShareContentTabBar.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {
using namespace palette;

namespace {

// The length of the page's animations while the reduce-motion setting is on.
constexpr int reducedMotionMilliseconds = 120;

// Measuring in titleRect and drawing in paintEvent both use this, so a bold selected title is
// centred by its bold width.
QFont titleFont(bool selected) { return uiFont(12, selected ? QFont::Bold : QFont::Normal); }

}  // namespace

ShareContentTabBar::ShareContentTabBar(QWidget* parent) : QTabBar(parent) {
    setDrawBase(false);
    setExpanding(false);
    setUsesScrollButtons(false);
    setElideMode(Qt::ElideNone);
    // Without tracking, move events arrive only while a button is held and the hover fill would
    // not follow the pointer.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QTabBar::currentChanged, this, [this](int index) { slideTo(index); });
}

void ShareContentTabBar::setBadgeCount(int index, int count) {
    if (index < 0) return;
    // Grows on demand with zeros: setting index 2 on an empty list gives three entries, the first
    // two 0. Badges take no part in the tab sizes, so a repaint is enough and no new layout is
    // needed.
    if (static_cast<int>(counts_.size()) <= index) counts_.resize(static_cast<std::size_t>(index) + 1, 0);
    if (counts_[static_cast<std::size_t>(index)] == count) return;
    counts_[static_cast<std::size_t>(index)] = count;
    update();
}

int ShareContentTabBar::badgeCount(int index) const {
    return index >= 0 && index < static_cast<int>(counts_.size()) ? counts_[static_cast<std::size_t>(index)] : 0;
}

// The first and last tabs hold the track's inset, the others half the gap on each side.
QSize ShareContentTabBar::tabSizeHint(int index) const {
    const int before = index == 0 ? inset : spacing / 2;
    // Halves from two neighbouring slots together form the gap between frames. A single tab is
    // both first and last and gets the inset on both sides.
    const int after = index == count() - 1 ? inset : spacing / 2;
    return {before + tabWidth + after, badgeRoom + inset + tabHeight + inset};
}

QRect ShareContentTabBar::tabFrame(int index) const {
    const QRect slot = tabRect(index);
    if (!slot.isValid()) return {};
    // The left offset has to equal the `before` part of tabSizeHint, or the frame drifts within
    // its slot. An index without a tab gives an empty rectangle.
    return {slot.left() + (index == 0 ? inset : spacing / 2), badgeRoom + inset, tabWidth, tabHeight};
}

QRect ShareContentTabBar::titleRect(int index) const {
    const QRect frame = tabFrame(index);
    const QFontMetrics metrics(titleFont(index == currentIndex()));
    const QSize size(metrics.horizontalAdvance(tabText(index)), metrics.height());
    // QRect::center() rounds down for even sizes, hence the +1. A frame from 0 to 99 has its
    // centre at 49, so a title 40 wide starts at 49 - 20 + 1 = 30 and leaves 30 on each side.
    return {frame.center().x() - size.width() / 2 + 1, frame.center().y() - size.height() / 2 + 1, size.width(), size.height()};
}

// Over the title's top-trailing corner, 17 points to the right and 12 up: at least 15 high, 5 of room on
// each side of the number.
QRect ShareContentTabBar::badgeRect(int index) const {
    const int number = badgeCount(index);
    // A count of zero or less yields an empty rectangle, which paintEvent takes as no badge.
    if (number < 1) return {};
    const QFontMetrics metrics(uiFont(9, QFont::Bold));
    const int width = std::max(15, metrics.horizontalAdvance(QString::number(number)) + 10);
    const int height = std::max(15, metrics.height());
    const QRect title = titleRect(index);
    return {title.right() + 1 + 17 - width, title.top() - 12, width, height};
}

void ShareContentTabBar::tabLayoutChange() {
    QTabBar::tabLayoutChange();
    // Moving the highlight during a slide would cut the animation short, so it is left alone until
    // then.
    if (!isSliding()) highlight_.place(tabFrame(currentIndex()));
    update();
}

void ShareContentTabBar::slideTo(int index) {
    const QRectF target = tabFrame(index);
    // With no earlier position, or while hidden, there is nothing to slide from or to show, so the
    // highlight is put in place at once.
    if (highlight_.rect().isEmpty() || !isVisible()) {
        highlight_.place(target);
        update();
        return;
    }
    // Reduce motion shortens the slide to the page's 0.12 s rather than dropping it.
    highlight_.slide(highlight_.rect(), target,
                     AccessibilityPrefs::shared().reduceMotion() ? reducedMotionMilliseconds
                                                                 : SegmentHighlightSlide::durationMilliseconds);
}

void ShareContentTabBar::setHovered(int index) {
    // Mouse moves come in quick succession; repainting only on a change of tab keeps them cheap.
    if (hovered_ == index) return;
    hovered_ = index;
    update();
}

int ShareContentTabBar::tabAtFrame(const QPoint& point) const {
    // Tests the rounded shape, not the rectangle, so corners do not count. Half a pixel is added
    // to test the pixel's centre: point (10, 4) is checked as (10.5, 4.5).
    for (int i = 0; i < count(); ++i)
        if (segmentShape(QRectF(tabFrame(i))).contains(QPointF(point) + QPointF(0.5, 0.5))) return i;
    return -1;
}

// QTabBar picks a tab by its whole slot; a press outside every rounded frame is not passed on.
void ShareContentTabBar::mousePressEvent(QMouseEvent* event) {
    if (tabAtFrame(event->position().toPoint()) < 0) {
        event->accept();
        return;
    }
    QTabBar::mousePressEvent(event);
}

// The second of two quick presses arrives as a double click instead of a press, so it needs the
// same filter.
void ShareContentTabBar::mouseDoubleClickEvent(QMouseEvent* event) {
    if (tabAtFrame(event->position().toPoint()) < 0) {
        event->accept();
        return;
    }
    QTabBar::mouseDoubleClickEvent(event);
}

void ShareContentTabBar::mouseMoveEvent(QMouseEvent* event) {
    QTabBar::mouseMoveEvent(event);
    setHovered(tabAtFrame(event->position().toPoint()));
}

void ShareContentTabBar::leaveEvent(QEvent* event) {
    QTabBar::leaveEvent(event);
    setHovered(-1);
}

void ShareContentTabBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Must come before the frames of the first and last tab are read, since neither exists in an
    // empty bar.
    if (count() == 0) return;
    const QRect first = tabFrame(0), last = tabFrame(count() - 1);
    paintSegmentTrack(painter,
                      QRectF(first.left() - inset, first.top() - inset, last.right() + 1 + inset - (first.left() - inset),
                             tabHeight + 2 * inset),
                      19, themeControlFillColor());
    // The hover fill only on a tab that is not selected: the highlight wins.
    if (hovered_ >= 0 && hovered_ != currentIndex() && isEnabled()) paintSegmentHover(painter, QRectF(tabFrame(hovered_)));
    // Painted after the track and hover fill but before the titles, so the text stays on top while
    // the highlight passes beneath it. The focus ring follows the same outline, even in mid-slide.
    if (!highlight_.rect().isEmpty()) {
        const QPainterPath pill = paintSegmentHighlight(painter, highlight_.rect());
        if (hasFocus()) {
            painter.setPen(QPen(withOpacity(accent(), 0.8), 1.5));
            painter.drawPath(pill);
        }
    }
    for (int i = 0; i < count(); ++i) {
        painter.setFont(titleFont(i == currentIndex()));
        painter.setPen(primaryText());
        painter.drawText(titleRect(i), Qt::AlignCenter, tabText(i));
        const QRect badge = badgeRect(i);
        if (badge.isEmpty()) continue;
        QPainterPath capsule;
        // A radius of half the height gives round ends; a badge as wide as it is high becomes a
        // circle.
        capsule.addRoundedRect(QRectF(badge), badge.height() / 2.0, badge.height() / 2.0);
        painter.fillPath(capsule, red());
        painter.setFont(uiFont(9, QFont::Bold));
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, QString::number(badgeCount(i)));
    }
}

}  // namespace tessaril::ui
