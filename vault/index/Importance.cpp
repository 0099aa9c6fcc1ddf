// Index store: item importance scores (favourite, meaning, tags, and a share of manually linked items'
// scores), computed optimistically from a snapshot and written only when the inputs did not change.

#include <chrono>
#include <cmath>
#include <unordered_map>

#include "vault/index/IndexSupport.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

// A stored score may be shown only if its item is not marked dirty and no full rebuild is due;
// otherwise it may reflect old inputs.
constexpr std::string_view validScoreSQL =
    "NOT EXISTS (SELECT 1 FROM importance_dirty d WHERE d.item_id = {id})"
    " AND EXISTS (SELECT 1 FROM importance_state s WHERE s.id = 1 AND s.full_rebuild_required = 0)";

// Only the first {id} is replaced. The expression becomes part of the SQL text, so pass fixed text
// such as "?1" or "s.item_id", not a value.
std::string validScore(std::string_view idExpression) {
    std::string text(validScoreSQL);
    text.replace(text.find("{id}"), 4, idExpression);
    return text;
}

}  // namespace

namespace ImportanceUpdateCoordinator {

// Reads the single bookkeeping row. A stored algorithm version other than 1 counts as needing a
// full rebuild, so scores from another formula are not built upon. The column indexes are out of
// order because they follow the fields of ImportanceState.
ImportanceState readImportanceState(sqlite::Connection& connection) {
    auto statement = connection.prepare(
        "SELECT input_revision, completed_revision, pending_count, full_rebuild_required, algorithm_version"
        " FROM importance_state WHERE id = 1");
    if (!statement.step()) index_support::throwLocalizedDatabaseError("重要指数状态缺失。");
    const auto row = statement.row();
    return ImportanceState{row.get<std::int64_t>(0), row.get<std::int64_t>(1),
                           row.get<std::int64_t>(4) != 1 || row.get<std::int64_t>(3) == 1, row.get<std::int64_t>(2)};
}

// Picks the smallest work that is still correct. The order matters: reasons for a full rebuild are
// tested before the dirty marks, since a local pass builds on stored scores.
PendingWork fetchImportancePendingWork(sqlite::Connection& connection) {
    const auto state = readImportanceState(connection);
    if (state.needsFullRebuild) return PendingWork::full();
    // Computed scores start at 0.1 and stay below 1: the base is at most 0.5 and neighbours add
    // less than 0.4 of the highest score. A value outside that range cannot serve as a starting
    // point.
    if (connection
            .fetchOne<std::int64_t>("SELECT EXISTS (SELECT 1 FROM items i JOIN item_importance s ON s.item_id = i.id"
                                    " WHERE i.trashed_at IS NULL AND (s.raw_score IS NULL OR s.raw_score <= 0"
                                    " OR s.raw_score > 1))")
            .value_or(0) != 0)
        return PendingWork::full();
    if (state.pendingCount >= 1) return PendingWork::local(state.pendingCount);
    // Dirty rows count even when the pending counter says 0.
    if (connection.fetchOne<std::int64_t>("SELECT EXISTS (SELECT 1 FROM importance_dirty)").value_or(0) != 0)
        return PendingWork::local(1);
    // Inputs changed but no item is marked, so there is nothing to start a local pass from.
    if (state.inputRevision != state.completedRevision) return PendingWork::full();
    return PendingWork::none();
}

// Copies all inputs into plain arrays, so the calculation needs no database. Items are addressed
// by their index in ids, and base, previousScores and offsets use the same index. The revision is
// kept so storeImportanceScores can notice later changes.
Snapshot loadImportanceSnapshot(sqlite::Connection& connection) {
    Snapshot snapshot;
    snapshot.revision = readImportanceState(connection).inputRevision;
    std::unordered_map<std::string, int> position;
    auto items = connection.prepare(
        "SELECT i.id, i.favorite, TRIM(i.meaning) <> '', EXISTS (SELECT 1 FROM item_tags t WHERE t.item_id = i.id),"
        " s.raw_score FROM items i LEFT JOIN item_importance s ON s.item_id = i.id WHERE i.trashed_at IS NULL"
        " ORDER BY i.id");
    while (items.step()) {
        const auto row = items.row();
        position.emplace(row.get<std::string>(0), static_cast<int>(snapshot.ids.size()));
        snapshot.ids.push_back(row.get<std::string>(0));
        // Between 0.1 and 0.5: a favourite with tags but no meaning gets 0.1 + 0.3 + 0.05 = 0.45.
        // A NULL meaning makes the comparison NULL, hence the optional.
        snapshot.base.push_back(0.1 + (row.get<std::int64_t>(1) != 0 ? 0.3 : 0.0) +
                                (row.get<std::optional<std::int64_t>>(2).value_or(0) != 0 ? 0.05 : 0.0) +
                                (row.get<std::int64_t>(3) != 0 ? 0.05 : 0.0));
        // A missing score becomes 0, which recomputeImportance takes as a reason for a full pass.
        snapshot.previousScores.push_back(row.get<std::optional<double>>(4).value_or(0.0));
    }
    std::vector<std::pair<int, int>> links;
    auto linkRows = connection.prepare(
        "SELECT l.source_item_id, l.target_item_id FROM links l JOIN items a ON a.id = l.source_item_id"
        " AND a.trashed_at IS NULL JOIN items b ON b.id = l.target_item_id AND b.trashed_at IS NULL"
        " WHERE l.link_kind = 'manual'");
    std::vector<int> counts(snapshot.ids.size(), 0);
    while (linkRows.step()) {
        const auto source = position.find(linkRows.row().get<std::string>(0));
        const auto target = position.find(linkRows.row().get<std::string>(1));
        // A link from an item to itself is dropped, so no item raises its own score.
        if (source == position.end() || target == position.end() || source->second == target->second) continue;
        links.emplace_back(source->second, target->second);
        // Links work in both directions, so each one takes a slot at both of its ends.
        ++counts[source->second];
        ++counts[target->second];
    }
    // Running totals of the counts: 1, 2, 1 give offsets 0, 1, 3, 4, so the neighbours of item 1
    // are targets[1] and targets[2]. The extra last entry holds the total size.
    snapshot.offsets.assign(snapshot.ids.size() + 1, 0);
    for (std::size_t k = 0; k < snapshot.ids.size(); ++k) snapshot.offsets[k + 1] = snapshot.offsets[k] + counts[k];
    snapshot.targets.assign(static_cast<std::size_t>(snapshot.offsets.back()), 0);
    // Next free slot per item; the final total is left off because it starts no range.
    std::vector<int> next(snapshot.offsets.begin(), snapshot.offsets.end() - 1);
    for (const auto& [source, target] : links) {
        snapshot.targets[next[source]++] = target;
        snapshot.targets[next[target]++] = source;
    }
    // Gives each seed once, in index order. Marked items that are trashed or gone have no position
    // and are skipped.
    std::set<int> seeds;
    for (const auto& id : connection.fetchColumn<std::string>("SELECT item_id FROM importance_dirty")) {
        const auto found = position.find(id);
        if (found != position.end()) seeds.insert(found->second);
    }
    snapshot.seeds.assign(seeds.begin(), seeds.end());
    return snapshot;
}

// Second half of the optimistic scheme: if the input revision moved since the snapshot, it throws
// before writing anything and the marks remain for another try.
void storeImportanceScores(sqlite::Connection& connection, const Snapshot& snapshot, const std::vector<int>& changed,
                           const std::vector<double>& scores, std::int64_t now) {
    const auto state = readImportanceState(connection);
    if (state.inputRevision != snapshot.revision)
        index_support::throwLocalizedDatabaseError("重要指数输入在计算期间变化，请重试。");
    auto upsert = connection.prepare(
        "INSERT INTO item_importance (item_id, raw_score, algorithm_version, computed_revision, computed_at)"
        " VALUES (?, ?, 1, ?, ?) ON CONFLICT(item_id) DO UPDATE SET raw_score = excluded.raw_score,"
        " algorithm_version = 1, computed_revision = excluded.computed_revision, computed_at = excluded.computed_at");
    for (int k : changed) {
        upsert.reset();
        upsert.bindAll(snapshot.ids[static_cast<std::size_t>(k)], scores[static_cast<std::size_t>(k)],
                       state.inputRevision, now);
        upsert.run();
    }
    // Dropping all marks relies on the revision check above: a mark added after the snapshot
    // without a new revision would be lost here.
    connection.execute("DELETE FROM importance_dirty");
    connection.execute(
        "UPDATE importance_state SET pending_count = 0, full_rebuild_required = 0, completed_revision = input_revision,"
        " algorithm_version = 1 WHERE id = 1");
}

// Used when there are no live items: nothing to score, but the work must be marked done or it
// would be reported again.
void clearImportanceWork(sqlite::Connection& connection) {
    connection.execute("DELETE FROM importance_dirty");
    connection.execute(
        "UPDATE importance_state SET pending_count = 0, full_rebuild_required = 0, completed_revision = input_revision"
        " WHERE id = 1");
}

// Solves score = base + 0.4 * sum of neighbour scores / (neighbours + 1) by repetition. The weight
// on neighbours stays below 0.4, so differences shrink with each step and the values settle even
// around cycles of links.
ComputedScores computeImportance(const Snapshot& snapshot, bool local) {
    const std::size_t n = snapshot.ids.size();
    const auto neighbourTerm = [&](std::size_t i, const std::vector<double>& scores) {
        const int begin = snapshot.offsets[i], end = snapshot.offsets[i + 1];
        if (begin == end) return snapshot.base[i];
        double sum = 0;
        for (int k = begin; k < end; ++k) sum += scores[static_cast<std::size_t>(snapshot.targets[static_cast<std::size_t>(k)])];
        // With base 0.1 and neighbours at 0.4 and 0.2: 0.4 * 0.6 / 3 + 0.1 = 0.18.
        return 0.4 * sum / static_cast<double>(end - begin + 1) + snapshot.base[i];
    };
    ComputedScores result;
    // Starts from the stored scores and spreads outward from the seeds, visiting neighbours only
    // where a score really moved.
    if (local) {
        result.scores = snapshot.previousScores;
        std::vector<bool> queued(n, false), changed(n, false);
        std::vector<int> work(snapshot.seeds.begin(), snapshot.seeds.end());
        for (int seed : work) queued[static_cast<std::size_t>(seed)] = true;
        // The list grows while it is walked, so it is indexed rather than iterated. queued is
        // cleared before the item is handled, letting a later change of a neighbour bring it back.
        for (std::size_t w = 0; w < work.size(); ++w) {
            const auto i = static_cast<std::size_t>(work[w]);
            queued[i] = false;
            const double value = neighbourTerm(i, result.scores);
            // Ends the spread: a smaller change is neither kept nor passed on.
            if (std::fabs(value - result.scores[i]) < 1e-8) continue;
            result.scores[i] = value;
            // An item may be revised several times but is listed once, so it is written once.
            if (!changed[i]) {
                changed[i] = true;
                result.changed.push_back(static_cast<int>(i));
            }
            for (int k = snapshot.offsets[i]; k < snapshot.offsets[i + 1]; ++k) {
                const auto j = static_cast<std::size_t>(snapshot.targets[static_cast<std::size_t>(k)]);
                if (!queued[j]) {
                    queued[j] = true;
                    work.push_back(static_cast<int>(j));
                }
            }
        }
        return result;
    }
    // Each pass reads only the previous pass's values, so the result does not depend on item
    // order. As changes shrink to less than 0.4 per pass, about 25 passes reach the limit, far
    // below the cap of 100.
    std::vector<double> current = snapshot.base, next(n);
    for (int pass = 0; pass < 100; ++pass) {
        double largest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            next[i] = neighbourTerm(i, current);
            largest = std::max(largest, std::fabs(next[i] - current[i]));
        }
        current.swap(next);
        if (largest < 1e-10) break;
    }
    result.scores = std::move(current);
    for (std::size_t i = 0; i < n; ++i) result.changed.push_back(static_cast<int>(i));
    return result;
}

