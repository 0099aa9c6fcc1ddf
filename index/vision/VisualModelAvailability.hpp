#pragma once

#include <optional>

namespace tessaril::vision {

// What the interface shows about the vision model.
struct VisualModelAvailability {
    enum class Kind {
        downloading,         // a download is fetching the model; `fraction` is absent while unknown
        waitingForDownload,  // not installed, no download running, the last one did not fail
        installed,           // loaded, or an installed snapshot exists
        unavailable,         // not installed and the last download failed
    };
    Kind kind = Kind::waitingForDownload;
    std::optional<double> fraction;

    bool operator==(const VisualModelAvailability&) const = default;
};

}  // namespace tessaril::vision
