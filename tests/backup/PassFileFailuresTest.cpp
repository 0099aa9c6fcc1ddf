// Files one backup pass cannot handle like the others must not cost the others their backup: names too
// long for the usual container or temporary name, a name that is not UTF-8, a file that cannot be read.
// What can be backed up is, and is restored byte for byte; what cannot is reported for that file alone.

#include "tests/backup/RestoreCheckFixture.hpp"

#include <cerrno>
#include <system_error>

#include "backup/EncryptedContainer.hpp"
#include "backup/PassFailures.hpp"
#include "backup/Repository.hpp"
#include "platform/Errors.hpp"
#include "vault/sqlite/Statement.hpp"

namespace tessaril::test {
namespace {

namespace fs = std::filesystem;

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

using PassFileFailuresFixture = RestoreCheckFixture;

TEST_F(PassFileFailuresFixture, LongAndNonUTF8NamesAreBackedUpBesideOrdinaryFilesAndRestoredByteForByte) {
    const std::string name250 = repeated("L", 246) + ".txt";
    const std::string name255 = repeated("M", 251) + ".bin";
    const std::string chinese = repeated("长", 73) + ".md";  // 222 bytes
    ASSERT_EQ(name250.size(), 250u);
    ASSERT_EQ(chinese.size(), 222u);
    const std::vector<std::pair<std::string, std::string>> files{
        {"inbox/a.txt", "alpha"},
        {"top.md", "# top\n"},
        {"inbox/" + name250, "two hundred and fifty bytes of name"},
        {"inbox/" + name255, patternBytes(200'000, 7)},
        {"项目/" + chinese, "七十三个字的名字"},
        {"inbox/latin1-caf\xe9.txt", "a name in Latin-1"},
        {"inbox/\xff\xfe-\xc3(.bin", "bytes that are no UTF-8 at all"},
    };
    for (const auto& [path, bytes] : files) writeFile(store->filesURL() / path, bytes);
    store->reconcileWithFileSystem();
    ASSERT_EQ(value<std::int64_t>("SELECT count(*) FROM items WHERE trashed_at IS NULL"), static_cast<std::int64_t>(files.size()));

    BackupMetrics metrics;
    ASSERT_NO_THROW(metrics = runPass());
    EXPECT_EQ(metrics.backedUpCount, static_cast<std::int64_t>(files.size()));
    EXPECT_EQ(metrics.pendingCount, 0);
    EXPECT_EQ(value<std::string>("SELECT status FROM backup_targets"), "ready");
    // Every container name fits a file name; the long ones are the bounded form the restore derives.
    for (const auto& [path, bytes] : files) {
        const std::string encrypted = backup::encryptedRepositoryPath(path);
        EXPECT_LE(fs::path(encrypted).filename().string().size(), 255u) << path;
        EXPECT_TRUE(fs::is_regular_file(repository() / encrypted)) << path;
    }
    EXPECT_EQ(backup::encryptedRepositoryPath("inbox/a.txt"), "files/inbox/a.txt.tlenc");
    EXPECT_EQ(referencePlaintext(backup::encryptedRepositoryPath("inbox/" + name255)), files[3].second);
    EXPECT_EQ(fullCheckIssues(), std::vector<std::string>{});

    const auto source = backup::checkRestoreSource(target, key);
    EXPECT_EQ(source.files.size(), files.size());
    EXPECT_TRUE(source.unrestorableFiles.empty());
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    EXPECT_EQ(restoreInto(other, source), static_cast<std::int64_t>(files.size()));
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(readFile(other.filesURL() / path), bytes);
    }
}

// A file the pass cannot read (gone from disk, a folder where the file was) and one changed behind its
// record fail on their own: the other files, one of them changed at an unchanged path, are committed; the
// failed ones keep their last backup, their events name them, and the target is not reported sound until
// they are backed up too.
TEST_F(PassFileFailuresFixture, AFileThatCannotBeBackedUpIsReportedAndKeepsItsLastBackupWhileTheOthersAreCommitted) {
    addFile("item-a", "inbox/a.txt", "alpha");
    addFile("item-b", "inbox/b.txt", "bravo");
    addFile("item-c", "inbox/c.txt", "charlie");
    runPass();

    changeFile("item-a", "alpha 2");
    changeFile("item-b", "bravo 2");
    changeFile("item-c", "charlie 2");
    fs::remove(store->filesURL() / "inbox/b.txt");
    writeFile(store->filesURL() / "inbox/c.txt", "charlie 2, changed behind its record");
    addFile("item-d", "inbox/d.txt", "delta");
    addFile("item-e", "inbox/e.txt", "echo");
    fs::remove(store->filesURL() / "inbox/e.txt");
    fs::create_directories(store->filesURL() / "inbox/e.txt");

    // The pass commits what it could, then says which files it could not back up.
    try {
        runPass();
        ADD_FAILURE() << "a pass that left files out reported itself complete";
    } catch (const backup::BackupPassIncompleteError& error) {
        std::vector<std::string> paths;
        for (const auto& [path, message] : error.failures()) paths.push_back(path);
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, (std::vector<std::string>{"inbox/b.txt", "inbox/c.txt", "inbox/e.txt"}));
        EXPECT_NE(error.localizedDescription().find(error.failures().front().second), std::string::npos);
    }
    BackupMetrics metrics = store->fetchBackupTargetSummary(record.id);
    EXPECT_EQ(metrics.backedUpCount, 4);  // a, b, c (their last backups) and d
    EXPECT_GT(metrics.pendingCount, 0);
    EXPECT_TRUE(metrics.lastSuccessAt.has_value());
    EXPECT_EQ(value<std::string>("SELECT status FROM backup_targets"), "error");
    EXPECT_EQ(value<std::string>("SELECT group_concat(item_id || '=' || content_version, ',') FROM"
                                 " (SELECT item_id, content_version FROM backup_item_state ORDER BY item_id)"),
              "item-a=2,item-b=1,item-c=1,item-d=1");
    const std::string failed = value<std::string>(
        "SELECT group_concat(item_id, ',') FROM (SELECT DISTINCT e.item_id FROM backup_target_inbox b"
        " JOIN backup_events e ON e.id = b.event_id WHERE b.state = 'failed' ORDER BY e.item_id)");
    EXPECT_EQ(failed, "item-b,item-c,item-e");
    for (const auto& [item, path] : std::vector<std::pair<std::string, std::string>>{
             {"item-b", "inbox/b.txt"}, {"item-c", "inbox/c.txt"}, {"item-e", "inbox/e.txt"}}) {
        const auto message = value<std::string>("SELECT b.last_error FROM backup_target_inbox b JOIN backup_events e"
                                                " ON e.id = b.event_id WHERE e.item_id = ? LIMIT 1",
                                                item);
        EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
    }
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox WHERE state = 'processing'"), 0);
    // The published manifest leads to the new content of a and d and to the last backups of b and c.
    EXPECT_EQ(referencePlaintext("files/inbox/a.txt.tlenc"), "alpha 2");
    EXPECT_EQ(referencePlaintext("files/inbox/b.txt.tlenc"), "bravo");
    EXPECT_EQ(referencePlaintext("files/inbox/c.txt.tlenc"), "charlie");
    EXPECT_EQ(referencePlaintext("files/inbox/d.txt.tlenc"), "delta");
    EXPECT_EQ(referenceManifest()["items"].size(), 4u);
    EXPECT_TRUE(stagingEntries().empty());
    EXPECT_FALSE(fullCheckIssues().empty());  // the backup is behind the vault
    const auto source = backup::checkRestoreSource(target, key);
    EXPECT_EQ(itemIDs(source.files), (std::vector<std::string>{"item-a", "item-b", "item-c", "item-d"}));
    VaultStore other(sandbox.path() / "vault2", FileManager::defaultManager(), clock);
    EXPECT_EQ(restoreInto(other, source), 4);
    for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"inbox/a.txt", "alpha 2"}, {"inbox/b.txt", "bravo"}, {"inbox/c.txt", "charlie"}, {"inbox/d.txt", "delta"}})
        EXPECT_EQ(readFile(other.filesURL() / path), bytes) << path;
    EXPECT_FALSE(fs::is_regular_file(other.filesURL() / "inbox/e.txt"));

    // Until their retry is due, the worker's check reports the backup incomplete, never as sound.
    EXPECT_THROW(engine->hasPendingWork(), backup::BackupPassIncompleteError);
    EXPECT_EQ(value<std::string>("SELECT status FROM backup_targets"), "error");

    // Once the files can be read again, the next due pass backs them up and the target is sound.
    writeFile(store->filesURL() / "inbox/b.txt", "bravo 2");
    writeFile(store->filesURL() / "inbox/c.txt", "charlie 2");
    fs::remove(store->filesURL() / "inbox/e.txt");
    writeFile(store->filesURL() / "inbox/e.txt", "echo");
    advance(3'600'000);
    metrics = runPass();
    EXPECT_EQ(metrics.pendingCount, 0);
    EXPECT_EQ(metrics.backedUpCount, 5);
    EXPECT_EQ(value<std::string>("SELECT status FROM backup_targets"), "ready");
    EXPECT_EQ(referencePlaintext("files/inbox/b.txt.tlenc"), "bravo 2");
    EXPECT_EQ(referencePlaintext("files/inbox/c.txt.tlenc"), "charlie 2");
    EXPECT_EQ(referencePlaintext("files/inbox/e.txt.tlenc"), "echo");
}

