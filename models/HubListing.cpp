/*
 * Builds the file list of a model whose shipped entry has only a pin. The path runs through
 * resolve: one request turns the pin into a full commit, a second lists that commit, parseTree
 * checks the listing as a whole, and fetchSmallFile supplies the SHA-256 for files listed without
 * one. Any doubt ends in an exception, so a caller gets a complete entry or nothing. Keeping the
 * result is a separate step: save writes it as JSON, and load reads it back through the same pin
 * and file checks that resolve applies.
 */
#include "models/HubListing.hpp"

#include "models/JsonText.hpp"
#include "models/LocalModelManifest.hpp"
#include "models/ModelFiles.hpp"
#include "models/ModelSourceError.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Log.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

namespace tessaril::models::HubListing {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Hub answers are small; a listing of a few thousand files stays far below this.
constexpr std::size_t maxDocumentBytes = 8u << 20;

// The log gets the reason, while the exception carries only the case. Because this does not
// return, the code after a call may rely on the condition that was just checked.
[[noreturn]] void refuse(const TrustedModelDownload& entry, const std::string& why,
                         ModelSourceError::Case error = ModelSourceError::Case::catalogUnavailable) {
    platform::log(platform::LogLevel::error, "models",
                  "Tessaril: the hub's file list of " + entry.modelID + " at " + entry.huggingFaceRevision + " is not used: " + why);
    throw ModelSourceError(error);
}

// Printable text of a hub answer for the log: one line, at most 200 characters.
std::string answerText(const std::string& body);

// The hub will not list the model at all (gated, private, blocked by policy): said as such, not as a
// missing catalog.
[[noreturn]] void refusedAccess(const TrustedModelDownload& entry, const HubDocument& answer) {
    platform::log(platform::LogLevel::error, "models",
                  "Tessaril: the hub refused the file list of " + entry.modelID + " at " + entry.huggingFaceRevision +
                      ": " + std::to_string(answer.status) + " " + answerText(answer.body));
    throw HubAccessRefusedError(answer.status, entry.modelID);
}

// Upper-case digits fail on purpose of the comparison rules here: digests and commits are compared
// as plain text, so each must have a single spelling.
bool isLowerHex(const std::string& text, std::size_t minimum, std::size_t maximum) {
    if (text.size() < minimum || text.size() > maximum) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The listed commit stands for the pin: equal to it, or a full commit beginning with a short pin.
bool isPinnedCommit(const std::string& commit, const std::string& pin) {
    // A pin "0123abc" accepts a 40-digit commit that starts with those seven digits, while a
    // 40-digit pin must match exactly. The rfind with position 0 tests the beginning only, so a
    // pin found further inside the commit does not count.
    return isLowerHex(commit, 40, 40) && (commit == pin || (pin.size() < 40 && commit.rfind(pin, 0) == 0));
}

// Printable text of a hub answer for the log: one line, at most 200 characters.
std::string answerText(const std::string& body) {
    std::string text;
    // Works on bytes, so a line break becomes a space and cannot split the log entry, and a
    // two-byte UTF-8 character shows as two spaces.
    for (char c : body.substr(0, 200)) text += (c >= 0x20 && c < 0x7f) ? c : ' ';
    return text;
}

// No file may land on the app's own bookkeeping (".tessaril-model.json", staging folders) or on the
// partial file of another (".part").
bool isOwnName(const std::string& path) {
    // The suffix is tested once on the whole path, so it concerns the file name only. The prefix
    // below is tested at the start of every path component.
    if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".part") == 0) return true;
    std::size_t start = 0;
    while (start <= path.size()) {
        // With nine characters compared, ".tessaril-download/x" and "a/.tessaril.json" are caught
        // but "a.tessaril" is not. A start equal to the path's size is still valid for compare and
        // simply does not match.
        if (path.compare(start, 9, ".tessaril") == 0) return true;
        const auto slash = path.find('/', start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return false;
}

// The bytes are taken as unsigned so that UTF-8 bytes from 0x80 upwards pass. As signed values
// they would be negative and fail the test against 0x20.
bool isSafeListedPath(const std::string& path) {
    if (!isSafeRelativePath(path) || isOwnName(path)) return false;
    // Control characters and other bytes that cannot stand in a URL path are refused too.
    return std::all_of(path.begin(), path.end(), [](unsigned char c) { return c > 0x20 && c != 0x7f; });
}

// Git hashes a header before the contents: a 12-byte file is hashed as "blob 12", a zero byte,
// then the 12 bytes. The whole file is held in memory, which is bearable because parseTree limits
// files with a blob id to maxSmallFileSize.
std::string gitBlobSHA1(const fs::path& file, std::int64_t size) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // The zero byte is part of the hashed header. It is added as a one-character string because
    // appending the literal "\0" would add nothing.
    const std::string header = "blob " + std::to_string(size) + std::string(1, '\0');
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The chain stops at the first failure, including a null context, and the context is freed
    // before the result is looked at, so the throw below leaks nothing.
    const bool ok = context && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, header.data(), header.size()) == 1 &&
                    EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1 && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) throw std::runtime_error("SHA-1 unavailable");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Returns -1 for a missing path, a folder or a symbolic link, since lstat does not follow links.
