// The presentation viewer over a real deck: a twelve-slide flat OpenDocument presentation with speaker notes,
// turned into a PowerPoint file and then into the viewer's PDF by the office converter.

#include <gtest/gtest.h>

#include <QAccessible>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAnimationDriver>
#include <QLabel>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QWheelEvent>

#include <cmath>
#include <fstream>

#include "extraction/OfficeConverter.hpp"
#include "extraction/PackagePreview.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/ZoomControls.hpp"
#include "ui/previews/ContentPreview.hpp"
#include "ui/previews/KeynotePDFConverter.hpp"
#include "ui/previews/PresentationPreview.hpp"
#include "ui/previews/Previews.hpp"

namespace tessaril::test {
namespace {

using ui::previews::PresentationDocumentView;
using ui::previews::PresentationPlaybackWindow;

constexpr int kConversionWait = 180'000;

std::string deckSource() {
    std::string slides;
    for (int i = 1; i <= 12; ++i) {
        const std::string notes =
            i == 3 ? std::string()
                   : "<presentation:notes><draw:frame presentation:class=\"notes\" svg:x=\"2cm\" svg:y=\"12cm\" svg:width=\"17cm\" "
                     "svg:height=\"10cm\"><draw:text-box><text:p>Notes for slide " + std::to_string(i) +
                         "</text:p></draw:text-box></draw:frame></presentation:notes>";
        slides += "<draw:page draw:name=\"p" + std::to_string(i) + "\" draw:master-page-name=\"Default\"><draw:frame svg:x=\"2cm\" "
                  "svg:y=\"2cm\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box><text:p>Slide " + std::to_string(i) +
                  " 幻灯片</text:p></draw:text-box></draw:frame>" + notes + "</draw:page>";
    }
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:master-styles><style:master-page style:name="Default"/></office:master-styles>
<office:body><office:presentation>)" + slides + "</office:presentation></office:body></office:document>";
}

std::string makeDeck(const TempDir& dir) {
    const auto source = dir / "deck.fodp";
    { std::ofstream(source) << deckSource(); }
    const auto soffice = extraction::locateSofficeExecutable();
    EXPECT_TRUE(soffice) << "the office converter is needed";
    if (!soffice) return {};
    const auto converted = extraction::convertWithOffice(*soffice, source, "pptx:Impress MS PowerPoint 2007 XML", "pptx",
                                                         "deck-test-", false, {});
    EXPECT_TRUE(converted.output);
    if (!converted.output) return {};
    // The converter writes the notes as a plain text box of each notes slide; they are marked as the notes
    // body, as presentation programs write them.
    const auto pptx = dir / "deck.pptx";
    { std::ofstream(pptx, std::ios::binary) << *converted.output; }
    std::vector<std::pair<std::string, std::string>> parts;
    for (int i = 1; i <= 12; ++i) {
        const std::string name = "ppt/notesSlides/notesSlide" + std::to_string(i) + ".xml";
        auto xml = extraction::readPackageEntry(pptx, name);
        if (!xml) continue;
        const std::string box = "<p:cNvSpPr txBox=\"1\"/><p:nvPr/>";
        if (const auto at = xml->find(box); at != std::string::npos)
            xml->replace(at, box.size(), "<p:cNvSpPr/><p:nvPr><p:ph type=\"body\" idx=\"1\"/></p:nvPr>");
        parts.emplace_back(name, *xml);
    }
    int error = 0;
    zip_t* archive = zip_open(pptx.c_str(), 0, &error);
    EXPECT_TRUE(archive);
    if (!archive) return {};
    for (const auto& [name, bytes] : parts)
        zip_file_add(archive, name.c_str(), zip_source_buffer(archive, bytes.data(), bytes.size(), 0), ZIP_FL_OVERWRITE);
    EXPECT_EQ(zip_close(archive), 0);
    std::ifstream in(pptx, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

QString notesShown(PresentationDocumentView* view) {
    return findIn<QTextEdit>(view, "presentation.notes")->toPlainText();
}

void swipe(QWidget* slide, int dy) {
    const QPoint start = slide->rect().center();
    QTest::mousePress(slide, Qt::LeftButton, {}, start);
    for (int step = 1; step <= 4; ++step) {
        QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(0, dy * step / 4)), slide->mapToGlobal(QPointF(start + QPoint(0, dy * step / 4))),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(slide, &move);
    }
    QTest::mouseRelease(slide, Qt::LeftButton, {}, start + QPoint(0, dy));
}

// Opens the deck under `name` in the fixture's detail and waits until its conversion has ended; null when the
// detail or its presentation view is missing or the conversion does not end in time.
PresentationDocumentView* openConvertedDeck(DetailFixture& fixture, const std::string& name, const std::string& deck) {
    QWidget* detail = fixture.open(fixture.importFile(name, deck));
    auto* view = detail ? findIn<PresentationDocumentView>(detail, "presentation.document") : nullptr;
    if (!view || !QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait)) return nullptr;
    return view;
}

TEST(PresentationPreview, DeckWithNotesTurnsBySwipesAndPlaysFullScreen) {
    TempDir dir("presentation-preview");
    const std::string deck = makeDeck(dir);
    ASSERT_FALSE(deck.empty());
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    const auto item = fixture.importFile("季度回顾 Quarterly review.pptx", deck);
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* view = findIn<PresentationDocumentView>(detail, "presentation.document");
    ASSERT_TRUE(view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait));
    ASSERT_TRUE(view->deck()) << view->errorMessage().value_or("").toStdString();
    EXPECT_EQ(view->deck()->pageCount(), 12);
    ASSERT_EQ(view->notes().size(), 12u);
    EXPECT_EQ(notesShown(view), QStringLiteral("Notes for slide 1"));
    EXPECT_TRUE(findIn(view, "presentation.thumbnails")->isVisible());
    EXPECT_EQ(findIn<QLabel>(view, "presentation.counter")->text(), QStringLiteral("1 / 12"));
    {
        // The playback symbol is drawn at 13 points, lighter than the toolbar's 14-point symbols.
        const auto inkWidth = [](QWidget* button) {
            const QImage image = button->grab().toImage().convertToFormat(QImage::Format_ARGB32);
            const QColor back = image.pixelColor(0, 0);
            int left = image.width(), right = -1;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (std::abs(image.pixelColor(x, y).lightness() - back.lightness()) > 40) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                    }
            return (right - left + 1) / button->grab().devicePixelRatio();
        };
        auto* play = findIn(view, "presentation.startPlayback");
        ASSERT_TRUE(play);
        ui::PresentationControlButton regular(QStringLiteral("regular"), std::string("play.circle"));
        regular.resize(play->size());
        EXPECT_LT(inkWidth(play), inkWidth(&regular));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->deck()->picture(0, 400).isNull(); }, kPreviewWait));
    UiHarness::settle();
    fixture.harness.grab("previews", "presentation-en-light");
    fixture.harness.setAppearance(ui::ThemeAppearance::dark);
    fixture.harness.grab("previews", "presentation-en-dark");

    // The fit counts the notes pane by its text height (110), the toolbar (42) and a 28-point margin; in a wide
    // window the height decides.
    {
        const QSize before = fixture.harness.window().size();
        fixture.harness.resize(QSize(3000, 900));
        const QSizeF page = view->deck()->pageSize(0);
        const double heightScale = (view->height() - 110.0 - 42 - 28) / page.height();
        ASSERT_GT(heightScale, 0.5);
        ASSERT_LT(heightScale, (view->width() - 130.0 - 36) / page.width());
        EXPECT_NEAR(view->fitZoom(), heightScale, 1e-9);
        fixture.harness.resize(before);
    }

    // A 30-point swipe springs back; a 40-point swipe up turns to the next slide.
    auto* slide = view->slideView();
    swipe(slide, -30);
    EXPECT_EQ(view->pageIndex(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return slide->slideOffset() == 0; }, kPreviewWait));
    swipe(slide, -40);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->pageIndex() == 1 && !view->isTurningPage(); }, kPreviewWait));
    EXPECT_EQ(findIn<QLabel>(view, "presentation.counter")->text(), QStringLiteral("2 / 12"));
    EXPECT_EQ(notesShown(view), QStringLiteral("Notes for slide 2"));
    // A pinch scales the zoom shown step by step, within 0.5 … 4; Ctrl and the wheel step like the zoom row.
    const double fit = view->zoom();
    pinch(slide, Qt::BeginNativeGesture);
    pinch(slide, Qt::ZoomNativeGesture, 0.5);
    EXPECT_NEAR(view->zoom(), fit * 1.5, 1e-9);
    pinch(slide, Qt::ZoomNativeGesture, 0.5);
    EXPECT_NEAR(view->zoom(), std::min(fit * 2.25, 4.0), 1e-9);
    for (int i = 0; i < 6; ++i) pinch(slide, Qt::ZoomNativeGesture, 1.0);
    EXPECT_DOUBLE_EQ(view->zoom(), 4.0);
    pinch(slide, Qt::ZoomNativeGesture, -0.95);
    EXPECT_DOUBLE_EQ(view->zoom(), 0.5);
    pinch(slide, Qt::EndNativeGesture);
    ctrlWheel(slide, 120);
    EXPECT_DOUBLE_EQ(view->zoom(), 0.75);
    ctrlWheel(slide, -240);
    EXPECT_DOUBLE_EQ(view->zoom(), 0.5);
    EXPECT_EQ(view->pageIndex(), 1);  // zooming never turns a slide
    UiHarness::click(findIn(view, "presentation.fit"));
    EXPECT_DOUBLE_EQ(view->zoom(), fit);
    // A slide without notes shows an empty pane; the rail jumps.
    view->selectPage(2);
    EXPECT_EQ(notesShown(view), QString());
    EXPECT_EQ(fixture.harness.shell().readingProgress().at(item.id).pageIndex, 2);

    // Playback opens from the window that has the keyboard: with none, the button starts nothing.
    QWidget& viewerWindow = fixture.harness.window();
    QApplication::setActiveWindow(nullptr);
    UiHarness::click(UiHarness::find("presentation.startPlayback"));
    EXPECT_FALSE(view->playback());
    QApplication::setActiveWindow(&viewerWindow);

    // Playback: Right on the last slide shows the end screen; Escape there returns to the slide shown.
    view->selectPage(11);
    UiHarness::click(UiHarness::find("presentation.startPlayback"));
    PresentationPlaybackWindow* playback = view->playback();
    ASSERT_TRUE(playback);
    // The show grows from the viewer's window to the whole screen.
    EXPECT_TRUE(QTest::qWaitFor([&] { return playback->isFullScreen(); }, kPreviewWait));
    EXPECT_EQ(playback->pageIndex(), 11);
    // The button again while the show is open starts no second one.
    UiHarness::click(UiHarness::find("presentation.startPlayback"));
    EXPECT_EQ(view->playback(), playback);
    int shows = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (qobject_cast<PresentationPlaybackWindow*>(top) && !top->isHidden()) ++shows;
    EXPECT_EQ(shows, 1);
    QTest::keyClick(playback, Qt::Key_Right);
    EXPECT_TRUE(playback->isEndScreen());
    grabPreview(playback, "previews", "presentation-end-screen-en");
    // The previous button brings the last slide back, not the one before it.
    UiHarness::click(UiHarness::find("presentation.playback.previous"));
    EXPECT_FALSE(playback->isEndScreen());
    EXPECT_EQ(playback->pageIndex(), 11);
    QTest::keyClick(playback, Qt::Key_Left);
    QTest::keyClick(playback, Qt::Key_Right, Qt::ControlModifier);  // modifiers are not examined
    EXPECT_EQ(playback->pageIndex(), 11);
    QTest::keyClick(playback, Qt::Key_Up);
    ASSERT_EQ(playback->pageIndex(), 10);
    QTest::keyClick(playback, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->playback(); }, kPreviewWait));
    EXPECT_EQ(view->pageIndex(), 10);
    EXPECT_EQ(fixture.harness.shell().readingProgress().at(item.id).pageIndex, 10);
    // On the end screen any key ends the show.
    view->selectPage(11);
    QApplication::setActiveWindow(&viewerWindow);
    UiHarness::click(UiHarness::find("presentation.startPlayback"));
    ASSERT_TRUE(view->playback());
    QTest::keyClick(view->playback(), Qt::Key_Space);
    ASSERT_TRUE(view->playback()->isEndScreen());
    QTest::keyClick(view->playback(), Qt::Key_A);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->playback(); }, kPreviewWait));
    EXPECT_EQ(view->pageIndex(), 11);
}

