#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tessaril::models {

class DownloadCenter;
class ModelCatalog;

// A model runner's download of its pinned snapshot: the trusted catalog must hold a usable entry for the
// model at that revision, then the download centre runs (or joins) the model's install with its standard
// transfer. `progress`, when given, receives the fraction of the snapshot's bytes received (0 to 1) each time
// the centre reports bytes with a known total. Answers the installed snapshot folder.
//
// The shipped catalog and the shared centre are used when none is given. Throws
// ModelSourceError(catalogUnavailable) without a usable entry (nothing is queued) and the centre's errors
// unchanged.
std::filesystem::path downloadPinnedSnapshot(const std::string& modelID, const std::string& revision,
                                             const std::function<void(double)>& progress,
                                             const ModelCatalog* catalog = nullptr,
                                             DownloadCenter* downloads = nullptr);

}  // namespace tessaril::models
