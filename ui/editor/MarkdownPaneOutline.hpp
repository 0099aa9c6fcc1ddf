#pragma once

#include <QWidget>

// Rounds a pane of the source panel off: laid over the pane (and kept at its size), it paints the corners
// outside a rounded rectangle in the colour of the card behind the pane, then a 1-point line in the primary
// colour just inside that shape. It takes no clicks, so the pane below works as before. Colours are looked up
// at paint time, so an appearance switch needs only a repaint. Main thread only.
namespace tessaril::ui::editor {

class MarkdownPaneOutline final : public QWidget {
public:
    // Lays itself over `pane` and follows its size; `borderOpacity` is the line's share of the primary colour
    // (0 draws no line, only the rounded corners).
    MarkdownPaneOutline(QWidget* pane, double radius, double borderOpacity);
    double radius() const { return radius_; }  // test seam

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    double radius_;
    double borderOpacity_;
};

}  // namespace tessaril::ui::editor
