// The spreadsheet grid: its geometry and cell looks as pure values, and the Excel viewer over a workbook
// that the real soffice made (merged cells, a bold header, a green fill, three sheets).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QTextFrame>
#include <QClipboard>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QLabel>
#include <QPainter>
#include <QFontMetricsF>
#include <QPdfWriter>
#include <QPointer>
#include <QRawFont>
#include <QTextEdit>
#include <QThreadPool>

#include <csignal>
#include <fstream>
#include <functional>
#include <tuple>
#include <cstdlib>

#include "extraction/NumbersWorkbook.hpp"
#include "extraction/OfficeConverter.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "tests/previews/PDFReadThreads.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/previews/SpreadsheetTestSheets.hpp"
#include "thumbnails/SpreadsheetGridPainting.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "ui/previews/NumbersPreview.hpp"
#include "ui/previews/ContentPreview.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/WordPreview.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/previews/Previews.hpp"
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
    std::filesystem::create_directories(UiHarness::artifactsDirectory() / "previews");
    image.save(QString::fromStdString((UiHarness::artifactsDirectory() / "previews" / "spreadsheet-snapshot.png").string()));
}

// The namespaces of a flat OpenDocument spreadsheet's root element.
const char* const kSpreadsheetNamespaces =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.3\"";

// A workbook of three sheets made by soffice from flat OpenDocument XML.
std::filesystem::path makeWorkbook(const std::filesystem::path& folder) {
    const std::string ns = kSpreadsheetNamespaces;
    auto cell = [](const std::string& text, const std::string& style = {}, const std::string& extra = {}) {
        return "<table:table-cell" + (style.empty() ? std::string() : " table:style-name=\"" + style + "\"") + extra +
               " office:value-type=\"string\"><text:p>" + text + "</text:p></table:table-cell>";
    };
    std::string first = "<table:table table:name=\"Summary\"><table:table-column table:number-columns-repeated=\"4\"/>"
                        "<table:table-row>" + cell("Region", "bold") + cell("Amount", "bold") + cell("Note", "bold") + "</table:table-row>"
                        "<table:table-row>" + cell("合并的区域", "", " table:number-columns-spanned=\"2\" table:number-rows-spanned=\"2\"") +
                        "<table:covered-table-cell/>" + cell("Green", "green") + "</table:table-row>"
                        "<table:table-row><table:covered-table-cell/><table:covered-table-cell/>" + cell("after") + "</table:table-row>"
                        "</table:table>";
    std::string second = "<table:table table:name=\"Second\"><table:table-row>" + cell("Only on the second sheet") + "</table:table-row></table:table>";
    std::string third = "<table:table table:name=\"Third\"><table:table-row>" + cell("Third") + "</table:table-row></table:table>";
    const std::string fods = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document " + ns +
                             " office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:automatic-styles>"
                             "<style:style style:name=\"bold\" style:family=\"table-cell\"><style:text-properties fo:font-weight=\"bold\"/></style:style>"
                             "<style:style style:name=\"green\" style:family=\"table-cell\"><style:table-cell-properties fo:background-color=\"#00ff00\"/></style:style>"
                             "</office:automatic-styles><office:body><office:spreadsheet>" + first + second + third +
                             "</office:spreadsheet></office:body></office:document>";
    writeFile(folder / "workbook.fods", fods);
    const auto soffice = extraction::locateSofficeExecutable();
    if (!soffice) return {};
    const auto converted = extraction::convertWithOffice(*soffice, folder / "workbook.fods", "xlsx:Calc MS Excel 2007 XML", "xlsx",
                                                         "Tessaril-Test-", false, {});
    if (!converted.output) return {};
    writeFile(folder / "workbook.xlsx", *converted.output);
    return folder / "workbook.xlsx";
}

