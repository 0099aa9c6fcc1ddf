/*
 * Shows Word and Pages documents as PDF pages with an outline sidebar and a zoom row. A worker
 * converts the document, with the PDF or picture inside a Pages package as the second choice, and
 * hands one Outcome to finish() on the interface thread, which picks the PDF view, the zoomable
 * picture or the fallback message. Changes of outline, size and sidebar end in layoutParts(),
 * which places the parts and then applies the zoom, since the fitted zoom depends on the width. A
 * stop token and a generation counter keep results of an earlier file away from the one now shown.
 */
#include "ui/previews/WordPreview.hpp"

#include "ui/previews/QuickLookPreviewPDF.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWheelEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <QUuid>

#include <poppler-qt6.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>

#include "app/shell/AppShellState.hpp"
#include "extraction/ContentHash.hpp"
#include "extraction/OfficeConverter.hpp"
#include "extraction/PackagePreview.hpp"
#include "localization/L10n.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Errors.hpp"
#include "platform/PrivateFolders.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/ZoomControls.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "pdf/PDFMarkupDocument.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "ui/previews/ContentPreview.hpp"
#include "ui/previews/PreviewCommon.hpp"

namespace tessaril::ui::previews {

namespace {

// Walks the tree depth first, so a heading comes before its children and the list reads in
// document order. An item without a title or a usable page is left out, but its children are still
// visited, one level deeper than the item would have been.
void flattenInto(const QVector<Poppler::OutlineItem>& items, int depth, std::vector<WordOutlineEntry>& out) {
    for (const Poppler::OutlineItem& item : items) {
        const QString title = item.name().trimmed();
        // A go-to into another file names a page there, not one of this document.
        const auto destination = item.externalFileName().isEmpty() ? item.destination() : nullptr;
        if (!title.isEmpty() && destination && destination->pageNumber() >= 1) {
            WordOutlineEntry entry;
            // The ID is the entry's position in the whole list, which is why the recursion shares
            // one output vector.
            entry.id = static_cast<int>(out.size());
            entry.title = title.toStdString();
            entry.depth = depth;
            // Poppler counts pages from 1, the views here from 0.
            entry.pageIndex = destination->pageNumber() - 1;
            // The top is a fraction of the page height measured from the upper edge. Without it
            // the entry leads to the page as a whole.
            if (destination->isChangeTop()) entry.pageTop = std::clamp(destination->top(), 0.0, 1.0);
            out.push_back(std::move(entry));
        }
        if (item.hasChildren()) flattenInto(item.children(), depth + 1, out);
    }
}

// Marks the "没有可显示的大纲" row of the outline list.
constexpr int kOutlineNoticeRole = Qt::UserRole + 2;
// The outline's items stand 1 point apart; the list ends 14 points below its last item.
constexpr int kOutlineItemGap = 1;
constexpr int kOutlineBottomPadding = 14;

// A label in the secondary text colour of the appearance shown at paint time (the page indicator).
class SecondaryTextLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette::secondaryText());
        painter.drawText(contentsRect(), static_cast<int>(alignment()), text());
    }
};

// The outline sidebar's divider: a hairline with a 9-point handle that resizes the list.
class OutlineDivider : public QWidget {
public:
    // The divider holds no width of its own: it asks for the shown width when a drag begins and
    // reports the width wanted. Keeping that within limits is left to setOutlineWidth().
    OutlineDivider(std::function<int()> width, std::function<void(int)> resize, QWidget* parent)
        : QWidget(parent), width_(std::move(width)), resize_(std::move(resize)) {
        setObjectName("word.outlineDivider");
        retranslateOnLanguageChange(this, [this] { setAccessibleName(previewText("调整大纲宽度")); });
        setCursor(Qt::SizeHorCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // With the handle 9 points wide the line falls on its fifth point, x = 4. layoutParts()
        // puts the handle 4 points left of the sidebar's edge, so the line stands exactly on that
        // edge.
        QPainter(this).fillRect(QRect(width() / 2, 0, 1, height()), palette::separatorColor());
    }
    void mousePressEvent(QMouseEvent* event) override {
        // Taken in global coordinates, because the divider moves under the pointer while it is
        // dragged and local positions would shift with it.
        start_ = event->globalPosition().x();
        dragging_ = false;
        startWidth_ = width_();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!start_) return;
        const double moved = event->globalPosition().x() - *start_;
        // The drag begins 2 points out; from then on every move counts, also one back near the start.
        if (!dragging_ && std::abs(moved) < 2) return;
        dragging_ = true;
        // Measured from the width at the press, not from the last move, so rounding and limits do
        // not add up. A drag from 500 to 530 on a sidebar 240 wide asks for 270.
        resize_(startWidth_ + static_cast<int>(moved));
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        start_.reset();
        dragging_ = false;
    }

private:
    std::function<int()> width_;
    std::function<void(int)> resize_;
    std::optional<double> start_;
    bool dragging_ = false;
    int startWidth_ = 0;
};

