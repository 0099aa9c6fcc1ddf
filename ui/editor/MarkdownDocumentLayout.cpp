/*
 * Lays out a text document as a column of blocks, with runs of table cells arranged in rows and
 * columns. documentChanged renews the cached geometry of the edited blocks, and placeNow runs
 * place, which shapes what is stale and gives each block its position. Every placed block or table
 * row adds a band, in order of y, and hit testing and drawing look blocks up through these bands.
 * Queries call ensure first, so a progressive layout can stop early and go on when a lower part is
 * asked for or when the timer fires. While a batch is open or `deferred` answers true, ensure does
 * nothing and the queries work with what was placed before.
 */
#include "ui/editor/MarkdownDocumentLayout.hpp"

#include "ui/editor/MarkdownAttachmentObject.hpp"

#include <QPainter>
#include <QElapsedTimer>
#include <QStyle>
#include <QTimer>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "markdown/model/MarkdownDocument.hpp"
#include "markdown/model/MarkdownTheme.hpp"

namespace tessaril::ui::editor {
namespace md = tessaril::markdown;

namespace {

// An unbounded line, for measuring.
constexpr double kUnbounded = 1.0e7;

// Resolves alignment against the direction of the block's own text, so a leading alignment lands
// on the right in right-to-left text. ManualWrap still breaks at line separators inside the block.
// When wrapping is wanted, a document default that would not wrap is replaced.
QTextOption optionFor(const QTextDocument& document, const QTextBlock& block, bool wrap) {
    QTextOption option = document.defaultTextOption();
    const QTextBlockFormat format = block.blockFormat();
    const Qt::LayoutDirection direction = block.textDirection();
    option.setTextDirection(direction);
    option.setAlignment(QStyle::visualAlignment(direction, format.alignment()));
    option.setTabs(format.tabPositions());
    if (!wrap || format.nonBreakableLines()) option.setWrapMode(QTextOption::ManualWrap);
    else if (option.wrapMode() == QTextOption::NoWrap || option.wrapMode() == QTextOption::ManualWrap)
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

}  // namespace

MarkdownDocumentLayout::MarkdownDocumentLayout(QTextDocument* document)
    : QAbstractTextDocumentLayout(document), continuation_(new QTimer(this)) {
    continuation_->setSingleShot(true);
    // An interval of 0 lets pending events run between two turns; being single shot, the timer
    // runs again only when placeNow or another caller restarts it.
    continuation_->setInterval(0);
    // Each turn shapes text for a few milliseconds, from where the last one stopped.
    connect(continuation_, &QTimer::timeout, this, [this] {
        if (batch_ > 0 || (deferred && deferred())) return;
        // Limits of -1 ask for no particular place, so the 25 ms budget alone decides how far this
        // turn goes.
        if (!placed_ || !complete_) placeNow(-1, -1, 25);
    });
}

MarkdownDocumentLayout::~MarkdownDocumentLayout() = default;

// The width between the document margins: 600 with a margin of 4 leaves 592. A negative text width
// means the document has no width, and the result never falls below 1.
double MarkdownDocumentLayout::availableWidth() const {
    const double width = document()->textWidth();
    if (width < 0) return kUnbounded;
    return std::max(width - 2 * document()->documentMargin(), 1.0);
}

// Lays the lines of `block` out within `width` (margins included) from y 0 and answers their height.
double MarkdownDocumentLayout::layOutText(const QTextBlock& block, double width, BlockGeometry& geometry) {
    QTextLayout* layout = block.layout();
    const QTextBlockFormat format = block.blockFormat();
    // A document without a width is not wrapped; its lines then decide how wide it becomes.
    layout->setTextOption(optionFor(*document(), block, document()->textWidth() >= 0));
    layout->setCacheEnabled(cachesGlyphs);
    // These margins narrow the lines inside `width`, so the caller passes the full column and must
    // not subtract them itself.
    const double left = format.leftMargin() + format.indent() * document()->indentWidth();
    const double right = format.rightMargin();
    double y = 0;
    bool firstLine = true;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLeadingIncluded(true);
        double x = left, lineWidth = width - left - right;
        if (firstLine) {
            // The indent moves the first line and shortens it by the same amount, which keeps its
            // right edge in place; a negative indent makes it hang to the left.
            x += format.textIndent();
            lineWidth -= format.textIndent();
            firstLine = false;
        }
        // Setting the width is what fills the line with text, so ascent, descent and leading can
        // only be read after this.
        line.setLineWidth(std::max(lineWidth, 0.0));
        const double natural = std::ceil(line.ascent() + line.descent() + line.leading());
        double height = natural, adjustment = 0;
        switch (format.lineHeightType()) {
        case QTextBlockFormat::FixedHeight:
            // The baseline sits at four fifths of a fixed line.
            height = format.lineHeight();
            // With a height of 20, an ascent of 14 and no leading this is 14 - 16 = -2: the line
            // moves down by 2 and its baseline lies 16 below y, four fifths of 20.
            adjustment = line.ascent() + std::max(line.leading(), 0.0) - height * 4 / 5;
            break;
        case QTextBlockFormat::MinimumHeight:
            // Taller lines keep their text at the bottom.
            height = std::max(natural, format.lineHeight());
            adjustment = line.height() - height;
            break;
        case QTextBlockFormat::ProportionalHeight:
            // The value is a percentage: 150 turns a natural 20 into 30. The adjustment stays 0,
            // so the added room falls below the text.
            height = natural * format.lineHeight() / 100;
            break;
        case QTextBlockFormat::LineDistanceHeight:
            height = natural + format.lineHeight();
            break;
        default:
            break;
        }
        // Relative to the block's own top. The block's place in the document is the layout's
        // position, set by the callers, so a block can move without being shaped again.
        line.setPosition(QPointF(x, y - adjustment));
        y += height;
    }
    layout->endLayout();
    // Together with the cleared dirty flag this lets later passes reuse the lines as long as the
    // same width is asked for.
    geometry.laidOutWidth = width;
    geometry.height = y;
    geometry.dirty = false;
    return y;
}

// The widest unbroken line and the longest piece that cannot be broken, of a cell's text.
void MarkdownDocumentLayout::measureCell(const QTextBlock& block, BlockGeometry& geometry) {
    QTextLayout* layout = block.layout();
    const QTextBlockFormat format = block.blockFormat();
    const double margins = format.leftMargin() + format.rightMargin() + std::max(format.textIndent(), 0.0);
    // Shapes the text once with the given width and wrap mode and returns its widest line, rounded
    // up so that a column of that width holds it.
    auto widest = [&](double lineWidth, QTextOption::WrapMode mode) {
        QTextOption option = optionFor(*document(), block, true);
        option.setWrapMode(mode);
        layout->setTextOption(option);
        double result = 0;
        layout->beginLayout();
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            line.setLineWidth(lineWidth);
            result = std::max(result, line.naturalTextWidth());
        }
        layout->endLayout();
        return std::ceil(result);
    };
    geometry.naturalWidth = widest(kUnbounded, QTextOption::ManualWrap) + margins;
    // At width 0 with word wrap each line takes as little as it can, one unbreakable piece, so the
    // widest line is the longest such piece.
    geometry.minimumWidth = widest(0, QTextOption::WordWrap) + margins;
    geometry.measured = true;
    // The layout now holds the lines of the last measurement. A width that matches no column makes
    // placeTable lay the cell out again before it is drawn.
    geometry.laidOutWidth = -1;
}

