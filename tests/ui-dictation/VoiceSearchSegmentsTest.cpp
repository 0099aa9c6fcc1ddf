// Voice search over a scripted recogniser and microphone: what the drawer hands over when listening had
// gone on past a finished sentence.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "app/dictation/SpeechInputService.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "tests/app-dictation/ScriptedSpeech.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/reading/VoiceSearchDrawer.hpp"

namespace tessaril::ui {
namespace {

using test::ScriptedCapture;
using test::ScriptedRecognizer;

// Swaps the installed speech dependencies for scripted ones while a test runs and puts the former
// set back afterwards. The test plays the recogniser's part through `recognizer_` and the
// microphone's through `capture_`, and watches what the drawer's service and the search state make
// of it.
class VoiceSearchSegments : public ::testing::Test {
protected:
    VoiceSearchSegments() {
        saved_ = SpeechInputDependencies::installed();
        // Each capture the factory makes shares the one state, so a push to `capture_` needs no
        // pointer to the capture in use. The former set must already be in `saved_` here, as this
        // call replaces it.
        SpeechInputDependencies::installDefault(
            {recognizer_, [state = capture_] { return std::make_unique<ScriptedCapture>(state); }, nullptr});
    }
    ~VoiceSearchSegments() override { SpeechInputDependencies::installDefault(saved_); }

    static test::UiHarness::Options options() {
        test::UiHarness::Options o;
        o.openVault = true;
        o.language = "en-US";
        return o;
    }

    // Looked up afresh at each call because every row builds its own window; a pointer kept from
    // an earlier row would be stale.
    static VoiceSearchDrawer* drawer() { return test::UiHarness::find<VoiceSearchDrawer>("global.voice-search.host"); }

    SpeechInputDependencies saved_;
    std::shared_ptr<ScriptedRecognizer> recognizer_ = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<ScriptedCapture::State> capture_ = std::make_shared<ScriptedCapture::State>();
};

// A sentence ends in a final result and listening goes on in a new segment, which hears nothing more; the
// search button (and Stop) hand over that sentence once, with its own readings.
TEST_F(VoiceSearchSegments, ASentenceFollowedBySilenceIsHandedOverOnce) {
    const std::string sentence = "Find the plan about the massive profiler.";
    struct Row {
        const char* name;
        const char* button;
        int silentSegments;  // segments that ended in silence before the button, each starting another
    };
    const std::vector<Row> rows{
        {"search", "global.voice-search.submit", 0},
        {"search after a silent segment", "global.voice-search.submit", 1},
        {"stop", "global.voice-search.stop", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::UiHarness harness(options());
        harness.window().show();
        test::UiHarness::settle();
        auto* microphone = test::UiHarness::find<QAbstractButton>("global.voice-search");
        ASSERT_NE(microphone, nullptr);
        test::UiHarness::click(microphone);
        ASSERT_NE(drawer(), nullptr);
        drawer()->selectSpeechLocale("en-US");
        ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().isListening(); }, 5000));
        // The recogniser outlives the rows, so its task count keeps growing and later waits are
        // relative to this row's task. With one task so far `first` is 0: the segment after the
        // sentence makes the count 2, and one silent segment makes it 3.
        const std::size_t first = recognizer_->taskCount() - 1;
        ASSERT_EQ(recognizer_->last()->request.localeIdentifier, "en-US");

        ScriptedRecognizer::send(recognizer_->last(), "Find the plan about the", false);
        ScriptedRecognizer::send(recognizer_->last(), sentence, false);
        ScriptedRecognizer::send(recognizer_->last(), sentence, true, {sentence, "Find the plan about the Massif profiler."});
        ASSERT_TRUE(QTest::qWaitFor([&] { return recognizer_->taskCount() == first + 2; }, 10'000));
        for (int i = 0; i < row.silentSegments; ++i) {
            ScriptedRecognizer::fail(recognizer_->last(), platform::RecognitionFailure::Kind::noSpeech);
            ASSERT_TRUE(QTest::qWaitFor([&] { return recognizer_->taskCount() == first + 3 + i; }, 10'000));
        }
        // Holds on to the segment that is open when the button is pressed, so the checks and the
        // failure below concern that very task.
        const auto listening = recognizer_->last();
        ScriptedCapture::push(capture_, std::vector<std::int16_t>(1024, 0));
        // Audio reaching this task shows that the new segment is really listening before the
        // button is clicked, not merely created.
        ASSERT_TRUE(QTest::qWaitFor([&] { return listening->samples > 0; }, 10'000));
        EXPECT_EQ(drawer()->service().transcript(), sentence);
        EXPECT_TRUE(drawer()->service().isListening());

        auto* button = test::UiHarness::find<QAbstractButton>(row.button);
        ASSERT_NE(button, nullptr);
        test::UiHarness::click(button);
        // The listening segment hears nothing more once its audio is finished.
        ASSERT_TRUE(QTest::qWaitFor([&] { return listening->finished.load(); }, 5000));
        // Ending in silence after the click must neither wipe the earlier sentence nor keep the
        // drawer open.
        ScriptedRecognizer::fail(listening, platform::RecognitionFailure::Kind::noSpeech);
        ASSERT_TRUE(QTest::qWaitFor([] { return !drawer()->isPresented(); }, 5000));
        const auto& state = searchFacet(harness.shell()).state();
        // Exact equality also catches a sentence handed over twice or joined to an empty segment's
        // text.
        EXPECT_EQ(state.globalSearchText, sentence);
        const bool submits = std::string(row.button) == "global.voice-search.submit";
        // Stop only fills in the search text, so its row expects nothing submitted.
        EXPECT_EQ(state.submittedSearchText, submits ? sentence : std::string());
        const auto alternatives = drawer()->service().alternativeTranscripts();
        // Stops the test here when the list is empty, since `front()` on an empty container is
        // undefined.
        ASSERT_FALSE(alternatives.empty());
        EXPECT_EQ(alternatives.front(), sentence);
    }
}

}  // namespace
}  // namespace tessaril::ui
