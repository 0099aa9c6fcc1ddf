// Reading sessions against the mock synthesiser: events, audio, segmentation, progress and control.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/tts-service/ServiceHarness.hpp"

namespace tessaril::tts::test {
namespace {

// Most tests here create a session on a mock service, wait for an event with events(), then look
// at the listing, the audio or the effect of a control call. Many numbers rest on the mock
// segment: half a second at 24 kHz is 12,000 samples or 24,000 bytes, and 24,044 with the WAV
// header.
class TtsSessions : public ServiceTest {
protected:
    // Answers the session id when 201 is expected and the raw body otherwise. If a session
    // expected to be created is refused, reading the missing id throws and ends the test.
    std::string create(TtsClient& c, const Json& payload, int status = 201) {
        Reply r = expectStatus(c, status, "session.create", "", payload.dump());
        return status == 201 ? json(r)["session_id"].get<std::string>() : r.body;
    }
    // Six sentences of about 130 characters: six segments.
    static std::string longText() {
        std::string out;
        for (int i = 0; i < 6; ++i)
            out += "Sentence number " + std::to_string(i) +
                   " keeps going with plenty of ordinary words so that it "
                   "grows beyond the minimum segment length of the reader. ";
        return out;
    }
    // Registers two reference voices and makes the first one active; answers both registrations.
    std::pair<Json, Json> registerTwoVoicesFirstActive(TtsClient& c) {
        const std::string a = (root_ / "a.wav").string(), b = (root_ / "b.wav").string();
        // The two seeds give different tones, so the service receives two files that really
        // differ.
        tessaril::test::writeFile(a, referenceWav(0));
        tessaril::test::writeFile(b, referenceWav(1));
        Json va = json(expectStatus(c, 201, "voices.register", "", Json{{"source_path", a}}.dump()));
        Json vb = json(expectStatus(c, 201, "voices.register", "", Json{{"source_path", b}}.dump()));
        // Activated by name so that the voice in use is known, and a later switch to the second
        // one is a real change.
        expectStatus(c, 200, "voices.activate", "", Json{{"voice_id", va["voice_id"]}}.dump());
        return {va, vb};
    }
    static std::vector<std::string> names(const std::vector<Json>& events) {
        std::vector<std::string> out;
        for (const Json& e : events) out.push_back(e["event"]);
        return out;
    }
};

TEST_F(TtsSessions, HelloWorldEventsAndAudio) {
    auto c = start({"--mock"});
    Json created =
        json(expectStatus(*c, 201, "session.create", "", R"({"text":"Hello world.","locale":"en-US"})"));
    EXPECT_EQ(created["revision"], 1);
    EXPECT_EQ(created["segmentation_version"], "punct-v3");
    EXPECT_EQ(created["boundary_version"], "none");
    EXPECT_EQ(created["total_lines"], 1);
    EXPECT_EQ(created["total_clauses"], 1);
    EXPECT_EQ(created["state"], "buffering");
    std::string id = created["session_id"];
    // events() includes the event that its condition accepts, so generation.completed is the last
    // entry of the list.
    auto evs = events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; });
    EXPECT_EQ(names(evs), (std::vector<std::string>{"session.created", "segment.generating", "segment.ready",
                                                    "generation.completed"}));
    ASSERT_EQ(evs.size(), 4u);
    EXPECT_EQ(evs[0]["data"]["generation_epoch"], 1);
    EXPECT_EQ(evs[2]["data"]["segment_id"], "seg000000");
    EXPECT_EQ(evs[2]["data"]["audio_seconds"], 0.5);
    // The end is a byte offset just past the last character: "Hello world." has 12 bytes.
    EXPECT_EQ(evs[2]["data"]["end"]["offset_utf8"], 12);
    EXPECT_EQ(evs[3]["data"]["completed_segments"], 1);
    Reply audio = expectStatus(*c, 200, "session.audio", id + "/seg000000");
    // 44 header bytes and 12,000 samples of two bytes each.
    ASSERT_EQ(audio.body.size(), 24044u);
    EXPECT_EQ(audio.body.substr(0, 4), "RIFF");
    EXPECT_EQ(audio.body.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(audio.body.substr(36, 4), "data");
    const unsigned char* h = (const unsigned char*)audio.body.data();
    // The RIFF size leaves out the first eight bytes: 24044 - 8 = 24036. WAV numbers are
    // little-endian, and three of the four bytes are enough for values this small.
    EXPECT_EQ(h[4] | (h[5] << 8) | (h[6] << 16), 24036);
    EXPECT_EQ(h[24] | (h[25] << 8), 24000);
    // The size of the sample data alone, 12,000 x 2.
    EXPECT_EQ(h[40] | (h[41] << 8) | (h[42] << 16), 24000);
    struct stat st;
    std::string file = sessionsFolder() + "/" + id + "/seg000000.wav";
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Audio files and their session folder are open to the owner only; the mask drops the file
    // type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((sessionsFolder() + "/" + id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Unprocessed audio is available only after a configuration with diagnostic_raw_audio, as in
    // RawDiagnosticsAreFetchedOnce.
    Json raw = json(expectStatus(*c, 404, "session.audio.raw", id + "/seg000000"));
    EXPECT_EQ(raw["error"]["code"], "NOT_READY");
    // The id has the session/segment form, so it passes the router's check and fails as an unknown
    // segment with 404, not 400.
    expectStatus(*c, 404, "session.audio", id + "/segX");
    Json list = json(expectStatus(*c, 200, "session.segments", id));
    ASSERT_EQ(list["segments"].size(), 1u);
    EXPECT_EQ(list["segments"][0]["audio_url"], "xpc://session/" + id + "/segments/seg000000");
    EXPECT_EQ(list["rtf_source"], "task_initial_sample");
    // Finishing playback of the last segment ends the session.
    Json p = json(expectStatus(
        *c, 200, "session.progress", id,
        R"({"segment_id":"seg000000","state":"playing","segment_played_seconds":0.5,"playback_speed":1})"));
    EXPECT_EQ(p["accepted"], true);
    // Reads the events again from the first, since no cursor is given; the condition never holds,
    // so the terminal event ends the list. Only the last two names are new and compared.
    auto tail = events(*c, id, [](const Json&) { return false; });
    std::vector<std::string> last = names(tail);
    // Guards the index below, which would wrap around on a shorter list.
    ASSERT_GE(last.size(), 2u);
    EXPECT_EQ(last[last.size() - 2], "reading.buffer");
    EXPECT_EQ(last.back(), "task.completed");
    // No segment is being made, so the deletion has taken effect by the next call.
    // DeleteWhileSynthesisingWaitsForTheSegmentsEnd covers the other case.
    expectStatus(*c, 202, "session.delete", id);
    expectStatus(*c, 404, "session.segments", id);
    EXPECT_FALSE(std::filesystem::exists(sessionsFolder() + "/" + id));
}

TEST_F(TtsSessions, SegmentationThroughTheService) {
    auto c = start({"--mock"});
    Json zh = json(expectStatus(*c, 201, "session.create", "",
                                R"({"text":"你好，世界。今天天气很好！我们去公园吧？"})"));
    EXPECT_EQ(zh["total_lines"], 1);
    // The full-width comma ends a clause just as the three sentence marks do, which makes four
    // clauses in one line.
    EXPECT_EQ(zh["total_clauses"], 4);
    std::string id = zh["session_id"];
    events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; });
    // A session stays active after its last segment is made, and creating another would be refused
    // as BUSY; stopping it makes room for the next.
    expectStatus(*c, 200, "session.control", id, R"({"action":"stop"})");
    Json dr = json(expectStatus(*c, 201, "session.create", "",
                                R"({"text":"Dr. Smith came at 3.14 p.m. to the U.S. coast, e.g. by car."})"));
    // The comma after "coast" makes the single break. The dots in "Dr.", "3.14", "p.m.", "U.S."
    // and "e.g." must not add any.
    EXPECT_EQ(dr["total_clauses"], 2);
    events(*c, dr["session_id"], [](const Json& e) { return e["event"] == "generation.completed"; });
    expectStatus(*c, 200, "session.control", dr["session_id"].get<std::string>(), R"({"action":"stop"})");
    // "First sentence here." takes bytes 0 to 19, the space is byte 20 and "Second" starts at 21.
    // So the rows are a boundary on the space, a right one without a version, a right one with an
    // unknown version, and one beyond the 32 bytes of text.
    const char* refused[] = {
        R"({"text":"First sentence here. Second one.","forced_boundaries_utf8":[20],"boundary_version":"utf8-v1"})",
        R"({"text":"First sentence here. Second one.","forced_boundaries_utf8":[21]})",
        R"({"text":"First sentence here. Second one.","forced_boundaries_utf8":[21],"boundary_version":"utf8-v2"})",
        R"({"text":"First sentence here. Second one.","forced_boundaries_utf8":[99],"boundary_version":"utf8-v1"})",
    };
    for (const char* r : refused) {
        Json e = json(expectStatus(*c, 422, "session.create", "", r));
        EXPECT_EQ(e["error"]["code"], "INVALID_BOUNDARIES");
    }
    Json forced = json(expectStatus(
        *c, 201, "session.create", "",
        R"({"text":"First sentence here. Second one.","forced_boundaries_utf8":[21],"boundary_version":"utf8-v1"})"));
    EXPECT_EQ(forced["boundary_version"], "utf8-v1");
    std::string fid = forced["session_id"];
    events(*c, fid, [](const Json& e) { return e["event"] == "generation.completed"; });
    Json list = json(expectStatus(*c, 200, "session.segments", fid));
    // The forced boundary becomes a segment boundary: the second segment starts at byte 21, and
    // its sentence number is 1 because sentences count from zero.
    ASSERT_EQ(list["segments"].size(), 2u);
    EXPECT_EQ(list["segments"][1]["start"]["offset_utf8"], 21);
    EXPECT_EQ(list["segments"][1]["start"]["sentence"], 1);
}

