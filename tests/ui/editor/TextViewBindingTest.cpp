// The text view bound to note text: a real note of a temporary vault edited through the shell's notes
// facet and read back from its file, outside changes coming in, and AI Relay rewrites merged in place.

#include <QFileInfo>
#include <QImage>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTextCursor>

#include "localization/L10n.hpp"
#include "app/shell/AppShellState.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/editor/MarkdownEditorController.hpp"
#include "ui/editor/MarkdownEditorScrollView.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;
using ui::editor::WYSIWYGMarkdownTextView;

constexpr int kWait = 60'000;

class TextViewBindingTest : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        environment.set("TESSARIL_TEST_HOST", "1");
        store = std::make_shared<VaultStore>(root / "vault");
    }

    std::unique_ptr<AppShellState> makeShell() {
        auto shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->documentClock = &clock;
        return shell;
    }

    std::shared_ptr<VaultStore> store;
    platform::FakeClock clock;
};

TEST_F(TextViewBindingTest, TypingInANoteSavesItsFileAndAnOutsideChangeComesIn) {
    VaultItem note = store->createNote("inbox");
    store->saveNoteText(note.id, "# Plan\n\n- [ ] first", false);
    auto shell = makeShell();
    shell->openItem(note);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id; }, kWait));
    ASSERT_EQ(shell->noteText(), "# Plan\n\n- [ ] first");

    QWidget window;
    window.resize(720, 520);
    auto* editor = WYSIWYGMarkdownTextView::makeNoteEditor(*shell, &window);
    editor->setGeometry(window.rect());
    window.show();
    auto* view = window.findChild<ui::editor::MarkdownNativeTextView*>("markdownTextView");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->markdown(), "# Plan\n\n- [ ] first");

    int revisions = shell->editorRevision;
    view->setFocus();
    view->setSelectedRange(TextRange{view->text().length(), 0});
    QTest::keyClick(view, Qt::Key_Return);
    QTest::keyClicks(view, "second");
    // A new task item brings its own line feed into the document; the note, read without a line break after
    // its last line, still ends with its last line.
    EXPECT_EQ(shell->noteText(), "# Plan\n\n- [ ] first\n- [ ] second");
    // One write per committed edit: Return, then each letter.
    EXPECT_EQ(shell->editorRevision - revisions, 7);
    EXPECT_TRUE(shell->noteHasUnsavedChanges());
    bool saved = false;
    shell->prepareToLeaveDocument([&](std::exception_ptr error) { saved = !error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved; }, kWait));
    EXPECT_EQ(store->readNoteText(note.id), "# Plan\n\n- [ ] first\n- [ ] second");

    // The shell's position capture reads the caret and the scroll origin, both coordinates, of the open editor.
    view->setSelectedRange(TextRange{3, 2});
    view->horizontalScrollBar()->setRange(0, 100);
    view->horizontalScrollBar()->setValue(30);
    shell->captureActiveDocumentPosition();
    EXPECT_EQ(shell->documentReadingPosition(note.id).selection, (DocumentReadingPosition::Range{3, 2}));
    EXPECT_EQ(shell->documentReadingPosition(note.id).scrollOrigin.x, 30);

    // Written text reads back as the same bytes in a fresh view.
    ui::editor::MarkdownNativeTextView reread;
    reread.loadMarkdown(QString::fromStdString(store->readNoteText(note.id)));
    EXPECT_EQ(reread.markdown().toStdString(), store->readNoteText(note.id));

    // An outside change replaces the text and clears the history.
    revisions = shell->editorRevision;
    shell->noteText = std::string("Replaced from outside");
    EXPECT_EQ(view->markdown(), "Replaced from outside");
    EXPECT_FALSE(view->documentUndoManager()->canUndo());
    EXPECT_EQ(shell->editorRevision, revisions) << "an outside change is not echoed back";
}

// A note's file after a line is added at its end: every line it had is on disk as it was, with the note's
// line endings and its final line break.
TEST_F(TextViewBindingTest, SavingAfterALineIsAddedLeavesTheOtherLinesOfTheFileAsTheyWere) {
    for (const std::string& ending : {std::string("\n"), std::string("\r\n")}) {
        SCOPED_TRACE(ending == "\n" ? "LF" : "CRLF");
        std::string before;
        for (const char* line : {"# Bike", "", "See [[bike-repair-log]] for the *last* fix.", "- [[tyres|Tyres]]",
                                 "- [site](https://example.com/a_b)", "", "Done."})
            before += std::string(line) + ending;
        VaultItem note = store->createNote("inbox");
        store->saveNoteText(note.id, before, false);
        auto shell = makeShell();
        shell->openItem(note);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id; }, kWait));
        QWidget window;
        window.resize(720, 520);
        auto* editor = WYSIWYGMarkdownTextView::makeNoteEditor(*shell, &window);
        editor->setGeometry(window.rect());
        window.show();
        auto* view = window.findChild<ui::editor::MarkdownNativeTextView*>("markdownTextView");
        ASSERT_NE(view, nullptr);
        view->setFocus();
        view->setSelectedRange(TextRange{view->text().length(), 0});
        QTest::keyClicks(view, "Added at the end.");
        bool saved = false;
        shell->prepareToLeaveDocument([&](std::exception_ptr error) { saved = !error; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return saved; }, kWait));
        EXPECT_EQ(store->readNoteText(note.id), before + "Added at the end." + ending);
    }
}

