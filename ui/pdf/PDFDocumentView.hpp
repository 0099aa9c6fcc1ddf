#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QEvent>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/documents/DocumentFindCoordinator.hpp"
#include "pdf/PDFMarkupDocument.hpp"
#include "pdf/PDFMarkupVocabulary.hpp"
#include "pdf/PDFSpeech.hpp"
#include "ui/kit/BackSwipeGuard.hpp"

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
class PDFNoteController;
class SpeechFollowScrollAnimator;

// A request to move the view: to a page, a point on it, a markup annotation's text or a sticky note; each
// request id is applied once. `noteID` names a note object of the document the view shows.
struct PDFPageNavigationRequest {
    QString id;
    qint64 pageIndex = 0;
    std::optional<QPointF> pagePoint;
    bool startSpeech = false;
    std::optional<QRectF> annotationBounds;
    const pdf::PDFAnnotation* noteID = nullptr;
    std::vector<QRectF> annotationTextRects;
    bool operator==(const PDFPageNavigationRequest&) const = default;
};

class PDFDocumentView : public QAbstractScrollArea, public FindablePDFView, public BackSwipeGuard {
    Q_OBJECT
public:
    explicit PDFDocumentView(QWidget* parent = nullptr);
    ~PDFDocumentView() override;

    // Opens a file (or shows a document already read from it); false when it is not a readable PDF with pages.
    // Reads the file on the calling thread: for documents already read, small files and tests.
    bool openFile(const QString& path, std::shared_ptr<pdf::PDFMarkupDocument> loaded = nullptr);
    // Reads the file on a worker (qpdf's parse, every page's annotations, poppler's load) and shows it on the
    // main thread once read, then emits fileOpened. Until then the view shows no document and isLoading() is
    // true. A later open of either kind supersedes this one: its document is dropped unseen, no signal.
    void openFileInBackground(const QString& path);
    bool isLoading() const { return loading_; }
    const QString& filePath() const { return path_; }
    pdf::PDFMarkupDocument* document() const { return document_.get(); }
    const std::shared_ptr<pdf::PDFMarkupDocument>& sharedDocument() const { return document_; }
    int pageCount() const { return document_ ? document_->pageCount() : 0; }

    // Zoom: view pixels per PDF point, kept within the smallest zoom (0.25 unless set) … 5. A zoom set here
    // (or chosen by the user) holds; until then the view scales itself so the widest page fills its width.
    void setScaleFactor(double scale);
    void setAutoScales(bool autoScales);
    bool autoScales() const { return autoScales_; }  // test seam
    double scaleFactor() const { return scale_; }
    void setMinimumScaleFactor(double minimum);
    double minimumScaleFactor() const { return minimumScale_; }  // test seam
    // A zoom the view holds: set again whenever it differs by more than 0.001 (auto-scaling off). Absent: the
    // zoom is the view's own.
    void setFixedScaleFactor(std::optional<double> scale);
    // A zoom applied once to each newly shown document, clamped to 0.25…5 whatever the smallest zoom.
    void setInitialScaleFactor(std::optional<double> scale);
    // Pages drawn without shadows and without gaps or margins between them (presentations).
    void setUsesFlatCanvas(bool flat);
    bool usesFlatCanvas() const { return flatCanvas_; }  // test seam

    // The page in the middle of the view; navigation brings a page's top into view (clamped to the document).
    int currentPageIndex() const { return currentPage_; }
    // No back swipe over a view without a current page or whose current page is wider than the view.
    bool refusesBackSwipe() const override;
    void goToPage(int pageIndex);
    // Brings a point of a page (page space) to the top of the view.
    void goToPagePoint(int pageIndex, QPointF pagePoint);
    // The reading position: the page and page point 1 point below the top of the view, at its middle.
    std::optional<std::pair<int, QPointF>> readingPosition() const;
    // Tells readingPositionChanged the reading position, once the opening position is confirmed.
    void captureReadingPosition();
    // Applies a request once (requests arriving before a document with pages wait for one).
    void navigate(const PDFPageNavigationRequest& request);
    // Where a newly shown document opens: the point on the page when both coordinates are finite, else the
    // page's top (page 0 stays at the top of the document). Once per document; the point is gone to again
    // 0.12 s later, when the first layouts are done, and the page reached is reported by positionRestored.
    // No page settles meanwhile.
    void installInitialPosition(int pageIndex, std::optional<QPointF> pagePoint);
    bool isRestoringPosition() const { return restoring_; }  // test seam
    bool isSettlePending() const { return settleTimer_.isActive(); }       // test seam

