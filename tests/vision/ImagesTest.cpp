// Pictures as the vision model receives them: thumbnails of real files written by Leptonica, libheif and
// exiv2, upright and at most 1024 pixels on the long side.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <leptonica/allheaders.h>
#include <libheif/heif.h>

#include <fstream>

#include "index/vision/VisualImages.hpp"
#include "platform/Errors.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::vision {
namespace {
namespace fs = std::filesystem;

// A picture whose left half is white and right half dark grey.
void writePicture(const fs::path& file, int width, int height, l_int32 format) {
    // Leptonica sets red, green and blue separately only on a 32-bit picture, so the depth is
    // fixed here whatever format is written later.
    Pix* pix = pixCreate(width, height, 32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Integer division places the edge: at width 2000, columns 0 to 999 get 250 and
            // columns 1000 to 1999 get 40.
            const int v = x < width / 2 ? 250 : 40;
            pixSetRGBPixel(pix, x, y, v, v, v);
        }
    // pixWrite answers 0 on success. The result is kept and tested after pixDestroy, so the
    // picture is freed even when the function then throws.
    const int written = pixWrite(file.c_str(), pix, format);
    pixDestroy(&pix);
    if (written != 0) throw std::runtime_error("cannot write " + file.string());
}

// Reads the red byte, which stands for the grey value because writePicture gives the three
// channels the same number. Rows are packed with three bytes per pixel and no padding: in a
// 1024-wide image, (10, 10) is at (10 * 1024 + 10) * 3 = 30750. The cast widens before
// multiplying. x and y must lie inside the image, as nothing checks them here.
int grey(const RGBImage& image, int x, int y) { return image.rgb[(static_cast<size_t>(y) * image.width + x) * 3]; }

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and file names cannot collide between tests.
class VisionImagesTest : public ::testing::Test {
protected:
    tessaril::test::TempDir directory{"tessaril-vision-images"};
};

TEST_F(VisionImagesTest, ThumbnailsFitTheLongSideAndNeverGrow) {
    writePicture(directory / "wide.png", 2000, 1000, IFF_PNG);
    // The long side shrinks from 2000 to 1024, a factor of 0.512, and the same factor turns the
    // height of 1000 into 512.
    const RGBImage wide = readImageThumbnail(directory / "wide.png", 1024);
    EXPECT_EQ(wide.width, 1024);
    EXPECT_EQ(wide.height, 512);
    // The edge between the halves falls at about x = 512 in the thumbnail. Sampling at 10 and 1000
    // stays far from the pixels that scaling blends there, so tight bounds around 250 and 40 hold.
    EXPECT_GT(grey(wide, 10, 10), 240);
    EXPECT_LT(grey(wide, 1000, 10), 50);

    // A large JPEG is decoded at a reduced size first, never below the thumbnail's size.
    writePicture(directory / "camera.jpg", 4100, 2050, IFF_JFIF_JPEG);
    // The width is chosen close to a limit: a quarter of 4100 is 1025, just above 1024, while an
    // eighth would be about 513 and too small to scale down from.
    const RGBImage camera = readImageThumbnail(directory / "camera.jpg", 1024);
    EXPECT_EQ(camera.width, 1024);
    EXPECT_EQ(camera.height, 512);
    EXPECT_GT(grey(camera, 10, 10), 240);
    // Row 500 of 512 is near the bottom, so this also notices a decode that leaves the last rows
    // unfilled.
    EXPECT_LT(grey(camera, 1000, 500), 50);

    // Two cases in one: the extension is in upper case, and the picture is already under the
    // limit, so it must come back at 300 by 200 and not be enlarged.
    writePicture(directory / "small.PNG", 300, 200, IFF_PNG);
    const RGBImage small = readImageThumbnail(directory / "small.PNG", 1024);
    EXPECT_EQ(small.width, 300);
    EXPECT_EQ(small.height, 200);
}

TEST_F(VisionImagesTest, EveryEligibleFormatIsRead) {
    struct Row {
        const char* name;
        l_int32 format;
    };
    for (const Row& row : {Row{"a.jpg", IFF_JFIF_JPEG}, Row{"a.tiff", IFF_TIFF_ZIP}, Row{"a.gif", IFF_GIF},
                           Row{"a.bmp", IFF_BMP}, Row{"a.webp", IFF_WEBP}}) {
        writePicture(directory / row.name, 40, 30, row.format);
        const RGBImage image = readImageThumbnail(directory / row.name, 1024);
        // 40 by 30 is far below the limit, so the size must pass through unchanged whatever the
        // decoder.
        EXPECT_EQ(image.width, 40) << row.name;
        EXPECT_EQ(image.height, 30) << row.name;
        // The bound is looser than in the PNG test because JPEG is lossy and GIF reduces the
        // 32-bit picture to a palette; 250 may come back slightly altered.
        EXPECT_GT(grey(image, 2, 2), 200) << row.name;
    }
}

TEST_F(VisionImagesTest, PalettePicturesKeepTheirColours) {
    // Left half palette entry 0 (blue), right half entry 1 (orange), in a 1-bit and an 8-bit palette picture.
    struct Row {
        const char* name;
        int depth;
        l_int32 format;
    };
    for (const Row& row : {Row{"two.gif", 1, IFF_GIF}, Row{"two.png", 1, IFF_PNG}, Row{"two.tif", 1, IFF_TIFF_ZIP},
                           Row{"many.gif", 8, IFF_GIF}, Row{"many.png", 8, IFF_PNG}}) {
        // pixCreate clears the pixels to 0, so the left half already points at palette entry 0 and
        // only the right half needs writing below.
        Pix* pix = pixCreate(40, 30, row.depth);
        PixColormap* palette = pixcmapCreate(row.depth);
        // Entries are numbered in the order they are added, so this colour becomes index 0 and the
        // next one index 1. Swapping the two calls would swap the halves.
        pixcmapAddColor(palette, 0x22, 0x66, 0xaa);
        pixcmapAddColor(palette, 0xff, 0xcc, 0x00);
        // The picture takes ownership of the palette here, so the single pixDestroy below frees
        // both and the palette must not be destroyed separately.
        pixSetColormap(pix, palette);
        for (int y = 0; y < 30; ++y)
            for (int x = 20; x < 40; ++x) pixSetPixel(pix, x, y, 1);
        ASSERT_EQ(pixWrite((directory / row.name).c_str(), pix, row.format), 0) << row.name;
        pixDestroy(&pix);
        const RGBImage image = readImageThumbnail(directory / row.name, 1024);
        ASSERT_EQ(image.width, 40) << row.name;
        // Unlike grey(), this needs the channel as well, since the colours differ per channel. For
        // example (30, 20) with channel 1 is byte (20 * 40 + 30) * 3 + 1 = 2491.
        const auto at = [&](int x, int y, int channel) {
            return int(image.rgb[(static_cast<size_t>(y) * image.width + x) * 3 + channel]);
        };
        // Exact equality is possible because these formats keep palette colours without loss and a
        // 40-pixel picture is not scaled. A reader that ignored the palette would return index
        // values or plain grey instead.
        EXPECT_EQ(at(5, 5, 0), 0x22) << row.name;
        EXPECT_EQ(at(5, 5, 1), 0x66) << row.name;
        EXPECT_EQ(at(5, 5, 2), 0xaa) << row.name;
        EXPECT_EQ(at(30, 20, 0), 0xff) << row.name;
        EXPECT_EQ(at(30, 20, 1), 0xcc) << row.name;
        EXPECT_EQ(at(30, 20, 2), 0x00) << row.name;
    }
}

TEST_F(VisionImagesTest, ExifOrientationIsApplied) {
    // Stored landscape, tagged "turn a quarter clockwise to show" (6): the left half ends on top.
    const fs::path file = directory / "phone.jpg";
    // The pixels are written first and the tag is added to the finished file afterwards, so the
    // stored picture stays 40 by 20 and only the metadata asks for a turn.
    writePicture(file, 40, 20, IFF_JFIF_JPEG);
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    // Exif stores the orientation as an unsigned short, so the number is given that type
    // explicitly; a plain int would create a value of another Exif type.
    image->exifData()["Exif.Image.Orientation"] = uint16_t(6);
    image->writeMetadata();
    // Checked before the thumbnail, so that a failure to write or read the tag can be told apart
    // from a failure to turn the pixels.
    EXPECT_EQ(exifOrientation(file), 6);

    const RGBImage upright = readImageThumbnail(file, 1024);
    // A quarter turn swaps the sides, 40 by 20 becoming 20 by 40.
    ASSERT_EQ(upright.width, 20);
    ASSERT_EQ(upright.height, 40);
    // After the turn the edge lies at y = 20. Rows 5 and 35 are well clear of it, and a turn the
    // wrong way would put the dark half on top.
    EXPECT_GT(grey(upright, 10, 5), 200);
    EXPECT_LT(grey(upright, 10, 35), 80);
    // A file that cannot be opened answers 1, the upright orientation, and does not throw.
    EXPECT_EQ(exifOrientation(directory / "nothing-here.jpg"), 1);
}

TEST_F(VisionImagesTest, HeifPicturesAreReadThroughLibheif) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        // FAIL returns from the test at once, so the context has to be freed before it.
        heif_context_free(context);
        FAIL() << "libheif writes HEVC through libx265";
    }
    heif_image* image = nullptr;
    heif_image_create(64, 32, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, 64, 32, 8);
    int stride = 0;
    // libheif may pad its rows, so the stride can exceed the 64 * 3 = 192 bytes of pixel data. Row
    // addresses below therefore use the stride.
    uint8_t* data = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // The inner loop counts bytes, not pixels: the edge at 32 * 3 = 96 is pixel 32, the middle of
    // the row.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64 * 3; ++x) data[y * stride + x] = x < 32 * 3 ? 240 : 30;
    heif_encoder_set_lossy_quality(encoder, 90);
    ASSERT_EQ(heif_context_encode_image(context, image, encoder, nullptr, nullptr).code, heif_error_Ok);
    const fs::path file = directory / "photo.heic";
    ASSERT_EQ(heif_context_write_to_file(context, file.c_str()).code, heif_error_Ok);
    heif_encoder_release(encoder);
    heif_image_release(image);
    heif_context_free(context);

    // The same bytes under a second name check the .HEIF extension and its upper case without
    // encoding again.
    const fs::path copy = directory / "photo.HEIF";
    fs::copy_file(file, copy);
    for (const fs::path& path : {file, copy}) {
        const RGBImage read = readImageThumbnail(path, 1024);
        EXPECT_EQ(read.width, 64);
        EXPECT_EQ(read.height, 32);
        // HEVC at quality 90 is lossy, so the bounds leave room around the written 240 and 30.
        EXPECT_GT(grey(read, 5, 16), 200);
        EXPECT_LT(grey(read, 60, 16), 70);
    }
}

TEST_F(VisionImagesTest, UnreadableFilesAreCorruptFileErrors) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(directory / "garbage.jpg") << "definitely not a picture";
    std::ofstream(directory / "garbage.heic") << "nor this";
    // A directory with a picture's name passes a check for existence, so it covers a different
    // path from the missing file.
    fs::create_directory(directory / "folder.png");
    for (const char* name : {"garbage.jpg", "garbage.heic", "missing.png", "folder.png"}) {
        try {
            readImageThumbnail(directory / name, 1024);
            // ADD_FAILURE does not leave the test, so the remaining names are still tried. An
            // exception of another type is not caught below and fails the test.
            ADD_FAILURE() << name << " was read";
        } catch (const platform::FileError& error) {
            EXPECT_EQ(error.kind(), platform::FileError::Kind::corruptFile) << name;
        }
    }
}

}  // namespace
}  // namespace tessaril::vision
