// Which files can have a description and the change signature that tells whether a description still fits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "vault/model/VisualDescriptionSource.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril {
namespace {
namespace fs = std::filesystem;
using MediaKind = VisualDescriptionSource::MediaKind;

// Splits at each colon and keeps empty fields, so four colons give five parts. The list starts
// with one empty string, so back() is valid from the first character and an empty signature gives
// one empty field.
std::vector<std::string> fields(const std::string& signature) {
    std::vector<std::string> out(1);
    for (char c : signature) {
        if (c == ':') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// The argument is the bare extension: letter case is ignored, but a leading dot or a trailing
// blank already makes it unknown.
TEST(VisualSourceRules, EligibleExtensionsInAnyCase) {
    for (const char* image : {"jpg", "JPG", "jpeg", "png", "heic", "HEIF", "tif", "tiff", "webp", "gif", "bmp"})
        EXPECT_EQ(VisualDescriptionSource::mediaKind(image), MediaKind::image) << image;
    for (const char* video : {"mov", "MP4", "m4v"}) EXPECT_EQ(VisualDescriptionSource::mediaKind(video), MediaKind::video) << video;
    for (const char* other : {"avi", "mkv", "svg", "pdf", "", "jpg ", ".jpg", "mp3"})
        EXPECT_EQ(VisualDescriptionSource::mediaKind(other), std::nullopt) << other;
}

TEST(VisualSourceRules, TheSignatureIsSizeBirthAndModificationTimes) {
    tessaril::test::TempDir directory("tessaril-visual-signature");
    const fs::path file = directory / "cat.png";
    std::ofstream(file) << "1234567";
    const std::string signature = VisualDescriptionSource::fileSignature(file);
    const auto parts = fields(signature);
    ASSERT_EQ(parts.size(), 5u) << signature;
    EXPECT_EQ(parts[0], "7");

    // The keyword struct is needed because a function has the same name. The link is not followed,
    // as the signature refuses links too.
    struct statx status {};
    ASSERT_EQ(statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &status), 0);
    // The mask tells which fields the file system really supplied; a birth time may be absent even
    // though it was asked for.
    if (status.stx_mask & STATX_BTIME) {
        EXPECT_EQ(parts[1], std::to_string(status.stx_btime.tv_sec));
        EXPECT_EQ(parts[2], std::to_string(status.stx_btime.tv_nsec));
    } else {
        EXPECT_EQ(parts[1] + ":" + parts[2], "0:0");  // a file system without birth times
    }
    EXPECT_EQ(parts[3], std::to_string(status.stx_mtime.tv_sec));
    EXPECT_EQ(parts[4], std::to_string(status.stx_mtime.tv_nsec));

    // Touching the file (same bytes) changes only the modification fields; reading it changes nothing.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    const auto touched = fields(VisualDescriptionSource::fileSignature(file));
    EXPECT_EQ(touched[0], parts[0]);
    // Seconds and nanoseconds of the birth time are joined to compare both at once.
    EXPECT_EQ(touched[1] + touched[2], parts[1] + parts[2]);
    EXPECT_EQ(std::stoll(touched[3]), std::stoll(parts[3]) + 5);
    // A read can move the access time, which is not part of the signature.
    std::ifstream(file).get();
    EXPECT_EQ(fields(VisualDescriptionSource::fileSignature(file)), touched);

    // A symbolic link in place of the file, a folder or nothing: the no-such-file error.
    fs::create_symlink(file, directory / "link.png");
    fs::create_directory(directory / "folder.png");
    for (const char* name : {"link.png", "folder.png", "missing.png"}) {
        try {
            VisualDescriptionSource::fileSignature(directory / name);
            ADD_FAILURE() << name;
        } catch (const fs::filesystem_error& error) {
            // Two error codes are equal only if their categories match as well, so the error must
            // carry the generic category, not just the same number.
            EXPECT_EQ(error.code(), std::make_error_code(std::errc::no_such_file_or_directory)) << name;
        }
    }
}

}  // namespace
}  // namespace tessaril
