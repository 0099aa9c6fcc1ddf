// The Files page's drags and drops: external drops import, internal drags move into folders, reorder in the
// gaps or tag; the drag source with its stacked preview.

#include <QDrag>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include <algorithm>

#include <unistd.h>

#include "app/shell/AppShellState.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/browser/GalleryArtwork.hpp"
#include "ui/files/FilesGalleryView_impl.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/GraphTrashDrag.hpp"

namespace tessaril::ui::files {

namespace fs = std::filesystem;
using browser::FilesViewMode;
using namespace detail;

// MARK: drops

bool FilesGalleryView::acceptExternalDrop(const QMimeData& data) {
    if (!shell_.store) return false;
    // The folder is taken now: it must still be one of the vault's (the root always is).
    const std::string folder = shell_.currentDirectory();
    const auto& folders = shell_.directoryPaths();
    if (folder != "inbox" && std::find(folders.begin(), folders.end(), folder) == folders.end()) return false;
    std::vector<fs::path> files;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile()) files.push_back(url.toLocalFile().toStdString());
    // Each drop opens its own import operation, which its import closes: an import already running stays
    // busy until its own end.
    if (!files.empty()) {
        shell_.beginImportReception(int(files.size()));
        shell_.importDroppedItems(files, folder, {}, fs::path());
        return true;
    }
    // A browser's picture: no file behind it, only the image data (and a web address).
    if (!data.hasImage()) return false;
    const QImage image = qvariant_cast<QImage>(data.imageData());
    if (image.isNull()) return false;
    std::string pattern = (fs::temp_directory_path() / "tessaril-drop-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return false;  // 0700, private in the shared /tmp
    const fs::path staging(pattern);
    QString name = QStringLiteral("image.png");
    for (const QUrl& url : data.urls()) {
        const QString last = url.fileName();
        if (!last.isEmpty()) name = QFileInfo(last).completeBaseName() + QStringLiteral(".png");
    }
    const fs::path file = staging / name.toStdString();
    if (!image.save(QString::fromStdString(file.string()), "PNG")) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return false;
    }
    shell_.beginImportReception(1);
    shell_.importDroppedItems({file}, folder, {}, staging);
    return true;
}

void FilesGalleryView::dragEnterEvent(QDragEnterEvent* event) {
    if (isInternalDrag(event->mimeData())) {
        updateInternalDrag(event->position().toPoint());
        event->setDropAction(Qt::CopyAction);
        event->accept();
        return;
    }
    clearDragTargets();
    if (event->mimeData()->hasUrls() || event->mimeData()->hasImage()) event->acceptProposedAction();
}

void FilesGalleryView::dragMoveEvent(QDragMoveEvent* event) {
    if (isInternalDrag(event->mimeData())) {
        // Accepted everywhere on the page so that the targets follow the pointer; a drop with no target is
        // refused then.
        updateInternalDrag(event->position().toPoint());
        event->setDropAction(Qt::CopyAction);
        event->accept();
        return;
    }
    if (event->mimeData()->hasUrls() || event->mimeData()->hasImage()) event->acceptProposedAction();
}

void FilesGalleryView::dragLeaveEvent(QDragLeaveEvent* event) {
    clearDragTargets();
    QWidget::dragLeaveEvent(event);
}

