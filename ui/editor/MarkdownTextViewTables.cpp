// Tables in the text view: the editing table and its fade, the header-row fonts, the row and column
// handles with the row or column selection they make, and the exit bar after a table.

#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include <chrono>
#include <cmath>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownBoundaryOverlay.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::AttributedText;
using md::Attributes;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;

namespace {
constexpr double kTableFadeSeconds = 0.18;

// A steady clock never runs backwards, so setting the system time cannot disturb a fade.
double systemUptime() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// An absent attribute becomes nullopt rather than the empty string toString would give, so it can
// be compared directly with the optional editingTableID.
std::optional<QString> stringValue(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}
// An invalid variant converts to 0, which would pass for the header row or first column; nullopt
// keeps a missing index apart from index 0.
std::optional<qint64> integerValue(const QVariant& value) {
    if (value.typeId() != QMetaType::LongLong && value.typeId() != QMetaType::Int) return std::nullopt;
    return value.toLongLong();
}
}  // namespace

// The uptime hook, when set, replaces the clock for all fade timing.
double MarkdownNativeTextView::now() const { return uptime ? uptime() : systemUptime(); }

// The table at a bare caret becomes the editing table. A force value replaces only the test of
// focus and earlier interaction; a read-only view or a non-empty selection still gives no editing
// table.
void MarkdownNativeTextView::updateTableEditingState(std::optional<bool> force, bool animated,
                                                     std::optional<TextRange> edited) {
    const TextRange selection = selectedRange();
    bool mayTake = false;
    if (force) mayTake = *force;
    else mayTake = hasInteractedWithTables && window() && isActiveWindow() && hasFocus();
    std::optional<QString> id;
    if (mayTake && !isReadOnly() && selection.length == 0 && selection.location < text_.length())
        id = stringValue(text_.attribute(Key::tableID(), selection.location));
    const bool changed = id != editingTableID;
    if (changed) {
        const double t = now();
        // Both the table being left and the one being entered get a fade; either may be absent.
        for (const auto& table : {editingTableID, id}) {
            if (!table) continue;
            // Read before the new fade is stored and before editingTableID changes, as both decide
            // the result. A table left halfway through its fade-in starts from 0.5 and sinks to 0
            // without a jump.
            const double current = tableEditingAlpha(*table);
            tableFades_[*table] = TableFade{current, table == id ? 1.0 : 0.0, t};
        }
        editingTableID = id;
        if (!tableFadeTimer_) {
            tableFadeTimer_ = new QTimer(this);
            tableFadeTimer_->setInterval(1000 / 60);
            connect(tableFadeTimer_, &QTimer::timeout, this, [this] { tickTableFade(); });
        }
        tableFadeTimer_->start();
        viewport()->update();
        if (overlay_) overlay_->update();
    }
    // A change of table can flip the headers of two tables, so the whole text is gone through.
    // Otherwise only the paragraphs around the edit are, or the whole text if no edited range is
    // given.
    if (changed) refreshTableHeaderFonts();
    else if (animated) refreshTableHeaderFonts(edited);
}

void MarkdownNativeTextView::tickTableFade() {
    const double t = now();
    // Dropping a finished fade changes nothing on screen, since tableEditingAlpha then falls back
    // to 1 or 0, the value the fade ended on. Either branch moves the iterator on, as erase
    // returns the next one.
    for (auto it = tableFades_.begin(); it != tableFades_.end();)
        it = t - it->second.start < kTableFadeSeconds ? std::next(it) : tableFades_.erase(it);
    // Repainting also on the tick that empties the map draws the final state before the timer
    // rests.
    viewport()->update();
    if (tableFades_.empty() && tableFadeTimer_) tableFadeTimer_->stop();
}

bool MarkdownNativeTextView::isTableFadeRunning() const { return tableFadeTimer_ && tableFadeTimer_->isActive(); }

double MarkdownNativeTextView::tableEditingAlpha(const QString& id) const {
    if (const auto fade = tableFades_.find(id); fade != tableFades_.end()) {
        const auto& [from, to, start] = fade->second;
        // Linear in time: 0.045 s into a fade from 0 to 1 gives 0.25. The minimum holds the end
        // value when a tick comes late.
        return from + (to - from) * std::min((now() - start) / kTableFadeSeconds, 1.0);
    }
    return editingTableID == id ? 1 : 0;
}

