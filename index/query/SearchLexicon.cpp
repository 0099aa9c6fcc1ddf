/*
 * Turns three JSON phrase packs into one merged, sorted phrase list and answers pattern, lookup
 * and rewrite queries from it. The constructor does all parsing, checking, sorting and compiling,
 * so the const queries work from finished tables. The compiled tables hold indexes into the entry
 * list, so that list must keep its order once they are filled. Phrase order carries meaning
 * throughout: longer phrases come first, so that a short one can't claim part of a longer one.
 * Regex work runs on ICU UTF-16 strings, while callers pass and receive UTF-8.
 */
#include "index/query/SearchLexicon.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "vault/model/QueryPlan.hpp"
#include "index/query/QueryPlanJSON.hpp"
#include "platform/Paths.hpp"

namespace tessaril {
namespace {

using query::compiledPattern;
using query::graphemes;
using query::isASCII;

// Offsets into the result count UTF-16 units, not the bytes of the input, so the two must not be
// mixed.
icu::UnicodeString u16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string u8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

const std::set<std::string, std::less<>>& knownRoles() {
    static const std::set<std::string, std::less<>> roles = {"file_kind",       "file_format",   "generic_noun", "rewrite",
                                                             "relative_prefix", "relative_unit", "relative_field"};
    return roles;
}

// The permitted targets depend on the role, and a role without a branch here accepts none. A new
// role therefore needs both a branch here and a name in knownRoles().
bool targetAllowed(std::string_view role, std::string_view target) {
    if (role == "file_kind") return fromRawValue<QueryPlanV1::FileKind>(target).has_value();
    if (role == "file_format") {
        if (target == "pdf" || target == "excel" || target == "xls" || target == "xlsx" || target == "word") return true;
        return QueryPlanV1::fileFormatExtensions().contains(target);
    }
    if (role == "generic_noun") return target == "file";
    if (role == "rewrite") {
        const auto& targets = SearchLexicon::rewriteTargets();
        return std::find(targets.begin(), targets.end(), target) != targets.end();
    }
    if (role == "relative_prefix") return target == "recent";
    if (role == "relative_unit") return target == "hour" || target == "day";
    if (role == "relative_field") {
        // A relative period has to apply to one particular date field, so the catch-all `any` is
        // refused although it is a valid raw value.
        const auto field = fromRawValue<QueryPlanV1::DateField>(target);
        return field && *field != QueryPlanV1::DateField::any;
    }
    return false;
}

// The comparison key of a phrase: composed, lower-cased, every U+0020 removed.
std::string phraseKey(std::string_view phrase) {
    std::string key = query::lowercased(query::composed(phrase));
    // Spacing variants share one key: "Last Month" and "lastmonth" both give "lastmonth". The
    // constructor relies on this to spot one phrase with two meanings.
    key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
    return key;
}

// Lower-cased with every white-space character (line breaks included) removed.
std::string squeezed(std::string_view text) {
    icu::UnicodeString s = u16(query::lowercased(text));
    icu::UnicodeString out;
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        if (!u_isUWhiteSpace(c)) out.append(c);
        // Steps by code point: a character outside the BMP takes two UTF-16 units, and advancing
        // by one would land in the middle of its surrogate pair.
        i += U16_LENGTH(c);
    }
    return u8(out);
}

std::string readFile(const std::filesystem::path& path) {
    // Binary mode hands the pack's bytes to the JSON parser unaltered. An empty file gives an
    // empty string, which the parser then rejects.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::filesystem::filesystem_error("cannot read lexicon pack", path,
                                                     std::make_error_code(std::errc::io_error));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw std::filesystem::filesystem_error("cannot read lexicon pack", path,
                                                          std::make_error_code(std::errc::io_error));
    return buffer.str();
}

}  // namespace

// The base is initialised before the members, so the message reads resourceName before it is moved
// away. Detail survives only in the text, for example "invalid lexicon pack SearchLexicon-en:
// locale".
SearchLexicon::LoadError::LoadError(Kind kind, std::string resourceName, const std::string& detail)
    : std::runtime_error((kind == Kind::missingPack ? "missing lexicon pack " : "invalid lexicon pack ") + resourceName +
                         (detail.empty() ? "" : ": " + detail)),
      kind_(kind),
      resourceName_(std::move(resourceName)) {}