// Answers null for numbers out of range and for blocks outside a table. The pointer leads into
// blocks_, so it must not be kept across documentChanged.
const md::MarkdownTableCellBlock* MarkdownDocumentLayout::cellOf(int blockNumber) const {
    if (blockNumber < 0 || blockNumber >= int(blocks_.size())) return nullptr;
    const auto& style = blocks_[size_t(blockNumber)].style;
    if (!style || !style->tableCell || !style->tableCell->table) return nullptr;
    return &*style->tableCell;
}

// Qt calls this after the text has changed, so block numbers here are the new ones while blocks_
// still has the old count. The entries of the edited range are swapped for fresh ones and the
// others keep their shaped lines.
void MarkdownDocumentLayout::documentChanged(int from, int charsRemoved, int charsAdded) {
    Q_UNUSED(charsRemoved);
    QTextDocument* doc = document();
    const int count = doc->blockCount();
    const double width = doc->textWidth();
    const QTextBlock first = doc->findBlock(from);
    // Up to the block after the inserted text: a split leaves the moved text in a block of its own.
    const QTextBlock last = doc->findBlock(from + charsAdded);
    int b0 = first.isValid() ? first.blockNumber() : 0;
    int b1 = last.isValid() ? last.blockNumber() : count - 1;
    // Maps the end of the edited range back to the old numbering. Splitting block 3 of 10 gives b0
    // = 3, b1 = 4 and delta = 1, so oldLast is 3: one entry goes and two come. Joining blocks 3
    // and 4 gives delta = -1 and oldLast = 4: two go and one comes.
    const int delta = count - int(blocks_.size());
    const int oldLast = b1 - delta;
    // oldLast equal to b0 - 1 is a valid pure insertion that erases nothing. A range that does not
    // fit the old entries, or a new text width, starts the cache afresh for every block.
    if (width != lastWidth_ || oldLast < b0 - 1 || oldLast >= int(blocks_.size())) {
        blocks_.assign(size_t(count), BlockGeometry{});
        b0 = 0;
        b1 = count - 1;
    } else {
        blocks_.erase(blocks_.begin() + b0, blocks_.begin() + oldLast + 1);
        blocks_.insert(blocks_.begin() + b0, size_t(b1 - b0 + 1), BlockGeometry{});
    }
    lastWidth_ = width;
    // Blocks of one format index share its paragraph style: each index is read once.
    QHash<int, std::optional<md::MarkdownParagraphStyle>> styles;
    QTextBlock block = doc->findBlockByNumber(b0);
    for (int n = b0; n <= b1 && block.isValid(); ++n, block = block.next()) {
        auto found = styles.constFind(block.blockFormatIndex());
        if (found == styles.constEnd()) found = styles.insert(block.blockFormatIndex(), md::MarkdownDocument::paragraphStyle(block));
        blocks_[size_t(n)].style = *found;
    }
    // Also retires a stored resume point: placeNow goes on from one only while placed_ is still
    // true.
    placed_ = false;
    if (batch_ > 0 || (deferred && deferred())) return;
    if (isProgressive()) {
        // Placed at once up to the first block to shape (the new width and size are known right away); the
        // rest when something asks for it, or on the next turns of the event loop.
        placeNow(-1, -1, 0);
    } else {
        placeNow(-1, -1, 0);
    }
}

