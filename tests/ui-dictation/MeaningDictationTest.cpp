// Dictation into the meaning editor, over a scripted recogniser and microphone.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>
#include <QTest>

#include "app/dictation/SpeechInputService.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "tests/app-dictation/ScriptedSpeech.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/support/UnevenDigitFont.hpp"
#include "ui/detail/MeaningEditorModal.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/reading/VoiceInputControls.hpp"

namespace tessaril::ui {
namespace {

using test::ScriptedCapture;
using test::ScriptedRecognizer;

class MeaningDictation : public ::testing::Test {
protected:
    MeaningDictation() {
        saved_ = SpeechInputDependencies::installed();
        SpeechInputDependencies::installDefault(
            {recognizer_, [state = capture_] { return std::make_unique<ScriptedCapture>(state); }, nullptr});
        harness_.shell().setMeaningDraft("Quarterly notes");
        modal_ = new MeaningEditorModal(harness_.shell(), &harness_.window());
        modal_->setGeometry(100, 100, 480, 420);
        modal_->show();
        test::UiHarness::settle();
    }
    ~MeaningDictation() override { SpeechInputDependencies::installDefault(saved_); }

    void startAndHear(const std::string& text) {
        auto* start = test::UiHarness::find<QAbstractButton>("item.meaning.voice-start");
        ASSERT_NE(start, nullptr);
        test::UiHarness::click(start);
        ASSERT_TRUE(modal_->isVoiceActive());
        ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->speech()->isListening(); }, 5000));
        EXPECT_FALSE(modal_->editor()->isEnabled());
        EXPECT_FALSE(start->isEnabled());
        EXPECT_TRUE(test::UiHarness::find("item.meaning.voice-controls")->isVisible());
        EXPECT_FALSE(modal_->saveButton()->isVisible());
        if (!text.empty()) {
            ScriptedRecognizer::send(recognizer_->last(), text, false);
            QTest::qWait(20);
        }
    }

    void stop() {
        auto* stopButton = test::UiHarness::find<QAbstractButton>("item.meaning.voice-stop");
        ASSERT_NE(stopButton, nullptr);
        test::UiHarness::click(stopButton);
        EXPECT_TRUE(modal_->isConverting());
    }

    test::UiHarness harness_;
    SpeechInputDependencies saved_;
    std::shared_ptr<ScriptedRecognizer> recognizer_ = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<ScriptedCapture::State> capture_ = std::make_shared<ScriptedCapture::State>();
    MeaningEditorModal* modal_ = nullptr;
};

TEST_F(MeaningDictation, TheTextGoesInAtTheCaretOrOverTheSelection) {
    EXPECT_EQ(modal_->dictationLanguage(), "zh-CN");  // a new editor listens for Simplified Chinese
    // Caret at the end.
    startAndHear(" for review");
    stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !modal_->isVoiceActive(); }, 5000));
    EXPECT_EQ(modal_->editor()->toPlainText(), "Quarterly notesfor review");
    EXPECT_EQ(harness_.shell().meaningDraft(), "Quarterly notesfor review");
    EXPECT_EQ(modal_->editor()->textCursor().position(), modal_->editor()->toPlainText().size());
    EXPECT_TRUE(modal_->saveButton()->isVisible());
    EXPECT_FALSE(capture_->running);

    // A selection is replaced.
    QTextCursor cursor = modal_->editor()->textCursor();
    cursor.setPosition(0);
    cursor.setPosition(9, QTextCursor::KeepAnchor);  // "Quarterly"
    modal_->editor()->setTextCursor(cursor);
    startAndHear("Annual");
    stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !modal_->isVoiceActive(); }, 5000));
    EXPECT_EQ(modal_->editor()->toPlainText(), "Annual notesfor review");
    EXPECT_EQ(modal_->editor()->textCursor().position(), 6);
}

