#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vault/Records.hpp"

// What the document tab strip reads of the open documents and the requests it makes: the one interface
// between the window chrome and the documents-and-tabs facet. The shell holds an implementation in
// `AppShellState::documentTabRequests`; without one the strip shows only the search tab.
//
// Main thread only.
namespace tessaril {

class DocumentTabRequests {
public:
    virtual ~DocumentTabRequests() = default;

    // The open documents in tab order (ids without a known item are left out).
    virtual std::vector<VaultItem> openDocumentTabItems() const = 0;
    // The document ids whose loaded resources stay in memory (others draw as sleeping tabs).
    virtual std::set<std::string> residentDocumentIDs() const { return {}; }
    virtual std::optional<std::string> loadingDocumentTabID() const { return std::nullopt; }
    // Reading aloud reads this document; `playing` says whether audio is being played.
    virtual bool isDocumentTabSpeaking(const std::string& /*itemID*/) const { return false; }
    virtual bool isReadingAloudPlaying() const { return false; }
    // Items whose audio or video plays audibly.
    virtual std::set<std::string> audibleItemIDs() const { return {}; }

    virtual void selectDocumentTab(const std::string& itemID) = 0;
    virtual void closeDocumentTabs(const std::vector<std::string>& itemIDs, bool includingSearchTab,
                                   const std::optional<std::string>& activate) = 0;
    virtual void closeOtherDocumentTabs(const std::string& keptItemID) = 0;
    virtual void closeDocumentTabsToRight(const std::string& itemID) = 0;
    virtual void moveDocumentTab(const std::string& itemID, const std::string& targetID, bool after) = 0;
    // Renames the document to a new base name; `completion` runs on the main thread with the user text of
    // the failure, or none on success.
    virtual void renameDocumentTab(const std::string& itemID, const std::string& newBaseName,
                                   std::function<void(std::optional<std::string> failure)> completion) = 0;
};

}  // namespace tessaril
