// The overview page's tag section, offscreen: the order by use with stable ties, the empty hint, the count
// text (English singular), and a click on a used tag that shows the Files page at "inbox" filtered to it
// while an unused tag does nothing.

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/overview/AnalyticsPageView.hpp"
#include "ui/overview/TagOverviewSection.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;

class TagOverview : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "en");
        shell = std::make_unique<AppShellState>(nullptr, false);
    }
    void TearDown() override {
        view.reset();
        shell.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    void open() {
        view = std::make_unique<ui::AnalyticsPageView>(*shell);
        view->resize(1000, 900);
        view->show();
        QTest::qWait(30);
    }
    std::vector<std::string> shownTiles() {
        std::vector<std::string> shown;
        auto* grid = view->findChild<QWidget*>("analytics.tags.grid");
        if (!grid) return shown;
        std::vector<ui::AnalyticsTagTile*> tiles;
        for (auto* tile : grid->findChildren<ui::AnalyticsTagTile*>()) tiles.push_back(tile);
        std::sort(tiles.begin(), tiles.end(), [](auto* a, auto* b) {
            return std::pair(a->y(), a->x()) < std::pair(b->y(), b->x());
        });
        for (auto* tile : tiles)
            shown.push_back(tile->findChild<QLabel*>("analytics.tagName")->toolTip().toStdString() + " " +
                            tile->findChild<QLabel*>("analytics.tagCount")->text().toStdString());
        return shown;
    }

    test::TempDir root{"tag-overview"};
    test::ScopedEnvironment environment;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<ui::AnalyticsPageView> view;
};

TEST_F(TagOverview, TagsShowByUseWithTheirCountsAndOnlyUsedOnesOpenFiles) {
    open();
    auto* empty = view->findChild<QLabel*>("analytics.tags.empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text().toStdString(), L10n::localizedString("创建的标签会显示在这里", "en"));

    shell->allTags = {VaultTag{"t1", "travel", 3}, VaultTag{"t2", "unused", 0}, VaultTag{"t3", "work", 7},
                      VaultTag{"t4", "family", 3}, VaultTag{"t5", std::string(300, 'x'), 1}};
    // The page draws the tiles on its next turn of the event loop, and a name is cut once its tile is laid out.
    const auto longName = [&]() -> QLabel* {
        auto* tile = view->findChild<QWidget*>("analytics.tag.t5");
        return tile ? tile->findChild<QLabel*>("analytics.tagName") : nullptr;
    };
    QTest::qWaitFor([&] { return longName() && longName()->text().toStdString() != std::string(300, 'x'); }, 10'000);
    ASSERT_TRUE(longName());
    EXPECT_EQ(shownTiles(), (std::vector<std::string>{"work 7 files", "travel 3 files", "family 3 files",
                                                     std::string(300, 'x') + " 1 file", "unused 0 files"}));
    // The long name stays on one line, cut.
    EXPECT_NE(longName()->text().toStdString(), std::string(300, 'x'));

    shell->currentDirectory = "work";
    shell->selectedPage = AppPageID::analytics;
    auto* unused = view->findChild<ui::AnalyticsTagTile*>("analytics.tag.t2");
    ASSERT_TRUE(unused);
    EXPECT_FALSE(unused->isInteractive());
    QTest::mouseClick(unused, Qt::LeftButton);
    EXPECT_EQ(shell->selectedPage(), AppPageID::analytics);
    auto* used = view->findChild<ui::AnalyticsTagTile*>("analytics.tag.t1");
    ASSERT_TRUE(used);
    EXPECT_TRUE(used->isInteractive());
    QTest::mouseClick(used, Qt::LeftButton);
    EXPECT_EQ(shell->selectedPage(), AppPageID::files);
    EXPECT_EQ(shell->currentDirectory(), "inbox");
    EXPECT_EQ(searchFacet(*shell).state().selectedFilterTagIDs, (std::set<std::string>{"t1"}));
}

// Without a mouse: a tile that opens files takes the Tab focus, is named by its tag and count, and opens its
// files on Return; a tile of an unused tag takes no focus.
TEST_F(TagOverview, ATileThatOpensFilesIsReachedAndRunByTheKeyboard) {
    open();
    shell->allTags = {VaultTag{"t1", "travel", 3}, VaultTag{"t2", "unused", 0}};
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<ui::AnalyticsTagTile*>("analytics.tag.t1"); }, 10'000));
    auto* unused = view->findChild<ui::AnalyticsTagTile*>("analytics.tag.t2");
    auto* used = view->findChild<ui::AnalyticsTagTile*>("analytics.tag.t1");
    ASSERT_TRUE(unused && used);
    EXPECT_EQ(unused->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(used->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(used->accessibleName(), "travel, 3 files");
    shell->selectedPage = AppPageID::analytics;
    used->setFocus(Qt::TabFocusReason);
    QTest::keyClick(used, Qt::Key_Return);
    EXPECT_EQ(shell->selectedPage(), AppPageID::files);
    EXPECT_EQ(searchFacet(*shell).state().selectedFilterTagIDs, (std::set<std::string>{"t1"}));
}

// The empty hint is in the tertiary text colour; a tile's background has continuous corners of 9 points and
// its resting tint is the primary text at 3.5 %.
TEST_F(TagOverview, TheHintAndTheTilesWearTheirColoursAndContinuousCorners) {
    open();
    auto* empty = view->findChild<QLabel*>("analytics.tags.empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->palette().color(QPalette::WindowText), ui::palette::tertiaryText());
    shell->allTags = {VaultTag{"t2", "unused", 0}};
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<ui::AnalyticsTagTile*>("analytics.tag.t2"); }, 10'000));
    auto* tile = view->findChild<ui::AnalyticsTagTile*>("analytics.tag.t2");
    test::PaintedPaths paths(tile->size());
    tile->render(&paths, {}, {}, QWidget::RenderFlags());
    const auto backgrounds = paths.paintedWithin(QRectF(tile->rect()));
    ASSERT_FALSE(backgrounds.empty());
    EXPECT_TRUE(backgrounds.front().filled);
    EXPECT_EQ(backgrounds.front().fill, ui::palette::withOpacity(ui::palette::primaryText(), 0.035));
    EXPECT_TRUE(test::PaintedPaths::sameOutline(backgrounds.front().path, ui::continuousRoundedRect(QRectF(tile->rect()), 9)));
}

TEST_F(TagOverview, PicturesInBothLooks) {
    shell->allTags = {VaultTag{"t1", "travel", 3}, VaultTag{"t2", "<b>not bold</b>", 0}, VaultTag{"t3", "工作", 7},
                      VaultTag{"t4", "a rather long tag name that has to be cut somewhere", 12345}};
    for (const auto* language : {"en", "zh-Hans-CN"})
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            platform::SettingsStore::standard()->set("appLanguage", language);
            ui::setCurrentAppearance(appearance);
            open();
            auto* section = view->findChild<QWidget*>("analytics.tags");
            ASSERT_TRUE(section);
            const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
            fs::create_directories(folder);
            const std::string name = std::string("analytics-tags-") + (language == std::string("en") ? "en" : "zh") + "-" +
                                     (appearance == ui::ThemeAppearance::light ? "light" : "dark");
            ASSERT_TRUE(section->grab().save(QString::fromStdString((folder / (name + ".png")).string())));
        }
}

}  // namespace
}  // namespace tessaril
