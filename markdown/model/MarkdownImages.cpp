#include "markdown/model/MarkdownImages.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QImageReader>
#include <QPainter>
#include <QRegularExpression>

#include <cmath>

#include "markdown/images/MarkdownSVGPreview.hpp"
#include "markdown/images/import/MarkdownImageImportJob.hpp"
#include "platform/Paths.hpp"

namespace tessaril::markdown::MarkdownImages {

std::optional<QUrl> localFileURL(const QString& destination, const QUrl& documentURL) {
  QString d = destination;
  if (d.startsWith(u'<') && d.endsWith(u'>') && d.size() >= 2) d = d.mid(1, d.size() - 2);
  d = QUrl::fromPercentEncoding(d.toUtf8());
  if (d.isEmpty() || d.startsWith(u'/')) return std::nullopt;
  static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
  if (scheme.match(d).hasMatch()) return std::nullopt;
  const QString folder = QFileInfo(documentURL.toLocalFile()).absolutePath();
  return QUrl::fromLocalFile(QDir::cleanPath(folder + u'/' + d));
}

QUrl manifestURL(const QUrl& imageURL) {
  const QFileInfo info(imageURL.toLocalFile());
  const QByteArray hash = QCryptographicHash::hash(info.fileName().toUtf8(), QCryptographicHash::Sha256).toHex();
  return QUrl::fromLocalFile(info.absolutePath() + QStringLiteral("/.tessaril-image-") + QString::fromLatin1(hash) +
                             QStringLiteral(".json"));
}

namespace {

constexpr qint64 kLargestPixelCount = 100'000'000;
const QColor kCardColor = QColor::fromRgbF(0.95f, 0.95f, 0.95f);
const QColor kDarkGray = QColor::fromRgbF(1.0f / 3, 1.0f / 3, 1.0f / 3);
const QColor kGray = QColor::fromRgbF(0.5f, 0.5f, 0.5f);

QFont cardFont(int size) {
  QFont font;
  font.setPixelSize(size);
  return font;
}

// Draws one line whose box sits `bottom` points above the card's lower edge, at `x` (centred when none).
void drawLine(QPainter& painter, const QSizeF& card, const QString& text, int fontSize, const QColor& color,
              double bottom, std::optional<double> x = std::nullopt) {
  const QFont font = cardFont(fontSize);
  const QFontMetricsF metrics(font);
  painter.setFont(font);
  painter.setPen(color);
  const double left = x.value_or((card.width() - metrics.horizontalAdvance(text)) * 0.5);
  painter.drawText(QPointF(left, card.height() - bottom - metrics.descent()), text);
}

QImage card(const QSizeF& size) {
  constexpr double kScale = 2;
  QImage image((size * kScale).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(kScale);
  image.fill(kCardColor);
  return image;
}

}  // namespace

PlaceholderCaptions placeholderCaptions(const QString& phase, bool local) {
  if (phase == u"downloading")
    return {QStringLiteral("This image is being downloaded."), QStringLiteral("Please wait a moment.")};
  if (phase == u"failed")
    return {local ? QStringLiteral("This local image could not be copied.")
                  : QStringLiteral("This image could not be downloaded."),
            QStringLiteral("Right-click to retry.")};
  if (phase == u"complete")
    return {QStringLiteral("This image could not be displayed."), QStringLiteral("The image file has been saved locally.")};
  return {QStringLiteral("This image is waiting to be downloaded."), QStringLiteral("Please wait a moment.")};
}

QImage placeholderImage(const QString& phase, bool local) {
  return placeholderImage(
      phase, local, QString::fromStdString((platform::resourcesDirectory() / "share" / "ShareBrandLogo.png").string()));
}

QImage placeholderImage(const QString& phase, bool local, const QString& logoPath) {
  const auto [title, subtitle] = placeholderCaptions(phase, local);
  const QSizeF size(600, 180);
  QImage image = card(size);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const bool hasLogo = !logoPath.isEmpty() && QFileInfo::exists(logoPath);
  if (hasLogo) {
    const QImage logo(logoPath);
    if (!logo.isNull()) painter.drawImage(QRectF(240, size.height() - 121 - 26, 26, 26), logo);
  }
  drawLine(painter, size, QStringLiteral("Tessaril"), 22, kDarkGray, 123,
           hasLogo ? std::optional<double>(276) : std::nullopt);
  drawLine(painter, size, title, 18, kDarkGray, 77);
  drawLine(painter, size, subtitle, 14, kGray, 43);
  return image;
}

QImage svgPlaceholderImage(bool failed) {
  const QSizeF size(600, 300);
  QImage image = card(size);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::TextAntialiasing);
  drawLine(painter, size,
           failed ? QStringLiteral("The SVG preview could not be rendered.") : QStringLiteral("Rendering SVG image…"),
           18, kDarkGray, 140);
  return image;
}

QImage decodedBitmap(const QString& path) {
  QImageReader reader(path);
  // SVG goes through the rasteriser, which loads nothing outside the document.
  if (QFileInfo(path).suffix().toLower() == u"svg" || reader.format().startsWith("svg")) return {};
  reader.setAutoTransform(true);
  const QSize declared = reader.size();
  if (!declared.isValid() || declared.isEmpty()) return {};
  if (qint64(declared.width()) * declared.height() > kLargestPixelCount) return {};
  const double scale = std::min(double(kLongestDecodedSide) / std::max(declared.width(), declared.height()), 1.0);
  if (scale < 1)
    reader.setScaledSize(QSize(std::max(1, int(std::lround(declared.width() * scale))),
                               std::max(1, int(std::lround(declared.height() * scale)))));
  // A full-size decode of 100 MP in 16-bit formats stays inside this.
  QImageReader::setAllocationLimit(1024);
  QImage image = reader.read();
  // Shown at its natural size although fewer pixels were decoded.
  if (!image.isNull() && scale < 1) image.setDevicePixelRatio(scale);
  return image;
}

namespace {

// A transparent picture whose device-independent size is `natural`, made of few pixels: the attachment
// decodes its real bitmap only when it is first drawn.
QImage standIn(const QSizeF& natural, int longestSide) {
  const double scale = std::min(double(longestSide) / std::max(natural.width(), natural.height()), 1.0);
  QImage image(QSize(std::max(1, int(std::lround(natural.width() * scale))),
                     std::max(1, int(std::lround(natural.height() * scale)))),
               QImage::Format_Alpha8);
  image.fill(Qt::transparent);
  if (scale < 1) image.setDevicePixelRatio(scale);
  return image;
}

}  // namespace

QImage loadedImage(const QString& path) {
  if (QFileInfo(path).suffix().toLower() != u"svg") {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
    // Every picture waits for its first draw: only a format that does not tell its size without decoding
    // is decoded here, its size being needed for the layout.
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > kLargestPixelCount ||
        reader.format().startsWith("svg"))
      return decodedBitmap(path);
    if (!reader.canRead()) return {};
    // A picture that is decoded whole keeps its exact size in the stand-in (one byte a pixel, blank);
    // a larger one shows its size through a small one.
    return standIn(QSizeF(size), std::max(size.width(), size.height()) <= kLongestDecodedSide ? kLongestDecodedSide : 256);
  }
  if (!QFileInfo(path).isFile()) return {};
  QFile file(path);
  std::optional<QSizeF> natural;
  if (file.size() <= MarkdownSVGPreview::kLargestSVGFile && file.open(QIODevice::ReadOnly))
    natural = MarkdownSVGPreview::intrinsicSize(file.readAll());
  // A document with no size of its own shows the preview card at the card's size.
  const QSizeF size = natural.value_or(QSizeF(600, 300));
  // At most 2048 px: exact for every document of a usual size.
  QImage image = standIn(size, kLongestDecodedSide);
  return image;
}

