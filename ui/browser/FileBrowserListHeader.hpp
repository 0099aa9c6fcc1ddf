#pragma once

// The titles above the list's columns: the name title taking the free width, then one title per column in
// the rows' widths. Sortable titles are buttons that ask the page to sort by their index (0 is the name,
// k + 1 the k-th column); the sorted one shows the direction's arrow. Main thread only.

#include <QWidget>

#include <optional>
#include <set>
#include <vector>

#include "vault/Records.hpp"

class QHBoxLayout;

namespace tessaril::ui::browser {

class FileBrowserListHeader final : public QWidget {
    Q_OBJECT
public:
    explicit FileBrowserListHeader(QWidget* parent = nullptr);
    // `leading` is the distance from the header's left edge to the rows' left edge.
    void setColumns(const QString& nameTitle, const std::vector<QString>& columns, const std::vector<int>& widths,
                    const std::set<int>& sortableColumns, std::optional<int> selectedColumn,
                    BrowserSortDirection direction, int leading, int trailing);
    // The title cells by header index (tests and screen readers find them as "files.listHeader.<index>").
    QWidget* cell(int index) const;  // test seam

signals:
    void sortRequested(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* row_;
    std::vector<QWidget*> cells_;
};

}  // namespace tessaril::ui::browser
