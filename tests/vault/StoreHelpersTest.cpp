/*
 * Tests the store's free helper functions: summary clean-up, ASCII ordering, count formatting,
 * character checks, job filters, the process id and image sizes. Most of them are pure functions
 * driven by tables of inputs and expected outputs. For image sizes, the helpers in the middle
 * assemble tiny JPEG, PNG, TIFF, GIF and BMP files byte by byte, a libheif routine encodes a HEIC
 * picture, and the tests write these to a temporary folder and read them back through
 * `imagePixelDimensions`. Sizes are expected as the picture is shown, so a quarter turn swaps
 * width and height.
 */
#include "vault/StoreHelpers.hpp"

#include <cstring>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <gtest/gtest.h>

#include "tests/support/TempDir.hpp"

using namespace tessaril;

// Clean-up works line by line and then joins the lines with single spaces. A label is dropped at
// the start of a line but kept inside a sentence, as in "the summary: is short". A reasoning block
// is removed only when it is closed: an unclosed "<think>" stays in the text, while the "Summary:"
// on the following line still goes.
TEST(NormalizedSummaryText, RemovesReasoningLabelsBulletsAndMarks) {
    // `expected` is the complete result, spaces included, so a stray space left by a removed
    // bullet or mark makes the case fail.
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"<think>\nplan the answer\n</think>\n## 摘要：\n1. 第一点\n- 第二点", "第一点 第二点"},
        {"the summary: is short", "the summary: is short"},
        {"<think> never closed\nSummary: body", "<think> never closed body"},
        {"**Key points**: a", "Key points: a"},
        {"**Key Facts:** one\n\n\n  * two  \n3) three\n4、四", "one two three 四"},
        {"主题概括：内容", "内容"},
        {"  `code`  and __bold__\t\ttabs  ", "code and bold tabs"},
        {"line one\r\nline two", "line one line two"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizedSummaryText(c.input), c.expected) << c.input;
}

// The order folds A to Z and otherwise compares bytes, so it does not depend on the locale or on
// Unicode rules.
TEST(AsciiCaseInsensitiveOrder, FoldsOnlyAsciiLettersBytewise) {
    EXPECT_EQ(asciiCaseInsensitiveOrder("apple", "Banana"), Ordering::ascending);
    EXPECT_EQ(asciiCaseInsensitiveOrder("ABC", "abc"), Ordering::same);
    // When one text is the beginning of the other, the shorter sorts first.
    EXPECT_EQ(asciiCaseInsensitiveOrder("ab", "abc"), Ordering::ascending);
    EXPECT_EQ(asciiCaseInsensitiveOrder("abc", "ab"), Ordering::descending);
    EXPECT_EQ(asciiCaseInsensitiveOrder("", ""), Ordering::same);
    // "_" (0x5F) sorts after folded letters would sort before it: Z folds to z (0x7A).
    EXPECT_EQ(asciiCaseInsensitiveOrder("Z", "_"), Ordering::descending);
    // Precomposed and decomposed é differ; bytes above 0x7F are not folded.
    EXPECT_NE(asciiCaseInsensitiveOrder("\xC3\xA9", "e\xCC\x81"), Ordering::same);
    // É and é differ in their second byte, 0x89 against 0xA9. Unicode case folding would make them
    // equal; here the lower byte simply sorts first.
    EXPECT_EQ(asciiCaseInsensitiveOrder("\xC3\x89", "\xC3\xA9"), Ordering::ascending);
}