// Replace and Replace All of the find bar in a note: the note gets the new text, and the replacement is one
// named step of the note's history: undo brings back the text and the selection, redo applies it again.
TEST_F(TextViewBindingTest, AFindReplacementIsOneStepOfTheNotesHistory) {
    const std::string original = "# Plan\n\nalpha beta alpha";
    const struct {
        bool all;
        int replaced;
        std::string after;
    } rows[] = {{false, 1, "# Plan\n\nomega beta alpha"}, {true, 2, "# Plan\n\nomega beta omega"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.all ? "all" : "one");
        VaultItem note = store->createNote("inbox");
        store->saveNoteText(note.id, original, false);
        auto shell = makeShell();
        shell->openItem(note);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id; }, kWait));
        QWidget window;
        window.resize(720, 520);
        auto* editor = WYSIWYGMarkdownTextView::makeNoteEditor(*shell, &window);
        editor->setGeometry(window.rect());
        window.show();
        auto* view = window.findChild<ui::editor::MarkdownNativeTextView*>("markdownTextView");
        ASSERT_NE(view, nullptr);
        const TextRange selected{1, 2};
        view->setSelectedRange(selected);
        auto& find = shell->documentFind();
        find.search("alpha", false);
        ASSERT_EQ(find.matchCount(), 2);
        EXPECT_EQ(find.replace("omega", row.all), row.replaced);
        EXPECT_EQ(shell->noteText(), row.after);
        QUndoStack* history = view->documentUndoManager();
        ASSERT_TRUE(history->canUndo());
        EXPECT_EQ(history->undoText().toStdString(), L10n::localizedString("markdown.find.replace", L10n::currentLanguageCode()));
        view->undo();
        EXPECT_EQ(shell->noteText(), original);
        EXPECT_EQ(view->selectedRange(), selected);
        EXPECT_FALSE(history->canUndo()) << "one step for the whole replacement";
        view->redo();
        EXPECT_EQ(shell->noteText(), row.after);
        // The same text with the same formatting: counted, but no step and no write.
        const int steps = history->count();
        const int revision = shell->editorRevision;
        find.search("beta", false);
        EXPECT_EQ(find.replace("beta", row.all), 1);
        EXPECT_EQ(history->count(), steps);
        EXPECT_EQ(shell->editorRevision, revision);
        EXPECT_EQ(shell->noteText(), row.after);
        find.search(QString(), false);
    }
}

TEST_F(TextViewBindingTest, TheReadingZoomHoldsThroughTypingAndOutsideChanges) {
    ui::editor::NoteEditorView::setReadingZoomPercent(150);
    VaultItem note = store->createNote("inbox");
    store->saveNoteText(note.id, "Zoomed text", false);
    auto shell = makeShell();
    shell->openItem(note);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id; }, kWait));
    QWidget window;
    window.resize(720, 520);
    auto* editor = WYSIWYGMarkdownTextView::makeNoteEditor(*shell, &window);
    editor->setGeometry(window.rect());
    window.show();
    auto* view = editor->textView();
    ASSERT_NE(view, nullptr);
    auto fontSize = [&] { return view->text().attribute(md::DisplayKey::font, 0).value<QFont>().pointSizeF(); };
    EXPECT_DOUBLE_EQ(view->readingZoomScale, 1.5);
    const double zoomed = fontSize();
    view->setFocus();
    view->setSelectedRange(TextRange{view->text().length(), 0});
    QTest::keyClicks(view, "!");
    EXPECT_EQ(shell->noteText(), "Zoomed text!");
    EXPECT_DOUBLE_EQ(view->readingZoomScale, 1.5) << "the pass after an edit keeps the zoom";
    shell->noteText = std::string("Changed elsewhere");
    EXPECT_EQ(view->markdown(), "Changed elsewhere");
    EXPECT_DOUBLE_EQ(view->readingZoomScale, 1.5);
    EXPECT_DOUBLE_EQ(fontSize(), zoomed) << "an outside change is shown at the reading zoom";
    ui::editor::NoteEditorView::setReadingZoomPercent(100);
}

// ---- AI Relay

const QString kRelay = QStringLiteral(
    "# AI Relay-Plan\n\nVersion: 3  \nUpdated: 2026-01-02T03:04:05Z\n\n## Goal\n\nShip it \U0001F680 soon\n\n"
    "## Tasks\n\n- [ ] Write the copy <!-- tessaril-ai-task:Taaaaaaa1 -->\n"
    "- [ ] Check the numbers <!-- tessaril-ai-task:Tbbbbbbb2 -->\n");

class RelayMergeTest : public EditorTest {
protected:
    WYSIWYGMarkdownTextView& makeEditor(const QString& markdown) {
        host = std::make_unique<QWidget>();
        host->resize(720, 520);
        editor = new WYSIWYGMarkdownTextView(host.get());
        editor->setGeometry(host->rect());
        parameters.markdown = markdown;
        parameters.writeMarkdown = [this](const QString& text) {
            written.push_back(text);
            parameters.markdown = text;
        };
        editor->update(parameters);
        host->show();
        view = editor->textView();
        return *editor;
    }
    qsizetype taskStart(const QString& id) {
        std::optional<qsizetype> found;
        view->text().enumerateAttribute(md::MarkdownAttributeKey::aiTaskID(), TextRange{0, view->text().length()},
                                        [&](TextRange run, const QVariant& value) {
                                            if (!found && value.toString() == id) found = run.location;
                                        });
        return found ? view->text().paragraphRange(*found).location : -1;
    }

    WYSIWYGMarkdownTextView* editor = nullptr;
    WYSIWYGMarkdownTextView::Parameters parameters;
    std::vector<QString> written;
};

TEST_F(RelayMergeTest, ACaretInATaskKeepsItsOffsetWhenLinesAboveChange) {
    ASSERT_TRUE(WYSIWYGMarkdownTextView::isRelayMarkdown(kRelay));
    makeEditor(kRelay);
    const qsizetype task = taskStart("Tbbbbbbb2");
    ASSERT_GE(task, 0);
    view->setSelectedRange(TextRange{task + 5, 0});
    QString updated = kRelay;
    updated.replace("Ship it \U0001F680 soon\n", "Ship it \U0001F680 soon\n\nA new line from the assistant.\n");
    parameters.markdown = updated;
    editor->update(parameters);
    EXPECT_EQ(view->markdown(), updated);
    EXPECT_EQ(view->selectedRange(), (TextRange{taskStart("Tbbbbbbb2") + 5, 0}));
    EXPECT_TRUE(written.empty());
}

