// Phone-import batches: the commit of a staged batch under its journal, the roll-back of an unfinished
// commit, and the recovery run at start-up and before each phone import.
//
// Files in <metadata>/phone-import-receipts/ (each one JSON object, every key required when read):
//   <key>.batch-pending  {"stagingName": UUID text, "entries": [{"stagedName", "managedPath", "device", "inode"}]}
//   <key>.batch-json     {"paths": [managed paths], "digests": [sha256 texts]}
//   <name>.pending       {"path", "sha256"}  (single-file receipt, only read here)
//   <name>.json          the confirmed copy of a ".pending" file, byte for byte
// The journal exists before the first move and the receipt after the last verified one, so a crash at any
// point leaves either nothing, a journal (rolled back by recovery), or a receipt.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/PrivateFolders.hpp"
#include "platform/Uuid.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/files/ManagedFileNaming.hpp"
#include "vault/FullTextRows.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sharing/ShareRequestScanning.hpp"
#include "vault/files/StoreErrors.hpp"
#include "platform/JsonSlashes.hpp"

namespace tessaril {
namespace fs = std::filesystem;

namespace {

// Moves a batch of staged phone files into the managed files folder under a journal and a receipt,
// so that it can be undone or asked for again. A commit checks its input, plans every destination,
// writes the journal, moves the files, has the reconciliation run and verifies the rows before it
// writes the receipt. The roll-back works from the journal's entries, whether called by a failing
// commit or by recovery. Recovery looks for a receipt beside each journal to choose between
// tidying up and undoing, and clears the staging folder last.
constexpr std::size_t maximumBatchFiles = 256;
constexpr std::int64_t receiptRetentionSeconds = 604'800;
constexpr const char* receiptsFolderName = "phone-import-receipts";
constexpr const char* stagingFolderName = "phone-import-staging";

bool isLowerHex(std::string_view text, std::size_t length) { return text.size() == length && isLowercaseHexText(text); }

// Compares text only, so callers pass a standardized url. The added slash keeps a sibling out:
// "/v/files2/a" is not inside "/v/files", and neither is the folder itself.
bool isInside(const fs::path& url, const fs::path& folder) {
    const std::string path = url.string();
    const std::string root = folder.string() + "/";
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0;
}

// The platform encoder's compact form: insertion order kept, "/" written as "\/".
std::string encodeCompact(const nlohmann::ordered_json& value) {
    return platform::withEscapedSlashes(value.dump());
}

// lstat does not follow a symbolic link, so a link fails the regular-file tests of the callers. An
// empty result stands for any failure, not just a missing file.
std::optional<struct stat> linkStatus(const fs::path& url) {
    struct stat info {};
    if (::lstat(url.c_str(), &info) != 0) return std::nullopt;
    return info;
}

void removeIgnoringErrors(const fs::path& url) {
    std::error_code error;
    fs::remove_all(url, error);
}

// The extension as the platform reads it: the text after the last "." of the last component.
std::string extensionOf(const fs::path& url) {
    const std::string name = url.filename().string();
    const auto dot = name.rfind('.');
    // "abc.batch-json" gives "batch-json", while "abc", ".pending" and "abc." have no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

// Expects a name with a dot: "k.batch-pending" and "batch-json" give "k.batch-json". Recovery
// calls it only after matching the extension.
fs::path replacingExtension(const fs::path& url, const std::string& extension) {
    const std::string name = url.filename().string();
    return url.parent_path() / (name.substr(0, name.rfind('.') + 1) + extension);
}

// What an undo needs: the staging folder's name and, for each file, its staged name, its planned
// path and the device and inode it had before the move.
struct BatchJournal {
    std::string stagingName;
    std::vector<VaultStore::PhoneImportBatchEntry> entries;
};

// Both lists run in parallel, in the order of the files given to the commit. A repeated commit
// must bring the same digests in that order.
struct BatchReceipt {
    std::vector<std::string> paths;
    std::vector<std::string> digests;
};

// A decoding failure of a stored record: the file is unreadable.
struct UnreadableRecord : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The check comes before at(), so a wrong shape surfaces as UnreadableRecord and not as an
// exception of the JSON library.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) throw UnreadableRecord(std::string("missing key ") + key);
    return object.at(key);
}

std::string stringMember(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_string()) throw UnreadableRecord(std::string("wrong type of ") + key);
    return value.get<std::string>();
}

std::uint64_t unsignedMember(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    throw UnreadableRecord(std::string("wrong type of ") + key);
}

std::vector<std::string> stringArrayMember(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_array()) throw UnreadableRecord(std::string("wrong type of ") + key);
    std::vector<std::string> out;
    for (const auto& element : value) {
        if (!element.is_string()) throw UnreadableRecord(std::string("wrong element type of ") + key);
        out.push_back(element.get<std::string>());
    }
    return out;
}

