/*
 * Pairs a recency-ordered list of slots with a hash index of iterators into it, plus a byte total
 * adjusted whenever a slot comes or goes. Lookups that count as use move a slot to the front;
 * storing a picture or changing the limit ends in a trim from the back.
 */
#include "ui/graph/NodePictureCache.hpp"

namespace tessaril::ui::canvas {

std::size_t NodePictureCache::cost(const QPixmap& picture) {
    if (picture.isNull()) return 0;
    // Depth is in bits: 128 × 128 at 32 bits costs 65,536 bytes.
    return std::size_t(picture.width()) * std::size_t(picture.height()) * std::size_t(picture.depth()) / 8;
}

const NodePictureCache::Entry* NodePictureCache::use(const std::string& id) {
    auto found = index_.find(id);
    if (found == index_.end()) return nullptr;
    // Splicing relinks the node without copying, so the indexed iterator stays valid.
    order_.splice(order_.begin(), order_, found->second);
    return &found->second->entry;
}

const NodePictureCache::Entry* NodePictureCache::peek(const std::string& id) const {
    auto found = index_.find(id);
    return found == index_.end() ? nullptr : &found->second->entry;
}

void NodePictureCache::insert(const std::string& id, QString key, QPixmap picture, const Pinned& pinned) {
    erase(id);
    // Measured before the picture is moved from.
    const std::size_t size = cost(picture);
    order_.push_front(Slot{id, Entry{std::move(key), std::move(picture)}, size});
    index_[id] = order_.begin();
    bytes_ += size;
    // The picture just stored is about to be drawn: never its own victim.
    trim([&](const std::string& other) { return other == id || (pinned && pinned(other)); });
}

void NodePictureCache::erase(const std::string& id) {
    auto found = index_.find(id);
    if (found == index_.end()) return;
    bytes_ -= found->second->cost;
    order_.erase(found->second);
    index_.erase(found);
}

void NodePictureCache::trim(const Pinned& pinned) {
    if (bytes_ <= limit_) return;
    for (auto it = order_.end(); it != order_.begin() && bytes_ > limit_;) {
        --it;
        if (pinned && pinned(it->id)) continue;
        bytes_ -= it->cost;
        index_.erase(it->id);
        // Returns the already visited older neighbour, so the next decrement reaches a newer slot.
        it = order_.erase(it);
    }
}

void NodePictureCache::setByteLimit(std::size_t bytes, const Pinned& pinned) {
    limit_ = bytes;
    trim(pinned);
}

}  // namespace tessaril::ui::canvas