    void setActiveMarkupTools(std::set<pdf::PDFMarkupTool> tools) { markupTools_ = std::move(tools); }
    void setMarkupPreferences(const pdf::PDFTextMarkupPreferences& preferences) { preferences_ = preferences; }
    void setPersistence(pdf::PDFMarkupPersistence* persistence) { persistence_ = persistence; }  // test seam
    // What a save failure that arrives after this view is gone does (the view itself reports `markupSaveFailed`):
    // the host that keeps its alert state outside the view gives it, so no failed write goes unreported.
    void setSaveFailureFallback(std::function<void()> report) { saveFailureFallback_ = std::move(report); }
    // The callback to give a markup write: `markupSaveFailed` while the view lives, the fallback after.
    std::function<void()> saveFailureReport();
    // Applies a tool to the current selection; false when nothing changed.
    bool applyMarkup(pdf::PDFMarkupTool tool, std::optional<pdf::PDFMarkupColor> colorOverride,
                     bool anyUnderline);  // test seam: marks at once, without the toolbar's queued signal
    // A toolbar request on the current selection: marked, the selection goes and `markupChanged` follows; a
    // write that marks nothing reports `markupSaveFailed`. False when there is no selection with text (the
    // request may then toggle markup mode instead).
    bool applyMarkupAction(pdf::PDFMarkupTool tool, std::optional<pdf::PDFMarkupColor> colorOverride, bool anyUnderline);
    int clearMarkup(pdf::PDFAnnotationCategory category, std::optional<pdf::PDFMarkupColor> color);

    // Text selection, by page and range.
    const pdf::PDFSelection& selection() const { return selection_; }  // test seam
    void setSelection(pdf::PDFSelection selection);

    // Geometry: a page's frame in content coordinates (pixels, y down) and page-space ↔ view conversions.
    QRectF pageFrame(int pageIndex) const;
    QPointF viewPointFromPage(int pageIndex, QPointF pagePoint) const;
    QRectF viewRectFromPage(int pageIndex, const QRectF& pageRect) const;
    std::optional<std::pair<int, QPointF>> pagePointAt(QPoint viewportPoint) const;
    QPointF pagePointFromView(int pageIndex, QPointF viewportPoint) const;
    // The topmost drawn sticky note under a point of the page under it (not the nearest page).
    // The topmost note under a point of the page there; a note still flying in counts only for presses and
    // context clicks (`includeHidden`), not for hovering.
    std::optional<std::pair<int, pdf::PDFAnnotationRef>> noteAt(QPoint viewportPoint, bool includeHidden = false) const;
    PDFNoteController& notes() const { return *notes_; }
    pdf::PDFMarkupPersistence& saveQueue() const;

    // Find: every occurrence on every page, case ignored; one shown as the selection.
    QObject* findViewObject() override { return this; }
    bool hasFindDocument() const override { return document_ != nullptr; }
    int findAllMatches(const QString& query) override;
    void clearFindMatches() override;
    void revealFindMatch(int index) override;
    // Whether every visible page has its picture (tests wait for it).
    bool visiblePagesRendered() const;  // test seam
    DocumentSpeechHighlightView* speechOverlay() const { return speechOverlay_; }

