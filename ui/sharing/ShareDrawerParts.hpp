#pragma once

// Small pieces the detail drawer's files share: the caption and colour helpers, the tab headers and empty
// states, the contents list and its tree walks. Main thread only.

#include <QColor>
#include <QString>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/kit/LineLimitedText.hpp"
#include "vault/sharing/ShareRecords.hpp"

#include <QFont>
#include <QLabel>
#include <QWidget>

class QAbstractButton;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace tessaril::ui {

class SharePackageDrawer;

namespace share_drawer {

// The system green and orange, as the other pages use them.
inline const QColor shareGreen(52, 199, 89);
inline const QColor shareOrange(255, 149, 0);

using ui::LineLimitedText;

QLabel* caption(const QString& text, QWidget* parent);
void colour(QWidget* widget, const QColor& color);
// One line of text at `pointSize` that, when it is too wide, first shrinks down to 0.85 of that size and
// only then ends in an ellipsis.
class ShrinkingLineLabel : public QLabel {
public:
    ShrinkingLineLabel(double pointSize, QWidget* parent);
    // The font and the text as drawn at the current width.
    QFont shownFont() const;
    QString shownText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double pointSize_;
};

// A tab's header: the note on the left (11 points, secondary, in `noteWeight`, at most two lines), the
// compact secondary button with the "arrow.clockwise" symbol on the right, 48 points high, a divider under it.
QAbstractButton* addTabHeader(QVBoxLayout* layout, QWidget* page, const QString& note, QFont::Weight noteWeight,
                              const QString& buttonTitle, const QString& tooltip, const char* buttonName);
// An empty state: a title and a line under it, 28 points from the top, under the symbol when one is named.
QLabel* emptyState(const QString& title, const QString& description, const char* name, QWidget* parent,
                   const char* symbol = nullptr);
// The contents list of the drawer (one folder at a time, rows painted by its delegate).
QTreeWidget* makeContentsTree(SharePackageDrawer* drawer, QWidget* parent);
// Whether the click just released on `item` of that list fell on a folder row's open button (its artwork,
// name and chevron).
bool contentsClickOpensFolder(QTreeWidget* tree, QTreeWidgetItem* item);

}  // namespace share_drawer
}  // namespace tessaril::ui
