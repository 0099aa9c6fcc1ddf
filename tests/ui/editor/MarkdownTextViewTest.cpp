// The text view driven by real key events: the block rules of each key, the history, input methods, the
// clipboard, the block boundary caret, drops, source edits and hostile notes.

#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextLayout>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;
using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;

// ---- key scripts

struct KeyScript {
    const char* name;
    QString start;
    QString caretAfter;  // the caret goes after the first occurrence of this text (empty: at 0)
    QString keys;
    QString expected;
    QString undoName;  // the name of the last step, in the Simplified Chinese interface
};

void PrintTo(const KeyScript& row, std::ostream* out) { *out << row.name; }

class KeyScriptTest : public EditorTest, public ::testing::WithParamInterface<KeyScript> {};

TEST_P(KeyScriptTest, GivesTheExactMarkdownAndUndoesToTheStartBytes) {
    const KeyScript& row = GetParam();
    auto& view = open(row.start);
    ASSERT_EQ(view.markdown(), row.start) << "an untouched note writes back its bytes";
    const qsizetype anchor = row.caretAfter.isEmpty() ? 0 : view.text().string().indexOf(row.caretAfter);
    ASSERT_GE(anchor, 0) << row.name;
    view.setSelectedRange(TextRange{row.caretAfter.isEmpty() ? 0 : anchor + row.caretAfter.size(), 0});
    keys(row.keys);
    EXPECT_EQ(view.markdown(), row.expected) << row.name;
    EXPECT_EQ(view.documentUndoManager()->undoText(), row.undoName) << row.name;
    undoAll();
    EXPECT_EQ(view.markdown(), row.start) << row.name << ": undo";
    redoAll();
    EXPECT_EQ(view.markdown(), row.expected) << row.name << ": redo";
    // What was written reads back as the same bytes.
    ui::editor::MarkdownNativeTextView reread;
    reread.loadMarkdown(row.expected);
    EXPECT_EQ(reread.markdown(), row.expected) << row.name << ": read back";
    EXPECT_EQ(beeps, 0);
}

const QString kTyping = QStringLiteral("键入");

INSTANTIATE_TEST_SUITE_P(
    Rows, KeyScriptTest,
    ::testing::Values(
        KeyScript{"ordered", "1. one", "o", "{End}{Return}two", "1. one\n2. two", kTyping},
        KeyScript{"ordered leaves", "1. one", "one", "{Return}{Return}", "1. one\n", kTyping},
        KeyScript{"bullet", "- a", "a", "{Return}b", "- a\n- b", kTyping},
        KeyScript{"task", "- [ ] a", "a", "{Return}b", "- [ ] a\n- [ ] b", kTyping},
        KeyScript{"task indent", "- [ ] a", "a", "{Return}b{Tab}", "- [ ] a\n    - [ ] b", "编辑任务"},
        KeyScript{"task outdent", "- [ ] a\n    - [ ] b", "b", "{Backtab}", "- [ ] a\n- [ ] b", "编辑任务"},
        KeyScript{"empty task leaves the list", "- [ ] a", "a", "{Return}{Return}", "- [ ] a\n", "编辑任务"},
        KeyScript{"code", "~~~\ncode\n~~~", "code", "{Return}x", "```\ncode\nx\n```", kTyping},
        KeyScript{"code return", "~~~\ncode\n~~~", "co", "{Return}", "```\nco\nde\n```", "粘贴"},
        KeyScript{"code tab on a new last line", "~~~\ncode\n~~~", "code", "{Return}{Tab}x", "```\ncode\n    x\n```",
                  kTyping},
        KeyScript{"callout", "> [!NOTE]\n> body", "bo", "{End}{Return}more", "> [!NOTE]\n> body\n> more", kTyping},
        KeyScript{"quote", "> q", "q", "{Return}r", "> q\n> r", kTyping},
        KeyScript{"quote leaves on its empty line", "> q", "q", "{Return}{Return}x", "> q\nx", kTyping},
        KeyScript{"heading", "# T", "T", "{Return}x", "# T\nx", kTyping},
        KeyScript{"plain", "ab", "a", "x", "axb", kTyping},
        KeyScript{"shift return in a task adds a sibling", "- [ ] a", "a", "{ShiftReturn}b", "- [ ] a\n- [ ] b", kTyping},
        KeyScript{"tab in a bullet is a tab character", "- a", "a", "{Tab}b", "- a\tb", kTyping},
        KeyScript{"backspace after the marker of a task does nothing", "- [ ] a", "\u2610 ", "{BS}", "- [ ] a", QString()},
        KeyScript{"return in a task adds its sibling after its subtasks", "- [ ] a\n    - [ ] b", "a", "{Return}c",
                  "- [ ] a\n    - [ ] b\n- [ ] c", kTyping},
        KeyScript{"backspace in an empty task deletes it", "- [ ] \n- [ ] a", "\u2610 ", "{BS}", "- [ ] a", "编辑任务"},
        KeyScript{"bullet keeps its indent", "- a\n  - b", "b", "{Return}c", "- a\n  - b\n  - c", kTyping},
        KeyScript{"task tab refused in the first paragraph", "- [ ] a", "a", "{Tab}", "- [ ] a", QString()},
        KeyScript{"task tab refused under a smaller depth", "- [ ] a\n    - [ ] b", "b", "{Tab}", "- [ ] a\n    - [ ] b",
                  QString()},
        KeyScript{"task tab refused with a depth 2 subtask", "- [ ] a\n- [ ] b\n    - [ ] c\n        - [ ] d", "b", "{Tab}",
                  "- [ ] a\n- [ ] b\n    - [ ] c\n        - [ ] d", QString()},
        KeyScript{"task indent takes its subtree", "- [ ] a\n- [ ] b\n    - [ ] c", "b", "{Tab}",
                  "- [ ] a\n    - [ ] b\n        - [ ] c", "编辑任务"},
        KeyScript{"task outdent takes its subtree", "- [ ] a\n    - [ ] b\n        - [ ] c", "b", "{Backtab}",
                  "- [ ] a\n- [ ] b\n    - [ ] c", "编辑任务"},
        KeyScript{"task indent keeps the caret", "- [ ] a\n- [ ] bc\n    - [ ] d", "b", "{Tab}x",
                  "- [ ] a\n    - [ ] bxc\n        - [ ] d", kTyping}),
    [](const ::testing::TestParamInfo<KeyScript>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// ---- typing inside blocks and the keys the view keeps or passes on

TEST_F(EditorTest, TypingAndReturnKeysKeepTheBlocksTheyAreTypedIn) {
    namespace K = md::MarkdownAttributeKey;
    const QString table = QStringLiteral("| a | b |\n| --- | --- |\n| %1 | 2 |\n");
    const struct {
        const char* name;
        QString start;
        QString at;     // the caret goes before the first occurrence (empty: the whole text is selected)
        Qt::KeyboardModifiers modifiers;  // with Return; none: `typed` goes through the typing entry
        QString typed;
        QString expectedText;  // the view's text afterwards (without generated characters)
    } rows[] = {
        // Alt and Shift with Return is the ordinary Return: a new paragraph, also in a table cell.
        {"alt shift return", "ab\n", "b", Qt::AltModifier | Qt::ShiftModifier, {}, "a\nb"},
        {"alt return outside a table", "ab\n", "b", Qt::AltModifier, {}, "a\nb"},
        // Alt and Return in a cell is a line break inside it.
        {"alt return in a cell", table.arg("1"), "1", Qt::AltModifier, {}, QStringLiteral("\u2028") + "1"},
        // Lines pasted into a callout body stay in its paragraph.
        {"lines into a callout body", "> [!NOTE]\n> body\n", "body", Qt::NoModifier, "x\r\ny\nz",
         QStringLiteral("x\u2028y\u2028zbody")},
        // The whole callout selected is replaced by what is typed.
        {"over a whole callout", "> [!NOTE]\n> body", "", Qt::NoModifier, "z", "z"},
        // The placeholders of an empty code block and of an empty cell are replaced.
        {"empty code block", "```\n```\n", "\u200B", Qt::NoModifier, "x", "x"},
    };
    for (const auto& row : rows) {
        auto& view = open(row.start);
        const qsizetype at = row.at.isEmpty() ? 0 : view.text().string().indexOf(row.at);
        ASSERT_GE(at, 0) << row.name;
        view.setSelectedRange(row.at.isEmpty() ? TextRange{0, view.text().length()} : TextRange{at, 0});
        if (row.typed.isEmpty()) QTest::keyClick(&view, Qt::Key_Return, row.modifiers);
        else view.insertText(row.typed);
        EXPECT_TRUE(view.text().string().contains(row.expectedText))
            << row.name << ": " << view.text().string().toStdString() << " / " << view.markdown().toStdString();
    }
    // A cell whose text is the no-break space of an empty cell: the typed letter takes its place.
    auto& cell = open(table.arg(""));
    const qsizetype blank = cell.text().string().indexOf(QChar(0x00A0));
    ASSERT_GE(blank, 0) << cell.text().string().toStdString();
    cell.setSelectedRange(TextRange{blank, 0});
    cell.insertText(QStringLiteral("x"));
    EXPECT_EQ(cell.markdown(), table.arg("x"));
    // A letter typed after a formula takes none of the formula's token attributes.
    auto& formula = open(QStringLiteral("a $x^2$\n"));
    const qsizetype end = formula.text().string().indexOf(QChar(0xFFFC));
    ASSERT_GE(end, 0);
    formula.setSelectedRange(TextRange{end + 1, 0});
    formula.insertText(QStringLiteral("y"));
    EXPECT_FALSE(formula.text().attributesAt(end + 1).contains(K::inlineSource()));
    EXPECT_EQ(formula.markdown(), QStringLiteral("a $x^2$y\n"));
}

TEST_F(EditorTest, ControlBIAndUSetMarksThroughTheHandlerAndOtherChordsGoToTheTextView) {
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool composing;
        std::optional<md::MarkdownInlineMark> mark;
    } rows[] = {
        {Qt::Key_B, Qt::ControlModifier, false, md::MarkdownInlineMark::strong},
        {Qt::Key_I, Qt::ControlModifier, false, md::MarkdownInlineMark::emphasis},
        {Qt::Key_U, Qt::ControlModifier, false, md::MarkdownInlineMark::underline},
        {Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier, false, std::nullopt},
        {Qt::Key_B, Qt::ControlModifier | Qt::AltModifier, false, std::nullopt},
        {Qt::Key_B, Qt::ControlModifier, true, std::nullopt},
    };
    for (const auto& row : rows) {
        auto& view = open(QStringLiteral("word\n"));
        std::vector<md::MarkdownInlineMark> marks;
        view.inlineMarkHandler = [&](md::MarkdownInlineMark mark) { marks.push_back(mark); };
        view.setSelectedRange(TextRange{0, 4});
        if (row.composing) {
            view.setSelectedRange(TextRange{4, 0});
            QInputMethodEvent preedit(QStringLiteral("ni"), {});
            QApplication::sendEvent(&view, &preedit);
            ASSERT_TRUE(view.hasMarkedText());
        }
        QTest::keyClick(&view, row.key, row.modifiers);
        if (row.mark) {
            ASSERT_EQ(marks.size(), 1u);
            EXPECT_EQ(marks[0], *row.mark);
        } else {
            EXPECT_TRUE(marks.empty()) << int(row.key) << " " << int(row.modifiers);
        }
        view.inlineMarkHandler = nullptr;
    }
}

// ---- writing after edits: the view writes again only around each edit, with the bytes of a whole write

TEST_F(EditorTest, EveryEditIsWrittenAsAWholeWriteOfTheNoteWouldWriteIt) {
    const QString note = QStringLiteral(
        "# Title\n\nA paragraph with **bold**\nand a second line.\n\n- item\n    - nested\n1. one\n2. two\n"
        "- [ ] task\n> quote\n\n```\ncode\n```\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n\n> [!NOTE]\n> body\n\n"
        "---\nlast line\n");
    auto& view = open(note);
    ASSERT_EQ(view.markdown(), note);
    // Each step puts the caret after a text and types: new blocks, list rules, joins of lines and undo.
    const struct {
        const char* after;
        const char* keys;
    } steps[] = {{"bold", "{Return}x"}, {"second line.", "{BS}{BS}"}, {"nested", "{Return}{Tab}y"},
                 {"one", "{End}{Return}three"}, {"task", "{Return}{Return}"}, {"code", "{Return}z"},
                 {"quote", "{Return}q"}, {"body", "{End}{Return}more"}, {"last", "{Home}{BS}"},
                 {"Title", "{Return}{Return}---"}, {"item", "{Home}{BS}"}};
    for (const auto& step : steps) {
        const qsizetype at = view.text().string().indexOf(QString::fromUtf8(step.after));
        ASSERT_GE(at, 0) << step.after;
        view.setSelectedRange(TextRange{at + qsizetype(QString::fromUtf8(step.after).size()), 0});
        keys(QString::fromUtf8(step.keys));
        EXPECT_EQ(view.markdown(), md::MarkdownCodec::markdown(view.text(), view.noteConventions())) << step.after;
    }
    undoAll();
    EXPECT_EQ(view.markdown(), note);
    redoAll();
    EXPECT_EQ(view.markdown(), md::MarkdownCodec::markdown(view.text(), view.noteConventions()));
}

// ---- refusals: protected runs, callout titles and tables beep or do nothing and leave the bytes

struct Refusal {
    const char* name;
    QString start;
    qsizetype caret;          // a caret (or the selection start)
    qsizetype selected;       // selection length
    QString keys;
    QString expected;         // the Markdown afterwards
    int beeps;
};

void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

class RefusalTest : public EditorTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, KeepsTheBlocksIntact) {
    const Refusal& row = GetParam();
    auto& view = open(row.start);
    view.setSelectedRange(TextRange{row.caret, row.selected});
    keys(row.keys);
    EXPECT_EQ(view.markdown(), row.expected) << row.name;
    EXPECT_EQ(beeps, row.beeps) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusalTest,
    ::testing::Values(
        // "Intro\n\n" + the preserved block's label paragraph.
        Refusal{"typing inside preserved source", "Intro\n\n<div>x</div>", 9, 0, "z", "Intro\n\n<div>x</div>", 1},
        Refusal{"typing just before preserved source", "Intro\n\n<div>x</div>", 7, 0, "z", "Intro\n\n<div>x</div>", 1},
        // "a[1] b": the token is "[1]" at 1..4.
        // A selection reaching into a token, or a key next to one, takes the whole token.
        Refusal{"half a token", "a[^1] b\n\n[^1]: n", 2, 2, "{BS}", "a b\n\n[^1]: n", 0},
        Refusal{"backspace after a token", "a[^1] b\n\n[^1]: n", 4, 0, "{BS}", "a b\n\n[^1]: n", 0},
        Refusal{"delete before a token", "a[^1] b\n\n[^1]: n", 1, 0, "{Del}", "a b\n\n[^1]: n", 0},
        Refusal{"selection ending in a token", "xa[^1] b\n\n[^1]: n", 1, 2, "{BS}", "x b\n\n[^1]: n", 0},
        Refusal{"whole token", "a[^1] b\n\n[^1]: n", 1, 3, "{BS}", "a b\n\n[^1]: n", 0},
        // A selection from running text into a kept block's label takes the whole block.
        Refusal{"selection ending in a kept block", "Intro\n\n<div>x</div>\n\nEnd", 3, 6, "{BS}", "Int\nEnd", 0},
        Refusal{"typing before a token", "a[^1] b\n\n[^1]: n", 1, 0, "z", "az[^1] b\n\n[^1]: n", 0},
        // "NOTE\u2028body": the title line takes no typing.
        Refusal{"callout title", "> [!NOTE]\n> body", 2, 0, "z", "> [!NOTE]\n> body", 0},
        Refusal{"cut across cells", "| a | b |\n| --- | --- |\n| c | d |\n", 0, 4, "{BS}",
                "| a | b |\n| --- | --- |\n| c | d |\n", 1},
        Refusal{"line break in a cell", "| a | b |\n| --- | --- |\n| c | d |\n", 1, 0, "{Return}",
                "| a | b |\n| --- | --- |\n| c | d |\n", 0}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// ---- history

// A note its tab keeps is folded to no width with its pane: its text stays laid out at the width it had.
TEST_F(EditorTest, FoldingAKeptNoteToNoWidthKeepsItsLayout) {
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "kept by its tab" : "not kept");
        auto& view = open(QStringLiteral("A paragraph long enough to wrap over a few lines in a narrow view."), {300, 400});
        view.preservesLayoutWhenCollapsed = kept;
        const qreal laidOut = view.document()->textWidth();
        ASSERT_GT(laidOut, 100);
        view.resize(0, 400);
        QApplication::processEvents();
        if (kept) EXPECT_EQ(view.document()->textWidth(), laidOut);
        else EXPECT_LT(view.document()->textWidth(), laidOut);
        view.resize(300, 400);
        QApplication::processEvents();
        EXPECT_EQ(view.document()->textWidth(), laidOut) << "unfolded, it is laid out at its width again";
    }
}

