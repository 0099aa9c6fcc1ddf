// The Word and Numbers strategies of the summary pipeline and their number and date check.

#include <cstdio>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "extraction/ContentHash.hpp"
#include "extraction/OtherDocumentParsers.hpp"
#include "extraction/WordDocumentParser.hpp"
#include "index/summaries/SummaryPipeline.hpp"
#include "index/summaries/SummaryPrompts.hpp"
#include "index/summaries/SummaryText.hpp"
#include "platform/Errors.hpp"
#include "vault/StoreHelpers.hpp"

namespace tessaril::summaries {
namespace {

using WordError = extraction::WordDocumentParser::WordError;
using NumbersError = extraction::NumbersDocumentParser::ExtractionError;

// The reader's structured JSON as an object; none when absent or unreadable.
std::optional<nlohmann::json> structuredObject(const ParsedDocument& document) {
    if (!document.structuredJSON) return std::nullopt;
    // The last argument turns off exceptions: bad JSON comes back as a discarded value. An array
    // or a bare number is refused too, since the callers look up fields by name.
    auto parsed = nlohmann::json::parse(*document.structuredJSON, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::optional<std::string> stringField(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    // A missing field and one of another type give the same empty result, so the callers need a
    // single check for both.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Removes the item's progress entry on every way out.
template <class Clear>
struct ScopeExit {
    Clear clear;
    // The destructor also runs while an exception unwinds. It is implicitly noexcept, so a clear
    // that throws would end the process.
    ~ScopeExit() { clear(); }
};
template <class Clear>
ScopeExit(Clear) -> ScopeExit<Clear>;

// The draft stands only while the file is still the one it was written from.
SummaryGenerationResult finishedOfficeSummary(SummaryGenerationResult result, const std::filesystem::path& file,
                                              const std::string& expectedHash, std::string draft,
                                              std::int64_t inputTokens, const std::function<int()>& countOutput,
                                              const SummaryRuntimeProfile& profile,
                                              const std::function<std::int64_t()>& durationMilliseconds,
                                              const char* terminationReason, std::stop_token stop) {
    // This is the second hash of the file. The callers compared it before generating, and a change
    // during the model runs would otherwise attach the draft to a different version. It comes
    // before the output count, so no counting is spent on a draft that is dropped.
    if (extraction::fileSHA256Hex(file, stop) != expectedHash) throw platform::CancellationError();
    const int outputTokens = countOutput();
    result.text = std::move(draft);
    result.inputTokenCount = static_cast<int>(inputTokens);
    result.outputTokenCount = outputTokens;
    result.effectiveContextLimit = static_cast<int>(profile.effectiveContextLimit);
    // Read at the end, so the time includes the second hash and the output count.
    result.durationMilliseconds = durationMilliseconds();
    result.terminationReason = terminationReason;
    return result;
}

}  // namespace

// MARK: - Number and date support

std::set<std::string> summaryYearMonthKeys(std::string_view value) {
    // The key joins the year and the month without a leading zero, so "2024年03月" and "2024.3" both
    // give "2024-3". The lookbehind refuses a year that is the tail of a longer number, as in
    // "12024.3".
    static const text::Regex pattern("(?<!\\d)((?:19|20)\\d{2})\\s*(?:年|[./-])\\s*(0?[1-9]|1[0-2])\\s*月?");
    std::set<std::string> keys;
    for (const auto& match : pattern.matches(value)) {
        if (match.groups.size() < 2 || !match.matched[0] || !match.matched[1]) continue;
        int month = 0;
        try {
            std::size_t used = 0;
            month = std::stoi(match.groups[1], &used);
            if (used != match.groups[1].size()) continue;
        } catch (...) {
            continue;
        }
        keys.insert(match.groups[0] + "-" + std::to_string(month));
    }
    return keys;
}

std::set<std::string> summaryNumberTokens(std::string_view value) {
    // The grouped form stands first so that "1,234.50" is one token, stored as "1234.50"; the
    // plain form alone would split it at the comma. Tokens are compared as text, so "1234.50" and
    // "1234.5" differ.
    static const text::Regex number("\\d{1,3}(?:,\\d{3})+(?:\\.\\d+)?|\\d+(?:\\.\\d+)?");
    static const text::Regex yearMonth("(?<!\\d)((?:19|20)\\d{2})\\s*(?:年|[./-])\\s*(0?[1-9]|1[0-2])\\s*月?");
    std::set<std::string> tokens;
    for (auto token : number.matchTexts(value)) {
        std::erase(token, ',');
        tokens.insert(std::move(token));
    }
    for (const auto& match : yearMonth.matches(value)) {
        if (match.groups.size() < 2 || !match.matched[0] || !match.matched[1]) continue;
        int month = 0;
        try {
            month = std::stoi(match.groups[1]);
        } catch (...) {
            continue;
        }
        // A year with a month is added in several spellings, so a summary may write the date
        // differently from its source. "2024年3月" gives 2024, 3, 03, 2024.3 and 2024.03, and a
        // summary that says "2024.03" then finds its token.
        char twoDigits[8];
        std::snprintf(twoDigits, sizeof twoDigits, "%02d", month);
        const std::string& year = match.groups[0];
        tokens.insert(year);
        tokens.insert(std::to_string(month));
        tokens.insert(twoDigits);
        tokens.insert(year + "." + std::to_string(month));
        tokens.insert(year + "." + twoDigits);
    }
    return tokens;
}

// The check runs one way: what the summary states must occur in the source, while source numbers
// may be left out. The date keys tie a month to its year: if the source has 2023年3月 and 2024年5月, a
// summary with 2024年3月 fails although 2024 and 3 both occur. Sets are compared, so position and
// repetition play no part, and a summary without numbers passes.
bool summaryNumbersAreSupported(std::string_view summary, std::string_view source) {
    const auto sourceKeys = summaryYearMonthKeys(source);
    for (const auto& key : summaryYearMonthKeys(summary))
        if (!sourceKeys.contains(key)) return false;
    const auto sourceTokens = summaryNumberTokens(source);
    for (const auto& token : summaryNumberTokens(summary))
        if (!sourceTokens.contains(token)) return false;
    return true;
}

// MARK: - Word

SummaryGenerationResult SummaryPipeline::summarizeWordDocument(const SummaryJobPayload& payload,
                                                               const ParsedDocument& document, const Context& context) {
    // stringField returns an optional, so a missing policy differs from the expected one and is
    // refused like a wrong one.
    const auto structure = structuredObject(document);
    if (!structure || stringField(*structure, "policy") != std::optional<std::string>("word-quality-policy-v1"))
        throw WordError(WordError::Case::noBody);
    const auto expectedHash = stringField(*structure, "file_sha256");
    if (!expectedHash) throw WordError(WordError::Case::noBody);
    const auto file = itemFile(payload.itemID);
    // A file changed since extraction: nothing is summarised from text that no longer matches it. It
    // is a cancelled step: the queue withdraws it once the item has moved on to a new version.
    if (extraction::fileSHA256Hex(file, context.stop) != *expectedHash) throw platform::CancellationError();

    // Declared before the first setProgress, so that a later throw, cancellation included, still
    // clears the entry.
    ScopeExit cleanup{[&] { clearProgress(wordProgress_, payload.itemID); }};
    const auto start = Clock::now();
    const SummaryRuntimeProfile profile = profileProvider_();
    const auto language = summaryPromptLanguage(payload.languageCode);
    const std::string& source = payload.plainText;
    SummaryGenerationResult result;
    result.sourceTokenCount = count(source, context);

    std::int64_t inputTokens = 0;
    std::string answer, repairSource;
    // The complete prompt is counted, not just the source, because the instructions take up input
    // tokens as well.
    const std::string direct = buildWordSummaryPrompt(source, language, 0, 0, true);
    const int directCount = count(direct, context);
    if (directCount <= profile.directInputLimit) {
        setProgress(wordProgress_, payload.itemID, payload.contentVersion, PDFSummaryProgress::extracting(1, 1));
        answer = generate(direct, profile.maximumOutputTokens, context);
        inputTokens = directCount;
        result.strategy = "word_direct";
        // A repair prompt can carry the whole source here because the source fitted a direct
        // prompt. The section branch passes its notes instead.
        repairSource = source;
    } else {
        // Sections stay 256 tokens under the chunk limit, which leaves room for the prompt text
        // around them. The floor keeps the budget usable for small limits: 4096 gives 3840, while
        // 400 would give 144 and is raised to 256.
        const auto groups =
            splitIntoSections(source, language, std::max<std::int64_t>(profile.chunkInputLimit - 256, 256), context);
        const int n = static_cast<int>(groups.size());
        std::vector<std::string> notes;
        for (int i = 1; i <= n; ++i) {
            // Checked before each section, so a stop request does not have to wait for the
            // remaining ones.
            platform::throwIfCancelled(context.stop);
            setProgress(wordProgress_, payload.itemID, payload.contentVersion, PDFSummaryProgress::extracting(i, n));
            const std::string prompt = buildWordSummaryPrompt(groups[i - 1], language, i, n, false);
            inputTokens += count(prompt, context);
            std::string note =
                normalizedSummaryText(generate(prompt, std::min<std::int64_t>(profile.maximumOutputTokens, 550), context));
            // An empty note ends the job, because leaving it out would drop a section from the
            // summary without a sign.
            if (note.empty()) throw PipelineError(PipelineError::Case::emptyModelResponse);
            notes.push_back(std::move(note));
        }
        setProgress(wordProgress_, payload.itemID, payload.contentVersion, PDFSummaryProgress::synthesizing());
        auto [merged, mergeInput] =
            mergeSectionSummaries(notes, language, profile.chunkInputLimit, profile.maximumOutputTokens, context);
        // The merge reports the input tokens of its own prompts; without them the total would
        // cover the sections alone.
        inputTokens += mergeInput;
        answer = std::move(merged);
        result.strategy = "word_hierarchical";
        for (std::size_t i = 0; i < notes.size(); ++i) repairSource += (i ? "\n\n" : "") + notes[i];
    }

    std::string draft = normalizedSummaryText(answer);
    if (draft.empty()) throw PipelineError(PipelineError::Case::emptyModelResponse);
    // A source of 3000 characters or more needs a summary of at least 80 characters; one of 2999
    // needs 20.
    const std::size_t minimum = text::characterCount(source) >= 3000 ? 80 : 20;
    // Numbers are compared with the full source on both paths. On the section path this also
    // catches a number that a note got wrong and the merge carried over.
    auto passes = [&](const std::string& summary) {
        return text::characterCount(summary) >= minimum && summaryNumbersAreSupported(summary, source);
    };
    // There is a single repair attempt. A repair prompt over the direct limit fails before
    // generating, and a repaired draft must pass the same test as the first.
    if (!passes(draft)) {
        setProgress(wordProgress_, payload.itemID, payload.contentVersion, PDFSummaryProgress::repairing());
        const std::string repair = buildWordRepairPrompt(repairSource, draft);
        const int repairCount = count(repair, context);
        if (repairCount > profile.directInputLimit) throw WordError(WordError::Case::summaryQuality);
        inputTokens += repairCount;
        draft = normalizedSummaryText(generate(repair, profile.maximumOutputTokens, context));
        if (!passes(draft)) throw WordError(WordError::Case::summaryQuality);
    }

    // The draft is moved into the call below, but countOutput runs later, inside it, and still
    // needs the text. Hence this copy for the lambda.
    const std::string summary = draft;
    return finishedOfficeSummary(
        std::move(result), file, *expectedHash, std::move(draft), inputTokens, [&] { return count(summary, context); },
        profile, [&] { return elapsedMilliseconds(start); }, "completed", context.stop);
}

// MARK: - Numbers

SummaryGenerationResult SummaryPipeline::summarizeNumbersWorkbook(const SummaryJobPayload& payload,
                                                                  const ParsedDocument& document, const Context& context) {
    // Follows the same path as the Word strategy, but sets no progress entries and retries from
    // the source instead of repairing the draft.
    const auto structure = structuredObject(document);
    // One error serves both for missing or wrong metadata and for a summary that fails its check
    // after the retry.
    const auto invalid = [] { return NumbersError(NumbersError::Case::invalidExport); };
    if (!structure || stringField(*structure, "policy") != std::optional<std::string>("numbers-quality-policy-v1"))
        throw invalid();
    const auto expectedHash = stringField(*structure, "file_sha256");
    // The type is tested before the value is read, since get would throw a JSON type error for a
    // string. A count written as 2.0 is a float and is refused.
    const auto tableCount = structure->find("table_count");
    if (!expectedHash || tableCount == structure->end() || !tableCount->is_number_integer() ||
        tableCount->get<std::int64_t>() < 1)
        throw invalid();
    const auto file = itemFile(payload.itemID);
    if (extraction::fileSHA256Hex(file, context.stop) != *expectedHash) throw platform::CancellationError();

    const auto start = Clock::now();
    const SummaryRuntimeProfile profile = profileProvider_();
    const auto language = summaryPromptLanguage(payload.languageCode);
    const std::string& source = payload.plainText;
    SummaryGenerationResult result;
    result.sourceTokenCount = count(source, context);

    std::int64_t inputTokens = 0;
    std::string answer;
    const std::string whole = buildNumbersSummaryPrompt(source, language, 0, 0, true);
    const int wholeCount = count(whole, context);
    if (wholeCount <= profile.directInputLimit) {
        answer = generate(whole, profile.maximumOutputTokens, context);
        inputTokens = wholeCount;
        result.strategy = "numbers_structured_direct_v1";
    } else {
        // As for Word, but 300 tokens under the chunk limit: 4096 gives 3796, and a limit below
        // 556 gives the floor of 256.
        const auto groups =
            splitIntoSections(source, language, std::max<std::int64_t>(profile.chunkInputLimit - 300, 256), context);
        const int n = static_cast<int>(groups.size());
        std::vector<std::string> notes;
        for (int i = 1; i <= n; ++i) {
            platform::throwIfCancelled(context.stop);
            const std::string prompt = buildNumbersSummaryPrompt(groups[i - 1], language, i, n, false);
            inputTokens += count(prompt, context);
            std::string note =
                normalizedSummaryText(generate(prompt, std::min<std::int64_t>(profile.maximumOutputTokens, 500), context));
            if (note.empty()) throw PipelineError(PipelineError::Case::emptyModelResponse);
            notes.push_back(std::move(note));
        }
        auto [merged, mergeInput] =
            mergeSectionSummaries(notes, language, profile.chunkInputLimit, profile.maximumOutputTokens, context);
        inputTokens += mergeInput;
        answer = std::move(merged);
        result.strategy = "numbers_structured_tables_v1";
    }

    // The minimum is 20 characters whatever the source length. An empty draft fails here and leads
    // to the retry, whereas the Word strategy throws on it at once.
    auto passes = [&](const std::string& summary) {
        return text::characterCount(summary) >= 20 && summaryNumbersAreSupported(summary, source);
    };
    std::string draft = normalizedSummaryText(answer);
    if (!passes(draft)) {
        // The prompt is rebuilt from the whole workbook with an added note, and the rejected draft
        // is not passed on. After the section path it is still held to the direct limit, so the
        // job ends here when the workbook does not fit.
        const std::string retry = buildNumbersSummaryPrompt(source, language, 0, 0, true, numbersRetryNote);
        const int retryCount = count(retry, context);
        if (retryCount > profile.directInputLimit) throw invalid();
        inputTokens += retryCount;
        draft = normalizedSummaryText(generate(retry, profile.maximumOutputTokens, context));
        if (!passes(draft)) throw invalid();
    }

    // A copy for the output count, which runs after the draft has been moved.
    const std::string summary = draft;
    return finishedOfficeSummary(
        std::move(result), file, *expectedHash, std::move(draft), inputTokens, [&] { return count(summary, context); },
        profile, [&] { return elapsedMilliseconds(start); }, "numbers_quality_policy_v1_passed", context.stop);
}

}  // namespace tessaril::summaries
