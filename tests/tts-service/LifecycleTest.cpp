// Life cycle of the service process: heartbeat time-out, the client watchdog, orderly shutdown and
// the peer going away.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/tts-service/ServiceHarness.hpp"

namespace tessaril::tts::test {
namespace {

using namespace std::chrono;

class TtsLifecycle : public ServiceTest {
protected:
    static SpawnOptions quiet() {
        SpawnOptions o;
        o.heartbeatInterval = milliseconds(0);
        return o;
    }
    bool folderEmpty(const std::string& path) {
        return std::filesystem::exists(path) && std::filesystem::is_empty(path);
    }
};

TEST_F(TtsLifecycle, MissingHeartbeatsStopTheServiceAndEmptyItsFolders) {
    auto start_time = steady_clock::now();
    auto c = start({"--mock", "--heartbeat-timeout", "5"}, quiet());
    Json s = json(expectStatus(*c, 201, "session.create", "", R"({"text":"Hello world."})"));
    events(*c, s["session_id"], [](const Json& e) { return e["event"] == "generation.completed"; });
    EXPECT_FALSE(folderEmpty(sessionsFolder()));
    auto status = c->waitForExit(seconds(12));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_GE(steady_clock::now() - start_time, seconds(5));
    EXPECT_TRUE(folderEmpty(sessionsFolder()));
}

TEST_F(TtsLifecycle, HeartbeatsKeepItAlive) {
    SpawnOptions o;
    o.heartbeatInterval = milliseconds(500);
    auto c = start({"--mock", "--heartbeat-timeout", "5"}, o);
    EXPECT_FALSE(c->waitForExit(seconds(7)).has_value());
    Json h = json(expectStatus(*c, 200, "health.get"));
    // Each heartbeat restarts the age; without them it would be the 7 s gone by, beyond the time-out.
    EXPECT_LT(h["heartbeat_age_seconds"].get<double>(), 5.0);
}

TEST_F(TtsLifecycle, UnansweredClientWatchdogStopsTheService) {
    environment_.push_back({"TESSARIL_TTS_TEST_WATCHDOG_PERIOD_MS", "100"});
    environment_.push_back({"TESSARIL_TTS_TEST_WATCHDOG_TIMEOUT_MS", "600"});
    SpawnOptions o;
    o.standardErrorPath = (root_ / "stderr.txt").string();
    auto answering = start({"--mock"}, o);
    EXPECT_FALSE(answering->waitForExit(milliseconds(1500)).has_value());
    answering->setAnswerWatchdog(false);
    auto status = answering->waitForExit(seconds(5));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    std::string log = tessaril::test::readFile(root_ / "stderr.txt");
    const std::string prefix = "TTS XPC watchdog: client callback unacknowledged for ";
    ASSERT_EQ(log.rfind(prefix, 0), 0u) << log;
    EXPECT_NE(log.find(" seconds; requesting shutdown\n"), std::string::npos);
    EXPECT_EQ(log.find(prefix, 1), std::string::npos);  // written once
}

// A session past its time to live is cleared only once its worker has finished: the watchdog ticks over it while
// the segment is synthesised, and clears it at a tick after that.
TEST_F(TtsLifecycle, TheTimeToLiveWaitsForABusyWorker) {
    auto c = start({"--mock", "--mock-delay-ms", "4000"});
    Json s = json(expectStatus(*c, 201, "session.create", "", R"({"text":"Hello.","cache_ttl_seconds":1})"));
    const std::string id = s["session_id"];
    events(*c, id, [](const Json& e) { return e["event"] == "segment.generating"; });
    const std::string folder = sessionsFolder() + "/" + id;
    // The second of time to live passes, and the watchdog ticks at least once after it, mid-segment.
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_TRUE(std::filesystem::exists(folder));
    for (int i = 0; i < 1500 && std::filesystem::exists(folder); ++i) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists(folder));
    expectStatus(*c, 404, "session.segments", id);
}

TEST_F(TtsLifecycle, ShutdownAnswers202Then503AndExitsQuickly) {
    auto c = start({"--mock", "--mock-delay-ms", "300"});
    Json s = json(
        expectStatus(*c, 201, "session.create", "", R"({"text":"Hello world. Another sentence here."})"));
    auto begin = steady_clock::now();
    Json r = json(expectStatus(*c, 202, "service.shutdown"));
    EXPECT_EQ(r["state"], "shutting_down");
    // Calls keep being answered until the shutdown starts 250 ms later; from then on they get 503
    // until the process is gone.
    bool saw503 = false;
    for (int i = 0; i < 200; ++i) {
        Reply r = c->call("session.segments", s["session_id"]);
        if (r.status == 0) break;
        if (r.status == 503) {
            saw503 = true;
            EXPECT_TRUE(r.body == R"({"state":"shutting_down"})" ||
                        json(r)["error"]["code"] == "SHUTTING_DOWN")
                << r.body;
        } else {
            EXPECT_EQ(r.status, 200);
            EXPECT_FALSE(saw503);
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(saw503);
    // The service ends by itself; the bound is one no healthy machine misses, however loaded.
    auto status = c->waitForExit(seconds(26));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_LE(steady_clock::now() - begin, milliseconds(22500));
    EXPECT_TRUE(folderEmpty(sessionsFolder()));
}

// Between the start of a shutdown and the transport refusing new calls (held open here for a second),
// health is still answered and says the service is shutting down, while other operations get 503.
TEST_F(TtsLifecycle, HealthIsAnsweredWhileTheServiceShutsDown) {
    environment_.push_back({"TESSARIL_TTS_TEST_QUIESCE_DELAY_MS", "1000"});
    auto c = start({"--mock"});
    expectStatus(*c, 202, "service.shutdown");
    Reply refused = c->call("capabilities.get");
    for (int i = 0; i < 500 && refused.status == 200; ++i) {
        std::this_thread::sleep_for(milliseconds(5));
        refused = c->call("capabilities.get");
    }
    ASSERT_EQ(refused.status, 503) << refused.body;
    ASSERT_NE(refused.body, R"({"state":"shutting_down"})") << "the transport already refuses calls";
    EXPECT_EQ(json(refused)["error"]["code"], "SHUTTING_DOWN");
    Reply h = c->call("health.get");
    ASSERT_EQ(h.status, 200) << h.body;
    EXPECT_EQ(json(h)["service_state"], "shutting_down");
    EXPECT_EQ(json(h)["worker_state"], "idle");
    auto status = c->waitForExit(seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST_F(TtsLifecycle, PeerGoingAwayEndsTheService) {
    auto c = start({"--mock"});
    expectStatus(*c, 200, "health.get");
    c->closeConnection();
    auto status = c->waitForExit(seconds(3));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST_F(TtsLifecycle, EventPollsTimeOutWithKeepalive) {
    auto c = start({"--mock"});
    std::string task = "00000000-0000-0000-0000-000000000001";
    auto begin = steady_clock::now();
    EventReply e = c->nextEvent(task, 7);
    EXPECT_GE(steady_clock::now() - begin, milliseconds(350));
    ASSERT_TRUE(e.delivered);
    EXPECT_FALSE(e.terminal);
    Json j = Json::parse(e.body);
    EXPECT_EQ(j["event"], "keepalive");
    EXPECT_EQ(j["event_id"], 7);
    EXPECT_TRUE(j["data"].is_null());
    // Ids that are not of the service's own form are refused at once: one byte short or over, and
    // 36 bytes that would break the answer's JSON if echoed.
    for (const char* id : {"short", "00000000-0000-0000-0000-00000000001", "00000000-0000-0000-0000-0000000000012",
                           "00000000-0000-0000-0000-00000000000\"", "00000000-0000-0000-0000-00000000000\\",
                           "000000000000000000000000000000000000"}) {
        EventReply bad = c->nextEvent(id, 0);
        EXPECT_EQ(bad.body, "{}") << id;
        EXPECT_FALSE(bad.terminal) << id;
    }
}

TEST_F(TtsLifecycle, PassedDescriptorsMustMatchTheirPaths) {
    auto c = start({"--mock"});
    tessaril::test::writeFile(root_ / "a.txt", "Text from a file.");
    tessaril::test::writeFile(root_ / "b.txt", "Another file.");
    int fa = open((root_ / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    int fb = open((root_ / "b.txt").c_str(), O_RDONLY | O_CLOEXEC);
    Json payload{{"text_file_path", (root_ / "a.txt").string()}};
    Reply wrong = c->call("session.create", "", payload.dump(), {{"text_file_path", fb}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, R"({"error":{"code":"FILE_ACCESS_DENIED"}})");
    Reply notAllowed = c->call("session.create", "", payload.dump(), {{"model_dir", fa}});
    EXPECT_EQ(notAllowed.status, 403);
    Reply ignored = c->call("health.get", "", "", {{"text_file_path", fb}});
    EXPECT_EQ(ignored.status, 200);
    Reply right = c->call("session.create", "", payload.dump(), {{"text_file_path", fa}});
    EXPECT_EQ(right.status, 201) << right.body;
    close(fa);
    close(fb);
}

TEST_F(TtsLifecycle, ConfigureChecksTheModelFolderDescriptor) {
    auto c = start({});
    std::filesystem::create_directories(root_ / "model");
    std::filesystem::create_directories(root_ / "other");
    int model = open((root_ / "model").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int other = open((root_ / "other").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Json payload{{"model_dir", (root_ / "model").string()}};
    Reply wrong = c->call("service.configure", "", payload.dump(), {{"model_dir", other}});
    EXPECT_EQ(wrong.status, 403);
    Reply relative =
        c->call("service.configure", "", Json{{"model_dir", "model"}}.dump(), {{"model_dir", model}});
    EXPECT_EQ(relative.status, 403);
    Reply right = c->call("service.configure", "", payload.dump(), {{"model_dir", model}});
    EXPECT_EQ(right.status, 202) << right.body;
    close(model);
    close(other);
}

// The model folder's descriptor is kept by the configuration that is applied and released by one that is
// refused, so that a client retrying a configuration does not fill the service's descriptor table.
TEST_F(TtsLifecycle, OnlyAnAppliedConfigurationKeepsItsFolderDescriptor) {
    auto c = start({});
    std::filesystem::create_directories(root_ / "model");
    const std::string folder = (root_ / "model").string();
    const std::filesystem::path table = "/proc/" + std::to_string(c->pid()) + "/fd";
    const auto openDescriptors = [&] {
        std::size_t count = 0;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(table, error); !error && it != std::filesystem::directory_iterator();
             it.increment(error))
            ++count;
        return count;
    };
    const auto settlesAt = [&](std::size_t expected) {
        for (int i = 0; i < 500 && openDescriptors() != expected; ++i) std::this_thread::sleep_for(milliseconds(10));
        return openDescriptors();
    };
    expectStatus(*c, 200, "health.get");  // the service's own descriptors are all open by now
    const std::size_t baseline = openDescriptors();
    const Json applied{{"model_dir", folder}, {"mock", 1}};
    const struct {
        const char* what;
        Json payload;
        int status;  // 0: 200 or 202
        std::size_t kept;
    } cases[] = {
        {"refused configuration", Json{{"model_dir", folder}, {"mock", 1}, {"voice_mode", "sing"}}, 400, 0},
        {"applied configuration", applied, 0, 1},
        {"configuration after one was applied", applied, 409, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Reply r = c->call("service.configure", "", row.payload.dump(), {{"model_dir", fd}});
        close(fd);
        if (row.status) EXPECT_EQ(r.status, row.status) << r.body;
        else EXPECT_TRUE(r.status == 200 || r.status == 202) << r.status << " " << r.body;
        EXPECT_EQ(settlesAt(baseline + row.kept), baseline + row.kept);
    }
}

// While the service winds down (here it waits for a segment being made), operations are answered 503 and
// an event poll at once as the end of its stream.
TEST_F(TtsLifecycle, AWindingDownServiceEndsEventStreamsAtOnce) {
    auto c = start({"--mock", "--mock-delay-ms", "1200"});
    Json s = json(expectStatus(*c, 201, "session.create", "", R"({"text":"Hello world."})"));
    expectStatus(*c, 202, "service.shutdown");
    bool polled = false;
    for (int i = 0; i < 300 && !polled; ++i) {
        Reply r = c->call("session.segments", s["session_id"]);
        if (r.status == 0) break;
        if (r.status == 503 && r.body == R"({"state":"shutting_down"})") {
            EventReply e = c->nextEvent(s["session_id"].get<std::string>(), 0);
            ASSERT_TRUE(e.delivered);
            EXPECT_EQ(e.body, "{}");
            EXPECT_TRUE(e.terminal);
            polled = true;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(polled);
    auto status = c->waitForExit(seconds(26));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

// Whether a thread of the process sits in write(2, …): "1 0x2 …" in its syscall file (x86-64 numbers).
bool lifecycleTestBlockedWritingStandardError(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream syscall(task.path() / "syscall");
        std::string number, fd;
        syscall >> number >> fd;
        if (number == "1" && fd == "0x2") return true;
    }
    return false;
}

// The deadline after a shutdown request ends the process even while a thread is stuck writing to a
// standard error nobody reads (the loader reporting a model that does not load): it does not wait for
// the stream's lock to flush it.
TEST_F(TtsLifecycle, TheShutdownDeadlineEndsTheProcessWhileStandardErrorIsStuck) {
    const std::string fifo = (root_.path() / "stderr.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Both ends here, so the service's open does not wait; the pipe is filled and never read.
    const int pipe = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipe, 0);
    const std::string block(4096, 'x');
    while (write(pipe, block.data(), block.size()) > 0) {
    }
    SpawnOptions options;
    options.standardErrorPath = fifo;
    auto c = start({}, options);
    const std::filesystem::path empty = root_.path() / "no-model";
    std::filesystem::create_directory(empty);
    expectStatus(*c, 202, "service.configure", "", "{\"model_dir\":\"" + empty.string() + "\"}");
    const auto until = steady_clock::now() + seconds(20);
    while (!lifecycleTestBlockedWritingStandardError(c->pid()) && steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_TRUE(lifecycleTestBlockedWritingStandardError(c->pid())) << "the loader's message did not block";
    expectStatus(*c, 202, "service.shutdown");
    const auto status = c->waitForExit(seconds(20));
    close(pipe);
    ASSERT_TRUE(status.has_value()) << "the process outlived its shutdown deadline";
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace tessaril::tts::test