// A switch between light and dark colours the same, unchanged code again in the new appearance's colours.
TEST_F(EditorTest, AnAppearanceSwitchColoursUnchangedCodeAgain) {
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
    auto& view = open(QStringLiteral("Text\n\n```cpp\nint main() { return 0; }\n```\n"));
    const QString written = view.markdown();
    const auto codeColours = [&view] {
        const qsizetype code = view.text().string().indexOf(QStringLiteral("return"));
        EXPECT_GE(code, 0);
        std::vector<QString> colours;
        for (const auto& range : view.document()->findBlock(int(code)).layout()->formats())
            colours.push_back(range.format.foreground().color().name());
        return colours;
    };
    // The first pass, as the editor asks for it once a note is loaded.
    view.scheduleCodeHighlighting();
    view.flushCodeHighlighting();
    const auto light = codeColours();
    ASSERT_FALSE(light.empty());
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    QApplication::processEvents();
    view.flushCodeHighlighting();
    const auto dark = codeColours();
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
    EXPECT_FALSE(dark.empty());
    EXPECT_NE(dark, light);
    EXPECT_EQ(view.markdown(), written) << "the colours are not the note's";
}

TEST_F(EditorTest, UndoRestoresTextSelectionTypingAttributesAndTheBoundaryCaretInOneStep) {
    auto& view = open("A\n~~~\nc\n~~~\nB");
    // "A\nc\nB": the code block is "c\n" at 2.
    view.setSelectedRange(TextRange{4, 0});
    keys("{Left}");
    ASSERT_TRUE(view.blockBoundaryCaret());
    const auto caret = *view.blockBoundaryCaret();
    EXPECT_EQ(caret.side, Side::after);
    const auto selection = view.selectedRange();
    const auto typing = view.typingAttributes();
    const int steps = view.documentUndoManager()->count();
    keys("{BS}");  // the block becomes an empty paragraph
    EXPECT_EQ(view.markdown(), "A\n\nB");
    EXPECT_EQ(view.documentUndoManager()->count(), steps + 1);
    EXPECT_EQ(view.documentUndoManager()->undoText(), "删除");
    view.documentUndoManager()->undo();
    EXPECT_EQ(view.markdown(), "A\n~~~\nc\n~~~\nB");
    EXPECT_EQ(view.selectedRange(), selection);
    EXPECT_EQ(view.typingAttributes(), typing);
    ASSERT_TRUE(view.blockBoundaryCaret());
    EXPECT_EQ(*view.blockBoundaryCaret(), caret);
    view.documentUndoManager()->redo();
    EXPECT_EQ(view.markdown(), "A\n\nB");
    EXPECT_FALSE(view.blockBoundaryCaret());
}

TEST_F(EditorTest, StepNamesFollowTheInterfaceLanguage) {
    const std::vector<std::pair<std::string, QString>> rows{{"zh-Hans-CN", "编辑任务"}, {"en", "Edit Task"}};
    for (const auto& [language, name] : rows) {
        setLanguage(language);
        auto& view = open("- [ ] a\n- [ ] b");
        view.setSelectedRange(TextRange{view.text().length(), 0});
        keys("{Tab}");
        EXPECT_EQ(view.documentUndoManager()->undoText(), name) << language;
    }
}

TEST_F(EditorTest, ANoOpCommandLeavesNoStepAndTypingBeforeACommandIsItsOwnStep) {
    auto& view = open("- [ ] a");
    view.setSelectedRange(TextRange{view.text().length(), 0});
    view.performUndoableChange("nothing", [] {});
    EXPECT_EQ(view.documentUndoManager()->count(), 0);
    view.performUndoableChange("same text", [&] { view.replaceCharacters(TextRange{2, 1}, view.text().substring(TextRange{2, 1})); });
    EXPECT_EQ(view.documentUndoManager()->count(), 0);
    keys("bc");
    keys("{Backtab}");  // a depth-0 task cannot be outdented: nothing, no step
    EXPECT_EQ(view.documentUndoManager()->count(), 1);
    view.performUndoableChange("mark", [&] {
        view.addAttribute(md::MarkdownAttributeKey::taskChecked(), true, view.text().paragraphRange(0));
    });
    EXPECT_EQ(view.markdown(), "- [x] abc");
    EXPECT_EQ(view.documentUndoManager()->count(), 2);
    view.documentUndoManager()->undo();
    EXPECT_EQ(view.markdown(), "- [ ] abc");
    view.documentUndoManager()->undo();
    EXPECT_EQ(view.markdown(), "- [ ] a");
}

// ---- input methods

TEST_F(EditorTest, APreeditWritesNothingAndTheCommitWritesOnce) {
    auto& view = open("中文");
    view.setSelectedRange(TextRange{2, 0});
    int writes = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&view, &ui::editor::MarkdownNativeTextView::markdownEdited, &listener, [&] { ++writes; });
    QInputMethodEvent preedit("ni", {});
    QApplication::sendEvent(&view, &preedit);
    EXPECT_TRUE(view.hasMarkedText());
    QInputMethodEvent longer("nihao", {});
    QApplication::sendEvent(&view, &longer);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(view.markdown(), "中文");
    QInputMethodEvent commit;
    commit.setCommitString("你好");
    QApplication::sendEvent(&view, &commit);
    EXPECT_FALSE(view.hasMarkedText());
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(view.markdown(), "中文你好");
}

// A composition step that only clears the marked text is still a step: at a block's caret it opens the
// paragraph the composed text will go into, and it puts the task bar away as typing does.
TEST_F(EditorTest, ACompositionStepThatClearsThePreeditOpensTheBoundaryParagraph) {
    auto& view = open("A\n~~~\nc\n~~~\nB");
    view.setSelectedRange(TextRange{4, 0});
    keys("{Left}");
    ASSERT_TRUE(view.blockBoundaryCaret());
    view.taskActionsSuppressedForKeyboard = false;
    QInputMethodEvent cleared;
    QApplication::sendEvent(&view, &cleared);
    EXPECT_FALSE(view.blockBoundaryCaret());
    EXPECT_TRUE(view.taskActionsSuppressedForKeyboard);
    EXPECT_FALSE(view.hasMarkedText());
    EXPECT_EQ(view.markdown(), "A\n~~~\nc\n~~~\n\nB");
}

// An edit is handed to the host before the context and speech handlers run, so that they see the note as
// written, for typing and for a command alike.
TEST_F(EditorTest, AnEditReachesTheHostBeforeTheContextAndSpeechHandlers) {
    auto& view = open("- [ ] a");
    view.setSelectedRange(TextRange{view.text().length(), 0});
    int writes = 0, lastContext = -1;
    std::vector<int> speech;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&view, &ui::editor::MarkdownNativeTextView::markdownEdited, &listener, [&] { ++writes; });
    view.editingContextChangeHandler = [&] { lastContext = writes; };
    view.speechDocumentChangeHandler = [&](ui::editor::MarkdownNativeTextView*) { speech.push_back(writes); };
    keys("b");
    EXPECT_EQ(lastContext, 1);
    view.performUndoableChange("mark", [&] {
        view.addAttribute(md::MarkdownAttributeKey::taskChecked(), true, view.text().paragraphRange(0));
    });
    EXPECT_EQ(lastContext, 2);
    view.editingContextChangeHandler = nullptr;
    view.speechDocumentChangeHandler = nullptr;
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(speech, (std::vector<int>{1, 2}));
}

