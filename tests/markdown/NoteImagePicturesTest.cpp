// Pictures of note images: SVG rasterising from the bytes alone, bitmap decoding at most 2048 px, the
// attachment's SVG preview states and the placeholder cards.

#include <QEventLoop>
#include <QImageWriter>
#include <QPainter>

#include "markdown/images/MarkdownSVGPreview.hpp"
#include "markdown/images/import/MarkdownImageImportJob.hpp"
#include "markdown/model/MarkdownImages.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "tests/markdown/ImageTestServer.hpp"
#include "tests/markdown/NoteImagesTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace fs = std::filesystem;
namespace svg = markdown::MarkdownSVGPreview;
namespace pictures = markdown::MarkdownImages;
using markdown::MarkdownImageAttachment;

QByteArray rectangleSVG(int width, int height) {
  return QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" width="%1" height="%2"><rect width="%1" height="%2" fill="#0a0"/></svg>)")
      .arg(width)
      .arg(height)
      .toUtf8();
}

// Waits for a preview of `attachment`; the render runs on its worker and answers on this thread.
bool loadPreview(MarkdownImageAttachment& attachment) {
  QEventLoop loop;
  bool available = false;
  bool answered = false;
  attachment.loadSVGPreview([&](bool result) {
    available = result;
    answered = true;
    loop.quit();
  });
  // A cached picture answers at once, before the loop would start.
  if (!answered) loop.exec();
  return available;
}

void saveArtifact(const QImage& image, const std::string& name) {
  const char* source = std::getenv("TESSARIL_SOURCE_DIR");
  const fs::path folder = fs::path(source ? source : ".") / "test-artifacts" / "note-images";
  fs::create_directories(folder);
  image.save(QString::fromStdString((folder / (name + ".png")).string()));
}

using NoteImagePictures = NoteImagesTest;

TEST_F(NoteImagePictures, SVGIsScaledDownToTwoThousandPixelsAndNeverUp) {
  const QImage wide = svg::rasterise(rectangleSVG(4096, 1024));
  EXPECT_EQ(wide.size(), QSize(2048, 512));
  EXPECT_EQ(wide.pixelColor(1000, 300), QColor(0, 0xaa, 0));
  EXPECT_EQ(svg::rasterise(rectangleSVG(10, 10)).size(), QSize(10, 10));
  // A view box alone gives the size; transparent areas stay transparent.
  const QImage boxed = svg::rasterise(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 20"><rect width="20" height="20" fill="red"/></svg>)");
  ASSERT_EQ(boxed.size(), QSize(40, 20));
  EXPECT_EQ(boxed.pixelColor(30, 10).alpha(), 0);
  EXPECT_TRUE(svg::rasterise("<svg").isNull());
}

TEST_F(NoteImagePictures, AnSVGLoadsNothingOutsideItself) {
  writeFile(sandbox / "red.png", asString(encodedImage(10, 10)));
  ImageTestServer server([](const std::string&) { return ImageTestServer::Response{200, asString(encodedImage(10, 10))}; });
  const std::string document =
      R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="30" height="10">)"
      R"(<image x="0" width="10" height="10" href="file://)" + (sandbox / "red.png").string() + R"("/>)"
      R"(<image x="10" width="10" height="10" xlink:href="red.png"/>)"
      R"(<image x="20" width="10" height="10" href=")" + server.url("/remote.png") + R"("/></svg>)";
  const QImage image = svg::rasterise(QByteArray::fromStdString(document));
  ASSERT_EQ(image.size(), QSize(30, 10));
  for (int x : {5, 15, 25}) EXPECT_EQ(image.pixelColor(x, 5).alpha(), 0) << x;
  EXPECT_EQ(server.totalRequests(), 0);
}

