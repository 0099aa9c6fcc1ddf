// The vault's backup tables: key state, the local-folder target, repository state, and the per-target inbox
// with its claims, retries, staged and committed item states and counts.

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <map>

#include "platform/Uuid.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/RecordOrderings.hpp"

namespace tessaril {

namespace {

using StoreError = VaultStore::StoreError;


// Reads the columns by position, so the indexes here and the order in entryColumns must change
// together. A query may append further columns after these eight, as fetchBackupItemStates does
// with operation at index 8.
BackupManifestEntry entryFromRow(const sqlite::Row& row) {
    BackupManifestEntry entry;
    entry.itemID = row.get<std::string>(0);
    entry.contentVersion = row.get<std::int64_t>(1);
    entry.managedPath = row.get<std::string>(2);
    entry.encryptedPath = row.get<std::string>(3);
    entry.plaintextSize = row.get<std::int64_t>(4);
    entry.encryptedSize = row.get<std::int64_t>(5);
    entry.plaintextSHA256 = row.get<sqlite::Blob>(6);
    entry.updatedAt = row.get<std::int64_t>(7);
    return entry;
}

// The committed and the staged item tables share these column names, so one list serves the
// queries on both and entryFromRow can decode either.
constexpr const char* entryColumns =
    "item_id, content_version, managed_path, encrypted_path, plaintext_size, encrypted_size, plaintext_sha256, updated_at";

// Reads by column name, which lets the callers use SELECT *. A row of another type, or with a
// status text that backupTargetStatus does not know, is refused with an exception that names both
// values, so no half-understood target reaches a caller.
BackupTargetRecord decodeTarget(const sqlite::Row& row) {
    const std::string type = row.get<std::string>("type");
    const std::string statusText = row.get<std::string>("status");
    const auto status = backupTargetStatus(statusText);
    if (type != "local_folder" || !status) throw StoreError::unsupportedSchema("backup-target-" + type + "-" + statusText);
    BackupTargetRecord record;
    record.id = row.get<std::string>("id");
    record.type = BackupTargetType::localFolder;
    record.displayName = row.get<std::string>("display_name");
    record.locationHint = row.get<std::optional<std::string>>("location_hint");
    record.configurationVersion = row.get<std::int64_t>("configuration_version");
    record.configurationData = row.get<sqlite::Blob>("configuration_data");
    record.credentialReference = row.get<std::optional<std::string>>("credential_ref");
    record.isEnabled = row.get<std::int64_t>("enabled") != 0;
    record.status = *status;
    record.createdAt = row.get<std::int64_t>("created_at");
    record.updatedAt = row.get<std::int64_t>("updated_at");
    record.lastSuccessAt = row.get<std::optional<std::int64_t>>("last_success_at");
    record.lastError = row.get<std::optional<std::string>>("last_error");
    return record;
}

// The table holds one row, with id 1. A conflict keeps created_at and renews the rest. Both
// branches set key_missing to 0, so saving a configuration clears the missing mark whatever the
// configuration itself says about it.
void upsertKeyState(sqlite::Connection& c, const BackupKeyConfiguration& configuration, std::int64_t now) {
    c.execute(
        "INSERT INTO backup_key_state (id, master_key_id, recovery_key_format, recovery_key_backed_up, created_at,"
        " updated_at, key_missing) VALUES (1, ?1, ?2, ?3, ?4, ?4, 0)"
        " ON CONFLICT (id) DO UPDATE SET master_key_id = excluded.master_key_id,"
        " recovery_key_format = excluded.recovery_key_format, recovery_key_backed_up = excluded.recovery_key_backed_up,"
        " key_missing = 0, updated_at = excluded.updated_at",
        configuration.masterKeyID, configuration.recoveryKeyFormat, configuration.isRecoveryKeyBackedUp ? 1 : 0, now);
}

// Inserts an event (ignoring a taken key) and the target's pending inbox row of the event holding that key.
void queueEvent(sqlite::Connection& c, const std::string& targetID, const std::string& dedupeKey, const char* kind,
                const std::string& itemID, std::int64_t contentVersion, std::int64_t now) {
    // The fresh random id is stored only if the insert happens. When dedupeKey is taken, the older
    // event keeps its id, kind and creation time, and with them its place in the claim order.
    c.execute(
        "INSERT OR IGNORE INTO backup_events (id, dedupe_key, event_kind, item_id, content_version, created_at)"
        " VALUES (?, ?, ?, ?, ?, ?)",
        platform::randomUUID(), dedupeKey, kind, itemID, contentVersion, now);
    // The id has to be read back by key: after an ignored insert the random id generated above
    // belongs to no row.
    const auto eventID = c.fetchOne<std::string>("SELECT id FROM backup_events WHERE dedupe_key = ?", dedupeKey);
    if (!eventID) return;
    // An inbox row that already exists stays as it is, with its state, attempt count and waiting
    // time, so queueing the same change again does not cut a retry delay short. A new row has
    // next_attempt_at equal to now and can be claimed at once.
    c.execute(
        "INSERT OR IGNORE INTO backup_target_inbox (target_id, event_id, state, attempt_count, next_attempt_at,"
        " lease_expires_at, last_error, created_at, updated_at) VALUES (?1, ?2, 'pending', 0, ?3, NULL, NULL, ?3, ?3)",
        targetID, *eventID, now);
}

}  // namespace

std::vector<std::uint8_t> fileSHA256Digest(const std::filesystem::path& path);

// Hashes the file as a stream, so memory use does not grow with its size. A failed open or read
// throws filesystem_error with the path and the system error; an empty file is no error and gives
// the SHA-256 of zero bytes.
std::vector<std::uint8_t> fileSHA256Digest(const std::filesystem::path& path) {
    // The error number is passed as an argument so that errno is taken at the failing call, before
    // building the exception can change it.
    const auto fail = [&](const char* what, int error) {
        throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open", errno);
    // Closes the descriptor on each way out, including the exception that a failed read throws.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }  // an error of closing changes nothing here
    } close{fd};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    // Pieces of 1 MiB until a read returns nothing.
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        // A read may return less than the buffer holds, so only the first got bytes are hashed;
        // the rest of the buffer can still hold bytes of the piece before.
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the call before any byte was read, so repeating it skips
            // nothing.
            if (errno == EINTR) continue;
            fail("read", errno);
        }
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    // A SHA-256 digest is 32 bytes long, and the final call writes straight into this buffer.
    std::vector<std::uint8_t> digest(32);
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    return digest;
}

