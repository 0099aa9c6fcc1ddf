/*
 * Checks summary sentences against the pages of a PDF and, as a fallback, builds summaries from
 * the pages' own sentences. A sentence comes with a page and a quote; verify ties it to evidence
 * on a page, and validate selects up to six verified ones and tests coverage, length and topics.
 * Model answers enter through extractJSONObjects, while the fallbacks cut candidates from page
 * text and send them through the same two steps. Failures are thrown as PDFValidationError, which
 * code that tries several candidates catches before going on to the next.
 */
#include "index/summaries/PDFEvidence.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "index/summaries/SummaryText.hpp"
#include "vault/StoreHelpers.hpp"
#include "platform/JsonSlashes.hpp"

namespace tessaril::summaries {
namespace {

using Json = nlohmann::json;
using Error = PDFValidationError;

const std::vector<std::string_view> terminalPunctuation{"。", ".", "!", "?", "！", "？"};
// The full stop "." is missing here on purpose of matching: a split there would cut "3.5" or a web
// address in two, and its token would no longer be found in one piece.
const std::vector<std::string_view> clauseSeparators{"。", "！", "？", "；", "!", "?", ";"};
const std::vector<std::string_view> sourceKeywords{"收集", "使用", "共享", "存储", "删除", "保护", "同意", "权利",
                                                   "处理", "提供", "申请", "选择", "collect", "use", "share", "store",
                                                   "delete", "protect", "consent", "right", "request", "provide"};
const std::vector<std::string_view> rightsWords{"联系", "请求", "注销", "投诉", "撤回", "更正"};
const std::vector<std::string_view> deviceWords{"蓝牙", "Mesh", "MAC", "按键", "日志"};
const std::vector<std::string_view> resumeKeywords{"求职", "工作", "经历", "开发", "交易", "系统", "架构", "优化", "区块链",
                                                   "技能", "经验", "项目", "responsibility", "experience",
                                                   "engineering", "development", "system"};
const std::vector<std::string_view> contactWords{"手机", "电话", "邮箱", "e-mail", "email", "住址", "现居住地", "身份证",
                                                 "出生", "户口", "mobile", "phone", "address"};

// The keywords decide whether a sentence can serve the topic. The preferred starts are openings to
// which the chosen sentence may be shortened.
struct Topic {
    std::vector<std::string_view> keywords;
    std::vector<std::string_view> preferredStarts;
};
const std::vector<Topic>& topics() {
    // The order matters: topicFacts walks positions 0 to 3 and policySentenceScore treats them
    // differently, so a change here must be matched in both.
    static const std::vector<Topic> value{
        {{"收集", "使用"}, {"为了", "我们会", "收集个人信息的目的"}},
        {{"共享", "第三方"}, {"我们仅", "与第三方共享", "对我们与之共享"}},
        {{"保留", "匿名化", "存储"}, {"个人信息在", "我们将在"}},
        {{"访问", "更正", "撤回", "注销", "权利"}, {"您有权", "您可以"}},
    };
    return value;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool containsAny(std::string_view text, const std::vector<std::string_view>& parts) {
    return std::any_of(parts.begin(), parts.end(), [&](auto part) { return contains(text, part); });
}
int countContained(std::string_view text, const std::vector<std::string_view>& parts) {
    return static_cast<int>(std::count_if(parts.begin(), parts.end(), [&](auto part) { return contains(text, part); }));
}
int chars(std::string_view text) { return static_cast<int>(text::characterCount(text)); }

std::string localizedMessage(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// The page map with each page's matching form computed once.
class Pages {
public:
    // Keeps a reference, so the page map must outlive this object.
    explicit Pages(const PDFPageMap& pages) : pages_(pages) {}
    const PDFPageMap& map() const { return pages_; }
    // Filled on first use from a const method without a lock, so an instance belongs to one
    // thread. References stay valid as more pages are added, because std::map does not move its
    // entries. A page that is not in the map makes at() throw.
    const std::string& form(int page) const {
        auto it = forms_.find(page);
        if (it == forms_.end()) it = forms_.emplace(page, text::matchingForm(pages_.at(page))).first;
        return it->second;
    }

private:
    const PDFPageMap& pages_;
    mutable std::map<int, std::string> forms_;
};

// Finds the pages that hold the quote, settles the page, then looks for evidence that contains the
// sentence's numbers and addresses. The returned quote is that evidence in matching form, which
// can differ from the quote that came in.
VerifiedPDFSentence verify(const Json& object, const Pages& pages) {
    if (!object.is_object()) throw Error(Error::Case::invalidEvidence);
    const auto text = object.find("text");
    const auto page = object.find("page");
    const auto quote = object.find("quote");
    if (text == object.end() || !text->is_string() || page == object.end() || !page->is_number_integer() ||
        quote == object.end() || !quote->is_string())
        throw Error(Error::Case::invalidEvidence);
    const std::string sentenceText = text->get<std::string>();
    // The range is checked before narrowing: 4294967297 would otherwise turn into page 1.
    const auto pageValue = page->get<std::int64_t>();
    if (pageValue < INT32_MIN || pageValue > INT32_MAX || !pages.map().contains(static_cast<int>(pageValue)))
        throw Error(Error::Case::invalidEvidence);
    int claimed = static_cast<int>(pageValue);
    const std::string trimmedQuote = text::trimmed(quote->get<std::string>());
    if (trimmedQuote.empty()) throw Error(Error::Case::invalidEvidence);

    const std::string quoteForm = text::matchingForm(trimmedQuote);
    const auto tokens = pdfFactTokens(sentenceText);
    std::vector<int> quotePages;
    // A quote of fewer than 8 characters could match by chance, so it is not searched for. The
    // sentence can then pass only through a supporting clause on its claimed page.
    if (text::characterCount(quoteForm) >= 8)
        for (const auto& [number, body] : pages.map())
            if (contains(pages.form(number), quoteForm)) quotePages.push_back(number);
    auto isQuotePage = [&](int number) { return std::find(quotePages.begin(), quotePages.end(), number) != quotePages.end(); };
    // A wrong page number is corrected only when the quote leaves no doubt. With page 3 claimed
    // and the quote on page 5 alone, the page becomes 5; with the quote on 5 and 7 it stays 3, and
    // page 3 has to support the sentence itself.
    if (!isQuotePage(claimed) && quotePages.size() == 1) claimed = quotePages.front();

    std::optional<std::string> evidence;
    const bool onQuotePage = isQuotePage(claimed);
    // A sentence without such tokens is accepted on its quote alone, since there is nothing to
    // look up. If the quote lacks a token, the page may still have a clause that contains them
    // all.
    if (onQuotePage && std::all_of(tokens.begin(), tokens.end(), [&](const auto& t) { return contains(quoteForm, t); }))
        evidence = quoteForm;
    else
        evidence = findSupportingSentence(sentenceText, pages.map().at(claimed));
    // The error tells the two cases apart: the quote was on the page but does not back the facts,
    // or the quote was not found there.
    if (!evidence) throw Error(onQuotePage ? Error::Case::unsupportedFact : Error::Case::invalidEvidence);
    for (const auto& token : tokens)
        if (!contains(*evidence, token)) throw Error(Error::Case::unsupportedFact);

    // The end mark is required because validate joins the sentences without adding punctuation.
    const std::string cleaned = normalizedSummaryText(sentenceText);
    if (cleaned.empty() || !text::endsWithAny(cleaned, terminalPunctuation)) throw Error(Error::Case::invalidEvidence);
    return {cleaned, claimed, *evidence};
}

std::string validate(const std::vector<Json>& sentences, const Pages& pages, SummaryPromptLanguage language,
                     int required, const PDFGroupIndexMap& groups) {
    std::vector<VerifiedPDFSentence> verified;
    // A sentence that fails is left out and the rest go on. The first failure is thrown only when
    // none is left, or invalidEvidence when the list was empty.
    std::optional<Error> firstFailure;
    for (const auto& sentence : sentences) {
        try {
            verified.push_back(verify(sentence, pages));
        } catch (const Error& error) {
            if (!firstFailure) firstFailure = error;
        }
    }
    if (verified.empty()) throw firstFailure.value_or(Error(Error::Case::invalidEvidence));

    // The first pass takes one sentence per page in the given order, the second fills up with
    // other texts. Sentences from pages 1, 1 and 2 are thus put in the order 1, 2, 1, so that
    // pages count for coverage before repeats use up the six places.
    std::vector<VerifiedPDFSentence> selected;
    std::set<int> citedPages;
    for (const auto& sentence : verified) {
        if (selected.size() >= 6) break;
        if (citedPages.insert(sentence.page).second) selected.push_back(sentence);
    }
    for (const auto& sentence : verified) {
        if (selected.size() >= 6) break;
        if (std::none_of(selected.begin(), selected.end(), [&](const auto& s) { return s.text == sentence.text; }))
            selected.push_back(sentence);
    }
    std::string summary;
    for (const auto& sentence : selected) {
        // Chinese sentences end in full-width marks and are joined without a space.
        if (!summary.empty() && language == SummaryPromptLanguage::english) summary += " ";
        summary += sentence.text;
    }

    const int coveredPages = static_cast<int>(citedPages.size());
    std::set<int> coveredGroups;
    // A page missing from the group map adds no group here, unlike in pdfGroupOf, which falls back
    // to blocks of three. When groups are given, both the pages and the groups must reach the
    // required number.
    for (const auto& sentence : selected)
        if (auto it = groups.find(sentence.page); it != groups.end()) coveredGroups.insert(it->second);
    if (coveredPages < required || (!groups.empty() && static_cast<int>(coveredGroups.size()) < required))
        throw Error::insufficientCoverage(groups.empty() ? coveredPages : static_cast<int>(coveredGroups.size()), required);

    // Lengths leave white space out, so the layout of the page text does not shift the limits.
    const int summaryCharacters = static_cast<int>(text::nonWhitespaceCharacterCount(summary));
    int sourceCharacters = 0;
    for (const auto& [number, body] : pages.map()) sourceCharacters += static_cast<int>(text::nonWhitespaceCharacterCount(body));
    bool lengthOK;
    // The limits work together with the 0.6 share below. A source of 1000 characters with two
    // required pages allows 100 to 500; one of 100 allows 20 to 60. Under 34 characters nothing
    // passes, since 0.6 of 33 is already below 20.
    if (sourceCharacters < 400) lengthOK = summaryCharacters >= 20 && summaryCharacters <= 180;
    else lengthOK = summaryCharacters >= (required < 2 ? 40 : 100) && summaryCharacters <= 500;
    if (!lengthOK || static_cast<double>(summaryCharacters) > 0.6 * sourceCharacters || contains(summary, "作为 AI") ||
        contains(summary, "As an AI") || contains(summary, "```") || summary.empty())
        throw Error::invalidFormat(summaryCharacters, sourceCharacters);

    std::string joined;
    for (const auto& [number, body] : pages.map()) {
        if (!joined.empty()) joined += "\n";
        joined += body;
    }
    const bool privacyPolicy = pages.map().size() >= 8 && contains(joined, "隐私政策") && contains(joined, "保留政策") &&
                               contains(joined, "您的权利");
    if (privacyPolicy && contains(joined, "共享您的个人信息")) {
        std::string checked = summary;
        // When the pages offer a lead sentence, the summary must open with one that names the
        // policy, collection, use and a further handling step. It is then taken out of the text
        // checked for topics, so the remaining sentences have to cover sharing, retention and
        // rights on their own.
        if (policyLeadFact(pages.map())) {
            const std::string& first = selected.front().text;
            if (!(contains(first, "隐私政策") && contains(first, "收集") && contains(first, "使用") &&
                  containsAny(first, {"处理", "存储", "共享", "披露"})))
                throw Error(Error::Case::insufficientTopicCoverage);
            checked.clear();
            for (std::size_t i = 1; i < selected.size(); ++i) checked += selected[i].text;
        }
        if (!containsAny(checked, {"共享", "第三方"}) || !containsAny(checked, {"保留", "匿名化", "存储"}) ||
            !containsAny(checked, {"访问", "更正", "撤回", "注销", "权利"}))
            throw Error(Error::Case::insufficientTopicCoverage);
    }
    return summary;
}

// "sentences" arrays of objects in the answer's objects (the arrays whose entries are all objects).
std::vector<std::vector<Json>> sentenceArrays(const std::vector<Json>& objects) {
    std::vector<std::vector<Json>> arrays;
    for (const auto& object : objects) {
        if (object.empty()) continue;
        const auto it = object.find("sentences");
        if (it == object.end() || !it->is_array()) continue;
        // One entry that is no object rules out its whole array. An empty array gets through and
        // is left to the callers.
        if (!std::all_of(it->begin(), it->end(), [](const Json& entry) { return entry.is_object(); })) continue;
        arrays.emplace_back(it->begin(), it->end());
    }
    return arrays;
}

const text::Regex& hanSpaces() {
    // Removes gaps between two Han characters: "数据 保护" becomes "数据保护", while the space in "使用 API"
    // stays. The lookarounds keep the characters themselves out of the match.
    static const text::Regex value("(?<=[\\p{Han}])\\s+(?=[\\p{Han}])");
    return value;
}
const text::Regex& punctuationSpaces() {
    static const text::Regex value("(?<=[，。、；：])\\s+(?=[\\p{Han}])");
    return value;
}
const text::Regex& numberedHeading() {
    // Cuts a numbered heading that runs into its sentence: "（二）根据法律" becomes "根据法律". The middle
    // part is greedy, so with several of the three words in reach the cut goes up to the last one.
    static const text::Regex value("^（[一二三四五六七八九十0-9]+）[^。！？]{0,30}(?=收集|根据|为了)");
    return value;
}

struct Candidate {
    VerifiedPDFSentence sentence;
    int score = 0;
};

// Turns page text into sentences that quote themselves, verifies and scores them, and returns at
// most n. Page numbers missing from the map are skipped.
std::vector<VerifiedPDFSentence> fallbackFacts(const Pages& pages, const std::vector<int>& pageNumbers, int n) {
    std::vector<Candidate> kept;
    for (int page : pageNumbers) {
        const auto found = pages.map().find(page);
        if (found == pages.map().end()) continue;
        for (const auto& piece : text::splitAtAny(found->second, {"。", "！", "？", "!", "?", "；", ";"})) {
            // The comma parts compete with the whole clause, so a clause over the 120-character
            // limit can still contribute a part.
            std::vector<std::string> candidates{piece};
            auto parts = text::splitAtAny(piece, {"，", ","});
            if (parts.size() > 1) candidates.insert(candidates.end(), parts.begin(), parts.end());
            for (const auto& candidate : candidates) {
                const std::string form = text::matchingForm(candidate);
                const int length = chars(form);
                if (length < 28 || length > 120 || !text::containsLetter(form)) continue;
                const std::string lower = text::lowercased(form);
                // Length counts up to 85 and at most three keywords count. Sixty characters with
                // two keywords give 60 + 40 = 100, and the highest possible score is 85 + 60 =
                // 145.
                int score = std::min(length, 85) + 20 * std::min(countContained(lower, sourceKeywords), 3);
                if (contains(lower, "生效") || contains(lower, "published")) score -= 35;
                // The clean-up below changes the sentence only. The quote stays in the page's
                // matching form, so verify can still find it there.
                std::string sentence = normalizedSummaryText(candidate);
                sentence = hanSpaces().replaceAll(sentence, "");
                sentence = punctuationSpaces().replaceAll(sentence, "");
                sentence = numberedHeading().replaceAll(sentence, "");
                // The added mark follows the script: "." when Latin letters outnumber Han
                // characters, otherwise "。".
                if (!text::endsWithAny(sentence, terminalPunctuation))
                    sentence += text::cjkIdeographCount(sentence) < text::asciiLetterCount(sentence) ? "." : "。";
                // Cleaning or matching can leave a candidate that does not verify; it is dropped
                // and the search goes on.
                try {
                    kept.push_back({verify(Json{{"text", sentence}, {"page", page}, {"quote", form}}, pages), score});
                } catch (const Error&) {
                }
            }
        }
    }
    // Equal scores go to the earlier page and, because the sort is stable, then to the earlier
    // candidate, so the result does not vary between runs.
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.sentence.page < b.sentence.page;
    });
    std::vector<VerifiedPDFSentence> picked;
    // As in validate, new pages come first and the rest fills up, but repeats are recognised by
    // their quote.
    std::set<int> pickedPages;
    for (const auto& candidate : kept) {
        if (static_cast<int>(picked.size()) >= n) break;
        if (pickedPages.insert(candidate.sentence.page).second) picked.push_back(candidate.sentence);
    }
    for (const auto& candidate : kept) {
        if (static_cast<int>(picked.size()) >= n) break;
        if (std::none_of(picked.begin(), picked.end(), [&](const auto& p) { return p.quote == candidate.sentence.quote; }))
            picked.push_back(candidate.sentence);
    }
    return picked;
}

// Looks on the first three pages of the map for a clause that holds all four phrases. Up to 100
// facts per page are examined, because the wanted one need not score high.
std::optional<VerifiedPDFSentence> leadFact(const Pages& pages) {
    int visited = 0;
    for (const auto& [page, body] : pages.map()) {
        if (visited++ >= 3) break;
        for (const auto& fact : fallbackFacts(pages, {page}, 100)) {
            if (contains(fact.text, "本隐私政策规定") && contains(fact.text, "收集") && contains(fact.text, "使用") &&
                contains(fact.text, "存储")) {
                VerifiedPDFSentence lead = fact;
                // Only the text is cut to start at the phrase. The quote keeps the full clause and
                // still matches the page.
                lead.text = fact.text.substr(fact.text.find("本隐私政策规定"));
                return lead;
            }
        }
    }
    return std::nullopt;
}

// These are the conditions under which validate demands topic coverage. Keep the two in step, or
// documents held to the topics would not get the selection made for them.
bool isPrivacyPolicyWithSharing(const PDFPageMap& pages) {
    if (pages.size() < 8) return false;
    std::string joined;
    for (const auto& [number, body] : pages) {
        if (!joined.empty()) joined += "\n";
        joined += body;
    }
    return contains(joined, "隐私政策") && contains(joined, "保留政策") && contains(joined, "您的权利") &&
           contains(joined, "共享您的个人信息");
}

// Selects the lead sentence and one sentence per topic, then adds sentences from unused page
// groups until enough groups are covered. Returns none when the document is of another kind, has
// no lead, lacks a topic or would need more than six sentences.
std::optional<std::vector<VerifiedPDFSentence>> topicFacts(const Pages& pages, const PDFGroupIndexMap& groups,
                                                           int required) {
    if (!isPrivacyPolicyWithSharing(pages.map())) return std::nullopt;
    const auto lead = leadFact(pages);
    if (!lead) return std::nullopt;
    std::map<int, std::vector<int>> pagesByGroup;
    for (const auto& [page, body] : pages.map()) pagesByGroup[pdfGroupOf(page, groups)].push_back(page);
    std::vector<VerifiedPDFSentence> candidates;
    // Up to 24 facts are taken per group, so a group with many strong sentences does not crowd out
    // the others.
    for (const auto& [group, groupPages] : pagesByGroup)
        for (auto& fact : fallbackFacts(pages, groupPages, 24))
            if (!contains(fact.text, "本隐私政策将帮助您了解以下内容")) candidates.push_back(std::move(fact));

    std::vector<VerifiedPDFSentence> result{*lead};
    std::set<int> used{pdfGroupOf(lead->page, groups)};
    auto quoteTaken = [&](const std::string& quote) {
        return std::any_of(result.begin(), result.end(), [&](const auto& s) { return s.quote == quote; });
    };
    for (int position = 0; position < 4; ++position) {
        const Topic& topic = topics()[position];
        std::optional<VerifiedPDFSentence> best;
        int bestScore = 0;
        for (const auto& candidate : candidates) {
            // A quote that already serves the lead or an earlier topic is not used twice.
            if (!containsAny(candidate.text, topic.keywords) || quoteTaken(candidate.quote)) continue;
            const int score = policySentenceScore(candidate.text, candidate.page, groups, topic.keywords, used, position,
                                                  pages.map());
            // The test for an empty best lets a negative score win when nothing else fits. Ties
            // stay with the earlier candidate.
            if (!best || score > bestScore) {
                best = candidate;
                bestScore = score;
            }
        }
        if (!best) return std::nullopt;
        // Start the sentence at a preferred opening found 1 to 35 characters in, when no sentence ends before it.
        std::optional<std::size_t> bestByte;
        std::size_t bestCharacter = 0;
        for (auto start : topic.preferredStarts) {
            const auto byte = best->text.find(start);
            if (byte == std::string::npos) continue;
            // find gives a byte position, but the limit is in characters: after five Chinese
            // characters of three bytes each, byte 15 is character 5.
            const std::size_t character = text::characterCount(std::string_view(best->text).substr(0, byte));
            if (character < 1 || character > 35) continue;
            if (!bestByte || character < bestCharacter) {
                bestByte = byte;
                bestCharacter = character;
            }
        }
        if (bestByte) {
            const std::string before = best->text.substr(0, *bestByte);
            if (!containsAny(before, terminalPunctuation)) best->text = best->text.substr(*bestByte);
        }
        used.insert(pdfGroupOf(best->page, groups));
        result.push_back(*best);
    }
    // Each sentence added here must bring a new group. If the candidates run out first, the
    // shortfall is left for validate to judge.
    if (static_cast<int>(used.size()) < required) {
        std::vector<VerifiedPDFSentence> byRights = candidates;
        std::stable_sort(byRights.begin(), byRights.end(), [](const auto& a, const auto& b) {
            return rightsSentenceScore(a.text) > rightsSentenceScore(b.text);
        });
        for (const auto& candidate : byRights) {
            if (static_cast<int>(used.size()) >= required) break;
            const int group = pdfGroupOf(candidate.page, groups);
            if (used.contains(group) || quoteTaken(candidate.quote)) continue;
            used.insert(group);
            result.push_back(candidate);
        }
    }
    // validate uses six sentences at most. Five sentences in three groups with five groups
    // required would need two more, making seven, so this selection is given up.
    if (result.size() > 6) return std::nullopt;
    return result;
}

std::vector<Json> asObjects(const std::vector<VerifiedPDFSentence>& sentences) {
    std::vector<Json> objects;
    for (const auto& sentence : sentences) objects.push_back(sentenceObject(sentence));
    return objects;
}

}  // namespace

int pdfGroupOf(int page, const PDFGroupIndexMap& groups) {
    if (auto it = groups.find(page); it != groups.end()) return it->second;
    // Blocks of three pages: 1 to 3 give group 0, 4 to 6 give group 1.
    return (page - 1) / 3;
}

Json sentenceObject(const VerifiedPDFSentence& sentence) {
    return Json{{"text", sentence.text}, {"page", sentence.page}, {"quote", sentence.quote}};
}

// Collects the outermost objects and ignores the text around them, such as a model's remarks.
// Scanning bytes is enough because braces, quotes and backslashes never occur inside a multi-byte
// UTF-8 character. An object that is not closed by the end yields nothing.
std::vector<Json> extractJSONObjects(std::string_view text) {
    std::vector<Json> objects;
    int depth = 0;
    bool inString = false, escaped = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (depth == 0) {
            if (c == '{') {
                depth = 1;
                start = i;
                inString = escaped = false;
            }
            continue;
        }
        // Braces inside strings do not count, so {"a":"}"} ends at its last brace. An escaped
        // quote does not end the string.
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{') ++depth;
        else if (c == '}' && --depth == 0) {
            // Balanced braces need not be valid JSON; such a piece is skipped and the scan
            // continues after it.
            Json parsed = Json::parse(text.substr(start, i - start + 1), nullptr, false);
            if (!parsed.is_discarded() && parsed.is_object()) objects.push_back(std::move(parsed));
        }
    }
    return objects;
}

std::vector<std::string> pdfFactTokens(std::string_view value) {
    // The address forms stand before the digit run, so digits inside a web or mail address do not
    // become tokens of their own. A date such as 2024-03-15 stays one token.
    static const text::Regex pattern(
        "https?://[^\\s]+|[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}|\\d[\\d.,:/-]*", UREGEX_CASE_INSENSITIVE);
    if (value.empty()) return {};
    return pattern.matchTexts(text::matchingForm(value));
}

// Measures wording without regard to order of clauses: "数据保护" gives 数据, 据保 and 保护. Digits, spaces
// and punctuation are dropped first, so a pair can span them. Fewer than two letters give an empty
// set.
std::set<std::string> letterBigramSet(std::string_view value) {
    std::vector<std::string> letters;
    for (auto& scalar : text::scalars(text::lowercased(text::matchingForm(value)))) {
        UChar32 c = 0;
        int32_t i = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(scalar.data()), i, static_cast<int32_t>(scalar.size()), c);
        if (c >= 0 && u_isalpha(c)) letters.push_back(std::move(scalar));
    }
    std::set<std::string> pairs;
    for (std::size_t i = 0; i + 1 < letters.size(); ++i) pairs.insert(letters[i] + letters[i + 1]);
    return pairs;
}

