/*
 * Takes one assistant tool request from raw JSON to a single reply: the arguments are checked
 * against the schema, the call waits a bounded time for the vault, and then one handler takes it
 * over. Store work goes through inBackground, which brings the result back to the main thread,
 * while waits on the PDF window are repeated looks scheduled with runAfter around a shared state
 * object. Opening a document, moving to a page and choosing a voice share one operation marker,
 * and relay calls share a set of busy relay ids, so a handler must give back what it took on its
 * way out. Reading status and control run without waiting and share the one remembered reading
 * session.
 */
#include "assistant/tools/AssistantToolDispatcher.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "assistant/tools/AssistantTimestamp.hpp"
#include "assistant/wire/AIToolCatalog.hpp"
#include "platform/Clock.hpp"
#include "platform/Uuid.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/ListingOrder.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/relay/RelayDocument.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"
#include "localization/L10n.hpp"

#include <filesystem>

namespace tessaril::assistant {
namespace {

// The access re-check failed while a handler ran.
struct AccessRevoked : std::exception {
    const char* what() const noexcept override { return "access revoked"; }
};
// The host has no component for this tool yet (the PDF reader or the read-aloud controller).
struct HostUnavailable : std::exception {
    const char* what() const noexcept override { return "host unavailable"; }
};

// These names go to handleRelayTool, which branches on the same names again in its background work
// and throws RelayError("invalid") for one it does not know. A new relay tool therefore has to be
// added in both places.
bool isRelayTool(const std::string& tool) {
    return tool == "create_relay" || tool == "list_relays" || tool == "read_relay" || tool == "update_relay" ||
           tool == "update_relay_goal" || tool == "update_relay_requirements";
}

// A value of another type gives nothing, just as arguments that are not an object do, so a
// caller's value_or default covers these cases alike. Callers that must tell a wrong type from an
// absent member cannot use this.
std::optional<std::string> stringMember(const AIJSON& object, std::string_view key) {
    if (!object.isObject()) return std::nullopt;
    if (const std::string* text = object.value(key).stringValue()) return *text;
    return std::nullopt;
}

std::optional<double> numberMember(const AIJSON& object, std::string_view key) {
    if (!object.isObject()) return std::nullopt;
    if (const double* number = object.value(key).numberValue()) return *number;
    return std::nullopt;
}

// Rethrowing is how the type behind an exception_ptr is recovered. Two types have their own
// replies; the rest, including HostUnavailable and the "cancelled" runtime errors, end in the last
// branch with a pointer to list_documents. Relay failures do not come through here:
// handleRelayTool has its own mapping.
AIJSON mapThrown(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const InvalidAssistantTimestamp&) {
        return toolError(toolErrors::invalidTimestamp);
    } catch (const AccessRevoked&) {
        return toolError(toolErrors::accessRevoked);
    } catch (...) {
        return toolError(toolErrors::documentUnavailable, {toolAction("list_documents")});
    }
}

}  // namespace

AIJSON toolError(const AIToolError& error, AIJSON::Array actions) {
    return toolErrorResponse(error.code, error.message, std::move(actions));
}

// A note is reported as "markdown" whatever its file extension, and another item by its
// lower-cased extension, so "PDF" becomes "pdf". Times are Unix milliseconds stored as JSON
// numbers; a double holds whole numbers exactly up to 2^53, far above present-day values. An item
// with no last-opened time gets null rather than 0, which would read as a real instant.
AIJSON assistantDocumentRecord(const VaultItem& item) {
    std::string type = item.itemKind == "note" ? std::string("markdown") : unicode_text::lowercased(item.fileExtension);
    return AIJSON::Object{
        {"document_id", item.id},
        {"title", item.name},
        {"type", type},
        {"last_opened_at", item.lastOpenedAt ? AIJSON(static_cast<double>(*item.lastOpenedAt)) : AIJSON(nullptr)},
        {"imported_at", static_cast<double>(item.importedAt)},
    };
}

// The result is an object even when the arguments are null, so a caller may dereference
// objectValue() on it. Replacements win over members of the same name: {"query": "tax", "offset":
// 0} merged with {"offset": 20} keeps the query and moves the offset to 20.
AIJSON mergingAssistantArguments(const AIJSON& arguments, const AIJSON::Object& replacements) {
    AIJSON::Object merged;
    if (const AIJSON::Object* object = arguments.objectValue()) merged = *object;
    for (const auto& [key, value] : replacements) merged[key] = value;
    return merged;
}

AIJSON::Array readRelayActions(const std::string& relayID) { return {toolAction("read_relay", {{"relay_id", relayID}})}; }

// One request in flight: its tool, arguments, access re-check and the reply that must run exactly once.
struct AssistantToolDispatcher::Call {
    std::string tool;
    AIJSON arguments;
    AccessCheck isAccessStillEnabled;
    Reply reply;
    // Set by the first answer and not cleared again; it is what makes a second result for the same
    // call harmless.
    bool answered = false;

    // The flag is set before reply runs, so a reply that leads back into this call cannot answer
    // it twice. Later results are dropped silently, which lets a handler's catch block report a
    // failure without first asking whether an answer already went out.
    void answer(AIJSON result) {
        if (answered) return;
        answered = true;
        reply(std::move(result));
    }
    void fail(std::exception_ptr error) { answer(mapThrown(std::move(error))); }
};

// The dispatcher has to be owned by a shared_ptr. The asynchronous steps start from
// weak_from_this(), and without a shared owner that pointer is empty, so background results would
// be treated as cancelled. The host is held by reference and must outlive the dispatcher.
AssistantToolDispatcher::AssistantToolDispatcher(AIToolHost& host, Timing timing) : host_(host), timing_(timing) {}

