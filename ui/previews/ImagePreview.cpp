/*
 * Decodes an image file to a size that suits the view, shows it in a scrolling, zoomable area and
 * lets recognised words in it be selected and copied. ImagePreview turns each change of size, zoom
 * or display scale into a sync, which reloads when the needed resolution changed and then resizes
 * the picture. Decoding and text recognition run on worker threads; generation counters drop
 * answers that a newer request has overtaken. In the detail area, zoom, decoded picture, readiness
 * and scroll position live in the shell, while elsewhere the preview keeps its own zoom. A double
 * click on the picture opens one shared full-screen window.
 */
#include "ui/previews/ImagePreview.hpp"

#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QEnterEvent>
#include <QImageReader>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "app/documents/DocumentTabModel.hpp"
#include "extraction/PageAnalysis.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/Errors.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/ChromeFooterBar.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/ZoomControls.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/PreviewContentShadow.hpp"

namespace tessaril::ui::previews {

// MARK: decoding and geometry

ImagePreviewAsset ImagePreviewAsset::load(const std::filesystem::path& url, std::int64_t maxPixelSize,
                                          std::int64_t maximumPixels) {
    auto corrupt = [&url] {
        return platform::FileError(platform::FileError::Kind::corruptFile, url, "the picture cannot be decoded");
    };
    QImageReader reader(QString::fromStdString(url.string()));
    // As the content decides the format, a misnamed picture still opens.
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    // The size as stored in the file, before any rotation from its metadata is applied.
    const QSize stored = reader.size();
    if (!stored.isValid() || stored.width() < 1 || stored.height() < 1) throw corrupt();
    // With a quarter turn the shown width is the stored height, so pixelSize is swapped to match
    // what the user sees. The scaling below stays in stored axes, because the reader scales before
    // it transforms.
    const bool swapsAxes = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
    ImagePreviewAsset asset;
    asset.url = url;
    asset.pixelSize = swapsAxes ? QSizeF(stored.height(), stored.width()) : QSizeF(stored.width(), stored.height());
    // The longer edge: the limit, never more than the file has; then never more pixels than the cap.
    const std::int64_t longer = std::max(stored.width(), stored.height());
    const std::int64_t edge = std::min(std::max<std::int64_t>(maxPixelSize, 1), longer);
    // One factor serves both edges. For 6000 by 4000 with an edge limit of 3000 it is 0.5, which
    // gives 6 million pixels.
    double factor = static_cast<double>(edge) / static_cast<double>(longer);
    const double pixels = factor * factor * static_cast<double>(stored.width()) * static_cast<double>(stored.height());
    // The factor counts twice in the area, hence the square root. With a cap of 1.5 million, those
    // 6 million pixels multiply 0.5 by sqrt(0.25), and the picture becomes 1500 by 1000.
    if (pixels > static_cast<double>(maximumPixels)) factor *= std::sqrt(static_cast<double>(maximumPixels) / pixels);
    if (factor < 1.0) {
        // Rounding down keeps within the limits, and the floor of 1 saves very thin pictures:
        // 10000 by 3 at a factor of 0.1 becomes 1000 by 1, not 1000 by 0.
        const QSize scaled(std::max(1, static_cast<int>(std::floor(stored.width() * factor))),
                           std::max(1, static_cast<int>(std::floor(stored.height() * factor))));
        reader.setScaledSize(scaled);
    }
    QImage image = reader.read();
    if (image.isNull()) throw corrupt();
    // Taken from the decoded image, so it has the rotation applied and can be compared with
    // pixelSize.
    asset.decodedPixelSize = image.size();
    asset.image = std::move(image);
    return asset;
}

// The longest edge worth decoding. A fitted picture gets twice the device pixels of the view: 800
// by 600 at scale 1.5 gives 800 * 1.5 * 2 = 2400. Any explicit zoom asks for the full edge, and
// then only the pixel cap in load holds it down.
std::int64_t imageDecodeLimit(bool fit, QSizeF viewport, double displayScale) {
    if (!fit) return std::numeric_limits<std::int64_t>::max();
    const double edge = std::ceil(std::max(viewport.width(), viewport.height()) * displayScale * 2.0);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(edge));
}

// The zoom at which the whole picture just fits, where 1 means one picture pixel to one device
// pixel. 2000 by 1000 at scale 2 measures 1000 by 500, so a 500 by 500 view gives min(0.5, 1) =
// 0.5. Small pictures get values above 1 and are enlarged.
double imageFitZoom(QSizeF pixelSize, QSizeF viewport, double displayScale) {
    const double scale = std::max(displayScale, 1.0);
    const double pw = pixelSize.width() / scale, ph = pixelSize.height() / scale;
    // An empty picture or view has no fit; 1 avoids a division by zero and a zoom of nothing.
    if (pw <= 0 || ph <= 0 || viewport.width() <= 0 || viewport.height() <= 0) return 1.0;
    return std::min(viewport.width() / pw, viewport.height() / ph);
}

