// The pure parts of the thumbnail service: cache paths, metadata and its reuse rule, the PNG encoding,
// file kinds, the plain-text check and the shaping of pictures.

#include <gtest/gtest.h>

#include <QFile>
#include <QImageReader>
#include <QBuffer>
#include <QPainter>
#include <QPdfWriter>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <set>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "tests/support/TempDir.hpp"
#include "tests/thumbnails/ThumbnailFixtures.hpp"
#include "tests/vision/VideoClipWriter.hpp"
#include "thumbnails/ThumbnailCache.hpp"
#include "thumbnails/ThumbnailKinds.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailRenderers.hpp"
#include "thumbnails/ThumbnailShaping.hpp"

namespace tessaril::thumbnails {
namespace {

namespace fs = std::filesystem;

VaultItem itemWith(const std::string& id, const std::string& extension, std::int64_t version = 3,
                   std::optional<std::int64_t> modified = 1700000000000) {
    VaultItem item;
    item.id = id;
    item.itemKind = "file";
    item.name = "file." + extension;
    item.fileExtension = extension;
    item.contentVersion = version;
    item.fileModifiedAt = modified;
    return item;
}

ThumbnailMetadata metadataFor(const VaultItem& item, const std::string& kind, int width, int height) {
    ThumbnailMetadata m;
    m.itemID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    m.contentVersion = item.contentVersion;
    m.fileModifiedAt = item.fileModifiedAt.value_or(0);
    m.pixelWidth = width;
    m.pixelHeight = height;
    m.sourceKind = kind;
    m.generatedAt = 1700000001234;
    return m;
}

const std::string kID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

TEST(ThumbnailCacheLayoutTest, PathsComeFromLowerCasedUUIDs) {
    const ThumbnailCacheLayout layout{"/cache/Thumbnails"};
    const auto upper = layout.thumbnailURL(kID);
    ASSERT_TRUE(upper);
    EXPECT_EQ(*upper, fs::path("/cache/Thumbnails/3f/25/04/3f2504e0-4f89-11d3-9a0c-0305e82c3301.png"));
    EXPECT_EQ(layout.thumbnailURL("3f2504e0-4f89-11d3-9a0c-0305e82c3301"), upper);
    for (const char* bad : {"abc1", "", "3f2504e0-4f89-11d3-9a0c-0305e82c330", "../../etc/passwd"})
        EXPECT_FALSE(layout.thumbnailURL(bad)) << bad;
}

TEST(ThumbnailCacheLayoutTest, RootFollowsTheCacheHome) {
    test::TempDir dir;
    setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(ThumbnailCacheLayout::defaultRootURL(), dir.path() / "com.tessaril.app" / "Thumbnails");
    EXPECT_FALSE(fs::exists(dir.path() / "com.tessaril.app"));
}

TEST(ThumbnailMetadataTest, ReuseRule) {
    struct Case {
        const char* name;
        VaultItem item;
        std::function<void(ThumbnailMetadata&)> change;
        bool current;
    };
    const auto pdf = itemWith(kID, "pdf");
    const auto jpg = itemWith(kID, "jpg");
    const auto noDate = itemWith(kID, "pdf", 3, std::nullopt);
    const std::vector<Case> cases = {
        {"imageio 640x427", jpg, [](auto& m) { m.sourceKind = "imageio"; m.pixelHeight = 427; }, true},
        {"pdfkit 640x427", pdf, [](auto& m) { m.pixelHeight = 427; }, false},
        {"pdfkit 640x440", pdf, [](auto&) {}, true},
        {"no date, stored 0", noDate, [](auto& m) { m.fileModifiedAt = 0; }, true},
        {"no date, stored value", noDate, [](auto& m) { m.fileModifiedAt = 5; }, false},
        {"other date", pdf, [](auto& m) { m.fileModifiedAt += 1; }, false},
        {"other version", pdf, [](auto& m) { m.contentVersion = 2; }, false},
        {"other item", pdf, [](auto& m) { m.itemID = "00000000-0000-0000-0000-000000000000"; }, false},
        {"upper-case stored id", pdf, [](auto& m) { m.itemID = kID; }, false},
        {"schema 2", pdf, [](auto& m) { m.schemaVersion = 2; }, false},
        {"generator 3", pdf, [](auto& m) { m.generatorVersion = 3; }, false},
        {"xlsx from quicklook", itemWith(kID, "xlsx"), [](auto& m) { m.sourceKind = "quicklook"; }, false},
        {"xlsx from grid", itemWith(kID, "xlsx"), [](auto& m) { m.sourceKind = "spreadsheet-grid"; }, true},
        {"key from quicklook", itemWith(kID, "key"), [](auto& m) { m.sourceKind = "quicklook"; }, false},
        {"pptx from slide", itemWith(kID, "PPTX"), [](auto& m) { m.sourceKind = "presentation-slide"; }, true},
        {"0 x 0", jpg, [](auto& m) { m.sourceKind = "imageio"; m.pixelWidth = 0; m.pixelHeight = 0; }, false},
        {"641 x 440", jpg, [](auto& m) { m.sourceKind = "imageio"; m.pixelWidth = 641; }, false},
        {"video 360x640", itemWith(kID, "mp4"), [](auto& m) { m.sourceKind = "avfoundation"; m.pixelWidth = 360; m.pixelHeight = 640; }, true},
    };
    for (const auto& c : cases) {
        auto m = metadataFor(c.item, "pdfkit", 640, 440);
        c.change(m);
        EXPECT_EQ(m.isCurrent(c.item), c.current) << c.name;
    }
}

TEST(ThumbnailMetadataTest, JSONNeedsAllNineKeysAndIgnoresOthers) {
    const auto m = metadataFor(itemWith(kID, "pdf"), "pdfkit", 640, 440);
    auto parsed = ThumbnailMetadata::fromJSON(m.jsonText());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, m);
    auto json = nlohmann::json::parse(m.jsonText());
    EXPECT_EQ(json.size(), 9u);
    json["extra"] = "kept out";
    EXPECT_EQ(ThumbnailMetadata::fromJSON(json.dump()), m);
    for (const char* key : {"generatedAt", "itemID", "sourceKind", "pixelWidth"}) {
        auto without = nlohmann::json::parse(m.jsonText());
        without.erase(key);
        EXPECT_FALSE(ThumbnailMetadata::fromJSON(without.dump())) << key;
    }
    auto wrongType = nlohmann::json::parse(m.jsonText());
    wrongType["contentVersion"] = "3";
    EXPECT_FALSE(ThumbnailMetadata::fromJSON(wrongType.dump()));
    EXPECT_FALSE(ThumbnailMetadata::fromJSON("not json"));
    // Numbers past the range of the fields do not come back as other numbers (2^32 + 640 is no width of 640).
    for (const auto& [key, value] : std::vector<std::pair<const char*, std::int64_t>>{
             {"pixelWidth", (std::int64_t(1) << 32) + 640}, {"schemaVersion", (std::int64_t(1) << 32) + 1},
             {"generatorVersion", (std::int64_t(1) << 32) + 4}, {"pixelHeight", -((std::int64_t(1) << 32) - 440)}}) {
        auto wide = nlohmann::json::parse(m.jsonText());
        wide[key] = value;
        EXPECT_FALSE(ThumbnailMetadata::fromJSON(wide.dump())) << key;
    }
}

// Metadata whose text has no JSON form (bytes that are not UTF-8) gives no PNG rather than an error.
TEST(ThumbnailMetadataTest, TextThatIsNotUTF8GivesNoPNG) {
    for (const char* field : {"itemID", "sourceKind"}) {
        auto m = metadataFor(itemWith(kID, "pdf"), "pdfkit", 640, 440);
        (std::string_view(field) == "itemID" ? m.itemID : m.sourceKind) = "\xff\xfe";
        std::optional<QByteArray> png;
        EXPECT_NO_THROW(png = encodeThumbnailPNG(fixture::halvesPicture(640, 440), m)) << field;
        EXPECT_FALSE(png) << field;
    }
}

TEST(ThumbnailMetadataTest, PNGCarriesCommentAndSoftwareAndPassesItsCheck) {
    const QImage image = fixture::halvesPicture(640, 440);
    const auto m = metadataFor(itemWith(kID, "pdf"), "pdfkit", 640, 440);
    const auto png = encodeThumbnailPNG(image, m);
    ASSERT_TRUE(png);
    QBuffer buffer;
    buffer.setData(*png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    EXPECT_EQ(reader.text("Software"), "Tessaril Thumbnail Generator");
    EXPECT_EQ(reader.text("Comment").toStdString(), m.jsonText());
    EXPECT_TRUE(verifyThumbnailPNG(*png, m));
    auto otherSize = m;
    otherSize.pixelHeight = 439;
    EXPECT_FALSE(verifyThumbnailPNG(*png, otherSize));
    auto otherKind = m;
    otherKind.sourceKind = "quicklook";
    EXPECT_FALSE(verifyThumbnailPNG(*png, otherKind));
    EXPECT_FALSE(verifyThumbnailPNG(png->left(20), m));
}

TEST(ThumbnailMetadataTest, ExifUserCommentIsTheSecondPlace) {
    test::TempDir dir;
    const auto m = metadataFor(itemWith(kID, "pdf"), "pdfkit", 640, 440);
    fixture::writePNGWithExifComment(dir / "exif.png", fixture::halvesPicture(640, 440), m.jsonText());
    EXPECT_EQ(ThumbnailMetadata::read(dir / "exif.png"), m);
    // The check before storing finds it in the same place.
    QFile exif(QString::fromStdString((dir / "exif.png").string()));
    ASSERT_TRUE(exif.open(QIODevice::ReadOnly));
    EXPECT_TRUE(verifyThumbnailPNG(exif.readAll(), m));
    fixture::writeJPEG(dir / "plain.jpg", fixture::halvesPicture(20, 20));
    EXPECT_FALSE(ThumbnailMetadata::read(dir / "plain.jpg"));
    EXPECT_FALSE(ThumbnailMetadata::read(dir / "missing.png"));
}

TEST(ThumbnailKindsTest, KindsOfExtensions) {
    const std::vector<std::tuple<std::string, GalleryThumbnailKind, bool, bool>> cases = {
        // extension, kind, generates a picture, shows a picture
        {"jpg", GalleryThumbnailKind::visualMedia, true, true},
        {"psd", GalleryThumbnailKind::visualMedia, true, true},
        {"key", GalleryThumbnailKind::visualMedia, true, true},
        {"pptx", GalleryThumbnailKind::visualMedia, true, true},
        {"mkv", GalleryThumbnailKind::visualMedia, true, true},
        {"ts", GalleryThumbnailKind::document, true, true},
        {"md", GalleryThumbnailKind::document, true, true},
        {"pages", GalleryThumbnailKind::document, true, true},
        {"csv", GalleryThumbnailKind::spreadsheet, true, true},
        {"numbers", GalleryThumbnailKind::spreadsheet, true, true},
        {"flac", GalleryThumbnailKind::audio, false, false},
        {"m4a", GalleryThumbnailKind::audio, false, false},
        {"zip", GalleryThumbnailKind::generic, false, true},
        {"", GalleryThumbnailKind::generic, false, true},
    };
    for (const auto& [extension, kind, generates, shows] : cases) {
        EXPECT_EQ(galleryThumbnailKind(extension), kind) << extension;
        EXPECT_EQ(generatesThumbnail(extension), generates) << extension;
        EXPECT_EQ(showsPreviewImage(extension), shows) << extension;
    }    // Every member of every list, and the lists themselves.
    const std::vector<std::pair<std::vector<std::string>, GalleryThumbnailKind>> lists = {
        {{"png", "jpg", "jpeg", "heic", "tiff", "tif", "gif", "webp", "psd", "ppt", "pptx", "odp", "key"},
         GalleryThumbnailKind::visualMedia},
        {{"mov", "mp4", "m4v", "avi", "mkv"}, GalleryThumbnailKind::visualMedia},
        {{"xls", "xlsx", "numbers", "ods", "csv", "tsv"}, GalleryThumbnailKind::spreadsheet},
        {{"m4a", "mp3", "wav", "aac", "aiff", "aif", "caf", "flac", "ogg"}, GalleryThumbnailKind::audio},
        {{"pdf", "doc", "docx", "pages", "md", "markdown", "mdown", "mkd", "txt", "rtf", "swift", "py", "js", "ts",
          "json", "xml", "html", "css", "c", "h", "cpp", "java", "sh", "command"},
         GalleryThumbnailKind::document},
    };
    for (const auto& [members, kind] : lists)
        for (const auto& extension : members) {
            EXPECT_EQ(galleryThumbnailKind(extension), kind) << extension;
            EXPECT_EQ(generatesThumbnail(extension), kind != GalleryThumbnailKind::audio) << extension;
            EXPECT_EQ(showsPreviewImage(extension), kind != GalleryThumbnailKind::audio) << extension;
        }
    EXPECT_EQ(galleryImageExtensions(), (std::set<std::string>{"png", "jpg", "jpeg", "heic", "tiff", "tif", "gif", "webp"}));
    EXPECT_EQ(galleryVideoExtensions(), (std::set<std::string>{"mov", "mp4", "m4v", "avi", "mkv"}));
    EXPECT_EQ(galleryPageDocumentExtensions(), (std::set<std::string>{"pdf", "doc", "docx", "pages"}));
    EXPECT_EQ(galleryDocumentExtensions().size(), 24u);
    EXPECT_EQ(galleryVisualExtensions().size(), 13u);
    // Comparisons are exact: callers lower-case first.
    for (const char* near : {"JPG", "Md", "htm", "yaml", "mpeg", "odt"})
        EXPECT_EQ(galleryThumbnailKind(near), GalleryThumbnailKind::generic) << near;
}

TEST(ThumbnailKindsTest, PlainTextSamples) {
    std::string cutChinese(8191, 'a');
    cutChinese += "\xE4\xB8\xAD";  // the sample ends inside this character
    std::string utf16le = "\xFF\xFE";
    utf16le += std::string("h\0i\0\n\0", 6);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {std::string(1, '\0'), false},
        {"form\ffeed", false},
        {"tabs\tand\r\nCRLF\r\n", true},
        {"中文文本", true},
        {cutChinese, true},
        {utf16le, true},
        {"\xC3\x28 invalid in the middle", false},
        {"\x7F", false},
        // Format characters count as control characters too; a UTF-8 byte-order mark is not text.
        {"zero\xE2\x80\x8Bwidth", false},
        {"soft\xC2\xADhyphen", false},
        {"\xEF\xBB\xBFwith a mark", true},
        // A UTF-16 sample is decoded as it is: an odd byte left over is not UTF-16.
        {utf16le + "h", false},
        {std::string("\xFE\xFF\0h\0i", 6), true},
    };
    for (const auto& [sample, expected] : cases) EXPECT_EQ(isPlainTextSample(sample), expected) << sample.size();
    test::TempDir dir;
    test::writeFile(dir / "empty.log", "");
    test::writeFile(dir / "text.log", "line\n");
    EXPECT_FALSE(isPlainTextFile(dir / "empty.log"));
    EXPECT_TRUE(isPlainTextFile(dir / "text.log"));
    EXPECT_FALSE(isPlainTextFile(dir / "missing.log"));
}

TEST(ThumbnailKindsTest, ClassificationIsCachedPerVersion) {
    test::TempDir dir;
    test::writeFile(dir / "a.log", "plain");
    auto item = itemWith("a", "log", 1);
    auto& cache = GalleryPlainTextClassificationCache::shared();
    EXPECT_FALSE(cache.cachedResult(item));
    EXPECT_TRUE(cache.classify(item, dir / "a.log"));
    test::writeFile(dir / "a.log", std::string(1, '\0'));
    EXPECT_TRUE(cache.classify(item, dir / "a.log"));  // same version: the cached verdict
    item.contentVersion = 2;
    EXPECT_FALSE(cache.classify(item, dir / "a.log"));
}

QImage pageWithInk(int width, int height, QRect ink) {
    QImage page(width, height, QImage::Format_ARGB32_Premultiplied);
    page.fill(Qt::white);
    QPainter(&page).fillRect(ink, Qt::black);
    return page;
}

// A long note laid out on a plain worker thread (as the thumbnail service's pool runs it) starts none of the
// document layout's timers there, which Qt refuses with a warning on threads it did not start; the picture
// is the one the main thread draws.
TEST(MarkdownThumbnailTest, ALongNoteIsDrawnOnAPlainThreadWithoutTimersAndAsOnTheMainThread) {
    QString text = QStringLiteral("# A long note\n\n");
    for (int n = 0; n < 400; ++n)
        text += QStringLiteral("- item %1 with **bold** and *slanted* words that wrap across the card\n").arg(n);
    static std::mutex mutex;
    static QStringList warnings;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        std::lock_guard lock(mutex);
        warnings << message;
    });
    std::optional<QImage> onWorker;
    std::thread([&] { onWorker = markdownThumbnail(text); }).join();
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.filter(QStringLiteral("QBasicTimer")).isEmpty()) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings.filter(QStringLiteral("Timers")).isEmpty()) << warnings.join('\n').toStdString();

    const auto onMain = markdownThumbnail(text);
    ASSERT_TRUE(onWorker && onMain);
    EXPECT_EQ(onWorker->size(), QSize(640, 440));
    EXPECT_TRUE(*onWorker == *onMain);
    if (const char* source = std::getenv("TESSARIL_SOURCE_DIR")) {
        const fs::path folder = fs::path(source) / "test-artifacts" / "thumbnails";
        fs::create_directories(folder);
        onWorker->save(QString::fromStdString((folder / "long-note-on-a-worker.png").string()));
    }
}

