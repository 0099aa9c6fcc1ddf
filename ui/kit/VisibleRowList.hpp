#pragma once

#include <QMargins>
#include <QScrollArea>

#include <functional>
#include <map>
#include <optional>
#include <vector>

// A scroll area over rows of one height in which only the rows in and near the visible part exist as
// widgets: they are made as they scroll into view and dropped as they leave it, so a list of any length opens
// and scrolls at the cost of a screenful. The owner says how many rows there are and makes the widget of a
// row on request; after a change of state it has the existing rows made again, without listing anything anew.
// Keyboard focus walks the made rows in their order, the list scrolls to the row that takes the focus, and a
// focused row that is made again gets the focus back. Main thread only.
namespace tessaril::ui {

class VisibleRowList final : public QScrollArea {
    Q_OBJECT
public:
    struct Metrics {
        int rowHeight = 28;
        qreal spacing = 2;        // between rows; a fraction accumulates, each row's top rounded
        QMargins padding;         // around the rows, inside the scrolled content
        int rowsBeyondView = 6;   // made above and below the visible part, for smooth scrolling
    };

    explicit VisibleRowList(Metrics metrics, QWidget* parent = nullptr);

    // Makes the widget of row `index` as a child of `parent`; it is placed and shown by the list.
    std::function<QWidget*(int index, QWidget* parent)> makeRow;

    // A new list of `count` rows, every row made afresh; the list starts at the top unless `keepPlace`, which
    // also gives a focus inside a row back to the row of the same index.
    void setRowCount(int count, bool keepPlace);
    // Makes the rows that exist again (their state changed), keeping the place.
    void remakeRows();
    int rowCount() const { return count_; }  // test seam
    // The widget of a row; null when the row lies outside the part of the list that is made.
    QWidget* row(int index) const;  // test seam
    // The made rows in their order.
    std::vector<QWidget*> madeRows() const;
    // Scrolls the least distance that shows the whole row.
    void scrollToRow(int index);
    // A widget laid out below the last row at the full width (an empty-list text, a spinner); the list owns it.
    // Whether it is hidden counts from the next setRowCount.
    void setFooter(QWidget* footer);
    QWidget* footer() const { return footer_; }
    // The scrolled widget that holds the rows.
    QWidget* content() const { return content_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Where the focus is among the made rows: a row index and the place among its Tab stops.
    using FocusSpot = std::optional<std::pair<int, std::size_t>>;
    FocusSpot focusSpot() const;
    void restoreFocus(const FocusSpot& spot);
    void placeRows();
    void retire(QWidget* row);
    void orderFocus();
    int rowTop(int index) const { return metrics_.padding.top() + qRound(index * (metrics_.rowHeight + metrics_.spacing)); }
    int contentHeight() const;

    Metrics metrics_;
    QWidget* content_;
    QWidget* footer_ = nullptr;
    int count_ = 0;
    bool restoringFocus_ = false;
    std::map<int, QWidget*> made_;  // row index → its widget, for the made part only
};

}  // namespace tessaril::ui