// Reading, computing and writing are separate steps, so the database is not held during the
// calculation. The price is that storeImportanceScores may throw if inputs changed in between; the
// caller can then run it again.
ImportanceRecomputeOutcome recomputeImportance(sqlite::ConnectionPool& pool, const platform::Clock& clock) {
    const auto work = pool.read([](sqlite::Connection& c) { return fetchImportancePendingWork(c); });
    if (work.kind == PendingWork::Kind::none) return ImportanceRecomputeOutcome::none;
    const auto snapshot = pool.read([](sqlite::Connection& c) { return loadImportanceSnapshot(c); });
    if (snapshot.ids.empty()) {
        pool.write([](sqlite::Connection& c) { clearImportanceWork(c); });
        return work.kind == PendingWork::Kind::full ? ImportanceRecomputeOutcome::full : ImportanceRecomputeOutcome::local;
    }
    bool local = work.kind == PendingWork::Kind::local;
    // A local pass trusts the stored scores of all items, so one missing or unusable score turns
    // it into a full one. The negated test also catches NaN.
    for (double score : snapshot.previousScores)
        if (!(score > 0) || !std::isfinite(score)) local = false;
    const auto computed = computeImportance(snapshot, local);
    // The computation time is whole milliseconds with the fraction cut off, not rounded.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    pool.write([&](sqlite::Connection& c) { storeImportanceScores(c, snapshot, computed.changed, computed.scores, now); });
    return local ? ImportanceRecomputeOutcome::local : ImportanceRecomputeOutcome::full;
}

}  // namespace ImportanceUpdateCoordinator

