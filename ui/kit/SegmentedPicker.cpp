/*
 * Shows a row of equally wide titled segments and lets mouse, keyboard and screen reader choose
 * among them. All three routes end in choose(), which moves the highlight, announces the change
 * and emits the signal, while setSelection() sets the state without a signal or a slide.
 * segmentRect() supplies the geometry for painting, hit testing and the accessible interfaces.
 * Selection, hover and the keyboard's segment are separate indexes, with -1 for none.
 */
#include "ui/kit/SegmentedPicker.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <vector>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

class PickerAccessible;

// One segment as a screen reader meets it: a button named by its title, marked selected when chosen;
// pressing it chooses it.
class SegmentAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    SegmentAccessible(AppSegmentedPicker* picker, QAccessibleInterface* parent, int index)
        : picker_(picker), parent_(parent), index_(index) {}

    // True while the picker exists and has a title at this index. The text, rectangle, state and
    // action check it first, as a screen reader may hold on to an interface.
    bool isValid() const override { return picker_ && index_ < picker_->titles().size(); }
    // A segment is not a QObject, so events about it are sent for the picker with a child index.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return parent_->window(); }
    QAccessibleInterface* parent() const override { return parent_; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override {
        if (!isValid()) return {};
        return kind == QAccessible::Name ? picker_->titles().at(index_) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        // Rounds outward to whole pixels, so neighbours can overlap: in a picker 106 wide with
        // three segments, the first covers columns 3 to 36 and the second starts at 36.
        const QRect local = picker_->segmentRect(index_).toAlignedRect();
        return QRect(picker_->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) return state;
        state.selected = picker_->selection() == index_;
        state.disabled = !picker_->isEnabled();
        state.invisible = !picker_->isVisible();
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction() && isValid() && picker_->isEnabled()) picker_->choose(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<AppSegmentedPicker> picker_;
    // Not owned. The parent's destructor deletes its segments, so it outlives them.
    QAccessibleInterface* parent_;
    int index_;
};

// The picker: a group whose children are its segments, made on first use and kept with the picker's own
// interface (they are keyed by index, the titles never change).
class PickerAccessible final : public QAccessibleWidget {
public:
    explicit PickerAccessible(AppSegmentedPicker* picker) : QAccessibleWidget(picker, QAccessible::Grouping) {}
    ~PickerAccessible() override {
        // Registered interfaces belong to Qt's cache; left there, they would point to a destroyed
        // parent.
        for (const QAccessible::Id id : segments_) QAccessible::deleteAccessibleInterface(id);
    }
    int childCount() const override { return int(picker()->titles().size()); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        // Segments are made in order, so a place in segments_ equals the segment's index: asking
        // first for child 2 makes 0, 1 and 2. Those beyond a shortened title list stay, and serve
        // again if it grows.
        while (int(segments_.size()) <= index) {
            auto* segment = new SegmentAccessible(picker(), const_cast<PickerAccessible*>(this), int(segments_.size()));
            segments_.push_back(QAccessible::registerAccessibleInterface(segment));
        }
        return QAccessible::accessibleInterface(segments_[std::size_t(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (std::size_t index = 0; index < segments_.size(); ++index)
            if (QAccessible::accessibleInterface(segments_[index]) == child) return int(index);
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int index = 0; index < childCount(); ++index)
            if (child(index)->rect().contains(x, y)) return child(index);
        return nullptr;
    }

private:
    AppSegmentedPicker* picker() const { return static_cast<AppSegmentedPicker*>(widget()); }
    // Mutable because child() is const yet fills the list on demand.
    mutable std::vector<QAccessible::Id> segments_;
};

QAccessibleInterface* pickerAccessibleFactory(const QString& className, QObject* object) {
    // The name is the fully qualified one from the meta-object and must follow any rename. A null
    // result lets Qt try its other factories.
    if (className == QLatin1String("tessaril::ui::AppSegmentedPicker") && object && object->isWidgetType())
        return new PickerAccessible(static_cast<AppSegmentedPicker*>(object));
    return nullptr;
}

}  // namespace

AppSegmentedPicker::AppSegmentedPicker(QStringList titles, QWidget* parent) : QWidget(parent), titles_(std::move(titles)) {
    // The static initialiser installs the factory once, when the first picker is made.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(pickerAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setObjectName("segmentedPicker");
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, move events arrive just while a button is held, and the hover would not
    // follow the pointer.
    setMouseTracking(true);
    // 28 for a segment plus the margin of 3 above and below that segmentRect() takes off.
    setMinimumHeight(28 + 2 * 3);
}

QSize AppSegmentedPicker::sizeHint() const {
    int widest = 0;
    const QFontMetrics metrics(uiFont(13, QFont::Medium));
    // The widest title sets the width of all segments: titles 30 and 50 wide give 74 each, and 2 ×
    // 74 + 6 = 154 in all. The font must match the one in paintEvent().
    for (const QString& title : titles_) widest = std::max(widest, metrics.horizontalAdvance(title) + 24);
    return {std::max(1, static_cast<int>(titles_.size())) * widest + 6, 34};
}

QRectF AppSegmentedPicker::segmentRect(int index) const {
    // Callers rely on the empty rectangle for -1: no pill is drawn and no slide starts from it.
    if (titles_.isEmpty() || index < 0 || index >= titles_.size()) return {};
    const QRectF inner = QRectF(rect()).adjusted(3, 3, -3, -3);
    // In a picker 206 wide with four segments, each is 50 wide and segment 2 starts at 3 + 2 × 50
    // = 103.
    const double width = inner.width() / titles_.size();
    return {inner.left() + index * width, inner.top(), width, inner.height()};
}

void AppSegmentedPicker::setTitles(QStringList titles) {
    titles_ = std::move(titles);
    // A selection past the new end is dropped, while the keyboard's segment moves to the last
    // title, or to -1 when the list is empty.
    if (selection_ >= titles_.size()) selection_ = -1;
    if (focused_ >= titles_.size()) focused_ = int(titles_.size()) - 1;
    pill_.place(segmentRect(selection_));
    updateGeometry();
    update();
}

void AppSegmentedPicker::setSelection(int index) {
    const int previous = selection_;
    selection_ = (index >= 0 && index < titles_.size()) ? index : -1;
    // Done even for an unchanged index, which ends a slide under way.
    pill_.place(segmentRect(selection_));
    update();
    if (selection_ != previous) announceSelection();
}

void AppSegmentedPicker::announceSelection() {
    if (!QAccessible::isActive()) return;
    QAccessible::State changed;
    changed.selected = true;
    // The event tells which state changed, not its new value, which the reader asks of state().
    // Both the old and the new segment change, so each segment gets an event, after selection_ is
    // set.
    for (int index = 0; index < titles_.size(); ++index) {
        QAccessibleStateChangeEvent event(this, changed);
        event.setChild(index);
        QAccessible::updateAccessibility(&event);
    }
}

void AppSegmentedPicker::announceFocus() {
    if (!QAccessible::isActive() || !hasFocus() || focused_ < 0) return;
    QAccessibleEvent focus(this, QAccessible::Focus);
    // Qt's own focus handling knows the picker as a whole; the child index names the segment.
    focus.setChild(focused_);
    QAccessible::updateAccessibility(&focus);
}

int AppSegmentedPicker::segmentAt(const QPointF& point) const {
    for (int index = 0; index < titles_.size(); ++index)
        if (segmentRect(index).contains(point)) return index;
    return -1;
}

void AppSegmentedPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(disabledOpacity);
    // Track, hover and pill all have continuous corners of radius 16.
    painter.fillPath(continuousRoundedRect(QRectF(rect()), 16), palette::themePanelSurfaceColor());
    // At rest the place comes from the present geometry, not from pill_, so the highlight follows
    // a resize.
    const QRectF pill = pill_.isSliding() ? pill_.rect() : segmentRect(selection_);
    if (hovered_ >= 0 && hovered_ != selection_ && isEnabled())
        painter.fillPath(continuousRoundedRect(segmentRect(hovered_), 16), palette::withOpacity(palette::primaryText(), 0.08));
    if (!pill.isEmpty()) painter.fillPath(continuousRoundedRect(pill, 16), palette::themeChromeColor());
    painter.setPen(palette::primaryText());
    painter.setFont(uiFont(13, QFont::Medium));
    for (int index = 0; index < titles_.size(); ++index)
        painter.drawText(segmentRect(index), Qt::AlignCenter, titles_[index]);
    if (hasFocus() && focused_ >= 0 && focused_ < titles_.size()) {  // the segment the keyboard is on
        painter.setOpacity(1);
        painter.setPen(QPen(palette::withOpacity(palette::accent(), 0.7), 1.5));
        painter.setBrush(Qt::NoBrush);
        // The inset is half the pen's width, which keeps the stroke inside the segment; the radius
        // shrinks by the same 0.75.
        painter.drawPath(continuousRoundedRect(segmentRect(focused_).adjusted(0.75, 0.75, -0.75, -0.75), 15.25));
    }
}

void AppSegmentedPicker::mouseMoveEvent(QMouseEvent* event) {
    const int segment = isEnabled() ? segmentAt(event->position()) : -1;
    if (segment != hovered_) {
        hovered_ = segment;
        update();
    }
}

void AppSegmentedPicker::mouseReleaseEvent(QMouseEvent* event) {
    if (!isEnabled() || event->button() != Qt::LeftButton) return;
    // The segment under the pointer at release decides; this handler does not look at where the
    // press began.
    const int segment = segmentAt(event->position());
    if (segment >= 0) choose(segment);
}

void AppSegmentedPicker::choose(int segment) {
    if (!isEnabled() || segment < 0 || segment >= titles_.size()) return;
    if (segment != selection_) {
        // Read before selection_ changes. A choice made during a slide starts from the segment
        // last selected, not from where the pill is at that moment.
        const QRectF from = segmentRect(selection_);
        selection_ = segment;
        if (animatesSelection_ && !from.isEmpty() && motionDuration(SegmentHighlightSlide::durationMilliseconds) > 0)
            pill_.slide(from, segmentRect(segment));
        else
            pill_.place(segmentRect(segment));
        update();
        announceSelection();
    }
    // Emitted for the segment already selected too, so listeners must accept repeats.
    emit selectionChosen(segment);
}

// Each segment is a button to the keyboard: Tab and Shift+Tab move from segment to segment before they
// leave the picker, Space or Return presses the one the keyboard is on.
void AppSegmentedPicker::keyPressEvent(QKeyEvent* event) {
    const bool press = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!press || event->modifiers() != Qt::NoModifier || focused_ < 0 || focused_ >= titles_.size())
        return QWidget::keyPressEvent(event);
    event->accept();
    choose(focused_);
}