// The outline's rows, coloured at paint time: the header and notice in the secondary colour, the selected
// heading in the accent colour, indented by depth.
class OutlineRowDelegate : public QStyledItemDelegate {
public:
    // The selection is asked for through a callback at each paint, so changing it takes no more
    // than a repaint of the list.
    OutlineRowDelegate(std::function<std::optional<int>()> selected, QObject* parent)
        : QStyledItemDelegate(parent), selected_(std::move(selected)) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QString title = index.data(Qt::DisplayRole).toString();
        if (title.isEmpty()) return;  // the padding below the last row
        painter->save();
        // Each item ends in the 1-point gap that separates it from the next.
        const QRect content = option.rect.adjusted(0, 0, 0, -kOutlineItemGap);
        const QVariant id = index.data(Qt::UserRole);
        // The header and the notice carry no ID, so they get no highlight under the pointer.
        const bool hovered = id.isValid() && (option.state & QStyle::State_MouseOver);
        if (hovered) {
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(palette::withOpacity(palette::primaryText(), 0.1));
            painter->drawRoundedRect(QRectF(content).adjusted(10, 0, -7, 0), 7, 7);
        }
        QColor color = palette::secondaryText();
        // The header "大纲" is set smaller than the rows and the notice below it, with room above and below.
        const bool header = !id.isValid() && !index.data(kOutlineNoticeRole).toBool();
        QFont font = uiFont(header ? 12 : 13);
        // The 15 above and 10 below match the header's height set in fillOutlineList(); changing
        // one without the other cuts the text or moves it off centre.
        QRect text = header ? content.adjusted(14, 15, -14 - 7, -10) : content.adjusted(14, 0, -14 - 7, 0);
        if (id.isValid()) {
            const auto selected = selected_();
            color = selected && *selected == id.toInt() ? palette::accent() : palette::primaryText();
            text = content.adjusted(10 + index.data(Qt::UserRole + 1).toInt(), 0, -12 - 7, 0);
        }
        painter->setFont(font);
        painter->setPen(color);
        painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                          QFontMetrics(font).elidedText(title, Qt::ElideRight, text.width()));
        painter->restore();
    }

private:
    std::function<std::optional<int>()> selected_;
};

}  // namespace

// Loads the PDF separately from the one on screen. A file that cannot be read or is locked gives
// an empty list, which callers cannot tell from a document without headings.
std::vector<WordOutlineEntry> flattenPDFOutline(const std::filesystem::path& pdf) {
    std::vector<WordOutlineEntry> entries;
    const auto document = Poppler::Document::load(QString::fromStdString(pdf.string()));
    if (!document || document->isLocked()) return entries;
    flattenInto(document->outline(), 0, entries);
    return entries;
}

std::filesystem::path pagesEmbeddedPDF(const std::filesystem::path& url, const std::stop_token& stop) {
    using Failure = extraction::WordPDFPreviewConverter::Failure;
    const auto folder = extraction::WordPDFPreviewConverter::cacheFolder("PagesSystemPDFPreviews");
    platform::makePrivateFolder(folder, platform::appCacheRoot());
    // Named by the document's content, so an unchanged document finds its copy again. The copies stay.
    const auto target = folder / (extraction::fileSHA256Hex(url, stop) + ".pdf");
    // A copy counts only if it opens and has a page; a damaged one is made again and replaced. The
    // error_code form treats a failed lookup as a missing copy instead of throwing.
    if (std::error_code ignored; std::filesystem::exists(target, ignored))
        if (const auto cached = Poppler::Document::load(QString::fromStdString(target.string())); cached && cached->numPages() >= 1)
            return target;
    platform::throwIfCancelled(stop);
    const std::string bytes = pdfFromQuickLookPreview(
        [&url](const std::string& name) { return extraction::readPackageEntry(url, "QuickLook/" + name, 256ull * 1024 * 1024); },
        stop);
    // The bytes are opened before they are written, so a preview that is no readable PDF, or is
    // locked or empty, leaves nothing in the cache.
    const auto document = Poppler::Document::loadFromData(QByteArray::fromStdString(bytes));
    if (!document || document->isLocked() || document->numPages() < 1) throw Failure(Failure::Case::conversionFailed);
    platform::writeFileAtomically(target, bytes, platform::privateFileMode);
    return target;
}

std::filesystem::path pagesPreviewPDF(const std::filesystem::path& url, const std::stop_token& stop) {
    // Stands outside the try block, so an unreadable file is reported as such and does not set off
    // the second way of getting a PDF.
    if (::access(url.c_str(), R_OK) != 0) throw std::system_error(ENOENT, std::generic_category(), url.string());
    try {
        // A cancelled conversion may leave by an exception too; the check in the handler keeps it
        // from starting the fallback after all.
        return extraction::WordPDFPreviewConverter::convertedPDF(url, "PagesLibreOfficePreviews", "pdf:writer_pdf_Export", stop);
    } catch (const std::exception&) {
        // The converter's failure gives way to the package's own PDF (and its error).
        platform::throwIfCancelled(stop);
        return pagesEmbeddedPDF(url, stop);
    }
}

// MARK: Pages system preview

PagesSystemPreview::PagesSystemPreview(QImage picture, QWidget* parent) : QAbstractScrollArea(parent), picture_(std::move(picture)) {
    setObjectName("pages.systemPreview");
    setFrameShape(QFrame::NoFrame);
    viewport()->setAttribute(Qt::WA_AcceptTouchEvents);
    horizontalScrollBar()->setSingleStep(24);
    verticalScrollBar()->setSingleStep(24);
}

