#pragma once

#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "ui/graph/LinksPageModel.hpp"

// Text helpers private to the Links page model's own files.
namespace tessaril::ui::links::model_detail {

inline std::string localized(const char* key) {
    return L10n::localizedString(key, L10n::currentLanguageCode());
}
inline std::string localizedTemplate(const char* key, const std::vector<std::string>& arguments) {
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments),
                                  arguments);
}
inline std::string decimal(std::size_t n) {
    return std::to_string(n);
}

inline std::string baseName(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

inline std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

}  // namespace tessaril::ui::links::model_detail
