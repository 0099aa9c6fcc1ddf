/*
 * Records which files a model folder holds and later checks the folder against that record. write
 * lists the payload, hashes it and stores the manifest; validate compares presence and size, and
 * verify also compares the hashes. Both first test the manifest's header and then its files. Two
 * earlier forms are brought up to date on the way: validate renames a manifest under the legacy
 * name, and adoptOrValidate fills one that has no file list. installedSnapshot uses validate to
 * pick a model's folder from the cache.
 */
#include "models/LocalModelManifest.hpp"

#include "models/JsonText.hpp"
#include "models/ModelFiles.hpp"
#include "platform/AtomicFile.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

namespace tessaril::models::LocalModelManifest {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

std::string readWholeFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    // Falls back to ENOENT because an error code of 0 would read as success.
    if (!stream) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + path.string());
    std::ostringstream buffer;
    buffer << stream.rdbuf();
    if (stream.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
    return buffer.str();
}

// The reference points into the object passed in, which has to outlive it.
const json& field(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error(std::string("manifest: missing ") + key);
    return *it;
}

std::string stringField(const json& object, const char* key) {
    const json& value = field(object, key);
    if (!value.is_string()) throw std::runtime_error(std::string("manifest: mistyped ") + key);
    return value.get<std::string>();
}

// A number written as 5.0 is a float to the library and is refused, just like the string "5".
std::int64_t integerField(const json& object, const char* key) {
    const json& value = field(object, key);
    if (!value.is_number_integer()) throw std::runtime_error(std::string("manifest: mistyped ") + key);
    return value.get<std::int64_t>();
}