// ---------------------------------------------------------------------------------------------------------
// Key state and target rows

std::optional<BackupKeyConfiguration> VaultStore::fetchBackupKeyState() {
    // An empty result means that no key state was ever saved, which differs from a saved state
    // whose key is marked missing.
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& c) -> std::optional<BackupKeyConfiguration> {
            auto statement = c.prepare(
                "SELECT master_key_id, recovery_key_format, recovery_key_backed_up, key_missing\n"
                "FROM backup_key_state WHERE id = 1");
            if (!statement.step()) return std::nullopt;
            const auto row = statement.row();
            // The values fill the configuration by position: master key id, recovery key format,
            // backed-up flag, missing flag. Reordering the selected columns or the struct's
            // members would swap them, and the two flags would do so without a compile error.
            return BackupKeyConfiguration{row.get<std::string>(0), row.get<std::string>(1), row.get<std::int64_t>(2) != 0,
                                          row.get<std::int64_t>(3) != 0};
        });
    });
}

// Creates the key state or replaces it, and also takes back an earlier setBackupKeyMissing,
// because upsertKeyState resets that flag.
void VaultStore::saveBackupKeyState(const BackupKeyConfiguration& configuration) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) { upsertKeyState(c, configuration, nowMilliseconds(store.clock())); });
    });
}

// Changes an existing key state only: while none has been saved, the update matches no row and the
// call has no effect and raises no error.
void VaultStore::setRecoveryKeyBackedUp(bool backedUp) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) {
            c.execute("UPDATE backup_key_state\nSET recovery_key_backed_up = ?, updated_at = ?\nWHERE id = 1", backedUp ? 1 : 0,
                      nowMilliseconds(store.clock()));
        });
    });
}

// The master key id is part of the condition, so a report about a key that has since been replaced
// leaves the state of the new key alone. updated_at is not touched.
void VaultStore::setBackupKeyMissing(bool missing, const std::string& masterKeyID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) {
            c.execute("UPDATE backup_key_state SET key_missing = ? WHERE id = 1 AND master_key_id = ?", missing ? 1 : 0, masterKeyID);
        });
    });
}

// Saves a new key configuration and, when a target is given, forgets everything recorded as backed
// up there. With no committed item states left, the next refreshBackupInbox finds each item
// outside the trash outdated and queues it again.
void VaultStore::rebuildBackupTargetForKey(const BackupKeyConfiguration& configuration,
                                           const std::optional<std::string>& targetID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) {
            const std::int64_t now = nowMilliseconds(store.clock());
            // Checked before anything is written, so an unknown target id ends the call with the
            // old key state still in place.
            if (targetID && !c.fetchOne<std::int64_t>("SELECT 1 FROM backup_targets WHERE id = ?", *targetID))
                throw StoreError::unsupportedSchema("missing-backup-target-for-rebuild");
            upsertKeyState(c, configuration, now);
            // Without a target only the key state changes; item states, inbox and events keep
            // their rows.
            if (!targetID) return;
            // A table name cannot be a bound parameter, so it is joined into the text from this
            // fixed list, while the target id is bound. The repository state goes too, so
            // saveBackupRepositoryState has to insert it again before commitStagedBackupItem can
            // record a commit in it.
            for (const char* table : {"backup_target_inbox", "backup_staged_item_state", "backup_item_state", "backup_repository_state"})
                c.execute(std::string("DELETE FROM ") + table + " WHERE target_id = ?", *targetID);
            // The last success is cleared along with the error, since the item states it stood for
            // have just been deleted.
            c.execute("UPDATE backup_targets SET status = 'ready', last_success_at = NULL, last_error = NULL, updated_at = ?"
                      " WHERE id = ?",
                      now, *targetID);
            // Has to follow the inbox deletion above, which is what leaves this target's events
            // unreferenced. Events that another target's inbox still names are kept.
            c.execute("DELETE FROM backup_events WHERE id NOT IN (SELECT event_id FROM backup_target_inbox)");
        });
    });
}

