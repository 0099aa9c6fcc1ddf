// The Files page's first screen as the main area warms it: the page's order (folders first), the number of
// entries a screen of that size shows in list and grid view, the cap of 24, and folders using up places.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/browser/BrowserValues.hpp"
#include "ui/files/FilesPageValues.hpp"
#include "ui/files/FilesPrewarm.hpp"

namespace tessaril::ui {
namespace {

using browser::FilesViewMode;
using files::FilesPageState;

TEST(FilesPrewarm, TheFirstScreenInThePagesOrderUpToTwentyFour) {
    test::TempDir root{"files-prewarm"};
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    environment.set("TESSARIL_TEST_HOST", "1");
    AppShellState shell(nullptr, false);
    std::vector<VaultItem> items;
    for (int i = 29; i >= 0; --i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.pdf", i);
        VaultItem item;
        item.id = std::string("id-") + name;
        item.itemKind = "file";
        item.name = name;
        item.managedPath = std::string("inbox/") + name;
        items.push_back(item);
    }
    VaultItem elsewhere = items.front();
    elsewhere.id = "id-elsewhere";
    elsewhere.managedPath = "inbox/B/a.pdf";
    items.push_back(elsewhere);
    shell.items = items;
    shell.directoryPaths = std::vector<std::string>{"inbox", "inbox/A", "inbox/B"};
    shell.currentDirectory = "inbox";
    auto settings = std::make_shared<platform::SettingsStore>(root / "files.json");
    settings->set("filesSortField", std::string("name"));
    settings->set("filesSortDirection", std::string("ascending"));
    const int gridColumns = browserColumnCount(1180, FilesViewMode::grid);
    struct Row {
        const char* what;
        const char* mode;
        QRect frame;
        int entries;  // the places of the first screen, the two folders included
    };
    const Row rows[] = {
        {"list on 1280 x 800", "list", QRect(0, 0, 1280, 800), (800 - 220) / 41},
        {"grid on 1280 x 800", "grid", QRect(0, 0, 1280, 800), gridColumns * ((800 - 230) / 216)},
        {"a tall list stops at 24", "list", QRect(0, 0, 1280, 2000), 24},
        {"a tiny screen still shows one row", "list", QRect(0, 0, 400, 100), 1},
    };
    for (const auto& row : rows) {
        settings->set("filesViewMode", std::string(row.mode));
        const FilesPageState state(settings);
        const auto warmed = files::initialGalleryItems(shell, state, row.frame);
        const int fileCount = std::max(row.entries - 2, 0);
        ASSERT_EQ(static_cast<int>(warmed.size()), fileCount) << row.what;
        for (int i = 0; i < fileCount; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%02d.pdf", i);
            EXPECT_EQ(warmed[static_cast<std::size_t>(i)].name, name) << row.what << " at " << i;
        }
    }
    shell.teardown();
}

// The manual order: folders and files together by rank, an unranked entry last, equal ranks by path (not by
// the kind of entry or the item id).
TEST(FilesPrewarm, TheManualOrderRanksFoldersAndFilesTogetherWithTiesByPath) {
    const auto file = [](const char* id, const char* path) {
        VaultItem item;
        item.id = id;
        item.managedPath = path;
        return item;
    };
    // Item ids run against the paths, so a tie broken by id would show.
    const std::vector<VaultItem> items = {file("id-z", "inbox/a.pdf"), file("id-y", "inbox/b.pdf"),
                                          file("id-x", "inbox/c.pdf")};
    std::vector<const VaultItem*> pointers;
    for (const auto& item : items) pointers.push_back(&item);
    const std::vector<std::string> folders = {"inbox/m", "inbox/B"};
    struct Row {
        const char* what;
        std::map<std::string, double> ranks;
        std::vector<std::string> entries;
    };
    const Row rows[] = {
        {"no ranks: path order alone", {}, {"inbox/B", "inbox/a.pdf", "inbox/b.pdf", "inbox/c.pdf", "inbox/m"}},
        {"ranks first, the unranked after by path",
         {{"inbox/c.pdf", 1}, {"inbox/m", 2}},
         {"inbox/c.pdf", "inbox/m", "inbox/B", "inbox/a.pdf", "inbox/b.pdf"}},
        {"equal ranks of two files go by path",
         {{"inbox/b.pdf", 1}, {"inbox/a.pdf", 1}, {"inbox/c.pdf", 0}, {"inbox/m", 3}, {"inbox/B", 3}},
         {"inbox/c.pdf", "inbox/a.pdf", "inbox/b.pdf", "inbox/B", "inbox/m"}},
        {"a folder and a file of equal rank go by path",
         {{"inbox/m", 1}, {"inbox/c.pdf", 1}, {"inbox/a.pdf", 2}, {"inbox/b.pdf", 2}, {"inbox/B", 2}},
         {"inbox/c.pdf", "inbox/m", "inbox/B", "inbox/a.pdf", "inbox/b.pdf"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(files::manualPrewarmEntries(folders, pointers, row.ranks), row.entries) << row.what;
}

// Manual order chosen, no filter, and no store to read the order from: the first screen goes by path, folders
// using up their places among the files; the files' dates play no part.
TEST(FilesPrewarm, ManualOrderWithoutAStoreWarmsInPathOrder) {
    test::TempDir root{"files-prewarm-manual"};
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    environment.set("TESSARIL_TEST_HOST", "1");
    AppShellState shell(nullptr, false);
    std::vector<VaultItem> items;
    // Newest first would give d, c, b, a.
    const char* names[] = {"a.pdf", "b.pdf", "c.pdf", "d.pdf"};
    for (int i = 0; i < 4; ++i) {
        VaultItem item;
        item.id = std::string("id-") + names[i];
        item.itemKind = "file";
        item.name = names[i];
        item.managedPath = std::string("inbox/") + names[i];
        item.fileModifiedAt = EpochMilliseconds(1'000'000 + i * 1000);
        items.push_back(item);
    }
    shell.items = items;
    shell.directoryPaths = std::vector<std::string>{"inbox", "inbox/b1"};
    shell.currentDirectory = "inbox";
    auto settings = std::make_shared<platform::SettingsStore>(root / "files.json");
    settings->set("filesSortField", std::string("manual"));
    settings->set("filesSortDirection", std::string("ascending"));
    settings->set("filesViewMode", std::string("list"));
    const FilesPageState state(settings);
    ASSERT_EQ(state.sortField(), FileBrowserSortField::manual);
    struct Row {
        const char* what;
        int height;  // list rows of 41 below 220 points
        std::vector<std::string> names;
    };
    const Row rows[] = {
        {"the whole folder", 800, {"a.pdf", "b.pdf", "c.pdf", "d.pdf"}},
        {"three places: the folder takes the third", 220 + 3 * 41, {"a.pdf", "b.pdf"}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> warmed;
        for (const auto& item : files::initialGalleryItems(shell, state, QRect(0, 0, 1280, row.height)))
            warmed.push_back(item.name);
        EXPECT_EQ(warmed, row.names) << row.what;
    }
    shell.teardown();
}

}  // namespace
}  // namespace tessaril::ui
