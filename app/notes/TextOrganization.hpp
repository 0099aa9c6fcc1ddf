#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The text side of tidying a selection with the language model: the prompts and budgets of the two model
// calls, splitting into sentences, deciding paragraph breaks from rules and from the model's reply, and joining
// sentences with breaks. UTF-8 in and out; character counts are grapheme clusters. Pure; any thread.
namespace tessaril::organization {

// The prompt asking which sentences end a paragraph, and the tidying prompt for a strength key ("light",
// "medium", anything else deep).
std::string paragraphQuestionPrompt(const std::vector<std::string>& sentences);
std::string tidyingPrompt(const std::string& text, const std::string& variant);
// Output budget for a text of `textTokens` tokens: min(max(2n + 128, 512), 4096); whether a prompt of
// `promptTokens` tokens with that budget fits the 8192-token context with its 256 spare.
int outputBudget(int textTokens);
bool fitsContext(int promptTokens, int budget);

std::vector<std::string> splitOrganizationSentences(const std::string& text);
std::vector<int> ruleParagraphBreaks(const std::vector<std::string>& sentences);
// The sentence numbers of a reply like "2,5,9" or "[3]" (thinking blocks ignored); none when unusable.
std::optional<std::vector<int>> parseParagraphBreakReply(const std::string& reply, int sentenceCount);
std::vector<int> resolveParagraphBreaks(const std::optional<std::string>& reply, const std::vector<std::string>& sentences);
std::string joinSentences(const std::vector<std::string>& sentences, const std::vector<int>& breaks);
// The model's tidied text with the source's own words kept: the model's line breaks become paragraph breaks,
// the two texts are aligned character by character (a shortest edit script over grapheme clusters), and only
// the punctuation and spacing between aligned neighbours are taken over; none where the words changed too much
// to align. `isProtected(i)` says whether the source's i-th content character sits in a link or inline code,
// whose punctuation stays as it is.
std::optional<std::string> mergeOrganizedPunctuation(const std::string& model, const std::string& source,
                                                     const std::function<bool(std::size_t)>& isProtected = {});
// Content characters and the gaps around them: text = g0 c0 g1 c1 ... c(n-1) gn.
struct ContentGaps {
    std::vector<std::string> contents;
    std::vector<std::string> gaps;
};
ContentGaps splitContentAndGaps(const std::string& text);
std::string joinContentAndGaps(const std::vector<std::string>& contents, const std::vector<std::string>& gaps);

// Grapheme clusters of a text.
int characterCount(const std::string& text);

// The candidate with the reference's paragraph breaks put back where the candidate lost them; none when the
// two texts' content characters differ.
std::optional<std::string> restoreParagraphBreaks(const std::string& reference, const std::string& candidate);
// Chinese paragraphs of a tidied text begin with two ideographic spaces. A paragraph whose first content
// character sits in a heading, list, quote or other non-paragraph block of the source (`isNonParagraph(i)` of
// the source's i-th content character) stays as it is, and so does the first paragraph unless
// `indentFirstParagraph`. A text whose content characters differ from the source's is returned unchanged.
std::string indentChineseParagraphs(const std::string& text, const std::string& source,
                                    const std::function<bool(std::size_t)>& isNonParagraph, bool indentFirstParagraph);
// Single line feeds between neighbouring indented Chinese paragraphs, blank lines everywhere else.
std::string chooseParagraphSeparators(const std::string& text);
bool containsCJKIdeograph(const std::string& text);
// Whether a recognised language code is Chinese, simplified or traditional ("zh", "zh-Hans", "zh-Hant").
bool isChineseLanguage(const std::string& languageCode);
// Whether the dominant language of the text's first 8000 characters is Chinese.
bool isChineseText(const std::string& text);

// One piece of a long selection: its text and its place in the selection (UTF-16 units), and how many content
// characters come before it.
struct Chunk {
    std::string text;
    std::int64_t location = 0;
    std::int64_t length = 0;
    std::size_t contentOffset = 0;
};
// Cuts a text into pieces of at most `maximumLength` characters (at least 1), each longer than half of it but
// the last, preferring to cut after a sentence end (with its closing quotes), then after white space.
std::vector<Chunk> chunks(const std::string& text, int maximumLength);
// UTF-16 length of a UTF-8 text.
std::int64_t utf16Length(const std::string& text);

}  // namespace tessaril::organization
