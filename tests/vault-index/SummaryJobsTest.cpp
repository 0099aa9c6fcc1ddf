/*
 * Runs summary jobs through the store and checks the rows they leave behind with raw SQL. A
 * document is inserted and its job queued in one write; the payload is then fetched, the job
 * started, and a result saved or reused, in that order, because the tests expect saving or reusing
 * to work on a running job. The fixture supplies the store, the clock and the interface language,
 * and the language decides which jobs retry and cancel reach. Several checks join columns into one
 * string, so a single comparison covers a whole row.
 */
#include "tests/vault-index/IndexFixture.hpp"

using namespace tessaril;

namespace {

class SummaryJobsTest : public test::IndexFixture {
protected:
    // The id is built from item and version, so equal arguments give the same document: "a" and 1
    // make "doc-a1". Tests that call keep() twice rely on this to present a true duplicate.
    // Documents share the hash "src" unless a test passes another.
    ParsedDocument document(const std::string& item, std::int64_t version, const std::string& text,
                            const std::string& hash = "src") {
        ParsedDocument d;
        d.id = "doc-" + item + std::to_string(version);
        d.itemID = item;
        d.contentVersion = version;
        d.parserKind = "native";
        d.parserVersion = "1";
        d.plainText = text;
        d.languageCode = "en";
        d.characterCount = static_cast<std::int64_t>(text.size());
        d.qualityScore = 1;
        d.sourceHash = hash;
        d.createdAt = now();
        return d;
    }
    // Document and job go in through one write callback. The job language is fixed to en-US here,
    // whatever interface language a test sets later.
    void keep(const ParsedDocument& d) {
        write([&](sqlite::Connection& c) {
            VaultStore::insertParsedDocument(c, d);
            VaultStore::queueSummaryJob(c, d, "en-US");
        });
    }
    // Fields are filled by position, so their order must follow the struct. The 900 and "stop"
    // come back as duration_ms and termination_reason in the first test.
    SummaryGenerationResult result(const std::string& text) { return {text, 100, 120, 20, "single", 4096, 900, "stop"}; }
};

TEST_F(SummaryJobsTest, SaveStoresTheSummaryAndQueuesTheItemCard) {
    addItem("a", "a.md");
    keep(document("a", 1, "Body"));
    keep(document("a", 1, "Body"));  // the same key keeps the first job
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM summary_jobs"), 1);
    auto payload = store->fetchSummaryJobPayload("a", 1, std::nullopt);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->plainText, "Body");
    EXPECT_TRUE(store->startSummaryJob(payload->jobID));
    // A running job can't be started again, and the refused call leaves attempt_count at 1.
    EXPECT_FALSE(store->startSummaryJob(payload->jobID));
    EXPECT_EQ(value<std::int64_t>("SELECT attempt_count FROM summary_jobs"), 1);
    keep(document("a", 1, "Body"));  // ... and its status, while it runs
    EXPECT_EQ(value<std::string>("SELECT id || ' ' || status FROM summary_jobs"), payload->jobID + " running");
    EXPECT_TRUE(store->saveSummaryResult(*payload, result("A short summary")));
    EXPECT_EQ(value<std::string>("SELECT summary FROM item_fts"), "A short summary");
    EXPECT_EQ(value<std::string>("SELECT status || duration_ms || termination_reason FROM summary_jobs"), "succeeded900stop");
    // Reads as index_status "pending" followed by item_embedding_stale 1: saving a summary makes
    // the item due for indexing again.
    EXPECT_EQ(value<std::string>("SELECT index_status || item_embedding_stale FROM items"), "pending1");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE pipeline_kind LIKE 'item_card_index_v1_%'"), 1);
}

TEST_F(SummaryJobsTest, AWaitingEmbeddingStepMeansNoItemCardJob) {
    addItem("a", "a.md");
    keep(document("a", 1, "Body"));
    // This job is already queued when the summary is saved. The count below stays at 1, so the
    // save added no item card job, yet the item is still marked stale.
    write([&](sqlite::Connection& c) { VaultStore::enqueueNativeDocumentJob(c, "a", 1, now()); });
    auto payload = *store->fetchSummaryJobPayload("a", 1, std::nullopt);
    store->startSummaryJob(payload.jobID);
    EXPECT_TRUE(store->saveSummaryResult(payload, result("S")));
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs"), 1);
    EXPECT_EQ(value<std::string>("SELECT index_status || item_embedding_stale FROM items"), "pending1");
}

