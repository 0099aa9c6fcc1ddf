// Importing a Markdown file into a real vault brings its images along: the image folder, the job files
// and the rewritten references, byte for byte; code is left as it was.

#include <libheif/heif.h>

#include "markdown/images/import/ImportedMarkdownImages.hpp"
#include "markdown/images/import/MarkdownImageDownloads.hpp"
#include "markdown/images/import/MarkdownImageImportJob.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/markdown/ImageTestServer.hpp"
#include "tests/markdown/NoteImagesTestSupport.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/ImagePolicy.hpp"

namespace tessaril::test {
namespace {

namespace fs = std::filesystem;
namespace images = markdown::ImportedMarkdownImages;
using markdown::MarkdownImageImportJob;
using Phase = MarkdownImageImportJob::Phase;

class NoteImageImport : public NoteImagesTest {
 protected:
  void SetUp() override {
    NoteImagesTest::SetUp();
    environment.set("LANG", "en_US.UTF-8");
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    images::installVaultServices();
    store = std::make_unique<VaultStore>(sandbox / "vault");
    fs::create_directories(outside / "pics");
  }
  void TearDown() override {
    markdown::MarkdownImageDownloads::shared().waitUntilIdle();
    store.reset();
    VaultStore::setMarkdownNoteImageImporter({});
    VaultStore::setPendingImageDownloadResumer({});
    setImageThumbnailDecoder({});
  }
  fs::path imported(const std::string& name) {
    const auto result = store->importFiles({outside / name}, "inbox", false);
    EXPECT_TRUE(result.failures.empty()) << (result.failures.empty() ? "" : result.failures.front());
    return result.importedPaths.empty() ? fs::path() : store->filesURL() / result.importedPaths.front();
  }
  std::optional<MarkdownImageImportJob> job(const fs::path& image) {
    return MarkdownImageImportJob::load(MarkdownImageImportJob::manifestURL(image));
  }

