// Dates and times of day: relative days, weeks, months and years, calendar dates in Chinese and English,
// recent periods counted in hours or days, the date field a phrase refers to and the period of the day.

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "index/query/QueryParseState_impl.hpp"
#include "index/query/QueryPlanJSON.hpp"

namespace tessaril {
namespace {

using Q = QueryPlanV1;
using namespace query;

// The steps that startOfUnit and addUnits understand. A week has no calendar field of its own
// there: it is handled as seven days counted from the calendar's first weekday.
enum class Unit { day, week, month, year };

// One phrase as a recipe for relativeTableRange. For kind 0 the range starts `offset` units from
// the start of the current unit and lasts `count` units. For kinds 1 and 2 the offset picks the
// week and the day inside it is fixed by the kind.
struct RelativePhrase {
    Unit unit;
    int offset;
    int count;
    int kind;  // 0 plain, 1 weekend, 2 Friday, 3 tenth day of the month, 4 first quarter, 5 April of next year
    // Hours narrow the range to part of its first day, and only when both are set; -1 keeps whole
    // days. endHour may pass 23 to reach into the next day: 30 is 06:00 on the following morning.
    int startHour = -1;
    int endHour = -1;
};

// Built once, on first use. Keys are stored in lower case, so a lookup must lowercase its phrase
// too. tablePattern takes its alternatives from these same keys, so an entry added here is also
// recognised in queries. emplace keeps the first value when a phrase is listed twice.
const std::map<std::string, RelativePhrase, std::less<>>& relativeDatePhrases() {
    static const auto table = [] {
        std::map<std::string, RelativePhrase, std::less<>> map;
        const auto add = [&](std::initializer_list<const char*> phrases, RelativePhrase value) {
            for (const char* phrase : phrases) map.emplace(lowercased(phrase), value);
        };
        add({"今天", "今日", "today"}, {Unit::day, 0, 1, 0});
        add({"昨天", "昨日", "尋日", "yesterday"}, {Unit::day, -1, 1, 0});
        add({"前天", "前日", "兩日前", "the day before yesterday"}, {Unit::day, -2, 1, 0});
        add({"明天", "明日", "聽日", "tomorrow"}, {Unit::day, 1, 1, 0});
        add({"后天", "後日"}, {Unit::day, 2, 1, 0});
        add({"大前天"}, {Unit::day, -3, 1, 0});
        add({"这周", "这一周", "本周", "這週", "這一周", "今個星期", "本週", "這禮拜", "這個禮拜", "這星期", "this week",
             "current week"},
            {Unit::week, 0, 1, 0});
        add({"上周", "上週", "last week", "past week", "previous week"}, {Unit::week, -1, 1, 0});
        add({"下周", "下週", "下禮拜", "next week", "the following week", "coming week"}, {Unit::week, 1, 1, 0});
        // Ends where the current week begins, so the running week is left out. Submitted on
        // Wednesday 15 May 2024, it covers 29 April 00:00 up to 13 May 00:00.
        add({"上两周", "上二周", "上兩週", "上二週", "last two weeks"}, {Unit::week, -2, 2, 0});
        add({"这周末", "本周末", "这个周末", "這週末", "這個週末", "this weekend"}, {Unit::week, 0, 1, 1});
        add({"下周末"}, {Unit::week, 1, 1, 1});
        // Saturday and Sunday of the week before the current Monday-based one.
        add({"this past weekend"}, {Unit::week, -1, 1, 1});
        add({"本周五", "this friday"}, {Unit::week, 0, 1, 2});
        add({"上月", "上个月"}, {Unit::month, -1, 1, 0});
        add({"下月", "下个月", "下個月", "next month"}, {Unit::month, 1, 1, 0});
        add({"这个月", "本月", "這個月", "this month"}, {Unit::month, 0, 1, 0});
        add({"上两个月", "上二个月", "前两个月", "前二个月", "前两月", "上兩個月", "上二個月", "前兩個月", "前二個月", "前兩月",
             "last two months"},
            {Unit::month, -2, 2, 0});
        add({"去年", "上年", "last year"}, {Unit::year, -1, 1, 0});
        add({"今年", "this year", "current year"}, {Unit::year, 0, 1, 0});
        add({"明年", "下年", "next year"}, {Unit::year, 1, 1, 0});
        // The three "ago" phrases name a single day, not a period: the day 14, 7 or 21 days before
        // the submission day.
        add({"a fortnight ago"}, {Unit::day, -14, 1, 0});
        add({"a week ago"}, {Unit::day, -7, 1, 0});
        add({"three weeks ago"}, {Unit::day, -21, 1, 0});
        // Runs over midnight: 18:00 yesterday to 06:00 today, since hour 30 is counted from the
        // start of yesterday.
        add({"last night", "yesterday evening", "昨晚"}, {Unit::day, -1, 1, 0, 18, 30});
        add({"late last night"}, {Unit::day, -1, 1, 0, 22, 30});
        add({"this morning"}, {Unit::day, 0, 1, 0, 6, 12});
        add({"this evening"}, {Unit::day, 0, 1, 0, 18, 22});
        add({"tonight", "今晚", "今夜"}, {Unit::day, 0, 1, 0, 18, 30});
        add({"今天下午", "這個下午", "this afternoon"}, {Unit::day, 0, 1, 0, 12, 18});
        add({"本月十日"}, {Unit::month, 10, 1, 3});
        add({"今年第一季度"}, {Unit::year, 0, 1, 4});
        // Anchored at the start of the current year; kind 5 then goes 15 months forward, which is
        // 1 April of the next year.
        add({"明年四月"}, {Unit::year, 0, 1, 5});
        return map;
    }();
    return table;
}

// A simpler recipe for relativeCalendarRange: `count` whole units, starting `offset` units from
// the current one, without special kinds or hours.
struct GenericPhrase {
    Unit unit;
    int offset;
    int count;
};

// Fallback for phrases that relativeDatePhrases lacks, such as 上星期 or 后年. Several keys stand in
// both tables; for those the other table answers first in runDateStage, with weeks from Monday,
// whereas this one follows the calendar's own first weekday. Keys are stored as written here, so
// English ones must be in lower case with single spaces, the form relativeCalendarRange looks up.
const std::map<std::string, GenericPhrase, std::less<>>& genericPhrases() {
    static const auto table = [] {
        std::map<std::string, GenericPhrase, std::less<>> map;
        const auto add = [&](std::initializer_list<const char*> phrases, GenericPhrase value) {
            for (const char* phrase : phrases) map.emplace(phrase, value);
        };
        add({"今年", "this year"}, {Unit::year, 0, 1});
        add({"去年", "last year"}, {Unit::year, -1, 1});
        add({"明年", "next year"}, {Unit::year, 1, 1});
        add({"后年", "後年"}, {Unit::year, 2, 1});
        add({"上两周", "上兩周", "上二周", "上2周", "上两週", "上兩週", "上二週", "上2週", "上两星期", "上兩星期", "上二星期",
             "上2星期", "上两礼拜", "上兩禮拜", "last two weeks"},
            {Unit::week, -2, 2});
        add({"上周", "上週", "上星期", "上礼拜", "上禮拜", "last week"}, {Unit::week, -1, 1});
        add({"下周", "下週", "下星期", "下礼拜", "下禮拜", "next week"}, {Unit::week, 1, 1});
        add({"这周", "這週", "这星期", "這星期", "这礼拜", "這禮拜", "本周", "本週", "this week"}, {Unit::week, 0, 1});
        return map;
    }();
    return table;
}

// The table phrases as one alternation, longer first, ASCII phrases as whole words.
const std::string& tablePattern() {
    // The order matters because a regex alternation takes the first alternative that fits. With 今天
    // ahead of 今天下午, the match would stop after 今天 and the 12 to 18 hours of the longer entry
    // would be lost.
    static const std::string pattern = [] {
        std::set<std::string> phrases;
        for (const auto& [phrase, value] : relativeDatePhrases()) phrases.insert(phrase);
        std::string out;
        for (const auto& fragment : QueryPlanBuilderV1::lexiconPatterns(QueryPlanBuilderV1::longestFirst(phrases))) {
            if (!out.empty()) out += "|";
            out += fragment;
        }
        return out;
    }();
    return pattern;
}

// Reads the word captured in front of a relative phrase. Lowercased because the English forms can
// be typed in any case. An empty or unknown word gives nullopt, which runDateStage turns into
// DateField::any.
std::optional<Q::DateField> prefixField(const std::string& word) {
    static const std::map<std::string, Q::DateField, std::less<>> table = {
        {"创建", Q::DateField::createdAt},   {"created", Q::DateField::createdAt},  {"修改", Q::DateField::modifiedAt},
        {"modified", Q::DateField::modifiedAt}, {"导入", Q::DateField::importedAt}, {"imported", Q::DateField::importedAt},
        {"拍摄", Q::DateField::capturedAt},  {"拍的", Q::DateField::capturedAt},   {"拍下的", Q::DateField::capturedAt},
        {"captured", Q::DateField::capturedAt}, {"taken", Q::DateField::capturedAt}};
    const auto found = table.find(lowercased(word));
    return found == table.end() ? std::nullopt : std::optional(found->second);
}

// The Chinese words alone, for absolute dates and for field words standing by themselves. The keys
// carry no 于, so a caller whose pattern can include it strips it first with withoutYu.
std::optional<Q::DateField> absoluteField(const std::string& word) {
    static const std::map<std::string, Q::DateField, std::less<>> table = {
        {"创建", Q::DateField::createdAt},  {"修改", Q::DateField::modifiedAt}, {"导入", Q::DateField::importedAt},
        {"拍摄", Q::DateField::capturedAt}, {"拍的", Q::DateField::capturedAt}, {"拍下的", Q::DateField::capturedAt}};
    const auto found = table.find(word);
    return found == table.end() ? std::nullopt : std::optional(found->second);
}

// The keys repeat the alternation runDateStage searches for. A word added to just one of the two
// has no effect: it is either never matched or matched without a period. Some words share a
// period, such as 傍晚 and 黄昏.
std::optional<Q::DayPeriod> dayPeriod(const std::string& word) {
    static const std::map<std::string, Q::DayPeriod, std::less<>> table = {
        {"凌晨", Q::DayPeriod::dawn},  {"清晨", Q::DayPeriod::earlyMorning}, {"早上", Q::DayPeriod::morning},
        {"上午", Q::DayPeriod::forenoon}, {"中午", Q::DayPeriod::noon},       {"下午", Q::DayPeriod::afternoon},
        {"傍晚", Q::DayPeriod::dusk},  {"黄昏", Q::DayPeriod::dusk},         {"晚上", Q::DayPeriod::evening},
        {"夜间", Q::DayPeriod::night}, {"夜里", Q::DayPeriod::night},        {"深夜", Q::DayPeriod::lateNight},
        {"白天", Q::DayPeriod::daytime}};
    const auto found = table.find(word);
    return found == table.end() ? std::nullopt : std::optional(found->second);
}

// --- calendar arithmetic ----------------------------------------------------------------------------------

std::unique_ptr<icu::Calendar> makeCalendar(const QueryCalendar& calendar, std::optional<int> firstWeekday) {
    const std::string& id = calendar.timeZoneID;
    // ICU hands back a new zone object here, and the calendar constructor below adopts it, so it
    // must not be deleted in this function. An ID that ICU does not know yields its unknown zone,
    // which behaves like GMT, rather than null.
    icu::TimeZone* zone = icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size()))));
    UErrorCode status = U_ZERO_ERROR;
    auto result = std::make_unique<icu::GregorianCalendar>(zone, icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) return nullptr;
    // ICU numbers weekdays from Sunday = 1 to Saturday = 7; the clamp keeps an out-of-range
    // setting from reaching the calendar. An explicit firstWeekday argument overrides the user's
    // calendar.
    const int first = std::clamp(firstWeekday.value_or(calendar.firstWeekday), 1, 7);
    result->setFirstDayOfWeek(static_cast<UCalendarDaysOfWeek>(first));
    // Decides what a wall time means when clocks change. A time that occurs twice is its first
    // occurrence; one that is skipped becomes the next valid time. This matters for midnight
    // itself: where clocks jump from 00:00 to 01:00, that day starts at 01:00 instead of falling
    // into the day before.
    result->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    result->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    return result;
}

