#pragma once

// The stored form of a rendered picture (a play badge on video frames, document pages on a 640 × 440 card
// with their empty margins trimmed, anything else letterboxed on white) and the gallery's framing of a stored
// picture (documents as a portrait page card, spreadsheets trimmed to their used columns). Pure; any thread.

#include <QByteArray>
#include <QImage>

#include <optional>
#include <string>

#include "thumbnails/ThumbnailKinds.hpp"

namespace tessaril::thumbnails {

QImage addingPlayBadge(const QImage& frame);
QImage documentCardThumbnail(const QImage& page);
QImage letterboxedThumbnail(const QImage& picture);
QImage trimmedDocumentImage(const QImage& page);
QImage trimmedSpreadsheetImage(const QImage& picture);
std::optional<QImage> pageCardImage(const QImage& picture);

// The shaping the service applies before storing, by source kind.
QImage shapedThumbnail(const QImage& raw, const std::string& sourceKind);

// Decoded PNG bytes framed for the gallery by kind; nothing when the bytes do not decode.
std::optional<QImage> galleryThumbnailImage(const QByteArray& data, GalleryThumbnailKind kind);
inline std::optional<QImage> prepareGalleryThumbnailImage(const QByteArray& data, GalleryThumbnailKind kind) {
    return galleryThumbnailImage(data, kind);
}

}  // namespace tessaril::thumbnails
