// Frame times of the window chrome, run by hand under a real X server (Xvfb):
//
//   xvfb-run -a -s "-screen 0 2600x1500x24" build/bench/ui/tessaril_window_chrome_bench [frames, default 200]
//
// 1. Resizing the main window around 2560 × 1440 with 12 document tabs, the search tab and the connected
//    shadow: each frame is a resize and a synchronous repaint; p50/p95 against a bare QMainWindow holding a
//    QTabBar of 12 tabs, resized the same way. The two windows take turns in blocks of frames (the other one
//    hidden, so neither repaints for the other), so a busy machine weighs on both alike; a frame whose window
//    did not reach the asked size is counted and reported.
// 2. Ctrl+2 after Ctrl+1: the time to show and paint the retained Files page, against a cold rebuild (the
//    page evicted first) in the same run. The Files page here is a stand-in gallery (one view painting the
//    tiles in sight, 600 thumbnails prepared when it is built), so that building the page costs something
//    and retention has something to save.

#include <QApplication>
#include <QMainWindow>
#include <QPaintEvent>
#include <QPainter>
#include <QTabBar>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/ui/ScriptedTabs.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/MainAreaView.hpp"
#include "ui/window/PageViews.hpp"
#include "ui/window/ShortLivedPageCache.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

struct Run {
    std::vector<double> samples;
    int missed = 0;  // frames whose window did not reach the asked size
};

void resizeFrames(QWidget& window, int first, int count, Run* run) {
    for (int frame = first; frame < first + count; ++frame) {
        const QSize size(2560 - (frame % 20) * 8, 1440 - (frame % 10) * 6);
        const auto start = Clock::now();
        window.resize(size);
        QCoreApplication::sendPostedEvents();
        window.repaint();
        QCoreApplication::processEvents();
        const double elapsed = milliseconds(Clock::now() - start);
        if (!run) continue;
        run->samples.push_back(elapsed);
        if (window.size() != size) ++run->missed;
    }
}

// Blocks of frames, the windows taking turns; each block starts on a freshly shown window, warmed up by a few
// frames that are not counted.
std::vector<Run> alternate(const std::vector<QWidget*>& windows, int frames) {
    constexpr int block = 10, warm = 3;
    std::vector<Run> runs(windows.size());
    for (int done = 0; done < frames; done += block) {
        for (std::size_t i = 0; i < windows.size(); ++i) {
            for (QWidget* other : windows)
                if (other != windows[i]) other->hide();
            windows[i]->show();
            QTest::qWaitForWindowExposed(windows[i]);
            resizeFrames(*windows[i], done, warm, nullptr);
            resizeFrames(*windows[i], done, std::min(block, frames - done), &runs[i]);
        }
    }
    return runs;
}

// A stand-in for the Files gallery: one view painting a grid of 600 tiles (only those in sight), each with a
// thumbnail prepared when the page is built, as a gallery does when it opens a folder.
class StandInGallery final : public QWidget {
public:
    explicit StandInGallery(QWidget* parent) : QWidget(parent) {
        setObjectName("page.files");
        for (int i = 0; i < 600; ++i) {
            QImage thumbnail(134, 120, QImage::Format_ARGB32_Premultiplied);
            thumbnail.fill(Qt::transparent);
            QPainter painter(&thumbnail);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setBrush(QColor::fromHsv((i * 37) % 360, 60, 230));
            painter.setPen(Qt::NoPen);
            painter.drawRoundedRect(QRectF(0, 0, 134, 120), 10, 10);
            painter.setPen(QColor(60, 60, 67));
            painter.drawText(QRectF(0, 0, 134, 120), Qt::AlignCenter, QString::number(i));
            painter.end();
            tiles_.push_back({std::move(thumbnail), QString("Document %1.pdf").arg(i)});
        }
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setPen(QColor(60, 60, 67));
        for (std::size_t i = 0; i < tiles_.size(); ++i) {
            const QRect tile(16 + static_cast<int>(i % 12) * 156, 16 + static_cast<int>(i / 12) * 176, 150, 170);
            if (!event->rect().intersects(tile)) continue;
            painter.drawImage(tile.topLeft() + QPoint(8, 8), tiles_[i].thumbnail);
            painter.drawText(QRect(tile.x() + 8, tile.y() + 134, 134, 28), Qt::AlignCenter,
                             painter.fontMetrics().elidedText(tiles_[i].name, Qt::ElideMiddle, 134));
        }
    }

private:
    struct Tile {
        QImage thumbnail;
        QString name;
    };
    std::vector<Tile> tiles_;
};

