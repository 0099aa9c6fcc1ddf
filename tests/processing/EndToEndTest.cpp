// One note imported into a real vault and carried by the running loop through parsing (the real extraction
// pipeline), the summary step (a scripted summary that stores its text through the store), chunking,
// embedding with a tiny real E5 model under the real scheduler, and vector indexing; then found by search.
#include <gtest/gtest.h>

#include <fstream>

#include "extraction/NativeDocumentPipeline.hpp"
#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "index/semantic/SemanticIndexPipeline.hpp"
#include "tests/model-scheduler/TinyRuntimeModels.hpp"
#include "tests/processing/QueueTestSupport.hpp"

namespace tessaril::processing {
namespace {

std::filesystem::path tinyEmbeddingModel() {
    static test::TempDir root("tessaril-processing-e5");  // removed when the program exits
    static const bool installed = (test::installTinyEmbeddingModel(root.path()), true);
    (void)installed;
    return root.path();
}

class EndToEndTest : public test::QueueFixture {};

TEST_F(EndToEndTest, AnImportedNoteIsParsedSummarisedChunkedEmbeddedIndexedAndFound) {
    // A plain-text file: the import leaves its parsing to the queue's "parse" step.
    const auto source = sandbox / "garden-notes.txt";
    std::ofstream(source) << "Tomato garden\n\nThe tomatoes need watering every morning before the sun is high.\n"
                             "Stake the tallest plants and pinch the side shoots each week.\n\n"
                             "Compost\n\nTurn the compost heap weekly and keep it as damp as a wrung sponge.\n";
    const auto imported = store->importFile({source});
    ASSERT_EQ(imported.size(), 1u);
    const std::string itemID = imported[0].id;

    auto runner = std::make_shared<semantic::E5EmbeddingModelRunner>(tinyEmbeddingModel());
    auto semanticPipeline = std::make_shared<semantic::SemanticIndexPipeline>(
        shared, models::ScheduledEmbeddingModel(runner, scheduler), semantic::MarkdownChunker(512, 48),
        semantic::SearchRelevancePolicy{}, clock);
    services.semanticPipeline = semanticPipeline;
    services.documentPipeline =
        std::make_shared<extraction::NativeDocumentPipeline>(*store, extraction::DocumentParserRegistry::standard());
    summary->set([this](const std::string& item, std::int64_t version, const std::string& jobID, const StepContext&) {
        const auto payload = store->fetchSummaryJobPayload(item, version, jobID);
        if (!payload) throw std::runtime_error("no summary job");
        store->retrySummaryJob(payload->jobID);
        if (!store->startSummaryJob(payload->jobID)) return;
        SummaryGenerationResult result;
        result.text = "Daily watering of the tomatoes and a weekly turn of the compost heap.";
        result.strategy = "direct";
        result.terminationReason = "completed";
        result.effectiveContextLimit = 8192;
        result.sourceTokenCount = result.inputTokenCount = static_cast<int>(payload->plainText.size() / 4);
        store->saveSummaryResult(*payload, result);
    });

    makeQueue().start();
    const auto openJobs = [&] {
        return value<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE item_id = ?"
                                   " AND status IN ('pending', 'running', 'retry_wait')",
                                   itemID);
    };
    ASSERT_TRUE(driveUntil([&] { return openJobs() == 0 && !queue->currentClaim(); }));

