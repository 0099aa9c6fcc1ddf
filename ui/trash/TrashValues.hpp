#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/ShellValues.hpp"
#include "platform/Clock.hpp"

// The Trash page's plain rules: the persisted page state, the order of the entries, the count summary, the
// retention countdown and its redraw schedule, and the texts of a row. Widget-free, so they are tested as
// tables.
namespace tessaril::trash {

enum class SortField { deletedAt, name };
enum class SortDirection { ascending, descending };
enum class ViewMode { grid, list };

// The page's choices, kept in the settings store under "trashViewMode", "trashSortField" and
// "trashSortDirection"; a missing or unknown value reads as the default (grid, deletedAt, descending).
class TrashPageState {
public:
    TrashPageState();
    ViewMode viewMode() const { return viewMode_; }
    SortField sortField() const { return sortField_; }
    SortDirection sortDirection() const { return sortDirection_; }
    void setViewMode(ViewMode mode);
    // The same field reverses the direction; another field starts ascending for the name and descending for
    // the deletion date.
    void selectSortField(SortField field);
    // "deletedAt|descending" and the like: a new value means a new order.
    std::string sortIdentity() const;

private:
    ViewMode viewMode_ = ViewMode::grid;
    SortField sortField_ = SortField::deletedAt;
    SortDirection sortDirection_ = SortDirection::descending;
};

std::vector<VaultTrashEntry> sortedEntries(const std::vector<VaultTrashEntry>& entries, SortField field,
                                           SortDirection direction);

std::string countText(int files, int folders, bool alwaysShowFiles);
std::string countSummary(const std::vector<VaultTrashEntry>& entries, const std::set<std::string>& selectedIDs);

// The countdown under an entry's name at `moment` ("trash.remaining.<unit>.<one|other>" or "trash.expired").
std::string remainingText(std::int64_t purgeAfterMilliseconds, double momentSeconds);
// The next moment (seconds since 1970) at which the countdown text changes, none once it has expired.
std::optional<double> nextUpdate(double afterSeconds, double purgeSeconds);

std::string kindText(const VaultTrashEntry& entry);
std::string formerPlace(const std::string& originalPath);
std::string deletionDateText(std::int64_t trashedAtMilliseconds);

double seconds(platform::Clock::WallTime time);

}  // namespace tessaril::trash
