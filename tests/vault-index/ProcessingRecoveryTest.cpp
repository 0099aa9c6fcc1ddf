#include <cstdlib>
#include <limits>

#include "platform/Errors.hpp"
#include "tests/vault-index/IndexFixture.hpp"

using namespace tessaril;

namespace {

constexpr std::int64_t lease = 15'000;
using Model = VaultStore::ProcessingModel;

class ProcessingRecoveryTest : public test::IndexFixture {
protected:
    ProcessingStepClaim claimFor(const std::string& item) {
        addItem(item, item + ".md");
        write([&](sqlite::Connection& c) { VaultStore::enqueueItemCardIndexJob(c, item, 1, now(), 5); });
        auto claim = store->claimNextProcessingStep("r", lease);
        EXPECT_TRUE(claim);
        return *claim;
    }
    std::string job(const std::string& id) {
        return value<std::string>("SELECT status || ' ' || coalesce(last_error_code, '-') FROM processing_jobs WHERE id = ?", id);
    }
};

TEST_F(ProcessingRecoveryTest, QuarantinedWorkWaitsUntilTheNextLaunchRecoversIt) {
    const auto claim = claimFor("a");
    store->quarantineProcessingStep(claim, "r", Model::embedding, now(),
                                    VaultStore::quarantineMessage(Model::embedding));
    EXPECT_EQ(job(claim.jobID), "retry_wait model_unresponsive");
    EXPECT_EQ(value<std::int64_t>("SELECT next_attempt_at FROM processing_steps WHERE id = ?", claim.stepID),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(store->claimNextProcessingStep("r", lease));
    EXPECT_THROW(store->retryItemProcessing("a"), VaultStore::ProcessingRetryError);

    // Reopening in this same launch leaves it alone; another launch (a second process) recovers it.
    const auto root = store->rootURL();
    store.reset();
    store = std::make_unique<VaultStore>(root, FileManager::defaultManager(), clock);
    EXPECT_EQ(job(claim.jobID), "retry_wait model_unresponsive");
    store.reset();
    const std::string command = std::string(TESSARIL_OPEN_VAULT_HELPER) + " '" + root.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    store = std::make_unique<VaultStore>(root, FileManager::defaultManager(), clock);
    EXPECT_EQ(job(claim.jobID), "retry_wait recovered_after_restart");
    EXPECT_EQ(value<std::string>("SELECT status || ' ' || last_error_code FROM processing_steps WHERE id = ?", claim.stepID),
              "retry_wait recovered_after_restart");
    clock.setNow(std::chrono::system_clock::now() + std::chrono::seconds(1));  // the other launch used the wall clock
    EXPECT_TRUE(store->claimNextProcessingStep("r", lease));
}

// A job quarantined by an earlier launch that the user cancelled since: start-up gives its steps their verdict
// and fails the pending summary work of a step out of attempts, but leaves the job's own status alone.
TEST_F(ProcessingRecoveryTest, StartupRecoveryOfAnEndedJobStillFailsItsSummaryWork) {
    struct Case {
        const char* jobStatus;
        int attempts;  // of the step, max 3
        const char* expectedJob;
        const char* expectedStep;
        const char* expectedSummary;
    };
    const Case cases[] = {
        {"cancelled", 3, "cancelled model_unresponsive", "failed recovered_after_restart", "failed model_unresponsive"},
        {"cancelled", 1, "cancelled model_unresponsive", "retry_wait recovered_after_restart", "pending -"},
        {"retry_wait", 3, "failed recovered_after_restart", "failed recovered_after_restart", "failed model_unresponsive"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jobStatus + std::string(" ") + std::to_string(c.attempts));
        const std::string item = "q" + std::to_string(index++);
        const auto claim = claimFor(item);
        store->quarantineProcessingStep(claim, "r", Model::language, now(),
                                        VaultStore::quarantineMessage(Model::language));
        write([&](sqlite::Connection& connection) {
            // As if quarantined by a launch that has ended.
            connection.execute("UPDATE processing_jobs SET status = ?, last_error_message = '1:EARLIER:language' WHERE id = ?",
                               std::string(c.jobStatus), claim.jobID);
            connection.execute("UPDATE processing_steps SET attempt_count = ?, last_error_message = '1:EARLIER:language'"
                               " WHERE id = ?",
                               c.attempts, claim.stepID);
            connection.execute(
                "INSERT INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status,"
                " attempt_count, created_at) VALUES (?, ?, 1, 'qwen3-1.7b-4bit-v2', 'en-US', 'pending', 0, 0)",
                "s-" + item, item);
        });
        const auto root = store->rootURL();
        store.reset();
        store = std::make_unique<VaultStore>(root, FileManager::defaultManager(), clock);
        EXPECT_EQ(job(claim.jobID), c.expectedJob);
        EXPECT_EQ(value<std::string>("SELECT status || ' ' || last_error_code FROM processing_steps WHERE id = ?",
                                     claim.stepID),
                  c.expectedStep);
        EXPECT_EQ(value<std::string>("SELECT status || ' ' || coalesce(error_code, '-') FROM summary_jobs WHERE id = ?",
                                     "s-" + item),
                  c.expectedSummary);
        write([&](sqlite::Connection& connection) {
            connection.execute("UPDATE processing_jobs SET status = 'cancelled' WHERE id = ?", claim.jobID);
        });
    }
}

TEST_F(ProcessingRecoveryTest, SameLaunchRecoveryAndVisionQuarantine) {
    const auto claim = claimFor("a");
    execute("UPDATE processing_steps SET attempt_count = 3");
    store->quarantineProcessingStep(claim, "r", Model::language, now(),
                                    VaultStore::quarantineMessage(Model::language));
    store->retryModelUnresponsiveJobs(Model::embedding);  // another model: untouched
    EXPECT_EQ(job(claim.jobID), "retry_wait model_unresponsive");
    store->retryModelUnresponsiveJobs(Model::language);
    EXPECT_EQ(job(claim.jobID), "failed safe_model_recovery");
    // The recovery stamps the job's update, not an end time: the failure list dates it by its update.
    EXPECT_FALSE(value<std::optional<std::int64_t>>("SELECT finished_at FROM processing_jobs WHERE id = ?", claim.jobID));
    EXPECT_EQ(value<std::int64_t>("SELECT updated_at FROM processing_jobs WHERE id = ?", claim.jobID), now());
    const auto failures = store->fetchProcessingFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].id, claim.jobID);
    EXPECT_EQ(failures[0].failedAt, now());

