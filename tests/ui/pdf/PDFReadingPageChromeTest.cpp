// The reading page's chrome after the page was made: the lines of the bottom bar, the sidebar and the
// toolbar row in the colours of the current theme.

#include <gtest/gtest.h>

#include "tests/ui/pdf/PDFReadingPageFixture.hpp"

namespace tessaril::ui {
namespace {

// The lines of the page's chrome: the bottom bar's top edge and its separator in the system separator colour,
// the line beside the open sidebar too, and the line under the toolbar row; each follows a change of theme
// made while the page is open.
TEST(PDFReadingPage, TheChromeLinesFollowTheThemeInTheirOwnColours) {
    PageFixture f;
    f.waitForPages();
    f.showSidebar();
    auto* bar = f.page->findChild<QWidget*>("pdf.bottomBar");
    auto* separator = f.page->findChild<QWidget*>("pdf.bottomBar.separator");
    auto* toolbarLine = f.page->findChild<QWidget*>("pdf.toolbarDivider");
    auto* sidebarLine = f.page->findChild<QWidget*>("pdf.sidebarDivider");
    ASSERT_TRUE(bar && separator && toolbarLine && sidebarLine);
    for (ThemeAppearance appearance : {ThemeAppearance::light, ThemeAppearance::dark, ThemeAppearance::light}) {
        f.harness.setAppearance(appearance);
        const QImage page = f.page->grab().toImage();
        const auto at = [&](QWidget* w, QPoint p) { return page.pixelColor(w->mapTo(f.page.get(), p)); };
        const char* name = appearance == ThemeAppearance::dark ? "dark" : "light";
        EXPECT_LE(colourDistance(at(bar, QPoint(bar->width() / 2, 0)), overChrome(palette::separatorColor())), 2) << name;
        EXPECT_LE(colourDistance(at(separator, QPoint(0, 8)), overChrome(palette::separatorColor())), 2) << name;
        EXPECT_EQ(at(toolbarLine, QPoint(toolbarLine->width() / 2, 0)).rgb(), palette::themeBorderColor().rgb()) << name;
        ASSERT_EQ(sidebarLine->width(), 1);
        const QColor beside = sidebarLine->grab().toImage().pixelColor(0, sidebarLine->height() / 2);
        const QColor under = sidebarLine->palette().color(QPalette::Window);
        EXPECT_LE(colourDistance(beside, overChrome(palette::separatorColor(), under)), 2) << name << " " << beside.name().toStdString();
    }
}

}  // namespace
}  // namespace tessaril::ui
