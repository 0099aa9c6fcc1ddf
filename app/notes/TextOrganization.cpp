/*
 * Tidies punctuation and paragraph breaks in mostly Chinese text while keeping the words
 * themselves unchanged. One path cuts the text into sentences, asks a model by number where
 * paragraphs end, weighs its reply against fixed rules and joins the sentences again. The other
 * path takes a model's full rewrite and carries over only its punctuation and white space. That
 * merge, like restoring and indenting paragraphs, rests on one split of a text into content
 * characters and the gaps between them, so a position means the same character in both texts.
 * Separators are chosen after indentation, because that choice looks for the indent. The functions
 * share constants but keep no state between calls.
 */
#include "app/notes/TextOrganization.hpp"

#include "app/notes/ComparableText.hpp"
#include "vault/files/markdown/LanguageRecognizer.hpp"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>

namespace tessaril::organization {

namespace {

// ICU turns each malformed UTF-8 sequence into U+FFFD, so text with invalid bytes doesn't come
// back byte for byte through utf8().
icu::UnicodeString unicode(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isTrimmedSpace(UChar32 c) { return u_isUWhiteSpace(c) || c == 0x85; }

std::string trimmed(const std::string& text) {
    icu::UnicodeString value = unicode(text);
    int32_t start = 0, end = value.length();
    while (start < end && isTrimmedSpace(value.char32At(start))) start = value.moveIndex32(start, 1);
    while (end > start && isTrimmedSpace(value.char32At(value.moveIndex32(end, -1)))) end = value.moveIndex32(end, -1);
    return utf8(value.tempSubStringBetween(start, end));
}

// Replaces every match of `pattern` by `replacement` (ICU syntax).
std::string replacingMatches(const std::string& text, const char* pattern, const char* replacement) {
    // A pattern or replacement that ICU rejects leaves the text as it was, so the caller can't
    // tell an error from "no match".
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = unicode(text);  // the matcher reads it in place
    icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), input, 0, status);
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString result = matcher.replaceAll(icu::UnicodeString::fromUTF8(replacement), status);
    return U_FAILURE(status) ? text : utf8(result);
}

bool matchesWhole(const std::string& text, const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = unicode(text);
    icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), input, 0, status);
    return U_SUCCESS(status) && matcher.matches(status) && U_SUCCESS(status);
}

// Counts the sentences of the half-open range from..to. They are joined first, because a grapheme
// can span the border of two pieces and must count once.
int countOf(const std::vector<std::string>& sentences, std::size_t from, std::size_t to) {
    std::string joined;
    for (std::size_t i = from; i < to && i < sentences.size(); ++i) joined += sentences[i];
    return characterCount(joined);
}

// These words count only at the start of a sentence, as prefixes: "综上" also catches a longer word
// that begins with it.
const char* const kTransitions[] = {"第二", "第三", "第四", "其次", "另外", "另一方面", "因此",
                                    "所以", "接下来", "最后", "总结", "总之", "综上"};

}  // namespace

// Counts grapheme clusters, not bytes or code points, so an emoji built from several code points
// counts as one. If ICU can't supply an iterator, the byte length stands in, which is higher for
// Chinese text.
int characterCount(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return static_cast<int>(text.size());
    const icu::UnicodeString value = unicode(text);
    graphemes->setText(value);
    int count = 0;
    for (int32_t at = graphemes->next(); at != icu::BreakIterator::DONE; at = graphemes->next()) ++count;
    return count;
}

// Sentences are numbered from 1, so the answer "k" means a break after sentence k. That equals the
// zero-based index of the sentence opening the new paragraph, which is how ruleParagraphBreaks
// counts; the two sets can be merged without conversion.
std::string paragraphQuestionPrompt(const std::vector<std::string>& sentences) {
    std::string prompt =
        "/no_think\n"
        "你是中文文章的自然段边界判断器。下面的句子原本可能属于多个自然段，但换行被删掉了。判断哪些句子后面应该另起自然段，尤其注意“第二”“第三”“因此”“总结”等话题、步骤或论点转换。不要把每句话都单独成段。\n"
        "最多选4处真正适合换段的位置。只输出需要换段的句子编号，用英文逗号分隔，例如：2,5,9。不要复制句子，不要解释。如果确实没有合适的换段处，输出：无。\n"
        "句子：\n";
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (i > 0) prompt += "\n";
        prompt += std::to_string(i + 1) + ". " + sentences[i];
    }
    return prompt + "\n换段编号：";
}

