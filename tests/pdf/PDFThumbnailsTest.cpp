// Page thumbnails: the identity and key of a file version, the PNG files in the cache folder and the trim of
// that folder at start-up.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QImage>

#include <fstream>

#include <sys/stat.h>
#include <fcntl.h>

#include "pdf/PDFThumbnails.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::pdf {
namespace {

void setModified(const std::filesystem::path& file, time_t seconds, long nanoseconds = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(PDFThumbnails, IdentityAndKeyFollowTheFileVersion) {
    tessaril::test::TempDir dir("pdf-thumbnail-keys");
    const auto file = dir.path() / "x.pdf";
    std::ofstream(file) << std::string(4096, 'x');
    setModified(file, 1, 500'000'000);
    const QString path = QString::fromStdString(file.string());
    EXPECT_EQ(pdfDocumentIdentity(path), path + "|4096|1.500000");
    const QString expected = QString::fromLatin1(
        QCryptographicHash::hash((path + "|4096|1.500000|3|420x500").toUtf8(), QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(pdfThumbnailCacheKey(path, 3, {420, 500}), expected);
    EXPECT_EQ(expected.size(), 64);
    // Touching the file gives new keys; a missing file has an identity of zeros.
    setModified(file, 2);
    EXPECT_NE(pdfThumbnailCacheKey(path, 3, {420, 500}), expected);
    EXPECT_EQ(pdfDocumentIdentity(path + ".missing"), path + ".missing|0|0.000000");
}

TEST(PDFThumbnails, RenderedOnceIntoTheCacheFolderAndReadBackFromIt) {
    tessaril::test::TempDir dir("pdf-thumbnail-files");
    tessaril::test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path() / "xdg");
    const QString path = test::writeTextPDF(dir.path() / "doc.pdf", 2);
    EXPECT_EQ(pdfThumbnailFolder(), dir.path() / "xdg" / "cache" / "Tessaril" / "PDFThumbnails");
    PDFThumbnailProvider provider;
    const QByteArray png = provider.thumbnailDataNow(path, 1);
    ASSERT_FALSE(png.isEmpty());
    QImage image;
    ASSERT_TRUE(image.loadFromData(png, "PNG"));
    // Fitted into 420 × 500: an A4 page is as high as the box.
    EXPECT_EQ(image.height(), 500);
    EXPECT_LE(image.width(), 420);
    const QString key = pdfThumbnailCacheKey(path, 1, PDFThumbnailProvider::kRenderSize);
    ASSERT_TRUE(std::filesystem::exists(pdfThumbnailFileURL(key)));
    PDFThumbnailProvider another;
    EXPECT_EQ(another.cachedImage(key).size(), image.size());
    EXPECT_TRUE(provider.thumbnailDataNow(path, 7).isEmpty());  // no such page
    const auto notPDF = dir.path() / "not.pdf";
    std::ofstream(notPDF) << "plain text";
    EXPECT_TRUE(provider.thumbnailDataNow(QString::fromStdString(notPDF.string()), 0).isEmpty());
}

// A new version of the file (touched, here also shortened to one page) is rendered from the new file under new
// keys while the old version's PNG files stay; an empty PNG file counts as missing and is written again.
TEST(PDFThumbnails, ANewFileVersionRendersAgainAndAnEmptyFileIsRewritten) {
    tessaril::test::TempDir dir("pdf-thumbnail-versions");
    tessaril::test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path() / "xdg");
    const auto file = dir.path() / "doc.pdf";
    const QString path = test::writeTextPDF(file, 2);
    setModified(file, 1000);
    PDFThumbnailProvider provider;
    ASSERT_FALSE(provider.thumbnailDataNow(path, 0).isEmpty());
    ASSERT_FALSE(provider.thumbnailDataNow(path, 1).isEmpty());
    const auto oldFirst = pdfThumbnailFileURL(pdfThumbnailCacheKey(path, 0, PDFThumbnailProvider::kRenderSize));
    const auto oldSecond = pdfThumbnailFileURL(pdfThumbnailCacheKey(path, 1, PDFThumbnailProvider::kRenderSize));
    ASSERT_TRUE(std::filesystem::exists(oldFirst));
    ASSERT_TRUE(std::filesystem::exists(oldSecond));

    test::writeTextPDF(file, 1);
    setModified(file, 2000);
    const auto newFirst = pdfThumbnailFileURL(pdfThumbnailCacheKey(path, 0, PDFThumbnailProvider::kRenderSize));
    ASSERT_NE(newFirst, oldFirst);
    EXPECT_FALSE(provider.thumbnailDataNow(path, 0).isEmpty());
    EXPECT_TRUE(std::filesystem::exists(newFirst));
    // The document the provider opens is the new one: it has no second page.
    EXPECT_TRUE(provider.thumbnailDataNow(path, 1).isEmpty());
    EXPECT_TRUE(std::filesystem::exists(oldFirst));
    EXPECT_TRUE(std::filesystem::exists(oldSecond));

    // An empty file for a key: another provider (nothing in its memory) renders the page and rewrites it.
    std::ofstream(newFirst, std::ios::trunc).close();
    ASSERT_EQ(std::filesystem::file_size(newFirst), 0u);
    PDFThumbnailProvider another;
    EXPECT_TRUE(another.cachedImage(pdfThumbnailCacheKey(path, 0, PDFThumbnailProvider::kRenderSize)).isNull());
    EXPECT_FALSE(another.thumbnailDataNow(path, 0).isEmpty());
    EXPECT_GT(std::filesystem::file_size(newFirst), 0u);
}

// When the cache folder cannot be made (a plain file stands where it goes), the thumbnail is still rendered,
// returned and kept in memory.
TEST(PDFThumbnails, AThumbnailThatCannotBeKeptOnDiskIsStillServedFromMemory) {
    tessaril::test::TempDir dir("pdf-thumbnail-no-folder");
    tessaril::test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir.path() / "xdg");
    const QString path = test::writeTextPDF(dir.path() / "doc.pdf", 1);
    const auto blocker = pdfThumbnailFolder().parent_path();
    std::filesystem::create_directories(blocker.parent_path());
    std::ofstream(blocker) << "not a folder";
    PDFThumbnailProvider provider;
    EXPECT_FALSE(provider.thumbnailDataNow(path, 0).isEmpty());
    const QString key = pdfThumbnailCacheKey(path, 0, PDFThumbnailProvider::kRenderSize);
    EXPECT_FALSE(std::filesystem::exists(pdfThumbnailFileURL(key)));
    EXPECT_FALSE(provider.cachedImage(key).isNull());
}

TEST(PDFThumbnails, TheTrimRemovesTheOldestFilesFirst) {
    struct Case {
        std::uintmax_t limit;
        std::vector<std::string> kept;
    };
    for (const Case& c : {Case{10'000, {"a.png", "b.png", "c.png", "d.png"}}, Case{2'000, {"c.png", "d.png"}},
                          Case{1'500, {"d.png"}}, Case{0, {}}}) {
        tessaril::test::TempDir dir("pdf-thumbnail-trim");
        int age = 0;
        // d is the newest; c was touched after b although written before it.
        for (const char* name : {"a.png", "c.png", "b.png", "d.png"}) {
            std::ofstream(dir.path() / name) << std::string(1'000, 'p');
            setModified(dir.path() / name, 1'000'000 + 10 * age++);
        }
        setModified(dir.path() / "c.png", 1'000'025);
        trimPDFThumbnailFolder(dir.path(), c.limit);
        std::vector<std::string> kept;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) kept.push_back(entry.path().filename().string());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, c.kept) << c.limit;
    }
    EXPECT_EQ(trimPDFThumbnailFolder("/nonexistent/folder"), 0);
}

TEST(PDFThumbnails, TheWarmUpCentresOnTheCurrentPage) {
    struct Case {
        int current, count;
        std::vector<int> order;
    };
    for (const Case& c : {Case{7, 5, {4, 3, 2, 1, 0}}, Case{0, 10, {0, 1, 2, 3, 4, 5, 6}},
                          Case{10, 30, {10, 9, 11, 8, 12, 7, 13, 6, 14, 5, 15, 4, 16}}, Case{3, 0, {}}}) {
        EXPECT_EQ(thumbnailWarmUpOrder(c.current, c.count), c.order) << c.current << " of " << c.count;
    }
}

}  // namespace
}  // namespace tessaril::pdf
