#pragma once

#include <functional>
#include <memory>

namespace tessaril {
class ReadingFacet;
}
namespace tessaril::platform {
class SettingsStore;
}

// The read-aloud strip of the detail area, in the inspector and floating over the content: registered with
// the detail views, it reads the shown document (the shell's detail file; a PDF from the shell's page or
// the selection, a note from its caret through the note bridge), shows the shell's page counter and turns a
// page chosen on its track into the shell's page navigation, which starts the reading again there when it
// was reading. Main thread only; the facet and the bridge must outlive every strip.
namespace tessaril::ui {

class MarkdownSpeechBridge;

void installDetailSpeechStrip(ReadingFacet& facet, MarkdownSpeechBridge& bridge,
                              std::shared_ptr<platform::SettingsStore> settings, std::function<void()> pauseModelDownload);

}  // namespace tessaril::ui
