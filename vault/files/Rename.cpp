// Item rename and the rewrite of notes' image links after files or folders change place.

#include <algorithm>

#include "vault/files/markdown/MarkdownDocumentParser.hpp"
#include "vault/files/ManagedFileNaming.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/FullTextRows.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace fs = std::filesystem;

// Moves the file first, then updates the item's row and search text, then the image links in
// notes. An error after the move sends the file back and reaches the caller. The old extension is
// always appended, so asking for "b" on "a.pdf" gives "b.pdf".
VaultItem VaultStore::renameItem(const std::string& itemID, const std::string& requestedName) {
    return isolated([&](VaultStore& store) {
        std::string name = unicode_text::trimmedWhitespaceAndNewlines(requestedName);
        // Checked after trimming, so a name of spaces alone is refused. A slash would place the
        // file in another folder, "." and ".." name directories, and a NUL would cut the path
        // short in system calls.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            containsNULCharacter(name))
            throw StoreError(StoreError::Case::invalidFileName);
        VaultItem item = store.fetchItem(itemID);
        const fs::path oldURL = store.containedFileURL(item.managedPath);
        const std::string extension = ManagedFileNaming::pathExtension(oldURL.filename().string());
        if (!extension.empty()) name += "." + extension;
        const fs::path newURL = oldURL.parent_path() / name;
        const std::string newPath = store.managedPath(newURL);
        // An unchanged name must return before the folder scan, which would otherwise meet the
        // item's own file and report a clash.
        if (newURL.lexically_normal() == oldURL.lexically_normal()) return item;
        const std::string wanted = ManagedFileNaming::comparisonForm(name);
        // Each entry's comparison form is checked, not just whether newURL exists, so a name
        // spelled differently but with the same form also counts as taken.
        for (const auto& entry : fs::directory_iterator(oldURL.parent_path())) {
            if (ManagedFileNaming::comparisonForm(entry.path().filename().string()) == wanted)
                throw StoreError(StoreError::Case::fileNameAlreadyExists);
        }
        // Must be taken before the move: the snapshots hold each note's old location and text,
        // from which the new links are worked out.
        auto snapshots = store.snapshotNotesWithImages();
        // The file moves back when its row or its notes' links cannot follow.
        const auto unsettled = store.holdReadsUntilSettled();
        store.fileManager().moveItem(oldURL, newURL);
        try {
            const std::int64_t now = nowMilliseconds(store.clock());
            store.database().write([&](sqlite::Connection& c) {
                c.execute(
                    "UPDATE items SET name = ?, managed_path = ?, path_key = ?, updated_at = ? WHERE id = ? AND"
                    " trashed_at IS NULL",
                    name, newPath, pathKey(newPath), now, itemID);
                // No changed row means the item is missing or in the trash. Throwing here leads to
                // the catch block below, which moves the file back.
                if (c.changes() == 0) throw StoreError(StoreError::Case::itemNotFound);
                c.execute("UPDATE item_fts SET name = ? WHERE " + full_text_rows::rowConditionSQL("?"), name, itemID);
                full_text_rows::noteRowRewritten(c, itemID);
                auto version = c.fetchOne<std::int64_t>(
                    "SELECT content_version FROM items WHERE id = ? AND trashed_at IS NULL", itemID);
                // The new name makes the indexed content out of date, so the item returns to
                // pending and a job is queued for the content version read in this same write.
                if (version) {
                    c.execute(
                        "UPDATE items SET index_status = 'pending', item_embedding_stale = 1,"
                        " last_indexed_content_version = NULL WHERE id = ?",
                        itemID);
                    enqueueItemCardIndexJob(c, itemID, *version, now, 5);
                }
            });
            // Runs after the row holds the new path. The single old-to-new pair also covers the
            // case where the renamed item is itself a note.
            store.rewriteNoteImageLinks({{oldURL, newURL}}, snapshots);
        } catch (...) {
            // The file goes back before reconciling, so that the store is compared with the
            // restored layout. Failures in either step are swallowed so that the original error is
            // the one rethrown.
            try {
                store.fileManager().moveItem(newURL, oldURL);
            } catch (...) {
            }
            try {
                store.reconcileWithFileSystem();
            } catch (...) {
            }
            throw;
        }
        // Read again because the item fetched at the start still carries the old name and path.
        return store.fetchItem(itemID);
    });
}

