// A note with 50 photos of 12 megapixels, from loading its text to the first paint of the view, run by hand:
//
//   QT_QPA_PLATFORM=offscreen build/bench/note-images/tessaril_note_images_bench [runs, default 3]
//
// The view's path: the codec resolves every picture (a scaled decode at most 2048 px on the long side), the
// text view lays the note out and paints its first screen. The reference: bare QImageReader decodes of the
// same 50 files at the same scaled size. Medians of alternating runs, and the process's peak resident size
// after the runs. Targets: first paint within 2 s, peak memory within 400 MB.

#include <QApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "markdown/model/MarkdownObjects.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double milliseconds(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  constexpr int kPhotos = 50;
  QTemporaryDir dir;
  QString note = QStringLiteral("# Fifty photos\n\n");
  {
    QImage photo(4000, 3000, QImage::Format_RGB32);
    QPainter painter(&photo);
    QLinearGradient gradient(0, 0, 4000, 3000);
    gradient.setColorAt(0, QColor(30, 90, 200));
    gradient.setColorAt(1, QColor(240, 180, 40));
    painter.fillRect(photo.rect(), gradient);
    for (int i = 0; i < 300; ++i) painter.fillRect((i * 137) % 4000, (i * 91) % 3000, 120, 80, QColor::fromHsv(i % 360, 200, 220));
    painter.end();
    for (int i = 0; i < kPhotos; ++i) {
      const QString name = QStringLiteral("photo-%1.jpg").arg(i);
      photo.save(dir.filePath(name), "JPEG", 90);
      note += QStringLiteral("Photo %1\n\n![photo %1](%2)\n\n").arg(i).arg(name);
    }
  }
  const long before = peakMegabytes();
  std::vector<double> view, bare;
  int decodedOnFirstPaint = 0;
  for (int run = 0; run < runs; ++run) {
    {
      const auto start = Clock::now();
      QWidget host;
      host.resize(900, 700);
      auto* text = new tessaril::ui::editor::MarkdownNativeTextView(&host);
      text->setGeometry(host.rect());
      text->imageDownloadResumer = [](const QUrl&) {};
      text->setDocumentURL(QUrl::fromLocalFile(dir.filePath("note.md")));
      text->loadMarkdown(note);
      host.show();
      QApplication::processEvents();
      const QImage painted = text->viewport()->grab().toImage();  // draws the first screen
      view.push_back(milliseconds(start));
      decodedOnFirstPaint = 0;
      const auto& shown = text->text();
      shown.enumerateAttribute(tessaril::markdown::DisplayKey::attachment, {0, shown.length()}, [&](auto, const QVariant& value) {
        auto* image = dynamic_cast<tessaril::markdown::MarkdownImageAttachment*>(
            value.value<tessaril::markdown::MarkdownAttachmentRef>().object.get());
        if (image && !image->decodedImage.isNull()) ++decodedOnFirstPaint;
      });
      if (painted.isNull()) std::fprintf(stderr, "nothing painted\n");
    }
    {
      const auto start = Clock::now();
      for (int i = 0; i < kPhotos; ++i) {
        QImageReader reader(dir.filePath(QStringLiteral("photo-%1.jpg").arg(i)));
        reader.setAutoTransform(true);
        const QSize size = reader.size();
        const double scale = std::min(2048.0 / std::max(size.width(), size.height()), 1.0);
        reader.setScaledSize(QSize(int(size.width() * scale + 0.5), int(size.height() * scale + 0.5)));
        const QImage image = reader.read();
        if (image.isNull()) std::fprintf(stderr, "decode failed\n");
      }
      bare.push_back(milliseconds(start));
    }
  }
  std::printf("50 photos of 12 MP: open to first paint %.0f ms (median of %d), bare scaled decodes %.0f ms, ratio %.2f\n",
              median(view), runs, median(bare), median(view) / median(bare));
  std::printf("pictures decoded by the first paint: %d of %d\n", decodedOnFirstPaint, kPhotos);
  std::printf("peak resident size %ld MB (%ld MB before the runs)\n", peakMegabytes(), before);
  return 0;
}
