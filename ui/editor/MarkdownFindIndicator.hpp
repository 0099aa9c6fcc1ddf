#pragma once

#include <QList>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include "markdown/model/AttributedText.hpp"

class QTextDocument;

// The brief highlight over a text the view has just moved to (a heading of the outline, a footnote): a
// rounded yellow band behind each line of the range, drawn over the text in a translucent fill so the
// text stays readable, gone after a moment or as soon as the text scrolls. It takes no input.
namespace tessaril::ui::editor {

class MarkdownFindIndicator final : public QWidget {
public:
    static constexpr int kShownMilliseconds = 1000;

    explicit MarkdownFindIndicator(QWidget* viewport);

    // Shows the band over `lineRects` (viewport coordinates) in the given appearance, hiding itself later.
    void showOver(const QList<QRectF>& lineRects, bool dark);
    // The band's rectangles, in viewport coordinates (empty while hidden).
    QList<QRectF> shownRects() const;  // test seam

    // One rectangle per laid-out line that the range touches: from its first to its last character on that
    // line, in viewport coordinates (the document offset added). An empty range gives the caret's line.
    static QList<QRectF> lineRects(const QTextDocument& document, markdown::TextRange range, QPointF offset);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<QRectF> rects_;  // in the widget's own coordinates
    bool dark_ = false;
    QTimer hideTimer_;
};

}  // namespace tessaril::ui::editor
