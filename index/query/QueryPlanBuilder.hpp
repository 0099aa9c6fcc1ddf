#pragma once

// The deterministic side of query planning: `QueryPlanBuilderV1::parseRules` turns a submitted search text,
// its source and a context into a complete plan with fixed regular-expression rules and the search lexicon,
// without any model. It never fails: what it cannot read safely becomes a confirmation, an either-or makes the
// plan unsupported. Pure function of its arguments and the lexicon; any thread, any number of parses at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vault/model/QueryPlan.hpp"

namespace tessaril {

class SearchLexicon;

// The Gregorian calendar a plan's dates are computed in: its time zone and its first weekday (1 = Sunday …
// 7 = Saturday, as ICU counts).
struct QueryCalendar {
    std::string timeZoneID;
    int firstWeekday = 1;
    // The user's current calendar: the host time zone and the first weekday of the current locale.
    static QueryCalendar current();
    bool operator==(const QueryCalendar&) const = default;
};

struct QueryPlanBuilderV1 {
    struct Context {
        std::chrono::system_clock::time_point submittedAt;
        QueryCalendar calendar;
        std::map<std::string, std::string> tagIDsByName;
        std::map<std::string, std::vector<std::string>> folderPathsByName;
        std::vector<std::string> asrAlternatives;
        bool transcriptWasEdited = false;
        bool primaryTranscriptConfirmed = false;
        bool transcriptChangedAfterSubmission = false;
    };

    // Whether the search names a folder (so the caller should fill `folderPathsByName`).
    static bool textNamesFolder(std::string_view text);

    // The context the search page makes for one submission: submitted at `now` in the user's current calendar,
    // all tags of the vault, its folders only when the text names a folder (`folderPathsByName` is called only
    // then), the voice input's alternatives and flags, and a transcript that was not edited. Whatever the folder
    // reader throws reaches the caller.
    static Context searchContext(std::string_view text, std::map<std::string, std::string> tagIDsByName,
                                 const std::function<std::map<std::string, std::vector<std::string>>()>& folderPathsByName,
                                 std::vector<std::string> asrAlternatives = {}, bool primaryTranscriptConfirmed = false,
                                 bool transcriptChangedAfterSubmission = false,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    // Uses the process-wide lexicon (SearchLexicon::shared()).
    static QueryPlanV1 parseRules(std::string_view text, QueryPlanV1::Source source, const Context& context);
    // The same with a given lexicon; nullptr parses as if the lexicon could not be loaded.
    static QueryPlanV1 parseRules(std::string_view text, QueryPlanV1::Source source, const Context& context,
                                  const SearchLexicon* lexicon);

    // Small text and list operations of the rules; all pure.
    // The first capture that is not empty (the alternatives of one phrase capture in different groups).
    static std::optional<std::string> firstNonEmptyCapture(const std::vector<std::string>& captures);
    // Whether any code point lies above U+007F.
    static bool containsNonASCII(std::string_view text);
    // Whether any code point has Emoji_Presentation, is U+20E3 or U+FE0F, or has the Emoji property above
    // U+00FF (digits, "#", "*" and the other emoji-capable Latin-1 characters alone do not count).
    static bool containsEmoji(std::string_view text);
    // Whether every character is a number (Unicode numeric type); true for the empty text.
    static bool isAllNumeric(std::string_view text);
    // Each term as a literal pattern, same order; a term whose first character is ASCII is matched as a whole
    // word ("\b" on both sides), one beginning with any other character (a Han character) anywhere.
    static std::vector<std::string> lexiconPatterns(const std::vector<std::string>& terms);
    static std::vector<std::string> sortedAscending(std::vector<std::string> texts);
    // Longest (in characters) first, equal lengths in ascending text order.
    static std::vector<std::string> longestFirst(const std::set<std::string>& terms);

    static std::vector<std::string> resolveTagIDs(std::string_view name, bool contains,
                                                  const std::map<std::string, std::string>& tagIDsByName);
    static std::vector<std::string> matchingFolderPaths(
        const std::map<std::string, std::vector<std::string>>& folderPathsByName, std::string_view name);

    // Date phrases.
    static std::optional<QueryPlanV1::DateRange> relativeTableRange(std::string_view phrase, QueryPlanV1::DateField field,
                                                                    const Context& context);
    static std::optional<QueryPlanV1::DateRange> relativeCalendarRange(std::string_view phrase,
                                                                       QueryPlanV1::DateField field,
                                                                       const Context& context);
    static std::optional<QueryPlanV1::DateRange> absoluteDateRange(std::string_view year,
                                                                   std::optional<std::string_view> month,
                                                                   std::optional<std::string_view> day,
                                                                   std::optional<std::string_view> fieldWord,
                                                                   const Context& context);
    static std::optional<QueryPlanV1::DateRange> recentRange(std::int64_t count, std::string_view unitTarget,
                                                             QueryPlanV1::DateField field, const Context& context);
    static std::optional<std::int64_t> parseCount(std::string_view text);
    // An instant as an ISO 8601 internet date-time in the calendar's zone ("Z" when the offset is zero).
    static std::string internetDateTime(std::int64_t secondsSince1970, const QueryCalendar& calendar);
};

}  // namespace tessaril