TEST(ThumbnailShapingTest, DocumentTrimAndCard) {
    const QImage blank = pageWithInk(600, 800, {});
    EXPECT_EQ(trimmedDocumentImage(blank).size(), blank.size());
    // A narrow text column: 72 % of the width, starting 12 px left of the first ink.
    const QImage middle = pageWithInk(600, 800, QRect(100, 100, 200, 30));
    const QImage trimmed = trimmedDocumentImage(middle);
    EXPECT_EQ(trimmed.width(), 432);
    EXPECT_EQ(trimmed.height(), 800);
    EXPECT_EQ(QColor(trimmed.pixel(12, 110)), QColor(Qt::black));
    EXPECT_EQ(QColor(trimmed.pixel(11, 110)), QColor(Qt::white));
    // Text wider than 72 %: its own width and 25 px more. Ink is sampled every 4 px, first at 52 and last at 548.
    const struct {
        QRect ink;
        int width;
        int left;  // where the crop starts in the page
    } rows[] = {{QRect(100, 100, 200, 30), 432, 88}, {QRect(50, 100, 500, 30), 548 - 52 + 25, 40},
                {QRect(500, 100, 60, 30), 432, 168}};
    for (const auto& row : rows) {
        const QImage page = pageWithInk(600, 800, row.ink);
        const QImage cut = trimmedDocumentImage(page);
        EXPECT_EQ(cut.width(), row.width) << row.ink.x() << "+" << row.ink.width();
        EXPECT_EQ(cut, page.copy(row.left, 0, row.width, 800)) << row.ink.x() << "+" << row.ink.width();
    }
    // The card: 640 × 440, the page's top 44 px below the card's top, its sides 44 px in.
    const QImage card = documentCardThumbnail(pageWithInk(552, 800, QRect(0, 0, 552, 10)));
    EXPECT_EQ(card.size(), QSize(640, 440));
    EXPECT_EQ(QColor(card.pixel(320, 40)), QColor(Qt::white));
    EXPECT_EQ(QColor(card.pixel(320, 48)), QColor(Qt::black));
    EXPECT_EQ(QColor(card.pixel(40, 48)), QColor(Qt::white));
    EXPECT_EQ(QColor(card.pixel(600, 48)), QColor(Qt::white));
}

