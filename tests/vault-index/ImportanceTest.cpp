/*
 * Checks how stored importance scores follow changes to items and links: what becomes pending,
 * whether a local or a full recomputation runs, and what readers get in between. The tests change
 * rows through the fixture or plain SQL, call recomputeImportance and compare the scores with
 * worked values. One test runs the load, compute and store steps separately so that another write
 * can land between them. The last one traces the reader connections to see how a long id list is
 * split into statements.
 */
#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "tests/vault-index/IndexFixture.hpp"

using namespace tessaril;
namespace IUC = ImportanceUpdateCoordinator;

namespace {

class ImportanceTest : public test::IndexFixture {
protected:
    // Empty while the item has no current score, which the tests use to tell a hidden score from a
    // low one.
    std::optional<double> score(const std::string& id) { return store->fetchImportanceScore(id); }
};

TEST_F(ImportanceTest, LinkedItemsConvergeAndTheBreakdownExplainsTheShare) {
    addItem("a", "a.md");
    addItem("b", "b.md");
    EXPECT_EQ(store->fetchImportancePendingWork(), IUC::PendingWork::full());  // first computation after the migration
    EXPECT_EQ(score("a"), std::nullopt);
    EXPECT_EQ(store->recomputeImportance(), ImportanceRecomputeOutcome::full);
    EXPECT_NEAR(*score("a"), 0.1, 1e-12);  // base weight alone
    EXPECT_EQ(store->fetchImportancePendingWork(), IUC::PendingWork::none());

    execute("UPDATE items SET favorite = 1 WHERE id = 'b'; INSERT INTO links (id, source_item_id, target_item_id,"
            " created_at) VALUES ('l', 'a', 'b', 1)");
    // Item b is touched by both statements but counts once, so the pending items are a and b.
    EXPECT_EQ(store->fetchImportancePendingWork(), IUC::PendingWork::local(2));
    EXPECT_EQ(score("b"), std::nullopt);  // dirty: nothing is handed out
    EXPECT_EQ(store->recomputeImportance(), ImportanceRecomputeOutcome::local);
    // The expected values solve a = 0.1 + 0.2 * b and b = 0.4 + 0.2 * a, where 0.4 is the score of
    // an unlinked favourite: 0.1 + 0.2 * 0.4375 = 0.1875 and 0.4 + 0.2 * 0.1875 = 0.4375.
    EXPECT_NEAR(*score("a"), 0.1875, 1e-7);
    EXPECT_NEAR(*score("b"), 0.4375, 1e-7);
    const auto breakdown = store->fetchImportanceBreakdown("a");
    ASSERT_TRUE(breakdown);
    ASSERT_EQ(breakdown->connections.size(), 1u);
    EXPECT_EQ(breakdown->connections[0].name, "b.md");
    EXPECT_NEAR(breakdown->connections[0].contribution, 0.875, 1e-6);
    EXPECT_FALSE(breakdown->isFavorite);

    // The full computation gives the same fixed point.
    execute("UPDATE importance_state SET full_rebuild_required = 1");
    // The flag alone forces the full path, as the local run has just settled both scores. The full
    // result is held to 1e-9, the local one to 1e-7.
    EXPECT_EQ(store->recomputeImportance(), ImportanceRecomputeOutcome::full);
    EXPECT_NEAR(*score("a"), 0.1875, 1e-9);
    // An unknown id is left out of the map and does not fail the call.
    EXPECT_EQ(store->fetchImportanceScores({"a", "b", "missing"}).size(), 2u);

    // A dirty neighbour hides the breakdown but not the item's own score.
    execute("UPDATE items SET meaning = 'why' WHERE id = 'b'");
    EXPECT_FALSE(store->fetchImportanceBreakdown("a"));
    EXPECT_TRUE(score("a"));
}

TEST_F(ImportanceTest, TheComputationTimeCutsOffTheFractionOfAMillisecond) {
    addItem("a", "a.md");
    // In milliseconds this is 1'700'000'000'000.6, so rounding to nearest would end in 001 where
    // cutting off ends in 000.
    clock.setNow(platform::Clock::WallTime(std::chrono::microseconds(1'700'000'000'000'600)));
    EXPECT_EQ(store->recomputeImportance(), ImportanceRecomputeOutcome::full);
    EXPECT_EQ(value<std::int64_t>("SELECT computed_at FROM item_importance WHERE item_id = 'a'"), 1'700'000'000'000);
}

TEST_F(ImportanceTest, AWriteAfterChangedInputsStoresNothing) {
    addItem("a", "a.md");
    store->recomputeImportance();
    execute("UPDATE items SET favorite = 1");
    // Snapshot and scores must be taken before the next update: the store step has to meet inputs
    // newer than those it was computed from.
    const auto snapshot = store->database().read([](sqlite::Connection& c) { return IUC::loadImportanceSnapshot(c); });
    const auto computed = IUC::computeImportance(snapshot, true);
    execute("UPDATE items SET meaning = 'changed meanwhile'");
    try {
        store->database().write([&](sqlite::Connection& c) {
            IUC::storeImportanceScores(c, snapshot, computed.changed, computed.scores, now());
        });
        FAIL() << "stored over newer inputs";
    } catch (const sqlite::DatabaseError& error) {
        EXPECT_STREQ(error.what(), "Importance inputs changed during the calculation; please try again.");
    }
    // Read from the table directly, because the item is dirty and score() would be empty. The
    // first computation's 0.1 is still there, and the dirty row remains, so the next recomputation
    // picks the item up.
    EXPECT_NEAR(value<double>("SELECT raw_score FROM item_importance"), 0.1, 1e-12);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM importance_dirty"), 1);
    store->recomputeImportance();
    // A favourite scores 0.4 and the meaning adds 0.05, so this run saw both updates.
    EXPECT_NEAR(*score("a"), 0.45, 1e-9);
}

TEST_F(ImportanceTest, TrashingHidesScoresUntilAFullRebuild) {
    addItem("a", "a.md");
    addItem("b", "b.md");
    store->recomputeImportance();
    execute("UPDATE items SET trashed_at = 1, purge_after = 2 WHERE id = 'b'");
    // No link joins a and b, yet trashing b hides a's score too.
    EXPECT_EQ(score("a"), std::nullopt);
    EXPECT_EQ(store->recomputeImportance(), ImportanceRecomputeOutcome::full);
    EXPECT_TRUE(score("a"));
}

// The placeholder count of every batch read of scores that runs on the readers while it is installed.
class ScoreReadTrace {
public:
    explicit ScoreReadTrace(sqlite::ConnectionPool& pool) : pool_(pool) { installOnEveryReader(this); }
    // Clears the callback from the connections, which outlive this object and would otherwise keep
    // a dangling context pointer.
    ~ScoreReadTrace() { installOnEveryReader(nullptr); }
    std::vector<int> placeholders;

private:
    static int onStatement(unsigned, void* context, void* statement, void*) {
        const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        // Matches on the statement's text, so rewording the store's query leaves the list empty
        // and fails the test.
        if (sql.find("FROM item_importance s WHERE s.item_id IN") != std::string::npos)
            static_cast<ScoreReadTrace*>(context)->placeholders.push_back(
                static_cast<int>(std::count(sql.begin(), sql.end(), '?')));
        return 0;
    }
    // Holds every reader at once (nested reads), so that whichever one the store takes is traced.
    void installOnEveryReader(ScoreReadTrace* context) {
        // A std::function, because the lambda calls itself. Each level keeps its connection while
        // the next one is taken, so a maximum of 4 gives four nested reads on four different
        // readers.
        std::function<void(int)> hold = [&](int depth) {
            pool_.read([&](sqlite::Connection& connection) {
                sqlite3_trace_v2(connection.handle(), context ? SQLITE_TRACE_STMT : 0, context ? onStatement : nullptr,
                                 context);
                if (depth > 1) hold(depth - 1);
                return 0;
            });
        };
        hold(pool_.configuration().maximumReaderCount);
    }
    sqlite::ConnectionPool& pool_;
};

// A thousand ids are read in three statements of 400, 400 and 200, and every scored id of every chunk is in
// the map.
TEST_F(ImportanceTest, AThousandIdsAreReadInChunksOfFourHundred) {
    std::vector<std::string> ids;
    write([&](sqlite::Connection& c) {
        for (int i = 0; i < 999; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "item-%04d", i);
            ids.push_back(id);
            // The id is bound once and fills four columns through ?1; the time fills three through
            // ?2.
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source,"
                      " content_version, imported_at, updated_at, file_modified_at, favorite) VALUES (?1, ?1 || '.md',"
                      " 'md', 'inbox/' || ?1 || '.md', 'inbox/' || ?1 || '.md', 'app_import', 1, ?2, ?2, ?2, ?3)",
                      std::string(id), now(), i % 3 == 0 ? 1 : 0);
        }
    });
    EXPECT_EQ(store->recomputeImportance(), ImportanceRecomputeOutcome::full);
    // Reversed, so the ids are not asked for in insertion order; the unknown one brings 999 up to
    // 1000.
    std::reverse(ids.begin(), ids.end());
    ids.push_back("missing");
    std::map<std::string, double> scores;
    std::vector<int> placeholders;
    {
        // The block ends the trace before the checks, so the counts are copied out while it still
        // exists.
        ScoreReadTrace trace(store->database());
        scores = store->fetchImportanceScores(ids);
        placeholders = trace.placeholders;
    }
    EXPECT_EQ(placeholders, (std::vector<int>{400, 400, 200}));
    ASSERT_EQ(scores.size(), 999u);
    for (int i = 0; i < 999; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "item-%04d", i);
        ASSERT_EQ(scores.count(id), 1u) << id;
        // Nothing is linked, so the base weights show unchanged: item-0003 is a favourite with
        // 0.4, item-0004 has 0.1.
        EXPECT_NEAR(scores.at(id), i % 3 == 0 ? 0.4 : 0.1, 1e-12) << id;
    }
    EXPECT_EQ(scores.count("missing"), 0u);
}

}  // namespace
