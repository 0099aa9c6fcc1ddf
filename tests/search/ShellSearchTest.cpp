// The search through the real shell state: services configured by the shell over a real vault in
// temporary XDG folders, the shell's main-thread queue, its `published` announcements and the quit hook.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <functional>

#include "app/search/AppShellStateSearch.hpp"
#include "models/scheduler/ModelScheduler.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

class ShellSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        environment.unset("LANGUAGE");
        environment.set("LANG", "zh_CN.UTF-8");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    }
    void addItem(VaultStore& store, const std::string& id, const std::string& name) {
        store.database().write([&](sqlite::Connection& c) {
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source,"
                      " content_version, imported_at, updated_at, file_modified_at) VALUES (?1, ?2, 'pdf',"
                      " 'inbox/' || ?2, 'inbox/' || ?2, 'app_import', 1, 1, 1, 1)",
                      id, name);
        });
    }
    test::TempDir root{"shell-search"};
    test::ScopedEnvironment environment;
};

TEST_F(ShellSearchTest, SubmitSearchRunsOnTheShellsServicesAndPublishesThroughIt) {
    auto store = std::make_shared<VaultStore>(root / "vault");
    addItem(*store, "report", "季度报告.pdf");
    addItem(*store, "photo", "旅行照片.pdf");
    {
        AppShellState shell(store);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell.maintenanceFinished; }, 60'000));
        QSignalSpy published(&shell, &AppShellState::published);

        shell.submitSearch("  报告 ");
        EXPECT_EQ(shell.selectedPage.get(), AppPageID::search);
        EXPECT_TRUE(shell.isSearchTabOpen.get());
        EXPECT_EQ(shell.navigationHistory.back(), NavigationDestination::forPage(AppPageID::search));
        const auto& state = searchFacet(shell).state();
        EXPECT_TRUE(state.isSearching);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state.isSearching; }, 30'000));

        ASSERT_EQ(state.searchResults.size(), 1u);
        EXPECT_EQ(state.searchResults[0].item.id, "report");
        // Neither model is installed in a fresh vault: both notices, in order.
        EXPECT_EQ(state.searchModeNotice, "仅文字匹配，语义召回未启用 · 未使用模型核对");
        EXPECT_FALSE(shell.modelScheduler->hasOpenSearchSession());
        QStringList names;
        for (const auto& arguments : published) names << arguments.at(0).toString();
        for (const char* name : {"globalSearchText", "recentSearches", "isSearching", "searchResults",
                                 "searchModeNotice", "executedSearchPlan", "isSearchTabOpen", "selectedPage"})
            EXPECT_TRUE(names.contains(name)) << name;

        // Without a summary pipeline the language model is not asked: only the embedding notice.
        auto summaries = shell.summaryPipeline;
        shell.summaryPipeline = nullptr;
        shell.submitSearch("报告");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state.isSearching; }, 30'000));
        EXPECT_EQ(state.searchModeNotice, "仅文字匹配，语义召回未启用");
        shell.summaryPipeline = summaries;

        // Clearing the text with the tab open closes the tab and goes back to the page before search.
        shell.setGlobalSearchText("");
        EXPECT_FALSE(shell.isSearchTabOpen.get());
        EXPECT_EQ(shell.selectedPage.get(), AppPageID::links);
        EXPECT_FALSE(state.hasActiveSearch);
    }
    // The next shell starts with the recent searches of the last one.
    AppShellState again(store);
    EXPECT_EQ(searchFacet(again).state().recentSearches, std::vector<std::string>{"报告"});
}

// The search text's observer belongs to the property, not to the view showing the field: the shell's own
// change (a restored query, a voice transcript, a submission, an accepted suggestion) is swallowed at once,
// with no search field connected, so the user's next edit runs the whole observer.
TEST_F(ShellSearchTest, EveryChangeOfTheSearchTextRunsItsObserverWithoutAView) {
    auto store = std::make_shared<VaultStore>(root / "vault");
    addItem(*store, "report", "季度报告.pdf");
    AppShellState shell(store);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.maintenanceFinished; }, 60'000));
    auto& facet = searchFacet(shell);
    const auto& state = facet.state();
    struct Case {
        const char* what;
        std::function<void()> shellsOwnChange;
    };
    for (const Case& c : std::vector<Case>{
             {"restored query", [&] { facet.restoreSearchQuery("报告"); }},
             {"voice transcript", [&] { shell.setGlobalSearchText("季度"); }},
             {"blank submission", [&] { shell.submitSearch(" ", false, {}, false, false); }}}) {
        SCOPED_TRACE(c.what);
        shell.selectedPage = AppPageID::files;
        c.shellsOwnChange();
        EXPECT_FALSE(facet.suppressNextSearchTextChange());
        // The user's next edit, away from the search page, ends what the field no longer shows.
        facet.assignGlobalSearchTextFromField(state.globalSearchText + "书");
        EXPECT_EQ(state.submittedSearchText, "");
        EXPECT_FALSE(state.hasActiveSearch);
    }

    // On the search page a typed edit keeps the results and marks them stale; the search of an unchanged
    // text is left alone.
    shell.submitSearch("报告");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.isSearching; }, 30'000));
    ASSERT_EQ(state.searchResults.size(), 1u);
    EXPECT_FALSE(facet.suppressNextSearchTextChange());
    facet.assignGlobalSearchTextFromField("报告书");
    EXPECT_TRUE(facet.isSearchTextStale());
    EXPECT_EQ(state.searchResults.size(), 1u);
    EXPECT_EQ(state.submittedSearchText, "报告");
}

TEST_F(ShellSearchTest, ShowingFilesOfATagGoesThroughTheShellsPageSwitch) {
    auto store = std::make_shared<VaultStore>(root / "vault");
    addItem(*store, "report", "季度报告.pdf");
    AppShellState shell(store);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.maintenanceFinished; }, 60'000));
    const auto operation = shell.documentTabOperationID;

    shell.showFilesTagged("tag-1", 0);  // an unused tag changes nothing
    EXPECT_EQ(shell.selectedPage.get(), AppPageID::links);
    EXPECT_EQ(shell.documentTabOperationID, operation);

    shell.showFilesTagged("tag-1", 2);
    EXPECT_EQ(shell.selectedPage.get(), AppPageID::files);
    EXPECT_NE(shell.documentTabOperationID, operation);  // the page switch renews its operation
    EXPECT_EQ(shell.currentDirectory(), "inbox");
    EXPECT_EQ(searchFacet(shell).state().selectedFilterTagIDs, std::set<std::string>{"tag-1"});
    EXPECT_TRUE(searchFacet(shell).state().isTagFilterPanelExpanded);
    // The history holds Files destinations, never a bare files page.
    for (const auto& entry : shell.navigationHistory)
        EXPECT_FALSE(entry == NavigationDestination::forPage(AppPageID::files));
    EXPECT_EQ(shell.navigationHistory.back().kind, NavigationDestination::Kind::files);
}

}  // namespace
}  // namespace tessaril

int main(int argc, char** argv) {
    // A GUI application: the shell renders thumbnails (text layout needs the font database).
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
