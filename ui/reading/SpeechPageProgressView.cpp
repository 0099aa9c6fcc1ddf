/*
 * Keeps the state handed to show() and paints it in three stacked parts: the view draws the track
 * and dot, the glow child sweeps above them, and a status child on top calls back into
 * paintStatus(). Pointer, key and screen reader input ends in onSelect with a zero-based index.
 * The view doesn't store that choice: index_ changes only in show(), so the dot moves when the
 * owner calls it again. Two timers drive repaints, one for the glow while it is shown and one for
 * the spinner, kept in step by updateSpinner().
 */
#include "ui/reading/SpeechPageProgressView.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QTimerEvent>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui {
using namespace palette;

namespace {

// The system blue of the scheme: a little lighter in dark mode.
QColor blue(double opacity, bool dark) {
    QColor colour = dark ? QColor(10, 132, 255) : QColor(0, 122, 255);
    colour.setAlphaF(opacity);
    return colour;
}

// The progress as a screen reader meets it: an adjustable slider named by its label, whose value is the
// status or "3 / 12", stepped by its increase and decrease actions.
class ProgressAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ProgressAccessible(SpeechPageProgressView* view) : QAccessibleWidget(view, QAccessible::Slider) {}
    // The value interface is a second base class at its own address, so the cast must come before
    // the conversion to void*; returning plain `this` would hand Qt the wrong pointer.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return view()->accessibleValue();
        return QAccessibleWidget::text(kind);
    }
    // Values are one-based: index 0 of 12 reads as 1 with a maximum of 12. With a count of 0,
    // current, minimum and maximum are all 0.
    QVariant currentValue() const override { return std::min(view()->count(), view()->index() + 1); }
    // Turns a one-based value into a step from the current index: at index 4, a value of 8 gives 8
    // - 1 - 4 = 3, and adjust() picks index 7.
    void setCurrentValue(const QVariant& value) override { view()->adjust(value.toInt() - 1 - view()->index()); }
    QVariant maximumValue() const override { return view()->count(); }
    QVariant minimumValue() const override { return std::min(1, view()->count()); }
    QVariant minimumStepSize() const override { return 1; }
    QStringList actionNames() const override {
        return view()->selectable() ? QStringList{increaseAction(), decreaseAction()} : QStringList{};
    }
    void doAction(const QString& name) override {
        if (name == increaseAction()) view()->adjust(1);
        if (name == decreaseAction()) view()->adjust(-1);
    }

private:
    SpeechPageProgressView* view() const { return static_cast<SpeechPageProgressView*>(widget()); }
};

// The name must match the meta-object's, namespace included, or the view falls back to Qt's
// default interface. The match is also what makes the static_cast valid; nullptr leaves other
// objects to the other factories.
QAccessibleInterface* progressAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tessaril::ui::SpeechPageProgressView") && object && object->isWidgetType())
        return new ProgressAccessible(static_cast<SpeechPageProgressView*>(object));
    return nullptr;
}

}  // namespace

// MARK: preparation glow

SpeechPreparationGlow::SpeechPreparationGlow(QWidget* parent) : QWidget(parent), frames_(new QTimer(this)) {
    // The glow covers the whole view, so clicks have to pass through it to reach the track.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString());
    // At most 30 frames a second.
    frames_->setInterval(34);
    // A tick only asks for a repaint. The position comes from the elapsed time, so late or dropped
    // frames don't slow the sweep.
    connect(frames_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    started_.start();
}

// At a width of 200 the margin is 10 and x runs from 10 at 0 s through 100 at 0.5 s to 190 at 1 s,
// then back to 10 at 2 s; the cosine eases the turns. Below a width of 20 the margin is half the
// width, which leaves no travel and keeps the centre in the middle.
QPointF SpeechPreparationGlow::centreAt(double seconds, QSizeF size, bool reduceMotion) {
    const double height = size.height() / 2;
    if (reduceMotion) return {size.width() / 2, height};
    const double phase = (1 - std::cos(std::numbers::pi * seconds)) / 2;
    const double margin = std::min(size.width() * 0.5, 10.0);
    return {margin + phase * std::max(size.width() - 2 * margin, 0.0), height};
}

double SpeechPreparationGlow::elapsedSeconds() const { return started_.elapsed() / 1000.0; }

void SpeechPreparationGlow::showEvent(QShowEvent* event) {
    // Shown again, the sweep starts again from the leading side.
    started_.restart();
    // With reduced motion the centre stays put, so no frames are needed.
    if (!AccessibilityPrefs::shared().reduceMotion()) frames_->start();
    QWidget::showEvent(event);
}

void SpeechPreparationGlow::hideEvent(QHideEvent* event) {
    frames_->stop();
    QWidget::hideEvent(event);
}

void SpeechPreparationGlow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const bool dark = currentAppearance() == ThemeAppearance::dark;
    const QPointF centre = centreAt(elapsedSeconds(), size(), AccessibilityPrefs::shared().reduceMotion());
    // Both gradients reach zero opacity exactly at their ellipse's radius, so no rim shows; change
    // the two numbers together.
    QRadialGradient outer(centre, 39);
    outer.setColorAt(0, blue(dark ? 0.25 : 0.17, dark));
    outer.setColorAt(0.5, blue(dark ? 0.10 : 0.06, dark));
    outer.setColorAt(1, blue(0, dark));
    painter.setBrush(outer);
    painter.drawEllipse(centre, 39, 39);
    QRadialGradient inner(centre, 21);
    inner.setColorAt(0, blue(dark ? 0.38 : 0.28, dark));
    inner.setColorAt(1, blue(0, dark));
    painter.setBrush(inner);
    painter.drawEllipse(centre, 21, 21);
}

