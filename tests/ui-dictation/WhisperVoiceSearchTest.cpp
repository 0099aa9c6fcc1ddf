// Voice search in the real window with the Whisper recogniser on real weights: a committed clip played into
// the private microphone becomes the search field's text and runs as a voice search, in Chinese and English.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>

#include <fstream>

#include "app/dictation/SpeechInputService.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "speech/recognition/DictationText.hpp"
#include "tests/app-dictation/MicrophoneFixture.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/reading/VoiceSearchDrawer.hpp"
#include "ui/window/GlobalActionsView.hpp"

namespace tessaril::ui {
namespace {

std::filesystem::path fixtures() { return std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "tests/fixtures/whisper"; }

// The publisher's transcript of a clip (tests/tools/whisper_reference.py wrote them with the reference
// implementation).
std::string referenceText(const std::string& clip) {
    for (const char* file : {"references.json", "voice-queries.json"}) {
        std::ifstream in(fixtures() / file);
        const nlohmann::json references = nlohmann::json::parse(in);
        for (const auto& entry : references["clips"])
            if (entry["clip"] == clip) return entry["text"].get<std::string>();
    }
    return {};
}

// Letters and digits only, lower case, words one space apart: the model's punctuation and capitals vary
// with the audio's start.
std::string comparable(const std::string& text) {
    QString kept;
    for (const QChar c : QString::fromStdString(text)) kept += c.isLetterOrNumber() ? c.toLower() : QChar(' ');
    return kept.simplified().toStdString();
}

struct Query {
    const char* name;
    const char* clip;
    const char* appLanguage;
    const char* speechLocale;
    bool simplified;  // the reference is the model's own script; zh-CN writes it in simplified characters
};
void PrintTo(const Query& query, std::ostream* out) { *out << query.name; }

class WhisperVoiceSearch : public test::MicrophoneFixture, public ::testing::WithParamInterface<Query> {
protected:
    // How long the model may take over the played speech (its first task loads it): a safety limit only.
    static constexpr int recognitionLimitMs = 120000;

    static VoiceSearchDrawer* drawer() { return test::UiHarness::find<VoiceSearchDrawer>("global.voice-search.host"); }
};

TEST_P(WhisperVoiceSearch, SpokenQueryBecomesTheSearchTextAndRuns) {
    const Query& query = GetParam();
    const std::string reference = referenceText(query.clip);
    ASSERT_FALSE(reference.empty());
    const std::string expected = comparable(query.simplified ? speech::toSimplifiedChinese(reference) : reference);

    test::UiHarness::Options options;
    options.openVault = true;
    options.language = query.appLanguage;
    test::UiHarness harness(options);
    harness.window().show();
    test::UiHarness::settle();
    auto* microphone = test::UiHarness::find<QAbstractButton>("global.voice-search");
    ASSERT_NE(microphone, nullptr);
    test::UiHarness::click(microphone);
    ASSERT_NE(drawer(), nullptr);
    drawer()->selectSpeechLocale(query.speechLocale);
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().isListening(); }, 10000))
        << drawer()->service().errorMessage().value_or("");
    EXPECT_FALSE(drawer()->service().errorMessage().has_value()) << *drawer()->service().errorMessage();

    play(fixtures() / query.clip);
    ASSERT_TRUE(QTest::qWaitFor([&] { return comparable(drawer()->service().transcript()) == expected; },
                                recognitionLimitMs))
        << drawer()->service().transcript() << " / expected " << expected;
    EXPECT_FALSE(drawer()->service().alternativeTranscripts().empty());
    test::UiHarness::settle();
    harness.grab("dictation-whisper", std::string("drawer-heard-light-") + query.name);
    harness.setAppearance(ThemeAppearance::dark);
    test::UiHarness::settle();
    harness.grab("dictation-whisper", std::string("drawer-heard-dark-") + query.name);

    auto* submit = test::UiHarness::find<QAbstractButton>("global.voice-search.submit");
    ASSERT_NE(submit, nullptr);
    ASSERT_TRUE(submit->isEnabled());
    test::UiHarness::click(submit);
    ASSERT_TRUE(QTest::qWaitFor([] { return !drawer()->isPresented(); }, 30000));
    const auto& state = searchFacet(harness.shell()).state();
    EXPECT_EQ(comparable(state.submittedSearchText), expected) << state.submittedSearchText;
    auto* actions = test::UiHarness::find<GlobalActionsView>("global.actions");
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->lineEdit()->text().toStdString(), state.submittedSearchText);
    EXPECT_TRUE(actions->lineEdit()->isEnabled());
    EXPECT_TRUE(actions->lineEdit()->isVisible());
    // The search runs as a voice search with that text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.executedSearchPlan.has_value(); }, 30000));
    EXPECT_EQ(state.executedSearchPlan->source, QueryPlanV1::Source::voice);
    EXPECT_EQ(state.executedSearchPlan->originalText, state.submittedSearchText);
    QTest::qWait(1000);  // the field's move to the results page animates
    test::UiHarness::settle();
    harness.grab("dictation-whisper", std::string("searched-dark-") + query.name);
    harness.setAppearance(ThemeAppearance::light);
    test::UiHarness::settle();
    harness.grab("dictation-whisper", std::string("searched-light-") + query.name);
}

INSTANTIATE_TEST_SUITE_P(Queries, WhisperVoiceSearch,
                         ::testing::Values(Query{"zh", "zh-love.wav", "zh-Hans-CN", "zh-CN", true},
                                           Query{"en", "en-notes.wav", "en-US", "en-US", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaril::ui