// Which failures end the whole pass: the target's, the key's and the vault database's; a file's own
// failure does not.
TEST_F(PassFileFailuresFixture, OnlyFailuresOfTheTargetTheKeyOrTheDatabaseEndThePass) {
    using Container = backup::DWEncryptedContainerError;
    runPass();  // the repository
    const fs::path source = store->filesURL() / "inbox/a.txt";
    const fs::path inside = repository() / "files/inbox/a.txt.tlenc";
    const auto fileError = [](const fs::path& path, int code) {
        return fs::filesystem_error("open", path, std::error_code(code, std::generic_category()));
    };
    struct Case {
        const char* what;
        std::function<void()> raise;
        bool wholePass;
    };
    const std::vector<Case> cases{
        {"disk full", [&] { throw fileError(inside, ENOSPC); }, true},
        {"quota", [&] { throw fileError(inside, EDQUOT); }, true},
        {"read-only target", [&] { throw fileError(inside, EROFS); }, true},
        {"target device fails", [&] { throw fileError(inside, EIO); }, true},
        {"network share gone", [&] { throw fileError(inside, ENOTCONN); }, true},
        {"key", [] { throw Container(Container::Case::invalidMasterKey); }, true},
        {"vault database", [] { throw sqlite::DatabaseError(10, "disk I/O error"); }, true},
        {"cancelled", [] { throw platform::CancellationError(); }, true},
        {"source gone", [&] { throw fileError(source, ENOENT); }, false},
        {"source unreadable sector", [&] { throw fileError(source, EIO); }, false},
        {"source not permitted", [&] { throw fileError(source, EACCES); }, false},
        {"name too long", [&] { throw fileError(inside, ENAMETOOLONG); }, false},
        {"file changed", [] { throw Container(Container::Case::sourceChanged); }, false},
        {"name not UTF-8", [] { throw std::runtime_error("string is not valid UTF-8"); }, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        try {
            entry.raise();
        } catch (const std::exception& error) {
            EXPECT_EQ(backup::failsWholePass(error, target), entry.wholePass);
        }
    }
    // Whatever a file's error, a container folder that is no longer a folder, or a target folder that is
    // gone, ends the pass.
    const auto fileFails = [&] {
        try {
            throw fileError(source, ENOENT);
        } catch (const std::exception& error) {
            return backup::failsWholePass(error, target);
        }
    };
    EXPECT_FALSE(fileFails());
    fs::rename(repository() / "files", sandbox.path() / "files away");
    writeFile(repository() / "files", "not a folder");
    EXPECT_TRUE(fileFails());
    fs::remove(repository() / "files");
    fs::rename(sandbox.path() / "files away", repository() / "files");
    EXPECT_FALSE(fileFails());
    fs::remove_all(target);
    EXPECT_TRUE(fileFails());
}

// Temporary containers of both naming rules, the current bounded one and the earlier one, are cleared by
// the next pass; other files are left alone.
TEST_F(PassFileFailuresFixture, TheNextPassClearsTemporaryContainersOfBothNamingRules) {
    addFile("item-a", "inbox/a.txt", "alpha");
    runPass();
    const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const std::vector<std::pair<std::string, bool>> names{
        {"." + uuid + ".tlenc.tmp", true},
        {".a.txt.tlenc." + uuid + ".tmp", true},
        {".manifest.sqlite.tlenc." + uuid + ".tmp", true},
        {"." + uuid + ".tmp", false},
        {"x" + uuid + ".tlenc.tmp", false},
        {".not-a-uuid.tlenc.tmp", false},
        {"notes.tmp", false},
    };
    for (const auto& [name, temporary] : names) {
        EXPECT_EQ(backup::DWEncryptedContainer::isTemporaryName(name), temporary) << name;
        writeFile(repository() / "files/inbox" / name, "left over");
    }
    // The temporary file is named after the final one, unless that name would pass 255 bytes.
    const auto temporaryName = [&](const std::string& finalName) {
        return backup::DWEncryptedContainer::temporaryPath(repository() / "files/inbox" / finalName).filename().string();
    };
    const std::string shortName = temporaryName("a.txt.tlenc");
    EXPECT_TRUE(shortName.starts_with(".a.txt.tlenc.")) << shortName;
    EXPECT_TRUE(shortName.ends_with(".tmp")) << shortName;
    EXPECT_EQ(shortName.size(), 1 + 11 + 1 + 36 + 4u);
    EXPECT_TRUE(backup::DWEncryptedContainer::isTemporaryName(shortName));
    EXPECT_TRUE(backup::DWEncryptedContainer::isTemporaryName(temporaryName(repeated("n", 200) + ".tlenc")));
    EXPECT_EQ(temporaryName(repeated("n", 249) + ".tlenc").size(), 47u);
    changeFile("item-a", "alpha 2");
    runPass();
    for (const auto& [name, temporary] : names)
        EXPECT_EQ(fs::exists(repository() / "files/inbox" / name), !temporary) << name;
}

}  // namespace
}  // namespace tessaril::test
