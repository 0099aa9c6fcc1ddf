// The notes facet of the shell: edits and saves of the open note, image insertion, the open note after moves,
// the file-system refresh's document steps, and the tidying overlay's hand-over. Main thread; store work runs
// on the worker pool and comes back through postToMain, re-checking that the note it started for is still open.

#include <QPointer>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/shell/StoreTask.hpp"
#include "app/shell/AppShellState.hpp"
#include "app/notes/TextOrganizationRun.hpp"
#include "assistant/relay/RelayEditorText.hpp"
#include "localization/L10n.hpp"
#include "platform/Errors.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/markdown/MarkdownDocumentParser.hpp"
#include "vault/relay/RelayDocument.hpp"

namespace tessaril {

namespace fs = std::filesystem;

namespace {

std::string localizedText(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The normal form two file URLs are compared in (no symbolic links resolved: the files may be gone).
fs::path standardized(const fs::path& url) { return url.lexically_normal(); }

// A relay failure: its code, none for any other error.
std::optional<std::string> relayCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RelayError& relay) {
        return relay.code();
    } catch (...) {
        return std::nullopt;
    }
}

// The image's place after the moves: the longest source that equals it or holds it wins.
fs::path followingMoves(const fs::path& image, const AppShellState::FileMoves& moves) {
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (const auto& [from, to] : moves) pairs.emplace_back(standardized(from), standardized(to));
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first.string().size() > b.first.string().size(); });
    const std::string path = image.string();
    for (const auto& [from, to] : pairs) {
        const std::string source = from.string();
        if (path == source) return to;
        if (path.size() > source.size() && path.compare(0, source.size(), source) == 0 && path[source.size()] == '/')
            return fs::path(to.string() + path.substr(source.size()));
    }
    return image;
}

}  // namespace

// MARK: Edits and saves

void AppShellState::noteTextDidChange() {
    if (!activeNote()) return;
    noteSaveError = std::nullopt;
    editorRevision += 1;
    noteHasUnsavedChanges = true;
    scheduleNoteAutosave();
}

void AppShellState::saveActiveNote() {
    if (!activeNote() || !store) return;
    if (!noteHasUnsavedChanges() || noteIsSaving()) return;
    const VaultItem note = *activeNote();
    const int revision = editorRevision;
    // An AI Relay note's task lines carry their hidden markers before they are written; an ordinary note
    // parses as a relay in none of the languages and stays as typed.
    for (const char* language : {"en", "zh-Hans", "zh-Hant"}) {
        try {
            std::string stamped = stampRelayTaskMarkers(noteText(), language);
            if (stamped != noteText()) noteText = std::move(stamped);
            break;
        } catch (const std::exception&) {
        }
    }
    const std::string text = noteText();
    const auto previous = noteSavedText;
    auto vaultStore = store;
    auto thumbnails = thumbnailService;
    noteIsSaving = true;

    const auto failed = [this](std::exception_ptr error) {
        auto code = relayCode(error);
        if (code) {
            if (*code == "conflict") error = std::make_exception_ptr(RelayError("manualConflict"));
            noteSaveError = L10n::userMessage(error);
        } else {
            activePresentation = WindowPresentation::error(localizedText("无法保存 Markdown"), L10n::userMessage(error));
        }
        noteIsSaving = false;
    };
    noteSaveTask = startTask([this, vaultStore, thumbnails, note, revision, text, previous, failed](platform::TaskContext&) {
        VaultItem saved;
        try {
            saved = vaultStore->saveNoteText(note.id, text, false, std::nullopt, previous);
        } catch (...) {
            auto error = std::current_exception();
            postToMain([failed, error] { failed(error); });
            return;
        }
        postToMain([this, vaultStore, thumbnails, note, saved, revision, text, failed] {
            // The next save's expected previous text is what was just written (the relay step may replace it).
            if (activeNote() && activeNote()->id == note.id) noteSavedText = text;
            const auto published = [this, vaultStore, note, saved, revision, failed] {
                if (!activeNote() || activeNote()->id != note.id) {
                    noteIsSaving = false;
                    return;
                }
                activeNote = saved;
                if (auto resources = documentResources.find(note.id); resources != documentResources.end())
                    resources->second->signature = documentFileSignature(resources->second->url);
                onStore<std::vector<VaultItem>>(
                    *this, vaultStore, [](VaultStore& vault) { return vault.fetchAllItems(); },
                    [this, note, revision](std::vector<VaultItem> all) {
                        if (activeNote() && activeNote()->id == note.id) {
                            items = std::move(all);
                            refreshVaultSummary();
                            refreshFilterTags();
                            if (noteSaveError()) noteHasUnsavedChanges = true;
                            else if (revision == editorRevision) noteHasUnsavedChanges = false;
                            else scheduleNoteAutosave();  // typed during the save: the newer text goes next
                            // The saved text gets its summary status re-read once the queue has had a moment.
                            startSummaryTask(note.id, std::chrono::seconds(2));
                        }
                        noteIsSaving = false;
                    },
                    failed);
            };
            // The picture of a changed note goes once the relay step has settled the file.
            const auto afterRelay = [this, thumbnails, note, saved, published] {
                if (!thumbnails || saved.contentVersion == note.contentVersion) return published();
                startTask([this, thumbnails, id = note.id, published](platform::TaskContext&) {
                    thumbnails->removeThumbnail(id);
                    postToMain(published);
                });
            };
            if (reconcileRelayNote) reconcileRelayNote(note.id, revision, text, afterRelay);
            else afterRelay();
        });
    });
}

