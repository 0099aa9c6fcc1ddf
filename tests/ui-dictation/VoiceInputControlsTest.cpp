// The dictation bar over a service driven by a scripted recogniser and microphone.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QGraphicsEffect>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "app/InterfaceLanguage.hpp"
#include "app/dictation/SpeechInputService.hpp"
#include "localization/L10n.hpp"
#include "tests/app-dictation/ScriptedSpeech.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/reading/VoiceInputControls.hpp"

namespace tessaril::ui {
namespace {

using test::ScriptedCapture;
using test::ScriptedRecognizer;

// The widths fit bars 2 points wide with gaps of 2: n bars take 4n - 2 points, so the count is
// (width + 2) / 4 rounded down and at least 1. Width 100 gives 102 / 4 = 25.5, hence 25 bars; 102
// gives exactly 26; 0 still gives 1.
TEST(VoiceLevelWaveform, BarCountsAndHeights) {
    const struct {
        double width;
        int bars;
    } counts[] = {{100, 25}, {102, 26}, {2, 1}, {0, 1}, {5, 1}, {6, 2}};
    for (const auto& c : counts) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(VoiceLevelWaveform::barCount(c.width), c.bars);
    }
    // Width 10 holds three bars, one for each level. A level maps to 22 * level + 3, so 0, 0.5 and
    // 1 become 3, 14 and 25.
    EXPECT_EQ(VoiceLevelWaveform::barHeights({0.0, 0.5, 1.0}, 10), (std::vector<double>{3, 14, 25}));

    std::vector<double> ten(10, 1.0);
    const auto shortHistory = VoiceLevelWaveform::barHeights(ten, 100);
    ASSERT_EQ(shortHistory.size(), 25u);
    // Ten levels for 25 bars: the newest sit at the trailing end and the 15 bars before them are
    // idle. The idle height 3.88 is 22 * 0.04 + 3, a little above the 3 of a true zero level.
    for (int i = 0; i < 15; ++i) EXPECT_DOUBLE_EQ(shortHistory[i], 3.88);
    for (int i = 15; i < 25; ++i) EXPECT_DOUBLE_EQ(shortHistory[i], 25);

    std::vector<double> history;
    for (int i = 0; i < 48; ++i) history.push_back(i / 47.0);
    const auto full = VoiceLevelWaveform::barHeights(history, 100);
    // With 48 levels for 25 bars the oldest 23 are dropped, so the first bar shows history[23],
    // which is 23/47, about 13.77 points high, and the last shows the level 1.
    EXPECT_DOUBLE_EQ(full.front(), 22 * history[23] + 3);
    EXPECT_DOUBLE_EQ(full.back(), 25);

    for (double h : VoiceLevelWaveform::barHeights({}, 100)) EXPECT_DOUBLE_EQ(h, 3.88);
}

TEST(VoiceInputControls, BadgesAndPreviewHeights) {
    // Script tags such as zh-Hant do not count as Chinese dictation languages here; the region
    // forms zh-CN and zh-TW get the Chinese badges.
    EXPECT_EQ(VoiceInputControls::badgeText("zh-Hant"), "EN");
    EXPECT_EQ(VoiceInputControls::badgeText("zh-Hans"), "EN");
    EXPECT_EQ(VoiceInputControls::badgeText("en-US"), "EN");
    EXPECT_EQ(VoiceInputControls::badgeText("zh-CN"),
              QString::fromStdString(L10n::localizedString("voice.simplifiedBadge", L10n::currentLanguageCode())));
    // A lookup without a translation would show the key itself, so differing from the key proves
    // that the badge has a wording.
    EXPECT_NE(VoiceInputControls::badgeText("zh-TW"), "voice.traditionalBadge");
    // The content's height is held between 56 and 120: 30 is raised, 90 passes unchanged and 300
    // is cut.
    EXPECT_EQ(VoiceInputControls::previewHeight(30), 56);
    EXPECT_EQ(VoiceInputControls::previewHeight(90), 90);
    EXPECT_EQ(VoiceInputControls::previewHeight(300), 120);
}

// The tests call makeBar first and then drive the service through the scripted recogniser and
// microphone. The bar's callbacks do nothing but count or record, so a click on the bar is
// observed without the host's reaction, and each change in the bar comes from the service or from
// a new configuration.
class DictationBar : public ::testing::Test {
protected:
    explicit DictationBar(test::UiHarness::Options options = {}) : harness_(options) {}