// Opening another item while the show runs takes the viewer away, and the show closes with it at once,
// without shrinking back to the window it grew from; the slide it was on is kept as the deck's reading
// progress, so the deck opens there again.
TEST(PresentationPreview, LeavingTheViewerDuringTheShowClosesItAtOnce) {
    TempDir dir("presentation-leave-show");
    const std::string deck = makeDeck(dir);
    ASSERT_FALSE(deck.empty());
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    const auto item = fixture.importFile("Leave.pptx", deck);
    const auto other = fixture.importFile("other.txt", "another item");
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    QPointer<PresentationDocumentView> view = findIn<PresentationDocumentView>(detail, "presentation.document");
    ASSERT_TRUE(view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait));
    ASSERT_TRUE(view->deck());
    QApplication::setActiveWindow(&fixture.harness.window());
    view->startPlayback();
    QPointer<PresentationPlaybackWindow> playback = view->playback();
    ASSERT_TRUE(playback);
    ASSERT_TRUE(QTest::qWaitFor([&] { return playback->isFullScreen(); }, kPreviewWait));
    for (int i = 0; i < 4; ++i) QTest::keyClick(playback, Qt::Key_Right);
    ASSERT_EQ(playback->pageIndex(), 4);
    EXPECT_EQ(view->pageIndex(), 0) << "the deck stays where it was while the show runs";
    fixture.open(other);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view; }, kPreviewWait));
    EXPECT_FALSE(playback) << "the show outlived its viewer";
    const auto& progress = fixture.harness.shell().readingProgress();
    ASSERT_TRUE(progress.count(item.id));
    EXPECT_EQ(progress.at(item.id).pageIndex, 4) << "the slide the show was on";

    QWidget* again = fixture.open(item);
    ASSERT_TRUE(again);
    auto* reopened = findIn<PresentationDocumentView>(again, "presentation.document");
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reopened->isLoading(); }, kConversionWait));
    ASSERT_TRUE(reopened->deck());
    EXPECT_EQ(reopened->pageIndex(), 4);
}

// Renaming the shown deck moves its file: the same view loads it again and opens at the item's saved slide,
// and the notes pane stays as the user left it.
TEST(PresentationPreview, ARenamedDeckLoadsAgainInTheSameView) {
    TempDir dir("presentation-renamed");
    const std::string deck = makeDeck(dir);
    ASSERT_FALSE(deck.empty());
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    const auto item = fixture.importFile("deck.pptx", deck);
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    QPointer<PresentationDocumentView> view = findIn<PresentationDocumentView>(detail, "presentation.document");
    ASSERT_TRUE(view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait));
    ASSERT_TRUE(view->deck());
    view->selectPage(3);
    UiHarness::click(findIn(view, "presentation.toggleNotes"));
    ASSERT_FALSE(view->showsNotes());

    auto& shell = fixture.harness.shell();
    const auto before = *shell.detailFileURL();
    bool renamed = false;
    shell.renameCurrentDocument("renamed deck.pptx", [&](std::exception_ptr error) { renamed = !error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return renamed && shell.detailFileURL() != before; }, kPreviewWait));
    UiHarness::settle();
    ASSERT_FALSE(view.isNull()) << "the view is kept";
    EXPECT_EQ(view->url(), *shell.detailFileURL());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view && !view->isLoading(); }, kConversionWait));
    ASSERT_TRUE(view->deck()) << view->errorMessage().value_or("").toStdString();
    EXPECT_EQ(view->pageIndex(), 3) << "the item's saved reading page";
    EXPECT_FALSE(view->showsNotes());
    EXPECT_EQ(view->findChildren<ui::previews::PresentationSlideView*>().size(), 1u) << "the first load's slide view is gone";
}