bool MarkdownDocumentLayout::isProgressive() const { return progressive && progressive(); }

// Only the call that brings the count back to 0 acts, and only if something changed meanwhile. In
// progressive mode it just schedules the work, so closing a batch does not shape text itself.
void MarkdownDocumentLayout::endBatch() {
    if (batch_ > 0 && --batch_ == 0 && !placed_ && !(deferred && deferred())) {
        if (isProgressive()) continuation_->start(), emit update();
        else placeNow(-1, -1, 0);
    }
}

// Brings an outstanding placement forward: at once for an ordinary layout, by way of the timer for
// a progressive one. The direct path asks neither batch_ nor `deferred`.
void MarkdownDocumentLayout::flush() {
    if (placed_ && complete_) return;
    if (!isProgressive()) return placeNow(-1, -1, 0);
    continuation_->start();
    emit update();
}

// The block limit alone lies past every block number, so place never stops early. This waits for
// an open batch but not for `deferred`.
void MarkdownDocumentLayout::completeLayout() const {
    if (batch_ > 0) return;
    if (!placed_ || !complete_) const_cast<MarkdownDocumentLayout*>(this)->placeNow(kUnbounded * 10, std::numeric_limits<int>::max(), 0);
}

// Makes sure the layout reaches height y and the given block; -1 for either asks for nothing
// beyond a first placement. With reachedY_ at 900, a request for 1200 goes on at least until a
// block starts below 1200. The const_cast lets const queries do this work on demand.
void MarkdownDocumentLayout::ensure(double y, int block) const {
    if (batch_ > 0 || (deferred && deferred())) return;
    if (!placed_ || (!complete_ && (y > reachedY_ || block > reachedBlock_)))
        const_cast<MarkdownDocumentLayout*>(this)->placeNow(y, block, 0);
}

void MarkdownDocumentLayout::placeNow(double limitY, int limitBlock, int budgetMs) {
    const QSizeF oldSize = size_;
    // Nothing changed since the last turn stopped: go on from there instead of walking the placed part again.
    const bool resume = placed_ && !complete_ && resume_.has_value();
    // Set before the signals below, so a slot that asks for the size or a position finds the
    // layout placed and does not start over.
    placed_ = true;
    place(limitY, limitBlock, budgetMs, resume);
    if (!complete_) continuation_->start();
    // Sent only for a real change, since listeners such as a scroll range react to it.
    if (size_ != oldSize) emit documentSizeChanged(size_);
    emit update();
}