// MARK: page progress

// The status line and its spinner, on a layer of their own above the glow: children paint over their parent,
// so text painted by the view itself would sit under the glow.
class SpeechProgressStatusLayer final : public QWidget {
public:
    explicit SpeechProgressStatusLayer(SpeechPageProgressView* view) : QWidget(view), view_(view) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        view_->paintStatus(painter);
    }

private:
    SpeechPageProgressView* view_;
};

SpeechPageProgressView::SpeechPageProgressView(QWidget* parent)
    : QWidget(parent), glow_(new SpeechPreparationGlow(this)), statusLayer_(new SpeechProgressStatusLayer(this)) {
    // A function-local static runs once per process, so further views don't install the factory
    // again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(progressAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setMinimumWidth(36);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(32);
    setFocusPolicy(Qt::TabFocus);
    glow_->hide();
}

// This overload hides QWidget::show() and doesn't make the view itself visible. The index is
// stored unclamped; the methods that use it limit it themselves.
void SpeechPageProgressView::show(std::optional<QString> status, bool spinner, bool glow, int index, int count,
                                  QString label) {
    status_ = std::move(status);
    spinner_ = spinner;
    index_ = index;
    count_ = count;
    label_ = std::move(label);
    // Passing true while the glow is already visible sends no new show event, so repeated updates
    // don't restart the sweep.
    glow_->setVisible(glow);
    glow_->lower();
    statusLayer_->raise();
    setAccessibleName(label_);
    attachTooltip(this, status_ ? *status_ : label_, TooltipPlacement::bottom);
    setAccessibleDescription(accessibleValue());
    updateSpinner();
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent changed(this, std::min(count_, index_ + 1));
        QAccessible::updateAccessibility(&changed);
    }
    update();
    statusLayer_->update();
}

QString SpeechPageProgressView::accessibleValue() const {
    if (status_) return *status_;
    return QStringLiteral("%1 / %2").arg(std::min(count_, index_ + 1)).arg(count_);
}

// Index 3 of 5 gives 3 / 4 = 0.75. Out-of-range indexes stick to the ends, and the early return
// avoids dividing by zero for a single item.
double SpeechPageProgressView::fraction(int count, int index) {
    if (count < 2) return 0.5;
    const int clamped = index < 1 ? 0 : std::min(index, count - 1);
    return double(clamped) / (count - 1);
}

// The inverse of dotCentreX(). With a width of 220 the track is 200; for 5 items x = 85 gives 75 /
// 200 * 4 = 1.5, which rounds to index 2. A pointer beyond the track picks the first or last item.
// The count must be at least 1, which the mouse handlers ensure through selectable().
int SpeechPageProgressView::indexAt(double x, double width, int count) {
    const double track = std::max(width - 2 * inset, 0.0);
    const double p = std::clamp(x - inset, 0.0, track);
    if (count == 1 || track <= 0) return 0;
    return static_cast<int>(std::lround(p / track * (count - 1)));
}

double SpeechPageProgressView::dotCentreX() const {
    return inset + std::max(width() - 2 * inset, 0.0) * fraction(count_, index_);
}

