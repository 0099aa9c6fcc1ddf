/*
 * Restores and saves the Files page's view and sort choices, and turns a folder's paths and items
 * into the ordered entries the page lists. Files are first ordered through pointers or positions
 * rather than by moving items, then laid in with the sorted folders; a manual order sorts the two
 * kinds together. The one-pass listing and the memo share the same sort helpers, so a change to a
 * comparison reaches both. In the memo, files go in before entries, because the entry build takes
 * the already ordered array. The last part is geometry and index mapping: the drop gap shown
 * during a drag, and the list header's columns.
 */
#include "ui/files/FilesPageValues.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"

namespace tessaril::ui::files {

namespace {

constexpr const char* kViewModeKey = "filesViewMode";
constexpr const char* kSortFieldKey = "filesSortField";
constexpr const char* kSortDirectionKey = "filesSortDirection";

// Gives the sign form the comparators below work with, so that one result can serve both
// directions: below zero when a comes first, zero when only ASCII case differs.
int asciiOrder(std::string_view a, std::string_view b) {
    const auto order = asciiCaseInsensitiveOrder(a, b);
    return order == Ordering::ascending ? -1 : order == Ordering::descending ? 1 : 0;
}

// A missing value ranks below a present one, so items without a date come first ascending and last
// descending. Two missing values are equal and fall to the caller's tie rule.
template <typename T>
int compareOptional(const std::optional<T>& a, const std::optional<T>& b) {
    if (!a && !b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return *a < *b ? -1 : *b < *a ? 1 : 0;
}

}  // namespace

// MARK: page state

FilesPageState::FilesPageState(std::shared_ptr<platform::SettingsStore> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
    // Without a store the in-class defaults stand: grid, manual, ascending.
    if (!defaults_) return;
    const auto mode = defaults_->string(kViewModeKey);
    // A missing key and a raw value that is not recognised both end as grid.
    viewMode_ = (mode ? browser::filesViewModeFromRawValue(*mode) : std::nullopt).value_or(FilesViewMode::grid);
    const auto field = defaults_->string(kSortFieldKey);
    sortField_ = field ? fileBrowserSortFieldFromRawValue(*field).value_or(FileBrowserSortField::manual)
                       : FileBrowserSortField::manual;
    // The stored direction is not read for manual. A manual field saved beside a descending
    // direction, which setSortField can leave behind, therefore loads as ascending.
    if (sortField_ == FileBrowserSortField::manual) {
        sortDirection_ = BrowserSortDirection::ascending;
    } else {
        // Anything but the exact text "ascending", a missing key included, loads as descending.
        sortDirection_ = defaults_->string(kSortDirectionKey) == std::optional<std::string>("ascending")
                             ? BrowserSortDirection::ascending
                             : BrowserSortDirection::descending;
    }
}

// Callers set the member before they call this, so a missing store or a failed write loses just
// the persistence, not the choice on screen.
void FilesPageState::write(const char* key, std::string_view value) {
    if (!defaults_) return;
    try {
        defaults_->set(key, std::string(value));
    } catch (const std::exception&) {
        // The choice still holds for this session.
    }
}

void FilesPageState::setViewMode(FilesViewMode mode) {
    viewMode_ = mode;
    write(kViewModeKey, browser::rawValue(mode));
    emit changed();
}

// Changes the field alone and leaves the direction as it was; selectSortField is the one that
// picks a matching direction.
void FilesPageState::setSortField(FileBrowserSortField field) {
    assignSortField(field);
    emit changed();
}

void FilesPageState::setSortDirection(BrowserSortDirection direction) {
    assignSortDirection(direction);
    emit changed();
}

// The assign pair stores and writes without emitting, which lets selectSortField change both
// values under a single signal. A caller has to emit changed() itself once its values agree.
void FilesPageState::assignSortField(FileBrowserSortField field) {
    sortField_ = field;
    write(kSortFieldKey, rawValue(field));
}

void FilesPageState::assignSortDirection(BrowserSortDirection direction) {
    sortDirection_ = direction;
    write(kSortDirectionKey, rawValue(direction));
}

void FilesPageState::selectSortField(FileBrowserSortField field) {
    // Both keys are written, the field first, but the pair is published once: a listing re-sorts once per
    // choice, never in between with the new field and the old direction.
    if (field == FileBrowserSortField::manual) {
        // Manual is tested before the repeated-field case, so choosing it twice stays ascending
        // instead of flipping.
        assignSortField(FileBrowserSortField::manual);
        assignSortDirection(BrowserSortDirection::ascending);
    } else if (field == sortField_) {
        // Choosing size while size is already ascending gives descending, and choosing it again
        // returns to ascending.
        assignSortDirection(sortDirection_ == BrowserSortDirection::ascending ? BrowserSortDirection::descending
                                                                             : BrowserSortDirection::ascending);
    } else {
        assignSortField(field);
        assignSortDirection(field == FileBrowserSortField::name ? BrowserSortDirection::ascending
                                                                : BrowserSortDirection::descending);
    }
    emit changed();
}

// MARK: sort rules

bool plainStringLess(const std::string& a, const std::string& b) {
    // ASCII text is its own composed form: item ids and most paths never reach the normaliser.
    const auto ascii = [](const std::string& text) {
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there, pass
        // the test and skip the normaliser.
        return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    // This shortcut has to agree with the composed comparison below. If the two disagreed, a list
    // mixing ASCII and other names would have no consistent order, which the standard sorts
    // require.
    if (ascii(a) && ascii(b)) return a < b;
    return unicode_text::composed(a) < unicode_text::composed(b);
}

// "a/b/c.txt" gives "c.txt", a path without a slash comes back whole, and one that ends in a slash
// gives an empty string.
std::string lastPathComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b/c.txt" gives "a/b". A path without a slash gives the empty string, which stands for the top
// directory.
std::string parentPath(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// For "a/b/c.txt" the last slash is at 3, so "a/b" (size 3) matches, while "a" (size 1) fails on
// length before any text is compared. A path without a slash belongs to the empty directory, as
// with parentPath.
bool isDirectChild(std::string_view path, std::string_view directory) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return directory.empty();
    return slash == directory.size() && path.compare(0, slash, directory) == 0;
}

std::vector<std::string> sortFolderPaths(std::vector<std::string> paths, FileBrowserSortField field,
                                         BrowserSortDirection direction) {
    // The direction counts for folders under the name field alone. Sorting by size or date, in
    // either direction, leaves them in ascending name order.
    const bool descending = field == FileBrowserSortField::name && direction == BrowserSortDirection::descending;
    std::stable_sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) {
        const int order = asciiOrder(lastPathComponent(a), lastPathComponent(b));
        if (order != 0) return descending ? order > 0 : order < 0;
        // Folders whose names match apart from case are ordered by full path, ascending even in a
        // descending sort.
        return plainStringLess(a, b);
    });
    return paths;
}

namespace {

// The field order of the sort menu, ties by item id. Sorting pointers keeps a sort of many items from moving
// the items themselves; stable sorts of pointers and of values with one comparison give one order.
void sortBrowserFiles(std::vector<const VaultItem*>& items, FileBrowserSortField field, BrowserSortDirection direction) {
    // A three-way result rather than a less-than lets the caller reverse the field order while
    // leaving ties alone.
    auto compare = [field](const VaultItem& a, const VaultItem& b) -> int {
        switch (field) {
            case FileBrowserSortField::name: return asciiOrder(a.name, b.name);
            case FileBrowserSortField::modifiedAt: return compareOptional(a.fileModifiedAt, b.fileModifiedAt);
            case FileBrowserSortField::createdAt: return compareOptional(a.fileCreatedAt, b.fileCreatedAt);
            case FileBrowserSortField::size: return a.sizeBytes < b.sizeBytes ? -1 : a.sizeBytes > b.sizeBytes ? 1 : 0;
            case FileBrowserSortField::kind: return asciiOrder(a.fileExtension, b.fileExtension);
            // Everything ties here, which would leave order by id. orderFiles does not pass this
            // field on; it substitutes modifiedAt, descending.
            case FileBrowserSortField::manual: return 0;
        }
        return 0;
    };
    const bool ascending = direction == BrowserSortDirection::ascending;
    std::stable_sort(items.begin(), items.end(), [&](const VaultItem* a, const VaultItem* b) {
        const int order = compare(*a, *b);
        if (order != 0) return ascending ? order < 0 : order > 0;
        // Ids ascend in both directions. Sizes 5, 5 and 9 with ids b, a and c, sorted descending,
        // give c, a, b.
        return plainStringLess(a->id, b->id);
    });
}

// The files' order of a listing: the sort field's, or the manual ranks (unranked last, ties by id), or newest
// first for the manual choice without ranks or while a filter rules the manual order out.
void orderFiles(std::vector<const VaultItem*>& items, FileBrowserSortField field, BrowserSortDirection direction,
                bool manual, const std::map<std::string, double>& ranks) {
    // The manual flag is separate from the field: the field can be manual while the flag is false,
    // and then the newest files come first.
    if (!manual) {
        if (field == FileBrowserSortField::manual)
            sortBrowserFiles(items, FileBrowserSortField::modifiedAt, BrowserSortDirection::descending);
        else
            sortBrowserFiles(items, field, direction);
    } else if (!ranks.empty()) {
        // Each item's rank is looked up once, not at every comparison.
        const double infinity = std::numeric_limits<double>::infinity();
        std::vector<std::pair<double, const VaultItem*>> ranked;
        ranked.reserve(items.size());
        for (const auto* item : items) {
            auto it = ranks.find(item->managedPath);
            // Infinity puts unranked items after those with finite ranks. It equals itself, so two
            // unranked items reach the id comparison.
            ranked.emplace_back(it == ranks.end() ? infinity : it->second, item);
        }
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return plainStringLess(a.second->id, b.second->id);
        });
        for (size_t i = 0; i < ranked.size(); ++i) items[i] = ranked[i].second;
    } else {
        sortBrowserFiles(items, FileBrowserSortField::modifiedAt, BrowserSortDirection::descending);
    }
}

