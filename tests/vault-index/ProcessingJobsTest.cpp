/*
 * Checks which jobs and steps the store queues for an item, and what a new request does to jobs
 * already there. The enqueue functions work on an open connection, so the tests call them inside
 * write() and then read processing_jobs and processing_steps with SQL. No runner takes part:
 * states such as running or failed are set by plain UPDATE statements. The later tests cover the
 * audit, which finds items whose index is incomplete and queues their repair, and the questions
 * about waiting work. The clock moves only through advance(), so stored times can be compared with
 * now() exactly.
 */
#include "tests/vault-index/IndexFixture.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/index/ProcessingPlans.hpp"

using namespace tessaril;

namespace {

class ProcessingJobsTest : public test::IndexFixture {
protected:
    // The character count is given apart from the text, so a test can stand for a very long
    // document with a few letters.
    ParsedDocument document(const std::string& itemID, std::int64_t version, std::string text, std::int64_t characters) {
        ParsedDocument d;
        d.id = newUUIDText();
        d.itemID = itemID;
        d.contentVersion = version;
        d.parserKind = "native";
        d.parserVersion = "1";
        d.plainText = std::move(text);
        d.languageCode = "und";
        d.characterCount = characters;
        d.qualityScore = 1;
        d.sourceHash = "hash";
        d.createdAt = now();
        return d;
    }
    // Gives a running number rather than a UUID. The counter is static, so ids do not repeat
    // between tests of one process.
    static std::string newUUIDText() {
        static int counter = 0;
        return "doc-" + std::to_string(++counter);
    }
    // Gives one string per step in running order, such as "parse 900 pending": kind, time limit in
    // seconds, status. Comparing the whole list also catches missing, extra and reordered steps.
    std::vector<std::string> plan(const std::string& jobID) {
        return store->database().read([&](sqlite::Connection& c) {
            return c.fetchAll(
                "SELECT step_kind || ' ' || timeout_seconds || ' ' || status FROM processing_steps WHERE job_id = ?"
                " ORDER BY step_order",
                [](const sqlite::Row& r) { return r.get<std::string>(0); }, jobID);
        });
    }
    // Meant for kinds that have a single job in the test, since the query sets no order among
    // several.
    std::string jobOfKind(const std::string& kind) {
        return value<std::string>("SELECT id FROM processing_jobs WHERE pipeline_kind = ?", kind);
    }
};

TEST_F(ProcessingJobsTest, SemanticIndexTimeoutsMeetAtTheirBoundaries) {
    // Each row holds the character count, the summary limit and the embedding limit. The summary
    // limit rises at 20'000 and 100'000 characters. The embedding limit in these rows equals the
    // count divided by 250, rounded down and kept between 180 and 1'800: 99'999 gives 399, 449'999
    // gives 1'799, and 0 is raised to 180.
    const std::tuple<std::int64_t, int, int> cases[] = {
        {0, 60, 180},          {19'999, 60, 180},     {20'000, 180, 180},   {44'999, 180, 180},
        {45'000, 180, 180},    {99'999, 180, 399},    {100'000, 600, 400},  {449'999, 600, 1799},
        {450'000, 600, 1800},  {5'000'000, 600, 1800},
    };
    for (const auto& [n, summary, embedding] : cases) {
        EXPECT_EQ(semanticIndexSummaryTimeout(n), summary) << n;
        EXPECT_EQ(semanticIndexEmbeddingTimeout(n), embedding) << n;
    }
    // The stored plan carries them.
    addItem("a", "a.md", 2);
    // The text has four letters but the count says 100'000, so the limits of 600 and 400 below can
    // only come from the count.
    write([&](sqlite::Connection& c) { VaultStore::enqueueSemanticIndexJob(c, document("a", 2, "text", 100'000)); });
    EXPECT_EQ(plan(jobOfKind("semantic_index_v1")),
              (std::vector<std::string>{"summary 600 pending", "chunk 120 pending", "embedding 400 pending",
                                        "vector_index 60 pending"}));
}

TEST_F(ProcessingJobsTest, NativeDocumentJobIsCreatedOncePerVersion) {
    addItem("a", "a.pdf");
    write([&](sqlite::Connection& c) { VaultStore::enqueueNativeDocumentJob(c, "a", 1, now()); });
    const auto id = jobOfKind("native_document_v1");
    EXPECT_EQ(plan(id), (std::vector<std::string>{"parse 900 pending", "summary 600 pending", "chunk 180 pending",
                                                  "embedding 1800 pending", "vector_index 60 pending"}));
    // The joined columns read: pending, priority 0, no attempts, 3 attempts at most, step order 0,
    // no cancellation, and 1 because the job is due from the moment it was created.
    EXPECT_EQ(value<std::string>("SELECT status || priority || attempt_count || max_attempts || current_step_order ||"
                                 " cancellation_requested || (next_attempt_at = created_at) FROM processing_jobs"),
              "pending00300" "1");
    execute("UPDATE processing_jobs SET status = 'failed'");
    advance(10);
    // The job for this version has failed, yet asking again neither adds a second job nor restarts
    // the first.
    write([&](sqlite::Connection& c) { VaultStore::enqueueNativeDocumentJob(c, "a", 1, now()); });
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs"), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_steps"), 5);
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_jobs"), "failed");
}

TEST_F(ProcessingJobsTest, IndexingANewVersionSupersedesOlderJobs) {
    addItem("a", "a.md", 3);
    write([&](sqlite::Connection& c) {
        VaultStore::enqueueNativeDocumentJob(c, "a", 1, now());
        VaultStore::enqueueSemanticIndexJob(c, document("a", 2, "old", 3));
    });
    // One older job is now running and the other, of version 2, is still waiting; the two are
    // superseded in different ways.
    execute("UPDATE processing_jobs SET status = 'running', finished_at = NULL WHERE content_version = 1");
    advance(1000);
    // Empty text: no new job, older versions still superseded.
    write([&](sqlite::Connection& c) { VaultStore::enqueueSemanticIndexJob(c, document("a", 3, "", 0)); });
    // A running job is only asked to stop. It keeps its status and gets no end time, since its
    // runner still holds it.
    EXPECT_EQ(value<std::string>("SELECT status || cancellation_requested || coalesce(finished_at, 'null')"
                                 " FROM processing_jobs WHERE content_version = 1"),
              "running1null");
    // A waiting job has no runner to wait for, so it is ended at once, with the current time as
    // its end.
    EXPECT_EQ(value<std::string>("SELECT status || cancellation_requested FROM processing_jobs WHERE content_version = 2"),
              "stale1");
    EXPECT_EQ(value<std::int64_t>("SELECT finished_at FROM processing_jobs WHERE content_version = 2"), now());
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE content_version = 3"), 0);
}

TEST_F(ProcessingJobsTest, ItemCardJobsSupersedeOnlyWaitingOnes) {
    addItem("a", "a.md");
    // The last argument is the job's priority.
    const auto first = write([&](sqlite::Connection& c) { return VaultStore::enqueueItemCardIndexJob(c, "a", 1, now(), 5); });
    const auto second = write([&](sqlite::Connection& c) { return VaultStore::enqueueItemCardIndexJob(c, "a", 1, now(), 5); });
    // Unlike the native document job, each request makes a new job, even for the same version and
    // the same moment.
    EXPECT_NE(first, second);
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_jobs WHERE id = ?", first), "stale");
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_jobs WHERE id = ?", second), "pending");
    EXPECT_EQ(plan(second), (std::vector<std::string>{"item_embedding 600 pending", "vector_index 60 pending"}));
    // The time and the first eight characters of the job id are part of the kind, which tells
    // apart two jobs queued at the same clock reading.
    EXPECT_EQ(value<std::string>("SELECT pipeline_kind FROM processing_jobs WHERE id = ?", second),
              "item_card_index_v1_" + std::to_string(now()) + "_" + second.substr(0, 8));
    execute("UPDATE processing_jobs SET status = 'running' WHERE id = '" + second + "'");
    // The second job is running by now, so this third request must leave it alone.
    write([&](sqlite::Connection& c) { VaultStore::enqueueItemCardIndexJob(c, "a", 1, now(), -1); });
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_jobs WHERE id = ?", second), "running");

    // A job waiting for its retry is superseded like a pending one, also from another content version; other
    // kinds of the item and item-card jobs of other items stay as they are.
    addItem("b", "b.md");
    const auto retrying =
        write([&](sqlite::Connection& c) { return VaultStore::enqueueItemCardIndexJob(c, "a", 1, now(), 5); });
    const auto otherItem =
        write([&](sqlite::Connection& c) { return VaultStore::enqueueItemCardIndexJob(c, "b", 1, now(), 5); });
    write([&](sqlite::Connection& c) { VaultStore::enqueueNativeDocumentJob(c, "a", 1, now()); });
    execute("UPDATE processing_jobs SET status = 'retry_wait' WHERE id = '" + retrying + "'");
    // Moves the clock away from the creation time, so the end and update times checked below must
    // have been written by the next request.
    advance(7);
    write([&](sqlite::Connection& c) { VaultStore::enqueueItemCardIndexJob(c, "a", 2, now(), 5); });
    // Each comparison adds a 1 when the time matches, so "stale11" means stale, ended now and
    // updated now.
    EXPECT_EQ(value<std::string>("SELECT status || (finished_at = ?) || (updated_at = ?) FROM processing_jobs WHERE id = ?",
                                 now(), now(), retrying),
              "stale11");
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_jobs WHERE id = ?", otherItem), "pending");
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_jobs WHERE pipeline_kind = 'native_document_v1'"),
              "pending");
}

TEST_F(ProcessingJobsTest, ManualSummaryJobIsLeftWhileActiveAndRestartedWhenFinished) {
    addItem("a", "a.pdf");
    // The summary job below has to belong to the active generation, the one the manual request
    // works on.
    const std::string generation =
        value<std::string>("SELECT id FROM summary_generations WHERE is_active = 1");
    // Starts with a summary job that failed after two attempts; the manual request has to put it
    // back to pending with none.
    write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status,"
                  " attempt_count, created_at, finished_at, error_code) VALUES ('s1', 'a', 1, ?, 'en-US', 'failed', 2,"
                  " 1, 2, 'x')",
                  generation);
        VaultStore::enqueueManualSummaryJob(c, "a", 1, now(), "manual_summary_v1", "en-US");
    });
    // The language is added to the kind, so each language has its own manual job.
    const auto job = jobOfKind("manual_summary_v1_en-US");
    EXPECT_EQ(plan(job), (std::vector<std::string>{"parse 900 pending", "summary 600 pending"}));
    EXPECT_EQ(value<std::string>("SELECT language_code || priority FROM processing_jobs"), "en-US10");
    EXPECT_EQ(value<std::string>("SELECT status || attempt_count FROM summary_jobs"), "pending0");

    // While waiting or running nothing changes, not even the summary jobs.
    for (const char* status : {"pending", "running", "retry_wait"}) {
        // The failed summary is a marker: a request that touched it would turn it to pending. The
        // job's attempt count of 1 and priority of 3 likewise differ from the 0 and 10 that a
        // restart writes, so "13" shows an untouched job.
        execute(std::string("UPDATE summary_jobs SET status = 'failed'; UPDATE processing_jobs SET status = '") +
                status + "', attempt_count = 1, priority = 3");
        write([&](sqlite::Connection& c) { VaultStore::enqueueManualSummaryJob(c, "a", 1, now(), "manual_summary_v1", "en-US"); });
        EXPECT_EQ(value<std::string>("SELECT status FROM summary_jobs"), "failed") << status;
        EXPECT_EQ(value<std::string>("SELECT status || attempt_count || priority FROM processing_jobs"),
                  std::string(status) + "13")
            << status;
    }

    // After success everything goes back to the start, the succeeded steps too.
    execute("UPDATE processing_jobs SET status = 'succeeded', attempt_count = 2, current_step_order = 1,"
            " finished_at = 5, priority = 0; UPDATE processing_steps SET status = 'succeeded', attempt_count = 1,"
            " duration_ms = 3");
    // Time has to pass so that the due time of the restarted job can be told from the old one.
    advance(500);
    write([&](sqlite::Connection& c) { VaultStore::enqueueManualSummaryJob(c, "a", 1, now(), "manual_summary_v1", "en-US"); });
    // "pending1000-1" reads: pending, priority 10, attempts 0, step order 0, no end time, and 1
    // for being due now.
    EXPECT_EQ(value<std::string>("SELECT status || priority || attempt_count || current_step_order ||"
                                 " coalesce(finished_at, '-') || (next_attempt_at = ?) FROM processing_jobs",
                                 now()),
              "pending1000-1");
    // Both steps are reset, so the file is parsed again too, not just summarised.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_steps WHERE status = 'pending' AND attempt_count = 0"
                                  " AND duration_ms IS NULL"),
              2);
    EXPECT_EQ(value<std::string>("SELECT status FROM summary_jobs"), "pending");
    // The restart reuses the job's row instead of adding another.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs"), 1);
}

