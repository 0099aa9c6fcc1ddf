/*
 * Exercises what happens when a vault is opened: creating folders and the manifest, running
 * migrations, recovering interrupted file and model work, pruning old records, and setting up
 * every pooled connection. Most tests open a store to get a valid schema, close it, plant rows or
 * files as an earlier run would have left them, and then open a second store whose constructor
 * does the work under test. Inner blocks mark these lifetimes, so the closing brace that ends a
 * store is part of the scenario. Results are read back through SQL, the file system or the
 * captured log. The fixture gives each test a private sandbox and an English interface, and a fake
 * clock is passed in where ages matter.
 */
#include "vault/VaultStore.hpp"

#include <sys/stat.h>

#include <barrier>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/Errors.hpp"
#include "platform/Log.hpp"
#include "platform/SettingsStore.hpp"
#include "platform/Uuid.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/migrations/VaultMigrations.hpp"
#include "vault/sqlite/Migrator.hpp"

using namespace tessaril;
namespace fs = std::filesystem;

namespace {

// The order is part of the contract, because the tests compare this list with the recorded
// identifiers as a whole. Renaming an entry would make vaults that already recorded it look as if
// they had never run that migration.
const std::vector<std::string> kIdentifiers = {
    "v1-create-items", "v2-create-parsing-and-summary-pipeline", "v3-use-plain-paragraph-summaries",
    "v4-create-serial-item-processing-queue", "v5-create-search-index-and-file-journal",
    "v6-expand-semantic-processing-pipeline", "v7-add-summary-to-full-text-index",
    "v8-phase3-parser-organization-and-links", "v9-phase3-organization-indexes", "v10-create-recoverable-trash",
    "v11-create-importance", "v12-add-image-capture-date", "v13-add-image-dimensions", "v14-create-semantic-links",
    "v15-remove-filename-only-semantic-links", "v16-repair-image-dimension-scan-column",
    "v17-create-visual-descriptions", "v18-visual-search-and-link-evidence", "v19-refocus-media-visual-and-link-input",
    "v20-create-backup-key-state", "v21-create-backup-targets", "v22-create-backup-inbox",
    "v23-backup-repository-and-change-triggers", "v24-add-backup-encrypted-size", "v25-track-backup-main-data",
    "v26-graph-node-positions", "v27-managed-directories", "v28-backup-recovery-gate",
    "v29-backup-committed-manifest-id", "v30-backup-staged-item-state", "v31-repair-backup-recovery-control-columns",
    "v32-file-browser-manual-order", "v33-recursive-directory-size-cache", "v34-create-share-packages",
    "v35-share-lifecycle-and-public-credentials", "v36-share-access-history", "v37-rotate-share-ip-buckets",
    "v38-reset-share-ip-digests", "v39-item-localized-properties", "v40-localized-summary-queue",
    "v41-localized-visual-queue", "v42-rebuild-localized-search-text", "v43-embedding-source-provenance",
    "v44-retire-legacy-item-summaries", "v45-retire-legacy-visual-text", "v46-visual-job-timeout",
    "v47-visual-job-timeout-90-seconds", "v48-dependency-artifact-locations", "v49-pdf-reading-assistant",
    "v50-analytics-error-codes", "v51-speech-voices", "v52-backup-key-missing", "v53-document-tab-session",
    "v54-semantic-link-exclusions", "v55-share-access-transfer-metrics", "v56-graph-collections",
    "v57-voice-transcript-and-playback-preferences", "v58-document-reading-progress", "v59-file-usage",
    "v60-bundled-user-guides"};
// This build's additions over the sixty, recorded apart in schema_additions.
const std::vector<std::string> kAdditions = {
    "v61-full-text-row-ids", "v62-processing-claim-index", "v63-folder-size-triggers-by-folder-path",
    "v64-folder-path-positions", "v65-summary-backlog-index", "v66-processing-model-wait-index"};

// Every test runs with its own XDG folders and an English interface.
class VaultStoreTest : public ::testing::Test {
protected:
    // The sandbox comes first so that the language below is written to the sandboxed settings. The
    // locale variables are fixed as well, to keep the machine's own language out of the results.
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        environment.set("LANG", "en_US.UTF-8");
        environment.unset("LANGUAGE");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
    }

    // Only names the folder; creating it is left to the store or the test, so an empty root really
    // is missing on disk.
    fs::path root() const { return sandbox / "vault"; }

    // For queries that must return a row: `value()` throws when there is none, which ends the test
    // with an error and not with a default value.
    template <typename T>
    static T scalar(VaultStore& store, const std::string& sql) {
        return store.database().read([&](sqlite::Connection& c) { return c.fetchOne<T>(sql).value(); });
    }

    // Members are destroyed in reverse order, so `environment` goes before the folder its
    // variables point into.
    test::TempDir sandbox;
    test::ScopedEnvironment environment;
};

// The results are meaningful only within one run of the program, since `std::hash` promises no
// fixed values between runs. Adding the length catches a changed size even if two hashes collide.
std::string fileHash(const fs::path& path) {
    // Good enough to notice any change of the bytes.
    auto bytes = test::readFile(path);
    return std::to_string(std::hash<std::string>{}(bytes)) + ":" + std::to_string(bytes.size());
}

}  // namespace

