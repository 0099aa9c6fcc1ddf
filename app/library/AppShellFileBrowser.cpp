// The library facet's file operations: import from drops, the clipboard, the open panel and the Links page;
// folders and their sizes; phone batches; moves; duplicates, renames and the clipboard copy of files.

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include <algorithm>
#include <set>
#include <system_error>

#include "app/library/LibraryFacet.hpp"
#include "localization/L10n.hpp"
#include "platform/Uuid.hpp"

namespace tessaril {
namespace fs = std::filesystem;
using library::localized;
using library::localizedTemplate;

namespace {

// Store work for imports, sizes, moves, duplicates and renames runs in flows started with
// library::startFlow, which read and write shell state through flow.main, a hop to the main thread
// that waits for its work. Imports share a counter of running operations and one reception id that
// decides whose progress is shown, and each must end in one finish call. After a change the
// listing is read back from the store and published, then the vault summary and filter tags are
// refreshed. Phone batches run on their own thread and use a depth counter to hold back file
// system refreshes.
std::string decimal(std::size_t count) { return std::to_string(count); }

// A symbolic link is not a regular file, whatever it points at; an unreadable entry counts as no file.
bool isRegularFile(const fs::path& url) {
    std::error_code error;
    // symlink_status looks at the link itself where status would follow it, and the error_code
    // overload reports an unreadable entry without throwing.
    const auto status = fs::symlink_status(url, error);
    return !error && fs::is_regular_file(status);
}

}  // namespace

// MARK: Import

std::string AppShellState::openImportOperation(const char* statusKey, int count) {
    // Each operation opened here needs one finishImportOperation later. If an import is already
    // running, the count goes from 1 to 2 and the newer id takes over the progress display, so the
    // older run's reports no longer match.
    ++pendingImportOperations;
    isImporting = true;
    const auto id = platform::randomUUID();
    importReceptionID = id;
    importReceptionProgress = std::nullopt;
    importStatus = L10n::LocalizedMessage::keyWith(statusKey, {std::to_string(count)});
    return id;
}

// A reception takes the progress over before it counts itself; the other openers count first.
std::string AppShellState::beginImportReception(int count) {
    const auto id = platform::randomUUID();
    importReceptionID = id;
    importReceptionProgress = std::nullopt;
    ++pendingImportOperations;
    isImporting = true;
    importStatus = L10n::LocalizedMessage::keyWith("app.receivingItems", {std::to_string(count)});
    return id;
}

void AppShellState::updateImportReceptionProgress(std::optional<double> fraction, const std::string& receptionID) {
    // Reports are posted, so one can arrive after its run has ended or a newer run has taken over.
    // If B started after A, the id is B's and a late report of A is dropped instead of moving B's
    // progress.
    if (!importReceptionID || *importReceptionID != receptionID) return;
    importReceptionProgress = library::clampedImportProgress(fraction);
}

void AppShellState::finishImportOperation() {
    // Floored at 0, because a count of -1 would make the next opened operation bring it to 0 and
    // its import would not be counted as running.
    pendingImportOperations = std::max(0, pendingImportOperations - 1);
    isImporting = pendingImportOperations > 0;
    // The display is cleared when the last operation ends. With two running, the first to finish
    // leaves the count at 1 and the id in place, so the reports of the id's owner still get
    // through.
    if (!isImporting()) {
        importReceptionID.reset();
        importReceptionProgress = std::nullopt;
    }
}

// Ends an import on its success and failure paths alike. The path given is removed with everything
// in it, so it must be a staging place and not the user's own files; a paste passes nullopt and
// nothing is deleted. A failed removal is ignored, so it cannot keep the operation open.
void AppShellState::finishImport(const std::optional<fs::path>& urlToDelete) {
    if (urlToDelete) {
        std::error_code ignored;
        fs::remove_all(*urlToDelete, ignored);
    }
    finishImportOperation();
}

// Carries on an operation that is already counted: it raises isImporting but not
// pendingImportOperations, so one must have been opened before, as beginImportReception does, and
// the finish call here or in the flow pays it back. The old id is cleared first, so late reports
// of the reception stop matching before the import gets an id of its own.
void AppShellState::importDroppedItems(const std::vector<fs::path>& urls, const std::string& destination,
                                       const std::vector<std::string>& messages, const fs::path& stagingURL) {
    importReceptionID.reset();
    importReceptionProgress = std::nullopt;
    if (!store) {
        // No flow will start on this path, so the staged files are removed and the operation is
        // closed here.
        std::error_code ignored;
        fs::remove_all(stagingURL, ignored);
        finishImportOperation();
        importStatus = L10n::LocalizedMessage::key("文件库尚未就绪，请稍后重试");
        return;
    }
    isImporting = true;
    const auto id = platform::randomUUID();
    importReceptionID = id;
    importReceptionProgress = std::nullopt;
    importStatus = L10n::LocalizedMessage::keyWith("app.importingItems", {decimal(urls.size())});
    importItemsIntoFolder(stagingURL, store, destination, urls, true, id, messages);
}

void AppShellState::pasteFromPasteboard() {
    const auto urls = pasteboardFileURLs();
    if (urls.empty()) return;
    // Read before the flow starts, so the files go to the folder that was current at the paste
    // even if the user moves on while they are imported.
    const auto destination = currentDirectory();
    if (!store) {
        importStatus = L10n::LocalizedMessage::key("文件库尚未就绪，请稍后重试");
        return;
    }
    const auto id = openImportOperation("app.importingItems", static_cast<int>(urls.size()));
    importItemsIntoFolder(std::nullopt, store, destination, urls, false, id, {});
}

namespace {

// The store's progress callback: each report goes to the main thread with the run's reception id.
std::function<void(std::optional<double>)> progressReporter(AppShellState& shell, const std::string& receptionID) {
    // The callback changes no state itself, it only posts. The id is captured by value, so each
    // report carries the run it belongs to and updateImportReceptionProgress can tell a stale one.
    return [&shell, receptionID](std::optional<double> fraction) {
        shell.postToMain([&shell, receptionID, fraction] { shell.updateImportReceptionProgress(fraction, receptionID); });
    };
}

void prepareThumbnailsLater(AppShellState& shell, const std::vector<std::string>& paths) {
    if (paths.empty() || !shell.prepareThumbnailsHook) return;
    // Copied, so the task has its own function and needs nothing from the shell when it runs.
    auto hook = shell.prepareThumbnailsHook;
    shell.startTask([hook, paths](platform::TaskContext&) { hook(paths); }, -1);
}

}  // namespace

// The flow behind drops and pastes. Arguments are taken by value and copied into the flow, which
// may run on after this call returns; the lambdas given to flow.main may capture locals by
// reference because it waits for them. With empty urls nothing is imported, but the listing is
// still republished and the messages are shown.
void AppShellState::importItemsIntoFolder(std::optional<fs::path> urlToDelete, std::shared_ptr<VaultStore> vaultStore,
                                          std::string destination, std::vector<fs::path> urls, bool skipItemsInFolder,
                                          std::string receptionID, std::vector<std::string> messages) {
    library::startFlow(*this, [=, this](LibraryFlow& flow) {
        try {
            (void)vaultStore->directoryURL(destination);
            VaultStore::ImportResult result;
            if (!urls.empty())
                result = vaultStore->importFiles(urls, destination, skipItemsInFolder, progressReporter(*this, receptionID));
            // Both lists are read before either is published: a failed read leaves both as they were.
            auto all = vaultStore->fetchAllItems();
            auto paths = vaultStore->fetchDirectoryPaths();
            flow.main([&] { items = all; });
            flow.main([&] {
                directoryPaths = paths;
                library::refreshVaultSummary(*this);
                refreshFilterTags();
                prepareThumbnailsLater(*this, result.importedPaths);
            });
            if (processingQueue) flow.main([&] { wakeProcessing(); });
            auto allMessages = messages;
            // Messages gathered before the import come first, then the store's failures, and the
            // status counts both. Three imported files, one earlier message and two failures put 3
            // and 3 into the status text.
            allMessages.insert(allMessages.end(), result.failures.begin(), result.failures.end());
            flow.main([&] {
                if (!allMessages.empty()) {
                    importStatus = L10n::LocalizedMessage::keyWith(
                        "app.importedFailed", {decimal(result.importedPaths.size()), decimal(allMessages.size())});
                    std::string joined;
                    for (const auto& message : allMessages) joined += (joined.empty() ? "" : "\n") + message;
                    activePresentation = WindowPresentation::error(localized("部分文件未能导入"), joined);
                } else {
                    importStatus = L10n::LocalizedMessage::keyWith("app.importedItems", {decimal(result.importedPaths.size())});
                }
                finishImport(urlToDelete);
            });
        } catch (const LibraryFlow::Stopped&) {
            // Stopped is the flow's own signal to end, not a failed import. It has to be caught
            // ahead of the catch-all below, which would raise an alert for it.
            throw;
        } catch (...) {
            // Taken inside the handler, because the lambda runs on the main thread, where
            // std::current_exception would not see this exception.
            const auto failure = std::current_exception();
            flow.main([&] {
                importStatus = L10n::LocalizedMessage::key("导入失败");
                activePresentation = library::errorAlert("无法导入文件", failure);
                finishImport(urlToDelete);
            });
        }
    });
}

// Imports regular files into the inbox folder for the given date and, with a linkTarget, links the
// new items to it. If completion is set, it runs on the main thread with the ids of the created
// links; the list is empty when there is no target, when nothing was imported, and when linking or
// the import failed.
void AppShellState::importFilesToInbox(std::optional<fs::path> urlToDelete, std::shared_ptr<VaultStore> vaultStore,
                                       std::optional<std::string> linkTarget, std::vector<fs::path> urls,
                                       platform::Clock::WallTime date, std::string receptionID,
                                       std::function<void(std::vector<std::string>)> completion,
                                       std::vector<std::string> messages) {
    library::startFlow(*this, [=, this](LibraryFlow& flow) {
        try {
            // The result is not used; the call matters for its exception, which ends the run in
            // the outer catch before any file is imported.
            if (linkTarget) (void)vaultStore->fetchItem(*linkTarget);
            std::vector<fs::path> files;
            for (const auto& url : urls)
                if (isRegularFile(url)) files.push_back(url);
            // Entries that are not regular files are left out and only counted. Five urls with one
            // folder and one symbolic link give three files and skipped = 2, reported later as one
            // extra message.
            const auto skipped = urls.size() - files.size();
            VaultStore::ImportResult result;
            // Guarded so that an input without regular files does not create an empty date folder.
            if (!files.empty()) {
                const auto folder = vaultStore->ensureInboxDateDirectory(date);
                result = vaultStore->importFiles(files, folder, false, progressReporter(*this, receptionID));
            }
            auto all = vaultStore->fetchAllItems();
            std::vector<std::string> importedIDs;
            // The store reports paths while links need item ids, so the ids are looked up in the
            // list just read. A path without an item adds none, and the status below counts these
            // ids rather than the paths.
            const std::set<std::string> imported(result.importedPaths.begin(), result.importedPaths.end());
            for (const auto& item : all)
                if (imported.count(item.managedPath)) importedIDs.push_back(item.id);
            auto paths = vaultStore->fetchDirectoryPaths();  // read before `items` is published, as above
            flow.main([&] { items = all; });
            flow.main([&] {
                directoryPaths = paths;
                library::refreshVaultSummary(*this);
                refreshFilterTags();
            });
            std::vector<std::string> created;
            std::optional<std::string> linkError;
            if (linkTarget && !importedIDs.empty()) {
                // Linking has its own catch because the files are already imported by now. A
                // failure becomes one more message and created stays empty, while the run still
                // ends as an import.
                try {
                    created = vaultStore->addManualLinks(*linkTarget, importedIDs).createdIDs;
                } catch (const std::exception& error) {
                    linkError = localizedTemplate("app.linkAfterImportError", {L10n::userMessage(error)});
                }
            }
            flow.main([&] {
                if (store) reloadOrganizationData(false);
                prepareThumbnailsLater(*this, result.importedPaths);
                if (processingQueue) wakeProcessing();
                // Called once the new items are published, so the receiver can find them in the
                // listing.
                if (completion) completion(created);
                auto allMessages = messages;
                allMessages.insert(allMessages.end(), result.failures.begin(), result.failures.end());
                if (skipped > 0) allMessages.push_back(localizedTemplate("app.ignoredNonfiles", {decimal(skipped)}));
                if (linkError) allMessages.push_back(*linkError);
                auto status = L10n::LocalizedMessage::keyWith("app.importedFiles", {decimal(importedIDs.size())});
                if (linkTarget)
                    status = L10n::LocalizedMessage::concatenated(
                        {status, L10n::LocalizedMessage::keyWith("app.createdLinksSuffix", {decimal(created.size())})});
                importStatus = status;
                if (!allMessages.empty()) {
                    std::string joined;
                    for (const auto& message : allMessages) joined += (joined.empty() ? "" : "\n") + message;
                    activePresentation = WindowPresentation::error(localized("部分文件未能导入"), joined);
                }
                finishImport(urlToDelete);
            });
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] {
                importStatus = L10n::LocalizedMessage::key("导入失败");
                activePresentation = library::errorAlert("无法导入文件", failure);
                if (completion) completion({});
                finishImport(urlToDelete);
            });
        }
    });
}

