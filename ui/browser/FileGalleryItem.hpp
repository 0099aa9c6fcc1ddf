#pragma once

// What a browser tile or row shows of a file: its texts and the placeholder artwork drawn while the file has
// no thumbnail. Tiles and rows are given these values, never build the texts from the item themselves.

#include <QRect>
#include <QSize>

#include <string>

#include "vault/Records.hpp"

class QPainter;

namespace tessaril::ui::browser {

// The placeholder artwork of a file: the desktop's icon of its extension.
struct FileGalleryPreview {
    enum class Kind { systemIcon };
    Kind kind = Kind::systemIcon;
    std::string fileExtension;  // as stored on the item (its case kept)

    static FileGalleryPreview systemIcon(std::string extension) { return {Kind::systemIcon, std::move(extension)}; }
    bool operator==(const FileGalleryPreview&) const = default;
};

struct FileGalleryItem {
    // The one way a file item is made.
    explicit FileGalleryItem(const VaultItem& item);

    std::string id;
    std::string name;    // with its extension
    std::string detail;  // the modification day; empty when the file has no modification time
    FileGalleryPreview preview;
    VaultItem source;
};

// Draws a placeholder centred in its bounds, 14 in from every side: an extension's icon at 88 × 88.
class FilePreviewView {
public:
    static constexpr int padding = 14;
    static constexpr int iconDimension = 88;

    explicit FilePreviewView(FileGalleryPreview kind) : kind_(std::move(kind)) {}
    // Where the icon goes inside `bounds`.
    static QRect iconRect(const QRect& bounds);
    void paint(QPainter& painter, const QRect& bounds) const;

private:
    FileGalleryPreview kind_;
};

}  // namespace tessaril::ui::browser
