/*
 * Draws the small buttons shown on a picture in a note and the viewer that covers a window with
 * one enlarged picture. The control strip passes its current location to a callback when enlarge
 * is clicked; opening the viewer is left to whoever set that callback. present() builds the viewer
 * as a child of the window, and the picture may arrive then or later through setImage(). While
 * open, the viewer holds a modal tooltip scope and a shared flag, which must be released exactly
 * once, by dismiss() or else by the destructor.
 */
#include "ui/editor/MarkdownImagePreview.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QUuid>

#include "localization/L10n.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

namespace tessaril::ui::editor {

namespace {
// The language is read on each call and nothing is cached, so a text already set on a widget stays
// in the old language until its owner sets it again on LanguageChange.
QString localized(const char* key) {
  return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}
}  // namespace

MarkdownImageControlButton::MarkdownImageControlButton(Symbol symbol, QWidget* parent)
    : QToolButton(parent), symbol_(symbol) {
  // Without focus of its own, a click on the button leaves the keyboard focus where it was.
  setFocusPolicy(Qt::NoFocus);
  setAutoRaise(true);
  setCursor(Qt::ArrowCursor);
  setDocumentContent(true);
}

void MarkdownImageControlButton::setHelpText(const QString& text) {
  helpText_ = text;
  setAccessibleName(text);
  attachTooltip(this, text, TooltipPlacement::top);
}

void MarkdownImageControlButton::setDocumentContent(bool documentContent) {
  setProperty("tessaril.tooltipDocumentContent", documentContent);
}

MarkdownImageControlButton::MarkdownImageControlButton(const QString& symbolName, QWidget* parent)
    : MarkdownImageControlButton(Symbol::close, parent) {
  // A non-empty name takes precedence in paintEvent, so the Symbol::close passed on above is drawn
  // only if the name is empty.
  symbolName_ = symbolName;
}

void MarkdownImageControlButton::setSymbolName(const QString& name) {
  if (name == symbolName_) return;
  symbolName_ = name;
  update();
}

void MarkdownImageControlButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QToolButton::enterEvent(event);
}

void MarkdownImageControlButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QToolButton::leaveEvent(event);
}

void MarkdownImageControlButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // With no tint set, the colour is looked up at every paint, so it follows the palette without
  // being stored.
  const QColor label = tint.isValid() ? tint : palette::primaryText();
  if (hovered_) {
    QColor fill = hoverFill;
    // Without a hover fill of its own, the button uses its label colour at 12 percent.
    if (!fill.isValid()) {
      fill = label;
      fill.setAlphaF(0.12f);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
  }
  if (!symbolName_.isEmpty()) {
    Symbols::paint(painter, QRectF(rect()), symbolName_.toStdString(), 16, label);
    return;
  }
  const QPointF c = QRectF(rect()).center();
  painter.setPen(QPen(label, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  switch (symbol_) {
    case Symbol::info:
      painter.drawEllipse(c, 8, 8);
      painter.drawLine(c + QPointF(0, -1), c + QPointF(0, 4));
      // Only the dot is filled; the circle and stem before it rely on the empty brush set above
      // the switch.
      painter.setBrush(label);
      painter.drawEllipse(c + QPointF(0, -4), 0.6, 0.6);
      break;
    case Symbol::enlarge: {
      const QPointF lens = c + QPointF(-1.5, -1.5);
      painter.drawEllipse(lens, 6, 6);
      // The handle starts about 6.1 from the lens centre (4.3 on both axes), right at the rim of
      // the radius 6 circle, so it meets the lens without crossing into it.
      painter.drawLine(lens + QPointF(4.3, 4.3), lens + QPointF(8.5, 8.5));
      painter.drawLine(lens + QPointF(-3, 0), lens + QPointF(3, 0));
      painter.drawLine(lens + QPointF(0, -3), lens + QPointF(0, 3));
      break;
    }
    case Symbol::close:
      painter.drawLine(c + QPointF(-5, -5), c + QPointF(5, 5));
      painter.drawLine(c + QPointF(5, -5), c + QPointF(-5, 5));
      break;
  }
}

MarkdownImageControls::MarkdownImageControls(QWidget* parent)
    : QWidget(parent),
      infoButton(new MarkdownImageControlButton(QStringLiteral("info.circle"), this)),
      enlargeButton(new MarkdownImageControlButton(QStringLiteral("plus.magnifyingglass"), this)) {
  setObjectName(QStringLiteral("markdown.image.controls"));
  infoButton->setObjectName(QStringLiteral("markdown.image.info"));
  enlargeButton->setObjectName(QStringLiteral("markdown.image.enlarge"));
  // The two 28-wide buttons touch at x = 32 and end at x = 60. The strip's own size is not set
  // here.
  infoButton->setGeometry(4, 2, 28, 28);
  enlargeButton->setGeometry(32, 2, 28, 28);
  // The info button only shows its tooltip.
  connect(enlargeButton, &QToolButton::clicked, this, [this] {
    // The location is read at click time, so a strip moved to another picture reports the new one.
    if (onEnlarge) onEnlarge(location);
  });
  setCursor(Qt::ArrowCursor);
}

void MarkdownImageControls::setDescription(const QString& description) {
  description_ = description;
  applyTexts();
}

void MarkdownImageControls::applyTexts() {
  // The fallback is chosen here and never stored in description_, so a language switch can
  // translate it afresh.
  infoButton->setHelpText(description_.isEmpty() ? localized("markdown.image.noDescription") : description_);
  enlargeButton->setHelpText(localized("markdown.image.enlarge"));
}

void MarkdownImageControls::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) applyTexts();
}

