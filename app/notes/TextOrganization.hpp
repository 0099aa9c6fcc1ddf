#pragma once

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
// Grapheme clusters of a text.
int characterCount(const std::string& text);

}  // namespace tessaril::organization
