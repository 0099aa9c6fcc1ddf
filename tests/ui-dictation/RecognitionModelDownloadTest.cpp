// The voice drawer before the speech recognition model is installed: it offers the model's download through
// the download centre (a real one over the loopback hub), follows its stages and listens once it is in
// place, without a restart. The recogniser looks for the installed model on every start, as the app's does.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include "app/dictation/SpeechInputService.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "speech/recognition/PocketSphinxRecognizer.hpp"
#include "speech/recognition/WhisperRecognizer.hpp"
#include "tests/app-dictation/ScriptedSpeech.hpp"
#include "tests/models/DownloadCenterFixture.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/reading/VoiceInputControls.hpp"
#include "ui/reading/VoiceSearchDrawer.hpp"

namespace tessaril::ui {
namespace {

using models::DownloadArtifactStatus;
// Serves as the artifact's id in the centre's snapshots and as the repository name in the hub's
// log, so the first test can compare the two directly.
const std::string whisperID = speech::whisperModelID;

// Chinese and English once the centre has the Whisper model installed; until then the model is awaited.
class InstalledModelRecognizer : public platform::SpeechRecognizer {
public:
    // Holds a plain reference, so the centre has to outlive every service that still has this
    // recogniser; TearDown replaces the default before the base fixture is torn down.
    explicit InstalledModelRecognizer(models::DownloadCenter& center) : center_(center) {}
    bool supportsOnDeviceRecognition(std::string_view locale) const override {
        // Asked of the centre on every call and never cached, so an installation that ends in the
        // middle of a test changes the answer at once.
        return center_.installedDirectory(whisperID).has_value() && scripted_.supportsOnDeviceRecognition(locale);
    }
    // Complements the query above: for a locale the scripted recogniser takes, exactly one of the
    // two is true, depending on the installation. For a locale it refuses, both are false, which
    // means there is nothing to wait for.
    bool awaitsModelDownload(std::string_view locale) const override {
        return !center_.installedDirectory(whisperID).has_value() && scripted_.supportsOnDeviceRecognition(locale);
    }
    std::unique_ptr<platform::SpeechRecognitionTask> startTask(const platform::RecognitionRequest& request,
                                                               platform::RecognitionHandler handler) override {
        // Refuses even a locale the scripted recogniser could handle while the model is missing,
        // so a start that ignores the awaiting state gets no task.
        if (!supportsOnDeviceRecognition(request.localeIdentifier)) return nullptr;
        return scripted_.startTask(request, std::move(handler));
    }

private:
    models::DownloadCenter& center_;
    mutable test::ScriptedRecognizer scripted_{{"en-US", "zh-CN", "zh-TW"}};
};

class RecognitionModelDownload : public models::testing::DownloadCenterFixture {
protected:
    void SetUp() override {
        // The base set-up runs before center is dereferenced for the recogniser.
        DownloadCenterFixture::SetUp();
        capture = std::make_shared<test::ScriptedCapture::State>();
        recognizer = std::make_shared<InstalledModelRecognizer>(*center);
        // The factory keeps its own share of the capture state, so each microphone a service makes
        // reports into the object the tests read, as in capture->starts.
        SpeechInputDependencies::installDefault(
            {recognizer, [state = capture] { return std::make_unique<test::ScriptedCapture>(state); }, nullptr});
    }
    void TearDown() override {
        // The default outlives a single test, so the recogniser that refers to this fixture's
        // centre is replaced before the base class takes its turn.
        SpeechInputDependencies::installDefault({speech::makePocketSphinxRecognizer(), {}, nullptr});
        DownloadCenterFixture::TearDown();
    }

    // The harness's shell over this fixture's vault and download centre, observing it.
    std::unique_ptr<test::UiHarness> harness(const char* language, ThemeAppearance appearance) {
        test::UiHarness::Options options;
        options.language = language;
        options.appearance = appearance;
        // The caller owns the harness. Held in a local of the test body, it is destroyed before
        // TearDown, while the vault and centre that the shell borrows still exist.
        auto made = std::make_unique<test::UiHarness>(options);
        AppShellState& shell = made->shell();
        shell.downloadCenterOverride = center.get();
        // The fixture owns the vault. The empty deleter gives the shell the shared pointer it
        // wants without a second delete when the shell lets go.
        shell.store = std::shared_ptr<VaultStore>(vault.get(), [](VaultStore*) {});
        // A test may build a second harness over the same centre, as the second test does; the
        // flag keeps restore() to one run per fixture.
        if (!restored) restore();
        restored = true;
        shell.startDependencyDownloadObserver(shell.store);
        // The drawer can tell a missing model from an unknown one once snapshots have arrived, so
        // the window is shown after them. EXPECT is used because an ASSERT cannot stand in a
        // function that returns a value.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !shell.dependencyDownloadSnapshots().empty(); }, 20000));
        made->window().show();
        test::UiHarness::settle();
        return made;
    }

