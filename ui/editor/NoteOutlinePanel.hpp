#pragma once

#include <QFrame>
#include <QList>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "markdown/model/MarkdownOutline.hpp"

class QLabel;
class QListWidget;

// The note editor's outline: one scrolled column of the title "大纲", the empty text when there are no
// headings, and one row per heading (its title, or the untitled text when it has none, indented 14 + 16 per
// level below the first, at most eight levels), the heading chosen last in the accent colour. The title and
// the empty text scroll with the rows. The page owns the entries and the mark; the panel only shows them and
// reports a chosen heading by its anchor. Main thread only.
namespace tessaril::ui::editor {

class NoteOutlinePanel : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 33;
    static int indentation(int level);

    explicit NoteOutlinePanel(QWidget* parent = nullptr);
    void setEntries(const QList<markdown::MarkdownOutlineEntry>& entries);
    void setSelectedHeading(std::optional<QString> anchor);
    const std::optional<QString>& selectedHeading() const { return selected_; }  // test seam
    // The rows: as tall as all of them, inside the scrolled column (it paints only the rows in view).
    QListWidget* list() const { return list_; }  // test seam
    // The texts looked up again and the colours resolved again (language or appearance changed).
    void refresh();

signals:
    void headingChosen(const QString& anchor);

private:
    QLabel* title_ = nullptr;
    QLabel* empty_ = nullptr;
    QListWidget* list_ = nullptr;
    QList<markdown::MarkdownOutlineEntry> entries_;
    std::optional<QString> selected_;
};

// The edge between the outline and the editor: a 1-point line in a 9-point drag zone. A drag of more than
// 2 points sets the width from the stored width at its start plus the horizontal movement, within
// 150 … 420, stored at once through `setWidth`.
class NoteOutlineResizeHandle : public QFrame {
    Q_OBJECT
public:
    NoteOutlineResizeHandle(std::function<double()> storedWidth, std::function<void(double)> setWidth, QWidget* parent = nullptr);
    // Lies over the centre of `edge`, the 1-point place the row keeps for the line, and follows it; the
    // 9-point zone reaches over the panel and the editor beside it. `edge` has the handle's parent.
    void follow(QWidget* edge);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::function<double()> storedWidth_;
    std::function<void(double)> setWidth_;
    double pressX_ = 0;
    std::optional<double> dragStart_;
    QWidget* edge_ = nullptr;
};

}  // namespace tessaril::ui::editor
