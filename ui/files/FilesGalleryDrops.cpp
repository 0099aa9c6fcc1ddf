// The Files page's drags and drops: external drops import, internal drags move into folders, reorder in the
// gaps or tag; the drag source with its stacked preview.

#include <QDrag>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QUrl>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/browser/ExternalFileDrop.hpp"
#include "ui/browser/ImportReceptionRing.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/files/FilesGalleryView.hpp"

#include "ui/browser/GalleryArtwork.hpp"
#include "ui/files/FilesGalleryView_impl.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/SpringMotion.hpp"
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
    // A picture handed over as image data (a browser's, a photo application's) is a file promise, written
    // into the drop's staging folder on the batch's queue. A drag that carries one is received as its
    // promise alone: file addresses sent along with it are not imported.
    std::optional<browser::ExternalFileDrop::FilePromise> promise;
    if (data.hasImage()) {
        const QImage image = qvariant_cast<QImage>(data.imageData());
        if (!image.isNull()) {
            QString name = QStringLiteral("image.png");
            for (const QUrl& url : data.urls()) {
                const QString last = url.fileName();
                if (!last.isEmpty()) name = QFileInfo(last).completeBaseName() + QStringLiteral(".png");
            }
            promise.emplace();
            promise->fileNames = {name.toStdString()};
            promise->receive = [image, name](const fs::path& folder, const browser::ExternalFileDrop::PromiseReader& reader) {
                const fs::path file = folder / name.toStdString();
                if (!image.save(QString::fromStdString(file.string()), "PNG"))
                    throw std::runtime_error("the picture could not be written");
                reader(file, nullptr);
            };
        }
    }
    if (files.empty() && !promise) return false;
    // Every drop has its staging folder: private (0700) in the shared temporary folder. When it cannot be
    // made the drop is still taken, and the import reports why nothing came in.
    std::shared_ptr<browser::ExternalFileDrop::Batch> batch;
    std::string reason;
    try {
        batch = std::make_shared<browser::ExternalFileDrop::Batch>();
        std::error_code failed;
        fs::create_directories(batch->stagingDirectory.parent_path(), failed);
        if (::mkdir(batch->stagingDirectory.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category());
    } catch (const std::exception& error) {
        reason = L10n::userMessage(error);
        const fs::path staging = batch ? batch->stagingDirectory : fs::path();
        shell_.beginImportReception(1);
        shell_.importDroppedItems(
            {}, folder,
            {L10n::fillPlaceholders(L10n::localizedTemplate("files.photoTempError", L10n::currentLanguageCode(), {reason}),
                                    {reason})},
            staging);
        return true;
    }
    // Each drop opens its own import operation, which its import closes: an import already running stays
    // busy until its own end.
    shell_.beginImportReception(promise ? 1 : int(files.size()));
    if (promise) {
        browser::ExternalFileDrop::receivePromises({*promise}, batch);
    } else {
        for (const auto& file : files) batch->appendURL(file);
    }
    // Held by the shell, which outlives the page: the import still runs (and removes the staging folder)
    // when the page goes away first.
    AppShellState* shell = &shell_;
    batch->group.notify(shell, [shell, batch, folder] {
        auto [urls, failures] = batch->received();
        shell->importDroppedItems(urls, folder, failures, batch->stagingDirectory);
    });
    return true;
}

