// The documents facet of AppShellState: opening items and notes under request ids, leaving the shown
// document safely, resident tab resources, reading positions and progress, usage records, meaning and
// favourite, and the shell's toasts. Compiled into the shell library.
//
// Everything here runs on the main thread. Store work runs on the shared pool (startTask) and comes back
// through postToMain; every continuation re-checks its request id before it writes.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>

#include "app/documents/MediaAudioSettings.hpp"
#include "app/shell/StoreTask.hpp"
#include "app/documents/DetailNavigationError.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/documents/DocumentsLog.hpp"
#include "app/library/LibraryValues.hpp"
#include "app/shell/AppShellState.hpp"
#include "platform/Log.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

namespace {

using documents::describe;
using documents::localized;
using documents::logLine;

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for the bytes of non-ASCII text. "PDF" becomes "pdf".
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isPDFItem(const VaultItem& item) { return item.itemKind == "file" && lowercased(item.fileExtension) == "pdf"; }

// Files of these kinds have viewers of their own; every other file of no media kind is probed.
bool needsFallbackProbe(const std::string& fileExtension) {
    // The entries are lower-case because the lookup below folds the extension first; a mixed-case
    // entry added here would never match. The set is built once, on the first call.
    static const std::set<std::string> viewed{"pdf", "doc", "docx", "xls", "xlsx", "numbers", "pages",
                                              "png", "jpg", "jpeg", "heic", "tiff", "tif"};
    // A kind known to mediaPreviewKind is excluded before the set is consulted. "XLSX" is folded
    // to "xlsx", found, and gives false, so loadItemDetail publishes it without waiting for a
    // probe.
    return !mediaPreviewKind(fileExtension) && !viewed.count(lowercased(fileExtension));
}

// A newly shown note starts with its stored meaning, no tags or links until they load, and fresh reader and
// preview state.
void startDetailOf(AppShellState& shell, const VaultItem& item) {
    // The meaning draft and its changed flag are set together: a flag left over from the previous
    // document would mark this note's untouched draft as edited. loadNoteDetail writes the loaded
    // tags and links after this call, since the call empties them.
    shell.meaningDraft = item.meaning;
    shell.meaningHasUnsavedChanges = false;
    shell.isMeaningEditorPresented = false;
    shell.detailTags = {};
    shell.detailCustomLinks = {};
    shell.detailSemanticLinks = {};
    shell.detailFallbackPreview = std::nullopt;
    shell.resetPDFReaderState();
    shell.resetPreviewState();
}

}  // namespace

// Seconds as a double, read from documentClock. Cache activation and eviction both receive their
// time from here, so the two must stay on this one clock for entry ages to make sense.
double AppShellState::documentUptime() const {
    return std::chrono::duration<double>(documentClock->steadyNow().time_since_epoch()).count();
}

// MARK: Toasts

void AppShellState::postLightNotification(LightNotificationKind kind, const std::string& text,
                                          std::optional<double> duration) {
    // Catches the validation error alone; an exception of another type leaves this method and
    // reaches the caller.
    try {
        lightNotificationCenter_->show(LightNotification::make(kind, text, duration));
    } catch (const LightNotification::ValidationError& error) {
        // The text itself stays out of the log; refused toasts are logged with the library's link actions.
        platform::log(platform::LogLevel::error, "Tessaril.ManualLinks",
                      "Invalid light notification parameters: " + error.localizedDescription());
    }
}

// MARK: Opening

void AppShellState::openItem(const VaultItem& item, std::optional<int> pdfPageIndex,
                             std::optional<std::vector<std::string>> navigationIDs, bool recordsNavigation,
                             std::function<void()> completion) {
    // A refused open ends silently: completion is not called and detailOpenEnded is not emitted,
    // so a caller must not wait for either after this return.
    if (!store || isClosingDocumentTab()) return;
    if (recordsNavigation) {
        // Recorded navigation is a fresh step, so the restore id is replaced and the restoring
        // flag dropped. A replayed step passes false and leaves both as they are.
        navigationRestoreRequestID = freshIdentifier();
        isRestoringNavigation = false;
    }
    const auto& shown = detailItem();
    // The short path applies when the item is shown and no other open is under way. With A shown
    // and B still loading, a call for A goes on to a new request id, and B's continuations then
    // find themselves out of date.
    if (shown && shown->id == item.id && !isOpeningDetailItem()) {
        if (detailPDFLoadFailed() && !activeNote()) {
            // A failed load is not kept: the view is built afresh under a new request and reads the file
            // again (it may have been repaired since).
            detailOpenRequestID = freshIdentifier();
            detailPDFLoadFailed = false;
            if (pdfPageIndex) detailPDFPageIndex = pdfPageIndex;
            detailContentRevision = detailContentRevision() + 1;
        } else if (pdfPageIndex) {
            navigateToPDFPage(*pdfPageIndex, false);
        }
        updateNavigationAvailability();
        return;
    }
    // Notes take their own path with their own request id. The PDF page and the navigation ids are
    // not passed on, as loadNoteDetail has no use for them.
    if (item.itemKind == "note") {
        openNote(item, recordsNavigation, std::move(completion));
        return;
    }
    // The request id is the token for the whole open. Each later stage compares its captured copy
    // with detailOpenRequestID, so starting another open is enough to stop this one from
    // publishing.
    const std::string requestID = freshIdentifier();
    detailOpenRequestID = requestID;
    isOpeningDetailItem = true;
    loadingDocumentTabID = item.id;
    documentTabOperationID = requestID;
    updateNavigationAvailability();
    // Loading is posted, not called, so the caller gets control back with the opening flag and
    // loading tab already set, before the leave step can run the view's hook or start a save.
    postToMain([this, requestID, item, pdfPageIndex, navigationIDs = std::move(navigationIDs), recordsNavigation,
                completion = std::move(completion)] {
        loadItemDetail(requestID, item, pdfPageIndex, navigationIDs, recordsNavigation, completion);
    });
}

void AppShellState::openNote(const VaultItem& item, bool recordsNavigation, std::function<void()> completion) {
    // The conditions are tested here as well as in openItem, so this entry keeps its rules when it
    // is called directly.
    if (item.itemKind != "note") return;
    if (!store || isClosingDocumentTab()) return;
    if (recordsNavigation) {
        navigationRestoreRequestID = freshIdentifier();
        isRestoringNavigation = false;
    }
    // Compared with activeNote, not with whatever detail is shown: a note is already open just
    // when it is the active note and no other open is pending.
    if (activeNote() && activeNote()->id == item.id && !isOpeningDetailItem()) {
        updateNavigationAvailability();
        return;
    }
    const std::string requestID = freshIdentifier();
    detailOpenRequestID = requestID;
    isOpeningDetailItem = true;
    loadingDocumentTabID = item.id;
    documentTabOperationID = requestID;
    updateNavigationAvailability();
    postToMain([this, requestID, item, recordsNavigation, completion = std::move(completion)] {
        loadNoteDetail(requestID, item, recordsNavigation, completion);
    });
}

void AppShellState::rememberDetailOrigin() {
    // The origin is the page and directory from which the first document was opened. Opening A
    // from a folder and then B from A keeps the folder, because the second call finds detailOrigin
    // set. Openers must call this before they change activeNote or activeItem, or the test for
    // "nothing shown" would see the wrong state.
    if (detailOrigin || activeNote() || activeItem()) return;
    detailOrigin = DetailOrigin{selectedPage(), currentDirectory()};
}

void AppShellState::clearPendingNewNoteEditorFocus(const std::string& itemID) {
    // Cleared only when it still names this note, so a focus request made for another note in the
    // meantime survives.
    if (pendingNewNoteEditorFocusID() == itemID) pendingNewNoteEditorFocusID = std::nullopt;
}

