// The renderer page the program ships, over decks made here: a Keynote '09 deck of two slides (a title and a
// picture, then a text shape and a picture in a group) drawn into a PDF that is read back; decks of the newer
// format and packages it cannot read answer no slides, so the caller takes the office converter.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <poppler-qt6.h>
#include <zip.h>
#include <zlib.h>

#include <memory>

#include "tests/detail/DetailTestSupport.hpp"
#include "tests/previews/KeynoteTestSupport.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/previews/KeynotePDFConverter.hpp"
#include "ui/previews/PresentationPreview.hpp"
#include "ui/previews/Previews.hpp"

namespace tessaril::test {
namespace {

using ui::previews::KeynotePDFConverter;
using Case = KeynotePDFConverter::Failure::Case;

// Slide units become points, and pages are drawn at 72 dots per inch, so the same numbers serve to
// write the deck and to pick pixels in the result.
const QSize kSlide(800, 600);
// The two boxes overlap in a narrow strip, x from 400 to 439, but neither holds the other's
// centre: (549, 449) and (279, 419). The checks for white on the other slide depend on that, so
// keep it when moving a box.
const QRect kFirstPicture(400, 350, 300, 200);
// The position is counted from the slide, not from the group: the group stands at (100, 300), and
// the picture is still expected at (120, 330). If the group's offset were added, it would begin at
// y = 630, below the slide.
const QRect kSecondPicture(120, 330, 320, 180);  // inside a group
const QColor kFirstColour(220, 40, 40);
const QColor kSecondColour(30, 90, 200);

// One flat colour, so scaling 60 by 40 pixels up to the box changes no pixel inside it, even where
// the box has another shape, such as 320 by 180.
std::string picture(QColor colour) {
    QImage image(60, 40, QImage::Format_RGB32);
    image.fill(colour);
    return encodedImage(image, "PNG");
}

// The size element has two names in these decks: the title placeholder uses naturalSize, shapes,
// pictures and groups use size.
std::string geometry(QRect box, const char* size = "size") {
    return "<sf:geometry sfa:angle=\"0\"><sf:" + std::string(size) + " sfa:w=\"" + std::to_string(box.width()) + "\" sfa:h=\"" +
           std::to_string(box.height()) + "\"/><sf:position sfa:x=\"" + std::to_string(box.x()) + "\" sfa:y=\"" +
           std::to_string(box.y()) + "\"/></sf:geometry>";
}

// The path is the bare name of an entry beside the index. When the deck lies in a package folder
// inside the archive, the page has to look for it in that same folder.
std::string media(QRect box, const std::string& path) {
    return "<sf:media>" + geometry(box) + "<sf:content><sf:image-media><sf:filtered-image><sf:unfiltered><sf:data sf:path=\"" +
           path + "\" sf:displayname=\"" + path + "\"/></sf:unfiltered></sf:filtered-image></sf:image-media></sf:content></sf:media>";
}

// The paragraphs go in as markup and are not escaped, so the caller passes finished sf:p elements.
std::string text(const std::string& paragraphs) {
    return "<sf:text><sf:text-storage sf:kind=\"body\"><sf:text-body>" + paragraphs + "</sf:text-body></sf:text-storage></sf:text>";
}

// Two slides: a title placeholder and a picture; a text shape and a grouped picture. The notes' text is never
// drawn.
std::string presentation() {
    // The parts are joined by hand and must stay well-formed, since an index that is not XML makes
    // the page's function fail. The second slide's text covers several paragraphs, a line break
    // inside one, and Han characters. The note belongs to the first slide and carries words of its
    // own, so the check can tell if it was drawn.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<key:presentation xmlns:key="http://developer.apple.com/namespaces/keynote2" xmlns:sf="http://developer.apple.com/namespaces/sf"
 xmlns:sfa="http://developer.apple.com/namespaces/sfa" key:version="92008102400">
<key:size sfa:w=")" + std::to_string(kSlide.width()) + R"(" sfa:h=")" + std::to_string(kSlide.height()) + R"("/>
<key:slide-list>
<key:slide sfa:ID="slide-1"><key:title-placeholder sfa:ID="title-1">)" +
           geometry({50, 40, 700, 110}, "naturalSize") + text("<sf:p>Quarterly review</sf:p>") +
           R"(</key:title-placeholder><key:page><sf:layers><sf:layer><sf:drawables>)" + media(kFirstPicture, "first.png") +
           R"(</sf:drawables></sf:layer></sf:layers></key:page><key:notes>)" + text("<sf:p>Hidden note</sf:p>") + R"(</key:notes></key:slide>
<key:slide sfa:ID="slide-2"><key:page><sf:layers><sf:layer><sf:drawables><sf:shape>)" +
           geometry({60, 60, 600, 200}) + text("<sf:p>Next steps</sf:p><sf:p>Ship it<sf:br/>soon</sf:p><sf:p>发布计划</sf:p>") +
           R"(</sf:shape><sf:group>)" + geometry({100, 300, 400, 250}) + media(kSecondPicture, "second.png") +
           R"(</sf:group></sf:drawables></sf:layer></sf:layers></key:page></key:slide>
</key:slide-list></key:presentation>)";
}