// Counts below 1000 are printed whole, and a trailing ".0" is left out: 1049 is 1.049 thousand and
// gives "1K", while 1050 gives "1.1K". 999,999 stays at "999.9K" and does not round up to "1000K".
// Millions are the largest unit, so 12,340,000,000 becomes "12340M", and a negative count shows as
// "0".
TEST(CompactCountText, RoundsToOneDecimal) {
    struct Case {
        std::int64_t count;
        const char* text;
    } cases[] = {{999, "999"},       {1000, "1K"},      {1049, "1K"},         {1050, "1.1K"},
                 {999'949, "999.9K"}, {999'999, "999.9K"}, {1'000'000, "1M"},   {1'250'000, "1.3M"},
                 {-5, "0"},           {0, "0"},           {12'340'000'000, "12340M"}};
    for (const auto& c : cases) EXPECT_EQ(compactCountText(c.count), c.text) << c.count;
}

TEST(StoreHelpers, CharacterTestsFiltersAndConstants) {
    // The length is given explicitly because building a string from the bare literal would stop at
    // the NUL and leave just "a".
    EXPECT_TRUE(containsNULCharacter(std::string("a\0b", 3)));
    EXPECT_FALSE(containsNULCharacter("ab"));
    // An empty text contains no offending character, so the answer is false; callers that need a
    // nonempty text must check that separately.
    EXPECT_FALSE(containsNonAlphanumericASCII(""));
    EXPECT_FALSE(containsNonAlphanumericASCII("aZ09xY"));
    EXPECT_TRUE(containsNonAlphanumericASCII("ab-1"));
    // Bytes outside ASCII count as non-alphanumeric too, even when they spell a letter such as é.
    EXPECT_TRUE(containsNonAlphanumericASCII("\xC3\xA9"));

    // Without a target item the filter addresses the per-item job table and binds one value. The
    // other fields of the claim, here 3 and "runner", do not enter the condition.
    EXPECT_EQ(semanticLinkJobFilter({"item", 3, "runner", std::nullopt}),
              (SemanticLinkJobFilter{"semantic_link_jobs", "item_id = ?", {"item"}}));
    // A target item switches to the pair table. The arguments must keep the order of the
    // placeholders, source first and target second, or the filter would match the reverse pair.
    EXPECT_EQ(semanticLinkJobFilter({"a", 1, "r", std::string("b")}),
              (SemanticLinkJobFilter{"semantic_link_pair_jobs", "source_item_id = ? AND target_item_id = ?", {"a", "b"}}));

    // Copying into a vector lets the whole list be compared in iteration order, so the expectation
    // also states that the extensions come out sorted.
    EXPECT_EQ(std::vector<std::string>(parseableFileExtensions().begin(), parseableFileExtensions().end()),
              (std::vector<std::string>{"doc", "docx", "heic", "jpeg", "jpg", "numbers", "pages", "pdf", "png", "pptx",
                                        "rtf", "text", "tif", "tiff", "txt", "xlsx"}));
    EXPECT_EQ(std::vector<std::string>(imagePixelDimensionExtensions().begin(), imagePixelDimensionExtensions().end()),
              (std::vector<std::string>{"bmp", "gif", "heic", "heif", "jpeg", "jpg", "png", "raw", "tif", "tiff",
                                        "webp"}));
    EXPECT_EQ(tagPunctuationCharacters(), "!@#$%^&*()_+-=[]{}|\\;:'\",.<>/?`~");

    // Two calls in one process must give the same text, since stored messages that begin with it
    // are later compared to tell this run from an earlier one.
    const std::string& id = processInstanceID();
    EXPECT_EQ(id, processInstanceID());
    auto colon = id.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(id.substr(0, colon), std::to_string(::getpid()));
    // After the process number and the colon come the 36 characters of a UUID: 32 hexadecimal
    // digits and 4 hyphens. The loop below requires its letters to be upper case.
    EXPECT_EQ(id.size(), colon + 1 + 36);
    for (char c : id.substr(colon + 1)) EXPECT_FALSE(c >= 'a' && c <= 'z');
}

namespace {

// The high byte goes first, as JPEG and PNG store their numbers: 4000 is 0x0FA0 and is written as
// 0F A0.
void appendBigEndian16(std::string& out, unsigned value) {
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}
void appendBigEndian32(std::string& out, std::uint32_t value) {
    appendBigEndian16(out, value >> 16);
    appendBigEndian16(out, value & 0xFFFF);
}

// A baseline JPEG header of the given size: enough for header readers, no pixel data.
std::string jpegHeader(unsigned width, unsigned height) {
    std::string bytes = "\xFF\xD8";
    bytes += "\xFF\xC0";
    // The segment length counts its own two bytes: 2 for the length, 1 for the precision, 4 for
    // the size and 4 for the component bytes make 11.
    appendBigEndian16(bytes, 11);
    bytes.push_back(8);
    // JPEG stores the height before the width; swapping these two calls would make an upright
    // picture look turned.
    appendBigEndian16(bytes, height);
    appendBigEndian16(bytes, width);
    // The explicit length keeps the closing zero byte, which a plain literal would lose.
    bytes += std::string("\x01\x01\x11\x00", 4);
    bytes += "\xFF\xD9";
    return bytes;
}

// Computes the checksum that PNG requires, one bit at a time. `0u - (crc & 1u)` is all ones when
// the low bit is set and zero otherwise, so the polynomial is applied without a branch.
std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The length field counts the data alone, but the checksum covers the type and the data. An empty
// chunk such as IEND is therefore still valid, with length 0 and a checksum over its four letters.
std::string pngChunk(const std::string& type, const std::string& data) {
    std::string chunk;
    appendBigEndian32(chunk, static_cast<std::uint32_t>(data.size()));
    chunk += type + data;
    appendBigEndian32(chunk, crc32(type + data));
    return chunk;
}

std::string pngHeader(unsigned width, unsigned height) {
    std::string ihdr;
    appendBigEndian32(ihdr, width);
    appendBigEndian32(ihdr, height);
    // Two 32-bit sizes and these five bytes make up the 13 bytes an IHDR chunk must have. The
    // length argument is needed because three of the bytes are zero.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IEND", "");
}

// The low byte goes first, as GIF, BMP and "II" TIFF files expect: 320 is 0x0140 and is written as
// 40 01.
void appendLittleEndian16(std::string& out, unsigned value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void appendLittleEndian32(std::string& out, std::uint32_t value) {
    appendLittleEndian16(out, value & 0xFFFF);
    appendLittleEndian16(out, value >> 16);
}

// A little-endian TIFF whose first directory holds the size and the orientation, with one strip.
std::string tiffHeader(unsigned width, unsigned height, unsigned orientation) {
    std::string bytes = "II";
    appendLittleEndian16(bytes, 42);
    // The first directory begins right after the 8-byte header.
    appendLittleEndian32(bytes, 8);
    // Must equal the number of `entry` calls below, because it is written as the directory's count
    // and also sets where the pixel data begins.
    const unsigned entries = 8;
    appendLittleEndian16(bytes, entries);
    // Header 8, entry count 2, eight entries of 12 bytes and a 4-byte link to the next directory:
    // the pixels begin at 8 + 2 + 96 + 4 = 110.
    const std::uint32_t dataOffset = 8 + 2 + entries * 12 + 4;
    // Writes one 12-byte entry with its value inline. A 16-bit value can be written as 32 bits
    // because in little-endian order its two bytes come first and the rest is zero padding. The
    // calls must stay in ascending tag order, as TIFF requires.
    auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
        appendLittleEndian16(bytes, tag);
        appendLittleEndian16(bytes, type);
        appendLittleEndian32(bytes, count);
        appendLittleEndian32(bytes, value);
    };
    entry(256, 4, 1, width);         // ImageWidth
    entry(257, 4, 1, height);        // ImageLength
    entry(258, 3, 1, 8);             // BitsPerSample
    entry(262, 3, 1, 1);             // Photometric: black is zero
    entry(273, 4, 1, dataOffset);    // StripOffsets
    entry(274, 3, 1, orientation);   // Orientation
    entry(278, 4, 1, height);        // RowsPerStrip
    entry(279, 4, 1, width * height);  // StripByteCounts
    // A zero link marks this as the last directory.
    appendLittleEndian32(bytes, 0);
    // One sample of 8 bits per pixel means one byte per pixel, so 40 by 30 takes 1200 bytes,
    // matching StripByteCounts.
    bytes += std::string(width * height, '\x7f');
    return bytes;
}

std::string gifHeader(unsigned width, unsigned height) {
    std::string bytes = "GIF89a";
    appendLittleEndian16(bytes, width);
    appendLittleEndian16(bytes, height);
    // The literal starts with zero bytes, so without its length the string would be empty and the
    // file would end after the size.
    bytes += std::string("\x00\x00\x00\x3B", 4);
    return bytes;
}

std::string bmpHeader(unsigned width, unsigned height) {
    std::string info;
    appendLittleEndian32(info, 40);
    appendLittleEndian32(info, width);
    appendLittleEndian32(info, height);
    appendLittleEndian16(info, 1);
    appendLittleEndian16(info, 24);
    info += std::string(24, '\0');
    // BMP rows are padded to a multiple of four bytes. A width of 64 needs 192 bytes and gets no
    // padding; a width of 5 would need 15 and get 16.
    const unsigned rowBytes = (width * 3 + 3) / 4 * 4;
    std::string bytes = "BM";
    // The file size covers the 14-byte file header, the 40-byte info block and the rows: for 64 by
    // 48 that is 14 + 40 + 192 * 48 = 9270.
    appendLittleEndian32(bytes, static_cast<std::uint32_t>(14 + info.size() + rowBytes * height));
    appendLittleEndian32(bytes, 0);
    appendLittleEndian32(bytes, static_cast<std::uint32_t>(14 + info.size()));
    return bytes + info + std::string(rowBytes * height, '\0');
}

}  // namespace

// The two TIFF files differ in their orientation value alone: 8 means a quarter turn, so 40 by 30
// is reported as 30 by 40, while 1 leaves the size as stored.
TEST(ImagePixelDimensions, ReadsTiffGifAndBmpHeaders) {
    test::TempDir dir;
    test::writeFile(dir / "turned.tif", tiffHeader(40, 30, 8));
    test::writeFile(dir / "upright.tiff", tiffHeader(40, 30, 1));
    test::writeFile(dir / "animation.gif", gifHeader(320, 200));
    test::writeFile(dir / "bitmap.bmp", bmpHeader(64, 48));
    EXPECT_EQ(imagePixelDimensions(dir / "turned.tif", "tif"), std::make_pair(30, 40));
    EXPECT_EQ(imagePixelDimensions(dir / "upright.tiff", "tiff"), std::make_pair(40, 30));
    EXPECT_EQ(imagePixelDimensions(dir / "animation.gif", "gif"), std::make_pair(320, 200));
    EXPECT_EQ(imagePixelDimensions(dir / "bitmap.bmp", "bmp"), std::make_pair(64, 48));
    // The extension decides whether the file is read at all; the content decides how.
    EXPECT_EQ(imagePixelDimensions(dir / "animation.gif", "heic"), std::make_pair(320, 200));
}

TEST(ImagePixelDimensions, ReadsHeadersAndTurnsQuarterRotations) {
    test::TempDir dir;
    test::writeFile(dir / "plain.jpg", jpegHeader(4000, 3000));
    test::writeFile(dir / "turned.jpg", jpegHeader(4000, 3000));
    {
        auto image = Exiv2::ImageFactory::open((dir / "turned.jpg").string());
        image->readMetadata();
        Exiv2::ExifData exif;
        exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(6);
        image->setExifData(exif);
        image->writeMetadata();
    }
    test::writeFile(dir / "picture.png", pngHeader(640, 480));
    // Begins like the PNG signature but goes wrong right after the letters, so a reader that
    // trusted the first bytes alone would be misled.
    test::writeFile(dir / "broken.png", "\x89PNG not really");
    test::writeFile(dir / "document.pdf", "%PDF-1.4");

    EXPECT_EQ(imagePixelDimensions(dir / "plain.jpg", "jpg"), std::make_pair(4000, 3000));
    EXPECT_EQ(imagePixelDimensions(dir / "turned.jpg", "jpeg"), std::make_pair(3000, 4000));
    EXPECT_EQ(imagePixelDimensions(dir / "picture.png", "png"), std::make_pair(640, 480));
    EXPECT_EQ(imagePixelDimensions(dir / "broken.png", "png"), std::nullopt);
    // A missing file gives no size, just like a broken one; neither raises an exception.
    EXPECT_EQ(imagePixelDimensions(dir / "missing.png", "png"), std::nullopt);
    // Not an image extension: the file is not even opened.
    EXPECT_EQ(imagePixelDimensions(dir / "document.pdf", "pdf"), std::nullopt);
    // The file is a valid PNG that was read successfully above, so only the "pdf" extension can be
    // the reason for the empty result.
    EXPECT_EQ(imagePixelDimensions(dir / "picture.png", "pdf"), std::nullopt);
}

namespace {

// Encodes a small HEIC picture stored turned by a quarter (orientation 6) with libheif.
bool writeTurnedHeic(const std::filesystem::path& path, int width, int height) {
    heif_context* context = heif_context_alloc();
    heif_image* image = nullptr;
    heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    uint8_t* pixels = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Rows are filled one by one because libheif may pad them: `stride` is the distance between
    // rows, while the visible part is three bytes per pixel.
    for (int y = 0; y < height; ++y) std::memset(pixels + y * stride, 0x80, static_cast<size_t>(width) * 3);
    heif_encoder* encoder = nullptr;
    bool written = heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok;
    if (written) {
        heif_encoding_options* options = heif_encoding_options_alloc();
        // The pixels stay 64 wide and 32 high; the turn is recorded as a property of the picture,
        // which is what the size reader must take into account.
        options->image_orientation = heif_orientation_rotate_90_cw;
        // The file is written only after a successful encode, because the second call is skipped
        // when the first one fails.
        written = heif_context_encode_image(context, image, encoder, options, nullptr).code == heif_error_Ok &&
                  heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
        heif_encoding_options_free(options);
        heif_encoder_release(encoder);
    }
    heif_image_release(image);
    heif_context_free(context);
    return written;
}

}  // namespace

TEST(ImagePixelDimensions, ReadsHeifSizesAsShown) {
    test::TempDir dir;
    // Stops the test here when the encoder is not available, since the size check below would then
    // report a misleading failure.
    ASSERT_TRUE(writeTurnedHeic(dir / "turned.heic", 64, 32)) << "libheif writes HEVC through libx265";
    // Stored as 64 by 32 with a quarter turn, the picture is shown as 32 by 64.
    EXPECT_EQ(imagePixelDimensions(dir / "turned.heic", "heic"), std::make_pair(32, 64));
    test::writeFile(dir / "broken.heic", "ftypheic but nothing else");
    EXPECT_EQ(imagePixelDimensions(dir / "broken.heic", "heic"), std::nullopt);
}