void PagesSystemPreview::setZoom(double zoom) {
    // Also ends the round trip in which applyZoom() hands back a zoom that is already set.
    if (std::abs(zoom - zoom_) < 1e-9) return;
    // The point at the centre of the view stays there.
    const QSizeF before = pictureSize();
    // The centre is measured in the scrolled content and scaled with the picture. In a view 800
    // wide at scroll 0, a picture growing from 784 to 1568 moves the centre from 400 to 800, so
    // the bar goes to 400.
    const QPointF centre(horizontalScrollBar()->value() + viewport()->width() / 2.0, verticalScrollBar()->value() + viewport()->height() / 2.0);
    zoom_ = zoom;
    // The ranges have to grow before the bars are set, since a scroll bar cuts a value down to its
    // current range.
    updateScrollRanges();
    const QSizeF after = pictureSize();
    if (before.width() > 0 && before.height() > 0) {
        horizontalScrollBar()->setValue(static_cast<int>(centre.x() * after.width() / before.width() - viewport()->width() / 2.0));
        verticalScrollBar()->setValue(static_cast<int>(centre.y() * after.height() / before.height() - viewport()->height() / 2.0));
    }
    viewport()->update();
}

// Zoom 1 means fitted into the view with 8 points free on each side, enlarging small pictures too.
// A 600×800 picture in an 816×616 view has 800×600 to fill and becomes 450×600; at zoom 2 it is
// 900×1200.
QSizeF PagesSystemPreview::pictureSize() const {
    if (picture_.isNull()) return {};
    const QSizeF area(std::max(viewport()->width() - 16, 1), std::max(viewport()->height() - 16, 1));
    return QSizeF(picture_.size()).scaled(area, Qt::KeepAspectRatio) * zoom_;
}

// The content is at least as large as the view, which centres a small picture: 450×600 in an
// 816×616 view lies at (183, 8). A larger one keeps its 8-point margin and moves with the scroll
// bars.
QRectF PagesSystemPreview::pictureRect() const {
    const QSizeF size = pictureSize();
    const double contentWidth = std::max(size.width() + 16, double(viewport()->width()));
    const double contentHeight = std::max(size.height() + 16, double(viewport()->height()));
    return QRectF((contentWidth - size.width()) / 2 - horizontalScrollBar()->value(),
                  (contentHeight - size.height()) / 2 - verticalScrollBar()->value(), size.width(), size.height());
}

// Has to run after each change of zoom or view size, because pictureSize() depends on both. For
// 900×1200 in an 816×616 view the bars reach 916 − 816 = 100 and 1216 − 616 = 600.
void PagesSystemPreview::updateScrollRanges() {
    const QSizeF size = pictureSize();
    // Nothing to scroll until the picture is larger than the view.
    const bool scrolls = zoom_ > 1;
    const QSize page = viewport()->size();
    horizontalScrollBar()->setRange(0, scrolls ? std::max(0, static_cast<int>(std::ceil(size.width() + 16)) - page.width()) : 0);
    verticalScrollBar()->setRange(0, scrolls ? std::max(0, static_cast<int>(std::ceil(size.height() + 16)) - page.height()) : 0);
    horizontalScrollBar()->setPageStep(page.width());
    verticalScrollBar()->setPageStep(page.height());
}

void PagesSystemPreview::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRanges();
}

void PagesSystemPreview::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), palette::themeChromeColor());
    if (picture_.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF target = pictureRect();
    // White lies under the picture, so transparent parts look like paper and not like the
    // surrounding colour.
    painter.fillRect(target, Qt::white);
    painter.drawImage(target, picture_);
}

// Handles the pinch and leaves other events to the base class. The new zoom is only reported; the
// owner stores it and passes it back through setZoom(), so the toolbar and the picture agree.
bool PagesSystemPreview::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        switch (gesture->gestureType()) {
            case Qt::BeginNativeGesture:
                pinchStartScale_.reset();
                pinchMagnification_ = 1.0;
                return true;
            case Qt::ZoomNativeGesture: {
                // The pinch scales the zoom it started from by its whole magnification so far.
                if (!pinchStartScale_) pinchStartScale_ = zoom_;
                // Each event brings the change since the last one, so the factors are multiplied:
                // two steps of 0.1 give 1.21, and a pinch begun at 1.5 reaches 1.815.
                pinchMagnification_ *= 1.0 + gesture->value();
                if (std::abs(pinchMagnification_ - 1.0) >= 0.01 && onScaleChanged)
                    onScaleChanged(std::clamp(*pinchStartScale_ * pinchMagnification_, 0.5, 4.0));
                return true;
            }
            case Qt::EndNativeGesture:
                // Cleared so that the next pinch starts from the zoom in force then.
                pinchStartScale_.reset();
                pinchMagnification_ = 1.0;
                return true;
            default: break;
        }
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void PagesSystemPreview::wheelEvent(QWheelEvent* event) {
    // Without Ctrl the wheel scrolls as usual.
    if (!(event->modifiers() & Qt::ControlModifier)) return QAbstractScrollArea::wheelEvent(event);
    event->accept();
    // The remainder is kept between events, and an event that yields no new zoom changes nothing.
    if (const auto wanted = wheelZoomStep(wheelRemainder_, event->angleDelta().y(), zoom_); wanted && onScaleChanged)
        onScaleChanged(*wanted);
}

// MARK: Fallback

