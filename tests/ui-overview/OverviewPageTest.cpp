// The overview page, offscreen, over a real vault in temporary XDG folders: the metric tiles, the grouping
// of large figures, the background-task cards and their failure rows, the failure drawer with its rows from
// the store, the download centre and the backup error, its empty state and hostile names, rows changed in place
// while work is listed, and pictures.

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/Clock.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/overview/AdaptiveGridLayout.hpp"
#include "ui/overview/AnalyticsFailureDrawer.hpp"
#include "ui/overview/AnalyticsPageView.hpp"
#include "ui/overview/DependencyValues.hpp"
#include "ui/overview/OverviewValues.hpp"
#include "ui/window/SidebarView.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sqlite/ConnectionPool.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace ui::overview;

class OverviewPage : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        // The page's failure list reads this vault's own download centre state (nothing downloaded).
        center = std::make_unique<models::DownloadCenter>();
        center->restore(store->modelsURL() / "download-center-v1.json",
                        models::DownloadCenter::artifactDefinitions(store->modelsURL()), store.get());
        shell->downloadCenterOverride = center.get();
    }
    void TearDown() override {
        view.reset();
        shell.reset();
        center.reset();
        store.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    // Five items (two notes) in four folders, one manual link, five semantic links, three tags.
    void fixtureVault() {
        for (const auto* path : {"inbox/a.pdf", "inbox/b.txt", "work/c.txt", "work/plans/d.md", "archive/e.md"}) {
            fs::create_directories((store->filesURL() / path).parent_path());
            test::writeFile(store->filesURL() / path, std::string("content of ") + path);
        }
        store->reconcileWithFileSystem();
        shell->items = store->fetchAllItems();
        shell->directoryPaths = {"inbox", "work", "work/plans", "archive"};
        shell->refreshVaultSummary();
        ItemLink manual;
        manual.kind = ItemLink::Kind::manual;
        ItemLink semantic;
        semantic.kind = ItemLink::Kind::semantic;
        shell->allLinks = {manual, semantic};
        SemanticLinkProgress links;
        links.linkCount = 5;
        shell->semanticLinkProgress = links;
        shell->allTags = {VaultTag{}, VaultTag{}, VaultTag{}};
    }
    ui::AnalyticsPageView& open(QSize size = {1100, 900}) {
        view = std::make_unique<ui::AnalyticsPageView>(*shell);
        view->resize(size);
        view->show();
        QTest::qWait(30);
        return *view;
    }
    std::vector<std::string> tileValues() {
        std::vector<std::string> values;
        for (int i = 1; i <= 7; ++i) {
            auto* tile = view->findChild<QWidget*>(QString("analytics.tile.%1").arg(i));
            values.push_back(tile ? tile->findChild<QLabel*>("analytics.tileValue")->text().toStdString() : "?");
        }
        return values;
    }
    void picture(const std::string& name, QWidget* widget = nullptr) {
        const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
        fs::create_directories(folder);
        QTest::qWait(30);
        ASSERT_TRUE((widget ? widget : view.get())->grab().save(QString::fromStdString((folder / (name + ".png")).string())));
    }

    test::TempDir root{"overview-page"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<models::DownloadCenter> center;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<ui::AnalyticsPageView> view;
};

TEST_F(OverviewPage, TheTilesCountTheFixtureVault) {
    fixtureVault();
    // Two of the five items are notes.
    int notes = 0;
    for (const auto& item : shell->items()) notes += item.itemKind == "note";
    ASSERT_EQ(notes, 2);
    ASSERT_EQ(shell->directoryPaths().size(), 4u);
    open();
    const auto values = tileValues();
    EXPECT_EQ(values, (std::vector<std::string>{"5", "4", "2", L10n::byteCountString(shell->vaultSummary().totalBytes),
                                                "1", "5", "3"}));
    // A narrow page keeps the tiles in order in fewer columns.
    EXPECT_EQ(view->tileGrid().columnsForWidth(1040), 6);
    EXPECT_EQ(view->tileGrid().columnsForWidth(320), 2);
    EXPECT_EQ(view->tileGrid().columnsForWidth(100), 1);
}

// The first tile is titled with the file kind's own text ("File" in English); a figure too wide for its tile
// shrinks to no less than three quarters of its size before it is cut.
TEST_F(OverviewPage, TheFilesTileUsesTheFileKindsTitleAndWideFiguresShrinkBeforeTheyAreCut) {
    platform::SettingsStore::standard()->set("appLanguage", "en");
    fixtureVault();
    open({1100, 900});
    const auto tile = [&](int order) { return view->findChild<QWidget*>(QString("analytics.tile.%1").arg(order)); };
    EXPECT_EQ(tile(1)->findChild<QLabel*>("analytics.tileTitle")->text(), "File");
    const QString bytes = QString::fromStdString(L10n::byteCountString(shell->vaultSummary().totalBytes));
    auto* storage = tile(4)->findChild<QLabel*>("analytics.tileValue");
    const auto fits = [&](QLabel* label) { return QFontMetricsF(label->font()).horizontalAdvance(label->text()) <= tile(4)->width() - 32; };
    // Wide enough at three quarters: smaller, whole and inside the tile.
    ASSERT_GT(QFontMetricsF(storage->font()).horizontalAdvance(bytes) * 27 / storage->font().pixelSize(), tile(4)->width() - 32);
    EXPECT_LT(storage->font().pixelSize(), 27);
    EXPECT_GE(storage->font().pixelSize(), 21);
    EXPECT_EQ(storage->text(), bytes);
    EXPECT_TRUE(fits(storage));
    // Narrower than three quarters allow (the page keeps its cards' width, so the tile is narrowed itself):
    // the smallest size, then cut.
    tile(4)->setFixedWidth(100);
    QTest::qWait(30);
    ASSERT_EQ(tile(4)->width(), 100);
    EXPECT_EQ(storage->font().pixelSize(), 21);
    EXPECT_TRUE(storage->text().endsWith(QString::fromUtf8("…"))) << storage->text().toStdString();
    EXPECT_TRUE(fits(storage));
    // A figure that fits keeps its full size.
    EXPECT_EQ(tile(1)->findChild<QLabel*>("analytics.tileValue")->font().pixelSize(), 27);
    EXPECT_EQ(tile(1)->findChild<QLabel*>("analytics.tileValue")->text(), "5");
}

TEST_F(OverviewPage, HeadlinesGroupTheirDigitsAndRowsDoNot) {
    platform::SettingsStore::standard()->set("appLanguage", "en");
    TaskCardInputs inputs;
    inputs.summaryQueue.total = 12345;
    inputs.summaryQueue.succeeded = 12345;
    const auto cards = backgroundTaskCards(inputs);
    EXPECT_EQ(cards[1].headline, 12345);
    EXPECT_EQ(cards[1].rows[0].value, "12345");
    EXPECT_TRUE(cards[1].complete);
}

// The headline's second line is drawn in the tertiary text colour on the cards that have one, in either look.
TEST_F(OverviewPage, TheHeadlineDetailUsesTheTertiaryTextColour) {
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        ui::setCurrentAppearance(appearance);
        open();
        for (const char* id : {"extraction", "summaries"}) {
            auto* card = view->findChild<QWidget*>(QString("analytics.card.") + id);
            ASSERT_TRUE(card) << id;
            auto* detail = card->findChild<QLabel*>("analytics.cardDetail");
            ASSERT_TRUE(detail && detail->isVisibleTo(card)) << id;
            EXPECT_EQ(detail->palette().color(QPalette::WindowText), ui::palette::tertiaryText(appearance)) << id;
        }
        view.reset();
    }
}

