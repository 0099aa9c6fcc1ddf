// Voice registry and benchmark against the mock synthesiser.
#include <openssl/evp.h>

#include <filesystem>
#include <thread>

#include "tests/tts-service/ServiceHarness.hpp"

namespace tessaril::tts::test {
namespace {

// Exercises a running speech service through its named calls, checking the status and JSON body of
// the replies. A voice goes through two steps: registering a reference file yields a voice_id, and
// activating that id raises the voice version that sessions report. Later calls depend on this
// state, so a test activates a voice before it creates a session that names it. Benchmarks leave a
// speed figure that a following session of the same locale takes as its initial one, until the
// voice changes. Tests that must catch work in progress slow the mock down with a delay and wait
// on task events or health polls.
class TtsVoices : public ServiceTest {
protected:
    // Hands back the path it has just written, so the call can sit inside a payload and the file
    // exists before the request is sent.
    std::string wav(const std::string& name, const std::string& bytes) {
        std::string path = (root_ / name).string();
        tessaril::test::writeFile(path, bytes);
        return path;
    }
    // The body is parsed for refusals as well as for successes, so a caller that passes an error
    // status can read the error code from the result.
    Json registerVoice(TtsClient& c, const Json& payload, int status = 201) {
        return json(expectStatus(c, status, "voices.register", "", payload.dump()));
    }
};

TEST_F(TtsVoices, RegistrationDedupesAndLimits) {
    auto c = start({"--mock"});
    std::string a = wav("a.wav", referenceWav(0));
    Json first = registerVoice(*c, Json{{"source_path", a}});
    EXPECT_EQ(first["source_kind"], "wav");
    // Neither a mode nor a transcript was given, which selects "demo_icl"; the same file with a
    // transcript becomes "icl" further down.
    EXPECT_EQ(first["mode"], "demo_icl");
    // 64 characters is a 32-byte digest written in hex.
    EXPECT_EQ(first["source_hash"].get<std::string>().size(), 64u);
    // The same file in the same mode returns the existing voice and must not use up another place,
    // which the count at the end relies on.
    Json again = registerVoice(*c, Json{{"source_path", a}});
    EXPECT_EQ(again["voice_id"], first["voice_id"]);
    // The mode is part of a voice's identity: the same audio in another mode is a separate voice.
    Json other = registerVoice(*c, Json{{"source_path", a}, {"mode", "xvector"}});
    EXPECT_NE(other["voice_id"], first["voice_id"]);
    Json icl = registerVoice(*c, Json{{"source_path", a}, {"reference_text", "a transcript"}});
    EXPECT_EQ(icl["mode"], "icl");
    // Three voices exist by now (demo_icl, xvector and icl), so thirteen more bring the registry
    // to exactly 16. Adding a registration above means lowering this bound.
    for (int i = 1; i <= 13; ++i)
        registerVoice(*c, Json{{"source_path", wav("v" + std::to_string(i) + ".wav", referenceWav(i))}});
    // The seventeenth distinct voice is refused, although its file is as well formed as the
    // others.
    Json full = registerVoice(*c, Json{{"source_path", wav("v99.wav", referenceWav(99))}}, 409);
    EXPECT_EQ(full["error"]["code"], "VOICE_LIMIT");
    Json list = json(expectStatus(*c, 200, "voices.list"));
    // Exactly 16 also shows that the repeated registration added no entry and that the refused one
    // left none behind.
    EXPECT_EQ(list["voices"].size(), 16u);
    // Registering makes no voice active, however many there are.
    EXPECT_TRUE(list["active_voice_id"].is_null());
    // The private copies live in the runtime folder.
    EXPECT_TRUE(std::filesystem::exists(runtime_ +
                                        "/tessaril-tts-service-com.tessaril.app.tts-service/voices/" +
                                        first["source_hash"].get<std::string>() + ".wav"));
}

TEST_F(TtsVoices, RefusedSources) {
    auto c = start({"--mock"});
    std::string big = referenceWav(0, 24000);
    // 2 MiB is 2097152 bytes, so this is one byte over. The padding goes after the audio, leaving
    // the WAV header at the front as it was.
    big.resize(2097153, '\0');
    struct Row {
        Json payload;
        int status;
        const char* code;
    };
    // Problems with the audio file itself give 422, problems with the request's fields give 400.
    // The files are all written while this array is built, before the first request. The last five
    // rows point at ordinary reference audio, so what gets refused is the field: an unknown mode,
    // a line break in the transcript, a transcript with "xvector", "icl" without one, and a
    // transcript that is a number.
    const Row rows[] = {
        {Json{{"source_path", wav("big.wav", big)}}, 422, "INVALID_REFERENCE_AUDIO"},
        {Json{{"source_path", wav("hz.wav", referenceWav(0, 24000, 48000))}}, 422, "INVALID_REFERENCE_AUDIO"},
        {Json{{"source_path", wav("short.wav", referenceWav(0, 1000))}}, 422, "INVALID_REFERENCE_AUDIO"},
        {Json{{"source_path", wav("p.qvoice", std::string(64, 'q'))}}, 422, "INVALID_REFERENCE_AUDIO"},
        {Json{{"source_path", "relative.wav"}}, 400, "INVALID_VOICE"},
        {Json{{"source_path", wav("m.wav", referenceWav(1))}, {"mode", "loud"}}, 400, "INVALID_VOICE"},
        {Json{{"source_path", wav("t.wav", referenceWav(1))}, {"reference_text", "two\nlines"}}, 400,
         "INVALID_VOICE"},
        {Json{{"source_path", wav("x.wav", referenceWav(1))}, {"mode", "xvector"}, {"reference_text", "no"}},
         400, "INVALID_VOICE"},
        {Json{{"source_path", wav("i.wav", referenceWav(1))}, {"mode", "icl"}}, 400, "INVALID_VOICE"},
        {Json{{"source_path", wav("n.wav", referenceWav(1))}, {"reference_text", 5}}, 400, "INVALID_VOICE"},
    };
    for (const Row& r : rows) {
        Json e = registerVoice(*c, r.payload, r.status);
        // The rows share few codes, so the payload is printed to tell which one failed.
        EXPECT_EQ(e["error"]["code"], r.code) << r.payload.dump();
    }
}

TEST_F(TtsVoices, ActivationAndSessionsUseTheActiveVoice) {
    auto c = start({"--mock"});
    Json v = registerVoice(*c, Json{{"source_path", wav("a.wav", referenceWav(0))}});
    std::string id = v["voice_id"];
    Json missing = json(expectStatus(*c, 404, "voices.activate", "", R"({"voice_id":"nobody"})"));
    EXPECT_EQ(missing["error"]["code"], "VOICE_NOT_FOUND");
    // The voice is registered but not active. Naming it in a session is refused and does not
    // activate it on the way.
    Json notActive =
        json(expectStatus(*c, 409, "session.create", "", Json{{"text", "Hi."}, {"voice_id", id}}.dump()));
    EXPECT_EQ(notActive["error"]["code"], "VOICE_NOT_ACTIVE");
    Json act = json(expectStatus(*c, 200, "voices.activate", "", Json{{"voice_id", id}}.dump()));
    // The first activation moves the version to 1, while the generation epoch stays at 0 because
    // no work was interrupted.
    EXPECT_EQ(act["voice_version"], 1);
    EXPECT_EQ(act["generation_epoch"], 0);
    // Activating the voice that is already active succeeds but counts as no change: the version
    // stays 1 where a real switch would make it 2.
    Json again = json(expectStatus(*c, 200, "voices.activate", "", Json{{"voice_id", id}}.dump()));
    EXPECT_EQ(again["voice_version"], 1);
    Json created =
        json(expectStatus(*c, 201, "session.create", "", Json{{"text", "Hi."}, {"voice_id", id}}.dump()));
    EXPECT_EQ(created["voice_version"], 1);
    Json list = json(expectStatus(*c, 200, "voices.list"));
    EXPECT_EQ(list["active_voice_id"], id);
    // Index 0 is enough here because only one voice was registered.
    EXPECT_EQ(list["voices"][0]["active"], true);
}

TEST_F(TtsVoices, VoiceChangeDuringExportFailsIt) {
    // The delay and the long text below keep the export running long enough for the second
    // activation to arrive before it ends.
    auto c = start({"--mock", "--mock-delay-ms", "150", "--export-root", exports_});
    Json a = registerVoice(*c, Json{{"source_path", wav("a.wav", referenceWav(0))}});
    Json b = registerVoice(*c, Json{{"source_path", wav("b.wav", referenceWav(1))}});
    // Voice a has to be active before the export starts, so that activating b is a change of voice
    // under a running task.
    expectStatus(*c, 200, "voices.activate", "", Json{{"voice_id", a["voice_id"]}}.dump());
    std::string text;
    for (int i = 0; i < 4; ++i)
        text +=
            "A long sentence that carries the export across several segments for the voice change test to "
            "land in. ";
    // 202 comes back while the export is still being made; its outcome is only known from its
    // events.
    Json e = json(
        expectStatus(*c, 202, "export.create", "", Json{{"text", text}, {"destination", "v.wav"}}.dump()));
    expectStatus(*c, 200, "voices.activate", "", Json{{"voice_id", b["voice_id"]}}.dump());
    auto evs = eventsUntilTerminal(*c, e["export_id"]);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back()["event"], "task.failed");
    EXPECT_EQ(evs.back()["data"]["reason"], "voice_changed");
    // A failed export must leave nothing under the destination name, not even the part already
    // made.
    EXPECT_FALSE(std::filesystem::exists(exports_ + "/v.wav"));
}

// A ".qvoice" profile for the speaker-vector mode is refused by its mode alone, before it is copied or
// checked: a copy of the same profile kept in the profile folder from an earlier run stays as it is. In
// another mode the same profile is copied and checked (the mock synthesiser has no model to accept it),
// and the refused copy goes.
TEST_F(TtsVoices, AProfileForTheSpeakerVectorModeIsRefusedBeforeItIsCopied) {
    auto c = start({"--mock"});
    const std::string bytes(64, 'q');
    const std::string source = wav("p.qvoice", bytes);
    unsigned char digest[32];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    std::string hex;
    // Writes each byte as two lower-case digits, high half first: 0xAB gives index 10, 'a', then
    // index 11, 'b'. The comma keeps both appends inside the loop body, and 32 bytes make 64
    // characters.
    for (unsigned int i = 0; i < length; ++i) hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
    // The name is built from the digest of the profile's bytes, so it is the very file the service
    // would use for its own copy. The "demo_icl" row proves the path right: were it wrong, the
    // file would survive that row too.
    const std::string kept = cache_ + "/com.tessaril.app/tts-service/voice_profiles/import-" + hex + ".qvoice";
    struct Row {
        const char* mode;
        bool keptAfter;
    };
    // Both modes are refused with the same status and code, so only the fate of the kept copy
    // tells the early refusal from the late one.
    for (const Row row : {Row{"xvector", true}, Row{"demo_icl", false}}) {
        SCOPED_TRACE(row.mode);
        // Written anew in each round, so that every row starts with the copy in place whatever the
        // row before did to it.
        tessaril::test::writeFile(kept, bytes);
        Json e = registerVoice(*c, Json{{"source_path", source}, {"mode", row.mode}}, 422);
        EXPECT_EQ(e["error"]["code"], "INVALID_REFERENCE_AUDIO");
        EXPECT_EQ(std::filesystem::exists(kept), row.keptAfter);
    }
    EXPECT_TRUE(json(expectStatus(*c, 200, "voices.list"))["voices"].empty());
}

// Before a model is loaded a registered voice cannot be made active: 503 "MODEL_NOT_READY", to be tried again.
TEST_F(TtsVoices, ActivationWaitsForTheModel) {
    // Started without "--mock", so there is no synthesiser ready. Registration still works, as it
    // only needs the reference file.
    auto c = start({});
    Json v = registerVoice(*c, Json{{"source_path", wav("a.wav", referenceWav(0))}});
    Json e = json(expectStatus(*c, 503, "voices.activate", "", Json{{"voice_id", v["voice_id"]}}.dump()));
    EXPECT_EQ(e["error"]["code"], "MODEL_NOT_READY");
    EXPECT_EQ(e["error"]["retryable"], true);
    EXPECT_TRUE(json(expectStatus(*c, 200, "voices.list"))["active_voice_id"].is_null());
}

// Two activations of other voices sent while the worker is inside a segment: the change waits for the
// segment's end, so whichever arrives second finds it pending and is refused with 409 "BUSY", to be tried
// again; the other becomes the active voice.
TEST_F(TtsVoices, ASecondActivationWhileOneIsPendingIsBusy) {
    // Three seconds per segment leave ample time for both activations to arrive inside the first
    // one.
    auto c = start({"--mock", "--mock-delay-ms", "3000"});
    Json first = registerVoice(*c, Json{{"source_path", wav("a.wav", referenceWav(0))}});
    Json b = registerVoice(*c, Json{{"source_path", wav("b.wav", referenceWav(1))}});
    Json d = registerVoice(*c, Json{{"source_path", wav("d.wav", referenceWav(2))}});
    // Done while nothing is being generated, so it completes at once and takes the version to 1.
    expectStatus(*c, 200, "voices.activate", "", Json{{"voice_id", first["voice_id"]}}.dump());
    Json created = json(expectStatus(*c, 201, "session.create", "", R"({"text":"One sentence. And another one."})"));
    // Returns once the worker has begun a segment. Without this wait the activations could arrive
    // while it is idle and both succeed in turn.
    events(*c, created["session_id"], [](const Json& e) { return e["event"] == "segment.generating"; });
    Reply replies[2];
    const std::string ids[2] = {b["voice_id"], d["voice_id"]};
    // Two threads are needed because the accepted activation answers only when the segment ends;
    // sent one after the other, the second would find nothing pending.
    std::thread other([&] { replies[1] = c->call("voices.activate", "", Json{{"voice_id", ids[1]}}.dump()); });
    replies[0] = c->call("voices.activate", "", Json{{"voice_id", ids[0]}}.dump());
    // Joined before either reply is examined, since the other thread writes replies[1].
    other.join();
    // Either request may arrive first, so the sum is checked and not the order.
    ASSERT_EQ(replies[0].status + replies[1].status, 200 + 409) << replies[0].body << ' ' << replies[1].body;
    const int winner = replies[0].status == 200 ? 0 : 1;
    Json busy = json(replies[1 - winner]);
    EXPECT_EQ(busy["error"]["code"], "BUSY");
    EXPECT_EQ(busy["error"]["retryable"], true);
    // One activation came before and one succeeded now, which makes 2; the refused one adds
    // nothing.
    EXPECT_EQ(json(replies[winner])["voice_version"], 2);
    EXPECT_EQ(json(expectStatus(*c, 200, "voices.list"))["active_voice_id"], ids[winner]);
}

// The helper serves the three cases where a benchmark figure must not reach a session: no locale
// given, a voice switched since, and a benchmark that failed.
class TtsBenchmark : public ServiceTest {
protected:
    // A session that no benchmark seeded takes its initial figure from its own first segment, and the worker
    // may make that segment before any listing is read, so the check waits for generation to finish: by then
    // the figure must be the session's own, never a benchmark's.
    void expectOwnInitialFigure(TtsClient& c, const std::string& sid) {
        events(c, sid, [](const Json& e) { return e["event"] == "generation.completed"; });
        Json list = json(expectStatus(c, 200, "session.segments", sid));
        EXPECT_EQ(list["rtf_source"], "task_initial_sample");
        ASSERT_TRUE(list["initial_rtf"].is_number()) << list.dump();
        ASSERT_FALSE(list["segments"].empty());
        EXPECT_NEAR(list["initial_rtf"].get<double>(),
                    list["segments"][0]["performance"]["rtf"].get<double>(), 1e-4);
    }
};

TEST_F(TtsBenchmark, MockBenchmarkMeasuresAndSeedsSessions) {
    auto c = start({"--mock", "--mock-delay-ms", "20"});
    // 0 and 11 lie just outside the accepted 1 to 10; the others are a fraction and an unsupported
    // locale. All four share one message.
    for (const char* bad :
         {R"({"samples":0})", R"({"samples":11})", R"({"samples":2.5})", R"({"locale":"fr-FR"})"}) {
        Json e = json(expectStatus(*c, 400, "benchmark.run", "", bad));
        EXPECT_EQ(e["error"]["message"], "benchmark locale or samples is out of range") << bad;
    }
    expectStatus(*c, 400, "benchmark.run", "", R"({"samples":"3"})");
    // Three samples when none are asked for.
    Json r;
    for (const char* body : {R"({"locale":"en-US"})", R"({"locale":"en-US","samples":3})"}) {
        SCOPED_TRACE(body);
        r = json(expectStatus(*c, 200, "benchmark.run", "", body));
        EXPECT_EQ(r["samples"], 3);
        EXPECT_EQ(r["rtf_source"], "benchmark_request");
        EXPECT_NEAR(r["audio_seconds"].get<double>(), 1.5, 1e-9);  // three measured runs of one 0.5 s segment
    }
    EXPECT_TRUE(r["initial_rtf"].is_null());
    // r holds the reply of the loop's last round, the one that asked for three samples outright.
    double rtf = r["rtf"];
    // At least 20 ms of work for 0.5 s of audio gives a ratio of 0.04 or more, so 0.02 is a loose
    // floor that shows the delay was measured.
    EXPECT_GT(rtf, 0.02);
    // The speeds are 1, 0.8 and 0.75 divided by the ratio: at 0.04 they are 25, 20 and 18.75. The
    // tolerance is 0.01 divided by the ratio, 0.25 in that case, which leaves room for rounding.
    EXPECT_NEAR(r["theoretical_max_playback_speed"].get<double>(), 1.0 / rtf, 0.01 / rtf);
    EXPECT_NEAR(r["recommended_max_playback_speed"].get<double>(), 0.8 / rtf, 0.01 / rtf);
    EXPECT_NEAR(r["conservative_max_playback_speed"].get<double>(), 0.75 / rtf, 0.01 / rtf);
    EXPECT_EQ(r["locale"], "en-US");
    EXPECT_NEAR(r["generation_seconds"].get<double>(), rtf * 1.5, 1e-3);
    {
        // Parsed as ordered_json because it keeps the keys in the order of the reply's text, which
        // is what is being checked.
        nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(
            expectStatus(*c, 200, "benchmark.run", "", R"({"locale":"en-US","samples":1})").body);
        std::vector<std::string> keys;
        for (const auto& item : ordered.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"rtf", "theoretical_max_playback_speed",
                                                  "recommended_max_playback_speed", "conservative_max_playback_speed",
                                                  "locale", "samples", "generation_seconds", "audio_seconds",
                                                  "initial_rtf", "rtf_source"}));
        rtf = ordered["rtf"];  // the latest benchmark is the one remembered
    }
    // Names the locale the benchmark was run with; the session without a locale below is not
    // seeded.
    Json seeded = json(expectStatus(*c, 201, "session.create", "", R"({"text":"Hello.","locale":"en-US"})"));
    std::string sid = seeded["session_id"];
    Json list = json(expectStatus(*c, 200, "session.segments", sid));
    EXPECT_EQ(list["rtf_source"], "last_benchmark");
    EXPECT_NEAR(list["initial_rtf"].get<double>(), rtf, 1e-4);
    events(*c, sid, [](const Json& e) { return e["event"] == "generation.completed"; });
    expectStatus(*c, 200, "session.control", sid, R"({"action":"stop"})");
    Json autoSession = json(expectStatus(*c, 201, "session.create", "", R"({"text":"Hello."})"));
    expectOwnInitialFigure(*c, autoSession["session_id"]);
}