// Walks through everything a first opening must leave behind: folders, manifest, migrations, seed
// rows and correctly configured connections.
TEST_F(VaultStoreTest, OpeningAnEmptyRootBuildsTheWholeVault) {
    auto store = std::make_unique<VaultStore>(root());

    for (const char* folder : {"files", "files/inbox", ".tessaril", ".tessaril/models", ".tessaril/cache",
                               ".tessaril/parser-cache", ".tessaril/logs", ".trash"}) {
        EXPECT_TRUE(fs::is_directory(root() / folder)) << folder;
    }
    EXPECT_EQ(store->filesURL(), root() / "files");
    EXPECT_EQ(store->databaseURL(), root() / ".tessaril/index.sqlite");
    EXPECT_TRUE(fs::is_regular_file(store->databaseURL()));

    // vault.json: exactly three keys, sorted, pretty-printed with " : ".
    const std::string manifestText = test::readFile(root() / ".tessaril/vault.json");
    auto manifest = nlohmann::json::parse(manifestText);
    ASSERT_EQ(manifest.size(), 3u);
    EXPECT_EQ(manifest["formatVersion"], 1);
    const std::string vaultID = manifest["vaultID"];
    EXPECT_TRUE(platform::isUUID(vaultID));
    // The lambda builds a lower-case copy to compare with, so the expectation means that new vault
    // ids are written in lower case.
    EXPECT_EQ(vaultID, [&] { std::string lower = vaultID; for (auto& c : lower) c = static_cast<char>(std::tolower(c)); return lower; }());
    const std::string createdAt = manifest["createdAt"];
    EXPECT_TRUE(std::regex_match(createdAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << createdAt;
    // Rebuilds the complete text from the parsed values. This fixes the spacing, the key order and
    // the missing final newline, which parsing alone would not notice.
    EXPECT_EQ(manifestText, "{\n  \"createdAt\" : \"" + createdAt + "\",\n  \"formatVersion\" : 1,\n  \"vaultID\" : \"" +
                                vaultID + "\"\n}");

    // Every migration, in order.
    auto applied = store->database().read([](sqlite::Connection& c) { return sqlite::Migrator::appliedIdentifiers(c); });
    EXPECT_EQ(applied, kIdentifiers);

    // Seeds.
    EXPECT_EQ(scalar<std::string>(*store, "SELECT group_concat(id) FROM summary_generations WHERE is_active = 1"),
              "qwen3-1.7b-4bit-v2");
    EXPECT_EQ(scalar<std::string>(*store, "SELECT id FROM embedding_generations WHERE is_active = 1"),
              "multilingual-e5-small-mlx-v1");
    EXPECT_EQ(scalar<std::string>(*store, "SELECT display_name FROM speech_voices WHERE id = '00000000-0000-4000-8000-000000000001'"),
              "Default voice");
    // The setup row takes its language from the interface language chosen in `SetUp`, and 0 in
    // `completed` means the guide setup is still to be done in a new vault.
    EXPECT_EQ(scalar<std::string>(*store, "SELECT language FROM bundled_guide_setup WHERE id = 1"), "en");
    EXPECT_EQ(scalar<std::int64_t>(*store, "SELECT completed FROM bundled_guide_setup WHERE id = 1"), 0);
    EXPECT_EQ(scalar<std::int64_t>(*store, "SELECT count(*) FROM item_fts"), 0);

    // Every pooled connection: the writer and several readers open at the same time.
    auto checkConnection = [](sqlite::Connection& c) {
        EXPECT_EQ(c.fetchOne<std::int64_t>("PRAGMA foreign_keys"), 1);
        EXPECT_EQ(c.fetchOne<std::int64_t>("PRAGMA busy_timeout"), 5000);
        EXPECT_EQ(c.fetchOne<std::string>("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(c.fetchOne<std::string>("SELECT vec_version()"), "v0.1.9");
        // The vector table answers a query (the module is registered, not only the functions).
        EXPECT_EQ(c.fetchOne<std::int64_t>("SELECT count(*) FROM vec_embeddings"), 0);
    };
    store->database().write([&](sqlite::Connection& c) { checkConnection(c); });
    constexpr int kReaders = 3;
    // Without the barrier one reader could finish before the next begins and the pool could reuse
    // a single connection. Waiting inside the read forces three to be open together; a pool that
    // could not supply three would block here.
    std::barrier together(kReaders);
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            store->database().read([&](sqlite::Connection& c) {
                together.arrive_and_wait();  // all readers hold a connection at once
                checkConnection(c);
            });
        });
    }
    // Clearing the vector joins the threads, so the count below is read after all three readers
    // are done and the barrier is no longer in use.
    readers.clear();
    EXPECT_GE(store->database().openedReaderCount(), kReaders);
}

// The default vault's root is the owner's only, also when an earlier version left it open to others.
TEST_F(VaultStoreTest, TheDefaultVaultRootIsTheOwnersOnly) {
    // Returns 0 when the path cannot be read, which never equals 0700. The mask keeps the special
    // bits too, so an unexpected one would also fail the comparison.
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    };
    const fs::path defaultRoot = sandbox / "data" / "Tessaril";
    // The first round lets the store create the folder; in the second it already exists with wider
    // permissions and must be narrowed.
    for (const bool leftOpen : {false, true}) {
        SCOPED_TRACE(leftOpen ? "left open by an earlier version" : "made by the store");
        fs::remove_all(defaultRoot);
        if (leftOpen) {
            fs::create_directories(defaultRoot);
            // Sets the mode explicitly because the one `create_directories` gives depends on the
            // umask of the test process.
            fs::permissions(defaultRoot, fs::perms(0755), fs::perm_options::replace);
        }
        auto store = makeDefaultVaultStore();
        EXPECT_EQ(store->rootURL(), defaultRoot);
        EXPECT_EQ(mode(defaultRoot), 0700u);
        // `files` does not exist before the call in either round, so this checks the mode the
        // store gives to a folder it creates.
        EXPECT_EQ(mode(defaultRoot / "files"), 0700u);
    }
}

TEST_F(VaultStoreTest, ReopeningChangesNothingThatIsInPlace) {
    { VaultStore first(root()); }
    const std::string manifest = test::readFile(root() / ".tessaril/vault.json");
    // The time is kept along with the text, because rewriting the manifest with the same content
    // would be visible only here.
    const auto manifestTime = fs::last_write_time(root() / ".tessaril/vault.json");
    {
        // Mark the last migration's seed row as a later launch would leave it; a re-run would reset it.
        VaultStore second(root());
        second.database().write([](sqlite::Connection& c) {
            c.execute("UPDATE bundled_guide_setup SET completed = 1 WHERE id = 1");
        });
    }
    VaultStore third(root());
    EXPECT_EQ(test::readFile(root() / ".tessaril/vault.json"), manifest);
    EXPECT_EQ(fs::last_write_time(root() / ".tessaril/vault.json"), manifestTime);
    // The counts show that reopening twice added no second record for any migration or addition.
    EXPECT_EQ(scalar<std::int64_t>(third, "SELECT count(*) FROM schema_migrations"), 60);
    EXPECT_EQ(scalar<std::int64_t>(third, "SELECT count(*) FROM schema_additions"), 6);
    // Still 1, so the migration that seeds this row did not run again.
    EXPECT_EQ(scalar<std::int64_t>(third, "SELECT completed FROM bundled_guide_setup"), 1);
    EXPECT_EQ(scalar<std::string>(third, "SELECT language FROM bundled_guide_setup"), "en");
}

// The migration list holds the sixty only; a vault whose earlier opening recorded this build's additions
// among them opens, and those records move apart without running anything again.
TEST_F(VaultStoreTest, TheAdditionsOverTheSixtyMigrationsAreRecordedApart) {
    // A table name cannot be bound as a parameter, so it is joined into the SQL; both callers pass
    // fixed names. Ordering by rowid gives the order in which the identifiers were recorded.
    auto list = [](VaultStore& store, const std::string& table) {
        return store.database().read([&](sqlite::Connection& c) {
            return c.fetchColumn<std::string>("SELECT identifier FROM " + table + " ORDER BY rowid");
        });
    };
    {
        VaultStore store(root());
        EXPECT_EQ(list(store, "schema_migrations"), kIdentifiers);
        EXPECT_EQ(list(store, "schema_additions"), kAdditions);
        // As an earlier version of this build left it: the additions recorded after the sixty.
        store.database().write([](sqlite::Connection& c) {
            for (const auto& identifier : kAdditions)
                c.execute("INSERT INTO schema_migrations (identifier) VALUES (?)", identifier);
            // With the separate table gone, the only trace of the additions is in
            // `schema_migrations`, and the next opening has to sort them out from there.
            c.executeScript("DROP TABLE schema_additions");
        });
    }
    VaultStore reopened(root());
    // The six extra identifiers have left the main list while the sixty remain in order. Had they
    // stayed, this comparison would see 66 entries.
    EXPECT_EQ(list(reopened, "schema_migrations"), kIdentifiers);
    EXPECT_EQ(list(reopened, "schema_additions"), kAdditions);
    // The table was filled during the first opening. Its row count shows that moving the records
    // neither emptied it nor filled it twice.
    EXPECT_EQ(scalar<std::int64_t>(reopened, "SELECT count(*) FROM folder_path_positions"), 511);
}