// Collects every note, with or without images; rewriteNoteImageLinks does the filtering. Call it
// before moving anything, since the stored URL has to be the old one.
std::vector<VaultStore::MarkdownImageNoteSnapshot> VaultStore::snapshotNotesWithImages() {
    return isolated([&](VaultStore& store) {
        std::vector<MarkdownImageNoteSnapshot> snapshots;
        for (const auto& item : store.fetchAllItems()) {
            if (item.itemKind != "note") continue;
            // A note whose file is gone (deleted by hand, not yet reconciled) has no links to rewrite; it
            // must not stop every other rename. A note that is there but cannot be read fails the call.
            std::string text;
            try {
                text = store.readNoteText(item.id);
            } catch (const std::filesystem::filesystem_error& error) {
                if (error.code() != std::errc::no_such_file_or_directory) throw;
                continue;
            }
            snapshots.push_back({item.id, store.containedFileURL(item.managedPath), std::move(text)});
        }
        return snapshots;
    });
}

// Works from the snapshots' text, not from the files, so they must predate the moves. Either every
// changed note is saved, or the error is rethrown after an attempt to restore the ones already
// saved.
void VaultStore::rewriteNoteImageLinks(const FileMoves& moves, const std::vector<MarkdownImageNoteSnapshot>& snapshots) {
    isolated([&](VaultStore& store) {
        // A failed save puts back the notes saved before it.
        const auto unsettled = store.holdReadsUntilSettled();
        std::vector<const MarkdownImageNoteSnapshot*> rewritten;
        for (const auto& snapshot : snapshots) {
            // Cheap test that spares notes without image syntax from being parsed.
            if (snapshot.text.find("![") == std::string::npos) continue;
            // The note may have moved as well, so a destination is worked out from both its old
            // and its new place.
            const fs::path newURL = MarkdownDocumentParser::relocatedFileURL(snapshot.oldURL, moves);
            const std::string text = MarkdownDocumentParser::rewritingImageReferences(
                snapshot.text, [&](const std::string& destination) {
                    return MarkdownDocumentParser::relocatedImageDestination(destination, snapshot.oldURL, moves, newURL);
                });
            // Notes whose links are unaffected are not saved at all.
            if (text == snapshot.text) continue;
            try {
                store.saveNoteText(snapshot.id, text, false);
                // Recorded only after the save succeeds, so the list holds exactly the notes to
                // put back.
                rewritten.push_back(&snapshot);
            } catch (...) {
                // Undone in reverse order. A note that cannot be restored is passed over so the
                // rest still get their turn, and the first error is rethrown.
                for (auto it = rewritten.rbegin(); it != rewritten.rend(); ++it) {
                    try {
                        store.saveNoteText((*it)->id, (*it)->text, false);
                    } catch (...) {
                    }
                }
                throw;
            }
        }
    });
}

// Returns one page of available images, newest import first. Pass the last choice of a page as
// after to get the next one.
std::vector<VaultStore::MarkdownImageChoice> VaultStore::fetchMarkdownImageChoices(
    const std::string& searchText, const std::optional<MarkdownImageChoice>& after, int limit) {
    return isolated([&](VaultStore& store) {
        // A limit of 0 becomes 1 and 100 becomes 48, so a page is never unbounded.
        const int clamped = std::clamp(limit, 1, 48);
        std::optional<std::string> afterID;
        std::optional<std::int64_t> afterTime;
        if (after) {
            afterID = after->id;
            afterTime = after->importedAt;
        }
        // The cursor compares time, then id, matching the sort order, so images imported at the
        // same moment are neither skipped nor repeated. After a row with time 500 and id "m" come
        // times below 500, or 500 with an id below "m". The search uses instr, so % and _ match
        // literally.
        return store.database().read([&](sqlite::Connection& c) {
            return c.fetchAll(
                "SELECT id, name, imported_at FROM items WHERE trashed_at IS NULL AND availability_state = 'available'"
                " AND lower(file_extension) IN ('jpg', 'jpeg', 'png', 'gif', 'webp', 'heic', 'heif')"
                " AND (?1 = '' OR instr(lower(name), lower(?1)) > 0)"
                " AND (?2 IS NULL OR imported_at < ?3 OR (imported_at = ?3 AND id < ?2))"
                " ORDER BY imported_at DESC, id DESC LIMIT ?4",
                [](const sqlite::Row& row) {
                    return MarkdownImageChoice{row.get<std::string>(0), row.get<std::string>(1), row.get<std::int64_t>(2)};
                },
                searchText, afterID, afterTime, static_cast<std::int64_t>(clamped));
        });
    });
}

}  // namespace tessaril
