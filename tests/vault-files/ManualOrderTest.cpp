#include <chrono>
#include <cmath>
#include <future>

#include "tests/vault-files/VaultFilesFixture.hpp"

using namespace tessaril;
using tessaril::test::VaultFilesTest;
namespace fs = std::filesystem;

namespace {

bool isInvalidOrder(const std::function<void()>& body) {
    try {
        body();
    } catch (const VaultStore::StoreError& error) {
        return error.errorCase() == VaultStore::StoreError::Case::invalidManualOrder;
    }
    return false;
}

}  // namespace

class ManualOrderTest : public VaultFilesTest {
protected:
    // Children a, b, c of inbox/m imported in that order.
    void SetUp() override {
        VaultFilesTest::SetUp();
        fs::create_directory(inbox() / "m");
        store->syncManagedDirectories();
        for (const char* name : {"a", "b", "c"}) {
            write(inbox() / "m" / name, name);
            store->reconcileWithFileSystem();
            store->database().write([&](sqlite::Connection& db) {
                db.execute("UPDATE items SET imported_at = ? WHERE managed_path = ?", std::int64_t(name[0]),
                           std::string("inbox/m/") + name);
            });
        }
    }
};

TEST_F(ManualOrderTest, RanksBetweenNeighbours) {
    auto order = store->fetchManualOrder("inbox/m");
    EXPECT_EQ(order, (std::map<std::string, double>{{"inbox/m/a", 1}, {"inbox/m/b", 2}, {"inbox/m/c", 3}}));
    EXPECT_EQ(store->setManualOrder({"inbox/m/c"}, "inbox/m", "inbox/m/a", true, std::nullopt)["inbox/m/c"], 0);
    // Now c (0), a (1), b (2): a after c lands between 0 and 2.
    EXPECT_EQ(store->setManualOrder({"inbox/m/a"}, "inbox/m", "inbox/m/c", false, std::nullopt)["inbox/m/a"], 1);
}

TEST_F(ManualOrderTest, TheRankExamples) {
    EXPECT_EQ(store->setManualOrder({"inbox/m/a"}, "inbox/m", "inbox/m/c", false, std::nullopt)["inbox/m/a"], 4);
    auto back = store->setManualOrder({"inbox/m/a"}, "inbox/m", "inbox/m/b", true, std::nullopt);
    EXPECT_EQ(back["inbox/m/a"], 1);  // between nothing... b is 2, below it is none: 2 - 1
    auto moved = store->setManualOrder({"inbox/m/c"}, "inbox/m", "inbox/m/b", true, std::nullopt);
    EXPECT_DOUBLE_EQ(moved["inbox/m/c"], 1.5);

    // Two children moved between ranks 1 and 2 keep their relative order whatever the request's order.
    write(inbox() / "m/d", "d");
    store->reconcileWithFileSystem();
    auto order = store->fetchManualOrder("inbox/m");
    EXPECT_EQ(order["inbox/m/d"], 3);  // a new file goes after the others
    auto two = store->setManualOrder({"inbox/m/d", "inbox/m/b"}, "inbox/m", "inbox/m/c", true, std::nullopt);
    EXPECT_DOUBLE_EQ(two["inbox/m/b"], 1 + 0.5 / 3);
    EXPECT_DOUBLE_EQ(two["inbox/m/d"], 1 + 1.0 / 3);
}

TEST_F(ManualOrderTest, RepairKeepsTheNewestOfDuplicatesAndForeignRanks) {
    store->fetchManualOrder("inbox/m");
    store->database().write([&](sqlite::Connection& db) {
        db.execute("UPDATE items SET manual_sort_order = 2 WHERE managed_path IN ('inbox/m/a', 'inbox/m/c')");
        db.execute("UPDATE items SET manual_sort_parent_id = 'elsewhere' WHERE managed_path = 'inbox/m/b'");
    });
    auto order = store->fetchManualOrder("inbox/m");
    EXPECT_EQ(order["inbox/m/c"], 2);  // added later: keeps 2
    EXPECT_EQ(order["inbox/m/a"], 3);  // older duplicate: max + 1, oldest first
    EXPECT_EQ(order["inbox/m/b"], 4);
    store->database().write([&](sqlite::Connection& db) {
        db.execute("UPDATE items SET manual_sort_parent_id = NULL WHERE managed_path = 'inbox/m/b'");
    });
    store->fetchManualOrder("inbox/m");
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE manual_sort_parent_id IS NULL"), 0);
}