TEST_F(TtsSessions, CreateValidation) {
    auto c = start({"--mock"});
    struct Row {
        const char* payload;
        int status;
        const char* code;
    };
    // None of these may leave a session behind: if one did, the next row would be answered with
    // BUSY instead of its own code.
    const Row rows[] = {
        {R"({})", 400, "INVALID_TEXT_SOURCE"},
        {R"({"text":"a","text_file_path":"/x"})", 400, "INVALID_TEXT_SOURCE"},
        {R"({"text_file_path":"relative.txt"})", 400, "INVALID_TEXT_SOURCE"},
        // Files whose bytes are not the size they report: more (a kernel text said to be empty) and fewer
        // (a kernel value said to fill a page).
        {R"({"text_file_path":"/proc/version"})", 413, "TEXT_TOO_LARGE"},
        {R"({"text_file_path":"/sys/devices/system/cpu/online"})", 400, "INVALID_TEXT_SOURCE"},
        {R"({"text":"  "})", 400, "INVALID_TEXT"},
        {R"({"text":"hi","locale":"fr-FR"})", 422, "UNSUPPORTED_LOCALE"},
        {R"({"text":"hi","segmentation_version":"punct-v2"})", 422, "UNSUPPORTED_SEGMENTATION"},
        {R"({"text":"hi","cache_ttl_seconds":3600.5})", 400, "INVALID_PARAMETER"},
        {R"({"text":"hi","cache_ttl_seconds":0})", 400, "INVALID_PARAMETER"},
        {R"({"text":"hi","playback_speed":"fast"})", 400, "INVALID_PARAMETER"},
        {R"({"text":"hi","voice_id":"nobody"})", 422, "VOICE_NOT_AVAILABLE"},
    };
    // One service takes all the rows, so the status and code have to come from the payload and not
    // from a fresh start.
    for (const Row& r : rows) {
        Json e = json(expectStatus(*c, r.status, "session.create", "", r.payload));
        EXPECT_EQ(e["error"]["code"], r.code) << r.payload;
    }
    Json e = json(expectStatus(*c, 400, "session.create", "", R"({"text":"  "})"));
    EXPECT_EQ(e["error"]["message"], "text must not be empty");
    std::string id = create(*c, Json{{"text", "hi"}, {"cache_ttl_seconds", 86400}, {"playback_speed", 3}});
    // Waits for the end of generation, so the BUSY below comes from the session still being active
    // and not from work in progress.
    events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; });
    Json busy = json(expectStatus(*c, 409, "session.create", "", R"({"text":"again"})"));
    EXPECT_EQ(busy["error"]["code"], "BUSY");
    expectStatus(*c, 200, "session.control", id, R"({"action":"stop"})");
    // The lower values of both settings, one second and half speed, after the high ones of the
    // first session. The short lifetime is also what the wait below relies on.
    std::string second =
        create(*c, Json{{"text", "again"}, {"cache_ttl_seconds", 1}, {"playback_speed", 0.5}});
    events(*c, second, [](const Json& e) { return e["event"] == "generation.completed"; });
    // Creating the second session has removed the stopped first one together with its files.
    EXPECT_FALSE(std::filesystem::exists(sessionsFolder() + "/" + id));
    // Nobody touches the second session: the watchdog (one tick a second) clears it once its one-second
    // time-to-live has passed. Asked for its segments, a session counts as touched, so the test looks at its
    // folder until it has gone.
    const std::string secondFolder = sessionsFolder() + "/" + second;
    // Gives the watchdog up to 1500 x 20 ms, or 30 seconds, and ends as soon as the folder has
    // gone.
    for (int i = 0; i < 1500 && std::filesystem::exists(secondFolder); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    expectStatus(*c, 404, "session.segments", second);
    EXPECT_FALSE(std::filesystem::exists(sessionsFolder() + "/" + second));
    // A text file, and the same file through a symbolic link.
    tessaril::test::writeFile(root_ / "t.txt", "From a file.");
    // The link leads to a file that is itself accepted, so the refusal below is about the link and
    // not about the content.
    std::filesystem::create_symlink(root_ / "t.txt", root_ / "link.txt");
    create(*c, Json{{"text_file_path", (root_ / "t.txt").string()}});
    // The session from t.txt is still active, yet the answer is 400 and not 409: the text source
    // is checked before the service looks whether it is busy.
    expectStatus(*c, 400, "session.create", "",
                 Json{{"text_file_path", (root_ / "link.txt").string()}}.dump());
}