// Counts the missing files to the end and throws once with the total, instead of stopping at the
// first. Items in the trash are not looked at, and a vault without items passes.
void VaultStore::checkLocalFilesPresent() {
    isolated([&](VaultStore& store) {
        // The paths are collected first, so the file checks below run after the database read has
        // ended.
        const auto paths = store.database().read(
            [](sqlite::Connection& c) { return c.fetchColumn<std::string>("SELECT managed_path FROM items WHERE trashed_at IS NULL"); });
        std::int64_t missing = 0;
        for (const auto& path : paths) {
            struct stat info {};
            // The item's own file: a link, even to a regular file, is not it.
            if (::lstat((store.filesURL() / path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) ++missing;
        }
        if (missing > 0) throw StoreError::localBackupSourceMissing(missing);
    });
}

// There is one row per target type, so saving a second folder changes the existing row, which
// keeps its own id, created_at and last_success_at. The id in the returned record can therefore
// differ from targetID, and callers should go on with the returned one.
BackupTargetRecord VaultStore::saveBackupTarget(const std::string& targetID, const std::filesystem::path& folder,
                                                const std::vector<std::uint8_t>& configurationData) {
    return isolated([&](VaultStore& store) {
        // Resolves "." and ".." in the text alone, without touching the disk, so the folder need
        // not be reachable here.
        const std::filesystem::path standardized = folder.lexically_normal();
        std::string name = standardized.filename().string();
        // A path ending in a slash has an empty file name. For "/mnt/usb/" the parent path is
        // "/mnt/usb", which gives the name "usb". For "/" both are empty, and so is the stored
        // name.
        if (name.empty()) name = standardized.parent_path().filename().string();
        std::string path = standardized.string();
        // Drops the trailing slash so that "/mnt/usb/" and "/mnt/usb" are stored alike. The size
        // check keeps "/" from becoming an empty path.
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        store.database().write([&](sqlite::Connection& c) {
            // On a conflict ?1 is not used. A target that was disabled or in error becomes enabled
            // and ready again, with its last error cleared.
            c.execute(
                "INSERT INTO backup_targets (id, type, display_name, location_hint, configuration_version,"
                " configuration_data, credential_ref, enabled, status, created_at, updated_at, last_success_at, last_error)"
                " VALUES (?1, 'local_folder', ?2, ?3, 1, ?4, NULL, 1, 'ready', ?5, ?5, NULL, NULL)"
                " ON CONFLICT (type) DO UPDATE SET display_name = excluded.display_name,"
                " location_hint = excluded.location_hint, configuration_version = 1,"
                " configuration_data = excluded.configuration_data, credential_ref = NULL, enabled = 1, status = 'ready',"
                " updated_at = excluded.updated_at, last_error = NULL",
                targetID, name, path, sqlite::Blob(configurationData), nowMilliseconds(store.clock()));
        });
        // Looks the row up by type and not by targetID, because after a conflict the stored id is
        // the older one.
        auto record = store.database().read([](sqlite::Connection& c) -> std::optional<BackupTargetRecord> {
            auto statement = c.prepare("SELECT * FROM backup_targets WHERE type = 'local_folder'");
            if (!statement.step()) return std::nullopt;
            return decodeTarget(statement.row());
        });
        // The read is a separate step from the write, so the row can be gone again by now; that is
        // reported as an I/O error on the folder.
        if (!record) throw std::filesystem::filesystem_error("save backup target", folder, std::make_error_code(std::errc::io_error));
        return *record;
    });
}

void VaultStore::deleteBackupTarget() {
    isolated([&](VaultStore& store) {
        store.database().write([](sqlite::Connection& c) { c.execute("DELETE FROM backup_targets WHERE type = 'local_folder'"); });
    });
}

// Gives nothing when no folder is configured, but throws from decodeTarget when a row exists that
// it cannot interpret.
std::optional<BackupTargetRecord> VaultStore::fetchBackupTarget() {
    return isolated([&](VaultStore& store) {
        return store.database().read([](sqlite::Connection& c) -> std::optional<BackupTargetRecord> {
            auto statement = c.prepare("SELECT * FROM backup_targets WHERE type = 'local_folder'");
            if (!statement.step()) return std::nullopt;
            return decodeTarget(statement.row());
        });
    });
}

// Status and error are written together, so an earlier message does not survive a change of
// status. last_success_at stays, and an unknown target id changes no row.
void VaultStore::updateBackupTargetStatus(const std::string& targetID, BackupTargetStatus status,
                                          const std::optional<std::string>& lastError) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) {
            c.execute("UPDATE backup_targets SET status = ?, last_error = ?, updated_at = ? WHERE id = ?", rawValue(status),
                      lastError, nowMilliseconds(store.clock()), targetID);
        });
    });
}