    // Reading aloud: the prepared lines of the document being read (none while another file or nothing is
    // read), the ids of the lines spoken now, the reader's page, and whether the view follows the speech (the
    // reader plays this document). The spoken lines get one band across the text column of the page the
    // reading started on, kept within the visible width; while following, the band is brought to the middle
    // of the view unless the user scrolls (until 0.25 s after the last wheel turn).
    struct SpeechState {
        std::optional<pdf::PDFSpeechSnapshot> snapshot;
        std::optional<std::pair<int, int>> lines;
        std::optional<int> pageIndex;
        bool follow = false;
        QColor color = QColor::fromRgbF(0.38f, 0.68f, 1.0f);
    };
    void setSpeechState(SpeechState state);
    // Where reading aloud of a file starts: none for another file than the one shown (paths compared in their
    // clean form) or without a document; else the start of the selection there was when a press elsewhere in
    // the window (a read-aloud button) last took the attention away, else of the current selection. Taking
    // it forgets the kept one. A press on the view, and showing marked text, forget it too.
    std::optional<pdf::PDFSpeechStartPosition> takeSpeechStartPosition(const QString& filePath);
    bool isSpeechUserScrolling() const { return speechUserScrolling_; }  // test seam
    bool isSpeechAutoScrolling() const { return speechAutoScrolling_; }  // test seam
    SpeechFollowScrollAnimator& speechScrollAnimator() const { return *speechAnimator_; }  // test seam
    // The current page for the host: the reader's page while following the speech, else the page in the
    // middle of the view.
    std::optional<int> visiblePageIndex() const;

    // Cursor: while the settings overlay is shown the view leaves the cursor alone, and while the voice
    // management overlay is shown it keeps the arrow (the flags of EditorOverlayFlags). Their owners call
    // EditorOverlayFlags::cursorsChanged() after a change, which runs this for every view.
    static void invalidateAllCursors();

signals:
    // A background open ended: whether the file is a readable PDF with pages.
    void fileOpened(bool opened);
    // Once for each newly shown document that has pages, after it is in the view (posted to the event loop).
    void documentReady();
    void pageChanged(int pageIndex);
    void pageSettled(int pageIndex);
    // The page reached once the opening position was confirmed.
    void positionRestored(int pageIndex);
    // Every change of the zoom, while the view does not scale itself, once the initial zoom was applied (or,
    // with a fixed zoom, when the zoom left it): the zoom the user chose.
    void scaleChangedByUser(double scale);
    void markupChanged();
    void markupSaveFailed();
    // After a navigation request: its unclamped page and whether reading aloud should start there.
    void navigationApplied(qint64 pageIndex, bool startSpeech);
    // Captured: the page and the point at the top of the view.
    void readingPositionChanged(int pageIndex, QPointF pagePoint);
    // The current page (visiblePageIndex) changed; `followingSpeech` when it came from following the speech.
    void pageReported(int pageIndex, bool followingSpeech);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyPendingNavigation();
    double pageGap() const;
    double margin() const;
    void revealPageRect(int pageIndex, const QRectF& pageRect);
    void relayout();
    void updateCurrentPage();
    void requestRender(int pageIndex);
    void paintMarkup(QPainter& painter, int pageIndex);
    void paintSelection(QPainter& painter, int pageIndex);
    void updateDragSelection(QPoint viewportPoint);
    void updateSpeechHighlight();
    void resetSpeechHighlight();
    void scrollSpeechRectIntoView(const QRectF& target);
    // The user scrolls by wheel: following pauses until 0.25 s after the last turn.
    void beginUserScroll();
    void reportPage(int pageIndex, bool followingSpeech);
    void reportVisiblePage();
    // A new current page: reported, and it settles after 0.4 s unless the opening position is being restored.
    void pageDidChange();
    void finishPositionRestore();
    void applyCursor();
    // Shift and an arrow key move the selection's moving end by a character or a line.
    bool extendSelectionByKey(int key);
    // Markup mode: a selection is marked with every active tool once it has stood still for 0.18 s, or at once
    // when a mouse selection (a drag or a double click) ends; it stays selected.
    void selectionDidChange();
    void applyMarkupToSelection(bool force);
    bool writeMarkup(pdf::PDFMarkupTool tool, std::optional<pdf::PDFMarkupColor> colorOverride, bool anyUnderline);
    void postMarkupChanged();
    bool selectionHasText() const;
    // Left presses, drags and releases anywhere in this window: what a mouse selection on the view did.
    void trackPointer(QWidget* widget, QMouseEvent* event);
    QString selectionSignature() const;