void FilesGalleryView::dropEvent(QDropEvent* event) {
    if (isInternalDrag(event->mimeData())) {
        updateInternalDrag(event->position().toPoint());
        const auto folder = dropTargetFolder_;
        const auto target = reorderTarget_;
        const auto tag = pendingQuickTagDrop_ ? std::nullopt : dropTargetTagID_;
        const std::vector<std::string> paths = dragSession_.managedPaths;
        const std::vector<std::string> fileIDs = dragSession_.fileItemIDs;
        clearDragTargets();
        dragSession_.clear();
        bool done = false;
        if (tag)
            done = handleTagDrop(fileIDs, *tag);
        else if (folder)
            done = handleFolderDrop(paths, *folder);
        else if (target)
            done = handleReorderDrop(paths, target->managedPath, target->before);
        if (done) {
            event->setDropAction(Qt::CopyAction);
            event->accept();
        } else {
            event->ignore();
        }
        return;
    }
    if (acceptExternalDrop(*event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

bool FilesGalleryView::isInternalDrag(const QMimeData* data) const {
    return data && !dragSession_.managedPaths.empty() && data->hasFormat(kManagedItemsMimeType);
}

std::map<std::string, std::string> FilesGalleryView::pathsBySelectionID() {
    std::map<std::string, std::string> paths;
    for (const auto& entry : visibleEntries()) paths.emplace(entry.selectionID(), entry.orderKey());
    return paths;
}

bool FilesGalleryView::updateInternalDrag(const QPoint& pagePoint) {
    const QPointF pointer = QPointF(browser_->viewport()->mapFrom(this, pagePoint) + browser_->contentOffset());
    const bool isGrid = state_.viewMode() == FilesViewMode::grid;
    const bool reordering = !shell_.hasActiveItemFilter();
    std::map<std::string, QRectF> contextFrames, folderFrames;
    for (const auto& [id, frame] : browser_->reportedFrames()) {
        contextFrames.emplace(id, QRectF(frame));
        if (id.rfind("folder:", 0) == 0) folderFrames.emplace(id.substr(7), QRectF(frame));
    }
    const std::vector<std::string> paths = dragSession_.managedPaths;
    // Files only (never a folder) may be dropped onto a tag of the open tag panel.
    std::optional<std::string> tag;
    if (tagPanel_->isVisible() && !paths.empty() && dragSession_.fileItemIDs.size() == paths.size()) {
        const QPoint inPanel = tagPanel_->mapFrom(this, pagePoint);
        for (const auto& [id, frame] : tagPanel_->chipFrames())
            if (frame.contains(inPanel)) tag = id;
    }
    if (!pendingQuickTagDrop_ && tag != dropTargetTagID_) {
        dropTargetTagID_ = tag;
        updateTagHighlight();
    }
    if (tag) {
        if (dropTargetFolder_ || reorderTarget_) {
            dropTargetFolder_.reset();
            reorderTarget_.reset();
            shownGap_ = {};
            browser_->viewport()->update();
        }
        return true;
    }
    std::optional<std::string> folder;
    if (!paths.empty())
        folder = browser::browserFolderTarget(folderFrames, reordering, isGrid, pointer, [&](const std::string& path) {
            return canMoveDroppedPaths(paths, path);
        });
    std::optional<browser::BrowserReorderTarget> target;
    const auto listed = pathsBySelectionID();
    std::set<std::string> dragged(paths.begin(), paths.end());
    bool fromListing = !dragged.empty();
    std::set<std::string> listedPaths;
    for (const auto& [id, path] : listed) listedPaths.insert(path);
    for (const auto& path : dragged) fromListing = fromListing && listedPaths.count(path);
    if (!folder && reordering && fromListing)
        target = browser::browserReorderTarget(contextFrames, isGrid, listed, dragged, pointer);
    if (folder != dropTargetFolder_ || target != reorderTarget_) {
        dropTargetFolder_ = folder;
        reorderTarget_ = target;
        shownGap_ = reorderGap();
        browser_->viewport()->update();
    }
    return folder || target;
}

void FilesGalleryView::clearDragTargets() {
    if (!pendingQuickTagDrop_ && dropTargetTagID_) {  // a tag awaiting confirmation stays lit
        dropTargetTagID_.reset();
        updateTagHighlight();
    }
    if (!dropTargetFolder_ && !reorderTarget_) return;
    dropTargetFolder_.reset();
    reorderTarget_.reset();
    shownGap_ = {};
    browser_->viewport()->update();
}

ReorderGap FilesGalleryView::reorderGap() {
    if (!reorderTarget_) return {};
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : visibleEntries()) entries.emplace_back(entry.selectionID(), entry.orderKey());
    std::map<std::string, QRectF> frames;
    for (const auto& [id, frame] : browser_->reportedFrames()) frames.emplace(id, QRectF(frame));
    return files::reorderGap(entries, {dragSession_.managedPaths.begin(), dragSession_.managedPaths.end()}, frames,
                             reorderTarget_->selectionID, reorderTarget_->before,
                             state_.viewMode() == FilesViewMode::grid);
}

void FilesGalleryView::paintReorderGap(QPainter& painter, const QPoint& contentOffset) {
    const auto& gap = shownGap_;
    if (!gap.frame) return;
    // A soft glow of the accent colour: an ellipse filling the gap, stretched a little along the gap's length.
    QRectF frame = gap.frame->translated(-QPointF(contentOffset));
    const bool isGrid = state_.viewMode() == FilesViewMode::grid;
    const QPointF centre = frame.center();
    frame.setSize(QSizeF(frame.width() * (isGrid ? 1.0 : 1.2), frame.height() * (isGrid ? 1.35 : 1.0)));
    frame.moveCenter(centre);
    const double m = std::max(frame.width(), frame.height());
    QRadialGradient glow(QPointF(0, 0), m * 0.5);
    const QColor accent = palette::accent();
    glow.setColorAt(0, palette::withOpacity(accent, 0.65));
    glow.setColorAt(0.25, palette::withOpacity(accent, 0.36));
    glow.setColorAt(0.6, palette::withOpacity(accent, 0.08));
    glow.setColorAt(1, palette::withOpacity(accent, 0));
    painter.save();
    painter.translate(centre);
    painter.scale(frame.width() / m, frame.height() / m);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(QPointF(0, 0), m * 0.5, m * 0.5);
    painter.restore();
}

bool FilesGalleryView::canMoveDroppedPaths(const std::vector<std::string>& paths, const std::string& folderPath) const {
    if (!shell_.dragExportRootURL) return false;
    const auto valid = library::resolveInboxPaths(paths, *shell_.dragExportRootURL, {folderPath});
    return std::find(valid.begin(), valid.end(), folderPath) != valid.end();
}

bool FilesGalleryView::handleFolderDrop(const std::vector<std::string>& paths, const std::string& folderPath) {
    shell_.moveItemsToFolder(paths, folderPath);
    selection_ = {};
    browser_->viewport()->update();
    return true;
}

std::unique_ptr<QMimeData> FilesGalleryView::prepareDrag(int index) {
    const auto& entries = visibleEntries();
    if (index < 0 || size_t(index) >= entries.size()) return nullptr;
    const VisibleEntry entry = entries[size_t(index)];
    std::vector<std::string> paths;
    if (selection_.ids.count(entry.selectionID())) {
        for (const auto& other : entries)
            if (selection_.ids.count(other.selectionID())) paths.push_back(other.orderKey());
    } else {
        paths.push_back(entry.orderKey());
    }
    dragSession_.managedPaths = paths;
    dragSession_.fileItemIDs.clear();
    std::map<std::string, std::string> fileIDs;
    for (const auto& other : entries)
        if (!other.isFolder()) fileIDs.emplace(other.orderKey(), other.item().id);
    for (const auto& path : paths)
        if (auto it = fileIDs.find(path); it != fileIDs.end()) dragSession_.fileItemIDs.push_back(it->second);
    // Leaving the application exports the one file (or folder) under the pointer.
    const auto url = shell_.managedFileURL(entry.orderKey());
    if (!url) return nullptr;
    auto drag = std::make_shared<GraphTrashDrag>(window(), paths, [this, paths] {
        shell_.moveToTrashShowingErrors(paths, [](std::vector<std::string>) {});
    });
    drag->canExport = true;
    drag->canCollect = false;
    drag->previewOpacity = 1;
    GraphTrashDrag::current() = drag;
    return std::unique_ptr<QMimeData>(
        makeGraphTrashMimeData(drag->token(), QUrl::fromLocalFile(QString::fromStdString(url->string()))));
}

QPixmap FilesGalleryView::dragPreview(int index, int count) {
    const auto& entries = visibleEntries();
    if (index < 0 || size_t(index) >= entries.size()) return {};
    const VisibleEntry& entry = entries[size_t(index)];
    const int layers = std::min(std::max(count, 1), 3);
    const QSize art(132, 154);
    const int pad = 12;
    const qreal ratio = devicePixelRatioF();
    const QSize size(art.width() + 2 * pad + 5 * (layers - 1) + 12, art.height() + 2 * pad + 5 * (layers - 1) + 12);
    // Drawn whole at full strength, then laid down at 0.7 so that the layers do not show through each other.
    QImage stack(size * ratio, QImage::Format_ARGB32_Premultiplied);
    stack.setDevicePixelRatio(ratio);
    stack.fill(Qt::transparent);
    QPainter painter(&stack);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const int top = pad + 12 + 5 * (layers - 1);
    // Deeper layers to the right and above; layer 0 in front.
    for (int i = layers - 1; i >= 0; --i) {
        const QRect frame(pad + 5 * i, top - 5 * i, art.width(), art.height());
        if (entry.isFolder()) {
            browser::paintBrowserFolderIcon(painter, QRect(frame.left(), frame.top() + (frame.height() - 132) / 2, 132, 132));
            continue;
        }
        fileArtwork(&painter, entry.item(), frame);  // the tile's own artwork
    }
    if (count >= 2) {
        painter.setFont(uiFont(11, QFont::Bold));
        const QString badge = QString::number(count);
        const int side = std::max(painter.fontMetrics().horizontalAdvance(badge), painter.fontMetrics().height()) + 10;
        const QPoint corner(pad + art.width() + 5 * (layers - 1), top - 5 * (layers - 1));
        const QRect circle(corner.x() + 10 - side, corner.y() - 10, side, side);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(235, 64, 52));
        painter.drawEllipse(circle);
        painter.setPen(Qt::white);
        painter.drawText(circle, Qt::AlignCenter, badge);
    }
    painter.end();
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter out(&pixmap);
    out.setOpacity(0.7);
    out.drawImage(QPoint(0, 0), stack);
    out.end();
    return pixmap;
}

void FilesGalleryView::startDrag(int index) {
    if (GraphTrashDrag::current()) return;  // another drag of the app is under way
    auto data = prepareDrag(index);
    if (!data) return;
    auto drag = GraphTrashDrag::current();
    const int count = int(dragSession_.managedPaths.size());
    auto* qdrag = new QDrag(this);
    const QPixmap preview = dragPreview(index, count);
    qdrag->setPixmap(preview);
    const QSizeF size = preview.deviceIndependentSize();
    qdrag->setHotSpot(QPoint(int(size.width() * 0.35), int(size.height() * 0.6)));
    qdrag->setMimeData(data.release());
    // Other applications may copy a vault file, never take it away; drops within the page act on the session.
    qdrag->exec(Qt::CopyAction);
    if (drag) drag->ended();
    clearDragTargets();
}

}  // namespace tessaril::ui::files
