// The block boundary caret, the keys at block boundaries and callout bodies.

#include <algorithm>
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTimer>

#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownBoundaryOverlay.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/MarkdownImagePreview.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "markdown/model/MarkdownDocument.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::AttributedText;
using md::Attributes;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;
namespace Theme = md::MarkdownTheme;
using Side = MarkdownBlockBoundaryCaret::Side;

namespace {

// An empty string counts as blank, and so does a paragraph holding just its line feed. The
// deletions below rely on this to tell a paragraph that may go from one with text in it.
bool isBlank(const QString& text) {
    for (QChar c : text)
        if (!c.isSpace() && c != QChar(0x2028) && c != QChar(0x2029)) return false;
    return true;
}

}  // namespace

// ---- callouts

std::optional<TextRange> MarkdownNativeTextView::calloutBodyRange(const AttributedText& text, qsizetype index) {
    // An index at the very end of the text has no character to read the callout attribute from, so
    // it yields no body here.
    if (index < 0 || index >= text.length() || !text.attribute(Key::calloutType(), index).isValid()) return std::nullopt;
    const TextRange paragraph = text.paragraphRange(index);
    const QString& s = text.string();
    // The search runs on past the paragraph, so a hit at or beyond its end belongs to later text
    // and is rejected on the next line. A callout without a separator has no body range, which
    // differs from an empty body of length 0.
    const qsizetype separator = s.indexOf(QChar(0x2028), paragraph.location);
    if (separator < 0 || separator >= paragraph.end()) return std::nullopt;
    const qsizetype start = separator + 1;
    // The closing line break stays out of the body. For a callout at 10 with the title "Note", a
    // separator at 14, "abc" and a line feed, the paragraph ends at 19 and the body is {15, 3}.
    // With nothing after the separator the loop stops at start and gives {15, 0}.
    qsizetype end = paragraph.end();
    while (end > start && (s[end - 1] == u'\n' || s[end - 1] == u'\r')) --end;
    return TextRange{start, end - start};
}

// Builds the typing attributes from a character of the body, so that typed text continues the
// callout. Returns false and leaves typingAttributes_ alone when the index has no callout body.
bool MarkdownNativeTextView::applyCalloutBodyTypingAttributes(qsizetype index) {
    const auto body = calloutBodyRange(text_, index);
    if (!body) return false;
    // The sample is clamped into the body: with a body of {15, 3}, index 18 reads character 17 and
    // an index in the title reads 15. An empty body may start at the very end of the text, hence
    // the second clamp below.
    const qsizetype s = body->length > 0 ? std::min(body->end() - 1, std::max(body->location, index)) : body->location;
    Attributes attributes = text_.attributesAt(std::min(s, text_.length() - 1));
    // At the caret, the inline marks already set for typing win over those of the sampled
    // character, both ways: a mark switched off there is also removed. At another index the
    // sampled character's marks stand.
    if (index == selectedRange().location) {
        for (md::MarkdownInlineMark mark : md::allInlineMarks()) {
            const QString key = Key::inlineMarkKey(mark);
            if (typingAttributes_.contains(key)) attributes.insert(key, typingAttributes_.value(key));
            else attributes.remove(key);
        }
    }
    // These keys describe one particular run, such as an attachment, a link or a piece of inline
    // source. Text typed next to that run must not inherit them.
    for (const QString& key : {md::DisplayKey::attachment, Key::inlineSource(), Key::inlineTokenID(), Key::extensionKind(),
                               Key::extensionSource(), Key::generatedPrefix(), md::DisplayKey::link,
                               md::DisplayKey::baselineOffset, md::DisplayKey::toolTip})
        attributes.remove(key);
    // The body font is used at the point size of the paragraph's first character, so new text
    // matches the size at which the callout is currently shown.
    QFont font = Theme::bodyFont();
    const QVariant current = text_.attribute(md::DisplayKey::font, text_.paragraphRange(index).location);
    if (current.canConvert<QFont>()) font.setPointSizeF(current.value<QFont>().pointSizeF());
    attributes.insert(md::DisplayKey::font, font);
    attributes.insert(Key::readingZoomBaseFont(), Theme::bodyFont());
    attributes.insert(md::DisplayKey::foreground, Theme::labelColor());
    typingAttributes_ = Theme::resolveInlineAttributes(attributes);
    // Resolving records the zoomed font as the base; the base stays at the body size, so that the next zoom
    // change scales typed text once.
    const QVariant resolved = typingAttributes_.value(md::DisplayKey::font);
    if (resolved.typeId() == QMetaType::QFont)
        typingAttributes_.insert(Key::readingZoomBaseFont(), Theme::withDesignSize(resolved.value<QFont>(), 16));
    return true;
}

