/*
 * Holds the shared flags and the refresh callbacks, which run in the order they were added.
 * Entries are never removed, so a callback must not rely on an object that may go away.
 */
#include "ui/kit/EditorOverlayFlags.hpp"

#include <vector>

namespace tessaril::ui {

namespace {

std::vector<std::function<void()>>& cursorRefreshers() {
    static std::vector<std::function<void()>> refreshers;
    return refreshers;
}

}  // namespace

EditorOverlayFlags& EditorOverlayFlags::shared() {
    static EditorOverlayFlags flags;
    return flags;
}

void EditorOverlayFlags::addCursorRefresher(std::function<void()> refresh) { cursorRefreshers().push_back(std::move(refresh)); }

void EditorOverlayFlags::cursorsChanged() {
    for (const auto& refresh : cursorRefreshers()) refresh();
}

}  // namespace tessaril::ui