nlohmann::json parseRecord(const std::string& bytes) {
    // With exceptions switched off, malformed text comes back as a discarded value, so it ends in
    // the same UnreadableRecord as valid JSON that is not an object.
    auto value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) throw UnreadableRecord("not a JSON object");
    return value;
}

// Checks only the shape of the record. Whether its names and paths are acceptable is decided in
// rollBackImportedFiles and, for the staging name, also in recovery.
BatchJournal decodeJournal(const std::string& bytes) {
    const auto object = parseRecord(bytes);
    BatchJournal journal;
    journal.stagingName = stringMember(object, "stagingName");
    const auto& entries = member(object, "entries");
    if (!entries.is_array()) throw UnreadableRecord("wrong type of entries");
    for (const auto& entry : entries) {
        VaultStore::PhoneImportBatchEntry decoded;
        decoded.stagedName = stringMember(entry, "stagedName");
        decoded.managedPath = stringMember(entry, "managedPath");
        decoded.device = unsignedMember(entry, "device");
        decoded.inode = unsignedMember(entry, "inode");
        journal.entries.push_back(std::move(decoded));
    }
    return journal;
}

std::string encodeJournal(const BatchJournal& journal) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& entry : journal.entries) {
        nlohmann::ordered_json object;
        object["stagedName"] = entry.stagedName;
        object["managedPath"] = entry.managedPath;
        object["device"] = entry.device;
        object["inode"] = entry.inode;
        entries.push_back(std::move(object));
    }
    nlohmann::ordered_json object;
    object["stagingName"] = journal.stagingName;
    object["entries"] = std::move(entries);
    return encodeCompact(object);
}

BatchReceipt decodeReceipt(const std::string& bytes) {
    const auto object = parseRecord(bytes);
    return {stringArrayMember(object, "paths"), stringArrayMember(object, "digests")};
}

std::string encodeReceipt(const BatchReceipt& receipt) {
    nlohmann::ordered_json object;
    object["paths"] = receipt.paths;
    object["digests"] = receipt.digests;
    return encodeCompact(object);
}

// Matches the names the commit builds from an index: "0.received" and "12.received" pass,
// ".received" and "1a.received" do not.
bool isStagedName(const std::string& name) {
    static constexpr std::string_view suffix = ".received";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    return std::all_of(name.begin(), name.end() - suffix.size(), [](char c) { return c >= '0' && c <= '9'; });
}

void createPrivateFolder(const fs::path& url) {
    platform::makePrivateFolder(url.parent_path());
    // An existing folder counts as success, so calls can be repeated. The mode applies only when
    // mkdir creates the folder.
    if (::mkdir(url.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create folder", url, std::error_code(errno, std::generic_category()));
    }
}

}  // namespace

// MARK: - Staging folder

