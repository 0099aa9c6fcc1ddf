/*
 * Places speech buffers and pauses on a timeline, renders them at a chosen speed, and translates
 * output frames back into timeline positions. Two clocks run side by side: feedFrame_ counts
 * timeline frames handed out, rendered_ counts output frames produced, and the eras record how one
 * maps to the other. Scheduling appends to buffers_, render consumes them, and the takeHeard
 * methods report and remove what has been played. Methods ending in Locked expect mutex_ to be
 * held by their caller. The free functions at the end shape and measure samples and keep no state.
 */
#include "speech/reading/SpeechTimeline.hpp"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tessaril::speech {
namespace {

// The least amount fed to the stretcher at a time. It keeps the loop in renderSpeechLocked moving
// even when the stretcher asks for no samples.
constexpr std::size_t feedBlock = 512;

double limitedRate(double rate) {
    // Infinity and NaN become normal speed; other values are limited, so 0.2 gives 0.5 and 5 gives
    // 3. The rate is a divisor in several places and must never be zero.
    if (!std::isfinite(rate)) return 1;
    return std::min(std::max(rate, 0.5), 3.0);
}

}  // namespace

// The list of eras must never be empty, because the position lookup starts from its front.
SpeechTimeline::SpeechTimeline() { eras_.push_back({}); }

SpeechTimeline::~SpeechTimeline() = default;

SpeechTimeline::Placement SpeechTimeline::schedule(std::string id, std::vector<float> samples, int64_t overlapFrames) {
    std::lock_guard lock(mutex_);
    Buffer buffer;
    buffer.id = std::move(id);
    int64_t overlap = 0;
    // Capping the overlap at the previous buffer's length keeps start frames in ascending order,
    // which feedLocked relies on. A pause has no samples, so speech after it never overlaps what
    // came before.
    if (overlapFrames > 0 && !buffers_.empty())
        overlap = std::min(overlapFrames, static_cast<int64_t>(buffers_.back().samples.size()));
    // With the end at 1000 and an overlap of 200, the buffer starts at 800. If the feed already
    // stands at 900 it starts there, so that none of its samples is skipped.
    buffer.startFrame = std::max(scheduledEnd_ - overlap, feedFrame_);
    const auto frames = static_cast<int64_t>(samples.size());
    buffer.samples = std::move(samples);
    // A short buffer lying wholly inside the overlap must not pull the end back: 100 frames placed
    // at 800 leave it at 1000.
    scheduledEnd_ = std::max(scheduledEnd_, buffer.startFrame + frames);
    const Placement placed{buffer.startFrame, buffer.startFrame + frames};
    buffers_.push_back(std::move(buffer));
    return placed;
}

// Rate, volume and the stretcher object survive. Output frames count from zero again, so played
// positions passed in later must do so too.
void SpeechTimeline::clear() {
    std::lock_guard lock(mutex_);
    buffers_.clear();
    feedFrame_ = 0;
    scheduledEnd_ = 0;
    rendered_ = 0;
    eras_.assign(1, Era{});
    stretcherPrimed_ = false;
    dropOutput_ = 0;
    cue_.clear();
    cueStart_ = 0;
    speechHeldUntil_ = 0;
    speechEndsHold_ = 0;
    heldLead_ = 0;
}