// A true result means the key has been dealt with, even where nothing was deleted. False leaves
// the deletion to the caller.
bool MarkdownNativeTextView::deleteInCallout(bool backward) {
    if (isReadOnly() || hasMarkedText()) return false;
    const TextRange selection = selectedRange();
    const auto body = calloutBodyRange(text_, selection.location);
    if (!body) return false;
    if (selection.length == 0) {
        // An empty body: the whole callout goes, title line and all, as one source edit.
        if (body->length == 0 && selection.location == body->location) {
            // The range covers the whole paragraph, so the title, the separator and the closing
            // line feed are all part of the edit.
            const TextRange paragraph = text_.paragraphRange(selection.location);
            const AttributedText original = text_.substring(paragraph);
            const MarkdownSourceEditRequest request{documentURL_, paragraph, md::MarkdownCodec::markdown(original), original,
                                                    false, text_};
            applySourceEdit(QString(), request);
            return true;
        }
        // The title line and the separator before the body are never taken by a deletion inside the body.
        if (backward && selection.location <= body->location) return true;
        // At the body's end the next character is the callout's own line feed. Taking it would
        // join the following paragraph to the callout.
        if (!backward && selection.location >= body->end()) return true;
        // Deletion goes by grapheme, not by QChar, so a character built from several code units
        // disappears whole. With a letter at 15, its combining accent at 16 and the caret at 17, a
        // backward deletion takes {15, 2}. The finder gives -1 when there is no further boundary.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text_.string());
        finder.setPosition(int(selection.location));
        const qsizetype other = backward ? finder.toPreviousBoundary() : finder.toNextBoundary();
        if (other < 0) return true;
        systemDelete(backward ? TextRange{other, selection.location - other} : TextRange{selection.location, other - selection.location});
        return true;
    }
    if (selection.location < body->location || selection.end() > body->end()) {
        // A selection reaching out of the body deletes only as the whole callout.
        const TextRange paragraph = text_.paragraphRange(selection.location);
        // For a callout paragraph of {10, 9}, the selection {10, 9} returns false, so the ordinary
        // deletion can take all of it. The selection {12, 4}, which starts in the title, returns
        // true and nothing is deleted.
        return !(paragraph.location == selection.location && selection.end() >= paragraph.end());
    }
    systemDelete(selection);
    return true;
}

// ---- boundary blocks

std::vector<std::pair<TextRange, QRectF>> MarkdownNativeTextView::codeFrames(std::optional<TextRange> within) const {
    std::vector<std::pair<TextRange, QRectF>> result;
    // A paint asks for what is on screen: the blocks of a long note elsewhere are not looked for.
    const auto blocks = within ? md::MarkdownCodeBlocks::blocks(text_, *within) : md::MarkdownCodeBlocks::blocks(text_);
    // The empty last line after a code block that ends the note belongs to it while the caret types code there.
    const QTextBlock last = document()->lastBlock();
    // All of these must hold: the text ends with a line feed, typing is set to code, and the last
    // QTextBlock starts at or past the end of the text and has a laid-out line to measure.
    const bool codeLastLine = !text_.isEmpty() && text_.string().endsWith(u'\n') &&
                              typingAttributes_.value(Key::blockKind()).toString() == u"codeBlock" && last.isValid() &&
                              last.position() >= text_.length() && last.layout() && last.layout()->lineCount() > 0;
    for (const auto& block : blocks) {
        QRectF rect = rangeRect(block.range);
        if (codeLastLine && block.range.end() >= text_.length()) {
            const QTextLine line = last.layout()->lineAt(0);
            // The line's place is turned from document into viewport coordinates to match
            // rangeRect. When the block has no rectangle of its own, the margin and a width of 1
            // stand in, so that the result is not null and is kept below.
            const QRectF extra(rect.isNull() ? document()->documentMargin() : rect.left(),
                               last.layout()->position().y() + line.y() + documentOffset().y(),
                               rect.isNull() ? 1.0 : rect.width(), line.height());
            rect = rect.isNull() ? extra : rect.united(extra);
        }
        if (!rect.isNull()) result.emplace_back(block.range, rect);
    }
    return result;
}

