// The search results page, offscreen, over a real vault in temporary XDG folders: the header count, the
// prompt, failure, changed-text and empty states with their buttons, the result cards with their selection,
// keys, context menu and rename, the progress label's dots on a fake clock, and pictures of the page.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QVariantAnimation>

#include "app/search/AppShellStateSearch.hpp"
#include "app/search/SearchResultText.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/kit/DestructiveMenuItems.hpp"
#include "ui/detail/PreviewWindow.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/search/SearchProgressLabel.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/search/SearchResultsListView.hpp"
#include "ui/search/SearchResultsPageView.hpp"
#include "ui/window/PageViews.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Page = ui::SearchResultsPageView;

// The lookup happens in whatever language is current at the call, so an expected string built here
// follows a change of the appLanguage setting. The Chinese wording itself serves as the key for
// many entries.
std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Two sources can feed the page under test. Most tests edit the scripted state, which the page
// copies through a callback, so an edit shows only after refresh() or a new open(). Tests that
// open with scripted off, or build the registered page, read the shell instead. The helpers put
// files into the vault, turn them into results, find widgets by object name and send keys straight
// to a widget.
class SearchPage : public ::testing::Test {
protected:
    // The folders are redirected before the settings store and the vault are first touched; in the
    // other order the settings would be written outside the temporary root.
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->dragExportRootURL = store->filesURL();
        // The scripted state is not derived from the shell, so the store flag is set by hand even
        // though the shell has a store. With the model marked as installed, the empty state offers
        // no install button unless a test asks for it.
        state.hasStore = true;
        state.isEmbeddingModelInstalled = true;
    }
    // The view goes first because it was built on a reference to the shell, and the shell before
    // the store it uses. The appearance belongs to the whole process, so a test that ended in dark
    // would otherwise colour the next one.
    void TearDown() override {
        view.reset();
        shell.reset();
        store.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    // Writes the files, lets the store take them up, and returns their items in the order of the
    // given paths, so found[0] is the first path whatever order the store lists them in. A path
    // the store did not take up is simply absent, which is why some callers check the size.
    std::vector<VaultItem> items(const std::vector<std::string>& paths) {
        for (const auto& path : paths) {
            fs::create_directories((store->filesURL() / path).parent_path());
            test::writeFile(store->filesURL() / path, "content of " + path);
        }
        // The files were written behind the store's back; this step makes it list them, and
        // without it the lookup below would find nothing.
        store->reconcileWithFileSystem();
        std::vector<VaultItem> found;
        for (const auto& path : paths)
            for (const auto& item : store->fetchAllItems())
                if (item.managedPath == path) found.push_back(item);
        // The shell gets the store's full list, including files from earlier calls, not just the
        // ones returned here.
        shell->items = store->fetchAllItems();
        return found;
    }
    // Replaces the results and marks a search as active, which the page needs before it shows any
    // rows. An empty list therefore means a finished search without hits. Notices, metadata and
    // graph placements are left as they were, so a caller that reuses the state clears those
    // itself.
    void showResults(const std::vector<VaultItem>& list) {
        state.search.hasActiveSearch = true;
        state.search.submittedSearchText = "report";
        state.search.searchResults.clear();
        for (const auto& item : list) {
            SemanticSearchResult result;
            result.item = item;
            result.distance = 0.18;
            result.matchKind = SemanticSearchResult::MatchKind::hybrid;
            // The text contains the matched term "report", which is also the submitted query, so
            // the excerpt and its marking have something to find.
            result.matchedText = "The quarterly report lists every figure of the year.";
            result.matchedTerms = {"report"};
            state.search.searchResults.push_back(result);
        }
    }
    // Every call builds a new page, so a test can run several states in a row without leftovers
    // from the page before. Widget pointers from an earlier call dangle afterwards and have to be
    // looked up again.
    Page& open(bool scripted = true, QSize size = {900, 620}) {
        view.reset();
        std::function<ui::SearchPageState()> source;
        // Left empty, the function makes the page read the shell. Filled, it returns a fresh copy
        // of the state on each call, so the page never holds references into the fixture.
        if (scripted) source = [this] { return state; };
        view = std::make_unique<Page>(*shell, clock, source);
        view->resize(size);
        view->show();
        // Runs the event loop briefly so that showing and laying out are done before a test reads
        // geometry or visibility.
        QTest::qWait(30);
        return *view;
    }
    template <typename T>
    T* find(const char* name) {
        // Searches at any depth by object name and gives null when nothing of that type carries
        // the name.
        return view->findChild<T*>(name);
    }
    // Titles of the visible placeholder buttons, in the order of the child list rather than of
    // screen positions. A missing row, a hidden row and a row without visible buttons all give an
    // empty list.
    std::vector<std::string> buttons() {
        std::vector<std::string> titles;
        auto* row = find<QWidget>("search.placeholderButtons");
        if (!row || !row->isVisible()) return titles;
        for (auto* child : row->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly))
            if (child->isVisible()) titles.push_back(child->text().toStdString());
        return titles;
    }
    // Tells whether the key was handled. Qt offers an ignored key to the parents up to the window,
    // so false means that neither the target nor any of those took it, while true may also come
    // from a parent.
    bool sendKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(target, &event);
        return event.isAccepted();
    }
    // Saves the page for viewing by eye; nothing is compared, and only a failed save counts as an
    // error. The assertion returns from this helper alone, so the calling test carries on after a
    // failure.
    void picture(const std::string& name) {
        const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
        fs::create_directories(folder);
        QTest::qWait(30);
        ASSERT_TRUE(view->grab().save(QString::fromStdString((folder / (name + ".png")).string())));
    }

    // Members are destroyed in reverse order, so the folder, declared first, goes last, after the
    // environment has been restored and everything that works inside the folder is gone.
    test::TempDir root{"search-page"};
    test::ScopedEnvironment environment;
    // The page takes this clock by reference, so it has to outlive the view. Time on it moves only
    // when a test advances it.
    platform::FakeClock clock;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    ui::SearchPageState state;
    std::unique_ptr<Page> view;
};

TEST_F(SearchPage, TheHeaderCountsOneResultAndHidesForNoneOrANotice) {
    showResults(items({"inbox/a.txt"}));
    auto& page = open();
    auto* count = find<QLabel>("search.resultCount");
    ASSERT_TRUE(count);
    EXPECT_TRUE(find<QWidget>("search.header")->isVisible());
    // The expected text comes from the string table, with the count given both to the template
    // lookup and to the filling, so a reworded translation does not break the test.
    EXPECT_EQ(count->text().toStdString(),
              L10n::fillPlaceholders(L10n::localizedTemplate("search.resultCount", "zh-Hans", {"1"}), {"1"}));
    EXPECT_EQ(page.placeholder(), Page::Placeholder::none);

    state.search.searchFailureNotice = "模型忙";  // a notice hides the count but never the results
    page.refresh();
    EXPECT_FALSE(find<QWidget>("search.header")->isVisible());
    EXPECT_EQ(page.placeholder(), Page::Placeholder::none);

    // Both have to go: with the notice still set, an empty list would show the failure state
    // instead of the empty one.
    state.search.searchFailureNotice.reset();
    state.search.searchResults.clear();
    page.refresh();
    EXPECT_FALSE(find<QWidget>("search.header")->isVisible());
    EXPECT_EQ(page.placeholder(), Page::Placeholder::empty);
}

