// Share packages: the rows of share_packages, the access-code verdicts with their lockout, the access log
// and the per-version picture files.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "platform/Characters.hpp"
#include "platform/Uuid.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/organisation/TagNames.hpp"

namespace tessaril {
namespace {

using ErrorCase = SharePackageError::Case;

// A failed access code counts twice: for the sender's address within a ten-minute window, and for
// the package over its whole life. Six failures in one window block that address for an hour
// (3,600,000 ms); 256 failures from all addresses together lock the package. The per-address count
// starts over with a new window, the package's total only with resetShareCredentials.
constexpr std::int64_t windowMilliseconds = 600'000;
constexpr std::int64_t blockMilliseconds = 3'600'000;
constexpr std::int64_t windowFailuresThatBlock = 6;
constexpr std::int64_t failuresThatLock = 256;

ShareTime timeFromMilliseconds(std::int64_t milliseconds) {
    return ShareTime(std::chrono::milliseconds(milliseconds));
}

// Lifetimes are a closed list in seconds: 10 minutes, 30 minutes, 1 hour and 6 hours. Any other
// number, zero and negatives included, makes creation and credential reset throw invalidSelection
// before they write anything.
bool isAllowedLifetime(std::int64_t seconds) {
    return seconds == 600 || seconds == 1800 || seconds == 3600 || seconds == 21600;
}

// Joins two random UUIDs without their dashes. With the usual 36-character form that gives 2 × 32
// = 64 hexadecimal digits, which need no escaping in a URL.
std::string newPublicToken() {
    std::string token;
    for (int i = 0; i < 2; ++i)
        for (char c : platform::randomUUID())
            if (c != '-') token += c;
    return token;
}

// Case- and diacritic-insensitive form of a name as the user's system locale folds it (Turkish and Azeri keep
// the dotted and dotless I apart): the folding that makes tag names unique.
std::string foldedName(const std::string& name) { return normalizedTagName(name); }

// Hashes the address text exactly as given, so two spellings of one address count as two senders.
// The failure table and the security events hold this hash in place of the address.
std::string ipHash(const std::string& remoteAddress) {
    const ShareDigest digest = shareSHA256(remoteAddress.data(), remoteAddress.size());
    return shareBase64(digest.data(), digest.size());
}

// The closed list of event names the access log accepts. recordShareAccessEvent drops any other
// name silently, so a new kind of event has to be added here before it shows up in the log.
bool isAccessEventType(const std::string& type) {
    return type == "page_view" || type == "pin_success" || type == "pin_failure" || type == "file_download" ||
           type == "zip_download" || type == "file_preview";
}

// Runs on the caller's connection, inside the write that makes the change it reports. The hash and
// failure count are empty for the owner's own actions; the lockout supplies both.
void insertSecurityEvent(sqlite::Connection& connection, const std::string& shareID, const std::string& type,
                         std::int64_t now, const std::optional<std::string>& hash,
                         const std::optional<std::int64_t>& failureCount, const std::string& detail) {
    connection.execute(
        "INSERT INTO share_security_events (id, share_id, event_type, occurred_at, ip_hash, failure_count, detail)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)",
        platform::randomUUID(), shareID, type, now, hash, failureCount, detail);
}

}  // namespace

// MARK: Reads

SharePackageSummary VaultStore::decodeSharePackageRow(const sqlite::Row& row) const {
    SharePackageSummary summary;
    summary.id = row.get<std::string>("id");
    summary.name = row.get<std::string>("name");
    // A row without a public token shows its id in that place, so the summary's token is filled
    // either way.
    summary.publicToken = row.get<std::optional<std::string>>("public_token").value_or(summary.id);
    summary.createdAt = timeFromMilliseconds(row.get<std::int64_t>("created_at"));
    summary.updatedAt = timeFromMilliseconds(row.get<std::int64_t>("updated_at"));
    const auto expiresAt = row.get<std::int64_t>("expires_at");
    summary.expiresAt = timeFromMilliseconds(expiresAt);
    summary.requiresPassword = row.get<std::int64_t>("requires_password") == 1;
    summary.pin = row.get<std::optional<std::string>>("pin");
    // The clock outranks the stored state: a package whose expires_at equals the current
    // millisecond already reads as expired, even if its row still says 'sharing', 'stopped' or
    // 'locked' because no sweep has reached it yet.
    summary.state = expiresAt <= nowMilliseconds(clock()) ? "expired" : row.get<std::string>("lifecycle_state");
    summary.failureCount = row.get<std::int64_t>("failed_attempts_total");
    if (auto lockedAt = row.get<std::optional<std::int64_t>>("locked_at")) summary.lockedAt = timeFromMilliseconds(*lockedAt);
    summary.lockReason = row.get<std::optional<std::string>>("lock_reason");
    summary.credentialVersion = row.get<std::int64_t>("credential_version");
    summary.manifestVersion = row.get<std::int64_t>("manifest_version");
    summary.totalBytes = row.get<std::int64_t>("total_bytes");
    summary.fileCount = row.get<std::int64_t>("file_count");
    summary.folderCount = row.get<std::int64_t>("folder_count");
    summary.roots = decodeShareManifest(row.get<std::string>("manifest_json"));
    return summary;
}

namespace {
// Reads first; writes the expiry sweep only when one of the read rows is due, then reads again.
template <class Read>
auto readSweepingExpiry(VaultStore& store, std::string_view sweepSQL, const std::optional<std::string>& key,
                        const Read& read) {
    // Tells whether a sweep would change anything, using the same condition as the UPDATE below.
    // The two must stay alike: if this one were narrower, due rows would keep their old state; if
    // wider, reads would cause writes that change nothing.
    auto dueAt = [&](std::int64_t now) {
        return store.database().read([&](sqlite::Connection& connection) {
            // sweepSQL is appended to this text and to the UPDATE, so it has to begin with " AND"
            // and hold one placeholder for the key. That placeholder comes last in both
            // statements, which is why the key is bound last.
            std::string sql = "SELECT 1 FROM share_packages WHERE expires_at <= ? AND lifecycle_state <> 'expired'";
            if (key) return connection.fetchOne<std::int64_t>(sql + std::string(sweepSQL), now, *key).has_value();
            return connection.fetchOne<std::int64_t>(sql, now).has_value();
        });
    };
    const std::int64_t now = nowMilliseconds(store.clock());
    if (dueAt(now)) {
        store.database().write([&](sqlite::Connection& connection) {
            // Stopped and locked packages expire too, since only rows already 'expired' are left
            // out. That exclusion also means a row is swept once and its updated_at does not move
            // again with each later read.
            std::string sql = "UPDATE share_packages SET lifecycle_state = 'expired', state = 'active', updated_at = ?"
                              " WHERE expires_at <= ? AND lifecycle_state <> 'expired'";
            if (key) connection.execute(sql + std::string(sweepSQL), now, now, *key);
            else connection.execute(sql, now, now);
        });
    }
    // The caller's read comes after the sweep, so the rows it decodes already carry the new state
    // and updated_at.
    return store.database().read(read);
}
}  // namespace

std::vector<SharePackageSummary> VaultStore::fetchSharePackages() {
    return isolated([](VaultStore& store) {
        return readSweepingExpiry(store, "", std::nullopt, [&](sqlite::Connection& connection) {
            // Newest first; the id settles the order of packages created in the same millisecond,
            // so the list does not shuffle between reads.
            return connection.fetchAll("SELECT * FROM share_packages ORDER BY created_at DESC, id",
                                       [&](const sqlite::Row& row) { return store.decodeSharePackageRow(row); });
        });
    });
}

std::optional<SharePackageSummary> VaultStore::fetchSharePackage(const std::string& packageID) {
    return isolated([&](VaultStore& store) {
        return readSweepingExpiry(store, " AND id = ?", packageID, [&](sqlite::Connection& connection) {
            auto rows = connection.fetchAll("SELECT * FROM share_packages WHERE id = ?",
                                            [&](const sqlite::Row& row) { return store.decodeSharePackageRow(row); },
                                            packageID);
            return rows.empty() ? std::nullopt : std::optional<SharePackageSummary>(std::move(rows.front()));
        });
    });
}

// Finds the package whatever its state, so a caller must look at the summary's state before
// serving anything. After a credential reset the old token matches no row and the result is empty.
std::optional<SharePackageSummary> VaultStore::fetchSharePackageByToken(const std::string& publicToken) {
    return isolated([&](VaultStore& store) {
        return readSweepingExpiry(store, " AND public_token = ?", publicToken, [&](sqlite::Connection& connection) {
            auto rows = connection.fetchAll("SELECT * FROM share_packages WHERE public_token = ?",
                                            [&](const sqlite::Row& row) { return store.decodeSharePackageRow(row); },
                                            publicToken);
            return rows.empty() ? std::nullopt : std::optional<SharePackageSummary>(std::move(rows.front()));
        });
    });
}

namespace {
// Used after a write to return what the database now holds, with the expiry sweep applied. It is a
// separate read, so a package deleted in between ends in packageNotFound.
SharePackageSummary readBack(VaultStore& store, const std::string& packageID) {
    auto package = store.fetchSharePackage(packageID);
    if (!package) throw SharePackageError(ErrorCase::packageNotFound);
    return *package;
}

// Access codes stay readable in the database (the owner copies them again): keep the vault private.
void protectVaultSecrets(const VaultStore& store) {
    ::chmod(store.rootURL().c_str(), 0700);
    ::chmod(store.metadataURL().c_str(), 0700);
    // In write-ahead mode SQLite keeps recent changes in the -wal file until a checkpoint, so a
    // new code can sit there before it reaches the main file. All three names therefore get
    // owner-only access.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = store.databaseURL().string() + suffix;
        ::chmod(path.c_str(), 0600);
    }
}
}  // namespace