  fs::path outside = sandbox / "outside";
  std::unique_ptr<VaultStore> store;
};

TEST_F(NoteImageImport, LocalEmbeddedAndWebImagesAreBroughtAlongAndCodeIsUntouched) {
  const QByteArray png = encodedImage(16, 8);
  const QByteArray jpeg = encodedImage(10, 10, "jpg");
  ImageTestServer server([&](const std::string&) { return ImageTestServer::Response{200, asString(png)}; });
  writeFile(outside / "pics" / "my photo.png", asString(png));
  writeFile(outside / "chart.jpg", asString(jpeg));
  const std::string dataURL = "data:image/png;base64," + png.toBase64().toStdString();
  const std::string note =
      "# Trip\n"
      "![one](pics/my%20photo.png) and again ![same](<pics/my photo.png> \"title\")\n"
      "![chart][c]\n"
      "<img alt=\"a [b]\" src=\"chart.jpg\">\n"
      "![embedded](" + dataURL + ")\n"
      "![web](" + server.url("/web/photo.png") + ")\n"
      "`![](pics/my%20photo.png)`\n"
      "```\n![](pics/my%20photo.png)\n```\n"
      "    ![](chart.jpg)\n"
      "\n[c]: chart.jpg\n";
  writeFile(outside / "My Trip.md", note);

  const fs::path copy = imported("My Trip.md");
  markdown::MarkdownImageDownloads::shared().waitUntilIdle();
  const fs::path folder = copy.parent_path() / "My Trip.files";
  EXPECT_EQ(readFile(copy),
            "# Trip\n"
            "![one](My%20Trip.files/my%20photo.png) and again ![same](<My%20Trip.files/my%20photo.png> \"title\")\n"
            "![chart](My%20Trip.files/chart.jpg)\n"
            "![a \\[b\\]](<My%20Trip.files/chart.jpg>)\n"
            "![embedded](My%20Trip.files/image.png)\n"
            "![web](My%20Trip.files/photo.png)\n"
            "`![](pics/my%20photo.png)`\n"
            "```\n![](pics/my%20photo.png)\n```\n"
            "    ![](chart.jpg)\n"
            "\n[c]: chart.jpg\n");
  EXPECT_EQ(readFile(folder / "my photo.png"), asString(png));
  EXPECT_EQ(readFile(folder / "chart.jpg"), asString(jpeg));
  EXPECT_EQ(QImage(QString::fromStdString((folder / "image.png").string())).size(), QSize(16, 8));
  EXPECT_EQ(readFile(folder / "photo.png"), asString(png));

  const auto local = job(folder / "my photo.png");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->phase, Phase::complete);
  EXPECT_TRUE(local->local);
  EXPECT_FALSE(local->convertToPNG);
  EXPECT_EQ(local->source, "file://" + fs::canonical(outside / "pics").string() + "/my%20photo.png");
  EXPECT_EQ(job(folder / "image.png")->source, dataURL);
  EXPECT_TRUE(job(folder / "image.png")->convertToPNG);
  const auto web = job(folder / "photo.png");
  EXPECT_EQ(web->source, server.url("/web/photo.png"));
  EXPECT_EQ(web->phase, Phase::complete);
  EXPECT_FALSE(web->local);
  EXPECT_EQ(server.requests("/web/photo.png"), 1);
  // Four images, four jobs, nothing else.
  EXPECT_EQ(entries(folder).size(), 8u);
}

TEST_F(NoteImageImport, NamesAreNumberedAndMissingFilesLeaveFailedJobs) {
  const QByteArray png = encodedImage(4, 4);
  fs::create_directories(outside / "a");
  fs::create_directories(outside / "b");
  writeFile(outside / "a" / "shot.png", asString(png));
  writeFile(outside / "b" / "shot.png", asString(encodedImage(5, 5)));
  writeFile(outside / "script.sh", "#!/bin/sh\n");
  writeFile(outside / "Note.MD", "![](a/shot.png) ![](b/shot.png) ![](gone.png) ![](script.sh)\n");
  const fs::path copy = imported("Note.MD");
  const fs::path folder = copy.parent_path() / "Note.files";
  // References are handled from the end: the one referenced last gets the plain name.
  EXPECT_EQ(readFile(copy),
            "![](Note.files/shot%20%281%29.png) ![](Note.files/shot.png) ![](Note.files/gone.png) ![](Note.files/script.sh.png)\n");
  EXPECT_EQ(QImage(QString::fromStdString((folder / "shot.png").string())).size(), QSize(5, 5));
  EXPECT_EQ(job(folder / "gone.png")->phase, Phase::failed);
  EXPECT_FALSE(fs::exists(folder / "gone.png"));
  EXPECT_EQ(job(folder / "script.sh.png")->error, "The resource is missing, too large, or is not a supported image.");
  EXPECT_TRUE(job(folder / "script.sh.png")->convertToPNG);
}

// One picture written three ways (a backslash escape, plainly, percent-encoded) is copied once, and every
// reference points to that copy.
TEST_F(NoteImageImport, OnePictureWrittenWithEscapesOrPlainlyIsCopiedOnce) {
  writeFile(outside / "a_b[1].png", asString(encodedImage(4, 4)));
  writeFile(outside / "Escapes.md", "![](a\\_b\\[1\\].png) ![](a_b[1].png) ![](a%5Fb%5B1%5D.png)\n");
  const fs::path copy = imported("Escapes.md");
  const fs::path folder = copy.parent_path() / "Escapes.files";
  EXPECT_EQ(readFile(copy), "![](Escapes.files/a_b%5B1%5D.png) ![](Escapes.files/a_b%5B1%5D.png) "
                            "![](Escapes.files/a_b%5B1%5D.png)\n");
  EXPECT_EQ(entries(folder).size(), 2u);  // the picture and its job
  ASSERT_TRUE(job(folder / "a_b[1].png"));
  EXPECT_EQ(job(folder / "a_b[1].png")->phase, Phase::complete);
}

TEST_F(NoteImageImport, OnlyATildeWrittenAsSuchMeansTheHomeFolder) {
  const fs::path home = sandbox / "home";
  environment.set("HOME", home.string());
  writeFile(home / "pic.png", asString(encodedImage(7, 7)));
  writeFile(home / "own.png", asString(encodedImage(8, 8)));
  writeFile(outside / "~" / "pic.png", asString(encodedImage(6, 6)));
  writeFile(outside / "Tilde.md", "![](%7E/pic.png) ![](~/own.png)\n");
  const fs::path copy = imported("Tilde.md");
  const fs::path folder = copy.parent_path() / "Tilde.files";
  EXPECT_EQ(readFile(copy), "![](Tilde.files/pic.png) ![](Tilde.files/own.png)\n");
  // The encoded tilde is the folder "~" beside the note; the written one is the home folder.
  EXPECT_EQ(QImage(QString::fromStdString((folder / "pic.png").string())).size(), QSize(6, 6));
  EXPECT_EQ(QImage(QString::fromStdString((folder / "own.png").string())).size(), QSize(8, 8));
}

TEST_F(NoteImageImport, ANoteWithImagesOnlyInCodeGetsNoFolder) {
  writeFile(outside / "pic.png", asString(encodedImage(3, 3)));
  const std::string note = "`![](pic.png)`\n<!-- ![](pic.png) -->\n~~~\n![](pic.png)\n~~~\n";
  writeFile(outside / "Code.md", note);
  const fs::path copy = imported("Code.md");
  EXPECT_EQ(readFile(copy), note);
  EXPECT_FALSE(fs::exists(copy.parent_path() / "Code.files"));
}

TEST_F(NoteImageImport, AnSVGFileIsCopiedAsItIsAndOneThatIsNoSVGLeavesAFailedJob) {
  const std::string drawing = R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="20" height="10"/></svg>)";
  // Well-formed, but its root is in another namespace: not an SVG document, and no raster image either.
  const std::string foreign = R"(<svg xmlns="http://example.com/other" width="20" height="10"><rect width="20" height="10"/></svg>)";
  writeFile(outside / "drawing.svg", drawing);
  writeFile(outside / "foreign.svg", foreign);
  writeFile(outside / "Drawings.md", "![](drawing.svg) ![](foreign.svg)\n");
  const fs::path copy = imported("Drawings.md");
  const fs::path folder = copy.parent_path() / "Drawings.files";
  EXPECT_EQ(readFile(copy), "![](Drawings.files/drawing.svg) ![](Drawings.files/foreign.svg)\n");
  EXPECT_EQ(readFile(folder / "drawing.svg"), drawing);
  EXPECT_EQ(job(folder / "drawing.svg")->phase, Phase::complete);
  const auto refused = job(folder / "foreign.svg");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->phase, Phase::failed);
  EXPECT_EQ(refused->error, "The resource is missing, too large, or is not a supported image.");
  EXPECT_FALSE(fs::exists(folder / "foreign.svg"));
}