// The bytes in a gzip file, as older decks keep their index.
std::string gzipped(const std::string& bytes) {
    // Zeroed fields make zlib use its own memory functions.
    z_stream stream{};
    // 15 is the largest window, and adding 16 asks for a gzip header and trailer instead of the
    // zlib ones.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // Room for the worst case, so that one call of deflate with Z_FINISH can complete the stream
    // and no loop is needed.
    std::string out(deflateBound(&stream, uLong(bytes.size())) + 32, '\0');
    // The cast only satisfies zlib's older signature; deflate reads the input and does not write
    // to it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Cuts the buffer, made for the worst case, down to the bytes really written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Empty means failure; a real gzip file never is, as it has at least a header and a trailer.
    return result == Z_STREAM_END ? out : std::string();
}

// The deck's entries under `folder` (empty, or a package folder name with a slash), the index gzipped or not.
std::vector<std::pair<std::string, std::string>> deckEntries(const std::string& folder, bool gzippedIndex = false) {
    // Both branches must have the same type, a pair of strings, which is why the names are built
    // with the folder inside each pair.
    return {gzippedIndex ? std::pair{folder + "index.apxl.gz", gzipped(presentation())} : std::pair{folder + "index.apxl", presentation()},
            {folder + "first.png", picture(kFirstColour)},
            {folder + "second.png", picture(kSecondColour)}};
}

// A cache of its own for each row, so that a conversion cannot be answered by the PDF of an
// earlier one and the check for an empty cache sees this row's files alone.
struct Fixture {
    TempDir dir{"keynote-page"};
    ScopedEnvironment environment;
    Fixture() { environment.set("XDG_CACHE_HOME", (dir / "cache").string()); }
};

