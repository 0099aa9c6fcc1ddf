#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSizeF>
#include <QString>

#include <functional>
#include <optional>

// SVG pictures of notes, rasterised by librsvg from the bytes alone: no base file is given, so the
// document can load nothing outside itself (no files, no network). Bitmaps are at most 2048 px on their
// long side and never scaled up. Previews of files run on one worker thread, one at a time; finished ones
// are kept in memory (16 pictures, 64 MiB of pixels).
namespace tessaril::markdown::MarkdownSVGPreview {

inline constexpr qint64 kLargestSVGFile = 67'108'864;
inline constexpr int kLongestSide = 2048;

// The document's own size in pixels (its width and height, else its view box); none when the bytes are
// no SVG librsvg can read or the size is not positive.
std::optional<QSizeF> intrinsicSize(const QByteArray& svg);
// The picture scaled to fit `longestSide` (never enlarged), premultiplied ARGB; null on failure. Any thread.
QImage rasterise(const QByteArray& svg, int longestSide = kLongestSide);
// PNG bytes of rasterise(svg); none on failure. Any thread.
std::optional<QByteArray> pngData(const QByteArray& svg);

// The cache key of a file: resolved path, modification time and size, so an edited file renders again.
QString cacheKey(const QString& path);
// The preview of an SVG file, delivered on `context`'s thread (null image when it failed); requests for
// the same key while one runs share its render. Call from the main thread.
void image(const QString& path, QObject* context, std::function<void(const QImage&)> done);
// Renders started so far (for tests that check that concurrent requests render once).
int renderCount();  // test seam

}  // namespace tessaril::markdown::MarkdownSVGPreview
