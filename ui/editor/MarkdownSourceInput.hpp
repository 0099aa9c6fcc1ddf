#pragma once

#include <QAbstractButton>
#include <QPlainTextEdit>
#include <QPointer>

#include <optional>

#include "markdown/extensions/MarkdownFlowchartSource.hpp"

class QSyntaxHighlighter;

// The code field of the source panel, with an undo stack of its own. Two special modes:
// - protected flowchart: the text is one Mermaid flowchart fence; only its body can be edited, the fence
//   lines and the common indentation are protected and drawn in the secondary colour, Return continues the
//   indentation, and the direction is chosen from a menu behind a button laid over it;
// - formula: a complete delimited formula inserted over the whole text becomes its body.
// Its context menu has Cut, Copy and Paste only. Main thread only.
namespace tessaril::ui::editor {

class MarkdownDirectionButton;

class MarkdownSourceTextView;

// The formula editor's handle on its code field: the template tiles and the clear button insert through it,
// so every change goes the way of typing (one undo step, the binding and the delimiter reduction). It holds
// the field weakly; with the field gone an insertion does nothing.
class MarkdownFormulaInputController final {
public:
    void setTextView(MarkdownSourceTextView* textView);
    MarkdownSourceTextView* textView() const { return textView_.data(); }  // test seam
    // Over the selection, or over the whole text with `replacingAll`.
    void insert(const QString& text, bool replacingAll) const;

private:
    QPointer<MarkdownSourceTextView> textView_;
};

// A flat button that draws a faint fill while the pointer is over it.
class MarkdownHoverButton : public QAbstractButton {
public:
    explicit MarkdownHoverButton(QWidget* parent);
    bool hovered() const { return hovered_; }

protected:
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    bool hovered_ = false;
};

class MarkdownSourceTextView final : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit MarkdownSourceTextView(QWidget* parent = nullptr);
    ~MarkdownSourceTextView() override;

    void setProtectedFlowchart(bool on);
    bool protectedFlowchart() const { return protectedFlowchart_; }  // test seam
    void setFormulaEditor(bool on) { isFormulaEditor_ = on; }
    // The parse of the text while the protected mode applies.
    const std::optional<markdown::extensions::MarkdownFlowchartSource>& protectedSource() const { return protectedSource_; }
    MarkdownDirectionButton* directionButton() const { return directionButton_; }  // test seam

    // Brings the text in line with its owner's value, keeping the selection and the scroll position; an
    // identical text is not set again.
    void setBoundText(const QString& text);
    // Inserts at the selection (or over the whole text) as one undo step, the caret after it, through the
    // same checks as typing. The formula editor's templates and its clear button use it.
    void insert(const QString& text, bool replacingAll);
    // Ends an input method's composition: the input method commits it, and a composition it leaves (where no
    // platform input method takes part) is committed by the field itself, so the composed characters stay.
    void commitComposition();
    // The short context menu (Cut, Copy, Paste).
    QMenu* makeContextMenu();
    // Draws the primary colour at `opacity` behind the text in the primary colour (0: no fill of its own);
    // both take the colours of the current appearance, and again after every change of it.
    void setFillOpacity(double opacity);
    // Takes the colours of the current appearance: the fill, the text and the protected fence lines.
    void followAppearance();

signals:
    // The text after an edit of the user's (never after setBoundText).
    void textEdited(const QString& text);
    void selectionMoved(markdown::TextRange range);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool event(QEvent* event) override;

private:
    void applyColours();
    void refreshDecoration();
    void placeDirectionButton();
    void guardCaret();
    void reportText();
    void openDirectionMenu();
    // Replaces `range` by `text` as one undo step when the protected mode lets it through.
    bool replace(markdown::TextRange range, const QString& text);
    markdown::TextRange selection() const;

    bool protectedFlowchart_ = false;
    bool isFormulaEditor_ = false;
    bool settingText_ = false;
    QString reported_;
    std::optional<markdown::extensions::MarkdownFlowchartSource> protectedSource_;
    QSyntaxHighlighter* highlighter_ = nullptr;
    QPointer<MarkdownDirectionButton> directionButton_;
    std::optional<double> fillOpacity_;
    bool applyingColours_ = false;
};

// The flowchart direction drawn over the typed one: its title and a small chevron, a faint fill on hover.
class MarkdownDirectionButton final : public MarkdownHoverButton {
    Q_OBJECT
public:
    explicit MarkdownDirectionButton(QWidget* parent);
    QSize sizeHint() const override { return {42, 18}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

// The 24 x 24 switch between editing the diagram body only and the whole fence: the code symbol while body
// only, braces while the whole fence is edited; its label names the mode it switches to.
class MarkdownSourceModeButton final : public MarkdownHoverButton {
    Q_OBJECT
public:
    explicit MarkdownSourceModeButton(QWidget* parent);
    void setFullSource(bool fullSource);
    // Braces while the whole fence is edited, the code symbol while only the body is.
    const char* symbolName() const { return fullSource_ ? "curlybraces" : "chevron.left.forwardslash.chevron.right"; }
    QSize sizeHint() const override { return {24, 24}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool fullSource_ = false;
};

}  // namespace tessaril::ui::editor
