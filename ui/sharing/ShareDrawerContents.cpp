// The drawer's contents tab: the package one folder at a time, drops that reorder siblings.

#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVariantAnimation>

#include <algorithm>
#include <functional>
#include <map>

#include "ui/sharing/ShareViews.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/sharing/ShareDrawerParts.hpp"
#include "ui/sharing/ShareNodePictures.hpp"
#include "ui/sharing/ShareNodeTiles.hpp"
#include "ui/sharing/ShareText.hpp"

namespace tessaril::ui {
using namespace palette;
using namespace share_drawer;
namespace {

using share_text::filled;
using share_text::qtext;

constexpr int idRole = SharePackageDrawer::contentsIDRole;
constexpr int upRole = SharePackageDrawer::contentsUpRole;
constexpr int directoryRole = SharePackageDrawer::contentsDirectoryRole;
constexpr int pendingRole = SharePackageDrawer::contentsPendingRole;
constexpr int noteRole = SharePackageDrawer::contentsNoteRole;
constexpr int picturePathRole = SharePackageDrawer::contentsPicturePathRole;
constexpr int pictureRole = SharePackageDrawer::contentsPictureRole;

constexpr int contentsRowHeight = 47;
constexpr double contentsRowPitch = contentsRowHeight + 2.4;  // a row and the gap below it

// The points row `row` of `rows` takes: its 47 and the gap to the next, rounded where the stack places them, so
// row n starts at n × 49.4 however long the list; the last row has no gap below it.
int contentsRowSpan(int row, int rows) {
    const double top = row * contentsRowPitch;
    const double bottom = row + 1 < rows ? top + contentsRowPitch : top + contentsRowHeight;
    return qRound(bottom) - qRound(top);
}
constexpr int contentsLeading = 12;
constexpr int contentsQuickLookWidth = 8 + 26;
constexpr int contentsRemoveWidth = 8 + 28 + 18;

QRectF contentsArtworkRect(const QRect& row) { return {double(row.left() + contentsLeading), row.center().y() - 20.5, 60, 42}; }

// The name column of a row's main part: left edge, room, and the width its name or note takes.
struct ContentsNameColumn {
    int left;
    int room;
    int width;
};

ContentsNameColumn contentsNameColumn(const QRect& r, const QString& name, const QString& note, bool folder) {
    const QRectF artwork = contentsArtworkRect(r);
    const int left = static_cast<int>(artwork.right()) + 8;
    const int room = std::max(0, r.right() - left - (folder ? 18 : 0));
    const QFontMetrics nameMetrics(uiFont(12));
    const QString shown = nameMetrics.elidedText(name, Qt::ElideRight, room);
    const int noteWidth = note.isEmpty() ? 0 : QFontMetrics(uiFont(10, QFont::Medium)).horizontalAdvance(note);
    return {left, room, std::min(std::max(nameMetrics.horizontalAdvance(shown), noteWidth), room)};
}

int contentsChevronLeft(const QRect& r, const ContentsNameColumn& column) {
    return std::min(column.left + column.width + 8, r.right() - 10);
}

// A folder row's open button: its artwork, name column and chevron, not the free space after them.
QRect contentsOpenButtonRect(const QRect& r, const QString& name, const QString& note) {
    const QRectF artwork = contentsArtworkRect(r);
    const int right = contentsChevronLeft(r, contentsNameColumn(r, name, note, true)) + 10;
    return QRect(QPoint(static_cast<int>(artwork.left()), static_cast<int>(artwork.top())),
                 QPoint(right, static_cast<int>(artwork.bottom())));
}

// The rows of the contents list: at least 47 points high with 2.4 between them; the artwork with the mark of
// files waiting below it, the name over its review note and a folder's chevron (column 0), the size (1), a
// file's quick look (2) and the removal (3).
class ShareContentsDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Asked for the share thumbnail of a file row that is painted without its picture.
    std::function<void(const QString& path)> requestPicture;
    // How far a row's content stands from its place while a drop gap is open (points, down is positive).
    std::function<double(const QString& id)> rowShift;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const int column = index.column();
        // The size column is as wide as its longest text and the 8 points before it.
        const int width = column == 1   ? QFontMetrics(uiFont(10)).horizontalAdvance(index.data().toString()) + 8 + 2
                          : column == 2 ? contentsQuickLookWidth
                          : column == 3 ? contentsRemoveWidth
                                        : option.rect.width();
        return {width, contentsRowSpan(index.row(), index.model() ? index.model()->rowCount(index.parent()) : 1)};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Only the content moves aside for a drop gap; the row keeps its place for the drop itself.
        if (rowShift) painter->translate(0, rowShift(index.siblingAtColumn(0).data(idRole).toString()));
        const QRect r(option.rect.topLeft(), QSize(option.rect.width(), contentsRowHeight));  // the row above its gap
        // Rows are plain buttons: no selection or hover fill; the keyboard's row shows a focus ring only.
        if (option.state & QStyle::State_HasFocus && index.column() == 0) {
            painter->setPen(QPen(withOpacity(accent(), 0.8), 1.5));
            painter->drawRoundedRect(QRectF(option.rect).adjusted(2, 2, -2, -2), 6, 6);
        }
        const bool up = index.siblingAtColumn(0).data(upRole).toBool();
        const bool folder = index.siblingAtColumn(0).data(directoryRole).toBool();
        switch (index.column()) {
            case 0: paintMain(painter, r, index, up, folder); break;
            case 1:
                if (!up) {
                    painter->setFont(uiFont(10));
                    painter->setPen(tertiaryText());
                    painter->drawText(r.adjusted(8, 0, 0, 0), Qt::AlignRight | Qt::AlignVCenter, index.data().toString());
                }
                break;
            case 2:
                if (!up && !folder)
                    Symbols::paint(*painter, QRectF(r.left() + 8, r.center().y() - 12.5, 26, 26), "eye", 13, secondaryText(), 2.0);
                break;
            case 3:
                if (!up)
                    Symbols::paint(*painter, QRectF(r.left() + 8, r.center().y() - 13.5, 28, 28), "minus.circle", 15, red(), 2.0);
                break;
            default: break;
        }
        painter->restore();
    }

private:
    void paintMain(QPainter* painter, const QRect& r, const QModelIndex& index, bool up, bool folder) const {
        painter->setFont(uiFont(12));
        painter->setPen(primaryText());
        if (up) {
            const QRectF symbol(r.left() + contentsLeading, r.center().y() - 8, 16, 16);
            Symbols::paint(*painter, symbol, "arrow.uturn.backward", 13, secondaryText(), 2.0);
            painter->drawText(QRect(r.left() + contentsLeading + 22, r.top(), r.width() - contentsLeading - 22, r.height()),
                              Qt::AlignLeft | Qt::AlignVCenter, index.data().toString());
            return;
        }
        const QRectF artwork = contentsArtworkRect(r);
        const QImage picture = index.data(pictureRole).value<QImage>();
        if (picture.isNull() && !folder && requestPicture) {
            const QString path = index.data(picturePathRole).toString();
            if (!path.isEmpty()) requestPicture(path);
        }
        paintShareNodeArtwork(*painter, artwork, folder, picture.isNull() ? nullptr : &picture);
        const int pending = index.data(pendingRole).toInt();
        if (pending >= 1) paintSharePendingBadge(*painter, artwork);
        // The name column, then a folder's chevron right after the name.
        const QString note = pending >= 1 ? index.data(noteRole).toString() : QString();
        const auto column = contentsNameColumn(r, index.data().toString(), note, folder);
        const int left = column.left, room = column.room;
        const QFontMetrics nameMetrics(painter->font());
        const QString name = nameMetrics.elidedText(index.data().toString(), Qt::ElideRight, room);
        const QFont noteFont = uiFont(10, QFont::Medium);
        const int noteHeight = note.isEmpty() ? 0 : QFontMetrics(noteFont).height() + 2;
        const int top = r.center().y() - (nameMetrics.height() + noteHeight) / 2;
        painter->drawText(QRect(left, top, room, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, name);
        if (!note.isEmpty()) {
            painter->setFont(noteFont);
            painter->setPen(shareOrange);
            painter->drawText(QRect(left, top + nameMetrics.height() + 2, room, noteHeight - 2), Qt::AlignLeft | Qt::AlignVCenter,
                              QFontMetrics(noteFont).elidedText(note, Qt::ElideRight, room));
        }
        if (folder) {
            const int chevronLeft = contentsChevronLeft(r, column);
            Symbols::paint(*painter, QRectF(chevronLeft, r.center().y() - 5, 10, 10), "chevron.right", 10, secondaryText(), 2.0);
        }
    }
};

// The contents tree: drags carry the node id as text; a drop on the lower half places after the target. Only
// a row dragged from this list is taken, and only onto a sibling where it would move; an accent line marks the
// gap it would go to.
class ShareContentsTree : public QTreeWidget {
public:
    explicit ShareContentsTree(SharePackageDrawer* drawer, QWidget* parent) : QTreeWidget(parent), drawer_(drawer) {
        setDragEnabled(true);
        setAcceptDrops(true);
        setDropIndicatorShown(false);  // the gap line is drawn here
        setDragDropMode(QAbstractItemView::DragDrop);
        viewport()->setAcceptDrops(true);
        setObjectName("shares.drawer.contents");
        setHeaderHidden(true);
        // Rows span 49 or 50 points so they stand at the stack's fractional pitch; the view keeps each row's
        // height once asked, so scrolling still lays out no rows.
        setUniformRowHeights(false);
        setRootIsDecorated(false);   // one level at a time: no branches to draw
        setIndentation(0);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setMouseTracking(true);
        setFrameShape(QFrame::NoFrame);
        viewport()->setAutoFillBackground(false);
        setViewportMargins(0, 10, 0, 10);
        auto* delegate = new ShareContentsDelegate(this);
        // A read that is under way or known missing is not started again; an arrival fills the rows.
        delegate->requestPicture = [drawer](const QString& path) { drawer->requestContentPicture(path); };
        delegate->rowShift = [this](const QString& id) { return shift(id.toStdString()); };
        setItemDelegate(delegate);
        shiftAnimation_.setDuration(150);
        shiftAnimation_.setEasingCurve(easeOutCurve());
        shiftAnimation_.setStartValue(0.0);
        shiftAnimation_.setEndValue(1.0);
        connect(&shiftAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            shiftProgress_ = value.toDouble();
            viewport()->update();
        });
        // The name part, the size, quick look (files) and removal.
        setColumnCount(4);
        header()->setStretchLastSection(false);
        header()->setSectionResizeMode(0, QHeaderView::Stretch);
        header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
        header()->setSectionResizeMode(2, QHeaderView::Fixed);
        header()->resizeSection(2, contentsQuickLookWidth);
        header()->setSectionResizeMode(3, QHeaderView::Fixed);
        header()->resizeSection(3, contentsRemoveWidth);
    }

