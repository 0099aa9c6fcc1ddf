// Preparing the speech service for a reading, against a service that answers from a script.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QThread>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/reading/ReadingFacet.hpp"
#include "localization/L10n.hpp"
#include "models/DownloadCenter.hpp"
#include "models/LocalModelManifest.hpp"
#include "models/TrustedModelDownload.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "tests/app-reading/ReadingTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril {
namespace {

using Kind = speech::DocumentSpeechReaderController::State::Kind;

// A ready service whose voice registration answers `registration`; it records the operations it was asked.
class RegistrationService : public speech::SpeechServiceChannel {
public:
    explicit RegistrationService(std::string registration,
                                 std::string health = R"({"service_state":"ready","model_state":"ready"})")
        : registration_(std::move(registration)), health_(std::move(health)) {}
    tts::Reply call(const std::string& operation, const std::string&, const std::string&,
                    const std::vector<tts::PassedFile>&, std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        operations_.push_back(operation);
        if (operation == "health.get") return {200, health_};
        if (operation == "voices.register") return {201, registration_};
        if (operation == "voices.list") return {200, R"({"active_voice_id":null})"};
        if (operation == "session.create") return {201, R"({"session_id":"s1"})"};
        return {200, "{}"};
    }
    bool asked(const std::string& operation) {
        std::lock_guard lock(mutex_);
        return std::find(operations_.begin(), operations_.end(), operation) != operations_.end();
    }
    long count(const std::string& operation) {
        std::lock_guard lock(mutex_);
        return std::count(operations_.begin(), operations_.end(), operation);
    }

private:
    std::mutex mutex_;
    std::string registration_;
    std::string health_;
    std::vector<std::string> operations_;
};

// A service whose health checks answer `health` in turn (the last one from then on), that names `active` as
// the active voice and can hold its voice activation until released. It records every operation with its
// payload.
class PreparingService : public speech::SpeechServiceChannel {
public:
    PreparingService(std::vector<std::string> health, std::optional<std::string> active)
        : health_(std::move(health)), active_(std::move(active)) {}
    tts::Reply call(const std::string& operation, const std::string&, const std::string& payload,
                    const std::vector<tts::PassedFile>&, std::chrono::milliseconds) override {
        std::unique_lock lock(mutex_);
        calls_.push_back({operation, payload});
        changed_.notify_all();
        if (const auto refused = refusals_.find(operation); refused != refusals_.end()) return refused->second;
        if (operation == "health.get") return {200, health_[std::min(healthChecks_++, health_.size() - 1)]};
        if (operation == "service.configure") return {200, R"({"configured":true,"model_state":"ready"})"};
        if (operation == "voices.register") return {201, R"({"voice_id":"v1"})"};
        if (operation == "voices.list")
            return {200, nlohmann::json{{"active_voice_id", active_ ? nlohmann::json(*active_) : nlohmann::json()}}.dump()};
        if (operation == "voices.activate") {
            changed_.wait(lock, [this] { return !holdActivation_; });
            ++activationsAnswered_;
            return {200, R"({"active_voice_id":"v1"})"};
        }
        if (operation == "session.create") return {201, R"({"session_id":"s1"})"};
        return {200, "{}"};
    }
    void holdActivation(bool hold) {
        std::lock_guard lock(mutex_);
        holdActivation_ = hold;
        changed_.notify_all();
    }
    std::vector<std::string> payloads(const std::string& operation) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& [name, payload] : calls_)
            if (name == operation) found.push_back(payload);
        return found;
    }
    bool asked(const std::string& operation) { return !payloads(operation).empty(); }
    // Answers `operation` with `reply` from now on (set before the reading starts).
    void refuse(const std::string& operation, tts::Reply reply) { refusals_[operation] = std::move(reply); }
    int activationsAnswered() {
        std::lock_guard lock(mutex_);
        return activationsAnswered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> health_;
    std::size_t healthChecks_ = 0;
    std::optional<std::string> active_;
    bool holdActivation_ = false;
    int activationsAnswered_ = 0;
    std::vector<std::pair<std::string, std::string>> calls_;
    std::map<std::string, tts::Reply> refusals_;
};

// A private runtime and settings folder, a one-page PDF to read, and the reading options over them, with the
// cues off and the bundled reference voice.
struct PreparationSandbox {
    test::TempDir root;
    test::ScopedEnvironment environment;
    std::filesystem::path pdf;
    platform::QuitConfirmationCoordinator coordinator;

