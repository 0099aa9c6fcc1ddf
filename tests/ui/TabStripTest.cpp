// The document tab strip over a scripted tab source: which tabs fit and how wide, the active tab's frame,
// the hover card's timing and placement, and drag reordering.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QVariantAnimation>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/ui/ScriptedTabs.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/DocumentTabBarView.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/window/DocumentTabPreviews.hpp"

namespace tessaril {
namespace {

using test::ScriptedTabs;
using test::UiHarness;
using namespace std::chrono_literals;

class TabStrip : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.useXdgSandbox(root_.path());
        environment_.set("TESSARIL_TEST_HOST", "1");
        shell_ = std::make_unique<AppShellState>(nullptr, false);
        tabs_ = std::make_shared<ScriptedTabs>();
        shell_->documentTabRequests = tabs_;
        host_.resize(1200, 400);
        host_.show();
    }
    void TearDown() override {
        delete strip_;
        shell_->teardown();
    }
    // A strip whose content width (less its 22 + 12 insets) is `width`.
    ui::DocumentTabBarView& strip(int documents, double width, std::optional<int> active = std::nullopt) {
        for (int i = 0; i < documents; ++i)
            tabs_->items.push_back(test::tabItem("d" + std::to_string(i), "Document " + std::to_string(i) + ".pdf"));
        if (active) shell_->documentTabs.modify([&](DocumentTabSession& s) { s.activeItemID = "d" + std::to_string(*active); });
        strip_ = new ui::DocumentTabBarView(*shell_, clock_, &host_);
        strip_->resize(static_cast<int>(width) + 34, 38);
        strip_->show();
        strip_->refresh();
        UiHarness::settle();
        return *strip_;
    }
    test::TempDir root_{"tab-strip"};
    test::ScopedEnvironment environment_;
    platform::FakeClock clock_;
    std::unique_ptr<AppShellState> shell_;
    std::shared_ptr<ScriptedTabs> tabs_;
    QWidget host_;
    ui::DocumentTabBarView* strip_ = nullptr;
};

TEST_F(TabStrip, FiveTabsAtSevenHundredShowFourAndTheOverflowButton) {
    auto& view = strip(5, 700);
    EXPECT_EQ(view.shownIDs().size(), 4u);
    EXPECT_DOUBLE_EQ(view.tabWidth(), 166);
    EXPECT_TRUE(view.overflowButton()->isVisible());
    EXPECT_EQ(view.overflowButton()->x(), 22 + 4 * 166);
    EXPECT_EQ(view.tabWidget("d0")->width(), 166);
    UiHarness::click(view.overflowButton());
    ASSERT_TRUE(view.overflowList());
    EXPECT_TRUE(UiHarness::find("document.tabs.overflow.d4"));
    EXPECT_EQ(view.overflowList()->height(), 1 * 44 + 16);
    UiHarness::click(UiHarness::find("document.tabs.overflow.d4"));
    EXPECT_EQ(tabs_->selected, std::vector<std::string>{"d4"});
}

TEST_F(TabStrip, WidthsStayBetweenFortyFourAndTwoHundredForty) {
    auto& view = strip(3, 2000);
    EXPECT_DOUBLE_EQ(view.tabWidth(), 240);
    EXPECT_FALSE(view.overflowButton()->isVisible());
    view.resize(60 + 34, 38);
    UiHarness::settle();
    EXPECT_DOUBLE_EQ(view.tabWidth(), 44);
}

TEST_F(TabStrip, ActiveThirdOfFiveAtOneThousandReportsItsFrame) {
    std::optional<QRectF> reported;
    auto& view = strip(5, 1000, 2);
    view.selectedTabFrameChanged = [&](std::optional<QRectF> frame) { reported = frame; };
    EXPECT_EQ(view.selectedTabFrame(), QRectF(423, 0, 198, 38));
    // Dragging the active tab moves its frame with it.
    view.dragChanged("d2", 50);
    ASSERT_TRUE(reported);
    EXPECT_DOUBLE_EQ(reported->x(), 473);
    view.dragEnded();
}

TEST_F(TabStrip, OnlyTheSearchTabShowsWithoutADocumentSource) {
    shell_->documentTabRequests.reset();
    shell_->isSearchTabOpen = true;
    auto& view = strip(0, 700);
    EXPECT_EQ(view.shownIDs(), std::vector<std::string>{ui::DocumentTabBarView::searchID});
    EXPECT_TRUE(view.tabWidget(ui::DocumentTabBarView::searchID));
}