// MARK: Changes

ShareCreationResult VaultStore::createSharePackage(const std::string& name, const std::vector<std::string>& selectedPaths,
                                                   const std::optional<std::string>& accessCode,
                                                   const std::set<std::string>& excludedAutomaticPaths,
                                                   std::int64_t lifetimeSeconds) {
    return isolated([&](VaultStore& store) {
        // The name, lifetime, code and selection are checked before the nodes are built and the
        // database is written, so a refused request leaves no row behind.
        const std::string validName = validatedShareName(name);
        if (!isAllowedLifetime(lifetimeSeconds)) throw SharePackageError(ErrorCase::invalidSelection);
        if (accessCode && !isWellFormedShareAccessCode(*accessCode)) throw SharePackageError(ErrorCase::invalidPIN);
        const auto roots = normalizedSharePaths(selectedPaths);
        if (roots.empty()) throw SharePackageError(ErrorCase::emptySelection);
        const auto nodes = store.buildShareNodes(roots, excludedAutomaticPaths);
        const std::string id = platform::randomUUID();
        const std::string token = newPublicToken();
        const std::int64_t now = nowMilliseconds(store.clock());
        const std::string rootPaths = encodeShareRootPaths(roots);
        const std::string manifest = encodeShareManifest(nodes);
        const ShareTotals totals = shareTotals(nodes);
        const std::string folded = foldedName(validName);
        store.database().write([&](sqlite::Connection& connection) {
            // Names are compared here and not in SQL because the folding follows the user's
            // locale. Every package takes part, also stopped and expired ones, so a name is free
            // again only after its package is renamed or deleted. The check shares one write with
            // the insert, leaving no gap between two separate calls.
            for (const auto& existing : connection.fetchColumn<std::string>("SELECT name FROM share_packages"))
                if (foldedName(existing) == folded) throw SharePackageError(ErrorCase::duplicateName);
            // requires_password and pin go in as a pair: 1 with the code, or 0 with NULL. Both
            // versions start at 1. Times are in milliseconds while the lifetime is in seconds,
            // hence the factor: 600 seconds gives an expires_at of now + 600,000.
            connection.execute(
                "INSERT INTO share_packages (id, public_token, name, created_at, updated_at, expires_at,"
                " requires_password, pin, password_verifier, state, lifecycle_state, credential_version,"
                " manifest_version, root_paths_json, manifest_json, total_bytes, file_count, folder_count)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, 'active', 'sharing', 1, 1, ?, ?, ?, ?, ?)",
                id, token, validName, now, now, now + lifetimeSeconds * 1000, accessCode ? 1 : 0, accessCode, rootPaths,
                manifest, totals.totalBytes, totals.fileCount, totals.folderCount);
        });
        if (accessCode) protectVaultSecrets(store);
        return ShareCreationResult{readBack(store, id), accessCode};
    });
}