    // Every job of the item ran to success, each of its steps once.
    EXPECT_EQ(column<std::string>("SELECT DISTINCT status FROM processing_jobs WHERE item_id = ?", itemID),
              std::vector<std::string>{"succeeded"});
    EXPECT_EQ(column<std::string>("SELECT s.step_kind || ' ' || s.status || ' ' || s.attempt_count FROM processing_steps s"
                                  " JOIN processing_jobs j ON j.id = s.job_id WHERE j.pipeline_kind = 'native_document_v1'"
                                  " AND j.item_id = ? ORDER BY s.step_order",
                                  itemID),
              (std::vector<std::string>{"parse succeeded 1", "summary succeeded 1", "chunk succeeded 1",
                                        "embedding succeeded 1", "vector_index succeeded 1"}));
    EXPECT_NE(value<std::string>("SELECT plain_text FROM parsed_documents WHERE item_id = ?", itemID).find("tomatoes need watering"),
              std::string::npos);
    EXPECT_EQ(value<std::string>("SELECT value_text FROM item_localized_properties WHERE item_id = ?"
                                 " AND property_key = 'automatic_summary'",
                                 itemID),
              "Daily watering of the tomatoes and a weekly turn of the compost heap.");
    const auto chunks = store->fetchChunks(itemID, 1);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM embedding_records WHERE item_id = ? AND target_kind = 'chunk'", itemID),
              static_cast<std::int64_t>(chunks.size()));
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM embedding_records WHERE item_id = ? AND target_kind = 'item'", itemID),
              1);
    EXPECT_EQ(value<std::string>("SELECT index_status FROM items WHERE id = ?", itemID), "ready");
    EXPECT_TRUE(taskLogLines().empty());

    // Found by the vector index: the query's vector is nearest to one of the item's chunks.
    const auto queryVector = runner->embedQuery("query: when do the tomatoes need watering", {});
    const auto [itemHits, chunkHits] = store->semanticSearch(queryVector, std::nullopt, 10);
    ASSERT_FALSE(chunkHits.empty());
    EXPECT_EQ(chunkHits.front().item.id, itemID);
    ASSERT_TRUE(chunkHits.front().matchedText);
    EXPECT_NE(chunkHits.front().matchedText->find("tomato"), std::string::npos);

    // And by the semantic pipeline's hybrid search.
    QueryPlanV1 plan;
    plan.originalText = plan.semanticQuery = "tomatoes watering";
    const auto results = semanticPipeline->search(plan, 10);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.front().item.id, itemID);
}

// Every parse step kind runs the document pipeline, whose parser follows the file's extension; the image
// parser's own name is no step kind and fails as an unsupported step.
TEST_F(EndToEndTest, EveryParseStepKindRunsTheDocumentPipeline) {
    const auto source = sandbox / "kinds.txt";
    std::ofstream(source) << "Every parse step reads this text.\n";
    const auto imported = store->importFile({source});
    ASSERT_EQ(imported.size(), 1u);
    const std::string itemID = imported[0].id;
    execute("DELETE FROM processing_jobs WHERE item_id = '" + itemID + "'");  // only the jobs below run

    const std::vector<std::string> parseKinds = {"parse", "text_parse", "pdfkit_parse", "vision_ocr", "ooxml_parse"};
    std::vector<test::StepSpec> steps;
    for (const auto& kind : parseKinds) steps.push_back({kind, 60, 1});
    addJob("kinds", itemID, 0, steps);
    addJob("image-kind", itemID, 0, {{"vision_image_ocr", 60, 1}}, 1);
    services.documentPipeline =
        std::make_shared<extraction::NativeDocumentPipeline>(*store, extraction::DocumentParserRegistry::standard());

    makeQueue().start();
    ASSERT_TRUE(driveUntil([&] {
        return value<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE id IN ('kinds', 'image-kind')"
                                   " AND status IN ('succeeded', 'failed', 'cancelled')") == 2 &&
               !queue->currentClaim();
    }));
    for (const auto& kind : parseKinds) EXPECT_EQ(stepRow("kinds", kind), "succeeded 1 -") << kind;
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_jobs WHERE id = 'kinds'"), "succeeded");
    EXPECT_EQ(stepRow("image-kind", "vision_image_ocr"), "failed 1 timeout_or_step_error");
    EXPECT_EQ(value<std::string>("SELECT last_error_message FROM processing_steps WHERE job_id = 'image-kind'"),
              "Unsupported processing step: vision_image_ocr");
}

}  // namespace
}  // namespace tessaril::processing