// Describes the repository that the target's data belongs to. A conflict replaces the identity but
// leaves created_at, published_data_revision and last_commit_id, which commitStagedBackupItem
// maintains. The row must exist before a commit, since the commit only updates it.
void VaultStore::saveBackupRepositoryState(const std::string& targetID, const BackupRepositoryIdentity& identity) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) {
            c.execute(
                "INSERT INTO backup_repository_state (target_id, repository_id, vault_id, key_id, format_version,"
                " container_format, manifest_format, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)"
                " ON CONFLICT (target_id) DO UPDATE SET repository_id = excluded.repository_id,"
                " vault_id = excluded.vault_id, key_id = excluded.key_id, format_version = excluded.format_version,"
                " container_format = excluded.container_format, manifest_format = excluded.manifest_format,"
                " updated_at = excluded.updated_at",
                targetID, identity.repositoryID, identity.vaultID, identity.keyID, identity.formatVersion,
                identity.containerFormat, identity.manifestFormat, nowMilliseconds(store.clock()));
        });
    });
}

// ---------------------------------------------------------------------------------------------------------
// Inbox

void VaultStore::refreshBackupInbox(const std::string& targetID) {
    // Brings the inbox in line with the items in one write: it takes back expired claims, then
    // queues an upsert for each outdated item and a delete for each backed-up item that is trashed
    // or gone. Repeating it without a change adds nothing, because the keys come out the same.
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) {
            const std::int64_t now = nowMilliseconds(store.clock());
            // A run that died leaves its rows in processing, and claimNextBackupEvent does not
            // select that state, so this is the way back for them. The attempt count is kept, so a
            // later failure continues the growing delay.
            c.execute(
                "UPDATE backup_target_inbox SET state = 'pending', lease_expires_at = NULL, updated_at = ?1"
                " WHERE target_id = ?2 AND state = 'processing' AND lease_expires_at IS NOT NULL AND lease_expires_at <= ?1",
                now, targetID);
            // Holds the rows of both queries below; version and path come from the item in the
            // first and from the committed state in the second.
            struct Pending {
                std::string id;
                std::int64_t version;
                std::string path;
            };
            // The left join keeps items without a committed state, whose s.item_id is NULL: these
            // were never backed up. The others qualify by a different version or a different path,
            // so a move alone also counts as a change.
            const auto outdated = c.fetchAll(
                "SELECT i.id, i.content_version, i.managed_path FROM items i"
                " LEFT JOIN backup_item_state s ON s.target_id = ? AND s.item_id = i.id"
                " WHERE i.trashed_at IS NULL AND (s.item_id IS NULL OR s.content_version <> i.content_version"
                " OR s.managed_path <> i.managed_path)",
                [](const sqlite::Row& row) {
                    return Pending{row.get<std::string>(0), row.get<std::int64_t>(1), row.get<std::string>(2)};
                },
                targetID);
            for (const auto& item : outdated)
                queueEvent(c, targetID, "upsert:" + item.id + ":" + std::to_string(item.version) + ":" + item.path, "upsert",
                           item.id, item.version, now);
            // The committed state is the starting point here because the item's own row may no
            // longer exist. Its version and path are the ones last backed up, and they make the
            // delete key.
            const auto gone = c.fetchAll(
                "SELECT s.item_id, s.content_version, s.managed_path FROM backup_item_state s"
                " WHERE s.target_id = ? AND NOT EXISTS (SELECT 1 FROM items i WHERE i.id = s.item_id AND i.trashed_at IS NULL)",
                [](const sqlite::Row& row) {
                    return Pending{row.get<std::string>(0), row.get<std::int64_t>(1), row.get<std::string>(2)};
                },
                targetID);
            for (const auto& item : gone)
                queueEvent(c, targetID, "delete:" + item.id + ":" + std::to_string(item.version) + ":" + item.path, "delete",
                           item.id, item.version, now);
        });
    });
}

// Queues items for another backup although their committed state looks current, which is why
// refreshBackupInbox would pass them over.
void VaultStore::enqueueBackupEvents(const std::string& targetID, const std::vector<std::string>& itemIDs) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) {
            const std::int64_t now = nowMilliseconds(store.clock());
            // The set drops repeated ids, which would otherwise each get an event, since no two
            // keys below are alike.
            const std::set<std::string> ids(itemIDs.begin(), itemIDs.end());
            for (const auto& id : ids) {
                const auto version =
                    c.fetchOne<std::int64_t>("SELECT content_version FROM items WHERE id = ? AND trashed_at IS NULL", id);
                // A trashed or unknown item has no source to repair from, and the exception ends
                // the whole call instead of skipping that id.
                if (!version) throw StoreError::unsupportedSchema("backup-repair-source-" + id);
                // The random part makes the key new each time, so a repair is not swallowed by an
                // earlier event for the same item and version. The stored kind is a plain upsert,
                // which the claim handles like any other.
                queueEvent(c, targetID, "repair:" + targetID + ":" + id + ":" + platform::randomUUIDUppercase(), "upsert", id,
                           *version, now);
            }
        });
    });
}

