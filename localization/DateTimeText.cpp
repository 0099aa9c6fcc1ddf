#include "localization/DateTimeText.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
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

}  // namespace

std::string formatLocaleDateTime(std::int64_t epochMilliseconds, std::string_view localeIdentifier,
                                 DateTimeStyle date, DateTimeStyle time, std::string_view timeZoneIdentifier) {
    if (date == DateTimeStyle::none && time == DateTimeStyle::none) return "";
    // One formatter per thread and setting: making one (and finding the host's zone) costs far more than a
    // text, and lists format a date per row. TZ is part of the key so a changed zone is seen.
    struct Formatter {
        std::string key;
        std::unique_ptr<icu::DateFormat> format;
    };
    thread_local Formatter cached;
    const char* hostZone = timeZoneIdentifier.empty() ? std::getenv("TZ") : nullptr;
    std::string key = std::string(localeIdentifier) + '|' + std::string(timeZoneIdentifier) + '|' +
                      (hostZone ? hostZone : "") + '|' + char('0' + int(date)) + char('0' + int(time));
    if (!cached.format || cached.key != key) {
        cached.format.reset(
            icu::DateFormat::createDateTimeInstance(icuStyle(date), icuStyle(time), localeFor(localeIdentifier)));
        cached.key = cached.format ? std::move(key) : std::string();
        if (!cached.format) return "";
        cached.format->adoptTimeZone(
            timeZoneIdentifier.empty()
                ? icu::TimeZone::detectHostTimeZone()
                : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(
                      timeZoneIdentifier.data(), static_cast<int32_t>(timeZoneIdentifier.size())))));
    }
    icu::UnicodeString formatted;
    cached.format->format(static_cast<UDate>(epochMilliseconds), formatted);
    std::string out;
    formatted.toUTF8String(out);
    return out;
}

}  // namespace tessaril
