#pragma once

#include <optional>
#include <string>
#include <vector>

// Pure values of the document tab strip: which tabs fit, the live order of a tab drag and the hover-card
// timing. No state beyond the values themselves; callable from any thread.
namespace tessaril {

// Tabs are laid out at this width when they all fit, and the overflow button keeps this much room.
inline constexpr double kDocumentTabNominalWidth = 160;
inline constexpr double kDocumentTabOverflowButtonWidth = 36;

// The ids the strip shows for an available width: none for no ids; otherwise the first k, where k is how
// many times 160 fits into the width (less 36 when not all ids fit at 160; a negative width counts as 0),
// at least 1 and at most the number of ids; an active id beyond the first k replaces the last of them.
std::vector<std::string> visibleTabIDs(const std::vector<std::string>& ids, const std::optional<std::string>& activeID,
                                       double availableWidth);

// The location line of a tab's hover card for a managed path: "inbox" is "/", a path inside the inbox loses
// "inbox" ("inbox/a/b" is "/a/b"), a path starting with "/" stays, anything else gets "/" in front.
std::string documentTabLocationLine(const std::string& managedPath);

// The order of a tab drag: the ids at its start, the dragged id and the lowest index it may take.
struct DocumentTabDragOrder {
    std::vector<std::string> ids;
    std::string itemID;
    int minimumIndex = 0;

    // `ids` with the dragged id taken out and put back at its index plus translation / tab width, rounded
    // half away from zero and clamped to minimumIndex...count-1; `ids` unchanged for a tab width of 0 or
    // less or when the dragged id is not among them.
    std::vector<std::string> reorderedIDs(double translation, double tabWidth) const;
};

// The hover-card state of the strip. Times are system uptime in seconds.
struct DocumentTabHoverSession {
    std::optional<std::string> presentedItemID;
    std::optional<double> deadline;
    std::optional<std::string> pointerItemID;

    static constexpr double showDelay = 0.5;
    static constexpr double lingerDelay = 0.2;

    void pointerEntered(const std::string& itemID, double now);
    void pointerExited(const std::string& itemID, double now);
    // The deadline step: when a deadline is set and has passed, the tab under the pointer (or none) becomes
    // the presented one and the deadline is cleared.
    void resolveDeadline(double now);
    bool operator==(const DocumentTabHoverSession&) const = default;
};

}  // namespace tessaril
