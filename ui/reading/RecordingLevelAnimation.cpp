/*
 * Blends a list of levels linearly towards its latest target and calls onFrame_ as progress_
 * advances. shown() computes the blend on demand from from_, to_ and progress_.
 */
#include "ui/reading/RecordingLevelAnimation.hpp"

#include <QEasingCurve>

#include "ui/kit/AccessibilityPrefs.hpp"

namespace tessaril::ui {

RecordingLevelAnimation::RecordingLevelAnimation(std::function<void()> onFrame, QObject* parent)
    : QObject(parent), onFrame_(std::move(onFrame)) {
    animation_.setStartValue(0.0);
    animation_.setEndValue(1.0);
    animation_.setEasingCurve(QEasingCurve::Linear);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress_ = value.toDouble();
        if (onFrame_) onFrame_();
    });
}

void RecordingLevelAnimation::setTarget(const std::vector<float>& levels) {
    if (levels == to_) return;
    // Taken before to_ and progress_ change, so a move interrupted halfway from 0.2 to 0.8
    // continues from 0.5 without a jump.
    std::vector<float> from = shown();
    // A new position has nothing to move from.
    from.resize(levels.size());
    // Going from 3 levels to 5, indexes 3 and 4 start at their own target and stand still.
    for (std::size_t i = to_.size(); i < levels.size(); ++i) from[i] = levels[i];
    animation_.stop();
    from_ = std::move(from);
    to_ = levels;
    const int duration = motionDuration(durationMilliseconds);
    // Without a duration, progress_ goes straight to 1, where shown() equals the target, and one
    // frame is reported.
    if (duration <= 0) {
        progress_ = 1;
        if (onFrame_) onFrame_();
        return;
    }
    progress_ = 0;
    animation_.setDuration(duration);
    animation_.start();
    if (onFrame_) onFrame_();
}

std::vector<float> RecordingLevelAnimation::shown() const {
    std::vector<float> values(to_.size());
    for (std::size_t i = 0; i < to_.size(); ++i) {
        const double from = i < from_.size() ? from_[i] : to_[i];
        values[i] = static_cast<float>(from + (to_[i] - from) * progress_);
    }
    return values;
}

}  // namespace tessaril::ui
