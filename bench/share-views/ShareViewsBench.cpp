// The share views under load, run by hand (see run.sh), offscreen:
//
//   tessaril_share_views_bench lists [package nodes, default 10000] [picker items, default 100000]
//     A package of that many nodes (folders of 100 empty files, made on disk and reconciled into a real vault)
//     opened in the drawer, and the root picker opened on a folder of that many vault items (with the time of
//     opening it and of ticking one row); for each, the time from the
//     call to the list's first paint, and the time of each repaint while the list scrolls by 40 pixels at a
//     time (a frame), beside a bare QListView over a QStringListModel of the same rows in the same run.
//   tessaril_share_views_bench history [events, default 1000] [ticks, default 120]
//     A package whose access history holds that many events, its drawer open on the history tab: the time of
//     each 1 s tick of the page followed by a repaint of the page (a frame), then of each repaint while the
//     history scrolls by 40 pixels at a time; p50, p95 and max of both (a frame is due within 16 ms).
//   tessaril_share_views_bench preview [MiB, default 2048] [files, default 5000]
//     A folder of that many pseudo-random files (that many MiB in all) ticked in the create dialog: the time
//     until the counts of the preview show (the preview reads and hashes every file), beside sha256sum over
//     the same files (page cache warm for both); meanwhile a 4 ms main-thread timer measures the gaps
//     between its ticks (a frame stays within 16 ms when no gap exceeds 16 ms plus the timer's interval).

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringListModel>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "bench/backup-facet/BenchFigures.hpp"
#include "platform/Process.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/sharing/ShareRootPicker.hpp"
#include "ui/sharing/ShareViews.hpp"
#include "vault/VaultStore.hpp"

namespace fs = std::filesystem;
using namespace tessaril;
using bench::Clock;
using bench::secondsSince;

namespace {

double millisecondsSince(Clock::time_point start) { return secondsSince(start) * 1000.0; }

// Notes when a widget is first painted.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
    bool painted() const { return painted_; }
    Clock::time_point at() const { return at_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            at_ = Clock::now();
        }
        return false;
    }

private:
    bool painted_ = false;
    Clock::time_point at_;
};

// Repaint times while the list scrolls down by 40 pixels a step (at most `steps` steps).
std::vector<double> scrollFrames(QAbstractScrollArea* view, int steps) {
    std::vector<double> frames;
    auto* bar = view->verticalScrollBar();
    for (int i = 0; i < steps && bar->value() < bar->maximum(); ++i) {
        bar->setValue(bar->value() + 40);
        const auto start = Clock::now();
        view->viewport()->repaint();
        frames.push_back(millisecondsSince(start));
        QApplication::processEvents();
    }
    return frames;
}

void report(const char* what, double firstPaint, const std::vector<double>& frames) {
    std::printf("%-44s first paint %8.1f ms; scrolling: %zu frames, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", what, firstPaint,
                frames.size(), bench::quantile(frames, 0.5), bench::quantile(frames, 0.99), bench::quantile(frames, 1.0));
}

// The bare list beside a view: the same rows, the same size.
void bareList(const char* what, const QStringList& rows, QSize size) {
    QStringListModel model;
    QListView list;
    list.resize(size);
    list.setUniformItemSizes(true);
    list.show();
    QApplication::processEvents();
    PaintWatch watch(list.viewport());
    const auto start = Clock::now();
    model.setStringList(rows);
    list.setModel(&model);
    bench::runEventLoopUntil([&] { return watch.painted(); }, std::chrono::seconds(60));
    const double first = std::chrono::duration<double, std::milli>(watch.at() - start).count();
    report(what, first, scrollFrames(&list, 400));
}

