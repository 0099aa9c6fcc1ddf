#pragma once

#include <QAbstractScrollArea>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "pdf/PDFMarkupDocument.hpp"
#include "pdf/PDFMarkupVocabulary.hpp"

namespace tessaril::pdf {
class PDFMarkupPersistence;
}

// The app's PDF canvas: continuous pages on a chrome background, zoom, page tracking and text selection. Pages
// are rendered by poppler on worker threads (one poppler document per thread) with the subtypes the app draws
// itself hidden; the view paints markup and sticky notes from the live document's model, so an edit shows at
// once. In markup mode a drag over text marks it with every active tool when the button is released.
// Only visible pages are painted and rendered. Main thread only.
namespace tessaril::ui {

class DocumentSpeechHighlightView;

class PDFDocumentView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit PDFDocumentView(QWidget* parent = nullptr);
    ~PDFDocumentView() override;

    // Opens a file; false when it is not a readable PDF (the view then shows nothing).
    bool openFile(const QString& path);
    const QString& filePath() const { return path_; }
    pdf::PDFMarkupDocument* document() const { return document_.get(); }
    int pageCount() const { return document_ ? document_->pageCount() : 0; }

    // Zoom: view pixels per PDF point, kept within 0.25 … 5.
    void setScaleFactor(double scale);
    double scaleFactor() const { return scale_; }
    void zoomToFit();

    // The page in the middle of the view; navigation brings a page's top into view (clamped to the document).
    int currentPageIndex() const { return currentPage_; }
    void goToPage(int pageIndex);

    void setActiveMarkupTools(std::set<pdf::PDFMarkupTool> tools) { markupTools_ = std::move(tools); }
    void setMarkupPreferences(const pdf::PDFTextMarkupPreferences& preferences) { preferences_ = preferences; }
    void setPersistence(pdf::PDFMarkupPersistence* persistence) { persistence_ = persistence; }
    // Applies a tool to the current selection (a toolbar request); false when nothing changed.
    bool applyMarkup(pdf::PDFMarkupTool tool, std::optional<pdf::PDFMarkupColor> colorOverride, bool anyUnderline);
    int clearMarkup(pdf::PDFAnnotationCategory category, std::optional<pdf::PDFMarkupColor> color);

    // Text selection, by page and range.
    const pdf::PDFSelection& selection() const { return selection_; }
    void setSelection(pdf::PDFSelection selection);

    // Geometry: a page's frame in content coordinates (pixels, y down) and page-space ↔ view conversions.
    QRectF pageFrame(int pageIndex) const;
    QPointF viewPointFromPage(int pageIndex, QPointF pagePoint) const;
    QRectF viewRectFromPage(int pageIndex, const QRectF& pageRect) const;
    std::optional<std::pair<int, QPointF>> pagePointAt(QPoint viewportPoint) const;
    // Whether every visible page has its picture (tests wait for it).
    bool visiblePagesRendered() const;
    DocumentSpeechHighlightView* speechOverlay() const { return speechOverlay_; }

signals:
    void pageChanged(int pageIndex);
    void pageSettled(int pageIndex);
    void scaleChangedByUser(double scale);
    void markupChanged();
    void markupSaveFailed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void relayout();
    void updateCurrentPage();
    void requestRender(int pageIndex);
    void paintMarkup(QPainter& painter, int pageIndex);
    void paintSelection(QPainter& painter, int pageIndex);
    void updateDragSelection(QPoint viewportPoint);

    QString path_;
    std::unique_ptr<pdf::PDFMarkupDocument> document_;
    std::vector<QRectF> frames_;  // content coordinates at the current scale
    double scale_ = 1.0;
    int currentPage_ = -1;
    QTimer settleTimer_;
    // Rendered pages at the scale they were made for; a render of an older scale or file is dropped.
    QHash<int, QImage> pictures_;
    QHash<int, double> pictureScales_;
    std::set<int> rendering_;
    int generation_ = 0;
    std::set<pdf::PDFMarkupTool> markupTools_;
    pdf::PDFTextMarkupPreferences preferences_;
    pdf::PDFMarkupPersistence* persistence_ = nullptr;
    pdf::PDFSelection selection_;
    std::optional<std::pair<int, int>> dragAnchor_;  // page, character
    DocumentSpeechHighlightView* speechOverlay_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tessaril::ui
