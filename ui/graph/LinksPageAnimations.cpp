// The Links page's motion: drawn values following the model's targets along springs or eased curves, and
// the fades of the layers that come and go (drawers, the tag panel, the settings panel, the notice).

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <algorithm>
#include <cmath>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "ui/graph/LinksPageView.hpp"
#include "ui/graph/LinksPageView_impl.hpp"
#include "ui/kit/SpringMotion.hpp"

namespace tessaril::ui::links {

void SpringValue::follow(double target, graph::DampedSpring spring, bool reduceMotion) {
    // The spring's path is proportional to the distance it covers.
    animate(target, spring.settlingDuration(), reduceMotion, [spring](double elapsed) { return spring.value(1, 0, elapsed); });
}

void SpringValue::ease(double target, double seconds, bool reduceMotion) {
    animate(target, seconds, reduceMotion, [seconds](double elapsed) {
        return easeInOutCurve().valueForProgress(std::clamp(elapsed / seconds, 0.0, 1.0));
    });
}

void SpringValue::easeOut(double target, double seconds, bool reduceMotion) {
    animate(target, seconds, reduceMotion, [seconds](double elapsed) {
        return easeOutCurve().valueForProgress(std::clamp(elapsed / seconds, 0.0, 1.0));
    });
}

void SpringValue::set(double value) {
    runner_.remove(key_);
    value_ = target_ = value;
    if (changed_) changed_();
}

void SpringValue::easeIn(double target, double seconds, bool reduceMotion, std::function<void()> done) {
    animate(
        target, seconds, reduceMotion,
        [seconds](double elapsed) {
            return easeInCurve().valueForProgress(std::clamp(elapsed / seconds, 0.0, 1.0));
        },
        std::move(done));
}

void SpringValue::animate(double target, double seconds, bool reduceMotion, std::function<double(double)> fraction,
                          std::function<void()> done) {
    if (target == target_) return;
    target_ = target;
    if (reduceMotion || seconds <= 0) {
        runner_.remove(key_);
        value_ = target;
        if (changed_) changed_();
        if (done) done();
        return;
    }
    const double from = value_;
    runner_.run(
        key_, seconds,
        [this, from, target, fraction = std::move(fraction)](double elapsed) {
            value_ = from + (target - from) * fraction(elapsed);
            if (changed_) changed_();
        },
        [this, target, done = std::move(done)] {
            value_ = target;
            if (changed_) changed_();
            if (done) done();
        });
}

void LinksPageView::followAnimations() {
    const auto& model = *model_;
    // The page starts in its state; only later changes move.
    const bool first = !animationsPrimed_;
    const bool reduce = model.reduceMotion || first;
    animationsPrimed_ = true;
    const bool active = model.isActive();
    // The button's swell and tilt rise on a quick spring and settle on a soft one.
    // Leaving the button eases it back instead.
    const double hover = model.stashHoverScale();
    if (model.stashHoverEasesBack()) {
        stashHover_->easeOut(hover, 0.15, reduce);
        stashTilt_->easeOut(model.stashHoverRotation(), 0.15, reduce);
    } else {
        stashHover_->follow(hover, hover > 1 ? graph::DampedSpring{0.2, 0.55} : graph::DampedSpring{0.34, 0.45},
                            reduce);
        stashTilt_->follow(model.stashHoverRotation(),
                           model.stashHoverRotation() != 0 ? graph::DampedSpring{0.2, 0.55}
                                                           : graph::DampedSpring{0.34, 0.45},
                           reduce);
    }
    // Each new number rolls in over the one shown (each step of a count roll alike); the page's first
    // number and every number under reduced motion stand at once.
    const int count = model.stashDisplayedCount();
    if (first || count != stashCountTo_) {
        stashCountFrom_ = first ? count : stashCountTo_;
        stashCountTo_ = count;
        stashCount_->set(0);
        stashCount_->follow(1, {0.35, 0.7}, reduce);
    }
    const double receipt = model.stashReceiptScale();
    stashReceipt_->follow(receipt, receipt > 1 ? graph::DampedSpring{0.16, 0.55} : graph::DampedSpring{0.32, 0.45}, reduce);
    // Presence follows the drawers alone; the page's activity shows or hides the layers at once.
    stashPresence_->follow(model.stashIsOpen() ? 0 : 1, {0.5, 0.65}, reduce);
    const bool groupOpen = model.openGroupID() &&
                           std::any_of(shell_.graphGroups->begin(), shell_.graphGroups->end(),
                                       [&](const GraphGroup& g) { return g.id == *model.openGroupID(); });
    groupPresence_->follow(groupOpen ? 1 : 0, {0.38, 0.86}, reduce);
    stashDrawerPresence_->follow(model.stashIsOpen() ? 1 : 0, {0.38, 0.86}, reduce);
    tagPresence_->follow(searchFacet(shell_).state().isLinkTagFilterPanelExpanded ? 1 : 0, {0.35, 1.0}, reduce);
    settingsPresence_->ease(model.isLinkPanelExpanded ? 1 : 0, 0.2, reduce);
    const bool showsNotice = active && shell_.isGraphLayoutReady.get() && !shell_.isGraphOptimizing.get() &&
                             model.offscreenGraphFileCount().has_value();
    // A recall hides the notice in 0.04 s and counts that are still moving in 0.08 s; settled ones bring it
    // and take it on a spring.
    if (!showsNotice && model.offscreenNoticeLeaveSeconds())
        noticePresence_->easeOut(0, *model.offscreenNoticeLeaveSeconds(), reduce);
    else
        noticePresence_->follow(showsNotice ? 1 : 0, {0.36, 0.88}, reduce);
}

void LinksPageView::applyPresence(QWidget* layer, double presence, double restingOpacity) {
    // An opacity effect only while the layer fades or rests translucent (it renders the layer off screen).
    presence *= restingOpacity;
    if (presence >= 0.999 || !layer->isVisible()) {
        if (layer->graphicsEffect()) layer->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(layer->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(layer);
        layer->setGraphicsEffect(effect);
    }
    effect->setOpacity(std::clamp(presence, 0.0, 1.0));
}

void LinksPageView::applyScaledPresence(QWidget* layer, double presence, double hiddenScale) {
    if (presence >= 0.999 || !layer->isVisible()) {
        if (layer->graphicsEffect()) layer->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = dynamic_cast<view_detail::ScaleFadeEffect*>(layer->graphicsEffect());
    if (!effect) {
        effect = new view_detail::ScaleFadeEffect(layer);
        layer->setGraphicsEffect(effect);
    }
    const double shown = std::clamp(presence, 0.0, 1.0);
    effect->set(hiddenScale + (1 - hiddenScale) * shown, shown);
}

}  // namespace tessaril::ui::links