// ICU dates are milliseconds since 1970 held in a double; anything finer than a millisecond is
// dropped.
UDate toUDate(std::chrono::system_clock::time_point at) {
    return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

// Rounds down, also before 1970: -1500 ms becomes -2 s, where a plain cast would give -1.
std::int64_t floorSeconds(UDate date) { return static_cast<std::int64_t>(std::floor(date / 1000.0)); }

// Only sets fields; the calendar works out the new instant at the next getTime. The milliseconds
// have to go as well, or the start of a day would keep the fraction of the submission time.
void setMidnight(icu::Calendar& cal) {
    cal.set(UCAL_HOUR_OF_DAY, 0);
    cal.set(UCAL_MINUTE, 0);
    cal.set(UCAL_SECOND, 0);
    cal.set(UCAL_MILLISECOND, 0);
}

// Moves `cal` to `at` and back to local midnight at the start of its day, week, month or year.
// Whatever the calendar held before is overwritten. ICU calls do nothing once `status` holds a
// failure, so the single check at the end covers them all.
std::optional<UDate> startOfUnit(icu::Calendar& cal, UDate at, Unit unit) {
    UErrorCode status = U_ZERO_ERROR;
    cal.setTime(at, status);
    switch (unit) {
        case Unit::day: break;
        case Unit::week: {
            const int weekday = cal.get(UCAL_DAY_OF_WEEK, status);
            // Days since the week began. With Monday (2) first, Wednesday (4) gives 2 and Sunday
            // (1) gives (1 - 2 + 7) % 7 = 6; without the 7 Sunday would come out negative and move
            // the date forward.
            const int back = (weekday - static_cast<int>(cal.getFirstDayOfWeek(status)) + 7) % 7;
            cal.add(UCAL_DATE, -back, status);
            break;
        }
        case Unit::month: cal.set(UCAL_DATE, 1); break;
        case Unit::year: cal.set(UCAL_DAY_OF_YEAR, 1); break;
    }
    setMidnight(cal);
    const UDate start = cal.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return start;
}

// Steps by calendar fields rather than by fixed seconds, so local midnight stays local midnight
// even when a day lasts 23 or 25 hours. Negative amounts go back. ICU shortens a day that the
// target month lacks (31 January plus a month is the end of February); callers here avoid that by
// adding months and years to the first of a month.
std::optional<UDate> addUnits(icu::Calendar& cal, UDate from, Unit unit, int amount) {
    UErrorCode status = U_ZERO_ERROR;
    cal.setTime(from, status);
    switch (unit) {
        case Unit::day: cal.add(UCAL_DATE, amount, status); break;
        case Unit::week: cal.add(UCAL_DATE, amount * 7, status); break;
        case Unit::month: cal.add(UCAL_MONTH, amount, status); break;
        case Unit::year: cal.add(UCAL_YEAR, amount, status); break;
    }
    const UDate result = cal.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return result;
}

// The instant at `hour` (may exceed 23) counted from the day of `day`.
std::optional<UDate> atHour(icu::Calendar& cal, UDate day, int hour) {
    UErrorCode status = U_ZERO_ERROR;
    cal.setTime(day, status);
    // Splits the hour into days and a time of day: 30 is one day on and 06:00. Setting the hour
    // instead of adding 30 hours keeps the wall-clock time right across a clock change.
    cal.add(UCAL_DATE, hour / 24, status);
    cal.set(UCAL_HOUR_OF_DAY, hour % 24);
    cal.set(UCAL_MINUTE, 0);
    cal.set(UCAL_SECOND, 0);
    cal.set(UCAL_MILLISECOND, 0);
    const UDate result = cal.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return result;
}

// Writes both ends as local time with the UTC offset valid at each instant, so the two offsets can
// differ when clocks change in between. In the calendar ranges `to` is the start of the following
// period, not the last second of this one.
Q::DateRange makeRange(Q::DateField field, UDate from, UDate to, const QueryCalendar& calendar) {
    return {field, QueryPlanBuilderV1::internetDateTime(floorSeconds(from), calendar),
            QueryPlanBuilderV1::internetDateTime(floorSeconds(to), calendar)};
}

// The limit of nine digits keeps std::stoi within int, and the empty check keeps it from throwing,
// so callers may convert without further tests.
bool isDecimal(std::string_view text) {
    return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes exactly one character. 两 counts as 2 beside 二, and 〇 as 0 beside 零; ASCII digits are not
// handled here.
std::optional<int> chineseDigit(const std::string& character) {
    static const std::map<std::string, int, std::less<>> digits = {
        {"零", 0}, {"〇", 0}, {"一", 1}, {"二", 2}, {"两", 2}, {"三", 3}, {"四", 4},
        {"五", 5}, {"六", 6}, {"七", 7}, {"八", 8}, {"九", 9}};
    const auto found = digits.find(character);
    return found == digits.end() ? std::nullopt : std::optional(found->second);
}

// Stops at 千, so the largest number that can be spelled with these units is 9999.
std::optional<int> chineseUnit(const std::string& character) {
    if (character == "十") return 10;
    if (character == "百") return 100;
    if (character == "千") return 1000;
    return std::nullopt;
}

// Whole words from 一 to 十二. absoluteDateRange uses it for days and for the tens and ones of a day
// as well, which is why it checks there that a part does not exceed 9.
std::optional<int> chineseMonthWord(std::string_view word) {
    static const std::map<std::string, int, std::less<>> months = {
        {"一", 1}, {"二", 2}, {"两", 2}, {"三", 3}, {"四", 4},  {"五", 5},   {"六", 6},
        {"七", 7}, {"八", 8}, {"九", 9}, {"十", 10}, {"十一", 11}, {"十二", 12}};
    const auto found = months.find(word);
    return found == months.end() ? std::nullopt : std::optional(found->second);
}

// Compares just the first three letters, so Sep, Sept and September all give 9. It would accept
// any word with such a beginning; the month pattern in runDateStage limits what arrives here.
std::optional<int> englishMonth(std::string_view name) {
    if (name.size() < 3) return std::nullopt;
    static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string prefix = lowercased(name.substr(0, 3));
    for (int i = 0; i < 12; ++i)
        if (prefix == names[i]) return i + 1;
    return std::nullopt;
}

}  // namespace

// Formats an instant as local date and time followed by its UTC offset, with "Z" for offset zero.
// A London time therefore ends in Z in winter and in +01:00 in summer.
std::string QueryPlanBuilderV1::internetDateTime(std::int64_t seconds, const QueryCalendar& calendar) {
    const std::string& id = calendar.timeZoneID;
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))));
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // `false` says that the given time is UTC, not local. The standard offset and the daylight
    // saving part come back separately in milliseconds. If the call fails, the time is written as
    // UTC.
    zone->getOffset(static_cast<UDate>(seconds) * 1000.0, false, raw, dst, status);
    const std::int64_t offset = U_SUCCESS(status) ? (raw + dst) / 1000 : 0;
    const std::int64_t local = seconds + offset;
    // Floor division, because C++ rounds towards zero. For local = -1 it gives day -1 and
    // secondOfDay 86399, which is 23:59:59 on 31 December 1969.
    std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    const std::int64_t secondOfDay = local - days * 86400;
    // Civil date from days since 1970 (proleptic Gregorian).
    days += 719468;
    // After the shift, days count from 1 March of year 0, in eras of 400 years or 146097 days.
    // Years that begin in March have the leap day at their end, so month lengths follow one
    // formula. Day 0 of 1970 becomes 719468: era 4, doe 135080, yoe 369, doy 306.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March = 0, so 10 and 11 are January and February and belong to the
    // next calendar year. For 1 January 1970: mp 10 gives month 1, day 306 - 306 + 1 = 1 and year
    // 369 + 1600 + 1 = 1970.
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(year), month, day,
                  static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                  static_cast<long long>(secondOfDay % 60));
    std::string text = buffer;
    if (offset == 0) return text + "Z";
    // The sign is printed separately so that hours and minutes are both taken from a positive
    // number: -12600 seconds becomes -03:30.
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", offset < 0 ? '-' : '+', static_cast<long long>(magnitude / 3600),
                  static_cast<long long>(magnitude / 60 % 60));
    return text + buffer;
}