// An edit arriving while an input method composes at the caret commits the composition first: recognised
// text then goes over the selection remembered when dictation began, a clear takes the committed text too.
TEST_F(MeaningDictation, ACompositionInProgressIsCommittedBeforeAnEdit) {
    struct CompositionCase { bool dictates; QString text; int caret; };
    for (const auto& [dictates, text, caret] :
         std::vector<CompositionCase>{{true, "Quarterly notes好ni", 16}, {false, "", 0}}) {
        modal_->editor()->setPlainText("Quarterly notes");
        modal_->editor()->moveCursor(QTextCursor::End);
        QInputMethodEvent composing(QStringLiteral("ni"), {});
        QCoreApplication::sendEvent(modal_->editor(), &composing);
        ASSERT_EQ(modal_->editor()->textCursor().block().layout()->preeditAreaText(), "ni");
        ASSERT_EQ(modal_->editor()->toPlainText(), "Quarterly notes");
        if (dictates) {
            startAndHear("好");
            stop();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !modal_->isVoiceActive(); }, 5000));
        } else {
            test::UiHarness::click(test::UiHarness::find<QAbstractButton>("item.meaning.clear"));
        }
        EXPECT_EQ(modal_->editor()->toPlainText(), text) << dictates;
        EXPECT_TRUE(modal_->editor()->textCursor().block().layout()->preeditAreaText().isEmpty()) << dictates;
        EXPECT_EQ(QString::fromStdString(harness_.shell().meaningDraft()), text) << dictates;
        EXPECT_EQ(modal_->editor()->textCursor().position(), caret) << dictates;
    }
}

// A selection remembered when dictation began that the text no longer reaches is cut at the end of the text:
// a start past the end inserts at the end, a selection reaching past it replaces only up to the end.
TEST_F(MeaningDictation, ARememberedSelectionPastTheEndIsCutAtTheEnd) {
    struct Case {
        int from, to;
        QString shortened, expected;
        int caret;
    };
    const Case cases[] = {
        {15, 15, "Quarterly", "Quarterlyplans", 14},    // the caret past the end
        {10, 15, "Quarterly no", "Quarterly plans", 15},  // "notes" selected, "no" left of it
    };
    for (const Case& c : cases) {
        modal_->editor()->setPlainText("Quarterly notes");
        QTextCursor cursor(modal_->editor()->document());
        cursor.setPosition(c.from);
        cursor.setPosition(c.to, QTextCursor::KeepAnchor);
        modal_->editor()->setTextCursor(cursor);
        startAndHear("plans");
        modal_->editor()->setPlainText(c.shortened);
        stop();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !modal_->isVoiceActive(); }, 5000));
        EXPECT_EQ(modal_->editor()->toPlainText(), c.expected) << c.from << "-" << c.to;
        EXPECT_EQ(modal_->editor()->textCursor().position(), c.caret) << c.from << "-" << c.to;
    }
}

// Clearing takes the whole text away in one step that the editor's undo brings back; clearing an empty text
// leaves it empty with the caret at the start.
TEST_F(MeaningDictation, ClearingCanBeUndone) {
    auto* clear = test::UiHarness::find<QAbstractButton>("item.meaning.clear");
    ASSERT_NE(clear, nullptr);
    for (const QString& text : {QString("Quarterly notes\nsecond line"), QString()}) {
        modal_->editor()->setPlainText(text);
        modal_->editor()->moveCursor(QTextCursor::End);
        test::UiHarness::click(clear);
        EXPECT_TRUE(modal_->editor()->toPlainText().isEmpty()) << text.toStdString();
        EXPECT_EQ(modal_->editor()->textCursor().position(), 0) << text.toStdString();
        EXPECT_TRUE(harness_.shell().meaningDraft().empty()) << text.toStdString();
        if (text.isEmpty()) continue;
        EXPECT_TRUE(modal_->editor()->document()->isUndoAvailable());
        modal_->editor()->undo();
        EXPECT_EQ(modal_->editor()->toPlainText(), text);
        EXPECT_EQ(QString::fromStdString(harness_.shell().meaningDraft()), text);
    }
}

