// The Files page's values: its lasting choices, the sort rules and the listing memo, the selection model,
// the grid's column rule and the shortening of file names.

#include <gtest/gtest.h>

#include <QVariantAnimation>
#include <QCursor>
#include <QEnterEvent>
#include <QPainter>
#include <QTest>
#include <QApplication>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <functional>
#include <optional>

#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/browser/BrowserDragDrop.hpp"
#include "ui/browser/BrowserInfoCard.hpp"
#include "ui/browser/BrowserInlineRename.hpp"
#include "ui/browser/BrowserValues.hpp"
#include "ui/browser/FileGalleryItem.hpp"
#include "ui/browser/FilenameFindText.hpp"
#include "ui/browser/FileBrowserListHeader.hpp"
#include "ui/browser/FilenameLabel.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/browser/ImportReceptionRing.hpp"
#include <QLabel>
#include <QLayout>
#include <QAccessible>
#include "tests/support/PaintedPaths.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/browser/BrowserDragPreviews.hpp"
#include "ui/browser/QuickFavoriteButton.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/files/FilesPageActions.hpp"
#include "ui/files/FilesPageValues.hpp"

namespace tessaril::ui {
namespace {

using browser::BrowserArrow;
using browser::BrowserSelection;
using browser::FilesViewMode;
using files::FilesPageState;

TEST(FilesPageStateTest, RestoresWhatWasStored) {
    struct Case {
        std::map<std::string, std::string> stored;
        FilesViewMode mode;
        FileBrowserSortField field;
        BrowserSortDirection direction;
    };
    const std::vector<Case> cases = {
        {{}, FilesViewMode::grid, FileBrowserSortField::manual, BrowserSortDirection::ascending},
        {{{"filesSortField", "size"}}, FilesViewMode::grid, FileBrowserSortField::size, BrowserSortDirection::descending},
        {{{"filesSortField", "name"}, {"filesSortDirection", "ascending"}}, FilesViewMode::grid,
         FileBrowserSortField::name, BrowserSortDirection::ascending},
        {{{"filesSortField", "manual"}, {"filesSortDirection", "descending"}}, FilesViewMode::grid,
         FileBrowserSortField::manual, BrowserSortDirection::ascending},
        {{{"filesSortField", "date"}}, FilesViewMode::grid, FileBrowserSortField::manual, BrowserSortDirection::ascending},
        {{{"filesViewMode", "List"}}, FilesViewMode::grid, FileBrowserSortField::manual, BrowserSortDirection::ascending},
        {{{"filesViewMode", "list"}}, FilesViewMode::list, FileBrowserSortField::manual, BrowserSortDirection::ascending},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto settings = std::make_shared<platform::SettingsStore>(dir / "settings.json");
        for (const auto& [key, value] : c.stored) settings->set(key, value);
        FilesPageState state(settings);
        EXPECT_EQ(state.viewMode(), c.mode);
        EXPECT_EQ(state.sortField(), c.field);
        EXPECT_EQ(state.sortDirection(), c.direction);
        if (c.stored.empty()) EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
    }
}

TEST(FilesPageStateTest, SortMenuChoices) {
    test::TempDir dir;
    auto settings = std::make_shared<platform::SettingsStore>(dir / "settings.json");
    FilesPageState state(settings);
    using F = FileBrowserSortField;
    using D = BrowserSortDirection;
    const std::vector<std::tuple<F, F, D>> steps = {
        {F::name, F::name, D::ascending},  {F::name, F::name, D::descending}, {F::size, F::size, D::descending},
        {F::size, F::size, D::ascending},  {F::manual, F::manual, D::ascending},
        // Manual from a descending order, and manual again: always ascending.
        {F::size, F::size, D::descending}, {F::manual, F::manual, D::ascending}, {F::manual, F::manual, D::ascending},
    };
    // Every choice is published once, already with its field and direction both in force.
    std::vector<std::pair<F, D>> published;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&state, &FilesPageState::changed,
                     &listener, [&] { published.emplace_back(state.sortField(), state.sortDirection()); });
    for (const auto& [choice, field, direction] : steps) {
        published.clear();
        state.selectSortField(choice);
        EXPECT_EQ(state.sortField(), field);
        EXPECT_EQ(state.sortDirection(), direction);
        EXPECT_EQ(published, (std::vector<std::pair<F, D>>{{field, direction}}));
    }
    state.selectSortField(F::kind);
    FilesPageState reread(std::make_shared<platform::SettingsStore>(dir / "settings.json"));
    EXPECT_EQ(reread.sortField(), F::kind);
    EXPECT_EQ(reread.sortDirection(), D::descending);
}

// A setter writes its key on every assignment, also of the value already in force (a stored string the
// state could not read is replaced); choosing the current field again rewrites only the direction.
TEST(FilesPageStateTest, EachAssignmentWritesItsKey) {
    using F = FileBrowserSortField;
    using D = BrowserSortDirection;
    struct Case {
        const char* name;
        std::map<std::string, std::string> stored;
        std::map<std::string, std::string> writtenByOthers;  // after the state has read the store
        std::function<void(FilesPageState&)> assign;
        std::map<std::string, std::optional<std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"same view mode", {{"filesViewMode", "List"}}, {}, [](FilesPageState& s) { s.setViewMode(FilesViewMode::grid); },
         {{"filesViewMode", "grid"}, {"filesSortField", std::nullopt}}},
        {"same sort field", {{"filesSortField", "date"}}, {}, [](FilesPageState& s) { s.setSortField(F::manual); },
         {{"filesSortField", "manual"}, {"filesSortDirection", std::nullopt}}},
        {"same direction", {{"filesSortDirection", "up"}}, {}, [](FilesPageState& s) { s.setSortDirection(D::ascending); },
         {{"filesSortDirection", "ascending"}, {"filesSortField", std::nullopt}}},
        {"current field again", {{"filesSortField", "size"}}, {{"filesSortField", "kind"}},
         [](FilesPageState& s) { s.selectSortField(F::size); },
         {{"filesSortField", "kind"}, {"filesSortDirection", "ascending"}}},
        {"manual choice", {{"filesSortField", "size"}}, {}, [](FilesPageState& s) { s.selectSortField(F::manual); },
         {{"filesSortField", "manual"}, {"filesSortDirection", "ascending"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto settings = std::make_shared<platform::SettingsStore>(dir / "settings.json");
        for (const auto& [key, value] : c.stored) settings->set(key, value);
        FilesPageState state(settings);
        for (const auto& [key, value] : c.writtenByOthers) settings->set(key, value);
        c.assign(state);
        for (const auto& [key, value] : c.expected) EXPECT_EQ(settings->string(key), value) << key;
    }
}

VaultItem item(const std::string& id, const std::string& path, std::optional<std::int64_t> modified = std::nullopt,
               std::int64_t size = 0) {
    VaultItem i;
    i.id = id;
    i.managedPath = path;
    i.name = files::lastPathComponent(path);
    i.fileModifiedAt = modified;
    i.sizeBytes = size;
    return i;
}

TEST(FilesOrderingTest, FolderAndItemRules) {
    const std::vector<std::string> folders = {"x/b", "x/A", "x/a"};
    EXPECT_EQ(files::sortFolderPaths(folders, FileBrowserSortField::size, BrowserSortDirection::descending),
              (std::vector<std::string>{"x/A", "x/a", "x/b"}));
    EXPECT_EQ(files::sortFolderPaths(folders, FileBrowserSortField::name, BrowserSortDirection::descending),
              (std::vector<std::string>{"x/b", "x/A", "x/a"}));
    EXPECT_EQ(files::sortFolderPaths({"x/éclair", "x/zebra"}, FileBrowserSortField::name, BrowserSortDirection::ascending),
              (std::vector<std::string>{"x/zebra", "x/éclair"}));
    std::vector<VaultItem> items = {item("c", "x/c", 5), item("b", "x/b"), item("a", "x/a"), item("d", "x/d", 9)};
    const auto byModification = [&](BrowserSortDirection direction) {
        std::vector<const VaultItem*> pointers;
        for (const auto& i : items) pointers.push_back(&i);
        std::vector<std::string> ids;
        const auto listing = files::orderedListing({}, pointers, FileBrowserSortField::modifiedAt, direction, false,
                                                   {}, std::nullopt, false);
        for (const auto& entry : listing)
            ids.push_back(entry.item().id);
        return ids;
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(byModification(BrowserSortDirection::ascending), (Ids{"a", "b", "c", "d"}));
    EXPECT_EQ(byModification(BrowserSortDirection::descending), (Ids{"d", "c", "a", "b"}));
}

// Each sort field of the item rule, ties by id in both directions; folders follow the direction only when
// sorted by name.
TEST(FilesOrderingTest, EveryFieldOfTheItemAndFolderRules) {
    using F = FileBrowserSortField;
    using D = BrowserSortDirection;
    const auto make = [](const char* id, const char* name, const char* extension, std::int64_t size,
                         std::optional<std::int64_t> created) {
        VaultItem i = item(id, std::string("x/") + name, std::nullopt, size);
        i.fileExtension = extension;
        i.fileCreatedAt = created;
        return i;
    };
    const std::vector<VaultItem> items = {make("4", "beta.TXT", "TXT", 30, 200), make("2", "Alpha.pdf", "pdf", 10, std::nullopt),
                                          make("3", "alpha.md", "md", 10, 100), make("1", "gamma.pdf", "pdf", 20, 300)};
    using Ids = std::vector<std::string>;
    struct Case {
        F field;
        D direction;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {F::name, D::ascending, {"3", "2", "4", "1"}},     {F::name, D::descending, {"1", "4", "2", "3"}},
        {F::size, D::ascending, {"2", "3", "1", "4"}},     {F::size, D::descending, {"4", "1", "2", "3"}},
        {F::kind, D::ascending, {"3", "1", "2", "4"}},     {F::kind, D::descending, {"4", "1", "2", "3"}},
        {F::createdAt, D::ascending, {"2", "3", "4", "1"}}, {F::createdAt, D::descending, {"1", "4", "3", "2"}},
    };
    for (const auto& c : cases) {
        std::vector<const VaultItem*> pointers;
        for (const auto& i : items) pointers.push_back(&i);
        Ids ids;
        for (const auto& entry : files::orderedListing({}, pointers, c.field, c.direction, false, {}, std::nullopt, false))
            ids.push_back(entry.item().id);
        EXPECT_EQ(ids, c.ids) << rawValue(c.field) << ' ' << rawValue(c.direction);
    }
    for (const auto field : {F::manual, F::modifiedAt, F::createdAt, F::kind})
        EXPECT_EQ(files::sortFolderPaths({"x/b", "x/c", "x/a"}, field, D::descending),
                  (std::vector<std::string>{"x/a", "x/b", "x/c"}))
            << rawValue(field);
}

std::vector<std::string> keys(const std::vector<files::VisibleEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& e : entries) result.push_back(e.orderKey());
    return result;
}

TEST(FilesOrderingTest, ManualRanksInterleaveFoldersAndFiles) {
    files::BrowserOrderCache cache;
    const std::vector<VaultItem> items = {item("1", "x/a.pdf", 1), item("2", "x/b.pdf", 2)};
    const std::map<std::string, double> ranks = {{"x/b.pdf", 1}, {"x/Sub", 2}};
    const auto& folders = cache.folders({{"x/Sub"}, FileBrowserSortField::manual, BrowserSortDirection::ascending});
    const auto& sorted = cache.files({items, FileBrowserSortField::manual, BrowserSortDirection::ascending, true, ranks});
    const auto entries = cache.entries({folders, sorted, true, ranks, std::nullopt, false});
    EXPECT_EQ(keys(entries), (std::vector<std::string>{"x/b.pdf", "x/Sub", "x/a.pdf"}));
    // The override wins over the ranks; keys missing from it follow by rank.
    const auto overridden = cache.entries({folders, sorted, true, ranks, std::vector<std::string>{"x/a.pdf", "x/Sub"}, false});
    EXPECT_EQ(keys(overridden), (std::vector<std::string>{"x/a.pdf", "x/Sub", "x/b.pdf"}));
    // Loading lists nothing; no ranks and no override: folders first, files newest first.
    EXPECT_TRUE(cache.entries({folders, sorted, true, ranks, std::nullopt, true}).empty());
    const auto& unranked = cache.files({items, FileBrowserSortField::manual, BrowserSortDirection::ascending, true, {}});
    EXPECT_EQ(keys(cache.entries({folders, unranked, true, {}, std::nullopt, false})),
              (std::vector<std::string>{"x/Sub", "x/b.pdf", "x/a.pdf"}));
    // Reading again without a change sorts nothing.
    const int before = cache.computations();
    cache.entries({folders, unranked, true, {}, std::nullopt, false});
    cache.files({items, FileBrowserSortField::manual, BrowserSortDirection::ascending, true, {}});
    EXPECT_EQ(cache.computations(), before);
}

// The memo keeps one array of the folder's items: its sorted files and its entries point into that array
// (a listing of a hundred thousand files holds no second or third copy), and an entry copied out of the
// listing keeps its item readable after the memo has moved on to other inputs.
TEST(FilesOrderingTest, TheListingSharesOneArrayOfItems) {
    files::BrowserOrderCache cache;
    const files::SharedItemArray items(std::vector<VaultItem>{item("2", "x/b.pdf", 2), item("1", "x/a.pdf", 1),
                                                              item("3", "x/c.pdf", 3)});
    const VaultItem* first = items.get().data();
    const auto inArray = [&](const VaultItem& listed) {
        return &listed >= first && &listed < first + items.size();
    };
    const auto& sorted = cache.files({items, FileBrowserSortField::name, BrowserSortDirection::ascending, false, {}});
    ASSERT_EQ(sorted.size(), 3u);
    const auto& entries = cache.entries({{"x/Sub"}, sorted, false, {}, std::nullopt, false});
    ASSERT_EQ(keys(entries), (std::vector<std::string>{"x/Sub", "x/a.pdf", "x/b.pdf", "x/c.pdf"}));
    for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_TRUE(inArray(sorted[i])) << i;
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_TRUE(inArray(entries[i].item())) << i;
    const files::VisibleEntry kept = entries[2];
    EXPECT_EQ(&kept.item(), &entries[2].item());
    // Equal items in another array are the same input (nothing sorted again); another folder's items
    // replace the memo's.
    const int before = cache.computations();
    cache.files({std::vector<VaultItem>(items.get()), FileBrowserSortField::name, BrowserSortDirection::ascending, false, {}});
    EXPECT_EQ(cache.computations(), before);
    const auto& other = cache.files({std::vector<VaultItem>{item("9", "y/z.pdf")}, FileBrowserSortField::name,
                                     BrowserSortDirection::ascending, false, {}});
    const auto& replaced = cache.entries({{}, other, false, {}, std::nullopt, false});
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(kept.item().managedPath, "x/b.pdf");
    EXPECT_TRUE(kept == (files::VisibleEntry{std::make_shared<const VaultItem>(item("2", "x/b.pdf", 2))}));
}

// Items picked out of the shell's list are copied into the memo only when they differ from what it holds:
// an unchanged folder sorts nothing and keeps its array; a changed item, another count or other ranks
// sort again and list the new values.
TEST(FilesOrderingTest, PickedItemsAreCopiedOnlyWhenTheyChange) {
    const std::vector<VaultItem> base = {item("2", "x/b.pdf", 2), item("1", "x/a.pdf", 1)};
    struct Case {
        const char* what;
        std::function<void(std::vector<VaultItem>&, std::map<std::string, double>&)> change;
        bool sortsAgain;
    };
    const std::vector<Case> cases = {
        {"nothing", [](auto&, auto&) {}, false},
        {"a renamed item", [](auto& items, auto&) { items[1] = item("1", "x/c.pdf", 1); }, true},
        {"an item more", [](auto& items, auto&) { items.push_back(item("3", "x/0.pdf")); }, true},
        {"other ranks", [](auto&, auto& ranks) { ranks["x/a.pdf"] = 3; }, true},
    };
    const auto pointers = [](const std::vector<VaultItem>& items) {
        std::vector<const VaultItem*> picked;
        for (const auto& i : items) picked.push_back(&i);
        return picked;
    };
    for (const auto& c : cases) {
        files::BrowserOrderCache cache;
        const std::map<std::string, double> noRanks;
        const auto& first = cache.files(pointers(base), FileBrowserSortField::name, BrowserSortDirection::ascending, false, noRanks);
        const VaultItem* held = &first[0];
        const int before = cache.computations();
        std::vector<VaultItem> shellItems = base;  // the shell's list, published anew
        std::map<std::string, double> ranks;
        c.change(shellItems, ranks);
        const auto& again = cache.files(pointers(shellItems), FileBrowserSortField::name, BrowserSortDirection::ascending,
                                        false, ranks);
        EXPECT_EQ(cache.computations() > before, c.sortsAgain) << c.what;
        if (!c.sortsAgain) EXPECT_EQ(&again[0], held) << c.what;
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < again.size(); ++i) paths.push_back(again[i].managedPath);
        std::vector<std::string> expected;
        for (const auto& i : shellItems) expected.push_back(i.managedPath);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(paths, expected) << c.what;
    }
}

// The one-pass listing the page reads gives the memo's entries for every order: each sort field both ways,
// manual with and without ranks, an override order, a filter ruling the manual order out, loading.
TEST(FilesOrderingTest, OneListingPassMatchesTheMemo) {
    const std::vector<std::string> folders = {"x/b", "x/A", "x/Sub"};
    std::vector<VaultItem> items = {item("3", "x/c.pdf", 5, 10), item("1", "x/B.md", std::nullopt, 30),
                                    item("2", "x/a.pdf", 5, 20), item("4", "x/d.txt", 9, 20)};
    items[0].fileExtension = "pdf";
    items[2].fileExtension = "pdf";
    items[3].fileExtension = "txt";
    const std::map<std::string, double> ranks = {{"x/a.pdf", 1}, {"x/Sub", 2}, {"x/d.txt", 2}};
    using F = FileBrowserSortField;
    using D = BrowserSortDirection;
    struct Case {
        F field;
        D direction;
        bool manual;
        std::map<std::string, double> ranks;
        std::optional<std::vector<std::string>> overridePaths;
        bool loading;
    };
    std::vector<Case> cases;
    for (auto field : {F::name, F::modifiedAt, F::createdAt, F::size, F::kind, F::manual})
        for (auto direction : {D::ascending, D::descending}) cases.push_back({field, direction, false, {}, std::nullopt, false});
    cases.push_back({F::manual, D::ascending, true, {}, std::nullopt, false});
    cases.push_back({F::manual, D::ascending, true, ranks, std::nullopt, false});
    cases.push_back({F::manual, D::ascending, true, ranks, std::vector<std::string>{"x/d.txt", "x/b"}, false});
    cases.push_back({F::manual, D::ascending, true, ranks, std::nullopt, true});
    for (const auto& c : cases) {
        files::BrowserOrderCache cache;
        const auto& sortedFolders = cache.folders({folders, c.field, c.direction});
        const auto& sortedFiles = cache.files({items, c.field, c.direction, c.manual, c.ranks});
        const auto expected = cache.entries({sortedFolders, sortedFiles, c.manual, c.ranks, c.overridePaths, c.loading});
        std::vector<const VaultItem*> pointers;
        for (auto it = items.rbegin(); it != items.rend(); ++it) pointers.push_back(&*it);  // any order in
        const auto listed = files::orderedListing(folders, pointers, c.field, c.direction, c.manual, c.ranks,
                                                  c.overridePaths, c.loading);
        EXPECT_EQ(keys(listed), keys(expected)) << rawValue(c.field) << " " << rawValue(c.direction) << " " << c.manual;
    }
}

// Plain order compares composed forms; ASCII text compares as it is.
TEST(FilesOrderingTest, PlainOrderComposesOnlyWhatNeedsIt) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"a", "b", true},          {"b", "a", false},           {"Z", "a", true},  {"ab", "abc", true},
        {"e\xcc\x81", "f", false}, {"\xc3\xa9", "e\xcc\x81", false}, {"f", "\xc3\xa9", true}, {"", "a", true},
    };
    for (const auto& [a, b, less] : cases) EXPECT_EQ(files::plainStringLess(a, b), less) << a << " / " << b;
}

