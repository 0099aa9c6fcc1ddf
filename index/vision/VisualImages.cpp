/*
 * Reads a picture file into a small upright RGB thumbnail. readImageThumbnail picks the reader by
 * file extension, and both readers check the size given by the file before decoding, then copy the
 * decoder's rows into a packed RGBImage. scaledToFit shrinks the result, and Leptonica pictures
 * are then turned by their EXIF orientation. Picture failures leave through unreadable as a
 * corrupt-file error, while unreadable metadata merely counts as orientation 1.
 */
#include "index/vision/VisualImages.hpp"

#include <exiv2/exiv2.hpp>
#include <leptonica/allheaders.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>

#include "index/vision/VisualImageOps_impl.hpp"
#include "platform/Errors.hpp"

namespace tessaril::vision {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void unreadable(const fs::path& url, const std::string& why) {
    throw platform::FileError(platform::FileError::Kind::corruptFile, url, "the picture cannot be read: " + why);
}

std::string lowerExtension(const fs::path& url) {
    std::string extension = url.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

void checkSize(const fs::path& url, long long width, long long height) {
    // Runs on the declared size, before memory is spent on pixels. The limit itself is allowed:
    // 20000 × 10000 is exactly 200,000,000 and passes. The long long parameters keep the product
    // from overflowing an int.
    if (width <= 0 || height <= 0) unreadable(url, "no pixels");
    if (width * height > maximumSourcePixels) unreadable(url, "too many pixels");
}

RGBImage readHeif(const fs::path& url) {
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), &heif_context_free);
    if (!context || heif_context_read_from_file(context.get(), url.c_str(), nullptr).code != heif_error_Ok)
        unreadable(url, "not a HEIF file");
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        unreadable(url, "no primary image");
    // Each raw libheif pointer gets an owner as soon as its call succeeds, because unreadable
    // throws and would otherwise leak it. The owners are released in reverse order: image, handle,
    // context.
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle, &heif_image_handle_release);
    checkSize(url, heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()));
    // The decoder applies the file's rotation and mirroring unless told otherwise.
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
        heif_error_Ok)
        unreadable(url, "undecodable HEIF image");
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, &heif_image_release);
    int stride = 0;
    const uint8_t* data = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    RGBImage out;
    // The size is taken from the decoded image, since rotation may have swapped the sides reported
    // by the handle.
    out.width = heif_image_get_width(image.get(), heif_channel_interleaved);
    out.height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!data || out.empty() || stride < out.width * 3) unreadable(url, "empty HEIF image");
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    // The decoder may pad its rows, so `stride` can exceed width × 3; copying row by row drops the
    // padding.
    for (int y = 0; y < out.height; ++y)
        std::copy_n(data + static_cast<size_t>(y) * stride, static_cast<size_t>(out.width) * 3,
                    &out.rgb[static_cast<size_t>(y) * out.width * 3]);
    return out;
}

