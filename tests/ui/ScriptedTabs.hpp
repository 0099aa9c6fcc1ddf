/*
 * Stands in for the document tab source in the strip's tests. A test fills the public sets and
 * flags, the strip reads them through the const queries, and the strip's requests land in vectors
 * in call order for the test to compare. No request changes `items`, so a test edits them itself
 * and then refreshes the strip.
 */
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/documents/DocumentTabRequests.hpp"

// A document tab source the tests script: its items, and the requests the strip made.
namespace tessaril::test {

inline VaultItem tabItem(const std::string& id, const std::string& name, const std::string& path = "inbox") {
    VaultItem item;
    item.id = id;
    item.itemKind = "file";
    item.name = name;
    const auto dot = name.rfind('.');
    // Text after the last dot: "Quarterly report.final.pdf" gives "pdf", while "Makefile" gives an
    // empty extension.
    item.fileExtension = dot == std::string::npos ? "" : name.substr(dot + 1);
    item.managedPath = path + "/" + name;
    return item;
}

class ScriptedTabs final : public DocumentTabRequests {
public:
    std::vector<VaultItem> items;
    std::set<std::string> resident;
    std::set<std::string> audible;
    std::vector<std::string> selected;
    std::vector<std::tuple<std::string, std::string, bool>> moves;
    std::vector<std::vector<std::string>> closed;

    std::vector<VaultItem> openDocumentTabItems() const override { return items; }
    std::set<std::string> residentDocumentIDs() const override { return resident; }
    std::set<std::string> audibleItemIDs() const override { return audible; }
    std::set<std::string> speaking;
    // Separate from `speaking`: a document in `speaking` while this is false is read aloud but
    // paused, so its mark stands still.
    bool readingPlays = false;
    bool isDocumentTabSpeaking(const std::string& itemID) const override { return speaking.contains(itemID); }
    bool isReadingAloudPlaying() const override { return readingPlays; }
    void selectDocumentTab(const std::string& itemID) override { selected.push_back(itemID); }
    // One entry per call, so closing d2 alone records {"d2"}; the other two arguments are dropped.
    void closeDocumentTabs(const std::vector<std::string>& itemIDs, bool, const std::optional<std::string>&) override {
        closed.push_back(itemIDs);
    }
    // This and the next request leave no trace, not even in `closed`.
    void closeOtherDocumentTabs(const std::string&) override {}
    void closeDocumentTabsToRight(const std::string&) override {}
    void moveDocumentTab(const std::string& itemID, const std::string& targetID, bool after) override {
        moves.emplace_back(itemID, targetID, after);
    }
    // Renames asked for; while `holdRenames` the completion waits in `pendingRename` for the test.
    std::vector<std::pair<std::string, std::string>> renames;
    bool holdRenames = false;
    // Holds one completion: a second held rename replaces the first.
    std::function<void(std::optional<std::string>)> pendingRename;
    void renameDocumentTab(const std::string& itemID, const std::string& name,
                           std::function<void(std::optional<std::string>)> completion) override {
        renames.emplace_back(itemID, name);
        // Otherwise the completion runs before this call returns, with nullopt meaning success.
        if (holdRenames) pendingRename = std::move(completion);
        else completion(std::nullopt);
    }
};

}  // namespace tessaril::test