SharePackageSummary VaultStore::renameSharePackage(const std::string& packageID, const std::string& name) {
    return isolated([&](VaultStore& store) {
        const std::string validName = validatedShareName(name);
        const std::string folded = foldedName(validName);
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            // The package's own row is left out, so a change of letter case only, such as "notes"
            // to "Notes", does not collide with itself.
            for (const auto& existing :
                 connection.fetchColumn<std::string>("SELECT name FROM share_packages WHERE id <> ?", packageID))
                if (foldedName(existing) == folded) throw SharePackageError(ErrorCase::duplicateName);
            connection.execute("UPDATE share_packages SET name = ?, updated_at = ? WHERE id = ?", validName, now, packageID);
            // An unknown id updates no row, and this count is the only sign of it.
            if (connection.changes() != 1) throw SharePackageError(ErrorCase::packageNotFound);
        });
        return readBack(store, packageID);
    });
}

SharePackageSummary VaultStore::setSharePassword(const std::string& packageID, bool required) {
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        // Set inside the write and read after it, so the file permissions are tightened only when
        // a new code was really stored.
        bool wroteCode = false;
        store.database().write([&](sqlite::Connection& connection) {
            auto statement = connection.prepare(
                "SELECT lifecycle_state, expires_at, requires_password FROM share_packages WHERE id = ?");
            statement.bindAll(packageID);
            if (!statement.step()) throw SharePackageError(ErrorCase::packageNotFound);
            const auto row = statement.row();
            const auto lifecycle = row.get<std::string>(0);
            const auto expiresAt = row.get<std::int64_t>(1);
            const bool current = row.get<std::int64_t>(2) == 1;
            // A stopped package may still change its password setting; a locked or expired one has
            // to go through resetShareCredentials first.
            if (lifecycle == "locked" || expiresAt <= now) throw SharePackageError(ErrorCase::invalidState);
            // Asking for the setting already in force ends the write here: the existing code stays
            // valid, credential_version does not move and no event is recorded.
            if (current == required) return;
            // The event text is localized now and stored as text, so a later change of language
            // does not alter entries already written.
            const auto code = L10n::currentLanguageCode();
            if (required) {
                // Switching on makes a fresh code each time; the one from an earlier period was
                // erased when the password was switched off. credential_version rises in both
                // directions, so each change of the access rule has its own number.
                connection.execute("UPDATE share_packages SET requires_password = 1, pin = ?,"
                                   " credential_version = credential_version + 1, updated_at = ? WHERE id = ?",
                                   makeShareAccessCode(), now, packageID);
                insertSecurityEvent(connection, packageID, "password_enabled", now, std::nullopt, std::nullopt,
                                    L10n::localizedString("已启用访问密码", code));
                wroteCode = true;
            } else {
                connection.execute("UPDATE share_packages SET requires_password = 0, pin = NULL,"
                                   " credential_version = credential_version + 1, updated_at = ? WHERE id = ?",
                                   now, packageID);
                insertSecurityEvent(connection, packageID, "password_disabled", now, std::nullopt, std::nullopt,
                                    L10n::localizedString("已停用访问密码", code));
            }
        });
        if (wroteCode) protectVaultSecrets(store);
        return readBack(store, packageID);
    });
}