TEST_F(TtsSessions, ProgressRules) {
    auto c = start({"--mock"});
    // Six half-second segments are three seconds of audio, less than the five of the target
    // buffer, so all are made without any playback.
    std::string id = create(*c, Json{{"text", longText()}, {"target_buffer_seconds", 5}});
    events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; });
    auto progress = [&](const std::string& seg, double played, int status) {
        Json p{{"segment_id", seg},
               {"state", "playing"},
               {"segment_played_seconds", played},
               {"playback_speed", 1}};
        return json(expectStatus(*c, status, "session.progress", id, p.dump()));
    };
    progress("seg000003", 0.1, 200);
    // Playback may jump ahead to a later cached segment. From here segment 3 lies behind, and a
    // report about it is stale even with a larger played time.
    progress("seg000005", 0.0, 200);
    EXPECT_EQ(progress("seg000003", 0.2, 409)["error"]["code"], "STALE_PROGRESS");
    // Within a segment the played position only moves forward: a smaller report keeps the larger one.
    EXPECT_EQ(progress("seg000005", 0.3, 200)["buffer_seconds"], 0.2);
    // Segment 5 is the last and half a second long, so 0.3 played leaves 0.2. Had the smaller
    // report been taken, the buffer would be 0.4.
    EXPECT_EQ(progress("seg000005", 0.1, 200)["buffer_seconds"], 0.2);
    // Slightly more than the length is tolerated: 0.55 for a segment of 0.5 seconds is accepted
    // and counts as its end, while 0.56 is refused.
    progress("seg000005", 0.55, 200);
    EXPECT_EQ(progress("seg000005", 0.56, 400)["error"]["message"], "progress values are out of range");
    // A well-formed id that is not in the cache is a conflict (409), whereas an id of the wrong
    // form makes the report itself invalid (400).
    EXPECT_EQ(progress("seg000009", 0, 409)["error"]["code"], "SEGMENT_NOT_READY");
    EXPECT_EQ(progress("bogus", 0, 400)["error"]["message"], "invalid playback progress");
    Json t = json(expectStatus(
        *c, 400, "session.progress", id,
        R"({"segment_id":"seg000005","state":"playing","segment_played_seconds":0,"playback_speed":1,"target_buffer_seconds":"x"})"));
    EXPECT_EQ(t["error"]["message"], "target_buffer_seconds must be numeric");
    Json list = json(expectStatus(*c, 200, "session.segments", id));
    EXPECT_EQ(list["state"], "ended");  // the played offset 0.55 reached the end of the last segment
    // That progress published the buffer in its ended state, then the end of the task.
    const std::vector<Json> seen = eventsUntilTerminal(*c, id);
    // Needed before the last entry but one is indexed.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back()["event"], "task.completed");
    const Json& before = seen[seen.size() - 2];
    EXPECT_EQ(before["event"], "reading.buffer");
    EXPECT_EQ(before["data"]["state"], "ended");
    // A well-formed session id that does not exist, so the answer is 404 and not a complaint about
    // form.
    expectStatus(
        *c, 404, "session.progress", "00000000-0000-0000-0000-000000000000",
        R"({"segment_id":"seg000000","state":"playing","segment_played_seconds":0,"playback_speed":1})");
}

// A negative played time is malformed progress: refused before the session is looked up, whatever the
// session and segment, and it leaves the playback position where it was.
TEST_F(TtsSessions, NegativePlayedSecondsIsMalformedProgress) {
    auto c = start({"--mock"});
    std::string id = create(*c, Json{{"text", longText()}, {"target_buffer_seconds", 5}});
    events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; });
    auto progress = [&](const std::string& session, const std::string& seg, double played, int status) {
        Json p{{"segment_id", seg},
               {"state", "playing"},
               {"segment_played_seconds", played},
               {"playback_speed", 1}};
        return json(expectStatus(*c, status, "session.progress", session, p.dump()));
    };
    // Puts playback on segment 3, which gives "before", "after" and "playing" in the cases below
    // their meaning.
    progress(id, "seg000003", 0.1, 200);
    struct Case {
        const char* what;
        std::string session;
        const char* segment;
    };
    // With a valid played time the first three cases would be refused for reasons of their own: no
    // such session, segment not ready, stale progress. One common answer shows that the time is
    // checked first.
    const Case cases[] = {
        {"unknown session", "00000000-0000-0000-0000-000000000000", "seg000000"},
        {"segment not in the cache", id, "seg000009"},
        {"segment before the playing one", id, "seg000001"},
        {"cached segment after the playing one", id, "seg000004"},
        {"the playing segment", id, "seg000003"},
    };
    for (const Case& k : cases) {
        // Names the case in a failure, since the expected code and message are the same for all of
        // them.
        SCOPED_TRACE(k.what);
        Json e = progress(k.session, k.segment, -0.25, 400);
        EXPECT_EQ(e["error"]["code"], "INVALID_PROGRESS");
        EXPECT_EQ(e["error"]["message"], "invalid playback progress");
    }
    // Still on the third segment: reporting it again is not stale.
    progress(id, "seg000003", 0.2, 200);
}

