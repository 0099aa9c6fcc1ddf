// Following a reading session: events, segment placement, WAV decoding, and a whole reading of the real
// service in mock mode with start and end phrases.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cstring>
#include <stdexcept>
#include <filesystem>

#include "localization/L10n.hpp"
#include "speech/reading/ReadingProgress.hpp"
#include "speech/reading/SessionEvents.hpp"
#include "platform/Log.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StandardErrorCapture.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::speech {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Expected messages go through the same localization as the errors under test, so the comparisons
// hold in whatever language the tests run.
std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// A PCM WAV of `frames` frames: 16-bit integers (format 1) or 32-bit floats (format 3).
std::string wav(uint32_t rate, uint16_t channels, uint16_t format, uint32_t frames) {
    const uint16_t bits = format == 3 ? 32 : 16;
    // Size of the sample data in bytes: 2400 mono frames of 16 bits give 2400 * 1 * 16 / 8 = 4800.
    const uint32_t dataSize = frames * channels * bits / 8;
    std::string out = "RIFF";
    // WAV numbers are little-endian, so the lowest byte goes first: 24000 (0x5DC0) is written as
    // C0 5D 00 00.
    auto u32 = [&out](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff)); };
    auto u16 = [&out](uint16_t v) { out.push_back(char(v & 0xff)); out.push_back(char(v >> 8)); };
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36, plus the samples.
    u32(36 + dataSize);
    out += "WAVEfmt ";
    // Length of the format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 bytes.
    u32(16);
    u16(format);
    u16(channels);
    u32(rate);
    // Bytes per second, then bytes per frame: 48000 and 2 for 24 kHz mono with 16-bit samples.
    u32(rate * channels * bits / 8);
    u16(channels * bits / 8);
    // This field lands at byte 34 of the file, which the 8-bit case below overwrites.
    u16(bits);
    out += "data";
    u32(dataSize);
    for (uint32_t i = 0; i < frames * channels; ++i) {
        if (format == 3) {
            // 0.5 has an exact binary form, so the decoded sample can be compared without rounding
            // trouble.
            const float v = 0.5f;
            char b[4];
            std::memcpy(b, &v, 4);
            out.append(b, 4);
        } else {
            // Full scale for 16-bit samples is 32768, so -16384 decodes to -0.5. The sign differs
            // from the float samples, which shows that signed integers are read as such.
            u16(static_cast<uint16_t>(int16_t(-16384)));
        }
    }
    return out;
}

TEST(SpeechAudioDecoding, OnlyTwentyFourKilohertzMonoPlays) {
    const auto pcm = decodeSpeechWAV(wav(24000, 1, 1, 2400));
    ASSERT_EQ(pcm.samples.size(), 2400u);
    EXPECT_FLOAT_EQ(pcm.samples[0], -0.5f);
    EXPECT_DOUBLE_EQ(pcm.seconds(), 0.1);
    const auto floats = decodeSpeechWAV(wav(24000, 1, 3, 10));
    EXPECT_FLOAT_EQ(floats.samples[9], 0.5f);

    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    std::string truncated = wav(24000, 1, 1, 100);
    // The header takes 44 bytes and promises 200 bytes of samples; cutting the file to 60 leaves
    // 16 of them.
    truncated.resize(60);
    // Two failures are told apart. A readable WAV of another rate, channel count or sample width
    // does not match the player, while bytes that are no WAV, or that end before the promised
    // data, cannot be decoded. The 8-bit case changes just the low byte of the sample width, from
    // 16 to 8.
    const std::vector<Case> cases{
        {"48 kHz", wav(48000, 1, 1, 100), "TTS 音频格式与播放器不匹配。"},
        {"stereo", wav(24000, 2, 1, 100), "TTS 音频格式与播放器不匹配。"},
        {"not a WAV", "hello there, not audio", "无法解码 TTS 音频段。"},
        {"data longer than the file", truncated, "无法解码 TTS 音频段。"},
        {"8-bit", [] { auto w = wav(24000, 1, 1, 10); w[34] = 8; return w; }(), "TTS 音频格式与播放器不匹配。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decodeSpeechWAV(c.bytes);
            // FAIL returns from the test function, so the cases after a wrongly accepted one are
            // not run.
            FAIL() << "must be refused";
        } catch (const ReaderError& error) {
            EXPECT_EQ(error.message(), text(c.message));
        }
    }
}