TEST_F(SummaryJobsTest, ANewVersionMakesTheRunningJobStaleAndItsSaveIsRefused) {
    addItem("a", "a.md");
    keep(document("a", 1, "Old"));
    auto payload = *store->fetchSummaryJobPayload("a", 1, std::nullopt);
    store->startSummaryJob(payload.jobID);
    // The item moves to version 2 while the payload fetched above still carries version 1, which
    // is what the late save is tested with.
    execute("UPDATE items SET content_version = 2");
    keep(document("a", 2, ""));  // empty text: older jobs stale, no new job
    // group_concat joins the statuses of all rows, so a lone "stale" also proves that no second
    // job exists.
    EXPECT_EQ(value<std::string>("SELECT group_concat(status) FROM summary_jobs"), "stale");
    EXPECT_FALSE(store->saveSummaryResult(payload, result("late")));
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM item_localized_properties"), 0);
    EXPECT_EQ(value<std::string>("SELECT group_concat(status) FROM summary_jobs"), "stale");
}

// The payload of a processing job made for one language is summarised in that language; the summaries of one
// version in two languages fill the full-text summary together, one per line.
TEST_F(SummaryJobsTest, SummariesInTwoLanguagesFillTheFullTextSummaryTogether) {
    addItem("a", "a.md");
    keep(document("a", 1, "Body"));
    write([&](sqlite::Connection& c) {
        VaultStore::enqueueManualSummaryJob(c, "a", 1, now(), "manual_summary_v1", "zh-Hans-CN");
    });
    // The processing job's id, passed as the last argument of the fetch, selects the language;
    // with nullopt the fetch below yields en-US.
    const auto chineseJob = value<std::string>("SELECT id FROM processing_jobs WHERE language_code = 'zh-Hans-CN'");
    auto chinese = *store->fetchSummaryJobPayload("a", 1, chineseJob);
    EXPECT_EQ(chinese.languageCode, "zh-Hans-CN");
    auto english = *store->fetchSummaryJobPayload("a", 1, std::nullopt);
    EXPECT_EQ(english.languageCode, "en-US");
    EXPECT_NE(chinese.jobID, english.jobID);
    ASSERT_TRUE(store->startSummaryJob(english.jobID));
    ASSERT_TRUE(store->saveSummaryResult(english, result("English summary")));
    ASSERT_TRUE(store->startSummaryJob(chinese.jobID));
    ASSERT_TRUE(store->saveSummaryResult(chinese, result("中文摘要")));
    EXPECT_EQ(value<std::string>("SELECT summary FROM item_fts"), "English summary\n中文摘要");
    // The inner query sorts by language code so that en-US comes before zh-Hans-CN in the joined
    // string.
    EXPECT_EQ(value<std::string>("SELECT group_concat(source_language_code || ' ' || source_kind || ' ' || model_revision"
                                 " || ' ' || prompt_version, ', ') FROM (SELECT * FROM item_localized_properties"
                                 " ORDER BY language_code)"),
              "en-US generated 3b1b1768f8f8cf8351c712464f906e86c2b8269e summary-v2, "
              "zh-Hans-CN generated 3b1b1768f8f8cf8351c712464f906e86c2b8269e summary-v2");
}

