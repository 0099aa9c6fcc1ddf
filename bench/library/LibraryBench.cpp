// Library benchmarks, run by hand (offscreen is enough):
//
//   QT_QPA_PLATFORM=offscreen build/bench/library/tessaril_library_bench [frames, default 400] [scroll|move] [rounds, default 6]
//
// 1. The Trash page with 10,000 entries: the time of one scroll step (scroll by 37 pixels and a synchronous
//    repaint) against a bare QListView of the same names in the same run, the two taking turns in blocks of
//    frames; p50/p95. The countdown timers armed while scrolling are counted against the visible cells.
// 2. Trashing a folder of 1,000 files: the shell's moveToTrash(paths, onTrashed, completion) end to end (the
//    store's move, the shell's clean-up of items, tabs and links, the new trash list) against
//    VaultStore::moveToTrash alone over an identical folder; the overhead of the shell in per cent.

#include <QApplication>
#include <QEventLoop>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>

#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "ui/trash/TrashPageView.hpp"
#include "vault/VaultStore.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace tessaril;

namespace {

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

struct Figures {
    double p50 = 0, p95 = 0, worst = 0;
};

Figures figures(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    return {at(0.5), at(0.95), samples.back()};
}

void scrollFrames(QListView& list, int count, std::vector<double>* samples) {
    auto* bar = list.verticalScrollBar();
    for (int frame = 0; frame < count; ++frame) {
        const auto start = Clock::now();
        const int next = bar->value() + 37;
        bar->setValue(next > bar->maximum() ? 0 : next);
        list.viewport()->repaint();
        QCoreApplication::processEvents();
        if (samples) samples->push_back(milliseconds(Clock::now() - start));
    }
}

void trashPageScrolling(int frames) {
    platform::FakeClock clock{platform::Clock::WallTime(std::chrono::system_clock::now())};
    AppShellState shell(nullptr, false);
    shell.libraryClock = &clock;
    std::vector<VaultTrashEntry> entries;
    QStringList names;
    const auto now = platform::roundedEpochMilliseconds(clock.now());
    for (int i = 0; i < 10'000; ++i) {
        VaultTrashEntry entry;
        entry.id = "entry-" + std::to_string(i);
        entry.name = "Scanned receipt " + std::to_string(i) + (i % 3 ? ".pdf" : ".jpg");
        entry.originalPath = "inbox/Receipts/" + entry.name;
        entry.trashedAt = now - i * 60'000;
        entry.purgeAfter = entry.trashedAt + 2'592'000'000;
        entries.push_back(entry);
        names << QString::fromStdString(entry.name);
    }
    shell.trashEntries = entries;
    trash::TrashPageState state;
    ui::TrashPageView page(shell, state);
    page.resize(1100, 760);
    page.show();
    auto* pageList = page.findChild<QListView*>("trash.list");
    QStringListModel model(names);
    QListView bare;
    bare.setModel(&model);
    bare.setUniformItemSizes(true);
    bare.resize(1100, 760);
    QTest::qWait(50);

    std::vector<double> pageSamples, bareSamples;
    int visibleCells = 0, maxArmed = 0;
    constexpr int block = 20, warm = 3;
    for (int done = 0; done < frames; done += block) {
        bare.hide();
        page.show();
        scrollFrames(*pageList, warm, nullptr);
        scrollFrames(*pageList, block, &pageSamples);
        // The page arms one single-shot timer for the next moment a visible countdown changes.
        int armed = 0;
        for (auto* timer : page.findChildren<QTimer*>())
            if (timer->isActive() && timer->isSingleShot()) ++armed;
        maxArmed = std::max(maxArmed, armed);
        visibleCells = pageList->viewport()->height() / 46 + 1;
        page.hide();
        bare.show();
        scrollFrames(bare, warm, nullptr);
        scrollFrames(bare, block, &bareSamples);
    }
    const auto a = figures(pageSamples), b = figures(bareSamples);
    std::printf("Trash page, 10,000 entries, %zu scroll frames each\n", pageSamples.size());
    std::printf("  page       p50 %.2f ms  p95 %.2f ms  worst %.2f ms\n", a.p50, a.p95, a.worst);
    std::printf("  QListView  p50 %.2f ms  p95 %.2f ms  worst %.2f ms\n", b.p50, b.p95, b.worst);
    std::printf("  countdown timers armed at most %d, visible cells about %d\n", maxArmed, visibleCells);
}

// Starts the work, handing it a callback that ends the wait, and runs the event loop until it is called.
void runUntil(const std::function<void(const std::function<void()>&)>& work) {
    QEventLoop loop;
    bool finished = false;
    QTimer::singleShot(600'000, &loop, &QEventLoop::quit);
    work([&] {
        finished = true;
        loop.quit();
    });
    if (!finished) loop.exec();
}

void makeFolder(const fs::path& folder, int files) {
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << "file " << i;
}

void trashingAFolder(const fs::path& root, int rounds) {
    auto store = std::make_shared<VaultStore>(root / "vault");
    AppShellState shell(nullptr, false);
    shell.store = store;
    shell.dragExportRootURL = store->filesURL();
    std::vector<double> shellTimes, idleTimes, storeTimes;
    for (int round = 0; round < rounds; ++round) {
        const auto a = "inbox/Shell-" + std::to_string(round);
        const auto b = "inbox/Store-" + std::to_string(round);
        makeFolder(store->filesURL() / a, 1000);
        makeFolder(store->filesURL() / b, 1000);
        store->reconcileWithFileSystem();
        shell.items = store->fetchAllItems();

        // The two take turns going first, so neither always runs in the other's wake (the store's own
        // follow-up writes, a cold page cache).
        const auto storeAlone = [&] {
            const auto start = Clock::now();
            store->moveToTrash({b});
            storeTimes.push_back(milliseconds(Clock::now() - start));
        };
        // Waited on in a real event loop: QTest::qWaitFor sleeps 10 ms between its looks, which would add up
        // to that much to every hop the move makes to the main thread.
        const auto throughShell = [&] {
            const auto start = Clock::now();
            runUntil([&](const std::function<void()>& finish) {
                shell.moveToTrash({a}, [](std::vector<std::string>) {},
                                  [finish](std::set<std::string>, std::exception_ptr) { finish(); });
            });
            shellTimes.push_back(milliseconds(Clock::now() - start));
            // The follow-up work the move starts (importance, organisation reload) runs after the completion.
            runUntil([&](const std::function<void()>& finish) { shell.whenLibraryIdle(finish); });
            idleTimes.push_back(milliseconds(Clock::now() - start));
        };
        if (round % 2 == 0) {
            storeAlone();
            throughShell();
        } else {
            throughShell();
            storeAlone();
        }
    }
    const auto a = figures(shellTimes), b = figures(storeTimes), c = figures(idleTimes);
    std::printf("Trashing a folder of 1,000 files, %d rounds each\n", rounds);
    std::printf("  shell moveToTrash  median %.1f ms to its completion, %.1f ms until the library is idle\n", a.p50, c.p50);
    std::printf("  VaultStore alone   median %.1f ms\n", b.p50);
    std::printf("  shell overhead %.1f %%\n", b.p50 > 0 ? (a.p50 - b.p50) / b.p50 * 100 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const int frames = argc > 1 ? std::max(20, std::atoi(argv[1])) : 400;
    const auto root = fs::temp_directory_path() / ("tessaril-library-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("TESSARIL_TEST_HOST", "1", 1);
    const std::string only = argc > 2 ? argv[2] : "";
    if (only != "move") trashPageScrolling(frames);
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 6;
    if (only != "scroll") trashingAFolder(root, rounds);
    fs::remove_all(root);
    return 0;
}
