// The Files page itself over a real vault store of 100,000 items, offscreen, run by hand:
//
//   QT_QPA_PLATFORM=offscreen build/bench/files/tessaril_files_page_bench [frames, default 400]
//
// The vault holds two folders, "inbox/eighty" with 80,000 files and "inbox/twenty" with 20,000 (rows written
// straight into the store; the files themselves are absent, so cells show file icons, and the thumbnail
// loads they start find nothing). The bench
// - opens the page on "inbox/eighty" and scrolls it frame by frame, 37 pixels a step, rendering the whole page
//   into an image at every step: p50, p95 and p99 of the step;
// - switches the shell to "inbox/twenty" and measures the time from the switch to the first rendered frame
//   whose cells belong to that folder, five times (back to "inbox/eighty" in between): the median and worst;
// - does the same with a change of sort field (name, then size) on the 80,000-item folder.

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double milliseconds(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// `count` files in `folder`, one statement: ids, names, kinds, sizes and dates spread by fixed formulas.
void populate(VaultStore& store, const std::string& folder, int count, std::int64_t firstNumber) {
    fs::create_directories(store.filesURL() / folder);
    store.database().write([&](sqlite::Connection& c) {
        c.execute("WITH RECURSIVE n(k) AS (SELECT ?3 UNION ALL SELECT k + 1 FROM n WHERE k < ?3 + ?2 - 1),"
                  " f(k, ext) AS (SELECT k, CASE k % 5 WHEN 0 THEN 'pdf' WHEN 1 THEN 'md' WHEN 2 THEN 'docx'"
                  " WHEN 3 THEN 'png' ELSE 'txt' END FROM n)"
                  " INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
                  " size_bytes, imported_at, updated_at, file_modified_at)"
                  " SELECT printf('%08x-0000-4000-8000-%012x', k, k), 'quarterly-summary-' || k || '.' || ext, ext,"
                  " ?1 || '/quarterly-summary-' || k || '.' || ext, lower(?1 || '/quarterly-summary-' || k || '.' || ext),"
                  " 'app_import', 1, (k * 7919) % 50000000, 1700000000000 + (k * 104729) % 100000000,"
                  " 1700000000000 + (k * 104729) % 100000000, 1700000000000 + (k * 104729) % 100000000 FROM f",
                  folder, count, firstNumber);
    });
}

}  // namespace

int main(int argc, char** argv) {
    test::TempDir sandbox{"tessaril-files-page-bench"};
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(sandbox.path());
    environment.set("TESSARIL_TEST_HOST", "1");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication application(argc, argv);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;

    auto store = std::make_shared<VaultStore>(sandbox.path() / "vault");
    auto started = Clock::now();
    populate(*store, "inbox/eighty", 80'000, 1);
    populate(*store, "inbox/twenty", 20'000, 100'001);
    std::printf("vault of 100,000 items written in %.0f ms\n", milliseconds(started));

    AppShellState shell(nullptr, false);
    shell.store = store;
    started = Clock::now();
    shell.items = store->fetchAllItems();
    shell.directoryPaths = store->fetchDirectoryPaths();
    std::printf("items read in %.0f ms\n", milliseconds(started));
    // The store's order read on its own: the first ranks the 20,000 children, the next ones find them ranked.
    for (int round = 0; round < 3; ++round) {
        started = Clock::now();
        const auto ranks = store->fetchManualOrder("inbox/twenty");
        std::printf("manual order of the 20,000-item folder read by the store in %.1f ms (%zu ranks)%s\n",
                    milliseconds(started), ranks.size(), round == 0 ? ", ranking it" : "");
    }
    shell.currentDirectory = "inbox/eighty";

    // The page's default order: manual, loaded from the store for each folder.
    ui::files::FilesPageState state(platform::SettingsStore::standard());
    ui::files::FilesGalleryView* page = nullptr;
    QImage image(1280, 820, QImage::Format_ARGB32_Premultiplied);
    const auto render = [&] {
        QPainter painter(&image);
        page->render(&painter);
    };
    // Until a rendered frame shows a cell of the wanted folder.
    const auto paintedFrameWith = [&](const std::string& folder) {
        const auto start = Clock::now();
        for (;;) {
            QApplication::processEvents();
            render();
            const auto& frames = page->browserView()->reportedFrames();
            if (!frames.empty() && page->browserView()->isVisible()) {
                for (const auto& entry : page->visibleEntries()) {
                    if (entry.selectionID() != frames.begin()->first) continue;
                    if (!entry.isFolder() && entry.item().managedPath.rfind(folder, 0) == 0) return milliseconds(start);
                    break;
                }
            }
            if (milliseconds(start) > 60'000) return -1.0;
        }
    };

    started = Clock::now();
    ui::files::FilesGalleryView view(shell, state);
    page = &view;
    view.resize(1280, 820);
    view.show();
    paintedFrameWith("inbox/eighty/");
    std::printf("page built and first painted in %.0f ms (%zu entries)\n", milliseconds(started),
                view.visibleEntries().size());

    auto* bar = view.browserView()->verticalScrollBar();
    std::vector<double> steps;
    for (int i = 0; i < frames; ++i) {
        const auto step = Clock::now();
        bar->setValue(bar->value() + 37);
        render();
        steps.push_back(milliseconds(step));
        // Thumbnail answers and other queued work land between frames, as they would in the app.
        QApplication::processEvents();
    }
    std::printf("scroll of 80,000 entries, %d frames: p50 %.2f ms  p95 %.2f ms  p99 %.2f ms  max %.2f ms\n", frames,
                percentile(steps, 0.5), percentile(steps, 0.95), percentile(steps, 0.99), percentile(steps, 1.0));

    std::vector<double> opens, orderWaits;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        shell.openDirectory("inbox/twenty");
        // The share of the stored manual order's read (on a worker) in the time to the painted frame.
        while (view.isManualOrderLoading()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
        orderWaits.push_back(milliseconds(start));
        const double shown = paintedFrameWith("inbox/twenty/");
        opens.push_back(shown < 0 ? shown : milliseconds(start));
        shell.openDirectory("inbox/eighty");
        paintedFrameWith("inbox/eighty/");
    }
    std::printf("open of the 20,000-item folder to its first painted frame: median %.1f ms  worst %.1f ms"
                " (the manual order read: median %.1f ms, worst %.1f ms; the first open ranks the folder)\n",
                percentile(opens, 0.5), percentile(opens, 1.0), percentile(orderWaits, 0.5), percentile(orderWaits, 1.0));

    std::vector<double> sorts;
    for (int round = 0; round < 4; ++round) {
        const auto field = round % 2 ? FileBrowserSortField::size : FileBrowserSortField::name;
        const auto start = Clock::now();
        state.selectSortField(field);
        QApplication::processEvents();
        render();
        sorts.push_back(milliseconds(start));
    }
    std::printf("sort change of the 80,000-item folder to its painted frame: median %.1f ms  worst %.1f ms\n",
                percentile(sorts, 0.5), percentile(sorts, 1.0));
    return 0;
}
