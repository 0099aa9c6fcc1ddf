// Start-up figures of the app over a large vault: the time to the first window, to the end of the start-up
// maintenance and to the first full item list, beside what the machine needs for the same data in the same
// run: `find` over the file tree and a bare SQLite scan of every column of the item rows.
//
//   tessaril_shell_startup_bench [items, default 100000] [folders, default 4000] [work folder] [--cold] [--notes]
//
// The first run in a work folder creates the vault (files spread over the folders below files/inbox/bench,
// forty folders to a group, then one reconciliation, timed apart as the first reconciliation); later runs
// over the same folder reuse it. With --cold the page cache is dropped (as root) before each baseline and
// before the start; the line says when that was refused. Run it under `taskset -c 13,14` for two cores.
// Two more lines time the summary backlog's walk of the whole vault through the store, as every start runs
// it, with or without the summary model installed: once beside the app's own start-up walk, then alone.
// With --notes the items are Markdown notes, parsed as they are recorded, so the backlog has every item to
// examine. Every line ends with the process's resident size and its peak.
//
// Figures on the shared build machine (load about 40), two cores, 100,000 notes, warm: the walk sorted every
// remaining item for each page before the backlog index, 353.9 s for 1,001 pages (the app's own start-up walk
// running beside it); reading each page from the index after the last one, 7.4 s. The same vault on a quiet
// machine (load 3), two cores: one read per item, 4.23 s alone and 9.42 s beside the app's walk; one read for
// each page's items, 3.08 s and 6.80 s. Start-up itself: item list 3.0 s, maintenance done 9.3 s (quiet: 1.6 s
// and 1.5 s), RSS 317 MB, 323 MB
// after the walk (the old code's process: 308 MB during its walks, peak 319 MB).

#include <QApplication>
#include <QTest>

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/ApplicationDelegate.hpp"
#include "app/MainWindow.hpp"
#include "app/shell/AppShellState.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sqlite/Database.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string load() {
    double averages[3] = {0, 0, 0};
    if (getloadavg(averages, 3) != 3) return "load ?";
    char text[64];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", averages[0], averages[1], averages[2]);
    return text;
}

// "RSS <now> MB, peak <high-water mark> MB" of this process.
std::string memory() {
    std::ifstream status("/proc/self/status");
    long rss = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
    }
    char text[64];
    std::snprintf(text, sizeof text, "RSS %ld MB, peak %ld MB", rss / 1024, peak / 1024);
    return text;
}

// Drops the page cache; false when the system refuses (not root, or a container without the right).
bool dropCaches() {
    ::sync();
    std::ofstream control("/proc/sys/vm/drop_caches");
    if (!control) return false;
    control << "3\n";
    control.flush();
    return static_cast<bool>(control);
}

std::string fileName(const fs::path& vaultRoot, int count, int folders, bool notes) {
    return (vaultRoot / (".tessaril/bench-items-" + std::to_string(count) + "-" + std::to_string(folders) +
                         (notes ? "-notes" : "")))
        .string();
}

void prepareVault(const fs::path& vaultRoot, int count, int folders, bool notes) {
    if (fs::exists(fileName(vaultRoot, count, folders, notes))) return;
    const auto start = Clock::now();
    {
        if (notes) tessaril::VaultStore::installNoteParser();
        tessaril::VaultStore store(vaultRoot);
        const int perFolder = std::max(1, (count + folders - 1) / folders);
        for (int index = 0; index < count; ++index) {
            const int folder = index / perFolder;
            const fs::path path =
                store.filesURL() / "inbox" / "bench" / ("g" + std::to_string(folder / 40)) / ("f" + std::to_string(folder));
            if (index % perFolder == 0) fs::create_directories(path);
            std::ofstream(path / ("note-" + std::to_string(index) + (notes ? ".md" : ".txt"))) << "bench item " << index << "\n";
        }
        std::printf("wrote %d files in %d folders in %.1f s\n", count, folders, secondsSince(start));
        const auto reconcile = Clock::now();
        const auto changes = store.reconcileWithFileSystem();
        std::printf("first reconciliation of %d new files (rows, markers, jobs): %.1f s, %lld changes, %s\n", count,
                    secondsSince(reconcile), static_cast<long long>(changes), load().c_str());
    }
    std::ofstream(fileName(vaultRoot, count, folders, notes)) << "ready\n";
}

