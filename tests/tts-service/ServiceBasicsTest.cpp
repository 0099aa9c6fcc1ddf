// The service process driven through the client library: command line, router and service-level
// operations.
#include <sys/stat.h>

#include <filesystem>

#include "tests/tts-service/ServiceHarness.hpp"

namespace tessaril::tts::test {
namespace {

// Each test works on a real process. start() gives a client for a service that keeps running, and
// run() waits for one that should end by itself. gtest builds a new fixture per test, so the
// folders and the environment list are fresh each time, and a changed environment_ does not reach
// the next test.
class TtsServiceBasics : public ServiceTest {};

TEST_F(TtsServiceBasics, CommandLineRefusalsExitTwoWithUsage) {
    // Compared byte for byte, so a change to an option, a word or a line break in the service has
    // to be repeated here. The text begins with the path that run() passes as argv[0].
    const std::string usage =
        "Usage: " + executable() +
        " [--adapter NAME] [--model-dir PATH] [--ref-audio WAV] [--ref-text TEXT] "
        "[--demo-icl|--icl|--no-icl] "
        "[--export-root DIR] [--cache-limit-bytes N] [--int8|--int4] [--heartbeat-timeout 5..120] "
        "[--worker-stall-timeout 1..3600] [--mock [--mock-delay-ms N]]\n"
        "Demo voice mode is the default; --icl uses transcribed ICL reference codes; --no-icl selects bare "
        "x-vector.\n";
    // Several rows lie one step outside limits that AcceptsBoundaryValues takes: 4095 and
    // 1073741825 bytes against 4096 and 1073741824, 4 and 121 seconds against 5 and 120, 5001 ms
    // against 5000. Others try a missing value, a byte count with a trailing letter, or options
    // that do not go together.
    const std::vector<std::vector<std::string>> refused = {
        {"--bogus"},
        {"--model-dir"},
        {"--cache-limit-bytes", "4095"},
        {"--cache-limit-bytes", "1073741825"},
        {"--cache-limit-bytes", "4096k"},
        {"--mock", "--mock-delay-ms", "5001"},
        {"--mock-delay-ms", "10"},
        {"--heartbeat-timeout", "4"},
        {"--heartbeat-timeout", "121"},
        {"--worker-stall-timeout", "0"},
        {"--mock", "--model-dir", "/tmp"},
        {"--ref-text", "hello"},
        // The batched engine's developer modes belong to the diagnose tool, not to the service.
        {"--batch-test"},
        {"--batch-bench"},
        {"--serve"},
        {"--kernel-selftest", "-j", "0"},
        {"--matmat-bench", "-j", "0"},
        {"--matmat-tune", "-j", "0"},
    };
    for (const auto& args : refused) {
        // run() has no timeout: a command line that the service accepted would leave it running,
        // and the test would hang here rather than fail.
        ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, 2) << args[0];
        EXPECT_EQ(r.standardError, usage) << args[0];
    }
    struct Message {
        std::vector<std::string> args;
        std::string text;
    };
    // These options are known and have their values, but the combination or the folder is refused.
    // The exit code is still 2, with one specific line in place of the usage text.
    const Message messages[] = {
        {{"--ref-audio", "/x.wav"}, "--ref-audio requires --model-dir\n"},
        {{"--ref-audio", "/x.wav", "--model-dir", "/tmp", "--icl"},
         "--icl requires --ref-text; --demo-icl and --no-icl must omit it\n"},
        {{"--ref-audio", "/x.wav", "--model-dir", "/tmp", "--ref-text", "hi", "--no-icl"},
         "--icl requires --ref-text; --demo-icl and --no-icl must omit it\n"},
        {{"--mock", "--export-root", "/nonexistent/folder"}, "export root must be an existing directory\n"},
    };
    for (const Message& m : messages) {
        ProcessResult r = run(m.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.standardError, m.text);
    }
}

TEST_F(TtsServiceBasics, AcceptsBoundaryValues) {
    // Only the model state and the heartbeat timeout can be read back here. For the cache limit,
    // the delay and the stall timeout, the check is that the service starts and answers. "30s"
    // counts as 30, while the cache limit refuses "4096k". The last row gives no timeout and so
    // shows the default of 20.
    const struct {
        std::vector<std::string> args;
        int timeout;
        const char* modelState;
    } rows[] = {
        {{"--mock", "--mock-delay-ms", "0", "--cache-limit-bytes", "4096", "--heartbeat-timeout", "120",
          "--worker-stall-timeout", "3600"},
         120, "ready"},
        {{"--mock", "--mock-delay-ms", "5000", "--cache-limit-bytes", "1073741824", "--heartbeat-timeout", "5",
          "--worker-stall-timeout", "1"},
         5, "ready"},
        {{"--mock", "--heartbeat-timeout", "30s"}, 30, "ready"},
        // A zero delay needs no mock mode.
        {{"--mock-delay-ms", "0"}, 20, "unconfigured"},
    };
    for (const auto& r : rows) {
        // The client lives for one row only, because two services cannot hold the same folders at
        // once (see SecondInstanceForTheSameFoldersExitsOne).
        auto c = start(r.args);
        Json h = json(expectStatus(*c, 200, "health.get"));
        EXPECT_EQ(h["model_state"], r.modelState);
        Json hb = json(expectStatus(*c, 200, "watchdog.heartbeat"));
        EXPECT_EQ(hb["timeout_seconds"], r.timeout);
    }
}

TEST_F(TtsServiceBasics, CommandLineVoiceMode) {
    const std::string wav = (root_ / "ref.wav").string();
    tessaril::test::writeFile(wav, referenceWav());
    // The test root exists but holds no model. capabilities.get answers 200 all the same, and the
    // voice mode it reports follows from the options.
    const std::string model = root_.path().string();
    // A bare --icl is accepted here without a transcript. The demand for --ref-text, tested among
    // the refusals above, comes with --ref-audio.
    const struct {
        std::vector<std::string> args;
        const char* mode;
    } rows[] = {
        {{}, "demo_icl"},
        {{"--no-icl"}, "xvector"},
        {{"--icl"}, "icl"},
        // A transcript without a mode option asks for the in-context reference.
        {{"--ref-audio", wav, "--ref-text", "hello", "--model-dir", model}, "icl"},
        {{"--ref-audio", wav, "--demo-icl", "--model-dir", model}, "demo_icl"},
    };
    for (const auto& r : rows) {
        auto c = start(r.args);
        Json cap = json(expectStatus(*c, 200, "capabilities.get"));
        EXPECT_EQ(cap["default_voice_mode"], r.mode) << r.args.size();
    }
}

TEST_F(TtsServiceBasics, MockHealthCapabilitiesAndImmutableConfiguration) {
    auto c = start({"--mock"});
    Reply hr = expectStatus(*c, 200, "health.get");
    Json h = json(hr);
    EXPECT_EQ(h["service_state"], "ready");
    EXPECT_EQ(h["model_state"], "ready");
    EXPECT_EQ(h["worker_state"], "idle");
    EXPECT_TRUE(h["active_task_id"].is_null());
    // Null rather than zero: no work has been given to the worker yet, so there is no progress to
    // measure an age from.
    EXPECT_TRUE(h["last_worker_progress_age_seconds"].is_null());
    // 36 characters is the text form of a UUID, 32 hex digits and four hyphens.
    EXPECT_EQ(h["instance_id"].get<std::string>().size(), 36u);
    // Checked on the raw body because Json sorts its keys, which would hide the order in which the
    // service wrote them.
    EXPECT_EQ(hr.body.rfind("{\"instance_id\":", 0), 0u);
    Json cap = json(expectStatus(*c, 200, "capabilities.get"));
    EXPECT_EQ(cap["adapter"], "mock");
    EXPECT_EQ(cap["model_size"], "mock");
    EXPECT_EQ(cap["model_ready"], true);
    EXPECT_EQ(cap["sample_rate"], 24000);
    EXPECT_EQ(cap["pcm_sink"], false);
    EXPECT_EQ(cap["voice_profile_versions"], Json::array());
    EXPECT_EQ(cap["default_voice_mode"], "demo_icl");
    // --mock on the command line already counts as the configuration, so even the same setting
    // sent again is refused.
    Json err = json(expectStatus(*c, 409, "service.configure", "", R"({"mock":1})"));
    EXPECT_EQ(err["error"]["code"], "ALREADY_CONFIGURED");
    EXPECT_EQ(err["error"]["retryable"], false);
}

TEST_F(TtsServiceBasics, ConfigureValidatesThenLocks) {
    auto c = start({});
    Json h = json(expectStatus(*c, 200, "health.get"));
    EXPECT_EQ(h["model_state"], "unconfigured");
    EXPECT_EQ(h["service_state"], "starting");
    // In turn: icl without a transcript, xvector with one, an unsupported bit count, an adapter of
    // the wrong type, and neither mock nor a model folder. All go to one process, so the success
    // further down also shows that no refusal locked the configuration.
    for (const char* bad :
         {R"({"mock":1,"voice_mode":"icl"})", R"({"mock":1,"voice_mode":"xvector","ref_text":"hi"})",
          R"({"mock":1,"quant_bits":6})", R"({"mock":1,"adapter":5})", R"({"voice_mode":"demo_icl"})"}) {
        Json e = json(expectStatus(*c, 400, "service.configure", "", bad));
        EXPECT_EQ(e["error"]["code"], "INVALID_CONFIGURATION");
    }
    // A bad value for this member takes another path: a 500 with a general message instead of
    // INVALID_CONFIGURATION. It too leaves the service open to another configure.
    Json internal =
        json(expectStatus(*c, 500, "service.configure", "", R"({"mock":1,"diagnostic_raw_audio":2})"));
    EXPECT_EQ(internal["error"]["message"], "XPC operation failed");
    Json ok = json(expectStatus(*c, 200, "service.configure", "", R"({"mock":1,"quant_bits":4.5})"));
    EXPECT_EQ(ok, Json::parse(R"({"configured":true,"model_state":"ready"})"));
    // The first accepted configuration is the one that locks; from then on configure gets 409.
    expectStatus(*c, 409, "service.configure", "", R"({"mock":1})");
}

// Configure failures that fail the call, and the one failure that leaves the service open to another try.
TEST_F(TtsServiceBasics, ConfigureFailuresAndRetry) {
    const std::string missing = (root_ / "no-such-folder").string();
    // The first four rows fail before anything is applied: a missing model folder, a missing
    // export folder, mock given as a string, and JSON cut short. The last one names an existing
    // folder and gets further, so its failed configuration stays in place.
    const struct {
        std::string payload;
        const char* modelState;
        int retryStatus;  // a second configure: 409 once a configuration was applied
    } rows[] = {
        {Json{{"model_dir", missing}}.dump(), "unconfigured", 200},
        {Json{{"mock", 1}, {"export_root", missing}}.dump(), "unconfigured", 200},
        {Json{{"mock", "1"}}.dump(), "unconfigured", 200},
        {"{\"mock\":1", "unconfigured", 200},
        {Json{{"model_dir", root_.path().string()}, {"adapter", "someone-else"}, {"ref_audio", "/x.wav"}}.dump(),
         "error", 409},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.payload);
        auto c = start({});
        Json e = json(expectStatus(*c, 500, "service.configure", "", r.payload));
        EXPECT_EQ(e["error"]["code"], "INTERNAL");
        EXPECT_EQ(json(expectStatus(*c, 200, "health.get"))["model_state"], r.modelState);
        // The retry goes to the same process. 200 proves that the failed call left nothing behind,
        // 409 that its configuration was kept although the caller saw an error.
        expectStatus(*c, r.retryStatus, "service.configure", "", R"({"mock":1})");
    }
}