namespace {

// Resident fast path: a note whose file is unchanged since its tab kept it comes back without a read. False
// when there is no such note, and the caller opens it the ordinary way.
bool reopenResidentNote(AppShellState& shell, const VaultItem& item, bool recordsNavigation,
                        const std::function<void()>& completion) {
    // Runs wholly on the main thread without a store read, and either does the complete open or
    // changes nothing. It returns false before its first write, so the caller can go on with the
    // ordinary load as if it had not been tried.
    const auto kept = shell.documentResources.find(item.id);
    if (kept == shell.documentResources.end()) return false;
    // A copy of the shared pointer, held for the whole function: activateDocumentTab below trims
    // the cache, which can erase map entries, while the url is still needed.
    const auto resources = kept->second;
    // restoreDetail is empty until a snapshot has been captured. The signature is taken from the
    // file as it is now and compared with the one kept, so a note changed on disk is read again.
    if (!resources->restoreDetail || resources->signature != documentFileSignature(resources->url)) return false;
    // Both tasks serve the document being left; the observation for this note is started further
    // down.
    if (shell.summaryObservationTask) shell.summaryObservationTask->cancel();
    if (shell.thumbnailTask) shell.thumbnailTask->cancel();
    // Must come before restoreDetail, which sets the active note and would make the shell look as
    // if a document had been open from the start.
    shell.rememberDetailOrigin();
    // The pending inspector ids stay: a batch still under way for the document left finds a note shown and
    // publishes nothing.
    resources->restoreDetail();
    // A recorded open adds a history entry; an unrecorded one, such as a step replayed from the
    // history, rewrites the current entry and leaves the history's length alone.
    if (recordsNavigation) shell.recordNavigation(NavigationDestination::forDetail(item.id));
    else shell.replaceCurrentDetailNavigation(item.id);
    if (completion) completion();
    // restoreDetail may have picked a newer record from the list than the one the caller passed,
    // so the tab takes the active note when it is this note.
    shell.activateDocumentTab(shell.activeNote() && shell.activeNote()->id == item.id ? *shell.activeNote() : item,
                              resources->url);
    shell.updateNavigationAvailability();
    shell.startSummaryObservation(item.id);
    emit shell.detailOpenEnded(QString::fromStdString(item.id), true);
    // No continuation is passed, so the whole list is not read again here; recordDocumentUsage
    // replaces this one record in the list by itself.
    shell.recordDocumentUsage(item.id);
    return true;
}

}  // namespace

// The open runs in stages: leave the old document, read everything in one store task, probe an
// unknown file if needed, check that nothing moved, and publish in one main-thread run. Usage,
// inspector values and the list follow afterwards. Until the publishing run the old document stays
// on screen, so a failure before it leaves that document's detail in place.
void AppShellState::loadItemDetail(const std::string& requestID, const VaultItem& item, std::optional<int> pdfPageIndex,
                                   std::optional<std::vector<std::string>> navigationIDs, bool recordsNavigation,
                                   std::function<void()> completion) {
    const auto current = [this, requestID] { return detailOpenRequestID == requestID; };
    // A superseded request reports its end but leaves the loading flags and the error window
    // alone, since by then they belong to the newer open.
    const auto fail = [this, current, item](std::exception_ptr error) {
        if (!current()) {
            emit detailOpenEnded(QString::fromStdString(item.id), false);
            return;
        }
        loadingDocumentTabID = std::nullopt;
        isOpeningDetailItem = false;
        updateNavigationAvailability();
        activePresentation = WindowPresentation::error(localized("无法打开文件详情"), L10n::userMessage(error));
        emit detailOpenEnded(QString::fromStdString(item.id), false);
    };
    // A tab click on this item measures the switch.
    std::optional<DocumentSwitchTiming> timing;
    // The timing is stored with the item id it was started for, so an open that did not come from
    // that tab click is not measured with it.
    if (documentSwitchTiming && documentSwitchTiming->first == item.id) timing = documentSwitchTiming->second;
    const double started = DocumentSwitchTiming::begin().start;
    prepareToLeaveDocument([=, this](std::exception_ptr leaveError) {
        if (leaveError) return fail(leaveError);
        const double left0 = timing ? timing->logStage("save-outgoing", started) : started;
        // Leaving may have waited for a note to be saved, which is long enough for another open to
        // take over, so the id is tested again before anything is captured.
        if (!current()) return emit detailOpenEnded(QString::fromStdString(item.id), false);
        // prepareToLeaveDocument captured the position before the save; the user may have scrolled
        // while it ran, and this second capture takes the later place.
        captureActiveDocumentPosition();
        // A file is always read again here (its page, list order and record may be new); only a tab click
        // republishes a resident file without the store.
        std::optional<std::string> left;
        // The shown id and the editor revision are noted before the read starts.
        // verifyDocumentUnchanged compares them afterwards, which catches a document switched or a
        // note typed in while the store was busy.
        if (const auto shown = detailItem()) left = shown->id;
        const int revision = editorRevision;

        // Carries the results from the worker to the main thread. The zoom is kept as stored and
        // is validated when published. probed is separate from fallback so that a second pass does
        // not probe again, whatever the first probe returned.
        struct Loaded {
            VaultItem item;
            std::filesystem::path url;
            std::optional<int> storedPage;
            std::optional<double> zoom;
            double sidebarWidth = 220;
            std::map<std::string, double> markup;
            bool probed = false;
            std::optional<UnclassifiedPreviewResult> fallback;
        };
        auto vaultStore = store;
        const std::string itemID = item.id;
        // The publishing step may have to run twice, before and after a probe, so it lives in a
        // shared function that can post itself again. It is filled in below, which is in time
        // because store results come back through postToMain, after this main-thread run has
        // ended.
        auto publish = std::make_shared<std::function<void(Loaded)>>();
        // The function holds itself weakly; a strong pointer inside its own capture would form a
        // cycle and never be freed. The store callback, and later the probe task, keep it alive.
        const std::weak_ptr<std::function<void(Loaded)>> again = publish;
        onStore<Loaded>(
            *this, vaultStore,
            [itemID, timing, left0](VaultStore& vault) {
                Loaded loaded;
                // One visit to the store; each read is still timed as its own stage.
                loaded.item = vault.fetchItem(itemID);
                const double read = timing ? timing->logStage("file-info-and-meaning", left0) : left0;
                loaded.url = vault.itemFileURL(itemID);
                const double located = timing ? timing->logStage("resolve-file-url", read) : read;
                // Judged by the record just fetched, not by the item the caller passed, which may
                // be older.
                if (loaded.item.itemKind == "file" && lowercased(loaded.item.fileExtension) == "pdf") {
                    loaded.storedPage = vault.fetchPDFReadingPosition(itemID);
                    loaded.zoom = vault.fetchLocalPreference("pdf_zoom_" + itemID);
                    loaded.sidebarWidth = vault.fetchLocalPreference("pdf_reader_sidebar_width").value_or(220);
                    // The default preferences supply the keys to look up. A key with nothing
                    // stored is left out of the map, so a stored value can be told from a missing
                    // one.
                    for (const auto& [key, value] : PDFTextMarkupPreferences{}.dictionaryRepresentation())
                        if (auto stored = vault.fetchLocalPreference(key)) loaded.markup[key] = *stored;
                }
                // Logged for every file, so a timed switch to any kind shows the same stages.
                if (timing) timing->logStage("pdf-preferences", located);
                return loaded;
            },
            [publish](Loaded loaded) { (*publish)(std::move(loaded)); },
            fail);
        *publish = [=, this](Loaded loaded) {
                // Tested on both passes, since a probe can take long enough for another open to
                // start.
                if (!current()) return emit detailOpenEnded(QString::fromStdString(itemID), false);
                // A file of no known kind waits for its probe, which runs apart from the store.
                if (!loaded.probed && previewUnclassifiedFile && needsFallbackProbe(loaded.item.fileExtension)) {
                    loaded.probed = true;
                    // The function and the loaded values are copied into the task, so the worker
                    // reads no member of the shell while the main thread may be changing it.
                    const auto probe = previewUnclassifiedFile;
                    // Locked while the running callback still owns the function, and carried by
                    // the task as a strong pointer until the second pass has been posted and run.
                    const auto self = again.lock();
                    startTask([=](platform::TaskContext&) {
                        Loaded next = loaded;
                        next.fallback = probe(next.url);
                        postToMain([self, next] { (*self)(next); });
                    });
                    return;
                }
                // This is the last check before the first write. A failure here leaves the shown
                // document's state whole, whereas one in the middle of the run below would leave a
                // mixture of two documents.
                try {
                    verifyDocumentUnchanged(left, revision);
                } catch (...) {
                    return fail(std::current_exception());
                }
                const bool isPDF = loaded.item.itemKind == "file" && lowercased(loaded.item.fileExtension) == "pdf";
                const auto kept = documentPositions.find(itemID);
                std::optional<int> page;
                // The page asked for wins, then the one kept in this session, then the stored one,
                // then the first. With none asked for, 4 kept and 2 stored, the reader opens at
                // index 4. Other kinds of file get no page at all.
                if (isPDF) {
                    if (pdfPageIndex) page = pdfPageIndex;
                    else if (kept != documentPositions.end() && kept->second.pdfPageIndex) page = kept->second.pdfPageIndex;
                    else if (loaded.storedPage) page = loaded.storedPage;
                    else page = 0;
                }
                // The whole detail state in one run.
                rememberDetailOrigin();
                // An explicit page drops the kept point within a page. That point belongs to the
                // earlier place, and while it is set captureActiveDocumentPosition would also
                // refuse to store the new page.
                if (pdfPageIndex && kept != documentPositions.end()) kept->second.pdfPagePoint.reset();
                // The left document's summary is no longer watched.
                if (summaryObservationTask) summaryObservationTask->cancel();
                // Set before the tab is activated: while the pending item is the shown one,
                // captureResidentDetailSnapshot returns at once, so the empty tags and links below
                // are not kept as this document's snapshot. loadInspectorData clears the pair when
                // the real values arrive.
                pendingInspectorRequestID = requestID;
                pendingInspectorItemID = itemID;
                // activeItem still holds the previous file, if there was one, until near the end
                // of this run. An observer of activeItem therefore finds the url, page and zoom of
                // the new file already in place.
                activeNote = std::nullopt;
                meaningDraft = loaded.item.meaning;
                meaningHasUnsavedChanges = false;
                detailTags = {};
                detailCustomLinks = {};
                detailSemanticLinks = {};
                resetPDFReaderState();
                resetPreviewState();
                previewImageZoom = kept != documentPositions.end() ? kept->second.imageZoom : std::nullopt;
                detailFileURL = loaded.url;
                detailFallbackPreview = loaded.fallback;
                detailPDFPageIndex = page;
                // A scale kept in this session is used as it is. The stored one must be finite and
                // between 0.25 and 5: 1.5 is taken, while 7.5 leaves the scale empty.
                std::optional<double> scale;
                if (kept != documentPositions.end() && kept->second.pdfScale) scale = kept->second.pdfScale;
                else if (loaded.zoom && std::isfinite(*loaded.zoom) && *loaded.zoom >= 0.25 && *loaded.zoom <= 5)
                    scale = loaded.zoom;
                detailPDFScaleFactor = scale;
                // This is what the store holds, not what is shown. Opened at index 9 with 2
                // stored, the field says 2, so the page on screen still counts as unsaved.
                lastPersistedPDFPageIndex = loaded.storedPage;
                // A stored width outside the range is pulled to its nearest end, so 500 becomes
                // 360 and 90 becomes 150.
                pdfReaderSidebarWidth = std::clamp(loaded.sidebarWidth, 150.0, 360.0);
                pdfTextMarkupPreferences = PDFTextMarkupPreferences::fromDictionary(loaded.markup);
                detailNavigationIDs = navigationIDs.value_or(std::vector<std::string>{});
                pdfSummaryProgress = std::nullopt;
                // The summary, visual description and importance start empty so that the previous
                // document's values are not shown under this one while its own are being read.
                summaryState = ItemSummaryState{};
                detailVisualDescription = VisualDescriptionState{std::nullopt, "", VisualDescriptionPhase::idle};
                detailImportance = std::nullopt;
                if (recordsNavigation) recordNavigation(NavigationDestination::forDetail(itemID));
                else replaceCurrentDetailNavigation(itemID);
                // completion runs once the detail fields are set but before activeItem changes and
                // before the opening flag drops. Code passed in here must not rely on activeItem
                // naming the new file.
                if (completion) completion();
                isOpeningDetailItem = false;
                updateNavigationAvailability();
                // Has to precede activateDocumentTab, whose snapshot step works on whichever
                // document is shown.
                activeItem = loaded.item;
                activateDocumentTab(loaded.item, loaded.url);
                if (timing) timing->logStage("detail-published");
                emit detailOpenEnded(QString::fromStdString(itemID), true);
                // The open is recorded first, then the inspector values come, and only then is the list read
                // again; a failed read keeps the list as it was.
                const auto stillShown = [this, current, itemID] {
                    // Two tests are needed: the id catches a newer open, and the item test catches
                    // a document that was closed or replaced without one.
                    return current() && activeItem() && activeItem()->id == itemID;
                };
                // Each step starts from the previous one's continuation. Usage goes first so that
                // the list read at the end already contains the new open, and both usage and
                // inspector reads continue after a failure, so neither can block what follows.
                recordDocumentUsage(itemID, [=, this, shownItem = loaded.item] {
                    loadInspectorData(shownItem, requestID, timing, [=, this] {
                        if (!stillShown()) return;
                        onStore<std::vector<VaultItem>>(
                            *this, vaultStore, [](VaultStore& vault) { return vault.fetchAllItems(); },
                            [this, stillShown, shownItem, url = loaded.url](std::vector<VaultItem> all) {
                                // Asked again after the fetch, which is one more trip through a
                                // worker during which the user can move on.
                                if (!stillShown()) return;
                                items = std::move(all);
                                refreshFilterTags();
                                refreshItemThumbnail(shownItem, url);
                            },
                            [](std::exception_ptr) {});
                    });
                });
        };
    });
}