// Taking the view out of its window and showing it again tells the host each time, also while the focus is
// elsewhere, so that its toolbar follows; the editing table comes back a turn after the focus does.
TEST_F(EditorTest, LeavingTheWindowAndComingBackTellsTheHost) {
    auto& view = open("Text\n\n| a | b |\n| --- | --- |\n| c | d |\n");
    view.hasInteractedWithTables = true;
    view.setSelectedRange(TextRange{view.text().string().indexOf(u'c'), 0});
    auto* other = new QLineEdit(host.get());
    other->show();
    other->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    ASSERT_FALSE(view.hasFocus());
    int contexts = 0;
    view.editingContextChangeHandler = [&] { ++contexts; };
    struct Step {
        const char* name;
        void (QWidget::*change)();
    };
    for (const Step& step : {Step{"taken out", &QWidget::hide}, Step{"shown again", &QWidget::show}}) {
        SCOPED_TRACE(step.name);
        const int before = contexts;
        (view.*step.change)();
        QApplication::processEvents();
        EXPECT_EQ(contexts, before + 1);
        EXPECT_FALSE(view.editingTableID);
        EXPECT_EQ(view.taskActionBar(), nullptr);
    }
    view.setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_TRUE(view.editingTableID);
    view.editingContextChangeHandler = nullptr;
}

// A block boundary caret stays only for a selection of nothing at its own place: after the block that is the
// block's end, before it the block's start; any other selection takes it away.
TEST_F(EditorTest, ABoundaryCaretStaysOnlyForTheEmptySelectionAtItsPlace) {
    using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
    struct Row {
        const char* name;
        Side side;
        qsizetype fromCaret;  // the selection's location, from the caret's position
        qsizetype length;
        bool kept;
    };
    const Row rows[] = {
        {"after: at its end", Side::after, 0, 0, true},     {"after: one before", Side::after, -1, 0, false},
        {"after: one on", Side::after, 1, 0, false},        {"after: a character there", Side::after, 0, 1, false},
        {"before: at its start", Side::before, 0, 0, true}, {"before: one on", Side::before, 1, 0, false},
        {"before: the block's first character", Side::before, 0, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open("Some text\n~~~\ncode\n~~~\nAfter");
        const auto blocks = view.boundaryBlocks();
        const auto code = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.kind == "code"; });
        ASSERT_NE(code, blocks.end());
        view.setBlockBoundaryCaret(*code, row.side, false);
        ASSERT_TRUE(view.blockBoundaryCaret());
        const qsizetype position = view.blockBoundaryCaret()->position();
        view.setSelectedRange(TextRange{position + row.fromCaret, row.length});
        EXPECT_EQ(view.blockBoundaryCaret().has_value(), row.kept);
    }
}

