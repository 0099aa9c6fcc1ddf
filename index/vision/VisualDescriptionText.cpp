/*
 * Reduces a raw model answer to one short sentence, and picks the prompt language and length limit
 * for a language code. cleanVisualDescription drives the work: normalizedDescriptionText strips
 * markers and repeats, the Chinese or English helper takes one sentence within the limit, and
 * final full stops come off last. Splitting compares bytes, while lengths and cuts go through
 * graphemes, so a cut falls between visible characters.
 */
#include "index/vision/VisualDescriptionText.hpp"

#include "vault/organisation/TagNames.hpp"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace tessaril::vision {
namespace {

constexpr int normalizedLengthLimit = 600;
constexpr int shortestSentence = 5;  // a piece must be longer than this to count as a sentence

// Grapheme clusters of a UTF-8 text, each as its UTF-8 bytes.
std::vector<std::string> graphemes(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    // ICU finds breaks by UTF-16 index, so the text is converted first and each piece converted
    // back. Malformed UTF-8 becomes U+FFFD on the way, so the pieces need not add up to the input
    // bytes.
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
        // Without break data every code point counts on its own.
        for (int32_t i = 0; i < unicode.length();) {
            const int32_t start = i;
            i = unicode.moveIndex32(i, 1);
            std::string piece;
            unicode.tempSubStringBetween(start, i).toUTF8String(piece);
            out.push_back(std::move(piece));
        }
        return out;
    }
    breaks->setText(unicode);
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        std::string piece;
        unicode.tempSubStringBetween(start, end).toUTF8String(piece);
        out.push_back(std::move(piece));
    }
    return out;
}

std::string firstCharacters(std::string_view text, int limit) {
    std::string out;
    int count = 0;
    for (const std::string& g : graphemes(text)) {
        // Whole clusters are counted, so an accent stays with its letter; a limit of 0 gives an
        // empty text.
        if (count++ >= limit) break;
        out += g;
    }
    return out;
}


// Splits at any of the separators (each a whole UTF-8 character); separators are dropped, pieces kept as is.
std::vector<std::string> splitAt(std::string_view text, const std::vector<std::string_view>& separators) {
    // The result has at least one piece, and empty ones between neighbouring separators: "a。。b"
    // gives "a", "" and "b". Callers drop the empties. Byte steps are enough because in valid
    // UTF-8 one whole character cannot match inside another.
    std::vector<std::string> pieces;
    std::string current;
    size_t i = 0;
    while (i < text.size()) {
        bool matched = false;
        for (std::string_view separator : separators) {
            if (text.substr(i, separator.size()) == separator) {
                pieces.push_back(std::move(current));
                current.clear();
                i += separator.size();
                matched = true;
                break;
            }
        }
        if (!matched) current += text[i++];
    }
    pieces.push_back(std::move(current));
    return pieces;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += separator;
        out += pieces[i];
    }
    return out;
}

std::string withoutSpecialTokens(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    static const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8("<\\|[^>]+\\|>");
    icu::RegexMatcher matcher(pattern, 0, status);
    // If ICU fails, the markers stay in rather than the answer being lost.
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    matcher.reset(input);
    const icu::UnicodeString result = matcher.replaceAll(icu::UnicodeString(), status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    result.toUTF8String(out);
    return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The first trimmed piece longer than five characters, or nothing.
std::optional<std::string> firstSentence(const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
        std::string candidate = trimmedWhitespace(piece);
        // Measured after trimming: in "A cat. It sleeps." the piece "A cat" has 5 characters and
        // is passed over, so "It sleeps" is chosen.
        if (characterCount(candidate) > shortestSentence) return candidate;
    }
    return std::nullopt;
}

std::string withoutFinalFullStop(std::string text) {
    // Repeats until neither stop is found, since removing one can uncover the other: "A cat.。"
    // loses "。" in the first round and "." in the second.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view stop : {std::string_view("."), std::string_view("。")}) {
            if (endsWith(text, stop)) {
                text.erase(text.size() - stop.size());
                text = trimmedWhitespace(text);
                changed = true;
            }
        }
    }
    return text;
}

std::string englishSentence(const std::string& normalized, int limit) {
    std::vector<std::string> pieces;
    for (std::string& piece : splitAt(normalized, {".", "!", "?", "。", "！", "？"}))
        if (!piece.empty()) pieces.push_back(std::move(piece));
    std::string sentence = firstSentence(pieces).value_or(normalized);
    if (characterCount(sentence) <= limit) return sentence;
    std::vector<std::string> words;
    // The last word goes even if the cut left it whole: with limit 10, "A cat sits down" is cut to
    // "A cat sits" and becomes "A cat".
    for (std::string& word : splitAt(firstCharacters(sentence, limit), {" "}))
        if (!word.empty()) words.push_back(std::move(word));
    if (!words.empty()) words.pop_back();  // it may have been cut
    return joined(words, " ");
}

