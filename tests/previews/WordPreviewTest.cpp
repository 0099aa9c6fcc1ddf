// The Word and Pages viewer over real conversions: a Word document made by the office converter from a flat
// OpenDocument text with three headings, shown as PDF pages with its outline; no converter; a Pages package
// that carries only its preview picture.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QListWidget>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPdfWriter>
#include <QPointingDevice>
#include <QScrollBar>
#include <QSignalSpy>
#include <QPointer>
#include <QTest>
#include <QThreadPool>
#include <QWheelEvent>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <tuple>

#include <poppler-qt6.h>

#include "extraction/OfficeConverter.hpp"
#include "localization/L10n.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "tests/previews/PDFReadThreads.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "ui/previews/Previews.hpp"
#include "ui/previews/ContentPreview.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/WordPreview.hpp"
#include "ui/kit/SpringMotion.hpp"

namespace tessaril::test {
namespace {

using ui::previews::OfficeFallbackView;
using ui::previews::WordDocumentView;

// Milliseconds, so three minutes: the limit for waits that may include a run of the office
// converter, while kPreviewWait bounds the steps after it, such as rendering, sliding and page
// moves. QTest::qWaitFor returns as soon as its condition holds, so the size of the limit costs
// time only in a test that is about to fail. Tests here get their view in one of two ways:
// openWord imports the bytes and opens them through the shell, or a PreviewHost holds a view built
// directly on a file.
constexpr int kConversionWait = 180'000;

// Three headings, each on a page of its own, the third nested below the second.
const char* const kHeadingsText = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2"
  office:mimetype="application/vnd.oasis.opendocument.text">
 <office:automatic-styles>
  <style:style style:name="NewPage" style:family="paragraph" style:parent-style-name="Heading_20_1">
   <style:paragraph-properties fo:break-before="page"/></style:style>
  <style:style style:name="NewPage2" style:family="paragraph" style:parent-style-name="Heading_20_2">
   <style:paragraph-properties fo:break-before="page"/></style:style>
 </office:automatic-styles>
 <office:body><office:text>
  <text:h text:style-name="Heading_20_1" text:outline-level="1">Introduction</text:h><text:p>First page.</text:p>
  <text:h text:style-name="NewPage" text:outline-level="1">方法 Methods</text:h><text:p>Second page.</text:p>
  <text:h text:style-name="NewPage2" text:outline-level="2">Results</text:h><text:p>Third page.</text:p>
 </office:text></office:body>
</office:document>
)";

// Writes the flat OpenDocument text to the folder, runs the converter on it and stores the result
// as headings.docx beside it. An empty path means that no converter was found, which callers turn
// into a fatal failure with ASSERT_FALSE(docx.empty()). A conversion without output has already
// been recorded as a failure by the time the path is returned.
std::filesystem::path makeWordDocument(const TempDir& dir, const std::string& text = kHeadingsText) {
    // The stream below is a temporary inside its own statement, so the file is flushed and closed
    // before the converter opens it.
    const auto source = dir / "headings.fodt";
    { std::ofstream(source) << text; }
    const auto soffice = extraction::locateSofficeExecutable();
    // EXPECT and an early return are used because gtest's ASSERT macros return without a value and
    // so do not compile in a function that returns a path.
    EXPECT_TRUE(soffice) << "the office converter is needed";
    if (!soffice) return {};
    const auto converted = extraction::convertWithOffice(*soffice, source, "docx:MS Word 2007 XML", "docx", "word-test-",
                                                         false, {});
    EXPECT_TRUE(converted.output) << "no docx written";
    const auto docx = dir / "headings.docx";
    // This stream too is destroyed at the end of the statement, so a caller that reads the docx
    // straight afterwards gets all its bytes.
    if (converted.output) std::ofstream(docx, std::ios::binary) << *converted.output;
    return docx;
}

// Reads a whole file unchanged, in binary mode. A file that cannot be opened gives an empty string
// and no error, so a comparison with bytes known to be non-empty also proves that the file exists.
std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Imports the bytes under the given name, opens the item's detail and waits until its Word view
// has stopped loading. Null means that the detail did not open, that it holds no Word view, or
// that loading outlasted kConversionWait. A load that ended in an error still returns the view, so
// callers check pdfView() before they use it. The view belongs to the widget tree it was found in
// and must not be used once the fixture is gone.
WordDocumentView* openWord(DetailFixture& fixture, const std::string& name, const std::string& bytes) {
    ui::previews::registerPreviewers();
    const auto item = fixture.importFile(name, bytes);
    QWidget* detail = fixture.open(item);
    if (!detail) return nullptr;
    auto* view = findIn<WordDocumentView>(detail, "word.document");
    if (!view || !QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait)) return nullptr;
    UiHarness::settle();
    return view;
}

// Runs the same document through the whole life of the sidebar in two languages: the outline
// arrives, a click moves the page, the sidebar slides out and in, then does both without
// animation. The steps build on each other within a pass: the zoom comparison needs the sidebar
// still shown, and the check of its resting place needs the slide before it to have ended.
TEST(WordPreview, ConvertedDocumentShowsItsOutlineAndAClickMovesThePage) {
    TempDir dir("word-preview");
    const auto docx = makeWordDocument(dir);
    ASSERT_FALSE(docx.empty());
    // Read once before the loop, so the docx is made a single time and each language imports
    // identical bytes. Turning the docx into a PDF still happens when the view opens.
    const std::string bytes = bytesOf(docx);
    for (const std::string language : {"en-US", "zh-Hans-CN"}) {
        // Created before the fixture because the PDF is read while openWord waits; the check
        // further down then asks about the reads of that load.
        PDFReadThreads reads;
        DetailFixture fixture(language);
        auto* view = openWord(fixture, "一份很长的报告名称 a rather long report.docx", bytes);
        ASSERT_TRUE(view);
        ASSERT_TRUE(view->pdfView()) << view->errorMessage().value_or("").toStdString();
        EXPECT_EQ(view->pdfView()->pageCount(), 3);
        EXPECT_TRUE(reads.allOffTheMainThread());
        // Waited for separately, because the end of loading is not taken to mean that a Word
        // document's outline has been read. A Pages document differs: there the outline has to be
        // present when the PDF view first shows.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->outline().empty(); }, kConversionWait));
        std::vector<std::pair<std::string, int>> titles;
        for (const auto& entry : view->outline()) titles.emplace_back(entry.title, entry.pageIndex);
        // Page indexes count from zero. Each of the two later headings has a style that breaks the
        // page before it, so three headings give pages 0, 1 and 2.
        EXPECT_EQ(titles, (std::vector<std::pair<std::string, int>>{{"Introduction", 0}, {"方法 Methods", 1}, {"Results", 2}}));
        // Only the difference is compared: Methods has outline level 1 and Results level 2 in the
        // source, so Results must lie one step deeper whatever number the top level gets.
        EXPECT_EQ(view->outline()[2].depth, view->outline()[1].depth + 1);
        auto* list = findIn<QListWidget>(view, "word.outline");
        ASSERT_TRUE(list && list->isVisible());
        EXPECT_TRUE(view->sidebarShown());
        // A click on the last heading moves the PDF to its page.
        QListWidgetItem* results = list->findItems("Results", Qt::MatchEndsWith).value(0);
        // value(0) on an empty result gives a null pointer, so a missing row is caught here and
        // not by the calls that use it.
        ASSERT_TRUE(results);
        // Rows are 33 points high and stand 1 point apart.
        QListWidgetItem* methods = list->findItems("Methods", Qt::MatchEndsWith).value(0);
        ASSERT_TRUE(methods);
        EXPECT_EQ(list->visualItemRect(results).top() - list->visualItemRect(methods).top(), 34);
        // Each row carries its entry's identifier.
        EXPECT_EQ(methods->data(WordDocumentView::kOutlineIdentifierRole).toString(), "word.outline.1");
        EXPECT_EQ(results->data(WordDocumentView::kOutlineIdentifierRole).toString(), "word.outline.2");
        // The click asks the PDF view to move with a request of its own, applied once; a second click on the
        // same heading is a new request.
        QSignalSpy applied(view->pdfView(), &ui::PDFDocumentView::navigationApplied);
        // The event goes to the viewport because item views take mouse input there, and
        // visualItemRect is in the viewport's coordinates.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(results).center());
        EXPECT_EQ(view->selectedOutlineID(), std::optional<int>(2));
        // There is no wait between the click and this count, so the move has to be applied before
        // mouseClick returns. One left later to the event loop would fail here.
        ASSERT_EQ(applied.count(), 1);
        EXPECT_EQ(applied.at(0).at(0).toLongLong(), 2);
        EXPECT_FALSE(applied.at(0).at(1).toBool());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(results).center());
        EXPECT_EQ(applied.count(), 2);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->pdfView()->currentPageIndex() == 2; }, kPreviewWait));
        // The PDF view's current page and the Word view's page index are separate values, so each
        // is waited for. The stored progress is read only after both have reached the last page.
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->pageIndex() == 2; }, kPreviewWait));
        // begin() is enough because this pass has opened one document in a fixture of its own.
        EXPECT_EQ(fixture.harness.shell().readingProgress().begin()->second.pageIndex, 2);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            fixture.harness.setAppearance(appearance);
            UiHarness::settle();
            ASSERT_TRUE(QTest::qWaitFor([&] { return view->pdfView()->visiblePagesRendered(); }, kPreviewWait));
            fixture.harness.grab("previews", "word-outline-" + language + (appearance == ui::ThemeAppearance::dark ? "-dark" : "-light"));
        }
        // The toggle hides the outline: it slides out past the leading edge, fading, and is gone; the fit
        // zoom takes the room back at once.
        const double narrower = view->zoom();
        UiHarness::click(UiHarness::find("word.toggleOutline"));
        EXPECT_FALSE(view->sidebarShown());
        // Checked straight after the click, while the list is still on screen: the zoom takes its
        // final value at the start of the slide. The fit zoom grows with the width left to the
        // PDF, as the formula in the zoom test shows, so losing the sidebar must raise it.
        EXPECT_GT(view->zoom(), narrower);
        // Over 0.24 s on the shared ease-in-out curve, told from other symmetric curves a quarter of the way.
        EXPECT_EQ(view->sidebarMotion().duration(), 240);
        // At the halfway point every symmetric curve gives 0.5 and would pass. At 0.25 they
        // differ: a linear curve gives 0.25, a quadratic one 0.125 and a sine one about 0.146, all
        // far further apart than the tolerance.
        for (const double t : {0.25, 0.75})
            EXPECT_NEAR(view->sidebarMotion().easingCurve().valueForProgress(t), ui::easeInOutCurve().valueForProgress(t), 1e-4) << t;
        EXPECT_TRUE(list->isVisible());
        // Catches the slide in progress, so it has to come before the wait for the list to vanish.
        // Visibility is part of the condition because a list that has already left would have no
        // fade to examine.
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible() && list->x() < 0; }, kPreviewWait));
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(list->graphicsEffect());
        ASSERT_TRUE(fade);
        EXPECT_LT(fade->opacity(), 1.0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }, kPreviewWait));
        EXPECT_EQ(view->pdfView()->x(), 0);
        // Back in, to where it stood; with reduced motion it comes and goes at once.
        UiHarness::click(UiHarness::find("word.toggleOutline"));
        // The list counts as back only when the opacity effect has been removed as well; reaching
        // x = 0 alone would accept a list that still carries its fade.
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible() && list->x() == 0 && !list->graphicsEffect(); }, kPreviewWait));
        EXPECT_EQ(view->pdfView()->x(), list->width() + 1);
        // The preference object is shared and outlives this fixture, so the value set here has to
        // be taken back below. Left on, it would remove the slide that the next language pass
        // waits to see.
        ui::AccessibilityPrefs::shared().setReduceMotion(true);
        UiHarness::click(UiHarness::find("word.toggleOutline"));
        EXPECT_FALSE(list->isVisible());
        UiHarness::click(UiHarness::find("word.toggleOutline"));
        EXPECT_TRUE(list->isVisible());
        EXPECT_EQ(list->x(), 0);
        ui::AccessibilityPrefs::shared().setReduceMotion(false);
        // With motion allowed again the list goes by sliding, hence the wait, where the two clicks
        // above could be checked at once.
        UiHarness::click(UiHarness::find("word.toggleOutline"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }, kPreviewWait));
    }
}