// MARK: Clipboard

std::vector<fs::path> AppShellState::pasteboardFileURLs() const {
    // The clipboard's order is kept, while URLs that are not local and entries that
    // isImportableFileSystemItem refuses are skipped. A missing clipboard, missing data and data
    // without URLs all give an empty list, which makes a paste do nothing. The mime data stays the
    // clipboard's own and is not freed here.
    std::vector<fs::path> urls;
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return urls;
    const auto* data = clipboard->mimeData();
    if (!data || !data->hasUrls()) return urls;
    for (const auto& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const fs::path path = url.toLocalFile().toStdString();
        if (isImportableFileSystemItem(path)) urls.push_back(path);
    }
    return urls;
}

bool AppShellState::writeFileURLs(const std::vector<fs::path>& urls) {
    if (urls.empty()) return false;
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    QList<QUrl> list;
    // The form GNOME file managers read: the verb on the first line, then one encoded URL per line
    // with no newline at the end, so two files give three lines. The plain URL list set beside it
    // serves other programs.
    QByteArray gnome("copy");
    for (const auto& url : urls) {
        const auto qurl = QUrl::fromLocalFile(QString::fromStdString(url.string()));
        list.push_back(qurl);
        gnome += "\n" + qurl.toEncoded();
    }
    // Neither parented nor deleted here, because setMimeData passes ownership to the clipboard.
    auto* data = new QMimeData;
    data->setUrls(list);
    data->setData("x-special/gnome-copied-files", gnome);
    clipboard->clear();
    // QClipboard reports no failure: a write counts as done.
    clipboard->setMimeData(data);
    return true;
}