    // The rows beside the gap of a drop preview slide half a row apart: the one above it up, the one below it
    // down; the dragged row and every other row stay. Each change of the preview eases there in 0.15 s.
    void previewChanged(const std::optional<ShareOrderDropPreview>& preview) {
        std::map<std::string, double> from;
        for (const auto& [id, offset] : shiftTo_) from[id] = shift(id);
        for (const auto& [id, offset] : shiftFrom_) from[id] = shift(id);
        std::map<std::string, double> to;
        if (preview) {
            const double half = contentsRowHeight * 0.5;
            std::set<std::string> seen;
            for (int i = 0; i < static_cast<int>(preview->siblingIDs.size()); ++i) {
                const auto& id = preview->siblingIDs[i];
                if (!seen.insert(id).second || id == preview->sourceID) continue;  // an id's first place decides
                if (i + 1 == preview->boundaryIndex) to[id] = -half;
                else if (i == preview->boundaryIndex) to[id] = half;
            }
        }
        shiftFrom_ = std::move(from);
        shiftTo_ = std::move(to);
        shiftAnimation_.stop();
        shiftProgress_ = 0;
        shiftAnimation_.start();
        viewport()->update();
    }
    double shift(const std::string& id) const {
        const auto from = shiftFrom_.find(id);
        const auto to = shiftTo_.find(id);
        const double start = from == shiftFrom_.end() ? 0 : from->second;
        const double end = to == shiftTo_.end() ? 0 : to->second;
        return start + (end - start) * shiftProgress_;
    }

protected:
    QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override {
        auto* data = new QMimeData;
        if (!items.isEmpty()) data->setText(items.first()->data(0, idRole).toString());
        return data;
    }
    QStringList mimeTypes() const override { return {"text/plain"}; }
    void startDrag(Qt::DropActions actions) override {
        auto* item = currentItem();
        if (!item || item->data(0, upRole).toBool()) return;
        drawer_->beginContentsDrag(item->data(0, idRole).toString().toStdString());
        QTreeWidget::startDrag(actions);
        drawer_->setOrderDropPreview(std::nullopt);
    }
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (event->mimeData()->hasText()) event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        auto* target = itemAt(event->position().toPoint());
        if (target && target->data(0, upRole).toBool()) target = nullptr;
        const std::string targetID = target ? target->data(0, idRole).toString().toStdString() : std::string();
        // The pointer left the row it was over (for another row or for empty list area): that row's gap goes.
        if (targetID != hoveredRowID_) {
            leaveHoveredRow();
            hoveredRowID_ = targetID;
        }
        if (!target || !validDrop(event->mimeData(), targetID)) {
            // A preview of this row goes; one of another row is left alone.
            const auto& preview = drawer_->orderDropPreview();
            if (preview && preview->targetID == targetID) drawer_->setOrderDropPreview(std::nullopt);
            event->ignore();
            return;
        }
        // Half the row itself decides, not its rectangle with the gap below it; exactly half way is after.
        const QRect row = visualItemRect(target);
        const bool after = event->position().y() - row.top() >= contentsRowHeight * 0.5;
        const auto siblings = drawer_->contentsSiblingIDs();
        const auto& source = *drawer_->draggingNodeID();
        const int s = static_cast<int>(std::find(siblings.begin(), siblings.end(), source) - siblings.begin());
        const int t = static_cast<int>(std::find(siblings.begin(), siblings.end(), targetID) - siblings.begin());
        const int b = after ? t + 1 : t;
        const int size = static_cast<int>(siblings.size());
        // The entry would end at b - 1 coming from above the gap, at b from below it.
        const bool moves = s < size && t < size && (s < b ? b - 1 : b) != s;
        std::optional<ShareOrderDropPreview> preview;
        if (moves) preview = ShareOrderDropPreview{source, targetID, after, b, siblings};
        if (preview != drawer_->orderDropPreview()) drawer_->setOrderDropPreview(preview);
        if (preview) {
            event->setDropAction(Qt::MoveAction);
            event->accept();
        } else {
            event->ignore();
        }
    }
    void dragLeaveEvent(QDragLeaveEvent* event) override {
        leaveHoveredRow();
        hoveredRowID_.clear();
        drawer_->setOrderDropPreview(std::nullopt);
        QTreeWidget::dragLeaveEvent(event);
    }
    void dropEvent(QDropEvent* event) override {
        hoveredRowID_.clear();
        auto* target = itemAt(event->position().toPoint());
        const std::string targetID = target ? target->data(0, idRole).toString().toStdString() : std::string();
        if (!target || target->data(0, upRole).toBool() || !validDrop(event->mimeData(), targetID)) {
            event->ignore();
            return;
        }
        drawer_->handleContentsDrop(event);
        drawer_->clearContentsDrag();
    }
    void paintEvent(QPaintEvent* event) override {
        QTreeWidget::paintEvent(event);
        // A shifted row reaches into its neighbours' space, which a partial repaint would not draw again.
        const bool shifted = std::any_of(shiftFrom_.begin(), shiftFrom_.end(), [](const auto& e) { return e.second != 0; }) ||
                             std::any_of(shiftTo_.begin(), shiftTo_.end(), [](const auto& e) { return e.second != 0; });
        if (shifted && !event->region().contains(viewport()->rect())) viewport()->update();
        const auto& preview = drawer_->orderDropPreview();
        if (!preview) return;
        for (int i = 0; i < topLevelItemCount(); ++i) {
            auto* item = topLevelItem(i);
            if (item->data(0, idRole).toString().toStdString() != preview->targetID) continue;
            const QRect row = visualItemRect(item);
            QPainter painter(viewport());
            const int y = preview->insertAfter ? row.bottom() - 1 : row.top();
            painter.fillRect(QRect(12, y, viewport()->width() - 24, 2), accent());
        }
    }