// Walks the blocks downwards from the top or from the resume point, shaping those whose lines are
// stale and merely moving the others. It leaves bands_ in order of y, which bandAt needs for its
// binary search.
void MarkdownDocumentLayout::place(double limitY, int limitBlock, int budgetMs, bool resume) {
    QTextDocument* doc = document();
    const double margin = doc->documentMargin();
    const double available = availableWidth();
    // A prevBottom of -1 marks that no block came before, so the first one gets its top margin
    // unmerged.
    double y = margin, prevBottom = -1, contentsWidth = 0;
    QTextBlock block = doc->begin();
    int n = 0;
    if (resume) {
        y = resume_->y;
        prevBottom = resume_->prevBottom;
        contentsWidth = resume_->contentsWidth;
        n = resume_->block;
        block = doc->findBlockByNumber(n);
    } else {
        // Only a fresh walk empties these; a resumed one appends to the bands and tables already
        // placed.
        bands_.clear();
        tables_.clear();
    }
    resume_.reset();
    const bool progressive = isProgressive();
    QElapsedTimer clock;
    clock.start();
    complete_ = true;
    // Past what was asked for, text still to be shaped waits for a later turn.
    auto stopsAt = [&](int number) {
        // Both limits have to be passed and the budget used up before a stop is possible. Even
        // then the walk passes blocks that are already shaped and stops only where text would have
        // to be measured or laid out.
        if (!progressive || number <= limitBlock || y <= limitY || clock.elapsed() < budgetMs) return false;
        const BlockGeometry& geometry = blocks_[size_t(number)];
        return geometry.dirty || geometry.laidOutWidth != available || (cellOf(number) && !geometry.measured);
    };
    while (block.isValid() && n < int(blocks_.size())) {
        if (stopsAt(n)) {
            complete_ = false;
            resume_ = Resume{y, prevBottom, contentsWidth, n};
            break;
        }
        // A table is placed whole. stopsAt is asked only at its first cell, so a resume point
        // never falls inside one and the column widths always see every cell.
        if (cellOf(n)) {
            const int next = placeTable(block, n, y, prevBottom, contentsWidth);
            block = doc->findBlockByNumber(next);
            n = next;
            continue;
        }
        BlockGeometry& geometry = blocks_[size_t(n)];
        const QTextBlockFormat format = block.blockFormat();
        // Neighbouring margins merge into the larger one: a bottom margin of 8 followed by a top
        // margin of 12 leaves a gap of 12, not 20.
        y += prevBottom < 0 ? format.topMargin() : std::max(prevBottom, format.topMargin());
        if (geometry.dirty || geometry.laidOutWidth != available) layOutText(block, available, geometry);
        block.layout()->setPosition(QPointF(margin, y));
        // An empty rectangle marks a block outside any table; draw relies on it to tell the two
        // kinds apart.
        geometry.cell = QRectF();
        geometry.band = int(bands_.size());
        // A band covers the lines without the spacing around them; bandAt assigns the gaps.
        bands_.push_back(Band{y, y + geometry.height, n, n});
        // Wrapped text never widens the document; only a document without a width grows with its lines.
        if (doc->textWidth() < 0)
            contentsWidth = std::max(contentsWidth, block.layout()->maximumWidth() + format.leftMargin() + format.rightMargin());
        y += geometry.height;
        prevBottom = format.bottomMargin();
        block = block.next();
        ++n;
    }
    // What ensure compares requests with: the bottom of the last placed block or row, before the
    // closing margin is added.
    reachedY_ = y;
    reachedBlock_ = n - 1;
    y += std::max(prevBottom, 0.0) + margin;
    const double width = doc->textWidth() >= 0 ? doc->textWidth() : contentsWidth + 2 * margin;
    const int total = int(blocks_.size());
    // An unfinished pass reports an estimate. If 20 of 100 blocks end at y = 510 with a margin of
    // 10, they average 25, and 80 more add 2000, which makes 2510.
    if (complete_) {
        completeHeight_ = y;
    } else {
        // While the rest waits, a height stands in for it: the blocks still to come as tall as the placed ones
        // on average, and never less than the last whole height. Nor less than what this document showed
        // before: a scroll range that grew and shrank again would show and hide the scroll bar, and each of
        // its width changes lays the whole note out anew. A document that only gained blocks (a long note
        // still being filled in) keeps it too.
        if (n > 0 && n < total) y += (y - margin) / n * (total - n);
        y = std::max(y, completeHeight_);
        if (total >= standInBlocks_) y = std::max(y, size_.height());
    }
    standInBlocks_ = total;
    // A table wider than the text makes the document wider than its text width: with a margin of
    // 4, a table of 800 in a 600 wide document gives 808.
    size_ = QSizeF(std::max(width, contentsWidth + 2 * margin), y);
}

