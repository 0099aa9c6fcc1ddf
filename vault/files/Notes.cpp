// Notes: the file-operations journal's shared steps, note creation, note reading and note saving.
//
// A journalled operation decides every name first, writes its 'prepared' row, does its file work, marks
// the row 'file_written', writes the identity marker, reads the file's attributes and commits the item
// row together with the row's 'committed' state. A failure from the file work on undoes this operation's
// own file changes, marks the row 'failed' and rethrows.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "platform/Characters.hpp"
#include "vault/files/markdown/MarkdownDocumentParser.hpp"
#include "platform/Uuid.hpp"
#include "vault/files/FileFacts.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace fs = std::filesystem;

// The relay records' side of note saves (RelayRecords.cpp), in place until setRelayNoteHooks replaces it.
VaultStore::RelayNoteHooks defaultRelayNoteHooks();

namespace {

// A function-local static is built on first use, and C++ makes that safe between threads, so the
// lock is ready however early a caller comes.
std::mutex& relayHooksMutex() {
    static std::mutex mutex;
    return mutex;
}
// Hands out a reference to the shared hooks, so the caller must hold relayHooksMutex() for as long
// as it uses it. The defaults are fetched on the first call.
VaultStore::RelayNoteHooks& relayHooks() {
    static VaultStore::RelayNoteHooks hooks = defaultRelayNoteHooks();
    return hooks;
}
// Copies the hooks under the lock and releases it before any of them is called. A hook may
// therefore take its time or ask for the hooks again without blocking on this mutex.
VaultStore::RelayNoteHooks currentRelayHooks() {
    std::lock_guard lock(relayHooksMutex());
    return relayHooks();
}

// The text a failed row keeps: the error as the user reads it, in the interface language (a system error's
// technical text would carry paths and English).
std::string errorText(const std::exception& error) { return L10n::userMessage(error); }

// Commits the journal row in a write of its own before the file work begins, so an operation cut
// short still leaves a record of the paths it meant to touch. The item id is empty for a creation,
// whose item does not exist yet.
void insertPreparedRow(VaultStore& store, const std::string& operationID, const std::string& kind,
                       const std::optional<std::string>& itemID, const std::optional<std::string>& sourcePath,
                       const std::string& destinationPath, std::int64_t now) {
    store.database().write([&](sqlite::Connection& connection) {
        connection.execute(
            "INSERT INTO file_operations (id, operation_kind, item_id, source_path, destination_path, state,"
            " created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'prepared', ?, ?)",
            operationID, kind, itemID, sourcePath, destinationPath, now, now);
    });
}

// Also a separate write, so the journal tells an operation whose file is in place from one that
// had only been prepared.
void markWritten(VaultStore& store, const std::string& operationID) {
    const auto now = nowMilliseconds(store.clock());
    store.database().write(
        [&](sqlite::Connection& connection) { VaultStore::markFileOperationWritten(connection, operationID, now); });
}

// Called from catch blocks that rethrow afterwards. It lets no exception out, since one thrown
// here would replace the error the caller needs to see.
void markFailedQuietly(VaultStore& store, const std::string& operationID, const std::exception& error) {
    try {
        const auto now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            VaultStore::markFileOperationFailed(connection, operationID, error, now);
        });
    } catch (...) {
        // The row stays unfinished; the next start-up recovery closes it.
    }
}

// Writes zero bytes to a new file; throws EEXIST when the name is taken (nothing was created then).
void createEmptyFileExclusively(const fs::path& url) {
    // O_CREAT with O_EXCL makes the test for the name and the creation one step, so a file that
    // appeared since the name was chosen is refused and not overwritten. Mode 0600 gives access to
    // the owner only.
    int descriptor = ::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "create " + url.string());
    if (::fsync(descriptor) != 0) {
        // Saved before close(), which may set errno itself.
        int error = errno;
        ::close(descriptor);
        throw std::system_error(error, std::generic_category(), "sync " + url.string());
    }
    ::close(descriptor);
}

// A Markdown text read as UTF-8; invalid UTF-8 (overlong forms and surrogates included) is a read error.
std::string readUTF8Text(FileManager& fileManager, const fs::path& url) {
    auto text = fileManager.contentsOfFile(url);
    // Invalid text is refused and not repaired, so a caller cannot save back a silently altered
    // version of the note.
    if (!unicode_text::isValidUTF8(text)) throw std::system_error(EILSEQ, std::generic_category(), url.string());
    return text;
}

}  // namespace

// MARK: - Journal steps

void VaultStore::markFileOperationWritten(sqlite::Connection& transaction, const std::string& operationID,
                                          std::int64_t now) {
    // Works in the caller's transaction and takes the time from it. The earlier state of the row
    // is not checked, so the order of the steps is the caller's duty.
    transaction.execute("UPDATE file_operations SET state = 'file_written', updated_at = ? WHERE id = ?", now,
                        operationID);
}

