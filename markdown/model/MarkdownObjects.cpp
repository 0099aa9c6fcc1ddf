#include "markdown/model/MarkdownObjects.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "markdown/images/MarkdownSVGPreview.hpp"
#include "markdown/model/MarkdownImages.hpp"

namespace tessaril::markdown {
namespace {
std::shared_ptr<MarkdownExtensionRenderer>& rendererSlot() {
  static std::shared_ptr<MarkdownExtensionRenderer> renderer;
  return renderer;
}
}  // namespace

std::shared_ptr<MarkdownExtensionRenderer> sharedExtensionRenderer() { return rendererSlot(); }
void setSharedExtensionRenderer(std::shared_ptr<MarkdownExtensionRenderer> renderer) {
  rendererSlot() = std::move(renderer);
}

std::shared_ptr<MarkdownExtensionFootprintCache> MarkdownExtensionFootprintCache::shared() {
  static auto cache = std::make_shared<MarkdownExtensionFootprintCache>();
  return cache;
}

std::optional<QSizeF> MarkdownExtensionFootprintCache::size(const QString& key) const {
  const auto found = sizes_.constFind(key);
  if (found == sizes_.constEnd()) return std::nullopt;
  return *found;
}

void MarkdownExtensionFootprintCache::store(const QString& key, QSizeF size) { sizes_.insert(key, size); }

MarkdownExtensionAttachment::MarkdownExtensionAttachment(MarkdownExtensionKind kind, QString source,
                                                         std::shared_ptr<MarkdownExtensionFootprintCache> cache)
    : kind(kind), source(std::move(source)), cache_(std::move(cache)) {}

QString MarkdownExtensionAttachment::renderKey(bool dark, double width) const {
  return rawValue(kind) + u'|' + rawValue(diagramBackground) + u'|' + (dark ? u'1' : u'0') + u'|' +
         QString::number(width, 'f', 1) + u'|' + QString::number(fontSize, 'f', 1) + u'|' + source;
}

bool MarkdownExtensionAttachment::renderIfNeeded(bool dark, double width, const std::function<void()>& invalidate) {
  auto renderer = sharedExtensionRenderer();
  if (!renderer) return false;
  const QString key = renderKey(dark, width);
  if (key == renderedKey || key == renderingKey) return true;
  renderingKey = key;
  if (cache_) {
    if (auto size = cache_->size(key)) bounds = *size;
  }
  MarkdownExtensionRenderer::Request request{kind, source, dark, width, fontSize,
                                             rendererPalette(diagramBackground, dark)};
  std::weak_ptr<MarkdownExtensionFootprintCache> weakCache = cache_;
  // The renderer may answer after the document is gone: hold the attachment weakly.
  std::weak_ptr<MarkdownAttachment> weakSelf = weak_from_this();
  renderer->render(request, [weakSelf, key, invalidate, weakCache](const QImage& rendered, const QString& error) {
    auto strong = weakSelf.lock();
    if (!strong) return;
    auto* self = static_cast<MarkdownExtensionAttachment*>(strong.get());
    auto& renderingKey = self->renderingKey;
    auto& renderingError = self->renderingError;
    auto& image = self->image;
    auto& renderedKey = self->renderedKey;
    auto& bounds = self->bounds;
    if (renderingKey != key) return;
    renderingKey.clear();
    if (!error.isEmpty()) {
      renderingError = error;
    } else {
      renderingError.reset();
      image = rendered;
      renderedKey = key;
      bounds = rendered.deviceIndependentSize();
      if (auto cache = weakCache.lock()) cache->store(key, bounds);
    }
    if (invalidate) invalidate();
  });
  return true;
}

void MarkdownImageAttachment::setDisplaySize(double width, double height) {
  if (sourceImage.isNull()) return;
  bounds = QSizeF(width, height);
}

void MarkdownImageAttachment::resetSource(const QImage& image, const QUrl& url) {
  sourceImage = image;
  decodedImage = QImage();
  requestedSVG = QUrl();
  svgPreviewFailed = false;
  sourceURL = url;
}

bool MarkdownImageAttachment::isSVGSource() const {
  return sourceURL.isLocalFile() && QFileInfo(sourceURL.toLocalFile()).suffix().toLower() == u"svg";
}

QImage MarkdownImageAttachment::preparedImage() {
  if (!decodedImage.isNull()) return decodedImage;
  if (isSVGSource()) return MarkdownImages::svgPlaceholderImage(svgPreviewFailed);
  if (sourceURL.isLocalFile()) decodedImage = MarkdownImages::decodedBitmap(sourceURL.toLocalFile());
  if (decodedImage.isNull() && !sourceImage.isNull()) {
    const QSizeF natural = sourceImage.deviceIndependentSize();
    const double longest = std::max(natural.width(), natural.height());
    if (std::isfinite(longest) && longest > 0) {
      const double scale = std::min(MarkdownImages::kLongestDecodedSide / longest, 1.0);
      const QSize target(std::max(1, int(natural.width() * scale)), std::max(1, int(natural.height() * scale)));
      decodedImage = sourceImage.size() == target
                         ? sourceImage
                         : sourceImage.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      decodedImage.setDevicePixelRatio(1);
    }
  }
  return decodedImage;
}

bool MarkdownImageAttachment::drawPrepared(QPainter& painter, const QRectF& rect) {
  const QImage image = preparedImage();
  if (image.isNull()) return false;
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(rect, 16, 16);
  painter.setClipPath(clip, Qt::IntersectClip);
  painter.drawImage(rect, image);
  painter.restore();
  return true;
}

void MarkdownImageAttachment::requestSVGPreviewIfNeeded(const std::function<void()>& didRender) {
  if (!isSVGSource() || requestedSVG == sourceURL) return;
  requestedSVG = sourceURL;
  std::weak_ptr<bool> alive = alive_;
  const QUrl url = sourceURL;
  loadSVGPreview([this, alive, url, didRender](bool) {
    // Only a preview that was applied to this source makes the view draw again.
    if (!alive.expired() && requestedSVG == url && didRender) didRender();
  });
}

void MarkdownImageAttachment::loadSVGPreview(const std::function<void(bool)>& done) {
  const QUrl url = sourceURL;
  if (!isSVGSource()) {
    done(false);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  MarkdownSVGPreview::image(url.toLocalFile(), QCoreApplication::instance(), [this, alive, url, done](const QImage& image) {
    // A result for a source that was replaced meanwhile is dropped.
    if (alive.expired() || requestedSVG.isEmpty() || requestedSVG != url) {
      if (!alive.expired()) done(false);
      return;
    }
    svgPreviewFailed = image.isNull();
    decodedImage = image;
    done(!decodedImage.isNull());
  });
}

}  // namespace tessaril::markdown