TEST(ReadingProgress, HeardTimeIsScaledToTheServiceLength) {
    struct Case {
        double played, local;
        std::optional<double> service;
        double reported;
    };
    // The heard time is held between 0 and the local length, then scaled by service length over
    // local length: 6 of 12 s against a service length of 10 gives 5, and 20 of 12 s gives 10, not
    // more. A local length of zero or less gives 0 instead of a division by it. Without a service
    // length the heard time is reported as it is.
    const std::vector<Case> cases{
        {6, 12, 10, 5},   {12, 12, 10, 10}, {20, 12, 10, 10}, {-1, 12, 10, 0},
        {3, 3, 2.5, 2.5}, {3, 3, std::nullopt, 3}, {0, 0, 4, 0}, {5, -1, 4, 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(reportedPlayedSeconds(c.played, c.local, c.service), c.reported) << c.played << " " << c.local;
    // The target buffer of 180 seconds is put in by progressPayload itself; the caller passes the
    // segment, the time, the speed and the state.
    const Json payload = progressPayload("seg000001", 5.0, 1.65, "paused");
    EXPECT_EQ(payload, Json::parse(R"({"segment_id":"seg000001","segment_played_seconds":5.0,"playback_speed":1.65,
                                       "state":"paused","target_buffer_seconds":180})"));
}

// A report scales by the first scheduled segment of its id, else by the playing one, else by the heard time
// itself: then the service's length of the segment is reported when it is known, the heard time when not.
TEST(ReadingProgress, TheLengthAReportScalesByComesFromTheSegmentsOnThePlayer) {
    // "seg2" is listed twice on purpose: 4 s heard of the first entry's 8 s scales to 5 of 10,
    // while the second entry's 5 s would give 8.
    const std::vector<ScheduledLength> scheduled{{"seg1", 12}, {"seg2", 8}, {"seg2", 5}};
    struct Case {
        const char* name;
        std::string id;
        std::optional<double> playing;
        double played;
        std::optional<double> service;
        double reported;
    };
    const std::vector<Case> cases{
        {"the playing segment, scheduled", "seg1", 12, 6, 10, 5},
        {"a later scheduled segment, the first of its id", "seg2", 12, 4, 10, 5},
        {"neither scheduled: the playing one's length", "seg9", 12, 6, 10, 5},
        {"neither scheduled nor playing: the service's length", "seg9", std::nullopt, 3, 2.5, 2.5},
        {"neither, no service length: the heard time", "seg9", std::nullopt, 3, std::nullopt, 3},
        {"neither, nothing heard", "seg9", std::nullopt, 0, 4, 0},
        {"neither, a negative time", "seg9", std::nullopt, -1, 4, 0},
    };
    for (const auto& c : cases) {
        // When no segment supplies a length, the heard time comes back as the local length. The
        // ratio is then 1, so 3 s heard reports the full service length of 2.5; a heard time of 0
        // or -1 becomes a length that reports 0.
        const double local = localSegmentLength(scheduled, c.id, c.playing, c.played);
        EXPECT_DOUBLE_EQ(reportedPlayedSeconds(c.played, local, c.service), c.reported) << c.name;
    }
}

TEST(SessionEventParsing, EventsAndReadySegments) {
    auto event = parseServiceEvent(R"({"event_id":7,"event":"segment.ready","data":{"segment_id":"seg1"}})", false, 3);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->id, 7u);
    EXPECT_EQ(event->name, "segment.ready");
    // The last argument is the cursor used when the event carries no id. Data that is not an
    // object is replaced by an empty one, so later lookups by member name can rely on its type.
    // The terminal flag is taken over from the caller.
    event = parseServiceEvent(R"({"event":"keepalive","data":5})", true, 3);
    EXPECT_EQ(event->id, 3u) << "a missing id keeps the cursor";
    EXPECT_TRUE(event->data.is_object());
    EXPECT_TRUE(event->terminal);
    // Valid JSON that is not an object gives no event, whereas text that does not parse throws; a
    // caller has to handle both.
    EXPECT_FALSE(parseServiceEvent("[1]", false, 0));
    EXPECT_THROW(parseServiceEvent("{", false, 0), std::exception);

    const Json ready = Json::parse(R"({"segment_id":"seg2","start":{"line":1,"offset_utf8":4},
        "end":{"line":2,"offset_utf8":20},"audio_seconds":1.5,"performance":{"playback_speed_recommended":2.5}})");
    const auto parsed = parseSegmentReady(ready);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->startOffset, 4);
    EXPECT_EQ(parsed->endOffset, 20);
    EXPECT_DOUBLE_EQ(parsed->audioSeconds, 1.5);
    EXPECT_DOUBLE_EQ(parsed->recommendedSpeed, 2.5);
    // A segment needs an id and numeric byte offsets at both ends. The three inputs lack the id,
    // lack the start offset, and carry it as text; each gives no segment rather than a default
    // position.
    for (const char* broken : {R"({"start":{"line":1,"offset_utf8":4},"end":{"line":2,"offset_utf8":20}})",
                               R"({"segment_id":"s","start":{"line":1},"end":{"line":2,"offset_utf8":20}})",
                               R"({"segment_id":"s","start":{"line":1,"offset_utf8":"4"},"end":{"line":2,"offset_utf8":20}})"})
        EXPECT_FALSE(parseSegmentReady(Json::parse(broken))) << broken;
}

