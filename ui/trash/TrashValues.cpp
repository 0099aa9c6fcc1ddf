/*
 * Holds the trash listing's view mode and sort order, backed by the settings store, and computes
 * the listing's order, counts, countdowns and other texts from plain values. The state object
 * reads its choices once on construction; each setter changes the member and then writes it back.
 * The free functions keep no state between calls, but their wording follows the app's current
 * language. The countdown is a pair: remainingText words the time left and nextUpdate gives the
 * moment that wording goes stale, so both must split time into the same units.
 */
#include "ui/trash/TrashValues.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "localization/DateTimeText.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/files/ManagedFileNaming.hpp"

namespace tessaril::trash {
namespace {

std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
// The language is looked up on each call, so a text built after a language change comes out in the
// new one.
std::string filled(const std::string& key, const std::vector<std::string>& arguments) {
    return L10n::fillPlaceholders(L10n::localizedString(key, L10n::currentLanguageCode()), arguments);
}

void store(const char* key, const char* value) {
    try {
        platform::SettingsStore::standard()->set(key, value);
    } catch (const std::exception&) {
        // An unwritable settings file keeps the choice for this session only.
    }
}

std::optional<std::string> stored(const char* key) { return platform::SettingsStore::standard()->string(key); }

}  // namespace

TrashPageState::TrashPageState() {
    // A missing or unknown value fails the comparison and falls to the default: grid here, then
    // deletion time and descending below.
    viewMode_ = stored("trashViewMode") == std::optional<std::string>("list") ? ViewMode::list : ViewMode::grid;
    sortField_ = stored("trashSortField") == std::optional<std::string>("name") ? SortField::name : SortField::deletedAt;
    sortDirection_ = stored("trashSortDirection") == std::optional<std::string>("ascending") ? SortDirection::ascending
                                                                                            : SortDirection::descending;
}

void TrashPageState::setViewMode(ViewMode mode) {
    viewMode_ = mode;
    store("trashViewMode", mode == ViewMode::list ? "list" : "grid");
}

// Choosing the current field again flips the direction; a new field starts at its own default.
// From deletedAt descending, choosing name gives name ascending, and choosing name again gives
// name descending.
void TrashPageState::selectSortField(SortField field) {
    if (field == sortField_) {
        sortDirection_ = sortDirection_ == SortDirection::ascending ? SortDirection::descending : SortDirection::ascending;
    } else {
        sortField_ = field;
        sortDirection_ = field == SortField::name ? SortDirection::ascending : SortDirection::descending;
    }
    // Both keys are written each time, because a change of field can reset the direction too.
    store("trashSortField", sortField_ == SortField::name ? "name" : "deletedAt");
    store("trashSortDirection", sortDirection_ == SortDirection::ascending ? "ascending" : "descending");
}

std::string TrashPageState::sortIdentity() const {
    return std::string(sortField_ == SortField::name ? "name" : "deletedAt") + "|" +
           (sortDirection_ == SortDirection::ascending ? "ascending" : "descending");
}

std::vector<VaultTrashEntry> sortedEntries(const std::vector<VaultTrashEntry>& entries, SortField field,
                                           SortDirection direction) {
    auto sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const VaultTrashEntry& a, const VaultTrashEntry& b) {
        int order = 0;
        if (field == SortField::name) {
            const auto compared = asciiCaseInsensitiveOrder(a.name, b.name);
            order = compared == Ordering::ascending ? -1 : compared == Ordering::descending ? 1 : 0;
        } else {
            order = a.trashedAt < b.trashedAt ? -1 : a.trashedAt > b.trashedAt ? 1 : 0;
        }
        // Only a real difference obeys the direction. Ties fall through to ascending id, so
        // entries with equal names keep the same relative order whichever way the list is sorted.
        if (order != 0) return direction == SortDirection::ascending ? order < 0 : order > 0;
        return a.id < b.id;
    });
    return sorted;
}

std::string countText(int files, int folders, bool alwaysShowFiles) {
    const auto filesText = filled(files == 1 ? "trash.fileCount.one" : "trash.fileCount.other", {std::to_string(files)});
    if (folders == 0) return filesText;
    const auto foldersText =
        filled(folders == 1 ? "trash.folderCount.one" : "trash.folderCount.other", {std::to_string(folders)});
    // With 0 files and 2 folders, alwaysShowFiles decides between naming both counts and naming
    // the folders alone. With 0 of each, the file count has already been returned above.
    if (files > 0 || alwaysShowFiles) return filled("trash.countSummary", {filesText, foldersText});
    return foldersText;
}