// `find <root> -type f`, its output thrown away.
double timeFind(const fs::path& root) {
    const auto start = Clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string rootText = root.string();
    std::vector<char*> arguments{const_cast<char*>("find"), rootText.data(), const_cast<char*>("-type"),
                                 const_cast<char*>("f"), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "find", &actions, nullptr, arguments.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(child, &status, 0);
    return secondsSince(start);
}

// Every column of every item row read as text, as the sqlite3 shell would print it.
double timeBareScan(const fs::path& database, long long& rows) {
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    rows = 0;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT * FROM items", -1, &statement, nullptr) == SQLITE_OK) {
        const int columns = sqlite3_column_count(statement);
        std::size_t bytes = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            ++rows;
            for (int column = 0; column < columns; ++column) {
                const unsigned char* text = sqlite3_column_text(statement, column);
                if (text != nullptr) bytes += std::strlen(reinterpret_cast<const char*>(text));
            }
        }
        if (bytes == 0) rows = -rows;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    bool cold = false;
    bool notes = false;
    std::vector<std::string> positional;
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--cold") == 0) cold = true;
        else if (std::strcmp(argv[index], "--notes") == 0) notes = true;
        else positional.emplace_back(argv[index]);
    }
    const int count = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 100'000;
    const int folders = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 4'000;
    fs::path work = positional.size() > 2 ? fs::path(positional[2]) : fs::temp_directory_path() / "tessaril-shell-bench";
    fs::create_directories(work / "data");
    fs::create_directories(work / "config");
    fs::create_directories(work / "cache");
    fs::create_directories(work / "runtime");
    fs::permissions(work / "runtime", fs::perms::owner_all);
    setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (work / "runtime").c_str(), 1);
    setenv("TESSARIL_TEST_HOST", "1", 1);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    const fs::path vaultRoot = work / "data/Tessaril";
    prepareVault(vaultRoot, count, folders, notes);

    bool dropped = true;
    if (cold) dropped = dropCaches();
    const double find = timeFind(vaultRoot / "files");
    if (cold) dropped = dropCaches() && dropped;
    long long rows = 0;
    const double scan = timeBareScan(vaultRoot / ".tessaril/index.sqlite", rows);
    if (cold) dropped = dropCaches() && dropped;
    const std::string loadAtStart = load();

    const auto start = Clock::now();
    QApplication application(argc, argv);
    tessaril::AppShellState shell;  // opens the default vault in the background
    tessaril::TessarilApplicationDelegate delegate;
    delegate.setShellState(&shell);
    tessaril::MainWindow window;
    window.bind(shell, delegate);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    const double firstWindow = secondsSince(start);
    QTest::qWaitFor([&] { return shell.store != nullptr; }, 600'000);
    const double vaultOpen = secondsSince(start);
    double itemsLoaded = 0;
    double maintenance = 0;
    QTest::qWaitFor(
        [&] {
            if (itemsLoaded == 0 && static_cast<int>(shell.items().size()) >= count) itemsLoaded = secondsSince(start);
            if (maintenance == 0 && shell.maintenanceFinished) maintenance = secondsSince(start);
            return itemsLoaded > 0 && maintenance > 0;
        },
        600'000);
    std::printf("%s, %d items, %d folders, %s: find %.3f s, bare sqlite3 scan %.3f s (%lld rows), find + scan %.3f s;"
                " ours: first window %.3f s, vault open %.3f s, item list %.3f s (%zu items), maintenance done %.3f s;"
                " item list / (find + scan) = %.2f%s; %s\n",
                cold ? "cold" : "warm", count, folders, loadAtStart.c_str(), find, scan, rows, find + scan, firstWindow,
                vaultOpen, itemsLoaded, shell.items().size(), maintenance, itemsLoaded / (find + scan),
                cold && !dropped ? " (dropping the page cache was refused: figures are warm)" : "", memory().c_str());
    std::fflush(stdout);
    // The summary backlog over the same vault, as a start with the summary model installed walks it (pages of
    // 100 in identifier order). Only items with parsed text are examined: use --notes for a vault of them.
    // The first walk runs beside the app's own start-up walk (the store takes one at a time); the second one
    // comes after both and is what a start costs.
    for (const char* when : {"beside the app's own", "alone"}) {
        const auto walkStart = Clock::now();
        std::optional<std::string> cursor;
        std::size_t examined = 0;
        int pages = 0;
        for (;;) {
            const auto page = shell.store->enqueueMissingSummaries(cursor, 100, "en-US");
            ++pages;
            examined += page.size();
            if (page.size() < 100) break;
            cursor = page.back();
        }
        const double walk = secondsSince(walkStart);
        std::printf("summary backlog (%s): %zu items examined in %d pages, %.3f s; %s\n", when, examined, pages,
                    walk, memory().c_str());
        std::fflush(stdout);
    }
    shell.teardown();
    return 0;
}
