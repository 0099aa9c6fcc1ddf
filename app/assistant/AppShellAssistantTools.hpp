#pragma once

#include <functional>
#include <memory>

#include "assistant/tools/AIToolHost.hpp"
#include "assistant/tools/AssistantToolDispatcher.hpp"
#include "vault/organisation/OrganisationRecords.hpp"

namespace tessaril {
class AppShellState;
class SpeechVoiceManager;

// The assistant facet of the shell state: carries out the assistant tools on the shell through the
// dispatcher in assistant/tools. One instance per shell, made by the entry point; the assistant
// connections hold its dispatcher weakly. Main thread only.
class AppShellAssistantTools final : public assistant::AIToolHost, public assistant::AIPDFHost {
public:
    explicit AppShellAssistantTools(AppShellState& shell);
    ~AppShellAssistantTools() override;
    AppShellAssistantTools(const AppShellAssistantTools&) = delete;
    AppShellAssistantTools& operator=(const AppShellAssistantTools&) = delete;

    // The dispatcher handed to AIAssistantConnections::startUp.
    std::shared_ptr<assistant::AssistantToolDispatcher> dispatcher() const { return dispatcher_; }

    // Opens a built-in user guide: imports it into the vault the first time (later calls find the same
    // item), refreshes the lists the import changed, opens it (a guide already on screen is left as it is)
    // and closes the settings. When it cannot be installed (the shipped file is missing, the vault refuses)
    // the window shows the "guide.openError" alert with the reason and `done(false)` runs; a vault replaced
    // meanwhile ends it quietly. Nothing happens without a vault or while a guide is being opened.
    void openBundledGuide(BundledUserGuide guide, std::function<void(bool opened)> done);
    bool isOpeningBundledGuide() const;  // test seam

    // After the user saved a relay note (the store rewrote it: version, update time, task identifiers):
    // brings the editor in step with the stored text without losing what was typed since the save began.
    // `revisionAtSave` is the editorRevision the save captured; `savedText` the text it saved. A clash
    // with the stored text sets noteSaveError ("relay.error.manualConflict") and keeps the typed text.
    // `done` runs on the main thread once that is settled (at once for a note that is not a relay). The
    // facet installs this as the shell's step after every note save.
    void syncRelayEditorAfterSave(const std::string& itemID, int revisionAtSave, std::optional<std::string> savedText,
                                  std::function<void()> done = {});

    // The relay creation dialog: opens it (nothing while a creation runs; clears the last error) and
    // creates a relay from its fields with the two example tasks, then opens it. A failure leaves the
    // dialog open with the message in relayCreationError.
    void presentRelayCreation();
    void createRelay(const std::string& name, const std::string& goal, const std::string& requirements);

    // The read-aloud controller the reading tools drive (set by the entry point; none until then).
    void setReadingHost(assistant::AIReadingHost* host) { readingHost_ = host; }
    // The app's voice library, brought in step when an assistant chooses the reading voice (set by the
    // entry point; none until then).
    void setVoiceManager(SpeechVoiceManager* voices) { voiceManager_ = voices; }

    // AIToolHost
    std::shared_ptr<VaultStore> vaultStore() const override;
    bool startupSessionResolved() const override;
    void runInBackground(std::function<void()> work) override;
    void postToMain(std::function<void()> work) override;
    void runAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
    std::string timeZoneIdentifier() const override;
    std::string interfaceLanguage() const override;
    assistant::AIRelayEditorState relayEditorState() const override;
    void relayDidChange(const VaultItem& item, const std::string& storedText, int editorRevisionAtStart) override;
    void relayItemDidChange(const VaultItem& item, const std::vector<std::string>& tiesBefore,
                            std::vector<std::string> directoryPaths) override;
    bool isOpeningDetailItem() const override;
    void relayBusyIDsDidChange() override;
    void readingVoiceSelectionDidChange(std::function<void()> done) override;
    void openNoteForAssistant(const VaultItem& item, std::chrono::system_clock::time_point deadline,
                              std::function<void(bool opened)> done) override;
    assistant::AIPDFHost* pdfHost() override { return this; }
    assistant::AIReadingHost* readingHost() override { return readingHost_; }

    // AIPDFHost
    assistant::AIDetailState detailState() const override;
    void openItemAtPDFPage(const VaultItem& item, int pageIndex) override;
    void navigateToPDFPage(int pageIndex) override;
    void closeSettingsAndSheets() override;
    // Raises the window named "main" (or, with `byTitleOnly`, the one titled "Tessaril") and activates it.
    // Wayland may refuse the focus; that is not an error.
    void bringAppForward(bool byTitleOnly) override;

private:
    void awaitNoteOpening(std::string itemID, std::string requestID, std::chrono::system_clock::time_point deadline,
                          std::function<void(bool)> done);

    AppShellState& shell_;
    std::shared_ptr<assistant::AssistantToolDispatcher> dispatcher_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    assistant::AIReadingHost* readingHost_ = nullptr;
    SpeechVoiceManager* voiceManager_ = nullptr;
};

}  // namespace tessaril
