#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaril {

// How much of a date or of a time of day a text shows, as the locale writes it.
enum class DateTimeStyle { none, shortStyle, mediumStyle, longStyle };

// A moment (milliseconds since 1970) as the given locale (BCP 47; unreadable, empty or root: en-US) writes
// it, in the given IANA time zone (empty: the system's). "" when both styles are `none` or the locale gives
// no formatter.
std::string formatLocaleDateTime(std::int64_t epochMilliseconds, std::string_view localeIdentifier,
                                 DateTimeStyle date, DateTimeStyle time, std::string_view timeZoneIdentifier = {});

// The same moment with the fields an ICU skeleton names ("yMMMdjmm": year, abbreviated month, day, hour in
// the locale's own cycle, minute), in the order and with the words the locale puts around them.
std::string formatLocaleDateTimeSkeleton(std::int64_t epochMilliseconds, std::string_view localeIdentifier,
                                         std::string_view skeleton, std::string_view timeZoneIdentifier = {});

}  // namespace tessaril
