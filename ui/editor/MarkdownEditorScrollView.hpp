#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QTimer;

// What moves the note editor's scroll position without the user: restoring the saved reading origin once
// the text is laid out, revealing a pending heading or footnote fragment, and the animated return to the
// top (smoothstep over 0.3 s in 16 ms frames, at once with reduce motion). The text view scrolls itself (a
// QTextEdit), so this drives its vertical scroll bar; it lives as a child of the view and watches it. A wheel
// turn stops the automatic scrolling; pinch gestures are ignored. While the view belongs to a retained editing
// session (`preservesLayoutWhenCollapsed`) and is wider than 100 points, a resize to a zero width or height is
// refused, so the note keeps its layout while its host is collapsed. Main thread only.
namespace tessaril::ui::editor {

class MarkdownNativeTextView;

class MarkdownEditorScrollView final : public QObject {
    Q_OBJECT
public:
    // The scroll view of a text view, made on first use.
    static MarkdownEditorScrollView* of(MarkdownNativeTextView* view);

    // The saved origin to restore once layout allows it: only y counts (clamped to the text); the note is
    // shown from its left edge.
    void setPendingReadingOrigin(QPointF origin);
    std::optional<QPointF> pendingReadingOrigin() const { return pendingReadingOrigin_; }  // test seam
    // A fragment to reveal once the view is shown; it wins over a pending reading origin. None drops the one
    // still waiting.
    void setPendingFragment(std::optional<QString> fragment);
    const std::optional<QString>& pendingFragment() const { return pendingFragment_; }  // test seam
    // The origin to save: the pending one, both coordinates, while it is pending, else where the view is.
    QPointF reportedScrollOrigin() const;

    // Scrolls back to the top; then the caret is at the start, the view has the focus and `completion`
    // runs. Nothing happens (and no completion) while an input method composes; a wheel turn, a change of
    // document or the view leaving the window stops it without the completion.
    void returnToTop(std::function<void()> completion = {});
    bool isReturningToTop() const { return returning_; }  // test seam
    void cancelAutomaticScrolling();

    // The keyboard focus of a newly created note: once the view is in a window, the caret goes to the start,
    // the view takes the focus and `pendingInitialFocus` runs (once). A window that does not give the focus
    // leaves it pending for the next try (the view shown again, its window activated, another schedule).
    std::function<void()> pendingInitialFocus;
    bool didFocusNewDocument = false;
    void scheduleInitialFocusIfNeeded();
    // Puts the caret at the start of the heading or footnote the fragment names, scrolls it into view and
    // focuses the view; false (nothing moved) when it names nothing.
    bool revealFragment(const QString& fragment);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit MarkdownEditorScrollView(MarkdownNativeTextView* view);
    void scheduleLayoutWork();
    void layoutWork();
    void restorePendingReadingOrigin();
    void frame();
    void finishReturn(bool completed);

    QPointer<MarkdownNativeTextView> view_;
    std::optional<QPointF> pendingReadingOrigin_;
    std::optional<QString> pendingFragment_;
    bool layoutWorkScheduled_ = false;
    bool initialFocusScheduled_ = false;
    // The return to top.
    QTimer* frames_ = nullptr;
    QElapsedTimer clock_;
    bool returning_ = false;
    QPoint startOffset_;  // both axes: a note scrolled sideways returns to its left edge too
    int duration_ = 0;
    QUrl documentURL_;
    std::function<void()> completion_;
};

}  // namespace tessaril::ui::editor
