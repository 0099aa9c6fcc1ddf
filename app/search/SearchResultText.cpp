/*
 * Turns one search result, together with the plan that was executed, into the localized wording
 * and styling of its row. The match badge, its colour, its tooltip and the accessibility label
 * rest on two questions, namely which conditions the plan applied and in which field a term hit,
 * so a change to either shows in several texts at once. One date test serves both the capture-time
 * label and the emphasis in the date line. Excerpts are cut first and marked afterwards, with
 * positions counted in characters rather than bytes. Nothing is kept between calls; the interface
 * language is looked up anew for each text.
 */
#include "app/search/SearchResultText.hpp"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/regex.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "localization/L10n.hpp"
#include "app/search/SearchText.hpp"
#include "index/semantic/SearchQueryAnalyzer.hpp"

namespace tessaril::search {

namespace {

using DateField = QueryPlanV1::DateField;
using DayPeriod = QueryPlanV1::DayPeriod;
using MatchKind = SemanticSearchResult::MatchKind;

std::string localized(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
// Callers pass an empty string for a part that is absent instead of dropping it, so a key gets the
// same number of arguments each time and later ones keep their place.
std::string formatted(std::string_view key, const std::vector<std::string>& arguments) {
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

constexpr std::string_view kMiddleDot = " · ";

// Runs before, inside and after a character range of the text; the inside run carries the style.
std::vector<StyledRun> marked(std::string_view value, const text::CharacterRange& range, bool accent) {
    // The runs put together give back the whole value; an empty run before or after the mark is
    // left out. Range 2 to 4 of "abcdef" gives "ab", "cd" (marked) and "ef", while range 0 to 2
    // gives just "ab" (marked) and "cdef".
    std::vector<StyledRun> runs;
    const std::size_t count = text::characterCount(value);
    if (range.start > 0) runs.push_back({text::characterSlice(value, 0, range.start), false, false});
    runs.push_back({text::characterSlice(value, range.start, range.end), true, accent});
    if (range.end < count) runs.push_back({text::characterSlice(value, range.end, count), false, false});
    return runs;
}

}  // namespace

// MARK: Conditions and match badge

std::vector<std::string> matchedConditionLabels(const SemanticSearchResult& result,
                                                const std::optional<QueryPlanV1>& plan) {
    std::vector<std::string> labels;
    // Without a ready plan the list is empty, which callers take as the sign to fall back to the
    // hit location or the relevance.
    if (!plan || plan->status != QueryPlanV1::Status::ready) return labels;
    const auto& f = plan->filters;
    // A format is narrower than a kind, so when the plan holds both, only the format is named.
    if (f.fileFormat) labels.push_back(localized("文件格式"));
    else if (f.fileKind) labels.push_back(localized("文件类型"));
    if (f.folder) labels.push_back(localized("文件夹范围"));
    if (f.filename) labels.push_back(localized("文件名条件"));
    if (f.imageDimensions) labels.push_back(localized("图片尺寸"));
    if (f.date || f.timeOfDay) {
        // The one label that depends on the item and not on the plan alone. It names the capture
        // time only if the item's capture time passes the plan and the date range, or a time of
        // day standing without such a range, is set on that field. A plan whose fields are both
        // `any` gets the general label, even when the capture time happens to match.
        const bool capturedMatches = timestampMatchesPlan(result.item.capturedAt, DateField::capturedAt, plan);
        const bool rangeOnCapture = f.date && f.date->field == DateField::capturedAt;
        const bool timeOnCapture = !rangeOnCapture && f.timeOfDay && f.timeOfDay->field == DateField::capturedAt;
        labels.push_back(localized(capturedMatches && (rangeOnCapture || timeOnCapture) ? "拍摄时间" : "日期时间"));
    }
    if (f.tag) labels.push_back(localized("标签"));
    if (f.sizeBytes) labels.push_back(localized("文件大小"));
    if (f.importanceDisplay) labels.push_back(localized("重要指数"));
    if (f.favorite) labels.push_back(localized("收藏状态"));
    if (f.requiredText && !f.requiredText->empty()) labels.push_back(localized("必须包含文字"));
    return labels;
}

std::string conditionSummary(const std::vector<std::string>& labels) {
    // One or two labels are spelled out and three or more become a count, which keeps the badge
    // short. An empty list gives an empty string, so callers test for that before building a
    // sentence around it.
    if (labels.size() < 3) return joined(labels, localized("、"));
    return formatted("search.appliedCount", {std::to_string(labels.size())});
}

std::optional<HitLocation> hitLocation(const SemanticSearchResult& result) {
    // Priority of the fields, most telling first: a result that matched in both the file name and
    // the body is reported as a file name hit.
    static constexpr SearchMatchField order[] = {SearchMatchField::tag,       SearchMatchField::filename,
                                                 SearchMatchField::meaning,   SearchMatchField::visualDescription,
                                                 SearchMatchField::summary,   SearchMatchField::body};
    for (SearchMatchField field : order) {
        auto found = result.matchedTermByField.find(field);
        // An entry with an empty term is passed over, because the location text quotes the term.
        if (found != result.matchedTermByField.end() && !found->second.empty()) return HitLocation{field, found->second};
    }
    return std::nullopt;
}

std::string fieldLabel(SearchMatchField field) {
    switch (field) {
        case SearchMatchField::filename: return localized("文件名");
        case SearchMatchField::body: return localized("正文");
        case SearchMatchField::summary: return localized("摘要");
        case SearchMatchField::visualDescription: return localized("视觉描述");
        case SearchMatchField::meaning: return localized("我的定义");
        case SearchMatchField::tag: return localized("标签");
    }
    return {};
}

int relevancePercentage(double distance) {
    const double p = 1.0 - distance;
    // Returning here also keeps a NaN away from the conversion to int below, which would be
    // undefined. Distance 0.374 gives 63, and distance 1.3 gives p = -0.3 and so 0.
    if (!(p < 1.0)) return 100;  // also when p is not a number
    return static_cast<int>(std::round(std::max(p, 0.0) * 100.0));
}

std::string matchSummary(const SemanticSearchResult& result, const std::optional<QueryPlanV1>& plan) {
    const auto labels = matchedConditionLabels(result, plan);
    const std::string relevance = formatted("search.semanticRelevance", {std::to_string(relevancePercentage(result.distance))});
    // A hit location outranks the relevance, which is then not shown at all; the conditions, if
    // there are some, go in front of it.
    if (const auto hit = hitLocation(result)) {
        const std::string location = formatted("search.hitLocation", {fieldLabel(hit->field), hit->term});
        if (labels.empty()) return location;
        return conditionSummary(labels) + std::string(kMiddleDot) + location;
    }
    if (!labels.empty()) {
        const std::string matched = formatted("search.conditionsMatched", {conditionSummary(labels)});
        // A keyword match shows no percentage, with or without condition labels.
        if (result.matchKind == MatchKind::keyword) return matched;
        return matched + std::string(kMiddleDot) + relevance;
    }
    if (result.matchKind == MatchKind::keyword) return localized("条件匹配");
    return relevance;
}

BadgeColour badgeColour(const SemanticSearchResult& result) {
    // Same precedence as the badge text: hit location, then keyword, then semantic. For the
    // secondary label the zero components carry no colour; the kind alone tells the view what to
    // use.
    if (hitLocation(result)) return {BadgeColour::Kind::hitLocation, 0.15, 0.48, 0.30, 1};
    if (result.matchKind == MatchKind::keyword) return {BadgeColour::Kind::secondaryLabel, 0, 0, 0, 1};
    return {BadgeColour::Kind::semantic, 0.11, 0.43, 0.84, 1};
}

std::string badgeTooltip(const SemanticSearchResult& result, const std::optional<QueryPlanV1>& plan) {
    const auto labels = matchedConditionLabels(result, plan);
    // Lists all the conditions, also where the badge shortens them to a count.
    if (!labels.empty()) return formatted("search.appliedConditions", {joined(labels, localized("、"))});
    return matchSummary(result, plan);
}

bool minuteInPeriod(int m, DayPeriod period) {
    // Expects 0 to 1439. The windows overlap on purpose of everyday speech, so a minute may belong
    // to several periods: 07:00 is 420 and lies in early morning, morning and daytime. Windows
    // that cross midnight use "or": for night both 23:30 (1410) and 02:00 (120) pass.
    switch (period) {
        case DayPeriod::dawn: return m >= 0 && m < 300;
        case DayPeriod::earlyMorning: return m >= 300 && m < 480;
        case DayPeriod::morning: return m >= 360 && m < 660;
        case DayPeriod::forenoon: return m >= 480 && m < 720;
        case DayPeriod::noon: return m >= 660 && m < 840;
        case DayPeriod::afternoon: return m >= 780 && m < 1080;
        case DayPeriod::dusk: return m >= 1020 && m < 1200;
        case DayPeriod::evening: return m >= 1080 && m < 1440;
        case DayPeriod::night: return m >= 1200 || m < 240;
        case DayPeriod::lateNight: return m >= 1320 || m < 240;
        case DayPeriod::daytime: return m >= 360 && m < 1080;
    }
    return false;
}

bool timestampMatchesPlan(std::optional<std::int64_t> timestamp, DateField field, const std::optional<QueryPlanV1>& plan) {
    if (!timestamp || !plan) return false;
    const auto& filters = plan->filters;
    // The parsed bounds are compared in seconds. Keeping the fraction matters at the upper end:
    // 1999 ms becomes 1.999 and is still before a bound of 2.
    const double seconds = static_cast<double>(*timestamp) / 1000.0;
    if (filters.date) {
        const auto& range = *filters.date;
        // A filter on `any` accepts each date field; otherwise the field must be the very one
        // asked about.
        if (range.field != DateField::any && range.field != field) return false;
        const auto from = parseInternetDateTime(range.fromInclusive);
        const auto to = parseInternetDateTime(range.toExclusive);
        if (!from || !to) return false;
        // The range is half-open, so an instant on the border of two adjoining ranges belongs to
        // the later one only.
        if (!(static_cast<double>(*from) <= seconds && seconds < static_cast<double>(*to))) return false;
        if (!filters.timeOfDay) return true;
    } else if (!filters.timeOfDay) {
        // A plan with neither a date nor a time of day matches nothing here, so dates are not
        // emphasised when no date was asked for.
        return false;
    }
    const auto& time = *filters.timeOfDay;
    if (time.field != DateField::any && time.field != field) return false;
    // Must come before the zone is created: ICU does not fail on an unknown identifier but hands
    // back a zone that behaves like GMT, and the hour would be judged in the wrong zone.
    if (!isKnownTimeZoneIdentifier(time.timeZoneID)) return false;
    UErrorCode status = U_ZERO_ERROR;
    auto* zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(time.timeZoneID));
    icu::GregorianCalendar calendar(zone, status);  // adopts the zone
    if (U_FAILURE(status)) return false;
    calendar.setTime(static_cast<UDate>(seconds * 1000.0), status);
    const int hour = calendar.get(UCAL_HOUR_OF_DAY, status);
    const int minute = calendar.get(UCAL_MINUTE, status);
    // ICU calls do nothing once the status holds a failure, so one check covers setting the time
    // and reading both fields.
    if (U_FAILURE(status)) return false;
    return minuteInPeriod(hour * 60 + minute, time.period);
}

// MARK: Row texts

std::string importanceSuffix(double importance) {
    // An infinite or NaN value gives no suffix and never reaches the conversion to int. Others are
    // scaled to 0 to 10: 0.74 becomes 7, and 1.3 is held at 10.
    if (!std::isfinite(importance)) return {};
    const double score = std::clamp(std::round(importance * 10.0), 0.0, 10.0);
    return formatted("search.importanceSuffix", {std::to_string(static_cast<int>(score))});
}

std::string fileMetadataText(const SemanticSearchResult& result, const std::optional<SearchResultMetadata>& metadata) {
    const VaultItem& item = result.item;
    std::string kind;
    if (item.fileExtension.empty()) {
        kind = localized("文件");
    } else {
        icu::UnicodeString upper = icu::UnicodeString::fromUTF8(item.fileExtension);
        // The root locale keeps the result independent of the system language; under Turkish rules
        // "gif" would get a dotted capital I.
        upper.toUpper(icu::Locale::getRoot());
        upper.toUTF8String(kind);
    }
    const std::string importance =
        metadata && metadata->importance ? importanceSuffix(*metadata->importance) : std::string();
    // The page index counts from zero, the shown page from one.
    const std::string page =
        result.pageIndex ? formatted("search.pageSuffix", {std::to_string(*result.pageIndex + 1)}) : std::string();
    return formatted("search.fileMetadata", {kind, L10n::byteCountString(item.sizeBytes), importance, page});
}

std::vector<DateEntry> dateEntries(const VaultItem& item, std::string_view timeZoneID) {
    const std::string locale = L10n::appLocale().identifier;
    struct Candidate {
        const char* label;
        std::optional<std::int64_t> time;
        DateField field;
    };
    // The order here is the order in the row. The labels are localization keys, translated when
    // the entry is built.
    const Candidate candidates[] = {{"创建", item.fileCreatedAt, DateField::createdAt},
                                    {"修改", item.fileModifiedAt, DateField::modifiedAt},
                                    {"导入", item.importedAt, DateField::importedAt},
                                    {"拍摄日期", item.capturedAt, DateField::capturedAt}};
    std::vector<DateEntry> entries;
    for (const auto& candidate : candidates) {
        if (!candidate.time) continue;
        std::string value = formatVaultDateTime(candidate.time, locale, timeZoneID);
        if (value.empty()) continue;
        // The raw time and its field travel with the text, so the date line can test them against
        // the plan without parsing the formatted value.
        entries.push_back({localized(candidate.label), std::move(value), *candidate.time, candidate.field});
    }
    return entries;
}

std::vector<StyledRun> dateLine(const std::vector<DateEntry>& entries, const std::optional<QueryPlanV1>& plan) {
    std::vector<StyledRun> runs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) runs.push_back({"  ·  ", false, false});
        // Each date is tested by itself against its own field, so several dates of one line may be
        // emphasised; the separators stay plain.
        runs.push_back({entries[i].label + " " + entries[i].value,
                        timestampMatchesPlan(entries[i].timestamp, entries[i].field, plan), false});
    }
    return runs;
}

