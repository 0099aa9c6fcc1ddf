/*
 * Turns the character ranges being spoken into one rectangle in document coordinates and scrolls
 * the view until that rectangle is well placed. The ranges are clipped to the text, then tried as
 * a table, as a picture and last as plain lines; the first case that yields a rectangle wins. The
 * line helpers walk laid-out lines across block borders and force layout as they go, while the
 * text's attributes tell where a walk must stop. Nothing is kept between calls, so a rectangle
 * holds only until the ranges, the text or the layout change.
 */
#include "ui/reading/NoteSpeechBand.hpp"

#include <QAbstractTextDocumentLayout>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <set>

#include "markdown/model/MarkdownVocabulary.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/pdf/SpeechFollowScrollAnimator.hpp"

namespace tessaril::ui {
namespace {

namespace Key = markdown::MarkdownAttributeKey;
using editor::MarkdownNativeTextView;

// One laid-out line of the note's document.
struct Line {
    // The index counts lines within this block, not within the document. Check valid() before
    // using the members below it, which read the layout without a test of their own.
    QTextBlock block;
    int index = 0;
    bool valid() const { return block.isValid() && block.layout() && index >= 0 && index < block.layout()->lineCount(); }
    QTextLine line() const { return block.layout()->lineAt(index); }
    int start() const { return block.position() + line().textStart(); }
    // An empty line counts as one character long, so a loop that jumps to end() still moves
    // forward.
    int end() const { return start() + std::max(line().textLength(), 1); }
    // Qt gives a line's rectangle relative to its layout; adding the layout's position makes it a
    // document rectangle.
    QRectF rect() const { return line().rect().translated(block.layout()->position()); }
};

// Qt lays out text lazily. Asking for the block's rectangle forces its layout, without which
// lineCount() could still be 0; the rectangle itself is not needed.
void ensureLayout(const QTextDocument& document, const QTextBlock& block) {
    (void)document.documentLayout()->blockBoundingRect(block);
}

Line lineAt(const QTextDocument& document, int position) {
    const QTextBlock block = document.findBlock(position);
    if (!block.isValid()) return {};
    ensureLayout(document, block);
    const QTextLayout* layout = block.layout();
    // Index -1 makes valid() false but keeps the block, so "no lines here" differs from "no such
    // position", which returns an empty Line.
    if (!layout || layout->lineCount() == 0) return {block, -1};
    const QTextLine line = layout->lineForTextPosition(position - block.position());
    return {block, line.isValid() ? line.lineNumber() : layout->lineCount() - 1};
}

// Steps within the block first, then to the first line of the next block that has lines. Past the
// last one it returns an invalid Line, which ends the callers' loops.
Line nextLine(const QTextDocument& document, Line line) {
    if (line.block.layout() && line.index + 1 < line.block.layout()->lineCount()) return {line.block, line.index + 1};
    for (QTextBlock block = line.block.next(); block.isValid(); block = block.next()) {
        ensureLayout(document, block);
        if (block.layout() && block.layout()->lineCount() > 0) return {block, 0};
    }
    return {};
}

Line previousLine(const QTextDocument& document, Line line) {
    if (line.index > 0) return {line.block, line.index - 1};
    for (QTextBlock block = line.block.previous(); block.isValid(); block = block.previous()) {
        ensureLayout(document, block);
        if (block.layout() && block.layout()->lineCount() > 0) return {block, block.layout()->lineCount() - 1};
    }
    return {};
}

struct LineFacts {
    bool barrier = false;
    bool hasText = false;
};

// Reads the attributes of every run on the line, so one picture or table run in the middle is
// enough to make the whole line a barrier. A line without characters is neither a barrier nor
// text, and walks pass over it.
LineFacts factsOf(const markdown::AttributedText& text, const Line& line) {
    LineFacts facts;
    const int from = std::min<int>(line.start(), text.length());
    const int to = std::min<int>(line.start() + line.line().textLength(), text.length());
    if (from >= to) return facts;
    text.enumerateRuns({from, to - from}, [&](markdown::TextRange, const markdown::Attributes& attributes) {
        const QVariant kind = attributes.value(Key::blockKind());
        const QString name = kind.typeId() == QMetaType::QString ? kind.toString() : QStringLiteral("paragraph");
        if (attributes.contains(markdown::DisplayKey::attachment) || attributes.contains(Key::imagePath()) ||
            attributes.contains(Key::tableID()) || attributes.contains(Key::preservedSource()) ||
            name == QStringLiteral("codeBlock") || name == QStringLiteral("preserved") || name == QStringLiteral("thematicBreak"))
            facts.barrier = true;
    });
    QString characters = text.string().mid(from, to - from);
    // trimmed() does not treat a zero-width space as white space, so a line holding just that
    // character would otherwise count as text.
    characters.remove(QChar(0x200B));
    facts.hasText = !characters.trimmed().isEmpty();
    return facts;
}

}  // namespace

std::optional<QRectF> noteSpeechBand(MarkdownNativeTextView& view, const std::vector<speech::TextRange>& ranges) {
    const markdown::AttributedText& text = view.text();
    const QTextDocument& document = *view.document();
    const int64_t length = text.length();
    if (length == 0) return std::nullopt;
    std::vector<std::pair<int, int>> clipped;  // [start, end) inside the text
    for (const auto& range : ranges) {
        // Ranges may reach past the text: with a length of 12, the range 8 to 20 becomes [8, 12),
        // and one starting at 15 shrinks to nothing and is dropped.
        const int64_t start = std::clamp<int64_t>(range.location, 0, length);
        const int64_t end = std::clamp<int64_t>(range.end(), 0, length);
        if (end > start) clipped.emplace_back(static_cast<int>(start), static_cast<int>(end));
    }
    if (clipped.empty()) return std::nullopt;
    auto* layout = document.documentLayout();
    const double margin = document.documentMargin();
    const double viewWidth = view.viewport()->width();
    const double containerWidth = std::max(0.0, (document.textWidth() > 0 ? document.textWidth() : viewWidth) - 2 * margin);
    // Runs from half the margin to the middle of the space right of the text column. With a margin
    // of 40, a text width of 680 and a viewport of 720, the column ends at 640 and the band spans
    // 20 to 680.
    const auto band = [&](double top, double height) {
        const double x = margin / 2;
        const double right = margin + containerWidth + std::max(0.0, viewWidth - (margin + containerWidth)) / 2;
        return QRectF(x, top, std::max(right - x, 1.0), height);
    };

    // A table lights up whole.
    const QVariant table = text.attribute(Key::tableID(), clipped.front().first);
    // Only the first spoken character decides whether this is a table. If no block of the table
    // has an area yet, control falls through to the cases below.
    if (table.typeId() == QMetaType::QString) {
        QRectF united;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            if (block.position() >= length) break;
            if (text.attribute(Key::tableID(), block.position()) != table) continue;
            const QRectF rect = layout->blockBoundingRect(block);
            if (rect.isEmpty()) continue;
            united = united.isNull() ? rect : united.united(rect);
        }
        if (!united.isNull() && !united.isEmpty()) return united.adjusted(-8, -8, 8, 8);
    }

