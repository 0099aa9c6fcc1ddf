/*
 * Pairs each migration identifier with the function that carries it out, and turns those pairs
 * into closures that a migrator can run later. Two ordered tables are the source for everything
 * else: the identifier lists are built from them on first use, and registration walks them from
 * front to back. Adoption and the check for unknown identifiers compare a database's records with
 * those lists. Adoption has to come before a migrator runs the additions, because an addition
 * still recorded among the migrations would otherwise look unapplied and be run a second time.
 */
#include "vault/migrations/VaultMigrations.hpp"

#include "vault/migrations/MigrationSupport_impl.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace tessaril {
namespace {

using migrations::MigrationBody;

// The view points at a string literal in the tables below, so it stays valid for the whole run and
// can be copied freely.
struct MigrationEntry {
    std::string_view identifier;
    MigrationBody body;
};

// Position decides the order of application, so a new entry belongs at the end. The identifier is
// what databases record: renaming one makes an existing database report its old name as unknown.
// The array size must match the number of entries, since a shorter list still compiles and leaves
// entries with empty identifiers at the end.
constexpr std::array<MigrationEntry, 60> migrationTable = {{
    {"v1-create-items", migrations::migration01},
    {"v2-create-parsing-and-summary-pipeline", migrations::migration02},
    {"v3-use-plain-paragraph-summaries", migrations::migration03},
    {"v4-create-serial-item-processing-queue", migrations::migration04},
    {"v5-create-search-index-and-file-journal", migrations::migration05},
    {"v6-expand-semantic-processing-pipeline", migrations::migration06},
    {"v7-add-summary-to-full-text-index", migrations::migration07},
    {"v8-phase3-parser-organization-and-links", migrations::migration08},
    {"v9-phase3-organization-indexes", migrations::migration09},
    {"v10-create-recoverable-trash", migrations::migration10},
    {"v11-create-importance", migrations::migration11},
    {"v12-add-image-capture-date", migrations::migration12},
    {"v13-add-image-dimensions", migrations::migration13},
    {"v14-create-semantic-links", migrations::migration14},
    {"v15-remove-filename-only-semantic-links", migrations::migration15},
    {"v16-repair-image-dimension-scan-column", migrations::migration16},
    {"v17-create-visual-descriptions", migrations::migration17},
    {"v18-visual-search-and-link-evidence", migrations::migration18},
    {"v19-refocus-media-visual-and-link-input", migrations::migration19},
    {"v20-create-backup-key-state", migrations::migration20},
    {"v21-create-backup-targets", migrations::migration21},
    {"v22-create-backup-inbox", migrations::migration22},
    {"v23-backup-repository-and-change-triggers", migrations::migration23},
    {"v24-add-backup-encrypted-size", migrations::migration24},
    {"v25-track-backup-main-data", migrations::migration25},
    {"v26-graph-node-positions", migrations::migration26},
    {"v27-managed-directories", migrations::migration27},
    {"v28-backup-recovery-gate", migrations::migration28},
    {"v29-backup-committed-manifest-id", migrations::migration29},
    {"v30-backup-staged-item-state", migrations::migration30},
    {"v31-repair-backup-recovery-control-columns", migrations::migration31},
    {"v32-file-browser-manual-order", migrations::migration32},
    {"v33-recursive-directory-size-cache", migrations::migration33},
    {"v34-create-share-packages", migrations::migration34},
    {"v35-share-lifecycle-and-public-credentials", migrations::migration35},
    {"v36-share-access-history", migrations::migration36},
    {"v37-rotate-share-ip-buckets", migrations::migration37},
    {"v38-reset-share-ip-digests", migrations::migration38},
    {"v39-item-localized-properties", migrations::migration39},
    {"v40-localized-summary-queue", migrations::migration40},
    {"v41-localized-visual-queue", migrations::migration41},
    {"v42-rebuild-localized-search-text", migrations::migration42},
    {"v43-embedding-source-provenance", migrations::migration43},
    {"v44-retire-legacy-item-summaries", migrations::migration44},
    {"v45-retire-legacy-visual-text", migrations::migration45},
    {"v46-visual-job-timeout", migrations::migration46},
    {"v47-visual-job-timeout-90-seconds", migrations::migration47},
    {"v48-dependency-artifact-locations", migrations::migration48},
    {"v49-pdf-reading-assistant", migrations::migration49},
    {"v50-analytics-error-codes", migrations::migration50},
    {"v51-speech-voices", migrations::migration51},
    {"v52-backup-key-missing", migrations::migration52},
    {"v53-document-tab-session", migrations::migration53},
    {"v54-semantic-link-exclusions", migrations::migration54},
    {"v55-share-access-transfer-metrics", migrations::migration55},
    {"v56-graph-collections", migrations::migration56},
    {"v57-voice-transcript-and-playback-preferences", migrations::migration57},
    {"v58-document-reading-progress", migrations::migration58},
    {"v59-file-usage", migrations::migration59},
    {"v60-bundled-user-guides", migrations::migration60},
}};

// This build's own additions over the sixty (a table, indexes, faster triggers with the same effects),
// recorded apart so that the migration list stays the sixty of the on-disk contract.
constexpr std::array<MigrationEntry, 6> additionTable = {{
    {"v61-full-text-row-ids", migrations::migration61},
    {"v62-processing-claim-index", migrations::migration62},
    {"v63-folder-size-triggers-by-folder-path", migrations::migration63},
    {"v64-folder-path-positions", migrations::migration64},
    {"v65-summary-backlog-index", migrations::migration65},
    {"v66-processing-model-wait-index", migrations::migration66},
}};

}  // namespace

