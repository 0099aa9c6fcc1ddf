// Scrolling a 5,000-item stash drawer of the Links page: the frame time of the painted drawer body (only the
// tiles in view are drawn) against a QListView in icon mode over the same items and the same pictures. The
// rows scrolled through are those whose pictures the shared memory cache holds (its first 240 items), so that
// both sides draw cached thumbnails. Run by hand under Xvfb or offscreen, in a throwaway XDG sandbox:
// tessaril_links_drawer_bench [frames]. Prints p50, p95 and max frame times in milliseconds.

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/links/FrameSummary.hpp"
#include "app/shell/AppShellState.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/graph/LinksPageView.hpp"
#include "ui/kit/Theme.hpp"
#include "vault/VaultStore.hpp"

namespace {

using namespace tessaril;

using bench::Summary;
using bench::summarize;

// Frames of scrolling `bar` down and up again over `range` points, 24 points a frame, each painted at once.
Summary scroll(QWidget* viewport, QScrollBar* bar, int range, int frames) {
    std::vector<double> times;
    int value = 0;
    int step = 24;
    for (int i = 0; i < frames; ++i) {
        // The value bounces between 0 and the range, turning before it would leave them. With a
        // range of 60 it goes 24, 48, 24, 0, 24. A range under 24 has no room for one step and
        // would send the value to -24, which is why both callers pass at least 24.
        if (value + step > range || value + step < 0) step = -step;
        value += step;
        QElapsedTimer timer;
        timer.start();
        bar->setValue(value);
        // repaint() paints before it returns, so the sample holds the whole frame. update() would
        // only queue the painting and leave it out of the time.
        viewport->repaint();
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    return summarize(std::move(times));
}

QImage picture(int n) {
    QImage image(96, 96, QImage::Format_ARGB32_Premultiplied);
    // 37 shares no factor with 360, so the first 240 pictures all get different hues; picture 10
    // gets 370 % 360 = 10.
    image.fill(QColor::fromHsv((n * 37) % 360, 160, 220));
    QPainter p(&image);
    p.drawText(image.rect(), Qt::AlignCenter, QString::number(n));
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    // The last argument 0 keeps a platform already chosen in the environment, for instance for a
    // run under Xvfb. It has to be set before QApplication is constructed, which picks the
    // platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    // mkdtemp replaces the six X's in place, so this must be a writable array and not a pointer to
    // a literal.
    char sandbox[] = "/tmp/tessaril-drawer-bench-XXXXXX";
    if (!::mkdtemp(sandbox)) return 1;
    const std::filesystem::path root(sandbox);
    for (const auto* folder : {"home", "data", "cache", "config", "runtime"})
        std::filesystem::create_directories(root / folder);
    // These overwrite the user's values, and do so before the application, store and shell exist,
    // so that paths looked up from here on fall inside the sandbox.
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    setenv("TESSARIL_TEST_HOST", "1", 1);
    QApplication application(argc, argv);
    ui::installInterfaceFont();
    {
        // The inner block destroys the list, page, shell and store before the sandbox folder is
        // removed and while the application still exists.
        auto store = std::make_shared<VaultStore>(root / "vault");
        AppShellState shell(nullptr, false);
        shell.store = store;
        constexpr int kItems = 5'000;
        std::vector<VaultItem> items;
        std::map<std::string, GraphItemPlacement> placements;
        std::vector<QImage> pictures;
        for (int i = 0; i < kItems; ++i) {
            char id[40];
            // Fixed-width hex keeps the ids unique and makes their text order the same as their
            // number order: 255 gives 000000ff at the front and 0000000000ff at the end.
            std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
            VaultItem item;
            item.id = id;
            item.itemKind = "file";
            item.name = "Picture " + std::to_string(i) + ".bin";
            item.fileExtension = "bin";
            item.managedPath = "inbox/" + item.name;
            items.push_back(item);
            placements[item.id] =
                GraphItemPlacement{item.id, GraphItemPlacement::Location::stash, std::nullopt, i};
            // The cache and the vector get the same image, the cache under the item's id. The list
            // view later takes its icons from the vector, so neither side has an easier picture to
            // draw.
            if (i < 240) {
                pictures.push_back(picture(i));
                thumbnails::ThumbnailMemoryCache::shared().setImage(pictures.back(),
                                                                    QString::fromStdString(item.id));
            }
        }
        shell.items = items;
        shell.graphItemPlacements = placements;
        shell.isGraphDataReady = true;
        shell.isGraphLayoutReady = true;

        ui::links::LinksPageView page(shell, platform::systemClock());
        page.resize(1280, 820);
        page.show();
        // The drawer is opened, refreshed and given its pending events before its widgets are
        // looked up, because the range below is computed from their geometry.
        page.model().openStashDrawer();
        page.refreshNow();
        QApplication::processEvents();
        auto* drawer = page.findChild<QScrollArea*>("links.stashDrawer.scroll");
        auto* body = page.findChild<ui::links::DrawerBody*>("links.stashDrawer.body");
        if (!drawer || !body) return 1;
        // The scroll value at which the bottom of tile 239, the last with a cached picture, meets
        // the lower edge of the viewport. It relies on the drawer showing the items in the order
        // they were made; going further would bring tiles without a cached picture into the
        // timing.
        const int cachedRange = static_cast<int>(body->tileRect(239).bottom()) - drawer->viewport()->height();
        const auto ours =
            scroll(drawer->viewport(), drawer->verticalScrollBar(), std::max(cachedRange, 24), frames);

        QStandardItemModel model;
        for (int i = 0; i < kItems; ++i) {
            auto* row = new QStandardItem(QString::fromStdString(items[static_cast<std::size_t>(i)].name));
            // Rows past the first 240 reuse the pictures in turn, so row 240 shows picture 0
            // again.
            row->setIcon(QIcon(QPixmap::fromImage(pictures[static_cast<std::size_t>(i % 240)])));
            model.appendRow(row);
        }
        QListView list;
        list.setViewMode(QListView::IconMode);
        list.setIconSize(QSize(96, 96));
        list.setGridSize(QSize(156, 156));
        list.setUniformItemSizes(true);
        list.setModel(&model);
        list.resize(1154, 374);
        list.show();
        QApplication::processEvents();
        // Whole rows only: 1154 / 156 gives 7 columns, 240 / 7 gives 34 rows, and 34 * 156 = 5304
        // less the viewport's height is the range. The last two pictures would start a 35th row,
        // which is left out.
        const int listRange = (240 / std::max(1, 1154 / 156)) * 156 - list.viewport()->height();
        const auto theirs =
            scroll(list.viewport(), list.verticalScrollBar(), std::max(listRange, 24), frames);

        std::printf("%d stashed items, %d frames, drawer %dx%d\n", kItems, frames, drawer->width(),
                    drawer->height());
        std::printf("drawer body        p50 %.3f  p95 %.3f  max %.3f ms\n", ours.p50, ours.p95, ours.max);
        std::printf("QListView (icons)  p50 %.3f  p95 %.3f  max %.3f ms\n", theirs.p50, theirs.p95,
                    theirs.max);
        bool idle = false;
        // Events are run until the shell reports that it is idle, while the shell and its store
        // are still alive. The pass limit keeps the program from waiting forever.
        shell.whenLibraryIdle([&] { idle = true; });
        for (int i = 0; i < 1000 && !idle; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    std::error_code ignored;
    // With an error code, remove_all reports a failure instead of throwing, so leftover files
    // don't spoil a finished run.
    std::filesystem::remove_all(root, ignored);
    return 0;
}