std::string countSummary(const std::vector<VaultTrashEntry>& entries, const std::set<std::string>& selectedIDs) {
    int folders = 0;
    int selectedFolders = 0;
    int selectedFiles = 0;
    // Selected ids are counted only through the entries, so an id no longer listed adds nothing.
    for (const auto& entry : entries) {
        const bool selected = selectedIDs.count(entry.id) > 0;
        if (entry.isDirectory) {
            ++folders;
            if (selected) ++selectedFolders;
        } else if (selected) {
            ++selectedFiles;
        }
    }
    const int files = static_cast<int>(entries.size()) - folders;
    const auto all = countText(files, folders, true);
    if (selectedFiles + selectedFolders == 0) return all;
    const auto chosen = countText(selectedFiles, selectedFolders, false);
    // The pattern that joins files and folders is used again to join the total with the selection.
    return filled("trash.countSummary", {all, filled("trash.selectedSummary", {chosen})});
}

std::string remainingText(std::int64_t purgeAfterMilliseconds, double momentSeconds) {
    const double remaining = static_cast<double>(purgeAfterMilliseconds) / 1000.0 - momentSeconds;
    if (remaining <= 0) return text("trash.expired");
    struct Unit {
        double length;
        const char* word;
    };
    // Longest first, since the loop takes the first unit that fits: 90,000 seconds reads as 1 day,
    // 7,199 as 1 hour.
    static const Unit units[] = {{86'400, "day"}, {3'600, "hour"}, {60, "minute"}, {1, "second"}};
    const Unit* unit = &units[3];
    for (const auto& candidate : units)
        if (candidate.length <= remaining) {
            unit = &candidate;
            break;
        }
    auto count = static_cast<long long>(std::trunc(remaining / unit->length));
    // Below one second no unit fits and the division truncates to 0, so the last moment before
    // expiry still shows 1 second.
    if (unit == &units[3] && count < 1) count = 1;
    const std::string key = std::string("trash.remaining.") + unit->word + (count == 1 ? ".one" : ".other");
    return filled(key, {std::to_string(count)});
}

// Takes both moments in seconds, whereas remainingText takes the purge time in milliseconds.
// Returns nothing once the time is up, as the expired text no longer changes.
std::optional<double> nextUpdate(double afterSeconds, double purgeSeconds) {
    const double remaining = purgeSeconds - afterSeconds;
    if (remaining <= 0) return std::nullopt;
    const double step = remaining >= 86'400 ? 86'400 : remaining >= 3'600 ? 3'600 : remaining >= 60 ? 60 : 1;
    // The remainder is the time until the count drops. With 90,000 seconds left it is 3,600, and
    // the extra 0.01 lands just past the boundary, where 1 day becomes 23 hours. Without it, the
    // boundary itself would still read 1 day and yield the same moment again.
    const double candidate = afterSeconds + std::fmod(remaining, step) + 0.01;
    // Capped at the purge time, when the text turns to expired: with 0.5 seconds left the
    // candidate would fall 0.01 late.
    return candidate < purgeSeconds ? candidate : purgeSeconds;
}

std::string kindText(const VaultTrashEntry& entry) {
    if (entry.isDirectory) return text("文件夹");
    const auto extension = ManagedFileNaming::pathExtension(entry.name);
    if (extension.empty()) return text("文件");
    // Every letter in upper case, not only A to Z ("a.été" is of the kind "ÉTÉ").
    std::string upper;
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "i" into a dotted capital.
    icu::UnicodeString::fromUTF8(extension).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    return upper;
}

// Turns "inbox/docs/a.txt" into "/docs/a.txt". The search resumes at the erased position, so
// "ininbox/box/a" becomes "/inbox/a".
std::string formerPlace(const std::string& originalPath) {
    std::string path = originalPath;
    // One pass from left to right: what the removal joins together is not searched again.
    for (auto found = path.find("inbox/"); found != std::string::npos; found = path.find("inbox/", found))
        path.erase(found, 6);
    return "/" + path;
}

std::string deletionDateText(std::int64_t trashedAtMilliseconds) {
    return formatLocaleDateTime(trashedAtMilliseconds, L10n::appLocale().identifier, DateTimeStyle::mediumStyle,
                                DateTimeStyle::shortStyle);
}

// Keeps the fraction of a second, which the countdown arithmetic relies on.
double seconds(platform::Clock::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace tessaril::trash
