#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The seven pages of the main window and the registry that knows, for each, its title key and sidebar
// symbol. Pure values: callable from any thread, cheap enough for every render.
namespace tessaril {

enum class AppPageID { links, files, shares, backup, analytics, trash, search };

namespace app_page {
// "links", "files", "shares", "backup", "analytics", "trash", "search".
std::string_view rawValue(AppPageID page);
// Exact, case-sensitive; anything else is no page.
std::optional<AppPageID> fromRawValue(std::string_view raw);
// Every page in declaration order.
const std::vector<AppPageID>& allCases();
// "sidebar." + the raw value: the accessibility identifier of the page's sidebar item (not its title).
std::string titleKey(AppPageID page);
}  // namespace app_page

// What the window chrome needs to show a page: the key of its displayed title (looked up in the current
// language), the name of its sidebar symbol, and whether the page has actions of its own in the top bar.
// The page views themselves are attached by the interface that shows them.
struct PageDescriptor {
    AppPageID id = AppPageID::links;
    std::string titleKey;
    std::string symbolName;
    bool hasTopBarActions = false;
    // Only the Links and Files actions take the top bar's is-search-expanded flag.
    bool actionsTakeSearchExpansion = false;

    static PageDescriptor descriptor(AppPageID page);
    // The displayed title in the current interface language.
    std::string localizedTitle() const;
};

}  // namespace tessaril
