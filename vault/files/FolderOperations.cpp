// Folder operations: create a folder, duplicate a file or folder, move entries into another folder and
// rename a folder. The disk changes first; the rows follow through folder synchronisation and
// reconciliation; a failure after the disk changed is undone exactly.

#include <sys/stat.h>

#include <set>

#include <unicode/regex.h>

#include "platform/Log.hpp"
#include "vault/files/ManagedFileNaming.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/StoreErrors.hpp"

namespace tessaril {
namespace fs = std::filesystem;

namespace files_seams {
// Runs each operation inside isolated(), checks names and paths, changes the disk through the
// store's FileManager and then lets the rows follow. Duplicating, moving and renaming hold reads
// from just before the disk change until the operation returns or throws. Moving and renaming also
// take a note snapshot beforehand; the rewriter it yields runs last in the guarded part, with the
// pairs of old and new paths, so its failure undoes the moves too. Errors during an undo are
// swallowed, and the caller receives the failure that caused it.
VaultStore::NoteImageLinkSnapshotter noteImageLinkSnapshotter();
}

namespace {

// Trims first and tests afterwards, so " Plan " is accepted as "Plan" while " .. " is refused. A
// "/" would turn the name into a path, and the ten characters of ".tessaril-" are a prefix that
// user folders may not take. Callers must go on with the returned text, not with their argument.
std::string checkedFolderName(const std::string& name) {
    const std::string trimmed = unicode_text::trimmedWhitespaceAndNewlines(name);
    if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.find('/') != std::string::npos ||
        trimmed.find(':') != std::string::npos || trimmed.compare(0, 10, ".tessaril-") == 0) {
        throw VaultStore::StoreError(VaultStore::StoreError::Case::invalidFileName);
    }
    return trimmed;
}

// Looks at the text alone, before the path is resolved. The prefix includes the slash, so "inbox"
// itself is refused, and "inbox/../x" fails at its second part.
void requireInboxChild(const std::string& path) {
    if (path.compare(0, 6, "inbox/") != 0) store_errors::invalidManagedPath();
    std::size_t start = 0;
    // The last part sets start to size + 1, which ends the loop; `<=` lets an empty part after a
    // trailing slash be looked at too.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "." || part == "..") store_errors::invalidManagedPath();
        start = end + 1;
    }
}

struct EntryKind {
    bool regular = false;
    bool directory = false;
};

// lstat describes the entry itself, so a symbolic link is refused whatever it points to, as are
// sockets, pipes and devices. On return exactly one of the two flags is true.
EntryKind readEntryKind(const fs::path& url) {
    struct stat info {};
    if (::lstat(url.c_str(), &info) != 0) {
        throw fs::filesystem_error("cannot read", url, std::error_code(errno, std::generic_category()));
    }
    if (S_ISLNK(info.st_mode) || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) store_errors::invalidManagedPath();
    return {S_ISREG(info.st_mode), S_ISDIR(info.st_mode)};
}

// moveItems compares these resolved texts to find overlapping paths. The dereference relies on
// invalidManagedPath() throwing and never returning.
std::string resolvedText(const fs::path& url) {
    auto resolved = resolvedRealPath(url);
    if (!resolved) store_errors::invalidManagedPath();
    return resolved->string();
}

// For folder containment the caller must add "/" to the prefix; without it "inbox/ab" would count
// as lying below "inbox/a".
bool beginsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Has to be called before the disk changes. The result is an empty function when no snapshotter is
// installed, so callers test it before calling.
VaultStore::NoteImageLinkRewriter takeNoteSnapshot(VaultStore& store) {
    if (auto snapshotter = files_seams::noteImageLinkSnapshotter()) return snapshotter(store);
    return {};
}

// Creates the folder under the first free form of the name; a failure (another writer made that name since
// the listing) is passed on. The volume may tell letter case and composition apart where the vault's names do
// not: a folder that another writer made meanwhile under such a spelling refuses the new one, as the same name
// would, and the new folder goes again.
fs::path createFreeFolder(FileManager& fileManager, const std::string& name, const fs::path& parent) {
    const fs::path target = uniqueDestinationURL(name, parent, true);
    fileManager.createSingleDirectory(target);
    // Asked after the creation and not before it, since a check made earlier would miss a spelling
    // that appears between the check and the mkdir.
    if (ManagedFileNaming::hasOtherEntryOfSameName(target.filename().string(), parent)) {
        fileManager.removeItem(target);
        throw fs::filesystem_error("cannot create directory", target, std::make_error_code(std::errc::file_exists));
    }
    return target;
}

}  // namespace