    // Looked up anew on each call, so the result belongs to the harness alive at that moment. The
    // helpers below pass a missing drawer on as null or false, which makes them usable as polling
    // conditions.
    static VoiceSearchDrawer* drawer() { return test::UiHarness::find<VoiceSearchDrawer>("global.voice-search.host"); }
    static QAbstractButton* downloadButton() { return drawer() ? drawer()->controls().modelDownloadButton() : nullptr; }
    static bool offersDownload() { return downloadButton() && downloadButton()->isVisible(); }

    static void openDrawer(const std::string& locale) {
        auto* microphone = test::UiHarness::find<QAbstractButton>("global.voice-search");
        ASSERT_NE(microphone, nullptr);
        test::UiHarness::click(microphone);
        ASSERT_NE(drawer(), nullptr);
        drawer()->selectSpeechLocale(locale);
        test::UiHarness::settle();
    }

    // Nothing outside the drawer's own widgets reaches past the drawer's edges.
    static void expectInsideTheDrawer(const std::vector<QWidget*>& widgets) {
        const QRect bounds = drawer()->controls().rect();
        for (QWidget* widget : widgets) {
            // Hidden widgets are left out, as their geometry says nothing about what the user
            // sees.
            if (!widget->isVisible()) continue;
            // mapTo needs the controls to be an ancestor of the widget; the result is the widget's
            // place in the coordinates of bounds.
            const QRect placed(widget->mapTo(&drawer()->controls(), QPoint(0, 0)), widget->size());
            EXPECT_TRUE(bounds.contains(placed)) << widget->objectName().toStdString();
            // A widget can lie inside the edges because it was squeezed, so its width must also
            // hold its own minimum, or text would be cut.
            EXPECT_GE(widget->width(), widget->minimumSizeHint().width()) << widget->objectName().toStdString();
        }
    }

    std::shared_ptr<test::ScriptedCapture::State> capture;
    std::shared_ptr<InstalledModelRecognizer> recognizer;
    bool restored = false;
};

TEST_F(RecognitionModelDownload, TheDrawerOffersTheModelOnlyWhileItIsMissingAndListensOnceItIsInstalled) {
    auto ui = harness("zh-Hans-CN", ThemeAppearance::light);
    openDrawer("zh-CN");
    // Waiting for this state first gives the zero below its meaning: the attempt has already been
    // decided, and no microphone was opened for it.
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().awaitsModelDownload(); }, 5000));
    EXPECT_EQ(capture->starts, 0);  // no microphone, no other engine
    ASSERT_TRUE(QTest::qWaitFor(offersDownload, 5000));
    EXPECT_EQ(downloadButton()->text(), QString::fromStdString(L10n::localizedString("下载并安装语音识别模型", "zh-Hans")));
    expectInsideTheDrawer({downloadButton(), test::UiHarness::find("voice.input.status")});
    ui->grab("dictation", "drawer-model-offer-light-zh-Hans");
    ui->setAppearance(ThemeAppearance::dark);
    test::UiHarness::settle();
    ui->grab("dictation", "drawer-model-offer-dark-zh-Hans");
    // Showing the offer, even across an appearance switch, sends no request; the download waits
    // for the click.
    EXPECT_TRUE(hub.log().empty());

    test::UiHarness::click(downloadButton());
    // The click asked the download centre for the Whisper artifact and nothing else.
    ASSERT_TRUE(QTest::qWaitFor([&] { return center->snapshot(whisperID)->status == DownloadArtifactStatus::installed; }, 30000));
    for (const auto& id : {models::testing::summaryID, models::testing::embeddingID, models::testing::visionID,
                           models::testing::speechID})
        EXPECT_NE(center->snapshot(id)->status, DownloadArtifactStatus::installed) << id;
    // A set, because one download makes many requests to the same repository. Entries whose repo
    // is not a string are passed over, since get would throw on them.
    std::set<std::string> repositories;
    for (const auto& entry : hub.log())
        if (entry["repo"].is_string()) repositories.insert(entry["repo"].get<std::string>());
    EXPECT_EQ(repositories, std::set<std::string>{whisperID});

    // Installed: the drawer listens without a restart, and the offer is gone.
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().isListening(); }, 10000))
        << drawer()->service().errorMessage().value_or("");
    // One start in all: the earlier wait for the model opened no microphone, and the end of the
    // installation opened it once.
    EXPECT_EQ(capture->starts, 1);
    EXPECT_FALSE(drawer()->controls().modelDownloadRow()->isVisible());
    EXPECT_FALSE(drawer()->service().awaitsModelDownload());
}