    explicit PreparationSandbox(const char* name) : root(name), pdf(root / "page.pdf") {
        environment.useXdgSandbox(root.path());
        std::filesystem::create_directories(root / "runtime");
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
        environment.set("XDG_RUNTIME_DIR", (root / "runtime").string());
        std::filesystem::create_directories(root / "model");
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        QPainter painter(&writer);
        painter.setFont(QFont("DejaVu Sans", 14));
        painter.drawText(72, 80, "A page to be read aloud.");
    }
    ReadingFacet::Options options() {
        ReadingFacet::Options options;
        options.settings = std::make_shared<platform::SettingsStore>(root / "settings.json");
        speech::saveCueSettings(*options.settings, {{"off", "off", ""}, {"off", "off", ""}});
        options.quitCoordinator = &coordinator;
        options.modelDirectory = [folder = root / "model"] { return folder; };
        options.referenceVoice = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "resources" / "TTS" / "ref.wav";
        return options;
    }
};

// Lets the facet wind its work down as the app does before it quits, so the next case starts with nothing
// left over.
void prepareForQuit(ReadingFacet& facet) {
    bool done = false;
    facet.prepareForTermination([&done] { done = true; });
    test::waitFor([&] { return done; }, 10'000);
}

TEST(ReadingPreparation, ARegistrationWithoutAVoiceEndsTheReadingQuietly) {
    struct Case {
        const char* name;
        const char* registration;
    };
    const std::vector<Case> cases{
        {"no voice id", R"({})"},
        {"a voice id that is not a string", R"({"voice_id":7})"},
        {"an empty body", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreparationSandbox sandbox("reading-preparation");
        const auto& pdf = sandbox.pdf;
        auto& coordinator = sandbox.coordinator;
        const auto service = std::make_shared<RegistrationService>(c.registration);
        ReadingFacet::Options options = sandbox.options();
        options.connectService = [service] { return service; };
        auto facet = std::make_unique<ReadingFacet>(options);
        int held = 0;
        facet->setResourcePause({[&held](const std::string&) { ++held; }, [&held](const std::string&) { --held; }});

        facet->startPDFReading(QString::fromStdString(pdf.string()), 0);
        ASSERT_TRUE(test::waitFor([&] { return service->asked("voices.register"); }, 20'000));
        ASSERT_TRUE(test::waitFor([&] { return !facet->reader().isActive(); }, 10'000))
            << "still " << static_cast<int>(facet->reader().state().kind) << ": "
            << facet->reader().message().value_or("");
        EXPECT_EQ(facet->reader().state().kind, Kind::idle);
        EXPECT_EQ(facet->reader().message(), std::nullopt);
        EXPECT_TRUE(coordinator.entries().empty());
        EXPECT_EQ(held, 0);
        EXPECT_FALSE(service->asked("voices.activate"));
        EXPECT_FALSE(service->asked("session.create"));

        prepareForQuit(*facet);
    }
}

// A service whose health check answers with a body that is not JSON: every check fails, the connection is
// made anew for each of the ten, and the reading ends with the parse error's own text.
TEST(ReadingPreparation, AHealthBodyThatIsNotJsonFailsWithItsParseError) {
    PreparationSandbox sandbox("reading-preparation-health");
    const auto& pdf = sandbox.pdf;
    const auto service = std::make_shared<RegistrationService>(R"({"voice_id":"v"})", "<html>busy</html>");
    int connections = 0;
    ReadingFacet::Options options = sandbox.options();
    options.connectService = [service, &connections] {
        ++connections;
        return service;
    };
    auto facet = std::make_unique<ReadingFacet>(options);

    facet->startPDFReading(QString::fromStdString(pdf.string()), 0);
    ASSERT_TRUE(test::waitFor([&] { return facet->reader().state().kind == Kind::failed; }, 40'000))
        << "still " << static_cast<int>(facet->reader().state().kind);
    std::exception_ptr parseError;
    try {
        (void)nlohmann::json::parse("<html>busy</html>");
    } catch (...) {
        parseError = std::current_exception();
    }
    EXPECT_EQ(facet->reader().state().message, L10n::userMessage(parseError));
    EXPECT_NE(facet->reader().state().message, L10n::localizedString("read.service.failed", L10n::currentLanguageCode()));
    EXPECT_EQ(service->count("health.get"), 10);
    EXPECT_EQ(connections, 10);
    EXPECT_FALSE(service->asked("voices.register"));

    prepareForQuit(*facet);
}

// A service that says it is shutting down is left and checked again on a new connection; one that keeps saying
// so fails the reading with its own text after the tenth check. An empty health body is a healthy answer.
TEST(ReadingPreparation, AServiceShuttingDownIsCheckedAgainOnANewConnection) {
    const std::string leaving = R"({"service_state":"shutting_down","model_state":"ready"})",
                      ready = R"({"service_state":"ready","model_state":"ready"})";
    const struct {
        const char* name;
        std::vector<std::string> health;
        bool reads;
        int connections;
    } cases[] = {
        {"shutting down once", {leaving, ready}, true, 2},
        {"empty body", {"", ready}, true, 1},
        {"shutting down throughout", {leaving}, false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreparationSandbox sandbox("reading-preparation-leaving");
        const auto service = std::make_shared<PreparingService>(c.health, std::nullopt);
        int connections = 0;
        ReadingFacet::Options options = sandbox.options();
        options.connectService = [service, &connections] {
            ++connections;
            return service;
        };
        options.pollInterval = std::chrono::milliseconds(10);
        auto facet = std::make_unique<ReadingFacet>(options);
        facet->startPDFReading(QString::fromStdString(sandbox.pdf.string()), 0);
        if (c.reads) {
            ASSERT_TRUE(test::waitFor([&] { return service->asked("voices.register"); }, 20'000));
        } else {
            ASSERT_TRUE(test::waitFor([&] { return facet->reader().state().kind == Kind::failed; }, 40'000));
            EXPECT_EQ(facet->reader().state().message,
                      L10n::localizedString("TTS Service 正在退出，等待重启。", L10n::currentLanguageCode()));
            EXPECT_EQ(service->payloads("health.get").size(), 10u);
            EXPECT_FALSE(service->asked("voices.register"));
        }
        EXPECT_EQ(connections, c.connections);
        prepareForQuit(*facet);
    }
}

// A service that answers each health check slowly, saying it is shutting down, is given up once 20 s have
// passed since the first check, before the tenth.
TEST(ReadingPreparation, ChecksOfAServiceShuttingDownEndAfterTwentySeconds) {
    class SlowlyLeaving : public speech::SpeechServiceChannel {
    public:
        tts::Reply call(const std::string& operation, const std::string&, const std::string&,
                        const std::vector<tts::PassedFile>&, std::chrono::milliseconds) override {
            if (operation != "health.get") return {200, "{}"};
            ++checks;
            std::this_thread::sleep_for(std::chrono::seconds(4));
            return {200, R"({"service_state":"shutting_down","model_state":"ready"})"};
        }
        std::atomic<int> checks = 0;
    };
    PreparationSandbox sandbox("reading-preparation-slow");
    const auto service = std::make_shared<SlowlyLeaving>();
    ReadingFacet::Options options = sandbox.options();
    options.connectService = [service] { return service; };
    auto facet = std::make_unique<ReadingFacet>(options);
    facet->startPDFReading(QString::fromStdString(sandbox.pdf.string()), 0);
    ASSERT_TRUE(test::waitFor([&] { return facet->reader().state().kind == Kind::failed; }, 40'000));
    EXPECT_EQ(facet->reader().state().message,
              L10n::localizedString("TTS Service 正在退出，等待重启。", L10n::currentLanguageCode()));
    // Checks of 4 s with the pauses between them: the budget runs out after the fifth (a busy machine may
    // fit fewer), far from the ten a service answering at once gets.
    EXPECT_GE(service->checks, 2);
    EXPECT_LE(service->checks, 5);
    prepareForQuit(*facet);
}

// A stop while the preparation waits to check the service again ends it there: no further check, no new
// connection, no message.
TEST(ReadingPreparation, AStopBetweenTwoServiceChecksEndsThePreparationQuietly) {
    PreparationSandbox sandbox("reading-preparation-stop-between");
    const auto service = std::make_shared<PreparingService>(
        std::vector<std::string>{R"({"service_state":"shutting_down","model_state":"ready"})"}, std::nullopt);
    int connections = 0;
    ReadingFacet::Options options = sandbox.options();
    options.connectService = [service, &connections] {
        ++connections;
        return service;
    };
    auto facet = std::make_unique<ReadingFacet>(options);
    facet->startPDFReading(QString::fromStdString(sandbox.pdf.string()), 0);
    ASSERT_TRUE(test::waitFor([&] { return service->payloads("health.get").size() == 1; }, 20'000));
    // The stop comes while the preparation waits the 0.7 s before its second check, and the test then waits
    // past the time that check would have come.
    test::waitFor([] { return false; }, 200);
    ASSERT_EQ(service->payloads("health.get").size(), 1u);
    facet->stopReading(true, true);
    test::waitFor([] { return false; }, 1500);
    EXPECT_EQ(service->payloads("health.get").size(), 1u);
    EXPECT_EQ(connections, 1);
    EXPECT_EQ(facet->reader().state().kind, Kind::idle);
    EXPECT_EQ(facet->reader().message(), std::nullopt);
    prepareForQuit(*facet);
}

// A heartbeat the service leaves unanswered drops the connection; the reading after it connects anew.
TEST(ReadingPreparation, AnUnansweredHeartbeatDropsTheConnectionAndTheNextReadingConnectsAgain) {
    PreparationSandbox sandbox("reading-preparation-heartbeat");
    const auto service = std::make_shared<PreparingService>(
        std::vector<std::string>{R"({"service_state":"ready","model_state":"ready"})"}, std::nullopt);
    service->refuse("voices.register", {201, "{}"});  // names no voice: each reading ends quietly there
    service->refuse("watchdog.heartbeat", {0, "", true});
    int connections = 0;
    ReadingFacet::Options options = sandbox.options();
    options.connectService = [service, &connections] {
        ++connections;
        return service;
    };
    auto facet = std::make_unique<ReadingFacet>(options);
    const auto read = [&] {
        const auto registrations = service->payloads("voices.register").size();
        facet->startPDFReading(QString::fromStdString(sandbox.pdf.string()), 0);
        return test::waitFor([&] {
            return service->payloads("voices.register").size() > registrations && !facet->reader().isActive();
        }, 20'000);
    };
    ASSERT_TRUE(read());
    EXPECT_EQ(connections, 1);
    EXPECT_TRUE(facet->connected()) << "a reading that ends keeps the connection";
    // The first heartbeat goes 5 s after the connection was made.
    ASSERT_TRUE(test::waitFor([&] { return service->asked("watchdog.heartbeat") && !facet->connected(); }, 15'000));
    EXPECT_EQ(facet->reader().state().kind, Kind::idle);
    ASSERT_TRUE(read());
    EXPECT_EQ(connections, 2);
    prepareForQuit(*facet);
}

// A speech model the download centre lists as installed is taken as it is: no download is shown or asked for,
// the reading goes from checking the model straight to preparing the service with its text, and the service
// is configured with the installed folder.
TEST(ReadingPreparation, AnInstalledModelIsTakenWithoutADownload) {
    PreparationSandbox sandbox("reading-preparation-installed");
    const models::ModelCatalog noEntries;
    models::DownloadCenter::Configuration configuration;
    configuration.catalog = &noEntries;
    models::DownloadCenter downloads(configuration);
    const auto modelsFolder = sandbox.root / "models";
    const auto definitions = models::DownloadCenter::artifactDefinitions(modelsFolder);
    const auto definition = std::find_if(definitions.begin(), definitions.end(),
                                         [](const auto& d) { return d.id == ReadingFacet::speechModelID; });
    ASSERT_NE(definition, definitions.end());
    const auto folder = definition->cacheDirectory / models::LocalModelManifest::repositoryFolderName(definition->modelID) /
                        "snapshots" / definition->version;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json") << "{}";
    models::LocalModelManifest::write(folder, definition->modelID, definition->version, "test");
    downloads.restore(modelsFolder / "download-center-v1.json", definitions, nullptr);
    ASSERT_TRUE(downloads.installedDirectory(ReadingFacet::speechModelID).has_value());

    const auto service = std::make_shared<PreparingService>(
        std::vector<std::string>{R"({"service_state":"starting","model_state":"unconfigured"})",
                                 R"({"service_state":"ready","model_state":"ready"})"},
        std::nullopt);
    ReadingFacet::Options options = sandbox.options();
    options.modelDirectory = {};
    options.downloads = &downloads;
    int asked = 0;
    options.startModelDownload = [&asked] { ++asked; };
    options.connectService = [service] { return service; };
    options.pollInterval = std::chrono::milliseconds(10);
    auto facet = std::make_unique<ReadingFacet>(options);
    std::vector<std::pair<Kind, std::string>> states;
    bool showedDownload = false;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(facet.get(), &ReadingFacet::changed, &listener, [&] {
        const Kind kind = facet->reader().state().kind;
        if (facet->reader().modelDownload()) showedDownload = true;
        if (states.empty() || states.back().first != kind) states.emplace_back(kind, facet->reader().message().value_or(""));
    });
    facet->startPDFReading(QString::fromStdString(sandbox.pdf.string()), 0);
    // The changes may come together (a quick check publishes once), so the preparation is looked for among
    // what was seen, and nothing of a download. The worker posts the preparation to the main thread and goes
    // on, so on a busy machine it may ask for the session before that post has been delivered.
    const std::pair<Kind, std::string> preparing{
        Kind::preparing, L10n::localizedString("正在准备本地语音服务…", L10n::currentLanguageCode())};
    ASSERT_TRUE(test::waitFor(
        [&] {
            return service->asked("session.create") && std::find(states.begin(), states.end(), preparing) != states.end();
        },
        20'000));
    EXPECT_TRUE(std::none_of(states.begin(), states.end(), [](const auto& s) { return s.first == Kind::downloadingModel; }));
    EXPECT_FALSE(showedDownload);
    EXPECT_EQ(asked, 0);
    const auto configured = service->payloads("service.configure");
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(configured[0]).value("model_dir", ""), downloads.installedDirectory(ReadingFacet::speechModelID)->string());
    prepareForQuit(*facet);
}

// The model is configured only while the service says it is unconfigured (or names no model state), with the
// built-in voice, and then waited for; a model in error fails the reading.
TEST(ReadingPreparation, TheModelIsConfiguredOnlyWhenTheServiceHasNone) {
    const std::string unconfigured = R"({"service_state":"starting","model_state":"unconfigured"})",
                      loading = R"({"service_state":"busy","model_state":"loading"})",
                      ready = R"({"service_state":"ready","model_state":"ready"})",
                      error = R"({"service_state":"degraded","model_state":"error"})",
                      serviceOnly = R"({"service_state":"ready"})";
    const struct {
        const char* name;
        std::vector<std::string> health;
        bool configured;
        bool reads;  // the preparation goes on to the voice
        std::size_t checks;  // health checks at least
    } cases[] = {
        {"unconfigured", {unconfigured, ready}, true, true, 2},
        {"loading", {loading, loading, ready}, false, true, 3},
        {"ready", {ready}, false, true, 2},
        {"error", {error}, false, false, 2},
        {"service state only", {serviceOnly}, true, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreparationSandbox sandbox("reading-preparation-configure");
        const auto service = std::make_shared<PreparingService>(c.health, std::nullopt);
        ReadingFacet::Options options = sandbox.options();
        options.connectService = [service] { return service; };
        options.pollInterval = std::chrono::milliseconds(10);
        auto facet = std::make_unique<ReadingFacet>(options);
        facet->startPDFReading(QString::fromStdString(sandbox.pdf.string()), 0);
        if (c.reads) {
            ASSERT_TRUE(test::waitFor([&] { return service->asked("voices.register"); }, 20'000));
        } else {
            ASSERT_TRUE(test::waitFor([&] { return facet->reader().state().kind == Kind::failed; }, 20'000));
            EXPECT_EQ(facet->reader().state().message,
                      L10n::localizedString("TTS 模型加载失败。", L10n::currentLanguageCode()));
            EXPECT_FALSE(service->asked("voices.register"));
        }
        EXPECT_GE(service->payloads("health.get").size(), c.checks);
        const auto configured = service->payloads("service.configure");
        if (c.configured) {
            ASSERT_EQ(configured.size(), 1u);
            EXPECT_EQ(nlohmann::json::parse(configured[0]),
                      (nlohmann::json{{"adapter", "duve3-dad-odoz-o"},
                                      {"model_dir", (sandbox.root / "model").string()},
                                      {"ref_audio", sandbox.options().referenceVoice.string()},
                                      {"voice_mode", "demo_icl"},
                                      {"quant_bits", 8}}));
        } else {
            EXPECT_TRUE(configured.empty());
        }
        prepareForQuit(*facet);
    }
}

// An operation of the preparation that the service refuses ends the reading with the text its error code (or,
// without a known code, its status) chooses; the service's own message is never shown and nothing after the
// refused step is sent.
TEST(ReadingPreparation, ARefusedStepEndsTheReadingWithTheTextOfItsCode) {
    const std::string unconfigured = R"({"service_state":"starting","model_state":"unconfigured"})",
                      ready = R"({"service_state":"ready","model_state":"ready"})";
    const struct {
        const char* operation;
        tts::Reply reply;
        std::string health;
        const char* key;
        const char* notAfter;  // an operation the refusal leaves unsent
    } cases[] = {
        {"service.configure", {409, R"({"error":{"code":"ALREADY_CONFIGURED","message":"configured"}})"}, unconfigured,
         "read.service.failed", "voices.register"},
        {"voices.register", {422, R"({"error":{"code":"INVALID_VOICE","message":"bad voice"}})"}, ready,
         "read.service.invalidVoice", "voices.list"},
        {"voices.list", {503, "Service Unavailable"}, ready, "read.service.unavailable", "voices.activate"},
        {"voices.activate", {409, R"({"error":{"code":"BUSY","message":"busy","retryable":true}})"}, ready,
         "read.service.busy", "session.create"},
        {"voices.activate", {500, R"({"error":{"code":"DISK_FULL","message":"full"}})"}, ready, "error.diskFull",
         "session.create"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.reply.status));
        PreparationSandbox sandbox("reading-preparation-refused");
        const auto service = std::make_shared<PreparingService>(std::vector<std::string>{c.health, ready}, std::nullopt);
        service->refuse(c.operation, c.reply);
        ReadingFacet::Options options = sandbox.options();
        options.connectService = [service] { return service; };
        options.pollInterval = std::chrono::milliseconds(10);
        auto facet = std::make_unique<ReadingFacet>(options);
        facet->startPDFReading(QString::fromStdString(sandbox.pdf.string()), 0);
        ASSERT_TRUE(test::waitFor([&] { return facet->reader().state().kind == Kind::failed; }, 20'000))
            << "still " << static_cast<int>(facet->reader().state().kind);
        const std::string expected = L10n::localizedString(c.key, L10n::currentLanguageCode());
        EXPECT_EQ(facet->reader().state().message, expected);
        EXPECT_EQ(facet->reader().message(), std::optional<std::string>(expected));
        EXPECT_TRUE(service->asked(c.operation));
        EXPECT_FALSE(service->asked(c.notAfter));
        EXPECT_TRUE(sandbox.coordinator.entries().empty());
        prepareForQuit(*facet);
    }
}

// The registered voice is made the active one only when the service names another (or none); a stop while
// it is being activated ends the reading as a stop, before any session.
TEST(ReadingPreparation, TheRegisteredVoiceIsActivatedOnlyWhenAnotherIsActive) {
    const struct {
        const char* name;
        std::optional<std::string> active;
        bool activated;
        bool stopWhileActivating;
    } cases[] = {
        {"already active", std::string("v1"), false, false},
        {"another active", std::string("v0"), true, false},
        {"none active", std::nullopt, true, false},
        {"stopped while activating", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreparationSandbox sandbox("reading-preparation-activate");
        const auto service =
            std::make_shared<PreparingService>(std::vector<std::string>{R"({"service_state":"ready","model_state":"ready"})"},
                                               c.active);
        service->holdActivation(c.stopWhileActivating);
        ReadingFacet::Options options = sandbox.options();
        options.connectService = [service] { return service; };
        auto facet = std::make_unique<ReadingFacet>(options);
        facet->startPDFReading(QString::fromStdString(sandbox.pdf.string()), 0);
        if (c.stopWhileActivating) {
            ASSERT_TRUE(test::waitFor([&] { return service->asked("voices.activate"); }, 20'000));
            facet->stopReading(true, true);
            service->holdActivation(false);
            ASSERT_TRUE(test::waitFor([&] { return service->activationsAnswered() == 1; }, 10'000));
            test::waitFor([] { return false; }, 500);  // the preparation resumes and finds itself stopped
            EXPECT_EQ(facet->reader().state().kind, Kind::idle);
            EXPECT_EQ(facet->reader().message(), std::nullopt);
            EXPECT_FALSE(service->asked("session.create"));
        } else {
            ASSERT_TRUE(test::waitFor([&] { return service->asked("session.create"); }, 20'000));
            const auto activated = service->payloads("voices.activate");
            if (c.activated) {
                ASSERT_EQ(activated.size(), 1u);
                EXPECT_EQ(nlohmann::json::parse(activated[0]), (nlohmann::json{{"voice_id", "v1"}}));
            } else {
                EXPECT_TRUE(activated.empty());
            }
        }
        prepareForQuit(*facet);
    }
}

// Where a worker is held until the test lets it go on: every thread that comes waits until the gate opens.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

// A ready service that holds `held` at the gate and records what it is asked.
class GatedService : public speech::SpeechServiceChannel {
public:
    GatedService(std::string held, std::shared_ptr<Gate> gate) : held_(std::move(held)), gate_(std::move(gate)) {}
    tts::Reply call(const std::string& operation, const std::string&, const std::string&,
                    const std::vector<tts::PassedFile>&, std::chrono::milliseconds) override {
        {
            std::lock_guard lock(mutex_);
            operations_.push_back(operation);
        }
        if (operation == held_) gate_->pass();
        if (operation == "health.get") return {200, R"({"service_state":"ready","model_state":"ready"})"};
        if (operation == "voices.register") return {201, R"({"voice_id":"v1"})"};
        if (operation == "voices.list") return {200, R"({"active_voice_id":null})"};
        if (operation == "session.create") return {201, R"({"session_id":"s1"})"};
        return {200, "{}"};
    }
    // Everything asked but the heartbeats, which the facet's timer sends on its own.
    std::vector<std::string> operations() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> asked;
        std::copy_if(operations_.begin(), operations_.end(), std::back_inserter(asked),
                     [](const std::string& operation) { return operation != "watchdog.heartbeat"; });
        return asked;
    }

private:
    std::mutex mutex_;
    std::string held_;
    std::shared_ptr<Gate> gate_;
    std::vector<std::string> operations_;
};

// Chooses the built-in voice; a worker that copies the provider to ask it, or asks it, first waits at the gate.
// A copy is finished from the provider it copies once the gate has opened.
struct GatedVoiceProvider {
    explicit GatedVoiceProvider(std::shared_ptr<Gate> gate) : gate(std::move(gate)) {}
    GatedVoiceProvider(GatedVoiceProvider&&) = default;
    GatedVoiceProvider(const GatedVoiceProvider& other) : gate(waitedFor(other)) {}
    std::optional<ReadingFacet::VoiceReference> operator()() const {
        waitedFor(*this);
        return std::nullopt;
    }
    static std::shared_ptr<Gate> waitedFor(const GatedVoiceProvider& provider) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) provider.gate->pass();
        return provider.gate;
    }
    std::shared_ptr<Gate> gate;
};

// A facet destroyed while its preparation waits leaves the preparation nothing to do once the wait is over:
// no request reaches the service after the facet has gone, and the preparation lets go of what it held.
TEST(ReadingPreparation, AFacetDestroyedWhileItsPreparationWaitsAsksNothingMore) {
    enum class Held { modelFolder, service, voice };
    const struct {
        const char* name;
        Held held;
        const char* operation;  // the service operation held
    } cases[] = {
        {"looking for the model", Held::modelFolder, ""},
        {"checking the service", Held::service, "health.get"},
        {"asking for the chosen voice", Held::voice, ""},
        {"activating the voice", Held::service, "voices.activate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreparationSandbox sandbox("reading-preparation-destroyed");
        const auto gate = std::make_shared<Gate>();
        const auto service = std::make_shared<GatedService>(c.operation, gate);
        ReadingFacet::Options options = sandbox.options();
        options.connectService = [service] { return service; };
        options.pollInterval = std::chrono::milliseconds(10);
        if (c.held == Held::modelFolder)
            options.modelDirectory = [gate, folder = sandbox.root / "model"] {
                gate->pass();
                return folder;
            };
        // What holds the service besides the reading: this test.
        const long unheld = service.use_count();
        auto facet = std::make_unique<ReadingFacet>(options);
        if (c.held == Held::voice) facet->setSelectedVoiceReferenceProvider(GatedVoiceProvider(gate));
        facet->startPDFReading(QString::fromStdString(sandbox.pdf.string()), 0);
        const bool reached = test::waitFor([&] { return gate->reached(); }, 20'000);
        const auto asked = service->operations();
        facet.reset();
        gate->open();
        ASSERT_TRUE(reached);
        // The preparation is over once nothing of the reading holds the service.
        ASSERT_TRUE(test::waitFor([&] { return service.use_count() == unheld; }, 20'000)) << service.use_count();
        EXPECT_EQ(service->operations(), asked);
    }
}

}  // namespace
}  // namespace tessaril
