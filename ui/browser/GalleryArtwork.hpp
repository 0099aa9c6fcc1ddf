#pragma once

// The artwork of a file tile, shared by every painted browser (the Files grid, the Trash's tiles): which look
// a file gets, the geometry of each look, and its painting. The looks are a picture in a box whose ratio may
// be capped between 9:16 and 16:9, the first page of a document laid on a portrait sheet of white paper (grey
// loading lines while no page is at hand), a music tile for audio, and a picture inset by a padding. Each
// painter returns the rectangle of what it drew (the box the reading decorations sit on). Main thread for the
// painters; the geometry is pure.

#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QSizeF>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "thumbnails/ThumbnailKinds.hpp"

namespace tessaril::ui::browser {

// The corner radius of every framed artwork.
inline constexpr double kArtworkCornerRadius = 9;
// The widths of the grey lines on a sheet still waiting for its page, as fractions of the sheet's text width.
inline constexpr std::array<double, 10> kDocumentLoadingLineWidths{0.72, 0.96, 0.88, 0.94, 0.68,
                                                                   0.91, 0.82, 0.95, 0.61, 0.87};

enum class GalleryArtworkLook {
    cappedPicture,  // the picture in a box of its own ratio, held between 9:16 and 16:9 (cropped beyond)
    paperPage,      // the picture as the page on a sheet of paper
    paperLoading,   // the sheet with the loading lines
    music,          // the music tile
    paddedPicture,  // the picture fitted, inset by a padding, uncapped
    systemIcon,     // the file's icon while nothing better exists
};

// The look of a file tile in the Files grid: `kind` is the shell's resolved kind when `kindResolved`, else the
// kind by extension; `hasPicture` says whether a thumbnail is at hand.
GalleryArtworkLook galleryFileArtworkLook(thumbnails::GalleryThumbnailKind kind, bool kindResolved, bool hasPicture);
// The inset of a generic file's picture: 0 for extensions whose pictures fill their tile (images, the
// presentation formats, video, pdf, doc, docx, pages, spreadsheets), 8 for every other.
int genericArtworkPadding(const std::string& lowerCasedExtension);

// The box a picture of `imageSize` takes in `offered`, and whether the picture fills it (cropped) rather than
// fitting it: with `capsAspectRatio`, a ratio below 9:16 or above 16:9 is brought to the nearer bound.
struct GalleryMediaBox {
    QSizeF size;
    bool fills = false;
};
GalleryMediaBox galleryMediaBox(const QSizeF& offered, const QSizeF& imageSize, bool capsAspectRatio);
// An A-series portrait sheet in the offered height: H − 8 high, (H − 8)/√2 wide, centred.
QRectF galleryPaperSheet(const QRectF& area);
// The music tile: a square of side min(min(W, H) − 12, 132), centred.
QRectF galleryMusicTile(const QRectF& area);
// The loading lines inside a sheet's content rectangle: 1.5 high, 5 apart, 8 below the top.
std::vector<QRectF> galleryLoadingLines(const QRectF& content);

// A folder drawn as the file manager draws one: a tinted body with a tab, in the square `box`.
void paintBrowserFolderIcon(QPainter& painter, const QRect& box);

// Where the artwork of `look` lies in `area` for a picture of `imageSize` (the reading decorations sit on it);
// none for the system icon, which carries no decorations.
std::optional<QRectF> galleryArtworkBounds(GalleryArtworkLook look, const QRectF& area, const QSizeF& imageSize,
                                           int padding = 0);
// Paints `look` (nothing for the system icon, which the page draws itself) and gives its bounds as above.
std::optional<QRectF> paintGalleryArtwork(QPainter& painter, GalleryArtworkLook look, const QRectF& area,
                                          const QImage* image, int padding = 0);

// Painters. `area` is the space the artwork is offered; each returns the rectangle it drew.
QRectF paintGalleryPicture(QPainter& painter, const QRectF& area, const QImage& image, bool capsAspectRatio);
QRectF paintGalleryPaper(QPainter& painter, const QRectF& area, const QImage* page);
QRectF paintGalleryMusicTile(QPainter& painter, const QRectF& area);
QRectF paintGalleryPaddedPicture(QPainter& painter, const QRectF& area, const QImage& image, int padding);
// The soft shadow under a framed artwork: black at `opacity`, spread over `radius`, moved down by `dy`.
void paintArtworkShadow(QPainter& painter, const QRectF& box, double opacity = 0.16, double radius = 4, double dy = 2);

}  // namespace tessaril::ui::browser