TEST_F(TtsBenchmark, ProgressEvents) {
    auto c = start({"--mock", "--mock-delay-ms", "60"});
    // Run the benchmark on another thread and follow its events here.
    Reply result;
    std::thread runner([&] { result = c->call("benchmark.run", "", R"({"samples":3})"); });
    std::string task;
    // The call returns only at the end, so the task's id has to be picked up from the health reply
    // while the benchmark runs. The number of tries is bounded, so a benchmark that never shows up
    // fails the test and does not hang it.
    for (int i = 0; i < 200 && task.empty(); ++i) {
        Json h = json(c->call("health.get"));
        if (h["active_task_id"].is_string())
            task = h["active_task_id"];
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    runner.join();
    ASSERT_EQ(result.status, 200);
    ASSERT_FALSE(task.empty());
    // Read after the run is over, so the service must still hold the events of a finished task.
    auto evs = eventsUntilTerminal(*c, task);
    std::vector<int> completed;
    for (const Json& e : evs)
        if (e["event"] == "benchmark.progress" && e["data"].contains("status"))
            completed.push_back(e["data"]["completed_samples"]);
    // The count starts at 0, before any sample is done, and rises by one per sample with no step
    // skipped or repeated.
    EXPECT_EQ(completed, (std::vector<int>{0, 1, 2, 3}));
    ASSERT_EQ(evs.back()["event"], "task.completed");
    const Json& done = evs.back()["data"];
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["samples"], 3);
    EXPECT_EQ(done["rtf"], json(result)["rtf"]);
}

