#pragma once

// The wording of one search result: the names of the condition kinds an executed plan applied, where the
// result matched, its relevance, the match badge, the date test, and the texts of the result row (file
// facts, dates, excerpt, marked terms). Pure functions of the values a row holds; they read no store and no
// shell state. Texts come in the current interface language. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/model/QueryPlan.hpp"
#include "vault/index/IndexRecords.hpp"
#include "vault/Records.hpp"

namespace tessaril::search {

// One run of styled text.
struct StyledRun {
    std::string text;
    bool bold = false;    // bold (marked term) or semibold (a date that satisfies the plan)
    bool accent = false;  // in the accent colour
    bool operator==(const StyledRun&) const = default;
};

struct HitLocation {
    SearchMatchField field = SearchMatchField::body;
    std::string term;
    bool operator==(const HitLocation&) const = default;
};

// An sRGB colour with opacity; `secondaryLabel` stands for the system's secondary label colour.
struct BadgeColour {
    enum class Kind { hitLocation, secondaryLabel, semantic };
    Kind kind = Kind::semantic;
    double red = 0, green = 0, blue = 0, opacity = 1;
    bool operator==(const BadgeColour&) const = default;
};

struct DateEntry {
    std::string label;
    std::string value;
    std::int64_t timestamp = 0;
    QueryPlanV1::DateField field = QueryPlanV1::DateField::any;
    bool operator==(const DateEntry&) const = default;
};

// The most characters of an excerpt.
inline constexpr std::size_t kExcerptLength = 300;

// MARK: Conditions and match badge

std::vector<std::string> matchedConditionLabels(const SemanticSearchResult& result,
                                                const std::optional<QueryPlanV1>& executedPlan);
std::string conditionSummary(const std::vector<std::string>& labels);
std::optional<HitLocation> hitLocation(const SemanticSearchResult& result);
std::string fieldLabel(SearchMatchField field);
// The relevance in percent: 1 − distance, at least 0, rounded half away from zero; 100 at or above 1.
int relevancePercentage(double distance);
std::string matchSummary(const SemanticSearchResult& result, const std::optional<QueryPlanV1>& executedPlan);
BadgeColour badgeColour(const SemanticSearchResult& result);
std::string badgeTooltip(const SemanticSearchResult& result, const std::optional<QueryPlanV1>& executedPlan);
// Whether a time (milliseconds since 1970) satisfies the plan's date range and time of day for a date field.
bool timestampMatchesPlan(std::optional<std::int64_t> timestamp, QueryPlanV1::DateField field,
                          const std::optional<QueryPlanV1>& executedPlan);
// Minutes after midnight of each day period's window ([from, to), a window past midnight wraps).
bool minuteInPeriod(int minuteOfDay, QueryPlanV1::DayPeriod period);

// MARK: Row texts

std::string importanceSuffix(double importance);
std::string fileMetadataText(const SemanticSearchResult& result, const std::optional<SearchResultMetadata>& metadata);
// Dates in `timeZoneID` (empty: the system's).
std::vector<DateEntry> dateEntries(const VaultItem& item, std::string_view timeZoneID = {});
std::vector<StyledRun> dateLine(const std::vector<DateEntry>& entries, const std::optional<QueryPlanV1>& executedPlan);
std::optional<std::string> excerptSource(const SemanticSearchResult& result, const std::string& query);
std::string makeSearchExcerpt(std::string_view text, std::string_view term, std::size_t maxLength);
std::vector<StyledRun> boldFirstMatch(std::string_view text, const std::optional<std::string>& term);
std::vector<StyledRun> accentFirstMatch(std::string_view excerpt, const SemanticSearchResult& result,
                                        const std::string& query);
// The term marked in the visual-description line.
std::optional<std::string> visualDescriptionTerm(const SemanticSearchResult& result,
                                                 const std::optional<QueryPlanV1>& executedPlan,
                                                 std::string_view description);
// Whether the excerpt is shown: not empty, and not already in the meaning, summary or visual description.
bool showsExcerpt(const std::optional<std::string>& excerpt, const VaultItem& item,
                  const std::optional<SearchResultMetadata>& metadata);
std::string resultAccessibilityLabel(const SemanticSearchResult& result, const std::optional<SearchResultMetadata>& metadata,
                                     const std::string& query, const std::optional<QueryPlanV1>& executedPlan,
                                     std::string_view timeZoneID = {});

}  // namespace tessaril::search