TEST_F(TabStrip, HoverCardShowsAfterHalfASecondAndLingers) {
    auto& view = strip(5, 1000);
    view.hoverChanged("d3", true);
    clock_.advance(400ms);
    view.hoverDeadlineStep();
    EXPECT_FALSE(view.hoverCard());
    clock_.advance(100ms);
    view.hoverDeadlineStep();
    ASSERT_TRUE(view.hoverCard());
    EXPECT_EQ(view.hoverCard()->objectName(), "document.tab.hoverCard");
    // Fourth of five 200-wide tabs: 280 wide at x = min(716, 560) = 560 in the row.
    EXPECT_EQ(view.hoverCardFrame(), QRect(22 + 560, 38, 280, 0));
    view.hoverChanged("d3", false);
    clock_.advance(190ms);
    view.hoverDeadlineStep();
    EXPECT_TRUE(view.hoverCard());
    clock_.advance(10ms);
    view.hoverDeadlineStep();
    EXPECT_FALSE(view.hoverCard());
    // Off before 0.5 s: never a card.
    view.hoverChanged("d1", true);
    clock_.advance(400ms);
    view.hoverChanged("d1", false);
    clock_.advance(1s);
    view.hoverDeadlineStep();
    EXPECT_FALSE(view.hoverCard());
    // A click on the strip hides a card at once.
    view.hoverChanged("d1", true);
    clock_.advance(500ms);
    view.hoverDeadlineStep();
    ASSERT_TRUE(view.hoverCard());
    UiHarness::click(&view, QPoint(view.width() - 4, 19));
    EXPECT_FALSE(view.hoverCard());
}

// A tab's and its card's picture is the document's own cached thumbnail, read again when it changes;
// another document's card starts from the symbol, and a picture already in memory shows at once.
TEST_F(TabStrip, TabsAndTheirHoverCardShowEachDocumentsOwnThumbnail) {
    auto& cache = thumbnails::ThumbnailMemoryCache::shared();
    cache.clear();
    QImage red(120, 90, QImage::Format_ARGB32);
    red.fill(Qt::red);
    cache.setImage(red, "d2");
    // Each tab and card also asks the shell for its thumbnail; with no thumbnail service here the answer
    // only reads the cache again. Those answers are let in before the test changes the cache, so that a
    // late one cannot show a picture the next step puts there.
    const auto finishThumbnailRequests = [&] {
        shell_->cancelAndWaitForTasks();
        UiHarness::settle();
    };
    auto& view = strip(5, 1000, 0);
    finishThumbnailRequests();
    EXPECT_TRUE(view.tabShowsThumbnail("d2"));
    EXPECT_FALSE(view.tabShowsThumbnail("d3"));
    const auto hoverFor = [&](const char* id) {
        view.resetHoverCard();
        view.hoverChanged(id, true);
        clock_.advance(500ms);
        view.hoverDeadlineStep();
        UiHarness::settle();
        finishThumbnailRequests();
    };
    hoverFor("d3");
    ASSERT_TRUE(view.hoverCard());
    EXPECT_FALSE(view.hoverCardShowsThumbnail()) << "nothing cached: the symbol";
    cache.setImage(red, "d3");
    thumbnails::ThumbnailChangeCenter::shared().post("d1");
    UiHarness::settle();
    EXPECT_FALSE(view.hoverCardShowsThumbnail()) << "another item's change";
    thumbnails::ThumbnailChangeCenter::shared().post("d3");
    UiHarness::settle();
    EXPECT_TRUE(view.hoverCardShowsThumbnail()) << "its own change";
    EXPECT_TRUE(view.tabShowsThumbnail("d3")) << "the tab follows the change too";
    hoverFor("d1");
    ASSERT_TRUE(view.hoverCard());
    EXPECT_FALSE(view.hoverCardShowsThumbnail()) << "the next document never shows the last one's picture";
    hoverFor("d2");
    EXPECT_TRUE(view.hoverCardShowsThumbnail()) << "in memory: at once";
    hoverFor("d0");
    ASSERT_TRUE(view.hoverCard());
    EXPECT_FALSE(view.hoverCardShowsThumbnail()) << "the active tab's card has no preview";
    cache.clear();
}