TEST(ThumbnailShapingTest, BadgeLetterboxAndPageCard) {
    QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::green);
    const QImage badged = addingPlayBadge(frame);
    EXPECT_EQ(badged.size(), frame.size());
    EXPECT_NE(QColor(badged.pixel(960 - 30, 540)), QColor(Qt::green));  // inside the 84 px disc
    EXPECT_EQ(QColor(badged.pixel(960 - 50, 540)), QColor(Qt::green));  // outside it
    const QImage markdown = fixture::halvesPicture(640, 440);
    EXPECT_EQ(letterboxedThumbnail(markdown).size(), QSize(640, 440));
    EXPECT_EQ(QColor(letterboxedThumbnail(markdown).pixel(5, 5)), QColor(Qt::red));
    const QImage tall = letterboxedThumbnail(fixture::halvesPicture(100, 440));
    EXPECT_EQ(QColor(tall.pixel(5, 220)), QColor(Qt::white));
    const auto card = pageCardImage(fixture::halvesPicture(640, 440));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->size(), QSize(452, 640));
    EXPECT_EQ(QColor(card->pixel(226, 30)), QColor(Qt::white));
}

TEST(ThumbnailShapingTest, SpreadsheetTrim) {
    QImage grid(640, 440, QImage::Format_ARGB32_Premultiplied);
    grid.fill(Qt::white);
    QPainter(&grid).fillRect(0, 0, 300, 440, QColor(120, 120, 120));
    const QImage trimmed = trimmedSpreadsheetImage(grid);
    // Columns are sampled every 2 px here; the crop ends 10 px (1.5 %) past the last used one.
    EXPECT_NEAR(trimmed.width(), 300 + 10, 2);
    // One dark pixel per column is not enough.
    QImage speckled(640, 440, QImage::Format_ARGB32_Premultiplied);
    speckled.fill(Qt::white);
    for (int x = 0; x < 640; ++x) speckled.setPixel(x, 0, qRgb(0, 0, 0));
    for (int x = 0; x < 100; ++x) speckled.setPixel(x, 220, qRgb(0, 0, 0));
    EXPECT_LT(trimmedSpreadsheetImage(speckled).width(), 200);
}