bool waitSettled(ui::previews::ExcelDocumentView* view) {
    return QTest::qWaitFor([view] { return !view->isLoading() && (view->workbook() || view->showsFallback()); }, 240'000);
}

TEST(ExcelDocumentView, ShowsSheetsSelectsMergedCellsAndCopies) {
    UiHarness harness({.language = "zh-Hans-CN"});
    TempDir dir("excel-view");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty()) << "soffice did not convert the workbook";
    PreviewHost host({900, 600});
    auto* view = host.hold(new ui::previews::ExcelDocumentView(nullptr, workbook));
    EXPECT_TRUE(view->isLoading());
    ASSERT_TRUE(waitSettled(view));
    ASSERT_TRUE(view->workbook());
    UiHarness::settle();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(findIn(view, QStringLiteral("spreadsheet-tab-%1").arg(i))) << i;
    auto* grid = view->workbook()->grid();
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->geometry().columnCount(), 26);  // A … Z: at least 8 empty columns after the data
    grabPreview(host.window(), "previews", "workbook-zh-light");
    // A press on a covered cell of the merged range selects its anchor; Ctrl+C copies the whole text.
    auto& geometry = grid->geometry();
    const QRectF covered = geometry.cellRect(2, 1);
    grid->canvas()->pressAt(covered.center());
    ASSERT_TRUE(grid->canvas()->selectedCell());
    EXPECT_EQ(*grid->canvas()->selectedCell(), std::make_pair(1, 0));
    auto* overlay = grid->canvas()->selectionView();
    ASSERT_TRUE(overlay);
    QApplication::clipboard()->clear();
    QTest::keyClick(overlay, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("合并的区域"));
    // The Edit menu's Copy reaches the focused widget by its "copy" slot: the whole text too, and with part
    // of it selected only that part.
    QApplication::clipboard()->clear();
    ASSERT_TRUE(QMetaObject::invokeMethod(overlay, "copy"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("合并的区域"));
    QTextCursor part(overlay->document());
    part.setPosition(0);
    part.setPosition(2, QTextCursor::KeepAnchor);
    overlay->setTextCursor(part);
    ASSERT_TRUE(QMetaObject::invokeMethod(overlay, "copy"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("合并"));
    overlay->setTextCursor(QTextCursor(overlay->document()));
    grabPreview(host.window(), "previews", "workbook-selection-zh-light");
    // An empty cell clears the selection.
    grid->canvas()->pressAt(geometry.cellRect(30, 10).center());
    EXPECT_FALSE(grid->canvas()->selectedCell());
    // Another sheet is a fresh grid.
    UiHarness::click(findIn(view, "spreadsheet-tab-1"));
    UiHarness::settle();
    EXPECT_EQ(view->workbook()->selectedTable(), 1);
    EXPECT_NE(view->workbook()->grid(), grid);
    EXPECT_EQ(view->workbook()->grid()->selectionID(), 1);
    EXPECT_EQ(view->workbook()->grid()->geometry().sheet().name, "Second");
    harness.setAppearance(ui::ThemeAppearance::dark);
    grabPreview(host.window(), "previews", "workbook-second-zh-dark");
    harness.setAppearance(ui::ThemeAppearance::light);
    // The thumbnails' picture of the grid.
    view->workbook()->grid()->resize(640, 440);
    EXPECT_EQ(view->workbook()->grid()->snapshotImage().size(), QSize(640, 440));
}

// Which sheet a selection shows and which tab it marks: a selection past the last sheet shows the last one
// and marks none until a tab is clicked; a single sheet still has its one selected tab.
TEST(SpreadsheetWorkbookContent, ShowsTheSelectedSheetAndMarksItsTab) {
    UiHarness harness({.language = "en-US"});
    struct Case {
        int sheets;
        int selection;
        int shown;
        int marked;  // -1: no tab marked
    };
    const std::filesystem::path url = "/tmp/Book.xlsx";
    const QString identity = QString::fromStdString(extraction::fileURLString(url, false));
    for (const Case& c : {Case{3, 5, 2, -1}, Case{1, 0, 0, 0}, Case{3, 1, 1, 1}}) {
        SCOPED_TRACE(c.selection);
        std::vector<SpreadsheetSheet> sheets;
        for (int i = 0; i < c.sheets; ++i) {
            sheets.push_back(blankSheet(2, 2));
            sheets.back().name = "Sheet " + std::to_string(i);
        }
        ui::previews::SpreadsheetWorkbookContent content(url, sheets);
        content.resize(600, 400);
        content.show();
        if (c.selection != 0) content.selectTable(c.selection);
        ASSERT_TRUE(content.grid());
        EXPECT_EQ(content.grid()->geometry().sheet().name, "Sheet " + std::to_string(c.shown));
        EXPECT_EQ(content.grid()->property("identity").toString(), identity + u'#' + QString::number(c.shown));
        EXPECT_TRUE(content.tabStrip()->isVisible());
        for (int i = 0; i < c.sheets; ++i) {
            auto* tab = findIn<QAbstractButton>(&content, QStringLiteral("spreadsheet-tab-%1").arg(i));
            ASSERT_TRUE(tab) << i;
            EXPECT_EQ(tab->isChecked(), i == c.marked) << i;
        }
        EXPECT_FALSE(findIn(&content, QStringLiteral("spreadsheet-tab-%1").arg(c.sheets)));
        // A click on the first tab marks it and shows its sheet in a fresh grid.
        auto* before = content.grid();
        UiHarness::click(findIn(&content, "spreadsheet-tab-0"));
        EXPECT_EQ(content.selectedTable(), 0);
        EXPECT_TRUE(findIn<QAbstractButton>(&content, "spreadsheet-tab-0")->isChecked());
        EXPECT_NE(content.grid(), before);
        EXPECT_EQ(content.grid()->property("identity").toString(), identity + QStringLiteral("#0"));
    }
}

// While a workbook converts, its viewer names the kind of workbook: Numbers by its extension in any letter
// case, Excel for every other one.
TEST(SpreadsheetPreviews, TheLoadingTextNamesTheKindOfWorkbook) {
    UiHarness harness({.language = "zh-Hans-CN"});
    ui::previews::registerPreviewers();
    TempDir dir("workbook-loading");
    const std::vector<std::pair<std::string, QString>> cases{
        {"Budget.numbers", QStringLiteral("正在载入 Numbers 表格…")}, {"BUDGET.NUMBERS", QStringLiteral("正在载入 Numbers 表格…")},
        {"Budget.Numbers", QStringLiteral("正在载入 Numbers 表格…")}, {"Budget.xlsx", QStringLiteral("正在载入 Excel 表格…")},
        {"Budget.XLS", QStringLiteral("正在载入 Excel 表格…")}};
    for (const auto& [name, label] : cases) {
        SCOPED_TRACE(name);
        const auto file = dir / name;
        writeFile(file, "PK not a workbook");
        const std::string extension = file.extension().string().substr(1);
        // Checked before the event loop runs, so the read's end cannot have replaced it yet.
        std::unique_ptr<QWidget> view(ui::makePreview(ui::previewKindFor(extension), {nullptr, file, "", name, false}, nullptr));
        auto* progress = findIn(view.get(), "preview.progress");
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->accessibleName(), label);
        view.reset();
        QThreadPool::globalInstance()->waitForDone();
        UiHarness::settle();
    }
}