// Focus entering the view tells the host at once, also when the selection stays where it was (Tab from another
// field, a click at the caret's place), so that its toolbar follows; the editing table follows one turn later.
TEST_F(EditorTest, FocusEnteringTheViewTellsTheHostAndTheTableFollowsATurnLater) {
    struct Row {
        const char* name;
        QString caretBefore;  // the caret is put before the first occurrence
        bool inTable;
    };
    const Row rows[] = {{"in a cell", "c", true}, {"in a paragraph", "Text", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open("Text\n\n| a | b |\n| --- | --- |\n| c | d |\n");
        view.hasInteractedWithTables = true;
        view.setSelectedRange(TextRange{view.text().string().indexOf(row.caretBefore), 0});
        auto* other = new QLineEdit(host.get());
        other->show();
        other->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        ASSERT_FALSE(view.hasFocus());
        ASSERT_FALSE(view.editingTableID);
        int contexts = 0;
        std::optional<QString> tableWhenTold;
        view.editingContextChangeHandler = [&] {
            ++contexts;
            tableWhenTold = view.editingTableID;
        };
        const TextRange selection = view.selectedRange();
        view.setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(view.hasFocus());
        EXPECT_EQ(view.selectedRange(), selection);
        EXPECT_EQ(contexts, 1) << "the host hears of the focus at once";
        EXPECT_FALSE(tableWhenTold);
        EXPECT_FALSE(view.editingTableID) << "the table waits one turn";
        QApplication::processEvents();
        EXPECT_EQ(view.editingTableID.has_value(), row.inTable);
        view.editingContextChangeHandler = nullptr;
    }
}

// Blank lines taller than the gap make the gap alone; typing in either paragraph keeps it so, however many
// blank lines lie between them.
TEST_F(EditorTest, TypingKeepsTheGapOfManyBlankLinesAsTheNoteWasOpened) {
    for (const int blanks : {1, 3, 6}) {
        SCOPED_TRACE(blanks);
        auto& view = open("a" + QString(blanks + 1, u'\n') + "# Head");
        auto styleAt = [&](qsizetype at) {
            return view.text().attribute(md::DisplayKey::paragraphStyle, at).value<md::MarkdownParagraphStyle>();
        };
        const qsizetype head = view.text().string().indexOf(QStringLiteral("Head"));
        const double before = styleAt(head).paragraphSpacingBefore;
        const double after = styleAt(0).paragraphSpacing;
        view.setSelectedRange(TextRange{view.text().string().indexOf(QStringLiteral("Head")) + 4, 0});
        keys("x");
        EXPECT_DOUBLE_EQ(styleAt(head).paragraphSpacingBefore, before);
        view.setSelectedRange(TextRange{1, 0});
        keys("y");
        EXPECT_DOUBLE_EQ(styleAt(0).paragraphSpacing, after);
        EXPECT_DOUBLE_EQ(styleAt(head + 1).paragraphSpacingBefore, before);
    }
}

// A Chinese paragraph sits right above the Chinese block after it that opens with two ideographic spaces, as
// the note is opened and after typing in either; a quote or a heading keeps the gap that the spacing gives it.
TEST_F(EditorTest, AnIndentedChineseBlockStaysJoinedToTheParagraphAboveWhileTyping) {
    const struct {
        const char* markdown;
        const char* typedAt;  // the text the caret is put after
    } rows[] = {
        {"这是第一段中文内容，我们写了很多汉字。\n> \u3000\u3000第二段也是中文，继续写一些内容。", "第一段"},
        {"这是第一段中文内容，我们写了很多汉字。\n> \u3000\u3000第二段也是中文，继续写一些内容。", "继续"},
        {"这是第一段中文内容，我们写了很多汉字。\n## \u3000\u3000第二段也是中文，继续写一些内容。", "第一段"},
        {"这是第一段中文内容，我们写了很多汉字。\n## \u3000\u3000第二段也是中文，继续写一些内容。", "继续"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.markdown);
        SCOPED_TRACE(row.typedAt);
        auto& view = open(QString::fromUtf8(row.markdown));
        auto spacingAfterFirst = [&] {
            return view.text().attribute(md::DisplayKey::paragraphStyle, 0).value<md::MarkdownParagraphStyle>().paragraphSpacing;
        };
        ASSERT_TRUE(view.text().string().contains(QStringLiteral("\u3000\u3000")));
        EXPECT_DOUBLE_EQ(spacingAfterFirst(), 0) << "as opened";
        const QString after = QString::fromUtf8(row.typedAt);
        view.setSelectedRange(TextRange{view.text().string().indexOf(after) + after.size(), 0});
        QInputMethodEvent commit;  // as a Chinese input method types
        commit.setCommitString(QStringLiteral("字"));
        QApplication::sendEvent(&view, &commit);
        ASSERT_TRUE(view.text().string().contains(after + QStringLiteral("字")));
        EXPECT_DOUBLE_EQ(spacingAfterFirst(), 0) << "after typing";
        if (&row == &rows[0]) {
            const char* source = std::getenv("TESSARIL_SOURCE_DIR");
            const auto directory = std::filesystem::path(source ? source : ".") / "test-artifacts" / "text-view";
            std::filesystem::create_directories(directory);
            host->grab().save(QString::fromStdString((directory / "note-chinese-indented-quote-light-zh.png").string()));
        }
        // Once the first paragraph is English, the gap comes back.
        view.setSelectedRange(TextRange{0, view.text().string().indexOf(u'\n')});
        keys(QStringLiteral("These are the release notes of the desktop app"));
        ASSERT_TRUE(view.text().string().startsWith(QStringLiteral("These are the release notes of the desktop app\n")));
        EXPECT_GT(spacingAfterFirst(), 0) << "mainly English";
    }
}

// ---- clipboard

TEST_F(EditorTest, CopyOffersThreeTypesAndPastingIntoAnotherViewGivesTheSameMarkdown) {
    auto& source = open("**bold one** and\n\n**bold two**");
    source.setSelectedRange(TextRange{0, source.text().length()});
    keys("");
    QTest::keyClick(&source, Qt::Key_C, Qt::ControlModifier);
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->hasText());
    EXPECT_TRUE(data->hasHtml());
    EXPECT_TRUE(data->hasFormat("application/x-tessaril-markdown"));
    const QString copied = QString::fromUtf8(data->data("application/x-tessaril-markdown"));
    EXPECT_EQ(copied, "**bold one** and\n\n**bold two**");
    auto& target = open("");
    QTest::keyClick(&target, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(target.markdown(), copied);
    EXPECT_EQ(target.documentUndoManager()->undoText(), "粘贴");
}

TEST_F(EditorTest, PastingIntoATableCellKeepsTheRowAndFileURLsBeep) {
    auto& view = open("| a | b |\n| --- | --- |\n| c | d |\n");
    // The caret at the end of the cell "c".
    const qsizetype cell = view.text().string().indexOf(u'c');
    view.setSelectedRange(TextRange{cell + 1, 0});
    auto* lines = new QMimeData;
    lines->setText("x\ny");
    QApplication::clipboard()->setMimeData(lines);
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(view.markdown(), "| a | b |\n| --- | --- |\n| cx y | d |\n");
    const QString before = view.markdown();
    auto* files = new QMimeData;
    files->setUrls({QUrl::fromLocalFile((root / "photo.jpg").c_str())});
    QApplication::clipboard()->setMimeData(files);
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(view.markdown(), before);
}

TEST_F(EditorTest, ACodeBlockCopyButtonCopiesTheCodeAndAnUnknownKeyLeavesTheClipboard) {
    // A block in the middle loses its closing line feed; a block that ends the note keeps the note's last one.
    const struct {
        const char* what;
        QString markdown;
        int index;
        QString copied;
    } cases[] = {
        {"middle block", "A\n\n```\none\ntwo\n```\n\n```\nthree\n```\n", 0, "one\ntwo"},
        {"last block", "A\n\n```\none\ntwo\n```\n\n```\nthree\n```\n", 1, "three\n"},
        {"only block", "```swift\nlet x = 1\n```\n", 0, "let x = 1\n"},
    };
    for (const auto& row : cases) {
        auto& view = open(row.markdown);
        const auto blocks = tessaril::markdown::MarkdownCodeBlocks::blocks(view.text());
        ASSERT_GT(static_cast<int>(blocks.size()), row.index) << row.what;
        const auto& block = blocks[row.index];
        QApplication::clipboard()->clear();
        view.copyCodeBlock(block.id ? *block.id : QString::number(block.range.location));
        EXPECT_EQ(QApplication::clipboard()->text(), row.copied) << row.what;
        const QMimeData* data = QApplication::clipboard()->mimeData();
        ASSERT_NE(data, nullptr) << row.what;
        EXPECT_FALSE(data->hasHtml()) << row.what;
        EXPECT_FALSE(data->hasFormat("application/x-tessaril-markdown")) << row.what;
    }
    auto& view = open("```\ncode\n```\n");
    auto* kept = new QMimeData;
    kept->setText("kept");
    QApplication::clipboard()->setMimeData(kept);
    view.copyCodeBlock(QStringLiteral("no such block"));
    EXPECT_EQ(QApplication::clipboard()->text(), "kept");
}

// ---- block boundary caret

TEST_F(EditorTest, LeftStepsOntoTheCodeBlocksCaretsAndTypingBeforeItOpensAParagraph) {
    auto& view = open("A\n~~~\nc\n~~~\nB");
    view.setSelectedRange(TextRange{4, 0});
    keys("{Left}");
    ASSERT_TRUE(view.blockBoundaryCaret());
    EXPECT_EQ(view.blockBoundaryCaret()->side, Side::after);
    EXPECT_EQ(view.blockBoundaryCaret()->range, (TextRange{2, 2}));
    keys("{Left}");
    ASSERT_TRUE(view.blockBoundaryCaret());
    EXPECT_EQ(view.blockBoundaryCaret()->side, Side::before);
    keys("{Left}");
    EXPECT_FALSE(view.blockBoundaryCaret());
    EXPECT_EQ(view.selectedRange(), (TextRange{1, 0}));
    keys("{Right}");
    ASSERT_TRUE(view.blockBoundaryCaret());
    EXPECT_EQ(view.blockBoundaryCaret()->side, Side::before);
    keys("x");
    EXPECT_EQ(view.markdown(), "A\nx\n~~~\nc\n~~~\nB");
    view.documentUndoManager()->undo();
    EXPECT_EQ(view.documentUndoManager()->undoText(), "插入区块");
    view.documentUndoManager()->undo();
    EXPECT_EQ(view.markdown(), "A\n~~~\nc\n~~~\nB");
    ASSERT_TRUE(view.blockBoundaryCaret());
    EXPECT_EQ(view.blockBoundaryCaret()->side, Side::before);
}

// Delete at a block's caret steps over the block: from before it to after it, from after it past its end.
TEST_F(EditorTest, DeleteAtABlocksCaretStepsOverTheBlock) {
    const struct {
        const char* name;
        const char* steps;         // from the start of "B"
        std::optional<Side> side;  // the caret left, or none
        qsizetype selection;       // the insertion point when no caret is left
    } rows[] = {
        {"delete before", "{Left}{Left}{Del}", Side::after, -1},
        {"delete after", "{Left}{Del}", std::nullopt, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open("A\n~~~\nc\n~~~\nB");
        view.setSelectedRange(TextRange{4, 0});
        keys(row.steps);
        EXPECT_EQ(view.markdown(), "A\n~~~\nc\n~~~\nB");
        if (row.side) {
            ASSERT_TRUE(view.blockBoundaryCaret());
            EXPECT_EQ(view.blockBoundaryCaret()->side, *row.side);
            EXPECT_EQ(view.blockBoundaryCaret()->range, (TextRange{2, 2}));
        } else {
            EXPECT_FALSE(view.blockBoundaryCaret());
            EXPECT_EQ(view.selectedRange(), (TextRange{row.selection, 0}));
        }
    }
}

// Down from the last line of a paragraph over a picture puts the caret on the side of the picture the insertion
// point is on (after it right of the picture's middle, before it otherwise); from an earlier line of the
// paragraph Down moves as usual.
TEST_F(EditorTest, DownFromAParagraphsLastLineOverAPictureTakesTheSideOfTheInsertionPoint) {
    QImage picture(300, 60, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    ASSERT_TRUE(picture.save(QString::fromStdString((root / "pic.png").string())));
    QString paragraph;
    for (int i = 0; i < 24; ++i) paragraph += QStringLiteral("words wrap ");
    paragraph += QStringLiteral("and the last line reaches past the middle of the picture");
    enum class At { lastLineEnd, lastLineStart, firstLine };
    const struct {
        const char* name;
        At at;
        std::optional<Side> side;
    } rows[] = {
        {"end of the last line", At::lastLineEnd, Side::after},
        {"start of the last line", At::lastLineStart, Side::before},
        {"first line", At::firstLine, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        host = std::make_unique<QWidget>();
        host->resize(720, 520);
        view = new ui::editor::MarkdownNativeTextView(host.get());
        view->setGeometry(host->rect());
        view->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string())));
        view->loadMarkdown(paragraph + QStringLiteral("\n![pic](pic.png)\nafter"));
        host->show();
        view->setFocus();
        QApplication::processEvents();
        const auto blocks = view->boundaryBlocks();
        const auto image = std::find_if(blocks.begin(), blocks.end(), [](const auto& block) { return block.kind == "image"; });
        ASSERT_NE(image, blocks.end()) << ::testing::PrintToString(view->text().string());
        // The paragraph wraps to several lines, the picture right under it.
        ASSERT_EQ(view->text().paragraphRange(0).end(), image->range.location)
            << ::testing::PrintToString(view->text().string());
        const QTextBlock first = view->document()->findBlock(0);
        ASSERT_GE(first.layout()->lineCount(), 2);
        const QTextLine lastLine = first.layout()->lineAt(first.layout()->lineCount() - 1);
        const qsizetype caret = row.at == At::firstLine     ? 2
                                : row.at == At::lastLineStart ? first.position() + lastLine.textStart()
                                                              : image->range.location - 1;
        view->setSelectedRange(TextRange{caret, 0});
        const QRect before = view->cursorRect();
        if (row.side) ASSERT_EQ(image->rect.center().x() < before.left(), *row.side == Side::after);
        keys("{Down}");
        if (row.side) {
            ASSERT_TRUE(view->blockBoundaryCaret());
            EXPECT_EQ(view->blockBoundaryCaret()->side, *row.side);
            EXPECT_EQ(view->blockBoundaryCaret()->range, image->range);
        } else {
            EXPECT_FALSE(view->blockBoundaryCaret());
            EXPECT_GT(view->cursorRect().top(), before.top());
            EXPECT_LT(view->selectedRange().location, image->range.location);
        }
    }
}

// Backspace at the caret in front of a block takes one blank plain paragraph away in front of it and keeps the
// caret there; a blank heading or list item in front stays, and nothing changes. The key is taken either way.
TEST_F(EditorTest, BackspaceBeforeABlockTakesOnlyABlankPlainParagraphAway) {
    const struct {
        const char* name;
        QString note;
        QString make;     // keys from the start of "B" that leave the caret in front of the block
        QString removes;  // the note once Backspace has gone (empty: unchanged)
    } rows[] = {
        // Return at the caret in front opens a blank paragraph and keeps the caret in front, one line lower.
        {"blank paragraph", "A\n~~~\nc\n~~~\nB", "{Left}{Left}{Return}", "A\n~~~\nc\n~~~\nB"},
        // A heading whose text is deleted stays a heading: an empty one.
        {"blank heading", "# T\n~~~\nc\n~~~\nB", "{Left}{Left}{Left}{BS}{Right}", QString()},
        // Return in a list item opens an empty item under it.
        {"blank list item", "- a\n~~~\nc\n~~~\nB", "{Left}{Left}{Left}{Return}{Right}", QString()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open(row.note);
        view.setSelectedRange(TextRange{view.text().string().lastIndexOf(u'B'), 0});
        keys(row.make);
        ASSERT_TRUE(view.blockBoundaryCaret());
        ASSERT_EQ(view.blockBoundaryCaret()->side, Side::before);
        const qsizetype location = view.blockBoundaryCaret()->range.location;
        ASSERT_TRUE(view.text().paragraphRange(location - 1).length >= 1);
        const QString text = view.text().string();
        const QString markdown = view.markdown();
        const QString undoName = view.documentUndoManager()->undoText();
        beeps = 0;
        keys("{BS}");
        ASSERT_TRUE(view.blockBoundaryCaret());
        EXPECT_EQ(view.blockBoundaryCaret()->side, Side::before);
        EXPECT_EQ(beeps, 0);
        if (row.removes.isEmpty()) {
            EXPECT_EQ(view.text().string(), text);
            EXPECT_EQ(view.markdown(), markdown);
            EXPECT_EQ(view.blockBoundaryCaret()->range.location, location);
            EXPECT_EQ(view.documentUndoManager()->undoText(), undoName);
        } else {
            EXPECT_EQ(view.markdown(), row.removes);
            EXPECT_EQ(view.text().string().size(), text.size() - 1);
            EXPECT_EQ(view.blockBoundaryCaret()->range.location, location - 1);
            EXPECT_EQ(view.documentUndoManager()->undoText(), QStringLiteral("删除"));
            view.documentUndoManager()->undo();
            EXPECT_EQ(view.markdown(), markdown);
        }
    }
}

// Backspace in a code block of nothing but spaces and line feeds turns the whole block into one empty paragraph
// holding the insertion point; one undo brings the block and the insertion point back.
TEST_F(EditorTest, BackspaceInABlankCodeBlockReplacesItByAnEmptyParagraph) {
    auto& view = open("A\n\n```\n  \n \n```\n\nB");
    const auto blocks = md::MarkdownCodeBlocks::blocks(view.text());
    ASSERT_EQ(blocks.size(), 1u);
    const TextRange block = blocks.front().range;
    const QString before = view.markdown();
    const QString text = view.text().string();
    const TextRange inside{block.location + 2, 0};
    view.setSelectedRange(inside);
    keys("{BS}");
    EXPECT_TRUE(md::MarkdownCodeBlocks::blocks(view.text()).empty());
    EXPECT_EQ(view.text().string(), text.left(block.location) + u'\n' + text.mid(block.end()));
    EXPECT_EQ(view.selectedRange(), (TextRange{block.location, 0}));
    EXPECT_EQ(view.typingAttributes(), md::MarkdownTheme::defaultTypingAttributes());
    EXPECT_EQ(view.documentUndoManager()->undoText(), QStringLiteral("删除"));
    view.documentUndoManager()->undo();
    EXPECT_EQ(view.markdown(), before);
    EXPECT_EQ(view.selectedRange(), inside);
    EXPECT_FALSE(view.documentUndoManager()->canUndo());
}

// Return at the caret after a code block that ends the note without a line feed adds two: the first (the seam)
// carries the block's own attributes without its token and source keys, the second the default ones, and the
// insertion point sits between them. Backspace there takes both away and leaves the caret after the block.
TEST_F(EditorTest, ReturnAfterABlockEndingTheNoteAddsTheSeamLineFeedAndBackspaceTakesItBack) {
    namespace Key = md::MarkdownAttributeKey;
    auto& view = open("A\n~~~\nc\n~~~");
    const QString markdown = view.markdown();
    const qsizetype length = view.text().length();
    ASSERT_NE(view.text().string().back(), u'\n');
    view.setSelectedRange(TextRange{length, 0});
    keys("{Left}");
    ASSERT_TRUE(view.blockBoundaryCaret());
    ASSERT_EQ(view.blockBoundaryCaret()->side, Side::after);
    const TextRange block = view.blockBoundaryCaret()->range;
    ASSERT_EQ(block.end(), length);
    const md::Attributes last = view.text().attributesAt(length - 1);
    keys("{Return}");
    EXPECT_FALSE(view.blockBoundaryCaret());
    ASSERT_EQ(view.text().length(), length + 2);
    EXPECT_EQ(view.text().string().mid(length), QStringLiteral("\n\n"));
    EXPECT_EQ(view.selectedRange(), (TextRange{length + 1, 0}));
    const md::Attributes seam = view.text().attributesAt(length);
    EXPECT_TRUE(seam.value(Key::blockBoundarySeam()).toBool());
    for (const QString& key : {md::DisplayKey::attachment, Key::inlineSource(), Key::inlineTokenID(), Key::sourceSlice(),
                               Key::terminalEditingParagraph()})
        EXPECT_FALSE(seam.contains(key)) << key.toStdString();
    EXPECT_EQ(seam.value(Key::blockKind()), last.value(Key::blockKind()));
    EXPECT_FALSE(view.text().attributesAt(length + 1).value(Key::blockBoundarySeam()).toBool());
    EXPECT_EQ(view.documentUndoManager()->undoText(), QStringLiteral("插入区块"));
    keys("{BS}");
    EXPECT_EQ(view.text().length(), length);
    EXPECT_EQ(view.markdown(), markdown);
    ASSERT_TRUE(view.blockBoundaryCaret());
    EXPECT_EQ(view.blockBoundaryCaret()->side, Side::after);
    EXPECT_EQ(view.blockBoundaryCaret()->range, block);
}

// In a read-only view the arrows step onto a block's carets and off them as in an editable one; the keys that
// would edit there change nothing.
TEST_F(EditorTest, ArrowsStepOverABlockInAReadOnlyViewAndEditsDoNothing) {
    const struct {
        const char* keys;  // from the start of "B"
        std::optional<Side> side;
        qsizetype selection;  // without a caret
    } rows[] = {
        {"{Left}", Side::after, -1},
        {"{Left}{Left}", Side::before, -1},
        {"{Left}{Left}{Left}", std::nullopt, 1},
        {"{Left}{Left}{Right}", Side::after, -1},
        {"{Left}{Left}{Down}", std::nullopt, 4},
        {"{Left}{Up}", std::nullopt, 1},
        {"{Left}{Left}{Return}x{BS}", Side::before, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.keys);
        auto& view = open("A\n~~~\nc\n~~~\nB");
        view.setReadOnly(true);
        view.setSelectedRange(TextRange{4, 0});
        keys(row.keys);
        EXPECT_EQ(view.markdown(), "A\n~~~\nc\n~~~\nB");
        if (row.side) {
            ASSERT_TRUE(view.blockBoundaryCaret());
            EXPECT_EQ(view.blockBoundaryCaret()->side, *row.side);
            EXPECT_EQ(view.blockBoundaryCaret()->range, (TextRange{2, 2}));
        } else {
            EXPECT_FALSE(view.blockBoundaryCaret());
            EXPECT_EQ(view.selectedRange(), (TextRange{row.selection, 0}));
        }
    }
}

// Leaving a block's caret by any arrow selects the text beside it and types with the note's default
// attributes, whatever line it lands on; the note's text stays that line's.
TEST_F(EditorTest, LeavingABoundaryCaretTypesWithTheDefaultAttributes) {
    const struct {
        const char* name;
        const char* toCaret;  // from the start of "B"
        const char* leave;
        qsizetype landsAt;
    } exits[] = {
        {"left from before", "{Left}{Left}", "{Left}", 5},
        {"up from before", "{Left}{Left}", "{Up}", 5},
        {"right from after", "{Left}", "{Right}", -1},
        {"down from after", "{Left}", "{Down}", -1},
    };
    for (const auto& exit : exits) {
        SCOPED_TRACE(exit.name);
        auto& view = open("# Title\n~~~\nc\n~~~\n## B");
        const qsizetype b = view.text().string().lastIndexOf(u'B');
        view.setSelectedRange(TextRange{b, 0});
        keys(exit.toCaret);
        ASSERT_TRUE(view.blockBoundaryCaret());
        const qsizetype blockEnd = view.blockBoundaryCaret()->range.end();
        keys(exit.leave);
        ASSERT_FALSE(view.blockBoundaryCaret());
        EXPECT_EQ(view.selectedRange(), (TextRange{exit.landsAt < 0 ? blockEnd : exit.landsAt, 0}));
        EXPECT_EQ(view.typingAttributes(), md::MarkdownTheme::defaultTypingAttributes());
    }
    auto& view = open("# Title\n~~~\nc\n~~~\nB");
    view.setSelectedRange(TextRange{view.text().string().lastIndexOf(u'B'), 0});
    keys("{Left}{Left}{Left}x");
    EXPECT_TRUE(view.markdown().startsWith("# Titlex\n")) << view.markdown().toStdString();
}

// ---- drops and pasted images

class DropTest : public EditorTest {
protected:
    void drop(QMimeData& data, QPoint at) {
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &enter);
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &dropped);
        accepted = dropped.isAccepted();
    }
    // Whether a drag entering at the start and moving on to `at` is answered with copy there.
    bool moveAnswer(QMimeData& data, QPoint start, QPoint at) {
        QDragEnterEvent enter(start, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &enter);
        QDragMoveEvent moved(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &moved);
        return moved.isAccepted() && moved.dropAction() == Qt::CopyAction;
    }
    bool accepted = false;
};