    void makeBar(bool withRetry, bool withExtra) {
        // The factory shares capture_ with the fixture, so pushLevels reaches whichever capture
        // the service has made.
        service_ = std::make_unique<SpeechInputService>(
            SpeechInputDependencies{recognizer_,
                                    [state = capture_] { return std::make_unique<ScriptedCapture>(state); }, nullptr});
        bar_ = new VoiceInputControls(*service_, &harness_.window());
        VoiceInputControls::Configuration c;
        c.localeIdentifier = "en-US";
        c.onSelectLocale = [this](const std::string& id) { chosen_ = id; };
        c.onCancel = [this] { ++cancels_; };
        c.onStop = [this] { ++stops_; };
        // Left empty otherwise, which tells the bar that its host offers no new recording.
        if (withRetry) c.onRetry = [this] { ++retries_; };
        if (withExtra) {
            c.extraActionSymbol = "magnifyingglass";
            c.extraActionLabel = "Search";
            c.onExtraAction = [this] { ++extras_; };
        }
        c.cancelIdentifier = "test.cancel";
        c.stopIdentifier = "test.stop";
        c.extraIdentifier = "test.extra";
        c.containerIdentifier = "test.bar";
        // Kept as the baseline: tests alter a copy of it and can return to it later.
        configuration_ = c;
        bar_->setConfiguration(c);
        // The height hint is read after the configuration is set, so it reflects the buttons and
        // texts the bar really has.
        bar_->setGeometry(40, 40, 360, bar_->sizeHint().height());
        bar_->show();
        test::UiHarness::settle();
    }

    void startListening() {
        bool done = false;
        service_->start("en-US", {}, [&] { done = true; });
        // The callback reports the end of the start, not its success: a start in an unsupported
        // language calls it too. Hence the separate check that the service listens.
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
        ASSERT_TRUE(service_->isListening());
    }

    // Each text replaces the one before it, as a recogniser's partial results do; nothing is
    // appended. The short wait runs the event loop so that the service and the bar take the result
    // in.
    void say(const std::string& text, bool isFinal) {
        ScriptedRecognizer::send(recognizer_->last(), text, isFinal);
        QTest::qWait(20);
    }

    void pushLevels() {
        for (int i = 0; i < 30; ++i) {
            // The sample value cycles through seven steps from 200 to 5600, so the bars differ in
            // height. Each buffer adds one level, which is why exactly 30 are awaited below.
            const std::vector<std::int16_t> buffer(1024, static_cast<std::int16_t>(200 + 900 * (i % 7)));
            ScriptedCapture::push(capture_, buffer);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return service_->audioLevels().size() == 30; }, 10'000));
        QTest::qWait(120);  // the bars' animation ends
    }

    void fitAndSettle() {
        // The bar was placed by hand and follows no layout here, so a changed height hint takes
        // effect when it is applied like this.
        bar_->resize(360, bar_->sizeHint().height());
        test::UiHarness::settle();
    }

