// The overview page's usage cards, offscreen, over a real vault: the recently opened list and its clear, recent
// searches, the six rankings with their menu, list lengths 10/20/30, the footer rows, a failed ranking load with
// its retry, loads that a newer choice or leaving the page replaced, and pictures.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QApplication>
#include <QPointer>
#include <QTest>

#include <algorithm>
#include <chrono>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/overview/AnalyticsPageView.hpp"
#include "ui/window/RecentOpenedThumbnailView.hpp"
#include "ui/overview/UsageOverviewSection.hpp"
#include "ui/overview/UsageValues.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sqlite/ConnectionPool.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::overview::FileRanking;
using ui::overview::FooterAction;

bool settle(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 60'000); }

void click(QWidget* widget) {
    ASSERT_TRUE(widget);
    // A row built by the last redraw is shown and laid out by the event loop.
    ASSERT_TRUE(settle([&] { return widget->isVisible() && !widget->rect().isEmpty(); }));
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

TEST(UsageValues, FooterRowsFollowTheListLengthAndTheClearTitle) {
    struct Case {
        std::size_t total;
        int shown;
        bool clearable;
        std::vector<FooterAction> rows;
    };
    const std::vector<Case> cases{
        {0, 10, true, {}},
        {5, 10, true, {FooterAction::clear}},
        {5, 10, false, {}},
        {11, 10, true, {FooterAction::showMore, FooterAction::clear}},
        {25, 20, false, {FooterAction::showMore, FooterAction::collapse}},
        {30, 30, false, {FooterAction::collapse}},
        {45, 30, true, {FooterAction::collapse, FooterAction::clear}},  // never more than 30 rows
    };
    for (const auto& c : cases) {
        std::vector<FooterAction> actions;
        for (const auto& row : ui::overview::listFooterRows(c.total, c.shown, c.clearable ? std::optional<std::string>("x")
                                                                                           : std::nullopt))
            actions.push_back(row.action);
        EXPECT_EQ(actions, c.rows) << c.total << "/" << c.shown;
    }
    EXPECT_EQ(ui::overview::rowCountAfter(FooterAction::showMore, 10), 20);
    EXPECT_EQ(ui::overview::rowCountAfter(FooterAction::showMore, 25), 30);
    EXPECT_EQ(ui::overview::rowCountAfter(FooterAction::collapse, 30), 10);
}

TEST(UsageValues, SizeRankingsSkipNotesBreakTiesByIdAndKeepThirty) {
    std::vector<VaultItem> items;
    for (int i = 0; i < 40; ++i) {
        VaultItem item;
        item.id = (i < 10 ? "0" : "") + std::to_string(i);
        item.itemKind = i % 10 == 0 ? "note" : "file";
        item.sizeBytes = i == 5 ? 1'000'000 : i % 3;  // many ties
        items.push_back(item);
    }
    const auto largest = ui::overview::sizeRankedItems(items, FileRanking::largest);
    const auto smallest = ui::overview::sizeRankedItems(items, FileRanking::smallest);
    ASSERT_EQ(largest.size(), 30u);
    EXPECT_EQ(largest.front().id, "05");
    for (std::size_t i = 1; i < largest.size(); ++i) {
        EXPECT_NE(largest[i].itemKind, "note");
        EXPECT_TRUE(largest[i - 1].sizeBytes > largest[i].sizeBytes ||
                    (largest[i - 1].sizeBytes == largest[i].sizeBytes && largest[i - 1].id < largest[i].id));
    }
    EXPECT_EQ(smallest.front().sizeBytes, 0);
    EXPECT_EQ(smallest.front().id, "03");  // "00" is a note
}

TEST(UsageValues, LastOpenedTextIsRelativeInTheAppLanguage) {
    test::TempDir root{"usage-values"};
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    const std::int64_t now = 1'800'000'000'000;
    platform::SettingsStore::standard()->set("appLanguage", "en");
    EXPECT_EQ(ui::overview::lastOpenedText(std::nullopt, now), "");
    EXPECT_EQ(ui::overview::lastOpenedText(now - 3 * 3'600'000, now), "3 hours ago");
    EXPECT_EQ(ui::overview::lastOpenedText(now - 2 * 86'400'000, now), "2 days ago");
    EXPECT_EQ(ui::overview::lastOpenedText(now - 400LL * 86'400'000, now), "1 year ago");
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    EXPECT_EQ(ui::overview::lastOpenedText(now - 5 * 60'000, now), "5分钟前");
}

class UsageCards : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        platform::SettingsStore::standard()->remove("recentSearches");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
    }
    void TearDown() override {
        view.reset();
        shell.reset();
        store.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    // `count` text files of growing size and one note; the first `opened` files opened, newest last.
    void fixture(int count, int opened) {
        fs::create_directories(store->filesURL() / "docs");
        for (int i = 0; i < count; ++i)
            test::writeFile(store->filesURL() / "docs" / ("file " + std::to_string(i) + ".txt"), std::string(i + 1, 'x'));
        test::writeFile(store->filesURL() / "docs" / "a note.md", std::string(5000, 'n'));
        store->reconcileWithFileSystem();
        shell->items = store->fetchAllItems();
        const auto now = std::chrono::system_clock::now();
        int n = 0;
        for (const auto& item : shell->items()) {
            if (item.itemKind == "note" || n >= opened) continue;
            store->recordItemOpened(item.id, now - std::chrono::minutes(opened - n));
            ++n;
        }
    }
    ui::UsageOverviewSection& open() {
        view = std::make_unique<ui::AnalyticsPageView>(*shell);
        view->resize(1200, 1000);
        view->show();
        auto& usage = view->usage();
        EXPECT_TRUE(settle([&] { return usage.recentLoads() >= 1 && usage.rankingLoads() >= 1; }));
        return usage;
    }
    QWidget* card(const char* name) { return view->findChild<QWidget*>(name); }
    // Rows shown in a card (rows added to a shown card appear once the event loop has run).
    int rows(QWidget* card, const QString& prefix) {
        QCoreApplication::processEvents();
        int n = 0;
        for (auto* widget : card->findChildren<QWidget*>())
            if ((prefix.endsWith('.') ? widget->objectName().startsWith(prefix) : widget->objectName() == prefix) &&
                widget->isVisible())
                ++n;
        return n;
    }
    void picture(const std::string& name, bool wholePage = false) {
        const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
        fs::create_directories(folder);
        QTest::qWait(30);
        QWidget* shown = wholePage ? static_cast<QWidget*>(view.get()) : &view->usage();
        ASSERT_TRUE(shown->grab().save(QString::fromStdString((folder / (name + ".png")).string())));
    }

    test::TempDir root{"usage-cards"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<ui::AnalyticsPageView> view;
};

TEST_F(UsageCards, EmptyVaultShowsTheThreeEmptyStates) {
    for (const auto* language : {"zh-Hans-CN", "en"}) {
        platform::SettingsStore::standard()->set("appLanguage", language);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            auto& usage = open();
            EXPECT_TRUE(usage.recentItems.empty());
            EXPECT_EQ(view->findChild<QLabel*>("analytics.usage.opened.empty")->text().toStdString(),
                      L10n::localizedString("打开过的文件会显示在这里", L10n::currentLanguageCode()));
            EXPECT_TRUE(view->findChild<QLabel*>("analytics.usage.searches.empty"));
            EXPECT_TRUE(view->findChild<QLabel*>("analytics.usage.ranking.empty"));
            EXPECT_FALSE(view->findChild<QWidget*>("analytics.usage.opened.clear"));
            picture(std::string("overview-usage-empty-") + (language == std::string("en") ? "en" : "zh") + "-" +
                        (appearance == ui::ThemeAppearance::light ? "light" : "dark"),
                    true);
        }
    }
}

// The cards lie on panels with continuous corners of 12 points; a usage ranking that loads shows the small
// spinning indicator.
TEST_F(UsageCards, CardsHaveContinuousCornersAndALoadingRankingSpins) {
    auto& usage = open();
    QWidget* opened = card("analytics.usage.opened");
    ASSERT_TRUE(opened);
    test::PaintedPaths paths(opened->size());
    opened->render(&paths, {}, {}, QWidget::RenderFlags());
    const auto painted = paths.paintedWithin(QRectF(opened->rect()));
    ASSERT_FALSE(painted.empty());
    EXPECT_TRUE(test::PaintedPaths::sameOutline(painted.front().path, ui::continuousRoundedRect(QRectF(opened->rect()), 12)));
    usage.selectRanking(ui::overview::FileRanking::frequent7);
    ASSERT_TRUE(usage.isRankingLoading);
    usage.render();
    EXPECT_TRUE(view->findChild<ui::BusySpinner*>("analytics.usage.ranking.loading"));
}

// The quiet texts (status lines, the time or size after a name) are in the tertiary label colour of either
// look, and the ranking menu's chevron is drawn semibold (a heavier stroke than the symbol set's regular one).
TEST_F(UsageCards, QuietTextsAreTertiaryAndTheMenuChevronIsSemibold) {
    fixture(3, 2);
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        ui::setCurrentAppearance(appearance);
        open();
        const auto textColour = [](QLabel* label) { return label->palette().color(QPalette::WindowText); };
        auto* empty = view->findChild<QLabel*>("analytics.usage.searches.empty");
        auto* opened = card("analytics.usage.opened")->findChildren<QWidget*>(QRegularExpression("^analytics\\.usage\\.item\\.")).value(0);
        ASSERT_TRUE(empty && opened);
        EXPECT_EQ(textColour(empty), ui::palette::tertiaryText());
        EXPECT_EQ(textColour(opened->findChild<QLabel*>("trailing")), ui::palette::tertiaryText());
        auto* chevron = view->findChild<QWidget*>("analytics.usage.rankingButton")->findChild<QWidget*>("chevron");
        ASSERT_TRUE(chevron);
        QImage drawn(chevron->size(), QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        chevron->render(&drawn, QPoint(), QRegion(), QWidget::RenderFlags());
        QImage semibold(chevron->size(), QImage::Format_ARGB32_Premultiplied);
        semibold.fill(Qt::transparent);
        {
            QPainter painter(&semibold);
            painter.setRenderHint(QPainter::Antialiasing);
            ui::Symbols::paint(painter, QRectF(0, 0, 30, 28), "chevron.down", 15, ui::palette::secondaryText(), 2.4);
        }
        EXPECT_EQ(drawn, semibold);
    }
}

TEST_F(UsageCards, RecentlyOpenedGrowsToThirtyCollapsesAndClears) {
    fixture(35, 32);
    auto& usage = open();
    ASSERT_EQ(usage.recentItems.size(), 30u);
    auto* opened = card("analytics.usage.opened");
    EXPECT_EQ(rows(opened, "analytics.usage.item."), 10);
    click(view->findChild<QWidget*>("analytics.usage.opened.more"));
    ASSERT_TRUE(settle([&] { return usage.openedCount == 20; }));
    click(view->findChild<QWidget*>("analytics.usage.opened.more"));
    ASSERT_TRUE(settle([&] { return usage.openedCount == 30; }));
    opened = card("analytics.usage.opened");
    EXPECT_EQ(rows(opened, "analytics.usage.item."), 30);
    EXPECT_FALSE(view->findChild<QWidget*>("analytics.usage.opened.more"));
    picture("overview-usage-full-zh");
    click(view->findChild<QWidget*>("analytics.usage.opened.collapse"));
    ASSERT_TRUE(settle([&] { return usage.openedCount == 10; }));
    // Newest opening first, with its relative time.
    auto* first = card("analytics.usage.opened")->findChildren<QWidget*>(QRegularExpression("^analytics\\.usage\\.item\\.")).value(0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->findChild<QLabel*>("trailing")->text().isEmpty());
    EXPECT_EQ(first->objectName().toStdString(), "analytics.usage.item." + usage.recentItems.front().id);

    click(view->findChild<QWidget*>("analytics.usage.opened.clear"));
    ASSERT_TRUE(settle([&] { return usage.recentItems.empty(); }));
    EXPECT_EQ(usage.openedCount, 10);
    EXPECT_TRUE(store->fetchRecentlyOpenedItems(30).empty());
    // Leaving and coming back loads again: nothing reappears until a new opening.
    view->hide();
    view->show();
    ASSERT_TRUE(settle([&] { return usage.recentLoads() >= 2; }));
    EXPECT_TRUE(usage.recentItems.empty());
}

// Rows that stay in their list keep their thumbnail tile when the list is drawn again (more rows, a new
// ranking): the tile neither starts over nor asks the shell again for the version it already prepared.
TEST_F(UsageCards, RowsThatStayKeepTheirThumbnailTile) {
    fixture(12, 12);
    auto& usage = open();
    ASSERT_EQ(usage.recentItems.size(), 12u);
    const auto tileOf = [&](const std::string& id) -> ui::RecentOpenedThumbnailView* {
        auto* row = card("analytics.usage.opened")->findChild<QWidget*>(QString::fromStdString("analytics.usage.item." + id));
        return row ? row->findChild<ui::RecentOpenedThumbnailView*>() : nullptr;
    };
    const auto allPrepared = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            auto* tile = tileOf(usage.recentItems[i].id);
            if (!tile || !tile->preparedVersion()) return false;
        }
        return true;
    };
    ASSERT_TRUE(settle([&] { return allPrepared(10); }));
    std::vector<QPointer<ui::RecentOpenedThumbnailView>> first;
    for (std::size_t i = 0; i < 10; ++i) {
        first.emplace_back(tileOf(usage.recentItems[i].id));
        EXPECT_EQ(first.back()->preparations(), 1);
    }
    click(view->findChild<QWidget*>("analytics.usage.opened.more"));
    ASSERT_TRUE(settle([&] { return usage.openedCount == 20 && allPrepared(12); }));
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(tileOf(usage.recentItems[i].id), first[i].data()) << i;
        ASSERT_TRUE(first[i]);
        EXPECT_EQ(first[i]->preparations(), 1) << "the shell was asked once for " << usage.recentItems[i].id;
        EXPECT_TRUE(first[i]->isVisible());
    }
    QPointer<ui::RecentOpenedThumbnailView> eleventh = tileOf(usage.recentItems[10].id);
    ASSERT_TRUE(eleventh);
    click(view->findChild<QWidget*>("analytics.usage.opened.collapse"));
    ASSERT_TRUE(settle([&] { return usage.openedCount == 10; }));
    EXPECT_TRUE(settle([&] { return eleventh.isNull(); })) << "a row that left the list takes its tile with it";
    EXPECT_EQ(rows(card("analytics.usage.opened"), "analytics.usage.item."), 10);
    for (const auto& tile : first) EXPECT_TRUE(tile && tile->isVisible());
}