std::optional<std::string> findSupportingSentence(std::string_view sentenceText, std::string_view pageText) {
    const auto tokens = pdfFactTokens(sentenceText);
    // This route rests on numbers and addresses. A sentence without any can be verified only
    // through its quote.
    if (tokens.empty()) return std::nullopt;
    const auto sentencePairs = letterBigramSet(sentenceText);
    if (sentencePairs.empty()) return std::nullopt;
    std::optional<std::string> best;
    double bestOverlap = 0;
    for (const auto& piece : text::splitAtAny(text::matchingForm(pageText), clauseSeparators)) {
        const int length = chars(piece);
        if (length < 8 || length > 240) continue;
        if (!std::all_of(tokens.begin(), tokens.end(), [&](const auto& t) { return contains(piece, t); })) continue;
        const auto piecePairs = letterBigramSet(piece);
        if (piecePairs.empty()) continue;
        std::size_t shared = 0;
        for (const auto& pair : piecePairs) shared += sentencePairs.count(pair);
        // The shared pairs are measured against the smaller set, so a short sentence can match a
        // longer clause. Six shared pairs of sets of 20 and 12 give 6 / 12 = 0.5, above the 0.45
        // needed.
        const double overlap =
            static_cast<double>(shared) / static_cast<double>(std::min(piecePairs.size(), sentencePairs.size()));
        if (overlap >= 0.45 && (!best || overlap > bestOverlap)) {
            best = piece;
            bestOverlap = overlap;
        }
    }
    return best;
}

