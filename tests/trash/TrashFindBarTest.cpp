// The file-name find bar, its folded name index and its bridge, alone over a list and on the Trash page:
// folding and order, the search 180 ms after the last key (fake clock), the counter and stepping with wrap,
// keeping the current match across a re-search, the page's find request rules and pictures.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QGraphicsDropShadowEffect>
#include <QTest>
#include <QVariantAnimation>

#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/RelationshipGraphFind.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Tooltip.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/browser/FilenameFindText.hpp"
#include "ui/trash/TrashFindText.hpp"
#include "ui/trash/TrashPageView.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using IDs = std::vector<std::string>;

TEST(FilenameSearchIndex, FoldsCaseDiacriticsAndWidthAndKeepsFoldedNameOrder) {
    // Each pair is an id and a name, given out of order on purpose: a search that kept the input
    // order would answer "report" with 1, 2, 0 instead of 1, 0, 2.
    const ui::RelationshipFilenameSearchIndex index(Pairs{
        {"3", "Résumé.pdf"}, {"1", "ＲＥＰＯＲＴ.docx"}, {"2", "report.txt"}, {"0", "Report.txt"}, {"4", "notes.md"}});
    // The middle field limits the ids that may be found. No set at all lets every entry through,
    // while an empty set lets none through, so the two must not be mixed up. With {"2", "4"} only
    // "2" is left, because "notes.md" is eligible but does not match.
    const std::vector<std::tuple<std::string, std::optional<std::set<std::string>>, IDs>> cases{
        {"report", std::nullopt, {"1", "0", "2"}},   // "report.docx" < "report.txt"; equal names by id
        {"  RESUME ", std::nullopt, {"3"}},          // blanks, case and accents
        {"ｒｅｓ", std::nullopt, {"3"}},             // full-width query
        {"ＲÉＳ", std::nullopt, {"3"}},              // both at once
        {"report", std::set<std::string>{"2", "4"}, {"2"}},
        {"report", std::set<std::string>{}, {}},
        {"   ", std::nullopt, {}},
        {"zzz", std::nullopt, {}},
    };
    for (const auto& [query, eligible, expected] : cases) EXPECT_EQ(index.search(query, eligible), expected) << query;
}

TEST(FilenameSearchIndex, TheBarWidthFollowsThePage) {
    // The width is no fixed share of the page: 900 gives 360, 300 gives 268, which leaves 32 free,
    // and a page of 100 still gets a bar of 200, wider than the page itself.
    for (const auto& [page, width] : std::vector<std::pair<int, int>>{{900, 360}, {300, 268}, {1500, 500}, {100, 200}})
        EXPECT_EQ(ui::findBarWidth(page), width) << page;
}

// Only the entries the bridge lists as matches are marked with the bar's query; every other entry, and any
// entry while the query is empty, gets no query.
TEST(TrashFindText, OnlyMatchesGetTheQuery) {
    // These are entry ids, not names. Membership alone decides: "a" gets the query "150" although
    // the two texts have nothing in common.
    const std::set<std::string> matching{"a", "long"};
    EXPECT_EQ(trash::trashFindQuery("a", "150", matching), "150");
    EXPECT_EQ(trash::trashFindQuery("long", "FIND", matching), "FIND");
    EXPECT_EQ(trash::trashFindQuery("b", "150", matching), "");
    EXPECT_EQ(trash::trashFindQuery("a", "", matching), "");
}

