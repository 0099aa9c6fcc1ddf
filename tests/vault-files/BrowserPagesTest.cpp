/*
 * Checks the vault store's paged queries, which are the folder browser, the item search and the
 * link picker, against files written to disk. The tests put files in an inbox, let
 * reconcileWithFileSystem turn them into rows of items, and then compare the names or ids a query
 * returns, in order. Where a case needs exact dates, sizes, favourites or links, SQL sets them
 * directly; this has to come after the reconcile, because the UPDATEs match rows that exist only
 * from then on. The queries treat bad input in two ways: a page number past the end answers with
 * the last page, while arguments outside their range throw invalidBrowserPage.
 */
#include <limits>

#include "tests/vault-files/VaultFilesFixture.hpp"
#include "platform/Clock.hpp"
#include "vault/StoreHelpers.hpp"

using namespace tessaril;
using tessaril::test::VaultFilesTest;
namespace fs = std::filesystem;

namespace {

// Flattens a page into strings so that one comparison covers both the order and the kind of each
// entry. Folders show as their path in brackets, items as the bare name, so a file can't pass for
// a folder.
std::vector<std::string> names(const BrowserPage<FileBrowserEntry>& page) {
    std::vector<std::string> out;
    for (const auto& entry : page.items) out.push_back(entry.isFolder() ? "[" + entry.folderPath() + "]" : entry.item().name);
    return out;
}

// True only when the body throws a StoreError with the case invalidBrowserPage. A StoreError with
// another case, or no exception, gives false; an exception of another type passes through and
// fails the test.
bool isInvalidPage(const std::function<void()>& body) {
    try {
        body();
    } catch (const VaultStore::StoreError& error) {
        return error.errorCase() == VaultStore::StoreError::Case::invalidBrowserPage;
    }
    return false;
}

}  // namespace