// Listed sizes are at least 1, so -1 cannot equal one of them.
std::int64_t sizeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<std::int64_t>(info.st_size);
}

// parseTree fills exactly one of file.sha256 and blobID. resolve takes a non-empty blobID as the
// sign that the file has to be downloaded to learn its SHA-256.
struct Listed {
    TrustedModelDownload::File file;
    std::string blobID;  // small files: the git blob SHA-1 to check before the SHA-256 is known
};

// One bad item refuses the whole listing instead of being skipped, because a skipped file would
// leave an incomplete model. An answer that is not a JSON list counts as an invalid response,
// while a list with unacceptable contents makes the catalog unavailable.
std::vector<Listed> parseTree(const TrustedModelDownload& entry, const std::string& body) {
    json document;
    try {
        document = json::parse(body);
    } catch (const std::exception&) {
        refuse(entry, "the listing is not JSON", ModelSourceError::Case::invalidResponse);
    }
    if (!document.is_array()) refuse(entry, "the listing is not a list", ModelSourceError::Case::invalidResponse);
    std::vector<Listed> files;
    std::set<std::string> paths;
    std::int64_t total = 0;
    for (const json& item : document) {
        if (!item.is_object() || !item.contains("type") || !item["type"].is_string() || !item.contains("path") ||
            !item["path"].is_string()) {
            refuse(entry, "a listed item has no type or path");
        }
        const std::string type = item["type"].get<std::string>();
        const std::string path = item["path"].get<std::string>();
        // Folders need no entry of their own: each file carries its full path, and fetchSmallFile
        // creates the parent folders.
        if (type == "directory") continue;
        if (type != "file") refuse(entry, "a listed item is a " + type);
        if (!isSafeListedPath(path)) refuse(entry, "unsafe path \"" + answerText(path) + "\"");
        // The path is recorded before the skip below, so ".gitattributes" also takes part in the
        // duplicate check and the file-or-folder check. Only the one at the top level is skipped.
        if (!paths.insert(path).second) refuse(entry, "the path \"" + path + "\" is listed twice");
        if (path == ".gitattributes") continue;
        if (!item.contains("size") || !item["size"].is_number_integer()) refuse(entry, path + " has no size");
        const std::int64_t size = item["size"].get<std::int64_t>();
        Listed listed;
        listed.file.path = path;
        listed.file.size = size;
        // A null "lfs" value is treated like an absent one, and the file then needs a git blob id.
        const auto lfs = item.find("lfs");
        if (lfs != item.end() && !lfs->is_null()) {
            if (!lfs->is_object() || !lfs->contains("oid") || !(*lfs)["oid"].is_string() || !lfs->contains("size") ||
                !(*lfs)["size"].is_number_integer()) {
                refuse(entry, path + " has an incomplete LFS record");
            }
            listed.file.sha256 = (*lfs)["oid"].get<std::string>();
            if (!isLowerHex(listed.file.sha256, 64, 64)) refuse(entry, path + " has no SHA-256");
            // The size stands in the item and again in its LFS record. If they differ there is no
            // telling which one belongs to the digest.
            if ((*lfs)["size"].get<std::int64_t>() != size) refuse(entry, path + " has two sizes");
            if (size < 1 || size > maxFileSize) refuse(entry, path + " has an absurd size");
        } else {
            if (!item.contains("oid") || !item["oid"].is_string() || !isLowerHex(item["oid"].get<std::string>(), 40, 40)) {
                refuse(entry, path + " has no blob id");
            }
            listed.blobID = item["oid"].get<std::string>();
            if (size < 1 || size > maxSmallFileSize) refuse(entry, path + " has an absurd size for a small file");
        }
        total += size;
        // The limit is 4 times 64 GiB, or 256 GiB. Each size was capped before it was added, so
        // the sum stays below 320 GiB when it is tested and cannot overflow.
        if (total > maxFileSize * 4) refuse(entry, "the listed files are absurdly large");
        files.push_back(std::move(listed));
        // Tested after the append, so 4096 files pass and the 4097th is refused.
        if (files.size() > maxFiles) refuse(entry, "the listing names too many files");
    }
    // A file and a folder of the same name cannot both exist.
    for (const std::string& path : paths) {
        // Looks up the first path not less than "a/" rather than the neighbour of "a". With "a",
        // "a.txt" and "a/b" the neighbour is "a.txt", since '.' sorts before '/', and the clash
        // with "a/b" would be missed.
        if (const auto it = paths.lower_bound(path + "/"); it != paths.end() && it->rfind(path + "/", 0) == 0) {
            refuse(entry, "the path \"" + path + "\" is both a file and a folder");
        }
    }
    // Makes the order independent of the order in which the hub lists the files.
    std::sort(files.begin(), files.end(), [](const Listed& a, const Listed& b) { return a.file.path < b.file.path; });
    return files;
}

