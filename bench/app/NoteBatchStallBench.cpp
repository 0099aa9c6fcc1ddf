// The GUI thread while batches of new notes arrive in a large vault, run by hand:
//
//   tessaril_note_batch_stall_bench [items, default 100000] [notes per batch, default 200] [batches, default 3]
//       [work folder] [links|files, default links]
//
// The first run in a work folder creates the vault (text files, 25 a folder, then one reconciliation, not
// timed); later runs reuse it. The app's window is built as app/main.cpp builds it (it opens on the Links
// page, or on the Files page with "files") over that vault. Each batch writes its notes into a new folder under files/inbox; timed from the
// first write: until the shell lists them, and the longest stall of the GUI thread (the largest gap between
// ticks of a 1 ms timer) until 3 s after they are listed. Target: no stall over 50 ms.
//
// Figures (RelWithDebInfo, offscreen, Links page, 200 notes a batch, a vault of 100,000 notes grown to about
// 112,000 by earlier runs, a shared 15-core machine at load 26 to 30):
//   before (the shell built a map of every item on the main thread after each change, copied it into the
//   refresh and published the whole fresh list as a copy; the tag panel copied the list):
//     longest stall per batch 605, 444, 566 ms
//   after (the refresh compares on a worker against a digest of the published list and moves the unchanged
//   records over; old lists are freed on a worker; the tag panel counts over ids):
//     longest stall per batch 85, 65, 58 ms
//   What is left on the main thread, by samples: moving the ~110,000 records into the new list (about a
//   fifth), the tag panel's count over every item id (about a sixth) and the organisation reload's own pass.
// Later (same settings, a vault of about 100,600 to 104,800 notes, load 5 to 23):
//   before (as above): 93.6, 59.2, 53.1 ms at load 19; 61.2, 46.7, 60.4 ms at load 5
//   the Links page hands its scene only the changed items and the tag panel counts over tagged items:
//     71.0, 66.6, 82.1 ms at load 22 (by samples, the move of every record into the new list was then
//     about 43 ms a batch)
//   the refresh publishes the worker's list as it is, telling observers which records changed:
//     16.9, 16.9, 14.3 ms at load 20; 11.7, 11.7, 11.8 ms at load 12; Files page 11.6, 11.8, 11.2 ms

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/ApplicationDelegate.hpp"
#include "app/MainWindow.hpp"
#include "app/shell/AppShellState.hpp"
#include "vault/VaultStore.hpp"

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

void prepareVault(const fs::path& vaultRoot, int count) {
    const fs::path marker = vaultRoot / (".tessaril/bench-notes-" + std::to_string(count));
    if (fs::exists(marker)) return;
    const auto start = Clock::now();
    {
        tessaril::VaultStore store(vaultRoot);
        for (int index = 0; index < count; ++index) {
            const fs::path folder = store.filesURL() / "inbox" / "bench" / ("g" + std::to_string(index / 1000)) /
                                    ("f" + std::to_string(index / 25));
            if (index % 25 == 0) fs::create_directories(folder);
            std::ofstream(folder / ("note-" + std::to_string(index) + ".md")) << "# Note " << index << "\n\nbench words\n";
        }
        store.reconcileWithFileSystem();
    }
    std::ofstream(marker) << "ready\n";
    std::printf("created %d notes in %.1f s\n", count, secondsSince(start));
}

// The largest gap between the ticks of a 1 ms timer on the GUI thread.
struct Stalls {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    Stalls() {
        timer.setInterval(1);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
    }
    void start() {
        clock.start();
        last = 0;
        longest = 0;
        timer.start();
    }
    void stop() {
        longest = std::max(longest, clock.nsecsElapsed() - last);
        timer.stop();
    }
    double longestMs() const { return static_cast<double>(longest) / 1e6; }
};

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int perBatch = argc > 2 ? std::atoi(argv[2]) : 200;
    const int batches = argc > 3 ? std::atoi(argv[3]) : 3;
    const fs::path work = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / "tessaril-note-batch-bench";
    const bool onFiles = argc > 5 && std::string(argv[5]) == "files";
    for (const char* folder : {"data", "config", "cache", "runtime"}) fs::create_directories(work / folder);
    fs::permissions(work / "runtime", fs::perms::owner_all);
    setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (work / "runtime").c_str(), 1);
    setenv("TESSARIL_TEST_HOST", "1", 1);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    const fs::path vaultRoot = work / "data/Tessaril";
    prepareVault(vaultRoot, count);
    // Each run's batches get folders of their own (the vault grows by them).
    const std::string runName = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());

    QApplication application(argc, argv);
    tessaril::AppShellState shell;
    tessaril::TessarilApplicationDelegate delegate;
    delegate.setShellState(&shell);
    tessaril::MainWindow window;
    window.bind(shell, delegate);
    window.resize(1440, 900);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    QTest::qWaitFor([&] { return shell.store != nullptr && shell.maintenanceFinished; }, 900'000);
    QTest::qWaitFor([&] { return static_cast<int>(shell.items().size()) >= count; }, 900'000);
    if (onFiles) shell.selectedPage = tessaril::AppPageID::files;
    QTest::qWait(5000);
    std::printf("%zu items listed, %s page, %s\n", shell.items().size(), onFiles ? "Files" : "Links", load().c_str());

    std::vector<double> stalls;
    for (int batch = 0; batch < batches; ++batch) {
        const std::size_t before = shell.items().size();
        const fs::path folder = shell.store->filesURL() / "inbox" / ("batch-" + runName + "-" + std::to_string(batch));
        Stalls probe;
        probe.start();
        const auto start = Clock::now();
        fs::create_directories(folder);
        for (int index = 0; index < perBatch; ++index)
            std::ofstream(folder / ("new-" + std::to_string(index) + ".md")) << "# New " << index << "\n\nfresh words\n";
        const bool listed = QTest::qWaitFor([&] { return shell.items().size() >= before + perBatch; }, 120'000);
        const double seconds = secondsSince(start);
        QTest::qWait(3000);
        probe.stop();
        stalls.push_back(probe.longestMs());
        std::printf("batch %d: %d notes %s after %.2f s; longest GUI-thread stall %.1f ms; %s\n", batch, perBatch,
                    listed ? "listed" : "NOT listed", seconds, probe.longestMs(), load().c_str());
    }
    std::printf("worst stall over %d batches of %d notes at %d items: %.1f ms (target 50 ms)\n", batches, perBatch, count,
                *std::max_element(stalls.begin(), stalls.end()));
    shell.teardown();
    return 0;
}
