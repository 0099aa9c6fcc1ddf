// The office viewers' bars: their hairlines are drawn in the separator colour (black or white at alpha 26 over
// the chrome), and the texts they show follow a language switch made while they are on screen.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPdfWriter>

#include <fstream>

#include "extraction/NumbersWorkbook.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/previews/NumbersPreview.hpp"
#include "ui/previews/PresentationPreview.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/SpreadsheetGridView.hpp"

namespace tessaril::test {
namespace {

// An upper limit in milliseconds, not a delay: QTest::qWaitFor returns as soon as its condition
// holds, so only a conversion that never finishes costs the full three minutes.
constexpr int kDeckConversionWait = 180'000;

// The hairline's grey over the chrome: black at 26/255 over white, white at 26/255 over grey 18.
struct ChromeHairline {
    ui::ThemeAppearance appearance;
    // The grey expected after blending, the same in red, green and blue. Light: 255 − 26 = 229.
    // Dark: 18 + (255 − 18) × 26/255 ≈ 42.
    int level;
};
// The tests also tell the two rows apart by level when they name their pictures: above 100 is
// light, so a changed value has to stay on its own side of 100.
constexpr ChromeHairline kChromeHairlines[] = {{ui::ThemeAppearance::light, 229}, {ui::ThemeAppearance::dark, 42}};

// `at` counts the picture's own pixels, so callers holding widget coordinates must scale them by
// the device pixel ratio first.
void expectChromeHairline(const QImage& picture, QPoint at, int level) {
    const QColor line = picture.pixelColor(at);
    // One step of tolerance covers rounding in the blend. Only red is held against the level; the
    // two equalities tie green and blue to it, so a tinted line fails even when its red is right.
    EXPECT_NEAR(line.red(), level, 1) << at.x() << "," << at.y();
    EXPECT_EQ(line.red(), line.green());
    EXPECT_EQ(line.green(), line.blue());
}

TEST(OfficeViewerChrome, TheDividerAboveTheSheetTabsIsASeparatorHairline) {
    UiHarness harness({.language = "en-US"});
    extraction::SpreadsheetSheet sheet;
    sheet.name = "Budget";
    sheet.rows = {{extraction::SpreadsheetCell{"1"}}};
    PreviewHost host({500, 300});
    auto* content = host.hold(new ui::previews::SpreadsheetWorkbookContent("/tmp/budget.xlsx", {sheet}));
    // One widget goes through both appearances, so the strip has to repaint on a switch and not
    // merely start out in the right colours.
    for (const auto& [appearance, level] : kChromeHairlines) {
        SCOPED_TRACE(static_cast<int>(appearance));
        harness.setAppearance(appearance);
        UiHarness::settle();
        // Grabbing the strip alone puts its top edge at row 0 of the picture. At a device pixel
        // ratio of 2, a one-unit hairline covers rows 0 and 1, and the chrome is then sampled at
        // row 2.
        const QImage strip = content->tabStrip()->grab().toImage();
        expectChromeHairline(strip, QPoint(2, 0), level);
        // Below it, the chrome.
        EXPECT_EQ(strip.pixelColor(2, static_cast<int>(std::lround(strip.devicePixelRatio()))), ui::palette::themeChromeColor());
        grabPreview(host.window(), "previews", std::string("workbook-tabs-divider-") + (level > 100 ? "light" : "dark"));
    }
}

// A workbook with two tables on its first sheet (the second read only in part), a sheet without tables, and a
// layout of three pages for its two sheets, so every label of the view exists.
extraction::NumbersWorkbookReader::Result labelledNumbersWorkbook(const std::filesystem::path& pdf) {
    {
        // The inner block matters: the painter and then the writer are destroyed at its end, which
        // completes the PDF before its path is handed out.
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setPageSize(QPageSize(QSizeF(400, 300), QPageSize::Point));
        QPainter painter(&writer);
        for (int page = 0; page < 3; ++page) {
            // Starting the painter already opens the first page, so two calls make three pages;
            // calling it for page 0 as well would leave a blank page in front.
            if (page > 0) writer.newPage();
            painter.drawText(QPointF(40, 40), QString::number(page));
        }
    }
    using Table = extraction::NumbersWorkbookPreview::Table;
    // The two number lists have one entry for each column and each row: two and two here, two and
    // one for the second table. The final flag marks a table as cut.
    Table first{"Income", {{"Month", "Amount"}, {"January", "120"}}, {90, 70}, {20, 20}, 1, 0, false};
    Table second{"Expenses", {{"Rent", "900"}}, {110, 70}, {20}, 0, 1, true};
    extraction::NumbersWorkbookReader::Result result;
    // The order counts: the tests choose index 1 in the table picker to reach "Expenses", the cut
    // table, and so bring up its notice.
    result.workbook.sheets = {{"Plan", {first, second}}, {"Empty", {}}};
    result.pdfURL = pdf;
    return result;
}

TEST(OfficeViewerChrome, TheNumbersViewsLabelsFollowALanguageSwitch) {
    UiHarness harness({.language = "en-US"});
    TempDir dir("numbers-language");
    // The reader passed to the view captures this by reference and returns it for whatever path it
    // is given, so the test writes no Plan.numbers. The result has to outlive every call the view
    // makes to that reader.
    const auto result = labelledNumbersWorkbook(dir / "layout.pdf");
    PreviewHost host({900, 600});
    auto* view = host.hold(new ui::previews::NumbersDocumentView(
        nullptr, dir / "Plan.numbers", [&](const std::filesystem::path&, const std::stop_token&) { return result; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kPreviewWait));
    UiHarness::settle();
    auto* picker = view->tablePicker();
    auto* cut = findIn<QLabel>(view, "numbers.truncationNotice");
    auto* none = findIn<QLabel>(view, "numbers.noTables");
    ASSERT_TRUE(picker && cut && none && view->notice());
    // The caption is found through its buddy, the control it labels, and not through an object
    // name. If no label has the picker as its buddy, this stays null and the assertion below stops
    // the test.
    QLabel* pickerLabel = nullptr;
    for (auto* label : view->findChildren<QLabel*>())
        if (label->buddy() == picker) pickerLabel = label;
    ASSERT_TRUE(pickerLabel);
    // The key is the Chinese wording and serves as the expected text after the switch. The label
    // pointers are taken once, before the switch, so the second check shows that the existing
    // labels were given new texts, not that new labels replaced them.
    const struct {
        QLabel* label;
        const char* key;
        const char* english;
    } labels[] = {{pickerLabel, "表格", "Table"},
                  {cut, "仅显示部分单元格", "Only part of the cells is shown"},
                  {none, "没有可显示的表格", "No tables to show"},
                  {view->notice(), "原始布局按整份工作簿显示", "The original layout shows the whole workbook"}};
    // A label's text can be read while it is hidden, so all four are compared without first
    // bringing each one into view.
    for (const auto& each : labels) EXPECT_EQ(each.label->text(), QString::fromUtf8(each.english)) << each.key;
    EXPECT_EQ(picker->accessibleName(), QStringLiteral("Table"));

    // The language has to change before the event goes out, because widgets that renew their texts
    // on LanguageChange read the language in force at that moment. sendEvent delivers at once,
    // which lets the event live on the stack, and QWidget passes it on to its children.
    harness.setLanguage("zh-Hans-CN");
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(host.window(), &change);
    UiHarness::settle();
    for (const auto& each : labels) EXPECT_EQ(each.label->text(), QString::fromUtf8(each.key)) << each.key;
    EXPECT_EQ(picker->accessibleName(), QStringLiteral("表格"));
    // "Income" is complete, so the cut notice needs "Expenses" selected before it can be expected
    // on screen.
    picker->setCurrentIndex(1);
    UiHarness::settle();
    ASSERT_TRUE(cut->isVisible());
    grabPreview(host.window(), "previews", "numbers-after-language-switch-zh");
}

// The notices of the Numbers view (the cut table's, the layout's and the empty sheet's) take the colours of an
// appearance switched to while they are shown.
TEST(OfficeViewerChrome, TheNumbersViewsNoticesFollowAnAppearanceSwitch) {
    UiHarness harness({.language = "en-US"});
    harness.setAppearance(ui::ThemeAppearance::light);
    TempDir dir("numbers-appearance");
    const auto result = labelledNumbersWorkbook(dir / "layout.pdf");
    PreviewHost host({900, 600});
    auto* view = host.hold(new ui::previews::NumbersDocumentView(
        nullptr, dir / "Plan.numbers", [&](const std::filesystem::path&, const std::stop_token&) { return result; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kPreviewWait));
    // The cut table is selected before the first switch, so its notice is already showing when the
    // appearance changes.
    view->tablePicker()->setCurrentIndex(1);
    UiHarness::settle();
    auto* cut = findIn<QLabel>(view, "numbers.truncationNotice");
    auto* none = findIn<QLabel>(view, "numbers.noTables");
    ASSERT_TRUE(cut && none && view->notice());
    ASSERT_TRUE(cut->isVisible());
    // The view starts light, so beginning with dark makes each pass a real change. The second dark
    // pass shows that colours are renewed again after a return to light.
    for (const auto appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        const bool dark = appearance == ui::ThemeAppearance::dark;
        SCOPED_TRACE(dark ? "dark" : "light");
        harness.setAppearance(appearance);
        UiHarness::settle();
        // The expected colours are asked for by appearance, so they do not depend on the theme the
        // harness has just set.
        const QColor secondary = ui::palette::secondaryText(appearance), chrome = ui::palette::themeChromeColor(appearance);
        EXPECT_EQ(cut->palette().color(QPalette::WindowText), secondary);
        // These two are checked for their background as well as their text; for the cut notice
        // only the text colour is compared.
        for (QLabel* label : {none, view->notice()}) {
            EXPECT_EQ(label->palette().color(QPalette::WindowText), secondary) << label->objectName().toStdString();
            EXPECT_EQ(label->palette().color(QPalette::Window), chrome) << label->objectName().toStdString();
        }
        grabPreview(host.window(), "previews", std::string("numbers-notices-") + (dark ? "dark" : "light"));
    }
}

// A three-slide flat OpenDocument presentation; the viewer has the office converter make its PDF.
std::filesystem::path writeFlatDeck(const TempDir& dir) {
    std::string slides;
    // Counting from 1 makes both the page names and the visible texts run from 1 to 3. Each page
    // refers to the master page "Default", which the document below must define under the same
    // name.
    for (int i = 1; i <= 3; ++i)
        slides += "<draw:page draw:name=\"p" + std::to_string(i) + "\" draw:master-page-name=\"Default\"><draw:frame svg:x=\"2cm\" "
                  "svg:y=\"2cm\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box><text:p>Slide " + std::to_string(i) +
                  "</text:p></draw:text-box></draw:frame></draw:page>";
    const auto path = dir / "deck.fodp";
    // The pieces are joined into one string before anything is written. The stream is a temporary,
    // so the file is flushed and closed at the end of this statement, before the path is returned.
    std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:master-styles><style:master-page style:name="Default"/></office:master-styles>
<office:body><office:presentation>)" + slides + "</office:presentation></office:body></office:document>";
    return path;
}

TEST(OfficeViewerChrome, ThePresentationToolbarsLinesAreSeparatorsAndItsTitlesFollowALanguageSwitch) {
    UiHarness harness({.language = "en-US"});
    TempDir dir("presentation-toolbar");
    const auto deck = writeFlatDeck(dir);
    PreviewHost host({900, 600});
    auto* view = host.hold(new ui::previews::PresentationDocumentView(nullptr, deck, ""));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kDeckConversionWait));
    // Loading can also end without a deck, so the end of the wait alone proves nothing; the view's
    // error message is printed to explain a failed conversion.
    ASSERT_TRUE(view->deck()) << view->errorMessage().value_or("").toStdString();
    UiHarness::settle();
    QWidget* toolbar = findIn(view, "presentation.toolbar");
    ASSERT_TRUE(toolbar);
    // The separators share one object name, so they are fetched as a list. The count is asserted
    // because the loop over them would pass silently on an empty one.
    const auto separators = toolbar->findChildren<QWidget*>("presentation.toolbar.separator");
    ASSERT_EQ(separators.size(), 3);
    for (const auto& [appearance, level] : kChromeHairlines) {
        SCOPED_TRACE(static_cast<int>(appearance));
        harness.setAppearance(appearance);
        UiHarness::settle();
        const QImage picture = view->grab().toImage();
        const double ratio = picture.devicePixelRatio();
        // Turns the view's logical coordinates into pixels of the grabbed picture: at a ratio of
        // 2, (4, 40) becomes (8, 80). Fractions are cut off.
        const auto pixel = [ratio](QPoint point) { return QPoint(static_cast<int>(point.x() * ratio), static_cast<int>(point.y() * ratio)); };
        // The bar's top edge, left of its first button.
        expectChromeHairline(picture, pixel(QPoint(4, toolbar->y())), level);
        // Two units below the edge lies past the hairline, so a line drawn too thick, or a bar
        // filled with the line's colour, fails here.
        EXPECT_EQ(picture.pixelColor(pixel(QPoint(4, toolbar->y() + 2))), ui::palette::themeChromeColor());
        // Each separator's middle line.
        for (QWidget* line : separators) {
            // A child's geometry is relative to its parent, so the toolbar's position is added to
            // reach the view's coordinates. With the toolbar at (0, 40), a separator at (100, 8)
            // sized 1 × 16 lands at (100, 48), and its centre is (100, 55).
            const QRect frame = line->geometry().translated(toolbar->pos());
            expectChromeHairline(picture, pixel(QPoint(frame.center().x(), frame.center().y())), level);
        }
        grabPreview(host.window(), "previews", std::string("presentation-toolbar-") + (level > 100 ? "light" : "dark"));
    }

    const struct {
        const char* name;
        const char* english;
        const char* chinese;
    } titles[] = {{"presentation.startPlayback", "Start slideshow", "开始演示"},
                  {"presentation.fit", "Fit to Window", "适应窗口"},
                  {"presentation.zoom", "Zoom", "缩放画布"}};
    // The widgets are looked up by name in each loop, so this check, unlike the one on the Numbers
    // labels, would also accept controls rebuilt during the switch.
    for (const auto& title : titles) EXPECT_EQ(findIn(view, title.name)->accessibleName(), QString::fromUtf8(title.english)) << title.name;
    harness.setLanguage("zh-Hans-CN");
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(host.window(), &change);
    UiHarness::settle();
    for (const auto& title : titles) EXPECT_EQ(findIn(view, title.name)->accessibleName(), QString::fromUtf8(title.chinese)) << title.name;
    // Checked only after the switch, as a further control beside the three in the table.
    EXPECT_EQ(findIn(view, "presentation.zoomOut")->accessibleName(), QStringLiteral("缩小"));
}

}  // namespace
}  // namespace tessaril::test