// No zoom means fit to the view. The result is in widget units and depends on the full size of the
// picture, not on how far it was decoded, so a sharper decode does not move anything.
QSizeF imageDisplaySize(QSizeF pixelSize, std::optional<double> zoom, QSizeF viewport, double displayScale) {
    const double scale = std::max(displayScale, 1.0);
    const double factor = zoom ? *zoom : imageFitZoom(pixelSize, viewport, displayScale);
    return QSizeF(pixelSize.width() / scale * factor, pixelSize.height() / scale * factor);
}

// MARK: the scrolling host

LiveTextImageView::LiveTextImageView(QWidget* parent) : QWidget(parent) {
    setObjectName("image.view");
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
}

// Asks a running recognition to end early. The watcher goes with this view, so its answer reaches
// nobody.
LiveTextImageView::~LiveTextImageView() {
    if (stop_) stop_->request_stop();
}

void LiveTextImageView::setImage(const QImage& image) {
    // Copies of one QImage share a cache key. Setting the same picture again, as each resize or
    // zoom does, therefore keeps the words and the selection and starts no new recognition.
    if (image.cacheKey() == image_.cacheKey()) return;
    image_ = image;
    words_.clear();
    // The selection holds indexes into words_, so the two must be cleared together.
    selection_.reset();
    recognised_ = false;
    update();
    recognise();
}

void LiveTextImageView::stopRecognising() {
    // The running recognition is cancelled; its answer is dropped by the generation check.
    if (stop_) stop_->request_stop();
    ++generation_;
    recognizing_ = false;
}

void LiveTextImageView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Picks up a recognition that hiding cancelled or that could not run. A finished one is not
    // repeated, even if it found no words.
    if (!recognised_ && !recognizing_) recognise();
}

void LiveTextImageView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (recognizing_) stopRecognising();
}

// Starts one background pass over the current picture. Any earlier pass is stopped first, which
// also moves the generation on, so its late answer will not match.
void LiveTextImageView::recognise() {
    stopRecognising();
    if (image_.isNull()) return;
    const QImage image = image_;
    // A new source for each pass, because a stop request cannot be withdrawn. It is shared with
    // the worker, which may outlive this view.
    stop_ = std::make_shared<std::stop_source>();
    const int generation = generation_;
    recognizing_ = true;
    using Words = std::optional<std::vector<extraction::RecognizedWord>>;
    auto* watcher = new QFutureWatcher<Words>(this);
    connect(watcher, &QFutureWatcher<Words>::finished, this, [this, watcher, generation] {
        Words words = watcher->result();
        watcher->deleteLater();
        // A pass that was stopped or replaced ends here, without touching the flags that now
        // belong to its successor.
        if (generation != generation_) return;
        recognizing_ = false;
        // A pass that could not run leaves the picture without words; the next showing tries again.
        if (!words) return;
        recognised_ = true;
        words_ = std::move(*words);
        update();
    });
    // The grey copy is made on the calling thread and moves into the task, so the worker shares no
    // picture with the widget. The row length is passed separately as image rows may be padded.
    watcher->setFuture(QtConcurrent::run([grey = image.convertToFormat(QImage::Format_Grayscale8), stop = stop_]() {
        return extraction::recognizeWords(grey.constBits(), grey.width(), grey.height(), static_cast<int>(grey.bytesPerLine()),
                                          extraction::recognitionLanguages(), stop->get_token());
    }));
}

// Word boxes are kept in picture pixels and scaled when needed, so they follow a resize without a
// new recognition. With 2000 pixels shown 500 wide, a word at 400 with width 80 lies at 100 with
// width 20.
QRectF LiveTextImageView::wordRect(int index) const {
    if (index < 0 || index >= static_cast<int>(words_.size()) || image_.isNull()) return {};
    const auto& word = words_[static_cast<std::size_t>(index)];
    const double sx = width() / std::max(1.0, double(image_.width())), sy = height() / std::max(1.0, double(image_.height()));
    return QRectF(word.left * sx, word.top * sy, word.width * sx, word.height * sy);
}

