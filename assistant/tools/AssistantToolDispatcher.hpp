#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "assistant/AIAssistantConnection.hpp"
#include "assistant/tools/AIToolHost.hpp"
#include "assistant/wire/AIJSON.hpp"
#include "vault/Records.hpp"

// The one door through which the sixteen assistant tools of both profiles are carried out: the common
// checks (arguments, waiting for the vault, access, the vault), routing by tool name, the result
// envelope and its error table, the listing, the relay tools and the assistant's side of opening and
// reading documents. Qt-free; everything runs on the host's main thread, store calls off it.
namespace tessaril::assistant {

// The assistant's handle on one reading-aloud run.
struct AIReadingSession {
    std::string id;  // upper-case UUID, the "session_id"
    std::optional<std::string> documentID;
    std::string readerToken;  // the read-aloud controller's request token when the session was made
    bool stopped = false;
};

// The error table of the document tools: code and message of each entry.
struct AIToolError {
    const char* code;
    const char* message;
};
namespace toolErrors {
inline constexpr AIToolError invalidArguments{"invalid_arguments", "Use the declared tool inputSchema."};
inline constexpr AIToolError accessRevoked{"access_disabled", "AI access was disabled before this operation could finish."};
inline constexpr AIToolError vaultNotReady{"vault_not_ready", "Open Tessaril and finish local vault setup first."};
inline constexpr AIToolError unknownTool{"unknown_tool", "Unknown Tessaril tool."};
inline constexpr AIToolError documentUnavailable{
    "document_unavailable", "The requested document is unavailable. List documents again or inspect Tessaril."};
inline constexpr AIToolError invalidTimestamp{"invalid_timestamp",
                                              "Use RFC 3339 timestamps with Z or an explicit timezone offset."};
inline constexpr AIToolError invalidTimeRange{"invalid_time_range", "opened_after must be earlier than opened_before."};
inline constexpr AIToolError documentNotOpen{"document_not_open",
                                             "The requested PDF is not the currently open document. Open it first."};
inline constexpr AIToolError pdfNotReadyOpening{"pdf_not_ready",
                                                "The PDF view did not become ready. Inspect Tessaril before retrying."};
inline constexpr AIToolError documentBusyShortly{"document_busy",
                                                 "Another document operation is in progress. Try again shortly."};
inline constexpr AIToolError documentBusyOpening{
    "document_busy", "The app is opening or reading another document. Inspect status before retrying."};
inline constexpr AIToolError documentBusyNote{"document_busy", "Another document is opening."};
inline constexpr AIToolError readingBusyActive{
    "reading_busy",
    "A reading session is active. Query its status and stop it before changing documents or starting again."};
inline constexpr AIToolError readingBusyResolving{"reading_busy",
                                                  "A reading session started while resolving the document."};
inline constexpr AIToolError vaultNotReadyOpening{"vault_not_ready", "Local vault is not ready."};
inline constexpr AIToolError unsupportedDocument{"unsupported_document",
                                                 "This first version opens and reads PDF documents only."};
inline constexpr AIToolError documentBusyFinish{"document_busy",
                                                "Another document operation is in progress. Try again after it finishes."};
inline constexpr AIToolError voiceNotFound{"voice_not_found", "That voice no longer exists. Query the available voices again."};
inline constexpr AIToolError voiceUnavailableSaved{
    "voice_unavailable", "The saved voice recording is unavailable. Choose an available voice in Tessaril."};
inline constexpr AIToolError voiceUnavailableChanged{
    "voice_unavailable", "The voice changed or became unavailable before it could be selected. Query voices again."};
inline constexpr AIToolError voiceSelectionChanged{
    "voice_selection_changed", "The voice selection changed while processing this request. Query voices again."};
inline constexpr AIToolError readingBusyVoice{
    "reading_busy",
    "Stop the active reading session before switching voice. After switching, start a new session if the user wants "
    "reading to continue."};
inline constexpr AIToolError markdownInterrupted{"open_interrupted", "Markdown opening was interrupted. Inspect Tessaril."};
inline constexpr AIToolError openInterrupted{
    "open_interrupted", "The document could not be opened or navigation changed. Inspect Tessaril before retrying."};
inline constexpr AIToolError navigationChangedBeforeReading{"navigation_interrupted",
                                                            "PDF page navigation changed before reading could start."};
inline constexpr AIToolError activeDocumentChanged{"navigation_interrupted",
                                                   "The active document changed before the operation could finish."};
inline constexpr AIToolError speechModelMissing{
    "speech_model_missing", "Install the local speech model in Tessaril Download Center, then start reading again."};
inline constexpr AIToolError readingBusyStarted{"reading_busy", "Another reading session started. Inspect it first."};
// Page navigation.
inline constexpr AIToolError pageArguments{"invalid_arguments", "Provide document_id and a one-based integer page_number."};
inline constexpr AIToolError pdfNotReadyNavigation{"pdf_not_ready", "Wait until the PDF has finished loading, then try again."};
inline constexpr AIToolError pageOutOfRange{"page_out_of_range", "page_number must be between 1 and page_count, inclusive."};
inline constexpr AIToolError readingBusyNavigate{"reading_busy", "Stop the current reading session before navigating the PDF."};
inline constexpr AIToolError readingBusyNavigating{
    "reading_busy", "Reading started while the PDF was navigating. Inspect its status before continuing."};
inline constexpr AIToolError navigationChangedWaiting{
    "navigation_interrupted", "The document or page navigation changed. No navigation success is claimed."};
inline constexpr AIToolError navigationChangedFinal{"navigation_interrupted",
                                                    "The document or page changed before navigation was confirmed."};
inline constexpr AIToolError navigationTimeout{
    "navigation_timeout", "The PDF view did not confirm the page change. Inspect Tessaril before retrying."};
// Reading status and control.
inline constexpr AIToolError sessionNotFound{"session_not_found",
                                             "That reading session is no longer current. Query status without session_id."};
inline constexpr AIToolError invalidReadingAction{"invalid_reading_action",
                                                  "This action is no longer available. Inspect status and follow actions."};
// Relay tools.
inline constexpr AIToolError relayVaultNotReady{"vault_not_ready", "Open the local vault first."};
inline constexpr AIToolError unsavedEdits{
    "unsaved_edits", "This relay has unsaved human edits. Save them in Tessaril, then read_relay again."};
inline constexpr AIToolError relayBusy{"relay_busy", "Another operation is saving this relay. Read it again shortly."};
inline constexpr AIToolError relayUnavailable{
    "relay_unavailable",
    "The relay could not be read or saved. Inspect Tessaril; preserve unsaved work and read the latest version "
    "before retrying."};
inline constexpr AIToolError relayAccessWithdrawn{
    "access_disabled",
    "Access was disabled. A submitted write may already have completed; reuse its request_id only with identical "
    "parameters."};
}  // namespace toolErrors

AIJSON toolError(const AIToolError& error, AIJSON::Array actions = {});

// The document record of one item: "document_id", "title", "type", "last_opened_at", "imported_at".
AIJSON assistantDocumentRecord(const VaultItem& item);
// A copy of the arguments object (an empty object when it is none) with the replacement keys set.
AIJSON mergingAssistantArguments(const AIJSON& arguments, const AIJSON::Object& replacements);
// The one action that points back to a fresh read of the relay.
AIJSON::Array readRelayActions(const std::string& relayID);

// How long the tools wait for the vault and the detail area, and how often they look.
struct AssistantToolTiming {
    std::chrono::milliseconds vaultWait{10000};
    std::chrono::milliseconds vaultPoll{50};
    std::chrono::milliseconds noteOpenWait{15000};
    std::chrono::milliseconds pdfOpenWait{20000};
    std::chrono::milliseconds openPoll{50};
    std::chrono::milliseconds navigationWait{5000};
    std::chrono::milliseconds navigationPoll{30};
};

class AssistantToolDispatcher final : public AIToolDispatcher,
                                      public std::enable_shared_from_this<AssistantToolDispatcher> {
public:
    using Reply = std::function<void(AIJSON)>;
    using AccessCheck = std::function<bool()>;

    using Timing = AssistantToolTiming;

    explicit AssistantToolDispatcher(AIToolHost& host, Timing timing = Timing());

    // The dispatcher: answers every request exactly once through `reply`, never throws.
    void handleAssistantToolRequest(AIJSON request, AccessCheck isAccessStillEnabled, Reply reply) override;

    // The document operation marker.
    const std::optional<std::string>& aiDocumentOperationID() const { return aiDocumentOperationID_; }
    // Takes the marker; nothing when another operation holds it.
    std::optional<std::string> beginAIDocumentOperation();
    // Clears the marker only when it still holds `operationID`.
    void finishAIDocumentOperation(const std::string& operationID);

    const std::optional<AIReadingSession>& aiReadingSession() const { return aiReadingSession_; }
    const std::set<std::string>& relayBusyIDs() const { return relayBusyIDs_; }

private:
    struct Call;
    void waitForVault(std::shared_ptr<Call> call, std::chrono::system_clock::time_point deadline);
    void route(std::shared_ptr<Call> call);

    void listDocumentsForAssistant(std::shared_ptr<Call> call, std::shared_ptr<VaultStore> store);
    void handleRelayTool(std::shared_ptr<Call> call);
    void openDocumentForAssistant(std::shared_ptr<Call> call, bool startsReading);
    // The PDF road of opening once the start page is known: open, wait for loading, the page count and
    // the page, then answer (or start reading).
    struct PDFOpening;
    void openPDFAtPage(std::shared_ptr<PDFOpening> opening, int startIndex);
    void awaitPDFOpening(std::shared_ptr<PDFOpening> opening);
    void finishPDFOpening(std::shared_ptr<PDFOpening> opening);
    void goToPageForAssistant(std::shared_ptr<Call> call);
    struct PageNavigation;
    void awaitPageNavigation(std::shared_ptr<PageNavigation> navigation);
    // The reading snapshot of the session named, or of the current one (adopting a run the user started).
    AIJSON readingStatusForAssistant(const std::optional<std::string>& sessionID, const std::string& response);
    AIJSON::Array readingActions(const std::string& status, bool current, const AIReadingSession& session) const;
    AIJSON controlReadingForAssistant(const std::string& tool, const AIJSON& arguments);
    // The voice list for `done`, or what was thrown for `failed`.
    void readingVoicesForAssistant(std::shared_ptr<Call> call, std::function<void(AIJSON)> done,
                                   std::function<void(std::exception_ptr)> failed);
    void setReadingVoiceForAssistant(std::shared_ptr<Call> call);

    // Runs `work` off the main thread and hands its result, or what it threw, back on the main thread.
    template <typename Result>
    void inBackground(std::function<Result()> work, std::function<void(Result)> then,
                      std::function<void(std::exception_ptr)> failed);

    AIToolHost& host_;
    Timing timing_;
    std::optional<std::string> aiDocumentOperationID_;
    std::optional<AIReadingSession> aiReadingSession_;
    std::set<std::string> relayBusyIDs_;
};

}  // namespace tessaril::assistant
