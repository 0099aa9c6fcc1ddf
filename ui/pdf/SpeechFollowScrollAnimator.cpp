/*
 * Moves both scroll bars of one area towards a clamped target, one timer tick at a time. animate
 * records the start, target, duration and callbacks, the timer then drives step, and stop is the
 * shared exit that clears the run and reports its outcome. Position is recomputed from elapsed
 * time on each step, so late ticks skip ahead rather than lengthen the run.
 */
#include "ui/pdf/SpeechFollowScrollAnimator.hpp"

#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace tessaril::ui {

namespace {

double systemUptime() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.nsecsElapsed() / 1e9;
}

}  // namespace

SpeechFollowScrollAnimator::SpeechFollowScrollAnimator(QObject* parent) : QObject(parent), uptime_(systemUptime) {
    // A 60 Hz frame: QTimer counts whole milliseconds, so 1/60 s becomes 16 ms. Each step places the view
    // by the time elapsed since the start, so the interval only decides how often that is sampled.
    timer_.setInterval(1000 / 60);
    connect(&timer_, &QTimer::timeout, this, [this] { step(uptime_()); });
}

// Destruction drops a pending completion without calling it, unlike stop.
SpeechFollowScrollAnimator::~SpeechFollowScrollAnimator() {
    timer_.stop();
    completion_ = {};
}

QPointF SpeechFollowScrollAnimator::origin(const QAbstractScrollArea* area) {
    return {static_cast<double>(area->horizontalScrollBar()->value()), static_cast<double>(area->verticalScrollBar()->value())};
}

QPointF SpeechFollowScrollAnimator::constrained(const QAbstractScrollArea* area, QPointF point) {
    const auto* h = area->horizontalScrollBar();
    const auto* v = area->verticalScrollBar();
    return {std::clamp(point.x(), static_cast<double>(h->minimum()), static_cast<double>(h->maximum())),
            std::clamp(point.y(), static_cast<double>(v->minimum()), static_cast<double>(v->maximum()))};
}

void SpeechFollowScrollAnimator::animate(QAbstractScrollArea* area, QPointF target, std::function<void()> onFrame,
                                         std::function<void(bool)> completion, ContentIdentity content) {
    // A run still in progress ends first, so its completion receives false before the new run's
    // state is stored.
    stop(false);
    if (area == nullptr) return;
    const QPointF from = origin(area);
    const QPointF to = constrained(area, target);
    const double distance = std::hypot(to.x() - from.x(), to.y() - from.y());
    if (!(distance > 1)) {
        if (completion) completion(true);
        return;
    }
    area_ = area;
    content_ = std::move(content);
    contentAtStart_ = content_ ? content_() : nullptr;
    start_ = lastApplied_ = from;
    target_ = to;
    startedAt_ = uptime_();
    const double height = std::max<double>(area->viewport()->height(), 1);
    // Travelling one view height takes 0.5 s and four heights 0.75 s; the cap applies from about
    // 14.4 heights.
    duration_ = std::min(0.25 + 0.25 * std::sqrt(distance / height), 1.2);
    onFrame_ = std::move(onFrame);
    completion_ = std::move(completion);
    timer_.start();
}

void SpeechFollowScrollAnimator::step(double now) {
    if (!timer_.isActive() || !area_) {
        stop(false);
        return;
    }
    if (content_ && content_() != contentAtStart_) {
        stop(false);
        return;
    }
    const QPointF current = origin(area_);
    // A drift of one pixel on both axes (about 1.41) is still tolerated.
    if (std::hypot(current.x() - lastApplied_.x(), current.y() - lastApplied_.y()) >= 1.5) {
        stop(false);  // someone else scrolled
        return;
    }
    // Both animate and stop renew generation_, so a changed value after the frame callback means
    // this run is over and must not end its successor.
    const QUuid generation = generation_;
    double p = (now - startedAt_) / duration_;
    p = p >= 0 ? std::min(p, 1.0) : 0.0;
    if (std::isnan(p)) p = 0;
    // Eases in and out: a quarter of the time covers about 0.16 of the way, half the time exactly
    // half.
    const double e = p * p * (3 - 2 * p);
    const QPointF point = constrained(area_, start_ + (target_ - start_) * e);
    area_->horizontalScrollBar()->setValue(static_cast<int>(std::lround(point.x())));
    area_->verticalScrollBar()->setValue(static_cast<int>(std::lround(point.y())));
    // Read back from the bars, since they hold whole numbers; comparing with the unrounded point
    // would count rounding as foreign movement.
    lastApplied_ = origin(area_);
    if (onFrame_) {
        // The frame may start another animation, which replaces (and would destroy) the running closure.
        const auto frame = onFrame_;
        frame();
    }
    if (p >= 1 && generation == generation_) stop(true);
}

void SpeechFollowScrollAnimator::stop(bool finished) {
    timer_.stop();
    generation_ = QUuid::createUuid();
    // The completion is moved out and called last, so it runs at most once and may start a new
    // animation without having its state cleared here.
    auto completion = std::move(completion_);
    completion_ = {};
    onFrame_ = {};
    area_.clear();
    content_ = {};
    contentAtStart_ = nullptr;
    if (completion) completion(finished);
}

}  // namespace tessaril::ui