// Runs work off the main thread and then calls exactly one of then or failed on the main thread.
// An exception from work is carried across as an exception_ptr, so callers need no try block
// inside it. An exception thrown by then itself is not routed to failed, which is why the longer
// continuations below wrap their bodies in their own try.
template <typename Result>
void AssistantToolDispatcher::inBackground(std::function<Result()> work, std::function<void(Result)> then,
                                           std::function<void(std::exception_ptr)> failed) {
    std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
    // The host is kept as a plain pointer because the background task must still be able to post
    // back after the dispatcher has gone. The host therefore has to outlive the tasks handed to
    // it.
    AIToolHost* host = &host_;
    host_.runInBackground([weak, host, work = std::move(work), then = std::move(then), failed = std::move(failed)] {
        // An optional lets Result be a type without a default constructor, and it stays empty when
        // work throws.
        std::optional<Result> result;
        std::exception_ptr error;
        try {
            result.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        host->postToMain([weak, result = std::move(result), error, then, failed]() mutable {
            // A dispatcher gone meanwhile (teardown) counts as a cancellation.
            if (!weak.lock()) {
                failed(std::make_exception_ptr(std::runtime_error("cancelled")));
                return;
            }
            if (error) failed(error);
            else then(std::move(*result));
        });
    });
}

void AssistantToolDispatcher::handleAssistantToolRequest(AIJSON request, AccessCheck isAccessStillEnabled,
                                                         Reply reply) {
    auto call = std::make_shared<Call>();
    // A missing tool name becomes an empty string and missing arguments become null, so a
    // malformed request still reaches the schema check and gets an ordinary error reply.
    call->tool = stringMember(request, "tool").value_or("");
    call->arguments = request.isObject() && request.objectValue()->contains("arguments")
                          ? request.value("arguments")
                          : AIJSON(nullptr);
    call->isAccessStillEnabled = std::move(isAccessStillEnabled);
    call->reply = std::move(reply);

    // Checked before the vault wait, so a call with bad arguments is answered at once instead of
    // after a delay that could not help it. The handlers below rely on this and read their members
    // without repeating the full check.
    if (!aiToolArgumentsMatchSchema(call->tool, call->arguments)) {
        call->answer(toolError(toolErrors::invalidArguments));
        return;
    }
    // The deadline is a fixed instant worked out once and handed from poll to poll. Working it out
    // again inside waitForVault would push it forward each time, and the wait would not end by
    // itself.
    waitForVault(call, platform::systemClock().now() + timing_.vaultWait);
}

// Looks for the vault and, while it is missing, schedules itself again after vaultPoll. It waits
// only while four things hold: no store, startup not settled, time left and access still on. Once
// startup has settled without a vault, more waiting is pointless, so the call is answered as not
// ready straight away.
void AssistantToolDispatcher::waitForVault(std::shared_ptr<Call> call, std::chrono::system_clock::time_point deadline) {
    try {
        if (!host_.vaultStore() && !host_.startupSessionResolved() && platform::systemClock().now() < deadline &&
            call->isAccessStillEnabled()) {
            std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
            host_.runAfter(timing_.vaultPoll, [weak, call, deadline] {
                if (auto self = weak.lock()) self->waitForVault(call, deadline);
                else call->fail(std::make_exception_ptr(std::runtime_error("cancelled")));
            });
            return;
        }
        // Asked again on the way out of the wait because the loop also ends when access is
        // withdrawn. It comes before the vault test, so a withdrawn access is reported as such and
        // not as a missing vault.
        if (!call->isAccessStillEnabled()) throw AccessRevoked();
        if (!host_.vaultStore()) {
            call->answer(toolError(toolErrors::vaultNotReady));
            return;
        }
        // Routing happens inside the try block so that what a handler throws before its first
        // asynchronous step becomes a reply. A bad timestamp in list_documents and the access
        // check in goToPageForAssistant depend on it. After that step the handler has to catch for
        // itself.
        route(call);
    } catch (...) {
        call->fail(std::current_exception());
    }
}

// Hands the call to one handler, which then has to answer it. Status and control tools are
// answered here from their return value; the others keep the shared Call until their last step.
// The store passed to list_documents is present, since waitForVault tested it just before in the
// same run.
void AssistantToolDispatcher::route(std::shared_ptr<Call> call) {
    const std::string& tool = call->tool;
    if (isRelayTool(tool)) return handleRelayTool(call);
    if (tool == "list_documents") return listDocumentsForAssistant(call, host_.vaultStore());
    if (tool == "open_document") return openDocumentForAssistant(call, false);
    if (tool == "start_reading") return openDocumentForAssistant(call, true);
    if (tool == "go_to_page") return goToPageForAssistant(call);
    if (tool == "get_reading_status")
        return call->answer(readingStatusForAssistant(stringMember(call->arguments, "session_id"), "completed"));
    // The voice list takes its own success and failure callbacks instead of answering the call,
    // because setReadingVoiceForAssistant also uses it and changes the result before replying.
    if (tool == "get_reading_voices")
        return readingVoicesForAssistant(
            call, [call](AIJSON result) { call->answer(std::move(result)); },
            [call](std::exception_ptr error) { call->fail(error); });
    if (tool == "set_reading_voice") return setReadingVoiceForAssistant(call);
    if (tool == "pause_reading" || tool == "resume_reading" || tool == "stop_reading")
        return call->answer(controlReadingForAssistant(tool, call->arguments));
    call->answer(toolError(toolErrors::unknownTool));
}

// Takes the marker shared by opening, page navigation and voice selection. Nothing is returned
// while another operation holds it; otherwise the caller gets an id that it must pass to
// finishAIDocumentOperation on every way out, or later document calls are refused as busy.
std::optional<std::string> AssistantToolDispatcher::beginAIDocumentOperation() {
    if (aiDocumentOperationID_) return std::nullopt;
    aiDocumentOperationID_ = platform::randomUUIDUppercase();
    return aiDocumentOperationID_;
}

void AssistantToolDispatcher::finishAIDocumentOperation(const std::string& operationID) {
    // The marker is cleared only for the id that holds it, so a late or repeated finish from an
    // earlier operation cannot release the marker of a newer one.
    if (aiDocumentOperationID_ == operationID) aiDocumentOperationID_.reset();
}

// MARK: list_documents

void AssistantToolDispatcher::listDocumentsForAssistant(std::shared_ptr<Call> call, std::shared_ptr<VaultStore> store) {
    const AIJSON& arguments = call->arguments;
    const AIJSON none(nullptr);
    // An absent bound stays empty and does not limit the search. A string that is not a valid
    // date-time throws from here, before any background work, and waitForVault turns it into the
    // invalid-timestamp reply.
    const auto lower = parseAssistantTimestamp(arguments.isObject() ? arguments.value("opened_after") : none);
    const auto upper = parseAssistantTimestamp(arguments.isObject() ? arguments.value("opened_before") : none);
    // Equal bounds are refused along with reversed ones. The comparison is between instants and
    // not texts: 08:30 with zone Z and 16:30 with zone +08:00 on the same day are the same
    // millisecond, so that pair is refused too.
    if (lower && upper && *lower >= *upper) {
        call->answer(toolError(toolErrors::invalidTimeRange));
        return;
    }
    const auto limit = static_cast<std::int64_t>(numberMember(arguments, "limit").value_or(20));
    const auto offset = static_cast<std::int64_t>(numberMember(arguments, "offset").value_or(0));
    const auto query = stringMember(arguments, "query");
    const std::string type = stringMember(arguments, "type").value_or("pdf");
    const std::string sortBy = stringMember(arguments, "sort_by").value_or("last_opened_at");
    // Anything but "asc", a missing order included, sorts in descending order; with the default
    // sort field that puts the most recently opened first.
    const bool ascending = stringMember(arguments, "order") == "asc";

    const std::string timezone = host_.timeZoneIdentifier();
    // One row more than the limit is asked for, and that extra row is the only sign that another
    // page exists; no separate count is made. It is left out of the reply.
    inBackground<std::vector<VaultItem>>(
        [=] { return store->findItems(query, type, sortBy, ascending, lower, upper, limit + 1, offset); },
        [call, limit, offset, timezone](std::vector<VaultItem> items) {
            AIJSON::Array documents;
            for (std::size_t i = 0; i < items.size() && static_cast<std::int64_t>(i) < limit; ++i)
                documents.push_back(assistantDocumentRecord(items[i]));
            // With limit 20 and offset 40 the store is asked for 21 rows. If 21 come back, 20 are
            // listed and next_offset is 60; if 20 or fewer come back, next_offset is null and no
            // follow-up is offered.
            const bool more = static_cast<std::int64_t>(items.size()) > limit;
            AIJSON::Array actions;
            // The follow-up repeats the caller's own arguments with just the offset changed, so
            // filters and sort order stay the same from page to page. Dropping them would make the
            // offset count through a different list.
            if (more)
                actions.push_back(toolAction(
                    "list_documents",
                    *mergingAssistantArguments(call->arguments, {{"offset", static_cast<double>(offset + limit)}})
                         .objectValue()));
            call->answer(AIJSON::Object{
                {"response", "completed"},
                {"documents", std::move(documents)},
                {"timestamp_unit", "unix_milliseconds"},
                {"timezone", timezone},
                {"next_offset", more ? AIJSON(static_cast<double>(offset + limit)) : AIJSON(nullptr)},
                {"actions", std::move(actions)},
            });
        },
        [call](std::exception_ptr error) { call->fail(error); });
}

// MARK: relay tools

void AssistantToolDispatcher::handleRelayTool(std::shared_ptr<Call> call) {
    std::shared_ptr<VaultStore> store = host_.vaultStore();
    if (!store) {
        call->answer(toolError(toolErrors::relayVaultNotReady));
        return;
    }
    // Calls that name a relay take part in the busy set; a call without an id, such as one that
    // creates a relay, takes no marker and has nothing to release.
    const std::optional<std::string> relayID = stringMember(call->arguments, "relay_id");
    const AIRelayEditorState editor = host_.relayEditorState();
    if (relayID) {
        // The store does not have what is still in the editor, so a read would return old text and
        // an update would work from it. The call is refused for the open relay while it has
        // unsaved edits, a save in progress or unfinished text composition; other relays are not
        // affected.
        if (editor.activeNoteID == relayID && (editor.hasUnsavedChanges || editor.isSaving || editor.isComposing)) {
            call->answer(toolError(toolErrors::unsavedEdits, readRelayActions(*relayID)));
            return;
        }
        if (relayBusyIDs_.contains(*relayID)) {
            call->answer(toolError(toolErrors::relayBusy));
            return;
        }
        // From here on the relay counts as busy until release runs, and a second call for the same
        // id is refused in the meantime. The host is told on both changes so that what it shows
        // can follow the set.
        relayBusyIDs_.insert(*relayID);
        host_.relayBusyIDsDidChange();
    }
    std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
    // Holds the dispatcher weakly: if it is gone, its busy set went with it and there is nothing
    // to release. Erasing an id that is no longer in the set does nothing.
    auto release = [weak, relayID] {
        auto self = weak.lock();
        if (!self || !relayID) return;
        self->relayBusyIDs_.erase(*relayID);
        self->host_.relayBusyIDsDidChange();
    };
    // Releases the relay first, so that a follow-up sent on receiving the error does not find it
    // busy. A RelayError keeps its own code with "relay_" in front and its localized text;
    // anything else, cancellation included, becomes the general relay-unavailable reply.
    auto failWith = [call, relayID, release](std::exception_ptr error) {
        release();
        try {
            std::rethrow_exception(error);
        } catch (const RelayError& relayError) {
            call->answer(toolErrorResponse("relay_" + relayError.code(), relayError.localizedDescription(),
                                           relayID ? readRelayActions(*relayID) : AIJSON::Array{}));
        } catch (...) {
            call->answer(toolError(toolErrors::relayUnavailable));
        }
    };
    // This check runs after the id was marked busy, so the refusal has to go through failWith;
    // answering directly would leave the relay marked.
    if (!call->isAccessStillEnabled()) {
        failWith(std::make_exception_ptr(RelayError("access")));
        return;
    }
    // The editor revision from before the store work travels to relayDidChange. Reading it when
    // the result arrives would hide edits typed while the store was working.
    const int revisionAtStart = editor.editorRevision;
    const std::string language = host_.interfaceLanguage();

    // The store operation and the reads that bring the views up to date, in one trip off the main thread.
    struct Outcome {
        AIJSON result;
        std::optional<VaultItem> item;
        std::string storedText;
        std::vector<std::string> tiesBefore;
        std::vector<std::string> directoryPaths;
    };
    const std::string tool = call->tool;
    const AIJSON arguments = call->arguments;
    inBackground<std::shared_ptr<Outcome>>(
        [store, tool, arguments, language] {
            auto outcome = std::make_shared<Outcome>();
            if (tool == "create_relay") {
                outcome->result = store->createRelayDocument(arguments, language, platform::systemClock().now());
            } else if (tool == "list_relays") {
                const auto limit = static_cast<int>(numberMember(arguments, "limit").value_or(20));
                const auto offset = static_cast<int>(numberMember(arguments, "offset").value_or(0));
                outcome->result = store->searchRelays(stringMember(arguments, "query"), limit, offset);
            } else if (tool == "read_relay") {
                outcome->result = store->loadRelayDocument(*stringMember(arguments, "relay_id"));
            } else if (tool == "update_relay" || tool == "update_relay_goal" || tool == "update_relay_requirements") {
                outcome->result = store->applyRelayUpdate(arguments, tool);
            } else {
                throw RelayError("invalid");
            }
            // When the result names a single relay, its item, text and list position are read in
            // the same background trip as the operation, so the main thread does no store reads.
            // Without a relay id in the result the item stays empty and the view updates below are
            // skipped.
            const AIJSON& relay = outcome->result.isObject() ? outcome->result.value("relay") : AIJSON(nullptr);
            if (const std::string* id = relay.isObject() ? relay.value("relay_id").stringValue() : nullptr) {
                outcome->item = store->fetchItem(*id);
                outcome->storedText = store->readNoteText(*id);
                outcome->tiesBefore = fetchListingTiesBefore(*store, *id);
                outcome->directoryPaths = store->fetchDirectoryPaths();
            }
            return outcome;
        },
        [this, weak, call, release, revisionAtStart](std::shared_ptr<Outcome> outcome) {
            if (outcome->item) {
                host_.relayDidChange(*outcome->item, outcome->storedText, revisionAtStart);
                // A relay tool writes at most its one relay (and the folders of a new one): the item list takes
                // that item, where a full reload would list it, instead of being read again whole, which on a
                // large vault costs far more than the call. A call without a relay wrote nothing to show.
                host_.relayItemDidChange(*outcome->item, outcome->tiesBefore, std::move(outcome->directoryPaths));
            }
            // Access is asked again once the views show the write.
            const bool stillEnabled = call->isAccessStillEnabled();
            // The busy marker goes before the answer, so the caller's next call for this relay is
            // not refused. When access was withdrawn meanwhile the result is held back, although
            // the write stays in the store and in the views.
            release();
            if (!stillEnabled) call->answer(toolError(toolErrors::relayAccessWithdrawn));
            else call->answer(std::move(outcome->result));
        },
        failWith);
}

// State of one open_document or start_reading call on its way to a PDF page. It is shared by the
// scheduled looks, so it outlives the function that made it, and it records what was asked for so
// that a change made by the user in the meantime can be told apart from progress.
struct AssistantToolDispatcher::PDFOpening {
    // Phases move forward only: loading waits for the item and its file, pageCount for a known
    // number of pages, page for the requested page to be shown. One look may pass through several
    // of them.
    enum class Phase { loading, pageCount, page };
    std::shared_ptr<Call> call;
    std::function<void(std::optional<AIJSON>, std::exception_ptr)> finish;
    VaultItem item;
    bool startsReading = false;
    Phase phase = Phase::loading;
    // One deadline for all three phases together; moving to the next phase does not extend it.
    std::chrono::system_clock::time_point deadline;
    // Identity of the open request this call made. A different value in the window's state means
    // that something else was opened since, even if it is the same document.
    std::string requestID;
    std::string fileURL;
    // Zero-based page asked for, as stored or as chosen by the caller. It may lie outside the
    // document until the page count is known; target then holds the value brought into range.
    int startIndex = 0;
    int pageCount = 0;
    int target = 0;
    std::string navigationID;
};

// MARK: open_document and start_reading

void AssistantToolDispatcher::openDocumentForAssistant(std::shared_ptr<Call> call, bool startsReading) {
    // The marker is taken before anything is looked up, so two open calls cannot interleave while
    // the first waits in the background. It is held until the document is shown or the call fails.
    const auto operationID = beginAIDocumentOperation();
    if (!operationID) {
        call->answer(toolError(toolErrors::documentBusyShortly));
        return;
    }
    std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
    // Every way out releases the marker first.
    auto finish = [weak, operationID, call](std::optional<AIJSON> result, std::exception_ptr error = {}) {
        if (auto self = weak.lock()) self->finishAIDocumentOperation(*operationID);
        if (error) call->fail(error);
        else call->answer(std::move(*result));
    };
    try {
        std::shared_ptr<VaultStore> store = host_.vaultStore();
        const auto documentID = stringMember(call->arguments, "document_id");
        if (!store || !documentID) return finish(toolError(toolErrors::vaultNotReadyOpening));
        // An early refusal that spares the store lookup. Reading may still start during the later
        // background steps, so the same question is asked again in resolveStart, openPDFAtPage and
        // finishPDFOpening.
        AIReadingHost* reading = host_.readingHost();
        if (reading && reading->isActive())
            return finish(toolError(toolErrors::readingBusyActive, {toolAction("get_reading_status")}));

        inBackground<VaultItem>(
            [store, id = *documentID] { return store->fetchItem(id); },
            [this, call, startsReading, finish, store](VaultItem item) {
                try {
                    // Only open_document takes the note path. start_reading on a note falls
                    // through to the extension check below, where anything that is not a PDF is
                    // refused with a pointer to the PDF list.
                    if (item.itemKind == "note" && !startsReading) {
                        if (!call->isAccessStillEnabled()) throw AccessRevoked();
                        if (host_.isOpeningDetailItem()) return finish(toolError(toolErrors::documentBusyNote));
                        const auto deadline = platform::systemClock().now() + timing_.noteOpenWait;
                        std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
                        // Runs once the host has finished trying to open the note, possibly much
                        // later, so access is asked again first. An interrupted opening is an
                        // error reply and not an exception, and finish releases the marker in all
                        // three outcomes.
                        host_.openNoteForAssistant(item, deadline, [weak, call, finish, id = item.id](bool opened) {
                            if (!call->isAccessStillEnabled())
                                return finish(std::nullopt, std::make_exception_ptr(AccessRevoked()));
                            if (!opened) return finish(toolError(toolErrors::markdownInterrupted));
                            // Only the window titled "Tessaril" is raised for a note.
                            if (auto self = weak.lock())
                                if (AIPDFHost* window = self->host_.pdfHost()) window->bringAppForward(true);
                            finish(AIJSON(AIJSON::Object{
                                {"response", "completed"}, {"document_id", id}, {"actions", AIJSON::Array{}}}));
                        });
                        return;
                    }
                    std::string extension = item.fileExtension;
                    // The conversion through unsigned char is needed because std::tolower is
                    // undefined for negative values, which a plain char can hold for bytes outside
                    // ASCII.
                    std::transform(extension.begin(), extension.end(), extension.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    if (extension != "pdf")
                        return finish(toolError(toolErrors::unsupportedDocument,
                                                {toolAction("list_documents", {{"type", "pdf"}})}));
                    // Reading needs the read-aloud controller; opening a PDF needs the PDF reader.
                    AIReadingHost* reading = host_.readingHost();
                    if (startsReading && !reading) throw HostUnavailable();
                    if (!host_.pdfHost()) return finish(toolError(toolErrors::pdfNotReadyOpening));
                    auto opening = std::make_shared<PDFOpening>();
                    opening->call = call;
                    opening->finish = finish;
                    opening->item = item;
                    opening->startsReading = startsReading;
                    std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
                    // After the model check: the busy check and the start page.
                    auto resolveStart = [this, weak, opening, store] {
                        // The reader is asked for again here, since the speech model check may
                        // have taken a background trip and the state seen earlier can be out of
                        // date.
                        AIReadingHost* reading = host_.readingHost();
                        if ((reading && reading->isActive()) || host_.isOpeningDetailItem())
                            return opening->finish(toolError(toolErrors::documentBusyOpening, {toolAction("get_reading_status")}), {});
                        // Without a position the saved page is used, and a document with no saved
                        // page starts at index 0. "beginning" skips the store lookup altogether.
                        const std::string position = stringMember(opening->call->arguments, "position").value_or("last_saved");
                        if (position == "beginning") return openPDFAtPage(opening, 0);
                        inBackground<int>(
                            [store, id = opening->item.id] { return store->fetchPDFReadingPosition(id).value_or(0); },
                            [weak, opening](int saved) {
                                if (auto self = weak.lock()) self->openPDFAtPage(opening, saved);
                            },
                            [opening](std::exception_ptr error) { opening->finish(std::nullopt, error); });
                    };
                    // Opening a PDF needs no speech model, so it goes straight on. For
                    // start_reading the model is checked before the window is touched; if it is
                    // missing, the user's current document stays where it is.
                    if (!startsReading) return resolveStart();
                    inBackground<bool>(
                        [reading] { return reading->speechModelInstalled(); },
                        [opening, resolveStart](bool installed) {
                            if (!installed) return opening->finish(toolError(toolErrors::speechModelMissing), {});
                            resolveStart();
                        },
                        [opening](std::exception_ptr error) { opening->finish(std::nullopt, error); });
                } catch (...) {
                    finish(std::nullopt, std::current_exception());
                }
            },
            [finish](std::exception_ptr error) { finish(std::nullopt, error); });
    } catch (...) {
        finish(std::nullopt, std::current_exception());
    }
}

// MARK: reading voices

void AssistantToolDispatcher::readingVoicesForAssistant(std::shared_ptr<Call> call, std::function<void(AIJSON)> done,
                                                        std::function<void(std::exception_ptr)> failed) {
    std::shared_ptr<VaultStore> store = host_.vaultStore();
    struct Voices {
        std::vector<SpeechVoice> voices;
        std::string selected;
        // Runs parallel to voices by index, so each voice must add exactly one entry; an empty one
        // marks a voice whose recording could not be resolved.
        std::vector<std::optional<std::string>> recordings;
    };
    const std::string defaultName = L10n::localizedString("pdf.speechReading.defaultVoice", host_.interfaceLanguage());
    inBackground<std::shared_ptr<Voices>>(
        [store] {
            auto found = std::make_shared<Voices>();
            found->voices = store->fetchSpeechVoices();
            found->selected = store->fetchSelectedSpeechVoiceID();
            for (const auto& voice : found->voices) {
                // Caught for each voice separately, so one missing recording marks that voice as
                // unavailable instead of failing the whole list.
                try {
                    found->recordings.push_back(store->speechVoiceAudioURL(voice.id).lexically_normal().string());
                } catch (...) {
                    found->recordings.push_back(std::nullopt);
                }
            }
            return found;
        },
        [this, call, done, failed, defaultName](std::shared_ptr<Voices> found) {
            try {
                AIReadingHost* reading = host_.readingHost();
                std::optional<std::string> activeRecording;
                if (reading && reading->isActive()) activeRecording = reading->activeVoiceRecording();
                // An empty stored selection stands for the built-in voice, so the reply names a
                // current voice even when none was ever chosen.
                const std::string current = found->selected.empty() ? std::string(speechvoice::builtInVoiceID) : found->selected;
                AIJSON::Array entries;
                AIJSON currentEntry(nullptr), activeID(nullptr);
                // Access is asked again before each entry and once after the last.
                for (std::size_t i = 0; i < found->voices.size(); ++i) {
                    if (!call->isAccessStillEnabled()) throw AccessRevoked();
                    const auto& voice = found->voices[i];
                    const bool builtin = voice.id == speechvoice::builtInVoiceID;
                    AIJSON entry(AIJSON::Object{{"voice_id", voice.id},
                                                {"name", builtin && !voice.userNamed ? defaultName : voice.name},
                                                {"selected", voice.id == found->selected},
                                                {"available", found->recordings[i].has_value()},
                                                {"builtin", builtin}});
                    // The reader reports a recording path and not a voice id, so the active voice
                    // is found by comparing paths. Both sides are normalized first, which makes
                    // "voices/./a.wav" and "voices/a.wav" equal.
                    if (activeRecording && found->recordings[i] &&
                        std::filesystem::path(*activeRecording).lexically_normal().string() == *found->recordings[i])
                        activeID = AIJSON(voice.id);
                    // Stays null when the selected id is not in the list, for example after that
                    // voice was removed; current_voice_id still reports the stored id.
                    if (voice.id == current) currentEntry = entry;
                    entries.push_back(std::move(entry));
                }
                if (!call->isAccessStillEnabled()) throw AccessRevoked();
                done(AIJSON(AIJSON::Object{{"response", "completed"},
                                           {"current_voice_id", current},
                                           {"current_voice", currentEntry},
                                           {"active_voice_id", activeID},
                                           {"voices", std::move(entries)},
                                           {"actions", AIJSON::Array{}}}));
            } catch (...) {
                failed(std::current_exception());
            }
        },
        failed);
}

void AssistantToolDispatcher::setReadingVoiceForAssistant(std::shared_ptr<Call> call) {
    // Testing the marker here means the begin call just below cannot be refused, since nothing
    // runs in between, and the id may be dereferenced in finish.
    if (aiDocumentOperationID_ || host_.isOpeningDetailItem()) {
        call->answer(toolError(toolErrors::documentBusyFinish));
        return;
    }
    const auto operationID = beginAIDocumentOperation();
    std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
    auto finish = [weak, operationID, call](std::optional<AIJSON> result, std::exception_ptr error = {}) {
        if (auto self = weak.lock()) self->finishAIDocumentOperation(*operationID);
        if (error) call->fail(error);
        else call->answer(std::move(*result));
    };
    const AIJSON::Array voicesAction{toolAction("get_reading_voices")};
    std::shared_ptr<VaultStore> store = host_.vaultStore();
    const std::string wanted = stringMember(call->arguments, "voice_id").value_or("");
    // 0: found and resolvable; 1: no such voice; 2: recording unavailable.
    inBackground<int>(
        [store, wanted] {
            const auto voices = store->fetchSpeechVoices();
            if (std::none_of(voices.begin(), voices.end(), [&](const SpeechVoice& voice) { return voice.id == wanted; }))
                return 1;
            try {
                // Called only to see whether it throws; the path is not needed. This tells an
                // existing voice without a usable recording (2) from one that does not exist (1).
                store->speechVoiceAudioURL(wanted);
            } catch (...) {
                return 2;
            }
            return 0;
        },
        [this, call, finish, store, wanted, voicesAction](int found) {
            try {
                if (found == 1) return finish(toolError(toolErrors::voiceNotFound, voicesAction));
                if (found == 2) return finish(toolError(toolErrors::voiceUnavailableSaved, voicesAction));
                if (!call->isAccessStillEnabled()) throw AccessRevoked();
                AIReadingHost* reading = host_.readingHost();
                if (reading && reading->isActive())
                    return finish(toolError(toolErrors::readingBusyVoice, {toolAction("get_reading_status")}));
                // Only an inactive reader gets this far. Whatever session it still holds is
                // discarded before the new voice is stored, so it cannot be continued after the
                // change. If the selection then fails, the discarded session does not come back.
                if (reading) reading->stopAndDiscardSession();
                inBackground<bool>(
                    [store, wanted] {
                        try {
                            // Resolved a second time, in the same trip as the write, because the
                            // recording may have gone since the first check. A throw here prevents
                            // the selection, so an unusable voice is not stored by this call.
                            store->speechVoiceAudioURL(wanted);
                            store->selectSpeechVoice(wanted);
                            return true;
                        } catch (...) {
                            return false;
                        }
                    },
                    [this, call, finish, wanted, voicesAction](bool selected) {
                        try {
                            if (!selected) return finish(toolError(toolErrors::voiceUnavailableChanged, voicesAction));
                            std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
                            // The app's voice list shows the new selection before the answer says so.
                            host_.readingVoiceSelectionDidChange([weak, call, finish, wanted, voicesAction] {
                                auto self = weak.lock();
                                if (!self)
                                    return finish(std::nullopt, std::make_exception_ptr(std::runtime_error("cancelled")));
                                try {
                                    if (!call->isAccessStillEnabled()) throw AccessRevoked();
                                    self->readingVoicesForAssistant(call, [finish, wanted, voicesAction](AIJSON list) {
                                        // The list is read back from the store after the write. If
                                        // another change got in between, the current voice differs
                                        // from the wanted one, and the call reports that instead
                                        // of claiming success.
                                        if (list.value("current_voice_id") != AIJSON(wanted))
                                            return finish(toolError(toolErrors::voiceSelectionChanged, voicesAction));
                                        // The voice list becomes the reply, with a message and a
                                        // new follow-up action put in. It is copied first because
                                        // the list itself is read through a const pointer.
                                        AIJSON::Object result = *list.objectValue();
                                        result["message"] =
                                            "The saved reading voice is selected. Reading has not been started.";
                                        result["actions"] = voicesAction;
                                        finish(AIJSON(std::move(result)));
                                    }, [finish](std::exception_ptr error) { finish(std::nullopt, error); });
                                } catch (...) {
                                    finish(std::nullopt, std::current_exception());
                                }
                            });
                        } catch (...) {
                            finish(std::nullopt, std::current_exception());
                        }
                    },
                    [finish](std::exception_ptr error) { finish(std::nullopt, error); });
            } catch (...) {
                finish(std::nullopt, std::current_exception());
            }
        },
        [finish](std::exception_ptr error) { finish(std::nullopt, error); });
}

// MARK: the PDF road of opening

void AssistantToolDispatcher::openPDFAtPage(std::shared_ptr<PDFOpening> opening, int startIndex) {
    try {
        // Last access check before anything visible happens: after it, sheets are closed, the
        // window comes forward and the document changes.
        if (!opening->call->isAccessStillEnabled()) throw AccessRevoked();
        AIReadingHost* reading = host_.readingHost();
        if (reading && reading->isActive())
            return opening->finish(toolError(toolErrors::readingBusyResolving, {toolAction("get_reading_status")}), {});
        AIPDFHost* pdf = host_.pdfHost();
        pdf->closeSettingsAndSheets();
        pdf->bringAppForward(false);
        pdf->openItemAtPDFPage(opening->item, startIndex);
        // Read straight after the open call, so it belongs to the request just made. Later looks
        // compare against it to notice that another opening took over.
        opening->requestID = pdf->detailState().openRequestID;
        opening->startIndex = startIndex;
        opening->deadline = platform::systemClock().now() + timing_.pdfOpenWait;
        awaitPDFOpening(opening);
    } catch (...) {
        opening->finish(std::nullopt, std::current_exception());
    }
}

// One look at the window's state. It advances through as many phases as the state allows, and
// where the state is not there yet it schedules another look and returns. A look that finds the
// window busy with something else ends the call; it does not try to take the window back.
void AssistantToolDispatcher::awaitPDFOpening(std::shared_ptr<PDFOpening> opening) {
    using Phase = PDFOpening::Phase;
    try {
        AIPDFHost* pdf = host_.pdfHost();
        const std::string& id = opening->item.id;
        // Schedules the next look. If the dispatcher is gone by then, the call is still answered,
        // as cancelled, through finish.
        const auto look = [this, opening] {
            std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
            host_.runAfter(timing_.openPoll, [weak, opening] {
                if (auto self = weak.lock()) self->awaitPDFOpening(opening);
                else opening->finish(std::nullopt, std::make_exception_ptr(std::runtime_error("cancelled")));
            });
        };
        const bool beforeDeadline = platform::systemClock().now() < opening->deadline;
        AIDetailState detail = pdf->detailState();
        if (opening->phase == Phase::loading) {
            // Waiting goes on only while our own request is still loading and time is left. When
            // the wait ends for another reason, the next test sorts success from interruption: a
            // deadline that passes while loading counts as interrupted.
            if (detail.isOpeningDetailItem && detail.openRequestID == opening->requestID && beforeDeadline) return look();
            if (detail.openRequestID != opening->requestID || detail.isOpeningDetailItem || detail.activeItemID != id ||
                !detail.fileURL)
                return opening->finish(toolError(toolErrors::openInterrupted), {});
            opening->fileURL = *detail.fileURL;
            opening->phase = Phase::pageCount;
        }
        if (opening->phase == Phase::pageCount) {
            if (!detail.pdfPageCount && detail.activeItemID == id && beforeDeadline) return look();
            if (!detail.pdfPageCount || *detail.pdfPageCount < 1 || detail.activeItemID != id ||
                detail.openRequestID != opening->requestID)
                return opening->finish(toolError(toolErrors::pdfNotReadyOpening), {});
            opening->pageCount = *detail.pdfPageCount;
            // Brings the start page into range now that the length is known. A saved index of 41
            // in a 30-page file gives min(29, 41) = 29, the last page, and a negative index gives
            // 0. The count is at least 1 here, so the target cannot drop below 0.
            opening->target = std::min(opening->pageCount - 1, std::max(opening->startIndex, 0));
            // If the page is already shown, no navigation is started, and so there is none to wait
            // for.
            if (detail.pdfPageIndex == opening->target) return finishPDFOpening(opening);
            pdf->navigateToPDFPage(opening->target);
            // The state is read again after navigating, because the copy from before still has the
            // old navigation id. Keeping that one would make our own navigation look like someone
            // else's.
            detail = pdf->detailState();
            opening->navigationID = detail.navigationID;
            opening->phase = Phase::page;
        }
        if (detail.pdfPageIndex != opening->target && detail.navigationID == opening->navigationID &&
            detail.activeItemID == id && beforeDeadline)
            return look();
        // The page has to be right and the navigation has to be ours. If the user moved on
        // meanwhile, the id differs and the call fails, even if they landed on the same page. A
        // page reached just as time ran out still counts as success.
        if (detail.pdfPageIndex != opening->target || detail.navigationID != opening->navigationID)
            return opening->finish(toolError(toolErrors::navigationChangedBeforeReading), {});
        finishPDFOpening(opening);
    } catch (...) {
        opening->finish(std::nullopt, std::current_exception());
    }
}

void AssistantToolDispatcher::finishPDFOpening(std::shared_ptr<PDFOpening> opening) {
    // A throw from here is caught in awaitPDFOpening, which passes it to finish, so the marker is
    // released.
    if (!opening->call->isAccessStillEnabled()) throw AccessRevoked();
    AIPDFHost* pdf = host_.pdfHost();
    const std::string& id = opening->item.id;
    const AIDetailState detail = pdf->detailState();
    // All three must match: the same item, the same open request and the same file. The phases
    // test them at different moments; here they are tested together on one snapshot, just before
    // the answer or the start of reading.
    if (detail.activeItemID != id || detail.openRequestID != opening->requestID || detail.fileURL != opening->fileURL)
        return opening->finish(toolError(toolErrors::activeDocumentChanged), {});
    pdf->bringAppForward(false);
    if (!opening->startsReading) {
        // Page numbers in replies count from 1 while the window counts from 0, so target 29 is
        // reported as page 30.
        const double page = opening->target + 1;
        return opening->finish(
            AIJSON(AIJSON::Object{
                {"response", "completed"},
                {"document_id", id},
                {"page_number", page},
                {"page_count", static_cast<double>(opening->pageCount)},
                {"actions", AIJSON::Array{toolAction("go_to_page", {{"document_id", id}, {"page_number", page}}),
                                          toolAction("start_reading", {{"document_id", id}, {"position", "last_saved"}})}},
            }),
            {});
    }
    // From the last check to the answer nothing waits: the answer describes the run just started.
    AIReadingHost* reading = host_.readingHost();
    if (reading->isActive())
        return opening->finish(toolError(toolErrors::readingBusyStarted, {toolAction("get_reading_status")}), {});
    // Reading has to start before the token is taken on the next line. The token ties the session
    // to this run; one read earlier would belong to the previous run, and the new session would at
    // once look replaced.
    reading->startPDFReading(opening->fileURL, opening->target);
    aiReadingSession_ = AIReadingSession{platform::randomUUIDUppercase(), id, reading->requestToken(), false};
    opening->finish(readingStatusForAssistant(aiReadingSession_->id, "accepted"), {});
}

// MARK: go_to_page

struct AssistantToolDispatcher::PageNavigation {
    std::shared_ptr<Call> call;
    std::function<void(std::optional<AIJSON>, std::exception_ptr)> finish;
    std::string documentID;
    int target = 0;
    int pageCount = 0;
    std::string requestID;
    std::string fileURL;
    std::string navigationID;
    std::chrono::system_clock::time_point deadline;
};

// All refusals come before the marker is taken, so they can answer the call directly without
// releasing anything. Unlike open_document this does not load a document: the named PDF must
// already be the one shown.
void AssistantToolDispatcher::goToPageForAssistant(std::shared_ptr<Call> call) {
    if (aiDocumentOperationID_ || host_.isOpeningDetailItem()) return call->answer(toolError(toolErrors::documentBusyFinish));
    const auto documentID = stringMember(call->arguments, "document_id");
    const auto pageNumber = numberMember(call->arguments, "page_number");
    if (!documentID || !pageNumber) return call->answer(toolError(toolErrors::pageArguments));
    AIPDFHost* pdf = host_.pdfHost();
    // Without a PDF window an empty state is used, and the next test then refuses the call as for
    // a document that is not open.
    const AIDetailState detail = pdf ? pdf->detailState() : AIDetailState{};
    if (detail.activeItemID != documentID || !detail.activeItemIsPDF || detail.hasActiveNote || !detail.fileURL)
        return call->answer(
            toolError(toolErrors::documentNotOpen, {toolAction("open_document", {{"document_id", *documentID}})}));
    if (!detail.pdfPageCount || *detail.pdfPageCount < 1) return call->answer(toolError(toolErrors::pdfNotReadyNavigation));
    const int pageCount = *detail.pdfPageCount;
    // The range is tested on the double, before the conversion to int, because converting a value
    // that int cannot hold is undefined. In a 12-page file 0 and 13 are refused, and the reply
    // carries page_count so that the caller can choose a valid page.
    if (*pageNumber < 1 || *pageNumber > pageCount) {
        AIJSON::Object result = *toolError(toolErrors::pageOutOfRange).objectValue();
        result["document_id"] = *documentID;
        result["page_count"] = static_cast<double>(pageCount);
        return call->answer(AIJSON(std::move(result)));
    }
    AIReadingHost* reading = host_.readingHost();
    if (reading && reading->isActive())
        return call->answer(toolError(toolErrors::readingBusyNavigate, {toolAction("get_reading_status")}));
    // Outside the try block below on purpose of order: the marker is not taken yet, and
    // waitForVault catches the throw and answers the call.
    if (!call->isAccessStillEnabled()) throw AccessRevoked();

    const auto operationID = beginAIDocumentOperation();
    std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
    auto navigation = std::make_shared<PageNavigation>();
    navigation->call = call;
    navigation->finish = [weak, operationID, call](std::optional<AIJSON> result, std::exception_ptr error) {
        if (auto self = weak.lock()) self->finishAIDocumentOperation(*operationID);
        if (error) call->fail(error);
        else call->answer(std::move(*result));
    };
    navigation->documentID = *documentID;
    // From the caller's count, which starts at 1, to the window's, which starts at 0: page 3
    // becomes target 2.
    navigation->target = static_cast<int>(*pageNumber) - 1;
    navigation->pageCount = pageCount;
    navigation->requestID = detail.openRequestID;
    navigation->fileURL = *detail.fileURL;
    try {
        pdf->closeSettingsAndSheets();
        pdf->bringAppForward(false);
        pdf->navigateToPDFPage(navigation->target);
        navigation->navigationID = pdf->detailState().navigationID;
        navigation->deadline = platform::systemClock().now() + timing_.navigationWait;
        awaitPageNavigation(navigation);
    } catch (...) {
        navigation->finish(std::nullopt, std::current_exception());
    }
}

// Looks again until the window shows the page and has also recorded it as the last persisted one,
// then stores the position and answers. Access is asked anew in each look, so withdrawing it ends
// the wait early.
void AssistantToolDispatcher::awaitPageNavigation(std::shared_ptr<PageNavigation> navigation) {
    try {
        if (!navigation->call->isAccessStillEnabled()) throw AccessRevoked();
        AIPDFHost* pdf = host_.pdfHost();
        const AIDetailState detail = pdf->detailState();
        const auto stillCurrent = [navigation](const AIDetailState& now) {
            // The navigation id is part of the comparison, so a page turn by the user during the
            // wait ends the call instead of being mistaken for the one asked for.
            return now.activeItemID == navigation->documentID && now.fileURL == navigation->fileURL &&
                   now.openRequestID == navigation->requestID && now.navigationID == navigation->navigationID;
        };
        if (!stillCurrent(detail) || detail.isOpeningDetailItem)
            return navigation->finish(toolError(toolErrors::navigationChangedWaiting), {});
        AIReadingHost* reading = host_.readingHost();
        if (reading && reading->isActive())
            return navigation->finish(toolError(toolErrors::readingBusyNavigating, {toolAction("get_reading_status")}), {});
        if (detail.pdfPageIndex != navigation->target || detail.lastPersistedPDFPageIndex != navigation->target) {
            // Time is tested only while the page is not there yet, so a navigation that completes
            // late but is seen complete still succeeds.
            if (platform::systemClock().now() >= navigation->deadline)
                return navigation->finish(toolError(toolErrors::navigationTimeout), {});
            std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
            host_.runAfter(timing_.navigationPoll, [weak, navigation] {
                if (auto self = weak.lock()) self->awaitPageNavigation(navigation);
                else navigation->finish(std::nullopt, std::make_exception_ptr(std::runtime_error("cancelled")));
            });
            return;
        }
        std::shared_ptr<VaultStore> store = host_.vaultStore();
        // Runs after the store write, during which the window may have changed, so access,
        // identity and page are all checked again on a fresh state before success is reported.
        const auto answer = [this, navigation, stillCurrent] {
            try {
                if (!navigation->call->isAccessStillEnabled()) throw AccessRevoked();
                const AIDetailState now = host_.pdfHost()->detailState();
                if (!stillCurrent(now) || now.pdfPageIndex != navigation->target)
                    return navigation->finish(toolError(toolErrors::navigationChangedFinal), {});
                const std::string& id = navigation->documentID;
                const double page = navigation->target + 1;
                navigation->finish(
                    AIJSON(AIJSON::Object{
                        {"response", "completed"},
                        {"document_id", id},
                        {"page_number", page},
                        {"page_count", static_cast<double>(navigation->pageCount)},
                        {"actions", AIJSON::Array{toolAction("start_reading", {{"document_id", id}, {"position", "last_saved"}})}},
                    }),
                    {});
            } catch (...) {
                navigation->finish(std::nullopt, std::current_exception());
            }
        };
        // With no store there is no position to save, and the navigation itself is still reported
        // as completed.
        if (!store) return answer();
        // The position is written before the answer because the reply offers start_reading at
        // "last_saved", which reads the position from the store. An answer sent earlier could let
        // that follow-up start from the old page.
        inBackground<bool>(
            [store, id = navigation->documentID, target = navigation->target] {
                store->savePDFReadingPosition(id, target);
                return true;
            },
            [answer](bool) { answer(); }, [navigation](std::exception_ptr error) { navigation->finish(std::nullopt, error); });
    } catch (...) {
        navigation->finish(std::nullopt, std::current_exception());
    }
}

// MARK: reading status and control

namespace {

// Reduces the reader's states to the words the tools use. The four states before playback all
// become "preparing", and a paused model download counts as "failed", not "paused", so
// resume_reading is not offered for it.
std::string statusWord(AIReadingHost::State state) {
    using State = AIReadingHost::State;
    switch (state) {
    case State::idle: return "finished";
    case State::checkingModel:
    case State::downloadingModel:
    case State::preparing:
    case State::buffering: return "preparing";
    case State::modelPaused:
    case State::failed: return "failed";
    case State::playing: return "playing";
    case State::paused: return "paused";
    }
    // Reached only by a value outside the enumerators listed above. Having no default branch lets
    // a compiler warn when a new state is not handled.
    return "failed";
}

// Normalization works on the text alone: it removes "." and ".." parts but does not follow
// symbolic links. A missing path gives an empty string.
std::string normalizedPath(const std::optional<std::string>& path) {
    return path ? std::filesystem::path(*path).lexically_normal().string() : std::string();
}

}  // namespace

// Lists what may be called next, and controlReadingForAssistant uses the same list to decide what
// is allowed. A change here changes which controls are accepted, not just which are suggested.
AIJSON::Array AssistantToolDispatcher::readingActions(const std::string& status, bool current,
                                                      const AIReadingSession& session) const {
    const AIJSON::Object sessionArguments{{"session_id", session.id}};
    AIJSON::Array actions;
    if (status == "preparing" || status == "playing" || status == "paused") {
        if (status == "playing") actions.push_back(toolAction("pause_reading", sessionArguments));
        if (status == "paused") actions.push_back(toolAction("resume_reading", sessionArguments));
        actions.push_back(toolAction("stop_reading", sessionArguments));
        actions.push_back(toolAction("get_reading_status", sessionArguments,
                                     status == "preparing" ? std::optional<std::int64_t>(2000) : std::nullopt));
        return actions;
    }
    // Here the status is none of the running ones. If the reader is nevertheless active on this
    // session, stopping it is the way out; otherwise a restart is offered when the document is
    // known. A replaced session gets no restart, since another run has the reader.
    if (current) actions.push_back(toolAction("stop_reading", sessionArguments));
    else if (session.documentID && status != "replaced")
        actions.push_back(toolAction("start_reading", {{"document_id", *session.documentID}, {"position", "last_saved"}}));
    // Carries no session id, so the follow-up asks about whatever the reader is doing now instead
    // of being tied to this session.
    actions.push_back(toolAction("get_reading_status"));
    return actions;
}

AIJSON AssistantToolDispatcher::readingStatusForAssistant(const std::optional<std::string>& sessionID,
                                                          const std::string& response) {
    AIReadingHost* reading = host_.readingHost();
    const bool active = reading && reading->isActive();
    const std::string token = reading ? reading->requestToken() : std::string();
    if (sessionID) {
        // Only the latest session is remembered, so an id from an earlier one is answered as not
        // found.
        if (!aiReadingSession_ || aiReadingSession_->id != *sessionID)
            return toolError(toolErrors::sessionNotFound, {toolAction("get_reading_status")});
    } else if (active && (!aiReadingSession_ || aiReadingSession_->readerToken != token)) {
        // A run the assistant did not start: adopt it, with the shown document when it is the one read.
        AIReadingSession adopted{platform::randomUUIDUppercase(), std::nullopt, token, false};
        if (AIPDFHost* pdf = host_.pdfHost()) {
            const AIDetailState detail = pdf->detailState();
            // The document is attached only if the file being read is the one shown in the window.
            // Otherwise the session stays without a document id, and neither the reply nor a
            // restart action names one.
            if (normalizedPath(reading->sourceDocumentURL()) == normalizedPath(detail.fileURL))
                adopted.documentID = detail.activeItemID;
        }
        aiReadingSession_ = adopted;
    }
    if (!aiReadingSession_)
        return AIJSON(AIJSON::Object{
            {"response", "completed"}, {"status", "idle"}, {"actions", AIJSON::Array{toolAction("list_documents")}}});
    const AIReadingSession& session = *aiReadingSession_;
    // A session counts as replaced only when the reader is active with another token. An inactive
    // reader leaves the last session current, so its outcome can still be asked for.
    const bool current = !active || token == session.readerToken;
    // The order matters: a replaced session must not show the state of someone else's run, and a
    // stopped one must say "stopped" where the reader's idle state would read "finished".
    const std::string status =
        !current ? "replaced" : session.stopped ? "stopped" : statusWord(reading ? reading->state() : AIReadingHost::State::idle);
    AIJSON::Object snapshot{{"response", response},
                            {"status", status},
                            {"session_id", session.id},
                            {"actions", readingActions(status, active && token == session.readerToken, session)}};
    if (session.documentID) snapshot["document_id"] = *session.documentID;
    // Left out for a replaced session, because the reader's page then belongs to the other run.
    // The index counts from 0 and the reply from 1, so index 4 is page 5.
    if (reading && status != "replaced")
        if (const auto page = reading->currentPageIndex()) snapshot["page_number"] = static_cast<double>(*page + 1);
    if (status == "failed")
        snapshot["message"] = "Local speech preparation or playback failed. Inspect Tessaril for details before restarting.";
    return AIJSON(std::move(snapshot));
}

AIJSON AssistantToolDispatcher::controlReadingForAssistant(const std::string& tool, const AIJSON& arguments) {
    const auto sessionID = stringMember(arguments, "session_id");
    // Taken before acting, to learn which actions are open right now. Without a session id this
    // can also adopt a run the assistant did not start, which makes that run controllable from
    // here.
    const AIJSON snapshot = readingStatusForAssistant(sessionID, "completed");
    AIReadingHost* reading = host_.readingHost();
    bool offered = false;
    // An error snapshot is treated as offering nothing. In the others the requested tool must be
    // among the actions, so pause_reading passes only while playing and resume_reading only while
    // paused.
    if (const AIJSON::Array* actions = snapshot.value("response") != AIJSON("error") ? snapshot.value("actions").arrayValue() : nullptr)
        offered = std::any_of(actions->begin(), actions->end(),
                              [&](const AIJSON& action) { return action.value("tool") == AIJSON(tool); });
    // The token is compared once more because the action list alone does not prove that the
    // session still belongs to the reader's present run.
    if (!offered || !reading || !aiReadingSession_ || aiReadingSession_->readerToken != reading->requestToken())
        return toolError(toolErrors::invalidReadingAction, {toolAction("get_reading_status")});
    if (tool == "stop_reading") {
        // Marks the stop as asked for, so the status returned below is "stopped" and not the
        // "finished" that an idle reader gives.
        aiReadingSession_->stopped = true;
        reading->stop();
    } else {
        // One toggle serves both pause and resume. The direction is right because the check above
        // let pause through only while playing and resume only while paused; without it a repeated
        // pause would start playback again.
        reading->togglePause();
    }
    // A new snapshot, since the one taken before the action has the old status and the old list of
    // actions.
    return readingStatusForAssistant(sessionID, "completed");
}

}  // namespace tessaril::assistant