TEST_F(RecognitionModelDownload, TheOfferSpeaksTheInterfaceLanguageAndIsAbsentWithoutAModelToDownload) {
    auto ui = harness("en-US", ThemeAppearance::light);
    // Dictation in Traditional Chinese under an English interface, so a label worded in the
    // dictation language would be caught.
    openDrawer("zh-TW");
    ASSERT_TRUE(QTest::qWaitFor(offersDownload, 5000));
    EXPECT_EQ(downloadButton()->text().toStdString(), "Download and Install the Speech Recognition Model");
    expectInsideTheDrawer({downloadButton(), test::UiHarness::find("voice.input.status")});
    ui->grab("dictation", "drawer-model-offer-light-en");
    ui->setAppearance(ThemeAppearance::dark);
    test::UiHarness::settle();
    ui->grab("dictation", "drawer-model-offer-dark-en");

    // A recogniser that has no model for the language at all says so, with nothing to download.
    ui.reset();
    auto none = std::make_shared<test::ScriptedRecognizer>(std::set<std::string>{});
    // Installed after the first harness is gone and before the second is built, so the new drawer
    // gets its service from these dependencies.
    SpeechInputDependencies::installDefault({none, [state = capture] { return std::make_unique<test::ScriptedCapture>(state); }, nullptr});
    ui = harness("en-US", ThemeAppearance::light);
    openDrawer("zh-CN");
    // The error marks the end of the attempt; the absence checks below would prove little before
    // it.
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().errorMessage().has_value(); }, 5000));
    EXPECT_FALSE(drawer()->service().awaitsModelDownload());
    EXPECT_FALSE(drawer()->controls().modelDownloadRow()->isVisible());
    EXPECT_FALSE(offersDownload());
}

TEST_F(RecognitionModelDownload, AFailedDownloadShowsTheCentresReasonAndOffersARetry) {
    auto ui = harness("zh-Hant-TW", ThemeAppearance::light);
    // The hub cannot serve the weights, and the centre's retry waits.
    holdRetries = true;
    // The rule is in place before the click, so the first request for the weights already meets
    // the 503.
    hub.setRules(nlohmann::json::array({{{"match", "model.safetensors"}, {"status", 503}}}));
    openDrawer("zh-TW");
    ASSERT_TRUE(QTest::qWaitFor(offersDownload, 5000));
    test::UiHarness::click(downloadButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return center->snapshot(whisperID)->status == DownloadArtifactStatus::failed; }, 30000));
    auto* failure = test::UiHarness::find<QLabel>("voice.input.model.error");
    ASSERT_NE(failure, nullptr);
    // The centre's status can change before the drawer has shown it, so the label gets a wait of
    // its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return failure->isVisible(); }, 5000));
    // With no recorded error the fallback makes the comparison fail with readable text, where
    // dereferencing an empty optional would be undefined.
    EXPECT_EQ(failure->text().toStdString(), center->snapshot(whisperID)->lastError.value_or("?"));
    ASSERT_TRUE(offersDownload());
    EXPECT_EQ(downloadButton()->text(), QString::fromStdString(L10n::localizedString("重试下载并安装", "zh-Hant")));
    EXPECT_FALSE(drawer()->service().isListening());
    test::UiHarness::settle();
    expectInsideTheDrawer({downloadButton(), failure, test::UiHarness::find("voice.input.status")});
    ui->grab("dictation", "drawer-model-failed-light-zh-Hant");
}

}  // namespace
}  // namespace tessaril::ui
