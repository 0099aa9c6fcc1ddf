/*
 * Runs the folder, export name, identifier and cache suffix helpers on small inputs and checks
 * their results. The first two tests build a real tree in their own TempDir and compare the return
 * code with what is left on disk. The others pass strings or buffers straight to the function. No
 * state is shared, so the tests can run in any order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tests/support/TempDir.hpp"
#include "tts-service/service_state.h"

namespace {

using tessaril::test::TempDir;
using tessaril::test::writeFile;

TEST(TtsFolders, EmptyOwnedDirDeletesTwoLevelsAndReportsDeeperFolders) {
    TempDir dir;
    writeFile(dir / "a.txt", "a");
    writeFile(dir / "sub" / "b.txt", "b");
    writeFile(dir / "deep" / "inner" / "c.txt", "c");
    writeFile(dir / "deep" / "d.txt", "d");
    ASSERT_EQ(symlink("/etc", (dir / "link").c_str()), 0);
    // Failure does not stop the work: deep/inner is one level too far down, so it stays and makes
    // the result -1, yet a.txt, sub and deep/d.txt are still removed.
    EXPECT_EQ(empty_owned_dir(dir.path().c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(dir / "a.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
    EXPECT_FALSE(std::filesystem::exists(dir / "deep" / "d.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "deep" / "inner" / "c.txt"));
    // is_symlink looks at the link itself, whereas exists would follow it to /etc.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(empty_owned_dir((dir / "missing").c_str()), -1);
}

TEST(TtsFolders, PrivateSubfoldersMustBeRealFolders) {
    TempDir dir;
    std::string path = (dir / "p").string();
    ASSERT_EQ(ensure_private_subdir(path.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An existing folder with a looser mode has to be brought back to 0700, not just accepted.
    chmod(path.c_str(), 0755);
    EXPECT_EQ(ensure_private_subdir(path.c_str()), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The link leads to a folder that has just passed, so only the link itself can cause the
    // refusal.
    ASSERT_EQ(symlink(path.c_str(), (dir / "l").c_str()), 0);
    EXPECT_EQ(ensure_private_subdir((dir / "l").c_str()), -1);
    writeFile(dir / "f", "x");
    EXPECT_EQ(ensure_private_subdir((dir / "f").c_str()), -1);
}

TEST(TtsFolders, ExportNamesAndIdentifiers) {
    for (const char* ok : {"chapter-1.wav", "a_b.wav", "x.wav"}) EXPECT_TRUE(safe_export_name(ok)) << ok;
    for (const char* bad : {"chapter.1.wav", "a/b.wav", ".wav", "x.WAV", "x.wav ", ""})
        EXPECT_FALSE(safe_export_name(bad)) << bad;
    char a[37], b[37];
    make_id(a);
    make_id(b);
    EXPECT_EQ(strlen(a), 36u);
    EXPECT_STRNE(a, b);
    for (size_t i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(a[i], '-') << i;
        else
            EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
}

TEST(TtsFolders, CacheRootSuffixNeedsAPlainIdentifier) {
    // 255 characters is the longest usable value. The rows keep c_str() pointers, so both strings
    // must outlive them.
    const std::string longest(255, 'a'), tooLong(256, 'a');
    const struct {
        const char* id;
        bool usable;
    } rows[] = {
        {"com.tessaril.app.tts-service", true}, {"A-Z.0-9", true},      {longest.c_str(), true},
        {tooLong.c_str(), false},               {"", false},            {nullptr, false},
        {"com.tessaril app", false},            {"com/tessaril", false}, {"com_tessaril", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& r : rows) EXPECT_EQ(cache_suffix_usable(r.id), r.usable) << (r.id ? r.id : "(null)");
}

}  // namespace
