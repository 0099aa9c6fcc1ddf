#pragma once

#include <QSplitter>

// The diagram editor's two panes side by side, source on the left and preview on the right. The divider is
// invisible but can be dragged; it starts at 40 % of the width on the first layout and stays between 28 %
// and 65 %. Main thread only.
namespace tessaril::ui::editor {

class MarkdownMermaidSplitView final : public QSplitter {
    Q_OBJECT
public:
    explicit MarkdownMermaidSplitView(QWidget* parent = nullptr);

    static constexpr double initialFraction = 0.4;
    static constexpr double smallestFraction = 0.28;
    static constexpr double largestFraction = 0.65;

    bool positioned() const { return positioned_; }  // test seam
    // The divider's position (the left pane's width) kept within the allowed range of the current width.
    int allowedPosition(int position) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    QSplitterHandle* createHandle() override;

private:
    void keepWithinRange(int position, int index);

    bool positioned_ = false;
};

}  // namespace tessaril::ui::editor
