// The previews' published state: the image preview's geometry (the picture's pixel size, the viewport and
// the display scale of the file the detail shows, and the zoom actually applied: the set zoom, else the fit
// zoom) and the spreadsheet viewer's readiness.

#include "app/shell/AppShellState.hpp"

#include <algorithm>

namespace tessaril {

void AppShellState::updateImagePreviewGeometry(const std::filesystem::path& url, std::pair<double, double> pixelSize,
                                               std::pair<double, double> viewport, double displayScale) {
    if (!detailFileURL() || *detailFileURL() != url) return;
    const bool changed = previewImagePixelSize != pixelSize || previewImageViewport != viewport ||
                         previewImageDisplayScale != displayScale;
    previewImagePixelSize = pixelSize;
    previewImageViewport = viewport;
    previewImageDisplayScale = displayScale;
    if (previewImageReady() && changed) emit published(QStringLiteral("previewImageGeometry"));
    if (!previewImageReady()) previewImageReady = true;
}

double AppShellState::effectiveImageZoom() const {
    if (previewImageZoom()) return *previewImageZoom();
    const double scale = std::max(previewImageDisplayScale, 1.0);
    const double pw = previewImagePixelSize.first / scale, ph = previewImagePixelSize.second / scale;
    const double w = previewImageViewport.first, h = previewImageViewport.second;
    if (pw <= 0 || ph <= 0 || w <= 0 || h <= 0) return 1.0;
    return std::min(w / pw, h / ph);
}

void AppShellState::markImagePreviewUnavailable(const std::filesystem::path& url) {
    if (detailFileURL() && *detailFileURL() == url) previewImageReady = false;
}

void AppShellState::setSpreadsheetPreviewReady(const std::filesystem::path& url, bool ready) {
    if (!detailFileURL() || *detailFileURL() != url) return;
    previewSpreadsheetReady = ready;
    if (!ready) previewSpreadsheetShowsOriginal = false;
}

}  // namespace tessaril
