#pragma once

#include <QPointer>
#include <QWidget>

// The transparent layer over the text view's viewport that draws the block boundary caret. It takes no
// pointer events: the viewport's own mouse handling asks the checkbox and boundary targets first.
namespace tessaril::ui::editor {

class MarkdownNativeTextView;

class MarkdownBoundaryOverlay final : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownBoundaryOverlay(MarkdownNativeTextView* editor);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<MarkdownNativeTextView> editor_;
};

}  // namespace tessaril::ui::editor