SharePackageSummary VaultStore::stopSharePackage(const std::string& packageID) {
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            // The conditions sit in the UPDATE itself, so check and change are one statement. An
            // unknown id, an already stopped package, a locked one and an expired one all update
            // no row and end alike in invalidState.
            connection.execute("UPDATE share_packages SET state = 'active', lifecycle_state = 'stopped', updated_at = ?"
                               " WHERE id = ? AND lifecycle_state = 'sharing' AND expires_at > ?",
                               now, packageID, now);
            if (connection.changes() == 0) throw SharePackageError(ErrorCase::invalidState);
        });
        return readBack(store, packageID);
    });
}

SharePackageSummary VaultStore::resumeSharePackage(const std::string& packageID) {
    return isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            auto statement = connection.prepare("SELECT lifecycle_state, expires_at FROM share_packages WHERE id = ?");
            statement.bindAll(packageID);
            if (!statement.step()) throw SharePackageError(ErrorCase::packageNotFound);
            const auto row = statement.row();
            // Stopping does not pause the lifetime. A one-hour package stopped after 20 minutes
            // and resumed after 50 has 10 minutes left; from minute 60 on it can no longer be
            // resumed. Locked packages are refused as well, because only 'stopped' passes.
            if (row.get<std::string>(0) != "stopped" || row.get<std::int64_t>(1) <= now)
                throw SharePackageError(ErrorCase::invalidState);
            connection.execute("UPDATE share_packages SET state = 'active', lifecycle_state = 'sharing', updated_at = ?"
                               " WHERE id = ? AND lifecycle_state = 'stopped'",
                               now, packageID);
        });
        return readBack(store, packageID);
    });
}

