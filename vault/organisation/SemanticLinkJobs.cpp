// Organisation store: the semantic-link job queues (per item and per pair), exclusions, progress and an
// item's current semantic links.

#include <algorithm>

#include "vault/StoreHelpers.hpp"
#include "vault/organisation/SemanticLinkClaimedRow.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ProcessingPlans.hpp"
#include "vault/index/SemanticLinkInput.hpp"

namespace tessaril {
namespace {

// Runs two queues of semantic-link work, one row per item and one per item pair, and answers
// queries about links and exclusions. A claim marks a waiting row as running with a runner and a
// lease; the row then succeeds, is put back with a delay, or returns to waiting once its lease has
// run out. Every later change through a claim matches revision, status and runner, so a claim that
// was lost or overtaken changes nothing. Item jobs also mirror their state in
// items.semantic_link_status, which has to move in the same transaction as the job row. Pairs are
// stored with the smaller id as source.
constexpr std::int64_t leaseMilliseconds = 300'000;

// No waiting or running embedding-kind step of the item's current version (alias of the item row).
std::string noWaitingEmbeddingSQL(const std::string& alias) {
    // Both the job and its step must be waiting or running to block. A failed embedding step
    // therefore does not hold links back for good, and work for an older content version is not
    // counted.
    return "NOT EXISTS (SELECT 1 FROM processing_jobs pj JOIN processing_steps ps ON ps.job_id = pj.id"
           " WHERE pj.item_id = " + alias + ".id AND pj.content_version = " + alias + ".content_version"
           " AND pj.status IN ('pending', 'running', 'retry_wait')"
           " AND ps.step_kind IN ('embedding', 'item_embedding', 'vector_index')"
           " AND ps.status IN ('pending', 'running', 'retry_wait'))";
}

std::string eligibleSQL(const std::string& alias) {
    return alias + ".trashed_at IS NULL AND " + alias + ".availability_state = 'available'";
}

// The fragment contains the named parameter :generation, which the caller has to bind once for the
// whole statement, however often the fragment is used. With linkSourceOnly the vector must also be
// marked as a link source.
std::string itemVectorSQL(const std::string& alias, bool linkSourceOnly) {
    return "EXISTS (SELECT 1 FROM embedding_records er WHERE er.item_id = " + alias +
           ".id AND er.content_version = " + alias + ".content_version AND er.generation_id = :generation"
           " AND er.target_kind = 'item'" + (linkSourceOnly ? " AND er.is_semantic_link_source = 1" : "") + ")";
}

// Gives a pair one fixed spelling, smaller id first: ("m7", "c2") and ("c2", "m7") both become
// ("c2", "m7"). Exclusions, links and pair jobs are looked up in this order, so skipping it would
// miss existing rows.
std::pair<std::string, std::string> ordered(const std::string& a, const std::string& b) {
    return a < b ? std::pair{a, b} : std::pair{b, a};
}

template <class... Args>
int runChanges(sqlite::Connection& connection, const std::string& sql, const Args&... args) {
    connection.execute(sql, args...);
    // The count belongs to the last change on this connection, so it is read before another
    // statement can replace it.
    return connection.changes();
}

// Updates the claim's row with `set`, its arguments bound first; the number of rows changed.
template <class... Args>
int updateClaimedRow(sqlite::Connection& connection, const SemanticLinkJobClaim& claim, const std::string& set,
                     const Args&... args) {
    // A result of 0 means that the claim no longer holds its row; callers use it to leave the
    // items table alone.
    prepareClaimedRow(connection, claim, "UPDATE", " SET " + set, args...).run();
    return connection.changes();
}

}  // namespace

// Hands out at most one job, pair jobs before item jobs. Releasing expired leases, choosing a row
// and marking it as running share one write transaction, so two runners cannot take the same row.
// The result is empty when nothing is due.
std::optional<SemanticLinkJobClaim> VaultStore::claimNextSemanticLinkJob(const std::string& runnerID) {
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        return store.database().write([&](sqlite::Connection& connection) -> std::optional<SemanticLinkJobClaim> {
            // A lease that ran out puts the row back with next_attempt_at set to now, so the query
            // below can pick it up in this same call. attempt_count is not lowered: an abandoned
            // run counts as an attempt.
            connection.execute(
                "UPDATE semantic_link_pair_jobs SET status = 'pending', runner_id = NULL, lease_expires_at = NULL,"
                " next_attempt_at = ?1, updated_at = ?1 WHERE status = 'running' AND lease_expires_at < ?1",
                now);
            const std::string generation = activeEmbeddingGenerationID(connection);
            {
                // Both ends need a fresh item vector of the active generation that is marked as a
                // link source, and no embedding work still waiting. A pair that fails a condition
                // stays queued and does not block later pairs. Equal creation times are settled by
                // the ids.
                auto pair = connection.prepare(
                    "SELECT j.source_item_id, j.target_item_id, j.requested_revision FROM semantic_link_pair_jobs j"
                    " JOIN items s ON s.id = j.source_item_id JOIN items t ON t.id = j.target_item_id"
                    " WHERE j.status IN ('pending', 'retry_wait') AND j.next_attempt_at <= :now AND " +
                    eligibleSQL("s") + " AND s.item_embedding_stale = 0 AND " + eligibleSQL("t") +
                    " AND t.item_embedding_stale = 0 AND NOT EXISTS (SELECT 1 FROM semantic_link_exclusions x"
                    " WHERE x.source_item_id = j.source_item_id AND x.target_item_id = j.target_item_id) AND " +
                    noWaitingEmbeddingSQL("s") + " AND " + noWaitingEmbeddingSQL("t") + " AND " +
                    itemVectorSQL("s", true) + " AND " + itemVectorSQL("t", true) +
                    " ORDER BY j.created_at, j.source_item_id, j.target_item_id LIMIT 1");
                pair.bind(":now", now);
                pair.bind(":generation", generation);
                if (pair.step()) {
                    // The columns are not in the order of the claim's fields: column 2 is the
                    // revision and column 1 the other item. Having otherItemID set is what marks a
                    // claim as a pair job everywhere else.
                    SemanticLinkJobClaim claim{pair.row().get<std::string>(0), pair.row().get<std::int64_t>(2), runnerID,
                                               pair.row().get<std::string>(1)};
                    // The lease lasts 300 000 ms, so a claim taken at 1 000 000 can be released by
                    // a claim call later than 1 300 000 unless it is renewed. The attempt is
                    // counted now, which means that a first failure already sees attempt_count 1.
                    connection.execute(
                        "UPDATE semantic_link_pair_jobs SET status = 'running', runner_id = ?, lease_expires_at = ?,"
                        " attempt_count = attempt_count + 1, updated_at = ? WHERE source_item_id = ?"
                        " AND target_item_id = ?",
                        runnerID, now + leaseMilliseconds, now, claim.itemID, *claim.otherItemID);
                    return claim;
                }
            }
            // Reached only when no pair job was handed out, so expired item jobs wait while pair
            // jobs keep being claimed.
            connection.execute(
                "UPDATE semantic_link_jobs SET status = 'pending', runner_id = NULL, lease_expires_at = NULL,"
                " next_attempt_at = ?1, updated_at = ?1 WHERE status = 'running' AND lease_expires_at < ?1",
                now);
            // The release above changed the job rows alone. Without this step their items would
            // stay 'running', and the query below, which asks for items in 'pending', would pass
            // over them.
            connection.execute(
                "UPDATE items SET semantic_link_status = 'pending' WHERE semantic_link_status = 'running'"
                " AND id IN (SELECT item_id FROM semantic_link_jobs WHERE status = 'pending')");
            // An item job accepts an item vector without the link-source mark, unlike a pair job,
            // and does not look at item_embedding_stale. Higher priority goes first, then the
            // older job.
            auto item = connection.prepare(
                "SELECT j.item_id, j.requested_revision FROM semantic_link_jobs j JOIN items i ON i.id = j.item_id"
                " WHERE j.status IN ('pending', 'retry_wait') AND j.next_attempt_at <= :now"
                " AND i.semantic_link_status = 'pending' AND " +
                eligibleSQL("i") + " AND " + itemVectorSQL("i", false) + " AND " + noWaitingEmbeddingSQL("i") +
                " ORDER BY j.priority DESC, j.created_at LIMIT 1");
            item.bind(":now", now);
            item.bind(":generation", generation);
            if (!item.step()) return std::nullopt;
            SemanticLinkJobClaim claim{item.row().get<std::string>(0), item.row().get<std::int64_t>(1), runnerID,
                                       std::nullopt};
            connection.execute(
                "UPDATE semantic_link_jobs SET status = 'running', runner_id = ?, lease_expires_at = ?,"
                " attempt_count = attempt_count + 1, updated_at = ? WHERE item_id = ? AND requested_revision = ?",
                runnerID, now + leaseMilliseconds, now, claim.itemID, claim.revision);
            connection.execute("UPDATE items SET semantic_link_status = 'running' WHERE id = ?", claim.itemID);
            return claim;
        });
    });
}

