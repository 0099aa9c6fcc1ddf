#pragma once

// Named schema migrations applied in registration order. The identifiers of applied migrations are
// recorded, in application order, in the table "schema_migrations" (column "identifier"); a database
// is brought forward by running exactly the migrations it has not recorded.
//
// Each migration runs on the pool's writer in a transaction of its own together with the recording
// of its identifier. Foreign-key enforcement is off while its body runs (SQLite only changes that
// setting outside a transaction); before COMMIT the whole database is checked with
// `PRAGMA foreign_key_check` and a violation fails the migration. A failing migration rolls back
// alone: the ones before it stay applied.

#include "vault/sqlite/ConnectionPool.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::sqlite {

class Migrator {
public:
    static constexpr std::string_view bookkeepingTableName = "schema_migrations";

    // `bookkeepingTable`: where the applied identifiers are recorded (a plain SQL name).
    explicit Migrator(std::string bookkeepingTable = std::string(bookkeepingTableName))
        : bookkeepingTable_(std::move(bookkeepingTable)) {}

    using Body = std::function<void(Connection&)>;

    // Registers a migration after those already registered. Throws std::invalid_argument on a
    // duplicate or empty identifier.
    void registerMigration(std::string identifier, Body body);

    // The registered identifiers, in order.
    std::vector<std::string> identifiers() const;

    // Applies every registered migration that is not recorded yet.
    void migrate(ConnectionPool& pool) const;
    // Applies the unrecorded migrations up to and including `lastIdentifier` (which must be registered).
    void migrate(ConnectionPool& pool, std::string_view lastIdentifier) const;

    // The recorded identifiers in application order; empty when the database was never migrated.
    static std::vector<std::string> appliedIdentifiers(Connection& connection,
                                                       std::string_view bookkeepingTable = bookkeepingTableName);

private:
    struct Migration {
        std::string identifier;
        Body body;
    };
    void apply(ConnectionPool& pool, const Migration& migration) const;

    std::string bookkeepingTable_;
    std::vector<Migration> migrations_;
};

}  // namespace tessaril::sqlite