// Figures follow the system's number format, not the interface language: an English interface on a German
// system groups with dots, a Chinese one on an American system with commas.
TEST_F(OverviewPage, FiguresUseTheSystemsNumberFormatWhateverTheInterfaceLanguage) {
    // The session's locale comes back however the test ends.
    struct RestoreDefault {
        icu::Locale saved = icu::Locale::getDefault();
        ~RestoreDefault() {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(saved, status);
        }
    } restore;
    struct Case {
        const char* interface;
        const char* system;
        const char* grouped;
        const char* percent;
        const char* date;
    };
    for (const Case& c : {Case{"en", "de_DE", "12.345", "43\u00a0%", "01.01.2026"},
                          Case{"zh-Hans-CN", "en_US", "12,345", "43%", "Jan 1, 2026"},
                          Case{"en", "de_CH", "12\u2019345", "43%", "01.01.2026"}}) {
        SCOPED_TRACE(std::string(c.interface) + " on " + c.system);
        platform::SettingsStore::standard()->set("appLanguage", c.interface);
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(c.system), status);
        ASSERT_TRUE(U_SUCCESS(status));
        EXPECT_EQ(groupedInteger(12345), c.grouped);
        EXPECT_EQ(percentText(0.427), c.percent);
        const auto tiles = metricTiles({}, 12345, VaultSummary{}, {}, SemanticLinkProgress{0, 0, 0, 0, 0, 0, 12345}, 0);
        EXPECT_EQ(tiles[1].value, c.grouped) << "folders";
        EXPECT_EQ(tiles[5].value, c.grouped) << "semantic connections";
        // A model's download time is the system's date text too (noon, so every zone keeps the day).
        models::DownloadArtifactSnapshot installed;
        installed.status = models::DownloadArtifactStatus::installed;
        installed.downloadedAt = models::TimePoint(std::chrono::seconds(1'767'268'800));
        const auto when = dependencyDownloadTimeText(installed);
        EXPECT_NE(when.find(c.date), std::string::npos) << when;
    }
}

TEST_F(OverviewPage, TaskCardsPickTheirStatusRowsAndFailureRows) {
    TaskCardInputs inputs;
    inputs.search = SemanticIndexProgress{4, 10, 0, 1, 2};
    auto cards = backgroundTaskCards(inputs);
    const auto& search = cards[3];
    ASSERT_EQ(search.id, "search");
    EXPECT_EQ(search.status, "有失败项");
    EXPECT_EQ(search.rows[1].label, "待处理");
    EXPECT_EQ(search.rows[1].value, "3");
    EXPECT_TRUE(search.rows[3].isFailureRow);
    inputs.search = SemanticIndexProgress{12, 10, 0, 0, 0};
    EXPECT_EQ(backgroundTaskCards(inputs)[3].rows[1].value, "0");
    // Absent records: checking, except for the backup card; the folder card's failure row is plain "0".
    cards = backgroundTaskCards(TaskCardInputs{});
    EXPECT_EQ(cards[2].status, "检查中");
    EXPECT_FALSE(cards[2].progress);
    EXPECT_EQ(cards[6].status, "空闲");
    EXPECT_EQ(cards[0].status, "空闲");
    EXPECT_EQ(cards[0].progress, 1.0);
    EXPECT_FALSE(cards[0].complete);
    EXPECT_EQ(cards[5].rows[3].value, "0");
    EXPECT_FALSE(cards[5].rows[3].isFailureRow);
    // Visual descriptions with failures only: idle, but the failure row is live.
    inputs = {};
    inputs.visual = VisualDescriptionProgress{5, 3, 0, 0, 2};
    cards = backgroundTaskCards(inputs);
    EXPECT_EQ(cards[2].status, "空闲");
    EXPECT_TRUE(cards[2].rows[3].isFailureRow);
    // Summaries: pending and waiting add up.
    inputs = {};
    inputs.summaryQueue = SummaryQueueProgress{10, 3, 2, 0, 0, 0};
    cards = backgroundTaskCards(inputs);
    EXPECT_EQ(cards[1].rows[1].value, "5");
    EXPECT_EQ(cards[1].status, "等待中");

    // Extraction: notes and unsupported items are counted nowhere, and a partial extraction is a completed one.
    const auto vaultItem = [](const char* kind, const char* status) {
        VaultItem value;
        value.id = std::string(kind) + "-" + status;
        value.itemKind = kind;
        value.parseStatus = status;
        return value;
    };
    struct Extraction {
        const char* what;
        std::vector<VaultItem> items;
        std::vector<std::string> values;  // 文件总数, 待处理文件, 处理中文件, 处理失败文件, 已完成处理文件
        const char* status;
        double progress;
        bool complete;
        bool failureRow;
    };
    const Extraction extractions[] = {
        {"notes and unsupported items beside one extracted file",
         {vaultItem("note", "pending"), vaultItem("note", "failed"), vaultItem("file", "unsupported"),
          vaultItem("file", "succeeded")},
         {"1", "0", "0", "0", "1"}, "空闲", 1.0, true, false},
        {"only a failed note and an unsupported file", {vaultItem("note", "failed"), vaultItem("file", "unsupported")},
         {"0", "0", "0", "0", "0"}, "空闲", 1.0, false, false},
        {"a partial extraction beside a pending one", {vaultItem("file", "partial"), vaultItem("file", "pending")},
         {"2", "1", "0", "0", "1"}, "等待中", 0.5, false, false},
        {"partial and succeeded together", {vaultItem("file", "partial"), vaultItem("file", "succeeded")},
         {"2", "0", "0", "0", "2"}, "空闲", 1.0, true, false},
        {"a failed file beside a partial one", {vaultItem("file", "failed"), vaultItem("file", "partial")},
         {"2", "0", "0", "1", "1"}, "有失败项", 0.5, false, true},
    };
    for (const auto& c : extractions) {
        inputs = {};
        inputs.items = c.items;
        const TaskCard extraction = backgroundTaskCards(inputs)[0];
        ASSERT_EQ(extraction.id, "extraction");
        std::vector<std::string> values;
        for (std::size_t i = 0; i < 5; ++i) values.push_back(extraction.rows[i].value);
        EXPECT_EQ(values, c.values) << c.what;
        EXPECT_EQ(extraction.status, c.status) << c.what;
        EXPECT_EQ(extraction.progress, c.progress) << c.what;
        EXPECT_EQ(extraction.complete, c.complete) << c.what;
        EXPECT_EQ(extraction.rows[3].isFailureRow, c.failureRow) << c.what;
    }
}

TEST_F(OverviewPage, TheDrawerListsStoredFailuresThenTheBackupErrorAndRecordsTheirCodes) {
    fixtureVault();
    const auto item = shell->items().front();
    const auto run = store->startParserRun(item.id, item.contentVersion, "native", "1");
    store->failParserRun(run, item.id, "parse_failed", "文件已损坏");
    shell->backupLastError = std::string("备份目标不可写");
    SemanticIndexProgress search{0, 1, 0, 0, 1};
    shell->semanticIndexProgress = search;
    auto& page = open();
    QTest::qWait(50);
    auto* row = view->findChild<QPushButton*>("analytics.failureRow.search");
    ASSERT_TRUE(row);
    // The whole row is the button: its label at the leading edge of the card takes the click too.
    EXPECT_EQ(row->x(), 16);
    EXPECT_EQ(row->width(), row->parentWidget()->width() - 32);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(4, row->height() / 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.isFailureDrawerPresented(); }, 30'000));
    const auto& failures = page.drawer().failures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].itemName, item.name);
    EXPECT_EQ(failures[1].id, "backup-last-error");
    EXPECT_EQ(failures[1].errorCode, "E70001");
    const auto stored = store->database().read([](sqlite::Connection& c) {
        return c.fetchOne<std::string>("SELECT error_code FROM analytics_error_codes WHERE failure_id = 'backup-last-error'").value();
    });
    EXPECT_EQ(stored, "E70001");
    EXPECT_EQ(view->findChild<QLabel*>("analytics.failure.count")->text().toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("analytics.failureCount", "zh-Hans", {"2"}), {"2"}));
    // The backdrop closes the drawer: it moves out to the trailing edge while it fades.
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(page.drawer().graphicsEffect());
    ASSERT_TRUE(fade);
    EXPECT_EQ(fade->opacity(), 1.0);
    const int shownAt = page.drawer().x();
    QTest::mouseClick(view->findChild<QWidget*>("analytics.failure.backdrop"), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_FALSE(page.isFailureDrawerPresented());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fade->opacity() < 1.0 && page.drawer().x() > shownAt; }, 5'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.drawer().isVisible(); }, 5'000));
    EXPECT_EQ(fade->opacity(), 0.0);
    // Opened again, it shows at once and whole.
    page.openFailureDrawer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.isFailureDrawerPresented(); }, 30'000));
    EXPECT_EQ(fade->opacity(), 1.0);
    EXPECT_EQ(page.drawer().x(), shownAt);
}