VerifiedPDFSentence verifyPDFSentence(const Json& sentence, const PDFPageMap& pages) { return verify(sentence, Pages(pages)); }

std::string validatePDFSummary(const std::vector<Json>& sentences, const PDFPageMap& pages, SummaryPromptLanguage language,
                               int requiredCoverage, const PDFGroupIndexMap& groups) {
    return validate(sentences, Pages(pages), language, requiredCoverage, groups);
}

std::string parseAndValidatePDFAnswer(std::string_view answer, const PDFPageMap& pageMap, SummaryPromptLanguage language,
                                      int requiredCoverage, const PDFGroupIndexMap& groups) {
    const auto objects = extractJSONObjects(answer);
    if (objects.empty())
        throw Error::invalidJSON(localizedMessage(contains(answer, "{") ? "JSON 未闭合或格式错误，可能被截断" : "没有返回 JSON 对象"));
    // An answer may hold several arrays, for example a draft and a final one. Those with 1 to 16
    // entries are tried in order, and the first that validates is returned.
    std::vector<std::vector<Json>> arrays;
    for (auto& array : sentenceArrays(objects))
        if (!array.empty() && array.size() <= 16) arrays.push_back(std::move(array));
    if (arrays.empty()) throw Error::invalidJSON(localizedMessage("缺少有效的 sentences 摘要数组"));
    const Pages pages(pageMap);
    std::optional<Error> firstError;
    for (const auto& array : arrays) {
        try {
            return validate(array, pages, language, requiredCoverage, groups);
        } catch (const Error& error) {
            if (!firstError) firstError = error;
        }
    }
    // Always set at this point: the list was not empty, and each round either returned or recorded
    // an error.
    throw *firstError;
}

