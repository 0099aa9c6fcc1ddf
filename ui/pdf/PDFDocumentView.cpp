/*
 * Shows a PDF as one scrolling column of pages, with zoom, reading position, selection, markup,
 * notes, search marks and speech following. Three coordinate spaces meet: page points with y
 * upwards, content pixels in which relayout places frames_, and viewport pixels, which are content
 * minus the scroll bar values. Page pictures are rendered from the file on pool threads and handed
 * back to the main thread, while markup and notes are painted live from document_. Every document
 * enters through showDocument, which resets the state of the previous one; openRequest_ and
 * generation_ let late results be recognised and dropped.
 */
#include "ui/pdf/PDFDocumentView.hpp"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QWheelEvent>

#include <poppler-qt6.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "app/documents/TextMatching.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "localization/L10n.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "pdf/PDFNotes.hpp"
#include "pdf/PDFTextMarkupWriter.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/pdf/DocumentSpeechHighlightView.hpp"
#include "ui/pdf/PDFNoteController.hpp"
#include "ui/pdf/SpeechFollowScrollAnimator.hpp"

namespace tessaril::ui {

namespace {

// Gap and margin are view pixels and do not grow with the zoom. Layout code reads them through
// pageGap() and margin(), which return 0 on the flat canvas.
constexpr double kPageGap = 12;
constexpr double kMargin = 16;

// The letters on a note icon: the monospaced face, semibold, with the CJK monospaced face for Chinese text.
QFont noteGlyphFont(double pixelSize) {
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono CJK SC"), QStringLiteral("monospace")});
    font.setStyleHint(QFont::Monospace);
    // Never below 1, because QFont accepts only pixel sizes above zero and a tiny zoom would round
    // to 0.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    font.setWeight(QFont::DemiBold);
    return font;
}

// The poppler documents the page renderers keep open, a set per renderer at a time: poppler documents
// are not shared between threads, so a render takes a set for its page and gives it back. The sets
// belong to no thread, so none is closed by a pool thread as it ends (which raced with poppler's own
// teardown at exit): they are closed on the main thread when the application goes away.
struct OpenDocuments {
    // Both maps are keyed by file path and lose their entries together: prepared describes flags
    // set on exactly the document object held here, so it would be wrong for a freshly loaded one.
    std::map<QString, std::unique_ptr<Poppler::Document>> documents;
    std::map<QString, std::set<int>> prepared;  // pages whose annotations are hidden already
};

struct DocumentSets {
    // Guards the idle list only. A set that has been taken belongs to one renderer through its
    // unique_ptr and is used without the lock.
    std::mutex lock;
    std::vector<std::unique_ptr<OpenDocuments>> idle;
};

DocumentSets& documentSets() {
    static DocumentSets* sets = new DocumentSets;  // closed by closeRenderDocuments, never destroyed
    return *sets;
}

void closeRenderDocuments() {
    // Waits first, so that running renders have given their sets back. A set still out would miss
    // the clearing below and return to the list afterwards.
    QThreadPool::globalInstance()->waitForDone();
    DocumentSets& sets = documentSets();
    const std::lock_guard<std::mutex> hold(sets.lock);
    sets.idle.clear();
}

void closeRenderDocumentsAtExit() {
    // The static initialiser registers the routine once, however many views are made. Qt runs it
    // when the application object is destroyed.
    static const bool registered = [] {
        qAddPostRoutine(closeRenderDocuments);
        return true;
    }();
    (void)registered;
}

std::unique_ptr<OpenDocuments> takeDocuments() {
    DocumentSets& sets = documentSets();
    const std::lock_guard<std::mutex> hold(sets.lock);
    // With no idle set a new one is made, so the number of sets grows to the greatest number of
    // renders that ran at once. Otherwise the set returned last goes out first.
    if (sets.idle.empty()) return std::make_unique<OpenDocuments>();
    std::unique_ptr<OpenDocuments> taken = std::move(sets.idle.back());
    sets.idle.pop_back();
    return taken;
}

void giveBackDocuments(std::unique_ptr<OpenDocuments> open) {
    DocumentSets& sets = documentSets();
    const std::lock_guard<std::mutex> hold(sets.lock);
    sets.idle.push_back(std::move(open));
}

// Returns a null image when the file cannot be loaded, is locked or lacks the page. A failed load
// is not stored, so the next request for that path tries again.
QImage renderWith(OpenDocuments& open, const QString& path, int pageIndex, double scale) {
    auto found = open.documents.find(path);
    if (found == open.documents.end()) {
        std::unique_ptr<Poppler::Document> loaded = Poppler::Document::load(path);
        if (!loaded || loaded->isLocked()) return {};
        loaded->setRenderHint(Poppler::Document::Antialiasing);
        loaded->setRenderHint(Poppler::Document::TextAntialiasing);
        // At most four files stay open: another one than this goes.
        if (open.documents.size() >= 4) {
            // The entry that goes is the first in path order, not the one unused for longest. Its
            // prepared pages are erased first, while the path can still be read from the document
            // map.
            open.prepared.erase(open.documents.begin()->first);
            open.documents.erase(open.documents.begin());
        }
        found = open.documents.emplace(path, std::move(loaded)).first;
    }
    std::unique_ptr<Poppler::Page> page(found->second->page(pageIndex));
    if (!page) return {};
    // insert reports true only the first time a page is met in this open document. Its text markup
    // and notes are then hidden, because paintMarkup draws them live; without this they would
    // appear twice, and an edited one would keep its old picture underneath.
    if (open.prepared[path].insert(pageIndex).second) {
        // Highlight, underline, squiggly and strike-out are all "highlight" annotations in poppler's model.
        static const QSet<Poppler::Annotation::SubType> drawnByTheView = {
            Poppler::Annotation::AHighlight, Poppler::Annotation::AText};
        for (auto& annotation : page->annotations(drawnByTheView)) {
            annotation->setFlags(annotation->flags() | Poppler::Annotation::Hidden);
        }
    }
    // At 72 dpi one point is one pixel. A scale of 2 gives 144 dpi, so a page 612 points wide
    // becomes 1224 pixels wide.
    const double dpi = 72.0 * scale;
    return page->renderToImage(dpi, dpi);
}

QImage renderPage(const QString& path, int pageIndex, double scale) {
    // The lock is held only while the set changes hands, so several pages can render at the same
    // time, each with its own poppler documents.
    std::unique_ptr<OpenDocuments> open = takeDocuments();
    QImage image = renderWith(*open, path, pageIndex, scale);
    giveBackDocuments(std::move(open));
    return image;
}

// A drop shadow of a shape: the shape moved by the offset and grown in steps up to the blur, each step a share
// of the alpha, so its edge fades out over the blur distance.
void fillSoftShadow(QPainter& painter, const QPainterPath& shape, QPointF offset, double blur, double alpha) {
    constexpr int kSteps = 4;
    const QPainterPath moved = shape.translated(offset);
    QPainterPathStroker stroker;
    stroker.setJoinStyle(Qt::RoundJoin);
    stroker.setCapStyle(Qt::RoundCap);
    // The shape's interior is covered by kSteps + 1 = 5 layers, so each gets the alpha that five
    // of them compound to the wanted one. For 0.08 in total each layer has about 0.0165.
    const QColor layer = QColor::fromRgbF(0, 0, 0, static_cast<float>(1 - std::pow(1 - alpha, 1.0 / (kSteps + 1))));
    for (int step = kSteps; step >= 1; --step) {
        // A stroke lies half inside and half outside its outline, so the width is twice the
        // growth. For a blur of 2 the steps reach 2, 1.5, 1 and 0.5 beyond the shape.
        stroker.setWidth(2 * blur * step / kSteps);
        QPainterPath grown = stroker.createStroke(moved);
        grown.addPath(moved);
        // Stroke and shape overlap. Under the odd-even rule that overlap could be left unfilled;
        // winding fill treats them as one area.
        grown.setFillRule(Qt::WindingFill);
        painter.fillPath(grown, layer);
    }
    painter.fillPath(moved, layer);
}

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// Every view made so far, for the cursor flags.
std::set<PDFDocumentView*>& liveViews() {
    static std::set<PDFDocumentView*> views;
    return views;
}

// The spoken band: a single line grows by 0.6 of its height (at least 6 pt) above and below; the band is
// 12 narrower than the page on each side and 5 taller; it stays 16 inside the visible area.
constexpr double kSingleLineGrowth = 0.6;
constexpr double kSingleLineMinimumGrowth = 6;
constexpr double kBandInsetX = 12;
constexpr double kBandOutsetY = 5;
constexpr double kVisibleMargin = 16;
// Following leaves the view alone while the spoken band's centre is within this many pixels of the
// view's centre.
constexpr double kFollowThreshold = 12;

}  // namespace

PDFDocumentView::PDFDocumentView(QWidget* parent) : QAbstractScrollArea(parent) {
    closeRenderDocumentsAtExit();
    setObjectName("pdf.documentView");
    setFrameShape(QFrame::NoFrame);
    viewport()->setMouseTracking(false);
    settleTimer_.setSingleShot(true);
    // pageDidChange restarts this timer, so a page settles only after 400 ms in which the current
    // page did not change.
    settleTimer_.setInterval(400);
    connect(&settleTimer_, &QTimer::timeout, this, [this] {
        // While the view follows the speech the current page is the spoken one, so a page passed on the way
        // does not settle. A page settles once until another one has.
        if (const auto page = visiblePageIndex(); page && lastSettledIndex_ != *page) {
            lastSettledIndex_ = *page;
            emit pageSettled(*page);
        }
    });
    restoreTimer_.setSingleShot(true);
    restoreTimer_.setInterval(120);
    connect(&restoreTimer_, &QTimer::timeout, this, &PDFDocumentView::finishPositionRestore);
    speechOverlay_ = new DocumentSpeechHighlightView(viewport());
    speechOverlay_->raise();
    speechAnimator_ = new SpeechFollowScrollAnimator(this);
    // The user-scroll state ends 0.25 s after the last wheel turn; the view then stays where the user left it.
    speechUserScrollTimer_.setSingleShot(true);
    speechUserScrollTimer_.setInterval(250);
    connect(&speechUserScrollTimer_, &QTimer::timeout, this, [this] {
        // Must come before the flag is cleared: visiblePageIndex still answers with the page the
        // user scrolled to. Once the flag is down it answers with the spoken page while following
        // is on.
        reportVisiblePage();
        speechUserScrolling_ = false;
        updateSpeechHighlight();
    });
    notes_ = new PDFNoteController(*this);
    selectionTimer_.setSingleShot(true);
    selectionTimer_.setInterval(180);
    connect(&selectionTimer_, &QTimer::timeout, this, [this] {
        if (!pointerSelecting_) applyMarkupToSelection(false);
    });
    // Presses anywhere in the application: one elsewhere in this window keeps the selection's reading start.
    qApp->installEventFilter(this);
    // One registration serves every view, since the refresher is a static function that goes
    // through liveViews.
    static const bool refresherAdded = [] {
        EditorOverlayFlags::addCursorRefresher(&PDFDocumentView::invalidateAllCursors);
        return true;
    }();
    (void)refresherAdded;
    liveViews().insert(this);
    applyCursor();
}

PDFDocumentView::~PDFDocumentView() {
    // Taken out first, so that a cursor refresh no longer reaches a view that is being destroyed.
    liveViews().erase(this);
    // The controller closes its editor while the view is still whole.
    delete notes_;
    notes_ = nullptr;
}

// The queue set for this view if there is one, otherwise the shared one.
pdf::PDFMarkupPersistence& PDFDocumentView::saveQueue() const {
    return persistence_ ? *persistence_ : pdf::PDFMarkupPersistence::shared();
}

bool PDFDocumentView::openFile(const QString& path, std::shared_ptr<pdf::PDFMarkupDocument> loaded) {
    // Makes the result of a background load still under way stale, so it cannot replace the file
    // opened here.
    ++openRequest_;
    loading_ = false;
    // Without a document handed in, the file is read on the calling thread, which blocks until it
    // is loaded.
    if (!loaded) loaded = std::shared_ptr<pdf::PDFMarkupDocument>(pdf::PDFMarkupDocument::load(path));
    return showDocument(path, std::move(loaded));
}

void PDFDocumentView::openFileInBackground(const QString& path) {
    const int request = ++openRequest_;
    // The old document leaves the view at once and an empty canvas shows while the new one loads.
    showDocument(path, nullptr);
    loading_ = true;
    QPointer<PDFDocumentView> self(this);
    // The worker only carries the QPointer along and never looks into it: the view belongs to the
    // main thread and may be destroyed there meanwhile. For the same reason the result is posted
    // to qApp rather than to the view.
    QThreadPool::globalInstance()->start([self, path, request] {
        std::shared_ptr<pdf::PDFMarkupDocument> document(pdf::PDFMarkupDocument::load(path));
        // Published on the main thread; a view gone or asked for another file meanwhile drops it there.
        QMetaObject::invokeMethod(qApp, [self, path, request, document = std::move(document)]() mutable {
            // If file A is asked for as request 1 and then B as request 2, A's result finds 2 here
            // and is dropped without a fileOpened signal.
            if (!self || self->openRequest_ != request) return;
            self->loading_ = false;
            const bool opened = self->showDocument(path, std::move(document));
            emit self->fileOpened(opened);
        }, Qt::QueuedConnection);
    });
}

bool PDFDocumentView::showDocument(const QString& path, std::shared_ptr<pdf::PDFMarkupDocument> document) {
    // Closed while document_ is still the one the editor's note belongs to.
    notes_->closeEditor();
    findMatches_.clear();
    // Renders still running for the old document carry the old number, so their pictures are
    // ignored when they arrive. That is why rendering_ can be emptied below without waiting for
    // them.
    ++generation_;
    pictures_.clear();
    pictureScales_.clear();
    rendering_.clear();
    selection_.clear();
    path_ = path;
    document_ = std::move(document);
    if (document_) document_->adoptSquigglyAnnotations();
    // With no current page, the relayout below reports the new document's page as a change even
    // when its index equals the old one.
    currentPage_ = -1;
    // A new document opens at its own position and settles its own pages.
    settleTimer_.stop();
    restoreTimer_.stop();
    restoring_ = false;
    restorePoint_.reset();
    didInstallInitialPosition_ = false;
    lastSettledIndex_.reset();
    relayout();
    // Comes after relayout because a change of scale needs page frames to find its anchor. These
    // rules decide whether autoScales_ is on, which scaleToFitWidth then obeys.
    applyZoomRules(true);
    scaleToFitWidth();
    viewport()->update();
    // A navigation that came before the document was there has been waiting in pendingNavigation_
    // and is carried out now.
    applyPendingNavigation();
    const bool hasPages = document_ != nullptr && document_->pageCount() > 0;
    if (hasPages) {
        // Told after the document is in the view, and only while it is still the one shown.
        QPointer<PDFDocumentView> self(this);
        const int generation = generation_;
        QMetaObject::invokeMethod(this, [self, generation] {
            if (self && self->generation_ == generation) emit self->documentReady();
        }, Qt::QueuedConnection);
    }
    return hasPages;
}

void PDFDocumentView::setUsesFlatCanvas(bool flat) {
    if (flat == flatCanvas_) return;
    flatCanvas_ = flat;
    relayout();
    viewport()->update();
}

double PDFDocumentView::pageGap() const { return flatCanvas_ ? 0 : kPageGap; }

double PDFDocumentView::margin() const { return flatCanvas_ ? 0 : kMargin; }

void PDFDocumentView::setScaleFactor(double scale) {
    if (!std::isfinite(scale)) return;
    // A scale set from outside ends fitting to the width, so a later resize leaves this zoom
    // alone.
    autoScales_ = false;
    applyScale(scale);
}

void PDFDocumentView::setFixedScaleFactor(std::optional<double> scale) {
    // A value that is not finite counts as no fixed scale at all.
    if (scale && !std::isfinite(*scale)) scale.reset();
    fixedScale_ = scale;
    applyZoomRules(false);
}

void PDFDocumentView::setInitialScaleFactor(std::optional<double> scale) {
    if (scale && !std::isfinite(*scale)) scale.reset();
    initialScale_ = scale;
    applyZoomRules(false);
}

// Ranks the zoom sources: a fixed scale wins over an initial one, and fitting to the width applies
// only when neither is set. The initial scale is used once per document and waits while there is
// none; the fixed scale is enforced on each call.
void PDFDocumentView::applyZoomRules(bool documentChanged) {
    if (documentChanged) {
        autoScales_ = autoScaleAllowed_ && !fixedScale_ && !initialScale_;
        didRestoreInitialScale_ = false;
    }
    if (!fixedScale_) {
        if (!didRestoreInitialScale_ && document_) {
            if (initialScale_) {
                autoScales_ = false;
                // This clamp is the view's whole range, not the smallest zoom a host allows the user.
                const double initial = std::clamp(*initialScale_, 0.25, 5.0);
                // The host's minimum is lowered for this one call and then put back. With a
                // minimum of 1 and a remembered zoom of 0.5, applyScale would otherwise raise the
                // zoom to 1.
                const double minimum = minimumScale_;
                minimumScale_ = std::min(minimumScale_, initial);
                applyScale(initial);
                minimumScale_ = minimum;
            }
            // Set after applyScale on purpose: while it is false, reportScale stays silent, so
            // restoring the initial zoom is not reported as the user's change.
            didRestoreInitialScale_ = true;
        }
        return;
    }
    autoScales_ = false;
    if (std::abs(scale_ - *fixedScale_) > 0.001) applyScale(*fixedScale_);
}

// Told for every change of the zoom the view does not make by itself.
void PDFDocumentView::reportScale() {
    if (autoScales_ || !std::isfinite(scale_)) return;
    // With a fixed scale only a departure of more than 0.001 from it is reported; without one,
    // nothing is until the initial scale has been dealt with.
    if (fixedScale_ ? std::abs(scale_ - *fixedScale_) <= 0.001 : !didRestoreInitialScale_) return;
    emit scaleChangedByUser(scale_);
}

void PDFDocumentView::setAutoScales(bool autoScales) {
    // The permission is kept apart from the current state: a zoom by hand clears autoScales_, and
    // the next document may switch it on again from this flag.
    autoScaleAllowed_ = autoScales;
    autoScales_ = autoScales;
    scaleToFitWidth();
}

// The widest page across the view, inside the canvas margins. The scroll bar's room is always kept, so a
// page that fits without it does not grow into it and shrink back.
void PDFDocumentView::scaleToFitWidth() {
    if (!autoScales_ || pageCount() == 0) return;
    double widest = 0;
    for (int i = 0; i < pageCount(); ++i) {
        const QSizeF size = document_->page(i).size;
        // A page without a usable size counts as 612 wide, the same width relayout gives it.
        widest = std::max(widest, size.width() > 0 && size.height() > 0 ? size.width() : 612.0);
    }
    // In a view 800 wide with a 16 pixel scroll bar and margins of 16, 752 remain. A widest page
    // of 612 points then gets a scale of about 1.23.
    const double available = contentsRect().width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) - 2 * margin();
    if (widest <= 0 || available <= 1) return;
    applyScale(available / widest);
}

