#include <fstream>

#include "tests/vault-index/IndexFixture.hpp"

using namespace tessaril;
using Phase = VisualDescriptionPhase;
using Result = VisualDescriptionRequestResult;

namespace {

class VisualDescriptionsTest : public test::IndexFixture {
protected:
    void SetUp() override {
        IndexFixture::SetUp();
        addItem("p", "cat.jpg");
        file = store->filesURL() / "inbox" / "cat.jpg";
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "pixels";
    }
    std::string jobOf() { return value<std::string>("SELECT requested_job_id FROM visual_descriptions"); }
    // A user's request for a description, answered with the text given, its job done.
    void describeWithText(const char* text) {
        EXPECT_EQ(store->requestVisualDescription("p"), Result::submitted) << text;
        const auto job = jobOf();
        const auto request = store->fetchVisualDescriptionRequest("p", 1, job);
        ASSERT_TRUE(request);
        store->saveVisualDescriptionResult("p", 1, job, request->requestedSignature, text);
        execute("UPDATE processing_jobs SET status = 'succeeded'");
    }
    std::filesystem::path file;
};

TEST_F(VisualDescriptionsTest, RequestDescribeShowAndRegenerate) {
    EXPECT_EQ(store->fetchVisualDescriptionState("p").phase, Phase::idle);
    EXPECT_EQ(store->requestVisualDescription("p"), Result::submitted);
    EXPECT_EQ(store->requestVisualDescription("p"), Result::alreadyProcessing);
    EXPECT_EQ(value<std::string>("SELECT pipeline_kind = 'visual_description_v1_' || id FROM processing_jobs"), "1");
    EXPECT_EQ(value<std::string>("SELECT priority || max_attempts FROM processing_jobs"), "-101");
    EXPECT_EQ(value<std::string>("SELECT step_kind || timeout_seconds FROM processing_steps"), "visual_description90");
    EXPECT_EQ(store->fetchVisualDescriptionState("p"), (VisualDescriptionState{std::nullopt, "Processing", Phase::processing}));

    const auto job = jobOf();
    const auto request = store->fetchVisualDescriptionRequest("p", 1, job);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->languageCode, "en-US");
    store->saveVisualDescriptionResult("p", 1, job, request->requestedSignature, "A sleeping cat");
    EXPECT_EQ(value<std::string>("SELECT status FROM visual_descriptions"), "ready");
    EXPECT_EQ(value<std::string>("SELECT index_status || item_embedding_stale FROM items"), "pending1");
    execute("UPDATE processing_jobs SET status = 'succeeded'");
    EXPECT_EQ(store->fetchVisualDescriptionState("p"), (VisualDescriptionState{"A sleeping cat", "", Phase::ready}));

    // A new request keeps the ready text visible while it runs.
    EXPECT_EQ(store->requestVisualDescription("p"), Result::submitted);
    EXPECT_EQ(value<std::string>("SELECT status FROM visual_descriptions"), "ready");
    EXPECT_EQ(store->fetchVisualDescriptionState("p").text, "A sleeping cat");
    // Another interface language hides it.
    setLanguage("zh-Hans-CN");
    EXPECT_EQ(store->fetchVisualDescriptionState("p"), (VisualDescriptionState{std::nullopt, "暂无视觉描述", Phase::idle}));
    setLanguage("en-US");
    // The file changes: the old text is out of date, and a late result for it is dropped.
    const auto second = jobOf();
    const auto secondRequest = store->fetchVisualDescriptionRequest("p", 1, second);
    std::ofstream(file, std::ios::app) << "more";
    store->saveVisualDescriptionResult("p", 1, second, secondRequest->requestedSignature, "Late text");
    EXPECT_EQ(value<std::string>("SELECT value_text FROM item_localized_properties"), "A sleeping cat");
    execute("UPDATE processing_jobs SET status = 'failed', last_error_message = 'boom'");
    EXPECT_EQ(store->fetchVisualDescriptionState("p").message,
              "The file changed; the visual description needs to be generated again");
    std::filesystem::remove(file);
    EXPECT_EQ(store->fetchVisualDescriptionState("p").phase, Phase::unavailable);
}

