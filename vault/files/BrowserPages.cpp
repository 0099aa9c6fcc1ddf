// Item queries, file-browser pages and link-picker pages. All read only.

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "vault/files/ListingOrder.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/files/RecordOrderings.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace fs = std::filesystem;
namespace {

// The one place where a page request is refused. It doesn't return, so the checks that call it
// need no branch of their own after the call.
[[noreturn]] void invalidPage() { throw VaultStore::StoreError(VaultStore::StoreError::Case::invalidBrowserPage); }

// Sets the limits on a page request: numbers count from 1 and a page holds 1 to 256 entries. A
// number beyond the last page passes here, since the total isn't known yet; pageIndex brings it
// back into range later.
void validatePage(std::int64_t pageNumber, std::int64_t pageSize) {
    if (pageNumber < 1 || pageSize < 1 || pageSize > 256) invalidPage();
    // Divides instead of multiplying so that the test itself can't overflow. Once it passes,
    // (pageNumber - 1) * pageSize fits in 64 bits.
    if (pageNumber - 1 > std::numeric_limits<std::int64_t>::max() / pageSize) invalidPage();
}

// Turns a page number that counts from 1 into an index that counts from 0, and maps a number past
// the end to the last page: with 3 pages, a request for page 9 gives index 2. An empty result
// gives 0, so callers report page 1 of 0.
std::int64_t pageIndex(std::int64_t totalPages, std::int64_t pageNumber) {
    return totalPages == 0 ? 0 : std::min(totalPages, pageNumber) - 1;
}

// Used by both the count and the row query of a browser page, so that total and rows describe the
// same set. The flags and times are bound as text, and SQLite doesn't treat the text '0' as equal
// to the number 0, hence the casts. One matching tag is enough. With ?6 = 1 the folder doesn't
// matter; otherwise only direct children pass: for folder "a/b", "a/b/c.txt" leaves "c.txt" and
// matches, while "a/b/d/c.txt" leaves "d/c.txt" and is dropped for its slash.
constexpr const char* kItemConditions =
    " FROM items i WHERE i.trashed_at IS NULL"
    " AND (CAST(?1 AS INTEGER) = 0 OR i.favorite = 1)"
    " AND (CAST(?2 AS INTEGER) = 0 OR (i.file_created_at BETWEEN CAST(?3 AS INTEGER) AND CAST(?4 AS INTEGER))"
    "   OR (i.file_modified_at BETWEEN CAST(?3 AS INTEGER) AND CAST(?4 AS INTEGER))"
    "   OR (i.imported_at BETWEEN CAST(?3 AS INTEGER) AND CAST(?4 AS INTEGER)))"
    " AND (?5 = '[]' OR EXISTS (SELECT 1 FROM item_tags t WHERE t.item_id = i.id"
    "   AND t.tag_id IN (SELECT value FROM json_each(?5))))"
    " AND (CAST(?6 AS INTEGER) = 1 OR (substr(i.managed_path, 1, length(?7) + 1) = ?7 || '/'"
    "   AND instr(substr(i.managed_path, length(?7) + 2), '/') = 0))";
// For an unfiltered page the same condition once more as a range on the managed-path index (every path
// that begins with the folder and "/" lies between folder + "/" and folder + "0"), so only the folder's
// own rows are read.
constexpr const char* kDirectChildRange = " AND i.managed_path > ?7 || '/' AND i.managed_path < ?7 || '0'";

// The result is pasted into the SQL text, because a sort expression can't be bound as a parameter.
// It comes from fixed strings only, so nothing a caller typed reaches the statement this way.
const char* orderKey(FileBrowserSortField field) {
    switch (field) {
        case FileBrowserSortField::manual: return "i.manual_sort_order";
        case FileBrowserSortField::name: return "i.name COLLATE NOCASE";
        case FileBrowserSortField::modifiedAt: return "i.file_modified_at";
        case FileBrowserSortField::createdAt: return "i.file_created_at";
        case FileBrowserSortField::size: return "i.size_bytes";
        case FileBrowserSortField::kind: return "i.file_extension COLLATE NOCASE";
    }
    // Reached only by a value outside the enumeration; such a query sorts by name.
    return "i.name COLLATE NOCASE";
}

}  // namespace

