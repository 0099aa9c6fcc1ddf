// How the grid paints cells that carry borders, no text of their own, or no data at all, and how the whole
// grid takes a new appearance.

#include <gtest/gtest.h>

#include <QPainter>

#include <optional>

#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/previews/SpreadsheetTestSheets.hpp"
#include "thumbnails/SpreadsheetGridPainting.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/previews/SpreadsheetGridView.hpp"

namespace tessaril::test {
namespace {

using extraction::SpreadsheetCell;
using extraction::SpreadsheetCellStyle;
using extraction::SpreadsheetSheet;
using thumbnails::SpreadsheetGridGeometry;

// The grid painted at one device pixel per point, over magenta (which no painted pixel keeps).
QImage paintedGrid(const SpreadsheetGridGeometry& geometry, const QRectF& dirty, std::optional<std::pair<int, int>> selected = {}) {
    QImage image(QSize(static_cast<int>(geometry.totalWidth()), static_cast<int>(geometry.totalHeight())),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::magenta);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    thumbnails::paintSpreadsheetCells(painter, geometry, dirty, selected, thumbnails::SpreadsheetPalette::light());
    return image;
}

QRectF wholeGrid(const SpreadsheetGridGeometry& geometry) { return QRectF(0, 0, geometry.totalWidth(), geometry.totalHeight()); }

// The pixels inside a cell's text area (its rectangle less the 4 × 2 inset) that are not its fill: its ink.
int inkPixels(const QImage& image, const QRectF& cell, const QColor& fill) {
    int ink = 0;
    const QRect inside = cell.adjusted(4, 2, -4, -2).toAlignedRect().adjusted(0, 0, -1, -1);
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) ink += image.pixelColor(x, y) != fill;
    return ink;
}

// Inside a cell, away from the lines along its edges.
QRect interior(const QRectF& cell) { return cell.adjusted(2, 2, -2, -2).toAlignedRect(); }

TEST(SpreadsheetCellPainting, ABorderIsAOnePointLineInItsOwnColourOrNothing) {
    const struct {
        const char* border;
        std::optional<QColor> line;
    } cases[] = {
        {"0.06pt solid #000000", QColor(0, 0, 0)},
        {"0.5pt dashed #FF0000", QColor(255, 0, 0)},  // width and style are not drawn: a 1-point solid line
        {"solid #00ff00 #0000ff", QColor(0, 255, 0)},   // the first colour
        {"none", std::nullopt},
        {"0.06pt solid", std::nullopt},
        {"0.06pt solid #GG0000 #0000FF", std::nullopt},  // the first colour piece is no colour
        {"0.06pt solid #F00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.border);
        SpreadsheetSheet sheet = blankSheet(3, 3);
        SpreadsheetCellStyle style;
        style.borderTop = c.border;
        style.borderLeft = c.border;
        sheet.rows[1][1] = SpreadsheetCell{"", std::string("edged"), 1, 1, false};
        sheet.styles = {{"edged", style}};
        const SpreadsheetGridGeometry geometry{sheet};
        const QRectF cell = geometry.cellRect(1, 1);
        const QImage image = paintedGrid(geometry, wholeGrid(geometry));
        const SpreadsheetGridGeometry bare{blankSheet(3, 3)};
        const QImage reference = paintedGrid(bare, wholeGrid(bare));
        // The top line lies on the cell's first pixel row, the left one on its first column; the cell's own
        // grid lines are on its right and bottom edges only.
        const QColor top = image.pixelColor(static_cast<int>(cell.center().x()), static_cast<int>(cell.top()));
        const QColor left = image.pixelColor(static_cast<int>(cell.left()), static_cast<int>(cell.center().y()));
        const QColor below = image.pixelColor(static_cast<int>(cell.center().x()), static_cast<int>(cell.top()) + 1);
        const auto without = [&](QPoint at) { return reference.pixelColor(at); };
        const QPoint topAt(static_cast<int>(cell.center().x()), static_cast<int>(cell.top()));
        const QPoint leftAt(static_cast<int>(cell.left()), static_cast<int>(cell.center().y()));
        EXPECT_EQ(top, c.line.value_or(without(topAt))) << top.name().toStdString();
        EXPECT_EQ(left, c.line.value_or(without(leftAt))) << left.name().toStdString();
        EXPECT_EQ(below, thumbnails::SpreadsheetPalette::light().surface) << "one point wide";
    }
}

TEST(SpreadsheetCellPainting, SelectedAndCoveredCellsShowNoTextAndAMissingStyleIsTheDefault) {
    SpreadsheetSheet sheet = blankSheet(3, 4);
    const std::string text = "WWWW MMMM";
    sheet.rows[0][0] = SpreadsheetCell{text, std::nullopt, 1, 1, false};
    sheet.rows[0][1] = SpreadsheetCell{text, std::string("no such style"), 1, 1, false};
    sheet.rows[0][2] = SpreadsheetCell{text, std::nullopt, 1, 1, true};  // covered, in no merged area
    sheet.rows[0][3] = SpreadsheetCell{text, std::string("green"), 1, 1, false};
    SpreadsheetCellStyle greenFill;
    greenFill.background = "#00FF00";
    sheet.styles = {{"green", greenFill}};
    const SpreadsheetGridGeometry geometry{sheet};
    const QImage plain = paintedGrid(geometry, wholeGrid(geometry));
    const QImage selected = paintedGrid(geometry, wholeGrid(geometry), std::make_pair(0, 3));
    const QRectF first = geometry.cellRect(0, 0), missing = geometry.cellRect(0, 1), covered = geometry.cellRect(0, 2),
                 styled = geometry.cellRect(0, 3);
    const QColor surface = thumbnails::SpreadsheetPalette::light().surface, green(0, 255, 0);
    EXPECT_GT(inkPixels(plain, first, surface), 20) << "the text is drawn";
    // A style name the sheet does not have paints exactly as no style: the surface, label-coloured 12-point text.
    EXPECT_EQ(plain.copy(interior(missing)), plain.copy(interior(first)));
    EXPECT_EQ(inkPixels(plain, covered, surface), 0) << "a covered cell has no text";
    EXPECT_GT(inkPixels(plain, styled, green), 20);
    // The selected cell keeps its fill and grid lines, without its text.
    EXPECT_EQ(inkPixels(selected, styled, green), 0);
    EXPECT_EQ(selected.pixelColor(static_cast<int>(styled.left()) + 6, static_cast<int>(styled.top()) + 4), QColor(0, 255, 0));
    EXPECT_EQ(selected.pixelColor(static_cast<int>(styled.right()) - 1, static_cast<int>(styled.center().y())),
              plain.pixelColor(static_cast<int>(styled.right()) - 1, static_cast<int>(styled.center().y())));
}

TEST(SpreadsheetCellPainting, ADirtyAreaBelowTheDataStillPaintsTheEmptyRows) {
    const SpreadsheetGridGeometry geometry{blankSheet(2, 2)};
    ASSERT_EQ(geometry.rowCount(), 80);
    const QRectF dirty(0, geometry.rowOffsets()[50], 3 * 120, 5 * 24);
    const QImage image = paintedGrid(geometry, dirty);
    const QColor surface = thumbnails::SpreadsheetPalette::light().surface;
    for (int row = 50; row < 55; ++row) {
        SCOPED_TRACE(row);
        const QRectF cell = geometry.cellRect(row, 1);
        EXPECT_EQ(image.pixelColor(static_cast<int>(cell.center().x()), static_cast<int>(cell.center().y())), surface);
        // The half-point bottom line over the last pixel row: between the surface and the line colour.
        const QColor line = image.pixelColor(static_cast<int>(cell.center().x()), static_cast<int>(cell.bottom()) - 1);
        EXPECT_LT(line.blue(), surface.blue());
        EXPECT_GE(line.blue(), thumbnails::SpreadsheetPalette::light().gridLine.blue() - 1);
    }
    // Outside the dirty area nothing is painted.
    EXPECT_EQ(image.pixelColor(60, static_cast<int>(geometry.rowOffsets()[40])), QColor(Qt::magenta));
}

// The canvas, both headers and the corner take the new appearance's surface and lines.
TEST(SpreadsheetCellPainting, TheGridRepaintsInANewAppearance) {
    UiHarness harness({.language = "en-US"});
    PreviewHost host({600, 400});
    auto* grid = host.hold(new ui::previews::SpreadsheetGridContainer(blankSheet(2, 2), 0));
    const struct {
        ui::ThemeAppearance appearance;
        QColor surface;
        QColor gridLine;
    } looks[] = {{ui::ThemeAppearance::dark, QColor(18, 18, 18), QColor(62, 62, 62)},
                 {ui::ThemeAppearance::light, QColor(255, 255, 255), QColor(226, 228, 232)},
                 {ui::ThemeAppearance::dark, QColor(18, 18, 18), QColor(62, 62, 62)}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.surface.name().toStdString());
        harness.setAppearance(look.appearance);
        UiHarness::settle();
        const auto palette = ui::previews::currentSpreadsheetPalette();
        EXPECT_EQ(palette.surface, look.surface);
        EXPECT_EQ(palette.gridLine, look.gridLine);
        const QImage picture = grid->grab().toImage();
        ASSERT_EQ(picture.devicePixelRatio(), 1);
        // A cell of the canvas, the column header beside its letter, the row header, the corner.
        for (const QPoint at : {QPoint(48 + 60, 24 + 30), QPoint(48 + 10, 4), QPoint(4, 24 + 36), QPoint(10, 10)})
            EXPECT_EQ(picture.pixelColor(at), look.surface) << at.x() << "," << at.y();
        // The corner's right edge line, in the grid colour.
        EXPECT_EQ(picture.pixelColor(47, 10), look.gridLine);
        grabPreview(host.window(), "previews",
                    std::string("spreadsheet-grid-") + (look.appearance == ui::ThemeAppearance::dark ? "dark" : "light"));
    }
}

}  // namespace
}  // namespace tessaril::test