// The bounds of "samples" are accepted, a reading that plays refuses the benchmark as busy, and a voice switch
// after a benchmark leaves the next session unseeded.
TEST_F(TtsBenchmark, SampleBoundsABusyReadingAndAVoiceSwitch) {
    auto c = start({"--mock"});
    for (int samples : {1, 10}) {
        Json r = json(expectStatus(*c, 200, "benchmark.run", "", Json{{"locale", "en-US"}, {"samples", samples}}.dump()));
        EXPECT_EQ(r["samples"], samples);
        // Each sample yields 0.5 s of audio, so the two bounds give 0.5 s and 5 s.
        EXPECT_NEAR(r["audio_seconds"].get<double>(), 0.5 * samples, 1e-9);
    }
    Json created = json(expectStatus(*c, 201, "session.create", "", R"({"text":"Hello world.","locale":"en-US"})"));
    const std::string sid = created["session_id"];
    // Generation is over before playback is reported, so the refusal below comes from the playing
    // state and not from a worker still at work.
    events(*c, sid, [](const Json& e) { return e["event"] == "generation.completed"; });
    expectStatus(*c, 200, "session.progress", sid,
                 R"({"segment_id":"seg000000","state":"playing","segment_played_seconds":0.1,"playback_speed":1})");
    ASSERT_EQ(json(expectStatus(*c, 200, "session.segments", sid))["state"], "playing");
    Json busy = json(expectStatus(*c, 409, "benchmark.run", "", R"({"locale":"en-US","samples":1})"));
    EXPECT_EQ(busy["error"]["code"], "BUSY");
    expectStatus(*c, 200, "session.control", sid, R"({"action":"stop"})");
    // Waits for the stopped session to reach its final event before the next one is created.
    eventsUntilTerminal(*c, sid);
    // Seeded before the switch, not after it.
    Json before = json(expectStatus(*c, 201, "session.create", "", R"({"text":"Hello.","locale":"en-US"})"));
    const std::string beforeID = before["session_id"];
    EXPECT_EQ(json(expectStatus(*c, 200, "session.segments", beforeID))["rtf_source"], "last_benchmark");
    expectStatus(*c, 200, "session.control", beforeID, R"({"action":"stop"})");
    eventsUntilTerminal(*c, beforeID);
    const std::string path = (root_ / "voice.wav").string();
    tessaril::test::writeFile(path, referenceWav(0));
    Json voice = json(expectStatus(*c, 201, "voices.register", "", Json{{"source_path", path}}.dump()));
    expectStatus(*c, 200, "voices.activate", "", Json{{"voice_id", voice["voice_id"]}}.dump());
    // Same text and locale as the session before the switch, so the change of voice is the only
    // reason for it to lose the benchmark's figure.
    Json after = json(expectStatus(*c, 201, "session.create", "", R"({"text":"Hello.","locale":"en-US"})"));
    expectOwnInitialFigure(*c, after["session_id"]);
}