OfficeFallbackMessage::OfficeFallbackMessage(const QString& text, QWidget* parent)
    : LineLimitedText(uiFont(11), palette::secondaryText(), 2, parent) {
    setText(text);
    setAccessibleName(text);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The text wraps, so its height depends on the width the layout gives it.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Looked up at each call, so the text follows a change of appearance; the colour given to the base
// constructor is fixed.
QColor OfficeFallbackMessage::textColour() const { return palette::secondaryText(); }

// Fills the space with the document's picture or, without one, with its icon and a title. Below
// either stands the bar with the message and the button that opens the default application.
OfficeFallbackView::OfficeFallbackView(const std::filesystem::path& url, bool contentPicture, const QString& message,
                                       QWidget* parent)
    : QWidget(parent), message_(message) {
    setObjectName("office.fallback");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (contentPicture) {
        column->addWidget(new ContentPreviewView(url, this), 1);
    } else {
        auto* empty = new QWidget(this);
        auto* stack = new QVBoxLayout(empty);
        stack->setSpacing(0);
        stack->addStretch();
        auto* icon = new SystemFileIconView(QString::fromStdString(url.filename().string()), url, 160, empty);
        icon->setFixedSize(160, 160);
        stack->addWidget(icon, 0, Qt::AlignHCenter);
        stack->addSpacing(16);
        auto* title = new QLabel(empty);
        title->setObjectName("office.fallback.title");
        retranslateOnLanguageChange(title, [title] { title->setText(previewText("无法预览文件内容")); });
        title->setFont(uiFont(13, QFont::DemiBold));  // the headline size
        stack->addWidget(title, 0, Qt::AlignHCenter);
        stack->addStretch();
        column->addWidget(empty, 1);
    }
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 16, 8);
    auto* text = new OfficeFallbackMessage(message, bar);
    text->setObjectName("office.fallback.message");
    row->addWidget(text, 1);
    KitButton* open = makeOpenDefaultButton("office.fallback.openDefault", url, bar);
    open->setLabelFont(uiFont(11));  // the whole bar is set in the small size
    row->addWidget(open);
    column->addWidget(bar);
}

OfficeFallbackView::OfficeFallbackView(const std::filesystem::path& url, bool contentPicture, MessageKey message, QWidget* parent)
    : OfficeFallbackView(url, contentPicture, previewText(message.key), parent) {
    // Found by the object name the other constructor gives it, so both places must use the same
    // name.
    auto* text = findChild<OfficeFallbackMessage*>("office.fallback.message");
    // The key is moved only after the delegated constructor has used it for the first text. The
    // spoken name is renewed along with the visible one.
    retranslateOnLanguageChange(this, [this, text, key = std::move(message.key)] {
        message_ = previewText(key);
        text->setText(message_);
        text->setAccessibleName(message_);
    });
}

void OfficeFallbackView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), palette::themeChromeColor()); }

// MARK: Word document view

WordDocumentView::WordDocumentView(AppShellState* shell, const std::filesystem::path& url, std::string itemID,
                                   WordDocumentSource source, QWidget* parent)
    : QWidget(parent), shell_(shell), url_(url), itemID_(std::move(itemID)), source_(source) {
    setObjectName("word.document");
    setAttribute(Qt::WA_OpaquePaintEvent);
    // A Word document shows its sidebar from the start and loses it if no outline is found. A
    // Pages document begins without one and gains it if there is an outline.
    showsOutline_ = source_ == WordDocumentSource::word;
    progress_ = makeLocalizedPreviewProgress(source_ == WordDocumentSource::pages ? "正在载入 Pages 文档…" : "正在载入 Word 文档…", this);
    sidebarMotion_.setEasingCurve(easeInOutCurve());
    connect(&sidebarMotion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        sidebarReveal_ = value.toDouble();
        layoutParts();
    });
    // One more layout once the motion has stopped: layoutParts() then takes the at-rest path,
    // which removes the fading and hides a sidebar that has gone out.
    connect(&sidebarMotion_, &QVariantAnimation::finished, this, [this] { layoutParts(); });
    start();
}

WordDocumentView::~WordDocumentView() {
    sidebarMotion_.stop();
    stop_.request_stop();  // the converter ends its process group
    // The worker may still be running, but it holds copies and no pointer to this view.
    // Disconnecting keeps its end from calling finish() on a view being destroyed.
    if (watcher_) watcher_->disconnect(this);
}

// Turns the same view to another document. The old work is stopped and cut off first, then the
// parts are deleted and all per-document state is reset before start() runs again.
void WordDocumentView::showFile(const std::filesystem::path& url, const std::string& itemID) {
    if (url == url_ && itemID == itemID_) return;
    sidebarMotion_.stop();
    stop_.request_stop();
    if (watcher_) {
        watcher_->disconnect(this);
        watcher_->deleteLater();
        watcher_ = nullptr;
    }
    // Queued calls and reports that belong to the previous document compare this number and give
    // up.
    ++generation_;
    for (QWidget* part : std::initializer_list<QWidget*>{progress_, fallback_, static_cast<QWidget*>(outlineList_), divider_, pdfView_,
                                                          systemPreview_, toolbar_})
        delete part;
    // The toggle, the page label and the zoom controls are children of the toolbar and were
    // deleted with it, so their pointers must be cleared too.
    progress_ = fallback_ = divider_ = toolbar_ = toggle_ = nullptr;
    outlineList_ = nullptr;
    pdfView_ = nullptr;
    systemPreview_ = nullptr;
    pageLabel_ = nullptr;
    zoomControls_ = nullptr;
    url_ = url;
    itemID_ = itemID;
    // A stop request cannot be taken back, so the next document needs a new source; with the old
    // one its work would count as cancelled from the start.
    stop_ = std::stop_source();
    loading_ = true;
    outline_.clear();
    bodyReady_ = false;
    quickLookAvailable_ = false;
    showsOutline_ = source_ == WordDocumentSource::word;
    selectedOutlineID_.reset();
    pageIndex_ = 0;
    manualZoom_.reset();
    errorMessage_.reset();
    // Stands in until finish() learns the width of the new document's first page.
    firstPageWidth_ = 595;
    progress_ = makeLocalizedPreviewProgress(source_ == WordDocumentSource::pages ? "正在载入 Pages 文档…" : "正在载入 Word 文档…", this);
    progress_->setGeometry(rect());
    progress_->show();
    start();
    update();
}