TEST_F(ProcessingJobsTest, SemanticAuditPagesAndQueuesTheRightRepair) {
    addItem("a-pdf", "a.pdf");      // needs parsing
    addItem("b-md", "b.md");        // parsed, no chunks
    addItem("c-png", "c.png");      // parsed (empty text), no item vector
    addItem("d-md", "d.md");        // already has a running embedding step
    write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO parsed_documents (id, item_id, content_version, parser_kind, parser_version, plain_text,"
                  " character_count, quality_score, source_hash, created_at) VALUES"
                  " ('p1', 'b-md', 1, 'markdown', '1', 'Body text', 9, 1, 'h', 1),"
                  " ('p2', 'c-png', 1, 'vision', '1', '  ', 2, 1, 'h', 1)");
        VaultStore::enqueueNativeDocumentJob(c, "d-md", 1, now());
    });
    // A limit of 0 still gives one item, so a caller that pages through the audit always moves on.
    EXPECT_EQ(store->enqueueSemanticAudit(std::nullopt, 0), std::vector<std::string>{"a-pdf"});
    // The cursor is the last id of the page before and is itself left out. d-md is skipped because
    // its native document job already has an embedding step waiting.
    EXPECT_EQ(store->enqueueSemanticAudit(std::string("a-pdf"), 200), (std::vector<std::string>{"b-md", "c-png"}));
    EXPECT_EQ(store->enqueueSemanticAudit(std::string("c-png"), 200), std::vector<std::string>{});

    const auto auditPlan = [&](const std::string& item) {
        // An underscore matches any character in LIKE, so those of the prefix are escaped.
        return plan(value<std::string>("SELECT id FROM processing_jobs WHERE item_id = ? AND pipeline_kind LIKE"
                                       " 'semantic\\_audit\\_v1\\_%' ESCAPE '\\'",
                                       item));
    };
    // The audit repairs the search index only, so its plan has no summary step even when the file
    // must be parsed first.
    EXPECT_EQ(auditPlan("a-pdf"), (std::vector<std::string>{"parse 900 pending", "chunk 180 pending",
                                                            "embedding 1800 pending", "vector_index 60 pending"}));
    // b-md already has its text, so the plan begins with cutting it into chunks.
    EXPECT_EQ(auditPlan("b-md"), (std::vector<std::string>{"chunk 180 pending", "embedding 1800 pending",
                                                           "vector_index 60 pending"}));
    // The text of c-png is blank and gives no chunks. Instead of an audit job it gets an item-card
    // job with priority 5, and its item vector is marked as out of date.
    EXPECT_EQ(value<std::string>("SELECT index_status || item_embedding_stale FROM items WHERE id = 'c-png'"), "pending1");
    EXPECT_EQ(value<std::int64_t>("SELECT priority FROM processing_jobs WHERE item_id = 'c-png'"), 5);
    EXPECT_EQ(value<std::string>("SELECT pipeline_kind FROM processing_jobs WHERE item_id = 'a-pdf'"),
              "semantic_audit_v1_" + value<std::string>("SELECT id FROM processing_jobs WHERE item_id = 'a-pdf'"));

    // A failed audit job keeps its item out until the version changes; a failed item-card job for an hour.
    execute("UPDATE processing_jobs SET status = 'failed', updated_at = " + std::to_string(now()));
    // d-md comes up now because the job that kept it out has failed and it has had no audit job of
    // its own. This call queues one, which keeps it out of the following pages.
    EXPECT_EQ(store->enqueueSemanticAudit(std::nullopt, 200), std::vector<std::string>{"d-md"});
    // One millisecond short of an hour, so c-png is still held back; the next millisecond lets it
    // in.
    advance(3'599'999);
    EXPECT_EQ(store->enqueueSemanticAudit(std::nullopt, 200), std::vector<std::string>{});
    advance(1);
    EXPECT_EQ(store->enqueueSemanticAudit(std::nullopt, 200), (std::vector<std::string>{"c-png"}));
    // The failed audit of b-md was for version 1, so it no longer counts once the item is at
    // version 2.
    execute("UPDATE items SET content_version = 2 WHERE id = 'b-md'");
    EXPECT_EQ(store->enqueueSemanticAudit(std::nullopt, 200), (std::vector<std::string>{"b-md"}));
}