// Puts a package back to sharing from any state, locked and expired included, with a new token, a
// new expiry counted from now and all failure counts cleared. It keeps the password setting, and
// the contents and manifest_version stay as they are.
ShareCreationResult VaultStore::resetShareCredentials(const std::string& packageID, std::int64_t lifetimeSeconds) {
    return isolated([&](VaultStore& store) {
        if (!isAllowedLifetime(lifetimeSeconds)) throw SharePackageError(ErrorCase::invalidSelection);
        const std::string token = newPublicToken();
        const std::int64_t now = nowMilliseconds(store.clock());
        std::optional<std::string> newCode;
        store.database().write([&](sqlite::Connection& connection) {
            auto required = connection.fetchOne<std::int64_t>("SELECT requires_password FROM share_packages WHERE id = ?",
                                                              packageID);
            if (!required) throw SharePackageError(ErrorCase::packageNotFound);
            // A package without a password leaves newCode empty, so the UPDATE below stores NULL
            // as its pin and the result carries no code.
            if (*required == 1) newCode = makeShareAccessCode();
            connection.execute(
                "UPDATE share_packages SET public_token = ?, pin = ?, password_verifier = NULL, expires_at = ?,"
                " updated_at = ?, state = 'active', lifecycle_state = 'sharing', failed_attempts_total = 0,"
                " locked_at = NULL, lock_reason = NULL, credential_version = credential_version + 1 WHERE id = ?",
                token, newCode, now + lifetimeSeconds * 1000, now, packageID);
            // Without this, an address blocked under the old code would stay blocked for up to an
            // hour under the new one.
            connection.execute("DELETE FROM share_package_ip_failures WHERE share_id = ?", packageID);
            insertSecurityEvent(connection, packageID, "credentials_reset", now, std::nullopt, std::nullopt,
                                "分享链接与凭据已重置");
        });
        if (newCode) protectVaultSecrets(store);
        return ShareCreationResult{readBack(store, packageID), newCode};
    });
}