// `maximumPixelSize` lets JPEG pictures be decoded at 1/2, 1/4 or 1/8 of their size by the decoder itself, as
// long as the long side stays at least that large.
RGBImage readWithLeptonica(const fs::path& url, int maximumPixelSize) {
    l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormapped = 0;
    if (pixReadHeader(url.c_str(), &format, &width, &height, &bps, &spp, &colormapped) != 0)
        unreadable(url, "unknown picture format");
    checkSize(url, width, height);
    Pix* source = nullptr;
    if (format == IFF_JFIF_JPEG) {
        // Doubles while the next step still leaves the long side large enough: 4000×3000 with a
        // maximum of 600 stops at 4, giving about 1000×750, because 8 would leave only 500. The
        // exact size is left to scaledToFit.
        int reduction = 1;
        while (reduction < 8 && std::max(width, height) / (reduction * 2) >= maximumPixelSize) reduction *= 2;
        l_int32 warnings = 0;
        source = pixReadJpeg(url.c_str(), 0, reduction, &warnings, 0);
    } else {
        source = pixRead(url.c_str());
    }
    if (!source) unreadable(url, "undecodable picture");
    // A palette picture is drawn through its palette: the plain conversion reads a 1-bit one (a two-colour
    // GIF or PNG) as black and white whatever its colours.
    if (pixGetColormap(source)) {
        Pix* full = pixRemoveColormap(source, REMOVE_CMAP_TO_FULL_COLOR);
        // Leptonica pictures are freed by hand: the converted picture is a separate one, so the
        // old must go before `source` is overwritten.
        pixDestroy(&source);
        source = full;
        if (!source) unreadable(url, "unconvertible picture");
    }
    Pix* rgb = pixConvertTo32(source);
    // Freed before the check below, so that a failed conversion does not leak the source when
    // unreadable throws.
    pixDestroy(&source);
    if (!rgb) unreadable(url, "unconvertible picture");
    RGBImage out;
    out.width = static_cast<int>(pixGetWidth(rgb));
    out.height = static_cast<int>(pixGetHeight(rgb));
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    const l_uint32* data = pixGetData(rgb);
    // Counted in 32-bit words, not bytes, which is why `line` advances over l_uint32.
    const int wordsPerLine = pixGetWpl(rgb);
    for (int y = 0; y < out.height; ++y) {
        const l_uint32* line = data + static_cast<size_t>(y) * wordsPerLine;
        uint8_t* target = &out.rgb[static_cast<size_t>(y) * out.width * 3];
        for (int x = 0; x < out.width; ++x, target += 3) {
            // One word holds one pixel; the shift brings a channel to the low byte and the cast
            // drops the others.
            const l_uint32 word = line[x];
            target[0] = static_cast<uint8_t>(word >> L_RED_SHIFT);
            target[1] = static_cast<uint8_t>(word >> L_GREEN_SHIFT);
            target[2] = static_cast<uint8_t>(word >> L_BLUE_SHIFT);
        }
    }
    pixDestroy(&rgb);
    return out;
}

}  // namespace

int exifOrientation(const fs::path& url) {
    try {
        // The XMP parser's set-up is not thread-safe, so it runs once, and other threads wait here
        // until it is done.
        static std::once_flag once;
        std::call_once(once, [] {
            Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
            Exiv2::XmpParser::initialize();
        });
        // A FileIo of our own: the path-taking factory would also accept remote URLs.
        Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(url.string()));
        auto image = Exiv2::ImageFactory::open(std::move(io));
        if (!image.get()) return 1;
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        const auto entry = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (entry == exif.end() || entry->count() < 1) return 1;
        const long value = entry->toLong();
        // Values outside 1…8, such as 0 or 9, count as upright.
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    } catch (...) {
        return 1;
    }
}

RGBImage scaledToFit(const RGBImage& image, int maximumWidth, int maximumHeight) {
    if (image.empty() || (image.width <= maximumWidth && image.height <= maximumHeight)) return image;
    // The tighter side decides, which keeps the aspect: 4000×3000 into 512×512 gives a scale of
    // 0.128 and a result of 512×384.
    const double scale = std::min(static_cast<double>(maximumWidth) / image.width,
                                  static_cast<double>(maximumHeight) / image.height);
    // A very long, thin picture could round to nothing: 10000×5 into 100×100 gives a height of 0,
    // raised to 1. Both maximums must be at least 1 for the clamp to be valid.
    const int width = std::clamp(static_cast<int>(image.width * scale + 0.5), 1, maximumWidth);
    const int height = std::clamp(static_cast<int>(image.height * scale + 0.5), 1, maximumHeight);
    return areaAveraged(image, width, height);
}

RGBImage readImageThumbnail(const fs::path& url, int maximumPixelSize) {
    std::error_code error;
    // With an error code the check does not throw a filesystem error; a missing file gives false
    // and ends as the same corrupt-file error as the other failures.
    if (!fs::is_regular_file(url, error)) unreadable(url, "not a regular file");
    const std::string extension = lowerExtension(url);
    if (extension == ".heic" || extension == ".heif") {
        // libheif has already drawn the picture upright.
        return scaledToFit(readHeif(url), maximumPixelSize, maximumPixelSize);
    }
    // Scaling first means that only thumbnail pixels are turned. The box is square, so the picture
    // still fits after a quarter turn swaps its sides.
    RGBImage picture = scaledToFit(readWithLeptonica(url, maximumPixelSize), maximumPixelSize, maximumPixelSize);
    return oriented(picture, exifOrientation(url));
}

}  // namespace tessaril::vision