// The counterpart of the outline test: the same text and page count of paragraphs, but nothing the
// converter could export as an outline. A Word document in this state has a disabled toggle,
// whereas a Pages document without headings keeps its toggle enabled and shows a notice in the
// sidebar.
TEST(WordPreview, AWordDocumentWithoutHeadingsHasADisabledToggleAndNoSidebar) {
    TempDir dir("word-no-outline");
    std::string plain = kHeadingsText;
    // The same document with its headings made plain paragraphs: the converted PDF has no outline.
    for (const std::string from : {"<text:h ", "</text:h>"}) {
        const std::string to = from == "<text:h " ? "<text:p " : "</text:p>";
        // The search goes on from the place just replaced. That ends because neither replacement
        // contains the text being looked for, so each round leaves one match fewer.
        for (std::size_t at = plain.find(from); at != std::string::npos; at = plain.find(from, at)) plain.replace(at, from.size(), to);
    }
    const auto docx = makeWordDocument(dir, plain);
    ASSERT_FALSE(docx.empty());
    DetailFixture fixture("zh-Hans-CN");
    auto* view = openWord(fixture, "plain.docx", bytesOf(docx));
    ASSERT_TRUE(view && view->pdfView());
    UiHarness::settle();
    EXPECT_TRUE(view->outline().empty());
    auto* toggle = findIn<QAbstractButton>(view, "word.toggleOutline");
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_FALSE(view->sidebarShown());
    auto* list = findIn<QListWidget>(view, "word.outline");
    // A list that was never created and one that exists but is hidden both count as no sidebar.
    EXPECT_TRUE(!list || !list->isVisible());
    // The button is clicked although it is disabled, to show that the click neither opens the
    // sidebar nor creates a visible list.
    UiHarness::click(toggle);
    EXPECT_FALSE(view->sidebarShown());
    EXPECT_TRUE(!list || !list->isVisible());
}

// Loading has to end in the fallback sheet with the reason in words, and the sheet's button has to
// hand the file to the desktop's opener. The opener is a small script on PATH that writes its
// argument to a file, so the test can read back what would have been opened.
TEST(WordPreview, WithoutAConverterItSaysSoAndOpensTheDefaultApplication) {
    // The converter is looked for on PATH only: PATH holds a stand-in xdg-open and nothing else of use.
    TempDir tools("word-no-converter");
    const auto bin = tools / "bin";
    std::filesystem::create_directories(bin);
    // The script gets by with /bin/sh by its absolute path, a redirection and printf, which common
    // shells have built in, so it runs even though PATH holds only this folder. printf '%s' adds
    // no newline, so the recorded text can be compared with the path as it stands.
    const auto record = tools / "opened.txt";
    { std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n"; }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ScopedEnvironment environment;
    // This variable can name a converter directly, as other tests here do, so emptying PATH would
    // not be enough on its own. Both have to be in place before openWord, because the converter is
    // looked for during loading.
    environment.unset("TESSARIL_SOFFICE_PATH");
    environment.set("PATH", bin.string());
    ScopedConverterRoot root(tools / "root");
    DetailFixture fixture("zh-Hans-CN");
    auto* view = openWord(fixture, "notes.docx", "PK\x03\x04 not really a document");
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->pdfView());
    EXPECT_EQ(view->errorMessage(),
              std::optional<QString>("当前设备没有可用的 LibreOffice 转换器。此预览仍在验证阶段，可用默认应用打开文档。"));
    auto* fallback = findIn<OfficeFallbackView>(view, "office.fallback");
    ASSERT_TRUE(fallback && fallback->isVisible());
    // No content picture: the icon and its title, in the headline font (13, semibold) the other sheets use.
    auto* title = findIn<QLabel>(fallback, "office.fallback.title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->font().pixelSize(), 13);
    EXPECT_EQ(title->font().weight(), QFont::DemiBold);
    fixture.harness.grab("previews", "word-no-converter-zh");
    UiHarness::click(UiHarness::find("office.fallback.openDefault"));
    // The shell creates the file when it sets up the redirection, before printf has written to it.
    // Waiting for existence alone could therefore read an empty record; the size check closes that
    // gap.
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(record) && std::filesystem::file_size(record) > 0; }, kPreviewWait));
    // The opener receives the plain path of the shown file as a single argument, not a file:
    // address.
    EXPECT_EQ(bytesOf(record), fixture.harness.shell().detailFileURL()->string());
}

// The sheet is shown once with a message that fits and once with one that cannot. The button's
// place is checked in both passes, because a long text that pushed or covered it would take away
// the one action the sheet offers.
TEST(OfficeFallbackView, ALongMessageIsCutAfterTwoLinesAndTheButtonKeepsItsPlace) {
    UiHarness harness({.language = "en-US"});
    const QString start = QStringLiteral("The converter gave up on this document after a long wait;");
    QString message = start;
    // Each repeat adds 72 characters, 864 in all, which is far more than two lines of a view 520
    // points wide can hold.
    for (int i = 0; i < 12; ++i) message += QStringLiteral(" the original file was not changed and opens in its default application.");
    for (const QString& text : {QStringLiteral("Short notice."), message}) {
        PreviewHost host(QSize(520, 420));
        auto* view = host.hold(new OfficeFallbackView("/nonexistent/report.docx", false, text));
        UiHarness::settle();
        auto* shown = findIn<ui::previews::OfficeFallbackMessage>(view, "office.fallback.message");
        ASSERT_TRUE(shown);
        const QStringList lines = shown->shownLines();
        auto* button = findIn<QWidget>(view, "office.fallback.openDefault");
        ASSERT_TRUE(button);
        // The button sits at the trailing edge of the bar, 16 points in, whatever the message's length.
        EXPECT_EQ(button->mapTo(view, QPoint(button->width(), 0)).x(), view->width() - 16);
        // geometry() is relative to the parent widget, so this comparison means something only
        // while the message and the button share one parent.
        EXPECT_LE(shown->geometry().right(), button->geometry().left());
        if (text == message) {
            ASSERT_EQ(lines.size(), 2);
            EXPECT_TRUE(lines[0].startsWith(QStringLiteral("The converter gave up")));
            // The cut is marked with the single ellipsis character U+2026; three full stops would
            // not pass.
            EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
            EXPECT_GE(shown->height(), 2 * QFontMetrics(shown->font()).lineSpacing());
            grabPreview(host.window(), "previews", "office-fallback-long-message");
        } else {
            // A message that fits comes back as one line, unchanged and without a mark.
            EXPECT_EQ(lines, QStringList{text});
        }
    }
}

// The bar's message is secondary text of the appearance shown now, also after a switch while it is open; the
// bar and its button are there whether the content is a picture or the file's icon.
TEST(OfficeFallbackView, TheMessageFollowsTheAppearanceOverAPictureOrTheIcon) {
    UiHarness harness({.language = "en-US"});
    for (const bool picture : {false, true}) {
        SCOPED_TRACE(picture);
        PreviewHost host(QSize(520, 420));
        auto* view = host.hold(new OfficeFallbackView("/nonexistent/report.docx", picture, QStringLiteral("Short notice.")));
        auto* shown = findIn<ui::previews::OfficeFallbackMessage>(view, "office.fallback.message");
        ASSERT_TRUE(shown && shown->isVisible());
        EXPECT_TRUE(findIn(view, "office.fallback.openDefault"));
        // The two kinds of content exclude each other: the titled icon exists only without a
        // picture, the content view only with one.
        EXPECT_EQ(findIn(view, "office.fallback.title") != nullptr, !picture);
        EXPECT_EQ(findIn(view, "preview.content") != nullptr, picture);
        for (const auto appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
            harness.setAppearance(appearance);
            // The colour is read straight after the switch with no settling in between, so the
            // message has to follow the appearance at once or work its colour out when asked.
            EXPECT_EQ(shown->color(), ui::palette::secondaryText(appearance));
        }
        // The harness is shared by both passes, so the appearance is put back for the second one
        // to start from the same state.
        harness.setAppearance(ui::ThemeAppearance::light);
    }
}