TEST_F(DropTest, ImageFilesReachTheHandlerInOrderAndADropOnACellIsRefused) {
    auto& view = open("Text\n\n| a | b |\n| --- | --- |\n| c | d |\n");
    std::vector<QString> received;
    view.imageImportHandler = [&](const QUrl& url, bool temporary, auto done) {
        EXPECT_FALSE(temporary);
        received.push_back(QFileInfo(url.toLocalFile()).fileName());
        done(true);
    };
    QList<QUrl> urls;
    for (const char* name : {"one.jpg", "two.jpg", "three.jpg"}) {
        writeFile(root / name, "\xFF\xD8\xFF\xD9");
        urls.append(QUrl::fromLocalFile(QString::fromStdString((root / name).string())));
    }
    QMimeData files;
    files.setUrls(urls);
    drop(files, view.cursorRect(QTextCursor(view.document())).center());
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() == 3; }, 5000));
    EXPECT_EQ(received, (std::vector<QString>{"one.jpg", "two.jpg", "three.jpg"}));
    received.clear();
    QTextCursor cell(view.document());
    cell.setPosition(int(view.text().string().indexOf(u'c')));
    // Moving over a cell still answers copy, as the drag's answer does not look at the position; the drop
    // there is refused.
    const QPoint start = view.cursorRect(QTextCursor(view.document())).center();
    EXPECT_TRUE(moveAnswer(files, start, view.cursorRect(cell).center()));
    drop(files, view.cursorRect(cell).center());
    EXPECT_FALSE(accepted);
    QCoreApplication::processEvents();
    EXPECT_TRUE(received.empty());
    // A PDF alone is no image drag, on entering or moving; with a PNG beside it the drag is taken.
    writeFile(root / "paper.pdf", "%PDF-1.4");
    QMimeData paper;
    paper.setUrls({QUrl::fromLocalFile(QString::fromStdString((root / "paper.pdf").string()))});
    EXPECT_FALSE(moveAnswer(paper, start, start));
    writeFile(root / "shot.png", "\x89PNG");
    QMimeData both;
    both.setUrls({paper.urls().first(), QUrl::fromLocalFile(QString::fromStdString((root / "shot.png").string()))});
    view.imageImportHandler = [&](const QUrl& url, bool, auto done) {
        received.push_back(QFileInfo(url.toLocalFile()).fileName());
        done(url.fileName().endsWith(".png"));
    };
    drop(both, start);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() == 2; }, 5000));
    EXPECT_EQ(received, (std::vector<QString>{"paper.pdf", "shot.png"}));
}

TEST_F(DropTest, ABrowserImageAndAWebLinkAreNoFileDrags) {
    auto& view = open("Text");
    std::vector<bool> received;
    view.imageImportHandler = [&](const QUrl&, bool temporary, auto done) {
        received.push_back(temporary);
        done(true);
    };
    const QPoint end = [&] {
        QTextCursor cursor(view.document());
        cursor.movePosition(QTextCursor::End);
        return view.cursorRect(cursor).center();
    }();
    // An image dragged out of a browser: its web address and its bitmap.
    QImage pixel(4, 4, QImage::Format_ARGB32);
    pixel.fill(Qt::red);
    QMimeData image;
    image.setUrls({QUrl(QStringLiteral("https://example.org/cat.png"))});
    image.setImageData(pixel);
    drop(image, end);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 5000));
    EXPECT_EQ(received, (std::vector<bool>{true}));
    // A link carries text, which goes in as text.
    QMimeData link;
    link.setUrls({QUrl(QStringLiteral("https://example.org/page"))});
    link.setText(QStringLiteral("https://example.org/page"));
    drop(link, end);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(view.text().string().contains(QStringLiteral("example.org/page")));
    EXPECT_EQ(received.size(), 1u);
}

// The payload a drag of the view's selection carries: the one the text edit's control asks the view for
// (the view's own override, reached through the text edit's protected member).
struct DragPayload : QTextEdit {
    static std::unique_ptr<QMimeData> of(const ui::editor::MarkdownNativeTextView& view) {
        const auto make = &DragPayload::createMimeDataFromSelection;
        return std::unique_ptr<QMimeData>((static_cast<const QTextEdit&>(view).*make)());
    }
};

// Dragging selected text within the note moves it: one step of the history, the text once at the drop
// point and gone from where it was, and the drag's source is told it was copied so that it deletes nothing.
TEST_F(DropTest, DraggingTextWithinTheNoteMovesItOnce) {
    struct Row {
        const char* name;
        QString note, dragged;
        qsizetype dropAt;  // -1: the end of the text
        QString expected;  // empty: the drop is refused and the note stays
    };
    const Row rows[] = {
        {"to the start", "one two three", "two ", 0, "two one three"},
        {"to the end", "one two three", " two", -1, "one three two"},
        {"bold text", "**bold** word", "bold", -1, " wordbold"},
        {"onto itself", "one two three", "two", 5, QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open(row.note);
        const qsizetype from = view.text().string().indexOf(row.dragged);
        ASSERT_GE(from, 0);
        view.setSelectedRange(TextRange{from, row.dragged.size()});
        const QString before = view.markdown();
        const auto payload = DragPayload::of(view);
        QTextCursor at(view.document());
        at.setPosition(int(row.dropAt < 0 ? view.text().length() : row.dropAt));
        const QPoint point = view.cursorRect(at).center();
        QDragEnterEvent enter(point, Qt::CopyAction | Qt::MoveAction, payload.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &enter);
        QDropEvent dropped(QPointF(point), Qt::CopyAction | Qt::MoveAction, payload.get(), Qt::LeftButton,
                           Qt::NoModifier);
        dropped.setDropAction(Qt::MoveAction);
        QApplication::sendEvent(view.viewport(), &dropped);
        if (row.expected.isEmpty()) {
            EXPECT_FALSE(dropped.isAccepted());
            EXPECT_EQ(view.markdown(), before);
            continue;
        }
        EXPECT_TRUE(dropped.isAccepted());
        EXPECT_EQ(dropped.dropAction(), Qt::CopyAction) << "the source must not delete the text again";
        EXPECT_EQ(view.text().string(), row.expected);
        if (row.note.contains(QStringLiteral("**"))) EXPECT_TRUE(view.markdown().contains(QStringLiteral("**bold**")));
        EXPECT_EQ(view.documentUndoManager()->undoText(), QStringLiteral("粘贴"));
        view.documentUndoManager()->undo();
        EXPECT_EQ(view.markdown(), before) << "one undo step puts the text back";
        EXPECT_FALSE(view.documentUndoManager()->canUndo());
    }
}

TEST_F(DropTest, APastedBitmapLeavesNoTemporaryFile) {
    auto& view = open("Text");
    std::vector<std::pair<QString, bool>> received;
    view.imageImportHandler = [&](const QUrl& url, bool temporary, auto done) {
        received.emplace_back(url.toLocalFile(), temporary);
        EXPECT_TRUE(QFile::exists(url.toLocalFile()));
        EXPECT_EQ(QFile::permissions(url.toLocalFile()) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
        done(true);
    };
    QImage picture(4, 4, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    auto* data = new QMimeData;
    data->setImageData(picture);
    QApplication::clipboard()->setMimeData(data);
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 5000));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].second);
    EXPECT_TRUE(QFileInfo(received[0].first).fileName().startsWith("tessaril-md-image-"));
    EXPECT_EQ(QDir(QString::fromStdString((root / "tmp").string())).entryList({"tessaril-md-image-*"}, QDir::Files).size(), 0);
}

// ---- reading zoom

TEST_F(EditorTest, TypingWithoutAFontOfItsOwnFollowsTheZoomFromTheBodyFont) {
    auto& view = open("Intro");
    view.setTypingAttributes(md::Attributes{});
    view.applyReadingZoom(2.0);
    const QVariant base = view.typingAttributes().value(md::MarkdownAttributeKey::readingZoomBaseFont());
    const QVariant font = view.typingAttributes().value(md::DisplayKey::font);
    ASSERT_TRUE(base.canConvert<QFont>() && font.canConvert<QFont>());
    EXPECT_EQ(base.value<QFont>(), md::MarkdownTheme::bodyFont());
    EXPECT_DOUBLE_EQ(font.value<QFont>().pointSizeF(), md::MarkdownTheme::bodyFont().pointSizeF() * 2);
}

TEST_F(EditorTest, TypingInAZoomedCalloutBodyKeepsTheBodySizeAsItsBase) {
    auto& view = open("before\n\n> [!NOTE]\n> body\n\nafter\n");
    view.applyReadingZoom(2.0);
    const qsizetype body = view.text().string().indexOf("body");
    ASSERT_GE(body, 0);
    view.setSelectedRange(TextRange{body + 2, 0});
    ASSERT_TRUE(view.applyCalloutBodyTypingAttributes(body + 2));
    const QVariant base = view.typingAttributes().value(md::MarkdownAttributeKey::readingZoomBaseFont());
    const QVariant font = view.typingAttributes().value(md::DisplayKey::font);
    ASSERT_TRUE(base.canConvert<QFont>() && font.canConvert<QFont>());
    const double bodySize = md::MarkdownTheme::bodyFont().pointSizeF();
    EXPECT_DOUBLE_EQ(base.value<QFont>().pointSizeF(), bodySize);
    EXPECT_DOUBLE_EQ(font.value<QFont>().pointSizeF(), bodySize * 2);
    // Text typed there and the zoom set back: the typed text is at the body size, not scaled twice.
    view.replaceCharacters(TextRange{body + 2, 0}, QStringLiteral("Z"), view.typingAttributes());
    view.applyReadingZoom(1.0);
    EXPECT_DOUBLE_EQ(view.text().attribute(md::DisplayKey::font, body + 2).value<QFont>().pointSizeF(), bodySize);
}