TEST_F(NoteImagePictures, AMalformedSVGShowsThatItsPreviewCouldNotBeRendered) {
  writeFile(sandbox / "broken.SVG", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect");
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString((sandbox / "broken.SVG").string()));
  MarkdownImageAttachment attachment;
  attachment.resetSource(pictures::loadedImage(url.toLocalFile()), url);
  ASSERT_TRUE(attachment.isSVGSource());
  EXPECT_EQ(attachment.preparedImage(), pictures::svgPlaceholderImage(false));
  attachment.requestedSVG = url;
  EXPECT_FALSE(loadPreview(attachment));
  EXPECT_TRUE(attachment.svgPreviewFailed);
  EXPECT_EQ(attachment.preparedImage(), pictures::svgPlaceholderImage(true));
  EXPECT_NE(pictures::svgPlaceholderImage(true), pictures::svgPlaceholderImage(false));
  saveArtifact(attachment.preparedImage(), "svg-failed");
  saveArtifact(pictures::svgPlaceholderImage(false), "svg-rendering");
}

TEST_F(NoteImagePictures, AFailedPreviewRedrawsOnceAndIsAskedAgainOnlyAfterARefresh) {
  writeFile(sandbox / "broken.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect");
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString((sandbox / "broken.svg").string()));
  MarkdownImageAttachment attachment;
  attachment.resetSource(pictures::loadedImage(url.toLocalFile()), url);
  const auto request = [&] {
    const int before = svg::renderCount();
    int drawn = 0;
    QEventLoop loop;
    attachment.requestSVGPreviewIfNeeded([&] {
      ++drawn;
      loop.quit();
    });
    if (svg::renderCount() != before) loop.exec();
    QCoreApplication::processEvents();
    return std::pair{svg::renderCount() - before, drawn};
  };
  // The failure is applied and makes the view draw again, once.
  EXPECT_EQ(request(), (std::pair{1, 1}));
  EXPECT_TRUE(attachment.svgPreviewFailed);
  // Scrolling past it again asks for nothing.
  EXPECT_EQ(request(), (std::pair{0, 0}));
  EXPECT_EQ(attachment.preparedImage(), pictures::svgPlaceholderImage(true));
  // A refresh by the view starts over.
  attachment.resetSource(attachment.sourceImage, url);
  EXPECT_FALSE(attachment.svgPreviewFailed);
  EXPECT_EQ(request(), (std::pair{1, 1}));
}

TEST_F(NoteImagePictures, TwoAttachmentsOfOneFileRenderOnceAndAStaleResultIsDropped) {
  writeFile(sandbox / "shape.svg", asString(rectangleSVG(300, 100)));
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString((sandbox / "shape.svg").string()));
  MarkdownImageAttachment first;
  MarkdownImageAttachment second;
  first.resetSource(pictures::loadedImage(url.toLocalFile()), url);
  second.resetSource(pictures::loadedImage(url.toLocalFile()), url);
  EXPECT_EQ(first.sourceImage.deviceIndependentSize(), QSizeF(300, 100));

  const int before = svg::renderCount();
  int drawn = 0;
  QEventLoop loop;
  first.requestSVGPreviewIfNeeded([&] { ++drawn; });
  second.requestSVGPreviewIfNeeded([&] {
    ++drawn;
    loop.quit();
  });
  first.requestSVGPreviewIfNeeded([&] { ++drawn; });  // asked once per source
  loop.exec();
  EXPECT_EQ(svg::renderCount() - before, 1);
  EXPECT_EQ(drawn, 2);
  EXPECT_EQ(first.preparedImage().size(), QSize(300, 100));
  EXPECT_FALSE(first.svgPreviewFailed);

  // Edited in place: a new key and a new render; a refresh before the result drops it. The new text
  // has another length, so the key differs even when the edit lands within the clock tick of the first.
  writeFile(sandbox / "shape.svg", asString(rectangleSVG(1200, 100)));
  MarkdownImageAttachment third;
  third.resetSource(pictures::loadedImage(url.toLocalFile()), url);
  bool stale = false;
  third.requestSVGPreviewIfNeeded([&] { stale = true; });
  third.resetSource(third.sourceImage, url);
  // A second request for the same file joins the render and is answered after it.
  MarkdownImageAttachment probe;
  probe.resetSource(pictures::loadedImage(url.toLocalFile()), url);
  probe.requestedSVG = url;
  EXPECT_TRUE(loadPreview(probe));
  EXPECT_FALSE(stale);
  EXPECT_TRUE(third.decodedImage.isNull());
}