bool AppSegmentedPicker::focusNextPrevChild(bool next) {
    if (hasFocus() && focused_ >= 0) {
        // With three segments, Tab goes from 0 to 1 to 2; the next Tab finds no neighbour and the
        // base class moves focus out of the picker.
        const int neighbour = focused_ + (next ? 1 : -1);
        if (neighbour >= 0 && neighbour < titles_.size()) {
            focused_ = neighbour;
            update();
            announceFocus();
            return true;
        }
    }
    return QWidget::focusNextPrevChild(next);
}

void AppSegmentedPicker::focusInEvent(QFocusEvent* event) {
    // Shift+Tab enters at the last segment and Tab at the first, so either walk passes through
    // them all. Other ways in, such as a click, start at the selected segment, or at the first
    // when none is selected.
    if (event->reason() == Qt::BacktabFocusReason) focused_ = int(titles_.size()) - 1;
    else if (event->reason() == Qt::TabFocusReason || selection_ < 0) focused_ = titles_.isEmpty() ? -1 : 0;
    else focused_ = selection_;
    update();
    announceFocus();
    QWidget::focusInEvent(event);
}

void AppSegmentedPicker::focusOutEvent(QFocusEvent* event) {
    // Removes the ring. focused_ keeps its value until the next focus-in sets it afresh.
    update();
    QWidget::focusOutEvent(event);
}

void AppSegmentedPicker::leaveEvent(QEvent*) {
    hovered_ = -1;
    update();
}

}  // namespace tessaril::ui