std::vector<std::pair<TextRange, QRectF>> MarkdownNativeTextView::calloutFrames(std::optional<TextRange> within) const {
    std::vector<std::pair<TextRange, QRectF>> result;
    // The box spans the text area, whatever the paragraph's own padding; it reaches 8 points above the
    // callout's lines and 14 below them.
    const double inset = document()->documentMargin();
    const double left = inset + documentOffset().x();
    const double width = std::max(viewport()->width() - 2 * inset, 1.0);
    // The scan goes one character past the requested range, so a callout that starts exactly at
    // its end is included. For a range ending at 40, the paragraph at 40 is still examined.
    const qsizetype length = within ? std::min(text_.length(), within->end() + 1) : text_.length();
    for (qsizetype index = within ? text_.paragraphRange(std::min(within->location, std::max<qsizetype>(text_.length() - 1, 0))).location : 0;
         index < length;) {
        const TextRange paragraph = text_.paragraphRange(index);
        if (text_.attribute(Key::calloutType(), index).isValid()) {
            const QRectF rect = rangeRect(paragraph);
            if (!rect.isNull()) result.emplace_back(paragraph, QRectF(left, rect.top() - 8, width, rect.height() + 8 + 14));
        }
        // Stepping at least one character keeps the loop moving even if a paragraph range came
        // back empty.
        index = std::max(index + 1, paragraph.end());
    }
    return result;
}

// Collects the blocks the boundary caret can stand beside, with frames in viewport coordinates.
// They are measured anew on each call, so a result goes out of date with the next edit or scroll.
std::vector<MarkdownNativeTextView::BoundaryBlock> MarkdownNativeTextView::boundaryBlocks() const {
    std::vector<BoundaryBlock> blocks;
    // A code block is framed by its gray box: 16 points beyond its lines above and below, across the text width.
    const double inset = document()->documentMargin();
    const double textWidth = std::max(viewport()->width() - 2 * inset, 1.0);
    // Just the top and height of the code frame are used. Lines from y 100 to 160 give a box from
    // 84 to 176, across the whole text width.
    for (const auto& [range, rect] : codeFrames())
        blocks.push_back(BoundaryBlock{range, QRectF(inset, rect.top() - 16, textWidth, rect.height() + 32), QStringLiteral("code")});
    for (const auto& [range, rect] : calloutFrames())
        blocks.push_back(BoundaryBlock{range, rect, QStringLiteral("callout")});
    const qsizetype length = text_.length();
    const TextRange whole{0, length};
    for (qsizetype h = 0; h < length;) {
        // A table is one block however many paragraphs its cells make, so the walk jumps to its
        // end instead of going on paragraph by paragraph.
        if (text_.attribute(Key::tableID(), h).isValid()) {
            const TextRange table = text_.longestEffectiveRange(Key::tableID(), h, whole);
            if (h == table.location) blocks.push_back(BoundaryBlock{table, tableFrame(table), QStringLiteral("table")});
            h = std::max(h + 1, table.end());
            continue;
        }
        const TextRange paragraph = text_.paragraphRange(h);
        // A diagram or formula inside a callout is not listed separately, because the callout
        // already is the block. Without a measurable attachment the frame falls back to the
        // paragraph's own lines.
        const QString extension = text_.attribute(Key::extensionKind(), h).toString();
        // A rendering or a picture is framed by what it shows, not by the line it stands on.
        if ((extension == QStringLiteral("mermaid") || extension == QStringLiteral("mathBlock")) &&
            !text_.attribute(Key::calloutType(), h).isValid())
            blocks.push_back(BoundaryBlock{paragraph, attachmentFrame(paragraph.location).value_or(rangeRect(paragraph)), extension});
        else if (text_.attribute(Key::imagePath(), h).isValid())
            blocks.push_back(BoundaryBlock{paragraph, attachmentFrame(h).value_or(rangeRect(paragraph)), QStringLiteral("image")});
        h = std::max(h + 1, paragraph.end());
    }
    // The blocks were gathered kind by kind, while the key handling searches them from either end
    // and needs text order. The stable sort keeps the gathering order for blocks with the same
    // start.
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const BoundaryBlock& a, const BoundaryBlock& b) { return a.range.location < b.range.location; });
    return blocks;
}

