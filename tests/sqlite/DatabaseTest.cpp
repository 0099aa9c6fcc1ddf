/*
 * Runs the SQLite wrapper against a real database file and checks how values travel through
 * execute() and bind() into SQLite and back through Row, fetchOne() and fetchColumn(). The
 * DatabaseTest fixture opens the connection, and its tests create their own tables before using
 * them. Database failures surface as DatabaseError, while an unknown column name raises
 * std::out_of_range. The last test checks LIKE escaping first as text, then in a query.
 */
#include "vault/sqlite/Database.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace tessaril::sqlite;

namespace {

struct DatabaseTest : ::testing::Test {
    tessaril::test::TempDir dir;
    // dir has to precede db, whose initialiser uses its path; destruction runs in reverse, so the
    // connection closes first.
    Connection db{dir / "test.sqlite", Connection::OpenMode::readWriteCreate};
};

}  // namespace

TEST_F(DatabaseTest, BindsAndDecodesEveryValueKindByColumnName) {
    db.executeScript("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)");
    const Blob bytes{0, 1, 255};
    // 1 << 40 does not fit in 32 bits, so a narrowed integer would show. With é as two UTF-8
    // bytes, the length 7 ends right after the NUL, and the text survives only if it is bound and
    // read by length.
    db.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", std::int64_t{1} << 40, 2.5, std::string("héllo\0x", 7),
               bytes, std::optional<std::string>());
    Statement statement = db.prepare("SELECT i, r, s, b, n FROM t");
    ASSERT_TRUE(statement.step());
    Row row = statement.row();
    EXPECT_EQ(row.get<std::int64_t>("i"), std::int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(row.get<double>("R"), 2.5);
    EXPECT_EQ(row.get<std::string>("s"), std::string("héllo\0x", 7));
    EXPECT_EQ(row.get<Blob>("b"), bytes);
    EXPECT_EQ(row.get<std::optional<std::string>>("n"), std::nullopt);
    // NULL needs an optional target; asking for a plain string throws instead of giving an empty
    // one.
    EXPECT_THROW(row.get<std::string>("n"), DatabaseError);
    EXPECT_THROW(row.get<int>("missing"), std::out_of_range);
    EXPECT_FALSE(statement.step());
}

TEST_F(DatabaseTest, EmptyBlobStaysABlobAndNamedParametersBind) {
    db.executeScript("CREATE TABLE t (b BLOB NOT NULL, k TEXT)");
    Statement insert = db.prepare("INSERT INTO t (b, k) VALUES (:blob, :key)");
    // SQLite binds NULL when given a null blob pointer, which an empty container may have, and the
    // NOT NULL column would then refuse the row.
    insert.bind(":blob", Blob{}).bind(":key", "x").run();
    EXPECT_EQ(db.fetchOne<std::string>("SELECT typeof(b) FROM t"), "blob");
}

TEST_F(DatabaseTest, ValuesNeverChangeTheStatement) {
    db.executeScript("CREATE TABLE t (name TEXT)");
    db.execute("INSERT INTO t VALUES (?)", "x'); DROP TABLE t; --");
    EXPECT_EQ(db.fetchOne<std::string>("SELECT name FROM t"), "x'); DROP TABLE t; --");
    // A second statement in prepared text would be silently skipped by SQLite; it is refused instead.
    EXPECT_THROW(db.prepare("SELECT 1; DROP TABLE t"), DatabaseError);
    EXPECT_TRUE(db.tableExists("t"));
}

TEST_F(DatabaseTest, TransactionCommitsOrRollsBack) {
    db.executeScript("CREATE TABLE t (v INTEGER NOT NULL)");
    db.inTransaction(Connection::TransactionKind::immediate, [](Connection& c) { c.execute("INSERT INTO t VALUES (1)"); });
    EXPECT_THROW(db.inTransaction(Connection::TransactionKind::immediate,
                                  [](Connection& c) {
                                      c.execute("INSERT INTO t VALUES (2)");
                                      // The insert of 2 has already succeeded when NOT NULL
                                      // refuses this one, so only a rollback of both leaves the
                                      // table at {1}.
                                      c.execute("INSERT INTO t VALUES (NULL)");
                                  }),
                 DatabaseError);
    EXPECT_FALSE(db.isInTransaction());
    EXPECT_EQ(db.fetchColumn<int>("SELECT v FROM t"), std::vector<int>{1});
}

