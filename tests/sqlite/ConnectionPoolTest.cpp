#include "vault/sqlite/ConnectionPool.hpp"
#include "tests/support/TempDir.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <stdexcept>
#include <vector>
#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace tessaril::sqlite;

namespace {

PoolConfiguration countingConfiguration(std::atomic<int>& prepared) {
    PoolConfiguration configuration;
    configuration.label = "test";
    configuration.maximumReaderCount = 2;
    configuration.prepareConnection = [&prepared](Connection& connection) {
        ++prepared;
        connection.executeScript("PRAGMA foreign_keys = ON");
    };
    return configuration;
}

}  // namespace

TEST(ConnectionPool, EveryConnectionIsPreparedAndInWalMode) {
    tessaril::test::TempDir dir;
    std::atomic<int> prepared{0};
    ConnectionPool pool(dir / "db.sqlite", countingConfiguration(prepared));
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(pool.read([](Connection& c) { return c.fetchOne<std::string>("PRAGMA journal_mode"); }), "wal");
    EXPECT_EQ(pool.read([](Connection& c) { return c.fetchOne<int>("PRAGMA foreign_keys"); }), 1);
    EXPECT_EQ(pool.write([](Connection& c) { return c.fetchOne<int>("PRAGMA foreign_keys"); }), 1);
    EXPECT_EQ(prepared, 2);
}

TEST(ConnectionPool, ReadersSeeCommittedDataAndCannotWrite) {
    tessaril::test::TempDir dir;
    std::atomic<int> prepared{0};
    ConnectionPool pool(dir / "db.sqlite", countingConfiguration(prepared));
    pool.write([](Connection& c) { c.executeScript("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"); });

    // A reader keeps its snapshot while the writer commits; the next read sees the new state.
    std::promise<void> readerStarted, writerDone;
    auto reader = std::async(std::launch::async, [&] {
        return pool.read([&](Connection& c) {
            auto before = c.fetchOne<int>("SELECT count(*) FROM t");
            readerStarted.set_value();
            writerDone.get_future().wait();
            auto after = c.fetchOne<int>("SELECT count(*) FROM t");
            return std::make_pair(*before, *after);
        });
    });
    readerStarted.get_future().wait();
    pool.write([](Connection& c) { c.execute("INSERT INTO t VALUES (2)"); });
    writerDone.set_value();
    EXPECT_EQ(reader.get(), std::make_pair(1, 1));
    EXPECT_EQ(pool.read([](Connection& c) { return c.fetchOne<int>("SELECT count(*) FROM t"); }), 2);

    EXPECT_THROW(pool.read([](Connection& c) { c.execute("INSERT INTO t VALUES (3)"); }), DatabaseError);
    EXPECT_LE(pool.openedReaderCount(), 2);
}