// Header cells are bold while their table is read and regular in the editing table, at the reading zoom.
void MarkdownNativeTextView::refreshTableHeaderFonts(std::optional<TextRange> within) {
    // Fonts are applied by replacing text, which must not happen under an input method's
    // composition.
    if (text_.isEmpty() || hasMarkedText()) return;
    TextRange range{0, text_.length()};
    if (within) {
        // The paragraphs around the edited text.
        const qsizetype from = text_.paragraphRange(std::clamp<qsizetype>(within->location - 1, 0, text_.length() - 1)).location;
        // The end of the edit is the position after it, so an edit that stops at a paragraph's end
        // takes in the next paragraph as well.
        const qsizetype to = text_.paragraphRange(std::clamp<qsizetype>(within->end(), 0, text_.length() - 1)).end();
        range = TextRange{from, std::min(to, text_.length()) - from};
    }
    // Changes are collected first because applying them alters text_ while the enumeration is
    // still walking it. Each replacement keeps its length, so the later ranges stay valid.
    std::vector<std::pair<TextRange, QFont>> changes;
    text_.enumerateAttribute(Key::tableRow(), range, [&](TextRange run, const QVariant& row) {
        if (integerValue(row) != 0) return;
        text_.enumerateRuns(run, [&](TextRange piece, const Attributes& attributes) {
            const QVariant base = attributes.value(Key::readingZoomBaseFont());
            if (!base.canConvert<QFont>()) return;
            QFont font = base.value<QFont>();
            // Text marked strong stays bold in the editing table too.
            font.setBold(stringValue(attributes.value(Key::tableID())) != editingTableID ||
                         attributes.contains(Key::inlineMarkKey(md::MarkdownInlineMark::strong)));
            // The size comes from the unzoomed base font, so repeated refreshes do not add up: 12
            // pt at a zoom of 1.5 gives 18 pt each time. The floor of 1 keeps the size positive,
            // as Qt requires.
            font.setPointSizeF(std::max(font.pointSizeF() * readingZoomScale, 1.0));
            // Runs that already have the right font are left out, so a refresh with nothing to do
            // never touches the document.
            const QVariant current = attributes.value(md::DisplayKey::font);
            if (!current.canConvert<QFont>() || !(current.value<QFont>() == font)) changes.emplace_back(piece, font);
        });
    });
    if (changes.empty()) return;
    // Replacing text can move the cursor, so the selection is kept here and put back after the
    // batch.
    const TextRange selection = selectedRange();
    if (auto* layout = gridLayout()) layout->beginBatch();
    for (const auto& [range, font] : changes) {
        AttributedText piece = text_.substring(range);
        piece = piece.withAttributesMapped([&font](const Attributes& attributes) {
            Attributes result = attributes;
            result.insert(md::DisplayKey::font, font);
            return result;
        });
        applyReplacement(range, piece);
    }
    if (auto* layout = gridLayout()) layout->endBatch();
    settingSelection_ = true;
    QTextCursor cursor(document());
    // The first call sets the anchor and the second, with KeepAnchor, stretches the selection to
    // its end. Both are held within the text.
    cursor.setPosition(int(std::min(selection.location, text_.length())));
    cursor.setPosition(int(std::min(selection.end(), text_.length())), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    settingSelection_ = false;
}

void MarkdownNativeTextView::applyTableMetricsForZoom() {
    if (text_.isEmpty()) return;
    const double lineHeight = md::MarkdownTheme::tableCellLineHeight(readingZoomScale);
    const double padding = md::MarkdownTheme::tableCellVerticalPadding(readingZoomScale);
    std::vector<std::pair<TextRange, QVariant>> changes;
    text_.enumerateAttribute(md::DisplayKey::paragraphStyle, TextRange{0, text_.length()}, [&](TextRange run, const QVariant& value) {
        if (!value.canConvert<md::MarkdownParagraphStyle>()) return;
        auto style = value.value<md::MarkdownParagraphStyle>();
        if (!style.tableCell || !style.tableCell->table) return;
        // Cells already at this zoom are skipped. Testing the top padding is enough here, since
        // top and bottom are set together below.
        if (style.minimumLineHeight == lineHeight && style.maximumLineHeight == lineHeight &&
            std::abs(style.blockPaddingTop - padding) <= 0.01)
            return;
        // Equal minimum and maximum fix the line height.
        style.minimumLineHeight = style.maximumLineHeight = lineHeight;
        style.blockPaddingTop = style.blockPaddingBottom = std::abs(padding);
        changes.emplace_back(run, QVariant::fromValue(style));
    });
    if (changes.empty()) return;
    AttributedText sized = text_;
    sized.addAttributeToRanges(md::DisplayKey::paragraphStyle, changes);
    if (auto* layout = gridLayout()) layout->beginBatch();
    // All cells change in one replacement of the whole text, inside a layout batch, rather than
    // one replacement per cell.
    applyReplacement(TextRange{0, text_.length()}, sized);
    if (auto* layout = gridLayout()) layout->endBatch();
    viewport()->update();
}

// The handler is called only on a real change. A handle click that turns a column selection into a
// row selection passes through both setters, so the handler runs twice, the first time with both
// selections set.
void MarkdownNativeTextView::setSelectedTableRows(std::optional<TableIndexRange> rows) {
    if (rows == selectedTableRows_) return;
    selectedTableRows_ = rows;
    if (editingContextChangeHandler) editingContextChangeHandler();
}

void MarkdownNativeTextView::setSelectedTableColumns(std::optional<TableIndexRange> columns) {
    if (columns == selectedTableColumns_) return;
    selectedTableColumns_ = columns;
    if (editingContextChangeHandler) editingContextChangeHandler();
}

// Works the handles out from the current text and layout at each call; drawing and hit testing
// both use this, so they agree on the positions.
std::vector<MarkdownNativeTextView::TableHandle> MarkdownNativeTextView::tableHandles() const {
    std::vector<TableHandle> handles;
    if (!editingTableID || text_.isEmpty()) return handles;
    const qsizetype at = std::min(selectedRange().location, text_.length() - 1);
    const auto table = md::MarkdownCodec::tableRange(text_, at);
    // The caret may already stand in another table than the one recorded as being edited; no
    // handles are given then.
    if (!table || stringValue(text_.attribute(Key::tableID(), table->location)) != editingTableID) return handles;
    const QPointF offset = documentOffset();
    for (QTextBlock block = document()->findBlock(int(table->location)); block.isValid() && block.position() < table->end();
         block = block.next()) {
        const qsizetype start = block.position();
        const auto row = integerValue(text_.attribute(Key::tableRow(), start));
        const auto column = integerValue(text_.attribute(Key::tableColumn(), start));
        // Only cells of the first row or first column carry handles. The corner cell passes both
        // tests below and gets one of each.
        if (!row || !column || (*row != 0 && *column != 0)) continue;
        const QTextLayout* layout = block.layout();
        // A block that has not been laid out has no line to place a handle by.
        if (!layout || layout->lineCount() == 0) continue;
        const QTextLine line = layout->lineAt(0);
        const QRectF fragment =
            QRectF(layout->position() + QPointF(line.x(), line.y()), QSizeF(line.width(), line.height())).translated(offset);
        // A first line that starts at x 60 with its centre at y 100 gives a 14 by 14 box at (28,
        // 93). Near the left edge the box stops at x 1 instead of leaving the view.
        if (*column == 0)
            handles.push_back(TableHandle{TableHandle::Kind::row, int(*row), *editingTableID, start,
                                          QRectF(std::max(fragment.left() - 32, 1.0), fragment.center().y() - 7, 14, 14)});
        // The box ends 3 above the top of the header line and is centred over its width.
        if (*row == 0)
            handles.push_back(TableHandle{TableHandle::Kind::column, int(*column), *editingTableID, start,
                                          QRectF(fragment.center().x() - 7, fragment.top() - 17, 14, 14)});
    }
    return handles;
}

bool MarkdownNativeTextView::isPointOnTableHandle(QPointF point) const {
    // The margin of 3 makes a target of 20 by 20. It must match the one in handleTableHandleClick,
    // or points would be reported as handles that a click then misses.
    for (const TableHandle& handle : tableHandles())
        if (handle.rect.adjusted(-3, -3, 3, 3).contains(point)) return true;
    return false;
}

// Returns false, with nothing changed, when the point is on no handle.
bool MarkdownNativeTextView::handleTableHandleClick(Qt::KeyboardModifiers modifiers, QPointF point) {
    const auto handles = tableHandles();
    const auto hit = std::find_if(handles.begin(), handles.end(),
                                  [&](const TableHandle& handle) { return handle.rect.adjusted(-3, -3, 3, 3).contains(point); });
    if (hit == handles.end()) return false;
    const TableHandle handle = *hit;
    setFocus(Qt::MouseFocusReason);
    // Set before updateTableEditingState below, which without a force value needs it to accept a
    // table.
    hasInteractedWithTables = true;
    clearBlockBoundaryCaret();
    // Shift extends only within the table already selected, so this is worked out before
    // selectedTableID is overwritten.
    const bool extend = (modifiers & Qt::ShiftModifier) && selectedTableID && *selectedTableID == handle.id;
    selectedTableID = handle.id;
    if (handle.kind == TableHandle::Kind::column) {
        // The anchor stays put while extending: a click on column 1 and a Shift-click on 3 select
        // 1 to 3, and a further Shift-click on 0 selects 0 to 1.
        const int anchor = extend && columnSelectionAnchor ? *columnSelectionAnchor : handle.index;
        columnSelectionAnchor = anchor;
        setSelectedTableColumns(TableIndexRange{std::min(handle.index, anchor), std::max(handle.index, anchor)});
        setSelectedTableRows(std::nullopt);
    } else {
        const int anchor = extend && rowSelectionAnchor ? *rowSelectionAnchor : handle.index;
        rowSelectionAnchor = anchor;
        setSelectedTableRows(TableIndexRange{std::min(handle.index, anchor), std::max(handle.index, anchor)});
        setSelectedTableColumns(std::nullopt);
    }
    setSelectedRange(TextRange{handle.location, 0});
    viewport()->update();
    if (overlay_) overlay_->update();
    // Comes after the caret has moved into the handle's cell, since the editing table is read from
    // the selection.
    updateTableEditingState(std::nullopt, false);
    return true;
}

// The anchors may stay behind, because a later Shift-click uses them only while selectedTableID is
// set.
void MarkdownNativeTextView::clearTableSelection() {
    setSelectedTableRows(std::nullopt);
    setSelectedTableColumns(std::nullopt);
    selectedTableID.reset();
}

void MarkdownNativeTextView::drawTableHandles(QPainter& painter) const {
    if (isPDFExportView) return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The secondary text colour with its alpha replaced by 0.45.
    QColor idle = palette::secondaryText();
    idle.setAlphaF(0.45f);
    for (const TableHandle& handle : tableHandles()) {
        const auto& selection = handle.kind == TableHandle::Kind::row ? selectedTableRows_ : selectedTableColumns_;
        const bool selected = selection && handle.index >= selection->lower && handle.index <= selection->upper;
        painter.setBrush(selected ? palette::accent() : idle);
        // The dot is 8 across, smaller than the box that takes the click.
        painter.drawEllipse(handle.rect.adjusted(3, 3, -3, -3));
    }
    if (hoveredTableExit) {
        painter.setBrush(palette::accent());
        painter.drawRoundedRect(hoveredTableExit->rect, 1.5, 1.5);
    }
}

// Finds the bar at the right edge of a table's last cell, for a point close to it.
std::optional<MarkdownNativeTextView::TableExit> MarkdownNativeTextView::tableExitTarget(QPointF point) const {
    const qsizetype length = text_.length();
    if (length == 0) return std::nullopt;
    const qsizetype c = cursorForPosition(point.toPoint()).position();
    for (const qsizetype index : {c, c - 1}) {
        if (index < 0 || index >= length) continue;
        const auto table = md::MarkdownCodec::tableRange(text_, index);
        if (!table) continue;
        const qsizetype end = table->end();
        // An exit needs an empty line right after the table: the character at its end must be a
        // line break that belongs to no table.
        if (end >= length || text_.attribute(Key::tableID(), end).isValid() || text_.string()[end] != u'\n') continue;
        const QTextBlock last = document()->findBlock(int(end - 1));
        const QTextLayout* layout = last.layout();
        if (!layout || layout->lineCount() == 0) continue;
        const QTextLine line = layout->lineAt(layout->lineCount() - 1);
        const QRectF fragment = QRectF(layout->position() + QPointF(line.x(), line.y()), QSizeF(line.width(), line.height()))
                                    .translated(documentOffset());
        // With the right edge at 300, points from 288 to 308 count, while the bar itself spans 298
        // to 301.
        if (!QRectF(fragment.right() - 12, fragment.top(), 20, fragment.height()).contains(point)) continue;
        return TableExit{QRectF(fragment.right() - 2, fragment.top() + 2, 3, std::max(fragment.height() - 4, 2.0)), end};
    }
    return std::nullopt;
}

// No point means nothing is hovered and clears the bar.
void MarkdownNativeTextView::updateHoveredTableExit(std::optional<QPointF> point) {
    const std::optional<TableExit> target = point ? tableExitTarget(*point) : std::nullopt;
    if (!target && !hoveredTableExit) return;
    // While the pointer moves along the same bar, the overlay is not repainted.
    if (target && hoveredTableExit && target->rect == hoveredTableExit->rect) return;
    hoveredTableExit = target;
    if (overlay_) overlay_->update();
}

// Looks the target up from the click point itself, so it works without an earlier hover. The caret
// goes to the empty line after the table.
bool MarkdownNativeTextView::handleTableExitClick(QPointF point) {
    const auto target = tableExitTarget(point);
    if (!target) return false;
    hoveredTableExit.reset();
    if (overlay_) overlay_->update();
    setFocus(Qt::MouseFocusReason);
    setSelectedRange(TextRange{target->location, 0});
    return true;
}

}  // namespace tessaril::ui::editor
