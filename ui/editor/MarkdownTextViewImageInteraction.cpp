// Pictures under the pointer: the hover controls, the first click that selects a picture and the second
// that opens the enlarged viewer.

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPixmap>
#include <QPainter>
#include <QPainterPath>
#include <QFileInfo>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QThreadPool>

#include "markdown/images/MarkdownSVGPreview.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "markdown/model/MarkdownImages.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/editor/MarkdownImagePreview.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
namespace Key = md::MarkdownAttributeKey;

namespace {
constexpr QSize kControlsSize(64, 32);
}  // namespace

// Works out where the picture at a character stands, in viewport coordinates, from the current
// layout and scroll position. The answer holds only until the text is scrolled or laid out again,
// so callers ask anew instead of keeping the rectangle.
std::optional<MarkdownNativeTextView::ImageTarget> MarkdownNativeTextView::imageTarget(qsizetype index) const {
  if (isPDFExportView || index < 0 || index >= text_.length()) return std::nullopt;
  const QVariant path = text_.attribute(Key::imagePath(), index);
  const QVariant attachment = text_.attribute(md::DisplayKey::attachment, index);
  if (path.typeId() != QMetaType::QString || !attachment.canConvert<md::MarkdownAttachmentRef>()) return std::nullopt;
  QTextDocument* doc = document();
  const QTextBlock block = doc->findBlock(int(index));
  if (!block.isValid() || !block.layout()) return std::nullopt;
  const int relative = int(index) - block.position();
  const QTextLine line = block.layout()->lineForTextPosition(relative);
  if (!line.isValid()) return std::nullopt;
  QTextCursor cursor(doc);
  cursor.setPosition(int(index));
  // A cursor's character format is that of the character before its position, so the position has
  // to be one past the picture for the handler to get the picture's own format.
  cursor.setPosition(int(index) + 1, QTextCursor::KeepAnchor);
  auto* handler = doc->documentLayout()->handlerForObject(md::MarkdownDocument::kAttachmentObjectType);
  if (!handler) return std::nullopt;
  // The size comes from the document's object handler and not from the image file, so the
  // rectangle follows the size the picture has in the text.
  const QSizeF size = handler->intrinsicSize(doc, int(index), cursor.charFormat());
  if (size.isEmpty()) return std::nullopt;
  const QPointF origin = block.layout()->position();  // the block's place in the document
  const QPointF scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
  // The picture stands on the line's baseline.
  const QPointF topLeft(origin.x() + line.cursorToX(relative), origin.y() + line.y() + line.ascent() - size.height());
  ImageTarget target;
  target.location = index;
  // Taking the scroll offset away turns document coordinates into viewport ones. With a block at y
  // 1000, a line at 0, an ascent of 300 and a picture 280 high, the top is at 1020; scrolled by
  // 900, it is at 120.
  target.rect = QRectF(topLeft - scroll, size);
  target.path = path.toString();
  const QVariant alt = text_.attribute(Key::imageAlt(), index);
  if (alt.typeId() == QMetaType::QString) target.description = alt.toString().trimmed();
  return target;
}

// Looks for the picture by its rectangle among the characters on screen. Asking for the character
// nearest the point would not do, since a click high on a tall picture can land nearer to other
// text.
std::optional<MarkdownNativeTextView::ImageTarget> MarkdownNativeTextView::imageTargetAtPoint(QPointF point) const {
  if (isPDFExportView || !viewport()->rect().contains(point.toPoint())) return std::nullopt;
  // The pictures of the visible text; a tall picture's character can lie far from the point.
  const qsizetype first = cursorForPosition(QPoint(0, 0)).position();
  const qsizetype last = cursorForPosition(QPoint(viewport()->width(), viewport()->height())).position();
  // One character is added on both sides for a picture at the very edge of the visible text.
  // Positions 40 and 90 give the range from 39 up to but not including 91. The clamps keep it
  // inside the text and the end from falling before the start.
  const qsizetype start = std::clamp<qsizetype>(std::min(first, last) - 1, 0, text_.length());
  const qsizetype end = std::clamp<qsizetype>(std::max(first, last) + 1, start, text_.length());
  std::optional<ImageTarget> found;
  text_.enumerateAttribute(md::DisplayKey::attachment, md::TextRange{start, end - start}, [&](md::TextRange run, const QVariant&) {
    // Neighbouring characters can share one run, so each index is tested on its own until a
    // picture holds the point.
    for (qsizetype index = run.location; !found && index < run.end(); ++index) {
      auto target = imageTarget(index);
      if (target && target->rect.contains(point)) found = target;
    }
  });
  return found;
}