void VaultStore::deleteSharePackage(const std::string& packageID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute("DELETE FROM share_packages WHERE id = ?", packageID);
            if (connection.changes() != 1) throw SharePackageError(ErrorCase::packageNotFound);
        });
        // The id becomes a folder name in a recursive delete, so only a UUID gets that far: an
        // empty string would name the whole share-thumbnails folder. The row is already gone at
        // this point, and pictures that cannot be removed do not turn the deletion into an error.
        if (platform::isUUID(packageID)) {
            std::error_code ignored;
            std::filesystem::remove_all(store.metadataURL() / "share-thumbnails" / packageID, ignored);
        }
    });
}

// MARK: Access codes

SharePINAttemptResult VaultStore::verifySharePIN(const std::string& publicToken, const std::string& attempt,
                                                 const std::string& remoteAddress) {
    return isolated([&](VaultStore& store) {
        // Reading the counts and storing the new ones happen in one write, so the block, the
        // window and the total are judged and updated together.
        return store.database().write([&](sqlite::Connection& connection) {
            SharePINAttemptResult result;
            auto statement = connection.prepare("SELECT * FROM share_packages WHERE public_token = ?");
            statement.bindAll(publicToken);
            // An unknown token gets the same untouched result as a package that is stopped,
            // locked, expired or without a password, so the answer does not tell these cases
            // apart. None of them counts as a failure.
            if (!statement.step()) return result;
            const auto row = statement.row();
            const std::int64_t now = nowMilliseconds(store.clock());
            const auto pin = row.get<std::optional<std::string>>("pin");
            if (row.get<std::string>("lifecycle_state") != "sharing" || row.get<std::int64_t>("expires_at") <= now ||
                row.get<std::int64_t>("requires_password") != 1 || !pin)
                return result;
            const std::string shareID = row.get<std::string>("id");
            const std::int64_t failuresBefore = row.get<std::int64_t>("failed_attempts_total");
            const std::string hash = ipHash(remoteAddress);
            // Two levels of optional: the outer one is empty when this address has no record for
            // the package, the inner one when it has a record but no block.
            auto blocked = connection.fetchOne<std::optional<std::int64_t>>(
                "SELECT blocked_until FROM share_package_ip_failures WHERE share_id = ? AND ip_hash = ?", shareID, hash);
            // A running block is answered before the code is looked at, so even the right code is
            // refused. The attempt changes no counter and does not extend the block.
            if (blocked && *blocked && **blocked > now) {
                result.resultCase = SharePINAttemptResult::Case::ipLimited;
                result.until = timeFromMilliseconds(**blocked);
                return result;
            }
            const bool wellFormed = isWellFormedShareAccessCode(attempt);
            // A malformed attempt is still put through a comparison, with a placeholder of the
            // right form. The wellFormed test below keeps it from being accepted even if the
            // placeholder equals the stored code, and it counts as a failure like any wrong code.
            const bool matches = shareAccessCodesMatch(wellFormed ? attempt : std::string("000000"), *pin);
            // A right code writes nothing: earlier failures of this address and the package's
            // total stay as they were. The summary is decoded here while the row is still
            // readable.
            if (wellFormed && matches) {
                result.resultCase = SharePINAttemptResult::Case::accepted;
                result.package = store.decodeSharePackageRow(row);
                return result;
            }
            // The row cannot be read after the reset. The id, total and code were copied out
            // above, so keep any further column reads before this line.
            statement.reset();
            std::int64_t count = 0, windowStart = now;
            {
                // The braces end this statement before the same table is written below. With no
                // record, count 0 and a window starting now lead to a first failure of 1.
                auto record = connection.prepare(
                    "SELECT failure_count, window_started_at FROM share_package_ip_failures WHERE share_id = ? AND ip_hash = ?");
                record.bindAll(shareID, hash);
                if (record.step()) {
                    count = record.row().get<std::int64_t>(0);
                    windowStart = record.row().get<std::int64_t>(1);
                }
            }
            std::optional<std::int64_t> blockUntil;
            // The window runs from its first failure and does not slide. With failures from minute
            // 0, a sixth at minute 9 sets a block until minute 69; a sixth at minute 10 falls
            // outside, since 600,000 is not below the limit, and starts a new window with count 1.
            if (now - windowStart < windowMilliseconds) {
                count += 1;
                if (count >= windowFailuresThatBlock) blockUntil = now + blockMilliseconds;
            } else {
                count = 1;
                windowStart = now;
            }
            // One row per package and address. blocked_until is overwritten each time, so the
            // first failure after a block has run out clears the old value to NULL.
            connection.execute(
                "INSERT INTO share_package_ip_failures (share_id, ip_hash, failure_count, window_started_at, blocked_until,"
                " updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (share_id, ip_hash) DO UPDATE SET"
                " failure_count = excluded.failure_count, window_started_at = excluded.window_started_at,"
                " blocked_until = excluded.blocked_until, updated_at = excluded.updated_at",
                shareID, hash, count, windowStart, blockUntil, now);
            const std::int64_t total = failuresBefore + 1;
            connection.execute("UPDATE share_packages SET failed_attempts_total = ?, updated_at = ?"
                               " WHERE id = ? AND lifecycle_state = 'sharing'",
                               total, now, shareID);
            // Failure 255 is still rejected with 256 - 255 = 1 attempt left; failure 256 locks.
            // The failure that sets an address block is also answered as rejected, and ipLimited
            // begins with that address's next attempt.
            if (total < failuresThatLock) {
                result.resultCase = SharePINAttemptResult::Case::rejected;
                result.remainingGlobalAttempts = static_cast<int>(failuresThatLock - total);
                return result;
            }
            // From here verifySharePIN, stopSharePackage and resumeSharePackage all turn the
            // package away, because it is neither 'sharing' nor 'stopped'. resetShareCredentials
            // reopens it.
            connection.execute("UPDATE share_packages SET state = 'locked', lifecycle_state = 'locked',"
                               " failed_attempts_total = ?, locked_at = ?, lock_reason = 'password_attempt_limit',"
                               " updated_at = ? WHERE id = ? AND lifecycle_state = 'sharing'",
                               total, now, now, shareID);
            insertSecurityEvent(connection, shareID, "locked_password_failures", now, hash, total,
                                "分享包因累计密码错误达到阈值而锁定");
            result.resultCase = SharePINAttemptResult::Case::locked;
            return result;
        });
    });
}

