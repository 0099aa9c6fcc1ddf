/*
 * Turns keys, errors and byte counts into text in the interface language. A lookup first resolves
 * the language: the stored choice, or the environment variables for `system`, becomes a locale
 * identifier and then one of three table codes. The code selects a table in a process-wide catalog
 * filled from the resource folders, and a miss yields the key itself. Formatted texts pass through
 * two more steps, the choice of an English singular wording and the filling of numbered
 * placeholders, which must get the same argument list. Errors are reduced to a key that goes
 * through the same lookup.
 */
#include "localization/L10n.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <typeinfo>

#include "platform/Errors.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "platform/SettingsStore.hpp"

namespace tessaril {

// MARK: - AppLanguage

namespace app_language {

// These strings are both the stored setting and, except for "system", the locale identifier that
// `localeIdentifier` returns. Changing one would make `fromRawValue` reject a choice saved
// earlier.
std::string_view rawValue(AppLanguage language) {
    switch (language) {
        case AppLanguage::system: return "system";
        case AppLanguage::englishUS: return "en-US";
        case AppLanguage::simplifiedChinese: return "zh-Hans-CN";
        case AppLanguage::traditionalChineseTaiwan: return "zh-Hant-TW";
    }
    // Reached only when the enum holds a value outside its enumerators.
    return "system";
}

std::optional<AppLanguage> fromRawValue(std::string_view raw) {
    // Compares through `rawValue`, so the two directions cannot drift apart. The match is exact
    // and case-sensitive: "en-us" gives nullopt, which `currentLanguage` treats as `system`. A new
    // enumerator must be added to this list as well.
    for (auto language : {AppLanguage::system, AppLanguage::englishUS, AppLanguage::simplifiedChinese,
                          AppLanguage::traditionalChineseTaiwan}) {
        if (rawValue(language) == raw) return language;
    }
    return std::nullopt;
}

const std::vector<AppLanguage>& allCases() {
    static const std::vector<AppLanguage> cases{AppLanguage::englishUS, AppLanguage::simplifiedChinese,
                                                AppLanguage::traditionalChineseTaiwan};
    return cases;
}

std::string localeIdentifier(AppLanguage language) {
    if (language != AppLanguage::system) return std::string(rawValue(language));
    // Only the first preferred language counts. With LANG=zh_HK.UTF-8 the list is {"zh-HK"} and
    // the result "zh-Hant-TW"; with "fr-FR" first, or an empty list, it is "en-US".
    auto preferred = L10n::systemPreferredLanguages();
    const std::string first = preferred.empty() ? std::string("en-US") : preferred.front();
    auto startsWith = [&](std::string_view prefix) { return first.rfind(prefix, 0) == 0; };
    // The Traditional prefixes must be tested before plain "zh", which they also begin with.
    if (startsWith("zh-Hant") || startsWith("zh-TW") || startsWith("zh-HK")) return "zh-Hant-TW";
    if (startsWith("zh")) return "zh-Hans-CN";
    return "en-US";
}

std::string optionTitle(AppLanguage language) {
    std::string_view key;
    switch (language) {
        case AppLanguage::system: key = "System Default"; break;
        case AppLanguage::englishUS: key = "language.option.englishUS"; break;
        case AppLanguage::simplifiedChinese: key = "language.option.simplifiedChinese"; break;
        case AppLanguage::traditionalChineseTaiwan: key = "language.option.traditionalChineseTaiwan"; break;
    }
    return L10n::localizedString(key, L10n::currentLanguageCode());
}

}  // namespace app_language

// MARK: - TessarilLocalizedError

struct TessarilLocalizedError::WhatCache {
    // Shared by copies of one exception, because the copies hold the same pointer. Whichever copy
    // is asked first fixes the text for all of them.
    std::once_flag once;
    std::string text;
};

std::shared_ptr<TessarilLocalizedError::WhatCache> TessarilLocalizedError::makeWhatCache() {
    return std::make_shared<WhatCache>();
}

const char* TessarilLocalizedError::what() const noexcept {
    // The pointer is null after the exception has been moved from.
    if (!whatCache_) return "Tessaril error";
    try {
        // The text is built on the first call rather than in the constructor, where the derived
        // class's `localizedDescription` could not be called yet. `call_once` lets threads race
        // here, and the text then stays unchanged, so the returned pointer holds while a copy of
        // the exception lives. If the description throws, the flag stays unset and the next call
        // tries again.
        std::call_once(whatCache_->once, [this] { whatCache_->text = localizedDescription(); });
    } catch (...) {
        return "Tessaril error";
    }
    return whatCache_->text.c_str();
}

namespace L10n {
namespace {

constexpr std::string_view kLanguageCodes[] = {"en", "zh-Hans", "zh-Hant"};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Takes the identifiers that `app_language::localeIdentifier` produces, hence the case-sensitive
// test: "zh-Hant-TW" gives "zh-Hant", "zh-Hans-CN" gives "zh-Hans". Arbitrary identifiers go
// through `tableCodeForLocale` instead.
std::string codeForLocaleIdentifier(std::string_view identifier) {
    if (startsWith(identifier, "zh_Hant") || startsWith(identifier, "zh-Hant")) return "zh-Hant";
    if (startsWith(identifier, "zh")) return "zh-Hans";
    return "en";
}

// "zh_TW.UTF-8@modifier" -> "zh-TW"; empty for "C", "POSIX" and empty values.
std::string bcp47FromPosixLocale(std::string_view value) {
    auto cut = value.find_first_of(".@");
    if (cut != std::string_view::npos) value = value.substr(0, cut);
    if (value.empty() || value == "C" || value == "POSIX") return {};
    std::string tag(value);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

// Whole-string parse as a floating-point number equal to one: "1", "1.0", "01" and "+1" count; " 1", "1 x"
// and "" do not. Independent of the C locale.
bool isNumericOne(std::string_view text) {
    if (text.empty()) return false;
    // `std::from_chars` accepts no leading plus, so one is removed here. A second sign after it is
    // refused, so "+-1" and "++1" are not numbers.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-' || text.front() == '+') return false;
    }
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value == 1.0;
}

}  // namespace

// MARK: - StringCatalog

StringCatalog::StringCatalog(std::filesystem::path resourcesDirectory) {
    for (auto code : kLanguageCodes) {
        auto folder = resourcesDirectory / (std::string(code) + ".lproj");
        std::error_code error;
        // The `error_code` overload reports a missing folder as false instead of throwing. A
        // folder without a readable strings file still counts as a bundle but gets no table, and
        // its lookups return the key.
        if (!std::filesystem::is_directory(folder, error)) continue;
        bundles_.emplace(std::string(code), folder);
        if (auto table = l10n::readStringsFile(folder / "Localizable.strings")) {
            tables_.emplace(std::string(code), std::move(*table));
        }
    }
    // Singular wordings are collected from the English table alone, as `localizedTemplate`
    // consults them only for "en". A key such as "files.one.0.1" is a variant of "files" that
    // applies when arguments 0 and 1 both equal one.
    if (auto english = tables_.find("en"); english != tables_.end()) {
        for (const auto& [key, text] : english->second) {
            // Searches from the right, so a base key may itself contain ".one.".
            auto marker = key.rfind(".one.");
            if (marker == std::string::npos) continue;
            std::vector<int> indices;
            std::string_view rest = std::string_view(key).substr(marker + 5);
            while (!rest.empty()) {
                auto dot = rest.find('.');
                std::string_view component = rest.substr(0, dot);
                rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
                if (component.empty()) continue;
                int index = 0;
                auto [end, error] = std::from_chars(component.data(), component.data() + component.size(), index);
                // Components that are not whole integers are dropped: "files.one.0.x" yields the
                // indices {0}.
                if (error == std::errc() && end == component.data() + component.size()) indices.push_back(index);
            }
            // An empty index list would satisfy `all_of` in `localizedTemplate` and match whatever
            // the arguments are, so such a key stays an ordinary entry.
            if (indices.empty()) continue;
            singularVariants_[key.substr(0, marker)].push_back(SingularVariant{std::move(indices), text});
        }
        for (auto& [base, variants] : singularVariants_) {
            // Variants with more indices come first because the first match wins. For the
            // arguments {"1", "1"} both "files.one.0" and "files.one.0.1" match, and the more
            // specific one must be met first. Variants of equal length keep the order of the
            // table.
            std::stable_sort(variants.begin(), variants.end(), [](const auto& a, const auto& b) {
                return a.indices.size() > b.indices.size();
            });
        }
    }
}

const StringCatalog& StringCatalog::shared() {
    // Built on first use; the language guarantees one initialisation even when threads race. The
    // catalog is const afterwards, so lookups need no lock and pointers from `table` stay valid,
    // but later edits to the files are not seen.
    static const StringCatalog catalog(platform::resourcesDirectory());
    return catalog;
}

bool StringCatalog::hasBundle(std::string_view code) const { return bundles_.find(code) != bundles_.end(); }

const l10n::StringTable* StringCatalog::table(std::string_view code) const {
    auto found = tables_.find(code);
    return found == tables_.end() ? nullptr : &found->second;
}

std::string StringCatalog::localizedString(std::string_view key, std::string_view code) const {
    // There is no fallback to another language: a key missing from the Chinese table is returned
    // as it is, even when English has it.
    if (!hasBundle(code)) return std::string(key);
    if (const auto* entries = table(code)) {
        if (auto found = entries->find(key); found != entries->end()) return found->second;
    }
    return std::string(key);
}

std::string StringCatalog::localizedTemplate(std::string_view key, std::string_view code,
                                             const std::vector<std::string>& arguments) const {
    if (code == "en") {
        if (auto found = singularVariants_.find(key); found != singularVariants_.end()) {
            for (const auto& variant : found->second) {
                // An index beyond the argument list, or a negative one, rules the variant out.
                // With indices {0}, the arguments {"1", "5"} match and {"2", "1"} do not; then the
                // plain entry is used.
                bool chosen = std::all_of(variant.indices.begin(), variant.indices.end(), [&](int index) {
                    return index >= 0 && static_cast<size_t>(index) < arguments.size() &&
                           isNumericOne(arguments[static_cast<size_t>(index)]);
                });
                if (chosen) return variant.value;
            }
        }
    }
    return localizedString(key, code);
}

// MARK: - Language

std::vector<std::string> systemPreferredLanguages() {
    std::vector<std::string> languages;
    if (const char* list = std::getenv("LANGUAGE"); list != nullptr && list[0] != '\0') {
        std::string_view rest(list);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            // An entry that names no language is skipped: "C:zh_TW:en" gives {"zh-TW", "en"}. When
            // nothing remains, the variables below are consulted.
            auto tag = bcp47FromPosixLocale(rest.substr(0, colon));
            if (!tag.empty()) languages.push_back(std::move(tag));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        if (!languages.empty()) return languages;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || value[0] == '\0') continue;
        auto tag = bcp47FromPosixLocale(value);
        if (!tag.empty()) languages.push_back(std::move(tag));
        // The first variable that is set decides, even when it names no language: LC_ALL=C hides
        // LANG=zh_CN.UTF-8 and leaves the list empty.
        break;
    }
    return languages;
}

namespace {

// The locale and table code of the current choice, read from the settings on every call so that a change
// of language, also one written by another process, applies to the next text.
std::pair<Locale, std::string> currentLanguage() {
    AppLanguage language = AppLanguage::system;
    if (auto stored = platform::SettingsStore::standard()->string("appLanguage"))
        language = app_language::fromRawValue(*stored).value_or(AppLanguage::system);
    Locale locale{app_language::localeIdentifier(language)};
    std::string code = codeForLocaleIdentifier(locale.identifier);
    return {std::move(locale), std::move(code)};
}

}  // namespace

Locale appLocale() { return currentLanguage().first; }

namespace {

// The string table of an explicit locale: Traditional Chinese for zh-Hant, zh-TW and zh-HK (either
// separator, any case), Simplified for other Chinese, English otherwise.
std::string tableCodeForLocale(std::string_view localeIdentifier) {
    // Bringing separator and case to one form first lets a single set of prefixes cover "zh_TW",
    // "ZH-tw" and "zh-TW".
    std::string identifier(localeIdentifier);
    std::replace(identifier.begin(), identifier.end(), '_', '-');
    std::transform(identifier.begin(), identifier.end(), identifier.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string code = "en";
    if (startsWith(identifier, "zh-hant") || startsWith(identifier, "zh-tw") || startsWith(identifier, "zh-hk")) {
        code = "zh-Hant";
    } else if (startsWith(identifier, "zh")) {
        code = "zh-Hans";
    }
    return code;
}

}  // namespace

std::string currentLanguageCode() { return currentLanguage().second; }

std::string localizedString(std::string_view key, std::string_view code) {
    return StringCatalog::shared().localizedString(key, code);
}

std::string localizedStringForLocale(std::string_view key, std::string_view localeIdentifier) {
    return localizedString(key, tableCodeForLocale(localeIdentifier));
}

std::string localizedTemplate(std::string_view key, std::string_view code, const std::vector<std::string>& arguments) {
    return StringCatalog::shared().localizedTemplate(key, code, arguments);
}

std::string fillPlaceholders(std::string_view templateText, const std::vector<std::string>& arguments) {
    // One "{N}" in the template: its offset, its length with braces, and a view of its digits. The
    // view points into `templateText`, not into the string being edited, so replacements do not
    // disturb it.
    struct Match {
        size_t start;
        size_t length;
        std::string_view digits;
    };
    std::vector<Match> matches;
    for (size_t i = 0; i < templateText.size(); ++i) {
        if (templateText[i] != '{') continue;
        size_t j = i + 1;
        while (j < templateText.size() && templateText[j] >= '0' && templateText[j] <= '9') ++j;
        if (j > i + 1 && j < templateText.size() && templateText[j] == '}') {
            // Needs at least one digit and a closing brace, so "{}", "{name}" and an unclosed "{1"
            // stay literal text.
            matches.push_back(Match{i, j + 1 - i, templateText.substr(i + 1, j - i - 1)});
            i = j;
        }
    }
    std::string working(templateText);
    // Going backwards keeps the recorded offsets of earlier placeholders right when a replacement
    // changes the length. Inserted text is not scanned again: "{0} of {1}" with {"{1}", "5"}
    // becomes "{1} of 5".
    for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
        std::int64_t index = 0;
        auto [end, error] = std::from_chars(match->digits.data(), match->digits.data() + match->digits.size(), index);
        // A number too large for the integer type leaves its placeholder in the text, as does an
        // index without an argument.
        if (error != std::errc() || end != match->digits.data() + match->digits.size()) continue;
        if (index < 0 || static_cast<std::uint64_t>(index) >= arguments.size()) continue;
        working.replace(match->start, match->length, arguments[static_cast<size_t>(index)]);
    }
    return working;
}

std::string format(std::string_view key, const std::vector<std::string>& arguments) {
    auto code = currentLanguageCode();
    return fillPlaceholders(localizedTemplate(key, code, arguments), arguments);
}

std::string formatForLocale(std::string_view key, std::string_view localeIdentifier,
                            const std::vector<std::string>& arguments) {
    auto code = tableCodeForLocale(localeIdentifier);
    return fillPlaceholders(localizedTemplate(key, code, arguments), arguments);
}

// MARK: - Errors

namespace {

// Domain, code and description go to the log; `key` selects the text the user sees. Kinds that set
// no key of their own keep "error.generic".
struct ErrorFacts {
    std::string domain;
    long code = 0;
    std::string description;
    std::string key = "error.generic";
};

// Tests run from top to bottom and the first matching type decides.
// `std::filesystem::filesystem_error` derives from `std::system_error`, so standard file failures
// are sorted by their error number.
ErrorFacts classify(const std::exception& error) {
    ErrorFacts facts;
    facts.description = error.what();
    if (dynamic_cast<const platform::CancellationError*>(&error) != nullptr) {
        facts.domain = "Cancellation";
        facts.key = "error.cancelled";
    } else if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const auto& category = system->code().category();
        facts.domain = category.name();
        facts.code = system->code().value();
        // The cases below are errno values and mean that only in these two categories. Another
        // category may use the same number for something else, so it keeps the generic text.
        if (category == std::generic_category() || category == std::system_category()) {
            switch (system->code().value()) {
                case ENOENT:
                case ENOTDIR: facts.key = "error.fileNotFound"; break;
                case EACCES:
                case EPERM:
                case EROFS: facts.key = "error.filePermission"; break;
                case ENOSPC:
                case EDQUOT: facts.key = "error.diskFull"; break;
                case ECANCELED: facts.key = "error.cancelled"; break;
                default: break;
            }
        }
    } else if (const auto* network = dynamic_cast<const platform::NetworkError*>(&error)) {
        facts.domain = "Network";
        facts.code = network->code();
        facts.key = "error.network";
    } else if (const auto* domain = dynamic_cast<const platform::DomainError*>(&error)) {
        facts.domain = domain->domain();
        facts.code = domain->code();
    } else if (dynamic_cast<const platform::FileError*>(&error) != nullptr) {
        facts.domain = "File";
    } else {
        facts.domain = typeid(error).name();
    }
    return facts;
}

}  // namespace

