// The library facet's metadata and link operations: the file-metadata sheet and the in-app clipboard of a
// meaning or of tags, the detail item's pickers and removals, tags, manual links, semantic-link exclusions,
// and handing files to the desktop's file manager.

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>
#include <map>
#include <set>

#include "app/library/FileManagerReveal.hpp"
#include "app/library/LibraryFacet.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/search/SearchText.hpp"
#include "index/semantic/SemanticLinkWorker.hpp"
#include "localization/L10n.hpp"
#include "platform/Process.hpp"
#include "platform/Uuid.hpp"
#include "vault/organisation/TagNames.hpp"

namespace tessaril {
namespace fs = std::filesystem;
using library::localized;
using library::localizedTemplate;
using StoreError = VaultStore::StoreError;

namespace {

// Thrown for stale or unusable requests as well as missing items, because
// reportFileMetadataFailure turns this case into a "choose again" warning. Being noreturn, it lets
// callers dereference the checked value on the next line.
[[noreturn]] void itemNotFound() { throw StoreError(StoreError::Case::itemNotFound); }
// The tag counterpart of itemNotFound: an empty tag selection, a tag the source item no longer
// holds and a clipboard that has moved on all end here, and the user is asked to choose again.
[[noreturn]] void tagNotFound() { throw StoreError(StoreError::Case::tagNotFound); }

// Runs a throwing operation as a job and reports its error (none on success) to `completion` on the main
// thread.
void startReporting(AppShellState& shell, std::function<void(LibraryFlow&)> body,
                    AppShellState::LibraryCompletion completion) {
    // Body and completion are captured by copy because the job runs on after this function has
    // returned and its parameters are gone.
    library::startFlow(shell, [body, completion](LibraryFlow& flow) {
        std::exception_ptr failure;
        try {
            body(flow);
        } catch (const LibraryFlow::Stopped&) {
            // Stopped is the flow's own signal that the job must end, not a result. It passes
            // through so that it is not handed to the completion as an error.
            throw;
        } catch (...) {
            // The exception is kept as a pointer so that it can cross to the main thread with its
            // type intact; reportFileMetadataFailure relies on that type.
            failure = std::current_exception();
        }
        // flow.main waits for its lambda and can return its value, so capturing the local
        // `failure` by reference works here and in the jobs below.
        flow.main([&] {
            if (completion) completion(failure);
        });
    });
}

// Compares with the detail item at the moment of the call. It reads shell state directly, so code
// inside a job has to call it through flow.main, as addManualLinks does.
bool isDetailItem(AppShellState& shell, const std::string& itemID) {
    const auto detail = shell.detailItem();
    return detail && detail->id == itemID;
}

std::size_t characters(const std::string& text) { return search::text::characterCount(text); }

// The error's type as a reader knows it ("std::runtime_error"), not its mangled form.
std::string readableTypeName(const std::exception& error) {
    int status = 0;
    // With a null output buffer __cxa_demangle allocates the result with malloc, so the pointer
    // must release it with free and not with delete.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status),
                                                std::free);
    // A non-zero status means the name could not be demangled; the raw type name is then returned,
    // so the log line still identifies the type.
    return status == 0 && name ? std::string(name.get()) : std::string(typeid(error).name());
}

}  // namespace

// MARK: File metadata requests

bool AppShellState::hasCopiedMeaning() const {
    // The clipboard is one optional slot with a kind, so copying tags replaces a copied meaning
    // and the reverse. This and hasCopiedTags can both be false but not both true.
    return copiedFileMetadata() && copiedFileMetadata()->kind == CopiedFileMetadata::Kind::meaning;
}

bool AppShellState::hasCopiedTags() const {
    return copiedFileMetadata() && copiedFileMetadata()->kind == CopiedFileMetadata::Kind::tags;
}

// Resolves a paste request's version to the copied tags. Each copy gets a new UUID, so a request
// made for version A gets nullopt once a later copy has stored version B, even if both copies hold
// the same tags.
std::optional<std::set<std::string>> AppShellState::copiedTagIDs(const std::optional<std::string>& version) const {
    if (!version || !hasCopiedTags() || copiedFileMetadata()->version != *version) return std::nullopt;
    return std::set<std::string>(copiedFileMetadata()->tagIDs.begin(), copiedFileMetadata()->tagIDs.end());
}

// Publishes a request and changes no tags; performFileMetadata does the work later. The new UUID
// tells two requests for the same items apart. An empty selection leaves any current request as it
// is.
void AppShellState::requestTagAdjustment(const std::vector<std::string>& itemIDs) {
    if (itemIDs.empty()) return;
    fileMetadataRequest = FileMetadataRequest{platform::randomUUID(), FileMetadataRequest::Mode::adjustTags, itemIDs,
                                              std::nullopt, std::nullopt, std::nullopt};
}

// The item's name and meaning are taken as they are now. performFileMetadata later copies this
// captured text and does not read the meaning again from the store.
void AppShellState::requestMeaningCopy(const VaultItem& item) {
    fileMetadataRequest = FileMetadataRequest{platform::randomUUID(), FileMetadataRequest::Mode::copyMeaning, {item.id},
                                              item.name, item.meaning, std::nullopt};
}

// Carries no tags: loadFileMetadataTags reads them from the store for the single item, and the
// chosen ones come back as `selected` in performFileMetadata.
void AppShellState::requestTagCopy(const VaultItem& item) {
    fileMetadataRequest = FileMetadataRequest{platform::randomUUID(), FileMetadataRequest::Mode::copyTags, {item.id},
                                              item.name, std::nullopt, std::nullopt};
}

