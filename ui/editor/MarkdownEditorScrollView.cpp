/*
 * Drives the text view's scroll bars from two sources: one-shot layout passes that apply a pending
 * fragment or reading origin, and a frame timer that runs the return to the top. Setters only
 * store a target and schedule a pass; the event filter and the layout's size signal schedule
 * another when the view may have become ready. A target that meets a hidden view stays stored for
 * a later pass. Both kinds of movement end through `cancelAutomaticScrolling`, which user wheel
 * turns and newly started movements call as well.
 */
#include "ui/editor/MarkdownEditorScrollView.hpp"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QNativeGestureEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "markdown/model/MarkdownOutline.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"

namespace tessaril::ui::editor {

// The constructor parents the new object to the view, so the direct-child search finds it on the
// next call and the view deletes it.
MarkdownEditorScrollView* MarkdownEditorScrollView::of(MarkdownNativeTextView* view) {
    if (!view) return nullptr;
    if (auto* existing = view->findChild<MarkdownEditorScrollView*>(QString(), Qt::FindDirectChildrenOnly)) return existing;
    return new MarkdownEditorScrollView(view);
}

MarkdownEditorScrollView::MarkdownEditorScrollView(MarkdownNativeTextView* view) : QObject(view), view_(view) {
    frames_ = new QTimer(this);
    frames_->setInterval(16);
    frames_->setTimerType(Qt::PreciseTimer);
    connect(frames_, &QTimer::timeout, this, [this] { frame(); });
    view->installEventFilter(this);
    view->viewport()->installEventFilter(this);
    // A wheel turned over the scroll bar is the user scrolling too.
    view->verticalScrollBar()->installEventFilter(this);
    // New layout (a loaded note, a resize) may let a pending origin or fragment apply.
    connect(view->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { scheduleLayoutWork(); });
}

void MarkdownEditorScrollView::setPendingReadingOrigin(QPointF origin) {
    pendingReadingOrigin_ = origin;
    scheduleLayoutWork();
}

void MarkdownEditorScrollView::setPendingFragment(std::optional<QString> fragment) {
    pendingFragment_ = std::move(fragment);
    scheduleLayoutWork();
}

QPointF MarkdownEditorScrollView::reportedScrollOrigin() const {
    // While a restore is waiting, the bars don't show the saved place yet; reporting them would
    // overwrite it with a position the reader never chose.
    if (pendingReadingOrigin_) return *pendingReadingOrigin_;
    if (!view_) return QPointF();
    return QPointF(view_->horizontalScrollBar()->value(), view_->verticalScrollBar()->value());
}

// A running return ends without its completion. A pending fragment is left alone; callers that
// want it gone reset it themselves.
void MarkdownEditorScrollView::cancelAutomaticScrolling() {
    if (returning_) finishReturn(false);
    pendingReadingOrigin_.reset();
}

bool MarkdownEditorScrollView::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Wheel:
        if (view_ && (watched == view_->viewport() || watched == view_->verticalScrollBar())) cancelAutomaticScrolling();
        break;
    case QEvent::NativeGesture:
        // Pinching never zooms the note, nor whatever holds it: a gesture left unaccepted travels on to the
        // parents, so it is taken here.
        if (static_cast<QNativeGestureEvent*>(event)->gestureType() == Qt::ZoomNativeGesture) {
            event->accept();
            return true;
        }
        break;
    case QEvent::Resize:
        if (watched == view_) {
            const auto* resize = static_cast<QResizeEvent*>(event);
            const QSize requested = resize->size();
            // Example: a change from 800x600 to 0x600 is answered by resizing back to 800x600.
            // That nested event asks for a non-zero size, so it passes this test and the exchange
            // ends. Returning true keeps the collapsed size from the view's own handler.
            if (view_->preservesLayoutWhenCollapsed && resize->oldSize().width() > 100 &&
                (requested.width() == 0 || requested.height() == 0)) {
                view_->resize(resize->oldSize());
                return true;
            }
            scheduleLayoutWork();
        }
        break;
    case QEvent::Show:
        if (watched == view_) {
            scheduleLayoutWork();
            scheduleInitialFocusIfNeeded();
        }
        break;
    case QEvent::WindowActivate:
        if (watched == view_) scheduleInitialFocusIfNeeded();
        break;
    case QEvent::Hide:
        if (watched == view_ && returning_) finishReturn(false);
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

void MarkdownEditorScrollView::scheduleInitialFocusIfNeeded() {
    // Show and activation can arrive together; the flag folds them into one attempt. The
    // conditions are tested again inside the timer, since they may change before it fires.
    if (!pendingInitialFocus || !view_ || !view_->isVisible() || initialFocusScheduled_) return;
    initialFocusScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        initialFocusScheduled_ = false;
        if (!view_ || !view_->isVisible() || view_->isReadOnly() || !pendingInitialFocus) return;
        view_->setSelectedRange(markdown::TextRange{0, 0});
        view_->ensureCursorVisible();
        view_->setFocus(Qt::OtherFocusReason);
        if (!view_->hasFocus()) return;  // the window did not take it: tried again later
        didFocusNewDocument = true;
        // Moved out and cleared before the call, so it runs once and may itself store a new
        // callback.
        auto focused = std::move(pendingInitialFocus);
        pendingInitialFocus = nullptr;
        if (focused) focused();
    });
}