// The cue replaces any earlier one and starts at the next rendered frame. Unlike schedule, this
// returns output frames, not timeline frames.
SpeechTimeline::Placement SpeechTimeline::playCue(std::vector<float> samples, int64_t speechAfterFrames) {
    std::lock_guard lock(mutex_);
    const auto frames = static_cast<int64_t>(samples.size());
    cue_ = std::move(samples);
    cueStart_ = rendered_;
    // When the speech is already held, its position has not moved, so the standing era and the
    // lead from before are kept.
    const bool held = speechHeldUntil_ > rendered_;
    const double at = static_cast<double>(timelineAtLocked(rendered_));
    speechEndsHold_ = rendered_ + std::clamp<int64_t>(speechAfterFrames, 0, frames);
    if (!held) {
        // A running stretcher has been fed ahead of what is heard. When all it holds is silence, it starts
        // afresh after the hold, so the speech scheduled meanwhile sounds exactly on time; otherwise the hold
        // ends that much earlier.
        heldLead_ = 0;
        if (stretcherPrimed_ && at >= static_cast<double>(scheduledEnd_))
            stretcherPrimed_ = false;
        else if (stretcherPrimed_)
            heldLead_ = std::max(static_cast<double>(feedFrame_) - at, 0.0);
        // The heard position stands still while the speech is held: an era that does not move.
        if (!eras_.empty() && eras_.back().output == rendered_) eras_.pop_back();
        eras_.push_back({rendered_, at, 0});
    }
    // The lead is in timeline frames and is divided by the rate to get output frames: 3000 frames
    // at 1.5 end the hold 2000 frames early. If nothing is left of the hold, the speech is
    // released at once.
    speechHeldUntil_ = speechEndsHold_ - static_cast<int64_t>(heldLead_ / rate_);
    if (speechHeldUntil_ <= rendered_) releaseSpeechLocked();
    return {cueStart_, cueStart_ + frames};
}

void SpeechTimeline::releaseSpeechLocked() {
    speechHeldUntil_ = rendered_;
    // Unstretched, the output stands where the feed does (the silence fed ahead is passed over).
    const double at = stretcherPrimed_ ? eras_.back().timeline : static_cast<double>(feedFrame_);
    // Two eras never start at the same output frame; the newer replaces the older. The position is
    // read above, before the old era goes.
    if (eras_.back().output == rendered_) eras_.pop_back();
    // If the rate is not 1 and no stretcher runs, the next speech render starts one and replaces
    // this era, since rendered_ has not moved.
    eras_.push_back({rendered_, at, stretcherPrimed_ ? rate_ : 1.0});
}

void SpeechTimeline::setRate(double rate) {
    std::lock_guard lock(mutex_);
    rate = limitedRate(rate);
    if (rate == rate_) return;
    rate_ = rate;
    // A running stretcher keeps running (also at 1.0×): what it holds would otherwise be lost. A bypassed
    // timeline starts the stretcher at the next render.
    if (stretcherPrimed_) {
        // The time ratio is the length of the output relative to the input, hence the inverse:
        // double speed gives 0.5.
        stretcher_->setTimeRatio(1.0 / rate_);
        // Held speech takes up the new rate when it sounds again.
        if (speechHeldUntil_ <= rendered_) beginEraLocked(rate_);
    }
}

double SpeechTimeline::rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

void SpeechTimeline::setVolume(double volume) {
    std::lock_guard lock(mutex_);
    // A value that is not finite leaves the volume as it was.
    volume_ = std::isfinite(volume) ? static_cast<float>(std::clamp(volume, 0.0, 1.0)) : volume_;
}

void SpeechTimeline::beginEraLocked(double rate) {
    // The position is taken under the old era, so the mapping has no jump where the rate changes.
    const double at = static_cast<double>(timelineAtLocked(rendered_));
    if (!eras_.empty() && eras_.back().output == rendered_) eras_.pop_back();
    eras_.push_back({rendered_, at, rate});
    // Old eras are only needed for positions the output may still report: keep a handful.
    if (eras_.size() > 16) eras_.erase(eras_.begin(), eras_.end() - 16);
}

