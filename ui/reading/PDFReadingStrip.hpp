#pragma once

#include <functional>
#include <memory>

namespace tessaril {
class ReadingFacet;
}
namespace tessaril::platform {
class SettingsStore;
}

// The read-aloud strip on every PDF reading page: it starts the page's document from the current page (or the
// selection), pauses, stops and pauses the model download, and shows what the reader publishes. While that
// document is read, the lines being spoken glow in the page's highlight overlay and the view follows them.
namespace tessaril::ui {

void installPDFReadingStrip(ReadingFacet& facet, std::shared_ptr<platform::SettingsStore> settings,
                            std::function<void()> pauseModelDownload);

}  // namespace tessaril::ui
