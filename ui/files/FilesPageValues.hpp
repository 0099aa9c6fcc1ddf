#pragma once

// The Files page's lasting choices (view mode, sort field and direction, kept in the settings store) and
// its ordering: the folder and item sort rules, the visible entries of a folder, and the memo that keeps the
// three sorted lists until their inputs change. Main thread.

#include <QObject>
#include <QRectF>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/SettingsStore.hpp"
#include "ui/browser/BrowserValues.hpp"
#include "vault/Records.hpp"

namespace tessaril::ui::files {

using browser::FilesViewMode;

class FilesPageState : public QObject {
    Q_OBJECT
public:
    explicit FilesPageState(std::shared_ptr<platform::SettingsStore> defaults, QObject* parent = nullptr);

    FilesViewMode viewMode() const { return viewMode_; }
    FileBrowserSortField sortField() const { return sortField_; }
    BrowserSortDirection sortDirection() const { return sortDirection_; }
    // Each setter publishes and writes its key at once (also when the value is unchanged).
    void setViewMode(FilesViewMode mode);
    void setSortField(FileBrowserSortField field);
    void setSortDirection(BrowserSortDirection direction);
    // The sort menu's choice: manual → manual ascending; the current field again → the direction flips; a new
    // field → ascending for name, descending for the others. Writes both keys, publishes once.
    void selectSortField(FileBrowserSortField field);

signals:
    void changed();

private:
    void write(const char* key, std::string_view value);
    void assignSortField(FileBrowserSortField field);
    void assignSortDirection(BrowserSortDirection direction);
    std::shared_ptr<platform::SettingsStore> defaults_;
    FilesViewMode viewMode_ = FilesViewMode::grid;
    FileBrowserSortField sortField_ = FileBrowserSortField::manual;
    BrowserSortDirection sortDirection_ = BrowserSortDirection::ascending;
};

// Plain string order: the Unicode scalars of the NFC forms, a proper prefix first.
bool plainStringLess(const std::string& a, const std::string& b);
std::string lastPathComponent(const std::string& path);
std::string parentPath(const std::string& path);
// parentPath(path) == directory, without building the parent.
bool isDirectChild(std::string_view path, std::string_view directory);

std::vector<std::string> sortFolderPaths(std::vector<std::string> paths, FileBrowserSortField field,
                                         BrowserSortDirection direction);

// One listed entry: a folder (its managed path) or a file. A file shares the array of the listing it came from
// (an entry or a copy of one keeps that array alive), so a listing of a hundred thousand files copies none.
struct VisibleEntry {
    std::variant<std::string, std::shared_ptr<const VaultItem>> value;
    bool isFolder() const { return std::holds_alternative<std::string>(value); }
    const std::string& folderPath() const { return std::get<std::string>(value); }
    const VaultItem& item() const { return *std::get<std::shared_ptr<const VaultItem>>(value); }
    std::string selectionID() const;
    const std::string& orderKey() const;
    // By value: the same folder, or files equal field by field.
    bool operator==(const VisibleEntry& other) const {
        return isFolder() == other.isFolder() && (isFolder() ? folderPath() == other.folderPath() : item() == other.item());
    }
};

// The folders directly inside `directory` among the known paths (none while a filter is active), without
// the "inbox" folder at the top.
std::vector<std::string> foldersInDirectory(const std::vector<std::string>& directoryPaths,
                                            const std::string& directory, bool filterActive);
// The items of `directory` (every passed item while a filter is active).
std::vector<VaultItem> filesInDirectory(const std::vector<VaultItem>& items, const std::string& directory,
                                        bool filterActive);

// The listing of a folder in one pass: the folders and files given (in any order) sorted as the cache below
// sorts them, then combined as its entries are; nothing while the manual order loads.
std::vector<VisibleEntry> orderedListing(const std::vector<std::string>& folders, std::vector<const VaultItem*> files,
                                         FileBrowserSortField field, BrowserSortDirection direction, bool manual,
                                         const std::map<std::string, double>& ranks,
                                         const std::optional<std::vector<std::string>>& overridePaths, bool loading);

// An array of items whose copies share one buffer, so the memo below keeps its inputs and hands its sorted
// files on to the entry build without copying a hundred thousand items each time. Compares by value.
class SharedItemArray {
public:
    SharedItemArray() : items_(std::make_shared<const std::vector<VaultItem>>()) {}
    SharedItemArray(std::vector<VaultItem> items)  // NOLINT: implicit, an array is passed where one is read
        : items_(std::make_shared<const std::vector<VaultItem>>(std::move(items))) {}
    const std::vector<VaultItem>& get() const { return *items_; }
    // Item `index`, keeping the whole array alive.
    std::shared_ptr<const VaultItem> share(std::size_t index) const { return {items_, &(*items_)[index]}; }
    bool sharesBufferWith(const SharedItemArray& other) const { return items_ == other.items_; }
    operator const std::vector<VaultItem>&() const { return *items_; }  // NOLINT: reads as the array
    std::size_t size() const { return items_->size(); }
    bool operator==(const SharedItemArray& other) const { return items_ == other.items_ || *items_ == *other.items_; }

private:
    std::shared_ptr<const std::vector<VaultItem>> items_;
};

// The items of a shared array in an order of its own (positions into the array): sorting copies no item.
// Compares by value, in order.
class OrderedItemArray {
public:
    OrderedItemArray() : order_(std::make_shared<const std::vector<std::uint32_t>>()) {}
    OrderedItemArray(SharedItemArray items, std::vector<std::uint32_t> order)
        : items_(std::move(items)), order_(std::make_shared<const std::vector<std::uint32_t>>(std::move(order))) {}
    std::size_t size() const { return order_->size(); }
    const VaultItem& operator[](std::size_t position) const { return items_.get()[(*order_)[position]]; }
    std::shared_ptr<const VaultItem> share(std::size_t position) const { return items_.share((*order_)[position]); }
    bool operator==(const OrderedItemArray& other) const;

private:
    SharedItemArray items_;
    std::shared_ptr<const std::vector<std::uint32_t>> order_;
};

class BrowserOrderCache {
public:
    struct FolderInput {
        std::vector<std::string> paths;
        FileBrowserSortField field;
        BrowserSortDirection direction;
        bool operator==(const FolderInput&) const = default;
    };
    struct FileInput {
        SharedItemArray items;
        FileBrowserSortField field;
        BrowserSortDirection direction;
        bool manual;
        std::map<std::string, double> ranks;
        // Field by field, the cheap ones first: a changed sort is told apart without walking the items.
        bool operator==(const FileInput& other) const {
            return field == other.field && direction == other.direction && manual == other.manual &&
                   ranks.size() == other.ranks.size() && items.size() == other.items.size() && ranks == other.ranks &&
                   items == other.items;
        }
    };
    struct EntryInput {
        std::vector<std::string> folders;
        OrderedItemArray files;
        bool manual;
        std::map<std::string, double> ranks;
        std::optional<std::vector<std::string>> overridePaths;
        bool loading;
        bool operator==(const EntryInput& other) const {
            return manual == other.manual && loading == other.loading && files.size() == other.files.size() &&
                   folders.size() == other.folders.size() && overridePaths == other.overridePaths &&
                   ranks == other.ranks && folders == other.folders && files == other.files;
        }
    };

