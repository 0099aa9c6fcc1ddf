/*
 * Exercises writeFileAtomically on real temporary folders: a second write replaces the first and
 * sets the mode, and writes that cannot finish throw std::system_error.
 */
#include "platform/AtomicFile.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using tessaril::platform::writeFileAtomically;
using tessaril::test::TempDir;

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
    TempDir dir;
    auto target = dir / "settings.json";
    writeFileAtomically(target, "first");
    writeFileAtomically(target, "second", 0600);
    EXPECT_EQ(tessaril::test::readFile(target), "second");

    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    int entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    // The target itself is the one entry; a temporary file left beside it would make two.
    EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureKeepsTheOldFile) {
    TempDir dir;
    auto target = dir / "data" / "file.txt";
    tessaril::test::writeFile(target, "old");
    // A folder in place of the target cannot be replaced by rename.
    auto blocked = dir / "data" / "folder";
    // The child makes the folder non-empty, so rename cannot put a file in its place.
    std::filesystem::create_directories(blocked / "child");
    EXPECT_THROW(writeFileAtomically(blocked, "new"), std::system_error);
    EXPECT_EQ(tessaril::test::readFile(target), "old");
    EXPECT_THROW(writeFileAtomically(dir / "missing" / "file.txt", "x"), std::system_error);
}
