/*
 * Turns a free-form Chinese or English search query into a list of distinct search terms. A query
 * containing a request phrase first has its Chinese filler words cut out; word breaking and two
 * patterns then propose overlapping candidates from the same text. Each candidate is trimmed and
 * compared through its folded key, which decides stop words and duplicates, while the returned
 * term keeps the spelling of the query. The order of the candidate sources matters, because the
 * first spelling of a key wins and the limit cuts from the end.
 */
#include "index/semantic/SearchQueryAnalyzer.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <set>

#include "index/semantic/TextSupport.hpp"

namespace tessaril::semantic {

namespace {

// Searched as substrings of the folded query, so entries must be written in folded form (lower
// case, no accents). One hit anywhere switches on request mode.
const std::vector<std::string>& requestPhrases() {
    static const std::vector<std::string> phrases{"哪份", "哪个", "哪些", "什么", "帮我", "请",  "查找",
                                                  "搜索", "寻找", "which", "what", "find", "search", "show me"};
    return phrases;
}

// Compared with whole folded keys in both modes, so entries must be in folded form too. Those with
// an ideograph are also cut out of running text in request mode.
const std::vector<std::string>& stopWordList() {
    static const std::vector<std::string> words{
        "哪份", "哪个", "哪些", "什么", "文件", "文档", "笔记", "内容", "里面", "讨论", "讨论了", "提到", "提到了", "关于",
        "有关", "查找", "搜索", "寻找", "帮我", "帮忙", "请", "一下", "显示", "告诉", "我", "的", "了", "是",
        "which", "what", "where", "file", "files", "document", "documents", "note", "notes", "find", "search",
        "show", "about", "mentions", "mentioned", "discusses", "discussed", "please", "me", "the", "a", "an", "of",
        "in", "for", "to"};
    return words;
}

// Ill-formed UTF-8 gives a negative code point and is skipped here, whereas allIdeographic rejects
// the whole text for it.
bool containsIdeograph(const std::string& text) {
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, length, c);
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) return true;
    }
    return false;
}

bool allIdeographic(const std::string& text) {
    if (text.empty()) return false;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, length, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC)) return false;
    }
    return true;
}

// Cuttable stop words (those with an ideograph), longest first.
const std::vector<std::string>& cuttableStopWords() {
    // Words without an ideograph stay out because the cut works on substrings: removing "of" would
    // turn "office" into "fice". The length order matters as well: cutting "我" before "帮我" would
    // leave a stray "帮".
    static const std::vector<std::string> words = [] {
        std::vector<std::string> cut;
        for (const auto& word : stopWordList())
            if (containsIdeograph(word)) cut.push_back(word);
        std::stable_sort(cut.begin(), cut.end(), [](const std::string& a, const std::string& b) {
            return text::characterCount(a) > text::characterCount(b);
        });
        return cut;
    }();
    return words;
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    // An empty search string matches at every position, so without this check the loop would never
    // end.
    if (what.empty()) return text;
    std::size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, what.size(), with);
        // Continues behind the inserted text, so a replacement is never searched again.
        at += with.size();
    }
    return text;
}

bool isTrimmable(std::string_view character) {
    if (text::isWhiteSpaceOrLineEnd(character)) return true;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(character.size());
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), offset, length, c);
    return c >= 0 && u_ispunct(c);
}

// Strips whole user-perceived characters from both ends, leaving inner ones alone: "v1.2." becomes
// "v1.2". Symbols such as "+" are not punctuation to ICU, so "c++" survives.
std::string trimPunctuation(const std::string& value) {
    text::Characters characters(value);
    std::size_t start = 0, end = characters.count();
    while (start < end && isTrimmable(characters.character(start))) ++start;
    while (end > start && isTrimmable(characters.character(end - 1))) --end;
    return std::string(characters.slice(start, end));
}

// Appends the matches to the candidates already in the list; if the pattern fails to compile, the
// list stays as it was.
void regexMatches(const char* pattern, const icu::UnicodeString& text, std::vector<std::string>& out) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
    if (U_FAILURE(status)) return;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
    if (U_FAILURE(status)) return;
    while (matcher->find(status) && U_SUCCESS(status)) {
        std::string value;
        matcher->group(status).toUTF8String(value);
        if (U_SUCCESS(status)) out.push_back(value);
    }
}

}  // namespace