void PDFDocumentView::applyScale(double scale) {
    if (!std::isfinite(scale)) return;
    scale = std::clamp(scale, minimumScale_, 5.0);
    // Ends here for an unchanged scale, without a new layout or a report.
    if (std::abs(scale - scale_) < 1e-6) return;
    // Keep the point in the middle of the view where it is on the page.
    const auto anchor = pagePointAt(viewport()->rect().center());
    // Only now, because pagePointAt above converts with the old scale and the old frames.
    scale_ = scale;
    relayout();
    if (anchor) {
        // viewPointFromPage subtracts the scroll values, so adding them back gives the content
        // position. Taking off half the viewport turns it into the scroll value that puts the
        // point back in the middle, as far as the scroll range allows.
        const QPointF at = viewPointFromPage(anchor->first, anchor->second) + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
        verticalScrollBar()->setValue(static_cast<int>(at.y() - viewport()->height() / 2.0));
        horizontalScrollBar()->setValue(static_cast<int>(at.x() - viewport()->width() / 2.0));
    }
    viewport()->update();
    reportScale();
}

void PDFDocumentView::setMinimumScaleFactor(double minimum) {
    if (!std::isfinite(minimum) || minimum <= 0) return;
    // Capped at the upper limit, because applyScale passes this as the lower bound to std::clamp,
    // which requires it not to exceed the upper one.
    minimumScale_ = std::min(minimum, 5.0);
    if (scale_ < minimumScale_) applyScale(minimumScale_);
}

