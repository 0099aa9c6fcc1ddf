#pragma once

#include <QObject>
#include <QVariantAnimation>

#include <functional>
#include <vector>

// The values a recording meter shows while its levels change: each bar moves linearly from the value it
// shows to its new one over 0.1 s (at once while reduce motion is on). Bars are matched by position; a bar
// that was not there before starts at its new value. Main thread only.
namespace tessaril::ui {

class RecordingLevelAnimation : public QObject {
    Q_OBJECT

public:
    static constexpr int durationMilliseconds = 100;

    // `onFrame` runs whenever the shown values change (each animation frame and each jump).
    explicit RecordingLevelAnimation(std::function<void()> onFrame, QObject* parent = nullptr);

    // Moves towards `levels`; the same target again changes nothing.
    void setTarget(const std::vector<float>& levels);
    const std::vector<float>& target() const { return to_; }  // test seam
    // What to draw now.
    std::vector<float> shown() const;
    bool running() const { return animation_.state() == QAbstractAnimation::Running; }  // test seam
    // The running transition (its time may be set to look at a moment of it).
    QVariantAnimation& animation() { return animation_; }  // test seam

private:
    std::function<void()> onFrame_;
    std::vector<float> from_;
    std::vector<float> to_;
    double progress_ = 1;
    QVariantAnimation animation_;
};

}  // namespace tessaril::ui