// Places the cells of the table that starts at `first` and answers the number of the block after it.
int MarkdownDocumentLayout::placeTable(QTextBlock first, int firstNumber, double& y, double& prevBottom,
                                       double& contentsWidth) {
    // Cells belong together when they follow one another and share the same table object, so two
    // tables in direct succession stay separate.
    const auto* table = cellOf(firstNumber)->table.get();
    int lastNumber = firstNumber;
    while (lastNumber + 1 < int(blocks_.size())) {
        const auto* cell = cellOf(lastNumber + 1);
        if (!cell || cell->table.get() != table) break;
        ++lastNumber;
    }
    // Columns: the measured widths of their cells.
    int columns = 1;
    for (int n = firstNumber; n <= lastNumber; ++n) columns = std::max(columns, cellOf(n)->column + 1);
    std::vector<double> natural(size_t(columns), 0.0), minimum(size_t(columns), 0.0), percent(size_t(columns), 0.0);
    QTextBlock block = first;
    double spacingBefore = 0;
    for (int n = firstNumber; n <= lastNumber; ++n, block = block.next()) {
        BlockGeometry& geometry = blocks_[size_t(n)];
        if (geometry.dirty || !geometry.measured) measureCell(block, geometry);
        const auto* cell = cellOf(n);
        // A negative column number counts as column 0, here and in the row passes below, so it
        // cannot index outside the vectors.
        const size_t c = size_t(std::max(cell->column, 0));
        natural[c] = std::max(natural[c], geometry.naturalWidth);
        minimum[c] = std::max(minimum[c], geometry.minimumWidth);
        // One cell with a percentage fixes the whole column; if several have one, the last in
        // block order counts.
        if (cell->widthPercent > 0) percent[c] = cell->widthPercent;
        if (n == firstNumber) spacingBefore = geometry.style->paragraphSpacingBefore;
    }
    const double available = availableWidth();
    std::vector<double> width(size_t(columns), 0.0);
    double naturalSum = 0, minimumSum = 0, fixedSum = 0;
    int automatic = 0;
    for (size_t c = 0; c < size_t(columns); ++c) {
        if (percent[c] > 0) {
            width[c] = std::max(std::floor(available * percent[c] / 100), 1.0);
            fixedSum += width[c];
            continue;
        }
        ++automatic;
        naturalSum += natural[c];
        minimumSum += minimum[c];
    }
    // Percentage columns take their share first and the automatic ones divide what is left, which
    // is 0 when the fixed ones use it all.
    const double rest = std::max(available - fixedSum, 0.0);
    for (size_t c = 0; c < size_t(columns); ++c) {
        if (percent[c] > 0) continue;
        // Columns that fit keep their natural width and the table stays narrower than the text.
        // Otherwise each gets its minimum plus a share of the slack. With 300 left, naturals of
        // 300 and 100 and minimums of 60 and 40, the share is 200 / 300, giving 220 and 80.
        if (naturalSum <= rest) width[c] = std::ceil(natural[c]);
        else if (minimumSum <= rest)
            width[c] = std::floor(minimum[c] + (natural[c] - minimum[c]) * (rest - minimumSum) /
                                                   std::max(naturalSum - minimumSum, 1.0));
        else
            // Too many columns for the width: no word is broken, the table reaches past the text.
            width[c] = std::ceil(minimum[c]);
        width[c] = std::max(width[c], 1.0);
    }
    const double margin = document()->documentMargin();
    TableGrid grid{firstNumber, lastNumber, {}, width};
    double x = margin;
    for (double w : width) {
        grid.columnX.push_back(x);
        x += w;
    }
    // x has run from the margin across all columns, so the difference is the table's full width,
    // even where it exceeds the text.
    contentsWidth = std::max(contentsWidth, x - margin);

    // Rows, in the order of their row numbers.
    y += prevBottom < 0 ? spacingBefore : std::max(prevBottom, spacingBefore);
    // The map sorts the rows by number whatever the order of the blocks, and row numbers without
    // cells take no space.
    std::map<int, std::vector<int>> rows;
    for (int n = firstNumber; n <= lastNumber; ++n) rows[cellOf(n)->row].push_back(n);
    // Kept by offset from the first cell, since the rows below pick blocks by number and not in
    // sequence.
    std::vector<QTextBlock> cellBlocks;
    cellBlocks.reserve(size_t(lastNumber - firstNumber + 1));
    block = first;
    for (int n = firstNumber; n <= lastNumber; ++n, block = block.next()) cellBlocks.push_back(block);
    double bottomSpacing = 0;
    // Each row takes two passes: the first shapes the cells and finds the tallest, the second
    // places them, because centring needs the final row height.
    for (const auto& [row, members] : rows) {
        double rowHeight = 0;
        for (int n : members) {
            BlockGeometry& geometry = blocks_[size_t(n)];
            const QTextBlock& cellBlock = cellBlocks[size_t(n - firstNumber)];
            const double w = width[size_t(std::max(cellOf(n)->column, 0))];
            if (geometry.dirty || geometry.laidOutWidth != w) layOutText(cellBlock, w, geometry);
            const QTextBlockFormat format = cellBlock.blockFormat();
            rowHeight = std::max(rowHeight, format.topMargin() + geometry.height + format.bottomMargin());
        }
        const int band = int(bands_.size());
        bands_.push_back(Band{y, y + rowHeight, members.front(), members.back()});
        for (int n : members) {
            BlockGeometry& geometry = blocks_[size_t(n)];
            const QTextBlock& cellBlock = cellBlocks[size_t(n - firstNumber)];
            const auto* cell = cellOf(n);
            const size_t c = size_t(std::max(cell->column, 0));
            const QTextBlockFormat format = cellBlock.blockFormat();
            const double content = rowHeight - format.topMargin() - format.bottomMargin();
            // Text 20 high in a content height of 40 starts 10 lower; the tallest cell gets 0.
            const double offset = cell->verticallyCentred ? std::max((content - geometry.height) / 2, 0.0) : 0.0;
            cellBlock.layout()->setPosition(QPointF(grid.columnX[c], y + format.topMargin() + offset));
            // The full column width and row height, not just the text, so backgrounds of
            // neighbouring cells meet and a click beside the text still finds its cell.
            geometry.cell = QRectF(grid.columnX[c], y, width[c], rowHeight);
            geometry.band = band;
            // Gathered over all rows: the largest spacing of any cell becomes the gap below the
            // table, merged with the next block's top margin like any other.
            bottomSpacing = std::max(bottomSpacing, geometry.style->paragraphSpacing);
        }
        y += rowHeight;
    }
    prevBottom = bottomSpacing;
    tables_.push_back(std::move(grid));
    return lastNumber + 1;
}