// The overflow list's rows: a focusable button per hidden document named by the document, with its
// thumbnail when cached and the speaker mark while it sounds.
TEST_F(TabStrip, OverflowRowsCarryTheNameThumbnailAndSpeakerMark) {
    auto& cache = thumbnails::ThumbnailMemoryCache::shared();
    cache.clear();
    QImage blue(60, 80, QImage::Format_ARGB32);
    blue.fill(Qt::blue);
    cache.setImage(blue, "d5");
    tabs_->audible = {"d6"};
    auto& view = strip(7, 700);
    ASSERT_EQ(view.shownIDs().size(), 4u);
    // From the keyboard: the button takes Tab focus, Space opens the list on its first row.
    auto* overflow = UiHarness::find<QAbstractButton>("document.tabs.overflow");
    ASSERT_TRUE(overflow);
    EXPECT_NE(overflow->focusPolicy() & Qt::TabFocus, 0);
    EXPECT_FALSE(overflow->accessibleName().isEmpty());
    overflow->setFocus(Qt::TabFocusReason);
    QTest::keyClick(overflow, Qt::Key_Space);
    UiHarness::settle();
    ASSERT_TRUE(view.overflowList());
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "document.tabs.overflow.d4");
    struct Row {
        const char* id;
        bool thumbnail, speaking;
    };
    for (const Row row : {Row{"d4", false, false}, Row{"d5", true, false}, Row{"d6", false, true}}) {
        auto* widget = qobject_cast<ui::OverflowDocumentRow*>(
            UiHarness::find(QString("document.tabs.overflow.") + row.id));
        ASSERT_TRUE(widget) << row.id;
        EXPECT_EQ(widget->accessibleName(), QString("Document ") + (row.id + 1) + ".pdf") << row.id;
        EXPECT_NE(widget->focusPolicy() & Qt::TabFocus, 0) << row.id;
        EXPECT_EQ(widget->hasThumbnail(), row.thumbnail) << row.id;
        EXPECT_EQ(widget->speaking(), row.speaking) << row.id;
        EXPECT_EQ(widget->speakerPulses(), row.speaking) << row.id << ": audible media pulses";
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "document.tabs.overflow.d5");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    UiHarness::settle();
    EXPECT_EQ(tabs_->selected, std::vector<std::string>{"d5"});
    EXPECT_FALSE(view.overflowList());
    cache.clear();
}

TEST_F(TabStrip, DraggingTheFirstOfFourByTwoHundredFortyLandsThird) {
    auto& view = strip(4, 640);
    EXPECT_DOUBLE_EQ(view.tabWidth(), 160);
    view.dragChanged("d0", 120);
    view.dragChanged("d0", 240);
    EXPECT_EQ(view.shownIDs(), (std::vector<std::string>{"d1", "d2", "d0", "d3"}));
    view.dragEnded();
    ASSERT_EQ(tabs_->moves.size(), 1u);
    EXPECT_EQ(tabs_->moves[0], std::make_tuple(std::string("d0"), std::string("d2"), true));
    EXPECT_FALSE(view.draggedItemID());
}

TEST_F(TabStrip, OtherTabsSlideAsideDuringADragAndTheDropSettles) {
    auto& view = strip(4, 640);
    const auto x = [&](const char* id) { return view.tabWidget(id)->x(); };
    EXPECT_EQ(x("d1"), 22 + 160);
    // Past half a tab: d1 takes d0's slot, sliding there; d0 follows the pointer at once.
    view.dragChanged("d0", 100);
    EXPECT_EQ(view.shownIDs(), (std::vector<std::string>{"d1", "d0", "d2", "d3"}));
    EXPECT_EQ(view.slideAnimation("d0"), nullptr);
    EXPECT_EQ(x("d0"), 22 + 100);
    QVariantAnimation* slide = view.slideAnimation("d1");
    ASSERT_TRUE(slide);
    EXPECT_EQ(view.slideAnimation("d2"), nullptr);  // its place did not change
    slide->pause();  // stepped by hand
    struct Step {
        int milliseconds, x;
    };
    for (const Step& step : {Step{0, 182}, Step{80, 102}, Step{160, 22}}) {  // ease-in-out: halfway at half time
        slide->setCurrentTime(step.milliseconds);
        EXPECT_EQ(x("d1"), step.x) << step.milliseconds;
    }
    UiHarness::settle();
    EXPECT_EQ(view.slideAnimation("d1"), nullptr);
    // The drop: the source keeps its order here, so d0 settles back into the first slot (0.18 s, ease-out)
    // and d1 returns to the second.
    view.dragEnded();
    QVariantAnimation* settle = view.slideAnimation("d0");
    ASSERT_TRUE(settle);
    EXPECT_EQ(settle->duration(), 180);
    EXPECT_EQ(x("d0"), 22 + 100);
    settle->pause();
    settle->setCurrentTime(90);
    // Ease-out: past the halfway point at half time (it runs leftwards, 100 in all), not there yet.
    EXPECT_LT(x("d0") - 22, 50);
    EXPECT_GT(x("d0"), 22);
    settle->setCurrentTime(180);
    EXPECT_EQ(x("d0"), 22);
    ASSERT_TRUE(view.slideAnimation("d1"));
    view.slideAnimation("d1")->setCurrentTime(180);
    EXPECT_EQ(x("d1"), 182);
}

