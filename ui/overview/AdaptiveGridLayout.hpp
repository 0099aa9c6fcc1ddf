#pragma once

#include <QLayout>

#include <vector>

// A grid whose column count follows its width: as many columns of at least `minimumColumnWidth` as fit,
// sharing the width equally, items placed in order row by row; each row is as high as its tallest item.
namespace tessaril::ui {

class AdaptiveGridLayout final : public QLayout {
public:
    AdaptiveGridLayout(int minimumColumnWidth, int columnSpacing, int rowSpacing, QWidget* parent = nullptr);
    ~AdaptiveGridLayout() override;

    // Columns at a width: at least 1, (width + spacing) / (minimum + spacing); or the fixed count when set.
    int columnsForWidth(int width) const;
    // A fixed number of columns instead of the adaptive count (0: adaptive).
    void setFixedColumns(int columns) { fixedColumns_ = columns; }

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }

private:
    int arrange(const QRect& rect, bool apply) const;

    int minimumColumnWidth_;
    int columnSpacing_;
    int rowSpacing_;
    int fixedColumns_ = 0;
    std::vector<QLayoutItem*> items_;
};

}  // namespace tessaril::ui