TEST(SessionEventParsing, SegmentsArePlacedInTheBody) {
    // In the joined text the body is bytes 4 to 28, its line feed to the end phrase is byte 28,
    // and "Bye." is 29 to 33. The boundary 12 counts from the body's start.
    const auto cues = makeCueInput("First line.\nSecond line.", {12}, ReadingCuePhrases{"Hi.", "Bye."});
    // "Hi.\n" is 4 bytes; the body is 24 bytes; "\nBye." follows.
    MarkdownSpeechSnapshot note;
    note.text = "First line.\nSecond line.";
    note.lines = {{"First line.", 0}, {"Second line.", 12}};
    // The pause sits at byte 12, the start of the second line; 0 to 11 is the first line without
    // its line feed.
    note.transitions = {{12, {0, 11}, 0.35}};
    struct Case {
        const char* name;
        int64_t start, end;
        ReadingAudioRole role;
        int64_t bodyStart, bodyEnd, startLine, endLine;
    };
    const std::vector<Case> cases{
        {"start phrase", 0, 4, ReadingAudioRole::start, 0, 0, 0, 0},
        {"first body line", 4, 16, ReadingAudioRole::body, 0, 12, 0, 0},
        {"second body line", 16, 28, ReadingAudioRole::body, 12, 24, 1, 1},
        {"end phrase", 29, 33, ReadingAudioRole::end, 24, 24, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service's lines are given as 9, which the note does not have, so a line that was not
        // recomputed from the offsets would show up.
        const auto segment = placeSegment({"s", 9, 9, c.start, c.end, 1.0, 1.0}, cues, &note);
        EXPECT_EQ(segment.role, c.role);
        EXPECT_EQ(segment.startOffset, c.bodyStart);
        EXPECT_EQ(segment.endOffset, c.bodyEnd);
        EXPECT_EQ(segment.startLine, c.startLine);
        EXPECT_EQ(segment.endLine, c.endLine);
    }
    // A segment that runs over a pause boundary means the service ignored the forced boundaries; its line
    // correction is still logged before it fails.
    {
        tessaril::test::TempDir logs("session-events-log");
        platform::setLogToStandardError(true);
        tessaril::test::StandardErrorCapture captured(logs.path() / "stderr.txt");
        try {
            // Bytes 4 to 28 are the whole body, 0 to 24 in the note, with the pause at 12 inside.
            placeSegment({"s", 7, 7, 4, 28, 1.0, 1.0}, cues, &note);
            // ADD_FAILURE does not leave the test, so the log is still checked below.
            ADD_FAILURE() << "no error";
        } catch (const ReaderError& error) {
            EXPECT_EQ(error.message(), text("read.image.boundaryUnsupported"));
        }
        // The capture is ended before its text is read.
        captured.restore();
        EXPECT_NE(captured.text().find("corrected s lines 7-7 to "), std::string::npos) << captured.text();
    }
    // Without cue phrases the offsets stay as sent. A start beyond the note's text keeps the service's start
    // line; an end offset of 0 is looked up at the start offset.
    {
        // The note ends at byte 24, so neither 30 nor 40 can be looked up and both lines stay as
        // sent. Without cues the role is body.
        const auto beyond = placeSegment({"s", 6, 8, 30, 40, 1.0, 1.0}, std::nullopt, &note);
        EXPECT_EQ(beyond.role, ReadingAudioRole::body);
        EXPECT_EQ(beyond.startOffset, 30);
        EXPECT_EQ(beyond.startLine, 6);
        EXPECT_EQ(beyond.endLine, 8);
        const auto empty = placeSegment({"s", 6, 8, 14, 0, 1.0, 1.0}, std::nullopt, &note);
        EXPECT_EQ(empty.startLine, 1);
        EXPECT_EQ(empty.endLine, 1);
    }
    // Without the note's text the service's own lines stay.
    const auto plain = placeSegment({"s", 3, 5, 0, 10, 1.0, 1.0}, std::nullopt, nullptr);
    EXPECT_EQ(plain.startLine, 3);
    EXPECT_EQ(plain.endLine, 5);
}

// A whole reading of the real service in mock mode: start phrase, body lines, end phrase.
// The end of generation is told as it comes, and the events are followed on to the session's end; the
// ready segment's facts are logged with a decimal point whatever the process locale.
TEST(SessionFollowing, TheEndOfGenerationIsToldAndTheEventsFollowedToTheSessionsEnd) {
    // Stands in for the service: it hands out a fixed list of events by cursor and notes each
    // cursor it is asked for, so the test can see when following stops.
    class Script : public SpeechServiceChannel {
    public:
        tts::Reply call(const std::string& operation, const std::string&, const std::string&,
                        const std::vector<tts::PassedFile>&, std::chrono::milliseconds) override {
            // 12000 frames at 24 kHz last 0.5 s, the length the event announces. Other operations
            // get an empty object.
            return operation == "session.audio" ? tts::Reply{200, wav(24000, 1, 1, 12000)} : tts::Reply{200, "{}"};
        }
        tts::EventReply nextEvent(const std::string&, uint64_t afterId, std::chrono::milliseconds) override {
            polls.push_back(afterId);
            // Ids run from 1 without gaps, so the event after id n stands at index n. The first
            // event gives no generation time and no recommended speed, which the expected log line
            // shows as 0 and 1.
            const Json events[] = {
                {{"event_id", 1}, {"event", "segment.ready"},
                 {"data", {{"segment_id", "seg0"}, {"audio_seconds", 0.5}, {"performance", {{"rtf", 0.25}}},
                           {"start", {{"line", 0}, {"offset_utf8", 0}}}, {"end", {{"line", 0}, {"offset_utf8", 5}}}}}},
                {{"event_id", 2}, {"event", "generation.completed"}, {"data", Json::object()}},
                {{"event_id", 3}, {"event", "keepalive"}},
                {{"event_id", 4}, {"event", "task.completed"}, {"data", {{"status", "ended"}}}},
            };
            if (afterId >= std::size(events)) return {};
            // The second member marks the last event, here the one with id 4.
            return {true, afterId == 3, events[afterId].dump(), false};
        }
        std::vector<uint64_t> polls;
    };
    auto script = std::make_shared<Script>();
    SpeechServiceRequests requests;
    requests.setChannel(script);
    // setlocale returns a pointer that a later call may overwrite, so the name is copied before
    // the locale changes.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // The same locale is spelled differently between systems. If neither spelling is installed the
    // locale stays as it was, and the test still runs, but without a decimal comma to guard
    // against; the failure text then says so.
    const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "de_DE.utf8");
    int generated = 0;
    testing::internal::CaptureStderr();
    // The last callback is told of the end of generation, and its return value decides whether the
    // events are followed further.
    const auto followed = followSession(requests, "s", 0, std::nullopt, nullptr, {}, false, [&] {
        ++generated;
        return true;
    });
    const std::string logged = testing::internal::GetCapturedStderr();
    // The locale is put back before the checks, since ASSERT_EQ below can leave the function and
    // would carry the comma into later tests.
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(generated, 1);
    // Each poll passes the id of the event before it, starting from 0. There is no poll after 4,
    // as that event ended the session.
    EXPECT_EQ(script->polls, (std::vector<uint64_t>{0, 1, 2, 3}));
    EXPECT_TRUE(followed.completed);
    EXPECT_FALSE(followed.failed);
    ASSERT_EQ(followed.segments.size(), 1u);
    EXPECT_NE(logged.find("segment seg0 ready: audio=0.500000, generation=0.000000, rtf=0.250000, recommended=1.000000"),
              std::string::npos)
        << logged << (comma ? "" : " (no comma locale here)");
    // Told to stop at the end of generation, it follows no further.
    script->polls.clear();
    generated = 0;
    // The script keeps no position of its own, so starting at cursor 0 plays the same events
    // again. Following stops at event 2, the end of generation, which was fetched with cursor 1.
    followSession(requests, "s", 0, std::nullopt, nullptr, {}, false, [&] {
        ++generated;
        return false;
    });
    EXPECT_EQ(generated, 1);
    EXPECT_EQ(script->polls, (std::vector<uint64_t>{0, 1}));
}

