/*
 * Checks the state a reading controller keeps: whether it counts as active, its volume and speeds,
 * its request token and the one entry it holds with the quit coordinator. The tests drive the
 * controller through its setters, then read back its getters, the settings store and the
 * coordinator's entries. Store and coordinator are handed over at construction, and the
 * coordinator has to outlive the controller, which removes its entry when it is destroyed.
 * Expected quit texts are looked up by key, so their wording can change without touching the
 * tests.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReaderState.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::speech {
namespace {

using Controller = DocumentSpeechReaderController;
using Kind = Controller::State::Kind;

// Keeps the folder and the coordinator for the length of one test. Controllers are locals of the
// test bodies, so they are destroyed before either of them.
class ReaderStateTest : public ::testing::Test {
protected:
    // A null volume writes nothing, which leaves the controller to its default. Calls within one
    // test share the same settings.json.
    std::shared_ptr<platform::SettingsStore> settings(const nlohmann::json& volume) {
        auto store = std::make_shared<platform::SettingsStore>(dir_ / "settings.json");
        if (!volume.is_null()) store->set(Controller::volumeKey, volume);
        return store;
    }
    // Follows the current interface language, so the expected text is not tied to English.
    static std::string text(const std::string& key) {
        return L10n::localizedString(key, L10n::currentLanguageCode());
    }

    test::TempDir dir_{"reader-state"};
    platform::QuitConfirmationCoordinator coordinator_;
};

// A new controller is idle, checks the document's availability first, offers 0.5, 0.7 and 1 at speed 1 and has
// nothing registered or published yet.
TEST_F(ReaderStateTest, ANewControllerStartsIdleWithNothingRegistered) {
    Controller controller(settings(nullptr), coordinator_);
    EXPECT_EQ(controller.state(), Controller::State::of(Kind::idle));
    EXPECT_EQ(controller.availability(), Controller::Availability::checking);
    EXPECT_EQ(controller.enabledSpeeds(), (std::vector<double>{0.5, 0.7, 1.0}));
    EXPECT_DOUBLE_EQ(controller.playbackSpeed(), 1.0);
    EXPECT_DOUBLE_EQ(controller.effectivePlaybackRate(), 1.0);
    // Speed 1 is the default and not a choice, so no manual speed is recorded.
    EXPECT_FALSE(controller.manualPlaybackSpeed());
    EXPECT_FALSE(controller.isReadingImageDescriptions());
    EXPECT_FALSE(controller.sessionID());
    EXPECT_FALSE(controller.message());
    EXPECT_FALSE(controller.modelDownload());
    EXPECT_FALSE(controller.isMarkdownDocument());
    EXPECT_FALSE(controller.sourceDocumentURL());
    EXPECT_FALSE(controller.currentReadingLine());
    EXPECT_EQ(controller.readingLineCount(), 0);
    EXPECT_FALSE(controller.isActive());
    EXPECT_FALSE(controller.quitRegistration());
    EXPECT_TRUE(coordinator_.entries().empty());
    EXPECT_FALSE(controller.requestToken().empty());
}

TEST_F(ReaderStateTest, StoredVolumeIsCheckedAndClamped) {
    struct Case {
        nlohmann::json stored;
        double volume;
        double lastAudible;
    };
    // null stands first because the cases share one file, where a volume stored by an earlier case
    // could take the place of the default. A stored -0.3 becomes 0, which is silent, so the last
    // audible volume is 1. A value that is no number counts as 1.
    const std::vector<Case> cases{
        {nullptr, 1.0, 1.0}, {1.7, 1.0, 1.0}, {-0.3, 0.0, 1.0}, {"loud", 1.0, 1.0}, {0.4, 0.4, 0.4},
    };
    for (const auto& c : cases) {
        Controller controller(settings(c.stored), coordinator_);
        EXPECT_DOUBLE_EQ(controller.playbackVolume(), c.volume) << c.stored.dump();
        EXPECT_DOUBLE_EQ(controller.lastAudibleVolume(), c.lastAudible) << c.stored.dump();
    }
}

// A volume set is clamped to 0…1 and stored; 0 keeps the last audible volume for unmuting; a value that is
// not finite changes nothing.
TEST_F(ReaderStateTest, SetVolumeIsClampedStoredAndKeepsTheLastAudible) {
    auto store = settings(nullptr);
    Controller controller(store, coordinator_);
    // The steps build on each other: 0.3 is the last audible volume when 0.0 arrives, and it stays
    // so to the end. -2.0 is finite, so it is clamped to 0 and not ignored.
    const struct {
        double set;
        double volume, lastAudible;
    } steps[] = {
        {0.6, 0.6, 0.6},
        {1.7, 1.0, 1.0},
        {0.3, 0.3, 0.3},
        {0.0, 0.0, 0.3},
        {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.3},
        {std::numeric_limits<double>::infinity(), 0.0, 0.3},
        {-2.0, 0.0, 0.3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.set);
        controller.setPlaybackVolume(step.set);
        EXPECT_DOUBLE_EQ(controller.playbackVolume(), step.volume);
        EXPECT_DOUBLE_EQ(controller.lastAudibleVolume(), step.lastAudible);
        // After a value that is not finite, the store must still hold the 0.0 of the step before.
        EXPECT_EQ(store->value(Controller::volumeKey), std::optional<nlohmann::json>(step.volume));
    }
}

TEST_F(ReaderStateTest, ActiveWhileASessionIsHeldOrAReadingIsUnderWay) {
    Controller controller(settings(nullptr), coordinator_);
    const std::vector<std::pair<Controller::State, bool>> cases{
        {Controller::State::of(Kind::idle), false},           {Controller::State::of(Kind::checkingModel), true},
        {Controller::State::of(Kind::downloadingModel), true}, {Controller::State::of(Kind::modelPaused), true},
        {Controller::State::of(Kind::preparing), true},       {Controller::State::of(Kind::buffering), true},
        {Controller::State::of(Kind::playing), true},         {Controller::State::of(Kind::paused), true},
        {Controller::State::failed("boom"), false},
    };
    for (const auto& [state, active] : cases) {
        // Cleared first, so that the state alone decides. The session set further down must then
        // make even idle and failed count as active.
        controller.setSessionID(std::nullopt);
        controller.setState(state);
        EXPECT_EQ(controller.isActive(), active) << static_cast<int>(state.kind);
        controller.setSessionID("session-1");
        EXPECT_TRUE(controller.isActive()) << static_cast<int>(state.kind);
    }
    // Two failures are equal only if their messages are.
    EXPECT_NE(Controller::State::failed("a"), Controller::State::failed("b"));
    EXPECT_EQ(Controller::State::failed("a"), Controller::State::failed("a"));
}

TEST_F(ReaderStateTest, EffectiveRateScalesByTheVoiceAndStaysInRange) {
    Controller controller(settings(nullptr), coordinator_);
    struct Case {
        double speed;
        std::optional<Controller::VoiceSpeed> voice;
        double rate;
    };
    // A faster voice multiplies the speed by 1.1 and a slower one by 0.9, and the result is kept
    // within 0.5 to 3. So 1.2 * 0.9 = 1.08, while 3.0 * 1.1 = 3.3 is cut to 3 and 0.5 * 0.9 = 0.45
    // is raised to 0.5.
    const std::vector<Case> cases{
        {3.0, Controller::VoiceSpeed::faster, 3.0}, {0.5, Controller::VoiceSpeed::slower, 0.5},
        {1.2, Controller::VoiceSpeed::slower, 1.08}, {2.0, std::nullopt, 2.0}, {1.0, Controller::VoiceSpeed::faster, 1.1},
    };
    for (const auto& c : cases) {
        // This setter takes speeds that a new controller does not offer, such as 3.0;
        // selectPlaybackSpeed would ignore them.
        controller.setPlaybackSpeed(c.speed);
        controller.setActiveVoiceSpeed(c.voice);
        EXPECT_NEAR(controller.effectivePlaybackRate(), c.rate, 1e-9) << c.speed;
    }
}

TEST_F(ReaderStateTest, OfferedSpeedsFollowWhatTheServiceKeepsUpWith) {
    using Speeds = std::vector<double>;
    // 0.5, 0.7 and 1 are offered however slow the service is, and also when the measure is not
    // finite. Beyond them a speed is offered up to and including the measure, so 1.7 brings in 1.7
    // itself. There are nine speeds in the whole range.
    EXPECT_EQ(Controller::supportedSpeeds(0.3), (Speeds{0.5, 0.7, 1.0}));
    EXPECT_EQ(Controller::supportedSpeeds(std::numeric_limits<double>::infinity()), (Speeds{0.5, 0.7, 1.0}));
    EXPECT_EQ(Controller::supportedSpeeds(1.7), (Speeds{0.5, 0.7, 1.0, 1.2, 1.5, 1.7}));
    EXPECT_EQ(Controller::supportedSpeeds(9).size(), 9u);

    Controller controller(settings(nullptr), coordinator_);
    controller.selectPlaybackSpeed(2.0);  // not offered yet: ignored
    EXPECT_DOUBLE_EQ(controller.playbackSpeed(), 1.0);
    EXPECT_FALSE(controller.manualPlaybackSpeed());
    controller.updateEnabledSpeeds(3.2);
    controller.selectPlaybackSpeed(2.5);
    EXPECT_DOUBLE_EQ(controller.playbackSpeed(), 2.5);
    // The service slows down: the speed falls to the fastest offered one, the choice is kept for later.
    controller.updateEnabledSpeeds(1.6);
    // A measure of 1.6 leaves 1.5 as the fastest speed on offer, since the next one, 1.7, is above
    // it.
    EXPECT_DOUBLE_EQ(controller.playbackSpeed(), 1.5);
    EXPECT_EQ(controller.manualPlaybackSpeed(), 2.5);
    // 2.0 would allow a speed closer to the kept choice of 2.5, but 1.5 is still on offer, so
    // nothing is raised.
    controller.updateEnabledSpeeds(2.0);
    EXPECT_DOUBLE_EQ(controller.playbackSpeed(), 1.5) << "an offered speed stays";
}

TEST_F(ReaderStateTest, OneQuitEntryFollowsTheReading) {
    // Held by pointer, so that the test can destroy the controller while the coordinator is still
    // there to be looked at.
    auto controller = std::make_unique<Controller>(settings(nullptr), coordinator_);
    controller->setState(Controller::State::of(Kind::buffering));
    ASSERT_EQ(coordinator_.entries().size(), 1u);
    // The same token after a later change shows that the entry was reworded, not removed and
    // registered again.
    const std::string token = coordinator_.entries()[0].token;
    EXPECT_EQ(coordinator_.entries()[0].message, text("quit.speech.preparing"));
    // If a missing text came back as its key, both sides of the check above would still agree, so
    // the key itself is ruled out.
    EXPECT_NE(coordinator_.entries()[0].message, "quit.speech.preparing");

    controller->setState(Controller::State::of(Kind::playing));
    ASSERT_EQ(coordinator_.entries().size(), 1u);
    EXPECT_EQ(coordinator_.entries()[0].token, token);
    EXPECT_EQ(coordinator_.entries()[0].message, text("quit.speech.playing"));

    controller->setState(Controller::State::of(Kind::paused));
    EXPECT_EQ(coordinator_.entries()[0].message, text("quit.speech.paused"));
    controller->setState(Controller::State::of(Kind::idle));
    EXPECT_TRUE(coordinator_.entries().empty());
    EXPECT_FALSE(controller->quitRegistration());

    // Image descriptions count while idle; a failure leaves the entry only while they are still fetched.
    controller->setReadingImageDescriptions(true);
    ASSERT_EQ(coordinator_.entries().size(), 1u);
    EXPECT_EQ(coordinator_.entries()[0].message, text("quit.speech.images"));
    controller->setState(Controller::State::failed("x"));
    EXPECT_EQ(coordinator_.entries().size(), 1u);
    controller->setReadingImageDescriptions(false);
    EXPECT_TRUE(coordinator_.entries().empty());

    // Going away while playing removes the entry.
    controller->setState(Controller::State::of(Kind::playing));
    EXPECT_EQ(coordinator_.entries().size(), 1u);
    controller.reset();
    EXPECT_TRUE(coordinator_.entries().empty());
}

// Every state change rewords the controller's one entry, in the order of precedence: pictures being described,
// then preparing (every state before the audio), playing, paused; idle and failed have no reason.
TEST_F(ReaderStateTest, EveryStateChangeRewordsTheOneQuitEntry) {
    Controller controller(settings(nullptr), coordinator_);
    // The steps run on one controller in this order. They go back from paused to playing and start
    // afresh after a failure, which shows that the wording follows the current state and not the
    // path to it.
    const struct {
        Controller::State state;
        bool images;
        const char* key;  // nullptr: no entry
    } steps[] = {
        {Controller::State::of(Kind::checkingModel), false, "quit.speech.preparing"},
        {Controller::State::of(Kind::downloadingModel), false, "quit.speech.preparing"},
        {Controller::State::of(Kind::modelPaused), false, "quit.speech.preparing"},
        {Controller::State::of(Kind::preparing), false, "quit.speech.preparing"},
        {Controller::State::of(Kind::buffering), false, "quit.speech.preparing"},
        {Controller::State::of(Kind::playing), false, "quit.speech.playing"},
        {Controller::State::of(Kind::paused), false, "quit.speech.paused"},
        {Controller::State::of(Kind::playing), false, "quit.speech.playing"},
        {Controller::State::of(Kind::paused), true, "quit.speech.images"},
        {Controller::State::of(Kind::paused), false, "quit.speech.paused"},
        {Controller::State::failed("lost"), false, nullptr},
        {Controller::State::of(Kind::preparing), false, "quit.speech.preparing"},
        {Controller::State::of(Kind::idle), false, nullptr},
    };
    // Empty while there is no entry. It is reset together with the entry, because the next
    // registration may bring another token; between two steps that both have an entry it must not
    // change.
    std::optional<std::string> token;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(static_cast<int>(step.state.kind)) + (step.images ? " with pictures" : ""));
        controller.setState(step.state);
        // Set after the state, so during setState the flag of the step before still holds. The
        // checks wait until both are in place.
        controller.setReadingImageDescriptions(step.images);
        if (!step.key) {
            EXPECT_TRUE(coordinator_.entries().empty());
            EXPECT_FALSE(controller.quitRegistration());
            token.reset();
            continue;
        }
        ASSERT_EQ(coordinator_.entries().size(), 1u);
        EXPECT_EQ(coordinator_.entries()[0].message, text(step.key));
        EXPECT_EQ(controller.quitRegistration(), coordinator_.entries()[0].token);
        if (token) EXPECT_EQ(coordinator_.entries()[0].token, *token) << "the same entry is reworded";
        token = coordinator_.entries()[0].token;
    }
}

// The quit entry's text is looked up at each change of state, so a change of the interface language shows
// from the next change on.
TEST_F(ReaderStateTest, TheQuitEntryTakesTheLanguageCurrentAtEachChange) {
    // The standard settings store is written to below. The sandbox has to be set up before that,
    // so that the language lands in the temporary folder and not in the settings of whoever runs
    // the test.
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(dir_.path());
    // Goes through the standard store, not the one handed to the controller. The tags carry a
    // region, and the texts are then expected in plain "en" and "zh-Hans".
    const auto language = [](const char* tag) { platform::SettingsStore::standard()->set("appLanguage", tag); };
    language("en-US");
    Controller controller(settings(nullptr), coordinator_);
    controller.setState(Controller::State::of(Kind::playing));
    ASSERT_EQ(coordinator_.entries().size(), 1u);
    EXPECT_EQ(coordinator_.entries()[0].message, L10n::localizedString("quit.speech.playing", "en"));
    language("zh-Hans-CN");
    EXPECT_EQ(coordinator_.entries()[0].message, L10n::localizedString("quit.speech.playing", "en"))
        << "the registered text stays until the next change";
    const struct {
        Kind kind;
        const char* key;
    } steps[] = {{Kind::paused, "quit.speech.paused"}, {Kind::playing, "quit.speech.playing"}};
    for (const auto& step : steps) {
        controller.setState(Controller::State::of(step.kind));
        ASSERT_EQ(coordinator_.entries().size(), 1u);
        EXPECT_EQ(coordinator_.entries()[0].message, L10n::localizedString(step.key, "zh-Hans"));
        // Rules out that the Chinese text is missing and the English one is shown in its place.
        EXPECT_NE(coordinator_.entries()[0].message, L10n::localizedString(step.key, "en"));
    }
}

TEST_F(ReaderStateTest, RequestTokensChangeAndObserversHearEveryChange) {
    Controller controller(settings(nullptr), coordinator_);
    int changes = 0;
    controller.setObserver([&changes] { ++changes; });
    const std::string first = controller.requestToken();
    EXPECT_NE(controller.renewRequestToken(), first);
    controller.setState(Controller::State::of(Kind::preparing));
    controller.setPlaybackSpeed(1.5);
    controller.setSessionID("s");
    // State, speed and session ID are reported once each. Renewing the token is not, although the
    // observer was already set by then.
    EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace tessaril::speech