TEST_F(EditorTest, AZoomedCodeBlockIsTheCodeBlockOfThatZoom) {
    auto& view = open("Intro\n\n```cpp\nint x = 1;\n```\n\nEnd");
    for (const double zoom : {2.0, 0.5, 1.0}) {
        view.applyReadingZoom(zoom);
        md::AttributedText expected = view.text();
        md::MarkdownCodeBlocks::normalize(expected, zoom);
        EXPECT_TRUE(expected == view.text()) << zoom;
    }
}

TEST_F(EditorTest, AZoomAppliedAgainLeavesTheNoteAtThatZoomOnceAndTablesTakeTheZoomsMetrics) {
    auto& view = open("Intro\n\n- item\n\n# Title\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n\nEnd");
    auto styleAt = [&](const QString& word) {
        return view.text().attribute(md::DisplayKey::paragraphStyle, view.text().string().indexOf(word)).value<md::MarkdownParagraphStyle>();
    };
    const QStringList words{"Intro", "item", "Title", "End"};
    std::vector<md::MarkdownParagraphStyle> atOne;
    for (const QString& word : words) atOne.push_back(styleAt(word));
    view.applyReadingZoom(2.0);
    std::vector<md::MarkdownParagraphStyle> atTwo;
    for (const QString& word : words) atTwo.push_back(styleAt(word));
    // A host that forces its zoom again on every update, as a merged relay document does.
    for (int again = 0; again < 3; ++again) view.applyReadingZoom(2.0, true);
    // The zoom scales fonts; of the paragraph styles only the bullet list's is the one made for the zoom, and
    // the spacing between other blocks stays as it was.
    const QVariant indent = view.text().attribute(md::MarkdownAttributeKey::listIndent(), view.text().string().indexOf("item"));
    const md::MarkdownParagraphStyle bulletAtTwo = md::MarkdownTheme::paragraphStyle(
        md::MarkdownBlockKind::bulletList, indent.typeId() == QMetaType::QString ? indent.toString() : QString(), 2.0);
    for (qsizetype i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(words[i].toStdString());
        if (words[i] == "item") EXPECT_TRUE(atTwo[i] == bulletAtTwo);
        else EXPECT_TRUE(atTwo[i] == atOne[i]);
        EXPECT_TRUE(styleAt(words[i]) == atTwo[i]);
    }
    struct Case { double zoom; bool force; };
    for (const Case& step : {Case{2.0, true}, Case{0.5, false}, Case{1.0, false}}) {
        view.applyReadingZoom(step.zoom, step.force);
        for (const QString& cell : {QStringLiteral("a"), QStringLiteral("2")}) {
            const qsizetype at = view.text().string().indexOf(QRegularExpression(QStringLiteral("\\b%1\\b").arg(cell)));
            const auto style = view.text().attribute(md::DisplayKey::paragraphStyle, at).value<md::MarkdownParagraphStyle>();
            ASSERT_TRUE(style.tableCell) << cell.toStdString();
            EXPECT_DOUBLE_EQ(style.minimumLineHeight, md::MarkdownTheme::tableCellLineHeight(step.zoom)) << step.zoom;
            EXPECT_DOUBLE_EQ(style.maximumLineHeight, md::MarkdownTheme::tableCellLineHeight(step.zoom)) << step.zoom;
            EXPECT_DOUBLE_EQ(style.blockPaddingTop, md::MarkdownTheme::attachmentBaselineOffset(step.zoom)) << step.zoom;
            EXPECT_DOUBLE_EQ(style.blockPaddingBottom, md::MarkdownTheme::attachmentBaselineOffset(step.zoom)) << step.zoom;
        }
    }
    // Back at 1 every other paragraph has its own metrics again, and the bullet list the style of zoom 1.
    const md::MarkdownParagraphStyle bulletAtOne = md::MarkdownTheme::paragraphStyle(
        md::MarkdownBlockKind::bulletList, indent.typeId() == QMetaType::QString ? indent.toString() : QString(), 1.0);
    for (qsizetype i = 0; i < words.size(); ++i)
        EXPECT_TRUE(styleAt(words[i]) == (words[i] == "item" ? bulletAtOne : atOne[i])) << words[i].toStdString();
    // Forcing 1 on a view at 1 puts the table metrics right and nothing else.
    const qsizetype one = view.text().string().lastIndexOf(QStringLiteral("1"));
    auto squeezed = view.text().attribute(md::DisplayKey::paragraphStyle, one).value<md::MarkdownParagraphStyle>();
    ASSERT_TRUE(squeezed.tableCell);
    squeezed.minimumLineHeight = squeezed.maximumLineHeight = 3;
    view.addAttribute(md::DisplayKey::paragraphStyle, QVariant::fromValue(squeezed), TextRange{one, 1});
    const md::MarkdownParagraphStyle intro = styleAt("Intro");
    view.applyReadingZoom(1.0, true);
    EXPECT_DOUBLE_EQ(view.text().attribute(md::DisplayKey::paragraphStyle, one).value<md::MarkdownParagraphStyle>().minimumLineHeight,
                     md::MarkdownTheme::tableCellLineHeight(1));
    EXPECT_TRUE(styleAt("Intro") == intro);
}

// ---- source edits

TEST_F(EditorTest, ASourceEditRequestStaysValidThroughFontChangesAndNotThroughAttributeChanges) {
    auto& view = open("Intro\n\n<div>kept</div>\n\nEnd");
    qsizetype at = 0;
    while (at < view.text().length() && !view.text().attribute(md::MarkdownAttributeKey::preservedSource(), at).isValid()) ++at;
    ASSERT_LT(at, view.text().length());
    auto request = view.makeSourceEditRequest(at);
    ASSERT_TRUE(request);
    view.applyReadingZoom(2.0);  // fonts only
    // A request asked of another note is refused.
    auto foreign = *request;
    foreign.documentURL = QUrl::fromLocalFile(QStringLiteral("/elsewhere/other.md"));
    EXPECT_FALSE(view.applySourceEdit("<div>changed</div>\n", foreign));
    EXPECT_EQ(view.markdown(), "Intro\n\n<div>kept</div>\n\nEnd");
    // Handing back the source unchanged succeeds and leaves no step to undo.
    const int steps = view.documentUndoManager()->count();
    EXPECT_TRUE(view.applySourceEdit(request->source, *request));
    EXPECT_EQ(view.documentUndoManager()->count(), steps);
    EXPECT_EQ(view.markdown(), "Intro\n\n<div>kept</div>\n\nEnd");
    EXPECT_TRUE(view.applySourceEdit("<div>changed</div>\n", *request));
    EXPECT_EQ(view.markdown(), "Intro\n\n<div>changed</div>\n\nEnd");
    EXPECT_EQ(view.documentUndoManager()->undoText(), "编辑 Markdown");
    auto stale = view.makeSourceEditRequest(at);
    ASSERT_TRUE(stale);
    view.addAttribute(md::MarkdownAttributeKey::blockBackground(), "pink", stale->range);
    EXPECT_FALSE(view.applySourceEdit("<div>again</div>\n", *stale));
    // Text typed elsewhere in the note since the request was made makes it stale too, even where the
    // block itself still holds what it held.
    auto elsewhere = view.makeSourceEditRequest(at);
    ASSERT_TRUE(elsewhere);
    const QString before = view.markdown();
    view.setSelectedRange(md::TextRange{view.text().length(), 0});
    view.insertText(QStringLiteral("!"));
    EXPECT_FALSE(view.applySourceEdit("<div>again</div>\n", *elsewhere));
    EXPECT_EQ(view.markdown(), before + "!");
}

// After a block's source is edited the note shows what it will read as when opened again: a fence left open
// takes the text after it.
TEST_F(EditorTest, AnEditedBlockIsShownAsTheNoteReadsAgain) {
    auto& view = open("Intro\n\n<div>kept</div>\n\nEnd");
    qsizetype at = 0;
    while (at < view.text().length() && !view.text().attribute(md::MarkdownAttributeKey::preservedSource(), at).isValid()) ++at;
    ASSERT_LT(at, view.text().length());
    const auto request = view.makeSourceEditRequest(at);
    ASSERT_TRUE(request);
    ASSERT_TRUE(view.applySourceEdit("```\ncode\n", *request));
    const QString written = view.markdown();
    ui::editor::MarkdownNativeTextView reread;
    reread.loadMarkdown(written);
    const qsizetype end = view.text().string().indexOf(QStringLiteral("End"));
    ASSERT_GE(end, 0) << view.text().string().toStdString();
    EXPECT_EQ(view.text().attribute(md::MarkdownAttributeKey::blockKind(), end).toString(),
              reread.text().attribute(md::MarkdownAttributeKey::blockKind(), reread.text().string().indexOf(QStringLiteral("End"))).toString());
    EXPECT_EQ(view.text().attribute(md::MarkdownAttributeKey::blockKind(), end).toString(), QStringLiteral("codeBlock"));
    EXPECT_EQ(view.text().attribute(md::MarkdownAttributeKey::blockKind(), 0).toString(), QStringLiteral("paragraph"));
    view.documentUndoManager()->undo();
    EXPECT_EQ(view.markdown(), QStringLiteral("Intro\n\n<div>kept</div>\n\nEnd"));
}

// Backspace and Delete in a callout keep its title line: only the body's characters go, and an emptied body
// takes the whole callout with it.
TEST_F(EditorTest, DeletionInACalloutKeepsItsTitleLine) {
    const QString note = QStringLiteral("> [!NOTE]\n> body\n\nafter");
    struct Row {
        const char* name;
        qsizetype from, length;  // the selection, counted from the body's start
        const char* key;
        QString expected;
    };
    const Row rows[] = {
        {"Backspace at the body's start", 0, 0, "{BS}", note},
        {"Delete at the body's end", 4, 0, "{Del}", note},
        {"Backspace inside the body", 2, 0, "{BS}", QStringLiteral("> [!NOTE]\n> bdy\n\nafter")},
        {"Delete inside the body", 1, 0, "{Del}", QStringLiteral("> [!NOTE]\n> bdy\n\nafter")},
        {"a selection from the body into the title line", -2, 4, "{BS}", note},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open(note);
        const auto body = ui::editor::MarkdownNativeTextView::calloutBodyRange(view.text(), view.text().string().indexOf("body"));
        ASSERT_TRUE(body);
        view.setSelectedRange(TextRange{body->location + row.from, row.length});
        keys(QString::fromUtf8(row.key));
        EXPECT_EQ(view.markdown(), row.expected);
    }
    // Emptying the body and pressing Backspace once more removes the callout, as one step to undo.
    auto& view = open(QStringLiteral("> [!NOTE]\n> b\n\nafter"));
    const qsizetype b = view.text().string().indexOf(u'b');
    view.setSelectedRange(TextRange{b + 1, 0});
    keys("{BS}");
    ASSERT_TRUE(view.markdown().contains(QStringLiteral("[!NOTE]"))) << view.markdown().toStdString();
    keys("{BS}");
    EXPECT_FALSE(view.markdown().contains(QStringLiteral("[!NOTE]"))) << view.markdown().toStdString();
    EXPECT_TRUE(view.markdown().contains(QStringLiteral("after")));
    view.documentUndoManager()->undo();
    EXPECT_TRUE(view.markdown().contains(QStringLiteral("[!NOTE]")));
    // The whole callout selected from its first character is deleted as any selection is.
    auto& whole = open(note);
    const TextRange paragraph = whole.text().paragraphRange(whole.text().string().indexOf("body"));
    whole.setSelectedRange(paragraph);
    keys("{BS}");
    EXPECT_FALSE(whole.markdown().contains(QStringLiteral("body"))) << whole.markdown().toStdString();
    EXPECT_TRUE(whole.markdown().contains(QStringLiteral("after")));
}

