// The restore source reader against a real repository written by a backup pass and then damaged in one
// place at a time: the identity file, the manifest header, links inside the folder, the decrypted manifest's
// facts (edited in SQLite and sealed again with the same key), a container's recorded size, and a repository
// published again between the check and the extraction.

#include "tests/backup/EngineFixture.hpp"

#include <optional>

#include "backup/EncryptedContainer.hpp"
#include "backup/RestoreSource.hpp"
#include "platform/Uuid.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril::test {
namespace {

using backup::BackupRecoverySourceReader;
using SourceCase = BackupRecoverySourceReader::SourceError::Case;

// The source error a call raises, or nothing when it returns.
std::optional<SourceCase> sourceOutcome(const std::function<void()>& body) {
    try {
        body();
    } catch (const BackupRecoverySourceReader::SourceError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

class RestoreSourceChecks : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        addFile("item-a", "inbox/a.txt", "alpha");
        addFile("item-b", "inbox/docs/b.txt", "bravo");
        addFile("item-c", "inbox/docs/c.txt", "charlie");
        runPass();
        temporary = sandbox.path() / "tmp";
        std::filesystem::create_directories(temporary);
        environment.set("TMPDIR", temporary.string());
    }

    // Names left in the temporary folder (the check's private folder must be gone after every outcome).
    std::vector<std::string> leftInTemporary() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temporary)) names.push_back(entry.path().filename());
        return names;
    }
    std::filesystem::path temporary;
};

// The identity file and the manifest header, checked before any key is asked for.
TEST_F(RestoreSourceChecks, IdentityFileAndManifestHeaderLimits) {
    const auto identityFile = repository() / "repository.json";
    const std::string identity = readFile(identityFile);
    const std::string manifest = readFile(manifestFile());
    auto withField = [&](const char* field, const nlohmann::json& value) {
        auto json = nlohmann::json::parse(identity);
        json[field] = value;
        return json.dump();
    };
    auto paddedTo = [&](std::size_t size) {
        std::string text = identity;
        text.resize(size, ' ');  // white space after the object keeps it valid JSON
        return text;
    };
    std::string otherMagic = manifest;
    otherMagic[0] = 'X';
    struct Row {
        const char* what;
        std::function<void()> change;
        std::optional<SourceCase> expected;
    };
    const std::vector<Row> rows{
        {"no repository.json", [&] { std::filesystem::remove(identityFile); }, SourceCase::invalidRepository},
        {"repository.json of 1 MiB + 1", [&] { writeFile(identityFile, paddedTo(1'048'577)); }, SourceCase::invalidRepository},
        {"repository.json of exactly 1 MiB", [&] { writeFile(identityFile, paddedTo(1'048'576)); }, std::nullopt},
        {"repository.json not JSON", [&] { writeFile(identityFile, "{\"formatVersion\":"); }, SourceCase::invalidRepository},
        {"another container format", [&] { writeFile(identityFile, withField("containerFormat", "tlenc-v2")); },
         SourceCase::unsupportedFormat},
        {"another manifest format", [&] { writeFile(identityFile, withField("manifestFormat", "sqlite-v2")); },
         SourceCase::unsupportedFormat},
        {"an empty key id", [&] { writeFile(identityFile, withField("keyId", "")); }, SourceCase::unsupportedFormat},
        {"an empty vault id", [&] { writeFile(identityFile, withField("vaultId", "")); }, SourceCase::unsupportedFormat},
        {"a manifest of only the 8 magic bytes", [&] { writeFile(manifestFile(), "TLENC001"); }, SourceCase::invalidRepository},
        {"a manifest of the magic and one byte", [&] { writeFile(manifestFile(), "TLENC001x"); }, std::nullopt},
        {"a manifest with another magic", [&] { writeFile(manifestFile(), otherMagic); }, SourceCase::invalidRepository},
        {"no manifest", [&] { std::filesystem::remove(manifestFile()); }, SourceCase::invalidRepository},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.change();
        EXPECT_EQ(sourceOutcome([&] { backup::validateRestoreRepository(target); }), row.expected);
        writeFile(identityFile, identity);
        writeFile(manifestFile(), manifest);
    }
    EXPECT_EQ(sourceOutcome([&] { backup::checkRestoreSource(target, key); }), std::nullopt);
}