TEST(ExcelDocumentView, AWorkbookTooLargeForTheGridShowsTheConvertersPDF) {
    // 250 narrow columns × 810 rows: more cells than the grid reads, one page for the converter.
    TempDir dir("excel-large");
    const std::string ns = kSpreadsheetNamespaces;
    const std::string fods =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document " + ns +
        " office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:automatic-styles>"
        "<style:style style:name=\"narrow\" style:family=\"table-column\"><style:table-column-properties style:column-width=\"0.3cm\"/></style:style>"
        "</office:automatic-styles><office:body><office:spreadsheet><table:table table:name=\"Wide\">"
        "<table:table-column table:style-name=\"narrow\" table:number-columns-repeated=\"250\"/>"
        "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>Start</text:p></table:table-cell></table:table-row>"
        "<table:table-row table:number-rows-repeated=\"808\"><table:table-cell/></table:table-row>"
        "<table:table-row><table:table-cell table:number-columns-repeated=\"249\"/>"
        "<table:table-cell office:value-type=\"string\"><text:p>End</text:p></table:table-cell></table:table-row>"
        "</table:table></office:spreadsheet></office:body></office:document>";
    writeFile(dir / "large.fods", fods);
    const auto soffice = extraction::locateSofficeExecutable();
    ASSERT_TRUE(soffice);
    const auto converted = extraction::convertWithOffice(*soffice, dir / "large.fods", "xlsx:Calc MS Excel 2007 XML", "xlsx",
                                                         "Tessaril-Test-", false, {});
    ASSERT_TRUE(converted.output);
    writeFile(dir / "large.xlsx", *converted.output);
    EXPECT_THROW(extraction::LibreOfficeSpreadsheetReader::readSheets(dir / "large.xlsx"), extraction::LibreOfficeSpreadsheetReader::Failure);
    // The workbook carries a picture of itself, so the shell's "original" switch is offered.
    QImage thumbnail(256, 180, QImage::Format_RGB32);
    thumbnail.fill(QColor(30, 120, 200));
    {
        int error = 0;
        const std::string jpeg = encodedImage(thumbnail, "JPEG");  // read by zip_close
        zip_t* archive = zip_open((dir / "large.xlsx").c_str(), 0, &error);
        ASSERT_TRUE(archive);
        zip_source_t* source = zip_source_buffer(archive, jpeg.data(), jpeg.size(), 0);
        ASSERT_GE(zip_file_add(archive, "docProps/thumbnail.jpeg", source, ZIP_FL_OVERWRITE), 0);
        ASSERT_EQ(zip_close(archive), 0);
    }
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        PDFReadThreads reads;
        DetailFixture fixture("en-US");
        fixture.harness.setAppearance(appearance);
        ui::previews::registerPreviewers();
        const auto item = fixture.importFile("Large 大表.xlsx", readFile(dir / "large.xlsx"));
        QWidget* detail = fixture.open(item);
        ASSERT_TRUE(detail);
        auto* view = findIn<ui::previews::ExcelDocumentView>(detail, "spreadsheet.excel");
        ASSERT_TRUE(view && waitSettled(view));
        ASSERT_TRUE(view->showsFallback());
        auto* preview = findIn<ui::previews::SpreadsheetPDFPreview>(view, "spreadsheet.pdfPreview");
        ASSERT_TRUE(preview && preview->isOpen());
        auto* pdf = preview->pdfView();
        EXPECT_EQ(pdf->pageCount(), 1);
        EXPECT_TRUE(reads.allOffTheMainThread());
        EXPECT_FALSE(findIn(view, "item.previewError"));
        // The page's width fills the view less 16 points.
        const QRectF frame = pdf->pageFrame(0);
        EXPECT_NEAR(pdf->scaleFactor(), (preview->width() - 16.0) / (frame.width() / pdf->scaleFactor()), 1e-6);
        EXPECT_EQ(pdf->geometry().left(), 8);
        EXPECT_EQ(pdf->width(), preview->width() - 16);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pdf->visiblePagesRendered(); }, kPreviewWait));
        const std::string look = appearance == ui::ThemeAppearance::dark ? "dark" : "light";
        fixture.harness.grab("previews", "workbook-pdf-fallback-" + look);
        // The switch shows the workbook's own picture with its notice, and back.
        auto& shell = fixture.harness.shell();
        EXPECT_TRUE(shell.previewSpreadsheetReady());
        shell.previewSpreadsheetShowsOriginal = true;
        UiHarness::settle();
        auto* original = qobject_cast<ui::previews::OfficeFallbackView*>(view->original());
        ASSERT_TRUE(original && original->isVisible());
        EXPECT_FALSE(preview->isVisible());
        EXPECT_EQ(original->message(), QStringLiteral("Original spreadsheet preview; scroll sideways here for wide sheets."));
        auto* picture = findIn<ui::previews::ContentPreviewView>(original, "preview.content");
        ASSERT_TRUE(picture);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !picture->isLoading(); }, kPreviewWait));
        EXPECT_EQ(picture->picture().size(), thumbnail.size());
        fixture.harness.grab("previews", "workbook-pdf-fallback-original-" + look);
        shell.previewSpreadsheetShowsOriginal = false;
        UiHarness::settle();
        EXPECT_TRUE(preview->isVisible());
        EXPECT_FALSE(original->isVisible());
        // The PDF view draws its pages on the global pool: none of those drawings may outlive the harness.
        QThreadPool::globalInstance()->waitForDone();
        UiHarness::settle();
    }
}

// The shell hears whether a grid is ready for the workbook in the detail area: not while a read starts (which
// also turns the original off), yes once its sheets are shown. The shell's "original" switch then shows the
// converter's own layout of the workbook in place of the grid, and the grid again when it is turned off.
TEST(ExcelDocumentView, TheShellHearsWhenTheGridIsReadyAndItsSwitchShowsTheOriginal) {
    TempDir dir("excel-ready");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty()) << "soffice did not convert the workbook";
    PDFReadThreads reads;
    DetailFixture fixture("zh-Hans-CN");
    ui::previews::registerPreviewers();
    const auto item = fixture.importFile("Budget 预算.xlsx", readFile(workbook));
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* view = findIn<ui::previews::ExcelDocumentView>(detail, "spreadsheet.excel");
    ASSERT_TRUE(view);
    auto& shell = fixture.harness.shell();
    ASSERT_TRUE(waitSettled(view));
    ASSERT_TRUE(view->workbook());
    EXPECT_TRUE(shell.previewSpreadsheetReady());
    EXPECT_FALSE(shell.previewSpreadsheetShowsOriginal());

    shell.previewSpreadsheetShowsOriginal = true;
    UiHarness::settle();
    EXPECT_FALSE(view->workbook()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->original() && view->original()->objectName() == "spreadsheet.layout"; },
                                240'000));
    auto* layout = qobject_cast<ui::PDFDocumentView*>(view->original());
    ASSERT_TRUE(layout && layout->isVisible());
    EXPECT_GE(layout->pageCount(), 1);
    fixture.harness.grab("previews", "workbook-original-zh");
    shell.previewSpreadsheetShowsOriginal = false;
    UiHarness::settle();
    EXPECT_TRUE(view->workbook()->isVisible());
    EXPECT_FALSE(layout->isVisible());

    // A new read of the same file begins as not ready, with the original turned off, until its sheets come.
    shell.previewSpreadsheetShowsOriginal = true;
    ASSERT_TRUE(shell.detailFileURL());
    auto again = std::make_unique<ui::previews::ExcelDocumentView>(&shell, *shell.detailFileURL());
    EXPECT_TRUE(again->isLoading());
    EXPECT_FALSE(shell.previewSpreadsheetReady());
    EXPECT_FALSE(shell.previewSpreadsheetShowsOriginal());
    ASSERT_TRUE(waitSettled(again.get()));
    ASSERT_TRUE(again->workbook());
    EXPECT_TRUE(shell.previewSpreadsheetReady());
    again.reset();
    QThreadPool::globalInstance()->waitForDone();
    UiHarness::settle();
}

