// Exports against the mock synthesiser: names, idempotency, completion and destination conflicts.
#include <filesystem>
#include <thread>

#include "tests/tts-service/ServiceHarness.hpp"

namespace tessaril::tts::test {
namespace {

// Runs exports through a service started for each test and judges them by replies, events and
// files under the export folder. An export moves from create through its events to one terminal
// event. Tests that need a finished result read events up to that point first, because create only
// accepts the work and synthesis goes on afterwards.
class TtsExports : public ServiceTest {
protected:
    // No mock delay is set, so an export may finish at any moment. Tests that must catch one still
    // running call start themselves with a delay.
    std::unique_ptr<TtsClient> startWithExports() { return start({"--mock", "--export-root", exports_}); }
    // The default 202 means a new export was accepted; refusals pass their own status. A replay of
    // a finished export answers 200, so those tests call expectStatus directly.
    Json createExport(TtsClient& c, const Json& payload, int status = 202) {
        return json(expectStatus(c, status, "export.create", "", payload.dump()));
    }
};

TEST_F(TtsExports, DestinationNamesAndFields) {
    auto c = startWithExports();
    // In turn: a second dot, a path separator, nothing before the extension, an upper-case
    // extension and a step out of the folder. All five give the same message.
    for (const char* bad : {"chapter.1.wav", "a/b.wav", ".wav", "x.WAV", "../x.wav"}) {
        Json e = createExport(*c, Json{{"text", "Hi."}, {"destination", bad}}, 400);
        EXPECT_EQ(e["error"]["message"], "locale, WAV output format, or destination filename is invalid")
            << bad;
    }
    // 252 letters and the four characters of ".wav" make 256, which is already too long for a
    // destination.
    createExport(*c, Json{{"text", "Hi."}, {"destination", std::string(252, 'a') + ".wav"}}, 400);
    // Even a rate of 1.0 is refused, and with 422 and its own code rather than the 400 of a
    // malformed field.
    Json rate =
        createExport(*c, Json{{"text", "Hi."}, {"destination", "a.wav"}, {"speaking_rate", 1.0}}, 422);
    EXPECT_EQ(rate["error"]["code"], "UNSUPPORTED_SPEAKING_RATE");
    // 129 characters is one over the limit; the create at the end of the test passes with exactly
    // 128. A slash or a space is refused at any length. That last create also shows that none of
    // the refusals left the slot taken, since a busy slot would answer 409.
    for (const std::string& rid : {std::string(129, 'r'), std::string("a/b"), std::string("a b")}) {
        Json e = createExport(*c, Json{{"text", "Hi."}, {"destination", "a.wav"}, {"request_id", rid}}, 400);
        EXPECT_EQ(e["error"]["message"], "export field has an invalid JSON type or value");
    }
    Json ok = createExport(
        *c, Json{{"text", "Hi."}, {"destination", "chapter-1.wav"}, {"request_id", std::string(128, 'r')}});
    EXPECT_EQ(ok["state"], "generating");
}

TEST_F(TtsExports, WithoutExportRoot) {
    auto c = start({"--mock"});
    // The payload is valid in itself, so the 422 comes only from the export root that was not
    // given at start.
    Json e = createExport(*c, Json{{"text", "Hi."}, {"destination", "a.wav"}}, 422);
    EXPECT_EQ(e["error"]["code"], "EXPORT_NOT_CONFIGURED");
}

// The export folder named at start may be configured again: the service's own lock on its work area
// does not stand in its way.
TEST_F(TtsExports, ConfigureMayNameTheExportRootGivenAtStart) {
    // The service starts without "--mock"; the mock is switched on by the configure request
    // instead. The model has to be "ready" before the create below, because a new export is
    // otherwise refused with 503.
    auto c = start({"--export-root", exports_});
    const std::string configure = Json{{"mock", 1}, {"export_root", exports_}}.dump();
    Json configured = json(expectStatus(*c, 200, "service.configure", "", configure));
    EXPECT_EQ(configured["model_state"], "ready");
    // Running a whole export after the configure shows that the folder is usable, not merely
    // accepted: the file has to land in it.
    std::string id = createExport(*c, Json{{"text", "Hi."}, {"destination", "again.wav"}})["export_id"];
    auto evs = eventsUntilTerminal(*c, id);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back()["event"], "task.completed");
    EXPECT_TRUE(std::filesystem::exists(exports_ + "/again.wav"));
}

TEST_F(TtsExports, CompletesAndReplaysByRequestId) {
    auto c = startWithExports();
    std::string text = "First sentence of the export. Second sentence of the export.";
    Json payload{{"text", text}, {"destination", "book.wav"}, {"request_id", "req-1"}, {"locale", "en-US"}};
    Json created = createExport(*c, payload);
    std::string id = created["export_id"];
    auto evs = eventsUntilTerminal(*c, id);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.front()["event"], "export.progress");
    EXPECT_EQ(evs.back()["event"], "task.completed");
    // Both sentences count as clauses although they are short enough to share one segment, so
    // clause counts and segment counts can differ.
    EXPECT_EQ(evs.back()["data"]["total_clauses"], 2);
    std::string file = exports_ + "/book.wav";
    ASSERT_TRUE(std::filesystem::exists(file));
    std::string bytes = tessaril::test::readFile(file);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // 44 bytes are the WAV header and 24000 the audio, so half a second takes 24000 bytes.
    EXPECT_EQ(bytes.size(), 44u + 24000u);  // one mock segment of 0.5 s
    Json status = json(expectStatus(*c, 200, "export.status", id));
    // Parsed a second time as ordered_json, which keeps members in the order they were sent; the
    // default nlohmann::json sorts them by name and would hide a change of order.
    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(expectStatus(*c, 200, "export.status", id).body);
    std::vector<std::string> keys;
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"export_id", "state", "total_lines", "total_clauses", "completed_lines",
                                              "completed_clauses", "generated_audio_seconds", "generation_seconds",
                                              "elapsed_seconds", "initial_rtf", "current_rtf", "overall_rtf",
                                              "rtf_source", "output_file", "error_code"}));
    EXPECT_EQ(status["state"], "completed");
    EXPECT_EQ(status["output_file"], "book.wav");
    EXPECT_TRUE(status["error_code"].is_null());
    EXPECT_EQ(status["completed_clauses"], 2);
    // A replay of a completed export answers 200, while one still running or paused answers 202.
    // The payload has to be the same as in the first request.
    Json replay = json(expectStatus(*c, 200, "export.create", "", payload.dump()));
    EXPECT_EQ(replay["replayed"], true);
    EXPECT_EQ(replay["export_id"], id);
    // The same request id with any other part of the request is a conflict.
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
             {"destination", "other.wav"}, {"text", text + " More."}, {"locale", "auto"}, {"voice_id", "someone"}}) {
        // Each round changes one field of a fresh copy, so the conflict can come only from that
        // field. "voice_id" was absent from the first request, so adding a field counts as a
        // change as well.
        Json changed = payload;
        changed[key] = value;
        Json conflict = json(expectStatus(*c, 409, "export.create", "", changed.dump()));
        EXPECT_EQ(conflict["error"]["code"], "REQUEST_ID_CONFLICT") << key;
    }
    // A completed export has nothing left to cancel, so control refuses with 409 and the state
    // stays as it is.
    Json state = json(expectStatus(*c, 409, "export.control", id, R"({"action":"cancel"})"));
    EXPECT_EQ(state["error"]["code"], "INVALID_STATE");
    // The work area holds no leftovers.
    EXPECT_TRUE(std::filesystem::is_empty(exports_ + "/.tessaril-tts-service/tmp"));
}

