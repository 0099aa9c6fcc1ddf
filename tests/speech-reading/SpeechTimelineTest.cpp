// The reading's audio timeline: gapless joins, pitch kept at other speeds, the heard position and the buffers
// heard to their end, and the shaping of segments (edge fades, level envelope, transition edges).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "speech/reading/SpeechTimeline.hpp"

namespace tessaril::speech {
namespace {

std::vector<float> tone(double seconds, double hertz = 440, double startPhase = 0, float amplitude = 0.5f) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * speechSampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = amplitude * static_cast<float>(std::sin(startPhase + 2 * std::numbers::pi * hertz * i / speechSampleRate));
    return samples;
}

std::vector<float> renderAll(SpeechTimeline& timeline, double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * speechSampleRate));
    for (std::size_t at = 0; at < out.size(); at += 480) timeline.render(out.data() + at, std::min<std::size_t>(480, out.size() - at));
    return out;
}

// Frames from the first to the last sample louder than the threshold, and the zero-crossing rate in between.
struct Audible {
    std::size_t first = 0, last = 0;
    double hertz = 0;
};
Audible measure(const std::vector<float>& out, float threshold = 0.05f) {
    Audible a;
    bool found = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::fabs(out[i]) < threshold) continue;
        if (!found) a.first = i;
        found = true;
        a.last = i;
    }
    int crossings = 0;
    for (std::size_t i = a.first + 1; i <= a.last; ++i)
        if ((out[i - 1] < 0) != (out[i] < 0)) ++crossings;
    a.hertz = crossings / 2.0 / (static_cast<double>(a.last - a.first) / speechSampleRate);
    return a;
}

