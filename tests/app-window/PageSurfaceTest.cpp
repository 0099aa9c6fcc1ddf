// The pages of the real window lie on the content surface without a backdrop of their own: where a page draws
// nothing, the surface's chrome colour shows (white light, grey 18 dark), never the grey of the fields.

#include <QImage>

#include "tests/app-window/AppWindowFixture.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

class PageSurface : public AppWindow {
protected:
    std::vector<Entry> vaultEntries() const override { return {{"report-q3.pdf"}}; }
    std::string language() const override { return "en-US"; }
    void TearDown() override {
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
        AppWindow::TearDown();
    }
};

TEST_F(PageSurface, EveryPageShowsTheSurfaceColourWhereItDrawsNothing) {
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        ui::setCurrentAppearance(appearance);
        settle();
        const QColor chrome = ui::palette::themeChromeColor(appearance);
        const char* look = appearance == ui::ThemeAppearance::light ? "light" : "dark";
        for (const auto page : {AppPageID::files, AppPageID::trash, AppPageID::search}) {
            SCOPED_TRACE(std::string(app_page::rawValue(page)) + " " + look);
            shell->showPage(page);
            settle();
            auto* surface = find("content-surface");
            ASSERT_TRUE(surface);
            const QImage image = surface->grab().toImage();
            // Below anything the page lists, away from the rounded corners.
            EXPECT_EQ(image.pixelColor(image.width() - 40, image.height() - 40), chrome);
            EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() - 40), chrome);
        }
        // Pictures of the main pages to look at.
        for (const auto page : {AppPageID::files, AppPageID::links, AppPageID::trash, AppPageID::search,
                                AppPageID::analytics, AppPageID::backup, AppPageID::shares}) {
            shell->showPage(page);
            settle();
            grab("page-" + std::string(app_page::rawValue(page)) + "-" + look);
        }
    }
}

}  // namespace
}  // namespace tessaril::test