void MarkdownImageControls::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = palette::chromeBackground();
  fill.setAlphaF(0.96f);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

MarkdownImagePreviewOverlay::MarkdownImagePreviewOverlay(QWidget* window)
    : QWidget(window),
      titleField_(new QLabel(this)),
      statusField_(new QLabel(this)),
      closeButton_(new MarkdownImageControlButton(QStringLiteral("xmark"), this)) {
  setObjectName(QStringLiteral("markdown.image.viewer"));
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_NoMousePropagation);
  QFont titleFont = titleField_->font();
  titleFont.setPixelSize(13);
  titleFont.setWeight(QFont::Medium);
  titleField_->setFont(titleFont);
  titleField_->setObjectName(QStringLiteral("markdown.image.viewer.title"));
  statusField_->setObjectName(QStringLiteral("markdown.image.viewer.status"));
  for (QLabel* label : {titleField_, statusField_}) {
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  closeButton_->setObjectName(QStringLiteral("markdown.image.viewer.close"));
  closeButton_->tint = Qt::white;
  closeButton_->hoverFill = QColor(255, 255, 255, 46);
  closeButton_->setDocumentContent(false);
  closeButton_->setHelpText(localized("关闭"));
  connect(closeButton_, &QToolButton::clicked, this, [this] { dismiss(); });
  // One id per viewer: the property, beginModalScope and endModalScope must all carry the same
  // string.
  tooltipScope_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
  setProperty("tessaril.tooltipScope", tooltipScope_);
  window->installEventFilter(this);
}

MarkdownImagePreviewOverlay::~MarkdownImagePreviewOverlay() {
  // After dismiss() everything is already released; repeating it here could clear the flag of a
  // viewer opened in the meantime.
  if (dismissed_) return;
  // Deleted with its window while open: the scope and the flag end with it.
  TooltipPresenter::shared().endModalScope(tooltipScope_);
  EditorOverlayFlags::shared().previewOverlayShown = false;
  MarkdownNativeTextView::resetCursorRectsInAllWindows();
}

// The window owns the viewer, and dismiss() schedules its deletion, so a raw pointer kept by the
// caller does not outlive closing.
MarkdownImagePreviewOverlay* MarkdownImagePreviewOverlay::present(const QImage& image, const QString& title,
                                                                  QWidget* window) {
  auto* overlay = new MarkdownImagePreviewOverlay(window);
  // Must be taken before setFocus() below, or the viewer would record itself as the widget to
  // return to.
  overlay->previousFocus_ = QApplication::focusWidget();
  overlay->title_ = title;
  overlay->setGeometry(window->rect());
  overlay->titleField_->setToolTip(title);
  // The key is kept as well as the text, so a language switch can translate the status again.
  overlay->statusKey_ = "markdown.image.loading";
  overlay->statusField_->setText(localized(overlay->statusKey_));
  overlay->statusField_->show();
  if (!image.isNull()) overlay->setImage(image);
  TooltipPresenter::shared().beginModalScope(overlay->tooltipScope_);
  EditorOverlayFlags::shared().previewOverlayShown = true;
  // Text views in every window drop their text cursor while the viewer is open.
  MarkdownNativeTextView::resetCursorRectsInAllWindows();
  overlay->show();
  overlay->raise();
  overlay->setFocus(Qt::OtherFocusReason);
  // The arrow over the whole viewer.
  overlay->setCursor(Qt::ArrowCursor);
  return overlay;
}

void MarkdownImagePreviewOverlay::setImage(const QImage& image) {
  image_ = image;
  statusField_->hide();
  update();
}