TEST_F(VaultFilesTest, BrowserPagesPutFoldersFirstAndClampPages) {
    for (const char* folder : {"e", "D", "c", "B", "a"}) fs::create_directory(inbox() / folder);
    // Neither the hidden folder nor the symlink to a folder may appear on a page. The total of 15
    // below proves it: 5 folders and 10 items.
    fs::create_directory(inbox() / ".hidden");
    fs::create_directory_symlink(inbox() / "a", inbox() / "zlink");
    // Item i holds i bytes, so the order by size is known: item10.txt is the largest. The zero in
    // front of one digit makes the order by name match the numbers.
    for (int i = 1; i <= 10; ++i) write(inbox() / ("item" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt"), std::string(i, 'x'));
    // This file lies one level down, so browsing the inbox must leave it out; the favourites
    // filter further on must find it.
    write(inbox() / "a/elsewhere.txt", "x");
    store->reconcileWithFileSystem();

    FileBrowserQuery query;
    query.pageSize = 4;
    query.pageNumber = 1;
    // Folder names sort without regard to case: a, B, c, D. By byte value B and D would come
    // first.
    EXPECT_EQ(names(store->fetchFileBrowserPage(query)), (std::vector<std::string>{"[inbox/a]", "[inbox/B]", "[inbox/c]", "[inbox/D]"}));
    query.pageNumber = 2;
    // Folders and items share one sequence, so a page can hold both: the fifth folder fills the
    // first of four places and three items follow.
    EXPECT_EQ(names(store->fetchFileBrowserPage(query)),
              (std::vector<std::string>{"[inbox/e]", "item01.txt", "item02.txt", "item03.txt"}));
    query.pageNumber = 3;
    EXPECT_EQ(names(store->fetchFileBrowserPage(query)).front(), "item04.txt");
    query.pageNumber = 9;
    auto last = store->fetchFileBrowserPage(query);
    // 15 entries at 4 a page make 4 pages, so page 9 becomes page 4. Three pages hold 12 entries,
    // which leaves the last three items here.
    EXPECT_EQ(last.currentPage, 4);
    EXPECT_EQ(last.totalPages, 4);
    EXPECT_EQ(last.total, 15);
    EXPECT_EQ(names(last), (std::vector<std::string>{"item08.txt", "item09.txt", "item10.txt"}));

    // Size descending keeps folder names ascending; name descending reverses them.
    query.pageNumber = 1;
    // One page now holds all 15 entries, so index 5 is the first item after the five folders.
    query.pageSize = 256;
    query.sortField = FileBrowserSortField::size;
    query.sortDirection = BrowserSortDirection::descending;
    auto bySize = names(store->fetchFileBrowserPage(query));
    EXPECT_EQ(bySize[0], "[inbox/a]");
    EXPECT_EQ(bySize[5], "item10.txt");
    query.sortField = FileBrowserSortField::name;
    // The direction is still descending from the size query above, so the last folder by name
    // comes first.
    EXPECT_EQ(names(store->fetchFileBrowserPage(query))[0], "[inbox/e]");

    // Filters: items of the whole vault, no folders, no folder check.
    const std::string favourite = itemIDAt("inbox/a/elsewhere.txt");
    store->database().write([&](sqlite::Connection& db) {
        db.execute("UPDATE items SET favorite = 1 WHERE id = ?", favourite);
    });
    FileBrowserQuery favourites;
    // This directory would not do for browsing. The query still answers, because the favourites
    // filter does not look at it.
    favourites.directory = "not a folder";
    favourites.favoritesOnly = true;
    EXPECT_EQ(names(store->fetchFileBrowserPage(favourites)), (std::vector<std::string>{"elsewhere.txt"}));

    // Recent: exactly 7 days ago still counts.
    const std::int64_t now = nowMilliseconds();
    // All three dates are cleared first, since any one of them could make an item recent. The
    // stamp then lies 2 seconds inside the week of 604,800,000 ms, which leaves room for the time
    // that passes between reading now and running the query.
    store->database().write([&](sqlite::Connection& db) {
        db.execute("UPDATE items SET file_created_at = 0, file_modified_at = 0, imported_at = 0");
        db.execute("UPDATE items SET imported_at = ? WHERE name = 'item05.txt'", now - 604'800'000 + 2000);
    });
    FileBrowserQuery recent;
    recent.recentOnly = true;
    EXPECT_EQ(names(store->fetchFileBrowserPage(recent)), (std::vector<std::string>{"item05.txt"}));

    FileBrowserQuery empty;
    empty.directory = "inbox/B";
    auto emptyPage = store->fetchFileBrowserPage(empty);
    // An empty folder reports page 1 of 0, the one case here where the current page is greater
    // than the number of pages.
    EXPECT_EQ(emptyPage.total, 0);
    EXPECT_EQ(emptyPage.totalPages, 0);
    EXPECT_EQ(emptyPage.currentPage, 1);

    // Page numbers start at 1 and sizes run from 1 to 256. Values outside are refused, unlike a
    // page number that is merely too high, which is moved back to the last page.
    for (auto [number, size] : std::vector<std::pair<int, int>>{{0, 10}, {1, 0}, {1, 257}}) {
        FileBrowserQuery bad;
        bad.pageNumber = number;
        bad.pageSize = size;
        EXPECT_TRUE(isInvalidPage([&] { store->fetchFileBrowserPage(bad); })) << number << " " << size;
    }
    FileBrowserQuery biggest;
    biggest.pageSize = 256;
    EXPECT_NO_THROW(store->fetchFileBrowserPage(biggest));
}

TEST_F(VaultFilesTest, FindItemsEscapesTextAndClampsLimits) {
    for (const char* name : {"50%_off\\now.txt", "50xoff.txt", "report.PDF", "notes.md"}) write(inbox() / name, "x");
    for (int i = 0; i < 110; ++i) write(inbox() / ("bulk" + std::to_string(i) + ".txt"), "x");
    store->reconcileWithFileSystem();
    // The text holds % and _, which are wildcards in SQL LIKE, and a backslash. Only the name with
    // these very characters may match.
    auto found = store->findItems(std::string("%_off\\"), "", "name", true, std::nullopt, std::nullopt, 10, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "50%_off\\now.txt");
    EXPECT_EQ(store->findItems(std::nullopt, "pdf", "name", true, std::nullopt, std::nullopt, 10, 0).size(), 1u);
    // The type is compared with its case: "pdf" finds the one PDF, while "PDF" does not narrow the
    // search at all. All 114 items then qualify, and the limit of 200 is cut to 101.
    EXPECT_EQ(store->findItems(std::nullopt, "PDF", "name", true, std::nullopt, std::nullopt, 200, 0).size(), 101u);
    // A limit of 0 still returns a row, and an offset of -5 starts at the beginning.
    EXPECT_EQ(store->findItems(std::nullopt, "markdown", "size_bytes", true, std::nullopt, std::nullopt, 0, -5).size(), 1u);
    // Fetching everything has no such cap: 4 named files and 110 bulk files.
    EXPECT_EQ(store->fetchAllItems().size(), 114u);
    EXPECT_EQ(store->fetchAllItemIDs().size(), 114u);
}

// The recent filter keeps an item when any of its three dates lies within the last seven days, both ends
// included, measured on the store's clock.
TEST_F(VaultFilesTest, RecentPagesIncludeBothEndsOfTheSevenDays) {
    // The store and the test read the same fake clock, so both ends of the window can be tested to
    // the millisecond, without the margin a running clock would need.
    platform::FakeClock clock;
    VaultStore clocked(sandbox / "clocked", FileManager::defaultManager(), clock);
    const std::int64_t now = nowMilliseconds(clock), week = 604'800'000;
    struct Row {
        std::string name;
        std::string column;  // the one date inside or near the window; the others lie far outside
        std::int64_t stamp;
        bool recent;
    };
    const std::vector<Row> rows{
        {"created-at-start.txt", "file_created_at", now - week, true},
        {"modified-at-start.txt", "file_modified_at", now - week, true},
        {"imported-at-start.txt", "imported_at", now - week, true},
        {"modified-before-start.txt", "file_modified_at", now - week - 1, false},
        {"imported-now.txt", "imported_at", now, true},
        {"modified-after-now.txt", "file_modified_at", now + 1, false},
    };
    for (const auto& row : rows) write(clocked.filesURL() / "inbox" / row.name, "x");
    clocked.reconcileWithFileSystem();
    clocked.database().write([&](sqlite::Connection& db) {
        // Clears the dates so that the single stamp set below decides each row. A missing date
        // does not count as recent: modified-before-start.txt keeps a NULL creation date and must
        // stay off the page.
        db.execute("UPDATE items SET file_created_at = NULL, file_modified_at = NULL, imported_at = 0");
        // SQL parameters can stand for values but not for column names, so the name is joined into
        // the statement; it comes from the table above.
        for (const auto& row : rows)
            db.execute("UPDATE items SET " + row.column + " = ? WHERE name = ?", row.stamp, row.name);
    });
    FileBrowserQuery recent;
    recent.recentOnly = true;
    recent.sortField = FileBrowserSortField::name;
    std::vector<std::string> expected;
    for (const auto& row : rows)
        if (row.recent) expected.push_back(row.name);
    // The names are all in lower case, so the byte order of std::sort agrees with the store's
    // order by name.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(clocked.fetchFileBrowserPage(recent)), expected);
}

// findItems sorts by the asked column only when it is one of three; every other column sorts by the last
// opening, with the id as tie-break.
TEST_F(VaultFilesTest, FindItemsSortsByTheKnownColumnsOnly) {
    // Each column orders the three items differently.
    struct Item {
        std::string name;
        std::int64_t lastOpened, imported, size, modified;
    };
    // By last opening the ascending order is b, c, a. By size it would be c, a, b, so the
    // size_bytes case, which expects b, c, a, shows that this column is not used for sorting.
    // Likewise file_modified_at descending would give b, a, c, but a, c, b is expected.
    const std::vector<Item> items{{"a.txt", 300, 100, 20, 2}, {"b.txt", 100, 300, 30, 3}, {"c.txt", 200, 200, 10, 1}};
    for (const auto& item : items) write(inbox() / item.name, "x");
    store->reconcileWithFileSystem();
    store->database().write([&](sqlite::Connection& db) {
        for (const auto& item : items)
            db.execute("UPDATE items SET last_opened_at = ?, imported_at = ?, size_bytes = ?, file_modified_at = ?"
                       " WHERE name = ?",
                       item.lastOpened, item.imported, item.size, item.modified, item.name);
    });
    struct Case {
        std::string column;
        bool ascending;
        std::vector<std::string> order;
    };
    // Column names must match exactly: "NAME" in capitals counts as unknown and falls back to the
    // last opening. The direction asked for still applies after the fallback.
    const std::vector<Case> cases{
        {"name", true, {"a.txt", "b.txt", "c.txt"}},
        {"name", false, {"c.txt", "b.txt", "a.txt"}},
        {"imported_at", true, {"a.txt", "c.txt", "b.txt"}},
        {"last_opened_at", true, {"b.txt", "c.txt", "a.txt"}},
        {"last_opened_at", false, {"a.txt", "c.txt", "b.txt"}},
        {"size_bytes", true, {"b.txt", "c.txt", "a.txt"}},
        {"file_modified_at", false, {"a.txt", "c.txt", "b.txt"}},
        {"NAME", true, {"b.txt", "c.txt", "a.txt"}},
        {"name; DROP TABLE items", true, {"b.txt", "c.txt", "a.txt"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        for (const auto& item : store->findItems(std::nullopt, "", c.column, c.ascending, std::nullopt, std::nullopt, 10, 0))
            found.push_back(item.name);
        EXPECT_EQ(found, c.order) << c.column << (c.ascending ? " ascending" : " descending");
    }
}

TEST_F(VaultFilesTest, LinkPickerBrowsesAndSearches) {
    fs::create_directory(inbox() / "projects");
    write(inbox() / "projects/plan.txt", "x");
    write(inbox() / "alpha!%_.txt", "x");
    write(inbox() / "beta.txt", "x");
    store->reconcileWithFileSystem();
    const std::string source = itemIDAt("inbox/beta.txt"), plan = itemIDAt("inbox/projects/plan.txt"),
                      alpha = itemIDAt("inbox/alpha!%_.txt");
    store->database().write([&](sqlite::Connection& db) {
        // The ids are not known beforehand, so min and max put the pair in the order that rows of
        // links use.
        db.execute("INSERT INTO links (id, source_item_id, target_item_id, created_at) VALUES ('l1', ?, ?, 0)", std::min(alpha, source),
                   std::max(alpha, source));
    });

    LinkPickerQuery browse;
    browse.sourceItemID = source;
    // Text made only of white space counts as no search, so the picker browses the folder.
    browse.searchText = " \n ";
    auto page = store->fetchLinkPickerPage(browse);
    // The folder projects, alpha and beta. The plan inside projects is not listed while browsing.
    ASSERT_EQ(page.items.size(), 3u);
    // A folder has no item id; its path after "folder:" serves as one.
    EXPECT_EQ(page.items[0].id, "folder:inbox/projects");
    EXPECT_TRUE(page.items[0].isDirectory);
    EXPECT_TRUE(page.items[1].isLinked);   // alpha links to the source
    EXPECT_FALSE(page.items[2].isLinked);  // the source itself

    LinkPickerQuery search;
    search.sourceItemID = source;
    // The word occurs only in the path of plan.txt, not in its name. A search therefore looks at
    // paths, reaches into subfolders, and returns items but not the folder itself.
    search.searchText = "projects";
    page = store->fetchLinkPickerPage(search);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].id, plan);
    search.searchText = "!%_";
    page = store->fetchLinkPickerPage(search);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_TRUE(page.items[0].isLinked);
    search.searchText = "t";
    // All three items contain a "t", so one entry a page makes three pages and page 5 becomes page
    // 3.
    search.pageSize = 1;
    search.pageNumber = 5;
    page = store->fetchLinkPickerPage(search);
    EXPECT_EQ(page.currentPage, page.totalPages);
    // Only the ids passed in are examined: with none the result is empty although the source has a
    // link, and the unlinked plan is left out of the second answer.
    EXPECT_TRUE(store->fetchLinkedItemIDs(source, {}).empty());
    EXPECT_EQ(store->fetchLinkedItemIDs(source, {alpha, plan}), (std::set<std::string>{alpha}));
}

TEST_F(VaultFilesTest, LinkPickerMarksLinksInEitherDirectionAndMatchesWildcardsLiterally) {
    write(inbox() / "alpha!%_.txt", "x");
    write(inbox() / "beta.txt", "x");
    write(inbox() / "gamma.txt", "x");
    store->reconcileWithFileSystem();
    std::vector<std::string> ids{itemIDAt("inbox/alpha!%_.txt"), itemIDAt("inbox/beta.txt"), itemIDAt("inbox/gamma.txt")};
    // Ids are sorted so that the test can pick the middle one, whichever file it belongs to.
    std::sort(ids.begin(), ids.end());
    // Rows of links keep the smaller id as the source: the middle item is the target of one link and
    // the source of the other.
    const std::string lower = ids[0], source = ids[1], upper = ids[2];
    store->database().write([&](sqlite::Connection& db) {
        db.execute("INSERT INTO links (id, source_item_id, target_item_id, created_at) VALUES ('l1', ?, ?, 0)", lower, source);
        db.execute("INSERT INTO links (id, source_item_id, target_item_id, created_at) VALUES ('l2', ?, ?, 0)", source, upper);
    });
    const std::set<std::string> both{lower, upper};
    // The source's own id is among the candidates, yet it does not come back as linked to itself.
    EXPECT_EQ(store->fetchLinkedItemIDs(source, ids), both);

    LinkPickerQuery query;
    query.sourceItemID = source;
    // Captures the query by reference, so each call uses the search text set at that moment.
    const auto linkedOnPage = [&] {
        std::set<std::string> linked;
        for (const auto& entry : store->fetchLinkPickerPage(query).items)
            if (entry.isLinked) linked.insert(entry.id);
        return linked;
    };
    EXPECT_EQ(linkedOnPage(), both);  // browsing the inbox
    query.searchText = ".txt";
    EXPECT_EQ(linkedOnPage(), both);  // searching

    struct Case {
        const char* text;
        std::vector<std::string> found;
    };
    // As wildcards, "a_" would match "al" and "t%t" would match "txt"; taken literally they find
    // nothing. "TA.t" shows that case is ignored, and "inbox/" matches all three through their
    // paths.
    const std::vector<Case> cases{
        {"%", {"alpha!%_.txt"}}, {"_", {"alpha!%_.txt"}}, {"!", {"alpha!%_.txt"}},
        {"a!%", {"alpha!%_.txt"}}, {"%_", {"alpha!%_.txt"}}, {"a_", {}}, {"t%t", {}},
        {"TA.t", {"beta.txt"}}, {"inbox/", {"alpha!%_.txt", "beta.txt", "gamma.txt"}},
    };
    for (const auto& c : cases) {
        query.searchText = c.text;
        std::vector<std::string> found;
        for (const auto& entry : store->fetchLinkPickerPage(query).items) found.push_back(entry.name);
        EXPECT_EQ(found, c.found) << c.text;
    }

    // Page 5 of a two-page search answers with the second page.
    query.searchText = "a";
    // Each of the three names contains an "a", so two a page gives two pages with gamma.txt alone
    // on the second.
    query.pageSize = 2;
    query.pageNumber = 5;
    auto page = store->fetchLinkPickerPage(query);
    EXPECT_EQ(page.total, 3);
    EXPECT_EQ(page.totalPages, 2);
    EXPECT_EQ(page.currentPage, 2);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].name, "gamma.txt");

    // Page arguments are checked before anything is read, browsing or searching: the page number from 1, the
    // size 1 to 256, and the offset of the page asked for within a signed 64-bit integer.
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    struct PageCase {
        std::int64_t number, size;
        bool valid;
    };
    // The offset is (number - 1) * size. With size 256, number largest / 256 + 1 gives 2^63 - 256,
    // which still fits; one page further gives 2^63, one more than the largest value. With size 1
    // even the largest number fits, with size 2 it does not.
    for (const auto& c : std::vector<PageCase>{{0, 10, false},
                                               {1, 0, false},
                                               {1, 257, false},
                                               {1, 256, true},
                                               {largest / 256 + 1, 256, true},
                                               {largest / 256 + 2, 256, false},
                                               {largest, 1, true},
                                               {largest, 2, false}}) {
        for (const char* text : {"", "a"}) {
            query.searchText = text;
            query.pageNumber = c.number;
            query.pageSize = c.size;
            if (c.valid) {
                const auto answered = store->fetchLinkPickerPage(query);
                // The valid rows ask for the last page or one far beyond it, so the answer is the
                // last page in each case.
                EXPECT_EQ(answered.currentPage, answered.totalPages) << c.number << " " << c.size << " '" << text << "'";
            } else {
                EXPECT_TRUE(isInvalidPage([&] { store->fetchLinkPickerPage(query); }))
                    << c.number << " " << c.size << " '" << text << "'";
            }
        }
    }
}