namespace {

// Takes a bare connection so that it can run through read as well as readBeside. The closing rowid
// in the sort makes the order total, and fetchListingTiesBefore repeats the same tie rule: a
// change to one sort needs the same change in the other.
std::vector<VaultItem> readAllItems(sqlite::Connection& db) {
    // The array is sized by a count first: grown by doubling, a list of 100,000 records held the old and the
    // new array at once while it grew (~70 MB) and kept a third of its room unused for as long as it lived.
    const auto count = db.fetchOne<std::int64_t>("SELECT count(*) FROM items WHERE trashed_at IS NULL").value_or(0);
    std::vector<VaultItem> items;
    // A negative count would turn into a huge size in the cast, so it is held at 0 first. The
    // count only sizes the array; the loop below decides how many records are returned.
    items.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    sqlite::Statement statement = db.prepare("SELECT " + std::string(kVaultItemColumns) +
                                             " FROM items WHERE trashed_at IS NULL ORDER BY file_modified_at DESC, imported_at DESC, rowid");
    while (statement.step()) items.push_back(VaultItem::fromRow(statement.row()));
    return items;
}

}  // namespace

std::vector<VaultItem> VaultStore::fetchAllItems() {
    return readAside([](VaultStore& store) { return store.database().read(readAllItems); });
}

// Finds the records that readAllItems puts before this one although both timestamps are equal, so
// that only rowid decides. If rowids 4, 7 and 9 share their stamps, asking for the record at 9
// gives the ids at 4 and 7, in that order. An unknown id or a record without such ties gives an
// empty list. The modification time is compared with IS because it may be NULL, and "=" would
// never match two NULLs.
std::vector<std::string> fetchListingTiesBefore(VaultStore& vault, const std::string& itemID) {
    return vault.readAside([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& db) {
            std::vector<std::string> ids;
            auto statement = db.prepare(
                "SELECT o.id FROM items i JOIN items o ON o.file_modified_at IS i.file_modified_at"
                " AND o.imported_at = i.imported_at AND o.rowid < i.rowid"
                " WHERE i.id = ? AND o.trashed_at IS NULL ORDER BY o.rowid");
            statement.bind(1, itemID);
            while (statement.step()) ids.push_back(statement.row().get<std::string>(0));
            return ids;
        });
    });
}

// Starts reading the list while the reconciliation is still running, then returns that early
// result only if it is provably current; otherwise it reads again. directoryPaths is filled by the
// reconciliation, not by the read.
std::vector<VaultItem> VaultStore::reconcileAndFetchAllItems(std::vector<std::string>& directoryPaths) {
    return isolated([&](VaultStore& store) {
        // Equal stamps around the early read mean no row was written and nothing committed from elsewhere
        // while it ran, so its snapshot is what a read after the reconciliation would see.
        const auto before = store.database().changeStamp();
        auto early = store.database().readBeside(readAllItems);
        std::int64_t changes = 0;
        try {
            changes = store.reconcileUnlocked(&directoryPaths);
        } catch (...) {
            // Lets the early read finish before the exception leaves, so it isn't still running
            // while the callers unwind.
            early.wait();
            throw;
        }
        std::optional<std::vector<VaultItem>> items;
        try {
            // A failed early read costs only time, so it is not passed on. Its result is collected
            // in every case before the stamps are compared.
            items = early.get();
        } catch (const std::exception&) {
            items.reset();  // read again below, where a failure is the caller's to see
        }
        // All three tests are needed: the early read succeeded, the reconciliation reports no
        // changes, and the stamp is the one taken before the read began.
        if (items && changes == 0 && store.database().changeStamp() == before) return std::move(*items);
        return store.database().read(readAllItems);
    });
}

// There is no ORDER BY, so callers must not rely on the order of the ids.
std::vector<std::string> VaultStore::fetchAllItemIDs() {
    return readAside([](VaultStore& store) {
        return store.database().read(
            [](sqlite::Connection& db) { return db.fetchColumn<std::string>("SELECT id FROM items WHERE trashed_at IS NULL"); });
    });
}

