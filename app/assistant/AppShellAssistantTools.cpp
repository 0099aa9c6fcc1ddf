/*
 * Gives the assistant's tools their access to the shell: relay notes, bundled guides, open
 * documents and PDF pages. Work on the vault takes the store on the main thread, runs in a
 * background task and posts its result back, so that shell state changes on the main thread alone.
 * The store is held by a shared pointer meanwhile, which keeps it alive if the vault is closed or
 * replaced. This object may go before the work ends, so the posted steps hold a weak pointer to
 * alive_ and touch nothing here once it has expired.
 */
#include "app/assistant/AppShellAssistantTools.hpp"

#include <algorithm>
#include <set>

#include <QApplication>
#include <QPointer>
#include <QTimeZone>
#include <QTimer>
#include <QWidget>

#include "app/documents/DocumentTabModel.hpp"
#include "app/shell/AppShellState.hpp"
#include "app/voices/SpeechVoiceManager.hpp"
#include "localization/L10n.hpp"
#include "platform/Clock.hpp"
#include "platform/Paths.hpp"
#include "platform/Uuid.hpp"
#include "vault/relay/RelayDocument.hpp"
#include "assistant/relay/RelayEditorText.hpp"

#include <regex>
#include "vault/VaultStore.hpp"

namespace tessaril {

AppShellAssistantTools::AppShellAssistantTools(AppShellState& shell)
    : shell_(shell), dispatcher_(std::make_shared<assistant::AssistantToolDispatcher>(*this)) {
    // Every note save ends with this step: a relay note is brought in step with what the store wrote.
    shell_.reconcileRelayNote = [this](const std::string& itemID, int revision, const std::string& text,
                                       std::function<void()> done) {
        syncRelayEditorAfterSave(itemID, revision, text, std::move(done));
    };
}

AppShellAssistantTools::~AppShellAssistantTools() {
    // The hook captures this object, so the shell must not keep it any longer.
    shell_.reconcileRelayNote = nullptr;
    *alive_ = false;
}

bool AppShellAssistantTools::isOpeningBundledGuide() const { return shell_.isOpeningBundledGuide(); }

// Installs the guide in the background, then opens it on the main thread. `done` hears false when
// nothing was started or the installation failed, and true when the guide is being shown or the
// vault changed meanwhile.
void AppShellAssistantTools::openBundledGuide(BundledUserGuide guide, std::function<void(bool)> done) {
    std::shared_ptr<VaultStore> store = shell_.store;
    // Without a vault, or while a guide opens, the link starts nothing and stays as it was.
    if (!store || shell_.isOpeningBundledGuide()) {
        if (done) done(false);
        return;
    }
    // Raised before the background work starts, so that a second request during the installation
    // is turned away above; the posted step lowers it on each of its ways out.
    shell_.isOpeningBundledGuide = true;
    const std::string language = L10n::currentLanguageCode();
    std::weak_ptr<bool> alive = alive_;
    runInBackground([this, alive, store, guide, language, done = std::move(done)] {
        std::optional<VaultItem> item;
        std::exception_ptr failure;
        try {
            item = store->installBundledGuide(guide, language, platform::resourcesDirectory());
        } catch (...) {
            // Carried to the main thread as a pointer, because the shell that shows the message is
            // changed there.
            failure = std::current_exception();
        }
        postToMain([this, alive, store, item, failure, done] {
            if (alive.expired()) return;
            if (!item) {
                shell_.activePresentation = WindowPresentation::error(
                    L10n::localizedString("guide.openError", L10n::currentLanguageCode()), L10n::userMessage(failure));
                shell_.isOpeningBundledGuide = false;
                if (done) done(false);
                return;
            }
            // The vault was closed or replaced meanwhile: nothing to open, nothing to report.
            if (shell_.store != store) {
                shell_.isOpeningBundledGuide = false;
                if (done) done(true);
                return;
            }
            // The import may have added the item and its folder.
            shell_.reloadOrganizationData(false);
            shell_.reloadItems(false);
            const auto& note = shell_.activeNote();
            const auto& current = note ? note : shell_.activeItem();
            // A guide that is already on screen is not opened again; closing the settings is
            // enough to reveal it.
            if (current && current->id == item->id && !shell_.isOpeningDetailItem()) {
                shell_.dismissSettings();
            } else {
                // The settings stay up until the opening calls back, which may be after the shell
                // has gone.
                QPointer<AppShellState> guard(&shell_);
                shell_.openItem(*item, std::nullopt, std::nullopt, true, [guard] {
                    if (guard) guard->dismissSettings();
                });
            }
            shell_.isOpeningBundledGuide = false;
            if (done) done(true);
        });
    });
}

namespace {

// Keeps empty pieces, so joining with newlines gives the text back exactly: "a\nb\n" becomes "a",
// "b" and "", and an empty text becomes one empty line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Also serves as a test of the language: a text that does not parse in it gives none instead of an
// exception.
std::optional<RelayDocument> parseInLanguage(const std::string& text, const std::string& language) {
    try {
        return RelayDocument::parse(text, language, false);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Reads the stored text in the background, then brings the editor in step with it on the main
// thread in three stages: rebase the editor's text, carry over the store's metadata lines, and
// give task lines their ids. Typing may go on during the read, so the editor's text is taken at
// the end and not when the save began.
void AppShellAssistantTools::syncRelayEditorAfterSave(const std::string& itemID, int revisionAtSave,
                                                      std::optional<std::string> savedText, std::function<void()> done) {
    // Runs `done` once on the main thread when this scope ends, whichever way it ends.
    struct Settled {
        std::function<void()> done;
        ~Settled() {
            if (done) done();
        }
    };
    std::shared_ptr<VaultStore> store = shell_.store;
    if (!store) {
        // There is nothing to read, but whoever waits for the end of the save must still be
        // answered.
        if (done) done();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    runInBackground([this, alive, store, itemID, revisionAtSave, savedText, done = std::move(done)]() mutable {
        std::string stored;
        try {
            if (!store->hasRelay(itemID)) {
                // A note that is no relay needs no change, yet `done` still has to run, and on the
                // main thread.
                postToMain([alive, done] { if (!alive.expired() && done) done(); });
                return;
            }
            stored = store->readNoteText(itemID);
        } catch (...) {
            // When the stored text can't be read, the editor stays as it is and the save still
            // ends.
            postToMain([alive, done] { if (!alive.expired() && done) done(); });
            return;
        }
        postToMain([this, alive, itemID, revisionAtSave, savedText, stored, done] {
            if (alive.expired()) return;
            // From here on every return, early or not, runs `done` after the shell's state has
            // been changed.
            const Settled settled{done};
            const auto& active = shell_.activeNote.get();
            // The user may have moved to another note during the read; its text must not be
            // overwritten with this one's.
            if (!active || active->id != itemID) return;
            if (savedText) {
                std::optional<std::string> language;
                // The first language in which the stored text parses is taken. If it parses in
                // none, the rebase is skipped and the editor's text goes on unchanged.
                for (const auto& candidate : RelayDocument::supportedLanguages())
                    if (parseInLanguage(stored, candidate)) {
                        language = candidate;
                        break;
                    }
                if (language) {
                    try {
                        // Takes the text as it was saved, as it stands in the editor now and as
                        // the store wrote it.
                        shell_.noteText = rebaseEditorText(*savedText, shell_.noteText(), stored, *language);
                    } catch (const std::exception& error) {
                        shell_.noteSaveError = L10n::userMessage(error);
                        // Leaves the editor's text and the last saved text untouched, so that the
                        // error stays visible and no typing is replaced.
                        return;
                    }
                }
            }
            // The stored text is the reference for what is saved, not the editor's, which may
            // already hold newer typing.
            shell_.noteSavedText = stored;
            shell_.noteSaveError = std::nullopt;

            // The version and update lines the store wrote.
            std::vector<std::string> lines = splitLines(carryRelayMetadataLines(stored, shell_.noteText()));
            // Untouched since the save began: task lines that agree with the stored tasks get their ids.
            if (shell_.editorRevision == revisionAtSave) {
                // The first group is the checkbox with its indentation and trailing space, the
                // second the rest: "- [x] Draft" splits into "- [x] " and "Draft".
                static const std::regex taskLine(R"(^( *- \[[ xX]\] )(.+)$)");
                for (const auto& language : RelayDocument::supportedLanguages()) {
                    const auto document = parseInLanguage(stored, language);
                    if (!document) continue;
                    const std::string heading = "## " + RelayDocument::localizedHeading("tasks", language);
                    bool inTasks = false;
                    std::size_t k = 0;
                    for (auto& line : lines) {
                        // Another second-level heading ends the task section; a deeper one such as
                        // "### Later" does not start with "## " and leaves it open.
                        if (line.starts_with("## ")) {
                            inTasks = line == heading;
                            continue;
                        }
                        std::smatch match;
                        if (!inTasks || !std::regex_match(line, match, taskLine)) continue;
                        // Lines and stored tasks are paired by position, and task lines beyond the
                        // stored ones stay as they are.
                        if (k < document->tasks.size()) {
                            const auto& task = document->tasks[k];
                            const auto [id, content] = RelayDocument::extractTaskID(match[2].str(), true);
                            const auto [owner, text] = splitRelayOwnerPrefix(content);
                            // Text and owner must both agree before the line is rebuilt, so an id
                            // does not land on a different task. The checkbox part comes from the
                            // editor's line, the remainder from the stored task.
                            if (text == task.text && owner == task.owner)
                                line = match[1].str() + relayTaskDisplayText(task.text, task.owner) +
                                       " <!-- tessaril-ai-task:" + task.id + " -->";
                        }
                        // Counts lines that did not agree as well: if the second of three differs,
                        // the third is still compared with the third stored task.
                        ++k;
                    }
                }
            }
            std::string joined;
            // The reverse of splitLines: a separator between lines and none after the last.
            for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
            shell_.noteText = joined;
        });
    });
}

void AppShellAssistantTools::presentRelayCreation() {
    // While a relay is being created the form is not opened afresh, which would also clear its
    // error.
    if (shell_.isCreatingRelay) return;
    shell_.relayCreationError = std::nullopt;
    shell_.isRelayCreationPresented = true;
}

// Leaves the open document first, then creates the relay in the background, then shows it.
// isCreatingRelay stays up across all three steps and keeps a second call from starting another.
void AppShellAssistantTools::createRelay(const std::string& name, const std::string& goal,
                                         const std::string& requirements) {
    std::shared_ptr<VaultStore> store = shell_.store;
    if (shell_.isCreatingRelay || !store) return;
    shell_.isCreatingRelay = true;
    shell_.relayCreationError = std::nullopt;
    const std::string language = L10n::currentLanguageCode();
    std::weak_ptr<bool> alive = alive_;
    // Ends the attempt on the main thread. The creation form is not dismissed, so its fields and
    // the error can stay in view.
    auto fail = [this, alive](std::exception_ptr error) {
        if (alive.expired()) return;
        shell_.relayCreationError = L10n::userMessage(error);
        shell_.isCreatingRelay = false;
    };
    shell_.prepareToLeaveDocument([this, alive, store, name, goal, requirements, language, fail](std::exception_ptr refused) {
        if (alive.expired()) return;
        // A document that could not be left stops the attempt before anything is written to the
        // vault.
        if (refused) return fail(refused);
        const assistant::AIJSON arguments(assistant::AIJSON::Object{
            {"request_id", platform::randomUUID()},
            {"name", name},
            {"goal", goal},
            {"requirements", requirements},
            {"language", language},
            {"task_changes", relayExampleTaskChanges(language)},
        });
        struct Created {
            VaultItem item;
            std::vector<VaultItem> items;
            std::vector<std::string> directoryPaths;
        };
        runInBackground([this, alive, store, arguments, language, fail] {
            try {
                const auto result = store->createRelayDocument(arguments, language, platform::systemClock().now());
                // The answer's shape is checked level by level; one without a relay id is thrown
                // as an error below and ends in `fail` like a failed write.
                const assistant::AIJSON& relay = result.isObject() ? result.value("relay") : assistant::AIJSON(nullptr);
                const std::string* relayID = relay.isObject() ? relay.value("relay_id").stringValue() : nullptr;
                if (!relayID) throw RelayError("invalid");
                // Shared, so that the copyable callback can carry the lists to the main thread and
                // move them out there instead of copying them.
                auto created = std::make_shared<Created>();
                created->item = store->fetchItem(*relayID);
                // The full lists are read here in the background, leaving the main thread just the
                // assignment.
                created->items = store->fetchAllItems();
                created->directoryPaths = store->fetchDirectoryPaths();
                postToMain([this, alive, created] {
                    if (alive.expired()) return;
                    // The new lists are in place before the relay is opened, so the shell already
                    // knows the item; the busy flag falls last.
                    shell_.items = std::move(created->items);
                    shell_.directoryPaths = std::move(created->directoryPaths);
                    shell_.refreshVaultSummary();
                    shell_.isRelayCreationPresented = false;
                    shell_.openItem(created->item);
                    shell_.isCreatingRelay = false;
                });
            } catch (...) {
                // The exception has to be captured here, inside the catch block, before the
                // callback leaves this thread.
                postToMain([fail, error = std::current_exception()] { fail(error); });
            }
        });
    });
}

void AppShellAssistantTools::bringAppForward(bool byTitleOnly) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // The main window has both this title and the name "main"; unless `byTitleOnly` is set,
        // the name finds it even under another title. The first match is raised and the search
        // ends.
        const bool matches = window->windowTitle() == QStringLiteral("Tessaril") ||
                             (!byTitleOnly && window->objectName() == QStringLiteral("main"));
        if (!matches) continue;
        window->raise();
        window->activateWindow();
        return;
    }
}

std::shared_ptr<VaultStore> AppShellAssistantTools::vaultStore() const { return shell_.store; }

bool AppShellAssistantTools::startupSessionResolved() const { return shell_.startupSessionResolved; }

void AppShellAssistantTools::runInBackground(std::function<void()> work) {
    // The task's context is not passed on, so the work gets no sign of a cancellation from it;
    // callers check alive_ when they return to the main thread.
    shell_.startTask([work = std::move(work)](platform::TaskContext&) { work(); });
}

void AppShellAssistantTools::postToMain(std::function<void()> work) { shell_.postToMain(std::move(work)); }

void AppShellAssistantTools::runAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    // The timer is bound to the shell and not to this object, so callbacks that use this object
    // need their own check of alive_.
    QTimer::singleShot(delay, Qt::PreciseTimer, &shell_, std::move(work));
}

std::string AppShellAssistantTools::timeZoneIdentifier() const {
    return QTimeZone::systemTimeZoneId().toStdString();
}

std::string AppShellAssistantTools::interfaceLanguage() const { return L10n::currentLanguageCode(); }

assistant::AIRelayEditorState AppShellAssistantTools::relayEditorState() const {
    assistant::AIRelayEditorState state;
    if (const auto& note = shell_.activeNote.get()) state.activeNoteID = note->id;
    state.hasUnsavedChanges = shell_.noteHasUnsavedChanges;
    state.isSaving = shell_.noteIsSaving;
    // An input method composing in the focused text view holds text that is not in noteText yet.
    const QWidget* focus = QApplication::focusWidget();
    state.isComposing = focus && focus->property("hasMarkedText").toBool();
    state.editorRevision = shell_.editorRevision;
    return state;
}

// Brings the shell in step after the store wrote a relay. An editor with newer typing, unsaved
// changes or a running save is left alone here; its next save merges the texts through
// syncRelayEditorAfterSave.
void AppShellAssistantTools::relayDidChange(const VaultItem& item, const std::string& storedText,
                                            int editorRevisionAtStart) {
    const auto& active = shell_.activeNote.get();
    const auto resources = shell_.documentResources.find(item.id);
    if (active && active->id == item.id) {
        // A clean editor the user has not touched since the call began shows what the store wrote.
        if (shell_.editorRevision != editorRevisionAtStart || shell_.noteHasUnsavedChanges || shell_.noteIsSaving)
            return;
        // Built from both texts, so the editor may differ in layout from the stored text, which is
        // recorded unaltered as the saved one.
        shell_.noteText = keepRelayHumanNotesLayout(shell_.noteText(), storedText);
        shell_.noteSavedText = storedText;
        shell_.noteSaveError = std::nullopt;
        shell_.activeNote = item;
        // The store has just written the file, so the signature kept for it is taken again.
        if (resources != shell_.documentResources.end() && resources->second)
            resources->second->signature = documentFileSignature(resources->second->url);
        return;
    }
    // A tab resident in the background rebuilds its view from the new file when next shown.
    if (resources != shell_.documentResources.end() && resources->second) resources->second->restoreDetail = nullptr;
}

namespace {

// True when a full reload lists `a` before `b` by their stamps alone: the newer file_modified_at first
// (none last), then the newer imported_at. Equal stamps follow the order the rows were written.
bool stampsListBefore(const VaultItem& a, const VaultItem& b) {
    // Two missing dates count as equal and go on to the import date; when one is missing, the item
    // that has a date comes first.
    if (a.fileModifiedAt != b.fileModifiedAt) {
        if (!a.fileModifiedAt) return false;
        if (!b.fileModifiedAt) return true;
        return *a.fileModifiedAt > *b.fileModifiedAt;
    }
    return a.importedAt > b.importedAt;
}

}  // namespace

// Puts one changed item where a full reload would list it, without reading the whole list again.
// This relies on the shown list being in that order already.
void AppShellAssistantTools::relayItemDidChange(const VaultItem& item, const std::vector<std::string>& tiesBefore,
                                                std::vector<std::string> directoryPaths) {
    const auto& shown = shell_.items.get();
    // This iterator points into the published list and is not valid after the change below, so the
    // comparison is made first.
    const auto found = std::find_if(shown.begin(), shown.end(), [&item](const VaultItem& other) { return other.id == item.id; });
    // An item that did not change (a read) stays where the last reload put it.
    const bool itemsChange = found == shown.end() || !(*found == item);
    if (itemsChange) {
        const std::set<std::string> earlier(tiesBefore.begin(), tiesBefore.end());
        shell_.items.modify([&](std::vector<VaultItem>& items) {
            // The old entry goes first, or the item would be listed twice and compared with
            // itself.
            items.erase(std::remove_if(items.begin(), items.end(), [&item](const VaultItem& other) { return other.id == item.id; }),
                        items.end());
            // Finds the first entry that belongs after the item. With equal stamps, `tiesBefore`
            // names those that stay ahead: for X, Y, Z and ties X and Y the item lands between Y
            // and Z. If no entry belongs after it, it goes to the end.
            const auto at = std::find_if(items.begin(), items.end(), [&](const VaultItem& other) {
                if (stampsListBefore(item, other)) return true;
                if (stampsListBefore(other, item)) return false;
                return !earlier.count(other.id);
            });
            items.insert(at, item);
        });
    }
    // Compared before the move, which leaves `directoryPaths` unusable for the test further down.
    const bool pathsChange = shell_.directoryPaths.get() != directoryPaths;
    if (pathsChange) shell_.directoryPaths = std::move(directoryPaths);
    if (itemsChange || pathsChange) shell_.refreshVaultSummary();
}

void AppShellAssistantTools::readingVoiceSelectionDidChange(std::function<void()> done) {
    // Without a voice manager there is nothing to reload, and the caller is answered at once.
    if (!voiceManager_) return done();
    voiceManager_->stopPlayback();
    voiceManager_->reload(std::move(done));
}

bool AppShellAssistantTools::isOpeningDetailItem() const { return shell_.isOpeningDetailItem; }

void AppShellAssistantTools::relayBusyIDsDidChange() {
    // Assigned only when the ids differ, so an unchanged set does not touch the shell's property.
    if (dispatcher_ && shell_.relayBusyIDs() != dispatcher_->relayBusyIDs()) shell_.relayBusyIDs = dispatcher_->relayBusyIDs();
}

void AppShellAssistantTools::openNoteForAssistant(const VaultItem& item, std::chrono::system_clock::time_point deadline,
                                                  std::function<void(bool)> done) {
    shell_.isSettingsPresented = false;
    shell_.closeAssistantSheets();
    shell_.openItem(item);
    // The request id is read after openItem, so that the wait follows this opening and not an
    // earlier one.
    awaitNoteOpening(item.id, shell_.detailOpenRequestID, deadline, std::move(done));
}

assistant::AIDetailState AppShellAssistantTools::detailState() const {
    assistant::AIDetailState state;
    if (const auto& item = shell_.activeItem()) {
        state.activeItemID = item->id;
        // The extension is compared without regard to case, so "PDF" counts too.
        state.activeItemIsPDF = QString::fromStdString(item->fileExtension).compare(QStringLiteral("pdf"), Qt::CaseInsensitive) == 0;
    }
    state.hasActiveNote = shell_.activeNote().has_value();
    if (const auto& url = shell_.detailFileURL()) state.fileURL = url->string();
    state.pdfPageCount = shell_.detailPDFPageCount();
    state.pdfLoadFailed = shell_.detailPDFLoadFailed();
    state.pdfPageIndex = shell_.detailPDFPageIndex();
    state.lastPersistedPDFPageIndex = shell_.lastPersistedPDFPageIndex;
    state.openRequestID = shell_.detailOpenRequestID;
    state.navigationID = shell_.detailPDFNavigationID();
    state.isOpeningDetailItem = shell_.isOpeningDetailItem();
    return state;
}

// Opens the item and hands over the page in the same request, whereas navigateToPDFPage moves
// within the document already shown.
void AppShellAssistantTools::openItemAtPDFPage(const VaultItem& item, int pageIndex) {
    closeSettingsAndSheets();
    shell_.openItem(item, pageIndex);
}

void AppShellAssistantTools::navigateToPDFPage(int pageIndex) { shell_.navigateToPDFPage(pageIndex, false); }

void AppShellAssistantTools::closeSettingsAndSheets() {
    shell_.isSettingsPresented = false;
    shell_.closeAssistantSheets();
}

// Looks every 50 ms until the opening ends, another opening replaces it or the deadline passes,
// then answers once. With 120 ms left it looks at about 0, 50, 100 and 150 ms and decides at the
// last.
void AppShellAssistantTools::awaitNoteOpening(std::string itemID, std::string requestID,
                                              std::chrono::system_clock::time_point deadline,
                                              std::function<void(bool)> done) {
    if (shell_.isOpeningDetailItem && shell_.detailOpenRequestID == requestID && platform::systemClock().now() < deadline) {
        std::weak_ptr<bool> alive = alive_;
        runAfter(std::chrono::milliseconds(50), [this, alive, itemID, requestID, deadline, done] {
            // The caller is answered even when this object has gone, so it does not wait forever.
            if (alive.expired()) return done(false);
            awaitNoteOpening(itemID, requestID, deadline, done);
        });
        return;
    }
    const auto& note = shell_.activeNote.get();
    // Judged by the state itself and not by why the wait ended: a note that finished opening just
    // past the deadline still counts, while one still opening or replaced by another request does
    // not.
    const bool opened = note && note->id == itemID && !shell_.isOpeningDetailItem &&
                        shell_.detailOpenRequestID == requestID;
    done(opened);
}

}  // namespace tessaril
