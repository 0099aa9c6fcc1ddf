// The search task (plan context, rule plan, model review in a search session, outcome) and the execution of
// a ready plan against the semantic index. Both run on the task's own thread; every write to the published
// state goes through publish(), which drops it once the task is cancelled.
#include <algorithm>

#include "localization/L10n.hpp"
#include "app/search/SearchFacet.hpp"
#include "app/search/SearchText.hpp"
#include "index/query/QueryPlanBuilder.hpp"
#include "platform/Errors.hpp"

namespace tessaril::search {

namespace {

using Status = QueryPlanV1::Status;
using Review = QueryPlanModelRefinerV1::Review;

std::string localized(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
std::string formatted(std::string_view key, const std::string& argument) {
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), {argument}), {argument});
}

// Turns the plan's ValidationFailure into false; any other exception passes through to the caller.
// The review's error paths ask this before they fall back on the rule plan.
bool isValid(const QueryPlanV1& plan) {
    try {
        plan.validate();
        return true;
    } catch (const QueryPlanV1::ValidationFailure&) {
        return false;
    }
}

// Two plans agree when they would run the same search: same filters, same sort, same semantic
// query. Status and confirmation reasons are not compared.
bool agrees(const QueryPlanV1& a, const QueryPlanV1& b) {
    return a.filters == b.filters && a.sort == b.sort && a.semanticQuery == b.semanticQuery;
}

// Gives the reason of the plan's first open confirmation, as stored in the plan. With an empty
// list, the fallback key is localised instead.
std::string firstReason(const QueryPlanV1& plan, std::string_view fallbackKey) {
    if (!plan.needsConfirmation.empty()) return plan.needsConfirmation.front().reason;
    return localized(fallbackKey);
}

}  // namespace

// Ends a search with a question instead of results. Emptying the results, setting the prompt and
// switching isSearching off sit in one publish, so a cancelled task applies none of them. The
// arguments are captured by value because the closure may run after the task has returned.
void SearchFacet::promptFromTask(const TaskPointer& task, const std::string& notice,
                                 const std::optional<std::string>& suggestion, const QueryPlanV1& currentTextPlan) {
    publish(task, [this, notice, suggestion, currentTextPlan] {
        assign(state_.searchResults, {}, SearchProperty::searchResults);
        setSearchPlanPrompt(notice, suggestion, currentTextPlan);
        assign(state_.isSearching, false, SearchProperty::isSearching);
    });
}