TEST(FindBridge, OnlyRealChangesNotifyAndResetReachesTheScene) {
    // Counts how often the bridge calls its scene and keeps the last set of matches; the query and
    // the current id are ignored.
    struct Scene : ui::RelationshipFindScene {
        int applied = 0;
        std::set<std::string> lastMatches;
        void applyFind(const std::string&, const std::set<std::string>& matches, const std::optional<std::string>&) override {
            ++applied;
            lastMatches = matches;
        }
    };
    ui::RelationshipGraphFindBridge bridge;
    QSignalSpy queries(&bridge, &ui::RelationshipGraphFindBridge::queryChanged);
    QSignalSpy matches(&bridge, &ui::RelationshipGraphFindBridge::matchingIDsChanged);
    bridge.setQuery("a");
    bridge.setQuery("a");
    bridge.setMatchingIDs({"x", "y"});
    // The same ids in another order make an equal std::set, so this is no change and sends no
    // second signal.
    bridge.setMatchingIDs({"y", "x"});
    EXPECT_EQ(queries.count(), 1);
    EXPECT_EQ(matches.count(), 1);
    auto scene = std::make_shared<Scene>();
    // The query and the matches were set before there was a scene, so attaching has to hand over
    // the present state at once.
    bridge.attach(scene);
    EXPECT_EQ(scene->applied, 1);
    EXPECT_EQ(scene->lastMatches, (std::set<std::string>{"x", "y"}));
    // Attaching the scene that is already attached must not apply the state a second time.
    bridge.attach(scene);
    EXPECT_EQ(scene->applied, 1);
    // One reset clears the query and the matches together but reaches the scene as a single call,
    // from 1 to 2.
    bridge.reset();
    EXPECT_EQ(scene->applied, 2);
    EXPECT_TRUE(scene->lastMatches.empty());
    bridge.reset();  // already empty: nobody is notified, the scene still hears it
    // One signal came from the first setQuery("a") and one from the first reset; the repeated
    // query and the second reset added none.
    EXPECT_EQ(queries.count(), 2);
    EXPECT_EQ(scene->applied, 3);
}