// A replay of a request whose export is still being synthesised answers 202 with the running state;
// the export itself holds the slot, so the replay is answered past the busy slot too.
TEST_F(TtsExports, ReplayWhileGeneratingAnswersAccepted) {
    // The 300 ms delay keeps the export unfinished while the replay, the pause and the second
    // replay are sent.
    auto c = start({"--mock", "--mock-delay-ms", "300", "--export-root", exports_});
    Json payload{
        {"text", "One sentence. Another sentence."}, {"destination", "slow.wav"}, {"request_id", "slow-1"}};
    std::string id = createExport(*c, payload)["export_id"];
    Json replay = json(expectStatus(*c, 202, "export.create", "", payload.dump()));
    // The whole body is compared, so a running replay may carry these three members and no others.
    EXPECT_EQ(replay, (Json{{"export_id", id}, {"state", "generating"}, {"replayed", true}}));
    expectStatus(*c, 202, "export.control", id, R"({"action":"pause"})");
    Json paused = json(expectStatus(*c, 202, "export.create", "", payload.dump()));
    EXPECT_EQ(paused["state"], "paused");
    expectStatus(*c, 202, "export.control", id, R"({"action":"cancel"})");
}

TEST_F(TtsExports, ExistingDestinationIsNeverReplaced) {
    auto c = startWithExports();
    tessaril::test::writeFile(exports_ + "/taken.wav", "keep me");
    // The create is accepted with 202 even though the file is already there; the conflict is
    // reported later, as the task's failure.
    Json created = createExport(*c, Json{{"text", "Hello there."}, {"destination", "taken.wav"}});
    auto evs = eventsUntilTerminal(*c, created["export_id"]);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back()["event"], "task.failed");
    EXPECT_EQ(evs.back()["data"]["error_code"], "DESTINATION_EXISTS");
    EXPECT_EQ(tessaril::test::readFile(exports_ + "/taken.wav"), "keep me");
    Json status = json(expectStatus(*c, 200, "export.status", created["export_id"]));
    EXPECT_EQ(status["error_code"], "DESTINATION_EXISTS");
    // A failed export must clear its partial file from the work area just as a completed one does.
    EXPECT_TRUE(std::filesystem::is_empty(exports_ + "/.tessaril-tts-service/tmp"));
}

