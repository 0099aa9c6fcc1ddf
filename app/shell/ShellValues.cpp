/*
 * Implements the comparisons, lookups and small state changes behind the shell's request and
 * settings values. Labels come from constant tables indexed by enum value and are localized on
 * each call, so they follow the current language. Apart from the file check, the clock and the
 * identifiers, results depend on the values passed in and the interface language.
 */
#include "app/shell/ShellValues.hpp"

#include <sys/stat.h>

#include <array>
#include <ctime>

#include "localization/L10n.hpp"
#include "platform/Uuid.hpp"

namespace tessaril {

std::string freshIdentifier() { return platform::randomUUID(); }

// Only the field that belongs to the kind takes part, so a stray value on a page destination does
// not make it unequal.
bool NavigationDestination::operator==(const NavigationDestination& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::page) return page == other.page;
    return value == other.value;
}

DocumentSwitchTiming DocumentSwitchTiming::begin() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds are joined into one number: 12 s and 500000000 ns give 12.5. The
    // monotonic clock keeps differences valid when the wall clock is changed.
    return {static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9, freshIdentifier().substr(0, 8)};
}

TagPickerRequest TagPickerRequest::make(std::string itemID) { return {freshIdentifier(), std::move(itemID)}; }

namespace settings_section {

namespace {
// The order must match TessarilSettingsSection, since the enum value is cast to an index here and
// an index back to the enum. The first string is the raw value, the second the localization key.
constexpr std::array<std::pair<const char*, const char*>, 5> sectionRows{{
    {"general", "General"},
    {"link", "Link"},
    {"reading", "reading.settings"},
    {"backup", "Backup"},
    {"aiAssistants", "ai.settingsTitle"},
}};
}

std::string_view rawValue(TessarilSettingsSection section) { return sectionRows[static_cast<std::size_t>(section)].first; }

std::optional<TessarilSettingsSection> fromRawValue(std::string_view raw) {
    for (std::size_t index = 0; index < sectionRows.size(); ++index)
        if (raw == sectionRows[index].first) return static_cast<TessarilSettingsSection>(index);
    return std::nullopt;
}

const std::vector<TessarilSettingsSection>& allCases() {
    static const std::vector<TessarilSettingsSection> sections{
        TessarilSettingsSection::general, TessarilSettingsSection::link, TessarilSettingsSection::reading,
        TessarilSettingsSection::backup, TessarilSettingsSection::aiAssistants};
    return sections;
}

std::string title(TessarilSettingsSection section) {
    return L10n::localizedString(sectionRows[static_cast<std::size_t>(section)].second, L10n::currentLanguageCode());
}

}  // namespace settings_section

std::string WindowPresentation::id() const {
    if (kind == Kind::importUnavailable) return "import-unavailable";
    return "error-" + title + "-" + message;
}

// Two importUnavailable values are equal whatever their texts hold, which agrees with id() giving
// them one fixed string.
bool WindowPresentation::operator==(const WindowPresentation& other) const {
    if (kind != other.kind) return false;
    return kind == Kind::importUnavailable || (title == other.title && message == other.message);
}

std::string backupSidebarStatusLabel(BackupSidebarStatus status) {
    // One key for each BackupSidebarStatus, in the enum's order.
    static constexpr std::array<const char*, 4> keys{"尚未配置备份", "备份需要完成设置", "备份正常工作", "备份异常，需要处理"};
    return L10n::localizedString(keys[static_cast<std::size_t>(status)], L10n::currentLanguageCode());
}

// Flips the tag between all files and none, starting from a pending choice if there is one, else
// from the coverage. With 3 files selected and 2 carrying the tag, the first toggle puts it in
// adding, the second in removing, the third in adding again.
void BulkTagAdjustment::toggle(const std::string& tagID) {
    enum class State { none, some, all };
    const auto found = coverage.find(tagID);
    const int carried = found == coverage.end() ? 0 : found->second;
    const State initial = carried > 0 ? (carried == selectedFileCount ? State::all : State::some) : State::none;
    State target;
    if (adding.count(tagID)) target = State::none;
    else if (removing.count(tagID)) target = State::all;
    else target = initial == State::all ? State::none : State::all;
    adding.erase(tagID);
    removing.erase(tagID);
    // Back at the starting state nothing is pending, so the tag stays out of both sets. A tag on
    // all 3 of 3 files goes to removing on the first toggle and to neither set on the second.
    if (target == initial) return;
    if (target == State::all) adding.insert(tagID);
    else removing.insert(tagID);
}

FileOpenWithOptions::FileOpenWithOptions(std::optional<std::filesystem::path> defaultApp,
                                         const std::vector<std::filesystem::path>& applications)
    : defaultApplication(std::move(defaultApp)) {
    // Paths are compared in normalized form, so "/Apps/./A.app" and "/Apps/A.app" count as one.
    // This works on the text alone and does not resolve symbolic links. The first spelling met is
    // the one kept.
    std::set<std::string> seen;
    if (defaultApplication) seen.insert(defaultApplication->lexically_normal().string());
    for (const auto& application : applications)
        if (seen.insert(application.lexically_normal().string()).second) otherApplications.push_back(application);
}

std::string_view pdfMarkupToolRawValue(PDFMarkupTool tool) {
    switch (tool) {
    case PDFMarkupTool::highlight: return "highlight";
    case PDFMarkupTool::underline: return "underline";
    case PDFMarkupTool::strikeOut: return "strikeOut";
    }
    // Reached only by a value outside the enumerators, which then reads as highlight.
    return "highlight";
}

std::string_view pdfAnnotationCategoryRawValue(PDFAnnotationCategory category) {
    switch (category) {
    case PDFAnnotationCategory::highlight: return "highlight";
    case PDFAnnotationCategory::underline: return "underline";
    case PDFAnnotationCategory::strikeOut: return "strikeOut";
    case PDFAnnotationCategory::note: return "note";
    }
    return "highlight";
}

int PDFAnnotationInventory::count(PDFAnnotationCategory category, std::optional<PDFMarkupColor> color) const {
    std::string key(pdfAnnotationCategoryRawValue(category));
    // The colour's numeric value becomes part of the key, as in "note.2" for a colour of value 2,
    // so renumbering the colours would miss counts stored under old keys.
    if (color) key += "." + std::to_string(static_cast<int>(*color));
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

bool isImportableFileSystemItem(const std::filesystem::path& path) {
    struct stat info {};
    // lstat describes the link itself, where stat would follow it and report the target's type.
    // Sockets, pipes and devices fail both checks below and give false.
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (S_ISLNK(info.st_mode)) return false;
    if (S_ISREG(info.st_mode)) return true;
    return S_ISDIR(info.st_mode);
}

}  // namespace tessaril