// The note is loaded here: its text read from the vault and published as the open note.
void AppShellState::loadNoteDetail(const std::string& requestID, const VaultItem& item, bool recordsNavigation,
                                   std::function<void()> completion,
                                   std::function<void(bool opened, std::exception_ptr error)> ended) {
    // The same token test as for files, but the note path has a second way of ending: ended, when
    // given, learns how the open went.
    const auto current = [this, requestID] { return detailOpenRequestID == requestID; };
    // Opened false with a null error means another open took over, which a caller can tell apart
    // from a failure, where the error is set.
    const auto superseded = [this, item, ended] {
        emit detailOpenEnded(QString::fromStdString(item.id), false);
        if (ended) ended(false, nullptr);
    };
    const auto fail = [this, current, item, ended](std::exception_ptr error) {
        // With ended given, the error goes to the caller, no error window appears and the loading
        // flags stay as they are. Without it, the flags and the window are handled below, for the
        // latest request alone.
        if (ended) {
            emit detailOpenEnded(QString::fromStdString(item.id), false);
            return ended(false, error);
        }
        if (current()) {
            loadingDocumentTabID = std::nullopt;
            isOpeningDetailItem = false;
            updateNavigationAvailability();
            activePresentation = WindowPresentation::error(localized("无法打开 Markdown"), L10n::userMessage(error));
        }
        emit detailOpenEnded(QString::fromStdString(item.id), false);
    };
    prepareToLeaveDocument([=, this](std::exception_ptr leaveError) {
        if (leaveError) return fail(leaveError);
        if (!current()) return superseded();
        captureActiveDocumentPosition();
        // Comes after the position capture because restoreDetail reads the kept positions and
        // replaces the shown document, after which the old one's place could no longer be taken.
        if (reopenResidentNote(*this, item, recordsNavigation, completion)) return;
        std::optional<std::string> left;
        if (const auto shown = detailItem()) left = shown->id;
        const int revision = editorRevision;
        struct Loaded {
            VaultItem item;
            std::filesystem::path url;
            std::string text;
            std::vector<VaultTag> tags;
            std::vector<CustomLinkDetail> custom, semantic;
            ItemSummaryState summary;
            std::optional<double> importance;
        };
        const std::string itemID = item.id;
        onStore<Loaded>(
            *this, store,
            [itemID](VaultStore& vault) {
                // An AI Relay note has its relay read once before its text (the result is not needed here;
                // a relay that cannot be read leaves an ordinary note).
                bool relay = false;
                // Both relay calls swallow their errors, in contrast to the reads below, where an
                // exception reaches fail and ends the open.
                try { relay = vault.hasRelay(itemID); } catch (...) {}
                if (relay) {
                    try { vault.loadRelayDocument(itemID); } catch (...) {}
                }
                // The note's inspector values are read with its text: without them its tags and links stayed
                // empty and its importance showed "Calculating" for as long as the note was open.
                Loaded loaded;
                loaded.item = vault.fetchItem(itemID);
                loaded.text = vault.readNoteText(itemID);
                // The first failing read ends the open with its error; nothing of the note is shown yet.
                loaded.tags = vault.fetchItemTags(itemID);
                loaded.custom = vault.fetchManualLinkDetails(itemID);
                loaded.semantic = vault.fetchSemanticLinkDetails(itemID);
                loaded.url = vault.itemFileURL(itemID);
                loaded.summary = vault.fetchDocumentSummaryState(itemID);
                loaded.importance = vault.fetchImportanceScore(itemID);
                return loaded;
            },
            [=, this](Loaded loaded) {
                // Reading a long note with its links takes time, so the id is tested before
                // anything of the open note is replaced.
                if (!current()) return superseded();
                try {
                    verifyDocumentUnchanged(left, revision);
                } catch (...) {
                    return fail(std::current_exception());
                }
                rememberDetailOrigin();
                // A timer started for the previous note must not fire once noteText holds this
                // one.
                if (autosaveTask) autosaveTask->cancel();
                // Text and saved text start equal, with revision zero and no unsaved changes, so
                // the note begins clean. noteSavedText is later handed to saveNoteText as the last
                // text known to be saved, so it must be what the store returned.
                noteText = loaded.text;
                noteSavedText = loaded.text;
                noteSaveError = std::nullopt;
                editorRevision = 0;
                noteHasUnsavedChanges = false;
                // The shell shows either a file or a note; the publishing code keeps one of
                // activeItem and activeNote empty.
                activeItem = std::nullopt;
                startDetailOf(*this, loaded.item);
                detailTags = loaded.tags;
                detailCustomLinks = loaded.custom;
                detailSemanticLinks = loaded.semantic;
                detailFileURL = loaded.url;
                // A PDF shown before keeps neither its outline destinations nor its summary progress here.
                detailNavigationIDs = std::vector<std::string>{};
                pdfSummaryProgress = std::nullopt;
                summaryState = loaded.summary;
                detailImportance = library::importanceLevel(loaded.importance);
                // A file opened just before may still have an inspector batch under way. Clearing
                // the pending ids makes that batch find nobody waiting, so it cannot overwrite the
                // values published above.
                clearPendingInspectorData();
                if (recordsNavigation) recordNavigation(NavigationDestination::forDetail(itemID));
                // As for files, completion runs before the new document becomes the active one.
                if (completion) completion();
                isOpeningDetailItem = false;
                loadingDocumentTabID = std::nullopt;
                // Set after the text and detail fields and before the tab is activated, because
                // the snapshot taken there copies the state of the shown note.
                activeNote = loaded.item;
                activateDocumentTab(loaded.item, loaded.url);
                // Must follow activateDocumentTab: storeResidentMarkdown ignores a document that
                // has no cache entry and resources yet, and activation creates both.
                storeResidentMarkdown(itemID, loaded.text);
                updateNavigationAvailability();
                emit detailOpenEnded(QString::fromStdString(itemID), true);
                // Once the open is recorded (view count, last opened), the whole list is read again; while this
                // open is still the latest, the list, the filter tags, the summary observation and the thumbnail
                // follow it.
                auto vaultStore = store;
                // The store pointer is copied now, so the list is read from the store this note
                // came from even if the member is replaced while the usage is being recorded.
                recordDocumentUsage(itemID, [this, current, vaultStore, shownItem = loaded.item, url = loaded.url] {
                    if (!vaultStore) return;
                    onStore<std::vector<VaultItem>>(
                        *this, vaultStore, [](VaultStore& vault) { return vault.fetchAllItems(); },
                        [this, current, shownItem, url](std::vector<VaultItem> all) {
                            if (!current()) return;
                            items = std::move(all);
                            refreshFilterTags();
                            startSummaryObservation(shownItem.id);
                            startNoteThumbnailTask(shownItem, url);
                        },
                        [this, current](std::exception_ptr error) {
                            if (current())
                                activePresentation = WindowPresentation::error(localized("无法打开 Markdown"), L10n::userMessage(error));
                        });
                });
                // Reported as soon as the note is on screen, without waiting for the usage record
                // or the list.
                if (ended) ended(true, nullptr);
            },
            fail);
    });
}