TEST_F(UsageCards, SearchRowsRunTheSearchAgainAndTheListClears) {
    searchFacet(*shell).submitSearch("第一次搜索");
    searchFacet(*shell).submitSearch(std::string(300, 'q'));  // a long text is shortened, not wrapped
    open();
    EXPECT_EQ(rows(card("analytics.usage.searches"), "analytics.usage.search"), 2);
    picture("overview-usage-searches-zh");
    auto searchRows = card("analytics.usage.searches")->findChildren<QWidget*>("analytics.usage.search");
    ASSERT_EQ(searchRows.size(), 2);
    click(searchRows.back());
    ASSERT_TRUE(settle([&] { return searchFacet(*shell).state().recentSearches.front() == "第一次搜索"; }));
    // The card is drawn again with the search moved to the front before its rows are used.
    ASSERT_TRUE(settle([&] {
        auto shown = card("analytics.usage.searches")->findChildren<QWidget*>("analytics.usage.search");
        return !shown.isEmpty() && shown.front()->toolTip() == "第一次搜索";
    }));
    click(view->findChild<QWidget*>("analytics.usage.searches.clear"));
    ASSERT_TRUE(settle([&] { return searchFacet(*shell).state().recentSearches.empty(); }));
    EXPECT_FALSE(platform::SettingsStore::standard()->value("recentSearches"));
}