fs::path VaultStore::phoneImportStagingURL() {
    return isolated([&](VaultStore& store) {
        const fs::path url = store.metadataURL() / stagingFolderName;
        struct stat info {};
        // A link in place of the staging folder is refused even if it leads to a folder, because
        // lstat looks at the link itself. A missing folder is fine and is created below.
        if (::lstat(url.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) store_errors::invalidManagedPath();
        } else if (errno != ENOENT) {
            throw fs::filesystem_error("cannot read", url, std::error_code(errno, std::generic_category()));
        }
        createPrivateFolder(url);
        // A folder that already existed kept its old mode, and a new one was subject to the umask,
        // so the mode is set explicitly each time.
        if (::chmod(url.c_str(), 0700) != 0) {
            throw fs::filesystem_error("cannot set permissions", url, std::error_code(errno, std::generic_category()));
        }
        // Backups read only the files folder and the database, so the staging folder needs no exclusion mark.
        return url;
    });
}

// MARK: - Commit

std::vector<std::string> VaultStore::commitPhoneImportBatch(const std::vector<PhoneImportReceivedFile>& files,
                                                            const std::optional<std::string>& targetFolder,
                                                            platform::Clock::WallTime date, const std::string& batchKey) {
    return isolated([&](VaultStore& store) -> std::vector<std::string> {
        // 1.
        if (files.empty() || files.size() > maximumBatchFiles || !isLowerHex(batchKey, 64)) store_errors::invalidManagedPath();
        // 2.
        const fs::path stagingRoot = standardized(store.phoneImportStagingURL());
        // The first file decides the batch folder, which must sit directly in the staging folder
        // and have a UUID as its name. Step 8 holds every other file to the same folder.
        const fs::path batchFolder = standardized(standardized(files.front().url).parent_path());
        if (batchFolder.parent_path() != stagingRoot || !platform::isUUID(batchFolder.filename().string())) store_errors::invalidManagedPath();
        // 3.
        const fs::path receipts = store.metadataURL() / receiptsFolderName;
        createPrivateFolder(receipts);
        const fs::path receiptURL = receipts / (batchKey + ".batch-json");
        const fs::path journalURL = receipts / (batchKey + ".batch-pending");
        // 4. Committed before: the same paths again, as long as everything is still in place.
        if (store.fileManager().fileExists(receiptURL)) {
            // A repeat with the same key is answered from the receipt without moving anything. The
            // digests are compared position by position, so the same files in another order are
            // refused.
            const BatchReceipt receipt = decodeReceipt(store.fileManager().contentsOfFile(receiptURL));
            std::vector<std::string> digests;
            for (const auto& file : files) digests.push_back(file.sha256);
            if (receipt.digests != digests || receipt.paths.size() != files.size()) store_errors::invalidManagedPath();
            for (const auto& path : receipt.paths) {
                const fs::path url = standardized(store.filesURL() / path);
                if (!isInside(url, store.filesURL()) || !store.fileManager().fileExists(url)) store_errors::invalidManagedPath();
            }
            return receipt.paths;
        }
        // 5.
        if (store.fileManager().fileExists(journalURL)) store_errors::invalidManagedPath();
        // 6.
        const std::string folderPath = targetFolder ? *targetFolder : store.ensureInboxDateDirectory(date);
        // Without a target folder the batch goes to the inbox folder for the given date.
        const fs::path target = store.directoryURL(folderPath);
        // 7.
        std::set<std::string> liveKeys = store.database().read([](sqlite::Connection& c) {
            auto keys = c.fetchAll("SELECT path_key FROM items WHERE trashed_at IS NULL",
                                   [](const sqlite::Row& row) { return row.get<std::string>(0); });
            return std::set<std::string>(keys.begin(), keys.end());
        });
        // 8. Plan every move before touching anything.
        std::set<std::string> reserved;
        // No file moves while planning, so the disk cannot show what earlier files of this batch
        // will occupy. These two sets remember it, as destinations and as path keys.
        std::set<std::string> plannedKeys;
        std::vector<PhoneImportBatchEntry> entries;
        for (std::size_t index = 0; index < files.size(); ++index) {
            const auto& file = files[index];
            // The name must stand for one visible entry directly in the target folder. Refusing a
            // leading dot also rules out "." and "..".
            if (file.name.empty() || file.name.front() == '.' || file.name.find('/') != std::string::npos ||
                file.name.find('\\') != std::string::npos) {
                store_errors::invalidManagedPath();
            }
            if (!isLowerHex(file.sha256, 64)) store_errors::invalidManagedPath();
            // The third file has to be "2.received" in the batch folder. This ties list order to
            // staged name and keeps two entries from naming the same file.
            const std::string stagedName = std::to_string(index) + ".received";
            if (standardized(file.url) != batchFolder / stagedName) store_errors::invalidManagedPath();
            const auto status = linkStatus(file.url);
            if (!status || !S_ISREG(status->st_mode) || static_cast<std::int64_t>(status->st_size) != file.size) store_errors::invalidManagedPath();
            fs::path destination = uniqueDestinationURL(file.name, target, false, reserved);
            std::string managed = store.managedPath(destination);
            // Step 12 and the roll-back find rows by path key, so a key shared with a live item
            // would let one be taken for the other, and an undo would delete the wrong row. Each
            // clash adds the candidate to the reserved set, so that the next request avoids it.
            while (plannedKeys.count(pathKey(managed)) || liveKeys.count(pathKey(managed))) {
                reserved.insert(destination.string());
                destination = uniqueDestinationURL(file.name, target, false, reserved);
                managed = store.managedPath(destination);
            }
            reserved.insert(destination.string());
            plannedKeys.insert(pathKey(managed));
            // A rename within one file system keeps device and inode, which lets the roll-back
            // recognise the file at its destination.
            entries.push_back({stagedName, managed, static_cast<std::uint64_t>(status->st_dev),
                               static_cast<std::uint64_t>(status->st_ino)});
        }
        // From the first move until the batch is kept or undone, reads beside this operation wait: the rows
        // the reconciliation commits at step 11 are taken back again when a later step fails.
        const auto unsettled = store.holdReadsUntilSettled();
        // 9. The journal exists before the first file moves.
        store.fileManager().writeFileAtomically(journalURL, encodeJournal({batchFolder.filename().string(), entries}));
        // The journal is written before this block: if that write fails, no file has moved and
        // there is nothing to undo.
        try {
            // 10.
            for (const auto& entry : entries) {
                // If the check refuses a later entry, the files already moved are taken back,
                // because the exception is raised inside the try block.
                const fs::path destination = standardized(store.filesURL() / entry.managedPath);
                if (!isInside(destination, store.filesURL())) store_errors::invalidManagedPath();
                store.fileManager().moveItem(batchFolder / entry.stagedName, destination);
            }
            // 11.
            store.reconcileUnlocked();
            // 12.
            const std::set<std::string> available = store.database().read([](sqlite::Connection& c) {
                auto keys = c.fetchAll(
                    "SELECT path_key FROM items WHERE trashed_at IS NULL AND availability_state = 'available'",
                    [](const sqlite::Row& row) { return row.get<std::string>(0); });
                return std::set<std::string>(keys.begin(), keys.end());
            });
            for (const auto& entry : entries) {
                if (!available.count(pathKey(entry.managedPath))) store_errors::invalidManagedPath();
            }
            // 13.
            BatchReceipt receipt;
            // Planning added exactly one entry per file, so the same index pairs a path with its
            // digest.
            for (std::size_t index = 0; index < files.size(); ++index) {
                receipt.paths.push_back(entries[index].managedPath);
                receipt.digests.push_back(files[index].sha256);
            }
            // This write settles the batch. Until the receipt exists, recovery undoes the batch;
            // afterwards it keeps the files and only tidies up.
            store.fileManager().writeFileAtomically(receiptURL, encodeReceipt(receipt));
        } catch (...) {
            // 15. Nothing of a failed batch stays behind.
            const auto first = std::current_exception();
            // An error of the roll-back is dropped so that the caller gets the one that caused it.
            // The roll-back removes the journal last, so if it stops early the journal is still
            // there for recovery, and step 5 refuses the key until then.
            try {
                store.rollBackImportedFiles(batchFolder.filename().string(), entries, journalURL, stagingRoot);
            } catch (...) {
            }
            std::rethrow_exception(first);
        }
        // 14.
        removeIgnoringErrors(journalURL);
        // The receipt already stands, so a failure to remove either one does not matter to the
        // result: recovery drops a journal that has a receipt and empties the staging folder.
        removeIgnoringErrors(batchFolder);
        std::vector<std::string> paths;
        for (const auto& entry : entries) paths.push_back(entry.managedPath);
        return paths;
    });
}

