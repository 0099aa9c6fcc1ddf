#include <gtest/gtest.h>

#include <system_error>

#include "extraction/ContentHash.hpp"
#include "extraction/TextSupport.hpp"
#include "tests/support/TempDir.hpp"

using tessaril::extraction::fileSHA256Hex;
using tessaril::test::TempDir;
using tessaril::test::writeFile;

namespace {
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
}

TEST(ContentHash, PlainFilesHashTheirBytesStreamed) {
    TempDir dir;
    writeFile(dir / "abc.txt", "abc");
    EXPECT_EQ(fileSHA256Hex(dir / "abc.txt"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    writeFile(dir / "empty", "");
    EXPECT_EQ(fileSHA256Hex(dir / "empty"), emptyDigest);
    // Several read chunks give the digest of the whole content.
    std::string large(5 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
    writeFile(dir / "large.bin", large);
    EXPECT_EQ(fileSHA256Hex(dir / "large.bin"), tessaril::extraction::text::sha256Hex(large));
}

TEST(ContentHash, PackagesHashRelativePathsAndContentsInOrder) {
    TempDir dir;
    std::filesystem::create_directories(dir / "empty.pages");
    EXPECT_EQ(fileSHA256Hex(dir / "empty.pages"), emptyDigest);

    writeFile(dir / "a.pages/Index/Document.iwa", "doc");
    writeFile(dir / "a.pages/.DS_Store", "x");
    writeFile(dir / "a.pages/sub/empty", "");
    const std::string expected = "/.DS_Store" "x" "/Index/Document.iwa" "doc" "/sub/empty";
    EXPECT_EQ(fileSHA256Hex(dir / "a.pages"), tessaril::extraction::text::sha256Hex(expected));
    // A plain file holding the same stream has the same digest; the package's own name does not count.
    writeFile(dir / "stream", expected);
    EXPECT_EQ(fileSHA256Hex(dir / "stream"), fileSHA256Hex(dir / "a.pages"));
    std::filesystem::rename(dir / "a.pages", dir / "b.pages");
    EXPECT_EQ(fileSHA256Hex(dir / "b.pages"), fileSHA256Hex(dir / "stream"));
    std::filesystem::rename(dir / "b.pages/sub/empty", dir / "b.pages/sub/other");
    EXPECT_NE(fileSHA256Hex(dir / "b.pages"), fileSHA256Hex(dir / "stream"));
}

TEST(ContentHash, SymbolicLinksAreRefused) {
    TempDir dir;
    writeFile(dir / "real.txt", "abc");
    std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
    writeFile(dir / "pkg.numbers/a", "1");
    std::filesystem::create_symlink(dir / "real.txt", dir / "pkg.numbers/link");
    for (const auto& path : {dir / "link.txt", dir / "pkg.numbers"}) {
        try {
            fileSHA256Hex(path);
            FAIL() << path;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(std::errc::permission_denied));
        }
    }
    EXPECT_THROW(fileSHA256Hex(dir / "missing"), std::system_error);
}