    const std::vector<std::string>& folders(FolderInput input);
    // The input's own items in their order: the memo keeps one array of items, whose entries share it.
    const OrderedItemArray& files(FileInput input);
    // The same for items picked out of a larger list: copied only when they differ from the memo's, so a
    // refresh over an unchanged folder makes no second array of its items.
    const OrderedItemArray& files(const std::vector<const VaultItem*>& picked, FileBrowserSortField field,
                                  BrowserSortDirection direction, bool manual, const std::map<std::string, double>& ranks);
    const std::vector<VisibleEntry>& entries(EntryInput input);
    // The files as last sorted, before the folders and any pending reorder are laid in with them.
    const OrderedItemArray& sortedFiles() const { return sortedFiles_; }
    // How many times each list was computed (tests read it to see the memo work).
    int computations() const { return computations_; }  // test seam

private:
    std::optional<FolderInput> folderInput_;
    std::vector<std::string> sortedFolders_;
    std::optional<FileInput> fileInput_;
    OrderedItemArray sortedFiles_;
    std::optional<EntryInput> entryInput_;
    std::vector<VisibleEntry> sortedEntries_;
    int computations_ = 0;
};

// Where dragged entries would land in the manual order: the glow marker's rectangle between the two
// neighbours of the gap and, in the grid, the sideways shift of those neighbours (−20 before the gap, 20 after).
// Entries being dragged and entries without a reported frame take no part.
struct ReorderGap {
    std::optional<QRectF> frame;
    std::map<std::string, int> shifts;  // selection id → shift; absent means 0
    int shift(const std::string& selectionID) const {
        auto it = shifts.find(selectionID);
        return it == shifts.end() ? 0 : it->second;
    }
};
// `entries`: the listed (selection id, order key) pairs in display order.
ReorderGap reorderGap(const std::vector<std::pair<std::string, std::string>>& entries,
                      const std::set<std::string>& draggedPaths, const std::map<std::string, QRectF>& frames,
                      const std::optional<std::string>& targetID, bool before, bool isGrid);

// The glow's rectangle for a gap: scaled about its centre, 1.35 times as tall in the grid, 1.2 times as wide
// in the list, so it reaches a little past the neighbours it stands between.
QRectF reorderGapMarkerRect(const QRectF& gap, bool isGrid);

// The list header's columns: kind, modified (or the location while a filter spans all folders) and size,
// 84, 104 and 84 points wide. Header index 0 is the name, k + 1 the k-th column.
inline constexpr int listColumnWidths[3] = {84, 104, 84};
std::set<int> listHeaderSortableIndexes(bool showsLocation);
std::optional<int> listHeaderSelectedIndex(FileBrowserSortField field, bool showsLocation);
std::optional<FileBrowserSortField> sortFieldForListHeaderIndex(int index);

}  // namespace tessaril::ui::files
