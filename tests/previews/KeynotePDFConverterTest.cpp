// The Keynote converter over a renderer page written here: the page answers a given count and size (or
// something unusable) and draws numbered slides in colours of its own table; the PDF that comes out is read
// back with Poppler (page count, size, a colour near the top, middle and bottom of every page) and qpdf (which
// pages came from one snapshot).

#include <gtest/gtest.h>

#include <QColor>
#include <QCryptographicHash>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>

#include <poppler-qt6.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <stop_token>

#include "tests/previews/KeynoteTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/previews/KeynotePDFConverter.hpp"
#include "ui/previews/KeynoteWebRenderer.hpp"

namespace tessaril::test {
namespace {

using ui::previews::KeynotePDFConverter;
using Case = KeynotePDFConverter::Failure::Case;

// The slide colours the test page paints, slide i in colours[i % size].
const std::vector<std::string> kColours = {"#d62728", "#1f77b4", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2"};

// The strings go into the page's script unquoted and unchecked, so each must be a whole script
// expression. As left here the page succeeds: a deck of 5 bytes gives 5 slides of 640 by 360.
struct TestPage {
    // The round brackets are needed: after the arrow of a script function a bare brace would open
    // a function body, not an object, and the page would answer undefined.
    std::string answer = "({count: atob(base64).length, width: 640.0, height: 360.0})";  // a script expression
    std::string batchResult = "true";
    int batchDelayMs = 0;  // holds each batch a moment, for cancelling while one renders
};

// Writes index.html into the folder, replacing one that is there, and returns its path for
// Options::rendererPage.
std::filesystem::path writePage(const std::filesystem::path& folder, const TestPage& page) {
    std::string colours = "[";
    // The comma after the last colour is allowed in a script array and adds no element, so
    // colours.length stays 7 and agrees with kColours.size() in expectSlides.
    for (const auto& colour : kColours) colours += "'" + colour + "',";
    colours += "]";
    // Each batch first empties the body, so the page holds just the slides start to start + count
    // - 1. The colour index counts from 0 and the printed number from 1: slide i = 7 is painted in
    // the first colour again and shows 8. A slide div has no width or height of its own here, and
    // its absolutely placed number adds none, so the slide size has to come from outside this
    // page.
    const std::string html = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; padding: 0; }
.slide { position: relative; overflow: hidden; font: bold 40px sans-serif; color: white; }
.slide span { position: absolute; right: 6%; bottom: 6%; }
</style><script>
const colours = )" + colours + R"(;
window.loadKeynote = async (base64) => )" + page.answer + R"(;
window.showKeynoteBatch = async (start, count) => {
  await new Promise((resolve) => setTimeout(resolve, )" + std::to_string(page.batchDelayMs) + R"());
  document.body.replaceChildren();
  for (let i = start; i < start + count; ++i) {
    const slide = document.createElement('div');
    slide.className = 'slide';
    slide.style.background = colours[i % colours.length];
    const number = document.createElement('span');
    number.textContent = String(i + 1);
    slide.appendChild(number);
    document.body.appendChild(slide);
  }
  return )" + page.batchResult + R"(;
};
</script></head><body></body></html>)";
    // A folder that already exists is no error: the test of the page's own folder puts a file
    // there before the page is written.
    std::filesystem::create_directories(folder);
    writeFile(folder / "index.html", html);
    return folder / "index.html";
}

// A deck of `bytes` bytes: the default test page answers its length as the slide count.
std::filesystem::path writeDeck(const std::filesystem::path& path, std::size_t bytes) {
    writeFile(path, std::string(bytes, 'k'));
    return path;
}

// Members are destroyed in reverse order, so the environment goes before the folder that its
// variable points into. Keep dir declared first: the constructor also builds the cache path from
// it.
struct Fixture {
    TempDir dir{"keynote-converter"};
    ScopedEnvironment environment;
    // Gives each fixture an empty cache. Without it a PDF from an earlier run could be taken as a
    // hit, and cachedFiles() would count files of others. Make the fixture before asking for
    // cachedPDF or cacheFolder.
    Fixture() { environment.set("XDG_CACHE_HOME", (dir / "cache").string()); }
    // Writes the page as a side effect; calling it again with the same folder name overwrites the
    // earlier page. The other options keep their defaults until the test changes them.
    KeynotePDFConverter::Options options(const TestPage& page, const std::string& folder = "page") {
        KeynotePDFConverter::Options options;
        options.rendererPage = writePage(dir / folder, page);
        return options;
    }
};

// Every page of the PDF is slide `first + i`: its size and its colour near the top, the middle and the bottom
// of the page (away from the number in the corner).
void expectSlides(const std::filesystem::path& pdf, int count, QSizeF size) {
    std::unique_ptr<Poppler::Document> document(Poppler::Document::load(QString::fromStdString(pdf.string())));
    // A failed ASSERT leaves this helper but not the test that called it. It has to stand before
    // the first use of the document, since load gives null for a file it cannot read.
    ASSERT_TRUE(document);
    ASSERT_EQ(document->numPages(), count);
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<Poppler::Page> page(document->page(i));
        // Page sizes are in points, and one unit of the page's answer must become one point. The
        // tolerance is small enough to catch rounding: a width of 500.5 turned into 501 is off by
        // 0.5 and fails.
        EXPECT_NEAR(page->pageSizeF().width(), size.width(), 0.01) << "page " << i;
        EXPECT_NEAR(page->pageSizeF().height(), size.height(), 0.01) << "page " << i;
        // At 72 dots per inch one pixel is one point, so a 640 by 360 slide gives a picture of
        // about that many pixels.
        const QImage image = page->renderToImage(72, 72);
        // The same wrap as in the page's script; the two must change together. Neighbouring slides
        // differ in colour, so a page shifted by one slide is noticed.
        const QColor expected(QString::fromStdString(kColours[i % kColours.size()]));
        // On a 640 by 360 page the points are (64, 10), (64, 180) and (64, 349). The outer two lie
        // close to the edges, where a slide cut at the wrong height would show its neighbour's
        // colour or the bare page.
        for (const double y : {0.03, 0.5, 0.97}) {
            const QColor found = image.pixelColor(int(image.width() * 0.1), int(image.height() * y));
            EXPECT_TRUE(sameColour(found, expected))
                << "page " << i << " at " << y << ": " << found.name().toStdString() << " for " << expected.name().toStdString();
        }
    }
}