// The mode notice stands beside the count, in its own words, only while there is a count: without results the
// header is hidden, notice and all.
TEST_F(SearchPage, TheModeNoticeStandsBesideTheCountOnlyWithResults) {
    // Two files, so the count expected below is 2 where the previous test covers 1.
    const auto found = items({"inbox/a.txt", "inbox/b.txt"});
    const std::string notice = "语义搜索暂不可用，仅按关键词匹配";
    const struct {
        const char* name;
        bool results;
        std::optional<std::string> notice;
        bool header, shownNotice;
    } rows[] = {
        {"results and a notice", true, notice, true, true},
        {"results alone", true, std::nullopt, true, false},
        {"a notice without results", false, notice, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        showResults(row.results ? found : std::vector<VaultItem>{});
        state.search.searchModeNotice = row.notice;
        open();
        auto* header = find<QWidget>("search.header");
        auto* count = find<QLabel>("search.resultCount");
        auto* modeNotice = find<QLabel>("search.modeNotice");
        // All three widgets exist in every row, even where they are hidden; only their visibility
        // follows the state.
        ASSERT_TRUE(header && count && modeNotice);
        EXPECT_EQ(header->isVisible(), row.header);
        EXPECT_EQ(modeNotice->isVisible(), row.shownNotice);
        // With the header hidden its labels are not shown to anyone, so their texts are left
        // unchecked.
        if (!row.header) continue;
        EXPECT_TRUE(count->isVisible());
        EXPECT_EQ(count->text().toStdString(),
                  L10n::fillPlaceholders(L10n::localizedTemplate("search.resultCount", "zh-Hans", {"2"}), {"2"}));
        if (!row.shownNotice) continue;
        EXPECT_EQ(modeNotice->text().toStdString(), notice);
        // Side by side on one line: the notice starts after the count ends, at the same height.
        EXPECT_GT(modeNotice->geometry().left(), count->geometry().right());
        EXPECT_EQ(modeNotice->geometry().center().y(), count->geometry().center().y());
    }
}

// The results list itself chooses what its area shows, in the order prompt, failure, changed text, results,
// empty: a notice never hides results that are present. Each row starts from no notice and no results.
TEST_F(SearchPage, TheResultsListChoosesWhatItsAreaShows) {
    using Shown = ui::SearchResultsListView::Placeholder;
    const auto found = items({"inbox/a.txt"});
    // Each row but the plain ones also sets the causes ranked below the expected one. The prompt
    // row, for instance, carries a failure and changed text as well, so it shows that the prompt
    // beats both.
    const struct {
        const char* name;
        bool results, prompt, failure, stale;
        Shown shown;
    } rows[] = {
        {"nothing", false, false, false, false, Shown::empty},
        {"a prompt and a failure", false, true, true, true, Shown::confirmation},
        {"a failure", false, false, true, true, Shown::failure},
        {"changed text", false, false, false, true, Shown::changedText},
        {"results with every notice", true, true, true, true, Shown::none},
        {"results", true, false, false, false, Shown::none},
    };
    // The list stands without a page here, so open() and refresh() play no part and the state is
    // handed over with setState.
    ui::SearchResultsListView list(*shell, nullptr, clock);
    list.resize(600, 400);
    list.show();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Wipes the notices of the previous row along with the flags from SetUp, which is why the
        // model flag is set again right after.
        state = {};
        state.isEmbeddingModelInstalled = true;
        showResults(row.results ? found : std::vector<VaultItem>{});
        if (row.prompt) state.search.searchPlanNotice = "要只找 PDF 吗？";
        if (row.failure) state.search.searchFailureNotice = "搜索失败";
        state.isSearchTextStale = row.stale;
        list.setState(state);
        EXPECT_EQ(list.placeholder(), row.shown);
        auto* placeholder = list.findChild<QWidget*>("search.placeholder");
        ASSERT_TRUE(placeholder);
        EXPECT_EQ(placeholder->isVisible(), row.shown != Shown::none);
        // The model holds the one result even when every notice is set, so the rows really are
        // there and not merely uncovered.
        EXPECT_EQ(list.resultsModel().rowCount(), row.results ? 1 : 0);
    }
}

// Prompt and failure are both set from the start, and the causes are then removed one at a time,
// so each refresh uncovers the next state in rank on the same page.
TEST_F(SearchPage, APromptWinsOverAFailureAndOffersItsButtonsInOrder) {
    state.search.searchPlanNotice = "要只找 PDF 吗？";
    state.search.searchFailureNotice = "搜索失败";
    state.search.searchPlanSuggestion = "PDF 报告";
    state.hasPendingSearchPlan = true;
    auto& page = open();
    EXPECT_EQ(page.placeholder(), Page::Placeholder::confirmation);
    EXPECT_EQ(page.placeholderSymbol(), "questionmark.circle");
    EXPECT_EQ(find<QLabel>("search.placeholderTitle")->text().toStdString(), "请确认搜索条件");
    EXPECT_EQ(find<QLabel>("search.placeholderDescription")->text().toStdString(), "要只找 PDF 吗？");
    EXPECT_EQ(buttons(), (std::vector<std::string>{"使用建议搜索", "按当前文字搜索", "修改搜索内容"}));
    // Without a suggestion and a pending plan there is nothing to run, so of the three buttons
    // only the one for editing the query is left.
    state.search.searchPlanSuggestion.reset();
    state.hasPendingSearchPlan = false;
    page.refresh();
    EXPECT_EQ(buttons(), std::vector<std::string>{"修改搜索内容"});
    // The failure notice has been there all along and surfaces as soon as the prompt is gone, with
    // a different symbol and a retry button.
    state.search.searchPlanNotice.reset();
    page.refresh();
    EXPECT_EQ(page.placeholder(), Page::Placeholder::failure);
    EXPECT_EQ(page.placeholderSymbol(), "magnifyingglass");
    EXPECT_EQ(buttons(), (std::vector<std::string>{"重试搜索", "修改搜索内容"}));
}