// A run that cannot be made (its cache folder went away while it was synthesised) fails the benchmark: 500
// "BENCHMARK_FAILED", its slot "failed" and no result kept for sessions.
TEST_F(TtsBenchmark, AFailedRunFailsTheBenchmark) {
    // The long delay gives the poll time to find the task and remove its folder while a sample is
    // still being made.
    auto c = start({"--mock", "--mock-delay-ms", "400"});
    Reply result;
    std::thread runner([&] { result = c->call("benchmark.run", "", R"({"locale":"en-US","samples":2})"); });
    std::string task;
    for (int i = 0; i < 2000 && task.empty(); ++i) {
        Json h = json(c->call("health.get"));
        if (h["active_task_id"].is_string())
            task = h["active_task_id"];
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The check matters: with an empty id the path would be the sessions folder itself, and
    // everything in it would be removed.
    if (!task.empty()) std::filesystem::remove_all(sessionsFolder() + "/" + task);
    runner.join();
    ASSERT_FALSE(task.empty());
    ASSERT_EQ(result.status, 500);
    EXPECT_EQ(json(result)["error"]["code"], "BENCHMARK_FAILED");
    auto evs = eventsUntilTerminal(*c, task);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back()["event"], "task.failed");
    std::vector<std::string> statuses;
    for (const Json& e : evs)
        if (e["event"] == "benchmark.progress" && e["data"].contains("status")) statuses.push_back(e["data"]["status"]);
    // Exactly one entry: no running or completed status may stand beside the failure.
    EXPECT_EQ(statuses, (std::vector<std::string>{"failed"}));
    Json h = json(expectStatus(*c, 200, "health.get"));
    // The failed benchmark must release the active task, or later work would find the service
    // occupied.
    EXPECT_TRUE(h["active_task_id"].is_null());
    // Uses the failed benchmark's own locale, so a figure wrongly kept from it would show up here.
    Json created = json(expectStatus(*c, 201, "session.create", "", R"({"text":"Hello.","locale":"en-US"})"));
    expectOwnInitialFigure(*c, created["session_id"]);
}

}  // namespace
}  // namespace tessaril::tts::test