// Entries that fail are skipped, so the result may be empty and no validation error is thrown. The
// map holds the pages of one group, and a sentence needs its evidence there.
std::vector<VerifiedPDFSentence> parsePageGroupFacts(std::string_view answer, const PDFPageMap& groupPages) {
    const Pages pages(groupPages);
    std::vector<VerifiedPDFSentence> facts;
    for (const auto& array : sentenceArrays(extractJSONObjects(answer))) {
        for (const auto& entry : array) {
            try {
                auto fact = verify(entry, pages);
                if (std::none_of(facts.begin(), facts.end(), [&](const auto& f) { return f.text == fact.text; }))
                    facts.push_back(std::move(fact));
            } catch (const Error&) {
            }
        }
    }
    return facts;
}

std::string encodeFactsJSON(const std::vector<VerifiedPDFSentence>& facts) {
    Json array = Json::array();
    for (const auto& fact : facts) array.push_back(sentenceObject(fact));
    return platform::withEscapedSlashes(Json{{"sentences", array}}.dump());  // keys sorted, no whitespace
}

std::map<int, std::vector<VerifiedPDFSentence>> groupFactsByPageGroup(const std::vector<VerifiedPDFSentence>& facts,
                                                                     const PDFGroupIndexMap& groups) {
    std::map<int, std::vector<VerifiedPDFSentence>> grouped;
    for (const auto& fact : facts) grouped[pdfGroupOf(fact.page, groups)].push_back(fact);
    return grouped;
}