TEST_F(NoteImageImport, AReferenceWithAnotherSchemeIsLeftToTheDownloaderAndABadEscapeStaysAsWritten) {
  // "x:shot.png" is a URL of the scheme x, not the local file of that name beside the note.
  writeFile(outside / "x:shot.png", asString(encodedImage(4, 4)));
  // "%FF" decodes to no UTF-8 text: the name is taken as written.
  writeFile(outside / "%FF.png", asString(encodedImage(3, 3)));
  writeFile(outside / "Schemes.md", "![](x:shot.png) ![](%FF.png)\n");
  const fs::path copy = imported("Schemes.md");
  markdown::MarkdownImageDownloads::shared().waitUntilIdle();
  const fs::path folder = copy.parent_path() / "Schemes.files";
  EXPECT_EQ(readFile(copy), "![](Schemes.files/shot.png) ![](Schemes.files/%25FF.png)\n");
  EXPECT_EQ(readFile(folder / "%FF.png"), asString(encodedImage(3, 3)));
  EXPECT_EQ(job(folder / "%FF.png")->phase, Phase::complete);
  const auto remote = job(folder / "shot.png");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->source, "x:shot.png");
  EXPECT_FALSE(remote->local);
  // The downloader fetches none of the schemes it does not know.
  EXPECT_EQ(remote->phase, Phase::failed);
  EXPECT_FALSE(fs::exists(folder / "shot.png"));
}

