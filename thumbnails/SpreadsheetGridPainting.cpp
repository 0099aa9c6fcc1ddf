/*
 * Lays a sheet out as a grid and paints its cells, headers and corner with QPainter. The geometry
 * turns row and column sizes into running offsets, which answer both where a cell lies and which
 * cell lies at a point, so they must be rebuilt when a width changes. Cell painting asks it for
 * the visible range, draws single cells first and merged ones over them, and lays text out through
 * an optional cache. The snapshot function runs the painters unscrolled into one image.
 */
#include "thumbnails/SpreadsheetGridPainting.hpp"

#include <QPainterPath>

#include <QFontMetricsF>
#include <QHash>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <list>
#include <locale>
#include <map>
#include <memory>
#include <sstream>

namespace tessaril::thumbnails {

// MARK: geometry

SpreadsheetGridGeometry::SpreadsheetGridGeometry(extraction::SpreadsheetSheet sheet) : sheet_(std::move(sheet)) {
    const int longest = sheet_.columnCount();
    // Eight spare columns follow the longest row, within 26 to 512 in all: 5 used columns give 26,
    // and 30 give 38. Cells past column 512 stay in the sheet but have no offsets, so check a
    // column before asking for its rectangle.
    const int columns = std::min(std::max(longest + 8, 26), 512);
    widths_.resize(static_cast<std::size_t>(columns), 120);
    for (int i = 0; i < columns && i < static_cast<int>(sheet_.columnWidths.size()); ++i) {
        const double given = sheet_.columnWidths[static_cast<std::size_t>(i)];
        // NaN needs its own case because std::max and std::min pass it through in this argument
        // order, and one NaN width would spoil the offsets after it.
        widths_[static_cast<std::size_t>(i)] = std::isnan(given) ? 24 : std::min(std::max(given, 24.0), 800.0);
    }
    const int rows = std::max(static_cast<int>(sheet_.rows.size()) + 20, 80);
    heights_.resize(static_cast<std::size_t>(rows), 24);
    for (int i = 0; i < rows && i < static_cast<int>(sheet_.rowHeights.size()); ++i) {
        const double given = sheet_.rowHeights[static_cast<std::size_t>(i)] * 0.96;
        heights_[static_cast<std::size_t>(i)] = std::isnan(given) ? 18 : std::min(std::max(given, 18.0), 600.0);
    }
    // One more offset than rows: heights 24, 24, 30 give 0, 24, 48, 78. The last entry is the far
    // edge that cellRect needs for the final row.
    rowOffsets_.assign(1, 0);
    for (double height : heights_) rowOffsets_.push_back(rowOffsets_.back() + height);
    rebuildColumnOffsets();
    // Walking row by row leaves merges_ sorted by row, which the binary search in merges() relies
    // on. The tallest span is kept to tell that search how far up to start.
    for (std::size_t r = 0; r < sheet_.rows.size(); ++r) {
        for (std::size_t c = 0; c < sheet_.rows[r].size(); ++c) {
            const auto& cell = sheet_.rows[r][c];
            if (cell.isCovered || (cell.columnSpan <= 1 && cell.rowSpan <= 1)) continue;
            merges_.push_back(Merge{static_cast<int>(r), static_cast<int>(c), cell});
            maximumMergeRowSpan_ = std::max(maximumMergeRowSpan_, cell.rowSpan);
        }
    }
}

void SpreadsheetGridGeometry::rebuildColumnOffsets() {
    columnOffsets_.assign(1, 0);
    for (double width : widths_) columnOffsets_.push_back(columnOffsets_.back() + width);
}

namespace {

// Needs offsets that start at 0 and rise. With 0, 120, 240 the value 120 gives 1, as a boundary
// belongs to the cell starting there, and 240 or more also gives 1, the last cell. Negative values
// and NaN give 0.
int indexAt(const std::vector<double>& offsets, double value) {
    if (offsets.size() < 2 || !(value >= 0)) return 0;
    // The largest i with offsets[i] <= value, then at most count − 1.
    const auto found = std::upper_bound(offsets.begin(), offsets.end(), value);
    const int index = static_cast<int>(found - offsets.begin()) - 1;
    return std::clamp(index, 0, static_cast<int>(offsets.size()) - 2);
}

}  // namespace

int SpreadsheetGridGeometry::column(double x) const { return indexAt(columnOffsets_, x); }
int SpreadsheetGridGeometry::row(double y) const { return indexAt(rowOffsets_, y); }

// With a tallest merge of 3 rows and fromRow 10, the search starts at row 8, since a merge there
// covers rows 8 to 10. Shorter merges that end above the range can be included, so the caller must
// test rectangles. The span points into merges_ and must not outlive the geometry.
std::span<const SpreadsheetGridGeometry::Merge> SpreadsheetGridGeometry::merges(int fromRow, int throughRow) const {
    const int lower = std::max(fromRow - maximumMergeRowSpan_ + 1, 0);
    const auto first = std::lower_bound(merges_.begin(), merges_.end(), lower, [](const Merge& m, int r) { return m.row < r; });
    auto last = first;
    while (last != merges_.end() && last->row <= throughRow) ++last;
    return std::span<const Merge>(merges_.data() + (first - merges_.begin()), static_cast<std::size_t>(last - first));
}

// A column outside the grid is ignored. Offsets are rebuilt because those to the right of the
// column move.
void SpreadsheetGridGeometry::setWidth(double width, int column) {
    if (column < 0 || column >= columnCount()) return;
    widths_[static_cast<std::size_t>(column)] = std::min(std::max(width, 24.0), 800.0);
    rebuildColumnOffsets();
}

// Row and column must lie inside the grid, as they index the offsets unchecked; only the far edge
// is limited. A merge at column 510 spanning 5 of 512 columns ends at the grid's edge.
QRectF SpreadsheetGridGeometry::cellRect(int row, int column, int rowSpan, int columnSpan) const {
    rowSpan = std::max(rowSpan, 1);
    columnSpan = std::max(columnSpan, 1);
    const double x = columnOffsets_[static_cast<std::size_t>(column)], y = rowOffsets_[static_cast<std::size_t>(row)];
    const double right = columnOffsets_[static_cast<std::size_t>(std::min(column + columnSpan, columnCount()))];
    const double bottom = rowOffsets_[static_cast<std::size_t>(std::min(row + rowSpan, rowCount()))];
    return QRectF(x, y, right - x, bottom - y);
}

// Null means no stored cell: a spare row or column, or the missing end of a short row. The pointer
// refers into the geometry's own sheet.
const extraction::SpreadsheetCell* SpreadsheetGridGeometry::cellAt(int row, int column) const {
    if (row < 0 || column < 0 || row >= static_cast<int>(sheet_.rows.size())) return nullptr;
    const auto& cells = sheet_.rows[static_cast<std::size_t>(row)];
    if (column >= static_cast<int>(cells.size())) return nullptr;
    return &cells[static_cast<std::size_t>(column)];
}

const extraction::SpreadsheetCellStyle* SpreadsheetGridGeometry::style(const std::optional<std::string>& name) const {
    if (!name) return nullptr;
    const auto found = sheet_.styles.find(*name);
    return found == sheet_.styles.end() ? nullptr : &found->second;
}

// Builds letters from the right in base 26 without a zero digit, hence the minus 1 in each round.
// For index 26, n is 27 and d is 26, giving A; then n is 1 and d is 0, giving A again, so the name
// is AA.
std::string spreadsheetColumnName(int index) {
    if (index < 0) return {};
    std::string name;
    long n = static_cast<long>(index) + 1;
    for (;;) {
        const long d = n - 1;
        name.insert(name.begin(), static_cast<char>('A' + d % 26));
        n = d / 26;
        if (d < 26) break;
    }
    return name;
}

// Accepts only # and six hex digits: #FF8000 gives 255, 128, 0. Short forms and colour names give
// nothing.
std::optional<QColor> spreadsheetColor(const std::string& hex) {
    if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 1; i < 7; ++i) {
        const char c = hex[i];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        value = value * 16 + digit;
    }
    return QColor((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

// Commas are dropped wherever they stand, so 1,234.5 is read as 1234.5, while text of commas alone
// is no number. Leading space is tested here because strtod would skip it.
bool isSpreadsheetNumber(const std::string& text) {
    std::string plain;
    for (char c : text)
        if (c != ',') plain += c;
    if (plain.empty() || std::isspace(static_cast<unsigned char>(plain.front())) || std::isspace(static_cast<unsigned char>(plain.back())))
        return false;
    // strtod under the C locale (a thread-local "C" locale keeps other threads' settings untouched).
    static thread_local locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    char* end = nullptr;
    errno = 0;
    strtod_l(plain.c_str(), &end, cLocale);
    // The whole text must be consumed: 12% stops at the percent sign and fails. The value is
    // ignored, so 1e999 still counts as a number.
    return end == plain.c_str() + plain.size();
}

// MARK: painting

SpreadsheetPalette SpreadsheetPalette::light() {
    return {QColor(255, 255, 255), QColor(226, 228, 232), QColor(0, 0, 0, 217), QColor(0, 0, 0, 217), QColor(0, 0, 0, 128)};
}

SpreadsheetPalette SpreadsheetPalette::dark() {
    return {QColor(18, 18, 18), QColor(62, 62, 62), QColor(255, 255, 255, 217), QColor(255, 255, 255, 217),
            QColor(255, 255, 255, 140)};
}

namespace {

// The cell fonts, made once per thread and size: resolving a family anew for every cell costs more than
// drawing it.
QFont cellFont(int pixelSize, bool bold) {
    // One entry per size and weight, never removed. Being thread-local, the map needs no lock.
    static thread_local std::map<std::pair<int, bool>, QFont> fonts;
    const auto key = std::make_pair(pixelSize, bold);
    auto found = fonts.find(key);
    if (found == fonts.end()) {
        QFont font(QStringLiteral("Noto Sans CJK SC"));
        font.setPixelSize(pixelSize);
        font.setWeight(bold ? QFont::DemiBold : QFont::Normal);
        found = fonts.emplace(key, font).first;
    }
    return found->second;
}

// A cell's text broken into lines at word boundaries within `width`, laid out once for both measuring and
// drawing (lines stacked with the font's leading between them, as QPainter's word-wrapped text is).
// Measures are in cell points; the layout itself is in the font's own units, `scale` times smaller.
struct CellTextLayout {
    QTextLayout layout;
    double scale = 1;
    double height = 0;
    double widest = 0;
    CellTextLayout(const QString& text, const SpreadsheetTextAttributes& attributes, double width) : scale(attributes.fontScale) {
        QString shown = text;
        // QTextLayout breaks lines at the line separator character, not at a newline, so breaks in
        // the cell text must be converted.
        shown.replace(u'\n', QChar::LineSeparator);
        layout.setText(shown);
        layout.setFont(attributes.font);
        QTextOption option(attributes.alignment);
        // At word boundaries, and inside a word only when the word alone is wider than the cell.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.setCacheEnabled(true);
        // Leading goes between lines only: three lines add it twice, a single line not at all.
        const double leading = QFontMetricsF(attributes.font).leading();
        double y = 0;
        bool first = true;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width is turned from cell points into font units: 105 points at scale 10.5/11
            // are 110 units. Height and widest are scaled back after the loop.
            line.setLineWidth(width / scale);
            if (!first) y += leading;
            first = false;
            line.setPosition(QPointF(0, y));
            y += line.height();
            widest = std::max(widest, line.naturalTextWidth());
        }
        layout.endLayout();
        height = y * scale;
        widest *= scale;
    }
    // The painter's pen gives the colour, so one layout can serve cells of different colours.
    // Translating before scaling keeps the origin in cell points.
    void draw(QPainter& painter, QPointF origin) const {
        if (scale == 1) {
            layout.draw(&painter, origin);
            return;
        }
        painter.save();
        painter.translate(origin);
        painter.scale(scale, scale);
        layout.draw(&painter, QPointF(0, 0));
        painter.restore();
    }
};

// A text laid out through the cache when there is one, else just for this use (held in `own`).
const CellTextLayout& cellText(const QString& text, const SpreadsheetTextAttributes& attributes, double width,
                               SpreadsheetTextCache* cache, std::unique_ptr<CellTextLayout>& own);

}  // namespace

// The list owns the layouts, most recently used first, and the hash finds a node by key. List
// iterators survive splicing and the removal of other nodes, so the hash stays valid as entries
// move.
struct SpreadsheetTextCache::Entries {
    static constexpr std::size_t capacity = 4096;
    std::list<std::pair<QString, std::unique_ptr<CellTextLayout>>> list;
    QHash<QString, decltype(list)::iterator> index;
};

SpreadsheetTextCache::SpreadsheetTextCache() : entries_(std::make_unique<Entries>()) {}
SpreadsheetTextCache::~SpreadsheetTextCache() = default;

namespace {

// The result lives in the cache or in own, so own must outlive its use, and a cached layout must
// be used before a later call can evict it. Nothing is locked, so a cache must not be used by two
// threads at once.
const CellTextLayout& cellText(const QString& text, const SpreadsheetTextAttributes& attributes, double width,
                               SpreadsheetTextCache* cache, std::unique_ptr<CellTextLayout>& own) {
    if (!cache) {
        own = std::make_unique<CellTextLayout>(text, attributes, width);
        return *own;
    }
    auto& entries = cache->entries();
    // Holds what shapes the lines; colour is left out because the pen supplies it. Width is
    // rounded to 1/64 point. The word Total, left-aligned in a 12 pixel normal font at width 112,
    // gives 12x1n1:7168, then the separator and the text.
    const QString key = QString::number(attributes.font.pixelSize()) + u'x' + QString::number(attributes.fontScale, 'g', 12) +
                        (attributes.font.bold() ? u'b' : u'n') +
                        QString::number(static_cast<int>(attributes.alignment)) + u':' + QString::number(std::lround(width * 64)) +
                        u'\x1f' + text;
    if (const auto found = entries.index.find(key); found != entries.index.end()) {
        // Used now: to the front, last out.
        entries.list.splice(entries.list.begin(), entries.list, *found);
        return *entries.list.front().second;
    }
    entries.list.emplace_front(key, std::make_unique<CellTextLayout>(text, attributes, width));
    entries.index.insert(key, entries.list.begin());
    // Trimming after the insert means entry 4097 pushes out the back one, never the layout
    // returned below. The hash entry goes first because its key is read from the list node.
    if (entries.list.size() > SpreadsheetTextCache::Entries::capacity) {
        entries.index.remove(entries.list.back().first);
        entries.list.pop_back();
    }
    return *entries.list.front().second;
}

}  // namespace

SpreadsheetTextAttributes spreadsheetCellTextAttributes(const extraction::SpreadsheetCellStyle* style, const std::string& text,
                                                        const SpreadsheetPalette& palette) {
    SpreadsheetTextAttributes attributes;
    const double size = style && style->fontSize ? *style->fontSize : 12.0;
    // Font pixel sizes are whole, so size 10.5 takes an 11 pixel font drawn at scale 10.5/11,
    // about 0.955. The scale is set only when both numbers are positive, as CellTextLayout divides
    // by it.
    const int whole = static_cast<int>(std::lround(size));
    attributes.font = cellFont(whole, style && style->bold);
    if (size > 0 && whole > 0) attributes.fontScale = size / whole;
    attributes.colour = palette.text;
    if (style && style->foreground)
        if (const auto colour = spreadsheetColor(*style->foreground)) attributes.colour = *colour;
    // An alignment named here wins; with none, or another word, numbers go right and other text
    // left.
    const std::string alignment = style && style->horizontalAlignment ? *style->horizontalAlignment : std::string();
    if (alignment == "center") attributes.alignment = Qt::AlignHCenter;
    else if (alignment == "right" || alignment == "end") attributes.alignment = Qt::AlignRight;
    else if (alignment == "left" || alignment == "start") attributes.alignment = Qt::AlignLeft;
    else attributes.alignment = isSpreadsheetNumber(text) ? Qt::AlignRight : Qt::AlignLeft;
    return attributes;
}

// Repeats the inset and centring of drawCell, so change both together. A 120 by 24 cell at the
// origin leaves 112 by 20 at (4, 2), and text 14 high starts at y = 2 + 3 = 5. Taller text starts
// at the inset's top and the height is cut to fit.
QRectF spreadsheetTextRect(const QRectF& cell, const QString& text, const SpreadsheetTextAttributes& attributes) {
    const QRectF inset = cell.adjusted(4, 2, -4, -2);
    std::unique_ptr<CellTextLayout> own;
    const double height = cellText(text, attributes, std::max(inset.width(), 1.0), nullptr, own).height;
    return QRectF(inset.x(), inset.y() + std::max((inset.height() - height) / 2, 0.0), inset.width(), std::min(height, inset.height()));
}

namespace {

// A cell border as the converted workbook gives it ("0.06pt solid #000000", "none"): a line in its colour.
void strokeBorder(QPainter& painter, const std::optional<std::string>& border, QPointF from, QPointF to) {
    if (!border || *border == "none") return;
    std::istringstream pieces(*border);
    std::string piece;
    // The first word starting with # decides. Width and style words are passed over, so borders
    // are drawn 1 wide, and one without a readable colour draws nothing.
    while (pieces >> piece) {
        if (piece.front() != '#') continue;
        const auto colour = spreadsheetColor(piece);
        if (!colour) return;
        painter.setPen(QPen(*colour, 1));
        painter.drawLine(from, to);
        return;
    }
}

// `onSurface`: the cell's area is already filled with the surface colour, so a cell of that colour needs no
// fill of its own.
void drawCell(QPainter& painter, const std::string& text, const extraction::SpreadsheetCellStyle* style, const QRectF& rect,
              const SpreadsheetPalette& palette, bool onSurface, SpreadsheetTextCache* cache) {
    QColor fill = palette.surface;
    if (style && style->background)
        if (const auto colour = spreadsheetColor(*style->background)) fill = *colour;
    if (!onSurface || fill != palette.surface) painter.fillRect(rect, fill);
    // The half-point grid lines along the right and bottom edges, in the grid colour; the left and top lines
    // come from the neighbours (and the headers at the grid's edges).
    QPainterPath grid;
    // A 0.5 wide pen centred 0.25 inside the edge covers 119.5 to 120 of a 120 wide cell, so the
    // next cell's fill does not paint over it.
    grid.moveTo(rect.right() - 0.25, rect.top());
    grid.lineTo(rect.right() - 0.25, rect.bottom());
    grid.moveTo(rect.left(), rect.bottom() - 0.25);
    grid.lineTo(rect.right(), rect.bottom() - 0.25);
    painter.strokePath(grid, QPen(palette.gridLine, 0.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    // Drawn after the grid to lie over it. Lying 0.5 inside the edge keeps a 1 wide line within
    // the cell's own rectangle.
    if (style) {
        strokeBorder(painter, style->borderTop, {rect.left(), rect.top() + 0.5}, {rect.right(), rect.top() + 0.5});
        strokeBorder(painter, style->borderBottom, {rect.left(), rect.bottom() - 0.5}, {rect.right(), rect.bottom() - 0.5});
        strokeBorder(painter, style->borderLeft, {rect.left() + 0.5, rect.top()}, {rect.left() + 0.5, rect.bottom()});
        strokeBorder(painter, style->borderRight, {rect.right() - 0.5, rect.top()}, {rect.right() - 0.5, rect.bottom()});
    }
    if (text.empty()) return;
    const auto attributes = spreadsheetCellTextAttributes(style, text, palette);
    const QRectF inset = rect.adjusted(4, 2, -4, -2);
    std::unique_ptr<CellTextLayout> own;
    const CellTextLayout& laidOut = cellText(QString::fromStdString(text), attributes, std::max(inset.width(), 1.0), cache, own);
    const double top = inset.y() + std::max((inset.height() - laidOut.height) / 2, 0.0);
    // Translucent text drawn as the opaque colour it gives over the cell's own fill: the same pixels, and
    // opaque glyphs blend several times faster.
    QColor ink = attributes.colour;
    // Black at alpha 217 over white gives 38 in each channel. The blend must use this cell's fill,
    // or text on a coloured cell would get the wrong shade.
    if (ink.alpha() < 255) {
        const double a = ink.alphaF();
        ink = QColor::fromRgbF(static_cast<float>(ink.redF() * a + fill.redF() * (1 - a)),
                               static_cast<float>(ink.greenF() * a + fill.greenF() * (1 - a)),
                               static_cast<float>(ink.blueF() * a + fill.blueF() * (1 - a)));
    }
    painter.setPen(ink);
    // Text that stays inside the cell is drawn without a clip (a clip per cell costs as much as its text).
    const bool overflows = laidOut.height > inset.height() || laidOut.widest > inset.width();
    if (overflows) {
        painter.save();
        painter.setClipRect(inset, Qt::IntersectClip);
    }
    laidOut.draw(painter, QPointF(inset.x(), top));
    if (overflows) painter.restore();
}

}  // namespace

// Merges are painted in a second pass because they lie over the cells they cover. A dirty area
// that misses the grid draws nothing.
void paintSpreadsheetCells(QPainter& painter, const SpreadsheetGridGeometry& geometry, const QRectF& dirty,
                           std::optional<std::pair<int, int>> selected, const SpreadsheetPalette& palette,
                           SpreadsheetTextCache* cache) {
    const QRectF bounds(0, 0, geometry.totalWidth(), geometry.totalHeight());
    const QRectF area = bounds.intersected(dirty);
    if (area.isEmpty()) return;
    painter.save();
    // The clip is the grid, not the dirty area, so a cell partly inside the area is painted whole
    // unless the painter already has a narrower clip.
    painter.setClipRect(bounds, Qt::IntersectClip);
    painter.fillRect(area, palette.surface);
    const int firstRow = geometry.row(std::max(area.top(), 0.0));
    // An edge exactly on a boundary takes in the next row: 240 with rows of 24 gives row 10. At
    // the grid's end the lookup stops at the last row.
    const int lastRow = geometry.row(std::min(area.bottom(), geometry.totalHeight()));
    const int firstColumn = geometry.column(std::max(area.left(), 0.0));
    const int lastColumn = geometry.column(std::min(area.right(), geometry.totalWidth()));
    for (int r = firstRow; r <= lastRow; ++r) {
        for (int c = firstColumn; c <= lastColumn; ++c) {
            const QRectF rect = geometry.cellRect(r, c);
            const auto* cell = geometry.cellAt(r, c);
            if (cell && (cell->columnSpan > 1 || cell->rowSpan > 1)) continue;
            const bool isSelected = selected && selected->first == r && selected->second == c;
            // Covered cells and the selected cell lose their text but keep their fill and lines.
            const std::string text = !cell || cell->isCovered || isSelected ? std::string() : cell->text;
            drawCell(painter, text, cell ? geometry.style(cell->styleName) : nullptr, rect, palette, true, cache);
        }
    }
    for (const auto& merge : geometry.merges(firstRow, lastRow)) {
        // Columns stop at 512, so a merge can start beyond them, where cellRect would read past
        // the offsets.
        if (merge.row >= geometry.rowCount() || merge.column >= geometry.columnCount()) continue;
        const QRectF rect = geometry.cellRect(merge.row, merge.column, merge.cell.rowSpan, merge.cell.columnSpan);
        // merges() selects by row alone, so this drops merges beside the area or ending above it.
        if (!rect.intersects(area)) continue;
        const bool isSelected = selected && selected->first == merge.row && selected->second == merge.column;
        // Passing false forces a fill, which hides the grid lines that the first pass drew for the
        // covered cells.
        drawCell(painter, isSelected ? std::string() : merge.cell.text, geometry.style(merge.cell.styleName), rect, palette, false, cache);
    }
    painter.restore();
}

void paintSpreadsheetColumnHeader(QPainter& painter, const SpreadsheetGridGeometry& geometry, const QRectF& strip,
                                  double offsetX, const SpreadsheetPalette& palette) {
    painter.save();
    painter.setClipRect(strip, Qt::IntersectClip);
    painter.fillRect(strip, palette.surface);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(11);
    painter.setFont(font);
    for (int i = 0; i < geometry.columnCount(); ++i) {
        // offsetX is the distance scrolled. At 150, with 120 wide columns and the strip at 0,
        // column 0 spans -150 to -30 and is skipped, while column 1 starts at -30 and is cut by
        // the clip.
        const double x = strip.left() + geometry.columnOffsets()[static_cast<std::size_t>(i)] - offsetX;
        const QRectF cell(x, strip.top(), geometry.widths()[static_cast<std::size_t>(i)], strip.height());
        if (cell.left() > strip.right()) break;
        if (cell.right() < strip.left()) continue;
        painter.setPen(palette.headerText);
        painter.drawText(cell, Qt::AlignCenter, QString::fromStdString(spreadsheetColumnName(i)));
        painter.setPen(QPen(palette.gridLine, 1));
        painter.drawLine(QPointF(cell.right() - 0.5, strip.top() + 2), QPointF(cell.right() - 0.5, strip.bottom()));
    }
    painter.setPen(QPen(palette.gridLine, 1));
    painter.drawLine(QPointF(strip.left(), strip.bottom() - 0.5), QPointF(strip.right(), strip.bottom() - 0.5));
    painter.restore();
}

void paintSpreadsheetRowHeader(QPainter& painter, const SpreadsheetGridGeometry& geometry, const QRectF& strip,
                               double offsetY, const SpreadsheetPalette& palette) {
    painter.save();
    painter.setClipRect(strip, Qt::IntersectClip);
    painter.fillRect(strip, palette.surface);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(11);
    painter.setFont(font);
    // Looks up the visible rows instead of walking them all. With offsetY 60 and rows of 24 the
    // first is row 2, placed 12 above the strip's top and labelled 3.
    const int first = geometry.row(std::max(offsetY, 0.0));
    const int last = geometry.row(std::min(offsetY + strip.height(), geometry.totalHeight()));
    for (int i = first; i <= last; ++i) {
        const QRectF cell(strip.left(), strip.top() + geometry.rowOffsets()[static_cast<std::size_t>(i)] - offsetY, strip.width(),
                          geometry.heights()[static_cast<std::size_t>(i)]);
        painter.setPen(palette.secondaryText);
        painter.drawText(cell.adjusted(0, 0, -9, 0), Qt::AlignRight | Qt::AlignVCenter, QString::number(i + 1));
        painter.setPen(QPen(palette.gridLine, 1));
        painter.drawLine(QPointF(strip.left() + 2, cell.bottom() - 0.5), QPointF(cell.right(), cell.bottom() - 0.5));
    }
    painter.setPen(QPen(palette.gridLine, 1));
    painter.drawLine(QPointF(strip.right() - 0.5, strip.top()), QPointF(strip.right() - 0.5, strip.bottom()));
    painter.restore();
}

// The lines sit half a point inside the edges, as in both headers, so that they join up. The
// painter's pen is left changed.
void paintSpreadsheetCorner(QPainter& painter, const QRectF& corner, const SpreadsheetPalette& palette) {
    painter.fillRect(corner, palette.surface);
    painter.setPen(QPen(palette.gridLine, 1));
    painter.drawLine(QPointF(corner.right() - 0.5, corner.top()), QPointF(corner.right() - 0.5, corner.bottom()));
    painter.drawLine(QPointF(corner.left(), corner.bottom() - 0.5), QPointF(corner.right(), corner.bottom() - 0.5));
}

QImage spreadsheetGridSnapshot(const SpreadsheetGridGeometry& geometry, QSize size, const SpreadsheetPalette& palette) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return image;
    // White remains where the image reaches past the grid, since cell painting fills only the grid
    // itself.
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double width = std::max(size.width() - kSpreadsheetGutterWidth, 0.0);
    const double height = std::max(size.height() - kSpreadsheetHeaderHeight, 0.0);
    painter.save();
    painter.translate(kSpreadsheetGutterWidth, kSpreadsheetHeaderHeight);
    painter.setClipRect(QRectF(0, 0, width, height));
    paintSpreadsheetCells(painter, geometry, QRectF(0, 0, width, height), std::nullopt, palette);
    // Restored before the headers, which take their strips in image coordinates, not relative to
    // the first cell.
    painter.restore();
    paintSpreadsheetColumnHeader(painter, geometry, QRectF(kSpreadsheetGutterWidth, 0, width, kSpreadsheetHeaderHeight), 0, palette);
    paintSpreadsheetRowHeader(painter, geometry, QRectF(0, kSpreadsheetHeaderHeight, kSpreadsheetGutterWidth, height), 0, palette);
    paintSpreadsheetCorner(painter, QRectF(0, 0, kSpreadsheetGutterWidth, kSpreadsheetHeaderHeight), palette);
    return image;
}

}  // namespace tessaril::thumbnails