// Without a mouse: every row of the cards takes the Tab focus, has a name a screen reader can say, and Return
// or Space does what a click does (a search runs again, the ranking menu opens with the keyboard in it and a
// choice is taken).
TEST_F(UsageCards, EveryRowIsReachedByTabNamedAndRunByTheKeyboard) {
    fixture(4, 2);
    searchFacet(*shell).submitSearch("第一次搜索");
    searchFacet(*shell).submitSearch("第二次搜索");
    auto& usage = open();
    ASSERT_TRUE(settle([&] { return rows(card("analytics.usage.searches"), "analytics.usage.search") == 2; }));
    std::vector<QWidget*> rowsShown;
    for (auto* widget : view->usage().findChildren<QWidget*>())
        if (widget->isVisible() && (widget->objectName().startsWith("analytics.usage.item.") ||
                                    widget->objectName() == "analytics.usage.search" ||
                                    widget->objectName() == "analytics.usage.rankingButton"))
            rowsShown.push_back(widget);
    ASSERT_GE(rowsShown.size(), 5u);  // two recent files, two searches, the ranking button, ranked files
    for (auto* row : rowsShown) {
        EXPECT_TRUE(row->focusPolicy() & Qt::TabFocus) << row->objectName().toStdString();
        EXPECT_FALSE(row->accessibleName().trimmed().isEmpty()) << row->objectName().toStdString();
    }
    // Return on the older search runs it again: it moves to the front.
    auto searches = card("analytics.usage.searches")->findChildren<QWidget*>("analytics.usage.search");
    ASSERT_EQ(searches.size(), 2);
    ASSERT_EQ(searches.back()->accessibleName(), "第一次搜索");
    searches.back()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(searches.back(), Qt::Key_Return);
    ASSERT_TRUE(settle([&] { return searchFacet(*shell).state().recentSearches.front() == "第一次搜索"; }));
    // The cards are drawn again with the search in front, and the keyboard stays on a search row.
    ASSERT_TRUE(settle([&] {
        auto shown = card("analytics.usage.searches")->findChildren<QWidget*>("analytics.usage.search");
        return !shown.isEmpty() && shown.front()->accessibleName() == "第一次搜索" && QApplication::focusWidget() &&
               QApplication::focusWidget()->objectName() == "analytics.usage.search";
    }));
    picture("overview-usage-keyboard-focus-zh");
    // Space on the ranking button opens the menu with the first choice focused; Tab and Space take another.
    auto* button = view->findChild<QWidget*>("analytics.usage.rankingButton");
    ASSERT_TRUE(settle([&] { return button && button->isVisible(); }));
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
    ASSERT_TRUE(settle([&] { return usage.rankingMenu() && usage.rankingMenu()->isVisible(); }));
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    EXPECT_TRUE(focused->objectName().startsWith("analytics.usage.rankingOption.")) << focused->objectName().toStdString();
    auto* frequent7 = usage.rankingMenu()->findChild<QWidget*>("analytics.usage.rankingOption.frequent7");
    ASSERT_TRUE(frequent7);
    EXPECT_FALSE(frequent7->accessibleName().isEmpty());
    frequent7->setFocus(Qt::TabFocusReason);
    const int loads = usage.rankingLoads();
    QTest::keyClick(frequent7, Qt::Key_Space);
    ASSERT_TRUE(settle([&] { return usage.rankingLoads() > loads && !usage.isRankingLoading; }));
    EXPECT_EQ(usage.ranking, FileRanking::frequent7);
}

