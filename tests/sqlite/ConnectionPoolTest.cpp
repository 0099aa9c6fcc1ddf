#include "vault/sqlite/ConnectionPool.hpp"
#include "tests/support/TempDir.hpp"

#include <atomic>
#include <future>
#include <latch>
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