// Starts the stretcher at the feed position. The object is created once and reset afterwards; the
// pitch scale of 1.0 keeps the voice at its pitch.
void SpeechTimeline::resetStretcherLocked() {
    using RB = RubberBand::RubberBandStretcher;
    if (!stretcher_) {
        stretcher_ = std::make_unique<RB>(speechSampleRate, 1,
                                          RB::OptionProcessRealTime | RB::OptionEngineFaster | RB::OptionWindowStandard,
                                          1.0 / rate_, 1.0);
    } else {
        stretcher_->reset();
        stretcher_->setTimeRatio(1.0 / rate_);
    }
    // Primed with silence that is not on the timeline; the matching start delay is dropped from the output.
    const std::size_t pad = stretcher_->getPreferredStartPad();
    if (pad > 0) {
        std::vector<float> zeros(pad, 0.0f);
        const float* channels[] = {zeros.data()};
        stretcher_->process(channels, pad, false);
    }
    dropOutput_ = stretcher_->getStartDelay();
    stretcherPrimed_ = true;
    // Once the start delay is dropped, the first frame heard is the one at the feed position, so
    // the new era begins there.
    const double at = static_cast<double>(feedFrame_);
    if (!eras_.empty() && eras_.back().output == rendered_) eras_.pop_back();
    eras_.push_back({rendered_, at, rate_});
}

std::size_t SpeechTimeline::feedLocked(float* into, std::size_t frames) {
    // Each buffer sounds at its own place on the timeline; where two overlap they are mixed.
    std::fill(into, into + frames, 0.0f);
    const int64_t from = feedFrame_;
    const int64_t to = feedFrame_ + static_cast<int64_t>(frames);
    int64_t reached = from;
    for (auto& buffer : buffers_) {
        // Buffers are in order of their start, so no later one can reach into this block.
        if (buffer.startFrame >= to) break;
        const int64_t end = buffer.startFrame + static_cast<int64_t>(buffer.samples.size());
        const int64_t first = std::max(from, buffer.startFrame);
        const int64_t last = std::min(to, end);
        // Skips pauses, which have no samples, and buffers that were fully fed earlier.
        if (first >= last) continue;
        const float* source = buffer.samples.data() + (first - buffer.startFrame);
        float* target = into + (first - from);
        for (int64_t i = 0; i < last - first; ++i) target[i] += source[i];
        // An absolute count, not a sum. For a buffer starting at 100, a feed of frames 0 to 512
        // sets it to 412, and the next 512 frames set it to 924.
        buffer.consumed = static_cast<std::size_t>(last - buffer.startFrame);
        reached = std::max(reached, last);
    }
    // Moves by the full block even where nothing is scheduled, so silence also takes up timeline
    // and later buffers start after it.
    feedFrame_ = to;
    return static_cast<std::size_t>(reached - from);
}

// Cuts the block wherever a hold or a pause begins or ends. With a pause 300 output frames ahead,
// a block of 1024 gets 300 frames of speech and then silence. The cue and the pause noise are
// added afterwards, and the volume applies to the sum.
void SpeechTimeline::render(float* out, std::size_t frames) {
    std::lock_guard lock(mutex_);
    const int64_t first = rendered_;
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t left = frames - done;
        if (rendered_ < speechHeldUntil_) {
            // Held speech: neither the feed nor the stretcher moves, so the speech goes on where it stood.
            const auto held = static_cast<std::size_t>(std::min<int64_t>(speechHeldUntil_ - rendered_, static_cast<int64_t>(left)));
            std::fill(out + done, out + done + held, 0.0f);
            rendered_ += static_cast<int64_t>(held);
            done += held;
            if (rendered_ == speechHeldUntil_) releaseSpeechLocked();
            continue;
        }
        std::size_t run = left;
        // The speech sounds up to the next pause, which then holds it.
        if (Buffer* pause = nextPauseLocked()) {
            const int64_t until = outputFramesUntilLocked(pause->startFrame);
            if (until <= 0) {
                // Sets the pause's holdStart, so the next pass looks for a later one. Even a pause
                // of zero length therefore lets the loop go on.
                beginPauseLocked(*pause);
                continue;
            }
            run = static_cast<std::size_t>(std::min<int64_t>(until, static_cast<int64_t>(left)));
        }
        renderSpeechLocked(out + done, run);
        done += run;
    }
    const int64_t last = first + static_cast<int64_t>(frames);
    // The cue sounds over the speech at its own speed.
    const auto cueEnd = cueStart_ + static_cast<int64_t>(cue_.size());
    // The part of the cue that falls inside this block, in output frames; when there is none, the
    // loop below does not run.
    const int64_t from = std::max(first, cueStart_);
    const int64_t to = std::min(last, cueEnd);
    for (int64_t i = from; i < to; ++i) out[i - first] += cue_[static_cast<std::size_t>(i - cueStart_)];
    // So does the noise of a pause.
    for (const auto& buffer : buffers_) {
        if (!buffer.pause || !buffer.holdStart || buffer.noise.empty()) continue;
        const int64_t start = *buffer.holdStart;
        const int64_t a = std::max(first, start);
        const int64_t b = std::min(last, start + static_cast<int64_t>(buffer.noise.size()));
        for (int64_t i = a; i < b; ++i) out[i - first] += buffer.noise[static_cast<std::size_t>(i - start)];
    }
    if (volume_ != 1.0f)
        for (std::size_t i = 0; i < frames; ++i) out[i] *= volume_;
}

