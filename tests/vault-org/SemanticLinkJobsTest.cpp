/*
 * Exercises the queue that computes semantic links: claiming, finishing, deferring, retrying and
 * losing a lease, plus which stored links count as current. A job belongs to one item or to a
 * pair; a claim with otherItemID set is a pair job, and due pairs are served first. Claiming marks
 * the job as running and counts an attempt, and a finish takes effect only while that claim is
 * still held. For item jobs the item's semantic_link_status has to move along with the job row.
 * Tests shift the fixture's clock or reset due times instead of waiting.
 */
#include "tests/vault-org/OrgFixture.hpp"

namespace tessaril::test {
namespace {

// Gives items a and b what a claimable job needs here: a fresh embedding in the active generation,
// the item status pending and a pending job that is already due.
class SemanticLinkJobs : public OrgFixture {
protected:
    void SetUp() override {
        OrgFixture::SetUp();
        for (const char* id : {"a", "b"}) {
            addItem(id, std::string(id) + ".txt");
            write([&](sqlite::Connection& c) {
                // Read on the same connection as the inserts below, so that the embedding record
                // belongs to the generation active in this write.
                const std::string generation = VaultStore::activeEmbeddingGenerationID(c);
                c.execute("UPDATE items SET item_embedding_stale = 0, semantic_link_status = 'pending' WHERE id = ?", id);
                c.execute("INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id,"
                          " source_hash, embedding_blob, created_at, is_semantic_link_source)"
                          " VALUES (?, ?, 1, 'item', ?, 'h', zeroblob(1536), 0, 1)",
                          generation, id, id);
                c.execute("INSERT INTO semantic_link_jobs (item_id, requested_revision, status, next_attempt_at,"
                          " created_at, updated_at) VALUES (?, 1, 'pending', 0, 0, 0)",
                          id);
            });
        }
    }
    std::string jobStatus(const std::string& id) {
        return value<std::string>("SELECT status FROM semantic_link_jobs WHERE item_id = ?", id);
    }
    std::string itemStatus(const std::string& id) {
        return value<std::string>("SELECT semantic_link_status FROM items WHERE id = ?", id);
    }
    // Skips the backoff of both job kinds without moving the clock, so leases and other times stay
    // as they are.
    void makeDue() { execute("UPDATE semantic_link_jobs SET next_attempt_at = 0; UPDATE semantic_link_pair_jobs SET next_attempt_at = 0;"); }
};

TEST_F(SemanticLinkJobs, ItemJobsFailAfterThreeAttemptsWithBackoff) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto claim = store->claimNextSemanticLinkJob("runner");
        ASSERT_TRUE(claim);
        // Both items are due in the first round and a is served first; later rounds can only get
        // a, because b is set to clean at the end of the round.
        EXPECT_EQ(claim->itemID, "a");
        EXPECT_EQ(itemStatus("a"), "running");
        store->finishSemanticLinkJob(*claim, "boom");
        if (attempt == 2) {
            EXPECT_EQ(jobStatus("a"), "retry_wait");
            // The wait doubles with each attempt: after the second it is 1000 * 2 * 2 = 4000.
            EXPECT_EQ(value<std::int64_t>("SELECT next_attempt_at FROM semantic_link_jobs WHERE item_id = 'a'"), now() + 4000);
            EXPECT_EQ(itemStatus("a"), "pending");
        }
        // The job is not due yet: the other item is served meanwhile only once it is claimable.
        makeDue();
        execute("UPDATE items SET semantic_link_status = 'clean' WHERE id = 'b';");
    }
    EXPECT_EQ(jobStatus("a"), "failed");
    EXPECT_EQ(itemStatus("a"), "failed");
    // Although makeDue has reset its time, the failed job is not offered again, and b is clean, so
    // nothing is left to claim.
    EXPECT_EQ(store->claimNextSemanticLinkJob("runner"), std::nullopt);
    EXPECT_EQ(value<std::string>("SELECT last_error FROM semantic_link_jobs WHERE item_id = 'a'"), "boom");
}

