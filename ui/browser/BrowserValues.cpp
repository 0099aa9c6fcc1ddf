/*
 * Implements the selection over an ordered list of ids, together with small rules for view modes,
 * tints, reading progress, spoken labels and columns. Selecting and moving take the current order
 * as an argument and look positions up in it, because the selection stores ids and no indexes. The
 * id set says what is selected; the history gives the order from which a new active id or anchor
 * is taken when the old one leaves. Arrow moves end in a plain select, so they reduce the
 * selection to the entry reached.
 */
#include "ui/browser/BrowserValues.hpp"

#include <algorithm>

#include "localization/L10n.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::ui::browser {

const std::vector<FilesViewMode>& allFilesViewModes() {
    static const std::vector<FilesViewMode> modes{FilesViewMode::grid, FilesViewMode::list};
    return modes;
}

// Compares with rawValue, so reading and writing a mode share one spelling.
std::optional<FilesViewMode> filesViewModeFromRawValue(std::string_view raw) {
    for (const FilesViewMode mode : allFilesViewModes())
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

std::string_view rawValue(FilesViewMode mode) { return mode == FilesViewMode::grid ? "grid" : "list"; }

BrowserRevealRequest BrowserRevealRequest::make(int index) { return {platform::randomUUID(), index}; }

// The prefix keeps a file and a folder apart even when the file's id equals the folder's path.
std::string BrowserInfoTarget::id() const {
    if (const auto* item = std::get_if<VaultItem>(&subject)) return "file:" + item->id;
    return "folder:" + std::get<std::string>(subject);
}

namespace {

std::optional<size_t> indexOf(const std::vector<std::string>& ids, const std::string& id) {
    auto it = std::find(ids.begin(), ids.end(), id);
    if (it == ids.end()) return std::nullopt;
    return size_t(it - ids.begin());
}

std::optional<std::string> lastOf(const std::vector<std::string>& history) {
    if (history.empty()) return std::nullopt;
    return history.back();
}

}  // namespace

void BrowserSelection::select(const std::string& id, const std::vector<std::string>& orderedIDs,
                              SelectionModifiers modifiers) {
    const auto clicked = indexOf(orderedIDs, id);
    // An id that is not in the listing leaves the selection untouched.
    if (!clicked) return;
    if (modifiers.shift && anchorID) {
        // Shift wins over command. In [a, b, c, d] with anchor c, a Shift-click on a selects a to
        // c and makes a active; the anchor stays at c, so the next Shift-click extends from there.
        // An anchor that is no longer listed falls through to the branches below.
        if (const auto anchor = indexOf(orderedIDs, *anchorID)) {
            const size_t from = std::min(*anchor, *clicked), to = std::max(*anchor, *clicked);
            ids.clear();
            selectionHistory.clear();
            for (size_t i = from; i <= to; ++i) {
                if (ids.insert(orderedIDs[i]).second) selectionHistory.push_back(orderedIDs[i]);
            }
            activeID = id;
            return;
        }
    }
    if (!modifiers.command) {
        ids = {id};
        selectionHistory = {id};
        anchorID = id;
        activeID = id;
        return;
    }
    if (ids.count(id)) {
        ids.erase(id);
        // The id must leave the history before lastOf reads it, or the removed entry would become
        // active again. With history [a, b, c], taking c out makes b active, and the anchor
        // follows if it was c.
        selectionHistory.erase(std::remove(selectionHistory.begin(), selectionHistory.end(), id), selectionHistory.end());
        activeID = lastOf(selectionHistory);
        if (anchorID == id) anchorID = lastOf(selectionHistory);
        return;
    }
    ids.insert(id);
    selectionHistory.push_back(id);
    anchorID = id;
    activeID = id;
}

std::optional<int> BrowserSelection::moveActive(BrowserArrow arrow, const std::vector<std::string>& orderedIDs,
                                                bool isList, int columnCount) {
    if (!activeID || orderedIDs.empty()) return std::nullopt;
    const auto found = indexOf(orderedIDs, *activeID);
    if (!found) return std::nullopt;
    const long k = long(*found), n = long(orderedIDs.size());
    if (isList && (arrow == BrowserArrow::left || arrow == BrowserArrow::right)) return std::nullopt;
    // At least 1, because a step of 0 would make up and down select the entry they started from.
    const long step = isList ? 1 : std::max(columnCount, 1);
    long target = 0;
    switch (arrow) {
        case BrowserArrow::left:
            if (k == 0) return std::nullopt;
            target = k - 1;
            break;
        case BrowserArrow::right:
            if (k + 1 >= n) return std::nullopt;
            target = k + 1;
            break;
        case BrowserArrow::up:
            if (k < step) return std::nullopt;
            target = k - step;
            break;
        case BrowserArrow::down:
            // A move past the end is refused, not clamped: with 3 columns and 8 entries, down from
            // index 4 reaches 7, while down from 5 would need 8 and returns nothing.
            if (k + step >= n) return std::nullopt;
            target = k + step;
            break;
    }
    select(orderedIDs[size_t(target)], orderedIDs);
    return int(target);
}

void BrowserSelection::applyMarquee(const std::set<std::string>& hits, const std::vector<std::string>& orderedIDs,
                                    const std::set<std::string>& base) {
    ids = base;
    ids.insert(hits.begin(), hits.end());
    // The history is rebuilt in listing order. Base ids that are not listed stay selected but get
    // no place in it.
    selectionHistory.clear();
    std::set<std::string> seen;
    for (const auto& id : orderedIDs)
        if (ids.count(id) && seen.insert(id).second) selectionHistory.push_back(id);
    // Walks backwards, so the hit furthest down the listing becomes both active and anchor,
    // whichever way the drag went.
    for (auto it = orderedIDs.rbegin(); it != orderedIDs.rend(); ++it) {
        if (hits.count(*it)) {
            activeID = *it;
            anchorID = *it;
            return;
        }
    }
    // Without a listed hit, an active id that is still selected stays, and so does the anchor.
    // Otherwise both take the end of the history, or become empty with it.
    if (!activeID || ids.count(*activeID)) return;
    activeID = lastOf(selectionHistory);
    anchorID = activeID;
}

void BrowserSelection::selectAll(const std::vector<std::string>& orderedIDs) {
    ids = std::set<std::string>(orderedIDs.begin(), orderedIDs.end());
    selectionHistory = orderedIDs;
    anchorID = orderedIDs.empty() ? std::nullopt : std::optional<std::string>(orderedIDs.front());
    activeID = orderedIDs.empty() ? std::nullopt : std::optional<std::string>(orderedIDs.back());
}

void BrowserSelection::deselect(const std::vector<std::string>& removed) {
    for (const auto& id : removed) ids.erase(id);
    // Filtered after the ids are erased and before lastOf is asked, so a replacement anchor or
    // active id is one that is still selected.
    selectionHistory.erase(std::remove_if(selectionHistory.begin(), selectionHistory.end(),
                                          [&](const std::string& id) { return !ids.count(id); }),
                           selectionHistory.end());
    if (anchorID && !ids.count(*anchorID)) anchorID = lastOf(selectionHistory);
    if (activeID && !ids.count(*activeID)) activeID = lastOf(selectionHistory);
}

bool showsReadingDecoration(const std::string& extension) {
    static const std::set<std::string> extensions{"pdf", "doc", "docx", "pages", "ppt", "pptx", "odp", "key"};
    // The match is exact, so the caller passes lower case: "pdf" is found, "PDF" is not.
    return extensions.count(extension) > 0;
}

double readingProgressFraction(const DocumentReadingProgress& progress) {
    if (progress.pageCount < 1) return 1.0;
    // The index counts from 0: index 4 of 10 pages gives 0.5, and index 12 is held at 9 and fills
    // the bar.
    const int page = std::min(std::max(progress.pageIndex, 0), progress.pageCount - 1);
    return double(page + 1) / double(std::max(progress.pageCount, 1));
}

double listRowTintOpacity(bool selected, bool hovered) { return selected ? 0.12 : hovered ? 0.055 : 0.0; }

std::string browserRowAccessibilityLabel(const std::string& name, const std::optional<std::string>& subtitle,
                                         const std::vector<std::string>& columns) {
    const std::string separator = L10n::localizedString("common.listSeparator", L10n::currentLanguageCode());
    std::string label = name;
    if (subtitle) label += separator + *subtitle;
    for (const auto& column : columns) label += separator + column;
    return label;
}

std::string browserTileAccessibilityLabel(const std::string& name, const std::optional<std::string>& detail) {
    if (!detail) return name;
    const std::vector<std::string> values{name, *detail};
    return L10n::fillPlaceholders(L10n::localizedTemplate("files.nameAndDetail", L10n::currentLanguageCode(), values),
                                  values);
}

int browserColumnCount(int width, FilesViewMode mode) {
    if (mode == FilesViewMode::list) return 1;
    // One spacing is added because the last column has none after it. A width of 1000 gives 974 /
    // 186, so 5 columns; a second column first fits at 398. Narrow widths can give 0 or less,
    // which the line below raises to 1.
    const int columns = (width - 2 * layout::sideInset + layout::columnSpacing) /
                        (layout::minimumColumnWidth + layout::columnSpacing);
    return std::max(columns, 1);
}

}  // namespace tessaril::ui::browser
