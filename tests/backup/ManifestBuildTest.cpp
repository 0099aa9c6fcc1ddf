// The manifest database built straight from a chosen vault state: what it counts and copies, what it refuses,
// and how its recovery copy is compared with the vault afterwards.

#include "tests/backup/EngineFixture.hpp"

#include "backup/Manifest.hpp"

namespace tessaril::test {
namespace {

using ContainerCase = backup::DWEncryptedContainerError::Case;

class ManifestBuild : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        addFile("item-a", "inbox/a.txt", "alpha");
        addFile("item-b", "inbox/docs/b.txt", "bravo");
        addFile("item-c", "inbox/c.txt", "charlie");
        identity.repositoryID = "repository-1";
        identity.vaultID = "vault-1";
        identity.keyID = "key-1";
    }

    // One entry per live item, as the vault describes it now.
    std::vector<BackupManifestEntry> liveEntries() {
        std::vector<BackupManifestEntry> entries;
        for (const auto& id : column<std::string>("SELECT id FROM items WHERE trashed_at IS NULL ORDER BY id"))
            entries.push_back(entryFor(id));
        return entries;
    }
    BackupManifestEntry entryFor(const std::string& id) {
        BackupManifestEntry entry;
        entry.itemID = id;
        entry.contentVersion = value<std::int64_t>("SELECT content_version FROM items WHERE id = ?", id);
        entry.managedPath = value<std::string>("SELECT managed_path FROM items WHERE id = ?", id);
        entry.encryptedPath = "files/" + entry.managedPath + ".tlenc";
        entry.plaintextSize = value<std::int64_t>("SELECT size_bytes FROM items WHERE id = ?", id);
        entry.encryptedSize = entry.plaintextSize + 100;
        entry.plaintextSHA256.assign(32, 7);
        entry.updatedAt = value<std::int64_t>("SELECT updated_at FROM items WHERE id = ?", id);
        return entry;
    }

    // Builds into a new database file and keeps the connection open for inspection.
    sqlite::Connection& build(const std::vector<BackupManifestEntry>& entries) {
        const auto path = sandbox.path() / ("manifest-" + std::to_string(++builds) + ".sqlite");
        manifests.push_back(std::make_unique<sqlite::Connection>(path, sqlite::Connection::OpenMode::readWriteCreate));
        commit = backup::buildManifestDatabase(*manifests.back(), store->databaseURL(), identity, entries);
        return *manifests.back();
    }
    static std::int64_t count(sqlite::Connection& manifest, const std::string& sql) {
        return manifest.fetchOne<std::int64_t>(sql).value();
    }
    // Runs the recovery comparison with the vault attached as the build attaches it.
    void verify(sqlite::Connection& manifest) {
        manifest.execute("ATTACH DATABASE ? AS source", store->databaseURL().string());
        try {
            backup::verifyRecoveryTables(manifest);
        } catch (...) {
            manifest.execute("DETACH DATABASE source");
            throw;
        }
        manifest.execute("DETACH DATABASE source");
    }
    static bool refusedAsInvalid(const std::function<void()>& body) {
        try {
            body();
        } catch (const backup::DWEncryptedContainerError& error) {
            return error.errorCase() == ContainerCase::invalidContainer;
        }
        return false;
    }

    BackupRepositoryIdentity identity;
    BackupManifestCommit commit;
    std::vector<std::unique_ptr<sqlite::Connection>> manifests;
    int builds = 0;
};