TEST_F(RelayMergeTest, AMergedUpdateIsShownAtTheReadingZoom) {
    parameters.zoomScale = 1.5;
    makeEditor(kRelay);
    const qsizetype task = taskStart("Taaaaaaa1");
    ASSERT_GE(task, 0);
    auto fontSize = [&](qsizetype at) { return view->text().attribute(md::DisplayKey::font, at).value<QFont>().pointSizeF(); };
    const double zoomed = fontSize(task + 3);
    view->setSelectedRange(TextRange{task + 3, 0});
    QString updated = kRelay;
    updated.replace("Write the copy", "Write the new copy");
    parameters.markdown = updated;
    editor->update(parameters);
    EXPECT_EQ(view->markdown(), updated);
    EXPECT_DOUBLE_EQ(view->readingZoomScale, 1.5);
    EXPECT_DOUBLE_EQ(fontSize(taskStart("Taaaaaaa1") + 3), zoomed);
    EXPECT_EQ(view->selectedRange(), (TextRange{taskStart("Taaaaaaa1") + 3, 0}));
}

TEST_F(RelayMergeTest, AnOpenOwnerCompletionOutlivesAMergeItsLineKeeps) {
    setLanguage("en");
    makeEditor(kRelay);
    view->ownerCompletionEnabledOwners = [] { return std::set<QString>{QStringLiteral("Claude")}; };
    view->presentsOwnerCompletionMenu = false;
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    view->setFocus();
    view->setSelectedRange(TextRange{view->text().string().indexOf("Write"), 0});
    keys("@");
    ASSERT_TRUE(view->isOwnerCompletionVisible());
    const TextRange caret = view->selectedRange();
    // The assistant rewrites the caret's own task and the one after it; the merge alone, with no host around
    // it, keeps the menu open at the caret.
    QString updated = view->markdown();
    updated.replace("Write the copy", "Write the new copy").replace("Check the numbers", "Check all numbers");
    const auto document = md::MarkdownCodec::attributedString(updated, {}, true);
    ASSERT_TRUE(WYSIWYGMarkdownTextView::applyRelayDocument(document, *view));
    EXPECT_EQ(view->markdown(), updated);
    EXPECT_EQ(view->selectedRange(), caret);
    EXPECT_TRUE(view->isOwnerCompletionVisible());
}

TEST_F(RelayMergeTest, AChangedEmojiIsReplacedAsAWholePair) {
    const QString old = "a\U0001F680b";  // D83D DE80
    const QString updated = "a\U0001F600b";  // D83D DE00: the same high surrogate
    const auto difference = WYSIWYGMarkdownTextView::relayDifference(old, updated);
    EXPECT_EQ(difference.prefix, 1);
    EXPECT_EQ(difference.oldEnd, 3);
    EXPECT_EQ(difference.newEnd, 3);
    makeEditor(kRelay);
    QString changed = kRelay;
    changed.replace("\U0001F680", "\U0001F600");
    parameters.markdown = changed;
    editor->update(parameters);
    EXPECT_EQ(view->markdown(), changed);
}

// A relay note with a code block (whose parse gives it a new identity every time) and a human-notes section.
const QString kRelayWithCode = QStringLiteral(
    "# AI Relay-Plan\n\nVersion: 3  \nUpdated: 2026-01-02T03:04:05Z\n\n## Goal\n\n```sh\nmake release\n```\n\n"
    "## Tasks\n\n- [ ] Write the copy for the launch page <!-- tessaril-ai-task:Taaaaaaa1 -->\n"
    "- [ ] Check the numbers <!-- tessaril-ai-task:Tbbbbbbb2 -->\n\n## Human notes\n\nKeep the tone light.\n\n"
    "## Context\n\nNone.\n");

TEST_F(RelayMergeTest, AnUpdateSetsTheNewAttributesInPlaceAndMovesNoCharacterItDidNotChange) {
    makeEditor(kRelayWithCode);
    const qsizetype code = view->text().string().indexOf("make release");
    ASSERT_GE(code, 0);
    const qsizetype notes = view->text().string().indexOf("tone");
    ASSERT_GE(notes, 0);
    const struct {
        const char* from;
        const char* to;
        const char* caretAfter;  // the text the caret is before afterwards; null: where it was
    } rows[] = {
        // The same text read again: only the attributes are set again.
        {"", "", nullptr},
        // A line changed after the caret.
        {"Check the numbers", "Check all numbers", nullptr},
        // Lines inserted above the human notes: the caret keeps its offset from the section start.
        {"Check the numbers <!-- tessaril-ai-task:Tbbbbbbb2 -->\n",
         "Check the numbers <!-- tessaril-ai-task:Tbbbbbbb2 -->\n- [ ] Ask the team <!-- tessaril-ai-task:Tccccccc3 -->\n",
         "tone"},
    };
    for (const auto& row : rows) {
        makeEditor(kRelayWithCode);
        const bool inNotes = row.caretAfter != nullptr;
        const qsizetype caret = inNotes ? view->text().string().indexOf("tone") : code + 5;
        view->setSelectedRange(TextRange{caret, 0});
        // A cursor of the document's own: a replaced character would move it off its place.
        QTextCursor probe(view->document());
        probe.setPosition(int(code + 2));
        QString updated = kRelayWithCode;
        updated.replace(QString::fromUtf8(row.from), QString::fromUtf8(row.to));
        const auto document = md::MarkdownCodec::attributedString(updated, {}, true);
        ASSERT_FALSE(view->text() == document) << "a fresh parse differs in its attributes";
        ASSERT_TRUE(WYSIWYGMarkdownTextView::applyRelayDocument(document, *view));
        EXPECT_TRUE(view->text() == document) << row.to;
        EXPECT_EQ(md::MarkdownDocument::read(*view->document()).string(), document.string());
        EXPECT_EQ(view->markdown(), updated);
        EXPECT_EQ(probe.position(), code + 2) << "no character before the change is replaced: " << row.to;
        const qsizetype expected = inNotes ? view->text().string().indexOf(row.caretAfter) : caret;
        EXPECT_EQ(view->selectedRange(), (TextRange{expected, 0})) << row.to;
    }
}

