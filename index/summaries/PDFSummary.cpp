// The PDF and Pages evidence summaries of the summary pipeline.

#include <nlohmann/json.hpp>

#include <charconv>

#include "extraction/ContentHash.hpp"
#include "index/summaries/SummaryPipeline.hpp"
#include "index/summaries/SummaryPrompts.hpp"
#include "index/summaries/SummaryText.hpp"
#include "platform/Errors.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::summaries {
namespace {

using Error = PDFValidationError;

// Reads N from a line that is exactly "[Page N]", with one optional sign: "[Page +12]" gives 12
// and "[Page -3]" gives -3. Anything else, including trailing spaces or a number too large for
// int, gives nullopt, so splitPDFPages treats the line as page text.
std::optional<int> pageMarker(std::string_view line) {
    if (!line.starts_with("[Page ") || !line.ends_with("]") || line.size() < 7) return std::nullopt;
    // Cuts the 6 characters of "[Page " and the closing bracket; the size check above keeps the
    // subtraction from wrapping.
    std::string_view middle = line.substr(6, line.size() - 7);
    if (middle.empty()) return std::nullopt;
    std::string_view digits = middle;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // std::from_chars accepts a leading minus but not a plus, so only the plus is stripped.
    if (middle.front() == '+') middle.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(middle.data(), middle.data() + middle.size(), value);
    if (error != std::errc() || end != middle.data() + middle.size()) return std::nullopt;
    return value;
}

// Writes pages back in the framing that splitPDFPages reads, so the model sees the page numbers it
// has to cite. Each number must be a key of the map, otherwise at() throws std::out_of_range.
std::string pageBlocks(const PDFPageMap& pages, const std::vector<int>& numbers) {
    std::string out;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += "[Page " + std::to_string(numbers[i]) + "]\n" + pages.at(numbers[i]);
    }
    return out;
}

// Runs the callable on every way out of the scope, by return or by exception. The callable must
// not throw, because an exception leaving a destructor ends the program.
template <class Clear>
struct ScopeExit {
    Clear clear;
    ~ScopeExit() { clear(); }
};
template <class Clear>
ScopeExit(Clear) -> ScopeExit<Clear>;

}  // namespace

PDFPageMap splitPDFPages(std::string_view value) {
    PDFPageMap pages;
    std::optional<int> current;
    for (const auto& line : text::splitLines(value)) {
        if (auto marker = pageMarker(line)) {
            current = *marker;
            // Creates the entry even when no text follows, so a blank page still counts towards
            // the page total that selects the strategy in summarizePDF.
            pages[*current].clear();
            continue;
        }
        if (!current) continue;
        pages[*current] += line;
        pages[*current] += "\n";
    }
    return pages;
}

// Packs pages greedily in ascending order, at most three to a group, as long as the whole prompt
// stays within the limit. Seven short pages become {1,2,3}, {4,5,6}, {7}. A page whose prompt
// alone is over the limit raises sourceTooLong; pages are never split.
std::vector<std::vector<int>> SummaryPipeline::packPDFPageGroups(const PDFPageMap& pages, std::int64_t limit,
                                                                 SummaryPromptLanguage language, const Context& context) {
    const int total = static_cast<int>(pages.size());
    auto measure = [&](const std::vector<int>& numbers) {
        // The number of groups is not known yet, so the page count stands in for it; it is an
        // upper bound, since each group holds at least one page.
        return count(buildPDFPageGroupPrompt(pageBlocks(pages, numbers), 1, total, language), context);
    };
    std::vector<std::vector<int>> groups;
    std::vector<int> current;
    for (const auto& [page, body] : pages) {
        std::vector<int> candidate = current;
        candidate.push_back(page);
        if (candidate.size() <= 3 && measure(candidate) <= limit) {
            current = std::move(candidate);
            continue;
        }
        // Reached with an empty group only when the first page does not fit by itself; later pages
        // get the same test after the full group is closed.
        if (current.empty()) throw Error(Error::Case::sourceTooLong);
        groups.push_back(std::move(current));
        current.clear();
        if (measure({page}) > limit) throw Error(Error::Case::sourceTooLong);
        current = {page};
    }
    if (!current.empty()) groups.push_back(std::move(current));
    return groups;
}