public:
    // Whether the last click, released on `item`, fell on a folder row's open button.
    bool releasedOnOpenButton(QTreeWidgetItem* item) const {
        if (!item || !item->data(0, directoryRole).toBool()) return false;
        const QString note = item->data(0, pendingRole).toInt() >= 1 ? item->data(0, noteRole).toString() : QString();
        const QRect row = visualRect(indexFromItem(item, 0)).adjusted(0, 1, 0, -1);
        return contentsOpenButtonRect(row, item->text(0), note).contains(releasePosition_);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        releasePosition_ = event->position().toPoint();
        QTreeWidget::mouseReleaseEvent(event);
    }
    // Delete removes the current row from the package, Space previews a file: the row's two icon columns
    // from the keyboard.
    void keyPressEvent(QKeyEvent* event) override {
        auto* item = currentItem();
        const bool up = item && item->data(0, upRole).toBool();
        if (event->key() == Qt::Key_Backspace || (up && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter))) {
            drawer_->leaveFolder();
            return;
        }
        if (item && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
            drawer_->openFolder(item->data(0, idRole).toString().toStdString());
            return;
        }
        if (item && !up && event->key() == Qt::Key_Delete) {
            drawer_->removeNode(item->data(0, idRole).toString().toStdString());
            return;
        }
        if (item && event->key() == Qt::Key_Space) {
            drawer_->quickLookNode(item->data(0, idRole).toString().toStdString());
            return;
        }
        QTreeWidget::keyPressEvent(event);
    }