// Rebuilds frames_ and everything derived from them in two passes: pages are stacked at x = 0
// while the widest is sought, then each is centred. It has to run after a change of document,
// scale, canvas style or viewport size, since hit tests, painting and scrolling read frames_.
void PDFDocumentView::relayout() {
    frames_.clear();
    double y = margin();
    double widest = 0;
    const int count = pageCount();
    for (int i = 0; i < count; ++i) {
        QSizeF size = document_->page(i).size;
        if (size.width() <= 0 || size.height() <= 0) size = QSizeF(612, 792);
        const QSizeF scaled = size * scale_;
        frames_.emplace_back(0, y, scaled.width(), scaled.height());
        y += scaled.height() + pageGap();
        widest = std::max(widest, scaled.width());
    }
    // At least as wide as the viewport, so narrow pages are centred: a page 600 wide in a viewport
    // of 800 starts at 100.
    const double contentWidth = std::max(widest + 2 * margin(), static_cast<double>(viewport()->width()));
    for (QRectF& f : frames_) f.moveLeft((contentWidth - f.width()) / 2);
    // y stands one gap below the last page, and the bottom margin takes that gap's place. Two
    // pages 100 high with gap 12 and margin 16 leave y at 240 and make the content 244 high.
    const double contentHeight = count > 0 ? y - pageGap() + margin() : 0;
    // The frames must be complete by now: a smaller range can move the scroll bar's value, which
    // calls scrollContentsBy in the middle of this method, and that reads them.
    horizontalScrollBar()->setRange(0, std::max(0, static_cast<int>(std::ceil(contentWidth)) - viewport()->width()));
    verticalScrollBar()->setRange(0, std::max(0, static_cast<int>(std::ceil(contentHeight)) - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(40);
    horizontalScrollBar()->setPageStep(viewport()->width());
    speechOverlay_->setGeometry(viewport()->rect());
    updateCurrentPage();
    updateSpeechHighlight();
}

// True when the current page is wider than the view by more than 2 pixels, so sideways movement is
// needed for scrolling, and also when there is no current page.
bool PDFDocumentView::refusesBackSwipe() const {
    if (!document_ || currentPage_ < 0 || currentPage_ >= pageCount()) return true;
    return document_->page(currentPage_).size.width() * scale_ > width() + 2;
}

QRectF PDFDocumentView::pageFrame(int pageIndex) const {
    if (pageIndex < 0 || pageIndex >= static_cast<int>(frames_.size())) return {};
    return frames_[pageIndex];
}

QPointF PDFDocumentView::viewPointFromPage(int pageIndex, QPointF p) const {
    const QRectF frame = pageFrame(pageIndex);
    const double height = document_->page(pageIndex).size.height();
    // Page y runs upwards from the bottom edge, view y downwards. On a page 792 high at scale 2, y
    // = 700 lies (792 - 700) * 2 = 184 pixels below the frame's top. A document must be present
    // and the index must be valid.
    return QPointF(frame.x() + p.x() * scale_, frame.y() + (height - p.y()) * scale_) -
           QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
}

QRectF PDFDocumentView::viewRectFromPage(int pageIndex, const QRectF& r) const {
    // In page space the rectangle's bottom() is its larger y and so its upper edge on screen.
    // Pairing left with bottom() gives the top left corner in the view, and the result has a
    // positive height.
    return QRectF(viewPointFromPage(pageIndex, QPointF(r.left(), r.bottom())),
                  viewPointFromPage(pageIndex, QPointF(r.right(), r.top())));
}

std::optional<std::pair<int, QPointF>> PDFDocumentView::pagePointAt(QPoint viewportPoint) const {
    if (!document_) return std::nullopt;
    const QPointF content = QPointF(viewportPoint) + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    int nearest = -1;
    double best = 1e18;
    for (int i = 0; i < static_cast<int>(frames_.size()); ++i) {
        const QRectF& f = frames_[i];
        // Only the vertical distance counts, and it is 0 within a page's height. A point in the
        // gap goes to the nearer page, on a tie to the earlier one; a point beside a page yields
        // coordinates outside that page.
        const double d = content.y() < f.top() ? f.top() - content.y() : (content.y() > f.bottom() ? content.y() - f.bottom() : 0);
        if (d < best) {
            best = d;
            nearest = i;
        }
        if (d == 0) break;
    }
    if (nearest < 0) return std::nullopt;
    const QRectF& f = frames_[nearest];
    const double height = document_->page(nearest).size.height();
    return std::make_pair(nearest, QPointF((content.x() - f.x()) / scale_, height - (content.y() - f.y()) / scale_));
}

// The inverse of viewPointFromPage for a page the caller names. A drag uses it so that a pointer
// leaving the page is still measured on that page.
QPointF PDFDocumentView::pagePointFromView(int pageIndex, QPointF p) const {
    const QRectF frame = pageFrame(pageIndex);
    const double height = document_->page(pageIndex).size.height();
    const QPointF content = p + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    return QPointF((content.x() - frame.x()) / scale_, height - (content.y() - frame.y()) / scale_);
}

std::optional<std::pair<int, pdf::PDFAnnotationRef>> PDFDocumentView::noteAt(QPoint viewportPoint, bool includeHidden) const {
    if (!document_) return std::nullopt;
    const QPointF content = QPointF(viewportPoint) + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    for (int i = 0; i < static_cast<int>(frames_.size()); ++i) {
        if (!frames_[i].contains(content)) continue;
        const QPointF at = pagePointFromView(i, viewportPoint);
        const auto& annotations = document_->page(i).annotations;
        // Backwards, because later annotations are painted over earlier ones: where two notes
        // overlap, the one on top is hit.
        for (auto it = annotations.rbegin(); it != annotations.rend(); ++it) {
            if (pdf::isTextAnnotation(**it) && (includeHidden || !notes_->isHidden(it->get())) && (*it)->bounds.contains(at)) return std::make_pair(i, *it);
        }
        // The point lies on this page, and frames do not share area, so no later page can hold it.
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::pair<int, QPointF>> PDFDocumentView::readingPosition() const {
    if (!document_ || document_->pageCount() == 0 || frames_.empty()) return std::nullopt;
    // Where the reader is: 1 point inside the top edge of the visible area, at its horizontal middle, on the
    // page there (or the nearest one). Going back to that point puts the same line at the top again.
    return pagePointAt(QPoint(viewport()->width() / 2, 1));
}

void PDFDocumentView::captureReadingPosition() {
    // Until the opening position is confirmed the view may not stand where the reader left it yet.
    if (!didInstallInitialPosition_ || restoring_) return;
    if (const auto position = readingPosition()) emit readingPositionChanged(position->first, position->second);
}

void PDFDocumentView::goToPagePoint(int pageIndex, QPointF pagePoint) {
    if (pageCount() == 0) return;
    pageIndex = std::clamp(pageIndex, 0, pageCount() - 1);
    const QRectF frame = frames_[pageIndex];
    const double height = document_->page(pageIndex).size.height();
    // Places the point at the top edge of the viewport, which matches where readingPosition takes
    // its point from.
    verticalScrollBar()->setValue(static_cast<int>(std::lround(frame.top() + (height - pagePoint.y()) * scale_)));
    const double x = frame.left() + pagePoint.x() * scale_;
    // The horizontal position is kept while the point is within the view's width, so going to a
    // line does not shift the page sideways without need.
    if (x > horizontalScrollBar()->value() + viewport()->width() || x < horizontalScrollBar()->value())
        horizontalScrollBar()->setValue(static_cast<int>(x));
    // Called directly because a scroll bar whose value stays the same triggers no
    // scrollContentsBy.
    updateCurrentPage();
    viewport()->update();
}

void PDFDocumentView::revealPageRect(int pageIndex, const QRectF& pageRect) {
    const QRectF r = viewRectFromPage(pageIndex, pageRect);
    const QRectF visible = viewport()->rect();
    // A rectangle that is already fully visible causes no scrolling; otherwise it is centred
    // vertically, and horizontally only if it sticks out at a side.
    if (!visible.contains(r)) {
        verticalScrollBar()->setValue(verticalScrollBar()->value() + static_cast<int>(r.center().y() - visible.center().y()));
        if (r.left() < 0 || r.right() > visible.width())
            horizontalScrollBar()->setValue(horizontalScrollBar()->value() + static_cast<int>(r.center().x() - visible.center().x()));
    }
    updateCurrentPage();
    viewport()->update();
}

void PDFDocumentView::navigate(const PDFPageNavigationRequest& request) {
    if (request.id == lastNavigationRequestID_) return;
    // Stored rather than carried out directly, so that a request may arrive before its document. A
    // newer request replaces one still waiting.
    pendingNavigation_ = request;
    applyPendingNavigation();
}

void PDFDocumentView::applyPendingNavigation() {
    if (!pendingNavigation_ || !document_ || document_->pageCount() == 0) return;
    const PDFPageNavigationRequest request = *pendingNavigation_;
    // Taken out before anything happens, so a handler that leads back here during the signals
    // below finds nothing left to apply.
    pendingNavigation_.reset();
    if (request.id == lastNavigationRequestID_) return;
    lastNavigationRequestID_ = request.id;
    // A place asked for replaces the opening position: the restore does not move the view back from it.
    restorePoint_.reset();
    const int page = static_cast<int>(std::clamp<qint64>(request.pageIndex, 0, document_->pageCount() - 1));
    bool done = false;
    if (request.noteID) {
        for (const auto& a : document_->page(page).annotations) {
            // The id is the annotation object's address. When no annotation on the page has it,
            // done stays false and the request goes on to its bounds, its point or the bare page.
            if (a.get() != request.noteID) continue;
            revealPageRect(page, a->bounds);
            notes_->activate(a);
            done = true;
            break;
        }
    }
    if (!done && !request.annotationBounds) {
        if (request.pagePoint) {
            goToPagePoint(page, *request.pagePoint);
        } else {
            goToPage(page);
        }
    } else if (!done) {
        // A reading start kept from an earlier press belongs to the old selection and would win
        // over the new one in takeSpeechStartPosition.
        capturedSpeechStart_.reset();
        // The annotation's text becomes the selection; without text its bounds are shown.
        pdf::PDFSelection selection;
        const auto& text = document_->text(page);
        pdf::PDFSelectionPage selected{page, {}};
        for (const QRectF& rect : request.annotationTextRects)
            for (const auto& range : text.rangesInRect(rect)) selected.ranges.push_back(range);
        QString joined;
        for (const auto& range : selected.ranges) joined += text.text().mid(range.location, range.length);
        selectionTimer_.stop();
        if (!joined.trimmed().isEmpty()) {
            selection.push_back(selected);
            setSelection(std::move(selection));
            // A selection shown for a navigation is not marked by markup mode.
            selectionTimer_.stop();
            // Besides the stopped timer, the remembered signature makes an unforced marking run
            // skip this selection. A forced run after a mouse release does not look at it.
            lastAutoAppliedSignature_ = selectionSignature();
            QRectF around;
            for (const auto& range : selected.ranges)
                for (const QRectF& line : text.selectionLineRects(range)) around = around.isNull() ? line : around.united(line);
            revealPageRect(page, around);
        } else {
            setSelection({});
            revealPageRect(page, *request.annotationBounds);
        }
    }
    // Passes on the page index as it was asked for, before clamping, so the receiver can match it
    // with its request.
    emit navigationApplied(request.pageIndex, request.startSpeech);
}

int PDFDocumentView::findAllMatches(const QString& query) {
    findMatches_.clear();
    if (!document_ || query.isEmpty()) return 0;
    // Views on the UTF-16 data of the strings, without a copy. Match positions are therefore
    // UTF-16 offsets, the same units QString::mid and the text ranges use.
    const std::u16string_view needle(reinterpret_cast<const char16_t*>(query.utf16()), static_cast<std::size_t>(query.size()));
    for (int i = 0; i < document_->pageCount(); ++i) {
        const QString& text = document_->text(i).text();
        const std::u16string_view hay(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
        for (const auto& match : findTextMatches(hay, needle))
            findMatches_.emplace_back(i, pdf::PDFTextRange{static_cast<int>(match.location), static_cast<int>(match.length)});
    }
    viewport()->update();
    return static_cast<int>(findMatches_.size());
}

void PDFDocumentView::clearFindMatches() {
    findMatches_.clear();
    viewport()->update();
}

void PDFDocumentView::revealFindMatch(int index) {
    if (index < 0 || index >= static_cast<int>(findMatches_.size())) return;
    // Refers into findMatches_, so nothing until the end of this method may change that vector.
    const auto& [page, range] = findMatches_[static_cast<std::size_t>(index)];
    setSelection({{page, {range}}});
    // A find match shown is not marked by markup mode either.
    selectionTimer_.stop();
    lastAutoAppliedSignature_ = selectionSignature();
    QRectF around;
    for (const QRectF& line : document_->text(page).selectionLineRects(range)) around = around.isNull() ? line : around.united(line);
    if (!around.isNull()) revealPageRect(page, around);
}

// The current page is the one at, or nearest to, the middle of the viewport. Layout, scrolling and
// the navigation methods all end up here, and the signal goes out only when the index changes.
void PDFDocumentView::updateCurrentPage() {
    const auto at = pagePointAt(viewport()->rect().center());
    const int page = at ? at->first : -1;
    if (page == currentPage_) return;
    // Stored before the signal, so a handler that scrolls and comes back here with the same page
    // ends at the comparison above.
    currentPage_ = page;
    if (page < 0) return;
    emit pageChanged(page);
    pageDidChange();
}

void PDFDocumentView::pageDidChange() {
    reportVisiblePage();
    // During a restore no settling begins; finishPositionRestore makes up for it if the view ended
    // on another page.
    if (restoring_) return;
    settleTimer_.start();
}

void PDFDocumentView::installInitialPosition(int pageIndex, std::optional<QPointF> pagePoint) {
    // Works once per document. Without pages it returns before setting the flag, so a later call
    // still takes effect.
    if (didInstallInitialPosition_ || pageCount() == 0) return;
    didInstallInitialPosition_ = true;
    pageIndex = std::clamp(pageIndex, 0, pageCount() - 1);
    // The opening page counts as settled: a restore that ends on it settles nothing.
    lastSettledIndex_ = pageIndex;
    if (pagePoint && !(std::isfinite(pagePoint->x()) && std::isfinite(pagePoint->y()))) pagePoint.reset();
    restorePage_ = pageIndex;
    restorePoint_ = pagePoint;
    // Started before the view moves, so the move itself does not settle.
    settleTimer_.stop();
    restoring_ = true;
    restoreTimer_.start();
    if (pagePoint) {
        goToPagePoint(pageIndex, *pagePoint);
    } else if (pageIndex > 0) {
        goToPage(pageIndex);
    }
}

void PDFDocumentView::finishPositionRestore() {
    if (pageCount() == 0) return;
    // The first layouts may have moved the point.
    if (restorePoint_) goToPagePoint(restorePage_, *restorePoint_);
    restorePoint_.reset();
    // Lowered before the last line, because pageDidChange would otherwise return without starting
    // the settle timer.
    restoring_ = false;
    const int reached = currentPage_ >= 0 ? currentPage_ : restorePage_;
    emit positionRestored(reached);
    // Ending on the opening page starts nothing. If a navigation led to another page during the
    // restore, that page's settling, held back until now, begins here.
    if (lastSettledIndex_ != reached) pageDidChange();
}

void PDFDocumentView::goToPage(int pageIndex) {
    if (pageCount() == 0) return;
    pageIndex = std::clamp(pageIndex, 0, pageCount() - 1);
    // Leaves the margin above the page visible instead of putting the page's edge right at the
    // top.
    verticalScrollBar()->setValue(static_cast<int>(frames_[pageIndex].top() - margin()));
    updateCurrentPage();
    viewport()->update();
}

void PDFDocumentView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // Laid out for the new viewport first; a fit to the width may then change the scale and lay
    // out again. With fitting off this first pass is the only one.
    relayout();
    scaleToFitWidth();
}

void PDFDocumentView::scrollContentsBy(int, int) {
    updateCurrentPage();
    // The whole viewport is repainted instead of moving pixels, because paintEvent works out each
    // position from the scroll values.
    viewport()->update();
    notes_->checkViewport();
    // The overlay's boxes are in viewport coordinates and would stay in place while the pages move
    // beneath them.
    updateSpeechHighlight();
    reportVisiblePage();
}

// MARK: Reading aloud

void PDFDocumentView::setSpeechState(SpeechState state) {
    speech_ = std::move(state);
    updateSpeechHighlight();
}

std::optional<int> PDFDocumentView::visiblePageIndex() const {
    // While the view follows the reading, the spoken page stands for the visible one, even if
    // scrolling has not reached it yet.
    if (speech_.follow && !speechUserScrolling_ && speech_.pageIndex) return speech_.pageIndex;
    if (currentPage_ < 0) return std::nullopt;
    return currentPage_;
}

void PDFDocumentView::reportPage(int pageIndex, bool followingSpeech) {
    // A page is reported once until another takes its place, so the many calls during scrolling
    // produce one signal per page.
    if (lastReportedPage_ == pageIndex) return;
    lastReportedPage_ = pageIndex;
    emit pageReported(pageIndex, followingSpeech);
}

void PDFDocumentView::reportVisiblePage() {
    if (const auto page = visiblePageIndex()) reportPage(*page, speech_.follow && !speechUserScrolling_);
}

void PDFDocumentView::resetSpeechHighlight() {
    speechAnimator_->stop(false);
    speechOverlay_->setHighlightRects({});
    speechOverlay_->setFollowsAudio(false);
    lastSpeechFollowSignature_.reset();
    // A user scroll under way is forgotten together with its timer, so the next reading starts out
    // following.
    speechUserScrolling_ = false;
    speechUserScrollTimer_.stop();
    cachedSpeechRowsKey_.reset();
    cachedSpeechRows_.clear();
}

// Recomputes the spoken band from speech_ and the current layout, then scrolls to it if the view
// follows. It runs on each scroll, layout and state change, so it must cope with repeated calls:
// the rows are cached by key, and lastSpeechFollowSignature_ allows one scroll per passage.
void PDFDocumentView::updateSpeechHighlight() {
    if (!speech_.follow) {
        speechAnimator_->stop(false);
        // Forgotten when following stops, so switching it on again scrolls to the current passage
        // even if it is the same one.
        lastSpeechFollowSignature_.reset();
    }
    speechOverlay_->setGeometry(viewport()->rect());
    speechOverlay_->setHighlightColor(speech_.color);
    speechOverlay_->setFollowsAudio(speech_.follow);
    if (!speech_.snapshot || !speech_.lines || !document_) return resetSpeechHighlight();
    const auto [first, last] = *speech_.lines;
    // The spoken rows are filtered only when the file, the start page or the range changes.
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(path_).arg(speech_.snapshot->startPageIndex).arg(first).arg(last);
    if (key != cachedSpeechRowsKey_) {
        cachedSpeechRows_.clear();
        for (const auto& line : speech_.snapshot->lines)
            if (line.id >= first && line.id <= last) cachedSpeechRows_.push_back(line);
        cachedSpeechRowsKey_ = key;
    }
    const int count = document_->pageCount();
    const auto hasPage = [count](int page) { return page >= 0 && page < count; };
    // One band per page across the page's width at the height of its spoken lines; M is their union.
    std::map<int, std::vector<const pdf::PDFSpeechLine*>> byPage;
    // The pointers lead into cachedSpeechRows_, which must not be rebuilt before the band is done.
    // Rows are grouped because page coordinates from different pages cannot be united directly.
    for (const auto& row : cachedSpeechRows_) byPage[row.pageIndex].push_back(&row);
    std::optional<QRectF> united;
    for (const auto& [page, rows] : byPage) {
        // A row may name a page this document does not have; it is skipped, since page() is asked
        // for its size next.
        if (!hasPage(page)) continue;
        const QSizeF size = document_->page(page).size;
        const QRectF& media = document_->page(page).mediaBox;
        QRectF u = rows.front()->bounds;
        for (const auto* row : rows) u = u.united(row->bounds);
        if (rows.size() == 1) {
            // Grown within the media box, which may reach past the shown (cropped) page.
            const double grow = std::max(kSingleLineGrowth * u.height(), kSingleLineMinimumGrowth);
            u = u.adjusted(0, -grow, 0, grow).intersected(media.isEmpty() ? QRectF(QPointF(0, 0), size) : media);
        }
        // Across the full page width, at the height of its spoken lines. Pages are united only
        // after this conversion to viewport coordinates, which they share.
        const QRectF band = viewRectFromPage(page, QRectF(0, u.top(), size.width(), u.height()))
                                .adjusted(kBandInsetX, -kBandOutsetY, -kBandInsetX, kBandOutsetY);
        united = united ? united->united(band) : band;
    }
    std::vector<QRectF> rects;
    const int start = speech_.snapshot->startPageIndex;
    if (united && hasPage(start)) {
        // Across the text column of the page the reading started on, within the visible area.
        const QRectF column = viewRectFromPage(start, QRectF(0, 0, document_->page(start).size.width(), 1)).adjusted(kBandInsetX, 0, -kBandInsetX, 0);
        const QRectF visible(viewport()->rect());
        const double left = std::max(column.left(), visible.left() + kVisibleMargin);
        const double right = std::min(visible.right() - kVisibleMargin, column.right());
        // The width is kept at 1 or more, because a column scrolled out at one side would put
        // right before left and make it negative.
        rects.emplace_back(left, united->top(), std::max(right - left, 1.0), united->height());
    }
    speechOverlay_->setHighlightRects(rects);
    // The highlight is already set by now: it also shows when the view does not follow. Only the
    // scrolling below depends on following.
    if (!speech_.follow || speechUserScrolling_ || cachedSpeechRows_.empty()) return;
    const pdf::PDFSpeechLine& firstRow = cachedSpeechRows_.front();
    if (!hasPage(firstRow.pageIndex)) return;
    reportPage(firstRow.pageIndex, true);
    const QRectF target = !rects.empty() ? rects.front()
                                         : viewRectFromPage(firstRow.pageIndex, firstRow.bounds).adjusted(-25, -5, 25, 5);
    // Made of the first row's id and the last line of the range, so the scrolls and layouts that
    // follow do not start the same scroll again.
    const QString signature = QStringLiteral("%1-%2").arg(firstRow.id).arg(last);
    if (signature == lastSpeechFollowSignature_) return;
    if (speechAnimator_->isRunning()) return;  // the next update tries again
    // Recorded only after the check for a running animation; a passage that came up during one
    // would otherwise count as handled without having been scrolled to.
    lastSpeechFollowSignature_ = signature;
    scrollSpeechRectIntoView(target);
}

void PDFDocumentView::scrollSpeechRectIntoView(const QRectF& target) {
    const QRectF visible(viewport()->rect());
    // Positive when the target lies below the middle. With the view's middle at 300 and the
    // target's at 420, the origin moves down by 120 and centres the band.
    const double d = target.center().y() - visible.center().y();
    if (std::abs(d) <= kFollowThreshold) return;
    const QPointF origin = SpeechFollowScrollAnimator::origin(this);
    const QPointF proposed = SpeechFollowScrollAnimator::constrained(this, QPointF(origin.x(), origin.y() + d));
    // Near the start or the end of the document the limits may leave no room to move, and no
    // animation is started for a pixel or less.
    if (std::abs(proposed.y() - origin.y()) <= 1) return;
    speechAutoScrolling_ = true;
    speechUserScrolling_ = false;
    QPointer<PDFDocumentView> self(this);
    speechAnimator_->animate(
        this, proposed, {},
        [self](bool finished) {
            if (!self) return;
            self->speechAutoScrolling_ = false;
            if (!finished) return;
            self->reportVisiblePage();
            // The end of an animation is itself an update: a passage that came up while it ran
            // gets its scroll now.
            self->updateSpeechHighlight();
        },
        [self]() -> const void* { return self ? self->document_.get() : nullptr; });
}

// MARK: Cursor

void PDFDocumentView::applyCursor() {
    const auto& flags = EditorOverlayFlags::shared();
    // While the settings overlay is shown the cursor is left as it is.
    if (flags.settingsOverlayShown) return;
    viewport()->setCursor(flags.voiceManagementShown ? Qt::ArrowCursor : Qt::IBeamCursor);
}

void PDFDocumentView::invalidateAllCursors() {
    for (PDFDocumentView* view : liveViews()) view->applyCursor();
}

bool PDFDocumentView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Enter) applyCursor();
    return QAbstractScrollArea::viewportEvent(event);
}

bool PDFDocumentView::visiblePagesRendered() const {
    const QRectF visible = QRectF(viewport()->rect()).translated(horizontalScrollBar()->value(), verticalScrollBar()->value());
    for (int i = 0; i < static_cast<int>(frames_.size()); ++i) {
        if (!frames_[i].intersects(visible)) continue;
        // Pictures are kept at zoom times device pixel ratio, so a page counts as ready only if
        // its picture was made for both current values.
        if (!pictures_.contains(i) || std::abs(pictureScales_.value(i) - scale_ * devicePixelRatioF()) > 1e-6) return false;
    }
    return true;
}

void PDFDocumentView::requestRender(int pageIndex) {
    const double scale = scale_ * devicePixelRatioF();
    if (pictures_.contains(pageIndex) && std::abs(pictureScales_.value(pageIndex) - scale) < 1e-6) return;
    // One render per page at a time. A zoom that changes meanwhile starts no second one here; the
    // finished render compares the scales and asks again.
    if (!rendering_.insert(pageIndex).second) return;
    const QString path = path_;
    const int generation = generation_;
    QPointer<PDFDocumentView> self(this);
    QThreadPool::globalInstance()->start([self, path, pageIndex, scale, generation] {
        QImage image = renderPage(path, pageIndex, scale);
        QMetaObject::invokeMethod(qApp, [self, image = std::move(image), pageIndex, scale, generation]() mutable {
            // Returns without touching rendering_: showDocument has emptied it, and an entry for
            // this index would now belong to the new document.
            if (!self || self->generation_ != generation) return;
            self->rendering_.erase(pageIndex);
            // A failed render asks for no repaint, since the repaint would request the same page
            // again straight away and loop.
            if (image.isNull()) return;
            image.setDevicePixelRatio(self->devicePixelRatioF());
            self->pictures_.insert(pageIndex, std::move(image));
            self->pictureScales_.insert(pageIndex, scale);
            // Pictures far from the view are let go so memory stays bounded on long documents.
            if (self->pictures_.size() > 24) {
                // Keeps pages within 8 of the current one: at page 40 those from 32 to 48 stay and
                // the rest is rendered again when painted.
                for (auto it = self->pictures_.begin(); it != self->pictures_.end();) {
                    if (std::abs(it.key() - self->currentPage_) > 8) {
                        self->pictureScales_.remove(it.key());
                        it = self->pictures_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            self->viewport()->update();
            // The zoom changed during the render. The picture just stored is shown stretched until
            // the one requested here arrives.
            if (std::abs(scale - self->scale_ * self->devicePixelRatioF()) > 1e-6) self->requestRender(pageIndex);
        }, Qt::QueuedConnection);
    });
}

void PDFDocumentView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    painter.fillRect(event->rect(), palette::themeChromeColor());
    if (!document_) return;
    const QPointF offset(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const QRectF visible = QRectF(event->rect()).translated(offset);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < static_cast<int>(frames_.size()); ++i) {
        const QRectF& frame = frames_[i];
        if (frame.bottom() < visible.top()) continue;
        // The frames run from top to bottom, so no later page can be visible either.
        if (frame.top() > visible.bottom()) break;
        const QRectF target = frame.translated(-offset);
        // Page shadow and paper.
        if (!flatCanvas_) painter.fillRect(target.translated(0, 2).adjusted(-1, -1, 1, 1), QColor(0, 0, 0, 28));
        painter.fillRect(target, Qt::white);
        auto picture = pictures_.constFind(i);
        if (picture != pictures_.constEnd()) {
            // Drawn into the frame's rectangle, so a picture made at another zoom is stretched to
            // the right place and size.
            painter.drawImage(target, *picture);
        }
        // Asked for on every paint; it returns at once when the picture fits the current scale or
        // a render of the page is under way.
        requestRender(i);
        paintMarkup(painter, i);
        paintSelection(painter, i);
    }
}

void PDFDocumentView::paintMarkup(QPainter& painter, int pageIndex) {
    const auto& page = document_->page(pageIndex);
    for (const pdf::PDFAnnotationRef& annotation : page.annotations) {
        const pdf::PDFMarkupKind kind = pdf::markupKind(*annotation);
        if (kind == pdf::PDFMarkupKind::none) continue;
        const QColor color = annotation->color.value_or(QColor(255, 229, 126));
        if (kind == pdf::PDFMarkupKind::note) {
            if (notes_->isHidden(annotation.get())) continue;
            // The note icon: a rounded card with a folded corner and the first four characters of its text.
            const QRectF b = viewRectFromPage(pageIndex, annotation->bounds);
            // The corner radius and the fold below grow with the note but have a ceiling. A note
            // 24 points wide at scale 1 gets a radius of 6 and a fold of 4.8.
            const double r = std::min(b.width() * 0.25, 9 * scale_);
            const double f = std::min(b.width() / 5, 7 * scale_);
            QPainterPath body;
            body.moveTo(b.left() + r, b.bottom());
            body.lineTo(b.right() - f, b.bottom());
            body.quadTo(b.right() - f, b.bottom() - f, b.right(), b.bottom() - f);
            body.lineTo(b.right(), b.top() + r);
            body.quadTo(b.right(), b.top(), b.right() - r, b.top());
            body.lineTo(b.left() + r, b.top());
            body.quadTo(b.left(), b.top(), b.left(), b.top() + r);
            body.lineTo(b.left(), b.bottom() - r);
            body.quadTo(b.left(), b.bottom(), b.left() + r, b.bottom());
            // The card's shadow: black at 0.08, half a point down, blurred over 2 points.
            fillSoftShadow(painter, body, QPointF(0, 0.5 * scale_), 2 * scale_, 0.08);
            painter.fillPath(body, color);
            QPainterPath fold;
            fold.moveTo(b.right() - f, b.bottom());
            fold.quadTo(b.right() - f, b.bottom() - f, b.right(), b.bottom() - f);
            fold.quadTo(b.right() + 0.5 * scale_, b.bottom() + 0.5 * scale_, b.right() - f, b.bottom());
            // The fold casts its own small shadow up and to the left, onto the card: black at 0.12, blurred over
            // 1.5 points.
            fillSoftShadow(painter, fold, QPointF(-0.5 * scale_, -0.5 * scale_), 1.5 * scale_, 0.12);
            // Each channel moves 35% of the way to white: 0.2 becomes 0.48, and white stays white.
            painter.fillPath(fold, QColor::fromRgbF(color.redF() + (1 - color.redF()) * 0.35f,
                                                    color.greenF() + (1 - color.greenF()) * 0.35f,
                                                    color.blueF() + (1 - color.blueF()) * 0.35f));
            const std::vector<QString> chars = pdf::noteIconCharacters(annotation->contents.value_or(QString()));
            const double side = std::min(b.width(), b.height());
            QFont font = noteGlyphFont(side * 0.25);
            painter.setFont(font);
            painter.setPen(QColor::fromRgbF(0.16f, 0.16f, 0.16f));
            const double d = std::max(0.0, side * 0.36 - 4 * scale_);
            for (size_t i = 0; i < chars.size(); ++i) {
                // The characters fill a grid of two by two in reading order: i % 2 picks the
                // column and i / 2 the row. For i = 2 that is the left column, half of d below the
                // middle.
                const QPointF centre(b.center().x() + d * ((i % 2) - 0.5), b.center().y() - d * (0.5 - static_cast<double>(i / 2)));
                // Each cell is as large as the whole icon and centred on its character's place, so
                // the letters are not squeezed into a quarter of the card.
                const QRectF cell(centre - QPointF(side / 2, side / 2), QSizeF(side, side));
                painter.drawText(cell, Qt::AlignCenter, chars[i]);
            }
            continue;
        }
        // A squiggly underline without an area of its own draws nothing, whatever lines it keeps.
        if (kind == pdf::PDFMarkupKind::squiggly) {
            const QRectF bounds = pdf::standardized(annotation->bounds);
            if (bounds.width() <= 0 || bounds.height() <= 0) continue;
        }
        const auto lines = pdf::markupLineRects(*annotation, [&](const QRectF& b) { return document_->linesUnder(pageIndex, b); });
        for (const QRectF& line : lines) {
            const QRectF r = viewRectFromPage(pageIndex, line);
            switch (kind) {
                case pdf::PDFMarkupKind::highlight:
                    painter.save();
                    // Multiplying tints white paper and leaves black text black; a plain fill
                    // would cover the text. The saved state brings normal drawing back for the
                    // next shape.
                    painter.setCompositionMode(QPainter::CompositionMode_Multiply);
                    painter.fillRect(r, color);
                    painter.restore();
                    break;
                case pdf::PDFMarkupKind::underline:
                    painter.setPen(QPen(color, std::max(1.0, r.height() * 0.07)));
                    painter.drawLine(QPointF(r.left(), r.bottom() - r.height() * 0.08), QPointF(r.right(), r.bottom() - r.height() * 0.08));
                    break;
                case pdf::PDFMarkupKind::strikeOut:
                    painter.setPen(QPen(color, std::max(1.0, r.height() * 0.07)));
                    painter.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
                    break;
                case pdf::PDFMarkupKind::squiggly: {
                    const auto wave = pdf::squigglyWave(line);
                    QPainterPath path(viewPointFromPage(pageIndex, wave.start));
                    for (int j = 0; j < wave.segments; ++j) {
                        // Each segment is one arc back to the base line, bent up or down in turn.
                        // For a length of 12 and 3 segments the arcs end at 4, 8 and 12, with
                        // control points at 2, 6 and 10.
                        const double x1 = wave.start.x() + wave.length * (j + 1) / wave.segments;
                        const double xc = wave.start.x() + wave.length * (j + 0.5) / wave.segments;
                        const double yc = wave.start.y() + (j % 2 == 0 ? wave.amplitude : -wave.amplitude);
                        path.quadTo(viewPointFromPage(pageIndex, {xc, yc}), viewPointFromPage(pageIndex, {x1, wave.start.y()}));
                    }
                    painter.setPen(QPen(color, 1.1 * scale_));
                    painter.setBrush(Qt::NoBrush);
                    painter.drawPath(path);
                    break;
                }
                default: break;
            }
        }
    }
}

void PDFDocumentView::paintSelection(QPainter& painter, int pageIndex) {
    // Search marks go first, so the selection's colour lies on top where a revealed match is also
    // selected.
    for (const auto& [page, range] : findMatches_) {
        if (page != pageIndex) continue;
        for (const QRectF& line : document_->text(pageIndex).selectionLineRects(range))
            painter.fillRect(viewRectFromPage(pageIndex, line), QColor(255, 214, 0, 110));
    }
    for (const auto& page : selection_) {
        if (page.pageIndex != pageIndex) continue;
        for (const auto& range : page.ranges) {
            for (const QRectF& line : document_->text(pageIndex).selectionLineRects(range))
                painter.fillRect(viewRectFromPage(pageIndex, line), withAlpha(palette::accent(), 0.28));
        }
    }
}

void PDFDocumentView::setSelection(pdf::PDFSelection selection) {
    selection_ = std::move(selection);
    // The keyboard's anchor and moving end belong to the selection being replaced.
    // extendSelectionByKey writes selection_ directly for this reason, as it has to keep them.
    keyAnchor_.reset();
    keyFocus_.reset();
    viewport()->update();
    selectionDidChange();
}

void PDFDocumentView::selectionDidChange() {
    // During a mouse selection its release decides; otherwise marking waits for the selection to settle.
    if (!pointerSelecting_) selectionTimer_.start();
}

std::optional<pdf::PDFSpeechStartPosition> PDFDocumentView::takeSpeechStartPosition(const QString& filePath) {
    if (QDir::cleanPath(filePath) != QDir::cleanPath(path_) || !document_) return std::nullopt;
    // A kept reading start is used up by one call. Without one the position comes from the
    // selection as it is now.
    auto position = capturedSpeechStart_;
    capturedSpeechStart_.reset();
    if (!position && document_) position = pdf::speechStartPosition(selection_, *document_);
    return position;
}

bool PDFDocumentView::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
            // The filter sits on the application and so sees events sent to objects that are not
            // widgets; this check makes the cast valid. Events are only observed and go on to
            // their receivers.
            if (watched->isWidgetType()) trackPointer(static_cast<QWidget*>(watched), static_cast<QMouseEvent*>(event));
            break;
        case QEvent::Wheel:
            // The scroll bars are part of the view too (the pages' own turns arrive in wheelEvent).
            if (watched == verticalScrollBar() || watched == horizontalScrollBar()) beginUserScroll();
            break;
        default: break;
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

void PDFDocumentView::trackPointer(QWidget* widget, QMouseEvent* event) {
    // Presses in other windows, menus and dialogs among them, neither keep nor drop a reading
    // start.
    if (widget->window() != window()) return;
    const bool onView = widget == this || isAncestorOf(widget);
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            if (event->button() != Qt::LeftButton) return;
            // The same press handed on to a parent widget is seen once (a double click's press and its
            // double-click event share their time).
            if (pointerSelecting_ && event->timestamp() == lastPointerPressTimestamp_ &&
                event->type() == lastPointerPressType_)
                return;
            if (!onView) {
                // A press elsewhere (a read-aloud button, say) keeps where the selection would start reading.
                if (event->type() == QEvent::MouseButtonPress && document_)
                    capturedSpeechStart_ = pdf::speechStartPosition(selection_, *document_);
                return;
            }
            lastPointerPressTimestamp_ = event->timestamp();
            lastPointerPressType_ = event->type();
            capturedSpeechStart_.reset();
            // Only a press on the pages selects text: dragging a scroll bar or a sticky note must not mark
            // (and so toggle off) the selection that stays after the last marking.
            pointerSelecting_ = false;
            const bool onPages = widget == viewport() || viewport()->isAncestorOf(widget);
            // A press on a note starts a note drag or opens the note, so its release must not mark
            // text.
            if (!onPages || (widget == viewport() && noteAt(event->position().toPoint(), true))) return;
            pointerSelecting_ = true;
            // Taken before mousePressEvent clears the selection, since the application's filter
            // runs first. A click that clears a selection thus counts as a change, and the forced
            // run that follows, finding no text, resets lastAutoAppliedSignature_.
            pointerSelectionStartSignature_ = selectionSignature();
            pointerSelectionMoved_ = false;
            pointerSelectionDoubleClick_ = event->type() == QEvent::MouseButtonDblClick;
            return;
        }
        case QEvent::MouseMove:
            if (pointerSelecting_ && (event->buttons() & Qt::LeftButton)) pointerSelectionMoved_ = true;
            return;
        case QEvent::MouseButtonRelease: {
            if (!pointerSelecting_ || event->button() != Qt::LeftButton) return;
            const QString signature = selectionSignature();
            const bool unchanged = !pointerSelectionMoved_ && !pointerSelectionDoubleClick_ &&
                                   signature == pointerSelectionStartSignature_;
            // Reset before the queued call, so selection changes from here on use the timer again.
            pointerSelecting_ = pointerSelectionMoved_ = pointerSelectionDoubleClick_ = false;
            if (unchanged) return;
            // After the view has finished its own handling of the release.
            QMetaObject::invokeMethod(this, [self = QPointer<PDFDocumentView>(this)] {
                if (self) self->applyMarkupToSelection(true);
            }, Qt::QueuedConnection);
            return;
        }
        default: return;
    }
}

QString PDFDocumentView::selectionSignature() const {
    QString signature;
    for (const auto& page : selection_) {
        // Page 2 with 5 characters from offset 10 gives "2:10+5,|". Equal selections give equal
        // texts, which is all the comparisons need.
        signature += QStringLiteral("%1:").arg(page.pageIndex);
        for (const auto& range : page.ranges) signature += QStringLiteral("%1+%2,").arg(range.location).arg(range.length);
        signature += u'|';
    }
    return signature;
}

void PDFDocumentView::keyPressEvent(QKeyEvent* event) {
    if ((event->modifiers() & Qt::ShiftModifier) && extendSelectionByKey(event->key())) {
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

bool PDFDocumentView::extendSelectionByKey(int key) {
    // False passes the key on to the scroll area's own handling.
    if (!document_ || selection_.empty()) return false;
    if (key != Qt::Key_Left && key != Qt::Key_Right && key != Qt::Key_Up && key != Qt::Key_Down) return false;
    if (!keyAnchor_ || !keyFocus_) {
        // From a selection made otherwise: its start stays, its end moves.
        const auto& first = selection_.front();
        const auto& last = selection_.back();
        if (first.ranges.empty() || last.ranges.empty()) return false;
        keyAnchor_ = std::make_pair(first.pageIndex, first.ranges.front().location);
        // The moving end names the last selected character itself, while a range's end() is one
        // past it.
        keyFocus_ = std::make_pair(last.pageIndex, last.ranges.back().end() - 1);
    }
    auto [page, index] = *keyFocus_;
    const auto& text = document_->text(page);
    const int length = static_cast<int>(text.text().size());
    if (key == Qt::Key_Left || key == Qt::Key_Right) {
        index += key == Qt::Key_Right ? 1 : -1;
        // Right at the last character goes to the first one of the next page, Left at the first
        // character to the last one of the previous page. At the document's ends the clamp below
        // holds the index.
        if (index >= length && page + 1 < pageCount()) {
            ++page;
            index = 0;
        } else if (index < 0 && page > 0) {
            --page;
            index = static_cast<int>(document_->text(page).text().size()) - 1;
        }
        index = std::clamp(index, 0, std::max(0, static_cast<int>(document_->text(page).text().size()) - 1));
    } else {
        // The character of the next or previous line nearest below or above the moving end.
        const QRectF at = text.glyphRect(index);
        const int line = text.lineOf(index);
        const int wanted = line + (key == Qt::Key_Down ? 1 : -1);
        std::optional<int> best;
        double distance = 0;
        for (int i = 0; i < length; ++i) {
            // Characters without an area, such as line breaks may be, are no target for moving up
            // or down.
            if (text.lineOf(i) != wanted || text.glyphRect(i).isEmpty()) continue;
            const double d = std::abs(text.glyphRect(i).center().x() - at.center().x());
            if (!best || d < distance) {
                best = i;
                distance = d;
            }
        }
        if (!best) return true;  // no such line on this page: the selection stays
        index = *best;
    }
    const auto anchor = *keyAnchor_;
    const std::pair<int, int> focus{page, index};
    pdf::PDFSelection selection;
    // Pairs compare by page first and then by character, so this puts the two ends in reading
    // order whichever way the selection grew. The names refer to the two constants above, which
    // outlive the loop.
    const auto [from, to] = std::minmax(anchor, focus);
    for (int p = from.first; p <= to.first; ++p) {
        const int pageLength = static_cast<int>(document_->text(p).text().size());
        const int start = p == from.first ? from.second : 0;
        // Both ends are included. From character 5 back to 2 on one page, start is 2 and end is 6,
        // which makes 4 characters; pages in between are taken whole.
        const int end = p == to.first ? to.second + 1 : pageLength;
        if (end > start) selection.push_back({p, {{start, end - start}}});
    }
    // Assigned directly, because setSelection would clear the anchor and the moving end that the
    // next key press needs.
    selection_ = std::move(selection);
    keyAnchor_ = anchor;
    keyFocus_ = focus;
    viewport()->update();
    selectionDidChange();
    return true;
}

bool PDFDocumentView::selectionHasText() const {
    if (!document_ || selection_.empty()) return false;
    for (const auto& page : selection_)
        for (const auto& range : page.ranges)
            if (!document_->text(page.pageIndex).text().mid(range.location, range.length).trimmed().isEmpty()) return true;
    return false;
}

// Marks the selection with each active tool. The timer calls it with force false, which skips a
// selection marked before; a mouse release calls it with force true and marks it again, even with
// an unchanged signature.
void PDFDocumentView::applyMarkupToSelection(bool force) {
    if (!selectionHasText()) {
        // With the selection gone, the same passage can be marked again when it is selected anew.
        lastAutoAppliedSignature_.reset();
        return;
    }
    // Markup mode off: nothing to do. The tools apply in the order highlight, underline, strike-out.
    std::vector<pdf::PDFMarkupTool> tools;
    for (const auto tool : {pdf::PDFMarkupTool::highlight, pdf::PDFMarkupTool::underline, pdf::PDFMarkupTool::strikeOut})
        if (markupTools_.count(tool)) tools.push_back(tool);
    if (tools.empty()) return;
    const QString signature = selectionSignature();
    if (force) {
        selectionTimer_.stop();
    } else if (signature == lastAutoAppliedSignature_) {
        return;  // this selection has been marked already
    }
    // Recorded before writing, so a marking that fails is not repeated by the timer for the same
    // selection.
    lastAutoAppliedSignature_ = signature;
    bool failed = false;
    for (const auto tool : tools) {
        // A tool that marks nothing stops the ones after it.
        if (!document_ || selection_.empty() || !writeMarkup(tool, std::nullopt, false)) {
            failed = true;
            break;
        }
    }
    if (failed) emit markupSaveFailed();
    postMarkupChanged();  // once for the whole marking; the selection stays
}

void PDFDocumentView::updateDragSelection(QPoint viewportPoint) {
    if (!dragAnchor_ || !document_) return;
    const auto at = pagePointAt(viewportPoint);
    if (!at) return;
    const auto [anchorPage, anchorChar] = *dragAnchor_;
    const auto index = document_->text(at->first).characterIndexAt(at->second);
    if (!index) return;
    pdf::PDFSelection selection;
    auto addRange = [&](int page, int from, int to) {
        if (to > from) selection.push_back({page, {{from, to - from}}});
    };
    if (at->first == anchorPage) {
        // Both characters belong to the selection, hence the + 1. Dragging from character 8 back
        // to 3 gives a start of 3 and a length of 6.
        addRange(anchorPage, std::min(anchorChar, *index), std::max(anchorChar, *index) + 1);
    } else {
        // The ends are put in page order so the loop counts upwards: the first page runs from its
        // character to its end, the last from its start to its character, and those between are
        // whole.
        const bool forward = at->first > anchorPage;
        const int firstPage = forward ? anchorPage : at->first;
        const int lastPage = forward ? at->first : anchorPage;
        const int firstChar = forward ? anchorChar : *index;
        const int lastChar = forward ? *index : anchorChar;
        for (int p = firstPage; p <= lastPage; ++p) {
            const int length = static_cast<int>(document_->text(p).text().size());
            addRange(p, p == firstPage ? firstChar : 0, p == lastPage ? lastChar + 1 : length);
        }
    }
    setSelection(std::move(selection));
}

void PDFDocumentView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !document_) return QAbstractScrollArea::mousePressEvent(event);
    setFocus();
    dragAnchor_.reset();
    pointerMoved_ = false;
    pointerDoubleClick_ = false;
    if (event->modifiers() & Qt::ControlModifier) {
        // A left click with Control held opens the same menu as a right click, through a context
        // menu event built by hand.
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, event->position().toPoint(), event->globalPosition().toPoint());
        contextMenuEvent(&menuEvent);
        return;
    }
    if (const auto hit = noteAt(event->position().toPoint(), true)) {
        if (notes_->onInteraction) notes_->onInteraction();
        draggedNote_ = hit->second;
        draggedNotePage_ = hit->first;
        initialNoteBounds_ = hit->second->bounds;
        // The distance from the note's corner to the pointer, in page points. Subtracting it
        // during the drag keeps the note from jumping to the pointer.
        dragOffset_ = pagePointFromView(hit->first, event->position()) - hit->second->bounds.topLeft();
        noteMoved_ = false;
        return;
    }
    if (notes_->isEditing()) {
        notes_->endEditing();
    } else {
        notes_->closeEditor();
    }
    setSelection({});
    pressPoint_ = event->position().toPoint();
    const auto at = pagePointAt(event->position().toPoint());
    if (!at) return;
    // A drag may start beside the text (in a margin, between lines or words): it anchors at the nearest
    // character, so selecting a line from its left edge works. A click that does not move selects nothing.
    if (const auto index = document_->text(at->first).characterIndexAt(at->second))
        dragAnchor_ = std::make_pair(at->first, *index);
}

void PDFDocumentView::mouseMoveEvent(QMouseEvent* event) {
    if (draggedNote_ && (event->buttons() & Qt::LeftButton)) {
        // The note follows the pointer and stays on its page.
        const QPointF p = pagePointFromView(draggedNotePage_, event->position());
        const QSizeF page = document_->page(draggedNotePage_).size;
        const QSizeF size = draggedNote_->bounds.size();
        // On a page 612 wide a note 24 wide can go from x = 0 to x = 588.
        const double x = std::min(page.width() - size.width(), std::max(0.0, p.x() - dragOffset_.x()));
        const double y = std::min(page.height() - size.height(), std::max(0.0, p.y() - dragOffset_.y()));
        if (!noteMoved_) {
            // Division by the scale turns 3 view pixels into page points, so the dead zone feels
            // the same at each zoom. Once the note has moved it is no longer checked, and the note
            // can return to its place.
            if (std::hypot(x - initialNoteBounds_.x(), y - initialNoteBounds_.y()) <= 3 / scale_) return;
            notes_->closeEditor();
        }
        noteMoved_ = true;
        // The annotation itself is changed during the drag; initialNoteBounds_ keeps the old place
        // for recordChange at the release.
        draggedNote_->bounds = QRectF(QPointF(x, y), size);
        viewport()->update();
        return;
    }
    if (dragAnchor_ && (event->buttons() & Qt::LeftButton)) {
        // A hand that shakes during a click (to clear the selection beside the text, say) selects nothing:
        // the drag begins once the pointer has gone the desktop's drag distance.
        if (!pointerMoved_ && (event->position().toPoint() - pressPoint_).manhattanLength() < QApplication::startDragDistance())
            return;
        pointerMoved_ = true;
        updateDragSelection(event->position().toPoint());
    }
}

void PDFDocumentView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !document_ || noteAt(event->position().toPoint()))
        return QAbstractScrollArea::mouseDoubleClickEvent(event);
    // The word under the pointer becomes the selection; the release marks it in markup mode.
    dragAnchor_.reset();
    pointerDoubleClick_ = true;
    const auto at = pagePointAt(event->position().toPoint());
    if (!at) return;
    const auto& text = document_->text(at->first);
    const auto index = text.characterIndexAt(at->second, false);
    if (!index) return;
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text.text());
    words.setPosition(*index);
    // When the character already begins a word, going back would select the word before it.
    const int start = words.isAtBoundary() ? *index : static_cast<int>(words.toPreviousBoundary());
    words.setPosition(start);
    const int end = static_cast<int>(words.toNextBoundary());
    // Turns down a failed search, which gives -1, and a double click on blank space, so the
    // selection stays empty.
    if (start < 0 || end <= start || text.text().mid(start, end - start).trimmed().isEmpty()) return;
    setSelection({{at->first, {{start, end - start}}}});
}