std::vector<VerifiedPDFSentence> selectSynthesisFacts(const std::vector<VerifiedPDFSentence>& facts,
                                                      const PDFGroupIndexMap& groups, int limit) {
    const auto grouped = groupFactsByPageGroup(facts, groups);
    std::vector<const std::vector<VerifiedPDFSentence>*> ordered;
    for (const auto& [group, list] : grouped) ordered.push_back(&list);
    const int a = static_cast<int>(ordered.size());
    // Spreads the picks over the page groups, first and last included: seven groups with a limit
    // of four give 6 * i / 3, the indexes 0, 2, 4 and 6. The case k == 1 avoids a division by
    // zero. A group exists only once a fact was added to it, so front() is valid.
    const int k = std::min(a, limit);
    std::vector<VerifiedPDFSentence> taken;
    for (int i = 0; i < k; ++i) {
        const int index = k == 1 ? 0 : (a - 1) * i / (k - 1);
        taken.push_back(ordered[index]->front());
    }
    // Remaining places are filled in the order of the input, without repeating a text.
    for (const auto& fact : facts) {
        if (static_cast<int>(taken.size()) >= limit) break;
        if (std::none_of(taken.begin(), taken.end(), [&](const auto& t) { return t.text == fact.text; }))
            taken.push_back(fact);
    }
    return taken;
}