// The transport marks an answer terminal exactly when it carries the task's last event.
TEST_F(TtsExports, OnlyTheLastEventIsTerminal) {
    tessaril::test::writeFile(exports_ + "/taken.wav", "keep me");
    const struct {
        const char* destination;
        bool cancel;
        const char* last;
    } rows[] = {
        {"done.wav", false, "task.completed"},
        {"taken.wav", false, "task.failed"},
        {"cancelled.wav", true, "task.cancelled"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.destination);
        // Only the cancelled row needs the delay. Without it the export could complete before the
        // cancel arrives, and the cancel would then be answered with 409.
        auto c = start({"--mock", "--mock-delay-ms", r.cancel ? "300" : "0", "--export-root", exports_});
        const std::string id =
            createExport(*c, Json{{"text", "One sentence. Another sentence."}, {"destination", r.destination}})
                ["export_id"];
        if (r.cancel) expectStatus(*c, 202, "export.control", id, R"({"action":"cancel"})");
        uint64_t after = 0;
        std::string event;
        // At most 64 polls are made, and keepalives use them up too. If they run out, the check
        // after the loop fails because the last event was never seen.
        for (int i = 0; i < 64; ++i) {
            EventReply e = c->nextEvent(id, after);
            ASSERT_TRUE(e.delivered);
            Json j = Json::parse(e.body);
            if (j["event"] == "keepalive") continue;
            event = j["event"];
            // Each poll asks for the event after this id, so it must advance with every real event
            // or the same one would come back.
            after = j["event_id"];
            // Checked on every event in both directions: earlier events must not be marked
            // terminal, and the last one must be.
            EXPECT_EQ(e.terminal, event == r.last) << event;
            if (event == r.last) break;
        }
        EXPECT_EQ(event, r.last);
    }
}

