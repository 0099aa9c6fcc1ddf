// The search task end to end on a real vault: rule plans, the model review with a scripted language model,
// the search session, execution with the tiny embedding model, notices, prompts and cancellation.
#include <algorithm>
#include <thread>

#include "tests/search/SearchTestSupport.hpp"

namespace tessaril::search::testing {
namespace {

class SearchTaskTest : public SearchFixture {
protected:
    void SetUp() override {
        SearchFixture::SetUp();
        addItem("report", "季度报告.pdf");
        addItem("contract", "季度合同.pdf");
        addItem("photo", "旅行照片.jpg");
    }
};

TEST_F(SearchTaskTest, ExecutesAReadyPlanAndDropsTrashedHits) {
    language->installed = false;  // no review: the refiner has no model
    addItem("draft", "报告草稿.md");
    addItem("appendix", "报告附录.txt");
    addTag("report", "工作");
    addTag("photo", "旅行");
    host.tagList = store->fetchTagsWithUsage();
    std::map<std::string, std::string> tagIDs;
    for (const auto& tag : host.tagList) tagIDs[tag.name] = tag.id;
    host.tagsByItem = {{"report", {tagIDs["工作"]}}, {"photo", {tagIDs["旅行"]}}};
    trashItem("draft");
    facet->addTrashedSearchItemIDs({"appendix"});

    // The session is noted at every publication, to see when it ends.
    std::vector<std::pair<int, bool>> posts;
    std::mutex postsMutex;
    host.onPost = [&] {
        std::lock_guard guard(postsMutex);
        posts.emplace_back(embeddingRunner->queries.load(), harness.scheduler->hasOpenSearchSession());
    };
    facet->submitSearch("报告");
    EXPECT_TRUE(facet->state().isSearching);
    EXPECT_TRUE(facet->state().hasActiveSearch);
    finishSearch();

    const auto& state = facet->state();
    EXPECT_EQ(resultIDs(), std::vector<std::string>{"report"});
    EXPECT_TRUE(state.searchResultMetadata.contains("report"));
    EXPECT_FALSE(state.searchResultMetadata.contains("appendix"));
    ASSERT_TRUE(state.executedSearchPlan);
    EXPECT_EQ(state.executedSearchPlan->semanticQuery, "报告");
    EXPECT_EQ(state.searchModeNotice, "未使用模型核对");
    EXPECT_FALSE(state.isSearching);
    EXPECT_FALSE(state.searchPlanNotice);
    EXPECT_FALSE(state.searchFailureNotice);
    EXPECT_EQ(state.searchProgressText, "正在搜索");
    EXPECT_EQ(language->callCount(), 0);
    // The filter tags follow the results.
    ASSERT_EQ(state.filterTags.size(), 1u);
    EXPECT_EQ(state.filterTags[0].name, "工作");

    // The query was embedded inside the search session, which ended right after it: the first publication
    // after the embedding already sees no open session.
    EXPECT_EQ(embeddingRunner->queries, 1);
    EXPECT_TRUE(embeddingRunner->sessionOpenDuringQuery);
    {
        std::lock_guard guard(postsMutex);
        auto after = std::find_if(posts.begin(), posts.end(), [](const auto& post) { return post.first == 1; });
        ASSERT_NE(after, posts.end());
        EXPECT_FALSE(after->second);
    }
    EXPECT_FALSE(harness.scheduler->hasOpenSearchSession());
    host.onPost = nullptr;

    // The same item restored from the trash list shows again on the next search.
    facet->removeTrashedSearchItemIDs({"appendix"});
    facet->submitSearch("报告");
    finishSearch();
    auto shown = resultIDs();
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"appendix", "report"}));
    EXPECT_TRUE(facet->state().searchResultMetadata.contains("appendix"));

    // Both models missing: both notices, in order.
    embeddingRunner->installed = false;
    facet->submitSearch("报告");
    finishSearch();
    EXPECT_EQ(facet->state().searchModeNotice, "仅文字匹配，语义召回未启用 · 未使用模型核对");
    EXPECT_FALSE(harness.scheduler->hasOpenSearchSession());

    // A plan with only structured conditions never asks the embedding model.
    const auto filtersOnly = QueryPlanBuilderV1::parseRules("收藏的文件", QueryPlanV1::Source::typed,
                                                            QueryPlanBuilderV1::Context{});
    ASSERT_EQ(filtersOnly.status, QueryPlanV1::Status::ready);
    ASSERT_TRUE(filtersOnly.semanticQuery.empty());
    facet->submitSearch("收藏的文件");
    finishSearch();
    EXPECT_EQ(facet->state().searchModeNotice, "未使用模型核对");
    EXPECT_EQ(embeddingRunner->queries, 2);
}

