#pragma once

#include <QRectF>
#include <QString>
#include <QTimer>

#include <array>
#include <functional>

#include "ui/editor/MarkdownImagePreview.hpp"

// The copy and enlarge buttons over a note's tables and Mermaid diagrams.
namespace tessaril::ui::editor {

struct MarkdownBlockButtonSpec {
    const char* id;        // "copy" or "expand"
    const char* symbol;    // the interface symbol it draws
    double rightOffset;    // from the block's right edge to the button's left edge
    const char* helpKey;   // its localised help text and accessible name
};
inline constexpr std::array<MarkdownBlockButtonSpec, 2> kMarkdownBlockButtons{{
    {"copy", "square.on.square", 64, "复制"},
    {"expand", "arrow.up.left.and.arrow.down.right", 32, "markdown.block.expand"},
}};

// Where a button sits over a block: 28 × 28, 3 below its top, `rightOffset` left of its right edge, never
// left of its left edge.
QRectF markdownBlockButtonFrame(const QRectF& block, double rightOffset);

// A block button: the borderless symbol look of the image controls; a click runs `onClick`.
class MarkdownBlockActionButton final : public MarkdownImageControlButton {
    Q_OBJECT
public:
    MarkdownBlockActionButton(const QString& symbol, const QString& helpText, QWidget* parent);
    std::function<void()> onClick;
    const QString& symbol() const { return symbol_; }  // test seam
    // A check mark ("已复制") for 1.5 s after a copy; a second copy meanwhile starts the 1.5 s again.
    void showCopiedFeedback();
    bool showsCopiedFeedback() const { return feedback_.isActive(); }  // test seam
    int copiedFeedbackRemaining() const { return feedback_.remainingTime(); }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    QString helpText_;
    QTimer feedback_;
};

}  // namespace tessaril::ui::editor
