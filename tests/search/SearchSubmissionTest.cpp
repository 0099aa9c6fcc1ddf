// Submission, search-text edits and recent searches, with and without configured services.
#include <sys/stat.h>

#include "tests/search/SearchTestSupport.hpp"

namespace tessaril::search::testing {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

class SearchSubmissionTest : public SearchFixture {
protected:
    void SetUp() override {
        SearchFixture::SetUp();
        host.services = {};  // the vault is still opening: nothing runs, everything else happens
    }
    std::vector<std::string> storedRecents() {
        auto stored = platform::SettingsStore::standard()->value(kRecentSearchesKey);
        if (!stored) return {};
        return stored->get<std::vector<std::string>>();
    }
};

TEST_F(SearchSubmissionTest, RecentSearchesKeepThirtyDistinctEntriesAcrossRestarts) {
    facet->submitSearch("report");
    facet->submitSearch("  Report \n");
    EXPECT_EQ(facet->state().recentSearches, std::vector<std::string>{"Report"});
    EXPECT_EQ(facet->state().globalSearchText, "  Report \n");  // texts stay untrimmed
    EXPECT_EQ(facet->state().submittedSearchText, "  Report \n");
    EXPECT_EQ(host.page, "search");
    EXPECT_TRUE(host.searchTabOpen);
    // No services: the state is reset and nothing runs.
    EXPECT_FALSE(facet->state().hasActiveSearch);
    EXPECT_FALSE(facet->state().isSearching);
    EXPECT_FALSE(facet->hasRunningSearchTask());
    EXPECT_EQ(facet->state().searchProgressText, "正在搜索");

    // Accents still count; case does not, in any script.
    facet->submitSearch("équipe");
    facet->submitSearch("Équipe");
    facet->submitSearch("equipe");
    EXPECT_EQ(facet->state().recentSearches, (std::vector<std::string>{"equipe", "Équipe", "Report"}));

    for (int i = 1; i <= 30; ++i) facet->submitSearch("query " + std::to_string(i));
    const auto& recents = facet->state().recentSearches;
    ASSERT_EQ(recents.size(), 30u);
    EXPECT_EQ(recents.front(), "query 30");
    EXPECT_EQ(recents.back(), "query 1");
    EXPECT_EQ(storedRecents(), recents);

    // A blank text changes neither the list nor the page, but replaces the texts and clears the search.
    host.page = "files";
    const int saves = host.sessionSaves;
    facet->submitSearch("   ");
    EXPECT_EQ(facet->state().recentSearches.front(), "query 30");
    EXPECT_EQ(host.page, "files");
    EXPECT_EQ(facet->state().globalSearchText, "   ");
    EXPECT_EQ(facet->state().submittedSearchText, "   ");
    EXPECT_EQ(host.sessionSaves, saves + 1);

    // The settings file is private, and a new shell starts with the same list.
    const auto file = platform::SettingsStore::standard()->file();
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    const auto before = facet->state().recentSearches;
    facet.reset();
    facet = std::make_unique<SearchFacet>(host);
    EXPECT_EQ(facet->state().recentSearches, before);

    facet->clearRecentSearches();
    EXPECT_TRUE(facet->state().recentSearches.empty());
    EXPECT_FALSE(platform::SettingsStore::standard()->value(kRecentSearchesKey));
    facet.reset();
    facet = std::make_unique<SearchFacet>(host);
    EXPECT_TRUE(facet->state().recentSearches.empty());
}

// A new shell takes the stored list as it is, repeats and all, and only an array of strings at all.
TEST_F(SearchSubmissionTest, AStoredListIsTakenUnchangedOrNotAtAll) {
    std::vector<std::string> long_;
    for (int i = 0; i < 35; ++i) long_.push_back("q" + std::to_string(i % 7));
    const std::vector<std::pair<nlohmann::json, std::vector<std::string>>> cases{
        {nlohmann::json(long_), long_},
        {nlohmann::json::array({"Alpha", "alpha", "Alpha"}), {"Alpha", "alpha", "Alpha"}},
        {nlohmann::json::array({"alpha", 3, "beta"}), {}},
        {nlohmann::json("alpha"), {}},
        {nlohmann::json::object({{"alpha", "beta"}}), {}},
    };
    for (const auto& [stored, expected] : cases) {
        facet.reset();
        platform::SettingsStore::standard()->set(kRecentSearchesKey, stored);
        facet = std::make_unique<SearchFacet>(host);
        EXPECT_EQ(facet->state().recentSearches, expected) << stored.dump();
    }
}

// The progress label starts with its text in the interface language of the moment the facet is made.
TEST_F(SearchSubmissionTest, TheProgressTextStartsInTheInterfaceLanguage) {
    const std::vector<std::pair<std::string, std::string>> cases{{"en-US", "Searching"}, {"zh-Hans-CN", "正在搜索"}};
    for (const auto& [language, expected] : cases) {
        platform::SettingsStore::standard()->set("appLanguage", language);
        facet.reset();
        facet = std::make_unique<SearchFacet>(host);
        EXPECT_EQ(facet->state().searchProgressText, expected) << language;
    }
}

TEST_F(SearchSubmissionTest, TextEditsSuppressTheShellsOwnChangeAndMarkResultsStale) {
    // The shell's own change runs the text's observer at once, which only clears the flag.
    facet->submitSearch("alpha");
    EXPECT_EQ(host.pageBeforeSearch, "files");
    EXPECT_FALSE(facet->suppressNextSearchTextChange());
    EXPECT_EQ(facet->state().submittedSearchText, "alpha");

    // Equal text: no notification will come, so nothing is suppressed.
    facet->submitSearch("alpha");
    EXPECT_FALSE(facet->suppressNextSearchTextChange());
    // A second submission from the search page keeps the page from before the first.
    EXPECT_EQ(host.pageBeforeSearch, "files");

    // Typing on the search page marks the search stale and keeps the submitted text.
    facet->assignGlobalSearchTextFromField("alphabet");
    EXPECT_TRUE(facet->isSearchTextStale());
    EXPECT_EQ(facet->state().submittedSearchText, "alpha");

    // With the tab open, an empty text closes the tab instead.
    facet->setGlobalSearchText("");
    EXPECT_EQ(host.closeSearchTabCalls, 1);
    EXPECT_EQ(facet->state().globalSearchText, "alphabet");

    // Tab closed, on the search page: back to the page before search, one history step back.
    host.searchTabOpen = false;
    ASSERT_EQ(host.history, (std::vector<std::string>{"files", "search"}));
    ASSERT_EQ(host.historyIndex, 1u);
    facet->setGlobalSearchText("");
    EXPECT_EQ(host.page, "files");
    EXPECT_EQ(host.historyIndex, 0u);
    EXPECT_EQ(facet->state().submittedSearchText, "");
    EXPECT_FALSE(facet->isSearchTextStale());

    // Typing on another page clears the submitted text.
    facet->submitSearch("beta");
    host.page = "files";
    facet->assignGlobalSearchTextFromField("betamax");
    EXPECT_EQ(facet->state().submittedSearchText, "");
    EXPECT_FALSE(facet->state().hasActiveSearch);
}

TEST_F(SearchSubmissionTest, TranscriptMatchIgnoresCompositionAndSurroundingSpace) {
    EXPECT_TRUE(SearchFacet::searchTextMatchesTranscript(" caf\xC3\xA9\n", std::string("cafe\xCC\x81")));
    EXPECT_FALSE(SearchFacet::searchTextMatchesTranscript("cafe", std::string("café")));
    EXPECT_FALSE(SearchFacet::searchTextMatchesTranscript("café", std::nullopt));
    EXPECT_FALSE(SearchFacet::searchTextMatchesTranscript("Café", std::string("café")));
}

}  // namespace
}  // namespace tessaril::search::testing
