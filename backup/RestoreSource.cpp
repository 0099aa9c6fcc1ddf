/*
 * Turns a backup folder into a checked restore source in two passes: a review that writes only to
 * a temporary folder, then the extraction of chosen files. The review checks the repository's
 * plain header, decrypts the manifest, validates its rows and opens the container of each
 * restorable file. Damage to the manifest as a whole throws, while a fault in one file's or
 * folder's path only moves that row to a set-aside list. Extraction takes the source the review
 * returned and compares identity, manifest hash and commit again, because the folder can change
 * between the two passes.
 */
#include "backup/RestoreSource.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <limits>
#include <set>

#include "backup/EncryptedContainer.hpp"
#include "backup/FileIO.hpp"
#include "backup/Manifest.hpp"
#include "platform/Uuid.hpp"
#include "vault/files/ManagedPaths.hpp"

namespace tessaril::backup {

namespace fs = std::filesystem;

namespace {

using Source = BackupRecoverySourceReader::SourceError;
using SC = Source::Case;

// Marked noreturn so that callers can use it as the last statement of a failing branch or catch
// block.
[[noreturn]] void invalid() { throw Source(SC::invalidRepository); }

// Both bounds are inclusive. lstat does not follow a symbolic link, so a link fails the
// regular-file test even when its target would pass; a missing file fails the same way.
void requireSize(const fs::path& path, std::int64_t minimum, std::int64_t maximum) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < minimum || info.st_size > maximum) invalid();
}

