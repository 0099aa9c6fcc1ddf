// Pictures to look at (never compared): every page in both appearances and in English and Simplified
// Chinese, a tab strip with long names, its hover card and overflow list, the question before closing a tab
// read aloud, the summary preview, a tooltip and the PDF toolbar. The PNGs go to
// test-artifacts/looks/.

#include <gtest/gtest.h>

#include <QImage>
#include <QMessageBox>
#include <QPainter>

#include "app/shell/AppShellState.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/ui/ScriptedTabs.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/DocumentTabBarView.hpp"
#include "ui/window/PDFAnnotationToolbar.hpp"

namespace tessaril {
namespace {

using test::UiHarness;

struct Look {
    std::string language;  // "appLanguage"
    // Must differ between the languages: it is the last part of each PNG name, so two equal codes
    // would make the second run overwrite the first run's pictures.
    std::string code;      // in the file name
};

// Every TEST_P below runs once per language in the suite at the end of the file, so three tests
// with two languages give six runs.
class Looks : public ::testing::TestWithParam<Look> {};

// A picture that is not one flat colour (something was drawn).
bool hasContent(const std::filesystem::path& png) {
    const QImage image(QString::fromStdString(png.string()));
    // A missing or unreadable PNG loads as a null image, so a failed grab also fails the caller's
    // expectation.
    if (image.isNull()) return false;
    // The centre pixel is the reference, and every seventh pixel in both directions is compared
    // with it until one differs. An image of 520 x 42 is sampled at 75 x 6 = 450 points; a detail
    // that falls between the points goes unseen.
    const QRgb first = image.pixel(image.width() / 2, image.height() / 2);
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            if (image.pixel(x, y) != first) return true;
    return false;
}

TEST_P(Looks, EveryPageInBothAppearances) {
    const Look look = GetParam();
    UiHarness harness({.language = look.language});
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        harness.setAppearance(appearance);
        const std::string mode = appearance == ui::ThemeAppearance::light ? "light" : "dark";
        for (const AppPageID page : app_page::allCases()) {
            harness.shell().showPage(page);
            UiHarness::settle();
            // The name joins page, appearance and language code, for example a page's raw value
            // followed by "-dark-zh-Hans", so no combination replaces another.
            const auto png = harness.grab("looks", std::string(app_page::rawValue(page)) + "-" + mode + "-" + look.code);
            EXPECT_TRUE(hasContent(png)) << png;
        }
    }
}

TEST_P(Looks, TabsWithLongNamesSummaryTooltipAndToolbar) {
    const Look look = GetParam();
    UiHarness harness({.language = look.language});
    auto tabs = std::make_shared<test::ScriptedTabs>();
    harness.shell().documentTabRequests = tabs;
    // The test keeps its own pointer to the scripted tabs, so it can still fill them after handing
    // them to the shell. d1 gets the long Chinese name and is also made the active tab.
    for (int i = 0; i < 6; ++i)
        tabs->items.push_back(test::tabItem("d" + std::to_string(i),
                                            i == 1 ? "季度报告 — 一份名字非常非常长的文档，用来看中间省略是否好看.pdf"
                                                   : "Quarterly report with a rather long name " + std::to_string(i) + ".pdf",
                                            "inbox/Reports"));
    tabs->resident = {"d0", "d1"};
    harness.shell().isSearchTabOpen = true;
    harness.shell().documentTabs.modify([](DocumentTabSession& session) { session.activeItemID = "d1"; });
    harness.shell().showPage(AppPageID::files);
    harness.shell().documentTabs.modify([](DocumentTabSession& session) { session.activeItemID = "d1"; });
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        harness.setAppearance(appearance);
        const std::string mode = appearance == ui::ThemeAppearance::light ? "light" : "dark";
        UiHarness::hover(UiHarness::find("sidebar.files"));
        EXPECT_TRUE(hasContent(harness.grab("looks", "tabs-" + mode + "-" + look.code)));
        // Ends the hover so that it does not carry over into the summary picture.
        UiHarness::unhover(UiHarness::find("sidebar.files"));
        harness.shell().summaryState.modify([](ItemSummaryState& state) {
            // Both scripts appear in one text, so each language run shows Chinese and Latin glyphs
            // together.
            state.summaryText = std::string("这份季度报告总结了本季度的收入、支出与主要风险。\n") +
                                "The report covers revenue, costs and the main risks of the quarter, in detail.";
        });
        harness.shell().isSummaryPreviewPresented = true;
        UiHarness::settle();
        EXPECT_TRUE(hasContent(harness.grab("looks", "summary-" + mode + "-" + look.code)));
        harness.shell().isSummaryPreviewPresented = false;
        // Built without a place in the harness window, which is why it gets its own size and is
        // passed to grab explicitly. A new one is made for each appearance.
        ui::PDFAnnotationToolbar toolbar(harness.shell());
        toolbar.resize(520, 42);
        harness.shell().detailPDFPageCount = 3;
        EXPECT_TRUE(hasContent(harness.grab("looks", "pdf-toolbar-" + mode + "-" + look.code, &toolbar)));
        // The same toolbar is pictured again without a page count. This also puts the shell back
        // as it was before the next appearance.
        harness.shell().detailPDFPageCount = std::nullopt;
        harness.grab("looks", "pdf-toolbar-disabled-" + mode + "-" + look.code, &toolbar);
    }
}

