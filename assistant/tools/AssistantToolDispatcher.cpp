#include "assistant/tools/AssistantToolDispatcher.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "assistant/tools/AssistantTimestamp.hpp"
#include "assistant/wire/AIToolCatalog.hpp"
#include "platform/Clock.hpp"
#include "platform/Uuid.hpp"
#include "vault/VaultStore.hpp"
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

bool isRelayTool(const std::string& tool) {
    return tool == "create_relay" || tool == "list_relays" || tool == "read_relay" || tool == "update_relay" ||
           tool == "update_relay_goal" || tool == "update_relay_requirements";
}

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

AIJSON assistantDocumentRecord(const VaultItem& item) {
    std::string type = item.itemKind == "note" ? std::string("markdown") : item.fileExtension;
    if (item.itemKind != "note") std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return AIJSON::Object{
        {"document_id", item.id},
        {"title", item.name},
        {"type", type},
        {"last_opened_at", item.lastOpenedAt ? AIJSON(static_cast<double>(*item.lastOpenedAt)) : AIJSON(nullptr)},
        {"imported_at", static_cast<double>(item.importedAt)},
    };
}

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
    bool answered = false;

    void answer(AIJSON result) {
        if (answered) return;
        answered = true;
        reply(std::move(result));
    }
    void fail(std::exception_ptr error) { answer(mapThrown(std::move(error))); }
};

AssistantToolDispatcher::AssistantToolDispatcher(AIToolHost& host, Timing timing) : host_(host), timing_(timing) {}

template <typename Result>
void AssistantToolDispatcher::inBackground(std::function<Result()> work, std::function<void(Result)> then,
                                           std::function<void(std::exception_ptr)> failed) {
    std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
    AIToolHost* host = &host_;
    host_.runInBackground([weak, host, work = std::move(work), then = std::move(then), failed = std::move(failed)] {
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
    call->tool = stringMember(request, "tool").value_or("");
    call->arguments = request.isObject() && request.objectValue()->contains("arguments")
                          ? request.value("arguments")
                          : AIJSON(nullptr);
    call->isAccessStillEnabled = std::move(isAccessStillEnabled);
    call->reply = std::move(reply);

    if (!aiToolArgumentsMatchSchema(call->tool, call->arguments)) {
        call->answer(toolError(toolErrors::invalidArguments));
        return;
    }
    waitForVault(call, platform::systemClock().now() + timing_.vaultWait);
}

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
        if (!call->isAccessStillEnabled()) throw AccessRevoked();
        if (!host_.vaultStore()) {
            call->answer(toolError(toolErrors::vaultNotReady));
            return;
        }
        route(call);
    } catch (...) {
        call->fail(std::current_exception());
    }
}

void AssistantToolDispatcher::route(std::shared_ptr<Call> call) {
    const std::string& tool = call->tool;
    if (isRelayTool(tool)) return handleRelayTool(call);
    if (tool == "list_documents") return listDocumentsForAssistant(call, host_.vaultStore());
    if (tool == "open_document") return openDocumentForAssistant(call, false);
    if (tool == "start_reading") return openDocumentForAssistant(call, true);
    if (tool == "go_to_page") return goToPageForAssistant(call);
    if (tool == "get_reading_voices")
        return readingVoicesForAssistant(
            call, [call](AIJSON result) { call->answer(std::move(result)); },
            [call](std::exception_ptr error) { call->fail(error); });
    if (tool == "set_reading_voice") return setReadingVoiceForAssistant(call);
    if (tool == "get_reading_status" || tool == "pause_reading" || tool == "resume_reading" || tool == "stop_reading") {
        // The read-aloud controller and the speech voices are not part of this build of the app yet.
        throw HostUnavailable();
    }
    call->answer(toolError(toolErrors::unknownTool));
}