// A variant other than "light" or "medium" gets the full tidying requirement.
std::string tidyingPrompt(const std::string& text, const std::string& variant) {
    std::string requirement;
    if (variant == "light") requirement = "只修正明显错误或缺失的标点；在明确的话题、步骤或论点转换处恢复自然段，不为凑段数而拆分。";
    else if (variant == "medium") requirement = "整理标点；在话题、步骤、论点或叙述阶段转换处恢复自然段，让每段表达一个主要意思，避免过度分段。";
    else requirement = "完整整理标点；按语义恢复自然段，适度拆开过长的段落，并保留紧密相连的句子，不要把每句话都单独成段。";
    return "/no_think\n"
           "你是中文文字与自然段整理器。首先判断原文的语义边界：即使原文没有换行，明显属于两个自然段的内容也要分开。自然段之间只换一行，不留空白行；短文如果只有一个意思，可以保持一段。\n"
           "只允许修改标点符号、空格和段落换行；逐字保留其他字符、数字、专有名词和原有顺序。不要改写、删减、补充、翻译、总结，不要添加标题、列表或其他 Markdown 语法。只输出整理后的文字，不加解释或代码围栏。\n"
           "分段示例：\n"
           "原文：第一件事是整理资料。资料准备好后，我们开始核对。第二件事是安排时间。大家确认日期后再通知。\n"
           "整理后：第一件事是整理资料。资料准备好后，我们开始核对。\n"
           "\n"
           "第二件事是安排时间。大家确认日期后再通知。\n"
           "要求：" +
           requirement + "\n原文开始：\n" + text + "\n原文结束。";
}

// Twice the text plus 128, held between 512 and 4096: 100 tokens give 328 and so 512, 1000 give
// 2128, and from 1984 tokens on the result stays at 4096.
int outputBudget(int textTokens) { return std::min(std::max(2 * textTokens + 128, 512), 4096); }

// Keeps 256 tokens spare within 8192. With the largest budget of 4096, a prompt may have at most
// 3840 tokens.
bool fitsContext(int promptTokens, int budget) { return promptTokens + budget + 256 <= 8192; }

// Each piece ends after a run of end marks and at most one closing quote, and keeps its own white
// space: "你好！？\n再见" gives "你好！？" and "\n再见". Only a blank tail can be dropped, since every other
// piece holds a mark.
std::vector<std::string> splitOrganizationSentences(const std::string& text) {
    std::vector<std::string> pieces;
    const icu::UnicodeString value = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8("[。！？!?；;]+[”’\"']?"), value, 0, status);
    if (U_FAILURE(status)) return {text};
    int32_t position = 0;
    const auto keep = [&](int32_t from, int32_t to) {
        const std::string piece = utf8(value.tempSubStringBetween(from, to));
        if (!trimmed(piece).empty()) pieces.push_back(piece);
    };
    while (matcher.find(status) && U_SUCCESS(status)) {
        const int32_t end = matcher.end(status);
        keep(position, end);
        position = end;
    }
    keep(position, value.length());
    return pieces;
}

// Returns indexes of sentences that open a new paragraph, in rising order. Transition words decide
// first; the length rule further down applies only when they find nothing.
std::vector<int> ruleParagraphBreaks(const std::vector<std::string>& sentences) {
    const std::size_t s = sentences.size();
    if (s < 3) return {};
    std::vector<int> breaks;
    for (std::size_t i = 1; i < s; ++i) {
        // Both counts run to the ends of the whole text, not to the neighbouring break, so two
        // transition sentences in a row can both be chosen here.
        if (countOf(sentences, 0, i) < 35 || countOf(sentences, i, s) < 18) continue;
        const std::string head = trimmed(sentences[i]);
        for (const char* prefix : kTransitions) {
            if (head.rfind(prefix, 0) == 0) {
                breaks.push_back(static_cast<int>(i));
                break;
            }
        }
    }
    if (!breaks.empty()) {
        if (breaks.size() > 4) breaks.resize(4);
        return breaks;
    }
    // With no transition word, a text of at least 300 characters and five sentences gets one
    // break, at the border nearest its middle. The strict comparison keeps the earlier border on a
    // tie.
    const int total = countOf(sentences, 0, s);
    if (total < 300 || s < 5) return {};
    int best = 1, bestDistance = -1;
    for (std::size_t k = 1; k < s; ++k) {
        const int distance = std::abs(countOf(sentences, 0, k) - total / 2);
        if (bestDistance < 0 || distance < bestDistance) {
            best = static_cast<int>(k);
            bestDistance = distance;
        }
    }
    return {best};
}