// Moving on to another workbook while the first is still being read: the first view goes with its read, which
// never shows, and the second workbook's grid shows once its own read ends, the shell told it is ready.
TEST(ExcelDocumentView, AnotherWorkbookOpenedDuringTheFirstReadShowsItsOwnGrid) {
    TempDir dir("excel-switch");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty()) << "soffice did not convert the workbook";
    const auto soffice = extraction::locateSofficeExecutable();
    ASSERT_TRUE(soffice);
    // The converter hangs on the first workbook and converts any other.
    const auto converter = dir / "bin" / "soffice";
    const auto pidFile = dir / "converter.pid";
    std::filesystem::create_directories(converter.parent_path());
    writeFile(converter, "#!/bin/sh\nfor a; do case \"$a\" in *First*) echo $$ > '" + pidFile.string() +
                             "'; exec sleep 120;; esac; done\nexec '" + soffice->string() + "' \"$@\"\n");
    std::filesystem::permissions(converter, std::filesystem::perms::owner_all);
    ScopedEnvironment environment;
    environment.set("TESSARIL_SOFFICE_PATH", converter.string());
    PDFReadThreads reads;
    DetailFixture fixture("zh-Hans-CN");
    ui::previews::registerPreviewers();
    const auto first = fixture.importFile("First.xlsx", readFile(workbook));
    const auto second = fixture.importFile("Second.xlsx", readFile(workbook));
    auto& shell = fixture.harness.shell();
    QWidget* detail = fixture.open(first);
    ASSERT_TRUE(detail);
    QPointer<ui::previews::ExcelDocumentView> early = findIn<ui::previews::ExcelDocumentView>(detail, "spreadsheet.excel");
    ASSERT_TRUE(early);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(pidFile) && std::filesystem::file_size(pidFile) > 0; }, 60'000));
    const pid_t pid = static_cast<pid_t>(std::stol(readFile(pidFile)));
    ASSERT_TRUE(early && early->isLoading());
    EXPECT_FALSE(shell.previewSpreadsheetReady());

    detail = fixture.open(second);
    ASSERT_TRUE(detail);
    auto* view = findIn<ui::previews::ExcelDocumentView>(detail, "spreadsheet.excel");
    ASSERT_TRUE(view);
    EXPECT_NE(view, early.data());
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(pid, 0) != 0; }, 20'000)) << "the first read still runs";
    ASSERT_TRUE(waitSettled(view));
    ASSERT_TRUE(view->workbook());
    EXPECT_TRUE(view->workbook()->isVisible());
    EXPECT_TRUE(shell.previewSpreadsheetReady());
    EXPECT_TRUE(!early || (!early->workbook() && !early->isVisible()));
    QThreadPool::globalInstance()->waitForDone();
    UiHarness::settle();
}

// No LibreOffice to be found: PATH and the converter's system root both name an empty folder, and no
// converter path is set. Made before the harness starts its threads (changing the environment while they
// read it can crash).
struct NoConverter {
    ScopedEnvironment environment;
    ScopedConverterRoot root;
    explicit NoConverter(const std::filesystem::path& emptyBin)
        : root(emptyFolderOnPath(environment, emptyBin)) {}

   private:
    static const std::filesystem::path& emptyFolderOnPath(ScopedEnvironment& environment,
                                                          const std::filesystem::path& bin) {
        environment.set("PATH", bin.string());
        environment.unset("TESSARIL_SOFFICE_PATH");
        std::filesystem::create_directories(bin);
        return bin;
    }
};

TEST(ExcelDocumentView, WithoutAConverterShowsThePreviewError) {
    // The environment changes before the harness starts its threads (changing it while they read it can crash).
    TempDir dir("excel-view");
    writeFile(dir / "broken.xlsx", "PK not a workbook");
    NoConverter noConverter(dir / "empty-bin");
    UiHarness harness({.language = "zh-Hans-CN"});
    PreviewHost host;
    auto* view = host.hold(new ui::previews::ExcelDocumentView(nullptr, dir / "broken.xlsx"));
    ASSERT_TRUE(waitSettled(view));
    ASSERT_TRUE(view->showsFallback());
    // The file's icon, "无法预览文件内容", and the converter's own words inside the preview-error text.
    auto* failure = findIn<ui::previews::OfficeFallbackView>(view, "item.previewError");
    ASSERT_TRUE(failure);
    auto* title = findIn<QLabel>(failure, "office.fallback.title");
    ASSERT_TRUE(title && title->isVisible());
    EXPECT_EQ(title->text(), QStringLiteral("无法预览文件内容"));
    EXPECT_FALSE(findIn(failure, "preview.content"));
    EXPECT_EQ(failure->message(), QStringLiteral("无法预览：当前设备没有可用的 LibreOffice 转换器。此预览仍在验证阶段，可用默认应用打开文档。"));
    EXPECT_TRUE(findIn(failure, "office.fallback.openDefault"));
    grabPreview(host.window(), "previews", "workbook-error-zh");
}

// Without a converter, a workbook that carries a picture of itself shows that picture with the system-preview
// notice in place of the error.
TEST(ExcelDocumentView, WithoutAConverterAWorkbookWithItsOwnPictureShowsIt) {
    TempDir dir("excel-view");
    QImage thumbnail(200, 140, QImage::Format_RGB32);
    thumbnail.fill(QColor(40, 160, 90));
    const std::string jpeg = encodedImage(thumbnail, "JPEG");
    {
        int error = 0;
        zip_t* archive = zip_open((dir / "pictured.xlsx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_TRUE(archive);
        zip_source_t* source = zip_source_buffer(archive, jpeg.data(), jpeg.size(), 0);
        ASSERT_GE(zip_file_add(archive, "docProps/thumbnail.jpeg", source, ZIP_FL_OVERWRITE), 0);
        ASSERT_EQ(zip_close(archive), 0);
    }
    NoConverter noConverter(dir / "empty-bin");
    UiHarness harness({.language = "zh-Hans-CN"});
    PreviewHost host;
    auto* view = host.hold(new ui::previews::ExcelDocumentView(nullptr, dir / "pictured.xlsx"));
    ASSERT_TRUE(waitSettled(view));
    ASSERT_TRUE(view->showsFallback());
    auto* fallback = findIn<ui::previews::OfficeFallbackView>(view, "item.previewError");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->message(), QStringLiteral("使用系统预览；若内容无法显示，请用默认应用打开。"));
    auto* picture = findIn<ui::previews::ContentPreviewView>(fallback, "preview.content");
    ASSERT_TRUE(picture);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picture->isLoading(); }, kPreviewWait));
    EXPECT_EQ(picture->picture().size(), thumbnail.size());
    EXPECT_FALSE(view->original());
}