// Two unknown identifiers are planted so the test can also show which one is reported: the first
// in the list, not the last.
TEST_F(VaultStoreTest, AnUnknownMigrationIsRefusedAndTheDatabaseLeftUntouched) {
    {
        VaultStore store(root());
        store.database().write([](sqlite::Connection& c) {
            c.execute("INSERT INTO schema_migrations (identifier) VALUES ('v61-from-a-later-version')");
            c.execute("INSERT INTO schema_migrations (identifier) VALUES ('v62-even-later')");
        });
    }
    // Taken after the block has closed the store, so writes made on closing are already in the
    // file and cannot be mistaken for a change by the refused opening.
    const auto before = fileHash(root() / ".tessaril/index.sqlite");
    // A plain try block is used because the test needs the caught error's case, identifier and
    // message, not just its type.
    try {
        VaultStore refused(root());
        FAIL() << "the store opened";
    } catch (const VaultStore::StoreError& error) {
        EXPECT_EQ(error.errorCase(), VaultStore::StoreError::Case::unsupportedSchema);
        EXPECT_EQ(error.identifier(), "v61-from-a-later-version");
        EXPECT_EQ(L10n::userMessage(error),
                  "This vault was last opened by a newer version of Tessaril (database migration “v61-from-a-later-version”). "
                  "Update Tessaril to open it.");
    }
    // The refusal must come before anything is written to the database file, so that the newer
    // program still finds it as it was.
    EXPECT_EQ(fileHash(root() / ".tessaril/index.sqlite"), before);
}

TEST_F(VaultStoreTest, ADatabaseAtFiftyNineMigrationsRunsOnlyTheLast) {
    // The pool below opens the database directly, without a store to prepare the folders, so
    // `.tessaril` must exist first.
    VaultStore::createVaultFolders(root(), root() / "files", root() / ".tessaril", *FileManager::defaultManager());
    {
        // Uses the same connection preparation as the store, since the migrations may need the
        // functions and modules it registers.
        sqlite::PoolConfiguration configuration{"Tessaril", &VaultStore::prepareVaultConnection};
        sqlite::ConnectionPool pool(root() / ".tessaril/index.sqlite", configuration);
        sqlite::Migrator migrator;
        registerVaultMigrations(migrator, root() / "files", std::string("en"));
        // Naming an identifier stops the run after it, which leaves the last of the sixty to be
        // done.
        migrator.migrate(pool, "v59-file-usage");
        // Confirms the starting point: the table checked after the opening does not exist yet, so
        // the last migration must be what creates it.
        EXPECT_FALSE(pool.read([](sqlite::Connection& c) { return c.tableExists("bundled_guide_setup"); }));
    }
    VaultStore store(root());
    auto applied = store.database().read([](sqlite::Connection& c) { return sqlite::Migrator::appliedIdentifiers(c); });
    EXPECT_EQ(applied, kIdentifiers);
    // The database existed before this launch: no setup language, already completed.
    EXPECT_EQ(scalar<std::int64_t>(store, "SELECT count(*) FROM bundled_guide_setup WHERE language IS NULL AND completed = 1"), 1);
    // vault.json was missing beside the existing database and is written anew.
    EXPECT_TRUE(fs::is_regular_file(root() / ".tessaril/vault.json"));
}

// A migration that fails is logged with the error's description and ends the opening; the ones before it
// stay applied, and the next opening starts again at the failed one.
TEST_F(VaultStoreTest, AFailingMigrationIsLoggedAndLeavesTheEarlierOnesApplied) {
    // The folders are made by hand because the database is built through a bare pool, before any
    // store exists.
    VaultStore::createVaultFolders(root(), root() / "files", root() / ".tessaril", *FileManager::defaultManager());
    {
        sqlite::PoolConfiguration configuration{"Tessaril", &VaultStore::prepareVaultConnection};
        sqlite::ConnectionPool pool(root() / ".tessaril/index.sqlite", configuration);
        sqlite::Migrator migrator;
        registerVaultMigrations(migrator, root() / "files", std::string("en"));
        migrator.migrate(pool, "v59-file-usage");
        // A table in the way of the last migration's own.
        pool.write([](sqlite::Connection& c) { c.executeScript("CREATE TABLE bundled_user_guides (x)"); });
    }
    // Captures the log from just before the opening, so that nothing written by the set-up above
    // can satisfy the search.
    testing::internal::CaptureStderr();
    // The braces keep this an expression. As a statement, `VaultStore(root())` would declare a
    // function named `root` and open nothing.
    EXPECT_THROW(VaultStore{root()}, sqlite::DatabaseError);
    const std::string logged = testing::internal::GetCapturedStderr();
    const auto at = logged.find("Tessaril database migration failed: ");
    ASSERT_NE(at, std::string::npos) << logged;
    // Searching from `at` makes sure the table's name comes after the failure text and not from
    // some earlier log line.
    EXPECT_NE(logged.find("bundled_user_guides", at), std::string::npos) << "the error's description follows: " << logged;

    // Declared outside the block so the list can be compared after the pool is closed.
    std::vector<std::string> applied;
    {
        // Reads through a pool and not through a store, because opening a store would run the
        // migration again before the state could be looked at.
        sqlite::ConnectionPool pool(root() / ".tessaril/index.sqlite",
                                    sqlite::PoolConfiguration{"Tessaril", &VaultStore::prepareVaultConnection});
        applied = pool.read([](sqlite::Connection& c) { return sqlite::Migrator::appliedIdentifiers(c); });
        // The failed migration leaves no table of its own behind; otherwise the next attempt would
        // run into its own leftovers.
        EXPECT_FALSE(pool.read([](sqlite::Connection& c) { return c.tableExists("bundled_guide_setup"); }));
        // Removes the obstacle, so the opening below can finish the job.
        pool.write([](sqlite::Connection& c) { c.executeScript("DROP TABLE bundled_user_guides"); });
    }
    // One fewer than the full list: the first 59 stay recorded although the opening as a whole
    // failed.
    EXPECT_EQ(applied, std::vector<std::string>(kIdentifiers.begin(), kIdentifiers.end() - 1));
    VaultStore store(root());
    EXPECT_EQ(store.database().read([](sqlite::Connection& c) { return sqlite::Migrator::appliedIdentifiers(c); }),
              kIdentifiers);
}

