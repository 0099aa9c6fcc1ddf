#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/reading/SpeechServiceRequests.hpp"

// Telling the speech service how far the listener is, so it generates ahead and evicts what was heard.
// The service counts a segment in its own audio seconds; the heard time of the local audio (which pause
// shaping may have lengthened) is scaled to that length before it is reported.
namespace tessaril::speech {

// Heard seconds in the service's measure: 0 for a segment without local length, else the heard share of the
// local length applied to the service's length (the local length when the service's is unknown), capped.
double reportedPlayedSeconds(double playedSeconds, double localDuration, std::optional<double> serviceDuration);

// The local length a report scales by: the first scheduled segment with that id (`scheduled` holds id and
// length in play order), else the playing segment's when one plays (whichever segment that is), else the
// heard time itself (a segment neither scheduled nor playing).
struct ScheduledLength {
    std::string segmentId;
    double duration = 0;
};
double localSegmentLength(const std::vector<ScheduledLength>& scheduled, const std::string& segmentId,
                          std::optional<double> playingDuration, double playedSeconds);

// The "session.progress" payload ("playing" or "paused").
nlohmann::json progressPayload(const std::string& segmentId, double reportedSeconds, double playbackRate,
                               const std::string& state);

// Sends a report and ignores its outcome apart from a log line; false when it was refused or failed.
bool sendProgress(SpeechServiceRequests& requests, const std::string& sessionId, const nlohmann::json& payload) noexcept;

}  // namespace tessaril::speech