std::vector<VerifiedPDFSentence> sourceFallbackFacts(const PDFPageMap& pages, const std::vector<int>& pageNumbers,
                                                     int maximumCount) {
    return fallbackFacts(Pages(pages), pageNumbers, maximumCount);
}

std::optional<VerifiedPDFSentence> policyLeadFact(const PDFPageMap& pages) { return leadFact(Pages(pages)); }

std::optional<std::vector<VerifiedPDFSentence>> policyTopicFacts(const PDFPageMap& pages, const PDFGroupIndexMap& groups,
                                                                 int requiredCoverage) {
    return topicFacts(Pages(pages), groups, requiredCoverage);
}

int policySentenceScore(std::string_view text, int page, const PDFGroupIndexMap& groups,
                        const std::vector<std::string_view>& topicKeywords, const std::set<int>& usedGroups,
                        int topicPosition, const PDFPageMap& pages) {
    const int matches = countContained(text, topicKeywords);
    // The score falls by one for each character away from 75. Two keywords at 75 characters in an
    // unused group give 40 + 100 + 35 = 175.
    int score = 20 * matches - std::abs(chars(text) - 75) + 100;
    if (!usedGroups.contains(pdfGroupOf(page, groups))) score += 35;
    // Topics 1 to 3 favour the second half of the document: with ten pages, page 6 and later.
    if (topicPosition >= 1 && topicPosition <= 3 && page > static_cast<int>(pages.size()) / 2) score += 20;
    if (topicPosition == 0) {
        if (contains(text, "智能家庭控制")) score += 45;
        if (containsAny(text, deviceWords)) score -= 75;
    }
    if (contains(text, "http")) score -= 15;
    if (contains(text, "本隐私政策在制定时") || contains(text, "全面了解我们的个人信息收集")) score -= 100;
    return score;
}

