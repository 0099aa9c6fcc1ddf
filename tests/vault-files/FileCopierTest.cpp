/*
 * Runs the file copier against real files in one temporary folder: a move or copy onto a name that
 * is taken must throw and leave the content there as it was, while folder trees are copied whole.
 * The later steps reuse a.txt and tree, so the refused move at the start must not use up its
 * source.
 */
#include "tests/vault-files/VaultFilesFixture.hpp"
#include "vault/files/FileCopier.hpp"

using namespace tessaril;
namespace fs = std::filesystem;

TEST(FileCopierTest, NeverReplacesAndKeepsTrees) {
    test::TempDir root;
    test::writeFile(root / "a.txt", "a");
    test::writeFile(root / "b.txt", "b");
    EXPECT_THROW(file_copier::moveItem(root / "a.txt", root / "b.txt"), fs::filesystem_error);
    EXPECT_EQ(test::readFile(root / "b.txt"), "b");
    EXPECT_THROW(file_copier::copyFile(root / "a.txt", root / "b.txt"), fs::filesystem_error);
    EXPECT_EQ(test::readFile(root / "b.txt"), "b");
    EXPECT_THROW(file_copier::copyItem(root / "a.txt", root / "b.txt"), fs::filesystem_error);
    EXPECT_EQ(test::readFile(root / "b.txt"), "b");

    test::writeFile(root / "tree/x/y.txt", "y");
    file_copier::copyItem(root / "tree", root / "copy");
    EXPECT_EQ(test::readFile(root / "copy/x/y.txt"), "y");
    // The link lies two levels down, so the copy may already have created copy2 and x when it
    // meets the link.
    fs::create_symlink("/etc", root / "tree/x/link");
    EXPECT_THROW(file_copier::copyItem(root / "tree", root / "copy2"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(root / "copy2"));  // a failed copy leaves nothing

    // A target that is there already, file or folder, is refused and left exactly as it was.
    test::writeFile(root / "taken/keep.txt", "keep");
    test::writeFile(root / "plain/p.txt", "p");
    EXPECT_THROW(file_copier::copyItem(root / "plain", root / "taken"), fs::filesystem_error);
    EXPECT_EQ(test::readFile(root / "taken/keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(root / "taken/p.txt"));
    EXPECT_THROW(file_copier::copyItem(root / "a.txt", root / "taken"), fs::filesystem_error);
    EXPECT_EQ(test::readFile(root / "taken/keep.txt"), "keep");

    std::vector<std::int64_t> progress;
    // Two full chunks and 10 bytes need at least three reports. The last one must equal the whole
    // length, so the callback gets a running total; sizes per chunk would end with 10.
    test::writeFile(root / "big.bin", std::string(file_copier::chunkSize * 2 + 10, 'z'));
    file_copier::copyFile(root / "big.bin", root / "big copy.bin", [&](std::int64_t bytes) { progress.push_back(bytes); });
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.back(), static_cast<std::int64_t>(file_copier::chunkSize * 2 + 10));
    file_copier::moveItem(root / "big copy.bin", root / "moved.bin");
    EXPECT_TRUE(fs::exists(root / "moved.bin"));
}