TEST_F(ManualOrderTest, RanksTooLargeToGrowRenumberEveryChildByTheRankItHolds) {
    store->fetchManualOrder("inbox/m");
    // a holds a rank that adding 1 no longer changes; b a small rank given in another folder; c none.
    store->database().write([&](sqlite::Connection& db) {
        db.execute("UPDATE items SET manual_sort_order = 1e300 WHERE managed_path = 'inbox/m/a'");
        db.execute("UPDATE items SET manual_sort_order = 5, manual_sort_parent_id = 'elsewhere'"
                   " WHERE managed_path = 'inbox/m/b'");
        db.execute("UPDATE items SET manual_sort_order = NULL WHERE managed_path = 'inbox/m/c'");
    });
    auto order = store->fetchManualOrder("inbox/m");
    EXPECT_EQ(order, (std::map<std::string, double>{{"inbox/m/a", 2}, {"inbox/m/b", 1}, {"inbox/m/c", 3}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE managed_path LIKE 'inbox/m/%' AND manual_sort_parent_id ="
                    " (SELECT id FROM managed_directories WHERE managed_path = 'inbox/m')"),
              3);
}

TEST_F(ManualOrderTest, CrowdedGapsWidenAWindow) {
    // Repeated moves into one gap run out of room; a window of neighbours is then renumbered.
    std::string mover = "inbox/m/c";
    std::string other = "inbox/m/b";
    for (int i = 0; i < 80; ++i) {
        store->setManualOrder({mover}, "inbox/m", "inbox/m/a", false, std::nullopt);
        std::swap(mover, other);
    }
    auto order = store->fetchManualOrder("inbox/m");
    EXPECT_LT(order["inbox/m/a"], std::min(order["inbox/m/b"], order["inbox/m/c"]));
    for (const auto& [path, rank] : order) EXPECT_TRUE(std::isfinite(rank)) << path;
}

TEST_F(ManualOrderTest, RefusedRequestsChangeNothing) {
    const auto before = store->fetchManualOrder("inbox/m");
    const std::vector<std::string> all{"inbox/m/a", "inbox/m/b", "inbox/m/c"};
    EXPECT_TRUE(isInvalidOrder([&] { store->setManualOrder({}, "inbox/m", "inbox/m/a", true, std::nullopt); }));
    EXPECT_TRUE(isInvalidOrder([&] { store->setManualOrder({"inbox/m/a"}, "inbox/m", "inbox/m/a", true, std::nullopt); }));
    EXPECT_TRUE(isInvalidOrder([&] { store->setManualOrder({"inbox/m/a", "inbox/m/a"}, "inbox/m", "inbox/m/b", true, std::nullopt); }));
    EXPECT_TRUE(isInvalidOrder([&] {
        store->setManualOrder({"inbox/m/a"}, "inbox/m", "inbox/m/b", true, std::vector<std::string>{"inbox/m/a", "inbox/m/b"});
    }));
    EXPECT_TRUE(isInvalidOrder([&] {
        store->setManualOrder({"inbox/m/a"}, "inbox/m", "inbox/m/b", true,
                              std::vector<std::string>{"inbox/m/a", "inbox/m/b", "inbox/m/x"});
    }));
    EXPECT_EQ(store->fetchManualOrder("inbox/m"), before);

    auto visible = store->setManualOrder({"inbox/m/a"}, "inbox/m", "inbox/m/c", false,
                                         std::vector<std::string>{"inbox/m/c", "inbox/m/b", "inbox/m/a"});
    EXPECT_EQ(visible, (std::map<std::string, double>{{"inbox/m/c", 1}, {"inbox/m/a", 2}, {"inbox/m/b", 3}}));

    // A folder made on disk and not recorded yet is synchronised once; paths outside the inbox refused.
    fs::create_directory(inbox() / "fresh");
    EXPECT_TRUE(store->fetchManualOrder("inbox/fresh").empty());
    EXPECT_THROW(store->fetchManualOrder("outbox"), VaultStore::StoreError);
}

// A folder's order holds its own files and sub-folders only, however near other paths sort to its own.
TEST_F(ManualOrderTest, HoldsOnlyTheFolderOwnChildren) {
    for (const char* folder : {"m/sub", "m-n", "m0", "M", "mm"}) fs::create_directories(inbox() / folder);
    for (const char* file : {"m/sub/deep", "m-n/dash", "m0/zero", "M/upper", "mm/double"}) write(inbox() / file, file);
    store->reconcileWithFileSystem();
    std::vector<std::string> paths;
    for (const auto& [path, rank] : store->fetchManualOrder("inbox/m")) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"inbox/m/a", "inbox/m/b", "inbox/m/c", "inbox/m/sub"}));
}