// Order matters: when packs repeat a phrase, the earlier locale's entry is kept, and a conflict is
// reported against the later pack.
const std::vector<std::string>& SearchLexicon::locales() {
    static const std::vector<std::string> list = {"zh-Hans", "zh-Hant", "en"};
    return list;
}

std::string SearchLexicon::resourceName(std::string_view locale) { return "SearchLexicon-" + std::string(locale); }

// Serves both as the whitelist for rewrite entries and as the source of replacement text. ICU
// gives "$" and "\" a special meaning in replacements; no phrase here contains either, so
// rewrite() can pass targets on unescaped.
const std::vector<std::string>& SearchLexicon::rewriteTargets() {
    static const std::vector<std::string> targets = {
        "标签", "标签为", "标签包含", "创建", "创建于", "修改", "修改于", "导入", "导入于", "上个月", "拍摄", "拍摄于",
        "重要指数", "文件大小", "已收藏", "未收藏", "必须包含", "并且包含", "凌晨", "清晨", "早上", "上午", "中午",
        "下午", "傍晚", "晚上", "夜间", "深夜", "白天", "横图", "竖图", "方图", "宽", "高", "至少", "至多", "超过",
        "小于", "不低于", "不高于", "按文件大小降序", "按文件大小升序", "按重要指数降序", "按重要指数升序",
        "按创建时间降序", "按创建时间升序"};
    return targets;
}

