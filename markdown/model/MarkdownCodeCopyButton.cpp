#include "markdown/model/MarkdownCodeCopyButton.hpp"

#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownTheme.hpp"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

namespace tessaril::markdown {

namespace {
constexpr int kIconSize = 16;

// The two symbols, drawn in the tint: two overlapping squares ("copy") and a check mark ("copied").
QIcon symbol(bool check, const QColor& tint) {
  QPixmap pixmap(kIconSize * 2, kIconSize * 2);  // drawn at twice the size for high-density screens
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(tint, 1.4);
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  if (check) {
    QPainterPath path;
    path.moveTo(3.5, 8.5);
    path.lineTo(6.5, 11.5);
    path.lineTo(12.5, 4.5);
    painter.drawPath(path);
  } else {
    painter.drawRoundedRect(QRectF(5.5, 2.5, 8, 8), 1.5, 1.5);
    painter.drawRoundedRect(QRectF(2.5, 5.5, 8, 8), 1.5, 1.5);
  }
  return QIcon(pixmap);
}

QColor systemGreenColor() { return MarkdownTheme::isDarkAppearance() ? QColor(48, 209, 88) : QColor(52, 199, 89); }
}  // namespace

MarkdownCodeCopyButton::MarkdownCodeCopyButton() : QToolButton(nullptr) {
  setAutoRaise(true);  // borderless
  setToolButtonStyle(Qt::ToolButtonIconOnly);
  setIconSize(QSize(kIconSize, kIconSize));
  setFocusPolicy(Qt::NoFocus);  // clicking keeps the caret in the text
  setCursor(Qt::ArrowCursor);   // not the text cursor of the view below
  setObjectName(kIdentifier);
  connect(this, &QToolButton::clicked, this, &MarkdownCodeCopyButton::copyCode);
  showCopyState();
}

void MarkdownCodeCopyButton::showCopyState() {
  copied_ = false;
  tint_ = MarkdownTheme::secondaryLabelColor();
  const QString copy = localization::localizedString(QStringLiteral("复制"));
  setIcon(symbol(false, tint_));
  setAccessibleName(copy);
  setAccessibleDescription(copy);
  setToolTip(copy);
}

void MarkdownCodeCopyButton::showCopiedState() {
  copied_ = true;
  tint_ = systemGreenColor();
  const QString copied = localization::localizedString(QStringLiteral("已复制"));
  setIcon(symbol(true, tint_));
  setAccessibleName(copied);
  setAccessibleDescription(copied);
  // The tooltip keeps telling what a click does, in the language of the moment.
  setToolTip(localization::localizedString(QStringLiteral("复制")));
}

void MarkdownCodeCopyButton::copyCode() {
  if (copyAction) copyAction();
  showCopiedState();
  // A later click starts its own feedback; the older timer then leaves the button alone.
  const quint64 generation = ++feedbackGeneration_;
  QPointer<MarkdownCodeCopyButton> self(this);
  QTimer::singleShot(kFeedbackMilliseconds, this, [self, generation] {
    if (self && self->feedbackGeneration_ == generation) self->showCopyState();
  });
}

void MarkdownCodeCopyButton::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  switch (event->type()) {
    case QEvent::LanguageChange:
    case QEvent::PaletteChange:
    case QEvent::ApplicationPaletteChange:
    case QEvent::StyleChange:
      // The feedback's timer, if one runs, still brings the copy state back when it ends.
      if (copied_) showCopiedState();
      else showCopyState();
      break;
    default: break;
  }
}

void MarkdownCodeCopyButton::enterEvent(QEnterEvent* event) {
  setCursor(Qt::ArrowCursor);
  QToolButton::enterEvent(event);
}

}  // namespace tessaril::markdown
