// One claimed semantic-link job run end to end on a real vault: candidates, scores, exclusions, lost
// claims and items without link input.

#include <cmath>

#include "platform/Errors.hpp"
#include "tests/vault-index/IndexFixture.hpp"

namespace tessaril::test {
namespace {

// Fills only the first two of 384 components. Nothing is normalised here, so callers pass a pair
// of length 1; the cosine of two such vectors is then their dot product, as in (1, 0) and (0.9,
// 0.436) giving 0.9.
std::vector<float> unitVector(double first, double second) {
    std::vector<float> vector(384, 0.0f);
    vector[0] = static_cast<float>(first);
    vector[1] = static_cast<float>(second);
    return vector;
}

class SemanticLinkRuns : public IndexFixture {
protected:
    void SetUp() override {
        IndexFixture::SetUp();
        // The runs rely on these four positions. Without chunks a pair scores 0.95 times its
        // cosine, so seen from a the others come to 0.95, 0.855 and 0. The link threshold lies
        // between the first two values, which leaves a-b as the one pair that can be linked.
        addLinkedItem("a", unitVector(1, 0));
        addLinkedItem("b", unitVector(1, 0));                          // identical: 0.95
        addLinkedItem("c", unitVector(0.9, std::sqrt(1 - 0.81)));       // 0.9 similar: 0.855, not linked
        addLinkedItem("d", unitVector(0, 1));                          // unrelated
    }
    // Gives an item everything a run needs: a meaning, a stale flag of 0, requested revision 1 and
    // an item-level embedding marked as link source. Tests take one of these away afterwards to
    // reach the other outcomes.
    void addLinkedItem(const std::string& id, const std::vector<float>& vector) {
        addItem(id, id + ".txt");
        write([&](sqlite::Connection& c) {
            // The record is filed under the generation that is active now, read on the same
            // connection that inserts it.
            const std::string generation = VaultStore::activeEmbeddingGenerationID(c);
            c.execute("UPDATE items SET item_embedding_stale = 0, meaning = 'has a meaning',"
                      " semantic_link_requested_revision = 1 WHERE id = ?",
                      id);
            c.execute("INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id,"
                      " source_hash, embedding_blob, created_at, is_semantic_link_source)"
                      " VALUES (?, ?, 1, 'item', ?, 'h', ?, 0, 1)",
                      generation, id, id, embeddingBlob(vector));
        });
    }
    // Puts the item's job into the running state and returns a matching claim. The row's runner is
    // fixed to 'runner' whatever the argument says, so passing another name yields a claim that
    // does not own the job. Because the row is replaced, a test can claim the same item again
    // after an earlier run has finished it.
    SemanticLinkJobClaim claimFor(const std::string& id, const std::string& runner = "runner") {
        write([&](sqlite::Connection& c) {
            c.execute("INSERT OR REPLACE INTO semantic_link_jobs (item_id, requested_revision, status, runner_id,"
                      " lease_expires_at, next_attempt_at, created_at, updated_at)"
                      " VALUES (?, 1, 'running', 'runner', ?, 0, 0, 0)",
                      id, now() + 300'000);
        });
        SemanticLinkJobClaim claim;
        claim.itemID = id;
        claim.revision = 1;
        claim.runnerID = runner;
        return claim;
    }
    // Counts the whole table, so an expected 1 also rules out stray links between other items.
    std::int64_t links() { return value<std::int64_t>("SELECT count(*) FROM semantic_links"); }
    std::string jobStatus(const std::string& id) {
        return value<std::string>("SELECT status FROM semantic_link_jobs WHERE item_id = ?", id);
    }
};

TEST_F(SemanticLinkRuns, LinksPassingTheThresholdAndMarksTheItemClean) {
    ASSERT_TRUE(store->runSemanticLinkJob(claimFor("a")));
    EXPECT_EQ(links(), 1);
    EXPECT_NEAR(value<double>("SELECT score FROM semantic_links WHERE source_item_id = 'a' AND target_item_id = 'b'"),
                0.95, 1e-6);
    EXPECT_EQ(value<std::string>("SELECT evidence_json FROM semantic_links"), "{}");
    // No item has chunks in this test, so the chunk score stays NULL and the evidence above is an
    // empty object.
    EXPECT_FALSE(optionalValue<double>("SELECT chunk_score FROM semantic_links"));
    EXPECT_EQ(value<std::string>("SELECT status FROM semantic_link_jobs WHERE item_id = 'a'"), "succeeded");
    EXPECT_EQ(value<std::string>("SELECT semantic_link_status FROM items WHERE id = 'a'"), "clean");
    EXPECT_EQ(value<std::string>("SELECT embedding_tag_snapshot_json FROM items WHERE id = 'a'"), "[]");
    EXPECT_TRUE(optionalValue<std::string>("SELECT embedding_snapshot_hash FROM items WHERE id = 'a'"));
}

TEST_F(SemanticLinkRuns, LostClaimsExclusionsAndMissingInput) {
    // Another runner's claim writes nothing.
    EXPECT_FALSE(store->runSemanticLinkJob(claimFor("a", "someone else")));
    EXPECT_EQ(links(), 0);
    EXPECT_EQ(value<std::string>("SELECT status FROM semantic_link_jobs WHERE item_id = 'a'"), "running");

    // An excluded pair is never linked.
    store->excludeSemanticLink("a", "b");
    // The pair would score 0.95, so the exclusion alone keeps the count at 0. The run still
    // returns true: finding nothing to link is a success.
    EXPECT_TRUE(store->runSemanticLinkJob(claimFor("a")));
    EXPECT_EQ(links(), 0);
    store->removeSemanticLinkExclusion("a", "b");
    EXPECT_TRUE(store->runSemanticLinkJob(claimFor("a")));
    EXPECT_EQ(links(), 1);

    // Without link input the item loses its links and still succeeds.
    execute("UPDATE items SET meaning = '' WHERE id = 'a';");
    // The link from the previous run is still stored at this point, so the count of 0 below shows
    // a deletion and not merely a missing insert.
    EXPECT_TRUE(store->runSemanticLinkJob(claimFor("a")));
    EXPECT_EQ(links(), 0);
    EXPECT_EQ(value<std::string>("SELECT semantic_link_status FROM items WHERE id = 'a'"), "clean");

    // An item without a usable vector: false.
    execute("UPDATE items SET item_embedding_stale = 1 WHERE id = 'b';");
    // The embedding row of b still exists; setting the stale flag is enough to make the run return
    // false. An empty meaning, by contrast, returned true above.
    EXPECT_FALSE(store->runSemanticLinkJob(claimFor("b")));
}

TEST_F(SemanticLinkRuns, APairJobTouchesOnlyItsPair) {
    // Creates a-b first, so that the count after the pair job can show that this link was left
    // alone.
    ASSERT_TRUE(store->runSemanticLinkJob(claimFor("a")));
    write([&](sqlite::Connection& c) {
        // Pair jobs live in a table of their own, keyed here by both item ids. Revision and runner
        // must agree with the claim built below.
        c.execute("INSERT INTO semantic_link_pair_jobs (source_item_id, target_item_id, requested_revision, status,"
                  " runner_id, lease_expires_at, next_attempt_at, created_at, updated_at)"
                  " VALUES ('a', 'c', 1, 'running', 'runner', ?, 0, 0, 0)",
                  now() + 300'000);
    });
    // Setting otherItemID directs the run to the pair a-c instead of all candidates of a. That
    // pair scores 0.855, so the job succeeds without adding a link.
    SemanticLinkJobClaim pair;
    pair.itemID = "a";
    pair.otherItemID = "c";
    pair.revision = 1;
    pair.runnerID = "runner";
    EXPECT_TRUE(store->runSemanticLinkJob(pair));
    EXPECT_EQ(links(), 1);  // a-b stays, a-c is below the threshold
    EXPECT_EQ(value<std::string>("SELECT status FROM semantic_link_pair_jobs"), "succeeded");
}

// A pair job whose other item lost its link input deletes the pair's link and succeeds.
TEST_F(SemanticLinkRuns, APairJobWithoutLinkInputDeletesThePairsLink) {
    // The pair job needs an existing link to delete; otherwise a final count of 0 would prove
    // nothing.
    ASSERT_TRUE(store->runSemanticLinkJob(claimFor("a")));
    ASSERT_EQ(links(), 1);
    // Only b, the other item of the claim, loses its meaning, while a keeps its own. One side
    // without link input is therefore enough to drop the link.
    execute("UPDATE items SET meaning = '' WHERE id = 'b';"
            "INSERT INTO semantic_link_pair_jobs (source_item_id, target_item_id, requested_revision, status, runner_id,"
            " lease_expires_at, next_attempt_at, created_at, updated_at) VALUES ('a', 'b', 1, 'running', 'runner', " +
            std::to_string(now() + 300'000) + ", 0, 0, 0)");
    SemanticLinkJobClaim pair;
    pair.itemID = "a";
    pair.otherItemID = "b";
    pair.revision = 1;
    pair.runnerID = "runner";
    EXPECT_TRUE(store->runSemanticLinkJob(pair));
    EXPECT_EQ(links(), 0);
    EXPECT_EQ(value<std::string>("SELECT status FROM semantic_link_pair_jobs"), "succeeded");
}

// The item was asked for again while its run worked (a new revision of its job): the write is refused and the
// links stay as they were.
TEST_F(SemanticLinkRuns, ARequestDuringTheRunRefusesItsWrite) {
    ASSERT_TRUE(store->runSemanticLinkJob(claimFor("b")));
    // Joins both ids and the write time into one string, so a replaced, reversed or rewritten link
    // would differ from it.
    const auto before = value<std::string>("SELECT source_item_id || target_item_id || updated_at FROM semantic_links");
    // Moves the time on, so that a rewrite of the link would carry another updated_at and be
    // noticed.
    advance(1000);
    const auto claim = claimFor("a");
    // The claim in hand still says revision 1 while the row now says 2. Runner and status still
    // match, so the revision is what makes the run return false.
    execute("UPDATE semantic_link_jobs SET requested_revision = 2 WHERE item_id = 'a'");
    EXPECT_FALSE(store->runSemanticLinkJob(claim));
    EXPECT_EQ(value<std::string>("SELECT source_item_id || target_item_id || updated_at FROM semantic_links"), before);
    // The refused run must not mark the job as succeeded, because revision 2 has not been worked
    // on.
    EXPECT_EQ(jobStatus("a"), "running");
}

// The evidence follows the item whose job wrote the link: the target item's job lists its own chunk first.
TEST_F(SemanticLinkRuns, EvidenceListsTheJobItemsChunksFirst) {
    // Gives a and b one parsed document, one chunk and one chunk embedding each. The source hash
    // differs per item, since the evidence names chunks by that hash.
    write([&](sqlite::Connection& c) {
        const std::string generation = VaultStore::activeEmbeddingGenerationID(c);
        for (const char* id : {"a", "b"}) {
            const std::string item(id);
            c.execute("INSERT INTO parsed_documents (id, item_id, content_version, parser_kind, parser_version,"
                      " plain_text, character_count, quality_score, source_hash, created_at)"
                      " VALUES (?1, ?2, 1, 'k', '1', 'text', 4, 1, 'h', 0)",
                      "doc-" + item, item);
            c.execute("INSERT INTO chunks (id, item_id, parsed_document_id, content_version, ordinal, character_start,"
                      " character_end, token_count, chunk_text, source_hash, created_at)"
                      " VALUES (?1, ?2, ?3, 1, 0, 0, 4, 1, 'text', ?4, 0)",
                      "chunk-" + item, item, "doc-" + item, "hash-" + item);
            // Both chunks get the same vector, which makes their similarity 1. The record's source
            // hash repeats that of its chunk.
            c.execute("INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id,"
                      " source_hash, embedding_blob, created_at) VALUES (?, ?, 1, 'chunk', ?, ?, ?, 0)",
                      generation, item, "chunk-" + item, "hash-" + item, embeddingBlob(unitVector(0, 1)));
        }
    });
    ASSERT_TRUE(store->runSemanticLinkJob(claimFor("b")));
    // The link is stored with a as source and b as target although the job ran for b. The evidence
    // pair still begins with hash-b, so its order follows the job and not the link's columns.
    EXPECT_EQ(value<std::string>("SELECT source_item_id || target_item_id || ' ' || evidence_json FROM semantic_links"),
              R"(ab {"chunkPairs":[["hash-b","hash-a"]]})");
    EXPECT_NEAR(value<double>("SELECT chunk_score FROM semantic_links"), 1.0, 1e-6);
}

// A stop request (the worker's pause for reading aloud, or quitting) ends the run with a cancellation and
// leaves links, job and item as the claim found them.
TEST_F(SemanticLinkRuns, AStopRequestEndsTheRunWithoutWriting) {
    ASSERT_TRUE(store->runSemanticLinkJob(claimFor("b")));  // b-a exists before
    const auto before = value<std::string>("SELECT updated_at || ':' || score FROM semantic_links");
    std::stop_source stopped;
    // The stop is requested before the call, so the token is already set when the run begins.
    stopped.request_stop();
    // Cancellation arrives as an exception, which lets a caller tell it from the false returned
    // for a lost claim.
    EXPECT_THROW(store->runSemanticLinkJob(claimFor("a"), stopped.get_token()), platform::CancellationError);
    EXPECT_EQ(value<std::string>("SELECT updated_at || ':' || score FROM semantic_links"), before);
    EXPECT_EQ(jobStatus("a"), "running");
    // This also shows that the earlier run for b did not mark a as clean, although it linked the
    // two.
    EXPECT_NE(value<std::string>("SELECT semantic_link_status FROM items WHERE id = 'a'"), "clean");
    // The same claim without a stop request runs to the end.
    std::stop_source running;
    EXPECT_TRUE(store->runSemanticLinkJob(claimFor("a"), running.get_token()));
    EXPECT_EQ(jobStatus("a"), "succeeded");
}

}  // namespace
}  // namespace tessaril::test