// A deck opens at the item's saved slide, kept within the deck: a slide saved past its end opens the last one,
// and that is the progress recorded.
TEST(PresentationPreview, ADeckOpensAtItsSavedSlideWithinTheDeck) {
    TempDir dir("presentation-saved-slide");
    const std::string deck = makeDeck(dir);
    ASSERT_FALSE(deck.empty());
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    const auto item = fixture.importFile("deck.pptx", deck);
    auto& shell = fixture.harness.shell();
    auto progress = shell.readingProgress();
    progress[item.id] = DocumentReadingProgress{item.contentVersion, 40, 41};
    shell.readingProgress = progress;
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* view = findIn<PresentationDocumentView>(detail, "presentation.document");
    ASSERT_TRUE(view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait));
    ASSERT_TRUE(view->deck()) << view->errorMessage().value_or("").toStdString();
    ASSERT_EQ(view->deck()->pageCount(), 12);
    EXPECT_EQ(view->pageIndex(), 11);
    EXPECT_EQ(findIn<QLabel>(view, "presentation.counter")->text(), QStringLiteral("12 / 12"));
    EXPECT_EQ(shell.readingProgress().at(item.id), (DocumentReadingProgress{item.contentVersion, 11, 12}));
}

TEST(PresentationPreview, ADeckInEveryLook) {
    TempDir dir("presentation-looks");
    const std::string deck = makeDeck(dir);
    ASSERT_FALSE(deck.empty());
    for (const auto& look : previewLooks()) {
        SCOPED_TRACE(look.name);
        DetailFixture fixture(look.language);
        fixture.harness.setAppearance(look.appearance);
        ui::previews::registerPreviewers();
        QWidget* detail = fixture.open(fixture.importFile("Quarterly review.pptx", deck));
        ASSERT_TRUE(detail);
        auto* view = findIn<PresentationDocumentView>(detail, "presentation.document");
        ASSERT_TRUE(view);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait));
        ASSERT_TRUE(view->deck());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->deck()->picture(0, 400).isNull(); }, kPreviewWait));
        EXPECT_EQ(notesShown(view), QStringLiteral("Notes for slide 1"));
        UiHarness::settle();
        if (look.language == "en-US") EXPECT_EQ(chineseInterfaceTexts(view), QStringList());
        fixture.harness.grab("previews", "presentation-" + look.name);
    }
}

// A one-page deck whose page is red from edge to edge, `size` points large.
std::filesystem::path writeRedDeck(const TempDir& dir, QSizeF size) {
    const auto path = dir / "red.pdf";
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setResolution(72);
    writer.setPageSize(QPageSize(size, QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    painter.fillRect(QRectF(QPointF(0, 0), size), Qt::red);
    painter.end();
    return path;
}

// How far a pixel of the light chrome (white) is darkened by the slide's shadow.
int darkening(const QImage& picture, int x, int y) { return 255 - picture.pixelColor(x, y).red(); }

// A slide whose centred place falls on half points is drawn out to the whole pixels around it; its shadow is
// the slide's own outline moved 4 points down and blurred by 8 (a deviation of 4, gone 12 beyond the edge).
TEST(PresentationPreview, TheSlideIsSnappedOutwardToWholePixelsOverItsShadow) {
    TempDir dir;
    UiHarness::settle();
    const auto pdf = writeRedDeck(dir, QSizeF(301, 201));
    auto deck = std::make_shared<ui::previews::SlideDeck>(pdf, ui::previews::SlideDeck::readPageSizes(pdf));
    ASSERT_EQ(deck->pageCount(), 1);
    const ui::ThemeAppearance previous = ui::currentAppearance();
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    ui::previews::PresentationSlideView slide(deck);
    slide.resize(600, 400);
    slide.setScale(1);
    // Centred at (149.5, 99.5), then half a point lower again: the top edge falls on a whole point, 100.
    slide.setSlideOffset(0.5);
    ASSERT_EQ(slide.pageRect(), QRectF(149.5, 100, 301, 201));
    QImage picture;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        picture = slide.grab().toImage();
        return picture.pixelColor(300, 200) == QColor(Qt::red);
    }, 30'000));
    ui::setCurrentAppearance(previous);
    ASSERT_EQ(picture.devicePixelRatio(), 1);
    // The slide covers columns 149 … 450 (both half-covered ones) and rows 100 … 300, edge pixels included.
    const auto red = [&](int x, int y) { return picture.pixelColor(x, y) == QColor(Qt::red); };
    for (const auto& [x, y] : {std::pair{149, 200}, {450, 200}, {300, 100}, {300, 300}, {149, 100}, {450, 300}})
        EXPECT_TRUE(red(x, y)) << x << "," << y << " " << qPrintable(picture.pixelColor(x, y).name());
    for (const auto& [x, y] : {std::pair{148, 200}, {451, 200}, {300, 99}, {300, 301}})
        EXPECT_FALSE(red(x, y)) << x << "," << y;
    // Beside the slide the shadow falls off from its edge; below, the same fall-off starts 4 points further
    // down; above, the edge lies 4 points inside the shadow.
    for (int d = 1; d <= 14; ++d) {
        const int beside = darkening(picture, 149 - d, 200);
        EXPECT_NEAR(darkening(picture, 300, 300 + d + 4), beside, 3) << d;
        EXPECT_NEAR(darkening(picture, 300, 100 - d), d + 4 <= 14 ? darkening(picture, 149 - d - 4, 200) : 0, 3) << d;
    }
    // Black at 0.28: the strength just below the slide's edge, 3.5 points inside the shadow's (erf 0.62).
    EXPECT_NEAR(darkening(picture, 300, 301), 0.28 * 255 * 0.81, 3);
    EXPECT_NEAR(darkening(picture, 148, 200), 0.28 * 255 * 0.45, 3);
    EXPECT_EQ(darkening(picture, 149 - 13, 200), 0);
    EXPECT_EQ(darkening(picture, 300, 300 + 17), 0);
}

// Without a page to draw (a deck with no page, or a page the deck does not have) the view is only chrome.
TEST(PresentationPreview, WithoutAPageTheSlideViewShowsOnlyTheChrome) {
    TempDir dir;
    const auto pdf = writeRedDeck(dir, QSizeF(300, 200));
    const ui::ThemeAppearance previous = ui::currentAppearance();
    const struct {
        const char* name;
        std::vector<QSizeF> pages;
        int page;
    } rows[] = {{"no document", {}, 0}, {"page beyond the deck", ui::previews::SlideDeck::readPageSizes(pdf), 3}};
    for (const auto& row : rows) {
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            SCOPED_TRACE(std::string(row.name) + (appearance == ui::ThemeAppearance::dark ? " dark" : " light"));
            ui::setCurrentAppearance(appearance);
            auto deck = std::make_shared<ui::previews::SlideDeck>(row.pages.empty() ? std::filesystem::path() : pdf, row.pages);
            ui::previews::PresentationSlideView slide(deck);
            slide.resize(400, 300);
            slide.setScale(1);
            slide.setPage(row.page);
            QTest::qWait(50);  // a picture asked for by mistake would have been drawn by now
            const QImage picture = slide.grab().toImage();
            const QColor chrome = ui::palette::themeChromeColor();
            EXPECT_EQ(chrome, appearance == ui::ThemeAppearance::dark ? QColor(18, 18, 18) : QColor(Qt::white));
            bool onlyChrome = true;
            for (int y = 0; y < picture.height() && onlyChrome; ++y)
                for (int x = 0; x < picture.width() && onlyChrome; ++x) onlyChrome = picture.pixelColor(x, y) == chrome;
            EXPECT_TRUE(onlyChrome);
        }
    }
    ui::setCurrentAppearance(previous);
}

