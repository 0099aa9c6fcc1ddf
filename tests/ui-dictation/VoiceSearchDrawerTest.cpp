// Voice search in the real window: recorded speech played into the private microphone, recognised on the
// device, shown in the drawer and submitted as a voice search.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <fstream>

#include "app/InterfaceLanguage.hpp"
#include "app/dictation/SpeechInputService.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "tests/app-dictation/MicrophoneFixture.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/reading/VoiceInputControls.hpp"
#include "ui/reading/VoiceSearchDrawer.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/GlobalActionsView.hpp"

namespace tessaril::ui {
namespace {

class VoiceSearch : public test::MicrophoneFixture {
protected:
    // How long the recogniser may take over the played speech: a safety limit for loaded machines.
    static constexpr int recognitionLimitMs = 60000;

    static test::UiHarness::Options options(const char* language = "en-US") {
        test::UiHarness::Options o;
        o.openVault = true;
        o.language = language;
        return o;
    }

    static VoiceSearchDrawer* drawer() { return test::UiHarness::find<VoiceSearchDrawer>("global.voice-search.host"); }

    // Opens the drawer from the microphone button and waits until it listens.
    static void openDrawer() {
        auto* microphone = test::UiHarness::find<QAbstractButton>("global.voice-search");
        ASSERT_NE(microphone, nullptr);
        test::UiHarness::click(microphone);
        ASSERT_NE(drawer(), nullptr);
        // A voice search starts in Simplified Chinese; the recogniser here speaks English.
        EXPECT_EQ(drawer()->localeIdentifier(), "zh-CN");
        drawer()->selectSpeechLocale("en-US");
        ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().isListening(); }, 5000))
            << drawer()->service().errorMessage().value_or("");
        EXPECT_TRUE(drawer()->isVisible());
        auto* panel = test::UiHarness::find("global.voice-search.drawer");
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(panel->isVisible());
        EXPECT_FALSE(microphone->isEnabled()) << "no second voice search while one is open";
        // It moves in from above while it fades in, over 0.32 s.
        EXPECT_EQ(drawer()->transition().duration(), 320);
        ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->transition().state() == QAbstractAnimation::Stopped; }, 10'000));
        EXPECT_EQ(drawer()->graphicsEffect(), nullptr);
        // Hung 39 points under the top of the 32-point field, flush with its trailing edge.
        auto* field = test::UiHarness::find("global.search.field");
        ASSERT_NE(field, nullptr);
        const QWidget* host = drawer()->parentWidget();
        const QPoint fieldTopRight = field->mapTo(host, QPoint(field->width(), 0));
        EXPECT_EQ(field->height(), 32);
        EXPECT_EQ(drawer()->y(), fieldTopRight.y() + 39);
        EXPECT_EQ(drawer()->x() + drawer()->width(), fieldTopRight.x());
    }

};

TEST_F(VoiceSearch, SpeechShowsInTheDrawerAndIsSubmittedAsAVoiceSearch) {
    test::UiHarness harness(options());
    harness.window().show();
    test::UiHarness::settle();
    openDrawer();
    play(goForward);
    auto* transcript = test::UiHarness::find("voice.input.live-transcript");
    ASSERT_NE(transcript, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return transcript->accessibleDescription() == "go forward ten meters"; }, recognitionLimitMs))
        << transcript->accessibleDescription().toStdString();
    const auto alternatives = drawer()->service().alternativeTranscripts();
    ASSERT_FALSE(alternatives.empty());
    QTest::qWait(150);
    harness.grab("dictation", "drawer-heard-light-en");

    auto* submit = test::UiHarness::find<QAbstractButton>("global.voice-search.submit");
    ASSERT_NE(submit, nullptr);
    ASSERT_TRUE(submit->isEnabled());
    test::UiHarness::click(submit);
    EXPECT_TRUE(drawer()->isConverting());
    ASSERT_TRUE(QTest::qWaitFor([] { return !drawer()->isPresented(); }, 5000));
    // It leaves the way it came, over 0.42 s, and is gone after.
    EXPECT_TRUE(drawer()->isVisible());
    EXPECT_EQ(drawer()->transition().duration(), 420);
    ASSERT_TRUE(QTest::qWaitFor([] { return !drawer()->isVisible(); }, 10'000));
    const auto& state = searchFacet(harness.shell()).state();
    EXPECT_EQ(state.submittedSearchText, "go forward ten meters");
    // The search runs as a voice search, with the recogniser's readings.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.executedSearchPlan.has_value(); }, 20000));
    EXPECT_EQ(state.executedSearchPlan->source, QueryPlanV1::Source::voice);
}

TEST_F(VoiceSearch, StopPutsTheTextIntoTheFieldAndTwoUtterancesJoin) {
    test::UiHarness harness(options());
    harness.window().show();
    test::UiHarness::settle();
    openDrawer();
    play(goForward);
    play(goForward);
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return drawer()->service().transcript() == "go forward ten meters go forward ten meters"; }, recognitionLimitMs))
        << drawer()->service().transcript();
    auto* stop = test::UiHarness::find<QAbstractButton>("global.voice-search.stop");
    ASSERT_NE(stop, nullptr);
    test::UiHarness::click(stop);
    ASSERT_TRUE(QTest::qWaitFor([] { return !drawer()->isPresented(); }, 5000));
    EXPECT_EQ(searchFacet(harness.shell()).state().globalSearchText,
              "go forward ten meters go forward ten meters");
    EXPECT_TRUE(searchFacet(harness.shell()).state().submittedSearchText.empty());
}