void PDFDocumentView::mouseReleaseEvent(QMouseEvent* event) {
    if (draggedNote_ && event->button() == Qt::LeftButton) {
        // Moved out of the member first, so the drag is over before the controller is called.
        const auto note = std::move(draggedNote_);
        draggedNote_.reset();
        if (noteMoved_) {
            notes_->recordChange(note, initialNoteBounds_, false);
        } else {
            notes_->activate(note);
        }
        return;
    }
    if (event->button() != Qt::LeftButton || (!dragAnchor_ && !pointerDoubleClick_)) return QAbstractScrollArea::mouseReleaseEvent(event);
    // A click that neither moved nor was a double click selects and marks nothing.
    if (dragAnchor_ && pointerMoved_) updateDragSelection(event->position().toPoint());
    dragAnchor_.reset();
    // The pointer tracking marks the finished selection in markup mode, after this handler.
    pointerMoved_ = pointerDoubleClick_ = false;
}

bool PDFDocumentView::applyMarkup(pdf::PDFMarkupTool tool, std::optional<pdf::PDFMarkupColor> colorOverride, bool anyUnderline) {
    const bool changed = writeMarkup(tool, colorOverride, anyUnderline);
    // Sent directly, before the caller gets its result; applyMarkupAction and the marking after a
    // selection send it through the event queue instead.
    if (changed) emit markupChanged();
    return changed;
}

