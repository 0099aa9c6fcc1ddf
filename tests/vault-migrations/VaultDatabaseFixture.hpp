#pragma once

// One vault database file in a temporary folder, opened through a pool whose connections are set up
// as the vault store sets up its own: the vector extension, foreign keys and the busy timeout.

#include "tests/support/TempDir.hpp"
#include "vault/sqlite/ConnectionPool.hpp"
#include "vault/sqlite/Migrator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaril::test {

class VaultDatabaseTest : public ::testing::Test {
protected:
    VaultDatabaseTest();

    std::filesystem::path filesURL() const { return folder_.path() / "files"; }
    sqlite::ConnectionPool& pool() { return *pool_; }

    // A migrator with the vault migrations registered as a new database (setup language "en") or an
    // existing one registers them; `currentLanguage` is what the interface language reads.
    sqlite::Migrator migrator(std::optional<std::string> setupLanguage = "en", std::string currentLanguage = "en");
    // Applies the migrations up to and including number `last` (1-based).
    void migrateThrough(int last, std::optional<std::string> setupLanguage = "en");
    // Applies every remaining migration.
    void migrateRest(std::optional<std::string> setupLanguage = "en", std::string currentLanguage = "en");

    template <class... Args>
    void run(const std::string& sql, const Args&... args) {
        pool_->write([&](sqlite::Connection& db) { db.execute(sql, args...); });
    }
    void script(const std::string& sql) {
        pool_->write([&](sqlite::Connection& db) { db.executeScript(sql); });
    }
    template <class T, class... Args>
    std::optional<T> one(const std::string& sql, const Args&... args) {
        return pool_->read([&](sqlite::Connection& db) { return db.template fetchOne<T>(sql, args...); });
    }
    template <class T, class... Args>
    std::vector<T> column(const std::string& sql, const Args&... args) {
        return pool_->read([&](sqlite::Connection& db) { return db.template fetchColumn<T>(sql, args...); });
    }
    std::int64_t count(const std::string& table, const std::string& where = "1 = 1") {
        return one<std::int64_t>("SELECT count(*) FROM " + table + " WHERE " + where).value_or(-1);
    }

    // Inserts an item row with the columns every schema version has; `extra` is "column = value"
    // pairs given as SQL (for example "favorite" -> "1").
    void insertItem(const std::string& id, const std::string& managedPath,
                    const std::vector<std::pair<std::string, std::string>>& extra = {});

    TempDir folder_;
    std::unique_ptr<sqlite::ConnectionPool> pool_;
};

}  // namespace tessaril::test
