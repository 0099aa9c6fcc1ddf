/*
 * Fades a widget through an opacity effect that lasts only as long as the fade. `fadeTo` records
 * the target and runs one reused animation from the current opacity; its values drive the effect
 * and the step callback. The end handler reads `shown_` instead of a captured value, so after a
 * reversal the group settles on the latest request.
 */
#include "ui/kit/ControlGroupFade.hpp"

#include <QGraphicsOpacityEffect>
#include <QVariantAnimation>
#include <QWidget>

#include "ui/kit/SpringMotion.hpp"

namespace tessaril::ui {

ControlGroupFade::ControlGroupFade(QWidget* group, QObject* parent) : QObject(parent), group_(group) {}

void ControlGroupFade::fadeTo(bool shown) {
    shown_ = shown;
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(group_->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(group_);
        // A fresh effect starts at the opposite end: fading in begins at 0, fading out at 1.
        effect->setOpacity(shown ? 0 : 1);
        group_->setGraphicsEffect(effect);
    }
    if (!animation_) {
        animation_ = new QVariantAnimation(this);
        animation_->setDuration(200);
        animation_->setEasingCurve(easeInOutCurve());
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            if (auto* current = qobject_cast<QGraphicsOpacityEffect*>(group_->graphicsEffect()))
                current->setOpacity(value.toDouble());
            if (step_) step_(value.toDouble());
        });
        connect(animation_, &QVariantAnimation::finished, this, [this] {
            group_->setVisible(shown_);
            group_->setGraphicsEffect(nullptr);  // drawn directly again once still
            if (step_) step_(shown_ ? 1.0 : 0.0);
        });
    }
    // Turned back at 0.4, the next fade runs from 0.4.
    const double from = effect->opacity();
    animation_->stop();
    // A hidden widget paints nothing, so it must be visible before fading in.
    group_->setVisible(true);
    animation_->setStartValue(from);
    animation_->setEndValue(shown ? 1.0 : 0.0);
    animation_->start();
}

}  // namespace tessaril::ui
