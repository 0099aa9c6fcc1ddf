/*
 * Keeps one constant table row per page and answers lookups by enum value or raw string from it.
 * The enum value serves directly as the row index, while the reverse lookup scans the rows.
 * Descriptors copy their row's strings, and the title is translated only when asked for, so it
 * follows the current language.
 */
#include "app/shell/PageRegistry.hpp"

#include <array>

#include "localization/L10n.hpp"

namespace tessaril {

namespace {

struct PageRow {
    AppPageID id;
    const char* raw;
    const char* titleKey;
    const char* symbol;
    bool hasActions;
    bool takesExpansion;
};

// Rows must stay in the order of AppPageID, because row() indexes without a check: files has value
// 1 and so reads the second row.
constexpr std::array<PageRow, 7> pageRows{{
    {AppPageID::links, "links", "sidebar.links", "point.3.connected.trianglepath.dotted", true, true},
    {AppPageID::files, "files", "文件夹", "folder", true, true},
    {AppPageID::shares, "shares", "分享", "folder.badge.arrow.forward", true, false},
    {AppPageID::backup, "backup", "备份", "externaldrive.badge.icloud", true, false},
    {AppPageID::analytics, "analytics", "统计", "chart.pie", false, false},
    {AppPageID::trash, "trash", "回收站", "trash", false, false},
    {AppPageID::search, "search", "搜索结果", "magnifyingglass", true, false},
}};

const PageRow& row(AppPageID page) { return pageRows[static_cast<std::size_t>(page)]; }

}  // namespace

namespace app_page {

std::string_view rawValue(AppPageID page) { return row(page).raw; }

std::optional<AppPageID> fromRawValue(std::string_view raw) {
    for (const auto& entry : pageRows)
        if (raw == entry.raw) return entry.id;
    return std::nullopt;
}

const std::vector<AppPageID>& allCases() {
    static const std::vector<AppPageID> pages{AppPageID::links,     AppPageID::files, AppPageID::shares,
                                              AppPageID::backup,    AppPageID::analytics,
                                              AppPageID::trash,     AppPageID::search};
    return pages;
}

// Built from the raw value, not from the row's titleKey: files gives "sidebar.files", while its
// displayed title is looked up under another key.
std::string titleKey(AppPageID page) { return std::string("sidebar.") + row(page).raw; }

}  // namespace app_page

PageDescriptor PageDescriptor::descriptor(AppPageID page) {
    const auto& entry = row(page);
    return PageDescriptor{entry.id, entry.titleKey, entry.symbol, entry.hasActions, entry.takesExpansion};
}

std::string PageDescriptor::localizedTitle() const {
    return L10n::localizedString(titleKey, L10n::currentLanguageCode());
}

}  // namespace tessaril