std::vector<std::string> sortedFiles(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

int lists(AppShellState& shell, const std::shared_ptr<VaultStore>& store, int nodes, int pickerItems) {
    // Folders of 100 files below one root: 1 + folders + 100 × folders nodes.
    const int folders = std::max(1, (nodes - 1) / 101);
    auto start = Clock::now();
    const fs::path big = store->filesURL() / "inbox" / "Big";
    for (int f = 0; f < folders; ++f) {
        const fs::path folder = big / ("folder " + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < 100; ++i) std::ofstream(folder / ("file " + std::to_string(i) + ".txt"));
    }
    store->reconcileWithFileSystem();
    std::printf("vault: %d folders of 100 files made and reconciled in %.1f s\n", folders, secondsSince(start));
    std::optional<ShareCreationResult> created;
    start = Clock::now();
    shell.createSharePackage("Big", 3600, std::nullopt, {"inbox/Big"}, {}, [&](auto result, auto) { created = result; });
    if (!bench::runEventLoopUntil([&] { return created.has_value() && shell.shareJobsRunning == 0; }, std::chrono::minutes(10))) {
        std::fprintf(stderr, "the package was not created\n");
        return 1;
    }
    std::printf("package: %d nodes created in %.1f s\n", 1 + folders * 101, secondsSince(start));

    platform::FakeClock clock(std::chrono::system_clock::now());
    ui::SharePackagesPage page(shell, &clock);
    page.resize(1100, 760);
    page.show();
    QApplication::processEvents();
    auto* contents = page.drawer()->findChild<QTreeWidget*>("shares.drawer.contents");
    PaintWatch drawerWatch(contents->viewport());
    start = Clock::now();
    page.openDrawer(created->package.id);
    bench::runEventLoopUntil([&] { return drawerWatch.painted(); }, std::chrono::seconds(60));
    const double drawerFirst = std::chrono::duration<double, std::milli>(drawerWatch.at() - start).count();
    // The contents show one folder at a time: the top level holds the one folder, so the folder is opened
    // and its rows scrolled.
    page.drawer()->openFolder(created->package.roots.front().id);
    bench::runEventLoopUntil([&] { return contents->verticalScrollBar()->maximum() > 0; }, std::chrono::seconds(10));
    report("drawer, package contents", drawerFirst, scrollFrames(contents, 400));
    QStringList rows;
    std::function<void(const std::vector<SharePackageNode>&)> collect = [&](const std::vector<SharePackageNode>& level) {
        for (const auto& node : level) {
            rows << QString::fromStdString(node.name);
            collect(node.children);
        }
    };
    collect(created->package.roots);
    bareList("bare QListView, same rows", rows, contents->viewport()->size());

    // The picker lists what the shell holds of the vault: that many items.
    std::vector<VaultItem> items(static_cast<std::size_t>(pickerItems));
    QStringList itemRows;
    for (int i = 0; i < pickerItems; ++i) {
        items[static_cast<std::size_t>(i)].id = "item-" + std::to_string(i);
        items[static_cast<std::size_t>(i)].managedPath = "inbox/Pile/document " + std::to_string(i) + ".pdf";
        itemRows << QString::fromStdString("Pile/document " + std::to_string(i) + ".pdf");
    }
    QApplication::processEvents();
    // The picker reloads the shell's lists from the vault when it opens; the bench's items go in once that is done.
    int itemLists = 0;
    const auto counting = QObject::connect(&shell, &AppShellState::published, [&](const QString& name) {
        if (name == "items") ++itemLists;
    });
    page.drawer()->onAdd();
    auto* picker = page.findChild<QAbstractScrollArea*>("shares.picker.list");
    auto* pickerSheet = page.findChild<ui::ShareRootPicker*>();
    if (!picker || !pickerSheet) {
        std::fprintf(stderr, "the picker did not open\n");
        return 1;
    }
    bench::runEventLoopUntil([&] { return itemLists > 0 && shell.shareJobsRunning == 0; }, std::chrono::seconds(30));
    QObject::disconnect(counting);
    shell.items = items;
    shell.directoryPaths = std::vector<std::string>{"inbox", "inbox/Pile"};
    QApplication::processEvents();
    // The picker opens at the root, which lists the one folder: the items are one folder down.
    start = Clock::now();
    pickerSheet->openFolder("inbox/Pile");
    const double opened = millisecondsSince(start);
    // The picker's rows are widgets in a scroll area: its first paint is that of the rows' host.
    auto* pickerArea = qobject_cast<QScrollArea*>(picker);
    PaintWatch pickerWatch(pickerArea && pickerArea->widget() ? pickerArea->widget() : picker->viewport());
    bench::runEventLoopUntil([&] { return pickerWatch.painted(); }, std::chrono::seconds(60));
    const double pickerFirst = std::chrono::duration<double, std::milli>(pickerWatch.at() - start).count();
    start = Clock::now();
    pickerSheet->toggle("inbox/Pile/document 7.pdf");
    std::printf("root picker: %zu items listed; opening the folder %.1f ms, ticking one row %.1f ms\n",
                pickerSheet->state().visibleEntries(shell.directoryPaths(), shell.items()).size(), opened, millisecondsSince(start));
    report("root picker, vault items", pickerFirst, scrollFrames(picker, 400));
    bareList("bare QListView, same rows", itemRows, picker->viewport()->size());
    return 0;
}

int history(AppShellState& shell, const std::shared_ptr<VaultStore>& store, int events, int ticks) {
    const fs::path folder = store->filesURL() / "inbox" / "Visited";
    fs::create_directories(folder);
    for (int i = 0; i < 20; ++i) std::ofstream(folder / ("file " + std::to_string(i) + ".txt")) << i;
    store->reconcileWithFileSystem();
    std::optional<ShareCreationResult> created;
    shell.createSharePackage("Visited", 3600, std::nullopt, {"inbox/Visited"}, {}, [&](auto result, auto) { created = result; });
    if (!bench::runEventLoopUntil([&] { return created.has_value() && shell.shareJobsRunning == 0; }, std::chrono::minutes(2))) {
        std::fprintf(stderr, "the package was not created\n");
        return 1;
    }
    const auto id = created->package.id;
    for (int i = 0; i < events; ++i)
        store->recordShareAccessEvent(id, "192.168.77." + std::to_string(i % 250 + 2), i % 2 ? "file_download" : "page_view",
                                      i * 3, i % 2 ? std::optional<std::int64_t>(i * 4096) : std::nullopt);
    platform::FakeClock clock(std::chrono::system_clock::now());
    ui::SharePackagesPage page(shell, &clock);
    page.resize(1100, 760);
    page.show();
    page.openDrawer(id);
    bench::runEventLoopUntil([&] { return !page.isAnimating(); }, std::chrono::seconds(10));
    page.drawer()->selectTab(2);
    auto* list = page.drawer()->findChild<QListView*>("shares.drawer.history.list");
    if (!list || !bench::runEventLoopUntil([&] { return list->model()->rowCount() == events; }, std::chrono::minutes(1))) {
        std::fprintf(stderr, "the history did not load\n");
        return 1;
    }
    QApplication::processEvents();
    std::vector<double> tickFrames;
    for (int i = 0; i < ticks; ++i) {
        clock.advance(std::chrono::seconds(1));
        const auto start = Clock::now();
        page.tick();
        page.repaint();
        tickFrames.push_back(millisecondsSince(start));
        QApplication::processEvents();
    }
    const auto scrolling = scrollFrames(list, 2000);
    const auto line = [](const char* what, const std::vector<double>& frames) {
        std::printf("%-36s %zu frames, p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", what, frames.size(),
                    bench::quantile(frames, 0.5), bench::quantile(frames, 0.95), bench::quantile(frames, 1.0));
    };
    std::printf("drawer with %d access events\n", list->model()->rowCount());
    line("tick + page repaint", tickFrames);
    line("history scrolling (40 px steps)", scrolling);
    return 0;
}

void writePseudoRandomFile(const fs::path& path, std::size_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> chunk(std::max<std::size_t>(1, std::min<std::size_t>(size, 1u << 20) / 8 + 1));
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t written = 0; written < size;) {
        for (auto& word : chunk) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::size_t part = std::min(chunk.size() * 8, size - written);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(part));
        written += part;
    }
}

