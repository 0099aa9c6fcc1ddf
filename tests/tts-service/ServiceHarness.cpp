/*
 * Starts real service processes in private folders and talks to them on behalf of the service
 * tests. The constructor makes the folders and the environment list, which start() and run() read
 * at each call, so a test can change the list before it starts a process. start() returns the
 * client of a running service, while run() waits for a process to end. Replies pass through
 * expectStatus() and json(), and events() follows a task by the id of the last event seen.
 */
#include "tests/tts-service/ServiceHarness.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tts-service/audio_wav.h"

extern char** environ;

namespace tessaril::tts::test {

ServiceTest::ServiceTest() : root_("tts-service-test") {
    runtime_ = (root_ / "runtime").string();
    cache_ = (root_ / "cache").string();
    exports_ = (root_ / "exports").string();
    std::filesystem::create_directories(runtime_);
    std::filesystem::create_directories(cache_);
    std::filesystem::create_directories(exports_);
    chmod(runtime_.c_str(), 0700);
    environment_ = {{"XDG_RUNTIME_DIR", runtime_},
                    {"XDG_CACHE_HOME", cache_},
                    {"TESSARIL_TTS_TEST_EVENT_WAIT_MS", "400"}};
}

std::string ServiceTest::executable() {
    return TTS_SERVICE_EXECUTABLE;
}

std::unique_ptr<TtsClient> ServiceTest::start(const std::vector<std::string>& args, SpawnOptions options) {
    // options is a copy. Executable and arguments are replaced, but environment entries set by the
    // caller stay, with the fixture's behind them.
    options.executable = executable();
    options.arguments = args;
    for (const auto& e : environment_) options.environment.push_back(e);
    std::string error;
    auto client = TtsClient::spawn(options, &error);
    if (!client) {
        ADD_FAILURE() << "could not start the service: " << error;
        // ADD_FAILURE alone would let the test go on and use a null client; the exception ends it.
        throw std::runtime_error(error);
    }
    return client;
}

ProcessResult ServiceTest::run(const std::vector<std::string>& args) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    std::vector<std::string> all = {executable()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, which must therefore not change or grow until the
    // spawn.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const auto& [k, v] : environment_) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed, or read() would never see the end of the output.
    close(pipefd[1]);
    ProcessResult result;
    if (rc != 0) {
        close(pipefd[0]);
        return result;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) result.standardError.append(buf, (size_t)n);
    close(pipefd[0]);
    int status = 0;
    // Waited for only after the pipe is drained: a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    // Death by signal gives -1, like a process that never started.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Json ServiceTest::json(const Reply& r) {
    // Bad JSON gives a discarded value instead of an exception.
    return Json::parse(r.body, nullptr, false);
}

Reply ServiceTest::expectStatus(TtsClient& c, int status, const std::string& op, const std::string& resource,
                                const std::string& payload) {
    Reply r = c.call(op, resource, payload);
    EXPECT_EQ(r.status, status) << op << " " << payload.substr(0, 200) << " -> " << r.body.substr(0, 400);
    return r;
}

std::vector<Json> ServiceTest::events(TtsClient& c, const std::string& task,
                                      const std::function<bool(const Json&)>& stop, size_t limit,
                                      uint64_t after) {
    std::vector<Json> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.size() < limit && std::chrono::steady_clock::now() < deadline) {
        EventReply e = c.nextEvent(task, after);
        // The list can thus end without the awaited event, so callers should check its last entry.
        if (!e.delivered) break;
        Json j = Json::parse(e.body, nullptr, false);
        // Keepalives neither move the cursor nor count towards the limit.
        if (!j.is_object() || j.value("event", "") == "keepalive") continue;
        after = j["event_id"].get<uint64_t>();
        out.push_back(j);
        if (e.terminal || stop(j)) break;
    }
    return out;
}

std::vector<Json> ServiceTest::eventsUntilTerminal(TtsClient& c, const std::string& task) {
    return events(c, task, [](const Json&) { return false; });
}

std::string ServiceTest::sessionsFolder() const {
    return runtime_ + "/tessaril-tts-service-com.tessaril.app.tts-service/sessions";
}

std::string referenceWav(int seed, size_t samples, uint32_t rate) {
    std::vector<int16_t> pcm(samples);
    for (size_t i = 0; i < samples; ++i)
        pcm[i] = (int16_t)(std::sin((double)i * (0.05 + 0.001 * seed)) * 8000);
    unsigned char h[44];
    // The header takes the length in bytes: 24000 samples make 48000, and the file 48044.
    audio_wav_header(h, (uint32_t)(samples * 2), rate);
    std::string out((const char*)h, 44);
    out.append((const char*)pcm.data(), samples * 2);
    return out;
}

}  // namespace tessaril::tts::test
