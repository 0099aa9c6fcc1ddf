// The spreadsheet grid: its geometry and cell looks as pure values, the selected text over the canvas, and the
// snapshot the thumbnails use.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QTextFrame>
#include <QPainter>
#include <QFontMetricsF>
#include <QRawFont>
#include <QTextEdit>

#include <tuple>

#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/previews/SpreadsheetTestSheets.hpp"
#include "thumbnails/SpreadsheetGridPainting.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/SpreadsheetGridView.hpp"

namespace tessaril::test {
namespace {

using extraction::SpreadsheetCell;
using extraction::SpreadsheetSheet;
using thumbnails::SpreadsheetGridGeometry;

TEST(SpreadsheetGridGeometry, SizesCountsAndLookups) {
    const SpreadsheetGridGeometry empty{SpreadsheetSheet{}};
    EXPECT_EQ(empty.columnCount(), 26);
    EXPECT_EQ(empty.totalWidth(), 3120);
    EXPECT_EQ(empty.rowCount(), 80);
    EXPECT_EQ(empty.totalHeight(), 1920);
    EXPECT_TRUE(empty.merges().empty());
    EXPECT_EQ(empty.maximumMergeRowSpan(), 1);
    EXPECT_TRUE(empty.merges(0, 10).empty());
    const std::vector<std::tuple<int, int, int, int>> counts{  // rows, longest row → grid rows, columns
        {1, 30, 80, 38}, {1, 18, 80, 26}, {1, 600, 80, 512}, {100, 1, 120, 26}, {10, 1, 80, 26}};
    for (const auto& [rows, columns, gridRows, gridColumns] : counts) {
        const SpreadsheetGridGeometry geometry{blankSheet(rows, columns)};
        EXPECT_EQ(geometry.rowCount(), gridRows);
        EXPECT_EQ(geometry.columnCount(), gridColumns);
    }
    SpreadsheetSheet sized = blankSheet(3, 3);
    sized.columnWidths = {10, 500, 900};
    sized.rowHeights = {10, 25, 700};
    SpreadsheetGridGeometry geometry{sized};
    EXPECT_EQ(geometry.widths()[0], 24);
    EXPECT_EQ(geometry.widths()[1], 500);
    EXPECT_EQ(geometry.widths()[2], 800);
    EXPECT_EQ(geometry.heights()[0], 18);
    EXPECT_EQ(geometry.heights()[1], 24);
    EXPECT_EQ(geometry.heights()[2], 600);
    EXPECT_EQ(geometry.column(-5), 0);
    EXPECT_EQ(geometry.column(geometry.columnOffsets()[3]), 3);
    EXPECT_EQ(geometry.column(geometry.totalWidth()), geometry.columnCount() - 1);
    EXPECT_EQ(geometry.row(1e9), geometry.rowCount() - 1);
    const double before = geometry.columnOffsets()[5];
    geometry.setWidth(5, 2);
    EXPECT_EQ(geometry.widths()[2], 24);
    EXPECT_EQ(geometry.columnOffsets()[5], before - 776);
    geometry.setWidth(300, geometry.columnCount());  // no such column: nothing changes
    EXPECT_EQ(geometry.columnOffsets()[5], before - 776);
}

TEST(SpreadsheetGridGeometry, MergesAndTheirReach) {
    SpreadsheetSheet sheet = blankSheet(12, 4);
    sheet.rows[3][1] = SpreadsheetCell{"three rows", std::nullopt, 1, 3, false};
    sheet.rows[6][0] = SpreadsheetCell{"wide", std::nullopt, 3, 1, false};
    sheet.rows[7][2] = SpreadsheetCell{"", std::nullopt, 2, 2, true};  // covered: never a merge
    sheet.rows[11][3] = SpreadsheetCell{"edge", std::nullopt, 40, 200, false};
    const SpreadsheetGridGeometry geometry{sheet};
    ASSERT_EQ(geometry.merges().size(), 3u);
    EXPECT_EQ(geometry.maximumMergeRowSpan(), 200);
    const SpreadsheetGridGeometry small{[&] {
        auto s = sheet;
        s.rows[11][3].rowSpan = 1;
        return s;
    }()};
    EXPECT_EQ(small.maximumMergeRowSpan(), 3);
    const auto reach = small.merges(5, 9);  // rows 3…9
    ASSERT_EQ(reach.size(), 2u);
    EXPECT_EQ(reach[0].row, 3);
    EXPECT_EQ(reach[1].row, 6);
    // A merge past the grid's edge ends at the edge.
    const QRectF edge = geometry.cellRect(11, 3, 200, 40);
    EXPECT_EQ(edge.right(), geometry.totalWidth());
    EXPECT_EQ(edge.bottom(), geometry.totalHeight());
}

TEST(SpreadsheetCells, NamesColoursNumbersAndAlignment) {
    const std::vector<std::pair<int, std::string>> names{{0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {51, "AZ"}, {52, "BA"}, {511, "SR"}, {-1, ""}};
    for (const auto& [index, name] : names) EXPECT_EQ(thumbnails::spreadsheetColumnName(index), name);
    EXPECT_EQ(thumbnails::spreadsheetColor("#00FF00"), QColor(0, 255, 0));
    EXPECT_EQ(thumbnails::spreadsheetColor("#00ff00"), QColor(0, 255, 0));
    for (const char* bad : {"#0F0", "green", "#GG0000", "00FF00", "#00FF001"}) EXPECT_FALSE(thumbnails::spreadsheetColor(bad)) << bad;
    const std::vector<std::pair<std::string, bool>> numbers{
        {"42", true}, {"1,000", true}, {"1,234.50", true}, {"3.5E2", true}, {"-3e5", true}, {"N/A", false},
        {" 12", false}, {"12 kg", false}, {"", false}, {"inf", true}};
    for (const auto& [text, number] : numbers) EXPECT_EQ(thumbnails::isSpreadsheetNumber(text), number) << text;
    const auto palette = thumbnails::SpreadsheetPalette::light();
    extraction::SpreadsheetCellStyle end;
    end.horizontalAlignment = "end";
    extraction::SpreadsheetCellStyle justify;
    justify.horizontalAlignment = "justify";
    EXPECT_EQ(thumbnails::spreadsheetCellTextAttributes(nullptr, "42", palette).alignment, Qt::Alignment(Qt::AlignRight));
    EXPECT_EQ(thumbnails::spreadsheetCellTextAttributes(nullptr, "N/A", palette).alignment, Qt::Alignment(Qt::AlignLeft));
    EXPECT_EQ(thumbnails::spreadsheetCellTextAttributes(&end, "N/A", palette).alignment, Qt::Alignment(Qt::AlignRight));
    EXPECT_EQ(thumbnails::spreadsheetCellTextAttributes(&justify, "7", palette).alignment, Qt::Alignment(Qt::AlignRight));
    EXPECT_EQ(thumbnails::spreadsheetCellTextAttributes(&justify, "seven", palette).alignment, Qt::Alignment(Qt::AlignLeft));
    EXPECT_EQ(thumbnails::spreadsheetCellTextAttributes(nullptr, "x", palette).font.pixelSize(), 12);
    // Lines break at words, and inside a word only when it alone is wider than the cell.
    const QString word = QStringLiteral("Supercalifragilistic");
    const auto plain = thumbnails::spreadsheetCellTextAttributes(nullptr, word.toStdString(), palette);
    const double line = thumbnails::spreadsheetTextRect(QRectF(0, 0, 400, 400), word, plain).height();
    EXPECT_GT(thumbnails::spreadsheetTextRect(QRectF(0, 0, 48, 400), word, plain).height(), 2.5 * line);
    EXPECT_NEAR(thumbnails::spreadsheetTextRect(QRectF(0, 0, 120, 400), QStringLiteral("two words"), plain).height(), line, 0.01);
    EXPECT_NEAR(thumbnails::spreadsheetTextRect(QRectF(0, 0, 48, 400), QStringLiteral("two words"), plain).height(), 2 * line, 1);
}

TEST(SpreadsheetCells, FractionalFontSizesAreDrawnAtTheirOwnSize) {
    // A converted 11-point font is 9.9 and 14.67 points make 13.2: neither is rounded to a whole size.
    const auto palette = thumbnails::SpreadsheetPalette::light();
    const std::vector<std::tuple<std::optional<double>, bool, double>> sizes{
        {std::nullopt, false, 12}, {13.0, false, 13}, {13.2, false, 13.2}, {9.9, true, 9.9}, {13.5, true, 13.5}};
    for (const auto& [given, bold, drawn] : sizes) {
        extraction::SpreadsheetCellStyle style;
        style.fontSize = given;
        style.bold = bold;
        const auto attributes = thumbnails::spreadsheetCellTextAttributes(&style, "x", palette);
        EXPECT_NEAR(QRawFont::fromFont(attributes.font).pixelSize() * attributes.fontScale, drawn, 1e-9) << drawn;
        EXPECT_EQ(attributes.font.bold(), bold) << drawn;
    }
    // Painted through one text cache, as the viewer paints: a text at 13, 13.2 and 13.4 in three rows, each as
    // wide as its own size makes it (the cache keeps them apart), and each line fits its 24-point row.
    const QString text = QStringLiteral("MMMMMMMMMMMMMMMMMMMMMMMMMMMMMM");
    SpreadsheetSheet sheet = blankSheet(3, 1);
    sheet.columnWidths = {520};
    const std::vector<double> painted{13.0, 13.2, 13.4};
    for (std::size_t i = 0; i < painted.size(); ++i) {
        const std::string name = "size" + std::to_string(i);
        extraction::SpreadsheetCellStyle style;
        style.fontSize = painted[i];
        sheet.styles[name] = style;
        sheet.rows[i][0] = SpreadsheetCell{text.toStdString(), name, 1, 1, false};
    }
    const SpreadsheetGridGeometry geometry{sheet};
    thumbnails::SpreadsheetTextCache cache;
    QImage image(540, 80, QImage::Format_ARGB32_Premultiplied);
    for (int pass = 0; pass < 2; ++pass) {
        image.fill(Qt::white);
        QPainter painter(&image);
        thumbnails::paintSpreadsheetCells(painter, geometry, QRectF(0, 0, 540, 80), std::nullopt, palette, &cache);
    }
    std::vector<int> inkRight;
    for (std::size_t i = 0; i < painted.size(); ++i) {
        const QRectF cell = geometry.cellRect(static_cast<int>(i), 0);
        int right = -1;
        for (int y = static_cast<int>(cell.top()) + 1; y < static_cast<int>(cell.bottom()) - 1; ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) < 128) right = std::max(right, x);
        inkRight.push_back(right);
        const auto attributes = thumbnails::spreadsheetCellTextAttributes(geometry.style(sheet.rows[i][0].styleName),
                                                                          sheet.rows[i][0].text, palette);
        const double advance = QFontMetricsF(attributes.font).horizontalAdvance(text) * attributes.fontScale;
        EXPECT_NEAR(right + 1 - (cell.left() + 4), advance, 2.0) << painted[i];
        EXPECT_LE(thumbnails::spreadsheetTextRect(cell, text, attributes).height(), cell.height() - 4) << painted[i];
    }
    EXPECT_LT(inkRight[0], inkRight[1]);
    EXPECT_LT(inkRight[1], inkRight[2]);
    std::filesystem::create_directories(UiHarness::artifactsDirectory() / "previews");
    image.save(QString::fromStdString((UiHarness::artifactsDirectory() / "previews" / "spreadsheet-fractional-sizes.png").string()));
}

// Text wider than its column wraps within its own cell and is clipped there, whether the cell beside it is
// empty or filled: nothing of it reaches the next column. Two words too wide for one line take two lines, the
// second below the first; a text taller than its cell starts at the top and is cut at the bottom inset.
TEST(SpreadsheetCells, TextWiderThanItsCellWrapsAndIsClippedInsideIt) {
    const auto palette = thumbnails::SpreadsheetPalette::light();
    SpreadsheetSheet sheet = blankSheet(3, 3);
    sheet.columnWidths = {102.4, 102.4, 102.4};
    sheet.rowHeights = {38.85, 38.85, 80};
    extraction::SpreadsheetCellStyle heading;
    heading.bold = true;
    heading.fontSize = 28.8;
    sheet.styles["Heading"] = heading;
    sheet.rows[0][0] = SpreadsheetCell{"Heading", "Heading", 1, 1, false};
    sheet.rows[0][1] = SpreadsheetCell{};
    sheet.rows[1][0] = SpreadsheetCell{"Heading", "Heading", 1, 1, false};
    sheet.rows[1][1] = SpreadsheetCell{"x", std::nullopt, 1, 1, false};
    sheet.rows[2][0] = SpreadsheetCell{"Big Title", "Heading", 1, 1, false};
    const SpreadsheetGridGeometry geometry{sheet};
    const auto ink = [](const QImage& image, const QRectF& area) {
        int count = 0;
        for (int y = static_cast<int>(area.top()) + 2; y < static_cast<int>(area.bottom()) - 2; ++y)
            for (int x = static_cast<int>(area.left()) + 1; x < static_cast<int>(area.right()) - 1; ++x)
                if (qGray(image.pixel(x, y)) < 128) ++count;
        return count;
    };
    const auto attributes = thumbnails::spreadsheetCellTextAttributes(&heading, "Heading", palette);
    const double advance = QFontMetricsF(attributes.font).horizontalAdvance(QStringLiteral("Heading")) * attributes.fontScale;
    ASSERT_GT(advance, 102.4 - 8) << "the heading must be wider than its column for this to show anything";
    const double bigTitle = QFontMetricsF(attributes.font).horizontalAdvance(QStringLiteral("Big Title")) * attributes.fontScale;
    ASSERT_GT(bigTitle, 102.4 - 8) << "the two words must not fit on one line";
    const QRectF whole(0, 0, geometry.totalWidth(), geometry.totalHeight());
    // Painted whole, and with only the columns right of the headings painted again.
    for (const QRectF& dirty : {whole, QRectF(geometry.cellRect(0, 1).left(), 0, 300, geometry.totalHeight())}) {
        SCOPED_TRACE(dirty.left());
        QImage image(static_cast<int>(geometry.cellRect(0, 2).right()) + 1, static_cast<int>(geometry.totalHeight()) + 1,
                     QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        thumbnails::paintSpreadsheetCells(painter, geometry, whole, std::nullopt, palette, nullptr);
        if (dirty != whole) {
            painter.fillRect(dirty, Qt::white);
            thumbnails::paintSpreadsheetCells(painter, geometry, dirty, std::nullopt, palette, nullptr);
        }
        painter.end();
        for (int row = 0; row < 3; ++row) {
            SCOPED_TRACE(row);
            const QRectF a = geometry.cellRect(row, 0), b = geometry.cellRect(row, 1);
            EXPECT_GT(ink(image, a), 0) << "the cell shows its own text";
            // Row 2's neighbour holds "x" further right; its first points stay clear in every row.
            EXPECT_EQ(ink(image, QRectF(b.left(), b.top(), 3, b.height())), 0) << "nothing runs on into the next column";
            // Clipped at the inset: the last 4 points of the cell stay clear.
            EXPECT_EQ(ink(image, QRectF(a.right() - 5, a.top(), 6, a.height())), 0);
        }
        // "Big Title" wraps at the space: its ink reaches over more than one line's height (on one line it
        // would stay within one).
        const QRectF c = geometry.cellRect(2, 0);
        const double lineHeight = QFontMetricsF(attributes.font).height() * attributes.fontScale;
        int highest = -1, lowest = -1;
        for (int y = static_cast<int>(c.top()) + 1; y < static_cast<int>(c.bottom()) - 1; ++y)
            for (int x = static_cast<int>(c.left()) + 1; x < static_cast<int>(c.right()) - 1; ++x)
                if (qGray(image.pixel(x, y)) < 128) {
                    if (highest < 0) highest = y;
                    lowest = y;
                }
        EXPECT_GT(lowest - highest, lineHeight) << "the two words sit on two lines";
        std::filesystem::create_directories(UiHarness::artifactsDirectory() / "previews");
        image.save(QString::fromStdString(
            (UiHarness::artifactsDirectory() / "previews" / (dirty == whole ? "spreadsheet-wrap.png" : "spreadsheet-wrap-repainted.png")).string()));
    }
}

TEST(SpreadsheetGridView, TheSelectedTextSitsWhereTheCanvasPaintedIt) {
    UiHarness harness({.language = "en-US"});
    SpreadsheetSheet sheet = blankSheet(3, 3);
    sheet.rowHeights = {31, 120, 31};  // 29.76, 115.2 and 29.76 points: cells that start between pixels
    sheet.columnWidths = {60.5, 50.25, 300};
    sheet.rows[1][1].text = "Supercalifragilistic";
    sheet.rows[2][2].text = "1,234.50";
    // Fractional font sizes: the overlay shows the text at the canvas's size, not at a rounded one.
    sheet.rows[2][2].styleName = "fractional";
    sheet.rows[0][2] = SpreadsheetCell{"MMMMMMMMMMMMMMMMMMMM", std::string("fractional"), 1, 1, false};
    extraction::SpreadsheetCellStyle fractional;
    fractional.fontSize = 13.2;
    sheet.styles["fractional"] = fractional;
    PreviewHost host({600, 400});
    auto* grid = host.hold(new ui::previews::SpreadsheetGridContainer(sheet, 0));
    auto* canvas = grid->canvas();
    // The columns of ink in a cell's text inset, in canvas coordinates.
    const auto inkColumns = [&](const QRectF& cell) {
        UiHarness::settle();
        const QImage image = canvas->viewport()->grab().toImage();
        const QRect inset = cell.adjusted(4, 2, -4, -2).translated(-canvas->origin()).toAlignedRect();
        int left = image.width(), right = -1;
        for (int y = std::max(inset.top() + 1, 0); y < std::min(inset.bottom(), image.height()); ++y)
            for (int x = std::max(inset.left(), 0); x <= std::min(inset.right(), image.width() - 1); ++x)
                if (qGray(image.pixel(x, y)) < 110) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        return std::make_pair(left, right);
    };
    for (const auto& [row, column] : std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {0, 2}}) {
        SCOPED_TRACE(std::to_string(row) + ":" + std::to_string(column));
        const QRectF cell = grid->geometry().cellRect(row, column);
        canvas->clearSelection();
        const auto paintedInk = inkColumns(cell);
        canvas->pressAt(cell.center());
        UiHarness::settle();
        canvas->viewport()->setFocus();  // no caret in the picture
        const auto shownInk = inkColumns(cell);
        EXPECT_NEAR(shownInk.first, paintedInk.first, 1);
        EXPECT_NEAR(shownInk.second, paintedInk.second, 1);
        auto* overlay = canvas->selectionView();
        ASSERT_TRUE(overlay);
        const auto* text = grid->geometry().cellAt(row, column);
        const auto attributes = thumbnails::spreadsheetCellTextAttributes(grid->geometry().style(text->styleName), text->text,
                                                                          ui::previews::currentSpreadsheetPalette());
        EXPECT_EQ(overlay->document()->defaultFont().pixelSize(), attributes.font.pixelSize());
        const QRectF painted = thumbnails::spreadsheetTextRect(cell, QString::fromStdString(text->text), attributes);
        // Where the overlay lays out its first line, in canvas coordinates, and how tall its text is.
        const auto frame = overlay->document()->rootFrame()->frameFormat();
        // (The overlay lays its text out in the font's own units, drawn `fontScale` times larger.)
        const double scale = attributes.fontScale;
        const QPointF shown = QPointF(overlay->geometry().topLeft()) + canvas->origin() +
                              QPointF(frame.leftMargin(), frame.topMargin()) * scale;
        EXPECT_NEAR(shown.x(), painted.left(), 0.01);
        EXPECT_NEAR(shown.y(), painted.top(), 0.01);
        const double height = (overlay->document()->documentLayout()->documentSize().height() - frame.topMargin()) * scale;
        EXPECT_NEAR(height, painted.height(), 1.0);
    }
    grabPreview(host.window(), "previews", "spreadsheet-selection-long-word");
}

// Each cell strokes its right and bottom grid line: half a point wide, in the grid colour, on the cell's last
// half point. On a 2× screen that is one device pixel of the pure grid colour, whatever the cell's fill; at 1× it
// covers part of the last pixel only.
TEST(SpreadsheetCells, GridLinesAreHalfAPointOfTheGridColourOnTheCellsEdge) {
    SpreadsheetSheet sheet = blankSheet(2, 2);
    sheet.rows[0][0] = SpreadsheetCell{"", std::string("fill"), 1, 1, false};
    extraction::SpreadsheetCellStyle fill;
    fill.background = "#3366CC";
    sheet.styles = {{"fill", fill}};
    const SpreadsheetGridGeometry geometry{sheet};
    const QRectF first = geometry.cellRect(0, 0);
    const struct {
        const char* look;
        thumbnails::SpreadsheetPalette palette;
    } looks[] = {{"light", thumbnails::SpreadsheetPalette::light()}, {"dark", thumbnails::SpreadsheetPalette::dark()}};
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 && std::abs(a.blue() - b.blue()) <= 1;
    };
    // Part of the way from the fill to the line colour, and not the fill itself: a line covering part of the pixel.
    const auto partly = [](QColor got, QColor fill, QColor line) {
        const auto within = [](int value, int a, int b) { return value >= std::min(a, b) - 1 && value <= std::max(a, b) + 1; };
        return got != fill && within(got.red(), fill.red(), line.red()) && within(got.green(), fill.green(), line.green()) &&
               within(got.blue(), fill.blue(), line.blue());
    };
    for (const auto& look : looks) {
        for (const bool styled : {true, false}) {
            // The filled cell (0, 0) or the plain cell (1, 1) beside the styled one.
            const QRectF cell = styled ? first : geometry.cellRect(1, 1);
            const QColor cellFill = styled ? QColor(0x33, 0x66, 0xCC) : look.palette.surface;
            for (const int ratio : {1, 2}) {
                const QSizeF size(geometry.totalWidth(), geometry.totalHeight());
                QImage image((size * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
                image.setDevicePixelRatio(ratio);
                image.fill(Qt::magenta);
                {
                    QPainter painter(&image);
                    painter.setRenderHint(QPainter::Antialiasing);
                    thumbnails::paintSpreadsheetCells(painter, geometry, QRectF(QPointF(0, 0), size), std::nullopt, look.palette, nullptr);
                }
                const int right = int(cell.right() * ratio) - 1, bottom = int(cell.bottom() * ratio) - 1;
                const int midX = int(cell.center().x() * ratio), midY = int(cell.center().y() * ratio);
                const QColor line = look.palette.gridLine;
                const auto drawn = [&](QColor got) { return ratio == 2 ? near(got, line) : partly(got, cellFill, line); };
                const std::string where = std::string(look.look) + (styled ? " filled" : " plain") + " at " + std::to_string(ratio) + "x";
                EXPECT_TRUE(drawn(image.pixelColor(right, midY))) << where << " right line " << image.pixelColor(right, midY).name().toStdString();
                EXPECT_TRUE(drawn(image.pixelColor(midX, bottom))) << where << " bottom line " << image.pixelColor(midX, bottom).name().toStdString();
                // The pixel inside the line keeps the cell's own fill.
                EXPECT_TRUE(near(image.pixelColor(right - 1, midY), cellFill)) << where << " inside the right line";
                EXPECT_TRUE(near(image.pixelColor(midX, bottom - 1), cellFill)) << where << " above the bottom line";
            }
        }
    }
}

TEST(SpreadsheetCells, SnapshotPaintsFillsBordersAndHeaders) {
    SpreadsheetSheet sheet = blankSheet(2, 2);
    sheet.rows[0][0] = SpreadsheetCell{"Green", std::string("fill"), 1, 1, false};
    sheet.rows[0][1] = SpreadsheetCell{"Pale", std::string("short"), 1, 1, false};
    extraction::SpreadsheetCellStyle fill;
    fill.background = "#00FF00";
    fill.borderBottom = "0.06pt solid #000000";
    extraction::SpreadsheetCellStyle shortHex;
    shortHex.background = "#0F0";
    sheet.styles = {{"fill", fill}, {"short", shortHex}};
    const SpreadsheetGridGeometry geometry{sheet};
    const QImage image = thumbnails::spreadsheetGridSnapshot(geometry);
    ASSERT_EQ(image.size(), QSize(640, 440));
    const int x0 = static_cast<int>(thumbnails::kSpreadsheetGutterWidth), y0 = static_cast<int>(thumbnails::kSpreadsheetHeaderHeight);
    EXPECT_EQ(image.pixelColor(x0 + 100, y0 + 4), QColor(0, 255, 0));                  // green fill
    EXPECT_EQ(image.pixelColor(x0 + 120 + 100, y0 + 4), QColor(255, 255, 255));        // #0F0 is no colour
    EXPECT_LT(image.pixelColor(x0 + 60, y0 + 23).green(), 80);                         // the black bottom border
    // The letter A above the first column and the number 1 beside the first row, dark on the light surface.
    const auto inked = [&](const QRect& area) {
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (qGray(image.pixel(x, y)) < 140) return true;
        return false;
    };
    EXPECT_TRUE(inked(QRect(x0 + 50, 4, 20, 16))) << "column letter";
    EXPECT_FALSE(inked(QRect(x0 + 4, 4, 30, 16))) << "the letter is centred";
    EXPECT_TRUE(inked(QRect(20, y0 + 4, 26, 16))) << "row number";
    EXPECT_EQ(image.pixelColor(600, 400), QColor(255, 255, 255));  // an empty cell, on white
    std::filesystem::create_directories(UiHarness::artifactsDirectory() / "previews");
    image.save(QString::fromStdString((UiHarness::artifactsDirectory() / "previews" / "spreadsheet-snapshot.png").string()));
}

}  // namespace
}  // namespace tessaril::test
