/*
 * Finds a model's installed folder on disk and checks its contents. installed() tries the roots in
 * order through installedUnder(), which uses the caller's search function or else the manifest
 * lookup, with adoption as a fallback; verified() then has the files hashed and remembers the
 * folder that passed. The mutex guards that one remembered pair and is not held during the
 * hashing, so two callers may hash the same folder at once. firstConfiguredFolder() is a separate
 * tree walk that uses none of this state.
 */
#include "models/PinnedModelSnapshot.hpp"

#include <sys/stat.h>

#include <system_error>

#include "models/LocalModelManifest.hpp"

namespace tessaril::models {
namespace fs = std::filesystem;

namespace {

// What changes when a file is replaced or written: its inode, size and modification and change times.
std::optional<std::string> fileStamp(const fs::path& path) {
    struct stat status {};
    // stat follows symbolic links, so the stamp of a linked file describes its target and changes
    // when the link leads to another blob.
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) +
           ":" + std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + ":" +
           std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec);
}

// Joins the stamps of the manifest and of each file it lists, so a change to one of them gives a
// different string. A missing file or an unreadable manifest gives none, which verified() takes as
// not verified.
std::optional<std::string> folderStamp(const fs::path& folder) {
    try {
        std::string stamp;
        auto manifest = fileStamp(folder / LocalModelManifest::fileName);
        if (!manifest) return std::nullopt;
        stamp += *manifest;
        for (const auto& record : LocalModelManifest::read(folder).files) {
            auto file = fileStamp(folder / record.path);
            if (!file) return std::nullopt;
            stamp += "|" + record.path + "=" + *file;
        }
        return stamp;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<fs::path> PinnedModelSnapshot::firstConfiguredFolder(
    const fs::path& root, const std::function<bool(const fs::path&)>& qualifies) {
    try {
        // One open listing per level, depth first. A sub-folder that cannot be listed (or stops listing
        // half-way) is left out and the walk goes on, so one unreadable folder never hides a model beside it.
        constexpr auto options = fs::directory_options::skip_permission_denied;
        std::error_code error;
        std::vector<fs::directory_iterator> levels;
        levels.emplace_back(root, options, error);
        if (error) return std::nullopt;
        const fs::directory_iterator end;
        while (!levels.empty()) {
            if (levels.back() == end) {
                levels.pop_back();
                continue;
            }
            const fs::directory_entry entry = *levels.back();
            // The level moves on before the walk descends, because the push below may relocate the
            // iterators and the level must already stand at its next entry when the walk returns
            // to it.
            levels.back().increment(error);
            if (error) {
                // Marks the level as finished, to be popped on the next turn; the entry copied
                // above is still handled.
                levels.back() = end;
                error.clear();
            }
            const std::string name = entry.path().filename().string();
            if (!name.empty() && name.front() == '.') continue;  // a download's staging folder is never searched
            if (name == "config.json") {
                const fs::path folder = entry.path().parent_path();
                // A refused folder does not end the walk: its other entries and sub-folders are
                // still searched.
                if (qualifies(folder)) return folder.lexically_normal();
            }
            std::error_code kindError;
            if (entry.is_symlink(kindError) || !entry.is_directory(kindError)) continue;
            fs::directory_iterator below(entry.path(), options, error);
            if (error) {
                error.clear();
                continue;
            }
            levels.push_back(std::move(below));
        }
    } catch (...) {
    }
    return std::nullopt;
}

PinnedModelSnapshot::PinnedModelSnapshot(Options options) : options_(std::move(options)) {}

std::optional<fs::path> PinnedModelSnapshot::installedUnder(const fs::path& root) const {
    if (options_.locate) return options_.locate(root);
    const auto& id = options_.modelID;
    const auto& revision = options_.revision;
    if (auto found = LocalModelManifest::installedSnapshot(root, id, revision)) {
        // A validated folder that `accepts` refuses ends the search under this root; adoption is
        // not tried after it.
        if (!options_.accepts || options_.accepts(*found)) return found;
        return std::nullopt;
    }
    if (!options_.adoptsMatchingFolders) return std::nullopt;
    const fs::path snapshots = root / LocalModelManifest::repositoryFolderName(id) / "snapshots";
    std::vector<fs::path> adopted;
    std::error_code error;
    for (fs::directory_iterator it(snapshots, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code kindError;
        // The folder name only has to start with the revision: for "abc", both "abc" and "abc-2"
        // are candidates.
        if (name.empty() || name.front() == '.' || name.rfind(revision, 0) != 0 || !it->is_directory(kindError)) continue;
        if (options_.accepts && !options_.accepts(it->path())) continue;
        if (LocalModelManifest::adoptOrValidate(it->path(), id, revision)) adopted.push_back(it->path());
    }
    // Exactly one adopted folder is needed; with two, nothing here tells which of them to load.
    if (adopted.size() != 1) return std::nullopt;
    return adopted.front().lexically_normal();
}

std::optional<fs::path> PinnedModelSnapshot::installed() const {
    for (const auto& root : options_.roots) {
        // A root that throws is passed over, so that it does not hide a model under a later root.
        try {
            if (auto folder = installedUnder(root)) return folder;
        } catch (...) {
        }
    }
    return std::nullopt;
}

std::optional<fs::path> PinnedModelSnapshot::verified() const {
    const auto folder = installed();
    if (!folder) return std::nullopt;
    // Taken before the hashing, to be compared with the stamp taken after it.
    const auto before = folderStamp(*folder);
    if (!before) return std::nullopt;
    {
        std::lock_guard guard(mutex_);
        if (verifiedFolder_ && verifiedFolder_->first == *folder && verifiedFolder_->second == *before) return folder;
    }
    bool sound = false;
    try {
        sound = LocalModelManifest::verify(*folder, options_.modelID, options_.revision);
    } catch (...) {
        sound = false;
    }
    // A file replaced while it was hashed is not taken as verified.
    if (!sound || folderStamp(*folder) != before) return std::nullopt;
    std::lock_guard guard(mutex_);
    // Only one folder is remembered; a newly verified one replaces it.
    verifiedFolder_ = std::make_pair(*folder, *before);
    return folder;
}

}  // namespace tessaril::models