// A path lies directly in a folder exactly when its parent path is that folder.
TEST(FilesOrderingTest, DirectChildrenAgreeWithTheParentPath) {
    const std::vector<std::string> paths = {"inbox/x/a", "inbox/x", "inbox/xa/b", "inbox/x/a/b", "inbox/x/", "a",
                                            "", "/a", "inbox//a", "inbox/x0", "Inbox/x/a"};
    for (const std::string directory : {"inbox/x", "inbox", "", "inbox/", "a"})
        for (const auto& path : paths)
            EXPECT_EQ(files::isDirectChild(path, directory), files::parentPath(path) == directory)
                << path << " in " << directory;
}

std::vector<std::string> tenIDs() {
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) ids.push_back("e" + std::to_string(i));
    return ids;
}

TEST(BrowserSelectionTest, ArrowsInAFourColumnGridOfTen) {
    const auto ids = tenIDs();
    struct Case {
        int from;
        BrowserArrow arrow;
        bool list;
        int columns;
        std::optional<int> to;
    };
    const std::vector<Case> cases = {
        {7, BrowserArrow::down, false, 4, std::nullopt}, {3, BrowserArrow::right, false, 4, 4},
        {2, BrowserArrow::up, false, 4, std::nullopt},   {5, BrowserArrow::down, false, 4, 9},
        {0, BrowserArrow::left, false, 4, std::nullopt}, {9, BrowserArrow::right, false, 4, std::nullopt},
        {4, BrowserArrow::left, true, 1, std::nullopt},  {0, BrowserArrow::up, true, 1, std::nullopt},
        {9, BrowserArrow::down, true, 1, std::nullopt},  {3, BrowserArrow::down, false, 0, 4},
        {3, BrowserArrow::up, false, 1, 2},
    };
    for (const auto& c : cases) {
        BrowserSelection selection;
        selection.select(ids[size_t(c.from)], ids);
        const auto result = selection.moveActive(c.arrow, ids, c.list, c.columns);
        EXPECT_EQ(result, c.to) << c.from << " " << int(c.arrow);
        const std::string expected = ids[size_t(c.to.value_or(c.from))];
        EXPECT_EQ(selection.ids, std::set<std::string>{expected});
        EXPECT_EQ(selection.activeID, expected);
    }
    BrowserSelection none;
    EXPECT_FALSE(none.moveActive(BrowserArrow::down, ids, false, 4));
    EXPECT_TRUE(none.ids.empty());
}