TEST_F(VoiceSearch, ChineseSaysItIsNotOnThisDeviceAndTheFieldTakesTheKeys) {
    test::UiHarness harness(options("zh-Hans-CN"));
    harness.window().show();
    test::UiHarness::settle();
    openDrawer();
    drawer()->selectSpeechLocale("zh-CN");
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().errorMessage().has_value(); }, 5000));
    auto* status = test::UiHarness::find<QLabel>("voice.input.status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->accessibleName(), "当前语言暂不支持设备端语音识别；Tessaril 不会静默改用云端服务。");
    EXPECT_EQ(drawer()->controls().badge()->text().toStdString(),
              L10n::localizedString("voice.simplifiedBadge", "zh-Hans"));
    auto* retry = test::UiHarness::find<QAbstractButton>("voice.input.retry");
    ASSERT_NE(retry, nullptr);
    EXPECT_TRUE(retry->isVisible());
    // After a failure of the service the field takes the keys again.
    auto* actions = test::UiHarness::find<GlobalActionsView>("global.actions");
    ASSERT_NE(actions, nullptr);
    EXPECT_TRUE(actions->lineEdit()->isEnabled());
    test::UiHarness::settle();
    harness.grab("dictation", "drawer-failed-light-zh-Hans");

    auto* cancel = test::UiHarness::find<QAbstractButton>("global.voice-search.cancel");
    ASSERT_NE(cancel, nullptr);
    test::UiHarness::click(cancel);
    EXPECT_FALSE(drawer()->isPresented());
    EXPECT_FALSE(drawer()->service().errorMessage().has_value());
    auto* microphone = test::UiHarness::find<QAbstractButton>("global.voice-search");
    ASSERT_NE(microphone, nullptr);
    EXPECT_TRUE(microphone->isEnabled());
}

// A failure shown in the drawer is worded again when the interface language changes while it shows: the
// service's error, and the drawer's own word after an attempt that heard nothing.
TEST_F(VoiceSearch, ShownFailuresFollowTheInterfaceLanguage) {
    test::UiHarness harness(options("zh-Hans-CN"));
    harness.window().show();
    test::UiHarness::settle();
    openDrawer();
    auto* status = test::UiHarness::find<QLabel>("voice.input.status");
    ASSERT_NE(status, nullptr);
    const auto expectWordsAcrossSwitches = [&](const char* english, const char* chinese) {
        const std::pair<const char*, const char*> switches[] = {{"en-US", english}, {"zh-Hans-CN", chinese}};
        for (const auto& [language, words] : switches) {
            SCOPED_TRACE(language);
            harness.setLanguage(language);
            announceLanguageChange();
            test::UiHarness::settle();
            EXPECT_TRUE(status->isVisible());
            EXPECT_EQ(status->accessibleName().toStdString(), words);
        }
    };

    drawer()->selectSpeechLocale("zh-CN");
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().errorMessage().has_value(); }, 5000));
    expectWordsAcrossSwitches("On-device speech recognition isn't available for this language; Tessaril never "
                              "switches to an online service behind your back.",
                              "当前语言暂不支持设备端语音识别；Tessaril 不会静默改用云端服务。");

    drawer()->selectSpeechLocale("en-US");
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().isListening(); }, 5000));
    auto* stop = test::UiHarness::find<QAbstractButton>("global.voice-search.stop");
    ASSERT_NE(stop, nullptr);
    test::UiHarness::click(stop);
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->feedback().has_value(); }, 10000));
    expectWordsAcrossSwitches("No words were recognized. Record again.", "未识别到文字，请重新录音");
}

