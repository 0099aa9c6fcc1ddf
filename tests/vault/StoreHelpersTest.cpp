#include "vault/StoreHelpers.hpp"

#include <cstring>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include "tests/support/TempDir.hpp"

using namespace tessaril;

TEST(NormalizedSummaryText, RemovesReasoningLabelsBulletsAndMarks) {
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

TEST(AsciiCaseInsensitiveOrder, FoldsOnlyAsciiLettersBytewise) {
    EXPECT_EQ(asciiCaseInsensitiveOrder("apple", "Banana"), Ordering::ascending);
    EXPECT_EQ(asciiCaseInsensitiveOrder("ABC", "abc"), Ordering::same);
    EXPECT_EQ(asciiCaseInsensitiveOrder("ab", "abc"), Ordering::ascending);
    EXPECT_EQ(asciiCaseInsensitiveOrder("abc", "ab"), Ordering::descending);
    EXPECT_EQ(asciiCaseInsensitiveOrder("", ""), Ordering::same);
    // "_" (0x5F) sorts after folded letters would sort before it: Z folds to z (0x7A).
    EXPECT_EQ(asciiCaseInsensitiveOrder("Z", "_"), Ordering::descending);
    // Precomposed and decomposed é differ; bytes above 0x7F are not folded.
    EXPECT_NE(asciiCaseInsensitiveOrder("\xC3\xA9", "e\xCC\x81"), Ordering::same);
    EXPECT_EQ(asciiCaseInsensitiveOrder("\xC3\x89", "\xC3\xA9"), Ordering::ascending);
}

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
    EXPECT_TRUE(containsNULCharacter(std::string("a\0b", 3)));
    EXPECT_FALSE(containsNULCharacter("ab"));
    EXPECT_FALSE(containsNonAlphanumericASCII(""));
    EXPECT_FALSE(containsNonAlphanumericASCII("aZ09xY"));
    EXPECT_TRUE(containsNonAlphanumericASCII("ab-1"));
    EXPECT_TRUE(containsNonAlphanumericASCII("\xC3\xA9"));

    EXPECT_EQ(semanticLinkJobFilter({"item", 3, "runner", std::nullopt}),
              (SemanticLinkJobFilter{"semantic_link_jobs", "item_id = ?", {"item"}}));
    EXPECT_EQ(semanticLinkJobFilter({"a", 1, "r", std::string("b")}),
              (SemanticLinkJobFilter{"semantic_link_pair_jobs", "source_item_id = ? AND target_item_id = ?", {"a", "b"}}));

    EXPECT_EQ(parseableFileExtensions().size(), 16u);
    EXPECT_EQ(imagePixelDimensionExtensions().size(), 11u);
    EXPECT_EQ(tagPunctuationCharacters(), "!@#$%^&*()_+-=[]{}|\\;:'\",.<>/?`~");

    const std::string& id = processInstanceID();
    EXPECT_EQ(id, processInstanceID());
    auto colon = id.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(id.substr(0, colon), std::to_string(::getpid()));
    EXPECT_EQ(id.size(), colon + 1 + 36);
    for (char c : id.substr(colon + 1)) EXPECT_FALSE(c >= 'a' && c <= 'z');
}

namespace {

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
    appendBigEndian16(bytes, 11);
    bytes.push_back(8);
    appendBigEndian16(bytes, height);
    appendBigEndian16(bytes, width);
    bytes += std::string("\x01\x01\x11\x00", 4);
    bytes += "\xFF\xD9";
    return bytes;
}

std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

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
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IEND", "");
}

}  // namespace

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
    test::writeFile(dir / "broken.png", "\x89PNG not really");
    test::writeFile(dir / "document.pdf", "%PDF-1.4");

    EXPECT_EQ(imagePixelDimensions(dir / "plain.jpg", "jpg"), std::make_pair(4000, 3000));
    EXPECT_EQ(imagePixelDimensions(dir / "turned.jpg", "jpeg"), std::make_pair(3000, 4000));
    EXPECT_EQ(imagePixelDimensions(dir / "picture.png", "png"), std::make_pair(640, 480));
    EXPECT_EQ(imagePixelDimensions(dir / "broken.png", "png"), std::nullopt);
    EXPECT_EQ(imagePixelDimensions(dir / "missing.png", "png"), std::nullopt);
    // Not an image extension: the file is not even opened.
    EXPECT_EQ(imagePixelDimensions(dir / "document.pdf", "pdf"), std::nullopt);
    EXPECT_EQ(imagePixelDimensions(dir / "picture.png", "pdf"), std::nullopt);
}