    bool showDocument(const QString& path, std::shared_ptr<pdf::PDFMarkupDocument> document);

    QString path_;
    std::shared_ptr<pdf::PDFMarkupDocument> document_;
    int openRequest_ = 0;  // the latest open; a background read of an older one is dropped
    bool loading_ = false;
    std::vector<QRectF> frames_;  // content coordinates at the current scale
    void applyScale(double scale);
    void scaleToFitWidth();
    double scale_ = 1.0;
    bool autoScales_ = true;
    bool flatCanvas_ = false;
    double minimumScale_ = 0.25;
    bool autoScaleAllowed_ = true;  // false: the host scales the view itself, also for the next document
    std::optional<double> fixedScale_;
    std::optional<double> initialScale_;
    bool didRestoreInitialScale_ = false;
    void applyZoomRules(bool documentChanged);
    void reportScale();
    int currentPage_ = -1;
    QTimer settleTimer_;
    std::optional<int> lastSettledIndex_;
    bool didInstallInitialPosition_ = false;
    QTimer restoreTimer_;
    bool restoring_ = false;  // from the opening position until it is confirmed
    int restorePage_ = 0;
    std::optional<QPointF> restorePoint_;
    // Rendered pages at the scale they were made for; a render of an older scale or file is dropped.
    QHash<int, QImage> pictures_;
    QHash<int, double> pictureScales_;
    std::set<int> rendering_;
    int generation_ = 0;
    std::set<pdf::PDFMarkupTool> markupTools_;
    pdf::PDFTextMarkupPreferences preferences_;
    pdf::PDFMarkupPersistence* persistence_ = nullptr;
    std::function<void()> saveFailureFallback_;
    pdf::PDFSelection selection_;
    std::optional<std::pair<int, int>> dragAnchor_;  // page, character
    // The current press: whether it moved, and whether it was a double click (which selects a word).
    bool pointerMoved_ = false;
    bool pointerDoubleClick_ = false;
    QPoint pressPoint_;  // where the current press went down (viewport coordinates)
    DocumentSpeechHighlightView* speechOverlay_ = nullptr;
    PDFNoteController* notes_ = nullptr;
    // The note pressed by the current press, and whether the press became a drag.
    pdf::PDFAnnotationRef draggedNote_;
    int draggedNotePage_ = -1;
    QPointF dragOffset_;
    QRectF initialNoteBounds_;
    bool noteMoved_ = false;
    QString lastNavigationRequestID_;
    std::optional<PDFPageNavigationRequest> pendingNavigation_;
    std::vector<std::pair<int, pdf::PDFTextRange>> findMatches_;
    SpeechState speech_;
    SpeechFollowScrollAnimator* speechAnimator_ = nullptr;
    std::optional<QString> lastSpeechFollowSignature_;
    std::optional<QString> cachedSpeechRowsKey_;
    std::vector<pdf::PDFSpeechLine> cachedSpeechRows_;
    bool speechAutoScrolling_ = false;
    bool speechUserScrolling_ = false;
    QTimer speechUserScrollTimer_;
    std::optional<int> lastReportedPage_;
    std::optional<pdf::PDFSpeechStartPosition> capturedSpeechStart_;
    // The keyboard selection: its fixed end and its moving end (page, character), while it lasts.
    std::optional<std::pair<int, int>> keyAnchor_;
    std::optional<std::pair<int, int>> keyFocus_;
    QTimer selectionTimer_;
    std::optional<QString> lastAutoAppliedSignature_;
    // The mouse selection in progress: from a left press on the view to the next release in its window.
    bool pointerSelecting_ = false;
    QString pointerSelectionStartSignature_;
    bool pointerSelectionMoved_ = false;
    bool pointerSelectionDoubleClick_ = false;
    quint64 lastPointerPressTimestamp_ = 0;
    QEvent::Type lastPointerPressType_ = QEvent::None;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tessaril::ui
