#pragma once

#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "ui/graph/LinksPageModel.hpp"
#include "vault/UnicodeText.hpp"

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

// Every Unicode space and line break, so an ideographic or no-break space typed around a name goes too.
inline std::string trimmed(const std::string& text) {
    return unicode_text::trimmedWhitespaceAndNewlines(text);
}

}  // namespace tessaril::ui::links::model_detail