// MARK: Inspector data

namespace {

// Still images and videos can have a visual description; the comparison ignores case, so "MP4"
// counts. For other extensions loadInspectorData skips the store call and keeps the idle state.
bool isVisuallyDescribable(const std::string& extension) {
    static const char* const kinds[] = {"jpg", "jpeg", "png", "heic", "heif", "tif", "tiff", "webp", "gif", "bmp",
                                        "mov", "mp4", "m4v"};
    const auto lower = lowercased(extension);
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* kind) { return lower == kind; });
}

}  // namespace

// Gathers everything beside the document itself in one worker task and publishes it in one step.
// done is called whether the values were published, were out of date or there is no store, because
// loadItemDetail hangs its list refresh on it.
void AppShellState::loadInspectorData(const VaultItem& item, const std::string& requestID,
                                      std::optional<DocumentSwitchTiming> timing, std::function<void()> done) {
    if (!store) {
        if (done) done();
        return;
    }
    struct Batch {
        std::vector<VaultTag> tags;
        std::vector<CustomLinkDetail> custom, semantic;
        ItemSummaryState summary;
        VisualDescriptionState visual;
        std::optional<int> importance;
    };
    auto vaultStore = store;
    const std::string itemID = item.id;
    const bool describable = isVisuallyDescribable(item.fileExtension);
    startTask([this, vaultStore, itemID, describable, requestID, timing, done](platform::TaskContext&) {
        Batch batch;
        // Each stage's line counts from the one before it; without timing nothing is logged.
        double since = DocumentSwitchTiming::uptime();
        const auto stage = [&](const char* name) {
            if (timing) since = timing->logStage(name, since);
        };
        // Each read on its own: a failure gives that read's empty value and nothing else.
        const double batchStart = since;
        try { batch.tags = vaultStore->fetchItemTags(itemID); } catch (...) {}
        stage("tags");
        try { batch.custom = vaultStore->fetchManualLinkDetails(itemID); } catch (...) {}
        stage("manual-links");
        try { batch.semantic = vaultStore->fetchSemanticLinkDetails(itemID); } catch (...) {}
        stage("semantic-links");
        try { batch.summary = vaultStore->fetchDocumentSummaryState(itemID); } catch (...) { batch.summary = ItemSummaryState{}; }
        stage("summary");
        batch.visual = VisualDescriptionState{std::nullopt, "", VisualDescriptionPhase::idle};
        // A failed read here is shown differently from the others: the description becomes
        // unavailable with a message, while idle stays reserved for kinds that have none or for
        // nothing read yet.
        if (describable) {
            try {
                batch.visual = vaultStore->fetchVisualDescriptionState(itemID);
            } catch (...) {
                batch.visual = VisualDescriptionState{std::nullopt, localized("暂时无法核对文件，视觉描述已隐藏"),
                                                      VisualDescriptionPhase::unavailable};
            }
        }
        stage("visual-description");
        try { batch.importance = library::importanceLevel(vaultStore->fetchImportanceScore(itemID)); } catch (...) {}
        stage("importance");
        if (timing) timing->logStage("detail-query-batch", batchStart);
        // The batch is complete before it is posted, so the main thread never sees half of it, and
        // the worker touches no detail field.
        postToMain([this, batch = std::move(batch), itemID, requestID, timing, done] {
            // The values are published for the open still waiting for them only; the caller goes on either way.
            const bool waited = pendingInspectorRequestID == requestID && activeItem() && activeItem()->id == itemID;
            if (waited) {
                detailTags = batch.tags;
                detailCustomLinks = batch.custom;
                detailSemanticLinks = batch.semantic;
                summaryState = batch.summary;
                detailVisualDescription = batch.visual;
                // A score that could not be read shows no level (the inspector's "Calculating").
                detailImportance = batch.importance;
                // The order matters: the snapshot is refused while this item is still pending, so
                // clearing must come first. Swapped, the tab would keep no snapshot with its tags,
                // links and summary.
                clearPendingInspectorData();
                captureResidentDetailSnapshot();
                startSummaryObservation(itemID);
                if (timing) timing->logStage("inspector-published");
                emit inspectorDataPublished(QString::fromStdString(itemID));
            }
            if (done) done();
        });
    });
}

