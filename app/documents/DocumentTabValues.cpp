/*
 * Works out which tabs a strip can show, how a drag reorders them and when a hover card appears or
 * goes. The hover part is a small state machine: entering and leaving a tab set or clear one
 * deadline, and resolveDeadline acts on it once the time passed in has reached it. No clock is
 * read here, so the caller supplies every time and has to call resolveDeadline itself.
 */
#include "app/documents/DocumentTabValues.hpp"

#include <algorithm>
#include <cmath>

namespace tessaril {

std::vector<std::string> visibleTabIDs(const std::vector<std::string>& ids, const std::optional<std::string>& activeID,
                                       double availableWidth) {
    if (ids.empty()) return {};
    const double width = std::max(availableWidth, 0.0);
    const auto count = static_cast<double>(ids.size());
    const bool allFit = count * kDocumentTabNominalWidth <= width;
    const double usable = allFit ? width : std::max(width - kDocumentTabOverflowButtonWidth, 0.0);
    // Five ids at width 500 need 800, so 36 is taken off and 464 / 160 leaves room for 2.
    const auto fitting = static_cast<std::size_t>(std::floor(usable / kDocumentTabNominalWidth));
    const std::size_t k = std::clamp<std::size_t>(fitting, 1, ids.size());
    std::vector<std::string> shown(ids.begin(), ids.begin() + static_cast<long>(k));
    if (activeID && std::find(ids.begin(), ids.end(), *activeID) != ids.end() &&
        std::find(shown.begin(), shown.end(), *activeID) == shown.end())
        shown.back() = *activeID;
    return shown;
}

std::string documentTabLocationLine(const std::string& managedPath) {
    if (managedPath == "inbox") return "/";
    // The slash is part of the test, so "inboxes/a" does not match and becomes "/inboxes/a".
    if (managedPath.rfind("inbox/", 0) == 0) return "/" + managedPath.substr(6);
    if (!managedPath.empty() && managedPath.front() == '/') return managedPath;
    return "/" + managedPath;
}

std::vector<std::string> DocumentTabDragOrder::reorderedIDs(double translation, double tabWidth) const {
    if (tabWidth <= 0) return ids;
    const auto found = std::find(ids.begin(), ids.end(), itemID);
    if (found == ids.end()) return ids;
    const long j = found - ids.begin();
    const long steps = std::lround(translation / tabWidth);  // halves away from zero
    const long last = static_cast<long>(ids.size()) - 1;
    // The lower bound is capped at the last index so that the clamp range stays valid. With 4 ids,
    // index 1, translation 250 and width 100, the 3 steps lead to 4, which is clamped to 3.
    const long target = std::clamp<long>(j + steps, std::min<long>(minimumIndex, last), last);
    std::vector<std::string> result = ids;
    result.erase(result.begin() + j);
    result.insert(result.begin() + target, itemID);
    return result;
}

void DocumentTabHoverSession::pointerEntered(const std::string& itemID, double now) {
    if (pointerItemID == itemID) return;
    // The linger time ran out but was not resolved yet: the old card goes first, so the new tab
    // waits the full show delay.
    if (!pointerItemID && deadline && now >= *deadline) presentedItemID.reset();
    pointerItemID = itemID;
    if (presentedItemID) {
        presentedItemID = itemID;
        deadline.reset();
    } else {
        deadline = now + showDelay;
    }
}

void DocumentTabHoverSession::pointerExited(const std::string& itemID, double now) {
    if (pointerItemID) {
        // The pointer has already entered another tab; a late exit from the previous one must not
        // clear it.
        if (*pointerItemID != itemID) return;
        pointerItemID.reset();
        if (presentedItemID) deadline = now + lingerDelay;
        else deadline.reset();
        return;
    }
    if (deadline && now >= *deadline) {
        presentedItemID.reset();
        deadline.reset();
    }
}

void DocumentTabHoverSession::resolveDeadline(double now) {
    if (!deadline || now < *deadline) return;
    // One step serves both directions: with a pointer on a tab its card appears, without one the
    // card goes.
    presentedItemID = pointerItemID;
    deadline.reset();
}

}  // namespace tessaril
