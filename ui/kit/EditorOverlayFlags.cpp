#include "ui/kit/EditorOverlayFlags.hpp"

namespace tessaril::ui {

EditorOverlayFlags& EditorOverlayFlags::shared() {
    static EditorOverlayFlags flags;
    return flags;
}

}  // namespace tessaril::ui