// Turns a table phrase into a range around the submission time. It finds the start of the current
// unit, steps to the phrase's days according to its kind and then narrows them to hours if the
// entry has any. nullopt for a phrase outside the table lets runDateStage go on to
// relativeCalendarRange.
std::optional<Q::DateRange> QueryPlanBuilderV1::relativeTableRange(std::string_view phrase, Q::DateField field,
                                                                   const Context& context) {
    const auto& table = relativeDatePhrases();
    const auto entry = table.find(lowercased(phrase));
    if (entry == table.end()) return std::nullopt;
    const RelativePhrase& p = entry->second;
    // Weeks start on Monday here whatever the user's calendar says, because kinds 1 and 2 count
    // their days from Monday.
    auto cal = makeCalendar(context.calendar, UCAL_MONDAY);
    if (!cal) return std::nullopt;
    const auto s = startOfUnit(*cal, toUDate(context.submittedAt), p.unit);
    if (!s) return std::nullopt;
    std::optional<UDate> from, to;
    const auto plus = [&](UDate base, Unit unit, int amount) { return addUnits(*cal, base, unit, amount); };
    switch (p.kind) {
        case 0:
            from = plus(*s, p.unit, p.offset);
            to = plus(*s, p.unit, p.offset + p.count);
            break;
        case 1:
        case 2: {
            const auto start = plus(*s, p.unit, p.offset);
            if (!start) return std::nullopt;
            // From Monday 00:00, days 5 to 7 are Saturday and Sunday, and days 4 to 5 are Friday.
            from = plus(*start, Unit::day, p.kind == 1 ? 5 : 4);
            to = plus(*start, Unit::day, p.kind == 1 ? 7 : 5);
            break;
        }
        case 3:
            // `s` is the first of the month, so nine days on is the tenth.
            from = plus(*s, Unit::day, 9);
            to = plus(*s, Unit::day, 10);
            break;
        case 4:
            from = s;
            to = plus(*s, Unit::month, 3);
            break;
        case 5:
            from = plus(*s, Unit::month, 15);
            to = plus(*s, Unit::month, 16);
            break;
        default: return std::nullopt;
    }
    if (!from || !to) return std::nullopt;
    if (p.startHour >= 0 && p.endHour >= 0) {
        // Both hours count from the first day of the range, so that day is kept before `from` is
        // overwritten. For "last night" submitted on 15 May the day is 14 May, giving 14 May 18:00
        // to 15 May 06:00.
        const UDate day = *from;
        from = atHour(*cal, day, p.startHour);
        to = atHour(*cal, day, p.endHour);
        if (!from || !to) return std::nullopt;
    }
    return makeRange(field, *from, *to, context.calendar);
}

