/*
 * Drives whole backup passes from small edits to a vault. The item helpers keep a file on disk and
 * its items row in step, runPass lets the engine carry the difference into the encrypted
 * repository under the target, and the remaining helpers look into that repository or alter its
 * manifest. The engine and the manifest helpers share one key, so a resealed manifest still opens.
 * Edits reach the repository only through a later pass, so a test calls runPass between a change
 * and its assertions.
 */
#pragma once

// A real vault (temporary folder, real SQLite) with a local-folder backup target and a backup engine over
// it, plus helpers to add, change, move and trash items whose files exist on disk.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup/BackupEngine.hpp"
#include "backup/EncryptedContainer.hpp"
#include "backup/Repository.hpp"
#include "tests/backup/BackupTestSupport.hpp"
#include "tests/vault-index/IndexFixture.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril::test {

class EngineFixture : public IndexFixture {
protected:
    // The base set-up comes first because it provides the sandbox and store; the target is saved
    // before the engine is built, since the engine takes the record's id.
    void SetUp() override {
        IndexFixture::SetUp();
        target = sandbox.path() / "target";
        std::filesystem::create_directories(target);
        record = store->saveBackupTarget("target-1", target, {1, 2, 3});
        engine = std::make_unique<backup::BackupEngine>(*store, record.id, target, key, "key-1");
    }
    void TearDown() override {
        // The engine was built over the store, so it goes before the base class tears down.
        engine.reset();
        IndexFixture::TearDown();
    }

    std::string addFile(const std::string& id, const std::string& path, const std::string& bytes) {
        writeFile(store->filesURL() / path, bytes);
        const auto slash = path.rfind('/');
        // "inbox/docs/b.txt" gives "b.txt". Without a slash, npos + 1 wraps to 0 and the whole
        // path becomes the name.
        const std::string name = path.substr(slash + 1);
        write([&](sqlite::Connection& c) {
            c.execute(
                "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
                " size_bytes, imported_at, updated_at, file_modified_at) VALUES (?1, ?2, 'txt', ?3, lower(?3), 'app_import', 1,"
                " ?4, ?5, ?5, ?5)",
                id, name, path, static_cast<std::int64_t>(bytes.size()), now());
        });
        return id;
    }
    void changeFile(const std::string& id, const std::string& bytes) {
        // Time moves on first, so that updated_at is later than the one the row already has.
        advance(10);
        const auto path = value<std::string>("SELECT managed_path FROM items WHERE id = ?", id);
        writeFile(store->filesURL() / path, bytes);
        write([&](sqlite::Connection& c) {
            c.execute("UPDATE items SET content_version = content_version + 1, size_bytes = ?, updated_at = ? WHERE id = ?",
                      static_cast<std::int64_t>(bytes.size()), now(), id);
        });
    }
    // content_version stays as it is, because only the place changes. The new parent folder must
    // exist before the rename.
    void moveFile(const std::string& id, const std::string& newPath) {
        advance(10);
        const auto path = value<std::string>("SELECT managed_path FROM items WHERE id = ?", id);
        std::filesystem::create_directories((store->filesURL() / newPath).parent_path());
        std::filesystem::rename(store->filesURL() / path, store->filesURL() / newPath);
        write([&](sqlite::Connection& c) {
            c.execute("UPDATE items SET managed_path = ?1, path_key = lower(?1), updated_at = ?2 WHERE id = ?3", newPath, now(), id);
        });
    }
    void trashItem(const std::string& id) {
        advance(10);
        write([&](sqlite::Connection& c) { c.execute("UPDATE items SET trashed_at = ?1, purge_after = ?1 + 1 WHERE id = ?2", now(), id); });
    }

    // Registers the run around the engine's work and ends it on both ways out. A registration left
    // behind after a failure would make hasPendingWork throw backupRunning. beginBackupRun stays
    // outside the try, so a refused start does not end a run that someone else holds.
    BackupMetrics runPass(bool republish = false) {
        store->beginBackupRun(record.id);
        try {
            const auto metrics = engine->run(republish);
            store->endBackupRun(record.id);
            return metrics;
        } catch (...) {
            store->endBackupRun(record.id);
            throw;
        }
    }

    std::filesystem::path repository() const { return target / "tlenc"; }
    std::filesystem::path manifestFile() const { return repository() / backup::manifestRelativePath; }
    // Decrypts the manifest, runs `sql` on it and seals it again in place with the same item id, version and key.
    void editManifest(const std::string& sql) {
        // Read before sealing, which overwrites the container that holds these values.
        const auto metadata = backup::DWEncryptedContainer::readMetadata(manifestFile(), key);
        const auto plain = sandbox.path() / "edit" / "manifest.sqlite";
        std::filesystem::create_directories(plain.parent_path());
        // Clears the plaintext of an earlier edit in the same test; on the first call there is
        // nothing to remove, which is no error.
        std::filesystem::remove(plain);
        backup::DWEncryptedContainer::open(manifestFile(), plain, key);
        {
            // The inner scope closes the database before seal reads its file.
            sqlite::Connection connection(plain, sqlite::Connection::OpenMode::readWrite);
            connection.executeScript(sql);
        }
        backup::DWEncryptedContainer::seal(plain, manifestFile(), metadata.itemID, metadata.contentVersion, key);
    }

    // The plaintext of a container as the independent reference decrypts it.
    std::string referencePlaintext(const std::string& relative) {
        const auto out = sandbox.path() / "reference.out";
        const auto result = runReference({"open", backup::hexDigits(key), (repository() / relative).string(), out.string()});
        // EXPECT rather than ASSERT, which cannot be used in a function returning a value. After a
        // failure the result is empty, so output left by an earlier call is not taken for this
        // one.
        EXPECT_EQ(result.exitCode, 0) << relative << ": " << result.standardError;
        return result.exitCode == 0 ? readFile(out) : std::string();
    }
    nlohmann::json referenceManifest() {
        const auto result = runReference({"manifest", backup::hexDigits(key), (repository() / backup::manifestRelativePath).string()});
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        return nlohmann::json::parse(result.exitCode == 0 ? result.standardOutput : "{}");
    }
    std::vector<std::string> stagingEntries() {
        const auto folder = repository() / "metadata/staging";
        // A staging folder that does not exist counts as empty.
        return std::filesystem::exists(folder) ? folderEntries(folder) : std::vector<std::string>{};
    }

    backup::Bytes key = fixedKey(4);
    std::filesystem::path target;
    BackupTargetRecord record;
    std::unique_ptr<backup::BackupEngine> engine;
};

}  // namespace tessaril::test
