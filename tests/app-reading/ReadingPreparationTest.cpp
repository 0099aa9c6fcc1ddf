// Preparing the speech service for a reading, against a service that answers from a script.
#include <gtest/gtest.h>

#include <QPainter>
#include <QPdfWriter>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/reading/ReadingFacet.hpp"
#include "localization/L10n.hpp"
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

        bool done = false;
        facet->prepareForTermination([&done] { done = true; });
        test::waitFor([&] { return done; }, 10'000);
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

    bool done = false;
    facet->prepareForTermination([&done] { done = true; });
    test::waitFor([&] { return done; }, 10'000);
}

}  // namespace
}  // namespace tessaril