// Counts and copies: trashed items, links to them and folders no longer present stay out; without a revision row
// the source revision is 0; two builds of one state differ only in their commit id and build time.
TEST_F(ManifestBuild, CountsAndCopiesOnlyWhatIsLive) {
    trashItem("item-c");
    execute(
        "INSERT INTO managed_directories (id, parent_id, managed_path, path_key, created_at, updated_at, is_present) VALUES"
        " ('dir-docs', NULL, 'inbox/docs', 'inbox/docs', 1, 1, 1), ('dir-gone', NULL, 'inbox/gone', 'inbox/gone', 1, 1, 0);"
        "INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('tag-1', 'Bikes', 'bikes', 1);"
        "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES ('item-a', 'tag-1', 1), ('item-c', 'tag-1', 1);"
        "INSERT INTO links (id, source_item_id, target_item_id, created_at) VALUES"
        " ('link-ab', 'item-a', 'item-b', 1), ('link-ac', 'item-a', 'item-c', 1);"
        "UPDATE backup_data_revision SET revision = 41 WHERE id = 1;");

    auto& first = build(liveEntries());
    EXPECT_EQ(commit.sourceRevision, 41);
    EXPECT_EQ(count(first, "SELECT item_count FROM manifest_metadata"), 2);
    EXPECT_EQ(count(first, "SELECT directory_count FROM manifest_metadata"), 1);
    EXPECT_EQ(count(first, "SELECT tag_count FROM manifest_metadata"), 1);
    EXPECT_EQ(count(first, "SELECT link_count FROM manifest_metadata"), 1);
    EXPECT_EQ(count(first, "SELECT format_version FROM manifest_metadata"), backup::manifestFormatVersion);
    struct Copied {
        const char* sql;
        std::int64_t rows;
    };
    for (const auto& [sql, rows] : std::vector<Copied>{
             {"SELECT count(*) FROM recovery_items", 2},
             {"SELECT count(*) FROM recovery_items WHERE id = 'item-c'", 0},
             {"SELECT count(*) FROM recovery_directories", 1},
             {"SELECT count(*) FROM recovery_directories WHERE id = 'dir-gone'", 0},
             {"SELECT count(*) FROM recovery_item_tags", 1},
             {"SELECT count(*) FROM recovery_links", 1},
             {"SELECT count(*) FROM recovery_links WHERE id = 'link-ac'", 0},
         }) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(count(first, sql), rows);
    }
    verify(first);

    // The same state again: only the commit id and the build time may differ.
    const auto firstCommit = commit;
    execute("DELETE FROM backup_data_revision");
    auto& second = build(liveEntries());
    EXPECT_EQ(commit.sourceRevision, 0);
    EXPECT_NE(commit.id, firstCommit.id);
    EXPECT_EQ(commit.id, second.fetchOne<std::string>("SELECT commit_id FROM manifest_metadata").value());
    const auto path = [&](int n) { return (sandbox.path() / ("manifest-" + std::to_string(n) + ".sqlite")).string(); };
    second.execute("ATTACH DATABASE ? AS first", path(1));
    EXPECT_EQ(count(second,
                    "SELECT count(*) FROM (SELECT * FROM manifest_items EXCEPT SELECT * FROM first.manifest_items)"),
              0);
    EXPECT_EQ(count(second,
                    "SELECT count(*) FROM (SELECT format_version, repository_id, vault_id, key_id, item_count,"
                    " directory_count, tag_count, link_count FROM manifest_metadata EXCEPT SELECT format_version,"
                    " repository_id, vault_id, key_id, item_count, directory_count, tag_count, link_count FROM"
                    " first.manifest_metadata)"),
              0);
    for (const auto& table : backup::recoveryTableSpecs()) {
        SCOPED_TRACE(table.recoveryTable);
        const std::string name = table.recoveryTable;
        EXPECT_EQ(count(second, "SELECT count(*) FROM (SELECT * FROM main." + name + " EXCEPT SELECT * FROM first." + name +
                                    ")"),
                  0);
    }
    second.execute("DETACH DATABASE first");
}

// An entry for an item the vault trashed, or for an item it does not know, is refused.
TEST_F(ManifestBuild, EntriesThatAreNotTheLiveItemsAreRefused) {
    auto withTrashed = liveEntries();
    trashItem("item-c");
    EXPECT_TRUE(refusedAsInvalid([&] { build(withTrashed); })) << "an entry for a trashed item";
    auto withStranger = liveEntries();
    withStranger.push_back(entryFor("item-a"));
    withStranger.back().itemID = "item-x";
    EXPECT_TRUE(refusedAsInvalid([&] { build(withStranger); })) << "an entry for an unknown item";
    EXPECT_FALSE(refusedAsInvalid([&] { build(liveEntries()); }));
}

// The comparison: a missing optional table is accepted only while the vault has no rows for it, the speech
// tables may be absent, a duplicated row is no difference, and a row the vault does not hold is one.
TEST_F(ManifestBuild, TheRecoveryComparisonAcceptsMissingOptionalTablesOnlyWhileTheVaultHasNoRows) {
    auto& manifest = build(liveEntries());
    manifest.executeScript(
        "DROP TABLE recovery_graph_groups; DROP TABLE recovery_speech_voices; DROP TABLE recovery_speech_voice_settings;");
    EXPECT_FALSE(refusedAsInvalid([&] { verify(manifest); }));

    // A duplicated row: the comparison is of sets.
    execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('tag-1', 'Bikes', 'bikes', 1);");
    manifest.executeScript(
        "DROP INDEX recovery_tags_id_idx;"
        "INSERT INTO recovery_tags (id, name, normalized_name, created_at) VALUES ('tag-1', 'Bikes', 'bikes', 1),"
        " ('tag-1', 'Bikes', 'bikes', 1);");
    EXPECT_FALSE(refusedAsInvalid([&] { verify(manifest); }));

    // The vault gains a graph group the manifest has no table for.
    execute("INSERT INTO graph_groups (id, name, x, y, created_at, updated_at) VALUES ('group-1', 'Bikes', 0, 0, 1, 1);");
    EXPECT_TRUE(refusedAsInvalid([&] { verify(manifest); })) << "a graph group without its table";
    execute("DELETE FROM graph_groups");
    EXPECT_FALSE(refusedAsInvalid([&] { verify(manifest); }));

    // A tag only the manifest holds, and one only the vault holds.
    manifest.executeScript("INSERT INTO recovery_tags (id, name, normalized_name, created_at) VALUES ('tag-2', 'X', 'x', 1);");
    EXPECT_TRUE(refusedAsInvalid([&] { verify(manifest); })) << "a row the vault does not hold";
    manifest.executeScript("DELETE FROM recovery_tags WHERE id = 'tag-2';");
    execute("INSERT INTO tags (id, name, normalized_name, created_at) VALUES ('tag-3', 'Y', 'y', 1);");
    EXPECT_TRUE(refusedAsInvalid([&] { verify(manifest); })) << "a vault row the manifest lacks";
}

}  // namespace
}  // namespace tessaril::test
