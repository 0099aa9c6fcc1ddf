#pragma once

// The search facet of the shell state: the search text and its submission, the recent searches, the search
// task (rule plan, model review in a scheduler search session, prompts, execution against the semantic
// index) and the quick item filters that apply on top of the results.
//
// Thread affinity: every public member runs on the main thread (the host's main-thread executor). A search
// runs on a thread of its own and hands every result back through `SearchHost::runOnMainThread`; each such
// publication first checks, on the main thread, that its search was not cancelled, so the newest submission
// always owns the published state. Cancelling happens only on the main thread.
//
// Ownership: the host must outlive the facet, or call `shutdown()` before it goes away.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/search/SearchHost.hpp"
#include "vault/model/QueryPlan.hpp"
#include "vault/index/IndexRecords.hpp"

namespace tessaril::search {

// The most recent searches kept, most recent first.
inline constexpr std::size_t kMaximumRecentSearches = 30;
// The user-defaults key of the recent searches.
inline constexpr const char* kRecentSearchesKey = "recentSearches";
// The most hits one search asks for.
inline constexpr int kSearchResultLimit = 100;

// The published state, read by the views. Written only by the facet, on the main thread.
struct SearchState {
    std::string globalSearchText;
    std::string submittedSearchText;
    std::vector<std::string> recentSearches;
    bool hasActiveSearch = false;
    bool isSearching = false;
    std::vector<SemanticSearchResult> searchResults;
    std::map<std::string, SearchResultMetadata> searchResultMetadata;
    std::optional<QueryPlanV1> executedSearchPlan;
    std::optional<std::string> searchPlanNotice;
    std::optional<std::string> searchFailureNotice;
    std::optional<std::string> searchPlanSuggestion;
    std::optional<std::string> searchModeNotice;
    std::string searchProgressText;

    // Item filters.
    std::vector<VaultTag> filterTags;
    bool favoritesOnly = false;
    bool recentOnly = false;
    std::set<std::string> selectedFilterTagIDs;
    bool isTagFilterPanelExpanded = false;
    bool linkFavoritesOnly = false;
    bool linkRecentOnly = false;
    bool isLinkTagFilterPanelExpanded = false;
    std::set<std::string> selectedLinkFilterTagIDs;
};

// What a submission hands to the search task.
struct SearchTaskInputs {
    std::string text;  // trimmed
    std::chrono::system_clock::time_point submittedAt;
    std::vector<std::string> asrAlternatives;
    bool primaryTranscriptConfirmed = false;
    bool transcriptChangedAfterSubmission = false;
    QueryPlanV1::Source source = QueryPlanV1::Source::typed;
    bool modelReviewAllowed = true;
};

class SearchFacet {
public:
    // Loads the recent searches from the host's settings.
    explicit SearchFacet(SearchHost& host);
    // Cancels and joins every running search.
    ~SearchFacet();
    SearchFacet(const SearchFacet&) = delete;
    SearchFacet& operator=(const SearchFacet&) = delete;

    const SearchState& state() const { return state_; }

    // MARK: Submission and search text

    void submitSearch(const std::string& text, bool isVoiceInput = false,
                      const std::vector<std::string>& asrAlternatives = {}, bool primaryTranscriptConfirmed = false,
                      bool transcriptChangedAfterSubmission = false);
    void setGlobalSearchText(const std::string& text);
    // Typing in the search field writes the text here; a change runs globalSearchTextDidChange.
    void assignGlobalSearchTextFromField(const std::string& text);
    void globalSearchTextDidChange();
    // The window left the search page. An edit of the search text made there (the field cleared, or a new
    // text not yet submitted) kept the shown results; away from the page they would filter the browser pages
    // by a search the field no longer shows, so the search ends as the edit would have ended it elsewhere.
    void searchPageWasLeft();
    bool isSearchTextStale();
    static bool searchTextMatchesTranscript(const std::string& text, const std::optional<std::string>& transcript);

    // MARK: Prompt and choices

    void setSearchPlanPrompt(const std::string& notice, const std::optional<std::string>& suggestion,
                             const QueryPlanV1& plan);
    void acceptSearchSuggestion();
    void searchCurrentText();
    // "修改搜索内容": the prompt is dropped (the view then focuses the search field).
    void dismissSearchPlanPrompt();
    bool hasPendingSearchPlan() const { return pendingCurrentSearchPlan_.has_value(); }
    const std::optional<QueryPlanV1>& pendingCurrentSearchPlan() const {  // test seam
        return pendingCurrentSearchPlan_;
    }

    // MARK: Result metadata and sessions

    // Keeps the entries whose item is live and not moved to the trash during this session.
    std::map<std::string, SearchResultMetadata> filterSearchResultMetadata(
        const std::map<std::string, SearchResultMetadata>& metadata, const std::set<std::string>& liveIDs) const;
    // Ends the search session; never waits for the scheduler's admission of the work it held back.
    static void releaseSearchSession(const std::shared_ptr<models::ModelScheduler>& scheduler,
                                     const std::string& sessionID);
    // The library actions record items they move to the trash and restore.
    void addTrashedSearchItemIDs(const std::vector<std::string>& itemIDs);
    void removeTrashedSearchItemIDs(const std::vector<std::string>& itemIDs);
    // Drops the results and the result metadata of these items (each list changed once, order kept).
    void removeResultsOfItems(const std::set<std::string>& itemIDs);

