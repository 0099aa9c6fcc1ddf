/*
 * Builds a plaintext SQLite manifest in a private work folder, checks it against the vault and the
 * list of containers, and seals it into the repository. buildManifestDatabase attaches the vault
 * as "source", copies the tables named by recoveryTableSpecs and then adjusts the copies to what
 * the containers really hold. Bridging and pruning go the other way: they decrypt the published
 * manifest into the work folder to learn which container paths it still references. In these flows
 * the SQLite connection is closed before the work file is sealed or removed, and scope guards
 * delete the plaintext on each exit.
 */
#include "backup/Manifest.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "backup/EncryptedContainer.hpp"
#include "backup/FileIO.hpp"
#include "backup/Repository.hpp"
#include "platform/Clock.hpp"
#include "platform/Uuid.hpp"
#include "vault/files/ManagedPaths.hpp"

namespace tessaril::backup {

namespace fs = std::filesystem;

namespace {

using Case = DWEncryptedContainerError::Case;

// Filter for rows that hang on one item. It names the schema "source", so it works only while the
// vault is attached under that name.
constexpr const char* live = "item_id IN (SELECT id FROM source.items WHERE trashed_at IS NULL)";
// A link needs both ends: if A points to B and B is in the trash, the row is left out, because its
// target would be missing from recovery_items.
constexpr const char* bothLive =
    "source_item_id IN (SELECT id FROM source.items WHERE trashed_at IS NULL) AND target_item_id IN (SELECT id FROM "
    "source.items WHERE trashed_at IS NULL)";

// Build times are whole milliseconds, rounded to the nearest one.
std::int64_t nowMilliseconds() { return platform::roundedEpochMilliseconds(platform::systemClock().now()); }
// Whole seconds with the fraction cut off, so 12.9 becomes 12. This is the time given to seal,
// while the manifest's own times are in milliseconds.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Names the tables that a manifest may lack without failing verifyRecoveryTables, provided the
// vault has no rows for them.
bool isOptionalTable(const std::string& name) {
    static const std::set<std::string> optional = {
        "recovery_semantic_link_exclusions", "recovery_graph_groups",      "recovery_graph_item_placements",
        "recovery_graph_node_positions",     "recovery_graph_camera_state", "recovery_item_importance"};
    return optional.count(name) > 0;
}

// Construct this only after the ATTACH has succeeded. SQLite refuses to detach inside an open
// transaction, so the transaction must end before this scope does. Errors are swallowed because
// the destructor may run while another exception is unwinding, where a second one would end the
// process.
struct Detach {
    sqlite::Connection& connection;
    ~Detach() {
        try {
            connection.execute("DETACH DATABASE source");
        } catch (...) {
        }
    }
};

}  // namespace

// The single description of what is copied, used both to create the tables and to verify them. The
// items entry must stay first, since itemSignatureColumns reads index 0. A column list serves the
// vault table and its copy alike, so the names must exist in both; the filter "1" keeps all rows.
const std::vector<RecoveryTableSpec>& recoveryTableSpecs() {
    static const std::vector<RecoveryTableSpec> tables = {
        {"recovery_items", "items",
         "id, item_kind, resource_kind, name, file_extension, uti, mime_type, size_bytes, managed_path, path_key, "
         "original_path, placement_kind, discovery_source, content_version, file_created_at, file_modified_at, imported_at, "
         "updated_at, meaning, meaning_updated_at, favorite, captured_at, pixel_width, pixel_height, views, last_opened_at",
         "trashed_at IS NULL"},
        {"recovery_directories", "managed_directories", "id, parent_id, managed_path, path_key, created_at, updated_at",
         "is_present = 1"},
        {"recovery_tags", "tags", "id, name, normalized_name, created_at", "1"},
        {"recovery_item_tags", "item_tags", "item_id, tag_id, created_at", live},
        {"recovery_links", "links", "id, source_item_id, target_item_id, link_kind, created_at", bothLive},
        {"recovery_semantic_link_exclusions", "semantic_link_exclusions", "source_item_id, target_item_id, created_at", bothLive},
        {"recovery_graph_groups", "graph_groups", "id, name, x, y, created_at, updated_at", "1"},
        {"recovery_graph_item_placements", "graph_item_placements", "item_id, location, group_id, sort_key, updated_at", live},
        {"recovery_graph_node_positions", "graph_node_positions", "item_id, x, y", live},
        {"recovery_graph_camera_state", "graph_camera_state", "id, x, y, scale", "1"},
        {"recovery_item_importance", "item_importance", "item_id, raw_score, algorithm_version, computed_revision, computed_at",
         live},
        {"recovery_speech_voices", "speech_voices",
         "id, display_name, normalized_name, is_user_named, audio_relative_path, audio_sha256, recording_language, "
         "prompt_text, prompt_version, duration_ms, audio_data, created_at, updated_at, reference_text, voice_speed, "
         "voice_pause",
         "1"},
        {"recovery_speech_voice_settings", "speech_voice_settings", "id, selected_voice_id", "1"},
    };
    return tables;
}

std::string itemSignatureColumns() {
    std::string result;
    std::string column;
    // The added comma makes the loop flush the last column too; without it the final name would
    // stay in the buffer and be lost.
    const std::string list = std::string(recoveryTableSpecs()[0].columns) + ",";
    for (char c : list) {
        if (c != ',') {
            column.push_back(c);
            continue;
        }
        const auto first = column.find_first_not_of(" \t\n");
        const auto last = column.find_last_not_of(" \t\n");
        // Trimming removes the blanks between the joined string literals. For "id, views,
        // meaning," the passes yield id, skip views and append meaning, giving "id, meaning".
        const std::string name = first == std::string::npos ? "" : column.substr(first, last - first + 1);
        column.clear();
        if (name.empty() || name == "views" || name == "last_opened_at") continue;
        if (!result.empty()) result += ", ";
        result += name;
    }
    return result;
}

// Expects the vault attached as "source" and none of the recovery tables present yet, as a plain
// CREATE TABLE fails on an existing one.
void createRecoveryTables(sqlite::Connection& manifest) {
    for (const auto& table : recoveryTableSpecs()) {
        // WHERE 0 selects no rows, so this creates just the columns, in list order, and the INSERT
        // below can fill them by position. CREATE TABLE AS carries over no keys or constraints
        // from the vault.
        manifest.executeScript(std::string("CREATE TABLE ") + table.recoveryTable + " AS SELECT " + table.columns +
                               " FROM source." + table.vaultTable + " WHERE 0");
        manifest.executeScript(std::string("INSERT INTO ") + table.recoveryTable + " SELECT " + table.columns + " FROM source." +
                               table.vaultTable + " WHERE " + table.filter);
    }
    // These indexes restore the uniqueness that the copied tables lost, and creating one fails if
    // the copied rows hold a duplicate. recovery_items has none on path_key, where
    // describeBackedUpStates may later put back an older path.
    manifest.executeScript(
        "CREATE UNIQUE INDEX recovery_items_id_idx ON recovery_items(id);"
        "CREATE UNIQUE INDEX recovery_directories_id_idx ON recovery_directories(id);"
        "CREATE UNIQUE INDEX recovery_directories_path_idx ON recovery_directories(path_key);"
        "CREATE UNIQUE INDEX recovery_tags_id_idx ON recovery_tags(id);"
        "CREATE UNIQUE INDEX recovery_item_tags_id_idx ON recovery_item_tags(item_id, tag_id);"
        "CREATE UNIQUE INDEX recovery_links_id_idx ON recovery_links(id);");
}

void verifyRecoveryTables(sqlite::Connection& manifest) {
    for (const auto& table : recoveryTableSpecs()) {
        const std::string name = table.recoveryTable;
        const bool exists = manifest.fetchOne<std::int64_t>(
                                        "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?", name)
                                .has_value();
        // A missing speech table is accepted whatever the vault holds, unlike the optional tables
        // below.
        if (!exists && name.rfind("recovery_speech_", 0) == 0) continue;
        const std::string vaultRows = std::string("SELECT ") + table.columns + " FROM source." + table.vaultTable + " WHERE " + table.filter;
        // A missing optional table passes only if the vault has no rows that belong in it;
        // otherwise the manifest would silently lack data. A missing table that is not optional
        // runs into the comparison and fails there as an SQL error.
        if (!exists && isOptionalTable(name)) {
            const auto count = manifest.fetchOne<std::int64_t>("SELECT count(*) FROM (" + vaultRows + ")");
            if (count.value_or(0) != 0) throw DWEncryptedContainerError(Case::invalidContainer);
            continue;
        }
        const std::string manifestRows = std::string("SELECT ") + table.columns + " FROM main." + table.recoveryTable;
        // EXCEPT is needed in both directions. With tags a and b in the vault and a and c in the
        // manifest, the first query finds b and the second finds c; one direction alone would
        // overlook surplus rows. EXCEPT also treats two NULLs as equal, which a comparison with =
        // would not.
        for (const auto& sql : {"SELECT count(*) FROM (" + vaultRows + " EXCEPT " + manifestRows + ")",
                                "SELECT count(*) FROM (" + manifestRows + " EXCEPT " + vaultRows + ")"})
            if (manifest.fetchOne<std::int64_t>(sql).value_or(0) != 0) throw DWEncryptedContainerError(Case::invalidContainer);
    }
}

namespace {

// A live item whose file the pass could not back up (or has not yet) is described as it was backed up: an
// item without a container is left out with the rows that hang on it, an item with an older container
// keeps that container's version, size and path. The manifest then restores what it holds, and the full
// check's comparison with the vault shows that it is behind.
void describeBackedUpStates(sqlite::Connection& c, const std::vector<BackupManifestEntry>& entries) {
    // Evaluated afresh in each statement that uses it: the items copied from the vault for which
    // manifest_items has no container row.
    const std::string without = "(SELECT id FROM main.recovery_items WHERE id NOT IN (SELECT item_id FROM main.manifest_items))";
    for (const auto& [table, columns] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"recovery_item_tags", {"item_id"}},
             {"recovery_links", {"source_item_id", "target_item_id"}},
             {"recovery_semantic_link_exclusions", {"source_item_id", "target_item_id"}},
             {"recovery_graph_item_placements", {"item_id"}},
             {"recovery_graph_node_positions", {"item_id"}},
             {"recovery_item_importance", {"item_id"}}}) {
        if (!c.fetchOne<std::int64_t>("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?", table)) continue;
        for (const auto& column : columns) c.execute("DELETE FROM main." + table + " WHERE " + column + " IN " + without);
    }
    // Must come after the dependent rows are deleted. The subquery reads recovery_items itself, so
    // once these items are gone it finds nothing and their tags and links would be left behind.
    c.execute("DELETE FROM main.recovery_items WHERE id IN " + without);
    // Numbered parameters let five bound values serve eight places. If the vault is at version 4
    // but the container holds version 3, the row goes back to 3 with that container's size and
    // path. path_key is not compared because it is derived from managed_path.
    auto update = c.prepare(
        "UPDATE main.recovery_items SET content_version = ?1, size_bytes = ?2, managed_path = ?3, path_key = ?4 WHERE id = ?5"
        " AND (content_version <> ?1 OR size_bytes <> ?2 OR managed_path <> ?3)");
    for (const auto& entry : entries) {
        update.bindAll(entry.contentVersion, entry.plaintextSize, entry.managedPath, pathKey(entry.managedPath), entry.itemID);
        update.run();
        update.reset();
    }
}

}  // namespace

