#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace RubberBand {
class RubberBandStretcher;
}

// The reading's audio timeline: speech buffers (24 kHz mono floats) laid end to end and rendered through a
// time stretcher that keeps the pitch (bypassed at 1.0×), at the reading volume. The audio output pulls
// rendered samples from any thread; the reader schedules buffers, reads the heard position and collects the
// buffers heard to their end on its own thread. Every member is safe to call from both.
//
// Positions are timeline frames: the frames fed to the stretcher. When the player runs out of speech it
// feeds silence, which takes timeline frames too, so a buffer scheduled after an underrun starts where the
// feed stands and not where the previous buffer ended.
namespace tessaril::speech {

inline constexpr int speechSampleRate = 24'000;

class SpeechTimeline {
public:
    struct Placement {
        int64_t startFrame = 0;
        int64_t endFrame = 0;  // exclusive
    };

    SpeechTimeline();
    ~SpeechTimeline();
    SpeechTimeline(const SpeechTimeline&) = delete;
    SpeechTimeline& operator=(const SpeechTimeline&) = delete;

    // Appends a buffer at the end of what is scheduled (or at the feed position when that is later). With an
    // overlap it starts that many frames before the end of the last buffer (at most that buffer's length, never
    // before the feed position), and the two sound together there.
    Placement schedule(std::string id, std::vector<float> samples, int64_t overlapFrames = 0);
    // Drops every buffer and restarts the timeline at frame 0 (the next reading, or scheduling anew).
    void clear();

    // Cue music: mixed into the output as it is, at its own speed whatever the reading speed, from the next
    // output frame rendered on (replacing any cue still sounding). Its placement is in output frames. Speech
    // stays silent and its timeline stands still until the output has reached `speechAfterFrames` frames of
    // the music (its length when that is more), so a phrase can begin under the music's end.
    Placement playCue(std::vector<float> samples, int64_t speechAfterFrames);
    // A pause after the speech scheduled so far: once the output has reached its end, the speech stands still
    // for `frames` output frames while `noise` (cut to that length; silence without it) is mixed in as it is,
    // like cue music, at its own speed whatever the reading speed. A change of speed during the pause changes
    // neither its length nor its sound. Speech scheduled after it is heard once it is over. The placement is
    // the pause's point on the timeline (start and end alike).
    Placement schedulePause(std::string id, std::size_t frames, std::vector<float> noise);
    // Output frames of pause `id` heard after `playedOutputFrames` output frames have been played: 0 until it
    // begins (or once it has been taken as heard), its length once it is over.
    int64_t pauseFramesHeard(const std::string& id, int64_t playedOutputFrames) const;
    // The speed, limited to 0.5…3.0; 1.0 bypasses the stretcher.
    void setRate(double rate);
    double rate() const;
    // The reading volume, 0…1.
    void setVolume(double volume);

    // Fills `frames` output samples. Output beyond the scheduled speech is silence.
    void render(float* out, std::size_t frames);
    // Output frames rendered since the last clear.
    int64_t renderedFrames() const;
    // The timeline frame heard after `playedOutputFrames` output frames have been played.
    int64_t timelineFrameAt(int64_t playedOutputFrames) const;
    // Ids of the buffers whose last frame has been heard, oldest first; each id is returned once. A pause counts
    // once it has been rendered to its end and the timeline frame has reached it.
    std::vector<std::string> takeHeardBuffers(int64_t heardTimelineFrame);
    // The same after `playedOutputFrames` output frames have been played; a pause counts once it has been
    // heard to its end.
    std::vector<std::string> takeHeard(int64_t playedOutputFrames);
    // Frames of scheduled speech not yet fed to the stretcher.
    int64_t queuedFrames() const;

private:
    struct Buffer {
        std::string id;
        std::vector<float> samples;
        int64_t startFrame = 0;
        std::size_t consumed = 0;
        bool reported = false;
        // A pause holds the speech for `holdFrames` output frames from `holdStart` (set once the output
        // reached it) while `noise` sounds.
        bool pause = false;
        int64_t holdFrames = 0;
        std::optional<int64_t> holdStart;
        std::vector<float> noise;
    };
    // A stretch of output at one rate: output frame `output` was timeline frame `timeline`.
    struct Era {
        int64_t output = 0;
        double timeline = 0;
        double rate = 1;  // timeline frames per output frame; 0 while the feed was silence at 1.0×
    };

