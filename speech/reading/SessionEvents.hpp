#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/reading/MarkdownSpeechSnapshot.hpp"
#include "speech/reading/ReadingCueInput.hpp"
#include "speech/reading/SpeechServiceRequests.hpp"

// Following a reading session: the service's generation events, the segments they announce placed in the
// body text, and the segments' audio decoded for the player (24 kHz mono).
namespace tessaril::speech {

struct ServiceEvent {
    uint64_t id = 0;
    std::string name;
    nlohmann::json data = nlohmann::json::object();
    bool terminal = false;
};

// One event of a poll's body; nothing for a body that is JSON but not an object. Unreadable JSON throws.
std::optional<ServiceEvent> parseServiceEvent(const std::string& body, bool terminal, uint64_t previousId);

// What a "segment.ready" event announces (nothing when a required member is missing or mistyped).
struct ReadySegment {
    std::string id;
    int64_t startLine = 0, endLine = 0;
    int64_t startOffset = 0, endOffset = 0;  // UTF-8 offsets into the spoken input
    double audioSeconds = 0;
    double recommendedSpeed = 1;
    double generationSeconds = 0, rtf = 0;  // the service's own measures, for the log
};
std::optional<ReadySegment> parseSegmentReady(const nlohmann::json& data);

// A fetched segment as the player queues it.
struct AudioSegment {
    std::string id;
    std::string data;  // WAV bytes
    int64_t startLine = 0, endLine = 0;
    int64_t startOffset = 0, endOffset = 0;  // UTF-8 offsets into the body text
    double duration = 0;
    ReadingAudioRole role = ReadingAudioRole::body;
    double recommendedSpeed = 1;  // the fastest speed the service keeps up with, as it reported
    double serviceSeconds = 0;    // the service's own length of the segment ("audio_seconds")
};

// The role and body-relative offsets of a ready segment, with its lines corrected against the note's own
// spoken text. Throws ReaderError "read.image.boundaryUnsupported" when a pause boundary falls inside it.
AudioSegment placeSegment(const ReadySegment& ready, const std::optional<ReadingCueInput>& cueInput,
                          const MarkdownSpeechSnapshot* note);

// Decoded speech audio: 24 kHz mono samples.
struct SpeechAudio {
    std::vector<float> samples;
    double seconds() const { return static_cast<double>(samples.size()) / 24000.0; }
};
// Reads a segment's WAV (16-bit integer or 32-bit float PCM). Throws ReaderError: another rate or channel count
// than the player's 24 kHz mono ("TTS 音频格式与播放器不匹配。"), or unreadable ("无法解码 TTS 音频段。").
SpeechAudio decodeSpeechWAV(const std::string& wav);

// What following a session produced.
struct FollowedSession {
    std::vector<AudioSegment> segments;
    bool completed = false;  // generation finished (completion or terminal event)
    bool failed = false;     // the service reported a failed session or task
    nlohmann::json failure;  // the failure's data
};

// Follows a session's events from `afterId`, fetching each ready segment's audio, until the session ends
// (a terminal or completion event: the service ends a session once its last segment has been played) or,
// with `untilGenerated`, until the last segment has been generated. `onSegment` sees every segment as it
// arrives and `onGenerated` the end of generation (the following goes on to the session's end); either
// returning false stops following (the reading was stopped). `onRecommendedSpeed` hears each ready segment's
// recommended playback speed before its audio is fetched. The audio is handed on as fetched, unchecked. A stop
// requested on `stop` ends the wait for the service at once. Throws ReaderError for a request failure or a
// boundary inside a segment, ServiceRequestCancelled once stopped.
FollowedSession followSession(SpeechServiceRequests& requests, const std::string& sessionId, uint64_t afterId,
                              const std::optional<ReadingCueInput>& cueInput, const MarkdownSpeechSnapshot* note,
                              const std::function<bool(const AudioSegment&)>& onSegment = {},
                              bool untilGenerated = false, const std::function<bool()>& onGenerated = {},
                              const std::function<void(double)>& onRecommendedSpeed = {}, std::stop_token stop = {});

}  // namespace tessaril::speech
