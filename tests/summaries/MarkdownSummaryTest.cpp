// Markdown and plain-text summaries: the direct and hierarchical strategies, the section split, the merges,
// and the summary job's lifecycle in a real vault.
#include <gtest/gtest.h>

#include "index/summaries/SummaryPipeline.hpp"
#include "index/summaries/SummaryPrompts.hpp"
#include "tests/extraction/ExtractionFixture.hpp"
#include "tests/summaries/ScriptedModel.hpp"

namespace tessaril::summaries::testing {
namespace {

using test::ScriptedModel;
using test::tokens;
constexpr auto english = SummaryPromptLanguage::english;

// The IDs name nothing stored: these payloads go straight to summarizeMarkdown, which here runs
// without a vault. The default en-US gives English prompts, so tests can compare the calls with
// prompts built from the english constant.
SummaryJobPayload payloadOf(const std::string& text, const std::string& language = "en-US") {
    SummaryJobPayload payload;
    payload.jobID = "job";
    payload.itemID = "item";
    payload.contentVersion = 1;
    payload.plainText = text;
    payload.languageCode = language;
    return payload;
}

// A pipeline without a store, for the methods that work on a payload or on plain strings alone.
// The profile callback captures this and hands back the current profile, so a test can change a
// limit between two calls and the next call sees it. Don't copy or move an instance: the callback
// would still point at the old one. The model stands before the pipeline because the pipeline's
// initialiser uses it, and members are built in declaration order.
struct Pipeline {
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    SummaryRuntimeProfile profile = SummaryRuntimeProfile::small();
    SummaryPipeline pipeline{nullptr, model, [this] { return profile; }};
};

// The direct limit is inclusive and is compared with the whole prompt, instructions and envelope
// included, not with the source text alone. A limit of tokens(direct) therefore still gives one
// direct call, and one less sends the same short text the hierarchical way.
TEST(MarkdownSummaries, DirectAtExactlyTheLimitAndHierarchicalOneTokenOver) {
    const std::string text = "Alpha beta gamma delta.";
    const std::string direct = buildMarkdownSummaryPrompt(text, english, 0, 0, true);
    Pipeline p;
    // One answer per run, taken in order: the first for the direct call, the second for the single
    // section.
    p.model->answers = {"**Summary:** One short line.", "Section notes."};
    p.profile.directInputLimit = tokens(direct);
    auto result = p.pipeline.summarizeMarkdown(payloadOf(text), {});
    EXPECT_EQ(result.strategy, "direct");
    // The leading bold label is dropped before the text is returned, and the output count below is
    // taken from the shortened text, not from the raw answer.
    EXPECT_EQ(result.text, "One short line.");
    EXPECT_EQ(result.inputTokenCount, tokens(direct));
    EXPECT_EQ(result.sourceTokenCount, tokens(text));
    EXPECT_EQ(result.outputTokenCount, tokens("One short line."));
    EXPECT_EQ(result.effectiveContextLimit, 8192);
    EXPECT_EQ(result.terminationReason, "completed");
    ASSERT_EQ(p.model->calls().size(), 1u);
    EXPECT_EQ(p.model->calls()[0].prompt, direct);
    EXPECT_EQ(p.model->calls()[0].maxTokens, 512);

    // One token over: one section, no merge prompt; the section's raw notes are the result after clean-up.
    p.profile.directInputLimit = tokens(direct) - 1;
    result = p.pipeline.summarizeMarkdown(payloadOf(text), {});
    EXPECT_EQ(result.strategy, "hierarchical");
    EXPECT_EQ(result.text, "Section notes.");
    // Section 1 of 1 with the last flag false asks for notes rather than for a finished summary.
    // The call log keeps the first run's entry, so this run's only call is at index 1. It gets 420
    // output tokens, against 512 for the direct call.
    const std::string section = buildMarkdownSummaryPrompt(text, english, 1, 1, false);
    ASSERT_EQ(p.model->calls().size(), 2u);
    EXPECT_EQ(p.model->calls()[1].prompt, section);
    EXPECT_EQ(p.model->calls()[1].maxTokens, 420);
    EXPECT_EQ(result.inputTokenCount, tokens(section));
}

TEST(MarkdownSummaries, PromptsFollowTheLanguage) {
    EXPECT_EQ(buildMarkdownSummaryPrompt("T", english, 2, 5, false),
              "/no_think\nThis is section 2 of 5 from a long document. Extract key facts, decisions, numbers, names, and "
              "action items for a later final summary.\n\n--- DOCUMENT ---\nT\n--- END DOCUMENT ---");
    // The script part of the tag picks the Chinese variant: Hans gives the simplified prompt, Hant
    // the traditional one. A bare zh counts as simplified, and French, which has no prompts of its
    // own, falls back to English.
    EXPECT_NE(buildMarkdownSummaryPrompt("T", summaryPromptLanguage("zh-Hans-CN"), 2, 5, false).find("第 2/5 段"),
              std::string::npos);
    EXPECT_NE(buildMarkdownSummaryPrompt("T", summaryPromptLanguage("zh-Hant-TW"), 2, 5, false).find("長文件的第 2/5 段"),
              std::string::npos);
    EXPECT_EQ(summaryPromptLanguage("zh"), SummaryPromptLanguage::simplifiedChinese);
    EXPECT_EQ(summaryPromptLanguage("fr-FR"), SummaryPromptLanguage::english);
    // Numbering starts at 1 and a blank line parts the entries. The merge test below builds its
    // expected prompts on this form.
    EXPECT_EQ(numberedMergeText({"A", "B"}), "[1] A\n\n[2] B");
}

TEST(MarkdownSummaries, AnOversizedParagraphIsCutByCharactersAndNeverJoinedWithItsNeighbours) {
    Pipeline p;
    // A section is measured inside its whole prompt, so an empty body already costs the overhead.
    // Adding 50 leaves room for exactly 50 characters of body by the token count used here.
    const int overhead = tokens(buildMarkdownSummaryPrompt("", english, 1, 1, false));
    const std::int64_t limit = overhead + 50;
    const std::string p1 = "Short one.";
    std::string p2;
    for (int i = 0; i < 130; ++i) p2 += static_cast<char>('a' + i % 26);
    const std::string p3 = "Short three.";
    const auto sections = p.pipeline.splitIntoSections(p1 + "\n\n" + p2 + "\n\n" + p3, english, limit, {});
    // The 130 letters are cut into 50, 50 and 30. The last cut, the separator and the 12
    // characters of the third paragraph would come to 44, within the 50, and still they stay
    // apart: what is left of a cut paragraph is not packed with the next one.
    const std::vector<std::string> expected{p1, p2.substr(0, 50), p2.substr(50, 50), p2.substr(100), p3};
    EXPECT_EQ(sections, expected);

    // Han characters and emoji are never split.
    const std::string han = "汉字👍🏽汉字👍🏽汉字";
    // Each emoji is a thumb followed by a skin-tone modifier, two code points but one visible
    // character. With room for three, the first piece holds both Han characters and the whole
    // emoji. A cut by code points could strand the modifier, and a cut by bytes could break a
    // UTF-8 sequence.
    const auto pieces = p.pipeline.splitOversizedSection(han, english, overhead + 3, {});
    EXPECT_EQ(pieces, (std::vector<std::string>{"汉字👍🏽", "汉字👍🏽", "汉字"}));
    // Nothing but blank-line separators: the text itself.
    EXPECT_EQ(p.pipeline.splitIntoSections("\n\n\n\n", english, limit, {}), std::vector<std::string>{"\n\n\n\n"});
}

// Merging runs in passes: neighbours are grouped while their numbered merge prompt stays within
// the limit, a group costs one call, and the results enter the next pass until one text is left.
// The counters in the answers show which call produced which text.
TEST(MarkdownSummaries, MergesGroupWhatFitsAndFallBackToPairs) {
    Pipeline p;
    int merged = 0;
    p.model->respond = [&](const std::string&, int) { return "m" + std::to_string(++merged); };
    const std::string a(20, 'a'), b(20, 'b'), c(20, 'c'), d(20, 'd');
    // Rebuilds the prompt a merge is expected to send: the texts numbered, then wrapped as a final
    // summary prompt, section 1 of 1.
    auto mergePrompt = [](const std::vector<std::string>& texts) {
        return buildMarkdownSummaryPrompt(numberedMergeText(texts), english, 1, 1, true);
    };
    // The first two fit together, the third does not join them: pass one merges a+b, pass two merges the rest.
    auto [text, input] = p.pipeline.mergeSectionSummaries({a, b, c}, english, tokens(mergePrompt({a, b})), 77, {});
    EXPECT_EQ(text, "m2");
    auto calls = p.model->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].prompt, mergePrompt({a, b}));
    // The third text gets through the first pass unchanged and without a call of its own, then
    // joins m1 in the second. That prompt fits because m1 is 18 characters shorter than the text
    // it replaces.
    EXPECT_EQ(calls[1].prompt, mergePrompt({"m1", c}));
    EXPECT_EQ(calls[0].maxTokens, 77);
    // The input count adds up the prompts of both passes, envelopes included.
    EXPECT_EQ(input, tokens(mergePrompt({a, b})) + tokens(mergePrompt({"m1", c})));

