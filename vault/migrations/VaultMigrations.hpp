#pragma once

// The vault database schema. The schema is built by sixty named migrations applied in a fixed order; that
// list of identifiers is part of the on-disk contract (the migrator records the applied ones in
// "schema_migrations"). A database that records an identifier this build does not know was written by a
// newer build and must be refused before anything is changed (checkKnownMigrations). Over the sixty this
// build adds a few tables, indexes and triggers of its own ("schema additions"), applied the same way after
// them and recorded apart in "schema_additions", so that the migration list holds only the sixty.
//
// Every migration runs on the pool's writer in one transaction with foreign keys off and a
// foreign-key check before COMMIT (see vault/sqlite/Migrator.hpp). Connections of the pool must have
// the vector extension registered (registerVectorExtension): migration 5 creates a vec0 table.

#include "vault/sqlite/Migrator.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril {

// The identifiers in application order.
const std::vector<std::string>& vaultMigrationIdentifiers();

// The identifiers of this build's schema additions, in application order.
const std::vector<std::string>& vaultSchemaAdditionIdentifiers();
inline constexpr std::string_view schemaAdditionsTableName = "schema_additions";

// The same identifiers as a set, built once on first use.
const std::set<std::string, std::less<>>& knownMigrationIdentifiers();

// Registers the migrations on `migrator`, in order.
// - `filesURL`: the vault's files folder; migration 12 reads capture dates of the images below it.
// - `setupLanguage`: the interface language code ("en", "zh-Hans", "zh-Hant") when the database file
//   did not exist before this opening, else nothing; migration 60 seeds the guide-setup row from it.
// - `currentLanguageCode`: the current interface language code (L10n::currentLanguageCode); migration
//   40 derives the fallback language of old summary jobs from it. When empty, the setup language is
//   used, else "en".
void registerVaultMigrations(sqlite::Migrator& migrator, const std::filesystem::path& filesURL,
                             std::optional<std::string> setupLanguage,
                             std::function<std::string()> currentLanguageCode = {});

// Registers the schema additions, in order, on a migrator that records them in "schema_additions".
void registerVaultSchemaAdditions(sqlite::Migrator& migrator);

// Earlier versions of this build recorded the schema additions among the migrations: moves any such
// record to "schema_additions", in one transaction (they are not run again). Nothing else is changed.
void adoptRecordedSchemaAdditions(sqlite::Connection& connection);

// Runs on the caller's (read) transaction. Returns the first applied identifier, in the order they
// were recorded, that this build does not know (neither one of the sixty nor one of its additions); nothing when all are known or the database was never
// migrated. Database errors are thrown.
std::optional<std::string> checkKnownMigrations(sqlite::Connection& connection);

}  // namespace tessaril