TEST_F(SearchPage, EditingTheQueryClearsTheShellsPromptAndFocusesTheSearchField) {
    QueryPlanV1 plan;
    // The prompt is put into the shell's own search state, because this page is opened without the
    // scripted source and the click has to change real shell state.
    searchFacet(*shell).setSearchPlanPrompt("要只找 PDF 吗？", std::string("PDF 报告"), plan);
    auto& page = open(false);
    ASSERT_EQ(page.placeholder(), Page::Placeholder::confirmation);
    // Focus is requested by raising a number, so one click has to raise it by exactly one; a
    // second request from the same click would show as two.
    const int focusBefore = shell->searchFocusRequestID();
    auto* edit = find<QPushButton>("search.editQuery");
    ASSERT_TRUE(edit);
    QTest::mouseClick(edit, Qt::LeftButton);
    EXPECT_FALSE(searchFacet(*shell).state().searchPlanNotice);
    EXPECT_FALSE(searchFacet(*shell).state().searchPlanSuggestion);
    EXPECT_FALSE(shell->hasPendingSearchPlan());
    EXPECT_EQ(shell->searchFocusRequestID(), focusBefore + 1);
    // No refresh() is called: the page has to notice the shell's change by itself, which happens
    // through the event loop. With no search active, the empty state is what remains.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.placeholder() == Page::Placeholder::empty; }));
}

TEST_F(SearchPage, TheEmptyStateExplainsTheModelAndItsInstallation) {
    struct Case {
        bool installed;
        bool installing;
        bool searching;
        std::string description;
        std::vector<std::string> buttons;
        bool buttonEnabled;
    };
    // Without the model the text explains keyword search, and the button is live until an
    // installation starts, when it changes its title and is disabled. With the model there is a
    // hint and no button. During a search the hint gives way to the progress label.
    const std::vector<Case> cases = {
        {false, false, false, "当前使用关键词检索；安装本地语义模型后可按含义搜索。", {"安装语义检索模型"}, true},
        {false, true, false, "当前使用关键词检索；安装本地语义模型后可按含义搜索。", {"正在安装…"}, false},
        {true, false, false, "请用自然语言，描述得更具体一些", {}, false},
        {true, false, true, "", {}, false},
    };
    for (const auto& c : cases) {
        state.isEmbeddingModelInstalled = c.installed;
        state.isInstallingEmbeddingModel = c.installing;
        state.search.isSearching = c.searching;
        state.search.searchProgressText = "正在搜索";
        auto& page = open();
        EXPECT_EQ(page.placeholder(), Page::Placeholder::empty);
        auto* description = find<QLabel>("search.placeholderDescription");
        // A hidden label counts as empty text, so the last case passes whether the label is hidden
        // or merely blank.
        EXPECT_EQ(description->isVisible() ? description->text().toStdString() : std::string(), c.description);
        EXPECT_EQ(buttons(), c.buttons);
        // The install button is looked up only where buttons are expected; the other cases do not
        // promise that it is there.
        if (!c.buttons.empty()) EXPECT_EQ(find<QPushButton>("search.installModel")->isEnabled(), c.buttonEnabled);
        EXPECT_EQ(page.progressLabel().isVisible(), c.searching);
    }
    // The state still holds the last case, a running search with the model installed, so the
    // search is ended before the changed text is tried.
    state.search.isSearching = false;
    state.search.globalSearchText = "新的文字";
    // The flag is what brings up this state; the scripted state does not work it out from the two
    // query texts.
    state.isSearchTextStale = true;
    auto& page = open();
    EXPECT_EQ(page.placeholder(), Page::Placeholder::changedText);
    EXPECT_EQ(find<QLabel>("search.placeholderTitle")->text().toStdString(), "按回车搜索");
}

// The dots run 1, 2, 3, 2 and start over, a cycle of four steps. The first text plus four steps
// gives five texts, the last equal to the first, which shows that the cycle closes.
TEST_F(SearchPage, TheProgressDotsStepOneTwoThreeTwoOnceASecond) {
    state.search.isSearching = true;
    state.search.searchProgressText = "正在搜索";
    auto& page = open();
    auto& label = page.progressLabel();
    ASSERT_TRUE(label.isVisible());
    // The accessible name leaves out the dots, so a screen reader does not get a new name every
    // second.
    EXPECT_EQ(label.accessibleName().toStdString(), "正在搜索");
    std::vector<std::string> shown{label.shownText().toStdString()};
    for (int second = 0; second < 4; ++second) {
        const int phase = label.phase();
        // The label has to be asleep on the fake clock before time moves. Advancing earlier would
        // let the second pass unnoticed, and the wait below would run out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return clock.sleepers() > 0; }));
        clock.advance(1s);
        // The woken sleeper changes the label through the event loop, so the new phase is awaited
        // rather than read straight away.
        ASSERT_TRUE(QTest::qWaitFor([&] { return label.phase() != phase; }));
        shown.push_back(label.shownText().toStdString());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"正在搜索.", "正在搜索..", "正在搜索...", "正在搜索..", "正在搜索."}));
}