TEST_F(TtsSessions, SeekRestartAndControls) {
    auto c = start({"--mock"});
    std::string id = create(*c, Json{{"text", longText()}});
    auto first = events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; });
    ASSERT_FALSE(first.empty());
    // Kept so that the wait after the seek begins behind the first generation.completed; otherwise
    // it would stop at that old event.
    uint64_t cursor = first.back()["event_id"];
    Json seek =
        json(expectStatus(*c, 200, "session.control", id, R"({"action":"seek","segment_id":"seg000002"})"));
    EXPECT_EQ(seek["accepted"], true);
    // The six segments are numbered 0 to 5, so this id is the first one past the end.
    Json out =
        json(expectStatus(*c, 400, "session.control", id, R"({"action":"seek","segment_id":"seg000006"})"));
    EXPECT_EQ(out["error"]["message"], "seek segment is out of range");
    // A missing segment and a missing action are malformed calls (400); an action that is given
    // but unknown gets 422.
    expectStatus(*c, 400, "session.control", id, R"({"action":"seek"})");
    expectStatus(*c, 400, "session.control", id, R"({})");
    expectStatus(*c, 422, "session.control", id, R"({"action":"rewind"})");
    // After the seek the cache is rebuilt from segment 2 under epoch 2.
    auto evs = events(
        *c, id, [](const Json& e) { return e["event"] == "generation.completed"; }, 200, cursor);
    // An empty list would mean that nothing happened after the cursor, and the listing checks
    // would then say little.
    ASSERT_FALSE(evs.empty());
    Json list = json(expectStatus(*c, 200, "session.segments", id));
    EXPECT_EQ(list["generation_epoch"], 2);
    // Segments 2 to 5. Those before the sought one are not made again.
    EXPECT_EQ(list["segments"].size(), 4u);
    Json restart = json(expectStatus(*c, 200, "session.control", id, R"({"action":"restart"})"));
    // A restart begins at segment 0, so the four segments cached further on do not help it.
    EXPECT_EQ(restart["cached_segments"], 0);  // segment 0 is not cached after the seek
    EXPECT_GT(restart["event_cursor"].get<uint64_t>(), 0u);
}

// The creation reply, the listing and the restart reply, member by member: before any segment is cached the
// listing is empty with no speed figures; afterwards each entry carries its speed limits.
TEST_F(TtsSessions, RepliesAndListingInOrder) {
    using Ordered = nlohmann::ordered_json;
    const auto keys = [](const Ordered& o) {
        std::vector<std::string> out;
        for (const auto& item : o.items()) out.push_back(item.key());
        return out;
    };
    // The same list serves for the empty and the filled listing: its members do not depend on
    // whether a segment exists.
    const std::vector<std::string> head = {"session_id",  "state",       "generation_epoch", "voice_version",
                                           "cache_pressure", "cache_bytes", "initial_rtf", "current_rtf",
                                           "overall_rtf", "rtf_source",  "segments"};
    {
        // The one segment takes five seconds to make: nothing is cached yet.
        auto slow = start({"--mock", "--mock-delay-ms", "5000"});
        const std::string sid =
            json(expectStatus(*slow, 201, "session.create", "", R"({"text":"Hello world."})"))["session_id"];
        Ordered empty = Ordered::parse(expectStatus(*slow, 200, "session.segments", sid).body);
        EXPECT_EQ(keys(empty), head);
        EXPECT_EQ(empty["segments"], Ordered::array());
        // Null and not zero, since a factor of zero would read as a measurement.
        EXPECT_TRUE(empty["initial_rtf"].is_null());
        EXPECT_TRUE(empty["current_rtf"].is_null());
        EXPECT_TRUE(empty["overall_rtf"].is_null());
        EXPECT_EQ(empty["rtf_source"], "task_initial_sample");
        EXPECT_EQ(empty["cache_bytes"], 0);
    }
    // Half a second of delay for half a second of audio brings the real-time factor to at least 1,
    // well away from the tolerances used below.
    auto c = start({"--mock", "--mock-delay-ms", "500"});
    Ordered created = Ordered::parse(expectStatus(*c, 201, "session.create", "", R"({"text":"Hello world."})").body);
    EXPECT_EQ(keys(created), (std::vector<std::string>{"session_id", "revision", "segmentation_version",
                                                       "boundary_version", "total_lines", "total_clauses", "state",
                                                       "voice_version"}));
    const std::string id = created["session_id"];
    events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; });
    Ordered list = Ordered::parse(expectStatus(*c, 200, "session.segments", id).body);
    EXPECT_EQ(keys(list), head);
    ASSERT_EQ(list["segments"].size(), 1u);
    const Ordered& entry = list["segments"][0];
    EXPECT_EQ(keys(entry), (std::vector<std::string>{"segment_id", "start", "end", "audio_seconds", "performance",
                                                     "generation_epoch", "voice_version", "audio_url"}));
    EXPECT_EQ(keys(entry["performance"]), (std::vector<std::string>{"generation_seconds", "rtf", "playback_speed_max",
                                                                    "playback_speed_recommended"}));
    const double rtf = entry["performance"]["rtf"];
    ASSERT_GE(rtf, 1.0);  // half a second of delay for half a second of audio
    // The highest speed is the one at which playback uses up audio as fast as it is made; three
    // quarters of that is recommended. With a factor of 1.25 they are 0.8 and 0.6.
    EXPECT_NEAR(entry["performance"]["playback_speed_max"].get<double>(), 1.0 / rtf, 1e-3);
    EXPECT_NEAR(entry["performance"]["playback_speed_recommended"].get<double>(), 0.75 / rtf, 1e-3);
    // With a single segment the initial, current and overall factors rest on the same sample and
    // must agree.
    EXPECT_NEAR(list["initial_rtf"].get<double>(), rtf, 1e-3);
    EXPECT_NEAR(list["current_rtf"].get<double>(), rtf, 1e-3);
    EXPECT_NEAR(list["overall_rtf"].get<double>(), rtf, 1e-3);
    EXPECT_EQ(list["cache_bytes"], 24044);
    Ordered restart = Ordered::parse(expectStatus(*c, 200, "session.control", id, R"({"action":"restart"})").body);
    EXPECT_EQ(keys(restart), (std::vector<std::string>{"accepted", "event_cursor", "cached_segments"}));
    // The restart finds segment 0 in the cache and announces it again instead of making it again,
    // so no segment.generating may follow.
    EXPECT_EQ(restart["cached_segments"], 1);
    // Starting from the cursor in the restart reply leaves out the events of the first run, which
    // have the same names.
    auto again = events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; }, 8,
                        restart["event_cursor"].get<uint64_t>());
    EXPECT_EQ(names(again), (std::vector<std::string>{"segment.ready", "generation.completed"}));
}

TEST_F(TtsSessions, SegmentLargerThanTheCacheFailsTheTask) {
    auto c = start({"--mock", "--cache-limit-bytes", "4096"});
    // One segment of 24,044 bytes can never fit in 4,096. Making room would not help, so the task
    // fails instead of pausing as it does in the next test.
    std::string id = create(*c, Json{{"text", "Hello world."}});
    // Waits for the terminal event, as generation.completed never comes in a failed task.
    auto evs = eventsUntilTerminal(*c, id);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back()["event"], "task.failed");
    EXPECT_EQ(evs.back()["data"]["error_code"], "SYNTHESIS_FAILED");
    // The segment was made; only the limit refused it, so the service stays healthy.
    Json h = json(expectStatus(*c, 200, "health.get"));
    EXPECT_EQ(h["worker_state"], "idle");
    EXPECT_EQ(h["service_state"], "ready");
}