    // MARK: Item filters

    std::vector<VaultItem> quickFilteredItems();
    std::vector<VaultItem> tagFilteredItems(const std::vector<VaultItem>& items);
    bool hasActiveItemFilter() const;
    void refreshFilterTags();
    // The search's mode notice in the interface language now chosen (after a change of language).
    void relocalizeSearchModeNotice();
    void clearItemFilters();
    void toggleFilterTag(const std::string& tagID);
    std::vector<VaultTag> selectedFilterTags();
    std::string activeFilterLabels();
    void showItemDirectory(const VaultItem& item);
    void showFilesTagged(const std::string& tagID, int usageCount);
    bool hasActiveLinkFilter() const;
    std::set<std::string> linkFilteredItemIDs();
    std::vector<ItemLink> linkFilteredLinks();
    std::vector<VaultTag> linkFilterTags();
    void toggleLinkFilterTag(const std::string& tagID);
    // The whole selection at once (the tag panel's Clear): one change, nothing else.
    void setSelectedFilterTagIDs(std::set<std::string> tagIDs);
    void setSelectedLinkFilterTagIDs(std::set<std::string> tagIDs);
    void setFavoritesOnly(bool value);
    void setRecentOnly(bool value);
    void setTagFilterPanelExpanded(bool value);
    void setLinkFavoritesOnly(bool value);
    void setLinkRecentOnly(bool value);
    void setLinkTagFilterPanelExpanded(bool value);

    // MARK: Other writers

    // The overview page's clear action: empties the list and removes the key.
    void clearRecentSearches();
    bool restoredSearchNeedsSubmission() const { return restoredSearchNeedsSubmission_; }
    void setRestoredSearchNeedsSubmission(bool value) { restoredSearchNeedsSubmission_ = value; }
    // The restored tab session's query: the search text and the submitted text become the query, which is
    // run once the search page shows (restoredSearchNeedsSubmission).
    void restoreSearchQuery(const std::string& query);
    bool suppressNextSearchTextChange() const { return suppressNextSearchTextChange_; }  // test seam

    // Whether a search task is running (for tests and the quit sequence).
    bool hasRunningSearchTask() const;  // test seam
    // Cancels every running search (the quit does this before the model scheduler stops).
    void cancelRunningSearches();
    // Cancels every search and joins their threads; nothing is published afterwards.
    void shutdown();

    // The recent-search rule: `entry` (trimmed, not empty) moves to the front, every entry equal to it
    // under a localised case-insensitive comparison goes, and at most 30 entries stay.
    static std::vector<std::string> recentSearchesAdding(std::vector<std::string> list, const std::string& entry);

private:
    // One search task: its thread, the stop source that cancels it and whether its body has ended.
    struct Task {
        std::stop_source stop;
        std::thread thread;
        std::atomic<bool> finished{false};
        ~Task() {
            if (!thread.joinable()) return;
            if (thread.get_id() == std::this_thread::get_id()) thread.detach();
            else thread.join();
        }
    };
    using TaskPointer = std::shared_ptr<Task>;

    // Starting and cancelling tasks (main thread).
    void cancelSearchTask();
    void startTask(std::function<void(const TaskPointer&)> body);
    void reapFinishedTasks();
    // Runs `work` on the main thread unless the task was cancelled by then or the facet is gone.
    void publish(const TaskPointer& task, std::function<void()> work);

    // The search task and the execution (task thread).
    void runSearchTask(const TaskPointer& task, SearchTaskInputs inputs, SearchServices services);
    // False when the task was cancelled before it published.
    bool executeSearchPlan(const TaskPointer& task, const QueryPlanV1& plan, const SearchServices& services,
                           const std::optional<std::string>& sessionID);
    void promptFromTask(const TaskPointer& task, const std::string& notice,
                        const std::optional<std::string>& suggestion, const QueryPlanV1& currentTextPlan);

    // Assignments that notify the host.
    template <typename T>
    void assign(T& field, T value, SearchProperty property) {
        field = std::move(value);
        host_.searchPropertyDidChange(property);
    }
    // Every assignment of globalSearchText goes through here, so that a change runs its observer.
    void assignGlobalSearchText(const std::string& text);
    void setGlobalSearchTextValue(const std::string& text);
    void storeRecentSearches();
    // The tags used by the items `includes` accepts (by id), and the selected ones.
    std::vector<VaultTag> countedTags(const std::function<bool(const std::string&)>& includes,
                                      const std::set<std::string>& selected);

    SearchHost& host_;
    SearchState state_;
    std::optional<QueryPlanV1> pendingCurrentSearchPlan_;
    // The keys the shown mode notice was made of, to word it again in another language.
    std::vector<std::string> modeNoticeKeys_;
    std::set<std::string> trashedSearchItemIDs_;
    bool suppressNextSearchTextChange_ = false;
    bool restoredSearchNeedsSubmission_ = false;

    TaskPointer searchTask_;
    std::vector<TaskPointer> tasks_;  // every task whose thread has not been joined
    // Published work checks this before it runs: it is gone once the facet is.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tessaril::search