// Freezes both the text and the version of the clipboard in the request. performFileMetadata
// compares the two with the clipboard again before it writes, so the text that was requested is
// the text that gets stored.
void AppShellState::requestMeaningPaste(const std::vector<std::string>& itemIDs) {
    if (!hasCopiedMeaning()) return;
    fileMetadataRequest = FileMetadataRequest{platform::randomUUID(), FileMetadataRequest::Mode::pasteMeaning, itemIDs,
                                              std::nullopt, copiedFileMetadata()->text, copiedFileMetadata()->version};
}

// Carries the clipboard version but not the tag ids; copiedTagIDs turns the version back into the
// ids while the clipboard is unchanged.
void AppShellState::requestTagPaste(const std::vector<std::string>& itemIDs) {
    if (!hasCopiedTags()) return;
    fileMetadataRequest = FileMetadataRequest{platform::randomUUID(), FileMetadataRequest::Mode::pasteTags, itemIDs,
                                              std::nullopt, std::nullopt, copiedFileMetadata()->version};
}

// Refused while an operation runs, since the request must stay until performFileMetadata has
// finished. On success that method clears the request itself.
void AppShellState::dismissFileMetadata() {
    if (isPerformingFileMetadata()) return;
    fileMetadataRequest = std::nullopt;
}