TEST(ExcelDocumentView, LeavingTheWorkbookStopsItsConversion) {
    // A converter that cannot read the workbook as a grid and hangs on its PDF: leaving the view must end it
    // at once, not when its time limit runs out a minute later.
    TempDir dir("excel-leave");
    writeFile(dir / "book.xlsx", "PK not a workbook");
    const auto converter = dir / "bin" / "soffice";
    const auto pidFile = dir / "converter.pid";
    std::filesystem::create_directories(converter.parent_path());
    writeFile(converter, "#!/bin/sh\nfor a; do case \"$a\" in pdf:calc_pdf_Export*) echo $$ > '" + pidFile.string() +
                             "'; exec sleep 120;; esac; done\nexit 1\n");
    std::filesystem::permissions(converter, std::filesystem::perms::owner_all);
    ScopedEnvironment environment;
    environment.set("TESSARIL_SOFFICE_PATH", converter.string());
    UiHarness harness({.language = "en-US"});
    PreviewHost host;
    auto* view = host.hold(new ui::previews::ExcelDocumentView(nullptr, dir / "book.xlsx"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(pidFile) && std::filesystem::file_size(pidFile) > 0; }, 60'000));
    const pid_t pid = static_cast<pid_t>(std::stol(readFile(pidFile)));
    ASSERT_GT(pid, 0);
    delete view;
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(pid, 0) != 0; }, 20'000)) << "the converter still runs";
    QThreadPool::globalInstance()->waitForDone();
}

}  // namespace
}  // namespace tessaril::test

// MARK: Numbers workbooks

namespace tessaril::test {
namespace {

TEST(NumbersDocumentView, OpensOnItsLayoutOnePagePerSheetAndSwitchesToTheGrid) {
    TempDir dir("numbers-view");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty()) << "soffice did not convert the workbook";
    for (const std::string language : {"en-US", "zh-Hans-CN"}) {
        PDFReadThreads reads;
        DetailFixture fixture(language);
        ui::previews::registerPreviewers();
        const auto item = fixture.importFile("Budget 预算.numbers", readFile(workbook));
        QWidget* detail = fixture.open(item);
        ASSERT_TRUE(detail);
        auto* view = findIn<ui::previews::NumbersDocumentView>(detail, "numbers.document");
        ASSERT_TRUE(view);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, 240'000));
        ASSERT_TRUE(view->workbook());
        std::vector<std::string> names;
        for (const auto& sheet : view->workbook()->sheets) names.push_back(sheet.name);
        EXPECT_EQ(names, (std::vector<std::string>{"Summary", "Second", "Third"}));
        const auto& table = view->workbook()->sheets[0].tables.at(0);
        EXPECT_EQ(table.headerRows, 0);
        EXPECT_FALSE(table.truncated);
        EXPECT_EQ(table.rows.at(0).at(0), "Region");
        // The layout first: one page per sheet, no notice.
        auto& shell = fixture.harness.shell();
        EXPECT_TRUE(shell.previewSpreadsheetReady());
        EXPECT_TRUE(reads.allOffTheMainThread());
        EXPECT_TRUE(shell.previewSpreadsheetShowsOriginal());
        ASSERT_TRUE(view->layoutView());
        EXPECT_TRUE(view->showsLayout());
        EXPECT_FALSE(view->notice()->isVisible());
        // Each sheet shows its own page alone, under the sheet tabs.
        ASSERT_TRUE(view->content() && view->content()->tabStrip()->isVisible());
        const QRect tabs = view->content()->tabStrip()->geometry();
        EXPECT_LE(view->layoutView()->geometry().bottom(), tabs.top());
        EXPECT_EQ(view->layoutView()->pageCount(), 1);
        EXPECT_EQ(view->layoutView()->property("identity").toInt(), 0);
        EXPECT_TRUE(view->layoutView()->usesFlatCanvas());  // the sheet's page edge to edge, no shadow
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->layoutView()->visiblePagesRendered(); }, kPreviewWait));
        fixture.harness.grab("previews", "numbers-layout-" + language);
        const QString firstSheet = view->layoutView()->filePath();
        UiHarness::click(findIn(view, "spreadsheet-tab-1"));
        EXPECT_TRUE(view->showsLayout());
        EXPECT_EQ(view->selectedSheet(), 1);
        EXPECT_EQ(view->layoutView()->property("identity").toInt(), 1);
        EXPECT_EQ(view->layoutView()->pageCount(), 1);
        EXPECT_NE(view->layoutView()->filePath(), firstSheet);
        EXPECT_FALSE(view->notice()->isVisible());
        // A page the layout does not have is never cut out.
        EXPECT_FALSE(extraction::NumbersWorkbookReader::copyPDFPage(firstSheet.toStdString(), 1, dir.path() / "none.pdf"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.pdf"));
        EXPECT_FALSE(extraction::NumbersWorkbookReader::copyPDFPage(workbook, 0, dir.path() / "none.pdf"));
        UiHarness::click(findIn(view, "spreadsheet-tab-0"));
        // The shell's switch shows the grid with its sheet tabs.
        shell.previewSpreadsheetShowsOriginal = false;
        UiHarness::settle();
        EXPECT_FALSE(view->showsLayout());
        ASSERT_TRUE(view->content() && view->content()->isVisible());
        UiHarness::click(findIn(view, "spreadsheet-tab-2"));
        EXPECT_EQ(view->selectedSheet(), 2);
        EXPECT_EQ(view->content()->grid()->geometry().sheet().name, "Third");
        fixture.harness.setAppearance(ui::ThemeAppearance::dark);
        fixture.harness.grab("previews", "numbers-grid-" + language + "-dark");
    }
}

TEST(ExcelDocumentView, TheGridInEveryLook) {
    TempDir dir("excel-looks");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty()) << "soffice did not convert the workbook";
    for (const auto& look : previewLooks()) {
        SCOPED_TRACE(look.name);
        DetailFixture fixture(look.language);
        fixture.harness.setAppearance(look.appearance);
        ui::previews::registerPreviewers();
        QWidget* detail = fixture.open(fixture.importFile("Budget.xlsx", readFile(workbook)));
        ASSERT_TRUE(detail);
        auto* view = findIn<ui::previews::ExcelDocumentView>(detail, "spreadsheet.excel");
        ASSERT_TRUE(view);
        ASSERT_TRUE(waitSettled(view));
        ASSERT_TRUE(view->workbook() && view->workbook()->grid());
        UiHarness::settle();
        auto* grid = view->workbook()->grid();
        grid->canvas()->pressAt(grid->geometry().cellRect(0, 1).center());
        UiHarness::settle();
        if (look.language == "en-US") EXPECT_EQ(chineseInterfaceTexts(view), QStringList());
        fixture.harness.grab("previews", "workbook-grid-" + look.name);
    }
}