// How many pages each snapshot gave: consecutive pages that draw the same form came from one.
std::vector<int> snapshotSizes(const std::filesystem::path& pdf) {
    QPDF file;
    file.processFile(pdf.c_str());
    std::vector<int> sizes;
    // Starts as the id of no object. The test for an empty list below still has to come first: it
    // makes the first page open a group whatever its id, and sizes.back() needs one.
    QPDFObjGen last;
    for (auto& page : QPDFPageDocumentHelper(file).getAllPages()) {
        // Relies on the converter naming the form /Slide in each page's resources. Pages cut from
        // one snapshot refer to the same object, so equal object ids mean one snapshot.
        const QPDFObjGen form = page.getObjectHandle().getKey("/Resources").getKey("/XObject").getKey("/Slide").getObjGen();
        // Five pages with the forms A A A A B give {4, 1}. A form that came back later would open
        // a new group, so A B A gives {1, 1, 1}.
        if (sizes.empty() || form != last) sizes.push_back(0);
        last = form;
        ++sizes.back();
    }
    return sizes;
}

// Lists whatever lies in the cache folder, temporary files included, so comparing it with the
// expected PDFs also shows leftovers.
std::vector<std::filesystem::path> cachedFiles() {
    std::vector<std::filesystem::path> files;
    // With the error code a folder that does not exist yet yields an empty list instead of an
    // exception. The cancelling test needs this, as it may look before the converter has made the
    // folder.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(KeynotePDFConverter::cacheFolder(), error))
        files.push_back(entry.path());
    // A folder is listed in no set order; sorting lets tests compare whole lists.
    std::sort(files.begin(), files.end());
    return files;
}