// While the drawer listens the microphone is a waveform that takes no clicks and the field takes no typing;
// a click into the content leaves the field open; after a service error typing and the magnifier return.
TEST_F(VoiceSearch, TheOpenDrawerHoldsTheFieldUntilTheServiceFails) {
    test::UiHarness harness(options());
    harness.window().show();
    harness.key(Qt::Key_2, Qt::ControlModifier);
    searchFacet(harness.shell()).assignGlobalSearchTextFromField("quarterly");
    test::UiHarness::settle();
    openDrawer();
    auto* actions = test::UiHarness::find<GlobalActionsView>("global.actions");
    ASSERT_NE(actions, nullptr);
    auto* microphone = test::UiHarness::find<ChromeButton>("global.voice-search");
    auto* magnifier = test::UiHarness::find<QAbstractButton>("global.search.submit");
    auto* clear = test::UiHarness::find<QAbstractButton>("global.search.clear");
    ASSERT_TRUE(microphone && magnifier && clear);
    EXPECT_EQ(microphone->symbol(), "waveform");
    EXPECT_FALSE(microphone->isEnabled());
    EXPECT_FALSE(actions->lineEdit()->isEnabled());
    EXPECT_FALSE(magnifier->isEnabled());
    EXPECT_FALSE(clear->isEnabled());
    harness.grab("dictation", "field-listening-light-en", actions);
    // A content click with text in the field never collapses it; with a blank text it would, but not while
    // the drawer is open.
    searchFacet(harness.shell()).assignGlobalSearchTextFromField("");
    test::UiHarness::click(harness.view().findChild<QWidget*>("page.files"));
    EXPECT_TRUE(actions->isSearchExpanded());
    EXPECT_TRUE(drawer()->isPresented());
    searchFacet(harness.shell()).assignGlobalSearchTextFromField("quarterly");
    test::UiHarness::settle();
    drawer()->selectSpeechLocale("zh-CN");
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().errorMessage().has_value(); }, 5000));
    EXPECT_TRUE(actions->lineEdit()->isEnabled());
    EXPECT_TRUE(magnifier->isEnabled());
    EXPECT_TRUE(clear->isEnabled());
    EXPECT_FALSE(microphone->isEnabled()) << "the drawer is still open";
    auto* clearIcon = static_cast<ChromeButton*>(clear);
    test::UiHarness::hover(clearIcon);
    QTest::qWait(200);
    EXPECT_EQ(clearIcon->highlightAmount(), 0) << "the open drawer keeps the field's icons unlit";
    test::UiHarness::unhover(clearIcon);
    test::UiHarness::click(test::UiHarness::find<QAbstractButton>("global.voice-search.cancel"));
    EXPECT_FALSE(drawer()->isPresented());
    EXPECT_EQ(microphone->symbol(), "mic");
    EXPECT_TRUE(microphone->isEnabled());
}

