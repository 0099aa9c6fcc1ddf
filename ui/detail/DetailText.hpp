#pragma once

#include <QString>

#include <string>
#include <vector>

#include "localization/L10n.hpp"

// Looked-up texts of the detail area in the current interface language (a missing key shows itself).
namespace tessaril::ui {

inline QString detailText(const std::string& key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

inline QString detailTemplate(const std::string& key, const std::vector<std::string>& arguments) {
    return QString::fromStdString(
        L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments));
}

}  // namespace tessaril::ui
