/*
 * Turns the EXIF capture time of a photo into milliseconds since 1970. readImageCaptureDate pulls
 * the text fields out with Exiv2, trims their padding and passes them to parseExifDateTime, which
 * checks layout and ranges before doing arithmetic. With an offset the result comes from pure
 * calendar arithmetic; without one, mktime applies the local zone. Failures end as an empty
 * optional, so callers cannot tell a missing field from a malformed one.
 */
#include "vault/index/ImageCaptureDate.hpp"

#include <exiv2/exiv2.hpp>

#include <cctype>
#include <ctime>
#include <mutex>
#include <string>

namespace tessaril {
namespace {

void prepareExiv2() {
    static std::once_flag once;
    // Exiv2's settings are process-wide. If the set-up throws, call_once leaves the flag unset and
    // the next call tries again.
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        // Turns on reading of BMFF containers such as HEIC and AVIF.
        Exiv2::enableBMFF(true);
        // The XMP toolkit's lazy start-up is not thread-safe; readers may run on several threads.
        Exiv2::XmpParser::initialize();
    });
}

// EXIF text values are often padded with NULs or spaces.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\0' || std::isspace(static_cast<unsigned char>(text.back()))))
        text.remove_suffix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    return text;
}

// Accepts exactly the given number of digits, with no sign or blank; value is meaningful only when
// this returns true.
bool readNumber(std::string_view text, std::size_t position, std::size_t digits, int& value) {
    if (position + digits > text.size()) return false;
    value = 0;
    for (std::size_t i = position; i < position + digits; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day last. For 2024-03-01: era 5, year of
    // era 24, day of year 0, day of era 8766, result 730485 + 8766 - 719468 = 19783.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    // For months after February the -3 wraps in unsigned arithmetic and still yields 0 for March;
    // January gives 10.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// "±HH:MM", "±HH:MM:SS" or "Z" to seconds east of UTC.
std::optional<int> parseOffset(std::string_view text) {
    if (text == "Z") return 0;
    // Fixing the length first makes the index accesses below valid.
    if (text.size() != 6 && text.size() != 9) return std::nullopt;
    if (text[0] != '+' && text[0] != '-') return std::nullopt;
    int hours = 0, minutes = 0, seconds = 0;
    if (!readNumber(text, 1, 2, hours) || text[3] != ':' || !readNumber(text, 4, 2, minutes)) return std::nullopt;
    if (text.size() == 9 && (text[6] != ':' || !readNumber(text, 7, 2, seconds))) return std::nullopt;
    if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
    const int total = hours * 3600 + minutes * 60 + seconds;
    return text[0] == '-' ? -total : total;
}

}  // namespace

std::optional<std::int64_t> parseExifDateTime(std::string_view dateTime, std::optional<std::string_view> offset) {
    // yyyy:MM:dd HH:mm:ss
    if (dateTime.size() != 19 || dateTime[4] != ':' || dateTime[7] != ':' || dateTime[10] != ' ' ||
        dateTime[13] != ':' || dateTime[16] != ':')
        return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readNumber(dateTime, 0, 4, year) || !readNumber(dateTime, 5, 2, month) ||
        !readNumber(dateTime, 8, 2, day) || !readNumber(dateTime, 11, 2, hour) ||
        !readNumber(dateTime, 14, 2, minute) || !readNumber(dateTime, 17, 2, second))
        return std::nullopt;
    // The month is checked first because daysInMonth indexes its table with it. 2023:02:29 is
    // refused, 2024:02:29 passes, and so is a leap second of 60 refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;

    if (offset) {
        const auto offsetSeconds = parseOffset(*offset);
        if (!offsetSeconds) return std::nullopt;
        // The offset is subtracted because it counts east of UTC: 12:00 at +09:00 is 03:00 UTC.
        const std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                                         86400 +
                                     hour * 3600 + minute * 60 + second - *offsetSeconds;
        return seconds * 1000;
    }

    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime work out whether daylight saving time applied on that date.
    local.tm_isdst = -1;
    tzset();
    const std::time_t seconds = std::mktime(&local);
    // -1 is mktime's error value but also the real second before the epoch, which falls in 1969 or
    // 1970 depending on the zone.
    if (seconds == static_cast<std::time_t>(-1) && !(year == 1969 || year == 1970)) return std::nullopt;
    return static_cast<std::int64_t>(seconds) * 1000;
}

std::optional<std::int64_t> readImageCaptureDate(const std::filesystem::path& file) {
    try {
        prepareExiv2();
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
        // A FileIo of our own: the path-taking factory would also accept remote URLs.
        Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(file.string()));
        auto image = Exiv2::ImageFactory::open(std::move(io));
        if (!image.get()) return std::nullopt;
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        const auto original = exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
        if (original == exif.end()) return std::nullopt;
        const std::string dateTime = original->toString();
        const auto offsetEntry = exif.findKey(Exiv2::ExifKey("Exif.Photo.OffsetTimeOriginal"));
        if (offsetEntry != exif.end()) {
            const std::string offset = offsetEntry->toString();
            return parseExifDateTime(trimmed(dateTime), trimmed(offset));
        }
        return parseExifDateTime(trimmed(dateTime), std::nullopt);
    } catch (...) {
        // Exiv2 reports unreadable files by throwing; this keeps the header's promise.
        return std::nullopt;
    }
}

}  // namespace tessaril