TEST_F(VaultFilesTest, LinkPickerSearchKeepsTheFirst256Characters) {
    write(inbox() / "half.txt", "x");
    write(inbox() / "full.txt", "x");
    store->reconcileWithFileSystem();
    // One character written as two code points (e and a combining acute accent).
    const auto repeated = [](std::size_t times) {
        std::string text;
        // Each round adds three bytes: the letter and the two UTF-8 bytes of the accent.
        for (std::size_t i = 0; i < times; ++i) text += "e\xCC\x81";

        return text;
    };
    store->database().write([&](sqlite::Connection& db) {
        // 128 characters are 256 code points, so a cut that counted code points would find this
        // name as well. Counting whole characters leaves only full.txt, and without a cut neither
        // name would be long enough.
        db.execute("UPDATE items SET name = ? WHERE managed_path = 'inbox/half.txt'", repeated(128) + "x");
        db.execute("UPDATE items SET name = ? WHERE managed_path = 'inbox/full.txt'", repeated(256) + "x");
    });
    LinkPickerQuery search;
    search.sourceItemID = "none";
    search.searchText = repeated(300);  // 300 characters: cut to 256 of them, that is 512 code points
    auto page = store->fetchLinkPickerPage(search);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].managedPath, "inbox/full.txt");

    // Plain text: 300 letters still match a name holding the first 256 of them.
    store->database().write([&](sqlite::Connection& db) {
        db.execute("UPDATE items SET name = ? WHERE managed_path = 'inbox/half.txt'", std::string(256, 'q'));
    });
    // The name is exactly as long as the shortened text, so keeping even one letter more would
    // find nothing.
    search.searchText = std::string(300, 'q');
    page = store->fetchLinkPickerPage(search);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].managedPath, "inbox/half.txt");
}