// Over the file's icon and over a content picture that shows nothing alike: the button opens the file in its
// default application, and the two fixed texts are set again when the language changes.
TEST(OfficeFallbackView, TheButtonOpensTheFileOverAnyContentAndTheTextsFollowTheLanguage) {
    TempDir dir("office-fallback-open");
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    const auto record = dir / "opened.txt";
    { std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n"; }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ScopedEnvironment environment;
    environment.set("PATH", bin.string());
    const auto document = dir / "report.docx";
    // The file has to exist here, unlike the made-up path in the sheet tests above, because this
    // test hands it to the opener.
    writeFile(document, "PK\x03\x04 not really a document");
    for (const bool picture : {false, true}) {
        SCOPED_TRACE(picture ? "content picture" : "icon");
        // Built anew in each pass because the pass ends in Chinese, while the first checks of the
        // next one expect English texts.
        UiHarness harness({.language = "en-US"});
        // Without this the second pass would find the record of the first, and its wait would
        // succeed before the button had opened anything.
        std::filesystem::remove(record);
        PreviewHost host(QSize(520, 420));
        auto* view = host.hold(new OfficeFallbackView(document, picture, QStringLiteral("Short notice.")));
        auto* button = findIn<QAbstractButton>(view, "office.fallback.openDefault");
        ASSERT_TRUE(button);
        auto* title = findIn<QLabel>(view, "office.fallback.title");
        EXPECT_EQ(title != nullptr, !picture);
        EXPECT_EQ(button->text(), QStringLiteral("Open with Default App"));
        if (title) EXPECT_EQ(title->text(), QStringLiteral("Cannot Preview File Contents"));
        harness.setLanguage("zh-Hans-CN");
        // Qt tells widgets about a new language through this event, and a widget passes it on to
        // its children. Sending it to the top window therefore reaches the button and the title.
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(host.window(), &change);
        UiHarness::settle();
        EXPECT_EQ(button->text(), QStringLiteral("用默认应用打开"));
        if (title) EXPECT_EQ(title->text(), QStringLiteral("无法预览文件内容"));
        if (!picture) grabPreview(host.window(), "previews", "office-fallback-after-language-switch-zh");
        UiHarness::click(button);
        ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(record) && std::filesystem::file_size(record) > 0; },
                                    kPreviewWait));
        EXPECT_EQ(bytesOf(record), document.string());
    }
}

// The outline sidebar of a Pages document without headings, shown: its header and notice, the toggle's label,
// the divider's and the fit button's are set again when the language changes.
TEST(WordPreview, TheOutlineSidebarFollowsALanguageSwitch) {
    TempDir dir("word-outline-language");
    std::filesystem::create_directories(dir / "bin");
    ScopedEnvironment environment;
    environment.unset("TESSARIL_SOFFICE_PATH");
    environment.set("PATH", (dir / "bin").string());  // no converter: the package's own PDF is read
    ScopedConverterRoot root(dir / "root");
    const auto pdf = dir / "Preview.pdf";
    {
        // The painter is destroyed before the writer, and the file is complete only when both are
        // gone. The block ends their lives before the bytes are read for the package; without it
        // an unfinished PDF would be packed.
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("Only page"));
    }
    ASSERT_TRUE(writeZip(dir / "plain.pages", {{"QuickLook/Preview.pdf", bytesOf(pdf)}, {"Index/Document.iwa", "x"}}));
    DetailFixture fixture("en-US");
    auto* view = openWord(fixture, "Plain.pages", bytesOf(dir / "plain.pages"));
    ASSERT_TRUE(view && view->pdfView());
    // The sidebar's notice about a missing outline depends on the body being ready, so texts read
    // earlier could lack it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->bodyReady(); }, kPreviewWait));
    auto* toggle = findIn<QAbstractButton>(view, "word.toggleOutline");
    ASSERT_TRUE(toggle && toggle->isEnabled());
    // Motion is reduced just for this click, so the sidebar is in place at once and no slide has
    // to be waited for. The shared setting is restored straight away.
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    UiHarness::click(toggle);
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
    ASSERT_TRUE(view->sidebarShown());
    auto* list = findIn<QListWidget>(view, "word.outline");
    auto* divider = findIn(view, "word.outlineDivider");
    auto* fit = findIn(view, "word.fit");
    ASSERT_TRUE(list && divider && fit);
    // Gathers the texts that must follow the language: the rows of the list that have text, then
    // the accessible names of the toggle, the divider and the fit button. Empty rows are skipped
    // because the list also holds a row of padding. For this document that makes five texts, and
    // their order is part of the comparison.
    const auto shown = [&] {
        std::vector<std::string> texts;
        for (int row = 0; row < list->count(); ++row)
            if (!list->item(row)->text().isEmpty()) texts.push_back(list->item(row)->text().toStdString());
        texts.push_back(toggle->accessibleName().toStdString());
        texts.push_back(divider->accessibleName().toStdString());
        texts.push_back(fit->accessibleName().toStdString());
        return texts;
    };
    EXPECT_EQ(shown(),
              (std::vector<std::string>{"Outline", "No outline to show", "Hide Outline", "Resize outline", "Fit to Window"}));
    fixture.harness.setLanguage("zh-Hans-CN");
    QEvent change(QEvent::LanguageChange);
    // Here the event goes to the harness's own window, since the view was opened through the shell
    // and does not sit in a PreviewHost.
    QCoreApplication::sendEvent(&fixture.harness.window(), &change);
    UiHarness::settle();
    EXPECT_EQ(shown(), (std::vector<std::string>{"大纲", "没有可显示的大纲", "隐藏大纲", "调整大纲宽度", "适应窗口"}));
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        fixture.harness.setAppearance(appearance);
        fixture.harness.grab("previews", std::string("word-outline-after-language-switch-zh-") +
                                             (appearance == ui::ThemeAppearance::dark ? "dark" : "light"));
    }
    fixture.harness.setAppearance(ui::ThemeAppearance::light);
}

// Renaming the shown document moves its file: the same view loads the new location from the start and keeps
// the outline width the user chose.
TEST(WordPreview, ARenamedDocumentLoadsAgainInTheSameView) {
    TempDir tools("word-renamed");
    std::filesystem::create_directories(tools / "bin");
    ScopedEnvironment environment;
    environment.unset("TESSARIL_SOFFICE_PATH");
    environment.set("PATH", (tools / "bin").string());  // no converter: each load ends at once in the fallback
    ScopedConverterRoot root(tools / "root");
    DetailFixture fixture("en-US");
    auto* view = openWord(fixture, "draft.docx", "PK\x03\x04 not really a document");
    ASSERT_TRUE(view);
    // A QPointer turns null when its object is deleted. That tells a view kept through the rename
    // from one destroyed and built again, which the raw pointer could not show.
    QPointer<WordDocumentView> shown(view);
    // At 900 points the outline may be up to 420 wide, so a chosen width of 200 lies inside the
    // bounds and the comparison after the rename is about keeping it, not about clamping. The
    // value is read back instead of assumed.
    view->resize(900, 600);
    view->setOutlineWidth(200);
    const int width = view->outlineWidth();
    auto& shell = fixture.harness.shell();
    // A copy, taken before the rename, because the shell's own value is what the wait below
    // watches for a change.
    const auto before = *shell.detailFileURL();
    bool renamed = false;
    shell.renameCurrentDocument("final.docx", [&](std::exception_ptr error) { renamed = !error; });
    // Both conditions are needed: the callback reports that the rename succeeded, and the changed
    // location shows that the shell has moved on to the new file. An error leaves the flag false
    // and the wait runs out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return renamed && shell.detailFileURL() != before; }, kPreviewWait));
    UiHarness::settle();
    ASSERT_FALSE(shown.isNull()) << "the view is kept";
    EXPECT_EQ(view->url(), *shell.detailFileURL());
    EXPECT_EQ(view->outlineWidth(), width);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kPreviewWait));
    EXPECT_TRUE(view->errorMessage().has_value());
    // The second load ends in the fallback as well, so a sheet left over from the first would make
    // two.
    EXPECT_EQ(view->findChildren<OfficeFallbackView*>().size(), 1u) << "the first load's view is gone";
}