TEST_F(TabStrip, NothingSlidesUnderReduceMotion) {
    ui::AccessibilityPrefs::shared().setReduceMotion(true);
    struct Restore {
        ~Restore() { ui::AccessibilityPrefs::shared().setReduceMotion(false); }
    } restore;
    auto& view = strip(4, 640);
    view.dragChanged("d0", 100);
    EXPECT_EQ(view.slideAnimation("d1"), nullptr);
    EXPECT_EQ(view.tabWidget("d1")->x(), 22);
    view.dragEnded();
    EXPECT_EQ(view.slideAnimation("d0"), nullptr);
    EXPECT_EQ(view.tabWidget("d0")->x(), 22);
}

TEST_F(TabStrip, DraggingWithTheMouseMovesTheTab) {
    auto& view = strip(4, 640);
    QWidget* first = view.tabWidget("d0");
    const QPoint start = first->rect().center();
    const QPoint startGlobal = first->mapToGlobal(start);
    QTest::mousePress(first, Qt::LeftButton, Qt::NoModifier, start);
    // The tab follows the pointer: each move is given where the pointer is, in the tab's coordinates of the moment.
    for (int dx = 20; dx <= 240; dx += 20) QTest::mouseMove(first, first->mapFromGlobal(startGlobal + QPoint(dx, 0)));
    QTest::mouseRelease(first, Qt::LeftButton, Qt::NoModifier, first->mapFromGlobal(startGlobal + QPoint(240, 0)));
    UiHarness::settle();
    ASSERT_EQ(tabs_->moves.size(), 1u);
    EXPECT_EQ(std::get<1>(tabs_->moves[0]), "d2");
    EXPECT_TRUE(tabs_->selected.empty());  // a drag is not a click
}

TEST_F(TabStrip, ATabWhoseItemLeftDrawsNothing) {
    auto& view = strip(3, 900);
    view.dragChanged("d0", 10);
    tabs_->items.erase(tabs_->items.begin() + 1);  // d1 closes during the drag
    view.refresh();
    UiHarness::settle();
    EXPECT_EQ(view.shownIDs().size(), 3u);  // the live order stays as it was
    EXPECT_FALSE(view.tabWidget("d1"));
    view.dragEnded();
}

TEST_F(TabStrip, ClickingATabSelectsItAndItsCloseButtonClosesIt) {
    auto& view = strip(3, 900);
    UiHarness::click(view.tabWidget("d1"), QPoint(40, 19));
    EXPECT_EQ(tabs_->selected, std::vector<std::string>{"d1"});
    UiHarness::click(UiHarness::find("document.tab.close.d2"));
    ASSERT_EQ(tabs_->closed.size(), 1u);
    EXPECT_EQ(tabs_->closed[0], std::vector<std::string>{"d2"});
}

