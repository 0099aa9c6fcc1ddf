/*
 * Maps hubs and hub preferences to and from their raw names and builds the web addresses of model
 * pages and files. HubSettings::fromSettings picks the base URL for each hub, and the URL builders
 * take those bases, strip trailing slashes and append the hub's own path layout. Text placed in a
 * URL path is checked and refused if it doesn't fit, while text placed in a query value is
 * percent-encoded. Nothing is cached here: apart from fromSettings, which reads the store and the
 * environment, results depend only on the arguments.
 */
#include "models/ModelDownloadSource.hpp"

#include "models/ModelSourceError.hpp"
#include "models/ModelsText.hpp"
#include "models/TrustedModelDownload.hpp"
#include "platform/SettingsStore.hpp"

#include <cstdlib>

namespace tessaril::models {
namespace {

// Plain ASCII ranges keep the answer independent of the locale, so bytes of 0x80 and above are
// never accepted.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Characters that may stand in a URL path as they are.
bool isPathCharacter(unsigned char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/': return true;
    default: return false;
    }
}

// Checks without escaping. A "%" is not a path character, so text that is already percent-encoded
// is refused, as are spaces, "?", "#" and non-ASCII bytes. Empty text passes.
void requireURLPath(std::string_view text) {
    for (unsigned char c : text) {
        if (!isPathCharacter(c)) throw ModelSourceError(ModelSourceError::Case::catalogUnavailable);
    }
}

// A query item's value keeps every character a query may hold except the two that split items
// ("&" and "="); "+" stays as it is.
bool isQueryValueCharacter(unsigned char c) {
    if (c == '&' || c == '=') return false;
    return isPathCharacter(c) || c == '?';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A space (0x20) has
// high half 2 and low half 0 and becomes "%20"; "&" (0x26) becomes "%26", so it can't start a new
// query item.
std::string encodeQueryValue(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would give a negative index into the digit table.
    for (unsigned char c : text) {
        if (isQueryValueCharacter(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Lets callers join with a leading "/" without doubling it, whether or not the configured base
// ends in slashes.
std::string trimmedBase(const std::string& base) {
    std::string out = base;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

const char* rawValue(ModelDownloadSource source) {
    return source == ModelDownloadSource::huggingFace ? "huggingFace" : "modelScope";
}

// These names must stay in step with modelSourcePreferenceFromRaw, which matches them exactly,
// including case.
const char* rawValue(ModelSourcePreference preference) {
    switch (preference) {
    case ModelSourcePreference::automatic: return "automatic";
    case ModelSourcePreference::huggingFace: return "huggingFace";
    case ModelSourcePreference::modelScope: return "modelScope";
    }
    // Reached only when the enum holds a value outside its named cases.
    return "automatic";
}

std::optional<ModelDownloadSource> modelDownloadSourceFromRaw(std::string_view raw) {
    if (raw == "huggingFace") return ModelDownloadSource::huggingFace;
    if (raw == "modelScope") return ModelDownloadSource::modelScope;
    return std::nullopt;
}

std::optional<ModelSourcePreference> modelSourcePreferenceFromRaw(std::string_view raw) {
    if (raw == "automatic") return ModelSourcePreference::automatic;
    if (raw == "huggingFace") return ModelSourcePreference::huggingFace;
    if (raw == "modelScope") return ModelSourcePreference::modelScope;
    return std::nullopt;
}

std::string displayName(ModelSourcePreference preference) {
    switch (preference) {
    case ModelSourcePreference::automatic: return localizedText("自动选择");
    case ModelSourcePreference::huggingFace: return "Hugging Face";
    case ModelSourcePreference::modelScope: return "ModelScope";
    }
    return "";
}

std::optional<ModelDownloadSource> preferredSource(ModelSourcePreference preference) {
    switch (preference) {
    case ModelSourcePreference::huggingFace: return ModelDownloadSource::huggingFace;
    case ModelSourcePreference::modelScope: return ModelDownloadSource::modelScope;
    case ModelSourcePreference::automatic: break;
    }
    return std::nullopt;
}

std::string HubSettings::huggingFaceHost() const {
    std::string base = trimmedBase(huggingFaceBase);
    const auto scheme = base.find("://");
    if (scheme != std::string::npos) base = base.substr(scheme + 3);
    return base.substr(0, base.find('/'));
}

HubSettings HubSettings::fromSettings(const platform::SettingsStore& settings) {
    HubSettings hubs;
    // An empty stored text counts as no setting, so the environment is consulted then too; a
    // non-empty setting always wins over HF_ENDPOINT.
    if (auto base = settings.string("tessaril.models.huggingFaceBaseURL"); base && !base->empty()) {
        hubs.huggingFaceBase = *base;
    } else if (const char* endpoint = std::getenv("HF_ENDPOINT"); endpoint && *endpoint) {
        // The machine-wide hub mirror that the publishers' own tools also honour.
        hubs.huggingFaceBase = endpoint;
    }
    if (auto base = settings.string("tessaril.models.modelScopeBaseURL"); base && !base->empty()) hubs.modelScopeBase = *base;
    return hubs;
}

std::string modelPageURL(const HubSettings& hubs, ModelDownloadSource source, const std::string& modelID) {
    const std::string base = trimmedBase(hubs.base(source));
    if (source == ModelDownloadSource::huggingFace) return base + "/" + modelID;
    return base + "/models/" + modelID;
}

// The two hubs place the revision and file path differently: in the path for Hugging Face, in the
// query for ModelScope. That decides whether these pieces are checked or encoded. The model ID
// stands in the path on both, so it is checked first for both.
std::string fileURL(const HubSettings& hubs, ModelDownloadSource source, const std::string& modelID,
                    const std::string& revision, const std::string& filePath) {
    const std::string base = trimmedBase(hubs.base(source));
    requireURLPath(modelID);
    if (source == ModelDownloadSource::huggingFace) {
        requireURLPath(revision);
        requireURLPath(filePath);
        return base + "/" + modelID + "/resolve/" + revision + "/" + filePath;
    }
    // A file path "a b/c.bin" ends up as "FilePath=a%20b/c.bin", since "/" may stand unescaped in
    // a query value.
    return base + "/api/v1/models/" + modelID + "/repo?Revision=" + encodeQueryValue(revision) +
           "&FilePath=" + encodeQueryValue(filePath);
}

// Returns a reference into the entry, so the entry must outlive its use.
const std::string& revisionFor(const TrustedModelDownload& entry, ModelDownloadSource source) {
    return source == ModelDownloadSource::huggingFace ? entry.huggingFaceRevision : entry.modelScopeRevision;
}

}  // namespace tessaril::models