// The draft is the text as typed: no-break spaces, line separators and paragraph separators are not turned
// into spaces and line feeds, so an edit of a meaning holding them saves only what was edited.
TEST_F(MeaningDictation, AnEditKeepsNoBreakSpacesAndLineSeparators) {
    const std::string meaning = "Tessaril\u00A0Vault\u2028second line\u2029third\nfourth";
    modal_->close();
    harness_.shell().setMeaningDraft(meaning);
    modal_ = new MeaningEditorModal(harness_.shell(), &harness_.window());
    modal_->show();
    EXPECT_EQ(harness_.shell().meaningDraft(), meaning);
    modal_->editor()->moveCursor(QTextCursor::End);
    QTest::keyClick(modal_->editor(), Qt::Key_X);
    EXPECT_EQ(harness_.shell().meaningDraft(), meaning + "x");
    QTest::keyClick(modal_->editor(), Qt::Key_Backspace);
    EXPECT_EQ(harness_.shell().meaningDraft(), meaning);
}

// The count keeps its place as it changes, also under a desktop font whose digits differ in width.
TEST_F(MeaningDictation, TheCountKeepsOneWidthPerDigit) {
    const QFont serif = test::unevenDigitFont(13);
    ASSERT_TRUE(test::digitsDifferInWidth(serif));
    const test::ScopedApplicationFont desktop(serif);
    modal_->close();
    modal_ = new MeaningEditorModal(harness_.shell(), &harness_.window());
    auto* counter = modal_->findChild<QLabel*>("item.meaning.character-count.value");
    ASSERT_TRUE(counter);
    const QFontMetricsF metrics(counter->font());
    EXPECT_EQ(metrics.horizontalAdvance("11/256"), metrics.horizontalAdvance("88/256"));
}

TEST_F(MeaningDictation, NothingHeardKeepsTheBarWithItsMessageUntilCancelled) {
    startAndHear("");
    stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->voiceFeedback().has_value(); }, 5000));
    EXPECT_EQ(*modal_->voiceFeedback(), L10n::localizedString("未识别到文字，请取消后重试", L10n::currentLanguageCode()));
    EXPECT_TRUE(modal_->isVoiceActive());
    EXPECT_EQ(modal_->dictationBar()->centreLabel()->accessibleName().toStdString(), *modal_->voiceFeedback());
    harness_.grab("dictation", "meaning-nothing-heard-light-en", modal_);
    test::UiHarness::click(test::UiHarness::find<QAbstractButton>("item.meaning.voice-cancel"));
    EXPECT_FALSE(modal_->isVoiceActive());
    EXPECT_TRUE(modal_->saveButton()->isVisible());
    EXPECT_EQ(modal_->editor()->toPlainText(), "Quarterly notes");
}

TEST_F(MeaningDictation, CancellingDuringTheConversionInsertsNothing) {
    startAndHear("dropped words");
    harness_.grab("dictation", "meaning-listening-light-en", modal_);
    stop();
    modal_->cancelDictation();
    QTest::qWait(1200);
    EXPECT_FALSE(modal_->isVoiceActive());
    EXPECT_EQ(modal_->editor()->toPlainText(), "Quarterly notes");
    // Choosing a language after words were heard changes nothing.
    startAndHear("words");
    modal_->chooseDictationLanguage("en-US");
    EXPECT_EQ(modal_->dictationLanguage(), "zh-CN");
    modal_->close();
    EXPECT_FALSE(modal_->speech()->isListening());
}

TEST_F(MeaningDictation, StopDuringTheStartWaitsForIt) {
    // The microphone opens on the service's queue: a stop right after the start waits for it to finish.
    modal_->startDictation();
    ASSERT_TRUE(modal_->speech()->isStarting());
    modal_->stopDictation();
    EXPECT_TRUE(modal_->isConverting());
    ASSERT_TRUE(QTest::qWaitFor([&] { return recognizer_->taskCount() == 1u; }, 5000));
    // The start went on to listen; the finish then ends it with nothing heard.
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->voiceFeedback().has_value(); }, 5000));
    EXPECT_TRUE(recognizer_->task(0)->finished);
    EXPECT_FALSE(modal_->speech()->isListening());
}

}  // namespace
}  // namespace tessaril::ui