// The folders the vault records: "inbox" and the folders below it, with usable components.
bool validFolderPath(const std::string& path) {
    // The slash in the prefix matters: "inbox/a" passes, but "inboxes/a" does not.
    if (path != "inbox" && path.rfind("inbox/", 0) != 0) return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Doubled and trailing slashes give an empty part, so "inbox//a" and "inbox/a/" are both
        // refused.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Accepts a container that sits directly in metadata/staging and is named by a UUID. Rebuilding
// the path from the file name alone and comparing it rules out deeper folders:
// "metadata/staging/x/NAME.tlenc" rebuilds as "metadata/staging/NAME.tlenc" and fails.
bool isBridgePath(const std::string& encryptedPath) {
    if (encryptedPath.rfind("metadata/staging/", 0) != 0) return false;
    const fs::path name = fs::path(encryptedPath).filename();
    return encryptedPath == "metadata/staging/" + name.string() && name.extension() == ".tlenc" &&
           platform::isUUID(name.stem().string());
}

// "inbox/a/b" gives "inbox/a"; a path without a slash gives an empty string.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Opens one item's container with the key (into `output` when given) and checks it against its manifest row.
// Before the review every failure reads as a damaged repository; the extraction after it lets the
// container's and the file system's own errors through.
void checkItemContainer(const fs::path& folder, const fs::path& repository, const BackupManifestEntry& file,
                        std::span<const std::uint8_t> masterKey, const std::optional<fs::path>& output) {
    const fs::path location = resolveRepositoryPath(file.encryptedPath, repository);
    // Runs before the container is opened, in both modes, so that a refused path is never read.
    ensureNoLinkedPath(location, folder);
    const bool checking = !output;
    DWEncryptedContainerResult result;
    if (checking) {
        try {
            result = DWEncryptedContainer::open(location, std::nullopt, masterKey);
        } catch (const Source&) {
            throw;
        } catch (const std::exception&) {
            invalid();
        }
    } else {
        result = DWEncryptedContainer::open(location, output, masterKey);
    }
    // Decrypting with the right key does not prove that this is the right container: one of
    // another item, or of another version of the same item, opens just as well. Comparing id,
    // version, size and hash with the manifest row ties the container to that row.
    if (result.metadata.itemID != file.itemID || result.metadata.contentVersion != file.contentVersion ||
        static_cast<std::int64_t>(result.metadata.originalSize) != file.plaintextSize ||
        std::vector<std::uint8_t>(result.plaintextSHA256.begin(), result.plaintextSHA256.end()) != file.plaintextSHA256)
        invalid();
    // The size on disk is compared during the review only; extraction relies on the content checks
    // above.
    if (!checking) return;
    struct stat info {};
    if (::stat(location.c_str(), &info) != 0 || info.st_size != file.encryptedSize) invalid();
}

// Removes the folder when the scope ends, by return or by exception. The error code overload keeps
// a failed removal from throwing out of the destructor while another exception is in flight.
struct RemoveFolder {
    fs::path path;
    ~RemoveFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

}  // namespace

// Needs no key: it reads the plain identity file and the first bytes of the manifest container.
// Damage throws invalidRepository, while an identity that decodes but names other formats throws
// unsupportedFormat. The other entry points that take a folder call this first.
BackupRepositoryIdentity validateRestoreRepository(const fs::path& folder) {
    const fs::path repository = folder / repositoryFolderName;
    const fs::path identityFile = repository / "repository.json";
    const fs::path manifest = repository / manifestRelativePath;
    ensureNoLinkedPath(repository, folder);
    ensureNoLinkedPath(identityFile, folder);
    ensureNoLinkedPath(manifest, folder);
    BackupRepositoryIdentity identity;
    try {
        // The size is checked before the read, so an empty file or one above 1 MiB is refused
        // without being loaded.
        requireSize(identityFile, 1, 1'048'576);
        identity = decodeRepositoryIdentityText(readSmallFile(identityFile, 1'048'576));
    } catch (const Source&) {
        throw;
    } catch (const std::exception&) {
        invalid();
    }
    // An empty repository, vault or key id is reported as an unsupported format too, not as
    // damage.
    if (identity.formatVersion != 1 || identity.containerFormat != "tlenc-v1" || identity.manifestFormat != "sqlite-v1" ||
        identity.repositoryID.empty() || identity.vaultID.empty() || identity.keyID.empty())
        throw Source(SC::unsupportedFormat);
    try {
        // The minimum of 9 is the 8-byte magic plus at least one byte after it; the maximum is 2
        // GiB.
        requireSize(manifest, 9, 2'147'483'648LL);
        FileDescriptor fd = openForReading(manifest);
        char head[8];
        // A short read counts as a mismatch, so memcmp runs only on eight bytes that were really
        // read.
        if (readUpTo(fd.get(), head, 8, manifest) != 8 || std::memcmp(head, DWEncryptedContainer::magic, 8) != 0) invalid();
    } catch (const Source&) {
        throw;
    } catch (const std::exception&) {
        invalid();
    }
    return identity;
}

// A quick test of the key: it opens the manifest container without an output path and looks at no
// item. A failed authentication becomes decryptionFailed, which lets a caller tell a key that does
// not fit from other damage.
BackupRepositoryIdentity verifyRestoreKey(const fs::path& folder, std::span<const std::uint8_t> masterKey) {
    const auto identity = validateRestoreRepository(folder);
    try {
        DWEncryptedContainer::open(folder / repositoryFolderName / manifestRelativePath, std::nullopt, masterKey);
    } catch (const DWEncryptedContainerError& error) {
        if (error.errorCase() == DWEncryptedContainerError::Case::authenticationFailed) throw Source(SC::decryptionFailed);
        invalid();
    } catch (const Source&) {
        throw;
    } catch (const std::exception&) {
        invalid();
    }
    return identity;
}

// Works from the whole to the single row: database integrity, identity, table presence, counts,
// relations, then folders and files. Steps up to the relations throw on any mismatch. The folder
// and file loops throw on broken ids, sizes or hashes, but set a row aside when only its path, key
// or parent is unusable.
RestoreManifestFacts validateRestoreManifest(sqlite::Connection& c, const BackupRepositoryIdentity& identity) {
    // fetchOne returns an optional around the optional column value. Flattening them makes "no
    // row" and "NULL" the same empty result.
    auto count = [&](const std::string& sql) -> std::optional<std::int64_t> {
        return c.fetchOne<std::optional<std::int64_t>>(sql).value_or(std::nullopt);
    };
    if (c.fetchOne<std::string>("PRAGMA main.integrity_check").value_or("") != "ok") invalid();
    {
        auto statement = c.prepare("SELECT format_version, repository_id, vault_id, key_id\nFROM manifest_metadata WHERE id = 1");
        if (!statement.step()) invalid();
        // The version is compared before the ids, so a manifest of another format is reported as
        // unsupported, not as damaged.
        if (statement.row().get<std::int64_t>(0) != manifestFormatVersion) throw Source(SC::unsupportedFormat);
        if (statement.row().get<std::string>(1) != identity.repositoryID || statement.row().get<std::string>(2) != identity.vaultID ||
            statement.row().get<std::string>(3) != identity.keyID)
            invalid();
    }
    RestoreManifestFacts facts;
    std::int64_t declared[4];
    {
        auto statement = c.prepare(
            "SELECT commit_id, source_revision, generated_at, item_count, directory_count,\n       tag_count, link_count FROM "
            "manifest_metadata WHERE id = 1");
        if (!statement.step()) invalid();
        const auto row = statement.row();
        facts.commitID = row.get<std::string>(0);
        facts.sourceRevision = row.get<std::int64_t>(1);
        facts.generatedAt = row.get<std::int64_t>(2);
        // Columns 3 to 6 land in declared[0] to declared[3]: items, directories, tags, links.
        for (int i = 0; i < 4; ++i) declared[i] = row.get<std::int64_t>(3 + i);
    }
    // Runs before the counts below, which would otherwise fail inside SQLite on a missing table.
    // The type filter means that a view of the same name does not pass.
    for (const char* table : {"manifest_items", "recovery_items", "recovery_directories", "recovery_tags", "recovery_item_tags", "recovery_links"})
        if (!c.fetchOne<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", std::string(table))) invalid();
    facts.itemCount = count("SELECT count(*) FROM recovery_items").value_or(0);
    facts.directoryCount = count("SELECT count(*) FROM recovery_directories").value_or(0);
    facts.tagCount = count("SELECT count(*) FROM recovery_tags").value_or(0);
    facts.linkCount = count("SELECT count(*) FROM recovery_links").value_or(0);
    // The manifest must agree with its own declared counts. The upper limits also bound what is
    // loaded below, since the item and directory rows are read into memory whole.
    if (facts.commitID.empty() || facts.sourceRevision < 0 || declared[0] != facts.itemCount || declared[1] != facts.directoryCount ||
        declared[2] != facts.tagCount || declared[3] != facts.linkCount || facts.itemCount > 1'000'000 ||
        facts.directoryCount > 1'000'000 || facts.tagCount > 100'000 || facts.linkCount > 5'000'000)
        invalid();
    // A query that yields no value fails as well as one that yields the wrong number.
    auto expectCount = [&](const std::string& sql, std::int64_t expected) {
        const auto value = count(sql);
        if (!value || *value != expected) invalid();
    };
    expectCount("SELECT count(*) FROM manifest_items", facts.itemCount);
    // Counts the recovery items with no manifest row or with a differing one; a size of 10 against
    // 12 makes the count 1 and refuses the backup. With equal row counts, distinct recovery ids
    // and the duplicate check on file ids below, the two tables match one to one.
    expectCount(
        "SELECT count(*) FROM recovery_items i\nLEFT JOIN manifest_items m ON m.item_id = i.id\nWHERE m.item_id IS NULL OR "
        "m.managed_path <> i.managed_path\n   OR m.content_version <> i.content_version\n   OR m.plaintext_size <> i.size_bytes",
        0);
    expectCount("SELECT count(DISTINCT id) FROM recovery_items", facts.itemCount);
    // DISTINCT skips NULL, so a missing key lowers the count just as a repeated one does.
    expectCount("SELECT count(DISTINCT path_key) FROM recovery_directories", facts.directoryCount);
    expectCount("SELECT count(DISTINCT normalized_name) FROM recovery_tags", facts.tagCount);
    // The inner query returns one row per repeated item and tag pair, so the outer count is 0 when
    // no pair repeats.
    expectCount("SELECT count(*) FROM (\n  SELECT item_id, tag_id FROM recovery_item_tags\n  GROUP BY item_id, tag_id HAVING count(*) > 1)", 0);
    // Both ends of a tag assignment must exist; the link query below applies the same rule to
    // source and target items.
    expectCount(
        "SELECT count(*) FROM recovery_item_tags t\nLEFT JOIN recovery_items i ON i.id = t.item_id\nLEFT JOIN recovery_tags g ON "
        "g.id = t.tag_id\nWHERE i.id IS NULL OR g.id IS NULL",
        0);
    expectCount(
        "SELECT count(*) FROM recovery_links l\nLEFT JOIN recovery_items a ON a.id = l.source_item_id\nLEFT JOIN recovery_items b "
        "ON b.id = l.target_item_id\nWHERE a.id IS NULL OR b.id IS NULL",
        0);
    // The files are read first: a folder row at a file's path is one of the rows set aside.
    const auto files = c.fetchAll(
        "SELECT item_id, content_version, managed_path, encrypted_path,\n       plaintext_size, encrypted_size, plaintext_sha256, "
        "updated_at\nFROM manifest_items ORDER BY item_id",
        [](const sqlite::Row& r) {
            return BackupManifestEntry{r.get<std::string>(0), r.get<std::int64_t>(1), r.get<std::string>(2), r.get<std::string>(3),
                                       r.get<std::int64_t>(4), r.get<std::int64_t>(5), r.get<sqlite::Blob>(6), r.get<std::int64_t>(7)};
        });
    std::set<std::string> filePaths;
    for (const auto& file : files) filePaths.insert(file.managedPath);
    // Tests each proper ancestor, not the path itself: "inbox/a/b.txt" looks up "inbox" and then
    // "inbox/a". The inbox is answered first because it has to be a folder.
    const auto insideAnotherFile = [&](const std::string& path) {
        if (path == "inbox") return true;
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (filePaths.count(path.substr(0, slash))) return true;
        return false;
    };
    // Folders.
    std::map<std::string, std::string> folderPaths;
    std::set<std::string> folderKeys, paths;
    struct Folder {
        std::string id;
        std::optional<std::string> parent;
        std::string path, key;
    };
    const auto folders = c.fetchAll("SELECT id, parent_id, managed_path, path_key FROM recovery_directories", [](const sqlite::Row& r) {
        return Folder{r.get<std::string>(0), r.get<std::optional<std::string>>(1), r.get<std::string>(2), r.get<std::string>(3)};
    });
    for (const auto& folder : folders) {
        if (!folderPaths.emplace(folder.id, folder.path).second) invalid();
        paths.insert(folder.path);
        // The key is computed from the path, not taken from the row, so two folders whose paths
        // give the same key collide here even if their recorded keys differ.
        folderKeys.insert(pathKey(folder.path));
    }
    // Sets and maps drop duplicates, so a size below the row count means that an id, path or key
    // repeats. The inbox must be among the folders because it is the root of the parent chain.
    if (static_cast<std::int64_t>(folderPaths.size()) != facts.directoryCount ||
        static_cast<std::int64_t>(paths.size()) != facts.directoryCount ||
        static_cast<std::int64_t>(folderKeys.size()) != facts.directoryCount || !paths.count("inbox"))
        invalid();
    // A folder row that cannot be used as recorded is set aside, with the rows below it (parents first).
    std::vector<const Folder*> byDepth;
    for (const auto& folder : folders) byDepth.push_back(&folder);
    // A usable folder's parent path is its own path without the last component, hence shorter:
    // "inbox/a" (7) comes before "inbox/a/b" (9). By the time a folder is judged, its parent's
    // fate is known.
    std::stable_sort(byDepth.begin(), byDepth.end(),
                     [](const Folder* a, const Folder* b) { return a->path.size() < b->path.size(); });
    std::set<std::string> setAside;
    for (const Folder* folder : byDepth) {
        if (folder->path == "inbox") {
            // A faulty inbox row refuses the whole backup, since setting the root aside would take
            // every folder below it along.
            if (folder->parent || folder->key != pathKey(folder->path)) invalid();
            continue;
        }
        // The order of the tests matters: the parent is checked for presence before it is
        // dereferenced, and its id is looked up before at(), which would throw on an unknown one.
        // Testing setAside passes a refusal down the tree one level at a time.
        const bool usable = validFolderPath(folder->path) && folder->key == pathKey(folder->path) && folder->parent &&
                            folderPaths.count(*folder->parent) && folderPaths.at(*folder->parent) == parentOf(folder->path) &&
                            !setAside.count(*folder->parent) && !filePaths.count(folder->path);
        if (usable) continue;
        setAside.insert(folder->id);
        facts.unrestorableFolders.push_back({folder->id, folder->path});
    }
    // Paths were shown to be unique above, so this order is the same however the rows were stored.
    std::sort(facts.unrestorableFolders.begin(), facts.unrestorableFolders.end(),
              [](const RestoreFolderRow& a, const RestoreFolderRow& b) { return a.managedPath < b.managedPath; });
    std::map<std::string, std::string> storedKeys;  // recovery item id -> its recorded path key
    for (const auto& [id, key] : c.fetchAll("SELECT id, path_key FROM recovery_items", [](const sqlite::Row& r) {
             return std::make_pair(r.get<std::string>(0), r.get<std::string>(1));
         }))
        storedKeys[id] = key;
    // SQLite packs the listed columns into one JSON text per item. Signatures are kept for all
    // recovery items, including those whose file is set aside below.
    auto statement = c.prepare("SELECT id, json_array(" + itemSignatureColumns() + ") AS signature\nFROM recovery_items");
    while (statement.step()) facts.itemSignatures[statement.row().get<std::string>(0)] = statement.row().get<std::string>(1);
    // Files. A file's folder need not be a recorded one: the vault records files beside the inbox too, and
    // the import makes the folders on the way. What is wrong with one file's path sets that file aside.
    std::set<std::string> fileIDs, takenKeys;
    // Rows come in item id order, so when two files claim one path key, the lower id keeps it and
    // the later one is set aside.
    for (const auto& file : files) {
        if (!fileIDs.insert(file.itemID).second) invalid();
        // These values do not depend on the path, so a bad one refuses the backup instead of the
        // single file. A SHA-256 hash has 32 bytes.
        if (file.plaintextSize < 0 || file.encryptedSize < 1 || file.plaintextSHA256.size() != 32) invalid();
        // A file and a folder at the very same path, or a file inside another file, are not something a file
        // system holds. The folder row at a file's path is set aside above; a file below another file's path
        // (or at the inbox's) is set aside here. (Paths that differ only in letter case are both real here,
        // and both come back.)
        const auto stored = storedKeys.find(file.itemID);
        // The test against storedKeys.end() must stay ahead of the uses of stored->second, which
        // && then guards.
        const bool restorable =
            !insideAnotherFile(file.managedPath) && isRecordableFilePath(file.managedPath) && stored != storedKeys.end() &&
            stored->second == pathKey(file.managedPath) &&
            !takenKeys.count(stored->second) &&
            (file.encryptedPath == encryptedRepositoryPath(file.managedPath) || isBridgePath(file.encryptedPath));
        if (!restorable) {
            facts.unrestorableFiles.push_back(file);
            continue;
        }
        // Only accepted files claim their key, so a file that was set aside does not block a later
        // one.
        takenKeys.insert(stored->second);
        facts.files.push_back(file);
    }
    return facts;
}

// Runs the full review and builds the source that extractRestoreFiles needs. It stops at the first
// failure, so a source is returned only when each file in its list had a container that opened and
// matched.
RestoreSource checkRestoreSource(const fs::path& folder, std::span<const std::uint8_t> masterKey) {
    const auto identity = validateRestoreRepository(folder);
    const fs::path check = makeTemporaryCheckFolder("dw-restore-check-");
    // Created straight after the folder, so the decrypted manifest is removed on each way out,
    // including the throws below.
    RemoveFolder remove{check};
    const fs::path repository = folder / repositoryFolderName;
    const fs::path manifest = repository / manifestRelativePath;
    // Declared outside the try block because its hash is still needed when the source is filled
    // in.
    DWEncryptedContainerResult opened;
    try {
        requireSize(manifest, 1, 2'147'483'648LL);
        opened = DWEncryptedContainer::open(manifest, check / "manifest.sqlite", masterKey);
    } catch (const Source&) {
        throw;
    } catch (const DWEncryptedContainerError& error) {
        if (error.errorCase() == DWEncryptedContainerError::Case::authenticationFailed) throw Source(SC::decryptionFailed);
        invalid();
    } catch (const std::exception&) {
        invalid();
    }
    RestoreManifestFacts facts;
    try {
        // The connection lives inside the try block, so it is closed before the guard removes the
        // database file.
        sqlite::Connection connection = openManifestForReading(check / "manifest.sqlite");
        facts = validateRestoreManifest(connection, identity);
    } catch (const Source&) {
        throw;
    } catch (const std::exception&) {
        invalid();
    }
    std::int64_t total = 0;
    for (const auto& file : facts.files) {
        // Covers the restorable files only; containers of files set aside are not opened. One bad
        // container here refuses the whole backup.
        checkItemContainer(folder, repository, file, masterKey, std::nullopt);
        // Adds with a ceiling. Comparing against the room left avoids signed overflow: with 5 left
        // and a size of 10, the total becomes the maximum. Sizes are known not to be negative by
        // now.
        total = file.plaintextSize > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                                      : total + file.plaintextSize;
    }
    RestoreSource source;
    source.repository = identity;
    source.commitID = facts.commitID;
    source.sourceRevision = facts.sourceRevision;
    // This hash of the decrypted manifest is what extraction compares, so that it works from the
    // very manifest that was reviewed.
    source.manifestSHA256.assign(opened.plaintextSHA256.begin(), opened.plaintextSHA256.end());
    source.itemCount = facts.itemCount;
    source.directoryCount = facts.directoryCount;
    source.tagCount = facts.tagCount;
    source.linkCount = facts.linkCount;
    source.totalPlaintextBytes = total;
    source.committedAt = facts.generatedAt;
    source.files = std::move(facts.files);
    source.itemSignatures = std::move(facts.itemSignatures);
    source.unrestorableFiles = std::move(facts.unrestorableFiles);
    source.unrestorableFolders = std::move(facts.unrestorableFolders);
    return source;
}

// Expects a source from checkRestoreSource and writes the decrypted manifest and files into
// workFolder. Nothing here cleans that folder up after a failure; that is left to the caller.
ExtractedRestoreFiles extractRestoreFiles(const fs::path& folder, const RestoreSource& source, std::span<const std::uint8_t> masterKey,
                                          const std::vector<BackupManifestEntry>& entries, const fs::path& workFolder) {
    if (!(validateRestoreRepository(folder) == source.repository)) invalid();
    const fs::path repository = folder / repositoryFolderName;
    ExtractedRestoreFiles extracted;
    extracted.manifest = workFolder / "manifest.sqlite";
    const auto opened = DWEncryptedContainer::open(repository / manifestRelativePath, extracted.manifest, masterKey);
    // Must come before the deletion below, which changes the decrypted copy and with it the hash.
    if (std::vector<std::uint8_t>(opened.plaintextSHA256.begin(), opened.plaintextSHA256.end()) != source.manifestSHA256) invalid();
    {
        // The inner scope closes this reading connection before the same file is opened for
        // writing.
        sqlite::Connection connection = openManifestForReading(extracted.manifest);
        if (connection.fetchOne<std::string>("SELECT commit_id FROM manifest_metadata WHERE id = 1").value_or("") != source.commitID)
            invalid();
    }
    if (!source.unrestorableFolders.empty()) {
        // The import reads the folders from this private copy: the rows set aside leave it.
        sqlite::Connection connection(extracted.manifest, sqlite::Connection::OpenMode::readWrite);
        // One transaction makes the removals all or nothing, and the immediate kind takes the
        // write lock at the start instead of at the first delete.
        connection.inTransaction(sqlite::Connection::TransactionKind::immediate, [&](sqlite::Connection& c) {
            for (const auto& folder : source.unrestorableFolders)
                c.execute("DELETE FROM recovery_directories WHERE id = ?", folder.id);
        });
    }
    // The pointers refer to entries of source.files, which stay in place for the whole call.
    std::map<std::string, const BackupManifestEntry*> byID;
    for (const auto& file : source.files) byID[file.itemID] = &file;
    // Each requested entry must match a reviewed file by id, path and hash. Files set aside are
    // not in the map, so asking for one fails. The container is then opened with the reviewed row,
    // not the caller's copy.
    for (const auto& entry : entries) {
        const auto found = byID.find(entry.itemID);
        if (found == byID.end() || found->second->managedPath != entry.managedPath ||
            found->second->plaintextSHA256 != entry.plaintextSHA256)
            invalid();
        // A random name keeps the work folder flat and avoids clashes between files that share a
        // name; the returned map links each item id to its output.
        const fs::path output = workFolder / (platform::randomUUIDUppercase() + ".plain");
        checkItemContainer(folder, repository, *found->second, masterKey, output);
        extracted.files[entry.itemID] = output;
    }
    return extracted;
}

}  // namespace tessaril::backup
