/*
 * Draws simple pictures and saves them as real image, PDF and video files, so thumbnail code can
 * be run against genuine formats. The JPEG and PNG writers save through Qt first and then reopen
 * the file with Exiv2 to add metadata, so the file must exist before that second step. The polling
 * helper at the end lets a test wait for work that reports back through the Qt event loop.
 */
#include "tests/thumbnails/ThumbnailFixtures.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPainter>
#include <QPdfWriter>
#include <QThread>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

#include <stdexcept>

#include "tests/vision/VideoClipWriter.hpp"

namespace tessaril::thumbnails::fixture {

QImage halvesPicture(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height, Qt::red);
    // The blue part takes the remainder, so an odd width leaves no unpainted column: width 5 gives
    // 2 red columns and 3 blue.
    painter.fillRect(width / 2, 0, width - width / 2, height, Qt::blue);
    return image;
}

void writeJPEG(const std::filesystem::path& file, const QImage& image, int exifOrientation) {
    if (!image.save(QString::fromStdString(file.string()), "JPEG", 92)) throw std::runtime_error("jpeg");
    // Orientation 1 means upright, the default for readers, so the file stays as Qt wrote it,
    // without this tag.
    if (exifOrientation == 1) return;
    auto exif = Exiv2::ImageFactory::open(file.string());
    exif->readMetadata();
    // The cast makes Exiv2 store a 16-bit value, the type Exif defines for this tag.
    exif->exifData()["Exif.Image.Orientation"] = uint16_t(exifOrientation);
    exif->writeMetadata();
}

void writeHEIC(const std::filesystem::path& file, int width, int height) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(context);
        throw std::runtime_error("no HEVC encoder");
    }
    heif_image* image = nullptr;
    heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    uint8_t* data = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows are stepped by the stride libheif reports, which may exceed width * 3 because
            // of padding.
            uint8_t* p = data + y * stride + x * 3;
            p[0] = x < width / 2 ? 230 : 20;
            p[1] = 40;
            p[2] = x < width / 2 ? 20 : 230;
        }
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_context_encode_image(context, image, encoder, nullptr, nullptr);
    heif_context_write_to_file(context, file.c_str());
    heif_encoder_release(encoder);
    heif_image_release(image);
    heif_context_free(context);
}

void writePDF(const std::filesystem::path& file, const QString& text) {
    QPdfWriter writer(QString::fromStdString(file.string()));
    writer.setPageSize(QPageSize(QPageSize::A4));
    // At 72 dpi one unit is one point, so the rectangles below fit an A4 page of about 595 × 842.
    writer.setResolution(72);
    QPainter painter(&writer);
    QFont font;
    font.setPixelSize(18);
    painter.setFont(font);
    painter.drawText(QRect(60, 60, 400, 400), Qt::TextWordWrap, text);
    painter.fillRect(QRect(60, 200, 300, 20), Qt::black);
}

void writeMP4(const std::filesystem::path& file, int width, int height) {
    vision::test::ClipRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    recipe.framesPerSecond = 2;
    // Six frames at two per second make a three-second clip, each painted alike because the frame
    // index is ignored.
    recipe.frameCount = 6;
    recipe.paint = [](int, vision::RGBImage& picture) { vision::test::fill(picture, 160); };
    vision::test::writeClip(file, recipe);
}

void writePNGWithExifComment(const std::filesystem::path& file, const QImage& image, const std::string& json) {
    if (!image.save(QString::fromStdString(file.string()), "PNG")) throw std::runtime_error("png");
    auto png = Exiv2::ImageFactory::open(file.string());
    png->readMetadata();
    // Exiv2 takes the charset prefix as the comment's encoding and leaves it out of the text.
    png->exifData()["Exif.Photo.UserComment"] = "charset=Ascii " + json;
    png->writeMetadata();
}

bool waitUntil(const std::function<bool()>& condition, int seconds) {
    QDeadlineTimer deadline(std::chrono::seconds{seconds});
    // The condition is tested before the deadline, so even zero seconds gives it one chance.
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        // Queued signals for this thread are delivered here; without it, a condition that depends
        // on them would never turn true.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace tessaril::thumbnails::fixture