private:
    // A drop is taken from a row of this list only: something is dragged, it is not the target, it is among
    // the open folder's rows, and the data carries text.
    bool validDrop(const QMimeData* data, const std::string& targetID) const {
        const auto& dragging = drawer_->draggingNodeID();
        if (!dragging || *dragging == targetID || !data || !data->hasText()) return false;
        const auto siblings = drawer_->contentsSiblingIDs();
        return std::find(siblings.begin(), siblings.end(), *dragging) != siblings.end();
    }
    void leaveHoveredRow() {
        const auto& preview = drawer_->orderDropPreview();
        if (!hoveredRowID_.empty() && preview && preview->targetID == hoveredRowID_)
            drawer_->setOrderDropPreview(std::nullopt);
    }
    SharePackageDrawer* drawer_;
    std::string hoveredRowID_;
    QPoint releasePosition_;  // the row under the pointer during a drag; empty over no row
    QVariantAnimation shiftAnimation_{this};
    double shiftProgress_ = 1;
    std::map<std::string, double> shiftFrom_;
    std::map<std::string, double> shiftTo_;
};

// The parent of a node (nothing at the top level), and whether it was found.
bool findParent(const std::vector<SharePackageNode>& nodes, const std::string& id,
                std::optional<std::string>& parent, const std::optional<std::string>& current) {
    for (const auto& node : nodes) {
        if (node.id == id) {
            parent = current;
            return true;
        }
        if (findParent(node.children, id, parent, node.id)) return true;
    }
    return false;
}