TEST_F(TtsSessions, CachePressurePausesGeneration) {
    // Two mock segments (24,044 bytes each) do not fit in 40,000 bytes.
    auto c = start({"--mock", "--cache-limit-bytes", "40000"});
    std::string id = create(*c, Json{{"text", longText()}});
    // generation.completed cannot be awaited here: generation stops after one segment with five
    // still to make.
    auto evs = events(*c, id, [](const Json& e) { return e["event"] == "cache.pressure"; });
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back()["event"], "cache.pressure");
    Json list = json(expectStatus(*c, 200, "session.segments", id));
    EXPECT_EQ(list["cache_pressure"], true);
    // One segment uses 24,044 bytes, and a second would bring the cache to 48,088, over the limit
    // of 40,000.
    EXPECT_EQ(list["segments"].size(), 1u);
    // Playing into segment 0 evicts nothing before it, but the next segment still cannot fit.
    expectStatus(
        *c, 200, "session.progress", id,
        R"({"segment_id":"seg000000","state":"playing","segment_played_seconds":0.2,"playback_speed":1})");
}

// Past 90 % of the cache limit, progress evicts the cached segments before the one played, oldest first,
// until the cache is at 75 %. Five mock segments (24,044 bytes each) fill 96 % of 125,000 bytes.
TEST_F(TtsSessions, CachePressureEvictsPlayedSegmentsOldestFirst) {
    // Five segments take 120,220 bytes and a sixth would need 144,264. The two marks are 112,500
    // bytes (90 %) and 93,750 (75 %).
    auto c = start({"--mock", "--cache-limit-bytes", "125000"});
    std::string id = create(*c, Json{{"text", longText()}});
    // Cache pressure is announced when the sixth segment does not fit, so five are cached by then.
    ASSERT_FALSE(events(*c, id, [](const Json& e) { return e["event"] == "cache.pressure"; }).empty());
    ASSERT_EQ(json(expectStatus(*c, 200, "session.segments", id))["segments"].size(), 5u);
    const auto play = [&](const char* segment) {
        Json p{{"segment_id", segment}, {"state", "playing"}, {"segment_played_seconds", 0.1}, {"playback_speed", 1}};
        expectStatus(*c, 200, "session.progress", id, p.dump());
    };
    // Reads the listing anew at each call, since eviction and generation both change it.
    const auto cached = [&] {
        std::vector<std::string> ids;
        const Json list = json(expectStatus(*c, 200, "session.segments", id));
        for (const Json& segment : list["segments"]) ids.push_back(segment["segment_id"]);
        return ids;
    };
    // Only segment 0 lies before the one played; the cache stays above 75 % all the same.
    play("seg000001");
    ASSERT_FALSE(cached().empty());
    // Only the first entry is checked. Without segment 0 the cache holds 96,176 bytes, still above
    // 93,750, and the last segment may or may not have arrived by now.
    EXPECT_EQ(cached().front(), "seg000001");
    // The room made lets the last segment come: five cached again.
    ASSERT_FALSE(events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; }).empty());
    // Four segments and the new one are 120,220 bytes again, which is past 90 % and makes the next
    // progress report evict.
    ASSERT_EQ(cached().size(), 5u);
    // Segments 1 and 2 go (segment 0 is gone already); then 72,132 bytes are below 75 %.
    play("seg000004");
    // Dropping segment 1 leaves 96,176 bytes, still too many; dropping segment 2 as well leaves
    // 72,132, and eviction stops there.
    EXPECT_EQ(cached(), (std::vector<std::string>{"seg000003", "seg000004", "seg000005"}));
}

// A restart announces the cached segments from the first, 24 at most; a session that had ended when
// another voice was made active cannot be restarted from its cache.
TEST_F(TtsSessions, RestartAnnouncesAtMost24CachedSegments) {
    auto c = start({"--mock"});
    // Both voices are registered before the session exists, so that the switch at the end needs
    // only an activation.
    auto [va, vb] = registerTwoVoicesFirstActive(*c);
    std::string text;
    for (int i = 0; i < 5; ++i) text += longText();
    std::string id = create(*c, Json{{"text", text}});
    // Each segment brings a generating and a ready event, so thirty segments need more than sixty;
    // the default limit of 64 would leave hardly any room.
    auto made = events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; }, 256);
    ASSERT_FALSE(made.empty());
    ASSERT_EQ(made.back()["event"], "generation.completed");
    // Five texts of six segments. All thirty are cached, so the 24 below is the limit of the
    // announcement and not of the cache.
    ASSERT_EQ(json(expectStatus(*c, 200, "session.segments", id))["segments"].size(), 30u);
    Json restart = json(expectStatus(*c, 200, "session.control", id, R"({"action":"restart"})"));
    EXPECT_EQ(restart["cached_segments"], 24);
    // Stops at the 24th segment, number 23, and reads only what came after the restart.
    auto announced = events(
        *c, id, [](const Json& e) { return e["event"] == "segment.ready" && e["data"]["segment_id"] == "seg000023"; },
        64, restart["event_cursor"].get<uint64_t>());
    std::vector<std::string> ready;
    // Other events may stand between the announcements, so only the ready ones are collected.
    for (const Json& e : announced)
        if (e["event"] == "segment.ready") ready.push_back(e["data"]["segment_id"]);
    ASSERT_EQ(ready.size(), 24u);
    for (int i = 0; i < 24; ++i) {
        char want[16];
        // Ids have six digits with leading zeros, so the loop also proves that the announcements
        // come in order and without gaps.
        snprintf(want, sizeof want, "seg%06d", i);
        EXPECT_EQ(ready[(size_t)i], want);
    }
    // Heard to its end, then another voice: the cache is of the old one.
    Json last{{"segment_id", "seg000029"}, {"state", "playing"}, {"segment_played_seconds", 0.5}, {"playback_speed", 1}};
    expectStatus(*c, 200, "session.progress", id, last.dump());
    // The last segment was heard whole, so the session has ended before the voice changes. Its
    // cached audio then stays that of the first voice.
    ASSERT_EQ(json(expectStatus(*c, 200, "session.segments", id))["state"], "ended");
    expectStatus(*c, 200, "voices.activate", "", Json{{"voice_id", vb["voice_id"]}}.dump());
    // The session still exists, so this is a conflict (409) with its own code and not a 404.
    Json refused = json(expectStatus(*c, 409, "session.control", id, R"({"action":"restart"})"));
    EXPECT_EQ(refused["error"]["code"], "CACHE_UNAVAILABLE");
    EXPECT_EQ(refused["error"]["message"], "cached session cannot be reused");
}