// A vault whose database stopped at the sixtieth migration, with data written in that schema: opening it
// adds the later migrations without touching what the backup or the folder sizes read, and the old
// full-text row stays the one the store writes.
TEST_F(VaultStoreTest, ADatabaseAtSixtyMigrationsUpgradesInPlace) {
    VaultStore::createVaultFolders(root(), root() / "files", root() / ".tessaril", *FileManager::defaultManager());
    // Joins the backup revision, the event and inbox counts and each folder's size revision into
    // one text, so a single comparison covers them all. The inner ORDER BY keeps the folder order
    // stable. A NULL part would make the whole text NULL, and `value()` would then throw.
    const std::string peerState =
        "SELECT (SELECT revision FROM backup_data_revision) || '|' || (SELECT count(*) FROM backup_events) || '|' ||"
        " (SELECT count(*) FROM backup_target_inbox) || '|' ||"
        " (SELECT group_concat(id || '=' || recursive_size_revision, ',') FROM"
        "  (SELECT id, recursive_size_revision FROM managed_directories ORDER BY id))";
    std::string before;
    {
        sqlite::PoolConfiguration configuration{"Tessaril", &VaultStore::prepareVaultConnection};
        sqlite::ConnectionPool pool(root() / ".tessaril/index.sqlite", configuration);
        sqlite::Migrator migrator;
        registerVaultMigrations(migrator, root() / "files", std::string("en"));
        // Stops at the last of the sixty, so none of the additions has run when the data is
        // inserted.
        migrator.migrate(pool, "v60-bundled-user-guides");
        // Inserts the rows and takes the snapshot in the same write, so `before` already includes
        // what the old triggers did in response to the inserts.
        before = pool.write([&](sqlite::Connection& c) {
            c.executeScript(
                "INSERT INTO backup_targets (id, type, display_name, configuration_version, configuration_data,"
                " created_at, updated_at) VALUES ('t', 'local', 'Disk', 1, x'00', 1, 1);"
                "INSERT INTO managed_directories (id, managed_path, path_key, created_at, updated_at) VALUES"
                " ('d-inbox', 'inbox', 'inbox', 1, 1), ('d-a', 'inbox/a', 'inbox/a', 1, 1), ('d-b', 'inbox/b', 'inbox/b', 1, 1);"
                "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, imported_at,"
                " updated_at) VALUES ('x', 'x.txt', 'txt', 'inbox/a/x.txt', 'inbox/a/x.txt', 'finder', 1, 1);"
                // The sixty-migration schema finds a full-text row by its item_id column.
                "INSERT INTO item_fts (item_id, name, meaning, plain_text, summary, visual_description)"
                " VALUES ('x', 'x.txt', '', 'lighthouse keeper', '', '');");
            return c.fetchOne<std::string>(peerState).value();
        });
    }

    VaultStore store(root());
    EXPECT_EQ(store.database().read([](sqlite::Connection& c) { return sqlite::Migrator::appliedIdentifiers(c); }),
              kIdentifiers);
    EXPECT_EQ(scalar<std::string>(store, peerState), before) << "the upgrade itself changes no backed-up data";

    // The store's writes after the upgrade reach the row the old schema made, and make no second one.
    store.setMeaning("x", "harbour");
    // If the store looked for the row in a way the old schema did not prepare, it would add a new
    // one and this count would be 2.
    EXPECT_EQ(scalar<std::int64_t>(store, "SELECT count(*) FROM item_fts WHERE item_id = 'x'"), 1);
    // Searching for the new meaning finds the row, and its document text is unchanged, so the
    // update replaced one column and not the whole row.
    EXPECT_EQ(scalar<std::string>(store, "SELECT item_id || '|' || plain_text FROM item_fts WHERE item_fts MATCH 'harbour'"),
              "x|lighthouse keeper");

    // The rebuilt folder-size triggers raise the folders above both places of a move, once each (the insert
    // under the old triggers had already raised inbox and inbox/a to 2).
    store.database().write([](sqlite::Connection& c) {
        // Moves the item from folder a to folder b by changing its path, which is what the rebuilt
        // triggers react to.
        c.execute("UPDATE items SET managed_path = 'inbox/b/x.txt', path_key = 'inbox/b/x.txt' WHERE id = 'x'");
    });
    // Folder a goes from 2 to 3 and folder b from 1 to 2. The parent `inbox` lies above both
    // places but rises only from 2 to 3, because one move must count once.
    EXPECT_EQ(scalar<std::string>(store, "SELECT group_concat(id || '=' || recursive_size_revision, ',') FROM"
                                         " (SELECT id, recursive_size_revision FROM managed_directories ORDER BY id)"),
              "d-a=3,d-b=2,d-inbox=3");
}

// Two kinds of refusal are told apart. A manifest with the right keys and types but an
// unacceptable version or id counts as corrupt; a missing key, a wrong type or text that is not
// JSON is a decoding error.
TEST_F(VaultStoreTest, ABadManifestIsRefusedAndNeverReplaced) {
    struct Case {
        const char* text;
        bool corrupt;  // corrupt-file error, else a decoding error
    } cases[] = {
        {R"({"createdAt":"2024-01-01T00:00:00Z","formatVersion":2,"vaultID":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})", true},
        {R"({"createdAt":"2024-01-01T00:00:00Z","formatVersion":1,"vaultID":"not-a-uuid"})", true},
        {R"({"createdAt":"2024-01-01T00:00:00Z","formatVersion":1})", false},
        {R"({"createdAt":"2024-01-01T00:00:00Z","formatVersion":"1","vaultID":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})", false},
        {"not json at all", false},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so a file left by one refused opening cannot influence the
        // next.
        test::TempDir dir;
        test::writeFile(dir / "vault/.tessaril/vault.json", c.text);
        if (c.corrupt) {
            EXPECT_THROW(VaultStore(dir / "vault"), platform::FileError) << c.text;
        } else {
            EXPECT_THROW(VaultStore(dir / "vault"), VaultStore::ManifestDecodingError) << c.text;
        }
        EXPECT_EQ(test::readFile(dir / "vault/.tessaril/vault.json"), c.text);
        // The manifest is checked before the database is created, so a refused vault does not gain
        // an index as a side effect.
        EXPECT_FALSE(fs::exists(dir / "vault/.tessaril/index.sqlite"));
    }
    // Upper-case ids, extra keys and any createdAt are accepted as they are.
    const std::string accepted =
        R"({"createdAt":"whenever","extra":true,"formatVersion":1,"vaultID":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})";
    test::writeFile(root() / ".tessaril/vault.json", accepted);
    VaultStore store(root());
    // The upper-case id and the extra key are still there byte for byte: reading a valid manifest
    // never rewrites it in the store's own format.
    EXPECT_EQ(test::readFile(root() / ".tessaril/vault.json"), accepted);
}

