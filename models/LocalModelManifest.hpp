#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaril::models {

// The install manifest ".tessaril-model.json" inside every installed snapshot folder: which payload
// files make up the snapshot (path, size, SHA-256), for which model and revision, how the digests were
// established and when. All operations are synchronous, stateless and safe to call from any thread.
namespace LocalModelManifest {

inline constexpr const char* fileName = ".tessaril-model.json";
inline constexpr const char* legacyFileName = ".dornwick-model.json";

struct FileRecord {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
};

struct Manifest {
    int formatVersion = 2;
    std::string modelID;
    std::string revision;
    std::string verificationSource;
    std::string createdAt;
    std::vector<FileRecord> files;
};

struct Inspection {
    std::int64_t totalBytes = 0;
    int fileCount = 0;
    std::string fingerprint;  // SHA-256 of the manifest file's bytes
    std::optional<std::chrono::system_clock::time_point> createdAt;
};

// Decodes manifest JSON; throws std::runtime_error when a key is missing or mistyped.
Manifest decode(const std::string& json);
// Reads and decodes folder/".tessaril-model.json"; throws when missing or undecodable.
Manifest read(const std::filesystem::path& directory);

// Every regular file (or link to one) below the folder, hidden entries and everything under hidden
// folders skipped, links to folders not followed; ascending by path. Throws std::filesystem errors.
std::vector<std::filesystem::path> payloadFiles(const std::filesystem::path& directory);

// Lists, hashes and writes the manifest atomically. Throws the file error; nothing is written then.
void write(const std::filesystem::path& directory, const std::string& modelID, const std::string& revision,
           const std::string& verificationSource);

// Light validation: the manifest and each listed file's presence, kind and size. Never throws.
bool validate(const std::filesystem::path& directory, const std::string& modelID, const std::string& revision);

// Deep validation: also re-hashes every listed file. Throws when the manifest cannot be read.
bool verify(const std::filesystem::path& directory, const std::string& modelID, const std::string& revision);

// Upgrades a manifest of the earlier form (source "huggingface_git_lfs_sha256", empty file list) whose
// weights match the blobs they link to, named by their SHA-256. A folder without a manifest is never
// adopted. Never throws.
bool adoptOrValidate(const std::filesystem::path& directory, const std::string& modelID, const std::string& revision);

std::optional<Inspection> inspect(const std::filesystem::path& directory);

// The one snapshot folder under cacheDirectory/models--<id>/snapshots whose name begins with the
// revision and which passes the light validation; none when zero or several qualify.
std::optional<std::filesystem::path> installedSnapshot(const std::filesystem::path& cacheDirectory,
                                                       const std::string& modelID, const std::string& revision);

// "models--" + the model id with every "/" replaced by "--".
std::string repositoryFolderName(const std::string& modelID);

// ISO 8601 internet date-time in UTC with whole seconds and "Z", and its parse.
std::string formatInternetDate(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> parseInternetDate(const std::string& text);

}  // namespace LocalModelManifest
}  // namespace tessaril::models