bool PDFDocumentView::applyMarkupAction(pdf::PDFMarkupTool tool, std::optional<pdf::PDFMarkupColor> colorOverride,
                                        bool anyUnderline) {
    // False means only that there was no text to mark. A marking that fails still returns true,
    // and the failure is told by a signal.
    if (!selectionHasText()) return false;
    if (writeMarkup(tool, colorOverride, anyUnderline)) {
        setSelection({});
        postMarkupChanged();
    } else {
        emit markupSaveFailed();
    }
    return true;
}

void PDFDocumentView::postMarkupChanged() {
    QMetaObject::invokeMethod(this, [self = QPointer<PDFDocumentView>(this)] {
        if (self) emit self->markupChanged();
    }, Qt::QueuedConnection);
}

std::function<void()> PDFDocumentView::saveFailureReport() {
    // The report may be called after the view is gone, so it holds a QPointer and its own copy of
    // the fallback, as set when the save was started.
    return [self = QPointer<PDFDocumentView>(this), fallback = saveFailureFallback_] {
        if (self) emit self->markupSaveFailed();
        else if (fallback) fallback();
    };
}

bool PDFDocumentView::writeMarkup(pdf::PDFMarkupTool tool, std::optional<pdf::PDFMarkupColor> colorOverride, bool anyUnderline) {
    if (!document_ || selection_.empty()) return false;
    // A colour given by the caller wins over the one preferred for the tool.
    const pdf::PDFMarkupColor color = colorOverride.value_or(preferences_.color(tool));
    auto& queue = persistence_ ? *persistence_ : pdf::PDFMarkupPersistence::shared();
    const bool changed = pdf::PDFTextMarkupWriter::apply(tool, color, preferences_.underlineStyle, selection_, *document_,
                                                         path_, anyUnderline, saveFailureReport(), queue);
    if (changed) viewport()->update();
    return changed;
}

