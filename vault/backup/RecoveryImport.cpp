// Restoring a backup into the open vault: the plan (new, missing, unchanged and conflicting files), the apply
// through the file-operations journal, and the merge of the restored database's recovery tables, speech
// voices included, in one transaction.

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "platform/PrivateFolders.hpp"
#include "platform/Uuid.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/FullTextRows.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

// Declared here for planRecoveryImport, which compares the digest bytes with plaintextSHA256 of
// the manifest entry.
std::vector<std::uint8_t> fileSHA256Digest(const std::filesystem::path& path);

namespace {

namespace fs = std::filesystem;
using ImportError = VaultStore::RecoveryImportError;
using StoreError = VaultStore::StoreError;
using Plan = BackupRestorePreflight::Plan;

// The slash added to the end flushes the last piece, and empty pieces are dropped: "/a//b/" and
// "a/b" both give "a", "b". An empty path gives no parts.
std::vector<std::string> components(const std::string& managedPath) {
    std::vector<std::string> parts;
    std::string piece;
    for (char c : managedPath + "/") {
        if (c == '/') {
            if (!piece.empty()) parts.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    return parts;
}

// The three outcomes of walkPath: nothing there yet, something there already, or a path that must
// not be followed.
enum class Walk { free, exists, refused };

// Walks the path from the files folder with lstat: a link anywhere, or a non-folder before the last part,
// is refused; a missing prefix makes the path free.
Walk walkPath(const fs::path& filesURL, const std::string& managedPath, struct stat* last) {
    // last is filled only when the final part is reached. A path without parts skips the loop,
    // returns exists and leaves last as the caller set it.
    const auto parts = components(managedPath);
    fs::path prefix = filesURL;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        prefix /= parts[i];
        struct stat info {};
        // lstat looks at the link itself, where stat would follow it and hide the S_ISLNK case
        // tested next.
        if (::lstat(prefix.c_str(), &info) != 0) return Walk::free;
        if (S_ISLNK(info.st_mode)) return Walk::refused;
        // For "a/b/c.txt" this demands that "a" and "a/b" are folders, while "c.txt" may be a file
        // or a folder. Callers that care about the type of the last part check it themselves.
        if (i + 1 < parts.size() && !S_ISDIR(info.st_mode)) return Walk::refused;
        if (i + 1 == parts.size() && last) *last = info;
    }
    return Walk::exists;
}

// This and the helpers below reach the backup through the schema name recovery, so they work only
// while applyRecoveryImport has it attached to this connection.
bool tablePresent(sqlite::Connection& c, const std::string& name) {
    return c.fetchOne<std::int64_t>("SELECT count(*) FROM recovery.sqlite_master WHERE type = 'table' AND name = ?", name).value_or(0) == 1;
}

// Lists the columns the backup's table really has, so that the merge can adapt its SELECT. A table
// that does not exist gives an empty set, not an error.
std::set<std::string> columnNames(sqlite::Connection& c, const std::string& table) {
    std::set<std::string> names;
    auto statement = c.prepare("SELECT name FROM pragma_table_info(?, 'recovery')");
    statement.bindAll(table);
    while (statement.step()) names.insert(statement.row().get<std::string>(0));
    return names;
}

// Keeps the restored ID when the vault's table does not use it, and otherwise draws a new one. The
// caller must then record the pair, or later rows would still name the old ID. The table name is
// joined into the SQL because SQLite cannot bind names, so it must be a fixed name from the code.
std::string freeID(sqlite::Connection& c, const std::string& table, const std::string& restoredID) {
    if (!c.fetchOne<std::int64_t>("SELECT 1 FROM main." + table + " WHERE id = ?", restoredID)) return restoredID;
    return platform::randomUUID();
}

// The restored reference text, speed and pause of a voice, when the backup carries them.
void updateSpeechVoicePlayback(sqlite::Connection& c, const std::string& voiceID, const std::set<std::string>& columns) {
    // The presence of reference_text stands for all three columns: without it the voice keeps the
    // values it has in the vault, and with it the SELECT below names the other two as well.
    if (!columns.count("reference_text")) return;
    auto statement = c.prepare(
        "SELECT reference_text, voice_speed, voice_pause FROM recovery.recovery_speech_voices WHERE id = ?");
    statement.bindAll(voiceID);
    if (!statement.step()) return;
    const std::string reference =
        speechvoice::validatedReferenceText(statement.row().get<std::optional<std::string>>(0).value_or(""));
    const std::string speedText = statement.row().get<std::optional<std::string>>(1).value_or("");
    const std::string pauseText = statement.row().get<std::optional<std::string>>(2).value_or("");
    // Assigning a new statement lets go of the SELECT on the recovery table, which was stepped
    // once and not run to its end, before the UPDATE runs.
    statement = c.prepare("SELECT 1");
    // Unknown or NULL settings fall back to the neutral value: a speed of "slower" is kept, while
    // "fast" becomes "normal". The pause does the same with "original".
    const std::string speed = speedText == "slower" || speedText == "faster" ? speedText : "normal";
    const std::string pause = pauseText == "gentle" || pauseText == "spacious" ? pauseText : "original";
    c.execute("UPDATE main.speech_voices SET reference_text = ?, voice_speed = ?, voice_pause = ? WHERE id = ?", reference, speed,
              pause, voiceID);
}

// Any schema object of that name counts, not tables only.
bool objectPresent(sqlite::Connection& c, const std::string& name) {
    return c.fetchOne<std::int64_t>("SELECT count(*) FROM recovery.sqlite_master WHERE name = ?", name).value_or(0) == 1;
}

// Merges the backup's voices into the vault's. The built-in voice and the selected voice are taken
// over only if the vault had no voices of its own, while other voices are checked and added. An
// exception from here leaves the surrounding transaction, so the whole merge is undone, not just
// the voices.
void recoverSpeechVoices(sqlite::Connection& c) {
    if (!objectPresent(c, "recovery_speech_voices")) return;
    const std::string defaultID(speechvoice::builtInVoiceID);
    // Counted before the loop inserts anything. Counting later would include voices just restored,
    // and the selected voice of the backup would then be ignored below.
    const std::int64_t localUsers =
        c.fetchOne<std::int64_t>("SELECT count(*) FROM main.speech_voices WHERE id <> ?", defaultID).value_or(0);
    const auto columns = columnNames(c, "recovery_speech_voices");
    struct Voice {
        std::string id, displayName, normalizedName, audioPath, audioSHA;
        std::int64_t isUserNamed, updatedAt;
        std::vector<std::uint8_t> audio;
    };
    // The rows are read completely before the loop writes. NULL columns become empty or zero here,
    // so a voice without audio reaches the checks below as an empty buffer.
    const auto voices = c.fetchAll(
        "SELECT id, display_name, normalized_name, is_user_named, updated_at, audio_relative_path, audio_sha256, audio_data"
        " FROM recovery.recovery_speech_voices",
        [](const sqlite::Row& row) {
            Voice voice;
            voice.id = row.get<std::string>(0);
            voice.displayName = row.get<std::optional<std::string>>(1).value_or("");
            voice.normalizedName = row.get<std::optional<std::string>>(2).value_or("");
            voice.isUserNamed = row.get<std::optional<std::int64_t>>(3).value_or(0);
            voice.updatedAt = row.get<std::optional<std::int64_t>>(4).value_or(0);
            voice.audioPath = row.get<std::optional<std::string>>(5).value_or("");
            voice.audioSHA = row.get<std::optional<std::string>>(6).value_or("");
            voice.audio = row.get<std::optional<sqlite::Blob>>(7).value_or(sqlite::Blob{});
            return voice;
        });
    for (const auto& voice : voices) {
        // The built-in voice is updated in place and its audio is left alone, so it skips the WAV,
        // hash and path checks that follow.
        if (voice.id == defaultID) {
            if (localUsers != 0) continue;
            c.execute("UPDATE main.speech_voices SET display_name = ?, normalized_name = ?, is_user_named = ?, updated_at = ?"
                      " WHERE id = ?",
                      voice.displayName, voice.normalizedName, voice.isUserNamed, voice.updatedAt, defaultID);
            updateSpeechVoicePlayback(c, defaultID, columns);
            continue;
        }
        speechvoice::validateReferenceWAV(voice.audio);
        // The stored hash must match the audio bytes, and the stored path must be the one derived
        // from the voice ID. A row failing either ends the restore.
        if (speechvoice::sha256Hex(voice.audio) != voice.audioSHA) throw SpeechVoiceError(SpeechVoiceError::Case::invalidFile);
        if (speechvoice::audioRelativePath(voice.id) != voice.audioPath) throw SpeechVoiceError(SpeechVoiceError::Case::invalidFile);
        // The same ID with the same audio counts as the same voice: the vault keeps its own name
        // and settings, and the row is only flagged for materialization. The same ID with other
        // audio is a conflict, as neither recording may silently replace the other.
        if (const auto local = c.fetchOne<std::string>("SELECT audio_sha256 FROM main.speech_voices WHERE id = ?", voice.id)) {
            if (*local != voice.audioSHA) throw SpeechVoiceError(SpeechVoiceError::Case::restoreConflict);
            c.execute("UPDATE main.speech_voices SET needs_materialization = 1 WHERE id = ?", voice.id);
            continue;
        }
        // The count includes the built-in voice if it has a row. Two rows leave room for one more;
        // with three the restore stops. A normalized name already in use stops it too, whatever
        // the ID.
        if (c.fetchOne<std::int64_t>("SELECT count(*) FROM main.speech_voices").value_or(0) > 2 ||
            c.fetchOne<std::int64_t>("SELECT 1 FROM main.speech_voices WHERE normalized_name = ?", voice.normalizedName))
            throw SpeechVoiceError(SpeechVoiceError::Case::restoreConflict);
        // The row is copied inside SQLite, with the trailing 1 landing in needs_materialization.
        // The playback columns are not in this list because a backup may lack them; the call after
        // it fills them in.
        c.execute(
            "INSERT INTO main.speech_voices (id, display_name, normalized_name, is_user_named, audio_relative_path,"
            " audio_sha256, recording_language, prompt_text, prompt_version, duration_ms, audio_data, created_at, updated_at,"
            " needs_materialization) SELECT id, display_name, normalized_name, is_user_named, audio_relative_path,"
            " audio_sha256, recording_language, prompt_text, prompt_version, duration_ms, audio_data, created_at, updated_at, 1"
            " FROM recovery.recovery_speech_voices WHERE id = ?",
            voice.id);
        updateSpeechVoicePlayback(c, voice.id, columns);
    }
    // A backup that has voices but lacks the settings table is damaged: the read below fails and ends the merge.
    if (localUsers == 0) {
        // There are two levels of optional: the outer one is empty when there is no settings row,
        // the inner one when selected_voice_id is NULL. Both leave the vault's selection
        // unchanged.
        const auto selected = c.fetchOne<std::optional<std::string>>(
            "SELECT selected_voice_id FROM recovery.recovery_speech_voice_settings WHERE id = 1");
        // Checked against main after the loop, so a selection that names a voice absent from the
        // merged table is not carried over.
        if (selected && *selected &&
            c.fetchOne<std::int64_t>("SELECT count(*) FROM main.speech_voices WHERE id = ?", **selected).value_or(0) == 1)
            c.execute("UPDATE main.speech_voice_settings SET selected_voice_id = ? WHERE id = 1", **selected);
    }
}

// A folder row of the backup, with IDs as the backup knows them. mergeRecoveryDatabase translates
// them before inserting.
struct FolderRow {
    std::string id;
    std::optional<std::string> parentID;
    std::string managedPath, pathKey;
    std::int64_t createdAt = 0, updatedAt = 0;
};

// Ties a journal row to the manifest entry and the place its file goes. applyRecoveryImport makes
// one for each new or missing file and uses the same list for journal, copying, merge and
// rollback.
struct PendingImport {
    std::string operationID;
    BackupManifestEntry entry;
    fs::path destination;
};

// A file the restore set aside (its recorded path unusable) is neither imported nor related: its rows are
// left out, or the vault's constraints would refuse every restore of that backup. Any other row naming an
// item the vault does not hold is inserted as it is, and the vault's constraints refuse it.
void mergeRecoveryDatabase(sqlite::Connection& c, const std::vector<FolderRow>& folders, const std::vector<PendingImport>& imports,
                           const std::set<std::string>& newIDs, const std::set<std::string>& missingIDs, std::int64_t now,
                           const std::map<std::string, std::string>& markers, const std::set<std::string>& setAside) {
    // Set-aside IDs travel as one JSON array, so a single bound value serves the NOT IN lists
    // below through json_each. An empty set becomes [] and excludes nothing.
    const std::string setAsideJSON = nlohmann::json(setAside).dump();
    // Each map leads from an ID in the backup to the ID used in the vault. They are filled before
    // the tables that refer to them are merged.
    std::map<std::string, std::string> folderMap, tagMap, groupMap;
    for (const auto& folder : folders) {
        // Folders are matched by path key, not by ID. If the backup has "Work" as f1 and the vault
        // has it as v9, folderMap[f1] is v9, and the backup's "Work/2024" with parent f1 is
        // inserted with parent v9.
        if (const auto local = c.fetchOne<std::string>(
                "SELECT id FROM main.managed_directories WHERE path_key = ? AND is_present = 1", folder.pathKey)) {
            folderMap[folder.id] = *local;
            continue;
        }
        const std::string id = freeID(c, "managed_directories", folder.id);
        std::optional<std::string> parent;
        if (folder.parentID) {
            // Relies on parents coming before their children, which the ordering by path length in
            // applyRecoveryImport provides. A parent not mapped by now ends the merge.
            const auto mapped = folderMap.find(*folder.parentID);
            if (mapped == folderMap.end()) throw ImportError(ImportError::Case::incompatibleRelationship, folder.managedPath);
            parent = mapped->second;
        }
        c.execute("INSERT INTO main.managed_directories (id, parent_id, managed_path, path_key, created_at, updated_at, is_present)"
                  " VALUES (?, ?, ?, ?, ?, ?, 1)",
                  id, parent, folder.managedPath, folder.pathKey, folder.createdAt, folder.updatedAt);
        folderMap[folder.id] = id;
    }
    // views and last_opened_at may be absent from a backup. A constant then takes their place, so
    // the SELECT still yields as many values as the INSERT names columns.
    const auto itemColumns = columnNames(c, "recovery_items");
    // The order must match the column list of the INSERT below, since SQLite pairs the two by
    // position and not by name.
    std::string selection =
        "id, item_kind, resource_kind, name, file_extension, uti, mime_type, size_bytes, managed_path, path_key, original_path, "
        "placement_kind, discovery_source, content_version, file_created_at, file_modified_at, imported_at, updated_at, meaning, "
        "meaning_updated_at, favorite, captured_at, pixel_width, pixel_height";
    selection += itemColumns.count("views") ? ", views" : ", 0";
    selection += itemColumns.count("last_opened_at") ? ", last_opened_at" : ", NULL";
    for (const auto& import : imports) {
        const auto& id = import.entry.itemID;
        // The marker state comes from the copy step. An item without a recorded state gets
        // "pending".
        const auto marker = markers.count(id) ? markers.at(id) : std::string("pending");
        if (newIDs.count(id)) {
            // The item is taken from the backup's row, but its state is set afresh: seen now,
            // available, and with parsing and indexing pending.
            c.execute(
                "INSERT INTO main.items (id, item_kind, resource_kind, name, file_extension, uti, mime_type, size_bytes,"
                " managed_path, path_key, original_path, placement_kind, discovery_source, content_version, file_created_at,"
                " file_modified_at, imported_at, updated_at, meaning, meaning_updated_at, favorite, captured_at, pixel_width,"
                " pixel_height, views, last_opened_at, last_seen_at, availability_state, identity_marker_state, parse_status,"
                " index_status) SELECT " + selection +
                    ", ?1, 'available', ?2, 'pending', 'pending' FROM recovery.recovery_items WHERE id = ?3",
                now, marker, id);
            // The row ID has to be reserved before the insert below, which works it out from the
            // item ID. plain_text starts empty because the item is still waiting to be parsed.
            full_text_rows::reserveRowID(c, id);
            c.execute("INSERT INTO main.item_fts (rowid, item_id, name, meaning, plain_text) SELECT " +
                          full_text_rows::rowIDSQL("?1") + ", id, name, meaning, '' FROM recovery.recovery_items WHERE id = ?1",
                      id);
        } else if (missingIDs.count(id)) {
            // A missing file still has its row in the vault, whose signature matched the backup's
            // during planning, so only the state columns change here.
            c.execute("UPDATE main.items SET availability_state = 'available', last_seen_at = ?, identity_marker_state = ?,"
                      " parse_status = 'pending', index_status = 'pending' WHERE id = ? AND trashed_at IS NULL",
                      now, marker, id);
            // Zero changed rows mean the item was deleted or trashed after the plan was made.
            // Throwing undoes the whole merge instead of leaving a file without a live item.
            if (c.changes() != 1) throw ImportError(ImportError::Case::changedDuringReview);
        }
    }
    // The journal rows become committed in the same transaction as the items, so there is no
    // moment at which one says done and the other does not.
    for (const auto& import : imports)
        c.execute("UPDATE main.file_operations SET item_id = ?, state = 'committed', updated_at = ? WHERE id = ?",
                  import.entry.itemID, now, import.operationID);
    struct Tag {
        std::string id, name, normalized;
        std::optional<std::int64_t> createdAt;
    };
    for (const auto& tag : c.fetchAll("SELECT id, name, normalized_name, created_at FROM recovery.recovery_tags",
                                      [](const sqlite::Row& r) {
                                          return Tag{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2),
                                                     r.get<std::optional<std::int64_t>>(3)};
                                      })) {
        // Tags are matched by normalized name. If the backup's t1 and the vault's t7 share one, t1
        // maps to t7 and the vault's spelling stays. Otherwise the tag is added, under a new ID if
        // t1 is already taken.
        if (const auto local = c.fetchOne<std::string>("SELECT id FROM main.tags WHERE normalized_name = ?", tag.normalized)) {
            tagMap[tag.id] = *local;
            continue;
        }
        const std::string id = freeID(c, "tags", tag.id);
        c.execute("INSERT INTO main.tags (id, name, normalized_name, created_at) VALUES (?, ?, ?, ?)", id, tag.name, tag.normalized,
                  tag.createdAt);
        tagMap[tag.id] = id;
    }
    struct Assignment {
        std::string item, tag;
        std::optional<std::int64_t> createdAt;
    };
    for (const auto& assignment : c.fetchAll("SELECT item_id, tag_id, created_at FROM recovery.recovery_item_tags",
                                             [](const sqlite::Row& r) {
                                                 return Assignment{r.get<std::string>(0), r.get<std::string>(1),
                                                                   r.get<std::optional<std::int64_t>>(2)};
                                             })) {
        // The tag is looked up before the set-aside test, so an assignment to an unknown tag ends
        // the merge even when its item is set aside.
        const auto mapped = tagMap.find(assignment.tag);
        if (mapped == tagMap.end()) throw ImportError(ImportError::Case::incompatibleRelationship, assignment.item);
        if (setAside.count(assignment.item)) continue;
        // OR IGNORE passes over rows that break a uniqueness rule, leaving the vault's row as it
        // is. SQLite does not extend it to foreign key violations, which still fail.
        c.execute("INSERT OR IGNORE INTO main.item_tags (item_id, tag_id, created_at) VALUES (?, ?, ?)", assignment.item,
                  mapped->second, assignment.createdAt);
    }
    // The tables from here to the importance scores are optional in a backup, and one that is
    // absent is skipped without an error. An exclusion is dropped if either of its two items was
    // set aside.
    if (tablePresent(c, "recovery_semantic_link_exclusions")) {
        c.execute("INSERT OR IGNORE INTO main.semantic_link_exclusions (source_item_id, target_item_id, created_at)"
                  " SELECT source_item_id, target_item_id, created_at FROM recovery.recovery_semantic_link_exclusions"
                  " WHERE source_item_id NOT IN (SELECT value FROM json_each(?1))"
                  " AND target_item_id NOT IN (SELECT value FROM json_each(?1))",
                  setAsideJSON);
        // Links that already exist in the vault must go once their pair is excluded. The pair is
        // compared in its stored direction: excluding A to B leaves a link from B to A.
        c.execute("DELETE FROM main.semantic_links WHERE EXISTS (SELECT 1 FROM main.semantic_link_exclusions x WHERE"
                  " x.source_item_id = semantic_links.source_item_id AND x.target_item_id = semantic_links.target_item_id)");
    }
    const bool groups = tablePresent(c, "recovery_graph_groups");
    if (groups) {
        struct Group {
            std::string id, name;
            double x, y;
            std::int64_t createdAt, updatedAt;
        };
        for (const auto& group : c.fetchAll("SELECT id, name, x, y, created_at, updated_at FROM recovery.recovery_graph_groups",
                                            [](const sqlite::Row& r) {
                                                return Group{r.get<std::string>(0), r.get<std::string>(1), r.get<double>(2),
                                                             r.get<double>(3), r.get<std::int64_t>(4), r.get<std::int64_t>(5)};
                                            })) {
            // A group is the same only if both ID and name agree, and it then takes the backup's
            // position. If g1 is "Books" in the backup but "Music" in the vault, "Books" is added
            // under a new ID and "Music" stays untouched.
            const auto localName = c.fetchOne<std::string>("SELECT name FROM main.graph_groups WHERE id = ?", group.id);
            if (localName && *localName == group.name) {
                c.execute("UPDATE main.graph_groups SET x = ?, y = ?, updated_at = ? WHERE id = ?", group.x, group.y,
                          group.updatedAt, group.id);
                groupMap[group.id] = group.id;
                continue;
            }
            const std::string id = localName ? platform::randomUUID() : group.id;
            c.execute("INSERT INTO main.graph_groups (id, name, x, y, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)", id,
                      group.name, group.x, group.y, group.createdAt, group.updatedAt);
            groupMap[group.id] = id;
        }
    }
    // Placements need the group table as well, because their group IDs are translated through
    // groupMap, which is filled from it.
    if (groups && tablePresent(c, "recovery_graph_item_placements")) {
        struct Placement {
            std::string item, location;
            std::optional<std::string> group;
            // Held as a raw SQLite value, so that the key is written back with the storage type it
            // was read with.
            sqlite::Value sortKey;
            std::int64_t updatedAt;
        };
        for (const auto& placement : c.fetchAll(
                 "SELECT item_id, location, group_id, sort_key, updated_at FROM recovery.recovery_graph_item_placements",
                 [](const sqlite::Row& r) {
                     return Placement{r.get<std::string>(0), r.get<std::string>(1), r.get<std::optional<std::string>>(2), r.value(3),
                                      r.get<std::int64_t>(4)};
                 })) {
            std::optional<std::string> group;
            // A placement without a group stays without one. One that names a group the backup
            // does not list ends the merge, even if its item is set aside.
            if (placement.group) {
                const auto mapped = groupMap.find(*placement.group);
                if (mapped == groupMap.end()) throw ImportError(ImportError::Case::incompatibleRelationship, placement.item);
                group = mapped->second;
            }
            if (setAside.count(placement.item)) continue;
            // Here the backup wins: an item already placed in the vault is moved to where the
            // backup had it.
            c.execute("INSERT INTO main.graph_item_placements (item_id, location, group_id, sort_key, updated_at)"
                      " VALUES (?, ?, ?, ?, ?) ON CONFLICT (item_id) DO UPDATE SET location = excluded.location,"
                      " group_id = excluded.group_id, sort_key = excluded.sort_key, updated_at = excluded.updated_at",
                      placement.item, placement.location, group, placement.sortKey, placement.updatedAt);
        }
    }
    // For node positions, and for the camera below, the vault wins: existing rows stay and the
    // backup only fills gaps.
    if (tablePresent(c, "recovery_graph_node_positions"))
        c.execute("INSERT OR IGNORE INTO main.graph_node_positions (item_id, x, y) SELECT item_id, x, y"
                  " FROM recovery.recovery_graph_node_positions WHERE item_id NOT IN (SELECT value FROM json_each(?))",
                  setAsideJSON);
    if (tablePresent(c, "recovery_graph_camera_state"))
        c.execute("INSERT OR IGNORE INTO main.graph_camera_state (id, x, y, scale) SELECT id, x, y, scale"
                  " FROM recovery.recovery_graph_camera_state");
    // Scores from the backup replace the vault's. The WHERE clause also matters to the parser:
    // without one, SQLite can read ON CONFLICT after a SELECT as the ON of a join.
    if (tablePresent(c, "recovery_item_importance"))
        c.execute("INSERT INTO main.item_importance (item_id, raw_score, algorithm_version, computed_revision, computed_at)"
                  " SELECT item_id, raw_score, algorithm_version, computed_revision, computed_at FROM"
                  " recovery.recovery_item_importance WHERE item_id NOT IN (SELECT value FROM json_each(?))"
                  " ON CONFLICT (item_id) DO UPDATE SET raw_score = excluded.raw_score,"
                  " algorithm_version = excluded.algorithm_version, computed_revision = excluded.computed_revision,"
                  " computed_at = excluded.computed_at",
                  setAsideJSON);
    recoverSpeechVoices(c);
    struct Link {
        std::string id, source, target, kind;
        std::int64_t createdAt;
    };
    for (const auto& link : c.fetchAll("SELECT id, source_item_id, target_item_id, link_kind, created_at FROM recovery.recovery_links",
                                       [](const sqlite::Row& r) {
                                           return Link{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2),
                                                       r.get<std::string>(3), r.get<std::int64_t>(4)};
                                       })) {
        // Both ends of a link must have been restored or be known to the vault, so one set-aside
        // end is enough to leave it out.
        if (setAside.count(link.source) || setAside.count(link.target)) continue;
        // A link is identified by source, target and kind, not by its ID. This keeps a repeated
        // restore from adding the same link twice under a new ID.
        if (c.fetchOne<std::int64_t>(
                "SELECT 1 FROM main.links WHERE source_item_id = ? AND target_item_id = ? AND link_kind = ?", link.source,
                link.target, link.kind))
            continue;
        c.execute("INSERT INTO main.links (id, source_item_id, target_item_id, link_kind, created_at) VALUES (?, ?, ?, ?, ?)",
                  freeID(c, "links", link.id), link.source, link.target, link.kind, link.createdAt);
    }
}

}  // namespace