TEST_F(DatabaseTest, ErrorsCarryTheirResultCode) {
    db.executeScript("CREATE TABLE t (v INTEGER UNIQUE)");
    db.execute("INSERT INTO t VALUES (1)");
    try {
        db.execute("INSERT INTO t VALUES (1)");
        FAIL() << "expected a constraint error";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), SQLITE_CONSTRAINT);
        // The primary code is the low byte of the extended one: 2067 & 0xff is 19,
        // SQLITE_CONSTRAINT.
        EXPECT_EQ(error.extendedResultCode(), SQLITE_CONSTRAINT_UNIQUE);
        EXPECT_EQ(error.sql(), "INSERT INTO t VALUES (1)");
    }
    EXPECT_THROW(Connection(dir / "missing" / "x.sqlite", Connection::OpenMode::readWriteCreate), DatabaseError);
}

// execute() and fetchOne() keep their statements prepared between calls; each call must still behave as a
// fresh statement: no read snapshot held afterwards, no value left bound, usable again after a failure.
TEST_F(DatabaseTest, ReusedStatementsHoldNoSnapshotNoBindingsAndSurviveFailures) {
    // In WAL mode a reader does not block a writer, so a snapshot left open would show as a stale
    // count of 2 below rather than as a lock error.
    ASSERT_EQ(db.fetchOne<std::string>("PRAGMA journal_mode = WAL"), "wal");
    db.executeScript("CREATE TABLE t (v INTEGER UNIQUE, w INTEGER)");
    db.execute("INSERT INTO t (v, w) VALUES (?, ?)", 1, 10);
    db.execute("INSERT INTO t (v, w) VALUES (?, ?)", 2, 20);
    // A query stopped after its first row, then a write by another connection.
    EXPECT_EQ(db.fetchOne<int>("SELECT v FROM t ORDER BY v"), 1);
    Connection other(dir / "test.sqlite", Connection::OpenMode::readWrite);
    other.execute("INSERT INTO t (v, w) VALUES (0, 0)");
    EXPECT_EQ(db.fetchOne<int>("SELECT count(*) FROM t"), 3) << "an earlier query kept its snapshot";
    EXPECT_EQ(db.fetchOne<int>("SELECT v FROM t ORDER BY v"), 0);
    // Fewer values than parameters: the rest are NULL, not the previous call's values.
    db.execute("INSERT INTO t (v, w) VALUES (?, ?)", 3);
    // The outer optional tells whether a row was found, the inner one whether w is NULL. A
    // leftover binding would give 20 here.
    const auto w = db.fetchOne<std::optional<int>>("SELECT w FROM t WHERE v = ?", 3);
    ASSERT_TRUE(w.has_value()) << "the row was not written";
    EXPECT_EQ(*w, std::nullopt);
    EXPECT_EQ(db.fetchOne<int>("SELECT w FROM t WHERE v = ?", 2), 20);
    // The unbound parameter is NULL, and v = NULL matches no row; a leftover 2 would have returned
    // 20.
    EXPECT_EQ(db.fetchOne<int>("SELECT w FROM t WHERE v = ?"), std::nullopt);
    // A failing run leaves the statement usable.
    EXPECT_THROW(db.execute("INSERT INTO t (v, w) VALUES (?, ?)", 1, 1), DatabaseError);
    db.execute("INSERT INTO t (v, w) VALUES (?, ?)", 4, 40);
    EXPECT_EQ(db.fetchOne<int>("SELECT w FROM t WHERE v = ?", 4), 40);
    // The schema changing under a kept statement.
    db.executeScript("DROP TABLE t; CREATE TABLE t (w INTEGER, v INTEGER UNIQUE)");
    // The columns have swapped places, so an insert still using the old positions would put 5 into
    // w and 50 into v.
    db.execute("INSERT INTO t (v, w) VALUES (?, ?)", 5, 50);
    EXPECT_EQ(db.fetchOne<int>("SELECT w FROM t WHERE v = ?", 5), 50);
}

TEST(LikePattern, EscapesWildcardsAndTheEscapeCharacter) {
    EXPECT_EQ(escapeLikePattern("100%_a\\b"), "100\\%\\_a\\\\b");
    tessaril::test::TempDir dir;
    Connection db(dir / "like.sqlite", Connection::OpenMode::readWriteCreate);
    db.executeScript("CREATE TABLE t (s TEXT); INSERT INTO t VALUES ('100% sure'), ('1000 sure')");
    // The pattern becomes %0\%% and needs a literal "0%". Unescaped, %0%% would also match '1000
    // sure'.
    EXPECT_EQ(db.fetchColumn<std::string>("SELECT s FROM t WHERE s LIKE ? ESCAPE '\\'",
                                          "%" + escapeLikePattern("0%") + "%"),
              std::vector<std::string>{"100% sure"});
}