// Leaves 340 points for the pages as long as the sidebar can keep 150. With 240 wanted, a view 800
// wide gives 240, one of 500 gives 160 and one of 400 gives 150.
int WordDocumentView::sidebarWidth(int totalWidth, int outlineWidth) { return std::min(std::max(totalWidth - 340, 150), outlineWidth); }

// Fits the page into nine tenths of the width left after 48 points of margin, within 0.5 and 4. An
// area of 1000 and a page of 595 give 952 / 595 × 0.9 = 1.44; an area of 300 would give 0.38 and
// is raised to 0.5.
double WordDocumentView::fitZoom(double areaWidth, double pageWidth) {
    return std::min(std::max((areaWidth - 48) / std::max(pageWidth, 1.0) * 0.9, 0.5), 4.0);
}

// A zoom chosen by the user comes first, then 1 for the picture, which fits itself, then the fit
// to the page width.
double WordDocumentView::zoom() const {
    if (manualZoom_) return *manualZoom_;
    if (systemPreview_) return 1.0;
    // Uses the state the sidebar is heading for, not how far it has moved, so the pages take their
    // final zoom at once instead of being scaled at each step of the motion.
    const int area = showsOutline_ ? std::max(width() - (sidebarWidth(width(), outlineWidth_) + 1), 1) : std::max(width(), 1);
    return fitZoom(area, firstPageWidth_);
}

void WordDocumentView::start() {
    // The worker gets copies, because the view may change its file or be destroyed while the
    // conversion runs.
    const auto url = url_;
    const auto source = source_;
    const auto stop = stop_.get_token();
    watcher_ = new QFutureWatcher<Outcome>(this);
    // Connected before the future is set, so that a very quick end is not missed.
    connect(watcher_, &QFutureWatcher<Outcome>::finished, this, [this] { finish(watcher_->result()); });
    watcher_->setFuture(QtConcurrent::run([url, source, stop]() -> Outcome {
        Outcome outcome;
        try {
            std::filesystem::path pdf = source == WordDocumentSource::word
                                            ? extraction::WordPDFPreviewConverter::convertedPDF(url, "WordPreviews",
                                                                                                "pdf:writer_pdf_Export", stop)
                                            : pagesPreviewPDF(url, stop);
            const QString path = QString::fromStdString(pdf.string());
            const auto document = Poppler::Document::load(path);
            if (!document || document->numPages() < 1)
                throw extraction::WordPDFPreviewConverter::Failure(
                    extraction::WordPDFPreviewConverter::Failure::Case::conversionFailed);
            if (const auto page = document->page(0)) outcome.firstPageWidth = page->pageSizeF().width();
            // The PDF view reads its pages through this document: one it cannot read fails like the conversion.
            outcome.document.reset(pdf::PDFMarkupDocument::load(path).release());
            if (!outcome.document || outcome.document->pageCount() < 1)
                throw extraction::WordPDFPreviewConverter::Failure(
                    extraction::WordPDFPreviewConverter::Failure::Case::conversionFailed);
            // Set last: an outcome with a path therefore also has a document with at least one
            // page, and finish() takes a missing path as failure.
            outcome.pdf = pdf;
            return outcome;
        } catch (const std::exception& error) {
            // After a cancel the result is ignored by finish(), so no time is spent on a picture.
            if (stop.stop_requested()) return outcome;
            // Made here on the worker, so that the interface does not wait for it.
            outcome.contentPicture = contentPreviewImage(url);
            outcome.failure = outcome.contentPicture ? previewText("使用系统预览；若内容无法显示，请用默认应用打开。")
                                                     : QString::fromStdString(L10n::userMessage(error));
            return outcome;
        }
    }));
}