TEST_F(NoteImageImport, AnImageFolderIsReusedOnlyWhenItIsAFolderAndItsJobsKeepTheirNames) {
  const fs::path inbox = store->filesURL() / "inbox";
  fs::create_directories(inbox);
  writeFile(outside / "pic.png", asString(encodedImage(4, 4)));
  writeFile(outside / "taken.png", asString(encodedImage(5, 5)));

  // A file named like the image folder, in another letter case: the folder gets a number.
  writeFile(inbox / "plain.FILES", "not a folder");
  writeFile(outside / "Plain.md", "![](pic.png)\n");
  const fs::path plain = imported("Plain.md");
  EXPECT_EQ(readFile(plain), "![](Plain.files%20%281%29/pic.png)\n");
  EXPECT_EQ(readFile(inbox / "plain.FILES"), "not a folder");

  // A real folder is used as it is: a job already there keeps its name, and a picture already inside
  // is only pointed at.
  const fs::path again = inbox / "Again.files";
  fs::create_directories(again);
  writeFile(again / "inside.png", asString(encodedImage(6, 6)));
  MarkdownImageImportJob{"https://example.com/taken.png", "taken.png", Phase::failed, "gone", false, false}.save(again);
  writeFile(outside / "Again.md", "![](taken.png) ![](" + (again / "inside.png").string() + ")\n");
  const fs::path copy = imported("Again.md");
  EXPECT_EQ(readFile(copy), "![](Again.files/taken%20%281%29.png) ![](Again.files/inside.png)\n");
  EXPECT_EQ(job(again / "taken (1).png")->phase, Phase::complete);
  EXPECT_FALSE(job(again / "inside.png"));
  EXPECT_FALSE(fs::exists(inbox / "Again.files (1)"));
}

TEST_F(NoteImageImport, SizeLimitsBrokenDrawingsDataDrawingsAndProtocolRelativeSources) {
  // A picture padded after its end still decodes: only its size on disk tells the two apart.
  const QByteArray png = encodedImage(4, 4);
  const auto padded = [&](std::size_t size) { return asString(png) + std::string(size - std::size_t(png.size()), '\0'); };
  constexpr std::size_t limit = 64u * 1024 * 1024;
  writeFile(outside / "edge.png", padded(limit));
  writeFile(outside / "big.png", padded(limit + 1));
  writeFile(outside / "broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect");
  const std::string drawing = R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="20" height="10"/></svg>)";
  const std::string dataDrawing = "data:image/svg+xml;base64," + QByteArray::fromStdString(drawing).toBase64().toStdString();
  writeFile(outside / "Limits.md",
            "![](edge.png) ![](big.png) ![](broken.svg) ![](" + dataDrawing + ") ![](//127.0.0.1:9/far.png)\n");
  writeFile(outside / "Plain.txt", "![](edge.png)\n");
  const fs::path copy = imported("Limits.md");
  markdown::MarkdownImageDownloads::shared().waitUntilIdle();
  const fs::path folder = copy.parent_path() / "Limits.files";
  EXPECT_EQ(readFile(copy), "![](Limits.files/edge.png) ![](Limits.files/big.png) ![](Limits.files/broken.svg) "
                            "![](Limits.files/image.png) ![](Limits.files/far.png)\n");
  EXPECT_EQ(job(folder / "edge.png")->phase, Phase::complete);
  EXPECT_EQ(fs::file_size(folder / "edge.png"), limit);
  for (const char* refused : {"big.png", "broken.svg"}) {
    const auto failed = job(folder / refused);
    ASSERT_TRUE(failed) << refused;
    EXPECT_EQ(failed->phase, Phase::failed) << refused;
    EXPECT_EQ(failed->error, "The resource is missing, too large, or is not a supported image.") << refused;
    EXPECT_FALSE(fs::exists(folder / refused)) << refused;
  }
  // The drawing of a data URL is left to the downloader, which stores it as a PNG picture.
  const auto drawn = job(folder / "image.png");
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->phase, Phase::complete);
  EXPECT_TRUE(drawn->convertToPNG);
  EXPECT_EQ(readFile(folder / "image.png").substr(0, 4), "\x89PNG");
  EXPECT_EQ(QImage(QString::fromStdString((folder / "image.png").string())).size(), QSize(20, 10));
  // A protocol-relative location is fetched over https.
  const auto far = job(folder / "far.png");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->source, "https://127.0.0.1:9/far.png");
  EXPECT_FALSE(far->local);
  EXPECT_EQ(far->phase, Phase::failed);

  // Only Markdown notes are looked into.
  const fs::path plain = imported("Plain.txt");
  EXPECT_EQ(readFile(plain), "![](edge.png)\n");
  EXPECT_FALSE(fs::exists(plain.parent_path() / "Plain.files"));
}