// The tab strip's hover card with a thumbnail, its overflow list (a long name, a speaker mark) and the
// question before closing a tab that is read aloud.
TEST_P(Looks, TabHoverCardOverflowListAndTheReadingQuestion) {
    using namespace std::chrono_literals;
    const Look look = GetParam();
    UiHarness harness({.language = look.language, .windowSize = QSize(1100, 760)});
    // The tab row appears at once, so the card is placed under the row where it stays.
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    auto& shell = harness.shell();
    for (int i = 0; i < 7; ++i) {
        const std::string id = "d" + std::to_string(i);
        shell.documentTabItems[id] = test::tabItem(id,
                                                   i == 5 ? "季度报告 — 一份名字非常非常长的文档，用来看中间省略是否好看.pdf"
                                                          : "Quarterly report with a rather long name " + std::to_string(i) + ".pdf",
                                                   "inbox/Reports/2026");
    }
    // These ids must match the keys filled in above, because the order and the items are stored
    // separately.
    shell.documentTabs.modify([](DocumentTabSession& session) {
        session.orderedItemIDs = {"d0", "d1", "d2", "d3", "d4", "d5", "d6"};
    });
    // The same path is returned by readingAloudSourcePath below, which marks d6 as the document
    // being read. Change both together, or the question at the end loses its subject.
    shell.documentResources["d6"] = std::make_shared<DocumentTabResources>("/vault/files/inbox/Reports/2026/d6.pdf");
    shell.isReadingAloudActive = [] { return true; };
    shell.readingAloudSourcePath = [] { return std::optional<std::string>("/vault/files/inbox/Reports/2026/d6.pdf"); };
    shell.documentTabRequests = makeShellDocumentTabRequests(shell);
    QImage page(300, 420, QImage::Format_ARGB32);
    page.fill(QColor(250, 248, 240));
    {
        // The inner scope ends the painter before the image is handed to the cache.
        QPainter painter(&page);
        painter.fillRect(QRect(30, 40, 240, 24), QColor(40, 90, 160));
        // The bar widths cycle with y % 3: y = 90 gives 200, y = 112 gives 220, y = 134 gives 240,
        // then 200 again.
        for (int y = 90; y < 400; y += 22) painter.fillRect(QRect(30, y, 200 + (y % 3) * 20, 8), QColor(120, 120, 120));
    }
    // Stored under d2, the tab hovered below, so that the card has a thumbnail to show.
    thumbnails::ThumbnailMemoryCache::shared().setImage(page, "d2");
    shell.showPage(AppPageID::files);
    UiHarness::settle();
    auto* strip = UiHarness::find<ui::DocumentTabBarView>("document.tabs");
    ASSERT_TRUE(strip);
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        harness.setAppearance(appearance);
        const std::string mode = appearance == ui::ThemeAppearance::light ? "light" : "dark";
        // The hover is driven by hand: report it, move the harness clock 500 ms on, then run the
        // deadline step. No real time has to pass, but the order matters.
        strip->hoverChanged("d2", true);
        harness.clock().advance(500ms);
        strip->hoverDeadlineStep();
        UiHarness::settle();
        EXPECT_TRUE(strip->hoverCardShowsThumbnail());
        EXPECT_TRUE(hasContent(harness.grab("looks", "tab-hover-card-" + mode + "-" + look.code)));
        // Puts the card away before the overflow list is opened.
        strip->resetHoverCard();
        UiHarness::click(UiHarness::find("document.tabs.overflow"));
        ASSERT_TRUE(strip->overflowList());
        UiHarness::settle();
        EXPECT_TRUE(hasContent(harness.grab("looks", "tab-overflow-list-" + mode + "-" + look.code, strip->overflowList())));
        strip->overflowList()->close();
        UiHarness::settle();
        shell.closeDocumentTabs({"d6"}, false, std::nullopt);
        UiHarness::settle();
        auto* alert = harness.view().closeWhileReadingAlert();
        ASSERT_TRUE(alert);
        EXPECT_TRUE(hasContent(harness.grab("looks", "close-while-reading-" + mode + "-" + look.code, alert)));
        // Cancelling keeps d6 open, so the dark round can raise the same question again.
        shell.cancelPendingTabClose();
        UiHarness::settle();
    }
    // The cache and the motion preference are shared by the whole process, so both are reset for
    // the tests that follow.
    thumbnails::ThumbnailMemoryCache::shared().clear();
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
}

// GoogleTest accepts no hyphen in these names, hence zhHans here while files keep zh-Hans. Names
// must also be unique: a third language needs its own branch, since everything except "en" maps to
// zhHans.
INSTANTIATE_TEST_SUITE_P(Languages, Looks, ::testing::Values(Look{"en-US", "en"}, Look{"zh-Hans-CN", "zh-Hans"}),
                         [](const auto& info) { return info.param.code == "en" ? std::string("en") : std::string("zhHans"); });

}  // namespace
}  // namespace tessaril