// Sets the time to the nanosecond, because the cache key contains the fraction of a second. The
// first entry is the access time, the second the modification time; both get the same value.
void setModified(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(KeynotePDFConverter, RendersFourSlidesASnapshotIntoPagesOfTheSlideSize) {
    struct Row {
        int slides;
        double width, height;
        std::vector<int> snapshots;
    };
    // The counts stand for one slide, a part batch, a full batch, one slide over, and two full
    // batches with a rest: 9 slides give 4 + 4 + 1. The last size has fractions, so rounding to
    // whole points would show.
    const std::vector<Row> rows = {{1, 640, 360, {1}}, {3, 640, 360, {3}}, {4, 400, 300, {4}}, {5, 640, 360, {4, 1}},
                                   {9, 500.5, 281.25, {4, 4, 1}}};
    for (const Row& row : rows) {
        SCOPED_TRACE("slides " + std::to_string(row.slides));
        Fixture fixture;
        TestPage page;
        // std::to_string writes six decimals, so 500.5 arrives as 500.500000, the same number to
        // the script. The count still comes from the length of the deck.
        page.answer = "({count: atob(base64).length, width: " + std::to_string(row.width) + ", height: " +
                      std::to_string(row.height) + "})";
        const auto deck = writeDeck(fixture.dir / "deck.key", std::size_t(row.slides));
        const auto result = convertKeynote(deck, fixture.options(page));
        ASSERT_FALSE(result.error) << describe(result.error);
        ASSERT_TRUE(result.pdf);
        // Both paths are worked out from the deck's path, size and time, so the deck must not be
        // touched between the conversion and this line.
        EXPECT_EQ(*result.pdf, KeynotePDFConverter::cachedPDF(deck));
        expectSlides(*result.pdf, row.slides, {row.width, row.height});
        EXPECT_EQ(snapshotSizes(*result.pdf), row.snapshots);
        EXPECT_EQ(cachedFiles(), std::vector<std::filesystem::path>{*result.pdf}) << "no temporary file is left";
    }
}

// A deck of several megabytes goes to the page in pieces: the page answers two slides only when every byte
// arrived, in order. A deck of more than 64 MiB is read and handed over like any other.
TEST(KeynotePDFConverter, ALargeDeckReachesThePageWhole) {
    // 786432 is a multiple of three, so its Base64 text is exactly 1048576 characters without
    // padding; 786431 gives the same length ending in one "=". With no bytes the script's loop
    // never runs and the page still answers two slides, since the count here does not follow the
    // length.
    for (const std::size_t bytes : {std::size_t(0), std::size_t(786431), std::size_t(786432), std::size_t(2'500'001),
                                    std::size_t(64 * 1024 * 1024 + 1)}) {
        SCOPED_TRACE(bytes);
        Fixture fixture;
        std::string deck(bytes, '\0');
        // The pattern repeats after 251 bytes, which fits no power of two, so lost, doubled or
        // swapped pieces break it. If the first 786432 bytes went missing, the text would begin
        // with 49 instead of 0. Values above 127 also show whether bytes were re-encoded as text
        // on the way.
        for (std::size_t i = 0; i < bytes; ++i) deck[i] = char(i % 251);
        writeFile(fixture.dir / "deck.key", deck);
        TestPage page;
        // atob gives one character per byte, so charCodeAt is the byte itself. On the first
        // difference the page answers a count of 0, which the converter reports as an invalid
        // deck, and the test stops at the error check.
        page.answer = "(() => { const text = atob(base64); let whole = text.length === " + std::to_string(bytes) +
                      "; for (let i = 0; whole && i < text.length; ++i) whole = text.charCodeAt(i) === i % 251; "
                      "return {count: whole ? 2 : 0, width: 320, height: 180}; })()";
        const auto result = convertKeynote(fixture.dir / "deck.key", fixture.options(page));
        ASSERT_FALSE(result.error) << describe(result.error);
        expectSlides(*result.pdf, 2, {320, 180});
    }
}

// The page may read files of its own folder and nothing else: not a file beside its folder, not one reached
// through "..", not the network. It answers two slides only when that holds.
TEST(KeynotePDFConverter, ThePageReadsOnlyItsOwnFolder) {
    Fixture fixture;
    // The counterpart to the refused reads: if the page could read nothing whatsoever, the outside
    // checks alone would still pass.
    writeFile(fixture.dir / "page" / "inside.txt", "inside");
    // The file has to exist, so that an empty or null answer means the read was refused and not
    // that nothing was there.
    writeFile(fixture.dir / "outside.txt", "outside");
    TestPage page;
    // A refused read may throw, report an error or load empty text; the helper turns the first two
    // into null, and the check accepts null or empty. The absolute path has no scheme, so it is
    // resolved against the page's own address. The network request aims at this machine, so the
    // test needs no outside host.
    page.answer = R"((async () => {
  const read = (url) => new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.onload = () => resolve(request.responseText);
    request.onerror = () => resolve(null);
    try { request.open('GET', url); request.send(); } catch (error) { resolve(null); }
  });
  const inside = await read('inside.txt');
  const outside = [await read('../outside.txt'), await read(')" + (fixture.dir / "outside.txt").string() + R"('),
                   await read('http://127.0.0.1:9/')];
  return {count: inside === 'inside' && outside.every((text) => text === null || text === '') ? 2 : 0, width: 320, height: 180};
})())";
    const auto deck = writeDeck(fixture.dir / "deck.key", 1);
    const auto result = convertKeynote(deck, fixture.options(page));
    ASSERT_FALSE(result.error) << describe(result.error);
    expectSlides(*result.pdf, 2, {320, 180});
}