// Needs only a first placement, so in progressive mode the height can be the estimate made by
// place.
QSizeF MarkdownDocumentLayout::documentSize() const {
    ensure(-1, -1);
    return size_;
}

QRectF MarkdownDocumentLayout::frameBoundingRect(QTextFrame* frame) const {
    ensure(-1, -1);
    if (frame != document()->rootFrame()) return {};
    return QRectF(QPointF(0, 0), size_);
}

// Places the document at least as far as this block. The result is in document coordinates; an
// invalid block gives an empty rectangle.
QRectF MarkdownDocumentLayout::blockBoundingRect(const QTextBlock& block) const {
    ensure(-1, block.blockNumber());
    if (!block.isValid() || block.blockNumber() >= int(blocks_.size())) return {};
    const QTextLayout* layout = block.layout();
    QRectF rect = layout->boundingRect();
    rect.moveTopLeft(layout->position());
    // Lines of a fixed height are boxes taller than their glyphs: the block is as tall as its lines are
    // placed, which is where the next block starts.
    const BlockGeometry& geometry = blocks_[size_t(block.blockNumber())];
    if (!geometry.dirty) rect.setHeight(std::max(rect.height(), geometry.height));
    return rect;
}

std::optional<QRectF> MarkdownDocumentLayout::cellFrame(const QTextBlock& block) const {
    ensure(-1, block.blockNumber());
    if (!block.isValid() || !cellOf(block.blockNumber())) return std::nullopt;
    return blocks_[size_t(block.blockNumber())].cell;
}

// Any cell of the table can stand for it as `block`. A row and column without a cell, or a block
// outside every table, gives an invalid block.
QTextBlock MarkdownDocumentLayout::cellBlock(const QTextBlock& block, int row, int column) const {
    ensure(-1, block.blockNumber());
    if (!block.isValid()) return {};
    const int number = block.blockNumber();
    for (const TableGrid& grid : tables_) {
        if (number < grid.firstBlock || number > grid.lastBlock) continue;
        for (int n = grid.firstBlock; n <= grid.lastBlock; ++n)
            if (cellOf(n)->row == row && cellOf(n)->column == column) return document()->findBlockByNumber(n);
        return {};
    }
    return {};
}