TEST(NoteImageReferences, DestinationsAreListedWithTheirUTF16Ranges) {
  const QString text =
      QStringLiteral("😀 ![a](<with space.png> 'title') ![b](p(1).png) ![c]() !![d](x.png) ![t](t.png \"unclosed) ![e](open");
  const auto found = images::references(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].raw, QStringLiteral("with space.png"));
  EXPECT_EQ(found[0].location, 9);  // the emoji counts two units
  EXPECT_EQ(found[1].raw, QStringLiteral("p(1).png"));
}

TEST(NoteImageReferences, IndirectImagesBecomeInlineImages) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"![Logo][ The   LOGO ]\n[the logo]: <a b.png>\n[the logo]: second.png\n",
       "![Logo](<a b.png>)\n[the logo]: <a b.png>\n[the logo]: second.png\n"},
      {"![logo]\n[logo]: l.png\n", "![logo](l.png)\n[logo]: l.png\n"},
      // An ideographic space is white space between the words of a label.
      {"![图\u3000片]\n[图 片]: t.png\n", "![图\u3000片](t.png)\n[图 片]: t.png\n"},
      {"\\![logo] ![none]\n[logo]: l.png\n", "\\![logo] ![none]\n[logo]: l.png\n"},
      {"<img src=\"a.png?x=1&amp;y=&quot;2&quot;\" srcset=\"b.png 2x\">", "![](<a.png?x=1&y=%222%22>)"},
      {"<img src=\"\" srcset=\"b.png\">", "<img src=\"\" srcset=\"b.png\">"},
      {"<img srcset=\"s.png 1x, l.png 2x\" alt='x\\y'>", "![x\\\\y](<l.png>)"},
      {"<picture><source srcset=\"w.webp\"><img src=\"f.png\"></picture>", "![](<f.png>)"},
      // Line breaks in the alt text become spaces before the brackets are escaped; entities stay as written.
      {"<img alt=\"a [b]\r\nc\u2028d\" src=\"x&lt;y.png\">", "![a \\[b\\]  c d](<x&lt;y.png>)"},
      // data-src matches the attribute pattern as a src; a later src replaces it.
      {"<img data-src=\"d.png\">", "![](<d.png>)"},
      {"<img data-src=\"d.png\" src=\"s.png\">", "![](<s.png>)"},
      // The collapsed form takes its label from the alternative text; tags are matched in any letter case.
      {"![logo][]\n[logo]: l.png\n", "![logo](l.png)\n[logo]: l.png\n"},
      {"<IMG SRC=u.png>", "![](<u.png>)"},
      // Nothing in code is rewritten.
      {"`![logo]` `<img src=\"a.png\">`\n    <img src=\"b.png\">\n[logo]: l.png\n",
       "`![logo]` `<img src=\"a.png\">`\n    <img src=\"b.png\">\n[logo]: l.png\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(images::inliningImageSyntax(QString::fromUtf8(c.in)).toStdString(), c.out) << c.in;
}

