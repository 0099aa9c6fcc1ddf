// The link pane and the list of excluded semantic links over a real vault: the count (grouped as the system
// locale groups it), Escape closing only the list, a restored pair queued for a new link computation, a
// restore the database refuses (a trigger) leaving its row with the shell's alert, and two restores held
// under way by an operation that keeps the store busy until the test lets it go.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDate>
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QPushButton>
#include <QAccessible>
#include <QTest>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/Process.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/settings/LinkSettingsPane.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/RootLayers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

using test::UiHarness;

std::string sql(const std::filesystem::path& database, const std::string& statement) {
    const auto result = platform::runProcess({"sqlite3", database.string(), statement});
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    return result.standardOutput;
}

TEST(LinkSettings, ExclusionsAreCountedListedAndRestored) {
    UiHarness harness(UiHarness::Options{false, "zh-Hans-CN", ui::ThemeAppearance::light});
    auto store = std::make_shared<VaultStore>(harness.root() / "vault");
    for (const char* name : {"alpha report.txt", "beta notes.txt", "a very long file name that has to be shortened in the middle.txt"})
        test::writeFile(store->filesURL() / "inbox" / name, name);
    store->reconcileWithFileSystem();
    std::map<std::string, std::string> ids;
    for (const auto& item : store->fetchAllItems()) ids[item.name.substr(0, 4)] = item.id;
    store->excludeSemanticLink(ids["alph"], ids["beta"]);
    store->excludeSemanticLink(ids["alph"], ids["a ve"]);
    auto& shell = harness.shell();
    shell.store = store;

    shell.presentSettings(TessarilSettingsSection::link);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.hasLoadedSemanticLinkExclusions(); }, 30'000));
    UiHarness::settle();
    EXPECT_EQ(UiHarness::find<QLabel>("settings.link.count")->text(), "2");
    harness.grab("settings", "settings-link-count-zh-light");

    UiHarness::click(UiHarness::find("settings.link.manage"));
    ASSERT_TRUE(shell.isSemanticLinkExclusionsPresented());
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("exclusions.list") != nullptr; }, 30'000));
    harness.grab("settings", "settings-link-exclusions-zh-light");
    // Each row shows both items with their thumbnails.
    const auto rows = UiHarness::find("exclusions.list")->findChildren<QWidget*>(QRegularExpression("^exclusions\\.row\\."));
    ASSERT_EQ(rows.size(), 2);
    for (QWidget* entryRow : rows) EXPECT_EQ(entryRow->findChildren<QWidget*>("exclusions.thumbnail").size(), 2);
    // Between them the link with its cross on a chrome disc: the disc covers the link's middle, off the cross.
    auto* mark = rows.front()->findChild<QWidget*>("exclusions.mark");
    ASSERT_TRUE(mark);
    QImage markImage(mark->size() * 4, QImage::Format_ARGB32_Premultiplied);
    markImage.setDevicePixelRatio(4);
    markImage.fill(Qt::transparent);
    mark->render(&markImage, QPoint(), QRegion(), QWidget::DrawChildren);
    const QColor discColour = markImage.pixelColor(4 * 10, 4 * 10 + 4 * 4);  // 4 points below the centre
    EXPECT_EQ(discColour.alpha(), 255);
    EXPECT_EQ(discColour.rgb(), ui::palette::themeChromeColor().rgb());
    // Each row tells when its pair was excluded, with the year and the month's name.
    auto* time = UiHarness::find<QLabel>("exclusions.time");
    ASSERT_TRUE(time);
    EXPECT_TRUE(time->text().contains(QString::number(QDate::currentDate().year()) + "年")) << time->text().toStdString();
    // The settings beneath take no clicks while the list lies above them; their tooltips stay switched on
    // (the list's own modal scope is what keeps them silent).
    const auto& host = harness.view().layers();
    EXPECT_TRUE(host.layer("layer.settings")->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(ui::tooltipsAllowed(host.layer("layer.settings")));
    // Nor do assistive tools reach them: the root view's accessible tree leaves the settings layer out.
    const auto reachable = [&](const QWidget* layer) {
        QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&harness.view());
        for (int index = 0; root && index < root->childCount(); ++index)
            if (root->child(index) && root->child(index)->object() == layer) return true;
        return false;
    };
    EXPECT_FALSE(reachable(host.layer("layer.settings")));
    EXPECT_TRUE(reachable(host.layer("layer.semanticLinkExclusions")));
    EXPECT_FALSE(ui::TooltipPresenter::shared().canPresent(ui::tooltipScope(host.layer("layer.settings")),
                                                           host.layer("layer.settings")->window()));
    harness.key(Qt::Key_Escape);
    EXPECT_FALSE(shell.isSemanticLinkExclusionsPresented());
    EXPECT_TRUE(shell.isSettingsPresented());
    UiHarness::settle();
    EXPECT_TRUE(ui::tooltipsAllowed(host.layer("layer.settings")));
    EXPECT_TRUE(reachable(host.layer("layer.settings")));
    // Return is the list's "完成": it closes the list and leaves the settings open.
    UiHarness::click(UiHarness::find("settings.link.manage"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("exclusions.list") != nullptr; }, 30'000));
    harness.key(Qt::Key_Return);
    EXPECT_FALSE(shell.isSemanticLinkExclusionsPresented());
    EXPECT_TRUE(shell.isSettingsPresented());
    UiHarness::settle();

    // The database refuses to drop the second pair.
    const auto database = store->databaseURL();
    const auto [first, second] = std::minmax(ids["alph"], ids["a ve"]);
    sql(database, "CREATE TRIGGER refuse_restore BEFORE DELETE ON semantic_link_exclusions WHEN OLD.target_item_id = '" +
                      second + "' AND OLD.source_item_id = '" + first + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    UiHarness::click(UiHarness::find("settings.link.manage"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("exclusions.list") != nullptr; }, 30'000));
    const auto [bFirst, bSecond] = std::minmax(ids["alph"], ids["beta"]);
    auto* okRow = UiHarness::find(QString::fromStdString("exclusions.row." + bFirst + ":" + bSecond));
    auto* refusedRow = UiHarness::find(QString::fromStdString("exclusions.row." + first + ":" + second));
    ASSERT_TRUE(okRow && refusedRow);
    UiHarness::click(refusedRow->findChild<QPushButton*>("exclusions.restore"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.activePresentation().has_value(); }, 30'000));
    EXPECT_EQ(shell.activePresentation()->title, L10n::localizedString("无法取消排除", "zh-Hans"));
    UiHarness::settle();
    refusedRow = UiHarness::find(QString::fromStdString("exclusions.row." + first + ":" + second));
    ASSERT_TRUE(refusedRow);
    EXPECT_TRUE(refusedRow->findChild<QPushButton*>("exclusions.restore")->isEnabled());
    shell.activePresentation = std::nullopt;

    UiHarness::click(UiHarness::find(QString::fromStdString("exclusions.row." + bFirst + ":" + bSecond))
                         ->findChild<QPushButton*>("exclusions.restore"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.semanticLinkExclusions().size() == 1; }, 30'000));
    UiHarness::settle();
    EXPECT_FALSE(UiHarness::find(QString::fromStdString("exclusions.row." + bFirst + ":" + bSecond)));
    EXPECT_EQ(sql(database, "SELECT status FROM semantic_link_pair_jobs WHERE source_item_id = '" + bFirst +
                                "' AND target_item_id = '" + bSecond + "'"),
              "pending\n");
    EXPECT_EQ(UiHarness::find<QLabel>("settings.link.count")->text(), "1");
}

// A load that fails after a good one shows its error with "重试" in place of the old list; the retry that
// succeeds clears it. With nothing excluded the pane counts 0 and the list says so.
TEST(LinkSettings, AFailedLoadReplacesTheListUntilARetrySucceedsAndAnEmptyListSaysSo) {
    UiHarness harness(UiHarness::Options{false, "zh-Hans-CN", ui::ThemeAppearance::light});
    auto store = std::make_shared<VaultStore>(harness.root() / "vault");
    for (const char* name : {"alpha.txt", "beta.txt"}) test::writeFile(store->filesURL() / "inbox" / name, name);
    store->reconcileWithFileSystem();
    std::vector<std::string> ids;
    for (const auto& item : store->fetchAllItems()) ids.push_back(item.id);
    ASSERT_EQ(ids.size(), 2u);
    store->excludeSemanticLink(ids[0], ids[1]);
    auto& shell = harness.shell();
    shell.store = store;
    shell.presentSettings(TessarilSettingsSection::link);
    UiHarness::click(UiHarness::find("settings.link.manage"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("exclusions.list") != nullptr; }, 30'000));

    const auto database = store->databaseURL();
    sql(database, "ALTER TABLE semantic_link_exclusions RENAME TO semantic_link_exclusions_away;");
    UiHarness::click(UiHarness::find("exclusions.done"));
    UiHarness::click(UiHarness::find("settings.link.manage"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("exclusions.error") != nullptr; }, 30'000));
    UiHarness::settle();
    EXPECT_FALSE(UiHarness::find("exclusions.list"));
    const auto error = UiHarness::find<QLabel>("exclusions.error")->text().toStdString();
    EXPECT_EQ(error.rfind(L10n::localizedString("无法读取已排除的语义连接", "zh-Hans") + "\n", 0), 0u) << error;
    auto* retry = UiHarness::find<QAbstractButton>("exclusions.retry");
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->text().toStdString(), L10n::localizedString("重试", "zh-Hans"));
    harness.grab("settings", "settings-link-exclusions-error-zh-light");

    sql(database, "ALTER TABLE semantic_link_exclusions_away RENAME TO semantic_link_exclusions;");
    UiHarness::click(retry);
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("exclusions.list") != nullptr; }, 30'000));
    EXPECT_FALSE(UiHarness::find("exclusions.error"));
    EXPECT_FALSE(shell.semanticLinkExclusionsError());

    // The one pair restored: nothing is left to list.
    UiHarness::click(UiHarness::find("exclusions.restore"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("exclusions.empty") != nullptr; }, 30'000));
    EXPECT_EQ(UiHarness::find<QLabel>("exclusions.empty")->text().toStdString(),
              L10n::localizedString("暂无已排除的语义连接", "zh-Hans"));
    UiHarness::click(UiHarness::find("exclusions.done"));
    UiHarness::settle();
    EXPECT_EQ(UiHarness::find<QLabel>("settings.link.count")->text(), "0");
}

// 30 December 2026, 06:23 UTC.
constexpr std::int64_t excludedAt = 1'798'611'780'000;

// Each interface language arranges the year, abbreviated month, day, hour and minute its own way: English
// with a comma and its day period, Simplified Chinese on a 24-hour clock, Traditional Chinese with 上午.
TEST(LinkSettings, ExclusionTimesAreWrittenAsTheInterfaceLanguageWritesThem) {
    test::ScopedEnvironment environment;
    environment.set("TZ", "UTC");
    struct Case {
        const char* language;
        const char* written;
    };
    for (const Case& c : {Case{"en-US", "Dec 30, 2026, 6:23\u202fAM"}, Case{"zh-Hans-CN", "2026年12月30日 06:23"},
                          Case{"zh-Hant-TW", "2026年12月30日 上午6:23"}}) {
        SCOPED_TRACE(c.language);
        UiHarness harness(UiHarness::Options{false, c.language, ui::ThemeAppearance::light});
        EXPECT_EQ(ui::exclusionTimeText(excludedAt).toStdString(), c.written);
    }
}

// Holds the store's actor (its operations run one at a time) until released: the operations asked for
// meanwhile queue behind it in the order they were asked for.
class StoreHold {
public:
    explicit StoreHold(VaultStore& store)
        : thread_([this, &store, go = go_.get_future()] {
              store.isolated([&](VaultStore&) {
                  holding_ = true;
                  go.wait();
              });
          }) {}
    ~StoreHold() {
        release();
        thread_.join();
    }
    // True once the hold has the actor (and not while it waits behind another operation).
    bool holding() const { return holding_; }
    void release() {
        if (!released_) go_.set_value();
        released_ = true;
    }

private:
    std::atomic<bool> holding_ = false;
    bool released_ = false;
    std::promise<void> go_;
    std::thread thread_;
};

// Two restores under way at once: both buttons stay disabled, and each comes back when its own restore
// ends, not when the other one does. The database refuses both, so both rows stay.
TEST(LinkSettings, TwoRestoresUnderWayEachReenableItsOwnButtonWhenItEnds) {
    UiHarness harness(UiHarness::Options{false, "zh-Hans-CN", ui::ThemeAppearance::light});
    auto store = std::make_shared<VaultStore>(harness.root() / "vault");
    for (const char* name : {"alpha.txt", "beta.txt", "gamma.txt"}) test::writeFile(store->filesURL() / "inbox" / name, name);
    store->reconcileWithFileSystem();
    std::map<std::string, std::string> ids;
    for (const auto& item : store->fetchAllItems()) ids[item.name] = item.id;
    store->excludeSemanticLink(ids["alpha.txt"], ids["beta.txt"]);
    store->excludeSemanticLink(ids["alpha.txt"], ids["gamma.txt"]);
    const auto identity = [&](const char* a, const char* b) {
        const auto [first, second] = std::minmax(ids[a], ids[b]);
        return first + ":" + second;
    };
    const std::string one = identity("alpha.txt", "beta.txt"), other = identity("alpha.txt", "gamma.txt");
    sql(store->databaseURL(), "CREATE TRIGGER refuse_restore BEFORE DELETE ON semantic_link_exclusions"
                              " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto& shell = harness.shell();
    shell.store = store;
    shell.presentSettings(TessarilSettingsSection::link);
    UiHarness::click(UiHarness::find("settings.link.manage"));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("exclusions.list") != nullptr; }, 30'000));
    UiHarness::settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->queuedOperations() == 0; }, 30'000));
    const auto button = [](const std::string& entry) {
        auto* row = UiHarness::find(QString::fromStdString("exclusions.row." + entry));
        return row ? row->findChild<QPushButton*>("exclusions.restore") : nullptr;
    };
    ASSERT_TRUE(button(one) && button(other));

    // The first restore waits behind one hold, the second behind a second hold queued after the first.
    std::optional<StoreHold> first(std::in_place, *store);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->holding(); }, 30'000));
    button(one)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->queuedOperations() == 1; }, 30'000));
    std::optional<StoreHold> second(std::in_place, *store);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->queuedOperations() == 2; }, 30'000));
    button(other)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->queuedOperations() == 3; }, 30'000));
    UiHarness::settle();
    ASSERT_TRUE(button(one) && button(other));
    EXPECT_FALSE(button(one)->isEnabled());
    EXPECT_FALSE(button(other)->isEnabled());

    // The first one ends (refused, with the alert); the second is still under way. The alert can reach the
    // window before the actor has moved on to the second hold, so wait until it has it.
    first->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.activePresentation().has_value(); }, 30'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->holding(); }, 30'000));
    UiHarness::settle();
    EXPECT_EQ(shell.activePresentation()->title, L10n::localizedString("无法取消排除", "zh-Hans"));
    EXPECT_EQ(store->queuedOperations(), 1u);
    ASSERT_TRUE(button(one) && button(other));
    EXPECT_TRUE(button(one)->isEnabled());
    EXPECT_FALSE(button(other)->isEnabled());
    shell.activePresentation = std::nullopt;

    // Then the second one ends.
    second->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.activePresentation().has_value(); }, 30'000));
    UiHarness::settle();
    ASSERT_TRUE(button(one) && button(other));
    EXPECT_TRUE(button(one)->isEnabled());
    EXPECT_TRUE(button(other)->isEnabled());
    EXPECT_EQ(sql(store->databaseURL(), "SELECT count(*) FROM semantic_link_exclusions"), "2\n");
    shell.activePresentation = std::nullopt;
    first.reset();
    second.reset();
}

