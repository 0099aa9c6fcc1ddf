#pragma once

#include <QAbstractTextDocumentLayout>
#include <QRectF>
#include <QTextBlock>
#include <QTextLayout>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "markdown/model/MarkdownObjects.hpp"

class QTimer;

// The layout of a note's document in the text view. Blocks are laid out one under the other with their
// QTextLayout, honouring the block format's margins, first-line indent, alignment, tabs and line heights.
// The cell paragraphs of one table (consecutive blocks whose paragraph style names the same
// `MarkdownDisplayTable`) are placed in a grid instead: each row is as tall as its tallest cell, cell text
// is centred vertically in its row, and columns take their widest line when the table fits the text width,
// share the width in proportion otherwise (never below their longest word while that fits), or take exactly
// the share of the text width their cell asks for (a percentage). A table whose words cannot fit the text
// width widens the document.
//
// Geometry is kept per block and per horizontal band (one band per ordinary block, one per table row).
// An edit re-lays only the blocks it touched (and the cells of a table whose column widths moved); the
// placement of the following blocks is recomputed without shaping their text again.
namespace tessaril::ui::editor {

class MarkdownDocumentLayout final : public QAbstractTextDocumentLayout {
    Q_OBJECT
public:
    explicit MarkdownDocumentLayout(QTextDocument* document);
    ~MarkdownDocumentLayout() override;

    void draw(QPainter* painter, const PaintContext& context) override;
    int hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const override;
    int pageCount() const override { return 1; }
    QSizeF documentSize() const override;
    QRectF frameBoundingRect(QTextFrame* frame) const override;
    QRectF blockBoundingRect(const QTextBlock& block) const override;

    // The whole box of a table cell (padding included) in document coordinates; none for other blocks.
    std::optional<QRectF> cellFrame(const QTextBlock& block) const;
    // The cell paragraph of the table around `block` at (row, column); an invalid block when there is none.
    QTextBlock cellBlock(const QTextBlock& block, int row, int column) const;
    // The character position in `block` nearest to the document x coordinate `x`, on its first or last line.
    int positionInBlock(const QTextBlock& block, double x, bool lastLine) const;

    // While this answers true (a view not shown yet) changes are only recorded; the blocks are laid out at
    // the first query once it answers false, or at `flush`.
    std::function<bool()> deferred;
    // Changes between `beginBatch` and the matching `endBatch` are laid out once, at the end.
    void beginBatch() { ++batch_; }
    void endBatch();
    // Lays out what waits (a view just shown): at once, or progressively from the next turn.
    void flush();
    // While this answers true (the interactive view), a change lays out at once only what is asked for
    // (the painted area, a block, a point); the rest follows on later turns of the event loop, and until
    // then the document keeps its last whole height.
    std::function<bool()> progressive;
    // Everything, now.
    void completeLayout() const;
    // The selected picture (its one character, from `position`): drawn without the selection highlight
    // and without the caret beside it; the view outlines it instead.
    std::optional<int> imageSelectionPosition;
    bool isComplete() const { return placed_ && complete_; }  // test seam
    // Whether each block keeps its shaped glyphs between layouts and draws (off for very long plain notes,
    // where they would outweigh the text many times over).
    bool cachesGlyphs = true;

    // Links are drawn in the link colour and underlined, over the block's own formats (the text keeps its
    // formats: a link's look is no attribute of the note). The ranges of `block` that draw so.
    static QList<QTextLayout::FormatRange> linkDecorations(const QTextBlock& block);

protected:
    void documentChanged(int from, int charsRemoved, int charsAdded) override;
    void resizeInlineObject(QTextInlineObject item, int position, const QTextFormat& format) override;

private:
    struct BlockGeometry {
        bool dirty = true;
        bool measured = false;
        double laidOutWidth = -1;
        double height = 0;        // of the lines, margins left out
        double naturalWidth = 0;  // widest line unbroken, margins included (table cells)
        double minimumWidth = 0;  // longest unbreakable piece, margins included (table cells)
        std::optional<markdown::MarkdownParagraphStyle> style;
        QRectF cell;      // the cell's box, for table cells
        int band = 0;
    };
    struct Band {
        double top = 0, bottom = 0;
        int first = 0, last = 0;  // block numbers
    };
    struct TableGrid {
        int firstBlock = 0, lastBlock = 0;
        std::vector<double> columnX, columnWidth;
    };

    double availableWidth() const;
    double layOutText(const QTextBlock& block, double width, BlockGeometry& geometry);
    void measureCell(const QTextBlock& block, BlockGeometry& geometry);
    void place(double limitY, int limitBlock, int budgetMs, bool resume);
    int placeTable(QTextBlock first, int firstNumber, double& y, double& prevBottom, double& contentsWidth);
    const markdown::MarkdownTableCellBlock* cellOf(int blockNumber) const;
    int bandAt(double y) const;
    int blockInBand(const Band& band, double x) const;

    void placeNow(double limitY, int limitBlock, int budgetMs);
    void ensure(double y, int block) const;
    bool isProgressive() const;
    bool placed_ = true;
    bool complete_ = true;
    double reachedY_ = 0, completeHeight_ = 0;
    int standInBlocks_ = -1;  // the block count the last stand-in height was made for
    // Where an unfinished pass stopped, so that the next turn goes on from there.
    struct Resume {
        double y, prevBottom, contentsWidth;
        int block;
    };
    std::optional<Resume> resume_;
    int reachedBlock_ = -1;
    QTimer* continuation_;
    int batch_ = 0;
    std::vector<BlockGeometry> blocks_;
    std::vector<Band> bands_;
    std::vector<TableGrid> tables_;
    QSizeF size_;
    double lastWidth_ = -2;
};

}  // namespace tessaril::ui::editor