void expectTwoSlideDeck(const std::filesystem::path& pdf) {
    std::unique_ptr<Poppler::Document> document(Poppler::Document::load(QString::fromStdString(pdf.string())));
    ASSERT_TRUE(document);
    // Checked before the loop because page(1) of a shorter document would be null and is used at
    // once.
    ASSERT_EQ(document->numPages(), 2);
    std::vector<QString> texts;
    std::vector<QImage> images;
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<Poppler::Page> page(document->page(i));
        EXPECT_NEAR(page->pageSizeF().width(), kSlide.width(), 0.01);
        EXPECT_NEAR(page->pageSizeF().height(), kSlide.height(), 0.01);
        // An empty rectangle asks for the text of the whole page.
        texts.push_back(page->text(QRectF()));
        images.push_back(page->renderToImage(72, 72));
    }
    // Text stays text; each slide has its own and nothing of the other's or of the notes.
    EXPECT_TRUE(texts[0].contains("Quarterly review")) << texts[0].toStdString();
    // Two slides fit into one snapshot, as the converter takes up to four at a time, so text of
    // the neighbour could well end up on a page.
    EXPECT_FALSE(texts[0].contains("Next steps"));
    EXPECT_FALSE(texts[0].contains("Hidden note"));
    EXPECT_TRUE(texts[1].contains("Next steps")) << texts[1].toStdString();
    EXPECT_TRUE(texts[1].contains("Ship it"));
    EXPECT_TRUE(texts[1].contains(QStringLiteral("发布计划"))) << texts[1].toStdString();
    EXPECT_FALSE(texts[1].contains("Quarterly review"));
    // Pictures fill their boxes, the rest of the slide is white.
    const auto at = [](const QImage& image, QPoint point) { return image.pixelColor(point); };
    EXPECT_TRUE(sameColour(at(images[0], kFirstPicture.center()), kFirstColour));
    // Corners are tested 4 pixels inside, at (404, 354) and (695, 545), and the outside 6 pixels
    // off, at (394, 344). The margins keep blurred edge pixels out of the comparison while a
    // picture of the wrong size or place still fails.
    EXPECT_TRUE(sameColour(at(images[0], kFirstPicture.topLeft() + QPoint(4, 4)), kFirstColour));
    EXPECT_TRUE(sameColour(at(images[0], kFirstPicture.bottomRight() - QPoint(4, 4)), kFirstColour));
    EXPECT_TRUE(sameColour(at(images[0], kFirstPicture.topLeft() - QPoint(6, 6)), Qt::white));
    EXPECT_TRUE(sameColour(at(images[0], kSecondPicture.center()), Qt::white));
    EXPECT_TRUE(sameColour(at(images[1], kSecondPicture.center()), kSecondColour));
    EXPECT_TRUE(sameColour(at(images[1], kFirstPicture.center()), Qt::white));
    EXPECT_TRUE(sameColour(at(images[1], {10, kSlide.height() - 10}), Qt::white));
}

// Returns -1 when the archive cannot be opened or has no such entry. No expected method has that
// value, so the comparison in the test fails instead of passing by chance.
int compressionOf(const std::filesystem::path& zipPath, const std::string& name) {
    int error = 0;
    zip_t* archive = zip_open(zipPath.c_str(), ZIP_RDONLY, &error);
    if (!archive) return -1;
    zip_stat_t stat;
    // The fields of stat mean something only after zip_stat has succeeded, so the result is tested
    // before comp_method is read.
    const int method = zip_stat(archive, name.c_str(), 0, &stat) == 0 ? int(stat.comp_method) : -1;
    zip_close(archive);
    return method;
}

TEST(KeynoteRendererPage, DrawsAKeynote09DecksTextAndPictures) {
    struct Row {
        std::string name;
        std::string folder;
        bool stored;
        bool gzippedIndex = false;
    };
    // The last row stores the gzipped index without ZIP compression, so unpacking the archive is
    // not enough: the page has to undo the gzip layer itself. The third row puts the package
    // folder's name in front of each entry.
    for (const Row& row : std::vector<Row>{{"deflated at the root", "", false},
                                           {"stored at the root", "", true},
                                           {"zipped with its package folder", "Launch.key/", false},
                                           {"an older deck's gzipped index", "", true, true}}) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        const auto deck = fixture.dir / "Launch.key";
        ASSERT_TRUE(writeZip(deck, deckEntries(row.folder, row.gzippedIndex), row.stored));
        // Makes sure the archive was written the way the row says; otherwise the stored and
        // deflated rows might test the same path twice.
        EXPECT_EQ(compressionOf(deck, row.folder + (row.gzippedIndex ? "index.apxl.gz" : "index.apxl")),
                  row.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
        // The default options are what bring in the shipped page; a test page would have to be
        // named in rendererPage.
        const auto result = convertKeynote(deck, KeynotePDFConverter::Options());
        ASSERT_FALSE(result.error) << describe(result.error);
        expectTwoSlideDeck(*result.pdf);
    }
}