// The index of the word under the point. Where there is none, it is the closest word if nearest is
// set, else -1; with no words it is -1 in both cases.
int LiveTextImageView::wordAt(QPointF point, bool nearest) const {
    // Boxes can overlap (a wide Han box reaching over its neighbour): of the boxes under the point, the one
    // whose centre is nearest wins.
    int inside = -1;
    double insideDistance = 1e18;
    for (int i = 0; i < static_cast<int>(words_.size()); ++i) {
        const QRectF rect = wordRect(i);
        if (!rect.contains(point)) continue;
        const QPointF d = rect.center() - point;
        const double distance = d.x() * d.x() + d.y() * d.y();
        if (distance < insideDistance) {
            insideDistance = distance;
            inside = i;
        }
    }
    if (inside >= 0) return inside;
    int best = -1;
    double bestDistance = 1e18;
    for (int i = 0; i < static_cast<int>(words_.size()); ++i) {
        const QRectF rect = wordRect(i);
        // The distance along one axis is zero while the point lies within the box's span, so on a
        // text row only the sideways gap counts.
        const double dx = std::max({rect.left() - point.x(), 0.0, point.x() - rect.right()});
        const double dy = std::max({rect.top() - point.y(), 0.0, point.y() - rect.bottom()});
        // A word 10 to the side scores 100, one 6 below scores 36 * 4 = 144, so the word on the
        // same row wins.
        const double distance = dx * dx + dy * dy * 4;  // rows weigh more than columns
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return nearest ? best : -1;
}

// Takes the ends in either order and clamps them to the words present: a drag back from 5 to 2 is
// stored as (2, 5). Both ends belong to the selection.
void LiveTextImageView::selectWords(int first, int last) {
    if (words_.empty()) return;
    const int count = static_cast<int>(words_.size());
    first = std::clamp(first, 0, count - 1);
    last = std::clamp(last, 0, count - 1);
    selection_ = std::make_pair(std::min(first, last), std::max(first, last));
    update();
}

QString LiveTextImageView::selectedText() const {
    if (!selection_) return {};
    // One past the second index, as the stored range includes its last word.
    const std::vector<extraction::RecognizedWord> chosen(words_.begin() + selection_->first, words_.begin() + selection_->second + 1);
    return QString::fromStdString(extraction::joinRecognizedWords(chosen));
}

void LiveTextImageView::copySelection() const {
    const QString text = selectedText();
    // With nothing selected, the clipboard keeps what it had.
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void LiveTextImageView::mouseDoubleClickEvent(QMouseEvent* event) {
    // A double click on a recognised word belongs to the text (unless the words leave it to the view); on the
    // rest of the picture it is the view's, and its action follows when the button comes up. It goes no further, with or without an action.
    if (event->button() == Qt::LeftButton && (!wordsTakeDoubleClick || wordAt(event->position(), false) < 0)) {
        // Only noted here. Acting at once would leave the button's release to whatever the action
        // opens or closes.
        doubleClickPending_ = true;
        event->accept();
        return;
    }
    // The base class treats this as a press and calls mousePressEvent, which selects the word.
    QWidget::mouseDoubleClickEvent(event);
}

void LiveTextImageView::mouseReleaseEvent(QMouseEvent* event) {
    // The exchange clears the flag as it is read, so one double click runs the action once.
    if (event->button() == Qt::LeftButton && std::exchange(doubleClickPending_, false)) {
        event->accept();
        if (onDoubleClick) {
            const auto action = onDoubleClick;  // the action may replace this view's owner
            action();
        }
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// MARK: Full screen

namespace {

// A black, frameless window with the picture as large as fits. It closes on Escape or a double
// click and deletes itself when closed.
class FullScreenImageView : public QWidget {
public:
    explicit FullScreenImageView(const QImage& image) : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
        setObjectName("image.fullScreen");
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setFocusPolicy(Qt::StrongFocus);
        picture_ = new LiveTextImageView(this);
        // The new view recognises the words again for itself; nothing is taken over from the view
        // behind.
        picture_->setImage(image);
        picture_->onDoubleClick = [this] { close(); };
        // Here a double click closes even on a word; otherwise a page full of text would leave few
        // places to close from.
        picture_->wordsTakeDoubleClick = false;
    }
    LiveTextImageView* picture() const { return picture_; }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::black); }
    void resizeEvent(QResizeEvent*) override {
        // Fitted and centred, also when that enlarges the picture: 1600 by 900 on a 1920 by 1200
        // screen becomes 1920 by 1080 with 60 black above and below.
        const QSizeF size = QSizeF(picture_->image().size()).scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
        picture_->setGeometry(QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size).toRect());
    }
    void keyPressEvent(QKeyEvent* event) override {
        // The picture has the keyboard focus; keys it does not use, Escape among them, are passed
        // up to this window.
        if (event->key() == Qt::Key_Escape) return (void)close();
        QWidget::keyPressEvent(event);
    }

private:
    LiveTextImageView* picture_;
};

}  // namespace

ImageFullScreenPresenter& ImageFullScreenPresenter::shared() {
    static ImageFullScreenPresenter presenter;
    return presenter;
}

void ImageFullScreenPresenter::present(const QImage& image, QWidget* from) {
    // One full-screen picture at a time: a request while one is open is ignored.
    if (view_ || image.isNull()) return;
    auto* view = new FullScreenImageView(image);
    // The window has no parent, so it is first placed on the caller's screen to go full screen
    // there and not on another monitor.
    if (from && from->window() && from->window()->screen()) view->setGeometry(from->window()->screen()->geometry());
    view_ = view;
    view->showFullScreen();
    view->activateWindow();
    // Gives the picture the keyboard, so that Ctrl+C copies selected words.
    view->picture()->setFocus(Qt::OtherFocusReason);
}

