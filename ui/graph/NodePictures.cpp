// The pictures inside node discs: the item's graph thumbnail when the scene or the shared memory cache holds
// a current one, otherwise the file type's icon while the cached thumbnail file is read on the worker pool
// (one read per thumbnail key at a time). A read whose key went stale meanwhile is dropped.

#include <QCoreApplication>
#include <QGraphicsPixmapItem>
#include <QPainter>
#include <QPainterPath>

#include "platform/Concurrency.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/graph/SceneItems.hpp"
#include "ui/kit/FileIconView.hpp"

namespace tessaril::ui::canvas {

namespace {

constexpr int kUserInitiatedPriority = 1;

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The placeholder: the file type's icon in a 128 × 128 disc, made once per lower-cased extension.
const QPixmap& iconDisc(const VaultItem& item) {
    static std::unordered_map<std::string, QPixmap> cache;
    const std::string key = lowerCased(item.fileExtension);
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    QImage image(128, 128, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const QIcon icon = systemFileIcon(QString::fromStdString(item.name), std::nullopt);
    items::drawIconDisc(painter, icon.pixmap(128, 128).toImage(), QRectF(0, 0, 128, 128));
    painter.end();
    return cache.emplace(key, QPixmap::fromImage(image)).first->second;
}

}  // namespace

void RelationshipScene::setThumbnailLayout(thumbnails::ThumbnailCacheLayout layout) { thumbnailLayout_ = std::move(layout); }

QPixmap RelationshipScene::nodePicture(const VaultItem& item) {
    auto& memory = thumbnails::GraphThumbnailMemoryCache::shared();
    const QString key = memory.cacheKey(item);
    if (const auto* found = textures_.use(item.id); found && found->key == key) return found->picture;
    if (auto image = memory.cache().image(key)) {
        QPixmap picture = QPixmap::fromImage(*image);
        storeNodePicture(item.id, key, picture);
        return picture;
    }
    // The placeholder is the extension's shared disc; only the key it stands in for is kept per item, so a
    // node that comes back into view asks for its thumbnail and reads the file again only under a new key
    // (or after the thumbnail changed).
    const QPixmap& placeholder = iconDisc(item);
    textures_.erase(item.id);
    QString& standsInFor = placeholderKeys_[item.id];
    if (standsInFor == key) return placeholder;
    standsInFor = key;
    // Every kind but audio asks: the service decides what it can picture (an unlisted file may be plain text).
    if (thumbnails::showsPreviewImage(lowerCased(item.fileExtension))) {
        if (ensureThumbnail) ensureThumbnail(item);
        if (textureLoading_.insert(key).second) loadNodeThumbnail(item, key);
    }
    return placeholder;
}

bool RelationshipScene::hasNodeThumbnail(const std::string& id) const { return textures_.peek(id) != nullptr; }

void RelationshipScene::storeNodePicture(const std::string& id, QString key, QPixmap picture) {
    placeholderKeys_.erase(id);
    textures_.insert(id, std::move(key), std::move(picture), {});
}

void RelationshipScene::loadNodeThumbnail(const VaultItem& item, const QString& key) {
    QPointer<RelationshipScene> self(this);
    const auto layout = thumbnailLayout_;
    platform::WorkerPool::shared().submit(kUserInitiatedPriority, [self, item, key, layout](platform::TaskContext&) {
        auto image = thumbnails::graphThumbnailImage(item, layout);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, item, key, image = std::move(image)] {
                if (!self) return;
                self->textureLoading_.erase(key);
                if (!image) return;
                auto& memory = thumbnails::GraphThumbnailMemoryCache::shared();
                if (memory.cacheKey(item) != key) return;
                auto node = self->graph_.nodes.find(item.id);
                if (node == self->graph_.nodes.end()) return;
                const VaultItem& current = node->second.item;
                if (current.contentVersion != item.contentVersion || current.fileModifiedAt != item.fileModifiedAt) return;
                memory.cache().setImage(*image, key);
                const QPixmap made = QPixmap::fromImage(*image);
                self->storeNodePicture(item.id, key, made);
                if (QGraphicsItem* root = self->sprite(item.id))
                    if (auto* picture = dynamic_cast<QGraphicsPixmapItem*>(childNamed(root, names::thumbnail)))
                        picture->setPixmap(made);
            },
            Qt::QueuedConnection);
    });
}

void RelationshipScene::thumbnailChanged(const std::string& id) {
    textures_.erase(id);
    placeholderKeys_.erase(id);
    auto node = graph_.nodes.find(id);
    QGraphicsItem* root = sprite(id);
    if (node == graph_.nodes.end() || !root) return;
    if (auto* picture = dynamic_cast<QGraphicsPixmapItem*>(childNamed(root, names::thumbnail)))
        picture->setPixmap(nodePicture(node->second.item));
}

}  // namespace tessaril::ui::canvas