// Builds the key for comparing terms, not for display: "É" becomes "e". If the decomposition
// fails, the value comes back unfolded.
std::string SearchQueryAnalyzer::fold(const std::string& value, bool systemLocale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(value);
    // Case folding follows the user's system locale (Turkish and Azerbaijani fold the dotted and the dotless
    // i their own way), and comes before the marks are stripped, so a dotted capital I folds as a letter.
    const std::string language = systemLocale ? icu::Locale::getDefault().getLanguage() : "";
    text.foldCase(language == "tr" || language == "az" ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    // Decomposing splits an accented letter into its base and separate marks, which the loop below
    // can then drop.
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return value;
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_FAILURE(status)) return value;
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
        i += U16_LENGTH(c);
    }
    // Recomposing restores what the decomposition split without marks, such as Hangul syllables.
    // If it fails, the stripped text is used as it is.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString composed = U_SUCCESS(status) ? nfc->normalize(stripped, status) : stripped;
    std::string out;
    (U_SUCCESS(status) ? composed : stripped).toUTF8String(out);
    return out;
}

std::vector<std::string> SearchQueryAnalyzer::terms(const std::string& query, int limit) const {
    std::vector<std::string> result;
    const std::string trimmed = text::trimWhiteSpaceAndLineEnds(query);
    // The limit must be positive from here on, since the final loop stops only when the size
    // equals it.
    if (trimmed.empty() || limit <= 0) return result;

    const std::string folded = fold(trimmed, true);
    bool requestMode = false;
    for (const auto& phrase : requestPhrases())
        if (folded.find(phrase) != std::string::npos) requestMode = true;

    // Cuts the unfolded text so that terms keep their case and accents. A space replaces each word
    // to hold its neighbours apart: "查找预算的报告" yields "预算" and "报告", not "预算报告".
    std::string working = trimmed;
    if (requestMode)
        for (const auto& word : cuttableStopWords()) working = replaceAll(working, word, " ");

    std::vector<std::string> candidates;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(working);
    {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        if (U_SUCCESS(status)) {
            words->setText(unicode);
            int32_t start = words->first();
            for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
                // Skips the stretches between words, such as spaces and punctuation.
                if (words->getRuleStatus() == UBRK_WORD_NONE) continue;
                std::string word;
                unicode.tempSubStringBetween(start, end).toUTF8String(word);
                candidates.push_back(word);
            }
        }
    }
    // Word breaking splits tokens such as "c++" or "foo-bar"; this pattern adds them whole. A
    // trailing full stop it picks up is trimmed later.
    regexMatches("[A-Za-z0-9][A-Za-z0-9._+\\-]*", unicode, candidates);
    // Adds each unbroken Han run whole, beside the shorter words the break iterator may have cut
    // from it.
    regexMatches("\\p{Han}+", unicode, candidates);

    static const std::set<std::string> stopWords(stopWordList().begin(), stopWordList().end());
    std::set<std::string> keys;
    std::vector<std::string> kept;
    for (const auto& candidate : candidates) {
        std::string term = trimPunctuation(candidate);
        if (requestMode)
            for (const auto& word : cuttableStopWords()) term = replaceAll(term, word, "");
        const std::string key = fold(term, true);
        // Drops empty terms and single characters, except ideographs, which can be words by
        // themselves.
        if (!(text::characterCount(term) > 1 || containsIdeograph(term))) continue;
        if (stopWords.count(key)) continue;
        // The first spelling wins: "Plan PLAN" keeps only "Plan".
        if (!keys.insert(key).second) continue;
        kept.push_back(term);
    }
    for (const auto& term : kept) {
        // A lone ideograph is left out when a longer kept term contains it: "猫 猫粮" gives just
        // "猫粮". This needs the complete kept list, hence the second loop, and a dropped term uses
        // up none of the limit.
        if (text::characterCount(term) == 1 && allIdeographic(term)) {
            bool inside = std::any_of(kept.begin(), kept.end(), [&](const std::string& other) {
                return text::characterCount(other) >= 2 && other.find(term) != std::string::npos;
            });
            if (inside) continue;
        }
        result.push_back(term);
        if (static_cast<int>(result.size()) == limit) break;
    }
    return result;
}

}  // namespace tessaril::semantic