TEST_F(VisualDescriptionsTest, AuditQueuesMissingAndRetriesFailuresByTheRules) {
    addItem("doc", "notes.pdf");
    auto [ids, queued] = store->requestAllVisualDescriptions(std::nullopt, 100);
    EXPECT_EQ(ids, (std::vector<std::string>{"doc", "p"}));
    EXPECT_EQ(queued, 1);
    EXPECT_EQ(value<std::int64_t>("SELECT priority FROM processing_jobs"), -20);
    EXPECT_EQ(store->requestAllVisualDescriptions(std::nullopt, 100).second, 0);  // still pending
    execute("UPDATE processing_jobs SET status = 'failed', finished_at = " + std::to_string(now() - 600'000) +
            ", last_error_message = 'decoder error'");
    EXPECT_EQ(store->requestAllVisualDescriptions(std::nullopt, 100).second, 0);  // failed ten minutes ago
    execute("UPDATE processing_jobs SET last_error_message = 'No images in video sequence'");
    EXPECT_EQ(store->requestAllVisualDescriptions(std::nullopt, 100).second, 1);
    execute("UPDATE processing_jobs SET status = 'failed', finished_at = " + std::to_string(now() - 3'600'000) +
            ", last_error_message = 'x'");
    EXPECT_EQ(store->requestAllVisualDescriptions(std::nullopt, 100).second, 1);
    EXPECT_EQ(store->requestVisualDescription("doc"), Result::unavailable);
    // The failed state shows at most 120 characters of the job's error.
    execute("UPDATE processing_jobs SET status = 'failed', last_error_message = '" + std::string(200, 'e') + "'");
    EXPECT_EQ(store->fetchVisualDescriptionState("p").message, "Generating the visual description failed：" + std::string(120, 'e'));
}

// A result that arrives after the file changed again during generation is dropped: no text is stored and the
// request keeps waiting.
TEST_F(VisualDescriptionsTest, AResultForAFileChangedDuringGenerationIsDropped) {
    ASSERT_EQ(store->requestVisualDescription("p"), Result::submitted);
    const auto job = jobOf();
    const auto request = store->fetchVisualDescriptionRequest("p", 1, job);
    ASSERT_TRUE(request);
    std::ofstream(file, std::ios::app) << " retouched";
    store->saveVisualDescriptionResult("p", 1, job, request->requestedSignature, "A sleeping cat");
    EXPECT_EQ(value<std::string>("SELECT status || ' ' || coalesce(source_signature, '-') FROM visual_descriptions"),
              "pending -");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM item_localized_properties"), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE pipeline_kind LIKE 'item_card_index_v1_%'"), 0);
}

// After a switch from Simplified Chinese to English the Chinese text is hidden and the audit asks for an English
// description with the English prompt; the Chinese request and text stay as they were.
TEST_F(VisualDescriptionsTest, AfterALanguageSwitchTheAuditAsksForADescriptionInTheNewLanguage) {
    setLanguage("zh-Hans-CN");
    describeWithText("一只睡着的猫");
    if (HasFatalFailure()) return;
    EXPECT_EQ(store->fetchVisualDescriptionState("p").text, "一只睡着的猫");
    EXPECT_EQ(store->requestAllVisualDescriptions(std::nullopt, 100).second, 0);
    setLanguage("en-US");
    EXPECT_EQ(store->fetchVisualDescriptionState("p"),
              (VisualDescriptionState{std::nullopt, "No visual description yet", Phase::idle}));
    EXPECT_EQ(store->requestAllVisualDescriptions(std::nullopt, 100).second, 1);
    EXPECT_EQ(column<std::string>("SELECT language_code || ' ' || prompt_version || ' ' || status FROM visual_descriptions"
                                  " ORDER BY language_code"),
              (std::vector<std::string>{"en-US visual-en-subject-v3 pending", "zh-Hans-CN visual-zh-Hans-subject-v3 ready"}));
    EXPECT_EQ(value<std::string>("SELECT j.language_code || ' ' || j.priority FROM processing_jobs j JOIN visual_descriptions v"
                                 " ON v.requested_job_id = j.id WHERE v.language_code = 'en-US'"),
              "en-US -20");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM item_localized_properties WHERE language_code = 'zh-Hans-CN'"), 1);
}

}  // namespace

// A stored text of nothing but white space of other scripts (which the table's own check lets through) is no
// complete description: a user's request does not keep it shown as ready while the new one is generated.
TEST_F(VisualDescriptionsTest, ARequestDoesNotKeepABlankTextReady) {
    for (const char* text : {"A sleeping cat", "\u3000\u3000", "\u00A0\u2028"}) {
        describeWithText(text);
        if (HasFatalFailure()) return;
        ASSERT_EQ(value<std::string>("SELECT status FROM visual_descriptions"), "ready") << text;
        EXPECT_EQ(store->requestVisualDescription("p"), Result::submitted) << text;
        const bool complete = std::string(text) == "A sleeping cat";
        EXPECT_EQ(value<std::string>("SELECT status || ' ' || coalesce(source_signature IS NOT NULL, 0)"
                                     " FROM visual_descriptions"),
                  complete ? "ready 1" : "pending 0")
            << text;
        execute("UPDATE processing_jobs SET status = 'succeeded'");
    }
}

