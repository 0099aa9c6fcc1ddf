// Digits of one width for values that change in place (counts, percentages, times).
#pragma once

#include <QFont>

namespace tessaril::ui {

// Whether every digit takes the same width in `font` (with kerning), so that changing counts do not shift.
bool hasMonospacedDigits(const QFont& font);
// `font`, or, when its digits differ in width, the same font whose digits come from an installed family where
// they do not (Qt 6.4 cannot switch a font's tabular figures on).
QFont withMonospacedDigits(const QFont& font);

}  // namespace tessaril::ui
