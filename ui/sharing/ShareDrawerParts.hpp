#pragma once

// Small pieces the detail drawer's files share: the caption and colour helpers, the tab headers and empty
// states, the contents list and its tree walks. Main thread only.

#include <QColor>
#include <QString>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vault/sharing/ShareRecords.hpp"

#include <QFont>
#include <QWidget>

class QAbstractButton;
class QLabel;
class QTreeWidget;
class QVBoxLayout;

namespace tessaril::ui {

class SharePackageDrawer;

namespace share_drawer {

inline const QColor shareOrange(230, 126, 34);

// Text wrapped at word breaks over at most `maximumLines` lines (0: as many as it needs); the last line
// shown ends in an ellipsis when text is left over. Its height follows its width.
class LineLimitedText final : public QWidget {
public:
    LineLimitedText(const QFont& font, const QColor& color, int maximumLines, QWidget* parent);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    int maximumLines() const { return maximumLines_; }
    const QColor& color() const { return color_; }
    // The lines as drawn at `width`, the last one elided when the text did not fit.
    QStringList shownLines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor color_;
    int maximumLines_;
};

QLabel* caption(const QString& text, QWidget* parent);
void colour(QWidget* widget, const QColor& color);
// A tab's header: the note on the left (11 points, secondary, in `noteWeight`, at most two lines), the
// compact secondary button with the "arrow.clockwise" symbol on the right, 48 points high, a divider under it.
QAbstractButton* addTabHeader(QVBoxLayout* layout, QWidget* page, const QString& note, QFont::Weight noteWeight,
                              const QString& buttonTitle, const QString& tooltip, const char* buttonName);
// An empty state: a title and a line under it, 28 points from the top, under the symbol when one is named.
QLabel* emptyState(const QString& title, const QString& description, const char* name, QWidget* parent,
                   const char* symbol = nullptr);
// The contents list of the drawer (one folder at a time, rows painted by its delegate).
QTreeWidget* makeContentsTree(SharePackageDrawer* drawer, QWidget* parent);

}  // namespace share_drawer
}  // namespace tessaril::ui
