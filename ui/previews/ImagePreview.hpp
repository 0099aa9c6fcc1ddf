#pragma once

#include <QImage>
#include <QPointer>
#include <QScrollArea>
#include <QSizeF>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "extraction/ImageWords.hpp"

class QKeyEvent;
class QMenu;

namespace tessaril {
class AppShellState;
}
namespace tessaril::ui {
class DocumentZoomControls;
}

// The image preview: the file decoded at a size that suits the viewport (fit) or at full resolution once a
// zoom is set, never beyond 100 megapixels; shown centred in a scrolling host; its geometry published to the
// shell, whose `previewImageZoom` (none = fit) is the one zoom setting. The decoded picture is kept in the
// tab's resident resources and reused when it is large enough. A failure shows "无法读取图片" in place.
// Main thread only, except ImagePreviewAsset::load.
namespace tessaril::ui::previews {

// The largest decode, in pixels (width × height); a bigger request is decoded at the largest size within it.
inline constexpr std::int64_t kImageDecodeMaximumPixels = 100'000'000;

struct ImagePreviewAsset {
    std::filesystem::path url;
    QImage image;
    QSizeF pixelSize;        // the file's own size as displayed (orientations 5 to 8 swap the axes)
    QSize decodedPixelSize;  // the decoded bitmap, orientation applied

    // Decodes image 0 with its orientation applied, at most `maxPixelSize` on the longer edge (never more
    // than the file has, never more than kImageDecodeMaximumPixels); throws platform::FileError (corrupt file).
    static ImagePreviewAsset load(const std::filesystem::path& url, std::int64_t maxPixelSize,
                                  std::int64_t maximumPixels = kImageDecodeMaximumPixels);
};

// The decode limit: in fit mode twice the viewport's longer side in device pixels, else full resolution.
std::int64_t imageDecodeLimit(bool fit, QSizeF viewport, double displayScale);
// The fit zoom of a picture of that pixel size (1 when a size is not positive).
double imageFitZoom(QSizeF pixelSize, QSizeF viewport, double displayScale);
// The display size in points: the picture's points (pixels / scale) times the zoom (the fit zoom when none).
QSizeF imageDisplaySize(QSizeF pixelSize, std::optional<double> zoom, QSizeF viewport, double displayScale);

// The picture with selectable text: its words are recognised on a worker whenever the picture changes (the
// previous run's answer is dropped); a drag selects words in reading order, Ctrl+C and the context menu's
// "复制文本" copy them. No language data: nothing is selectable, silently. objectName "image.view".
class LiveTextImageView : public QWidget {
    Q_OBJECT
public:
    explicit LiveTextImageView(QWidget* parent = nullptr);
    ~LiveTextImageView() override;
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }
    const std::vector<extraction::RecognizedWord>& words() const { return words_; }  // test seam
    bool isRecognizing() const { return recognizing_; }  // test seam
    // The selected words (indices in reading order), joined as text.
    QString selectedText() const;
    void selectWords(int first, int last);
    // Where a word lies in the view's coordinates.
    QRectF wordRect(int index) const;
    // A double click on the picture away from its recognised words, called as the button comes up.
    std::function<void()> onDoubleClick;
    // False: a double click on a word is the picture's as well (the full-screen view closes on any of them).
    bool wordsTakeDoubleClick = true;
    // The copy command: Ctrl+C with no other modifier.
    static bool isCopyShortcut(const QKeyEvent& event);
    // The context menu: "复制文本" when words with text are selected, else empty. The caller owns it.
    QMenu* makeContextMenu();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Hidden, the view stops a running recognition; shown again, it recognises a picture it has no words of.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void recognise();
    void stopRecognising();
    int wordAt(QPointF point, bool nearest) const;
    void copySelection() const;
    QImage image_;
    std::vector<extraction::RecognizedWord> words_;
    std::optional<std::pair<int, int>> selection_;
    int anchor_ = -1;
    int generation_ = 0;
    bool recognizing_ = false;
    bool recognised_ = false;  // the words of image_ are known (possibly none)
    bool doubleClickPending_ = false;  // a double click off the words: its action comes with the release
    std::shared_ptr<std::stop_source> stop_;
};