// Folders, then files, as given; with the manual order (ranks or an override order) interleaved by the
// override position, then the rank, then the selection id. Nothing while the manual order loads.
std::vector<VisibleEntry> combineEntries(const std::vector<std::string>& folders,
                                         std::vector<std::shared_ptr<const VaultItem>> files, bool manual,
                                         const std::map<std::string, double>& ranks,
                                         const std::optional<std::vector<std::string>>& overridePaths, bool loading) {
    std::vector<VisibleEntry> result;
    if (loading) return result;
    result.reserve(folders.size() + files.size());
    for (const auto& folder : folders) result.push_back({folder});
    for (auto& item : files) result.push_back({std::move(item)});
    // Without the manual flag, or with neither ranks nor an override, the incoming order is final:
    // folders first, then files as sorted by the caller.
    if (!manual || (ranks.empty() && !overridePaths)) return result;
    const double infinity = std::numeric_limits<double>::infinity();
    // emplace keeps the first position when a path appears twice in the override.
    std::map<std::string, long> overridePosition;
    if (overridePaths)
        for (size_t i = 0; i < overridePaths->size(); ++i) overridePosition.emplace((*overridePaths)[i], long(i));
    // Each entry's keys once, then the entries ordered by them (moving entries in a sort is costly).
    struct Key {
        long position;
        double rank;
        // Index into the unsorted result, through which the comparison finds the selection id and
        // the last loop finds the entry to move.
        size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(result.size());
    for (size_t i = 0; i < result.size(); ++i) {
        const auto& key = result[i].orderKey();
        const auto position = overridePosition.find(key);
        const auto rank = ranks.find(key);
        // An entry outside the override gets the largest position, so it follows the listed ones
        // and is placed by rank. With override c, a and ranks a=1, b=2, d=0.5, the order is c, a,
        // d, b.
        keys.push_back({overridePaths && position != overridePosition.end() ? position->second : std::numeric_limits<long>::max(),
                        rank == ranks.end() ? infinity : rank->second, i});
    }
    std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.position != b.position) return a.position < b.position;
        if (a.rank != b.rank) return a.rank < b.rank;
        // The id carries its kind as a prefix, so on a full tie files precede folders: "file:"
        // sorts before "folder:".
        return plainStringLess(result[a.index].selectionID(), result[b.index].selectionID());
    });
    std::vector<VisibleEntry> ordered;
    ordered.reserve(result.size());
    // Moving out of result is possible only now that sorting is done, because the comparison reads
    // result through the indexes. Each index occurs once, so no entry is moved twice.
    for (const auto& key : keys) ordered.push_back(std::move(result[key.index]));
    return ordered;
}