// Only unresolvedConflicts uses the count, and only occupiedPath and incompatibleRelationship use
// the text, which holds the path or item concerned. A value outside the enum gives an empty
// description.
std::string VaultStore::RecoveryImportError::localizedDescription() const {
    switch (case_) {
    case Case::unresolvedConflicts: return L10n::format("vault.conflictsRemain", {std::to_string(count_)});
    case Case::occupiedPath: return L10n::format("vault.restorePathOccupied", {text_});
    case Case::incompatibleRelationship: return L10n::format("vault.mergeRelationshipError", {text_});
    case Case::changedDuringReview:
        return L10n::localizedString("恢复来源或本地资料已变化，请重新校验后再确认。", L10n::currentLanguageCode());
    }
    return {};
}

// Builds the location of a managed path and throws if the walk there meets a link or a file used
// as a folder. Free and existing paths both pass, so callers still have to lstat the result to
// learn which it is.
fs::path VaultStore::checkedSourceFileURL(const std::string& managedPath) const {
    const fs::path url = managedFileURL(managedPath);
    if (walkPath(filesURL(), managedPath, nullptr) == Walk::refused) throw ImportError(ImportError::Case::occupiedPath, managedPath);
    return url;
}

// Refines the sorting of makePlan with signatures and the disk. Conflicts that turn out to be the
// same item become missing or unchanged, and new files whose path is taken on disk become
// conflicts. It changes neither database rows nor files, so it can be run again before applying.
Plan VaultStore::planRecoveryImport(const std::vector<BackupManifestEntry>& files,
                                    const std::map<std::string, std::string>& itemSignatures) {
    return isolated([&](VaultStore& store) {
        // Trashed items are included, since their IDs are still taken. The NULL test on trashed_at
        // becomes isTrashed.
        const auto local = store.database().read([](sqlite::Connection& c) {
            return c.fetchAll("SELECT id, managed_path, name, size_bytes, trashed_at FROM items", [](const sqlite::Row& r) {
                return BackupRestorePreflight::LocalItem{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2),
                                                         r.get<std::int64_t>(3), !r.isNull(4)};
            });
        });
        Plan initial = BackupRestorePreflight::makePlan(files, local);
        std::map<std::string, std::string> localSignatures;
        store.database().read([&](sqlite::Connection& c) {
            // The signature is a JSON array of the item's columns, so one text comparison covers
            // them all. It works only if itemSignatures was built from the same columns in the
            // same order.
            auto statement = c.prepare("SELECT id, json_array(" + itemSignatureColumnList() +
                                       ") AS signature\nFROM items WHERE trashed_at IS NULL");
            while (statement.step()) localSignatures[statement.row().get<std::string>(0)] = statement.row().get<std::string>(1);
        });
        Plan plan;
        for (auto& conflict : initial.conflicts) {
            const auto& entry = conflict.source;
            // The vault's item counts as the backed-up one only if it is live and its path, size
            // and signature all agree. A renamed item, for example, fails on the signature and
            // stays a conflict. Both count calls must come before at, which throws for an absent
            // ID.
            const bool candidate =
                conflict.kind == BackupRestorePreflight::ConflictKind::sameItemID && !conflict.local.isTrashed &&
                conflict.local.managedPath == entry.managedPath && conflict.local.sizeBytes == entry.plaintextSize &&
                itemSignatures.count(entry.itemID) &&
                localSignatures.count(entry.itemID) && itemSignatures.at(entry.itemID) == localSignatures.at(entry.itemID);
            if (!candidate) {
                plan.conflicts.push_back(conflict);
                continue;
            }
            // A link on the way throws here and ends the planning, where other disagreements just
            // leave the entry among the conflicts.
            const fs::path url = store.checkedSourceFileURL(conflict.local.managedPath);
            struct stat info {};
            if (::lstat(url.c_str(), &info) != 0) {
                // Only ENOENT proves that the file is gone and may be written again. After other
                // errors, such as a denied permission, a file may still be there, so the entry
                // stays a conflict.
                if (errno == ENOENT) plan.missingFiles.push_back(entry);
                else plan.conflicts.push_back(conflict);
                continue;
            }
            if (!S_ISREG(info.st_mode)) {
                plan.conflicts.push_back(conflict);
                continue;
            }
            // Stays false if the digest throws, so a file that cannot be read is reported as a
            // conflict and not as unchanged.
            bool same = false;
            try {
                same = fileSHA256Digest(url) == entry.plaintextSHA256;
            } catch (const std::exception&) {
            }
            if (same) plan.unchangedFiles.push_back(entry);
            else plan.conflicts.push_back(conflict);
        }
        // Collected apart so that they follow the conflicts with known items in the finished plan.
        std::vector<BackupRestorePreflight::Conflict> unindexed;
        for (const auto& entry : initial.newFiles) {
            const fs::path url = store.managedFileURL(entry.managedPath);
            struct stat info {};
            const Walk walk = walkPath(store.filesURL(), entry.managedPath, &info);
            // A refused path is not offered as a conflict. It ends the planning, because nothing
            // may be written through a link or below a non-folder.
            if (walk == Walk::refused) throw StoreError(StoreError::Case::invalidManagedPath);
            if (walk == Walk::free) {
                plan.newFiles.push_back(entry);
                continue;
            }
            // Something is on disk that no live item claims. The local side therefore has an empty
            // ID and takes its name and size from the disk.
            unindexed.push_back({BackupRestorePreflight::ConflictKind::unindexedPath, entry,
                                 {"", entry.managedPath, url.filename().string(), std::max<std::int64_t>(info.st_size, 0), false}});
        }
        plan.conflicts.insert(plan.conflicts.end(), unindexed.begin(), unindexed.end());
        return plan;
    });
}

