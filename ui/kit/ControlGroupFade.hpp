#pragma once

#include <QObject>

#include <functional>

class QVariantAnimation;
class QWidget;

namespace tessaril::ui {

// Fades a group of controls in or out, ease-in-out over 0.2 s, and hides it once it has faded out. A fade
// asked for mid-way turns back from where the group stands.
class ControlGroupFade : public QObject {
public:
    ControlGroupFade(QWidget* group, QObject* parent);

    // Called on every frame and once at rest with how much of the group shows (0 … 1).
    void onStep(std::function<void(double shown)> step) { step_ = std::move(step); }
    void fadeTo(bool shown);

private:
    QWidget* group_;
    QVariantAnimation* animation_ = nullptr;
    bool shown_ = true;
    std::function<void(double)> step_;
};

}  // namespace tessaril::ui