// Second attempt for a relative phrase, with the same arithmetic as kind 0 above. Runs of white
// space are folded into one space because the fallback pattern in runDateStage accepts several
// between English words while the keys have one.
std::optional<Q::DateRange> QueryPlanBuilderV1::relativeCalendarRange(std::string_view phrase, Q::DateField field,
                                                                      const Context& context) {
    const std::string key = replaceAll("\\s+", lowercased(phrase), " ");
    const auto& table = genericPhrases();
    const auto entry = table.find(key);
    if (entry == table.end()) return std::nullopt;
    auto cal = makeCalendar(context.calendar, std::nullopt);
    if (!cal) return std::nullopt;
    const auto s = startOfUnit(*cal, toUDate(context.submittedAt), entry->second.unit);
    if (!s) return std::nullopt;
    const auto from = addUnits(*cal, *s, entry->second.unit, entry->second.offset);
    const auto to = addUnits(*cal, *s, entry->second.unit, entry->second.offset + entry->second.count);
    if (!from || !to) return std::nullopt;
    return makeRange(field, *from, *to, context.calendar);
}

// Reads a count written either wholly in ASCII digits or wholly in Chinese numerals; a mixture
// gives nullopt. In 一百二十, 百 takes the pending 1 for 100 and 十 takes the 2 for 20, which makes 120.
// Zero is a valid result, so callers set their own lower limit.
std::optional<std::int64_t> QueryPlanBuilderV1::parseCount(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Fifteen digits always fit into 64 bits, so stoll cannot throw.
        if (text.size() > 15) return std::nullopt;
        return std::stoll(std::string(text));
    }
    std::int64_t total = 0;
    std::optional<int> pending;
    std::optional<int> lastUnit;
    for (const auto& character : graphemes(text)) {
        if (const auto digit = chineseDigit(character)) {
            // Zero is just a placeholder: 一百零五 skips it and gives 105. Directly after another
            // digit it is refused.
            if (*digit == 0) {
                if (pending) return std::nullopt;
                continue;
            }
            if (pending) return std::nullopt;
            pending = *digit;
        } else if (const auto unit = chineseUnit(character)) {
            // Units must get smaller from left to right, so 十百 is refused. A unit with no digit
            // before it counts once, which makes 十五 equal to 10 + 5.
            if (lastUnit && *unit >= *lastUnit) return std::nullopt;
            total += static_cast<std::int64_t>(pending.value_or(1)) * *unit;
            pending.reset();
            lastUnit = *unit;
        } else {
            return std::nullopt;
        }
    }
    return total + pending.value_or(0);
}