SearchLexicon::SearchLexicon(const std::map<std::string, std::string, std::less<>>& packData) {
    // Declared outside the locale loop so that contradictions between packs are caught as well as
    // those within one.
    std::map<std::string, std::string, std::less<>> signatures;  // phrase key -> "role:target"
    for (const auto& locale : locales()) {
        const std::string resource = resourceName(locale);
        const auto data = packData.find(locale);
        if (data == packData.end()) throw LoadError(LoadError::Kind::missingPack, resource);
        const nlohmann::json pack = nlohmann::json::parse(data->second);
        const auto& schema = pack.at("schemaVersion");
        if (!schema.is_number_integer())
            throw nlohmann::json::type_error::create(302, "schemaVersion must be an integer", &schema);
        const std::string packLocale = pack.at("locale").get<std::string>();
        const auto& list = pack.at("entries");
        if (!list.is_array()) throw nlohmann::json::type_error::create(302, "entries must be an array", &list);
        // The whole pack is read before any of its rules is checked: a pack that does not read fails with the
        // reading error whatever else is wrong with it.
        std::vector<Entry> read;
        read.reserve(list.size());
        for (const auto& item : list)
            read.push_back({item.at("phrase").get<std::string>(), item.at("role").get<std::string>(),
                            item.at("target").get<std::string>(), item.at("matchPolicy").get<std::string>()});
        // A schemaVersion of 2 fails here as a LoadError, whereas 1.0 or "1" has already failed
        // the integer test above with a JSON type error.
        if (schema.get<std::int64_t>() != 1) throw LoadError(LoadError::Kind::invalidPack, resource, "schemaVersion");
        if (packLocale != locale) throw LoadError(LoadError::Kind::invalidPack, resource, "locale");
        for (auto& entry : read) {
            const std::string key = phraseKey(entry.phrase);
            const bool valid = knownRoles().contains(entry.role) && targetAllowed(entry.role, entry.target) &&
                               !key.empty() && query::graphemes(entry.phrase).size() <= 48 &&
                               (entry.matchPolicy == "broad" || entry.matchPolicy == "exact" ||
                                entry.matchPolicy == "contextual");
            if (!valid) throw LoadError(LoadError::Kind::invalidPack, resource, "entry \"" + entry.phrase + "\"");
            // A repeated key is accepted if role and target agree, so packs may share a phrase as
            // long as it means the same in each.
            const std::string signature = entry.role + ":" + entry.target;
            const auto known = signatures.find(key);
            if (known != signatures.end() && known->second != signature)
                throw LoadError(LoadError::Kind::invalidPack, resource, "phrase \"" + entry.phrase + "\" means two things");
            signatures.emplace(key, signature);
            const std::string folded = query::lowercased(query::composed(entry.phrase));
            // Compares with spaces kept, unlike the key: "last month" and "lastmonth" may both
            // stay, but "Last Month" after "last month" is dropped. matchPolicy isn't compared, so
            // the first entry's policy wins.
            const bool duplicate = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& kept) {
                return kept.role == entry.role && kept.target == entry.target &&
                       query::lowercased(query::composed(kept.phrase)) == folded;
            });
            if (!duplicate) entries_.push_back(std::move(entry));
        }
    }
    std::vector<std::size_t> lengths;
    std::vector<std::pair<std::size_t, Entry>> sized;
    for (auto& entry : entries_) sized.emplace_back(query::graphemes(entry.phrase).size(), std::move(entry));
    // Regex alternation takes the first alternative that matches, so "pdf文件" must precede "pdf" or
    // its tail would be left over. Stability keeps equal lengths in load order.
    std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    entries_.clear();
    for (auto& [length, entry] : sized) {
        // Stays parallel to entries_: lengths[i] is the grapheme count of entries_[i].phrase,
        // which the rewrite sort below reads by index.
        lengths.push_back(length);
        entries_.push_back(std::move(entry));
    }

    for (const auto& role : knownRoles()) {
        std::string alternation;
        for (const auto& entry : entries_) {
            if (entry.role != role) continue;
            if (!alternation.empty()) alternation += "|";
            alternation += boundaryPattern(entry.phrase);
        }
        // A role without entries is stored too, with an empty pattern.
        alternations_.emplace(role, std::move(alternation));
    }

    std::vector<std::size_t> rewriteOrder;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].role == "rewrite") rewriteOrder.push_back(i);
        if (entries_[i].role == "file_kind" || entries_[i].role == "file_format") {
            if (auto pattern = compiledPattern(boundaryPattern(entries_[i].phrase), true))
                fileTypes_.push_back({i, std::move(pattern)});
        }
    }
    // entries_ is already longest first, so this only reorders phrases of equal length, by
    // composed text. Among those, the rewrite order no longer depends on which pack came first.
    std::stable_sort(rewriteOrder.begin(), rewriteOrder.end(), [&](std::size_t a, std::size_t b) {
        if (lengths[a] != lengths[b]) return lengths[a] > lengths[b];
        return query::composed(entries_[a].phrase) < query::composed(entries_[b].phrase);
    });
    for (std::size_t i : rewriteOrder)
        if (auto pattern = compiledPattern(boundaryPattern(entries_[i].phrase), true)) rewrites_.push_back({i, std::move(pattern)});
}

SearchLexicon SearchLexicon::load(const std::filesystem::path& resourcesDirectory) {
    std::map<std::string, std::string, std::less<>> data;
    for (const auto& locale : locales()) {
        const std::string resource = resourceName(locale);
        const auto path = resourcesDirectory / (resource + ".json");
        std::error_code error;
        // With the error_code overload, a path that can't be examined counts as a missing pack
        // instead of throwing a filesystem error. All packs are read before parsing starts, so a
        // missing third pack is reported ahead of bad content in the first.
        if (!std::filesystem::is_regular_file(path, error)) throw LoadError(LoadError::Kind::missingPack, resource);
        data.emplace(locale, readFile(path));
    }
    return SearchLexicon(data);
}

