#pragma once

#include <QImage>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QScrollArea;

// The enlarged view of one table or Mermaid diagram of a note: a dimmed backdrop over the note's window
// and the block centred on a rounded card, as large as the window allows. A table shows as read-only
// rendered Markdown that scrolls; a diagram as a picture rendered for the card's width. It takes the
// focus and closes with Escape, Ctrl+W, a click beside the card, its close button, or when the window
// closes. Main thread only.
namespace tessaril::markdown {
class MarkdownExtensionAttachment;
}

namespace tessaril::ui::editor {

class MarkdownNativeTextView;
class MarkdownImageControlButton;

class MarkdownBlockPreviewOverlay : public QWidget {
    Q_OBJECT
public:
    // Shows a viewer of a block's Markdown over `window` (the note's top-level window).
    static MarkdownBlockPreviewOverlay* present(const QString& markdown, bool diagram,
                                                const std::optional<QUrl>& documentURL, QWidget* window);
    // Closes the viewer, giving the focus back when asked and the window is still shown; runs once.
    void dismiss(bool restoreFocus);
    ~MarkdownBlockPreviewOverlay() override;
    bool isDismissed() const { return dismissed_; }

    // The card's size for a window content area of `bounds` and a content height of `contentHeight`.
    static QSizeF cardSize(QSizeF bounds, double contentHeight);
    // The width the content is laid out and rendered at for a content area `width` wide.
    static double contentWidth(double width);
    // The height a diagram picture of natural size `picture` takes at content width `width` (fitted to
    // the width, at most twice its size; 220 without a picture).
    static double diagramHeight(QSizeF picture, double width);

    // Test seams: the card's state and parts the preview tests look at.
    bool isDiagram() const { return diagram_; }
    const QString& source() const { return source_; }
    QWidget* card() const { return card_; }
    QLabel* status() const { return status_; }
    // What the status line says in full (the label shows its first line, shortened to the card).
    const QString& statusText() const { return statusText_; }
    MarkdownNativeTextView* preview() const { return preview_; }
    const QImage& picture() const { return picture_; }
    const QString& renderKey() const { return renderKey_; }
    int renderCount() const { return renderCount_; }  // test seam: how often the picture was drawn

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void changeEvent(QEvent*) override;
    bool event(QEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MarkdownBlockPreviewOverlay(const QString& markdown, bool diagram, const std::optional<QUrl>& documentURL,
                                QWidget* window);
    void layoutNow();
    QString keyFor(double width) const;
    void renderTable(double width);
    void renderDiagram(double width);
    void renderTableStep(int generation, size_t index);

    QString source_;
    bool diagram_ = false;
    QWidget* card_;
    QScrollArea* scroll_;
    MarkdownNativeTextView* preview_ = nullptr;
    QWidget* imageView_ = nullptr;
    QLabel* status_;
    MarkdownImageControlButton* closeButton_;
    QPointer<QWidget> window_;
    QPointer<QWidget> previousFocus_;
    QImage picture_;
    QSizeF pictureSize_;  // in points
    QString tooltipScope_;
    std::vector<std::shared_ptr<markdown::MarkdownExtensionAttachment>> tableExtensions_;
    double tableRenderWidth_ = 0;
    bool tableRenderDark_ = false;
    QString renderKey_;
    QString statusText_;  // the loading text or the failure, as the renderer gave it
    const char* statusKey_ = "markdown.render.loading";  // the status's own text, none for the renderer's words
    int renderGeneration_ = 0;
    int renderCount_ = 0;
    bool dismissed_ = false;
    bool layingOut_ = false;
};

}  // namespace tessaril::ui::editor