TEST(KeynotePDFConverter, WhatTheBatchFunctionResolvesToIsIgnored) {
    // A converter that tested the result for truth would stop at undefined and false. The last two
    // are hard to hand out of a page: a DOM element, and an object that contains itself and so has
    // no JSON form.
    for (const std::string result : {"undefined", "false", "'done'", "document.body", "(() => { const o = {}; o.o = o; return o; })()"}) {
        SCOPED_TRACE(result);
        Fixture fixture;
        TestPage page;
        page.batchResult = result;
        const auto deck = writeDeck(fixture.dir / "deck.key", 2);
        const auto converted = convertKeynote(deck, fixture.options(page));
        ASSERT_FALSE(converted.error) << describe(converted.error);
        expectSlides(*converted.pdf, 2, {640, 360});
    }
}

TEST(KeynotePDFConverter, FailuresLeaveNothingInTheCache) {
    struct Row {
        std::string name;
        std::string answer;  // a script expression; empty: no renderer page at all
        std::optional<Case> failure;  // none: the web host's own failure
        // Generous for rows that fail by themselves. The promise that never settles ends only
        // through this limit, so its row sets 3 seconds to keep the test short.
        std::chrono::milliseconds timeLimit = std::chrono::seconds(60);
    };
    // Values are not converted: script would gladly take '2' as 2 and true as 1, yet both must be
    // refused. The array holds the right numbers but not the named members. An answer that is
    // wrong is the converter's own invalidDeck; a function that throws or hangs is a failure of
    // the web host.
    const std::vector<Row> rows = {
        {"no slides", "({count: 0, width: 640, height: 360})", Case::invalidDeck},
        {"no width", "({count: 2, width: 0, height: 360})", Case::invalidDeck},
        {"no height", "({count: 2, width: 640, height: 0})", Case::invalidDeck},
        {"negative width", "({count: 2, width: -640, height: 360})", Case::invalidDeck},
        {"fractional count", "({count: 2.5, width: 640, height: 360})", Case::invalidDeck},
        {"count as text", "({count: '2', width: 640, height: 360})", Case::invalidDeck},
        {"width as a flag", "({count: 2, width: true, height: 360})", Case::invalidDeck},
        {"height missing", "({count: 2, width: 640})", Case::invalidDeck},
        {"no answer", "undefined", Case::invalidDeck},
        {"an array", "[2, 640, 360]", Case::invalidDeck},
        {"a number", "2", Case::invalidDeck},
        {"the function throws", "(() => { throw new Error('unreadable deck'); })()", std::nullopt},
        {"the function never settles", "new Promise(() => {})", std::nullopt, std::chrono::seconds(3)},
        {"no renderer page", "", Case::missingRenderer},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        TestPage page;
        page.answer = row.answer;
        auto options = fixture.options(page);
        // The page was written all the same, with a hole in its script where the answer belongs.
        // That does not matter, because the path now points to a folder that was never made.
        if (row.answer.empty()) options.rendererPage = fixture.dir / "missing" / "index.html";
        options.timeLimit = row.timeLimit;
        const auto deck = writeDeck(fixture.dir / "deck.key", 2);
        const auto result = convertKeynote(deck, options);
        ASSERT_TRUE(result.error);
        EXPECT_FALSE(result.pdf);
        // For rows without a case this only says that the error is none of the converter's own;
        // the next check is what pins it to the web host.
        EXPECT_EQ(failureCase(result.error), row.failure) << describe(result.error);
        if (!row.failure) {
            EXPECT_TRUE(isWebFailure(result.error)) << describe(result.error);
        }
        EXPECT_TRUE(cachedFiles().empty());
    }
}