// Ink is a component below 0.78 of full (pages) or 0.92 (spreadsheets): 198 and 234 of 255 count, 199 and 235
// do not.
TEST(ThumbnailShapingTest, InkThresholdsAtTheirBoundaries) {
    const struct {
        int grey;
        bool pageInk;
    } pages[] = {{198, true}, {199, false}};
    for (const auto& row : pages) {
        QImage page(600, 800, QImage::Format_ARGB32_Premultiplied);
        page.fill(Qt::white);
        QPainter(&page).fillRect(QRect(100, 100, 200, 30), QColor(255, row.grey, 255));
        EXPECT_EQ(trimmedDocumentImage(page).width() < 600, row.pageInk) << row.grey;
    }
    const struct {
        int grey;
        bool sheetInk;
    } sheets[] = {{234, true}, {235, false}};
    for (const auto& row : sheets) {
        QImage grid(640, 440, QImage::Format_ARGB32_Premultiplied);
        grid.fill(Qt::white);
        QPainter(&grid).fillRect(0, 0, 300, 440, QColor(row.grey, 255, 255));
        EXPECT_EQ(trimmedSpreadsheetImage(grid).width() < 640, row.sheetInk) << row.grey;
    }
}

TEST(ThumbnailMemoryCacheTest, CostsAndLimits) {
    ThumbnailMemoryCache cache(256, 134'217'728);
    QImage picture(640, 440, QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(ThumbnailMemoryCache::cost(picture), 1'126'400);
    for (int i = 0; i < 130; ++i) cache.setImage(picture, QString::number(i));
    EXPECT_EQ(cache.count(), 119);  // the cost limit, not the 256 entries, bounds it
    EXPECT_FALSE(cache.image("0"));
    EXPECT_TRUE(cache.image("129"));
    ThumbnailMemoryCache small(2, 1'000'000'000);
    small.setImage(picture, "a");
    small.setImage(picture, "b");
    small.image("a");  // used: "b" is now the oldest
    small.setImage(picture, "c");
    EXPECT_TRUE(small.image("a"));
    EXPECT_FALSE(small.image("b"));
    // The process-wide caches: the item views' 256 entries and 128 MiB, the gallery's 128 entries and 64 MiB,
    // where 59 pictures of 640 × 440 already reach the cost limit.
    EXPECT_EQ(ThumbnailMemoryCache::shared().countLimit(), 256);
    EXPECT_EQ(ThumbnailMemoryCache::shared().costLimit(), 134'217'728);
    EXPECT_EQ(GalleryThumbnailMemoryCache::shared().countLimit(), 128);
    EXPECT_EQ(GalleryThumbnailMemoryCache::shared().costLimit(), 67'108'864);
    ThumbnailMemoryCache gallery(GalleryThumbnailMemoryCache::shared().countLimit(), GalleryThumbnailMemoryCache::shared().costLimit());
    for (int i = 0; i < 70; ++i) gallery.setImage(picture, QString::number(i));
    EXPECT_EQ(gallery.count(), 59);
}

TEST(ThumbnailMemoryCacheTest, PicturesAreKeptAtTheLargestSideDrawn) {
    constexpr int kSide = 200;  // the offscreen screens have a pixel ratio of 1
    struct Row {
        QSize given;
        bool scaled;
    };
    const Row rows[] = {
        {{640, 440}, true}, {{440, 640}, true}, {{300, 100}, true}, {{2000, 10}, true},
        {{200, 200}, false}, {{120, 90}, false}, {{200, 40}, false},
    };
    ThumbnailMemoryCache bounded(256, 1'000'000'000, kSide);
    ThumbnailMemoryCache unbounded(256, 1'000'000'000);
    qsizetype expectedCost = 0;
    for (const auto& row : rows) {
        const QString key = QString::number(row.given.width()) + "x" + QString::number(row.given.height());
        QImage picture(row.given, QImage::Format_ARGB32_Premultiplied);
        picture.fill(QColor(30, 120, 200));
        bounded.setImage(picture, key);
        const auto kept = bounded.image(key);
        ASSERT_TRUE(kept) << key.toStdString();
        expectedCost += ThumbnailMemoryCache::cost(*kept);
        EXPECT_EQ(kept->cacheKey() == picture.cacheKey(), !row.scaled) << key.toStdString();
        EXPECT_LE(std::max(kept->width(), kept->height()), kSide) << key.toStdString();
        if (row.scaled) {
            EXPECT_EQ(std::max(kept->width(), kept->height()), kSide) << key.toStdString();
            // The aspect is kept to the pixel.
            const double ratio = double(row.given.width()) / row.given.height();
            if (kept->width() >= kept->height()) EXPECT_NEAR(kept->height(), kSide / ratio, 1.0) << key.toStdString();
            else EXPECT_NEAR(kept->width(), kSide * ratio, 1.0) << key.toStdString();
        }
        EXPECT_EQ(kept->pixelColor(kept->width() / 2, kept->height() / 2), QColor(30, 120, 200)) << key.toStdString();
        // A picture a worker already fitted goes in as it is.
        const QImage fitted = bounded.fitted(picture);
        EXPECT_EQ(fitted.size(), kept->size()) << key.toStdString();
        unbounded.setImage(picture, key);
        EXPECT_EQ(unbounded.image(key)->size(), row.given) << key.toStdString();
    }
    EXPECT_EQ(bounded.totalCost(), expectedCost);
    // The item views' cache keeps a 640 x 440 thumbnail whole, at its byte size.
    QImage thumbnail(640, 440, QImage::Format_ARGB32_Premultiplied);
    thumbnail.fill(Qt::white);
    const qsizetype costBefore = ThumbnailMemoryCache::shared().totalCost();
    ThumbnailMemoryCache::shared().setImage(thumbnail, "fitted-shared");
    const auto shared = ThumbnailMemoryCache::shared().image("fitted-shared");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->size(), QSize(640, 440));
    EXPECT_EQ(ThumbnailMemoryCache::shared().totalCost() - costBefore, 1'126'400);
    EXPECT_EQ(ThumbnailMemoryCache::shared().fitted(thumbnail).size(), QSize(640, 440));
    ThumbnailMemoryCache::shared().remove("fitted-shared");
}

TEST(ThumbnailMemoryCacheTest, GraphKeysAndCircles) {
    auto& graph = GraphThumbnailMemoryCache::shared();
    auto item = itemWith("graph-item", "pdf", 3, std::nullopt);
    EXPECT_EQ(graph.cacheKey(item), "graph-item:3:0:0");
    graph.bumpRevision("graph-item");
    graph.bumpRevision("graph-item");
    EXPECT_EQ(graph.cacheKey(item), "graph-item:3:0:2");
    for (QSize size : {QSize(640, 440), QSize(440, 640)}) {
        const auto circle = circularGraphThumbnail(fixture::halvesPicture(size.width(), size.height()));
        ASSERT_TRUE(circle);
        EXPECT_EQ(circle->size(), QSize(128, 128));
        EXPECT_EQ(qAlpha(circle->pixel(1, 1)), 0);       // outside the circle
        EXPECT_EQ(qAlpha(circle->pixel(64, 2)), 255);    // the picture fills the circle to its edge
        EXPECT_EQ(qAlpha(circle->pixel(2, 64)), 255);
    }
    EXPECT_FALSE(circularGraphThumbnail(QImage()));
}

// A node picture source that throws for some items: the batch still ends, with every other item's picture.
TEST(ThumbnailMemoryCacheTest, GraphLoadsOutliveASourceThatThrows) {
    struct Row {
        const char* name;
        std::function<void()> raise;
    };
    const std::vector<Row> rows = {
        {"runtime error", [] { throw std::runtime_error("unreadable"); }},
        {"out of memory", [] { throw std::bad_alloc(); }},
        {"not an exception class", [] { throw 7; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto items = std::make_shared<std::vector<VaultItem>>();
        for (int i = 0; i < 10; ++i) items->push_back(itemWith("node-" + std::to_string(i), "jpg"));
        const std::set<std::string> throwing = {"node-0", "node-4", "node-9"};
        auto source = std::make_shared<GraphThumbnailSource>([throwing, raise = row.raise](const VaultItem& item) {
            if (throwing.count(item.id)) raise();
            return std::optional<QImage>(fixture::halvesPicture(40, 30));
        });
        // Run apart, so that a load that never ends fails here instead of hanging the suite.
        auto loaded = std::make_shared<std::promise<std::vector<std::pair<std::string, QImage>>>>();
        auto result = loaded->get_future();
        std::thread([items, source, loaded] { loaded->set_value(loadGraphThumbnails(*items, *source)); }).detach();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the load never finished";
        std::set<std::string> pictured;
        for (const auto& [id, picture] : result.get()) {
            pictured.insert(id);
            EXPECT_EQ(picture.size(), QSize(40, 30));
        }
        std::set<std::string> expected;
        for (const auto& item : *items)
            if (!throwing.count(item.id)) expected.insert(item.id);
        EXPECT_EQ(pictured, expected);
    }
}

// A load stopped midway returns the pictures collected before the stop, in the order they finished, and
// drops the one whose read the stop caught.
TEST(ThumbnailMemoryCacheTest, AStoppedGraphLoadReturnsThePicturesCollectedSoFar) {
    std::vector<VaultItem> items;
    for (int i = 0; i < 10; ++i) items.push_back(itemWith("node-" + std::to_string(i), "jpg"));
    using Pairs = std::vector<std::pair<std::string, QImage>>;
    const auto idsOf = [](const Pairs& pairs) {
        std::vector<std::string> ids;
        for (const auto& [id, picture] : pairs) ids.push_back(id);
        return ids;
    };
    // One read at a time: the stop comes during the read of item k, after items 0 … k−1 were collected.
    for (const int k : {0, 1, 4, 9}) {
        SCOPED_TRACE(k);
        std::stop_source stop;
        const GraphThumbnailSource source = [&](const VaultItem& item) {
            if (item.id == items[size_t(k)].id) stop.request_stop();
            return std::optional<QImage>(fixture::halvesPicture(40, 30));
        };
        std::vector<std::string> expected;
        for (int i = 0; i < k; ++i) expected.push_back(items[size_t(i)].id);
        EXPECT_EQ(idsOf(loadGraphThumbnails(items, source, stop.get_token(), 1)), expected);
    }

    // Six at a time, each read held until the test lets it finish: items 2 and 4 finish and are collected (each
    // collection starts the next item), then the stop comes and item 0 finishes; the others end with the stop.
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> released;
    std::vector<std::string> started;
    bool stopped = false;
    std::stop_source stop;
    auto source = std::make_shared<GraphThumbnailSource>([&](const VaultItem& item) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopped || released.count(item.id) > 0; });
        return std::optional<QImage>(fixture::halvesPicture(40, 30));
    });
    auto loaded = std::make_shared<std::promise<Pairs>>();
    auto result = loaded->get_future();
    std::thread loader([&, source, loaded] {
        loaded->set_value(loadGraphThumbnails(items, *source, stop.get_token(), 6, [&](const std::string& id, int) {
            std::lock_guard lock(mutex);
            started.push_back(id);
            changed.notify_all();
        }));
    });
    const auto releaseAndAwaitStart = [&](const std::string& id, size_t startedAfter) {
        std::unique_lock lock(mutex);
        released.insert(id);
        changed.notify_all();
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return started.size() >= startedAfter; });
    };
    EXPECT_TRUE(releaseAndAwaitStart("node-2", 7));
    EXPECT_TRUE(releaseAndAwaitStart("node-4", 8));
    stop.request_stop();
    {
        std::lock_guard lock(mutex);
        released.insert("node-0");
        stopped = true;
        changed.notify_all();
    }
    const bool finished = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    loader.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(idsOf(result.get()), (std::vector<std::string>{"node-2", "node-4"}));
    EXPECT_EQ(started.size(), 8u) << "nothing starts after the stop";
}

