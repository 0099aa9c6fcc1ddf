#pragma once

#include <QAbstractButton>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/kit/ChromeButton.hpp"

// The linked files of the inspector: a row (thumbnail, name that keeps its extension, optional remove
// button), the square thumbnail with its hover card, and the card itself. The card is a frameless
// `Qt::ToolTip` window (objectName "linked.preview.card") placed under the thumbnail (above it when only that
// fits), clamped into the screen less 8; it goes on leave, on a left or right press, a key or a wheel turn in the
// application, and when the thumbnail is hidden or destroyed. Given the thumbnail cache's layout, the square and
// the card show the linked item's cached picture at once, then `ensureThumbnail` runs and, once it reports
// done, the cache is read again so a picture it made shows; until then, and without a layout, the desktop's
// icon of the file. Main thread only.
class QPainter;

namespace tessaril::ui {

class SystemFileIconView;

// Makes sure an item's cached thumbnail exists and then calls `done` on the main thread (once the file is
// written or cannot be made).
using EnsureLinkedThumbnail = std::function<void(std::function<void()> done)>;

// The card's image size: the longer side becomes 200 (a zero side counts as 1).
QSizeF linkedPreviewImageSize(QSizeF imageSize);

// The plain remove button of a detail row (a manual link, a tag): the secondary "minus.circle" alone, with no
// fill under the pointer.
ChromeButton::Look plainRemoveButtonLook();
// The card's frame for an anchor (global coordinates, y down) within `allowed` (inset by 8 first).
QRect linkedPreviewCardFrame(const QRect& anchor, QSize cardSize, const QRect& allowed);
// The name split for display: the stem (middle-truncated when narrow) and the kept extension (".gz").
std::pair<QString, QString> linkedFilenameParts(const QString& name);
// The linked-file square as DetailLinkedFileThumbnail shows it, for painted lists that make no widget per row:
// the picture filling it (cropped, proportions kept) inside rounded corners of 8 over its soft shadow, or,
// without a picture, `icon` 1 in from the edges under the same corners.
void paintLinkedFileSquare(QPainter& painter, const QRectF& square, const QImage* picture, const QIcon& icon);

class LinkedFilePreviewCard final : public QWidget {
    Q_OBJECT
public:
    LinkedFilePreviewCard();
    void setContent(const QImage& image, const QString& name, bool dark);
    QSizeF imageSize() const { return imageSize_; }  // test seam
    const QString& name() const { return name_; }  // test seam
    // Whether it is drawn in the dark appearance's colours.
    bool isDark() const { return dark_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    QSizeF imageSize_;
    QString name_;
    bool dark_ = false;
};

class DetailLinkedFileThumbnail final : public QWidget {
    Q_OBJECT
public:
    DetailLinkedFileThumbnail(std::string itemID, QString name, std::optional<std::filesystem::path> fileURL,
                              EnsureLinkedThumbnail ensureThumbnail, bool showsHoverPreview, int size,
                              QWidget* parent = nullptr,
                              std::optional<thumbnails::ThumbnailCacheLayout> cacheLayout = std::nullopt);
    ~DetailLinkedFileThumbnail() override;
    bool isHovered() const { return hovered_; }  // test seam
    const std::string& itemID() const { return itemID_; }  // test seam
    const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }  // test seam
    LinkedFilePreviewCard* card() const { return card_.data(); }  // test seam
    bool isCardShown() const;
    void hidePreview();
    // The item's cached picture when it has arrived.
    const std::optional<QImage>& thumbnailImage() const { return loader_.image(); }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showPreview();
    void pictureChanged();
    std::string itemID_;
    QString name_;
    std::optional<std::filesystem::path> fileURL_;
    bool showsHoverPreview_;
    bool hovered_ = false;
    bool monitoring_ = false;
    SystemFileIconView* icon_;
    QPointer<LinkedFilePreviewCard> card_;
    thumbnails::ThumbnailImageLoader loader_;
};

class DetailLinkedFileRow final : public QWidget {
    Q_OBJECT
public:
    DetailLinkedFileRow(const QString& name, const std::string& itemID, std::optional<std::filesystem::path> fileURL,
                        EnsureLinkedThumbnail ensureThumbnail, std::function<void()> onOpen,
                        std::function<void()> onRemove, QWidget* parent = nullptr,
                        std::optional<thumbnails::ThumbnailCacheLayout> cacheLayout = std::nullopt);
    DetailLinkedFileThumbnail* thumbnail() const { return thumbnail_; }  // test seam
    QAbstractButton* removeButton() const { return remove_; }  // test seam
    // The thumbnail and the name: one button for accessibility, and a double click on it opens the file.
    QWidget* openArea() const { return openArea_; }  // test seam

private:
    QWidget* openArea_ = nullptr;
    DetailLinkedFileThumbnail* thumbnail_;
    QAbstractButton* remove_ = nullptr;
};

}  // namespace tessaril::ui