// MARK: Access log

void VaultStore::insertShareAccessEvent(sqlite::Connection& connection, const std::string& eventID,
                                        std::int64_t occurredAt, const std::string& remoteAddress,
                                        const std::string& eventType, std::optional<std::int64_t> durationMilliseconds,
                                        std::optional<std::int64_t> bytesSent, const std::string& shareID) {
    // Selecting from share_packages makes the insert depend on the package: if it was deleted
    // meanwhile, no row is added and no error raised. The second column comes from that table, so
    // shareID is bound last. The address is cut to 64 characters.
    connection.execute(
        "INSERT INTO share_access_events (id, share_id, occurred_at, remote_address, event_type, duration_ms, bytes_sent)"
        " SELECT ?, id, ?, ?, ?, ?, ? FROM share_packages WHERE id = ?",
        eventID, occurredAt, platform::prefixCharacters(remoteAddress, 64), eventType, durationMilliseconds, bytesSent, shareID);
    // Trims with every insert to the newest 1000 events of this package: the 1001st pushes out the
    // oldest. The ordering matches fetchShareAccessEvents, so what is kept is what that method
    // lists.
    connection.execute(
        "DELETE FROM share_access_events WHERE share_id = ? AND id NOT IN (SELECT id FROM share_access_events"
        " WHERE share_id = ? ORDER BY occurred_at DESC, id DESC LIMIT 1000)",
        shareID, shareID);
}

