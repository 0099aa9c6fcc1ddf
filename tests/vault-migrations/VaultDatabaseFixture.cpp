/*
 * Opens a SQLite database in a test folder, brings its schema to a chosen stage and fills in item
 * rows. The constructor only prepares the folder and the pool, so a test must migrate before it
 * can insert anything. migrateThrough stops after a given migration, so that old data can be set
 * up, and migrateRest then goes on to the final schema. All of them work on the same pool.
 */
#include "tests/vault-migrations/VaultDatabaseFixture.hpp"

#include "vault/migrations/VaultMigrations.hpp"
#include "vault/migrations/VectorExtension.hpp"

#include <algorithm>
#include <filesystem>

namespace tessaril::test {

VaultDatabaseTest::VaultDatabaseTest() : folder_("vault-migrations") {
    std::filesystem::create_directories(filesURL());
    sqlite::PoolConfiguration configuration;
    configuration.label = "Tessaril";
    // These settings belong to a connection and not to the database file, so each pooled
    // connection needs them. A failed extension setup throws before the connection is used.
    configuration.prepareConnection = [](sqlite::Connection& connection) {
        const int result = registerVectorExtension(connection.handle());
        if (result != 0) throw sqlite::DatabaseError(result, "无法初始化 sqlite-vec");
        connection.executeScript("PRAGMA foreign_keys = ON");
        connection.executeScript("PRAGMA busy_timeout = 5000");
    };
    pool_ = std::make_unique<sqlite::ConnectionPool>(folder_.path() / "index.sqlite", std::move(configuration));
}

sqlite::Migrator VaultDatabaseTest::migrator(std::optional<std::string> setupLanguage, std::string currentLanguage) {
    sqlite::Migrator result;
    registerVaultMigrations(result, filesURL(), std::move(setupLanguage),
                            [currentLanguage] { return currentLanguage; });
    return result;
}

// Counts migrations from 1, so 1 stops after the first. Numbers outside the list make at() throw.
void VaultDatabaseTest::migrateThrough(int last, std::optional<std::string> setupLanguage) {
    migrator(std::move(setupLanguage)).migrate(*pool_, vaultMigrationIdentifiers().at(last - 1));
}

void VaultDatabaseTest::migrateRest(std::optional<std::string> setupLanguage, std::string currentLanguage) {
    migrator(std::move(setupLanguage), std::move(currentLanguage)).migrate(*pool_);
    // The additions are recorded in a table of their own and run after the main migrations, whose
    // tables must exist by then.
    sqlite::Migrator additions{std::string(schemaAdditionsTableName)};
    registerVaultSchemaAdditions(additions);
    additions.migrate(*pool_);
}

// The extra values are SQL expressions, not bound values, so text needs its own quotes, as in
// "'why'".
void VaultDatabaseTest::insertItem(const std::string& id, const std::string& managedPath,
                                   const std::vector<std::pair<std::string, std::string>>& extra) {
    const auto slash = managedPath.rfind('/');
    const std::string name = slash == std::string::npos ? managedPath : managedPath.substr(slash + 1);
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    std::vector<std::pair<std::string, std::string>> columns = {
        {"id", "?1"}, {"name", "?2"}, {"file_extension", "?3"}, {"managed_path", "?4"}, {"path_key", "lower(?4)"},
        {"discovery_source", "'finder'"}, {"imported_at", "1000"}, {"updated_at", "1000"}};
    // An extra column replaces the default of the same name, since an INSERT must not list a
    // column twice.
    for (const auto& [column, value] : extra) {
        auto existing = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.first == column; });
        if (existing != columns.end())
            existing->second = value;
        else
            columns.emplace_back(column, value);
    }
    std::string names, values;
    for (const auto& [column, value] : columns) {
        names += (names.empty() ? "" : ", ") + column;
        values += (values.empty() ? "" : ", ") + value;
    }
    run("INSERT INTO items (" + names + ") VALUES (" + values + ")", id, name, extension, managedPath);
}

}  // namespace tessaril::test
