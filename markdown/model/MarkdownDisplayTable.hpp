#pragma once

#include <QCborMap>
#include <QColor>
#include <QRectF>
#include <QString>

#include <memory>
#include <optional>

class QPainter;

// The text-table layout of one rendered pipe table. Every cell of the table is a paragraph of the note's
// document whose paragraph style holds a `MarkdownTableCellBlock` naming this table (the cells also carry
// the tableID, tableRow, tableColumn and tableAlignment keys). The table knows its identity and size, can
// be archived with a copied document, and draws the fills and borders of its cells: in the note's editing
// surface a light look that fades into the full grid while the caret is in the table, elsewhere the
// ordinary cell borders and fills. Main thread only (drawing).
namespace tessaril::markdown {

// What the table asks of the view it is drawn in.
class MarkdownTableDrawingView {
 public:
  virtual ~MarkdownTableDrawingView() = default;
  // True for the note's editing surface (the text view of the note editor); other views get the ordinary look.
  virtual bool isEditingSurface() const = 0;
  // 0 to 1: 1 while the caret is in the table, 0 otherwise, passing between the two while a fade runs.
  virtual double tableEmphasis(const QString& tableID) const = 0;
  virtual QRectF bounds() const = 0;
  // The backing scale factor of the view's window; none when the view is in no window.
  virtual std::optional<double> windowBackingScale() const = 0;
  virtual bool isDarkAppearance() const = 0;
};

class MarkdownDisplayTable;

// The text-table block of one cell: its place in the table and its box.
struct MarkdownTableCellBlock {
  std::shared_ptr<const MarkdownDisplayTable> table;
  int row = 0;
  int column = 0;
  int rowSpan = 1;
  int columnSpan = 1;
  double widthPercent = 0;  // 0: automatic width
  double borderWidth = 1;
  double paddingLeft = 7, paddingRight = 7, paddingTop = 0, paddingBottom = 0;
  bool verticallyCentred = true;
  bool headerBackground = false;  // filled with the control background colour
  bool operator==(const MarkdownTableCellBlock&) const = default;
};

class MarkdownDisplayTable {
 public:
  MarkdownDisplayTable(QString id, qint64 rowCount, int numberOfColumns);
  MarkdownDisplayTable() = delete;

  const QString& id() const { return id_; }
  qint64 rowCount() const { return rowCount_; }
  int numberOfColumns() const { return numberOfColumns_; }
  bool collapsesBorders() const { return true; }
  bool hidesEmptyCells() const { return false; }

  // Keyed archive: the table layout's own values, then "Tessaril.tableID" (text) and
  // "Tessaril.tableRowCount" (integer). Unarchiving an archive without them gives the empty id and 0 rows.
  QCborMap archived() const;
  static MarkdownDisplayTable unarchived(const QCborMap& archive);

  // Draws the background of one cell whose block frame is `frame`, in view coordinates.
  void drawBackgroundForBlock(QPainter& painter, const MarkdownTableCellBlock& block, const QRectF& frame,
                              const MarkdownTableDrawingView* view) const;

  // Colours the drawing uses in each appearance.
  static QColor separatorColor(bool dark);
  static QColor controlBackgroundColor(bool dark);

 private:
  void drawOrdinaryBackground(QPainter& painter, const MarkdownTableCellBlock& block, const QRectF& frame,
                              bool dark) const;
  QString id_;
  qint64 rowCount_ = 0;
  int numberOfColumns_ = 0;
};

}  // namespace tessaril::markdown
