/*
 * Names the cache file of an item, writes and reads the JSON that travels inside its PNG, and
 * decides whether a stored picture may be reused. The path depends on the item id alone, so
 * whatever tells an old picture from a current one has to sit in that JSON. On the way out,
 * encodeThumbnailPNG joins pixels and JSON through libpng, and verifyThumbnailPNG reads the bytes
 * back to compare. On the way in, read passes the file through embeddedMetadataText and fromJSON,
 * and isCurrent weighs the result against the item. Writing the bytes to disk is left to the
 * caller.
 */
#include "thumbnails/ThumbnailCache.hpp"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>

#include <png.h>

#include <exiv2/exiv2.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <system_error>

#include "platform/Paths.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::thumbnails {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can be.
std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Exif UserComment values carry an 8-byte character-code prefix ("ASCII\0\0\0", "UNICODE\0"); exiv2 prints
// them as `charset="Ascii" text`. Only the text matters here.
std::string userCommentText(const Exiv2::Exifdatum& datum) {
    // comment() gives the text without the charset prefix; toString() serves values that were
    // stored under another type.
    if (auto* comment = dynamic_cast<const Exiv2::CommentValue*>(&datum.value())) return comment->comment();
    return datum.toString();
}

}  // namespace

std::filesystem::path ThumbnailCacheLayout::defaultRootURL() {
    std::filesystem::path caches = platform::cacheHome();
    if (caches.empty()) {
        std::error_code error;
        // The error_code overload reports a missing temporary folder without throwing.
        caches = std::filesystem::temp_directory_path(error);
    }
    return caches / "com.tessaril.app" / "Thumbnails";
}

std::optional<std::filesystem::path> ThumbnailCacheLayout::thumbnailURL(const std::string& itemID) const {
    // Both the check and the file name use the lower-case id, so two spellings of one UUID lead to
    // the same file.
    const std::string lower = lowerCased(itemID);
    if (!platform::isUUID(lower)) return std::nullopt;
    std::string digits;
    for (char c : lower)
        if (c != '-') digits.push_back(c);
    // substr throws when its start lies past the end, so the three pairs taken below rely on this
    // length.
    if (digits.size() < 6) return std::nullopt;
    return rootURL / digits.substr(0, 2) / digits.substr(2, 2) / digits.substr(4, 2) / (lower + ".png");
}

std::string ThumbnailMetadata::jsonText() const {
    nlohmann::json object = {{"schemaVersion", schemaVersion},   {"itemID", itemID},
                             {"contentVersion", contentVersion}, {"fileModifiedAt", fileModifiedAt},
                             {"generatorVersion", generatorVersion}, {"pixelWidth", pixelWidth},
                             {"pixelHeight", pixelHeight},       {"sourceKind", sourceKind},
                             {"generatedAt", generatedAt}};
    // Text that is not UTF-8 (an id or a kind read from elsewhere) has no JSON form: no metadata is written.
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        // encodeThumbnailPNG takes the empty string as failure. A dumped object cannot be mistaken
        // for it, since it has at least its braces.
        return {};
    }
}

