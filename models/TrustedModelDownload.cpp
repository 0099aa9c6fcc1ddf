/*
 * Turns catalog JSON into entries in memory and decides which model entry may be installed. load
 * reads a file and passes its text to parse, which decodes the entries strictly: one bad key makes
 * parse throw, and load answers with an empty catalog instead. Decoding checks only JSON types;
 * the rules for paths, sizes and digests are applied later, when lookup picks an entry.
 * installableEntry is the wider gate, which also admits an entry without files if it pins a
 * commit. References and pointers handed out point into the catalog, so it must outlive them.
 */
#include "models/TrustedModelDownload.hpp"

#include "models/JsonText.hpp"
#include "models/ModelSourceError.hpp"
#include "platform/Paths.hpp"
#include "vault/UnicodeText.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tessaril::models {
namespace {

using nlohmann::json;

// Uses find because operator[] on a const json object must not be given a missing key. An empty
// string passes; only absence or another type is refused.
std::string requireString(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw std::runtime_error(std::string("catalog: missing or mistyped ") + key);
    return it->get<std::string>();
}

// A number written with a fraction is refused even when it is whole, such as 12.0. Zero and
// negative values pass here and are refused later by File::isValid.
std::int64_t requireInteger(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) throw std::runtime_error(std::string("catalog: missing or mistyped ") + key);
    return it->get<std::int64_t>();
}

// Returns a reference into `object`, so the parsed document must outlive its use. An empty array
// is accepted, which is how an entry can list no files.
const json& requireArray(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array()) throw std::runtime_error(std::string("catalog: missing or mistyped ") + key);
    return *it;
}

TrustedModelDownload decodeEntry(const json& object) {
    if (!object.is_object()) throw std::runtime_error("catalog: an entry is not an object");
    TrustedModelDownload entry;
    entry.modelID = requireString(object, "modelID");
    entry.revision = requireString(object, "revision");
    entry.huggingFaceRevision = requireString(object, "huggingFaceRevision");
    entry.modelScopeRevision = requireString(object, "modelScopeRevision");
    entry.licenseName = requireString(object, "licenseName");
    for (const json& file : requireArray(object, "files")) {
        if (!file.is_object()) throw std::runtime_error("catalog: a file is not an object");
        entry.files.push_back({requireString(file, "path"), requireInteger(file, "size"), requireString(file, "sha256")});
    }
    for (const json& document : requireArray(object, "legalDocuments")) {
        if (!document.is_object()) throw std::runtime_error("catalog: a legal document is not an object");
        entry.legalDocuments.push_back({requireString(document, "path"), requireString(document, "url"),
                                        requireString(document, "sha256"), requireString(document, "text")});
    }
    return entry;
}

// The length test comes first because the subtraction would wrap around for a text shorter than
// the suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool hasSafePathComponents(const std::vector<std::string>& components) {
    for (const std::string& component : components) {
        if (component.empty() || component == "." || component == "..") return false;
    }
    return true;
}

// Splits by hand so that empty pieces survive and are refused: "a//b" gives "a", "", "b" and "a/"
// gives "a", "", while "a/b.bin" gives two good components.
bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // The last piece has no slash after it and runs to the end of the path, so it is stored
        // before the loop ends.
        components.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return hasSafePathComponents(components);
}

bool TrustedModelDownload::File::isValid() const {
    // The digest's length is counted in characters (a malformed digest with other letters never matches).
    return isSafeRelativePath(path) && size >= 1 && unicode_text::characterCount(sha256) == 64;
}

// The match is case-sensitive. The pointer goes into `files` and is lost when that vector changes.
const TrustedModelDownload::File* TrustedModelDownload::firstSafetensors() const {
    for (const File& file : files) {
        if (endsWith(file.path, ".safetensors")) return &file;
    }
    return nullptr;
}

// "9c4f520" passes with 7 digits; "main" fails on length and "9C4F520" on its capital letter. The
// length test also refuses an empty pin, for which all_of alone would be true.
bool TrustedModelDownload::pinsACommit() const {
    const std::string& pin = huggingFaceRevision;
    return pin.size() >= 7 && pin.size() <= 40 &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ModelCatalog ModelCatalog::parse(std::string_view text) {
    const json document = json::parse(text.begin(), text.end());
    if (!document.is_array()) throw std::runtime_error("catalog: the top level is not an array");
    std::vector<TrustedModelDownload> entries;
    for (const json& object : document) entries.push_back(decodeEntry(object));
    return ModelCatalog(std::move(entries));
}

// An exception from parse ends in the catch below, so a caller cannot tell a missing file from a
// malformed one: both give no entries.
ModelCatalog ModelCatalog::load(const std::filesystem::path& file) {
    try {
        std::ifstream stream(file, std::ios::binary);
        if (!stream) return {};
        std::ostringstream buffer;
        buffer << stream.rdbuf();
        return parse(buffer.str());
    } catch (const std::exception&) {
        return {};
    }
}

// The static is initialised once even when several threads call at the same time. An empty result
// is kept too, so a file that appears later is not read until the next start.
const ModelCatalog& ModelCatalog::shipped() {
    static const ModelCatalog catalog = load(platform::resourcesDirectory() / "ModelDownloadCatalog.json");
    return catalog;
}

// Without a revision, the first entry with the model id decides. If that entry fails a check the
// search ends with a throw, even when a later entry with the same id would pass.
const TrustedModelDownload& ModelCatalog::lookup(const std::string& modelID, const std::optional<std::string>& revision) const {
    for (const TrustedModelDownload& entry : entries_) {
        if (entry.modelID != modelID) continue;
        if (revision && entry.revision != *revision) continue;
        // Only the first matching entry counts.
        if (!entry.firstSafetensors()) throw ModelSourceError(ModelSourceError::Case::catalogUnavailable);
        // One bad file refuses the whole entry: nine good files and a tenth of size 0 still throw.
        for (const auto& file : entry.files) {
            if (!file.isValid()) throw ModelSourceError(ModelSourceError::Case::catalogUnavailable);
        }
        return entry;
    }
    throw ModelSourceError(ModelSourceError::Case::catalogUnavailable);
}

const TrustedModelDownload* ModelCatalog::firstEntry(const std::string& modelID, const std::optional<std::string>& revision) const {
    for (const TrustedModelDownload& entry : entries_) {
        if (entry.modelID == modelID && (!revision || entry.revision == *revision)) return &entry;
    }
    return nullptr;
}

const TrustedModelDownload& ModelCatalog::installableEntry(const std::string& modelID,
                                                          const std::optional<std::string>& revision) const {
    const TrustedModelDownload* entry = firstEntry(modelID, revision);
    // This case must be tested before lookup, which refuses an entry without files because it
    // finds no ".safetensors" path in it. An entry that does list files goes through lookup even
    // when it pins a commit.
    if (entry && entry->files.empty() && entry->pinsACommit()) return *entry;
    return lookup(modelID, revision);
}

void ModelCatalog::requireInstallable(const std::string& modelID, const std::optional<std::string>& revision) const {
    installableEntry(modelID, revision);
}

std::string encodeLegalDocuments(const std::vector<TrustedModelDownload::LegalDocument>& documents) {
    // Starts as an explicit array so that an empty list is encoded as an array and not as null.
    json array = json::array();
    for (const auto& document : documents) {
        array.push_back({{"path", document.path}, {"url", document.url}, {"sha256", document.sha256}, {"text", document.text}});
    }
    return jsonText(array, JsonLayout::compact);
}

}  // namespace tessaril::models
