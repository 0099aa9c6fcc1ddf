/*
 * Turns a table's identity and size into a CBOR map and back, and paints one cell's fill and lines
 * at a time. Painting starts in drawBackgroundForBlock, which hands the cell to
 * drawOrdinaryBackground unless the view is an editing surface. On that surface the view's
 * emphasis for the table id blends a light row rule with a full grid. The stored row and column
 * counts decide which cells close the grid at the right and bottom, so they must match the blocks
 * being drawn.
 */
#include "markdown/model/MarkdownDisplayTable.hpp"

#include <QCborValue>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tessaril::markdown {

namespace {
// These strings are the archive's format: after a change of spelling, archives already written
// would read back as an empty id or a zero count.
const QString kIDKey = QStringLiteral("Tessaril.tableID");
const QString kRowCountKey = QStringLiteral("Tessaril.tableRowCount");
const QString kColumnsKey = QStringLiteral("numberOfColumns");
const QString kCollapsesKey = QStringLiteral("collapsesBorders");
const QString kHidesEmptyKey = QStringLiteral("hidesEmptyCells");

// Replaces the colour's alpha instead of scaling it, so a caller that wants to fade a translucent
// colour multiplies by its alpha first.
QColor withAlpha(QColor colour, double alpha) {
  colour.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
  return colour;
}
}  // namespace

MarkdownDisplayTable::MarkdownDisplayTable(QString id, qint64 rowCount, int numberOfColumns)
    : id_(std::move(id)), rowCount_(rowCount), numberOfColumns_(numberOfColumns) {}

QColor MarkdownDisplayTable::separatorColor(bool dark) {
  return dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 26);
}

QColor MarkdownDisplayTable::controlBackgroundColor(bool dark) {
  return dark ? QColor(30, 30, 30) : QColor(255, 255, 255);
}

QCborMap MarkdownDisplayTable::archived() const {
  QCborMap archive;
  archive.insert(kColumnsKey, numberOfColumns_);
  archive.insert(kCollapsesKey, collapsesBorders());
  archive.insert(kHidesEmptyKey, hidesEmptyCells());
  archive.insert(kIDKey, id_);
  archive.insert(kRowCountKey, rowCount_);
  return archive;
}

// The two border and empty-cell flags are not read back, because their getters return constants. A
// missing or wrongly typed value falls back to the empty id or 0, and the column count is clamped
// before it is narrowed to int.
MarkdownDisplayTable MarkdownDisplayTable::unarchived(const QCborMap& archive) {
  const QCborValue id = archive.value(kIDKey);
  const QCborValue rows = archive.value(kRowCountKey);
  const QCborValue columns = archive.value(kColumnsKey);
  return MarkdownDisplayTable(id.isString() ? id.toString() : QString(), rows.isInteger() ? rows.toInteger() : 0,
                              columns.isInteger() ? static_cast<int>(std::clamp<qint64>(columns.toInteger(), 0, 1 << 20)) : 0);
}

void MarkdownDisplayTable::drawOrdinaryBackground(QPainter& painter, const MarkdownTableCellBlock& block,
                                                  const QRectF& frame, bool dark) const {
  if (block.headerBackground) painter.fillRect(frame, controlBackgroundColor(dark));
  const double w = block.borderWidth;
  if (w <= 0) return;
  const QColor border = separatorColor(dark);
  painter.fillRect(QRectF(frame.left(), frame.top(), frame.width(), w), border);
  painter.fillRect(QRectF(frame.left(), frame.bottom() - w, frame.width(), w), border);
  painter.fillRect(QRectF(frame.left(), frame.top(), w, frame.height()), border);
  painter.fillRect(QRectF(frame.right() - w, frame.top(), w, frame.height()), border);
}

void MarkdownDisplayTable::drawBackgroundForBlock(QPainter& painter, const MarkdownTableCellBlock& block,
                                                  const QRectF& frame, const MarkdownTableDrawingView* view) const {
  if (!view || !view->isEditingSurface()) {
    // Without a view the light colours are used.
    drawOrdinaryBackground(painter, block, frame, view && view->isDarkAppearance());
    return;
  }
  const double e = view->tableEmphasis(id_);
  const QRectF r = frame.intersected(view->bounds());
  if (r.isNull() || r.isEmpty()) return;
  double s = 1;
  if (const auto scale = view->windowBackingScale())
    s = *scale;
  else if (painter.isActive())
    s = std::max(1.0, std::abs(painter.transform().m11()));
  // Also catches NaN, which a plain s <= 0 test would let through to the division.
  if (!(s > 0)) s = 1;
  // One device pixel in view coordinates: a scale of 2 gives 0.5.
  const double p = 1 / s;
  const bool dark = view->isDarkAppearance();
  const bool header = block.row == 0;
  // With a row count of 0, no row from 0 up counts as the last.
  const bool lastRow = block.row + 1 == rowCount_;
  // Fills keep the painter's own composition mode.
  if (e > 0) {
    if (header) painter.fillRect(r, withAlpha(controlBackgroundColor(dark), e));
    const QColor separator = separatorColor(dark);
    // At e = 0.5 the separator's alpha of 26/255 becomes about 0.051.
    const QColor line = withAlpha(separator, e * separator.alphaF());
    painter.fillRect(QRectF(r.left(), r.top(), p, r.height()), line);
    painter.fillRect(QRectF(r.left(), r.top(), r.width(), p), line);
    // Each cell draws its left and top lines, so just the last column needs a right one. It is
    // snapped to the pixel grid: at scale 2 a right edge of 100.3 puts it at 99.5.
    if (block.column + 1 == numberOfColumns_)
      painter.fillRect(QRectF(std::floor(s * r.right()) / s - p, r.top(), p, r.height()), line);
    if (lastRow) {
      painter.fillRect(QRectF(r.left(), r.bottom() - p, r.width(), p), line);
      return;
    }
  } else if (lastRow) {
    return;
  }
  // The light rule fades out as the grid fades in: a dark header at e = 0.25 gets 0.16 × 0.75 =
  // 0.12. The last row has returned by now, so it has no such rule.
  if (e < 1) {
    QColor separator = dark ? QColor::fromRgbF(1, 1, 1, header ? 0.16f : 0.08f)
                            : (header ? QColor(236, 236, 236) : QColor(247, 247, 247));
    separator.setAlphaF(static_cast<float>(separator.alphaF() * (1 - e)));
    painter.fillRect(QRectF(r.left(), std::floor(s * r.bottom()) / s - p, r.width(), p), separator);
  }
}

}  // namespace tessaril::markdown