const std::vector<SharePackageNode>* siblingsOf(const std::vector<SharePackageNode>& roots,
                                                 const std::optional<std::string>& parent) {
    if (!parent) return &roots;
    const auto* node = shareNodeWithID(*parent, roots);
    return node ? &node->children : nullptr;
}

// Files waiting for review below a node (the node itself included).
std::size_t pendingBelow(const SharePackageNode& node, const std::set<std::string>& pending) {
    if (!node.isDirectory) return pending.count(node.id);
    std::size_t count = 0;
    for (const auto& child : node.children) count += pendingBelow(child, pending);
    return count;
}

}  // namespace

QTreeWidget* share_drawer::makeContentsTree(SharePackageDrawer* drawer, QWidget* parent) {
    return new ShareContentsTree(drawer, parent);
}

bool share_drawer::contentsClickOpensFolder(QTreeWidget* tree, QTreeWidgetItem* item) {
    return static_cast<ShareContentsTree*>(tree)->releasedOnOpenButton(item);
}

void SharePackageDrawer::rebuildContents(bool clearInvalidPath) {
    contents_->clear();
    const auto& pending = contentsPending_;
    contentsEmpty_->setVisible(package_.roots.empty());
    summary_->setText(filled("share.drawerSummary", {std::to_string(package_.fileCount), std::to_string(package_.folderCount),
                                                     L10n::byteCountString(package_.totalBytes)}));
    contents_->setVisible(!package_.roots.empty());
    // One folder at a time: the open folder's entries under the row that goes back up, each id of the path
    // naming a folder among the entries of the one before.
    static const std::vector<SharePackageNode> unresolved;
    const std::vector<SharePackageNode>* level = &package_.roots;
    for (const auto& id : folderIDs_) {
        const auto found = std::find_if(level->begin(), level->end(),
                                        [&](const SharePackageNode& node) { return node.id == id && node.isDirectory; });
        if (found == level->end()) {
            level = &unresolved;
            break;
        }
        level = &found->children;
    }
    if (level == &unresolved && clearInvalidPath) {
        folderIDs_.clear();
        level = &package_.roots;
    }
    if (!folderIDs_.empty()) {
        auto* up = new QTreeWidgetItem(contents_);
        up->setText(0, qtext(".. 返回上一级"));
        up->setData(0, idRole, QString());
        up->setData(0, upRole, true);
        up->setFlags(up->flags() & ~Qt::ItemIsDragEnabled & ~Qt::ItemIsDropEnabled);
    }
    for (const auto& node : *level) {
        auto* item = new QTreeWidgetItem(contents_);
        const auto name = QString::fromStdString(node.name);
        item->setText(0, name);
        item->setToolTip(0, name);
        item->setData(0, idRole, QString::fromStdString(node.id));
        item->setData(0, directoryRole, node.isDirectory);
        // A folder counts what waits below it, a waiting file is held back; the size column keeps the size.
        const auto waiting = pendingBelow(node, pending);
        item->setData(0, pendingRole, static_cast<int>(waiting));
        const auto note = !waiting ? QString()
                          : node.isDirectory ? filled("share.pendingCount", {std::to_string(waiting)})
                                             : qtext("share.pendingPaused");
        item->setData(0, noteRole, note);
        item->setData(0, Qt::AccessibleTextRole, note.isEmpty() ? name : name + QLatin1Char(' ') + note);
        const auto bytes = L10n::byteCountString(node.isDirectory ? node.totalBytes() : node.sizeBytes);
        item->setText(1, node.isDirectory ? filled("share.nodeCountSize", {std::to_string(node.fileCount()), bytes})
                                          : QString::fromStdString(bytes));
        if (!node.isDirectory) {
            item->setToolTip(2, qtext("快速预览"));
            item->setData(2, Qt::AccessibleTextRole, qtext("快速预览"));
            if (thumbnailURLForNode)
                if (auto file = thumbnailURLForNode(node)) item->setData(0, picturePathRole, QString::fromStdString(file->string()));
        }
        item->setToolTip(3, qtext("从分享包移除，不删除原文件"));
        item->setData(3, Qt::AccessibleTextRole, qtext("从分享包移除，不删除原文件"));
    }
    updateContentPictures();
}

