// A tab click until "detail-published", with the real window and the item detail page: the resident path (the
// kept detail comes back) against the full open of the same tab in the same run (its residency dropped by a
// memory-pressure event first). Between clicks, untimed, the shown item's inspector data comes in, as it does
// between a person's clicks. Prints how many clicks of each series took the resident path, and p50 and p95 in
// milliseconds. Run by hand: build with
// -DTESSARIL_BUILD_BENCH=ON. With the argument "resident" only the resident clicks run (for a profiler:
// valgrind --tool=callgrind --toggle-collect='*selectDocumentTab*').

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/detail/DocumentInspectorView.hpp"
#include "ui/detail/ItemDetailView.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/PageViews.hpp"
#include "vault/VaultStore.hpp"

namespace {

double percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    tessaril::ui::installInterfaceFont();
    using namespace tessaril;
    test::UiHarness harness;
    auto& shell = harness.shell();
    auto store = std::make_shared<VaultStore>(harness.root() / "bench-vault");
    shell.store = store;
    shell.dragExportRootURL = store->filesURL();
    shell.documentClock = &harness.clock();
    platform::ManualMemoryPressureSource* pressure = nullptr;
    shell.makeMemoryPressureSource = [&pressure]() -> std::unique_ptr<platform::MemoryPressureSource> {
        auto source = std::make_unique<platform::ManualMemoryPressureSource>();
        pressure = source.get();
        return source;
    };
    ui::registerDetailView(ui::makeDetailPage);
    std::vector<VaultItem> items;
    for (const char* name : {"first.txt", "second.txt"}) {
        const auto source = harness.root() / "sources" / name;
        std::filesystem::create_directories(source.parent_path());
        { std::ofstream(source) << std::string(200'000, 'x'); }
        const auto result = store->importFiles({source}, "inbox", false);
        for (const auto& item : store->fetchAllItems())
            if (item.managedPath == result.importedPaths.front()) items.push_back(item);
    }
    shell.items = store->fetchAllItems();
    bool ended = false;
    QObject::connect(&shell, &AppShellState::detailOpenEnded, [&](const QString&, bool published) { ended = published; });
    // The resident path publishes within the click; a full open ends later, from the event loop.
    int withinClick = 0;
    auto openAndWait = [&](auto&& start) {
        ended = false;
        const auto begin = std::chrono::steady_clock::now();
        start();
        if (ended) ++withinClick;
        while (!ended) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        // Untimed: the shown item's inspector data arrives before the next click, as it does between a person's
        // clicks. A tab left before then keeps no resident detail, and its next click would be a full open.
        while (shell.pendingInspectorItemID()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::processEvents();
        return elapsed;
    };
    for (const auto& item : items) openAndWait([&] { shell.openItem(item); });
    std::vector<double> resident, full;
    withinClick = 0;
    for (int run = 0; run < 40; ++run) {
        const auto& target = items[run % 2];
        resident.push_back(openAndWait([&] { shell.selectDocumentTab(target.id); }));
    }
    const int residentHits = withinClick;
    std::printf("resident clicks that took the resident path: %d of %zu\n", residentHits, resident.size());
    if (argc > 1 && std::string_view(argv[1]) == "resident") {
        std::printf("tab click to detail-published, resident: p50 %.2f ms, p95 %.2f ms\n", percentile(resident, 0.5),
                    percentile(resident, 0.95));
        return 0;
    }
    withinClick = 0;
    for (int run = 0; run < 40; ++run) {
        const auto& target = items[run % 2];
        if (pressure) pressure->raise(platform::MemoryPressureLevel::critical);  // every tab but the shown one goes
        QCoreApplication::processEvents();
        full.push_back(openAndWait([&] { shell.selectDocumentTab(target.id); }));
    }
    std::printf("full-open clicks that took the resident path: %d of %zu\n", withinClick, full.size());
    // The same resident clicks without a detail view: what the shell and the chrome take by themselves.
    ui::registerDetailView({});
    std::vector<double> shellOnly, inspector;
    for (int run = 0; run < 40; ++run) shellOnly.push_back(openAndWait([&] { shell.selectDocumentTab(items[run % 2].id); }));
    for (int run = 0; run < 40; ++run) {
        const auto begin = std::chrono::steady_clock::now();
        ui::DocumentInspectorView view(shell, items[run % 2], 301);
        inspector.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    }
    std::printf("tab click to detail-published, resident, no detail view: p50 %.2f ms, p95 %.2f ms\n",
                percentile(shellOnly, 0.5), percentile(shellOnly, 0.95));
    std::printf("inspector column built: p50 %.2f ms, p95 %.2f ms\n", percentile(inspector, 0.5), percentile(inspector, 0.95));
    std::printf("tab click to detail-published, resident: p50 %.2f ms, p95 %.2f ms\n", percentile(resident, 0.5),
                percentile(resident, 0.95));
    std::printf("tab click to detail-published, full open: p50 %.2f ms, p95 %.2f ms\n", percentile(full, 0.5),
                percentile(full, 0.95));
    return 0;
}