// Gives the drawn box of the inline object at the index in viewport coordinates, or nothing when
// there is no attachment, no valid line, no handler or an empty size.
std::optional<QRectF> MarkdownNativeTextView::attachmentFrame(qsizetype index) const {
    if (index < 0 || index >= text_.length() || !text_.attribute(md::DisplayKey::attachment, index).isValid())
        return std::nullopt;
    QTextDocument* doc = document();
    const QTextBlock block = doc->findBlock(int(index));
    if (!block.isValid() || !block.layout()) return std::nullopt;
    const int relative = int(index) - block.position();
    const QTextLine line = block.layout()->lineForTextPosition(relative);
    auto* handler = doc->documentLayout()->handlerForObject(md::MarkdownDocument::kAttachmentObjectType);
    if (!line.isValid() || !handler) return std::nullopt;
    QTextCursor cursor(doc);
    // QTextCursor::charFormat describes the character before the cursor position, so the cursor
    // ends at index + 1 to read the format of the attachment itself.
    cursor.setPosition(int(index));
    cursor.setPosition(int(index) + 1, QTextCursor::KeepAnchor);
    const QSizeF size = handler->intrinsicSize(doc, int(index), cursor.charFormat());
    if (size.isEmpty()) return std::nullopt;
    const QPointF origin = block.layout()->position();  // the block's place in the document
    // The object stands on the baseline, so its top is the baseline less its height. In a block at
    // y 200 whose first line has an ascent of 90, an object 80 high starts at 210.
    const QPointF topLeft(origin.x() + line.cursorToX(relative), origin.y() + line.y() + line.ascent() - size.height());
    return QRectF(topLeft, size).translated(documentOffset());
}

QRectF MarkdownNativeTextView::tableFrame(TextRange table) const {
    // The cells' whole boxes, padding included, as they are drawn; the lines' own boxes without a grid.
    QRectF frame;
    if (const MarkdownDocumentLayout* grid = gridLayout())
        for (QTextBlock block = document()->findBlock(int(table.location)); block.isValid() && block.position() < table.end();
             block = block.next())
            if (const auto cell = grid->cellFrame(block); cell && !cell->isEmpty()) frame = frame.isNull() ? *cell : frame.united(*cell);
    // Cell frames are in document coordinates and still need the offset, while rangeRect already
    // answers in viewport coordinates and must not be shifted again.
    return frame.isNull() ? rangeRect(table) : frame.translated(documentOffset());
}

// Measures the attachment at the block's first character. A block that does not start with one
// gets its whole layout box instead.
QRectF MarkdownNativeTextView::formulaFrame(const QTextBlock& block) const {
    if (const auto frame = attachmentFrame(block.position())) return *frame;
    return document()->documentLayout()->blockBoundingRect(block).translated(documentOffset());
}

std::optional<MarkdownNativeTextView::BlockPointerTarget> MarkdownNativeTextView::blockPointerTarget(QPointF p) const {
    // No target is offered where the caret could not be used, or where another control already
    // owns the point: a shown overlay, a table handle or, below, the image controls.
    if (isReadOnly() || isPDFExportView || EditorOverlayFlags::anyShown() || isPointOnTableHandle(p)) return std::nullopt;
    if (imageControls && imageControls->isVisible() && QRectF(imageControls->geometry()).contains(p)) return std::nullopt;
    const QRectF bounds = viewport()->rect();
    // The first matching block in text order wins, so where the strips of neighbouring blocks
    // overlap the earlier block gets the pointer.
    for (const BoundaryBlock& block : boundaryBlocks()) {
        const QRectF z = block.rect;
        QRectF before, after;
        if (block.kind == QStringLiteral("mermaid") || block.kind == QStringLiteral("mathBlock")) {
            // The true flag marks a hit on the rendering itself rather than beside it. Both strips
            // below return false there.
            if (z.contains(p)) return BlockPointerTarget{block, Side::before, true};
            // Wholly outside the rendering, over the height of its line; the after side runs to the right edge.
            const QRectF u = z.united(rangeRect(block.range));
            const double height = std::max(u.height(), 18.0);
            before = QRectF(z.left() - 28, u.top(), 28, height);
            after = QRectF(z.right(), u.top(), std::max(bounds.right() - z.right(), 0.0), height);
        } else {
            // 28 points out of the block and 12 into it, on each side.
            const double height = std::max(z.height(), 18.0);
            // For a block from x 50 to 650 the strips cover 22 to 62 and 638 to 678. On a block
            // narrower than 24 points they overlap, and the before side wins because it is tested
            // first.
            before = QRectF(z.left() - 28, z.top(), 40, height);
            after = QRectF(z.right() - 12, z.top(), 40, height);
        }
        if (before.contains(p)) return BlockPointerTarget{block, Side::before, false};
        if (after.contains(p)) return BlockPointerTarget{block, Side::after, false};
    }
    return std::nullopt;
}