// Accepts a bare list of numbers only. After the think block is removed, any other character
// rejects the whole reply, so the agreed answer "无" also ends as nullopt, as does an empty reply.
std::optional<std::vector<int>> parseParagraphBreakReply(const std::string& reply, int sentenceCount) {
    const std::string rest = trimmed(replacingMatches(reply, "(?s)<think>.*?</think>", ""));
    if (characterCount(rest) > 80 || !matchesWhole(rest, "^[0-9,，、;；\\[\\]\\s]+$")) return std::nullopt;
    std::set<int> numbers;
    std::string run;
    const auto flush = [&] {
        if (run.empty()) return;
        // Nine digits at most always fit an int, so std::stoi can't throw; longer runs are
        // ignored.
        if (run.size() <= 9) {
            const int k = std::stoi(run);
            // A break after the last sentence would separate nothing. With nine sentences, "2,5,9"
            // becomes 2 and 5.
            if (k > 0 && k < sentenceCount) numbers.insert(k);
        }
        run.clear();
    };
    for (const char c : rest) {
        if (c >= '0' && c <= '9') run += c;
        else flush();
    }
    flush();
    if (numbers.empty()) return std::nullopt;
    return std::vector<int>(numbers.begin(), numbers.end());
}

// Two or more rule breaks settle the matter and the reply isn't read. Otherwise both sources are
// merged and filtered in order of position.
std::vector<int> resolveParagraphBreaks(const std::optional<std::string>& reply, const std::vector<std::string>& sentences) {
    const std::vector<int> rule = ruleParagraphBreaks(sentences);
    if (rule.size() >= 2) return rule;
    std::optional<std::vector<int>> model;
    if (reply) model = parseParagraphBreakReply(*reply, static_cast<int>(sentences.size()));
    std::set<int> candidates(rule.begin(), rule.end());
    if (model) candidates.insert(model->begin(), model->end());
    std::vector<int> accepted;
    std::size_t last = 0;
    for (const int k : candidates) {
        const bool fromRule = std::find(rule.begin(), rule.end(), k) != rule.end();
        const int distance = countOf(sentences, last, std::size_t(k));
        const int rest = countOf(sentences, std::size_t(k), sentences.size());
        // The distance runs from the last accepted break, and the model must leave 60 characters
        // where a rule needs 35. An accepted model break can therefore push out a rule break that
        // follows 20 characters later.
        if (distance >= (fromRule ? 35 : 60) && rest >= 18) {
            accepted.push_back(k);
            last = std::size_t(k);
            if (accepted.size() == 4) break;
        }
    }
    // If the filter refuses everything, the rule's own result stands, even when it is a single
    // break or none.
    return accepted.empty() ? rule : accepted;
}

std::string joinSentences(const std::vector<std::string>& sentences, const std::vector<int>& breaks) {
    std::string text;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        text += sentences[i];
        if (i + 1 < sentences.size() && std::find(breaks.begin(), breaks.end(), int(i + 1)) != breaks.end()) text += "\n\n";
    }
    return text;
}

}  // namespace tessaril::organization

// MARK: Merging the model's punctuation