// Records a failed attempt despite its general name; success is written by writeSemanticLinks. It
// uses the caller's transaction and does nothing when the claim no longer holds its row.
void VaultStore::finishSemanticLinkJobRow(sqlite::Connection& connection, const SemanticLinkJobClaim& claim,
                                          std::int64_t now, const std::string& message) {
    auto read = prepareClaimedRow(connection, claim, "SELECT attempt_count FROM", "");
    if (!read.step()) return;
    const std::int64_t attempts = read.row().get<std::int64_t>(0);
    const bool pairJob = claim.otherItemID.has_value();
    // Pair jobs are retried without a limit, while an item job fails at its third attempt. The
    // test on attempts further down has to keep the same boundary, or the job row and its item
    // would disagree.
    const std::string status = (pairJob || attempts <= 2) ? "retry_wait" : "failed";
    // The wait doubles with each attempt up to a minute: attempt 1 waits 2 s, attempt 2 waits 4 s,
    // attempt 5 waits 32 s, and from attempt 6 on it is 60 s. Handling large counts first also
    // keeps the shift within range.
    const std::int64_t delaySeconds = attempts < 0 ? 0 : (attempts >= 6 ? 60 : std::min<std::int64_t>(1LL << attempts, 60));
    const std::string stored = storedFailureMessage(message);  // cut as every stored failure message is
    updateClaimedRow(connection, claim,
                     "status = ?, runner_id = NULL, lease_expires_at = NULL, next_attempt_at = ?, last_error = ?,"
                     " updated_at = ?",
                     status, now + delaySeconds * 1000, stored, now);
    if (!pairJob)
        connection.execute("UPDATE items SET semantic_link_status = ? WHERE id = ?",
                           attempts < 3 ? "pending" : "failed", claim.itemID);
}

