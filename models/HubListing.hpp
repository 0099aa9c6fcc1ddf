#pragma once

#include "models/ModelDownloadSource.hpp"
#include "models/ModelHTTPTransfer.hpp"
#include "models/TrustedModelDownload.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>

// The file list of a pinned commit taken from the Hugging Face hub's own listing, for a shipped catalog
// entry that names its model, pin and licence texts but lists no files. The pin stays the trust anchor:
//   GET <hub>/api/models/<id>/revision/<pin>            its "sha" must be the pinned commit
//   GET <hub>/api/models/<id>/tree/<commit>?recursive=true
// Large (LFS) files carry their SHA-256 and size in the listing. Small files carry only their git blob
// id: they are downloaded here, checked against that SHA-1, and their SHA-256 is recorded. The result
// is an ordinary entry, installed and verified like a shipped one, and it is kept in the model store
// (`savedFile`) so that later installs, repairs and verification never ask the hub for it again.
// An entry that ships with files never comes here.
namespace tessaril::models::HubListing {

// Largest file the listing may name, and largest small (non-LFS) file: the hub keeps bigger ones in LFS.
inline constexpr std::int64_t maxFileSize = std::int64_t(64) << 30;
inline constexpr std::int64_t maxSmallFileSize = std::int64_t(10) << 20;
inline constexpr std::size_t maxFiles = 4096;

// Where the resolved entry of a model is kept: <models folder>/hub-listings/models--<org>--<name>.json.
std::filesystem::path savedFile(const std::filesystem::path& modelsFolder, const std::string& modelID);

// The kept entry, merged into the shipped one (whose legal documents and pins always win), when it is
// for the same model, revision and pinned commit and every file passes the catalog rules; else none.
std::optional<TrustedModelDownload> load(const std::filesystem::path& file, const TrustedModelDownload& shipped);
// Writes the resolved entry atomically, refusing symbolic links below `trustedRoot`.
void save(const std::filesystem::path& file, const TrustedModelDownload& resolved, const std::filesystem::path& trustedRoot);

// Asks the hub for the listing of the shipped entry's pinned commit. The small files are downloaded into
// the installer's Hugging Face staging folder of the commit below `cacheDirectory` (so it need not fetch
// them again), refusing symbolic links below `trustedRoot`. Returns the shipped entry with `huggingFaceRevision` set to the full
// commit and the listed files (".gitattributes" left out), in path order.
// Throws HubAccessRefusedError when the hub answers 401 or 403 (it will not serve this model), and
// ModelSourceError: catalogUnavailable when the pin is not a commit, the hub answers 404 or with another commit, or the listing names an unsafe path, a duplicate, an absurd size or no
// ".safetensors" file; checksum when a small file differs from its blob id; invalidResponse for
// another bad answer. NetworkError and CancellationError pass through.
TrustedModelDownload resolve(const TrustedModelDownload& shipped, const HubSettings& hubs, const TransferSettings& transfer,
                             const std::filesystem::path& cacheDirectory, const std::filesystem::path& trustedRoot,
                             std::stop_token stop = {});

// The staging folder `resolve` fills for a commit, as the snapshot installer lays it out.
std::filesystem::path stagingFolder(const std::filesystem::path& cacheDirectory, const std::string& modelID,
                                    const std::string& commit);

}  // namespace tessaril::models::HubListing