// Runs one search from text to outcome: the context and the rule plan first, then the optional
// model review, then either executeSearchPlan or a prompt. Once a session has begun, each return
// below must call release() first. Cancellation ends the task silently, while other errors go
// through fail().
void SearchFacet::runSearchTask(const TaskPointer& task, SearchTaskInputs inputs, SearchServices services) {
    const std::stop_token stop = task->stop.get_token();
    if (stop.stop_requested()) return;
    const auto scheduler = services.modelScheduler;
    std::optional<std::string> sessionID;
    // Can be called at any exit: without a session it does nothing, and the reset keeps a second
    // call from releasing again. executeSearchPlan may already have ended the same session through
    // its callback, and this id stays set then, so the release has to cope with a session that is
    // over.
    auto release = [&] {
        if (sessionID) releaseSearchSession(scheduler, *sessionID);
        sessionID.reset();
    };
    // The message is built here on the task's thread, and only the finished string travels to the
    // published state. The results on show are left as they are.
    auto fail = [&](const std::exception_ptr& error) {
        const std::string message = L10n::userMessage(error);
        publish(task, [this, message] {
            assign(state_.searchFailureNotice, std::optional<std::string>(message), SearchProperty::searchFailureNotice);
            assign(state_.isSearching, false, SearchProperty::isSearching);
        });
    };
    publish(task, [this] { assign(state_.isSearching, true, SearchProperty::isSearching); });

    // Plan context: every tag; the folders only when the text names a folder.
    QueryPlanBuilderV1::Context context;
    try {
        std::map<std::string, std::string> tagIDsByName;
        // The map is keyed by name, so if two tags share a name the one fetched last gives the id.
        for (const auto& tag : services.store->fetchTagsWithUsage()) tagIDsByName[tag.name] = tag.id;
        // The folder paths are passed as a callback, so the store is read for them only if the
        // builder asks. An error thrown by that read lands in the handlers below, like one from
        // the tag fetch.
        context = QueryPlanBuilderV1::searchContext(
            inputs.text, std::move(tagIDsByName), [&] { return services.store->fetchFolderPathsByName(); },
            inputs.asrAlternatives, inputs.primaryTranscriptConfirmed, inputs.transcriptChangedAfterSubmission,
            inputs.submittedAt);
    } catch (const platform::CancellationError&) {
        return;
    } catch (...) {
        fail(std::current_exception());
        return;
    }

    const QueryPlanV1 rulePlan = QueryPlanBuilderV1::parseRules(inputs.text, inputs.source, context);
    // The plan for the text exactly as it stands, which each prompt carries along. If the rule
    // plan is ready, the two are the same. Otherwise the text is parsed again with the flags set
    // as if the user had confirmed the transcript, and the result tells whether searching by the
    // current text can be offered.
    QueryPlanV1 currentTextPlan = rulePlan;
    if (rulePlan.status != Status::ready) {
        QueryPlanBuilderV1::Context confirmed = context;
        confirmed.transcriptWasEdited = false;
        confirmed.primaryTranscriptConfirmed = true;
        confirmed.transcriptChangedAfterSubmission = false;
        currentTextPlan = QueryPlanBuilderV1::parseRules(inputs.text, inputs.source, confirmed);
    }
    if (stop.stop_requested()) return;

    const bool reviews = QueryPlanModelRefinerV1::shouldReview(rulePlan, false, inputs.modelReviewAllowed);
    // A session is opened for a review or for a ready plan with a semantic query. A ready plan
    // made of filters alone, with no review due, runs without one, and so does any search when
    // there is no scheduler.
    const bool needsSession = reviews || (rulePlan.status == Status::ready && !rulePlan.semanticQuery.empty());
    if (needsSession && scheduler) sessionID = scheduler->beginSearchSession();

    // The review, and the plan the search goes on with.
    std::optional<QueryPlanV1> chosen;
    const bool ruleReady = rulePlan.status == Status::ready;
    const bool currentReady = currentTextPlan.status == Status::ready;
    // Without a refiner the review is skipped even where it was wanted, and the rule plan goes on,
    // ready or not.
    if (reviews && services.queryPlanRefiner) {
        std::optional<Review> review;
        try {
            review = services.queryPlanRefiner->review(inputs.text, inputs.source, context, stop);
        } catch (const platform::CancellationError&) {
            release();
            return;
        } catch (const QueryPlanModelRefinerV1::ReviewError&) {
            // A review that could not be used does not stop a search the rules understood: a ready
            // and valid rule plan is run. Otherwise the user is asked to change the text.
            if (ruleReady && isValid(rulePlan)) {
                chosen = rulePlan;
            } else {
                promptFromTask(task, localized("搜索模型未能可靠解析，请修改或补充搜索条件后重试。"), std::nullopt,
                               currentTextPlan);
                release();
                return;
            }
        } catch (...) {
            if (stop.stop_requested()) {  // the model gave up because the search was cancelled
                release();
                return;
            }
            // Same fallback as for a ReviewError, but with no usable rule plan the error itself is
            // shown as a failure and not as a prompt.
            if (ruleReady && isValid(rulePlan)) {
                chosen = rulePlan;
            } else {
                fail(std::current_exception());
                release();
                return;
            }
        }
        // Also on the way back to the rule plan after an error: a cancelled search goes no further.
        if (stop.stop_requested()) {
            release();
            return;
        }
        if (!chosen) {
            // No review came back, so the rule plan decides. If it is not ready, it ends in the
            // last part of this method, which shows its reason.
            if (!review) {
                chosen = rulePlan;
            } else if (review->kind == Review::Kind::needsConfirmation) {
                // Doubts of the model do not overrule a ready rule plan. Only when the rules were
                // unsure as well is the user asked, and the wording depends on whether the current
                // text could be searched as it is.
                if (ruleReady) {
                    chosen = rulePlan;
                } else {
                    promptFromTask(task,
                                   localized(currentReady ? "搜索条件有歧义，请选择按当前文字搜索或修改内容。"
                                                          : "搜索条件有歧义，请补充或修改后重试。"),
                                   std::nullopt, currentTextPlan);
                    release();
                    return;
                }
            } else if (review->kind == Review::Kind::suggestion) {
                // A suggested correction is put to the user even when the rule plan is ready; the
                // corrected text is not searched without consent.
                promptFromTask(task, formatted("app.searchProposal", review->correctedText), review->correctedText,
                               currentTextPlan);
                release();
                return;
            } else {  // ready(C, P)
                // A ready review without a plan of its own stands for the rule plan, which then
                // agrees with itself in the next test.
                const QueryPlanV1 modelPlan = review->plan.value_or(rulePlan);
                if (ruleReady && agrees(modelPlan, rulePlan)) {
                    chosen = modelPlan;
                } else if (ruleReady && rulePlan.semanticQuery.empty()) {
                    // The rule plan is ready and has only filters and sort, so it wins over a
                    // model plan that reads the text differently. With a semantic query in the
                    // rule plan, the same disagreement goes to the user.
                    chosen = rulePlan;
                } else {
                    const std::string& corrected = review->correctedText;
                    // The model kept the wording and differs only in its reading, so there is no
                    // text to propose. The notice states the disagreement, or the rule plan's own
                    // reason if that plan is not ready.
                    if (corrected == inputs.text) {
                        const std::string notice =
                            ruleReady ? localized("模型对当前文字有不同解释，请确认按当前文字搜索或修改内容。")
                                      : firstReason(rulePlan, "请确认当前搜索文字后继续。");
                        promptFromTask(task, notice, std::nullopt, currentTextPlan);
                    } else {
                        // With a changed text, the notice offers a choice between both texts only
                        // if the current one gives a ready plan; otherwise just the proposal is
                        // shown.
                        promptFromTask(task,
                                       formatted(currentReady ? "app.searchProposalChoice" : "app.searchProposal",
                                                 corrected),
                                       corrected, currentTextPlan);
                    }
                    release();
                    return;
                }
            }
        }
    } else {
        if (stop.stop_requested()) {
            release();
            return;
        }
        chosen = rulePlan;
    }

    // The chosen plan.
    publish(task, [this] { assign(state_.searchProgressText, localized("正在搜索"), SearchProperty::searchProgressText); });
    if (chosen->status == Status::ready) {
        try {
            // False means the search was cancelled on the way, and then neither the filter tags
            // nor isSearching are touched.
            if (executeSearchPlan(task, *chosen, services, sessionID)) {
                publish(task, [this] {
                    refreshFilterTags();
                    assign(state_.isSearching, false, SearchProperty::isSearching);
                });
            }
        } catch (const platform::CancellationError&) {
        } catch (...) {
            fail(std::current_exception());
        }
        release();
        return;
    }

    // Not ready: the results go and the reason is shown (always the rule plan's own).
    const std::string notice = firstReason(rulePlan, "当前版本还无法准确理解这项搜索，请修改条件后重试。");
    // Unlike promptFromTask, this end also clears the metadata and the executed plan, so nothing
    // of an earlier search stays beside the reason shown.
    publish(task, [this, notice, currentTextPlan] {
        assign(state_.searchResults, {}, SearchProperty::searchResults);
        assign(state_.searchResultMetadata, {}, SearchProperty::searchResultMetadata);
        assign(state_.executedSearchPlan, std::optional<QueryPlanV1>(), SearchProperty::executedSearchPlan);
        setSearchPlanPrompt(notice, std::nullopt, currentTextPlan);
        refreshFilterTags();
        assign(state_.isSearching, false, SearchProperty::isSearching);
    });
    release();
}

