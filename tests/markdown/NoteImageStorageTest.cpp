// Storing note images: limits, the SVG check, data: URLs and the job files beside the images.

#include <sys/stat.h>

#include "markdown/images/import/MarkdownImageImportJob.hpp"
#include "markdown/images/import/MarkdownImageStorage.hpp"
#include "tests/markdown/NoteImagesTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace fs = std::filesystem;
namespace store = markdown::MarkdownImageImport;
using markdown::MarkdownImageImportJob;

// Each test gets its own images folder inside the sandbox, and many of them compare its full
// listing, so a file left behind by a refused write makes them fail.
class NoteImageStorage : public NoteImagesTest {
 protected:
  void SetUp() override {
    // Without this call the tests would run with the XDG folders and TMPDIR of whoever started
    // them.
    NoteImagesTest::SetUp();
    fs::create_directories(folder);
  }
  fs::path folder = sandbox / "images";
};

TEST_F(NoteImageStorage, ExactlySixtyFourMebibytesAreStoredAndOneByteMoreIsRefused) {
  // A PNG followed by padding still decodes; the padding brings it to the limit.
  QByteArray bytes = encodedImage(8, 8);
  // The padding is computed from the encoded size, so the total is exact however long the encoded
  // PNG turns out.
  bytes.append(QByteArray(store::kLargestImageBytes - bytes.size(), '\0'));
  // The number is written out (64 × 1024 × 1024) so that a changed kLargestImageBytes fails here;
  // the constant alone would agree with itself.
  ASSERT_EQ(bytes.size(), 67'108'864);
  store::writeImage(bytes, folder / "exact.png", false);
  EXPECT_EQ(fs::file_size(folder / "exact.png"), 67'108'864u);
  struct stat info {};
  ASSERT_EQ(::stat((folder / "exact.png").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries; 0600 gives reading and writing to
  // the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  bytes.append('\0');
  EXPECT_THROW(store::writeImage(bytes, folder / "over.png", false), store::ImportError);
  EXPECT_THROW(store::writeImage(QByteArray(), folder / "empty.png", false), store::ImportError);
  // The iterator behind entries lists hidden files too, so this also shows that neither refused
  // write left a temporary file.
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"exact.png"}));
}

TEST_F(NoteImageStorage, OneHundredMillionPixelsAreTheLargestPicture) {
  // Grey 8-bit pictures keep the test's memory small.
  const QByteArray largest = encodedImage(10'000, 10'000, "png", Qt::gray, QImage::Format_Grayscale8);
  // One more row gives 10,000 × 10,001 = 100,010,000 pixels. A single colour compresses far below
  // 64 MiB, so the pixel count and not the byte limit causes the refusal.
  const QByteArray tooLarge = encodedImage(10'000, 10'001, "png", Qt::gray, QImage::Format_Grayscale8);
  store::writeImage(largest, folder / "largest.png", false);
  EXPECT_TRUE(fs::exists(folder / "largest.png"));
  EXPECT_THROW(store::writeImage(tooLarge, folder / "tooLarge.png", false), store::ImportError);
  EXPECT_FALSE(fs::exists(folder / "tooLarge.png"));
}

TEST_F(NoteImageStorage, ANameTakenInOtherLetterCaseIsNeverReplaced) {
  // The two pictures differ in colour and size, so an overwrite would show when the bytes are
  // compared at the end.
  const QByteArray first = encodedImage(4, 4, "png", Qt::blue);
  writeFile(folder / "Photo.PNG", asString(first));
  try {
    // Where the file system tells letter case apart, creating photo.png would succeed beside
    // Photo.PNG; the refusal needs a comparison of names that ignores case.
    store::writeImage(encodedImage(6, 6), folder / "photo.png", false);
    FAIL() << "the taken name was written";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"Photo.PNG"}));
  EXPECT_EQ(readFile(folder / "Photo.PNG"), asString(first));
}

TEST_F(NoteImageStorage, ConversionReencodesAndPlainStorageKeepsTheBytes) {
  const QByteArray jpeg = encodedImage(30, 20, "jpg");
  store::writeImage(jpeg, folder / "kept.jpg", false);
  EXPECT_EQ(readFile(folder / "kept.jpg"), asString(jpeg));
  store::writeImage(jpeg, folder / "converted.png", true);
  // Naming the format selects Qt's PNG reader, so a JPEG merely copied under a .png name would
  // load as a null image with another size.
  QImage converted(QString::fromStdString((folder / "converted.png").string()), "png");
  EXPECT_EQ(converted.size(), QSize(30, 20));

  const QByteArray svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="10"><rect width="40" height="10" fill="#00f"/></svg>)";
  store::writeImage(svg, folder / "kept.svg", false);
  EXPECT_EQ(readFile(folder / "kept.svg"), asString(svg));
  store::writeImage(svg, folder / "drawn.png", true);
  const QImage drawn(QString::fromStdString((folder / "drawn.png").string()), "png");
  ASSERT_EQ(drawn.size(), QSize(40, 10));
  // The point is the centre of the 40 × 10 picture, away from edges where smoothing could mix
  // colours; #00f is short for (0, 0, 255).
  EXPECT_EQ(drawn.pixelColor(20, 5), QColor(0, 0, 255));
  // The content is checked even without conversion, when the bytes would otherwise be stored as
  // they are.
  EXPECT_THROW(store::writeImage("not an image at all", folder / "text.png", false), store::ImportError);
}