TEST(PresentationPreview, TheRailListsEverySlideByNumberForScreenReadersAndAPressShowsIt) {
    TempDir dir("presentation-rail");
    const std::string deck = makeDeck(dir);
    ASSERT_FALSE(deck.empty());
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    auto* view = openConvertedDeck(fixture, "Rail.pptx", deck);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->deck());
    UiHarness::settle();
    QWidget* rail = findIn(view, "presentation.thumbnails");
    ASSERT_TRUE(rail && rail->isVisible());
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(rail);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->role(), QAccessible::List);
    ASSERT_EQ(list->childCount(), 12);
    for (int i = 0; i < 12; ++i) {
        QAccessibleInterface* slide = list->child(i);
        ASSERT_TRUE(slide && slide->isValid()) << i;
        EXPECT_EQ(slide->role(), QAccessible::ListItem);
        EXPECT_EQ(slide->text(QAccessible::Name), QString::number(i + 1));
        EXPECT_EQ(slide->text(QAccessible::UserText), QStringLiteral("presentation.thumbnail.") + QString::number(i));
        EXPECT_EQ(slide->state().selected, i == 0) << i;
        EXPECT_EQ(list->indexOfChild(slide), i);
    }
    // The first slide lies where it is drawn; the last is scrolled out of view.
    QAccessibleInterface* first = list->child(0);
    EXPECT_TRUE(rail->rect().contains(rail->mapFromGlobal(first->rect().center())));
    EXPECT_EQ(list->childAt(first->rect().center().x(), first->rect().center().y()), first);
    EXPECT_FALSE(first->state().invisible);
    EXPECT_TRUE(list->child(11)->state().invisible);
    // Slides 110 points wide at the deck's aspect, 10 in from the side, 12 from the top, 10 apart.
    const QSizeF page = view->deck()->pageSize(0);
    const QRect one(rail->mapFromGlobal(first->rect().topLeft()), first->rect().size());
    EXPECT_EQ(one, QRect(10, 12, 110, int(std::round(110 * page.height() / page.width()))));
    EXPECT_EQ(list->child(1)->rect().top() - first->rect().bottom() - 1, 10);
    // Pressing the sixth shows it, the selection follows and its row is scrolled to the middle of the rail.
    auto* press = list->child(5)->actionInterface();
    ASSERT_TRUE(press);
    press->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->pageIndex() == 5; }, kPreviewWait));
    EXPECT_TRUE(list->child(5)->state().selected);
    EXPECT_FALSE(list->child(0)->state().selected);
    const auto sixthCentre = [&] { return rail->mapFromGlobal(list->child(5)->rect().center()).y(); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(sixthCentre() - rail->height() / 2) <= 2; }, kPreviewWait)) << sixthCentre();
    // The rail eases to the new row also with Reduce Motion: the slide itself changes at once, the rail moves
    // when the event loop runs.
    {
        ui::AccessibilityPrefs::shared().setReduceMotion(true);
        const auto secondCentre = [&] { return rail->mapFromGlobal(list->child(1)->rect().center()).y(); };
        const int before = secondCentre();
        list->child(1)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        ASSERT_EQ(view->pageIndex(), 1);
        EXPECT_EQ(secondCentre(), before);
        EXPECT_TRUE(QTest::qWaitFor([&] { return secondCentre() > before; }, kPreviewWait)) << secondCentre();
        ui::AccessibilityPrefs::shared().setReduceMotion(false);
        press->doAction(QAccessibleActionInterface::pressAction());
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->pageIndex() == 5 && std::abs(sixthCentre() - rail->height() / 2) <= 2; }, kPreviewWait));
    }
    fixture.harness.grab("previews", "presentation-rail-sixth-en-light");
}

TEST(PresentationPreview, EachRailSlideTakesItsOwnPagesAspect) {
    // A deck whose pages differ: landscape, portrait, one far wider than high, one far higher than wide.
    TempDir dir("presentation-rail-aspects");
    const auto pdf = dir / "mixed.pdf";
    const std::vector<QSizeF> sizes{{960, 540}, {540, 960}, {2000, 100}, {100, 2000}};
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        writer.setPageMargins(QMarginsF());
        writer.setPageSize(QPageSize(sizes[0], QPageSize::Point));
        QPainter painter(&writer);
        for (std::size_t page = 0; page < sizes.size(); ++page) {
            if (page > 0) {
                writer.setPageSize(QPageSize(sizes[page], QPageSize::Point));
                writer.newPage();
            }
            painter.fillRect(QRectF(QPointF(), sizes[page]), Qt::darkCyan);
        }
    }
    const auto read = ui::previews::SlideDeck::readPageSizes(pdf);
    ASSERT_EQ(read.size(), sizes.size());
    auto deck = std::make_shared<ui::previews::SlideDeck>(pdf, read);
    int chosen = -1;
    std::unique_ptr<QWidget> rail(ui::previews::makePresentationThumbnailRail(deck, [] { return 1; }, [&](int page) { chosen = page; }, nullptr));
    rail->resize(130, 1200);
    rail->show();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(rail.get());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->childCount(), 4);
    // 110 wide at each page's aspect within 0.1 … 4, 10 apart, from 12 below the top.
    const int heights[] = {62, 196, 11, 440};
    int top = 12;
    for (int page = 0; page < 4; ++page) {
        const QRect shown = list->child(page)->rect();
        EXPECT_EQ(QRect(rail->mapFromGlobal(shown.topLeft()), shown.size()), QRect(10, top, 110, heights[page])) << page;
        top += heights[page] + 10;
    }
    // A press lands on the slide drawn under it, and between slides on none.
    QWidget* viewport = static_cast<QAbstractScrollArea*>(rail.get())->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(65, 12 + 62 + 10 + 196 + 10 + 5));
    EXPECT_EQ(chosen, 2);
    chosen = -1;
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(65, 12 + 62 + 5));
    EXPECT_EQ(chosen, -1);
    EXPECT_EQ(ui::previews::presentationThumbnailHeight(QSizeF(0, 300)), 440);
    EXPECT_EQ(ui::previews::presentationThumbnailHeight(QSizeF(0, 0)), 11);
}

// The slide keys work from any control of the slide's active window and are taken there, never with Ctrl, Alt
// or Meta, in another window, or while the slide is hidden; the wheel pans a page taller than the area upward.
TEST(PresentationPreview, TheSlideKeysWorkFromAnyControlOfItsWindowAndTheWheelPansATallPage) {
    TempDir dir("presentation-slide-keys");
    const auto pdf = dir / "tall.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        writer.setPageMargins(QMarginsF());
        writer.setPageSize(QPageSize(QSizeF(400, 2000), QPageSize::Point));
        QPainter painter(&writer);
        painter.fillRect(QRectF(0, 0, 400, 2000), Qt::darkCyan);
    }
    auto deck = std::make_shared<ui::previews::SlideDeck>(pdf, ui::previews::SlideDeck::readPageSizes(pdf));
    ASSERT_EQ(deck->pageCount(), 1);
    QWidget window, other;
    window.resize(700, 320);
    auto* field = new QTextEdit(&window);
    field->setPlainText(QStringLiteral("one\ntwo\nthree"));
    field->setGeometry(0, 0, 300, 320);
    auto* slide = new ui::previews::PresentationSlideView(deck, &window);
    slide->setGeometry(300, 0, 400, 300);
    std::vector<int> asked;
    slide->onNavigate = [&](int step) { asked.push_back(step); };
    auto* otherField = new QTextEdit(&other);
    other.resize(200, 200);
    window.show();
    other.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }));
    field->setFocus();

    const struct {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        std::vector<int> asked;
    } keys[] = {
        {"down", Qt::Key_Down, {}, {1}},
        {"shift page down", Qt::Key_PageDown, Qt::ShiftModifier, {1}},
        {"up", Qt::Key_Up, {}, {-1}},
        {"page up", Qt::Key_PageUp, {}, {-1}},
        {"ctrl down", Qt::Key_Down, Qt::ControlModifier, {}},
        {"alt down", Qt::Key_Down, Qt::AltModifier, {}},
        {"meta down", Qt::Key_Down, Qt::MetaModifier, {}},
        {"right", Qt::Key_Right, {}, {}},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        asked.clear();
        QTextCursor start(field->document());
        field->setTextCursor(start);
        QTest::keyClick(field, Qt::Key(k.key), k.modifiers);
        EXPECT_EQ(asked, k.asked);
        // A key the slide takes never reaches the focused field.
        if (!k.asked.empty()) {
            EXPECT_EQ(field->textCursor().position(), 0);
        }
    }

    // Another window's keys, and the slide's keys while it is hidden, pass through.
    asked.clear();
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.isActiveWindow() && !window.isActiveWindow(); }));
    QTest::keyClick(otherField, Qt::Key_Down);
    EXPECT_TRUE(asked.empty());
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }));
    slide->hide();
    QTest::keyClick(field, Qt::Key_Down);
    EXPECT_TRUE(asked.empty());
    slide->show();

    // 2000 points high in 300: the wheel pans the page instead of turning, up for an upward delta.
    const double top = slide->pageRect().top();
    QWheelEvent wheel(QPointF(200, 150), slide->mapToGlobal(QPointF(200, 150)), QPoint(0, 30), QPoint(0, 240),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(slide, &wheel);
    EXPECT_TRUE(asked.empty());
    EXPECT_DOUBLE_EQ(slide->pageRect().top(), top - 30);
}

