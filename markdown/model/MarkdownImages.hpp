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
QImage placeholderImage(const QString& phase);
// The attachment for an image destination, or null when the image is missing.
std::shared_ptr<MarkdownImageAttachment> resolveImage(const QString& destination,
                                                      const std::optional<QUrl>& documentURL);

}  // namespace tessaril::markdown::MarkdownImages