// Both ids are cleared together; loadInspectorData tests the request id and the snapshot tests the
// item id, and one left behind would make the two disagree.
void AppShellState::clearPendingInspectorData() {
    pendingInspectorRequestID.reset();
    pendingInspectorItemID = std::nullopt;
}

// MARK: Leaving

void AppShellState::editNoteText(const std::string& text) {
    // Setting the text it already has does not count as an edit, so a view that echoes the current
    // text back causes no save and no change of revision.
    if (!activeNote() || text == noteText()) return;
    noteText = text;
    noteTextDidChange();
}

// Each call replaces the pending timer, so the save comes one full delay after the last edit, not
// after the first.
void AppShellState::scheduleNoteAutosave() {
    if (autosaveTask) autosaveTask->cancel();
    autosaveTask = std::make_unique<platform::DelayedCall>(*documentClock, [this] {
        // The timer callback only posts; the note's state is read on the main thread, when the
        // save really starts, so it takes the text as it is then.
        postToMain([this] { saveActiveNote(); });
    });
    autosaveTask->schedule(noteAutosaveDelay);
}

// Every path that replaces the shown document passes through here first in the two loaders. done
// receives null when the document may be left and an exception when it must stay. It can be called
// before this method returns, as it is when nothing needs saving.
void AppShellState::prepareToLeaveDocument(DocumentCompletion done) {
    // An unset hook raises no objection. A hook that returns false keeps the document open, and
    // nothing has been captured or cancelled at that point.
    if (prepareDocumentForNavigation && !prepareDocumentForNavigation())
        return done(std::make_exception_ptr(DetailNavigationError()));
    captureActiveDocumentPosition();
    if (autosaveTask) autosaveTask->cancel();
    // A second save must not start beside a running one, as it would pass on a last-saved text
    // that the first is about to replace.
    if (noteSaveTask && !noteSaveTask->isFinished()) {
        auto running = *noteSaveTask;
        // The wait happens on a worker. On the main thread it would freeze the interface and hold
        // up the running save's own continuation, which is posted there. The task handle is copied
        // because the member may be assigned again meanwhile.
        startTask([this, running, done](platform::TaskContext&) {
            running.wait();
            postToMain([this, done] { saveOpenNote(done); });
        });
        return;
    }
    saveOpenNote(std::move(done));
}

// Steps 5 to 18 of leaving: a changed note is written, then the shell catches up with the saved record.
void AppShellState::saveOpenNote(DocumentCompletion done) {
    // With no note, no store or no change there is nothing to write, and leaving goes ahead at
    // once.
    if (!activeNote() || !store || !noteHasUnsavedChanges()) return done(nullptr);
    // Note, revision and text are copied together, so they describe one moment. The user can keep
    // typing during the save, and the revision later shows whether they did.
    const VaultItem note = *activeNote();
    const int revision = editorRevision;
    const std::string text = noteText();
    const auto lastSaved = noteSavedText;
    auto vaultStore = store;
    noteIsSaving = true;
    struct Saved {
        VaultItem item;
        std::vector<VaultItem> items;
    };
    // Shared because several continuations lead to the same completion; the paths exclude one
    // another, so one of them ends the save.
    auto finish = std::make_shared<DocumentCompletion>(std::move(done));
    noteSaveTask = startTask([this, vaultStore, note, revision, text, lastSaved, finish](platform::TaskContext&) {
        VaultItem saved;
        try {
            saved = vaultStore->saveNoteText(note.id, text, false, std::nullopt, lastSaved);
        } catch (...) {
            auto error = std::current_exception();
            // noteHasUnsavedChanges is left set, so the text still counts as unsaved and
            // verifyDocumentUnchanged will not let it be replaced.
            postToMain([this, finish, error] {
                noteIsSaving = false;
                (*finish)(error);
            });
            return;
        }
        postToMain([this, vaultStore, note, saved, revision, text, finish] {
            noteIsSaving = false;
            // The text is written: an error left by an earlier attempt is over, so only one the relay step
            // sets below fails this save.
            if (activeNote() && activeNote()->id == note.id) {
                // Done only while this note is the active one; otherwise another note's saved text
                // would be overwritten with this one's.
                noteSavedText = text;
                noteSaveError = std::nullopt;
            }
            // The continuations are defined innermost first and run in the order relay, thumbnail,
            // list. Each ends in finish, either directly or through the next.
            const auto afterRelay = [this, vaultStore, note, saved, revision, finish] {
                // The error was cleared above, so one found here comes from the relay step, and
                // the document must not be left with it.
                if (noteSaveError()) return (*finish)(std::make_exception_ptr(DetailNavigationError()));
                const auto caughtUp = [this, vaultStore, note, saved, revision, finish] {
                    // When the note is no longer active its text is already written, and the shell
                    // has no state of it to bring up to date.
                    if (!activeNote() || activeNote()->id != note.id) return (*finish)(nullptr);
                    activeNote = saved;
                    // This save has just changed the file. Without a fresh signature the kept
                    // resources would look outdated, and the next visit would drop them and read
                    // the note again.
                    if (auto resources = documentResources.find(note.id); resources != documentResources.end())
                        resources->second->signature = documentFileSignature(resources->second->url);
                    onStore<std::vector<VaultItem>>(
                        *this, vaultStore, [](VaultStore& vault) { return vault.fetchAllItems(); },
                        [this, note, revision, finish](std::vector<VaultItem> all) {
                            if (!activeNote() || activeNote()->id != note.id) return (*finish)(nullptr);
                            items = std::move(all);
                            refreshVaultSummary();
                            refreshFilterTags();
                            // A save begun at revision 7 clears the unsaved flag if the editor is
                            // still at 7. At 9 there is newer text: the flag stays, autosave is
                            // scheduled and leaving is refused with an error.
                            if (editorRevision == revision) {
                                noteHasUnsavedChanges = false;
                                startSummaryTask(note.id, std::chrono::seconds(2));
                                return (*finish)(nullptr);
                            }
                            // Typed while the save ran: the newer text stays and is saved later.
                            scheduleNoteAutosave();
                            (*finish)(std::make_exception_ptr(DetailNavigationError()));
                        },
                        [finish](std::exception_ptr error) { (*finish)(error); });
                };
                // The cached thumbnail shows the old content: it goes before the shell catches up.
                const auto service = thumbnailService;
                // An unchanged content version means the thumbnail still fits, so its removal and
                // the extra trip to a worker are skipped.
                if (!service || saved.contentVersion == note.contentVersion) return caughtUp();
                startTask([this, service, saved, caughtUp](platform::TaskContext&) {
                    service->removeThumbnail(saved.id);
                    postToMain(caughtUp);
                });
            };
            // The relay step is optional and must call afterRelay when it is finished; the rest of
            // the save, including finish, hangs on that call.
            if (reconcileRelayNote) reconcileRelayNote(note.id, revision, text, afterRelay);
            else afterRelay();
        });
    });
}