std::vector<std::uint8_t> fileSHA256Digest(const std::filesystem::path& path);

// Reads each checked file in full and compares its digest with the one recorded at its backup,
// then queues those that differ. Returns how many were queued. Run it after refreshBackupInbox, as
// finishRecoveryAndResumeBackups does, since it covers only what the refresh considers current.
std::int64_t VaultStore::verifyBackedUpSources(const std::string& targetID) {
    return isolated([&](VaultStore& store) -> std::int64_t {
        struct Row {
            std::string id;
            std::string path;
            sqlite::Blob digest;
        };
        // A digest can be compared only while version and path match the committed state; for a
        // changed item a different digest would be expected. The rows are fetched up front, so the
        // slow hashing does not hold the database read open.
        const auto rows = store.database().read([&](sqlite::Connection& c) {
            return c.fetchAll(
                "SELECT i.id, i.managed_path, s.plaintext_sha256 FROM items i JOIN backup_item_state s"
                " ON s.target_id = ? AND s.item_id = i.id WHERE i.trashed_at IS NULL"
                " AND s.content_version = i.content_version AND s.managed_path = i.managed_path",
                [](const sqlite::Row& row) { return Row{row.get<std::string>(0), row.get<std::string>(1), row.get<sqlite::Blob>(2)}; },
                targetID);
        });
        std::vector<std::string> damaged;
        for (const auto& row : rows) {
            try {
                if (fileSHA256Digest(store.filesURL() / row.path) != row.digest) damaged.push_back(row.id);
            } catch (const std::exception&) {
                // A file that is missing or cannot be read counts as damaged too, so one bad file
                // does not stop the check of the rest.
                damaged.push_back(row.id);
            }
        }
        if (damaged.empty()) return 0;
        // Fails if one of these items was trashed while the files were being hashed, because the
        // enqueueing looks each of them up again.
        store.enqueueBackupEvents(targetID, damaged);
        return static_cast<std::int64_t>(damaged.size());
    });
}

// Picks the oldest due event and marks it as processing within one write, so that two workers do
// not get the same event. An empty result means nothing is due now; rows may still be waiting for
// their retry time or be claimed.
std::optional<BackupWorkItem> VaultStore::claimNextBackupEvent(const std::string& targetID) {
    return isolated([&](VaultStore& store) {
        return store.database().write([&](sqlite::Connection& c) -> std::optional<BackupWorkItem> {
            const std::int64_t now = nowMilliseconds(store.clock());
            // Failed rows are taken again once their delay is over. The event id settles the order
            // between equal creation times. The left join leaves encrypted_path NULL when the item
            // has no committed backup at this target.
            auto statement = c.prepare(
                "SELECT e.id, e.event_kind, e.item_id, s.encrypted_path FROM backup_target_inbox b"
                " JOIN backup_events e ON e.id = b.event_id"
                " LEFT JOIN backup_item_state s ON s.target_id = b.target_id AND s.item_id = e.item_id"
                " WHERE b.target_id = ?1 AND b.state IN ('pending', 'failed') AND b.next_attempt_at <= ?2"
                " ORDER BY e.created_at, e.id LIMIT 1");
            statement.bindAll(targetID, now);
            if (!statement.step()) return std::nullopt;
            BackupWorkItem work;
            work.targetID = targetID;
            work.eventID = statement.row().get<std::string>(0);
            const std::string kind = statement.row().get<std::string>(1);
            work.itemID = statement.row().get<std::string>(2);
            work.previousEncryptedPath = statement.row().get<std::optional<std::string>>(3);
            // Replacing the statement ends the open query before the update below changes the
            // table it was reading. The row's values have been copied into work and kind by then.
            statement = c.prepare("SELECT 1");
            // The attempt is counted when it starts, so one that ends in a crash counts as well.
            // The lease is 300,000 ms, five minutes; after that refreshBackupInbox may hand the
            // event out again.
            c.execute(
                "UPDATE backup_target_inbox SET state = 'processing', attempt_count = attempt_count + 1,"
                " lease_expires_at = ?1, updated_at = ?2 WHERE target_id = ?3 AND event_id = ?4",
                now + 300'000, now, targetID, work.eventID);
            if (kind != "upsert" && kind != "delete") throw StoreError::unsupportedSchema("backup-event-" + kind);
            // Work follows the item as it is now and not as it was when queued: an upsert whose
            // item is no longer found turns into a delete, and a delete whose item is found again
            // turns into an upsert.
            work.item = fetchItemRow(work.itemID, c);
            // The item's present state decides the kind.
            work.eventKind = work.item ? BackupEventKind::upsert : BackupEventKind::del;
            return work;
        });
    });
}

// Releases a claimed event with a growing delay and marks the target as being in error. It works
// on the caller's connection, so it can be part of a larger write.
void VaultStore::failBackupEventRow(sqlite::Connection& c, const std::string& targetID, const std::string& eventID,
                                    std::int64_t now, const std::string& message) {
    // The claim has already counted the attempt that failed, so a first failure reads 1. A missing
    // row is treated the same way.
    const std::int64_t attempts =
        c.fetchOne<std::int64_t>("SELECT attempt_count FROM backup_target_inbox WHERE target_id = ? AND event_id = ?", targetID,
                                 eventID)
            .value_or(1);
    // The exponent starts at 0 for the first attempt and stops at 10, which keeps the shift small
    // however often an event fails.
    const std::int64_t n = std::min<std::int64_t>(std::max<std::int64_t>(attempts - 1, 0), 10);
    // The delay doubles from 5 seconds: attempt 1 waits 5,000 ms, attempt 2 10,000 ms, attempt 4
    // 40,000 ms and attempt 10 2,560,000 ms. From attempt 11 on the shift gives 5,120,000 ms,
    // which is cut to one hour.
    const std::int64_t delay = std::min<std::int64_t>(5'000LL << n, 3'600'000);
    c.execute(
        "UPDATE backup_target_inbox SET state = 'failed', lease_expires_at = NULL, next_attempt_at = ?1, last_error = ?2,"
        " updated_at = ?3 WHERE target_id = ?4 AND event_id = ?5",
        now + delay, message, now, targetID, eventID);
    // One failed event is enough to show the target as failing; the next successful commit sets it
    // back to ready and clears the message.
    c.execute("UPDATE backup_targets SET status = 'error', last_error = ?, updated_at = ? WHERE id = ?", message, now, targetID);
}

void VaultStore::failBackupEvent(const std::string& targetID, const std::string& eventID, const std::string& message) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) {
            failBackupEventRow(c, targetID, eventID, nowMilliseconds(store.clock()), message);
        });
    });
}