// Another document while the first still converts: the first conversion ends at once, nothing of it
// appears, and the new document starts from its loading state.
TEST(WordPreview, AnotherDocumentCancelsTheRunningConversion) {
    TempDir dir("word-switch");
    writeFile(dir / "first.docx", "PK\x03\x04 not really a document");
    writeFile(dir / "second.docx", "PK\x03\x04 not really a document either");
    const auto converter = dir / "bin" / "soffice";
    const auto pids = dir / "converter.pids";
    std::filesystem::create_directories(converter.parent_path());
    // The script looks through its arguments for the PDF export filter, notes its process ID and
    // turns into a two-minute sleep; a call without that filter fails at once. exec keeps the
    // process ID, so the number written down is that of the sleeping process itself and can be
    // used to see whether the conversion is still running.
    writeFile(converter, "#!/bin/sh\nfor a; do case \"$a\" in pdf:writer_pdf_Export*) echo $$ >> '" + pids.string() +
                             "'; exec sleep 120;; esac; done\nexit 1\n");
    std::filesystem::permissions(converter, std::filesystem::perms::owner_all);
    ScopedEnvironment environment;
    environment.set("TESSARIL_SOFFICE_PATH", converter.string());
    ScopedConverterRoot root(dir / "root");
    UiHarness harness({.language = "zh-Hans-CN"});
    // Lists the conversions started so far, in order of their start. A file that does not exist
    // yet simply gives an empty list, so this can be polled from the beginning.
    const auto started = [&] {
        std::vector<pid_t> found;
        std::ifstream in(pids);
        for (long pid = 0; in >> pid;) found.push_back(static_cast<pid_t>(pid));
        return found;
    };
    PreviewHost host;
    auto* view = host.hold(new WordDocumentView(nullptr, dir / "first.docx", "", ui::previews::WordDocumentSource::word, nullptr));
    ASSERT_TRUE(QTest::qWaitFor([&] { return started().size() == 1; }, kConversionWait));
    const pid_t first = started()[0];
    view->showFile(dir / "second.docx", "");
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended
    // but has not been collected by its parent still answers, so success also means that it was
    // reaped. The limit of 20 seconds is well below the 120 of the sleep, so the process cannot
    // pass by finishing on its own.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(first, 0) != 0; }, 20'000)) << "the first conversion still runs";
    // The second start shows that the new file is really being converted. It then sleeps as well,
    // which holds the view in its loading state for the checks that follow.
    ASSERT_TRUE(QTest::qWaitFor([&] { return started().size() == 2; }, kConversionWait));
    UiHarness::settle();
    EXPECT_TRUE(view->isLoading());
    EXPECT_FALSE(view->errorMessage());
    EXPECT_FALSE(view->pdfView());
    EXPECT_TRUE(view->findChildren<OfficeFallbackView*>().isEmpty());
    const auto progress = view->findChildren<QWidget*>("preview.progress");
    // Exactly one indicator: the first load's must not remain beside the second's.
    ASSERT_EQ(progress.size(), 1);
    EXPECT_EQ(progress[0]->accessibleName(), QStringLiteral("正在载入 Word 文档…"));
    const pid_t second = started()[1];
    // Destroying the view during a conversion has to end the converter just as switching documents
    // does.
    delete view;
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(second, 0) != 0; }, 20'000));
    // Work still on the global pool finishes before the temporary folder and the environment of
    // this test are taken down.
    QThreadPool::globalInstance()->waitForDone();
}

// A converted PDF that poppler opens but the PDF view's reader refuses is a failed conversion like any other:
// the file's own picture is looked for first, and shown with the system-preview notice where there is one.
TEST(WordPreview, AConvertedPDFThePDFViewCannotReadFallsBackLikeAFailedConversion) {
    TempDir dir("word-unreadable-pdf");
    const auto converter = standInConverter(dir.path(), "pdf:writer_pdf_Export", pdfOnlyPopplerReads());
    // This file is no zip archive, so no picture can be found in it and the plain failure message
    // is expected. The second file is an archive that carries just a thumbnail.
    writeFile(dir / "plain.docx", "PK\x03\x04 not really a document");
    QImage thumbnail(200, 140, QImage::Format_RGB32);
    thumbnail.fill(QColor(40, 160, 90));
    ASSERT_TRUE(writeZip(dir / "pictured.docx", {{"docProps/thumbnail.jpeg", encodedImage(thumbnail, "JPEG")}}));
    ScopedEnvironment environment;
    environment.set("TESSARIL_SOFFICE_PATH", converter.string());
    ScopedConverterRoot root(dir / "root");
    UiHarness harness({.language = "zh-Hans-CN"});
    struct Case {
        std::string file;
        bool picture;
        QString message;
    };
    for (const Case& c : {Case{"plain.docx", false, QStringLiteral("文档未能转换成可阅读的 PDF。原文件没有被修改，可用默认应用打开。")},
                          Case{"pictured.docx", true, QStringLiteral("使用系统预览；若内容无法显示，请用默认应用打开。")}}) {
        SCOPED_TRACE(c.file);
        PreviewHost host;
        auto* view = host.hold(new WordDocumentView(nullptr, dir / c.file, "", ui::previews::WordDocumentSource::word, nullptr));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait));
        EXPECT_FALSE(view->pdfView());
        EXPECT_EQ(view->errorMessage(), std::optional<QString>(c.message));
        auto* fallback = findIn<OfficeFallbackView>(view, "office.fallback");
        ASSERT_TRUE(fallback && fallback->isVisible());
        EXPECT_EQ(fallback->message(), c.message);
        auto* picture = findIn<ui::previews::ContentPreviewView>(fallback, "preview.content");
        // The content view has to be present in the pictured case and absent in the other; the
        // checks inside the branch then rely on it.
        ASSERT_EQ(picture != nullptr, c.picture);
        if (picture) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !picture->isLoading(); }, kPreviewWait));
            // The size identifies the picture as the packed thumbnail of 200 × 140. Colours are
            // left out of it, since JPEG does not promise to return them exactly.
            EXPECT_EQ(picture->picture().size(), thumbnail.size());
        }
        QThreadPool::globalInstance()->waitForDone();
    }
}

// A user zoom of the Word PDF (Ctrl and the wheel, the way a touchpad pinch reaches the PDF view) stays within
// 0.5 … 4 and the PDF is shown at that zoom; "适应窗口" goes back to the fit zoom, which then follows the
// window's width again.
TEST(WordPreview, TheWordPDFsZoomStaysInItsRangeAndFitFollowsTheWindowAgain) {
    TempDir dir("word-zoom");
    const auto converter = standInConverter(dir.path(), "pdf:writer_pdf_Export", onePagePDF(400, 500));
    writeFile(dir / "zoom.docx", "PK\x03\x04 not really a document");
    ScopedEnvironment environment;
    environment.set("TESSARIL_SOFFICE_PATH", converter.string());
    ScopedConverterRoot root(dir / "root");
    UiHarness harness({.language = "zh-Hans-CN"});
    PreviewHost host({900, 600});
    auto* view = host.hold(new WordDocumentView(nullptr, dir / "zoom.docx", "", ui::previews::WordDocumentSource::word, nullptr));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait));
    auto* pdf = view->pdfView();
    ASSERT_TRUE(pdf) << view->errorMessage().value_or("").toStdString();
    // The page is 400 points wide; with no outline the PDF has the whole width once the outline was looked for.
    const auto fit = [&](int width) { return (width - 48) / 400.0 * 0.9; };
    // With a width of 900 the fit is (900 - 48) / 400 * 0.9 = 1.917. The value settles only after
    // the outline has been looked for, because a sidebar would take part of the width, so
    // readiness and zoom are waited for together.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->bodyReady() && std::abs(view->zoom() - fit(900)) < 1e-9; }, kPreviewWait));
    EXPECT_NEAR(pdf->scaleFactor(), fit(900), 1e-6);
    struct Case {
        int notches;  // away from the user: zoom in
        double zoom;
    };
    for (const Case& c : {Case{30, 4.0}, Case{-40, 0.5}}) {
        // 120 is Qt's delta for one notch of an ordinary wheel, and its sign gives the direction.
        for (int i = 0; i < std::abs(c.notches); ++i) ctrlWheel(pdf->viewport(), c.notches > 0 ? 120 : -120);
        // The runs follow one another: 30 notches in from 1.917 must stop at exactly 4, and 40 out
        // from there at exactly 0.5. The scale of the PDF view is compared too, so the range has
        // to hold for what is drawn and not only for the number reported.
        EXPECT_DOUBLE_EQ(view->zoom(), c.zoom) << c.notches;
        EXPECT_NEAR(pdf->scaleFactor(), c.zoom, 1e-6) << c.notches;
    }
    UiHarness::click(findIn(view, "word.fit"));
    EXPECT_DOUBLE_EQ(view->zoom(), fit(900));
    EXPECT_NEAR(pdf->scaleFactor(), fit(900), 1e-6);
    for (const int width : {600, 1200}) {
        // After the fit button the zoom is tied to the width again: 600 gives 552 / 400 * 0.9 =
        // 1.242 and 1200 gives 2.592. A zoom still held by the user would stay where it was. No
        // wait follows, so the new zoom has to be set during the resize.
        view->resize(width, 600);
        EXPECT_NEAR(view->zoom(), fit(width), 1e-9) << width;
        EXPECT_NEAR(pdf->scaleFactor(), fit(width), 1e-6) << width;
    }
    QThreadPool::globalInstance()->waitForDone();
}