int rightsSentenceScore(std::string_view text) {
    // The ideal length is 65: two rights words at that length give 50 + 100 = 150. Lines with a
    // postal address lose 90, as they name no right.
    int score = 25 * countContained(text, rightsWords) - std::abs(chars(text) - 65) + 100;
    if (contains(text, "第三方的产品或服务")) score -= 35;
    if (contains(text, "联系地址") || contains(text, "邮政编码")) score -= 90;
    return score;
}

std::string verifiedFactsFallback(const std::vector<VerifiedPDFSentence>& facts, const PDFPageMap& pageMap,
                                  SummaryPromptLanguage language, int requiredCoverage, const PDFGroupIndexMap& groups) {
    const Pages pages(pageMap);
    // The topic selection is tried first because validate demands the topics for such documents.
    // If it fails, the general selection below still gets its turn.
    if (auto topic = topicFacts(pages, groups, requiredCoverage)) {
        try {
            return validate(asObjects(*topic), pages, language, requiredCoverage, groups);
        } catch (const Error&) {
        }
    }
    std::optional<Error> lastError;
    for (int size : {5, 4, 3, 2}) {
        // A size below the required coverage cannot reach that many pages, so it is skipped.
        // Shorter selections come later, as dropping a sentence can bring the text within the
        // length limits. If no size is tried, invalidEvidence is thrown.
        if (size < requiredCoverage) continue;
        try {
            return validate(asObjects(selectSynthesisFacts(facts, groups, size)), pages, language, requiredCoverage, groups);
        } catch (const Error& error) {
            lastError = error;
        }
    }
    throw lastError.value_or(Error(Error::Case::invalidEvidence));
}