// The session's end comes either as "task.completed" or as any event the service marks as the last one
// (a cancelled task, say); both end generation like a completion, and nothing is polled after them.
TEST(SessionFollowing, TheLastEventOrATaskCompletionEndsTheSession) {
    struct Case {
        const char* name;
        const char* lastEvent;
        bool terminal;
    };
    // The first case shows that the mark is enough whatever the event is called, the second that
    // the name is enough without the mark.
    const Case cases[] = {
        {"cancelled, marked last", "task.cancelled", true},
        {"completed, unmarked", "task.completed", false},
        {"completed, marked last", "task.completed", true},
    };
    for (const Case& c : cases) {
        class Script : public SpeechServiceChannel {
        public:
            // Holding a reference works because the cases outlive the script made in each round of
            // the loop.
            explicit Script(const Case& c) : case_(c) {}
            tts::Reply call(const std::string&, const std::string&, const std::string&,
                            const std::vector<tts::PassedFile>&, std::chrono::milliseconds) override {
                return {200, "{}"};
            }
            tts::EventReply nextEvent(const std::string&, uint64_t afterId, std::chrono::milliseconds) override {
                polls.push_back(afterId);
                if (afterId == 0) return {true, false, Json{{"event_id", 1}, {"event", "keepalive"}}.dump(), false};
                // The status is "cancelled" in all three cases, and the session is still expected
                // to count as completed and not as failed.
                if (afterId == 1)
                    return {true, case_.terminal,
                            Json{{"event_id", 2}, {"event", case_.lastEvent}, {"data", {{"status", "cancelled"}}}}.dump(), false};
                // Past the end: a session that was not ended keeps being polled until the test gives up.
                if (polls.size() > 5) throw std::runtime_error("polled past the session's end");
                // Keepalives with rising ids would go on without end; the sixth poll throws
                // instead, which turns a follower that missed the end into a failed case rather
                // than a hanging test.
                return {true, false, Json{{"event_id", afterId + 1}, {"event", "keepalive"}}.dump(), false};
            }
            const Case& case_;
            std::vector<uint64_t> polls;
        };
        auto script = std::make_shared<Script>(c);
        SpeechServiceRequests requests;
        requests.setChannel(script);
        try {
            // An empty callback for the end of generation is allowed.
            const auto followed = followSession(requests, "s", 0, std::nullopt, nullptr, {}, false, {});
            EXPECT_TRUE(followed.completed) << c.name;
            EXPECT_FALSE(followed.failed) << c.name;
            EXPECT_TRUE(followed.segments.empty()) << c.name;
        } catch (const std::exception& error) {
            // Catching here lets the remaining cases run, and the polls are compared even after an
            // error.
            ADD_FAILURE() << c.name << ": " << error.what();
        }
        EXPECT_EQ(script->polls, (std::vector<uint64_t>{0, 1})) << c.name;
    }
}

