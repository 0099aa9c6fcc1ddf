/*
 * Checks which folders makePrivateFolder creates or narrows to mode 0700 and which it must leave
 * alone. Folders are prepared as 0755 under a common umask, the function is called with or without
 * a narrowing point, and the modes on disk are compared. Links and plain files in the way must
 * make it fail.
 */
#include "platform/PrivateFolders.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

namespace fs = std::filesystem;
using tessaril::platform::makePrivateFolder;
using tessaril::test::TempDir;

namespace {

// Uses lstat, so a link would report its own mode and not its target's. A path that can't be read
// gives 0, which matches no expected mode and so fails the comparison.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The umask of a usual desktop session for the length of a test.
class OpenUmask {
public:
    // With 022 a plain mkdir asked for 0777 gives 0755, so a 0700 result must come from the
    // function and not from a strict umask. The umask belongs to the whole process, hence the
    // restore in the destructor.
    OpenUmask() : previous_(::umask(022)) {}
    ~OpenUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

}  // namespace

TEST(PrivateFolders, NewFoldersAreTheOwnersOnlyAndOnlyThoseBelowTheNarrowingPointChange) {
    OpenUmask umask;
    TempDir dir;
    struct Row {
        const char* name;
        std::vector<std::string> existing;  // made 0755 beforehand
        std::string folder;
        std::string narrowFrom;
        std::vector<std::pair<std::string, mode_t>> modes;
    };
    // The rows share one temporary folder, so each uses its own top-level letter. In the fourth,
    // narrowing from g/root leaves g at 0755, takes root and sub from 0755 to 0700, and creates
    // leaf as 0700.
    const std::vector<Row> rows = {
        {"all new", {}, "a/b/c", "", {{"a", 0700}, {"a/b", 0700}, {"a/b/c", 0700}}},
        {"an open parent stays open without narrowing", {"d"}, "d/e", "", {{"d", 0755}, {"d/e", 0700}}},
        {"an open folder itself stays open without narrowing", {"f"}, "f", "", {{"f", 0755}}},
        {"narrowed from the cache root down", {"g", "g/root", "g/root/sub"}, "g/root/sub/leaf", "g/root",
         {{"g", 0755}, {"g/root", 0700}, {"g/root/sub", 0700}, {"g/root/sub/leaf", 0700}}},
        {"narrowing the folder itself", {"h", "h/cache"}, "h/cache", "h/cache", {{"h", 0755}, {"h/cache", 0700}}},
    };
    for (const auto& row : rows) {
        for (const auto& folder : row.existing) {
            fs::create_directories(dir / folder);
            fs::permissions(dir / folder, fs::perms(0755), fs::perm_options::replace);
        }
        // An empty narrowFrom is passed as an empty path, not joined to dir, which would name the
        // temporary folder itself as the narrowing point.
        makePrivateFolder(dir / row.folder, row.narrowFrom.empty() ? fs::path() : dir / row.narrowFrom);
        for (const auto& [folder, mode] : row.modes) EXPECT_EQ(modeOf(dir / folder), mode) << row.name << ": " << folder;
    }
    // A second call over a finished folder changes nothing and succeeds.
    EXPECT_NO_THROW(makePrivateFolder(dir / "a/b/c"));
    EXPECT_EQ(modeOf(dir / "a/b/c"), 0700u);
}

TEST(PrivateFolders, ALinkBelowTheNarrowingPointOrAFileInTheWayIsRefused) {
    OpenUmask umask;
    TempDir dir;
    fs::create_directories(dir / "elsewhere");
    fs::permissions(dir / "elsewhere", fs::perms(0755), fs::perm_options::replace);
    fs::create_directories(dir / "cache");
    fs::create_directory_symlink(dir / "elsewhere", dir / "cache" / "linked");
    // The link lies below the narrowing point, so following it would create inner inside
    // elsewhere. The next two checks make sure the refusal came before anything changed there.
    EXPECT_THROW(makePrivateFolder(dir / "cache" / "linked" / "inner", dir / "cache"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "inner"));
    EXPECT_EQ(modeOf(dir / "elsewhere"), 0755u);  // what the link points at is not touched

    tessaril::test::writeFile(dir / "file", "x");
    std::error_code error;
    // The overload with an error code reports failure by returning false and setting the code,
    // where the other one throws.
    EXPECT_FALSE(makePrivateFolder(dir / "file" / "inner", {}, error));
    EXPECT_EQ(error, std::errc::not_a_directory);
}