TEST_F(RelayMergeTest, AnUpdateWithTheSameTextKeepsTheScrollPosition) {
    QString tall = kRelayWithCode;
    for (int i = 0; i < 60; ++i) tall += QStringLiteral("\nLine %1 of the context.\n").arg(i);
    makeEditor(tall);
    QApplication::processEvents();
    ASSERT_GT(view->verticalScrollBar()->maximum(), 100);
    view->verticalScrollBar()->setValue(90);
    const TextRange selection{view->text().string().indexOf("release"), 4};
    view->setSelectedRange(selection);
    view->verticalScrollBar()->setValue(90);
    QTextCursor probe(view->document());
    probe.setPosition(int(selection.location));
    const auto document = md::MarkdownCodec::attributedString(tall, {}, true);
    ASSERT_TRUE(WYSIWYGMarkdownTextView::applyRelayDocument(document, *view));
    EXPECT_TRUE(view->text() == document);
    EXPECT_EQ(probe.position(), selection.location) << "no character is replaced";
    EXPECT_EQ(view->selectedRange(), selection);
    EXPECT_EQ(view->verticalScrollBar()->value(), 90);
}

TEST_F(RelayMergeTest, ACaretBeyondTheEndOfAShortenedTaskLandsBeforeItsLineBreak) {
    makeEditor(kRelayWithCode);
    const qsizetype task = taskStart("Taaaaaaa1");
    const TextRange before = view->text().paragraphRange(task);
    ASSERT_GT(before.length, 21);
    view->setSelectedRange(TextRange{task + 20, 0});
    QString updated = kRelayWithCode;
    updated.replace("Write the copy for the launch page", "Write it");
    ASSERT_TRUE(WYSIWYGMarkdownTextView::applyRelayDocument(md::MarkdownCodec::attributedString(updated, {}, true), *view));
    const TextRange after = view->text().paragraphRange(taskStart("Taaaaaaa1"));
    EXPECT_LT(after.length, 20);
    EXPECT_EQ(view->selectedRange(), (TextRange{after.end() - 1, 0}));
    EXPECT_EQ(view->text().string()[after.end() - 1], u'\n');
}

TEST_F(RelayMergeTest, ACaretFollowsItsTaskOrTheHumanNotesWhereTheChangedTextSpansIt) {
    QString lastTask = kRelayWithCode;
    lastTask.replace("\n\n## Human notes\n\nKeep the tone light.\n\n## Context\n\nNone.\n", "");
    const struct {
        const char* name;
        QString before;
        const char* from;
        const char* to;
        const char* caretIn;  // the text the caret is placed in, at its offset 5
        const char* task;     // the caret's task; null: the human notes
        bool onLastCharacter;  // afterwards on the task's last character, else at the same offset from its start
    } rows[] = {
        // The two tasks swap places: the changed middle covers both, the caret follows its own task.
        {"moved task", kRelayWithCode,
         "- [ ] Write the copy for the launch page <!-- tessaril-ai-task:Taaaaaaa1 -->\n"
         "- [ ] Check the numbers <!-- tessaril-ai-task:Tbbbbbbb2 -->\n",
         "- [ ] Check the numbers <!-- tessaril-ai-task:Tbbbbbbb2 -->\n"
         "- [ ] Write the copy for the launch page <!-- tessaril-ai-task:Taaaaaaa1 -->\n",
         "Check the numbers", "Tbbbbbbb2", false},
        // A task above grows and the notes change after the caret: the caret keeps its place in the section.
        {"human notes", kRelayWithCode, "Check the numbers <!-- tessaril-ai-task:Tbbbbbbb2 -->\n\n## Human notes\n\nKeep the tone light.",
         "Check all the numbers twice <!-- tessaril-ai-task:Tbbbbbbb2 -->\n\n## Human notes\n\nKeep the tone bright.",
         "Keep the tone", nullptr, false},
        // The note's last paragraph is the task, with no line break: the caret stops on its last character.
        {"last task", lastTask, "Check the numbers", "Do", "Check the numbers", "Tbbbbbbb2", true},
    };
    for (const auto& row : rows) {
        makeEditor(row.before);
        auto sectionStart = [&] { return WYSIWYGMarkdownTextView::humanNotesRange(view->text())->location; };
        const qsizetype at = view->text().string().indexOf(QString::fromUtf8(row.caretIn));
        ASSERT_GE(at, 0) << row.name;
        const qsizetype base = row.task ? taskStart(row.task) : sectionStart();
        if (row.task) ASSERT_LT(base, at) << row.name;
        view->setSelectedRange(TextRange{at + 5, 0});
        const qsizetype offset = at + 5 - base;
        QString updated = row.before;
        updated.replace(QString::fromUtf8(row.from), QString::fromUtf8(row.to));
        ASSERT_NE(updated, row.before) << row.name;
        ASSERT_TRUE(WYSIWYGMarkdownTextView::applyRelayDocument(md::MarkdownCodec::attributedString(updated, {}, true), *view));
        EXPECT_EQ(view->markdown(), updated) << row.name;
        qsizetype expected = 0;
        if (row.onLastCharacter) {
            const TextRange paragraph = view->text().paragraphRange(taskStart(row.task));
            ASSERT_EQ(paragraph.end(), view->text().length()) << row.name << ": the task ends the text";
            ASSERT_LT(paragraph.length, offset) << row.name;
            expected = paragraph.end() - 1;
        } else {
            expected = (row.task ? taskStart(row.task) : sectionStart()) + offset;
        }
        EXPECT_EQ(view->selectedRange(), (TextRange{expected, 0})) << row.name;
    }
}