TEST(KeynoteRendererPage, DecksItCannotDrawAnswerNoSlides) {
    struct Row {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;  // none: not a ZIP at all
        std::optional<Case> failure;  // none: the page's function fails
    };
    // The line runs between an answer and a failure: an archive that opens but has no index, or an
    // index without a slide list, answers no slides and gives invalidDeck. Broken XML or a file
    // that is no archive makes the page's function fail, which is the web host's error.
    const std::vector<Row> rows = {
        {"the newer format", {{"Index/Document.iwa", "x"}, {"Index/Slide.iwa", "x"}, {"preview.jpg", picture(kFirstColour)}}, Case::invalidDeck},
        {"the newer format in one archive", {{"Index.zip", "x"}, {"preview.jpg", picture(kFirstColour)}}, Case::invalidDeck},
        {"a package without an index", {{"first.png", picture(kFirstColour)}}, Case::invalidDeck},
        {"no slide list", {{"index.apxl", "<key:presentation xmlns:key=\"k\"/>"}}, Case::invalidDeck},
        {"an index that is not XML", {{"index.apxl", "<key:presentation"}}, std::nullopt},
        {"not a ZIP", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        const auto deck = fixture.dir / "deck.key";
        if (row.entries.empty()) writeFile(deck, "plain bytes, no archive");
        else ASSERT_TRUE(writeZip(deck, row.entries));
        const auto result = convertKeynote(deck, KeynotePDFConverter::Options());
        ASSERT_TRUE(result.error);
        EXPECT_EQ(failureCase(result.error), row.failure) << describe(result.error);
        if (!row.failure) {
            EXPECT_TRUE(isWebFailure(result.error)) << describe(result.error);
        }
        std::error_code error;
        // is_empty returns false when the folder is missing, so this passes only when the cache
        // folder exists and holds nothing.
        EXPECT_TRUE(std::filesystem::is_empty(KeynotePDFConverter::cacheFolder(), error));
    }
}

TEST(KeynoteRendererPage, TheViewerShowsTheRenderedSlidesInEveryLook) {
    for (const auto& look : previewLooks()) {
        SCOPED_TRACE(look.name);
        DetailFixture fixture(look.language);
        fixture.harness.setAppearance(look.appearance);
        // Done before the item is opened, so that the detail view finds a previewer for it.
        ui::previews::registerPreviewers();
        TempDir dir("keynote-viewer");
        ASSERT_TRUE(writeZip(dir / "deck.key", deckEntries("")));
        const auto item = fixture.importFile("Launch plan 发布计划.key", readFile(dir / "deck.key"));
        QWidget* detail = fixture.open(item);
        ASSERT_TRUE(detail);
        auto* view = findIn<ui::previews::PresentationDocumentView>(detail, "presentation.document");
        ASSERT_TRUE(view);
        // Loading includes the whole conversion, hence up to three minutes. It also ends on
        // failure, so the deck is checked next and the view's message printed.
        ASSERT_TRUE(runEventsUntil([&] { return !view->isLoading(); }, 180000));
        ASSERT_TRUE(view->deck()) << view->errorMessage().value_or("").toStdString();
        EXPECT_EQ(view->deck()->pageCount(), 2);
        // The PDF lying in this converter's cache shows that the slides came from the renderer
        // page and not from the office converter.
        EXPECT_EQ(view->deck()->pdf().parent_path(), KeynotePDFConverter::cacheFolder());
        EXPECT_EQ(view->deck()->pageSize(0), QSizeF(kSlide));
        // The picture is null until it has been drawn, so the request is repeated while events
        // run; grabbing earlier could catch an unfinished view.
        ASSERT_TRUE(runEventsUntil([&] { return !view->deck()->picture(0, 400).isNull(); }, kPreviewWait));
        UiHarness::settle();
        fixture.harness.grab("previews", "keynote-" + look.name);
    }
}

}  // namespace
}  // namespace tessaril::test