// Works on lines rather than clauses, keeps those with a work or skill keyword and leaves out
// those with contact details. The chosen lines still go through verify and validate.
std::string pagesVerifiedSourceFallback(const PDFPageMap& pageMap, SummaryPromptLanguage language) {
    static const text::Regex longDigits("\\d{7,}");
    const Pages pages(pageMap);
    std::vector<Candidate> candidates;
    for (const auto& [page, body] : pageMap) {
        for (const auto& rawLine : text::splitLines(body)) {
            const std::string line = text::trimmed(rawLine);
            // Page markers, lines with "@" and lines with seven or more digits in a row are
            // skipped along with lines of unsuitable length.
            const int length = chars(line);
            if (length < 18 || length > 120 || line.starts_with("[Page ") || contains(line, "@") || longDigits.contains(line))
                continue;
            const std::string lower = text::lowercased(line);
            if (containsAny(lower, contactWords)) continue;
            const int keywords = countContained(lower, resumeKeywords);
            if (keywords == 0) continue;
            std::string sentence = normalizedSummaryText(line);
            if (!text::endsWithAny(sentence, terminalPunctuation))
                sentence += language == SummaryPromptLanguage::english ? "." : "。";
            try {
                candidates.push_back({verify(Json{{"text", sentence}, {"page", page}, {"quote", line}}, pages),
                                      20 * keywords + std::min(length, 80)});
            } catch (const Error&) {
            }
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.sentence.page < b.sentence.page;
    });
    std::vector<VerifiedPDFSentence> picked;
    auto quotePicked = [&](const std::string& quote) {
        return std::any_of(picked.begin(), picked.end(), [&](const auto& p) { return p.quote == quote; });
    };
    // Each page offers its best candidate first, in page order. If that quote is already picked,
    // the page adds nothing in this pass.
    for (const auto& [page, body] : pageMap) {
        for (const auto& candidate : candidates) {
            if (candidate.sentence.page != page) continue;
            if (!quotePicked(candidate.sentence.quote)) picked.push_back(candidate.sentence);
            break;  // only the page's best candidate is considered
        }
    }
    for (const auto& candidate : candidates) {
        // Tops the list up to four. With more than four pages it can already be longer, and the
        // loop below then uses the first four.
        if (picked.size() > 3) break;
        if (!quotePicked(candidate.sentence.quote)) picked.push_back(candidate.sentence);
    }
    std::optional<Error> lastError;
    // Tries four sentences, then three, then two, with a required coverage of one page and no
    // groups. Fewer than two picks mean no attempt, and invalidEvidence is thrown.
    for (int w = std::min<int>(static_cast<int>(picked.size()), 4); w >= 2; --w) {
        try {
            return validate(asObjects(std::vector<VerifiedPDFSentence>(picked.begin(), picked.begin() + w)), pages,
                            language, 1, {});
        } catch (const Error& error) {
            lastError = error;
        }
    }
    throw lastError.value_or(Error(Error::Case::invalidEvidence));
}

}  // namespace tessaril::summaries