// A page that fits: the wheel turns at most one slide per 0.3 s, counted from the last turn (the events dropped
// inside the window do not move it on), and only from a delta of 3 points. With the keyboard on the slide
// itself its keys turn whatever modifier is held.
TEST(PresentationPreview, TheWheelTurnsOneSlidePerBurstAndTheFocusedSlideTakesModifiedKeys) {
    TempDir dir("presentation-slide-wheel");
    const auto pdf = dir / "small.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        writer.setPageMargins(QMarginsF());
        writer.setPageSize(QPageSize(QSizeF(200, 100), QPageSize::Point));
        QPainter painter(&writer);
        painter.fillRect(QRectF(0, 0, 200, 100), Qt::darkCyan);
    }
    auto deck = std::make_shared<ui::previews::SlideDeck>(pdf, ui::previews::SlideDeck::readPageSizes(pdf));
    ASSERT_EQ(deck->pageCount(), 1);
    QWidget window;
    window.resize(400, 300);
    auto* slide = new ui::previews::PresentationSlideView(deck, &window);
    slide->setGeometry(0, 0, 400, 300);
    platform::FakeClock clock;
    slide->setClock(clock);
    std::vector<int> asked;
    slide->onNavigate = [&](int step) { asked.push_back(step); };
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }));

    struct Wheel {
        int afterMilliseconds;  // the clock moves on this much before the event
        QPoint pixels;          // a touchpad's delta; null for a mouse wheel
        QPoint angle;
    };
    const auto turn = [&](const Wheel& w) {
        clock.advance(std::chrono::milliseconds(w.afterMilliseconds));
        QWheelEvent wheel(QPointF(200, 150), slide->mapToGlobal(QPointF(200, 150)), w.pixels, w.angle, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(slide, &wheel);
    };
    std::vector<Wheel> burst;
    for (int i = 0; i < 10; ++i) burst.push_back({i == 0 ? 0 : 30, QPoint(0, -12), QPoint(0, -96)});
    const struct {
        const char* name;
        std::vector<Wheel> events;
        std::vector<int> asked;
    } cases[] = {
        {"ten events in 0.27 s", burst, {1}},
        {"2 points", {{1000, QPoint(0, -2), QPoint(0, -16)}}, {}},
        {"2.875 points of a mouse wheel", {{1000, {}, QPoint(0, -23)}}, {}},
        {"3 points of a mouse wheel", {{1000, {}, QPoint(0, -24)}}, {1}},
        {"3 points up", {{1000, QPoint(0, 3), QPoint(0, 24)}}, {-1}},
        // The window is measured from the turn, not from the last event: exactly 0.3 s later is still inside.
        {"0.3 s after the turn",
         {{1000, QPoint(0, -10), {}}, {200, QPoint(0, -10), {}}, {100, QPoint(0, -10), {}}, {1, QPoint(0, -10), {}}},
         {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        for (const auto& w : c.events) turn(w);
        EXPECT_EQ(asked, c.asked);
    }

    slide->setFocus();
    ASSERT_TRUE(slide->hasFocus());
    const struct {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        std::vector<int> asked;
    } keys[] = {
        {"ctrl down", Qt::Key_Down, Qt::ControlModifier, {1}},
        {"alt up", Qt::Key_Up, Qt::AltModifier, {-1}},
        {"meta page down", Qt::Key_PageDown, Qt::MetaModifier, {1}},
        {"ctrl shift page up", Qt::Key_PageUp, Qt::ControlModifier | Qt::ShiftModifier, {-1}},
        {"down", Qt::Key_Down, {}, {1}},
        {"ctrl right", Qt::Key_Right, Qt::ControlModifier, {}},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        asked.clear();
        QTest::keyClick(slide, Qt::Key(k.key), k.modifiers);
        EXPECT_EQ(asked, k.asked);
    }
}

// A rail slide is a rounded shape of continuous corners (radius 9): the selected one's 2.5-point border follows
// it inside the edge, and a press in a corner outside the shape selects nothing.
TEST(PresentationPreview, RailSlidesAreContinuousRoundedShapesForTheBorderAndThePress) {
    TempDir dir("presentation-rail-corners");
    const auto pdf = dir / "two.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        writer.setPageMargins(QMarginsF());
        writer.setPageSize(QPageSize(QSizeF(960, 540), QPageSize::Point));
        QPainter painter(&writer);
        painter.fillRect(QRectF(0, 0, 960, 540), Qt::darkCyan);
        writer.newPage();
        painter.fillRect(QRectF(0, 0, 960, 540), Qt::darkRed);
    }
    auto deck = std::make_shared<ui::previews::SlideDeck>(pdf, ui::previews::SlideDeck::readPageSizes(pdf));
    ASSERT_EQ(deck->pageCount(), 2);
    std::vector<int> chosen;
    std::unique_ptr<QWidget> rail(ui::previews::makePresentationThumbnailRail(
        deck, [] { return 0; }, [&](int page) { chosen.push_back(page); }, nullptr));
    rail->resize(130, 400);
    rail->show();
    QWidget* viewport = static_cast<QAbstractScrollArea*>(rail.get())->viewport();
    const QRectF first(10, 12, 110, 62);
    {
        test::PaintedPaths paths(viewport->size());
        viewport->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        const QRectF ring = first.adjusted(1.25, 1.25, -1.25, -1.25);
        const auto strokes = paths.paintedWithin(ring);
        ASSERT_EQ(strokes.size(), 1u);
        EXPECT_TRUE(strokes.front().stroked);
        EXPECT_TRUE(test::PaintedPaths::sameOutline(strokes.front().path, ui::continuousRoundedRect(ring, 7.75)));
    }
    const struct {
        const char* name;
        QPoint at;
        std::vector<int> chosen;
    } presses[] = {{"corner", QPoint(11, 13), {}}, {"middle", QPoint(65, 12 + 31), {0}}, {"second slide", QPoint(65, 12 + 62 + 10 + 31), {1}}};
    for (const auto& press : presses) {
        SCOPED_TRACE(press.name);
        chosen.clear();
        QTest::mouseClick(viewport, Qt::LeftButton, {}, press.at);
        EXPECT_EQ(chosen, press.chosen);
    }
}

// The rail opens at its top whatever slide is current; only the current slide's row has a border, in the
// accent blue 2.5 points wide, and moving the selection moves the border without moving any row.
TEST(PresentationPreview, OnlyTheCurrentRailSlideIsRingedAndTheFirstShowDoesNotScroll) {
    TempDir dir("presentation-rail-ring");
    const auto pdf = dir / "fifty.pdf";
    constexpr int kPages = 50;
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        writer.setPageMargins(QMarginsF());
        writer.setPageSize(QPageSize(QSizeF(960, 540), QPageSize::Point));
        QPainter painter(&writer);
        for (int page = 0; page < kPages; ++page) {
            if (page > 0) writer.newPage();
            painter.fillRect(QRectF(0, 0, 960, 540), QColor::fromHsv(page * 7, 200, 200));
        }
    }
    auto deck = std::make_shared<ui::previews::SlideDeck>(pdf, ui::previews::SlideDeck::readPageSizes(pdf));
    ASSERT_EQ(deck->pageCount(), kPages);
    int current = 40;
    std::unique_ptr<QWidget> rail(ui::previews::makePresentationThumbnailRail(deck, [&] { return current; }, [](int) {}, nullptr));
    rail->resize(130, 300);
    rail->show();
    auto* scroller = static_cast<QAbstractScrollArea*>(rail.get());
    auto* store = rail->findChild<ui::previews::SlideThumbnails*>();
    ASSERT_TRUE(store);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        scroller->viewport()->repaint();
        for (int page = 0; page < 4; ++page)
            if (store->thumbnail(page).isNull()) return false;
        return true;
    }, kPreviewWait));
    EXPECT_EQ(scroller->verticalScrollBar()->value(), 0);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(rail.get());
    ASSERT_TRUE(list);
    const auto rows = [&] {
        std::vector<QRect> shown;
        for (int page = 0; page < 4; ++page) shown.push_back(list->child(page)->rect());
        return shown;
    };
    const std::vector<QRect> before = rows();
    const auto strokes = [&] {
        test::PaintedPaths paths(scroller->viewport()->size());
        scroller->viewport()->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        std::vector<test::PaintedPaths::Painted> found;
        for (const auto& each : paths.painted())
            if (each.stroked) found.push_back(each);
        return found;
    };
    // The current slide is out of view: no row shown is ringed.
    EXPECT_TRUE(strokes().empty());
    for (const int selected : {0, 2}) {
        SCOPED_TRACE(selected);
        current = selected;
        const auto ringed = strokes();
        ASSERT_EQ(ringed.size(), 1u);
        const QRectF frame(10, 12 + selected * 72, 110, 62);
        const QRectF ring = frame.adjusted(1.25, 1.25, -1.25, -1.25);
        EXPECT_TRUE(test::PaintedPaths::sameOutline(ringed.front().path, ui::continuousRoundedRect(ring, 7.75)));
        EXPECT_EQ(ringed.front().stroke, ui::palette::accent());
        EXPECT_EQ(rows(), before);
        EXPECT_EQ(scroller->verticalScrollBar()->value(), 0);
    }
}