void VaultStore::finishSemanticLinkJob(const SemanticLinkJobClaim& claim, const std::string& message) {
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write(
            [&](sqlite::Connection& connection) { finishSemanticLinkJobRow(connection, claim, now, message); });
    });
}

// Puts a job back without blaming it. The claim had raised attempt_count, so one is taken off
// again, not below zero: a first claim goes from 1 back to 0. The job is due again after 5
// seconds. It runs inside the caller's transaction.
void VaultStore::deferSemanticLinkJobRow(sqlite::Connection& connection, const SemanticLinkJobClaim& claim,
                                         std::int64_t now) {
    const int changed = updateClaimedRow(connection, claim,
                                         "status = 'retry_wait', runner_id = NULL, lease_expires_at = NULL,"
                                         " next_attempt_at = ?, attempt_count = MAX(0, attempt_count - 1),"
                                         " updated_at = ?",
                                         now + 5'000, now);
    // A lost claim changes no row, and the item must then keep the status that its newer job gave
    // it. Pair jobs do not touch the item's status at all.
    if (changed == 1 && !claim.otherItemID)
        connection.execute("UPDATE items SET semantic_link_status = 'pending' WHERE id = ?", claim.itemID);
}

SemanticLinkProgress VaultStore::fetchSemanticLinkProgress() {
    return isolated([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& connection) {
            const std::string generation = activeEmbeddingGenerationID(connection);
            // Each comparison yields 0 or 1, so one pass over the items counts every status. SUM
            // over no rows is NULL, which COALESCE turns into 0 for an empty vault. The last
            // column counts pending items that still lack a vector.
            auto counts = connection.prepare(
                "SELECT COUNT(*), COALESCE(SUM(i.semantic_link_status = 'clean'), 0),"
                " COALESCE(SUM(i.semantic_link_status = 'pending'), 0), COALESCE(SUM(i.semantic_link_status = 'running'), 0),"
                " COALESCE(SUM(i.semantic_link_status = 'failed'), 0),"
                " COALESCE(SUM(i.semantic_link_status = 'pending' AND NOT " + itemVectorSQL("i", false) + "), 0)"
                " FROM items i WHERE " + eligibleSQL("i"));
            counts.bind(":generation", generation);
            counts.step();
            const auto& row = counts.row();
            // The closing 0 is the link count, which the second query fills in below within the
            // same read transaction.
            SemanticLinkProgress progress{row.get<int>(0), row.get<int>(1), row.get<int>(2), row.get<int>(3),
                                          row.get<int>(4), row.get<int>(5), 0};
            auto links = connection.prepare(
                "SELECT COUNT(*) FROM semantic_links sl JOIN items s ON s.id = sl.source_item_id"
                " JOIN items t ON t.id = sl.target_item_id WHERE " + currentSemanticLinkSQL());
            links.bind(":generation", generation);
            links.step();
            progress.linkCount = links.row().get<int>(0);
            return progress;
        });
    });
}

