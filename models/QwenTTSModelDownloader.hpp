#pragma once

#include <filesystem>

namespace tessaril::models {

class DownloadCenter;
class ModelCatalog;

// Obtains the speech model's files on request: checks that the trusted catalog has a usable entry for the
// pinned speech model, then lets the download centre install it and answers the installed folder. Holds no
// state between calls; waiting, queueing and progress belong to the download centre.
struct QwenTTSModelDownloader {
    static constexpr const char* modelID = "Qwen/Qwen3-TTS-12Hz-0.6B-Base";
    static constexpr const char* pinnedRevision = "f9e5478a47ac9d0953f983c91b8a1727f24761c1";
    static constexpr const char* weightSuffix = ".safetensors";

    // Receives the model's hub-style cache: the vault's models folder with "speech" appended.
    std::filesystem::path cacheDirectory;
    // The centre's own catalog when none is given; the shared centre when none is given.
    const ModelCatalog* catalog = nullptr;
    DownloadCenter* downloads = nullptr;

    // Throws the file system's error when the cache folder cannot be made (nothing is downloaded),
    // ModelSourceError(catalogUnavailable) without a usable catalog entry, and the centre's errors unchanged.
    std::filesystem::path download() const;
};

}  // namespace tessaril::models
