// The store's question behind waking the queue: is another due job of higher priority waiting?
#include <gtest/gtest.h>

#include "tests/processing/QueueTestSupport.hpp"

namespace tessaril::processing {
namespace {

class PreemptionCheckTest : public test::QueueFixture {};

TEST_F(PreemptionCheckTest, OnlyAnotherDueLiveJobOfHigherPriorityCounts) {
    addItem("v", "photo.jpg");
    addItem("w", "other.jpg");
    addItem("n", "note.md");
    addJob("running-vision", "v", -1, {{"visual_description"}});
    addJob("other-vision", "w", -1, {{"visual_description"}});
    execute("UPDATE processing_jobs SET status = 'running' WHERE id = 'running-vision'");
    // The running job itself and a job of the same priority never count.
    EXPECT_FALSE(store->hasDueProcessingAbove(-1, "running-vision", now()));
    EXPECT_TRUE(store->hasPendingProcessing(now()));  // the unmended question would have said yes

    addJob("ordinary", "n", 0, {{"summary"}});
    EXPECT_TRUE(store->hasDueProcessingAbove(-1, "running-vision", now()));
    EXPECT_FALSE(store->hasDueProcessingAbove(0, "running-vision", now()));

    // Not yet due, flagged for cancellation, or its item changed or trashed: not waiting.
    execute("UPDATE processing_jobs SET next_attempt_at = next_attempt_at + 1000 WHERE id = 'ordinary'");
    EXPECT_FALSE(store->hasDueProcessingAbove(-1, "running-vision", now()));
    EXPECT_TRUE(store->hasDueProcessingAbove(-1, "running-vision", now() + 1000));
    execute("UPDATE processing_jobs SET next_attempt_at = 0, cancellation_requested = 1 WHERE id = 'ordinary'");
    EXPECT_FALSE(store->hasDueProcessingAbove(-1, "running-vision", now()));
    execute("UPDATE processing_jobs SET cancellation_requested = 0 WHERE id = 'ordinary';"
            "UPDATE items SET content_version = 2 WHERE id = 'n'");
    EXPECT_FALSE(store->hasDueProcessingAbove(-1, "running-vision", now()));
    execute("UPDATE items SET content_version = 1, trashed_at = 1, purge_after = 2 WHERE id = 'n'");
    EXPECT_FALSE(store->hasDueProcessingAbove(-1, "running-vision", now()));
    execute("UPDATE items SET trashed_at = NULL, purge_after = NULL WHERE id = 'n'");
    EXPECT_TRUE(store->hasDueProcessingAbove(-1, "running-vision", now()));
}

// Work the claim would pass over is no reason for the running vision step to give way: a summary in another
// language than the app's, a step whose retry time has not come. Each case starts from a due ordinary job
// that does count.
TEST_F(PreemptionCheckTest, WorkTheClaimWouldPassOverDoesNotCount) {
    addItem("v", "photo.jpg");
    addItem("n", "note.md");
    addJob("running-vision", "v", -1, {{"visual_description"}});
    execute("UPDATE processing_jobs SET status = 'running' WHERE id = 'running-vision'");
    const struct {
        const char* name;
        std::vector<test::StepSpec> steps;
        const char* change;  // SQL applied to the ordinary job; nullptr: none
        bool counts;
    } rows[] = {
        {"a due summary", {{"summary"}}, nullptr, true},
        {"a summary in another language", {{"summary"}},
         "UPDATE processing_jobs SET language_code = 'xx-unknown' WHERE id = 'ordinary'", false},
        {"a summary whose wait for its model has ended", {{"summary"}},
         "UPDATE processing_jobs SET status = 'retry_wait' WHERE id = 'ordinary';"
         "UPDATE processing_steps SET status = 'retry_wait', last_error_code = 'model_not_installed'"
         " WHERE job_id = 'ordinary'",
         true},
        {"a step whose own retry time has not come", {{"summary"}},
         "UPDATE processing_steps SET status = 'retry_wait', next_attempt_at = next_attempt_at + 60000"
         " WHERE job_id = 'ordinary'",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        addJob("ordinary", "n", 0, row.steps);
        if (row.change) execute(row.change);
        EXPECT_EQ(store->hasDueProcessingAbove(-1, "running-vision", now()), row.counts);
        execute("DELETE FROM processing_steps WHERE job_id = 'ordinary'; DELETE FROM processing_jobs WHERE id = 'ordinary'");
    }
}

}  // namespace
}  // namespace tessaril::processing
