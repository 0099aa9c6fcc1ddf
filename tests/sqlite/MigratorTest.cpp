/*
 * Migrates a real database through a ConnectionPool and checks which migrations ran, in what
 * order, and what a failure leaves behind. The tests register SQL through add(), call migrate(),
 * then look at ran, which lists the steps started, or at applied(), which reads what the database
 * records. The two can differ: a failing step enters ran but not applied().
 */
#include "vault/sqlite/Migrator.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace tessaril::sqlite;

namespace {

struct MigratorTest : ::testing::Test {
    tessaril::test::TempDir dir;
    ConnectionPool pool{dir / "db.sqlite", [] {
                            PoolConfiguration configuration;
                            // foreign_keys belongs to a connection, not to the database file, so
                            // it has to be set on each connection the pool prepares.
                            configuration.prepareConnection = [](Connection& c) {
                                c.executeScript("PRAGMA foreign_keys = ON");
                            };
                            return configuration;
                        }()};
    Migrator migrator;
    std::vector<std::string> ran;

    void add(const std::string& identifier, const std::string& sql) {
        // identifier and sql are captured as copies because the callback runs later, inside
        // migrate(), when add()'s arguments may be gone.
        migrator.registerMigration(identifier, [this, identifier, sql](Connection& c) {
            ran.push_back(identifier);
            c.executeScript(sql);
        });
    }
    std::vector<std::string> applied() {
        return pool.read([](Connection& c) { return Migrator::appliedIdentifiers(c); });
    }
};

}  // namespace

TEST_F(MigratorTest, AppliesMissingMigrationsInOrderOnce) {
    add("one", "CREATE TABLE a (id INTEGER PRIMARY KEY)");
    add("two", "CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a(id))");
    add("three", "INSERT INTO a VALUES (1)");
    EXPECT_TRUE(applied().empty());

    // The target is inclusive: "two" is applied and "three" waits for the next call.
    migrator.migrate(pool, "two");
    EXPECT_EQ(applied(), (std::vector<std::string>{"one", "two"}));
    migrator.migrate(pool);
    migrator.migrate(pool);
    EXPECT_EQ(ran, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(applied(), migrator.identifiers());
    EXPECT_THROW(migrator.registerMigration("two", [](Connection&) {}), std::invalid_argument);
    EXPECT_THROW(migrator.migrate(pool, "four"), std::invalid_argument);
}

TEST_F(MigratorTest, AFailingMigrationRollsBackAloneAndRestoresForeignKeys) {
    add("one", "CREATE TABLE a (id INTEGER PRIMARY KEY)");
    // CREATE TABLE b succeeds before the insert fails, so b is gone only if the whole migration is
    // rolled back.
    add("two", "CREATE TABLE b (id INTEGER); INSERT INTO nowhere VALUES (1)");
    EXPECT_THROW(migrator.migrate(pool), DatabaseError);
    EXPECT_EQ(applied(), std::vector<std::string>{"one"});
    pool.write([](Connection& c) {
        EXPECT_FALSE(c.tableExists("b"));
        EXPECT_EQ(c.fetchOne<int>("PRAGMA foreign_keys"), 1);
    });
}

TEST_F(MigratorTest, ForeignKeysAreDeferredToTheEndOfEachMigration) {
    // Child 1 names parent 10 before that row exists; a check per statement would refuse it, a
    // check at the end passes. Parent 99 in the next migration never appears, so that one fails.
    add("parent-and-child", R"(
        CREATE TABLE parent (id INTEGER PRIMARY KEY);
        CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id));
        INSERT INTO child VALUES (1, 10);
        INSERT INTO parent VALUES (10);)");
    add("dangling", "INSERT INTO child VALUES (2, 99)");
    try {
        migrator.migrate(pool);
        FAIL() << "expected a foreign-key failure";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.extendedResultCode(), SQLITE_CONSTRAINT_FOREIGNKEY);
    }
    EXPECT_EQ(applied(), std::vector<std::string>{"parent-and-child"});
    EXPECT_EQ(pool.read([](Connection& c) { return c.fetchOne<int>("SELECT count(*) FROM child"); }), 1);
}