void SpeechPageProgressView::choose(double x) {
    if (onSelect) onSelect(indexAt(x, width(), count_));
}

// The base handler ignores the press and so passes it to the parent. When selectable, the press is
// kept here even if nothing is chosen until release.
void SpeechPageProgressView::mousePressEvent(QMouseEvent* event) {
    if (!selectable()) return QWidget::mousePressEvent(event);
    if (continuous) choose(event->position().x());
}

void SpeechPageProgressView::mouseMoveEvent(QMouseEvent* event) {
    if (selectable() && continuous && (event->buttons() & Qt::LeftButton)) choose(event->position().x());
}

// Release chooses in both modes. After a continuous drag it can send an index that was already
// sent, as choose() doesn't filter repeats.
void SpeechPageProgressView::mouseReleaseEvent(QMouseEvent* event) {
    if (selectable() && event->button() == Qt::LeftButton) choose(event->position().x());
}

void SpeechPageProgressView::keyPressEvent(QKeyEvent* event) {
    // The adjustable element's increment and decrement.
    int step = 0;
    if (event->key() == Qt::Key_Right || event->key() == Qt::Key_Up) step = 1;
    if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Down) step = -1;
    // Other keys go on to the base class. Arrow keys are consumed even when adjust() does nothing.
    if (step == 0) return QWidget::keyPressEvent(event);
    adjust(step);
}

// At either end the clamp sends the current index again instead of leaving the range. selectable()
// guarantees a count of at least 1, without which the clamp's bounds would be reversed.
void SpeechPageProgressView::adjust(int step) {
    if (selectable() && onSelect) onSelect(std::clamp(index_ + step, 0, count_ - 1));
}

void SpeechPageProgressView::updateSpinner() {
    // It turns only while a status with a spinner shows and the view can be seen.
    const bool spins = status_ && spinner_ && isVisible();
    // An id of 0 means no timer is running. Checking it lets show() call this repeatedly without
    // starting a second timer.
    if (spins && spinnerTimer_ == 0) spinnerTimer_ = startTimer(80);
    if (!spins && spinnerTimer_ != 0) {
        killTimer(spinnerTimer_);
        spinnerTimer_ = 0;
    }
}

void SpeechPageProgressView::timerEvent(QTimerEvent* event) {
    if (event->timerId() != spinnerTimer_) return QWidget::timerEvent(event);
    // The phase wraps at the spoke count, and only the status layer depends on it.
    spinnerPhase_ = (spinnerPhase_ + 1) % kBusySpinnerSpokes;
    statusLayer_->update();
}

void SpeechPageProgressView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateSpinner();
}

void SpeechPageProgressView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updateSpinner();
}

void SpeechPageProgressView::resizeEvent(QResizeEvent* event) {
    // No layout manages these two children, so their size has to follow the view here.
    glow_->setGeometry(rect());
    statusLayer_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

void SpeechPageProgressView::paintStatus(QPainter& painter) const {
    if (!status_) return;
    // With a spinner, its centre is at 9 and the text starts at 18; without one the text starts at
    // 4. A margin of 4 stays free on the right.
    double x = 4;
    if (spinner_) {
        paintBusySpinner(painter, QPointF(x + 5, height() / 2.0), 10 * 0.65, spinnerPhase_, secondaryText());
        x += 14;
    }
    // The font must be set before fontMetrics() is read below, or the text would be shortened to
    // the measure of another font.
    painter.setFont(uiFont(10));
    painter.setPen(secondaryText());
    const QRectF textRect(x, 0, width() - 4 - x, height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     painter.fontMetrics().elidedText(*status_, Qt::ElideRight, int(textRect.width())));
}

void SpeechPageProgressView::paintEvent(QPaintEvent*) {
    // The status, when there is one, is painted by its layer above the glow.
    if (status_ || count_ < 1 || glow_->isVisible()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The track keeps `inset` free on both sides; the dot's radius of 8.25 fits inside that 10, so
    // it isn't cut off at either end.
    const double track = std::max(width() - 2 * inset, 0.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(primaryText(), 0.14));
    painter.drawRoundedRect(QRectF(inset, height() / 2.0 - 1, track, 2), 1, 1);
    painter.setBrush(accent());
    painter.drawEllipse(QPointF(dotCentreX(), height() / 2.0), dotSize / 2, dotSize / 2);
}

}  // namespace tessaril::ui