SummaryGenerationResult SummaryPipeline::summarizePDF(const SummaryJobPayload& payload, const Context& context) {
    // 1. The reader's marker and the file it read.
    const auto document = store_->fetchParsedDocument(payload.itemID, payload.contentVersion);
    if (!document || !document->structuredJSON) throw Error(Error::Case::invalidSource);
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line turns into invalidSource.
    const auto structure = nlohmann::json::parse(*document->structuredJSON, nullptr, false);
    if (structure.is_discarded() || !structure.is_object()) throw Error(Error::Case::invalidSource);
    const auto hashField = structure.find("file_sha256");
    const auto policyField = structure.find("policy");
    // A missing or non-string policy becomes the empty string and is rejected below with the
    // unknown ones.
    const std::string policy = policyField != structure.end() && policyField->is_string() ? policyField->get<std::string>() : "";
    if (hashField == structure.end() || !hashField->is_string() ||
        (policy != "pdf-quality-policy-v1" && policy != "pages-quality-policy-v1"))
        throw Error(Error::Case::invalidSource);
    const std::string expectedHash = hashField->get<std::string>();
    const auto file = itemFile(payload.itemID);
    // Ties the stored text to the file on disk before any model work; the same hash is compared
    // again before the result is returned.
    if (extraction::fileSHA256Hex(file, context.stop) != expectedHash) throw Error(Error::Case::sourceChanged);

    // Declared before the first publish, so progress is cleared on success, on failure and on
    // cancellation by exception.
    ScopeExit cleanup{[&] { clearProgress(pdfProgress_, payload.itemID); }};
    auto publish = [&](PDFSummaryProgress value) { setProgress(pdfProgress_, payload.itemID, payload.contentVersion, value); };

    // 2. Start.
    const auto start = Clock::now();
    const SummaryRuntimeProfile profile = profileProvider_();
    const auto language = summaryPromptLanguage(payload.languageCode);
    SummaryGenerationResult result;
    result.sourceTokenCount = count(payload.plainText, context);

    // 3. Pages.
    const PDFPageMap pages = splitPDFPages(payload.plainText);
    if (pages.empty()) throw PipelineError(PipelineError::Case::emptyModelResponse);
    const bool fewPages = pages.size() < 4;

    // 4. Strategy.
    const std::int64_t promptBudget = std::min<std::int64_t>(
        static_cast<std::int64_t>(static_cast<double>(profile.effectiveContextLimit) * 0.7) - profile.maximumOutputTokens,
        profile.directInputLimit);
    const std::int64_t sectionBudget = std::max<std::int64_t>(profile.chunkInputLimit - 256, 1000);
    const std::int64_t noteTokens = std::min<std::int64_t>(profile.maximumOutputTokens, 420);
    const std::int64_t groupTokens = std::min<std::int64_t>(profile.maximumOutputTokens, 550);
    // Stays empty for documents under four pages, where pdfGroupOf falls back to its arithmetic
    // grouping.
    PDFGroupIndexMap groupIndex;
    std::int64_t accumulated = 0;
    std::string finalPrompt, finalSource;
    std::vector<VerifiedPDFSentence> facts;
    int required = 1;

    const std::string direct = buildPDFDirectPrompt(payload.plainText, language);
    const int directCount = count(direct, context);
    if (fewPages && promptBudget >= directCount) {
        result.strategy = "pdf_evidence_direct_v1";
        finalPrompt = direct;
        finalSource = payload.plainText;
    } else if (fewPages) {
        // 5. Section notes, reduced in pairs until their direct prompt fits.
        result.strategy = "pdf_evidence_hierarchical_v1";
        const auto sections = splitIntoSections(payload.plainText, language, sectionBudget, context);
        const int n = static_cast<int>(sections.size());
        std::vector<std::string> notes;
        for (int i = 1; i <= n; ++i) {
            platform::throwIfCancelled(context.stop);
            const std::string prompt = buildPDFPageGroupPrompt(sections[i - 1], i, n, language);
            accumulated += count(prompt, context);
            notes.push_back(generate(prompt, noteTokens, context));
        }
        auto joined = [](const std::vector<std::string>& list) {
            std::string out;
            for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "\n\n" : "") + list[i];
            return out;
        };
        // Each round merges neighbours and carries an odd last note over unchanged, so five notes
        // go to three, two, then one. A single note ends the loop unmeasured; the check on the
        // final prompt covers that case.
        while (notes.size() >= 2) {
            if (count(buildPDFDirectPrompt(joined(notes), language), context) <= promptBudget) break;
            std::vector<std::string> combined;
            for (std::size_t j = 0; j < notes.size(); j += 2) {
                if (j + 1 >= notes.size()) {
                    combined.push_back(notes[j]);
                    continue;
                }
                const std::string prompt = buildPDFCombinationPrompt(notes[j], notes[j + 1]);
                accumulated += count(prompt, context);
                combined.push_back(generate(prompt, noteTokens, context));
            }
            notes = std::move(combined);
        }
        finalSource = joined(notes);
        finalPrompt = buildPDFDirectPrompt(finalSource, language);
    } else {
        // 6. Verified facts per page group, then a synthesis from them.
        result.strategy = "pdf_evidence_page_groups_v2";
        const auto groups = packPDFPageGroups(pages, sectionBudget, language, context);
        const int total = static_cast<int>(groups.size());
        for (int g = 1; g <= total; ++g) {
            platform::throwIfCancelled(context.stop);
            publish(PDFSummaryProgress::extracting(g, total));
            const auto& numbers = groups[g - 1];
            // Holds this group's pages only, so facts are checked against the text the model was
            // shown in this prompt.
            PDFPageMap restricted;
            for (int page : numbers) {
                // Prompts and progress count groups from 1, while the index is zero-based.
                groupIndex[page] = g - 1;
                restricted[page] = pages.at(page);
            }
            const std::string prompt = buildPDFPageGroupPrompt(pageBlocks(pages, numbers), g, total, language);
            accumulated += count(prompt, context);
            auto groupFacts = parsePageGroupFacts(generate(prompt, groupTokens, context), restricted);
            // When the answer yields no facts, sentences taken from the group's own pages replace
            // them; a group with neither stops the run.
            if (groupFacts.empty()) groupFacts = sourceFallbackFacts(pages, numbers, 3);
            if (groupFacts.empty()) throw Error(Error::Case::invalidEvidence);
            for (std::size_t i = 0; i < groupFacts.size() && i < 3; ++i) facts.push_back(groupFacts[i]);
        }
        if (auto lead = policyLeadFact(pages)) {
            // Compares quotes rather than sentence texts, so a lead already present in other
            // wording is not added twice.
            if (std::none_of(facts.begin(), facts.end(), [&](const auto& f) { return f.quote == lead->quote; }))
                facts.insert(facts.begin(), *lead);
        }
        std::string factsText = encodeFactsJSON(facts);
        std::string prompt = buildPDFSynthesisPrompt(factsText, language);
        int promptCount = count(prompt, context);
        // Tries all facts first, then ever smaller selections. The set of 4 is not counted here,
        // since the final prompt is counted below and rejected there if it is still too long.
        for (int limit : {12, 10, 8, 6, 4}) {
            if (promptCount <= promptBudget) break;
            factsText = encodeFactsJSON(selectSynthesisFacts(facts, groupIndex, limit));
            prompt = buildPDFSynthesisPrompt(factsText, language);
            if (limit == 4) break;
            promptCount = count(prompt, context);
        }
        finalPrompt = prompt;
        finalSource = factsText;
        // Coverage follows the number of groups within 2 to 4: three groups require 3, nine
        // require 4.
        required = std::min(std::max(total, 2), 4);
    }

    // 7. Final answer, one retry with the reason, then the deterministic fallbacks.
    const int finalCount = count(finalPrompt, context);
    if (finalCount > promptBudget) throw Error(Error::Case::sourceTooLong);
    // Sums the prompts sent for generation; prompts built only to measure their size are left out.
    std::int64_t inputTokens = accumulated + finalCount;
    publish(PDFSummaryProgress::synthesizing());
    std::string summary;
    try {
        summary = parseAndValidatePDFAnswer(generate(finalPrompt, profile.maximumOutputTokens, context), pages, language,
                                            required, groupIndex);
    } catch (const Error& first) {
        publish(PDFSummaryProgress::repairing());
        const std::string reason = first.localizedDescription();
        const std::string retry = fewPages ? buildPDFDirectPrompt(finalSource, language, reason)
                                           : buildPDFSynthesisPrompt(finalSource, language, reason);
        const int retryCount = count(retry, context);
        // The added reason lengthens the prompt, so it is measured again. This throw lies outside
        // the inner try and therefore bypasses the fallbacks.
        if (retryCount > promptBudget) throw Error(Error::Case::sourceTooLong);
        inputTokens += retryCount;
        try {
            summary = parseAndValidatePDFAnswer(generate(retry, profile.maximumOutputTokens, context), pages, language,
                                                required, groupIndex);
        } catch (const Error&) {
            // The policy is tested before the page count, so Pages documents of any length use
            // their own fallback.
            if (policy == "pages-quality-policy-v1") {
                summary = pagesVerifiedSourceFallback(pages, language);
                result.strategy = "pages_verified_source_fallback_v1";
            } else if (fewPages) {
                // Passes on the error of the second attempt, not the first.
                throw;
            } else {
                // Uses the full fact list, not the selection that may have been trimmed to fit the
                // synthesis prompt.
                summary = verifiedFactsFallback(facts, pages, language, required, groupIndex);
            }
        }
    }

    // 8. Completion: a file changed meanwhile discards the summary.
    result.outputTokenCount = count(summary, context);
    if (extraction::fileSHA256Hex(file, context.stop) != expectedHash) throw Error(Error::Case::sourceChanged);
    result.text = std::move(summary);
    result.inputTokenCount = static_cast<int>(inputTokens);
    result.effectiveContextLimit = static_cast<int>(profile.effectiveContextLimit);
    result.durationMilliseconds = elapsedMilliseconds(start);
    result.terminationReason = "pdf_quality_policy_v1_passed";
    return result;
}

}  // namespace tessaril::summaries