TEST(BrowserSelectionTest, ClicksRangesAndToggles) {
    const auto ids = tenIDs();
    const browser::SelectionModifiers shift{true, false}, command{false, true}, both{true, true};
    BrowserSelection s;
    s.select("missing", ids, command);
    EXPECT_TRUE(s.ids.empty());
    s.select("e5", ids, shift);  // no anchor: a plain click
    EXPECT_EQ(s.ids, std::set<std::string>{"e5"});
    EXPECT_EQ(s.anchorID, "e5");
    s.select("e2", ids, shift);  // backwards
    EXPECT_EQ(s.ids, (std::set<std::string>{"e2", "e3", "e4", "e5"}));
    EXPECT_EQ(s.selectionHistory, (std::vector<std::string>{"e2", "e3", "e4", "e5"}));
    EXPECT_EQ(s.activeID, "e2");
    EXPECT_EQ(s.anchorID, "e5");
    s.select("e7", ids, both);  // shift wins over command
    EXPECT_EQ(s.ids, (std::set<std::string>{"e5", "e6", "e7"}));
    // A, C by command, then shift-click on E: exactly C through E.
    s = {};
    s.select("e0", ids);
    s.select("e2", ids, command);
    s.select("e4", ids, shift);
    EXPECT_EQ(s.ids, (std::set<std::string>{"e2", "e3", "e4"}));
    // Plain A, command B, command A: {B}, active and anchor B.
    s = {};
    s.select("e0", ids);
    s.select("e1", ids, command);
    s.select("e0", ids, command);
    EXPECT_EQ(s.ids, std::set<std::string>{"e1"});
    EXPECT_EQ(s.activeID, "e1");
    EXPECT_EQ(s.anchorID, "e1");
    s.select("e1", ids, command);
    EXPECT_TRUE(s.ids.empty());
    EXPECT_FALSE(s.activeID);
    EXPECT_FALSE(s.anchorID);
}

// Clicks at the edges of the rules: a click on an unlisted entry, shift without a usable anchor, shift on the
// anchor itself and a second range from the same anchor. Each row replays its clicks on a fresh selection
// (`listing` false: the click's listing lacks e5, the first row's anchor).
TEST(BrowserSelectionTest, ClicksAtTheEdgesOfTheRules) {
    const auto ids = tenIDs();
    std::vector<std::string> withoutE5 = ids;
    withoutE5.erase(withoutE5.begin() + 5);
    const browser::SelectionModifiers none{}, shift{true, false}, command{false, true}, both{true, true};
    struct Click {
        std::string id;
        browser::SelectionModifiers modifiers;
        bool fullListing = true;
    };
    const struct {
        const char* name;
        std::vector<Click> clicks;
        std::set<std::string> ids;
        std::vector<std::string> history;
        std::optional<std::string> anchor, active;
    } rows[] = {
        {"an unlisted entry, plain", {{"e1", none}, {"gone", none}}, {"e1"}, {"e1"}, "e1", "e1"},
        {"an unlisted entry, shift", {{"e1", none}, {"gone", shift}}, {"e1"}, {"e1"}, "e1", "e1"},
        {"an unlisted entry, command", {{"e1", none}, {"gone", command}}, {"e1"}, {"e1"}, "e1", "e1"},
        {"shift and command without an anchor toggle", {{"e3", both}}, {"e3"}, {"e3"}, "e3", "e3"},
        {"shift on the anchor itself", {{"e2", none}, {"e6", shift}, {"e2", shift}}, {"e2"}, {"e2"}, "e2", "e2"},
        {"a second range replaces the first", {{"e4", none}, {"e7", shift}, {"e2", shift}},
         {"e2", "e3", "e4"}, {"e2", "e3", "e4"}, "e4", "e2"},
        {"shift after the anchor left the listing is a plain click", {{"e5", none}, {"e8", shift, false}},
         {"e8"}, {"e8"}, "e8", "e8"},
        {"shift and command after the anchor left the listing toggle", {{"e5", none}, {"e8", both, false}},
         {"e5", "e8"}, {"e5", "e8"}, "e8", "e8"},
    };
    for (const auto& row : rows) {
        BrowserSelection s;
        for (const auto& click : row.clicks) s.select(click.id, click.fullListing ? ids : withoutE5, click.modifiers);
        EXPECT_EQ(s.ids, row.ids) << row.name;
        EXPECT_EQ(s.selectionHistory, row.history) << row.name;
        EXPECT_EQ(s.anchorID, row.anchor) << row.name;
        EXPECT_EQ(s.activeID, row.active) << row.name;
    }
    // A marquee touching nothing with no base clears the anchor with the active entry; one that touches nothing
    // while the active entry stays in the base keeps both.
    BrowserSelection cleared;
    cleared.select("e1", ids);
    cleared.applyMarquee({}, ids, {});
    EXPECT_FALSE(cleared.anchorID);
    EXPECT_FALSE(cleared.activeID);
    BrowserSelection kept;
    kept.select("e1", ids);
    kept.select("e3", ids, command);
    kept.applyMarquee({}, ids, {"e1", "e3"});
    EXPECT_EQ(kept.anchorID, "e3");
    EXPECT_EQ(kept.activeID, "e3");
    // Deselecting every selected entry empties the selection with its anchor, active entry and history.
    kept.deselect({"e1", "e3"});
    EXPECT_EQ(kept, BrowserSelection{});
}

TEST(BrowserSelectionTest, MarqueeAndDeselect) {
    const auto ids = tenIDs();
    BrowserSelection downRight, upLeft;
    downRight.applyMarquee({"e1", "e2", "e5"}, ids, {});
    upLeft.applyMarquee({"e5", "e2", "e1"}, ids, {});
    EXPECT_EQ(downRight, upLeft);
    EXPECT_EQ(downRight.activeID, "e5");
    // Ctrl keeps the base, also identifiers that are no longer listed.
    BrowserSelection additive;
    additive.applyMarquee({"e3"}, ids, {"e8", "gone"});
    EXPECT_EQ(additive.ids, (std::set<std::string>{"e3", "e8", "gone"}));
    EXPECT_EQ(additive.selectionHistory, (std::vector<std::string>{"e3", "e8"}));
    // Touching nothing with no base empties it.
    BrowserSelection empty;
    empty.select("e1", ids);
    empty.applyMarquee({}, ids, {});
    EXPECT_TRUE(empty.ids.empty());
    EXPECT_FALSE(empty.activeID);
    BrowserSelection d;
    d.select("e1", ids);
    d.select("e2", ids, {false, true});
    d.deselect({});
    EXPECT_EQ(d.ids.size(), 2u);
    d.deselect({"e2", "e9"});
    EXPECT_EQ(d.ids, std::set<std::string>{"e1"});
    EXPECT_EQ(d.activeID, "e1");
    d.deselect({"e1"});
    EXPECT_FALSE(d.activeID);
    EXPECT_FALSE(d.anchorID);
}