SpeechTimeline::Buffer* SpeechTimeline::nextPauseLocked() {
    // A set holdStart marks a pause that has begun or is already over.
    for (auto& buffer : buffers_)
        if (buffer.pause && !buffer.holdStart) return &buffer;
    return nullptr;
}

int64_t SpeechTimeline::outputFramesUntilLocked(int64_t timelineFrame) const {
    // Unstretched, or before a stretcher starts at the feed position, the output moves at the rate from the feed.
    double at = static_cast<double>(feedFrame_);
    double rate = rate_;
    if (stretcherPrimed_) {
        const Era& era = eras_.back();
        at = era.timeline + era.rate * static_cast<double>(rendered_ - era.output);
        rate = era.rate;
    }
    const double ahead = static_cast<double>(timelineFrame) - at;
    if (ahead <= 0 || rate <= 0) return 0;
    // Rounded up so that the speech before the pause is not cut short: 1000 timeline frames at 1.5
    // take 667 output frames.
    return static_cast<int64_t>(std::ceil(ahead / rate));
}

void SpeechTimeline::beginPauseLocked(Buffer& pause) {
    pause.holdStart = rendered_;
    // The heard position stands still at the pause while it lasts; the speech goes on afterwards at the rate
    // of that moment.
    const double at = static_cast<double>(std::max(timelineAtLocked(rendered_), std::min(pause.startFrame, feedFrame_)));
    if (!eras_.empty() && eras_.back().output == rendered_) eras_.pop_back();
    eras_.push_back({rendered_, at, 0});
    // The length is in output frames, so a pause lasts equally long at every speed.
    speechHeldUntil_ = rendered_ + pause.holdFrames;
    if (speechHeldUntil_ <= rendered_) releaseSpeechLocked();
}

void SpeechTimeline::renderSpeechLocked(float* out, std::size_t frames) {
    // Started only when a rate other than 1 is first rendered. Once running, it also stays in use
    // at 1.0.
    if (!stretcherPrimed_ && rate_ != 1.0) resetStretcherLocked();
    if (!stretcherPrimed_) {
        feedLocked(out, frames);
    } else {
        std::size_t produced = 0;
        while (produced < frames) {
            int available = stretcher_->available();
            if (available > 0 && dropOutput_ > 0) {
                // The first output only reflects the priming silence and is thrown away before
                // anything reaches the caller.
                const std::size_t drop = std::min<std::size_t>(dropOutput_, available);
                scratch_.resize(std::max(scratch_.size(), drop));
                float* channels[] = {scratch_.data()};
                stretcher_->retrieve(channels, drop);
                dropOutput_ -= drop;
                continue;
            }
            if (available > 0) {
                const std::size_t take = std::min<std::size_t>(frames - produced, available);
                float* channels[] = {out + produced};
                stretcher_->retrieve(channels, take);
                produced += take;
                continue;
            }
            const std::size_t need = std::max<std::size_t>(stretcher_->getSamplesRequired(), feedBlock);
            scratch_.resize(std::max(scratch_.size(), need));
            // When no speech is scheduled this delivers silence, so the stretcher still gets input
            // and the loop can finish.
            feedLocked(scratch_.data(), need);
            const float* channels[] = {scratch_.data()};
            stretcher_->process(channels, need, false);
        }
    }
    // Advanced only at the end, because starting the stretcher above records rendered_ as the
    // first frame of this run.
    rendered_ += static_cast<int64_t>(frames);
}