TEST(KeynotePDFConverter, ACachedPDFWithPagesIsUsedAndAnUnreadableOneIsRenderedAgain) {
    struct Row {
        std::string name;
        std::optional<int> cachedPages;  // a PDF of that many pages; none: `bytes`
        std::string bytes;
        int expectedPages;
    };
    // The page count tells which way was taken: 1 means the cached file was used as it was, 3
    // means the deck was rendered again.
    const std::vector<Row> rows = {{"one-page PDF, though the deck has three slides", 1, "", 1},
                                   {"empty file", std::nullopt, "", 3},
                                   {"not a PDF", std::nullopt, "%PDF-1.7 broken", 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        const auto deck = writeDeck(fixture.dir / "deck.key", 3);
        // The name depends on the deck's size and modification time, so the deck is written first
        // and left alone afterwards; otherwise the planted file would never be looked up.
        const auto target = KeynotePDFConverter::cachedPDF(deck);
        // No conversion has run yet in this fixture's cache, so the folder has to be made here.
        std::filesystem::create_directories(target.parent_path());
        if (row.cachedPages) {
            QPdfWriter writer(QString::fromStdString(target.string()));
            QPainter painter(&writer);
            // A writer begins with one page, so the loop adds the rest: for one cached page it
            // adds none. At the end of the block the painter is destroyed before the writer, which
            // completes the file before the converter reads it.
            for (int i = 1; i < *row.cachedPages; ++i) writer.newPage();
        } else {
            writeFile(target, row.bytes);
        }
        const auto result = convertKeynote(deck, fixture.options(TestPage{}));
        ASSERT_FALSE(result.error) << describe(result.error);
        EXPECT_EQ(*result.pdf, target);
        std::unique_ptr<Poppler::Document> document(Poppler::Document::load(QString::fromStdString(target.string())));
        ASSERT_TRUE(document);
        EXPECT_EQ(document->numPages(), row.expectedPages);
        EXPECT_EQ(cachedFiles(), std::vector<std::filesystem::path>{target});
    }
}

TEST(KeynotePDFConverter, TheKeyIsTheHashOfPathSizeAndModificationTime) {
    struct Row {
        std::int64_t seconds;
        long nanoseconds;
        std::string printed;
    };
    // The fraction is printed without trailing zeros but with at least one digit: 250000000
    // nanoseconds give .25, a whole second gives .0.
    for (const Row& row : std::vector<Row>{{1700000000, 0, "1700000000.0"}, {1700000000, 250000000, "1700000000.25"}, {0, 0, "0.0"}}) {
        Fixture fixture;
        const auto deck = writeDeck(fixture.dir / "deck.key", 7);
        setModified(deck, row.seconds, row.nanoseconds);
        const std::string text = deck.string() + "|7|" + row.printed;
        const auto hash = QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex();
        EXPECT_EQ(KeynotePDFConverter::cachedPDF(deck), KeynotePDFConverter::cacheFolder() / (hash.toStdString() + ".pdf"));
        // Works on the values alone. A missing modification time is written like the start of the
        // epoch, 0.0.
        EXPECT_EQ(KeynotePDFConverter::cacheKeyText(deck, 7, std::nullopt), deck.string() + "|7|0.0");
    }
    Fixture fixture;
    // The size and time of a missing file cannot be read, so there is no key to make and the
    // exception reaches the caller.
    EXPECT_THROW(KeynotePDFConverter::cachedPDF(fixture.dir / "missing.key"), std::filesystem::filesystem_error);
}

TEST(KeynotePDFConverter, ATouchedDeckIsRenderedUnderANewKeyAndTheOldFileStays) {
    Fixture fixture;
    const auto deck = writeDeck(fixture.dir / "deck.key", 2);
    // Both times are set outright, 100 seconds apart; two writes in quick succession might
    // otherwise share a timestamp and so a key. The size stays at 2 bytes, so the time alone
    // changes the key.
    setModified(deck, 1700000000, 0);
    const auto options = fixture.options(TestPage{});
    const auto first = convertKeynote(deck, options);
    ASSERT_FALSE(first.error) << describe(first.error);
    setModified(deck, 1700000100, 0);
    const auto second = convertKeynote(deck, options);
    ASSERT_FALSE(second.error) << describe(second.error);
    EXPECT_NE(*first.pdf, *second.pdf);
    auto both = std::vector<std::filesystem::path>{*first.pdf, *second.pdf};
    // The names are hashes, so their order has nothing to do with which was rendered first;
    // cachedFiles() is sorted the same way.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(cachedFiles(), both);
    expectSlides(*first.pdf, 2, {640, 360});
    expectSlides(*second.pdf, 2, {640, 360});
}

TEST(KeynotePDFConverter, CancellingWhileRenderingLeavesNoFile) {
    Fixture fixture;
    TestPage page;
    // Nine slides make three batches, so rendering takes at least 450 ms, which leaves time to see
    // the temporary file and cancel before the end.
    page.batchDelayMs = 150;
    const auto deck = writeDeck(fixture.dir / "deck.key", 9);
    std::stop_source stop;
    bool sawTemporaryFile = false;
    const auto result = convertKeynote(deck, fixture.options(page), stop.get_token(), [&] {
        // The temporary file is begun before the first batch: cancel as soon as it is there.
        if (!stop.stop_requested() && !cachedFiles().empty()) {
            sawTemporaryFile = true;
            stop.request_stop();
        }
    });
    // Without this the empty cache below would prove little: the conversion might have stopped
    // before there was a file to remove.
    EXPECT_TRUE(sawTemporaryFile);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(isCancellation(result.error)) << describe(result.error);
    EXPECT_TRUE(cachedFiles().empty());
}

TEST(KeynotePDFConverter, ADeckThatCannotBeReadAsOneFileFailsWithTheFileError) {
    struct Row {
        std::string name;
        std::function<std::filesystem::path(const TempDir&)> make;
        // Lowered for one row alone, where a deck of 3 bytes meets a limit of 2; the others keep
        // the converter's default.
        std::uintmax_t largestDeck = KeynotePDFConverter::Options().largestDeck;
    };
    const std::vector<Row> rows = {
        {"a package folder",
         [](const TempDir& dir) {
             // The deck's path is then a folder with files in it, not a file.
             writeFile(dir / "Folder deck.key" / "index.apxl", "<key:presentation/>");
             return dir / "Folder deck.key";
         }},
        {"a deck over the size limit", [](const TempDir& dir) { return writeDeck(dir / "deck.key", 3); }, 2},
        // Its Base64 text would not fit in one string of the page (sparse: it takes no disk, and it is not read).
        {"a deck larger than the page can hold",
         [](const TempDir& dir) {
             writeFile(dir / "huge.key", "");
             // One byte over the limit, so the row tests the boundary itself. Growing the file
             // this way writes no data.
             std::filesystem::resize_file(dir / "huge.key", KeynotePDFConverter::largestDeckThePageHolds + 1);
             return dir / "huge.key";
         }},
        {"no deck at all", [](const TempDir& dir) { return dir / "missing.key"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        const auto deck = row.make(fixture.dir);
        auto options = fixture.options(TestPage{});
        options.largestDeck = row.largestDeck;
        const auto result = convertKeynote(deck, options);
        ASSERT_TRUE(result.error);
        // The error must stay a file error and not be turned into one of the converter's own
        // cases, so the check for a file error below is what identifies it.
        EXPECT_FALSE(failureCase(result.error));
        EXPECT_TRUE(isFileError(result.error)) << describe(result.error);
        EXPECT_TRUE(cachedFiles().empty());
    }
}

}  // namespace
}  // namespace tessaril::test