namespace tessaril::organization {

namespace {

// Joining the result gives the converted text again. On an ICU failure the whole text is returned
// as one element, even when it is empty.
std::vector<std::string> graphemes(const std::string& text) {
    std::vector<std::string> result;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString value = unicode(text);
    if (U_FAILURE(status)) return {text};
    iterator->setText(value);
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next())
        result.push_back(utf8(value.tempSubStringBetween(start, end)));
    return result;
}

// A character is content when something of it survives the comparable form.
bool isContent(const std::string& character) { return !comparableText(character).empty(); }

// Myers' shortest edit script from `a` to `b`: the positions of `a` removed and of `b` inserted. None when more
// than `limit` edits are needed.
std::optional<std::pair<std::set<int>, std::set<int>>> editScript(const std::vector<std::string>& a,
                                                                  const std::vector<std::string>& b, int limit) {
    const int n = int(a.size()), m = int(b.size());
    // The extra slot at each end lets the loop read diagonals k - 1 and k + 1 at the full limit
    // without leaving the array.
    const int offset = limit + 1;
    std::vector<int> v(std::size_t(2 * offset + 1), 0);
    // Before step d only diagonals -d .. d matter to the walk back: each step keeps just that slice.
    std::vector<std::vector<int>> trace;
    const auto slice = [&](int d) {
        return std::vector<int>(v.begin() + (offset - d - 1), v.begin() + (offset + d + 2));
    };
    for (int d = 0; d <= limit; ++d) {
        trace.push_back(slice(d));
        // v holds, for each diagonal k = x - y, the furthest x reached so far. A step down comes
        // from k + 1 and inserts from b; a step right comes from k - 1 and removes from a. On a
        // tie the removal wins.
        for (int k = -d; k <= d; k += 2) {
            int x = (k == -d || (k != d && v[std::size_t(offset + k - 1)] < v[std::size_t(offset + k + 1)]))
                        ? v[std::size_t(offset + k + 1)]
                        : v[std::size_t(offset + k - 1)] + 1;
            int y = x - k;
            while (x < n && y < m && a[std::size_t(x)] == b[std::size_t(y)]) ++x, ++y;
            v[std::size_t(offset + k)] = x;
            if (x >= n && y >= m) {
                std::set<int> removed, inserted;
                int cx = n, cy = m;
                // Walks back from the end, one edit per round, using the same choice as the
                // forward pass on the values saved before that step. For a = {A, B} and b = {A,
                // C}, the rounds for d = 2 and d = 1 insert position 1 of b and then remove
                // position 1 of a.
                for (int back = d; back > 0; --back) {
                    const std::vector<int>& previous = trace[std::size_t(back)];
                    const auto at = [&](int k) { return previous[std::size_t(k + back + 1)]; };
                    const int ck = cx - cy;
                    const bool down = ck == -back || (ck != back && at(ck - 1) < at(ck + 1));
                    const int pk = down ? ck + 1 : ck - 1;
                    const int px = at(pk);
                    const int py = px - pk;
                    while (cx > px && cy > py) --cx, --cy;
                    if (down) inserted.insert(py);
                    else removed.insert(px);
                    cx = px;
                    cy = py;
                }
                return std::make_pair(removed, inserted);
            }
        }
    }
    return std::nullopt;
}

// The slack allowed in content count: 8 for short texts, a fifth from 40 characters on, so 100
// characters allow 20.
int tolerance(std::size_t count) { return count >= 40 ? int(count / 5) : 8; }

}  // namespace

// There is always one gap more than there are contents, and gaps[i] stands before contents[i].
// "你好，世界。" gives four contents and the gaps "", "", "，", "", "。".
ContentGaps splitContentAndGaps(const std::string& text) {
    ContentGaps form;
    form.gaps.emplace_back();
    for (const std::string& character : graphemes(text)) {
        if (isContent(character)) {
            form.contents.push_back(character);
            form.gaps.emplace_back();
        } else {
            form.gaps.back() += character;
        }
    }
    return form;
}

std::string joinContentAndGaps(const std::vector<std::string>& contents, const std::vector<std::string>& gaps) {
    std::string text = gaps.empty() ? std::string() : gaps[0];
    for (std::size_t i = 0; i < contents.size(); ++i) {
        text += contents[i];
        if (i + 1 < gaps.size()) text += gaps[i + 1];
    }
    return text;
}

