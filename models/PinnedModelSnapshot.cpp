#include "models/PinnedModelSnapshot.hpp"

#include <sys/stat.h>

#include <system_error>

#include "models/LocalModelManifest.hpp"
#include "models/TrustedModelDownload.hpp"

namespace tessaril::models {
namespace fs = std::filesystem;

namespace {

// What changes when a file is replaced or written: its inode, size and modification and change times.
std::optional<std::string> fileStamp(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) +
           ":" + std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + ":" +
           std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec);
}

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
        std::error_code error;
        fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
        if (error) return std::nullopt;
        for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
            if (error) return std::nullopt;
            const std::string name = it->path().filename().string();
            if (!name.empty() && name.front() == '.') {
                it.disable_recursion_pending();  // a download's staging folder is never searched
                continue;
            }
            if (name != "config.json") continue;
            const fs::path folder = it->path().parent_path();
            if (qualifies(folder)) return folder.lexically_normal();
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
        if (!options_.accepts || options_.accepts(*found)) return found;
        return std::nullopt;
    }
    if (!options_.adoptsMatchingFolders) return std::nullopt;
    const TrustedModelDownload* entry = nullptr;
    try {
        entry = &(options_.catalog ? *options_.catalog : ModelCatalog::shipped()).lookup(id, revision);
    } catch (...) {
        entry = nullptr;  // no file list to compare with; the blob names still vouch for the weights
    }
    const fs::path snapshots = root / LocalModelManifest::repositoryFolderName(id) / "snapshots";
    std::vector<fs::path> adopted;
    std::error_code error;
    for (fs::directory_iterator it(snapshots, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code kindError;
        if (name.empty() || name.front() == '.' || name.rfind(revision, 0) != 0 || !it->is_directory(kindError)) continue;
        if (options_.accepts && !options_.accepts(it->path())) continue;
        if (LocalModelManifest::adoptOrValidate(it->path(), id, revision, entry)) adopted.push_back(it->path());
    }
    if (adopted.size() != 1) return std::nullopt;
    return adopted.front().lexically_normal();
}

std::optional<fs::path> PinnedModelSnapshot::installed() const {
    for (const auto& root : options_.roots) {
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
    verifiedFolder_ = std::make_pair(*folder, *before);
    return folder;
}

}  // namespace tessaril::models