void ImageFullScreenPresenter::dismiss() {
    if (view_) view_->close();
}

void LiveTextImageView::mousePressEvent(QMouseEvent* event) {
    // Over no word the anchor is -1, which drops the selection and leaves the starting word to the
    // first move of a drag.
    anchor_ = wordAt(event->position(), false);
    selection_.reset();
    if (anchor_ >= 0) selection_ = std::make_pair(anchor_, anchor_);
    update();
}

void LiveTextImageView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || words_.empty()) return;
    // The nearest word is taken so that the selection keeps following a pointer that runs through
    // gaps or past the text.
    const int current = wordAt(event->position(), true);
    if (anchor_ < 0) anchor_ = current;
    selectWords(anchor_, current);
}

bool LiveTextImageView::isCopyShortcut(const QKeyEvent& event) {
    // Ctrl alone among Shift, Ctrl, Alt and Meta, with C: Ctrl+Shift+C or Ctrl+Alt+C is another command.
    const Qt::KeyboardModifiers held =
        event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    return held == Qt::ControlModifier && event.key() == Qt::Key_C;
}

bool LiveTextImageView::event(QEvent* event) {
    // Ctrl+C over selected words is this view's own copy: claimed before the window's Edit menu shortcut,
    // whose Copy finds no copy slot here and would copy nothing.
    if (event->type() == QEvent::ShortcutOverride && selection_ && isCopyShortcut(*static_cast<QKeyEvent*>(event))) {
        // Accepting the override makes Qt deliver the key as an ordinary press, which
        // keyPressEvent then answers. Without a selection the event is left alone and the menu
        // shortcut works as usual.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void LiveTextImageView::keyPressEvent(QKeyEvent* event) {
    if (isCopyShortcut(*event) && selection_) {
        copySelection();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

QMenu* LiveTextImageView::makeContextMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName("image.view.menu");
    const QString text = selectedText();
    if (selection_ && !text.isEmpty()) {
        QAction* copy = menu->addAction(previewText("复制文本"));
        // The text is captured when the menu is built, so the action copies what was selected
        // then, whatever happens to the selection while the menu is open.
        connect(copy, &QAction::triggered, this, [text] { QApplication::clipboard()->setText(text); });
    }
    return menu;
}

void LiveTextImageView::contextMenuEvent(QContextMenuEvent* event) {
    // Without selected text the menu is empty: the picture offers no other commands.
    QMenu* menu = makeContextMenu();
    // Blocks in its own event loop until the menu closes, which is why the menu can be released
    // right after.
    menu->exec(event->globalPos());
    menu->deleteLater();
    event->accept();
}

void LiveTextImageView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Only the exposed part is drawn: the source rectangle follows the target.
    const QRectF target = event->rect();
    // Picture pixels per widget unit. With 2000 pixels shown 500 wide this is 4, so an exposed
    // strip from 100 to 150 is drawn from picture columns 400 to 600.
    const double sx = image_.width() / std::max(1.0, double(width())), sy = image_.height() / std::max(1.0, double(height()));
    painter.drawImage(target, image_, QRectF(target.x() * sx, target.y() * sy, target.width() * sx, target.height() * sy));
    if (!selection_) return;
    QColor highlight = palette::accent();
    highlight.setAlphaF(0.32f);
    for (int i = selection_->first; i <= selection_->second; ++i) painter.fillRect(wordRect(i).adjusted(-2, -2, 2, 2), highlight);
}

namespace {

// The document behind the picture: the chrome colour, and the shadow card under the picture's frame.
class PanDocument : public QWidget {
public:
    // The shadow is made with the document, before ImagePanView adds the picture, so it lies
    // beneath the picture in stacking order.
    explicit PanDocument(QWidget* parent = nullptr) : QWidget(parent), shadow(new PreviewContentShadow(this)) {}
    PreviewContentShadow* shadow;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), palette::themeChromeColor()); }
    void resizeEvent(QResizeEvent*) override { shadow->setGeometry(rect()); }
};

}  // namespace