// A symbolic link anywhere on the way to a file the reader opens is refused with the link's own path.
TEST_F(RestoreSourceChecks, ALinkForTheRepositoryItsIdentityOrAContainerIsNamed) {
    const auto moved = sandbox.path() / "moved";
    struct Row {
        const char* what;
        std::filesystem::path link;
    };
    const std::vector<Row> rows{
        {"the repository folder", repository()},
        {"the identity file", repository() / "repository.json"},
        {"an item container", repository() / "files/inbox/docs/b.txt.tlenc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::rename(row.link, moved);
        if (std::filesystem::is_directory(moved))
            std::filesystem::create_directory_symlink(moved, row.link);
        else
            std::filesystem::create_symlink(moved, row.link);
        try {
            backup::checkRestoreSource(target, key);
            ADD_FAILURE() << "a link was followed";
        } catch (const backup::BackupRepositoryError& error) {
            EXPECT_EQ(error.errorCase(), backup::BackupRepositoryError::Case::linkedInternalPath);
            EXPECT_EQ(std::filesystem::path(error.path()), row.link);
        }
        EXPECT_TRUE(leftInTemporary().empty());
        std::filesystem::remove(row.link);
        std::filesystem::rename(moved, row.link);
    }
    EXPECT_EQ(sourceOutcome([&] { backup::checkRestoreSource(target, key); }), std::nullopt);
}

// The decrypted manifest's facts, one damage at a time, through the whole check; the check's private folder
// is gone after every outcome.
TEST_F(RestoreSourceChecks, ManifestFactsThatRefuseTheSource) {
    const std::string manifest = readFile(manifestFile());
    // A copy of a folder row under another id and path (the unique path index of a sound manifest is dropped
    // first, as a damaged or foreign one may lack it).
    auto addFolder = [](const std::string& path, const std::string& pathKey) {
        return "DROP INDEX IF EXISTS recovery_directories_path_idx;"
               "CREATE TEMP TABLE copy AS SELECT * FROM recovery_directories WHERE managed_path = 'inbox';"
               "UPDATE copy SET id = 'dir-extra', managed_path = '" + path + "', path_key = '" + pathKey + "',"
               " parent_id = (SELECT id FROM recovery_directories WHERE managed_path = 'inbox');"
               "INSERT INTO recovery_directories SELECT * FROM copy;"
               "UPDATE manifest_metadata SET directory_count = directory_count + 1;";
    };
    struct Row {
        const char* what;
        std::string sql;
    };
    const std::vector<Row> invalid{
        {"item_count one higher than the rows", "UPDATE manifest_metadata SET item_count = item_count + 1;"},
        {"an empty commit id", "UPDATE manifest_metadata SET commit_id = '';"},
        {"a negative source revision", "UPDATE manifest_metadata SET source_revision = -1;"},
        {"another repository id", "UPDATE manifest_metadata SET repository_id = 'other';"},
        {"a manifest row missing for an item",
         "DELETE FROM manifest_items WHERE item_id = 'item-a';"},
        {"an item whose size differs from its manifest row", "UPDATE recovery_items SET size_bytes = 99 WHERE id = 'item-a';"},
        {"two folders that differ only in letter case", addFolder("inbox/Docs", "inbox/docs")},
        {"a tag assignment naming no tag",
         "INSERT INTO recovery_item_tags (item_id, tag_id, created_at) VALUES ('item-a', 'no-such-tag', 1);"},
        {"a link naming no item",
         "INSERT INTO recovery_links (id, source_item_id, target_item_id, link_kind, created_at)"
         " VALUES ('link-x', 'item-a', 'no-such-item', 'manual', 1);"
         "UPDATE manifest_metadata SET link_count = link_count + 1;"},
        {"a container size of zero", "UPDATE manifest_items SET encrypted_size = 0 WHERE item_id = 'item-a';"},
        {"a digest of 31 bytes", "UPDATE manifest_items SET plaintext_sha256 = substr(plaintext_sha256, 1, 31) WHERE item_id = 'item-a';"},
        {"a container size off by one", "UPDATE manifest_items SET encrypted_size = encrypted_size + 1 WHERE item_id = 'item-b';"},
    };
    for (const auto& row : invalid) {
        SCOPED_TRACE(row.what);
        editManifest(row.sql);
        EXPECT_EQ(sourceOutcome([&] { backup::checkRestoreSource(target, key); }), SourceCase::invalidRepository);
        EXPECT_TRUE(leftInTemporary().empty()) << ::testing::PrintToString(leftInTemporary());
        writeFile(manifestFile(), manifest);
    }
    // A folder row at an item's very path is the one path set aside: the item and the rest come back.
    editManifest(addFolder("inbox/a.txt", "inbox/a.txt"));
    {
        const auto source = backup::checkRestoreSource(target, key);
        ASSERT_EQ(source.unrestorableFolders.size(), 1u);
        EXPECT_EQ(source.unrestorableFolders[0].managedPath, "inbox/a.txt");
        EXPECT_TRUE(source.unrestorableFiles.empty());
        std::vector<std::string> files;
        for (const auto& file : source.files) files.push_back(file.managedPath);
        EXPECT_NE(std::find(files.begin(), files.end(), "inbox/a.txt"), files.end());
    }
    writeFile(manifestFile(), manifest);
    for (int version : {2, 4}) {
        SCOPED_TRACE(version);
        editManifest("UPDATE manifest_metadata SET format_version = " + std::to_string(version) + ";");
        EXPECT_EQ(sourceOutcome([&] { backup::checkRestoreSource(target, key); }), SourceCase::unsupportedFormat);
        EXPECT_EQ(sourceOutcome([&] { backup::verifyRestoreKey(target, key); }), std::nullopt);  // the key still opens it
        writeFile(manifestFile(), manifest);
    }
    EXPECT_EQ(sourceOutcome([&] { backup::checkRestoreSource(target, key); }), std::nullopt);
    EXPECT_TRUE(leftInTemporary().empty());
}

// A file whose container is still at a bridge path of the staging folder is a sound part of the source; a
// staging name that is not a UUID container never reaches the restore.
TEST_F(RestoreSourceChecks, AStagingBridgePathIsAcceptedOnlyForAUuidContainer) {
    const std::string manifest = readFile(manifestFile());
    const auto canonical = repository() / "files/inbox/a.txt.tlenc";
    const std::string uuid = platform::randomUUIDUppercase();
    struct Row {
        std::string name;
        bool restorable;
    };
    const std::vector<Row> rows{
        {uuid + ".tlenc", true},
        {uuid + ".bin", false},
        {"not-a-uuid.tlenc", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto bridge = repository() / "metadata/staging" / row.name;
        std::filesystem::create_directories(bridge.parent_path());
        std::filesystem::copy_file(canonical, bridge, std::filesystem::copy_options::overwrite_existing);
        editManifest("UPDATE manifest_items SET encrypted_path = 'metadata/staging/" + row.name + "' WHERE item_id = 'item-a';");
        std::optional<backup::RestoreSource> source;
        const auto outcome = sourceOutcome([&] { source = backup::checkRestoreSource(target, key); });
        bool planned = false;
        if (source)
            for (const auto& file : source->files) planned = planned || file.itemID == "item-a";
        if (row.restorable) {
            EXPECT_EQ(outcome, std::nullopt);
            EXPECT_TRUE(planned);
            if (source) {
                const auto work = sandbox.path() / "work-bridge";
                std::filesystem::create_directories(work);
                const auto extracted = backup::extractRestoreFiles(target, *source, key, source->files, work);
                ASSERT_EQ(extracted.files.count("item-a"), 1u);
                EXPECT_EQ(readFile(extracted.files.at("item-a")), "alpha");
            }
        } else {
            EXPECT_TRUE(outcome == SourceCase::invalidRepository || !planned) << "the staging file would be restored";
        }
        writeFile(manifestFile(), manifest);
        std::filesystem::remove(bridge);
    }
}

// A repository published again after the check (another manifest, another commit) is refused by the
// extraction before any item is decrypted.
TEST_F(RestoreSourceChecks, AnExtractionAfterTheRepositoryWasPublishedAgainIsRefused) {
    const auto source = backup::checkRestoreSource(target, key);
    addFile("item-d", "inbox/d.txt", "delta");
    runPass();
    const auto work = sandbox.path() / "work";
    std::filesystem::create_directories(work);
    EXPECT_EQ(sourceOutcome([&] { backup::extractRestoreFiles(target, source, key, source.files, work); }),
              SourceCase::invalidRepository);
    for (const auto& entry : std::filesystem::directory_iterator(work))
        EXPECT_NE(entry.path().extension(), ".plain") << entry.path();
    // A fresh check sees the new commit and extracts every file.
    const auto again = backup::checkRestoreSource(target, key);
    EXPECT_NE(again.commitID, source.commitID);
    EXPECT_EQ(backup::extractRestoreFiles(target, again, key, again.files, work).files.size(), 4u);
}

}  // namespace
}  // namespace tessaril::test
