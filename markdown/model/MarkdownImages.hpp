#pragma once

#include "markdown/model/MarkdownObjects.hpp"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

// Note images as the parser needs them: a destination resolved against the note's folder, the image
// loaded from disk, or the placeholder of an image still being imported.
namespace tessaril::markdown::MarkdownImages {

// The local file a destination names, relative to the note; none for empty, absolute or scheme URLs.
std::optional<QUrl> localFileURL(const QString& destination, const QUrl& documentURL);
// The import-job file beside an image: ".tessaril-image-" + sha256(file name) + ".json".
QUrl manifestURL(const QUrl& imageURL);
// The card shown for an image whose job has not stored it yet, or that cannot be shown: 600 × 180 with
// the product's logo and name and two lines for the job's phase ("local" for failed copies).
QImage placeholderImage(const QString& phase, bool local = false);
// The same card with the logo read from `logoPath`; an empty path or a file that cannot be read leaves the
// logo out, and the product line is centred only when the file does not exist.
QImage placeholderImage(const QString& phase, bool local, const QString& logoPath);
// The card's two lines for a job's phase: plain English, never looked up in the string tables.
struct PlaceholderCaptions {
  QString title;
  QString subtitle;
};
PlaceholderCaptions placeholderCaptions(const QString& phase, bool local);
// The card of an SVG image whose preview is not (or could not be) rendered: 600 × 300.
QImage svgPlaceholderImage(bool failed);

inline constexpr int kLongestDecodedSide = 2048;
// The file decoded at most 2048 px on its long side, upright; its device-independent size is the
// picture's natural size. Null when the file is no image or holds more than 100,000,000 pixels.
QImage decodedBitmap(const QString& path);
// What an attachment shows first for a file: the decoded bitmap, or for an SVG file a transparent stand-in
// of its natural size until its preview is rendered. Null when the file cannot be shown.
QImage loadedImage(const QString& path);
// The attachment for an image destination, or null when the image is missing.
std::shared_ptr<MarkdownImageAttachment> resolveImage(const QString& destination,
                                                      const std::optional<QUrl>& documentURL);

}  // namespace tessaril::markdown::MarkdownImages