TEST(ConnectionPool, FailedWriteRollsBackAndAFailingHookFailsTheOpen) {
    tessaril::test::TempDir dir;
    std::atomic<int> prepared{0};
    ConnectionPool pool(dir / "db.sqlite", countingConfiguration(prepared));
    pool.write([](Connection& c) { c.executeScript("CREATE TABLE t (v INTEGER)"); });
    EXPECT_THROW(pool.write([](Connection& c) {
        c.execute("INSERT INTO t VALUES (1)");
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_EQ(pool.read([](Connection& c) { return c.fetchOne<int>("SELECT count(*) FROM t"); }), 0);

    PoolConfiguration failing;
    failing.prepareConnection = [](Connection&) { throw DatabaseError(SQLITE_MISUSE, "no"); };
    EXPECT_THROW(ConnectionPool(dir / "other.sqlite", failing), DatabaseError);
}

TEST(ConnectionPool, ManyConcurrentReadersShareTheLimitedConnections) {
    tessaril::test::TempDir dir;
    std::atomic<int> prepared{0};
    ConnectionPool pool(dir / "db.sqlite", countingConfiguration(prepared));
    pool.write([](Connection& c) { c.executeScript("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7)"); });

    // Two reads can be open at once: each waits inside its transaction for the other to arrive.
    std::latch bothInside(2);
    auto first = std::async(std::launch::async, [&] { pool.read([&](Connection&) { bothInside.arrive_and_wait(); }); });
    pool.read([&](Connection&) { bothInside.arrive_and_wait(); });
    first.get();
    EXPECT_EQ(pool.openedReaderCount(), 2);

    // Many more readers than connections: never more than two at a time, all answered.
    std::atomic<int> active{0}, mostActive{0};
    std::vector<std::future<int>> readers;
    for (int i = 0; i < 16; ++i)
        readers.push_back(std::async(std::launch::async, [&] {
            return *pool.read([&](Connection& c) {
                int now = ++active;
                int seen = mostActive.load();
                while (now > seen && !mostActive.compare_exchange_weak(seen, now)) {
                }
                auto value = c.fetchOne<int>("SELECT v FROM t");
                --active;
                return value;
            });
        }));
    for (auto& reader : readers) EXPECT_EQ(reader.get(), 7);
    EXPECT_LE(mostActive.load(), 2);
    EXPECT_EQ(pool.openedReaderCount(), 2);
}

// Two reads of one committed state: side by side on two readers when the writer is idle, else in turn in one
// transaction; never waiting for a write that is under way.
TEST(ConnectionPool, ReadTogetherSeesOneStateSideBySideOrInTurn) {
    tessaril::test::TempDir dir;
    std::atomic<int> prepared{0};
    ConnectionPool pool(dir / "db.sqlite", countingConfiguration(prepared));
    pool.write([](Connection& c) { c.executeScript("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"); });
    const auto count = [](Connection& c) { return *c.fetchOne<int>("SELECT count(*) FROM t"); };
    constexpr auto patience = std::chrono::seconds(60);  // a safety net only: the bodies meet at once

    // Side by side: each body waits for the other to start, and a write that commits while they run is seen by
    // neither, since both snapshots were taken before the bodies began.
    std::promise<void> firstStarted, secondStarted, written;
    auto [first, second] = pool.readTogether(
        [&](Connection& c) {
            firstStarted.set_value();
            const bool met = secondStarted.get_future().wait_for(patience) == std::future_status::ready;
            std::async(std::launch::async, [&] { pool.write([](Connection& w) { w.execute("INSERT INTO t VALUES (2)"); }); }).get();
            written.set_value();
            return std::make_tuple(met, count(c), &c);
        },
        [&](Connection& c) {
            secondStarted.set_value();
            const bool met = firstStarted.get_future().wait_for(patience) == std::future_status::ready &&
                             written.get_future().wait_for(patience) == std::future_status::ready;
            return std::make_tuple(met, count(c), &c);
        });
    EXPECT_TRUE(std::get<0>(first));
    EXPECT_TRUE(std::get<0>(second));
    EXPECT_EQ(std::get<1>(first), 1);
    EXPECT_EQ(std::get<1>(second), 1);
    EXPECT_NE(std::get<2>(first), std::get<2>(second));
    EXPECT_EQ(pool.read(count), 2);

    // The first body's error wins; the second's is thrown when it alone fails.
    EXPECT_THROW(pool.readTogether([](Connection&) -> int { throw std::invalid_argument("first"); },
                                   [](Connection&) -> int { throw std::out_of_range("second"); }),
                 std::invalid_argument);
    EXPECT_THROW(pool.readTogether(count, [](Connection&) -> int { throw std::out_of_range("second"); }), std::out_of_range);

    // A write under way: no waiting for it, both bodies in turn on one reader, neither sees the write.
    std::promise<void> writing, release;
    auto writer = std::async(std::launch::async, [&] {
        pool.write([&](Connection& w) {
            w.execute("INSERT INTO t VALUES (3)");
            writing.set_value();
            release.get_future().wait();
        });
    });
    writing.get_future().wait();
    auto [during, alsoDuring] = pool.readTogether([&](Connection& c) { return std::make_pair(count(c), &c); },
                                                  [&](Connection& c) { return std::make_pair(count(c), &c); });
    release.set_value();
    writer.get();
    EXPECT_EQ(during, std::make_pair(2, alsoDuring.second));
    EXPECT_EQ(alsoDuring.first, 2);

    // No second reader free: in turn on one reader, without waiting for the one in use.
    std::promise<void> holding, done;
    auto holder = std::async(std::launch::async, [&] {
        pool.read([&](Connection&) {
            holding.set_value();
            done.get_future().wait();
        });
    });
    holding.get_future().wait();
    auto [one, two] = pool.readTogether([&](Connection& c) { return &c; }, [&](Connection& c) { return &c; });
    EXPECT_EQ(one, two);
    done.set_value();
    holder.get();
    EXPECT_LE(pool.openedReaderCount(), 2);
}

// The stamp moves with every row written through the pool and with another connection's commit, and with
// nothing else: reads, empty write transactions and statements that change no row leave it.
TEST(ConnectionPool, TheChangeStampMovesWithWrittenRowsAndOtherConnectionsCommits) {
    tessaril::test::TempDir dir;
    std::atomic<int> prepared{0};
    ConnectionPool pool(dir / "db.sqlite", countingConfiguration(prepared));
    pool.write([](Connection& c) { c.executeScript("CREATE TABLE t (x INTEGER)"); });
    struct Case {
        const char* what;
        std::function<void()> act;
        bool moves;
    };
    const std::vector<Case> cases{
        {"a read", [&] { pool.read([](Connection& c) { return c.fetchOne<int>("SELECT count(*) FROM t"); }); }, false},
        {"an empty write", [&] { pool.write([](Connection&) {}); }, false},
        {"an update of no row", [&] { pool.write([](Connection& c) { c.execute("UPDATE t SET x = 2 WHERE x = 99"); }); }, false},
        {"an insert", [&] { pool.write([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); }); }, true},
        {"another connection's commit", [&] {
             Connection other(dir / "db.sqlite", Connection::OpenMode::readWrite);
             other.execute("INSERT INTO t VALUES (3)");
         }, true},
    };
    for (const Case& row : cases) {
        const auto before = pool.changeStamp();
        row.act();
        EXPECT_EQ(pool.changeStamp() != before, row.moves) << row.what;
    }
}

// A writer that asks for renewal serves to the end of its transaction and is then replaced by a connection
// opened and set up like the first one: what lives only in the connection (here a temporary table) is gone,
// what was committed stays, and a writer that did not ask is kept.
TEST(ConnectionPool, AWriterThatAsksForRenewalIsReplacedOnceItsTransactionEnds) {
    tessaril::test::TempDir dir;
    std::atomic<int> prepared{0};
    ConnectionPool pool(dir / "db.sqlite", countingConfiguration(prepared));
    pool.write([](Connection& c) { c.executeScript("CREATE TABLE t (v INTEGER); CREATE TEMP TABLE mark (x)"); });
    auto marked = [&] {
        return pool.write([](Connection& c) {
            return c.fetchOne<int>("SELECT count(*) FROM temp.sqlite_master WHERE name = 'mark'").value() == 1;
        });
    };
    auto rows = [&] { return pool.read([](Connection& c) { return c.fetchOne<int>("SELECT count(*) FROM t").value(); }); };

    pool.write([](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
    EXPECT_TRUE(marked()) << "no renewal unless asked for";
    EXPECT_EQ(prepared, 1);

    const int preparedBefore = prepared;
    const bool markedInside = pool.write([](Connection& c) {
        c.execute("INSERT INTO t VALUES (2)");
        c.requestRenewal();
        c.execute("INSERT INTO t VALUES (3)");
        return c.fetchOne<int>("SELECT count(*) FROM temp.sqlite_master WHERE name = 'mark'").value() == 1;
    });
    EXPECT_EQ(prepared, preparedBefore + 1) << "the fresh writer is set up like the first";
    EXPECT_TRUE(markedInside) << "the transaction ends on the connection it began on";
    EXPECT_FALSE(marked());
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(pool.writerRenewalCount(), 1);
    EXPECT_EQ(pool.write([](Connection& c) { return c.fetchOne<int>("PRAGMA foreign_keys"); }), 1);
    EXPECT_EQ(pool.write([](Connection& c) { return c.fetchOne<std::string>("PRAGMA journal_mode"); }), "wal");
    EXPECT_EQ(pool.write([](Connection& c) { return c.fetchOne<int>("PRAGMA cache_size"); }), -65536);

    // Asked for in a transaction that fails, and around a body that runs outside any transaction.
    pool.write([](Connection& c) { c.executeScript("CREATE TEMP TABLE mark (x)"); });
    EXPECT_THROW(pool.write([](Connection& c) {
        c.execute("INSERT INTO t VALUES (4)");
        c.requestRenewal();
        throw std::runtime_error("refused");
    }), std::runtime_error);
    EXPECT_FALSE(marked());
    EXPECT_EQ(rows(), 3);
    pool.write([](Connection& c) { c.executeScript("CREATE TEMP TABLE mark (x)"); });
    pool.writeWithoutTransaction([](Connection& c) {
        c.execute("INSERT INTO t VALUES (5)");
        c.requestRenewal();
    });
    EXPECT_FALSE(marked());
    EXPECT_EQ(rows(), 4);
    EXPECT_EQ(pool.writerRenewalCount(), 3);
}

// A fresh writer counts its changes from zero: the stamp still never repeats one taken before it.
TEST(ConnectionPool, TheChangeStampOfARenewedWriterDiffersFromEveryEarlierOne) {
    tessaril::test::TempDir dir;
    std::atomic<int> prepared{0};
    ConnectionPool pool(dir / "db.sqlite", countingConfiguration(prepared));
    const auto first = pool.changeStamp();
    pool.write([](Connection& c) { c.requestRenewal(); });
    EXPECT_FALSE(pool.changeStamp() == first);
}

TEST(ConnectionPool, ALargeTransactionKeepsItsPagesWhileItRunsAndTheWriterHandsThemBackOnceItEnds) {
    tessaril::test::TempDir dir;
    std::atomic<int> prepared{0};
    ConnectionPool pool(dir / "db.sqlite", countingConfiguration(prepared));
    // About 24 MiB of rows: more than the writer keeps between transactions, less than its cache size.
    constexpr int rows = 6000;
    const std::string text(4000, 'x');
    const std::int64_t cachedInside = pool.write([&](Connection& c) {
        c.executeScript("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
        for (int index = 0; index < rows; ++index) c.execute("INSERT INTO t (v) VALUES (?)", text + std::to_string(index));
        int used = 0, highWater = 0;
        sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highWater, 0);
        return static_cast<std::int64_t>(used);
    });
    EXPECT_GT(cachedInside, ConnectionPool::kWriterCacheKeptBytes) << "the transaction's pages were spilled early";
    EXPECT_LE(pool.writerCacheBytes(), ConnectionPool::kWriterCacheKeptBytes);
    // What was written is all there, through the writer and a reader alike.
    EXPECT_EQ(pool.write([](Connection& c) { return c.fetchOne<int>("SELECT count(*) FROM t"); }), rows);
    EXPECT_EQ(pool.read([&](Connection& c) { return c.fetchOne<std::string>("SELECT v FROM t WHERE id = ?", rows); }),
              text + std::to_string(rows - 1));
    // A small transaction afterwards leaves the small cache it needs.
    pool.write([](Connection& c) { c.execute("UPDATE t SET v = 'y' WHERE id = 1"); });
    EXPECT_GT(pool.writerCacheBytes(), 0);
    EXPECT_LE(pool.writerCacheBytes(), ConnectionPool::kWriterCacheKeptBytes);
}