// The pointers hold while the vector is neither resized nor destroyed. They start in the vector's
// order, and the memo later turns them back into positions.
std::vector<const VaultItem*> pointersTo(const std::vector<VaultItem>& items) {
    std::vector<const VaultItem*> pointers;
    pointers.reserve(items.size());
    for (const auto& item : items) pointers.push_back(&item);
    return pointers;
}

}  // namespace

std::vector<VisibleEntry> orderedListing(const std::vector<std::string>& folders, std::vector<const VaultItem*> files,
                                         FileBrowserSortField field, BrowserSortDirection direction, bool manual,
                                         const std::map<std::string, double>& ranks,
                                         const std::optional<std::vector<std::string>>& overridePaths, bool loading) {
    // Leaves before any sorting or copying, so combineEntries below can be told that loading is
    // false.
    if (loading) return {};
    // With ranks or an override order the combined entries are sorted on keys that tell every two apart: a
    // first sort of the files would be undone.
    if (!manual || (ranks.empty() && !overridePaths)) orderFiles(files, field, direction, manual, ranks);
    // One copy of the files, in their order, that the entries share.
    std::vector<VaultItem> copies;
    copies.reserve(files.size());
    // The copy frees the result from the caller's items, which need to live only until this call
    // returns.
    for (const auto* item : files) copies.push_back(*item);
    const SharedItemArray listed(std::move(copies));
    std::vector<std::shared_ptr<const VaultItem>> shared;
    shared.reserve(listed.size());
    // Each share owns the whole array, so keeping a single entry keeps all the copied files in
    // memory.
    for (std::size_t i = 0; i < listed.size(); ++i) shared.push_back(listed.share(i));
    return combineEntries(sortFolderPaths(folders, field, direction), std::move(shared), manual, ranks, overridePaths,
                          false);
}