namespace {

// What an external drag would bring: files (a local file address) or a picture written when dropped. A web
// address alone brings nothing, so its drag shows no operation.
bool bringsFiles(const QMimeData* data) {
    if (!data) return false;
    if (data->hasImage()) return true;
    const QList<QUrl> urls = data->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

}  // namespace

bool FilesGalleryView::isOverTagPanel(const QPoint& pagePoint) const {
    return tagPanel_->isVisible() && tagPanel_->rect().contains(tagPanel_->mapFrom(this, pagePoint));
}

void FilesGalleryView::answerDrag(QDragMoveEvent* event) {
    if (isInternalDrag(event->mimeData())) {
        // The targets follow the pointer everywhere on the page; over the tag panel away from a tag the drag
        // shows no operation (files only go onto a tag there), elsewhere a drop without a target is refused.
        const QPoint point = event->position().toPoint();
        updateInternalDrag(point);
        followDragPreviews(event->position());
        const bool onTag = dropTargetTagID_ && !pendingQuickTagDrop_;
        if (!onTag && !dropTargetFolder_ && isOverTagPanel(point)) {
            event->ignore();
            return;
        }
        event->setDropAction(Qt::CopyAction);
        event->accept();
        return;
    }
    clearDragTargets();
    if (bringsFiles(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void FilesGalleryView::dragEnterEvent(QDragEnterEvent* event) {
    if (isInternalDrag(event->mimeData())) dragPreviews_.dragEntered(dragSequenceNumber_);
    answerDrag(event);
}

void FilesGalleryView::followDragPreviews(const QPointF& pointer) {
    lastDragPointer_ = pointer;
    // As they are, the images keep their place from the pointer; over the tag panel, with files only, they
    // shrink above it.
    if (!dragPreviews_.isTagPreviewAdjusted())
        for (auto& item : draggingItems_) item.frame.moveTopLeft(pointer - QPointF(dragHotSpot_));
    const bool shrink = isOverTagPanel(pointer.toPoint()) && dragSession_.allFiles();
    if (shrink == dragPreviews_.isTagPreviewAdjusted()) return;
    dragPreviews_.updateDragPreviews(draggingItems_, pointer, shrink);
    handDragImages(pointer);
}

void FilesGalleryView::handDragImages(const QPointF& pointer) {
    const auto drag = GraphTrashDrag::current();
    if (!drag) return;
    // As they were: the image the drag began with, at its own point.
    if (!dragPreviews_.isTagPreviewAdjusted()) return drag->replacePreview(dragImage_, dragHotSpot_);
    // Shrunk: the images in their frames, as one picture held where they stand from the pointer.
    QRectF bounds;
    for (const auto& item : draggingItems_) bounds = bounds.united(item.frame);
    if (bounds.isEmpty()) return;
    const qreal ratio = dragImage_.devicePixelRatio();
    QPixmap picture(std::max(1, int(std::ceil(bounds.width() * ratio))), std::max(1, int(std::ceil(bounds.height() * ratio))));
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (const auto& item : draggingItems_)
        for (const auto& component : item.components)
            painter.drawImage(component.frame.translated(item.frame.topLeft() - bounds.topLeft()), component.image);
    painter.end();
    drag->replacePreview(picture, (pointer - bounds.topLeft()).toPoint());
}

void FilesGalleryView::dragMoveEvent(QDragMoveEvent* event) { answerDrag(event); }

void FilesGalleryView::dragLeaveEvent(QDragLeaveEvent* event) {
    const bool wasShrunk = dragPreviews_.isTagPreviewAdjusted();
    dragPreviews_.dragExited(draggingItems_, lastDragPointer_);
    if (wasShrunk) handDragImages(lastDragPointer_);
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
        dragPreviews_.dragPerformed();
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
    if (searchFacet(shell_).state().isTagFilterPanelExpanded && tagPanel_->isVisible() && !paths.empty() && dragSession_.fileItemIDs.size() == paths.size()) {
        const QPoint inPanel = tagPanel_->mapFrom(this, pagePoint);
        for (const auto& [id, frame] : tagPanel_->chipFrames())
            if (frame.contains(inPanel)) tag = id;
    }
    // While a tag drop waits for its answer, leaving the tags keeps that tag lit; another tag takes over.
    if (tag != dropTargetTagID_ && (tag || !pendingQuickTagDrop_)) {
        dropTargetTagID_ = tag;
        updateTagHighlight();
    }
    if (tag) {
        if (dropTargetFolder_ || reorderTarget_) {
            dropTargetFolder_.reset();
            reorderTarget_.reset();
            setShownGap({});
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
        setShownGap(reorderGap());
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
    setShownGap({});
    browser_->viewport()->update();
}

void FilesGalleryView::setShownGap(ReorderGap gap) {
    const bool shiftsChanged = gap.shifts != shownGap_.shifts;
    previousGap_ = std::move(shownGap_);
    shownGap_ = std::move(gap);
    if (!shiftsChanged) {
        previousGap_ = shownGap_;
        return;
    }
    if (!gapAnimation_) {
        gapAnimation_ = new QVariantAnimation(this);
        gapAnimation_->setStartValue(0.0);
        gapAnimation_->setEndValue(1.0);
        gapAnimation_->setDuration(180);
        gapAnimation_->setEasingCurve(easeInOutCurve());
        connect(gapAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            gapProgress_ = value.toDouble();
            browser_->viewport()->update();
        });
    }
    gapAnimation_->stop();
    gapProgress_ = 0;
    gapAnimation_->start();
}

int FilesGalleryView::displayedShift(const std::string& selectionID) const {
    const double from = previousGap_.shift(selectionID), to = shownGap_.shift(selectionID);
    return int(std::lround(from + (to - from) * gapProgress_));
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
    const QRectF frame = reorderGapMarkerRect(gap.frame->translated(-QPointF(contentOffset)),
                                              state_.viewMode() == FilesViewMode::grid);
    browser::paintBrowserReorderGapMarker(painter, frame, palette::accent());
}

bool FilesGalleryView::canMoveDroppedPaths(const std::vector<std::string>& paths, const std::string& folderPath) const {
    if (!shell_.dragExportRootURL) return false;
    const auto valid = library::resolveInboxPaths(paths, *shell_.dragExportRootURL, {folderPath});
    return std::find(valid.begin(), valid.end(), folderPath) != valid.end();
}

bool FilesGalleryView::handleFolderDrop(const std::vector<std::string>& paths, const std::string& folderPath) {
    shell_.moveItemsToFolder(paths, folderPath);
    // Emptied like any other change of the selection: a pending rename is dropped and the cards close.
    const auto before = selection_.ids;
    selection_ = {};
    selectionIDsChanged(before);
    browser_->viewport()->update();
    return true;
}

std::unique_ptr<QMimeData> FilesGalleryView::prepareDrag(int index) {
    const auto& entries = visibleEntries();
    if (index < 0 || size_t(index) >= entries.size()) return nullptr;
    const VisibleEntry entry = entries[size_t(index)];
    // A selected entry carries the whole selection in the order the page's other actions use (its folders
    // first); an unselected one only itself.
    const std::vector<std::string> paths =
        selection_.ids.count(entry.selectionID()) ? selectedManagedPaths() : std::vector<std::string>{entry.orderKey()};
    dragSession_.managedPaths = paths;
    dragSession_.fileItemIDs.clear();
    std::map<std::string, std::string> fileIDs;
    for (const auto& other : visibleEntries())
        if (!other.isFolder()) fileIDs.emplace(other.orderKey(), other.item().id);
    for (const auto& path : paths)
        if (auto it = fileIDs.find(path); it != fileIDs.end()) dragSession_.fileItemIDs.push_back(it->second);
    // Leaving the application exports the one file (or folder) under the pointer.
    const auto url = shell_.managedFileURL(entry.orderKey());
    if (!url) return nullptr;
    // The drag's one image first: without it no drag starts and no app drag is under way.
    QPixmap image = dragPreview(index, int(paths.size()));
    if (image.isNull()) return nullptr;
    auto drag = std::make_shared<GraphTrashDrag>(window(), paths, [this, paths] {
        shell_.moveToTrashShowingErrors(paths, [](std::vector<std::string>) {});
    });
    drag->canExport = true;
    drag->canCollect = false;
    drag->previewOpacity = 1;
    drag->preview = image;
    GraphTrashDrag::current() = drag;
    // The image, its place from the pointer, and a new sequence number for the drop host.
    dragImage_ = std::move(image);
    const QSizeF imageSize = dragImage_.deviceIndependentSize();
    dragHotSpot_ = QPoint(int(imageSize.width() * 0.35), int(imageSize.height() * 0.6));
    ++dragSequenceNumber_;
    draggingItems_ = {{QRectF(-QPointF(dragHotSpot_), imageSize),
                       {{QRectF(QPointF(0, 0), imageSize), dragImage_.toImage()}},
                       QUrl::fromLocalFile(QString::fromStdString(url->string()))}};
    return std::unique_ptr<QMimeData>(
        makeGraphTrashMimeData(drag->token(), QUrl::fromLocalFile(QString::fromStdString(url->string()))));
}

QPixmap FilesGalleryView::dragPreview(int index, int count) {
    const auto& entries = visibleEntries();
    if (index < 0 || size_t(index) >= entries.size()) return {};
    const VisibleEntry& entry = entries[size_t(index)];
    const int layers = std::min(std::max(count, 1), 3);
    // The artwork as wide as the dragged tile's (its cell less the tile padding), each layer at least 132 wide.
    const int artworkWidth = std::max(browser_->cellRect(index).width() - 16, 1);
    const QSize art(std::max(artworkWidth, 132), 154);
    const int pad = 12;
    const qreal ratio = devicePixelRatioF();
    // The picture is the front layer in its padding: the deeper layers and the badge reach into the padding.
    const QSize size(art.width() + 2 * pad, art.height() + 2 * pad);
    // Drawn whole at full strength, then laid down at 0.7 so that the layers do not show through each other.
    QImage stack(size * ratio, QImage::Format_ARGB32_Premultiplied);
    if (stack.isNull()) return {};  // no memory for the picture: the caller starts no drag
    stack.setDevicePixelRatio(ratio);
    stack.fill(Qt::transparent);
    QPainter painter(&stack);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const int top = pad;
    // Deeper layers to the right and above; layer 0 in front.
    for (int i = layers - 1; i >= 0; --i) {
        const QRect frame(pad + 5 * i, top - 5 * i, art.width(), art.height());
        if (entry.isFolder()) {
            browser::paintBrowserFolderIcon(
                painter, QRect(frame.center().x() + 1 - 66, frame.top() + (frame.height() - 132) / 2, 132, 132));
            continue;
        }
        // The tile's own artwork, centred in its layer.
        fileArtwork(&painter, entry.item(),
                    QRect(frame.left() + (frame.width() - artworkWidth) / 2, frame.top(), artworkWidth, frame.height()));
    }
    if (count >= 2) {
        painter.setFont(uiFont(11, QFont::Bold));
        const QString badge = QString::number(count);
        const int side = std::max(painter.fontMetrics().horizontalAdvance(badge), painter.fontMetrics().height()) + 10;
        // At the front layer's top trailing corner, moved 10 out to the right and up.
        const QPoint corner(pad + art.width(), top);
        const QRect circle(corner.x() + 10 - side, corner.y() - 10, side, side);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::red());
        painter.drawEllipse(circle);
        painter.setPen(Qt::white);
        painter.drawText(circle, Qt::AlignCenter, badge);
    }
    painter.end();
    QPixmap pixmap(size * ratio);
    if (pixmap.isNull()) return {};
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
    auto* qdrag = new QDrag(this);
    DragImageFollowerHandle follower;
    if (drag) {
        follower = attachDragImage(*qdrag, *drag, dragHotSpot_);
    } else {
        qdrag->setPixmap(dragImage_);
        qdrag->setHotSpot(dragHotSpot_);
    }
    qdrag->setMimeData(data.release());
    // Other applications may copy a vault file, never take it away; drops within the page act on the session.
    qdrag->exec(drag ? drag->execActions() : Qt::CopyAction);
    if (drag) {
        drag->ended();
        drag->imageChanged = nullptr;  // the follower goes with this call (once it has landed)
        drag->imageLanding = nullptr;
        drag->imageReplaced = nullptr;
    }
    clearDragTargets();
}

}  // namespace tessaril::ui::files