// Finds the text position nearest to a document x on the block's first or last line. A block
// without lines answers its own start.
int MarkdownDocumentLayout::positionInBlock(const QTextBlock& block, double x, bool lastLine) const {
    ensure(-1, block.blockNumber());
    const QTextLayout* layout = block.layout();
    if (!layout || layout->lineCount() == 0) return block.position();
    const QTextLine line = layout->lineAt(lastLine ? layout->lineCount() - 1 : 0);
    return block.position() + line.xToCursor(x - layout->position().x());
}

// With bands of 0 to 20 and 30 to 50, y = 25 and y = 20 both give the second, since a band's
// bottom edge is not its own. Below the last band the last one answers, and -1 means nothing is
// placed.
int MarkdownDocumentLayout::bandAt(double y) const {
    if (bands_.empty()) return -1;
    // The first band that ends below y; the space above a band belongs to it.
    const auto it = std::upper_bound(bands_.begin(), bands_.end(), y,
                                     [](double value, const Band& band) { return value < band.bottom; });
    return it == bands_.end() ? int(bands_.size()) - 1 : int(it - bands_.begin());
}

int MarkdownDocumentLayout::blockInBand(const Band& band, double x) const {
    if (band.first == band.last) return band.first;
    int best = band.first;
    double distance = std::numeric_limits<double>::max();
    for (int n = band.first; n <= band.last; ++n) {
        const QRectF& cell = blocks_[size_t(n)].cell;
        // The extra 0.5 settles shared edges: between cells of 0 to 100 and 100 to 200, x = 100 is
        // 0.5 from the first and 0 from the second, so the second wins.
        const double d = x < cell.left() ? cell.left() - x : x >= cell.right() ? x - cell.right() + 0.5 : 0;
        if (d < distance) {
            distance = d;
            best = n;
        }
    }
    return best;
}

// A fuzzy hit goes to the nearest line and cursor position, while an exact one answers -1 unless
// the point lies on the text itself.
int MarkdownDocumentLayout::hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const {
    ensure(point.y(), -1);
    const int bandIndex = bandAt(point.y());
    if (bandIndex < 0) return -1;
    const Band& band = bands_[size_t(bandIndex)];
    const QTextBlock block = document()->findBlockByNumber(blockInBand(band, point.x()));
    if (!block.isValid()) return -1;
    const QTextLayout* layout = block.layout();
    if (layout->lineCount() == 0) return accuracy == Qt::ExactHit ? -1 : block.position();
    const QPointF local = point - layout->position();
    // Starts as the last line, which stays the choice when the point is below every line.
    QTextLine line = layout->lineAt(layout->lineCount() - 1);
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine candidate = layout->lineAt(i);
        if (local.y() < candidate.y() + candidate.height()) {
            line = candidate;
            break;
        }
    }
    if (accuracy == Qt::ExactHit) {
        const QRectF rect(line.x(), line.y(), line.naturalTextWidth(), line.height());
        if (!rect.contains(local)) return -1;
        // Asks for the character under the point; the default mode used below picks the nearer gap
        // between two characters.
        return block.position() + line.xToCursor(local.x(), QTextLine::CursorOnCharacter);
    }
    return block.position() + line.xToCursor(local.x());
}

// Builds the link look as paint-time ranges, in block coordinates, and leaves the document's own
// formats untouched.
QList<QTextLayout::FormatRange> MarkdownDocumentLayout::linkDecorations(const QTextBlock& block) {
    QList<QTextLayout::FormatRange> ranges;
    QTextCharFormat look;
    look.setForeground(markdown::MarkdownTheme::systemBlueColor());
    look.setFontUnderline(true);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const QTextCharFormat format = fragment.charFormat();
        if (!format.isAnchor() || format.anchorHref().isEmpty()) continue;
        const int start = fragment.position() - block.position();
        // A link with mixed formatting arrives as several fragments. Pieces at 4 with length 3 and
        // at 7 with length 5 become one range at 4 with length 8. Touching links with different
        // targets merge too, as their look is the same.
        if (!ranges.isEmpty() && ranges.back().start + ranges.back().length == start) {
            ranges.back().length += fragment.length();
            continue;
        }
        QTextLayout::FormatRange range;
        range.start = start;
        range.length = fragment.length();
        range.format = look;
        ranges.append(range);
    }
    return ranges;
}

