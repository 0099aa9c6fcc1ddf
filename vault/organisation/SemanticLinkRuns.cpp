// Organisation store: the run of one claimed semantic-link job. Candidates are read and filtered by item
// similarity in read transactions, scored in batches of 30 with the lease renewed before each batch, and
// written in one write transaction that checks the claim, the generation and every vector again.

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/Errors.hpp"
#include "vault/organisation/SemanticLinkScoring.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/organisation/SemanticLinkClaimedRow.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/RecordOrderings.hpp"
#include "vault/index/SemanticLinkInput.hpp"

namespace tessaril {
namespace {

namespace sl = semanticlinks;
// Turns a claimed job into stored links. The run fixes the active generation, loads the job item's
// vector and tags, keeps the other items whose vectors are similar enough, and scores these with
// chunks and tags. Reads and writes are separate transactions, so other writers can act in
// between; the snapshot hashes and versions collected on the way are what the final write
// compares. A false result means that the claim or an input no longer holds, and the job row is
// then not closed here. Runs for an item replace all of its links, runs for a pair just that one.
constexpr std::int64_t kLeaseMilliseconds = 300'000;
// Each batch follows a lease renewal, so a larger value means more scoring within one lease and
// one read transaction.
constexpr std::size_t kBatchSize = 30;

// Builds the quoted list for a NOT IN test, such as 'a', 'b'. The query lowers the item's
// extension before comparing, so the entries have to be lower-case to match.
std::string mediaExtensionList() {
    std::string list;
    for (auto extension : semanticLinkMediaExtensions) {
        if (!list.empty()) list += ", ";
        list += "'" + std::string(extension) + "'";
    }
    return list;
}

// Must give the same order as the min() and max() in the candidate query and as the function that
// stores exclusions; otherwise excluded pairs would not be recognised.
std::pair<std::string, std::string> ordered(const std::string& a, const std::string& b) {
    return a < b ? std::pair{a, b} : std::pair{b, a};
}

}  // namespace

// Loads what scoring needs for one item: vector, version, snapshot hash and tags. An empty result
// covers several cases alike: the item is missing, trashed, unavailable or stale, has no
// link-source vector of this generation for its current version, or its blob or snapshot cannot be
// used.
std::optional<SemanticVector> VaultStore::fetchSemanticVector(sqlite::Connection& connection, const std::string& itemID,
                                                              const std::string& generationID) {
    auto statement = connection.prepare(
        "SELECT i.content_version, r.embedding_blob, i.embedding_snapshot_hash, i.embedding_tag_snapshot_json"
        " FROM items i JOIN embedding_records r ON r.item_id = i.id AND r.content_version = i.content_version"
        " AND r.generation_id = ? AND r.target_kind = 'item' AND r.is_semantic_link_source = 1"
        " WHERE i.id = ? AND i.trashed_at IS NULL AND i.availability_state = 'available'"
        " AND i.item_embedding_stale = 0 LIMIT 1");
    statement.bindAll(generationID, itemID);
    if (!statement.step()) return std::nullopt;
    const auto& row = statement.row();
    SemanticVector record;
    record.id = itemID;
    record.version = row.get<std::int64_t>(0);
    auto vector = sl::decodeVectorBlob(row.get<sqlite::Blob>(1));
    if (!vector) return std::nullopt;
    record.vector = std::move(*vector);
    // Both values are copied out now because the row cannot be read after the reset below, which
    // ends this query before further ones run on the connection.
    const bool hasStoredHash = !row.isNull(2);
    const auto storedTags = row.get<std::optional<std::string>>(3);
    statement.reset();
    auto snapshot = VaultStore::embeddingSnapshotHash(connection, itemID, record.version, generationID);
    if (!snapshot) return std::nullopt;
    record.snapshot = *snapshot;
    // Once a snapshot hash is stored, the tags saved with it are used, so later tag edits do not
    // alter the score by themselves. An item without a stored hash takes its present tags.
    record.tags = sl::decodeTagSnapshot(hasStoredHash ? storedTags.value_or("") : VaultStore::tagSnapshotJSON(connection, itemID));
    return record;
}

// Returns a sample of the item's chunk vectors in reading order. Items with a media extension
// yield none, so they are scored without chunks. A sampled blob that cannot be decoded is left
// out, which can make the result smaller than the sample.
std::vector<sl::ChunkVector> VaultStore::fetchSemanticChunkVectors(sqlite::Connection& connection,
                                                                   const std::string& itemID, std::int64_t version,
                                                                   const std::string& generationID) {
    const std::string from =
        " FROM embedding_records r JOIN chunks c ON c.id = r.target_id AND c.item_id = r.item_id"
        " JOIN items i ON i.id = r.item_id WHERE r.item_id = ? AND r.content_version = ? AND r.generation_id = ?"
        " AND r.target_kind = 'chunk' AND lower(coalesce(i.file_extension, '')) NOT IN (" + mediaExtensionList() + ")";
    // Counting first avoids loading blobs when there are none. Both queries share the same FROM
    // and WHERE text, so their conditions and their three arguments stay in step.
    const auto count = connection.fetchOne<std::int64_t>("SELECT count(*)" + from, itemID, version, generationID).value_or(0);
    if (count <= 0) return {};
    struct Row {
        std::string hash;
        sqlite::Blob blob;
    };
    // Sampling works on positions, so the rows need a fixed order; the record id settles equal
    // ordinals.
    const auto rows = connection.fetchAll(
        "SELECT r.source_hash, r.embedding_blob" + from + " ORDER BY c.ordinal, r.id",
        [](const sqlite::Row& row) { return Row{row.get<std::optional<std::string>>(0).value_or(""), row.get<sqlite::Blob>(1)}; },
        itemID, version, generationID);
    std::vector<sl::ChunkVector> result;
    for (std::size_t index : sl::chunkSampleIndexes(rows.size())) {
        if (auto vector = sl::decodeVectorBlob(rows[index].blob)) result.push_back({rows[index].hash, std::move(*vector)});
    }
    return result;
}

// Doubles as the test that the claim is still held: no row changes once the revision, status or
// runner differs. The old expiry time is not part of the test, so an expired lease that no claim
// call has released yet can still be renewed.
bool VaultStore::renewSemanticLinkLease(sqlite::Connection& connection, const SemanticLinkJobClaim& claim,
                                        std::int64_t now) {
    prepareClaimedRow(connection, claim, "UPDATE", " SET lease_expires_at = ?, updated_at = ?", now + kLeaseMilliseconds,
                      now)
        .run();
    return connection.changes() == 1;
}

bool VaultStore::isSemanticLinkExcluded(sqlite::Connection& connection, const std::string& itemA,
                                        const std::string& itemB) {
    const auto [source, target] = ordered(itemA, itemB);
    return connection
        .fetchOne<std::int64_t>("SELECT 1 FROM semantic_link_exclusions WHERE source_item_id = ? AND target_item_id = ?",
                                source, target)
        .has_value();
}

// Collects the items worth scoring in full. An empty optional means that the job item has no
// usable vector and the run stops. A preparation without candidates is a valid result: the run
// goes on and removes links that no longer have a basis.
std::optional<SemanticLinkPreparation> VaultStore::prepareSemanticLinkCandidates(sqlite::Connection& connection,
                                                                                const SemanticLinkJobClaim& claim,
                                                                                const std::string& generationID,
                                                                                std::stop_token stop) {
    auto vector = fetchSemanticVector(connection, claim.itemID, generationID);
    if (!vector) return std::nullopt;
    SemanticLinkPreparation result{std::move(*vector), {}, {}};
    const bool hasInput =
        connection.fetchOne<std::int64_t>("SELECT " + semanticLinkInputSQL("i", true) + " FROM items i WHERE i.id = ?",
                                          claim.itemID)
            .value_or(0) != 0;
    // An item without link input returns here with no candidates, so its old links are deleted in
    // the write step and an item job still ends as clean.
    if (!hasInput) return result;
    result.chunks = fetchSemanticChunkVectors(connection, claim.itemID, result.vector.version, generationID);
    // A null ?3 means an item job and lets every other item through; a pair job narrows the search
    // to its partner. Exclusions are stored with the smaller id first, hence min() and max().
    auto statement = connection.prepare(
        "SELECT i.id, i.content_version, r.embedding_blob FROM items i JOIN embedding_records r"
        " ON r.item_id = i.id AND r.content_version = i.content_version AND r.generation_id = ?1"
        " AND r.target_kind = 'item' AND r.is_semantic_link_source = 1"
        " WHERE i.trashed_at IS NULL AND i.availability_state = 'available' AND i.item_embedding_stale = 0"
        " AND i.id <> ?2 AND (?3 IS NULL OR i.id = ?3)"
        " AND NOT EXISTS (SELECT 1 FROM semantic_link_exclusions x WHERE x.source_item_id = min(i.id, ?2)"
        " AND x.target_item_id = max(i.id, ?2)) AND " + semanticLinkInputSQL("i", true) + " ORDER BY i.id");
    statement.bindAll(generationID, claim.itemID, claim.otherItemID);
    while (true) {
        platform::throwIfCancelled(stop);
        if (!statement.step()) break;
        const auto& row = statement.row();
        const auto other = sl::decodeVectorBlob(row.get<sqlite::Blob>(2));
        if (!other) continue;
        // The item vectors alone decide who goes on, as loading chunks for every item would cost
        // far more. A pair without a defined similarity is dropped like one below the floor.
        const auto similarity = sl::cosineSimilarity(result.vector.vector, *other);
        if (!similarity || *similarity < sl::candidateFloor) continue;
        result.candidates.push_back({row.get<std::string>(0), row.get<std::int64_t>(1), *similarity});
    }
    // The rows arrive ordered by id and the sort is stable, so candidates that compare equal keep
    // their id order and repeated runs use the same sequence.
    std::stable_sort(result.candidates.begin(), result.candidates.end(), orderings::semanticCandidatesByScore);
    return result;
}

// Scores one batch starting at start; the last may be shorter: with 75 candidates, start 60 covers
// positions 60 to 74. It can return fewer edges than candidates, or none.
std::vector<SemanticEdgeScore> VaultStore::scoreSemanticLinkCandidates(sqlite::Connection& connection,
                                                                      const SemanticLinkPreparation& prepared,
                                                                      std::size_t start, const std::string& generationID,
                                                                      std::stop_token stop) {
    std::vector<SemanticEdgeScore> edges;
    const std::size_t end = std::min(start + kBatchSize, prepared.candidates.size());
    for (std::size_t k = start; k < end; ++k) {
        platform::throwIfCancelled(stop);
        const SemanticLinkCandidate& candidate = prepared.candidates[k];
        const auto other = fetchSemanticVector(connection, candidate.itemID, generationID);
        // The candidate list comes from an earlier transaction. If the other item has since
        // changed version or lost its vector, its similarity no longer applies and it is skipped
        // instead of failing the run.
        if (!other || other->version != candidate.contentVersion) continue;
        const auto chunks = fetchSemanticChunkVectors(connection, candidate.itemID, other->version, generationID);
        auto [chunk, evidence] = sl::chunkScore(prepared.chunks, chunks, stop);
        const double tags = sl::tagScore(prepared.vector.tags, other->tags);
        const double score = sl::finalScore(candidate.score, chunk, tags);
        // A score equal to the threshold still becomes a link. Candidates below it give no edge,
        // which later causes an existing link to them to be deleted.
        if (score < sl::linkThreshold) continue;
        // The other item's version and snapshot travel with the edge, so the write step can tell
        // whether it changed after scoring. Evidence is kept only along with a chunk score;
        // otherwise an empty JSON object is stored.
        edges.push_back({candidate.itemID, other->version, other->snapshot, score, candidate.score, chunk, tags,
                         chunk ? evidence : std::string("{}")});
    }
    return edges;
}

// Replaces links as one unit. Each return of false comes before the first change, so a refused
// write leaves links, item and job row as they were. The caller has to run it inside a write
// transaction, or the checks would not cover the changes that follow.
bool VaultStore::writeSemanticLinks(sqlite::Connection& connection, const SemanticLinkJobClaim& claim,
                                    const std::string& generationID, const SemanticLinkPreparation& prepared,
                                    const std::optional<SemanticVector>& partner,
                                    const std::vector<SemanticEdgeScore>& edges, std::int64_t now) {
    if (!prepareClaimedRow(connection, claim, "SELECT 1 FROM", "").step()) return false;
    if (activeEmbeddingGenerationID(connection) != generationID) return false;
    const auto self = fetchSemanticVector(connection, claim.itemID, generationID);
    if (!self || self->snapshot != prepared.vector.snapshot || self->version != prepared.vector.version)
        return false;
    // For a pair job the partner is compared even when scoring gave no edge, because the missing
    // edge leads to a deletion and that decision rests on the partner's data as well.
    if (partner) {
        const auto again = fetchSemanticVector(connection, partner->id, generationID);
        if (!again || again->snapshot != partner->snapshot || again->version != partner->version) return false;
    }
    for (const auto& edge : edges) {
        const auto again = fetchSemanticVector(connection, edge.otherID, generationID);
        if (!again || again->snapshot != edge.otherSnapshot || again->version != edge.otherVersion) return false;
    }
    std::vector<const SemanticEdgeScore*> kept;
    std::set<std::string> keptIDs;
    for (const auto& edge : edges) {
        // An exclusion may have been added after the candidates were read. Leaving the edge out of
        // keptIDs too makes the loop below delete a link that is already stored.
        if (isSemanticLinkExcluded(connection, claim.itemID, edge.otherID)) continue;
        kept.push_back(&edge);
        keptIDs.insert(edge.otherID);
    }
    // Rows of the job item whose other end is no longer linked (a pair job: only the pair's own row).
    const auto existing = connection.fetchAll(
        "SELECT source_item_id, target_item_id FROM semantic_links WHERE source_item_id = ?1 OR target_item_id = ?1",
        [](const sqlite::Row& row) { return std::pair{row.get<std::string>(0), row.get<std::string>(1)}; },
        claim.itemID);
    // Suppose the job item is B, the stored pairs are (A, B) and (B, C), and only C is kept. An
    // item job deletes (A, B). A pair job for B and C leaves (A, B) alone, since it has scored
    // nothing but C.
    for (const auto& [source, target] : existing) {
        const std::string other = source == claim.itemID ? target : source;
        if (claim.otherItemID && other != *claim.otherItemID) continue;
        if (keptIDs.contains(other)) continue;
        connection.execute("DELETE FROM semantic_links WHERE source_item_id = ? AND target_item_id = ?", source,
                           target);
    }
    for (const SemanticEdgeScore* edge : kept) {
        // The two hashes must follow the ids. If the job item is "m7" and the other "c2", then
        // "c2" is the source, so the source hash is the other item's snapshot and the target hash
        // is the job item's.
        const bool selfIsSource = claim.itemID < edge->otherID;
        const auto [source, target] = ordered(claim.itemID, edge->otherID);
        // On a conflict created_at is not in the update list, so a rescored link keeps its first
        // creation time while updated_at moves on.
        connection.execute(
            "INSERT INTO semantic_links (source_item_id, target_item_id, score, item_score, chunk_score, tag_score,"
            " evidence_json, algorithm_version, embedding_generation_id, source_snapshot_hash,"
            " target_snapshot_hash, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11,"
            " ?12, ?12) ON CONFLICT(source_item_id, target_item_id) DO UPDATE SET score = excluded.score,"
            " item_score = excluded.item_score, chunk_score = excluded.chunk_score, tag_score = excluded.tag_score,"
            " evidence_json = excluded.evidence_json, algorithm_version = excluded.algorithm_version,"
            " embedding_generation_id = excluded.embedding_generation_id,"
            " source_snapshot_hash = excluded.source_snapshot_hash,"
            " target_snapshot_hash = excluded.target_snapshot_hash, updated_at = excluded.updated_at",
            source, target, edge->score, edge->itemScore, edge->chunkScore, edge->tagScore, edge->evidence,
            std::string(sl::algorithmVersion), generationID,
            selfIsSource ? prepared.vector.snapshot : edge->otherSnapshot,
            selfIsSource ? edge->otherSnapshot : prepared.vector.snapshot, now);
    }
    // A pair job has looked at one partner and cannot vouch for the item's whole link set, so it
    // leaves the item row alone.
    if (!claim.otherItemID) {
        nlohmann::json tags = nlohmann::json::array();
        for (const auto& tag : prepared.vector.tags) tags.push_back(tag);
        std::string tagJSON = tags.dump();
        if (tagJSON.empty()) tagJSON = "[]";
        // The revision condition keeps a newer request alive: if the item has moved to revision 6
        // while this claim is for 5, its status is not set to clean. The saved hash and tags
        // describe the input that was scored, and fetchSemanticVector reads these tags later.
        connection.execute(
            "UPDATE items SET semantic_link_status = 'clean', semantic_link_built_revision = ?1,"
            " embedding_snapshot_hash = ?2, embedding_tag_snapshot_json = ?3 WHERE id = ?4"
            " AND semantic_link_requested_revision = ?1",
            claim.revision, prepared.vector.snapshot, tagJSON, claim.itemID);
    }
    // This ends the claim, so it comes after all other changes: once the status is no longer
    // 'running', no statement built from the claim matches the row.
    prepareClaimedRow(connection, claim, "UPDATE",
                      " SET status = 'succeeded', runner_id = NULL, lease_expires_at = NULL, updated_at = ?", now)
        .run();
    return true;
}

// Performs one claimed job from start to finish and returns true once its links are stored. On
// false the job's status is left unchanged, and the caller still holds the matter of putting it
// back.
bool VaultStore::runSemanticLinkJob(const SemanticLinkJobClaim& claim, std::stop_token stop) {
    return isolated([&](VaultStore& store) {
        auto& pool = store.database();
        // 1.
        const std::string generation =
            pool.read([](sqlite::Connection& connection) { return activeEmbeddingGenerationID(connection); });
        // 2. The partner of a pair job.
        std::optional<SemanticVector> partner;
        if (claim.otherItemID) {
            partner = pool.read([&](sqlite::Connection& connection) {
                return fetchSemanticVector(connection, *claim.otherItemID, generation);
            });
            // Without a usable partner vector a pair job ends before any candidate is read, so an
            // existing link of the pair is not deleted on missing data.
            if (!partner) return false;
        }
        // 3. Candidate preparation.
        const auto prepared = pool.read([&](sqlite::Connection& connection) {
            return prepareSemanticLinkCandidates(connection, claim, generation, stop);
        });
        if (!prepared) return false;

        // 4. Batches of 30, each after a renewed lease.
        std::vector<SemanticEdgeScore> edges;
        // With 75 candidates the batches start at 0, 30 and 60. With none the loop is skipped, but
        // the renewal and write below still run, so outdated links are cleared.
        for (std::size_t start = 0; start < prepared->candidates.size(); start += kBatchSize) {
            const std::int64_t now = nowMilliseconds(store.clock());
            // Writing in a short transaction of its own makes the new expiry visible to other
            // runners before the slow scoring starts. A failed renewal ends the run and drops the
            // edges gathered so far.
            if (!pool.write([&](sqlite::Connection& connection) { return renewSemanticLinkLease(connection, claim, now); }))
                return false;
            auto batch = pool.read([&](sqlite::Connection& connection) {
                return scoreSemanticLinkCandidates(connection, *prepared, start, generation, stop);
            });
            edges.insert(edges.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        }
        // 5.
        {
            // The last batch may have used up much of its lease, so it is renewed once more before
            // the write. The clock is read again because the earlier time is out of date by now.
            const std::int64_t now = nowMilliseconds(store.clock());
            if (!pool.write([&](sqlite::Connection& connection) { return renewSemanticLinkLease(connection, claim, now); }))
                return false;
        }
        // 6. The write, after every input is checked again.
        const std::int64_t now = nowMilliseconds(store.clock());
        // The generation passed here is the one read at the start. If another became active
        // meanwhile, the write refuses the edges, since their scores came from the earlier
        // generation's vectors.
        return pool.write([&](sqlite::Connection& connection) {
            return writeSemanticLinks(connection, claim, generation, *prepared, partner, edges, now);
        });
    });
}

}  // namespace tessaril
