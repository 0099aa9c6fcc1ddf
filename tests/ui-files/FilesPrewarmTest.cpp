// The Files page's first screen as the main area warms it: the page's order (folders first), the number of
// entries a screen of that size shows in list and grid view, the cap of 24, and folders using up places.

#include <gtest/gtest.h>

#include <cstdio>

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

}  // namespace
}  // namespace tessaril::ui