void MarkdownDocumentLayout::draw(QPainter* painter, const PaintContext& context) {
    ensure(context.clip.isValid() ? context.clip.bottom() : size_.height(), -1);
    if (bands_.empty()) return;
    const QRectF clip = context.clip.isValid() ? context.clip : QRectF(QPointF(0, 0), size_);
    const int cursorWidth = property("cursorWidth").isValid() ? property("cursorWidth").toInt() : 1;
    painter->save();
    painter->setPen(context.palette.color(QPalette::Text));
    // Begins one band above the clip, so text that hangs below its band is still painted. Bands
    // run downwards, which lets the loop stop at the first one past the clip.
    for (int b = std::max(bandAt(clip.top()) - 1, 0); b < int(bands_.size()); ++b) {
        const Band& band = bands_[size_t(b)];
        if (band.top > clip.bottom()) break;
        QTextBlock block = document()->findBlockByNumber(band.first);
        for (int n = band.first; n <= band.last && block.isValid(); ++n, block = block.next()) {
            QTextLayout* layout = block.layout();
            const QRectF bounds = blockBoundingRect(block);
            const QRectF& cell = blocks_[size_t(n)].cell;
            if (!cell.isNull() && (cell.right() < clip.left() || cell.left() > clip.right())) continue;
            const QTextBlockFormat format = block.blockFormat();
            if (format.hasProperty(QTextFormat::BackgroundBrush))
                painter->fillRect(cell.isNull() ? bounds : cell, format.background());
            const int start = block.position(), length = block.length();
            // Links first, so that a selection over one draws as selected.
            QList<QTextLayout::FormatRange> selections = linkDecorations(block);
            // The selected picture's character is left out of every highlight.
            const int picture = imageSelectionPosition ? *imageSelectionPosition - start : -1;
            // Clamps to the block, so a selection across several blocks paints each one's part: -5
            // to 30 in a block of length 10 becomes 0 to 10. Empty parts are dropped.
            auto addSelection = [&](int from, int to, const QTextCharFormat& format) {
                from = std::max(from, 0);
                to = std::min(to, length);
                if (to <= from) return;
                QTextLayout::FormatRange range;
                range.start = from;
                range.length = to - from;
                range.format = format;
                selections.append(range);
            };
            for (const Selection& selection : context.selections) {
                const int from = selection.cursor.selectionStart() - start;
                const int to = selection.cursor.selectionEnd() - start;
                if (to <= 0 || from >= length || from == to) continue;
                // With the picture at 4, a selection from 2 to 8 is painted as 2 to 4 and 5 to 8.
                if (picture >= from && picture < to) {
                    addSelection(from, picture, selection.format);
                    addSelection(picture + 1, to, selection.format);
                } else {
                    addSelection(from, to, selection.format);
                }
            }
            // The offset is zero because each layout already carries its document position.
            layout->draw(painter, QPointF(), selections, clip);
            const int caret = context.cursorPosition;
            const bool besidePicture = imageSelectionPosition && (caret == *imageSelectionPosition || caret == *imageSelectionPosition + 1);
            // The caret is left out on both sides of a selected picture.
            if (besidePicture) continue;
            if ((caret >= start && caret < start + length) || (caret < -1 && !layout->preeditAreaText().isEmpty())) {
                // A caret below -1 encodes a place inside the input method's preedit text: -5
                // stands for offset 3 from where that text begins.
                const int relative = caret < -1 ? layout->preeditAreaPosition() - (caret + 2) : caret - start;
                layout->drawCursor(painter, QPointF(), relative, cursorWidth);
            }
        }
    }
    painter->restore();
}

void MarkdownDocumentLayout::resizeInlineObject(QTextInlineObject item, int position, const QTextFormat& format) {
    // Has to come first, because it gives the item the size that is read and divided below.
    QAbstractTextDocumentLayout::resizeInlineObject(item, position, format);
    // Pictures stand on the baseline; an inline formula reaches below it by its own descent.
    const double height = item.height();
    const double below = MarkdownAttachmentObject::descent(document(), format, height);
    if (below <= 0) return;
    // Splits the same total height around the baseline: 20 with 5 below becomes a descent of 5 and
    // an ascent of 15.
    item.setDescent(below);
    item.setAscent(height - below);
}

}  // namespace tessaril::ui::editor