void VaultStore::recordShareAccessEvent(const std::string& packageID, const std::string& remoteAddress,
                                        const std::string& eventType, std::optional<std::int64_t> durationMilliseconds,
                                        std::optional<std::int64_t> bytesSent) {
    if (!isAccessEventType(eventType)) return;
    isolated([&](VaultStore& store) {
        const std::string id = platform::randomUUID();
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            insertShareAccessEvent(connection, id, now, remoteAddress, eventType, durationMilliseconds, bytesSent, packageID);
        });
    });
}

std::vector<SharePackageAccessEvent> VaultStore::fetchShareAccessEvents(const std::string& packageID) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            return connection.fetchAll(
                "SELECT id, occurred_at, remote_address, event_type, duration_ms, bytes_sent FROM share_access_events"
                " WHERE share_id = ? ORDER BY occurred_at DESC, id DESC LIMIT 1000",
                [](const sqlite::Row& row) {
                    // Columns are read by position, so the order in the SELECT and the order of
                    // these values have to change together. Duration and byte count may be NULL.
                    return SharePackageAccessEvent{row.get<std::string>(0), timeFromMilliseconds(row.get<std::int64_t>(1)),
                                                   row.get<std::string>(2), row.get<std::string>(3),
                                                   row.get<std::optional<std::int64_t>>(4),
                                                   row.get<std::optional<std::int64_t>>(5)};
                },
                packageID);
        });
    });
}

// MARK: Pictures

std::optional<std::filesystem::path> VaultStore::shareThumbnailURL(const std::string& packageID,
                                                                   std::int64_t manifestVersion,
                                                                   const std::string& itemID) const {
    // Both ids become parts of a path, so anything but a UUID yields no path at all, which rules
    // out separators and "..". Manifest versions start at 1.
    if (!platform::isUUID(packageID) || !platform::isUUID(itemID) || manifestVersion < 1) return std::nullopt;
    // The file name uses the lower-case id, so either spelling of an item leads to the same file
    // where the file system tells case apart.
    std::string lower = itemID;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return metadataURL() / "share-thumbnails" / packageID / std::to_string(manifestVersion) / (lower + ".png");
}

std::optional<std::filesystem::path> VaultStore::shareCoverURL(const std::string& packageID,
                                                               std::int64_t manifestVersion) const {
    if (!platform::isUUID(packageID) || manifestVersion < 1) return std::nullopt;
    // Lies in the same version folder as the item pictures; their names are UUIDs, so "cover"
    // cannot clash with one.
    return metadataURL() / "share-thumbnails" / packageID / std::to_string(manifestVersion) / "cover.png";
}

void VaultStore::pruneShareThumbnails(const std::string& packageID, std::int64_t keptVersion) {
    isolated([&](VaultStore& store) {
        if (!platform::isUUID(packageID)) return;
        // Never fails: a folder that cannot be listed, at once or part-way, waits for the next pruning, and an
        // entry that cannot be removed is passed over.
        std::vector<std::filesystem::path> entries;
        try {
            entries = store.fileManager().contentsOfDirectory(store.metadataURL() / "share-thumbnails" / packageID);
        } catch (const std::exception&) {
            return;
        }
        // Version folders are named by the plain number, so keptVersion 3 keeps "3" and removes
        // every other entry, higher numbers included. Pass the version still in use.
        const std::string kept = std::to_string(keptVersion);
        for (const auto& path : entries) {
            if (path.filename() == kept) continue;
            try {
                store.fileManager().removeItem(path);
            } catch (const std::exception&) {
            }
        }
    });
}

}  // namespace tessaril