// The result takes every content character from the source and only gaps from the model, so words
// the model changed, added or lost never reach it. nullopt means the two texts are too far apart
// to merge.
std::optional<std::string> mergeOrganizedPunctuation(const std::string& model, const std::string& source,
                                                     const std::function<bool(std::size_t)>& isProtected) {
    std::string normalised = replacingMatches(model, "\\r\\n", "\n");
    normalised = replacingMatches(normalised, "\\r", "\n");
    normalised = replacingMatches(normalised, "^\\n+|\\n+$", "");
    // Any run of line ends, with the spaces and tabs around it, becomes one blank line, so a
    // single line break from the model also counts as a paragraph break.
    normalised = replacingMatches(normalised, "[ \\t]*\\n(?:[ \\t]*\\n)*[ \\t]*", "\n\n");
    const ContentGaps original = splitContentAndGaps(source);
    const ContentGaps tidied = splitContentAndGaps(normalised);
    const auto& O = original.contents;
    const auto& M = tidied.contents;
    if (O.empty() || M.empty()) return std::nullopt;
    // Each side is measured against its own slack: a source of 100 characters admits a model text
    // of 84 to 120.
    if (int(M.size()) > int(O.size()) + tolerance(O.size()) || int(O.size()) > int(M.size()) + tolerance(M.size()))
        return std::nullopt;
    // Bounds the saved slices of editScript, which grow with the square of the limit: 6000 against
    // 7200 characters gives a limit of 3600 edits, about 13 million ints.
    if (O.size() > 6000) return std::nullopt;
    // Position in M -> position in O.
    std::vector<int> mapped(M.size(), -1);
    std::size_t mappedCount = 0;
    if (M == O) {
        for (std::size_t i = 0; i < M.size(); ++i) mapped[i] = int(i);
        mappedCount = M.size();
    } else {
        // A script longer than this maps fewer than four fifths of the source: the merge would give up anyway.
        const int need = int(std::max<std::size_t>(1, O.size() * 4 / 5));
        // The edits equal both lengths minus twice the matched pairs. For 100 characters on each
        // side, 80 must match, which leaves 40 edits.
        const int limit = std::max(0, int(O.size() + M.size()) - 2 * need);
        const auto script = editScript(O, M, limit);
        if (!script) return std::nullopt;
        const auto& [removed, inserted] = *script;
        std::size_t i = 0, j = 0;
        while (j < O.size() && i < M.size()) {
            if (removed.count(int(j))) {
                ++j;
            } else if (inserted.count(int(i))) {
                ++i;
            } else {
                if (M[i] != O[j]) return std::nullopt;
                mapped[i] = int(j);
                ++mappedCount;
                ++i;
                ++j;
            }
        }
    }
    if (mappedCount < std::max<std::size_t>(1, O.size() * 4 / 5)) return std::nullopt;
    // Positions are those of the source. A gap that touches a guarded character keeps its source
    // form; without a callback nothing is guarded.
    const auto guarded = [&](int position) { return isProtected && isProtected(std::size_t(position)); };
    std::vector<std::string> gaps = original.gaps;
    const std::size_t last = M.size();
    for (std::size_t i = 0; i <= last; ++i) {
        const std::string& gap = tidied.gaps[i];
        if (i == 0) {
            // A blank opening from the model is ignored, so the source keeps its leading
            // indentation.
            if (mapped[0] == 0 && !guarded(0) && !trimmed(gap).empty()) gaps[0] = gap;
        } else if (i < last) {
            const int before = mapped[i - 1], after = mapped[i];
            // A gap moves over only when its two neighbours are also neighbours in the source.
            // Beside a character the model inserted, mapped is -1, and where it dropped one the
            // positions jump; in both cases the source gap stays.
            if (before >= 0 && after == before + 1 && !guarded(before) && !guarded(after)) gaps[std::size_t(after)] = gap;
        } else {
            const int end = mapped[last - 1];
            // Unlike the first gap, a blank or empty one is taken here, so the model may also
            // remove what follows the last word.
            if (end == int(O.size()) - 1 && !guarded(end)) gaps[O.size()] = gap;
        }
    }
    std::string merged = joinContentAndGaps(O, gaps);
    // Gaps hold only characters that comparableText drops, so valid text passes. A source with
    // invalid UTF-8 is refused here, because its bytes have become U+FFFD.
    if (comparableText(merged) != comparableText(source)) return std::nullopt;
    return merged;
}

}  // namespace tessaril::organization

