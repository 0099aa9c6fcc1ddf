/*
 * Brings a database schema forward by running registered bodies one after another and recording
 * the identifier of each in a bookkeeping table. migrate() reads the recorded identifiers once,
 * walks the list in registration order and hands those it does not find to apply(). There the
 * body, the foreign-key check and the recording share one transaction, so an identifier is stored
 * only if its body's changes are.
 */
#include "vault/sqlite/Migrator.hpp"

#include <algorithm>
#include <set>
#include <sqlite3.h>
#include <stdexcept>

namespace tessaril::sqlite {

// A later run recognises a finished migration by its identifier alone, so renaming one that was
// already applied makes its body run again.
void Migrator::registerMigration(std::string identifier, Body body) {
    if (identifier.empty()) throw std::invalid_argument("a migration needs an identifier");
    for (const auto& migration : migrations_)
        if (migration.identifier == identifier)
            throw std::invalid_argument("migration registered twice: " + identifier);
    migrations_.push_back({std::move(identifier), std::move(body)});
}

std::vector<std::string> Migrator::identifiers() const {
    std::vector<std::string> result;
    result.reserve(migrations_.size());
    for (const auto& migration : migrations_) result.push_back(migration.identifier);
    return result;
}

// A missing table means nothing was applied, since apply() creates it. The table name goes into
// the SQL text because SQLite cannot bind names as parameters.
std::vector<std::string> Migrator::appliedIdentifiers(Connection& connection, std::string_view bookkeepingTable) {
    if (!connection.tableExists(bookkeepingTable)) return {};
    return connection.fetchColumn<std::string>("SELECT identifier FROM " + std::string(bookkeepingTable) +
                                               " ORDER BY rowid");
}

void Migrator::migrate(ConnectionPool& pool) const {
    if (migrations_.empty()) return;
    migrate(pool, migrations_.back().identifier);
}

void Migrator::migrate(ConnectionPool& pool, std::string_view lastIdentifier) const {
    auto last = std::find_if(migrations_.begin(), migrations_.end(),
                             [&](const Migration& migration) { return migration.identifier == lastIdentifier; });
    if (last == migrations_.end())
        throw std::invalid_argument("unknown migration: " + std::string(lastIdentifier));

    const auto applied = pool.writeWithoutTransaction([&](Connection& connection) {
        auto list = appliedIdentifiers(connection, bookkeepingTable_);
        return std::set<std::string>(list.begin(), list.end());
    });
    // The range includes `last`: with a, b and c registered, a recorded and b as the target, only
    // b runs.
    for (auto migration = migrations_.begin(); migration != std::next(last); ++migration) {
        if (!applied.contains(migration->identifier)) apply(pool, *migration);
    }
}

void Migrator::apply(ConnectionPool& pool, const Migration& migration) const {
    pool.writeWithoutTransaction([&](Connection& connection) {
        const bool enforced = connection.fetchOne<std::int64_t>("PRAGMA foreign_keys").value_or(0) != 0;
        connection.executeScript("PRAGMA foreign_keys = OFF");
        struct RestoreForeignKeys {
            Connection& connection;
            bool enforced;
            ~RestoreForeignKeys() {
                connection.rollbackQuietly();
                try {
                    if (enforced) connection.executeScript("PRAGMA foreign_keys = ON");
                } catch (...) {
                }
            }
        } restore{connection, enforced};

        connection.inTransaction(Connection::TransactionKind::immediate, [&](Connection& db) {
            // Created inside the transaction, so a failing first migration leaves no empty table
            // behind.
            db.executeScript("CREATE TABLE IF NOT EXISTS " + bookkeepingTable_ +
                             " (identifier TEXT NOT NULL PRIMARY KEY)");
            migration.body(db);
            Statement check = db.prepare("PRAGMA foreign_key_check");
            if (check.step()) {
                Row row = check.row();
                const std::string table = row.isNull(0) ? "" : row.get<std::string>(0);
                const std::string parent = row.isNull(2) ? "" : row.get<std::string>(2);
                throw DatabaseError(SQLITE_CONSTRAINT_FOREIGNKEY,
                                    "migration " + migration.identifier + " left a foreign-key violation in " +
                                        table + " (references " + parent + ")");
            }
            db.execute("INSERT INTO " + bookkeepingTable_ + " (identifier) VALUES (?)", migration.identifier);
        });
    });
}

}  // namespace tessaril::sqlite