int64_t SpeechTimeline::renderedFrames() const {
    std::lock_guard lock(mutex_);
    return rendered_;
}

// Uses the last era that begins at or before the output frame. An era of output 48000, timeline
// 48000 and rate 1.5 maps output 50000 to 51000. Frames older than the first era kept give that
// era's start, and no result goes past the feed.
int64_t SpeechTimeline::timelineAtLocked(int64_t output) const {
    const Era* era = &eras_.front();
    for (const auto& e : eras_)
        if (e.output <= output) era = &e;
    const double at = era->timeline + era->rate * static_cast<double>(std::max<int64_t>(output - era->output, 0));
    return std::min(static_cast<int64_t>(at), feedFrame_);
}

int64_t SpeechTimeline::timelineFrameAt(int64_t playedOutputFrames) const {
    std::lock_guard lock(mutex_);
    // A played count beyond what was rendered is cut back, as no mapping exists for it yet.
    return timelineAtLocked(std::min(playedOutputFrames, rendered_));
}

std::vector<std::string> SpeechTimeline::takeHeardBuffers(int64_t heardTimelineFrame) {
    std::lock_guard lock(mutex_);
    return takeHeardLocked(heardTimelineFrame, std::nullopt);
}

std::vector<std::string> SpeechTimeline::takeHeard(int64_t playedOutputFrames) {
    std::lock_guard lock(mutex_);
    return takeHeardLocked(timelineAtLocked(std::min(playedOutputFrames, rendered_)), playedOutputFrames);
}

// Stops at the first entry not yet heard, so ids come out in order, and the reported flag lets
// each entry appear only once. The timeline stands still during a pause, so its end has to be
// judged by output frames.
std::vector<std::string> SpeechTimeline::takeHeardLocked(int64_t heardTimelineFrame, std::optional<int64_t> playedOutputFrames) {
    std::vector<std::string> heard;
    for (auto& buffer : buffers_) {
        if (buffer.pause) {
            if (!buffer.holdStart) break;
            const int64_t over = *buffer.holdStart + buffer.holdFrames;
            // The second alternative covers both remaining tests: without a played count, the
            // pause must be fully rendered and the heard position must have reached it.
            if (playedOutputFrames ? *playedOutputFrames < over : rendered_ < over || heardTimelineFrame < buffer.startFrame)
                break;
        } else if (buffer.startFrame + static_cast<int64_t>(buffer.samples.size()) > heardTimelineFrame) {
            break;
        }
        if (!buffer.reported) {
            buffer.reported = true;
            heard.push_back(buffer.id);
        }
    }
    // A caller may pass a position ahead of the feed, so a reported buffer stays until its samples
    // are used up. A pause has none and meets that test at once.
    while (!buffers_.empty() && buffers_.front().reported && buffers_.front().consumed == buffers_.front().samples.size())
        buffers_.pop_front();
    return heard;
}

SpeechTimeline::Placement SpeechTimeline::schedulePause(std::string id, std::size_t frames, std::vector<float> noise) {
    std::lock_guard lock(mutex_);
    Buffer pause;
    pause.id = std::move(id);
    pause.pause = true;
    // A pause takes up no timeline length: it starts and ends at the same frame, and speech
    // scheduled next can start there too.
    pause.startFrame = std::max(scheduledEnd_, feedFrame_);
    pause.holdFrames = static_cast<int64_t>(frames);
    if (noise.size() > frames) noise.resize(frames);
    pause.noise = std::move(noise);
    scheduledEnd_ = pause.startFrame;
    const Placement placed{pause.startFrame, pause.startFrame};
    buffers_.push_back(std::move(pause));
    return placed;
}