// Keeps at most 2000 characters of the message, cut by characters and not by bytes, so no
// character is split.
void VaultStore::markFileOperationFailed(sqlite::Connection& transaction, const std::string& operationID,
                                         const std::exception& error, std::int64_t now) {
    transaction.execute("UPDATE file_operations SET state = 'failed', updated_at = ?, error_message = ? WHERE id = ?",
                        now, platform::prefixCharacters(errorText(error), 2000), operationID);
}

// MARK: - Parser

ParsedDocument VaultStore::parseNoteText(const std::string& itemID, std::int64_t contentVersion,
                                         const std::string& text, std::int64_t createdAt) {
    // The parser has its own result type, and each field is carried over by hand. A field added to
    // both types must be added here too, or it keeps its default value. Nothing is stored: the
    // callers insert the document in the transaction that commits the item.
    auto fields = MarkdownDocumentParser::parse(itemID, contentVersion, text, createdAt);
    ParsedDocument document;
    document.id = fields.id;
    document.itemID = fields.itemID;
    document.contentVersion = fields.contentVersion;
    document.parserKind = fields.parserKind;
    document.parserVersion = fields.parserVersion;
    document.plainText = fields.plainText;
    document.languageCode = fields.languageCode;
    document.characterCount = fields.characterCount;
    document.qualityScore = fields.qualityScore;
    document.structuredJSON = fields.structuredJSON;
    document.sourceHash = fields.sourceHash;
    document.createdAt = fields.createdAt;
    return document;
}

// Registers the functions through which other parts of the store build parsed notes and repair
// image links. The link work has two stages: the outer function runs before the files move, and
// the function it returns is given the moves once they are known.
void VaultStore::installNoteParser() {
    setParsedNoteBuilder(&VaultStore::parseNoteText);
    // Folder moves and renames snapshot the notes first and rewrite their image links afterwards.
    setNoteImageLinkSnapshotter([](VaultStore& store) -> NoteImageLinkRewriter {
        auto snapshots = store.snapshotNotesWithImages();
        // The snapshots are captured by value because the local variable is gone by the time the
        // rewriter runs.
        return [snapshots](VaultStore& target, const FileMoves& moves) { target.rewriteNoteImageLinks(moves, snapshots); };
    });
}

// Replaces the whole set at once. A save that has already taken its copy carries on with the
// earlier hooks.
void VaultStore::setRelayNoteHooks(RelayNoteHooks hooks) {
    std::lock_guard lock(relayHooksMutex());
    relayHooks() = std::move(hooks);
}

VaultStore::RelayNoteHooks VaultStore::relayNoteHooks() { return currentRelayHooks(); }

// MARK: - Note creation

VaultItem VaultStore::createNote(const std::string& folder) {
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        const fs::path folderURL = store.directoryURL(folder);
        // The result is not used. A failure here ends the creation while there is still neither a
        // journal row nor a file.
        store.fetchManualOrder(folder);
        const fs::path noteURL = store.untitledNoteName(folderURL);
        const std::string itemID = platform::randomUUID();
        const std::string operationID = platform::randomUUID();
        const std::string managed = store.managedPath(noteURL);

        // The item id stays null in the journal until the commit below, which fills it in together
        // with the new item row.
        insertPreparedRow(store, operationID, "create_note", std::nullopt, std::nullopt, managed, now);
        // Set only once this operation has made the file. If the name turns out to be taken, the
        // file there belongs to something else and the catch block must leave it alone.
        bool created = false;
        try {
            createEmptyFileExclusively(noteURL);
            created = true;
            markWritten(store, operationID);
            const std::string markerState = writeItemIdentityMarkerState(noteURL, itemID);
            // Read after the marker is written, so the row describes the file as this operation
            // leaves it. A time the file system does not give is replaced by the start time of the
            // operation.
            const FileAttributes attributes = readFileAttributes(noteURL);
            const std::int64_t createdAt = attributes.createdAt.value_or(now);
            const std::int64_t modifiedAt = attributes.modifiedAt.value_or(now);
            auto type = fileTypeForExtension("md");
            const std::string uti = type && !type->uti.empty() ? type->uti : "net.daringfireball.markdown";
            // The empty text at version 1 matches the size 0 and content version 1 that the insert
            // below writes.
            const ParsedDocument document = parseNoteText(itemID, 1, "", now);
            // The item, its parsed document and the 'committed' state go into one write, so the
            // journal cannot call a note committed that has no row.
            store.database().write([&](sqlite::Connection& connection) {
                connection.execute(
                    "INSERT INTO items (id, item_kind, resource_kind, name, file_extension, uti, mime_type, size_bytes,"
                    " managed_path, path_key, original_path, placement_kind, discovery_source, content_version,"
                    " file_created_at, file_modified_at, imported_at, updated_at, last_seen_at, last_opened_at,"
                    " meaning, meaning_updated_at, favorite, availability_state, identity_marker_state, parse_status,"
                    " index_status, last_indexed_content_version, trashed_at, purge_after)"
                    " VALUES (?, 'note', 'regular_file', ?, 'md', ?, 'text/markdown', 0, ?, ?, NULL, 'inbox',"
                    " 'note_created', 1, ?, ?, ?, ?, ?, NULL, '', NULL, 0, 'available', ?, 'pending', 'pending',"
                    " NULL, NULL, NULL)",
                    itemID, noteURL.filename().string(), uti, managed, pathKey(managed), createdAt, modifiedAt, now,
                    now, now, markerState);
                insertParsedDocument(connection, document);
                connection.execute(
                    "UPDATE file_operations SET state = 'committed', item_id = ?, updated_at = ? WHERE id = ?", itemID,
                    nowMilliseconds(store.clock()), operationID);
            });
        } catch (const std::exception& error) {
            if (created) {
                try {
                    store.fileManager().removeItem(noteURL);
                } catch (...) {
                }
            }
            markFailedQuietly(store, operationID, error);
            throw;
        }
        // The note is already committed, so an error here is dropped: passing it on would report a
        // failure for a note that exists.
        try {
            store.fetchManualOrder(folder);
        } catch (...) {
        }
        return store.fetchItem(itemID);
    });
}