TEST_F(UsageCards, RankingsComeFromSizesOrUsageAndOnlyTheNewestChoiceApplies) {
    fixture(12, 3);
    auto& usage = open();
    // Largest first: the biggest text file, never the (bigger) note.
    auto ranked = usage.rankedItems();
    ASSERT_EQ(ranked.size(), 12u);
    EXPECT_EQ(ranked.front().name, "file 11.txt");
    EXPECT_EQ(rows(card("analytics.usage.ranking"), "analytics.usage.item."), 10);

    click(view->findChild<QWidget*>("analytics.usage.rankingButton"));
    ASSERT_TRUE(settle([&] { return usage.rankingMenu() && usage.rankingMenu()->isVisible(); }));
    EXPECT_TRUE(usage.isRankingOptionsPresented);
    const int loads = usage.rankingLoads();
    click(usage.rankingMenu()->findChild<QWidget*>("analytics.usage.rankingOption.frequent7"));
    ASSERT_TRUE(settle([&] { return usage.rankingLoads() > loads && !usage.isRankingLoading; }));
    EXPECT_FALSE(usage.isRankingOptionsPresented);
    EXPECT_EQ(usage.ranking, FileRanking::frequent7);
    EXPECT_EQ(usage.rankedItems().size(), 3u);
    EXPECT_EQ(card("analytics.usage.ranking")->findChild<QLabel*>("title")->text(), "最近 7 天常用");

    // frequent30 chosen while frequent7 still loads: the 30-day ranking (one more item, opened 20 days ago) wins.
    const auto notOpened = std::find_if(shell->items().begin(), shell->items().end(), [&](const VaultItem& item) {
        return item.itemKind != "note" && std::none_of(usage.recentItems.begin(), usage.recentItems.end(),
                                                       [&](const VaultItem& seen) { return seen.id == item.id; });
    });
    ASSERT_NE(notOpened, shell->items().end());
    store->recordItemOpened(notOpened->id, std::chrono::system_clock::now() - std::chrono::hours(24 * 20));
    usage.selectRanking(FileRanking::frequent7);
    usage.selectRanking(FileRanking::frequent30);
    ASSERT_TRUE(settle([&] { return !usage.isRankingLoading; }));
    QTest::qWait(100);  // an answer of the replaced load would land now; it must not
    EXPECT_EQ(usage.ranking, FileRanking::frequent30);
    EXPECT_EQ(usage.rankedItems().size(), 4u);

    // Two choices in a row again, the second a size ranking: the first load's answer is dropped.
    usage.selectRanking(FileRanking::leastRecent);
    usage.selectRanking(FileRanking::smallest);
    EXPECT_FALSE(usage.isRankingLoading);
    QTest::qWait(200);
    EXPECT_EQ(usage.ranking, FileRanking::smallest);
    EXPECT_EQ(usage.rankedItems().front().name, "file 0.txt");
    EXPECT_TRUE(usage.usageRankedItems.empty());
}