void MarkdownImagePreviewOverlay::showUnavailable() {
  image_ = QImage();
  statusKey_ = "markdown.image.unavailable";
  statusField_->setText(localized(statusKey_));
  statusField_->show();
  update();
}

void MarkdownImagePreviewOverlay::dismiss() {
  if (dismissed_) return;
  // Set first, so a second close request, such as Escape followed by the window closing, does
  // nothing.
  dismissed_ = true;
  if (parentWidget()) parentWidget()->removeEventFilter(this);
  hide();
  TooltipPresenter::shared().endModalScope(tooltipScope_);
  EditorOverlayFlags::shared().previewOverlayShown = false;
  MarkdownNativeTextView::resetCursorRectsInAllWindows();
  // Comes after hide(), since hiding a focused widget makes Qt move the focus elsewhere.
  if (previousFocus_) previousFocus_->setFocus(Qt::OtherFocusReason);
  // Deletion is deferred because this runs inside the viewer's own event handlers and the close
  // button's click.
  deleteLater();
}

QRect MarkdownImagePreviewOverlay::imageFrame() const {
  // Leaves 20 at the sides and bottom and 54 on top for the title row. An 800 by 600 viewer gives
  // 760 by 526 at (20, 54).
  return QRect(20, 54, std::max(width() - 40, 0), std::max(height() - 74, 0));
}

QRectF MarkdownImagePreviewOverlay::displayedImageRect() const {
  if (image_.isNull()) return {};
  const QSizeF size = image_.deviceIndependentSize();
  if (size.width() <= 0 || size.height() <= 0) return {};
  const QRectF frame = imageFrame();
  // The smaller ratio fits the whole picture. In a 760 by 526 frame, 1520 by 526 scales by 0.5 to
  // 760 by 263, while 100 by 100 is enlarged to 526 by 526.
  const double scale = std::min(frame.height() / size.height(), frame.width() / size.width());
  QRectF shown(QPointF(), size * scale);
  shown.moveCenter(frame.center());
  return shown;
}

void MarkdownImagePreviewOverlay::drawPreviewBackdrop(QPainter& painter, const QRect& bounds) {
  painter.fillRect(bounds, QColor(0, 0, 0, 184));
}

void MarkdownImagePreviewOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawPreviewBackdrop(painter, rect());
  if (image_.isNull()) return;
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(displayedImageRect(), image_);
}

void MarkdownImagePreviewOverlay::resizeEvent(QResizeEvent*) {
  const int w = width();
  const int h = height();
  // The equal 52 margins keep the title centred and clear of the close button, which starts at w -
  // 42.
  titleField_->setGeometry(52, 14, std::max(w - 104, 0), 20);
  // The file name, shortened in the middle to the width it has now.
  titleField_->setText(QFontMetrics(titleField_->font()).elidedText(title_, Qt::ElideMiddle, std::max(w - 104, 0)));
  closeButton_->setGeometry(w - 42, 8, 30, 30);
  statusField_->setGeometry(40, h / 2 - 12, std::max(w - 80, 0), 30);
}

void MarkdownImagePreviewOverlay::mousePressEvent(QMouseEvent* event) {
  event->accept();
  // A press on the picture is swallowed; one beside it closes the viewer, as does any press while
  // there is no picture.
  if (image_.isNull() || !displayedImageRect().contains(event->position())) dismiss();
}

void MarkdownImagePreviewOverlay::wheelEvent(QWheelEvent* event) { event->accept(); }

void MarkdownImagePreviewOverlay::keyPressEvent(QKeyEvent* event) {
  event->accept();
  if (event->key() == Qt::Key_Escape) dismiss();
}

bool MarkdownImagePreviewOverlay::event(QEvent* event) {
  // No menu shortcut acts while the viewer is open.
  if (event->type() == QEvent::ShortcutOverride) {
    // Once this is accepted, Qt sends the key on as an ordinary key press, which is how Escape
    // still reaches keyPressEvent.
    event->accept();
    return true;
  }
  // A language switch while the viewer is open: the status and the close button's text follow.
  if (event->type() == QEvent::LanguageChange) {
    statusField_->setText(localized(statusKey_));
    closeButton_->setHelpText(localized("关闭"));
  }
  return QWidget::event(event);
}

bool MarkdownImagePreviewOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget()) {
    // No layout manages the viewer, so it copies the window's size here; the resulting resizeEvent
    // places the title, status and close button.
    if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    // Its window closing takes the viewer along, so the editors of other windows get their hover back.
    else if (event->type() == QEvent::Close) dismiss();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tessaril::ui::editor