ImagePanView::ImagePanView(QWidget* parent) : QScrollArea(parent) {
    setObjectName("image.pan");
    setFrameShape(QFrame::NoFrame);
    // The document's size is set by place(), not by the scroll area.
    setWidgetResizable(false);
    // The scroll bars float over the picture instead of taking room from it: the area's own bars keep the
    // ranges and positions but are never laid out, and a bar drawn over each edge follows them both ways, shown
    // only on an axis that scrolls. So the document is as large as the whole area, not the area less a bar.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    for (QScrollBar* own : {horizontalScrollBar(), verticalScrollBar()}) {
        auto* overlay = new QScrollBar(own->orientation(), this);
        overlay->setObjectName(own->orientation() == Qt::Horizontal ? "image.pan.horizontalBar" : "image.pan.verticalBar");
        overlay->hide();
        // Copies the complete state of the area's own bar, as a change of range also brings a new
        // page step and can show or hide the overlay.
        const auto follow = [own, overlay] {
            overlay->setRange(own->minimum(), own->maximum());
            overlay->setPageStep(own->pageStep());
            overlay->setSingleStep(own->singleStep());
            overlay->setValue(own->value());
            overlay->setVisible(own->maximum() > own->minimum());
        };
        connect(own, &QScrollBar::rangeChanged, overlay, follow);
        connect(own, &QScrollBar::valueChanged, overlay, &QScrollBar::setValue);
        // The two bars drive each other without looping, because setValue emits nothing when the
        // value is unchanged.
        connect(overlay, &QScrollBar::valueChanged, own, &QScrollBar::setValue);
        (own->orientation() == Qt::Horizontal ? horizontalOverlay_ : verticalOverlay_) = overlay;
    }
    document_ = new PanDocument;
    document_->setObjectName("image.document");
    picture_ = new LiveTextImageView(document_);
    picture_->onDoubleClick = [this] { ImageFullScreenPresenter::shared().present(picture_->image(), this); };
    setWidget(document_);
}

// The size to show is given apart from the picture's own pixels, so a zoom change can pass the
// same picture with a new size.
void ImagePanView::setImage(const QImage& image, QSizeF displaySize) {
    picture_->setImage(image);
    displaySize_ = displaySize;
    place();
}

void ImagePanView::place() {
    // The viewport's size as it would be without scroll bars, that is, the whole area.
    const QSize viewportSize = maximumViewportSize();
    const QSize display(static_cast<int>(std::round(displaySize_.width())), static_cast<int>(std::round(displaySize_.height())));
    // At least as large as the area in both directions, so a smaller picture can be centred. An
    // 800 by 600 area with a picture shown at 1000 by 300 gives a document of 1000 by 600 and a
    // frame at (0, 150).
    const QSize documentSize(std::max(viewportSize.width(), display.width()), std::max(viewportSize.height(), display.height()));
    document_->resize(documentSize);
    const QRect frame(std::max(0, (documentSize.width() - display.width()) / 2), std::max(0, (documentSize.height() - display.height()) / 2),
                      display.width(), display.height());
    picture_->setGeometry(frame);
    // The cast holds because the constructor makes document_ a PanDocument and the shadow must be
    // told each new frame.
    static_cast<PanDocument*>(document_)->shadow->setContentRect(frame);
}

void ImagePanView::restoreOrigin(QPointF origin) {
    // Waits for the next turn of the event loop, since the scroll bars may not have their new
    // ranges yet and would cut the value short. The clamp covers a picture that is now shown
    // smaller than when the position was stored.
    QTimer::singleShot(0, this, [this, origin] {
        horizontalScrollBar()->setValue(std::clamp(static_cast<int>(origin.x()), 0, horizontalScrollBar()->maximum()));
        verticalScrollBar()->setValue(std::clamp(static_cast<int>(origin.y()), 0, verticalScrollBar()->maximum()));
    });
}

QPointF ImagePanView::origin() const { return QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value()); }
QRect ImagePanView::imageFrame() const { return picture_->geometry(); }
QSize ImagePanView::documentSize() const { return document_->size(); }

void ImagePanView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    place();
    const int across = horizontalOverlay_->sizeHint().height();
    const int down = verticalOverlay_->sizeHint().width();
    // The bars stop short of each other, leaving the corner free where they would cross.
    horizontalOverlay_->setGeometry(0, height() - across, width() - down, across);
    verticalOverlay_->setGeometry(width() - down, 0, down, height() - across);
    horizontalOverlay_->raise();
    verticalOverlay_->raise();
}

// MARK: the preview

namespace {

// Stacks its children over its whole area without a layout: picture, progress card and failure
// card share the same rectangle, and visibility decides which is seen.
class ContentArea : public QWidget {
public:
    std::function<void()> onResize;
    using QWidget::QWidget;

protected:
    void resizeEvent(QResizeEvent*) override {
        for (QObject* child : children())
            if (child->isWidgetType()) static_cast<QWidget*>(child)->setGeometry(rect());
        // Called after the children have their new size, so a handler that measures them sees the
        // current one.
        if (onResize) onResize();
    }
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), palette::themeChromeColor()); }
};

class SeparatorLine : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // One unit wide in the middle of a widget of 9: four units to the left and four to the right.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(4, 0, 1, height()), palette::separatorColor()); }
};

class ActualSizeButton : public QAbstractButton {
public:
    using QAbstractButton::QAbstractButton;
    QSize sizeHint() const override { return QSize(30, 28); }

protected:
    // The hover background depends on underMouse() at paint time, so entering and leaving must
    // each ask for a repaint.
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse() && isEnabled()) {
            QColor hover = palette::primaryText();
            hover.setAlphaF(0.10f);
            painter.setPen(Qt::NoPen);
            painter.setBrush(hover);
            painter.drawPath(continuousRoundedRect(QRectF(rect()), 7));
        }
        QColor colour = palette::primaryText();
        if (!isEnabled()) colour.setAlphaF(0.45f);
        painter.setPen(colour);
        painter.setFont(uiFont(11));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

}  // namespace