BackupManifestCommit buildManifestDatabase(sqlite::Connection& manifest, const fs::path& vaultDatabase,
                                           const BackupRepositoryIdentity& identity,
                                           const std::vector<BackupManifestEntry>& entries) {
    manifest.execute("ATTACH DATABASE ? AS source", vaultDatabase.string());
    Detach detach{manifest};
    BackupManifestCommit commit;
    commit.id = platform::randomUUID();
    // The first value_or covers a missing row and the second a NULL revision; both end as 0. The
    // revision is read before the rows are copied, so a vault change in between leaves the earlier
    // revision recorded.
    commit.sourceRevision = manifest.fetchOne<std::optional<std::int64_t>>(
                                        "SELECT revision FROM source.backup_data_revision WHERE id = 1")
                                .value_or(std::nullopt)
                                .value_or(0);
    commit.committedAt = nowMilliseconds();
    manifest.executeScript(
        "CREATE TABLE manifest_metadata (id INTEGER PRIMARY KEY CHECK (id = 1), format_version INTEGER NOT NULL,"
        " repository_id TEXT NOT NULL, vault_id TEXT NOT NULL, key_id TEXT NOT NULL, generated_at INTEGER NOT NULL,"
        " commit_id TEXT NOT NULL, source_revision INTEGER NOT NULL, item_count INTEGER NOT NULL,"
        " directory_count INTEGER NOT NULL, tag_count INTEGER NOT NULL, link_count INTEGER NOT NULL);"
        "CREATE TABLE manifest_items (item_id TEXT PRIMARY KEY NOT NULL, content_version INTEGER NOT NULL,"
        " managed_path TEXT NOT NULL, encrypted_path TEXT NOT NULL, plaintext_size INTEGER NOT NULL,"
        " encrypted_size INTEGER NOT NULL, plaintext_sha256 BLOB NOT NULL, updated_at INTEGER NOT NULL);"
        "CREATE INDEX manifest_items_path_idx ON manifest_items(managed_path);"
        "CREATE INDEX manifest_items_version_idx ON manifest_items(item_id, content_version);");
    // These counts use the same filters as the recovery tables but are taken from the vault,
    // before describeBackedUpStates removes anything. link_count can therefore exceed the rows
    // left in recovery_links.
    const auto directories =
        manifest.fetchOne<std::optional<std::int64_t>>("SELECT count(*) FROM source.managed_directories WHERE is_present = 1")
            .value_or(std::nullopt)
            .value_or(0);
    const auto tags = manifest.fetchOne<std::optional<std::int64_t>>("SELECT count(*) FROM source.tags").value_or(std::nullopt).value_or(0);
    const auto links = manifest.fetchOne<std::optional<std::int64_t>>(
                                   std::string("SELECT count(*) FROM source.links WHERE ") + bothLive)
                           .value_or(std::nullopt)
                           .value_or(0);
    // One transaction makes the copies come from a single state of the vault; otherwise links from
    // one moment could meet items from another. The order inside matters too:
    // describeBackedUpStates needs both manifest_items and the recovery tables filled.
    manifest.inTransaction(sqlite::Connection::TransactionKind::immediate, [&](sqlite::Connection& c) {
        c.execute(
            "INSERT INTO manifest_metadata (id, format_version, repository_id, vault_id, key_id, generated_at, commit_id,"
            " source_revision, item_count, directory_count, tag_count, link_count) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            manifestFormatVersion, identity.repositoryID, identity.vaultID, identity.keyID, commit.committedAt, commit.id,
            commit.sourceRevision, static_cast<std::int64_t>(entries.size()), directories, tags, links);
        auto insert = c.prepare(
            "INSERT INTO manifest_items (item_id, content_version, managed_path, encrypted_path, plaintext_size,"
            " encrypted_size, plaintext_sha256, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        for (const auto& entry : entries) {
            insert.bindAll(entry.itemID, entry.contentVersion, entry.managedPath, entry.encryptedPath, entry.plaintextSize,
                           entry.encryptedSize, sqlite::Blob(entry.plaintextSHA256), entry.updatedAt);
            insert.run();
            insert.reset();
        }
        createRecoveryTables(c);
        describeBackedUpStates(c, entries);
    });
    // Read after the transaction, so an entry whose item has been trashed since the copy is
    // refused as well. The set hides the filter string of the same name from here on.
    const auto liveIDs = manifest.fetchColumn<std::string>("SELECT id FROM source.items WHERE trashed_at IS NULL");
    const std::set<std::string> live(liveIDs.begin(), liveIDs.end());
    for (const auto& entry : entries)
        if (!live.count(entry.itemID)) throw DWEncryptedContainerError(Case::invalidContainer);
    // Counts items whose copied version, path or size still disagrees with the container's row.
    const auto differing = manifest.fetchOne<std::optional<std::int64_t>>(
        "SELECT count(*) FROM main.recovery_items i JOIN manifest_items m ON m.item_id = i.id WHERE"
        " i.content_version <> m.content_version OR i.managed_path <> m.managed_path OR i.size_bytes <> m.plaintext_size");
    // Equal counts show that no entry lacks its recovery_items row: three entries with two rows
    // fail. The fallback -1 can never equal a list size, so a count that returns nothing is
    // refused too.
    const auto rows = manifest.fetchOne<std::int64_t>("SELECT count(*) FROM main.recovery_items").value_or(-1);
    if (differing.value_or(std::nullopt).value_or(0) != 0 || rows != static_cast<std::int64_t>(entries.size()))
        throw DWEncryptedContainerError(Case::invalidContainer);
    return commit;
}

