/*
 * Checks that the catalog can install the pinned model, then hands the download centre a transfer
 * that also reports its progress as a fraction.
 */
#include "models/PinnedSnapshotDownload.hpp"

#include <algorithm>
#include <cstdint>

#include "models/DownloadCenter.hpp"
#include "models/TrustedModelDownload.hpp"

namespace tessaril::models {
namespace fs = std::filesystem;

fs::path downloadPinnedSnapshot(const std::string& modelID, const std::string& revision,
                                const std::function<void(double)>& progress, const ModelCatalog* catalog,
                                DownloadCenter* downloads) {
    const ModelCatalog& trusted = catalog ? *catalog : ModelCatalog::shipped();
    trusted.requireInstallable(modelID, revision);  // throws catalogUnavailable
    DownloadCenter& center = downloads ? *downloads : DownloadCenter::shared();
    auto transfer = center.standardTransferOperation(modelID);
    // `transfer` and `progress` are captured by value, so the function does not depend on this
    // call's locals if it is kept or run later.
    return center.ensureInstalled(modelID, [transfer, progress](const DownloadCenter::ProgressHandler& handler,
                                                                std::stop_token stop) {
        return transfer(
            [&](std::int64_t received, std::int64_t total) {
                handler(received, total);
                if (total < 1 || !progress) return;  // the fraction is not known yet
                // 50 of 200 bytes give 0.25, and the clamp holds 210 of 200 at 1.0; the check
                // above also rules out a division by zero.
                progress(std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0));
            },
            stop);
    });
}

}  // namespace tessaril::models