// The stored failure keeps the message's first 2,000 characters as the user sees them, whole.
TEST_F(SemanticLinkJobs, AFailureMessageIsStoredToItsFirstTwoThousandCharacters) {
    std::string accented;
    for (int i = 0; i < 2'001; ++i) accented += "e\xCC\x81";  // "e" with a combining acute: one character
    const struct {
        const char* name;
        std::string message;
        std::string stored;
    } rows[] = {
        {"short", "boom", "boom"},
        {"exactly 2,000", std::string(2'000, 'm'), std::string(2'000, 'm')},
        {"one too many", std::string(2'001, 'm'), std::string(2'000, 'm')},
        {"combined characters", accented, accented.substr(0, 2'000 * 3)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        makeDue();
        // Resets the attempts in each round, so that failures from earlier rows do not add up to
        // the limit of three.
        execute("UPDATE items SET semantic_link_status = 'pending'; UPDATE semantic_link_jobs SET status = 'pending',"
                " attempt_count = 0");
        auto claim = store->claimNextSemanticLinkJob("runner");
        ASSERT_TRUE(claim);
        store->finishSemanticLinkJob(*claim, row.message);
        // Looks the row up by the claimed ID, since both items are pending and either may be
        // served.
        EXPECT_EQ(value<std::string>("SELECT last_error FROM semantic_link_jobs WHERE item_id = ?", claim->itemID),
                  row.stored);
    }
}

TEST_F(SemanticLinkJobs, DeferralGivesTheAttemptBackAndLostClaimsWriteNothing) {
    execute("UPDATE items SET semantic_link_status = 'clean' WHERE id = 'b';");
    auto claim = store->claimNextSemanticLinkJob("runner");
    ASSERT_TRUE(claim);
    // Deferring is not a failure: the attempt that the claim counted is taken off again, from 1
    // back to 0, and the job waits for a later time.
    write([&](sqlite::Connection& c) { VaultStore::deferSemanticLinkJobRow(c, *claim, now()); });
    EXPECT_EQ(value<std::int64_t>("SELECT attempt_count FROM semantic_link_jobs WHERE item_id = 'a'"), 0);
    EXPECT_EQ(jobStatus("a"), "retry_wait");
    EXPECT_EQ(itemStatus("a"), "pending");
    // A second finish of the same claim finds no running row.
    store->finishSemanticLinkJob(*claim, "late");
    EXPECT_EQ(jobStatus("a"), "retry_wait");
    // An expired lease goes back to pending at the next claim.
    makeDue();
    claim = store->claimNextSemanticLinkJob("first");
    // The first runner's lease has run out by now, so the second claim can take the same job over.
    advance(300'001);
    auto again = store->claimNextSemanticLinkJob("second");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->itemID, "a");
    // The first runner reports late with its old claim. The job now belongs to the second runner,
    // so it has to stay running.
    store->finishSemanticLinkJob(*claim, "stale runner");
    EXPECT_EQ(jobStatus("a"), "running");
}

// A due pair job is served first, and that claim leaves an item job's expired lease alone: only a claim that
// finds no pair job gives it back.
TEST_F(SemanticLinkJobs, AClaimThatServesAPairLeavesExpiredItemLeasesAlone) {
    const auto item = store->claimNextSemanticLinkJob("first");
    ASSERT_TRUE(item && !item->otherItemID);
    // Excluding the pair and lifting the exclusion again queues a pair job that is due at once.
    store->excludeSemanticLink("a", "b");
    store->removeSemanticLinkExclusion("a", "b");
    advance(300'001);
    // Joins job status, runner and item status into one string to compare all three together. The
    // coalesce is needed because in SQL a NULL runner would turn the whole string into NULL.
    const auto heldBy = [&](const std::string& id) {
        return value<std::string>("SELECT j.status || ' ' || coalesce(j.runner_id, '-') || ' ' || i.semantic_link_status"
                                  " FROM semantic_link_jobs j JOIN items i ON i.id = j.item_id WHERE j.item_id = ?",
                                  id);
    };
    const auto pair = store->claimNextSemanticLinkJob("second");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->otherItemID, std::optional<std::string>("b"));
    // The lease expired long enough ago to be given back, yet the row still names the first
    // runner, because the claim above ended with the pair.
    EXPECT_EQ(heldBy(item->itemID), "running first running");
    // The pair is now running under the second runner, so this claim finds no due pair and goes on
    // to the item jobs, freeing the expired lease on the way.
    const auto next = store->claimNextSemanticLinkJob("third");
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->otherItemID);
    // Either item may have been served, so the check only requires that the first runner no longer
    // holds its job.
    EXPECT_EQ(heldBy(item->itemID).find("first"), std::string::npos);

    // A deferral of an attempt whose count is already 0 stays at 0.
    execute("UPDATE semantic_link_jobs SET attempt_count = 0 WHERE item_id = '" + next->itemID + "'");
    write([&](sqlite::Connection& c) { VaultStore::deferSemanticLinkJobRow(c, *next, now()); });
    // The three values are read as one string: the status, the attempt count and the wait, which
    // is 5000 from the time passed in.
    EXPECT_EQ(value<std::string>("SELECT status || ' ' || attempt_count || ' ' || (next_attempt_at - ?)"
                                 " FROM semantic_link_jobs WHERE item_id = ?",
                                 now(), next->itemID),
              "retry_wait 0 5000");
}

// An empty vault has nothing to link and no links.
TEST_F(SemanticLinkJobs, ProgressOfAnEmptyVaultIsAllZeros) {
    execute("DELETE FROM items");
    EXPECT_EQ(store->fetchSemanticLinkProgress(), (SemanticLinkProgress{0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SemanticLinkJobs, PairJobsComeFirstAndNeverFail) {
    // The pair is given as b, a but stored with the smaller ID first, and lifting the exclusion
    // works in either order.
    store->excludeSemanticLink("b", "a");
    EXPECT_THROW(store->excludeSemanticLink("a", "a"), VaultStore::StoreError);
    const auto exclusions = store->fetchSemanticLinkExclusions();
    ASSERT_EQ(exclusions.size(), 1u);
    EXPECT_EQ(exclusions[0].exclusion.sourceItemID, "a");
    EXPECT_EQ(exclusions[0].target.id, "b");
    store->removeSemanticLinkExclusion("b", "a");
    store->removeSemanticLinkExclusion("a", "b");  // nothing left to remove: queues nothing more
    // Only the removal that really lifted the exclusion asked for work, so the revision stays at
    // 1.
    EXPECT_EQ(value<std::int64_t>("SELECT requested_revision FROM semantic_link_pair_jobs"), 1);

    for (int attempt = 1; attempt <= 7; ++attempt) {
        auto claim = store->claimNextSemanticLinkJob("runner");
        ASSERT_TRUE(claim);
        // Item jobs for a and b are due all along, yet each round serves the pair.
        ASSERT_EQ(claim->otherItemID, std::optional<std::string>("b"));
        store->finishSemanticLinkJob(*claim, "x");
        const std::int64_t delay = value<std::int64_t>("SELECT next_attempt_at FROM semantic_link_pair_jobs") - now();
        // The waits are 2000, 4000, 8000, 16000 and 32000; the sixth would be 64000 and is capped
        // at 60000, as is the seventh. Seven failures are well past the three that end an item
        // job, and the pair still retries.
        EXPECT_EQ(delay, std::min<std::int64_t>(60'000, 1000LL << attempt));
        makeDue();
    }
    EXPECT_EQ(value<std::string>("SELECT status FROM semantic_link_pair_jobs"), "retry_wait");

    // Excluded again while it runs: the run's claim is gone.
    auto claim = store->claimNextSemanticLinkJob("runner");
    ASSERT_TRUE(claim && claim->otherItemID);
    // The exclusion settles the running job as succeeded. The late finish must not turn it back
    // into a retry, or the excluded pair would be computed again.
    store->excludeSemanticLink("a", "b");
    store->finishSemanticLinkJob(*claim, "x");
    EXPECT_EQ(value<std::string>("SELECT status FROM semantic_link_pair_jobs"), "succeeded");
    // An excluded pair is never claimed; item jobs follow.
    execute("UPDATE semantic_link_pair_jobs SET status = 'pending';");
    claim = store->claimNextSemanticLinkJob("runner");
    ASSERT_TRUE(claim);
    EXPECT_FALSE(claim->otherItemID);
}

TEST_F(SemanticLinkJobs, ProgressAndCurrentLinks) {
    auto progress = store->fetchSemanticLinkProgress();
    EXPECT_EQ(progress, (SemanticLinkProgress{2, 0, 2, 0, 0, 0, 0}));
    // The link row repeats the hashes just given to its two items. That match is what makes it
    // current.
    execute("UPDATE items SET embedding_snapshot_hash = 'snap-' || id, meaning = 'm';"
            "INSERT INTO semantic_links (source_item_id, target_item_id, score, item_score, tag_score, algorithm_version,"
            " embedding_generation_id, source_snapshot_hash, target_snapshot_hash, created_at, updated_at)"
            " SELECT 'a', 'b', 0.9, 0.9, 0, 'semantic-links-v1', id, 'snap-a', 'snap-b', 1, 1"
            " FROM embedding_generations WHERE is_active = 1;");
    EXPECT_EQ(store->fetchSemanticLinkProgress().linkCount, 1);
    // Asked from the target's side, the link keeps its stored direction in the ID, while
    // otherItemID names the source.
    const auto details = store->fetchSemanticLinkDetails("b");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].link.id, "semantic:a:b");
    EXPECT_EQ(details[0].otherItemID, "a");
    EXPECT_EQ(store->fetchLinks().size(), 1u);
    // Changing the hash of one end is enough: the row no longer matches and drops out of the
    // count, the details and the list, though it is still in the table.
    execute("UPDATE items SET embedding_snapshot_hash = 'changed' WHERE id = 'a';");
    EXPECT_EQ(store->fetchSemanticLinkProgress().linkCount, 0);
    EXPECT_TRUE(store->fetchSemanticLinkDetails("b").empty());
    EXPECT_TRUE(store->fetchLinks().empty());
    // Excluding the pair removes the stored row.
    store->excludeSemanticLink("a", "b");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM semantic_links"), 0);
}

}  // namespace
}  // namespace tessaril::test