// A package with a preview picture and no PDF takes a third way besides pages and the fallback
// sheet: the picture itself, with its own zoom, scrolling and pinch. The zoom checks form one
// chain, each starting from the value the previous one left, so an added or reordered step changes
// the numbers expected after it.
TEST(WordPreview, APagesPackageWithOnlyItsPreviewPictureShowsItZoomable) {
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(QColor(40, 160, 90));
    TempDir dir("pages-preview");
    ASSERT_TRUE(writeZip(dir / "package.pages", {{"preview.jpg", encodedImage(picture, "JPEG")}, {"Index/Document.iwa", "x"}}));
    const std::string package = bytesOf(dir / "package.pages");
    for (const std::string language : {"en-US", "zh-Hans-CN"}) {
        DetailFixture fixture(language);
        auto* view = openWord(fixture, "Brochure 宣传册.pages", package);
        ASSERT_TRUE(view);
        EXPECT_FALSE(view->pdfView());
        // The error message is set although something is shown: it carries the notice that this is
        // the system's preview. previewText gives the wording for the language of the current
        // pass, so one line serves both.
        EXPECT_EQ(view->errorMessage(), std::optional<QString>(ui::previews::previewText("使用系统预览；若内容无法显示，请用默认应用打开。")));
        EXPECT_FALSE(findIn(view, "office.fallback"));
        auto* preview = view->systemPreview();
        ASSERT_TRUE(preview && preview->isVisible());
        EXPECT_EQ(preview->picture().size(), QSize(400, 300));
        // Fitted at first, nothing to scroll; no page count in the toolbar.
        EXPECT_DOUBLE_EQ(view->zoom(), 1.0);
        // For a picture, zoom 1 means fitted to the viewport, whatever its size. The PDF side
        // differs: there the fit is a number of its own, such as 1.917 in the zoom test.
        EXPECT_EQ(preview->horizontalScrollBar()->maximum(), 0);
        EXPECT_FALSE(findIn(view, "word.pageIndicator")->isVisible());
        EXPECT_TRUE(QRectF(preview->viewport()->rect()).contains(preview->pictureRect()));
        // The outline can be shown, and says there is none.
        EXPECT_FALSE(view->sidebarShown());
        auto* toggle = findIn<QAbstractButton>(view, "word.toggleOutline");
        ASSERT_TRUE(toggle && toggle->isEnabled());
        UiHarness::click(toggle);
        EXPECT_TRUE(view->sidebarShown());
        auto* outline = findIn<QListWidget>(view, "word.outline");
        // The header, the notice and the padding below them; the sidebar slides in before the picture is taken.
        ASSERT_TRUE(outline && outline->isVisible() && outline->count() == 3);
        EXPECT_EQ(outline->item(1)->text(), ui::previews::previewText("没有可显示的大纲"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return outline->x() == 0 && !outline->graphicsEffect(); }, kPreviewWait));
        fixture.harness.grab("previews", "pages-system-preview-" + language);
        // Measured after the sidebar has come to rest, since it narrows the viewport and with it
        // the fitted size. The widths after zooming are compared with this rectangle.
        const QRectF fitted = preview->pictureRect();
        EXPECT_TRUE(QRectF(preview->viewport()->rect()).contains(fitted));
        // The zoom row's step, then pinches relative to where each started, within 0.5 … 4.
        UiHarness::click(findIn(view, "word.zoomIn"));
        EXPECT_DOUBLE_EQ(view->zoom(), 1.25);
        EXPECT_DOUBLE_EQ(preview->zoom(), 1.25);
        EXPECT_NEAR(preview->pictureRect().width(), fitted.width() * 1.25, 1.0);
        EXPECT_GT(preview->horizontalScrollBar()->maximum(), 0);
        // Each click adds 0.25 and does not multiply: 1.25, 1.5, 1.75, 2.0.
        for (int i = 0; i < 3; ++i) UiHarness::click(findIn(view, "word.zoomIn"));
        EXPECT_DOUBLE_EQ(view->zoom(), 2.0);
        struct Case {
            std::vector<double> steps;
            double expected;
        };
        // The first pinch starts at 2.0 and grows by far more than a factor of two, so it stops at
        // 4. The second halves that to 2.0. The third would leave a tenth of it, 0.2, and stops at
        // 0.5.
        for (const Case& pinchCase : {Case{{0.5, 1.0}, 4.0}, Case{{-0.5}, 2.0}, Case{{-0.9}, 0.5}}) {
            pinch(preview->viewport(), Qt::BeginNativeGesture);
            for (double step : pinchCase.steps) pinch(preview->viewport(), Qt::ZoomNativeGesture, step);
            pinch(preview->viewport(), Qt::EndNativeGesture);
            EXPECT_DOUBLE_EQ(view->zoom(), pinchCase.expected);
        }
        // Ctrl and the wheel step like the row; the wheel alone only scrolls.
        ctrlWheel(preview->viewport(), 120);
        // One notch adds 0.25 to the 0.5 left by the last pinch. The result is still below 1, so
        // the picture is smaller than its viewport and the scroll range is empty.
        EXPECT_DOUBLE_EQ(view->zoom(), 0.75);
        EXPECT_EQ(preview->horizontalScrollBar()->maximum(), 0);
        UiHarness::click(findIn(view, "word.fit"));
        EXPECT_DOUBLE_EQ(view->zoom(), 1.0);
        fixture.harness.setAppearance(ui::ThemeAppearance::dark);
        fixture.harness.grab("previews", "pages-system-preview-" + language + "-dark");
    }
}

// A three-page PDF whose outline is written object by object. Each outline item: its title, its depth below
// the root, and its target: "/Dest [...]", "/A << ... >>" or nothing. Pages are objects 3, 4 and 5.
std::string pdfWithOutline(const std::vector<std::tuple<std::string, int, std::string>>& items) {
    // A PDF object's number is its position in this vector plus one, so the order of the push_back
    // calls fixes each reference: 1 is the catalog, 2 the page tree, 3 to 5 the pages, 6 the
    // outline root and 7 onwards the items. An object inserted earlier would shift all of these.
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R /Outlines 6 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>"};
    for (int page = 0; page < 3; ++page) objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>");
    // Outline items are objects 7 onwards; the parent of an item is the nearest earlier item one level up.
    const int first = 7;
    const int count = static_cast<int>(items.size());
    // Starts with the outline root as parent, which stays right for items of depth 0, as no item
    // lies one level above them.
    std::vector<int> parent(count, 6);
    for (int i = 0; i < count; ++i)
        for (int j = i - 1; j >= 0; --j)
            if (std::get<1>(items[j]) == std::get<1>(items[i]) - 1) {
                // The first match going backwards wins. In the outline test below, "Under blank"
                // is item 2 at depth 1; item 1, the blank title, has depth 0, so the parent
                // becomes object 7 + 1 = 8.
                parent[i] = first + j;
                break;
            }
    // Direct children of an object in the order of the items. It reads the parent table, so that
    // has to be filled before the first call.
    auto children = [&](int object) {
        std::vector<int> list;
        for (int i = 0; i < count; ++i)
            if (parent[i] == object) list.push_back(first + i);
        return list;
    };
    // The entries that point from a node to its first and last child. A node without children gets
    // an empty string, so leaves carry none of these keys.
    auto links = [&](int object) {
        const auto list = children(object);
        if (list.empty()) return std::string();
        return " /First " + std::to_string(list.front()) + " 0 R /Last " + std::to_string(list.back()) + " 0 R /Count " +
               std::to_string(list.size());
    };
    // Has to be added before the first item to become object 6, the number the catalog and the
    // parent table already use.
    objects.push_back("<< /Type /Outlines" + links(6) + " >>");
    for (int i = 0; i < count; ++i) {
        const int object = first + i;
        const auto siblings = children(parent[i]);
        const auto at = std::find(siblings.begin(), siblings.end(), object) - siblings.begin();
        // The title goes into a PDF literal string as it is, so it must not contain a backslash or
        // an unbalanced parenthesis.
        std::string entry = "<< /Title (" + std::get<0>(items[i]) + ") /Parent " + std::to_string(parent[i]) + " 0 R";
        // Siblings are linked in both directions, with no /Prev on the first and no /Next on the
        // last, which is how a reader recognises the ends of a level.
        if (at > 0) entry += " /Prev " + std::to_string(siblings[at - 1]) + " 0 R";
        if (at + 1 < static_cast<long>(siblings.size())) entry += " /Next " + std::to_string(siblings[at + 1]) + " 0 R";
        entry += links(object) + " " + std::get<2>(items[i]) + " >>";
        objects.push_back(entry);
    }
    return pdfFromObjects(objects);
}

