#pragma once

// Small helpers the documents facet's sources share: a localized text, an error line in the log and the
// plain description of a caught failure (for the log, not for the user).

#include <exception>
#include <string>

#include "localization/L10n.hpp"
#include "platform/Log.hpp"

namespace tessaril::documents {

inline std::string localized(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

inline void logLine(const std::string& text) { platform::log(platform::LogLevel::error, "Documents", text); }

inline std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TessarilLocalizedError& failure) {
        return failure.localizedDescription();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tessaril::documents
