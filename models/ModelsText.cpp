/*
 * Binds the lookup of download texts to the current interface language and tells a cancellation
 * from other errors.
 */
#include "models/ModelsText.hpp"

namespace tessaril::models {

std::string localizedText(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

bool isCancellation(const std::exception_ptr& error) {
    try {
        // A null pointer falls through to false.
        if (error) std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

std::string userMessage(const std::exception_ptr& error) { return L10n::userMessage(error); }

}  // namespace tessaril::models