std::optional<std::string> excerptSource(const SemanticSearchResult& result, const std::string& query) {
    if (!result.matchedText) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher reads its input in place: the text must outlive it.
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(*result.matchedText);
    icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8("\\s+"), input, 0, status);
    std::string collapsed;
    // Line breaks and runs of blanks shrink to one space, so the limited excerpt length is spent
    // on words.
    if (U_SUCCESS(status)) matcher.replaceAll(icu::UnicodeString::fromUTF8(" "), status).toUTF8String(collapsed);
    // If the pattern fails, the text is used as it came, and still trimmed below.
    if (U_FAILURE(status)) collapsed = *result.matchedText;
    const std::string cleaned = text::trimmed(collapsed);
    if (cleaned.empty()) return std::nullopt;
    // With no matched term the whole query is passed on; the excerpt code splits it into words
    // itself.
    const std::string term = result.matchedTerms.empty() ? query : result.matchedTerms.front();
    return makeSearchExcerpt(cleaned, term, kExcerptLength);
}

std::string makeSearchExcerpt(std::string_view value, std::string_view term, std::size_t maxLength) {
    const std::size_t count = text::characterCount(value);
    // Short text is returned whole without ellipses. This also guarantees that `count - maxLength`
    // below cannot wrap around.
    if (count <= maxLength) return std::string(value);

    // Words of the term: runs of letters and digits of at least two characters.
    std::vector<std::string> words;
    {
        // Composed form keeps an accented letter in one piece; a separate combining mark is not a
        // letter to ICU and would split the word.
        const icu::UnicodeString unicode =
            icu::UnicodeString::fromUTF8(text::composed(term));
        icu::UnicodeString current;
        auto flush = [&] {
            std::string word;
            current.toUTF8String(word);
            // A single character would match almost anywhere and make a poor anchor. The buffer is
            // emptied even when the word is dropped.
            if (text::characterCount(word) >= 2) words.push_back(word);
            current.remove();
        };
        for (int32_t i = 0; i < unicode.length();) {
            const UChar32 c = unicode.char32At(i);
            if (u_isalpha(c) || u_isdigit(c)) current.append(c);
            else flush();
            // Steps by one or two code units, so a surrogate pair is read once and whole.
            i += U16_LENGTH(c);
        }
        // The last word has no separator after it to close it.
        flush();
    }
    // `count` stands for "not found", as a real match starts before it. The anchor is the earliest
    // hit of whichever word in the text, not the hit of the first word; without a hit the excerpt
    // starts at the beginning.
    std::size_t anchor = count;
    for (const auto& word : words)
        if (auto found = text::findInsensitive(value, word)) anchor = std::min(anchor, found->start);
    if (anchor == count) anchor = 0;

    // A third of the window goes before the hit as context. With 1000 characters and a limit of
    // 300, a hit at 500 gives 400 to 700; a hit at 950 would start at 850 but is pulled back to
    // 700, so the window stays full.
    const std::size_t back = maxLength / 3;
    std::size_t start = anchor > back ? anchor - back : 0;
    start = std::min(start, count - maxLength);
    const std::size_t end = std::min(start + maxLength, count);
    std::string excerpt;
    // Ellipses mark only the sides where text was cut and come on top of `maxLength`.
    if (start > 0) excerpt += "…";
    excerpt += text::characterSlice(value, start, end);
    if (end < count) excerpt += "…";
    return excerpt;
}

