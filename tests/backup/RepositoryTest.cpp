// The repository folder rules: conflicts that refuse a folder, identity checks, notice file and path rules.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include <nlohmann/json.hpp>

#include "backup/Repository.hpp"
#include "tests/backup/BackupTestSupport.hpp"

namespace tessaril::test {
namespace {

using backup::BackupRepositoryError;
using Case = BackupRepositoryError::Case;

// Runs the repository functions on temporary folders: preparing, archiving, restoring, mapping
// paths and sweeping work folders. The helper at the top runs a call and returns the case of the
// BackupRepositoryError it threw. Tests then look at the disk as well as the error, since a
// refusal should leave the user's files alone. Steps within a test build on each other, so their
// order matters: prepareRepository has to succeed before there is a repository.json to alter or a
// full repository to archive.
Case repositoryError(const std::function<void()>& body) {
    try {
        body();
    } catch (const BackupRepositoryError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no repository error";
    // No test here expects this case, so the comparison at the caller fails too.
    return Case::keyValidationFailed;
}

TEST(Repository, PreparationRefusesConflictsAndForeignRepositories) {
    TempDir target;
    writeFile(target / "dwenc", "");
    EXPECT_EQ(repositoryError([&] { backup::prepareRepository(target.path(), "vault", "key"); }), Case::repositoryDirectoryConflict);
    std::filesystem::remove(target / "dwenc");
    // One extra space at the end is enough to make the notice a foreign file.
    writeFile(target / "tlenc.md", backup::repositoryNoticeText() + " ");
    EXPECT_EQ(repositoryError([&] { backup::prepareRepository(target.path(), "vault", "key"); }), Case::readmeConflict);
    std::filesystem::remove(target / "tlenc.md");
    // An existing folder without an identity file is not adopted, even when it is empty.
    std::filesystem::create_directories(target / "tlenc");
    EXPECT_EQ(repositoryError([&] { backup::prepareRepository(target.path(), "vault", "key"); }), Case::repositoryDirectoryConflict);
    // This remove throws on a folder that is not empty, so it also shows that the refused call put
    // nothing inside.
    std::filesystem::remove(target / "tlenc");

    const auto identity = backup::prepareRepository(target.path(), "vault", "key");
    // The size pins the notice text. A folder prepared earlier holds the old bytes, so a build
    // with a different text would refuse it with readmeConflict.
    EXPECT_EQ(readFile(target / "tlenc.md").size(), 766u);
    // Preparing again with the same ids is how an existing repository is reopened, and it returns
    // the stored identity.
    EXPECT_EQ(backup::prepareRepository(target.path(), "vault", "key"), identity);
    // Vault and key both differ here, and the vault is reported first. The next call differs in
    // the key alone.
    EXPECT_EQ(repositoryError([&] { backup::prepareRepository(target.path(), "other", "other-key"); }), Case::belongsToAnotherVault);
    EXPECT_EQ(repositoryError([&] { backup::prepareRepository(target.path(), "vault", "other-key"); }), Case::usesAnotherKey);
    const std::string json = readFile(target / "tlenc/repository.json");
    EXPECT_LT(json.find("\"containerFormat\""), json.find("\"vaultId\""));
    // Works on a copy and swaps eight characters for eight, so the file stays valid JSON and only
    // the container format is unknown.
    writeFile(target / "tlenc/repository.json", std::string(json).replace(json.find("tlenc-v1"), 8, "tlenc-v2"));
    EXPECT_EQ(repositoryError([&] { backup::prepareRepository(target.path(), "vault", "key"); }), Case::invalidIdentity);
}

TEST(Repository, ArchiveAndRestore) {
    TempDir target;
    EXPECT_FALSE(backup::archivePreviousRepository(target.path()).has_value());
    // The notice alone, without a repository folder, already counts as something to archive.
    writeFile(target / "tlenc.md", backup::repositoryNoticeText());
    const auto first = backup::archivePreviousRepository(target.path());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(folderEntries(*first), std::vector<std::string>{"tlenc.md"});
    backup::prepareRepository(target.path(), "vault", "key");
    const auto second = backup::archivePreviousRepository(target.path());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(folderEntries(*second), (std::vector<std::string>{"tlenc", "tlenc.md"}));
    EXPECT_EQ(second->filename().string().rfind("prevbak-", 0), 0u);
    EXPECT_NE(*first, *second);  // within one second the second name carries a suffix
    // Fills the target again, so the restore below has something it would overwrite.
    backup::prepareRepository(target.path(), "vault", "key");
    EXPECT_EQ(repositoryError([&] { backup::restoreArchivedRepository(*second, target.path()); }), Case::repositoryDirectoryConflict);
    // The refused restore moved nothing: the archive still holds both entries and can be tried
    // again.
    EXPECT_EQ(folderEntries(*second).size(), 2u);
    std::filesystem::remove_all(target / "tlenc");
    std::filesystem::remove(target / "tlenc.md");
    backup::restoreArchivedRepository(*second, target.path());
    // A completed restore leaves no empty archive folder behind.
    EXPECT_FALSE(std::filesystem::exists(*second));
    EXPECT_TRUE(std::filesystem::exists(target / "tlenc/repository.json"));
}

// The notice is refused unless byte for byte the same (a changed byte, bytes that are not UTF-8), written when
// missing and left alone when identical; an identity of another format version is invalid; archive names
// follow the time stamp, with a lower-case 8-character suffix when that name is taken.
TEST(Repository, NoticeBytesIdentityVersionAndArchiveNames) {
    TempDir target;
    std::string changed = backup::repositoryNoticeText();
    // Picks a letter that differs from the present one, so the notice changes whatever its third
    // byte is.
    changed[2] = changed[2] == 'T' ? 'X' : 'T';
    std::string notUtf8 = backup::repositoryNoticeText();
    // The byte 0xFF never occurs in UTF-8, so a comparison that decodes the text first would meet
    // invalid input.
    notUtf8[0] = static_cast<char>(0xFF);
    for (const std::string& notice : {changed, notUtf8, backup::repositoryNoticeText().substr(1)}) {
        writeFile(target / "tlenc.md", notice);
        EXPECT_EQ(repositoryError([&] { backup::prepareRepository(target.path(), "vault", "key"); }), Case::readmeConflict);
        EXPECT_EQ(readFile(target / "tlenc.md"), notice);
        // The notice is checked before the repository folder is created, so a refusal leaves no
        // half-made repository.
        EXPECT_FALSE(std::filesystem::exists(target / "tlenc"));
    }
    writeFile(target / "tlenc.md", backup::repositoryNoticeText());
    const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
    // An old time stamp makes a rewrite visible, which comparing the content could not do.
    std::filesystem::last_write_time(target / "tlenc.md", past);
    backup::prepareRepository(target.path(), "vault", "key");
    EXPECT_EQ(std::filesystem::last_write_time(target / "tlenc.md"), past);  // identical: not written again

    const std::string json = readFile(target / "tlenc/repository.json");
    auto identity = nlohmann::json::parse(json);
    identity["formatVersion"] = 2;
    writeFile(target / "tlenc/repository.json", identity.dump());
    EXPECT_EQ(repositoryError([&] { backup::prepareRepository(target.path(), "vault", "key"); }), Case::invalidIdentity);
    writeFile(target / "tlenc/repository.json", json);

    const auto first = backup::archivePreviousRepository(target.path());
    writeFile(target / "tlenc.md", backup::repositoryNoticeText());
    const auto second = backup::archivePreviousRepository(target.path());
    ASSERT_TRUE(first && second);
    const std::string a = first->filename().string(), b = second->filename().string();
    EXPECT_TRUE(std::regex_match(a, std::regex("prevbak-[0-9]{8}-[0-9]{6}(-[0-9a-f]{8})?"))) << a;
    // The stamp part is 8 + 8 + 1 + 6 = 23 characters, and a suffix adds a hyphen and eight hex
    // digits, 9 in all. If both archives fall within one second, the second name is the first plus
    // that suffix. Otherwise it has no suffix, and the first 23 characters must differ.
    if (b.size() == a.size() + 9 && b.substr(0, a.size()) == a) {
        EXPECT_TRUE(std::regex_match(b.substr(a.size()), std::regex("-[0-9a-f]{8}"))) << b;
    } else {
        EXPECT_TRUE(std::regex_match(b, std::regex("prevbak-[0-9]{8}-[0-9]{6}"))) << b;  // the second ticked over
        EXPECT_NE(a.substr(0, 23), b.substr(0, 23));
    }
}

TEST(Repository, PathRules) {
    // Empty parts are dropped, so "a//b/" counts as a/b before the prefix and the ending are
    // added.
    EXPECT_EQ(backup::encryptedRepositoryPath("a//b/"), "files/a/b.tlenc");
    EXPECT_EQ(backup::encryptedRepositoryPath("inbox/Reports/q3.pdf"), "files/inbox/Reports/q3.pdf.tlenc");
    // Refused although the path would stay inside the folder: ".." is rejected as a part and not
    // resolved. A single "." is dropped instead, as the last check on resolving shows.
    EXPECT_THROW(backup::encryptedRepositoryPath("a/../b"), backup::InvalidFileNameError);
    EXPECT_THROW(backup::encryptedRepositoryPath(""), backup::InvalidFileNameError);
    EXPECT_THROW(backup::resolveRepositoryPath("../x", "/r/tlenc"), backup::InvalidFileNameError);
    EXPECT_THROW(backup::resolveRepositoryPath("/etc/passwd", "/r/tlenc"), backup::InvalidFileNameError);
    EXPECT_EQ(backup::resolveRepositoryPath("files/./a.tlenc", "/r/tlenc"), "/r/tlenc/files/a.tlenc");

    TempDir root;
    std::filesystem::create_directories(root / "tlenc/metadata");
    EXPECT_NO_THROW(backup::ensureNoLinkedPath(root / "tlenc/metadata/staging/x/y", root.path()));  // missing parts are fine
    // The link leads back into the same root and is still refused, so the link itself is what
    // counts and not where it ends.
    std::filesystem::create_directory_symlink(root / "tlenc", root / "tlenc/metadata/staging");
    EXPECT_EQ(repositoryError([&] { backup::ensureNoLinkedPath(root / "tlenc/metadata/staging/x", root.path()); }),
              Case::linkedInternalPath);
    // A path that does not lie under the root is reported with the same case as a link.
    EXPECT_EQ(repositoryError([&] { backup::ensureNoLinkedPath("/elsewhere", root.path()); }), Case::linkedInternalPath);
}

TEST(Repository, WorkSweepRemovesStaleEntriesButNeverFollowsALink) {
    // A time one hour ahead makes entries written just now count as stale, so the test need not
    // wait.
    const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
    for (const bool linkedManifestFolder : {false, true}) {
        SCOPED_TRACE(linkedManifestFolder ? "manifest-work is a link" : "manifest-work is a folder");
        TempDir metadata;
        TempDir outside;
        const auto root = metadata / "backup";
        std::filesystem::create_directories(root);
        writeFile(root / "check-old", "x");
        writeFile(outside / "kept.txt", "outside the work root");
        if (linkedManifestFolder) {
            std::filesystem::create_directory_symlink(outside.path(), root / "manifest-work");
        } else {
            std::filesystem::create_directories(root / "manifest-work");
            writeFile(root / "manifest-work/old-manifest", "x");
        }
        backup::sweepBackupWorkFolders(metadata.path(), later);
        // This file could be reached only through the link, so its survival shows that the sweep
        // did not go through it.
        EXPECT_TRUE(std::filesystem::exists(outside / "kept.txt"));
        EXPECT_FALSE(std::filesystem::exists(root / "check-old"));
        if (linkedManifestFolder) {
            // symlink_status looks at the link itself, while a plain exists would follow it to the
            // outside folder, which is still there.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "manifest-work")));
        } else {
            // A real folder stays and only its content is swept, unlike the link, which is removed
            // as an entry.
            EXPECT_EQ(folderEntries(root / "manifest-work"), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace tessaril::test