// Painted once, on the first call, and shared by all views after that. At a pixel ratio of 2 the
// pixmap has 40 by 40 pixels but still measures 20 by 20 in painting units, so the glyph stays
// sharp and the hot spot keeps its place.
QCursor MarkdownNativeTextView::imageZoomCursor() {
  static const QCursor cursor = [] {
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap picture(QSize(20, 20) * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    // A light outline under the dark glyph keeps it visible over dark and light pictures alike.
    const QRectF box(0, 0, 20, 20);
    for (const QPointF shift : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)})
      tessaril::ui::Symbols::paint(painter, box.translated(shift), "plus.magnifyingglass", 18, Qt::white);
    tessaril::ui::Symbols::paint(painter, box, "plus.magnifyingglass", 18, Qt::black);
    painter.end();
    return QCursor(picture, 8, 8);
  }();
  return cursor;
}

// Puts the hover controls on the picture under the point, which is given in viewport coordinates,
// or removes them when there is none. One widget is moved from picture to picture and not rebuilt
// on each move.
void MarkdownNativeTextView::updateImageControls(QPointF point) {
  const auto removeControls = [this] {
    if (imageControls) {
      // Deletion waits for the event loop, so hiding comes first to take the controls off the
      // screen at once.
      imageControls->hide();
      imageControls->deleteLater();  // it may be the sender of the click that got here
    }
    imageControls = nullptr;
  };
  if (EditorOverlayFlags::anyShown() || isPDFExportView) return removeControls();
  // The controls belong to the view, not its viewport, so that scrolling the text does not carry them.
  const QPoint offset = viewport()->pos();
  // Over the controls themselves nothing changes, so they stay put under the pointer while it
  // heads for a button. Their geometry is in the view's coordinates, hence the offset.
  if (imageControls && imageControls->geometry().contains(point.toPoint() + offset)) return;
  const auto target = imageTargetAtPoint(point);
  if (!target) return removeControls();
  const QRectF visible = viewport()->rect();
  // The controls are placed by the visible part of the picture, so they stay within reach when its
  // top or right side is scrolled away.
  const QRectF shown = target->rect.intersected(visible);
  if (shown.isEmpty()) return removeControls();
  if (!imageControls) {
    imageControls = new MarkdownImageControls(this);
    imageControls->onEnlarge = [this](qsizetype location) { showImagePreview(location); };
    imageControls->show();
  }
  // The controls are 64 wide and start 70 left of the shown edge, which leaves a gap of 6. In a
  // viewport 800 wide, an edge at 600 puts them at 530. An edge at 50 would give -20, and the
  // outer maximum moves them back to 0.
  const double x = std::max(visible.left(), std::min(visible.right() - kControlsSize.width(), shown.right() - 70));
  const double y = std::max(visible.top(), std::min(visible.bottom() - kControlsSize.height(), shown.top() + 6));
  imageControls->setGeometry(QRect(QPoint(int(x), int(y)) + offset, kControlsSize));
  imageControls->setDescription(target->description);
  // The widget is reused, so the location has to be renewed with every placement, or it would
  // still name the picture it stood on before.
  imageControls->location = target->location;
  imageControls->raise();
}

// The layout draws the selected picture without highlight or caret: it follows `selectedImageLocation`.
static void mirrorImageSelection(QTextDocument* document, std::optional<qsizetype> location) {
  if (auto* layout = dynamic_cast<MarkdownDocumentLayout*>(document->documentLayout()))
    layout->imageSelectionPosition = location ? std::optional<int>(int(*location)) : std::nullopt;
}

// Drops the controls, the picture selection and the view's own tooltip. An open enlarged viewer
// and the text cursor are left as they are. It can be called when nothing is selected.
void MarkdownNativeTextView::clearImageInteraction() {
  if (imageControls) imageControls->deleteLater();
  imageControls = nullptr;
  if (selectedImageLocation) {
    selectedImageLocation.reset();
    mirrorImageSelection(document(), selectedImageLocation);
    viewport()->update();
    // The zoom cursor belonged to the selection: a pointer resting on the picture gets the arrow now, not
    // only once it moves.
    refreshPointerCursor();
  }
  // A tooltip of the text itself (an owner's name) does not outlast the image interaction either.
  if (TooltipPresenter::shared().owner() == this) TooltipPresenter::shared().hide();
}

