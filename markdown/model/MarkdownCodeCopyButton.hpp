#pragma once

#include <QColor>
#include <QIcon>
#include <QToolButton>

#include <functional>

// The small copy button the note's text view puts at the top right of every code block (32 x 32 points at
// the block's right edge - 40, top edge + 8). Clicking it runs `copyAction` (the view copies the block's
// plain code) and shows a green check mark for 1.5 seconds. It never takes the keyboard focus, so the caret
// stays in the text, and it shows the arrow cursor instead of the text cursor of the view below.
// Main thread only.
namespace tessaril::markdown {

class MarkdownCodeCopyButton : public QToolButton {
  Q_OBJECT
 public:
  MarkdownCodeCopyButton();
  MarkdownCodeCopyButton(const MarkdownCodeCopyButton&) = delete;
  MarkdownCodeCopyButton& operator=(const MarkdownCodeCopyButton&) = delete;

  std::function<void()> copyAction;

  static constexpr int kFeedbackMilliseconds = 1500;
  static inline const QString kIdentifier = QStringLiteral("markdown.code.copy");

  // The state the button shows: false for "copy", true while the "copied" feedback lasts.
  bool showsCopiedFeedback() const { return copied_; }
  QColor tintColor() const { return tint_; }

 public slots:
  void copyCode();

 protected:
  void enterEvent(QEnterEvent* event) override;
  // A switch of language or appearance redraws the state shown in the new words and tint.
  void changeEvent(QEvent* event) override;

 private:
  void showCopyState();
  void showCopiedState();
  bool copied_ = false;
  QColor tint_;
  quint64 feedbackGeneration_ = 0;
};

}  // namespace tessaril::markdown
