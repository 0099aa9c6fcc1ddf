#pragma once

// The values every browser page shares: the grid-or-list choice, a request to bring one entry into view,
// the identities of listed entries and of an information card's subject, the selection with its four
// operations, and the grid's column rule. Plain values; main thread where views hold them.

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vault/Records.hpp"

namespace tessaril::ui::browser {

enum class FilesViewMode { grid, list };
// Every mode in declaration order: grid, then list.
const std::vector<FilesViewMode>& allFilesViewModes();
// Exact, case-sensitive ("grid", "list"); anything else is no mode and the caller keeps its default.
std::optional<FilesViewMode> filesViewModeFromRawValue(std::string_view raw);
std::string_view rawValue(FilesViewMode mode);

struct BrowserRevealRequest {
    std::string token;  // a fresh UUID per request
    int index = 0;
    static BrowserRevealRequest make(int index);
    bool operator==(const BrowserRevealRequest&) const = default;
};

struct BrowserItemIdentity {
    int index = 0;
    std::string id;
    bool operator==(const BrowserItemIdentity&) const = default;
};

// The listing as the browser enumerates it: (i, itemID(i)) for i from 0 up to `count`, computed at each access;
// nothing is stored, so a long listing costs nothing until the visible part is built.
struct BrowserItemIdentities {
    int count = 0;
    std::function<std::string(int)> itemID;

    BrowserItemIdentity operator[](int index) const { return {index, itemID(index)}; }
};

struct BrowserInfoTarget {
    std::variant<VaultItem, std::string> subject;  // a file, or a folder path
    std::string id() const;
};

enum class BrowserArrow { up, down, left, right };

// Modifier keys of a click that the selection reads.
struct SelectionModifiers {
    bool shift = false;
    bool command = false;  // Ctrl on Linux
};

struct BrowserSelection {
    std::set<std::string> ids;
    std::optional<std::string> anchorID;
    std::optional<std::string> activeID;
    std::vector<std::string> selectionHistory;

    void select(const std::string& id, const std::vector<std::string>& orderedIDs, SelectionModifiers modifiers = {});
    std::optional<int> moveActive(BrowserArrow arrow, const std::vector<std::string>& orderedIDs, bool isList,
                                  int columnCount);
    void applyMarquee(const std::set<std::string>& hits, const std::vector<std::string>& orderedIDs,
                      const std::set<std::string>& base);
    // Every id of `orderedIDs`: the first is the anchor (a later Shift-click extends from it), the last active.
    void selectAll(const std::vector<std::string>& orderedIDs);
    void deselect(const std::vector<std::string>& removed);
    bool operator==(const BrowserSelection&) const = default;
};

// Grid layout constants (logical pixels).
namespace layout {
inline constexpr int sideInset = 28;
inline constexpr int gridTopInset = 24;
inline constexpr int listTopInset = 14;
inline constexpr int bottomInset = 32;
inline constexpr int minimumColumnWidth = 156;
inline constexpr int maximumColumnWidth = 190;
inline constexpr int columnSpacing = 30;
inline constexpr int rowSpacing = 30;
inline constexpr int listRowHeight = 41;
inline constexpr int listRowContentHeight = 40;  // a row inside its cell, centred
}  // namespace layout

// The tint of a list row, of the accent colour: 0.12 selected (over hover), 0.055 hovered, else none.
double listRowTintOpacity(bool selected, bool hovered);
// What a screen reader hears of a list row: the name, the subtitle when present, then every column text,
// joined by the localized list separator.
std::string browserRowAccessibilityLabel(const std::string& name, const std::optional<std::string>& subtitle,
                                         const std::vector<std::string>& columns);
// Of a grid tile: the name alone, or with a detail the template "files.nameAndDetail" of name and detail.
std::string browserTileAccessibilityLabel(const std::string& name, const std::optional<std::string>& detail);

// Reading progress on document tiles: the extensions that show it, and the filled fraction of the bar,
// (min(max(pageIndex, 0), pageCount − 1) + 1) / max(pageCount, 1), 1 without pages.
bool showsReadingDecoration(const std::string& lowerCasedExtension);
double readingProgressFraction(const DocumentReadingProgress& progress);

// floor((W − 56 + 30) / 186), at least 1; 1 in the list.
int browserColumnCount(int width, FilesViewMode mode);

}  // namespace tessaril::ui::browser