// The synchronous check made just before publishing, throwing instead of returning a result. It
// accepts two cases: nothing was shown and nothing is, or the same id is still shown. In both, the
// revision must match and nothing may be unsaved.
void AppShellState::verifyDocumentUnchanged(const std::optional<std::string>& expectedItemID, int revision) const {
    if (prepareDocumentForNavigation && !prepareDocumentForNavigation()) throw DetailNavigationError();
    const auto& shown = detailItem();
    if (shown) {
        if (!expectedItemID || *expectedItemID != shown->id) throw DetailNavigationError();
    } else if (expectedItemID) {
        throw DetailNavigationError();
    }
    // The revision catches typing since the read began. The flag is also needed because a note
    // could have unsaved text without its revision having moved from the one captured.
    if (editorRevision != revision || noteHasUnsavedChanges()) throw DetailNavigationError();
}

// MARK: Residency

void AppShellState::activateDocumentTab(const VaultItem& item, const std::filesystem::path& url) {
    // Both hooks belong to the view of the document being left and would answer for the wrong one
    // from now on. Its position must therefore be captured before this call, as the loaders do.
    captureDocumentPosition = nullptr;
    prepareDocumentForNavigation = nullptr;
    documentTabItems[item.id] = item;
    documentTabs.modify([&](DocumentTabSession& session) {
        // A tab that is already open keeps its place in the strip; only a new one is added at the
        // end.
        if (std::find(session.orderedItemIDs.begin(), session.orderedItemIDs.end(), item.id) ==
            session.orderedItemIDs.end())
            session.orderedItemIDs.push_back(item.id);
        session.activeItemID = item.id;
        // The last id is the most recently used. With A, B, C in the list, activating A gives B,
        // C, A, and the erase keeps an id from appearing twice.
        std::erase(session.recentItemIDs, item.id);
        session.recentItemIDs.push_back(item.id);
    });
    scheduleDocumentSessionSave();
    loadingDocumentTabID = std::nullopt;
    auto resources = documentTabResources(item.id, url);
    documentCache.activate(item.id, documentUptime());
    // The cost is set before trimming so that the eviction rules see this document's size; a
    // negative estimate counts as zero.
    documentCache.entries[item.id].cost = std::max<std::int64_t>(0, resources->estimatedCost());
    trimDocumentCache(false);
    // Comes after the resources have been made, since the snapshot is stored inside them and is
    // skipped when there are none.
    captureResidentDetailSnapshot();
    // The timer also serves as the sign that maintenance is running, so later activations do not
    // start a second loop.
    if (!documentCacheTimer_) startDocumentCacheMaintenance();
}

// Kept resources are reused only if both the path and the file's signature still match. Otherwise
// they are replaced whole, snapshot and rendered text included, because all of it was made from
// the former file.
std::shared_ptr<DocumentTabResources> AppShellState::documentTabResources(const std::string& itemID,
                                                                          const std::filesystem::path& url) {
    if (auto existing = documentResources.find(itemID); existing != documentResources.end()) {
        if (existing->second->url == url && existing->second->signature == documentFileSignature(url))
            return existing->second;
        if (existing->second->stopAudio) existing->second->stopAudio();
    }
    // Reached for a first visit as well as for a changed file, so a player still bound to this id
    // does not go on with the previous contents.
    if (releaseMediaPlayers) releaseMediaPlayers(itemID);
    auto fresh = std::make_shared<DocumentTabResources>(url);
    documentResources[itemID] = fresh;
    return fresh;
}

// To be called whenever the resident data of a document changes size. A document without resources
// costs nothing, and the trim runs even when the id has no entry.
void AppShellState::refreshDocumentCacheCost(const std::string& itemID) {
    if (auto entry = documentCache.entries.find(itemID); entry != documentCache.entries.end()) {
        const auto resources = documentResources.find(itemID);
        entry->second.cost =
            resources == documentResources.end() ? 0 : std::max<std::int64_t>(0, resources->second->estimatedCost());
    }
    trimDocumentCache(false);
}

void AppShellState::storeResidentMarkdown(const std::string& itemID, std::optional<std::string> markdown) {
    // A document evicted in the meantime is not brought back by a late result; without a cache
    // entry its memory would not be counted.
    if (!documentCache.entries.count(itemID)) return;
    const auto resources = documentResources.find(itemID);
    if (resources == documentResources.end()) return;
    // A rendered form belongs to the text it was rendered from; with other text it would show a stale note.
    if (resources->second->markdown != markdown) {
        resources->second->renderedMarkdown.reset();
        resources->second->renderedMarkdownLength.reset();
    }
    resources->second->markdown = std::move(markdown);
    refreshDocumentCacheCost(itemID);
}

void AppShellState::storeRenderedMarkdown(const std::string& itemID, const std::string& markdown,
                                          std::shared_ptr<void> rendered, std::int64_t renderedLength) {
    // Rendering may finish after the tab was evicted, in which case the result is dropped.
    if (!documentCache.entries.count(itemID)) return;
    const auto resources = documentResources.find(itemID);
    if (resources == documentResources.end() || !resources->second) return;
    // The text is stored with its rendered form, so storeResidentMarkdown can later tell by
    // comparison whether the two still belong together.
    resources->second->markdown = markdown;
    resources->second->renderedMarkdown = std::move(rendered);
    resources->second->renderedMarkdownLength = renderedLength;
    refreshDocumentCacheCost(itemID);
}

// Asks the cache which documents to give up, releases each, then publishes the remaining ids. The
// ids with playing media are passed along for the decision, and force is set when the system
// reports memory pressure.
void AppShellState::trimDocumentCache(bool force) {
    const std::set<std::string> playing = playingMediaItemIDs ? playingMediaItemIDs() : std::set<std::string>{};
    for (const auto& id : documentCache.evictions(force, playing, documentUptime())) {
        releaseDocumentResources(id);
    }
    // The published set is assigned only when it differs, so a trim that evicts nothing does not
    // notify its observers.
    if (auto resident = cachedDocumentIDs(); resident != residentDocumentIDs()) residentDocumentIDs = resident;
}

void AppShellState::releaseDocumentResources(const std::string& itemID) {
    if (auto resources = documentResources.find(itemID); resources != documentResources.end()) {
        // Audio is stopped while the resources still exist; erasing the entry first would take the
        // function that stops it away.
        if (resources->second->stopAudio) resources->second->stopAudio();
        documentResources.erase(resources);
    }
    if (releaseMediaPlayers) releaseMediaPlayers(itemID);
}

std::set<std::string> AppShellState::cachedDocumentIDs() const {
    std::set<std::string> ids;
    for (const auto& [id, entry] : documentCache.entries) ids.insert(id);
    return ids;
}

void AppShellState::startDocumentCacheMaintenance() {
    // The trim loop: a timer of its own that comes back every interval while tabs are open.
    auto alive = documentAlive_;
    // The callback holds its own share of the alive flag and tests it before it touches the shell,
    // which may be gone when the timer fires.
    documentCacheTimer_ = std::make_unique<platform::DelayedCall>(*documentClock, [this, alive] {
        if (!*alive) return;
        postToMain([this] {
            // Maintenance can be stopped between the posting and this run; an empty timer is the
            // sign of it, and without the test the reschedule below would use a null pointer.
            if (!documentCacheTimer_) return;
            trimDocumentCache(false);
            documentCacheTrimPasses += 1;
            // Scheduled again after the trim, so the interval runs from the end of one pass and
            // two passes cannot overlap.
            documentCacheTimer_->schedule(documentCacheTrimInterval);
        });
    });
    documentCacheTimer_->schedule(documentCacheTrimInterval);
    // A factory, when set, replaces the platform's pressure source.
    documentMemoryPressure = makeMemoryPressureSource ? makeMemoryPressureSource()
                                                      : std::make_unique<platform::LinuxMemoryPressureSource>();
    documentMemoryPressure->start([this, alive](platform::MemoryPressureLevel) {
        if (!*alive) return;
        postToMain([this] {
            // Under pressure the trim is forced instead of waiting for the next interval, whatever
            // level was reported.
            if (documentCacheTimer_) trimDocumentCache(true);
        });
    });
}

void AppShellState::stopDocumentCacheMaintenance() {
    // The source is stopped before it is destroyed. Dropping the timer afterwards also disarms
    // runs already posted, since both kinds test it, and lets the next tab activation start
    // maintenance again.
    if (documentMemoryPressure) documentMemoryPressure->stop();
    documentMemoryPressure.reset();
    documentCacheTimer_.reset();
}