const SearchLexicon::SharedOutcome& SearchLexicon::shared() {
    static const SharedOutcome outcome = [] {
        SharedOutcome result;
        try {
            // An exception leaving the initialiser would leave the static unset, and the next call
            // would load again. Catching it here is what makes a failure permanent.
            result.lexicon = std::make_shared<const SearchLexicon>(load(platform::resourcesDirectory()));
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    }();
    return outcome;
}

std::string SearchLexicon::boundaryPattern(std::string_view phrase) {
    const auto characters = graphemes(phrase);
    if (characters.empty()) return {};
    std::string pattern;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const auto& c = characters[i];
        if (c == " ") {
            // A space in the phrase is optional in the text: "last month" also finds "lastmonth"
            // and "last   month".
            pattern += "\\s*";
            continue;
        }
        // Where ASCII meets non-ASCII, writers may or may not put a space, so "pdf文件" becomes
        // pdf\s*文件 and also finds "pdf 文件". A neighbouring space has already added its own \s*.
        if (i > 0 && characters[i - 1] != " " && isASCII(characters[i - 1]) != isASCII(c)) pattern += "\\s*";
        pattern += query::escapedForPattern(c);
    }
    // Only an ASCII end gets a guard. "pdf" is found in "找pdf文件" but not in "pdfs", while a
    // Chinese end may touch any character.
    if (isASCII(characters.front())) pattern = "(?<![A-Za-z0-9])" + pattern;
    if (isASCII(characters.back())) pattern += "(?![A-Za-z0-9])";
    return pattern;
}

const std::string& SearchLexicon::alternationPattern(std::string_view role) const {
    static const std::string empty;
    const auto found = alternations_.find(role);
    return found == alternations_.end() ? empty : found->second;
}

std::optional<std::string> SearchLexicon::target(std::string_view phrase, std::string_view role) const {
    // Text found by a boundary pattern can hold more or less white space than the phrase, so both
    // sides are squeezed before comparing.
    const std::string wanted = squeezed(phrase);
    for (const auto& entry : entries_)
        if (entry.role == role && squeezed(entry.phrase) == wanted) return entry.target;
    return std::nullopt;
}

std::string SearchLexicon::rewrite(std::string_view text) const {
    icu::UnicodeString current = u16(text);
    for (const auto& compiled : rewrites_) {
        UErrorCode status = U_ZERO_ERROR;
        // The matcher refers to `current` without copying it, so `current` is assigned only after
        // the matcher's last use, and each entry gets a new matcher. Later entries therefore see
        // the output of earlier ones.
        std::unique_ptr<icu::RegexMatcher> matcher(compiled.pattern->matcher(current, status));
        if (U_FAILURE(status) || !matcher->find(status)) continue;
        matcher->reset();
        icu::UnicodeString replaced = matcher->replaceAll(u16(entries_[compiled.index].target), status);
        if (U_SUCCESS(status)) current = replaced;
    }
    return u8(current);
}

std::vector<SearchLexicon::FileTypeMatch> SearchLexicon::fileTypeMatches(std::string_view text) const {
    std::vector<FileTypeMatch> found;
    icu::UnicodeString working = u16(text);
    for (const auto& compiled : fileTypes_) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(compiled.pattern->matcher(working, status));
        if (U_FAILURE(status)) continue;
        while (true) {
            // The text was changed by the masking below, so the matcher must be pointed at it
            // again and search from the start.
            matcher->reset(working);
            if (!matcher->find(status) || U_FAILURE(status)) break;
            const int32_t start = matcher->start(status), end = matcher->end(status);
            // Masking an empty match would change nothing, and the loop would find it again
            // forever.
            if (end <= start) break;
            // Results are grouped by entry, not by position: with phrases "pdf" and "excel", the
            // text "pdf excel" yields "excel" first.
            found.push_back({entries_[compiled.index], u8(working.tempSubStringBetween(start, end))});
            // As many spaces as units matched keep the length unchanged and stop shorter phrases
            // from matching inside: once "pdf文件" is found, "pdf" isn't reported for the same spot.
            working.replace(start, end - start, icu::UnicodeString(end - start, static_cast<UChar32>(' '), end - start));
        }
    }
    return found;
}

std::string normalizedQueryText(std::string_view text) {
    std::string kept;
    for (const auto& character : graphemes(query::composed(text)))
        if (!query::isEmojiCharacter(character)) kept += character;
    // Trimming comes last because dropping a leading or trailing emoji can expose the space that
    // stood beside it.
    return query::trimmed(kept);
}

}  // namespace tessaril