    // Declared before the service and so destroyed after it; its window is also the bar's parent.
    test::UiHarness harness_;
    std::shared_ptr<ScriptedRecognizer> recognizer_ = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<ScriptedCapture::State> capture_ = std::make_shared<ScriptedCapture::State>();
    std::unique_ptr<SpeechInputService> service_;
    // Not deleted here: the window it was given as parent owns it.
    VoiceInputControls* bar_ = nullptr;
    VoiceInputControls::Configuration configuration_;
    std::string chosen_;
    int cancels_ = 0, stops_ = 0, retries_ = 0, extras_ = 0;
};

TEST_F(DictationBar, ListeningThenHearingWords) {
    makeBar(true, true);
    startListening();
    EXPECT_EQ(bar_->objectName(), "test.bar");
    // Before any words the preview offers assistive tools the prompt to speak in place of a
    // transcript.
    EXPECT_EQ(bar_->preview()->accessibleDescription().toStdString(),
              L10n::localizedString("正在聆听，请开始说话", L10n::currentLanguageCode()));
    EXPECT_TRUE(bar_->waveform()->isVisible());
    EXPECT_TRUE(bar_->badge()->isEnabled());
    EXPECT_TRUE(bar_->stopButton()->isVisible());
    EXPECT_FALSE(bar_->retryButton()->isVisible());  // listening
    // The extra action needs words to act on, so it stays disabled and plain until some are heard.
    EXPECT_FALSE(bar_->extraButton()->isEnabled());
    EXPECT_FALSE(bar_->extraButton()->isProminent());

    pushLevels();
    EXPECT_EQ(bar_->waveform()->levels(), service_->audioLevels());
    say("  go", false);
    EXPECT_EQ(bar_->preview()->accessibleDescription(), "  go");  // shown with its spaces
    EXPECT_TRUE(bar_->transcriptLabel()->text().contains("  go"));
    say("go forward ten meters", false);
    EXPECT_EQ(bar_->preview()->accessibleDescription(), "go forward ten meters");
    // Changing the language would lose the text already heard, so the badge locks, and its tooltip
    // tells the user how to unlock it.
    EXPECT_FALSE(bar_->badge()->isEnabled());
    EXPECT_EQ(attachedTooltip(bar_->badge()).toStdString(),
              L10n::localizedString("取消或停止本次转写后可切换语言", L10n::currentLanguageCode()));
    EXPECT_TRUE(bar_->extraButton()->isEnabled());
    EXPECT_TRUE(bar_->extraButton()->isProminent());
    EXPECT_EQ(bar_->extraButton()->objectName(), "test.extra");
    EXPECT_EQ(bar_->preview()->accessibleDescription(), "go forward ten meters");

    // The fixture's handlers only count, so even the cancel click leaves the service listening,
    // and the long text below still arrives.
    test::UiHarness::click(bar_->extraButton());
    test::UiHarness::click(bar_->stopButton());
    test::UiHarness::click(bar_->cancelButton());
    EXPECT_EQ(extras_, 1);
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(cancels_, 1);
    fitAndSettle();
    harness_.grab("dictation", "bar-listening-light-en", bar_);

    // A long text grows the preview up to 120 points and then scrolls to its end.
    std::string longText;
    for (int i = 0; i < 40; ++i) longText += "go forward ten meters ";
    say(longText, false);
    fitAndSettle();
    // The content height stops at 120, and the preview itself is 8 points taller. The 40
    // repetitions, 880 characters, are far more than fit.
    EXPECT_EQ(bar_->preview()->height(), 128);
    EXPECT_EQ(bar_->preview()->verticalScrollBar()->value(), bar_->preview()->verticalScrollBar()->maximum());
    // Without this a preview that cannot scroll would pass the check above with 0 equal to 0.
    EXPECT_GT(bar_->preview()->verticalScrollBar()->maximum(), 0);
    harness_.grab("dictation", "bar-long-light-en", bar_);
}

// The panel is a continuous-cornered shape of radius 14, filled and outlined; the waveform in its centre is
// no element for assistive tools, while the buttons beside it are.
TEST_F(DictationBar, ThePanelsCornersAreContinuousAndTheWaveformIsLeftToTheEye) {
    makeBar(true, true);
    startListening();
    bar_->graphicsEffect()->setEnabled(false);  // the shadow would paint the panel into a picture
    test::PaintedPaths paths(bar_->size());
    bar_->render(&paths);
    // The expected path runs half a point inside the widget's rectangle on all sides, so the
    // outline's line is not clipped at the edge.
    const QPainterPath outline = continuousRoundedRect(QRectF(bar_->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14);
    // Filling and outlining may arrive as two painted paths, so each flag gathers over all paths
    // with this outline.
    bool filled = false, stroked = false;
    for (const auto& p : paths.painted()) {
        if (!test::PaintedPaths::sameOutline(p.path, outline)) continue;
        filled = filled || p.filled;
        stroked = stroked || p.stroked;
    }
    EXPECT_TRUE(filled);
    EXPECT_TRUE(stroked);

    // Each bar a capsule of its own: the idle ones 3.88 points high, centred in the row, trailing-aligned.
    ASSERT_TRUE(bar_->waveform()->isVisible());
    test::PaintedPaths bars(bar_->waveform()->size());
    bar_->waveform()->render(&bars);
    const double right = bar_->waveform()->width();
    // No levels were pushed, so the newest bar is idle. In the row of 28 points it starts at (28 -
    // 3.88) / 2 = 12.06 from the top; its corner radius 1 is half its width of 2, which makes it a
    // capsule.
    const QRectF newest(right - 2, (28 - 3.88) / 2, 2, 3.88);
    bool capsule = false;
    for (const auto& p : bars.painted())
        capsule = capsule || (p.filled && test::PaintedPaths::sameOutline(p.path, continuousRoundedRect(newest, 1)));
    EXPECT_TRUE(capsule);

    QAccessibleInterface* centre = QAccessible::queryAccessibleInterface(bar_->waveform()->parentWidget());
    ASSERT_NE(centre, nullptr);
    // Checked on the waveform's parent widget, where it would be listed if it were an accessible
    // element.
    for (int i = 0; i < centre->childCount(); ++i) EXPECT_NE(centre->child(i)->object(), bar_->waveform());
    QAccessibleInterface* panel = QAccessible::queryAccessibleInterface(bar_);
    ASSERT_NE(panel, nullptr);
    // The counterpart to the check above: the panel does list its stop button, so the waveform's
    // absence does not come from an accessibility tree that is empty altogether.
    bool stopListed = false;
    for (int i = 0; i < panel->childCount(); ++i) stopListed = stopListed || panel->child(i)->object() == bar_->stopButton();
    EXPECT_TRUE(stopListed);
}

TEST_F(DictationBar, BlankTextFailuresStatusAndBusy) {
    makeBar(true, true);
    startListening();
    // Two rules part here. The badge locks as soon as the transcript is not empty, while the extra
    // button and the prompt go by whether it holds words, so white space locks the language and
    // still shows the prompt.
    say("   \n ", false);
    // Not empty, yet without words.
    EXPECT_FALSE(bar_->badge()->isEnabled());
    EXPECT_EQ(attachedTooltip(bar_->badge()).toStdString(),
              L10n::localizedString("取消或停止本次转写后可切换语言", L10n::currentLanguageCode()));
    EXPECT_FALSE(bar_->extraButton()->isEnabled());
    EXPECT_EQ(bar_->preview()->accessibleDescription().toStdString(),
              L10n::localizedString("正在聆听，请开始说话", L10n::currentLanguageCode()));
    EXPECT_FALSE(bar_->retryButton()->isVisible());

    // A failure: the red text in the centre, record again offered (no words, not listening).
    ScriptedRecognizer::fail(recognizer_->last(), platform::RecognitionFailure::Kind::engine);
    QTest::qWait(20);
    ASSERT_TRUE(service_->errorMessage().has_value());
    EXPECT_TRUE(bar_->centreLabel()->isVisible());
    EXPECT_EQ(bar_->centreLabel()->accessibleName().toStdString(), *service_->errorMessage());
    EXPECT_FALSE(bar_->waveform()->isVisible());
    // Record again and stop replace each other: once the service no longer listens, the first is
    // offered and the second goes.
    EXPECT_TRUE(bar_->retryButton()->isVisible());
    EXPECT_FALSE(bar_->stopButton()->isVisible());
    test::UiHarness::click(bar_->retryButton());
    EXPECT_EQ(retries_, 1);

    // The host's status wins over the error; busy hides record again and disables stop and the badge.
    auto c = configuration_;
    c.statusMessage = "Converting";
    c.isBusy = true;
    bar_->setConfiguration(c);
    EXPECT_EQ(bar_->centreLabel()->text(), "Converting");
    EXPECT_FALSE(bar_->retryButton()->isVisible());
    EXPECT_TRUE(bar_->stopButton()->isVisible());
    EXPECT_FALSE(bar_->stopButton()->isEnabled());
    EXPECT_FALSE(bar_->badge()->isEnabled());
    // Cancel is the way out of a busy bar, so it stays enabled while the other controls do not.
    EXPECT_TRUE(bar_->cancelButton()->isEnabled());

    // Without a retry action or an extra symbol, neither button shows.
    c = configuration_;
    c.onRetry = nullptr;
    c.extraActionSymbol.reset();
    bar_->setConfiguration(c);
    EXPECT_FALSE(bar_->retryButton()->isVisible());
    // The error still stands, but with no retry to offer the bar keeps its stop button in that
    // place.
    EXPECT_TRUE(bar_->stopButton()->isVisible());
    EXPECT_FALSE(bar_->extraButton()->isVisible());
}

// A light/dark switch while nothing is published (a failed attempt shows) recolours the texts at once.
TEST_F(DictationBar, TheTextsFollowAnAppearanceSwitch) {
    makeBar(true, false);
    startListening();
    ScriptedRecognizer::fail(recognizer_->last(), platform::RecognitionFailure::Kind::engine);
    QTest::qWait(20);
    ASSERT_TRUE(bar_->centreLabel()->isVisible());
    auto* transcript = bar_->findChild<QLabel*>("voice-transcript");
    ASSERT_NE(transcript, nullptr);
    // Dark first and then light, so a text that picks up one appearance and then keeps it is
    // caught by the second pass.
    for (auto appearance : {ThemeAppearance::dark, ThemeAppearance::light}) {
        setCurrentAppearance(appearance);
        QCoreApplication::processEvents();
        // The palette functions answer for the current appearance, so the expected colours are
        // read after the switch.
        EXPECT_EQ(transcript->palette().color(QPalette::WindowText), palette::secondaryText());
        EXPECT_EQ(bar_->centreLabel()->palette().color(QPalette::WindowText), palette::red());
        // The badge takes its colour from a style sheet, unlike the labels, so it has to be
        // rebuilt separately. HexArgb writes the alpha too, which keeps a translucent colour
        // exact.
        EXPECT_TRUE(bar_->badge()->styleSheet().contains(palette::secondaryText().name(QColor::HexArgb)));
    }
}

// Whoever hosts the bar, it words the service's error again when the interface language changes while the
// error shows.
TEST_F(DictationBar, TheErrorFollowsTheInterfaceLanguage) {
    makeBar(true, false);
    startListening();
    ScriptedRecognizer::fail(recognizer_->last(), platform::RecognitionFailure::Kind::engine);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service_->errorMessage().has_value(); }, 5000));
    // Written out in full, so the test catches a wrong or missing translation, which a lookup
    // through L10n on both sides would not.
    const std::pair<const char*, const char*> switches[] = {{"zh-Hans-CN", "语音识别失败，请重试。"},
                                                             {"en-US", "Speech recognition failed. Try again."}};
    for (const auto& [language, words] : switches) {
        SCOPED_TRACE(language);
        harness_.setLanguage(language);
        // The language is switched before the announcement, because whoever hears the announcement
        // words its texts in the language then in force.
        announceLanguageChange();
        test::UiHarness::settle();
        EXPECT_TRUE(bar_->centreLabel()->isVisible());
        EXPECT_EQ(bar_->centreLabel()->accessibleName().toStdString(), words);
    }
}

