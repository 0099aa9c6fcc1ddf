/*
 * Formats a fraction as a whole percentage through ICU, falling back to plain digits and a percent
 * sign when no formatter can be created.
 */
#include "localization/PercentText.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

namespace tessaril::L10n {

std::string wholePercentString(double fraction) {
    // std::clamp would hand NaN back, since comparisons with it are false, so NaN becomes 0 first;
    // the formatter and lround then get a finite value.
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    UErrorCode status = U_ZERO_ERROR;
    // The system's locale is ICU's default one, taken from the session's locale settings.
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createPercentInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status) || !format) return std::to_string(std::lround(clamped * 100)) + "%";
    format->setMaximumFractionDigits(0);
    icu::UnicodeString out;
    format->format(clamped, out);
    std::string result;
    out.toUTF8String(result);
    return result;
}

}  // namespace tessaril::L10n
