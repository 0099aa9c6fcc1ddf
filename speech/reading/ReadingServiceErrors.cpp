/*
 * Maps a failed service reply to a localized text in three steps: the error code is pulled out of
 * the body, code and status choose a string-table key, and the key is looked up in the current
 * language. None of the steps keeps state.
 */
#include "speech/reading/ReadingServiceErrors.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>
#include <utility>

#include "localization/L10n.hpp"

namespace tessaril::speech {

std::string serviceErrorKey(int status, const std::optional<std::string>& code) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> byCode{{
        {"INVALID_VOICE", "read.service.invalidVoice"},
        {"VOICE_NOT_FOUND", "read.service.invalidVoice"},
        {"VOICE_NOT_AVAILABLE", "read.service.invalidVoice"},
        {"VOICE_NOT_ACTIVE", "read.service.invalidVoice"},
        {"VOICE_REQUIRED", "read.service.invalidVoice"},
        {"MODEL_NOT_READY", "read.service.unavailable"},
        {"SHUTTING_DOWN", "read.service.unavailable"},
        {"BUSY", "read.service.busy"},
        {"NOT_READY", "read.service.busy"},
        {"SEGMENT_NOT_READY", "read.service.busy"},
        {"DISK_FULL", "error.diskFull"},
        {"", ""},
    }};
    // The code outranks the status: 503 with "BUSY" gives the busy text, while 503 with no code or
    // an unlisted one falls through to the unavailable text.
    if (code && !code->empty()) {
        for (const auto& [name, key] : byCode) {
            // The table's last row is blank, so empty names are passed over.
            if (!name.empty() && name == *code) return std::string(key);
        }
    }
    if (status == 408 || status == 429) return "read.service.busy";
    if (status == 503) return "read.service.unavailable";
    return "read.service.failed";
}

std::optional<std::string> serviceErrorCode(const std::string& body) {
    // With exceptions turned off, malformed JSON yields a discarded value, which fails the object
    // test like an array or a number would.
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto error = parsed.find("error");
    if (error == parsed.end() || !error->is_object()) return std::nullopt;
    const auto code = error->find("code");
    if (code == error->end() || !code->is_string()) return std::nullopt;
    return code->get<std::string>();
}

std::string serviceErrorMessage(int status, const std::optional<std::string>& code) {
    return L10n::localizedString(serviceErrorKey(status, code), L10n::currentLanguageCode());
}

}  // namespace tessaril::speech
