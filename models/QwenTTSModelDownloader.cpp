#include "models/QwenTTSModelDownloader.hpp"

#include "models/DownloadCenter.hpp"
#include "models/TrustedModelDownload.hpp"

#include <string>
#include <system_error>

namespace tessaril::models {
namespace fs = std::filesystem;

fs::path QwenTTSModelDownloader::download() const {
    std::error_code error;
    fs::create_directories(cacheDirectory, error);
    if (error) throw fs::filesystem_error("cannot create the speech model folder", cacheDirectory, error);

    // The first entry at the pinned revision must name weights and only well-formed files; an entry shipped
    // without a file list is taken only when it pins a commit, whose hub listing then supplies the files.
    DownloadCenter& center = downloads ? *downloads : DownloadCenter::shared();
    const ModelCatalog& trusted = catalog ? *catalog : center.catalog();
    trusted.requireInstallable(modelID, std::string(pinnedRevision));

    return center.ensureInstalled(modelID, center.standardTransferOperation(modelID));
}

}  // namespace tessaril::models