void SharePackageDrawer::updateContentPictures() {
    for (int i = 0; i < contents_->topLevelItemCount(); ++i) {
        auto* item = contents_->topLevelItem(i);
        const auto path = item->data(0, picturePathRole).toString();
        if (path.isEmpty() || !item->data(0, pictureRole).isNull()) continue;
        if (const QImage* picture = pictures_->cached(path)) item->setData(0, pictureRole, *picture);
    }
}

void SharePackageDrawer::requestContentPicture(const QString& path) {
    // Reached from a paint: the rows are given the picture later, never while the view paints.
    if (pictures_->picture(path))
        QMetaObject::invokeMethod(this, [this] { updateContentPictures(); }, Qt::QueuedConnection);
}

void SharePackageDrawer::openFolder(const std::string& folderID) {
    const auto* node = shareNodeWithID(folderID, package_.roots);
    if (!node || !node->isDirectory) return;
    clearContentsDrag();
    folderIDs_.push_back(folderID);
    rebuildContents();
}

void SharePackageDrawer::leaveFolder() {
    if (folderIDs_.empty()) return;
    clearContentsDrag();
    folderIDs_.pop_back();
    rebuildContents();
}

void SharePackageDrawer::beginContentsDrag(const std::string& nodeID) {
    draggingNodeID_ = nodeID;
    setOrderDropPreview(std::nullopt);
}