std::optional<std::string> AssistantToolDispatcher::beginAIDocumentOperation() {
    if (aiDocumentOperationID_) return std::nullopt;
    aiDocumentOperationID_ = platform::randomUUIDUppercase();
    return aiDocumentOperationID_;
}

void AssistantToolDispatcher::finishAIDocumentOperation(const std::string& operationID) {
    if (aiDocumentOperationID_ == operationID) aiDocumentOperationID_.reset();
}

// MARK: list_documents

void AssistantToolDispatcher::listDocumentsForAssistant(std::shared_ptr<Call> call, std::shared_ptr<VaultStore> store) {
    const AIJSON& arguments = call->arguments;
    const AIJSON none(nullptr);
    const auto lower = parseAssistantTimestamp(arguments.isObject() ? arguments.value("opened_after") : none);
    const auto upper = parseAssistantTimestamp(arguments.isObject() ? arguments.value("opened_before") : none);
    if (lower && upper && *lower >= *upper) {
        call->answer(toolError(toolErrors::invalidTimeRange));
        return;
    }
    const auto limit = static_cast<std::int64_t>(numberMember(arguments, "limit").value_or(20));
    const auto offset = static_cast<std::int64_t>(numberMember(arguments, "offset").value_or(0));
    const auto query = stringMember(arguments, "query");
    const std::string type = stringMember(arguments, "type").value_or("pdf");
    const std::string sortBy = stringMember(arguments, "sort_by").value_or("last_opened_at");
    const bool ascending = stringMember(arguments, "order") == "asc";

    const std::string timezone = host_.timeZoneIdentifier();
    inBackground<std::vector<VaultItem>>(
        [=] { return store->findItems(query, type, sortBy, ascending, lower, upper, limit + 1, offset); },
        [call, limit, offset, timezone](std::vector<VaultItem> items) {
            AIJSON::Array documents;
            for (std::size_t i = 0; i < items.size() && static_cast<std::int64_t>(i) < limit; ++i)
                documents.push_back(assistantDocumentRecord(items[i]));
            const bool more = static_cast<std::int64_t>(items.size()) > limit;
            AIJSON::Array actions;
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
    const std::optional<std::string> relayID = stringMember(call->arguments, "relay_id");
    const AIRelayEditorState editor = host_.relayEditorState();
    if (relayID) {
        if (editor.activeNoteID == relayID && (editor.hasUnsavedChanges || editor.isSaving || editor.isComposing)) {
            call->answer(toolError(toolErrors::unsavedEdits, readRelayActions(*relayID)));
            return;
        }
        if (relayBusyIDs_.contains(*relayID)) {
            call->answer(toolError(toolErrors::relayBusy));
            return;
        }
        relayBusyIDs_.insert(*relayID);
        host_.relayBusyIDsDidChange();
    }
    std::weak_ptr<AssistantToolDispatcher> weak = weak_from_this();
    auto release = [weak, relayID] {
        auto self = weak.lock();
        if (!self || !relayID) return;
        self->relayBusyIDs_.erase(*relayID);
        self->host_.relayBusyIDsDidChange();
    };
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
    if (!call->isAccessStillEnabled()) {
        failWith(std::make_exception_ptr(RelayError("access")));
        return;
    }
    const int revisionAtStart = editor.editorRevision;
    const std::string language = host_.interfaceLanguage();

    // The store operation and the reads that bring the views up to date, in one trip off the main thread.
    struct Outcome {
        AIJSON result;
        std::optional<VaultItem> item;
        std::string storedText;
        std::vector<VaultItem> items;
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
            const AIJSON& relay = outcome->result.isObject() ? outcome->result.value("relay") : AIJSON(nullptr);
            if (const std::string* id = relay.isObject() ? relay.value("relay_id").stringValue() : nullptr) {
                outcome->item = store->fetchItem(*id);
                outcome->storedText = store->readNoteText(*id);
            }
            outcome->items = store->fetchAllItems();
            outcome->directoryPaths = store->fetchDirectoryPaths();
            return outcome;
        },
        [this, weak, call, release, revisionAtStart](std::shared_ptr<Outcome> outcome) {
            if (outcome->item) host_.relayDidChange(*outcome->item, outcome->storedText, revisionAtStart);
            host_.itemsDidReload(std::move(outcome->items), std::move(outcome->directoryPaths));
            const bool stillEnabled = call->isAccessStillEnabled();
            release();
            if (!stillEnabled) {
                call->answer(toolError(toolErrors::relayAccessWithdrawn));
                return;
            }
            call->answer(std::move(outcome->result));
        },
        failWith);
}

// MARK: open_document and start_reading

void AssistantToolDispatcher::openDocumentForAssistant(std::shared_ptr<Call> call, bool startsReading) {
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
        AIReadingHost* reading = host_.readingHost();
        if (reading && reading->isActive())
            return finish(toolError(toolErrors::readingBusyActive, {toolAction("get_reading_status")}));

        inBackground<VaultItem>(
            [store, id = *documentID] { return store->fetchItem(id); },
            [this, call, startsReading, finish, store](VaultItem item) {
                try {
                    if (item.itemKind == "note" && !startsReading) {
                        if (!call->isAccessStillEnabled()) throw AccessRevoked();
                        if (host_.isOpeningDetailItem()) return finish(toolError(toolErrors::documentBusyNote));
                        const auto deadline = platform::systemClock().now() + timing_.noteOpenWait;
                        host_.openNoteForAssistant(item, deadline, [call, finish, id = item.id](bool opened) {
                            if (!call->isAccessStillEnabled())
                                return finish(std::nullopt, std::make_exception_ptr(AccessRevoked()));
                            if (!opened) return finish(toolError(toolErrors::markdownInterrupted));
                            finish(AIJSON(AIJSON::Object{
                                {"response", "completed"}, {"document_id", id}, {"actions", AIJSON::Array{}}}));
                        });
                        return;
                    }
                    std::string extension = item.fileExtension;
                    std::transform(extension.begin(), extension.end(), extension.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    if (extension != "pdf")
                        return finish(toolError(toolErrors::unsupportedDocument,
                                                {toolAction("list_documents", {{"type", "pdf"}})}));
                    // Reading needs the read-aloud controller; opening a PDF needs the PDF reader.
                    if (startsReading && !host_.readingHost()) throw HostUnavailable();
                    AIPDFHost* pdf = host_.pdfHost();
                    if (!pdf) return finish(toolError(toolErrors::pdfNotReadyOpening));
                    AIReadingHost* reading = host_.readingHost();
                    if ((reading && reading->isActive()) || host_.isOpeningDetailItem())
                        return finish(toolError(toolErrors::documentBusyOpening, {toolAction("get_reading_status")}));
                    const std::string position = stringMember(call->arguments, "position").value_or("last_saved");
                    auto openAt = [this, call, finish, item](int startIndex) {
                        try {
                            if (!call->isAccessStillEnabled()) throw AccessRevoked();
                            AIReadingHost* reading = host_.readingHost();
                            if (reading && reading->isActive())
                                return finish(toolError(toolErrors::readingBusyResolving, {toolAction("get_reading_status")}));
                            AIPDFHost* pdf = host_.pdfHost();
                            const auto deadline = platform::systemClock().now() + timing_.pdfOpenWait;
                            pdf->openPDF(item, startIndex, deadline,
                                         [call, finish, id = item.id](std::optional<AIPDFHost::Opened> opened,
                                                                      std::optional<std::string> code,
                                                                      std::optional<std::string> message) {
                                             if (!opened)
                                                 return finish(toolErrorResponse(code.value_or("open_interrupted"),
                                                                                 message.value_or("")));
                                             if (!call->isAccessStillEnabled())
                                                 return finish(std::nullopt, std::make_exception_ptr(AccessRevoked()));
                                             const double page = opened->pageIndex + 1;
                                             finish(AIJSON(AIJSON::Object{
                                                 {"response", "completed"},
                                                 {"document_id", id},
                                                 {"page_number", page},
                                                 {"page_count", static_cast<double>(opened->pageCount)},
                                                 {"actions",
                                                  AIJSON::Array{toolAction("go_to_page", {{"document_id", id}, {"page_number", page}}),
                                                                toolAction("start_reading", {{"document_id", id},
                                                                                             {"position", "last_saved"}})}},
                                             }));
                                         });
                        } catch (...) {
                            finish(std::nullopt, std::current_exception());
                        }
                    };
                    if (position == "beginning") return openAt(0);
                    inBackground<int>([store, id = item.id] { return store->fetchPDFReadingPosition(id).value_or(0); },
                                      openAt, [finish](std::exception_ptr error) { finish(std::nullopt, error); });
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
        std::vector<std::optional<std::string>> recordings;
    };
    const std::string defaultName = L10n::localizedString("pdf.speechReading.defaultVoice", host_.interfaceLanguage());
    inBackground<std::shared_ptr<Voices>>(
        [store] {
            auto found = std::make_shared<Voices>();
            found->voices = store->fetchSpeechVoices();
            found->selected = store->fetchSelectedSpeechVoiceID();
            for (const auto& voice : found->voices) {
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
                if (!call->isAccessStillEnabled()) throw AccessRevoked();
                AIReadingHost* reading = host_.readingHost();
                std::optional<std::string> activeRecording;
                if (reading && reading->isActive()) activeRecording = reading->activeVoiceRecording();
                const std::string current = found->selected.empty() ? std::string(speechvoice::builtInVoiceID) : found->selected;
                AIJSON::Array entries;
                AIJSON currentEntry(nullptr), activeID(nullptr);
                for (std::size_t i = 0; i < found->voices.size(); ++i) {
                    const auto& voice = found->voices[i];
                    const bool builtin = voice.id == speechvoice::builtInVoiceID;
                    AIJSON entry(AIJSON::Object{{"voice_id", voice.id},
                                                {"name", builtin && !voice.userNamed ? defaultName : voice.name},
                                                {"selected", voice.id == found->selected},
                                                {"available", found->recordings[i].has_value()},
                                                {"builtin", builtin}});
                    if (activeRecording && found->recordings[i] &&
                        std::filesystem::path(*activeRecording).lexically_normal().string() == *found->recordings[i])
                        activeID = AIJSON(voice.id);
                    if (voice.id == current) currentEntry = entry;
                    entries.push_back(std::move(entry));
                }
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
                if (reading) reading->stopAndDiscardSession();
                inBackground<bool>(
                    [store, wanted] {
                        try {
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
                            host_.readingVoiceSelectionDidChange();
                            if (!call->isAccessStillEnabled()) throw AccessRevoked();
                            readingVoicesForAssistant(call, [finish, wanted, voicesAction](AIJSON list) {
                                if (list.value("current_voice_id") != AIJSON(wanted))
                                    return finish(toolError(toolErrors::voiceSelectionChanged, voicesAction));
                                AIJSON::Object result = *list.objectValue();
                                result["message"] = "The saved reading voice is selected. Reading has not been started.";
                                result["actions"] = voicesAction;
                                finish(AIJSON(std::move(result)));
                            }, [finish](std::exception_ptr error) { finish(std::nullopt, error); });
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

// MARK: go_to_page

void AssistantToolDispatcher::goToPageForAssistant(std::shared_ptr<Call> call) {
    // Page moves go through the PDF reader; without one no PDF is ever the open document.
    if (!host_.pdfHost()) {
        const std::string id = stringMember(call->arguments, "document_id").value_or("");
        call->answer(toolError(toolErrors::documentNotOpen, {toolAction("open_document", {{"document_id", id}})}));
        return;
    }
    throw HostUnavailable();
}

}  // namespace tessaril::assistant