// Waiting, retries and cancels move only the statuses they name, in the interface's summary language.
TEST_F(SummaryJobsTest, WaitingRetriesAndCancelsMoveOnlyTheStatusesTheyName) {
    addItem("a", "a.md");
    keep(document("a", 1, "Body"));
    const auto job = value<std::string>("SELECT id FROM summary_jobs");
    // In SQL, joining with NULL gives NULL, so each nullable column falls back to "-"; otherwise
    // one empty column would blank the whole row.
    const auto row = [&] {
        return value<std::string>("SELECT status || ' ' || attempt_count || ' ' || coalesce(error_code, '-') || ' ' ||"
                                  " coalesce(error_message, '-') || ' ' || coalesce(finished_at, '-') FROM summary_jobs");
    };
    store->markSummaryJobWaitingForModel(job);
    EXPECT_EQ(row(), "waiting_model 0 - - -");
    ASSERT_TRUE(store->startSummaryJob(job));
    // Neither this call nor the retry after it touches a running job: the row stays "running 1".
    store->markSummaryJobWaitingForModel(job);
    store->retrySummaryJob(job);
    EXPECT_EQ(row(), "running 1 - - -");
    store->failSummaryJob(job, "out of memory");
    EXPECT_EQ(row(), "failed 1 generation_failed out of memory " + std::to_string(now()));
    // Retrying a failed job clears its error and finish time but keeps the attempt count, which
    // only a start raises.
    store->retrySummaryJob(job);
    EXPECT_EQ(row(), "pending 1 - - -");
    // Moves the clock on, so the finish time checked next must come from the cancel and not from
    // the earlier failure.
    advance(5);
    store->cancelSummaryJobs("a", 1);
    EXPECT_EQ(row(), "cancelled 1 cancelled 用户取消了摘要任务。 " + std::to_string(now()));
    // Another interface language: the English job is neither retried nor cancelled.
    setLanguage("zh-Hans-CN");
    store->retryLatestSummaryJob("a");
    EXPECT_EQ(row().substr(0, 9), "cancelled");
    setLanguage("en-US");
    store->retryLatestSummaryJob("a");
    EXPECT_EQ(row(), "pending 1 - - -");
    setLanguage("zh-Hans-CN");
    store->cancelSummaryJobs("a", 1);
    EXPECT_EQ(row(), "pending 1 - - -");
    // A succeeded job is not cancelled, and an older version's job is not retried.
    setLanguage("en-US");
    execute("UPDATE summary_jobs SET status = 'succeeded'");
    store->cancelSummaryJobs("a", 1);
    EXPECT_EQ(row().substr(0, 9), "succeeded");
    // Raising the item's version leaves the failed job belonging to version 1, so the retry finds
    // nothing to reset.
    execute("UPDATE summary_jobs SET status = 'failed'; UPDATE items SET content_version = 2");
    store->retryLatestSummaryJob("a");
    EXPECT_EQ(row().substr(0, 6), "failed");
}

TEST_F(SummaryJobsTest, ReuseCopiesASummaryOfTheSameSourceText) {
    addItem("a", "a.md");
    addItem("b", "b.md");
    // Both items share text and hash; the hash is what lets b take over a's summary.
    keep(document("a", 1, "Same text", "same-hash"));
    keep(document("b", 1, "Same text", "same-hash"));
    auto first = *store->fetchSummaryJobPayload("a", 1, std::nullopt);
    store->startSummaryJob(first.jobID);
    store->saveSummaryResult(first, result("Shared summary"));
    auto second = *store->fetchSummaryJobPayload("b", 1, std::nullopt);
    EXPECT_FALSE(store->reuseSummaryByHash(second));  // not running yet
    store->startSummaryJob(second.jobID);
    EXPECT_TRUE(store->reuseSummaryByHash(second));
    EXPECT_EQ(value<std::string>("SELECT source_kind || ':' || value_text FROM item_localized_properties WHERE item_id = 'b'"),
              "exact_hash_reuse:Shared summary");
    // A reused summary records the reason "reused" and a duration of 0, since nothing was
    // generated.
    EXPECT_EQ(value<std::string>("SELECT termination_reason || duration_ms FROM summary_jobs WHERE item_id = 'b'"), "reused0");
    // A failure keeps 2,000 characters and records its user-facing code.
    store->failSummaryJob(first.jobID, std::string(2'100, 'e'));
    EXPECT_EQ(value<std::int64_t>("SELECT length(error_message) FROM summary_jobs WHERE item_id = 'a'"), 2'000);
    // The analytics row is found by the summary job's id, stored as failure_id.
    EXPECT_EQ(value<std::string>("SELECT error_code FROM analytics_error_codes WHERE failure_id = ?", first.jobID), "E20005");
}

}  // namespace
