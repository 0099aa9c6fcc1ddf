// The drawer's review and history tabs: the rows of the files waiting for review, kept by node id, and the
// painted access history.

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/sharing/ShareViews.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/DestructiveMenuItems.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/sharing/ShareAccessHistoryList.hpp"
#include "ui/sharing/ShareDrawerParts.hpp"
#include "ui/sharing/ShareNodePictures.hpp"
#include "ui/sharing/ShareNodeTiles.hpp"
#include "ui/sharing/ShareText.hpp"

namespace tessaril::ui {
using namespace palette;
using namespace share_drawer;
using share_text::filled;
using share_text::qtext;

// Builds the row's widgets and connections and hands back the changing parts through `row`; the
// texts, size and artwork stay blank until updateReviews fills them. The widget is a child of
// reviews_ from the start but takes its place in the layout only when updateReviews orders the
// rows.
QWidget* SharePackageDrawer::makeReviewRow(const SharePendingReviewEntry& entry, ReviewRow& row) {
    auto* widget = new QWidget(reviews_);
    widget->setObjectName(QString::fromStdString("shares.review." + entry.review.nodeID));
    // 56 points of row and the 4 to the next one, which a linked image's guide runs through.
    widget->setMinimumHeight(SharePendingLeading::rowHeight);
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(12, 0, 12, 0);
    line->setSpacing(8);
    auto* leading = new SharePendingLeading(widget);
    leading->setObjectName("shares.review.leading");
    line->addWidget(leading);
    row.leading = leading;
    // The path (two lines at most) over the reason, in orange and smaller.
    auto* texts = new QWidget(widget);
    texts->setObjectName("shares.review.texts");
    auto* stack = new QVBoxLayout(texts);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(3);
    auto* path = new LineLimitedText(uiFont(11), primaryText(), 2, texts);
    path->setObjectName("shares.review.path");
    stack->addWidget(path);
    auto* reason = new QLabel(texts);
    reason->setObjectName("shares.review.reason");
    reason->setFont(uiFont(10));
    colour(reason, palette::orange());
    stack->addWidget(reason);
    line->addWidget(texts, 1, Qt::AlignVCenter);
    line->addSpacing(4);
    auto* size = new QLabel(widget);
    size->setObjectName("shares.review.size");
    size->setFont(uiFont(10));
    colour(size, tertiaryText());
    line->addWidget(size);
    row.size = size;
    // The handlers below capture this copy, since the entry is a local of updateReviews and is
    // gone by the time a button is clicked. They hold the id, not the node: quickLookNode and
    // removeNode look it up at the click and do nothing when it has left the tree.
    const auto id = entry.review.nodeID;
    auto* look = new QToolButton(widget);
    look->setObjectName("shares.review.quickLook");
    look->setAutoRaise(true);
    look->setFixedSize(25, 25);
    look->setIcon(QIcon(Symbols::pixmap("eye", 13, secondaryText(), 2.0)));
    look->setAccessibleName(qtext("快速预览当前文件"));
    attachTooltip(look, qtext("快速预览当前文件"), TooltipPlacement::bottom);
    connect(look, &QToolButton::clicked, this, [this, id] { quickLookNode(id); });
    line->addWidget(look);
    auto* more = new QToolButton(widget);
    more->setObjectName("shares.review.actions");
    more->setAutoRaise(true);
    more->setFixedSize(27, 27);
    more->setPopupMode(QToolButton::InstantPopup);
    more->setStyleSheet("QToolButton::menu-indicator { image: none; }");
    more->setIcon(QIcon(Symbols::pixmap("ellipsis.circle", 13, secondaryText(), 2.0)));
    more->setAccessibleName(qtext("待确认文件操作"));
    attachTooltip(more, qtext("待确认文件操作"), TooltipPlacement::bottom);
    auto* menu = new QMenu(more);
    menu->setObjectName("shares.review.menu");
    auto* approve = menu->addAction(qtext("分享当前版本"));
    approve->setObjectName("shares.review.approveCurrent");
    connect(approve, &QAction::triggered, this, [this, id] {
        // False stands for this version alone; the automatic choice below passes true, and only
        // after askAutoApproval's question is confirmed.
        if (onApprove) onApprove(id, false);
    });
    auto* automatic = menu->addAction(qtext("以后自动分享此文件的更新"));
    automatic->setObjectName("shares.review.auto");
    connect(automatic, &QAction::triggered, this, [this, id] { askAutoApproval(id); });
    menu->addSeparator();
    auto* remove = menu->addAction(qtext("从分享包移除"));
    remove->setObjectName("shares.review.remove");
    markDestructiveMenuItem(remove);
    connect(remove, &QAction::triggered, this, [this, id] { removeNode(id); });
    more->setMenu(menu);
    line->addWidget(more);
    row.widget = widget;
    row.label = texts;
    row.path = path;
    row.reason = reason;
    return widget;
}

// The review rows are kept by node id: a row whose review did not change stays as it is (its buttons too, so
// a click that is under way is not lost), a changed one gets its new texts, and only new reviews get rows.
void SharePackageDrawer::updateReviews() {
    const auto& reviews = packageReviews_;
    const auto entries = pendingReviewEntries(reviews, package_.roots);
    std::vector<std::string> order;
    std::set<std::string> wanted;
    for (const auto& entry : entries) {
        // A node listed twice gets one row, from its first entry; insert reports false for the
        // second.
        if (!wanted.insert(entry.review.nodeID).second) continue;
        order.push_back(entry.review.nodeID);
        // For an id without a row, operator[] adds an empty one, and its null widget is what marks
        // it as fresh.
        auto& row = reviewRows_[entry.review.nodeID];
        const bool fresh = row.widget == nullptr;
        if (fresh) makeReviewRow(entry, row);
        if (fresh || row.entry.review != entry.review || row.entry.parentID != entry.parentID ||
            row.entry.hasLinkedImages != entry.hasLinkedImages || row.entry.isLastLinkedImage != entry.isLastLinkedImage) {
            row.path->setText(QString::fromStdString(entry.review.virtualPath));
            row.reason->setText(qtext(entry.review.reason.c_str()));
            row.label->setAccessibleName(QString::fromStdString(entry.review.virtualPath) + QLatin1Char(' ') +
                                         qtext(entry.review.reason.c_str()));
            attachTooltip(row.path, QString::fromStdString(entry.review.virtualPath), TooltipPlacement::bottom);
            // Null when the review outlived its node: the size is then blank, the artwork is left
            // alone, and the row is hidden further down.
            const auto* node = shareNodeWithID(entry.review.nodeID, package_.roots);
            row.size->setText(node ? QString::fromStdString(L10n::byteCountString(node->sizeBytes)) : QString());
            if (node) row.leading->setEntry(*node, entry.parentID.has_value(), entry.isLastLinkedImage, entry.hasLinkedImages);
            // A review whose node left the tree draws nothing (it still counts on the tab).
            row.widget->setProperty("nodeFound", node != nullptr);
            // Cleared first, so that a folder, a lost node or a node without a thumbnail file asks
            // for no picture in updateReviewPictures.
            row.picturePath.clear();
            if (node && !node->isDirectory && thumbnailURLForNode)
                if (auto file = thumbnailURLForNode(*node)) row.picturePath = QString::fromStdString(file->string());
        }
        row.entry = entry;
    }
    // Rows whose review is gone. Deleting the widget also takes it out of the layout and destroys
    // its children, the menu included; erase returns the next iterator, as the erased one can no
    // longer be advanced.
    for (auto it = reviewRows_.begin(); it != reviewRows_.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        delete it->second.widget;
        it = reviewRows_.erase(it);
    }
    // The list holds the empty state or the rows, in list order, then a closing stretch.
    auto* layout = static_cast<QVBoxLayout*>(reviews_->layout());
    const bool emptyShown = layout->indexOf(reviewsEmpty_) >= 0;
    if (reviews.empty() != emptyShown) {
        if (reviews.empty()) layout->insertWidget(0, reviewsEmpty_);
        else layout->removeWidget(reviewsEmpty_);
        reviewsEmpty_->setVisible(reviews.empty());
        const int inset = reviews.empty() ? 0 : 8;
        layout->setContentsMargins(0, inset, 0, inset);
    }
    for (const auto& id : order) {
        auto& row = reviewRows_[id];
        row.widget->setVisible(row.widget->property("nodeFound").toBool());
    }
    // Comes before the early return below: a row can have a new picture path while the order stays
    // the same.
    updateReviewPictures();
    // The same ids in the same order mean that the rows are already in place. A fresh row changes
    // the order, so none is left out of the layout here.
    if (order == reviewOrder_) return;
    const int first = reviews.empty() ? 1 : 0;
    // The listed rows come out before any goes back, so that i + first is the final index. When a,
    // b becomes b, c, a was deleted above; removing b leaves the closing stretch, then b goes to 0
    // and c to 1, and the stretch ends up last. Removing c, which was never added, does nothing.
    for (const auto& id : order) layout->removeWidget(reviewRows_[id].widget);
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto* widget = reviewRows_[order[i]].widget;
        layout->insertWidget(static_cast<int>(i) + first, widget);
    }
    reviewOrder_ = order;
}

// Runs on each update and again whenever pictures_ announces an arrival. picture() answers null
// while a file is being read or after it failed to load, and the row then keeps what it shows. The
// pointer is used at once, because a later arrival may drop that picture from the cache.
void SharePackageDrawer::updateReviewPictures() {
    for (auto& [id, row] : reviewRows_) {
        if (row.picturePath.isEmpty()) continue;
        if (const QImage* picture = pictures_->picture(row.picturePath)) row.leading->setThumbnail(*picture);
    }
}

// The model gets the events even when there are none, so the previous package's rows do not stay
// behind the empty state.
void SharePackageDrawer::updateHistory() {
    const auto& events = packageAccessEvents_;
    historyList_->eventModel()->setEvents(events);
    historyEmpty_->setVisible(events.empty());
    historyList_->setVisible(!events.empty());
}

}  // namespace tessaril::ui
