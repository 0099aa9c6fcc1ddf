#pragma once

#include <memory>

namespace tessaril {
class ReadingFacet;
}
namespace tessaril::platform {
class SettingsStore;
}

// Reading aloud on every PDF reading page: the page gives the reader its selection as a start position, asks
// whether its document can be read, starts the readings its navigations ask for and reports pages turned by
// hand. While its document is read, the lines being spoken glow in the page's highlight overlay and the view
// follows them. The strip of controls is the detail area's (DetailSpeechStrip).
namespace tessaril::ui {

void installPDFReadingStrip(ReadingFacet& facet, std::shared_ptr<platform::SettingsStore> settings);

}  // namespace tessaril::ui