TEST(BrowserValuesTest, ColumnsModesAndIdentities) {
    for (const auto& [width, columns] : std::vector<std::pair<int, int>>{{397, 1}, {398, 2}, {800, 4}, {1000, 5}, {1280, 6}, {0, 1}})
        EXPECT_EQ(browser::browserColumnCount(width, FilesViewMode::grid), columns) << width;
    EXPECT_EQ(browser::browserColumnCount(1280, FilesViewMode::list), 1);
    // Every case, in order, survives the raw value and back.
    EXPECT_EQ(browser::allFilesViewModes(), (std::vector<FilesViewMode>{FilesViewMode::grid, FilesViewMode::list}));
    std::vector<std::string> raws;
    for (const FilesViewMode mode : browser::allFilesViewModes()) {
        raws.emplace_back(browser::rawValue(mode));
        EXPECT_EQ(browser::filesViewModeFromRawValue(browser::rawValue(mode)), mode);
    }
    EXPECT_EQ(raws, (std::vector<std::string>{"grid", "list"}));
    for (const char* bad : {"Grid", "icons", ""}) EXPECT_FALSE(browser::filesViewModeFromRawValue(bad));
    const auto a = browser::BrowserRevealRequest::make(5), b = browser::BrowserRevealRequest::make(5);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, browser::BrowserRevealRequest(a));
    VaultItem file;
    file.id = "x:y";
    EXPECT_EQ((browser::BrowserInfoTarget{file}.id()), "file:x:y");
    EXPECT_EQ((browser::BrowserInfoTarget{std::string("x:y")}.id()), "folder:x:y");
}

TEST(BrowserValuesTest, IdentitiesAreComputedFromTheCountAndTheIDFunction) {
    int calls = 0;
    const browser::BrowserItemIdentities three{3, [&](int i) {
                                                   ++calls;
                                                   return "a" + std::to_string(i);
                                               }};
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(three[0], (browser::BrowserItemIdentity{0, "a0"}));
    EXPECT_EQ(three[2], (browser::BrowserItemIdentity{2, "a2"}));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(three[2], (browser::BrowserItemIdentity{2, "a2"}));
    EXPECT_EQ(calls, 3);  // nothing stored: every access asks again
}

TEST(BrowserValuesTest, RowTintAndWhatScreenReadersHearOfRowsAndTiles) {
    for (const auto& [selected, hovered, tint] :
         std::vector<std::tuple<bool, bool, double>>{{true, true, 0.12}, {true, false, 0.12}, {false, true, 0.055}, {false, false, 0}})
        EXPECT_DOUBLE_EQ(browser::listRowTintOpacity(selected, hovered), tint) << selected << hovered;
    test::TempDir root{"browser-labels"};
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    platform::SettingsStore::standard()->set("appLanguage", std::string("en-US"));
    EXPECT_EQ(browser::browserRowAccessibilityLabel("N", std::nullopt, {"A", "B"}), "N, A, B");
    EXPECT_EQ(browser::browserRowAccessibilityLabel("N", std::string("S"), {"A"}), "N, S, A");
    EXPECT_EQ(browser::browserTileAccessibilityLabel("report.pdf", std::nullopt), "report.pdf");
    EXPECT_EQ(browser::browserTileAccessibilityLabel("Projects", std::string("Size 3 KB")), "Projects, Size 3 KB");
    platform::SettingsStore::standard()->set("appLanguage", std::string("zh-Hans-CN"));
    EXPECT_EQ(browser::browserRowAccessibilityLabel("N", std::nullopt, {"A", "B"}), "N、A、B");
    EXPECT_EQ(browser::browserTileAccessibilityLabel("项目", std::string("大小 3 KB")), "项目，大小 3 KB");
}

// A file's tile and row values come from the item alone: its id, its name with the extension, its modification
// day (nothing when it has no modification time) and its extension's icon as the placeholder.
TEST(BrowserValuesTest, AFileGalleryItemIsMadeFromTheVaultItem) {
    test::TempDir root{"gallery-item"};
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    platform::SettingsStore::standard()->set("appLanguage", std::string("en-US"));
    VaultItem item;
    item.id = "i-7";
    item.name = "Report.PDF";
    item.fileExtension = "PDF";
    item.managedPath = "inbox/Report.PDF";
    for (const auto& modified : std::vector<std::optional<EpochMilliseconds>>{std::nullopt, 1'700'000'000'000}) {
        item.fileModifiedAt = modified;
        const browser::FileGalleryItem file(item);
        EXPECT_EQ(file.id, "i-7");
        EXPECT_EQ(file.name, "Report.PDF");
        EXPECT_EQ(file.preview, browser::FileGalleryPreview::systemIcon("PDF"));  // as stored, case kept
        EXPECT_EQ(file.source, item);
        if (!modified) {
            EXPECT_EQ(file.detail, "");
        } else {
            EXPECT_EQ(file.detail, item.modifiedDateShortText());
            EXPECT_FALSE(file.detail.empty());
            EXPECT_EQ(file.detail.find(':'), std::string::npos) << file.detail;  // a day, no time
        }
    }
}

// The placeholder asks for its 88-point icon and 14 points on every side, and keeps the icon centred in what
// it is given, also when that is less than it asked for.
TEST(BrowserValuesTest, ThePlaceholderIconIsPaddedByFourteenAndCentred) {
    EXPECT_EQ(browser::FilePreviewView::iconDimension + 2 * browser::FilePreviewView::padding, 116);
    struct Case {
        QRect bounds;
        QRect icon;
    };
    for (const auto& c : std::vector<Case>{{{0, 0, 116, 116}, {14, 14, 88, 88}},
                                           {{10, 20, 160, 160}, {10 + 36, 20 + 36, 88, 88}},
                                           {{0, 0, 200, 116}, {56, 14, 88, 88}},
                                           {{0, 0, 60, 60}, {-14, -14, 88, 88}}})
        EXPECT_EQ(browser::FilePreviewView::iconRect(c.bounds), c.icon) << c.bounds.width() << "x" << c.bounds.height();
}

TEST(BrowserValuesTest, ReadingProgressFraction) {
    for (const auto& [index, count, fraction] : std::vector<std::tuple<int, int, double>>{
             {4, 10, 0.5}, {0, 10, 0.1}, {-3, 10, 0.1}, {20, 10, 1.0}, {0, 0, 1.0}, {2, -1, 1.0}})
        EXPECT_DOUBLE_EQ(browser::readingProgressFraction({1, index, count}), fraction) << index << "/" << count;
    EXPECT_TRUE(browser::showsReadingDecoration("pdf"));
    EXPECT_TRUE(browser::showsReadingDecoration("key"));
    EXPECT_FALSE(browser::showsReadingDecoration("md"));
}

TEST(FilenameLabelTest, LongNamesKeepTheEndOfTheStemAndTheExtension) {
    const QFont font = browser::filenameFont();
    EXPECT_EQ(browser::shortenedFilename("report.pdf", font, 150, 40), "report.pdf");
    const QString shortened = browser::shortenedFilename("quarterly-financial-summary-final.pdf", font, 90, 40);
    EXPECT_TRUE(shortened.endsWith("nal.pdf")) << shortened.toStdString();
    EXPECT_TRUE(shortened.contains(QChar(0x2026)));
    EXPECT_TRUE(shortened.startsWith("quarterly")) << shortened.toStdString();
    const QString noDot = browser::shortenedFilename("averyveryveryverylongnamewithoutanydotatallinsideit", font, 60, 34);
    EXPECT_TRUE(noDot.contains(QChar(0x2026)));
    EXPECT_TRUE(noDot.endsWith("t"));
    EXPECT_EQ(browser::shortenedFilename("a-name.extension-too-wide-to-fit-anywhere", font, 10, 14),
              ".extension-too-wide-to-fit-anywhere");
    // Without an extension the last two characters, whole characters even when they take several code units.
    const QString thumbs = QString::fromUtf8("averyveryverylongname\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD");
    EXPECT_EQ(browser::shortenedFilename(thumbs, font, 4, 14),
              QString::fromUtf8("\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD"));
}

TEST(FilenameLabelTest, WhatStillDoesNotFitIsCutAtTheTailOfTheLastLine) {
    // One line of room: the extension alone is still too wide, so its tail gives way to an ellipsis.
    const auto* layout = browser::preparedFilenameLayout("a-name.extension-too-wide-to-fit-anywhere", 60, 16, false);
    ASSERT_TRUE(layout);
    EXPECT_TRUE(layout->text.startsWith(".ext")) << layout->text.toStdString();
    EXPECT_TRUE(layout->text.endsWith(QChar(0x2026))) << layout->text.toStdString();
    EXPECT_EQ(layout->layout->lineCount(), 1);
    EXPECT_LE(layout->layout->lineAt(0).naturalTextWidth(), 60.5);
    // A name that fits is laid out unchanged, without an ellipsis.
    const auto* fits = browser::preparedFilenameLayout("report.pdf", 150, 36, true);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->text, "report.pdf");
    EXPECT_EQ(fits->lineRects.size(), 1u);
    EXPECT_FALSE(browser::preparedFilenameLayout("", 150, 36, false));
    EXPECT_FALSE(browser::preparedFilenameLayout("report.pdf", 0, 36, false));
    EXPECT_FALSE(browser::preparedFilenameLayout("report.pdf", 150, 0, false));
}