TEST_F(NoteImageStorage, ADocumentThatFailsTheSVGCheckIsRefusedAsAnImage) {
  // Qt's own SVG reader would draw the first two; the check decides, and they are not raster images.
  for (const char* bytes : {R"(<svg xmlns="http://example.com/other" width="10" height="10"><rect width="10" height="10"/></svg>)",
                            R"(<svg:svg xmlns:svg="http://example.com/other" width="10" height="10"/>)",
                            R"(<html><svg width="10" height="10"/></html>)",
                            R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect></svg>)"}) {
    // One target name serves all eight attempts, which works because none of them may create it.
    for (bool convert : {false, true})
      EXPECT_THROW(store::writeImage(bytes, folder / "drawing.svg", convert), store::ImportError) << bytes << convert;
  }
  EXPECT_TRUE(entries(folder).empty());
}

TEST(NoteImageSVGCheck, OnlyAWellFormedDocumentWithAnSVGRootIsSVG) {
  // The second row shows that a root without a namespace is accepted, also after an XML
  // declaration; the third shows that a foreign namespace is not.
  const struct {
    const char* bytes;
    bool svg;
  } cases[] = {
      {R"(<svg xmlns="http://www.w3.org/2000/svg"/>)", true},
      {R"(<?xml version="1.0"?><svg width="1" height="1"></svg>)", true},
      {R"(<svg xmlns="http://example.com/other"/>)", false},
      {R"(<html><svg/></html>)", false},
      {R"(<svg xmlns="http://www.w3.org/2000/svg"><rect></svg>)", false},
      {"no markup here", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::isSVG(c.bytes), c.svg) << c.bytes;
  // The "<" must come within the first 512 bytes.
  EXPECT_FALSE(store::isSVG(QByteArray(512, ' ') + "<svg/>"));
  // With 511 spaces the "<" is byte 512, the last that counts; the rest of the tag may lie beyond
  // it.
  EXPECT_TRUE(store::isSVG(QByteArray(511, ' ') + "<svg/>"));
}

TEST(NoteImageDataURL, Base64AndTextPayloadsAndTheirRefusals) {
  EXPECT_EQ(store::dataURLContents("data:image/png;base64,aGVsbG8="), QByteArray("hello"));
  EXPECT_EQ(store::dataURLContents("data:image/svg+xml,%3Csvg%2F%3E"), QByteArray("<svg/>"));
  // A drawing saved with a byte-order mark is still UTF-8 text.
  EXPECT_EQ(store::dataURLContents("data:image/svg+xml,%EF%BB%BF%3Csvg%2F%3E"), QByteArray("\xEF\xBB\xBF<svg/>"));
  // An empty payload is no error at this stage; writeImage is what refuses empty bytes.
  EXPECT_EQ(store::dataURLContents("data:image/png;base64,"), QByteArray());
  // At most 64 MiB once decoded.
  const std::string largest = "data:image/svg+xml," + std::string(store::kLargestImageBytes, 'a');
  // Each "a" decodes to one byte, so the payload meets the limit exactly although the URL is
  // longer by its prefix.
  EXPECT_EQ(store::dataURLContents(largest).size(), store::kLargestImageBytes);
  EXPECT_THROW(store::dataURLContents(largest + "a"), store::ImportError);
  // In order: a line break inside the Base64, missing padding (7 characters instead of 8), a type
  // that is no image, no comma, a broken percent escape, and a scheme with a capital letter.
  for (const char* refused : {"data:image/png;base64,aGVs\nbG8=", "data:image/png;base64,aGVsbG8", "data:text/plain;base64,aGVsbG8=",
                              "data:image/png;base64", "data:image/svg+xml,%zz", "Data:image/png;base64,aGVsbG8="})
    EXPECT_THROW(store::dataURLContents(refused), store::ImportError) << refused;
}

TEST_F(NoteImageStorage, JobFilesRoundTripAndRefuseIncompleteRecords) {
  MarkdownImageImportJob job{"https://example.com/a.png", "a.png", MarkdownImageImportJob::Phase::waiting, {}, false, false};
  job.save(folder);
  const fs::path file = MarkdownImageImportJob::manifestURL(folder / "a.png");
  // 16 characters of prefix, 64 hexadecimal digits and 5 of ".json" make 85, whatever the length
  // of the image's name.
  EXPECT_EQ(file.filename().string().size(), 85u);
  EXPECT_EQ(file, folder / ".tessaril-image-7f071235805fbf58a2524f77bff76e1391d0d1cfe2f4c190d73054495e05b460.json");
  EXPECT_NE(MarkdownImageImportJob::manifestURL(folder / "A.png"), file);  // the name is hashed as it is spelt
  // Job files are told from the writer's temporary files and from other names by prefix and extension.
  for (const auto& [name, isJob] : std::vector<std::pair<std::string, bool>>{{file.filename().string(), true},
                                                                             {".tessaril-image-x.json", true},
                                                                             {".tessaril-image-x.JSON", false},
                                                                             {".tessaril-image-x.part", false},
                                                                             {"tessaril-image-x.json", false},
                                                                             {".tessaril-image-", false}})
    EXPECT_EQ(MarkdownImageImportJob::isJobFileName(name), isJob) << name;
  // An empty error is left out of the file altogether, not written as an empty string.
  EXPECT_EQ(readFile(file).find("\"error\""), std::string::npos);
  EXPECT_EQ(MarkdownImageImportJob::load(file), job);

  job.phase = MarkdownImageImportJob::Phase::failed;
  job.error = "broken";
  // The job file's name depends on the image's name and not on the phase, so this save replaces
  // the first file; the listing below confirms that one remains.
  job.save(folder);
  EXPECT_EQ(MarkdownImageImportJob::load(file), job);
  EXPECT_EQ(entries(folder), (std::vector<std::string>{file.filename().string()}));

  // The first two records each lack one of the flags, the third has an unknown phase and the last
  // is not JSON. None may be completed with defaults.
  for (const char* text : {R"({"source":"s","filename":"f","phase":"waiting","local":false})",
                           R"({"source":"s","filename":"f","phase":"waiting","convertToPNG":false})",
                           R"({"source":"s","filename":"f","phase":"paused","convertToPNG":false,"local":false})",
                           R"(not json)"})
    EXPECT_FALSE(MarkdownImageImportJob::decode(text)) << text;
  // This record has no error either, so that field alone may be absent.
  EXPECT_TRUE(MarkdownImageImportJob::decode(R"({"source":"s","filename":"f","phase":"complete","convertToPNG":true,"local":true})"));

  // Composed and decomposed spellings of one name have job files of their own.
  EXPECT_NE(MarkdownImageImportJob::manifestURL(folder / "caf\xC3\xA9.png"),
            MarkdownImageImportJob::manifestURL(folder / "cafe\xCC\x81.png"));
}

// An inline SVG written percent-encoded waits in its job for the downloader to rasterise it; its job file,
// holding the whole data: URL, is far larger than the image and is still a job to every reader.
TEST_F(NoteImageStorage, AJobHoldingALargeEmbeddedSVGIsStillAJob) {
  std::string url = "data:image/svg+xml,%3Csvg%20xmlns='http://www.w3.org/2000/svg'%20width='1'%20height='1'%3E";
  // Each "%20" takes three bytes in the URL but decodes to one space, so 97 MiB of URL becomes
  // roughly 32 MiB of SVG, well under the image limit.
  const std::size_t target = 97u * 1024 * 1024;  // half as large again as the largest image
  // The loop overshoots by at most two bytes and the closing tag adds ten, so 64 spare bytes avoid
  // another allocation of this size.
  url.reserve(target + 64);
  while (url.size() < target) url += "%20";
  url += "%3C/svg%3E";
  const QByteArray svg = store::dataURLContents(url);
  ASSERT_LT(svg.size(), store::kLargestImageBytes);
  ASSERT_TRUE(store::isSVG(svg));
  const MarkdownImageImportJob job{url, "image.png", MarkdownImageImportJob::Phase::waiting, {}, true, false};
  job.save(folder);
  const fs::path file = MarkdownImageImportJob::manifestURL(folder / "image.png");
  // A reader that applied the 64 MiB image limit to job files would turn this one down.
  ASSERT_GT(fs::file_size(file), target);
  const auto loaded = MarkdownImageImportJob::load(file);
  ASSERT_TRUE(loaded);
  // Comparing lengths keeps a failure readable; comparing the strings would print both URLs in
  // full.
  EXPECT_EQ(loaded->source.size(), url.size());
  EXPECT_EQ(loaded->phase, MarkdownImageImportJob::Phase::waiting);
}

}  // namespace
}  // namespace tessaril::test