// MARK: Paragraph layout and chunks

namespace tessaril::organization {

namespace {

// Always returns at least one piece, and joining with "\n\n" restores the text exactly. A third
// line end stays at the start of the next piece.
std::vector<std::string> splitAtBlankLines(const std::string& text) {
    std::vector<std::string> paragraphs;
    std::size_t start = 0;
    for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", start)) {
        paragraphs.push_back(text.substr(start, at - start));
        start = at + 2;
    }
    paragraphs.push_back(text.substr(start));
    return paragraphs;
}

std::string joined(const std::vector<std::string>& pieces, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) text += (i ? separator : std::string()) + pieces[i];
    return text;
}

const std::string kIndent = "\u3000\u3000";

// The ideographic spaces of kIndent count as white space here, so indenting a paragraph again
// doesn't double its indent.
std::string withoutLeadingSpaces(const std::string& text) {
    icu::UnicodeString value = unicode(text);
    int32_t start = 0;
    while (start < value.length() && isTrimmedSpace(value.char32At(start))) start = value.moveIndex32(start, 1);
    return utf8(value.tempSubStringBetween(start));
}

bool isChineseParagraph(const std::string& text) { return containsCJKIdeograph(text) && isChineseText(text); }

}  // namespace

bool containsCJKIdeograph(const std::string& text) {
    const icu::UnicodeString value = unicode(text);
    for (int32_t at = 0; at < value.length(); at = value.moveIndex32(at, 1)) {
        const UChar32 c = value.char32At(at);
        // Kana, Hangul and ideographs beyond U+FFFF don't count.
        if ((c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) return true;
    }
    return false;
}

bool isChineseLanguage(const std::string& languageCode) { return languageCode.rfind("zh", 0) == 0; }

bool isChineseText(const std::string& text) { return isChineseLanguage(dominantLanguageCode(text)); }

// Only adds breaks: those the candidate has beyond the reference stay. Equal contents guarantee
// equally many gaps, so the same index names the same place. A gap "， " that needs a break becomes
// "，\n\n".
std::optional<std::string> restoreParagraphBreaks(const std::string& reference, const std::string& candidate) {
    const ContentGaps from = splitContentAndGaps(reference);
    ContentGaps into = splitContentAndGaps(candidate);
    if (from.contents != into.contents) return std::nullopt;
    for (std::size_t i = 0; i < into.gaps.size(); ++i)
        if (from.gaps[i].find("\n\n") != std::string::npos && into.gaps[i].find("\n\n") == std::string::npos)
            into.gaps[i] = trimmed(into.gaps[i]) + "\n\n";
    return joinContentAndGaps(into.contents, into.gaps);
}

std::string indentChineseParagraphs(const std::string& text, const std::string& source,
                                    const std::function<bool(std::size_t)>& isNonParagraph, bool indentFirstParagraph) {
    const ContentGaps own = splitContentAndGaps(text);
    const ContentGaps original = splitContentAndGaps(source);
    // isNonParagraph is asked by source position, which fits this text only while both have the
    // same contents.
    if (own.contents != original.contents) return text;
    const bool wholeIsChinese = isChineseText(text);
    std::vector<std::string> paragraphs = splitAtBlankLines(text);
    std::size_t seen = 0;
    for (std::size_t index = 0; index < paragraphs.size(); ++index) {
        std::string& paragraph = paragraphs[index];
        const std::size_t count = splitContentAndGaps(paragraph).contents.size();
        if (count == 0) continue;
        if (seen < original.contents.size() && (index > 0 || indentFirstParagraph) && !(isNonParagraph && isNonParagraph(seen))) {
            const std::string rest = withoutLeadingSpaces(paragraph);
            const std::string language = dominantLanguageCode(rest);
            // A paragraph too short for the recognizer to name a language follows the language of
            // the whole text.
            const bool chinese = isChineseLanguage(language) || (language == "und" && wholeIsChinese);
            if (containsCJKIdeograph(rest) && chinese) paragraph = kIndent + rest;
        }
        // Must advance for paragraphs left without indent too, or later ones would be looked up at
        // the wrong source position.
        seen += count;
    }
    return joined(paragraphs, "\n\n");
}

std::string chooseParagraphSeparators(const std::string& text) {
    const std::vector<std::string> paragraphs = splitAtBlankLines(text);
    if (paragraphs.size() < 2) return text;
    std::string result = paragraphs[0];
    for (std::size_t i = 1; i < paragraphs.size(); ++i) {
        const std::string& first = paragraphs[i - 1];
        const std::string& second = paragraphs[i];
        // A single line end is enough only where the indent already marks the new paragraph and
        // both sides are Chinese. Such a pair is one piece for splitAtBlankLines afterwards, so
        // steps that work by paragraph have to run before this.
        const bool compact = isChineseParagraph(first) && second.rfind(kIndent, 0) == 0 &&
                             isChineseParagraph(second.substr(kIndent.size()));
        result += (compact ? "\n" : "\n\n") + second;
    }
    return result;
}

std::int64_t utf16Length(const std::string& text) { return unicode(text).length(); }

// The limit counts graphemes, while location and length are in UTF-16 units: "😀" counts as one
// towards the limit and two in length. The chunks follow each other without gap or overlap.
std::vector<Chunk> chunks(const std::string& text, int maximumLength) {
    const std::vector<std::string> characters = graphemes(text);
    const int n = int(characters.size());
    std::vector<Chunk> result;
    // The test for empty text matters when graphemes() fails, because it then returns one empty
    // element.
    if (n == 0 || text.empty()) return result;
    const int limit = std::max(1, maximumLength);
    const int half = maximumLength > 1 ? maximumLength / 2 : 1;
    // One entry more than there are characters, so a cut at the very end can be looked up as well.
    std::vector<std::int64_t> offsets(std::size_t(n) + 1, 0);
    std::vector<std::size_t> contentBefore(std::size_t(n) + 1, 0);
    for (int i = 0; i < n; ++i) {
        offsets[std::size_t(i) + 1] = offsets[std::size_t(i)] + utf16Length(characters[std::size_t(i)]);
        contentBefore[std::size_t(i) + 1] = contentBefore[std::size_t(i)] + (isContent(characters[std::size_t(i)]) ? 1 : 0);
    }
    const auto isSentenceMark = [](const std::string& c) {
        return c == "。" || c == "！" || c == "？" || c == "!" || c == "?";
    };
    const auto isClosingMark = [](const std::string& c) {
        return c == "”" || c == "’" || c == "\"" || c == "'" || c == "」" || c == "』";
    };
    const auto isSpace = [](const std::string& c) {
        const icu::UnicodeString value = unicode(c);
        return value.length() > 0 && (u_isUWhiteSpace(value.char32At(0)) || value.char32At(0) == 0x85);
    };
    int first = 0;
    while (true) {
        const int end = std::min(n, first + limit);
        int cut = end;
        // The remainder is taken whole once it fits. Otherwise the cut is sought in the second
        // half of the window only, which keeps chunks from getting tiny: with a limit of 100,
        // positions 99 down to 50 are tried, and a full stop at 80 cuts at 81.
        if (first + limit < n && first + half < end) {
            int found = -1;
            for (int at = end - 1; at >= first + half && found < 0; --at)
                if (isSentenceMark(characters[std::size_t(at)])) found = at;
            if (found >= 0) {
                cut = found + 1;
                while (cut < end && isClosingMark(characters[std::size_t(cut)])) ++cut;
            } else {
                // Without a sentence mark the last white space decides, and without that the chunk
                // is cut at the full limit. In each case cut lies beyond first, so the loop always
                // moves on.
                for (int at = end - 1; at >= first + half && found < 0; --at)
                    if (isSpace(characters[std::size_t(at)])) found = at;
                if (found >= 0) cut = found + 1;
            }
        }
        Chunk chunk;
        for (int i = first; i < cut; ++i) chunk.text += characters[std::size_t(i)];
        chunk.location = offsets[std::size_t(first)];
        chunk.length = offsets[std::size_t(cut)] - offsets[std::size_t(first)];
        chunk.contentOffset = contentBefore[std::size_t(first)];
        result.push_back(std::move(chunk));
        if (cut >= n) break;
        first = cut;
    }
    return result;
}

}  // namespace tessaril::organization