    // No two fit: merged in pairs regardless, then once more.
    Pipeline q;
    int count = 0;
    q.model->respond = [&](const std::string&, int) { return "x" + std::to_string(++count); };
    // The limit holds just one text, so no two of them can fit. Taking pairs anyway shortens the
    // list on each pass, from four to two to one; waiting for a fitting group would leave the
    // merge without progress.
    auto [pairs, pairInput] = q.pipeline.mergeSectionSummaries({a, b, c, d}, english, tokens(mergePrompt({a})), 50, {});
    EXPECT_EQ(pairs, "x3");
    calls = q.model->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].prompt, mergePrompt({a, b}));
    EXPECT_EQ(calls[1].prompt, mergePrompt({c, d}));
    EXPECT_EQ(calls[2].prompt, mergePrompt({"x1", "x2"}));
    (void)pairInput;

    // One text or none: nothing to merge.
    EXPECT_EQ(q.pipeline.mergeSectionSummaries({a}, english, 10, 50, {}), std::make_pair(a, std::int64_t{0}));
    EXPECT_EQ(q.pipeline.mergeSectionSummaries({}, english, 10, 50, {}), std::make_pair(std::string(), std::int64_t{0}));
}

TEST(MarkdownSummaries, AHierarchicalSummaryMergesItsSectionNotes) {
    Pipeline p;
    // The answer depends on the prompt, not on the order of calls: a merge prompt is known by its
    // wording, and other prompts are taken for sections.
    p.model->respond = [](const std::string& prompt, int) -> std::string {
        if (prompt.find("Combine these section summaries") != std::string::npos) return "- Merged: all parts.";
        return "note";
    };
    // Three paragraphs of 300 characters meet a section limit of overhead + 300, so each fills its
    // section exactly and none can take in a neighbour. The whole text, 904 characters with its
    // separators, is far over the direct limit of 100.
    const std::string text = std::string(300, 'x') + "\n\n" + std::string(300, 'y') + "\n\n" + std::string(300, 'z');
    const int overhead = tokens(buildMarkdownSummaryPrompt("", english, 1, 1, false));
    p.profile.directInputLimit = 100;
    p.profile.chunkInputLimit = overhead + 300;
    const auto result = p.pipeline.summarizeMarkdown(payloadOf(text), {});
    EXPECT_EQ(result.strategy, "hierarchical");
    // The list marker in front of the merged answer is removed, so a single bullet comes back as
    // plain prose.
    EXPECT_EQ(result.text, "Merged: all parts.");
    const auto calls = p.model->calls();
    ASSERT_EQ(calls.size(), 4u);  // three sections, one merge of the three notes
    EXPECT_NE(calls[2].prompt.find("section 3 of 3"), std::string::npos);
    // The merge writes the final summary, so it gets the 512 output tokens of a direct call, not
    // the 420 of a section.
    EXPECT_EQ(calls[3].maxTokens, 512);
}

