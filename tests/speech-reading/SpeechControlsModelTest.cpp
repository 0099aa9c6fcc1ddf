/*
 * Drives a real reader controller through its setters and compares what speechControlsFacts
 * derives from it with the expected button face, texts, middle part and speed label. The tests set
 * the source document, availability, state or message first and ask for the facts afterwards,
 * since the facts are a snapshot of the reader at the call. Expected texts come from the same
 * localization lookup as the facts, so the checks hold in whatever language is current. The last
 * test stands outside the fixture because it changes the language setting and needs its own
 * sandbox first.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/SpeechControlsModel.hpp"
#include "tests/support/GermanLocale.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::speech {
namespace {

using Controller = DocumentSpeechReaderController;
using Kind = Controller::State::Kind;
using Middle = SpeechControlsFacts::Middle;

// The language is read at each call, not once, so an expected text follows a language switch made
// earlier in the same test.
std::string text(const std::string& key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

class SpeechControlsModelTest : public ::testing::Test {
protected:
    // Declared before the reader, which takes it in its constructor: members are built in this
    // order and destroyed in reverse, so the reader goes first.
    platform::QuitConfirmationCoordinator coordinator_;
    Controller reader_{nullptr, coordinator_};
    // Passed to speechControlsFacts as the document on the detail page. Whether it equals the
    // reader's source URL decides if the reader counts as reading this document or another.
    const std::string shown_ = "file:///notes/shown.md";
};

TEST_F(SpeechControlsModelTest, EachStateShowsItsFaceTextsAndMiddle) {
    struct Case {
        Kind kind;
        bool pause;
        const char* title;
        const char* help;
        bool enabled;
        Middle middle;
        bool speedMenu;
    };
    // The pause face goes with downloading as well as playing, while the speed menu goes with
    // playing and paused. Checking and buffering keep the start texts but disable the button.
    const std::vector<Case> cases{
        {Kind::idle, false, "pdf.speechReading.start", "pdf.speechReading.startHelp", true, Middle::progress, false},
        {Kind::checkingModel, false, "pdf.speechReading.start", "pdf.speechReading.startHelp", false, Middle::progress, false},
        {Kind::buffering, false, "pdf.speechReading.start", "pdf.speechReading.startHelp", false, Middle::progress, false},
        {Kind::downloadingModel, true, "pdf.speechReading.pauseDownload", "pdf.speechReading.pauseDownload", true,
         Middle::progress, false},
        {Kind::modelPaused, false, "pdf.speechReading.resumeDownload", "pdf.speechReading.resumeDownload", true,
         Middle::progress, false},
        {Kind::playing, true, "pdf.speechReading.pause", "pdf.speechReading.pauseHelp", true, Middle::progress, true},
        {Kind::paused, false, "pdf.speechReading.resume", "pdf.speechReading.resumeHelp", true, Middle::pausedNotice, true},
        {Kind::failed, false, "pdf.speechReading.start", "pdf.speechReading.startHelp", true, Middle::progress, false},
    };
    // Readable, and with the same URL as the shown document, so that the rows below differ by
    // state alone.
    reader_.setAvailability(Controller::Availability::readable);
    reader_.setSourceDocumentURL(shown_);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // A failure carries a text and so has its own factory; the other kinds are built from the
        // kind alone. One reader serves all rows, so each row also shows that nothing sticks from
        // the state before it.
        reader_.setState(c.kind == Kind::failed ? Controller::State::failed("x") : Controller::State::of(c.kind));
        const auto facts = speechControlsFacts(reader_, shown_);
        EXPECT_FALSE(facts.readingAnotherDocument);
        EXPECT_EQ(facts.playShowsPause, c.pause);
        EXPECT_EQ(facts.primaryTitle, text(c.title));
        EXPECT_EQ(facts.primaryHelp, text(c.help));
        EXPECT_EQ(facts.playEnabled, c.enabled);
        EXPECT_EQ(facts.middle, c.middle);
        EXPECT_EQ(facts.speedMenuEnabled, c.speedMenu);
    }
}

TEST_F(SpeechControlsModelTest, ReadingAnotherDocumentOffersToStartThisOne) {
    // Unreadable, and with a message below, so that either would show up if it leaked into the
    // facts: the button must stay enabled and the status empty while the source is another
    // document.
    reader_.setAvailability(Controller::Availability::unreadable);
    reader_.setSourceDocumentURL("file:///notes/other.md");
    reader_.setState(Controller::State::of(Kind::playing));
    reader_.setMessage(L10n::LocalizedMessage::key("正在等待下一段语音…"));
    const auto facts = speechControlsFacts(reader_, shown_);
    EXPECT_TRUE(facts.readingAnotherDocument);
    EXPECT_FALSE(facts.playShowsPause);
    EXPECT_TRUE(facts.playEnabled);
    EXPECT_EQ(facts.primaryTitle, text("pdf.speechReading.start"));
    EXPECT_EQ(facts.middle, Middle::spacer);
    EXPECT_FALSE(facts.status);
    EXPECT_TRUE(facts.speedMenuEnabled) << "that reading is playing";
    // With nothing shown by the detail page, an active reader reads "another" document too.
    EXPECT_TRUE(speechControlsFacts(reader_, std::nullopt).readingAnotherDocument);
}

// Settings pile up from step to step, and that is what shows the precedence: each new one is made
// while the earlier ones still hold. Reordering the steps changes what is proved.
TEST_F(SpeechControlsModelTest, StatusTextByPrecedence) {
    reader_.setSourceDocumentURL(shown_);
    reader_.setAvailability(Controller::Availability::checking);
    EXPECT_EQ(speechControlsFacts(reader_, shown_).status, text("pdf.speechReading.checking"));
    EXPECT_TRUE(speechControlsFacts(reader_, shown_).showsSpinner);
    reader_.setAvailability(Controller::Availability::unreadable);
    EXPECT_EQ(speechControlsFacts(reader_, shown_).status, text("pdf.speechReading.unreadable"));
    // Availability is still unreadable here; the document kind only selects another wording for
    // it.
    reader_.setMarkdownDocument(true);
    EXPECT_EQ(speechControlsFacts(reader_, shown_).status, text("没有可朗读的正文"));
    // Wins over the unreadable text, which still applies. Verbatim text is shown as it is, without
    // a lookup.
    reader_.setMessage(L10n::LocalizedMessage::verbatim("boom"));
    EXPECT_EQ(speechControlsFacts(reader_, shown_).status, "boom");
    reader_.setAvailability(Controller::Availability::readable);
    reader_.setMessage(std::nullopt);
    EXPECT_FALSE(speechControlsFacts(reader_, shown_).status);

    reader_.setState(Controller::State::of(Kind::downloadingModel));
    // 0.429 must read 42%, so the percentage is cut, not rounded to 43. The missing total is
    // written out as an unknown size.
    reader_.setModelDownload(Controller::DownloadProgress{0.429, 120'000'000, std::nullopt});
    EXPECT_EQ(speechControlsFacts(reader_, shown_).status,
              text("pdf.speechReading.downloadingModel") + " 42% · " + L10n::byteCountString(120'000'000) + " / " +
                  text("大小未知"));
    reader_.setState(Controller::State::of(Kind::modelPaused));
    // With no progress record the line keeps its shape and shows 0% and zero bytes.
    reader_.setModelDownload(std::nullopt);
    EXPECT_EQ(speechControlsFacts(reader_, shown_).status,
              text("pdf.speechReading.downloadPaused") + " 0% · " + L10n::byteCountString(0) + " / " + text("大小未知"));
    EXPECT_FALSE(speechControlsFacts(reader_, shown_).showsSpinner);
}

TEST_F(SpeechControlsModelTest, SpeedLabels) {
    EXPECT_EQ(speedText(1.0), "1");
    EXPECT_EQ(speedText(1.5), "1.5");
    EXPECT_EQ(speedText(0.7), "0.7");
    EXPECT_EQ(speedText(3.0), "3");
    {
        // A locale that writes decimals with a comma changes nothing.
        const test::GermanLocale german;
        // A null second argument only queries the locale. The name is copied into a string because
        // a later setlocale call may overwrite the buffer it points to.
        const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
        // setlocale returns null when the locale cannot be set; the checks would then pass under
        // the old locale and prove nothing, so the test stops here.
        ASSERT_TRUE(std::setlocale(LC_NUMERIC, test::GermanLocale::name));
        EXPECT_EQ(speedText(1.5), "1.5");
        EXPECT_EQ(speedText(0.7), "0.7");
        // The C locale belongs to the whole process, so it is put back for the tests that follow.
        std::setlocale(LC_NUMERIC, previous.c_str());
    }
    // The speed is stored while the reader is inactive. The label shows 1 until a source and the
    // playing state are set, then 2.5 without the speed being set again.
    reader_.setPlaybackSpeed(2.5);
    EXPECT_EQ(speechControlsFacts(reader_, shown_).speedLabel, "1") << "an inactive reader shows 1";
    reader_.setSourceDocumentURL(shown_);
    reader_.setState(Controller::State::of(Kind::playing));
    EXPECT_EQ(speechControlsFacts(reader_, shown_).speedLabel, "2.5");
}

}  // namespace
}  // namespace tessaril::speech

namespace tessaril::speech {
namespace {

// The strip's status line set before a change of the interface language reads in the new one.
TEST(SpeechControlsStatus, AMessageSetBeforeALanguageChangeReadsInTheNewLanguage) {
    // The sandbox must be in place before the first settings write below. The folder is declared
    // first so that it is destroyed last.
    test::TempDir folder{"reader-language"};
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(folder.path());
    platform::QuitConfirmationCoordinator coordinator;
    Controller reader{nullptr, coordinator};
    const std::string shown = "file:///notes/shown.md";
    reader.setSourceDocumentURL(shown);
    struct Row {
        const char* name;
        L10n::LocalizedMessage message;
        // A function, so that the text is looked up after each language switch; a plain string
        // would keep the language in which the table was built.
        std::function<std::string()> expected;
    };
    const std::vector<Row> rows{
        {"key", L10n::LocalizedMessage::key("正在准备本地语音服务…"), [] { return text("正在准备本地语音服务…"); }},
        {"template", L10n::LocalizedMessage::keyWith("read.markdown.bufferingSeconds", {"12", "60"}),
         [] { return L10n::format("read.markdown.bufferingSeconds", {"12", "60"}); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        reader.setState(Controller::State::of(Kind::preparing));
        // Set once, under Chinese, and not again in the inner loop: the later languages must come
        // from the stored key and arguments.
        reader.setMessage(row.message);
        const auto chinese = speechControlsFacts(reader, shown).status;
        EXPECT_EQ(chinese, row.expected());
        for (const char* language : {"en-US", "zh-Hant-TW"}) {
            platform::SettingsStore::standard()->set("appLanguage", language);
            EXPECT_EQ(reader.message(), row.expected()) << language;
            EXPECT_EQ(speechControlsFacts(reader, shown).status, row.expected()) << language;
            // The expected text uses the same lookup as the facts, so equality alone would also
            // hold if the language setting had no effect. The difference from the Chinese text
            // rules that out.
            EXPECT_NE(speechControlsFacts(reader, shown).status, chinese) << language;
        }
    }
}

}  // namespace
}  // namespace tessaril::speech