TEST_F(TtsSessions, RawDiagnosticsAreFetchedOnce) {
    // Started without --mock, because a service configured on the command line would refuse the
    // configure call that turns raw audio on.
    auto c = start({});
    expectStatus(*c, 200, "service.configure", "", R"({"mock":1,"diagnostic_raw_audio":1})");
    std::string id = create(*c, Json{{"text", "Hello world."}});
    events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; });
    Reply raw = expectStatus(*c, 200, "session.audio.raw", id + "/seg000000");
    ASSERT_EQ(raw.body.size(), 24044u);
    // The unprocessed mock segment: half a second of a 440 Hz tone at 4 % of full scale.
    for (size_t k = 0; k < 12000; ++k) {
        // Copied with memcpy because the samples sit at a byte offset in a string, where reading
        // through an int16_t pointer would not be valid.
        int16_t sample;
        memcpy(&sample, raw.body.data() + 44 + 2 * k, 2);
        // 1310.68 is 4 % of 32767. The match is exact, so the rounding must be to the nearest
        // whole number, as the service does it.
        ASSERT_EQ(sample, (int16_t)std::nearbyint(std::sin(2.0 * M_PI * 440.0 * (double)k / 24000.0) * 1310.68))
            << k;
    }
    // The first fetch used up the raw copy. The processed audio of the same segment is not
    // affected and can still be fetched.
    expectStatus(*c, 404, "session.audio.raw", id + "/seg000000");
    expectStatus(*c, 200, "session.audio", id + "/seg000000");
}

// A mock segment's generation time includes its delay.
TEST_F(TtsSessions, MockDelayCountsAsGenerationTime) {
    auto c = start({"--mock", "--mock-delay-ms", "200"});
    std::string id = create(*c, Json{{"text", "Hello world."}});
    auto evs = events(*c, id, [](const Json& e) { return e["event"] == "segment.ready"; });
    ASSERT_FALSE(evs.empty());
    ASSERT_EQ(evs.back()["event"], "segment.ready");
    const Json& data = evs.back()["data"];
    EXPECT_EQ(data["audio_seconds"], 0.5);
    // Lower bounds only, as a slow machine may take longer. At least 0.2 seconds for 0.5 seconds
    // of audio gives a factor of at least 0.4.
    EXPECT_GE(data["performance"]["generation_seconds"].get<double>(), 0.2);
    EXPECT_GE(data["performance"]["rtf"].get<double>(), 0.4);
}

// A deletion while the segment is being made is carried out when the segment ends, as long as the
// session is still stopping then; a control call in between (a pause) leaves the session in place.
TEST_F(TtsSessions, DeleteWhileSynthesisingWaitsForTheSegmentsEnd) {
    struct DeferredDeleteCase {
        const char* name;
        const char* controlAfterDelete;  // nullptr: none
        bool sessionGoes;
    };
    // Both cases delete in the same way; the pause in the second one replaces the stopping state
    // that the deferred deletion looks for.
    const DeferredDeleteCase cases[] = {
        {"delete alone", nullptr, true},
        {"delete, then pause", R"({"action":"pause"})", false},
    };
    for (const DeferredDeleteCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = start({"--mock", "--mock-delay-ms", "400"});
        std::string id = create(*c, Json{{"text", longText()}});
        // Once this event is out the 400 ms delay is running, so the deletion arrives while the
        // segment is being made.
        events(*c, id, [](const Json& e) { return e["event"] == "segment.generating"; });
        expectStatus(*c, 202, "session.delete", id);
        // Until the segment ends the session can still be listed, and its state shows that a stop
        // was asked for.
        EXPECT_EQ(json(expectStatus(*c, 200, "session.segments", id))["state"], "stopping");
        if (tc.controlAfterDelete) expectStatus(*c, 202, "session.control", id, tc.controlAfterDelete);
        Json h = json(expectStatus(*c, 200, "health.get"));
        // The outcome is decided when the segment ends, so the test waits for an idle worker, for
        // 250 x 20 ms or about five seconds at most.
        for (int i = 0; i < 250 && h["worker_state"] != "idle"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            h = json(expectStatus(*c, 200, "health.get"));
        }
        ASSERT_EQ(h["worker_state"], "idle");
        // Called directly and not through expectStatus, because the right status depends on the
        // case.
        Reply listing = c->call("session.segments", id);
        if (tc.sessionGoes) {
            EXPECT_EQ(listing.status, 404);
            EXPECT_TRUE(std::filesystem::is_empty(sessionsFolder()));
        } else {
            ASSERT_EQ(listing.status, 200);
            EXPECT_EQ(json(listing)["state"], "paused");
            // The session survives, but the segment that was under way when the deletion came is
            // not kept.
            EXPECT_EQ(json(listing)["segments"].size(), 0u);
        }
    }
}

// The mock delay stands for synthesis time and runs out whole: a stop during it ends the task only
// after it, and the segment made meanwhile is dropped (the service's own event times tell).
TEST_F(TtsSessions, StopDuringTheMockDelayEndsTheTaskAfterTheDelay) {
    auto c = start({"--mock", "--mock-delay-ms", "600"});
    std::string id = create(*c, Json{{"text", "Hello world."}});
    auto started = events(*c, id, [](const Json& e) { return e["event"] == "segment.generating"; });
    ASSERT_FALSE(started.empty());
    // Its id and time stamp are used below, so the list must really end with this event.
    ASSERT_EQ(started.back()["event"], "segment.generating");
    expectStatus(*c, 200, "session.control", id, R"({"action":"stop"})");
    // Read from just after segment.generating, so anything the stopped segment still produced
    // would show up in this list.
    auto ended = events(*c, id, [](const Json& e) { return e["event"] == "task.completed"; }, 100,
                        started.back()["event_id"].get<uint64_t>());
    ASSERT_FALSE(ended.empty());
    // No segment.ready between the two: the finished segment was dropped without being announced.
    EXPECT_EQ(names(ended), (std::vector<std::string>{"reading.state", "task.completed"}));
    EXPECT_EQ(ended.back()["data"]["status"], "ended");
    // Both times are stamped by the service, so delays in the test process do not count.
    const double waited =
        ended.back()["data"]["timestamp"].get<double>() - started.back()["data"]["timestamp"].get<double>();
    // Ten milliseconds less than the 600 ms delay, to leave room for rounding and timer
    // differences.
    EXPECT_GE(waited, 0.59);
}