// A second service holding the export work area makes configure fail with a named code; the
// configuration is not applied, so the app may configure again without that folder.
TEST_F(TtsServiceBasics, ExportWorkAreaHeldByAnotherServiceFailsConfigure) {
    auto first = start({"--mock", "--export-root", exports_});
    expectStatus(*first, 200, "health.get");
    // With the shared runtime folder the second service would already exit at start, over the
    // cache folder, and never get as far as the export folder.
    const std::string otherRuntime = (root_ / "runtime2").string();
    std::filesystem::create_directories(otherRuntime);
    // create_directories leaves the mode to the umask, so it is set to 0700 as the fixture does
    // for the first runtime folder.
    chmod(otherRuntime.c_str(), 0700);
    // start() reads environment_ at the time of the call, so this changes the second service and
    // not the one already running.
    for (auto& [name, value] : environment_)
        if (name == "XDG_RUNTIME_DIR") value = otherRuntime;
    auto second = start({});
    Json e = json(expectStatus(*second, 500, "service.configure", "",
                               Json{{"mock", 1}, {"export_root", exports_}}.dump()));
    EXPECT_EQ(e, Json::parse(R"({"error":{"code":"EXPORT_ROOT_FAILED","message":"could not initialize export )"
                             R"(work area","retryable":false}})"));
    EXPECT_EQ(json(expectStatus(*second, 200, "health.get"))["model_state"], "error");
    // An "error" state does not by itself mean locked: here a new configure is accepted, while the
    // "error" row of ConfigureFailuresAndRetry gets 409.
    Json ok = json(expectStatus(*second, 200, "service.configure", "", R"({"mock":1})"));
    EXPECT_EQ(ok["model_state"], "ready");
}

