#pragma once

#include <optional>
#include <string>

namespace tessaril::models {

// One row of the vault's `dependency_artifacts` table: which model and revision of an artifact is
// installed where, with which install-manifest fingerprint.
struct DependencyArtifactRecord {
    std::string artifactID;
    std::string modelID;
    std::string revision;
    std::optional<std::string> installedDirectoryPath;
    std::optional<std::string> manifestFingerprint;

    bool operator==(const DependencyArtifactRecord&) const = default;
};

// The vault operations the download centre needs: fetch one record by artifact id and save (insert or
// replace) one record. The vault store implements it; both calls throw on database errors.
class DependencyArtifactRecorder {
public:
    virtual ~DependencyArtifactRecorder() = default;
    virtual std::optional<DependencyArtifactRecord> fetchDependencyArtifact(const std::string& artifactID) = 0;
    virtual void saveDependencyArtifact(const DependencyArtifactRecord& record) = 0;
};

}  // namespace tessaril::models
