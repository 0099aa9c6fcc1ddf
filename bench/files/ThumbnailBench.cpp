// Cold and warm thumbnail rates, run by hand:
//
//   QT_QPA_PLATFORM=offscreen build/bench/files/tessaril_thumbnail_bench [jpegs, default 500] [pdfs, default 100]
//
// Writes 12-megapixel JPEGs (4000 × 3000) and one-page PDFs into a temporary vault's folder, then in one run:
// the service's batch over that folder (prepareThumbnails: for each file render, then shape, encode with
// metadata, self-check, atomic write and the memory caches, the storing of one picture overlapping the
// drawing of the next) against the bare scaled decode (the image reader alone) and the bare Poppler render
// of page 1; and a warm pass that only reads each stored PNG's metadata and applies the reuse rule.

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <poppler/qt6/poppler-qt6.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "index/vision/VisualImages.hpp"
#include "thumbnails/ThumbnailCache.hpp"
#include "thumbnails/ThumbnailRenderers.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "thumbnails/ThumbnailShaping.hpp"
#include "vault/VaultStore.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace tessaril;

namespace {

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    const int jpegs = argc > 1 ? std::atoi(argv[1]) : 500;
    const int pdfs = argc > 2 ? std::atoi(argv[2]) : 100;
    QTemporaryDir work;
    const fs::path root = work.path().toStdString();
    auto vault = std::make_shared<VaultStore>(root / "vault");
    const fs::path folder = vault->filesURL() / "inbox" / "bench";
    fs::create_directories(folder);
    std::vector<fs::path> files;
    QImage photo(4000, 3000, QImage::Format_RGB32);
    for (int i = 0; i < jpegs; ++i) {
        photo.fill(QColor::fromHsv(i * 7 % 360, 160, 200));
        QPainter(&photo).fillRect(i % 3000, 0, 1000, 3000, Qt::white);
        const fs::path file = folder / ("photo-" + std::to_string(i) + ".jpg");
        photo.save(QString::fromStdString(file.string()), "JPEG", 90);
        files.push_back(file);
    }
    for (int i = 0; i < pdfs; ++i) {
        const fs::path file = folder / ("paper-" + std::to_string(i) + ".pdf");
        QPdfWriter writer(QString::fromStdString(file.string()));
        QPainter painter(&writer);
        painter.drawText(QRect(0, 0, 8000, 800), QStringLiteral("Page of paper %1").arg(i));
        painter.fillRect(QRect(0, 1500, 7000, 400), Qt::darkGray);
        files.push_back(file);
    }
    vault->reconcileWithFileSystem();
    const thumbnails::ThumbnailCacheLayout layout{root / "Thumbnails"};
    auto service = std::make_shared<thumbnails::ThumbnailService>(vault, layout);

    // Bare work: the scaled decode and the Poppler page render.
    auto start = Clock::now();
    for (int i = 0; i < jpegs; ++i) (void)vision::readImageThumbnail(files[size_t(i)], 640);
    for (int i = jpegs; i < jpegs + pdfs; ++i) {
        auto document = Poppler::Document::load(QString::fromStdString(files[size_t(i)].string()));
        std::unique_ptr<Poppler::Page> page(document->page(0));
        const QSizeF size = page->pageSizeF();
        const double scale = std::min(640.0 / size.width(), 960.0 / size.height());
        (void)page->renderToImage(72 * scale, 72 * scale);
    }
    const double bare = seconds(start);

    // The service's batch, cold.
    start = Clock::now();
    service->prepareThumbnails({"inbox/bench"});
    const double cold = seconds(start);

    // Warm: the stored metadata decides, nothing is drawn.
    const auto items = vault->fetchAllItems();
    start = Clock::now();
    int current = 0;
    for (const auto& item : items) {
        const auto metadata = thumbnails::ThumbnailMetadata::read(*layout.thumbnailURL(item.id));
        if (metadata && metadata->isCurrent(item)) ++current;
    }
    const double warm = seconds(start);

    const double n = double(files.size());
    std::printf("%d JPEGs (12 MP) and %d PDFs\n", jpegs, pdfs);
    std::printf("bare decode + render   %.1f items/s\n", n / bare);
    std::printf("thumbnails, cold       %.1f items/s  (%.0f %% of bare)\n", n / cold, 100.0 * bare / cold);
    std::printf("thumbnails, warm       %.3f ms/item  (%d current)\n", 1000.0 * warm / n, current);
    return 0;
}