TEST(RelayHeadings, TheHumanNotesSectionIsFoundInEveryLanguageAndOnlyWhenAHeadingClosesIt) {
    const struct {
        const char* markdown;
        const char* section;  // null: none
    } rows[] = {
        {"# AI Relay-x\n\n## Human notes\n\nmine\n\n## Context\n\nc\n", "\nmine\n\n"},
        {"# AI接力-x\n\n## 人工备注\n\n我的\n\n## 背景\n\nc\n", "\n我的\n\n"},
        {"# AI接力-x\n\n## 人工備註\n\n我的\n\n## 背景\n\nc\n", "\n我的\n\n"},
        // The last heading of the text opens a section that nothing closes.
        {"# AI Relay-x\n\n## Context\n\nc\n\n## Human notes\n\nmine\n", nullptr},
        // A level-3 heading does not close it.
        {"# AI Relay-x\n\n## Human notes\n\na\n\n### Sub\n\nb\n\n## End\n", "\na\n\nSub\n\nb\n\n"},
        // A second human-notes heading starts the section again after itself.
        {"# AI Relay-x\n\n## Human notes\n\na\n\n## Human notes\n\nb\n\n## End\n", "\nb\n\n"},
        {"# AI Relay-x\n\n## Human notes\n\na\n\n## Human notes\n\nb\n", nullptr},
    };
    for (const auto& row : rows) {
        const QString markdown = QString::fromUtf8(row.markdown);
        EXPECT_TRUE(WYSIWYGMarkdownTextView::isRelayMarkdown(markdown)) << row.markdown;
        const auto text = md::MarkdownCodec::attributedString(markdown, {}, true);
        const auto range = WYSIWYGMarkdownTextView::humanNotesRange(text);
        if (!row.section) {
            EXPECT_FALSE(range) << row.markdown;
            continue;
        }
        ASSERT_TRUE(range) << row.markdown;
        EXPECT_EQ(text.string().mid(range->location, range->length).toStdString(), row.section) << row.markdown;
    }
    EXPECT_FALSE(WYSIWYGMarkdownTextView::isRelayMarkdown("# AI Relay plan\n"));
}