void SharePackageDrawer::setOrderDropPreview(std::optional<ShareOrderDropPreview> preview) {
    if (preview == orderDropPreview_) return;
    orderDropPreview_ = std::move(preview);
    static_cast<ShareContentsTree*>(contents_)->previewChanged(orderDropPreview_);
}

double SharePackageDrawer::contentsRowShift(const std::string& nodeID) const {
    return static_cast<const ShareContentsTree*>(contents_)->shift(nodeID);
}

void SharePackageDrawer::clearContentsDrag() {
    draggingNodeID_.reset();
    setOrderDropPreview(std::nullopt);
}

std::vector<std::string> SharePackageDrawer::contentsSiblingIDs() const {
    std::vector<std::string> ids;
    for (int i = 0; i < contents_->topLevelItemCount(); ++i) {
        auto* item = contents_->topLevelItem(i);
        if (!item->data(0, upRole).toBool()) ids.push_back(item->data(0, idRole).toString().toStdString());
    }
    return ids;
}

bool SharePackageDrawer::handleContentsDrop(QDropEvent* event) {
    auto* target = contents_->itemAt(event->position().toPoint());
    // The moved entry is the row whose drag started here; the dropped text only says the drop is a row's.
    if (!target || !draggingNodeID_ || !event->mimeData()->hasText()) {
        event->ignore();
        return false;
    }
    const QRect row = contents_->visualItemRect(target);
    // Exactly half way down the 47-point row (the gap below it not counted) is after it.
    const bool lower = event->position().y() - row.top() >= contentsRowHeight * 0.5;
    // The tree never moves its own rows: the stored order comes back through the package list.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
    return dropNode(*draggingNodeID_, target->data(0, idRole).toString().toStdString(), lower);
}

bool SharePackageDrawer::dropNode(const std::string& nodeID, const std::string& targetID, bool lowerHalf) {
    if (nodeID == targetID) return false;
    std::optional<std::string> parent, targetParent;
    if (!findParent(package_.roots, nodeID, parent, std::nullopt) ||
        !findParent(package_.roots, targetID, targetParent, std::nullopt) || parent != targetParent)
        return false;
    // A drop that leaves the order as it is stores nothing.
    const auto* siblings = siblingsOf(package_.roots, parent);
    if (!siblings) return false;
    std::vector<std::string> order;
    for (const auto& node : *siblings) order.push_back(node.id);
    auto moved = order;
    moved.erase(std::find(moved.begin(), moved.end(), nodeID));
    auto at = std::find(moved.begin(), moved.end(), targetID);
    moved.insert(lowerHalf ? at + 1 : at, nodeID);
    if (moved == order) return false;
    if (onReorder) onReorder(parent, nodeID, targetID, lowerHalf);
    return true;
}

}  // namespace tessaril::ui