TEST(NoteImageReferences, AFenceClosesOnlyWithALongEnoughRunOfItsOwnCharacter) {
  const QString text = QStringLiteral("````\n![](a.png)\n```\n~~~~\n![](b.png)\n````\n![](c.png)\n");
  const auto found = images::references(text);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].raw, QStringLiteral("c.png"));
  EXPECT_EQ(images::maskingCode(text).size(), text.size());
}

TEST(NoteImageReferences, ImagesInCodeAndCommentsAreNotListed) {
  const struct {
    const char* text;
    std::vector<QString> raws;
  } cases[] = {
      {"    ![](i.png)\n\t![](t.png)\n![](ok.png)", {"ok.png"}},
      {"<!-- ![](c.png) -->![](ok.png)", {"ok.png"}},
      {"![](ok.png)<!-- ![](c.png)\n![](u.png)", {"ok.png"}},  // an unclosed comment runs to the end
      {"`![](s.png)` ``a ` ![](s2.png)`` ![](ok.png)", {"ok.png"}},
      // A closing run followed by text does not close; one followed by spaces and tabs does.
      {"```\n![](a.png)\n``` x\n![](b.png)\n```  \t\n![](ok.png)", {"ok.png"}},
      {"  ~~~\n![](a.png)\n   ~~~~\n![](ok.png)", {"ok.png"}},
      // With CR LF line ends a fence closes all the same.
      {"```\r\n![](a.png)\r\n```\r\n![](ok.png)\r\n~~~ \t\r\n![](b.png)\r\n~~~  \r\n![](ok2.png)\r\n", {"ok.png", "ok2.png"}},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    std::vector<QString> raws;
    for (const auto& reference : images::references(text)) raws.push_back(reference.raw);
    EXPECT_EQ(raws, c.raws) << c.text;
    const QString masked = images::maskingCode(text);
    EXPECT_EQ(masked.size(), text.size()) << c.text;
    EXPECT_EQ(masked.count(u'\n'), text.count(u'\n')) << c.text;
  }
}

// A small HEIC picture through libheif's own encoder.
QByteArray encodedHEIC(int width, int height) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    heif_context_free(context);
    return {};
  }
  heif_image* image = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  uint8_t* data = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y) std::fill(data + y * stride, data + y * stride + width * 3, uint8_t(120));
  heif_context_encode_image(context, image, encoder, nullptr, nullptr);
  struct Sink {
    static heif_error write(heif_context*, const void* bytes, size_t size, void* user) {
      static_cast<QByteArray*>(user)->append(static_cast<const char*>(bytes), qsizetype(size));
      return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
    }
  };
  QByteArray out;
  heif_writer writer{1, &Sink::write};
  heif_context_write(context, &writer, &out);
  heif_encoder_release(encoder);
  heif_image_release(image);
  heif_context_free(context);
  return out;
}

