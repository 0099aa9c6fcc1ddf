// First paint of the overview page on a 100,000-item vault, run by hand:
//
//   QT_QPA_PLATFORM=offscreen build/bench/ui-overview/tessaril_overview_first_paint_bench [items, default 100000]
//       [work folder, default a fresh temporary one]
//
// The first run in a work folder creates the vault (text files, 500 a folder, then one reconciliation, not
// timed); later runs reuse it. Timed, best of five: the store reads that fill what the page shows (all items,
// the folders, the tags with their use, the links), then the page's first paint over that state: building the
// page (tiles, tag sort, task cards, usage cards, model cards), showing it and painting it once. The target is
// a first paint of at most 200 ms, printed beside the reads.

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/shell/AppShellState.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/overview/AnalyticsPageView.hpp"
#include "vault/VaultStore.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void prepareVault(const fs::path& root, int count) {
    const fs::path marker = root / (".tessaril/overview-bench-items-" + std::to_string(count));
    if (fs::exists(marker)) return;
    tessaril::VaultStore store(root);
    for (int index = 0; index < count; ++index) {
        const fs::path folder = store.filesURL() / "bench" / std::to_string(index / 500);
        if (index % 500 == 0) fs::create_directories(folder);
        std::ofstream(folder / ("item-" + std::to_string(index) + ".txt")) << std::string(index % 977 + 1, 'x');
    }
    store.reconcileWithFileSystem();
    for (int tag = 0; tag < 200; ++tag) store.createTag("tag " + std::to_string(tag));
    std::ofstream(marker) << "ready\n";
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100'000;
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tessaril-overview-bench";
    for (const char* folder : {"data", "config", "cache", "runtime"}) fs::create_directories(work / folder);
    fs::permissions(work / "runtime", fs::perms::owner_all);
    setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (work / "runtime").c_str(), 1);
    setenv("TESSARIL_TEST_HOST", "1", 1);
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    const fs::path root = work / "data/Tessaril";
    prepareVault(root, count);
    auto store = std::make_shared<tessaril::VaultStore>(root);

    tessaril::AppShellState shell(nullptr, false);
    shell.store = store;
    double reads = 1e9, paint = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        auto items = store->fetchAllItems();
        auto folders = store->fetchDirectoryPaths();
        auto tags = store->fetchTagsWithUsage();
        auto links = store->fetchLinks();
        reads = std::min(reads, millisecondsSince(start));
        shell.items = std::move(items);
        shell.directoryPaths = std::move(folders);
        shell.allTags = std::move(tags);
        shell.allLinks = std::move(links);
        shell.refreshVaultSummary();
        QApplication::processEvents();

        const auto first = Clock::now();
        tessaril::ui::AnalyticsPageView page(shell);
        page.resize(1280, 900);
        page.show();
        page.repaint();
        paint = std::min(paint, millisecondsSince(first));
    }
    std::printf("overview on %zu items: store reads %.1f ms, first paint %.1f ms (target <= 200 ms)\n",
                shell.items().size(), reads, paint);
    return 0;
}