// Generation runs ahead of playback only as far as the target buffer, counted in seconds heard at the session's
// speed: with 5 s asked for and half-second segments, ten are made at speed 1 and twenty at speed 2, and
// playing into the first makes one more.
TEST_F(TtsSessions, TheTargetBufferHoldsGenerationAheadOfPlayback) {
    // Twenty-four segments are more than the twenty that the faster case asks for, so the buffer
    // and not the end of the text stops generation.
    std::string text;
    for (int i = 0; i < 4; ++i) text += longText();  // twenty-four segments
    struct Case {
        double speed;
        size_t ready;
    };
    // At speed 1 a segment is heard for 0.5 seconds and ten fill the five seconds; at speed 2 it
    // is heard for 0.25 seconds and twenty are needed.
    for (const Case& tc : {Case{1.0, 10}, Case{2.0, 20}}) {
        SCOPED_TRACE(tc.speed);
        auto c = start({"--mock"});
        std::string id = create(*c, Json{{"text", text}, {"target_buffer_seconds", 5}, {"playback_speed", tc.speed}});
        // Waits for the given number of ready events, then for an idle worker, and answers how
        // many segments are cached. The events are read from the first each time, so the number is
        // a total and not an increase.
        const auto settled = [&](size_t count) {
            size_t seen = 0;
            events(*c, id, [&](const Json& e) { return e["event"] == "segment.ready" && ++seen == count; }, 200);
            // An idle worker shows that generation has really paused. Right after the last ready
            // event one more segment could be on its way and go unnoticed.
            Json h = json(expectStatus(*c, 200, "health.get"));
            for (int i = 0; i < 250 && h["worker_state"] != "idle"; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                h = json(expectStatus(*c, 200, "health.get"));
            }
            EXPECT_EQ(h["worker_state"], "idle");
            return json(expectStatus(*c, 200, "session.segments", id))["segments"].size();
        };
        EXPECT_EQ(settled(tc.ready), tc.ready);
        // A quarter of a second played takes the buffer just below five seconds, to 4.75 at speed
        // 1 and 4.875 at speed 2. One more segment fills it past the target again.
        Json p{{"segment_id", "seg000000"}, {"state", "playing"}, {"segment_played_seconds", 0.25}, {"playback_speed", tc.speed}};
        expectStatus(*c, 200, "session.progress", id, p.dump());
        EXPECT_EQ(settled(tc.ready + 1), tc.ready + 1);
    }
}

// A seek while a segment is being made drops that segment: it is never announced, generation goes on from the
// sought segment, and the worker reports no error.
TEST_F(TtsSessions, ASeekDuringSynthesisDropsTheSegmentBeingMade) {
    // The delay leaves time for the seek to arrive while segment 0 is still being made.
    auto c = start({"--mock", "--mock-delay-ms", "400"});
    std::string id = create(*c, Json{{"text", longText()}});
    auto started = events(*c, id, [](const Json& e) { return e["event"] == "segment.generating"; });
    ASSERT_FALSE(started.empty());
    ASSERT_EQ(started.back()["event"], "segment.generating");
    const std::string dropped = started.back()["data"]["segment_id"];
    // Makes sure the segment under way lies before the target of the seek; the checks below rely
    // on it being segment 0.
    ASSERT_EQ(dropped, "seg000000");
    expectStatus(*c, 200, "session.control", id, R"({"action":"seek","segment_id":"seg000004"})");
    // Starts behind the generating event of segment 0, so a late announcement of that segment
    // would be in the list.
    auto after = events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; }, 64,
                        started.back()["event_id"].get<uint64_t>());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()["event"], "generation.completed");
    std::vector<std::string> ready;
    for (const Json& e : after)
        if (e["event"] == "segment.ready") ready.push_back(e["data"]["segment_id"]);
    // Only the sought segment and the one after it are announced, and segment 0 is absent although
    // its synthesis had begun.
    EXPECT_EQ(ready, (std::vector<std::string>{"seg000004", "seg000005"}));
    Json list = json(expectStatus(*c, 200, "session.segments", id));
    ASSERT_EQ(list["segments"].size(), 2u);
    EXPECT_EQ(list["segments"][0]["segment_id"], "seg000004");
    Json h = json(expectStatus(*c, 200, "health.get"));
    // Compared with the bad states rather than with "idle", since the worker may not have come to
    // rest yet.
    EXPECT_NE(h["worker_state"], "error");
    EXPECT_NE(h["service_state"], "degraded");
    // The dropped segment leaves no audio to fetch either.
    expectStatus(*c, 404, "session.audio", id + "/seg000000");
}

TEST_F(TtsSessions, StalledWorkerIsReported) {
    // The segment takes five seconds, the stall is reported after one: health is asked until it says so,
    // which must happen while the segment is still being made.
    auto c = start({"--mock", "--mock-delay-ms", "5000", "--worker-stall-timeout", "1"});
    std::string id = create(*c, Json{{"text", "Hello world."}});
    events(*c, id, [](const Json& e) { return e["event"] == "segment.generating"; });
    Json h = json(expectStatus(*c, 200, "health.get"));
    // Ends at the first answer other than "running". The 250 tries of 20 ms are about as long as
    // the segment itself.
    for (int i = 0; i < 250 && h["worker_state"] == "running"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        h = json(expectStatus(*c, 200, "health.get"));
    }
    EXPECT_EQ(h["worker_state"], "stalled");
    EXPECT_EQ(h["service_state"], "degraded");
    EXPECT_GE(h["last_worker_progress_age_seconds"].get<double>(), 1.0);
    // The stall is only reported: the session stays the active task and is not ended by it.
    EXPECT_EQ(h["active_task_id"], id);
}