std::string VaultStore::createDirectory(const std::string& name, const std::string& parentPath) {
    return isolated([&](VaultStore& store) {
        const std::string trimmed = checkedFolderName(name);
        const fs::path parent = store.directoryURL(parentPath);
        // A failure here ends the operation while the disk is still untouched. The same call after
        // the folder exists is guarded, so that a std::exception from it does not hide a folder
        // that was made.
        store.manualOrderUnlocked(parentPath, true);
        const fs::path target = createFreeFolder(store.fileManager(), trimmed, parent);
        store.syncManagedDirectories();
        try {
            store.manualOrderUnlocked(parentPath, true);
        } catch (const std::exception&) {
        }
        return store.managedPath(target);
    });
}

std::string VaultStore::duplicateEntry(const std::string& path) {
    return isolated([&](VaultStore& store) {
        requireInboxChild(path);
        const fs::path source = store.containedFileURL(path);
        const EntryKind kind = readEntryKind(source);
        store.checkFolderTree(source);
        const std::string code = L10n::currentLanguageCode();
        const std::string copyWord = L10n::localizedString("副本", code);
        const std::string name = source.filename().string();
        std::string stem = name;
        std::string extension;
        if (!kind.directory) {
            extension = ManagedFileNaming::pathExtension(name);
            // Drops the extension and its dot: "report.pdf" has 10 characters, and 10 - 3 - 1
            // leaves "report". A folder keeps its whole name as the stem, so "v1.2" is not split.
            if (!extension.empty()) stem = name.substr(0, name.size() - extension.size() - 1);
        }
        std::string newStem;
        // A copy of a copy does not pile up the word. Were the word "Copy", "Copy Plan 2" would
        // leave the rest "Plan 2", lose " 2" and ask for "Copy Plan" again, from which a free name
        // is then formed. "Copy 2" stays whole, because the pattern needs a space before the
        // number and the rest is just "2".
        if (stem.compare(0, copyWord.size() + 1, copyWord + " ") == 0) {
            std::string rest = stem.substr(copyWord.size() + 1);
            UErrorCode status = U_ZERO_ERROR;
            const icu::UnicodeString input = icu::UnicodeString::fromUTF8(rest);  // the matcher keeps a reference to it
            icu::RegexMatcher matcher(icu::UnicodeString(u" [1-9][0-9]*$"), input, 0, status);
            // When ICU reports an error the rest keeps its number; the duplicate then gets a
            // longer name but is still made.
            if (U_SUCCESS(status)) {
                icu::UnicodeString replaced = matcher.replaceAll(icu::UnicodeString(), status);
                if (U_SUCCESS(status)) {
                    // toUTF8String appends to its argument, so the old text has to go first.
                    rest.clear();
                    replaced.toUTF8String(rest);
                }
            }
            newStem = copyWord + " " + rest;
        } else {
            newStem = copyWord + " " + stem;
        }
        const std::string requested = extension.empty() ? newStem : newStem + "." + extension;
        const fs::path target = uniqueCopyDestinationURL(requested, source.parent_path(), kind.directory);
        // The copy is removed again when its reconciliation fails.
        const auto unsettled = store.holdReadsUntilSettled();
        // A throw from the copy itself passes straight out, as the cleanup below starts once the
        // copy has returned.
        store.fileManager().copyItem(source, target);
        try {
            store.reconcileUnlocked();
        } catch (...) {
            // The inner handler keeps a failed removal from replacing the reconciliation error,
            // which the bare throw then passes on.
            try {
                store.fileManager().removeItem(target);
            } catch (...) {
            }
            throw;
        }
        return store.managedPath(target);
    });
}