// Gives zero for an unknown id, for a pause that has not begun, and again once takeHeard has
// removed it.
int64_t SpeechTimeline::pauseFramesHeard(const std::string& id, int64_t playedOutputFrames) const {
    std::lock_guard lock(mutex_);
    for (const auto& buffer : buffers_) {
        if (!buffer.pause || buffer.id != id) continue;
        if (!buffer.holdStart) return 0;
        return std::clamp<int64_t>(playedOutputFrames - *buffer.holdStart, 0, buffer.holdFrames);
    }
    return 0;
}

int64_t SpeechTimeline::queuedFrames() const {
    std::lock_guard lock(mutex_);
    int64_t queued = 0;
    // Counts frames not yet fed: overlapping parts count in both buffers, pauses add nothing, and
    // audio waiting inside the stretcher is left out.
    for (const auto& buffer : buffers_) queued += static_cast<int64_t>(buffer.samples.size() - buffer.consumed);
    return queued;
}

// MARK: Shaping

std::size_t fadeEdgeFrames(std::size_t frames, int sampleRate) {
    const auto edge = static_cast<std::size_t>(std::floor(0.025 * sampleRate));
    // Half the length at most, so that the two ramps never overlap: 1000 frames at 24000 Hz give
    // 500 instead of 600. Fewer than 2 gives none, because the ramps divide by n - 1.
    const std::size_t n = std::min(edge, frames / 2);
    return n < 2 ? 0 : n;
}

void applyEdgeFades(std::vector<float>& samples, bool fadeIn, bool fadeOut, int sampleRate) {
    if (!fadeIn && !fadeOut) return;
    const std::size_t n = fadeEdgeFrames(samples.size(), sampleRate);
    if (n == 0) return;
    const std::size_t frames = samples.size();
    for (std::size_t j = 0; j < n; ++j) {
        // A raised cosine from 0 to 1; with n = 5 the gains are about 0, 0.15, 0.5, 0.85 and 1.
        // The fade-out mirrors it, so the very last sample becomes 0.
        const double g = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(j) / static_cast<double>(n - 1));
        if (fadeIn) samples[j] = static_cast<float>(samples[j] * g);
        if (fadeOut) samples[frames - 1 - j] = static_cast<float>(samples[frames - 1 - j] * g);
    }
}

void mixNoiseBedAtEdges(std::vector<float>& samples, const std::vector<float>& bed, std::size_t& cursor, bool atStart,
                        bool atEnd, int sampleRate) {
    const std::size_t n = fadeEdgeFrames(samples.size(), sampleRate);
    if (n == 0 || bed.empty()) return;
    const std::size_t count = bed.size();
    const std::size_t frames = samples.size();
    // The same curve as in applyEdgeFades. The bed gets the complement, so it fills in exactly as
    // much as the speech gives up.
    const auto gain = [n](std::size_t j) {
        return 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(j) / static_cast<double>(n - 1));
    };
    if (atStart) {
        for (std::size_t i = 0; i < n; ++i)
            samples[i] = static_cast<float>(samples[i] + (1 - gain(i)) * bed[(cursor + i) % count]);
        // The cursor carries on between calls, so the bed continues where it stopped and wraps at
        // its end: 900 plus 600 in a bed of 1000 gives 500.
        cursor = (cursor + n) % count;
    }
    if (atEnd) {
        for (std::size_t i = 0; i < n; ++i)
            samples[frames - n + i] = static_cast<float>(samples[frames - n + i] + gain(i) * bed[(cursor + i) % count]);
        cursor = (cursor + n) % count;
    }
}

std::vector<float> noiseBedLoop(const std::vector<float>& bed, std::size_t& cursor, std::size_t frames) {
    if (bed.empty()) return {};
    // A request for no frames still gives one; only an empty bed gives an empty result.
    frames = std::max<std::size_t>(frames, 1);
    std::vector<float> out(frames);
    const std::size_t count = bed.size();
    for (std::size_t i = 0; i < frames; ++i) out[i] = bed[(cursor + i) % count];
    cursor = (cursor + frames) % count;
    return out;
}