TEST_F(VaultStoreTest, TheRootIsStandardizedAndFolderFailuresStopTheOpening) {
    // Creates `a/b` so that the path with ".." below is also a real path on disk.
    fs::create_directories(sandbox / "a/b");
    VaultStore store(sandbox / "a/b/../vault/./");
    // The "..", the "." and the trailing slash are gone, so paths built from the root can be
    // compared as plain text.
    EXPECT_EQ(store.rootURL(), sandbox / "a/vault");
    EXPECT_EQ(store.trashURL(), sandbox / "a/vault/.trash");
    EXPECT_TRUE(fs::is_directory(sandbox / "a/vault/files/inbox"));

    // A regular file takes the place of a folder the store needs, so creating the folder must
    // fail.
    test::writeFile(sandbox / "blocked/files", "a file where the folder belongs");
    EXPECT_THROW(VaultStore(sandbox / "blocked"), fs::filesystem_error);
    // The opening stops at the first failing folder and does not go on to create the ones after
    // it.
    EXPECT_FALSE(fs::exists(sandbox / "blocked/.tessaril"));
}

TEST_F(VaultStoreTest, LaterPartsPlugIntoTheLastOpeningSteps) {
    // Passes the folder from the callback to the test, even when the callback runs on another
    // thread. A promise can be fulfilled only once, so just one store is opened while the hook is
    // set.
    std::promise<fs::path> resumed;
    VaultStore::setPendingImageDownloadResumer([&](const fs::path& files) { resumed.set_value(files); });
    // This hook fails on purpose: an error in synchronizing voice files must not prevent the vault
    // from opening.
    VaultStore::setSpeechVoiceFileSynchronizer([](sqlite::ConnectionPool&, const fs::path&) {
        throw std::runtime_error("voice files are broken");
    });
    testing::internal::CaptureStderr();
    auto store = std::make_unique<VaultStore>(root());  // the voice failure does not stop the opening
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("voice files are broken"), std::string::npos)
        << "the voice failure is discarded, not logged";
    auto future = resumed.get_future();
    // Waits with a limit, so a resumer that is never called fails the test and does not hang it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), store->filesURL());
    // Both hooks are static and outlive the test, and the first one refers to the local promise.
    // They must be cleared here, or a store opened by a later test would call into a destroyed
    // object.
    VaultStore::setPendingImageDownloadResumer(nullptr);
    VaultStore::setSpeechVoiceFileSynchronizer(nullptr);
}