// The stall threshold (50 ms here) holds for a segment being made, but while the worker applies a voice
// change (held for a second here) it is at least 300 s: health says the worker runs.
TEST_F(TtsSessions, AVoiceChangeIsNotAStall) {
    // The command line takes whole seconds from 1 upwards, so a threshold of 50 ms is set through
    // the environment. Both entries must be added before start(), which copies the list.
    environment_.push_back({"TESSARIL_TTS_TEST_WORKER_STALL_TIMEOUT_MS", "50"});
    environment_.push_back({"TESSARIL_TTS_TEST_MOCK_VOICE_CHANGE_MS", "1000"});
    const struct {
        const char* busy;
        const char* worker;
        const char* service;
    } cases[] = {
        {"segment", "stalled", "degraded"},
        {"voice change", "running", "ready"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.busy);
        // The segment delay equals the time the voice change is held, so both kinds of work last
        // about a second and differ only in how they are judged.
        auto c = start({"--mock", "--mock-delay-ms", "1000"});
        // Declared outside the branch because it has to live until the join at the end of the
        // round.
        std::thread activation;
        if (std::string(row.busy) == "segment") {
            std::string id = create(*c, Json{{"text", "Hello world."}});
            events(*c, id, [](const Json& e) { return e["event"] == "segment.generating"; });
        } else {
            const std::string a = (root_ / "a.wav").string();
            tessaril::test::writeFile(a, referenceWav(0));
            Json va = json(expectStatus(*c, 201, "voices.register", "", Json{{"source_path", a}}.dump()));
            // The call returns only once the change is done, so it runs on its own thread while
            // this one asks for health. The client is captured by reference and must outlive the
            // thread; the join below sees to that.
            activation = std::thread([&c, va] {
                EXPECT_EQ(c->call("voices.activate", "", Json{{"voice_id", va["voice_id"]}}.dump()).status, 200);
            });
        }
        // Asked until the work has gone on for four times the threshold.
        Json h = json(expectStatus(*c, 200, "health.get"));
        // The age is null while the worker has nothing to do, hence the test for a number. 0.2
        // seconds is four times the threshold of 50 ms, so a stall would have been noticed by
        // then.
        for (int i = 0; i < 400 && !(h["last_worker_progress_age_seconds"].is_number() &&
                                     h["last_worker_progress_age_seconds"].get<double>() >= 0.2);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            h = json(expectStatus(*c, 200, "health.get"));
        }
        ASSERT_TRUE(h["last_worker_progress_age_seconds"].is_number()) << h.dump();
        // Both kinds of work last about a second. An age beyond that would mean the answer came
        // too late to tell a stall from finished work.
        EXPECT_LT(h["last_worker_progress_age_seconds"].get<double>(), 1.0) << "the work ended first";
        EXPECT_EQ(h["worker_state"], row.worker);
        EXPECT_EQ(h["service_state"], row.service);
        if (activation.joinable()) activation.join();
    }
}

TEST_F(TtsSessions, VoiceSwitchRegeneratesFromThePlaybackPosition) {
    auto c = start({"--mock"});
    auto [va, vb] = registerTwoVoicesFirstActive(*c);
    std::string id = create(*c, Json{{"text", longText()}});
    auto first = events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; });
    // The id of the last event is used as the cursor below, so the list must not be empty.
    ASSERT_FALSE(first.empty());
    // Sets the playback position, which decides where the new voice takes over.
    expectStatus(
        *c, 200, "session.progress", id,
        R"({"segment_id":"seg000002","state":"playing","segment_played_seconds":0.1,"playback_speed":1})");
    Json act = json(expectStatus(*c, 200, "voices.activate", "", Json{{"voice_id", vb["voice_id"]}}.dump()));
    // The second activation in this service gives version 2. The epoch goes from 1 to 2 as it does
    // after a seek, because the cached audio no longer fits.
    EXPECT_EQ(act["voice_version"], 2);
    EXPECT_EQ(act["generation_epoch"], 2);
    // Reads behind the first generation.completed, so the wait ends with the one that belongs to
    // the new voice.
    auto after = events(
        *c, id, [](const Json& e) { return e["event"] == "generation.completed"; }, 64,
        first.back()["event_id"]);
    std::vector<std::string> seen = names(after);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "voice.changed"), seen.end());
    Json list = json(expectStatus(*c, 200, "session.segments", id));
    EXPECT_EQ(list["voice_version"], 2);
    // Segments 2 to 5; the audio of the old voice is gone from the listing, including what had
    // been played.
    ASSERT_EQ(list["segments"].size(), 4u);  // regenerated from segment 2
    EXPECT_EQ(list["segments"][0]["segment_id"], "seg000002");
    Json restart = json(expectStatus(*c, 200, "session.control", id, R"({"action":"restart"})"));
    // Segment 0 is no longer cached, so there is nothing to announce from the start of the text.
    EXPECT_EQ(restart["cached_segments"], 0);
}

TEST_F(TtsSessions, EventRingKeepsTheLatest256) {
    auto c = start({"--mock"});
    std::string text;
    for (int i = 0; i < 140; ++i)
        text += "Sentence " + std::to_string(i) +
                " is long enough on its own to become one segment of the reading session here, because it "
                "keeps adding ordinary words. ";
    // 140 half-second segments are 70 seconds of audio. The target of 300 seconds keeps generation
    // from pausing before the last one.
    std::string id = create(*c, Json{{"text", text}, {"target_buffer_seconds", 300}});
    // 1 + 2 x 140 + 1 events: the oldest ones are overwritten.
    EventReply first = c->nextEvent(id, 0);
    Json oldest = Json::parse(first.body);
    // One events() call is bounded in time and in number, so it is repeated from the last event
    // seen until generation has completed. No new segment events can then shift the ring while it
    // is read.
    while (oldest["event"] != "generation.completed") {
        // Wait for the last segment before reading the ring.
        auto tail = events(
            *c, id, [](const Json& e) { return e["event"] == "generation.completed"; }, 400,
            oldest["event_id"].get<uint64_t>());
        ASSERT_FALSE(tail.empty());
        oldest = tail.back();
    }
    uint64_t last = oldest["event_id"];
    // Cursor 0 asks for an event that has been overwritten; the answer is the oldest one still
    // held.
    Json head = Json::parse(c->nextEvent(id, 0).body);
    // Ids rise by one, so 256 kept events run from last - 255 to last. With a last id of 282 the
    // oldest would be 27.
    EXPECT_EQ(head["event_id"].get<uint64_t>(), last - 255);
    EXPECT_GT(head["event_id"].get<uint64_t>(), 1u);
}

TEST_F(TtsSessions, AudioRepliesUpTo80MiB) {
    auto c = start({"--mock"});
    std::string id = create(*c, Json{{"text", "Hello world."}});
    events(*c, id, [](const Json& e) { return e["event"] == "generation.completed"; });
    // Stand-in segment files at the reply limit and one byte over it.
    std::string file = sessionsFolder() + "/" + id + "/seg000000.wav";
    // 83886080 is 80 x 1024 x 1024. Growing the file adds zero bytes at its end and keeps the
    // header, so the reply still begins with RIFF.
    std::filesystem::resize_file(file, 83886080);
    Reply big = expectStatus(*c, 200, "session.audio", id + "/seg000000");
    EXPECT_EQ(big.body.size(), 83886080u);
    EXPECT_EQ(big.body.substr(0, 4), "RIFF");
    std::filesystem::resize_file(file, 83886081);
    // The limit applies to the whole file, header included, and the reply is refused rather than
    // cut short.
    Json over = json(expectStatus(*c, 413, "session.audio", id + "/seg000000"));
    EXPECT_EQ(over["error"]["message"], "audio segment exceeds the XPC response limit");
    std::filesystem::resize_file(file, 0);
    // The session still lists the segment, so an empty file is an internal error (500) and not a
    // missing segment (404).
    Json empty = json(expectStatus(*c, 500, "session.audio", id + "/seg000000"));
    EXPECT_EQ(empty["error"]["message"], "invalid audio segment");
}

}  // namespace
}  // namespace tessaril::tts::test