// The audit counts a stored text as a description only when something is left once white space and line
// breaks are trimmed: a text of line breaks, wide spaces or a tab between blanks (all of which the table's own
// check lets through) is described again, a real one is left alone.
TEST_F(VisualDescriptionsTest, TheAuditDescribesAgainATextOfOnlyWhiteSpace) {
    for (const char* text : {"A sleeping cat", "\n\n", "\u3000", " \t "}) {
        describeWithText(text);
        if (HasFatalFailure()) return;
        const int queued = std::string(text) == "A sleeping cat" ? 0 : 1;
        EXPECT_EQ(store->requestAllVisualDescriptions(std::nullopt, 100).second, queued) << text;
        execute("UPDATE processing_jobs SET status = 'succeeded'");
    }
}

// A result saved twice with the same text and signature (a job that ran again for an unchanged file) only
// refreshes the row's time: the item is not indexed again and the row keeps its id and creation time.
TEST_F(VisualDescriptionsTest, SavingTheSameDescriptionAgainDoesNotIndexTheItemAgain) {
    describeWithText("A sleeping cat");
    if (HasFatalFailure()) return;
    const auto job = jobOf();
    const auto request = store->fetchVisualDescriptionRequest("p", 1, job);
    ASSERT_TRUE(request);
    execute("UPDATE items SET index_status = 'ready', item_embedding_stale = 0, last_indexed_content_version = 1");
    const std::string row = "SELECT id || ' ' || created_at || ' ' || value_text FROM item_localized_properties";
    const auto before = value<std::string>(row);
    const auto updatedBefore = value<std::int64_t>("SELECT updated_at FROM item_localized_properties");
    const auto jobsBefore = value<std::int64_t>("SELECT count(*) FROM processing_jobs");
    advance(1000);

    struct Save {
        const char* text;
        const char* indexState;  // index_status, item_embedding_stale, last_indexed_content_version afterwards
    };
    const Save saves[] = {{"A sleeping cat", "ready 0 1"}, {"A cat asleep", "pending 1 -"}};
    for (const auto& save : saves) {
        store->saveVisualDescriptionResult("p", 1, job, request->requestedSignature, save.text);
        EXPECT_EQ(value<std::string>("SELECT index_status || ' ' || item_embedding_stale || ' ' ||"
                                     " coalesce(last_indexed_content_version, '-') FROM items"),
                  save.indexState)
            << save.text;
        if (std::string(save.text) == "A sleeping cat") {
            EXPECT_EQ(value<std::string>(row), before);
            EXPECT_GT(value<std::int64_t>("SELECT updated_at FROM item_localized_properties"), updatedBefore);
            EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs"), jobsBefore);
        } else {
            EXPECT_EQ(value<std::string>("SELECT value_text FROM item_localized_properties"), "A cat asleep");
            EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs"), jobsBefore + 1);
        }
    }
}

// A described file touched on disk (a new modification time, the same bytes): the detail page says the
// description must be generated again, and the audit queues a new request and has the item indexed again.
TEST_F(VisualDescriptionsTest, TouchingADescribedFileQueuesItAgainAndMarksItForIndexing) {
    describeWithText("A sleeping cat");
    if (HasFatalFailure()) return;
    EXPECT_EQ(store->requestAllVisualDescriptions(std::nullopt, 100).second, 0);
    execute("UPDATE items SET index_status = 'ready', item_embedding_stale = 0, last_indexed_content_version = 1");
    const auto jobsBefore = value<std::int64_t>("SELECT count(*) FROM processing_jobs");
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::hours(1));

    EXPECT_EQ(store->fetchVisualDescriptionState("p"),
              (VisualDescriptionState{std::nullopt, "The file changed; the visual description needs to be generated again",
                                      Phase::idle}));
    EXPECT_EQ(store->requestAllVisualDescriptions(std::nullopt, 100).second, 1);
    EXPECT_EQ(value<std::string>("SELECT status || ' ' || coalesce(source_signature, '-') FROM visual_descriptions"),
              "pending -");
    EXPECT_EQ(value<std::string>("SELECT index_status || ' ' || item_embedding_stale || ' ' ||"
                                 " coalesce(last_indexed_content_version, '-') FROM items"),
              "pending 1 -");
    // The new visual job and the item's card job.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs"), jobsBefore + 2);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE status = 'pending'"
                                  " AND pipeline_kind LIKE 'item_card_index_v1_%'"),
              1);
}