TEST_F(RelayMergeTest, AnUpdateDuringACompositionWaitsAndThenMergesItsMetadata) {
    makeEditor(kRelay);
    const qsizetype task = taskStart("Taaaaaaa1");
    view->setFocus();
    view->setSelectedRange(TextRange{view->text().paragraphRange(task).end() - 1, 0});
    QInputMethodEvent preedit("ni", {});
    QApplication::sendEvent(view, &preedit);
    QString updated = kRelay;
    updated.replace("Version: 3", "Version: 4").replace("2026-01-02T03:04:05Z", "2026-02-03T04:05:06Z");
    updated.replace("Check the numbers", "Check all numbers");
    parameters.markdown = updated;
    editor->update(parameters);
    EXPECT_TRUE(editor->deferredRelaySource());
    EXPECT_EQ(view->markdown(), kRelay) << "nothing changes under a composition";
    EXPECT_TRUE(written.empty());
    QInputMethodEvent commit;
    commit.setCommitString("你");
    QApplication::sendEvent(view, &commit);
    ASSERT_EQ(written.size(), 1u);
    // The user's text wins; the relay's version and updated lines come in.
    EXPECT_TRUE(written[0].contains("Version: 4  \nUpdated: 2026-02-03T04:05:06Z")) << written[0].toStdString();
    EXPECT_TRUE(written[0].contains("Write the copy你")) << written[0].toStdString();
    EXPECT_TRUE(written[0].contains("Check the numbers"));
    EXPECT_FALSE(editor->deferredRelaySource());
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

// An editor of "/notes/a.md" over `binding`, keeping its view in `session`; what it writes goes to `binding`.
WYSIWYGMarkdownTextView::Parameters sessionParameters(const std::shared_ptr<ui::editor::MarkdownEditorSession>& session,
                                                      QString& binding) {
    WYSIWYGMarkdownTextView::Parameters p;
    p.markdown = binding;
    p.documentURL = QUrl::fromLocalFile("/notes/a.md");
    p.retainedSession = session;
    p.writeMarkdown = [&binding](const QString& text) { binding = text; };
    return p;
}

TEST_F(EditorTest, ARetainedSessionKeepsTheViewAndItsHistoryAcrossEditors) {
    auto session = std::make_shared<ui::editor::MarkdownEditorSession>();
    QString binding = "first";
    auto parameters = [&] { return sessionParameters(session, binding); };
    QPointer<ui::editor::MarkdownNativeTextView> kept;
    {
        QWidget window;
        auto* editor = new WYSIWYGMarkdownTextView(&window);
        editor->update(parameters());
        window.show();
        kept = editor->textView();
        kept->setFocus();
        kept->setSelectedRange(TextRange{5, 0});
        QTest::keyClicks(kept, "!");
        EXPECT_EQ(binding, "first!");
        EXPECT_EQ(session->markdown, "first!");
    }
    ASSERT_TRUE(kept) << "the session keeps the view when its editor goes";
    QWidget window;
    auto* editor = new WYSIWYGMarkdownTextView(&window);
    editor->update(parameters());
    EXPECT_EQ(editor->textView(), kept.data());
    EXPECT_TRUE(kept->documentUndoManager()->canUndo()) << "the history survives";
    kept->documentUndoManager()->undo();
    EXPECT_EQ(binding, "first");
    // A binding that moved on while no editor showed the note reloads it.
    binding = "changed elsewhere";
    QWidget other;
    auto* reloaded = new WYSIWYGMarkdownTextView(&other);
    session->markdown = "stale";
    reloaded->update(parameters());
    EXPECT_EQ(reloaded->textView()->markdown(), "changed elsewhere");
}


// The reading position the host hands over puts the selection back, held inside the text; a view a session kept
// with the same text takes it as well, with its content and history.
TEST_F(EditorTest, TheInitialPositionSelectsWithinTheText) {
    const struct {
        const char* name;
        std::int64_t location, length;
        TextRange selected;
    } rows[] = {
        {"inside the text", 3, 2, {3, 2}},
        {"running past the end", 8, 10, {8, 2}},
        {"beyond the end", 40, 1, {10, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto session = std::make_shared<ui::editor::MarkdownEditorSession>();
        QString binding = "first line";
        auto p = sessionParameters(session, binding);
        p.initialPosition.selection = {row.location, row.length};
        QWidget window;
        auto* editor = new WYSIWYGMarkdownTextView(&window);
        editor->update(p);
        EXPECT_EQ(editor->textView()->selectedRange(), row.selected);
        QPointer<ui::editor::MarkdownNativeTextView> kept = editor->textView();
        kept->setSelectedRange(TextRange{0, 0});
        delete editor;
        ASSERT_TRUE(kept);
        auto* again = new WYSIWYGMarkdownTextView(&window);
        again->update(p);
        ASSERT_EQ(again->textView(), kept.data());
        EXPECT_EQ(kept->selectedRange(), row.selected) << "the kept view";
    }
}

// The fragment a link asked the editor to show goes with the note it was asked for: the session's fragment is
// handed to the editor once, and a view that goes on to show another note (with no fragment of its own) leaves
// the one still waiting behind rather than revealing it in the other note.
TEST_F(EditorTest, APendingFragmentIsTheSessionsAndGoesWithTheNote) {
    auto session = std::make_shared<ui::editor::MarkdownEditorSession>();
    session->pendingFragment = QStringLiteral("a");
    QString binding = "# A\n\ntext";
    auto p = sessionParameters(session, binding);
    QWidget window;  // never shown: the fragment stays waiting for the view to be laid out
    auto* editor = new WYSIWYGMarkdownTextView(&window);
    editor->update(p);
    auto* scroll = ui::editor::MarkdownEditorScrollView::of(editor->textView());
    EXPECT_EQ(scroll->pendingFragment(), std::optional<QString>(QStringLiteral("a")));
    EXPECT_FALSE(session->pendingFragment) << "handed over once";

    // The same view now shows another note, without a session.
    QString other = "# A\n\nother";
    WYSIWYGMarkdownTextView::Parameters q;
    q.markdown = other;
    q.documentURL = QUrl::fromLocalFile("/notes/b.md");
    q.writeMarkdown = [&other](const QString& text) { other = text; };
    editor->update(q);
    ASSERT_EQ(ui::editor::MarkdownEditorScrollView::of(editor->textView()), scroll);
    EXPECT_EQ(editor->textView()->markdown(), other);
    EXPECT_FALSE(scroll->pendingFragment()) << "the first note's fragment is not the second note's";
}

// A second editor of the same session takes the view over; the first going afterwards leaves it with the second,
// which goes on writing what the user types.
TEST_F(EditorTest, AnEditorGoingLeavesTheViewToTheEditorThatTookItOver) {
    auto session = std::make_shared<ui::editor::MarkdownEditorSession>();
    QString binding = "- [ ] task";
    auto parameters = [&] { return sessionParameters(session, binding); };
    QWidget window;
    auto first = std::make_unique<WYSIWYGMarkdownTextView>(&window);
    first->update(parameters());
    QPointer<ui::editor::MarkdownNativeTextView> view = first->textView();
    auto* second = new WYSIWYGMarkdownTextView(&window);
    second->update(parameters());
    ASSERT_EQ(second->textView(), view.data());
    window.show();
    first.reset();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->parentWidget(), second);
    EXPECT_TRUE(view->taskToggleHandler) << "the second editor's handlers stay";
    EXPECT_TRUE(view->imageImportHandler);
    view->setFocus();
    view->setSelectedRange(TextRange{view->text().length(), 0});
    QTest::keyClicks(view, "!");
    EXPECT_EQ(binding, "- [ ] task!");
}

// An update whose text is the one both sides agreed on reloads nothing, whatever else changed; a wrapper that no
// longer shows the current document leaves its view alone; only another text of the current document reloads.
TEST_F(EditorTest, OnlyAnOutsideChangeOfTheCurrentDocumentReloads) {
    QString binding = "first";
    int writes = 0;
    bool current = true;
    ui::editor::WYSIWYGMarkdownTextView::Parameters p;
    p.markdown = binding;
    p.documentURL = QUrl::fromLocalFile("/notes/a.md");
    p.isCurrentDocument = [&] { return current; };
    p.writeMarkdown = [&](const QString& text) {
        binding = text;
        ++writes;
    };
    QWidget window;
    window.resize(600, 400);
    auto* editor = new WYSIWYGMarkdownTextView(&window);
    editor->setGeometry(window.rect());
    editor->update(p);
    window.show();
    auto* shown = editor->textView();
    shown->setFocus();
    shown->setSelectedRange(TextRange{shown->text().length(), 0});
    QTest::keyClicks(shown, "!");
    ASSERT_EQ(binding, "first!");
    ASSERT_EQ(writes, 1);
    ASSERT_TRUE(shown->documentUndoManager()->canUndo());

    const struct {
        const char* name;
        QString markdown;
        double zoom;
        bool current;
        QString shownAfter;
        double zoomAfter;
        bool historyKept;  // a reload starts the history afresh
    } rows[] = {
        {"the agreed text at another zoom", "first!", 1.5, true, "first!", 1.5, true},
        {"another text, no longer the current document", "other", 1.0, false, "first!", 1.5, true},
        {"another text of the current document", "other", 1.0, true, "other", 1.0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        current = row.current;
        p.markdown = row.markdown;
        p.zoomScale = row.zoom;
        editor->update(p);
        EXPECT_EQ(shown->markdown(), row.shownAfter);
        EXPECT_DOUBLE_EQ(shown->readingZoomScale, row.zoomAfter);
        EXPECT_EQ(shown->documentUndoManager()->canUndo(), row.historyKept);
        EXPECT_EQ(writes, 1) << "nothing is written back";
    }
}

// A key no parse ever writes: it marks a document that came from the cache.
const QString kFromCacheKey = QStringLiteral("test.renderedBefore");

md::AttributedText markedAsCached(const QString& markdown) {
    md::AttributedText rendered = md::MarkdownCodec::attributedString(markdown, std::nullopt, true);
    rendered.addAttribute(kFromCacheKey, true, TextRange{0, rendered.length()});
    return rendered;
}

// A document already rendered for the bound text is loaded as it is; the capture hands back where the reader
// is and the document as the view now holds it, and only for the current document at its own address.
TEST_F(EditorTest, ACachedDocumentIsShownWithoutAParseAndTheCaptureHandsTheRenderedNoteBack) {
    struct Row {
        const char* name;
        bool cached;
        bool current;
        bool movedFile;
        bool captured;
    };
    const Row rows[] = {
        {"cached, captured", true, true, false, true},
        {"parsed, captured", false, true, false, true},
        {"no longer the current document", true, false, false, false},
        {"the view shows another file", true, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QString binding = "plain words";
        bool current = true;
        std::optional<std::pair<TextRange, QPointF>> position;
        std::optional<std::pair<QString, md::AttributedText>> rendered;
        ui::editor::WYSIWYGMarkdownTextView::Parameters p;
        p.markdown = binding;
        p.documentURL = QUrl::fromLocalFile("/notes/a.md");
        if (row.cached) p.cachedContent = std::make_shared<const md::AttributedText>(markedAsCached(binding));
        p.isCurrentDocument = [&] { return current; };
        p.writeMarkdown = [&](const QString& text) { binding = text; };
        p.onPosition = [&](TextRange selection, QPointF origin) { position = std::pair(selection, origin); };
        p.onRenderedMarkdown = [&](const QString& markdown, const md::AttributedText& text) {
            rendered = std::pair(markdown, text);
        };
        QWidget window;
        window.resize(600, 400);
        auto* editor = new WYSIWYGMarkdownTextView(&window);
        editor->setGeometry(window.rect());
        editor->update(p);
        window.show();
        auto* shown = editor->textView();
        EXPECT_EQ(shown->text().attribute(kFromCacheKey, 0).toBool(), row.cached);
        EXPECT_EQ(shown->markdown(), "plain words");

        shown->setFocus();
        shown->setSelectedRange(TextRange{shown->text().length(), 0});
        QTest::keyClicks(shown, "!");
        ASSERT_EQ(binding, "plain words!");
        shown->setSelectedRange(TextRange{2, 3});
        current = row.current;
        if (row.movedFile) shown->setDocumentURL(QUrl::fromLocalFile("/notes/renamed.md"));
        editor->capture();
        EXPECT_EQ(position.has_value(), row.captured);
        EXPECT_EQ(rendered.has_value(), row.captured);
        if (!row.captured || !position || !rendered) continue;
        EXPECT_EQ(position->first, (TextRange{2, 3}));
        EXPECT_EQ(rendered->first, "plain words!");
        EXPECT_TRUE(rendered->second == shown->text()) << "a copy of the document as it is now";
    }
}

// The note editor keeps its rendered note with the note's tab when the shell leaves the note, and a later
// editor of the same text shows that document; once the text differs, the note is parsed again.
TEST_F(TextViewBindingTest, TheTabKeepsTheRenderedNoteForTheNextEditorOfTheSameText) {
    VaultItem note = store->createNote("inbox");
    store->saveNoteText(note.id, "# Plan\n\nfirst", false);
    auto shell = makeShell();
    shell->openItem(note);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id; }, kWait));
    ASSERT_TRUE(shell->documentResources.count(note.id));
    const auto resources = shell->documentResources.at(note.id);
    EXPECT_FALSE(resources->renderedMarkdown) << "nothing is rendered before an editor shows the note";

    QWidget window;
    window.resize(720, 520);
    auto* editor = WYSIWYGMarkdownTextView::makeNoteEditor(*shell, &window);
    editor->setGeometry(window.rect());
    window.show();
    auto* view = editor->textView();
    ASSERT_NE(view, nullptr);
    view->setFocus();
    view->setSelectedRange(TextRange{view->text().length(), 0});
    QTest::keyClicks(view, " step");
    ASSERT_EQ(shell->noteText(), "# Plan\n\nfirst step");
    shell->captureActiveDocumentPosition();
    ASSERT_TRUE(resources->renderedMarkdown);
    EXPECT_EQ(resources->markdown, shell->noteText());
    const auto kept = std::static_pointer_cast<md::AttributedText>(resources->renderedMarkdown);
    EXPECT_TRUE(*kept == view->text());
    EXPECT_EQ(resources->renderedMarkdownLength, view->text().length());
    EXPECT_GE(shell->documentCache.entries.at(note.id).cost, 16 * view->text().length());

    // A fresh editor, without the tab's live view, for the same text: the kept document goes in as it is.
    const auto showFreshEditor = [&](QWidget& host) {
        resources->markdownEditor.reset();
        host.resize(720, 520);
        auto* fresh = WYSIWYGMarkdownTextView::makeNoteEditor(*shell, &host);
        fresh->setGeometry(host.rect());
        host.show();
        return fresh->textView();
    };
    kept->addAttribute(kFromCacheKey, true, TextRange{0, kept->length()});
    QWidget second;
    auto* cachedView = showFreshEditor(second);
    ASSERT_NE(cachedView, nullptr);
    ASSERT_NE(cachedView, view);
    EXPECT_TRUE(cachedView->text().attribute(kFromCacheKey, 0).toBool());
    EXPECT_EQ(cachedView->markdown().toStdString(), shell->noteText());
    // Kept for other text than the note's now: parsed.
    resources->markdown = "# Plan\n\nolder";
    QWidget third;
    auto* parsedView = showFreshEditor(third);
    ASSERT_NE(parsedView, nullptr);
    EXPECT_FALSE(parsedView->text().attribute(kFromCacheKey, 0).toBool());
    EXPECT_EQ(parsedView->markdown().toStdString(), shell->noteText());
}

// ---- images handed to the wrapper by drops and pastes

class ImageImportTest : public EditorTest {
protected:
    void make(const QString& markdown) {
        host = std::make_unique<QWidget>();
        host->resize(720, 520);
        editor = new WYSIWYGMarkdownTextView(host.get());
        editor->setGeometry(host->rect());
        controller = new ui::editor::MarkdownEditorController(host.get());
        editor->setEditorController(controller);
        parameters.markdown = markdown;
        parameters.documentURL = QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string()));
        parameters.writeMarkdown = [this](const QString& text) { parameters.markdown = text; };
        parameters.onImageImport = [this](const QUrl& url, WYSIWYGMarkdownTextView::Parameters::ImageImportDone done) {
            imported.push_back(url);
            pending = std::move(done);
        };
        editor->update(parameters);
        host->show();
        view = editor->textView();
        controller->attach(view);
    }
    QUrl temporaryImage() {
        const QString path = QString::fromStdString((root / "tmp" / "tessaril-md-image-1.png").string());
        QImage(4, 4, QImage::Format_ARGB32).save(path);
        return QUrl::fromLocalFile(path);
    }

    WYSIWYGMarkdownTextView* editor = nullptr;
    ui::editor::MarkdownEditorController* controller = nullptr;
    WYSIWYGMarkdownTextView::Parameters parameters;
    std::vector<QUrl> imported;
    WYSIWYGMarkdownTextView::Parameters::ImageImportDone pending;
};