// Builds the range of a year, a month or a day, depending on how much was given. A month or day
// that is given but cannot be read makes the whole date fail instead of widening it to the year or
// month. An absent or unknown field word means DateField::any.
std::optional<Q::DateRange> QueryPlanBuilderV1::absoluteDateRange(std::string_view yearText,
                                                                  std::optional<std::string_view> monthText,
                                                                  std::optional<std::string_view> dayText,
                                                                  std::optional<std::string_view> fieldWord,
                                                                  const Context& context) {
    // Year.
    std::optional<int> year;
    {
        // A year comes either digit by digit, as in 2024 or 二〇二四, or spelled with units. Chinese
        // digits are first mapped to ASCII, so both digit forms end in the same conversion.
        std::string digits;
        bool allDigits = true;
        const auto characters = graphemes(yearText);
        for (const auto& character : characters) {
            if (const auto digit = chineseDigit(character)) digits += static_cast<char>('0' + *digit);
            else {
                digits += character;
                if (!(character.size() == 1 && character[0] >= '0' && character[0] <= '9')) allDigits = false;
            }
        }
        if (characters.size() == 4 && allDigits && isDecimal(digits)) {
            year = std::stoi(digits);
        } else if (yearText.find("千") != std::string_view::npos) {
            // In 两千零二十四, 千 turns the pending 2 into 2000, 十 turns the next 2 into 20, and the
            // final 4 is added after the loop: 2024. A unit without a digit counts once.
            int total = 0, pending = 0;
            bool ok = true;
            for (const auto& character : characters) {
                if (const auto digit = chineseDigit(character)) pending = *digit;
                else if (const auto unit = chineseUnit(character)) {
                    total += *unit * (pending <= 1 ? 1 : pending);
                    pending = 0;
                } else {
                    ok = false;
                    break;
                }
            }
            if (ok) year = total + pending;
        }
    }
    if (!year) return std::nullopt;
    // Month.
    std::optional<int> month;
    if (monthText) {
        if (isDecimal(*monthText)) month = std::stoi(std::string(*monthText));
        else if (const auto word = chineseMonthWord(*monthText)) month = word;
        else month = englishMonth(*monthText);
        if (!month) return std::nullopt;
    }
    // Day.
    std::optional<int> day;
    if (dayText) {
        if (isDecimal(*dayText)) {
            day = std::stoi(std::string(*dayText));
        } else if (const auto word = chineseMonthWord(*dayText)) {
            day = word;
        } else {
            // Days beyond 十二 are split at 十. 二十三 gives 2 and 3, so 23; in 十五 the empty left side
            // counts as 1; in 二十 the empty right side counts as 0. The character takes several
            // bytes in UTF-8, hence the size of the literal rather than 1.
            const auto at = dayText->find("十");
            if (at == std::string_view::npos) return std::nullopt;
            const auto before = dayText->substr(0, at), after = dayText->substr(at + std::string_view("十").size());
            const auto tens = before.empty() ? std::optional(1) : chineseMonthWord(before);
            const auto ones = after.empty() ? std::optional(0) : chineseMonthWord(after);
            if (!tens || !ones || *tens > 9 || *ones > 9) return std::nullopt;
            day = *tens * 10 + *ones;
        }
    }
    if (*year < 1000 || *year > 9999 || (month && (*month < 1 || *month > 12)) || (day && (*day < 1 || *day > 31)))
        return std::nullopt;
    auto cal = makeCalendar(context.calendar, std::nullopt);
    if (!cal) return std::nullopt;
    // A new calendar holds the current time. Without clear its milliseconds would stay in the
    // result, since set below does not touch them. ICU months start at 0.
    cal->clear();
    cal->set(*year, month.value_or(1) - 1, day.value_or(1), 0, 0, 0);
    UErrorCode status = U_ZERO_ERROR;
    const UDate start = cal->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    // The calendar is lenient and would turn 30 February 2023 into 2 March. Reading the fields
    // back and comparing them refuses such dates.
    if (cal->get(UCAL_YEAR, status) != *year || cal->get(UCAL_MONTH, status) + 1 != month.value_or(1) ||
        cal->get(UCAL_DATE, status) != day.value_or(1) || U_FAILURE(status))
        return std::nullopt;
    // The smallest part given sets the length: one day, one month or one year.
    const auto end = addUnits(*cal, start, day ? Unit::day : month ? Unit::month : Unit::year, 1);
    if (!end) return std::nullopt;
    const auto field = fieldWord ? absoluteField(std::string(*fieldWord)) : std::nullopt;
    return makeRange(field.value_or(Q::DateField::any), start, *end, context.calendar);
}