std::optional<fs::path> AppShellState::managedFileURL(const std::string& managedPath) const {
    // Without a root no path can be resolved, which copyItemsToPasteboard treats as a failed copy.
    if (!dragExportRootURL) return std::nullopt;
    return library::managedFileURL(*dragExportRootURL, managedPath);
}

void AppShellState::copyItemsToPasteboard(const std::vector<std::string>& paths) {
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const auto& path : paths)
        if (seen.insert(path).second) unique.push_back(path);
    if (unique.empty()) return;
    std::vector<fs::path> urls;
    bool resolved = true;
    for (const auto& path : unique) {
        const auto url = managedFileURL(path);
        // One path that cannot be resolved gives up the whole copy, so the clipboard keeps its
        // contents and the user gets the alert instead of part of the selection.
        if (!url) {
            resolved = false;
            break;
        }
        urls.push_back(*url);
    }
    if (resolved && writeFileURLs(urls)) return;
    activePresentation = WindowPresentation::error(localized("无法复制项目"), localized("无法将文件放入剪贴板。"));
}

// MARK: Folders and sizes

void AppShellState::openDirectory(const std::string& path) {
    // rfind with position 0 tests the start of the string only. The slash is part of the test, so
    // "inbox" itself is refused, and so is "inbox2/a".
    if (path.rfind("inbox/", 0) != 0) return;
    // A folder missing from the published listing, such as one just removed, is not opened.
    if (std::find(directoryPaths().begin(), directoryPaths().end(), path) == directoryPaths().end()) return;
    currentDirectory = path;  // its observer runs currentDirectoryDidChange with the previous folder
}