std::string userMessage(const std::exception& error) {
    try {
        if (const auto* own = dynamic_cast<const TessarilLocalizedError*>(&error)) {
            auto text = own->localizedDescription();
            // An empty description falls through, so the user still gets a text and the error is
            // logged.
            if (!text.empty()) return text;
        }
        if (const auto* domain = dynamic_cast<const platform::DomainError*>(&error)) {
            if ((startsWith(domain->domain(), "Tessaril.") || domain->domain() == "DornWick.Dependency") &&
                domain->what()[0] != '\0') {
                return domain->what();
            }
        }
        auto facts = classify(error);
        // Only errors without a wording of their own get here. The technical details go to the log
        // and the user sees the localized text of the key.
        platform::log(platform::LogLevel::error, "L10n",
                      "Tessaril: underlying error " + facts.domain + " (" + std::to_string(facts.code) +
                          "): " + facts.description);
        return localizedString(facts.key, currentLanguageCode());
    } catch (...) {
        // A failure while wording the error must not hide it, so the bare key is returned without
        // another lookup.
        return "error.generic";
    }
}

std::string userMessage(const std::exception_ptr& error) {
    // A null pointer is worded like an unrecognised error: "unknown error" appears in the log, the
    // generic text on screen.
    if (!error) return userMessage(std::runtime_error("unknown error"));
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        // Caught by reference, so the dynamic type survives for the casts in the other overload.
        return userMessage(caught);
    } catch (...) {
        return userMessage(std::runtime_error("non-standard exception"));
    }
}