TEST_F(SearchPage, ArrowsMoveWithinTheResultsAndSpaceTogglesThePreview) {
    showResults(items({"inbox/a.txt", "inbox/b.txt", "inbox/c.txt"}));
    open();
    auto* list = find<ui::SearchResultsListView>("search.results");
    ASSERT_TRUE(list);
    // A reference into the fixture's state, not into the page: the erase further down shifts its
    // indexes at once, while the page follows only on refresh().
    const auto& results = state.search.searchResults;
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(list->model()->index(row, 0).data(ui::SearchResultsModel::AccessibilityIdentifierRole).toString().toStdString(),
                  "file.item." + results[static_cast<std::size_t>(row)].item.id);
    // The hover tint eases in over the card under the pointer and out of the card it left, over 0.15 s along
    // the ease-in-out curve.
    {
        QVariantAnimation* hover = nullptr;
        // The animation has no name to look up, so it is picked among the list's direct children
        // by its 150 ms duration. Another direct child with the same duration would make this
        // choice ambiguous.
        for (auto* animation : list->findChildren<QVariantAnimation*>(QString(), Qt::FindDirectChildrenOnly))
            if (animation->duration() == 150) hover = animation;
        ASSERT_TRUE(hover);
        // One sample on each side of the middle tells an ease-in-out curve from a linear or
        // one-sided one; at the exact middle they could agree.
        for (const double t : {0.25, 0.75})
            EXPECT_NEAR(hover->easingCurve().valueForProgress(t), ui::easeInOutCurve().valueForProgress(t), 1e-4) << t;
        const auto& first = results[0].item.id;
        const auto& second = results[1].item.id;
        const QPoint inFirst = list->visualRect(list->model()->index(0, 0)).center();
        const QPoint inSecond = list->visualRect(list->model()->index(1, 0)).center();
        // The event goes directly to the viewport, so the test does not depend on where the real
        // pointer is.
        QMouseEvent move(QEvent::MouseMove, inFirst, list->viewport()->mapToGlobal(inFirst), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &move);
        EXPECT_EQ(list->hoveredItemID(), first);
        EXPECT_LT(list->hoverLevel(first), 1.0);  // no jump: the tint is animated
        // The ten seconds are only an upper limit; the wait ends as soon as the level arrives.
        // Comparing with exactly 1.0 works because the animation finishes on its end value.
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->hoverLevel(first) == 1.0; }, 10'000));
        EXPECT_EQ(list->hoverLevel(second), 0.0);
        QMouseEvent onward(QEvent::MouseMove, inSecond, list->viewport()->mapToGlobal(inSecond), Qt::NoButton,
                           Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &onward);
        // Read before the event loop runs again, so the card just left still has some tint and
        // fades instead of going dark at once.
        EXPECT_GT(list->hoverLevel(first), 0.0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->hoverLevel(first) == 0.0 && list->hoverLevel(second) == 1.0; }, 10'000));
        // Over the second card's badge its tooltip shows below it; off the badge it goes.
        const auto badge = list->badgeRect(1);
        ASSERT_TRUE(badge);
        QMouseEvent overBadge(QEvent::MouseMove, badge->center(), list->viewport()->mapToGlobal(badge->center()),
                              Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &overBadge);
        auto& tooltips = ui::TooltipPresenter::shared();
        ASSERT_TRUE(tooltips.isShowing());
        EXPECT_EQ(tooltips.owner(), list);
        EXPECT_EQ(tooltips.shownText().toStdString(), search::badgeTooltip(results[1], std::nullopt));
        // The bubble is a window of its own with screen coordinates, so the badge's lower edge is
        // mapped to the screen before the two are compared.
        EXPECT_GE(tooltips.bubble()->geometry().top(), list->viewport()->mapToGlobal(badge->bottomLeft()).y());
        // The earlier event is sent again: it points at the centre of the second card, which is on
        // the card but off its badge.
        QApplication::sendEvent(list->viewport(), &onward);
        EXPECT_FALSE(tooltips.isShowing());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(list->viewport(), &leave);
        // The hovered item is forgotten at once, while its tint still needs time to fade, hence
        // the separate wait.
        EXPECT_FALSE(list->hoveredItemID());
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->hoverLevel(second) == 0.0; }, 10'000));
    }
    // Without a selection neither arrows nor Space are handled.
    EXPECT_FALSE(sendKey(list, Qt::Key_Down));
    EXPECT_FALSE(sendKey(list, Qt::Key_Space));
    list->selectItem(results[0].item.id);
    // At the first row there is nowhere to go, yet the key counts as handled, so it does not
    // travel on to a parent. The same holds for Down at the last row.
    EXPECT_TRUE(sendKey(list, Qt::Key_Up));
    EXPECT_EQ(list->selectedItemID(), results[0].item.id);
    EXPECT_TRUE(sendKey(list, Qt::Key_Down));
    EXPECT_TRUE(sendKey(list, Qt::Key_Down));
    EXPECT_EQ(list->selectedItemID(), results[2].item.id);
    // Assistive technology reads the selected card, and only that one, as selected.
    for (int row = 0; row < 3; ++row) {
        QAccessibleInterface* cell = QAccessible::queryAccessibleInterface(list)->tableInterface()->cellAt(row, 0);
        ASSERT_TRUE(cell);
        EXPECT_EQ(bool(cell->state().selected), row == 2) << row;
    }
    EXPECT_TRUE(sendKey(list, Qt::Key_Down));
    EXPECT_EQ(list->selectedItemID(), results[2].item.id);
    // With Shift or Control held the arrows are not the list's, and neither is a plain Left; such
    // keys are passed on and the selection stays.
    EXPECT_FALSE(sendKey(list, Qt::Key_Down, Qt::ShiftModifier));
    EXPECT_FALSE(sendKey(list, Qt::Key_Up, Qt::ControlModifier));
    EXPECT_FALSE(sendKey(list, Qt::Key_Left));
    EXPECT_EQ(list->selectedItemID(), results[2].item.id);

    std::optional<fs::path> preview;
    // The list reaches the preview only through these three hooks. Here one optional path plays
    // the window: a value means open on that file, none means closed.
    list->isPreviewVisible = [&] { return preview.has_value(); };
    list->showPreview = [&](const fs::path& url) { preview = url; };
    list->closePreview = [&] { preview.reset(); };
    EXPECT_TRUE(sendKey(list, Qt::Key_Space));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->filename(), "c.txt");
    // With the preview open, a move shows the newly selected file.
    EXPECT_TRUE(sendKey(list, Qt::Key_Up));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->filename(), "b.txt");
    EXPECT_TRUE(sendKey(list, Qt::Key_Space));
    EXPECT_FALSE(preview);
    // A held arrow repeats; a held Space does not toggle the preview again and again.
    const auto sendRepeat = [&](int key) {
        // The last argument marks the event as an automatic repeat, which is how a held key
        // differs from a fresh press.
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(list, &event);
        return event.isAccepted();
    };
    EXPECT_TRUE(sendRepeat(Qt::Key_Down));
    EXPECT_EQ(list->selectedItemID(), results[2].item.id);
    EXPECT_TRUE(sendRepeat(Qt::Key_Up));
    EXPECT_EQ(list->selectedItemID(), results[1].item.id);
    EXPECT_FALSE(sendRepeat(Qt::Key_Space));
    EXPECT_FALSE(preview);

    // A new search without the selected item clears the selection.
    state.search.searchResults.erase(state.search.searchResults.begin() + 1);
    // The selection was on the second row, which has just been erased. It is cleared rather than
    // moved to a neighbour, although two results remain.
    view->refresh();
    EXPECT_FALSE(list->selectedItemID());

    // Results kept after the search ended are not shown, so the keys find nothing to move or preview.
    list->selectItem(state.search.searchResults[0].item.id);
    state.search.hasActiveSearch = false;
    view->refresh();
    EXPECT_TRUE(list->resultsModel().rows().empty());
    EXPECT_FALSE(list->selectedItemID());
    EXPECT_FALSE(sendKey(list, Qt::Key_Down));
    EXPECT_FALSE(sendKey(list, Qt::Key_Space));
    EXPECT_FALSE(preview);
}