// The prefix keeps a folder path and an item id with the same text from becoming one selection.
std::string VisibleEntry::selectionID() const {
    return isFolder() ? "folder:" + folderPath() : "file:" + item().id;
}

// Ranks, override positions and dragged paths are matched by this managed path, whereas frames and
// shifts go by selectionID. Mixing the two finds nothing.
const std::string& VisibleEntry::orderKey() const { return isFolder() ? folderPath() : item().managedPath; }

std::vector<std::string> foldersInDirectory(const std::vector<std::string>& directoryPaths,
                                            const std::string& directory, bool filterActive) {
    std::vector<std::string> result;
    if (filterActive) return result;
    for (const auto& path : directoryPaths) {
        // The empty path needs its own test: its parent is also empty, so the top directory would
        // otherwise list itself as a child.
        if (path.empty() || path == directory || parentPath(path) != directory) continue;
        // The comparison is with the full path, so "docs/inbox" is still listed inside "docs".
        if (path == "inbox" && parentPath(path) == directory) continue;
        result.push_back(path);
    }
    return result;
}

std::vector<VaultItem> filesInDirectory(const std::vector<VaultItem>& items, const std::string& directory,
                                        bool filterActive) {
    if (filterActive) return items;
    std::vector<VaultItem> result;
    for (const auto& item : items)
        if (isDirectChild(item.managedPath, directory)) result.push_back(item);
    return result;
}

// MARK: memo

bool OrderedItemArray::operator==(const OrderedItemArray& other) const {
    if (size() != other.size()) return false;
    // Compares the addresses of the order arrays, not their contents. Copies of one result match
    // here at once; arrays built separately are walked item by item below.
    if (order_ == other.order_ && items_.sharesBufferWith(other.items_)) return true;
    for (std::size_t i = 0; i < size(); ++i)
        if (!((*this)[i] == other[i])) return false;
    return true;
}

// The returned reference is to the memo's own list, and the next call with different input
// overwrites it. The sort works on a copy of the paths, so the stored key keeps the given order
// and can match the next request.
const std::vector<std::string>& BrowserOrderCache::folders(FolderInput input) {
    if (folderInput_ && *folderInput_ == input) return sortedFolders_;
    ++computations_;
    sortedFolders_ = sortFolderPaths(input.paths, input.field, input.direction);
    folderInput_ = std::move(input);
    return sortedFolders_;
}

