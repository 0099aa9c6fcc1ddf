/*
 * Turns one stored summary job into a saved summary or a recorded failure. A step enters through
 * runSummaryStep, which resets the job and hands its payload to runSummaryJob; that method claims
 * the job, tries to reuse a stored summary, and otherwise lets summarize pick a strategy by parser
 * kind. The Markdown strategy sends a short text to the model in one prompt, and cuts a long one
 * into sections, summarizes each and merges the results level by level. Its size decisions count
 * the tokens of the complete prompt, instruction included. The methods here take progressMutex_
 * around each access to the progress maps.
 */
#include "index/summaries/SummaryPipeline.hpp"

#include <set>

#include "index/summaries/SummaryPrompts.hpp"
#include "index/summaries/SummaryText.hpp"
#include "platform/Errors.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::summaries {

SummaryPipeline::SummaryPipeline(std::shared_ptr<VaultStore> store, std::shared_ptr<SummaryModelRunning> model,
                                 ProfileProvider profileProvider)
    : store_(std::move(store)), model_(std::move(model)), profileProvider_(std::move(profileProvider)) {}

// MARK: - Job lifecycle

void SummaryPipeline::runSummaryStep(const std::string& itemID, std::int64_t contentVersion, const std::string& jobID,
                                     const Context& context) {
    // Checked before anything else, so a missing model leaves the job waiting instead of failed.
    // The exception follows even when no payload is found, so modelNotInstalled takes precedence
    // over summaryJobMissing.
    if (!model_->isInstalled()) {
        if (auto payload = store_->fetchSummaryJobPayload(itemID, contentVersion, jobID))
            store_->markSummaryJobWaitingForModel(payload->jobID);
        throw PipelineError(PipelineError::Case::modelNotInstalled);
    }
    auto payload = store_->fetchSummaryJobPayload(itemID, contentVersion, jobID);
    if (!payload) throw PipelineError(PipelineError::Case::summaryJobMissing);
    // A step that runs again also runs its summary job again.
    store_->retrySummaryJob(payload->jobID);
    runSummaryJob(*payload, context);
}

void SummaryPipeline::runSummaryJob(const SummaryJobPayload& payload, const Context& context) {
    if (!store_->startSummaryJob(payload.jobID)) return;  // another run has it, or it has ended
    // Reads std::current_exception(), so it may only be called from inside a catch block;
    // elsewhere there is no exception to describe.
    auto failJob = [&] { store_->failSummaryJob(payload.jobID, L10n::userMessage(std::current_exception())); };
    try {
        const auto document = store_->fetchParsedDocument(payload.itemID, payload.contentVersion);
        // Documents of these kinds skip the reuse lookup and are generated anew. A missing
        // document gives the empty kind, which is not in the set, so reuse is still tried for it.
        static const std::set<std::string, std::less<>> checkedKinds{"pdfkit_vision", "libreoffice_word",
                                                                     "pages_pdf_vision", "numbers_structured"};
        if (!checkedKinds.contains(document ? document->parserKind : std::string()) && store_->reuseSummaryByHash(payload))
            return;
        const auto result = summarize(payload, context);
        // A stop requested during the last model call takes effect here, before the result reaches
        // the store.
        platform::throwIfCancelled(context.stop);
        store_->saveSummaryResult(payload, result);
    } catch (const models::ModelScheduler::SchedulerError& error) {
        using Kind = models::ModelScheduler::SchedulerError::Kind;
        // What this handler throws does not enter the catch (...) below, so neither this branch
        // nor the next marks the job failed.
        if (error.kind() == Kind::unresponsive) throw;
        if (error.kind() == Kind::deferred || error.kind() == Kind::preempted)
            throw models::ModelScheduler::SchedulerError::preempted();
        failJob();
        throw;
    } catch (...) {
        // An empty model answer ends here too. The failure is recorded before the rethrow, so the
        // store knows of it whatever the caller does with the exception.
        failJob();
        throw;
    }
}

// An empty kind, from a missing document, matches no branch and falls through to Markdown. The
// Word and Numbers branches can dereference `document` because a non-empty kind proves that it
// holds a value.
SummaryGenerationResult SummaryPipeline::summarize(const SummaryJobPayload& payload, const Context& context) {
    const auto document = store_->fetchParsedDocument(payload.itemID, payload.contentVersion);
    const std::string kind = document ? document->parserKind : std::string();
    if (kind == "pdfkit_vision" || kind == "pages_pdf_vision") return summarizePDF(payload, context);
    if (kind == "libreoffice_word") return summarizeWordDocument(payload, *document, context);
    if (kind == "numbers_structured") return summarizeNumbersWorkbook(payload, *document, context);
    return summarizeMarkdown(payload, context);
}

// MARK: - Helpers

