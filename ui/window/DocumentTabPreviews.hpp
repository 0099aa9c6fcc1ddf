#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QObject>

class QPainter;
class QTimer;

#include <functional>
#include <optional>
#include <string>

#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "vault/Records.hpp"

namespace tessaril {
class AppShellState;
}

// The pictures of the tab strip's hover card and of its overflow list. Main thread only.
namespace tessaril::ui {

// The cached thumbnail of one document while it is shown: the cache at once, then, once per version key
// ("id:contentVersion:fileModifiedAt"), the shell is asked to make sure the picture exists and the cache is
// read again; a thumbnail change of the item reads it again too. A new item starts from an empty picture,
// so one document's thumbnail never shows for the next.
class DocumentThumbnailSource final : public QObject {
    Q_OBJECT
public:
    explicit DocumentThumbnailSource(AppShellState& shell, QObject* parent = nullptr);

    // Starts (or keeps) showing the item; a changed version key loads again.
    void show(const VaultItem& item);
    // The picture is no longer seen: running reads are cancelled and the next show starts over.
    void stop();
    const std::optional<QImage>& image() const { return loader_.image(); }
    static std::string versionKey(const VaultItem& item);

signals:
    void imageChanged();

private:
    void readCache();

    AppShellState& shell_;
    thumbnails::ThumbnailImageLoader loader_;
    std::optional<VaultItem> item_;
    std::string shownKey_;
};

// The small square picture of a document in a tab or an overflow row: its thumbnail filling the square
// (continuous corners of 4, cut at the overflowing sides), else the "note.text" or "doc" symbol at `symbolSize`.
void paintThumbnailTile(QPainter& painter, const QRectF& box, const std::optional<QImage>& image, const VaultItem& item,
                        double symbolSize);

// The speaker mark of a tab or overflow row whose document is read aloud or whose media is audible: the
// speaker symbol in the accent colour, its waves pulsing while sound plays (standing still under reduce
// motion). Takes no clicks.
class DocumentTabSpeakingMark final : public QWidget {
public:
    static constexpr int kWidth = 14;

    // `symbolSize`: 10 in a tab, the row's 13 in the overflow list (the mark is then as wide as it needs).
    explicit DocumentTabSpeakingMark(QWidget* parent, double symbolSize = 10);
    void configure(bool shown, bool animating, const QString& label);
    bool isPulsing() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer* pulse_;
    int phase_ = 0;
    double symbolSize_;
};

// One row of the overflow list: the 22-point thumbnail, the speaker mark while the document is read aloud or
// audible, and the name truncated in the middle, on a rounded highlight while hovered. Its accessible name
// is the document's name.
class OverflowDocumentRow final : public QAbstractButton {
    Q_OBJECT
public:
    // `speaking`: the mark shows; `animating`: its waves pulse (audible media, or reading aloud that plays).
    OverflowDocumentRow(AppShellState& shell, const VaultItem& item, bool speaking, bool animating,
                        QWidget* parent = nullptr);

    const std::string& itemID() const { return item_.id; }
    bool speaking() const { return speaking_; }  // test seam
    bool speakerPulses() const { return mark_->isPulsing(); }  // test seam
    // The mark follows the reader and the media while the list is open.
    void setSound(bool speaking, bool animating);
    bool hasThumbnail() const { return source_.image().has_value(); }  // test seam
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    VaultItem item_;
    bool speaking_ = false;
    bool hovered_ = false;
    DocumentThumbnailSource source_;
    DocumentTabSpeakingMark* mark_;
};

}  // namespace tessaril::ui