// Emptiness is judged after clean-up, so a closed thinking block, blanks and a bare label all
// count as no answer. Each answer gets a fresh pipeline, which keeps its script apart from the
// others.
TEST(MarkdownSummaries, AnAnswerOfOnlyThinkingOrBlanksIsEmpty) {
    for (const std::string answer : {"<think>let me see</think>\n  \n", "   ", "**Summary:**"}) {
        Pipeline p;
        p.model->answers = {answer};
        try {
            p.pipeline.summarizeMarkdown(payloadOf("A text."), {});
            ADD_FAILURE() << answer;
        } catch (const SummaryPipelineError& error) {
            EXPECT_EQ(error.value(), SummaryPipelineError::Case::emptyModelResponse);
        }
    }
    // An empty source still goes the direct way.
    Pipeline p;
    // The emptiness check applies to the answer, not to the source: the model is asked even when
    // the document part of the prompt is blank.
    p.model->answers = {"Nothing here."};
    EXPECT_EQ(p.pipeline.summarizeMarkdown(payloadOf(""), {}).strategy, "direct");
}

// MARK: - In a real vault

class SummaryJobs : public test::ExtractionFixture {
protected:
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    std::unique_ptr<SummaryPipeline> summaries;
    void SetUp() override {
        ExtractionFixture::SetUp();
        // The fixture keeps ownership of the store. The deleter does nothing, so the pipeline can
        // hold a shared pointer to it without a second delete.
        std::shared_ptr<VaultStore> shared(store.get(), [](VaultStore*) {});
        summaries = std::make_unique<SummaryPipeline>(shared, model, [] { return SummaryRuntimeProfile::small(); });
    }
    // The pipeline must go first, while the store it points to still exists; its shared pointer
    // keeps nothing alive.
    void TearDown() override {
        summaries.reset();
        ExtractionFixture::TearDown();
    }
    // Parsing also leaves a summary job for the item, so tests can run a step or change the job's
    // row right after this call.
    std::string addNote(const std::string& id, const std::string& text) {
        addFileItem(id, id + ".txt", text);
        pipeline().parse(id, 1);
        return id;
    }
    std::string status(const std::string& itemID) {
        return value<std::string>("SELECT status FROM summary_jobs WHERE item_id = ? ORDER BY created_at DESC LIMIT 1",
                                  itemID);
    }
    // Gives nullopt when there is no summary row, which tells a summary that was never stored from
    // one stored empty.
    std::optional<std::string> storedSummary(const std::string& itemID) {
        return optionalValue<std::string>(
            "SELECT value_text FROM item_localized_properties WHERE item_id = ? AND property_key = 'automatic_summary'",
            itemID);
    }
};