// MARK: - Roll-back

void VaultStore::rollBackImportedFiles(const std::string& stagingName, const std::vector<PhoneImportBatchEntry>& entries,
                                       const fs::path& journalURL, const fs::path& stagingRoot) {
    // The order allows a second run after an interruption: files already removed are skipped, rows
    // are looked up afresh, and the journal goes only after everything else has succeeded.
    isolated([&](VaultStore& store) {
        // Files go before their rows: no read may see the rows of files already removed.
        const auto unsettled = store.holdReadsUntilSettled();
        // 1.
        if (!platform::isUUID(stagingName)) store_errors::invalidManagedPath();
        // 2. Only files that are still the ones the batch placed are removed.
        for (const auto& entry : entries) {
            // In recovery the entries come from a file on disk, so they are checked again before
            // use. Searching backwards from position 0 is a plain test for the prefix.
            if (entry.managedPath.rfind("inbox/", 0) != 0 || !isStagedName(entry.stagedName)) store_errors::invalidManagedPath();
            const fs::path location = store.managedFileURL(entry.managedPath);
            const auto status = linkStatus(location);
            // Nothing at the destination is normal when the crash came before this file's move.
            // Its staged copy goes with the staging folder in step 5.
            if (!status) continue;
            // Another device or inode means that a different file now has this path. The exception
            // leaves that file and the journal in place.
            if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_dev) != entry.device ||
                static_cast<std::uint64_t>(status->st_ino) != entry.inode) {
                store_errors::invalidManagedPath();
            }
            store.fileManager().removeItem(location);
        }
        // 3. Their rows go in one transaction.
        store.database().write([&](sqlite::Connection& c) {
            for (const auto& entry : entries) {
                const auto ids = c.fetchAll("SELECT id FROM items WHERE path_key = ? AND trashed_at IS NULL",
                                            [](const sqlite::Row& row) { return row.get<std::string>(0); },
                                            pathKey(entry.managedPath));
                for (const auto& id : ids) {
                    // The vectors are found through the ids in embedding_records, so those are
                    // read and used before the item's row is deleted.
                    const auto records = c.fetchAll("SELECT id FROM embedding_records WHERE item_id = ?",
                                                    [](const sqlite::Row& row) { return row.get<std::int64_t>(0); }, id);
                    for (auto record : records) c.execute("DELETE FROM vec_embeddings WHERE embedding_record_id = ?", record);
                    full_text_rows::deleteRow(c, id);
                    c.execute("DELETE FROM items WHERE id = ?", id);
                }
            }
        });
        // 4.
        store.reconcileUnlocked();
        // 5.
        removeIgnoringErrors(stagingRoot / stagingName);
        // 6.
        store.fileManager().removeItem(journalURL);
    });
}