// A dot file has no extension: its name is shortened like a name without a dot, keeping its last characters.
TEST(FilenameLabelTest, ADotFileIsShortenedAsANameWithoutAnExtension) {
    const QFont font = browser::filenameFont();
    const QString name = ".gitignore-of-the-whole-project-and-its-many-tools";
    const QString shortened = browser::shortenedFilename(name, font, 60, 34);
    EXPECT_TRUE(shortened.contains(QChar(0x2026))) << shortened.toStdString();
    EXPECT_TRUE(shortened.startsWith(".")) << shortened.toStdString();
    EXPECT_TRUE(shortened.endsWith("ols")) << shortened.toStdString();
}

// Selected, every line of the name sits on its own accent pill: the line's text grown by 4 points at the sides
// and 1 at the top and bottom, with corners of radius 4.
TEST(FilenameLabelTest, EachSelectedLineSitsOnItsOwnPill) {
    const QRect bounds(10, 20, 90, 36);
    const QString name = "first-part second-part.pdf";
    const auto* prepared = browser::preparedFilenameLayout(name, bounds.width(), bounds.height(), true);
    ASSERT_TRUE(prepared);
    ASSERT_EQ(prepared->lineRects.size(), 2u);
    test::PaintedPaths paths(QSize(200, 100));
    {
        QPainter painter(&paths);
        browser::paintFilenameLabel(painter, bounds, name, true);
    }
    std::vector<QPainterPath> pills;
    for (const auto& p : paths.painted())
        if (p.filled && p.fill == palette::accent()) pills.push_back(p.path);
    ASSERT_EQ(pills.size(), 2u);
    for (size_t i = 0; i < pills.size(); ++i) {
        QPainterPath expected;
        expected.addRoundedRect(prepared->lineRects[i].translated(bounds.topLeft()).adjusted(-4, -1, 4, 1), 4, 4);
        EXPECT_TRUE(test::PaintedPaths::sameOutline(pills[i], expected)) << i;
    }
    // Unselected: no pill.
    test::PaintedPaths plain(QSize(200, 100));
    {
        QPainter painter(&plain);
        browser::paintFilenameLabel(painter, bounds, name, false);
    }
    for (const auto& p : plain.painted()) EXPECT_FALSE(p.filled && p.fill == palette::accent());
}

// A match is cut into the runs before, of and after it (case ignored), a long name shows a window around the
// match that fits the width; an empty query or one the name does not hold marks nothing and shows the text.
TEST(FilenameFindTextTest, TheMatchIsCutOutOfTheNameOrAWindowAroundIt) {
    const auto measure = [](const QString& text) { return 7.0 * text.size(); };
    const struct {
        QString name;
        QString query;
        std::optional<browser::FilenameFindRuns> runs;
    } rows[] = {
        {"Scan 150.pdf", "scan 15", browser::FilenameFindRuns{"", "Scan 15", "0.pdf"}},
        {"Scan 150.pdf", "150", browser::FilenameFindRuns{"Scan ", "150", ".pdf"}},
        {"Scan 150.pdf", "", std::nullopt},
        {"Scan 150.pdf", "zzz", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto shown = browser::filenameFindPresentation(row.name, row.query, 500, measure);
        EXPECT_EQ(shown.runs, row.runs) << row.query.toStdString();
        if (!row.runs) {
            EXPECT_EQ(shown.text, row.name);
        }
    }
    const QString longName = "Quarterly report with a rather long name for the find bar.pdf";
    const auto window = browser::filenameFindPresentation(longName, "FIND", 150, measure);
    ASSERT_TRUE(window.runs);
    EXPECT_EQ(window.runs->match, "find");
    EXPECT_TRUE(window.runs->before.startsWith(QChar(0x2026))) << window.runs->before.toStdString();
    EXPECT_LE(measure(window.runs->before + window.runs->match + window.runs->after), 150);
}

// Drawn, the match sits on the yellow mark where the alignment puts the text; without a match nothing is marked.
TEST(FilenameFindTextTest, TheMatchIsDrawnOnTheMarkWhereTheAlignmentPutsIt) {
    const auto markedColumns = [](const QString& query, Qt::Alignment alignment) {
        QImage image(300, 16, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setPen(Qt::darkGray);
        browser::paintFilenameFindText(painter, QRectF(0, 0, 300, 16), "Scan 150.pdf", query, alignment);
        painter.end();
        std::pair<int, int> span{-1, -1};
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (image.pixel(x, y) == browser::filenameFindMarkColor().rgb()) {
                    if (span.first < 0) span.first = x;
                    span.second = x;
                    break;
                }
        return span;
    };
    const auto leading = markedColumns("150", Qt::AlignLeft);
    const auto centred = markedColumns("150", Qt::AlignHCenter);
    ASSERT_GE(leading.first, 0);
    EXPECT_LT(leading.first, 60);
    EXPECT_GT(centred.first, leading.first + 60);
    EXPECT_EQ(centred.second - centred.first, leading.second - leading.first);
    EXPECT_EQ(markedColumns("zzz", Qt::AlignLeft).first, -1);
    EXPECT_EQ(markedColumns("", Qt::AlignLeft).first, -1);
}

TEST(BrowserInfoCardTest, PlacementArrowAndLocation) {
    using browser::BrowserInfoPlacement::place;
    using Side = browser::BrowserInfoPlacement::Side;
    const QRectF page(0, 0, 1000, 600);
    const QSizeF size(280, 222);
    const QRectF leftTile(28, 100, 170, 200), rightTile(800, 100, 170, 200);
    const auto first = place(leftTile, {}, size, page);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->side, Side::right);
    EXPECT_EQ(first->frame, QRectF(198 + 18, 200 - 111, 280, 222));
    EXPECT_EQ(place(rightTile, {}, size, page)->side, Side::left);
    // A second card for a tile in the middle avoids the first.
    const QRectF middle(420, 100, 170, 200);
    const auto second = place(middle, {first->frame}, size, page);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->side, Side::right);
    EXPECT_FALSE(second->frame.intersects(first->frame));
    // Clamped into the page inset by 12.
    const auto low = place(QRectF(28, 500, 170, 200), {}, size, page);
    ASSERT_TRUE(low);
    EXPECT_EQ(low->frame.bottom(), 588);
    // No room, too large, or an anchor off the page: none.
    EXPECT_FALSE(place(leftTile, {}, QSizeF(990, 222), page));
    EXPECT_FALSE(place(QRectF(2000, 0, 10, 10), {}, size, page));
    const QPolygonF arrow = browser::browserInfoArrow(leftTile, *first);
    EXPECT_EQ(arrow[0], QPointF(200, 200));
    EXPECT_EQ(arrow[1], QPointF(216, 192));
    EXPECT_EQ(arrow[2], QPointF(216, 208));
    for (const auto& [path, shown] : std::vector<std::pair<std::string, QString>>{
             {"inbox", "/"}, {"inbox/Reports/a.pdf", "/Reports/a.pdf"}, {"other/x", "/other/x"}})
        EXPECT_EQ(browser::browserLocationText(path), shown);
}