void MarkdownNativeTextView::setBlockBoundaryCaret(const BoundaryBlock& block, Side side, bool scrollToVisible) {
    // The block's rectangle was measured at these scroll values; moving the caret below may scroll.
    const QPointF measuredAt(horizontalScrollBar()->value(), verticalScrollBar()->value());
    // Any earlier boundary caret goes before the text caret moves, so the two never describe
    // different blocks while the selection changes.
    clearBlockBoundaryCaret();
    setFocus();
    const qsizetype position = side == Side::before ? block.range.location : block.range.end();
    setSelectedRange(TextRange{position, 0});
    // Moving the text caret may have scrolled to it; the boundary caret scrolls only when asked, and then no
    // more than its own box needs.
    horizontalScrollBar()->setValue(int(measuredAt.x()));
    verticalScrollBar()->setValue(int(measuredAt.y()));
    // The text caret may now touch code or a callout. Plain defaults keep that block's attributes
    // out of whatever is typed next.
    typingAttributes_ = Theme::defaultTypingAttributes();
    const MarkdownBlockBoundaryCaret caret{block.range, side};
    const bool changed = !blockBoundaryCaret_ || !(*blockBoundaryCaret_ == caret);
    // The caret is stored before the handler runs, so the handler sees the new state.
    blockBoundaryCaret_ = caret;
    if (changed && editingContextChangeHandler) editingContextChangeHandler();
    // Blinking restarts in the visible phase, so the caret shows at once after each move.
    blinkVisible_ = true;
    blinkTimer_->start();
    if (scrollToVisible) {
        // The rectangle is moved by whatever scrolling remains since it was measured. If it was
        // measured at 300 and the bar now stands at 280, it lies 20 points lower.
        const QRectF z = block.rect.translated(measuredAt - QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value()));
        const double x = side == Side::after ? z.right() : z.left();
        // On the after side the caret's target is the last 18 points of the block, and on the
        // before side its top. A block taller than the viewport thus scrolls to the end the caret
        // belongs to.
        const double y = side == Side::after ? std::max(z.top(), z.bottom() - 18) : z.top();
        // The least scroll that shows the caret's box, on both axes.
        const QRectF target(x - 4, y - 4, 10, 26);
        // With an extent of 600, a target from 590 to 616 scrolls by 16. The minimum with low
        // matters when the viewport is smaller than the target: at an extent of 20, a target from
        // 10 to 36 scrolls by 10, not 16, so its near edge stays in view.
        const auto reveal = [](QScrollBar* bar, double low, double high, int extent) {
            if (low < 0)
                bar->setValue(bar->value() + int(std::floor(low)));
            else if (high > extent)
                bar->setValue(bar->value() + int(std::ceil(std::min(high - extent, low))));
        };
        reveal(verticalScrollBar(), target.top(), target.bottom(), viewport()->height());
        reveal(horizontalScrollBar(), target.left(), target.right(), viewport()->width());
    }
    // A width of 0 hides Qt's own text caret while the boundary caret is shown.
    // clearBlockBoundaryCaret sets it back to 1.
    setCursorWidth(0);
    if (overlay_) overlay_->update();
    viewport()->update();
}

// Callers may use this freely: without a boundary caret it changes nothing and does not call the
// handler. The text caret and the typing attributes stay as they are, so callers that leave the
// block set them afterwards.
void MarkdownNativeTextView::clearBlockBoundaryCaret() {
    const bool had = blockBoundaryCaret_.has_value();
    if (!had) return;
    blockBoundaryCaret_.reset();
    if (blinkTimer_) blinkTimer_->stop();
    setCursorWidth(1);
    if (had && editingContextChangeHandler) editingContextChangeHandler();
    if (overlay_) overlay_->update();
    viewport()->update();
}

std::optional<QRectF> MarkdownNativeTextView::blockBoundaryCaretRect() const {
    if (!blockBoundaryCaret_) return std::nullopt;
    for (const BoundaryBlock& block : boundaryBlocks()) {
        // The caret is found again by its exact range. After an edit that changes the range, no
        // block matches and there is no rectangle to draw.
        if (!(block.range == blockBoundaryCaret_->range)) continue;
        const QRectF z = block.rect;
        // The caret is 2 points wide and stands just outside the block: for a block from 50 to 650
        // it covers 48 to 50 or 651 to 653.
        const double x = blockBoundaryCaret_->side == Side::after ? z.right() + 1 : z.left() - 2;
        return QRectF(x, z.top(), 2, std::max(z.height(), 18.0));
    }
    return std::nullopt;
}

// ---- keys at boundaries