std::vector<float> levelEnvelope(const std::vector<float>& samples, int sampleRate) {
    if (samples.empty()) return {};
    // One level for each fortieth of a second, 600 samples at 24000 Hz; levelAt relies on the same
    // figure. The lower limit keeps the step from being zero.
    auto window = static_cast<std::size_t>(std::floor(static_cast<double>(sampleRate) / 40.0));
    if (window < 2) window = 1;
    std::vector<float> rms;
    rms.reserve(samples.size() / window + 1);
    for (std::size_t start = 0; start < samples.size(); start += window) {
        const std::size_t end = std::min(start + window, samples.size());
        float sum = 0;
        for (std::size_t i = start; i < end; ++i) sum += samples[i] * samples[i];
        rms.push_back(std::sqrt(sum / static_cast<float>(end - start)));
    }
    auto sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    // The level at nine tenths of the sorted list serves as full scale, so a few loud peaks do not
    // flatten the rest; they are clamped to 1.
    const float reference = sorted[std::min(sorted.size() * 9 / 10, sorted.size() - 1)];
    // The minimum keeps near silence from being blown up to full scale. With a reference of 0.2
    // the floor is 0.012 and the span 0.188, so a level of 0.106 comes out as 0.5.
    const float ceiling = std::max(reference, 0.001f);
    const float floor = 0.06f * ceiling;
    const float span = std::max(ceiling - floor, 0.001f);
    for (auto& level : rms) level = std::clamp((level - floor) / span, 0.0f, 1.0f);
    return rms;
}

double levelAt(const std::vector<float>& levels, double seconds) {
    if (levels.empty()) return 0;
    const double x = std::max(0.0, seconds * 40);
    const std::size_t last = levels.size() - 1;
    // Times at or past the last level give that level, which also keeps i + 1 inside the list
    // below.
    if (!(x < static_cast<double>(last))) return levels[last];
    const auto i = static_cast<std::size_t>(x);
    const double f = x - static_cast<double>(i);
    return (1 - f) * levels[i] + f * levels[i + 1];
}

// Offsets count bytes of the text. In "One.\n\nTwo." a transition at 4 marks a segment starting at
// 6, since only line breaks lie between; a segment ending at 4 matches a transition at 6.
TransitionEdges transitionEdges(const std::string& text, const std::vector<int64_t>& transitionOffsets, int64_t start,
                                int64_t end) {
    TransitionEdges edges;
    if (transitionOffsets.empty()) return edges;
    const auto size = static_cast<int64_t>(text.size());
    const auto blank = [&](int64_t from, int64_t to) {
        for (int64_t i = from; i < to; ++i) {
            const char c = text[static_cast<std::size_t>(i)];
            if (c != '\t' && c != '\n' && c != '\r' && c != ' ') return false;
        }
        return true;
    };
    for (const int64_t offset : transitionOffsets) {
        // The range tests come first because blank indexes the text without checking.
        if (0 <= offset && offset <= start && start <= size && blank(offset, start)) edges.startsAtTransition = true;
        if (0 <= end && end <= offset && offset <= size && blank(end, offset)) edges.endsAtTransition = true;
    }
    return edges;
}

bool hasEnoughBufferedAudio(bool isMarkdown, const std::vector<double>& durations, double rate) {
    double sum = 0;
    for (const double duration : durations)
        if (duration > 0 && std::isfinite(duration)) sum += duration;
    // Outside Markdown two buffers are enough whatever their length, and the 55 seconds are
    // counted without regard to speed.
    if (!isMarkdown) return durations.size() >= 2 || sum >= 55;
    const double r = !std::isfinite(rate) ? 1.0 : rate < 0.5 ? 0.5 : std::min(rate, 3.0);
    // For Markdown the listening time counts: 90 seconds of audio are enough at 1.5 but last only
    // 45 at double speed.
    return sum / r >= 60;
}

}  // namespace tessaril::speech