ImportanceUpdateCoordinator::PendingWork VaultStore::fetchImportancePendingWork() {
    return isolated([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& c) { return ImportanceUpdateCoordinator::fetchImportancePendingWork(c); });
    });
}

ImportanceRecomputeOutcome VaultStore::recomputeImportance() {
    return isolated([](VaultStore& store) {
        return ImportanceUpdateCoordinator::recomputeImportance(store.database(), store.clock());
    });
}

// Gives nothing for an item that is trashed, unscored or awaiting recomputation, rather than an
// outdated number.
std::optional<double> VaultStore::fetchImportanceScore(const std::string& itemID) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) -> std::optional<double> {
            auto statement = connection.prepare("SELECT s.raw_score FROM item_importance s JOIN items i ON i.id = s.item_id"
                                                " WHERE s.item_id = ?1 AND i.trashed_at IS NULL AND " +
                                                validScore("?1"));
            statement.bindAll(itemID);
            if (!statement.step()) return std::nullopt;
            return statement.row().get<std::optional<double>>(0);
        });
    });
}

// Explains a score by its parts, under the same validity conditions as fetchImportanceScore.
std::optional<ImportanceBreakdown> VaultStore::fetchImportanceBreakdown(const std::string& itemID) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) -> std::optional<ImportanceBreakdown> {
            auto statement = connection.prepare(
                "SELECT s.raw_score, i.favorite, TRIM(i.meaning) <> '', EXISTS (SELECT 1 FROM item_tags t WHERE t.item_id = i.id)"
                " FROM item_importance s JOIN items i ON i.id = s.item_id WHERE s.item_id = ?1 AND i.trashed_at IS NULL AND " +
                validScore("?1"));
            statement.bindAll(itemID);
            if (!statement.step()) return std::nullopt;
            const auto row = statement.row();
            const auto score = row.get<std::optional<double>>(0);
            if (!score) return std::nullopt;
            ImportanceBreakdown breakdown{*score, row.get<std::int64_t>(1) != 0,
                                          row.get<std::optional<std::int64_t>>(2).value_or(0) != 0,
                                          row.get<std::int64_t>(3) != 0, {}};
            statement.reset();
            struct Other {
                std::string name;
                std::optional<double> score;
            };
            // The CASE picks the other end of each link, whichever way it points. A neighbour that
            // is marked dirty comes back with a NULL score.
            auto others = connection.fetchAll(
                "SELECT o.name, (SELECT s.raw_score FROM item_importance s WHERE s.item_id = o.id"
                " AND NOT EXISTS (SELECT 1 FROM importance_dirty d WHERE d.item_id = o.id)) FROM links l"
                " JOIN items o ON o.id = CASE WHEN l.source_item_id = ?1 THEN l.target_item_id ELSE l.source_item_id END"
                " WHERE l.link_kind = 'manual' AND (l.source_item_id = ?1 OR l.target_item_id = ?1) AND o.id <> ?1"
                " AND o.trashed_at IS NULL ORDER BY o.name, o.id",
                [](const sqlite::Row& r) { return Other{r.get<std::string>(0), r.get<std::optional<double>>(1)}; }, itemID);
            for (const auto& other : others) {
                // One neighbour without a valid score voids the whole breakdown, since the
                // remaining shares would not explain the total.
                if (!other.score) return std::nullopt;
                // Ten times the share used by computeImportance: with three links, a neighbour at
                // 0.5 gives 4 * 0.5 / 4 = 0.5, where the raw share is 0.05.
                breakdown.connections.push_back(
                    {other.name, 4.0 * *other.score / static_cast<double>(others.size() + 1)});
            }
            return breakdown;
        });
    });
}