bool MarkdownNativeTextView::moveAcrossBlockBoundary(bool backward) {
    // A block is crossed in steps. For a block over {10, 10}, moving back from 20 shows the after
    // caret, then the before caret, then the text caret at 9. Moving forward from 9 shows the same
    // stops in reverse and ends at 20. False means no boundary is involved and the ordinary
    // movement applies.
    const TextRange selection = selectedRange();
    const qsizetype length = text_.length();
    const QString& s = text_.string();
    const auto blocks = boundaryBlocks();
    if (blockBoundaryCaret_) {
        const MarkdownBlockBoundaryCaret caret = *blockBoundaryCaret_;
        for (const BoundaryBlock& block : blocks) {
            if (!(block.range == caret.range)) continue;
            if (backward && caret.side == Side::before) {
                clearBlockBoundaryCaret();
                // The character before the block is the preceding paragraph's line feed, so this
                // is the end of that paragraph. For a block at the start of the text the position
                // stays 0.
                setSelectedRange(TextRange{std::max<qsizetype>(block.range.location - 1, 0), 0});
                typingAttributes_ = Theme::defaultTypingAttributes();
            } else if (backward) {
                setBlockBoundaryCaret(block, Side::before, true);
            } else if (caret.side == Side::after) {
                clearBlockBoundaryCaret();
                setSelectedRange(TextRange{block.range.end(), 0});
                typingAttributes_ = Theme::defaultTypingAttributes();
            } else {
                setBlockBoundaryCaret(block, Side::after, true);
            }
            return true;
        }
    } else {
        if (selection.length != 0) return false;
        const qsizetype c = selection.location;
        // Going back, a boundary can only be met at the start or end of the text or just after a
        // line feed. Elsewhere the caret is inside a line and moves normally.
        if (backward && !(c == 0 || c == length || (c > 0 && s[c - 1] == u'\n'))) return false;
        if (!backward && !(c < length && s[c] == u'\n')) return false;
    }
    // This point is also reached with a boundary caret whose range no longer matches a block. The
    // text caret's position then decides.
    if (selection.length != 0) return false;
    const qsizetype c = selection.location;
    if (backward) {
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
            if (it->range.end() == c) return setBlockBoundaryCaret(*it, Side::after, true), true;
        // The closing paragraph a note's last block gets on opening is no text of the note: at the very end
        // of the text, past it, the note still ends with that block.
        if (c == length && c >= 1 && s[c - 1] == u'\n' && text_.attribute(Key::terminalEditingParagraph(), c - 1).toBool())
            for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
                if (it->range.end() == c - 1) return setBlockBoundaryCaret(*it, Side::after, true), true;
        // A block ending at the caret has been tried first, so between two adjacent blocks a
        // backward move lands after the earlier one. This case is left for a caret at a block's
        // start with no block directly before it.
        for (const BoundaryBlock& block : blocks)
            if (block.range.location == c) return setBlockBoundaryCaret(block, Side::before, true), true;
        return false;
    }
    // The caret stands on the line feed that closes the paragraph, so a block right after it
    // starts at c + 1.
    for (const BoundaryBlock& block : blocks)
        if (block.range.location == c + 1) return setBlockBoundaryCaret(block, Side::before, true), true;
    return false;
}

bool MarkdownNativeTextView::moveVerticallyAcrossBlockBoundary(bool down) {
    const TextRange selection = selectedRange();
    if (selection.length != 0) return false;
    const auto blocks = boundaryBlocks();
    if (blockBoundaryCaret_) {
        for (const BoundaryBlock& block : blocks) {
            if (!(block.range == blockBoundaryCaret_->range)) continue;
            clearBlockBoundaryCaret();
            // Vertical movement leaves the block altogether, whichever side the caret was on: down
            // to the position after it, up to the end of the paragraph before it.
            setSelectedRange(TextRange{down ? block.range.end() : std::max<qsizetype>(block.range.location - 1, 0), 0});
            typingAttributes_ = Theme::defaultTypingAttributes();
            return true;
        }
    }
    const qsizetype c = selection.location, length = text_.length();
    if (length < 1 || c > length) return false;
    const TextRange paragraph = text_.paragraphRange(c);
    const BoundaryBlock* found = nullptr;
    // Only a block directly touching the caret's paragraph counts: one that starts at its end
    // going down, or ends at its start going up.
    if (down) {
        for (const BoundaryBlock& block : blocks)
            if (block.range.location == paragraph.end()) {
                found = &block;
                break;
            }
    } else {
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
            if (it->range.end() == paragraph.location) {
                found = &*it;
                break;
            }
    }
    if (!found) return false;
    // Only from the paragraph's last line (down) or first line (up).
    const QTextCursor cursor = textCursor();
    const QTextBlock block = cursor.block();
    // A wrapped paragraph has several visual lines, and the key must first move through those.
    if (QTextLayout* layout = block.layout(); layout && layout->lineCount() > 1) {
        const int line = layout->lineForTextPosition(cursor.positionInBlock()).lineNumber();
        if (down ? line != layout->lineCount() - 1 : line != 0) return false;
    }
    const double x = cursorRect().left();
    // The side nearer to the text caret is chosen. For a block centred at x 350, a caret at 400
    // goes to the after side and one at 200 to the before side.
    setBlockBoundaryCaret(*found, found->rect.center().x() < x ? Side::after : Side::before, true);
    return true;
}