int preview(AppShellState& shell, const std::shared_ptr<VaultStore>& store, double mebibytes, int files) {
    const auto fileSize = static_cast<std::size_t>(mebibytes * 1024.0 * 1024.0 / files);
    const fs::path big = store->filesURL() / "inbox" / "Big";
    auto start = Clock::now();
    for (int i = 0; i < files; ++i) {
        const fs::path folder = big / ("part " + std::to_string(i / 500));
        if (i % 500 == 0) fs::create_directories(folder);
        writePseudoRandomFile(folder / ("file " + std::to_string(i) + ".bin"), fileSize, static_cast<std::uint64_t>(i));
    }
    store->reconcileWithFileSystem();
    const double megabytes = static_cast<double>(fileSize) * files / 1e6;
    std::printf("vault: %d files of %zu bytes (%.0f MB) written and reconciled in %.1f s\n", files, fileSize, megabytes,
                secondsSince(start));

    shell.pendingSharePaths = std::vector<std::string>{"inbox/Big"};
    ui::ShareCreateDialog dialog(shell);
    dialog.resize(590, 690);
    dialog.show();
    bench::runEventLoopUntil([&] { return shell.shareJobsRunning == 0 && !shell.items().empty(); }, std::chrono::minutes(5));
    auto* header = dialog.findChild<QLabel*>("shares.create.contentsHeader");
    double best = 0;
    for (int round = 0; round < 2; ++round) {
        bench::MainThreadProbe probe(std::chrono::milliseconds(4));
        dialog.previewRoots.clear();
        probe.start();
        start = Clock::now();
        dialog.refreshPreview();
        const bool shown = bench::runEventLoopUntil(
            [&] { return !dialog.previewRoots.empty() && dialog.selectionMetrics().itemCount > files; }, std::chrono::minutes(10));
        const double seconds = secondsSince(start);
        probe.stop();
        if (!shown) {
            std::fprintf(stderr, "the preview did not arrive\n");
            return 1;
        }
        best = best == 0 ? seconds : std::min(best, seconds);
        std::printf("preview %d: counts shown after %.2f s (%.0f MB/s) — \"%s\"; main-thread gaps: %zu ticks, p50 %.1f ms, "
                    "p99 %.1f ms, max %.1f ms, %d above 20 ms\n",
                    round + 1, seconds, megabytes / seconds, header->text().toStdString().c_str(), probe.gaps().size(),
                    bench::quantile(probe.gaps(), 0.5), bench::quantile(probe.gaps(), 0.99), bench::quantile(probe.gaps(), 1.0),
                    probe.gapsAbove(20.0));
    }
    const auto paths = sortedFiles(big);
    const double shaBest = bench::sha256sumSeconds(paths, 2);
    std::printf("preview best %.2f s; sha256sum over the same files best %.2f s (%.0f MB/s); preview / sha256sum = %.2f\n", best,
                shaBest, megabytes / shaBest, best / shaBest);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "lists";
    test::TempDir root;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    environment.set("TESSARIL_TEST_HOST", "1");
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    ui::installInterfaceFont();
    auto store = std::make_shared<VaultStore>(root / "vault");
    AppShellState shell(nullptr, false);
    shell.store = store;
    shell.shareServiceAddress = std::string("192.168.77.1");
    int status = 0;
    if (mode == "lists") {
        status = lists(shell, store, argc > 2 ? std::atoi(argv[2]) : 10'000, argc > 3 ? std::atoi(argv[3]) : 100'000);
    } else if (mode == "history") {
        status = history(shell, store, argc > 2 ? std::atoi(argv[2]) : 1000, argc > 3 ? std::atoi(argv[3]) : 120);
    } else if (mode == "preview") {
        status = preview(shell, store, argc > 2 ? std::atof(argv[2]) : 2048.0, argc > 3 ? std::atoi(argv[3]) : 5000);
    } else {
        std::fprintf(stderr, "usage: %s lists|history|preview [...]\n", argv[0]);
        status = 2;
    }
    bench::runEventLoopUntil([&] { return shell.shareJobsRunning == 0; }, std::chrono::minutes(5));
    return status;
}
