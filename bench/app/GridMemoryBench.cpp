// Memory of the app over a large vault: resident size after start-up and after scrolling the Files grid
// from top to bottom over one folder of every item, with pictures among them, and the thumbnail memory
// caches' own sizes against their limits.
//
//   QT_QPA_PLATFORM=offscreen tessaril_grid_memory_bench [item count, default 100000] [work folder]
//
// One item in 20 is a small PNG (so the grid asks for thumbnails); the rest are short text files. The first run
// in a work folder writes and reconciles the files (not measured); later runs reuse them. The grid moves
// one screen at a time and lets the events of each step run (pictures arriving, the caches evicting).
//
// 100,000 items, offscreen, 1440 x 900, machine load 60-100 (figures move by ~100 MiB between runs at that load):
// the Files page's listing held three arrays of the folder's items (its input, the sorted files, the entries)
// and built a fourth at every refresh; it now holds one. Files page shown: heap in use 328-355 -> 303 MiB,
// large-block mappings 159-164 -> 90 MiB, VmRSS 676-682 -> 530 MiB. After scrolling all 4,356 screens: VmRSS
// 973-1,135 -> 831-1,045 MiB; what stays is the three picture caches at their limits (127 + 63 + 44 MiB), the
// shell's own item list (~45 MiB), and the text recognition that reads the pictures meanwhile (~145 MiB).

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTest>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/ApplicationDelegate.hpp"
#include "app/MainWindow.hpp"
#include "app/shell/AppShellState.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/window/AppShellView.hpp"
#include "vault/VaultStore.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kFolder = "inbox/all";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// VmRSS and VmHWM of this process, in MiB.
std::pair<double, double> residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    double rss = 0, hwm = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024.0;
    }
    return {rss, hwm};
}

// The heaps' arenas as malloc_info lists them.
int arenaCount() {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    if (!stream) return -1;
    malloc_info(0, stream);
    std::fclose(stream);
    int count = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")); ++at) ++count;
    std::free(text);
    return count;
}

void printMemory(const char* moment) {
    const auto [rss, hwm] = residentMiB();
    // In use and free-but-kept heap bytes separate what is alive from what the allocator holds on to.
    const struct mallinfo2 heap = mallinfo2();
    std::printf("%-28s VmRSS %7.1f MiB  VmHWM %7.1f MiB  heap in use %7.1f MiB, free %7.1f MiB, mapped %6.1f MiB,"
                " %d arenas\n",
                moment, rss, hwm, double(heap.uordblks) / 1048576.0, double(heap.fordblks) / 1048576.0,
                double(heap.hblkhd) / 1048576.0, arenaCount());
}

void printCache(const char* name, tessaril::thumbnails::ThumbnailMemoryCache& cache) {
    std::printf("  %-8s cache: %5lld entries (limit %5lld), %7.1f MiB (limit %6.1f MiB)\n", name,
                static_cast<long long>(cache.count()), static_cast<long long>(cache.countLimit()),
                double(cache.totalCost()) / 1048576.0, double(cache.costLimit()) / 1048576.0);
}

void prepareVault(const fs::path& vaultRoot, int count) {
    const fs::path marker = vaultRoot / (".tessaril/grid-bench-items-" + std::to_string(count));
    if (fs::exists(marker)) return;
    const auto start = Clock::now();
    tessaril::VaultStore store(vaultRoot);
    const fs::path folder = store.filesURL() / kFolder;
    fs::create_directories(folder);
    for (int index = 0; index < count; ++index) {
        if (index % 20 == 0) {
            QImage picture(320, 240, QImage::Format_RGB32);
            picture.fill(QColor::fromHsv(index * 7 % 360, 140, 210));
            QPainter painter(&picture);
            painter.fillRect(40 + index % 200, 40, 80, 120, Qt::white);
            painter.end();
            picture.save(QString::fromStdString((folder / ("picture-" + std::to_string(index) + ".png")).string()));
        } else {
            std::ofstream(folder / ("note-" + std::to_string(index) + ".txt")) << "Note " << index << "\nbench\n";
        }
    }
    std::printf("wrote %d files in %.1f s\n", count, secondsSince(start));
    const auto reconcile = Clock::now();
    store.reconcileWithFileSystem();
    std::printf("first reconciliation: %.1f s\n", secondsSince(reconcile));
    std::ofstream(marker) << "ready\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tessaril-grid-memory-bench";
    for (const auto& [name, folder] : {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "data"},
                                       std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                       std::pair{"XDG_RUNTIME_DIR", "runtime"}}) {
        fs::create_directories(work / folder);
        fs::permissions(work / folder, fs::perms::owner_all);
        setenv(name, (work / folder).c_str(), 1);
    }
    setenv("TESSARIL_TEST_HOST", "1", 1);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    prepareVault(work / "data/Tessaril", count);

    QApplication application(argc, argv);
    const auto start = Clock::now();
    tessaril::AppShellState shell;
    tessaril::TessarilApplicationDelegate delegate;
    delegate.setShellState(&shell);
    tessaril::MainWindow window;
    window.bind(shell, delegate);
    tessaril::ui::files::registerFilesPage();
    window.setRootView(new tessaril::ui::AppShellView(shell));
    window.resize(1440, 900);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) || !QTest::qWaitFor([&] { return shell.maintenanceFinished; }, 900'000) ||
        !QTest::qWaitFor([&] { return static_cast<int>(shell.items().size()) >= count; }, 900'000)) {
        std::fprintf(stderr, "the vault did not open with %d items\n", count);
        return 1;
    }
    // The app hands its freed heap back a quiet moment after start-up's work (platform/HeapTrim.hpp).
    QTest::qWait(5000);
    std::printf("started in %.1f s with %zu items\n", secondsSince(start), shell.items().size());
    printMemory("after start");

    shell.showPage(tessaril::AppPageID::files);
    shell.openDirectory(kFolder);
    auto* browser = window.findChild<tessaril::ui::browser::VirtualFileBrowser*>("files.browser");
    if (!browser) {
        std::fprintf(stderr, "no Files grid found\n");
        return 1;
    }
    // Filled once the folder's entries are laid out: far more rows than a screen.
    if (!QTest::qWaitFor([&] { return browser->verticalScrollBar()->maximum() > 100 * browser->viewport()->height(); },
                         300'000)) {
        std::fprintf(stderr, "the Files grid did not fill\n");
        return 1;
    }
    QTest::qWait(5000);
    printMemory("Files page shown");

    const auto scroll = Clock::now();
    QScrollBar* bar = browser->verticalScrollBar();
    const int step = std::max(1, browser->viewport()->height());
    int steps = 0;
    for (int value = 0; value <= bar->maximum(); value += step, ++steps) {
        bar->setValue(value);
        QTest::qWait(10);
    }
    std::printf("scrolled %d screens (%d columns, %d px) in %.1f s\n", steps, browser->columnCount(), bar->maximum(),
                secondsSince(scroll));
    QTest::qWait(5000);  // pictures still on their way, then the quiet moment's trim
    printMemory("after scrolling the grid");
    printCache("items", tessaril::thumbnails::ThumbnailMemoryCache::shared());
    printCache("gallery", tessaril::thumbnails::GalleryThumbnailMemoryCache::shared());
    printCache("graph", tessaril::thumbnails::GraphThumbnailMemoryCache::shared().cache());
    malloc_trim(0);
    printMemory("after malloc_trim");
    shell.teardown();
    return 0;
}
