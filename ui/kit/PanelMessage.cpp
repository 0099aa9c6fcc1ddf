#include "ui/kit/PanelMessage.hpp"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

#include <algorithm>
#include <vector>

namespace tessaril::ui {

void setPanelMessage(QFileDialog& panel, const QString& message) {
    auto* grid = qobject_cast<QGridLayout*>(panel.layout());
    if (!grid) {
        // A panel without the toolkit's own grid (the desktop's panel) has only its captions to say it.
        panel.setLabelText(QFileDialog::LookIn, message);
        return;
    }
    auto* label = new QLabel(message, &panel);
    label->setObjectName("panel.message");
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // Every item of the grid moves one row down, with its row's stretch; the message takes the first row
    // across all columns.
    struct Placed {
        QLayoutItem* item;
        int row, column, rowSpan, columnSpan;
    };
    std::vector<Placed> placed;
    int columns = 1;
    while (grid->count() > 0) {
        Placed entry{};
        grid->getItemPosition(0, &entry.row, &entry.column, &entry.rowSpan, &entry.columnSpan);
        entry.item = grid->takeAt(0);
        columns = std::max(columns, entry.column + std::max(entry.columnSpan, 1));
        placed.push_back(entry);
    }
    for (int row = grid->rowCount() - 1; row >= 0; --row) grid->setRowStretch(row + 1, grid->rowStretch(row));
    grid->setRowStretch(0, 0);
    grid->addWidget(label, 0, 0, 1, columns);
    for (const auto& entry : placed) grid->addItem(entry.item, entry.row + 1, entry.column, entry.rowSpan, entry.columnSpan);
}

}  // namespace tessaril::ui
