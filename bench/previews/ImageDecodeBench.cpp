// A 24-megapixel JPEG to its first picture in fit mode, run by hand:
//
//   QT_QPA_PLATFORM=offscreen build-bench/bench/previews/tessaril_image_decode_bench [runs, default 12]
//
// The preview's path: the fit-mode decode limit of a 1200 × 800 viewport, ImagePreviewAsset::load (orientation,
// scaled decoding, the megapixel cap) and one paint of the decoded picture fitted into the viewport. The
// reference: a bare QImageReader decoding the same file at the same scaled size. Medians of alternating runs
// are printed with their ratio. Target: within 1.2×.

#include <QApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ui/previews/ImagePreview.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double milliseconds(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
    QTemporaryDir dir;
    const QString path = dir.filePath("photo.jpg");
    {
        QImage photo(6000, 4000, QImage::Format_RGB32);
        QPainter painter(&photo);
        QLinearGradient gradient(0, 0, 6000, 4000);
        gradient.setColorAt(0, QColor(30, 90, 200));
        gradient.setColorAt(1, QColor(240, 180, 40));
        painter.fillRect(photo.rect(), gradient);
        for (int i = 0; i < 400; ++i) painter.fillRect((i * 137) % 6000, (i * 91) % 4000, 120, 80, QColor::fromHsv(i % 360, 200, 220));
        painter.end();
        photo.save(path, "JPEG", 90);
    }
    const QSizeF viewport(1200, 800);
    const auto limit = tessaril::ui::previews::imageDecodeLimit(true, viewport, 1.0);
    std::vector<double> preview, bare;
    for (int run = 0; run < runs; ++run) {
        {
            const auto start = Clock::now();
            const auto asset = tessaril::ui::previews::ImagePreviewAsset::load(path.toStdString(), limit);
            QImage target(viewport.toSize(), QImage::Format_ARGB32_Premultiplied);
            QPainter painter(&target);
            const QSizeF shown = QSizeF(asset.image.size()).scaled(viewport, Qt::KeepAspectRatio);
            painter.drawImage(QRectF(QPointF(0, 0), shown), asset.image);
            painter.end();
            preview.push_back(milliseconds(start));
        }
        {
            const auto start = Clock::now();
            QImageReader reader(path);
            const QSize size = reader.size();
            const double scale = std::min(1.0, static_cast<double>(limit) / std::max(size.width(), size.height()));
            reader.setScaledSize(QSize(static_cast<int>(size.width() * scale), static_cast<int>(size.height() * scale)));
            const QImage image = reader.read();
            (void)image;
            bare.push_back(milliseconds(start));
        }
    }
    const double a = median(preview), b = median(bare);
    std::printf("preview %7.1f ms  bare QImageReader %7.1f ms  ratio %.2f (target <= 1.20)\n", a, b, a / b);
    return 0;
}