// Builds the statement from optional parts. Each condition with a "?" pushes its argument at the
// same moment, because the arguments are bound purely by position; a new condition must keep the
// two lists in step. A kind other than "pdf" or "markdown" sets no filter.
std::vector<VaultItem> VaultStore::findItems(const std::optional<std::string>& nameText, const std::string& kind,
                                             const std::string& sortColumn, bool ascending,
                                             std::optional<std::int64_t> lastOpenedFrom,
                                             std::optional<std::int64_t> lastOpenedBefore, std::int64_t limit,
                                             std::int64_t offset) {
    return readAside([&](VaultStore& store) {
        std::vector<std::string> conditions{"trashed_at IS NULL"};
        std::vector<sqlite::Value> arguments;
        // Empty text counts as no name filter. Wildcards in the text are escaped, so a search for
        // "50%" looks for a real percent sign.
        if (nameText && !nameText->empty()) {
            conditions.push_back("name LIKE ? ESCAPE '\\'");
            arguments.emplace_back("%" + sqlite::escapeLikePattern(*nameText, '\\') + "%");
        }
        if (kind == "pdf") conditions.push_back("LOWER(file_extension) = 'pdf'");
        else if (kind == "markdown")
            conditions.push_back("(item_kind = 'note' OR LOWER(file_extension) IN ('md', 'markdown', 'mdown'))");
        // The lower bound is included and the upper one is not, so adjoining ranges share no
        // record. With either bound set, records whose last_opened_at is NULL drop out.
        if (lastOpenedFrom) {
            conditions.push_back("last_opened_at >= ?");
            arguments.emplace_back(*lastOpenedFrom);
        }
        if (lastOpenedBefore) {
            conditions.push_back("last_opened_at < ?");
            arguments.emplace_back(*lastOpenedBefore);
        }
        // A column name can't be bound, so only these three names get into the SQL; other text
        // falls back to last_opened_at.
        const std::string column =
            (sortColumn == "last_opened_at" || sortColumn == "imported_at" || sortColumn == "name") ? sortColumn
                                                                                                     : "last_opened_at";
        std::string sql = "SELECT * FROM items WHERE ";
        for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : "") + conditions[i];
        // The id settles equal sort values. Without it, records with the same value could move
        // between pages from one call to the next.
        sql += "\nORDER BY " + column + (ascending ? " ASC" : " DESC") + ", id ASC LIMIT ? OFFSET ?";
        // Out-of-range values are pulled in, not refused: a limit of 0 becomes 1, 500 becomes 101,
        // and an offset of -5 becomes 0.
        arguments.emplace_back(std::clamp<std::int64_t>(limit, 1, 101));
        arguments.emplace_back(std::clamp<std::int64_t>(offset, 0, 1'000'000));
        return store.database().read([&](sqlite::Connection& db) {
            auto statement = db.prepare(sql);
            // SQLite numbers its parameters from 1, the vector from 0.
            for (std::size_t i = 0; i < arguments.size(); ++i) statement.bind(static_cast<int>(i + 1), arguments[i]);
            std::vector<VaultItem> items;
            while (statement.step()) items.push_back(VaultItem::fromRow(statement.row()));
            return items;
        });
    });
}