std::shared_ptr<MarkdownImageAttachment> resolveImage(const QString& destination,
                                                      const std::optional<QUrl>& documentURL) {
  if (!documentURL) return nullptr;
  const auto url = localFileURL(destination, *documentURL);
  if (!url) return nullptr;
  const QString path = url->toLocalFile();
  const QImage image = loadedImage(path);
  auto attachment = std::make_shared<MarkdownImageAttachment>();
  QImage shown = image;
  if (image.isNull()) {
    // A job file that is not a whole job (a key missing, an unknown phase) counts as no job: the image
    // is then simply missing. An embedded image's job holds its whole data: URL, so it may be large.
    const auto job = MarkdownImageImportJob::load(manifestURL(*url).toLocalFile().toStdString());
    if (!job || QString::fromStdString(job->filename) != QFileInfo(path).fileName()) return nullptr;
    shown = placeholderImage(QString::fromLatin1(MarkdownImageImportJob::phaseName(job->phase)), job->local);
  }
  // The file's place whenever there is a file, one that does not load as an image too.
  if (QFileInfo::exists(path)) attachment->sourceURL = *url;
  attachment->sourceImage = shown;
  const QSizeF size = shown.deviceIndependentSize();
  const double scale = size.width() < 1 ? 1.0 : std::min(680.0 / size.width(), 1.0);
  attachment->setDisplaySize(size.width() * scale, size.height() * scale);
  return attachment;
}

}  // namespace tessaril::markdown::MarkdownImages