TEST_F(NoteImagePictures, BitmapsAreDecodedAtMostTwoThousandPixelsAndUpright) {
  writeFile(sandbox / "large.png", asString(encodedImage(10'000, 5'000, "png", Qt::gray, QImage::Format_Grayscale8)));
  const QImage large = pictures::decodedBitmap(QString::fromStdString((sandbox / "large.png").string()));
  EXPECT_EQ(large.size(), QSize(2048, 1024));
  EXPECT_EQ(large.deviceIndependentSize().toSize(), QSize(10'000, 5'000));
  // An attachment of it holds only a small stand-in until its first draw decodes the bitmap.
  const QString largePath = QString::fromStdString((sandbox / "large.png").string());
  MarkdownImageAttachment attachment;
  attachment.resetSource(pictures::loadedImage(largePath), QUrl::fromLocalFile(largePath));
  EXPECT_EQ(attachment.sourceImage.deviceIndependentSize().toSize(), QSize(10'000, 5'000));
  EXPECT_LE(attachment.sourceImage.width(), 256);
  EXPECT_TRUE(attachment.decodedImage.isNull());
  EXPECT_EQ(attachment.preparedImage().size(), QSize(2048, 1024));
  // So does a small one, made by the codec: its bitmap is decoded at the first draw, not at creation.
  QImage small(40, 20, QImage::Format_RGB32);
  small.fill(QColor(200, 30, 30));
  ASSERT_TRUE(small.save(QString::fromStdString((sandbox / "small.png").string())));
  const auto made = pictures::resolveImage(QStringLiteral("small.png"), QUrl::fromLocalFile(QString::fromStdString((sandbox / "note.md").string())));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->sourceImage.deviceIndependentSize().toSize(), QSize(40, 20));
  EXPECT_EQ(made->bounds, QSizeF(40, 20));
  EXPECT_TRUE(made->decodedImage.isNull());
  EXPECT_EQ(made->preparedImage().size(), QSize(40, 20));
  EXPECT_EQ(made->decodedImage.pixelColor(20, 10), QColor(200, 30, 30));

  QImage sideways(40, 20, QImage::Format_RGB32);
  sideways.fill(Qt::blue);
  QImageWriter writer(QString::fromStdString((sandbox / "turned.jpg").string()), "jpg");
  writer.setTransformation(QImageIOHandler::TransformationRotate90);
  ASSERT_TRUE(writer.write(sideways));
  EXPECT_EQ(pictures::decodedBitmap(QString::fromStdString((sandbox / "turned.jpg").string())).size(), QSize(20, 40));

  // A picture with no file behind it is drawn from its source, scaled down the same way.
  MarkdownImageAttachment placeholder;
  QImage big(4096, 100, QImage::Format_RGB32);
  big.fill(Qt::white);
  placeholder.resetSource(big, QUrl());
  EXPECT_EQ(placeholder.preparedImage().size(), QSize(2048, 50));
  placeholder.setDisplaySize(400, 10);
  QImage canvas(400, 10, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  EXPECT_TRUE(placeholder.drawPrepared(painter, QRectF(0, 0, 400, 10)));
}