// Runs the plan, gathers what the result list needs and publishes it in one step. Returns false
// when a stop is seen between the steps. Errors of the pipeline and the store are not caught here
// and reach the handlers in runSearchTask.
bool SearchFacet::executeSearchPlan(const TaskPointer& task, const QueryPlanV1& plan, const SearchServices& services,
                                    const std::optional<std::string>& sessionID) {
    const std::stop_token stop = task->stop.get_token();
    // The keys are kept beside the localised texts so that relocalizeSearchModeNotice can rebuild
    // the notice in another language.
    std::vector<std::string> noticeKeys;
    // This notice needs a semantic query that is more than white space and an embedding model that
    // exists but is not installed. The summary model's notice below does not depend on the query.
    if (!text::trimmed(plan.semanticQuery).empty() && services.embeddingModel &&
        !services.embeddingModel->isInstalled())
        noticeKeys.push_back("仅文字匹配，语义召回未启用");
    if (services.summaryModel && !services.summaryModel->isInstalled()) noticeKeys.push_back("未使用模型核对");
    std::vector<std::string> notices;
    for (const auto& key : noticeKeys) notices.push_back(localized(key));

    const auto scheduler = services.modelScheduler;
    // Handed to the pipeline so that the session can end before the search itself returns. It
    // captures copies, including the session id, and sets the progress text back to plain
    // searching.
    auto afterModelWork = [this, task, scheduler, sessionID] {
        if (scheduler && sessionID) scheduler->endSearchSession(*sessionID);
        publish(task, [this] { assign(state_.searchProgressText, localized("正在搜索"), SearchProperty::searchProgressText); });
    };
    std::vector<SemanticSearchResult> hits =
        services.semanticPipeline->search(plan, kSearchResultLimit, afterModelWork, stop);
    // The pipeline may return normally although a stop was requested, so the token is asked again
    // here and after each store read.
    if (stop.stop_requested()) return false;

    std::vector<std::string> hitIDs;
    hitIDs.reserve(hits.size());
    for (const auto& hit : hits) hitIDs.push_back(hit.item.id);
    std::map<std::string, SearchResultMetadata> metadata;
    if (!hitIDs.empty()) metadata = services.store->fetchSearchResultMetadata(hitIDs);
    if (stop.stop_requested()) return false;

    // Read after the search, so an item deleted while the search ran is missing from this set and
    // drops out of the results below.
    const std::vector<std::string> live = services.store->fetchAllItemIDs();
    std::set<std::string> liveIDs(live.begin(), live.end());
    if (stop.stop_requested()) return false;

    std::string joined;
    // The separator goes in front of each notice but the first: one notice stands alone, two
    // become "A · B".
    for (const auto& notice : notices) joined += (joined.empty() ? "" : " · ") + notice;
    std::optional<std::string> modeNotice = notices.empty() ? std::nullopt : std::optional<std::string>(joined);
    publish(task, [this, hits = std::move(hits), metadata = std::move(metadata), liveIDs = std::move(liveIDs),
                   modeNotice = std::move(modeNotice), noticeKeys = std::move(noticeKeys), plan] {
        // The trash check reads the shell's set here, on the main thread, where the library actions write it.
        std::vector<SemanticSearchResult> visible;
        for (const auto& hit : hits)
            if (liveIDs.contains(hit.item.id) && !trashedSearchItemIDs_.contains(hit.item.id)) visible.push_back(hit);
        assign(state_.searchResults, std::move(visible), SearchProperty::searchResults);
        assign(state_.searchResultMetadata, filterSearchResultMetadata(metadata, liveIDs),
               SearchProperty::searchResultMetadata);
        // The keys and the notice are set in the same closure, so a later change of language finds
        // keys that belong to the notice on show.
        modeNoticeKeys_ = noticeKeys;
        assign(state_.searchModeNotice, modeNotice, SearchProperty::searchModeNotice);
        assign(state_.executedSearchPlan, std::optional<QueryPlanV1>(plan), SearchProperty::executedSearchPlan);
        // New results answer whatever was open before: the old prompt, the old failure and the
        // plan waiting for confirmation go together.
        assign(state_.searchPlanNotice, std::optional<std::string>(), SearchProperty::searchPlanNotice);
        assign(state_.searchFailureNotice, std::optional<std::string>(), SearchProperty::searchFailureNotice);
        pendingCurrentSearchPlan_.reset();
    });
    // True means the results were handed to publish(), which can still drop them if the task is
    // cancelled by then.
    return true;
}

// Builds the notice anew from the stored keys, in the same order and with the same separator as
// executeSearchPlan. With no notice on show or no keys there is nothing to translate.
void SearchFacet::relocalizeSearchModeNotice() {
    if (!state_.searchModeNotice || modeNoticeKeys_.empty()) return;
    std::string joined;
    for (const auto& key : modeNoticeKeys_) joined += (joined.empty() ? "" : " · ") + localized(key);
    assign(state_.searchModeNotice, std::optional<std::string>(joined), SearchProperty::searchModeNotice);
}

}  // namespace tessaril::search
