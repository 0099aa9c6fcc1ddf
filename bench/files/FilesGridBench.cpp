// Frame times of scrolling a 100,000-entry grid whose pictures are all in memory, run by hand:
//
//   QT_QPA_PLATFORM=offscreen build/bench/files/tessaril_files_grid_bench [frames, default 600]
//
// The virtualised browser paints the cells in sight (a picture and a two-line name each); the reference is a
// QListView in icon mode over a model of the same 100,000 entries whose delegate paints the same pixmaps and
// names. Each frame scrolls by 37 pixels and repaints synchronously; p50, p95 and p99 are printed for both,
// measured in alternating blocks so that a busy machine weighs on both alike.

#include <QAbstractListModel>
#include <QApplication>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ui/browser/FilenameLabel.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Builds two scroll areas of the same size over the same generated entries and times
// scroll-and-repaint steps on each in alternating blocks. Both draw through paintTile with the
// same images and nameOf, so what differs is how each view finds, lays out and repaints its cells.
// The entries exist only as indexes: names are made on demand and pictures repeat every 64
// entries.
constexpr int kCount = 100'000;
constexpr int kCellHeight = 204;

// Hues step by 5 degrees up to 315, so the 64 pictures differ in colour. Each takes 640 x 440 x 4
// bytes, about 72 MB in all, allocated before any frame is timed.
std::vector<QImage> pictures() {
    std::vector<QImage> result;
    for (int i = 0; i < 64; ++i) {
        QImage image(640, 440, QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor::fromHsv(i * 5 % 360, 120, 220));
        result.push_back(image);
    }
    return result;
}

QString nameOf(int index) { return QStringLiteral("quarterly-financial-summary-%1.pdf").arg(index); }

void paintTile(QPainter& painter, const QRect& cell, const QImage& picture, const QString& name) {
    const QRect art(cell.left(), cell.top(), cell.width(), 140);
    // Leaves a 4-pixel margin around the picture. In a cell 186 wide the space is 178 x 132, the
    // width is the tighter limit, and 640 x 440 becomes 178 x 122.
    const QSize fitted = picture.size().scaled(art.size() - QSize(8, 8), Qt::KeepAspectRatio);
    // The picture is scaled down again on every paint, a cost both views bear.
    painter.drawImage(QRect(art.center() - QPoint(fitted.width() / 2, fitted.height() / 2), fitted), picture);
    tessaril::ui::browser::paintFilenameLabel(painter, QRect(cell.left(), art.bottom() + 6, cell.width(), 40), name, false);
}

// Stores nothing per entry, so the reference is not slowed by a large data set.
class Model : public QAbstractListModel {
public:
    int rowCount(const QModelIndex&) const override { return kCount; }
    QVariant data(const QModelIndex& index, int role) const override {
        return role == Qt::DisplayRole ? QVariant(nameOf(index.row())) : QVariant();
    }
};

// Keeps only a reference to the images, so the vector must outlive it; main declares the images
// first and they are destroyed last. Names come straight from the row number, without asking the
// model.
class Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(const std::vector<QImage>& images) : images_(images) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        paintTile(*painter, option.rect, images_[size_t(index.row()) % images_.size()], nameOf(index.row()));
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {186, kCellHeight + 30}; }

private:
    const std::vector<QImage>& images_;
};

// Takes a copy to sort, leaving the caller's order alone. The index is p x count, capped at the
// last element: 600 samples give positions 300, 570 and 594 for p50, p95 and p99. At least one
// sample is required.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

double frame(QAbstractScrollArea& area) {
    const auto start = Clock::now();
    area.verticalScrollBar()->setValue(area.verticalScrollBar()->value() + 37);
    // repaint() paints before it returns, whereas update() would only queue the paint and leave it
    // outside the measured time.
    area.viewport()->repaint();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
    const auto images = pictures();

    tessaril::ui::browser::VirtualFileBrowser browser;
    tessaril::ui::browser::VirtualFileBrowser::Source source;
    source.count = [] { return kCount; };
    source.itemID = [](int index) { return "file:" + std::to_string(index); };
    // Captures the images by reference, which holds because they are declared before the browser
    // and outlive it.
    source.paintCell = [&](QPainter& painter, int index, const QRect& cell, bool) {
        paintTile(painter, cell, images[size_t(index) % images.size()], nameOf(index));
    };
    browser.setGridItemHeight(kCellHeight);
    browser.setSource(source);
    browser.resize(1280, 820);
    browser.show();

    Model model;
    Delegate delegate(images);
    QListView list;
    list.setViewMode(QListView::IconMode);
    // Lets the list use one size hint for all items instead of asking for 100,000 of them.
    list.setUniformItemSizes(true);
    list.setMovement(QListView::Static);
    list.setResizeMode(QListView::Adjust);
    list.setModel(&model);
    list.setItemDelegate(&delegate);
    list.resize(1280, 820);
    list.show();
    // Handles the pending show and layout events now, so they do not fall into the first timed
    // frame.
    QApplication::processEvents();

    std::vector<double> ours, reference;
    // Runs in whole blocks of 50, so the count is rounded up: 120 frames become 150 per view. The
    // line printed below takes the real number from the samples.
    for (int done = 0; done < frames; done += 50) {
        for (int i = 0; i < 50; ++i) ours.push_back(frame(browser));
        for (int i = 0; i < 50; ++i) reference.push_back(frame(list));
    }
    std::printf("frames %zu each, 100,000 entries, cached pictures\n", ours.size());
    std::printf("VirtualFileBrowser  p50 %.2f ms  p95 %.2f ms  p99 %.2f ms\n", percentile(ours, 0.5),
                percentile(ours, 0.95), percentile(ours, 0.99));
    std::printf("QListView icon mode p50 %.2f ms  p95 %.2f ms  p99 %.2f ms\n", percentile(reference, 0.5),
                percentile(reference, 0.95), percentile(reference, 0.99));
    return 0;
}
