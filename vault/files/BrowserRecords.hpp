#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vault/Records.hpp"

// The records of the file browser, the link picker and the manual order: plain values.
namespace tessaril {

// One request for one page of the file browser.
struct FileBrowserQuery {
    std::string directory = "inbox";  // managed path of the folder being browsed
    bool favoritesOnly = false;
    bool recentOnly = false;
    std::set<std::string> tagIDs;
    FileBrowserSortField sortField = FileBrowserSortField::name;
    BrowserSortDirection sortDirection = BrowserSortDirection::ascending;
    std::int64_t pageNumber = 1;  // 1-based
    std::int64_t pageSize = 50;   // 1...256
    // Filtered requests list items of the whole vault and no folders.
    bool isFiltered() const { return favoritesOnly || recentOnly || !tagIDs.empty(); }
};

// The item row as the browser shows it.
struct FileBrowserItem {
    std::string id;
    std::string name;
    std::string fileExtension;
    std::int64_t sizeBytes = 0;
    std::string managedPath;
    std::string itemKind;
    std::optional<EpochMilliseconds> fileCreatedAt;
    std::optional<EpochMilliseconds> fileModifiedAt;
    EpochMilliseconds importedAt = 0;
    bool isFavorite = false;
    bool operator==(const FileBrowserItem&) const = default;
};

// One row of a browser page: a folder (its managed path) or a file.
struct FileBrowserEntry {
    struct Folder {
        std::string managedPath;
        bool operator==(const Folder&) const = default;
    };
    std::variant<Folder, FileBrowserItem> value;

    static FileBrowserEntry folder(std::string path) { return {Folder{std::move(path)}}; }
    static FileBrowserEntry file(FileBrowserItem item) { return {std::move(item)}; }
    bool isFolder() const { return std::holds_alternative<Folder>(value); }
    const std::string& folderPath() const { return std::get<Folder>(value).managedPath; }
    const FileBrowserItem& item() const { return std::get<FileBrowserItem>(value); }
    bool operator==(const FileBrowserEntry&) const = default;
};

// One page of a paged listing.
template <typename Row>
struct BrowserPage {
    std::int64_t total = 0;
    std::int64_t totalPages = 0;
    std::int64_t currentPage = 1;
    std::int64_t pageSize = 0;
    std::vector<Row> items;
    bool operator==(const BrowserPage&) const = default;
};

struct LinkPickerQuery {
    std::string directory = "inbox";
    std::string searchText;
    std::string sourceItemID;
    std::int64_t pageNumber = 1;
    std::int64_t pageSize = 50;
};

struct LinkPickerEntry {
    std::string id;  // item id, or "folder:" + managed path
    std::string name;
    std::string managedPath;
    bool isDirectory = false;
    bool isLinked = false;
    bool operator==(const LinkPickerEntry&) const = default;
};

// One child of a folder while its manual order is read or changed.
struct ManualBrowserEntry {
    enum class Kind { file, folder };
    Kind kind = Kind::file;
    std::string id;
    std::string path;
    std::optional<double> order;
    std::optional<std::string> orderParentID;
    std::int64_t addedAt = 0;
};

// The entries a migration seeds manual order from.
struct ExistingEntry {
    std::string id;
    bool folder = false;
    std::string name;
    std::optional<std::int64_t> modifiedAt;
};

}  // namespace tessaril