std::optional<ThumbnailMetadata> ThumbnailMetadata::fromJSON(const std::string& text) {
    // With exceptions switched off, malformed text comes back as a discarded value, which the next
    // line turns into nothing.
    const auto object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = object.find(key);
        // Only JSON integers pass: 640 is accepted, while 640.0 and "640" count as a wrong type.
        if (it == object.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    // The versions and the size are held as int: a value beyond it would read back as another number.
    auto narrow = [&](const char* key) -> std::optional<int> {
        // For example 4294967297 (2^32 + 1) would typically become 1 as an int and could pass for
        // schema version 1; here it yields nothing.
        const auto value = integer(key);
        if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
            return std::nullopt;
        return int(*value);
    };
    auto string = [&](const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto content = integer("contentVersion"), modified = integer("fileModifiedAt"), generated = integer("generatedAt");
    const auto schema = narrow("schemaVersion"), generator = narrow("generatorVersion"), width = narrow("pixelWidth"),
               height = narrow("pixelHeight");
    const auto id = string("itemID"), kind = string("sourceKind");
    // All or nothing: the struct's default versions must not fill in for a missing key, or a
    // picture of unknown origin would look current.
    if (!schema || !content || !modified || !generator || !width || !height || !generated || !id || !kind)
        return std::nullopt;
    ThumbnailMetadata metadata;
    metadata.schemaVersion = *schema;
    metadata.itemID = *id;
    metadata.contentVersion = *content;
    metadata.fileModifiedAt = *modified;
    metadata.generatorVersion = *generator;
    metadata.pixelWidth = *width;
    metadata.pixelHeight = *height;
    metadata.sourceKind = *kind;
    metadata.generatedAt = *generated;
    return metadata;
}

// Every test must pass, and any mismatch means the picture has to be made again. Raising either
// version constant therefore retires all pictures stored under the old number.
bool ThumbnailMetadata::isCurrent(const VaultItem& item) const {
    if (schemaVersion != kThumbnailSchemaVersion) return false;
    // Only the item's side is lowercased, so the metadata has to be recorded with a lower-case id
    // to match at all.
    if (itemID != lowerCased(item.id)) return false;
    if (contentVersion != item.contentVersion) return false;
    // An item without a modification time compares as 0, so its metadata must hold 0 as well.
    if (fileModifiedAt != item.fileModifiedAt.value_or(0)) return false;
    if (generatorVersion != kThumbnailGeneratorVersion) return false;
    const std::string extension = lowerCased(item.fileExtension);
    if ((extension == "xls" || extension == "xlsx") && sourceKind != "spreadsheet-grid") return false;
    if ((extension == "ppt" || extension == "pptx" || extension == "odp" || extension == "key") &&
        sourceKind != "presentation-slide")
        return false;
    // The last two kinds keep the proportions of their source, so any size from 1 to 640 a side
    // will do; the other kinds must fill the fixed canvas. A 640 × 360 picture passes as "imageio"
    // but fails as "presentation-slide".
    if (pixelWidth < 1 || pixelWidth > 640 || pixelHeight < 1 || pixelHeight > 640) return false;
    if (sourceKind == "imageio" || sourceKind == "avfoundation") return true;
    return pixelWidth == 640 && pixelHeight == 440;
}

std::optional<std::string> embeddedMetadataText(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // An empty or absent comment is no failure yet: control falls through to the Exif lookup.
    if (reader.canRead()) {
        const QString comment = reader.text(QStringLiteral("Comment"));
        if (!comment.isEmpty()) return comment.toStdString();
    }
    // Exiv2 throws for bytes it does not recognise and for damaged metadata; the catch below turns
    // both into "no text".
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()),
                                               static_cast<size_t>(bytes.size()));
        if (image.get() == nullptr) return std::nullopt;
        // The Exif data stays empty until readMetadata has run, so this must come before the
        // lookup.
        image->readMetadata();
        const auto& exif = image->exifData();
        auto it = exif.findKey(Exiv2::ExifKey("Exif.Photo.UserComment"));
        if (it == exif.end()) return std::nullopt;
        const std::string text = userCommentText(*it);
        if (text.empty()) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ThumbnailMetadata> ThumbnailMetadata::readFromBytes(const QByteArray& bytes) {
    const auto text = embeddedMetadataText(bytes);
    if (!text) return std::nullopt;
    return fromJSON(*text);
}

std::optional<ThumbnailMetadata> ThumbnailMetadata::read(const std::filesystem::path& pngURL) {
    QFile file(QString::fromStdString(pngURL.string()));
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    // The metadata sits in the chunks before the pixels of our own files; a foreign file with a large
    // picture is read whole, which the cache folder never holds.
    return readFromBytes(file.readAll());
}

namespace {

// The libpng write callback: the io pointer is the QByteArray that writePNG registers with
// png_set_write_fn.
void appendPNGBytes(png_structp png, png_bytep data, png_size_t length) {
    static_cast<QByteArray*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), qsizetype(length));
}
// Has to exist although there is nothing to flush: given a null flush function, libpng falls back
// to its own, which treats the io pointer as a FILE*.
void flushNothing(png_structp) {}