// Returns true when the click was spent on a picture. The first click on a picture selects it,
// another on the same one opens the viewer, and a click on a different picture moves the selection
// there. A click beside all pictures ends the selection and returns false.
bool MarkdownNativeTextView::handleImageClick(QPointF point) {
  const auto target = imageTargetAtPoint(point);
  if (!target) {
    clearImageInteraction();
    return false;
  }
  if (selectedImageLocation == target->location) {
    showImagePreview(target->location);
    return true;
  }
  setFocus(Qt::MouseFocusReason);
  // The location is stored and passed to the layout before the text cursor moves, because setting
  // the cursor can emit change signals, and whatever listens to them should already find the new
  // picture selected.
  selectedImageLocation = target->location;
  mirrorImageSelection(document(), selectedImageLocation);
  QTextCursor cursor(document());
  cursor.setPosition(int(target->location));
  cursor.setPosition(int(target->location) + 1, QTextCursor::KeepAnchor);
  setTextCursor(cursor);
  viewport()->setCursor(imageZoomCursor());
  viewport()->update();
  return true;
}

void MarkdownNativeTextView::drawImageSelection(QPainter& painter) {
  if (isPDFExportView || !selectedImageLocation) return;
  // The rectangle is worked out again for each painting, so the border follows scrolling and
  // resizing. If the stored index no longer holds a picture, nothing is drawn.
  const auto target = imageTarget(*selectedImageLocation);
  if (!target) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The layout drew the picture without the selection highlight: the accent border shows the selection.
  QPainterPath clip;
  clip.addRoundedRect(target->rect, 16, 16);
  painter.setClipPath(clip);
  painter.setPen(QPen(tessaril::ui::palette::accent(), 2));
  painter.setBrush(Qt::NoBrush);
  // A pen 2 wide reaches 1 to each side of its path. Moving the path in by 1 keeps the whole
  // stroke within the clip, and the radius shrinks with it from 16 to 15.
  painter.drawRoundedRect(target->rect.adjusted(1, 1, -1, -1), 15, 15);
  painter.restore();
}

// Opens the viewer at once with an empty image and fills it when the picture has been decoded, so
// a large file does not hold up the window.
void MarkdownNativeTextView::showImagePreview(qsizetype index) {
  const auto target = imageTarget(index);
  if (!target || !window()) return;
  // One viewer at a time: a second request is ignored while the first is still up, but a dismissed
  // one that has not been deleted yet does not stand in the way.
  if (imagePreviewOverlay && !imagePreviewOverlay->isDismissed()) return;
  if (imageControls) imageControls->deleteLater();
  imageControls = nullptr;
  std::optional<QUrl> file;
  // Without a document URL the path cannot be resolved. The viewer then still opens, titled with
  // the last part of the path, and reports the picture as unavailable.
  if (documentURL_) file = md::MarkdownImages::localFileURL(target->path, *documentURL_);
  const QString title = file ? QFileInfo(file->toLocalFile()).fileName() : QFileInfo(target->path).fileName();
  auto* overlay = MarkdownImagePreviewOverlay::present(QImage(), title, window());
  imagePreviewOverlay = overlay;
  if (!file || !QFileInfo(file->toLocalFile()).isFile()) return overlay->showUnavailable();
  const QString path = file->toLocalFile();
  // The user can close the viewer before decoding ends, so the callback holds a guarded pointer
  // and drops a result that comes too late.
  QPointer<MarkdownImagePreviewOverlay> weak = overlay;
  const auto apply = [weak](const QImage& image) {
    if (!weak || weak->isDismissed()) return;
    if (image.isNull()) weak->showUnavailable();
    else weak->setImage(image);
  };
  if (QFileInfo(path).suffix().toLower() == u"svg") {
    md::MarkdownSVGPreview::image(path, overlay, apply);
  } else {
    // The worker only decodes and passes the callback along. The overlay is a widget and may be
    // touched on the main thread alone, so the callback is queued back there.
    QThreadPool::globalInstance()->start([path, apply] {
      const QImage image = md::MarkdownImages::decodedBitmap(path);
      // Back on the main thread, where the overlay may be gone by now.
      QMetaObject::invokeMethod(QCoreApplication::instance(), [apply, image] { apply(image); }, Qt::QueuedConnection);
    });
  }
}

}  // namespace tessaril::ui::editor