// Health and capabilities replies list their members in a fixed order.
TEST_F(TtsServiceBasics, ReplyMembersInOrder) {
    auto c = start({"--mock"});
    const struct {
        const char* op;
        std::vector<std::string> keys;
    } rows[] = {
        {"health.get",
         {"instance_id", "service_state", "model_state", "worker_state", "active_task_id", "uptime_seconds",
          "last_worker_progress_age_seconds", "heartbeat_age_seconds"}},
        {"capabilities.get",
         {"api_version", "session_boundary_versions", "adapter", "model_size", "model_ready", "locales",
          "output_formats", "sample_rate", "channels", "bits_per_sample", "benchmark", "native_speaking_rate",
          "pcm_sink", "safe_cancel", "thread_safe", "voice_profile_import", "voices", "voice_profile_versions",
          "default_voice_mode"}},
        {"watchdog.heartbeat", {"accepted", "timeout_seconds"}},
    };
    for (const auto& r : rows) {
        // ordered_json keeps members as they were sent; plain Json would sort them and the
        // comparison would say nothing about order.
        nlohmann::ordered_json body = nlohmann::ordered_json::parse(expectStatus(*c, 200, r.op).body);
        std::vector<std::string> keys;
        for (const auto& item : body.items()) keys.push_back(item.key());
        // The whole list is compared, so an added, missing or moved member fails the test.
        EXPECT_EQ(keys, r.keys) << r.op;
    }
    Json cap = json(expectStatus(*c, 200, "capabilities.get"));
    EXPECT_EQ(cap["api_version"], "v1");
    EXPECT_EQ(cap["session_boundary_versions"], Json::parse(R"(["utf8-v1"])"));
    EXPECT_EQ(cap["voices"], "dynamic_reference_voices");
    EXPECT_EQ(cap["benchmark"], true);
}

