#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vault/backup/BackupRecords.hpp"
#include "vault/files/BrowserRecords.hpp"
#include "vault/organisation/OrganisationRecords.hpp"

// The named in-memory orderings of the vault store. Each is a strict "comes before" relation, used with a
// stable sort (elements that neither precede the other keep their input order).
namespace tessaril::orderings {

bool urlsByFileName(const std::filesystem::path& a, const std::filesystem::path& b);
bool urlsByNewestModification(const std::filesystem::path& a, const std::filesystem::path& b);
bool urlsByPath(const std::filesystem::path& a, const std::filesystem::path& b);
bool pathsByLocalizedOrder(const std::string& a, const std::string& b);
bool pathsByLengthThenText(const std::string& a, const std::string& b);
bool manualEntriesByAddedAt(const ManualBrowserEntry& a, const ManualBrowserEntry& b);
bool manualEntriesByNewestAdded(const ManualBrowserEntry& a, const ManualBrowserEntry& b);
bool manualEntriesByOrder(const ManualBrowserEntry& a, const ManualBrowserEntry& b);
bool manifestEntriesByPath(const BackupManifestEntry& a, const BackupManifestEntry& b);

// A folder id and its managed path.
struct FolderIDAndPath {
    std::string id;
    std::string path;
};
bool foldersByDepth(const FolderIDAndPath& a, const FolderIDAndPath& b);
// Non-empty "/"-separated parts.
std::size_t componentCount(const std::string& path);

struct ScannedFolder {
    std::filesystem::path url;
    std::string managedPath;
    std::optional<std::string> marker;
};
// Needs the map from folder id to its recorded managed path.
bool scannedFoldersKeptFirst(const ScannedFolder& a, const ScannedFolder& b,
                             const std::map<std::string, std::string>& recordedPathByID);

using SemanticCandidate = SemanticLinkCandidate;  // the score is the item similarity
bool semanticCandidatesByScore(const SemanticCandidate& a, const SemanticCandidate& b);
bool existingEntriesForManualOrder(const ExistingEntry& a, const ExistingEntry& b);
bool browserFolderNameOrder(const std::string& a, const std::string& b, const FileBrowserQuery& query);

}  // namespace tessaril::orderings