int PDFDocumentView::clearMarkup(pdf::PDFAnnotationCategory category, std::optional<pdf::PDFMarkupColor> color) {
    if (!document_) return 0;
    // The steps up to the clearing drop whatever could touch annotations about to go: a marking
    // still waiting, an open note editor and the selection.
    selectionTimer_.stop();
    notes_->closeEditor();
    setSelection({});
    auto& queue = persistence_ ? *persistence_ : pdf::PDFMarkupPersistence::shared();
    const int count = pdf::PDFTextMarkupWriter::clear(category, color, *document_, path_, saveFailureReport(), queue);
    // When nothing matched there is neither a repaint nor a signal, and the caller learns it from
    // the count of 0.
    if (count > 0) {
        viewport()->update();
        postMarkupChanged();
    }
    return count;
}

void PDFDocumentView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = nullptr;
    // A note under the pointer wins over selected text, and a note that is currently hidden counts
    // as well.
    if (const auto hit = noteAt(event->pos(), true)) {
        menu = notes_->noteMenu(hit->second, this);
    } else if (!selection_.empty()) {
        QString selected;
        for (const auto& page : selection_)
            for (const auto& range : page.ranges) selected += document_->text(page.pageIndex).text().mid(range.location, range.length);
        if (!selected.trimmed().isEmpty()) {
            menu = new QMenu(this);
            menu->setObjectName("pdf.textMenu");
            auto* copy = menu->addAction(QString::fromStdString(L10n::localizedString("复制", L10n::currentLanguageCode())));
            copy->setObjectName("pdf.textMenu.copy");
            // The text is captured as the menu opens, so copying gives that text even if the
            // selection changes before the click.
            connect(copy, &QAction::triggered, this, [selected] { QApplication::clipboard()->setText(selected); });
        }
    }
    // Accepted even without a menu, so that no parent widget offers its own for a click on the
    // pages.
    event->accept();
    if (!menu) return;
    if (notes_->onInteraction) notes_->onInteraction();
    // The menu is not waited for; popup returns at once and the menu deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void PDFDocumentView::beginUserScroll() {
    // A wheel turn over the view: no following until 0.25 s after the last one.
    speechAnimator_->stop(false);
    speechAutoScrolling_ = false;
    speechUserScrolling_ = true;
    // Each turn starts the 0.25 s anew. When they run out, the timer's handler lets following
    // resume.
    speechUserScrollTimer_.start();
}

void PDFDocumentView::wheelEvent(QWheelEvent* event) {
    // Comes before the zoom check, because a zoom by wheel must also stop the following for a
    // moment; otherwise the view would be pulled back to the spoken line.
    beginUserScroll();
    if (event->modifiers() & Qt::ControlModifier) {
        // The two factors are inverses, so a turn up and a turn down return to the same zoom as
        // long as neither meets a limit.
        const double factor = event->angleDelta().y() > 0 ? 1.1 : 1 / 1.1;
        setScaleFactor(scale_ * factor);
        event->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

}  // namespace tessaril::ui