// The picture goes in at the caret of the moment the import started, with no line feed of its own, and the
// handler answers once the import has ended.
TEST_F(ImageImportTest, AnImportedImageGoesInAtTheCaretWithItsDescriptionEscaped) {
    const struct {
        const char* name;
        QString note;
        QString caretBefore;  // empty: the end of the text
        QString expected;
    } cases[] = {
        {"before a word", "Hello world\n\nNext", "Next", "Hello world\n\n![a\\]b](images/x.png)Next"},
        {"at the end", "Hello world", QString(), "Hello world![a\\]b](images/x.png)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        imported.clear();
        make(c.note);
        const qsizetype at = c.caretBefore.isEmpty() ? view->text().length() : view->text().string().indexOf(c.caretBefore);
        view->setSelectedRange(TextRange{at, 0});
        const QUrl file = temporaryImage();
        std::optional<bool> answer;
        view->imageImportHandler(file, true, [&](bool inserted) { answer = inserted; });
        ASSERT_EQ(imported.size(), 1u);
        ASSERT_TRUE(pending);
        EXPECT_FALSE(answer) << "answered only once the import has ended";
        pending(std::make_pair(QStringLiteral("images/x.png"), QStringLiteral("a]b")));
        EXPECT_EQ(answer, std::optional<bool>(true));
        EXPECT_EQ(view->markdown(), c.expected);
        EXPECT_EQ(view->documentUndoManager()->undoText().toStdString(), L10n::localizedString("插入图片", L10n::currentLanguageCode()));
        EXPECT_FALSE(QFileInfo::exists(imported[0].toLocalFile())) << "the temporary file is removed";
        view->undo();
        EXPECT_EQ(view->markdown(), c.note);
    }
}

TEST_F(ImageImportTest, AnImageIsRefusedWhereNoBlockMayStandOrWhenTheTextChangedMeanwhile) {
    make("| a | b |\n| --- | --- |\n| 1 | 2 |\n\nafter");
    const qsizetype cell = view->text().string().indexOf(u'1');
    ASSERT_GE(cell, 0);
    view->setSelectedRange(TextRange{cell, 0});
    QUrl file = temporaryImage();
    std::optional<bool> answer;
    view->imageImportHandler(file, true, [&](bool inserted) { answer = inserted; });
    EXPECT_EQ(answer, std::optional<bool>(false)) << "no image inside a table cell";
    EXPECT_TRUE(imported.empty());
    EXPECT_FALSE(QFileInfo::exists(file.toLocalFile()));

    const QString before = view->markdown();
    view->setSelectedRange(TextRange{view->text().length(), 0});
    file = temporaryImage();
    answer.reset();
    view->imageImportHandler(file, true, [&](bool inserted) { answer = inserted; });
    ASSERT_TRUE(pending);
    view->insertText(QStringLiteral("!"));
    pending(std::make_pair(QStringLiteral("images/x.png"), QStringLiteral("x")));
    EXPECT_EQ(answer, std::optional<bool>(false));
    EXPECT_EQ(view->markdown(), before + "!") << "an image whose note changed meanwhile is not inserted";
    EXPECT_FALSE(QFileInfo::exists(imported.back().toLocalFile()));
}

// Pasted files are imported one after another: the next waits for the one before, follows the picture it
// inserted, and is not imported when the one before was refused after the note changed.
TEST_F(ImageImportTest, PastedFilesWaitForTheImportBeforeThem) {
    const struct {
        const char* name;
        bool typeMeanwhile;
        std::size_t imports;
        QString expected;
    } cases[] = {
        {"both inserted", false, 2, "Hello![one](images/1.png)![two](images/2.png)"},
        {"first refused after an edit", true, 1, "Hello!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        imported.clear();
        make("Hello");
        view->setSelectedRange(TextRange{view->text().length(), 0});
        QList<QUrl> files;
        for (const char* name : {"one.png", "two.png"}) {
            const QString path = QString::fromStdString((root / name).string());
            QImage(4, 4, QImage::Format_ARGB32).save(path);
            files.append(QUrl::fromLocalFile(path));
        }
        QMimeData data;
        data.setUrls(files);
        ASSERT_TRUE(view->pasteImage(data));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !imported.empty(); }, 5000));
        ASSERT_EQ(imported.size(), 1u) << "the second file waits for the first";
        if (c.typeMeanwhile) view->insertText(QStringLiteral("!"));
        auto first = std::move(pending);
        first(std::make_pair(QStringLiteral("images/1.png"), QStringLiteral("one")));
        ASSERT_EQ(imported.size(), c.imports);
        if (c.imports == 2) {
            EXPECT_EQ(imported[1], files[1]);
            pending(std::make_pair(QStringLiteral("images/2.png"), QStringLiteral("two")));
        }
        EXPECT_EQ(view->markdown(), c.expected);
    }
}

}  // namespace
}  // namespace tessaril::test