// Pages through one joined list: the subfolders first, read from disk, then the files, read from
// the database. With a filter set, no folders are listed and files match wherever they lie.
BrowserPage<FileBrowserEntry> VaultStore::fetchFileBrowserPage(const FileBrowserQuery& query) {
    return readAside([&](VaultStore& store) {
        validatePage(query.pageNumber, query.pageSize);
        const bool filtered = query.isFiltered();
        std::vector<std::string> folders;
        if (!filtered) {
            const fs::path folderURL = store.directoryURL(query.directory);
            std::error_code error;
            fs::directory_iterator it(folderURL, error);
            if (error) throw fs::filesystem_error("cannot list the folder", folderURL, error);
            const std::string prefix = standardized(store.filesURL_).string() + "/";
            // A step that fails leaves the iterator at its end: the error is looked at after the loop.
            for (; !error && it != fs::directory_iterator(); it.increment(error)) {
                const std::string name = it->path().filename().string();
                if (!name.empty() && name[0] == '.') continue;
                std::error_code kindError;
                // is_directory follows symbolic links, so the second test is what keeps linked
                // folders out. An entry whose kind can't be read is skipped and doesn't fail the
                // page.
                if (!it->is_directory(kindError) || it->is_symlink(kindError)) continue;
                const std::string path = standardized(it->path()).string();
                // The relative path is made by cutting off the prefix, which is valid only below
                // the files folder. With prefix "/v/files/", "/v/files/a/b" becomes "a/b".
                if (path.compare(0, prefix.size(), prefix) != 0) throw StoreError(StoreError::Case::invalidManagedPath);
                folders.push_back(path.substr(prefix.size()));
            }
            if (error) throw fs::filesystem_error("cannot list the folder", folderURL, error);
            std::stable_sort(folders.begin(), folders.end(), [&](const std::string& a, const std::string& b) {
                return orderings::browserFolderNameOrder(a, b, query);
            });
        }
        // Read once, so both ends of the recent window come from the same moment; the window
        // reaches back 7 days (604,800,000 ms).
        const std::int64_t now = nowMilliseconds(store.clock_);
        std::vector<std::string> tags(query.tagIDs.begin(), query.tagIDs.end());
        std::sort(tags.begin(), tags.end());
        // No tags gives exactly "[]", the text kItemConditions compares with to switch the tag
        // test off.
        const std::string tagJSON = nlohmann::json(tags).dump();
        const std::string a1 = query.favoritesOnly ? "1" : "0", a2 = query.recentOnly ? "1" : "0",
                          a3 = std::to_string(now - 604'800'000), a4 = std::to_string(now),
                          a6 = filtered ? "1" : "0";
        return store.database().read([&](sqlite::Connection& db) {
            BrowserPage<FileBrowserEntry> page;
            page.pageSize = query.pageSize;
            // The range is left out for a filtered query, because it would confine the matches to
            // one folder.
            const std::string conditions = std::string(kItemConditions) + (filtered ? "" : kDirectChildRange);
            auto count = db.fetchOne<std::int64_t>("SELECT COUNT(*)" + conditions, a1, a2, a3, a4,
                                                   tagJSON, a6, query.directory)
                             .value_or(0);
            const auto folderCount = static_cast<std::int64_t>(folders.size());
            page.total = count + folderCount;
            // Rounds up: 513 entries at 256 a page make 3 pages.
            page.totalPages = (page.total + query.pageSize - 1) / query.pageSize;
            const std::int64_t index = pageIndex(page.totalPages, query.pageNumber);
            if (index > std::numeric_limits<std::int64_t>::max() / query.pageSize) invalidPage();
            const std::int64_t offset = query.pageSize * index;
            page.currentPage = index + 1;
            // Offsets count over the joined list. With 5 folders and 4 entries a page, page 2
            // starts at offset 4, takes the fifth folder and then 3 files from file offset 0. Page
            // 3 starts at 8, takes no folder and reads files from offset 8 - 5 = 3.
            for (std::int64_t i = std::min(folderCount, offset);
                 i < folderCount && static_cast<std::int64_t>(page.items.size()) < query.pageSize; ++i) {
                page.items.push_back(FileBrowserEntry::folder(folders[static_cast<std::size_t>(i)]));
            }
            const auto onPage = static_cast<std::int64_t>(page.items.size());
            // A page already full of folders, or a query without matching files, needs no second
            // statement. The total above still counts the files.
            if (onPage >= query.pageSize || count < 1) return page;
            // The reader below picks columns by number, so this list and the indexes 0 to 9 must
            // change together.
            const std::string sql =
                std::string("SELECT i.id, i.item_kind, i.name, i.file_extension, i.size_bytes, i.managed_path,"
                            " i.file_created_at, i.file_modified_at, i.imported_at, i.favorite") +
                conditions + " ORDER BY " + orderKey(query.sortField) +
                (query.sortDirection == BrowserSortDirection::ascending ? " ASC" : " DESC") +
                ", i.id ASC LIMIT CAST(?8 AS INTEGER) OFFSET CAST(?9 AS INTEGER)";
            auto rows = db.fetchAll(
                sql,
                [](const sqlite::Row& r) {
                    FileBrowserItem item;
                    item.id = r.get<std::string>(0);
                    item.itemKind = r.get<std::string>(1);
                    item.name = r.get<std::string>(2);
                    item.fileExtension = r.get<std::string>(3);
                    item.sizeBytes = r.get<std::int64_t>(4);
                    item.managedPath = r.get<std::string>(5);
                    item.fileCreatedAt = r.get<std::optional<std::int64_t>>(6);
                    item.fileModifiedAt = r.get<std::optional<std::int64_t>>(7);
                    item.importedAt = r.get<std::int64_t>(8);
                    item.isFavorite = r.get<std::int64_t>(9) != 0;
                    return item;
                },
                a1, a2, a3, a4, tagJSON, a6, query.directory, std::to_string(query.pageSize - onPage),
                std::to_string(std::max<std::int64_t>(offset - folderCount, 0)));
            for (auto& row : rows) page.items.push_back(FileBrowserEntry::file(std::move(row)));
            return page;
        });
    });
}

// Looks at links in both directions and returns the other end of each. The set folds a pair linked
// both ways into one entry.
std::set<std::string> VaultStore::fetchLinkedItemIDs(const std::string& itemID, const std::vector<std::string>& candidates) {
    if (candidates.empty()) return {};
    return readAside([&](VaultStore& store) {
        // The whole list travels as one JSON parameter, so the statement stays the same however
        // many candidates there are.
        const std::string array = nlohmann::json(candidates).dump();
        return store.database().read([&](sqlite::Connection& db) {
            std::set<std::string> linked;
            auto statement = db.prepare(
                "SELECT source_item_id, target_item_id FROM links WHERE (source_item_id = ?1 OR target_item_id = ?2)"
                " AND (source_item_id IN (SELECT value FROM json_each(?3))"
                "   OR target_item_id IN (SELECT value FROM json_each(?4)))");
            statement.bindAll(itemID, itemID, array, array);
            while (statement.step()) {
                auto source = statement.row().get<std::string>(0);
                auto target = statement.row().get<std::string>(1);
                // For a link from A to B, asking for A gives B and asking for B gives A.
                linked.insert(source == itemID ? target : source);
            }
            return linked;
        });
    });
}