// One opening must treat seven journal rows in their own ways, depending on the kind, the state,
// the age and where the path leads.
TEST_F(VaultStoreTest, JournalRecoveryAndPruning) {
    // A fixed present makes the ages exact: every row is dated relative to this moment, and the
    // recovery stamps its changes with it.
    platform::FakeClock clock(platform::Clock::WallTime(std::chrono::milliseconds(1'800'000'000'000)));
    const std::int64_t now = 1'800'000'000'000;
    const std::int64_t day = 86'400'000;
    { VaultStore first(root()); }
    const fs::path files = root() / "files";
    // Files the journal rows point at.
    test::writeFile(files / "inbox/saved.md", "new text");
    test::writeFile(files / "inbox/.tessaril-save-s1.backup", "previous text");
    test::writeFile(files / "inbox/prepared.md", "untouched");
    test::writeFile(files / "inbox/.tessaril-save-s2.backup", "backup of prepared");
    test::writeFile(files / "inbox/.tessaril-save-s3.backup", "left after commit");
    test::writeFile(files / "inbox/created.md", "half-made note");
    test::writeFile(sandbox / "outside.md", "outside the vault");
    {
        // This store finishes its own recovery before the rows are added, so they remain untouched
        // until the next opening.
        VaultStore store(root());
        store.database().write([&](sqlite::Connection& c) {
            auto journal = [&](const char* id, const char* kind, std::optional<std::string> source,
                               std::optional<std::string> destination, const char* state, std::int64_t updatedAt) {
                c.execute("INSERT INTO file_operations (id, operation_kind, source_path, destination_path, state, "
                          "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                          std::string(id), std::string(kind), source, destination, std::string(state), updatedAt, updatedAt);
            };
            // A save that had already written its file: the new text must be replaced by the
            // backup. The age of 40 days is over the pruning limit, yet the row is unfinished and
            // so has to be recovered, not deleted.
            journal("s1", "save", "inbox/.tessaril-save-s1.backup", "inbox/saved.md", "file_written", now - 40 * day);
            // A save that was only prepared has not touched the note, so the note stays and just
            // the backup goes.
            journal("s2", "save", "inbox/.tessaril-save-s2.backup", "inbox/prepared.md", "prepared", now - day);
            // A committed save needs no roll-back, but its backup was left behind and is removed.
            // The row keeps its state and time.
            journal("s3", "save", "inbox/.tessaril-save-s3.backup", "inbox/gone.md", "committed", now - day);
            // A note whose creation never finished has no earlier version to return to, so the
            // half-made file is deleted.
            journal("c1", "create_note", std::nullopt, "inbox/created.md", "prepared", now - day);
            // Seen from `files`, two steps up lead to the sandbox, where `outside.md` really
            // exists. The row is rolled back, but the file outside the vault must not be removed.
            journal("escape", "create_note", std::nullopt, "../../outside.md", "file_written", now - day);
            // Finished rows are pruned by age. At 31 days this one is deleted, while the failed
            // one at 29 days is kept.
            journal("old-final", "move", std::nullopt, "inbox/x", "committed", now - 31 * day);
            journal("young-final", "move", std::nullopt, "inbox/y", "failed", now - 29 * day);
        });
    }
    // Here the recovery and the pruning happen, both measured against the fake clock.
    VaultStore store(root(), FileManager::defaultManager(), clock);

    EXPECT_EQ(test::readFile(files / "inbox/saved.md"), "previous text");
    EXPECT_FALSE(fs::exists(files / "inbox/.tessaril-save-s1.backup"));
    EXPECT_EQ(test::readFile(files / "inbox/prepared.md"), "untouched");
    EXPECT_FALSE(fs::exists(files / "inbox/.tessaril-save-s2.backup"));
    EXPECT_FALSE(fs::exists(files / "inbox/.tessaril-save-s3.backup"));
    EXPECT_FALSE(fs::exists(files / "inbox/created.md"));
    EXPECT_EQ(test::readFile(sandbox / "outside.md"), "outside the vault");

    auto states = store.database().read([](sqlite::Connection& c) {
        return c.fetchAll("SELECT id, state, updated_at, error_message FROM file_operations ORDER BY id",
                          [](const sqlite::Row& row) {
                              // Puts the columns into one line of text per row, such as
                              // "s3=committed@<time>:-", where "-" stands for no error message. A
                              // mismatch then shows the complete row.
                              return row.get<std::string>("id") + "=" + row.get<std::string>("state") + "@" +
                                     std::to_string(row.get<std::int64_t>("updated_at")) + ":" +
                                     row.get<std::optional<std::string>>("error_message").value_or("-");
                          });
    });
    // All four recovered rows carry the same time and message, so the expected ending is built
    // once.
    const std::string rolledBack = "@" + std::to_string(now) + ":启动恢复已清理未完成的文件操作。";
    EXPECT_EQ(states, (std::vector<std::string>{
                          "c1=rolled_back" + rolledBack,
                          "escape=rolled_back" + rolledBack,
                          // s1 was unfinished for 40 days: recovered, not pruned.
                          "s1=rolled_back" + rolledBack,
                          "s2=rolled_back" + rolledBack,
                          "s3=committed@" + std::to_string(now - day) + ":-",
                          "young-final=failed@" + std::to_string(now - 29 * day) + ":-",
                      }));
}

// The journal is recovered row by row, oldest first: a row's files, then its working files, then its
// roll-back. When a roll-back cannot be written, the rows before it stay rolled back and the rows after it
// keep their files until the next opening.
TEST_F(VaultStoreTest, JournalRecoveryStopsAtAFailingRollBackAndResumesOnTheNextOpening) {
    { VaultStore first(root()); }
    const fs::path inbox = root() / "files/inbox";
    // Each operation gets a finished-looking file and a partial copy in a subfolder. The journal
    // rows below mention only the first, so the recovery must find the second by the operation's
    // id in its name.
    for (const char* id : {"op-a", "op-b", "op-c"}) {
        test::writeFile(inbox / (std::string(id) + ".md"), "half-made");
        test::writeFile(inbox / "deep" / (".tessaril-import-" + std::string(id) + ".part"), "partial copy");
    }
    {
        VaultStore store(root());
        store.database().write([](sqlite::Connection& c) {
            // The creation times 1, 2 and 3 fix the order in which the rows are recovered, and the
            // test depends on op-b being in the middle.
            int created = 1;
            for (const char* id : {"op-a", "op-b", "op-c"}) {
                c.execute("INSERT INTO file_operations (id, operation_kind, destination_path, state, created_at, "
                          "updated_at) VALUES (?, 'import', ?, 'file_written', ?, ?)",
                          std::string(id), "inbox/" + std::string(id) + ".md", created, created);
                ++created;
            }
            // The trigger rejects a change of state for op-b alone, which simulates a database
            // write that fails after that operation's files have been dealt with.
            c.executeScript(
                "CREATE TRIGGER refuse_roll_back BEFORE UPDATE OF state ON file_operations "
                "WHEN NEW.id = 'op-b' BEGIN SELECT RAISE(ABORT, 'roll-back refused'); END");
        });
    }
    platform::setLogToStandardError(false);
    // A failed roll-back ends the opening with an exception and is not skipped over. Logging is
    // turned off around it because the failure is expected.
    EXPECT_THROW(VaultStore refused(root()), std::exception);
    platform::setLogToStandardError(true);

    auto journal = [&] {
        // Opens the database file directly. Another store would run the recovery itself and change
        // the very states being read.
        sqlite::Connection c(root() / ".tessaril/index.sqlite", sqlite::Connection::OpenMode::readWrite);
        return c.fetchColumn<std::string>("SELECT id || '=' || state FROM file_operations ORDER BY created_at");
    };
    // op-a keeps its new state, so each row is committed on its own and not together with the
    // others.
    EXPECT_EQ(journal(), (std::vector<std::string>{"op-a=rolled_back", "op-b=file_written", "op-c=file_written"}));
    // op-a and op-b had their files removed before op-b's roll-back failed; op-c was not reached.
    EXPECT_FALSE(fs::exists(inbox / "op-a.md"));
    EXPECT_FALSE(fs::exists(inbox / "deep/.tessaril-import-op-a.part"));
    EXPECT_FALSE(fs::exists(inbox / "op-b.md"));
    EXPECT_FALSE(fs::exists(inbox / "deep/.tessaril-import-op-b.part"));
    // The files of a row that was not reached must survive, since its journal entry still
    // describes them as unfinished.
    EXPECT_TRUE(fs::exists(inbox / "op-c.md"));
    EXPECT_TRUE(fs::exists(inbox / "deep/.tessaril-import-op-c.part"));

    {
        sqlite::Connection c(root() / ".tessaril/index.sqlite", sqlite::Connection::OpenMode::readWrite);
        c.executeScript("DROP TRIGGER refuse_roll_back");
    }
    VaultStore store(root());
    // op-b succeeds this time although its files are already gone: removing files that are missing
    // must not count as a failure, or an interrupted recovery could never be completed.
    EXPECT_EQ(journal(), (std::vector<std::string>{"op-a=rolled_back", "op-b=rolled_back", "op-c=rolled_back"}));
    EXPECT_FALSE(fs::exists(inbox / "op-c.md"));
    EXPECT_FALSE(fs::exists(inbox / "deep/.tessaril-import-op-c.part"));
}

TEST_F(VaultStoreTest, FinishedParserRunsArePrunedAfterSevenDays) {
    platform::FakeClock clock(platform::Clock::WallTime(std::chrono::milliseconds(1'800'000'000'000)));
    const std::int64_t now = 1'800'000'000'000;
    const std::int64_t day = 86'400'000;
    {
        VaultStore store(root());
        store.database().write([&](sqlite::Connection& c) {
            c.execute("INSERT INTO items (id, name, managed_path, path_key, discovery_source, imported_at, updated_at) "
                      "VALUES ('i', 'a.pdf', 'inbox/a.pdf', 'inbox/a.pdf', 'app_import', 1, 1)");
            // Lets the id, the status and the finishing time vary, which are the values the
            // pruning could depend on; the other columns are the same for each run.
            auto run = [&](const char* id, const char* status, std::optional<std::int64_t> finishedAt) {
                c.execute("INSERT INTO parser_runs (id, item_id, content_version, parser_kind, parser_version, status, "
                          "started_at, finished_at) VALUES (?, 'i', 1, 'pdf', '1', ?, 1, ?)",
                          std::string(id), std::string(status), finishedAt);
            };
            run("old-succeeded", "succeeded", now - 8 * day);
            run("old-cancelled", "cancelled", now - 8 * day);
            run("young-failed", "failed", now - 6 * day);
            // Still marked as running, so it is kept even though its finishing time is older than
            // seven days.
            run("old-running", "running", now - 8 * day);
            // Has a final status but no finishing time, so its age is unknown and it is kept as
            // well.
            run("unfinished", "failed", std::nullopt);
        });
    }
    VaultStore store(root(), FileManager::defaultManager(), clock);
    // The two old finished runs are gone. The failed run is kept because it ended six days ago,
    // one day inside the limit.
    EXPECT_EQ(scalar<std::string>(store, "SELECT group_concat(id, ',') FROM (SELECT id FROM parser_runs ORDER BY id)"),
              "old-running,unfinished,young-failed");
}

// Work waiting for another attempt names the process that left it at the start of its error
// message. The recovery compares that with the current process, so reopening a store in the same
// run does not disturb work that may still be going on.
TEST_F(VaultStoreTest, ModelWorkOfAnEarlierRunIsRecoveredAndThisRunsIsNot) {
    { VaultStore first(root()); }
    {
        VaultStore store(root());
        store.database().write([&](sqlite::Connection& c) {
            c.execute("INSERT INTO items (id, name, managed_path, path_key, discovery_source, imported_at, updated_at) "
                      "VALUES ('i', 'a.pdf', 'inbox/a.pdf', 'inbox/a.pdf', 'app_import', 1, 1)");
            auto job = [&](const char* id, const char* pipeline, const char* status, std::string message) {
                c.execute("INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, next_attempt_at, "
                          "created_at, updated_at, last_error_code, last_error_message) VALUES (?, 'i', 1, ?, ?, 1, 1, 1, "
                          "'model_unresponsive', ?)",
                          std::string(id), std::string(pipeline), std::string(status), message);
            };
            // Each step allows three attempts, so `attempts` decides whether a recovered job may
            // try again: 1 leaves attempts over, 3 does not.
            auto step = [&](const char* id, const char* jobID, int attempts) {
                c.execute("INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, attempt_count, "
                          "max_attempts, timeout_seconds, next_attempt_at, created_at, last_error_code) VALUES "
                          "(?, ?, 1, 'summary', 'retry_wait', ?, 3, 60, 1, 1, 'model_unresponsive')",
                          std::string(id), std::string(jobID), attempts);
            };
            job("earlier-retry", "p1", "retry_wait", "1234:AAAA: timed out");
            step("earlier-retry-step", "earlier-retry", 1);
            job("earlier-exhausted", "p2", "retry_wait", "1234:AAAA: timed out");
            step("earlier-exhausted-step", "earlier-exhausted", 3);
            // Uses the id of the running process. Its attempts are used up like those of the
            // exhausted job, so only the owner explains why it is left alone.
            job("this-run", "p3", "retry_wait", processInstanceID() + ": timed out");
            step("this-run-step", "this-run", 3);
            c.execute("INSERT INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status, "
                      "attempt_count, created_at) VALUES ('summary', 'i', 1, 'qwen3-1.7b-4bit-v2', 'en-US', 'pending', 0, 1)");
        });
    }
    VaultStore store(root());
    auto rows = store.database().read([](sqlite::Connection& c) {
        return c.fetchAll("SELECT j.id, j.status, j.last_error_code, s.status AS step_status FROM processing_jobs j "
                          "JOIN processing_steps s ON s.job_id = j.id ORDER BY j.id",
                          [](const sqlite::Row& row) {
                              return row.get<std::string>("id") + ":" + row.get<std::string>("status") + ":" +
                                     row.get<std::string>("last_error_code") + ":" + row.get<std::string>("step_status");
                          });
    });
    // The exhausted job fails together with its step. The job with attempts left goes on waiting,
    // with a new error code that shows the restart, and this run's job keeps its old code.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "earlier-exhausted:failed:recovered_after_restart:failed",
                        "earlier-retry:retry_wait:recovered_after_restart:retry_wait",
                        "this-run:retry_wait:model_unresponsive:retry_wait",
                    }));
    // The item's pending summary must not wait forever for a job that has failed, so it is closed
    // as failed with an explanation.
    EXPECT_EQ(scalar<std::string>(store, "SELECT status || ':' || error_code || ':' || error_message FROM summary_jobs"),
              "failed:model_unresponsive:模型多次未能安全结束，请检查调度日志。");
}

