#pragma once

#include "models/ModelDownloadSource.hpp"
#include "models/ModelHTTPTransfer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>

namespace tessaril::models {

struct TrustedModelDownload;

// What an install needs besides the entry: the hub addresses, the transfer limits and the folder from
// which symbolic links are refused (the app's models folder; the cache folder itself when empty).
struct InstallerOptions {
    HubSettings hubs;
    TransferSettings transfer;
    std::filesystem::path trustedRoot;
};

// Turns a trusted catalog entry into a verified snapshot folder laid out like the hubs' own cache:
//   <cache>/models--<org>--<name>/snapshots/<huggingFaceRevision>/   the files and ".tessaril-model.json"
//   <cache>/models--<org>--<name>/.tessaril-download/<rev>/<source>/ staging, with ".part" files
// It resumes partial files, accepts a file only when its SHA-256 equals the catalog digest, refuses
// symbolic links on its paths, writes the install manifest and swaps the finished folder into place
// with a rollback. Runs in the calling thread; `stop` cancels it within one chunk.
namespace ModelSnapshotInstaller {

using ByteProgress = std::function<void(std::int64_t completed, std::int64_t total)>;

std::filesystem::path install(const TrustedModelDownload& entry, const std::filesystem::path& cacheDirectory,
                              ModelDownloadSource source, const InstallerOptions& options,
                              const ByteProgress& progress, std::stop_token stop = {});

std::filesystem::path repositoryDirectory(const std::filesystem::path& cacheDirectory, const std::string& modelID);

}  // namespace ModelSnapshotInstaller

// Writes the licence texts of an entry into its repository folder, with ".tessaril-license-sources.json"
// beside them; returns the path of "LICENSE.txt".
namespace ModelLegalDocumentInstaller {

std::filesystem::path install(const TrustedModelDownload& entry, const std::filesystem::path& cacheDirectory,
                              const std::filesystem::path& trustedRoot = {});

}  // namespace ModelLegalDocumentInstaller
}  // namespace tessaril::models