// The outline as the sidebar lists it: blank or page-less items, and go-tos into another file, are left out but
// their children keep their own depth, a go-to action stands for a missing destination, rows are indented by depth up to 8 levels, two
// headings of one title are two rows of which only the clicked one is highlighted, and the divider stops at
// 150 points, at 420 or at the view's width less 340.
TEST(WordPreview, TheOutlineListsItsHeadingsIndentedAndTheDividerStopsAtItsBounds) {
    // Twenty items go in, ten here and ten from the loop, and seventeen rows come out. The blank
    // title, the item without a target and the one pointing to another file are dropped, while the
    // child below each of them stays at depth 1 and does not move up.
    std::vector<std::tuple<std::string, int, std::string>> items{
        {"Intro", 0, "/Dest [3 0 R /XYZ 0 300 0]"},
        {"   ", 0, "/Dest [4 0 R /Fit]"},
        {"Under blank", 1, "/Dest [4 0 R /Fit]"},
        {"No page", 0, ""},
        {"Under pageless", 1, "/Dest [3 0 R /Fit]"},
        {"Action only", 0, "/A << /S /GoTo /D [5 0 R /Fit] >>"},
        {"Same", 0, "/Dest [3 0 R /Fit]"},
        {"Same", 0, "/Dest [4 0 R /Fit]"},
        {"In another file", 0, "/A << /S /GoToR /F (other.pdf) /D [0 /Fit] >>"},
        {"Under remote", 1, "/Dest [5 0 R /Fit]"},
    };
    // Each level hangs below the one before it. Ten of them reach depth 9, so both 8 and 9 are
    // present to show where the indentation stops growing.
    for (int level = 0; level < 10; ++level) items.emplace_back("Level " + std::to_string(level), level, "/Dest [5 0 R /Fit]");
    struct Row {
        std::string title;
        int depth;
        int pageIndex;
    };
    std::vector<Row> expected{{"Intro", 0, 0},       {"Under blank", 1, 1}, {"Under pageless", 1, 0},
                              {"Action only", 0, 2}, {"Same", 0, 0},        {"Same", 0, 1}, {"Under remote", 1, 2}};
    for (int level = 0; level < 10; ++level) expected.push_back({"Level " + std::to_string(level), level, 2});
    TempDir dir("word-outline-cases");
    ASSERT_TRUE(writeZip(dir / "package.pages", {{"QuickLook/Preview.pdf", pdfWithOutline(items)}, {"Index/Document.iwa", "x"}}));
    DetailFixture fixture("zh-Hans-CN");
    auto* view = openWord(fixture, "Outline.pages", bytesOf(dir / "package.pages"));
    ASSERT_TRUE(view && view->pdfView());
    ASSERT_EQ(view->outline().size(), expected.size());
    auto* list = findIn<QListWidget>(view, "word.outline");
    ASSERT_TRUE(list && list->isVisible());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& entry = view->outline()[i];
        SCOPED_TRACE(expected[i].title + " #" + std::to_string(i));
        // Identifiers number the rows that were kept, without gaps for dropped items, so an
        // entry's id is also its index in the outline.
        EXPECT_EQ(entry.id, static_cast<int>(i));
        EXPECT_EQ(entry.title, expected[i].title);
        EXPECT_EQ(entry.depth, expected[i].depth);
        EXPECT_EQ(entry.pageIndex, expected[i].pageIndex);
        // The header row comes first; the label padding grows 16 points a level up to level 8.
        QListWidgetItem* row = list->item(static_cast<int>(i) + 1);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->text().toStdString(), expected[i].title);
        // Depth 0 gives 14, depth 1 gives 30, and both depth 8 and depth 9 give 8 * 16 + 14 = 142.
        EXPECT_EQ(row->data(Qt::UserRole + 1).toInt(), std::min(expected[i].depth, 8) * 16 + 14);
    }
    EXPECT_EQ(list->item(static_cast<int>(expected.size()))->data(Qt::UserRole + 1).toInt(), 142);

    // Two headings of one title: clicking the second highlights it alone, in the accent colour.
    QListWidgetItem* firstSame = list->item(5);
    // The two rows are outline entries 4 and 5, moved down by one for the header row. They point
    // to different pages, so neither title nor position alone could stand for the other.
    QListWidgetItem* secondSame = list->item(6);
    // The row has to lie inside the visible part of the list for a click at its centre to hit it.
    list->scrollToItem(secondSame);
    UiHarness::settle();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(secondSame).center());
    EXPECT_EQ(view->selectedOutlineID(), std::optional<int>(5));
    list->viewport()->repaint();
    const QImage picture = list->viewport()->grab().toImage();
    const QColor accent = ui::palette::accent();
    // Counts the pixels of a row that are close to the accent colour. The item's rectangle is in
    // logical points and the picture in device pixels, so the edges are multiplied by the pixel
    // ratio. A tolerance below 16 per channel admits slightly blended edges of letters.
    auto accentPixels = [&](QListWidgetItem* row) {
        const QRect rect = list->visualItemRect(row);
        const double ratio = picture.devicePixelRatio();
        int found = 0;
        for (int y = static_cast<int>(rect.top() * ratio); y < static_cast<int>(rect.bottom() * ratio); ++y)
            for (int x = static_cast<int>(rect.left() * ratio); x < static_cast<int>(rect.right() * ratio); ++x) {
                const QColor pixel = picture.pixelColor(x, y);
                if (std::abs(pixel.red() - accent.red()) < 16 && std::abs(pixel.green() - accent.green()) < 16 &&
                    std::abs(pixel.blue() - accent.blue()) < 16)
                    ++found;
            }
        return found;
    };
    EXPECT_GT(accentPixels(secondSame), 0);
    EXPECT_EQ(accentPixels(firstSame), 0);

    // The divider, dragged far out either way, at two window widths.
    auto* divider = findIn(view, "word.outlineDivider");
    ASSERT_TRUE(divider);
    // Its hairline is the system separator colour over what lies beside it, in either appearance.
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        SCOPED_TRACE(appearance == ui::ThemeAppearance::dark ? "dark" : "light");
        fixture.harness.setAppearance(appearance);
        const QImage drawn = view->grab().toImage();
        const double ratio = drawn.devicePixelRatio();
        const QPoint middle = divider->mapTo(view, QPoint(divider->width() / 2, divider->height() / 2));
        // Three points to the right of the middle lies clear of the line and gives the colour on
        // which it is drawn.
        const QColor ground = drawn.pixelColor(int((middle.x() + 3) * ratio), int(middle.y() * ratio));
        const QColor line = drawn.pixelColor(int(middle.x() * ratio), int(middle.y() * ratio));
        const QColor top = ui::palette::separatorColor(appearance);
        const double a = top.alphaF();
        // Ordinary blending of a translucent colour: the line's share is its alpha and the
        // background keeps the rest. Black at alpha 0.1 over white, for example, gives 0.9 per
        // channel. The allowed sum of 3 leaves each of the three channels about one step of
        // rounding.
        const QColor expected = QColor::fromRgbF(static_cast<float>(top.redF() * a + ground.redF() * (1 - a)),
                                                 static_cast<float>(top.greenF() * a + ground.greenF() * (1 - a)),
                                                 static_cast<float>(top.blueF() * a + ground.blueF() * (1 - a)));
        EXPECT_LE(std::abs(line.red() - expected.red()) + std::abs(line.green() - expected.green()) +
                      std::abs(line.blue() - expected.blue()), 3)
            << line.name().toStdString() << " " << expected.name().toStdString();
    }
    fixture.harness.setAppearance(ui::ThemeAppearance::light);
    // Sends a press, one move and a release straight to the divider. The local position stays the
    // same in all three and only the global one changes, as when a divider keeps up with the
    // pointer; the width therefore has to be worked out from global positions. A move names no
    // button of its own but reports the left one as held, which is how Qt describes a drag.
    auto drag = [&](int by) {
        const QPointF from = divider->mapToGlobal(QPointF(divider->width() / 2.0, divider->height() / 2.0));
        const QPointF local(divider->width() / 2.0, divider->height() / 2.0);
        QMouseEvent press(QEvent::MouseButtonPress, local, from, Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(divider, &press);
        QMouseEvent move(QEvent::MouseMove, local, from + QPointF(by, 0), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(divider, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, local, from + QPointF(by, 0), Qt::LeftButton, Qt::NoButton, {});
        QApplication::sendEvent(divider, &release);
        UiHarness::settle();
    };
    // View widths where 420, the width less 340 (260) and 150 are the bound on the right.
    QWidget* window = view->window();
    // The room the window needs around the view. Adding it to the wanted width gives the view
    // exactly that width, which the assertion after the resize confirms.
    const int besides = window->width() - view->width();
    for (const int wanted : {1200, 600, 400}) {
        window->resize(wanted + besides, window->height());
        UiHarness::settle();
        const int width = view->width();
        ASSERT_EQ(width, wanted);
        SCOPED_TRACE("view width " + std::to_string(width));
        drag(-2000);
        EXPECT_EQ(view->outlineWidth(), 150);
        drag(2000);
        // At 1200 the smaller of 420 and 860 is 420. At 600 it is 260. At 400 it is only 60, so
        // the minimum of 150 wins and both drags end at the same width.
        EXPECT_EQ(view->outlineWidth(), std::max(std::min(420, width - 340), 150));
        EXPECT_EQ(list->width(), view->outlineWidth());
    }
    // Once a drag has begun, a move back to within 2 points of where it started still counts.
    window->resize(1200 + besides, window->height());
    UiHarness::settle();
    drag(-2000);
    ASSERT_EQ(view->outlineWidth(), 150);
    {
        const QPointF local(divider->width() / 2.0, divider->height() / 2.0);
        const QPointF from = divider->mapToGlobal(local);
        QMouseEvent press(QEvent::MouseButtonPress, local, from, Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(divider, &press);
        // Both moves are measured from the press, not from each other: the width goes from 150 to
        // 210 and then to 151. A threshold applied to each move would ignore the last one and
        // leave 210.
        for (const double by : {60.0, 1.0}) {
            QMouseEvent move(QEvent::MouseMove, local, from + QPointF(by, 0), Qt::NoButton, Qt::LeftButton, {});
            QApplication::sendEvent(divider, &move);
        }
        QMouseEvent release(QEvent::MouseButtonRelease, local, from + QPointF(1, 0), Qt::LeftButton, Qt::NoButton, {});
        QApplication::sendEvent(divider, &release);
        UiHarness::settle();
        EXPECT_EQ(view->outlineWidth(), 151);
    }

    // Another document in the same view: its outline and the highlighted heading go at once; the chosen width stays.
    const auto plain = dir / "Preview.pdf";
    {
        QPdfWriter writer(QString::fromStdString(plain.string()));
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("Only page"));
    }
    ASSERT_TRUE(writeZip(dir / "plain.pages", {{"QuickLook/Preview.pdf", bytesOf(plain)}, {"Index/Document.iwa", "x"}}));
    // Makes sure that a heading is still selected, so that its absence after the switch proves
    // something.
    ASSERT_TRUE(view->selectedOutlineID());
    view->showFile(dir / "plain.pages", "");
    // Checked before the new file has loaded: the old outline and selection must not remain beside
    // a document they do not belong to. The same checks after loading show that nothing brings
    // them back.
    EXPECT_TRUE(view->outline().empty());
    EXPECT_EQ(view->selectedOutlineID(), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait));
    ASSERT_TRUE(view->pdfView());
    EXPECT_TRUE(view->outline().empty());
    EXPECT_EQ(view->selectedOutlineID(), std::nullopt);
    EXPECT_FALSE(view->sidebarShown());
    EXPECT_EQ(view->outlineWidth(), 151);
}