// Moves all the entries or none, as far as the undo succeeds: every source is checked and every
// target chosen before the first move. The returned paths stand in the order of `urls`.
std::vector<std::string> VaultStore::moveItems(const std::vector<fs::path>& urls, const std::string& destinationPath) {
    if (urls.empty()) return {};
    return isolated([&](VaultStore& store) {
        const fs::path destination = store.directoryURL(destinationPath);
        store.manualOrderUnlocked(destinationPath, true);
        const std::string resolvedDestination = resolvedText(destination);

        std::vector<fs::path> sources;
        for (const auto& url : urls) {
            const std::string path = store.managedPath(standardized(url));
            requireInboxChild(path);
            sources.push_back(store.containedFileURL(path));
        }
        std::vector<std::string> resolvedSources;
        for (const auto& source : sources) resolvedSources.push_back(resolvedText(source));
        // Refuses a source listed twice or lying below another one. With "inbox/A" and
        // "inbox/A/b.pdf", moving A would carry b.pdf away before its own turn. Each pair is
        // visited in both orders, so testing one direction of containment is enough.
        for (std::size_t i = 0; i < resolvedSources.size(); ++i) {
            for (std::size_t j = 0; j < resolvedSources.size(); ++j) {
                if (i == j) continue;
                if (resolvedSources[i] == resolvedSources[j]) store_errors::invalidManagedPath();
                if (beginsWith(resolvedSources[i], resolvedSources[j] + "/")) store_errors::invalidManagedPath();
            }
        }
        // Holds the targets already promised within this call. They are not on disk yet, so two
        // sources named "a.pdf" from different folders could otherwise be given the same target.
        std::set<std::string> reserved;
        std::vector<std::pair<fs::path, fs::path>> plan;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const fs::path& source = sources[i];
            const EntryKind kind = readEntryKind(source);
            // An entry already directly in the destination is refused; it would otherwise collide
            // with itself and be given a new name.
            if (standardized(source.parent_path()) == standardized(destination)) store_errors::invalidManagedPath();
            // A folder cannot go into itself or below itself, for example "inbox/A" into
            // "inbox/A/B".
            if (resolvedSources[i] == resolvedDestination || beginsWith(resolvedDestination, resolvedSources[i] + "/")) {
                store_errors::invalidManagedPath();
            }
            store.checkFolderTree(source);
            const fs::path target = uniqueDestinationURL(source.filename().string(), destination, kind.directory, reserved);
            reserved.insert(target.string());
            plan.emplace_back(source, target);
        }
        // Taken once the whole plan has passed its checks and while the notes still stand at their
        // old paths.
        auto rewriter = takeNoteSnapshot(store);

        // Every move is undone when a later one or the reconciliation fails.
        const auto unsettled = store.holdReadsUntilSettled();
        std::vector<std::pair<fs::path, fs::path>> moved;
        auto undo = [&]() {
            // Goes back from the last move to the first. Each step has its own handler, so one
            // entry that cannot return does not stop the others.
            for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
                try {
                    store.fileManager().moveItem(it->second, it->first);
                } catch (...) {
                }
            }
            try {
                // Runs after the entries are back, so that the rows are matched to the restored
                // tree and not to the half-moved one.
                store.reconcileUnlocked();
            } catch (...) {
            }
        };
        try {
            for (const auto& pair : plan) {
                store.fileManager().moveItem(pair.first, pair.second);
                // Recorded after the move has returned, so the undo does not touch an entry that
                // never left its place.
                moved.push_back(pair);
            }
            // Only the moved folders' rows change; every folder is read again only when the rows were
            // out of step with the disk.
            if (!store.applyMovedFolders(plan)) store.syncManagedDirectories();
            store.reconcileFilesUnlocked();
            if (rewriter) rewriter(store, plan);
        } catch (...) {
            undo();
            throw;
        }
        // Outside the undo: by now the moves and their rows stand, and a std::exception from this
        // call does not take them back.
        try {
            store.manualOrderUnlocked(destinationPath, true);
        } catch (const std::exception&) {
        }
        std::vector<std::string> result;
        // The results are relative to the files folder: with the prefix "/v/files/", the target
        // "/v/files/inbox/A/x.pdf" gives "inbox/A/x.pdf".
        const std::string prefix = standardized(store.filesURL_).string() + "/";
        for (const auto& pair : plan) {
            const std::string text = standardized(pair.second).string();
            if (!beginsWith(text, prefix)) store_errors::invalidManagedPath();
            result.push_back(text.substr(prefix.size()));
        }
        return result;
    });
}

std::string VaultStore::renameDirectory(const std::string& path, const std::string& newName) {
    return isolated([&](VaultStore& store) {
        const std::string trimmed = checkedFolderName(newName);
        if (path.compare(0, 6, "inbox/") != 0) store_errors::invalidManagedPath();
        const fs::path folder = store.directoryURL(path);
        const fs::path target = folder.parent_path() / trimmed;
        // Has to come before the lookup below, which would find the folder itself and report its
        // own name as taken. The comparison uses the trimmed name, so added outer spaces change
        // nothing.
        if (standardized(target) == standardized(folder)) return path;
        // A taken name is an error here, whereas creating and moving choose a free form of it.
        if (existingEntryURL(trimmed, folder.parent_path())) {
            throw StoreError(StoreError::Case::fileNameAlreadyExists);
        }
        auto rewriter = takeNoteSnapshot(store);
        // The folder moves back when its rows cannot follow.
        const auto unsettled = store.holdReadsUntilSettled();
        store.fileManager().moveItem(folder, target);
        try {
            // The same sequence as in moveItems with a plan of one pair: the rows of the moved
            // folder, then the files, then the links in notes.
            if (!store.applyMovedFolders({{folder, target}})) store.syncManagedDirectories();
            store.reconcileFilesUnlocked();
            if (rewriter) rewriter(store, {{folder, target}});
        } catch (...) {
            try {
                store.fileManager().moveItem(target, folder);
            } catch (...) {
            }
            // Kept apart from the move back, so the rows are reconciled with whatever is on disk
            // even when the folder could not return.
            try {
                store.reconcileUnlocked();
            } catch (...) {
            }
            throw;
        }
        return store.managedPath(target);
    });
}

}  // namespace tessaril
