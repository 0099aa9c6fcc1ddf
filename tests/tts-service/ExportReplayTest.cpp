// Replays of "export.create" answered in process, with the service state set up by hand: the model can
// leave "ready" only here, since the running service never unloads a loaded model. Also, with the worker
// running in process, an export without audio and the benchmark's sentence, which the mock service never shows.
// Voice activation while the model reloads is answered here too.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/TempDir.hpp"
#include "tts-service/service_state.h"
#include "tts-service/text_index.h"

namespace {

using Json = nlohmann::json;

struct Answer {
    uint32_t status = 0;
    Json body;
};

Answer status(const std::string& id) {
    xpc_response r{};
    current_response = &r;
    get_export_status(id.c_str());
    current_response = nullptr;
    Answer a{r.status, Json::parse(std::string(r.body ? r.body : "{}", r.length), nullptr, false)};
    free(r.body);
    return a;
}

Answer activate(const std::string& id) {
    xpc_response r{};
    current_response = &r;
    const std::string text = Json{{"voice_id", id}}.dump();
    voices_activate(text.data(), text.size());
    current_response = nullptr;
    Answer a{r.status, Json::parse(std::string(r.body ? r.body : "{}", r.length), nullptr, false)};
    free(r.body);
    return a;
}

Answer create(const Json& payload) {
    xpc_response r{};
    current_response = &r;
    const std::string text = payload.dump();
    make_export(text.data(), text.size());
    current_response = nullptr;
    Answer a{r.status, Json::parse(std::string(r.body ? r.body : "{}", r.length), nullptr, false)};
    free(r.body);
    return a;
}

class ExportReplay : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string exports = (root_.path() / "exports").string();
        std::filesystem::create_directories(root_.path() / "exports/.work");
        std::filesystem::create_directories(root_.path() / "cache/sessions");
        snprintf(export_root, sizeof export_root, "%s", exports.c_str());
        snprintf(export_tmp_root, sizeof export_tmp_root, "%s/.work", exports.c_str());
        snprintf(cache_root, sizeof cache_root, "%s", (root_.path() / "cache").string().c_str());
        mock_mode = 1;
        model_state = "ready";
    }
    void TearDown() override {
        pthread_mutex_lock(&state_lock);
        session_clear_locked();
        pthread_mutex_unlock(&state_lock);
        for (export_idempotency_entry& e : export_idempotency_entries) e = {};
        export_root[0] = export_tmp_root[0] = cache_root[0] = '\0';
    }
    // Wakes the generation worker to stop, waits for it and clears the flag for the next test.
    static void stopWorker(pthread_t worker) {
        pthread_mutex_lock(&state_lock);
        stopping.store(1);
        pthread_cond_broadcast(&work_ready);
        pthread_mutex_unlock(&state_lock);
        pthread_join(worker, nullptr);
        stopping.store(0);
    }
    tessaril::test::TempDir root_;
};

// The history answers a replay before the model or the slot is looked at: a retried request still
// learns its export while the model is not ready and while its own export holds the slot.
TEST_F(ExportReplay, ReplayIsAnsweredWhileTheModelIsNotReady) {
    const Json payload{{"text", "A sentence to export."}, {"destination", "book.wav"}, {"request_id", "rq"}};
    Answer first = create(payload);
    ASSERT_EQ(first.status, 202u) << first.body;
    const std::string id = first.body["export_id"];
    struct Row {
        const char* model;
        uint32_t status;
        Json body;
    };
    const Row rows[] = {
        {"loading", 202, {{"export_id", id}, {"state", "generating"}, {"replayed", true}}},
        {"error", 202, {{"export_id", id}, {"state", "generating"}, {"replayed", true}}},
        {"ready", 202, {{"export_id", id}, {"state", "generating"}, {"replayed", true}}},
    };
    for (const Row& row : rows) {
        model_state = row.model;
        Answer a = create(payload);
        EXPECT_EQ(a.status, row.status) << row.model;
        EXPECT_EQ(a.body, row.body) << row.model;
    }
    // A new request meets the model first, and then the busy slot.
    Json other = payload;
    other["request_id"] = "rq-2";
    model_state = "loading";
    Answer refused = create(other);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body["error"]["code"], "MODEL_NOT_READY");
    model_state = "ready";
    Answer busy = create(other);
    EXPECT_EQ(busy.status, 409u);
    EXPECT_EQ(busy.body["error"]["code"], "BUSY");
}

// An export whose every segment came back without samples (a model that ends speech at once) has no audio to
// write: it fails with "EMPTY_EXPORT" and leaves neither the destination nor its partial file.
TEST_F(ExportReplay, AnExportWithoutAudioFailsAsEmpty) {
    Answer first = create({{"text", "A sentence to export."}, {"destination", "empty.wav"}});
    ASSERT_EQ(first.status, 202u) << first.body;
    const std::string id = first.body["export_id"];
    std::string part;
    pthread_mutex_lock(&state_lock);
    // Every segment is done and none added a byte.
    session.next_segment = session.segment_count;
    session.export_data_bytes = 0;
    part = session.export_part_path;
    pthread_mutex_unlock(&state_lock);
    pthread_t worker;
    ASSERT_EQ(pthread_create(&worker, nullptr, generation_worker_main, nullptr), 0);
    Answer after;
    for (int i = 0; i < 500; ++i) {
        after = status(id);
        if (after.body.value("state", "") == "failed") break;
        usleep(10'000);
    }
    stopWorker(worker);
    ASSERT_EQ(after.status, 200u);
    EXPECT_EQ(after.body["state"], "failed") << after.body;
    EXPECT_EQ(after.body["error_code"], "EMPTY_EXPORT") << after.body;
    EXPECT_TRUE(after.body["output_file"].is_null());
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "exports" / "empty.wav"));
    EXPECT_FALSE(part.empty());
    EXPECT_FALSE(std::filesystem::exists(part));
}