// MARK: Images

std::string AppShellState::noteImageDescriptionLocale(const std::string& languageCode) {
    if (languageCode.rfind("zh-Hant", 0) == 0) return "zh-Hant-TW";
    if (languageCode.rfind("zh-Hans", 0) == 0) return "zh-Hans-CN";
    return "en-US";
}

void AppShellState::insertNoteImage(const fs::path& imageURL, std::function<void(std::optional<std::string>)> done) {
    if (!activeNote() || !store) return done(std::nullopt);
    const std::string noteID = activeNote()->id;
    struct Inserted {
        std::string destination;
        std::vector<VaultItem> items;
    };
    onStore<Inserted>(
        *this, store,
        [noteID, imageURL](VaultStore& vault) {
            Inserted inserted;
            inserted.destination = vault.importFileReturningItem(noteID, imageURL);
            inserted.items = vault.fetchAllItems();
            return inserted;
        },
        [this, done](Inserted inserted) {
            items = std::move(inserted.items);
            refreshVaultSummary();
            refreshFilterTags();
            // The new image's jobs are queued before the note refers to it.
            wakeProcessing([done, destination = std::move(inserted.destination)] { done(destination); });
        },
        [this, done](std::exception_ptr error) {
            activePresentation = WindowPresentation::error(localizedText("无法插入图片"), L10n::userMessage(error));
            done(std::nullopt);
        });
}

void AppShellState::insertNoteImageItem(const std::string& itemID, std::function<void(std::optional<std::string>)> done) {
    if (!store) return done(std::nullopt);
    onStore<fs::path>(
        *this, store, [itemID](VaultStore& vault) { return vault.itemFileURL(itemID); },
        [this, done](fs::path url) { insertNoteImage(url, done); },
        [this, done](std::exception_ptr error) {
            activePresentation = WindowPresentation::error(localizedText("无法插入图片"), L10n::userMessage(error));
            done(std::nullopt);
        });
}

void AppShellState::noteImageDescription(const std::string& destination, const std::optional<fs::path>& noteURL,
                                         std::function<void(std::string)> done) {
    if (!noteURL) return done({});
    const auto image = MarkdownDocumentParser::localFileURL(destination, *noteURL);
    if (!image) return done({});
    const std::string locale = noteImageDescriptionLocale(L10n::currentLanguageCode());
    if (!store) return done({});
    const fs::path url = *image;
    onStore<std::map<std::string, std::string>>(
        *this, store, [url, locale](VaultStore& vault) { return vault.fetchVisualDescriptionsByPath({url}, locale); },
        [done](std::map<std::string, std::string> found) {
            // One file was asked for: its managed path is the only possible key.
            done(found.size() == 1 ? found.begin()->second : std::string());
        },
        [done](std::exception_ptr) { done({}); });
}

void AppShellState::noteImageDescriptions(std::vector<fs::path> files, std::string locale,
                                          std::function<void(std::optional<std::map<std::string, std::string>>)> done) {
    // Without a vault no picture has a description; only a store that fails is a failure.
    using Found = std::map<std::string, std::string>;
    if (!store) return done(Found{});
    onStore<Found>(
        *this, store,
        [files = std::move(files), locale = std::move(locale)](VaultStore& vault) {
            // The store answers by managed path; one file per question ties each answer to its file.
            Found found;
            for (const auto& file : files) {
                const auto one = vault.fetchVisualDescriptionsByPath({file}, locale);
                if (one.size() == 1) found[file.string()] = one.begin()->second;
            }
            return found;
        },
        [done](Found found) { done(std::move(found)); }, [done](std::exception_ptr) { done(std::nullopt); });
}

// MARK: Moves