// Both "/m/a/" and "/m/./a" become "/m/a". recordPath and write depend on there being no trailing
// slash, since they add or count the separator themselves.
std::string normalFolder(const fs::path& directory) {
    std::string text = directory.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The record's file joined to the folder, or none when it leads outside it.
std::optional<fs::path> recordPath(const fs::path& directory, const std::string& relative) {
    const std::string folder = normalFolder(directory);
    const fs::path joined = (fs::path(folder) / relative).lexically_normal();
    // The test is on text only and does not touch the disk. For the folder "/m", the record
    // "a/../b" gives "/m/b" and passes, while "../x" gives "/x" and fails. The added slash keeps
    // "/m2/x" from passing as part of "/m", and an absolute record replaces the folder when
    // joined, so it fails unless it leads back inside.
    if (joined.string().rfind(folder + "/", 0) != 0) return std::nullopt;
    return joined;
}

// stat follows links, so a payload file that is a link is judged by the size of its target, the
// same size that write recorded.
bool checkFile(const FileRecord& record, const fs::path& directory) {
    const auto path = recordPath(directory, record.path);
    if (!path) return false;
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && static_cast<std::int64_t>(info.st_size) == record.size;
}

// Sizes are compared before a file is hashed, so a truncated file fails quickly. A file that
// cannot be read counts as a mismatch. An empty list would pass, which is why the callers test
// headerMatches first.
bool checkFiles(const std::vector<FileRecord>& records, const fs::path& directory, bool verifyHashes) {
    for (const FileRecord& record : records) {
        if (!checkFile(record, directory)) return false;
        if (verifyHashes) {
            try {
                if (fileSHA256(*recordPath(directory, record.path)) != record.sha256) return false;
            } catch (...) {
                return false;
            }
        }
    }
    return true;
}

bool headerMatches(const Manifest& manifest, const std::string& modelID, const std::string& revision) {
    return manifest.formatVersion == 2 && manifest.modelID == modelID && manifest.revision == revision &&
           !manifest.verificationSource.empty() && !manifest.files.empty();
}

// A manifest under the current name wins and the legacy one is then left alone. Otherwise the
// legacy manifest is renamed only after every file matched its hash, a cost paid once, because
// later calls stop at the first test. On failure nothing is changed.
bool migrateLegacyManifest(const fs::path& directory, const std::string& modelID, const std::string& revision) {
    std::error_code error;
    if (fs::exists(directory / fileName, error)) return false;
    const fs::path legacy = directory / legacyFileName;
    if (!fs::exists(legacy, error)) return false;
    try {
        const Manifest manifest = decode(readWholeFile(legacy));
        if (!headerMatches(manifest, modelID, revision) || !checkFiles(manifest.files, directory, true)) return false;
        fs::rename(legacy, directory / fileName, error);
        return !error;
    } catch (...) {
        return false;
    }
}

bool isHexDigest(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lowerExtension(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

}  // namespace

std::string repositoryFolderName(const std::string& modelID) {
    std::string name = "models--";
    for (char c : modelID) {
        if (c == '/') name += "--";
        else name += c;
    }
    return name;
}

// Written in UTC and whole seconds, the one form that parseInternetDate accepts.
std::string formatInternetDate(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts {};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::optional<std::chrono::system_clock::time_point> parseInternetDate(const std::string& text) {
    std::tm parts {};
    int year, month, day, hour, minute, second;
    char zone = 0;
    int consumed = 0;
    // The count is 7 because %n stores a position without being counted. That position must be the
    // end of the text: "2024-05-01T10:20:30Z" is read in full at 20 characters, and one more
    // character makes it fail. An offset such as "+01:00" fails on the zone letter.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &year, &month, &day, &hour, &minute, &second, &zone, &consumed) != 7 ||
        zone != 'Z' || static_cast<std::size_t>(consumed) != text.size()) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds, and timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // The fields count years from 1900 and months from 0, so May 2024 becomes 124 and 4. timegm
    // reads them as UTC, where mktime would apply the local time zone.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// Checks that the keys exist and have the right types, but not what they say. The format version,
// the model and an empty file list are left to the callers, since adoptOrValidate needs to read a
// manifest without files.
Manifest decode(const std::string& text) {
    const json object = json::parse(text);
    if (!object.is_object()) throw std::runtime_error("manifest: not an object");
    Manifest manifest;
    manifest.formatVersion = static_cast<int>(integerField(object, "formatVersion"));
    manifest.modelID = stringField(object, "modelID");
    manifest.revision = stringField(object, "revision");
    manifest.verificationSource = stringField(object, "verificationSource");
    manifest.createdAt = stringField(object, "createdAt");
    const json& files = field(object, "files");
    if (!files.is_array()) throw std::runtime_error("manifest: mistyped files");
    for (const json& file : files) {
        if (!file.is_object()) throw std::runtime_error("manifest: mistyped file record");
        manifest.files.push_back({stringField(file, "path"), integerField(file, "size"), stringField(file, "sha256")});
    }
    return manifest;
}

Manifest read(const fs::path& directory) { return decode(readWholeFile(directory / fileName)); }

// Gives the regular files below the folder, plus links that lead to one. Hidden names are left
// out, and linked folders are neither listed nor entered.
std::vector<fs::path> payloadFiles(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code error;
    fs::recursive_directory_iterator walk(directory, fs::directory_options::skip_permission_denied, error);
    if (error) throw fs::filesystem_error("cannot list the folder", directory, error);
    // Unreadable sub-folders are not entered (skip_permission_denied). Any other failure of the walk ends it
    // (a step that fails leaves the iterator at its end), and the part walked must not pass for the whole folder.
    auto it = walk;
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (!name.empty() && name.front() == '.') {
            std::error_code kindError;
            // Skipping the entry alone would still let the walk descend into the hidden folder and
            // list what is inside.
            if (it->is_directory(kindError) && !it->is_symlink(kindError)) it.disable_recursion_pending();
            continue;
        }
        const fs::file_status own = it->symlink_status();
        if (fs::is_regular_file(own)) {
            files.push_back(path);
        } else if (fs::is_symlink(own)) {
            std::error_code resolveError;
            // The link's target decides, and a broken link is dropped without an error.
            if (fs::is_regular_file(fs::status(path, resolveError))) files.push_back(path);
        }
    }
    if (error) throw fs::filesystem_error("cannot list the folder", directory, error);
    // Directory order is unspecified; sorting gives the same record order for the same files.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    return files;
}

// The manifest is written last, so an error while listing or hashing leaves an existing one as it
// was.
void write(const fs::path& directory, const std::string& modelID, const std::string& revision,
           const std::string& verificationSource) {
    const std::string folder = normalFolder(directory);
    json records = json::array();
    for (const fs::path& file : payloadFiles(directory)) {
        const std::string path = file.lexically_normal().string();
        // For the folder "/m/a", the file "/m/a/x/y.bin" is cut after 5 characters, the folder and
        // its slash, which leaves "x/y.bin".
        const std::string relative = path.substr(folder.size() + 1);
        const std::int64_t size = static_cast<std::int64_t>(fs::file_size(file));
        records.push_back({{"path", relative}, {"sha256", fileSHA256(file)}, {"size", size}});
    }
    const json manifest = {{"createdAt", formatInternetDate(std::chrono::system_clock::now())},
                           {"files", records},
                           {"formatVersion", 2},
                           {"modelID", modelID},
                           {"revision", revision},
                           {"verificationSource", verificationSource}};
    platform::writeFileAtomically(directory / fileName, jsonText(manifest, JsonLayout::pretty));
}

// Hashes nothing once the manifest has its current name, so a changed file of the same size goes
// unnoticed here; verify finds it. The result of the migration is ignored because the manifest is
// read afresh, and a missing or malformed one gives false.
bool validate(const fs::path& directory, const std::string& modelID, const std::string& revision) {
    migrateLegacyManifest(directory, modelID, revision);
    try {
        const Manifest manifest = read(directory);
        return headerMatches(manifest, modelID, revision) && checkFiles(manifest.files, directory, false);
    } catch (...) {
        return false;
    }
}

// Unlike validate, this lets the error out when the manifest cannot be read, so false means that
// the header or a file did not match.
bool verify(const fs::path& directory, const std::string& modelID, const std::string& revision) {
    const Manifest manifest = read(directory);
    return headerMatches(manifest, modelID, revision) && checkFiles(manifest.files, directory, true);
}

// Applies only to a manifest with the expected source and an empty file list; one that already
// lists files gives false.
bool adoptOrValidate(const fs::path& directory, const std::string& modelID, const std::string& revision) {
    try {
        // Only a manifest of the earlier form is upgraded; a folder without a manifest is never adopted.
        const Manifest manifest = read(directory);
        if (manifest.formatVersion != 2 || manifest.modelID != modelID || manifest.revision != revision ||
            manifest.verificationSource != "huggingface_git_lfs_sha256" || !manifest.files.empty()) {
            return false;
        }
        bool anyWeights = false;
        for (const fs::path& file : payloadFiles(directory)) {
            if (lowerExtension(file) != ".safetensors") continue;
            anyWeights = true;
            // Follows the link to the stored blob, whose name has to be the SHA-256 of its
            // contents. A weights file that is not a link fails at the name test, as
            // "model.safetensors" is no digest.
            const fs::path resolved = fs::canonical(file);
            if (!isHexDigest(resolved.filename().string())) return false;
            std::string blob = resolved.filename().string();
            // fileSHA256 is compared as text, so a blob name with upper-case digits is lowered
            // first.
            std::transform(blob.begin(), blob.end(), blob.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (fileSHA256(resolved) != blob) return false;
        }
        // Without any weights no digest has been checked, and there would be nothing to base the
        // new manifest on.
        if (!anyWeights) return false;
        write(directory, modelID, revision, "huggingface_git_lfs_sha256_repaired");
        return validate(directory, modelID, revision);
    } catch (...) {
        return false;
    }
}

// Reads only the manifest: the count and total come from its records, not from the files on disk.
std::optional<Inspection> inspect(const fs::path& directory) {
    try {
        const std::string bytes = readWholeFile(directory / fileName);
        const Manifest manifest = decode(bytes);
        if (manifest.formatVersion != 2 || manifest.files.empty()) return std::nullopt;
        Inspection inspection;
        for (const FileRecord& record : manifest.files) inspection.totalBytes += record.size;
        inspection.fileCount = static_cast<int>(manifest.files.size());
        // Taken over the raw bytes, so rewriting the manifest with a new creation time changes the
        // fingerprint even if the files are the same.
        inspection.fingerprint = sha256Hex(bytes);
        // An unreadable date leaves only this field empty and does not discard the inspection.
        inspection.createdAt = parseInternetDate(manifest.createdAt);
        return inspection;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<fs::path> installedSnapshot(const fs::path& cacheDirectory, const std::string& modelID, const std::string& revision) {
    const fs::path snapshots = (cacheDirectory / repositoryFolderName(modelID) / "snapshots").lexically_normal();
    std::error_code error;
    fs::directory_iterator listing(snapshots, error);
    if (error) return std::nullopt;
    std::vector<fs::path> found;
    for (const auto& entry : listing) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        std::error_code kindError;
        // The entry's own kind: a link to a folder elsewhere is not a snapshot of this cache.
        const fs::file_status status = entry.symlink_status(kindError);
        if (kindError || !fs::is_directory(status)) continue;
        // The revision may be a shortened commit: "abc" matches a folder "abc123". The manifest
        // inside must still carry the revision exactly as given, which validate checks.
        if (name.rfind(revision, 0) != 0) continue;
        if (validate(entry.path(), modelID, revision)) found.push_back(entry.path().lexically_normal());
    }
    // Two valid snapshots for one revision are ambiguous, so the answer is none instead of an
    // arbitrary choice.
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

}  // namespace tessaril::models::LocalModelManifest