// inDetail_ is set only when there is a shell, so the methods below may use shell_ without a check
// wherever inDetail_ is true. A ready asset can be passed in; it is shown until a load delivers
// its own.
ImagePreview::ImagePreview(AppShellState* shell, std::filesystem::path url, std::string itemID, bool inDetail,
                           std::shared_ptr<ImagePreviewAsset> initialAsset, QWidget* parent)
    : QWidget(parent), shell_(shell), url_(std::move(url)), itemID_(std::move(itemID)), inDetail_(inDetail && shell),
      asset_(std::move(initialAsset)) {
    setObjectName("image.preview");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* content = new ContentArea(this);
    content->setObjectName("image.content");
    content_ = content;
    progress_ = makeLocalizedPreviewProgress("正在载入图片…", content_);
    pan_ = new ImagePanView(content_);
    column->addWidget(content_, 1);

    footer_ = new ChromeFooterBar(this, true);
    footer_->setObjectName("image.footer");
    footer_->setFixedHeight(42);
    auto* row = new QHBoxLayout(footer_);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(5);
    row->addStretch(1);
    auto* actualSize = new ActualSizeButton(footer_);
    actualSize->setObjectName("image.actualSize");
    actualSize->setText(QStringLiteral("1:1"));
    actualSize->setCursor(Qt::ArrowCursor);
    connect(actualSize, &QAbstractButton::clicked, this, [this] { setZoom(1.0); });
    row->addWidget(actualSize);
    auto* separator = new SeparatorLine(footer_);
    separator->setFixedSize(9, 16);
    separator->setObjectName("image.footer.separator");
    row->addWidget(separator);
    zoomControls_ = new DocumentZoomControls(QStringLiteral("image"), footer_);
    zoomControls_->setZoomRange(ZoomRange{0.05, 8.0});
    // The footer's titles follow the interface language (the loading card and the failure follow it themselves).
    retranslateOnLanguageChange(footer_, [this, actualSize] {
        actualSize->setAccessibleName(previewText("100%（原始大小）"));
        attachTooltip(actualSize, previewText("100%（原始大小）"), TooltipPlacement::top);
        zoomControls_->setResetTitle(previewText("适应窗口"));
        zoomControls_->setZoomTitle(previewText("缩放画布"));
    });
    // No value means fit to the window, as opposed to the fixed 1.0 of the 1:1 button.
    zoomControls_->onReset = [this] { setZoom(std::nullopt); };
    zoomControls_->onSetZoom = [this](double zoom) { setZoom(zoom); };
    row->addWidget(zoomControls_);
    column->addWidget(footer_);

    // Connected last, because sync uses the picture area, the progress card and the zoom controls,
    // which must exist by then.
    content->onResize = [this] { sync(); };
    if (shell_) {
        connect(shell_, &AppShellState::published, this, [this](const QString& name) {
            // In the detail area setZoom writes to the shell alone, and this notice is what brings
            // the new zoom back into the view.
            if (name == "previewImageZoom") sync();
            if (name == "previewImageReady" || name == "previewImageZoom") footer_->setEnabled(!inDetail_ || shell_->previewImageReady());
        });
    }
    // Stays off until a load has finished or the shell reports the picture as ready.
    footer_->setEnabled(false);
    showState();
}

ImagePreview::~ImagePreview() {
    ImageFullScreenPresenter::shared().dismiss();
    // The last scroll position is remembered when the view goes away.
    if (inDetail_ && shell_ && asset_ && shell_->documentTabItems.count(itemID_)) {
        // Starts from the stored position so that fields other than the scroll origin survive.
        auto position = shell_->documentPositions.count(itemID_) ? shell_->documentPositions[itemID_] : DocumentReadingPosition{};
        position.scrollOrigin = {pan_->origin().x(), pan_->origin().y()};
        shell_->documentPositions[itemID_] = position;
    }
}

std::optional<double> ImagePreview::zoom() const { return inDetail_ ? shell_->previewImageZoom() : localZoom_; }

void ImagePreview::setZoom(std::optional<double> zoom) {
    if (inDetail_) {
        // No sync here: the shell's published signal triggers it.
        shell_->previewImageZoom = zoom;
    } else {
        localZoom_ = zoom;
        sync();
    }
}

double ImagePreview::displayScale() const {
    // An override set through setDisplayScale wins over the ratio of the screen the widget is on.
    if (displayScaleOverride_) return *displayScaleOverride_;
    return devicePixelRatioF();
}

void ImagePreview::setDisplayScale(double scale) {
    displayScaleOverride_ = scale;
    sync();
}