// A folder whose children all hold ranks is read beside the store's queue: a long operation on the store does
// not hold it up. One child without a rank still sends the read through the queue, which ranks it.
TEST_F(ManualOrderTest, ARankedFolderIsReadBesideTheStoreQueue) {
    const auto ranked = store->fetchManualOrder("inbox/m");
    std::promise<void> release;
    std::promise<void> holding;
    auto busy = std::async(std::launch::async, [&] {
        store->isolated([&](VaultStore&) {
            holding.set_value();
            release.get_future().wait();
            return 0;
        });
    });
    holding.get_future().wait();
    auto read = std::async(std::launch::async, [&] { return store->fetchManualOrder("inbox/m"); });
    const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    busy.get();
    EXPECT_TRUE(answered);
    EXPECT_EQ(read.get(), ranked);

    store->database().write([&](sqlite::Connection& db) {
        db.execute("UPDATE items SET manual_sort_order = NULL WHERE managed_path = 'inbox/m/b'");
    });
    EXPECT_EQ(store->fetchManualOrder("inbox/m")["inbox/m/b"], 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE manual_sort_order IS NULL"), 0);
}

// The rows hold exactly the ranks handed back, for a folder large enough that its ranks are written together:
// its first listing, then a renumbering in a visible order and a move between two neighbours.
TEST_F(ManualOrderTest, TheRowsHoldTheRanksHandedBack) {
    fs::create_directory(inbox() / "many");
    fs::create_directory(inbox() / "many" / "sub");
    for (int i = 0; i < 12; ++i) write(inbox() / "many" / ("f" + std::to_string(i)), std::to_string(i));
    store->reconcileWithFileSystem();
    const auto stored = [&] {
        std::map<std::string, double> ranks;
        store->database().read([&](sqlite::Connection& db) {
            const auto folderID = db.fetchOne<std::string>("SELECT id FROM managed_directories WHERE managed_path = 'inbox/many'");
            db.fetchAll("SELECT managed_path, manual_sort_order, manual_sort_parent_id FROM items"
                        " WHERE managed_path LIKE 'inbox/many/%' UNION ALL SELECT managed_path, manual_sort_order,"
                        " manual_sort_parent_id FROM managed_directories WHERE parent_id = ?",
                        [&](const sqlite::Row& row) {
                            EXPECT_EQ(row.get<std::optional<std::string>>(2), folderID);
                            ranks[row.get<std::string>(0)] = row.get<std::optional<double>>(1).value_or(-1);
                            return 0;
                        },
                        *folderID);
            return 0;
        });
        return ranks;
    };
    const auto first = store->fetchManualOrder("inbox/many");
    EXPECT_EQ(first.size(), 13u);
    EXPECT_EQ(stored(), first);
    std::vector<std::string> visible;
    for (auto it = first.rbegin(); it != first.rend(); ++it) visible.push_back(it->first);
    const auto renumbered = store->setManualOrder({visible[0]}, "inbox/many", visible[5], false, visible);
    EXPECT_EQ(stored(), renumbered);
    EXPECT_NE(renumbered, first);
    const auto moved = store->setManualOrder({visible[1], visible[2]}, "inbox/many", visible[9], true, std::nullopt);
    EXPECT_EQ(stored(), moved);
    EXPECT_EQ(store->fetchManualOrder("inbox/many"), moved);
}