TEST_F(VaultStoreTest, ItemsDependencyArtifactsAndPixelSizes) {
    // The extra 900 ms are there on purpose: they show whether the time is cut or rounded when it
    // is stored in seconds.
    platform::FakeClock clock(platform::Clock::WallTime(std::chrono::milliseconds(1'735'689'600'900)));
    VaultStore store(root(), FileManager::defaultManager(), clock);
    store.database().write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, imported_at, "
                  "updated_at, trashed_at, purge_after) VALUES ('live', 'a.md', 'md', 'inbox/a.md', 'inbox/a.md', 'app_import', 1, 2, "
                  "NULL, NULL), ('trashed', 'b.md', 'md', 'inbox/b.md', 'inbox/b.md', 'app_import', 1, 2, 5, 10)");
    });
    EXPECT_EQ(store.fetchItem("live").managedPath, "inbox/a.md");
    // An item in the trash gives the same error as one that never existed, so callers of
    // `fetchItem` need no separate check for the trash.
    for (const char* id : {"trashed", "missing"}) {
        try {
            store.fetchItem(id);
            FAIL() << id;
        } catch (const VaultStore::StoreError& error) {
            EXPECT_EQ(error.errorCase(), VaultStore::StoreError::Case::itemNotFound);
            EXPECT_EQ(error.localizedDescription(), "The file record could not be found.");
        }
    }

    EXPECT_EQ(store.fetchDependencyArtifact("never-saved"), std::nullopt);
    store.saveDependencyArtifact({"artifact", "model", "r1", std::string("/models/a"), std::string("fp")});
    // Saving under the same id replaces the earlier record completely. The path is absent this
    // time, and it has to be cleared and not kept from the first save.
    store.saveDependencyArtifact({"artifact", "model", "r2", std::nullopt, std::string("fp2")});
    EXPECT_EQ(store.fetchDependencyArtifact("artifact"),
              (DependencyArtifactRecord{"artifact", "model", "r2", std::nullopt, std::string("fp2")}));
    // 1,735,689,600,900 ms is stored as 1,735,689,600 s; rounding to the nearest second would have
    // ended in 601.
    EXPECT_EQ(scalar<std::int64_t>(store, "SELECT updated_at FROM dependency_artifacts"), 1'735'689'600);
    EXPECT_EQ(scalar<std::int64_t>(store, "SELECT count(*) FROM dependency_artifacts"), 1);

    // 130 unscanned images are scanned in rounds; a corrupt one gets no size and is not tried again.
    const std::string png = test::readFile(fs::path(TESSARIL_TEST_FIXTURES) / "vault/tiny.png");
    store.database().write([&](sqlite::Connection& c) {
        // Two of the images are special: number 5 is corrupt, and number 7 has an upper-case
        // extension that the scan must recognize too.
        for (int i = 0; i < 130; ++i) {
            const std::string path = "inbox/images/" + std::to_string(i) + (i == 7 ? ".PNG" : ".png");
            test::writeFile(store.filesURL() / path, i == 5 ? std::string("corrupt") : png);
            // `path.substr(13)` drops "inbox/images/", which is 13 characters long, and leaves the
            // file name.
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, imported_at, "
                      "updated_at) VALUES (?, ?, ?, ?, ?, 'app_import', 1, 1)",
                      "image-" + std::to_string(i), path.substr(13), std::string(i == 7 ? "PNG" : "png"), path, path);
        }
        // Its path leads out of the files folder, so no size may be read for it, but it must still
        // be marked as scanned.
        c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, imported_at, "
                  "updated_at) VALUES ('escape', 'x.png', 'png', '../../x.png', '../../x.png', 'app_import', 1, 1)");
    });
    // With 131 images waiting, a limit of 64 needs three rounds: 64, 64 and 3. A single call has
    // to carry on until none is left.
    store.backfillImageDimensions(64);
    // Items without a readable size must be marked as well; otherwise the same ones would be
    // picked again in each round and the scan could not finish.
    EXPECT_EQ(scalar<std::int64_t>(store, "SELECT count(*) FROM items WHERE image_dimensions_scanned = 0 AND file_extension IN ('png', 'PNG')"), 0);
    // 129 of the 130 images have the fixture's size of 3 by 2, including the one with the
    // upper-case extension.
    EXPECT_EQ(scalar<std::int64_t>(store, "SELECT count(*) FROM items WHERE pixel_width = 3 AND pixel_height = 2"), 129);
    EXPECT_EQ(scalar<std::int64_t>(store, "SELECT count(*) FROM items WHERE id IN ('image-5', 'escape') AND pixel_width IS NULL "
                                          "AND image_dimensions_scanned = 1"), 2);
    // A round of no items could never make progress, so the limit is refused before the scan
    // starts.
    EXPECT_THROW(store.backfillImageDimensions(0), std::invalid_argument);
}

