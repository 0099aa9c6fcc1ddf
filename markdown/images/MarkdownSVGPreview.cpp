/*
 * Renders SVG data into pictures with librsvg and cairo and keeps finished file previews in a
 * cache. image() answers from the cache or joins the requesters waiting for the same key, the
 * first of which starts a render on a single worker thread. The result returns to the application
 * object's thread, where it enters the cache and goes to the requesters. Cache and waiting lists
 * have no lock, so image() must be called on that thread. The functions that take SVG bytes run on
 * the caller's thread and leave the cache alone.
 */
#include "markdown/images/MarkdownSVGPreview.hpp"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

// GLib names a member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <cairo.h>
#include <librsvg/rsvg.h>
#pragma pop_macro("signals")

#include <atomic>
#include <cmath>
#include <list>
#include <memory>
#include <vector>

#include "platform/Log.hpp"

namespace tessaril::markdown::MarkdownSVGPreview {

namespace {

struct HandleDeleter {
  void operator()(RsvgHandle* handle) const { g_object_unref(handle); }
};
using Handle = std::unique_ptr<RsvgHandle, HandleDeleter>;

Handle openHandle(const QByteArray& svg) {
  if (svg.isEmpty() || svg.size() > kLargestSVGFile) return nullptr;
  GError* error = nullptr;
  // No base file: references to files or the network cannot be resolved, so nothing outside loads.
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.constData()), gsize(svg.size()), &error);
  // librsvg returns null when it sets an error, so the caller sees a failed parse as an empty
  // handle, just like empty or oversized data.
  if (error) g_error_free(error);
  return Handle(handle);
}

std::optional<QSizeF> handleSize(RsvgHandle* handle) {
  double width = 0;
  double height = 0;
  // This fails for sizes that are no fixed pixel count, such as percentages; the viewBox then
  // gives the size, so "0 0 24 12" becomes 24 x 12.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) {
    gboolean hasWidth = false;
    gboolean hasHeight = false;
    gboolean hasViewBox = false;
    RsvgLength w{};
    RsvgLength h{};
    RsvgRectangle viewBox{};
    rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &w, &hasHeight, &h, &hasViewBox, &viewBox);
    if (!hasViewBox) return std::nullopt;
    width = viewBox.width;
    height = viewBox.height;
  }
  // rasterise divides by the longer side, so zero, negative and non-finite sizes must stop here.
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return std::nullopt;
  return QSizeF(width, height);
}

// Finished previews by key, most recent first.
struct Cache {
  static constexpr qint64 kCostLimit = 67'108'864;
  static constexpr int kCountLimit = 16;
  std::list<std::pair<QString, QImage>> entries;
  qint64 cost = 0;

  std::optional<QImage> find(const QString& key) {
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->first == key) {
        // A hit moves to the front, because insert drops entries from the back; splice relinks the
        // node without copying it.
        entries.splice(entries.begin(), entries, it);
        return entries.front().second;
      }
    return std::nullopt;
  }
  void insert(const QString& key, const QImage& image) {
    // Four bytes a pixel, widened before multiplying so that large sizes do not overflow int.
    // Sixteen pictures of 1024 x 1024 cost 67,108,864, which just meets both limits.
    const qint64 imageCost = qint64(image.width()) * image.height() * 4;
    // A picture above the whole budget would push out all others and then itself.
    if (imageCost > kCostLimit) return;
    entries.emplace_front(key, image);
    cost += imageCost;
    while (int(entries.size()) > kCountLimit || cost > kCostLimit) {
      const QImage& last = entries.back().second;
      cost -= qint64(last.width()) * last.height() * 4;
      entries.pop_back();
    }
  }
};

// pending lists the requesters of each key whose render has not yet been delivered. With one
// worker thread, renders run one after another.
struct Front {
  Cache cache;
  QHash<QString, std::vector<std::pair<QPointer<QObject>, std::function<void(const QImage&)>>>> pending;
  QThreadPool worker;
  Front() { worker.setMaxThreadCount(1); }
};

