// The relationship scene's own node pictures while the camera crosses a 10,000-node graph whose every item has
// a cached thumbnail file: the scene keeps every picture it made, so this shows what that holds at the end
// against the pictures of the nodes ever drawn. Run by hand, offscreen or under Xvfb:
//   tessaril_graph_picture_bench
// Prints the figures; frame times are in tessaril_graph_pan_bench.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "platform/Clock.hpp"
#include "thumbnails/ThumbnailCache.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/graph/GraphView.hpp"
#include "ui/graph/RelationshipScene.hpp"

namespace {

using namespace tessaril;

std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

void writeThumbnail(const thumbnails::ThumbnailCacheLayout& layout, const VaultItem& item, int n) {
    QImage image(256, 256, QImage::Format_ARGB32);
    image.fill(QColor::fromHsv(n * 37 % 360, 160, 220));
    thumbnails::ThumbnailMetadata metadata;
    metadata.itemID = item.id;
    metadata.contentVersion = item.contentVersion;
    metadata.pixelWidth = image.width();
    metadata.pixelHeight = image.height();
    metadata.sourceKind = "imageio";
    const auto bytes = thumbnails::encodeThumbnailPNG(image, metadata);
    const auto path = *layout.thumbnailURL(item.id);
    std::filesystem::create_directories(path.parent_path());
    QFile file(QString::fromStdString(path.string()));
    if (bytes && file.open(QIODevice::WriteOnly)) file.write(*bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    const int count = 10000;
    const int columns = 100;
    const double spacing = 130;
    const auto root = std::filesystem::temp_directory_path() / ("tessaril-picture-bench-" + std::to_string(::getpid()));
    const thumbnails::ThumbnailCacheLayout layout{root};

    platform::FakeClock clock;
    ui::canvas::RelationshipScene scene(clock);
    scene.setThumbnailLayout(layout);
    ui::canvas::GraphView view(scene, clock);
    view.resize(1280, 820);
    view.show();
    ui::canvas::RelationshipScene::GraphInput input;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        VaultItem item;
        item.id = uuid(i);
        item.itemKind = "file";
        item.name = "Photo " + std::to_string(i) + ".png";
        item.fileExtension = "png";
        writeThumbnail(layout, item, i);
        input.items.push_back(item);
        input.restoredPositions[item.id] = {(i % columns) * spacing, (i / columns) * spacing};
    }
    std::printf("wrote %d thumbnail files in %.1f s\n", count, timer.elapsed() / 1000.0);
    input.refreshRevision = 1;
    bool applied = false;
    scene.layoutApplied = [&](const auto&, bool) { applied = true; };
    scene.applyGraphInput(input);
    while (!applied) application.processEvents(QEventLoop::AllEvents, 20);

    // Row after row across the whole lattice, waiting at each stop for the pictures being read.
    std::set<std::string> everDrawn;
    std::size_t peak = 0;
    std::size_t pictureCost = 0;
    const double step = 900;
    timer.restart();
    for (double y = 0; y <= (count / columns) * spacing; y += 600) {
        for (double x = 0; x <= columns * spacing; x += step) {
            scene.setCamera({{x, y}, 1});
            scene.refreshVisibleElements(true);
            while (scene.isLoadingThumbnail()) application.processEvents(QEventLoop::AllEvents, 5);
            for (const auto& id : scene.renderedIDs())
                if (scene.hasNodeThumbnail(id)) everDrawn.insert(id);
            peak = std::max(peak, scene.nodePictures().bytes());
            if (!pictureCost && scene.nodePictures().size())
                pictureCost = scene.nodePictures().bytes() / scene.nodePictures().size();
        }
    }
    const double mib = 1024.0 * 1024.0;
    std::printf("crossed the graph in %.1f s; nodes drawn with their picture: %zu\n", timer.elapsed() / 1000.0,
                everDrawn.size());
    std::printf("scene pictures: peak %.1f MiB, end %.1f MiB in %zu pictures\n", peak / mib,
                scene.nodePictures().bytes() / mib, scene.nodePictures().size());
    std::printf("every picture ever drawn: %.1f MiB (%zu × %zu bytes)\n", everDrawn.size() * pictureCost / mib,
                everDrawn.size(), pictureCost);
    std::filesystem::remove_all(root);
    // Every node drawn with its picture still has it.
    for (const auto& id : everDrawn)
        if (!scene.hasNodeThumbnail(id)) return 1;
    return 0;
}