// A Pages document's outline is read before its PDF shows: the PDF view appears beside the outline it has.
TEST(WordPreview, APagesDocumentsOutlineIsThereWhenItsPagesShow) {
    TempDir dir("pages-outline");
    const auto source = dir / "headings.fodt";
    { std::ofstream(source) << kHeadingsText; }
    const auto soffice = extraction::locateSofficeExecutable();
    ASSERT_TRUE(soffice) << "the office converter is needed";
    // Converted straight to PDF this time, because a Pages package carries its preview as a
    // finished PDF and no conversion takes place when the view opens.
    const auto converted = extraction::convertWithOffice(*soffice, source, "pdf:writer_pdf_Export", "pdf", "pages-test-", false, {});
    ASSERT_TRUE(converted.output);
    ASSERT_TRUE(writeZip(dir / "package.pages", {{"QuickLook/Preview.pdf", *converted.output}, {"Index/Document.iwa", "x"}}));
    // Notes the size of the outline and the state of the sidebar at the moment the PDF view is
    // first shown. A check after openWord could not tell whether the outline came before the pages
    // or just after them. Later show events are ignored once a value is held, and returning false
    // lets each event go on to its receiver.
    struct ShownWith final : QObject {
        std::optional<std::pair<std::size_t, bool>> outlineAndSidebar;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Show && watched->objectName() == QStringLiteral("word.pdf") && !outlineAndSidebar)
                if (auto* view = qobject_cast<WordDocumentView*>(watched->parent()))
                    outlineAndSidebar = std::pair(view->outline().size(), view->sidebarShown());
            return false;
        }
    } shownWith;
    // A filter on the application sees the events of widgets that do not exist yet, which is
    // needed because the PDF view is created during openWord. It is removed as soon as that
    // returns.
    qApp->installEventFilter(&shownWith);
    DetailFixture fixture("en-US");
    auto* view = openWord(fixture, "Headings.pages", bytesOf(dir / "package.pages"));
    qApp->removeEventFilter(&shownWith);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->pdfView());
    // An empty value would mean that no show event of the PDF view was seen, in which case the
    // checks below would have nothing to examine.
    ASSERT_TRUE(shownWith.outlineAndSidebar);
    EXPECT_EQ(shownWith.outlineAndSidebar->first, 3u);
    EXPECT_TRUE(shownWith.outlineAndSidebar->second);
    EXPECT_EQ(view->outline().size(), 3u);
}

// Follows the embedded PDF from the package to the copy the view reads, then opens the same
// content a second time under another name to observe the sidebar before its body is ready. The
// last part calls the two extraction functions directly with input they must refuse.
TEST(WordPreview, APagesPackageCarryingItsOwnPDFShowsItsPages) {
    TempDir dir("pages-pdf");
    const auto pdf = dir / "Preview.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("First"));
        writer.newPage();
        painter.drawText(QPointF(100, 100), QStringLiteral("Second"));
    }
    ASSERT_TRUE(writeZip(dir / "package.pages", {{"QuickLook/Preview.pdf", bytesOf(pdf)}, {"Index/Document.iwa", "x"}}));
    DetailFixture fixture("en-US");
    auto* view = openWord(fixture, "Report.pages", bytesOf(dir / "package.pages"));
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->pdfView());
    EXPECT_EQ(view->pdfView()->pageCount(), 2);
    EXPECT_FALSE(view->systemPreview());
    // Kept under the document's content hash.
    const auto cached = std::filesystem::path(view->pdfView()->filePath().toStdString());
    // The view reads a copy in this folder, named by 64 characters and not after the document, and
    // its bytes are exactly those that were packed.
    EXPECT_EQ(cached.parent_path().filename(), "PagesSystemPDFPreviews");
    EXPECT_EQ(cached.stem().string().size(), 64u);
    EXPECT_EQ(bytesOf(cached), bytesOf(pdf));
    // Without an outline the sidebar says so, but only once the PDF view has reported its document.
    const auto saysNoOutline = [](WordDocumentView* shown) {
        auto* list = findIn<QListWidget>(shown, "word.outline");
        if (!list) return false;
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->text() == ui::previews::previewText("没有可显示的大纲")) return true;
        return false;
    };
    EXPECT_TRUE(saysNoOutline(view));
    // Opened without openWord, which would return only after the load had ended. The moment of
    // interest lies between the PDF view's creation and the report that its body is ready.
    QWidget* again = fixture.open(fixture.importFile("Report again.pages", bytesOf(dir / "package.pages")));
    ASSERT_TRUE(again);
    auto* second = findIn<WordDocumentView>(again, "word.document");
    ASSERT_TRUE(second);
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->pdfView() != nullptr; }, kConversionWait));
    // Comparing the two states with each other holds whichever side of the change the test happens
    // to meet: the notice must be there exactly when the body is ready.
    EXPECT_EQ(saysNoOutline(second), second->bodyReady());
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->bodyReady(); }, kPreviewWait));
    EXPECT_TRUE(saysNoOutline(second));
    // A document that cannot be read fails as a missing file, before any conversion.
    try {
        ui::previews::pagesPreviewPDF(dir / "missing.pages");
        // Reached only when nothing was thrown. An exception of another type is not caught below
        // and fails the test as well.
        ADD_FAILURE() << "a missing document was converted";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    // A package without a PDF of its own has none to give.
    EXPECT_THROW(ui::previews::pagesEmbeddedPDF(dir / "Preview.pdf"), extraction::WordPDFPreviewConverter::Failure);
}

// A PDF of no pages is a failed conversion. A stored reading page past the last page opens on the last one. A
// narrow window keeps the outline 150 points wide.
TEST(WordPreview, AnEmptyPDFFallsBackAndAStoredPagePastTheEndOpensOnTheLast) {
    TempDir dir("pages-edges");
    std::filesystem::create_directories(dir / "bin");
    ScopedEnvironment environment;
    environment.unset("TESSARIL_SOFFICE_PATH");
    environment.set("PATH", (dir / "bin").string());  // no converter: the package's own PDF is read
    ScopedConverterRoot root(dir / "root");
    // A well-formed PDF whose page tree holds no page.
    const std::string body1 = "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    // The reference table below depends on the exact length of these strings. The header takes 9
    // bytes and the first object 49, so the objects start at offsets 9 and 58 and the table at
    // 110. The offsets are computed from the sizes, so the strings can change without breaking the
    // file.
    const std::string body2 = "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
    const std::string head = "%PDF-1.4\n";
    char xref[200];
    // Each entry of the table has to be exactly 20 bytes long: ten digits, five digits, a letter,
    // the spaces, and a space with a newline at the end. The space before each newline is part of
    // that length. The whole text is about 70 bytes and fits the buffer easily.
    std::snprintf(xref, sizeof xref, "xref\n0 3\n0000000000 65535 f \n%010zu 00000 n \n%010zu 00000 n \n", head.size(),
                  head.size() + body1.size());
    const std::string empty = head + body1 + body2 + xref + "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" +
                              std::to_string(head.size() + body1.size() + body2.size()) + "\n%%EOF\n";
    ASSERT_TRUE(writeZip(dir / "empty.pages", {{"QuickLook/Preview.pdf", empty}, {"Index/Document.iwa", "x"}}));
    DetailFixture fixture("zh-Hans-CN");
    auto* view = openWord(fixture, "Empty.pages", bytesOf(dir / "empty.pages"));
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->pdfView());
    EXPECT_FALSE(view->systemPreview());
    auto* fallback = findIn<OfficeFallbackView>(view, "office.fallback");
    ASSERT_TRUE(fallback && fallback->isVisible());
    EXPECT_EQ(view->errorMessage(),
              std::optional<QString>(ui::previews::previewText("文档未能转换成可阅读的 PDF。原文件没有被修改，可用默认应用打开。")));

    const auto pdf = dir / "Preview.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        QPainter painter(&writer);
        for (int page = 0; page < 3; ++page) {
            // The writer begins with a page already open, so a new one is added only from the
            // second round on. Otherwise the file would have an extra page and the last index
            // would not be 2.
            if (page > 0) writer.newPage();
            painter.drawText(QPointF(100, 100), QString::number(page + 1));
        }
    }
    ASSERT_TRUE(writeZip(dir / "three.pages", {{"QuickLook/Preview.pdf", bytesOf(pdf)}, {"Index/Document.iwa", "x"}}));
    // Import and opening are separate steps here, because the stored progress needs the item's
    // identifier and has to be in place before the view reads it.
    const auto item = fixture.importFile("Three.pages", bytesOf(dir / "three.pages"));
    auto& shell = fixture.harness.shell();
    auto progress = shell.readingProgress();
    // Claims page index 7 of 9 for a document of three pages. The content version is the item's
    // own, so the entry counts as belonging to this content.
    progress[item.id] = DocumentReadingProgress{item.contentVersion, 7, 9};
    shell.readingProgress = progress;
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* three = findIn<WordDocumentView>(detail, "word.document");
    ASSERT_TRUE(three && QTest::qWaitFor([&] { return !three->isLoading(); }, kConversionWait));
    ASSERT_TRUE(three->pdfView());
    // Index 7 is brought down to 2, the last page. The stored progress has to be corrected as
    // well, to page 2 of 3, and not only the view.
    EXPECT_EQ(three->pageIndex(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return three->pdfView()->currentPageIndex() == 2; }, kPreviewWait));
    EXPECT_EQ(shell.readingProgress().at(item.id), (DocumentReadingProgress{item.contentVersion, 2, 3}));

    // The outline shown: whatever the window's width, the sidebar is at least 150 wide and at most the chosen width.
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    UiHarness::click(findIn(three, "word.toggleOutline"));
    ASSERT_TRUE(three->sidebarShown());
    auto* outline = findIn<QListWidget>(three, "word.outline");
    ASSERT_TRUE(outline);
    // The untouched width is 235 and the bound is the view's width less 340, never below 150. So
    // 400 leaves 60 and 489 leaves 149, both raised to 150; 520 gives 180; 575 gives exactly 235;
    // and 900 would allow more but keeps the chosen 235.
    const struct {
        int window, sidebar;
    } widths[] = {{400, 150}, {489, 150}, {520, 180}, {575, 235}, {900, 235}};
    for (const auto& w : widths) {
        three->resize(w.window, 500);
        EXPECT_EQ(outline->width(), w.sidebar) << w.window;
        // The PDF begins one point after the sidebar's right edge at each width, so both are laid
        // out again during the resize itself.
        EXPECT_EQ(three->pdfView()->x(), w.sidebar + 1) << w.window;
    }
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
}

