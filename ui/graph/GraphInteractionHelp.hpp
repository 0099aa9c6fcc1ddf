#pragma once

#include <QWidget>

#include <array>
#include <utility>

// The card that lists what can be done on the relationship graph (objectName "links.graph.help"): a title
// and thirteen rows of a gesture and how to perform it, in the interface language at the time it is made.
// 330 points wide, 16 points of padding; the gesture column is 65 points wide in every language. No state.
namespace tessaril::ui::canvas {

class GraphInteractionHelp final : public QWidget {
    Q_OBJECT
public:
    // The string-table keys of the rows, top to bottom: (gesture, explanation).
    static const std::array<std::pair<const char*, const char*>, 13>& rows();
    explicit GraphInteractionHelp(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tessaril::ui::canvas