TEST(SpeechTimeline, AtOneTimeBuffersJoinWithoutAGap) {
    SpeechTimeline timeline;
    // Three pieces of one continuous tone, cut at odd places.
    const auto whole = tone(0.5);
    const std::vector<std::size_t> cuts{0, 3001, 7777, whole.size()};
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const auto placed = timeline.schedule("s" + std::to_string(i), {whole.begin() + cuts[i], whole.begin() + cuts[i + 1]});
        EXPECT_EQ(placed.startFrame, static_cast<int64_t>(cuts[i]));
        EXPECT_EQ(placed.endFrame, static_cast<int64_t>(cuts[i + 1]));
    }
    const auto out = renderAll(timeline, 0.6);
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(out[i], whole[i]) << i;
    for (std::size_t i = whole.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

// A buffer scheduled with an overlap begins that far before the end of the one before and sounds with it; an
// overlap longer than that buffer starts with it, and one scheduled after the feed has passed starts where the
// feed stands.
TEST(SpeechTimeline, AnOverlappingBufferSoundsWithTheEndOfThePreviousOne) {
    struct Case {
        const char* what;
        int64_t overlap;
        int64_t expectedStart;
    };
    for (const Case& c : {Case{"a part", 300, 700}, Case{"longer than the first", 5000, 0}, Case{"none", 0, 1000}}) {
        SCOPED_TRACE(c.what);
        SpeechTimeline timeline;
        timeline.schedule("music", std::vector<float>(1000, 0.5f));
        const auto placed = timeline.schedule("phrase", std::vector<float>(600, 0.25f), c.overlap);
        EXPECT_EQ(placed.startFrame, c.expectedStart);
        EXPECT_EQ(placed.endFrame, c.expectedStart + 600);
        const auto out = renderAll(timeline, 0.1);
        for (int64_t i = 0; i < 2000; ++i) {
            const float music = i < 1000 ? 0.5f : 0.0f;
            const float phrase = i >= c.expectedStart && i < c.expectedStart + 600 ? 0.25f : 0.0f;
            ASSERT_FLOAT_EQ(out[static_cast<std::size_t>(i)], music + phrase) << i;
        }
        // Both are reported heard once their own last frame has been heard, in order.
        EXPECT_EQ(timeline.takeHeardBuffers(std::max<int64_t>(1000, c.expectedStart + 600)),
                  (std::vector<std::string>{"music", "phrase"}));
    }
    SpeechTimeline late;
    late.schedule("music", std::vector<float>(1000, 0.5f));
    std::vector<float> out(1500);
    late.render(out.data(), out.size());
    EXPECT_EQ(late.schedule("phrase", std::vector<float>(10, 0.25f), 300).startFrame, 1500);
}

// Cue music sounds as it was recorded at every speed, also when the speed changes under it; the speech
// scheduled meanwhile waits, its heard position standing still, and begins where the music has that many
// frames left, at the reading speed.
TEST(SpeechTimeline, CueMusicKeepsItsOwnSpeedAndHoldsTheSpeechUntilItsEnd) {
    struct Case {
        double rateBefore, rateDuring;
    };
    const std::size_t speechAfter = 24'000 - 8'400;
    for (const Case c : {Case{1.0, 1.0}, Case{1.0, 2.0}, Case{1.5, 0.5}, Case{2.0, 2.0}}) {
        SCOPED_TRACE(testing::Message() << c.rateBefore << " then " << c.rateDuring);
        SpeechTimeline timeline;
        timeline.setRate(c.rateBefore);
        // Some speech heard before, so that a running stretcher is held too.
        timeline.schedule("before", tone(0.2, 660, 0, 0.3));
        std::vector<float> lead(24'000);
        timeline.render(lead.data(), lead.size());
        EXPECT_EQ(timeline.takeHeardBuffers(timeline.timelineFrameAt(24'000)), std::vector<std::string>{"before"});
        const int64_t standing = timeline.timelineFrameAt(24'000);

        const auto music = tone(1.0, 220, 0, 0.3);
        const auto placed = timeline.playCue(music, static_cast<int64_t>(speechAfter));
        EXPECT_EQ(placed.startFrame, 24'000);
        EXPECT_EQ(placed.endFrame, 48'000);
        timeline.schedule("phrase", tone(0.5, 880, 0, 0.3));
        std::vector<float> out(static_cast<std::size_t>(2.5 * speechSampleRate));
        timeline.render(out.data(), 4'800);
        timeline.setRate(c.rateDuring);
        for (std::size_t at = 4'800; at < out.size(); at += 480) timeline.render(out.data() + at, 480);

        for (std::size_t i = 0; i < speechAfter; ++i) ASSERT_EQ(out[i], music[i]) << i;
        EXPECT_EQ(timeline.timelineFrameAt(24'000 + static_cast<int64_t>(speechAfter) / 2), standing);
        std::vector<float> speech(out);
        for (std::size_t i = 0; i < music.size(); ++i) speech[i] -= music[i];
        const auto audible = measure(speech);
        EXPECT_NEAR(static_cast<double>(audible.first), static_cast<double>(speechAfter), 480);
        EXPECT_NEAR(static_cast<double>(audible.last - audible.first) / speechSampleRate, 0.5 / c.rateDuring, 0.08);
        // Heard in full once the music and the held speech have sounded.
        EXPECT_EQ(timeline.takeHeardBuffers(timeline.timelineFrameAt(24'000 + static_cast<int64_t>(out.size()))),
                  std::vector<std::string>{"phrase"});
    }
}

// A note's pause between two stretches of speech: its noise comes out sample for sample at every speed, and it
// lasts its frames of output also when the speed changes during it; the heard position stands still meanwhile,
// the speech after it follows at the new speed, and the pause counts as heard once it has been heard out.
TEST(SpeechTimeline, APauseKeepsItsNoiseAndLengthAtEverySpeed) {
    struct Case {
        double rateBefore, rateDuring;
    };
    constexpr std::size_t pauseFrames = 12'000;
    std::vector<float> noise(pauseFrames);
    uint32_t state = 12345;
    for (auto& x : noise) {
        state = state * 1664525u + 1013904223u;
        x = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.04f;
    }
    for (const Case c : {Case{1.0, 1.0}, Case{1.0, 2.0}, Case{2.0, 2.0}, Case{1.5, 0.5}, Case{2.0, 1.0}}) {
        SCOPED_TRACE(testing::Message() << c.rateBefore << " then " << c.rateDuring);
        SpeechTimeline timeline;
        timeline.setRate(c.rateBefore);
        timeline.schedule("before", tone(0.3, 660, 0, 0.3));
        const auto placed = timeline.schedulePause("pause", pauseFrames, noise);
        EXPECT_EQ(placed.startFrame, static_cast<int64_t>(0.3 * speechSampleRate));
        timeline.schedule("after", tone(0.5, 880, 0, 0.3));
        std::vector<float> out(static_cast<std::size_t>(3.0 * speechSampleRate));
        bool changed = false;
        for (std::size_t at = 0; at < out.size(); at += 480) {
            timeline.render(out.data() + at, 480);
            if (!changed && timeline.pauseFramesHeard("pause", static_cast<int64_t>(at + 480)) > 2'400) {
                timeline.setRate(c.rateDuring);
                changed = true;
            }
        }
        ASSERT_TRUE(changed);
        // The pause is where the output holds the noise as it was made.
        std::size_t start = out.size();
        for (std::size_t p = 0; p + pauseFrames <= out.size() && start == out.size(); ++p)
            if (out[p] == noise[0] && std::equal(noise.begin(), noise.end(), out.begin() + static_cast<std::ptrdiff_t>(p))) start = p;
        ASSERT_LT(start, out.size()) << "the noise was not heard as made";
        EXPECT_NEAR(static_cast<double>(start), 0.3 / c.rateBefore * speechSampleRate, 480);
        const auto pauseAt = static_cast<int64_t>(start);
        EXPECT_EQ(timeline.pauseFramesHeard("pause", pauseAt + 6'000), 6'000);
        EXPECT_EQ(timeline.timelineFrameAt(pauseAt + 100), timeline.timelineFrameAt(pauseAt + 11'000));
        // The speech after it begins once the pause is over, at the new speed.
        std::vector<float> rest(out.begin() + static_cast<std::ptrdiff_t>(start + pauseFrames), out.end());
        const auto audible = measure(rest);
        EXPECT_LT(audible.first, 1'200u);
        EXPECT_NEAR(static_cast<double>(audible.last - audible.first) / speechSampleRate, 0.5 / c.rateDuring, 0.08);
        EXPECT_EQ(timeline.takeHeard(pauseAt), std::vector<std::string>{"before"});
        EXPECT_TRUE(timeline.takeHeard(pauseAt + static_cast<int64_t>(pauseFrames) - 1).empty());
        EXPECT_EQ(timeline.takeHeard(pauseAt + static_cast<int64_t>(pauseFrames)), std::vector<std::string>{"pause"});
        EXPECT_EQ(timeline.takeHeard(static_cast<int64_t>(out.size())), std::vector<std::string>{"after"});
    }
}

TEST(SpeechTimeline, OtherSpeedsKeepThePitchAndScaleTheLength) {
    struct Case {
        double rate;
        double seconds;  // of the output
    };
    for (const Case c : {Case{2.0, 1.0}, Case{0.5, 4.0}, Case{1.5, 2.0 / 1.5}}) {
        SCOPED_TRACE(c.rate);
        SpeechTimeline timeline;
        timeline.setRate(c.rate);
        // Two buffers of one tone: the join must not show as a gap at any speed.
        const auto whole = tone(2.0);
        timeline.schedule("a", {whole.begin(), whole.begin() + 20'011});
        timeline.schedule("b", {whole.begin() + 20'011, whole.end()});
        const auto out = renderAll(timeline, c.seconds + 1.0);
        const auto audible = measure(out);
        const double length = static_cast<double>(audible.last - audible.first) / speechSampleRate;
        EXPECT_NEAR(length, c.seconds, 0.08);
        EXPECT_NEAR(audible.hertz, 440, 8);
        // No quiet stretch inside the tone (its level is 0.35): no 10 ms window drops below 0.1.
        for (std::size_t at = audible.first + 2400; at + 240 < audible.last - 2400; at += 240) {
            double sum = 0;
            for (std::size_t i = at; i < at + 240; ++i) sum += out[i] * out[i];
            ASSERT_GT(std::sqrt(sum / 240), 0.1) << "at " << at;
        }
    }
}

TEST(SpeechTimeline, HeardBuffersAreReportedOnceInOrder) {
    SpeechTimeline timeline;
    timeline.schedule("first", tone(0.1));   // 2400 frames
    timeline.schedule("second", tone(0.1));  // to 4800
    std::vector<float> out(6000);
    timeline.render(out.data(), out.size());
    EXPECT_TRUE(timeline.takeHeardBuffers(timeline.timelineFrameAt(2399)).empty());
    EXPECT_EQ(timeline.takeHeardBuffers(timeline.timelineFrameAt(2400)), std::vector<std::string>{"first"});
    EXPECT_TRUE(timeline.takeHeardBuffers(timeline.timelineFrameAt(2400)).empty());
    EXPECT_EQ(timeline.takeHeardBuffers(timeline.timelineFrameAt(6000)), std::vector<std::string>{"second"});
    // After running dry the next buffer starts where the feed stands, and is heard from there.
    const auto placed = timeline.schedule("third", tone(0.05));
    EXPECT_EQ(placed.startFrame, 6000);
    EXPECT_EQ(placed.endFrame, 7200);
    timeline.render(out.data(), 1200);
    EXPECT_EQ(timeline.takeHeardBuffers(timeline.timelineFrameAt(7200)), std::vector<std::string>{"third"});
    timeline.clear();
    EXPECT_EQ(timeline.schedule("again", tone(0.01)).startFrame, 0);
}

TEST(SpeechTimeline, TheHeardPositionFollowsTheSpeed) {
    SpeechTimeline timeline;
    timeline.setRate(2.0);
    timeline.schedule("long", tone(3.0));
    std::vector<float> out(24'000);
    timeline.render(out.data(), out.size());
    // One second of output at 2× is two seconds of the timeline.
    EXPECT_NEAR(static_cast<double>(timeline.timelineFrameAt(24'000)), 48'000, 10);
    EXPECT_NEAR(static_cast<double>(timeline.timelineFrameAt(12'000)), 24'000, 10);
    EXPECT_TRUE(timeline.takeHeardBuffers(timeline.timelineFrameAt(24'000)).empty());
}

TEST(SpeechTimeline, VolumeScalesTheOutput) {
    SpeechTimeline timeline;
    timeline.setVolume(0.25);
    timeline.schedule("a", tone(0.01));
    std::vector<float> out(240);
    timeline.render(out.data(), out.size());
    const auto in = tone(0.01);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], in[i] * 0.25f);
}

TEST(SegmentShaping, EdgeFadesUseHalfTheBufferAtMost) {
    struct Case {
        std::size_t frames;
        std::size_t edge;
    };
    for (const Case c : {Case{24'000, 600}, Case{100, 50}, Case{4, 2}, Case{3, 0}}) {
        SCOPED_TRACE(c.frames);
        EXPECT_EQ(fadeEdgeFrames(c.frames), c.edge);
        std::vector<float> samples(c.frames, 1.0f);
        applyEdgeFades(samples, true, true);
        if (c.edge == 0) {
            EXPECT_EQ(samples, std::vector<float>(c.frames, 1.0f));
            continue;
        }
        EXPECT_EQ(samples.front(), 0.0f);
        EXPECT_EQ(samples.back(), 0.0f);
        EXPECT_NEAR(samples[c.edge - 1], 1.0f, 1e-6);
        if (c.frames > 2 * c.edge) {
            EXPECT_EQ(samples[c.edge], 1.0f);
        }
    }
    std::vector<float> onlyIn(1000, 1.0f);
    applyEdgeFades(onlyIn, true, false);
    EXPECT_EQ(onlyIn.front(), 0.0f);
    EXPECT_EQ(onlyIn.back(), 1.0f);
}

TEST(SegmentShaping, TheNoiseBedFillsFadedEdgesAndGapsAsALoop) {
    // A bed of 1000 distinct values, so every sample shows which bed sample went where.
    std::vector<float> bed(1000);
    for (std::size_t i = 0; i < bed.size(); ++i) bed[i] = 0.001f * static_cast<float>(i + 1);
    struct Case {
        const char* name;
        bool atStart, atEnd;
        std::size_t cursor;
        std::size_t cursorAfter;
    };
    for (const Case c : {Case{"both edges", true, true, 0, 1200 % 1000}, Case{"start, wrapping", true, false, 700, 300},
                         Case{"end only", false, true, 10, 610}, Case{"neither", false, false, 5, 5}}) {
        SCOPED_TRACE(c.name);
        std::vector<float> speech(24'000, 0.0f);
        std::size_t cursor = c.cursor;
        mixNoiseBedAtEdges(speech, bed, cursor, c.atStart, c.atEnd);
        EXPECT_EQ(cursor, c.cursorAfter);
        // The speech is silent here, so the edges hold the weighted bed: full at the outer sample, none inside.
        const std::size_t n = 600;
        if (c.atStart) {
            EXPECT_FLOAT_EQ(speech[0], bed[c.cursor]);
            EXPECT_FLOAT_EQ(speech[1], static_cast<float>(bed[(c.cursor + 1) % 1000] * (0.5 + 0.5 * std::cos(M_PI / 599))));
            EXPECT_NEAR(speech[n - 1], 0.0f, 1e-9);
        } else {
            EXPECT_EQ(speech[0], 0.0f);
        }
        if (c.atEnd) {
            const std::size_t from = c.atStart ? (c.cursor + n) % 1000 : c.cursor;
            EXPECT_FLOAT_EQ(speech.back(), bed[(from + n - 1) % 1000]);
            EXPECT_NEAR(speech[speech.size() - n], 0.0f, 1e-9);
        } else {
            EXPECT_EQ(speech.back(), 0.0f);
        }
        EXPECT_EQ(speech[n], 0.0f);
        EXPECT_EQ(speech[speech.size() - n - 1], 0.0f);
    }
    // Speech under the bed is kept: the bed is added, not mixed in place of it.
    std::vector<float> speech(24'000, 0.5f);
    std::size_t cursor = 0;
    mixNoiseBedAtEdges(speech, bed, cursor, true, false);
    EXPECT_FLOAT_EQ(speech[0], 0.5f + bed[0]);
    EXPECT_FLOAT_EQ(speech[599], 0.5f);
    EXPECT_FLOAT_EQ(speech[1], static_cast<float>(0.5 + bed[1] * (0.5 + 0.5 * std::cos(M_PI / 599))));
    // Too short to fade, or no bed: nothing changes and the cursor stays.
    std::vector<float> tiny(3, 0.25f);
    cursor = 42;
    mixNoiseBedAtEdges(tiny, bed, cursor, true, true);
    EXPECT_EQ(tiny, std::vector<float>(3, 0.25f));
    EXPECT_EQ(cursor, 42u);
    mixNoiseBedAtEdges(speech, {}, cursor, true, true);
    EXPECT_EQ(cursor, 42u);

    // A gap reads the bed on from the cursor, round the loop.
    cursor = 990;
    const auto gap = noiseBedLoop(bed, cursor, 2'500);
    ASSERT_EQ(gap.size(), 2'500u);
    EXPECT_EQ(gap[0], bed[990]);
    EXPECT_EQ(gap[10], bed[0]);
    EXPECT_EQ(gap[2'499], bed[(990 + 2'499) % 1000]);
    EXPECT_EQ(cursor, (990 + 2'500) % 1000u);
    EXPECT_EQ(noiseBedLoop(bed, cursor, 0).size(), 1u);
    EXPECT_TRUE(noiseBedLoop({}, cursor, 100).empty());
}

TEST(SegmentShaping, LevelEnvelopeHasFortyLevelsASecond) {
    const auto constant = levelEnvelope(std::vector<float>(24'000, 0.3f));
    EXPECT_EQ(constant.size(), 40u);
    for (const float level : constant) EXPECT_FLOAT_EQ(level, 1.0f);
    const auto silent = levelEnvelope(std::vector<float>(24'100, 0.0f));
    EXPECT_EQ(silent.size(), 41u);
    for (const float level : silent) EXPECT_EQ(level, 0.0f);
    // A quiet first half under a loud second half: low levels first, full ones after.
    std::vector<float> mixed(24'000, 0.01f);
    std::fill(mixed.begin() + 12'000, mixed.end(), 0.5f);
    const auto levels = levelEnvelope(mixed);
    EXPECT_EQ(levels.front(), 0.0f);
    EXPECT_FLOAT_EQ(levels.back(), 1.0f);
    EXPECT_TRUE(levelEnvelope({}).empty());
}

// The glow follows the envelope between its levels, holds the first before the segment and the last once the
// position has run past the envelope (a segment a little longer than its levels), and is dark without levels.
TEST(SegmentShaping, TheGlowLevelFollowsTheEnvelopeAndHoldsItsEnds) {
    const std::vector<float> levels{0.2f, 0.6f, 1.0f, 0.4f};
    struct Case {
        double seconds;
        double level;
    };
    const Case cases[] = {
        {-1.0, 0.2},          // before the start
        {0.0, 0.2},           // the first level
        {0.5 / 40, 0.4},      // halfway between the first two
        {1.75 / 40, 0.9},     // three quarters of the way from 0.6 to 1.0
        {3.0 / 40, 0.4},      // the last level
        {3.5 / 40, 0.4},      // past the end: still the last level
        {10.0, 0.4},          // far past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_NEAR(levelAt(levels, c.seconds), c.level, 1e-6);
    }
    EXPECT_NEAR(levelAt({0.7f}, 2.0), 0.7, 1e-6);
    EXPECT_EQ(levelAt({}, 0.5), 0.0);
}

TEST(SegmentShaping, TransitionEdgesAllowWhiteSpaceBetween) {
    const std::string text = "First part.\n \tSecond part.";
    const std::vector<int64_t> transitions{11};
    struct Case {
        int64_t start, end;
        bool starts, ends;
    };
    for (const Case c : {Case{11, 26, true, false}, Case{14, 26, true, false}, Case{0, 11, false, true},
                         Case{0, 9, false, false}, Case{15, 26, false, false}}) {
        SCOPED_TRACE(c.start);
        const auto edges = transitionEdges(text, transitions, c.start, c.end);
        EXPECT_EQ(edges.startsAtTransition, c.starts);
        EXPECT_EQ(edges.endsAtTransition, c.ends);
    }
    EXPECT_FALSE(transitionEdges(text, {}, 11, 26).startsAtTransition);
}

TEST(BufferedAudio, ANoteWaitsForAMinuteAtThePlaybackRateAndAPDFForTwoSegmentsOr55Seconds) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        bool note;
        std::vector<double> durations;
        double rate;
        bool enough;
    };
    const Case cases[] = {
        {"note, a minute at 1.0", true, {30, 30}, 1.0, true},
        {"note, 70 s at 1.2 is about 58 s", true, {70}, 1.2, false},
        {"note, 59 s in many segments", true, {20, 20, 19}, 1.0, false},
        {"note, slow rate counts as 0.5", true, {30}, 0.1, true},
        {"note, fast rate stops at 3", true, {180}, 5.0, true},
        {"note, rate not finite counts as 1", true, {60}, nan, true},
        {"note, bad durations add nothing", true, {nan, inf, -5, 59}, 1.0, false},
        {"pdf, two short segments", false, {1, 1}, 1.0, true},
        {"pdf, two segments even when one is bad", false, {nan, 1}, 1.0, true},
        {"pdf, one segment of 55 s", false, {55}, 1.0, true},
        {"pdf, one segment of 54 s", false, {54}, 2.0, false},
        {"nothing pending", false, {}, 1.0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(hasEnoughBufferedAudio(c.note, c.durations, c.rate), c.enough) << c.name;
}

}  // namespace
}  // namespace tessaril::speech