void AppShellState::updateOpenNoteAfterMove(const FileMoves& moves, const std::optional<fs::path>& previousNoteURL,
                                            int revisionBeforeMove, std::function<void()> done) {
    const auto finish = [done] {
        if (done) done();
    };
    const std::string requestID = detailOpenRequestID;
    if (!activeNote() || !store || !previousNoteURL) return finish();
    const std::string noteID = activeNote()->id;
    const fs::path previous = *previousNoteURL;
    onStore<std::pair<VaultItem, fs::path>>(
        *this, store, [noteID](VaultStore& vault) { return std::make_pair(vault.fetchItem(noteID), vault.itemFileURL(noteID)); },
        [this, finish, requestID, noteID, previous, moves, revisionBeforeMove](std::pair<VaultItem, fs::path> moved) {
            if (detailOpenRequestID != requestID || !activeNote() || activeNote()->id != noteID ||
                !detailFileURL() || standardized(*detailFileURL()) != standardized(previous))
                return finish();
            const fs::path newURL = moved.second;
            const bool noteMoved = standardized(previous) != standardized(newURL);
            const std::string rewritten = MarkdownDocumentParser::rewritingImageReferences(
                noteText(), [&](const std::string& destination) -> std::optional<std::string> {
                    const auto image = MarkdownDocumentParser::localFileURL(destination, previous);
                    if (!image) return std::nullopt;  // not a local file: left as written
                    const fs::path target = followingMoves(standardized(*image), moves);
                    const bool imageMoved = target != standardized(*image);
                    if (!noteMoved && !imageMoved) return std::nullopt;
                    return MarkdownDocumentParser::relativePath(newURL, target);
                });
            noteText = rewritten;
            activeNote = moved.first;
            detailFileURL = newURL;
            documentTabResources(noteID, newURL);
            if (revisionBeforeMove == editorRevision) {
                noteHasUnsavedChanges = false;
            } else {
                noteHasUnsavedChanges = true;
                scheduleNoteAutosave();
            }
            finish();
        },
        [finish](std::exception_ptr) { finish(); });
}

// MARK: File-system refresh

void AppShellState::closeVanishedDocumentTabs(std::function<void()> done) {
    if (!store) return done();
    const std::vector<std::string> ids = documentTabs().orderedItemIDs;
    onStore<std::vector<std::string>>(
        *this, store,
        [ids](VaultStore& vault) {
            std::vector<std::string> missing;
            for (const auto& id : ids) {
                try {
                    const fs::path url = vault.itemFileURL(id);
                    std::error_code error;
                    const auto status = fs::status(url, error);
                    if (status.type() == fs::file_type::not_found) missing.push_back(id);
                } catch (const VaultStore::StoreError& error) {
                    if (error.errorCase() == VaultStore::StoreError::Case::itemNotFound) missing.push_back(id);
                } catch (...) {
                }
            }
            return missing;
        },
        [this, done](std::vector<std::string> missing) {
            for (const auto& id : missing) {
                if (!contains(documentTabs().orderedItemIDs, id)) continue;
                const bool isOpenNote = activeNote() && activeNote()->id == id;
                if (isOpenNote && noteHasUnsavedChanges()) continue;  // the editor keeps the text
                const bool current = activeNote() ? activeNote()->id == id : (activeItem() && activeItem()->id == id);
                const AppPageID returnPage = detailOrigin ? detailOrigin->page : selectedPage();
                const std::string returnDirectory = detailOrigin ? detailOrigin->directory : currentDirectory();
                if (current || loadingDocumentTabID() == id) {
                    detailOpenRequestID = freshIdentifier();
                    navigationRestoreRequestID = freshIdentifier();
                    isOpeningDetailItem = false;
                    isRestoringNavigation = false;
                    loadingDocumentTabID = std::nullopt;
                }
                if (isOpenNote) {
                    if (autosaveTask) autosaveTask->cancel();
                    resetDetailState(false);
                } else if (activeItem() && activeItem()->id == id) {
                    closeItemDetail();
                }
                discardDocumentTabState(id);
                documentTabs.modify([&](DocumentTabSession& session) { session.remove(id); });
                if (current) {
                    selectedPage = returnPage;
                    scheduleDocumentSessionSave();
                    const auto& folders = directoryPaths();
                    const std::string previousDirectory = currentDirectory();
                    currentDirectory = returnDirectory == "inbox" || contains(folders, returnDirectory) ? returnDirectory : "inbox";
                    currentDirectoryDidChange(previousDirectory);
                    focusNavigationHistory(returnPage == AppPageID::files ? NavigationDestination::forFiles(currentDirectory())
                                                                          : NavigationDestination::forPage(returnPage));
                }
            }
            updateNavigationAvailability();
            done();
        },
        [done](std::exception_ptr) { done(); });
}

