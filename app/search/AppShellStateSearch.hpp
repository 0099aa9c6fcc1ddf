#pragma once

// The search facet's place in the shell state: the holder behind AppShellState's "MARK: search" members,
// which is also the shell's implementation of SearchHost. Views read the search state through
// `searchFacet(shell).state()`; the shell announces each of its published properties through `published`
// under the property's own name.

#include "app/search/SearchFacet.hpp"
#include "app/shell/AppShellState.hpp"

namespace tessaril {

struct AppShellState::SearchFacetHolder final : search::SearchHost {
    explicit SearchFacetHolder(AppShellState& owner) : shell(owner) {}

    void runOnMainThread(std::function<void()> work) override;
    void searchPropertyDidChange(search::SearchProperty property) override;
    search::SearchServices searchServices() override;
    std::shared_ptr<platform::SettingsStore> searchSettings() override;
    bool isSearchTabOpen() override;
    void openSearchTab() override;
    bool isSearchPageSelected() override;
    void openSearchPage() override;
    void leaveSearchPage() override;
    void closeSearchTab() override;
    void scheduleDocumentSessionSave() override;
    void showFilesPage() override;
    void setCurrentDirectory(const std::string& managedPath) override;
    const std::vector<VaultItem>& items() override;
    const std::vector<VaultTag>& allTags() override;
    const std::map<std::string, std::set<std::string>>& itemTagIDs() override;
    const std::vector<ItemLink>& allLinks() override;
    bool isPlacedInGraph(const std::string& itemID) override;

    AppShellState& shell;
    bool shutdownHookRegistered = false;
    search::SearchFacet facet{*this};  // last: it may call the host while it is made
};

inline search::SearchFacet& searchFacet(AppShellState& shell) { return shell.searchFacetHolder().facet; }
inline const search::SearchFacet& searchFacet(const AppShellState& shell) { return shell.searchFacetHolder().facet; }

}  // namespace tessaril
