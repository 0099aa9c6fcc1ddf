#pragma once

// The share of a task done, as bars, rings and percentages draw it.

#include <algorithm>
#include <cmath>

namespace tessaril::ui {

// Clamped to 0…1. A figure that is not a number (a total of zero bytes, say) shows as nothing done: it would
// pass a clamp unchanged and make the integer conversions of the bars undefined.
inline double shownFraction(double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; }

}  // namespace tessaril::ui