void WordDocumentView::finish(const Outcome& outcome) {
    // A result that arrives after a stop request must not touch the parts of the view.
    if (stop_.stop_requested()) return;
    loading_ = false;
    delete progress_;
    progress_ = nullptr;
    if (!outcome.pdf) {
        errorMessage_ = outcome.failure;
        // Set before showOutline() runs below, because fillOutlineList() reads it to decide on the
        // notice that there is no outline.
        quickLookAvailable_ = outcome.contentPicture.has_value();
        if (source_ == WordDocumentSource::pages && outcome.contentPicture) {
            // The package's own picture, zoomable, with the outline sidebar and the zoom row.
            systemPreview_ = new PagesSystemPreview(*outcome.contentPicture, this);
            systemPreview_->onScaleChanged = [this](double scale) {
                manualZoom_ = scale;
                applyZoom();
            };
            // The list has to exist before showOutline() can fill it.
            buildChrome();
            showOutline({});
            systemPreview_->show();
            layoutParts();
            return;
        }
        fallback_ = new OfficeFallbackView(url_, outcome.contentPicture.has_value(), outcome.failure, this);
        fallback_->setGeometry(rect());
        fallback_->show();
        return;
    }
    pdfView_ = new PDFDocumentView(this);
    pdfView_->setAutoScales(false);  // the toolbar's zoom holds
    pdfView_->setObjectName("word.pdf");
    // The worker's check does not guarantee that the view accepts the file. If it does not, the
    // view is removed and an outcome without a path goes through finish() again, which ends in the
    // fallback.
    if (!outcome.document || !pdfView_->openFile(QString::fromStdString(outcome.pdf->string()), outcome.document) ||
        pdfView_->pageCount() < 1) {
        delete pdfView_;
        pdfView_ = nullptr;
        Outcome failed;
        failed.failure = previewText("文档未能转换成可阅读的 PDF。原文件没有被修改，可用默认应用打开。");
        return finish(failed);
    }
    if (outcome.firstPageWidth > 0) firstPageWidth_ = std::max(outcome.firstPageWidth, 1.0);
    // A Pages document's outline is read before its pages show (a Word document's once they have shown).
    std::optional<std::vector<WordOutlineEntry>> pagesOutline;
    if (source_ != WordDocumentSource::word) pagesOutline = flattenPDFOutline(*outcome.pdf);
    const int pageCount = pdfView_->pageCount();
    if (shell_ && !itemID_.empty()) {
        // Read before pageChanged is connected, so the page saved from last time is in place
        // before the view can report its own.
        pageIndex_ = shell_->savedReadingPage(itemID_, pageCount).value_or(0);
        shell_->updateReadingProgress(itemID_, pageIndex_, pageCount);
    }
    connect(pdfView_, &PDFDocumentView::pageChanged, this, [this](int page) {
        // A repeat of the current page or a negative index neither writes progress nor redraws the
        // toolbar.
        if (page == pageIndex_ || page < 0) return;
        pageIndex_ = page;
        if (shell_ && !itemID_.empty() && pdfView_) shell_->updateReadingProgress(itemID_, page, pdfView_->pageCount());
        refreshToolbar();
    });
    // The view's own zoom reaches past this range: the clamped zoom is given back to it.
    pdfView_->setMinimumScaleFactor(0.5);
    connect(pdfView_, &PDFDocumentView::scaleChangedByUser, this, [this](double scale) {
        manualZoom_ = std::clamp(scale, 0.5, 4.0);
        applyZoom();
    });

    // A Word document's outline is read once the PDF view has reported its document, one turn of the event loop
    // later; a late report of an earlier load changes nothing.
    connect(pdfView_, &PDFDocumentView::documentReady, this, [this, pdf = *outcome.pdf, generation = generation_] {
        // Only the first report for this document counts, so a later one does not fill the outline
        // again and lose the selection.
        if (generation != generation_ || bodyReady_) return;
        bodyReady_ = true;
        // A Pages outline is already in the list by now; filling it again lets the notice appear
        // if it is empty.
        if (source_ != WordDocumentSource::word) return fillOutlineList();
        QPointer<WordDocumentView> self(this);
        QMetaObject::invokeMethod(
            this, [self, pdf, generation] { if (self && self->generation_ == generation) self->showOutline(flattenPDFOutline(pdf)); },
            Qt::QueuedConnection);
    });

    buildChrome();
    if (pagesOutline) {
        showOutline(std::move(*pagesOutline));
        // Follows showOutline(), which has just stored the entries; the layout below then uses the
        // new state.
        showsOutline_ = !outline_.empty();
    }
    pdfView_->show();
    layoutParts();
    // Comes last, when the view has its size and zoom, since both affect where a page lies.
    pdfView_->goToPage(pageIndex_);
}

// Builds the sidebar, the divider and the toolbar for either body, the PDF pages or the picture.
// It sets no positions; layoutParts() does that afterwards.
void WordDocumentView::buildChrome() {
    outlineList_ = new QListWidget(this);
    outlineList_->setObjectName("word.outline");
    outlineList_->setFrameShape(QFrame::NoFrame);
    outlineList_->setFont(uiFont(13));
    // The list's own selection is off: the chosen heading is held in selectedOutlineID_ and drawn
    // by the delegate.
    outlineList_->setSelectionMode(QAbstractItemView::NoSelection);
    outlineList_->setFocusPolicy(Qt::NoFocus);
    // Without tracking, the rows would not learn of the pointer until a button is pressed, and the
    // highlight would be missing.
    outlineList_->setMouseTracking(true);
    outlineList_->setAutoFillBackground(false);
    outlineList_->viewport()->setAutoFillBackground(false);
    outlineList_->setItemDelegate(new OutlineRowDelegate([this] { return selectedOutlineID_; }, outlineList_));
    connect(outlineList_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (item->data(Qt::UserRole).isValid()) selectOutlineEntry(item->data(Qt::UserRole).toInt());
    });
    // Hands over the width actually shown, not the stored wish, so that a drag in a narrow window
    // starts at the visible edge.
    divider_ = new OutlineDivider([this] { return sidebarWidth(width(), outlineWidth_); },
                                  [this](int wanted) { setOutlineWidth(wanted); }, this);

    toolbar_ = new QWidget(this);
    toolbar_->setObjectName("word.toolbar");
    auto* row = new QHBoxLayout(toolbar_);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(5);
    auto* toggle = new PresentationControlButton(
        "word.toggleOutline",
        [this](QPainter& painter, const QRectF& frame, const QColor& color) {
            paintPresentationThumbnailsGlyph(painter, frame, sidebarShown(), color);
        },
        toolbar_);
    connect(toggle, &QAbstractButton::clicked, this, [this] { toggleOutline(); });
    toggle_ = toggle;
    row->addWidget(toggle);
    // Holds the place of the separator in the row and draws nothing; the line is painted by this
    // view's paintEvent() at its position.
    auto* line = new QWidget(toolbar_);
    line->setFixedSize(9, 16);
    line->setObjectName("word.toolbar.separator");
    row->addWidget(line);
    pageLabel_ = new SecondaryTextLabel(toolbar_);
    pageLabel_->setObjectName("word.pageIndicator");
    pageLabel_->setFont(uiFont(11));
    row->addWidget(pageLabel_);
    row->addStretch(1);
    zoomControls_ = new DocumentZoomControls("word", toolbar_);
    zoomControls_->setZoomRange({0.5, 4.0});
    zoomControls_->onReset = [this] {
        // With no chosen zoom left, zoom() returns to the fitted one, which again follows the
        // window's width.
        manualZoom_.reset();
        applyZoom();
    };
    zoomControls_->onSetZoom = [this](double value) {
        manualZoom_ = value;
        applyZoom();
    };
    row->addWidget(zoomControls_);
    // The zoom row's titles, the outline's header and notice, the toggle's label and the page counter are set
    // again in a new language.
    retranslateOnLanguageChange(toolbar_, [this] {
        zoomControls_->setResetTitle(previewText("适应窗口"));
        zoomControls_->setZoomTitle(previewText("缩放画布"));
        fillOutlineList();
        refreshToolbar();
    });
    for (QWidget* part : {static_cast<QWidget*>(outlineList_), divider_, toolbar_}) part->show();
}