// The pointer selects, tints and opens a card only over the card: the list's side padding and the gap between
// two cards belong to none.
TEST_F(SearchPage, OnlyTheCardItselfTakesClicksAndTheHoverTint) {
    showResults(items({"inbox/a.txt", "inbox/b.txt"}));
    open();
    auto* list = find<ui::SearchResultsListView>("search.results");
    ASSERT_TRUE(list);
    const auto& results = state.search.searchResults;
    // The row's rectangle is larger than the card: it takes in the 28 of padding at each side and
    // half of the gap above and below.
    const QRect row = list->visualRect(list->model()->index(0, 0));
    // The points lie close to the edges on purpose. 10 from the left is inside the padding of 28,
    // while 30 is 2 into the card; 8 from the top is past the half gap of 6, while 2 from the
    // bottom is still within it.
    const struct {
        QPoint point;
        bool onCard;
    } cases[] = {{QPoint(row.left() + 10, row.center().y()), false},   // side padding, 28 wide
                 {QPoint(row.right() - 10, row.center().y()), false},
                 {QPoint(row.center().x(), row.bottom() - 2), false},  // the gap below the card
                 {QPoint(row.left() + 30, row.center().y()), true},
                 {QPoint(row.center().x(), row.top() + 8), true}};
    for (const auto& point : cases) {
        // The other card is selected first, so a click that counts is seen as a change to row 0,
        // and one that misses leaves row 1 selected instead of clearing it.
        list->selectItem(results[1].item.id);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, point.point);
        EXPECT_EQ(list->selectedItemID(), results[point.onCard ? 0 : 1].item.id) << point.point.x() << "," << point.point.y();
        QMouseEvent move(QEvent::MouseMove, point.point, list->viewport()->mapToGlobal(point.point), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &move);
        EXPECT_EQ(list->hoveredItemID().has_value(), point.onCard) << point.point.x() << "," << point.point.y();
    }
}

// While the shell presents the share creation, the list leaves every key to it; afterwards it takes them again.
TEST_F(SearchPage, KeysPassOnWhileTheShellPresentsAShareCreation) {
    showResults(items({"inbox/a.txt", "inbox/b.txt"}));
    open();
    auto* list = find<ui::SearchResultsListView>("search.results");
    ASSERT_TRUE(list);
    const auto& results = state.search.searchResults;
    list->selectItem(results[0].item.id);
    std::optional<fs::path> preview;
    list->isPreviewVisible = [&] { return preview.has_value(); };
    list->showPreview = [&](const fs::path& url) { preview = url; };
    for (const bool presented : {true, false}) {
        shell->isShareCreationPresented = presented;
        // Only this one field is taken from the shell, through the function that builds the page's
        // state from it. The results stay scripted, and the step from shell to page state is
        // tested along with the keys.
        state.isShareCreationPresented = ui::makeSearchPageState(*shell).isShareCreationPresented;
        view->refresh();
        // While the creation is presented, Down and Space are both refused and row 0 stays
        // selected without a preview. In the second round Down moves to row 1 and Space opens its
        // preview.
        EXPECT_EQ(sendKey(list, Qt::Key_Down), !presented) << presented;
        EXPECT_EQ(list->selectedItemID(), results[presented ? 0 : 1].item.id) << presented;
        EXPECT_EQ(sendKey(list, Qt::Key_Space), !presented) << presented;
        EXPECT_EQ(preview.has_value(), !presented) << presented;
    }
}

TEST_F(SearchPage, RenameStartsWithoutTheExtensionAndTrashMovesTheFileInTheStore) {
    const auto found = items({"inbox/report.final.pdf", "inbox/other.txt"});
    showResults(found);
    open();
    auto* list = find<ui::SearchResultsListView>("search.results");
    // The caller owns the menu. It is never popped up; its actions are triggered directly, so no
    // menu loop blocks the test.
    std::unique_ptr<QMenu> menu(list->makeContextMenu(state.search.searchResults[0]));
    std::vector<std::string> entries;
    for (auto* action : menu->actions())
        entries.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    // One entry is compared through the lookup, since its shown wording may differ from its key,
    // while object names are built from the key.
    EXPECT_EQ(entries, (std::vector<std::string>{"打开", "在连接页面定位", "快速预览", "打开方式", "-", "复制", "制作副本",
                                                 "重命名", "-", text("在 Finder 中显示"), "移到回收站"}));
    // Only the move to the trash is drawn as a destructive entry.
    for (auto* action : menu->actions())
        EXPECT_EQ(ui::isDestructiveMenuItem(action), action->objectName() == "search.menu.移到回收站")
            << action->text().toStdString();
    menu->findChild<QAction*>("search.menu.重命名")->trigger();
    ASSERT_TRUE(list->renameDialog());
    auto* field = list->renameDialog()->findChild<QLineEdit*>("search.renameField");
    // Only the last extension is taken off, so report.final.pdf is offered as report.final.
    EXPECT_EQ(field->text().toStdString(), "report.final");
    // The typed name contains a dot of its own. It must not pass for an extension: .pdf is put
    // back and the file becomes report.2026.pdf.
    field->setText("report.2026");
    QTest::mouseClick(list->renameDialog()->findChild<QPushButton*>("search.renameConfirm"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(store->filesURL() / "inbox/report.2026.pdf"); }, 30'000));

    // A rename cancelled with a new name typed leaves the file as it was: it goes to the trash by its own name.
    std::unique_ptr<QMenu> cancelled(list->makeContextMenu(state.search.searchResults[1]));
    cancelled->findChild<QAction*>("search.menu.重命名")->trigger();
    ASSERT_TRUE(list->renameDialog());
    EXPECT_EQ(list->renameDialog()->findChild<QLineEdit*>("search.renameField")->text().toStdString(), "other");
    list->renameDialog()->findChild<QLineEdit*>("search.renameField")->setText("renamed");
    QTest::mouseClick(list->renameDialog()->findChild<QPushButton*>("search.renameCancel"), Qt::LeftButton);
    bool idle = false;
    // That nothing happens cannot be awaited directly. Waiting until the library has no work left
    // gives a wrongly started rename time to show before the files are checked.
    shell->whenLibraryIdle([&] { idle = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return idle; }, 30'000));
    EXPECT_TRUE(fs::exists(store->filesURL() / "inbox/other.txt"));
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/renamed.txt"));

    std::unique_ptr<QMenu> second(list->makeContextMenu(state.search.searchResults[1]));
    second->findChild<QAction*>("search.menu.移到回收站")->trigger();
    // The move runs in the background, so the trash entry is awaited first; only then is the
    // missing file evidence of the move.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->fetchTrashEntries().size() == 1; }, 30'000));
    EXPECT_FALSE(fs::exists(store->filesURL() / "inbox/other.txt"));
    EXPECT_EQ(store->fetchTrashEntries().front().name, "other.txt");
}

// A card's lines follow what the result carries: a meaning of only spaces adds no line, extras come only with
// metadata; and a selected card keeps its selected tint while the pointer is over it.
TEST_F(SearchPage, CardLinesFollowTheResultAndTheSelectedTintWinsOverTheHover) {
    const auto found = items({"inbox/a.txt", "inbox/b.txt", "inbox/c.txt", "inbox/d.txt", "inbox/e.txt"});
    showResults(found);
    auto& results = state.search.searchResults;
    SearchResultMetadata extras;
    extras.tags = {"工作"};
    extras.summary = "一份季度报告。";
    extras.visualDescription = "一张表格。";
    // Rows 0 to 2 share the same extras, so between them only the meaning can change the height.
    // Row 3 has no metadata at all and row 4 has an empty record.
    for (int row : {0, 1, 2}) state.search.searchResultMetadata[results[static_cast<std::size_t>(row)].item.id] = extras;
    state.search.searchResultMetadata[results[4].item.id] = SearchResultMetadata{};
    results[1].item.meaning = "   ";
    results[2].item.meaning = "季度报告的定义";
    state.isEmbeddingModelInstalled = true;
    open();
    auto* list = find<ui::SearchResultsListView>("search.results");
    ASSERT_TRUE(list);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 2000, 10);  // wide enough that every line stays one line
    // Asks the delegate directly for the height, independent of the list's real width, so a
    // difference comes from the number of lines and not from wrapping.
    const auto height = [&](int row) {
        return list->itemDelegate()->sizeHint(option, list->resultsModel().index(row)).height();
    };
    EXPECT_EQ(height(1), height(0)) << "a meaning of spaces";
    EXPECT_GT(height(2), height(0)) << "a meaning";
    EXPECT_LT(height(3), height(0)) << "no metadata: no tags, summary or description";
    EXPECT_EQ(height(4), height(3)) << "metadata without extras";

    // The colour of a bare spot of a card (right of its text, below its title).
    const auto colourOf = [&](int row) {
        QTest::qWait(30);
        const QImage shown = list->viewport()->grab().toImage();
        const QRect card = list->visualRect(list->resultsModel().index(row));
        // From the row's right edge it steps over the padding of 28 and 24 into the card, and from
        // the bottom over the half gap of 6 and 8 more. The grabbed image counts device pixels,
        // hence the scaling.
        return shown.pixelColor(QPoint(card.right() - 28 - 24, card.bottom() - 6 - 8) * shown.devicePixelRatio());
    };
    const auto hover = [&](int row) {
        const QPoint point = list->visualRect(list->resultsModel().index(row)).center();
        QMouseEvent move(QEvent::MouseMove, point, list->viewport()->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &move);
        const std::string id = results[static_cast<std::size_t>(row)].item.id;
        // Waits for the full tint, because a colour read while it still eases in would be
        // somewhere between the two.
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->hoverLevel(id) == 1.0; }, 10'000));
    };
    // The colours are taken in a fixed order on the same spot: bare, selected, selected under the
    // pointer, and hovered alone. The last comes from moving the selection to row 1 while the
    // pointer stays on row 0.
    const QColor plain = colourOf(0);
    list->selectItem(results[0].item.id);
    const QColor selected = colourOf(0);
    hover(0);
    const QColor selectedAndHovered = colourOf(0);
    list->selectItem(results[1].item.id);
    const QColor hovered = colourOf(0);
    EXPECT_NE(selected, plain);
    EXPECT_EQ(selectedAndHovered, selected);
    EXPECT_NE(hovered, selected);
    EXPECT_NE(hovered, plain);
}