TEST_F(SummaryJobs, AStepGeneratesStoresAndReusesByHash) {
    addNote("n1", "# Plan\n\nWe ship the garden tool in spring.\n");
    model->answers = {"The note plans to ship the garden tool in spring."};
    summaries->runSummaryStep("n1", 1, "processing-job");
    EXPECT_EQ(status("n1"), "succeeded");
    EXPECT_EQ(storedSummary("n1"), "The note plans to ship the garden tool in spring.");
    EXPECT_EQ(value<std::string>("SELECT strategy FROM summary_jobs WHERE item_id = 'n1'"), "direct");

    // The same text elsewhere is copied without any model call.
    addNote("n2", "# Plan\n\nWe ship the garden tool in spring.\n");
    summaries->runSummaryStep("n2", 1, "processing-job");
    // Still the one call made for n1. The strategy column records that the text of n2 was copied,
    // not generated.
    EXPECT_EQ(model->calls().size(), 1u);
    EXPECT_EQ(storedSummary("n2"), "The note plans to ship the garden tool in spring.");
    EXPECT_EQ(value<std::string>("SELECT strategy FROM summary_jobs WHERE item_id = 'n2'"), "exact_hash_reuse");

    // A job that already succeeded is left alone; the step runs it again only through a retry.
    const auto payload = store->fetchSummaryJobPayload("n1", 1, std::nullopt).value();
    summaries->runSummaryJob(payload);
    EXPECT_EQ(model->calls().size(), 1u);
}

