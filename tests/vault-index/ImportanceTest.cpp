#include "tests/vault-index/IndexFixture.hpp"

using namespace tessaril;
namespace IUC = ImportanceUpdateCoordinator;

namespace {

class ImportanceTest : public test::IndexFixture {
protected:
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
    EXPECT_EQ(store->fetchImportancePendingWork(), IUC::PendingWork::local(2));
    EXPECT_EQ(score("b"), std::nullopt);  // dirty: nothing is handed out
    EXPECT_EQ(store->recomputeImportance(), ImportanceRecomputeOutcome::local);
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
    EXPECT_EQ(store->recomputeImportance(), ImportanceRecomputeOutcome::full);
    EXPECT_NEAR(*score("a"), 0.1875, 1e-9);
    EXPECT_EQ(store->fetchImportanceScores({"a", "b", "missing"}).size(), 2u);

    // A dirty neighbour hides the breakdown but not the item's own score.
    execute("UPDATE items SET meaning = 'why' WHERE id = 'b'");
    EXPECT_FALSE(store->fetchImportanceBreakdown("a"));
    EXPECT_TRUE(score("a"));
}

TEST_F(ImportanceTest, TheComputationTimeCutsOffTheFractionOfAMillisecond) {
    addItem("a", "a.md");
    clock.setNow(platform::Clock::WallTime(std::chrono::microseconds(1'700'000'000'000'600)));
    EXPECT_EQ(store->recomputeImportance(), ImportanceRecomputeOutcome::full);
    EXPECT_EQ(value<std::int64_t>("SELECT computed_at FROM item_importance WHERE item_id = 'a'"), 1'700'000'000'000);
}

TEST_F(ImportanceTest, AWriteAfterChangedInputsStoresNothing) {
    addItem("a", "a.md");
    store->recomputeImportance();
    execute("UPDATE items SET favorite = 1");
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
    EXPECT_NEAR(value<double>("SELECT raw_score FROM item_importance"), 0.1, 1e-12);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM importance_dirty"), 1);
    store->recomputeImportance();
    EXPECT_NEAR(*score("a"), 0.45, 1e-9);
}

TEST_F(ImportanceTest, TrashingHidesScoresUntilAFullRebuild) {
    addItem("a", "a.md");
    addItem("b", "b.md");
    store->recomputeImportance();
    execute("UPDATE items SET trashed_at = 1, purge_after = 2 WHERE id = 'b'");
    EXPECT_EQ(score("a"), std::nullopt);
    EXPECT_EQ(store->recomputeImportance(), ImportanceRecomputeOutcome::full);
    EXPECT_TRUE(score("a"));
}

}  // namespace