// The shell's own tab source: a tab shows the speaker mark while its document is read aloud or its media is
// audible, with the label of the cause; the mark moves only while sound plays, and the strip redraws when
// what the marks read changes.
TEST_F(TabStrip, SpeakerMarksFollowReadingAloudAndAudibleMedia) {
    shell_->documentTabRequests = makeShellDocumentTabRequests(*shell_);
    for (const char* id : {"d0", "d1"}) shell_->documentTabItems[id] = test::tabItem(id, std::string(id) + ".pdf");
    shell_->documentTabs.modify([](DocumentTabSession& s) { s.orderedItemIDs = {"d0", "d1"}; });
    shell_->documentResources["d1"] = std::make_shared<DocumentTabResources>("/vault/files/inbox/d1.pdf");
    std::set<std::string> audible;
    bool reading = false, playing = false;
    std::optional<std::string> source;
    shell_->audibleMediaItemIDs = [&] { return audible; };
    shell_->isReadingAloudActive = [&] { return reading; };
    shell_->isReadingAloudPlaying = [&] { return playing; };
    shell_->readingAloudSourcePath = [&] { return source; };
    strip_ = new ui::DocumentTabBarView(*shell_, clock_, &host_);
    strip_->resize(700, 38);
    strip_->show();
    UiHarness::settle();
    const auto mark = [&](const std::string& id) {
        return strip_->tabWidget(id)->findChild<QWidget*>(QString::fromStdString("document.tab.speaking." + id));
    };
    const auto moving = [&](const std::string& id) {
        return mark(id)->findChild<QTimer*>("document.tab.speaking.pulse")->isActive();
    };
    const QString playingAudio = QString::fromStdString(L10n::localizedString("正在播放音频", L10n::currentLanguageCode()));
    const QString readingAloud = QString::fromStdString(L10n::localizedString("摹音朗读", L10n::currentLanguageCode()));
    struct Row {
        const char* what;
        std::set<std::string> audible;
        bool reading, playing;
        std::optional<std::string> source;
        bool shows0, shows1, moves0, moves1;
        QString label1;
    };
    const Row rows[] = {
        {"nothing plays", {}, false, false, std::nullopt, false, false, false, false, {}},
        {"d0's media is audible", {"d0"}, false, false, std::nullopt, true, false, true, false, {}},
        {"d1 is read aloud, buffering", {}, true, false, "/vault/files/inbox/./d1.pdf", false, true, false, false, readingAloud},
        {"d1 is read aloud and plays", {}, true, true, "/vault/files/inbox/d1.pdf", false, true, false, true, readingAloud},
        {"another file is read aloud", {}, true, true, "/vault/files/inbox/other.pdf", false, false, false, false, {}},
        {"d1 audible while read aloud paused", {"d1"}, true, false, "/vault/files/inbox/d1.pdf", false, true, false, true,
         playingAudio},
        {"reading stopped, the source kept", {}, false, false, "/vault/files/inbox/d1.pdf", false, false, false, false, {}},
    };
    for (const auto& row : rows) {
        audible = row.audible;
        reading = row.reading;
        playing = row.playing;
        source = row.source;
        emit shell_->documentTabAudioChanged();
        EXPECT_EQ(mark("d0")->isVisible(), row.shows0) << row.what;
        EXPECT_EQ(mark("d1")->isVisible(), row.shows1) << row.what;
        EXPECT_EQ(moving("d0"), row.moves0) << row.what;
        EXPECT_EQ(moving("d1"), row.moves1) << row.what;
        if (row.shows0) EXPECT_EQ(mark("d0")->accessibleName(), playingAudio) << row.what;
        if (row.shows1) EXPECT_EQ(mark("d1")->accessibleName(), row.label1) << row.what;
    }
    // Pictures: d0 audible, d1 read aloud, in both looks.
    audible = {"d0"};
    emit shell_->documentTabAudioChanged();
    const auto folder = UiHarness::artifactsDirectory();
    std::filesystem::create_directories(folder);
    for (const auto look : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        ui::setCurrentAppearance(look);
        strip_->update();
        UiHarness::settle();
        const std::string name = look == ui::ThemeAppearance::dark ? "dark" : "light";
        EXPECT_TRUE(strip_->grab().save(QString::fromStdString((folder / ("tabs-speaking-" + name + ".png")).string())));
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    // A compact tab shows the mark alone, just before its close button.
    emit shell_->documentTabAudioChanged();
    strip_->resize(34 + 80 + 36, 38);  // one tab of 80 beside the overflow button
    UiHarness::settle();
    ASSERT_LT(strip_->tabWidth(), 100);
    auto* close = UiHarness::find("document.tab.close.d0");
    ASSERT_TRUE(close);
    EXPECT_TRUE(mark("d0")->isVisible());
    EXPECT_EQ(mark("d0")->geometry().right() + 1, close->x());
    // The hidden tab's row in the overflow list carries the mark too; a silent one does not.
    ASSERT_EQ(strip_->shownIDs(), std::vector<std::string>{"d0"});
    audible = {"d1"};
    emit shell_->documentTabAudioChanged();
    EXPECT_FALSE(mark("d0")->isVisible());
    UiHarness::click(strip_->overflowButton());
    ASSERT_TRUE(strip_->overflowList());
    auto* row = strip_->overflowList()->findChild<QAbstractButton*>("document.tabs.overflow.d1");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->icon().isNull());
    strip_->toggleOverflowList();
    UiHarness::settle();
    audible = {};
    emit shell_->documentTabAudioChanged();
    UiHarness::click(strip_->overflowButton());
    ASSERT_TRUE(strip_->overflowList());
    row = strip_->overflowList()->findChild<QAbstractButton*>("document.tabs.overflow.d1");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->icon().isNull());
    strip_->toggleOverflowList();
}

}  // namespace
}  // namespace tessaril