// Records what a finished upload would make of the item without touching its committed state,
// which changes only in commitStagedBackupItem. There is one staged row per target and item, so
// staging again, even after a staged delete, replaces the older row.
void VaultStore::stageBackupItem(sqlite::Connection& c, const std::string& targetID, const VaultItem& item,
                                 const std::string& encryptedPath, std::uint64_t plaintextSize,
                                 const std::vector<std::uint8_t>& plaintextSHA256, std::int64_t encryptedSize, std::int64_t now) {
    c.execute(
        "INSERT INTO backup_staged_item_state (target_id, item_id, operation, content_version, managed_path, encrypted_path,"
        " plaintext_size, encrypted_size, plaintext_sha256, updated_at) VALUES (?1, ?2, 'upsert', ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
        " ON CONFLICT (target_id, item_id) DO UPDATE SET operation = 'upsert', content_version = excluded.content_version,"
        " managed_path = excluded.managed_path, encrypted_path = excluded.encrypted_path,"
        " plaintext_size = excluded.plaintext_size, encrypted_size = excluded.encrypted_size,"
        " plaintext_sha256 = excluded.plaintext_sha256, updated_at = excluded.updated_at",
        targetID, item.id, item.contentVersion, item.managedPath, encryptedPath, static_cast<std::int64_t>(plaintextSize),
        encryptedSize, sqlite::Blob(plaintextSHA256), now);
}

// Clears the details when it replaces a staged upsert, so nothing of that upsert remains. Readers
// must look at operation first, since the other columns of a delete are NULL.
void VaultStore::stageBackupDelete(sqlite::Connection& c, const std::string& targetID, const std::string& itemID) {
    c.execute(
        "INSERT INTO backup_staged_item_state (target_id, item_id, operation) VALUES (?, ?, 'delete')"
        " ON CONFLICT (target_id, item_id) DO UPDATE SET operation = 'delete', content_version = NULL, managed_path = NULL,"
        " encrypted_path = NULL, plaintext_size = NULL, encrypted_size = NULL, plaintext_sha256 = NULL, updated_at = NULL",
        targetID, itemID);
}

