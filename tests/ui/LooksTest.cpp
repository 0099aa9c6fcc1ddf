// Pictures to look at (never compared): every page in both appearances and in English and Simplified
// Chinese, a tab strip with long names, the summary preview, a tooltip and the PDF toolbar. The PNGs go to
// test-artifacts/looks/.

#include <gtest/gtest.h>

#include <QImage>

#include "app/shell/AppShellState.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/ui/ScriptedTabs.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/PDFAnnotationToolbar.hpp"

namespace tessaril {
namespace {

using test::UiHarness;

struct Look {
    std::string language;  // "appLanguage"
    std::string code;      // in the file name
};

class Looks : public ::testing::TestWithParam<Look> {};

// A picture that is not one flat colour (something was drawn).
bool hasContent(const std::filesystem::path& png) {
    const QImage image(QString::fromStdString(png.string()));
    if (image.isNull()) return false;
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
        UiHarness::unhover(UiHarness::find("sidebar.files"));
        harness.shell().summaryState.modify([](ItemSummaryState& state) {
            state.summaryText = std::string("这份季度报告总结了本季度的收入、支出与主要风险。\n") +
                                "The report covers revenue, costs and the main risks of the quarter, in detail.";
        });
        harness.shell().isSummaryPreviewPresented = true;
        UiHarness::settle();
        EXPECT_TRUE(hasContent(harness.grab("looks", "summary-" + mode + "-" + look.code)));
        harness.shell().isSummaryPreviewPresented = false;
        ui::PDFAnnotationToolbar toolbar(harness.shell());
        toolbar.resize(520, 42);
        harness.shell().detailPDFPageCount = 3;
        EXPECT_TRUE(hasContent(harness.grab("looks", "pdf-toolbar-" + mode + "-" + look.code, &toolbar)));
        harness.shell().detailPDFPageCount = std::nullopt;
        harness.grab("looks", "pdf-toolbar-disabled-" + mode + "-" + look.code, &toolbar);
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, Looks, ::testing::Values(Look{"en-US", "en"}, Look{"zh-Hans-CN", "zh-Hans"}),
                         [](const auto& info) { return info.param.code == "en" ? std::string("en") : std::string("zhHans"); });

}  // namespace
}  // namespace tessaril