TEST_F(SearchPage, CardsNameTheirPlaceOnTheLinksPage) {
    const auto found = items({"inbox/a.txt", "inbox/b.txt", "inbox/c.txt", "inbox/d.txt"});
    showResults(found);
    GraphGroup group;
    group.id = "g1";
    group.name = "项目资料";
    state.graphGroups = {group};
    state.graphItemPlacements[found[0].id] = GraphItemPlacement{found[0].id, GraphItemPlacement::Location::stash, {}, 0};
    state.graphItemPlacements[found[1].id] =
        GraphItemPlacement{found[1].id, GraphItemPlacement::Location::group, std::string("g1"), 0};
    // No group has this id, so the card falls back to the general word for a group instead of a
    // name. The fourth file has no placement and gets no location line.
    state.graphItemPlacements[found[2].id] =
        GraphItemPlacement{found[2].id, GraphItemPlacement::Location::group, std::string("deleted"), 0};
    open();
    const auto& rows = find<ui::SearchResultsListView>("search.results")->resultsModel().rows();
    ASSERT_EQ(rows.size(), 4u);
    const auto fill = [](const std::string& name) {
        return L10n::fillPlaceholders(L10n::localizedTemplate("graph.groupLocation", "zh-Hans", {name}), {name});
    };
    EXPECT_EQ(rows[0].graphLocation, "连接页面 · 收纳箱");
    EXPECT_EQ(rows[1].graphLocation, fill("项目资料"));
    EXPECT_EQ(rows[2].graphLocation, fill("分组"));
    // The comparison above would also hold if the template lost its placeholder, since both sides
    // use it; this makes sure that the word really appears.
    EXPECT_NE(rows[2].graphLocation->find("分组"), std::string::npos);
    EXPECT_FALSE(rows[3].graphLocation);
}

TEST_F(SearchPage, TheExcerptKeepsItsTextAroundTheMarkedTerm) {
    const auto found = items({"inbox/a.txt"});
    showResults(found);
    const auto& result = state.search.searchResults[0];
    const auto excerpt = search::excerptSource(result, "report");
    ASSERT_TRUE(excerpt);
    std::string joined;
    // Marking splits the excerpt into runs. Joined again they have to give the same text, so no
    // character is lost or doubled at the borders of the marked term.
    for (const auto& run : search::accentFirstMatch(*excerpt, result, "report")) joined += run.text;
    EXPECT_EQ(joined, *excerpt);
    EXPECT_EQ(*excerpt, *result.matchedText);
}

TEST_F(SearchPage, PicturesInBothLooksAndLanguages) {
    // The first name is too long for one line and has to be cut. The second holds tags and an
    // ampersand, which must appear as plain characters and not be taken for markup.
    const auto found = items({"inbox/Quarterly report with a rather long name that will not fit on one line of the card.pdf",
                              "inbox/<i>not italic<i> & more.txt", "inbox/notes.md"});
    for (const auto* language : {"en", "zh-Hans-CN"}) {
        // Set before the page is built, since each open() below creates its texts anew in the
        // language of the moment.
        platform::SettingsStore::standard()->set("appLanguage", language);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            // The comparison goes through a std::string so that it is made by content and not by
            // pointer.
            const std::string suffix = std::string(language == std::string("en") ? "en" : "zh") + "-" +
                                       (appearance == ui::ThemeAppearance::light ? "light" : "dark");
            // Each picture starts from a blank state, so notices, metadata and placements of the
            // picture before cannot leak into it.
            state = {};
            state.hasStore = true;
            state.isEmbeddingModelInstalled = false;
            showResults(found);
            state.search.searchModeNotice = "keyword mode";
            state.search.searchResultMetadata[found[0].id] =
                SearchResultMetadata{std::string("A summary of the quarterly report."), std::nullopt, {"finance", "2026"}, 0.46};
            state.graphItemPlacements[found[1].id] = GraphItemPlacement{found[1].id, GraphItemPlacement::Location::stash, {}, 0};
            auto& page = open();
            page.list().selectItem(found[0].id);
            picture("search-results-" + suffix);
            state = {};
            state.hasStore = true;
            state.search.searchPlanNotice = text("要只找 PDF 吗？");
            state.search.searchPlanSuggestion = "PDF";
            state.hasPendingSearchPlan = true;
            open();
            // Checks once that the language switch reached the page's widgets; otherwise the
            // English pictures could hold Chinese text without any failure.
            if (std::string(language) == "en")
                EXPECT_EQ(find<QPushButton>("search.editQuery")->text().toStdString(), "Edit Search");
            picture("search-confirmation-" + suffix);
            state = {};
            state.hasStore = true;
            open();
            picture("search-empty-" + suffix);
        }
    }
}

