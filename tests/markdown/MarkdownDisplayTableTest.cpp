// The text-table object of a rendered table: its identity in the cells' paragraph styles, its archive,
// and the cell backgrounds it draws in and out of the editing surface.
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDisplayTable.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>

namespace tessaril::markdown {
namespace {
using namespace testing;
namespace K = MarkdownAttributeKey;

// An index without a paragraph style gives an invalid QVariant, whose type id does not match, so
// that case and a style outside a table both come back as nullopt.
std::optional<MarkdownTableCellBlock> cellBlockAt(const AttributedText& document, qsizetype index) {
  const QVariant style = document.attribute(DisplayKey::paragraphStyle, index);
  if (style.typeId() != qMetaTypeId<MarkdownParagraphStyle>()) return std::nullopt;
  return style.value<MarkdownParagraphStyle>().tableCell;
}

TEST(MarkdownDisplayTable, RenderedCellsNameOneTableWithTheirPlaceAndBox) {
  const AttributedText document =
      MarkdownCodec::attributedString(q("| a | b |\n|:-:|--:|\n| 1 | |\n| 2 | 3 |"), std::nullopt, false);
  std::shared_ptr<const MarkdownDisplayTable> table;
  int cells = 0;
  // Each cell is a paragraph of its own. The end of a paragraph has to lie beyond its start even
  // for the empty cell in row 1, or the walk would not move on.
  for (qsizetype position = 0; position < document.length();) {
    const TextRange paragraph = document.paragraphRange(position);
    const auto block = cellBlockAt(document, paragraph.location);
    if (document.attribute(K::tableID(), paragraph.location).isValid()) {
      ASSERT_TRUE(block.has_value()) << position;
      // The first cell's table becomes the reference. Comparing shared pointers asks for the same
      // object, which equal ids alone would not prove.
      if (!table) table = block->table;
      EXPECT_EQ(block->table, table) << "every cell is laid out by the same table";
      EXPECT_EQ(block->row, document.attribute(K::tableRow(), paragraph.location).toLongLong());
      EXPECT_EQ(block->column, document.attribute(K::tableColumn(), paragraph.location).toLongLong());
      EXPECT_EQ(block->headerBackground, block->row == 0);
      EXPECT_EQ(block->borderWidth, 1);
      EXPECT_EQ(block->paddingLeft, 7);
      // In this table only the last header cell, row 0 and column 1, has 72 on its right; the
      // other five have 7.
      EXPECT_EQ(block->paddingRight, block->row == 0 && block->column == 1 ? 72 : 7);
      EXPECT_TRUE(block->verticallyCentred);
      ++cells;
    }
    position = paragraph.end();
  }
  // Three rows times two columns: the delimiter line makes no row, and the empty cell counts.
  EXPECT_EQ(cells, 6);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->id(), document.attribute(K::tableID(), 0).toString());
  EXPECT_EQ(table->rowCount(), 3);
  EXPECT_EQ(table->numberOfColumns(), 2);
  EXPECT_TRUE(table->collapsesBorders());
  EXPECT_FALSE(table->hidesEmptyCells());

  // Two tables of one note are two objects, and the editor's document keeps each cell's block.
  const AttributedText two = MarkdownCodec::attributedString(q("| a |\n|---|\n\n| b |\n|---|"), std::nullopt, false);
  const auto first = cellBlockAt(two, 0);
  const auto second = cellBlockAt(two, two.string().indexOf(u'b'));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->table, second->table);
  QTextDocument editor;
  MarkdownDocument::write(two, editor);
  const AttributedText read = MarkdownDocument::read(editor);
  const auto firstRead = cellBlockAt(read, 0);
  const auto secondRead = cellBlockAt(read, read.string().indexOf(u'b'));
  ASSERT_TRUE(firstRead && secondRead);
  // The pointers are compared with those from before the write, so the editor's document must give
  // back the same table objects, not equal ones built anew.
  EXPECT_EQ(firstRead->table, first->table);
  EXPECT_EQ(secondRead->table, second->table);
}