// A handler may set another configuration (the voice search drawer does on stop, search and cancel), which
// drops the one holding the running handler: that handler lives on until it returns.
TEST_F(DictationBar, AHandlerThatSetsAnotherConfigurationRunsToItsEnd) {
    makeBar(true, true);
    using Configuration = VoiceInputControls::Configuration;
    // Gives back a function that looks the button up when it is pressed, after the row's
    // configuration has been applied. A click on a disabled button runs no handler.
    const auto button = [this](const char* name) {
        return [this, name] { bar_->findChild<QAbstractButton*>(name)->click(); };
    };
    // Each row puts the same handler into another slot of the configuration and knows how to set
    // that slot off, so every way into the host's code gets the same check.
    const struct {
        const char* what;
        std::function<void(Configuration&, std::function<void()>)> install;
        std::function<void()> press;
    } rows[] = {
        {"cancel", [](Configuration& c, std::function<void()> h) { c.onCancel = std::move(h); }, button("test.cancel")},
        {"stop", [](Configuration& c, std::function<void()> h) { c.onStop = std::move(h); }, button("test.stop")},
        {"retry", [](Configuration& c, std::function<void()> h) { c.onRetry = std::move(h); }, button("voice.input.retry")},
        {"locale",
         [](Configuration& c, std::function<void()> h) { c.onSelectLocale = [h = std::move(h)](const std::string&) { h(); }; },
         [this] { bar_->findChild<QAction*>("voice.input.locale.zh-CN")->trigger(); }},
        {"model download",
         [](Configuration& c, std::function<void()> h) { c.modelDownload = Configuration::ModelDownload{"Download", std::move(h), {}, {}, {}}; },
         button("voice.input.model.download")},
        // Offered once words are heard (and the record-again button is gone).
        {"extra", [](Configuration& c, std::function<void()> h) { c.onExtraAction = std::move(h); },
         [this, press = button("test.extra")] {
             startListening();
             say("find this", false);
             press();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        bool destroyed = false;
        // Three outcomes: empty if the handler never ran, true if it was destroyed under its own
        // feet, false if it was still alive after the replacement.
        std::optional<bool> destroyedWhileRunning;
        {
            // The inner scope ends the local configuration before the press, so no copy of the
            // handler in the test can keep it alive by chance.
            Configuration c = configuration_;
            // Held only by the handler: its deleter runs when that closure is destroyed.
            std::shared_ptr<void> watch(nullptr, [&destroyed](void*) { destroyed = true; });
            row.install(c, [this, watch, &destroyed, &destroyedWhileRunning] {
                // Replaces the configuration that holds this very closure. The line after it still
                // reads captured references, so it depends on the closure being alive.
                bar_->setConfiguration(configuration_);
                destroyedWhileRunning = destroyed;
            });
            // Gives up the test's own share; from here the watch lives exactly as long as the
            // copies of the handler do.
            watch.reset();
            bar_->setConfiguration(std::move(c));
        }
        test::UiHarness::settle();
        row.press();
        // An empty optional is not equal to false, so a press that reached no handler fails here
        // too.
        EXPECT_EQ(destroyedWhileRunning, false);
        // Once the handler has returned nothing may hold on to it, so the protection during the
        // call must not turn into a leak.
        EXPECT_TRUE(destroyed);
    }
}

TEST_F(DictationBar, TheLocaleMenuOffersThreeLanguages) {
    makeBar(false, false);
    QMenu* menu = bar_->badge()->menu();
    ASSERT_NE(menu, nullptr);
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    // Each language is named in its own script, so users find theirs whatever the interface
    // language is.
    EXPECT_EQ(actions[0]->text(), "简体中文");
    EXPECT_EQ(actions[1]->text(), "繁體中文");
    EXPECT_EQ(actions[2]->text(), "English");
    // Choosing an entry hands its locale identifier to the host's onSelectLocale, which the
    // fixture records.
    actions[1]->trigger();
    EXPECT_EQ(chosen_, "zh-TW");
    actions[2]->trigger();
    EXPECT_EQ(chosen_, "en-US");
}

// Pictures of the bar listening and failed in both appearances and both interface languages.
struct Look {
    const char* language;
    ThemeAppearance appearance;
    // Used twice: as the ending of the picture's file name and, with its hyphens replaced, as the
    // name of the test case.
    const char* name;
};

class DictationBarLooks : public DictationBar, public ::testing::WithParamInterface<Look> {
protected:
    // The harness is built in the base class's constructor, so the options must be ready before
    // this object exists. That is why options() is static; GetParam() is static as well and
    // already valid at this point.
    DictationBarLooks() : DictationBar(options()) {}
    static test::UiHarness::Options options() {
        test::UiHarness::Options o;
        o.language = GetParam().language;
        o.appearance = GetParam().appearance;
        o.windowSize = {480, 360};
        // The parameters carry the short form, which the test body compares with as well; the
        // harness is given the full language tag. Comparing through std::string compares the
        // characters, not the pointers.
        if (o.language == std::string("zh-Hans")) o.language = "zh-Hans-CN";
        return o;
    }
};

TEST_P(DictationBarLooks, ListeningAndFailed) {
    makeBar(true, true);
    startListening();
    // Levels come from a running capture, so they are pushed while the service listens and before
    // the failure below.
    pushLevels();
    say(GetParam().language == std::string("zh-Hans") ? "打开第三季度的报告" : "go forward ten meters", false);
    fitAndSettle();
    harness_.grab("dictation", std::string("bar-listening-") + GetParam().name, bar_);

    ScriptedRecognizer::fail(recognizer_->last(), platform::RecognitionFailure::Kind::engine);
    // Record again is offered for an attempt without words, and this one has heard some. It is
    // therefore cancelled, and a start in a language the recogniser does not support brings up an
    // error with no transcript.
    service_->cancel();
    bool done = false;
    service_->start("zh-CN-unsupported", {}, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
    ASSERT_TRUE(service_->errorMessage().has_value());
    fitAndSettle();
    EXPECT_TRUE(bar_->centreLabel()->isVisible());
    EXPECT_TRUE(bar_->retryButton()->isVisible());
    harness_.grab("dictation", std::string("bar-failed-") + GetParam().name, bar_);
}

INSTANTIATE_TEST_SUITE_P(Looks, DictationBarLooks,
                         ::testing::Values(Look{"en-US", ThemeAppearance::light, "light-en"},
                                           Look{"en-US", ThemeAppearance::dark, "dark-en"},
                                           Look{"zh-Hans", ThemeAppearance::light, "light-zh-Hans"},
                                           Look{"zh-Hans", ThemeAppearance::dark, "dark-zh-Hans"}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // GoogleTest accepts letters, digits and underscores in the names of
                             // parameterised tests, so "light-zh-Hans" becomes "light_zh_Hans"
                             // here while the picture keeps the hyphens.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace tessaril::ui
