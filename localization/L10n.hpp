#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localization/StringsFile.hpp"

// The localisation layer: every text the app shows passes through here. The interface speaks English
// ("en"), Simplified Chinese ("zh-Hans") and Traditional Chinese ("zh-Hant"); the string tables are
// `<resources>/<code>.lproj/Localizable.strings`. A key is a dotted identifier ("error.generic") or the
// Simplified Chinese source text itself, which then doubles as the Simplified Chinese text.
//
// Everything here may be called from any thread. The tables are read once, on first use, and kept for the
// life of the process. The language choice ("appLanguage" in the settings store) is resolved again whenever
// the settings change (`SettingsStore::changeCount`) or the environment that locates them or names the
// system's language does, so a change applies to the next lookup.
namespace tessaril {

// The interface language choice, stored by its raw value under the settings key "appLanguage".
enum class AppLanguage { system, englishUS, simplifiedChinese, traditionalChineseTaiwan };

namespace app_language {
// "system", "en-US", "zh-Hans-CN", "zh-Hant-TW".
std::string_view rawValue(AppLanguage language);
std::optional<AppLanguage> fromRawValue(std::string_view raw);
// The choices that language pickers list, in order (without `system`).
const std::vector<AppLanguage>& allCases();
// The locale identifier; for `system` resolved from the system's first preferred language.
std::string localeIdentifier(AppLanguage language);
// The localized title of the choice in the current language.
std::string optionTitle(AppLanguage language);
}  // namespace app_language

// Base of every error of the app's own that reaches the user: its description is already the text to show,
// computed in the interface language current at the moment it is asked for.
class TessarilLocalizedError : public std::exception {
public:
    // The user-facing text in the current interface language. Never empty for the app's errors.
    virtual std::string localizedDescription() const = 0;
    // The description as first asked (kept for logs and for std::exception users).
    const char* what() const noexcept override;

private:
    struct WhatCache;
    std::shared_ptr<WhatCache> whatCache_ = makeWhatCache();
    static std::shared_ptr<WhatCache> makeWhatCache();
};

namespace L10n {

// A locale named by its BCP 47 identifier ("en-US", "zh-Hant-TW").
struct Locale {
    std::string identifier;
    bool operator==(const Locale&) const = default;
};

// One English singular wording of a key: used when every argument at `indices` equals one.
struct SingularVariant {
    std::vector<int> indices;
    std::string value;
    bool operator==(const SingularVariant&) const = default;
};

// The string tables of one resources folder. The process-wide instance (`StringCatalog::shared`) reads the
// resources folder of this installation; tests make their own over a temporary folder.
class StringCatalog {
public:
    explicit StringCatalog(std::filesystem::path resourcesDirectory);
    static const StringCatalog& shared();

    // Language codes that have an ".lproj" folder ("en", "zh-Hans", "zh-Hant" in this order, when present).
    bool hasBundle(std::string_view code) const;
    // The raw table of a language; nullptr when its folder or file is missing or unreadable.
    const l10n::StringTable* table(std::string_view code) const;
    const std::map<std::string, std::vector<SingularVariant>, std::less<>>& singularVariants() const {
        return singularVariants_;
    }

    std::string localizedString(std::string_view key, std::string_view code) const;
    std::string localizedTemplate(std::string_view key, std::string_view code,
                                  const std::vector<std::string>& arguments) const;

private:
    std::map<std::string, std::filesystem::path, std::less<>> bundles_;
    std::map<std::string, l10n::StringTable, std::less<>> tables_;
    std::map<std::string, std::vector<SingularVariant>, std::less<>> singularVariants_;
};

// The system's preferred languages as BCP 47 tags, most preferred first: LANGUAGE (a ':' list), else the
// first of LC_ALL, LC_MESSAGES, LANG. "C" and "POSIX" name no language. May be empty.
std::vector<std::string> systemPreferredLanguages();

// The locale of the chosen interface language ("appLanguage"; missing or unknown means the system's).
Locale appLocale();
// "zh-Hant" when the app locale begins with "zh_Hant"/"zh-Hant", "zh-Hans" for any other "zh", else "en".
std::string currentLanguageCode();

// The text of `key` in the language's table; the key itself when the table or the entry is missing.
std::string localizedString(std::string_view key, std::string_view code);
// The text in the language nearest to any locale identifier (zh-Hant/zh-TW/zh-HK, other zh, else English).
std::string localizedStringForLocale(std::string_view key, std::string_view localeIdentifier);
// Like localizedString, except that for "en" an English singular variant is chosen when its arguments are 1.
std::string localizedTemplate(std::string_view key, std::string_view code, const std::vector<std::string>& arguments);
// Replaces each "{N}" whose N indexes an argument, from the last placeholder to the first.
std::string fillPlaceholders(std::string_view templateText, const std::vector<std::string>& arguments);
// The standard formatted text: template in the current language, placeholders filled.
std::string format(std::string_view key, const std::vector<std::string>& arguments);
// The same in the language nearest to a locale identifier.
std::string formatForLocale(std::string_view key, std::string_view localeIdentifier,
                            const std::vector<std::string>& arguments);

// The one line shown to the user for any error (current language). An app error gives its own description;
// an error of a "Tessaril." domain its stored description; anything else is logged and mapped to a generic
// text by kind (cancelled, file not found, permission, disk full, network, generic). Never throws.
std::string userMessage(const std::exception& error);
std::string userMessage(const std::exception_ptr& error);

// A byte count for people, in file style (1 KB = 1000 bytes) in the language of the app locale; zero is
// spelled out as a word.
std::string byteCountString(std::int64_t byteCount);

// Texts for pages the app serves: each key in the current language, plus the raw ".one." variants of each.
std::map<std::string, std::string> localizedTable(const std::vector<std::string>& keys);

}  // namespace L10n
}  // namespace tessaril
