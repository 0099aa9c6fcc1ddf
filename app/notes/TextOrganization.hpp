#pragma once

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

std::vector<std::string> splitSentences(const std::string& text);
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

}  // namespace tessaril::organization
