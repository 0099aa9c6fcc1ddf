#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/summaries/SummaryTypes.hpp"

// Whether a model answer is an acceptable evidence summary of a PDF or Pages document, and the deterministic
// substitutes built only from sentences that pass the same checks. Every summary sentence names a page and
// carries a quotation found on that page; its numbers, URLs and e-mail addresses must occur in its evidence.
// Pure functions of their arguments; failures are PDFValidationError.
namespace tessaril::summaries {

// Page number -> page text (ascending page order).
using PDFPageMap = std::map<int, std::string>;
// Page number -> zero-based page group (filled by the page-group strategy only).
using PDFGroupIndexMap = std::map<int, int>;

struct VerifiedPDFSentence {
    std::string text;   // the sentence after normalizedSummaryText
    int page = 0;       // the page whose text supports it
    std::string quote;  // the evidence found, in matching form
    bool operator==(const VerifiedPDFSentence&) const = default;
};

// The page map of page-framed text: a line "[Page N]" starts page N (emptying an earlier page N); lines
// before the first marker are dropped; every other line is kept followed by "\n".
PDFPageMap splitPDFPages(std::string_view text);

// The group of a page: its entry, else (page - 1) / 3.
int pdfGroupOf(int page, const PDFGroupIndexMap& groups);

std::vector<nlohmann::json> extractJSONObjects(std::string_view text);
std::vector<std::string> pdfFactTokens(std::string_view text);
std::set<std::string> letterBigramSet(std::string_view text);
std::optional<std::string> findSupportingSentence(std::string_view sentenceText, std::string_view pageText);
VerifiedPDFSentence verifyPDFSentence(const nlohmann::json& sentence, const PDFPageMap& pages);
std::string parseAndValidatePDFAnswer(std::string_view answer, const PDFPageMap& pages, SummaryPromptLanguage language,
                                      int requiredCoverage, const PDFGroupIndexMap& groups);
std::string validatePDFSummary(const std::vector<nlohmann::json>& sentences, const PDFPageMap& pages,
                               SummaryPromptLanguage language, int requiredCoverage, const PDFGroupIndexMap& groups);
std::vector<VerifiedPDFSentence> parsePageGroupFacts(std::string_view answer, const PDFPageMap& groupPages);
std::string encodeFactsJSON(const std::vector<VerifiedPDFSentence>& facts);
std::map<int, std::vector<VerifiedPDFSentence>> groupFactsByPageGroup(const std::vector<VerifiedPDFSentence>& facts,
                                                                     const PDFGroupIndexMap& groups);
std::vector<VerifiedPDFSentence> selectSynthesisFacts(const std::vector<VerifiedPDFSentence>& facts,
                                                      const PDFGroupIndexMap& groups, int limit);
std::vector<VerifiedPDFSentence> sourceFallbackFacts(const PDFPageMap& pages, const std::vector<int>& pageNumbers,
                                                     int maximumCount);
std::optional<VerifiedPDFSentence> policyLeadFact(const PDFPageMap& pages);
std::optional<std::vector<VerifiedPDFSentence>> policyTopicFacts(const PDFPageMap& pages, const PDFGroupIndexMap& groups,
                                                                 int requiredCoverage);
int policySentenceScore(std::string_view text, int page, const PDFGroupIndexMap& groups,
                        const std::vector<std::string_view>& topicKeywords, const std::set<int>& usedGroups,
                        int topicPosition, const PDFPageMap& pages);
int rightsSentenceScore(std::string_view text);
std::string verifiedFactsFallback(const std::vector<VerifiedPDFSentence>& facts, const PDFPageMap& pages,
                                  SummaryPromptLanguage language, int requiredCoverage, const PDFGroupIndexMap& groups);
std::string pagesVerifiedSourceFallback(const PDFPageMap& pages, SummaryPromptLanguage language);

// The sentence as the model writes it.
nlohmann::json sentenceObject(const VerifiedPDFSentence& sentence);

}  // namespace tessaril::summaries