// A cancel that finds the worker idle (a paused export whose segment in flight has been appended) ends the
// export at once, with one terminal event after the control's own progress event.
TEST_F(TtsExports, CancelWithTheWorkerIdleEndsTheExport) {
    auto c = start({"--mock", "--mock-delay-ms", "300", "--export-root", exports_});
    const std::string id =
        createExport(*c, Json{{"text", "One sentence. Another sentence."}, {"destination", "idle.wav"}})["export_id"];
    // The pause stops further segments but lets the one in flight finish, so the worker turns idle
    // only a little later.
    expectStatus(*c, 202, "export.control", id, R"({"action":"pause"})");
    bool idle = false;
    // Waits up to 250 times 20 ms, about 5 s. Cancelling before the worker is idle would take the
    // other path, where the worker ends the export.
    for (int i = 0; i < 250 && !idle; ++i) {
        idle = json(expectStatus(*c, 200, "health.get"))["worker_state"] == "idle";
        if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(idle);
    expectStatus(*c, 202, "export.control", id, R"({"action":"cancel"})");
    auto evs = eventsUntilTerminal(*c, id);
    ASSERT_GE(evs.size(), 2u);
    // The control's progress event says "cancelled" and the terminal event after it says "ended",
    // so the order of the last two events matters.
    EXPECT_EQ(evs[evs.size() - 2]["data"]["status"], "cancelled");
    EXPECT_EQ(evs.back()["event"], "task.cancelled");
    EXPECT_EQ(evs.back()["data"]["status"], "ended");
    size_t terminal = 0;
    for (const Json& e : evs)
        terminal += e["event"] == "task.cancelled" || e["event"] == "task.completed" || e["event"] == "task.failed";
    EXPECT_EQ(terminal, 1u);
    EXPECT_EQ(json(expectStatus(*c, 200, "export.status", id))["state"], "cancelled");
}

// Each appended segment reports the export's progress: clauses and lines done, the audio made so far and
// the speed figures, in a fixed order.
TEST_F(TtsExports, ProgressAfterEachSegment) {
    auto c = start({"--mock", "--mock-delay-ms", "200", "--export-root", exports_});
    // Three lines of one long sentence each. Short sentences would be merged into one segment;
    // these are long enough to stand alone, so lines, clauses and segments advance together and
    // one index k serves for all three.
    std::string text;
    for (int i = 0; i < 3; ++i)
        text += std::string(i ? "\n" : "") + "Sentence number " + std::to_string(i) +
                " keeps going with plenty of ordinary words so that it grows beyond the minimum segment length "
                "of the reader.";
    Json created = createExport(*c, Json{{"text", text}, {"destination", "progress.wav"}});
    std::vector<nlohmann::ordered_json> progress;
    uint64_t after = 0;
    for (int i = 0; i < 64; ++i) {
        EventReply e = c->nextEvent(created["export_id"], after);
        ASSERT_TRUE(e.delivered);
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(e.body);
        if (j["event"] == "keepalive") continue;
        after = j["event_id"];
        // Only progress events that carry a position are collected; others, such as the one a
        // control request publishes, would upset the count of three.
        if (j["event"] == "export.progress" && j["data"].contains("current_position")) progress.push_back(j["data"]);
        if (e.terminal) break;
    }
    ASSERT_EQ(progress.size(), 3u);
    const std::vector<std::string> keys = {
        "task_id", "event_id", "timestamp", "status", "completed_lines", "total_lines", "completed_clauses",
        "total_clauses", "current_position", "generated_audio_seconds", "elapsed_seconds", "generation_seconds",
        "initial_rtf", "current_rtf", "overall_rtf", "rtf_source"};
    for (size_t k = 0; k < progress.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& d = progress[k];
        std::vector<std::string> seen;
        for (const auto& item : d.items()) seen.push_back(item.key());
        EXPECT_EQ(seen, keys);
        EXPECT_EQ(d["status"], "generating");
        EXPECT_EQ(d["completed_lines"], k + 1);
        EXPECT_EQ(d["total_lines"], 3);
        EXPECT_EQ(d["completed_clauses"], k + 1);
        EXPECT_EQ(d["total_clauses"], 3);
        EXPECT_EQ(d["current_position"], nlohmann::ordered_json::parse(
                                             "{\"line\":" + std::to_string(k) + ",\"sentence\":0,\"clause\":0}"));
        // Each mock segment adds 0.5 s of audio, so the third event reports 1.5 s.
        EXPECT_DOUBLE_EQ(d["generated_audio_seconds"].get<double>(), 0.5 * (double)(k + 1));
        const double generation = d["generation_seconds"].get<double>();
        // The mock waits 200 ms per segment, which gives a lower bound only: at least 0.6 s by the
        // third event. Elapsed time can't be less than generation time.
        EXPECT_GE(generation, 0.2 * (double)(k + 1));
        EXPECT_GE(d["elapsed_seconds"].get<double>(), generation);
        // The overall figure is generation time divided by audio length, so 0.3 s spent on 0.5 s
        // of audio gives 0.6.
        EXPECT_NEAR(d["overall_rtf"].get<double>(), generation / (0.5 * (double)(k + 1)), 2e-3);
        // The initial figure is fixed by the first segment and repeated unchanged in later events.
        EXPECT_DOUBLE_EQ(d["initial_rtf"].get<double>(), progress[0]["initial_rtf"].get<double>());
        EXPECT_NEAR(d["current_rtf"].get<double>(), d["overall_rtf"].get<double>(), 2e-3);
        EXPECT_EQ(d["rtf_source"], "task_initial_sample");
    }
    // At least 0.2 s of work for 0.5 s of audio can't give less than 0.4.
    EXPECT_GE(progress[0]["initial_rtf"].get<double>(), 0.4);
}

// Raw diagnostics keep the unprocessed audio of reading segments only: an export leaves no sidecar.
TEST_F(TtsExports, ExportsKeepNoRawSidecar) {
    auto c = start({});
    expectStatus(*c, 200, "service.configure", "",
                 Json{{"mock", 1}, {"diagnostic_raw_audio", 1}, {"export_root", exports_}}.dump());
    Json created = createExport(*c, Json{{"text", "One sentence. Another sentence."}, {"destination", "plain.wav"}});
    auto evs = eventsUntilTerminal(*c, created["export_id"]);
    ASSERT_FALSE(evs.empty());
    // Completion is asserted first, since a failed export would also leave no ".raw" file and the
    // search would prove nothing.
    ASSERT_EQ(evs.back()["event"], "task.completed");
    std::vector<std::string> raw;
    // Both folders are searched with their subfolders, so a sidecar left in the work area is found
    // too.
    for (const std::string& folder : {runtime_, exports_})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.path().extension() == ".raw") raw.push_back(entry.path().string());
    EXPECT_EQ(raw, std::vector<std::string>{});
}

