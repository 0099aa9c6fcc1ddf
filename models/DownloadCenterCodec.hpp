#pragma once

#include "models/DownloadCenter.hpp"

#include <optional>
#include <string>
#include <vector>

// The download centre's stored forms. Dates are seconds since 2001-01-01T00:00:00Z as numbers.
//   download-center-v1.json: {"artifacts":[snapshot, ...]} compact; optional fields only when present.
//   download-center.log: one compact {"artifactID","message"?,"status","timestamp"} object per line.
namespace tessaril::models {

std::string encodePersistedState(const std::vector<DownloadArtifactSnapshot>& snapshots);
// Throws std::runtime_error when the text or any snapshot does not decode.
std::vector<DownloadArtifactSnapshot> decodePersistedState(const std::string& text);

std::string encodeLogEntry(TimePoint timestamp, const std::string& artifactID, DownloadArtifactStatus status,
                           const std::optional<std::string>& message);
// The timestamp of a log line that decodes as a whole entry; none otherwise.
std::optional<TimePoint> decodeLogTimestamp(const std::string& line);

double referenceSeconds(TimePoint time);
TimePoint fromReferenceSeconds(double seconds);

}  // namespace tessaril::models
