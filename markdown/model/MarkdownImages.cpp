#include "markdown/model/MarkdownImages.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QRegularExpression>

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

QImage placeholderImage(const QString& phase) {
  QImage image(320, 180, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(240, 240, 240));
  QPainter painter(&image);
  painter.setPen(QColor(110, 110, 110));
  painter.drawRect(0, 0, 319, 179);
  painter.drawText(image.rect(), Qt::AlignCenter, phase);
  return image;
}

std::shared_ptr<MarkdownImageAttachment> resolveImage(const QString& destination,
                                                      const std::optional<QUrl>& documentURL) {
  if (!documentURL) return nullptr;
  const auto url = localFileURL(destination, *documentURL);
  if (!url) return nullptr;
  const QString path = url->toLocalFile();
  QImageReader reader(path);
  reader.setAutoTransform(true);
  // Refuse absurd images before decoding them.
  const QSize declared = reader.size();
  QImage image;
  if (!declared.isValid() || static_cast<qint64>(declared.width()) * declared.height() <= 100'000'000)
    image = reader.read();
  auto attachment = std::make_shared<MarkdownImageAttachment>();
  if (image.isNull()) {
    QFile job(manifestURL(*url).toLocalFile());
    if (job.size() > 1'000'000 || !job.open(QIODevice::ReadOnly)) return nullptr;
    const QJsonDocument json = QJsonDocument::fromJson(job.readAll());
    if (!json.isObject()) return nullptr;
    const QJsonObject object = json.object();
    if (object.value(QStringLiteral("filename")).toString() != QFileInfo(path).fileName()) return nullptr;
    image = placeholderImage(object.value(QStringLiteral("phase")).toString());
  } else if (QFileInfo::exists(path)) {
    attachment->sourceURL = *url;
  }
  attachment->sourceImage = image;
  const QSizeF size = image.deviceIndependentSize();
  const double scale = size.width() < 1 ? 1.0 : std::min(680.0 / size.width(), 1.0);
  attachment->setDisplaySize(size.width() * scale, size.height() * scale);
  return attachment;
}

}  // namespace tessaril::markdown::MarkdownImages