// Works in two ways. Blank text browses the folder through fetchFileBrowserPage, folders included;
// other text searches names and paths in the whole vault, ignores the folder and returns files
// only.
BrowserPage<LinkPickerEntry> VaultStore::fetchLinkPickerPage(const LinkPickerQuery& query) {
    return readAside([&](VaultStore& store) {
        validatePage(query.pageNumber, query.pageSize);
        const std::string text = unicode_text::trimmedWhitespaceAndNewlines(query.searchText);
        BrowserPage<LinkPickerEntry> result;
        if (text.empty()) {
            FileBrowserQuery browse;
            browse.directory = query.directory;
            browse.sortField = FileBrowserSortField::name;
            browse.sortDirection = BrowserSortDirection::ascending;
            browse.pageNumber = query.pageNumber;
            browse.pageSize = query.pageSize;
            // This call and fetchLinkedItemIDs enter readAside again from inside it, so readAside
            // has to allow nesting.
            auto page = store.fetchFileBrowserPage(browse);
            std::vector<std::string> ids;
            for (const auto& entry : page.items)
                if (!entry.isFolder()) ids.push_back(entry.item().id);
            // One lookup covers the whole page instead of one per entry. A page with folders only
            // passes an empty list and gets an empty set back.
            auto linked = store.fetchLinkedItemIDs(query.sourceItemID, ids);
            result.total = page.total;
            result.totalPages = page.totalPages;
            result.currentPage = page.currentPage;
            result.pageSize = page.pageSize;
            for (const auto& entry : page.items) {
                if (entry.isFolder()) {
                    const std::string& path = entry.folderPath();
                    // The prefix marks the id as a folder's. For a path without a slash, rfind
                    // returns npos, and adding 1 wraps to 0, so "docs" stays whole while "a/b"
                    // gives "b".
                    result.items.push_back({"folder:" + path, path.substr(path.rfind('/') + 1), path, true, false});
                } else {
                    const auto& item = entry.item();
                    result.items.push_back({item.id, item.name, item.managedPath, false, linked.count(item.id) > 0});
                }
            }
            return result;
        }
        // The first 256 user-perceived characters of the text.
        const std::string cut = unicode_text::leadingCharacters(text, 256);
        // The escape character must be the one named by ESCAPE in both statements below.
        const std::string pattern = "%" + sqlite::escapeLikePattern(cut, '!') + "%";
        return store.database().read([&](sqlite::Connection& db) {
            // The row query repeats this test with numbered parameters. Both must stay alike, or
            // the total and page count no longer fit the rows.
            const char* condition =
                " FROM items i WHERE i.trashed_at IS NULL AND (i.name LIKE ? ESCAPE '!' OR i.managed_path LIKE ? ESCAPE '!')";
            result.total = db.fetchOne<std::int64_t>(std::string("SELECT COUNT(*)") + condition, pattern, pattern).value_or(0);
            result.totalPages = (result.total + query.pageSize - 1) / query.pageSize;
            const std::int64_t index = pageIndex(result.totalPages, query.pageNumber);
            result.currentPage = index + 1;
            result.pageSize = query.pageSize;
            // is_linked is worked out per row, in either direction, so this path doesn't need
            // fetchLinkedItemIDs. The offset can't overflow: the index is at most pageNumber - 1,
            // which validatePage has checked against the page size.
            result.items = db.fetchAll(
                "SELECT i.id, i.name, i.managed_path, EXISTS (SELECT 1 FROM links l WHERE (l.source_item_id = ?1"
                " AND l.target_item_id = i.id) OR (l.target_item_id = ?2 AND l.source_item_id = i.id)) AS is_linked"
                " FROM items i WHERE i.trashed_at IS NULL AND (i.name LIKE ?3 ESCAPE '!' OR i.managed_path LIKE ?4 ESCAPE '!')"
                " ORDER BY i.name COLLATE NOCASE ASC, i.id ASC LIMIT ?5 OFFSET ?6",
                [](const sqlite::Row& r) {
                    return LinkPickerEntry{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2), false,
                                           r.get<std::int64_t>(3) != 0};
                },
                query.sourceItemID, query.sourceItemID, pattern, pattern, query.pageSize, query.pageSize * index);
            return result;
        });
    });
}

}  // namespace tessaril