// The content area, not the scroll area's viewport, so the size is known even while the picture is
// hidden.
QSizeF ImagePreview::viewport() const { return QSizeF(content_->size()); }

std::int64_t ImagePreview::currentLimit() const { return imageDecodeLimit(!zoom().has_value(), viewport(), displayScale()); }

QSizeF ImagePreview::displaySize() const {
    if (!asset_) return {};
    return imageDisplaySize(asset_->pixelSize, zoom(), viewport(), displayScale());
}

// Brings the picture in line with the current size, zoom and scale. It is called on every such
// change and is cheap when just the displayed size differs.
void ImagePreview::sync() {
    // Before the first layout there is no size to fit to, and a load would be made for a limit of
    // 1 pixel.
    if (content_->width() <= 0 || content_->height() <= 0) return;
    // Names the decode that is needed. While fitted, a resize changes the limit and so asks for a
    // new one; at an explicit zoom the limit is constant, so resizing or zooming further just
    // rescales.
    const QString identity = QString::fromStdString(url_.string()) + u'|' + QString::number(currentLimit()) + u'|' +
                             QString::number(displayScale());
    if (identity != loadIdentity_) {
        loadIdentity_ = identity;
        startLoad();
    }
    if (asset_ && asset_->url == url_) {
        // Applied at once with the old pixels, so the picture follows the window while a sharper
        // decode is on its way.
        pan_->setImage(asset_->image, displaySize());
        // Also while a better decode runs: the picture shown already has the new size, and the zoom controls
        // show the zoom applied to it.
        if (inDetail_)
            shell_->updateImagePreviewGeometry(url_, {asset_->pixelSize.width(), asset_->pixelSize.height()},
                                               {viewport().width(), viewport().height()}, displayScale());
    }
    showState();
}

namespace {

// The timing of the document switch that shows this item, while one is being timed.
std::optional<DocumentSwitchTiming> switchTimingFor(const AppShellState* shell, bool inDetail, const std::string& itemID) {
    // Nothing is logged for a preview outside the detail area, or when the switch being timed
    // belongs to another item.
    if (!inDetail || !shell || !shell->documentSwitchTiming || shell->documentSwitchTiming->first != itemID) return std::nullopt;
    return shell->documentSwitchTiming->second;
}

}  // namespace

// Takes the picture from the tab's resources if it is good enough, else decodes it on a worker.
// Both ways end in finishLoad.
void ImagePreview::startLoad() {
    errorMessage_.reset();
    // Raised before any return, so a decode already under way is outdated even when the new
    // request is met from the cache.
    const int generation = ++generation_;
    if (inDetail_ && (!shell_->activeItem() || shell_->activeItem()->id != itemID_)) return;
    const std::int64_t limit = currentLimit();
    const auto timing = switchTimingFor(shell_, inDetail_, itemID_);
    const double stageStart = DocumentSwitchTiming::uptime();
    if (inDetail_) {
        const auto resources = shell_->documentTabResources(itemID_, url_);
        if (resources && resources->image && resources->image->image) {
            // The shell's slot does not carry the type; the cast relies on finishLoad storing an
            // ImagePreviewAsset there.
            auto cached = std::static_pointer_cast<ImagePreviewAsset>(resources->image->image);
            // Too small needs both: decoded for a lower limit than now asked, and holding fewer
            // pixels than the file. A 6000-pixel file decoded at 1200 fails a request for 2400,
            // while a 1000-pixel file fully decoded for 1200 serves any limit.
            const bool tooSmall = resources->imagePixelLimit < limit &&
                                  std::max(cached->decodedPixelSize.width(), cached->decodedPixelSize.height()) <
                                      std::max(cached->pixelSize.width(), cached->pixelSize.height());
            if (cached->url == url_ && !tooSmall) {
                if (timing) timing->logStage("image-cache-hit", stageStart);
                // Delivered in a later event, as a decode would be, so that sync finishes first.
                // The generation is checked on arrival.
                QTimer::singleShot(0, this, [this, generation, cached, limit] { finishLoad(generation, cached, std::nullopt, limit); });
                return;
            }
        }
    }
    // The picture on screen stays in place while a better decode runs, and so does the shell's ready flag: the
    // footer stays usable. Only a failed read takes the flag down.
    loading_ = true;
    ++decodeCount_;
    using Outcome = std::pair<std::shared_ptr<ImagePreviewAsset>, std::optional<QString>>;
    auto* watcher = new QFutureWatcher<Outcome>(this);
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher, generation, limit, timing, stageStart] {
        const Outcome outcome = watcher->result();
        watcher->deleteLater();
        if (timing && outcome.first) timing->logStage("image-file-and-decode", stageStart);
        finishLoad(generation, outcome.first, outcome.second, limit);
    });
    // The task has its own copy of path and limit, so it does not depend on the preview still
    // being there.
    watcher->setFuture(QtConcurrent::run([url = url_, limit]() -> Outcome {
        try {
            return {std::make_shared<ImagePreviewAsset>(ImagePreviewAsset::load(url, limit)), std::nullopt};
        } catch (const std::exception& error) {
            // An exception becomes a user message here, and the missing asset is what marks the
            // failure for finishLoad.
            return {nullptr, QString::fromStdString(L10n::userMessage(error))};
        }
    }));
}

