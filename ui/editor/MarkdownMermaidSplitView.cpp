/*
 * Places the divider once, then pulls it back into range through the splitterMoved signal whenever
 * a move leaves it outside; later resizes are left to QSplitter.
 */
#include "ui/editor/MarkdownMermaidSplitView.hpp"

#include <QResizeEvent>

#include <cmath>

namespace tessaril::ui::editor {

namespace {

// A handle that keeps its grip and cursor but draws nothing.
class InvisibleHandle final : public QSplitterHandle {
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void paintEvent(QPaintEvent*) override {}
};

}  // namespace

MarkdownMermaidSplitView::MarkdownMermaidSplitView(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {
    setObjectName(QStringLiteral("markdown.diagram.split"));
    setChildrenCollapsible(false);
    setHandleWidth(1);
    connect(this, &QSplitter::splitterMoved, this, &MarkdownMermaidSplitView::keepWithinRange);
}

QSplitterHandle* MarkdownMermaidSplitView::createHandle() { return new InvisibleHandle(orientation(), this); }

int MarkdownMermaidSplitView::allowedPosition(int position) const {
    // Rounds inwards: a width of 101 allows 29 to 65. At width 1 the bounds cross (1 and 0), and
    // std::clamp needs low <= high, so the lower one wins.
    const double w = width();
    const int lo = int(std::ceil(smallestFraction * w)), hi = int(std::floor(largestFraction * w));
    return std::clamp(position, lo, std::max(lo, hi));
}

void MarkdownMermaidSplitView::keepWithinRange(int position, int index) {
    if (index != 1) return;
    const int allowed = allowedPosition(position);
    // moveSplitter emits splitterMoved again and re-enters this slot; the comparison ends that
    // once the position is allowed.
    if (allowed != position) moveSplitter(allowed, 1);
}

void MarkdownMermaidSplitView::resizeEvent(QResizeEvent* event) {
    QSplitter::resizeEvent(event);
    // Until two panes and a width exist, the flag stays unset and a later resize tries again.
    if (positioned_ || width() <= 0 || count() != 2) return;
    positioned_ = true;
    const int left = int(std::round(initialFraction * width()));
    setSizes({left, std::max(width() - left - handleWidth(), 1)});
}

}  // namespace tessaril::ui::editor
