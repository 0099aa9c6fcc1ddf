#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

// The hover-to-size, click-to-insert field of the table popover: 8 x 8 rounded squares (22 points, pitch 25,
// 197 x 197 in all); the squares from the top-left corner to the one under the pointer light up, also under a
// pointer already resting there when the field appears. Leaving the field keeps the last size. Main thread.
namespace tessaril::ui::editor {

class MarkdownTableSizeGrid final : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownTableSizeGrid(QWidget* parent = nullptr);

    int rows() const { return rows_; }  // test seam
    int columns() const { return columns_; }  // test seam
    void setSize(int rows, int columns);  // test seam
    // The size (rows, columns) at a point of the field, 1 ... 8 each; none outside it.
    std::optional<std::pair<int, int>> gridSize(QPointF point) const;
    std::function<void(int, int)> onSelect;
    std::function<void(int, int)> onInsert;

    QSize sizeHint() const override { return {197, 197}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void updateHover(QPointF point);
    int rows_ = 3;
    int columns_ = 3;
};

}  // namespace tessaril::ui::editor