// Applies a reviewed restore in steps: plan again, make folders, journal the files as prepared,
// copy them, then merge the rows. Until the merge has committed, a failure undoes the earlier
// steps. It throws unless the new plan is free of conflicts and matches what was reviewed.
std::int64_t VaultStore::applyRecoveryImport(const std::vector<BackupManifestEntry>& files,
                                             const std::map<std::string, std::string>& itemSignatures,
                                             const std::set<std::string>& reviewedItemIDs, const fs::path& recoveryDatabase,
                                             const std::map<std::string, fs::path>& restoredFiles) {
    return isolated([&](VaultStore& store) -> std::int64_t {
        // Planned anew instead of taking the caller's plan, since the vault or the disk may have
        // changed during the review.
        const Plan plan = store.planRecoveryImport(files, itemSignatures);
        if (!plan.conflicts.empty())
            throw ImportError(ImportError::Case::unresolvedConflicts, {}, static_cast<std::int64_t>(plan.conflicts.size()));
        std::set<std::string> newIDs, missingIDs, all, restored;
        for (const auto& entry : plan.newFiles) newIDs.insert(entry.itemID);
        for (const auto& entry : plan.missingFiles) missingIDs.insert(entry.itemID);
        all = newIDs;
        all.insert(missingIDs.begin(), missingIDs.end());
        for (const auto& [id, path] : restoredFiles) restored.insert(id);
        // Three sets must be equal: what the plan wants to write, what was reviewed, and what was
        // restored to disk. With A new, B missing and C unchanged, the other two must be exactly A
        // and B; C in either of them is refused.
        if (all != reviewedItemIDs || all != restored) throw ImportError(ImportError::Case::changedDuringReview);

        // The restored database stays open on its own connection until the apply returns.
        sqlite::Connection recovery(recoveryDatabase, sqlite::Connection::OpenMode::readOnly);
        // Shorter paths come first, and a parent's path is shorter than its child's: "a" precedes
        // "a/b". Both the mkdir loop and the parent lookup in the merge depend on this.
        const std::vector<FolderRow> folders = recovery.fetchAll(
            "SELECT id, parent_id, managed_path, path_key, created_at, updated_at FROM recovery_directories"
            " ORDER BY length(managed_path), managed_path",
            [](const sqlite::Row& r) {
                return FolderRow{r.get<std::string>(0), r.get<std::optional<std::string>>(1), r.get<std::string>(2),
                                 r.get<std::string>(3), r.get<std::int64_t>(4), r.get<std::int64_t>(5)};
            });
        // The restored items the restore was not given are the files it set aside.
        std::set<std::string> setAside;
        {
            std::set<std::string> given;
            // files also holds the unchanged entries, so they are not set aside and their tags and
            // links are still merged.
            for (const auto& entry : files) given.insert(entry.itemID);
            for (auto& id : recovery.fetchAll("SELECT id FROM recovery_items", [](const sqlite::Row& r) { return r.get<std::string>(0); }))
                if (!given.count(id)) setAside.insert(std::move(id));
        }
        // The folders and files made from here are removed again when a later step fails.
        const auto unsettled = store.holdReadsUntilSettled();
        std::vector<fs::path> createdFolders;
        const auto removeFolders = [&] {
            // Goes backwards so that children are removed before their parents. rmdir refuses a
            // folder that is not empty, so something put there meanwhile survives.
            for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it) ::rmdir(it->c_str());
        };
        std::vector<PendingImport> imports;
        try {
            for (const auto& folder : folders) {
                const fs::path url = store.checkedSourceFileURL(folder.managedPath);
                struct stat info {};
                // A folder that already exists is used as it is and not recorded, so a rollback
                // does not remove it.
                if (::lstat(url.c_str(), &info) == 0) {
                    if (!S_ISDIR(info.st_mode)) throw ImportError(ImportError::Case::occupiedPath, folder.managedPath);
                    continue;
                }
                if (::mkdir(url.c_str(), platform::privateFolderMode) != 0)
                    throw fs::filesystem_error("mkdir", url, std::error_code(errno, std::generic_category()));
                // Recorded right after mkdir succeeds, so a failure on the next folder still
                // cleans up this one.
                createdFolders.push_back(url);
            }
            // The folders on the way to a file that the backup lists no row for (beside the inbox, where the
            // vault keeps no folder rows) are made like the listed ones, each checked on the way.
            const auto makeFoldersOnTheWay = [&](const std::string& managedPath) {
                const auto parts = components(managedPath);
                std::string prefix;
                // Stops before the last part, which is the file itself: "a/b/c.txt" makes "a" and
                // then "a/b". A path with a single part makes nothing.
                for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                    prefix += (i ? "/" : "") + parts[i];
                    const fs::path url = store.checkedSourceFileURL(prefix);
                    struct stat info {};
                    if (::lstat(url.c_str(), &info) == 0) {
                        if (!S_ISDIR(info.st_mode)) throw ImportError(ImportError::Case::occupiedPath, managedPath);
                        continue;
                    }
                    if (::mkdir(url.c_str(), platform::privateFolderMode) != 0)
                        throw fs::filesystem_error("mkdir", url, std::error_code(errno, std::generic_category()));
                    createdFolders.push_back(url);
                }
            };
            for (const auto* list : {&plan.newFiles, &plan.missingFiles}) {
                for (const auto& entry : *list) {
                    makeFoldersOnTheWay(entry.managedPath);
                    const fs::path destination = store.checkedSourceFileURL(entry.managedPath);
                    struct stat info {};
                    // lstat succeeding is the bad case here: new and missing files both need a
                    // vacant destination, and nothing may be overwritten.
                    if (::lstat(destination.c_str(), &info) == 0) throw ImportError(ImportError::Case::occupiedPath, entry.managedPath);
                    // The operation ID is drawn now, so that the prepared row, its later state
                    // changes and the merge all refer to the same journal entry.
                    imports.push_back({platform::randomUUIDUppercase(), entry, destination});
                }
            }
        } catch (...) {
            removeFolders();
            throw;
        }
        const std::int64_t now = nowMilliseconds(store.clock());
        try {
            // One transaction journals every planned file before the first is copied. An
            // interruption during the copying then leaves rows that name the destinations.
            store.database().write([&](sqlite::Connection& c) {
                for (const auto& import : imports)
                    c.execute("INSERT INTO file_operations (id, operation_kind, destination_path, state, created_at, updated_at)"
                              " VALUES (?, 'import', ?, 'prepared', ?, ?)",
                              import.operationID, import.entry.managedPath, now, now);
            });
        } catch (...) {
            removeFolders();
            throw;
        }
        std::vector<fs::path> written;
        std::map<std::string, std::string> markers;
        // Undoes the copying. The files go first, since the folders can only be removed once
        // empty.
        const auto rollBack = [&] {
            for (const auto& path : written) ::unlink(path.c_str());
            // A failure to update the journal is swallowed, so that the folders are still removed
            // and the caller sees the original error. The rows then keep their earlier state.
            try {
                store.database().write([&](sqlite::Connection& c) {
                    for (const auto& import : imports)
                        c.execute("UPDATE file_operations SET state = 'rolled_back', updated_at = ? WHERE id = ?"
                                  " AND state <> 'committed'",
                                  now, import.operationID);
                });
            } catch (...) {
            }
            removeFolders();
        };
        try {
            for (const auto& import : imports) {
                // at cannot fail here, because the keys of restoredFiles were found equal to the
                // planned IDs above.
                const fs::path source = restoredFiles.at(import.entry.itemID);
                // Path and vacancy are tested again right before the copy, as the disk may have
                // changed since the folders were made. copy_file without options also refuses an
                // existing destination.
                const fs::path destination = store.checkedSourceFileURL(import.entry.managedPath);
                struct stat info {};
                if (::lstat(destination.c_str(), &info) == 0) throw ImportError(ImportError::Case::occupiedPath, import.entry.managedPath);
                fs::copy_file(source, destination);
                // Recorded before the marker and the journal are written, so that a failure in
                // either still removes this file.
                written.push_back(destination);
                markers[import.entry.itemID] = writeItemIdentityMarkerState(destination, import.entry.itemID);
                // Each file gets its own short transaction, so the journal shows how far the
                // copying came.
                store.database().write([&](sqlite::Connection& c) {
                    c.execute("UPDATE file_operations SET state = 'file_written', updated_at = ? WHERE id = ?", now, import.operationID);
                });
            }
            // Attaching gives the merge both databases in one connection, as main and recovery.
            // This stays outside a transaction, as does the DETACH below, which SQLite refuses
            // inside one.
            store.database().writeWithoutTransaction(
                [&](sqlite::Connection& c) { c.execute("ATTACH DATABASE ? AS recovery", recoveryDatabase.string()); });
            try {
                store.database().write([&](sqlite::Connection& c) {
                    mergeRecoveryDatabase(c, folders, imports, newIDs, missingIDs, now, markers, setAside);
                });
            } catch (...) {
                // Detached after a failed merge too, so the name recovery is free for the next
                // restore. An error from DETACH is dropped in favour of the one that caused the
                // failure.
                try {
                    store.database().writeWithoutTransaction([](sqlite::Connection& c) { c.execute("DETACH DATABASE recovery"); });
                } catch (...) {
                }
                throw;
            }
            // The merge is committed by now. An error passed on from here would reach rollBack,
            // which would unlink files that committed items refer to, so it is swallowed.
            try {
                store.database().writeWithoutTransaction([](sqlite::Connection& c) { c.execute("DETACH DATABASE recovery"); });
            } catch (...) {
            }
        } catch (...) {
            rollBack();
            throw;
        }
        // Runs after the commit and outside the try block, so an error here reaches the caller
        // while the restored rows and files stay.
        synchronizeSpeechVoiceFiles(store.database(), store.rootURL());
        // Counts the files written, new and missing together. Zero is a normal result: with no
        // files to write, the folders, tags, links and voices are merged all the same.
        return static_cast<std::int64_t>(imports.size());
    });
}

}  // namespace tessaril