// MARK: - Recovery

void VaultStore::recoverPhoneImportBatches() {
    isolated([&](VaultStore& store) {
        const fs::path receipts = store.metadataURL() / receiptsFolderName;
        fs::path stagingRoot;
        struct stat info {};
        // A missing receipts folder is no error: there is nothing to recover, and only step 6
        // runs. Other failures of lstat are thrown.
        if (::lstat(receipts.c_str(), &info) == 0) {
            // 1.
            if (!S_ISDIR(info.st_mode)) store_errors::invalidManagedPath();
            std::vector<fs::path> listed;
            // The list is taken once, up front, because the steps below add and remove files here,
            // and a directory iterator does not define whether it sees such changes.
            for (const auto& entry : fs::directory_iterator(receipts)) listed.push_back(entry.path());
            // Sorting makes the order of work independent of the order in which the file system
            // lists names.
            std::sort(listed.begin(), listed.end());
            // 2.
            stagingRoot = store.phoneImportStagingURL();
            // 3. Unfinished batches.
            for (const auto& url : listed) {
                if (extensionOf(url) != "batch-pending") continue;
                // An unreadable journal ends the recovery with an exception and stays on disk, as
                // nothing else tells which files to undo. An unreadable single-file receipt in
                // step 4 is dropped instead.
                const BatchJournal journal = decodeJournal(store.fileManager().contentsOfFile(url));
                // A receipt beside the journal means that the crash came after the batch was
                // settled, so its files and rows stay.
                if (store.fileManager().fileExists(replacingExtension(url, "batch-json"))) {
                    store.fileManager().removeItem(url);
                    // The name is joined to a path that is removed with all its contents, so only
                    // a UUID, which cannot contain a separator, is accepted.
                    if (platform::isUUID(journal.stagingName)) removeIgnoringErrors(stagingRoot / journal.stagingName);
                } else {
                    store.rollBackImportedFiles(journal.stagingName, journal.entries, url, stagingRoot);
                }
            }
            // 4. Single-file receipts awaiting confirmation.
            for (const auto& url : listed) {
                // Only the text after the last dot counts, so "k.batch-pending" is not picked up
                // here.
                if (extensionOf(url) != "pending") continue;
                std::string bytes;
                bool keep = false;
                // The receipt is kept only if it parses, both keys hold text, and the path lies
                // inside the files folder and exists. An exception on the way counts as a no.
                try {
                    bytes = store.fileManager().contentsOfFile(url);
                    const auto object = parseRecord(bytes);
                    const std::string path = stringMember(object, "path");
                    (void)stringMember(object, "sha256");
                    const fs::path file = standardized(store.filesURL() / path);
                    keep = isInside(file, store.filesURL()) && store.fileManager().fileExists(file);
                } catch (const std::exception&) {
                    keep = false;
                }
                if (!keep) {
                    removeIgnoringErrors(url);
                    continue;
                }
                // The reconciliation runs before the confirmation, and the confirmed copy is
                // written before the pending file goes. A crash in between leaves the pending
                // file, and the next recovery repeats these steps.
                store.reconcileUnlocked();
                store.fileManager().writeFileAtomically(replacingExtension(url, "json"), bytes);
                store.fileManager().removeItem(url);
            }
            // 5. Receipts are kept for seven days.
            const auto now = store.clock().now();
            // This is still the list from the start, so a receipt confirmed in step 4 is not
            // looked at until the next recovery.
            for (const auto& url : listed) {
                const std::string extension = extensionOf(url);
                if (extension != "json" && extension != "batch-json") continue;
                struct stat status {};
                if (::lstat(url.c_str(), &status) != 0) continue;
                const auto modified = platform::Clock::WallTime(std::chrono::seconds(status.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(status.st_mtim.tv_nsec));
                // An age of exactly seven days is still kept, and so is a file whose time lies
                // ahead of the clock, as its age is negative.
                if (now - modified > std::chrono::seconds(receiptRetentionSeconds)) removeIgnoringErrors(url);
            }
        } else if (errno != ENOENT) {
            throw fs::filesystem_error("cannot read", receipts, std::error_code(errno, std::generic_category()));
        }
        // 6. Uploads that were never committed are discarded.
        if (stagingRoot.empty()) stagingRoot = store.phoneImportStagingURL();
        std::vector<fs::path> staged;
        // Entries are collected first and removed afterwards, so the iterator does not walk a
        // changing folder. Step 3 has already dealt with the journals listed at the start, so
        // their batches no longer need these files.
        for (const auto& entry : fs::directory_iterator(stagingRoot)) staged.push_back(entry.path());
        for (const auto& url : staged) removeIgnoringErrors(url);
    });
}

}  // namespace tessaril
