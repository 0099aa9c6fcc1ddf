#pragma once

#include <functional>

// The full-window overlays that suspend the note editors' pointer handling, image controls and task hover,
// and the PDF views' cursor: each owner sets its flag while its overlay is open and then calls
// `EditorOverlayFlags::cursorsChanged()` (and `MarkdownNativeTextView::resetCursorRectsInAllWindows()` where it
// already links the editor). Main thread only.
namespace tessaril::ui {

struct EditorOverlayFlags {
    bool previewOverlayShown = false;     // an image or block preview
    bool pdfExportDialogShown = false;    // the note editor's PDF export dialog
    bool settingsOverlayShown = false;    // the settings overlay: the PDF views leave the cursor alone
    bool voiceManagementShown = false;    // the voice management overlay: the PDF views keep the arrow

    static EditorOverlayFlags& shared();
    static bool anyShown() {
        const EditorOverlayFlags& flags = shared();
        return flags.previewOverlayShown || flags.pdfExportDialogShown || flags.settingsOverlayShown ||
               flags.voiceManagementShown;
    }
    // Views whose cursor follows the flags register how to refresh it, once per kind of view; the overlays,
    // which sit below those views in the build, tell them through cursorsChanged().
    static void addCursorRefresher(std::function<void()> refresh);
    static void cursorsChanged();
};

}  // namespace tessaril::ui
