#include "localization/DateTimeText.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace tessaril {
namespace {

icu::DateFormat::EStyle icuStyle(DateTimeStyle style) {
    switch (style) {
        case DateTimeStyle::none: return icu::DateFormat::kNone;
        case DateTimeStyle::shortStyle: return icu::DateFormat::kShort;
        case DateTimeStyle::mediumStyle: return icu::DateFormat::kMedium;
        case DateTimeStyle::longStyle: return icu::DateFormat::kLong;
    }
    return icu::DateFormat::kNone;
}

icu::Locale localeFor(std::string_view identifier) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(
        icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())), status);
    // A session whose locale variables are set but empty gives ICU the root locale ("und"), which writes
    // dates in its neutral form ("2026 M12 31 00:33") that no person reads as their own: it gets en-US.
    if (U_FAILURE(status) || locale.isBogus() || *locale.getLanguage() == '\0') return icu::Locale::getUS();
    return locale;
}

icu::TimeZone* timeZoneFor(std::string_view identifier) {
    return identifier.empty() ? icu::TimeZone::detectHostTimeZone()
                              : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
                                    icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size()))));
}

std::string formatted(icu::DateFormat& format, std::int64_t epochMilliseconds) {
    icu::UnicodeString text;
    format.format(static_cast<UDate>(epochMilliseconds), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

// A formatter is made for every call, never kept: the system's zone (TZ, else /etc/localtime) can change
// while the app runs, and a kept formatter would go on writing the old one.
std::string formatLocaleDateTimeSkeleton(std::int64_t epochMilliseconds, std::string_view localeIdentifier,
                                         std::string_view skeleton, std::string_view timeZoneIdentifier) {
    if (skeleton.empty()) return "";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createInstanceForSkeleton(
        icu::UnicodeString::fromUTF8(icu::StringPiece(skeleton.data(), static_cast<int32_t>(skeleton.size()))),
        localeFor(localeIdentifier), status));
    if (U_FAILURE(status) || !format) return "";
    format->adoptTimeZone(timeZoneFor(timeZoneIdentifier));
    return formatted(*format, epochMilliseconds);
}

std::string formatLocaleDateTime(std::int64_t epochMilliseconds, std::string_view localeIdentifier,
                                 DateTimeStyle date, DateTimeStyle time, std::string_view timeZoneIdentifier) {
    if (date == DateTimeStyle::none && time == DateTimeStyle::none) return "";
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icuStyle(date), icuStyle(time), localeFor(localeIdentifier)));
    if (!format) return "";
    format->adoptTimeZone(timeZoneFor(timeZoneIdentifier));
    return formatted(*format, epochMilliseconds);
}

}  // namespace tessaril
