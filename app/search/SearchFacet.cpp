// Submission, search text, recent searches, prompts and choices, result metadata and task bookkeeping.
#include "app/search/SearchFacet.hpp"

#include <algorithm>

#include "localization/L10n.hpp"
#include "app/search/SearchText.hpp"
#include "platform/Errors.hpp"
#include "platform/Log.hpp"

namespace tessaril::search {

namespace {

// The lookup uses the language in effect at the call and returns finished text, so a stored result
// does not follow a later change of language.
std::string localized(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

}  // namespace

// The returned views point at string literals and stay valid for the whole run. The switch has no
// default label, so a compiler that warns about unhandled enumerators can point at a property
// added without a name here.
std::string_view rawValue(SearchProperty property) {
    switch (property) {
        case SearchProperty::globalSearchText: return "globalSearchText";
        case SearchProperty::submittedSearchText: return "submittedSearchText";
        case SearchProperty::recentSearches: return "recentSearches";
        case SearchProperty::hasActiveSearch: return "hasActiveSearch";
        case SearchProperty::isSearching: return "isSearching";
        case SearchProperty::searchResults: return "searchResults";
        case SearchProperty::searchResultMetadata: return "searchResultMetadata";
        case SearchProperty::executedSearchPlan: return "executedSearchPlan";
        case SearchProperty::searchPlanNotice: return "searchPlanNotice";
        case SearchProperty::searchFailureNotice: return "searchFailureNotice";
        case SearchProperty::searchPlanSuggestion: return "searchPlanSuggestion";
        case SearchProperty::searchModeNotice: return "searchModeNotice";
        case SearchProperty::searchProgressText: return "searchProgressText";
        case SearchProperty::filterTags: return "filterTags";
        case SearchProperty::favoritesOnly: return "favoritesOnly";
        case SearchProperty::recentOnly: return "recentOnly";
        case SearchProperty::selectedFilterTagIDs: return "selectedFilterTagIDs";
        case SearchProperty::isTagFilterPanelExpanded: return "isTagFilterPanelExpanded";
        case SearchProperty::linkFavoritesOnly: return "linkFavoritesOnly";
        case SearchProperty::linkRecentOnly: return "linkRecentOnly";
        case SearchProperty::selectedLinkFilterTagIDs: return "selectedLinkFilterTagIDs";
        case SearchProperty::isLinkTagFilterPanelExpanded: return "isLinkTagFilterPanelExpanded";
    }
    // Reached for a value that matches none of the cases, which yields an empty view.
    return {};
}

// The initial values are written straight into state_ rather than through assign, so the host gets
// no change notifications while the facet is being built.
SearchFacet::SearchFacet(SearchHost& host) : host_(host) {
    // The progress label's text, in the interface language in effect now.
    state_.searchProgressText = localized("正在搜索");
    // Settings may be absent; the recent searches then start empty.
    if (auto settings = host_.searchSettings()) {
        // Taken as stored, or not at all when the value is not an array of strings.
        if (auto stored = settings->value(kRecentSearchesKey);
            stored && stored->is_array() &&
            std::all_of(stored->begin(), stored->end(), [](const nlohmann::json& entry) { return entry.is_string(); })) {
            // The stored length is not limited here. A list longer than the maximum is cut by
            // recentSearchesAdding at the next submission.
            for (const auto& entry : *stored) state_.recentSearches.push_back(entry.get<std::string>());
        }
    }
}

// An explicit shutdown() beforehand does no harm: it leaves no tasks behind, so this second run
// has nothing to stop or join.
SearchFacet::~SearchFacet() { shutdown(); }

// MARK: Submission and search text

void SearchFacet::submitSearch(const std::string& text, bool isVoiceInput, const std::vector<std::string>& asrAlternatives,
                               bool primaryTranscriptConfirmed, bool transcriptChangedAfterSubmission) {
    // Cancelling comes first, so that nothing the previous search still has queued for the main
    // thread can land in the state being rebuilt below.
    cancelSearchTask();
    restoredSearchNeedsSubmission_ = false;
    // The trimmed form decides whether there is anything to search, and it goes into the recent
    // list and to the task. The field and the submitted text keep the raw input: for " cat " both
    // hold " cat ", while the task searches "cat". Keeping these two identical is what makes
    // isSearchTextStale() false right after a submission.
    const std::string trimmedText = text::trimmed(text);

    if (!trimmedText.empty()) {
        host_.openSearchTab();
        host_.scheduleDocumentSessionSave();
        host_.openSearchPage();
    }

    setGlobalSearchTextValue(text);
    assign(state_.submittedSearchText, text, SearchProperty::submittedSearchText);
    // Scheduled again because the submitted text has changed since the request above, and for
    // blank text this is the first request.
    host_.scheduleDocumentSessionSave();

    if (!trimmedText.empty()) {
        // The entry is recorded before the services are checked, so a search that cannot run still
        // appears among the recent ones.
        assign(state_.recentSearches, recentSearchesAdding(state_.recentSearches, trimmedText),
               SearchProperty::recentSearches);
        storeRecentSearches();
    }

    assign(state_.hasActiveSearch, !trimmedText.empty(), SearchProperty::hasActiveSearch);
    // The old hits and their plan go at once, so they are not shown under the new text while the
    // task is working.
    assign(state_.searchResults, {}, SearchProperty::searchResults);
    assign(state_.searchResultMetadata, {}, SearchProperty::searchResultMetadata);
    assign(state_.executedSearchPlan, std::optional<QueryPlanV1>(), SearchProperty::executedSearchPlan);
    assign(state_.isSearching, state_.hasActiveSearch, SearchProperty::isSearching);
    assign(state_.searchPlanNotice, std::optional<std::string>(), SearchProperty::searchPlanNotice);
    assign(state_.searchFailureNotice, std::optional<std::string>(), SearchProperty::searchFailureNotice);
    assign(state_.searchPlanSuggestion, std::optional<std::string>(), SearchProperty::searchPlanSuggestion);
    pendingCurrentSearchPlan_.reset();
    // Host callbacks and property observers have run since the first cancel. A task started by one
    // of them is stopped here; asking the same task to stop twice has no effect.
    cancelSearchTask();
    // The failure text was cleared above: once, so its observers see one change.
    assign(state_.searchModeNotice, std::optional<std::string>(), SearchProperty::searchModeNotice);
    assign(state_.searchProgressText, localized("正在搜索"), SearchProperty::searchProgressText);

    SearchServices services = host_.searchServices();
    // The pipeline and the store are both required before a thread is started. The model scheduler
    // is not checked here.
    if (!trimmedText.empty() && services.semanticPipeline && services.store) {
        SearchTaskInputs inputs;
        inputs.text = trimmedText;
        // Taken at submission rather than on the task thread, so a delay in starting the thread
        // does not shift the time.
        inputs.submittedAt = std::chrono::system_clock::now();
        inputs.asrAlternatives = asrAlternatives;
        inputs.primaryTranscriptConfirmed = primaryTranscriptConfirmed;
        inputs.transcriptChangedAfterSubmission = transcriptChangedAfterSubmission;
        inputs.source = isVoiceInput ? QueryPlanV1::Source::voice : QueryPlanV1::Source::typed;
        inputs.modelReviewAllowed = true;
        // Inputs and services are captured by value because this function returns while the thread
        // runs. The captured this stays valid for the thread because shutdown(), which the
        // destructor calls, joins it.
        startTask([this, inputs = std::move(inputs), services = std::move(services)](const TaskPointer& task) {
            runSearchTask(task, inputs, services);
        });
        return;
    }

    // Reached for blank text or when the pipeline or store is missing. No task will publish an end
    // to this search, so the flags raised above are lowered here and the filter tags are refreshed
    // directly.
    assign(state_.hasActiveSearch, false, SearchProperty::hasActiveSearch);
    assign(state_.searchResults, {}, SearchProperty::searchResults);
    assign(state_.searchResultMetadata, {}, SearchProperty::searchResultMetadata);
    assign(state_.executedSearchPlan, std::optional<QueryPlanV1>(), SearchProperty::executedSearchPlan);
    assign(state_.isSearching, false, SearchProperty::isSearching);
    assign(state_.searchPlanNotice, std::optional<std::string>(), SearchProperty::searchPlanNotice);
    assign(state_.searchPlanSuggestion, std::optional<std::string>(), SearchProperty::searchPlanSuggestion);
    pendingCurrentSearchPlan_.reset();
    refreshFilterTags();
}

void SearchFacet::assignGlobalSearchText(const std::string& text) {
    // Compared before the assignment overwrites the old value. assign notifies the host even for
    // an equal value, whereas the text observer below runs for a real change.
    const bool changed = state_.globalSearchText != text;
    assign(state_.globalSearchText, text, SearchProperty::globalSearchText);
    // The property's own observer: it runs after every change, whichever view (or none) shows the field.
    if (changed) globalSearchTextDidChange();
}

void SearchFacet::setGlobalSearchTextValue(const std::string& text) {
    // The shell's own change: its observer run only clears the flag.
    suppressNextSearchTextChange_ = state_.globalSearchText != text;
    assignGlobalSearchText(text);
}

// Nothing is searched here, and hasActiveSearch stays as it was. Field and submitted text become
// equal, so the restored query does not count as stale. submitSearch lowers the flag again.
void SearchFacet::restoreSearchQuery(const std::string& query) {
    setGlobalSearchTextValue(query);
    assign(state_.submittedSearchText, query, SearchProperty::submittedSearchText);
    restoredSearchNeedsSubmission_ = true;
}

void SearchFacet::setGlobalSearchText(const std::string& text) {
    // Clearing the text while the search tab is open is handed to the host as closing that tab;
    // the facet changes nothing itself on this path.
    if (text.empty() && host_.isSearchTabOpen()) {
        host_.closeSearchTab();
        return;
    }
    cancelSearchTask();
    // The observer is suppressed because this method does its own clearing, with a different rule
    // for empty text: on the search page the observer would keep the results, while here they go
    // and the page is left.
    setGlobalSearchTextValue(text);
    assign(state_.isSearching, false, SearchProperty::isSearching);
    assign(state_.searchPlanNotice, std::optional<std::string>(), SearchProperty::searchPlanNotice);
    assign(state_.searchFailureNotice, std::optional<std::string>(), SearchProperty::searchFailureNotice);
    assign(state_.searchPlanSuggestion, std::optional<std::string>(), SearchProperty::searchPlanSuggestion);
    pendingCurrentSearchPlan_.reset();
    if (!text.empty() && host_.isSearchPageSelected()) return;  // the shown results stay, marked stale

    assign(state_.submittedSearchText, std::string(), SearchProperty::submittedSearchText);
    assign(state_.hasActiveSearch, false, SearchProperty::hasActiveSearch);
    assign(state_.searchResults, {}, SearchProperty::searchResults);
    assign(state_.searchResultMetadata, {}, SearchProperty::searchResultMetadata);
    assign(state_.executedSearchPlan, std::optional<QueryPlanV1>(), SearchProperty::executedSearchPlan);
    // New text typed away from the search page ends the old search but causes no navigation;
    // leaving the page is for cleared text.
    if (!text.empty()) return;
    if (host_.isSearchPageSelected()) host_.leaveSearchPage();
}

// Unlike setGlobalSearchTextValue this does not raise the suppress flag, so a changed text goes
// through the full observer as a user's edit.
void SearchFacet::assignGlobalSearchTextFromField(const std::string& text) { assignGlobalSearchText(text); }

// The observer has two outcomes. A change announced by setGlobalSearchTextValue just consumes the
// flag, since that caller manages the state itself. Any other change stops the running search and
// drops its prompt and notices, because they belong to the earlier text.
void SearchFacet::globalSearchTextDidChange() {
    if (suppressNextSearchTextChange_) {
        suppressNextSearchTextChange_ = false;
        return;
    }
    cancelSearchTask();
    assign(state_.isSearching, false, SearchProperty::isSearching);
    assign(state_.searchPlanNotice, std::optional<std::string>(), SearchProperty::searchPlanNotice);
    assign(state_.searchFailureNotice, std::optional<std::string>(), SearchProperty::searchFailureNotice);
    assign(state_.searchPlanSuggestion, std::optional<std::string>(), SearchProperty::searchPlanSuggestion);
    pendingCurrentSearchPlan_.reset();
    // On the search page the old results stay visible, even when the field was emptied;
    // isSearchTextStale() then reports the mismatch, and searchPageWasLeft() finishes the clearing
    // if the user leaves without submitting.
    if (host_.isSearchPageSelected()) return;

    assign(state_.submittedSearchText, std::string(), SearchProperty::submittedSearchText);
    assign(state_.hasActiveSearch, false, SearchProperty::hasActiveSearch);
    assign(state_.searchResults, {}, SearchProperty::searchResults);
    assign(state_.searchResultMetadata, {}, SearchProperty::searchResultMetadata);
    assign(state_.executedSearchPlan, std::optional<QueryPlanV1>(), SearchProperty::executedSearchPlan);
    refreshFilterTags();
}

void SearchFacet::searchPageWasLeft() {
    // A search whose text is unedited survives leaving the page. With "invoice" submitted, a field
    // still reading "invoice" returns here, while "invoi" or an empty field ends the search.
    if (!state_.hasActiveSearch || state_.globalSearchText == state_.submittedSearchText) return;
    cancelSearchTask();
    assign(state_.isSearching, false, SearchProperty::isSearching);
    pendingCurrentSearchPlan_.reset();
    assign(state_.submittedSearchText, std::string(), SearchProperty::submittedSearchText);
    assign(state_.hasActiveSearch, false, SearchProperty::hasActiveSearch);
    assign(state_.searchResults, {}, SearchProperty::searchResults);
    assign(state_.searchResultMetadata, {}, SearchProperty::searchResultMetadata);
    assign(state_.executedSearchPlan, std::optional<QueryPlanV1>(), SearchProperty::executedSearchPlan);
    refreshFilterTags();
}

bool SearchFacet::isSearchTextStale() {
    // The comparison is exact and untrimmed: after submitting "cat", the text "cat " counts as
    // stale. Away from the search page the answer is false whatever the texts are.
    return host_.isSearchPageSelected() && state_.globalSearchText != state_.submittedSearchText;
}

bool SearchFacet::searchTextMatchesTranscript(const std::string& text, const std::optional<std::string>& transcript) {
    if (!transcript) return false;
    // Both sides go through the same composing and trimming, so a difference those steps remove
    // does not count as an edit of the transcript. Without a transcript there is no match, not
    // even for empty text.
    return text::trimmed(text::composed(text)) == text::trimmed(text::composed(*transcript));
}

// MARK: Recent searches

std::vector<std::string> SearchFacet::recentSearchesAdding(std::vector<std::string> list, const std::string& entry) {
    // Equal entries are removed before the insertion, so the newest spelling wins and moves to the
    // front: adding "paris" to ["Rome", "Paris"] gives ["paris", "Rome"].
    std::erase_if(list, [&](const std::string& existing) { return text::localizedCaseInsensitiveEqual(existing, entry); });
    list.insert(list.begin(), entry);
    // The cut takes entries from the end, which are the oldest. A full list of 30 grows to 31 with
    // a new entry and loses its last; if the entry replaced a duplicate, the size stays 30 and
    // nothing is cut.
    if (list.size() > kMaximumRecentSearches) list.resize(kMaximumRecentSearches);
    return list;
}

void SearchFacet::storeRecentSearches() {
    auto settings = host_.searchSettings();
    if (!settings) return;
    // Failures are caught here so that submitSearch, which calls this midway, still goes on to
    // start the search.
    try {
        settings->set(kRecentSearchesKey, nlohmann::json(state_.recentSearches));
    } catch (const std::exception& error) {
        // The list stays in memory; the next submission tries again.
        platform::log(platform::LogLevel::error, "Search", std::string("Tessaril: recent searches could not be saved: ") + error.what());
    }
}

void SearchFacet::clearRecentSearches() {
    // The list in memory is emptied first, so the views show it cleared even when removing the
    // stored key fails. A key left behind would be loaded again by the next facet.
    assign(state_.recentSearches, {}, SearchProperty::recentSearches);
    if (auto settings = host_.searchSettings()) {
        try {
            settings->remove(kRecentSearchesKey);
        } catch (const std::exception& error) {
            platform::log(platform::LogLevel::error, "Search", std::string("Tessaril: recent searches could not be cleared: ") + error.what());
        }
    }
}

// MARK: Prompt and choices

void SearchFacet::setSearchPlanPrompt(const std::string& notice, const std::optional<std::string>& suggestion,
                                      const QueryPlanV1& plan) {
    // Just a ready plan may be run later by searchCurrentText(). For any other status the previous
    // plan is dropped as well, so that a new prompt cannot offer to run the plan of an older one.
    if (plan.status == QueryPlanV1::Status::ready) pendingCurrentSearchPlan_ = plan;
    else pendingCurrentSearchPlan_.reset();
    assign(state_.searchPlanSuggestion, suggestion, SearchProperty::searchPlanSuggestion);
    // The notice is assigned last: when its observers run, the suggestion and the pending plan
    // already match it.
    assign(state_.searchPlanNotice, std::optional<std::string>(notice), SearchProperty::searchPlanNotice);
}

// Drops the prompt together with its plan, after which searchCurrentText() does nothing. The
// search text, the results and a running task are left alone.
void SearchFacet::dismissSearchPlanPrompt() {
    assign(state_.searchPlanNotice, std::optional<std::string>(), SearchProperty::searchPlanNotice);
    assign(state_.searchPlanSuggestion, std::optional<std::string>(), SearchProperty::searchPlanSuggestion);
    pendingCurrentSearchPlan_.reset();
}

void SearchFacet::acceptSearchSuggestion() {
    if (!state_.searchPlanSuggestion) return;
    // A copy is needed because the optional it comes from is reset two lines below, before the
    // text is used.
    const std::string suggestion = *state_.searchPlanSuggestion;
    assign(state_.searchPlanNotice, std::optional<std::string>(), SearchProperty::searchPlanNotice);
    assign(state_.searchPlanSuggestion, std::optional<std::string>(), SearchProperty::searchPlanSuggestion);
    pendingCurrentSearchPlan_.reset();
    // From here the suggestion takes the place of the submitted text. In contrast to submitSearch,
    // it is not added to the recent searches, and the results already shown are not cleared by
    // this method.
    setGlobalSearchTextValue(suggestion);
    assign(state_.submittedSearchText, suggestion, SearchProperty::submittedSearchText);
    assign(state_.hasActiveSearch, true, SearchProperty::hasActiveSearch);
    assign(state_.isSearching, true, SearchProperty::isSearching);
    cancelSearchTask();
    assign(state_.searchModeNotice, std::optional<std::string>(), SearchProperty::searchModeNotice);
    assign(state_.searchFailureNotice, std::optional<std::string>(), SearchProperty::searchFailureNotice);
    assign(state_.searchProgressText, localized("正在搜索"), SearchProperty::searchProgressText);

    const std::string trimmedText = text::trimmed(suggestion);
    SearchServices services = host_.searchServices();
    if (!trimmedText.empty() && services.semanticPipeline && services.store) {
        SearchTaskInputs inputs;
        inputs.text = trimmedText;
        inputs.submittedAt = std::chrono::system_clock::now();
        inputs.source = QueryPlanV1::Source::typed;
        // A submission allows model review; an accepted suggestion is passed on without it. The
        // transcript fields keep their defaults, since the suggestion counts as typed text.
        inputs.modelReviewAllowed = false;
        startTask([this, inputs = std::move(inputs), services = std::move(services)](const TaskPointer& task) {
            runSearchTask(task, inputs, services);
        });
        return;
    }
    // Lowers the two flags raised above when the suggestion is blank or the services are missing,
    // because no task will do it.
    assign(state_.hasActiveSearch, false, SearchProperty::hasActiveSearch);
    assign(state_.isSearching, false, SearchProperty::isSearching);
    assign(state_.searchPlanNotice, std::optional<std::string>(), SearchProperty::searchPlanNotice);
    assign(state_.searchPlanSuggestion, std::optional<std::string>(), SearchProperty::searchPlanSuggestion);
    pendingCurrentSearchPlan_.reset();
    refreshFilterTags();
}

void SearchFacet::searchCurrentText() {
    if (!pendingCurrentSearchPlan_) return;
    SearchServices services = host_.searchServices();
    // This check comes before the prompt is touched, so with a service missing the notice and the
    // plan remain and the choice can be made again.
    if (!services.semanticPipeline || !services.store) return;
    // Copied before the member is reset below; the task gets its own copy and never reads the
    // member from its thread.
    const QueryPlanV1 plan = *pendingCurrentSearchPlan_;
    cancelSearchTask();
    assign(state_.searchPlanNotice, std::optional<std::string>(), SearchProperty::searchPlanNotice);
    assign(state_.searchPlanSuggestion, std::optional<std::string>(), SearchProperty::searchPlanSuggestion);
    pendingCurrentSearchPlan_.reset();
    assign(state_.isSearching, true, SearchProperty::isSearching);

    // The stored plan goes straight to executeSearchPlan, without passing through runSearchTask as
    // a submission does.
    startTask([this, plan, services = std::move(services)](const TaskPointer& task) {
        // A session is opened just when the plan has a semantic query and there is a scheduler.
        // Otherwise the ID stays empty, and release() has nothing to end.
        std::optional<std::string> sessionID;
        if (!plan.semanticQuery.empty() && services.modelScheduler)
            sessionID = services.modelScheduler->beginSearchSession();
        auto release = [&] {
            if (sessionID) releaseSearchSession(services.modelScheduler, *sessionID);
        };
        // Success, cancellation and failure all continue to the release() below the handlers, so
        // an opened session is ended in each case. A cancellation publishes nothing, which keeps
        // it from lowering isSearching for a newer search that has already raised it.
        try {
            executeSearchPlan(task, plan, services, sessionID);
            publish(task, [this] {
                // Runs before isSearching falls, so observers of the end of the search find the
                // tags already refreshed.
                refreshFilterTags();
                assign(state_.isSearching, false, SearchProperty::isSearching);
            });
        } catch (const platform::CancellationError&) {
        } catch (...) {
            // The message is built here, inside the handler, because current_exception() is bound
            // to this thread and this handler; the published work runs later on the main thread
            // and receives the finished text.
            const std::string message = L10n::userMessage(std::current_exception());
            publish(task, [this, message] {
                assign(state_.searchFailureNotice, std::optional<std::string>(message), SearchProperty::searchFailureNotice);
                assign(state_.isSearching, false, SearchProperty::isSearching);
            });
        }
        release();
    });
}

// MARK: Result metadata and sessions

std::map<std::string, SearchResultMetadata> SearchFacet::filterSearchResultMetadata(
    const std::map<std::string, SearchResultMetadata>& metadata, const std::set<std::string>& liveIDs) const {
    // An entry must pass both tests. With metadata for a, b and c, live IDs a and b, and b
    // trashed, just a is kept. The trash set matters when the caller's live IDs were gathered
    // before the item was moved.
    std::map<std::string, SearchResultMetadata> kept;
    for (const auto& [itemID, value] : metadata)
        if (liveIDs.contains(itemID) && !trashedSearchItemIDs_.contains(itemID)) kept.emplace(itemID, value);
    return kept;
}

void SearchFacet::releaseSearchSession(const std::shared_ptr<models::ModelScheduler>& scheduler,
                                       const std::string& sessionID) {
    // Ending a session only takes the scheduler's lock and admits the waiters it held back; it never waits
    // for their work, so the caller goes on at once.
    if (scheduler) scheduler->endSearchSession(sessionID);
}

void SearchFacet::addTrashedSearchItemIDs(const std::vector<std::string>& itemIDs) {
    // Being a set, it ignores an ID recorded twice, and one removal is enough to let the item's
    // metadata through again.
    trashedSearchItemIDs_.insert(itemIDs.begin(), itemIDs.end());
}

void SearchFacet::removeTrashedSearchItemIDs(const std::vector<std::string>& itemIDs) {
    for (const auto& id : itemIDs) trashedSearchItemIDs_.erase(id);
}

void SearchFacet::removeResultsOfItems(const std::set<std::string>& itemIDs) {
    // The erasing is done on copies, which are then assigned back, because changing state_ in
    // place would not notify the host.
    auto results = state_.searchResults;
    std::erase_if(results, [&](const SemanticSearchResult& result) { return itemIDs.contains(result.item.id); });
    assign(state_.searchResults, std::move(results), SearchProperty::searchResults);
    auto metadata = state_.searchResultMetadata;
    std::erase_if(metadata, [&](const auto& entry) { return itemIDs.contains(entry.first); });
    assign(state_.searchResultMetadata, std::move(metadata), SearchProperty::searchResultMetadata);
}

// MARK: Tasks

void SearchFacet::cancelSearchTask() {
    // This is a request, not a wait: the thread may work on for a while, but publish() discards
    // what it delivers. Reaching the newest task is enough because the methods here that start a
    // task cancel its predecessor first.
    if (searchTask_) searchTask_->stop.request_stop();
}

void SearchFacet::reapFinishedTasks() {
    std::erase_if(tasks_, [](const TaskPointer& task) {
        // The flag is set by the last statement of the thread's function, so the join below waits
        // just for the thread to exit and does not hold up the main thread for a running search.
        if (!task->finished) return false;
        if (task->thread.joinable()) task->thread.join();
        return true;
    });
}

void SearchFacet::startTask(std::function<void(const TaskPointer&)> body) {
    reapFinishedTasks();
    auto task = std::make_shared<Task>();
    // Older tasks stay in this list after searchTask_ moves on, so that shutdown() can still join
    // cancelled threads that have not ended.
    tasks_.push_back(task);
    searchTask_ = task;
    // The thread holds its own reference to the task, which keeps the stop source and the finished
    // flag alive while the body runs. The handlers are required: an exception leaving a thread's
    // function would terminate the process.
    task->thread = std::thread([task, body = std::move(body)] {
        try {
            body(task);
        } catch (const std::exception& error) {
            platform::log(platform::LogLevel::error, "Search", std::string("Tessaril: search task ended with an error: ") + error.what());
        } catch (...) {
            platform::log(platform::LogLevel::error, "Search", "Tessaril: search task ended with an unknown error");
        }
        // Placed after the handlers so that a failed body is marked as finished too; otherwise the
        // task would never be reaped and would count as running.
        task->finished = true;
    });
}

void SearchFacet::publish(const TaskPointer& task, std::function<void()> work) {
    host_.runOnMainThread([alive = std::weak_ptr<int>(alive_), task, work = std::move(work)] {
        // Both tests run on the main thread, where cancelling also happens, so no cancel can fall
        // between the test and the work. If "dog" is submitted while a result for "cat" is still
        // queued, the "cat" task has been asked to stop and its result is dropped. The expiry test
        // protects the facet pointer that the work captured.
        if (alive.expired() || task->stop.stop_requested()) return;
        work();
    });
}

bool SearchFacet::hasRunningSearchTask() const {
    // A cancelled task counts as running until its body returns; a finished one waiting to be
    // joined does not.
    for (const auto& task : tasks_)
        if (!task->finished) return true;
    return false;
}

void SearchFacet::cancelRunningSearches() {
    // Covers the whole list, not just the newest task, and returns without joining. Results that a
    // listed task has queued but not yet delivered are dropped as well. The published flags, such
    // as isSearching, are not changed.
    for (const auto& task : tasks_) task->stop.request_stop();
}

void SearchFacet::shutdown() {
    // Expires the weak pointers held by queued publications, so work that reaches the main thread
    // later does not touch the facet. The pointer is not created again, which makes a shutdown
    // final: a search started afterwards could publish nothing.
    alive_.reset();
    // All tasks are asked to stop before the first join, so they wind down side by side instead of
    // one after another. The joins are needed because the task bodies use the facet through this.
    for (const auto& task : tasks_) task->stop.request_stop();
    for (const auto& task : tasks_)
        if (task->thread.joinable()) task->thread.join();
    tasks_.clear();
    searchTask_.reset();
}

}  // namespace tessaril::search