QWidget* standInGallery(tessaril::ui::PageStateStore&, tessaril::AppShellState&, QWidget* parent) { return new StandInGallery(parent); }

void waitForTheStrip(tessaril::test::UiHarness& harness) {
    QTest::qWaitFor([&] { return !harness.view().mainArea()->isStripAnimating(); }, 5000);
    tessaril::test::UiHarness::settle();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const int frames = argc > 1 ? std::atoi(argv[1]) : 200;

    tessaril::ui::registerPageView(tessaril::AppPageID::files, standInGallery);
    tessaril::test::UiHarness harness({.windowSize = QSize(2560, 1440)});
    auto tabs = std::make_shared<tessaril::test::ScriptedTabs>();
    for (int i = 0; i < 12; ++i)
        tabs->items.push_back(tessaril::test::tabItem("d" + std::to_string(i), "Document " + std::to_string(i) + ".pdf"));
    harness.shell().documentTabRequests = tabs;
    harness.shell().isSearchTabOpen = true;
    harness.shell().documentTabs.modify([](tessaril::DocumentTabSession& session) { session.activeItemID = "d3"; });
    waitForTheStrip(harness);

    QMainWindow bare;
    auto* bar = new QTabBar;
    for (int i = 0; i < 12; ++i) bar->addTab(QString("Document %1.pdf").arg(i));
    bare.setMenuWidget(bar);
    bare.setCentralWidget(new QWidget);
    bare.resize(2560, 1440);

    const auto runs = alternate({&harness.window(), &bare}, frames);
    const Figures chrome = figures(runs[0].samples), baseline = figures(runs[1].samples);
    bare.hide();
    harness.window().show();
    QTest::qWaitForWindowExposed(&harness.window());
    std::printf("resize frame at 2560x1440, %d frames (ms): chrome p50 %.2f p95 %.2f max %.2f | bare QTabBar p50 %.2f "
                "p95 %.2f max %.2f | frames short of their size: chrome %d, bare %d\n",
                frames, chrome.p50, chrome.p95, chrome.worst, baseline.p50, baseline.p95, baseline.worst, runs[0].missed,
                runs[1].missed);

    // Retained Files against a cold rebuild.
    harness.shell().documentTabRequests.reset();
    harness.shell().isSearchTabOpen = false;
    harness.resize(QSize(1280, 820));
    waitForTheStrip(harness);
    auto& main = *harness.view().mainArea();
    harness.shell().showPage(tessaril::AppPageID::files);  // built once before counting: round 0 is retained
    harness.window().repaint();
    std::vector<double> retained, cold;
    for (int round = 0; round < 40; ++round) {
        harness.shell().showPage(tessaril::AppPageID::links);
        tessaril::test::UiHarness::settle();
        if (round % 2 == 1) {  // evicted: the next show builds the page anew
            harness.clock().advance(181s);
            main.pageCache().evictDue();
            tessaril::test::UiHarness::settle();
        }
        const auto start = Clock::now();
        harness.shell().showPage(tessaril::AppPageID::files);
        harness.window().repaint();
        (round % 2 == 1 ? cold : retained).push_back(milliseconds(Clock::now() - start));
    }
    const Figures warm = figures(retained), rebuilt = figures(cold);
    std::printf("Ctrl+2 after Ctrl+1 (ms): retained Files p50 %.2f p95 %.2f | cold rebuild p50 %.2f p95 %.2f\n", warm.p50,
                warm.p95, rebuilt.p50, rebuilt.p95);
    return 0;
}