// One picture over the whole screen, fitted on black, its text selectable as in the preview; Escape or a double
// click on the picture (not on the margin) closes it. A second picture while one is shown is refused.
class ImageFullScreenPresenter {
public:
    static ImageFullScreenPresenter& shared();
    void present(const QImage& image, QWidget* from);
    void dismiss();
    QWidget* fullScreenView() const { return view_; }  // test seam

private:
    QPointer<QWidget> view_;
};

// The scrolling host: a document at least as large as the viewport, the picture centred on each axis where
// it is smaller. objectName "image.pan"; the picture "image.view".
class ImagePanView : public QScrollArea {
    Q_OBJECT
public:
    explicit ImagePanView(QWidget* parent = nullptr);
    void setImage(const QImage& image, QSizeF displaySize);
    // Scrolls once to the stored origin (clamped into the document), after the next layout.
    void restoreOrigin(QPointF origin);
    QPointF origin() const;
    QRect imageFrame() const;  // test seam
    LiveTextImageView* imageView() const { return picture_; }  // test seam
    QSize documentSize() const;  // test seam

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();
    QWidget* document_ = nullptr;
    LiveTextImageView* picture_ = nullptr;
    QScrollBar* horizontalOverlay_ = nullptr;
    QScrollBar* verticalOverlay_ = nullptr;
    QSizeF displaySize_;
};

class ImagePreview : public QWidget {
    Q_OBJECT
public:
    ImagePreview(AppShellState* shell, std::filesystem::path url, std::string itemID, bool inDetail,
                 std::shared_ptr<ImagePreviewAsset> initialAsset = nullptr, QWidget* parent = nullptr);
    ~ImagePreview() override;

    const std::shared_ptr<ImagePreviewAsset>& asset() const { return asset_; }  // test seam
    const std::optional<QString>& errorMessage() const { return errorMessage_; }  // test seam
    bool isLoading() const { return loading_; }  // test seam
    int decodeCount() const { return decodeCount_; }  // test seam
    std::int64_t currentLimit() const;
    QSizeF displaySize() const;
    QSizeF viewport() const;
    // The display's backing scale; the device pixel ratio unless set (tests).
    double displayScale() const;
    void setDisplayScale(double scale);  // test seam
    ImagePanView* panView() const { return pan_; }  // test seam
    // The zoom applied now: the set zoom, else the fit zoom.
    double effectiveZoom() const;

signals:
    void failed();

private:
    std::optional<double> zoom() const;
    void setZoom(std::optional<double> zoom);
    void sync();
    void startLoad();
    void finishLoad(int generation, std::shared_ptr<ImagePreviewAsset> asset, std::optional<QString> error,
                    std::int64_t limit);
    void showState();

    QPointer<AppShellState> shell_;
    std::filesystem::path url_;
    std::string itemID_;
    bool inDetail_ = false;
    std::shared_ptr<ImagePreviewAsset> asset_;
    std::optional<QString> errorMessage_;
    std::optional<double> localZoom_;
    std::optional<double> displayScaleOverride_;
    QString loadIdentity_;
    int generation_ = 0;
    bool loading_ = false;
    int decodeCount_ = 0;
    bool originRestored_ = false;
    bool appearedLogged_ = false;  // the switch timing's "image-view-appeared" stage, once per view
    QWidget* content_ = nullptr;
    QWidget* progress_ = nullptr;
    QWidget* failure_ = nullptr;
    ImagePanView* pan_ = nullptr;
    QWidget* footer_ = nullptr;
    ui::DocumentZoomControls* zoomControls_ = nullptr;
};

}  // namespace tessaril::ui::previews