std::vector<StyledRun> boldFirstMatch(std::string_view value, const std::optional<std::string>& term) {
    if (term && !term->empty())
        if (auto range = text::findInsensitive(value, *term)) return marked(value, *range, false);
    return {StyledRun{std::string(value), false, false}};
}

std::vector<StyledRun> accentFirstMatch(std::string_view excerpt, const SemanticSearchResult& result,
                                        const std::string& query) {
    // The order of the terms decides, not their place in the excerpt: with "budget" before "plan",
    // the text "plan and budget" has "budget" marked. Only one occurrence is marked.
    const std::vector<std::string> terms =
        result.matchedTerms.empty() ? semantic::SearchQueryAnalyzer().terms(query, 8) : result.matchedTerms;
    for (const auto& term : terms)
        if (auto range = text::findInsensitive(excerpt, term)) return marked(excerpt, *range, true);
    return {StyledRun{std::string(excerpt), false, false}};
}

std::optional<std::string> visualDescriptionTerm(const SemanticSearchResult& result,
                                                 const std::optional<QueryPlanV1>& plan, std::string_view description) {
    auto found = result.matchedTermByField.find(SearchMatchField::visualDescription);
    // A recorded term is returned without looking for it in the description, whereas a required
    // text of the plan counts only if it occurs there.
    if (found != result.matchedTermByField.end()) return found->second;
    if (plan && plan->filters.requiredText)
        for (const auto& required : *plan->filters.requiredText)
            if (text::findInsensitive(description, required)) return required;
    return std::nullopt;
}