// A segment is fetched as the service announced it: its speed advice is passed on before the fetch, audio the
// player cannot take is handed on unchecked (it fails when its turn to play comes), and a segment that runs
// over a pause boundary fails once its audio has come.
TEST(SessionFollowing, SegmentsAreFetchedBeforeTheyAreJudged) {
    class Script : public SpeechServiceChannel {
    public:
        tts::Reply call(const std::string& operation, const std::string& resource, const std::string&,
                        const std::vector<tts::PassedFile>&, std::chrono::milliseconds) override {
            // Fetches and speed advice are written to the same list, which is what makes their
            // order visible.
            steps.push_back(operation + " " + resource);
            return operation == "session.audio" ? tts::Reply{200, audio} : tts::Reply{200, "{}"};
        }
        tts::EventReply nextEvent(const std::string&, uint64_t afterId, std::chrono::milliseconds) override {
            // The events are built anew at each poll from start and end, so the test can move the
            // segment between two runs.
            const Json events[] = {
                {{"event_id", 1}, {"event", "segment.ready"},
                 {"data", {{"segment_id", "seg0"}, {"audio_seconds", 0.5},
                           {"performance", {{"playback_speed_recommended", 1.25}}},
                           {"start", {{"line", 0}, {"offset_utf8", start}}},
                           {"end", {{"line", 0}, {"offset_utf8", end}}}}}},
                {{"event_id", 2}, {"event", "task.completed"}, {"data", Json::object()}},
            };
            if (afterId >= std::size(events)) return {};
            return {true, afterId == 1, events[afterId].dump(), false};
        }
        std::string audio;
        int64_t start = 0, end = 12;
        std::vector<std::string> steps;
    };
    MarkdownSpeechSnapshot note;
    note.text = "First line.\nSecond line.";
    note.lines = {{"First line.", 0}, {"Second line.", 12}};
    note.transitions = {{12, {0, 11}, 0.35}};
    auto script = std::make_shared<Script>();
    SpeechServiceRequests requests;
    requests.setChannel(script);
    // std::to_string writes six decimals, hence "1.250000" in the expected steps.
    const auto speedHeard = [&script](double speed) { script->steps.push_back("speed " + std::to_string(speed)); };

    const std::string stereo = wav(24000, 2, 1, 100);
    // decodeSpeechWAV refuses stereo, so getting these bytes back shows that following a session
    // does not decode them.
    script->audio = stereo;
    const auto followed = followSession(requests, "s", 0, std::nullopt, &note, {}, false, {}, speedHeard);
    EXPECT_TRUE(followed.completed);
    ASSERT_EQ(followed.segments.size(), 1u);
    // The segment ends at 12, exactly on the pause, which does not count as running over it.
    EXPECT_EQ(followed.segments[0].data, stereo);
    EXPECT_EQ(script->steps, (std::vector<std::string>{"speed 1.250000", "session.audio s/seg0"}));

    script->steps.clear();
    script->audio = wav(24000, 1, 1, 100);
    // Bytes 0 to 25 now hold the pause at 12 inside the segment.
    script->end = 25;
    try {
        followSession(requests, "s", 0, std::nullopt, &note, {}, false, {}, speedHeard);
        ADD_FAILURE() << "a segment over a pause boundary was taken";
    } catch (const ReaderError& error) {
        EXPECT_EQ(error.message(), text("read.image.boundaryUnsupported"));
    }
    // The steps equal those of the good segment: the error comes after the fetch, not in place of
    // it.
    EXPECT_EQ(script->steps, (std::vector<std::string>{"speed 1.250000", "session.audio s/seg0"}));
}