fs::path manifestWorkFolder(const fs::path& vaultMetadata) {
    const fs::path root = backupWorkRoot(vaultMetadata);
    const fs::path folder = root / "manifest-work";
    // create_directories leaves an existing folder's mode alone and subjects a new one to the
    // umask, so the mode is set explicitly on each call. Failing to restrict the inner folder is
    // an error because decrypted manifests are written there.
    fs::create_directories(folder);
    ::chmod(root.c_str(), 0700);
    if (::chmod(folder.c_str(), 0700) != 0) throwErrno("chmod", folder);
    return folder;
}

namespace {

// Deletes a plaintext work database when its scope ends, also on an exception. Declare it before
// the connection that uses the file, so that the connection closes first.
struct WorkDatabase {
    fs::path path;
    ~WorkDatabase() { removeSQLiteFiles(path); }
};

}  // namespace

// Nothing in the repository changes until the seal at the end. If the build refuses the entries,
// the exception leaves the published manifest as it was and the work file is deleted.
BackupManifestCommit publishManifest(const std::vector<BackupManifestEntry>& entries, const fs::path& repository,
                                     const fs::path& vaultMetadata, std::span<const std::uint8_t> masterKey,
                                     const BackupRepositoryIdentity& identity) {
    const fs::path work = manifestWorkFolder(vaultMetadata);
    WorkDatabase database{work / ("manifest-" + platform::randomUUIDUppercase() + ".sqlite")};
    // Creates the file with owner-only access before SQLite writes any plaintext to it, and closes
    // the descriptor at once. An empty file is a valid empty database.
    createExclusive(database.path, 0600).reset();
    BackupManifestCommit commit;
    {
        // The inner scope closes the connection before sealing, so the sealed file holds the
        // finished database and no writer is left on it.
        sqlite::Connection connection(database.path, sqlite::Connection::OpenMode::readWrite);
        commit = buildManifestDatabase(connection, vaultMetadata / "index.sqlite", identity, entries);
    }
    const fs::path destination = repository / manifestRelativePath;
    ensureNoLinkedPath(destination.parent_path(), repository);
    DWEncryptedContainer::seal(database.path, destination, "manifest", nowSeconds(), masterKey);
    return commit;
}