// A recent-items read that fails is logged with the error's user message and leaves the list as it was.
TEST_F(UsageCards, AFailedRecentItemsReadIsLoggedAndChangesNothing) {
    fixture(3, 2);
    auto& usage = open();
    ASSERT_EQ(usage.recentItems.size(), 2u);
    store->database().write([](sqlite::Connection& db) { db.execute("ALTER TABLE items RENAME TO items_away"); });
    const int before = usage.recentLoads();
    testing::internal::CaptureStderr();
    usage.loadRecentItems();
    const bool loaded = settle([&] { return usage.recentLoads() > before; });
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded);
    std::string message;
    try {
        store->fetchRecentlyOpenedItems(30);
    } catch (...) {
        message = L10n::userMessage(std::current_exception());
    }
    ASSERT_FALSE(message.empty());
    EXPECT_NE(logged.find("Tessaril: recent items query failed: " + message + "\n"), std::string::npos) << logged;
    EXPECT_EQ(usage.recentItems.size(), 2u);
    store->database().write([](sqlite::Connection& db) { db.execute("ALTER TABLE items_away RENAME TO items"); });
}

TEST_F(UsageCards, AFailedRankingLoadShowsItsTextAndRetries) {
    fixture(3, 2);
    auto& usage = open();
    // The item table is gone for a moment: the usage ranking cannot be read.
    store->database().write([](sqlite::Connection& db) { db.execute("ALTER TABLE items RENAME TO items_away"); });
    usage.selectRanking(FileRanking::leastRecent);
    ASSERT_TRUE(settle([&] { return usage.rankingError.has_value(); }));
    EXPECT_EQ(*usage.rankingError, "读取使用排行失败");
    EXPECT_FALSE(usage.isRankingLoading);
    EXPECT_TRUE(view->findChild<QLabel*>("analytics.usage.ranking.error"));
    picture("overview-usage-ranking-error-zh");
    store->database().write([](sqlite::Connection& db) { db.execute("ALTER TABLE items_away RENAME TO items"); });
    click(view->findChild<QWidget*>("analytics.usage.ranking.retry"));
    ASSERT_TRUE(settle([&] { return !usage.rankingError && !usage.isRankingLoading && !usage.rankedItems().empty(); }));
    EXPECT_FALSE(view->findChild<QLabel*>("analytics.usage.ranking.error"));

    // Without a vault the usage rankings have nothing to load and show no error.
    shell->store = nullptr;
    usage.selectRanking(FileRanking::frequent30);
    ASSERT_TRUE(settle([&] { return !usage.isRankingLoading; }));
    EXPECT_FALSE(usage.rankingError);
    EXPECT_TRUE(view->findChild<QLabel*>("analytics.usage.ranking.empty"));
}

}  // namespace
}  // namespace tessaril
