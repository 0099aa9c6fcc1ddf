// The picture of a linked-file row: the other item of the link gets its thumbnail the way any item does
// (nothing without a store or a thumbnail service; a failure ends quietly).

#include "app/shell/AppShellState.hpp"

namespace tessaril {

void AppShellState::ensureLinkedItemThumbnail(const CustomLinkDetail& link, std::function<void()> done) {
    ensureThumbnail(link.otherItemID, std::move(done));
}

}  // namespace tessaril
