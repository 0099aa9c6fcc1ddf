#pragma once

// The scene's own node pictures by item id, each with the thumbnail key it was made for, most recently used
// first within a byte budget. The scene lives on while other pages are shown, so without a bound every
// thumbnail it ever drew would stay. Eviction skips the pictures the caller pins (nodes drawn on screen: their
// sprites hold the same pixels anyway), so the budget may be passed only by pinned pictures. An evicted
// picture is made again on the next lookup, from the shared memory cache or the thumbnail file. Main thread.

#include <QPixmap>
#include <QString>

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

namespace tessaril::ui::canvas {

class NodePictureCache {
public:
    struct Entry {
        QString key;
        QPixmap picture;
    };
    using Pinned = std::function<bool(const std::string& id)>;

    // Room for a full screen of 128-point thumbnails (350 × 64 KB) and as many again of recent ones.
    static constexpr std::size_t defaultByteLimit = std::size_t(48) << 20;

    explicit NodePictureCache(std::size_t byteLimit = defaultByteLimit) : limit_(byteLimit) {}

    // The entry of `id`, marked as the most recently used; null when there is none.
    const Entry* use(const std::string& id);
    const Entry* peek(const std::string& id) const;
    // Stores (or replaces) the picture of `id` and evicts down to the limit.
    void insert(const std::string& id, QString key, QPixmap picture, const Pinned& pinned);
    void erase(const std::string& id);
    // Evicts least recently used unpinned pictures until the bytes are within the limit.
    void trim(const Pinned& pinned);
    void setByteLimit(std::size_t bytes, const Pinned& pinned);

    std::size_t byteLimit() const { return limit_; }  // test seam
    std::size_t bytes() const { return bytes_; }  // test seam
    std::size_t size() const { return index_.size(); }  // test seam

    // What a picture holds in memory: its pixel buffer.
    static std::size_t cost(const QPixmap& picture);

private:
    struct Slot {
        std::string id;
        Entry entry;
        std::size_t cost = 0;
    };
    std::list<Slot> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Slot>::iterator> index_;
    std::size_t bytes_ = 0;
    std::size_t limit_;
};

}  // namespace tessaril::ui::canvas