TEST_F(TtsExports, PauseResumeCancel) {
    auto c = start({"--mock", "--mock-delay-ms", "200", "--export-root", exports_});
    std::string text;
    // Five long sentences at 200 ms a segment keep the export unfinished through the five control
    // requests below.
    for (int i = 0; i < 5; ++i)
        text +=
            "This is one of several long sentences that fill the export with enough words to make it span "
            "many separate segments. ";
    Json created = createExport(*c, Json{{"text", text}, {"destination", "long.wav"}});
    std::string id = created["export_id"];
    expectStatus(*c, 202, "export.control", id, R"({"action":"pause"})");
    // Control refuses an action that doesn't fit the state: a second pause while paused, and a
    // second resume while generating, both get 409.
    expectStatus(*c, 409, "export.control", id, R"({"action":"pause"})");
    expectStatus(*c, 202, "export.control", id, R"({"action":"resume"})");
    expectStatus(*c, 409, "export.control", id, R"({"action":"resume"})");
    expectStatus(*c, 202, "export.control", id, R"({"action":"cancel"})");
    // Cancelled while synthesising: the worker ends it; between segments: at once.
    auto evs = events(*c, id, [](const Json& e) {
        return e["event"] == "export.progress" && e["data"].value("status", "") == "cancelled";
    });
    ASSERT_FALSE(evs.empty());
    // Either event is accepted because the order seen here depends on whether the cancel met a
    // segment in synthesis.
    EXPECT_TRUE(evs.back()["event"] == "task.cancelled" || evs.back()["data"]["status"] == "cancelled");
    EXPECT_EQ(json(expectStatus(*c, 200, "export.status", id))["state"], "cancelled");
    EXPECT_FALSE(std::filesystem::exists(exports_ + "/long.wav"));
    expectStatus(*c, 404, "export.status", "00000000-0000-0000-0000-000000000000");
}