// A video's picture is its frame at one second; a clip shorter than that gives its last frame.
TEST(ThumbnailRenderersTest, AVideoShowsItsFrameAtOneSecondOrItsLastOne) {
    test::TempDir dir;
    const auto clip = [&](const std::string& name, int frameCount) {
        vision::test::ClipRecipe recipe;
        recipe.width = 64;
        recipe.height = 48;
        recipe.framesPerSecond = 4;
        recipe.frameCount = frameCount;
        recipe.paint = [](int index, vision::RGBImage& picture) { vision::test::fill(picture, 20 + 40 * index); };
        vision::test::writeClip(dir / name, recipe);
        return dir / name;
    };
    const struct {
        const char* name;
        int frameCount;
        int grey;  // of the frame shown: frame i is 20 + 40 × i, 4 frames a second
    } rows[] = {
        {"long.mp4", 6, 20 + 40 * 4},   // 1.5 s: the fifth frame, at 1 s
        {"short.mp4", 3, 20 + 40 * 2},  // 0.75 s: its last frame, not the middle one
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto picture = videoFrameThumbnail(clip(row.name, row.frameCount));
        ASSERT_TRUE(picture);
        EXPECT_NEAR(qGray(picture->pixel(32, 24)), row.grey, 8);
    }
}

// A slide's picture fills the 640 × 440 canvas: a wide page fills its height and is cut on the right only, its
// left edge on the canvas's left edge; a tall page fills the width and is centred vertically.
TEST(ThumbnailRenderersTest, ASlidePageFillsTheCanvasFromItsLeftEdge) {
    test::TempDir dir;
    const auto page = [&](const std::string& name, QSizeF points) {
        const auto path = dir / name;
        QPdfWriter writer(QString::fromStdString(path.string()));
        writer.setResolution(72);
        writer.setPageSize(QPageSize(points, QPageSize::Point));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        painter.fillRect(QRectF(QPointF(0, 0), points), QColor(200, 200, 200));
        painter.fillRect(QRectF(0, 0, points.width() * 0.05, points.height()), Qt::red);                     // left band
        painter.fillRect(QRectF(points.width() * 0.95, 0, points.width() * 0.05, points.height()), Qt::blue);  // right band
        painter.end();
        return path;
    };
    const auto colourAt = [](const QImage& image, int x, int y) { return QColor(image.pixel(x, y)); };
    {
        // 16:9, 960 × 540 points: scale 440 / 540, 782 pixels wide, cut past 640.
        const auto picture = renderFirstPDFPage(page("wide.pdf", {960, 540}));
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->size(), QSize(640, 440));
        EXPECT_GT(colourAt(*picture, 4, 220).red(), 180);   // the page's left band, not cut away
        EXPECT_LT(colourAt(*picture, 4, 220).blue(), 80);
        EXPECT_LT(colourAt(*picture, 636, 220).blue(), 240);  // the right band lies past the canvas
        EXPECT_NEAR(colourAt(*picture, 320, 2).green(), 200, 12);    // the page reaches the top…
        EXPECT_NEAR(colourAt(*picture, 320, 437).green(), 200, 12);  // …and the bottom
    }
    {
        // 4:5, 400 × 500 points: scale 640 / 400 = 1.6, 800 pixels tall, centred: 180 cut at top and bottom.
        const auto picture = renderFirstPDFPage(page("tall.pdf", {400, 500}));
        ASSERT_TRUE(picture);
        EXPECT_GT(colourAt(*picture, 4, 220).red(), 180);
        EXPECT_GT(colourAt(*picture, 636, 220).blue(), 180);
    }
}

}  // namespace
}  // namespace tessaril::thumbnails