TEST(SpreadsheetWorkbookContent, LongSheetNamesScrollTheTabBarOnOneLine) {
    UiHarness harness({.language = "zh-Hans-CN"});
    std::vector<SpreadsheetSheet> sheets;
    for (const char* name : {"2024 年度预算 Annual budget overview", "Quarterly figures by region and product line",
                             "Notes", "A sheet whose name is longer than the whole bar is wide"}) {
        sheets.push_back(blankSheet(2, 2));
        sheets.back().name = name;
    }
    PreviewHost host({500, 300});
    auto* content = host.hold(new ui::previews::SpreadsheetWorkbookContent("/tmp/a.xlsx", sheets));
    UiHarness::settle();
    auto* scroller = content->tabStrip()->findChild<QScrollArea*>();
    ASSERT_TRUE(scroller);
    EXPECT_GT(scroller->horizontalScrollBar()->maximum(), 0);
    for (int i = 0; i < 4; ++i) {
        auto* tab = findIn<QAbstractButton>(content, QStringLiteral("spreadsheet-tab-%1").arg(i));
        ASSERT_TRUE(tab);
        EXPECT_EQ(tab->height(), 28) << i;
        // Whole inside the bar's visible height: the scroll bar never covers a tab.
        EXPECT_LE(tab->mapTo(scroller->viewport(), QPoint(0, tab->height())).y(), scroller->viewport()->height()) << i;
        EXPECT_GE(tab->width(), QFontMetrics(ui::uiFont(11)).horizontalAdvance(tab->text()) + 24) << i;
    }
    grabPreview(host.window(), "previews", "workbook-long-tab-names-zh");
}

// Only the selected sheet tab is filled, on continuous corners of 7.
TEST(SpreadsheetWorkbookContent, TheSelectedTabIsFilledOnContinuousCorners) {
    UiHarness harness({.language = "zh-Hans-CN"});
    std::vector<SpreadsheetSheet> sheets{blankSheet(2, 2), blankSheet(2, 2)};
    sheets[0].name = "One";
    sheets[1].name = "Two";
    PreviewHost host({500, 300});
    auto* content = host.hold(new ui::previews::SpreadsheetWorkbookContent("/tmp/a.xlsx", sheets));
    UiHarness::settle();
    for (const int i : {0, 1}) {
        auto* tab = findIn<QAbstractButton>(content, QStringLiteral("spreadsheet-tab-%1").arg(i));
        ASSERT_TRUE(tab);
        test::PaintedPaths paths(tab->size());
        tab->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        std::vector<QPainterPath> fills;
        for (const auto& p : paths.painted())
            if (p.filled) fills.push_back(p.path);
        ASSERT_EQ(fills.size(), i == 0 ? 1u : 0u) << i;
        if (i == 0)
            EXPECT_TRUE(test::PaintedPaths::sameOutline(fills.front(), ui::continuousRoundedRect(QRectF(tab->rect()), 7)));
    }
}

// A workbook as the reader gives it: a sheet of two tables (the second read only in part) and a sheet of none.
extraction::NumbersWorkbookReader::Result twoTableWorkbook() {
    using Table = extraction::NumbersWorkbookPreview::Table;
    Table income{"收入 Income", {{"Month", "Amount", "Note"}, {"January", "120", ""}, {"February", "80", "fast"}},
                 {90, 70, 120}, {20, 20, 20}, 1, 0, false};
    Table expenses{"Expenses of the whole year 全年支出", {{"Rent", "900"}, {"Travel", "310"}}, {110, 70}, {20, 20}, 0, 1, true};
    extraction::NumbersWorkbookReader::Result result;
    result.workbook.sheets = {{"计划 Plan", {income, expenses}}, {"Empty", {}}};
    return result;
}

TEST(NumbersDocumentView, ASheetOfTwoTablesOffersThemInAPickerAndSaysWhenATableIsCut) {
    for (const std::string language : {"zh-Hans-CN", "en-US"}) {
        UiHarness harness({.language = language});
        if (language == "en-US") harness.setAppearance(ui::ThemeAppearance::dark);
        PreviewHost host({900, 600});
        TempDir dir("numbers-tables");
        auto* view = host.hold(new ui::previews::NumbersDocumentView(
            nullptr, dir / "Plan.numbers", [](const std::filesystem::path&, const std::stop_token&) { return twoTableWorkbook(); }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kPreviewWait));
        UiHarness::settle();
        auto* picker = view->tablePicker();
        auto* cut = findIn<QLabel>(view, "numbers.truncationNotice");
        auto* none = findIn<QLabel>(view, "numbers.noTables");
        ASSERT_TRUE(picker && cut && none);
        EXPECT_EQ(picker->accessibleName(), ui::previews::previewText("表格"));
        ASSERT_TRUE(picker->isVisible());
        ASSERT_EQ(picker->count(), 2);
        EXPECT_EQ(picker->itemText(0), QStringLiteral("收入 Income"));
        EXPECT_EQ(picker->itemText(1), QStringLiteral("Expenses of the whole year 全年支出"));
        EXPECT_FALSE(cut->isVisible());
        EXPECT_FALSE(none->isVisible());
        auto* grid = view->content()->grid();
        EXPECT_EQ(grid->geometry().sheet().name, "收入 Income");
        EXPECT_EQ(grid->selectionID(), 0);
        // The first table's header row is bold.
        EXPECT_EQ(grid->geometry().sheet().rows[0][0].styleName, std::optional<std::string>("header"));
        // The picker sits above the grid, which sits above the sheet tabs.
        EXPECT_LE(picker->mapTo(view, QPoint(0, picker->height())).y(), grid->mapTo(view, QPoint(0, 0)).y());
        picker->setCurrentIndex(1);
        UiHarness::settle();
        grid = view->content()->grid();
        EXPECT_EQ(view->selectedTable(), 1);
        EXPECT_EQ(grid->geometry().sheet().name, "Expenses of the whole year 全年支出");
        EXPECT_EQ(grid->selectionID(), 1);
        EXPECT_EQ(grid->geometry().sheet().rows[1][0].styleName, std::optional<std::string>("header"));
        EXPECT_TRUE(cut->isVisible());
        EXPECT_EQ(cut->text(), ui::previews::previewText("仅显示部分单元格"));
        EXPECT_LE(cut->mapTo(view, QPoint(0, cut->height())).y(), grid->mapTo(view, QPoint(0, 0)).y());
        grabPreview(host.window(), "previews", "numbers-tables-" + language);
        // A sheet without tables and without a layout says so; back on the first sheet its first table shows.
        UiHarness::click(findIn(view, "spreadsheet-tab-1"));
        EXPECT_FALSE(picker->isVisible());
        EXPECT_FALSE(cut->isVisible());
        EXPECT_TRUE(none->isVisible());
        EXPECT_EQ(none->text(), ui::previews::previewText("没有可显示的表格"));
        grabPreview(host.window(), "previews", "numbers-no-tables-" + language);
        UiHarness::click(findIn(view, "spreadsheet-tab-0"));
        EXPECT_EQ(view->selectedTable(), 0);
        EXPECT_EQ(picker->currentIndex(), 0);
        EXPECT_EQ(view->content()->grid()->geometry().sheet().name, "收入 Income");
        EXPECT_FALSE(cut->isVisible());
        EXPECT_FALSE(none->isVisible());
    }
}