// Inserting a picture from outside the vault into a note: only a regular file named as one of the seven
// types, whose bytes are a picture of that very type that decodes, is taken.
TEST_F(NoteImageImport, AnInsertedPictureMustBeWhatItsNameSays) {
  const QByteArray png = encodedImage(40, 30);
  const QByteArray jpeg = encodedImage(40, 30, "jpg");
  const QByteArray heic = encodedHEIC(64, 64);
  ASSERT_FALSE(heic.isEmpty());
  // The header of a PNG without its pixel data.
  const QByteArray cutPNG = png.left(33);
  // A detailed JPEG cut in the middle of its scan: the reader would fill the rest with grey.
  QImage detailed(200, 150, QImage::Format_RGB32);
  for (int y = 0; y < detailed.height(); ++y)
    for (int x = 0; x < detailed.width(); ++x) detailed.setPixel(x, y, qRgb(x, y, (x * y) % 256));
  QByteArray detailedJPEG;
  {
    QBuffer buffer(&detailedJPEG);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(QImageWriter(&buffer, "jpeg").write(detailed));
  }
  const struct {
    const char* name;
    QByteArray bytes;
    bool accepted;
  } cases[] = {
      {"photo.png", png, true},          {"PHOTO.PNG", png, true},         {"shot.jpg", jpeg, true},
      {"shot.jpeg", jpeg, true},         {"photo.heic", heic, true},       {"photo.heif", heic, true},
      {"png-inside.jpg", png, false},    {"jpeg-inside.png", jpeg, false}, {"picture.txt", png, false},
      {"picture", png, false},           {"picture.bmp", png, false},      {"heic-inside.png", heic, false},
      {"cut.png", cutPNG, false},        {"text.png", "plain text", false},
      {"whole.jpg", detailedJPEG, true}, {"cut.jpg", detailedJPEG.left(detailedJPEG.size() / 2), false},
      // Pictures of types a note does not take, under their own names.
      {"scan.tiff", QByteArray("II*\0\x08\0\0\0", 8) + QByteArray(64, '\0'), false},
      {"drawing.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>)", false},
      {"bitmap.bmp", encodedImage(4, 4, "bmp"), false},
  };
  const VaultItem note = store->createNote("inbox");
  for (const auto& c : cases) {
    writeFile(outside / c.name, asString(c.bytes));
    if (c.accepted) {
      EXPECT_NO_THROW(store->importFileReturningItem(note.id, outside / c.name)) << c.name;
    } else {
      EXPECT_THROW(store->importFileReturningItem(note.id, outside / c.name), ImageImportPolicyError) << c.name;
    }
  }
  // A folder named like a picture is no picture.
  fs::create_directories(outside / "folder.png");
  EXPECT_THROW(store->importFileReturningItem(note.id, outside / "folder.png"), ImageImportPolicyError);
  // The refusal reads as the note editor's message.
  EXPECT_EQ(ImageImportPolicyError().localizedDescription(),
            "This file is not a picture that a note can show (JPEG, PNG, GIF, WebP or HEIC).");
}

// The note is read as UTF-8 first: bytes that are no UTF-8 make the call throw before an image folder or a
// job exists, and the note stays as it was. A byte-order mark is UTF-8 and stays in the rewritten note.
TEST_F(NoteImageImport, ANoteThatIsNotUTF8ThrowsBeforeAnythingIsMadeAndAByteOrderMarkIsKept) {
  writeFile(outside / "pic.png", asString(encodedImage(4, 4)));
  const fs::path copies = sandbox / "copies";
  const struct {
    const char* name;
    std::string bytes;
    std::string rewritten;  // empty: the call throws
  } rows[] = {
      {"stray continuation byte", "![](pic.png) \x80\n", ""},
      {"cut sequence", "![](pic.png) \xE4\xB8\n", ""},
      {"overlong slash", "![](pic.png) \xC0\xAF\n", ""},
      {"encoded surrogate", "![](pic.png) \xED\xA0\x80\n", ""},
      {"byte-order mark", "\xEF\xBB\xBF![](pic.png) \xE5\x9B\xBE\n", "\xEF\xBB\xBF![](Mark.files/pic.png) \xE5\x9B\xBE\n"},
  };
  for (const auto& row : rows) {
    const fs::path folder = copies / row.name;
    writeFile(folder / "Mark.md", row.bytes);
    if (row.rewritten.empty()) {
      EXPECT_THROW(images::importImages(outside / "Mark.md", folder / "Mark.md"), std::exception) << row.name;
      EXPECT_EQ(entries(folder), std::vector<std::string>{"Mark.md"}) << row.name;
      EXPECT_EQ(readFile(folder / "Mark.md"), row.bytes) << row.name;
    } else {
      EXPECT_NO_THROW(images::importImages(outside / "Mark.md", folder / "Mark.md")) << row.name;
      EXPECT_EQ(readFile(folder / "Mark.md"), row.rewritten) << row.name;
      EXPECT_EQ(readFile(folder / "Mark.files" / "pic.png"), asString(encodedImage(4, 4))) << row.name;
    }
  }
  // Through the vault's import, a note with the mark is taken like any other.
  writeFile(outside / "Marked.md", "\xEF\xBB\xBF![](pic.png)\n");
  const fs::path marked = imported("Marked.md");
  EXPECT_EQ(readFile(marked), "\xEF\xBB\xBF![](Marked.files/pic.png)\n");
}