// The key and the sorted result hold the same item buffer; sorting adds only a list of positions.
const OrderedItemArray& BrowserOrderCache::files(FileInput input) {
    if (fileInput_ && *fileInput_ == input) return sortedFiles_;
    ++computations_;
    const std::vector<VaultItem>& given = input.items.get();
    auto pointers = pointersTo(given);
    orderFiles(pointers, input.field, input.direction, input.manual, input.ranks);
    std::vector<std::uint32_t> order;
    order.reserve(pointers.size());
    // Subtracting the array's start turns a pointer into a position, which works only because the
    // pointers were taken from this very array. Items A, B, C sorted as C, A, B give 2, 0, 1.
    for (const auto* item : pointers) order.push_back(std::uint32_t(item - given.data()));
    sortedFiles_ = OrderedItemArray(input.items, std::move(order));
    // The move comes last, since it leaves the input's item array with a null buffer that get()
    // must not read.
    fileInput_ = std::move(input);
    return sortedFiles_;
}

const OrderedItemArray& BrowserOrderCache::files(const std::vector<const VaultItem*>& picked, FileBrowserSortField field,
                                                  BrowserSortDirection direction, bool manual,
                                                  const std::map<std::string, double>& ranks) {
    if (fileInput_ && fileInput_->field == field && fileInput_->direction == direction && fileInput_->manual == manual &&
        fileInput_->items.size() == picked.size() && fileInput_->ranks == ranks) {
        // Compared in the order given, not the sorted one, so the same items picked in another
        // sequence count as a change and are sorted again.
        const std::vector<VaultItem>& held = fileInput_->items.get();
        bool same = true;
        for (std::size_t i = 0; same && i < picked.size(); ++i) same = held[i] == *picked[i];
        if (same) return sortedFiles_;
    }
    std::vector<VaultItem> items;
    items.reserve(picked.size());
    for (const auto* item : picked) items.push_back(*item);
    // The other overload does the sorting, counts the computation and stores the new key.
    return files({std::move(items), field, direction, manual, ranks});
}

// Expects files already ordered by files(). Passing that result on unchanged also keeps the
// comparison cheap, since copies of it are recognised by address.
const std::vector<VisibleEntry>& BrowserOrderCache::entries(EntryInput input) {
    if (entryInput_ && *entryInput_ == input) return sortedEntries_;
    ++computations_;
    std::vector<std::shared_ptr<const VaultItem>> files;
    files.reserve(input.files.size());
    for (std::size_t i = 0; i < input.files.size(); ++i) files.push_back(input.files.share(i));
    sortedEntries_ = combineEntries(input.folders, std::move(files), input.manual, input.ranks,
                                    input.overridePaths, input.loading);
    entryInput_ = std::move(input);
    return sortedEntries_;
}

