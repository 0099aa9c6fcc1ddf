// Dates and times as a locale writes them, with the formatter kept per thread between calls.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "localization/DateTimeText.hpp"

namespace tessaril {
namespace {

TEST(DateTimeText, StylesZonesAndTheHostZoneFollowTZ) {
    constexpr std::int64_t noonUTC = 12LL * 3600 * 1000;
    EXPECT_EQ(formatLocaleDateTime(noonUTC, "en-US", DateTimeStyle::none, DateTimeStyle::none), "");
    EXPECT_EQ(formatLocaleDateTime(noonUTC, "en-US", DateTimeStyle::shortStyle, DateTimeStyle::none, "UTC"), "1/1/70");
    const auto tokyo =
        formatLocaleDateTime(noonUTC, "en-US", DateTimeStyle::none, DateTimeStyle::shortStyle, "Asia/Tokyo");
    EXPECT_NE(tokyo.find("9:00"), std::string::npos) << tokyo;
    EXPECT_NE(formatLocaleDateTime(noonUTC, "zh-Hans", DateTimeStyle::mediumStyle, DateTimeStyle::none, "UTC")
                  .find("1970年1月1日"),
              std::string::npos);

    // The system's zone is read again when TZ changes, though the formatter is kept.
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    setenv("TZ", "UTC", 1);
    const auto utc = formatLocaleDateTime(noonUTC, "en-US", DateTimeStyle::none, DateTimeStyle::shortStyle);
    setenv("TZ", "Asia/Tokyo", 1);
    const auto host = formatLocaleDateTime(noonUTC, "en-US", DateTimeStyle::none, DateTimeStyle::shortStyle);
    if (previous) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    EXPECT_NE(utc.find("12:00"), std::string::npos) << utc;
    EXPECT_EQ(host, tokyo);
}

// The root locale (what ICU makes of empty locale variables, "und", or an empty tag) would write
// "2026 M12 31 00:40": it is read as en-US, as is a tag that does not parse. The locale of a "C" session
// (en_US_POSIX) and real locales keep their own forms.
TEST(DateTimeText, NeutralLocalesWriteAsEnglishUS) {
    constexpr std::int64_t moment = 1'798'677'611'000;  // 2026-12-31 00:40:11 UTC
    const auto us = formatLocaleDateTime(moment, "en-US", DateTimeStyle::mediumStyle, DateTimeStyle::shortStyle, "UTC");
    EXPECT_EQ(us, "Dec 31, 2026, 12:40\u202fAM");
    for (const char* tag : {"en-US-u-va-posix", "en-US-POSIX", "", "und", "root", "%%"}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(formatLocaleDateTime(moment, tag, DateTimeStyle::mediumStyle, DateTimeStyle::shortStyle, "UTC"), us);
    }
    EXPECT_EQ(formatLocaleDateTime(moment, "en-GB", DateTimeStyle::mediumStyle, DateTimeStyle::none, "UTC"),
              "31 Dec 2026");
    EXPECT_EQ(formatLocaleDateTime(moment, "zh-Hans", DateTimeStyle::mediumStyle, DateTimeStyle::none, "UTC"),
              "2026年12月31日");
}

}  // namespace
}  // namespace tessaril