void MarkdownEditorScrollView::scheduleLayoutWork() {
    if (layoutWorkScheduled_ || (!pendingFragment_ && !pendingReadingOrigin_)) return;
    layoutWorkScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the work, so a request made during it can schedule its own pass.
        layoutWorkScheduled_ = false;
        layoutWork();
    });
}

void MarkdownEditorScrollView::layoutWork() {
    if (!view_ || !view_->isVisible()) return;  // stays pending for the next show
    if (pendingFragment_) {
        const QString fragment = *pendingFragment_;
        pendingFragment_.reset();
        // Drops the reading origin before the fragment is resolved, so no later pass scrolls away
        // from the revealed place.
        cancelAutomaticScrolling();
        revealFragment(fragment);
        return;
    }
    restorePendingReadingOrigin();
}

void MarkdownEditorScrollView::restorePendingReadingOrigin() {
    if (!pendingReadingOrigin_ || !view_ || !view_->isVisible() || view_->viewport()->height() <= 0) return;
    // Lays the whole text out; the scroll bar learns the full height only on a later turn, so it is told here.
    view_->finishPreparingDocument();
    if (auto* layout = qobject_cast<MarkdownDocumentLayout*>(view_->document()->documentLayout())) layout->completeLayout();
    const double height = view_->document()->documentLayout()->documentSize().height();
    QScrollBar* bar = view_->verticalScrollBar();
    // With a text height of 2000.3 and a viewport of 600, the bottom is 2001 - 600 = 1401, and a
    // saved y of 1800 is clamped to that. The range is only ever widened here.
    const int bottom = std::max(0, int(std::ceil(height)) - view_->viewport()->height());
    if (bar->maximum() < bottom) bar->setRange(0, bottom);
    const double y = std::clamp(pendingReadingOrigin_->y(), 0.0, double(std::max(0, bar->maximum())));
    view_->horizontalScrollBar()->setValue(0);
    bar->setValue(int(std::lround(y)));
    pendingReadingOrigin_.reset();
}

bool MarkdownEditorScrollView::revealFragment(const QString& fragment) {
    if (!view_) return false;
    const auto target = markdown::MarkdownOutlineEntry::resolveAnchor(fragment, view_->text());
    if (!target) return false;
    // Reached only once the fragment resolves; an unknown one leaves a running return undisturbed.
    cancelAutomaticScrolling();
    view_->setSelectedRange(markdown::TextRange{target->location, 0});
    view_->scrollRangeIntoView(*target);
    view_->setFocus(Qt::OtherFocusReason);
    view_->showFindIndicator(*target);
    return true;
}

void MarkdownEditorScrollView::returnToTop(std::function<void()> completion) {
    if (!view_ || view_->hasMarkedText()) return;
    // Must precede storing the new completion, because ending an earlier return clears
    // `completion_`.
    cancelAutomaticScrolling();
    pendingFragment_.reset();
    returning_ = true;
    completion_ = std::move(completion);
    startOffset_ = QPoint(view_->horizontalScrollBar()->value(), view_->verticalScrollBar()->value());
    duration_ = motionDuration(300);
    documentURL_ = view_->documentURL().value_or(QUrl());
    clock_.start();
    // The first frame runs directly: with a zero duration or a view already at the top it finishes
    // here, and the timer is never started.
    frame();
    if (returning_) frames_->start();
}

void MarkdownEditorScrollView::frame() {
    if (!returning_) return;
    if (!view_ || !view_->isVisible() || view_->documentURL().value_or(QUrl()) != documentURL_) return finishReturn(false);
    // Progress follows elapsed time, not the number of frames, so a late frame catches up. The
    // first case also avoids dividing by zero.
    const double t =
        (duration_ == 0 || startOffset_.isNull()) ? 1.0 : std::min(1.0, clock_.elapsed() / double(duration_));
    // The share of the start offset still left. At 75 of 300 ms, t is 0.25 and the factor 0.84375,
    // so a start at 1000 stands at 844.
    const double factor = 1 - t * t * (3 - 2 * t);
    view_->horizontalScrollBar()->setValue(int(std::lround(startOffset_.x() * factor)));
    view_->verticalScrollBar()->setValue(int(std::lround(startOffset_.y() * factor)));
    if (t < 1) return;
    view_->setSelectedRange(markdown::TextRange{0, 0});
    view_->setFocus(Qt::OtherFocusReason);
    // Set after the caret and focus, so the view ends at the origin even if either of them
    // scrolled it.
    view_->horizontalScrollBar()->setValue(0);
    view_->verticalScrollBar()->setValue(0);
    finishReturn(true);
}

void MarkdownEditorScrollView::finishReturn(bool completed) {
    frames_->stop();
    returning_ = false;
    // The state is fully reset before the callback runs, so the completion may start another
    // return.
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (completed && completion) completion();
}

}  // namespace tessaril::ui::editor