void WordDocumentView::showOutline(std::vector<WordOutlineEntry> entries) {
    outline_ = std::move(entries);
    // The IDs are positions in the list just replaced, so an old selection would mark an unrelated
    // heading.
    selectedOutlineID_.reset();
    fillOutlineList();
    if (source_ == WordDocumentSource::word && outline_.empty()) showsOutline_ = false;
    layoutParts();
}

// Rebuilds all rows: header, possibly a notice, the headings and a blank row at the end. It is
// also used for a change of language, so it leaves the selection alone.
void WordDocumentView::fillOutlineList() {
    if (!outlineList_) return;
    outlineList_->clear();
    auto* header = new QListWidgetItem(previewText("大纲"), outlineList_);
    header->setFlags(Qt::NoItemFlags);
    header->setSizeHint(QSize(0, 15 + QFontMetrics(uiFont(12)).lineSpacing() + 10 + kOutlineItemGap));
    // Saying there is no outline waits until the document is actually on screen.
    if (source_ == WordDocumentSource::pages && outline_.empty() && (bodyReady_ || quickLookAvailable_)) {
        auto* notice = new QListWidgetItem(previewText("没有可显示的大纲"), outlineList_);
        notice->setFlags(Qt::NoItemFlags);
        notice->setData(kOutlineNoticeRole, true);
        notice->setSizeHint(QSize(0, QFontMetrics(uiFont(13)).lineSpacing() + kOutlineItemGap));
    }
    for (const auto& entry : outline_) {
        auto* item = new QListWidgetItem(QString::fromStdString(entry.title), outlineList_);
        item->setData(Qt::UserRole, entry.id);
        item->setData(kOutlineIdentifierRole, QStringLiteral("word.outline.") + QString::number(entry.id));
        item->setData(Qt::AccessibleTextRole, QString::fromStdString(entry.title));
        item->setSizeHint(QSize(0, 33 + kOutlineItemGap));
        // Indented by depth (up to 8 levels) on top of the row's own inset.
        item->setData(Qt::UserRole + 1, std::min(entry.depth, 8) * 16 + 14);
    }
    auto* bottom = new QListWidgetItem(outlineList_);
    bottom->setFlags(Qt::NoItemFlags);
    // The row above already ends in a gap of 1 point, so 13 more make up the 14 below the last
    // item.
    bottom->setSizeHint(QSize(0, kOutlineBottomPadding - kOutlineItemGap));
}

void WordDocumentView::selectOutlineEntry(int id) {
    const auto found = std::find_if(outline_.begin(), outline_.end(), [id](const WordOutlineEntry& e) { return e.id == id; });
    // With the picture instead of pages there is no place to go to, so the choice is not recorded
    // either.
    if (found == outline_.end() || !pdfView_) return;
    selectedOutlineID_ = id;
    // The delegate reads the selection when it paints, so the rows have to be repainted by hand.
    outlineList_->viewport()->update();
    // A fresh request each time: choosing the same heading again goes back to it.
    PDFPageNavigationRequest request;
    request.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    request.pageIndex = found->pageIndex;
    if (found->pageTop && pdfView_->document() && found->pageIndex >= 0 && found->pageIndex < pdfView_->pageCount()) {
        // Page space counts up from the page's bottom edge.
        const double height = pdfView_->document()->page(found->pageIndex).size.height();
        // A heading a quarter down a page 842 high has the top 0.25 and lies at 842 × 0.75 =
        // 631.5.
        request.pagePoint = QPointF(0, height * (1 - *found->pageTop));
    }
    pdfView_->navigate(request);
}

void WordDocumentView::setOutlineWidth(int width) {
    const int most = this->width() - 340;
    // Stores the wish within 150 and 420 while keeping 340 points for the pages where possible. In
    // a view 900 wide a drag to 600 gives 420; in one of 500 a drag to 300 gives 160. Narrowing
    // the window later does not change the stored value, because sidebarWidth() limits it for
    // display only.
    outlineWidth_ = std::min(std::max(std::min(width, most), 150), 420);
    layoutParts();
}