bool showsExcerpt(const std::optional<std::string>& excerpt, const VaultItem& item,
                  const std::optional<SearchResultMetadata>& metadata) {
    if (!excerpt || excerpt->empty()) return false;
    // The comparison is exact, so an excerpt that differs in case or spacing counts as new text.
    if (item.meaning.find(*excerpt) != std::string::npos) return false;
    if (metadata) {
        if (metadata->summary && metadata->summary->find(*excerpt) != std::string::npos) return false;
        if (metadata->visualDescription && metadata->visualDescription->find(*excerpt) != std::string::npos)
            return false;
    }
    return true;
}

std::string resultAccessibilityLabel(const SemanticSearchResult& result, const std::optional<SearchResultMetadata>& metadata,
                                     const std::string& query, const std::optional<QueryPlanV1>& plan,
                                     std::string_view timeZoneID) {
    std::vector<std::string> dates;
    for (const auto& entry : dateEntries(result.item, timeZoneID)) dates.push_back(entry.label + " " + entry.value);
    // The excerpt is included here without asking `showsExcerpt`, and the conditions are listed in
    // full even if the match summary only counts them.
    return formatted("search.resultAccessibility",
                     {result.item.name, matchSummary(result, plan), joined(matchedConditionLabels(result, plan), localized("、")),
                      fileMetadataText(result, metadata), joined(dates, "  ·  "), excerptSource(result, query).value_or("")});
}

}  // namespace tessaril::search