TEST_F(NoteImagePictures, PicturesAreDrawnWithRoundedCornersAndOnlyASourceGivesASize) {
  MarkdownImageAttachment empty;
  empty.bounds = QSizeF(7, 3);
  empty.setDisplaySize(200, 100);
  EXPECT_EQ(empty.bounds, QSizeF(7, 3));
  {
    // Nothing to draw: the area stays empty.
    QImage canvas(10, 10, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    EXPECT_FALSE(empty.drawPrepared(painter, QRectF(0, 0, 10, 10)));
  }

  MarkdownImageAttachment attachment;
  QImage white(100, 100, QImage::Format_RGB32);
  white.fill(Qt::white);
  attachment.resetSource(white, QUrl());
  attachment.setDisplaySize(120, 120);
  EXPECT_EQ(attachment.bounds, QSizeF(120, 120));
  QImage canvas(120, 120, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  ASSERT_TRUE(attachment.drawPrepared(painter, QRectF(0, 0, 120, 120)));
  painter.end();
  // A 16-point corner: the corner pixel and its neighbours along the diagonal stay empty.
  for (const QPoint corner : {QPoint(0, 0), QPoint(119, 0), QPoint(0, 119), QPoint(119, 119), QPoint(3, 3)})
    EXPECT_EQ(canvas.pixelColor(corner).alpha(), 0) << corner.x() << "," << corner.y();
  for (const QPoint inside : {QPoint(60, 60), QPoint(0, 60), QPoint(60, 0), QPoint(8, 8)})
    EXPECT_EQ(canvas.pixelColor(inside), QColor(Qt::white)) << inside.x() << "," << inside.y();
}

TEST_F(NoteImagePictures, PlaceholdersSayWhatTheirJobIsDoing) {
  const struct {
    const char* phase;
    bool local;
    const char* name;
  } cases[] = {{"waiting", false, "waiting"},       {"downloading", false, "downloading"},
               {"failed", false, "failed-download"}, {"failed", true, "failed-copy"},
               {"complete", false, "complete"}};
  std::vector<QImage> cards;
  for (const auto& c : cases) {
    const QImage card = pictures::placeholderImage(QString::fromLatin1(c.phase), c.local);
    EXPECT_EQ(card.deviceIndependentSize(), QSizeF(600, 180)) << c.name;
    EXPECT_EQ(card, pictures::placeholderImage(QString::fromLatin1(c.phase), c.local)) << c.name;
    for (const QImage& other : cards) EXPECT_NE(card, other) << c.name;
    cards.push_back(card);
    saveArtifact(card, std::string("placeholder-") + c.name);
  }
  // Waiting and downloading share a subtitle; only the local flag tells the two failures apart.
  EXPECT_EQ(pictures::placeholderImage(QStringLiteral("waiting"), true), cards[0]);
}

TEST_F(NoteImagePictures, PlaceholderCaptionsFollowThePhaseAndTheLocalFlag) {
  const struct {
    const char* phase;
    bool local;
    const char* title;
    const char* subtitle;
  } cases[] = {
      {"waiting", false, "This image is waiting to be downloaded.", "Please wait a moment."},
      {"waiting", true, "This image is waiting to be downloaded.", "Please wait a moment."},
      {"downloading", true, "This image is being downloaded.", "Please wait a moment."},
      {"failed", false, "This image could not be downloaded.", "Right-click to retry."},
      {"failed", true, "This local image could not be copied.", "Right-click to retry."},
      {"complete", false, "This image could not be displayed.", "The image file has been saved locally."},
      {"complete", true, "This image could not be displayed.", "The image file has been saved locally."},
  };
  for (const auto& c : cases) {
    const auto captions = pictures::placeholderCaptions(QString::fromLatin1(c.phase), c.local);
    EXPECT_EQ(captions.title.toStdString(), c.title) << c.phase << c.local;
    EXPECT_EQ(captions.subtitle.toStdString(), c.subtitle) << c.phase << c.local;
  }
}

// A note's image that is not shown yet gets the card of its job's phase, failed copies told apart by the
// job's local flag; the image's own file, when there is one, stays its source.
TEST_F(NoteImagePictures, AMissingOrUnshowableImageShowsTheCardOfItsJob) {
  const fs::path folder = sandbox / "Note.files";
  fs::create_directories(folder);
  const QUrl note = QUrl::fromLocalFile(QString::fromStdString((sandbox / "Note.md").string()));
  using Phase = markdown::MarkdownImageImportJob::Phase;
  const struct {
    Phase phase;
    bool local;
    const char* file;  // the bytes at the image's place; none when absent
  } rows[] = {
      {Phase::waiting, false, nullptr},         {Phase::downloading, false, nullptr},
      {Phase::failed, false, nullptr},          {Phase::failed, true, nullptr},
      {Phase::complete, false, "not a picture"}, {Phase::complete, true, "not a picture"},
  };
  int number = 0;
  for (const auto& row : rows) {
    const std::string name = "image" + std::to_string(++number) + ".png";
    const markdown::MarkdownImageImportJob job{"https://example.com/" + name, name, row.phase, {}, false, row.local};
    job.save(folder);
    const QString phase = QString::fromLatin1(markdown::MarkdownImageImportJob::phaseName(row.phase));
    if (row.file) writeFile(folder / name, row.file);
    const auto attachment = pictures::resolveImage(QString::fromStdString("Note.files/" + name), note);
    ASSERT_TRUE(attachment) << name;
    EXPECT_EQ(attachment->sourceImage, pictures::placeholderImage(phase, row.local)) << name << " " << row.local;
    EXPECT_EQ(attachment->sourceURL.isEmpty(), row.file == nullptr) << name;
    EXPECT_EQ(attachment->bounds, QSizeF(600, 180)) << name;
  }
  // No job and no picture: nothing to show.
  EXPECT_FALSE(pictures::resolveImage(QStringLiteral("Note.files/none.png"), note));
}

// The columns (in points) of the product line's grey pixels; the red test logo is not counted.
std::pair<int, int> productLineColumns(const QImage& card) {
  const double scale = card.devicePixelRatio();
  int left = 600, right = -1;
  // The line's box sits 123 points above the lower edge: rows 30–57 from the top hold its glyphs.
  for (int y = 30; y < 58; ++y)
    for (int x = 0; x < 600; ++x) {
      const QColor pixel = card.pixelColor(int(x * scale), int(y * scale));
      if (pixel.red() > pixel.green() + 40) continue;
      if (qGray(pixel.rgb()) < 160) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  return {left, right};
}

TEST_F(NoteImagePictures, TheLogoSitsBesideTheProductLineAndItsAbsenceCentresIt) {
  const fs::path logo = sandbox / "logo.png";
  test::writeFile(logo, asString(encodedImage(26, 26, "png", QColor(220, 0, 0))));
  const fs::path broken = sandbox / "broken.png";
  test::writeFile(broken, "not a picture");
  const auto red = [](const QImage& card) {
    const QColor centre = card.pixelColor(int(253 * card.devicePixelRatio()), int(46 * card.devicePixelRatio()));
    return centre.red() > 180 && centre.green() < 60;
  };

  const QImage withLogo = pictures::placeholderImage("waiting", false, QString::fromStdString(logo.string()));
  EXPECT_TRUE(red(withLogo));
  EXPECT_GE(productLineColumns(withLogo).first, 275);

  // A logo file that cannot be read leaves only the logo out: the line stays where the logo would lead it.
  const QImage unreadable = pictures::placeholderImage("waiting", false, QString::fromStdString(broken.string()));
  EXPECT_FALSE(red(unreadable));
  EXPECT_GE(productLineColumns(unreadable).first, 275);

  const QImage withoutLogo =
      pictures::placeholderImage("waiting", false, QString::fromStdString((sandbox / "missing.png").string()));
  EXPECT_FALSE(red(withoutLogo));
  const auto [left, right] = productLineColumns(withoutLogo);
  ASSERT_LT(left, right);
  EXPECT_LT(left, 275);
  EXPECT_NEAR((left + right) / 2.0, 300, 4);
}

}  // namespace
}  // namespace tessaril::test
