// One frame of the layout reflow in a 10,000-node, 9,900-link relationship graph: the nodes glide to a new
// layout while the drawn edges follow. Run by hand, under Xvfb or offscreen: tessaril_graph_reflow_bench
// [frames]. Prints p50, p95 and max frame times in milliseconds.

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "graph/layout/RelationshipSpatialGrid.hpp"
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

    // Our scene: items at fixed positions (restored), links between lattice neighbours.
    platform::FakeClock clock;
    ui::canvas::RelationshipScene scene(clock);
    ui::canvas::GraphView view(scene, clock);
    view.resize(1280, 820);
    view.show();
    const auto input = bench::layOutLattice(application, scene);

    // The next layout: every node a little to the right and up, installed with a reflow.
    graph::RelationshipMapLayout::Result next = scene.graph();
    graph::RelationshipSpatialGrid grid(240);
    for (auto& [id, node] : next.nodes) {
        node.position = {node.position.x + 60, node.position.y + 40};
        grid.insert(id, node.position);
    }
    scene.applyLayout(next, grid, true, false, false, false, {4000, 4000}, 1);
    std::vector<double> times;
    QElapsedTimer timer;
    for (int f = 0; f < frames; ++f) {
        timer.start();
        scene.stepLayoutReflow(double(f + 1) / frames);
        view.viewport()->repaint();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    const auto a = bench::summarizeFrames(times);
    std::printf("reflow 10,000 nodes, %zu links, %d frames, platform %s\n", input.links.size(), frames,
                qPrintable(QGuiApplication::platformName()));
    std::printf("reflow frame: p50 %.2f ms  p95 %.2f ms  max %.2f ms  (sprites %zu)\n", a.p50, a.p95, a.max,
                scene.renderedIDs().size());
    return 0;
}
