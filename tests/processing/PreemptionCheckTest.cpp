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

}  // namespace
}  // namespace tessaril::processing