// MARK: Positions and snapshots

void AppShellState::captureActiveDocumentPosition() {
    // The view writes its own position first, through the capture registered for the note or else
    // the general hook; the page, scale and zoom held by the shell are then merged in.
    const auto& shown = detailItem();
    if (activeNote() && markdownPositionCaptures.count(activeNote()->id)) markdownPositionCaptures[activeNote()->id]();
    else if (captureDocumentPosition) captureDocumentPosition();
    if (!shown) return;
    captureResidentDetailSnapshot();
    // Positions are kept for open tabs. A document whose tab has been closed is passed over, so
    // its entry does not come back.
    const auto& ordered = documentTabs().orderedItemIDs;
    if (std::find(ordered.begin(), ordered.end(), shown->id) == ordered.end()) return;
    // Starts from the stored position, so what the view has just written survives and only the
    // fields below are replaced.
    DocumentReadingPosition position = documentReadingPosition(shown->id);
    if (!activeNote() && shown->itemKind == "file") {
        if (lowercased(shown->fileExtension) == "pdf") {
            // A kept point belongs with the page stored beside it. Replacing that page alone would
            // pair the point with another page.
            if (!position.pdfPagePoint) position.pdfPageIndex = detailPDFPageIndex();
            position.pdfScale = detailPDFScaleFactor();
        } else if (mediaPreviewKind(shown->fileExtension) == MediaPreviewKind::image) {
            position.imageZoom = previewImageZoom();
        }
    }
    documentPositions[shown->id] = position;
}

// Stores a closure that can bring the shown document back without the store. It is replaced at
// activation, when inspector values arrive and when the document is left, so the latest state is
// the one restored.
void AppShellState::captureResidentDetailSnapshot() {
    const auto& shown = detailItem();
    if (!shown) return;
    // Until the inspector values have arrived the tags, links and summary are placeholders, and a
    // snapshot of them would show an empty inspector on return.
    if (pendingInspectorItemID() == shown->id) return;
    const auto resources = documentResources.find(shown->id);
    if (!detailFileURL() || resources == documentResources.end()) return;
    // Everything is copied into locals now. The closure runs when these members already describe
    // another document, so reading them there would restore the wrong one.
    const VaultItem item = *shown;
    const auto url = *detailFileURL();
    const auto text = noteText();
    const auto saved = noteSavedText;
    const auto draft = meaningDraft();
    const bool draftChanged = meaningHasUnsavedChanges();
    const auto tags = detailTags();
    const auto custom = detailCustomLinks();
    const auto semantic = detailSemanticLinks();
    const auto fallback = detailFallbackPreview();
    const auto navigation = detailNavigationIDs();
    const auto summary = summaryState();
    const auto visual = detailVisualDescription();
    const auto importance = detailImportance();
    const auto sidebar = pdfReaderSidebarWidth();
    const auto markup = pdfTextMarkupPreferences();
    auto alive = documentAlive_;
    resources->second->restoreDetail = [=, this] {
        if (!*alive) return;
        // The resets go first; run after the assignments, they could wipe the values just
        // restored.
        resetPreviewState();
        resetPDFReaderState();
        detailFileURL = url;
        noteText = item.itemKind == "note" ? text : std::string();
        noteSavedText = saved;
        noteSaveError = std::nullopt;
        // The text comes back as a clean, saved note. The loaders capture again after the leaving
        // save has finished, so the kept text and saved text belong together.
        editorRevision = 0;
        noteHasUnsavedChanges = false;
        meaningDraft = draft;
        // Unlike note text, a meaning draft is not saved on leaving, so an unfinished one comes
        // back with its changed flag.
        meaningHasUnsavedChanges = draftChanged;
        detailTags = tags;
        detailCustomLinks = custom;
        detailSemanticLinks = semantic;
        detailFallbackPreview = fallback;
        detailNavigationIDs = navigation;
        summaryState = summary;
        detailVisualDescription = visual;
        detailImportance = importance;
        pdfReaderSidebarWidth = sidebar;
        pdfTextMarkupPreferences = markup;
        // The page, scale and zoom come from the reading position kept when the tab was left, not from
        // the moment the snapshot was taken.
        const auto position = documentReadingPosition(item.id);
        detailPDFPageIndex = position.pdfPageIndex;
        detailPDFScaleFactor = position.pdfScale;
        lastPersistedPDFPageIndex = position.pdfPageIndex;
        previewImageZoom = position.imageZoom;
        pdfSummaryProgress = std::nullopt;
        loadingDocumentTabID = std::nullopt;
        isOpeningDetailItem = false;
        // The list may have been read again since the snapshot, with a new favourite flag or
        // version, so its record is preferred. The snapshot's own copy serves when the item is not
        // in the list.
        const auto& all = items();
        const auto fresher = std::find_if(all.begin(), all.end(), [&](const VaultItem& each) { return each.id == item.id; });
        const VaultItem shownItem = fresher != all.end() ? *fresher : item;
        if (shownItem.itemKind == "note") {
            activeNote = shownItem;
            activeItem = std::nullopt;
        } else {
            activeNote = std::nullopt;
            activeItem = shownItem;
        }
    };
}

// Returned by value, with an empty position for an unknown id. The lookup uses find, so asking
// adds no entry.
DocumentReadingPosition AppShellState::documentReadingPosition(const std::string& itemID) const {
    const auto found = documentPositions.find(itemID);
    return found == documentPositions.end() ? DocumentReadingPosition{} : found->second;
}

std::optional<int> AppShellState::savedReadingPage(const std::string& itemID, int pageCount) const {
    if (!activeItem() || activeItem()->id != itemID || !isPaginatedExtension(activeItem()->fileExtension))
        return std::nullopt;
    // Progress counts for the content version it was recorded with; after the file's content
    // changes its old page numbers may mean nothing.
    const auto found = readingProgress().find(itemID);
    if (found == readingProgress().end() || found->second.contentVersion != activeItem()->contentVersion)
        return std::nullopt;
    // Index 12 in a document of 10 pages gives 9, a negative index gives 0, and a page count of 0
    // also gives 0, because the upper bound itself never falls below 0.
    return std::min(std::max(found->second.pageIndex, 0), std::max(pageCount - 1, 0));
}

void AppShellState::updateReadingProgress(const std::string& itemID, int pageIndex, int pageCount) {
    if (pageCount < 1 || pageIndex < 0) return;
    if (!activeItem() || activeItem()->id != itemID || !isPaginatedExtension(activeItem()->fileExtension)) return;
    // An index past the end is stored as the last page: 10 of 10 pages becomes index 9.
    const DocumentReadingProgress progress{activeItem()->contentVersion, std::min(pageIndex, pageCount - 1), pageCount};
    // An unchanged position returns before the pending write is touched, so repeated reports of
    // one page do not keep postponing it.
    if (const auto found = readingProgress().find(itemID); found != readingProgress().end() && found->second == progress)
        return;
    readingProgress.modify([&](auto& all) { all[itemID] = progress; });
    // A burst of page turns writes its last page only: each turn replaces the pending write.
    readingProgressSaveTasks.erase(itemID);
    auto vaultStore = store;
    // The write captures the store and the values, not the shell, so it does not depend on the
    // shell's later state.
    auto call = std::make_unique<platform::DelayedCall>(*documentClock, [vaultStore, itemID, progress] {
        if (!vaultStore) return;
        try {
            vaultStore->saveDocumentReadingProgress(itemID, progress.contentVersion, progress.pageIndex,
                                                    progress.pageCount);
        } catch (...) {
            logLine("Tessaril: reading progress save failed: " + describe(std::current_exception()));
        }
    });
    call->schedule(readingProgressSaveDelay);
    readingProgressSaveTasks[itemID] = std::move(call);
}

