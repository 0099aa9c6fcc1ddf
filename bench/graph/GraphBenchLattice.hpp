// The 10,000-node lattice the graph canvas benches draw: items at restored positions on a 100-column grid,
// each linked to its left neighbour, laid out once in a shown 1280×820 view with the camera inside the grid.
#pragma once

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ui/graph/RelationshipScene.hpp"

namespace tessaril::bench {

struct FrameSummary {
    double p50 = 0;
    double p95 = 0;
    double max = 0;
};

inline FrameSummary summarizeFrames(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
    return {at(0.5), at(0.95), times.back()};
}

inline std::string latticeItemID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

constexpr int kLatticeCount = 10000;
constexpr int kLatticeColumns = 100;
constexpr double kLatticeSpacing = 130;

// Applies the lattice to the scene and waits until its first layout has been applied.
inline ui::canvas::RelationshipScene::GraphInput layOutLattice(QApplication& application,
                                                                 ui::canvas::RelationshipScene& scene) {
    ui::canvas::RelationshipScene::GraphInput input;
    for (int i = 0; i < kLatticeCount; ++i) {
        VaultItem item;
        item.id = latticeItemID(i);
        item.name = "Document " + std::to_string(i) + ".pdf";
        item.fileExtension = "pdf";
        input.items.push_back(item);
        input.restoredPositions[item.id] = {(i % kLatticeColumns) * kLatticeSpacing, (i / kLatticeColumns) * kLatticeSpacing};
        if (i % kLatticeColumns) {
            ItemLink link;
            link.id = "l" + std::to_string(i);
            link.sourceItemID = latticeItemID(i - 1);
            link.targetItemID = item.id;
            input.links.push_back(link);
        }
    }
    input.refreshRevision = 1;
    bool applied = false;
    scene.layoutApplied = [&](const auto&, bool) { applied = true; };
    scene.applyGraphInput(input);
    while (!applied) application.processEvents(QEventLoop::AllEvents, 20);
    scene.layoutApplied = nullptr;
    scene.setCamera({{4000, 4000}, 1});  // inside the lattice, which the pan does not leave
    application.processEvents();
    return input;
}

}  // namespace tessaril::bench