// A layout whose pages are not one per sheet shows the whole workbook on every sheet; only a page count other
// than the sheets' says so with the notice.
TEST(NumbersDocumentView, ALayoutOfAnotherPageCountShowsTheWholeWorkbookUnderANotice) {
    UiHarness harness({.language = "zh-Hans-CN"});
    TempDir dir("numbers-whole-layout");
    const struct {
        int pages;
        bool notice;
    } cases[] = {{5, true}, {2, true}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pages) + " pages for 3 sheets");
        const auto pdf = dir / ("layout-" + std::to_string(c.pages) + ".pdf");
        {
            QPdfWriter writer(QString::fromStdString(pdf.string()));
            writer.setPageSize(QPageSize(QSizeF(400, 300), QPageSize::Point));
            QPainter painter(&writer);
            for (int page = 0; page < c.pages; ++page) {
                if (page > 0) writer.newPage();
                painter.drawText(QPointF(40, 40), QString::number(page));
            }
        }
        // Sheets without tables, so the layout is what each of them shows; no page cut per sheet.
        extraction::NumbersWorkbookReader::Result result;
        result.workbook.sheets = {{"One", {}}, {"Two", {}}, {"Three", {}}};
        result.pdfURL = pdf;
        PreviewHost host({900, 600});
        auto* view = host.hold(new ui::previews::NumbersDocumentView(
            nullptr, dir / "Layout.numbers", [&](const std::filesystem::path&, const std::stop_token&) { return result; }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kPreviewWait));
        UiHarness::settle();
        ASSERT_TRUE(view->layoutView() && view->notice());
        EXPECT_EQ(view->notice()->text(), ui::previews::previewText("原始布局按整份工作簿显示"));
        for (int sheet : {0, 2, 1}) {
            SCOPED_TRACE(sheet);
            UiHarness::click(findIn(view, QStringLiteral("spreadsheet-tab-%1").arg(sheet)));
            EXPECT_EQ(view->selectedSheet(), sheet);
            ASSERT_TRUE(view->layoutView());
            EXPECT_TRUE(view->layoutView()->isVisible());
            EXPECT_EQ(view->layoutView()->pageCount(), c.pages);
            EXPECT_EQ(view->layoutView()->property("identity").toInt(), -1);
            EXPECT_EQ(view->notice()->isVisible(), c.notice);
        }
    }
}

TEST(NumbersDocumentView, AReaderFailureOfItsOwnFallsBackToTheConvertersSheets) {
    UiHarness harness({.language = "zh-Hans-CN"});
    TempDir dir("numbers-fallback");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty()) << "soffice did not convert the workbook";
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool fallsBack;
    };
    const std::vector<Case> cases{
        // The cache could not be stored: the workbook itself still converts.
        {"cache", [] { throw std::filesystem::filesystem_error("no space", std::make_error_code(std::errc::no_space_on_device)); }, true},
        // The converter's own failure: reading the sheets again would fail alike, so the message shows.
        {"converter", [] { throw extraction::LibreOfficeSpreadsheetReader::Failure(
                               extraction::LibreOfficeSpreadsheetReader::Failure::Case::conversionFailed); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreviewHost host({900, 600});
        auto* view = host.hold(new ui::previews::NumbersDocumentView(
            nullptr, workbook, [&](const std::filesystem::path&, const std::stop_token&) -> extraction::NumbersWorkbookReader::Result {
                c.fail();
                return {};
            }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, 240'000));
        UiHarness::settle();
        EXPECT_FALSE(view->workbook());
        auto* failure = findIn(view, "item.previewError");
        if (c.fallsBack) {
            ASSERT_TRUE(view->content() && view->content()->isVisible());
            EXPECT_FALSE(failure);
            EXPECT_EQ(view->content()->grid()->geometry().sheet().name, "Summary");
            EXPECT_FALSE(findIn(view, "numbers.tablePicker"));
            UiHarness::click(findIn(view, "spreadsheet-tab-1"));
            EXPECT_EQ(view->content()->grid()->geometry().sheet().name, "Second");
            grabPreview(host.window(), "previews", "numbers-fallback-zh");
        } else {
            EXPECT_FALSE(view->content());
            ASSERT_TRUE(failure && failure->isVisible());
        }
    }
}

TEST(NumbersDocumentView, LongSheetNamesKeepTheLayoutAboveTheTabs) {
    UiHarness harness({.language = "en-US"});
    TempDir dir("numbers-long-tabs");
    const auto pdf = dir / "layout.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("Layout"));
    }
    PreviewHost host({500, 400});
    auto* view = host.hold(new ui::previews::NumbersDocumentView(
        nullptr, dir / "Long.numbers", [&](const std::filesystem::path&, const std::stop_token&) {
            extraction::NumbersWorkbookReader::Result result;
            // Sheets without tables show the layout; three sheets and one page: the whole workbook.
            result.workbook.sheets = {{"Quarterly figures by region and product line", {}}, {"Annual budget overview 2024", {}},
                                      {"Notes on the figures", {}}};
            result.pdfURL = pdf;
            return result;
        }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kPreviewWait));
    UiHarness::settle();
    ASSERT_TRUE(view->layoutView() && view->showsLayout());
    const QRect tabs = view->content()->tabStrip()->geometry();
    EXPECT_GT(tabs.height(), 37);  // the tabs' scroll bar below them
    EXPECT_LE(view->layoutView()->geometry().bottom(), tabs.top());
    // The notice has the view's own ground: nothing of the grid beneath shows through it.
    ASSERT_TRUE(view->notice() && view->notice()->isVisible());
    const QImage notice = view->notice()->grab().toImage();
    EXPECT_EQ(notice.pixelColor(notice.width() - 2, 1), ui::palette::themeChromeColor());
    grabPreview(host.window(), "previews", "numbers-long-tab-names");
}

// The shell's layout flag after a read: switched on only for a layout that opens while the workbook is still
// the detail file; an unreadable layout leaves the grid and "not ready"; a read that lands after the detail
// area moved on leaves the flag of the file now shown as it is.
TEST(NumbersDocumentView, TheLayoutFlagFollowsAnOpenedLayoutOfTheFileStillShown) {
    UiHarness harness({.language = "en-US"});
    TempDir dir("numbers-layout-flag");
    const auto layout = dir / "layout.pdf";
    {
        QPdfWriter writer(QString::fromStdString(layout.string()));
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("Layout"));
    }
    const auto broken = dir / "broken.pdf";
    {
        std::ofstream out(broken, std::ios::binary);
        out << "%PDF-1.4 cut short";
    }
    struct Case {
        const char* name;
        std::filesystem::path pdf;
        bool detailMovesOn;  // another file enters the detail area while the read runs
        bool ready, showsOriginal, layoutShown;
    };
    const std::vector<Case> cases{
        {"layout of the detail file", layout, false, true, true, true},
        {"layout that cannot be opened", broken, false, false, false, false},
        {"detail file changed meanwhile", layout, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& shell = harness.shell();
        const auto url = dir / "Plan.numbers";
        shell.detailFileURL = std::optional<std::filesystem::path>(url);
        shell.previewSpreadsheetReady = false;
        shell.previewSpreadsheetShowsOriginal = false;
        PreviewHost host({900, 600});
        auto* view = new ui::previews::NumbersDocumentView(&shell, url, [&](const std::filesystem::path&, const std::stop_token&) {
            auto result = twoTableWorkbook();
            result.pdfURL = c.pdf;
            return result;
        });
        // The read's result lands on the event loop, which has not run yet.
        if (c.detailMovesOn) shell.detailFileURL = std::optional<std::filesystem::path>(dir / "Other.numbers");
        host.hold(view);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kPreviewWait));
        UiHarness::settle();
        ASSERT_TRUE(view->workbook());
        EXPECT_EQ(shell.previewSpreadsheetReady(), c.ready);
        EXPECT_EQ(shell.previewSpreadsheetShowsOriginal(), c.showsOriginal);
        EXPECT_EQ(view->showsLayout(), c.layoutShown);
        // The grid is there under the layout or in its place.
        ASSERT_TRUE(view->content() && view->content()->isVisible());
        EXPECT_EQ(view->content()->grid()->geometry().sheet().name, "收入 Income");
        if (c.pdf == broken) EXPECT_FALSE(view->layoutView());
    }
}