TEST_F(VoiceSearch, SilenceRestartsQuietly) {
    test::UiHarness harness(options());
    harness.window().show();
    test::UiHarness::settle();
    openDrawer();
    // Six seconds of silence: the recogniser gives up on the segment and a new one starts unseen.
    const std::filesystem::path silence = harness.root() / "silence.raw";
    {
        std::ofstream out(silence, std::ios::binary);
        const std::vector<char> zeros(6 * 16000 * 2, 0);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    play(silence);
    QTest::qWait(500);
    EXPECT_TRUE(drawer()->service().isListening());
    EXPECT_FALSE(drawer()->service().errorMessage().has_value());
    play(goForward);
    EXPECT_TRUE(QTest::qWaitFor([] { return drawer()->service().transcript() == "go forward ten meters"; }, recognitionLimitMs))
        << drawer()->service().transcript();
}

TEST_F(VoiceSearch, TheFieldLeavingTheScreenStopsTheListeningButKeepsTheDrawer) {
    test::UiHarness harness(options());
    harness.window().show();
    test::UiHarness::settle();
    openDrawer();
    auto* actions = test::UiHarness::find<GlobalActionsView>("global.actions");
    ASSERT_NE(actions, nullptr);
    actions->hide();
    test::UiHarness::settle();
    EXPECT_FALSE(drawer()->service().isListening());
    EXPECT_TRUE(drawer()->isPresented());
    EXPECT_EQ(drawer()->localeIdentifier(), "en-US");
}

// The recogniser's contextual phrases: tags by use, then items by last opening, names without their
// extensions, the first of equal texts, at most 100.
TEST(VoiceSearchTerms, TagsByUseThenItemsByLastOpeningWithoutDuplicates) {
    AppShellState shell(nullptr, false);
    shell.allTags = std::vector<VaultTag>{{"t1", "rare", 1}, {"t2", "common", 9}, {"t3", "Report", 1}, {"t4", "also rare", 1}};
    auto item = [](std::string id, std::string name, std::optional<EpochMilliseconds> opened) {
        VaultItem value;
        value.id = std::move(id);
        value.name = std::move(name);
        value.lastOpenedAt = opened;
        return value;
    };
    shell.items = std::vector<VaultItem>{item("a", "never.pdf", std::nullopt), item("b", "Report.docx", 50),
                                         item("c", "newest.tar.gz", 90), item("d", ".hidden", 10),
                                         item("e", "report.txt", 20)};
    const std::vector<std::string> expected{"common", "rare", "Report", "also rare", "newest.tar", "report", ".hidden", "never"};
    EXPECT_EQ(shell.searchCompletionTerms(), expected);

    std::vector<VaultTag> many;
    for (int i = 0; i < 130; ++i) many.push_back({"m" + std::to_string(i), "tag " + std::to_string(i), i});
    shell.allTags = many;
    const auto terms = shell.searchCompletionTerms();
    ASSERT_EQ(terms.size(), 100u);
    EXPECT_EQ(terms.front(), "tag 129");
    EXPECT_EQ(terms.back(), "tag 30");
}

// Whether the final transcript is the text the drawer showed at the click: equal once both lose the white
// space at their ends (Unicode spaces too: Chinese dictation leaves ideographic ones) and are composed.
TEST(VoiceSearchTerms, TheSpokenTextCountsAsUnchangedUpToEdgeSpaceAndComposition) {
    struct Row {
        const char* what;
        std::string text;
        std::optional<std::string> shown;
        bool unchanged;
    };
    const Row rows[] = {
        {"the same text", "季度报告", std::string("季度报告"), true},
        {"ASCII spaces and a line break at the ends", " quarterly report\n", std::string("quarterly report "), true},
        {"an ideographic space after the text", "季度报告\u3000", std::string("季度报告"), true},
        {"a no-break space before the text", "\u00a0report", std::string("report"), true},
        {"decomposed against composed", "cafe\u0301", std::string("caf\u00e9"), true},
        {"a space inside the text is kept", "季度 报告", std::string("季度报告"), false},
        {"another text", "年度报告", std::string("季度报告"), false},
        {"nothing was shown", "季度报告", std::nullopt, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(AppShellState::searchTextMatchesTranscript(row.text, row.shown), row.unchanged) << row.what;
}


// Choosing the language the drawer already listens in keeps the attempt and what it heard; while the service
// finishes, no choice of language takes effect and the finish still fills the field.
TEST_F(VoiceSearch, TheCurrentLanguageOrAnyChoiceWhileFinishingChangesNothing) {
    test::UiHarness harness(options());
    harness.window().show();
    test::UiHarness::settle();
    openDrawer();
    play(goForward);
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().transcript() == "go forward ten meters"; }, recognitionLimitMs))
        << drawer()->service().transcript();
    drawer()->selectSpeechLocale("en-US");
    test::UiHarness::settle();
    EXPECT_TRUE(drawer()->service().isListening());
    EXPECT_EQ(drawer()->service().transcript(), "go forward ten meters");
    drawer()->stopVoiceSearch();
    ASSERT_TRUE(drawer()->service().isFinalizing());
    for (const char* choice : {"zh-CN", "en-US"}) {
        SCOPED_TRACE(choice);
        drawer()->selectSpeechLocale(choice);
        EXPECT_EQ(drawer()->localeIdentifier(), "en-US");
        EXPECT_TRUE(drawer()->isConverting());
    }
    ASSERT_TRUE(QTest::qWaitFor([] { return !drawer()->isPresented(); }, recognitionLimitMs));
    EXPECT_EQ(searchFacet(harness.shell()).state().globalSearchText, "go forward ten meters");
}