TEST_F(VaultStoreTest, ConnectionSetUpFailuresCarryTheResultCodeAndALocalizedMessage) {
    test::TempDir dir;
    sqlite::Connection original(dir / "scratch.sqlite", sqlite::Connection::OpenMode::readWriteCreate);
    // Moving the connection takes the open handle away and leaves `original` as a connection
    // object with nothing behind it.
    sqlite::Connection moved = std::move(original);
    try {
        VaultStore::prepareVaultConnection(original);  // no open handle any more
        FAIL();
    } catch (const sqlite::DatabaseError& error) {
        // 21 is SQLITE_MISUSE, the code SQLite itself uses for calls on an unusable handle.
        EXPECT_EQ(error.resultCode(), 21);
        EXPECT_STREQ(error.what(), "The SQLite connection has not been opened.");
    }

    // Points the extension's path at a file that does not exist, so preparing the first connection
    // fails while the rest of the vault is in order.
    environment.set("TESSARIL_SQLITE_VEC_PATH", (dir / "missing-vec0.so").string());
    platform::setLogToStandardError(false);
    try {
        VaultStore store(root());
        FAIL();
    } catch (const sqlite::DatabaseError& error) {
        // The exact code is left open because it comes from the failed loading of the extension;
        // what matters is that an error code arrives together with the readable message.
        EXPECT_NE(error.resultCode(), 0);
        EXPECT_STREQ(error.what(), "sqlite-vec could not be initialized.");
    }
    platform::setLogToStandardError(true);
    // Nothing was migrated: the next opening with the extension in place starts from the beginning.
    environment.unset("TESSARIL_SQLITE_VEC_PATH");
    VaultStore store(root());
    // The full count shows that the failed opening did not leave the vault half migrated.
    EXPECT_EQ(scalar<std::int64_t>(store, "SELECT count(*) FROM schema_migrations"), 60);
}

namespace {

// A file manager whose removals and replacements all fail.
class StubbornFileManager : public FileManager {
public:
    // Throws the same kind of error as a real file system would, so the store's handling of a
    // removal without permission can be tested without changing permissions on disk.
    void removeItem(const fs::path& path) override {
        throw fs::filesystem_error("refused", path, std::make_error_code(std::errc::permission_denied));
    }
    void replaceItem(const fs::path& original, const fs::path&) override {
        throw fs::filesystem_error("refused", original, std::make_error_code(std::errc::permission_denied));
    }
};

}  // namespace

TEST_F(VaultStoreTest, FilesThatCannotBeRemovedNeverStopTheRecovery) {
    { VaultStore first(root()); }
    // Sets up one unfinished creation and one unfinished save, so that both the removal of a file
    // and the return of a backup are tried and refused.
    test::writeFile(root() / "files/inbox/half.md", "half-made");
    test::writeFile(root() / "files/inbox/.tessaril-save-s.backup", "backup");
    test::writeFile(root() / "files/inbox/note.md", "new");
    {
        VaultStore store(root());
        store.database().write([](sqlite::Connection& c) {
            c.execute("INSERT INTO file_operations (id, operation_kind, destination_path, state, created_at, updated_at) "
                      "VALUES ('c', 'create_note', 'inbox/half.md', 'prepared', 1, 1)");
            c.execute("INSERT INTO file_operations (id, operation_kind, source_path, destination_path, state, created_at, "
                      "updated_at) VALUES ('s', 'save', 'inbox/.tessaril-save-s.backup', 'inbox/note.md', 'file_written', 2, 2)");
        });
    }
    platform::setLogToStandardError(false);
    // Handing in the file manager affects this opening only; the stores above used the default
    // one.
    VaultStore store(root(), std::make_shared<StubbornFileManager>());
    platform::setLogToStandardError(true);
    // The files stay where they are; the rows are still rolled back.
    EXPECT_TRUE(fs::exists(root() / "files/inbox/half.md"));
    // The backup could not be put back, so the note keeps the text of the unfinished save.
    EXPECT_EQ(test::readFile(root() / "files/inbox/note.md"), "new");
    // Both rows are closed despite the failures. Left open, they would be tried again at each
    // opening.
    EXPECT_EQ(scalar<std::int64_t>(store, "SELECT count(*) FROM file_operations WHERE state = 'rolled_back'"), 2);
}

// The vault holds every document's text: what it creates is private to its owner from the start, whatever
// the umask of the process.
TEST_F(VaultStoreTest, FoldersAreCreated0700AndFiles0600) {
    // With this umask, folders and files created with the usual default modes would be 0755 and
    // 0644, so the narrower modes checked below must come from the store. The setting belongs to
    // the whole process, which is why the old value is kept and put back at the end.
    const mode_t previous = ::umask(022);
    {
        // The folder above the vault does not exist either, so the test also covers folders
        // created on the way to the root.
        auto store = std::make_unique<VaultStore>(sandbox / "deeper" / "vault");
        auto note = store->createNote("inbox");
        // Writes the note once more after its creation, so the mode is checked on a file that has
        // gone through a save as well.
        store->saveNoteText(note.id, "# Private\n", false);
        // `lstat` looks at the path itself and would not follow a link. The mask leaves out the
        // file type bits that `st_mode` also holds.
        auto modeOf = [](const fs::path& path) {
            struct stat status {};
            EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
            return status.st_mode & 0777;
        };
        const fs::path vault = sandbox / "deeper" / "vault";
        for (const fs::path& folder : {sandbox / "deeper", vault, vault / "files", vault / "files/inbox",
                                      vault / ".tessaril", vault / ".tessaril/models", vault / ".tessaril/cache",
                                      vault / ".tessaril/parser-cache", vault / ".tessaril/logs", vault / ".trash"})
            EXPECT_EQ(modeOf(folder), 0700u) << folder;
        // The `-wal` and `-shm` files exist while the database is in use, so this check must run
        // before the store is closed. SQLite creates them itself, and they hold vault content too.
        for (const fs::path& file : {vault / ".tessaril/vault.json", vault / ".tessaril/index.sqlite",
                                    vault / ".tessaril/index.sqlite-wal", vault / ".tessaril/index.sqlite-shm",
                                    store->itemFileURL(note.id)})
            EXPECT_EQ(modeOf(file), 0600u) << file;
    }
    ::umask(previous);
}
