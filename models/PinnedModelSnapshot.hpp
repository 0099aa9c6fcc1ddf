#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The installed snapshot of one pinned model, found and checked the same way by every model runner, so that a
// half-downloaded, damaged or altered folder is never loaded.
namespace tessaril::models {

class PinnedModelSnapshot {
public:
    struct Options {
        // Roots searched in order (the model store folder of the runner, then older install places).
        std::vector<std::filesystem::path> roots;
        std::string modelID;
        std::string revision;
        // A snapshot folder whose manifest is of the earlier form is upgraded when its weights match the blobs
        // they link to; false never repairs a folder.
        bool adoptsMatchingFolders = true;
        // Further checks of a candidate folder (the summary runner reads its configuration); none: every
        // folder with a valid manifest qualifies.
        std::function<bool(const std::filesystem::path&)> accepts;
        // Finds the installed folder under one root in place of the hub cache layout (a runner that searches
        // its whole store); it returns a folder only once its manifest validated or was adopted.
        std::function<std::optional<std::filesystem::path>(const std::filesystem::path& root)> locate;
    };

    explicit PinnedModelSnapshot(Options options);

    // The installed snapshot: under each root in turn, the one folder <root>/models--<id>/snapshots/<revision…>
    // whose manifest names the model and revision and lists files that are all present at their sizes; else,
    // when adoption is on, the one such folder whose earlier-form manifest is upgraded.
    // Light: hashes nothing (except an adoption). Never throws.
    std::optional<std::filesystem::path> installed() const;

    // The installed snapshot once every file its manifest lists has been hashed and found equal to the
    // manifest. A folder that passed is remembered with the sizes, inodes and change times of its manifest
    // and files, so that loading it again (after an idle unload) hashes nothing while they are unchanged.
    // None when nothing is installed or a hash differs. Never throws.
    std::optional<std::filesystem::path> verified() const;

    const Options& options() const { return options_; }

    // Walks the whole tree under root (hidden entries skipped with everything below them, links to folders not
    // followed) and answers the first folder holding a "config.json" that `qualifies` accepts, in the order of
    // the walk; a sub-folder that cannot be listed is left out and the walk goes on. None when the root
    // cannot be listed or no folder qualifies. Never throws.
    static std::optional<std::filesystem::path> firstConfiguredFolder(
        const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& qualifies);

private:
    std::optional<std::filesystem::path> installedUnder(const std::filesystem::path& root) const;

    Options options_;
    mutable std::mutex mutex_;
    mutable std::optional<std::pair<std::filesystem::path, std::string>> verifiedFolder_;  // folder and its stamp
};

}  // namespace tessaril::models
