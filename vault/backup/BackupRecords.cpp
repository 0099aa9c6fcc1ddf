/*
 * Maps backup enum values to the text kept in the database and back, holds the item signature's
 * column list, and makes the first sorting of a restore. The sorting works on lists alone and
 * touches neither disk nor database, so it fills just the new files and conflicts of a plan.
 */
#include "vault/backup/BackupRecords.hpp"

#include <map>

#include "vault/files/ManagedPaths.hpp"

namespace tessaril {

std::string rawValue(BackupTargetType) { return "local_folder"; }

std::string rawValue(BackupTargetStatus status) {
    switch (status) {
    case BackupTargetStatus::ready: return "ready";
    case BackupTargetStatus::inaccessible: return "inaccessible";
    case BackupTargetStatus::identityMismatch: return "identity_mismatch";
    case BackupTargetStatus::error: return "error";
    }
    return "error";
}

// Unknown text gives nullopt, not error, so the caller can tell a stored "error" from a value it
// does not recognise.
std::optional<BackupTargetStatus> backupTargetStatus(const std::string& raw) {
    if (raw == "ready") return BackupTargetStatus::ready;
    if (raw == "inaccessible") return BackupTargetStatus::inaccessible;
    if (raw == "identity_mismatch") return BackupTargetStatus::identityMismatch;
    if (raw == "error") return BackupTargetStatus::error;
    return std::nullopt;
}

const std::string& itemSignatureColumnList() {
    static const std::string list =
        "id, item_kind, resource_kind, name, file_extension, uti, mime_type, size_bytes, managed_path, path_key, "
        "original_path, placement_kind, discovery_source, content_version, file_created_at, file_modified_at, "
        "imported_at, updated_at, meaning, meaning_updated_at, favorite, captured_at, pixel_width, pixel_height";
    return list;
}

namespace BackupRestorePreflight {

Plan makePlan(const std::vector<BackupManifestEntry>& files, const std::vector<LocalItem>& localItems) {
    std::map<std::string, const LocalItem*> byID;
    std::map<std::string, const LocalItem*> byPath;
    for (const auto& item : localItems) {
        byID.emplace(item.id, &item);
        // emplace keeps the first item for a repeated key. Trashed items stay findable by ID but
        // do not occupy their path.
        if (!item.isTrashed) byPath.emplace(pathKey(item.managedPath), &item);
    }
    Plan plan;
    for (const auto& file : files) {
        // The ID is tested first, so an entry whose ID and path both match local items yields one
        // sameItemID conflict, not two conflicts.
        if (const auto found = byID.find(file.itemID); found != byID.end()) {
            plan.conflicts.push_back({ConflictKind::sameItemID, file, *found->second});
        } else if (const auto occupied = byPath.find(pathKey(file.managedPath)); occupied != byPath.end()) {
            plan.conflicts.push_back({ConflictKind::occupiedPath, file, *occupied->second});
        } else {
            plan.newFiles.push_back(file);
        }
    }
    return plan;
}

}  // namespace BackupRestorePreflight

}  // namespace tessaril