// Builds the entries as they will stand once the given items are committed: the committed states,
// with the staged upserts put over them and the staged deletes taken out. The result can go into a
// manifest before the commit itself.
std::vector<BackupManifestEntry> VaultStore::fetchBackupItemStates(const std::string& targetID,
                                                                   const std::set<std::string>& itemIDs) {
    return isolated([&](VaultStore& store) {
        std::map<std::string, BackupManifestEntry> entries;
        store.database().read([&](sqlite::Connection& c) {
            for (auto& entry : c.fetchAll(std::string("SELECT ") + entryColumns +
                                              " FROM backup_item_state WHERE target_id = ? ORDER BY managed_path",
                                          entryFromRow, targetID))
                entries[entry.itemID] = std::move(entry);
        });
        std::set<std::string> found;
        store.database().read([&](sqlite::Connection& c) {
            auto statement = c.prepare(std::string("SELECT ") + entryColumns +
                                       ", operation FROM backup_staged_item_state WHERE target_id = ?");
            statement.bindAll(targetID);
            while (statement.step()) {
                const auto row = statement.row();
                const std::string id = row.get<std::string>(0);
                // Rows staged for items outside this commit, for example left by an interrupted
                // run, must not appear in the result.
                if (!itemIDs.count(id)) continue;
                found.insert(id);
                // Handled before entryFromRow, which reads plain values that a delete row has as
                // NULL. Erasing an item that was never committed does no harm.
                if (row.get<std::string>(8) == "delete") {
                    entries.erase(id);
                    continue;
                }
                entries[id] = entryFromRow(row);
            }
        });
        // found holds only requested ids, so a difference means that at least one of them has no
        // staged row. Going on would give a list that leaves out its change.
        if (found != itemIDs) throw StoreError::unsupportedSchema("missing-staged-backup-items");
        std::vector<BackupManifestEntry> result;
        result.reserve(entries.size());
        for (auto& [id, entry] : entries) result.push_back(std::move(entry));
        // The map yields the entries by item id, while the result is ordered by path. The stable
        // sort keeps the id order between entries that compare equal, so the same states give the
        // same list.
        std::stable_sort(result.begin(), result.end(), orderings::manifestEntriesByPath);
        return result;
    });
}

// Makes a published manifest official in one write: staged states become committed ones, the
// handled events leave the inbox, and the repository and target rows record the commit. Each item
// named in the pairs needs a staged row, or the call throws.
void VaultStore::commitStagedBackupItem(const std::string& targetID,
                                        const std::vector<std::pair<std::string, std::string>>& itemEventPairs,
                                        const BackupManifestCommit& commit) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) {
            // Several events can concern one item, but its staged row can be moved only once: it
            // is deleted after the move, and a second lookup would find nothing and throw.
            std::set<std::string> items;
            for (const auto& [itemID, eventID] : itemEventPairs) items.insert(itemID);
            for (const auto& itemID : items) {
                const auto operation = c.fetchOne<std::string>(
                    "SELECT operation FROM backup_staged_item_state WHERE target_id = ? AND item_id = ?", targetID, itemID);
                if (!operation) throw StoreError::unsupportedSchema("missing-staged-backup-" + itemID);
                if (*operation == "delete") {
                    c.execute("DELETE FROM backup_item_state WHERE target_id = ? AND item_id = ?", targetID, itemID);
                } else {
                    // Replaces the item's former committed row as a whole, so columns of the older
                    // version do not mix with the new ones.
                    c.execute(
                        "INSERT OR REPLACE INTO backup_item_state (target_id, item_id, content_version, managed_path,"
                        " encrypted_path, plaintext_size, encrypted_size, plaintext_sha256, updated_at)"
                        " SELECT target_id, item_id, content_version, managed_path, encrypted_path, plaintext_size,"
                        " encrypted_size, plaintext_sha256, updated_at FROM backup_staged_item_state"
                        " WHERE target_id = ? AND item_id = ?",
                        targetID, itemID);
                }
                c.execute("DELETE FROM backup_staged_item_state WHERE target_id = ? AND item_id = ?", targetID, itemID);
            }
            // Goes through the pairs and not the set of items, so that each event handled for an
            // item is removed, including duplicates merged into one upload.
            for (const auto& [itemID, eventID] : itemEventPairs) {
                c.execute("DELETE FROM backup_target_inbox WHERE target_id = ? AND event_id = ?", targetID, eventID);
                // An event can be shared between targets, so it goes only when no inbox row names
                // it. This target's own row must be deleted first, or it would keep the event
                // alive.
                c.execute(
                    "DELETE FROM backup_events WHERE id = ?1 AND NOT EXISTS"
                    " (SELECT 1 FROM backup_target_inbox WHERE event_id = ?1)",
                    eventID);
            }
            // The maximum keeps the published revision from going back: with 12 stored, a commit
            // made from revision 10 leaves 12. The commit id is replaced in either case.
            c.execute(
                "UPDATE backup_repository_state SET published_data_revision = max(published_data_revision, ?1),"
                " last_commit_id = ?2 WHERE target_id = ?3",
                commit.sourceRevision, commit.id, targetID);
            c.execute(
                "UPDATE backup_targets SET status = 'ready', last_success_at = ?1, last_error = NULL, updated_at = ?1"
                " WHERE id = ?2",
                commit.committedAt, targetID);
        });
    });
}

// Tells whether a run would have something to do now: either an event is due, or the repository
// has not yet published the current data revision.
bool VaultStore::hasPendingBackupWork(const std::string& targetID) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& c) {
            const std::int64_t now = nowMilliseconds(store.clock());
            // Uses the same states and time limit as claimNextBackupEvent, so events in processing
            // or still waiting for a retry do not count here.
            if (c.fetchOne<std::int64_t>(
                    "SELECT 1 FROM backup_target_inbox WHERE target_id = ? AND state IN ('pending', 'failed')"
                    " AND next_attempt_at <= ? LIMIT 1",
                    targetID, now))
                return true;
            // Covers changes that leave no inbox event, and a repository without a first commit. A
            // target without a repository row gives false at this point.
            return c.fetchOne<std::int64_t>(
                       "SELECT 1 FROM backup_repository_state r WHERE r.target_id = ? AND (r.last_commit_id IS NULL OR"
                       " r.published_data_revision < (SELECT revision FROM backup_data_revision WHERE id = 1))",
                       targetID)
                .has_value();
        });
    });
}