// Publishes twice: first the sizes the store already holds, so figures appear early, then those
// read after the refresh. A merge adds or overwrites entries and removes none. A store error ends
// the sequence without an alert and keeps what was merged, and done still runs; a stopped flow
// ends without it.
void AppShellState::loadDirectorySizes(std::shared_ptr<VaultStore> vaultStore, std::vector<std::string> paths,
                                       std::function<void()> done) {
    library::startFlow(*this, [this, vaultStore, paths, done](LibraryFlow& flow) {
        const auto merge = [&](const std::map<std::string, DirectorySizeCacheRecord>& fetched) {
            flow.main([&] {
                directorySizeCache.modify([&](auto& cache) {
                    for (const auto& [path, record] : fetched) cache[path] = record;
                });
            });
        };
        try {
            merge(vaultStore->fetchDirectorySizes(paths));
            vaultStore->refreshDirectorySizes();
            merge(vaultStore->fetchDirectorySizes(paths));
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (const std::exception&) {
        }
        if (done) flow.main(done);
    });
}

// completion is called without a check, so it must hold a function. Without a store it gets the
// cached figure before this method returns; otherwise it runs later on the main thread.
void AppShellState::refreshDirectorySize(const std::string& path,
                                         std::function<void(std::optional<std::int64_t>)> completion) {
    // Looks into the cache when it is called, not when it is created, so after a failed refresh it
    // gives the figure current at that time. nullopt means the path has no entry.
    const auto cached = [this, path]() -> std::optional<std::int64_t> {
        const auto found = directorySizeCache().find(path);
        return found == directorySizeCache().end() ? std::nullopt : found->second.byteCount;
    };
    if (!store) {
        completion(cached());
        return;
    }
    auto vaultStore = store;
    library::startFlow(*this, [this, vaultStore, path, completion, cached](LibraryFlow& flow) {
        std::map<std::string, DirectorySizeCacheRecord> fetched;
        try {
            vaultStore->invalidateDirectorySizes(path);
            fetched = vaultStore->fetchDirectorySizes({path});
        } catch (const std::exception&) {
            flow.main([&] { completion(cached()); });
            return;
        }
        flow.main([&] {
            const auto found = fetched.find(path);
            // A successful read without a record means the store knows no size, so the cached
            // figure is erased and nullopt returned. A failed read, in contrast, leaves the entry
            // and answers with it.
            if (found == fetched.end()) {
                directorySizeCache.modify([&](auto& cache) { cache.erase(path); });
                completion(std::nullopt);
                return;
            }
            directorySizeCache.modify([&](auto& cache) { cache[path] = found->second; });
            completion(found->second.byteCount);
        });
    });
}

// MARK: Phone batches

namespace {

// Runs `work` on the main thread and waits, from the phone import's own thread.
template <typename Work>
auto onMainFromPhoneThread(AppShellState& shell, Work work) {
    // A default stop_token has no stop source, so no stop request can come through it. The value
    // that work returns is handed back to the phone thread.
    LibraryFlow flow(shell, std::stop_token());
    return flow.main(std::move(work));
}

}  // namespace

// The store pointer is read on the main thread and held as a shared_ptr, which keeps the store
// alive during the calls below. Errors reach the caller as exceptions and no alert is shown.
void AppShellState::preparePhoneImport() {
    auto vaultStore = onMainFromPhoneThread(*this, [this] { return store; });
    if (!vaultStore) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    vaultStore->recoverPhoneImportBatches();
    (void)vaultStore->phoneImportStagingURL();
}

std::vector<std::string> AppShellState::commitPhoneImportBatch(const std::vector<PhoneImportReceivedFile>& files,
                                                               const std::optional<std::string>& targetFolder,
                                                               platform::Clock::WallTime batchTime,
                                                               const std::string& batchKey) {
    auto vaultStore = onMainFromPhoneThread(*this, [this] {
        // Raised in the same hop that reads the store, and only if there is one, so the throw
        // below leaves no count behind.
        if (store) ++phoneImportCommitDepth;
        return store;
    });
    if (!vaultStore) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    std::vector<std::string> committed;
    std::exception_ptr failure;
    try {
        committed = vaultStore->commitPhoneImportBatch(files, targetFolder, batchTime, batchKey);
    } catch (...) {
        // Held instead of thrown on, because the depth has to be lowered first; the rethrow comes
        // after that step.
        failure = std::current_exception();
    }
    if (!failure) {
        // The batch is committed at this point, so a failed read must not reach the caller as a
        // failed commit. The lists are read and published separately: if only the paths can be
        // read, the folders update and items stays as it was.
        std::optional<std::vector<VaultItem>> all;
        std::optional<std::vector<std::string>> paths;
        try {
            all = vaultStore->fetchAllItems();
        } catch (const std::exception&) {
        }
        try {
            paths = vaultStore->fetchDirectoryPaths();
        } catch (const std::exception&) {
        }
        onMainFromPhoneThread(*this, [&] {
            if (all) items = *all;
            if (paths) directoryPaths = *paths;
            library::refreshVaultSummary(*this);
            refreshFilterTags();
            if (processingQueue) wakeProcessing();
            prepareThumbnailsLater(*this, committed);
        });
    }
    onMainFromPhoneThread(*this, [this] {
        phoneImportCommitDepth = std::max(0, phoneImportCommitDepth - 1);
        // A pending refresh waits for the last commit to end. With two commits overlapping, the
        // first lowers the depth from 2 to 1 and leaves the flag alone; the second reaches 0,
        // clears it and posts one refresh.
        if (phoneImportCommitDepth == 0 && phoneImportMonitorEventPending) {
            phoneImportMonitorEventPending = false;
            postToMain([this] { refreshAfterFileSystemChange(); });
        }
    });
    if (failure) std::rethrow_exception(failure);
    return committed;
}

// MARK: Moves

namespace {

// The shortest time requestMove's check takes before its result shows. A check that needs 30 ms
// waits 150 ms more, one that needs 200 ms does not wait.
constexpr auto minimumMoveCheck = std::chrono::milliseconds(180);

// The move sequence: leave the open document, move on the store, let an open note and an open document
// follow their files, and republish the listing. Every failure ends in the alert "无法移动文件".
void performMove(LibraryFlow& flow, const std::vector<std::string>& paths, const std::string& destination,
                 const fs::path& root, const std::shared_ptr<VaultStore>& store) {
    auto& shell = flow.shell();
    // The listing is read again before the alert, since a failure can come after files have
    // already moved. Items and folders are tried separately, so one failed read does not keep the
    // other from being published.
    const auto fail = [&](std::exception_ptr failure) {
        try {
            auto all = store->fetchAllItems();
            flow.main([&] { shell.items = all; });
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (const std::exception&) {
        }
        try {
            auto folders = store->fetchDirectoryPaths();
            flow.main([&] { shell.directoryPaths = folders; });
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (const std::exception&) {
        }
        flow.main([&] { shell.activePresentation = library::errorAlert("无法移动文件", failure); });
    };
    // What was open before the files moved, read on the main thread in one hop. It serves later to
    // tell whether the user is still at the same document; movedActiveID is set only if the active
    // item is among the moved paths.
    struct Before {
        std::optional<fs::path> detailURL;
        std::optional<std::string> movedActiveID;
        int editorRevision = 0;
    };
    Before before;
    try {
        // Comes before any file is touched, so if leaving the document fails, the files are still
        // where they were.
        flow.leaveDocument();
        before = flow.main([&] {
            Before state;
            state.detailURL = shell.detailFileURL();
            if (shell.activeItem() &&
                std::find(paths.begin(), paths.end(), shell.activeItem()->managedPath) != paths.end())
                state.movedActiveID = shell.activeItem()->id;
            state.editorRevision = shell.editorRevision;
            return state;
        });
    } catch (const LibraryFlow::Stopped&) {
        throw;
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    try {
        std::vector<fs::path> sources;
        for (const auto& path : paths) sources.push_back(root / path);
        const auto moved = store->moveItems(sources, destination);
        std::vector<std::pair<fs::path, fs::path>> pairs;
        // Results match the sources by position and are relative to the root: "inbox/a.txt" moved
        // to "inbox/b" can pair root/inbox/a.txt with root/inbox/b/a.txt. The smaller size is the
        // limit, so lists of different length are not read past their end.
        for (std::size_t index = 0; index < std::min(moved.size(), sources.size()); ++index)
            pairs.emplace_back(sources[index], root / moved[index]);
        flow.followOpenNote(pairs, before.detailURL, before.editorRevision);
        auto all = store->fetchAllItems();
        const auto followed = flow.main([&]() -> std::optional<VaultItem> {
            shell.items = all;
            // The user can open something else while the store works. The detail area follows the
            // file only if the same item is active with the same URL; otherwise the moved file
            // would replace the newer document. The record is then taken from the new list,
            // because the active one still carries the old path.
            if (!before.movedActiveID || !shell.activeItem() || shell.activeItem()->id != *before.movedActiveID ||
                shell.detailFileURL() != before.detailURL)
                return std::nullopt;
            for (const auto& item : shell.items())
                if (item.id == *before.movedActiveID) return item;
            return std::nullopt;
        });
        if (followed) {
            try {
                // Has its own catch because the move itself is done: if the new URL cannot be
                // read, the detail area stays as it is and the folders are still published.
                const auto url = store->itemFileURL(followed->id);
                flow.main([&] {
                    shell.activeItem = *followed;
                    shell.detailFileURL = url;
                    if (shell.documentTabResourcesHook) shell.documentTabResourcesHook(followed->id, url);
                });
            } catch (const LibraryFlow::Stopped&) {
                throw;
            } catch (const std::exception&) {
            }
        }
        auto folders = store->fetchDirectoryPaths();
        flow.main([&] {
            shell.directoryPaths = folders;
            library::refreshVaultSummary(shell);
            shell.refreshFilterTags();
            if (shell.processingQueue) shell.wakeProcessing();
        });
    } catch (const LibraryFlow::Stopped&) {
        throw;
    } catch (...) {
        fail(std::current_exception());
    }
}

}  // namespace

void AppShellState::requestMove(const std::vector<std::string>& paths) {
    if (isCheckingMove() || paths.empty() || !dragExportRootURL) return;
    // Set before the flow starts, so a second request returns at the guard above until the flow or
    // dismissMoveRequest lowers it.
    isCheckingMove = true;
    if (moveCheckTask) moveCheckTask->cancel();
    // The inbox itself is offered first and only once: with the folders "inbox/a", "inbox" and
    // "inbox/b" the candidates are "inbox", "inbox/a", "inbox/b".
    std::vector<std::string> candidates{"inbox"};
    for (const auto& path : directoryPaths())
        if (path != "inbox") candidates.push_back(path);
    const auto root = *dragExportRootURL;
    moveCheckTask = library::startFlow(*this, [this, paths, root, candidates](LibraryFlow& flow) {
        const platform::Clock& clock = *libraryClock;
        const auto started = clock.steadyNow();
        const auto result = library::resolveInboxPaths(paths, root, candidates);
        clock.sleepUntil(started + minimumMoveCheck, flow.jobStop());
        if (flow.isCancelled()) return;
        flow.main([&] {
            // Asked again on the main thread, because a dismissal can come between the check above
            // and this hop. Without it a dismissed request would still open its dialog.
            if (flow.isCancelled()) return;
            isCheckingMove = false;
            if (!result.empty())
                moveRequest = FileMoveRequest{platform::randomUUID(), paths, result};
            else
                activePresentation = WindowPresentation::error(localized("无法移动文件"), localized("没有可用的目标文件夹。"));
        });
    });
}

void AppShellState::confirmMove(const std::string& destination) {
    if (!moveRequest() || !dragExportRootURL || isCheckingMove()) return;
    // A copy, because the flow needs the paths after moveRequest has been cleared.
    const auto request = *moveRequest();
    if (std::find(request.availableDestinations.begin(), request.availableDestinations.end(), destination) ==
        request.availableDestinations.end())
        return;
    isCheckingMove = true;
    if (moveCheckTask) moveCheckTask->cancel();
    const auto root = *dragExportRootURL;
    moveCheckTask = library::startFlow(*this, [this, request, destination, root](LibraryFlow& flow) {
        // Files and folders may have changed since the destinations were listed, so the chosen one
        // is resolved again just before the move.
        const auto result = library::resolveInboxPaths(request.paths, root, {destination});
        const bool qualifies = std::find(result.begin(), result.end(), destination) != result.end();
        if (flow.isCancelled()) return;
        const auto vaultStore = flow.main([&]() -> std::shared_ptr<VaultStore> {
            if (flow.isCancelled()) return nullptr;
            isCheckingMove = false;
            // The request stays in place on this path, so another folder can be chosen; a move
            // that goes ahead clears it below.
            if (!qualifies) {
                activePresentation =
                    WindowPresentation::error(localized("无法移动文件"), localized("目标文件夹已变化，请重新选择。"));
                return nullptr;
            }
            moveRequest = std::nullopt;
            return store;
        });
        if (vaultStore) performMove(flow, request.paths, destination, root, vaultStore);
    });
}

// A move without a dialog: it sets no moveRequest, leaves isCheckingMove alone and cancels no
// running check. The destination is still resolved first, and if it no longer qualifies the alert
// is shown and no file is moved.
void AppShellState::moveItemsToFolder(const std::vector<std::string>& paths, const std::string& destination) {
    if (!store || !dragExportRootURL) return;
    const auto root = *dragExportRootURL;
    auto vaultStore = store;
    library::startFlow(*this, [this, paths, destination, root, vaultStore](LibraryFlow& flow) {
        const auto result = library::resolveInboxPaths(paths, root, {destination});
        if (std::find(result.begin(), result.end(), destination) != result.end()) {
            performMove(flow, paths, destination, root, vaultStore);
            return;
        }
        flow.main([&] {
            activePresentation = WindowPresentation::error(localized("无法移动文件"),
                                                           localized("目标文件夹或所选文件已变化，请重新尝试。"));
        });
    });
}

void AppShellState::dismissMoveRequest() {
    // A cancelled check returns without touching isCheckingMove, so the flag has to be lowered
    // here. Left set, it would make requestMove and confirmMove return early from then on.
    if (moveCheckTask) moveCheckTask->cancel();
    isCheckingMove = false;
    moveRequest = std::nullopt;
}

// MARK: Duplicate and rename

void AppShellState::duplicateEntry(const std::string& path, std::shared_ptr<VaultStore> vaultStore) {
    library::startFlow(*this, [this, path, vaultStore](LibraryFlow& flow) {
        try {
            // The store names the new entry, and that path alone is passed on for thumbnails.
            const auto copy = vaultStore->duplicateEntry(path);
            library::republishListing(flow, *vaultStore, true);
            flow.main([&] {
                library::refreshVaultSummary(*this);
                refreshFilterTags();
                prepareThumbnailsLater(*this, {copy});
                if (processingQueue) wakeProcessing();
            });
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { activePresentation = library::errorAlert("无法制作副本", failure); });
        }
    });
}

void AppShellState::renameItem(const VaultItem& item, const std::string& newName, std::shared_ptr<VaultStore> vaultStore) {
    // Only the id is kept: item is a reference that may be gone when the flow runs, and the id
    // finds the file both before and after the rename.
    const auto itemID = item.id;
    library::startFlow(*this, [this, itemID, newName, vaultStore](LibraryFlow& flow) {
        try {
            flow.leaveDocument();
            // Taken after leaving the document, so the URL and the editor revision describe the
            // state in which the rename starts.
            const auto before = flow.main([&] {
                return std::make_pair(detailFileURL(), editorRevision);
            });
            // Has to be read before the rename, because the same id leads to the new file
            // afterwards. The two URLs tell followOpenNote where an open note has gone.
            const auto oldURL = vaultStore->itemFileURL(itemID);
            vaultStore->renameItem(itemID, newName);
            const auto newURL = vaultStore->itemFileURL(itemID);
            flow.followOpenNote({{oldURL, newURL}}, before.first, before.second);
            library::republishListing(flow, *vaultStore, false);
            flow.main([&] {
                library::refreshVaultSummary(*this);
                refreshFilterTags();
            });
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { activePresentation = library::errorAlert("无法重命名文件", failure); });
        }
    });
}

void AppShellState::renameDirectory(const std::string& path, const std::string& newName,
                                    std::shared_ptr<VaultStore> vaultStore) {
    library::startFlow(*this, [this, path, newName, vaultStore](LibraryFlow& flow) {
        try {
            struct Before {
                std::optional<fs::path> detailURL;
                int revision = 0;
                std::optional<fs::path> root;
            };
            flow.leaveDocument();
            // One hop reads all three, so the URL, the revision and the root belong to the same
            // moment.
            const auto before = flow.main([&] {
                return Before{detailFileURL(), editorRevision, dragExportRootURL};
            });
            const auto newPath = vaultStore->renameDirectory(path, newName);
            // The pair holds the folder's old and new path, such as root/inbox/a and root/inbox/b,
            // not those of single files. Without a root no full path can be built, so the step is
            // skipped and the rename still stands.
            if (before.root)
                flow.followOpenNote({{*before.root / path, *before.root / newPath}}, before.detailURL, before.revision);
            library::republishListing(flow, *vaultStore, true);
            flow.main([&] {
                library::refreshVaultSummary(*this);
                refreshFilterTags();
            });
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { activePresentation = library::errorAlert("无法重命名文件夹", failure); });
        }
    });
}

}  // namespace tessaril