    void resetStretcherLocked();
    void renderSpeechLocked(float* out, std::size_t frames);
    void releaseSpeechLocked();
    std::size_t feedLocked(float* into, std::size_t frames);
    void beginEraLocked(double rate);
    int64_t timelineAtLocked(int64_t output) const;
    Buffer* nextPauseLocked();
    int64_t outputFramesUntilLocked(int64_t timelineFrame) const;
    void beginPauseLocked(Buffer& pause);
    std::vector<std::string> takeHeardLocked(int64_t heardTimelineFrame, std::optional<int64_t> playedOutputFrames);

    mutable std::mutex mutex_;
    std::unique_ptr<RubberBand::RubberBandStretcher> stretcher_;
    bool stretcherPrimed_ = false;
    std::size_t dropOutput_ = 0;  // start delay of a reset stretcher, dropped from its output
    std::deque<Buffer> buffers_;
    int64_t feedFrame_ = 0;       // timeline frames fed so far
    int64_t scheduledEnd_ = 0;    // end of the last scheduled buffer
    int64_t rendered_ = 0;
    std::vector<Era> eras_;
    double rate_ = 1;
    float volume_ = 1;
    std::vector<float> scratch_;
    std::vector<float> cue_;
    int64_t cueStart_ = 0;          // output frame of the cue's first sample
    int64_t speechHeldUntil_ = 0;   // output frame from which speech sounds again
    int64_t speechEndsHold_ = 0;    // where the held speech is to be heard from
    double heldLead_ = 0;           // timeline frames a stretcher holding speech was fed ahead of the ear
};

// The edge of a faded segment: 25 ms at 24 kHz, at most half the buffer; none below 2 frames.
std::size_t fadeEdgeFrames(std::size_t frames, int sampleRate = speechSampleRate);
// Raised-cosine fades at the start and/or the end of a buffer, so the first and last samples become 0.
void applyEdgeFades(std::vector<float>& samples, bool fadeIn, bool fadeOut, int sampleRate = speechSampleRate);
// Background noise under faded edges: the bed (read as a loop from `cursor`) fades out while the speech fades
// in, and fades in while it fades out; the cursor moves on by one edge for each edge mixed.
void mixNoiseBedAtEdges(std::vector<float>& samples, const std::vector<float>& bed, std::size_t& cursor, bool atStart,
                        bool atEnd, int sampleRate = speechSampleRate);
// `frames` samples of the bed read as a loop from `cursor` (at least one), the cursor moved on past them; empty
// without a bed.
std::vector<float> noiseBedLoop(const std::vector<float>& bed, std::size_t& cursor, std::size_t frames);
// Forty levels a second (0…1) for the highlight's glow, relative to the 90th-percentile window.
std::vector<float> levelEnvelope(const std::vector<float>& samples, int sampleRate = speechSampleRate);
// The glow's level `seconds` into a segment with these forty-a-second levels, interpolated between the two levels
// around it; before the start the first level, past the end the last one, and 0 without levels.
double levelAt(const std::vector<float>& levels, double seconds);
// Whether a segment [start, end) of the spoken text begins at a transition and whether it ends at one,
// white space (tab, line feed, carriage return, space) allowed between.
struct TransitionEdges {
    bool startsAtTransition = false;
    bool endsAtTransition = false;
};
TransitionEdges transitionEdges(const std::string& text, const std::vector<int64_t>& transitionOffsets, int64_t start,
                                int64_t end);

// Whether enough body audio waits for playback to start: a note needs a minute of it at the playback rate (the
// rate clamped to 0.5…3, 1 when not finite); a PDF two segments, or 55 s. Durations that are not positive and
// finite add nothing.
bool hasEnoughBufferedAudio(bool isMarkdown, const std::vector<double>& durations, double rate);

}  // namespace tessaril::speech
