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
    const auto a = summarize(ours);
    const auto b = summarize(unculled);
    std::printf("pan 10,000 nodes, %d frames, platform %s\n", frames, qPrintable(QGuiApplication::platformName()));
    std::printf("culled scene:   p50 %.2f ms  p95 %.2f ms  max %.2f ms  (sprites %zu)\n", a.p50, a.p95, a.max,
                scene.renderedIDs().size());  // sprites at the end
    std::printf("bare, unculled: p50 %.2f ms  p95 %.2f ms  max %.2f ms\n", b.p50, b.p95, b.max);
    return 0;
}