std::string chineseSentence(const std::string& normalized, int limit) {
    // Splitting at "。" is enough here: normalizedDescriptionText has already replaced "！", "？" and
    // line feeds with it.
    const std::string sentence = firstSentence(splitAt(normalized, {"。"})).value_or(normalized);
    std::vector<std::string> kept;
    for (const std::string& piece : splitAt(sentence, {"，"})) {
        std::string clause = trimmedWhitespace(piece);
        if (clause.empty()) continue;
        std::vector<std::string> candidate = kept;
        candidate.push_back(std::move(clause));
        // Separators count too: with limit 60, clauses of 30 and 29 characters make exactly 60 and
        // are kept. The first clause that does not fit ends the loop, so no later one is joined on
        // across a gap.
        if (characterCount(joined(candidate, "，")) > limit) break;
        kept = std::move(candidate);
    }
    // Reached when the first clause alone exceeds the limit; only then is a clause cut in the
    // middle.
    if (kept.empty()) return firstCharacters(sentence, limit);
    return joined(kept, "，");
}

}  // namespace

int characterCount(std::string_view text) { return static_cast<int>(graphemes(text).size()); }

std::string promptLanguage(std::string_view languageCode) {
    std::string code(languageCode);
    std::replace(code.begin(), code.end(), '_', '-');
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string_view view(code);
    // The traditional codes must be tested before plain "zh", which they also begin with: "zh_TW"
    // has become "zh-tw" by now and gives "zh-Hant".
    if (view.starts_with("zh-hant") || view.starts_with("zh-tw") || view.starts_with("zh-hk")) return "zh-Hant";
    if (view.starts_with("zh")) return "zh-Hans";
    return "en";
}

int descriptionLengthLimit(bool isVideo, std::string_view languageCode) {
    const bool chinese = languageCode.starts_with("zh");
    if (isVideo) return chinese ? 80 : 200;
    return chinese ? 60 : 160;
}

std::optional<std::string> deduplicatedSentence(std::string_view sentence, const std::optional<std::string>& previous,
                                                const std::set<std::string>& seen) {
    std::vector<std::string> clauses;
    for (const std::string& piece : splitAt(sentence, {"，"})) {
        std::string clause = trimmedWhitespace(piece);
        if (clause.empty()) continue;
        // Only a neighbouring repeat goes: "A，A，B，A" becomes "A，B，A".
        if (!clauses.empty() && clauses.back() == clause) continue;
        clauses.push_back(std::move(clause));
    }
    std::string result = joined(clauses, "，");
    if (result.empty()) return std::nullopt;
    // Catches a sentence that restates the end of the last one: after "一只猫，在睡觉", a lone "在睡觉" is
    // dropped. Older sentences are compared only as a whole, through `seen`.
    if (previous && endsWith(*previous, result)) return std::nullopt;
    if (seen.count(result)) return std::nullopt;
    return result;
}

std::string normalizedDescriptionText(std::string_view raw) {
    const std::string text = trimmedWhitespace(withoutSpecialTokens(raw));
    std::vector<std::string> kept;
    std::set<std::string> seen;
    std::optional<std::string> previous;
    // ASCII ".", "!" and "?" do not split here, so an English answer on one line passes as a
    // single piece, which englishSentence splits later.
    for (const std::string& sentence : splitAt(text, {"。", "！", "？", "\n"})) {
        auto deduplicated = deduplicatedSentence(sentence, previous, seen);
        if (!deduplicated) continue;
        // Both records take their copy before the move below empties the value.
        seen.insert(*deduplicated);
        previous = *deduplicated;
        kept.push_back(std::move(*deduplicated));
    }
    return firstCharacters(joined(kept, "。 "), normalizedLengthLimit);
}

std::string cleanVisualDescription(std::string_view raw, int maximumLength, std::string_view languageCode) {
    const std::string normalized = normalizedDescriptionText(raw);
    const std::string sentence = languageCode.starts_with("zh") ? chineseSentence(normalized, maximumLength)
                                                                 : englishSentence(normalized, maximumLength);
    // Trimming and removing stops only shorten the text, so the length limit still holds.
    return withoutFinalFullStop(trimmedWhitespace(sentence));
}

}  // namespace tessaril::vision
