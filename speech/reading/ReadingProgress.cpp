/*
 * Converts the listener's heard time into the service's seconds and reports it. A segment's local
 * length is looked up first, the heard seconds are scaled by it, and the result goes into the
 * payload that is sent; the functions share no state.
 */
#include "speech/reading/ReadingProgress.hpp"

#include <algorithm>

#include "platform/Log.hpp"

namespace tessaril::speech {

double reportedPlayedSeconds(double playedSeconds, double localDuration, std::optional<double> serviceDuration) {
    // Without this, an empty segment would put zero in the divisor below.
    if (localDuration <= 0) return 0;
    const double service = serviceDuration.value_or(localDuration);
    // With 6 s heard of 12 s local and 10 s at the service, 6 * 10 / 12 reports 5 s; 15 s heard
    // gives 12.5 and is cut to 10.
    return std::min(std::max(playedSeconds, 0.0) * service / localDuration, service);
}

double localSegmentLength(const std::vector<ScheduledLength>& scheduled, const std::string& segmentId,
                          std::optional<double> playingDuration, double playedSeconds) {
    for (const auto& entry : scheduled)
        if (entry.segmentId == segmentId) return entry.duration;
    return playingDuration.value_or(playedSeconds);
}

nlohmann::json progressPayload(const std::string& segmentId, double reportedSeconds, double playbackRate,
                               const std::string& state) {
    return {{"segment_id", segmentId},
            {"segment_played_seconds", reportedSeconds},
            {"playback_speed", playbackRate},
            {"state", state},
            {"target_buffer_seconds", 180}};
}

bool sendProgress(SpeechServiceRequests& requests, const std::string& sessionId, const nlohmann::json& payload) noexcept {
    try {
        replyObject(requests.perform("session.progress", sessionId, payload, {200}));
        return true;
    } catch (const std::exception& error) {
        platform::log(platform::LogLevel::error, "PDFSpeech",
                      "progress for " + payload.value("segment_id", std::string()) + " failed: " + error.what());
        return false;
    }
}

}  // namespace tessaril::speech