// Placements at the edges: no room at either side of a narrow page puts the card below; with no overlap
// anywhere the side with more room wins over the earlier one; a card as tall as the page less 24 still fits,
// one point more does not.
TEST(BrowserInfoCardTest, PlacementWithoutRoomBesideOrOfEqualOverlap) {
    using browser::BrowserInfoPlacement::place;
    using Side = browser::BrowserInfoPlacement::Side;
    const struct {
        const char* name;
        QRectF page, anchor;
        QSizeF size;
        std::optional<std::pair<QRectF, Side>> expected;
    } rows[] = {
        {"a narrow page's top row", {0, 0, 400, 600}, {28, 24, 340, 200}, {280, 222},
         std::pair{QRectF(58, 242, 280, 222), Side::bottom}},
        {"more room on the left", {0, 0, 1000, 600}, {520, 100, 100, 200}, {280, 222},
         std::pair{QRectF(222, 89, 280, 222), Side::left}},
        {"as tall as the page less 24", {0, 0, 1000, 600}, {28, 100, 170, 200}, {280, 576},
         std::pair{QRectF(216, 12, 280, 576), Side::right}},
        {"taller than the page less 24", {0, 0, 1000, 600}, {28, 100, 170, 200}, {280, 577}, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto placed = place(row.anchor, {}, row.size, row.page);
        ASSERT_EQ(placed.has_value(), row.expected.has_value()) << row.name;
        if (!placed) continue;
        EXPECT_EQ(placed->frame, row.expected->first) << row.name;
        EXPECT_EQ(placed->side, row.expected->second) << row.name;
    }
    // Beside a very tall anchor the tip points at its middle while the base's centre stays 18 from the card's end.
    const QPolygonF beside = browser::browserInfoArrow({28, 0, 170, 2000}, {QRectF(216, 12, 280, 222), Side::right});
    EXPECT_EQ(beside, QPolygonF({QPointF(200, 1000), QPointF(216, 208), QPointF(216, 224)}));
    const QPolygonF below = browser::browserInfoArrow({0, 100, 3000, 50}, {QRectF(100, 168, 280, 222), Side::bottom});
    EXPECT_EQ(below, QPolygonF({QPointF(1500, 152), QPointF(354, 168), QPointF(370, 168)}));
}

// A grid row of a folder and two files with a file on the next row; a list of three rows.
const std::map<std::string, QRectF> kGridFrames = {{"folder:inbox/x/F", {0, 0, 160, 200}},
                                                   {"file:a", {190, 0, 160, 200}},
                                                   {"file:b", {380, 0, 160, 200}},
                                                   {"file:c", {0, 230, 160, 200}}};
const std::map<std::string, std::string> kGridPaths = {{"folder:inbox/x/F", "inbox/x/F"},
                                                       {"file:a", "inbox/x/a.pdf"},
                                                       {"file:b", "inbox/x/b.pdf"},
                                                       {"file:c", "inbox/x/c.pdf"}};

TEST(BrowserDropTest, ReorderTargetFollowsThePointer) {
    using browser::BrowserReorderTarget;
    struct Case {
        std::set<std::string> dragged;
        QPointF pointer;
        std::optional<BrowserReorderTarget> expected;
    };
    const std::set<std::string> c = {"inbox/x/c.pdf"}, b = {"inbox/x/b.pdf"};
    const std::vector<Case> cases = {
        {c, {20, 100}, BrowserReorderTarget{"folder:inbox/x/F", "inbox/x/F", true}},    // left quarter of a folder
        {c, {80, 100}, std::nullopt},                                                  // its middle half: the folder
        {c, {150, 100}, BrowserReorderTarget{"folder:inbox/x/F", "inbox/x/F", false}},  // right quarter
        {c, {200, 100}, BrowserReorderTarget{"file:a", "inbox/x/a.pdf", true}},
        {c, {173, 100}, BrowserReorderTarget{"folder:inbox/x/F", "inbox/x/F", false}},  // in the gap, nearer F
        {c, {370, 100}, BrowserReorderTarget{"file:b", "inbox/x/b.pdf", true}},         // nearer b
        {c, {560, 100}, std::nullopt},                                                 // beyond the grown frame
        {b, {300, 100}, std::nullopt},  // after a is where b already is
        {b, {10, 300}, std::nullopt},   // before c likewise
        {b, {450, 100}, std::nullopt},  // over the dragged tile itself
        {b, {10, 300 - 30}, std::nullopt},
        {b, {200, 100}, BrowserReorderTarget{"file:a", "inbox/x/a.pdf", true}},
        {{}, {200, 100}, BrowserReorderTarget{"file:a", "inbox/x/a.pdf", true}},
    };
    for (const auto& test : cases)
        EXPECT_EQ(browser::browserReorderTarget(kGridFrames, true, kGridPaths, test.dragged, test.pointer), test.expected)
            << test.pointer.x() << "," << test.pointer.y();
    // A list: the main axis is vertical and rows grow 12 pt up and down.
    const std::map<std::string, QRectF> rows = {{"file:a", {0, 0, 600, 41}}, {"file:b", {0, 41, 600, 41}},
                                                {"file:c", {0, 82, 600, 41}}};
    const std::map<std::string, std::string> paths = {{"file:a", "a"}, {"file:b", "b"}, {"file:c", "c"}};
    EXPECT_EQ(browser::browserReorderTarget(rows, false, paths, {"c"}, {100, 10}), (BrowserReorderTarget{"file:a", "a", true}));
    EXPECT_EQ(browser::browserReorderTarget(rows, false, paths, {"c"}, {100, 30}), (BrowserReorderTarget{"file:a", "a", false}));
    EXPECT_EQ(browser::browserReorderTarget(rows, false, paths, {"c"}, {100, -10}), (BrowserReorderTarget{"file:a", "a", true}));
    EXPECT_EQ(browser::browserReorderTarget(rows, false, paths, {"c"}, {100, -14}), std::nullopt);
    EXPECT_EQ(browser::browserReorderTarget(rows, false, paths, {"c"}, {100, 70}), std::nullopt);  // after b: no change
    // Reading order: a grid row goes left to right even with slightly different tops.
    EXPECT_TRUE(browser::browserReadingOrderPrecedes({0, 10, 160, 200}, {190, 0, 160, 200}, true));
    EXPECT_FALSE(browser::browserReadingOrderPrecedes({0, 10, 160, 200}, {190, 0, 160, 200}, false));
}

TEST(BrowserDropTest, FolderTargetTakesTheMiddleHalfWhileReordering) {
    const std::map<std::string, QRectF> grid = {{"inbox/x/F", {0, 0, 160, 200}}, {"inbox/x/No", {190, 0, 160, 200}}};
    const auto canMove = [](const std::string& path) { return path != "inbox/x/No"; };
    struct Case {
        bool manual;
        bool isGrid;
        QPointF pointer;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {true, true, {80, 100}, "inbox/x/F"},  {true, true, {20, 100}, std::nullopt},
        {true, true, {150, 100}, std::nullopt}, {false, true, {20, 100}, "inbox/x/F"},
        {false, true, {159, 199}, "inbox/x/F"}, {true, true, {270, 100}, std::nullopt},  // refused folder
        {false, true, {170, 100}, std::nullopt}, {true, false, {80, 40}, std::nullopt},   // list: top quarter
        {true, false, {80, 100}, "inbox/x/F"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(browser::browserFolderTarget(grid, test.manual, test.isGrid, test.pointer, canMove), test.expected)
            << test.pointer.x() << "," << test.pointer.y() << " manual " << test.manual;
    EXPECT_EQ(browser::browserFolderTarget(grid, false, true, {80, 100}, nullptr), std::nullopt);
    browser::BrowserDragSession session;
    EXPECT_FALSE(session.allFiles());
    session.managedPaths = {"inbox/x/a.pdf", "inbox/x/F"};
    session.fileItemIDs = {"1"};
    EXPECT_FALSE(session.allFiles());
}

// The ring draws the received fraction clamped to the circle; only an unknown fraction turns, and only while
// the ring is shown.
TEST(ImportReceptionRingTest, ClampsItsFractionAndTurnsOnlyWhileTheProgressIsUnknown) {
    ui::browser::ImportReceptionRing ring;
    const struct {
        std::optional<double> progress;
        double drawn;
    } rows[] = {{1.7, 1.0}, {-0.2, 0.0}, {std::nan(""), 0.0}, {0.25, 0.25}, {std::nullopt, 0.0}};
    for (const auto& row : rows) {
        ring.setProgress(row.progress);
        EXPECT_DOUBLE_EQ(ring.drawnFraction(), row.drawn) << (row.progress ? *row.progress : -1);
    }
    EXPECT_FALSE(ring.isSpinning());  // not shown
    ring.show();
    EXPECT_TRUE(ring.isSpinning());
    ring.setProgress(0.5);
    EXPECT_FALSE(ring.isSpinning());
    ring.setProgress(std::nullopt);
    EXPECT_TRUE(ring.isSpinning());
    ring.hide();
    EXPECT_FALSE(ring.isSpinning());
    // One full turn a second, from the top.
    for (const auto& [elapsed, angle] : std::vector<std::pair<int, int>>{{0, 0}, {250, 90}, {500, 180}, {999, 359}, {1000, 0}, {1750, 270}})
        EXPECT_EQ(ui::browser::ImportReceptionRing::arcAngle(elapsed), angle) << elapsed;
    // Reduce motion: the unknown progress stays still.
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    ring.show();
    EXPECT_FALSE(ring.isSpinning());
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
    ring.setProgress(std::nullopt);
    EXPECT_TRUE(ring.isSpinning());
    ring.hide();
}

// The ring's circle is 14 points across inside its 2-point padding, the pen centred on it; assistive tools
// never meet the ring, only what stands beside it.
TEST(ImportReceptionRingTest, DrawsAFourteenPointCircleAndStaysOutOfTheAccessibleTree) {
    QWidget row;
    auto* label = new QLabel("Receiving", &row);
    auto* ring = new ui::browser::ImportReceptionRing(&row);
    for (const std::optional<double> progress : {std::optional<double>(0.5), std::optional<double>()}) {
        ring->setProgress(progress);
        test::PaintedPaths paths(ring->size());
        ring->render(&paths);
        std::vector<QRectF> strokes;  // the track first, then the arc
        for (const auto& painted : paths.painted())
            if (painted.stroked) strokes.push_back(painted.path.boundingRect());
        ASSERT_EQ(strokes.size(), 2u) << progress.has_value();
        EXPECT_EQ(strokes.front(), QRectF(2, 2, 14, 14)) << progress.has_value();
    }
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(&row);
    ASSERT_TRUE(node);
    ASSERT_EQ(node->childCount(), 1);
    EXPECT_EQ(node->child(0)->object(), label);
    // Moved into another parent, it stays out of that one's tree too.
    QWidget other;
    ring->setParent(&other);
    QAccessibleInterface* otherNode = QAccessible::queryAccessibleInterface(&other);
    ASSERT_TRUE(otherNode);
    EXPECT_EQ(otherNode->childCount(), 0);
}

// The heart grows while hovered, eased out over 0.12 s with the standard ease-out curve in every setting
// (reduce motion included); its tooltip is the app's, and says what a press does while the accessible
// description says the state.
// A press on the heart while the previous change is still being written does nothing; once it is written the
// press toggles again.
TEST(QuickFavoriteButtonTest, APressWhileTheChangeIsPendingDoesNothing) {
    ui::browser::QuickFavoriteButton button;
    button.show();
    int pressed = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&button, &QAbstractButton::clicked, &listener, [&] { ++pressed; });
    const struct {
        bool favorite, pending;
        int presses;
    } rows[] = {{false, false, 1}, {true, true, 0}, {false, true, 0}, {true, false, 1}};
    for (const auto& row : rows) {
        pressed = 0;
        button.setState(row.favorite, row.pending);
        QTest::mouseClick(&button, Qt::LeftButton, Qt::NoModifier, button.rect().center());
        QTest::qWait(QApplication::doubleClickInterval() + 20);  // every row its own click
        EXPECT_EQ(pressed, row.presses) << row.favorite << row.pending;
    }
}

TEST(QuickFavoriteButtonTest, HoverEasesTheHeartLargerAndTheTooltipNamesThePress) {
    ui::browser::QuickFavoriteButton button;
    button.setState(true, false);
    EXPECT_EQ(ui::attachedTooltip(&button).toStdString(), L10n::localizedString("取消收藏", L10n::currentLanguageCode()));
    EXPECT_TRUE(button.toolTip().isEmpty());  // not Qt's own tooltip
    EXPECT_EQ(button.accessibleDescription().toStdString(), L10n::localizedString("已收藏", L10n::currentLanguageCode()));
    button.setState(false, true);
    EXPECT_EQ(ui::attachedTooltip(&button).toStdString(), L10n::localizedString("收藏", L10n::currentLanguageCode()));
    EXPECT_FALSE(button.isEnabled());
    button.setState(false, false);
    button.move(100, 100);
    button.show();
    QCursor::setPos(QPoint(900, 900));  // the pointer itself is elsewhere
    QTest::qWait(20);
    auto* animation = button.findChild<QVariantAnimation*>();
    ASSERT_TRUE(animation);
    // The ease-out Bézier (0, 0), (0.58, 1), its progress solved here from its control points.
    const auto easeOut = [](double t) {
        double low = 0, high = 1;
        for (int i = 0; i < 60; ++i) {
            const double s = (low + high) / 2;
            (3 * (1 - s) * s * s * 0.58 + s * s * s < t ? low : high) = s;
        }
        const double s = (low + high) / 2;
        return 3 * (1 - s) * s * s + s * s * s;
    };
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduce motion" : "full motion");
        ui::AccessibilityPrefs::shared().setReduceMotion(reduceMotion);
        for (const bool entering : {true, false}) {
            if (entering) {
                QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
                QApplication::sendEvent(&button, &enter);
            } else {
                QEvent leave(QEvent::Leave);
                QApplication::sendEvent(&button, &leave);
            }
            EXPECT_EQ(animation->duration(), 120);
            for (const double t : {0.1, 0.25, 0.5, 0.75})
                EXPECT_NEAR(animation->easingCurve().valueForProgress(t), easeOut(t), 0.01) << t;
            EXPECT_EQ(animation->state(), QAbstractAnimation::Running);
            EXPECT_TRUE(entering ? button.hoverProgress() < 1.0 : button.hoverProgress() > 0.0);  // eased, not at once
            EXPECT_TRUE(QTest::qWaitFor([&] { return button.hoverProgress() == (entering ? 1.0 : 0.0); }, 10'000))
                << button.hoverProgress();
        }
    }
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
}

// Shrinking stacks the items above the pointer, each further one 6 to the right and 6 higher, never smaller
// than 16 a side; an item without images shows its file's icon at half strength; restoring puts back exactly
// what was saved, for the items saved only.
TEST(BrowserDragPreviewsTest, ShrunkItemsStackAboveThePointerAndComeBackAsTheyWere) {
    QImage red(40, 30, QImage::Format_ARGB32_Premultiplied);
    red.fill(Qt::red);
    const QPointF pointer(200, 300);
    const std::vector<browser::BrowserDraggingItem> original = {
        {QRectF(150, 280, 80, 60), {{QRectF(0, 0, 80, 60), red}}, std::nullopt},
        {QRectF(190, 290, 20, 24), {{QRectF(0, 0, 20, 24), QImage()}}, QUrl::fromLocalFile("/tmp/report.pdf")},
    };
    struct Row {
        QRectF frame;  // after shrinking
    };
    const Row rows[] = {
        {QRectF(200 - 0.55 * 40, 300 - 30 - 12, 40, 30)},
        {QRectF(200 - 0.55 * 16 + 6, 300 - 16 - 12 - 6, 16, 16)},
    };
    browser::BrowserDragPreviews previews;
    previews.dragEntered(7);
    auto items = original;
    previews.updateDragPreviews(items, pointer, true);
    EXPECT_TRUE(previews.isTagPreviewAdjusted());
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].frame, rows[i].frame);
        ASSERT_EQ(items[i].components.size(), 1u);
        const QImage faded = items[i].components.front().image.convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(faded.size(), original[i].frame.size().toSize());  // drawn at its old size into the small frame
        int strongest = 0;
        for (int y = 0; y < faded.height(); ++y)
            for (int x = 0; x < faded.width(); ++x) strongest = std::max(strongest, qAlpha(faded.pixel(x, y)));
        EXPECT_GT(strongest, 60);   // something is drawn: the picture, or the icon when there is none
        EXPECT_LE(strongest, 130);  // at half strength
    }
    // A drag of the same number keeps its state; restoring brings back frames and images.
    previews.dragEntered(7);
    EXPECT_TRUE(previews.isTagPreviewAdjusted());
    const QPointF moved(260, 320);
    previews.updateDragPreviews(items, moved, false);
    EXPECT_FALSE(previews.isTagPreviewAdjusted());
    EXPECT_TRUE(previews.originalDragPreviews().empty());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].frame, original[i].frame.translated(moved - pointer)) << i;
        EXPECT_EQ(items[i].components.front().image, original[i].components.front().image) << i;
    }
    // Another drag forgets what the last one saved.
    previews.updateDragPreviews(items, pointer, true);
    previews.dragEntered(8);
    EXPECT_FALSE(previews.isTagPreviewAdjusted());
    EXPECT_TRUE(previews.originalDragPreviews().empty());
    EXPECT_EQ(previews.previewSequenceNumber(), std::optional<int>(8));
}