// Items without a valid score are absent from the map, so look entries up instead of assuming one
// per ID.
std::map<std::string, double> VaultStore::fetchImportanceScores(const std::vector<std::string>& itemIDs) {
    if (itemIDs.empty()) return {};
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            std::map<std::string, double> scores;
            // Batches keep the number of bound values under SQLite's per-statement limit: 900 IDs
            // run as 400, 400 and 100.
            for (std::size_t start = 0; start < itemIDs.size(); start += 400) {
                const std::size_t end = std::min(itemIDs.size(), start + 400);
                std::string marks;
                for (std::size_t i = start; i < end; ++i) marks += i == start ? "?" : ",?";
                auto statement = connection.prepare(
                    "SELECT s.item_id, s.raw_score FROM item_importance s WHERE s.item_id IN (" + marks +
                    ") AND s.raw_score IS NOT NULL AND " + validScore("s.item_id"));
                // SQLite numbers parameters from 1. The validity condition refers to s.item_id and
                // so adds no parameter of its own.
                int index = 1;
                for (std::size_t i = start; i < end; ++i) statement.bind(index++, itemIDs[i]);
                while (statement.step()) scores[statement.row().get<std::string>(0)] = statement.row().get<double>(1);
            }
            return scores;
        });
    });
}

}  // namespace tessaril