TEST_F(ProcessingJobsTest, PendingWorkQuestionsCountOnlyDueWantedJobs) {
    addItem("a", "a.md");
    // With priority -10 the job does not count as pending work although it is due; with -1, set
    // below, it does.
    write([&](sqlite::Connection& c) { VaultStore::enqueueItemCardIndexJob(c, "a", 1, now(), -10); });
    EXPECT_FALSE(store->hasPendingProcessing(now()));
    execute("UPDATE processing_jobs SET priority = -1");
    EXPECT_TRUE(store->hasPendingProcessing(now()));
    // The job is due exactly at now(), so one millisecond earlier there is nothing to do.
    EXPECT_FALSE(store->hasPendingProcessing(now() - 1));
    EXPECT_FALSE(store->hasUserPriorityProcessing(now()));
    // Priority 100 is what retryItemProcessing gives a job the user restarts. A job waiting for
    // its retry counts like a pending one once it is due.
    execute("UPDATE processing_jobs SET priority = 100, status = 'retry_wait'");
    EXPECT_TRUE(store->hasUserPriorityProcessing(now()));
    // The job was made for version 1, so it is no longer wanted once the item has moved on,
    // whatever its priority.
    execute("UPDATE items SET content_version = 2");
    EXPECT_FALSE(store->hasUserPriorityProcessing(now()));
    EXPECT_FALSE(store->hasPendingProcessing(now()));
}

TEST_F(ProcessingJobsTest, QueuedEmbeddingStep) {
    addItem("a", "a.md");
    write([&](sqlite::Connection& c) {
        // The checks run on the connection that queues the job, so they see its steps before the
        // write is committed.
        EXPECT_FALSE(VaultStore::hasQueuedEmbeddingStep(c, "a", 1));
        VaultStore::enqueueNativeDocumentJob(c, "a", 1, now());
        EXPECT_TRUE(VaultStore::hasQueuedEmbeddingStep(c, "a", 1));
        EXPECT_FALSE(VaultStore::hasQueuedEmbeddingStep(c, "a", 2));
        // Only a step still waiting counts as queued. Once it runs it may have read the old
        // content, so callers must not take it for work still to come.
        c.execute("UPDATE processing_steps SET status = 'running' WHERE step_kind = 'embedding'");
        EXPECT_FALSE(VaultStore::hasQueuedEmbeddingStep(c, "a", 1));
    });
}

}  // namespace