std::vector<VaultStore::SemanticLinkExclusionDetails> VaultStore::fetchSemanticLinkExclusions() {
    return isolated([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& connection) {
            auto exclusions = connection.fetchAll(
                "SELECT source_item_id, target_item_id, created_at FROM semantic_link_exclusions"
                " ORDER BY created_at DESC, source_item_id, target_item_id",
                [](const sqlite::Row& row) {
                    return SemanticLinkExclusion{row.get<std::string>(0), row.get<std::string>(1),
                                                 row.get<std::int64_t>(2)};
                });
            // An exclusion whose item row is gone makes the whole fetch throw itemNotFound instead
            // of skipping that entry. Trashed items are still returned, as the query does not
            // filter them.
            auto readItem = [&](const std::string& id) {
                auto statement =
                    connection.prepare("SELECT " + std::string(kVaultItemColumns) + " FROM items WHERE id = ?");
                statement.bindAll(id);
                if (!statement.step()) throw StoreError(StoreError::Case::itemNotFound);
                return VaultItem::fromRow(statement.row());
            };
            std::vector<SemanticLinkExclusionDetails> details;
            for (const auto& exclusion : exclusions)
                details.push_back({exclusion, readItem(exclusion.sourceItemID), readItem(exclusion.targetItemID)});
            return details;
        });
    });
}