    const auto visual = claimFor("b");
    // A runner that lost the job cannot quarantine it, and the step stays as it was.
    try {
        store->quarantineProcessingStep(visual, "someone-else", Model::vision, now(), "m");
        FAIL();
    } catch (const platform::DomainError& error) {
        EXPECT_EQ(error.domain(), "Tessaril.Processing");
        EXPECT_EQ(error.code(), 409);
        EXPECT_STREQ(error.what(), "Cannot fail a visual job whose lease was lost.");
    }
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_steps WHERE id = ?", visual.stepID), "running");
    store->quarantineProcessingStep(visual, "r", Model::vision, now(), "m");
    EXPECT_EQ(job(visual.jobID), "failed visual_timeout");
}

// A quarantine that finds its step no longer running, or its job held by another runner, throws the
// matching error and changes nothing: the step update is rolled back with the job's.
TEST_F(ProcessingRecoveryTest, AQuarantineThatLostItsStepOrLeaseChangesNothing) {
    struct Case {
        Model model;
        bool stepEnded;  // otherwise the job belongs to another runner
        const char* message;
    };
    const Case cases[] = {
        {Model::language, true, "Cannot quarantine a processing step that is no longer running."},
        {Model::language, false, "Cannot quarantine a processing job whose lease was lost."},
        {Model::embedding, false, "Cannot quarantine a processing job whose lease was lost."},
        {Model::vision, true, "Cannot fail a visual step that is no longer running."},
        {Model::vision, false, "Cannot fail a visual job whose lease was lost."},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string item = "l" + std::to_string(index++);
        const auto claim = claimFor(item);
        if (c.stepEnded) execute("UPDATE processing_steps SET status = 'succeeded' WHERE id = '" + claim.stepID + "'");
        write([&](sqlite::Connection& connection) {
            connection.execute(
                "INSERT INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status,"
                " attempt_count, created_at, started_at) VALUES (?, ?, 1, 'qwen3-1.7b-4bit-v2', 'en-US', 'running', 1, 0, 1)",
                "s-" + item, item);
        });
        const std::string stepBefore =
            value<std::string>("SELECT status || ' ' || next_attempt_at FROM processing_steps WHERE id = ?", claim.stepID);
        try {
            store->quarantineProcessingStep(claim, c.stepEnded ? "r" : "someone-else", c.model, now(),
                                         VaultStore::quarantineMessage(c.model));
            ADD_FAILURE() << "no error";
        } catch (const platform::DomainError& error) {
            EXPECT_EQ(error.domain(), "Tessaril.Processing");
            EXPECT_EQ(error.code(), 409);
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(value<std::string>("SELECT status || ' ' || next_attempt_at FROM processing_steps WHERE id = ?",
                                     claim.stepID),
                  stepBefore);
        EXPECT_EQ(job(claim.jobID), "running -");
        EXPECT_EQ(value<std::string>("SELECT status FROM summary_jobs WHERE id = ?", "s-" + item), "running");
        write([&](sqlite::Connection& connection) {
            connection.execute("UPDATE processing_jobs SET status = 'cancelled', runner_id = NULL WHERE id = ?",
                               claim.jobID);
        });
    }

    // A quarantine that holds its step sends the item's running summary back to waiting, with its reason.
    const auto held = claimFor("held");
    write([&](sqlite::Connection& connection) {
        connection.execute(
            "INSERT INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status,"
            " attempt_count, created_at, started_at, finished_at) VALUES ('s-held', 'held', 1, 'qwen3-1.7b-4bit-v2',"
            " 'en-US', 'running', 1, 0, 1, 2)");
    });
    store->quarantineProcessingStep(held, "r", Model::language, now(),
                                    VaultStore::quarantineMessage(Model::language));
    EXPECT_EQ(value<std::string>("SELECT status || '|' || error_code || '|' || error_message || '|' ||"
                                 " coalesce(started_at, 'null') || '|' || coalesce(finished_at, 'null')"
                                 " FROM summary_jobs WHERE id = 's-held'"),
              "pending|model_unresponsive|模型未能安全结束，重启应用后恢复。|null|null");
}

TEST_F(ProcessingRecoveryTest, CancelRetryAndRepair) {
    EXPECT_EQ(store->repairProcessingQueue(), 0);
    const auto claim = claimFor("a");
    write([&](sqlite::Connection& c) { VaultStore::enqueueNativeDocumentJob(c, "a", 1, now() + 1); });
    store->cancelItemProcessing("a");
    EXPECT_EQ(value<std::string>("SELECT status || cancellation_requested FROM processing_jobs WHERE id = ?", claim.jobID),
              "running1");
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_jobs WHERE pipeline_kind = 'native_document_v1'"),
              "cancelled");
    EXPECT_TRUE(store->isProcessingClaimAbandoned(claim.jobID));
    store->cancelClaimedStep(claim, "r");

    // Retry restarts the newest cancelled or failed job (by creation) at priority 100; succeeded steps stay.
    execute("UPDATE processing_steps SET status = 'succeeded' WHERE step_kind = 'parse'");
    advance(10);
    store->retryItemProcessing("a");
    EXPECT_EQ(value<std::string>("SELECT status || priority || cancellation_requested FROM processing_jobs"
                                 " WHERE pipeline_kind = 'native_document_v1'"),
              "pending1000");
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_steps WHERE step_kind = 'parse'"), "succeeded");
    EXPECT_TRUE(store->hasUserPriorityProcessing(now()));

    // The item moves on: repair cancels its waiting job and that job's steps.
    execute("UPDATE items SET content_version = 2");
    EXPECT_GT(store->repairProcessingQueue(), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_steps WHERE status IN ('pending', 'retry_wait')"), 0);
    EXPECT_EQ(store->repairProcessingQueue(), 0);
}

// Retry takes the newest job by creation among the failed, cancelled and waiting ones (a newer cancelled job
// before an older failed one); a stale or succeeded job is never restarted, however new.
TEST_F(ProcessingRecoveryTest, RetryRestartsTheNewestEndedJobButNeverAStaleOrSucceededOne) {
    addItem("a", "a.md");
    execute("INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, priority, next_attempt_at,"
            " created_at, updated_at, finished_at, last_error_code) VALUES"
            " ('failed', 'a', 1, 'k1', 'failed', 0, 0, 1, 1, 1, 'processing_failed'),"
            " ('cancelled', 'a', 1, 'k2', 'cancelled', 0, 0, 2, 2, 2, NULL),"
            " ('stale', 'a', 1, 'k3', 'stale', 0, 0, 3, 3, 3, NULL),"
            " ('succeeded', 'a', 1, 'k4', 'succeeded', 0, 0, 4, 4, 4, NULL)");
    const auto statuses = [&] {
        return value<std::string>("SELECT group_concat(id || ' ' || status || ' ' || priority, ', ') FROM"
                                  " (SELECT * FROM processing_jobs ORDER BY created_at)");
    };
    store->retryItemProcessing("a");
    EXPECT_EQ(statuses(), "failed failed 0, cancelled pending 100, stale stale 0, succeeded succeeded 0");
    execute("UPDATE processing_jobs SET status = 'cancelled', priority = 0 WHERE id = 'cancelled';"
            " DELETE FROM processing_jobs WHERE id IN ('failed', 'cancelled')");
    store->retryItemProcessing("a");
    EXPECT_EQ(statuses(), "stale stale 0, succeeded succeeded 0");
}

// A quarantine of an earlier launch is not revived by a model's recovery in this launch; start-up recovers it.
TEST_F(ProcessingRecoveryTest, SameLaunchRecoveryLeavesQuarantinesOfEarlierLaunches) {
    const auto claim = claimFor("a");
    store->quarantineProcessingStep(claim, "r", Model::language, now(), "1:an-earlier-launch:language");
    store->retryModelUnresponsiveJobs(Model::language);
    EXPECT_EQ(job(claim.jobID), "retry_wait model_unresponsive");
    EXPECT_EQ(value<std::string>("SELECT last_error_code || ' ' || last_error_message FROM processing_steps WHERE id = ?",
                                 claim.stepID),
              "model_unresponsive 1:an-earlier-launch:language");
}

// The repair counts the rows it changed: a job of a trashed item and its waiting steps. A file still waiting
// for its text is the maintenance pass's to queue, not the repair's, and adds nothing to the count.
TEST_F(ProcessingRecoveryTest, TheRepairCountsWhatItChangedAndQueuesNoParse) {
    addItem("waiting", "report.pdf");
    addItem("gone", "gone.md");
    write([&](sqlite::Connection& c) { VaultStore::enqueueItemCardIndexJob(c, "gone", 1, now(), 5); });
    const auto steps = value<std::int64_t>("SELECT count(*) FROM processing_steps");
    ASSERT_GT(steps, 0);
    execute("UPDATE items SET trashed_at = 1, purge_after = 2 WHERE id = 'gone'");
    EXPECT_EQ(store->repairProcessingQueue(), 1 + steps);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE item_id = 'waiting'"), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_steps WHERE status = 'cancelled'"), steps);
    EXPECT_EQ(store->repairProcessingQueue(), 0);
    EXPECT_EQ(store->queueMissingParseJobs(), 1);
}