ReorderGap reorderGap(const std::vector<std::pair<std::string, std::string>>& entries,
                      const std::set<std::string>& draggedPaths, const std::map<std::string, QRectF>& frames,
                      const std::optional<std::string>& targetID, bool before, bool isGrid) {
    ReorderGap gap;
    if (!targetID) return gap;
    std::vector<std::string> ids;
    // Neighbours are sought among the entries that stay put. Dragged ones are recognised by order
    // key, frames are looked up by selection id.
    for (const auto& [id, key] : entries)
        if (!draggedPaths.count(key) && frames.count(id)) ids.push_back(id);
    auto found = std::find(ids.begin(), ids.end(), *targetID);
    // A target that is itself dragged, or has no frame, yields no marker and no shifts.
    if (found == ids.end()) return gap;
    const long j = found - ids.begin();
    // With a, b, c and target b (j = 1), before gives m = 0, the gap between a and b; after gives
    // m = 1, between b and c. Before the first entry m is -1 and there is no previous neighbour.
    const long m = before ? j - 1 : j;  // the entry before the gap
    std::optional<QRectF> previous, next;
    if (m >= 0) previous = frames.at(ids[size_t(m)]);
    if (m + 1 < long(ids.size())) next = frames.at(ids[size_t(m + 1)]);
    if (isGrid) {
        // An 80-wide marker centred 12 to the left of the entry: for a left edge at 200 it runs
        // from 148 to 228.
        const auto beforeNext = [](const QRectF& n) { return QRectF(n.left() - 12 - 40, n.top(), 80, n.height()); };
        if (previous && next) {
            // Tiles of unequal height can share a row, so the centres may differ by up to 0.35 of
            // the smaller height: less than 35 apart for heights 100 and 120.
            const bool sameRow = std::abs(previous->center().y() - next->center().y()) <
                                 0.35 * std::min(previous->height(), next->height());
            if (sameRow && previous->right() <= next->left()) {
                const double y = std::max(previous->top(), next->top());
                // Centred between the facing edges and as tall as the neighbours' vertical
                // overlap. Edges at 100 and 120 put it from 70 to 150.
                gap.frame = QRectF((previous->right() + next->left() - 80) / 2, y, 80,
                                   std::max(std::min(previous->bottom(), next->bottom()) - y, 1.0));
            } else {
                // The neighbours lie on different rows, where a midpoint would fall away from
                // both, so the marker stands at the start of the next entry.
                gap.frame = beforeNext(*next);
            }
        } else if (next) {
            gap.frame = beforeNext(*next);
        } else if (previous) {
            gap.frame = QRectF(previous->right() + 12 - 40, previous->top(), 80, previous->height());
        }
        // Both neighbours shift even when the gap falls at a row break; at either end of the
        // listing only the existing one does.
        if (m >= 0) gap.shifts[ids[size_t(m)]] = -20;
        if (m + 1 < long(ids.size())) gap.shifts[ids[size_t(m + 1)]] = 20;
    } else {
        // A 32-high marker centred 8 above the row: for a top at 100 it runs from 76 to 108.
        const auto aboveNext = [](const QRectF& n) { return QRectF(n.left(), n.top() - 24, n.width(), 32); };
        if (previous && next) {
            if (previous->bottom() <= next->top()) {
                const double x = std::max(previous->left(), next->left());
                // Centred on the space between the rows: a bottom at 40 and a top at 44 put it
                // from 26 to 58. The width is the rows' horizontal overlap, held to at least 1 so
                // the rectangle does not turn empty or negative.
                gap.frame = QRectF(x, (previous->bottom() + next->top() - 32) / 2,
                                   std::max(std::min(previous->right(), next->right()) - x, 1.0), 32);
            } else {
                gap.frame = aboveNext(*next);
            }
        } else if (next) {
            gap.frame = aboveNext(*next);
        } else if (previous) {
            // Mirrors aboveNext after the last row, with the centre 8 below its bottom edge.
            gap.frame = QRectF(previous->left(), previous->bottom() - 8, previous->width(), 32);
        }
    }
    return gap;
}

QRectF reorderGapMarkerRect(const QRectF& gap, bool isGrid) {
    QRectF frame = gap;
    frame.setSize(QSizeF(gap.width() * (isGrid ? 1.0 : 1.2), gap.height() * (isGrid ? 1.35 : 1.0)));
    // setSize keeps the top left corner, so the frame has to be centred again. A grid gap of 80 by
    // 100 becomes 80 by 135 and its top rises by 17.5.
    frame.moveCenter(gap.center());
    return frame;
}

std::set<int> listHeaderSortableIndexes(bool showsLocation) {
    // Index 2 drops out while that column shows the location, for which there is no sort field.
    return showsLocation ? std::set<int>{0, 1, 3} : std::set<int>{0, 1, 2, 3};
}

std::optional<int> listHeaderSelectedIndex(FileBrowserSortField field, bool showsLocation) {
    switch (field) {
        case FileBrowserSortField::name: return 0;
        case FileBrowserSortField::kind: return 1;
        // A sort by modification date stays in force while the location is shown, but no header is
        // marked for it.
        case FileBrowserSortField::modifiedAt: return showsLocation ? std::nullopt : std::optional<int>(2);
        case FileBrowserSortField::size: return 3;
        case FileBrowserSortField::manual:
        // Neither of these has a column in the list, so no header is marked.
        case FileBrowserSortField::createdAt: return std::nullopt;
    }
    return std::nullopt;
}

// Knows nothing of the location column: index 2 gives modifiedAt in both layouts, and it is
// listHeaderSortableIndexes that leaves it out.
std::optional<FileBrowserSortField> sortFieldForListHeaderIndex(int index) {
    switch (index) {
        case 0: return FileBrowserSortField::name;
        case 1: return FileBrowserSortField::kind;
        case 2: return FileBrowserSortField::modifiedAt;
        case 3: return FileBrowserSortField::size;
        default: return std::nullopt;
    }
}

}  // namespace tessaril::ui::files