// The libpng part of the encoder, apart so that nothing with a destructor lives across its setjmp.
bool writePNG(const QImage& pixels, bool alpha, png_text* texts, int textCount, QByteArray& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // A libpng error in any later call jumps back to this setjmp, which then returns non-zero, so
    // cleanup happens here. Both pointers are set before it and left alone until the final
    // destroy, so their values still hold after the jump. The output may by then contain part of a
    // PNG, which the caller drops.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, &out, appendPNGBytes, flushNothing);
    png_set_IHDR(png, info, png_uint_32(pixels.width()), png_uint_32(pixels.height()), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // One filter for every row and the fastest zlib level: trying all five filters per row cost three times
    // the encode for files hardly smaller, and a folder of new files waits on these pictures.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, 1);
    // The texts must be set before png_write_info, which writes them out ahead of the pixel data.
    png_set_text(png, info, texts, textCount);
    png_write_info(png, info);
    // Rows go in one at a time because QImage pads each to a multiple of four bytes: an RGB row 3
    // pixels wide has 9 bytes of colour in a 12-byte line. libpng only reads the row, hence the
    // const_cast.
    for (int y = 0; y < pixels.height(); ++y) png_write_row(png, const_cast<png_bytep>(pixels.constScanLine(y)));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// The size in the metadata is not compared with the image here; verifyThumbnailPNG does that on
// the finished bytes.
std::optional<QByteArray> encodeThumbnailPNG(const QImage& image, const ThumbnailMetadata& metadata) {
    if (image.isNull()) return std::nullopt;
    std::string json = metadata.jsonText();
    if (json.empty()) return std::nullopt;
    std::string software = kThumbnailSoftware;
    const bool alpha = image.hasAlphaChannel();
    // Both formats keep their bytes in memory in R, G, B(, A) order, 8 bits each, as the PNG rows
    // need them on any byte order.
    const QImage::Format format = alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
    const QImage pixels = image.format() == format ? image : image.convertToFormat(format);
    if (pixels.isNull()) return std::nullopt;
    // The metadata as uncompressed text chunks before the pixels ("Comment", "Software"); text that is not
    // plain ASCII goes into an international text chunk, which readers decode as UTF-8.
    const bool ascii = std::all_of(json.begin(), json.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // png_text holds non-const char pointers, so the keys and the software name are local,
    // writable copies.
    char commentKey[] = "Comment";
    char softwareKey[] = "Software";
    png_text texts[2] = {};
    texts[0].compression = ascii ? PNG_TEXT_COMPRESSION_NONE : PNG_ITXT_COMPRESSION_NONE;
    texts[0].key = commentKey;
    texts[0].text = json.data();
    (ascii ? texts[0].text_length : texts[0].itxt_length) = json.size();
    texts[1].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[1].key = softwareKey;
    texts[1].text = software.data();
    texts[1].text_length = software.size();
    QByteArray bytes;
    // Only a starting capacity, a quarter of the raw pixels; the array grows if the PNG turns out
    // larger.
    bytes.reserve(qsizetype(pixels.sizeInBytes() / 4));
    if (!writePNG(pixels, alpha, texts, 2, bytes)) return std::nullopt;
    return bytes;
}

bool verifyThumbnailPNG(const QByteArray& bytes, const ThumbnailMetadata& metadata) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // Naming the format makes bytes of another image type fail instead of being detected and
    // accepted.
    QImageReader reader(&buffer, "png");
    if (!reader.canRead() || reader.imageCount() > 1) return false;
    const QSize size = reader.size();
    if (size.width() != metadata.pixelWidth || size.height() != metadata.pixelHeight) return false;
    // Found where a reader of the file looks for it.
    const auto stored = ThumbnailMetadata::readFromBytes(bytes);
    // Compares all nine fields, generatedAt included, so the metadata passed in must be the very
    // values that were encoded.
    return stored && *stored == metadata;
}

}  // namespace tessaril::thumbnails