std::optional<std::string> bridgeCommittedContainer(const std::string& encryptedPath, const fs::path& repository,
                                                    const fs::path& vaultMetadata, std::span<const std::uint8_t> masterKey) {
    const fs::path manifest = repository / manifestRelativePath;
    struct stat info {};
    // Without a published manifest no row can depend on the container, so there is nothing to
    // preserve.
    if (::lstat(manifest.c_str(), &info) != 0) return std::nullopt;
    const fs::path work = manifestWorkFolder(vaultMetadata);
    WorkDatabase copy{work / ("bridge-" + platform::randomUUIDUppercase() + ".sqlite")};
    DWEncryptedContainer::open(manifest, copy.path, masterKey);
    // The copy, removed on every exit but the successful re-seal.
    struct RemoveUnlessKept {
        std::optional<fs::path> path;
        bool keep = false;
        ~RemoveUnlessKept() {
            if (path && !keep) removeQuietly(*path);
        }
    } made;
    const std::string name = "metadata/staging/" + platform::randomUUID() + ".tlenc";
    {
        sqlite::Connection connection(copy.path, sqlite::Connection::OpenMode::readWrite);
        struct Row {
            std::string itemID, encryptedPath;
            sqlite::Blob digest;
            std::int64_t size, version;
        };
        std::optional<Row> row;
        {
            // The statement lives in its own block and is finalized before the same connection
            // updates the table.
            auto statement = connection.prepare(
                "SELECT item_id, encrypted_path, plaintext_sha256, plaintext_size, content_version\n"
                "FROM manifest_items WHERE encrypted_path = ?");
            statement.bindAll(encryptedPath);
            if (statement.step()) {
                const auto r = statement.row();
                row = Row{r.get<std::string>(0), r.get<std::string>(1), r.get<sqlite::Blob>(2), r.get<std::int64_t>(3),
                          r.get<std::int64_t>(4)};
            }
        }
        // No row names this path, so overwriting the container takes nothing away from the
        // published manifest.
        if (!row) return std::nullopt;
        const fs::path source = resolveRepositoryPath(row->encryptedPath, repository);
        if (::lstat(source.c_str(), &info) != 0) return std::nullopt;
        const fs::path target = resolveRepositoryPath(name, repository);
        ensureNoLinkedPath(target.parent_path(), repository.parent_path());
        fs::create_directories(target.parent_path());
        // Set before the copy starts, so a copy that breaks off halfway is removed too.
        made.path = target;
        fs::copy_file(source, target);
        bool verified = false;
        // An exception while opening the copy counts as a failed verification and leads to the
        // nullopt return below, instead of stopping the caller.
        try {
            const auto opened = DWEncryptedContainer::open(target, std::nullopt, masterKey);
            // The sign is tested before the cast, since a stored size of -1 would turn into
            // 18446744073709551615. The digest ties the copy to the exact content the row
            // describes, not just to its item and version.
            verified = opened.metadata.itemID == row->itemID && opened.metadata.contentVersion == row->version &&
                       row->size >= 0 && opened.metadata.originalSize == static_cast<std::uint64_t>(row->size) &&
                       sqlite::Blob(opened.plaintextSHA256.begin(), opened.plaintextSHA256.end()) == row->digest;
        } catch (const std::exception&) {
        }
        // A copy that does not match its row is no bridge: the item's container is overwritten anyway.
        if (!verified) return std::nullopt;
        // Changes only the decrypted work copy; the published manifest keeps naming the old path
        // until the seal below.
        connection.execute("UPDATE manifest_items SET encrypted_path = ? WHERE item_id = ?", name, row->itemID);
    }
    // By now the copy exists and has been verified, so the new manifest never points at a
    // container that is still to be written.
    DWEncryptedContainer::seal(copy.path, manifest, "manifest", nowSeconds(), masterKey);
    // Set only after sealing has returned. If seal throws, the guard deletes the copy.
    made.keep = true;
    return name;
}