TEST_F(SearchPage, CardsShowCachedThumbnailsAndTheListReachesThePreviewWindow) {
    // A red picture and a text file: the picture's card shows the red thumbnail, the text's card its own.
    const auto picturePath = store->filesURL() / "inbox" / "red.png";
    // The picture is saved before any helper has made this folder, and saving an image does not
    // create folders.
    fs::create_directories(picturePath.parent_path());
    QImage red(400, 300, QImage::Format_RGB32);
    red.fill(QColor(220, 20, 20));
    ASSERT_TRUE(red.save(QString::fromStdString(picturePath.string()), "PNG"));
    std::vector<VaultItem> found;
    // Called for its effect: it takes up the whole folder, the picture included. The returned list
    // holds only the text file, so both items are collected afterwards in the order the test
    // relies on.
    items({"inbox/notes.txt"});
    for (const auto* name : {"red.png", "notes.txt"})
        for (const auto& item : store->fetchAllItems())
            if (item.name == name) found.push_back(item);
    ASSERT_EQ(found.size(), 2u);
    // Installed before the page opens, so the cards can ask for their thumbnails from the start.
    shell->installThumbnailService(std::make_shared<thumbnails::ThumbnailService>(store));
    showResults(found);
    open();
    auto* list = find<ui::SearchResultsListView>("search.results");
    ASSERT_TRUE(list);
    const QString pictureID = QString::fromStdString(found[0].id);
    // Thumbnails are made in the background and kept under the item's id. The wait ends once the
    // picture's is in the cache; the short pause after it lets the card repaint with it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return thumbnails::ThumbnailMemoryCache::shared().image(pictureID).has_value(); },
                                60'000));
    QTest::qWait(30);
    const QImage shown = list->viewport()->grab().toImage();
    // For a card this comes to 28 + 14 + 72 = 114 from the left and 6 + 14 + 72 = 92 from the top,
    // the middle of the thumbnail square.
    const auto thumbnailCentre = [&](int row) {
        const QRect card = list->visualRect(list->resultsModel().index(row));
        // Outer padding 28, half the row gap 6, card padding 14, half of the 144-point square.
        return QPoint(card.left() + 28 + 14 + 72, card.top() + 6 + 14 + 72) * shown.devicePixelRatio();
    };
    const QColor pictureColour = shown.pixelColor(thumbnailCentre(0));
    // The limits are loose around the painted red of 220, 20, 20, so scaling or compressing the
    // thumbnail does not fail the test.
    EXPECT_GT(pictureColour.red(), 180);
    EXPECT_LT(pictureColour.green(), 80);
    const QColor iconColour = shown.pixelColor(thumbnailCentre(1));
    // The second card must not show the first one's picture, which would happen if thumbnails were
    // mixed up between rows.
    EXPECT_FALSE(iconColour.red() > 180 && iconColour.green() < 80);
    picture("search-thumbnails");

    // Space opens the shell's preview window on the selected file and closes it again.
    QWidget host;
    const auto presenter = ui::PreviewWindow::install(*shell, &host);
    // Wires the list's hooks to the shell. From here Space acts on the shell's preview state and
    // no longer just on the list.
    ui::connectSearchResultOperations(*shell, *list);
    list->selectItem(found[1].id);
    EXPECT_TRUE(sendKey(list, Qt::Key_Space));
    EXPECT_TRUE(shell->isQuickLookVisible());
    ASSERT_TRUE(shell->quickLookURL);
    EXPECT_EQ(shell->quickLookURL->filename(), "notes.txt");
    EXPECT_TRUE(sendKey(list, Qt::Key_Up));
    EXPECT_EQ(shell->quickLookURL->filename(), "red.png");
    // The arrow keys pressed in the preview window walk through the results too; Left and Right and a move
    // past the last result change nothing.
    auto* previewWindow = host.findChild<ui::PreviewWindow*>();
    ASSERT_TRUE(previewWindow);
    ASSERT_TRUE(previewWindow->isVisible());
    // The walk starts on red.png, the first row. Down reaches notes.txt, a second Down stays
    // there, Left changes nothing, Up returns to red.png, Right changes nothing and Down ends on
    // notes.txt.
    const struct {
        int key;
        const char* shown;
    } walk[] = {{Qt::Key_Down, "notes.txt"}, {Qt::Key_Down, "notes.txt"}, {Qt::Key_Left, "notes.txt"},
                {Qt::Key_Up, "red.png"}, {Qt::Key_Right, "red.png"}, {Qt::Key_Down, "notes.txt"}};
    for (const auto& step : walk) {
        sendKey(previewWindow, step.key);
        EXPECT_EQ(shell->quickLookURL->filename().string(), std::string(step.shown)) << step.key;
        // The preview and the list's selection have to move together, even though the key was sent
        // to the preview window and not to the list.
        EXPECT_EQ(list->selectedItemID(), found[std::string(step.shown) == "red.png" ? 0 : 1].id) << step.key;
    }
    EXPECT_TRUE(sendKey(list, Qt::Key_Space));
    EXPECT_FALSE(shell->isQuickLookVisible());
    // The menu's Open With entries are live once the hook is wired.
    std::unique_ptr<QMenu> menu(list->makeContextMenu(state.search.searchResults[0]));
    auto* openWith = menu->findChild<QMenu*>("search.menu.openWith");
    ASSERT_TRUE(openWith);
    EXPECT_TRUE(openWith->isEnabled());
}

}  // namespace
}  // namespace tessaril

