/*
 * Converts an internet date-time string to whole milliseconds since 1970-01-01 UTC, using integers
 * only. parseInternetDateTime moves one position through the text with small readers that advance
 * it only on success, checks the ranges, and then does the calendar arithmetic.
 * parseAssistantTimestamp applies it to a JSON value and tells a value that is not a string
 * (nullopt) from a malformed string (an exception).
 */
#include "assistant/tools/AssistantTimestamp.hpp"

namespace tessaril::assistant {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day at the very end; January and February
    // therefore belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too: year -1 gives era -1, where plain division would give 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // March counts as month 0 and February as 11. For April the month part is (153 * 1 + 2) / 5 =
    // 31, the days of March.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01 the era is 4 and the day of the era 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Reads exactly `count` ASCII digits at `position`.
bool readDigits(std::string_view text, std::size_t& position, std::size_t count, int& value) {
    if (position + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[position + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    position += count;
    return true;
}

bool expect(std::string_view text, std::size_t& position, char c) {
    if (position >= text.size() || text[position] != c) return false;
    ++position;
    return true;
}

}  // namespace

std::optional<std::int64_t> parseInternetDateTime(std::string_view text) {
    std::size_t p = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, p, 4, year) || !expect(text, p, '-') || !readDigits(text, p, 2, month) ||
        !expect(text, p, '-') || !readDigits(text, p, 2, day) || !expect(text, p, 'T') ||
        !readDigits(text, p, 2, hour) || !expect(text, p, ':') || !readDigits(text, p, 2, minute) ||
        !expect(text, p, ':') || !readDigits(text, p, 2, second))
        return std::nullopt;
    // The month is tested first because daysInMonth uses it as a table index. A leap second
    // written as 60 is rejected.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;

    // Fractional seconds: the first three digits count; a further non-zero digit matters only for the
    // truncation of a time before 1970.
    std::int64_t fractionMs = 0;
    bool fractionBeyondMs = false;
    if (p < text.size() && text[p] == '.') {
        ++p;
        const std::size_t start = p;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
            const std::size_t index = p - start;
            if (index < 3) fractionMs = fractionMs * 10 + (text[p] - '0');
            else if (text[p] != '0') fractionBeyondMs = true;
            ++p;
        }
        const std::size_t digits = p - start;
        if (digits == 0) return std::nullopt;
        // Pads short fractions: ".5" was read as 5 and becomes 500.
        for (std::size_t i = digits; i < 3; ++i) fractionMs *= 10;
    }

    std::int64_t offsetSeconds = 0;
    // The zone is required, as a time without one names no single instant.
    if (p >= text.size()) return std::nullopt;
    if (text[p] == 'Z') {
        ++p;
    } else if (text[p] == '+' || text[p] == '-') {
        const int sign = text[p] == '-' ? -1 : 1;
        ++p;
        int offsetHours = 0, offsetMinutes = 0;
        if (!readDigits(text, p, 2, offsetHours) || !expect(text, p, ':') || !readDigits(text, p, 2, offsetMinutes))
            return std::nullopt;
        if (offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    } else {
        return std::nullopt;
    }
    if (p != text.size()) return std::nullopt;

    const std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 hour * 3600 + minute * 60 + second - offsetSeconds;
    std::int64_t milliseconds = seconds * 1000 + fractionMs;
    // Truncation toward zero: before 1970 a fraction below a millisecond moves the value up.
    if (milliseconds < 0 && fractionBeyondMs) milliseconds += 1;
    return milliseconds;
}

std::optional<std::int64_t> parseAssistantTimestamp(const AIJSON& value) {
    const std::string* text = value.stringValue();
    if (!text) return std::nullopt;
    auto parsed = parseInternetDateTime(*text);
    if (!parsed) throw InvalidAssistantTimestamp();
    return parsed;
}

}  // namespace tessaril::assistant