// The pending timers are cancelled first, then the whole in-memory map is written, so nothing is
// lost with them. done comes after the last attempt.
void AppShellState::flushReadingProgress(std::function<void()> done) {
    for (auto& [id, call] : readingProgressSaveTasks) call->cancel();
    readingProgressSaveTasks.clear();
    if (!store) {
        if (done) done();
        return;
    }
    auto vaultStore = store;
    // The worker goes through a copy, since the main thread may change the map while it is being
    // written.
    auto all = readingProgress();
    startTask([this, vaultStore, all, done](platform::TaskContext&) {
        for (const auto& [id, progress] : all) {
            if (progress.pageCount < 1 || progress.pageIndex < 0) continue;
            // Each entry has its own try, so one failed write is logged and the remaining
            // documents are still saved.
            try {
                vaultStore->saveDocumentReadingProgress(id, progress.contentVersion, progress.pageIndex,
                                                        progress.pageCount);
            } catch (...) {
                logLine("Tessaril: reading progress flush failed: " + describe(std::current_exception()));
            }
        }
        if (done) postToMain(done);
    });
}

// done runs on success, on failure and without a store. Callers chain the steps that follow an
// open to it, and a failed usage record must not hold those up.
void AppShellState::recordDocumentUsage(const std::string& itemID, std::function<void()> done) {
    if (!store) {
        if (done) done();
        return;
    }
    onStore<VaultItem>(
        *this, store,
        [itemID](VaultStore& vault) {
            vault.recordItemOpened(itemID, std::chrono::system_clock::now());
            // The record is fetched after the open has been recorded, so the copy put into the
            // list and the tab already contains the new usage values.
            return vault.fetchItem(itemID);
        },
        [this, itemID, done](VaultItem fresh) {
            const auto& all = items();
            const auto found = std::find_if(all.begin(), all.end(), [&](const VaultItem& each) { return each.id == itemID; });
            if (found != all.end()) {
                // Turned into an index because modify hands out the list anew, and an iterator
                // from the read-only view could not be written through.
                const auto index = static_cast<std::size_t>(found - all.begin());
                items.modify([&](auto& list) { list[index] = fresh; });
            }
            // Updates a known tab only; a plain assignment would add an entry for a document that
            // has no tab.
            if (documentTabItems.count(itemID)) documentTabItems[itemID] = fresh;
            if (done) done();
        },
        [done](std::exception_ptr error) {
            logLine("Tessaril: file usage update failed: " + describe(error));
            if (done) done();
        });
}

void AppShellState::recordActiveDocumentUsage() {
    // During an open or the startup loading the shown document is about to change, and the open
    // records its own usage when it publishes.
    if (isOpeningDetailItem() || isStartupLoadingVisible()) return;
    const auto& shown = detailItem();
    if (shown && documentTabs().activeItemID == shown->id) recordDocumentUsage(shown->id);
}

// MARK: Meaning and favourite

void AppShellState::presentMeaningEditor() {
    const auto& shown = detailItem();
    if (!shown) return;
    // The editor starts from the stored meaning, so a draft left from an earlier, unfinished edit
    // is replaced.
    meaningDraft = shown->meaning;
    meaningHasUnsavedChanges = false;
    isMeaningEditorPresented = true;
}

void AppShellState::setMeaningDraft(const std::string& text) {
    meaningDraft = text;
    const auto& shown = detailItem();
    // Canonically equivalent texts are the same meaning; with nothing shown the draft counts as changed.
    meaningHasUnsavedChanges = !shown || unicode_text::compareCodePoints(text, shown->meaning) != 0;
}

void AppShellState::discardMeaningDraft() {
    isMeaningEditorPresented = false;
    const auto& shown = detailItem();
    meaningDraft = shown ? shown->meaning : std::string();
    meaningHasUnsavedChanges = false;
}

bool AppShellState::isMeaningOverLimit() const {
    // Counted in characters, not bytes, so a Chinese character of three UTF-8 bytes counts once. A
    // draft exactly at the limit is accepted.
    return unicode_text::characterCount(meaningDraft()) > meaningCharacterLimit;
}

// Writes the draft, updates the shown record, reads the list again and refreshes importance, in
// that order. done with true comes after the last of these, so isSavingMeaning drops earlier than
// done is called.
void AppShellState::saveMeaning(std::function<void(bool saved)> done) {
    const auto finish = [done](bool saved) {
        if (done) done(saved);
    };
    const auto& shown = detailItem();
    if (!shown || !store || isMeaningOverLimit()) return finish(false);
    // An unchanged draft counts as saved, so a caller that closes the editor on success can do so
    // without a write.
    if (!meaningHasUnsavedChanges()) return finish(true);
    // Id and text are copied because the user may switch documents or type on while the store
    // works.
    const std::string itemID = shown->id;
    const std::string text = meaningDraft();
    isSavingMeaning = true;
    auto vaultStore = store;
    const auto failed = [this, finish](std::exception_ptr error) {
        isSavingMeaning = false;
        activePresentation = WindowPresentation::error(localized("无法保存我的定义"), L10n::userMessage(error));
        finish(false);
    };
    onStore<VaultItem>(
        *this, vaultStore, [itemID, text](VaultStore& vault) { return vault.setMeaning(itemID, text); },
        [this, itemID, vaultStore, finish, failed](VaultItem saved) {
            const bool noteShown = activeNote() && activeNote()->id == itemID;
            const bool itemShown = activeItem() && activeItem()->id == itemID;
            // The document was left during the save. The store has the new meaning, but there is
            // no shown record to update, so false here does not mean that the text was refused.
            if (!noteShown && !itemShown) {
                isSavingMeaning = false;
                return finish(false);
            }
            if (noteShown) activeNote = saved;
            if (itemShown) activeItem = saved;
            if (documentTabItems.count(itemID)) documentTabItems[itemID] = saved;
            meaningHasUnsavedChanges = false;
            onStore<std::vector<VaultItem>>(
                *this, vaultStore, [](VaultStore& vault) { return vault.fetchAllItems(); },
                [this, finish](std::vector<VaultItem> all) {
                    isSavingMeaning = false;
                    items = std::move(all);
                    refreshFilterTags();
                    // The meaning weighs in the importance scores; the queue re-indexes the item afterwards.
                    refreshImportance(true, [this, finish] { wakeProcessing([finish] { finish(true); }); });
                },
                failed);
        },
        failed);
}

void AppShellState::toggleFavorite(const std::string& itemID) {
    // A second click while the first is under way is ignored; otherwise both could read the same
    // old flag or undo each other.
    if (favoritePendingItemIDs().count(itemID)) return;
    std::optional<VaultItem> found;
    for (const auto& each : items())
        if (each.id == itemID) {
            found = each;
            break;
        }
    // A shown document may be missing from the list, so the active note and the active item are
    // tried as well.
    if (!found && activeNote() && activeNote()->id == itemID) found = activeNote();
    if (!found && activeItem() && activeItem()->id == itemID) found = activeItem();
    if (!found || !store) return;
    const bool favourite = found->isFavorite;
    favoritePendingItemIDs.modify([&](auto& pending) { pending.insert(itemID); });
    // The wished value is fixed here and sent as such, not as a request to flip, so the outcome
    // does not depend on what the store holds by then.
    const bool wanted = !favourite;
    onStore<VaultItem>(
        *this, store, [itemID, wanted](VaultStore& vault) { return vault.setFavorite(itemID, wanted); },
        [this, itemID](VaultItem saved) {
            // The same record can be held as the active document and in the list, so both copies
            // are replaced; otherwise the two would show different flags.
            if (activeNote() && activeNote()->id == saved.id) activeNote = saved;
            if (activeItem() && activeItem()->id == saved.id) activeItem = saved;
            items.modify([&](auto& list) {
                for (auto& each : list)
                    if (each.id == saved.id) each = saved;
            });
            refreshFilterTags();
            // The item stays pending until its importance reflects the new flag.
            refreshImportance(false, [this, itemID] {
                favoritePendingItemIDs.modify([&](auto& pending) { pending.erase(itemID); });
            });
        },
        [this, itemID](std::exception_ptr) {
            // The flag on screen was not changed in advance, so a failure needs no rollback, just
            // the message and the end of the pending state.
            postLightNotification(LightNotificationKind::error, localized("无法更新收藏，请重试"), 6.0);
            favoritePendingItemIDs.modify([&](auto& pending) { pending.erase(itemID); });
        });
}

}  // namespace tessaril