// Files that wait for their text with no job to extract it (a vault written before every parseable kind got
// one at import) get their parse queued by the maintenance pass, once; files whose parse was given up stay as they are.
TEST_F(ProcessingRecoveryTest, RepairQueuesTheParseOfFilesLeftWithoutOne) {
    struct Case {
        std::string id, name;
        std::string setup;      // SQL run on the item after it is added ("" for none)
        std::string expected;   // the parse job's steps after the repair, "" for none
    };
    const std::vector<Case> cases{
        {"pdf", "report.pdf", "", "parse,chunk,embedding,vector_index"},
        {"docx", "minutes.docx", "", "parse,chunk,embedding,vector_index"},
        {"doc", "old.doc", "", "parse,chunk,embedding,vector_index"},
        {"txt", "notes.txt", "", "parse,summary,chunk,embedding,vector_index"},
        {"unsupported", "data.xyz", "UPDATE items SET parse_status = 'unsupported' WHERE id = 'unsupported'", ""},
        {"parsed", "done.pdf", "UPDATE items SET parse_status = 'succeeded' WHERE id = 'parsed'", ""},
        {"failed", "broken.pdf", "UPDATE items SET parse_status = 'failed' WHERE id = 'failed'", ""},
        {"trashed", "gone.pdf", "UPDATE items SET trashed_at = 1, purge_after = 2 WHERE id = 'trashed'", ""},
        {"missing", "away.pdf", "UPDATE items SET availability_state = 'missing' WHERE id = 'missing'", ""},
    };
    for (const auto& c : cases) {
        addItem(c.id, c.name);
        if (!c.setup.empty()) execute(c.setup);
    }
    // A parse the user cancelled is theirs to retry: it is not queued again.
    addItem("cancelled", "stopped.pdf");
    write([&](sqlite::Connection& c) { VaultStore::enqueueSemanticAuditJob(c, "cancelled", 1, true, true, now()); });
    store->cancelItemProcessing("cancelled");

    int queued = 0;
    for (const auto& c : cases) queued += c.expected.empty() ? 0 : 1;
    EXPECT_EQ(store->queueMissingParseJobs(), queued);
    for (const auto& c : cases) {
        EXPECT_EQ(value<std::string>("SELECT coalesce(group_concat(step_kind, ','), '') FROM (SELECT s.step_kind"
                                     " FROM processing_steps s JOIN processing_jobs j ON j.id = s.job_id"
                                     " WHERE j.item_id = ? AND j.status = 'pending' ORDER BY s.step_order)",
                                     c.id),
                  c.expected)
            << c.name;
    }
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs WHERE item_id = 'cancelled'"), 1);
    // Queued once: the next repair finds nothing to do.
    EXPECT_EQ(store->queueMissingParseJobs(), 0);
    // A new version of a parsed file waits for its own parse.
    execute("UPDATE items SET content_version = 2, parse_status = 'pending' WHERE id = 'parsed'");
    EXPECT_EQ(store->queueMissingParseJobs(), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_jobs j JOIN processing_steps s ON s.job_id = j.id"
                                  " WHERE j.item_id = 'parsed' AND j.content_version = 2 AND s.step_kind = 'parse'"),
              1);
}

// At most 200 files a pass, the rest at the next.
TEST_F(ProcessingRecoveryTest, RepairQueuesParsesInPages) {
    write([&](sqlite::Connection& c) {
        for (int i = 0; i < 230; ++i) {
            const std::string id = "item" + std::to_string(1000 + i);
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source,"
                      " content_version, imported_at, updated_at, file_modified_at) VALUES (?1, ?1 || '.pdf', 'pdf',"
                      " 'inbox/' || ?1 || '.pdf', 'inbox/' || ?1 || '.pdf', 'app_import', 1, 1, 1, 1)",
                      id);
        }
    });
    EXPECT_EQ(store->queueMissingParseJobs(), 200);
    EXPECT_EQ(store->queueMissingParseJobs(), 30);
    EXPECT_EQ(store->queueMissingParseJobs(), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT count(DISTINCT item_id) FROM processing_jobs"), 230);
}

}  // namespace
