#pragma once

// The sharing views' texts in the current language.

#include <QString>

#include <string>
#include <vector>

#include "localization/L10n.hpp"

namespace tessaril::ui::share_text {

inline QString qtext(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

// A template text with its placeholders filled from `args`.
inline QString filled(const char* key, const std::vector<std::string>& args) {
    const auto code = L10n::currentLanguageCode();
    return QString::fromStdString(L10n::fillPlaceholders(L10n::localizedTemplate(key, code, args), args));
}

}  // namespace tessaril::ui::share_text
