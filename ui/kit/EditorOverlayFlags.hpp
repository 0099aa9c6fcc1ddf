#pragma once

// The full-window overlays that suspend the note editors' pointer handling, image controls and task hover:
// each owner sets its flag while its overlay is open and then calls
// `MarkdownNativeTextView::resetCursorRectsInAllWindows()`. Main thread only.
namespace tessaril::ui {

struct EditorOverlayFlags {
    bool previewOverlayShown = false;     // an image or block preview
    bool pdfExportDialogShown = false;    // the note editor's PDF export dialog
    bool settingsOverlayShown = false;    // the settings overlay
    bool voiceManagementShown = false;    // the voice management overlay

    static EditorOverlayFlags& shared();
    static bool anyShown() {
        const EditorOverlayFlags& flags = shared();
        return flags.previewOverlayShown || flags.pdfExportDialogShown || flags.settingsOverlayShown ||
               flags.voiceManagementShown;
    }
};

}  // namespace tessaril::ui
