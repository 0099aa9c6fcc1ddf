#pragma once

#include <QAbstractScrollArea>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <functional>

// Scrolls a scroll area smoothly so the spoken line stays in sight: an eased (smoothstep) animation of the
// scroll position on a 60 Hz timer, over min(0.25 + 0.25 × √(distance ÷ view height), 1.2) seconds. It gives way
// at once when something else moves the view (1.5 pixels or more) or the scrolled content changes, and tells
// its completion whether it reached the target. Main thread only.
namespace tessaril::ui {

class SpeechFollowScrollAnimator : public QObject {
    Q_OBJECT
public:
    explicit SpeechFollowScrollAnimator(QObject* parent = nullptr);
    ~SpeechFollowScrollAnimator() override;

    // The scrolled content's identity (a view's document); the animation stops when it changes.
    using ContentIdentity = std::function<const void*()>;
    void animate(QAbstractScrollArea* area, QPointF target, std::function<void()> onFrame = {},
                 std::function<void(bool finished)> completion = {}, ContentIdentity content = {});
    void stop(bool finished);
    bool isRunning() const { return timer_.isActive(); }
    // One frame at a time in seconds of uptime (the timer passes the real one; tests pass their own).
    void step(double now);
    // The clock the animation reads (seconds); tests replace it.
    void setUptime(std::function<double()> uptime) { uptime_ = std::move(uptime); }
    double duration() const { return duration_; }  // test seam
    QPointF target() const { return target_; }  // test seam

    // The scroll position as a point and the nearest allowed one.
    static QPointF origin(const QAbstractScrollArea* area);
    static QPointF constrained(const QAbstractScrollArea* area, QPointF point);

private:
    QPointer<QAbstractScrollArea> area_;
    ContentIdentity content_;
    const void* contentAtStart_ = nullptr;
    QPointF start_, target_, lastApplied_;
    std::function<void()> onFrame_;
    std::function<void(bool)> completion_;
    QUuid generation_ = QUuid::createUuid();
    QTimer timer_;
    double startedAt_ = 0;
    double duration_ = 0;
    std::function<double()> uptime_;
};

}  // namespace tessaril::ui