// The explanation and the action of an entry can be selected and copied once the pointer is over it; the
// item name, task, title and code cannot, and a selection stays while the pointer passes other entries.
TEST_F(OverviewPage, AnEntrysExplanationAndActionCanBeSelectedAndCopied) {
    auto& page = open({1100, 700});
    page.openFailureDrawer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.isFailureDrawerPresented(); }, 30'000));
    page.drawer().setFailures({{"a", "report.pdf", "内容提取", "m", std::nullopt, "E10001"},
                               {"b", "plan.pdf", "内容摘要", "m", std::nullopt, "E20003"}});
    auto* list = view->findChild<QListView*>("analytics.failure.list");
    ASSERT_TRUE(list && list->isVisible());
    EXPECT_FALSE(view->findChild<QLabel*>("analytics.failure.message"));
    // A move over the list at the top of an entry, where its name lies (the open entry's texts take the moves
    // over them).
    const auto moveOver = [&](int row) {
        const QPoint at = list->visualRect(list->model()->index(row, 0)).topLeft() + QPoint(40, 20);
        QMouseEvent move(QEvent::MouseMove, at, list->viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &move);
        QTest::qWait(20);
    };
    moveOver(0);
    auto* message = view->findChild<QLabel*>("analytics.failure.message");
    auto* action = view->findChild<QLabel*>("analytics.failure.action");
    ASSERT_TRUE(message && action);
    const auto expected = [](const char* code, const char* part) {
        return QString::fromStdString(L10n::localizedString(std::string("error.") + code + "." + part, "zh-Hans"));
    };
    EXPECT_EQ(QString(message->text()).replace('\n', ""), expected("E10001", "message"));
    EXPECT_EQ(QString(action->text()).replace('\n', ""), expected("E10001", "action"));
    for (auto* label : {message, action}) {
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_TRUE(label->isVisible());
        // Inside its entry, below the name and the title line.
        const QRect entry = list->visualRect(list->model()->index(0, 0));
        EXPECT_TRUE(entry.contains(label->parentWidget()->mapTo(list->viewport(), label->geometry().topLeft())));
    }
    // Only the entry under the pointer carries them.
    EXPECT_EQ(view->findChildren<QLabel*>("analytics.failure.message").size(), 1);
    // A selection made there stays while the pointer crosses the next entry.
    message->setSelection(0, 4);
    ASSERT_TRUE(message->hasSelectedText());
    moveOver(1);
    EXPECT_EQ(view->findChildren<QLabel*>("analytics.failure.message").size(), 1);
    EXPECT_EQ(QString(view->findChild<QLabel*>("analytics.failure.message")->text()).replace('\n', ""), expected("E10001", "message"));
    // Without one, the next entry takes them over.
    message->setSelection(0, 0);
    ASSERT_FALSE(message->hasSelectedText());
    moveOver(1);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        auto* now = view->findChild<QLabel*>("analytics.failure.message");
        return now && QString(now->text()).replace('\n', "") == expected("E20003", "message");
    }, 10'000));
    picture("analytics-drawer-selectable-zh-light");
}

