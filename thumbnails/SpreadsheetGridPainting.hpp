#pragma once

// The spreadsheet grid as the viewer and the thumbnails draw it: the geometry of one sheet (column and row
// sizes with running offsets, merged cells, point-to-cell lookups), the painting of a rectangle of cells
// (fills, grid lines, borders, text) and of the two headers, and a snapshot of the whole grid into a picture.
// Painting goes through a QPainter, so a picture can be made on any thread; widgets use the same routines.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRectF>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "extraction/SpreadsheetReader.hpp"

namespace tessaril::thumbnails {

class SpreadsheetGridGeometry {
public:
    struct Merge {
        int row = 0;
        int column = 0;
        extraction::SpreadsheetCell cell;
    };

    explicit SpreadsheetGridGeometry(extraction::SpreadsheetSheet sheet);

    const extraction::SpreadsheetSheet& sheet() const { return sheet_; }
    const std::vector<double>& widths() const { return widths_; }
    const std::vector<double>& heights() const { return heights_; }
    const std::vector<double>& columnOffsets() const { return columnOffsets_; }
    const std::vector<double>& rowOffsets() const { return rowOffsets_; }
    const std::vector<Merge>& merges() const { return merges_; }
    int maximumMergeRowSpan() const { return maximumMergeRowSpan_; }
    int columnCount() const { return static_cast<int>(widths_.size()); }
    int rowCount() const { return static_cast<int>(heights_.size()); }
    double totalWidth() const { return columnOffsets_.empty() ? 0 : columnOffsets_.back(); }
    double totalHeight() const { return rowOffsets_.empty() ? 0 : rowOffsets_.back(); }

    int column(double x) const;
    int row(double y) const;
    std::span<const Merge> merges(int fromRow, int throughRow) const;
    void setWidth(double width, int column);
    // The rectangle of the cell at (row, column) with its spans, cut at the grid's last column and row.
    QRectF cellRect(int row, int column, int rowSpan = 1, int columnSpan = 1) const;
    // The cell the sheet holds there, if any.
    const extraction::SpreadsheetCell* cellAt(int row, int column) const;
    const extraction::SpreadsheetCellStyle* style(const std::optional<std::string>& name) const;

private:
    void rebuildColumnOffsets();
    extraction::SpreadsheetSheet sheet_;
    std::vector<double> widths_, heights_, columnOffsets_, rowOffsets_;
    std::vector<Merge> merges_;
    int maximumMergeRowSpan_ = 1;
};

// Bijective base-26 letters: 0 → A, 25 → Z, 26 → AA; empty for a negative index.
std::string spreadsheetColumnName(int index);
// "#RRGGBB" (exactly) → the opaque colour; nothing otherwise.
std::optional<QColor> spreadsheetColor(const std::string& hex);
// Whether the text, with every comma removed, is a C-locale floating-point number (no surrounding spaces).
bool isSpreadsheetNumber(const std::string& text);

struct SpreadsheetPalette {
    QColor surface;
    QColor gridLine;
    QColor text;
    QColor headerText;
    QColor secondaryText;
    static SpreadsheetPalette light();
    static SpreadsheetPalette dark();
};

struct SpreadsheetTextAttributes {
    // Qt loads fonts at whole pixel sizes only, so a fractional size (a converted 11-point font is 9.9) is the
    // font at the nearest whole size drawn scaled by `fontScale`: the text is measured and drawn at exactly
    // the cell's size.
    QFont font;
    double fontScale = 1;
    QColor colour;
    Qt::Alignment alignment;
};
SpreadsheetTextAttributes spreadsheetCellTextAttributes(const extraction::SpreadsheetCellStyle* style, const std::string& text,
                                                        const SpreadsheetPalette& palette);
// Where the text of a cell sits: the rectangle inset by 4 × 2 points, the text centred vertically when it fits.
QRectF spreadsheetTextRect(const QRectF& cell, const QString& text, const SpreadsheetTextAttributes& attributes);

// The laid-out texts of the cells painted last (the 4,096 most recently used): a view that repaints the same
// cells while it scrolls keeps one, so each text is laid out once. One thread only.
class SpreadsheetTextCache {
public:
    SpreadsheetTextCache();
    ~SpreadsheetTextCache();
    SpreadsheetTextCache(const SpreadsheetTextCache&) = delete;
    SpreadsheetTextCache& operator=(const SpreadsheetTextCache&) = delete;
    struct Entries;
    Entries& entries() { return *entries_; }

private:
    std::unique_ptr<Entries> entries_;
};

// Paints the cells that meet `dirty` (canvas coordinates; the painter is already translated so that the
// canvas origin is at 0, 0). The selected cell's text is left out (its overlay shows it).
void paintSpreadsheetCells(QPainter& painter, const SpreadsheetGridGeometry& geometry, const QRectF& dirty,
                           std::optional<std::pair<int, int>> selected, const SpreadsheetPalette& palette,
                           SpreadsheetTextCache* cache = nullptr);
// The header strips: letters scrolled by `offsetX`, numbers scrolled by `offsetY`, and the corner.
void paintSpreadsheetColumnHeader(QPainter& painter, const SpreadsheetGridGeometry& geometry, const QRectF& strip,
                                  double offsetX, const SpreadsheetPalette& palette);
void paintSpreadsheetRowHeader(QPainter& painter, const SpreadsheetGridGeometry& geometry, const QRectF& strip,
                               double offsetY, const SpreadsheetPalette& palette);
void paintSpreadsheetCorner(QPainter& painter, const QRectF& corner, const SpreadsheetPalette& palette);

inline constexpr double kSpreadsheetGutterWidth = 48;
inline constexpr double kSpreadsheetHeaderHeight = 24;

// The whole grid at `size` from A1 in the light look on white: the thumbnails' "spreadsheet-grid" picture.
QImage spreadsheetGridSnapshot(const SpreadsheetGridGeometry& geometry, QSize size = QSize(640, 440),
                               const SpreadsheetPalette& palette = SpreadsheetPalette::light());

}  // namespace tessaril::thumbnails