Front& front() {
  static Front* instance = new Front;  // lives until the app quits; its worker thread ends with it
  return *instance;
}

std::atomic<int> renders{0};

}  // namespace

std::optional<QSizeF> intrinsicSize(const QByteArray& svg) {
  const Handle handle = openHandle(svg);
  if (!handle) return std::nullopt;
  return handleSize(handle.get());
}

QImage rasterise(const QByteArray& svg, int longestSide) {
  const Handle handle = openHandle(svg);
  if (!handle) return {};
  const auto size = handleSize(handle.get());
  if (!size) return {};
  const double scale = std::min(longestSide / std::max(size->width(), size->height()), 1.0);
  // The scale never enlarges. With a longest side of 512, 1024 x 256 becomes 512 x 128 and 24 x 24
  // stays; 4000 x 2 would round to a height of 0, which the lower bound lifts to 1.
  const int width = std::max(1, int(std::lround(size->width() * scale)));
  const int height = std::max(1, int(std::lround(size->height() * scale)));
  // Cairo's ARGB32 is premultiplied native-endian, the layout of QImage::Format_ARGB32_Premultiplied.
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return {};
  // A new QImage has uninitialised pixels, and cairo draws over what is there.
  image.fill(Qt::transparent);
  // The surface draws straight into the image's memory, so the image must outlive it and not be
  // copied before it is finished.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(image.bits(), CAIRO_FORMAT_ARGB32, width, height,
                                                                 int(image.bytesPerLine()));
  cairo_t* cairo = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, double(width), double(height)};
  GError* error = nullptr;
  const bool drawn = rsvg_handle_render_document(handle.get(), cairo, &viewport, &error);
  cairo_destroy(cairo);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  if (!drawn) {
    platform::log(platform::LogLevel::notice, "markdown",
                  std::string("Tessaril SVG preview failed: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return {};
  }
  return image;
}

std::optional<QByteArray> pngData(const QByteArray& svg) {
  const QImage image = rasterise(svg);
  if (image.isNull()) return std::nullopt;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return std::nullopt;
  return bytes;
}

// Modification time and size are part of the key, so a changed file misses the cache and its old
// entry ages out. A path that does not exist has no canonical form and falls back to the absolute
// one.
QString cacheKey(const QString& path) {
  const QFileInfo info(path);
  const QString resolved = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
  const QDateTime modified = info.lastModified();
  return resolved + u':' + QString::number(modified.isValid() ? modified.toMSecsSinceEpoch() : 0) + u':' +
         QString::number(info.size());
}

void image(const QString& path, QObject* context, std::function<void(const QImage&)> done) {
  Front& shared = front();
  const QString key = cacheKey(path);
  if (const auto cached = shared.cache.find(key)) {
    // On a hit the callback runs before image() returns; otherwise it runs later from the event
    // loop, so callers must cope with both.
    done(*cached);
    return;
  }
  auto& waiting = shared.pending[key];
  waiting.emplace_back(QPointer<QObject>(context), std::move(done));
  if (waiting.size() > 1) return;  // the running render answers every requester
  ++renders;
  shared.worker.start([path, key] {
    QImage result;
    QFile file(path);
    // An unreadable or oversized file leaves the result null; it is delivered but not cached, so
    // the next request tries again.
    if (file.open(QIODevice::ReadOnly) && file.size() <= kLargestSVGFile) result = rasterise(file.readAll());
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [key, result] {
          Front& shared = front();
          // The list is taken out before the callbacks run, so one that calls image() for the same
          // key starts a new list and does not alter the one being walked.
          auto requesters = shared.pending.take(key);
          if (!result.isNull()) shared.cache.insert(key, result);
          for (auto& [receiver, callback] : requesters)
            if (receiver) callback(result);
        },
        Qt::QueuedConnection);
  });
}

// Counts renders started; cache hits and requests that join a waiting render do not add to it.
int renderCount() { return renders.load(); }

}  // namespace tessaril::markdown::MarkdownSVGPreview