// Supplies the tag list that the request's mode needs: the first item's own tags for copyTags, all
// tags with their usage for adjustTags and pasteTags, none for the two meaning modes. The early
// exits call the completion before returning, the store reads call it later on the main thread.
void AppShellState::loadFileMetadataTags(const FileMetadataRequest& request,
                                         std::function<void(std::vector<VaultTag>, std::exception_ptr)> completion) {
    if (!store) {
        completion({}, std::make_exception_ptr(StoreError(StoreError::Case::itemNotFound)));
        return;
    }
    using Mode = FileMetadataRequest::Mode;
    if (request.mode == Mode::copyMeaning || request.mode == Mode::pasteMeaning) {
        completion({}, nullptr);
        return;
    }
    // The job holds its own shared pointer, so the store stays alive until the reads are done even
    // if the shell lets go of it.
    auto vaultStore = store;
    library::startFlow(*this, [vaultStore, request, completion](LibraryFlow& flow) {
        std::vector<VaultTag> tags;
        std::exception_ptr failure;
        try {
            if (request.mode == Mode::copyTags) {
                // Guards front(), which is undefined on an empty vector. The throw lands in the
                // handler below and reaches the completion like a store error.
                if (request.itemIDs.empty()) itemNotFound();
                tags = vaultStore->fetchItemTags(request.itemIDs.front());
            } else {
                tags = vaultStore->fetchTagsWithUsage();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // On failure `tags` is still empty, because it is assigned only after a fetch has
        // succeeded; the caller gets either a list or an error.
        flow.main([&] { completion(tags, failure); });
    });
}

// MARK: File metadata operation

namespace {

// After a tag write: the detail item's tags, the organisation reload, the importance refresh.
void refreshAfterTagWrite(LibraryFlow& flow, const std::shared_ptr<VaultStore>& store,
                          const std::vector<std::string>& itemIDs) {
    auto& shell = flow.shell();
    // Shell state is read on the main thread and the store on the job's thread. This split holds
    // throughout the jobs here and keeps database reads from blocking the interface.
    const auto detail = flow.main([&] { return shell.detailItem(); });
    // The detail tags are read again only when the open item was among those written. With B open
    // and a write to A and C, they cannot have changed and the read is saved.
    if (detail && std::find(itemIDs.begin(), itemIDs.end(), detail->id) != itemIDs.end()) {
        auto tags = store->fetchItemTags(detail->id);
        flow.main([&] { shell.detailTags = tags; });
    }
    flow.main([&] { library::startOrganizationReload(shell); });
    library::refreshImportance(flow, store, true);
}

}  // namespace

// Carries out the request the sheet was opened for. `adding` and `removing` matter to adjustTags
// alone, `selected` to copyTags and pasteTags. On success the request is cleared; on failure it
// stays, so the user can try again from the same sheet.
void AppShellState::performFileMetadata(const FileMetadataRequest& request, const std::set<std::string>& adding,
                                        const std::set<std::string>& removing,
                                        const std::set<std::string>& selected, LibraryCompletion completion) {
    if (!store) {
        completion(std::make_exception_ptr(StoreError(StoreError::Case::itemNotFound)));
        return;
    }
    // Set before the job starts, so dismissFileMetadata already refuses in the time between this
    // call and the job's first step.
    isPerformingFileMetadata = true;
    auto vaultStore = store;
    using Mode = FileMetadataRequest::Mode;
    startReporting(
        *this,
        [this, vaultStore, request, adding, removing, selected](LibraryFlow& flow) {
            try {
                std::pair<LightNotificationKind, std::string> toast;
                switch (request.mode) {
                case Mode::adjustTags: {
                    // The returned count only picks the toast: above zero is a success, zero means
                    // the items already had the wanted tags and gives an info toast. The refresh
                    // runs in both cases.
                    const int changed = vaultStore->setTagAssigned(request.itemIDs, adding, removing);
                    refreshAfterTagWrite(flow, vaultStore, request.itemIDs);
                    toast = changed > 0 ? std::pair{LightNotificationKind::success, localized("标签调整完成")}
                                        : std::pair{LightNotificationKind::info, localized("标签无需调整")};
                    break;
                }
                case Mode::copyMeaning: {
                    const auto& meaning = request.meaning;
                    // A meaning must have something other than whitespace and at most 256
                    // characters: 256 pass, 257 are refused, three spaces are refused. The length
                    // is that of the untrimmed text, which is also what gets copied.
                    if (!meaning || search::text::trimmed(*meaning).empty() || characters(*meaning) > 256)
                        itemNotFound();
                    if (request.itemIDs.empty()) itemNotFound();
                    // The clipboard's source id comes from this fresh read of the store, whereas
                    // the text comes from the request.
                    const auto item = vaultStore->fetchItem(request.itemIDs.front());
                    flow.main([&] {
                        // The new UUID is what makes earlier paste requests stale: they hold the
                        // previous version and fail the comparison in the paste modes.
                        copiedFileMetadata = CopiedFileMetadata{CopiedFileMetadata::Kind::meaning, item.id, *meaning, {},
                                                                platform::randomUUID()};
                    });
                    toast = {LightNotificationKind::success, localized("已复制我的定义")};
                    break;
                }
                case Mode::pasteMeaning: {
                    // All comparisons and the read happen in one visit to the main thread, so the
                    // clipboard cannot change between the check and the use of its text.
                    const auto text = flow.main([&]() -> std::optional<std::string> {
                        if (!hasCopiedMeaning() || !request.clipboardVersion ||
                            copiedFileMetadata()->version != *request.clipboardVersion || !request.meaning ||
                            copiedFileMetadata()->text != *request.meaning)
                            return std::nullopt;
                        return copiedFileMetadata()->text;
                    });
                    // A changed clipboard stops the paste before anything is written, and the user
                    // is told to select again.
                    if (!text) itemNotFound();
                    const int changed = vaultStore->setMeaningIfChanged(request.itemIDs, *text);
                    // The full list is fetched on the job's thread and then published in one step
                    // together with the open item and note, so they do not show different meanings
                    // in between.
                    auto all = vaultStore->fetchAllItems();
                    flow.main([&] {
                        items = all;
                        // Brings the open item or note up to date. A slot is left alone when it is
                        // empty or holds an item outside the paste, and keeps its old value if the
                        // fresh list has no such id.
                        const auto replace = [&](Published<std::optional<VaultItem>>& slot) {
                            if (!slot() ||
                                std::find(request.itemIDs.begin(), request.itemIDs.end(), slot()->id) == request.itemIDs.end())
                                return;
                            for (const auto& item : all)
                                if (item.id == slot()->id) {
                                    slot = item;
                                    return;
                                }
                        };
                        replace(activeItem);
                        replace(activeNote);
                        refreshFilterTags();
                    });
                    library::refreshImportance(flow, vaultStore, true);
                    // Of the five modes, only this one wakes the processing, and only if a queue
                    // exists.
                    if (processingQueue) flow.main([&] { wakeProcessing(); });
                    // The success text carries the size of the selection, not the number changed:
                    // with 5 files selected, 2 of them changed, it gives 5.
                    toast = changed > 0 ? std::pair{LightNotificationKind::success,
                                                    localizedTemplate("app.pastedMeaning",
                                                                      {std::to_string(request.itemIDs.size())})}
                                        : std::pair{LightNotificationKind::info, localized("我的定义无需更改")};
                    break;
                }
                case Mode::copyTags: {
                    // Must come before the reads below: front() needs at least one item, and an
                    // empty selection would otherwise replace the clipboard with no tags.
                    if (selected.empty() || request.itemIDs.empty()) tagNotFound();
                    const auto item = vaultStore->fetchItem(request.itemIDs.front());
                    const auto tags = vaultStore->fetchItemTags(item.id);
                    std::set<std::string> owned;
                    for (const auto& tag : tags) owned.insert(tag.id);
                    // Every chosen tag must still belong to the source item. If {a, b} was chosen
                    // and b has since been removed from it, the whole copy fails and the clipboard
                    // keeps its earlier content.
                    for (const auto& id : selected)
                        if (!owned.count(id)) tagNotFound();
                    std::vector<std::string> sorted(selected.begin(), selected.end());  // ascending (std::set)
                    flow.main([&] {
                        copiedFileMetadata = CopiedFileMetadata{CopiedFileMetadata::Kind::tags, item.id, {}, sorted,
                                                                platform::randomUUID()};
                    });
                    toast = {LightNotificationKind::success,
                             localizedTemplate("app.copiedTags", {std::to_string(selected.size())})};
                    break;
                }
                case Mode::pasteTags: {
                    // Gives nullopt when the clipboard now holds a meaning or a later copy of
                    // tags, so the paste then stops before any write.
                    const auto copied = flow.main([&] { return copiedTagIDs(request.clipboardVersion); });
                    if (!copied || selected.empty()) tagNotFound();
                    // The selection may be a part of the copied tags but not go beyond them: with
                    // {a, b} copied, {a} passes and {a, c} is refused.
                    for (const auto& id : selected)
                        if (!copied->count(id)) tagNotFound();
                    // The removal set is empty, so pasting adds to the tags the files already have
                    // and takes none away.
                    const int changed = vaultStore->setTagAssigned(request.itemIDs, selected, {});
                    refreshAfterTagWrite(flow, vaultStore, request.itemIDs);
                    toast = changed > 0 ? std::pair{LightNotificationKind::success,
                                                    localizedTemplate("app.addedTagsToFiles",
                                                                      {std::to_string(request.itemIDs.size())})}
                                        : std::pair{LightNotificationKind::info, localized("所选标签已全部添加")};
                    break;
                }
                }
                // The toast, the request and the flag change in one step. The completion runs
                // afterwards from startReporting and so already sees the operation as finished.
                flow.main([&] {
                    postLibraryNotification(toast.first, toast.second);
                    fileMetadataRequest = std::nullopt;
                    isPerformingFileMetadata = false;
                });
            } catch (const LibraryFlow::Stopped&) {
                throw;
            } catch (...) {
                // The flag is reset before the error travels on to startReporting; otherwise
                // dismissFileMetadata would go on refusing after the failure.
                flow.main([&] { isPerformingFileMetadata = false; });
                throw;
            }
        },
        std::move(completion));
}

// Turns a failed operation's error into a log line and a toast. The log gets the error's domain
// and code but not its message. `error` must not be null, since rethrowing a null pointer is
// undefined.
void AppShellState::reportFileMetadataFailure(std::exception_ptr error) {
    LightNotificationKind kind = LightNotificationKind::error;
    // These defaults stand for every error that no branch below overrides, including the other
    // StoreError cases: an error toast shown for 8 seconds.
    std::string text = localized("操作失败，请重试");
    double duration = 8.0;
    try {
        // Rethrowing is the way to get at the type behind an exception_ptr. The order of the
        // handlers matters: system_error derives from std::exception, so it has to come first to
        // have its category and code logged.
        std::rethrow_exception(error);
    } catch (const StoreError& storeError) {
        library::logError("FileMetadata", std::string("File metadata operation failed: domain=VaultStore.StoreError code=") +
                                              std::to_string(static_cast<int>(storeError.errorCase())));
        // A vanished item is something the user can put right by selecting again, so it becomes a
        // warning with a shorter duration.
        if (storeError.errorCase() == StoreError::Case::itemNotFound) {
            kind = LightNotificationKind::warning;
            text = localized("部分文件已变化，请重新选择");
            duration = 6.0;
        } else if (storeError.errorCase() == StoreError::Case::tagNotFound) {
            kind = LightNotificationKind::warning;
            text = localized("标签已变化，请重新选择");
            duration = 6.0;
        }
    } catch (const std::system_error& systemError) {
        // A system error names its own domain and code (file system failures among them).
        library::logError("FileMetadata", std::string("File metadata operation failed: domain=") +
                                              systemError.code().category().name() +
                                              " code=" + std::to_string(systemError.code().value()));
    } catch (const std::exception& other) {
        // A plain std::exception has no numeric code, so its type name serves as the domain and
        // the code is written as 0.
        library::logError("FileMetadata", "File metadata operation failed: domain=" + readableTypeName(other) + " code=0");
    } catch (...) {
        library::logError("FileMetadata", "File metadata operation failed: domain=unknown code=0");
    }
    postLibraryNotification(kind, text, duration);
}

// MARK: Detail item actions

void AppShellState::openDetailFileWithDefaultApplication() {
    if (!detailFileURL()) return;
    // The path is copied here on the calling thread, so the task does not touch shell state and
    // opens this file even if the detail item changes meanwhile.
    const auto url = *detailFileURL();
    // A plain task is enough because nothing is reported back to the main thread; a failure ends
    // in the log below and shows no alert.
    startTask([url](platform::TaskContext&) {
        try {
            platform::ProcessOptions options;
            options.captureOutput = false;
            options.timeout = std::chrono::seconds(30);
            // The path is a separate list element and not part of a command string, so spaces in a
            // file name need no quoting.
            platform::runProcess({"xdg-open", url.string()}, options);
        } catch (const std::exception& error) {
            library::logError("ManualLinks", std::string("xdg-open failed: ") + error.what());
        }
    });
}

void AppShellState::presentTagPickerForDetailItem() {
    const auto detail = detailItem();
    if (!detail || !store) return;
    // Stores the id of the item open now. loadTagPickerTags and applyTagPickerSelection later
    // compare that id with the detail item and refuse if another one has been opened.
    tagPickerRequest = TagPickerRequest{platform::randomUUID(), detail->id};
}

void AppShellState::presentLinkPickerForDetailItem() {
    const auto detail = detailItem();
    if (!detail || !store) return;
    // The picker's starting directory is derived from the item's own managed path, so it can
    // differ from item to item.
    linkPickerRequest =
        LinkPickerRequest{platform::randomUUID(), detail->id, library::linkPickerInitialDirectory(detail->managedPath)};
}

void AppShellState::dismissTagPicker() {
    // applyTagPickerSelection sets this flag for the whole write, and the picker stays open until
    // it is cleared.
    if (isApplyingTags()) return;
    tagPickerRequest = std::nullopt;
}

void AppShellState::removeTagFromDetailItem(const VaultTag& tag) {
    const auto detail = detailItem();
    if (!detail || !store) return;
    auto vaultStore = store;
    // The id is fixed before the job starts, so opening another item meanwhile cannot send the
    // removal to the wrong one.
    const auto itemID = detail->id;
    library::startFlow(*this, [this, vaultStore, tag, itemID](LibraryFlow& flow) {
        std::vector<VaultTag> tags;
        try {
            vaultStore->removeTagFromItem(tag.id, itemID);
            tags = vaultStore->fetchItemTags(itemID);
        } catch (...) {
            // A failed removal and a failed reread end in the same alert, and in both cases the
            // tags on display stay as they were.
            const auto failure = std::current_exception();
            flow.main([&] { activePresentation = library::errorAlert("无法删除标签", failure); });
            return;
        }
        flow.main([&] { detailTags = tags; });
        library::refreshImportance(flow, vaultStore, true);
        flow.main([&] { library::startOrganizationReload(*this); });
    });
}

void AppShellState::removeLinkFromDetailItem(const CustomLinkDetail& link) {
    const auto detail = detailItem();
    if (!detail || !store) return;
    auto vaultStore = store;
    const auto itemID = detail->id;
    library::startFlow(*this, [this, vaultStore, link, itemID](LibraryFlow& flow) {
        // Shared by the two store steps below. They have separate try blocks because the temporary
        // graph pair must be dropped between them.
        const auto fail = [&](std::exception_ptr failure) {
            flow.main([&] { activePresentation = library::errorAlert("无法删除连接", failure); });
        };
        try {
            vaultStore->deleteManualLink(link.link.id);
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        // Done as soon as the store has deleted the link and before the details are read again, so
        // a failed read does not leave the pair behind.
        flow.main([&] { removeTemporaryGraphManualLinks({link.link}); });
        std::vector<CustomLinkDetail> details;
        try {
            details = vaultStore->fetchManualLinkDetails(itemID);
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        flow.main([&] { detailCustomLinks = details; });
        library::refreshImportance(flow, vaultStore, true);
        flow.main([&] { library::startOrganizationReload(*this); });
    });
}

// MARK: Tags

void AppShellState::createTag(const std::string& name, LibraryCompletion completion) {
    if (!store) {
        completion(nullptr);
        return;
    }
    auto vaultStore = store;
    startReporting(
        *this,
        [vaultStore, name](LibraryFlow& flow) {
            // The name is validated inside the job, so an exception from the validation reaches
            // the completion in the same way as one from the store.
            vaultStore->createTag(validatedTagName(name));
            flow.main([&] { library::startOrganizationReload(flow.shell()); });
        },
        std::move(completion));
}

void AppShellState::renameTag(const std::string& tagID, const std::string& name, LibraryCompletion completion) {
    if (!store) {
        completion(nullptr);
        return;
    }
    auto vaultStore = store;
    startReporting(
        *this,
        [this, vaultStore, tagID, name](LibraryFlow& flow) {
            vaultStore->renameTag(tagID, name);
            // The open item may carry the renamed tag, so its tags are read again whether or not
            // it does; without this it would keep showing the old name.
            const auto detail = flow.main([&] { return detailItem(); });
            if (detail) {
                auto tags = vaultStore->fetchItemTags(detail->id);
                flow.main([&] { detailTags = tags; });
            }
            flow.main([&] { library::startOrganizationReload(*this); });
        },
        std::move(completion));
}

void AppShellState::deleteTag(const std::string& tagID, LibraryCompletion completion) {
    if (!store) {
        completion(nullptr);
        return;
    }
    auto vaultStore = store;
    startReporting(
        *this,
        [this, vaultStore, tagID](LibraryFlow& flow) {
            // Deletion comes first. If it throws, the filters below are left untouched and the tag
            // stays selected in them.
            vaultStore->deleteTag(tagID);
            flow.main([&] {
                // Each filter set loses the tag when it holds it, and stays as it is otherwise.
                if (searchFacet(*this).state().selectedFilterTagIDs.count(tagID)) toggleFilterTag(tagID);
                if (searchFacet(*this).state().selectedLinkFilterTagIDs.count(tagID)) toggleLinkFilterTag(tagID);
                library::startOrganizationReload(*this);
            });
        },
        std::move(completion));
}

// Delivers two lists for the picker: all tags with their usage, and those the item already has.
// The item must be the one shown in the detail view, otherwise the completion gets itemNotFound at
// once.
void AppShellState::loadTagPickerTags(
    const std::string& itemID,
    std::function<void(std::vector<VaultTag>, std::vector<VaultTag>, std::exception_ptr)> completion) {
    if (!store || !isDetailItem(*this, itemID)) {
        completion({}, {}, std::make_exception_ptr(StoreError(StoreError::Case::itemNotFound)));
        return;
    }
    auto vaultStore = store;
    library::startFlow(*this, [vaultStore, itemID, completion](LibraryFlow& flow) {
        std::vector<VaultTag> all;
        std::vector<VaultTag> own;
        std::exception_ptr failure;
        try {
            // The two reads run at once; when one fails, the other is cancelled or awaited before the error
            // is reported.
            library::ConcurrentRead<std::vector<VaultTag>> allRead([vaultStore] { return vaultStore->fetchTagsWithUsage(); });
            library::ConcurrentRead<std::vector<VaultTag>> ownRead(
                [vaultStore, itemID] { return vaultStore->fetchItemTags(itemID); });
            all = allRead.get();
            own = ownRead.get();
        } catch (...) {
            failure = std::current_exception();
            // Both lists are emptied so that the completion does not get half a result. If the
            // first read succeeds and the second fails, `all` is already filled at this point.
            all.clear();
            own.clear();
        }
        flow.main([&] { completion(all, own, failure); });
    });
}

// Hands the store the complete new set of tags for the item, unlike performFileMetadata, which
// passes what to add and what to remove. An empty set is passed on like any other.
void AppShellState::applyTagPickerSelection(const std::string& itemID, const std::set<std::string>& tagIDs,
                                           LibraryCompletion completion) {
    if (!store || !isDetailItem(*this, itemID)) {
        completion(std::make_exception_ptr(StoreError(StoreError::Case::itemNotFound)));
        return;
    }
    // Set before the job starts; until it is cleared, dismissTagPicker does nothing.
    isApplyingTags = true;
    auto vaultStore = store;
    startReporting(
        *this,
        [this, vaultStore, itemID, tagIDs](LibraryFlow& flow) {
            std::vector<VaultTag> tags;
            try {
                vaultStore->replaceItemTags(tagIDs, itemID);
                tags = vaultStore->fetchItemTags(itemID);
            } catch (...) {
                // The flag is cleared before the error goes on to the completion, so the picker
                // can be dismissed in response to it.
                flow.main([&] { isApplyingTags = false; });
                throw;
            }
            flow.main([&] { detailTags = tags; });
            library::refreshImportance(flow, vaultStore, true);
            // The flag is cleared only after the detail tags and importance have been refreshed,
            // and before startReporting calls the completion.
            flow.main([&] {
                library::startOrganizationReload(*this);
                isApplyingTags = false;
            });
        },
        std::move(completion));
}

// Adds one tag to several items and reports through a bool. True means at least one assignment
// changed; a missing store, no items, an error or no change all give false.
void AppShellState::addTag(const std::string& tagID, const std::string& tagName, const std::vector<std::string>& itemIDs,
                           std::function<void(bool)> completion) {
    if (!store || itemIDs.empty()) {
        if (completion) completion(false);
        return;
    }
    auto vaultStore = store;
    library::startFlow(*this, [this, vaultStore, tagID, tagName, itemIDs, completion](LibraryFlow& flow) {
        int changed = 0;
        try {
            changed = vaultStore->updateTagAssignments(itemIDs, {tagID}, {});
        } catch (const std::exception&) {
            flow.main([&] {
                postLibraryNotification(LightNotificationKind::error, localized("添加标签失败，请重试"), 8.0);
                if (completion) completion(false);
            });
            return;
        }
        // Zero means that no assignment changed, so there is nothing to reload and the user is
        // told that the files already have the tag.
        if (changed == 0) {
            flow.main([&] {
                // The message is passed as a function of the name, which leaves it to
                // fittedTagToast to choose the form of the tag name that goes into the template.
                postLibraryNotification(LightNotificationKind::info,
                                        library::fittedTagToast(tagName, [](const std::string& name) {
                                            return localizedTemplate("app.filesAlreadyHaveTag", {name});
                                        }));
                if (completion) completion(false);
            });
            return;
        }
        flow.main([&] { library::startOrganizationReload(*this); });
        library::refreshImportance(flow, vaultStore, true);
        flow.main([&] {
            // The toast counts the changed assignments and not the selection: if the tag is new to
            // 3 of 5 files, it says 3.
            const auto count = std::to_string(changed);
            postLibraryNotification(LightNotificationKind::success,
                                    library::fittedTagToast(tagName, [&](const std::string& name) {
                                        return localizedTemplate("app.addedTag", {count, name});
                                    }));
            if (completion) completion(true);
        });
    });
}

// MARK: Manual links

void AppShellState::closeLinkPicker() {
    // addManualLinks holds this flag from its start until its refreshes are done, so the picker
    // cannot be closed under a running write.
    if (isAddingCustomLinks()) return;
    linkPickerRequest = std::nullopt;
}

// Callers have to look at the error before the number: an item without links and a failed read
// both deliver 0.
void AppShellState::manualLinkCount(const std::string& itemID, std::function<void(int, std::exception_ptr)> completion) {
    if (!store) {
        completion(0, std::make_exception_ptr(StoreError(StoreError::Case::itemNotFound)));
        return;
    }
    auto vaultStore = store;
    library::startFlow(*this, [vaultStore, itemID, completion](LibraryFlow& flow) {
        int count = 0;
        std::exception_ptr failure;
        try {
            count = vaultStore->countManualLinks(itemID);
        } catch (...) {
            failure = std::current_exception();
        }
        flow.main([&] { completion(count, failure); });
    });
}

// Adds links from the detail item to the targets. The completion gets the store's result with a
// null error, or an empty result with the error.
void AppShellState::addManualLinks(const std::string& sourceItemID, const std::vector<std::string>& targetItemIDs,
                                   std::function<void(AddManualLinksResult, std::exception_ptr)> completion) {
    if (!store || !isDetailItem(*this, sourceItemID)) {
        completion({}, std::make_exception_ptr(StoreError(StoreError::Case::itemNotFound)));
        return;
    }
    isAddingCustomLinks = true;
    auto vaultStore = store;
    library::startFlow(*this, [this, vaultStore, sourceItemID, targetItemIDs, completion](LibraryFlow& flow) {
        AddManualLinksResult result;
        try {
            result = vaultStore->addManualLinks(sourceItemID, targetItemIDs);
            // The write may take a while, and the user may have opened another item by then. The
            // links are stored all the same, but the reread is skipped.
            if (flow.main([&] { return isDetailItem(*this, sourceItemID); })) {
                auto details = vaultStore->fetchManualLinkDetails(sourceItemID);
                flow.main([&] { detailCustomLinks = details; });
            }
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] {
                // Cleared before the completion runs, so that the completion can call
                // closeLinkPicker without being refused.
                isAddingCustomLinks = false;
                completion({}, failure);
            });
            return;
        }
        library::refreshImportance(flow, vaultStore, true);
        flow.main([&] {
            library::startOrganizationReload(*this);
            isAddingCustomLinks = false;
            completion(result, nullptr);
        });
    });
}

// Links the given items with one another in one store operation. A single item has no partner, so
// at least two ids are needed.
void AppShellState::createManualLinks(const std::vector<std::string>& itemIDs) {
    if (!store || itemIDs.size() < 2) {
        postLibraryNotification(LightNotificationKind::warning, localized("文件库尚未就绪，请稍后再试"), 6.0);
        return;
    }
    auto vaultStore = store;
    library::startFlow(*this, [this, vaultStore, itemIDs](LibraryFlow& flow) {
        // Names this run in the log, so a failed write and a failed refresh after a successful
        // write can be told apart and matched to their operation.
        const auto operationID = platform::randomUUID();
        BulkManualLinksResult result;
        try {
            result = vaultStore->addManualLinksInBulk(itemIDs);
        } catch (const std::exception& error) {
            library::logError("ManualLinks", "Bulk link operation " + operationID + " failed for " +
                                                 std::to_string(itemIDs.size()) + " items: " + error.what());
            // The pointer form of dynamic_cast gives null for other error types, which then count
            // as not invalid. An invalid selection gets a warning to choose again, anything else
            // the general error.
            const auto* storeError = dynamic_cast<const StoreError*>(&error);
            const bool invalid = storeError && storeError->errorCase() == StoreError::Case::invalidManualLinkSelection;
            flow.main([&] {
                if (invalid)
                    postLibraryNotification(LightNotificationKind::warning, localized("部分文件已失效，请重新选择"), 6.0);
                else
                    postLibraryNotification(LightNotificationKind::error, localized("建立手动连接失败，请重试"), 8.0);
            });
            return;
        }
        const auto detail = flow.main([&] { return detailItem(); });
        if (detail && std::find(itemIDs.begin(), itemIDs.end(), detail->id) != itemIDs.end()) {
            try {
                auto details = vaultStore->fetchManualLinkDetails(detail->id);
                flow.main([&] { detailCustomLinks = details; });
            } catch (const LibraryFlow::Stopped&) {
                throw;
            } catch (const std::exception& error) {
                // The links are already stored at this point, so a failed refresh is only logged.
                // The job goes on to the reload and the success toast.
                library::logError("ManualLinks", "Bulk link operation " + operationID +
                                                     " committed but detail refresh failed: " + error.what());
            }
        }
        flow.main([&] { library::startOrganizationReload(*this); });
        library::refreshImportance(flow, vaultStore, true);
        flow.main([&] {
            // createdCount decides which toast appears, but the success text gives the number of
            // files: linking 3 files reports 3, however many links were created.
            if (result.createdCount > 0)
                postLibraryNotification(LightNotificationKind::success,
                                        localizedTemplate("app.linkedFiles", {std::to_string(itemIDs.size())}));
            else
                postLibraryNotification(LightNotificationKind::info, localized("手动连接已存在"));
        });
    });
}

// Works on the store it is given instead of the shell's current one. The completion runs only when
// new links were created; a failure shows an alert, and links that already existed give a toast,
// both without calling it.
void AppShellState::createGraphManualLinks(std::shared_ptr<VaultStore> vaultStore, const std::string& sourceItemID,
                                           const std::vector<std::string>& targetItemIDs,
                                           std::function<void(std::vector<std::string>)> completion) {
    library::startFlow(*this, [this, vaultStore, sourceItemID, targetItemIDs, completion](LibraryFlow& flow) {
        AddManualLinksResult result;
        try {
            result = vaultStore->addManualLinks(sourceItemID, targetItemIDs);
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { activePresentation = library::errorAlert("无法建立连接", failure); });
            return;
        }
        // The caller gets the new ids before the importance refresh, so it does not have to wait
        // for that slower step.
        flow.main([&] {
            library::startOrganizationReload(*this);
            if (!result.createdIDs.empty() && completion) completion(result.createdIDs);
        });
        library::refreshImportance(flow, vaultStore, false);
        flow.main([&] {
            if (!result.createdIDs.empty())
                postLibraryNotification(LightNotificationKind::success,
                                        localizedTemplate("app.createdLinks", {std::to_string(result.createdIDs.size())}));
            else
                postLibraryNotification(LightNotificationKind::info, localized("手动连接已存在"));
        });
    });
}

// Disconnects links in the given store and hands the removed ones to the completion. It is not
// called when the operation fails or when nothing was removed.
void AppShellState::removeManualLinks(std::shared_ptr<VaultStore> vaultStore, const std::string& itemID,
                                      const std::optional<std::vector<std::string>>& otherItemIDs,
                                      std::function<void(std::vector<ItemLink>)> completion) {
    library::startFlow(*this, [this, vaultStore, itemID, otherItemIDs, completion](LibraryFlow& flow) {
        std::vector<ItemLink> removed;
        try {
            removed = vaultStore->disconnectManualLinks(itemID, otherItemIDs);
        } catch (const std::exception&) {
            flow.main([&] { postLibraryNotification(LightNotificationKind::error, localized("断开连接失败，未作更改"), 8.0); });
            return;
        }
        // What the store reports as removed drives this step, not what was asked for, so temporary
        // pairs are dropped for links that are really gone.
        flow.main([&] {
            removeTemporaryGraphManualLinks(removed);
            if (!removed.empty() && completion) completion(removed);
            library::startOrganizationReload(*this);
        });
        // Nothing removed means the links were already gone. The reload above has still been
        // started, but importance has not changed, so its refresh is skipped.
        if (removed.empty()) {
            flow.main([&] { postLibraryNotification(LightNotificationKind::info, localized("所选连接已断开")); });
            return;
        }
        library::refreshImportance(flow, vaultStore, false);
        flow.main([&] {
            postLibraryNotification(LightNotificationKind::success,
                                    localizedTemplate("app.removedLinks", {std::to_string(removed.size())}));
        });
    });
}

void AppShellState::addTemporaryGraphManualLinks(const std::string& sourceItemID,
                                                 const std::vector<std::string>& targetItemIDs) {
    if (targetItemIDs.empty()) return;
    // All targets go in with one modification instead of one per target. An empty list has
    // returned above, so it does not count as a change.
    temporaryGraphManualLinkPairs.modify([&](auto& pairs) {
        for (const auto& target : targetItemIDs) pairs.insert(RelationshipLinkPair::of(sourceItemID, target));
    });
}

void AppShellState::removeTemporaryGraphManualLinks(const std::vector<ItemLink>& links) {
    // With no temporary pairs there is nothing to erase, and returning here avoids a modification
    // without effect.
    if (temporaryGraphManualLinkPairs().empty()) return;
    temporaryGraphManualLinkPairs.modify([&](auto& pairs) {
        for (const auto& link : links) pairs.erase(RelationshipLinkPair::of(link.sourceItemID, link.targetItemID));
    });
}

// MARK: Semantic-link exclusions

void AppShellState::loadSemanticLinkExclusions(std::function<void()> done) {
    if (!store) {
        if (done) done();
        return;
    }
    // Numbers the loads. If load 4 is still running when load 5 starts, 4 finds the counter at 5
    // when it finishes and leaves the list and the error alone.
    const int revision = ++semanticExclusionLoadRevision;
    auto vaultStore = store;
    library::startFlow(*this, [this, vaultStore, revision, done](LibraryFlow& flow) {
        std::vector<VaultStore::SemanticLinkExclusionDetails> list;
        std::exception_ptr failure;
        try {
            list = vaultStore->fetchSemanticLinkExclusions();
        } catch (...) {
            failure = std::current_exception();
        }
        flow.main([&] {
            if (semanticExclusionLoadRevision == revision) {
                // A failure sets the error text and keeps the list from an earlier load; a success
                // replaces the list and clears the error.
                if (failure) {
                    semanticLinkExclusionsError = localized("无法读取已排除的语义连接") + "\n" + L10n::userMessage(failure);
                } else {
                    semanticLinkExclusions = list;
                    hasLoadedSemanticLinkExclusions = true;
                    semanticLinkExclusionsError = std::nullopt;
                }
            }
            if (done) done();
        });
    });
}

// Links of other kinds are ignored without an alert or callback. onExcluded runs once the
// exclusion is stored, before the exclusion list has been loaded again.
void AppShellState::excludeSemanticLink(const ItemLink& link, std::function<void()> onExcluded) {
    if (link.kind != ItemLink::Kind::semantic || !store) return;
    auto vaultStore = store;
    library::startFlow(*this, [this, vaultStore, link, onExcluded](LibraryFlow& flow) {
        try {
            vaultStore->excludeSemanticLink(link.sourceItemID, link.targetItemID);
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { activePresentation = library::errorAlert("无法排除语义连接", failure); });
            return;
        }
        flow.main([&] {
            if (onExcluded) onExcluded();
            library::startOrganizationReload(*this);
        });
        // The list is loaded as every load is: it takes the next revision when it starts, so a load the
        // settings started later still wins.
        flow.mainAwait([this](std::function<void(std::exception_ptr)> finished) {
            loadSemanticLinkExclusions([finished] { finished(nullptr); });
        });
        library::refreshImportance(flow, vaultStore, false);
    });
}