    // A picture: from 12 above it, at most what the view shows of it less 56 (at least 40), plus 24.
    for (const auto& [start, end] : clipped) {
        if (!text.attributesAt(start).contains(Key::imagePath())) continue;
        QRectF rect;
        for (int p = start; p < end;) {
            const Line line = lineAt(document, p);
            if (!line.valid()) break;
            rect = rect.isNull() ? line.rect() : rect.united(line.rect());
            // The p + 1 guarantees progress even if a line were to end at or before p.
            p = std::max(line.end(), p + 1);
        }
        // The first picture decides even when its line has no layout yet: then its block's place, with no
        // height of its own, rather than the lines around it.
        if (rect.isNull()) {
            const QRectF block = layout->blockBoundingRect(document.findBlock(start));
            rect = QRectF(block.topLeft(), QSizeF(std::max(block.width(), 1.0), 0));
        }
        const double visible = view.viewport()->height();
        // In a viewport 600 high, a picture of 900 is cut to 544 and its band is 568 high. That is
        // still less than the viewport, so the follow scrolling centres it.
        const double height = std::min(std::max(visible - 56, 40.0), rect.height());
        return band(rect.top() - 12, height + 24);
    }

    // Lines: at most five with text, up to the first barrier.
    struct Row {
        QRectF rect;
        Line line;
    };
    std::vector<Row> rows;
    // Start positions of lines already taken: two ranges on the same line must not use up two of
    // the five places.
    std::set<int> taken;
    bool stopped = false;
    for (const auto& [start, end] : clipped) {
        if (stopped || rows.size() >= 5) break;
        for (int p = start; p < end && rows.size() < 5;) {
            const Line line = lineAt(document, p);
            if (!line.valid()) {
                // Without a laid-out line there is no end() to jump to, so the walk goes on at the
                // next block.
                const QTextBlock next = document.findBlock(p).next();
                if (!next.isValid()) break;
                p = next.position();
                continue;
            }
            const LineFacts facts = factsOf(text, line);
            // A barrier ends the outer loop too, so later ranges add nothing; if it comes before
            // any text line, there is no band.
            if (facts.barrier) {
                stopped = true;
                break;
            }
            if (facts.hasText && taken.insert(line.start()).second) rows.push_back({line.rect(), line});
            p = std::max(line.end(), p + 1);
        }
    }
    if (rows.empty()) return std::nullopt;
    if (rows.size() == 1) {
        // One line takes a neighbour with text: the next, else the one before.
        std::optional<Row> neighbour;
        for (Line next = nextLine(document, rows.front().line); next.valid(); next = nextLine(document, next)) {
            const LineFacts facts = factsOf(text, next);
            if (facts.barrier) break;
            if (facts.hasText) {
                rows.push_back({next.rect(), next});
                neighbour = rows.back();
                break;
            }
        }
        if (!neighbour) {
            for (Line previous = previousLine(document, rows.front().line); previous.valid(); previous = previousLine(document, previous)) {
                const LineFacts facts = factsOf(text, previous);
                if (facts.barrier) break;
                if (facts.hasText) {
                    // Inserted in front to keep the rows in document order.
                    rows.insert(rows.begin(), {previous.rect(), previous});
                    break;
                }
            }
        }
    }
    QRectF united = rows.front().rect;
    for (const auto& row : rows) united = united.united(row.rect);
    // With no neighbour the line grows by half its height on both sides: top 100 and height 20
    // become 90 and 40, and the band then starts at 78 and is 64 high.
    if (rows.size() == 1) united.adjust(0, -rows.front().rect.height() / 2, 0, rows.front().rect.height() / 2);
    return band(united.top() - 12, united.height() + 24);
}

void followNoteSpeechBand(MarkdownNativeTextView& view, const QRectF& band, SpeechFollowScrollAnimator& animator,
                          std::function<void()> onFrame) {
    const QPointF origin = SpeechFollowScrollAnimator::origin(&view);
    const QRectF visible(origin, QSizeF(view.viewport()->size()));
    // For a view 600 high scrolled to 400, a band from 900 to 964 has its centre at 932 against
    // 700, so the view moves down by 232 to 632.
    const double offset = band.height() < visible.height() ? band.center().y() - visible.center().y()
                                                           : band.top() - visible.top() - 16;
    if (std::abs(offset) <= 12) return;
    // The view's document as shown at each frame: a note put in its place ends the animation.
    animator.animate(&view, QPointF(origin.x(), origin.y() + offset), std::move(onFrame), {},
                     [shown = QPointer<MarkdownNativeTextView>(&view)] {
                         // The QPointer turns null once the view is destroyed, so a late frame
                         // gets nullptr instead of reading a dead view.
                         return shown ? static_cast<const void*>(shown->document()) : nullptr;
                     });
}

}  // namespace tessaril::ui