// On the before side the key is consumed even when nothing can be deleted, so that it never joins
// the block to the text above. The after side returns false and is left to the caller.
bool MarkdownNativeTextView::deleteBackwardAtBlockBoundaryCaret() {
    if (!blockBoundaryCaret_ || blockBoundaryCaret_->side == Side::after) return false;
    const TextRange range = blockBoundaryCaret_->range;
    const qsizetype k = range.location;
    if (isReadOnly() || hasMarkedText() || k <= 0 || range.end() > text_.length()) return true;
    const TextRange paragraph = text_.paragraphRange(k - 1);
    if (paragraph.end() != k) return true;
    // Just a blank ordinary paragraph may go. A missing kind counts as a paragraph, while
    // preserved source and table cells stay even if they look empty.
    const QVariant kind = text_.attribute(Key::blockKind(), paragraph.location);
    if ((kind.typeId() == QMetaType::QString && kind.toString() != QStringLiteral("paragraph")) ||
        text_.attribute(Key::preservedSource(), paragraph.location).isValid() ||
        text_.attribute(Key::tableID(), paragraph.location).isValid() ||
        !isBlank(text_.string().mid(paragraph.location, paragraph.length)))
        return true;
    performUndoableChange(localized(QStringLiteral("删除")), [&] {
        clearBlockBoundaryCaret();
        replaceCharacters(paragraph, AttributedText());
        setSelectedRange(TextRange{paragraph.location, 0});
        typingAttributes_ = Theme::defaultTypingAttributes();
    });
    // The block has moved up into the deleted paragraph's place, so it is looked up by that
    // location. With a blank paragraph {9, 1} and a block at 10, the block is now at 9.
    for (const BoundaryBlock& block : boundaryBlocks())
        if (block.range.location == paragraph.location) {
            setBlockBoundaryCaret(block, Side::before, true);
            break;
        }
    return true;
}

bool MarkdownNativeTextView::deleteEmptyParagraphAfterBlock() {
    const TextRange selection = selectedRange();
    const qsizetype c = selection.location, length = text_.length();
    if (isReadOnly() || hasMarkedText() || blockBoundaryCaret_ || selection.length != 0 || c < 1 || c > length)
        return false;
    const TextRange paragraph = text_.paragraphRange(c);
    // The caret must stand at the start of a blank paragraph. From any other position this is an
    // ordinary deletion.
    if (paragraph.location != c || !isBlank(text_.string().mid(paragraph.location, paragraph.length))) return false;
    const auto blocks = boundaryBlocks();
    std::optional<BoundaryBlock> block;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        if (it->range.end() == c) {
            block = *it;
            break;
        }
    if (!block) return false;
    // A zero-length paragraph is the position past the last line feed, with no character to
    // delete, so just the caret moves to the block. For code the key is left to the caller.
    if (paragraph.length == 0) {
        if (block->kind == QStringLiteral("code")) return false;
        setBlockBoundaryCaret(*block, Side::after, true);
        return true;
    }
    const QVariant kind = text_.attribute(Key::blockKind(), c);
    if (text_.attribute(Key::tableID(), c).isValid() || text_.attribute(Key::preservedSource(), c).isValid() ||
        (kind.isValid() && kind.toString() != QStringLiteral("paragraph")))
        return false;
    TextRange deleted = paragraph;
    qsizetype expectedLength = block->range.length;
    // When the last paragraph after a code block goes, the seam line feed that
    // insertParagraphAtBlockBoundaryCaret put there goes too. With the seam at 19 and the blank
    // paragraph {20, 1}, {19, 2} is deleted and a block of length 10 is expected back with length
    // 9.
    if (block->kind == QStringLiteral("code") && c + paragraph.length == length &&
        text_.attribute(Key::blockBoundarySeam(), c - 1).toBool()) {
        deleted = TextRange{c - 1, paragraph.length + 1};
        expectedLength -= 1;
    }
    performUndoableChange(localized(QStringLiteral("删除")), [&] {
        replaceCharacters(deleted, AttributedText());
        typingAttributes_ = Theme::defaultTypingAttributes();
        setSelectedRange(TextRange{deleted.location, 0});
        typingAttributes_ = Theme::defaultTypingAttributes();
    });
    // Both start and length are compared, so the caret is set only if the block came through the
    // deletion as expected.
    for (const BoundaryBlock& candidate : boundaryBlocks())
        if (candidate.range.location == block->range.location && candidate.range.length == expectedLength) {
            setBlockBoundaryCaret(candidate, Side::after, true);
            break;
        }
    return true;
}