// A rail thumbnail is drawn once, the first time its row shows, at 220 pixels wide: scrolling away and back,
// repainting, and the slide view's own pictures coming and going in the deck's small cache draw it no more.
// Rows scrolled past without being shown are never drawn.
TEST(PresentationPreview, ARailThumbnailIsDrawnOnceWhenItsRowFirstShows) {
    TempDir dir("presentation-rail-once");
    const auto pdf = dir / "long.pdf";
    constexpr int kPages = 30;
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        writer.setPageMargins(QMarginsF());
        writer.setPageSize(QPageSize(QSizeF(960, 540), QPageSize::Point));
        QPainter painter(&writer);
        for (int page = 0; page < kPages; ++page) {
            if (page > 0) writer.newPage();
            painter.fillRect(QRectF(0, 0, 960, 540), QColor::fromHsv(page * 11, 200, 200));
        }
    }
    auto deck = std::make_shared<ui::previews::SlideDeck>(pdf, ui::previews::SlideDeck::readPageSizes(pdf));
    ASSERT_EQ(deck->pageCount(), kPages);
    std::unique_ptr<QWidget> rail(ui::previews::makePresentationThumbnailRail(deck, [] { return 0; }, [](int) {}, nullptr));
    rail->resize(130, 300);
    rail->show();
    auto* scroller = static_cast<QAbstractScrollArea*>(rail.get());
    auto* store = rail->findChild<ui::previews::SlideThumbnails*>();
    ASSERT_TRUE(store);
    // Rows of 62 + 10 from 12 down: the first five reach into a rail 300 high.
    const auto shownAtTop = [] { return std::vector<int>{0, 1, 2, 3, 4}; };
    const auto drawn = [&](const std::vector<int>& pages) {
        return QTest::qWaitFor([&] {
            for (int page : pages)
                if (store->renderCount(page) != 1 || store->thumbnail(page).isNull()) return false;
            return true;
        }, kPreviewWait);
    };
    ASSERT_TRUE(drawn(shownAtTop()));
    EXPECT_EQ(store->thumbnail(0).size(), QSize(220, 124));
    // The slide view fills the deck's cache past what it keeps (zooming draws the slide at many widths).
    int slidePictures = 0;
    QObject::connect(deck.get(), &ui::previews::SlideDeck::pictureReady, rail.get(), [&] { ++slidePictures; });
    for (int width = 300; width < 360; ++width) {
        const int before = slidePictures;
        deck->picture(0, width);
        ASSERT_TRUE(QTest::qWaitFor([&] { return slidePictures > before; }, kPreviewWait)) << width;
    }
    // Straight to the end: the rows between were never on screen.
    scroller->verticalScrollBar()->setValue(scroller->verticalScrollBar()->maximum());
    scroller->viewport()->repaint();
    ASSERT_TRUE(drawn({kPages - 1, kPages - 2}));
    for (int page = 8; page < kPages - 5; ++page) EXPECT_EQ(store->renderCount(page), 0) << page;
    // Back to the top, shown again and again: nothing is drawn a second time.
    scroller->verticalScrollBar()->setValue(0);
    for (int i = 0; i < 5; ++i) scroller->viewport()->repaint();
    UiHarness::settle();
    for (int page : shownAtTop()) {
        EXPECT_EQ(store->renderCount(page), 1) << page;
        EXPECT_FALSE(store->thumbnail(page).isNull()) << page;
    }
    EXPECT_EQ(ui::previews::SlideThumbnails::pixelSize(QSizeF(0, 300)), QSize(220, 880));
    EXPECT_EQ(ui::previews::SlideThumbnails::pixelSize(QSizeF(2000, 100)), QSize(220, 22));
}

TEST(PresentationPreview, FitZoomLeavesRoomForNotesAndRail) {
    // A window 400 high with notes (110) and a very wide area: 248 points for the slide, (248 − 28) / 540 raised to 0.5.
    EXPECT_DOUBLE_EQ(PresentationDocumentView::fitZoomFor({4000, 400}, {960, 540}, true, 110), 0.5);
    const double fit = PresentationDocumentView::fitZoomFor({1000, 800}, {960, 540}, true, 0);
    EXPECT_NEAR(fit, (1000.0 - 130 - 36) / 960, 1e-9);
    EXPECT_NEAR(PresentationDocumentView::fitZoomFor({1000, 800}, {960, 540}, false, 0), (1000.0 - 36) / 960, 1e-9);
    EXPECT_NEAR(PresentationDocumentView::fitZoomFor({4000, 800}, {}, false, 0), (800.0 - 42 - 28) / 540, 1e-9);
}

// The rail and the notes pane spring in and out, or change at once with reduce motion; the slide keys work
// from the notes and the rail too, never with Ctrl.
// Animations advanced by the test, a frame at a time, on a clock of its own.
class SteppedAnimationDriver : public QAnimationDriver {
public:
    qint64 elapsed() const override { return now_; }
    void step(int milliseconds) {
        QCoreApplication::processEvents();  // the animation timers start on a posted call
        now_ += milliseconds;
        advance();
    }

private:
    qint64 now_ = 0;
};

// The notes pane comes in on a spring of response 0.34 and damping 0.72: it passes its resting place by about
// 4 % of its travel (the rail's tighter 0.78 would pass it by only about 2 %) and comes to rest.
TEST(PresentationPreview, TheNotesPaneComesInOnTheLayoutSpring) {
    TempDir dir("presentation-notes-spring");
    const std::string deck = makeDeck(dir);
    ASSERT_FALSE(deck.empty());
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    auto* view = openConvertedDeck(fixture, "Spring.pptx", deck);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->deck());
    UiHarness::settle();
    QWidget* grip = findIn(view, "presentation.notesGrip");
    ASSERT_TRUE(grip);
    const int toolbarTop = findIn(view, "presentation.toolbar")->y();
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    UiHarness::click(findIn(view, "presentation.toggleNotes"));
    ASSERT_FALSE(view->showsNotes());
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
    SteppedAnimationDriver driver;
    driver.install();
    QTest::mouseClick(findIn(view, "presentation.toggleNotes"), Qt::LeftButton);
    ASSERT_TRUE(view->showsNotes());
    const int travel = static_cast<int>(std::lround(view->notesHeight())) + 12;  // the pane and its grip
    int farthest = 0;
    for (int frame = 0; frame < 150; ++frame) {
        driver.step(8);
        farthest = std::max(farthest, toolbarTop - grip->y());
    }
    driver.uninstall();
    EXPECT_EQ(toolbarTop - grip->y(), travel);
    EXPECT_GT(farthest, travel) << "an underdamped spring passes its end";
    EXPECT_GE(farthest, travel + static_cast<int>(std::floor(travel * 0.03))) << farthest;
    EXPECT_LE(farthest, travel + static_cast<int>(std::ceil(travel * 0.05))) << farthest;
}

