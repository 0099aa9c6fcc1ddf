#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaril::platform {
class SettingsStore;
}

namespace tessaril::models {

struct TrustedModelDownload;

// The two public model hubs.
enum class ModelDownloadSource { huggingFace, modelScope };
// The user's hub choice per artifact.
enum class ModelSourcePreference { automatic, huggingFace, modelScope };

const char* rawValue(ModelDownloadSource source);
const char* rawValue(ModelSourcePreference preference);
std::optional<ModelDownloadSource> modelDownloadSourceFromRaw(std::string_view raw);
std::optional<ModelSourcePreference> modelSourcePreferenceFromRaw(std::string_view raw);
// "自动选择" (localized), "Hugging Face" or "ModelScope".
std::string displayName(ModelSourcePreference preference);
// The hub a fixed preference names; none for automatic.
std::optional<ModelDownloadSource> preferredSource(ModelSourcePreference preference);

// Where the hubs live: full base URLs (scheme and host, optionally a port), settings so that tests can
// point them at a loopback hub. Defaults are the hubs' public hosts.
struct HubSettings {
    std::string huggingFaceBase = "https://huggingface.co";
    std::string modelScopeBase = "https://www.modelscope.cn";

    const std::string& base(ModelDownloadSource source) const {
        return source == ModelDownloadSource::huggingFace ? huggingFaceBase : modelScopeBase;
    }
    // The host part of the Hugging Face base ("huggingface.co"), used in artifact display texts.
    std::string huggingFaceHost() const;

    // The bases stored under "tessaril.models.huggingFaceBaseURL" and "tessaril.models.modelScopeBaseURL"
    // in the settings store; without a Hugging Face setting the environment's HF_ENDPOINT, else the
    // public host. A missing or non-text value keeps the public host.
    static HubSettings fromSettings(const platform::SettingsStore& settings);
};

// The repository's web page on a hub.
std::string modelPageURL(const HubSettings& hubs, ModelDownloadSource source, const std::string& modelID);
// One file at one revision. Throws ModelSourceError(catalogUnavailable) when the pieces cannot form a URL.
std::string fileURL(const HubSettings& hubs, ModelDownloadSource source, const std::string& modelID,
                    const std::string& revision, const std::string& filePath);
// The revision of an entry used in a hub's URLs.
const std::string& revisionFor(const TrustedModelDownload& entry, ModelDownloadSource source);

}  // namespace tessaril::models