// MARK: - Byte counts

std::string byteCountString(std::int64_t byteCount) {
    const std::string code = currentLanguageCode();
    if (byteCount == 0) return localizedString("byteCount.zero", code);
    const bool negative = byteCount < 0;
    // Magnitude as unsigned so that INT64_MIN stays representable.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(byteCount + 1)) + 1 : static_cast<std::uint64_t>(byteCount);
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) {
        // The sign is part of the argument, so "-1" does not count as one and takes the plain
        // wording, while "1" may take an English singular.
        std::vector<std::string> arguments{sign + std::to_string(magnitude)};
        return fillPlaceholders(localizedTemplate("byteCount.bytes", code, arguments), arguments);
    }
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Decimals by unit, in step with `kUnits`: whole KB, one for MB, two from GB on.
    static constexpr int kFractionDigits[] = {0, 1, 2, 2, 2, 2};
    double value = static_cast<double>(magnitude);
    size_t unit = 0;
    value /= 1000.0;
    // Move to the next unit when the rounded value would read 1000 or more.
    while (unit + 1 < std::size(kUnits)) {
        const double scale = std::pow(10.0, kFractionDigits[unit]);
        // 999,499 bytes round to 999 and stay in KB. 999,500 bytes are 999.5 KB, which would round
        // to 1000, so the value becomes 0.9995 MB and prints as "1 MB".
        if (std::round(value * scale) / scale < 1000.0) break;
        value /= 1000.0;
        ++unit;
    }
    // Always a point: the C library's formatting would follow the process locale (a comma in de_DE).
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, kFractionDigits[unit]);
    std::string number(buffer, written.ptr);
    // Zeros are trimmed only after a decimal point: "1.50" becomes "1.5" and "2.00" becomes "2",
    // while "100" KB must keep its zeros.
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return sign + number + " " + kUnits[unit];
}

std::map<std::string, std::string> localizedTable(const std::vector<std::string>& keys) {
    // Resolved once, so that all entries share one language even if the setting changes meanwhile.
    const std::string code = currentLanguageCode();
    std::map<std::string, std::string> result;
    for (const auto& key : keys) result[key] = localizedString(key, code);
    if (const auto* raw = StringCatalog::shared().table(code)) {
        for (const auto& key : keys) {
            const std::string prefix = key + ".one.";
            // The table is sorted, so all keys with this prefix lie next to each other: start at
            // the first and stop at the first that differs. The receiver of the table can then
            // choose the singular itself.
            for (auto it = raw->lower_bound(prefix); it != raw->end() && startsWith(it->first, prefix); ++it) {
                result[it->first] = it->second;
            }
        }
    }
    return result;
}

}  // namespace L10n
}  // namespace tessaril