// A cancel while the drawer finishes closes it at once; the result that arrives later neither fills the field
// nor submits.
TEST_F(VoiceSearch, ACancelWhileFinishingDropsTheLateResult) {
    struct Row {
        const char* button;  // what finishes the attempt
    };
    for (const Row row : {Row{"global.voice-search.stop"}, Row{"global.voice-search.submit"}}) {
        SCOPED_TRACE(row.button);
        test::UiHarness harness(options());
        harness.window().show();
        test::UiHarness::settle();
        openDrawer();
        play(goForward);
        ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().transcript() == "go forward ten meters"; }, recognitionLimitMs))
            << drawer()->service().transcript();
        test::UiHarness::click(test::UiHarness::find<QAbstractButton>(row.button));
        ASSERT_TRUE(drawer()->isConverting());
        ASSERT_TRUE(drawer()->service().isFinalizing());
        drawer()->cancelVoiceSearch();
        EXPECT_FALSE(drawer()->isPresented());
        EXPECT_FALSE(drawer()->isConverting());
        ASSERT_TRUE(QTest::qWaitFor([] { return !drawer()->service().isFinalizing(); }, recognitionLimitMs));
        test::UiHarness::settle();
        const auto& state = searchFacet(harness.shell()).state();
        EXPECT_EQ(state.globalSearchText, "");
        EXPECT_EQ(state.submittedSearchText, "");
    }
}

// Return in the field, which takes keys only after the service failed, ends the voice attempt and submits the
// typed text as a typed search; a voice search started after that shows nothing left from the failed one.
TEST_F(VoiceSearch, ReturnAfterAFailureSubmitsTypedAndANewStartBeginsClean) {
    test::UiHarness harness(options());
    harness.window().show();
    test::UiHarness::settle();
    openDrawer();
    auto* stop = test::UiHarness::find<QAbstractButton>("global.voice-search.stop");
    ASSERT_NE(stop, nullptr);
    test::UiHarness::click(stop);  // nothing was said
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->feedback().has_value(); }, 10000));
    drawer()->selectSpeechLocale("zh-CN");
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().errorMessage().has_value(); }, 5000));
    auto* actions = test::UiHarness::find<GlobalActionsView>("global.actions");
    ASSERT_NE(actions, nullptr);
    ASSERT_TRUE(actions->lineEdit()->isEnabled());
    actions->lineEdit()->setFocus();
    QTest::keyClicks(actions->lineEdit(), "quarterly");
    QTest::keyClick(actions->lineEdit(), Qt::Key_Return);
    test::UiHarness::settle();
    EXPECT_FALSE(drawer()->isPresented());
    const auto& state = searchFacet(harness.shell()).state();
    EXPECT_EQ(state.submittedSearchText, "quarterly");
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.executedSearchPlan.has_value(); }, 20000));
    EXPECT_EQ(state.executedSearchPlan->source, QueryPlanV1::Source::typed);

    ASSERT_TRUE(QTest::qWaitFor([] { return !drawer()->isVisible(); }, 10'000));
    test::UiHarness::click(test::UiHarness::find<QAbstractButton>("global.voice-search"));
    EXPECT_TRUE(drawer()->isPresented());
    EXPECT_FALSE(drawer()->feedback().has_value());
    EXPECT_FALSE(drawer()->isConverting());
}

// Stop while the microphone is still opening: the finish waits for the start, listens and finishes from
// there, then reports that nothing was heard.
TEST_F(VoiceSearch, StopBeforeTheStartCompletesWaitsForIt) {
    test::UiHarness harness(options());
    harness.window().show();
    test::UiHarness::settle();
    openDrawer();  // chooses English, which this machine recognises
    drawer()->cancelVoiceSearch();
    ASSERT_TRUE(QTest::qWaitFor([] { return !drawer()->service().isStarting() && !drawer()->isVisible(); }, 10'000));
    bool listened = false;
    QObject::connect(&drawer()->service(), &SpeechInputService::changed, drawer(),
                     [&] { listened = listened || drawer()->service().isListening(); });
    drawer()->startVoiceSearch();
    ASSERT_TRUE(drawer()->service().isStarting());
    drawer()->stopVoiceSearch();
    EXPECT_TRUE(drawer()->isConverting());
    EXPECT_FALSE(drawer()->feedback().has_value());
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->feedback().has_value(); }, recognitionLimitMs));
    EXPECT_TRUE(listened);
    EXPECT_FALSE(drawer()->isConverting());
    EXPECT_FALSE(drawer()->service().isListening());
    EXPECT_EQ(*drawer()->feedback(), L10n::localizedString("未识别到文字，请重新录音", L10n::currentLanguageCode()));
    EXPECT_TRUE(drawer()->isPresented());
    // The drawer stays open as a failed attempt: the feedback as its status under "请重新录音", with retry.
    const auto& shown = drawer()->controls().configuration();
    EXPECT_TRUE(shown.onRetry);
    EXPECT_EQ(shown.statusMessage, drawer()->feedback());
    EXPECT_EQ(shown.emptyTranscriptMessage, L10n::localizedString("请重新录音", L10n::currentLanguageCode()));
    EXPECT_FALSE(shown.isBusy);
}
}  // namespace
}  // namespace tessaril::ui
