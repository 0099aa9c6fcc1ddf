#pragma once

#include <QAbstractButton>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vault/Records.hpp"

class QLabel;
class QPainter;
class QRectF;

// Pieces the tag and link sheets share: the looked-up texts, the 32-point check row of the tag lists, their
// list and its filter. Main thread only.
namespace tessaril::ui {

// Looked up in the current language; `sheetTemplate` fills "{0}", "{1}", ... with the arguments.
QString sheetText(const char* key);
QString sheetTemplate(const char* key, const std::vector<std::string>& arguments);

// A tag row: a check symbol ("checkmark.square.fill", "minus.square.fill" or "square") in a 22-point column,
// the name on one line, a flexible space and an optional trailing text (usage or file count) at 11 points.
// The whole row takes clicks; it is drawn at 0.45 while disabled. The trailing text's tooltip shows below that
// text while the pointer is over it, not over the rest of the row.
class TagCheckRow final : public QAbstractButton {
    Q_OBJECT
public:
    explicit TagCheckRow(QWidget* parent = nullptr);
    void setSymbol(const std::string& symbol, bool accented);
    const std::string& symbol() const { return symbol_; }  // test seam
    void setTrailing(const QString& text, const QString& tooltip = {});
    const QString& trailing() const { return trailing_; }  // test seam
    // Where the trailing text is drawn (empty without one).
    QRect trailingRect() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void followPointer(const QPoint& position);
    std::string symbol_ = "square";
    bool accented_ = false;
    QString trailing_;
    QString trailingTooltip_;
};

// Whether a tag name belongs to the list filtered by `search`: every name for an empty search, else a
// case-insensitive containment of the untrimmed search text (accents count).
bool tagMatchesSearch(const std::string& name, const std::string& search);

class VisibleRowList;
// The scrolled list of tag rows ("<prefix>.list", its rows in "<prefix>.rows"): 32-point rows 2 apart, 12
// points inside a faint rounded fill; only the rows in and near view are made. It takes the keyboard and is
// named `accessibleName`.
VisibleRowList* makeTagRowList(const QString& prefix, const QString& accessibleName, QWidget* parent);
// The faint panel behind such a list ("<prefix>.panel"): continuous corners of 8, cut out of the sheet's chrome.
// Put the panel in the sheet's layout in place of the list.
QWidget* makeTagListPanel(VisibleRowList* list, const QString& prefix, QWidget* parent);

// Which of a sheet's tags its row list shows. A new search, a new load or the end below the rows (the spinner
// or the empty text) showing or hiding lists the rows again; any other refresh only marks the rows made.
class TagRowListing {
public:
    using Mark = std::function<void(TagCheckRow*, const VaultTag&)>;
    // The loaded tags are new: the next refresh lists the rows again from the top.
    void reset() { listed_.reset(); }
    void refresh(VisibleRowList& list, const std::vector<VaultTag>& tags, const std::string& search, bool isLoading,
                 QWidget& spinner, QLabel& empty, const Mark& mark);
    // The index into the tags of the row at `row` of the list.
    std::size_t tagIndex(int row) const { return shown_[static_cast<std::size_t>(row)]; }

private:
    struct Listed {
        std::string search;
        bool endShown = false;
    };
    std::vector<std::size_t> shown_;
    std::optional<Listed> listed_;
};

// The pickers' folder artwork in a 32 × 32 frame: the desktop theme's folder icon (read once per process)
// fitted within 32 × 28 and enlarged by 1.25 about its centre; the bundled folder symbol where the theme has
// none. Drawn at `opacity`.
void paintPickerFolderArtwork(QPainter& painter, const QRectF& frame, double opacity = 1.0);

}  // namespace tessaril::ui