bool MarkdownNativeTextView::deleteEmptyCodeBlock() {
    const TextRange selection = selectedRange();
    if (isReadOnly() || hasMarkedText() || selection.length != 0) return false;
    const qsizetype c = selection.location;
    for (const auto& block : md::MarkdownCodeBlocks::blocks(text_)) {
        // A caret at the very end of the text lies outside a half-open range, yet still belongs to
        // a code block that ends there.
        if (!(block.range.contains(c) || (c == text_.length() && block.range.end() == c))) continue;
        // Whitespace alone counts as empty. Any other source returns false, and the code is left
        // untouched.
        if (!md::MarkdownCodeBlocks::plainSource(block.range, text_).trimmed().isEmpty()) return false;
        performUndoableChange(localized(QStringLiteral("删除")), [&] { replaceWithEmptyParagraph(block.range); });
        return true;
    }
    return false;
}

bool MarkdownNativeTextView::insertParagraphAtBlockBoundaryCaret(bool keepCaretBeforeBlock) {
    if (isReadOnly() || !blockBoundaryCaret_ || blockBoundaryCaret_->range.end() > text_.length()) return false;
    // A copy is needed because clearBlockBoundaryCaret resets the stored caret before the
    // insertion uses it.
    const MarkdownBlockBoundaryCaret caret = *blockBoundaryCaret_;
    const qsizetype e = caret.position();
    const bool endsWithLineFeed = e >= 1 && text_.string()[e - 1] == u'\n';
    performUndoableChange(localized(QStringLiteral("markdown.extension.insert")), [&] {
        clearBlockBoundaryCaret();
        qsizetype u = e;
        // A block that ends without a line feed first needs one of its own, or the new paragraph
        // would become part of its last line. With the block ending at 20, the seam goes in at 20,
        // the new paragraph's line feed at 21, and the caret stands at 21.
        if (caret.side == Side::after && !endsWithLineFeed) {
            // The seam takes the attributes of the block's last character so that it belongs to
            // the block, less the keys that are tied to that one character or to the terminal
            // editing paragraph.
            Attributes seam = text_.attributesAt(e - 1);
            for (const QString& key : {md::DisplayKey::attachment, Key::inlineSource(), Key::inlineTokenID(),
                                       Key::sourceSlice(), Key::terminalEditingParagraph()})
                seam.remove(key);
            seam.insert(Key::blockBoundarySeam(), true);
            replaceCharacters(TextRange{e, 0}, QStringLiteral("\n"), seam);
            u = e + 1;
        }
        const Attributes defaults = Theme::defaultTypingAttributes();
        replaceCharacters(TextRange{u, 0}, QStringLiteral("\n"), defaults);
        // Before a block at 10 the new line feed goes in at 10 and pushes the block to 11. The
        // caret stays at 10 in the new paragraph, or goes to 11 when it is to remain before the
        // block.
        const qsizetype caretAt = caret.side == Side::after ? u : (keepCaretBeforeBlock ? u + 1 : u);
        setSelectedRange(TextRange{caretAt, 0});
        typingAttributes_ = defaults;
    });
    // The boundary caret was cleared for the insertion, so it is set again on the block at its
    // shifted location.
    if (caret.side == Side::before && keepCaretBeforeBlock) {
        for (const BoundaryBlock& block : boundaryBlocks())
            if (block.range.location == caret.range.location + 1) {
                setBlockBoundaryCaret(block, Side::before, true);
                break;
            }
    }
    return true;
}

// Opens no undo step of its own, so callers wrap it in performUndoableChange, as
// deleteEmptyCodeBlock does. The boundary caret is dropped first because its stored range would
// not survive the replacement.
void MarkdownNativeTextView::replaceWithEmptyParagraph(TextRange range) {
    clearBlockBoundaryCaret();
    const Attributes defaults = Theme::defaultTypingAttributes();
    replaceCharacters(range, QStringLiteral("\n"), defaults);
    setSelectedRange(TextRange{range.location, 0});
    typingAttributes_ = defaults;
}

}  // namespace tessaril::ui::editor