// The count is grouped as the system locale groups numbers, whatever the interface language (the widgets'
// default locale). Qt reads the system locale's name from LC_ALL and takes its rules from its own locale
// data, so a copy of this test runs under each one, installed on the machine or not.
TEST(LinkSettings, TheCountIsGroupedAsTheSystemLocaleGroupsIt) {
    const QString chosen = qEnvironmentVariable("TESSARIL_TEST_LINK_COUNT_LOCALE");
    if (chosen.isEmpty()) {
        struct Case {
            const char* systemLocale;
            const char* written;
        };
        for (const Case& c : {Case{"de_DE.UTF-8", "1.000"}, Case{"en_US.UTF-8", "1,000"}}) {
            SCOPED_TRACE(c.systemLocale);
            platform::ProcessOptions options;
            options.environment["TESSARIL_TEST_LINK_COUNT_LOCALE"] = c.systemLocale;
            options.environment["TESSARIL_TEST_LINK_COUNT_WRITTEN"] = c.written;
            options.environment["LC_ALL"] = c.systemLocale;
            options.environment["LANG"] = c.systemLocale;
            const auto child = platform::runProcess(
                {"/proc/self/exe", "--gtest_filter=LinkSettings.TheCountIsGroupedAsTheSystemLocaleGroupsIt"}, options);
            EXPECT_TRUE(child.succeeded()) << child.standardOutput << child.standardError;
            EXPECT_NE(child.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << child.standardOutput;
        }
        return;
    }
    ASSERT_EQ(QLocale::system().name() + ".UTF-8", chosen);
    const QString written = qEnvironmentVariable("TESSARIL_TEST_LINK_COUNT_WRITTEN");
    for (const char* language : {"en-US", "zh-Hans-CN"}) {
        SCOPED_TRACE(language);
        UiHarness harness(UiHarness::Options{false, language, ui::ThemeAppearance::light});
        // The widgets' default locale is the interface one, as the app makes it at start-up.
        QLocale::setDefault(QLocale(QString::fromStdString(L10n::appLocale().identifier)));
        const auto restoreDefault = qScopeGuard([] { QLocale::setDefault(QLocale::system()); });
        auto store = std::make_shared<VaultStore>(harness.root() / "vault");
        for (int index = 0; index < 46; ++index)
            test::writeFile(store->filesURL() / "inbox" / ("item " + std::to_string(index) + ".txt"), std::to_string(index));
        store->reconcileWithFileSystem();
        // 1,000 of the 1,035 pairs of the 46 items.
        sql(store->databaseURL(), "INSERT INTO semantic_link_exclusions (source_item_id, target_item_id, created_at)"
                                  " SELECT a.id, b.id, 1 FROM items a JOIN items b ON a.id < b.id"
                                  " ORDER BY a.id, b.id LIMIT 1000;");
        auto& shell = harness.shell();
        shell.store = store;
        shell.presentSettings(TessarilSettingsSection::link);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell.hasLoadedSemanticLinkExclusions(); }, 30'000));
        UiHarness::settle();
        ASSERT_EQ(shell.semanticLinkExclusions().size(), 1000u);
        EXPECT_EQ(UiHarness::find<QLabel>("settings.link.count")->text(), written);
    }
}

}  // namespace
}  // namespace tessaril