TEST_F(OverviewPage, AnEmptyListShowsThePlaceholderAndHostileNamesStayPlainAndCut) {
    auto& page = open({1100, 700});
    page.openFailureDrawer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.isFailureDrawerPresented(); }, 30'000));
    EXPECT_TRUE(view->findChild<QWidget*>("analytics.failure.empty")->isVisible());
    EXPECT_FALSE(view->findChild<QListView*>("analytics.failure.list")->isVisible());
    EXPECT_EQ(view->findChild<QLabel*>("analytics.failure.emptyTitle")->text().toStdString(), "暂时没有失败记录");
    picture("analytics-drawer-empty-zh-light");

    std::vector<AnalyticsFailure> failures;
    failures.push_back({"a", "<b>bold?</b> <img src=x>", "内容提取", "m", std::nullopt, "E10001"});
    failures.push_back({"b", std::string(10'000, 'x'), "内容摘要", "m", std::nullopt, "E20003"});
    for (int i = 0; i < 30; ++i)
        failures.push_back({"f" + std::to_string(i), "file " + std::to_string(i) + ".pdf", "自然语言搜索", "m", 1, "E90002"});
    page.drawer().setFailures(failures);
    auto* list = view->findChild<QListView*>("analytics.failure.list");
    ASSERT_TRUE(list->isVisible());
    EXPECT_EQ(list->model()->data(list->model()->index(0, 0)).toString().toStdString(), "<b>bold?</b> <img src=x>");
    // The 10,000-character name is cut at two lines: its entry is as tall as an ordinary one plus one line.
    const int ordinary = list->sizeHintForRow(2);
    const int longName = list->sizeHintForRow(1);
    EXPECT_GT(longName, ordinary);
    EXPECT_LT(longName, ordinary + 40);
    picture("analytics-drawer-zh-light", &page.drawer());
    QTest::mouseClick(view->findChild<QToolButton*>("analytics.failure.close"), Qt::LeftButton);
    EXPECT_FALSE(page.isFailureDrawerPresented());
}

TEST_F(OverviewPage, TheSidebarSettingsButtonOpensTheGeneralSettings) {
    shell->settingsSection = TessarilSettingsSection::backup;
    ui::SidebarView sidebar(*shell, platform::systemClock());
    sidebar.resize(ui::SidebarView::kWidth, 800);
    sidebar.show();
    QTest::qWait(30);
    auto* button = sidebar.findChild<QAbstractButton*>("sidebar.vault-summary");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->accessibleName().toStdString(), "设置");
    EXPECT_EQ(button->size(), QSize(54, 54));
    EXPECT_GT(button->y(), sidebar.item(AppPageID::trash)->y());
    // Away from the pointer the button is the kit's "gearshape" symbol, 22 points, in the secondary colour.
    const auto blank = [&] {
        QImage image(button->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        return image;
    };
    QImage drawn = blank();
    button->render(&drawn, QPoint(), QRegion(), QWidget::RenderFlags());
    QImage gear = blank();
    {
        QPainter painter(&gear);
        painter.setRenderHint(QPainter::Antialiasing);
        ui::Symbols::paint(painter, QRectF(0, 0, 54, 54), "gearshape", 22, ui::palette::secondaryText());
    }
    EXPECT_EQ(drawn, gear);
    // Under the pointer the gear lies on a square of continuous corners (radius 12) in the primary text colour
    // at 0.045; it goes as the pointer leaves.
    QImage hoveredGear = blank();
    {
        QPainter painter(&hoveredGear);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(ui::continuousRoundedRect(QRectF(0, 0, 54, 54), 12),
                         ui::palette::withOpacity(ui::palette::primaryText(), 0.045));
        ui::Symbols::paint(painter, QRectF(0, 0, 54, 54), "gearshape", 22, ui::palette::secondaryText());
    }
    const auto rendered = [&] {
        QImage image = blank();
        button->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return image;
    };
    QEnterEvent enter(QPointF(27, 27), QPointF(27, 27), button->mapToGlobal(QPointF(27, 27)));
    QApplication::sendEvent(button, &enter);
    EXPECT_EQ(rendered(), hoveredGear);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_EQ(rendered(), gear);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(shell->isSettingsPresented());
    EXPECT_EQ(shell->settingsSection(), TessarilSettingsSection::general);
    picture("analytics-sidebar-settings", &sidebar);
}

// Work that is listed publishes new counters and download states every few seconds. The page changes its rows
// where they are: it keeps its scroll position, every card and control stays the same widget, and a click aimed
// at a control before an update still reaches that control after it.
TEST_F(OverviewPage, ListedWorkChangesTheRowsInPlaceAndKeepsTheScrollPosition) {
    fixtureVault();
    const std::string summary = "mlx-community/Qwen3-1.7B-4bit";
    const std::string vision = "mlx-community/Qwen3-VL-2B-Instruct-4bit";
    const auto model = [](const std::string& id, const std::string& name, models::DownloadArtifactStatus status) {
        models::DownloadArtifactSnapshot value;
        value.id = value.modelID = id;
        value.name = name;
        value.version = "3b1b1768";
        value.source = "huggingface.co/" + id;
        value.status = status;
        return value;
    };
    auto downloading = model(summary, "Qwen3-1.7B", models::DownloadArtifactStatus::downloading);
    downloading.totalBytes = 1'000'000'000;
    auto failed = model(vision, "Qwen3-VL-2B", models::DownloadArtifactStatus::failed);
    failed.lastError = "The model hub refused access to " + vision + " (HTTP 403).";
    const auto publish = [&](int step) {
        shell->summaryQueueProgress = SummaryQueueProgress{100, 100 - 10 * step, 0, 1, 10 * step, 0};
        shell->semanticIndexProgress = SemanticIndexProgress{3 * step, 40, 1, 1, 2};
        downloading.fractionCompleted = 0.1 * step;
        downloading.downloadedBytes = 100'000'000 * step;
        failed.updatedAt = models::TimePoint(std::chrono::seconds(step));
        shell->dependencyDownloadSnapshots = {downloading, failed};
    };
    for (const auto* language : {"en", "zh-Hans-CN"}) {
        platform::SettingsStore::standard()->set("appLanguage", language);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            const std::string suffix = std::string(language == std::string("en") ? "en" : "zh") + "-" +
                                       (appearance == ui::ThemeAppearance::light ? "light" : "dark");
            SCOPED_TRACE(suffix);
            publish(1);
            open({1100, 700});
            auto* scroll = view->findChild<QScrollArea*>("analytics.scroll");
            ASSERT_TRUE(scroll);
            QScrollBar* bar = scroll->verticalScrollBar();
            const auto cardOf = [&](const std::string& id) {
                return view->findChild<QWidget*>(QString::fromStdString("dependency.card." + id));
            };
            QPointer<QWidget> failedCard = cardOf(vision);
            ASSERT_TRUE(failedCard);
            QPointer<QAbstractButton> retry;
            for (auto* button : failedCard->findChildren<QAbstractButton*>("dependency.primary"))
                if (button->isVisibleTo(failedCard)) retry = button;
            ASSERT_TRUE(retry);
            scroll->ensureWidgetVisible(retry, 50, 50);
            QTest::qWait(30);
            const int position = bar->value();
            ASSERT_GT(position, 0) << "the model cards are below the first screen";
            QPointer<QWidget> downloadingCard = cardOf(summary);
            QPointer<QWidget> summaryCard = view->findChild<QWidget*>("analytics.card.summaries");
            QPointer<QWidget> failureRow = view->findChild<QPushButton*>("analytics.failureRow.search");
            QPointer<QWidget> tile = view->findChild<QWidget*>("analytics.tile.1");
            ASSERT_TRUE(downloadingCard && summaryCard && failureRow && tile);
            const QPoint aimed = retry->mapTo(view.get(), retry->rect().center());
            picture("analytics-in-place-before-" + suffix);

            for (int step = 2; step <= 5; ++step) {
                publish(step);
                QTest::qWait(20);
                EXPECT_EQ(bar->value(), position) << "step " << step;
            }
            EXPECT_TRUE(retry && failedCard && downloadingCard && summaryCard && failureRow && tile)
                << "a publication replaced a widget";
            ASSERT_TRUE(retry && downloadingCard && summaryCard);
            EXPECT_EQ(cardOf(vision), failedCard.data());
            // The rows show the newest values.
            EXPECT_EQ(summaryCard->findChild<QLabel*>("analytics.cardHeadline")->text(), "50");
            EXPECT_EQ(downloadingCard->findChild<QLabel*>("dependency.percent")->text(), "50%");

            // The spot aimed at before the updates is still the Retry of the failed model, and a click there is its.
            QWidget* target = view->childAt(aimed);
            EXPECT_EQ(target, retry.data());
            ASSERT_TRUE(target);
            QSignalSpy clicks(retry.data(), &QAbstractButton::clicked);
            QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(view.get(), aimed));
            EXPECT_EQ(clicks.count(), 1);
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return center->snapshot(vision)->status == models::DownloadArtifactStatus::queued; }, 10'000))
                << "the retry reached the download centre";
            center->requestControl(vision, models::DownloadArtifactStatus::stopped);
            picture("analytics-in-place-after-" + suffix);
        }
    }
}