void WordDocumentView::toggleOutline() {
    const bool moving = sidebarMotion_.state() == QAbstractAnimation::Running;
    // A toggle in mid-motion starts from where the sidebar is now, so it turns round without a
    // jump.
    const double from = moving ? sidebarReveal_ : (sidebarShown() ? 1.0 : 0.0);
    sidebarMotion_.stop();
    showsOutline_ = !showsOutline_;
    // Asked for again after the flip, since this is the state the sidebar should reach; if nothing
    // changed there is no motion.
    const double to = sidebarShown() ? 1.0 : 0.0;
    // An ease-in-out of 0.24 s; at once when motion is reduced.
    const int duration = motionDuration(240);
    if (duration > 0 && from != to) {
        sidebarReveal_ = from;
        sidebarMotion_.setDuration(duration);
        sidebarMotion_.setStartValue(from);
        sidebarMotion_.setEndValue(to);
        sidebarMotion_.start();
    }
    // Needed for the change without motion, where no animation step would call it.
    layoutParts();
}

// Hands the current zoom to whichever body exists and then updates the toolbar. As the end of each
// completed layout it also keeps a fitted zoom in step with the width.
void WordDocumentView::applyZoom() {
    if (systemPreview_) systemPreview_->setZoom(zoom());
    if (!pdfView_) return refreshToolbar();
    const double wanted = zoom();
    pdfView_->setFixedScaleFactor(wanted);  // held by the view; a user zoom comes back as scaleChangedByUser
    refreshToolbar();
}

void WordDocumentView::refreshToolbar() {
    if (!toolbar_) return;
    const bool shown = sidebarShown();
    // The cast relies on buildChrome() having put a PresentationControlButton there.
    static_cast<PresentationControlButton*>(toggle_)->setTooltipText(previewText(shown ? "隐藏大纲" : "显示大纲"));
    toggle_->setEnabled(canShowOutline());
    toggle_->update();
    // The page count only where there are pages.
    pageLabel_->setVisible(pdfView_ != nullptr);
    toolbar_->findChild<QWidget*>("word.toolbar.separator")->setVisible(pdfView_ != nullptr);
    if (pdfView_)
        pageLabel_->setText(QString::fromStdString(
            L10n::format("preview.pageCounter", {std::to_string(pageIndex_ + 1), std::to_string(pdfView_->pageCount())})));
    zoomControls_->setZoom(zoom());
}

// The one place that positions the parts. It can run at any time: before a body and toolbar exist
// it sizes just the progress or fallback view.
void WordDocumentView::layoutParts() {
    if (progress_) progress_->setGeometry(rect());
    if (fallback_) fallback_->setGeometry(rect());
    QWidget* body = pdfView_ ? static_cast<QWidget*>(pdfView_) : static_cast<QWidget*>(systemPreview_);
    if (!body || !toolbar_) return;
    const int toolbarHeight = 42;
    const int contentHeight = std::max(0, height() - toolbarHeight);
    int x = 0;
    const bool moving = sidebarMotion_.state() == QAbstractAnimation::Running;
    // While moving, the animation's value counts; at rest the sidebar is either fully in or fully
    // out, and an old value left from an interrupted motion is ignored.
    const double reveal = moving ? sidebarReveal_ : (sidebarShown() ? 1.0 : 0.0);
    // Shown from the first step of coming in until the last of going out.
    const bool present = sidebarShown() || reveal > 0;
    outlineList_->setVisible(present);
    divider_->setVisible(present);
    for (QWidget* part : {static_cast<QWidget*>(outlineList_), divider_}) {
        // Faded only while it moves; at rest nothing is drawn through an effect.
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(part->graphicsEffect());
        if (moving && !fade) part->setGraphicsEffect(fade = new QGraphicsOpacityEffect(part));
        if (fade) fade->setOpacity(moving ? reveal : 1.0);
        // Taking the effect off also deletes it, so the next motion creates a new one.
        if (!moving && fade) part->setGraphicsEffect(nullptr);
    }
    if (present) {
        const int sidebar = sidebarWidth(width(), outlineWidth_);
        // The sidebar and its line slide out to the left together. With a sidebar of 240 and a
        // reveal of 0.25 the offset is 181: the list stands at −181, the divider at 55 and the
        // body begins at 60.
        const int offset = static_cast<int>(std::lround((1.0 - reveal) * (sidebar + 1)));
        outlineList_->setGeometry(-offset, 0, sidebar, contentHeight);
        divider_->setGeometry(sidebar - 4 - offset, 0, 9, contentHeight);
        // The handle is wider than its line and overlaps the list and the body, so it has to lie
        // above them to receive the pointer.
        divider_->raise();
        x = sidebar + 1 - offset;
    }
    body->setGeometry(x, 0, std::max(width() - x, 1), contentHeight);
    toolbar_->setGeometry(0, contentHeight, width(), toolbarHeight);
    // Comes after the geometry, because the fitted zoom is worked out from the width.
    applyZoom();
}

void WordDocumentView::resizeEvent(QResizeEvent*) { layoutParts(); }

void WordDocumentView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::themeChromeColor());
    if (toolbar_ && toolbar_->isVisible()) {
        // The toolbar is a plain widget without a background of its own, so the line drawn here by
        // its parent shows through at its upper edge.
        painter.fillRect(QRect(0, toolbar_->y(), width(), 1), palette::separatorColor());
        const QWidget* line = toolbar_->findChild<QWidget*>("word.toolbar.separator");
        // The separator's position is relative to the toolbar and is moved into this view's
        // coordinates for painting.
        const QRect separator = line->geometry().translated(toolbar_->pos());
        if (line->isVisible())
            painter.fillRect(QRect(separator.center().x(), separator.top(), 1, separator.height()), palette::separatorColor());
    }
}

}  // namespace tessaril::ui::previews