// The history holds 64 requests. When every entry holds a running export a new request id is refused and
// leaves the slot free; once one is finished, the oldest finished entry gives its place and its request id is
// forgotten.
TEST_F(ExportReplay, AFullHistoryOfRunningExportsRefusesNewRequests) {
    for (size_t i = 0; i < 64; ++i) {
        export_idempotency_entry& e = export_idempotency_entries[i];
        e.in_use = 1;
        e.sequence = 100 + i;
        snprintf(e.request_id, sizeof e.request_id, "held-%zu", i);
        snprintf(e.export_id, sizeof e.export_id, "00000000-0000-4000-8000-%012zu", i);
        snprintf(e.state, sizeof e.state, "%s", i % 4 == 0 ? "generating" : i % 4 == 1 ? "paused" : i % 4 == 2 ? "cancelling" : "finalizing");
    }
    Answer full = create({{"text", "One more."}, {"destination", "more.wav"}, {"request_id", "new-1"}});
    EXPECT_EQ(full.status, 503u);
    EXPECT_EQ(full.body, Json::parse(R"({"error":{"code":"IDEMPOTENCY_CAPACITY","message":"export request )"
                                     R"(history is full","retryable":true}})"));
    pthread_mutex_lock(&state_lock);
    EXPECT_EQ(session.active, 0);
    pthread_mutex_unlock(&state_lock);
    EXPECT_EQ(std::filesystem::directory_iterator(root_.path() / "exports/.work"), std::filesystem::directory_iterator());
    // Two finished entries: the one with the smaller sequence is reused.
    snprintf(export_idempotency_entries[5].state, sizeof export_idempotency_entries[5].state, "completed");
    snprintf(export_idempotency_entries[9].state, sizeof export_idempotency_entries[9].state, "failed");
    export_idempotency_entries[9].sequence = 50;
    Answer made = create({{"text", "One more."}, {"destination", "more.wav"}, {"request_id", "new-1"}});
    ASSERT_EQ(made.status, 202u) << made.body;
    EXPECT_STREQ(export_idempotency_entries[9].request_id, "new-1");
    EXPECT_STREQ(export_idempotency_entries[5].request_id, "held-5");
    EXPECT_EQ(export_idempotency_entries[9].sequence, export_idempotency_sequence);
}

// The benchmark speaks a fixed sentence in the language asked for; "auto" speaks the simplified Chinese one.
// Run in process with the worker (mock audio), then read what the benchmark's segments held.
TEST_F(ExportReplay, TheBenchmarkSentenceFollowsItsLocale) {
    const struct {
        const char* locale;
        const char* sentence;
    } cases[] = {
        // As spoken: the spaces between Chinese and Latin text are not read.
        {"auto", "这段固定文字用于测量Tessaril语音合成速度。"},
        {"zh-CN", "这段固定文字用于测量Tessaril语音合成速度。"},
        {"zh-TW", "這段固定文字用於測量Tessaril語音合成速度。"},
        {"en-US", "This fixed sample measures speech generation speed for Tessaril."},
    };
    pthread_t worker;
    ASSERT_EQ(pthread_create(&worker, nullptr, generation_worker_main, nullptr), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        xpc_response r{};
        current_response = &r;
        const std::string payload = Json{{"locale", c.locale}, {"samples", 1}}.dump();
        benchmark_request(payload.data(), payload.size());
        current_response = nullptr;
        const Json reply = Json::parse(std::string(r.body ? r.body : "{}", r.length), nullptr, false);
        free(r.body);
        EXPECT_EQ(r.status, 200u) << reply;
        EXPECT_EQ(reply["locale"], c.locale);
        pthread_mutex_lock(&state_lock);
        std::string spoken;
        for (uint64_t i = 0; i < session.segment_count; ++i) {
            char* text = text_index_speech_text(&session.text, session.segments[i].start, session.segments[i].end);
            if (text) spoken += text;
            free(text);
        }
        pthread_mutex_unlock(&state_lock);
        EXPECT_EQ(spoken, c.sentence);
    }
    stopWorker(worker);
}


// While the model loads, the voice already in use is confirmed at once; any other voice has to wait.
TEST_F(ExportReplay, TheActiveVoiceIsConfirmedWhileTheModelLoads) {
    for (uint64_t i = 0; i < 2; ++i) {
        voices[i] = {};
        snprintf(voices[i].voice_id, sizeof voices[i].voice_id, "voice-%llu", (unsigned long long)i);
        voices[i].registered = 1;
    }
    voice_count = 2;
    active_voice_index = 0;
    active_voice_version = 1;
    model_state = "loading";
    struct Row {
        const char* voice;
        uint32_t status;
        Json body;
    };
    const Row rows[] = {
        {"voice-0", 200, {{"voice_id", "voice-0"}, {"voice_version", 1}, {"generation_epoch", 0}}},
        {"voice-1",
         503,
         {{"error", {{"code", "MODEL_NOT_READY"}, {"message", "model is not ready"}, {"retryable", true}}}}},
    };
    for (const Row& row : rows) {
        Answer a = activate(row.voice);
        EXPECT_EQ(a.status, row.status) << row.voice;
        EXPECT_EQ(a.body, row.body) << row.voice;
    }
    for (uint64_t i = 0; i < 2; ++i) voices[i] = {};
    voice_count = 0;
    active_voice_index = -1;
    active_voice_version = 0;
}

}  // namespace