TEST(SessionFollowing, AFullReadingOfTheMockService) {
    test::TempDir root("session-follow");
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    const auto runtime = root / "runtime";
    std::filesystem::create_directories(runtime);
    // The XDG rules want the runtime directory open to its owner alone.
    chmod(runtime.c_str(), 0700);
    environment.set("XDG_RUNTIME_DIR", runtime.string());
    tts::SpawnOptions options;
    options.executable = TTS_SERVICE_EXECUTABLE;
    options.arguments = {"--mock"};
    // The child process gets the same runtime directory as this process, so both look for each
    // other in one place, and its cache stays inside the temporary folder.
    options.environment = {{"XDG_RUNTIME_DIR", runtime.string()}, {"XDG_CACHE_HOME", (root / "cache").string()}};
    std::string error;
    auto client = tts::TtsClient::spawn(options, &error);
    ASSERT_TRUE(client) << error;
    SpeechServiceRequests requests;
    // The client is moved into the channel, which keeps it for the rest of the test.
    requests.setChannel(std::make_shared<TtsClientChannel>(std::move(client)));

    MarkdownSpeechSnapshot note;
    note.text = "The garden needs water every morning.\nThe roses bloom in June.";
    // The first line is 37 bytes and its line feed is byte 37, so the second line and the pause
    // start at 38.
    note.lines = {{"The garden needs water every morning.", 0}, {"The roses bloom in June.", 38}};
    note.transitions = {{38, {0, 37}, 0.35}};
    // "Let's begin." and its line feed take 13 bytes, so the body is 13 to 75 and the boundaries
    // are 13, 51 (13 + 38) and 76, where "The end." starts. These three cuts give the four
    // segments expected below.
    const auto cues = makeCueInput(note.text, note.transitionOffsets(), ReadingCuePhrases{"Let's begin.", "The end."});
    SessionRequest request;
    request.text = cues.text;
    request.boundaries = cues.boundaries;
    const auto started = startServiceSession(requests, request);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->reply["boundary_version"], "utf8-v1");

    const auto followed = followSession(requests, started->id, 0, cues, &note, {}, true);
    EXPECT_TRUE(followed.completed);
    EXPECT_FALSE(followed.failed);
    // This has to be a fatal check, because the code below indexes the segments.
    ASSERT_EQ(followed.segments.size(), 4u);
    const std::vector<ReadingAudioRole> roles{ReadingAudioRole::start, ReadingAudioRole::body, ReadingAudioRole::body,
                                              ReadingAudioRole::end};
    for (std::size_t i = 0; i < roles.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& segment = followed.segments[i];
        EXPECT_EQ(segment.role, roles[i]);
        const auto audio = decodeSpeechWAV(segment.data);
        EXPECT_GT(audio.samples.size(), 0u);
        // The decoded audio may differ from the announced length by 10 ms, or 240 samples.
        EXPECT_NEAR(audio.seconds(), segment.duration, 0.01);
    }
    EXPECT_EQ(followed.segments[1].startOffset, 0);
    EXPECT_EQ(followed.segments[1].startLine, 0);
    // The second line was sent at 51 and comes back relative to the note: 51 - 13 = 38.
    EXPECT_EQ(followed.segments[2].startOffset, 38);
    EXPECT_EQ(followed.segments[2].endOffset, static_cast<int64_t>(note.text.size()));
    EXPECT_EQ(followed.segments[2].startLine, 1);

    // A report for a segment the service does not know is refused quietly.
    EXPECT_FALSE(sendProgress(requests, started->id, progressPayload("seg999999", 0.1, 1.0, "playing")));
    // Hearing the last segment ends the session: following it again finds its end.
    const auto& last = followed.segments.back();
    // Twice the length heard of a local segment twice as long is a ratio of 1, so the report
    // carries the service's full length of the segment and counts it as heard to its end.
    EXPECT_TRUE(sendProgress(requests, started->id,
                             progressPayload(last.id, reportedPlayedSeconds(last.duration * 2, last.duration * 2,
                                                                            last.duration),
                                             1.0, "playing")));
    int seen = 0;
    // Cursor 0 asks for the session's events from the beginning, so the four segments are handed
    // out once more before the end is found.
    const auto ended = followSession(requests, started->id, 0, cues, &note, [&seen](const AudioSegment&) {
        ++seen;
        return true;
    });
    EXPECT_TRUE(ended.completed);
    EXPECT_EQ(seen, 4);
}

}  // namespace
}  // namespace tessaril::speech