TEST_F(TtsExports, HistoryOutlivesTheSlot) {
    auto c = startWithExports();
    Json kept = createExport(
        *c, Json{{"text", "Kept in history."}, {"destination", "kept.wav"}, {"request_id", "k1"}});
    eventsUntilTerminal(*c, kept["export_id"]);
    Json session = json(expectStatus(*c, 201, "session.create", "", R"({"text":"Replaces the export."})"));
    // The session has taken the slot by now, so this status can come only from the history, which
    // kept the export because it had a request id.
    Json status = json(expectStatus(*c, 200, "export.status", kept["export_id"]));
    EXPECT_EQ(status["state"], "completed");
    EXPECT_EQ(status["output_file"], "kept.wav");
    // A replay is answered from the history even while another task holds the slot.
    Json replay = json(expectStatus(
        *c, 200, "export.create", "",
        Json{{"text", "Kept in history."}, {"destination", "kept.wav"}, {"request_id", "k1"}}.dump()));
    EXPECT_EQ(replay["export_id"], kept["export_id"]);
    // The session is finished and stopped before the next export is created, because a slot in use
    // refuses new exports.
    events(*c, session["session_id"], [](const Json& e) { return e["event"] == "generation.completed"; });
    expectStatus(*c, 200, "session.control", session["session_id"], R"({"action":"stop"})");
    // Without a request id the export is known only through the slot, so its status turns to 404
    // once the next session takes its place.
    Json anonymous = createExport(*c, Json{{"text", "No request id."}, {"destination", "anon.wav"}});
    eventsUntilTerminal(*c, anonymous["export_id"]);
    expectStatus(*c, 201, "session.create", "", R"({"text":"Replaces it again."})");
    expectStatus(*c, 404, "export.status", anonymous["export_id"]);
}

TEST_F(TtsExports, RequestHistoryForgetsTheOldestFinishedRequest) {
    auto c = startWithExports();
    auto payload = [](int i) {
        // Each index gets its own destination as well as its own request id, since an existing
        // file would make the export fail.
        return Json{{"text", "Entry."},
                    {"destination", "e" + std::to_string(i) + ".wav"},
                    {"request_id", "r" + std::to_string(i)}};
    };
    std::string first;
    for (int i = 0; i < 65; ++i) {
        Json e = createExport(*c, payload(i));
        if (i == 0) first = e["export_id"];
        // Waiting for the end makes every entry a finished one. Only finished entries can be
        // replaced, and the next create needs a free slot.
        eventsUntilTerminal(*c, e["export_id"]);
    }
    // 64 entries: the 65th request took the place of r0, so r0 is new again while r1 still replays.
    Json r1 = json(expectStatus(*c, 200, "export.create", "", payload(1).dump()));
    // r1 is checked before r0 is sent again: that new request needs a place too, and r1 is by then
    // the oldest finished entry.
    EXPECT_EQ(r1["replayed"], true);
    expectStatus(*c, 404, "export.status", first);
    // The first run left e0.wav behind, and a new export to that name would end with
    // "DESTINATION_EXISTS".
    std::filesystem::remove(exports_ + "/e0.wav");
    Json again = createExport(*c, payload(0));
    // A different id and no "replayed" member show that the forgotten request was treated as new.
    EXPECT_NE(again["export_id"], first);
    EXPECT_FALSE(again.contains("replayed"));
}

}  // namespace
}  // namespace tessaril::tts::test
