// Start-up figures of the app over a large vault: the time to the first window, to the end of the start-up
// maintenance and to the first full item list.
//
//   tessaril_shell_startup_bench [item count, default 50000] [work folder, default a fresh temporary one]
//
// The first run in a work folder creates the vault (files in files/inbox/bench/<folder>/, then one
// reconciliation, not timed as start-up); later runs over the same folder reuse it.

#include <QApplication>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/ApplicationDelegate.hpp"
#include "app/MainWindow.hpp"
#include "app/shell/AppShellState.hpp"
#include "vault/VaultStore.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void prepareVault(const fs::path& vaultRoot, int count) {
    if (fs::exists(vaultRoot / (".tessaril/bench-items-" + std::to_string(count)))) return;
    const auto start = Clock::now();
    {
        tessaril::VaultStore store(vaultRoot);
        for (int index = 0; index < count; ++index) {
            const fs::path folder = store.filesURL() / "inbox" / "bench" / std::to_string(index / 500);
            if (index % 500 == 0) fs::create_directories(folder);
            std::ofstream(folder / ("note-" + std::to_string(index) + ".txt")) << "bench item " << index << "\n";
        }
        std::printf("wrote %d files in %.1f s\n", count, secondsSince(start));
        const auto reconcile = Clock::now();
        store.reconcileWithFileSystem();
        std::printf("first reconciliation of %d files: %.1f s\n", count, secondsSince(reconcile));
    }
    std::ofstream(vaultRoot / (".tessaril/bench-items-" + std::to_string(count))) << "ready\n";
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 50'000;
    fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tessaril-shell-bench";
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

    prepareVault(work / "data/Tessaril", count);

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
    QTest::qWaitFor([&] { return shell.maintenanceFinished; }, 600'000);
    const double maintenance = secondsSince(start);
    QTest::qWaitFor([&] { return static_cast<int>(shell.items().size()) >= count; }, 600'000);
    const double itemsLoaded = secondsSince(start);
    std::printf("items %d: first window %.3f s, vault open %.3f s, maintenance done %.3f s, item list %.3f s (%zu items)\n",
                count, firstWindow, vaultOpen, maintenance, itemsLoaded, shell.items().size());
    shell.teardown();
    return 0;
}