TEST_F(TtsServiceBasics, ModelFolderWithoutEngineReportsError) {
    auto c = start({});
    // 202 only says that loading has begun. Its outcome is never sent back to this caller and has
    // to be read from health.get.
    Json r = json(
        expectStatus(*c, 202, "service.configure", "", "{\"model_dir\":\"" + root_.path().string() + "\"}"));
    EXPECT_EQ(r["model_state"], "loading");
    Json h;
    // Asks up to 100 times with 20 ms between, so about two seconds are allowed. If loading has
    // not ended by then, the checks below fail on "loading".
    for (int i = 0; i < 100; ++i) {
        h = json(expectStatus(*c, 200, "health.get"));
        if (h["model_state"] != "loading") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(h["model_state"], "error");
    EXPECT_EQ(h["service_state"], "degraded");
    EXPECT_EQ(h["worker_state"], "error");
    // A load that fails later, in the background, still leaves the configuration applied.
    expectStatus(*c, 409, "service.configure", "", R"({"mock":1})");
    // Capabilities stay available after the failed load. They describe the chosen adapter, and
    // model_ready is what tells a client that it cannot be used.
    Json cap = json(expectStatus(*c, 200, "capabilities.get"));
    EXPECT_EQ(cap["adapter"], "duve3-dad-odoz-o");
    EXPECT_EQ(cap["model_size"], "Qwen3-TTS 0.6B Base");
    EXPECT_EQ(cap["model_ready"], false);
    EXPECT_EQ(cap["pcm_sink"], true);
    EXPECT_EQ(cap["safe_cancel"], true);
    EXPECT_EQ(cap["thread_safe"], false);
    EXPECT_EQ(cap["voice_profile_versions"], Json::parse(R"(["QVCE v3"])"));
    Json busy = json(expectStatus(*c, 503, "session.create", "", R"({"text":"Hi."})"));
    EXPECT_EQ(busy["error"]["code"], "MODEL_NOT_READY");
    EXPECT_EQ(busy["error"]["retryable"], true);
}

TEST_F(TtsServiceBasics, CommandLineModelFolderIsUsedAsGiven) {
    // A relative folder stays relative: the loader reports the very path the caller passed.
    std::filesystem::create_directories(root_ / "relative-model");
    // Made relative to the test's own working directory. The folder exists but is empty, so
    // loading it must fail and print the path.
    const std::string given =
        std::filesystem::relative(root_ / "relative-model", std::filesystem::current_path()).string();
    // With an absolute path the search in the log would pass without proving anything.
    ASSERT_NE(given.front(), '/');
    SpawnOptions o;
    // start() does not capture standard error as run() does, so it is sent to a file that can be
    // read while the service is still running.
    o.standardErrorPath = (root_ / "stderr.txt").string();
    auto c = start({"--model-dir", given}, o);
    Json h;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // There is no sleep between the questions; the round trip of a call sets the pace, and the
    // deadline ends the loop after 20 seconds.
    do {
        h = json(expectStatus(*c, 200, "health.get"));
    } while (h["model_state"] == "loading" && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(h["model_state"], "error");
    const std::string log = tessaril::test::readFile(root_ / "stderr.txt");
    // The opening quote directly before the path matters: a path turned absolute would have its
    // leading folders in between and not match.
    EXPECT_NE(log.find("Error: the speech model in '" + given + "' could not be loaded\n"), std::string::npos)
        << log;
}

TEST_F(TtsServiceBasics, UnknownBackendCapabilities) {
    // No model folder is given, so these answers depend on the adapter name alone. An unknown name
    // is passed through and gets general values, not a refusal.
    auto c = start({"--adapter", "someone-else"});
    Json cap = json(expectStatus(*c, 200, "capabilities.get"));
    EXPECT_EQ(cap["adapter"], "someone-else");
    EXPECT_EQ(cap["model_size"], "unknown");
    EXPECT_EQ(cap["locales"], Json::parse(R"(["auto","zh-CN","zh-TW","en-US"])"));
    EXPECT_EQ(cap["voice_profile_import"], false);
}

TEST_F(TtsServiceBasics, RouterLimits) {
    auto c = start({"--mock"});
    Json u = json(expectStatus(*c, 404, "no.such.op"));
    EXPECT_EQ(u["error"]["code"], "UNKNOWN_OPERATION");
    // Operation names are case-sensitive.
    expectStatus(*c, 404, "Health.get");
    // 16777216 is 16 x 1024 x 1024 bytes, the largest payload taken. health.get accepts a payload
    // of blanks, so the one extra byte below is all that changes between 200 and 500.
    std::string payload(16777216, ' ');
    expectStatus(*c, 200, "health.get", "", payload);
    payload.push_back(' ');
    Json big = json(expectStatus(*c, 500, "health.get", "", payload));
    EXPECT_EQ(big["error"]["code"], "INTERNAL");
    // No separator, no session, no segment, and a segment name of 32 characters. All are refused
    // by form, before any session is looked up.
    for (const char* rid : {"nosep", "/seg000000", "abc/", "abc/01234567890123456789012345678901"}) {
        Json e = json(expectStatus(*c, 400, "session.audio", rid));
        EXPECT_EQ(e["error"]["message"], "resourceID must contain SessionUUID/segmentID");
    }
}

TEST_F(TtsServiceBasics, SecondInstanceForTheSameFoldersExitsOne) {
    auto first = start({"--mock"});
    expectStatus(*first, 200, "health.get");
    // The same environment leads both processes to the same folders, and the living first one
    // holds them.
    ProcessResult second = run({"--mock"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.standardError, "could not create private cache directory\n");
    // Asked again because the failed start of the second must not disturb the folders of the
    // first.
    expectStatus(*first, 200, "health.get");
}

TEST_F(TtsServiceBasics, StartEmptiesScratchFoldersAndIgnoresAStaleLockFile) {
    // This folder lies under the runtime folder and is scratch space; the profiles lie under the
    // user's cache folder and have to survive a restart.
    const std::filesystem::path cacheRoot =
        std::filesystem::path(runtime_) / "tessaril-tts-service-com.tessaril.app.tts-service";
    const std::filesystem::path profiles =
        std::filesystem::path(cache_) / "com.tessaril.app" / "tts-service" / "voice_profiles";
    // A dead instance's leftovers: its lock file, a session folder, a voice copy and a profile.
    tessaril::test::writeFile(cacheRoot / ".lock", "");
    tessaril::test::writeFile(cacheRoot / "sessions" / "old" / "seg000000.wav", "x");
    tessaril::test::writeFile(cacheRoot / "voices" / "old.wav", "x");
    tessaril::test::writeFile(profiles / "kept.qvoice", "x");
    // Loosened on purpose: the start must bring the folder back to 0700, which the last check
    // reads.
    chmod(cacheRoot.c_str(), 0755);
    auto c = start({"--mock"});
    // The reply shows that the service is up, so the clearing done at its start can now be
    // examined.
    expectStatus(*c, 200, "health.get");
    EXPECT_TRUE(std::filesystem::is_empty(cacheRoot / "sessions"));
    EXPECT_TRUE(std::filesystem::is_empty(cacheRoot / "voices"));
    EXPECT_TRUE(std::filesystem::exists(profiles / "kept.qvoice"));
    struct stat st;
    ASSERT_EQ(stat(cacheRoot.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TtsServiceBasics, CacheRootMustBeAPrivateFolder) {
    std::string target = (root_ / "elsewhere").string();
    std::filesystem::create_directories(target);
    // The link leads to an existing folder. A service that followed it would find a usable place
    // and start, so exit code 1 shows that the link itself is refused.
    ASSERT_EQ(
        symlink(target.c_str(), (runtime_ + "/tessaril-tts-service-com.tessaril.app.tts-service").c_str()),
        0);
    ProcessResult r = run({"--mock"});
    EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
}  // namespace tessaril::tts::test