// A sliding window measured in seconds, not in calendar days: 7 days from 15 May 10:00:00 UTC
// start on 8 May at 10:00:00. The end is one second past the submission time, so the submission
// second itself falls before it. `count` is multiplied unchecked; recentPeriods limits it
// beforehand.
std::optional<Q::DateRange> QueryPlanBuilderV1::recentRange(std::int64_t count, std::string_view unitTarget,
                                                            Q::DateField field, const Context& context) {
    std::int64_t unitSeconds = 0;
    if (unitTarget == "hour") unitSeconds = 3600;
    else if (unitTarget == "day") unitSeconds = 86400;
    else return std::nullopt;
    const std::int64_t t = floorSeconds(toUDate(context.submittedAt));
    return Q::DateRange{field, internetDateTime(t - count * unitSeconds, context.calendar),
                        internetDateTime(t + 1, context.calendar)};
}

namespace query {
namespace {

const char* standAloneFieldPattern = "拍下的|拍的|拍摄(?:于)?|创建(?:于)?|修改(?:于)?|导入(?:于)?";

// Makes a stand-alone match such as 创建于 fit the keys of absoluteField.
std::string withoutYu(const std::string& text) { return replaceLiteral(text, "于", ""); }

// Handles recent periods, with a count or without one, using the words of the lexicon. It runs
// after the other date rules and does not replace a date they have set. The caller must have
// checked that `state.lexicon` is not null.
void recentPeriods(ParseState& state) {
    const SearchLexicon& lexicon = *state.lexicon;
    const std::string& prefix = lexicon.alternationPattern("relative_prefix");
    const std::string& unit = lexicon.alternationPattern("relative_unit");
    const std::string& field = lexicon.alternationPattern("relative_field");
    // A role without entries gives an empty alternation, which would match everywhere: rules built on one are
    // skipped (and an empty field alternation leaves the optional field out).
    if (prefix.empty()) return;
    std::string kinds = lexicon.alternationPattern("file_kind");
    const std::string& formats = lexicon.alternationPattern("file_format");
    if (!formats.empty()) kinds = kinds.empty() ? formats : kinds + "|" + formats;
    const std::string num = "(?:[0-9]{1,6}|[〇零一二两三四五六七八九十百千]{1,10})";
    // The empty group keeps the numbering: the field is group 2 after a count and a unit, and
    // group 0 without them, whether or not the lexicon has field words.
    const std::string fieldGroup = field.empty() ? "()" : "(" + field + ")?";

    std::optional<Match> withCount, withoutCount;
    if (!unit.empty())
        withCount = firstMatch("(?:" + prefix + ")\\s*(" + num + ")\\s*(" + unit + ")\\s*(?:以内|之内|以来|内|的)?\\s*" +
                                   fieldGroup,
                               state.working);
    // Without a count the prefix is accepted only in front of 的, a file kind or format, or the end
    // of the text. The look-ahead leaves that following word in place for later rules.
    if (!withCount)
        withoutCount = firstMatch("(?:" + prefix + ")\\s*(?:的)?\\s*" + fieldGroup + "(?=\\s*(?:的|" +
                                      (kinds.empty() ? std::string() : kinds + "|") + "$))",
                                  state.working);
    if (!withCount && !withoutCount) {
        // The prefix is followed by a number or field but fits neither form, for instance because
        // of an unknown unit. The user is asked and the text stays as it was.
        const std::string countOrField = field.empty() ? num : num + "|" + field;
        if (const auto loose = firstMatch("(?:" + prefix + ")\\s*(?:" + countOrField + ")\\s*[^，,。；;\\s]{0,6}", state.working))
            state.addConfirmation(loose->text, "最近时间的单位尚未支持；请使用小时或天");
        return;
    }
    const Match& match = withCount ? *withCount : *withoutCount;
    // The text in front is copied before the match is removed, because the field word is looked
    // for right before the period further down.
    const auto at = state.working.find(match.text);
    const std::string before = state.working.substr(0, at == std::string::npos ? 0 : at);
    bool rangeSet = false;
    if (state.filters.date) {
        state.addConfirmation(match.text, "不能同时指定绝对日期与最近时间范围");
    } else {
        // A period without a count means the last 7 days.
        const auto unitTarget = withCount ? lexicon.target(match.group(1), "relative_unit") : std::optional<std::string>("day");
        const auto count = withCount ? QueryPlanBuilderV1::parseCount(match.group(0)) : std::optional<std::int64_t>(7);
        const std::string fieldPhrase = withCount ? match.group(2) : match.group(0);
        Q::DateField dateField = Q::DateField::any;
        if (!fieldPhrase.empty())
            if (const auto target = lexicon.target(fieldPhrase, "relative_field"))
                dateField = fromRawValue<Q::DateField>(*target).value_or(Q::DateField::any);
        // Both limits are 3650 days: 87600 hours / 24. They also keep the multiplication in
        // recentRange small.
        const std::int64_t limit = unitTarget && *unitTarget == "hour" ? 87600 : 3650;
        std::optional<Q::DateRange> range;
        if (unitTarget && count && *count >= 1 && *count <= limit)
            range = QueryPlanBuilderV1::recentRange(*count, *unitTarget, dateField, state.context);
        if (range) {
            state.filters.date = range;
            rangeSet = true;
        } else {
            state.addConfirmation(match.text, "最近时间的数量或单位不合法");
        }
    }
    // Removed in every case, also after a refusal, so that the check for a second period at the
    // end does not find this one again.
    state.remove(match.text);
    if (rangeSet && !field.empty()) {
        // The `$` anchor accepts a field word only directly before the period. It fills in a
        // missing field; if the period already named a different one, that one stays and the user
        // is asked. The word is removed either way.
        if (const auto fieldBefore = firstMatch("(" + field + ")(?:于)?(?:\\s*the)?\\s*$", before)) {
            const auto target = lexicon.target(fieldBefore->group(0), "relative_field");
            const auto named = target ? fromRawValue<Q::DateField>(*target) : std::nullopt;
            if (named && *named != Q::DateField::any) {
                if (state.filters.date->field == Q::DateField::any) state.filters.date->field = *named;
                else if (state.filters.date->field != *named)
                    state.addConfirmation(fieldBefore->text, "同一时间范围指定了不同的日期字段");
                state.remove(trimmed(fieldBefore->text));
            }
        }
    }
    // The first period is gone by now, so a prefix that still matches belongs to a second one.
    if (const auto again = firstMatch(prefix, state.working))
        state.addConfirmation(again->text, "一次查询只能指定一个最近时间范围");
}

}  // namespace

// Applies the date rules in a fixed order, each on what the earlier ones left in `state.working`:
// relative phrases, absolute dates, recent periods, a lone field word and then the time of day.
// What is understood goes into the filters and is removed; what is recognised but not supported
// becomes a confirmation. In 昨天下午 the first rule takes 昨天 and the later one finds 下午.
void runDateStage(ParseState& state) {
    const auto& context = state.context;
    if (const auto m = firstMatch("\\b(?:end of the month|beginning of the month|by the end of month)\\b", state.working))
        state.addConfirmation(m->text, "请指定明确的日期范围");

    const std::string fieldPrefix = "(创建|修改|导入|拍摄|拍的|拍下的|\\b(?:created|modified|imported|captured|taken)\\b)";
    // The look-ahead stops a phrase from matching when more text narrows it: 本周 in 本周三, or 今年 in
    // 今年三月 or 今年春天. Otherwise the whole week or year would be taken and the rest left over.
    // Narrower phrases that have their own table entry, such as 本周五, still match because longer
    // ones come first.
    auto relative = firstMatch("(?:" + fieldPrefix + "(?:于)?\\s*)?(" + tablePattern() +
                                   ")(?![一二三四五六七八九十日天末初0-9]|\\s*的?\\s*(?:第?[一二三四1-4]季度|[一二三四五六七八九十]+月|"
                                   "春天|夏天|秋天|冬天))",
                               state.working);
    if (!relative)
        relative = firstMatch(
            "(?:" + fieldPrefix +
                "\\s*)?((?:上|下|这|這|本)(?:两|兩|二|2)?(?:周|週|星期|礼拜|禮拜)|今年|去年|明年|后年|後年|\\blast\\s+two\\s+weeks\\b|"
                "\\b(?:this|last|next)\\s+(?:year|week)\\b)(?![一二三四五六日天末初0-9]|\\s*的?\\s*(?:第?[一二三四1-4]季度|[一二三四五六七八九十]+"
                "月|春天|夏天|秋天|冬天))",
            state.working);
    if (relative) {
        const auto field = prefixField(relative->group(0)).value_or(Q::DateField::any);
        // The table with Monday weeks goes first; the calendar version is used for what it does
        // not know.
        auto range = QueryPlanBuilderV1::relativeTableRange(relative->group(1), field, context);
        if (!range) range = QueryPlanBuilderV1::relativeCalendarRange(relative->group(1), field, context);
        if (range) {
            state.filters.date = range;
            state.remove(relative->text);
        } else {
            state.addConfirmation(relative->text, "日期范围还不明确");
        }
    } else {
        // These patterns are wider than the calendar: the month accepts 0 and 13 to 19, the day up
        // to 99. absoluteDateRange refuses the impossible values, so the user gets a message about
        // an invalid date instead of having it overlooked.
        const std::string year = "(?:[0-9]{4}|[〇零一二三四五六七八九两十百千]{4,9})";
        const std::string month = "(?:1[0-9]|0?[0-9]|十[一二三四五六七八九]?|[一二三四五六七八九]|两)";
        const std::string day = "(?:[0-9]{1,2}|[二三]?十[一二三四五六七八九]?|[一二三四五六七八九])";
        const std::string dayPart = "(?:的)?(?:(" + day + ")(?:日|号))?";
        const std::string monthNames =
            "(January|February|March|April|May|June|July|August|September|October|November|December|Jan|Feb|Mar|Apr|Jun|"
            "Jul|Aug|Sep|Sept|Oct|Nov|Dec)";
        const std::string fieldWords = "(创建|修改|导入|拍摄|拍的|拍下的)?";
        struct Form {
            std::string pattern;
            int year, month, day, field;  // group numbers (1-based), 0 for none
        };
        // The first form that matches decides, so the detailed ones stand first. With the
        // year-only form ahead, 2024年5月 would become all of 2024 and leave 5月 behind. The loop
        // also ends after an invalid date, so 2024年13月 is not read again as the plain year.
        const std::vector<Form> forms = {
            {"(创建|修改|导入|拍摄)(?:于|在|时间是|日期是)?\\s*(" + year + ")年(?:的)?(" + month + ")月(?:份)?" + dayPart + "(?:的)?",
             2, 3, 4, 1},
            {"(" + year + ")年(?:的)?(" + month + ")月(?:份)?" + dayPart + "(?:的)?" + fieldWords, 1, 2, 3, 4},
            {"([0-9]{4})[ .,-]+" + monthNames + "(?:的)?" + fieldWords, 1, 2, 0, 3},
            {monthNames + "[ .,-]+([0-9]{4})(?:年)?(?:的)?" + fieldWords, 2, 1, 0, 3},
            {"(创建|修改|导入|拍摄)(?:于|在|时间是|日期是)?\\s*(" + year + ")年(?:的)?", 2, 0, 0, 1},
            {"(" + year + ")年(?:的)?" + fieldWords, 1, 0, 0, 2},
        };
        bool formMatched = false;
        for (const auto& form : forms) {
            const auto m = firstMatch(form.pattern, state.working);
            if (!m) continue;
            formMatched = true;
            // Form counts groups from 1 and Match from 0. An empty group is an optional part that
            // did not occur and is passed on as absent.
            const auto group = [&](int number) -> std::optional<std::string> {
                if (number == 0) return std::nullopt;
                std::string text = m->group(static_cast<std::size_t>(number - 1));
                if (text.empty()) return std::nullopt;
                return text;
            };
            const auto yearText = group(form.year).value_or("");
            // These strings own the text that the string_views in the next call point to, so they
            // must live until it returns.
            const auto monthText = group(form.month), dayText = group(form.day), fieldText = group(form.field);
            const auto range = QueryPlanBuilderV1::absoluteDateRange(
                yearText, monthText ? std::optional<std::string_view>(*monthText) : std::nullopt,
                dayText ? std::optional<std::string_view>(*dayText) : std::nullopt,
                fieldText ? std::optional<std::string_view>(*fieldText) : std::nullopt, context);
            if (range) {
                state.filters.date = range;
                state.remove(m->text);
            } else {
                state.addConfirmation(m->text, "日期不合法");
            }
            break;
        }
        // 上个月 is a table phrase too, so this is reached when the look-ahead above turned it down,
        // for example before a numeral.
        if (!formMatched) {
            if (const auto m = firstMatch("上个月(?:的)?(创建|修改|导入|拍摄)?(?:过)?", state.working)) {
                auto cal = makeCalendar(context.calendar, std::nullopt);
                UErrorCode status = U_ZERO_ERROR;
                if (cal) {
                    cal->setTime(toUDate(context.submittedAt), status);
                    // The year is read after stepping back because it can change: from 10 January
                    // 2024 the calendar goes to 1 January and then to 1 December 2023, which gives
                    // 2023 and 12.
                    cal->set(UCAL_DATE, 1);
                    cal->add(UCAL_MONTH, -1, status);
                    const int y = cal->get(UCAL_YEAR, status), mo = cal->get(UCAL_MONTH, status) + 1;
                    const std::string fieldText = m->group(0);
                    if (U_SUCCESS(status)) {
                        const auto range = QueryPlanBuilderV1::absoluteDateRange(
                            std::to_string(y), std::to_string(mo), std::nullopt,
                            fieldText.empty() ? std::nullopt : std::optional<std::string_view>(fieldText), context);
                        if (range) {
                            state.filters.date = range;
                            state.remove(m->text);
                        }
                    }
                }
            }
        }
    }

    if (state.lexicon) recentPeriods(state);

    // Catches a year word that the look-ahead left alone, as in 今年三月的照片, when no later rule has
    // set a date. The search does not cross punctuation.
    if (!state.filters.date)
        if (const auto m = firstMatch("(?:今年|去年)[^，,。；;]*(?:文件|照片|图片)", state.working))
            state.addConfirmation(m->text, "日期范围还不明确");

    // A field word elsewhere in the query completes a date that has no field yet. If the date
    // already has one, or there is no date, the word stays for the time-of-day rule below.
    if (const auto m = firstMatch(standAloneFieldPattern, state.working)) {
        const auto field = absoluteField(withoutYu(m->text));
        if (field && state.filters.date && state.filters.date->field == Q::DateField::any) {
            state.filters.date->field = *field;
            state.remove(m->text);
        }
    }

    if (const auto m = firstMatch("凌晨|清晨|早上|上午|中午|下午|傍晚|黄昏|晚上|夜间|夜里|深夜|白天", state.working)) {
        if (const auto period = dayPeriod(m->text)) {
            // The period uses the field of the date, which the step above may just have filled in.
            // Without a date it looks for a field word itself, and that word is removed together
            // with the period. The time zone is stored with it because a time of day means nothing
            // without one.
            Q::DateField field = Q::DateField::any;
            if (state.filters.date) {
                field = state.filters.date->field;
            } else if (const auto word = firstMatch(standAloneFieldPattern, state.working)) {
                field = absoluteField(withoutYu(word->text)).value_or(Q::DateField::any);
            }
            state.filters.timeOfDay = Q::TimeOfDay{field, *period, context.calendar.timeZoneID};
            state.remove(m->text);
            if (const auto word = firstMatch(standAloneFieldPattern, state.working)) state.remove(word->text);
        }
    }

    if (const auto m = firstMatch("工作时间|上班时间", state.working))
        state.addConfirmation(m->text, "工作时间因人而异，请指定具体时段");
    // Clock times are reported but not converted, and the text stays. For 下午3点 the afternoon has
    // already become the time of day, and 3点 adds the question to the user.
    if (const auto m = firstMatch("(?:[0-9]{1,2}|[一二三四五六七八九十]{1,3})点(?:半|[0-9]{1,2}分)?", state.working))
        state.addConfirmation(m->text, "具体钟点尚未支持，请改用早上、中午、傍晚等时段");
}

}  // namespace query
}  // namespace tessaril