// Fetches one small file into the staging folder, checks its blob id and returns its SHA-256.
std::string fetchSmallFile(const TrustedModelDownload& entry, const Listed& listed, const HubSettings& hubs,
                           const TransferSettings& transfer, const fs::path& staging, const fs::path& root, std::stop_token stop) {
    const fs::path target = staging / listed.file.path;
    ensureSafeDirectory(target.parent_path(), root);
    if (isSymbolicLink(target)) throw ModelSourceError(ModelSourceError::Case::unsafePath);
    // A file left by an earlier run is used again only if its contents still give the listed blob
    // id. The size is compared first because it is cheap and rules out missing files before one is
    // opened.
    if (sizeOf(target) == listed.file.size && gitBlobSHA1(target, listed.file.size) == listed.blobID) return fileSHA256(target, stop);
    // isOwnName refuses listed paths ending in ".part", so this name cannot be another listed
    // file.
    const fs::path partial = fs::path(target.string() + ".part");
    if (isSymbolicLink(partial)) throw ModelSourceError(ModelSourceError::Case::unsafePath);
    std::error_code ignored;
    fs::remove(partial, ignored);  // small files start over
    ModelHTTPTransfer download(partial, listed.file.size, std::nullopt, {}, transfer);
    try {
        download.run(fileURL(hubs, ModelDownloadSource::huggingFace, entry.modelID, entry.huggingFaceRevision, listed.file.path), stop);
    } catch (const HubAccessRefusedError& refusal) {
        // The transfer was handed only a URL, so the refusal is rethrown here with the model id.
        throw refusal.forModel(entry.modelID);
    }
    // The check comes before the rename, so mismatching contents do not reach the target name, and
    // the failed partial file is removed.
    if (gitBlobSHA1(partial, listed.file.size) != listed.blobID) {
        fs::remove(partial, ignored);
        refuse(entry, listed.file.path + " does not match its blob id", ModelSourceError::Case::checksum);
    }
    // Reads the file a second time only if the transfer offers no digest.
    const std::string sha256 = download.sha256() ? *download.sha256() : fileSHA256(partial, stop);
    // Both names are in the same folder, so the rename replaces the target in one step.
    if (::rename(partial.c_str(), target.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot move " + partial.string());
    }
    return sha256;
}

json fileList(const std::vector<TrustedModelDownload::File>& files) {
    json array = json::array();
    for (const auto& file : files) array.push_back({{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
    return array;
}

// Shared by resolve and load, so a list read from disk must meet the same file rules as a fresh
// one. Each file needs a SHA-256 by now, including those that were listed with a blob id only.
bool isUsable(const TrustedModelDownload& entry) {
    if (!entry.firstSafetensors()) return false;
    std::set<std::string> paths;
    for (const auto& file : entry.files) {
        if (!file.isValid() || !isSafeListedPath(file.path) || !isLowerHex(file.sha256, 64, 64) || file.size > maxFileSize ||
            !paths.insert(file.path).second) {
            return false;
        }
    }
    return true;
}

}  // namespace

fs::path savedFile(const fs::path& modelsFolder, const std::string& modelID) {
    return modelsFolder / "hub-listings" / (LocalModelManifest::repositoryFolderName(modelID) + ".json");
}

// The commit is part of the path, so files staged for two commits of one model do not mix.
fs::path stagingFolder(const fs::path& cacheDirectory, const std::string& modelID, const std::string& commit) {
    return cacheDirectory / LocalModelManifest::repositoryFolderName(modelID) / ".tessaril-download" / commit /
           rawValue(ModelDownloadSource::huggingFace);
}

// A missing, damaged, oversized or outdated file all give none, without an exception for bad JSON
// or missing keys.
std::optional<TrustedModelDownload> load(const fs::path& file, const TrustedModelDownload& shipped) {
    try {
        if (isSymbolicLink(file)) return std::nullopt;
        std::ifstream stream(file, std::ios::binary);
        if (!stream) return std::nullopt;
        std::ostringstream buffer;
        buffer << stream.rdbuf();
        if (buffer.str().size() > maxDocumentBytes) return std::nullopt;
        const json document = json::parse(buffer.str());
        if (document.at("modelID").get<std::string>() != shipped.modelID ||
            document.at("revision").get<std::string>() != shipped.revision) {
            return std::nullopt;
        }
        // Starts from the shipped entry and takes only the commit and the files from disk. The
        // files are appended, so the shipped list has to be empty; a path already in it would
        // count as a duplicate in isUsable.
        TrustedModelDownload entry = shipped;
        entry.huggingFaceRevision = document.at("huggingFaceRevision").get<std::string>();
        // When a newer catalog moves the pin, the commit kept on disk no longer fits it and the
        // file is ignored.
        if (!isPinnedCommit(entry.huggingFaceRevision, shipped.huggingFaceRevision)) return std::nullopt;
        for (const json& item : document.at("files")) {
            entry.files.push_back({item.at("path").get<std::string>(), item.at("size").get<std::int64_t>(),
                                   item.at("sha256").get<std::string>()});
        }
        if (!isUsable(entry)) return std::nullopt;
        return entry;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void save(const fs::path& file, const TrustedModelDownload& resolved, const fs::path& trustedRoot) {
    ensureSafeDirectory(file.parent_path(), trustedRoot);
    if (isSymbolicLink(file)) throw ModelSourceError(ModelSourceError::Case::unsafePath);
    // These four keys are what load reads back. Renaming one here makes load ignore every file
    // written afterwards.
    const json document = {{"modelID", resolved.modelID},
                           {"revision", resolved.revision},
                           {"huggingFaceRevision", resolved.huggingFaceRevision},
                           {"files", fileList(resolved.files)}};
    platform::writeFileAtomically(file, jsonText(document, JsonLayout::pretty));
}

// Does not store its result: a caller that wants to avoid the requests next time passes it to
// save. After a failure part way, the small files already staged stay there, and the next call for
// the same commit reuses them through their blob ids.
TrustedModelDownload resolve(const TrustedModelDownload& shipped, const HubSettings& hubs, const TransferSettings& transfer,
                             const fs::path& cacheDirectory, const fs::path& trustedRoot, std::stop_token stop) {
    if (!shipped.pinsACommit()) refuse(shipped, "the pin is not a commit");
    std::string base = hubs.huggingFaceBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The model id goes into the URLs as it is; fileURL refuses one with characters that do not belong there.
    fileURL(hubs, ModelDownloadSource::huggingFace, shipped.modelID, shipped.huggingFaceRevision, "config.json");

    // Turns a possibly short pin into the full commit, which the listing and the downloads below
    // are then addressed by.
    const HubDocument revision =
        fetchHubDocument(base + "/api/models/" + shipped.modelID + "/revision/" + shipped.huggingFaceRevision, maxDocumentBytes, transfer, stop);
    // Tested before the general status check, which would otherwise report the refusal as an
    // unavailable catalog.
    if (HubAccessRefusedError::isRefusal(revision.status)) refusedAccess(shipped, revision);
    if (revision.status != 200) {
        // A 503 is reported as an invalid response, a 404 as an unavailable catalog. The tree
        // request below follows the same split.
        refuse(shipped, "the hub answered " + std::to_string(revision.status) + " " + answerText(revision.body),
               revision.status >= 500 ? ModelSourceError::Case::invalidResponse : ModelSourceError::Case::catalogUnavailable);
    }
    std::string commit;
    try {
        commit = json::parse(revision.body).at("sha").get<std::string>();
    } catch (const std::exception&) {
        refuse(shipped, "the revision answer names no commit", ModelSourceError::Case::invalidResponse);
    }
    if (!isPinnedCommit(commit, shipped.huggingFaceRevision)) refuse(shipped, "the hub names the commit " + answerText(commit));

    TrustedModelDownload entry = shipped;
    // Set before the second request so that the log lines and download URLs from here on name the
    // full commit.
    entry.huggingFaceRevision = commit;
    const HubDocument tree =
        fetchHubDocument(base + "/api/models/" + shipped.modelID + "/tree/" + commit + "?recursive=true", maxDocumentBytes, transfer, stop);
    if (HubAccessRefusedError::isRefusal(tree.status)) refusedAccess(entry, tree);
    if (tree.status != 200) {
        refuse(entry, "the hub answered " + std::to_string(tree.status) + " " + answerText(tree.body),
               tree.status >= 500 ? ModelSourceError::Case::invalidResponse : ModelSourceError::Case::catalogUnavailable);
    }
    // A paged listing would be incomplete here; refusing is safer than installing part of a model.
    if (tree.link.find("rel=\"next\"") != std::string::npos) refuse(entry, "the listing is paged");
    const std::vector<Listed> listed = parseTree(entry, tree.body);

    // The small files go where the installer stages this commit, so it need not fetch them again.
    const fs::path staging = stagingFolder(cacheDirectory, entry.modelID, commit);
    entry.files.clear();
    for (const Listed& item : listed) {
        TrustedModelDownload::File file = item.file;
        // LFS files keep the digest from the listing and are not downloaded here.
        if (!item.blobID.empty()) file.sha256 = fetchSmallFile(entry, item, hubs, transfer, staging, trustedRoot, stop);
        entry.files.push_back(std::move(file));
    }
    if (!isUsable(entry)) refuse(entry, "the listing names no weights");
    return entry;
}

}  // namespace tessaril::models::HubListing
