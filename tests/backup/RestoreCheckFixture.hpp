#pragma once

// EngineFixture with what restore tests need: the full check's issue ids, a whole restore into another
// vault, and the sorted item ids of manifest entries.

#include <algorithm>
#include <set>

#include "backup/Diagnostics.hpp"
#include "backup/RestoreSource.hpp"
#include "tests/backup/EngineFixture.hpp"

namespace tessaril::test {

class RestoreCheckFixture : public EngineFixture {
protected:
    std::vector<std::string> fullCheckIssues() {
        const auto vaultID = nlohmann::json::parse(readFile(store->metadataURL() / "vault.json"))["vaultID"].get<std::string>();
        const auto report = backup::runBackupDiagnostics(target, vaultID, "key-1", key, store->metadataURL(),
                                                         store->fetchBackupManifestEntries(record.id),
                                                         backup::BackupDiagnosticMode::full, nullptr);
        std::vector<std::string> ids;
        for (const auto& issue : report.issues) ids.push_back(issue.id());
        return ids;
    }
    // Plans, extracts and applies the whole source into a new vault; the number of imported items.
    std::int64_t restoreInto(VaultStore& other, const backup::RestoreSource& source) {
        const auto plan = other.planRecoveryImport(source.files, source.itemSignatures);
        EXPECT_TRUE(plan.conflicts.empty());
        std::set<std::string> reviewed;
        for (const auto& entry : plan.newFiles) reviewed.insert(entry.itemID);
        const auto work = backup::makePrivateWorkFolder(other.metadataURL(), "dw-recovery-");
        const auto extracted = backup::extractRestoreFiles(target, source, key, plan.newFiles, work);
        const auto imported =
            other.applyRecoveryImport(source.files, source.itemSignatures, reviewed, extracted.manifest, extracted.files);
        std::filesystem::remove_all(work);
        return imported;
    }
    static std::vector<std::string> itemIDs(const std::vector<BackupManifestEntry>& entries) {
        std::vector<std::string> ids;
        for (const auto& entry : entries) ids.push_back(entry.itemID);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

}  // namespace tessaril::test
