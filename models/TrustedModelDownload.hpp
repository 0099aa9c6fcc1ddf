#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The trust anchor of model downloads: every model file the app may fetch is named, sized and digested
// in advance by a read-only catalog shipped as the resource "ModelDownloadCatalog.json". Nothing the
// catalog does not list is downloaded or installed.
namespace tessaril::models {

// True when no component is empty, "." or "..".
bool hasSafePathComponents(const std::vector<std::string>& components);
// The safe relative path rule: not empty, no leading "/", no "\", and safe components after splitting
// at "/" (keeping empty pieces).
bool isSafeRelativePath(std::string_view path);

struct TrustedModelDownload {
    struct File {
        std::string path;
        std::int64_t size = 0;
        std::string sha256;
        // A safe relative path, a size of at least 1 and a 64-character digest.
        bool isValid() const;
    };
    struct LegalDocument {
        std::string path;
        std::string url;
        std::string sha256;
        std::string text;
        bool hasSafePath() const { return isSafeRelativePath(path); }
    };

    std::string modelID;
    std::string revision;
    std::string huggingFaceRevision;
    std::string modelScopeRevision;
    std::string licenseName;
    std::vector<File> files;
    std::vector<LegalDocument> legalDocuments;

    // The first file whose path ends with ".safetensors", or none.
    const File* firstSafetensors() const;
    // Whether the Hugging Face revision names a commit (7 to 40 lower-case hex digits), whose file listing
    // on the hub can stand in for a file list the entry does not ship.
    bool pinsACommit() const;
};

// A loaded catalog: immutable once built, safe to read from any thread.
class ModelCatalog {
public:
    ModelCatalog() = default;
    explicit ModelCatalog(std::vector<TrustedModelDownload> entries) : entries_(std::move(entries)) {}

    // Decodes a catalog file (a JSON array of entries). A missing, unreadable or undecodable file, or
    // one entry with a missing or mistyped key, gives the empty catalog.
    static ModelCatalog load(const std::filesystem::path& file);
    // Decodes catalog JSON text; throws std::runtime_error when it does not decode.
    static ModelCatalog parse(std::string_view json);

    // The process-wide catalog shipped in the resources folder, loaded once on first use.
    static const ModelCatalog& shipped();

    const std::vector<TrustedModelDownload>& entries() const { return entries_; }

    // The first entry with this model id (and revision, when given) that lists a ".safetensors" file
    // and only valid files; throws ModelSourceError(catalogUnavailable) otherwise.
    const TrustedModelDownload& lookup(const std::string& modelID, const std::optional<std::string>& revision) const;

    // The first entry with this model id (and revision, when given), whatever its files; null when none.
    const TrustedModelDownload* firstEntry(const std::string& modelID, const std::optional<std::string>& revision) const;
    // Throws ModelSourceError(catalogUnavailable) unless the model can be installed: its first entry
    // passes lookup, or it lists no files at all and pins a commit, in which case the download centre takes
    // the file list of that commit from the hub's own listing (HubListing).
    void requireInstallable(const std::string& modelID, const std::optional<std::string>& revision) const;
    // The entry requireInstallable accepts: the first entry when it lists no files and pins a commit (its
    // files then come from the hub's listing), otherwise lookup's answer; throws as lookup does.
    const TrustedModelDownload& installableEntry(const std::string& modelID, const std::optional<std::string>& revision) const;

private:
    std::vector<TrustedModelDownload> entries_;
};

std::string encodeLegalDocuments(const std::vector<TrustedModelDownload::LegalDocument>& documents);

}  // namespace tessaril::models
