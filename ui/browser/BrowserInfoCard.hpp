#pragma once

// Information cards: a small floating panel with the facts of one file or folder, placed beside its item's
// rectangle (right, left, below or above, whichever overlaps the cards already open least) with an arrow
// pointing at the item. A folder's card shows the size the vault keeps and refreshes it while open.

#include <QWidget>

class QLabel;

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/browser/BrowserValues.hpp"

namespace tessaril {
class AppShellState;
}

namespace tessaril::ui::browser {

namespace BrowserInfoPlacement {
enum class Side { left, right, top, bottom };
struct Result {
    QRectF frame;
    Side side = Side::right;
    bool operator==(const Result&) const = default;
};
std::optional<Result> place(const QRectF& anchor, const std::vector<QRectF>& placed, QSizeF size, const QRectF& page);
}  // namespace BrowserInfoPlacement

// The closed arrow from near the anchor to a 16 pt base on the card's facing edge.
QPolygonF browserInfoArrow(const QRectF& anchor, const BrowserInfoPlacement::Result& placement);

// "inbox" → "/", "inbox/Reports/a.pdf" → "/Reports/a.pdf".
QString browserLocationText(const std::string& managedPath);

// The card of one target: a child of the page, in page coordinates; paints its arrow too, so it covers the
// union of the card and the arrow.
class BrowserInfoCard : public QWidget {
    Q_OBJECT
public:
    BrowserInfoCard(AppShellState& shell, BrowserInfoTarget target, QWidget* parent);
    const BrowserInfoTarget& target() const { return target_; }
    // Places the card for an anchor (page coordinates); hides it when there is no room.
    void place(const QRectF& anchor, const std::optional<BrowserInfoPlacement::Result>& placement);
    // The card's frame in page coordinates; nothing while it is not placed.
    std::optional<QRectF> frame() const {  // test seam
        return placement_ ? std::optional<QRectF>(placement_->frame) : std::nullopt;
    }
    // Gives the card a close button in its top right corner ("browser.info.close").
    void setCloseAction(std::function<void()> action);
    // The fact rows (label, value) as shown.
    std::vector<std::pair<QString, QString>> rows() const;
    bool isRefreshingFolderSize() const { return isRefreshingFolderSize_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppShellState& shell_;
    BrowserInfoTarget target_;
    QRectF anchor_;
    std::optional<BrowserInfoPlacement::Result> placement_;
    bool isRefreshingFolderSize_ = false;
    QWidget* closeButton_ = nullptr;
    QString closeIconKey_;  // the tint and pixel ratio the close symbol was last drawn for
    void tintCloseButton();
    void showRefreshState();
    void showValues();
    QWidget* content_ = nullptr;
    QLabel* nameLabel_ = nullptr;
    QWidget* divider_ = nullptr;
    std::vector<QLabel*> titleLabels_, valueLabels_;
    QLabel* sizeNote_ = nullptr;
    QWidget* refreshIndicator_ = nullptr;
};

}  // namespace tessaril::ui::browser
