#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "index/summaries/SummaryTypes.hpp"

// The summary prompts. Every prompt begins with "/no_think" (Qwen3 then answers without a thinking block)
// and frames its source between marker lines. Pure functions.
namespace tessaril::summaries {

// final with both numbers 0: the direct prompt; final otherwise: the merge prompt; not final: the section
// prompt of section `sectionIndex` of `sectionCount`.
std::string buildMarkdownSummaryPrompt(std::string_view text, SummaryPromptLanguage language, int sectionIndex,
                                       int sectionCount, bool final);
// The document part of a merge prompt: "[1] A\n\n[2] B…".
std::string numberedMergeText(const std::vector<std::string>& texts);

// The same convention as buildMarkdownSummaryPrompt: the Word direct, merge or group prompt.
std::string buildWordSummaryPrompt(std::string_view text, SummaryPromptLanguage language, int sectionIndex,
                                   int sectionCount, bool final);
std::string buildWordRepairPrompt(std::string_view source, std::string_view draft);

// With `wholeWorkbook` the scope line covers the whole workbook and the numbers are ignored.
std::string buildNumbersSummaryPrompt(std::string_view text, SummaryPromptLanguage language, int groupIndex,
                                      int groupCount, bool wholeWorkbook, std::string_view note = {});
inline constexpr std::string_view numbersRetryNote = "摘要过短，或含有来源中不存在的数字。";

std::string buildPDFDirectPrompt(std::string_view source, SummaryPromptLanguage language,
                                 const std::optional<std::string>& retryReason = std::nullopt);
std::string buildPDFPageGroupPrompt(std::string_view source, int group, int total, SummaryPromptLanguage language);
std::string buildPDFSynthesisPrompt(std::string_view facts, SummaryPromptLanguage language,
                                    const std::optional<std::string>& retryReason = std::nullopt);
std::string buildPDFCombinationPrompt(std::string_view first, std::string_view second);

}  // namespace tessaril::summaries