TEST(MarkdownDisplayTable, ArchiveKeepsIdentityAndToleratesMissingKeys) {
  const MarkdownDisplayTable table(QStringLiteral("5D0C6F0E-1111-4E2B-9C3A-000000000001"), 4, 3);
  const QCborMap archive = table.archived();
  EXPECT_EQ(archive.value(QStringLiteral("Tessaril.tableID")).toString(), table.id());
  EXPECT_EQ(archive.value(QStringLiteral("Tessaril.tableRowCount")).toInteger(), 4);
  // The map goes out to CBOR bytes and back, so this covers what survives encoding, not just
  // values still held in memory.
  const MarkdownDisplayTable back = MarkdownDisplayTable::unarchived(QCborValue::fromCbor(archive.toCborValue().toCbor()).toMap());
  EXPECT_EQ(back.id(), table.id());
  EXPECT_EQ(back.rowCount(), 4);
  EXPECT_EQ(back.numberOfColumns(), 3);

  const MarkdownDisplayTable empty = MarkdownDisplayTable::unarchived(QCborMap());
  EXPECT_EQ(empty.id(), QString());
  EXPECT_EQ(empty.rowCount(), 0);
  QCborMap wrongType;
  wrongType.insert(QStringLiteral("Tessaril.tableID"), 42);
  // A number under the id key is not turned into the text 42 but read as an empty id, the same
  // result as for a missing key.
  EXPECT_EQ(MarkdownDisplayTable::unarchived(wrongType).id(), QString());
}

// A view whose answers are plain fields, so a test can change one between two draws. It starts as
// a light editing surface with the caret outside the table and bounds that cover the whole test
// image.
class FakeView : public MarkdownTableDrawingView {
 public:
  bool editing = true;
  double emphasis = 0;
  bool dark = false;
  std::optional<double> scale = 1;
  QRectF viewBounds{0, 0, 100, 100};
  bool isEditingSurface() const override { return editing; }
  double tableEmphasis(const QString&) const override { return emphasis; }
  QRectF bounds() const override { return viewBounds; }
  std::optional<double> windowBackingScale() const override { return scale; }
  bool isDarkAppearance() const override { return dark; }
};

// Draws one 40 x 20 cell at (10, 10) on a transparent image.
QImage drawCell(const MarkdownDisplayTable& table, int row, int column, const MarkdownTableDrawingView* view) {
  // Unpainted pixels stay fully transparent, which tells a missing line from a pale one. The cell
  // covers x 10 to 49 and y 10 to 29 (10 + 40 - 1 and 10 + 20 - 1), and those edge pixels are the
  // ones the tests probe.
  QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  MarkdownTableCellBlock block;
  block.row = row;
  block.column = column;
  block.headerBackground = row == 0;
  table.drawBackgroundForBlock(painter, block, QRectF(10, 10, 40, 20), view);
  return image;
}