// Takes the caller's connection, so the figures can be read together with others in the same
// transaction.
BackupMetrics VaultStore::fetchBackupTargetSummary(sqlite::Connection& c, const std::string& targetID) {
    BackupMetrics metrics;
    metrics.backedUpCount = c.fetchOne<std::int64_t>("SELECT count(*) FROM backup_item_state WHERE target_id = ?", targetID).value_or(0);
    // Counts inbox rows and not items: an item with two queued events adds two, and deletes are
    // included.
    metrics.pendingCount = c.fetchOne<std::int64_t>(
                                "SELECT count(*) FROM backup_target_inbox WHERE target_id = ?"
                                " AND state IN ('pending', 'processing', 'failed')",
                                targetID)
                               .value_or(0);
    auto statement = c.prepare("SELECT last_success_at FROM backup_targets WHERE id = ?");
    statement.bindAll(targetID);
    // For an unknown target the last success keeps its default value, and both counts are 0.
    if (statement.step()) metrics.lastSuccessAt = statement.row().get<std::optional<std::int64_t>>(0);
    return metrics;
}

BackupMetrics VaultStore::fetchBackupTargetSummary(const std::string& targetID) {
    return database().read([&](sqlite::Connection& c) { return fetchBackupTargetSummary(c, targetID); });
}

// Sorts the items outside the trash into groups that do not overlap, so one item is not counted
// twice. Deletes of items already gone do not show in these figures.
BackupTaskProgress VaultStore::fetchBackupProgressCounts(sqlite::Connection& c, const std::string& targetID) {
    BackupTaskProgress progress;
    progress.total = c.fetchOne<std::int64_t>("SELECT count(*) FROM items WHERE trashed_at IS NULL").value_or(0);
    // An item may have several events in processing; DISTINCT counts it once.
    progress.running = c.fetchOne<std::int64_t>(
                            "SELECT count(DISTINCT i.id) FROM items i JOIN backup_events e ON e.item_id = i.id"
                            " JOIN backup_target_inbox b ON b.event_id = e.id AND b.target_id = ?"
                            " WHERE i.trashed_at IS NULL AND b.state = 'processing'",
                            targetID)
                           .value_or(0);
    // An item with one failed event and another in processing counts as running, so the inner
    // query leaves it out here.
    progress.failed = c.fetchOne<std::int64_t>(
                           "SELECT count(DISTINCT i.id) FROM items i JOIN backup_events e ON e.item_id = i.id"
                           " JOIN backup_target_inbox b ON b.event_id = e.id AND b.target_id = ?1"
                           " WHERE i.trashed_at IS NULL AND b.state = 'failed' AND NOT EXISTS (SELECT 1 FROM backup_events e2"
                           " JOIN backup_target_inbox b2 ON b2.event_id = e2.id AND b2.target_id = ?1"
                           " WHERE e2.item_id = i.id AND b2.state = 'processing')",
                           targetID)
                          .value_or(0);
    // A current version is not enough: an inbox row in any state, such as a queued repair, keeps
    // the item from counting as completed.
    progress.completed = c.fetchOne<std::int64_t>(
                              "SELECT count(*) FROM items i JOIN backup_item_state s ON s.target_id = ?1 AND s.item_id = i.id"
                              " WHERE i.trashed_at IS NULL AND s.content_version = i.content_version AND NOT EXISTS"
                              " (SELECT 1 FROM backup_events e JOIN backup_target_inbox b ON b.event_id = e.id"
                              " AND b.target_id = ?1 WHERE e.item_id = i.id)",
                              targetID)
                             .value_or(0);
    // Pending is what remains: of 10 items with 6 completed, 1 running and 1 failed, 2 are
    // pending. That includes changed items not queued yet. The lower bound keeps the figure from
    // turning negative.
    progress.pending = std::max<std::int64_t>(0, progress.total - progress.completed - progress.running - progress.failed);
    return progress;
}

// Runs all the counts inside one read, since pending is derived from the others and would be wrong
// if they came from different moments.
BackupTaskProgress VaultStore::fetchBackupProgressCounts(const std::string& targetID) {
    return database().read([&](sqlite::Connection& c) { return fetchBackupProgressCounts(c, targetID); });
}

// Lists the committed states only. Changes that are staged but not committed are left out, unlike
// in fetchBackupItemStates.
std::vector<BackupManifestEntry> VaultStore::fetchBackupManifestEntries(const std::string& targetID) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& c) {
            return c.fetchAll(std::string("SELECT ") + entryColumns +
                                  " FROM backup_item_state WHERE target_id = ? ORDER BY managed_path",
                              entryFromRow, targetID);
        });
    });
}

}  // namespace tessaril