// The step finds the job in any state: running, succeeded and stale ones are left alone without a model call;
// failed and cancelled ones run again.
TEST_F(SummaryJobs, AStepRunsAgainOnlyAFailedOrCancelledJob) {
    struct Row {
        const char* status;
        bool runs;
    };
    const Row rows[] = {{"running", false}, {"succeeded", false}, {"stale", false}, {"failed", true}, {"cancelled", true}};
    // The index gives each note its own text. With a shared text, a summary stored for one row
    // could be copied by hash to a later one, and no model call would be seen.
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        const std::string id = addNote("s" + std::to_string(index), "Note number " + std::to_string(index++) + ".");
        execute("UPDATE summary_jobs SET status = '" + std::string(row.status) + "' WHERE item_id = '" + id + "'");
        const auto callsBefore = model->calls().size();
        model->answers = {"A short note."};
        EXPECT_NO_THROW(summaries->runSummaryStep(id, 1, "processing-job"));
        // The call log grows over all the rows, so only the difference from the count taken before
        // the step tells whether this row ran.
        EXPECT_EQ(model->calls().size() > callsBefore, row.runs);
        EXPECT_EQ(status(id), row.runs ? "succeeded" : row.status);
        EXPECT_EQ(storedSummary(id).has_value(), row.runs);
    }
}

// Documents whose summaries are checked against their source are generated again even when an identical
// source already has a summary; other kinds copy it.
TEST_F(SummaryJobs, CheckedDocumentKindsAreNeverCopiedByHash) {
    // This first summary gives the hash match something to copy. The later files hold the same
    // words, so the parser kind alone decides whether the copy happens.
    addNote("first", "The same words in every file.");
    model->answers = {"The same words."};
    summaries->runSummaryStep("first", 1, "processing-job");
    ASSERT_EQ(status("first"), "succeeded");
    int index = 0;
    for (const std::string kind : {"pdfkit_vision", "pages_pdf_vision", "libreoffice_word", "numbers_structured", "plain_text_other"}) {
        SCOPED_TRACE(kind);
        const std::string id = addNote("copy" + std::to_string(index++), "The same words in every file.");
        execute("UPDATE parsed_documents SET parser_kind = '" + kind + "' WHERE item_id = '" + id + "'");
        const bool checked = kind != "plain_text_other";
        model->answers = {"The same words."};
        try {
            summaries->runSummaryStep(id, 1, "processing-job");
        } catch (const std::exception&) {
            // A checked kind without its reader's record fails its own strategy; it must not be copied.
        }
        const auto strategy = optionalValue<std::string>("SELECT strategy FROM summary_jobs WHERE item_id = ?", id);
        // A job without a strategy reads as nullopt and counts as not copied, so the check also
        // holds for a checked kind that failed before one was recorded.
        EXPECT_EQ(strategy == std::optional<std::string>("exact_hash_reuse"), !checked);
        if (checked) EXPECT_NE(status(id), "succeeded");
    }
}