TEST(MarkdownDisplayTable, EditingSurfaceShowsSeparatorsOutsideAndTheGridInside) {
  const MarkdownDisplayTable table(QStringLiteral("T"), 3, 2);
  FakeView view;
  const QRgb clear = qRgba(0, 0, 0, 0);

  // Caret outside: only the row separator along the bottom (y = 29), stronger under the header; no
  // vertical borders; nothing under the last row.
  QImage header = drawCell(table, 0, 1, &view);
  // In the light look the separators are opaque greys, so exact colours can be compared: 236 under
  // the header is darker than 247 under a body row.
  EXPECT_EQ(header.pixel(20, 29), qRgb(236, 236, 236));
  EXPECT_EQ(header.pixel(20, 28), clear);
  EXPECT_EQ(header.pixel(10, 20), clear) << "no left border";
  EXPECT_EQ(header.pixel(49, 20), clear) << "no right border";
  EXPECT_EQ(header.pixel(20, 15), clear) << "no header fill";
  EXPECT_EQ(drawCell(table, 1, 0, &view).pixel(20, 29), qRgb(247, 247, 247));
  const QImage last = drawCell(table, 2, 0, &view);
  for (int y = 0; y < 100; y += 1) EXPECT_EQ(last.pixel(20, y), clear) << y;

  view.dark = true;
  // In the dark look strength is read from alpha: about 20 for a body row and so about 40 under
  // the header. The tolerance leaves room for rounding.
  const int headerAlpha = qAlpha(drawCell(table, 0, 0, &view).pixel(20, 29));
  const int bodyAlpha = qAlpha(drawCell(table, 1, 0, &view).pixel(20, 29));
  EXPECT_NEAR(headerAlpha, 2 * bodyAlpha, 2) << "the line under the header is twice as strong";
  EXPECT_NEAR(bodyAlpha, 20, 2);
  view.dark = false;

  // Caret inside: header filled, left and top lines, the right line of the last column, the bottom line of
  // the last row, and no row separators.
  view.emphasis = 1;
  header = drawCell(table, 0, 1, &view);
  // The pixel at (20, 20) lies away from the edges and shows the bare fill. Lines are then
  // recognised by differing from it, whatever their exact colour.
  EXPECT_EQ(header.pixel(20, 20), MarkdownDisplayTable::controlBackgroundColor(false).rgba());
  EXPECT_NE(header.pixel(10, 20), header.pixel(20, 20)) << "left line";
  EXPECT_NE(header.pixel(20, 10), header.pixel(20, 20)) << "top line";
  EXPECT_NE(header.pixel(49, 20), header.pixel(20, 20)) << "right line of the last column";
  EXPECT_EQ(header.pixel(20, 29), header.pixel(20, 20)) << "no separator while the caret is in";
  // Column 0 has a left line but no right one: the boundary to column 1 is that column's own left
  // line, as the header cell above shows.
  const QImage body = drawCell(table, 1, 0, &view);
  EXPECT_NE(body.pixel(10, 20), clear);
  EXPECT_EQ(body.pixel(49, 20), clear) << "not the last column";
  EXPECT_EQ(body.pixel(20, 20), clear) << "body cells are not filled";
  EXPECT_NE(drawCell(table, 2, 0, &view).pixel(20, 29), clear) << "bottom line of the last row";

  // Halfway through the fade both looks are drawn at half strength.
  view.emphasis = 0.5;
  // At emphasis 0 this pixel is an opaque separator; halfway it must be partly transparent,
  // neither gone nor at full strength.
  const QRgb fading = drawCell(table, 1, 0, &view).pixel(20, 29);
  EXPECT_GT(qAlpha(fading), 0);
  EXPECT_LT(qAlpha(fading), 255);

  // A cell outside the view's bounds draws nothing.
  view.viewBounds = QRectF(60, 60, 10, 10);
  // The bounds start at 60, while the cell ends before x 50 and y 30. Emphasis is still 0.5, so
  // both looks would otherwise leave marks at these points.
  const QImage outside = drawCell(table, 0, 0, &view);
  EXPECT_EQ(outside.pixel(20, 20), clear);
  EXPECT_EQ(outside.pixel(20, 29), clear);
}

TEST(MarkdownDisplayTable, PixelLinesFollowTheBackingScale) {
  const MarkdownDisplayTable table(QStringLiteral("T"), 2, 1);
  FakeView view;
  view.scale = std::nullopt;  // no window: the painter's scale decides
  QImage image(200, 200, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.scale(2, 2);
    MarkdownTableCellBlock block;
    table.drawBackgroundForBlock(painter, block, QRectF(10, 10, 40, 20), &view);
  }
  // One device pixel at scale 2: the separator is the device row 59 only.
  EXPECT_EQ(image.pixel(40, 59), qRgb(236, 236, 236));
  // The cell's bottom edge is at 30 units, device row 60, so its last device row is 59. A line one
  // unit thick would have covered row 58 as well.
  EXPECT_EQ(qAlpha(image.pixel(40, 58)), 0);
}

TEST(MarkdownDisplayTable, OtherViewsGetTheOrdinaryBordersAndHeaderFill) {
  const MarkdownDisplayTable table(QStringLiteral("T"), 3, 2);
  FakeView view;
  view.editing = false;
  // A view that is no editing surface and no view at all must pass the same checks. The casts give
  // both entries the one type that the braced list needs.
  for (const MarkdownTableDrawingView* v : {static_cast<const MarkdownTableDrawingView*>(&view),
                                            static_cast<const MarkdownTableDrawingView*>(nullptr)}) {
    const QImage header = drawCell(table, 0, 0, v);
    EXPECT_EQ(header.pixel(20, 20), MarkdownDisplayTable::controlBackgroundColor(false).rgba());
    EXPECT_NE(header.pixel(10, 20), header.pixel(20, 20)) << "border on every edge";
    EXPECT_NE(header.pixel(49, 20), header.pixel(20, 20));
    // With the caret outside, an editing surface draws no line for the last row; here its bottom
    // edge is drawn, while the inside of a body cell stays transparent.
    const QImage last = drawCell(table, 2, 0, v);
    EXPECT_NE(qAlpha(last.pixel(20, 29)), 0) << "the last row has its border too";
    EXPECT_EQ(qAlpha(last.pixel(20, 20)), 0);
  }
}

}  // namespace
}  // namespace tessaril::markdown