// A symbolic link named like the image folder is not the image folder, even when it points to a folder:
// the images go to a numbered folder of their own and nothing is written where the link points.
TEST_F(NoteImageImport, ALinkToAFolderNamedLikeTheImageFolderIsNotReused) {
  const fs::path inbox = store->filesURL() / "inbox";
  const fs::path elsewhere = sandbox / "elsewhere";
  fs::create_directories(inbox);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, inbox / "Linked.files");
  writeFile(outside / "pic.png", asString(encodedImage(4, 4)));
  writeFile(outside / "Linked.md", "![](pic.png)\n");
  const fs::path copy = imported("Linked.md");
  EXPECT_EQ(readFile(copy), "![](Linked.files%20%281%29/pic.png)\n");
  EXPECT_EQ(readFile(inbox / "Linked.files (1)" / "pic.png"), asString(encodedImage(4, 4)));
  EXPECT_TRUE(fs::is_symlink(inbox / "Linked.files"));
  EXPECT_TRUE(entries(elsewhere).empty());
}

// The local name comes from the location's last path component: a kept extension (HEIC among them) keeps the
// name and the bytes as they are, and a remote location that ends in a slash or has no path is an "image.png".
TEST_F(NoteImageImport, LocalNamesFollowTheLastComponentOfTheLocation) {
  const QByteArray heic = encodedHEIC(64, 64);
  ASSERT_FALSE(heic.isEmpty());
  const QByteArray png = encodedImage(6, 6);
  ImageTestServer server([&](const std::string&) { return ImageTestServer::Response{200, asString(png)}; });
  writeFile(outside / "photo.heic", asString(heic));
  writeFile(outside / "scan.HEIF", asString(heic));
  // A name that opens with a byte-order mark, written percent-encoded: found, and stored without the mark.
  writeFile(outside / "\xEF\xBB\xBFmarked.png", asString(png));
  writeFile(outside / "Names.md", "![](photo.heic) ![](scan.HEIF) ![](" + server.url("/gallery/") + ") ![](" +
                                      server.url("") + ") ![](%EF%BB%BFmarked.png)\n");
  const fs::path copy = imported("Names.md");
  markdown::MarkdownImageDownloads::shared().waitUntilIdle();
  const fs::path folder = copy.parent_path() / "Names.files";
  // The reference written last is handled first and gets the plain name.
  EXPECT_EQ(readFile(copy), "![](Names.files/photo.heic) ![](Names.files/scan.HEIF) "
                            "![](Names.files/image%20%281%29.png) ![](Names.files/image.png) "
                            "![](Names.files/marked.png)\n");
  const struct {
    const char* name;
    std::string source;
    std::optional<std::string> bytes;  // absent: a PNG picture made by the downloader
    bool convertToPNG;
    bool local;
  } rows[] = {
      {"photo.heic", "file://" + fs::canonical(outside).string() + "/photo.heic", asString(heic), false, true},
      {"scan.HEIF", "file://" + fs::canonical(outside).string() + "/scan.HEIF", asString(heic), false, true},
      {"image (1).png", server.url("/gallery/"), std::nullopt, true, false},
      {"image.png", server.url(""), std::nullopt, true, false},
      {"marked.png", "file://" + fs::canonical(outside).string() + "/%EF%BB%BFmarked.png", asString(png),
       false, true},
  };
  for (const auto& row : rows) {
    const auto made = job(folder / row.name);
    ASSERT_TRUE(made) << row.name;
    EXPECT_EQ(made->source, row.source) << row.name;
    EXPECT_EQ(made->phase, Phase::complete) << row.name << ": " << made->error.value_or("");
    EXPECT_EQ(made->convertToPNG, row.convertToPNG) << row.name;
    EXPECT_EQ(made->local, row.local) << row.name;
    if (row.bytes) EXPECT_EQ(readFile(folder / row.name), *row.bytes) << row.name;
    else EXPECT_EQ(readFile(folder / row.name).substr(0, 4), "\x89PNG") << row.name;
  }
}

}  // namespace
}  // namespace tessaril::test