std::int64_t SummaryPipeline::elapsedMilliseconds(Clock::time_point start) {
    // Truncates: 1999 microseconds count as 1 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int SummaryPipeline::count(const std::string& text, const Context& context) { return model_->tokenCount(text, context); }

// Token limits are 64-bit in the profile and int in the model interface, so `maxTokens` has to lie
// within int's range.
std::string SummaryPipeline::generate(const std::string& prompt, std::int64_t maxTokens, const Context& context) {
    return model_->generate(prompt, static_cast<int>(maxTokens), context);
}

// `map` must be one of the two members, since the mutex guards only those. An item has one entry
// per map, so a newer version replaces the older one.
void SummaryPipeline::setProgress(ProgressMap& map, const std::string& itemID, std::int64_t version,
                                  PDFSummaryProgress value) {
    std::lock_guard guard(progressMutex_);
    map[itemID] = {version, value};
}

void SummaryPipeline::clearProgress(ProgressMap& map, const std::string& itemID) {
    std::lock_guard guard(progressMutex_);
    map.erase(itemID);
}

std::optional<PDFSummaryProgress> SummaryPipeline::progress(const std::string& itemID,
                                                            std::int64_t currentContentVersion) const {
    std::lock_guard guard(progressMutex_);
    // An entry of another content version is passed over, not returned, so a leftover PDF entry
    // cannot hide a current Word entry.
    for (const ProgressMap* map : {&pdfProgress_, &wordProgress_}) {
        const auto it = map->find(itemID);
        if (it != map->end() && it->second.first == currentContentVersion) return it->second.second;
    }
    return std::nullopt;
}

// Returns a copy made under the lock; the caller can iterate over it while runs go on updating the
// member.
SummaryPipeline::ProgressMap SummaryPipeline::pdfProgressByItem() const {
    std::lock_guard guard(progressMutex_);
    return pdfProgress_;
}

SummaryPipeline::ProgressMap SummaryPipeline::wordProgressByItem() const {
    std::lock_guard guard(progressMutex_);
    return wordProgress_;
}

std::filesystem::path SummaryPipeline::itemFile(const std::string& itemID) { return store_->itemFileURL(itemID); }

// MARK: - Markdown and plain text

SummaryGenerationResult SummaryPipeline::summarizeMarkdown(const SummaryJobPayload& payload, const Context& context) {
    const auto start = Clock::now();
    // Read once per run, so all limits below come from the same profile.
    const SummaryRuntimeProfile profile = profileProvider_();
    const std::string& source = payload.plainText;
    SummaryGenerationResult result;
    result.sourceTokenCount = count(source, context);
    const auto language = summaryPromptLanguage(payload.languageCode);

    // The 0, 0, true arguments select the whole-document instruction. The limit is compared with
    // this full prompt, not with the bare source counted above.
    const std::string direct = buildMarkdownSummaryPrompt(source, language, 0, 0, true);
    const int directCount = count(direct, context);
    std::string output;
    if (directCount <= profile.directInputLimit) {
        output = generate(direct, profile.maximumOutputTokens, context);
        result.inputTokenCount = directCount;
        result.strategy = "direct";
    } else {
        const auto sections = splitIntoSections(source, language, profile.chunkInputLimit, context);
        const int n = static_cast<int>(sections.size());
        std::int64_t sum = 0;
        std::vector<std::string> summaries;
        for (int i = 1; i <= n; ++i) {
            const std::string prompt = buildMarkdownSummaryPrompt(sections[i - 1], language, i, n, false);
            sum += count(prompt, context);
            // A section summary is capped at 420 tokens even if the profile allows more: a maximum
            // of 1000 gives 420, a maximum of 300 stays 300.
            summaries.push_back(generate(prompt, std::min<std::int64_t>(profile.maximumOutputTokens, 420), context));
        }
        auto [merged, mergeInput] =
            mergeSectionSummaries(summaries, language, profile.chunkInputLimit, profile.maximumOutputTokens, context);
        output = std::move(merged);
        // Adds up the prompts of all generations: three section prompts of 1000 tokens and one
        // merge prompt of 700 give 3700.
        result.inputTokenCount = static_cast<int>(sum + mergeInput);
        result.strategy = "hierarchical";
    }
    result.text = normalizedSummaryText(output);
    // Tested after normalization, so output that normalizes to nothing also counts as empty.
    if (result.text.empty()) throw PipelineError(PipelineError::Case::emptyModelResponse);
    result.outputTokenCount = count(result.text, context);
    result.effectiveContextLimit = static_cast<int>(profile.effectiveContextLimit);
    result.durationMilliseconds = elapsedMilliseconds(start);
    result.terminationReason = "completed";
    return result;
}

std::vector<std::string> SummaryPipeline::splitIntoSections(const std::string& text, SummaryPromptLanguage language,
                                                            std::int64_t limit, const Context& context) {
    // Measures with the section prompt as 1 of 1, because the number of sections is known only
    // after the split.
    auto fits = [&](const std::string& candidate) {
        return count(buildMarkdownSummaryPrompt(candidate, language, 1, 1, false), context) <= limit;
    };
    // Blank lines separate paragraphs. Empty pieces are dropped, so "a\n\n\n\nb" gives "a" and
    // "b".
    std::vector<std::string> paragraphs;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find("\n\n", start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) paragraphs.push_back(std::move(piece));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    // The result has at least one section, even for an empty text.
    if (paragraphs.empty()) return {text};
    std::string current;
    std::vector<std::string> sections;
    for (const auto& paragraph : paragraphs) {
        // Greedy packing: if A and B fit together but A, B and C do not, the sections become
        // "A\n\nB" and "C".
        const std::string candidate = current.empty() ? paragraph : current + "\n\n" + paragraph;
        if (fits(candidate)) {
            current = candidate;
            continue;
        }
        // The collected section is flushed before the paragraph that did not fit is handled, which
        // keeps document order. clear() is needed because a moved-from string has no specified
        // content.
        if (!current.empty()) {
            sections.push_back(std::move(current));
            current.clear();
        }
        if (fits(paragraph)) {
            current = paragraph;
        } else {
            for (auto& piece : splitOversizedSection(paragraph, language, limit, context))
                sections.push_back(std::move(piece));
        }
    }
    if (!current.empty()) sections.push_back(std::move(current));
    if (sections.empty()) return {text};
    return sections;
}

// Cuts the longest fitting prefix off the paragraph again and again until nothing is left. Joined
// in order, the pieces give the paragraph back.
std::vector<std::string> SummaryPipeline::splitOversizedSection(const std::string& paragraph,
                                                                SummaryPromptLanguage language, std::int64_t limit,
                                                                const Context& context) {
    std::vector<std::string> pieces;
    std::string rest = paragraph;
    while (!rest.empty()) {
        const text::Characters characters(rest);
        const std::size_t c = characters.count();
        // Binary search for the longest prefix that fits. With 10 characters of which 6 fit, it
        // tries 5 (fits), 8 (too long), 6 (fits) and 7 (too long), then cuts at `best`, 6. Since
        // `best` starts at 1, at least one character is cut even if none fits, so the outer loop
        // ends.
        std::size_t lo = 1, hi = c, best = 1, cut = 1;
        while (true) {
            const std::size_t mid = (lo + hi) / 2;
            const bool fits = count(buildMarkdownSummaryPrompt(std::string(characters.prefix(mid)), language, 1, 1, false),
                                    context) <= limit;
            if (fits) {
                best = mid;
                if (mid < hi) {
                    lo = mid + 1;
                    continue;
                }
                cut = mid;
                break;
            }
            if (lo < mid) {
                hi = mid - 1;
                continue;
            }
            cut = best;
            break;
        }
        pieces.emplace_back(characters.prefix(cut));
        rest = std::string(characters.suffixFrom(cut));
    }
    return pieces;
}

std::pair<std::string, std::int64_t> SummaryPipeline::mergeSectionSummaries(const std::vector<std::string>& summaries,
                                                                            SummaryPromptLanguage language,
                                                                            std::int64_t limit,
                                                                            std::int64_t maxOutputTokens,
                                                                            const Context& context) {
    std::vector<std::string> level = summaries;
    std::int64_t inputSum = 0;
    // Counts the prompt before generating, so `inputSum` covers the merges that run and not the
    // trial prompts of the grouping below.
    auto mergeGroup = [&](const std::vector<std::string>& group) {
        const std::string prompt = buildMarkdownSummaryPrompt(numberedMergeText(group), language, 1, 1, true);
        inputSum += count(prompt, context);
        return generate(prompt, maxOutputTokens, context);
    };
    // Each pass makes the level shorter until one text is left. A single summary skips the loop
    // and is returned as it is, with 0 input tokens.
    while (level.size() > 1) {
        std::vector<std::vector<std::string>> groups;
        std::vector<std::string> current;
        for (const auto& text : level) {
            if (current.empty()) {
                current.push_back(text);
                continue;
            }
            std::vector<std::string> candidate = current;
            candidate.push_back(text);
            if (count(buildMarkdownSummaryPrompt(numberedMergeText(candidate), language, 1, 1, true), context) <= limit) {
                current = std::move(candidate);
            } else {
                groups.push_back(std::move(current));
                current = {text};
            }
        }
        if (!current.empty()) groups.push_back(std::move(current));
        std::vector<std::string> next;
        for (const auto& group : groups) {
            if (group.size() == 1) next.push_back(group.front());
            else next.push_back(mergeGroup(group));
        }
        // Equal sizes mean that each group held one text and nothing was merged. Neighbours are
        // then paired regardless of `limit`, as the loop would otherwise never end: 5 texts become
        // 3, then at most 2, then 1.
        if (next.size() == level.size()) {
            next.clear();
            for (std::size_t j = 0; j < level.size(); j += 2) {
                if (j + 1 < level.size()) next.push_back(mergeGroup({level[j], level[j + 1]}));
                else next.push_back(level[j]);
            }
        }
        level = std::move(next);
    }
    return {level.empty() ? std::string() : level.front(), inputSum};
}

}  // namespace tessaril::summaries