TEST(PresentationPreview, PanesSpringInAndOutAndTheSlideKeysWorkFromTheNotes) {
    TempDir dir("presentation-panes");
    const std::string deck = makeDeck(dir);
    ASSERT_FALSE(deck.empty());
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    auto* view = openConvertedDeck(fixture, "Panes.pptx", deck);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->deck());
    UiHarness::settle();
    QWidget* rail = findIn(view, "presentation.thumbnails");
    QWidget* notes = findIn(view, "presentation.notes");
    auto* slide = view->slideView();
    const int toolbarTop = findIn(view, "presentation.toolbar")->y();
    ASSERT_EQ(slide->x(), 130);

    struct Row {
        const char* name;
        bool reduceMotion;
    };
    for (const Row row : {Row{"reduce motion", true}, Row{"motion", false}}) {
        SCOPED_TRACE(row.name);
        ui::AccessibilityPrefs::shared().setReduceMotion(row.reduceMotion);
        // With motion the clicks run no event loop, so the panes cannot have finished moving when they are
        // looked at, however busy the machine.
        const auto toggle = [&](const char* name) {
            if (row.reduceMotion)
                UiHarness::click(findIn(view, name));
            else
                QTest::mouseClick(findIn(view, name), Qt::LeftButton);
        };
        // Each toggle's title (tooltip and label) says what pressing it does now.
        const auto titles = [&] {
            return std::make_pair(findIn(view, "presentation.toggleThumbnails")->accessibleName(),
                                  findIn(view, "presentation.toggleNotes")->accessibleName());
        };
        EXPECT_EQ(titles(), std::make_pair(QStringLiteral("Hide thumbnails"), QStringLiteral("Hide notes")));
        toggle("presentation.toggleThumbnails");
        toggle("presentation.toggleNotes");
        EXPECT_EQ(titles(), std::make_pair(QStringLiteral("Show thumbnails"), QStringLiteral("Show notes")));
        if (row.reduceMotion) {
            EXPECT_FALSE(rail->isVisible());
            EXPECT_FALSE(notes->isVisible());
            EXPECT_EQ(slide->x(), 0);
            EXPECT_EQ(slide->geometry().bottom() + 1, toolbarTop);
        } else {
            // Right after the clicks both panes are still on their way out.
            EXPECT_TRUE(rail->isVisible());
            EXPECT_GT(slide->x(), 0);
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return !rail->isVisible() && !notes->isVisible() && slide->x() == 0 && slide->geometry().bottom() + 1 == toolbarTop; },
                kPreviewWait));
        }
        toggle("presentation.toggleThumbnails");
        toggle("presentation.toggleNotes");
        if (!row.reduceMotion) {
            EXPECT_LT(slide->x(), 130);
        }
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return slide->x() == 130 && rail->isVisible() && notes->isVisible() && notes->geometry().bottom() + 1 == toolbarTop; },
            kPreviewWait));
        EXPECT_EQ(notes->height(), 110);
    }

    // The grip resizes the notes between 65 and 300 points; dragging back past the press follows the pointer.
    QWidget* grip = findIn(view, "presentation.notesGrip");
    ASSERT_TRUE(grip);
    const auto dragGrip = [&](std::initializer_list<int> moves) {
        // The pointer's screen position counts: the grip itself moves as the pane grows.
        const QPoint start = grip->rect().center();
        const QPointF origin = grip->mapToGlobal(QPointF(start));
        QTest::mousePress(grip, Qt::LeftButton, {}, start);
        for (const int dy : moves) {
            const QPointF global = origin + QPointF(0, dy);
            QMouseEvent move(QEvent::MouseMove, grip->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(grip, &move);
        }
        QTest::mouseRelease(grip, Qt::LeftButton, {}, grip->mapFromGlobal(origin + QPointF(0, *std::prev(moves.end()))).toPoint());
    };
    dragGrip({-10, -500});
    EXPECT_EQ(view->notesHeight(), 300);
    dragGrip({10, 2000});
    EXPECT_EQ(view->notesHeight(), 65);
    dragGrip({-40, -1});
    EXPECT_EQ(view->notesHeight(), 66);
    EXPECT_EQ(notes->height(), 66);

    // Down from the focused notes turns the slide; Ctrl+Down does not, Shift+Down does.
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    notes->setFocus();
    QTest::keyClick(notes, Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(view->pageIndex(), 0);
    QTest::keyClick(notes, Qt::Key_Down);
    EXPECT_EQ(view->pageIndex(), 1);
    QTest::keyClick(rail, Qt::Key_PageDown, Qt::ShiftModifier);
    EXPECT_EQ(view->pageIndex(), 2);
    QTest::keyClick(slide, Qt::Key_Up);
    EXPECT_EQ(view->pageIndex(), 1);
    // With reduce motion a swipe that does not turn is back at once.
    swipe(slide, -30);
    EXPECT_EQ(slide->slideOffset(), 0);
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
}

// With Reduce Motion a turn by swipe or key shows the other slide at once, at rest: no turn is under way and the
// slide has no offset to animate.
TEST(PresentationPreview, WithReduceMotionASlideTurnJumps) {
    TempDir dir("presentation-reduced-turns");
    const std::string deck = makeDeck(dir);
    ASSERT_FALSE(deck.empty());
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    auto* view = openConvertedDeck(fixture, "Reduced.pptx", deck);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->deck());
    UiHarness::settle();
    auto* slide = view->slideView();
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    const struct {
        const char* name;
        int swipeBy;  // 0: the Down key
        int page;
    } rows[] = {{"swipe up", -40, 1}, {"down key", 0, 2}, {"swipe down", 40, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.swipeBy != 0) {
            swipe(slide, row.swipeBy);
        } else {
            slide->setFocus();
            QTest::keyClick(slide, Qt::Key_Down);
        }
        EXPECT_EQ(view->pageIndex(), row.page);
        EXPECT_FALSE(view->isTurningPage());
        EXPECT_EQ(slide->slideOffset(), 0);
    }
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
}