namespace {

// Deletes the UUID-named containers of the staging folder that `referenced` does not name.
void removeUnreferencedBridges(const fs::path& staging, const std::set<std::string>& referenced) {
    for (const auto& entry : fs::directory_iterator(staging)) {
        struct stat entryInfo {};
        // lstat does not follow links, so a symbolic link is seen as such and skipped by the
        // regular-file test.
        if (::lstat(entry.path().c_str(), &entryInfo) != 0) throwErrno("lstat", entry.path());
        if (!S_ISREG(entryInfo.st_mode)) continue;
        if (entry.path().extension() != ".tlenc") continue;
        if (!platform::isUUID(entry.path().stem().string())) continue;
        // The key is rebuilt in the form the manifest stores, "metadata/staging/" plus the file
        // name, because the set compares whole strings.
        if (referenced.count("metadata/staging/" + entry.path().filename().string())) continue;
        if (::unlink(entry.path().c_str()) != 0) throwErrno("unlink", entry.path());
    }
}

}  // namespace

void pruneStagingContainers(const fs::path& repository, const fs::path& vaultMetadata, std::span<const std::uint8_t> masterKey) {
    const fs::path manifest = repository / manifestRelativePath;
    const fs::path staging = repository / "metadata/staging";
    struct stat info {};
    // With no manifest, nothing can be judged unreferenced, so the staging folder is left alone.
    if (::lstat(manifest.c_str(), &info) != 0 || ::lstat(staging.c_str(), &info) != 0) return;
    ensureNoLinkedPath(staging, repository.parent_path());
    const fs::path work = manifestWorkFolder(vaultMetadata);
    WorkDatabase copy{work / ("staging-scan-" + platform::randomUUIDUppercase() + ".sqlite")};
    // Deletion comes last: an exception here or while reading the references leaves all staged
    // containers in place.
    DWEncryptedContainer::open(manifest, copy.path, masterKey);
    std::set<std::string> referenced;
    {
        sqlite::Connection connection = openManifestForReading(copy.path);
        for (auto& path : connection.fetchColumn<std::string>(
                 "SELECT encrypted_path FROM manifest_items\nWHERE encrypted_path LIKE 'metadata/staging/%'"))
            referenced.insert(path);
    }
    removeUnreferencedBridges(staging, referenced);
}

// The settings belong to this connection and are not stored in the file, so each opening has to
// apply them again before the first query.
sqlite::Connection openManifestForReading(const fs::path& path) {
    sqlite::Connection connection(path, sqlite::Connection::OpenMode::readOnly);
    sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // With triggers and views off as well, a query reads plain tables and runs no SQL embedded in
    // the manifest's schema by those two means.
    sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    return connection;
}

}  // namespace tessaril::backup