// The gap marker fills the frame it is given: an 80 × 150 gap gets a tall ellipse of glow, strongest in the
// middle and fading to nothing at the rim and outside it.
TEST(ReorderGapMarkerTest, AnEightyByHundredFiftyGapGetsATallEllipseOfGlow) {
    QImage image(120, 190, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        ui::browser::paintBrowserReorderGapMarker(painter, QRectF(20, 20, 80, 150), QColor(0, 120, 255));
    }
    const auto alpha = [&](int x, int y) { return qAlpha(image.pixel(x, y)); };
    // The centre is the strongest, at most 65 % (the blur takes a little off the peak).
    EXPECT_LE(alpha(60, 95), int(0.65 * 255) + 1);
    EXPECT_GT(alpha(60, 95), int(0.5 * 255));
    EXPECT_GT(alpha(60, 95), alpha(60, 70));
    EXPECT_GT(alpha(60, 95), alpha(50, 95));
    EXPECT_GT(alpha(60, 40), 0);                  // 20 below the top, on the long axis: still lit
    EXPECT_EQ(alpha(25, 40), 0);                  // the same height near the side: outside the ellipse
    EXPECT_GT(alpha(60, 40), alpha(30, 95) / 4);  // the long axis fades slower than the short one
    EXPECT_EQ(alpha(5, 5), 0);
    EXPECT_EQ(alpha(60, 185), 0);
    EXPECT_EQ(qBlue(image.pixel(60, 95)) > qRed(image.pixel(60, 95)), true);  // the accent colour
}

// A row's file icon is the desktop's icon of the extension, stretched to the row's box; an extension no type
// knows gets the generic file icon, as a file without an extension does.
TEST(SearchResultIconTest, StretchesTheIconToTheRowAndFallsBackToTheGenericIcon) {
    const auto painted = [](const std::string& extension, QSize size) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        ui::browser::SearchResultIcon::paint(painter, QRectF(QPointF(0, 0), QSizeF(size)), extension);
        painter.end();
        return image;
    };
    const auto inked = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 0;
        return count;
    };
    const QImage unknown = painted("zzqx", QSize(42, 42));
    ASSERT_GT(inked(unknown), 100);
    EXPECT_EQ(unknown, painted("", QSize(42, 42)));
    // Twice as high: twice the ink, not the same icon fitted in the middle.
    const double ratio = double(inked(painted("pdf", QSize(42, 84)))) / inked(painted("pdf", QSize(42, 42)));
    EXPECT_NEAR(ratio, 2.0, 0.2);
}