TEST(NumbersDocumentView, AnUnreadableWorkbookSaysSoOnce) {
    DetailFixture fixture("zh-Hans-CN");
    ui::previews::registerPreviewers();
    const auto item = fixture.importFile("broken.numbers", "PK not a workbook");
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* view = findIn<ui::previews::NumbersDocumentView>(detail, "numbers.document");
    ASSERT_TRUE(view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, 240'000));
    UiHarness::settle();
    auto* failure = findIn(view, "item.previewError");
    ASSERT_TRUE(failure && failure->isVisible());
    // The message in the secondary colour 12 above the button, nothing else.
    auto* message = findIn<QLabel>(failure, "item.previewError.message");
    auto* button = findIn<QAbstractButton>(failure, "item.previewError.openDefault");
    ASSERT_TRUE(message && button);
    EXPECT_EQ(message->text(), QStringLiteral("无法预览文件内容"));
    EXPECT_EQ(message->palette().color(QPalette::WindowText), ui::palette::secondaryText());
    // It follows the appearance.
    fixture.harness.setAppearance(ui::ThemeAppearance::dark);
    QApplication::processEvents();
    EXPECT_EQ(message->palette().color(QPalette::WindowText), ui::palette::secondaryText());
    fixture.harness.grab("previews", "numbers-error-zh-dark");
    fixture.harness.setAppearance(ui::ThemeAppearance::light);
    QApplication::processEvents();
    EXPECT_EQ(button->text(), QStringLiteral("用默认应用打开"));
    EXPECT_EQ(button->geometry().top() - message->geometry().bottom() - 1, 12);
    EXPECT_EQ(failure->findChildren<QLabel*>().size(), 1);
    EXPECT_FALSE(fixture.harness.shell().previewSpreadsheetReady());
    fixture.harness.grab("previews", "numbers-error-zh");
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

TEST(ExcelDocumentView, TheOriginalSwitchShowsTheLayoutPDFAndBack) {
    TempDir dir("excel-original");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty());
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    PDFReadThreads reads;
    const auto item = fixture.importFile("Sales.xlsx", readFile(workbook));
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* view = findIn<ui::previews::ExcelDocumentView>(detail, "spreadsheet.excel");
    ASSERT_TRUE(view && waitSettled(view) && view->workbook());
    auto& shell = fixture.harness.shell();
    EXPECT_TRUE(shell.previewSpreadsheetReady());
    UiHarness::click(findIn(view, "spreadsheet-tab-1"));
    UiHarness::settle();
    auto* selectedGrid = view->workbook()->grid();
    shell.previewSpreadsheetShowsOriginal = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<ui::PDFDocumentView*>(view->original()) != nullptr; }, 240'000));
    auto* layout = qobject_cast<ui::PDFDocumentView*>(view->original());
    EXPECT_EQ(layout->pageCount(), 3);  // one page per sheet
    EXPECT_TRUE(reads.allOffTheMainThread());
    EXPECT_TRUE(layout->isVisible());
    EXPECT_FALSE(view->workbook()->isVisible());
    EXPECT_FALSE(view->workbook()->tabStrip()->isVisible());
    fixture.harness.grab("previews", "workbook-layout-en");
    shell.previewSpreadsheetShowsOriginal = false;
    UiHarness::settle();
    EXPECT_FALSE(layout->isVisible());
    EXPECT_TRUE(view->workbook()->isVisible());
    // The sheet selected before comes back as it was, tabs included.
    EXPECT_EQ(view->workbook()->selectedTable(), 1);
    EXPECT_EQ(view->workbook()->grid(), selectedGrid);
    EXPECT_TRUE(view->workbook()->tabStrip()->isVisible());
    EXPECT_TRUE(findIn<QAbstractButton>(view, "spreadsheet-tab-1")->isChecked());
    // The PDF view draws its pages on the global pool: none of those drawings may outlive the harness.
    QThreadPool::globalInstance()->waitForDone();
    UiHarness::settle();
}

}  // namespace
}  // namespace tessaril::test
