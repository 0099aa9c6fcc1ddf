/*
 * Turns a Chinese or English search text into a query plan with regular expressions and tables,
 * without a model. parseRules runs its stages in a fixed order over one shared ParseState: a stage
 * looks in the working text, records a filter or the sort, and takes the matched words out, while
 * a condition it can't settle becomes a confirmation. What is left is cleaned up into the semantic
 * query and searched for conditions nobody consumed. The confirmations decide the status, and for
 * speech the recognizer's alternatives are parsed too, to see whether they would mean something
 * else.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "localization/L10n.hpp"
#include "index/query/QueryParseState_impl.hpp"
#include "index/query/QueryPlanBuilder.hpp"

#include <unicode/calendar.h>
#include <unicode/locid.h>

namespace tessaril {
namespace query {

// The Chinese text itself is the lookup key. The language is read at parse time, so a finished
// plan keeps its messages in that language.
std::string localized(const std::string& key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Only the reason is translated here; options are stored as given, so a caller that wants them
// translated does so itself.
void ParseState::addConfirmation(const std::string& sourceText, const std::string& reasonKey,
                                 std::vector<std::string> options) {
    confirmations.push_back({sourceText, localized(reasonKey), std::move(options)});
}

// A space replaces the words, so that the text on both sides doesn't run together into a new word.
void ParseState::remove(const std::string& matched) { working = replaceLiteral(working, matched, " "); }

void ParseState::removeIgnoringCase(const std::string& matched) {
    working = replaceLiteral(working, matched, " ", true);
}

namespace {

using Q = QueryPlanV1;

// --- ordering -------------------------------------------------------------------------------------------

void sortStage(ParseState& state) {
    // The direction is optional in the pattern so that "按名称" is still caught and can be asked
    // about. group(0) is the first capture, here the field; the whole match is in text.
    const auto match = firstMatch(
        "(?:按|按照)(重要指数|文件大小|创建时间|修改时间|导入时间|名称)(?:\\s*)(从高到低|从大到小|倒排|降序|从低到高|从小到大|"
        "升序|从早到晚|从晚到早|排序)?",
        state.working);
    if (!match) return;
    static const std::map<std::string, Q::SortField, std::less<>> fields = {
        {"重要指数", Q::SortField::importance}, {"文件大小", Q::SortField::sizeBytes},
        {"创建时间", Q::SortField::createdAt},  {"修改时间", Q::SortField::modifiedAt},
        {"导入时间", Q::SortField::importedAt}, {"名称", Q::SortField::name}};
    static const std::set<std::string, std::less<>> descending = {"从高到低", "从大到小", "倒排", "降序", "从晚到早"};
    static const std::set<std::string, std::less<>> ascending = {"从低到高", "从小到大", "升序", "从早到晚"};
    const auto field = fields.find(match->group(0));
    const std::string direction = match->group(1);
    // Stays empty when no direction was given or just "排序" was said, and both lead to a question
    // instead of a default order.
    std::optional<Q::Direction> chosen;
    if (descending.contains(direction)) chosen = Q::Direction::desc;
    if (ascending.contains(direction)) chosen = Q::Direction::asc;
    if (field == fields.end() || !chosen) {
        state.addConfirmation(match->text, "排序方向不明确", {localized("从高到低"), localized("从低到高")});
        return;
    }
    state.sort = Q::Sort{field->second, *chosen};
    state.remove(match->text);
}

// --- tags -----------------------------------------------------------------------------------------------

std::vector<std::string> splitNames(const std::string& group) {
    // Empty pieces are dropped, so "旅行和家人" gives two names and "和旅行" gives one.
    std::vector<std::string> names;
    std::string current;
    for (const auto& character : graphemes(group)) {
        if (character == "、" || character == "和") {
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current += character;
        }
    }
    if (!current.empty()) names.push_back(current);
    return names;
}

// The "contains" wordings are tried before the exact ones, and one tag phrase is taken. Containing
// matches accept any of the tags found, exact names demand all of them.
void tagStage(ParseState& state) {
    const auto& tags = state.context.tagIDsByName;
    // "还有" and "海有" are accepted as mishearings of "含有". The capture is as short as possible and
    // ends at a lookahead: "标签包含旅行的照片" captures "旅行" and leaves "的照片" in the working text for
    // later stages.
    static const char* containsA =
        "(?:标签(?:中|里)?(?:包含|含有)|标签(?:中|里)(?:还有|海有))\\s*([^，,。；;、\\s]+?)(?=的(?:所有|全部)?(?:照片|图片|相片|"
        "圖像|圖片|文檔|文件|文档)|[，,。；;、\\s]|$)";
    static const char* containsB = "带有([^，,。；;、\\s]+?)的(?:所有|全部)?标签";
    static const char* exact =
        "(?:标签为|标签是|带有标签|带标签)\\s*([^，,。；;、\\s]+?)(?=的(?:所有|全部)?(?:照片|图片|相片|圖像|圖片|文檔|文件|文档)|"
        "[，,。；;、\\s]|$)";
    auto match = firstMatch(containsA, state.working);
    if (!match) match = firstMatch(containsB, state.working);
    if (match) {
        // No hit would make an impossible filter, and more than 900 tags is refused as too broad;
        // both become a confirmation.
        const auto ids = QueryPlanBuilderV1::resolveTagIDs(match->group(0), true, tags);
        if (ids.empty() || ids.size() > 900) {
            state.addConfirmation(match->text, "当前文件库中没有包含该内容的标签，或匹配标签过多");
            return;
        }
        state.filters.tag = Q::TagFilter{Q::TagMatch::any, ids};
        state.remove(match->text);
        return;
    }
    match = firstMatch(exact, state.working);
    if (!match) return;
    const std::string group = match->group(0);
    // The captured text is first tried as one complete tag name, which keeps a tag such as "黑和白"
    // from being split at "和".
    const std::vector<std::string> names = tags.contains(group) ? std::vector<std::string>{group} : splitNames(group);
    // Holds as long as every name resolves to exactly one ID and there are one to eight names.
    bool allUnique = !names.empty() && names.size() <= 8;
    bool someAmbiguous = false;
    std::set<std::string> ids;
    for (const auto& name : names) {
        const auto resolved = QueryPlanBuilderV1::resolveTagIDs(name, false, tags);
        if (resolved.size() != 1) allUnique = false;
        if (resolved.size() > 1) someAmbiguous = true;
        ids.insert(resolved.begin(), resolved.end());
    }
    if (allUnique) {
        // The set merges names that resolve to the same tag, and the sorted order makes equal tag
        // filters compare equal.
        state.filters.tag = Q::TagFilter{Q::TagMatch::all, QueryPlanBuilderV1::sortedAscending({ids.begin(), ids.end()})};
        state.remove(match->text);
    } else if (someAmbiguous) {
        // If one name is ambiguous and another unknown, the question is about the ambiguity.
        state.addConfirmation(match->text, "多个标签与该名称匹配，请输入完整标签名");
    } else {
        state.addConfirmation(match->text, "当前文件库中没有这些标签，或标签数量超过 8 个");
    }
}

// --- importance -----------------------------------------------------------------------------------------

void importanceStage(ParseState& state) {
    const auto match = firstMatch(
        "重要指数\\s*(?:为|是)?\\s*(大于等于|小于等于|不低于|不高于|大于|小于|等于|超过|至少|至多)\\s*([0-9]{1,2})",
        state.working);
    if (!match) return;
    static const std::map<std::string, Q::Comparison, std::less<>> comparisons = {
        {"大于等于", Q::Comparison::gte}, {"不低于", Q::Comparison::gte}, {"至少", Q::Comparison::gte},
        {"小于等于", Q::Comparison::lte}, {"不高于", Q::Comparison::lte}, {"至多", Q::Comparison::lte},
        {"大于", Q::Comparison::gt},      {"超过", Q::Comparison::gt},    {"小于", Q::Comparison::lt},
        {"等于", Q::Comparison::eq}};
    const auto word = comparisons.find(match->group(0));
    const std::string digits = match->group(1);
    const bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // 99 lies outside 0 to 10, so a capture that isn't numeric fails the range test as well. Two
    // digits at most can't overflow stoi.
    const int value = numeric ? std::stoi(digits) : 99;
    if (word == comparisons.end() || !numeric || value > 10) {
        state.addConfirmation(match->text, "重要指数必须在 0～10 之间");
        return;
    }
    state.filters.importanceDisplay = Q::ImportanceFilter{word->second, value};
    state.remove(match->text);
}

// --- size -----------------------------------------------------------------------------------------------

std::optional<double> unitMultiplier(const std::string& unit) {
    // Upper-casing lets "mb" and "MB" share one entry. Units are powers of 1024, so 1.5 MB is
    // 1572864 bytes.
    const std::string upper = uppercased(unit);
    if (upper == "字节" || upper == "B") return 1.0;
    if (upper == "KB") return 1024.0;
    if (upper == "MB") return 1048576.0;
    if (upper == "GB") return 1073741824.0;
    if (upper == "TB") return 1099511627776.0;
    return std::nullopt;
}

// The number is always written with a full stop, whatever decimal separator the process locale uses.
std::optional<double> parseDouble(const std::string& text) {
    // The whole text must be consumed. In fixed format "1e3" stops at the "e" and gives nothing.
    if (text.empty()) return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// The first value past the signed 64-bit range. The largest double below it is 1024 smaller, so
// adding 1 after the conversion can't overflow.
constexpr double twoTo63 = 9223372036854775808.0;

void sizeStage(ParseState& state) {
    // Tried before the single comparison; a range that is found but not valid ends the stage with
    // a question.
    const auto range = firstMatch(
        "(?:文件大小|大小)?\\s*(?:介于|介於|\\bbetween\\b)\\s*([0-9]+(?:\\.[0-9]+)?)\\s*(字节|KB|MB|GB|TB|B)\\s*(?:和|到|至|"
        "\\band\\b)\\s*([0-9]+(?:\\.[0-9]+)?)\\s*(字节|KB|MB|GB|TB|B)",
        state.working);
    if (range) {
        const auto loNumber = parseDouble(range->group(0)), hiNumber = parseDouble(range->group(2));
        // An unreadable number becomes an infinity and falls to the finiteness test, as does a
        // product that overflows.
        const double lo = loNumber ? *loNumber * unitMultiplier(range->group(1)).value_or(0.0) : -INFINITY;
        const double hi = hiNumber ? *hiNumber * unitMultiplier(range->group(3)).value_or(0.0) : INFINITY;
        if (std::isfinite(lo) && std::isfinite(hi) && lo >= 0 && lo <= hi && hi < twoTo63) {
            // The bounds are rounded inwards to whole bytes and the upper one is made exclusive:
            // 0.2 KB to 0.7 KB is 204.8 to 716.8 bytes and becomes 205 up to, but not including,
            // 717.
            const auto from = static_cast<std::int64_t>(std::ceil(lo));
            const auto to = static_cast<std::int64_t>(std::floor(hi)) + 1;
            // A range narrower than one whole byte (0.2 to 0.7 bytes) holds no size at all.
            if (from < to) {
                state.filters.sizeBytes = Q::ByteRange{from, to};
                state.remove(range->text);
                return;
            }
        }
        state.addConfirmation(range->text, "文件大小范围不合法");
        return;
    }
    const auto match = firstMatch(
        "(?:文件大小|大小)?\\s*(大于等于|小于等于|不小于|不大于|不低于|不高于|大于|小于|超过|至少|至多|等于)\\s*([0-9]+(?:\\.["
        "0-9]+)?)\\s*(字节|KB|MB|GB|TB|B)",
        state.working);
    if (!match) return;
    const auto number = parseDouble(match->group(1));
    const auto multiplier = unitMultiplier(match->group(2));
    // NaN marks a missing number or unit. It fails every ordered comparison, which is why the test
    // below is written as not less than the limit.
    const double x = number && multiplier ? *number * *multiplier : NAN;
    if (!number || !std::isfinite(*number) || *number < 0 || !multiplier || !(x < twoTo63)) {
        state.addConfirmation(match->text, "文件大小超出支持范围");
        return;
    }
    const std::string word = match->group(0);
    // These two bounds express each comparison as a half-open range. For 10 bytes they are 10 and
    // 11: "至少" starts at 10, "大于" at 11, "小于" ends before 10 and "至多" before 11. For 1.5 bytes
    // both are 2.
    const auto ceilX = static_cast<std::int64_t>(std::ceil(x));
    const auto floorX1 = static_cast<std::int64_t>(std::floor(x)) + 1;
    Q::ByteRange filter;
    if (word == "大于等于" || word == "不小于" || word == "不低于" || word == "至少") {
        filter.fromInclusive = ceilX;
    } else if (word == "大于" || word == "超过") {
        filter.fromInclusive = floorX1;
    } else if (word == "小于等于" || word == "不大于" || word == "不高于" || word == "至多") {
        filter.toExclusive = floorX1;
    } else if (word == "小于") {
        // "小于 0" would leave no size at all. "小于 0.5 字节" passes, because an empty file still fits.
        if (ceilX < 1) {
            state.addConfirmation(match->text, "文件大小不能小于 0 字节");
            return;
        }
        filter.toExclusive = ceilX;
    } else {
        // Equality needs a whole number of bytes: 0.5 KB is 512 and gives 512 to 513, while 1.5
        // bytes gives 2 to 2, an empty range.
        if (!(ceilX < floorX1)) {
            state.addConfirmation(match->text, "文件大小无法精确换算为字节");
            return;
        }
        filter.fromInclusive = ceilX;
        filter.toExclusive = floorX1;
    }
    state.filters.sizeBytes = filter;
    state.remove(match->text);
}

// --- semantic clean-up and left-over conditions ----------------------------------------------------------

std::string semanticCleanUp(const std::string& working) {
    // Request phrases and filler words become spaces, then punctuation and blanks collapse into
    // single spaces. "帮我找所有海边的照片" comes out as "海边的照片"; the "的" inside stays.
    std::string text = replaceAll(
        "(?:帮我)?找(?:到|一下)?|(?:一個|一个|一張|一张|一些|几张)(?=\\s*(?:的|$))|(?:所有|全部)的?|文件|檔案|檔|按|按照|^(?:\\s*的)+|(?:"
        "的\\s*)+$|\\b(?:please|find|show|me|all|the|files?)\\b",
        working, " ");
    text = trimmed(replaceAll("[\\s，,。；;、]+", text, " "));
    // A second pass is needed because the first can expose a new ending: in "海边的文件" the "的" is not
    // last until "文件" is gone, and the result is "海边".
    text = trimmed(replaceAll("^(?:的\\s*)+|(?:\\s*的)+$", text, ""));
    if (text == "的") text.clear();
    return text;
}

// Looks for words that belong to a filter or an ordering but survived all stages. They would
// otherwise be searched as a topic and the user's condition would be lost without notice, so
// parseRules asks instead.
bool holdsUnparsedCondition(const std::string& semantic) {
    for (const char* word : {"重要指数", "标签", "排序", "文件大小", "收藏", "创建时间", "修改时间", "导入时间"})
        if (semantic.find(word) != std::string::npos) return true;
    if (matches(requiredTextTrigger, semantic, false)) return true;
    // A number with a size unit, year or month still standing here means the size or date wording
    // was not understood.
    if (matches("[0-9]+\\s*(?:KB|MB|GB|TB|字节|年|月)", semantic)) return true;
    if (matches("文件名|檔名|filename|file name|文件夹|文件夾|資料夾|\\bfolder\\b|像素|\\bpixels?\\b|分辨率|解析度|\\bresolution\\b|"
                "拍摄于|拍攝於|taken on|captured on|\\b(?:captured|taken|created|modified|imported|tags?|labels?|sort|"
                "favorites?|favourites?|size|width|height)\\b|昨天|前天|(?:上|下|这|這|本)(?:两|兩|二|2)?(?:周|週|星期|礼拜|"
                "禮拜)|今年|去年|明年|后年|後年|\\b(?:yesterday|last week|next week|this week|last year|next year|this "
                "year)\\b",
                semantic))
        return true;
    // Two to six capitals before a word for document, as in "PSD文档", read like a file format that
    // no stage took.
    return matches("(?<![A-Za-z0-9])[A-Z]{2,6}\\s*(?:文件|文档|文檔|files?\\b)", semantic, false);
}

// --- voice ----------------------------------------------------------------------------------------------

void voiceChecks(ParseState& state, std::string_view submitted, const Q& plan) {
    // A transcript that changed after submission is reported first, whatever the other flags say.
    // Alternatives no longer matter once the user has edited or confirmed the text.
    const auto& context = state.context;
    if (context.transcriptChangedAfterSubmission)
        state.addConfirmation(std::string(submitted), "停录后转写发生变化，请确认最终搜索文字");
    if (context.transcriptWasEdited || context.primaryTranscriptConfirmed) return;
    // The same time and calendar are used so that relative dates resolve alike in both parses.
    // Parsing as typed also keeps this function from calling itself again.
    QueryPlanBuilderV1::Context typed;
    typed.submittedAt = context.submittedAt;
    typed.calendar = context.calendar;
    typed.tagIDsByName = context.tagIDsByName;
    // Looks at the first five entries; one equal to the submitted text still uses up its place.
    const std::size_t count = std::min<std::size_t>(5, context.asrAlternatives.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& alternative = context.asrAlternatives[i];
        if (alternative == submitted) continue;
        const Q other = QueryPlanBuilderV1::parseRules(alternative, Q::Source::typed, typed, state.lexicon);
        // Meanings are compared, not wordings, so alternatives that differ just in words the
        // clean-up drops raise no question.
        const bool same = other.filters == plan.filters && other.sort == plan.sort &&
                          canonicallyEqual(other.semanticQuery, plan.semanticQuery);
        if (!same) {
            // One question is enough: the first alternative that means something else is offered
            // and the rest are not parsed.
            state.addConfirmation(std::string(submitted), "语音识别有不同的合理转写，请确认搜索内容",
                                  {std::string(submitted), alternative});
            return;
        }
    }
}

}  // namespace
}  // namespace query

QueryCalendar QueryCalendar::current() {
    QueryCalendar calendar;
    calendar.timeZoneID = currentTimeZoneIdentifier();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> system(icu::Calendar::createInstance(icu::Locale::getDefault(), status));
    // ICU counts weekdays from 1 for Sunday, which is also the fallback. The status is tested
    // before the pointer is used because a failed creation may leave it null, and again afterwards
    // because reading the weekday can fail too.
    calendar.firstWeekday = U_SUCCESS(status) ? static_cast<int>(system->getFirstDayOfWeek(status)) : 1;
    if (U_FAILURE(status)) calendar.firstWeekday = 1;
    return calendar;
}

bool QueryPlanBuilderV1::textNamesFolder(std::string_view text) {
    return query::matches("文件夹|文件夾|資料夾|\\bfolder\\b", text);
}

QueryPlanBuilderV1::Context QueryPlanBuilderV1::searchContext(
    std::string_view text, std::map<std::string, std::string> tagIDsByName,
    const std::function<std::map<std::string, std::vector<std::string>>()>& folderPathsByName,
    std::vector<std::string> asrAlternatives, bool primaryTranscriptConfirmed, bool transcriptChangedAfterSubmission,
    std::chrono::system_clock::time_point now) {
    Context context;
    context.submittedAt = now;
    context.calendar = QueryCalendar::current();
    context.tagIDsByName = std::move(tagIDsByName);
    // The folder listing is fetched through the callback just for texts that name a folder;
    // otherwise the map stays empty and the caller is spared the work.
    if (textNamesFolder(text)) context.folderPathsByName = folderPathsByName();
    context.asrAlternatives = std::move(asrAlternatives);
    context.transcriptWasEdited = false;
    context.primaryTranscriptConfirmed = primaryTranscriptConfirmed;
    context.transcriptChangedAfterSubmission = transcriptChangedAfterSubmission;
    return context;
}

std::optional<std::string> QueryPlanBuilderV1::firstNonEmptyCapture(const std::vector<std::string>& captures) {
    for (const auto& capture : captures)
        if (!capture.empty()) return capture;
    return std::nullopt;
}

bool QueryPlanBuilderV1::containsNonASCII(std::string_view text) { return !query::isASCII(text); }

bool QueryPlanBuilderV1::containsEmoji(std::string_view text) { return query::isEmojiCharacter(text); }

// An empty text counts as numeric, since no character speaks against it; a caller that minds must
// test for it.
bool QueryPlanBuilderV1::isAllNumeric(std::string_view text) {
    for (const auto& character : query::graphemes(text))
        if (!query::isNumericCharacter(character)) return false;
    return true;
}

// Gives one pattern per term in the same order. "pdf" becomes a whole-word pattern, whereas "照片"
// is left bare, because Chinese is written without spaces and a word boundary would not be found
// between its characters.
std::vector<std::string> QueryPlanBuilderV1::lexiconPatterns(const std::vector<std::string>& terms) {
    std::vector<std::string> patterns;
    patterns.reserve(terms.size());
    for (const auto& term : terms) {
        const auto characters = query::graphemes(term);
        const std::string escaped = query::escapedForPattern(term);
        const bool wordLike = !characters.empty() && !containsNonASCII(characters.front());
        patterns.push_back(wordLike ? "\\b" + escaped + "\\b" : escaped);
    }
    return patterns;
}

std::vector<std::string> QueryPlanBuilderV1::sortedAscending(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

// An alternation takes the first branch that fits, so "电子表格" has to come before "表格". Length is
// counted in visible characters, and ties are ordered by bytes to keep the result the same on each
// run.
std::vector<std::string> QueryPlanBuilderV1::longestFirst(const std::set<std::string>& terms) {
    std::vector<std::pair<std::size_t, std::string>> keyed;
    keyed.reserve(terms.size());
    for (const auto& term : terms) keyed.emplace_back(query::graphemes(term).size(), term);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    });
    std::vector<std::string> ordered;
    ordered.reserve(keyed.size());
    for (auto& [length, term] : keyed) ordered.push_back(std::move(term));
    return ordered;
}

std::vector<std::string> QueryPlanBuilderV1::resolveTagIDs(std::string_view rawName, bool contains,
                                                           const std::map<std::string, std::string>& tagIDsByName) {
    std::string name = query::composed(rawName);
    // An exact name wins at once, even if other tags would look the same after normalization.
    // Skipped for containing searches, which must gather every hit.
    if (!contains && !tagIDsByName.empty()) {
        const auto found = tagIDsByName.find(name);
        if (found != tagIDsByName.end()) return {found->second};
    }
    bool hasEmoji = false;
    for (const auto& character : query::graphemes(name))
        if (containsEmoji(character)) hasEmoji = true;
    // With an emoji in the typed name both sides are merely composed, so the emoji takes part in
    // the comparison; without one both go through normalizedQueryText. Either way letter case is
    // ignored.
    const auto form = [&](std::string_view text) {
        return hasEmoji ? query::composed(text) : normalizedQueryText(text);
    };
    const std::string wanted = query::lowercased(form(name));
    // An empty text is found inside every string, so a containing search would otherwise return
    // all tags.
    if (wanted.empty()) return {};
    std::vector<std::string> ids;
    for (const auto& [key, id] : tagIDsByName) {
        const std::string candidate = query::lowercased(form(key));
        const bool hit = contains ? candidate.find(wanted) != std::string::npos : candidate == wanted;
        if (hit) ids.push_back(id);
    }
    return sortedAscending(std::move(ids));
}

// Ignores letter case, so folders whose names differ just in case all contribute their paths. More
// than one path is a possible result, left for the caller to settle.
std::vector<std::string> QueryPlanBuilderV1::matchingFolderPaths(
    const std::map<std::string, std::vector<std::string>>& folderPathsByName, std::string_view name) {
    std::vector<std::string> paths;
    const std::string wanted = query::lowercased(name);
    for (const auto& [key, list] : folderPathsByName)
        if (query::lowercased(key) == wanted) paths.insert(paths.end(), list.begin(), list.end());
    return paths;
}

QueryPlanV1 QueryPlanBuilderV1::parseRules(std::string_view text, QueryPlanV1::Source source, const Context& context) {
    const auto& shared = SearchLexicon::shared();
    return parseRules(text, source, context, shared.lexicon.get());
}

// The lexicon may be null; the text is then used without rewriting. The context is held by the
// state during the parse.
QueryPlanV1 QueryPlanBuilderV1::parseRules(std::string_view text, QueryPlanV1::Source source, const Context& context,
                                           const SearchLexicon* lexicon) {
    using namespace query;
    ParseState state{context, lexicon};
    // normalized keeps the user's wording for the plan, while working is the copy the lexicon
    // rewrites and the stages eat away.
    state.normalized = trimmed(replaceAll("\\s+", composed(text), " "));
    state.working = lexicon ? lexicon->rewrite(state.normalized) : state.normalized;

    // Searched in the normalized text, so a rewrite can't hide an "or". The stages still run and
    // fill the plan, but its status ends as unsupported.
    if (const auto either = firstMatch("(?:或者|或是|\\bor\\b|以及.*或者)", state.normalized)) {
        state.addConfirmation(either->text, "当前版本不支持跨条件的‘或者’查询");
        state.orFound = true;
    }
    // The order counts, because each stage sees what the earlier ones left. In "按文件大小从大到小" the
    // ordering takes "文件大小" away before the size stage looks for it.
    sortStage(state);
    tagStage(state);
    importanceStage(state);
    sizeStage(state);
    runDateStage(state);
    runKindPlaceContentStages(state);

    QueryPlanV1 plan;
    plan.version = 2;
    plan.source = source;
    plan.originalText = std::string(text);
    plan.normalizedText = state.normalized;
    plan.semanticQuery = semanticCleanUp(state.working);
    if (!plan.semanticQuery.empty() && holdsUnparsedCondition(plan.semanticQuery))
        state.addConfirmation(plan.semanticQuery, "有未能安全解析的筛选或排序条件");
    // An empty input leaves no semantic query and no filters, and would pass as ready without this
    // question.
    if (state.normalized.empty()) state.addConfirmation(std::string(text), "请输入搜索内容");
    plan.filters = state.filters;
    plan.sort = state.sort;
    // Needs the filters and the sort already in the plan for its comparison, and must run before
    // the confirmations are copied, or its own would be lost.
    if (source == QueryPlanV1::Source::voice) voiceChecks(state, text, plan);
    plan.needsConfirmation = state.confirmations;
    // An "or" outranks open questions, since answering them would not make the query supported.
    plan.status = state.orFound                    ? QueryPlanV1::Status::unsupported
                  : !plan.needsConfirmation.empty() ? QueryPlanV1::Status::needsConfirmation
                                                    : QueryPlanV1::Status::ready;
    return plan;
}

}  // namespace tessaril
