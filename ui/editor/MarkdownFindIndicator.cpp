/*
 * Turns a text range into one rectangle per laid-out line, then shows those rectangles as a
 * translucent outlined band in a child widget of the viewport that hides itself on a timer.
 * lineRects does the measuring in viewport coordinates; showOver pads the rectangles, fits the
 * widget round them and stores them relative to its own corner for paintEvent. The stored
 * rectangles therefore match only the geometry set in the same call, and shownRects adds the
 * widget's position to get back to the viewport.
 */
#include "ui/editor/MarkdownFindIndicator.hpp"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>

namespace tessaril::ui::editor {

namespace {
constexpr double kOutset = 2;  // the band reaches this far past the text on every side
constexpr double kRadius = 4;
}  // namespace

MarkdownFindIndicator::MarkdownFindIndicator(QWidget* viewport) : QWidget(viewport) {
    setObjectName(QStringLiteral("markdownFindIndicator"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    hideTimer_.setSingleShot(true);
    hideTimer_.setInterval(kShownMilliseconds);
    connect(&hideTimer_, &QTimer::timeout, this, [this] {
        rects_.clear();
        hide();
    });
}

void MarkdownFindIndicator::showOver(const QList<QRectF>& lineRects, bool dark) {
    rects_.clear();
    // A timeout still pending from an earlier call would otherwise cut the new band short.
    hideTimer_.stop();
    QRectF bounds;
    for (const QRectF& rect : lineRects) {
        if (rect.isEmpty()) continue;
        const QRectF band = rect.adjusted(-kOutset, -kOutset, kOutset, kOutset);
        bounds = bounds.isNull() ? band : bounds.united(band);
    }
    if (bounds.isNull()) {
        hide();
        return;
    }
    // The extra pixel on each side leaves room for the outline, which is centred on the band's
    // edge. A line at (10, 20) sized 50 by 16 gives a band at (8, 18) sized 54 by 20, a widget at
    // (7, 17) sized 56 by 22, and a stored rectangle starting at (1, 1).
    const QRect area = bounds.toAlignedRect().adjusted(-1, -1, 1, 1);
    for (const QRectF& rect : lineRects)
        if (!rect.isEmpty()) rects_.append(rect.adjusted(-kOutset, -kOutset, kOutset, kOutset).translated(-area.topLeft()));
    dark_ = dark;
    setGeometry(area);
    raise();
    show();
    update();
    hideTimer_.start();
}

QList<QRectF> MarkdownFindIndicator::shownRects() const {
    QList<QRectF> shown;
    if (!isVisible()) return shown;
    for (const QRectF& rect : rects_) shown.append(rect.translated(pos()));
    return shown;
}

QList<QRectF> MarkdownFindIndicator::lineRects(const QTextDocument& document, markdown::TextRange range, QPointF offset) {
    QList<QRectF> rects;
    auto* layout = document.documentLayout();
    const qsizetype end = range.end();
    for (QTextBlock block = document.findBlock(int(range.location)); block.isValid(); block = block.next()) {
        const qsizetype blockStart = block.position();
        // The end is exclusive, so a block starting there is untouched, unless the range is empty
        // and the caret sits at that block's start.
        if (blockStart > end || (blockStart == end && range.length > 0)) break;
        const QTextLayout* text = block.layout();
        if (!text || text->lineCount() == 0) continue;
        // Line geometry is in the block layout's own coordinates; the block's bounding rectangle places it
        // in the document (table cells included).
        const QPointF origin =
            layout->blockBoundingRect(block).topLeft() - text->boundingRect().topLeft() + offset;
        for (int i = 0; i < text->lineCount(); ++i) {
            const QTextLine line = text->lineAt(i);
            const qsizetype lineStart = blockStart + line.textStart();
            const qsizetype lineEnd = lineStart + line.textLength();
            const qsizetype from = std::max(range.location, lineStart);
            const qsizetype to = std::min(end, lineEnd);
            if (range.length > 0 ? from >= to : (range.location < lineStart || range.location > lineEnd)) continue;
            const double x1 = line.cursorToX(int(from - blockStart));
            const double x2 = line.cursorToX(int(std::max(from, to) - blockStart));
            // In right-to-left text x2 can lie left of x1. The minimum width of 1 keeps a caret's
            // rectangle from being empty, which showOver would skip.
            rects.append(QRectF(origin.x() + std::min(x1, x2), origin.y() + line.y(), std::max(std::abs(x2 - x1), 1.0),
                                line.height()));
        }
    }
    return rects;
}

void MarkdownFindIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath band;
    // Padded bands of neighbouring lines overlap, and the default odd-even rule would leave those
    // overlaps unfilled.
    band.setFillRule(Qt::WindingFill);
    for (const QRectF& rect : rects_) band.addRoundedRect(rect, kRadius, kRadius);
    // The find highlight's yellow, translucent so that the text under it reads on.
    painter.fillPath(band, dark_ ? QColor(255, 214, 10, 120) : QColor(255, 221, 0, 110));
    painter.setPen(QPen(dark_ ? QColor(255, 214, 10, 200) : QColor(214, 170, 0, 200), 1));
    // Simplifying merges the overlapping bands, so the outline follows their joint edge instead of
    // crossing the text between lines.
    painter.drawPath(band.simplified());
}

}  // namespace tessaril::ui::editor