TEST_F(OverviewPage, PicturesInBothLooksAndLanguages) {
    fixtureVault();
    shell->summaryQueueProgress = SummaryQueueProgress{12345, 20, 3, 1, 12000, 2};
    shell->semanticIndexProgress = SemanticIndexProgress{4, 10, 0, 1, 2};
    shell->directorySizeProgress = DirectorySizeProgress{4, 0, 0, 4};
    shell->backupLastError = std::string("Backup folder is read-only");
    for (const auto* language : {"en", "zh-Hans-CN"}) {
        platform::SettingsStore::standard()->set("appLanguage", language);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            const std::string suffix = std::string(language == std::string("en") ? "en" : "zh") + "-" +
                                       (appearance == ui::ThemeAppearance::light ? "light" : "dark");
            auto& page = open();
            // Every text follows the interface language, the page's own labels included.
            EXPECT_EQ(view->findChild<QLabel*>("analytics.title")->text().toStdString(),
                      L10n::localizedString("统计", L10n::currentLanguageCode()));
            EXPECT_EQ(view->findChild<QLabel*>("analytics.failure.title")->text().toStdString(),
                      L10n::localizedString("失败详情", L10n::currentLanguageCode()));
            if (std::string(language) == "en") EXPECT_EQ(view->findChild<QLabel*>("analytics.title")->text(), "Analytics");
            picture("analytics-overview-" + suffix);
            picture("analytics-tasks-" + suffix, view->findChild<QWidget*>("analytics.taskCards"));
            page.openFailureDrawer();
            ASSERT_TRUE(QTest::qWaitFor([&] { return page.isFailureDrawerPresented(); }, 30'000));
            picture("analytics-failures-" + suffix);
        }
    }
}

}  // namespace
}  // namespace tessaril