// The toolbar's top line and the rule before the page indicator are the system separator's hairline over the
// chrome, and the page indicator is secondary text, in the appearance shown now.
TEST(WordPreview, TheToolbarDrawsSeparatorHairlinesAndASecondaryPageIndicator) {
    TempDir dir("word-toolbar");
    std::filesystem::create_directories(dir / "bin");
    ScopedEnvironment environment;
    environment.unset("TESSARIL_SOFFICE_PATH");
    environment.set("PATH", (dir / "bin").string());  // no converter: the package's own PDF is shown
    ScopedConverterRoot root(dir / "root");
    const auto pdf = dir / "Preview.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("1"));
    }
    ASSERT_TRUE(writeZip(dir / "one.pages", {{"QuickLook/Preview.pdf", bytesOf(pdf)}, {"Index/Document.iwa", "x"}}));
    DetailFixture fixture("en-US");
    auto* view = openWord(fixture, "One.pages", bytesOf(dir / "one.pages"));
    ASSERT_TRUE(view && view->pdfView());
    auto* toolbar = findIn(view, "word.toolbar");
    auto* rule = findIn(view, "word.toolbar.separator");
    ASSERT_TRUE(toolbar && rule && rule->isVisible());
    // The colour that results when a translucent one is painted over an opaque ground, channel by
    // channel and weighted by alpha.
    const auto over = [](const QColor& top, const QColor& ground) {
        const double a = top.alphaF();
        return QColor::fromRgbF(static_cast<float>(top.redF() * a + ground.redF() * (1 - a)),
                                static_cast<float>(top.greenF() * a + ground.greenF() * (1 - a)),
                                static_cast<float>(top.blueF() * a + ground.blueF() * (1 - a)));
    };
    // Allows one step per channel, enough for the rounding of the blend.
    const auto near = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 && std::abs(a.blue() - b.blue()) <= 1;
    };
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        SCOPED_TRACE(appearance == ui::ThemeAppearance::dark ? "dark" : "light");
        fixture.harness.setAppearance(appearance);
        const QImage drawn = view->grab().toImage();
        const QColor hairline = over(ui::palette::separatorColor(appearance), ui::palette::themeChromeColor(appearance));
        // The toolbar's first row of pixels at the middle of the view. Widget coordinates are used
        // directly as pixel coordinates in the picture, so this holds at a device pixel ratio of
        // 1.
        const QColor top = drawn.pixelColor(view->width() / 2, toolbar->y());
        EXPECT_TRUE(near(top, hairline)) << top.name().toStdString() << " " << hairline.name().toStdString();
        // The rule's geometry is relative to the toolbar, so it is moved by the toolbar's position
        // to match the picture of the whole view.
        const QRect line = rule->geometry().translated(toolbar->pos());
        const QColor beside = drawn.pixelColor(line.center().x(), line.center().y());
        EXPECT_TRUE(near(beside, hairline)) << beside.name().toStdString() << " " << hairline.name().toStdString();
        // The page indicator "1 / 1" is secondary text: its ink never reaches the primary text's contrast.
        auto* indicator = findIn<QLabel>(view, "word.pageIndicator");
        ASSERT_TRUE(indicator && indicator->isVisible());
        const QImage label = indicator->grab().toImage();
        // Each starts at the opposite end of the range, so the first pixel replaces both. The
        // label's own picture only supplies the size; the pixels are taken from the picture of the
        // view, where the text stands on the real chrome.
        int darkest = 255, lightest = 0;
        for (int y = 0; y < label.height(); ++y)
            for (int x = 0; x < label.width(); ++x) {
                const int lightness = drawn.pixelColor(indicator->mapTo(view, QPoint(x, y))).lightness();
                darkest = std::min(darkest, lightness);
                lightest = std::max(lightest, lightness);
            }
        if (appearance == ui::ThemeAppearance::light) {
            // Two limits from either side: the darkest pixel has to be under 200 to show that text
            // was drawn at all, and over 90 because secondary text is paler than primary. In the
            // dark appearance the text is lighter than its ground, so the lightest pixel is
            // bounded instead.
            EXPECT_LT(darkest, 200) << "no text drawn";
            EXPECT_GT(darkest, 90);
        } else {
            EXPECT_GT(lightest, 60) << "no text drawn";
            EXPECT_LT(lightest, 175);
        }
    }
}

// A PDF of one page per size given, each page a different size so that the order can be read back.
std::string pdfOfPages(const std::filesystem::path& path, const std::vector<QPageSize::PageSizeId>& sizes) {
    {
        QPdfWriter writer(QString::fromStdString(path.string()));
        // The first page takes its size when painting begins, so this has to come before the
        // painter. The list must not be empty, since its first element is read here.
        writer.setPageSize(QPageSize(sizes.front()));
        QPainter painter(&writer);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (i > 0) {
                // Set before newPage(), because a new size applies to the page started next and
                // not to the one already open.
                writer.setPageSize(QPageSize(sizes[i]));
                writer.newPage();
            }
            painter.drawText(QPointF(100, 100), QString::number(i + 1));
        }
    }
    return bytesOf(path);
}

// A package whose Quick Look preview is an HTML page of full-width PDF attachments gives those pages in the
// order of the page's images; anything the attachments cannot stand for fails the whole step. The copies
// stay in their cache.
TEST(WordPreview, APagesPreviewMadeOfAttachmentsGivesTheirPagesInOrder) {
    TempDir dir("pages-attachments");
    ScopedEnvironment environment;
    // Keeps the cache inside this test's folder. The count of copies at the end relies on the
    // cache being empty at the start.
    environment.useXdgSandbox(dir.path());
    const std::string a4 = pdfOfPages(dir / "a4.pdf", {QPageSize::A4});
    const std::string a5 = pdfOfPages(dir / "a5.pdf", {QPageSize::A5});
    const std::string letter = pdfOfPages(dir / "letter.pdf", {QPageSize::Letter});
    const std::string twoPages = pdfOfPages(dir / "two.pdf", {QPageSize::A4, QPageSize::A5});
    const auto image = [](const char* name) { return std::string("<p><img src=\"") + name + "\" width=\"100%\"/></p>\n"; };
    // Names the attachments in the order 2, 1, 3, so pages taken in numerical order would come out
    // wrong. The last tag has extra spaces and no closing slash, so both ways of writing an image
    // have to be understood.
    const std::string three = image("Attachment2.pdf") + image("Attachment1.pdf") + "<img  src=\"Attachment3.pdf\"  width=\"100%\">";
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        // Sizes in points in the expected order. They are the only means of telling which
        // attachment became which page.
        std::vector<QSizeF> pages;  // empty: conversionFailed
    };
    const Row rows[] = {
        {"three attachments",
         {{"QuickLook/Preview.html", three}, {"QuickLook/Attachment1.pdf", a4}, {"QuickLook/Attachment2.pdf", a5},
          {"QuickLook/Attachment3.pdf", letter}},
         {QPageSize(QPageSize::A5).sizePoints(), QPageSize(QPageSize::A4).sizePoints(),
          QPageSize(QPageSize::Letter).sizePoints()}},
        {"one more image of another kind",
         {{"QuickLook/Preview.html", three + "<img src=\"logo.png\">"}, {"QuickLook/Attachment1.pdf", a4},
          {"QuickLook/Attachment2.pdf", a5}, {"QuickLook/Attachment3.pdf", letter}},
         {}},
        {"an attachment of two pages",
         {{"QuickLook/Preview.html", image("Attachment1.pdf") + image("Attachment2.pdf")},
          {"QuickLook/Attachment1.pdf", a4}, {"QuickLook/Attachment2.pdf", twoPages}},
         {}},
        {"a missing attachment", {{"QuickLook/Preview.html", image("Attachment1.pdf")}}, {}},
        {"an attachment that is no PDF",
         {{"QuickLook/Preview.html", image("Attachment1.pdf")}, {"QuickLook/Attachment1.pdf", "not a pdf"}},
         {}},
        {"no attachment at all", {{"QuickLook/Preview.html", "<p>Text</p>"}}, {}},
        {"Preview.pdf first", {{"QuickLook/Preview.pdf", twoPages}, {"QuickLook/Preview.html", "<p>Text</p>"}},
         {QPageSize(QPageSize::A4).sizePoints(), QPageSize(QPageSize::A5).sizePoints()}},
    };
    int row = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto entries = r.entries;
        // Copies are kept under a hash of the package's content, so the row number here gives each
        // package a copy of its own and no row can be answered from an earlier one.
        entries.emplace_back("Index/Document.iwa", std::to_string(row));  // a content of its own
        const auto package = dir / ("package" + std::to_string(row++) + ".pages");
        ASSERT_TRUE(writeZip(package, entries));
        if (r.pages.empty()) {
            // One unusable part spoils the result as a whole: a package with some good attachments
            // still throws and does not give a PDF with fewer pages.
            EXPECT_THROW(ui::previews::pagesEmbeddedPDF(package), extraction::WordPDFPreviewConverter::Failure);
            continue;
        }
        const auto pdf = ui::previews::pagesEmbeddedPDF(package);
        const auto document = Poppler::Document::load(QString::fromStdString(pdf.string()));
        ASSERT_TRUE(document);
        ASSERT_EQ(document->numPages(), static_cast<int>(r.pages.size()));
        for (int i = 0; i < document->numPages(); ++i) {
            const QSizeF size = document->page(i)->pageSizeF();
            // A tolerance of one point covers the rounding of paper sizes, while A4, A5 and Letter
            // differ from each other by much more.
            EXPECT_NEAR(size.width(), r.pages[std::size_t(i)].width(), 1.0) << i;
            EXPECT_NEAR(size.height(), r.pages[std::size_t(i)].height(), 1.0) << i;
        }
        EXPECT_EQ(pdf.parent_path().filename(), "PagesSystemPDFPreviews");
    }
    // Every copy made is still there.
    std::size_t copies = 0;
    for (const auto& file : std::filesystem::directory_iterator(
             extraction::WordPDFPreviewConverter::cacheFolder("PagesSystemPDFPreviews")))
        copies += file.path().extension() == ".pdf";
    // Two rows succeed, the three attachments and the package with its own Preview.pdf. The rows
    // that throw must leave no PDF behind.
    EXPECT_EQ(copies, 2u);
}

}  // namespace
}  // namespace tessaril::test
