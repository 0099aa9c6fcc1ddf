#pragma once

#include <QEasingCurve>

#include <cmath>
#include <numbers>

// The motion curves the viewers animate with: a damped spring given by its response (the period of the
// undamped oscillation, in seconds) and its damping fraction, and the standard ease-in and ease-out Bézier
// curves. Plain functions of time; the caller drives them with a linear animation.
namespace tessaril::ui {

struct SpringMotion {
    double response = 0.3;
    double damping = 0.78;

    // Progress from 0 towards 1 `seconds` after the start; an underdamped spring passes 1 briefly.
    double progress(double seconds) const {
        if (seconds <= 0) return 0;
        const double omega = 2 * std::numbers::pi / std::max(response, 1e-3);
        if (damping >= 1) return 1 - (1 + omega * seconds) * std::exp(-omega * seconds);
        const double damped = omega * std::sqrt(1 - damping * damping);
        return 1 - std::exp(-damping * omega * seconds) *
                       (std::cos(damped * seconds) + damping * omega / damped * std::sin(damped * seconds));
    }
    // How long the motion lasts: until its envelope is within 0.1 % of the end.
    double settleSeconds() const {
        const double omega = 2 * std::numbers::pi / std::max(response, 1e-3);
        return std::log(1000.0) / (std::max(std::min(damping, 1.0), 0.05) * omega);
    }
};

// Ease-in (0.42, 0, 1, 1), ease-out (0, 0, 0.58, 1) and ease-in-out (0.42, 0, 0.58, 1), as cubic Bézier curves.
inline QEasingCurve easeInCurve() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(1, 1), QPointF(1, 1));
    return curve;
}

inline QEasingCurve easeOutCurve() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

inline QEasingCurve easeInOutCurve() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

}  // namespace tessaril::ui