// One row of the review outcome table.
struct ReviewCase {
    std::string name;
    std::string text;
    std::function<void(ScriptedLanguageModel&)> script;
    enum class Outcome { executed, prompt, failed } outcome;
    std::optional<std::string> notice;      // prompt: the notice
    std::optional<std::string> suggestion;  // prompt: the suggestion
    bool keepsCurrentTextPlan = false;      // prompt: "按当前文字搜索" is offered
    std::string executedSemanticQuery;      // executed: the plan's semantic text
    int modelCalls = 1;
    bool voice = false;
};

// During a search the quick filters and the tag counts work on the search results, not on the item list.
TEST_F(SearchTaskTest, QuickFiltersDuringASearchKeepOnlyMatchingResults) {
    language->installed = false;
    store->setFavorite("report", true);
    store->setFavorite("photo", true);
    addTag("report", "工作");
    addTag("contract", "合同");
    addTag("photo", "旅行");
    host.tagList = store->fetchTagsWithUsage();
    std::map<std::string, std::string> tagIDs;
    for (const auto& tag : host.tagList) tagIDs[tag.name] = tag.id;
    host.tagsByItem = {{"report", {tagIDs["工作"]}}, {"contract", {tagIDs["合同"]}}, {"photo", {tagIDs["旅行"]}}};
    host.itemList = {store->fetchItem("photo")};  // a favourite that the search does not find
    facet->submitSearch("季度");
    finishSearch();
    auto found = resultIDs();
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found, (std::vector<std::string>{"contract", "report"}));

    facet->setFavoritesOnly(true);
    facet->refreshFilterTags();
    std::vector<std::string> shown;
    for (const auto& item : facet->quickFilteredItems()) shown.push_back(item.id);
    EXPECT_EQ(shown, std::vector<std::string>{"report"});
    ASSERT_EQ(facet->state().filterTags.size(), 1u);
    EXPECT_EQ(facet->state().filterTags[0].name, "工作");
    EXPECT_EQ(facet->state().filterTags[0].usageCount, 1);
}