// MARK: - Note reading

std::string VaultStore::readNoteText(const std::string& itemID) {
    return readAside([&](VaultStore& store) {
        auto item = store.fetchItem(itemID);
        // Checked before the file is opened, so an item of another kind gives this error whatever
        // the state of its file.
        if (item.itemKind != "note") throw StoreError(StoreError::Case::itemIsNotNote);
        return readUTF8Text(store.fileManager(), store.containedFileURL(item.managedPath));
    });
}

// Serves items of any kind and gives back the path without reading the file.
fs::path VaultStore::itemFileURL(const std::string& itemID) {
    return readAside([&](VaultStore& store) { return store.managedFileURL(store.fetchItem(itemID).managedPath); });
}

// MARK: - Note saving

namespace {

// `unsettled` is the store's gate for the reads beside it: from the write of the new text until the save is
// kept or the old text is back, a read of the note waits.
VaultItem saveNoteTextJournalled(VaultStore& store, UnsettledWorkGate& unsettled, const std::string& itemID,
                                 const std::string& text, const std::optional<std::string>& expectedReadToken,
                                 const VaultStore::NoteCommitStatements& inCommit) {
    using StoreError = VaultStore::StoreError;
    // Both callers run this inside isolated(), and the item read here supplies the path, the
    // expected time and the version for the whole save.
    VaultItem item = store.fetchItem(itemID);
    if (item.itemKind != "note") throw StoreError(StoreError::Case::itemIsNotNote);
    const fs::path noteURL = store.containedFileURL(item.managedPath);
    FileManager& files = store.fileManager();

    // Without a token the whole check is skipped. With one, both hooks must be set, since saving
    // unchecked would ignore what the caller asked for.
    if (expectedReadToken) {
        auto hooks = currentRelayHooks();
        if (!hooks.readToken || !hooks.throwRelayError)
            throw std::runtime_error("relay read tokens are not available in this process");
        std::optional<std::string> current;
        try {
            current = readUTF8Text(files, noteURL);
        } catch (const std::exception&) {
        }
        // A note that cannot be read counts as a conflict, as does a token that differs. The code
        // counts on throwRelayError to throw: if it returned, the save would go on.
        if (!current || hooks.readToken(*current) != *expectedReadToken) hooks.throwRelayError("conflict");
    }
    try {
        // Equal text ends the save with no journal row, no new version and no call of inCommit.
        // This comes before the time check, so a file touched from outside but holding the same
        // text raises no conflict.
        if (files.contentsOfFile(noteURL) == text) return item;
    } catch (const std::exception&) {
        // An unreadable file is not "unchanged"; the attribute read below reports what is wrong.
    }
    const FileAttributes before = readFileAttributes(noteURL);
    const std::int64_t modifiedBefore = before.modifiedAt.value_or(-62135596800000LL);
    if (item.fileModifiedAt && *item.fileModifiedAt != modifiedBefore)
        throw StoreError(StoreError::Case::externalModificationConflict);

    const std::string operationID = platform::randomUUID();
    // Lies beside the note, so putting it back stays within one folder. The operation id in the
    // name keeps the backups of different saves apart.
    const fs::path backupURL = noteURL.parent_path() / (".tessaril-save-" + operationID + ".backup");
    const std::string backupPath = store.managedPath(backupURL);
    const std::int64_t now = nowMilliseconds(store.clock());
    // The backup is entered as the source and the note as the destination, before either file is
    // written, so the row alone says where the old text is to be found.
    insertPreparedRow(store, operationID, "save", itemID, backupPath, item.managedPath, now);

    // Stays false when the copy fails part-way, so an incomplete backup is not put over a note
    // that has not been touched yet.
    bool backupComplete = false;
    // Declared outside the try block so that it outlives it: when the save fails, the window is
    // still open while the catch block puts the old text back, and waiting reads do not see the
    // rejected text.
    std::optional<UnsettledWorkGate::Window> unsettledWindow;
    try {
        files.copyItem(noteURL, backupURL);
        backupComplete = true;
        // Opened only after the copy, which leaves the note as it was and gives reads no reason to
        // wait.
        unsettledWindow.emplace(unsettled);
        files.writeFileAtomically(noteURL, text);
        markWritten(store, operationID);
        // Written after the text, so the marker sits on the file that now bears the name, even
        // where the atomic write has put a new file there.
        const std::string markerState = writeItemIdentityMarkerState(noteURL, itemID);
        const FileAttributes after = readFileAttributes(noteURL);
        const std::int64_t modifiedAfter = after.modifiedAt.value_or(nowMilliseconds(store.clock()));
        const std::int64_t size = after.sizeBytes;
        // Must equal what the update below computes in SQL: from version 4, the document is parsed
        // as 5 and the row is raised to 5.
        const std::int64_t newVersion = item.contentVersion + 1;
        const ParsedDocument document = VaultStore::parseNoteText(itemID, newVersion, text, nowMilliseconds(store.clock()));
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "UPDATE items SET size_bytes = ?, content_version = content_version + 1, file_modified_at = ?,"
                " updated_at = ?, last_seen_at = ?, identity_marker_state = ?, parse_status = 'pending',"
                " index_status = 'pending', last_indexed_content_version = NULL WHERE id = ?",
                size, modifiedAfter, now, now, markerState, itemID);
            VaultStore::insertParsedDocument(connection, document);
            // The jobs are queued in the same write as the new version, so a save that is undone
            // leaves no work behind for text that was never kept.
            VaultStore::queueSummaryJob(connection, document, VaultStore::summaryLanguageCode());
            VaultStore::enqueueSemanticIndexJob(connection, document);
            // Runs inside the transaction, so an exception from the caller's statements also
            // undoes the item row and brings the old text back. An empty function is skipped.
            if (inCommit) inCommit(connection, text);
            connection.execute("UPDATE file_operations SET state = 'committed', updated_at = ? WHERE id = ?",
                               nowMilliseconds(store.clock()), operationID);
        });
    } catch (const std::exception& error) {
        if (backupComplete && files.fileExists(backupURL)) {
            try {
                // An error while restoring is dropped so that the row can still be marked failed
                // and the first error rethrown.
                files.replaceItem(noteURL, backupURL);
            } catch (...) {
            }
        }
        markFailedQuietly(store, operationID, error);
        throw;
    }
    try {
        // The save is committed by now, so a backup that cannot be removed does not turn it into a
        // failure.
        files.removeItem(backupURL);
    } catch (...) {
    }
    return store.fetchItem(itemID);
}

}  // namespace

