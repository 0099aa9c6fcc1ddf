// Files under files/ that reconciliation cannot or should not record: paths longer than the system's path
// calls take, further hard links of one file, and names that differ from a recorded one only in case or
// composition. Each is reported once; the rest of the vault is recorded as usual and passes stay quiet.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "tests/vault-files/VaultFilesFixture.hpp"
#include "vault/files/ManagedPaths.hpp"

using namespace tessaril;
using tessaril::test::VaultFilesTest;
using Reason = VaultStore::UnrecordedFile::Reason;
namespace fs = std::filesystem;

namespace {

// Removes the entry `name` of the open folder `folder` and everything below it, relative to descriptors
// (the tree may be deeper than any path call takes).
void removeTreeAt(int folder, const char* name) {
    const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(folder, name, 0);
        return;
    }
    DIR* directory = ::fdopendir(fd);
    while (dirent* entry = ::readdir(directory)) {
        if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
        removeTreeAt(::dirfd(directory), entry->d_name);
    }
    ::closedir(directory);
    ::unlinkat(folder, name, AT_REMOVEDIR);
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// 200 nested folders of 30-byte names: a path of about 6 KB. One file sits where its folder's path still
// fits but its own does not; another at the bottom. Neither stops the rest of the vault being recorded.
TEST_F(VaultFilesTest, PathsTooLongForThePathCallsAreReportedOnceAndTheRestIsRecorded) {
    write(inbox() / "first.txt", "first");
    const std::string component(30, 'n');
    const std::string longName = std::string(200, 'f') + ".txt";
    std::string tooLongFile, tooLongFolder;
    std::string relative = "inbox/deep";
    std::size_t length = (store->filesURL() / "inbox" / "deep").native().size();
    fs::create_directory(inbox() / "deep");
    int fd = ::open((inbox() / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int depth = 0; depth < 200; ++depth) {
        if (tooLongFile.empty() && length < PATH_MAX && length + 1 + longName.size() >= PATH_MAX) {
            const int file = ::openat(fd, longName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(file, 0);
            ASSERT_EQ(::write(file, "x", 1), 1);
            ::close(file);
            tooLongFile = relative + "/" + longName;
        }
        ASSERT_EQ(::mkdirat(fd, component.c_str(), 0700), 0);
        const int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        ::close(fd);
        fd = next;
        relative += "/" + component;
        length += 1 + component.size();
        if (tooLongFolder.empty() && length >= PATH_MAX) tooLongFolder = relative;
    }
    const int bottom = ::openat(fd, "bottom.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(bottom, 0);
    ::close(bottom);
    ::close(fd);
    ASSERT_FALSE(tooLongFile.empty());
    ASSERT_FALSE(tooLongFolder.empty());

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(store->reconcileWithFileSystem());
    write(inbox() / "second.txt", "second");
    EXPECT_EQ(store->reconcileWithFileSystem(), 1);
    // The sweep walks the same tree in batches and applies it too.
    VaultStore::DiagnosticSweepStep step;
    do {
        ASSERT_NO_THROW(step = store->advanceDiagnosticFileSweep(50));
    } while (!step.completed);
    EXPECT_EQ(step.changes, 0);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE trashed_at IS NULL"), 2);
    for (const char* name : {"inbox/first.txt", "inbox/second.txt"}) EXPECT_FALSE(itemIDAt(name).empty()) << name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE length(managed_path) + " +
                    std::to_string(store->filesURL().native().size() + 1) + " >= " + std::to_string(PATH_MAX)),
              0);
    const auto unrecorded = store->unrecordedFiles();
    ASSERT_EQ(unrecorded.size(), 2u);
    std::map<std::string, VaultStore::UnrecordedFile> byPath;
    for (const auto& file : unrecorded) byPath[file.path] = file;
    ASSERT_TRUE(byPath.count(tooLongFile));
    EXPECT_EQ(byPath[tooLongFile].reason, Reason::pathTooLong);
    EXPECT_FALSE(byPath[tooLongFile].isFolder);
    ASSERT_TRUE(byPath.count(tooLongFolder));
    EXPECT_EQ(byPath[tooLongFolder].reason, Reason::pathTooLong);
    EXPECT_TRUE(byPath[tooLongFolder].isFolder);
    EXPECT_EQ(countOf(log, "is not recorded"), 2) << log;
    // No folder row for a folder whose path no call takes.
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories WHERE managed_path = '" + tooLongFolder + "'"), 0);

    // The failures list holds failed background tasks only: neither file is listed there.
    for (const auto& failure : store->fetchProcessingFailures())
        EXPECT_EQ(failure.id.rfind("vault-file-", 0), std::string::npos) << failure.id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_error_codes WHERE failure_id LIKE 'vault-file-%'"), 0);

    // Gone from disk, gone from the reports.
    removeTreeAt(AT_FDCWD, (inbox() / "deep").c_str());
    store->reconcileWithFileSystem();
    EXPECT_TRUE(store->unrecordedFiles().empty());
}

// Hard links share one inode and so one identity marker: recording each name would take the marker from
// the other on every pass. One name is recorded, stably; the others are reported.
TEST_F(VaultFilesTest, HardLinksToOneFileAreRecordedOnceWithoutChurn) {
    write(inbox() / "a.txt", "shared contents");
    store->reconcileWithFileSystem();
    const std::string a = itemIDAt("inbox/a.txt");
    fs::create_directory(inbox() / "sub");
    fs::create_hard_link(inbox() / "a.txt", inbox() / "sub" / "b.txt");
    fs::create_hard_link(inbox() / "a.txt", inbox() / "c.txt");
    // Two fresh names of one new file.
    write(inbox() / "x.txt", "new contents");
    fs::create_hard_link(inbox() / "x.txt", inbox() / "y.txt");

    const auto rows = [&] { return count("SELECT COUNT(*) FROM items"); };
    const auto events = [&] { return count("SELECT COUNT(*) FROM backup_events"); };
    const auto jobs = [&] { return count("SELECT COUNT(*) FROM processing_jobs"); };
    EXPECT_EQ(store->reconcileWithFileSystem(), 1);  // x.txt
    const std::string x = itemIDAt("inbox/x.txt");
    const auto rowsAfter = rows(), eventsAfter = events(), jobsAfter = jobs();
    EXPECT_EQ(rowsAfter, 2);
    testing::internal::CaptureStderr();
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(store->reconcileWithFileSystem(), 0) << pass;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(log, "is not recorded"), 0) << log;
    EXPECT_EQ(rows(), rowsAfter);
    EXPECT_EQ(events(), eventsAfter);
    EXPECT_EQ(jobs(), jobsAfter);
    EXPECT_EQ(availability(a), "available");
    EXPECT_EQ(readItemIdentityMarker(inbox() / "c.txt"), a);
    EXPECT_EQ(readItemIdentityMarker(inbox() / "y.txt"), x);

    std::map<std::string, VaultStore::UnrecordedFile> byPath;
    for (const auto& file : store->unrecordedFiles()) byPath[file.path] = file;
    ASSERT_EQ(byPath.size(), 3u);
    for (const auto& [path, recorded] : std::map<std::string, std::string>{
             {"inbox/sub/b.txt", "inbox/a.txt"}, {"inbox/c.txt", "inbox/a.txt"}, {"inbox/y.txt", "inbox/x.txt"}}) {
        ASSERT_TRUE(byPath.count(path)) << path;
        EXPECT_EQ(byPath[path].reason, Reason::anotherName) << path;
        EXPECT_EQ(byPath[path].recordedPath, recorded) << path;
    }

    // The recorded name removed: the item follows its marker to the first of the names left.
    fs::remove(inbox() / "a.txt");
    EXPECT_EQ(store->reconcileWithFileSystem(), 1);
    EXPECT_EQ(itemIDAt("inbox/c.txt"), a);
    EXPECT_EQ(availability(a), "available");
    EXPECT_EQ(store->reconcileWithFileSystem(), 0);
    EXPECT_EQ(rows(), rowsAfter);
}

// On a case-sensitive file system "Report.pdf" and "report.pdf" are two files, as are the composed and
// decomposed spellings of one name; they share a path key with the recorded one. Each is reported once
// (no log line per pass) and the passes stay quiet.
TEST_F(VaultFilesTest, NamesDifferingOnlyInCaseOrCompositionAreReportedOnce) {
    const std::string composed = "Caf\xc3\xa9.txt", decomposed = "Cafe\xcc\x81.txt";
    write(inbox() / "Report.pdf", "%PDF-1.4");
    write(inbox() / composed, "composed");
    fs::create_directory(inbox() / "Folder");
    store->reconcileWithFileSystem();
    write(inbox() / "report.pdf", "%PDF-1.4 another");
    write(inbox() / decomposed, "decomposed");
    fs::create_directory(inbox() / "folder");

    testing::internal::CaptureStderr();
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(store->reconcileWithFileSystem(), 0) << pass;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(log, "is not recorded"), 3) << log;
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM managed_directories WHERE path_key = 'inbox/folder'"), 1);

    std::map<std::string, VaultStore::UnrecordedFile> byPath;
    for (const auto& file : store->unrecordedFiles()) byPath[file.path] = file;
    ASSERT_EQ(byPath.size(), 3u);
    for (const auto& [path, recorded] : std::map<std::string, std::string>{{"inbox/report.pdf", "inbox/Report.pdf"},
                                                                           {"inbox/" + decomposed, "inbox/" + composed},
                                                                           {"inbox/folder", "inbox/Folder"}}) {
        ASSERT_TRUE(byPath.count(path)) << path;
        EXPECT_EQ(byPath[path].reason, Reason::nameTaken) << path;
        EXPECT_EQ(byPath[path].recordedPath, recorded) << path;
        EXPECT_EQ(byPath[path].isFolder, path == "inbox/folder") << path;
    }
    EXPECT_TRUE(store->fetchProcessingFailures().empty());

    // Renamed apart, the file is recorded and its report goes.
    fs::rename(inbox() / "report.pdf", inbox() / "report 2.pdf");
    EXPECT_EQ(store->reconcileWithFileSystem(), 1);
    EXPECT_EQ(store->unrecordedFiles().size(), 2u);
}
