/*
 * Opens a vault and provides the first few operations on it. The constructor carries the opening:
 * paths, folders, manifest, connection pool, schema check, migrations, recovery, pruning, then two
 * optional hooks that other code installs process-wide beforehand. Each step relies on the ones
 * before it, and a throw from any step but the hooks ends the opening. Afterwards fetchItem reads
 * on the caller's thread through readAside, while the dependency-artifact operations take their
 * turn on the store's executor through isolated; both reach SQLite through the pool.
 */
#include "vault/VaultStore.hpp"
#include "vault/files/FileTreeWalk.hpp"

#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "platform/Errors.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "platform/Uuid.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/migrations/VectorExtension.hpp"
#include "vault/migrations/VaultMigrations.hpp"
#include "vault/sqlite/Migrator.hpp"
#include "platform/JsonSlashes.hpp"

namespace tessaril {
namespace {

// One mutex guards both hooks below. All three are function-local statics, built on first use, so
// installing a hook does not depend on the order of static initialisation.
std::mutex& seamMutex() {
    static std::mutex mutex;
    return mutex;
}
VaultStore::SpeechVoiceFileSynchronizer& speechVoiceFileSynchronizer() {
    static VaultStore::SpeechVoiceFileSynchronizer synchronizer;
    return synchronizer;
}
VaultStore::PendingImageDownloadResumer& pendingImageDownloadResumer() {
    static VaultStore::PendingImageDownloadResumer resumer;
    return resumer;
}

// Fractions of a second are dropped; epoch second 0 gives "1970-01-01T00:00:00Z". Those 20
// characters and the terminator fit in the buffer. gmtime_r fills the caller's own struct, so
// concurrent calls share no state.
std::string internetDateTime(platform::Clock::WallTime time) {
    std::time_t seconds = static_cast<std::time_t>(platform::epochSecondsTruncated(time));
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

// A JSON string literal as the manifest writer produces it (forward slashes escaped).
std::string jsonString(const std::string& text) {
    return platform::withEscapedSlashes(nlohmann::json(text).dump());
}

}  // namespace

// MARK: - Manifest

std::string VaultStore::VaultManifest::encoded() const {
    // Assembled by hand because nlohmann's dump puts no space before the colon. The keys stand in
    // alphabetical order and no newline follows the closing brace; a key added later has to be put
    // in its sorted place.
    return "{\n  \"createdAt\" : " + jsonString(createdAt) + ",\n  \"formatVersion\" : " + std::to_string(formatVersion) +
           ",\n  \"vaultID\" : " + jsonString(vaultID) + "\n}";
}

// An existing manifest is only checked, not rewritten, so the vault keeps its id across openings.
// Wrong structure (not an object, a missing key, a wrong type) throws ManifestDecodingError; a
// well-formed manifest with an unsupported version or a malformed id throws FileError corruptFile.
// Only a missing file leads to a new id.
void VaultStore::ensureVaultManifest(const std::filesystem::path& metadata, FileManager& fileManager,
                                     const platform::Clock& clock) {
    const auto path = metadata / "vault.json";
    if (fileManager.fileExists(path)) {
        const std::string bytes = fileManager.contentsOfFile(path);
        // The false argument turns parse exceptions off: malformed text comes back as a discarded
        // value, which the next check turns into this store's own error type.
        auto document = nlohmann::json::parse(bytes, nullptr, false);
        if (document.is_discarded() || !document.is_object())
            throw ManifestDecodingError("vault.json is not a JSON object");
        // Only these three keys are looked up, so additional keys in the file do not stop the
        // opening.
        auto formatVersion = document.find("formatVersion");
        auto vaultID = document.find("vaultID");
        auto createdAt = document.find("createdAt");
        if (formatVersion == document.end() || vaultID == document.end() || createdAt == document.end())
            throw ManifestDecodingError("vault.json lacks a required key");
        const bool integral = formatVersion->is_number_integer() ||
                              (formatVersion->is_number_float() &&
                               formatVersion->get<double>() == static_cast<double>(static_cast<long long>(formatVersion->get<double>())));
        if (!integral || !vaultID->is_string() || !createdAt->is_string())
            throw ManifestDecodingError("vault.json holds a value of the wrong type");
        // Compared as a double, so a version written as 1 or as 1.0 passes, while 2 is refused
        // even though its type is right.
        if (formatVersion->get<double>() != 1.0 || !platform::isUUID(vaultID->get<std::string>()))
            throw platform::FileError(platform::FileError::Kind::corruptFile, path,
                                      "The file \"vault.json\" couldn't be opened because it isn't in the correct format.");
        return;
    }
    VaultManifest manifest;
    manifest.formatVersion = 1;
    manifest.vaultID = platform::randomUUID();
    manifest.createdAt = internetDateTime(clock.now());
    fileManager.writeFileAtomically(path, manifest.encoded());
}

// MARK: - Folders and connections

void VaultStore::createVaultFolders(const std::filesystem::path& root, const std::filesystem::path& files,
                                    const std::filesystem::path& metadata, FileManager& fileManager) {
    // Parents stand before their children in the list, so files exists before files/inbox and the
    // metadata folder before its sub-folders. The list is gone through at every opening, also when
    // the folders are already there.
    for (const auto& folder : {root, files, files / "inbox", metadata, metadata / "models", metadata / "cache",
                               metadata / "parser-cache", metadata / "logs"}) {
        fileManager.createDirectory(folder);
    }
}

// The pool gets this function as its prepareConnection hook. A throw here reports the connection
// as unusable, with the SQLite result code and a message in the current interface language.
void VaultStore::prepareVaultConnection(sqlite::Connection& connection) {
    const std::string code = L10n::currentLanguageCode();
    if (connection.handle() == nullptr)
        throw sqlite::DatabaseError(SQLITE_MISUSE, L10n::localizedString("SQLite 连接尚未建立", code));
    if (int result = registerVectorExtension(connection.handle()); result != SQLITE_OK)
        throw sqlite::DatabaseError(result, L10n::localizedString("无法初始化 sqlite-vec", code));
    // SQLite keeps this setting per connection and not in the database file, so a connection that
    // skipped it would not enforce foreign keys. The busy timeout below is per connection too.
    connection.executeScript("PRAGMA foreign_keys = ON");
    connection.executeScript("PRAGMA busy_timeout = 5000");
}

// MARK: - Seams filled by later parts

void VaultStore::setSpeechVoiceFileSynchronizer(SpeechVoiceFileSynchronizer synchronizer) {
    std::lock_guard lock(seamMutex());
    speechVoiceFileSynchronizer() = std::move(synchronizer);
}

void VaultStore::setPendingImageDownloadResumer(PendingImageDownloadResumer resumer) {
    std::lock_guard lock(seamMutex());
    pendingImageDownloadResumer() = std::move(resumer);
}

void VaultStore::synchronizeSpeechVoiceFiles(sqlite::ConnectionPool& pool, const std::filesystem::path& rootURL) {
    SpeechVoiceFileSynchronizer synchronizer;
    {
        // The callback is copied under the lock and called after its release, so a long
        // synchronisation does not block the setters, and a callback that itself sets a hook does
        // not deadlock. An empty std::function means nobody installed one, and nothing happens.
        std::lock_guard lock(seamMutex());
        synchronizer = speechVoiceFileSynchronizer();
    }
    if (synchronizer) synchronizer(pool, rootURL);
}

// MARK: - Construction

VaultStore::VaultStore(const std::filesystem::path& root, std::shared_ptr<FileManager> fileManager,
                       const platform::Clock& clock)
    : clock_(clock), executor_(std::make_unique<platform::SerialExecutor>("vault-store")) {
    // 1-2. In-memory properties start empty; the URLs derive from the standardized root.
    rootURL_ = std::filesystem::absolute(root).lexically_normal();
    // lexically_normal keeps a trailing separator, which leaves an empty file name: "/data/vault/"
    // becomes "/data/vault" here. The bare root "/" has no relative part and stays as it is.
    if (rootURL_.has_relative_path() && rootURL_.filename().empty()) rootURL_ = rootURL_.parent_path();
    filesURL_ = rootURL_ / "files";
    metadataURL_ = rootURL_ / ".tessaril";
    databaseURL_ = metadataURL_ / "index.sqlite";
    modelsURL_ = metadataURL_ / "models";
    trashURL_ = rootURL_ / ".trash";
    // A null pointer from the caller falls back to the default manager; the steps below
    // dereference fileManager_ without a check, so this has to come before them.
    fileManager_ = fileManager ? std::move(fileManager) : FileManager::defaultManager();

    // 3-4. Folders.
    createVaultFolders(rootURL_, filesURL_, metadataURL_, *fileManager_);
    // createVaultFolders does not include the trash folder, so it is made separately.
    fileManager_->createDirectory(trashURL_);

    // 5. Manifest.
    ensureVaultManifest(metadataURL_, *fileManager_, clock_);

    // 6-8. Pool; note first whether the database existed before the pool can create it.
    sqlite::PoolConfiguration configuration;
    configuration.label = "Tessaril";
    configuration.prepareConnection = &VaultStore::prepareVaultConnection;
    const bool databaseExisted = fileManager_->fileExists(databaseURL_);
    database_ = std::make_unique<sqlite::ConnectionPool>(databaseURL_, std::move(configuration));

    // 9. Refuse a database recorded by a build that knows more migrations; nothing has changed yet.
    auto unknown = database_->read([](sqlite::Connection& connection) { return checkKnownMigrations(connection); });
    if (unknown) throw StoreError::unsupportedSchema(*unknown);

    // 10-11. Migrations, then this build's schema additions over them (recorded apart; a database whose
    // earlier opening recorded them among the migrations has those records moved first).
    sqlite::Migrator migrator;
    std::optional<std::string> setupLanguage;
    // Only a database about to be created gets a fixed set-up language; for an existing one it
    // stays empty. The lambda passed next to it reads the interface language anew at each call.
    if (!databaseExisted) setupLanguage = L10n::currentLanguageCode();
    registerVaultMigrations(migrator, filesURL_, setupLanguage, [] { return L10n::currentLanguageCode(); });
    sqlite::Migrator additions{std::string(schemaAdditionsTableName)};
    registerVaultSchemaAdditions(additions);
    try {
        database_->writeWithoutTransaction([](sqlite::Connection& connection) { adoptRecordedSchemaAdditions(connection); });
        migrator.migrate(*database_);
        additions.migrate(*database_);
    } catch (const std::exception& error) {
        platform::log(platform::LogLevel::error, "Vault",
                      std::string("Tessaril database migration failed: ") + error.what());
        // Leaving the constructor by exception means that no store is handed out; the pool, the
        // executor and the other members already built are destroyed.
        throw;
    }

    // 12-15. Recovery and pruning.
    runStartupMaintenance();
    // Recovery comes after the migrations, since it works on the migrated tables, and before the
    // constructor returns, so no caller's operation meets a half-finished file operation from an
    // earlier process.
    recoverFileOperations(*database_, filesURL_, *fileManager_, clock_);
    // The offsets are negative seconds from now: 2,592,000 / 86,400 = 30 days for file operations
    // and 604,800 / 86,400 = 7 days for parser runs. The statements name only ended states, so a
    // journal row still awaiting recovery is not deleted however old it is.
    pruneVaultHistory(*database_, pruneFileOperationsStatement, -2'592'000, clock_);
    pruneVaultHistory(*database_, pruneParserRunsStatement, -604'800, clock_);

    // 16. Voice files; a failure is discarded and the opening goes on (the next opening tries again).
    try {
        synchronizeSpeechVoiceFiles(*database_, rootURL_);
    } catch (...) {
    }

    // 17. Resume pending note-image downloads in the background.
    PendingImageDownloadResumer resumer;
    {
        std::lock_guard lock(seamMutex());
        resumer = pendingImageDownloadResumer();
    }
    if (resumer) {
        // The task holds its own copies of the callback and the files path and no pointer to the
        // store, so it may still run after the store has been destroyed.
        platform::WorkerPool::shared().submit(0, [resumer, files = filesURL_](platform::TaskContext&) {
            try {
                resumer(files);
            } catch (...) {
                // Resuming never fails the opening; the downloader reports its own failures.
            }
        });
    }
}

// Defined here and not in the header, because destroying the unique_ptr to FileTreeWalker needs
// the complete type and the header only forward-declares it.
VaultStore::~VaultStore() = default;

std::unique_ptr<VaultStore> makeDefaultVaultStore() {
    const auto root = platform::dataHome() / "Tessaril";
    // Everything the vault makes is private; its root, when an earlier version made it as the parent of the
    // diagnostics folder, was left open to others. A missing root is made private by the store.
    std::error_code ignored;
    // owner_all with replace sets the mode to exactly 0700, so a folder at 0755 loses its group
    // and other bits. The error_code overloads keep a failure here from throwing.
    if (std::filesystem::is_directory(root, ignored))
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                     ignored);
    return std::make_unique<VaultStore>(root, FileManager::defaultManager());
}

// MARK: - Items

std::optional<VaultItem> VaultStore::fetchItemRow(const std::string& itemID, sqlite::Connection& connection) {
    // Absent and trashed items both give nothing; a caller that must tell them apart needs another
    // query. Only the constant column list is joined into the SQL text, while the id is bound.
    auto statement = connection.prepare("SELECT " + std::string(kVaultItemColumns) +
                                        " FROM items WHERE id = ? AND trashed_at IS NULL LIMIT 1");
    statement.bindAll(itemID);
    if (!statement.step()) return std::nullopt;
    return VaultItem::fromRow(statement.row());
}

// Runs beside the executor, so a long operation does not delay it, though an open window of
// unsettled work does. The missing row becomes itemNotFound only after the read transaction has
// ended.
VaultItem VaultStore::fetchItem(const std::string& itemID) {
    return readAside([&](VaultStore& store) {
        auto item = store.database().read([&](sqlite::Connection& connection) { return fetchItemRow(itemID, connection); });
        if (!item) throw StoreError(StoreError::Case::itemNotFound);
        return *item;
    });
}

// MARK: - Dependency artifacts

std::optional<DependencyArtifactRecord> VaultStore::fetchDependencyArtifact(const std::string& artifactID) {
    // Queued on the executor, unlike fetchItem, so it runs after a save that was queued before it.
    // An unknown id gives nothing and not an error; a NULL path or fingerprint arrives as an empty
    // optional inside the record.
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) -> std::optional<DependencyArtifactRecord> {
            auto statement = connection.prepare(
                "SELECT artifact_id, model_id, revision, installed_directory_path, manifest_fingerprint "
                "FROM dependency_artifacts WHERE artifact_id = ?");
            statement.bindAll(artifactID);
            if (!statement.step()) return std::nullopt;
            auto row = statement.row();
            return DependencyArtifactRecord{row.get<std::string>("artifact_id"), row.get<std::string>("model_id"),
                                            row.get<std::string>("revision"),
                                            row.get<std::optional<std::string>>("installed_directory_path"),
                                            row.get<std::optional<std::string>>("manifest_fingerprint")};
        });
    });
}

// Inserts the artifact or overwrites its row: on a known artifact_id every other column takes the
// new value. An empty optional therefore replaces a stored path or fingerprint, so a caller
// changing one field has to pass the whole record.
void VaultStore::saveDependencyArtifact(const DependencyArtifactRecord& record) {
    isolated([&](VaultStore& store) {
        const std::int64_t updatedAt = platform::epochSecondsTruncated(store.clock().now());
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "INSERT INTO dependency_artifacts (artifact_id, model_id, revision, installed_directory_path, "
                "manifest_fingerprint, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(artifact_id) DO UPDATE SET model_id = excluded.model_id, revision = excluded.revision, "
                "installed_directory_path = excluded.installed_directory_path, "
                "manifest_fingerprint = excluded.manifest_fingerprint, updated_at = excluded.updated_at",
                record.artifactID, record.modelID, record.revision, record.installedDirectoryPath,
                record.manifestFingerprint, updatedAt);
        });
    });
}

}  // namespace tessaril
