// Panning a 10,000-node relationship graph: the frame time of the culled scene (at most 350 sprites near
// the camera) against the same nodes drawn unculled in a bare QGraphicsScene. Run by hand, under Xvfb or
// offscreen: tessaril_graph_pan_bench [frames]. Prints p50, p95 and max frame times in milliseconds.

#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsEllipseItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "ui/graph/GraphView.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/kit/Theme.hpp"
#include "bench/graph/GraphBenchLattice.hpp"

using namespace tessaril;

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    ui::installInterfaceFont();
    const int frames = argc > 1 ? std::atoi(argv[1]) : 240;
    const int count = bench::kLatticeCount;
    const int columns = bench::kLatticeColumns;
    const double spacing = bench::kLatticeSpacing;

    // Our scene: items at fixed positions (restored), links between lattice neighbours.
    platform::FakeClock clock;
    ui::canvas::RelationshipScene scene(clock);
    ui::canvas::GraphView view(scene, clock);
    view.resize(1280, 820);
    view.show();
    const auto input = bench::layOutLattice(application, scene);

    std::vector<double> ours;
    QElapsedTimer timer;
    for (int f = 0; f < frames; ++f) {
        timer.start();
        scene.scrollCamera(-12, -7);
        view.viewport()->repaint();
        ours.push_back(timer.nsecsElapsed() / 1e6);
    }

    // The same nodes unculled: a disc and a label per node, every link as a line.
    QGraphicsScene bare;
    bare.setItemIndexMethod(QGraphicsScene::NoIndex);
    for (int i = 0; i < count; ++i) {
        const double x = (i % columns) * spacing;
        const double y = -(i / columns) * spacing;
        auto* disc = bare.addEllipse(x - 27, y - 27, 54, 54, QPen(Qt::NoPen), QBrush(Qt::white));
        disc->setZValue(1);
        auto* label = bare.addSimpleText(QString::fromStdString(input.items[i].name), ui::uiFont(11));
        label->setPos(x - label->boundingRect().width() / 2, y + 35);
        if (i % columns) bare.addLine(x - spacing, y, x, y, QPen(QColor(0, 122, 255, 120), 1.5));
    }
    QGraphicsView bareView(&bare);
    bareView.resize(1280, 820);
    bareView.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    bareView.show();
    application.processEvents();
    std::vector<double> unculled;
    QPointF centre(4000, -4000);
    for (int f = 0; f < frames; ++f) {
        timer.start();
        centre += QPointF(12, -7);
        bareView.centerOn(centre);
        bareView.viewport()->repaint();
        unculled.push_back(timer.nsecsElapsed() / 1e6);
    }
    const auto a = bench::summarizeFrames(ours);
    const auto b = bench::summarizeFrames(unculled);
    std::printf("pan 10,000 nodes, %d frames, platform %s\n", frames, qPrintable(QGuiApplication::platformName()));
    std::printf("culled scene:   p50 %.2f ms  p95 %.2f ms  max %.2f ms  (sprites %zu)\n", a.p50, a.p95, a.max,
                scene.renderedIDs().size());  // sprites at the end
    std::printf("bare, unculled: p50 %.2f ms  p95 %.2f ms  max %.2f ms\n", b.p50, b.p95, b.max);
    return 0;
}
