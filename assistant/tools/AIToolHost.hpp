#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vault/Records.hpp"

namespace tessaril {
class VaultStore;
}

// What the assistant tool dispatcher needs of the app around it. The shell state implements it (the
// app's assistant facet); tests implement it with a real store and a loop standing in for the main
// thread. Every member is called on the main thread.
namespace tessaril::assistant {

// The note editor as the relay tools see it.
struct AIRelayEditorState {
    std::optional<std::string> activeNoteID;
    bool hasUnsavedChanges = false;
    bool isSaving = false;
    // An input-method composition (preedit) is in progress in the note editor.
    bool isComposing = false;
    // Raised by the note editor on each change the user makes.
    int editorRevision = 0;
};

// What the detail area shows, as the document tools compare it between their looks.
struct AIDetailState {
    std::optional<std::string> activeItemID;
    // The active item's extension is "pdf" (any case).
    bool activeItemIsPDF = false;
    bool hasActiveNote = false;
    std::optional<std::string> fileURL;
    // Known once the PDF view has loaded the document.
    std::optional<int> pdfPageCount;
    // The PDF view tried to load the document and could not.
    bool pdfLoadFailed = false;
    // The page the PDF view reports as shown, and the one whose saving the shell last scheduled.
    std::optional<int> pdfPageIndex;
    std::optional<int> lastPersistedPDFPageIndex;
    std::string openRequestID;
    std::string navigationID;
    bool isOpeningDetailItem = false;
};

// The PDF reader's side of the document tools: the detail area's state, opening an item at a page,
// turning the shown PDF's page, and bringing the window forward.
class AIPDFHost {
public:
    virtual ~AIPDFHost() = default;
    virtual AIDetailState detailState() const = 0;
    // Closes the settings and the assistant sheets and hands the item to the detail area at the page.
    virtual void openItemAtPDFPage(const VaultItem& item, int pageIndex) = 0;
    // Asks the PDF view for the page (never starting speech).
    virtual void navigateToPDFPage(int pageIndex) = 0;
    // Closes the settings and the assistant sheets (before a page turn).
    virtual void closeSettingsAndSheets() = 0;
    // Raises the main window; `byTitleOnly` matches only the window titled "Tessaril".
    virtual void bringAppForward(bool byTitleOnly) = 0;
};

// The shared read-aloud controller as the reading tools see it.
class AIReadingHost {
public:
    enum class State { idle, checkingModel, downloadingModel, modelPaused, preparing, buffering, playing, paused, failed };
    virtual ~AIReadingHost() = default;
    virtual bool isActive() const = 0;
    virtual std::string requestToken() const = 0;
    virtual State state() const = 0;
    // The file being read, and its zero-based page.
    virtual std::optional<std::string> sourceDocumentURL() const = 0;
    virtual std::optional<int> currentPageIndex() const = 0;
    // The recording of the voice the running reading uses.
    virtual std::optional<std::string> activeVoiceRecording() const = 0;
    // Stops reading at once, ending the speech service's session and dropping the reusable one.
    virtual void stopAndDiscardSession() = 0;
    // Stops reading, ending the service's session but keeping the reusable one.
    virtual void stop() = 0;
    // Pauses a playing reading, resumes a paused one.
    virtual void togglePause() = 0;
    // Pauses the media players and starts reading the file at the top of the page, with the reading cues.
    virtual void startPDFReading(const std::string& fileURL, int pageIndex) = 0;
    // Whether the speech model is installed (a table lookup; may block, so called off the main thread).
    virtual bool speechModelInstalled() = 0;
};

class AIToolHost {
public:
    virtual ~AIToolHost() = default;

    // The open vault; null until the vault is open.
    virtual std::shared_ptr<VaultStore> vaultStore() const = 0;
    // True once start-up has settled (tabs restored, or a later start-up step failed).
    virtual bool startupSessionResolved() const = 0;
    // Runs `work` off the main thread (store calls block on the store's executor there).
    virtual void runInBackground(std::function<void()> work) = 0;
    // Queues `work` on the main thread; callable from any thread.
    virtual void postToMain(std::function<void()> work) = 0;
    // Runs `work` on the main thread after `delay` on the monotonic clock.
    virtual void runAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // The machine's IANA time zone name.
    virtual std::string timeZoneIdentifier() const = 0;
    // The interface language code ("en", "zh-Hans", "zh-Hant").
    virtual std::string interfaceLanguage() const = 0;

    // Relay tools.
    virtual AIRelayEditorState relayEditorState() const = 0;
    // After a relay tool read or wrote a relay: the item and its stored text, with the editor revision
    // taken before the store call (the editor may be refreshed only when it still matches and is clean).
    virtual void relayDidChange(const VaultItem& item, const std::string& storedText, int editorRevisionAtStart) = 0;
    // After a relay tool read or wrote a relay: the relay as the store now holds it, to be put in the item
    // list where a full reload would list it (`tiesBefore`: the items of equal stamps listed before it, as
    // fetchListingTiesBefore gives them), and the folder paths.
    virtual void relayItemDidChange(const VaultItem& item, const std::vector<std::string>& tiesBefore,
                                    std::vector<std::string> directoryPaths) = 0;
    // The busy set changed (observers may show it).
    virtual void relayBusyIDsDidChange() {}

    // Document tools.
    virtual bool isOpeningDetailItem() const = 0;
    // Closes the settings and the assistant sheets and hands the note to the detail area; `done(true)`
    // once the note is the active note, `done(false)` when the opening was interrupted or `deadline` passed.
    // The window is not raised here: the tool does that once it has checked access again.
    virtual void openNoteForAssistant(const VaultItem& item, std::chrono::system_clock::time_point deadline,
                                      std::function<void(bool opened)> done) = 0;
    // The saved reading voice changed: the voice manager stops its preview and reloads its list and
    // selection from the vault; `done` runs on the main thread once it has.
    virtual void readingVoiceSelectionDidChange(std::function<void()> done) { done(); }
    // Null until the PDF reader and the read-aloud controller are in place.
    virtual AIPDFHost* pdfHost() { return nullptr; }
    virtual AIReadingHost* readingHost() { return nullptr; }
};

}  // namespace tessaril::assistant
