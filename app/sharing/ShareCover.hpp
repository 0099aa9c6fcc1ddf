#pragma once

#include <QImage>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vault/sharing/ShareRecords.hpp"

// The pictures of share packages: the fanned cover of a package's first roots, rendered off screen at scale 2,
// and the process-wide cache of cover images (256 entries, keyed by the cover file's path). Main thread only.
namespace tessaril {

inline constexpr int shareCoverMaximumRoots = 8;

// Width in points of the fanned tiles of `count` roots: 0 for none, (count - 1) * 20 + 60 otherwise.
int shareCoverWidth(std::size_t count);
// A soft drop shadow: black at `opacity`, blurred by `radius` points, moved `dy` points down.
struct ShareShadow {
    double opacity = 0;
    double radius = 0;
    double dy = 0;
};
// The shadow of what `layer` covers (its alpha blurred), in black at the shadow's opacity, the layer's size.
QImage shareShadowOf(const QImage& layer, double radius, double opacity);
// Paints what `draw` paints inside `bounds` (the painter's coordinates) over the shadow of exactly that
// drawing, so a tile's shadow follows its opaque parts: a document symbol casts the symbol's, not a card's.
void paintOverShareShadow(class QPainter& painter, const class QRectF& bounds, const ShareShadow& shadow,
                          const std::function<void(class QPainter&)>& draw);
// Draws the document symbol of a tile without a picture, centred in the tile. The interface installs its
// "doc" symbol at start; a tile drawn before that is left clear.
using ShareDocumentSymbol = std::function<void(class QPainter&, const class QRectF&)>;
void setShareDocumentSymbol(ShareDocumentSymbol draw);
// Draws one 60 x 42 tile of a node: the folder icon, the thumbnail, or a document symbol.
void paintShareTile(class QPainter& painter, const class QRectF& tile, const SharePackageNode& node, const QImage* thumbnail);
// The cover of the first eight roots with a 12-point margin, at scale 2; nothing without roots.
std::optional<QImage> renderShareCover(const std::vector<SharePackageNode>& roots,
                                       const std::map<std::string, QImage>& thumbnails);
// The cached cover of that file, else the file decoded and cached; nothing when it cannot be read.
std::optional<QImage> loadShareCoverImage(const std::filesystem::path& file);
void storeShareCoverImage(const std::filesystem::path& file, const QImage& image);

}  // namespace tessaril