// Return at the end of a kept block opens a paragraph under it, a blank line apart, so that what is typed
// there is written out as a paragraph of its own.
TEST_F(EditorTest, ReturnAtTheEndOfAKeptBlockOpensAParagraphUnderIt) {
    struct Row {
        const char* name;
        QString note;
        QString expected;
    };
    const Row rows[] = {
        {"block with text after it", "Intro\n\n<div>kept</div>\n\nEnd", "Intro\n\n<div>kept</div>\n\nx\n\nEnd"},
        {"block at the end of the note", "Intro\n\n<div>kept</div>", "Intro\n\n<div>kept</div>\n\nx"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open(row.note);
        beeps = 0;
        qsizetype at = 0;
        while (at < view.text().length() && !view.text().attribute(md::MarkdownAttributeKey::preservedSource(), at).isValid()) ++at;
        ASSERT_LT(at, view.text().length());
        qsizetype contentEnd = view.text().paragraphRange(at).end();
        while (contentEnd > at && md::isParagraphSeparator(view.text().string()[contentEnd - 1])) --contentEnd;
        view.setSelectedRange(TextRange{contentEnd, 0});
        keys("{Return}x");
        EXPECT_EQ(view.markdown(), row.expected);
        EXPECT_EQ(beeps, 0);
        ui::editor::MarkdownNativeTextView reread;
        reread.loadMarkdown(view.markdown());
        EXPECT_EQ(reread.markdown(), row.expected) << "the new paragraph reads back as a paragraph";
        undoAll();
        EXPECT_EQ(view.markdown(), row.note);
    }
}

// Return at the very start of a kept block opens an empty paragraph above it; the caret stays with the block.
TEST_F(EditorTest, ReturnAtTheStartOfAKeptBlockOpensAParagraphAboveIt) {
    auto& view = open("Intro\n\n<div>kept</div>\n\nEnd");
    qsizetype at = 0;
    while (at < view.text().length() && !view.text().attribute(md::MarkdownAttributeKey::preservedSource(), at).isValid()) ++at;
    ASSERT_LT(at, view.text().length());
    const QString block = view.text().string().mid(at, view.text().paragraphRange(at).length);
    view.setSelectedRange(TextRange{at, 0});
    keys("{Return}");
    EXPECT_EQ(view.text().string().mid(at, block.size() + 1), "\n" + block);
    EXPECT_FALSE(view.text().attribute(md::MarkdownAttributeKey::preservedSource(), at).isValid());
    EXPECT_TRUE(view.text().attribute(md::MarkdownAttributeKey::preservedSource(), at + 1).isValid());
    EXPECT_EQ(view.selectedRange(), (TextRange{at + 1, 0}));
    EXPECT_EQ(view.documentUndoManager()->undoText(), md::localization::localizedString(QStringLiteral("markdown.extension.insert")));
    undoAll();
    EXPECT_EQ(view.markdown(), "Intro\n\n<div>kept</div>\n\nEnd");
}

// A rendered diagram or display formula is edited as its whole paragraph (its line feed carries its Markdown
// too), an inline formula as its one character. The new source takes the old one's place with no extra blank
// line, deleting takes the block with its line feed, and an edit that keeps the kind starts the new picture at the old one's size
// while a change of kind does not.
TEST_F(EditorTest, ARenderedExtensionIsReplacedOrDeletedAsOneUnit) {
    const QString diagram = "```mermaid\nflowchart TD\nA-->B\n```";
    const QString display = "$$\nx\n$$";
    const QString note = "Intro\n\n" + diagram + "\n\nInline $y$ end\n\n" + display + "\n\nEnd";
    struct Row {
        const char* name;
        md::MarkdownExtensionKind kind;
        QString replaced;     // what the block was in the note
        QString replacement;  // the edited source
        bool keepsFootprint;
    };
    const Row rows[] = {
        {"diagram", md::MarkdownExtensionKind::mermaid, diagram, "```mermaid\nflowchart TD\nA-->C\n```", true},
        {"display formula", md::MarkdownExtensionKind::mathBlock, display, "$$\nz\n$$", true},
        {"inline formula", md::MarkdownExtensionKind::mathInline, "$y$", "$w$", true},
        {"display formula to a diagram", md::MarkdownExtensionKind::mathBlock, display, diagram, false},
    };
    auto extensionAt = [](const md::AttributedText& text, qsizetype at) {
        return std::dynamic_pointer_cast<md::MarkdownExtensionAttachment>(
            text.attribute(md::DisplayKey::attachment, at).value<md::MarkdownAttachmentRef>().object);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QString edited = note;
        edited.replace(note.indexOf(row.replaced), row.replaced.size(), row.replacement);
        // A block goes with its line feed; the blank lines around it stay as they were.
        QString removed = note;
        const QString gone = row.replaced + (row.kind == md::MarkdownExtensionKind::mathInline ? "" : "\n");
        removed.replace(note.indexOf(gone), gone.size(), QString());
        for (const bool deleting : {false, true}) {
            auto& view = open(note);
            qsizetype at = -1;
            for (qsizetype i = 0; i < view.text().length() && at < 0; ++i)
                if (const auto extension = extensionAt(view.text(), i); extension && extension->kind == row.kind) at = i;
            ASSERT_GE(at, 0);
            const auto old = extensionAt(view.text(), at);
            old->bounds = QSizeF(300, 120);
            const auto request = view.makeSourceEditRequest(at);
            ASSERT_TRUE(request);
            const bool inlineFormula = row.kind == md::MarkdownExtensionKind::mathInline;
            EXPECT_EQ(request->range, (inlineFormula ? TextRange{at, 1} : view.text().paragraphRange(at)));
            EXPECT_EQ(request->source.trimmed(), row.replaced);
            ASSERT_TRUE(view.applySourceEdit(deleting ? QString() : row.replacement, *request));
            EXPECT_EQ(view.markdown(), deleting ? removed : edited);
            EXPECT_LE(view.selectedRange().location, view.text().length());
            if (deleting) continue;
            const auto now = extensionAt(view.text(), at);
            ASSERT_TRUE(now);
            EXPECT_NE(now.get(), old.get());
            EXPECT_EQ(now->retainsRenderingFootprint, row.keepsFootprint);
            EXPECT_EQ(now->bounds == QSizeF(300, 120), row.keepsFootprint);
        }
    }
}

TEST_F(EditorTest, AnUntouchedTwinDiagramKeepsItsAttachment) {
    const QString note = "```mermaid\ngraph A-->B\n```\n\nText\n\n```mermaid\ngraph A-->B\n```";
    auto& view = open(note);
    auto attachments = [&] {
        std::vector<QVariant> found;
        view.text().enumerateAttribute(md::DisplayKey::attachment, TextRange{0, view.text().length()},
                                       [&](TextRange, const QVariant& value) {
                                           if (value.isValid()) found.push_back(value);
                                       });
        return found;
    };
    const auto before = attachments();
    ASSERT_EQ(before.size(), 2u);
    auto request = view.makeSourceEditRequest();
    ASSERT_TRUE(request);
    QString edited = request->source;
    edited.replace("Text", "Changed text");
    ASSERT_TRUE(view.applySourceEdit(edited, *request));
    const auto after = attachments();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_TRUE(view.markdown().contains("Changed text"));
}

// ---- hostile notes

struct HostileNote {
    const char* name;
    QString markdown;
};

void PrintTo(const HostileNote& row, std::ostream* out) { *out << row.name; }

class HostileNoteTest : public EditorTest, public ::testing::WithParamInterface<HostileNote> {};

TEST_P(HostileNoteTest, OpensWritesBackItsBytesAndAcceptsTyping) {
    auto& view = open(GetParam().markdown);
    EXPECT_EQ(view.markdown(), GetParam().markdown);
    view.setSelectedRange(TextRange{view.text().length(), 0});
    keys("{Return}z");
    // The typed line is the last one; a note that ended with a line break still does.
    const bool endsWithBreak = GetParam().markdown.endsWith(u'\n');
    EXPECT_TRUE(view.markdown().endsWith(endsWithBreak ? QStringLiteral("z\n") : QStringLiteral("z"))) << GetParam().name;
}

QString nestedQuotes() {
    QString text;
    for (int i = 0; i < 10000; ++i) text += QStringLiteral(">");
    return text + QStringLiteral(" deep");
}

QString wideTable() {
    QString header = "|", rule = "|", row = "|";
    for (int i = 0; i < 2000; ++i) {
        header += QStringLiteral(" h%1 |").arg(i);
        rule += QStringLiteral(" --- |");
        row += QStringLiteral(" %1 |").arg(i);
    }
    return header + "\n" + rule + "\n" + row;
}

INSTANTIATE_TEST_SUITE_P(Notes, HostileNoteTest,
                         ::testing::Values(HostileNote{"quotes", nestedQuotes()}, HostileNote{"table", wideTable()},
                                           HostileNote{"surrogates", QString("a") + QChar(0xD800) + "b" + QChar(0xDC00)},
                                           HostileNote{"nuls", QString("x") + QChar(0) + "y" + QChar(0) + "\n"}),
                         [](const ::testing::TestParamInfo<HostileNote>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;

TEST_F(EditorTest, BackspaceInTheBlankParagraphAfterABlockRemovesItAndStepsOntoTheBlock) {
    auto& view = open("~~~\nc\n~~~\n\nB");
    // "c\n" is the code block, then the blank paragraph "\n", then "B".
    view.setSelectedRange(TextRange{2, 0});
    keys("{BS}");
    EXPECT_EQ(view.markdown(), "~~~\nc\n~~~\nB");
    ASSERT_TRUE(view.blockBoundaryCaret());
    EXPECT_EQ(view.blockBoundaryCaret()->side, Side::after);
    EXPECT_EQ(view.documentUndoManager()->undoText(), "删除");
    view.documentUndoManager()->undo();
    EXPECT_EQ(view.markdown(), "~~~\nc\n~~~\n\nB");
    // Return at an after caret opens a paragraph right behind the block.
    view.setSelectedRange(TextRange{2, 0});
    keys("{Left}");
    ASSERT_TRUE(view.blockBoundaryCaret());
    keys("{Return}x");
    EXPECT_EQ(view.markdown(), "~~~\nc\n~~~\nx\n\nB");
}

TEST_F(EditorTest, ACheckboxClickGoesToTheToggleHandlerAndLeavesTheCaret) {
    auto& view = open("Intro\n\n- [ ] first\n- [x] second");
    std::vector<int> toggled;
    view.taskToggleHandler = [&](int location) { toggled.push_back(location); };
    view.setSelectedRange(TextRange{2, 0});
    const auto boxes = view.taskCheckboxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_FALSE(boxes[0].checked);
    EXPECT_TRUE(boxes[1].checked);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, boxes[1].rect.center().toPoint());
    // 3 pt outside the box still counts; 6 pt outside reaches the text.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(int(boxes[0].rect.left() - 2), int(boxes[0].rect.center().y())));
    EXPECT_EQ(toggled, (std::vector<int>{boxes[1].location, boxes[0].location}));
    EXPECT_EQ(view.selectedRange(), (TextRange{2, 0}));
    EXPECT_EQ(view.markdown(), "Intro\n\n- [ ] first\n- [x] second");
    // Up to 3 points outside the box on any side the box takes the click; 4 points out the click is the text's
    // (which toggles a task only through the marker character it hits, at that character's index).
    const QRectF box = boxes[0].rect;
    const struct {
        QPointF at;
        bool byTheBox;
    } clicks[] = {
        {{box.left() - 3, box.center().y()}, true},    {{box.right() + 3, box.center().y()}, true},
        {{box.center().x(), box.top() - 3}, true},     {{box.center().x(), box.bottom() + 3}, true},
        {{box.left() - 3, box.top() - 3}, true},       {{box.center().x(), box.top() - 4.5}, false},
        {{box.right() + 4.5, box.center().y()}, false}, {{box.center().x(), box.bottom() + 4.5}, false},
    };
    for (const auto& click : clicks) {
        toggled.clear();
        view.setSelectedRange(TextRange{2, 0});
        QMouseEvent press(QEvent::MouseButtonPress, click.at, view.viewport()->mapToGlobal(click.at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &press);
        QMouseEvent release(QEvent::MouseButtonRelease, click.at, view.viewport()->mapToGlobal(click.at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &release);
        const std::string where = std::to_string(click.at.x() - box.x()) + "," + std::to_string(click.at.y() - box.y());
        if (click.byTheBox) {
            EXPECT_EQ(toggled, std::vector<int>{boxes[0].location}) << where;
            EXPECT_EQ(view.selectedRange(), (TextRange{2, 0})) << where;
        } else {
            EXPECT_TRUE(toggled.empty() || toggled.front() != boxes[0].location) << where;
        }
    }
}

TEST_F(EditorTest, LineBreaksIndentsAndPlainPastes) {
    auto& plain = open("ab");
    plain.setSelectedRange(TextRange{1, 0});
    keys("{ShiftReturn}");
    EXPECT_EQ(plain.text().string(), QString("a") + QChar(0x2028) + "b");

    auto& chinese = open("你好");
    chinese.chineseInputProbe = [] { return true; };
    keys(" ");
    EXPECT_EQ(chinese.text().string(), QString(QChar(0x2002)) + "你好");
    auto& english = open("hello");
    english.chineseInputProbe = [] { return false; };
    keys(" ");
    EXPECT_EQ(english.text().string(), " hello");

    auto& target = open("x");
    target.setSelectedRange(TextRange{1, 0});
    auto* data = new QMimeData;
    data->setText("**not bold**");
    QApplication::clipboard()->setMimeData(data);
    QTest::keyClick(&target, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(target.text().string(), "x**not bold**");
    EXPECT_NE(target.markdown(), "x**not bold**") << "the asterisks are text, written escaped";
    EXPECT_EQ(target.documentUndoManager()->undoText(), "粘贴");
}

// Paste as plain text takes the text that comes with a web link (a browser's copied address), but not the
// names or paths that come with copied files, unless the clipboard also holds rich or Markdown text.
TEST_F(EditorTest, PlainPasteTakesAWebLinksTextButNotTheNamesOfCopiedFiles) {
    const QUrl web(QStringLiteral("https://example.org/page"));
    const QUrl file = QUrl::fromLocalFile(QStringLiteral("/tmp/notes/a.txt"));
    const struct {
        const char* name;
        QList<QUrl> urls;
        const char* extraFormat;
        QString text;
        QString result;
    } cases[] = {
        {"web link", {web}, nullptr, web.toString(), "x" + web.toString()},
        {"copied file", {file}, nullptr, file.toLocalFile(), "x"},
        {"file and web link", {web, file}, nullptr, QStringLiteral("two"), "x"},
        {"file with rich text", {file}, "text/rtf", QStringLiteral("hello"), "xhello"},
        {"file with Markdown", {file}, "application/x-tessaril-markdown", QStringLiteral("hello"), "xhello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& target = open("x");
        target.setSelectedRange(TextRange{1, 0});
        auto* data = new QMimeData;
        data->setUrls(c.urls);
        data->setText(c.text);
        if (c.extraFormat) data->setData(QString::fromLatin1(c.extraFormat), c.text.toUtf8());
        QApplication::clipboard()->setMimeData(data);
        EXPECT_EQ(target.pastePlainText(*QApplication::clipboard()->mimeData()).has_value(), c.result != "x");
        QTest::keyClick(&target, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_EQ(target.text().string(), c.result);
    }
}

// A change to a code block takes every block's colours away at once, not after the pause before the next
// pass; that pass then colours them all again. Deleting the only code block leaves no colour anywhere.
TEST_F(EditorTest, ACodeEditTakesTheOldColoursAwayAtOnceAndThePassBringsThemBack) {
    auto& view = open("```cpp\nint first = 1;\n```\n\ntext\n\n```cpp\nreturn second;\n```\n");
    view.scheduleCodeHighlighting();  // as the note editor does once it has loaded the note
    view.flushCodeHighlighting();
    const auto colours = [&](const char* needle) {
        const qsizetype at = view.text().string().indexOf(QString::fromLatin1(needle));
        EXPECT_GE(at, 0) << needle;
        return view.document()->findBlock(int(at)).layout()->formats().size();
    };
    ASSERT_GT(colours("int first"), 0);
    ASSERT_GT(colours("return second"), 0);
    view.setSelectedRange(TextRange{view.text().string().indexOf("1;"), 0});
    keys("2");
    EXPECT_EQ(colours("int first"), 0);
    EXPECT_EQ(colours("return second"), 0) << "the other block's colours go too";
    view.flushCodeHighlighting();  // the pass that follows the pause
    EXPECT_GT(colours("int first"), 0);
    EXPECT_GT(colours("return second"), 0);

    auto& single = open("```cpp\nint only = 1;\n```\n\ntext\n");
    single.scheduleCodeHighlighting();
    single.flushCodeHighlighting();
    const qsizetype code = single.text().string().indexOf("int only");
    ASSERT_GT(single.document()->findBlock(int(code)).layout()->formats().size(), 0);
    const qsizetype after = single.text().string().indexOf("text");
    single.setSelectedRange(TextRange{0, after});
    keys("{BS}");
    ASSERT_LT(single.text().string().indexOf("int only"), 0) << single.markdown().toStdString();
    for (QTextBlock block = single.document()->begin(); block.isValid(); block = block.next())
        EXPECT_TRUE(block.layout()->formats().isEmpty()) << block.text().toStdString();
    single.flushCodeHighlighting();
    for (QTextBlock block = single.document()->begin(); block.isValid(); block = block.next())
        EXPECT_TRUE(block.layout()->formats().isEmpty()) << block.text().toStdString();
}

// Answers every render at once with a small picture and keeps the sources it was asked for.
class RecordingExtensionRenderer final : public md::MarkdownExtensionRenderer {
public:
    void render(const Request& request, Completion completion) override {
        sources.push_back(request.source);
        widths.push_back(request.width);
        QImage image(40, 20, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::gray);
        completion(Output{image, QSizeF(40, 20), std::nullopt, std::nullopt, {}});
    }
    std::vector<QString> sources;
    std::vector<double> widths;
};

// A recording renderer stands in for the shared one while it lives; the one before comes back after.
struct RecordingRendererInstalled {
    std::shared_ptr<md::MarkdownExtensionRenderer> previous = md::sharedExtensionRenderer();
    std::shared_ptr<RecordingExtensionRenderer> recording = std::make_shared<RecordingExtensionRenderer>();
    RecordingRendererInstalled() { md::setSharedExtensionRenderer(recording); }
    ~RecordingRendererInstalled() { md::setSharedExtensionRenderer(previous); }
    RecordingRendererInstalled(const RecordingRendererInstalled&) = delete;
    RecordingRendererInstalled& operator=(const RecordingRendererInstalled&) = delete;
};

// An edit that brings a diagram asks for its rendering in the edit's own refresh (posted to the next turn of
// the event loop), not after a later pause.
TEST_F(EditorTest, ADiagramAnEditBringsIsRenderedByThatEdit) {
    const RecordingRendererInstalled installed;
    const auto& recording = installed.recording;
    auto& view = open("Intro\n");
    view.setSelectedRange(TextRange{view.text().length(), 0});
    auto* data = new QMimeData;
    const QString diagram = QStringLiteral("\n\n```mermaid\nflowchart TD\n  A --> C\n```\n");
    data->setData(ui::editor::MarkdownNativeTextView::markdownMimeType(), diagram.toUtf8());
    data->setText(diagram);
    QApplication::clipboard()->setMimeData(data);
    recording->sources.clear();
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(view.markdown().contains(QStringLiteral("A --> C"))) << view.markdown().toStdString();
    // The refresh hands each render to the next turn of the event loop; no pause comes before it.
    ASSERT_TRUE(recording->sources.empty());
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    ASSERT_FALSE(recording->sources.empty());
    EXPECT_TRUE(recording->sources.back().contains(QStringLiteral("A --> C"))) << recording->sources.back().toStdString();
}

// A new width asks for the diagram at that width on the next turn of the event loop, without waiting for the
// pictures' re-fit, and also when the view is too narrow for the pictures to be fitted again.
TEST_F(EditorTest, ANewWidthRendersTheDiagramAtOnce) {
    const RecordingRendererInstalled installed;
    const auto& recording = installed.recording;
    const struct {
        int width;
    } rows[] = {{600}, {90}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.width);
        auto& view = open(QStringLiteral("Intro\n\n```mermaid\nflowchart TD\n  A --> B\n```\n"), {720, 520});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !recording->widths.empty(); }, 5000));
        const double before = recording->widths.back();
        recording->widths.clear();
        auto* refit = view.findChild<QTimer*>(QStringLiteral("markdown.imageRefit"));
        ASSERT_NE(refit, nullptr);
        view.resize(row.width, 520);
        refit->stop();  // whatever the pictures' re-fit would do later, the render is already asked for
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        ASSERT_FALSE(recording->widths.empty()) << "no render before the re-fit's pause";
        EXPECT_LT(recording->widths.back(), before);
    }
}

TEST_F(EditorTest, ANoteTooLargeToRenderShowsItsSourceReadOnlyUnderANotice) {
    // Rows of 20 cells: 2,600 rows pass the cell limit, 2,400 stay below it.
    const auto table = [](int rows) {
        QString text = QStringLiteral("# Big\n\n");
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < 20; ++c) text += QStringLiteral("| c%1 ").arg(c);
            text += QStringLiteral("|\n");
            if (r == 0) text += QStringLiteral("|---").repeated(20) + QStringLiteral("|\n");
        }
        return text;
    };
    const struct {
        QString markdown;
        bool large;
    } cases[] = {{table(2600), true}, {table(2400), false}, {QString(4'000'001, u'a'), true}, {QStringLiteral("| a |"), false}};
    for (const auto& c : cases) EXPECT_EQ(ui::editor::MarkdownNativeTextView::isTooLargeToEdit(c.markdown), c.large) << c.markdown.size();

    auto& view = open("small");
    const QString big = table(2600);
    view.loadMarkdown(big);
    EXPECT_TRUE(view.showsLargeNoteSource());
    EXPECT_TRUE(view.isReadOnly());
    EXPECT_EQ(view.markdown(), big) << "the source is written back as it was read";
    EXPECT_EQ(view.text().string(), big);
    ASSERT_NE(view.largeNoteNotice(), nullptr);
    EXPECT_TRUE(view.largeNoteNotice()->isVisible());
    EXPECT_GE(view.viewport()->y(), view.largeNoteNotice()->height()) << "the text starts below the notice";
    saveViewPicture(*host, "large-note-source-light-zh");
    keys("x");
    EXPECT_EQ(view.markdown(), big);
    // Another, ordinary note is rendered and editable again.
    view.loadMarkdown("**bold**\n");
    EXPECT_FALSE(view.showsLargeNoteSource());
    EXPECT_FALSE(view.isReadOnly());
    EXPECT_FALSE(view.largeNoteNotice()->isVisible());
    EXPECT_EQ(view.markdown(), "**bold**\n");
}

// A new task item is its marker and a line feed, after a line feed of its own when the text before it
// does not end a line; the caret belongs right after the marker.
TEST(TaskItemTest, ANewItemIsMarkerAndLineFeedAfterALineOfItsOwn) {
    namespace Key = md::MarkdownAttributeKey;
    struct Row {
        const char* text;
        qsizetype index;
        QString result;
        qsizetype caret;
    } rows[] = {{"abcde", 5, QStringLiteral("abcde\n\u2610 \n"), 8},
                {"ab\n", 3, QStringLiteral("ab\n\u2610 \n"), 5},
                {"", 0, QStringLiteral("\u2610 \n"), 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        md::AttributedText text{QString::fromUtf8(row.text), md::Attributes()};
        const TextRange caret = ui::editor::MarkdownNativeTextView::insertTaskItem(text, row.index, 1);
        EXPECT_EQ(caret, (TextRange{row.caret, 0}));
        EXPECT_EQ(text.string(), row.result);
        const qsizetype start = row.caret - 2;
        EXPECT_TRUE(text.attribute(Key::generatedPrefix(), start + 1).toBool());
        EXPECT_FALSE(text.attribute(Key::generatedPrefix(), start + 2).toBool());
        EXPECT_EQ(text.attribute(Key::taskDepth(), start + 2).toLongLong(), 1);
        EXPECT_EQ(text.attribute(Key::blockKind(), start).toString(), "taskList");
    }
}

TEST_F(EditorTest, BackspaceOnAnEmptyTaskWithSubtasksAsksAndCanTakeTheSubtree) {
    auto& view = open("- [ ] \n    - [ ] child\n        - [ ] grandchild\n- [ ] next");
    view.setSelectedRange(TextRange{2, 0});
    keys("{BS}");
    auto* menu = view.findChild<QMenu*>("taskDeletionMenu");
    ASSERT_NE(menu, nullptr);
    auto* keep = menu->findChild<QAction*>("deleteTaskOnly");
    ASSERT_NE(keep, nullptr);
    keep->trigger();
    EXPECT_EQ(view.markdown(), "- [ ] child\n    - [ ] grandchild\n- [ ] next");
    EXPECT_EQ(view.documentUndoManager()->undoText(), "编辑任务");
    view.documentUndoManager()->undo();
    view.setSelectedRange(TextRange{2, 0});
    keys("{BS}");
    menu = view.findChildren<QMenu*>("taskDeletionMenu").last();
    menu->findChild<QAction*>("deleteTaskWithSubtasks")->trigger();
    EXPECT_EQ(view.markdown(), "- [ ] next");
}

}  // namespace
}  // namespace tessaril::test