void AppShellState::refreshOpenDocumentRecords(std::function<void()> done) {
    if (!store) return done();
    struct Fresh {
        std::optional<VaultItem> note;
        std::optional<std::string> noteText;
        std::optional<VaultItem> item;
    };
    const std::optional<std::string> noteID = activeNote() ? std::optional(activeNote()->id) : std::nullopt;
    const std::optional<std::string> itemID = activeItem() ? std::optional(activeItem()->id) : std::nullopt;
    const int generation = ++openRecordsRefreshGeneration;
    onStore<Fresh>(
        *this, store,
        [noteID, itemID](VaultStore& vault) {
            Fresh fresh;
            if (noteID) {
                try {
                    fresh.note = vault.fetchItem(*noteID);
                } catch (...) {
                }
                // The text is read whatever the record's version: other refreshes (the summary status) take the
                // record with its new version but not the text, so the version alone cannot tell whether the
                // editor already shows what is on disk.
                if (fresh.note) {
                    try {
                        fresh.noteText = vault.readNoteText(*noteID);
                    } catch (...) {
                    }
                }
            }
            if (itemID) {
                try {
                    fresh.item = vault.fetchItem(*itemID);
                } catch (...) {
                }
            }
            return fresh;
        },
        [this, done, generation](Fresh fresh) {
            // A later refresh read the disk after this one: its records and text are the ones to keep.
            if (generation != openRecordsRefreshGeneration) return done();
            if (fresh.note && activeNote() && activeNote()->id == fresh.note->id) {
                // An outside edit of a clean note shows in the editor: otherwise the next autosave would write the
                // old text over it (the reconciliation has recorded the file's new modification time).
                const bool quiet = !noteHasUnsavedChanges() && !noteIsSaving();
                const bool newText = fresh.noteText && (!noteSavedText || *noteSavedText != *fresh.noteText);
                activeNote = *fresh.note;
                if (quiet && newText) {
                    noteSavedText = *fresh.noteText;
                    noteText = *fresh.noteText;
                }
            }
            if (fresh.item && activeItem() && activeItem()->id == fresh.item->id) activeItem = *fresh.item;
            done();
        },
        [done](std::exception_ptr) { done(); });
}

// MARK: Tidying

bool AppShellState::beginMarkdownOrganization(const std::string& selection) {
    if (isReadingAloudActive && isReadingAloudActive()) return false;
    if (isMarkdownOrganizationOpening() || markdownOrganizationRequest()) return false;
    markdownOrganizationOpeningSelection = selection;
    isMarkdownOrganizationOpening = true;
    return true;
}

void AppShellState::openMarkdownOrganization(const MarkdownOrganizationRequest& request,
                                             std::function<bool(const std::string&)> replacement) {
    if (!isMarkdownOrganizationOpening()) return;
    if (isReadingAloudActive && isReadingAloudActive()) {
        isMarkdownOrganizationOpening = false;
        markdownOrganizationOpeningSelection.reset();
        return;
    }
    markdownOrganizationReplacement = std::move(replacement);
    markdownOrganizationRequest = request;
    markdownOrganizationOpeningSelection.reset();
    isMarkdownOrganizationOpening = false;
}

void AppShellState::closeMarkdownOrganization() {
    if (isMarkdownOrganizationOpening()) isMarkdownOrganizationOpening = false;
    markdownOrganizationOpeningSelection.reset();
    markdownOrganizationRequest = std::nullopt;
    markdownOrganizationReplacement = nullptr;
}

std::shared_ptr<organization::TidyingModel> AppShellState::markdownTidyingModel() {
    // The reader lives on the main thread: a run's worker asks there and waits for the answer (or its stop).
    // The shell outlives the runs, which are its own tasks (it cancels and waits for them before it goes).
    QPointer<AppShellState> self(this);
    AppShellState* shell = this;
    QThread* mainThread = thread();
    auto readingAloud = [self, shell, mainThread](std::stop_token stop) {
        const auto ask = [self] { return self && self->isReadingAloudActive && self->isReadingAloudActive(); };
        if (QThread::currentThread() == mainThread) return ask();
        struct Answer {
            std::mutex mutex;
            std::condition_variable_any ready;
            std::optional<bool> value;
        };
        auto answer = std::make_shared<Answer>();
        shell->postToMain([ask, answer] {
            const bool active = ask();
            {
                std::lock_guard lock(answer->mutex);
                answer->value = active;
            }
            answer->ready.notify_all();
        });
        std::unique_lock lock(answer->mutex);
        if (!answer->ready.wait(lock, stop, [&] { return answer->value.has_value(); })) throw platform::CancellationError();
        return *answer->value;
    };
    return std::make_shared<organization::ScheduledTidyingModel>(textOrganizationModel, std::move(readingAloud));
}

}  // namespace tessaril
