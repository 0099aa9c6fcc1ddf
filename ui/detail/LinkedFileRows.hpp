#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The linked files of the inspector: a row (thumbnail, name that keeps its extension, optional remove
// button), the square thumbnail with its hover card, and the card itself. The card is a frameless
// `Qt::ToolTip` window (objectName "linked.preview.card") placed under the thumbnail (above it when only that
// fits), clamped into the screen less 8; it goes on leave, on any press, key or wheel turn in the application,
// and when the thumbnail is hidden or destroyed. Main thread only.
namespace tessaril::ui {

class SystemFileIconView;

// The card's image size: the longer side becomes 200 (a zero side counts as 1).
QSizeF linkedPreviewImageSize(QSizeF imageSize);
// The card's frame for an anchor (global coordinates, y down) within `allowed` (inset by 8 first).
QRect linkedPreviewCardFrame(const QRect& anchor, QSize cardSize, const QRect& allowed);
// The name split for display: the stem (middle-truncated when narrow) and the kept extension (".gz").
std::pair<QString, QString> linkedFilenameParts(const QString& name);

class LinkedFilePreviewCard final : public QWidget {
    Q_OBJECT
public:
    LinkedFilePreviewCard();
    void setContent(const QImage& image, const QString& name, bool dark);
    QSizeF imageSize() const { return imageSize_; }
    const QString& name() const { return name_; }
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
                              std::function<void()> ensureThumbnail, bool showsHoverPreview, int size,
                              QWidget* parent = nullptr);
    ~DetailLinkedFileThumbnail() override;
    bool isHovered() const { return hovered_; }
    LinkedFilePreviewCard* card() const { return card_.data(); }
    bool isCardShown() const;
    void hidePreview();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showPreview();
    std::string itemID_;
    QString name_;
    std::optional<std::filesystem::path> fileURL_;
    bool showsHoverPreview_;
    bool hovered_ = false;
    bool monitoring_ = false;
    SystemFileIconView* icon_;
    QPointer<LinkedFilePreviewCard> card_;
};

class DetailLinkedFileRow final : public QWidget {
    Q_OBJECT
public:
    DetailLinkedFileRow(const QString& name, const std::string& itemID, std::optional<std::filesystem::path> fileURL,
                        std::function<void()> ensureThumbnail, std::function<void()> onOpen,
                        std::function<void()> onRemove, QWidget* parent = nullptr);
    DetailLinkedFileThumbnail* thumbnail() const { return thumbnail_; }
    QAbstractButton* removeButton() const { return remove_; }

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    std::function<void()> onOpen_;
    DetailLinkedFileThumbnail* thumbnail_;
    QAbstractButton* remove_ = nullptr;
};

}  // namespace tessaril::ui