TEST_F(SearchTaskTest, ReviewOutcomesFollowTheTable) {
    using O = ReviewCase::Outcome;
    const std::vector<ReviewCase> cases = {
        {"model agrees", "报告", [](auto& m) { m.say(reviewReply("报告", "报告")); }, O::executed, {}, {}, false, "报告",
         1, false},
        {"model corrects the text", "报告", [](auto& m) { m.say(reviewReply("合同", "合同")); }, O::prompt,
         "你是不是要搜索“合同”？可以使用建议、按当前文字搜索或修改内容。", "合同", true, "", 1, false},
        {"model unsure, rule plan ready", "报告", [](auto& m) { m.say(reviewReply("报告", "报告", "needs_confirmation")); },
         O::executed, {}, {}, false, "报告", 1, false},
        {"unreadable answer, rule plan ready", "报告", [](auto& m) { m.say("no plan here"); }, O::executed, {}, {},
         false, "报告", 1, false},
        {"model error, rule plan ready", "报告", [](auto& m) { m.fail("model broke"); }, O::executed, {}, {}, false,
         "报告", 1, false},
        {"unreadable answer, rule plan unclear", "按名称排序", [](auto& m) { m.say("no plan here"); }, O::prompt,
         "搜索模型未能可靠解析，请修改或补充搜索条件后重试。", {}, false, "", 2, false},
        {"model unsure, rule plan unclear", "按名称排序",
         [](auto& m) { m.say(reviewReply("按名称排序", "", "needs_confirmation")); }, O::prompt,
         "搜索条件有歧义，请补充或修改后重试。", {}, false, "", 1, false},
        {"model error, rule plan unclear", "按名称排序", [](auto& m) { m.fail("model broke"); }, O::failed, {}, {},
         false, "", 1, false},
        {"voice transcript unsure", "上周的照片", [](auto& m) { m.say(reviewReply("上周的照片", "照片", "needs_confirmation")); },
         O::prompt, "搜索条件有歧义，请选择按当前文字搜索或修改内容。", {}, true, "", 1, true},
        {"either-or is never reviewed", "合同或者发票", [](auto&) {}, O::prompt,
         "当前版本不支持跨条件的‘或者’查询", {}, false, "", 0, false},
        // The model's plan disagrees with its own corrected text, which the rules read clearly: a suggestion.
        {"unclear text, a clear correction", "按名称排序", [](auto& m) { m.say(reviewReply("按名称升序", "风景")); },
         O::prompt, "你是不是要搜索“按名称升序”？可以使用建议搜索或修改内容。", "按名称升序", false, "", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        language->replies.clear();
        language->calls = 0;
        c.script(*language);
        if (c.voice)
            facet->submitSearch(c.text, true, {"上周的照片", "上月的照片", "去年的照片"}, false, true);
        else
            facet->submitSearch(c.text);
        finishSearch();
        const auto& state = facet->state();
        EXPECT_EQ(language->callCount(), c.modelCalls);
        EXPECT_FALSE(state.isSearching);
        EXPECT_FALSE(harness.scheduler->hasOpenSearchSession());
        switch (c.outcome) {
            case O::executed:
                ASSERT_TRUE(state.executedSearchPlan);
                EXPECT_EQ(state.executedSearchPlan->semanticQuery, c.executedSemanticQuery);
                EXPECT_EQ(resultIDs(), std::vector<std::string>{"report"});
                EXPECT_FALSE(state.searchPlanNotice);
                EXPECT_FALSE(state.searchFailureNotice);
                break;
            case O::prompt:
                EXPECT_TRUE(state.searchResults.empty());
                EXPECT_EQ(state.searchPlanNotice, c.notice);
                EXPECT_EQ(state.searchPlanSuggestion, c.suggestion);
                EXPECT_EQ(facet->hasPendingSearchPlan(), c.keepsCurrentTextPlan);
                EXPECT_FALSE(state.searchFailureNotice);
                break;
            case O::failed:
                EXPECT_TRUE(state.searchFailureNotice);
                EXPECT_FALSE(state.searchPlanNotice);
                break;
        }
    }
}

TEST_F(SearchTaskTest, ChoicesRunTheSuggestionUnreviewedAndTheCachedPlanAsItIs) {
    language->say(reviewReply("合同", "合同"));
    facet->submitSearch("报告");
    finishSearch();
    ASSERT_EQ(facet->state().searchPlanSuggestion, "合同");
    ASSERT_TRUE(facet->hasPendingSearchPlan());

    // The suggestion runs without a review; the text's observer ran for the shell's own change and only
    // cleared the flag, so the search it started goes on.
    facet->acceptSearchSuggestion();
    EXPECT_EQ(facet->state().globalSearchText, "合同");
    EXPECT_FALSE(facet->suppressNextSearchTextChange());
    EXPECT_TRUE(facet->state().isSearching);
    EXPECT_FALSE(facet->state().searchPlanNotice);
    finishSearch();
    EXPECT_EQ(language->callCount(), 1);
    EXPECT_EQ(resultIDs(), std::vector<std::string>{"contract"});
    EXPECT_EQ(facet->state().executedSearchPlan->semanticQuery, "合同");
    EXPECT_EQ(facet->state().recentSearches.front(), "报告");  // recents are not touched

    // The cached current-text plan runs unchanged: no parse, no review, no tag reads.
    language->say(reviewReply("合同", "合同"));
    facet->submitSearch("报告");
    finishSearch();
    ASSERT_TRUE(facet->hasPendingSearchPlan());
    const QueryPlanV1 cached = *facet->pendingCurrentSearchPlan();
    facet->searchCurrentText();
    EXPECT_FALSE(facet->state().searchPlanNotice);
    EXPECT_FALSE(facet->hasPendingSearchPlan());
    finishSearch();
    EXPECT_EQ(language->callCount(), 2);
    EXPECT_EQ(facet->state().executedSearchPlan, cached);
    EXPECT_EQ(resultIDs(), std::vector<std::string>{"report"});
    EXPECT_FALSE(harness.scheduler->hasOpenSearchSession());

    // A suggestion that is itself unclear is not reviewed either: it ends with the rule plan's own reason, and
    // the results and their extras go.
    const int callsBefore = language->callCount();
    const auto unclearSuggestion = QueryPlanBuilderV1::parseRules("按名称排序", QueryPlanV1::Source::typed, QueryPlanBuilderV1::Context{});
    ASSERT_EQ(unclearSuggestion.status, QueryPlanV1::Status::needsConfirmation);
    ASSERT_FALSE(unclearSuggestion.needsConfirmation.empty());
    ASSERT_FALSE(facet->state().searchResultMetadata.empty());
    facet->setSearchPlanPrompt("notice", std::string("按名称排序"), QueryPlanV1{});
    facet->acceptSearchSuggestion();
    finishSearch();
    EXPECT_EQ(language->callCount(), callsBefore);
    EXPECT_EQ(facet->state().searchPlanNotice, unclearSuggestion.needsConfirmation.front().reason);
    EXPECT_TRUE(facet->state().searchResults.empty());
    EXPECT_TRUE(facet->state().searchResultMetadata.empty());
    EXPECT_FALSE(facet->state().executedSearchPlan);
    EXPECT_FALSE(facet->state().isSearching);
    EXPECT_FALSE(harness.scheduler->hasOpenSearchSession());

    // Without a cached plan or suggestion the choices do nothing; a blank suggestion ends the search.
    facet->searchCurrentText();
    facet->acceptSearchSuggestion();
    EXPECT_FALSE(facet->hasRunningSearchTask());
    facet->setSearchPlanPrompt("notice", std::string("  "), QueryPlanV1{});
    facet->acceptSearchSuggestion();
    EXPECT_FALSE(facet->state().hasActiveSearch);
    EXPECT_FALSE(facet->state().isSearching);
    EXPECT_FALSE(facet->hasRunningSearchTask());

    // A prompt whose current-text plan is not ready keeps no plan.
    QueryPlanV1 unclear;
    unclear.status = QueryPlanV1::Status::needsConfirmation;
    facet->setSearchPlanPrompt("notice", std::nullopt, unclear);
    EXPECT_FALSE(facet->hasPendingSearchPlan());
}

// A newer submission owns the published state: the older search, held inside its model review, publishes
// nothing when the review ends, whatever its outcome.
TEST_F(SearchTaskTest, ASupersededSearchPublishesNothingAfterItsReview) {
    struct Case {
        std::string name;
        std::string text;
        std::function<void(ScriptedLanguageModel&)> script;
    };
    const std::vector<Case> cases = {
        {"review error on an unclear plan (would show a failure)", "按名称排序", [](auto& m) { m.fail("model broke"); }},
        {"unreadable answer on an unclear plan (would prompt)", "按名称排序", [](auto& m) { m.say("no plan"); }},
        {"a correction (would prompt with a suggestion)", "报告", [](auto& m) { m.say(reviewReply("合同", "合同")); }},
        {"agreement (would show results)", "报告", [](auto& m) { m.say(reviewReply("报告", "报告")); }},
        {"review error on a ready plan (would search the rule plan)", "报告", [](auto& m) { m.fail("model broke"); }},
        {"unreadable answer on a ready plan (would search the rule plan)", "报告", [](auto& m) { m.say("no plan"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        language->replies.clear();
        c.script(*language);
        language->hold();
        const int queriesBefore = embeddingRunner->queries;
        facet->submitSearch(c.text);
        ASSERT_TRUE(host.runUntil([&] { return language->isWaiting(); }));

        facet->submitSearch("合同或者发票");  // never reviewed: ends with its own notice
        ASSERT_TRUE(host.runUntil([&] { return facet->state().searchPlanNotice.has_value(); }));
        language->release();
        finishSearch();

        const auto& state = facet->state();
        EXPECT_EQ(state.searchPlanNotice, "当前版本不支持跨条件的‘或者’查询");
        EXPECT_FALSE(state.searchPlanSuggestion);
        EXPECT_FALSE(state.searchFailureNotice);
        EXPECT_TRUE(state.searchResults.empty());
        EXPECT_FALSE(state.executedSearchPlan);
        EXPECT_FALSE(state.isSearching);
        EXPECT_EQ(state.submittedSearchText, "合同或者发票");
        EXPECT_FALSE(harness.scheduler->hasOpenSearchSession());
        // The superseded search never went on to embed its query.
        EXPECT_EQ(embeddingRunner->queries, queriesBefore);
    }
}

// An unclear plan's prompt was handed to the main thread, but the user edited the text before it ran: the edit
// cleared the notices, and the superseded prompt must not bring back a notice for text no longer in the field.
TEST_F(SearchTaskTest, ASupersededUnclearPlanLeavesTheEditedStateAlone) {
    language->installed = false;  // no review
    facet->submitSearch("合同或者发票");
    ASSERT_TRUE(facet->state().isSearching);
    // The task ends on its thread; its publications wait on the main thread's queue, which is not run here.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (facet->hasRunningSearchTask() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_FALSE(facet->hasRunningSearchTask());

    facet->assignGlobalSearchTextFromField("合同");
    host.drain();
    const auto& state = facet->state();
    EXPECT_FALSE(state.searchPlanNotice);
    EXPECT_FALSE(state.isSearching);
    EXPECT_FALSE(facet->hasPendingSearchPlan());
}

TEST_F(SearchTaskTest, AnItemTrashedWhileTheSearchRunsIsNotShown) {
    // The store still holds the item as live; the shell's move to the trash happens while the search runs.
    language->say(reviewReply("季度", "季度"));
    language->hold();
    facet->submitSearch("季度");
    ASSERT_TRUE(host.runUntil([&] { return language->isWaiting(); }));
    facet->addTrashedSearchItemIDs({"contract"});
    language->release();
    finishSearch();
    EXPECT_EQ(resultIDs(), std::vector<std::string>{"report"});
    EXPECT_FALSE(facet->state().searchResultMetadata.contains("contract"));
    EXPECT_TRUE(facet->state().searchResultMetadata.contains("report"));
}

// A search that finds nothing still shows that it ran: the results and their extras of the search before go,
// and the executed plan is published.
TEST_F(SearchTaskTest, ASearchWithoutHitsReplacesTheResultsAndPublishesItsPlan) {
    language->installed = false;
    facet->submitSearch("季度");
    finishSearch();
    ASSERT_FALSE(resultIDs().empty());
    ASSERT_FALSE(facet->state().searchResultMetadata.empty());
    facet->submitSearch("收藏的文件");  // no item is a favourite
    finishSearch();
    const auto& state = facet->state();
    EXPECT_TRUE(state.searchResults.empty());
    EXPECT_TRUE(state.searchResultMetadata.empty());
    ASSERT_TRUE(state.executedSearchPlan);
    EXPECT_TRUE(state.executedSearchPlan->semanticQuery.empty());
    EXPECT_FALSE(state.searchPlanNotice);
    EXPECT_FALSE(state.searchFailureNotice);
    EXPECT_FALSE(state.isSearching);
}

// The metadata of a hit goes with the hit: an item that is not live, or that the shell moved to the trash, has
// none; the kept entries are unchanged.
TEST_F(SearchTaskTest, ResultMetadataKeepsOnlyLiveItemsOutsideTheTrash) {
    facet->addTrashedSearchItemIDs({"trashed"});
    SearchResultMetadata report;
    report.summary = "季度报告";
    report.tags = {"工作"};
    report.importance = 0.5;
    const std::map<std::string, SearchResultMetadata> metadata{
        {"report", report}, {"deleted", {}}, {"trashed", {}}};
    const struct {
        std::set<std::string> liveIDs;
        std::vector<std::string> kept;
    } rows[] = {
        {{"report", "trashed"}, {"report"}},
        {{"report", "deleted", "trashed"}, {"deleted", "report"}},
        {{}, {}},
    };
    for (const auto& row : rows) {
        const auto filtered = facet->filterSearchResultMetadata(metadata, row.liveIDs);
        std::vector<std::string> kept;
        for (const auto& [id, value] : filtered) kept.push_back(id);
        EXPECT_EQ(kept, row.kept);
        if (filtered.contains("report")) EXPECT_EQ(filtered.at("report"), report);
    }
}

// The query embedding finds no loadable model although the folder looked installed: the search fails with the
// model's own text, shows no results and leaves no search session open.
TEST_F(SearchTaskTest, AQueryEmbeddingWithoutItsModelIsShownAsTheFailure) {
    language->installed = false;  // no review
    addItem("draft", "报告草稿.md");
    embeddingRunner->queryFindsNoModel = true;
    facet->submitSearch("报告");
    finishSearch();
    const auto& state = facet->state();
    EXPECT_EQ(state.searchFailureNotice, std::optional<std::string>("多语言语义检索模型尚未安装。"));
    EXPECT_FALSE(state.isSearching);
    EXPECT_TRUE(state.searchResults.empty());
    EXPECT_FALSE(state.executedSearchPlan);
    EXPECT_EQ(embeddingRunner->queries, 0);
    EXPECT_FALSE(harness.scheduler->hasOpenSearchSession());
}

TEST_F(SearchTaskTest, AStoreFailureIsShownAndAnEditCancelsTheRunningSearch) {
    // A text edit off the search page cancels a search held in its review; nothing comes back.
    language->say(reviewReply("报告", "报告"));
    language->hold();
    facet->submitSearch("报告");
    ASSERT_TRUE(host.runUntil([&] { return language->isWaiting(); }));
    host.page = "files";
    facet->assignGlobalSearchTextFromField("报");
    language->release();
    finishSearch();
    EXPECT_FALSE(facet->state().hasActiveSearch);
    EXPECT_TRUE(facet->state().searchResults.empty());
    EXPECT_FALSE(facet->state().executedSearchPlan);
    EXPECT_FALSE(harness.scheduler->hasOpenSearchSession());

    // The store fails while the context is read: the error text is published.
    language->installed = false;
    store->database().write([](sqlite::Connection& c) { c.execute("DROP TABLE tags"); });
    facet->submitSearch("报告");
    finishSearch();
    EXPECT_TRUE(facet->state().searchFailureNotice);
    EXPECT_FALSE(facet->state().isSearching);
    EXPECT_TRUE(facet->state().searchResults.empty());
}

// A new submission clears a shown failure text with one publication, whichever way the submission goes.
TEST_F(SearchTaskTest, ASubmissionClearsAShownFailureInOnePublication) {
    language->installed = false;
    store->database().write([](sqlite::Connection& c) { c.execute("DROP TABLE tags"); });  // every search fails
    const SearchServices configured = host.services;
    struct Row {
        const char* name;
        std::string text;
        bool servicesConfigured;
    };
    const std::vector<Row> rows = {
        {"a search that runs", "报告", true},
        {"a blank text", " \n", true},
        {"services not configured yet", "报告", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        host.services = configured;
        facet->submitSearch("报告");
        finishSearch();
        ASSERT_TRUE(facet->state().searchFailureNotice);

        host.services = row.servicesConfigured ? configured : SearchServices{};
        std::vector<std::optional<std::string>> published;
        host.onChange = [&](SearchProperty property) {
            if (property == SearchProperty::searchFailureNotice) published.push_back(facet->state().searchFailureNotice);
        };
        facet->submitSearch(row.text);
        host.onChange = nullptr;
        EXPECT_EQ(published, std::vector<std::optional<std::string>>{std::nullopt});
        finishSearch();
    }
}

}  // namespace
}  // namespace tessaril::search::testing
