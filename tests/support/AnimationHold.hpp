#pragma once

#include <QAbstractAnimation>
#include <QObject>
#include <QPointer>

#include <vector>

namespace tessaril::test {

// Stops the animations running under `root` at one moment of their run, so a test looks at a transition half
// way through without racing the clock of a loaded machine; on destruction they run on to their end.
class AnimationHold {
public:
    AnimationHold(QObject* root, int atMilliseconds) {
        for (auto* animation : root->findChildren<QAbstractAnimation*>()) {
            if (animation->state() != QAbstractAnimation::Running) continue;
            animation->pause();
            animation->setCurrentTime(atMilliseconds);
            held_.emplace_back(animation);
            durations_.push_back(animation->duration());
        }
    }
    ~AnimationHold() {
        for (const auto& animation : held_)
            if (animation && animation->state() == QAbstractAnimation::Paused) animation->resume();
    }
    AnimationHold(const AnimationHold&) = delete;
    AnimationHold& operator=(const AnimationHold&) = delete;

    // The held animations' lengths, in milliseconds, in the order they were found.
    const std::vector<int>& durations() const { return durations_; }

private:
    std::vector<QPointer<QAbstractAnimation>> held_;
    std::vector<int> durations_;
};

}  // namespace tessaril::test