// Adds the exclusion, removes the link and closes the pair's job in one transaction, so no reader
// sees an excluded pair that is still linked. Excluding the same pair again keeps the first
// created_at.
void VaultStore::excludeSemanticLink(const std::string& itemA, const std::string& itemB) {
    if (itemA == itemB) throw StoreError(StoreError::Case::invalidManagedPath);
    const auto [source, target] = ordered(itemA, itemB);
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "INSERT OR IGNORE INTO semantic_link_exclusions (source_item_id, target_item_id, created_at)"
                " VALUES (?, ?, ?)",
                source, target, now);
            connection.execute("DELETE FROM semantic_links WHERE source_item_id = ? AND target_item_id = ?", source,
                               target);
            // Raising the revision and clearing the runner cuts off a run in progress: a claim on
            // revision 4 finds the row at 5, no longer matches it, and cannot write the link back.
            connection.execute(
                "UPDATE semantic_link_pair_jobs SET status = 'succeeded', requested_revision = requested_revision + 1,"
                " runner_id = NULL, lease_expires_at = NULL, updated_at = ? WHERE source_item_id = ?"
                " AND target_item_id = ?",
                now, source, target);
        });
    });
}

void VaultStore::removeSemanticLinkExclusion(const std::string& itemA, const std::string& itemB) {
    const auto [source, target] = ordered(itemA, itemB);
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            // Only a call that really removed an exclusion queues work; repeating it does not
            // restart the pair's job.
            if (runChanges(connection,
                           "DELETE FROM semantic_link_exclusions WHERE source_item_id = ? AND target_item_id = ?",
                           source, target) != 1)
                return;
            // The link was deleted with the exclusion, so the pair has to be scored afresh. A new
            // row starts at revision 1; an existing one gets a higher revision and loses its
            // runner, attempts and last error, which makes any older claim useless.
            connection.execute(
                "INSERT INTO semantic_link_pair_jobs (source_item_id, target_item_id, requested_revision, status,"
                " next_attempt_at, attempt_count, created_at, updated_at) VALUES (?1, ?2, 1, 'pending', ?3, 0, ?3, ?3)"
                " ON CONFLICT(source_item_id, target_item_id) DO UPDATE SET"
                " requested_revision = requested_revision + 1, status = 'pending', next_attempt_at = ?3,"
                " attempt_count = 0, runner_id = NULL, lease_expires_at = NULL, last_error = NULL, updated_at = ?3",
                source, target, now);
        });
    });
}

std::vector<CustomLinkDetail> VaultStore::fetchSemanticLinkDetails(const std::string& itemID) {
    return readAside([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            const std::string generation = activeEmbeddingGenerationID(connection);
            // The item can be at either end of a stored pair, so the CASE picks the opposite end
            // as o. For item "m7" in the pair ("c2", "m7"), o is "c2". Best scores come first,
            // with name and id settling ties.
            auto statement = connection.prepare(
                "SELECT sl.source_item_id, sl.target_item_id, sl.created_at, o.id, o.name, o.managed_path"
                " FROM semantic_links sl JOIN items s ON s.id = sl.source_item_id"
                " JOIN items t ON t.id = sl.target_item_id"
                " JOIN items o ON o.id = CASE WHEN sl.source_item_id = :item THEN sl.target_item_id"
                " ELSE sl.source_item_id END"
                " WHERE (sl.source_item_id = :item OR sl.target_item_id = :item) AND " +
                currentSemanticLinkSQL() + " ORDER BY sl.score DESC, o.name, o.id");
            statement.bind(":item", itemID);
            statement.bind(":generation", generation);
            std::vector<CustomLinkDetail> details;
            while (statement.step()) {
                const auto& row = statement.row();
                const auto source = row.get<std::string>(0);
                const auto target = row.get<std::string>(1);
                // The link id is built from the two item ids in stored order, so it is the same
                // whichever end the details are asked for.
                details.push_back(CustomLinkDetail{
                    ItemLink{"semantic:" + source + ":" + target, source, target, row.get<std::int64_t>(2),
                             ItemLink::Kind::semantic, std::nullopt},
                    row.get<std::string>(3), row.get<std::string>(4), row.get<std::string>(5)});
            }
            return details;
        });
    });
}

}  // namespace tessaril