// While a slide turns, swipes and the slide keys are ignored, and a slide chosen in the rail stops the turn and
// shows at rest; a swipe up on the last slide springs back; the notes grip's top line is the separator.
TEST(PresentationPreview, ATurnIgnoresInputAndTheRailStopsIt) {
    TempDir dir("presentation-turns");
    const std::string deck = makeDeck(dir);
    ASSERT_FALSE(deck.empty());
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    auto* view = openConvertedDeck(fixture, "Turns.pptx", deck);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->deck());
    UiHarness::settle();
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
    auto* slide = view->slideView();
    ASSERT_EQ(view->pageIndex(), 0);

    // The mouse and key events below run no event loop: the turn cannot end while they are sent.
    swipe(slide, -40);
    ASSERT_TRUE(view->isTurningPage());
    swipe(slide, -40);
    QTest::keyClick(slide, Qt::Key_Down);
    QTest::keyClick(slide, Qt::Key_PageDown);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isTurningPage(); }, kPreviewWait));
    EXPECT_EQ(view->pageIndex(), 1);
    // The new slide's spring may still be settling when the turn ends.
    EXPECT_TRUE(QTest::qWaitFor([&] { return slide->slideOffset() == 0; }, kPreviewWait));

    // A press on the fifth slide in the rail while the turn to the third has begun.
    QWidget* rail = findIn(view, "presentation.thumbnails");
    QWidget* railViewport = static_cast<QAbstractScrollArea*>(rail)->viewport();
    const int row = ui::previews::presentationThumbnailHeight(view->deck()->pageSize(0));
    QTest::keyClick(slide, Qt::Key_Down);
    ASSERT_TRUE(view->isTurningPage());
    QTest::mouseClick(railViewport, Qt::LeftButton, {}, QPoint(65, 12 + 4 * (row + 10) + row / 2));
    EXPECT_FALSE(view->isTurningPage());
    EXPECT_EQ(view->pageIndex(), 4);
    EXPECT_EQ(slide->slideOffset(), 0);
    // The stopped turn does not come back to show its own slide.
    QTest::qWait(700);
    EXPECT_EQ(view->pageIndex(), 4);
    EXPECT_EQ(slide->slideOffset(), 0);
    EXPECT_EQ(findIn<QLabel>(view, "presentation.counter")->text(), QStringLiteral("5 / 12"));
    EXPECT_EQ(notesShown(view), QStringLiteral("Notes for slide 5"));

    // Past the last slide there is nothing to turn to: the slide springs back.
    view->selectPage(11);
    swipe(slide, -40);
    EXPECT_FALSE(view->isTurningPage());
    EXPECT_EQ(view->pageIndex(), 11);
    EXPECT_TRUE(QTest::qWaitFor([&] { return slide->slideOffset() == 0; }, kPreviewWait));
    EXPECT_EQ(view->pageIndex(), 11);

    // Zoomed beyond the fit, a drag moves the slide under the pointer in any direction and never turns a page.
    view->selectPage(5);
    for (int step = 0; step < 4; ++step) ctrlWheel(slide, 120);
    ASSERT_GT(view->zoom(), view->fitZoom() + 0.5);
    const struct {
        QPoint drag;
    } drags[] = {{{0, -60}}, {{0, 60}}, {{-50, 0}}, {{40, -45}}};
    for (const auto& d : drags) {
        SCOPED_TRACE(QString("%1,%2").arg(d.drag.x()).arg(d.drag.y()).toStdString());
        const QRectF before = slide->pageRect();
        const QPoint start = slide->rect().center();
        QTest::mousePress(slide, Qt::LeftButton, {}, start);
        for (int step = 1; step <= 4; ++step) {
            const QPointF at(start + d.drag * step / 4);
            QMouseEvent move(QEvent::MouseMove, at, slide->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(slide, &move);
        }
        QTest::mouseRelease(slide, Qt::LeftButton, {}, start + d.drag);
        EXPECT_FALSE(view->isTurningPage());
        EXPECT_EQ(view->pageIndex(), 5);
        EXPECT_EQ(slide->slideOffset(), 0);
        EXPECT_EQ(slide->pageRect().topLeft() - before.topLeft(), QPointF(d.drag));
    }
    UiHarness::settle();
    EXPECT_EQ(view->pageIndex(), 5);
    UiHarness::click(findIn(view, "presentation.fit"));

    // The grip's hairline: black at alpha 26 over white, white at alpha 26 over grey 18.
    QWidget* grip = findIn(view, "presentation.notesGrip");
    ASSERT_TRUE(grip);
    for (const auto& [appearance, level] : {std::pair{ui::ThemeAppearance::light, 229}, std::pair{ui::ThemeAppearance::dark, 42}}) {
        fixture.harness.setAppearance(appearance);
        const QImage bar = grip->grab().toImage();
        const QColor line = bar.pixelColor(4, 0);
        EXPECT_NEAR(line.red(), level, 1) << static_cast<int>(appearance);
        EXPECT_EQ(line.red(), line.green());
        EXPECT_EQ(line.green(), line.blue());
        // Below it, the chrome.
        EXPECT_EQ(bar.pixelColor(4, static_cast<int>(std::lround(bar.devicePixelRatio()))), ui::palette::themeChromeColor());
    }
}

// A deck the renderer page cannot draw (here a PowerPoint package under a Keynote name: no Keynote index) goes
// to the office converter, which reads it; nothing is left in the rendered-preview cache.
TEST(PresentationPreview, AKeynoteDeckThePageCannotDrawFallsBackToTheConverter) {
    TempDir dir("keynote-fallback");
    const std::string deck = makeDeck(dir);
    ASSERT_FALSE(deck.empty());
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    const auto item = fixture.importFile("Quarterly review.key", deck);
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* view = findIn<PresentationDocumentView>(detail, "presentation.document");
    ASSERT_TRUE(view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait));
    ASSERT_TRUE(view->deck()) << view->errorMessage().value_or("").toStdString();
    EXPECT_EQ(view->deck()->pageCount(), 12);
    EXPECT_EQ(view->deck()->pdf().parent_path(), extraction::WordPDFPreviewConverter::cacheFolder("KeynoteLibreOfficePreviews"));
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_empty(ui::previews::KeynotePDFConverter::cacheFolder(), error));
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

TEST(PresentationPreview, AKeynoteDeckTheConverterCannotReadShowsItsPicture) {
    DetailFixture fixture("zh-Hans-CN");
    ui::previews::registerPreviewers();
    TempDir dir("keynote-preview");
    QImage picture(320, 180, QImage::Format_RGB32);
    picture.fill(QColor(200, 80, 40));
    ASSERT_TRUE(writeZip(dir / "deck.key", {{"preview.jpg", encodedImage(picture, "JPEG")}, {"Index/Document.iwa", "x"}}));
    std::ifstream in(dir / "deck.key", std::ios::binary);
    const auto item = fixture.importFile("Launch.key", std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* view = findIn<PresentationDocumentView>(detail, "presentation.document");
    ASSERT_TRUE(view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait));
    EXPECT_FALSE(view->deck());
    auto* content = findIn<ui::previews::ContentPreviewView>(view, "preview.content");
    ASSERT_TRUE(content);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !content->isLoading(); }, kPreviewWait));
    EXPECT_EQ(content->picture().size(), QSize(320, 180));
    EXPECT_FALSE(findIn(view, "presentation.error"));
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

// A PowerPoint deck the converter cannot turn into slides: the conversion-failed text as plain text, wrapped
// in a narrow detail, and 12 points under it the button that opens the file, the two centred.
TEST(PresentationPreview, ADeckThatCannotBeConvertedShowsItsMessageOverTheOpenButton) {
    TempDir dir("presentation-error");
    const auto fake = dir / "soffice";
    {
        std::ofstream(fake) << "#!/bin/sh\nout=; previous=\n"
                               "for a; do [ \"$previous\" = --outdir ] && out=$a; previous=$a; done\n"
                               "name=$(basename \"$a\"); stem=${name%.*}\n"
                               "case \"$stem\" in\n"
                               "  Empty*) printf 'not a pdf' > \"$out/$stem.pdf\";;\n"
                               "  *) exit 1;;\n"
                               "esac\n";
    }
    std::filesystem::permissions(fake, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
    ScopedEnvironment environment;
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    const struct {
        const char* name;
        const char* contents;
    } cases[] = {
        {"Failing.pptx", "the converter gives up on this one"},
        {"Empty.pptx", "the converter writes something that is not a PDF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetailFixture fixture("zh-Hans-CN", {420, 600});
        ui::previews::registerPreviewers();
        QWidget* detail = fixture.open(fixture.importFile(c.name, c.contents));
        ASSERT_TRUE(detail);
        auto* view = findIn<PresentationDocumentView>(detail, "presentation.document");
        ASSERT_TRUE(view);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kConversionWait));
        EXPECT_FALSE(view->deck());
        view->resize(240, 500);
        QApplication::processEvents();
        auto* error = findIn(view, "presentation.error");
        auto* message = findIn<QLabel>(view, "presentation.error.message");
        auto* button = findIn<QAbstractButton>(view, "presentation.error.openDefault");
        ASSERT_TRUE(error && message && button);
        EXPECT_EQ(error->geometry(), view->rect());
        EXPECT_EQ(message->text(), "文档未能转换成可阅读的 PDF。原文件没有被修改，可用默认应用打开。");
        EXPECT_EQ(message->textFormat(), Qt::PlainText);
        EXPECT_TRUE(message->wordWrap());
        EXPECT_GT(message->height(), message->fontMetrics().height() * 3 / 2) << "the message wraps in a narrow view";
        EXPECT_LE(message->geometry().right(), error->width());
        EXPECT_EQ(button->text(), "用默认应用打开");
        EXPECT_EQ(button->geometry().top() - message->geometry().bottom() - 1, 12);
        EXPECT_NEAR(button->geometry().center().x(), error->width() / 2, 1);
        EXPECT_NEAR((message->geometry().top() + button->geometry().bottom()) / 2, error->height() / 2, 2);
        // The message follows the appearance.
        EXPECT_EQ(message->palette().color(QPalette::WindowText), ui::palette::primaryText());
        fixture.harness.setAppearance(ui::ThemeAppearance::dark);
        QApplication::processEvents();
        EXPECT_EQ(message->palette().color(QPalette::WindowText), ui::palette::primaryText());
        // And the language: the failure is told again in the new one.
        fixture.harness.setLanguage("en-US");
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(&fixture.harness.window(), &change);
        EXPECT_EQ(message->text(), "The document could not be converted into a readable PDF. The original file was not changed; "
                                   "you can open it in its default app.");
        EXPECT_EQ(error->accessibleName(), message->text());
        EXPECT_EQ(view->errorMessage(), message->text());
    }
}

}  // namespace
}  // namespace tessaril::test
