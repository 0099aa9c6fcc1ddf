#pragma once

// Node pictures by item id, each with the thumbnail key it was made for, most recently used first, optionally
// within a byte budget. The relationship scene keeps every picture it made (a culled node that comes back is
// drawn again without reloading); the Links page's drawers bound theirs. Eviction skips the pictures the caller
// pins (those drawn on screen), so the budget may be passed only by pinned pictures. An evicted picture is made
// again on the next lookup. Main thread.

#include <QPixmap>
#include <QString>

#include <cstddef>
#include <functional>
#include <limits>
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

    // No limit at all: nothing is ever evicted.
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    explicit NodePictureCache(std::size_t byteLimit) : limit_(byteLimit) {}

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