// The check for the model comes before the job lookup. The item without a job shows it: it reports
// modelNotInstalled while the model is absent and summaryJobMissing once it is there. A job that
// does exist is parked as waiting_model, and a later step picks it up with no change to its row.
TEST_F(SummaryJobs, AMissingModelWaitsAndNoJobMeansNotInstalledFirst) {
    model->installed = false;
    auto expectCase = [&](const std::string& itemID, SummaryPipelineError::Case expected) {
        try {
            summaries->runSummaryStep(itemID, 1, "processing-job");
            ADD_FAILURE() << itemID;
        } catch (const SummaryPipelineError& error) {
            EXPECT_EQ(error.value(), expected);
        }
    };
    addItem("bare", "bare.txt");  // no parsed document, so no summary job
    expectCase("bare", SummaryPipelineError::Case::modelNotInstalled);
    addNote("n1", "Some note text.");
    expectCase("n1", SummaryPipelineError::Case::modelNotInstalled);
    EXPECT_EQ(status("n1"), "waiting_model");
    model->installed = true;
    expectCase("bare", SummaryPipelineError::Case::summaryJobMissing);
    model->answers = {"A note."};
    summaries->runSummaryStep("n1", 1, "processing-job");
    EXPECT_EQ(status("n1"), "succeeded");
}

// Scheduler errors leave the step with the job still marked running, while an empty answer or a
// cancellation marks it failed.
TEST_F(SummaryJobs, FailuresMarkTheJobFailedExceptSchedulerHandOffs) {
    addNote("n1", "Some note text.");
    // A deferral reaches the queue as a preemption; the job is left as it was.
    model->throwOnGenerate = [] { throw models::ModelScheduler::SchedulerError::deferred(); };
    try {
        summaries->runSummaryStep("n1", 1, "processing-job");
        ADD_FAILURE();
    } catch (const models::ModelScheduler::SchedulerError& error) {
        EXPECT_EQ(error.kind(), models::ModelScheduler::SchedulerError::Kind::preempted);
    }
    EXPECT_EQ(status("n1"), "running");
    model->throwOnGenerate = [] { throw models::ModelScheduler::SchedulerError::unresponsive(models::ModelScheduler::Model::language); };
    execute("UPDATE summary_jobs SET status = 'pending' WHERE item_id = 'n1'");  // as the queue's deferral does
    try {
        summaries->runSummaryStep("n1", 1, "processing-job");
        ADD_FAILURE();
    } catch (const models::ModelScheduler::SchedulerError& error) {
        EXPECT_EQ(error.kind(), models::ModelScheduler::SchedulerError::Kind::unresponsive);
    }
    EXPECT_EQ(status("n1"), "running");
    // A step leaves a running job alone, so without this reset the next one would return without
    // asking the model and nothing would be thrown.
    execute("UPDATE summary_jobs SET status = 'pending' WHERE item_id = 'n1'");

    // An empty answer fails the job with its text; a failed job runs again on the next step.
    model->throwOnGenerate = nullptr;
    model->answers = {"<think>only thoughts</think>"};
    EXPECT_THROW(summaries->runSummaryStep("n1", 1, "processing-job"), SummaryPipelineError);
    EXPECT_EQ(status("n1"), "failed");
    EXPECT_EQ(value<std::string>("SELECT error_message FROM summary_jobs WHERE item_id = 'n1'"),
              SummaryPipelineError(SummaryPipelineError::Case::emptyModelResponse).localizedDescription());
    EXPECT_EQ(SummaryPipelineError(SummaryPipelineError::Case::emptyModelResponse).localizedDescription(),
              "Qwen returned an empty summary.");

    // A cancellation that arrives after the model finished still fails the job and discards the result.
    std::stop_source stop;
    model->answers.clear();
    // The stop is requested inside the model call and the answer is still returned, so only a
    // check after generation and before storing can notice it. The job enters this step as failed,
    // from the empty answer above, and that is why it runs again.
    model->respond = [&](const std::string&, int) {
        stop.request_stop();
        return std::string("A finished summary.");
    };
    EXPECT_THROW(summaries->runSummaryStep("n1", 1, "processing-job", {models::ModelScheduler::Priority::background, stop.get_token()}),
                 platform::CancellationError);
    EXPECT_EQ(status("n1"), "failed");
    // No earlier step in this test stored a summary either, so nullopt here means that the
    // finished answer was dropped.
    EXPECT_EQ(storedSummary("n1"), std::nullopt);
}

}  // namespace
}  // namespace tessaril::summaries::testing
