// The pure operations of the tab session value (declared with the shell's values).

#include <algorithm>
#include <set>

#include "app/shell/ShellValues.hpp"

namespace tessaril {

// Repeated ids keep their first position: a, b, a gives a, b.
DocumentTabSession DocumentTabSession::fromItemIDs(const std::vector<std::string>& ids) {
    DocumentTabSession session;
    std::set<std::string> seen;
    for (const auto& id : ids)
        if (seen.insert(id).second) session.orderedItemIDs.push_back(id);
    // Recency runs from oldest to newest, since remove() falls back to the back of this list; the
    // last tab therefore starts as the most recent.
    session.recentItemIDs = session.orderedItemIDs;
    return session;
}

void DocumentTabSession::move(const std::string& itemID, const std::string& targetID, bool after) {
    if (itemID == targetID) return;
    const auto contains = [&](const std::string& id) {
        return std::find(orderedItemIDs.begin(), orderedItemIDs.end(), id) != orderedItemIDs.end();
    };
    // Checked before the erase, so an unknown id leaves the order untouched and the search below
    // is sure to find the target.
    if (!contains(itemID) || !contains(targetID)) return;
    std::erase(orderedItemIDs, itemID);
    // Searched after the erase, which shifts positions: moving a after c in a, b, c gives b, c, a.
    auto target = std::find(orderedItemIDs.begin(), orderedItemIDs.end(), targetID);
    if (after) ++target;
    orderedItemIDs.insert(target, itemID);
}

std::optional<std::string> DocumentTabSession::remove(const std::string& itemID) {
    std::erase(orderedItemIDs, itemID);
    std::erase(recentItemIDs, itemID);
    if (activeItemID == itemID) {
        if (!recentItemIDs.empty()) activeItemID = recentItemIDs.back();
        else if (!orderedItemIDs.empty()) activeItemID = orderedItemIDs.back();
        else activeItemID.reset();
    }
    return activeItemID;
}

}  // namespace tessaril