namespace tessaril {
namespace {

// The page as the app registers it: "在连接页面定位" clears the Links filters, shows the Links page and asks it to
// centre on the item, again when the same item is asked for twice.
TEST_F(SearchPage, TheRegisteredPagesMenuCentresTheLinksPageOnTheResult) {
    const auto found = items({"inbox/plan.txt"});
    ASSERT_EQ(found.size(), 1u);
    // Registering comes first, since makePageView below builds the search page from what was
    // registered.
    ui::registerSearchPage();
    ui::PageStateStore states;
    std::unique_ptr<QWidget> page(ui::makePageView(AppPageID::search, states, *shell, nullptr));
    auto* list = page->findChild<ui::SearchResultsListView*>("search.results");
    ASSERT_TRUE(list);
    // Switched on beforehand so that its clearing is visible; with the filter off from the start
    // the check below would prove nothing.
    searchFacet(*shell).setLinkFavoritesOnly(true);
    // The menu works on the result it is handed, so no search has to run and the list itself stays
    // empty.
    SemanticSearchResult result;
    result.item = found[0];
    std::unique_ptr<QMenu> menu(list->makeContextMenu(result));
    auto* locate = menu->findChild<QAction*>("search.menu.在连接页面定位");
    ASSERT_TRUE(locate);
    ASSERT_TRUE(locate->isEnabled());
    const std::string before = shell->graphFocusRequestID.get();
    locate->trigger();
    EXPECT_EQ(shell->selectedPage(), AppPageID::links);
    EXPECT_EQ(shell->graphFocusItemID.get(), std::optional<std::string>(found[0].id));
    EXPECT_FALSE(searchFacet(*shell).state().linkFavoritesOnly);
    EXPECT_NE(shell->graphFocusRequestID.get(), before);
    // The second request names the same item, so the item id does not change. Only a new request
    // id tells the Links page to centre again.
    const std::string first = shell->graphFocusRequestID.get();
    locate->trigger();
    EXPECT_NE(shell->graphFocusRequestID.get(), first);
}


// The page as the app registers it: Open With goes through the shell's own operations, whose failures are the
// window's alert with their own titles.
TEST_F(SearchPage, TheRegisteredPagesOpenWithEntriesReportTheirFailuresInTheWindowAlert) {
    const auto found = items({"inbox/plan.txt"});
    ASSERT_EQ(found.size(), 1u);
    ui::registerSearchPage();
    ui::PageStateStore states;
    std::unique_ptr<QWidget> page(ui::makePageView(AppPageID::search, states, *shell, nullptr));
    auto* list = page->findChild<ui::SearchResultsListView*>("search.results");
    ASSERT_TRUE(list);
    // A copy of a real item with an id the store does not know, so looking it up fails whichever
    // application is chosen.
    VaultItem gone = found[0];
    gone.id = "no-such-item";
    gone.managedPath = "inbox/gone.txt";
    // The open panel answers an application entry that does not exist.
    shell->applicationChooser = [&](const std::string&, const std::string&) {
        return std::optional<fs::path>(root / "missing.desktop");
    };
    // The first two rows fail on the missing item, through the default application and through the
    // chooser. The third has a real item and fails on the chosen application, so each of the three
    // titles is reached by its own route.
    const struct {
        VaultItem item;
        const char* entry;
        const char* title;
    } cases[] = {{gone, "用默认应用打开", "无法打开文件"},
                 {gone, "选择其他应用…", "无法选择应用"},
                 {found[0], "选择其他应用…", "无法使用所选应用打开文件"}};
    for (const auto& row : cases) {
        // Clears the alert of the row before, which could otherwise pass for the answer to this
        // one.
        shell->activePresentation = std::nullopt;
        SemanticSearchResult result;
        result.item = row.item;
        std::unique_ptr<QMenu> menu(list->makeContextMenu(result));
        auto* openWith = menu->findChild<QMenu*>("search.menu.openWith");
        ASSERT_TRUE(openWith);
        QAction* entry = nullptr;
        for (auto* action : openWith->actions())
            if (action->text().toStdString() == text(row.entry)) entry = action;
        ASSERT_TRUE(entry) << row.entry;
        // Read before the trigger, so even an answer that comes at once is counted. The alert is
        // looked at only after the number has risen, because the work may finish later.
        const int answers = shell->openWithAnswers;
        entry->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->openWithAnswers > answers; }, 10'000)) << row.title;
        ASSERT_TRUE(shell->activePresentation.get()) << row.title;
        EXPECT_EQ(shell->activePresentation.get()->title, text(row.title));
    }
}

}  // namespace
}  // namespace tessaril

namespace tessaril {
namespace {

// Without a vault store the entries that need one stay in the menu as usual and do nothing when chosen.
TEST_F(SearchPage, StoreEntriesStayActiveWithoutAStoreAndDoNothing) {
    const auto found = items({"inbox/plan.txt"});
    ASSERT_EQ(found.size(), 1u);
    ui::registerSearchPage();
    ui::PageStateStore states;
    // Only the shell loses the store. The fixture keeps its own pointer, which still gives the
    // folder whose files are compared at the end, and the item was fetched while the store was
    // there.
    shell->store = nullptr;
    std::unique_ptr<QWidget> page(ui::makePageView(AppPageID::search, states, *shell, nullptr));
    auto* list = page->findChild<ui::SearchResultsListView*>("search.results");
    ASSERT_TRUE(list);
    SemanticSearchResult result;
    result.item = found[0];
    // Lists everything below the vault's files by relative path. The names are sorted because
    // directory iteration has no fixed order and two listings of the same folder could differ. It
    // is used both before and after the entries are chosen.
    const auto filesBefore = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(store->filesURL()))
            names.push_back(entry.path().lexically_relative(store->filesURL()).string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = filesBefore();
    std::unique_ptr<QMenu> menu(list->makeContextMenu(result));
    auto* openWith = menu->findChild<QMenu*>("search.menu.openWith");
    ASSERT_TRUE(openWith);
    EXPECT_TRUE(openWith->isEnabled());
    const auto openWithEntries = openWith->actions();
    std::vector<QAction*> chosen(openWithEntries.begin(), openWithEntries.end());
    for (const char* name : {"search.menu.制作副本", "search.menu.在 Finder 中显示"}) {
        auto* entry = menu->findChild<QAction*>(name);
        ASSERT_TRUE(entry) << name;
        EXPECT_TRUE(entry->isEnabled()) << name;
        chosen.push_back(entry);
    }
    const int answers = shell->openWithAnswers;
    for (auto* entry : chosen) {
        ASSERT_TRUE(entry->isEnabled()) << entry->text().toStdString();
        entry->trigger();
    }
    // Gives work that an entry may have queued a chance to run before the checks.
    QCoreApplication::processEvents();
    // An unchanged number means that the Open With entries did not even report a failure: they
    // give no answer and no alert.
    EXPECT_EQ(shell->openWithAnswers, answers);
    EXPECT_FALSE(shell->activePresentation.get());
    EXPECT_EQ(filesBefore(), before);
}

}  // namespace
}  // namespace tessaril