// Built on the first call from the table, so the two can't drift apart. The returned reference
// stays valid until the program exits, and the language guarantees that concurrent first calls
// build the list once.
const std::vector<std::string>& vaultMigrationIdentifiers() {
    static const std::vector<std::string> identifiers = [] {
        std::vector<std::string> list;
        for (const auto& entry : migrationTable) list.emplace_back(entry.identifier);
        return list;
    }();
    return identifiers;
}

const std::vector<std::string>& vaultSchemaAdditionIdentifiers() {
    static const std::vector<std::string> identifiers = [] {
        std::vector<std::string> list;
        for (const auto& entry : additionTable) list.emplace_back(entry.identifier);
        return list;
    }();
    return identifiers;
}

// Holds the sixty alone, so a caller that also accepts additions has to look those up separately.
// The transparent comparator lets a string view be looked up without making a string first.
const std::set<std::string, std::less<>>& knownMigrationIdentifiers() {
    // Taking begin and end from two calls works only because both return a reference to the same
    // static vector; with a return by value the iterators would belong to different vectors.
    static const std::set<std::string, std::less<>> known(vaultMigrationIdentifiers().begin(),
                                                          vaultMigrationIdentifiers().end());
    return known;
}

// Nothing is applied here: each closure runs its body when the migrator calls it. The language
// function is likewise only stored, not called, during registration.
void registerVaultMigrations(sqlite::Migrator& migrator, const std::filesystem::path& filesURL,
                             std::optional<std::string> setupLanguage,
                             std::function<std::string()> currentLanguageCode) {
    // One context is shared by all sixty closures. Each holds a shared pointer to it, so the
    // context outlives this function for as long as the migrator keeps any closure.
    auto context = std::make_shared<const migrations::MigrationContext>(
        migrations::MigrationContext{filesURL, std::move(setupLanguage), std::move(currentLanguageCode)});
    for (const auto& entry : migrationTable) {
        migrator.registerMigration(std::string(entry.identifier),
                                   [context, body = entry.body](sqlite::Connection& connection) {
                                       body(connection, *context);
                                   });
    }
}

void registerVaultSchemaAdditions(sqlite::Migrator& migrator) {
    // The bodies of 61 to 66 ignore their context, so a default one is enough. An addition that
    // reads the files folder or a language would need real values passed in here.
    const auto context = std::make_shared<const migrations::MigrationContext>();
    for (const auto& entry : additionTable) {
        migrator.registerMigration(std::string(entry.identifier),
                                   [context, body = entry.body](sqlite::Connection& connection) {
                                       body(connection, *context);
                                   });
    }
}

void adoptRecordedSchemaAdditions(sqlite::Connection& connection) {
    // A database that has never been migrated has no bookkeeping table, and so nothing to move.
    if (!connection.tableExists(sqlite::Migrator::bookkeepingTableName)) return;
    const auto applied = sqlite::Migrator::appliedIdentifiers(connection);
    const auto& additions = vaultSchemaAdditionIdentifiers();
    std::vector<std::string> recorded;
    // Keeps the order in which the identifiers were applied; those of the sixty are skipped and
    // stay where they are.
    for (const auto& identifier : applied)
        if (std::find(additions.begin(), additions.end(), identifier) != additions.end()) recorded.push_back(identifier);
    // Once the records have moved, later openings end here without starting a write transaction or
    // creating the table.
    if (recorded.empty()) return;
    // Both tables change together or not at all. If a delete were kept without its insert, v61
    // would be recorded nowhere, and running it again would fail on creating item_fts_rows, which
    // already exists.
    connection.inTransaction(sqlite::Connection::TransactionKind::immediate, [&](sqlite::Connection& db) {
        db.executeScript(std::string("CREATE TABLE IF NOT EXISTS ") + std::string(schemaAdditionsTableName) +
                         " (identifier TEXT NOT NULL PRIMARY KEY)");
        for (const auto& identifier : recorded) {
            // An identifier already present in the additions table is left as it is, and the old
            // record is still deleted below, so a duplicate doesn't abort the move.
            db.execute("INSERT OR IGNORE INTO " + std::string(schemaAdditionsTableName) + " (identifier) VALUES (?)",
                       identifier);
            db.execute("DELETE FROM schema_migrations WHERE identifier = ?", identifier);
        }
    });
}

// Only reads, so it can run before anything in the database is changed. It accepts additions
// recorded among the migrations, and therefore gives the same answer before and after adoption.
std::optional<std::string> checkKnownMigrations(sqlite::Connection& connection) {
    // Looks for the table first, because selecting from a missing one is an SQL error rather than
    // an empty result. The nested optional separates no row from a null value, and both count as
    // absent.
    const auto exists = connection.fetchOne<std::optional<std::int64_t>>(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", sqlite::Migrator::bookkeepingTableName);
    if (!exists || !*exists) return std::nullopt;
    // Row order makes the result the earliest unknown record. With v1-create-items,
    // v61-full-text-row-ids and then an unlisted v67 name recorded, the first two pass and the v67
    // name is returned.
    const auto applied =
        connection.fetchColumn<std::string>("SELECT identifier FROM schema_migrations ORDER BY rowid");
    const auto& known = knownMigrationIdentifiers();
    const auto& additions = vaultSchemaAdditionIdentifiers();
    // This build's own additions, recorded there by its earlier versions, are known (they move apart).
    for (const auto& identifier : applied)
        if (!known.contains(identifier) && std::find(additions.begin(), additions.end(), identifier) == additions.end())
            return identifier;
    return std::nullopt;
}

}  // namespace tessaril