// Offers the save to the relay hook first, unless the caller says that is already done. A hook
// that returns an item has completed the save; an empty result falls through to the journalled
// path. The base text goes only to the hook, and the read token only to the journalled save.
VaultItem VaultStore::saveNoteText(const std::string& itemID, const std::string& text, bool relayHandled,
                                   const std::optional<std::string>& expectedReadToken,
                                   const std::optional<std::string>& baseText) {
    return isolated([&](VaultStore& store) {
        if (!relayHandled) {
            auto hooks = currentRelayHooks();
            if (hooks.saveRelayNote) {
                if (auto saved = hooks.saveRelayNote(store, itemID, text, baseText)) return *saved;
            }
        }
        return saveNoteTextJournalled(store, *store.unsettledWork_, itemID, text, expectedReadToken, {});
    });
}

// Goes straight to the journalled save without asking saveRelayNote, so a hook can call it and not
// be called again in turn. The statements in inCommit are committed with the text or not at all.
VaultItem VaultStore::saveRelayNoteText(const std::string& itemID, const std::string& text,
                                        const std::optional<std::string>& expectedReadToken,
                                        NoteCommitStatements inCommit) {
    return isolated([&](VaultStore& store) {
        return saveNoteTextJournalled(store, *store.unsettledWork_, itemID, text, expectedReadToken, inCommit);
    });
}

}  // namespace tessaril
