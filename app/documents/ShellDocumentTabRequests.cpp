// The tab strip's interface to the documents facet: what the strip shows of the open documents and the
// requests it makes, answered by the shell state. Main thread only.

#include <algorithm>

#include "app/documents/DocumentTabRequests.hpp"
#include "app/shell/AppShellState.hpp"

namespace tessaril {

namespace {

// Answers each call by forwarding to the shell, with no state but its reference to it, so a result
// is as current as the shell at that moment. Playback and audibility come from hooks that the
// shell may not have. The bulk closes work out their list of tabs here and pass it on in one call.
class ShellDocumentTabRequests final : public DocumentTabRequests {
public:
    explicit ShellDocumentTabRequests(AppShellState& shell) : shell_(shell) {}

    std::vector<VaultItem> openDocumentTabItems() const override { return shell_.openDocumentTabItems(); }
    std::set<std::string> residentDocumentIDs() const override { return shell_.residentDocumentIDs(); }
    std::optional<std::string> loadingDocumentTabID() const override { return shell_.loadingDocumentTabID(); }
    bool isDocumentTabSpeaking(const std::string& itemID) const override { return shell_.isDocumentTabSpeaking(itemID); }
    // An unset hook counts as not playing, and testing it first keeps an empty function from being
    // called, which would throw.
    bool isReadingAloudPlaying() const override { return shell_.isReadingAloudPlaying && shell_.isReadingAloudPlaying(); }
    // Audible only: a muted or silent player plays on without the speaker mark.
    std::set<std::string> audibleItemIDs() const override {
        // Without the hook no item counts as audible.
        return shell_.audibleMediaItemIDs ? shell_.audibleMediaItemIDs() : std::set<std::string>{};
    }

    void selectDocumentTab(const std::string& itemID) override { shell_.selectDocumentTab(itemID); }
    void closeDocumentTabs(const std::vector<std::string>& itemIDs, bool includingSearchTab,
                           const std::optional<std::string>& activate) override {
        shell_.closeDocumentTabs(itemIDs, includingSearchTab, activate);
    }
    void closeOtherDocumentTabs(const std::string& keptItemID) override {
        const auto& ordered = shell_.documentTabs().orderedItemIDs;
        // A kept tab that is no longer open ends the request here; otherwise no id would match
        // below and every tab would be closed.
        if (std::find(ordered.begin(), ordered.end(), keptItemID) == ordered.end()) return;
        std::vector<std::string> others;
        for (const auto& id : ordered)
            if (id != keptItemID) others.push_back(id);
        shell_.closeDocumentTabs(others, shell_.isSearchTabOpen(), keptItemID);
    }
    void closeDocumentTabsToRight(const std::string& itemID) override {
        const auto& ordered = shell_.documentTabs().orderedItemIDs;
        const auto at = std::find(ordered.begin(), ordered.end(), itemID);
        if (at == ordered.end()) return;
        // With tabs a, b, c, d and itemID b this holds c and d; for d it is empty and nothing is
        // closed.
        const std::vector<std::string> right(at + 1, ordered.end());
        if (right.empty()) return;
        shell_.closeDocumentTabs(right, false, std::nullopt);
    }
    void moveDocumentTab(const std::string& itemID, const std::string& targetID, bool after) override {
        shell_.moveDocumentTab(itemID, targetID, after);
    }
    void renameDocumentTab(const std::string& itemID, const std::string& newBaseName,
                           std::function<void(std::optional<std::string>)> completion) override {
        // nullopt tells the caller that the rename succeeded; an error arrives as text for the
        // user. The callback is copied into the lambda, which may run after this method has
        // returned.
        shell_.renameDocumentTab(itemID, newBaseName, [completion](std::exception_ptr error) {
            if (completion) completion(error ? std::optional<std::string>(L10n::userMessage(error)) : std::nullopt);
        });
    }

private:
    AppShellState& shell_;
};

}  // namespace

std::shared_ptr<DocumentTabRequests> makeShellDocumentTabRequests(AppShellState& shell) {
    return std::make_shared<ShellDocumentTabRequests>(shell);
}

}  // namespace tessaril
