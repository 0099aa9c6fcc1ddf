#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/sharing/ShareCreationChoices.hpp"
#include "vault/sharing/ShareRecords.hpp"

class QLabel;
class QLineEdit;

namespace tessaril {
class AppShellState;
}

// The create dialog's content browser (objectName "shares.create.browser"): the vault one folder at a time
// as a painted list (an up row inside subfolders, one row per folder or file with a three-state checkbox over
// its picture, or an empty state), the folder's title above it. It edits the dialog's chosen paths and
// unticked automatic images through ShareCreationChoices and says so with `edited`; the dialog's search field
// filters the folder's entries. Main thread only; thumbnails are read and decoded on the thread pool.
namespace tessaril::ui {

class ShareCreationBrowserModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum class RowKind { up, choice, empty };
    enum Role {
        kindRole = Qt::UserRole + 1,
        pathRole,
        nameRole,
        isDirectoryRole,
        checkStateRole,  // ChoiceCheckState as int
        automaticRole,
        pictureRole,     // QImage: the file's thumbnail, once loaded
        canOpenRole,     // a folder that may be opened (at most 32 components)
        searchingRole,   // the empty state of a search
    };

    explicit ShareCreationBrowserModel(ShareCreationChoices& choices, QObject* parent = nullptr);
    // Lists the current folder again: rows that stay keep their place and only repaint; a different list resets.
    void refresh();
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    RowKind kindAt(int row) const;
    const ShareCreationChoice* choiceAt(int row) const;
    int rowOf(const std::string& path) const;

private:
    struct Row {
        RowKind kind;
        ShareCreationChoice choice;
    };
    void requestPicture(const std::string& itemID) const;
    ShareCreationChoices& choices_;
    std::vector<Row> rows_;
    mutable std::map<std::string, QImage> pictures_;  // by item id; a null image while loading or missing
};

class ShareCreationBrowserDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int rowHeight = 47;
    static constexpr qreal rowSpacing = 2.4;  // between two rows of the stack
    static constexpr int emptyHeight = 150;
    // The points row `row` of `rows` spans in the list: its own height and the gap to the next, rounded where
    // the stack places them, so row n starts at n × 49.4 however long the list; the last row has no gap below.
    static int rowSpan(int row, int rows, int height);
    // The checkbox button of a row: the 60 × 42 picture at the leading edge.
    static QRect pictureRect(const QRect& row);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class ShareCreationContentBrowser final : public QWidget {
    Q_OBJECT
public:
    ShareCreationContentBrowser(AppShellState& shell, std::set<std::string>& selectedPaths,
                                std::set<std::string>& excludedAutoPaths, QLineEdit* searchField, QWidget* parent = nullptr);
    void setPreview(const std::vector<SharePackageNode>& roots);
    ShareCreationChoices& choices() { return choices_; }  // test seam
    QListView* list() const { return list_; }  // test seam
    ShareCreationBrowserModel* model() const { return model_; }  // test seam
    // The row of a path in the list's viewport; empty when it is not listed.
    QRect rowRect(const std::string& path) const;  // test seam
    // A click at a point of the list's viewport, as the mouse gives it.
    void activate(const QPoint& at);
    // The context menu of a row (the only item: share an automatic image as a top-level item); null when the
    // row has none.
    class QMenu* contextMenuFor(const std::string& path, QWidget* parent);
    // Reads the state again after the sets changed outside.
    void refresh();  // test seam

signals:
    // The chosen paths or the unticked automatic images changed.
    void edited();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void listsChanged();
    void navigated();
    AppShellState& shell_;
    ShareCreationChoices choices_;
    QLineEdit* search_;
    QLabel* title_;
    QListView* list_;
    ShareCreationBrowserModel* model_;
};

}  // namespace tessaril::ui