void AppShellState::removeSemanticLinkExclusion(const SemanticLinkExclusion& exclusion,
                                                std::function<void(bool)> completion) {
    if (!store) {
        if (completion) completion(false);
        return;
    }
    auto vaultStore = store;
    library::startFlow(*this, [this, vaultStore, exclusion, completion](LibraryFlow& flow) {
        try {
            vaultStore->removeSemanticLinkExclusion(exclusion.sourceItemID, exclusion.targetItemID);
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] {
                activePresentation = library::errorAlert("无法取消排除", failure);
                if (completion) completion(false);
            });
            return;
        }
        // True tells the caller that the exclusion was removed, not that the list could be read
        // again. The order is fixed by the nesting: list first, then the worker's start, then the
        // completion.
        flow.main([&] {
            loadSemanticLinkExclusions([this, completion] {
                if (semanticLinkWorker) semanticLinkWorker->start();
                if (completion) completion(true);
            });
        });
    });
}

// MARK: File manager

void AppShellState::revealInFinder(const std::vector<std::string>& managedPaths) {
    // The file manager is asked once per folder, folders and their files in plain path order, each file once.
    std::map<std::string, std::set<std::string>> folders;
    // Paths that managedFileURL cannot resolve are left out. For a/x, b/y, a/x the map ends up
    // with two folders, and folder a holds x once.
    for (const auto& path : managedPaths)
        if (auto url = managedFileURL(path)) folders[url->parent_path().string()].insert(url->string());
    for (const auto& [folder, files] : folders) {
        const std::vector<fs::path> urls(files.begin(), files.end());
        // When revealFiles is set it takes the place of the job and is called directly on this
        // thread. Otherwise each folder gets its own job, so a slow file manager does not block
        // the caller.
        if (revealFiles) revealFiles(urls);
        else library::startFlow(*this, [urls](LibraryFlow&) { library::showInFileManager(urls); });
    }
}

void AppShellState::revealItemInFinder(const VaultItem& item, std::shared_ptr<VaultStore> vaultStore) {
    // Only the id is taken into the job, since the item's recorded path may be outdated by the
    // time the store has been reconciled.
    const auto itemID = item.id;
    library::startFlow(*this, [this, itemID, vaultStore](LibraryFlow& flow) {
        try {
            // The file may have been moved or renamed outside the app. Reconciling first means
            // that the path looked up below reflects the files as they are now.
            vaultStore->reconcileWithFileSystem();
            auto all = vaultStore->fetchAllItems();
            flow.main([&] {
                items = all;
                library::refreshVaultSummary(*this);
                refreshFilterTags();
            });
            const auto url = vaultStore->itemFileURL(itemID);
            library::showInFileManager({url});
        } catch (const LibraryFlow::Stopped&) {
            throw;
        } catch (...) {
            const auto failure = std::current_exception();
            flow.main([&] { activePresentation = library::errorAlert("无法在 Finder 中显示文件", failure); });
        }
    });
}


}  // namespace tessaril