TEST(ReorderGapTest, MarkerAndShiftsBetweenNeighbours) {
    using files::reorderGap;
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"e1", "k1"}, {"e2", "k2"}, {"e3", "k3"}, {"e4", "k4"}, {"e5", "k5"}};
    const std::map<std::string, QRectF> grid = {{"e1", {0, 0, 160, 200}},   {"e2", {190, 0, 160, 200}},
                                                {"e3", {380, 0, 160, 200}}, {"e4", {0, 230, 160, 200}},
                                                {"e5", {190, 230, 160, 200}}};
    struct Case {
        std::string target;
        bool before;
        std::set<std::string> dragged;
        std::optional<QRectF> frame;
        std::map<std::string, int> shifts;
    };
    const std::vector<Case> cases = {
        {"e1", true, {}, QRectF(-52, 0, 80, 200), {{"e1", 20}}},                     // before the first tile
        {"e5", false, {}, QRectF(322, 230, 80, 200), {{"e5", -20}}},                 // after the last
        {"e3", false, {}, QRectF(-52, 230, 80, 200), {{"e3", -20}, {"e4", 20}}},     // at the start of the next row
        {"e2", true, {}, QRectF(135, 0, 80, 200), {{"e1", -20}, {"e2", 20}}},         // between two of a row
        {"e2", true, {"k2"}, std::nullopt, {}},                                       // the target is dragged
        {"e2", false, {"k3"}, QRectF(-52, 230, 80, 200), {{"e2", -20}, {"e4", 20}}},  // a dragged neighbour skipped
    };
    for (const auto& test : cases) {
        const auto gap = reorderGap(entries, test.dragged, grid, test.target, test.before, true);
        EXPECT_EQ(gap.frame, test.frame) << test.target << test.before;
        EXPECT_EQ(gap.shifts, test.shifts) << test.target << test.before;
    }
    // A neighbour never painted counts as missing; no target, no marker.
    auto partial = grid;
    partial.erase("e4");
    EXPECT_EQ(reorderGap(entries, {}, partial, std::string("e5"), true, true).frame, QRectF(138, 230, 80, 200));
    EXPECT_FALSE(reorderGap(entries, {}, grid, std::nullopt, true, true).frame);
    EXPECT_FALSE(reorderGap(entries, {}, grid, std::string("e9"), true, true).frame);
    // The list: a band 32 pt high, no shifts.
    const std::map<std::string, QRectF> list = {{"e1", {0, 0, 600, 41}}, {"e2", {0, 41, 600, 41}}};
    const std::vector<std::pair<std::string, std::string>> two = {{"e1", "k1"}, {"e2", "k2"}};
    EXPECT_EQ(reorderGap(two, {}, list, std::string("e1"), true, false).frame, QRectF(0, -24, 600, 32));
    EXPECT_EQ(reorderGap(two, {}, list, std::string("e2"), false, false).frame, QRectF(0, 74, 600, 32));
    EXPECT_EQ(reorderGap(two, {}, list, std::string("e2"), true, false).frame, QRectF(0, 25, 600, 32));
    EXPECT_TRUE(reorderGap(two, {}, list, std::string("e2"), true, false).shifts.empty());
    // Two neighbours of unlike frames: the band keeps to what they share; overlapping ones put it before the next.
    struct Pair {
        const char* what;
        QRectF previous, next;
        bool isGrid;
        QRectF frame;
    };
    const std::vector<Pair> pairs = {
        {"grid, one row, unlike heights", {0, 0, 160, 200}, {190, 10, 160, 180}, true, {135, 10, 80, 180}},
        {"grid, one row, overlapping", {0, 0, 200, 200}, {190, 0, 160, 200}, true, {138, 0, 80, 200}},
        {"list, unlike widths", {0, 0, 580, 41}, {10, 41, 600, 41}, false, {10, 25, 570, 32}},
        {"list, overlapping", {0, 0, 600, 50}, {0, 41, 600, 41}, false, {0, 17, 600, 32}},
    };
    for (const auto& p : pairs)
        EXPECT_EQ(reorderGap(two, {}, {{"e1", p.previous}, {"e2", p.next}}, std::string("e2"), true, p.isGrid).frame, p.frame)
            << p.what;
    // The glow drawn for a gap: taller in the grid, wider in the list, about the same centre.
    EXPECT_EQ(files::reorderGapMarkerRect(QRectF(100, 0, 80, 200), true), QRectF(100, -35, 80, 270));
    EXPECT_EQ(files::reorderGapMarkerRect(QRectF(0, 25, 600, 32), false), QRectF(-60, 25, 720, 32));
}

TEST(FilesPageActionsTest, CountBadgeText) {
    const std::vector<std::pair<int, QString>> cases = {{-1, ""}, {0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {250, "99+"}};
    for (const auto& [count, label] : cases) EXPECT_EQ(files::countBadgeText(count), label) << count;
}

TEST(FilesPageActionsTest, TagFlowWrapsRowsAndNeverShrinksAChip) {
    const std::vector<QSize> three(3, QSize(40, 28));
    EXPECT_EQ(files::flowSizeThatFits(three, 8, 100), QSize(100, 64));
    EXPECT_EQ(files::flowSizeThatFits(three, 8, std::nullopt), QSize(136, 28));
    EXPECT_EQ(files::flowPlacement(three, 8, QRect(10, 5, 100, 200)),
              (std::vector<QRect>{{10, 5, 40, 28}, {58, 5, 40, 28}, {10, 41, 40, 28}}));
    // A first chip wider than the row keeps the first row; the next starts a new one.
    const std::vector<QSize> wide = {{150, 28}, {40, 28}};
    EXPECT_EQ(files::flowSizeThatFits(wide, 8, 100), QSize(100, 64));
    EXPECT_EQ(files::flowPlacement(wide, 8, QRect(0, 0, 100, 200)),
              (std::vector<QRect>{{0, 0, 150, 28}, {0, 36, 40, 28}}));
    EXPECT_EQ(files::flowSizeThatFits({}, 8, 100), QSize(100, 0));
}

TEST(FilesPageValuesTest, ListHeaderFollowsTheSortField) {
    using F = FileBrowserSortField;
    struct Case {
        F field;
        bool showsLocation;
        std::optional<int> selected;
    };
    const std::vector<Case> cases = {
        {F::manual, false, std::nullopt}, {F::name, false, 0},         {F::kind, false, 1},
        {F::modifiedAt, false, 2},        {F::modifiedAt, true, std::nullopt}, {F::createdAt, false, std::nullopt},
        {F::size, false, 3},              {F::size, true, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(files::listHeaderSelectedIndex(c.field, c.showsLocation), c.selected) << int(c.field) << c.showsLocation;
    EXPECT_EQ(files::listHeaderSortableIndexes(false), (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(files::listHeaderSortableIndexes(true), (std::set<int>{0, 1, 3}));
    const std::vector<std::pair<int, std::optional<F>>> clicks = {
        {-1, std::nullopt}, {0, F::name}, {1, F::kind}, {2, F::modifiedAt}, {3, F::size}, {4, std::nullopt}};
    for (const auto& [index, field] : clicks) EXPECT_EQ(files::sortFieldForListHeaderIndex(index), field) << index;
}

// Only the title the list is sorted by shows the direction: an 8-point arrow 3 after the title, up while
// ascending and down while descending. No arrow when nothing is sorted by a title or when the sorted index
// names a title that cannot sort.
TEST(FileBrowserListHeaderTest, OnlyTheSortedSortableTitleShowsTheDirectionsArrow) {
    struct Row {
        const char* what;
        std::optional<int> selected;
        BrowserSortDirection direction;
        std::optional<bool> up;  // none: no arrow anywhere
    };
    const Row rows[] = {
        {"nothing sorted", std::nullopt, BrowserSortDirection::ascending, std::nullopt},
        {"a title that cannot sort", 2, BrowserSortDirection::descending, std::nullopt},
        {"the name, ascending", 0, BrowserSortDirection::ascending, true},
        {"the name, descending", 0, BrowserSortDirection::descending, false},
        {"the last column, descending", 3, BrowserSortDirection::descending, false},
        {"the first column, ascending", 1, BrowserSortDirection::ascending, true},
    };
    const std::vector<QString> columns{"Kind", "Location", "Size"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        browser::FileBrowserListHeader header;
        header.setColumns("Name", columns, {90, 120, 70}, {0, 1, 3}, row.selected, row.direction, 0, 0);
        header.resize(640, 28);
        header.layout()->activate();
        for (int index = 0; index <= int(columns.size()); ++index) {
            SCOPED_TRACE(index);
            QWidget* cell = header.cell(index);
            ASSERT_TRUE(cell);
            test::PaintedPaths paths(cell->size());
            cell->render(&paths);
            const bool sorted = row.up && row.selected == index;
            if (!sorted) {
                EXPECT_TRUE(paths.pictures().empty());
                continue;
            }
            ASSERT_EQ(paths.pictures().size(), 1u);
            const QRectF arrow = paths.pictures().front();
            EXPECT_EQ(arrow.size(), QSizeF(8, 8));
            EXPECT_EQ(arrow.center().y(), cell->height() / 2.0);
            const QString title = index == 0 ? QStringLiteral("Name") : columns[size_t(index - 1)];
            const double gap = arrow.left() - QFontMetrics(uiFont(11, QFont::DemiBold)).horizontalAdvance(title);
            EXPECT_GE(gap, 3);
            EXPECT_LE(gap, 4);
            // Which way it points: the head carries more ink than the tail.
            QImage image(cell->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            cell->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
            double top = 0, bottom = 0;
            const QRect box = arrow.toAlignedRect();
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    (y < box.center().y() + 0.5 ? top : bottom) += image.pixelColor(x, y).alphaF();
            EXPECT_GT(top, 0);
            EXPECT_EQ(top > bottom, *row.up) << top << " above the middle, " << bottom << " below";
        }
    }
}

// A title that cannot sort is drawn in the secondary colour of the look in force, also after a switch.
TEST(FileBrowserListHeaderTest, ATitleThatCannotSortFollowsTheAppearance) {
    browser::FileBrowserListHeader header;
    header.setColumns("Name", {"Kind", "Location", "Size"}, {90, 120, 70}, {0, 1, 3}, std::nullopt,
                      BrowserSortDirection::ascending, 0, 0);
    header.resize(640, 28);
    header.layout()->activate();
    QWidget* cell = header.cell(2);
    ASSERT_TRUE(cell);
    for (const auto look : {ThemeAppearance::light, ThemeAppearance::dark, ThemeAppearance::light}) {
        setCurrentAppearance(look);
        QImage image(cell->size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        cell->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        QColor ink(0, 0, 0, 0);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() > ink.alpha()) ink = image.pixelColor(x, y);
        const QColor expected = palette::secondaryText(look);
        ASSERT_GT(ink.alpha(), 0) << int(look);
        // The rendered ink carries its coverage in its channels.
        EXPECT_NEAR(ink.red() * 255.0 / ink.alpha(), expected.red(), 8) << int(look);
        EXPECT_NEAR(ink.blue() * 255.0 / ink.alpha(), expected.blue(), 8) << int(look);
    }
}

// The inline rename field: its background and its accent border lie on continuous corners of 6.
TEST(BrowserInlineRenameViewTest, TheFieldHasContinuousCorners) {
    browser::BrowserInlineRenameView rename;
    rename.begin("report", QString(), browser::BrowserInlineRenameView::listWidth, QPoint(0, 0));
    test::PaintedPaths paths(rename.size());
    rename.render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
    int fields = 0;
    for (const auto& p : paths.painted()) {
        if (!p.filled || p.fill != palette::controlBackground()) continue;
        ++fields;
        EXPECT_TRUE(test::PaintedPaths::sameOutline(p.path, continuousRoundedRect(p.path.boundingRect(), 6)));
    }
    EXPECT_EQ(fields, 1);
}

}  // namespace
}  // namespace tessaril::ui
