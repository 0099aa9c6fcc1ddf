#pragma once

#include <QImage>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <functional>

class QLabel;

// The pictures of a note under the pointer: the small pair of buttons over a hovered picture and the
// enlarged viewer over the whole window.
namespace tessaril::ui::editor {

// A borderless symbol button of the image controls and the viewer.
class MarkdownImageControlButton : public QToolButton {
 public:
  enum class Symbol { info, enlarge, close };
  MarkdownImageControlButton(Symbol symbol, QWidget* parent);
  // A button drawing one of the interface's named symbols ("xmark", "square.on.square", ...).
  MarkdownImageControlButton(const QString& symbolName, QWidget* parent);
  void setSymbolName(const QString& name);
  const QString& symbolName() const { return symbolName_; }  // test seam
  // The tooltip, shown above the button as soon as the pointer enters it, and its accessible name.
  void setHelpText(const QString& text);
  const QString& helpText() const { return helpText_; }  // test seam
  // Whether the tooltip is document content, withheld while document tooltips are suspended (true unless
  // said otherwise; the viewers' close buttons are not).
  void setDocumentContent(bool documentContent);
  QColor tint;
  QColor hoverFill;  // label colour at 12 % when invalid

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  Symbol symbol_;
  QString symbolName_;  // when set, drawn in place of `symbol_`
  QString helpText_;
  bool hovered_ = false;
};

// 64 × 32 over the top right of the visible part of a hovered picture: its description and "enlarge".
class MarkdownImageControls : public QWidget {
 public:
  explicit MarkdownImageControls(QWidget* parent);
  qsizetype location = 0;
  MarkdownImageControlButton* infoButton;
  MarkdownImageControlButton* enlargeButton;
  std::function<void(qsizetype location)> onEnlarge;
  // The picture's alternative text (empty for none); the buttons' texts follow it and the language.
  void setDescription(const QString& description);

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  void applyTexts();
  QString description_;
};

// The enlarged viewer: a dark backdrop over the window, the picture fitted, its file name and a close
// button. It takes the focus, swallows keys and shortcuts, closes on Escape, an outside click or the
// button, and gives the focus back.
class MarkdownImagePreviewOverlay : public QWidget {
 public:
  static MarkdownImagePreviewOverlay* present(const QImage& image, const QString& title, QWidget* window);
  void setImage(const QImage& image);
  void showUnavailable();
  void dismiss();
  QRectF displayedImageRect() const;
  bool isDismissed() const { return dismissed_; }
  const QImage& image() const { return image_; }  // test seam
  static void drawPreviewBackdrop(QPainter& painter, const QRect& bounds);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  bool event(QEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit MarkdownImagePreviewOverlay(QWidget* window);
  ~MarkdownImagePreviewOverlay() override;
  QRect imageFrame() const;

  QImage image_;
  QLabel* titleField_;
  QLabel* statusField_;
  MarkdownImageControlButton* closeButton_;
  QPointer<QWidget> previousFocus_;
  QString title_;
  QString tooltipScope_;  // the viewer's modal tooltip scope: controls behind it stay silent
  const char* statusKey_ = "markdown.image.loading";  // what the status says while shown
  bool dismissed_ = false;
};

}  // namespace tessaril::ui::editor