// Tests take one of two ways in. open() builds the bar alone, wired to the fixture's bridge and to
// callbacks that fill focused and closes; showTrashFindBar() builds a whole Trash page, which has
// a bridge of its own, so the fixture's bridge and callbacks tell nothing about that bar. Both
// share the shell and its fake clock.
class FindBar : public ::testing::Test {
protected:
    void SetUp() override {
        // The XDG folders are redirected before the language is written and the shell is built, so
        // that both work inside the temporary root.
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        shell = std::make_unique<AppShellState>(nullptr, false);
        // From here the wait before a search passes only when a test advances the clock. The shell
        // keeps a bare pointer, so the clock must outlive it.
        shell->libraryClock = &clock;
    }
    void TearDown() override {
        // The bar and the page were built on a reference to the shell, so they go before it. The
        // appearance is set back last because it is shared beyond this fixture and would carry
        // over into the next test.
        bar.reset();
        view.reset();
        shell.reset();
        store.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    // A trash page of one entry, shown, with its find bar just asked for.
    QPointer<ui::RelationshipGraphFindBar> showTrashFindBar() {
        shell->trashEntries = std::vector<VaultTrashEntry>{entry("a", "a.pdf")};
        shell->selectedPage = AppPageID::trash;
        view = std::make_unique<ui::TrashPageView>(*shell, state);
        view->resize(900, 560);
        view->show();
        // The request is a counter, and the page answers its change, so the page must exist and
        // the Trash page be selected before it is raised. The bar is there as soon as the
        // assignment returns.
        shell->trashFindRequestID = shell->trashFindRequestID() + 1;
        // The QPointer turns null when the bar is deleted, which is how the fade tests see that it
        // has finally gone.
        return view->findBar();
    }
    static VaultTrashEntry entry(std::string id, std::string name) {
        VaultTrashEntry made;
        made.id = std::move(id);
        made.name = std::move(name);
        // Reads made.name, since the parameter has been moved from by now.
        made.originalPath = "inbox/" + made.name;
        return made;
    }
    ui::RelationshipGraphFindBar& open(bool searchesTrash) {
        bar = std::make_unique<ui::RelationshipGraphFindBar>(
            *shell, std::nullopt, searchesTrash, bridge, [this](const std::string& id) { focused.push_back(id); },
            [this] { ++closes; });
        bar->resize(420, 48);
        bar->show();
        // The index is ready only some time after the bar is made. The 30 seconds are an upper
        // limit, as qWaitFor returns once the condition holds. An ASSERT could not stand here,
        // because it needs a function returning void.
        EXPECT_TRUE(QTest::qWaitFor([&] { return bar->hasIndex(); }, 30'000));
        return *bar;
    }
    // Types a query and lets the 180 ms pass on the fake clock.
    void search(const QString& query) {
        // Comparing with the count from before lets a test call this helper several times. A
        // failed ASSERT in it ends the helper only, not the test that called it.
        const int before = bar->searchCount();
        bar->setQuery(query);
        clock.advance(180ms);
        ASSERT_TRUE(QTest::qWaitFor([&] { return bar->searchCount() > before; }, 30'000));
        QTest::qWait(20);
        // The bridge receives the query without its outer blanks, so the trimmed text is what to
        // wait for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.query() == query.trimmed().toStdString(); }, 30'000));
    }

    test::TempDir root{"find-bar"};
    test::ScopedEnvironment environment;
    // Declared before the shell, which points to it, so that it is also destroyed after the shell.
    platform::FakeClock clock{platform::Clock::WallTime(std::chrono::system_clock::now())};
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    ui::RelationshipGraphFindBridge bridge;
    std::unique_ptr<ui::RelationshipGraphFindBar> bar;
    std::unique_ptr<ui::TrashPageView> view;
    trash::TrashPageState state;
    std::vector<std::string> focused;
    int closes = 0;
};

TEST_F(FindBar, TypingSearchesOnceAfterTheLastKeyAndStepsWrapAround) {
    shell->trashEntries = std::vector<VaultTrashEntry>{entry("a", "report-1.pdf"), entry("b", "Report-2.pdf"), entry("c", "report-3.pdf"),
                           entry("d", "notes.md")};
    shell->items = std::vector<VaultItem>{VaultItem{}};  // the item list is ignored on the Trash page
    auto& find = open(true);
    auto* counter = find.findChild<QLabel*>("find.counter");
    auto* next = find.findChild<QAbstractButton*>("find.next");
    auto* previous = find.findChild<QAbstractButton*>("find.previous");
    ASSERT_TRUE(counter && next && previous);
    EXPECT_FALSE(next->isEnabled());
    // Each button carries the app's tooltip with its localized text.
    for (const auto& [name, key] : std::vector<std::pair<const char*, const char*>>{
             {"find.clear", "清空搜索文字"}, {"find.previous", "上一个匹配项"}, {"find.next", "下一个匹配项"}, {"find.close", "关闭"}}) {
        auto* button = find.findChild<QAbstractButton*>(name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(ui::attachedTooltip(button),
                  QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())))
            << name;
        // Qt's own tooltip stays empty, or a second one could appear beside the app's.
        EXPECT_TRUE(button->toolTip().isEmpty()) << name;
    }
    // Every key starts the wait again: 300 ms pass in all, but never 180 ms after one key, so
    // nothing has been searched yet.
    for (const auto* text : {"r", "re", "rep"}) {
        find.setQuery(text);
        clock.advance(100ms);
        QTest::qWait(20);
    }
    EXPECT_EQ(find.searchCount(), 0);
    // The field already holds "rep" with 100 ms of its wait gone; setting it again and letting 180
    // ms pass must still end in one search, not two.
    search("rep");
    EXPECT_EQ(find.searchCount(), 1);
    EXPECT_EQ(find.matches(), (IDs{"a", "b", "c"}));
    // A finished search makes no match current by itself, hence 0 of 3 until the first step.
    EXPECT_EQ(find.counterText(), "0/3");
    EXPECT_TRUE(next->isEnabled());
    previous->click();  // none current: the last one
    EXPECT_EQ(find.counterText(), "3/3");
    next->click();      // wraps to the first
    EXPECT_EQ(find.counterText(), "1/3");
    // Return in the text field steps forward just as the next button does.
    QTest::keyClick(find.findChild<QLineEdit*>("trash.find"), Qt::Key_Return);
    EXPECT_EQ(find.counterText(), "2/3");
    // Each step reports the entry it lands on once, in the order of the steps: the last, the
    // first, the second.
    EXPECT_EQ(focused, (IDs{"c", "a", "b"}));
    EXPECT_EQ(bridge.currentID(), "b");
    EXPECT_EQ(bridge.matchingIDs(), (std::set<std::string>{"a", "b", "c"}));

    search("report-2");  // refining keeps the current match while it still matches
    EXPECT_EQ(find.counterText(), "1/1");
    // The current "b" no longer matches, and the only remaining match is not made current in its
    // place.
    search("report-3");
    EXPECT_EQ(find.counterText(), "0/1");

    find.setQuery("   ");  // blanks: 0/0 at once, no search, a reset bridge
    EXPECT_EQ(find.counterText(), "0/0");
    EXPECT_TRUE(bridge.matchingIDs().empty());
    // Blanks are no query, yet they are text in the field, so there is still something to clear.
    EXPECT_TRUE(find.findChild<QAbstractButton*>("find.clear")->isVisible());
    QTest::keyClick(&find, Qt::Key_Escape);
    EXPECT_EQ(closes, 1);
}

// The bar wears the kit's floating glass over the panel colour: see-through by default, solid under reduce
// transparency or increase contrast, with the rounded bottom corners left clear.
TEST_F(FindBar, TheBarWearsTheFloatingGlassOfTheAccessibilitySettings) {
    auto& find = open(true);
    auto& prefs = ui::AccessibilityPrefs::shared();
    // The preferences are one shared object, so the values found here are put back at the end for
    // the tests that follow.
    const bool transparency = prefs.reduceTransparency(), contrast = prefs.increaseContrast();
    struct Row {
        bool reduceTransparency, increaseContrast;
        double alpha;  // of the bar's own background, children left out
    };
    // Two see-through layers lie on each other, one of 0.35 and the glass material. What shines
    // through is the product of what each lets pass: a material of 0.5 would let 0.65 × 0.5 =
    // 0.325 through and give an alpha of 0.675.
    const double material = ui::glassMaterialColor().alphaF();
    const Row rows[] = {
        {false, false, 1 - (1 - 0.35) * (1 - material)},
        {true, false, 1},
        {false, true, 1},
    };
    for (const Row& row : rows) {
        prefs.setReduceTransparency(row.reduceTransparency);
        prefs.setIncreaseContrast(row.increaseContrast);
        QImage image(find.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // Empty render flags leave out the children and the window background; otherwise the
        // middle pixel could show the text field instead of the bar's own glass.
        find.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        const QPoint middle(find.width() / 2, find.height() / 2);
        EXPECT_NEAR(image.pixelColor(middle).alphaF(), row.alpha, 0.02) << row.reduceTransparency << row.increaseContrast;
        EXPECT_EQ(qAlpha(image.pixel(0, find.height() - 1)), 0);  // outside the bottom-left corner
        EXPECT_GT(qAlpha(image.pixel(0, 0)), 0);                  // the top corners are square
    }
    prefs.setReduceTransparency(transparency);
    prefs.setIncreaseContrast(contrast);
}

TEST_F(FindBar, ANewListReindexesAndKeepsTheCurrentEntryAtItsNewPlace) {
    shell->trashEntries = std::vector<VaultTrashEntry>{entry("a", "alpha.txt"), entry("b", "alpine.txt")};
    auto& find = open(true);
    search("alp");
    find.step(+1);
    find.step(+1);
    EXPECT_EQ(bridge.currentID(), "b");
    const int before = find.searchCount();
    shell->trashEntries = std::vector<VaultTrashEntry>{entry("0", "alp-first.txt"), entry("a", "alpha.txt"), entry("b", "alpine.txt")};
    // The new search starts its wait at a moment the test cannot know, once the new list is
    // indexed. The clock therefore moves on at every poll; a single advance could come too early
    // and leave the search waiting.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        clock.advance(180ms);
        return find.searchCount() > before && find.matches().size() == 3;
    }, 30'000));
    // "b" was 2 of 2 and is now 3 of 3: the current match is followed by its id, not by its
    // position.
    EXPECT_EQ(find.counterText(), "3/3");
}

TEST_F(FindBar, TheTrashPageOpensItsBarOnlyOnTheTrashPageWithNoItemOpenAndRevealsMatches) {
    store = std::make_shared<VaultStore>(root / "vault");
    shell->store = store;
    std::vector<VaultTrashEntry> entries;
    for (int i = 0; i < 60; ++i)
        entries.push_back(entry("id-" + std::to_string(100 + i), "Scan " + std::to_string(100 + i) + ".pdf"));
    entries.push_back(entry("long", "Quarterly report with a rather long name for the find bar.pdf"));
    shell->trashEntries = entries;
    shell->selectedPage = AppPageID::links;
    view = std::make_unique<ui::TrashPageView>(*shell, state);
    view->resize(900, 560);
    view->show();
    // Asked for on another page, the bar stays away. Each later attempt raises the counter again,
    // because only a change of it is a request.
    shell->trashFindRequestID = shell->trashFindRequestID() + 1;
    EXPECT_EQ(view->findBar(), nullptr);
    shell->selectedPage = AppPageID::trash;
    VaultItem open;
    open.id = "x";
    shell->activeItem = open;
    shell->trashFindRequestID = shell->trashFindRequestID() + 1;
    EXPECT_EQ(view->findBar(), nullptr);
    shell->activeItem = std::nullopt;
    shell->trashFindRequestID = shell->trashFindRequestID() + 1;
    auto* find = view->findBar();
    ASSERT_TRUE(find);
    EXPECT_EQ(find->width(), 360);
    // It floats: a shadow of black at 0.15, radius 10, 5 down.
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(find->graphicsEffect());
    ASSERT_TRUE(shadow);
    EXPECT_EQ(shadow->color(), QColor::fromRgbF(0, 0, 0, 0.15));
    EXPECT_EQ(shadow->blurRadius(), 10);
    EXPECT_EQ(shadow->offset(), QPointF(0, 5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return find->hasIndex(); }, 30'000));
    // The names run from "Scan 100" to "Scan 159", so this query leaves the ten from 150 to 159,
    // and stepping back with none current lands on the last, id-159.
    find->setQuery("Scan 15");
    clock.advance(180ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find->matches().size() == 10; }, 30'000));
    find->step(-1);
    ASSERT_TRUE(view->lastRevealedRow().has_value());
    // The revealed row is an index into the sorted entries, so it is turned back into an id
    // through them.
    EXPECT_EQ(view->sortedEntries()[static_cast<std::size_t>(*view->lastRevealedRow())].id, "id-159");
    // Stepping scrolls to a match but leaves the page's selection alone.
    EXPECT_TRUE(view->selectedIDs().empty());

    const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
    fs::create_directories(folder);
    for (const auto* language : {"en", "zh-Hans-CN"}) {
        platform::SettingsStore::standard()->set("appLanguage", language);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            // The page is built anew after the language and the appearance are set, so each
            // picture shows a page made under its own pair.
            view = std::make_unique<ui::TrashPageView>(*shell, state);
            view->resize(900, 560);
            view->show();
            shell->trashFindRequestID = shell->trashFindRequestID() + 1;
            auto* bar = view->findBar();
            ASSERT_TRUE(bar);
            ASSERT_TRUE(QTest::qWaitFor([&] { return bar->hasIndex(); }, 30'000));
            bar->setQuery("report");
            clock.advance(180ms);
            ASSERT_TRUE(QTest::qWaitFor([&] { return bar->matches().size() == 1; }, 30'000));
            bar->step(+1);
            ASSERT_TRUE(QTest::qWaitFor([&] { return bar->y() == 0; }, 30'000));  // the slide from the top edge
            const std::string name = std::string("trash-find-") + (language == std::string("en") ? "en" : "zh") + "-" +
                                     (appearance == ui::ThemeAppearance::light ? "light" : "dark");
            // The match's name carries the yellow mark of the find text, once the list has painted the match.
            QImage shot;
            // Every poll grabs a fresh picture into shot, so the file saved below is the very one
            // in which the mark was found.
            const auto marked = [&] {
                shot = view->grab().toImage();
                for (int y = 0; y < shot.height(); ++y)
                    for (int x = 0; x < shot.width(); ++x)
                        if (shot.pixel(x, y) == ui::browser::filenameFindMarkColor().rgb()) return true;
                return false;
            };
            EXPECT_TRUE(QTest::qWaitFor(marked, 30'000)) << name;
            ASSERT_TRUE(shot.save(QString::fromStdString((folder / (name + ".png")).string())));
            QTest::keyClick(bar, Qt::Key_Escape);
            // The page lets go of its bar and clears the matches at once, although the bar itself
            // is still on its way out.
            EXPECT_EQ(view->findBar(), nullptr);
            EXPECT_TRUE(view->findBridge().matchingIDs().empty());
        }
    }
}

// The bar fades in as it comes down from the top edge, and fades out as it leaves.
TEST_F(FindBar, TheTrashPagesBarFadesInAndOut) {
    QPointer<ui::RelationshipGraphFindBar> bar = showTrashFindBar();
    ASSERT_TRUE(bar);
    auto* shadow = dynamic_cast<ui::TrashFindBarShadow*>(bar->graphicsEffect());
    ASSERT_TRUE(shadow);
    // Read before the event loop runs again, so the fade has hardly begun.
    EXPECT_LT(shadow->opacity(), 0.5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shadow->opacity() == 1.0; }, 5'000));
    view->closeFind();
    EXPECT_EQ(view->findBar(), nullptr);
    ASSERT_TRUE(bar);  // still leaving
    // The shadow belongs to the bar and is deleted with it, so the bar is tested first and a dead
    // shadow is never read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bar || shadow->opacity() < 0.9; }, 5'000));
    EXPECT_TRUE(!bar || shadow->opacity() < 0.9);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bar; }, 5'000));
}

// The bar slides and fades in and out over 0.22 s, easing out, whether or not motion is reduced.
TEST_F(FindBar, TheTrashPagesBarMovesInEveryMotionSetting) {
    // The slide and the fade of one move: both 0.22 s on the ease-out curve.
    const auto expectEasedOutMoves = [](const QWidget& bar) {
        // The running animations are children of the bar, one for the slide and one for the fade.
        const auto moves = bar.findChildren<QVariantAnimation*>();
        EXPECT_EQ(moves.size(), 2);
        for (const auto* move : moves) {
            EXPECT_EQ(move->duration(), 220);
            EXPECT_EQ(move->easingCurve(), ui::easeOutCurve());
        }
    };
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduce motion" : "full motion");
        ui::AccessibilityPrefs::shared().setReduceMotion(reduceMotion);
        QPointer<ui::RelationshipGraphFindBar> bar = showTrashFindBar();
        ASSERT_TRUE(bar);
        auto* shadow = dynamic_cast<ui::TrashFindBarShadow*>(bar->graphicsEffect());
        ASSERT_TRUE(shadow);
        // Still above its place and faint as it starts.
        EXPECT_LT(bar->y(), 0);
        EXPECT_LT(shadow->opacity(), 0.5);
        expectEasedOutMoves(*bar);
        ASSERT_TRUE(QTest::qWaitFor([&] { return bar->y() == 0 && shadow->opacity() == 1.0; }, 5'000));
        // The finished animations must be gone before the bar is closed, or they would be counted
        // together with the two of the way out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return bar->findChildren<QVariantAnimation*>().isEmpty(); }, 5'000));
        view->closeFind();
        ASSERT_TRUE(bar);  // still leaving
        EXPECT_TRUE(bar->isVisible());
        expectEasedOutMoves(*bar);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !bar; }, 5'000));
    }
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
}

}  // namespace
}  // namespace tessaril
