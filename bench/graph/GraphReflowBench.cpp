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

namespace {

using namespace tessaril;

struct Summary {
    double p50 = 0;
    double p95 = 0;
    double max = 0;
};

Summary summarize(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
    return {at(0.5), at(0.95), times.back()};
}

std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    ui::installInterfaceFont();
    const int frames = argc > 1 ? std::atoi(argv[1]) : 240;
    const int count = 10000;
    const int columns = 100;
    const double spacing = 130;

    // Our scene: items at fixed positions (restored), links between lattice neighbours.
    platform::FakeClock clock;
    ui::canvas::RelationshipScene scene(clock);
    ui::canvas::GraphView view(scene, clock);
    view.resize(1280, 820);
    view.show();
    ui::canvas::RelationshipScene::GraphInput input;
    for (int i = 0; i < count; ++i) {
        VaultItem item;
        item.id = uuid(i);
        item.name = "Document " + std::to_string(i) + ".pdf";
        item.fileExtension = "pdf";
        input.items.push_back(item);
        input.restoredPositions[item.id] = {(i % columns) * spacing, (i / columns) * spacing};
        if (i % columns) {
            ItemLink link;
            link.id = "l" + std::to_string(i);
            link.sourceItemID = uuid(i - 1);
            link.targetItemID = item.id;
            input.links.push_back(link);
        }
    }
    input.refreshRevision = 1;
    bool applied = false;
    scene.layoutApplied = [&](const auto&, bool) { applied = true; };
    scene.applyGraphInput(input);
    while (!applied) application.processEvents(QEventLoop::AllEvents, 20);
    scene.setCamera({{4000, 4000}, 1});  // inside the lattice, which the pan does not leave
    application.processEvents();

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
    const auto a = summarize(times);
    std::printf("reflow 10,000 nodes, %zu links, %d frames, platform %s\n", input.links.size(), frames,
                qPrintable(QGuiApplication::platformName()));
    std::printf("reflow frame: p50 %.2f ms  p95 %.2f ms  max %.2f ms  (sprites %zu)\n", a.p50, a.p95, a.max,
                scene.renderedIDs().size());
    return 0;
}