// The common end of cached and decoded loads, on the widget's thread: it drops outdated answers,
// then records a failure or shares the picture with the shell and shows it.
void ImagePreview::finishLoad(int generation, std::shared_ptr<ImagePreviewAsset> asset, std::optional<QString> error,
                              std::int64_t limit) {
    if (generation != generation_) return;  // superseded by a newer load
    loading_ = false;
    // The user may have moved to another document during the load; the shell's image state then
    // belongs to that one.
    if (inDetail_ && (!shell_->activeItem() || shell_->activeItem()->id != itemID_)) return;
    if (!asset) {
        // A failure also removes the earlier picture, since showState hides the error while an
        // asset for this file is present.
        asset_.reset();
        errorMessage_ = error.value_or(QString());
        if (inDetail_) shell_->markImagePreviewUnavailable(url_);
        showState();
        // Sent last, with the state already complete; nothing here touches the preview after the
        // signal.
        emit failed();
        return;
    }
    if (inDetail_) {
        if (const auto resources = shell_->documentTabResources(itemID_, url_)) {
            resources->image = ResidentImage{asset,
                                             static_cast<std::int64_t>(asset->pixelSize.width()),
                                             static_cast<std::int64_t>(asset->pixelSize.height()),
                                             asset->decodedPixelSize.width(),
                                             asset->decodedPixelSize.height()};
            // Keeps the limit that was asked for, not the size obtained. A picture held down by
            // the pixel cap thus counts as done for that limit and is not decoded again on each
            // visit.
            resources->imagePixelLimit = std::max(resources->imagePixelLimit, limit);
            // The resources have just changed size, so the tab's share of the cache is worked out
            // again.
            shell_->refreshDocumentCacheCost(itemID_);
        }
    }
    asset_ = std::move(asset);
    pan_->setImage(asset_->image, displaySize());
    if (inDetail_) {
        shell_->updateImagePreviewGeometry(url_, {asset_->pixelSize.width(), asset_->pixelSize.height()},
                                           {viewport().width(), viewport().height()}, displayScale());
        // Once per view: a later, sharper decode must not throw the reader back to the stored
        // position.
        if (!originRestored_) {
            originRestored_ = true;
            const auto stored = shell_->documentReadingPosition(itemID_).scrollOrigin;
            pan_->restoreOrigin(QPointF(stored.x, stored.y));
            // The shell keeps the callback below and may call it after this view is gone; the
            // guarded pointer then reads as null.
            QPointer<ImagePanView> pan = pan_;
            shell_->captureDocumentPosition = [pan, shell = shell_, itemID = itemID_] {
                if (!pan || !shell->documentTabItems.count(itemID)) return;
                auto position = shell->documentPositions.count(itemID) ? shell->documentPositions[itemID] : DocumentReadingPosition{};
                position.scrollOrigin = {pan->origin().x(), pan->origin().y()};
                shell->documentPositions[itemID] = position;
            };
        }
    }
    footer_->setEnabled(!inDetail_ || shell_->previewImageReady());
    showState();
}

// The zoom as a number for the controls, also while fitting. Outside the detail area it is worked
// out here, with 1 as the stand-by before a picture exists.
double ImagePreview::effectiveZoom() const {
    if (inDetail_) return shell_->effectiveImageZoom();
    if (localZoom_) return *localZoom_;
    return asset_ ? imageFitZoom(asset_->pixelSize, viewport(), displayScale()) : 1.0;
}

// Shows one of three: the picture if there is one for this file, else the failure card if a
// message is set, else the progress card.
void ImagePreview::showState() {
    zoomControls_->setZoom(effectiveZoom());
    const bool shows = asset_ && asset_->url == url_;
    // The first appearance is logged once, though this runs on every sync.
    if (shows && !appearedLogged_) {
        appearedLogged_ = true;
        if (const auto timing = switchTimingFor(shell_, inDetail_, itemID_)) timing->logStage("image-view-appeared");
    }
    pan_->setVisible(shows);
    progress_->setVisible(!shows && !errorMessage_);
    if (errorMessage_ && !shows) {
        if (!failure_) {
            failure_ = new PreviewFailureView("image.error", PreviewFailureView::TitleKey{"无法读取图片"}, *errorMessage_,
                                              url_, content_, "photo.badge.exclamationmark");
            // The content area sizes its children only when it is resized itself, so a card
            // created later needs its first geometry here.
            failure_->setGeometry(content_->rect());
        }
        failure_->show();
    } else if (failure_) {
        failure_->hide();
    }
}

}  // namespace tessaril::ui::previews
