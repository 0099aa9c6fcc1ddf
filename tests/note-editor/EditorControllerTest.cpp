// The editor controller over a real, shown text view: contexts and availability for fixture carets, the status
// numbers, and commands checked byte for byte in the Markdown they leave.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSet>
#include <QImage>
#include <QTest>
#include <QUndoStack>

#include <algorithm>

#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/editor/MarkdownEditorController.hpp"
#include "ui/editor/MarkdownEditorToolbar.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/kit/ContinuousCorners.hpp"

namespace tessaril::ui::editor {
namespace {

namespace md = tessaril::markdown;
using A = MarkdownToolbarAction;
using K = MarkdownEditingContext::Kind;
using Mark = md::MarkdownInlineMark;

// Looks the key up in the language set at that moment, so expected step names follow appLanguage
// and need no fixed translation in the tests.
QString localized(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

// Holds one shown window with a text view and a controller attached to it. A test calls open to
// load a note, select to place the caret and publish the state, then a controller command, and
// compares the Markdown, the selection and the undo stack.
class EditorControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox comes before the first use of the settings store in this method, so that the
        // language is written below the temporary folder and not into the settings of whoever runs
        // the tests.
        environment.useXdgSandbox(root.path());
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        QImage picture(24, 16, QImage::Format_RGB32);
        picture.fill(Qt::darkGreen);
        // Lies beside note.md, the address open gives the view, so the relative path "pic.png" in
        // a note leads to a real picture.
        picture.save(QString::fromStdString((root / "pic.png").string()));
    }

    // Each call replaces the window, the view and the controller, and a reference returned earlier
    // is then dead. The old window goes first and takes its view with it, while the old controller
    // lives on until the new one is made.
    MarkdownNativeTextView& open(const QString& markdown) {
        host = std::make_unique<QWidget>();
        host->resize(720, 520);
        view = new MarkdownNativeTextView(host.get());
        view->setGeometry(0, 0, 720, 520);
        view->beepHook = [this] { ++beeps; };
        view->setDocumentURL(QUrl::fromLocalFile(QString::fromStdString((root / "note.md").string())));
        view->loadMarkdown(markdown);
        host->show();
        view->setFocus();
        // The view is shown, focused and has had its events handled before the controller is
        // attached. Without focus in a shown window the controller reports the context as
        // unavailable, and most tests start from an available one.
        QApplication::processEvents();
        controller = std::make_unique<MarkdownEditorController>();
        controller->attach(view);
        return *view;
    }

    // Refreshes at once after moving the selection, so a test can read selectionState on the next
    // line without running the event loop. Offsets count UTF-16 units of the view's text, not of
    // the Markdown.
    void select(qsizetype location, qsizetype length = 0) {
        view->setSelectedRange(md::TextRange{location, length});
        controller->refreshSelectionState();
    }

    // Gives the first match in the view's text, or -1 when there is none. Offsets have to be
    // looked up again after a command, since list markers and the like shift what follows them.
    qsizetype indexOf(const QString& text) const { return view->text().string().indexOf(text); }

    test::TempDir root{"editor-controller"};
    test::ScopedEnvironment environment;
    std::unique_ptr<QWidget> host;
    // Owned by the host window as its child, so it must not be deleted here. A test that takes the
    // view out of the window has to hand it back or own it itself.
    MarkdownNativeTextView* view = nullptr;
    // Declared after the host, so it is destroyed before the window and the view it is attached
    // to.
    std::unique_ptr<MarkdownEditorController> controller;
    int beeps = 0;
};

TEST_F(EditorControllerTest, ANewControllerHasTheDefaultState) {
    MarkdownEditorController fresh;
    EXPECT_EQ(fresh.selectionState(), MarkdownEditorController::SelectionState{});
    EXPECT_EQ(fresh.selectionState().context.kind, K::unavailable);
    // The four numbers are line, column, selected lines and selected characters. Line and column
    // count from 1 even when there is no text at all.
    EXPECT_EQ(fresh.selectionState().status, (MarkdownEditorStatus{1, 1, 0, 0}));
    EXPECT_TRUE(fresh.outlineEntries().isEmpty());
    EXPECT_FALSE(fresh.canInsertBlockAtSelection());
    fresh.applyBlockKind(md::MarkdownBlockKind::orderedList);  // nothing attached: nothing happens
}

TEST_F(EditorControllerTest, ContextsActionsAndMarksFollowTheCaret) {
    const std::set<A> all(allToolbarActions().begin(), allToolbarActions().end());
    const std::set<Mark> allMarks(md::allInlineMarks().begin(), md::allInlineMarks().end());
    struct Case {
        const char* name;
        QString markdown;
        // Works on the view's text because its offsets differ from those of the Markdown: a link,
        // for example, shows only its title there and a table shows no bars.
        std::function<md::TextRange(const QString&)> caret;  // from the view's text
        K context;
        std::set<A> enabled;
        std::set<A> active;
        std::set<Mark> marks;
    };
    // In the mixed case the selection starts at 1 and has a length of i + 1, where i is the place
    // of "code". It therefore ends at i + 2, two characters into the code block, and spans a
    // paragraph and a block. The picture case looks for U+FFFC, the one character that stands for
    // an object in the text.
    const std::vector<Case> cases{
        {"empty note", "", [](const QString&) { return md::TextRange{0, 0}; }, K::ordinary, all, {}, allMarks},
        {"ordered list", "1. one\n2. two",
         [](const QString& t) { return md::TextRange{t.indexOf(u"two") + 1, 0}; }, K::ordinary, all, {A::orderedList},
         allMarks},
        {"code", "text\n\n```\nlet x = 1\n```\n",
         [](const QString& t) { return md::TextRange{t.indexOf(u"let") + 2, 0}; }, K::code, {A::codeBlock, A::source},
         {A::codeBlock}, {}},
        {"cell", "| a | b |\n| --- | --- |\n| cc | dd |\n",
         [](const QString& t) { return md::TextRange{t.indexOf(u"dd") + 1, 0}; }, K::tableCell, {A::link, A::source}, {},
         allMarks},
        {"cell on a link", "| a | b |\n| --- | --- |\n| cc | [dd](https://example.com/d) |\n",
         [](const QString& t) { return md::TextRange{t.indexOf(u"dd") + 1, 0}; }, K::tableCell, {A::link, A::source},
         {A::link}, allMarks},
        {"mixed", "para\n\n```\ncode\n```\n",
         [](const QString& t) { return md::TextRange{1, t.indexOf(u"code") + 2 - 1}; }, K::mixedSelection, {A::source},
         {}, {}},
        {"object", "text\n\n![pic](pic.png)",
         [](const QString& t) { return md::TextRange{t.indexOf(QChar(0xFFFC)), 0}; }, K::object, {A::source}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.markdown);
        const md::TextRange caret = c.caret(view->text().string());
        select(caret.location, caret.length);
        const auto& state = controller->selectionState();
        EXPECT_EQ(state.context.kind, c.context) << view->text().string().toStdString() << " @" << caret.location;
        EXPECT_EQ(state.enabledActions, c.enabled);
        EXPECT_EQ(state.activeActions, c.active);
        EXPECT_EQ(state.enabledMarks, c.marks);
        // The question about a single action must agree with the published set, here tried with
        // the link action, which one of the cases turns on.
        EXPECT_EQ(controller->isActionActive(A::link), c.active.count(A::link) > 0);
    }
}

// A caret right in front of an inline token may still format; one character into the token it may not. A
// caret at the very end of a text whose last character is a picture (the line ends after it deleted) is on an
// object, where only a picture and the source can be inserted.
TEST_F(EditorControllerTest, ACaretBeforeAnInlineTokenFormatsAndOneAfterAnEndingPictureInsertsAPicture) {
    namespace Key = md::MarkdownAttributeKey;
    const std::set<Mark> allMarks(md::allInlineMarks().begin(), md::allInlineMarks().end());
    open("see[^longnote] more\n\n[^longnote]: the note");
    const md::AttributedText& text = view->text();
    qsizetype token = -1;
    // The footnote reference is one token in the text, known by an ID on its characters. The first
    // character that has the ID marks where the token begins.
    for (qsizetype i = 0; i < text.length() && token < 0; ++i)
        if (text.attributesAt(i).contains(Key::inlineTokenID())) token = i;
    ASSERT_GE(token, 0) << text.string().toStdString();
    const md::TextRange run = text.longestEffectiveRange(Key::inlineTokenID(), token, md::TextRange{0, text.length()});
    // With a single character, one step past the start would already be behind the token, and the
    // second caret would test nothing.
    ASSERT_GE(run.length, 2) << text.string().toStdString();
    const struct {
        const char* name;
        qsizetype caret;
        std::set<Mark> marks;
    } carets[] = {{"in front of the token", run.location, allMarks}, {"one into it", run.location + 1, {}}};
    for (const auto& c : carets) {
        SCOPED_TRACE(c.name);
        select(c.caret);
        EXPECT_EQ(controller->selectionState().context.kind, K::ordinary);
        EXPECT_EQ(controller->selectionState().enabledMarks, c.marks);
    }

    open("text\n\n![pic](pic.png)");
    const qsizetype length = view->text().length();
    ASSERT_TRUE(view->text().attributesAt(length - 1).contains(Key::terminalEditingParagraph()));
    // The picture's own line end and the closing paragraph, deleted together.
    ASSERT_EQ(view->text().string().at(length - 2), u'\n');
    // Takes the last two characters, the picture's line feed and the closing paragraph. Afterwards
    // the text ends with the picture itself, a state that loading Markdown does not give here.
    view->setSelectedRange(md::TextRange{length - 2, 2});
    QTest::keyClick(view, Qt::Key_Delete);
    const qsizetype end = view->text().length();
    ASSERT_EQ(end, length - 2);
    ASSERT_TRUE(view->text().attributesAt(end - 1).contains(Key::imagePath())) << view->text().string().toStdString();
    // The caret stands one past the last character, where there are no attributes to read. The
    // context can come only from the picture in front of it.
    select(end);
    const auto& state = controller->selectionState();
    EXPECT_EQ(state.context.kind, K::object);
    EXPECT_EQ(state.enabledActions, (std::set<A>{A::image, A::source}));
    EXPECT_TRUE(controller->canInsertBlockAtSelection());
}

TEST_F(EditorControllerTest, ALostFocusOrAReadOnlyViewIsUnavailable) {
    open("hello");
    select(2);
    EXPECT_EQ(controller->selectionState().context.kind, K::ordinary);
    auto* other = new QWidget(host.get());
    other->setFocusPolicy(Qt::StrongFocus);
    other->show();
    other->setFocus();
    QApplication::processEvents();
    controller->refreshSelectionState();
    EXPECT_EQ(controller->selectionState().context.kind, K::unavailable);
    // Without focus the source action is still offered, while every mark and every other action is
    // gone.
    EXPECT_EQ(controller->selectionState().enabledActions, std::set<A>{A::source});
    EXPECT_TRUE(controller->selectionState().enabledMarks.empty());
    EXPECT_EQ(controller->selectionState().status, (MarkdownEditorStatus{1, 3, 0, 0}));
    view->setFocus();
    view->setReadOnly(true);
    controller->refreshSelectionState();
    EXPECT_EQ(controller->selectionState().context.kind, K::unavailable);
    // A read-only view goes further than a lost focus and withdraws the source action as well.
    EXPECT_TRUE(controller->selectionState().enabledActions.empty());
}

// Only the editor of a shown window is worked in: in a hidden window it offers nothing and refuses its
// commands. A view hidden inside a shown window (a tab not shown), or one that is its own window, still does.
TEST_F(EditorControllerTest, AViewInAHiddenWindowIsUnavailable) {
    const std::set<Mark> allMarks(md::allInlineMarks().begin(), md::allInlineMarks().end());
    // Takes over the view in the last placement, where it leaves its window. The host no longer
    // deletes it then, so something else has to, and this pointer does so at the end of the test.
    std::unique_ptr<MarkdownNativeTextView> alone;
    const struct {
        const char* name;
        std::function<void()> place;
        bool available;
    } placements[] = {
        {"hidden window", [&] { host->hide(); }, false},
        {"hidden in a shown window", [&] { view->hide(); }, true},
        {"its own window", [&] { alone.reset(view); view->setParent(nullptr); }, true},
    };
    for (const auto& p : placements) {
        SCOPED_TRACE(p.name);
        open("hello world");
        select(11);
        // Prepares a state in which each command would have something to do: the typed character
        // gives a step to undo, and the five selected letters give text to organize. A later false
        // can then come only from the placement.
        view->insertText(QStringLiteral("!"));
        select(0, 5);
        ASSERT_TRUE(controller->selectionState().canUndo);
        ASSERT_TRUE(controller->selectionState().canOrganize);
        p.place();
        QApplication::processEvents();
        controller->refreshSelectionState();
        const auto& state = controller->selectionState();
        EXPECT_EQ(state.context.kind, p.available ? K::ordinary : K::unavailable);
        EXPECT_EQ(state.canUndo, p.available);
        EXPECT_EQ(state.canOrganize, p.available);
        EXPECT_EQ(state.enabledMarks, p.available ? allMarks : std::set<Mark>{});
        EXPECT_EQ(controller->canApplyMark(Mark::strong), p.available);
        EXPECT_EQ(controller->canInsertBlockAtSelection(), p.available);
        EXPECT_EQ(controller->canOrganizeSelection(), p.available);
        if (!p.available) {
            EXPECT_EQ(state.enabledActions, std::set<A>{A::source});
            const QString before = view->markdown();
            // The command is called although the state does not offer it: the refusal must lie in
            // the command itself and not only in a disabled button.
            controller->applyInlineMark(Mark::strong);
            EXPECT_EQ(view->markdown(), before);
        }
    }
}

TEST_F(EditorControllerTest, StatusNumbersCountLinesColumnsAndCharacters) {
    struct Case {
        QString text;
        md::TextRange selection;
        MarkdownEditorStatus status;
    };
    const std::vector<Case> cases{
        {"ab\r\ncd", {5, 0}, {2, 2, 0, 0}},
        {"ab\r\ncd", {1, 4}, {1, 2, 2, 3}},
        {"x\nab\n", {2, 3}, {2, 1, 1, 3}},
        {"", {0, 0}, {1, 1, 0, 0}},
        {"a\u2028b\u2029c", {4, 0}, {3, 1, 0, 0}},
        {"😀é", {2, 0}, {1, 2, 0, 0}},
        {"abc", {10, 5}, {1, 4, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MarkdownEditorStatus::make(c.text, c.selection), c.status) << c.text.toStdString();
    }
    // English is set so that whole sentences can be compared. SetUp writes the other language
    // again before the next test.
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    // The wording depends on the counts: the position when nothing is selected, lines and
    // characters when the selection spans more than one line, and characters alone within one
    // line.
    const MarkdownEditorStatus position{2, 3, 0, 0}, lines{1, 1, 2, 7}, characters{1, 1, 1, 7};
    EXPECT_EQ(position.displayText(), "Line 2, Column 3");
    EXPECT_EQ(lines.displayText(), "2 lines, 7 characters selected");
    EXPECT_EQ(characters.displayText(), "7 characters selected");
}

TEST_F(EditorControllerTest, BlockCommandsAreNamedStepsWithExactMarkdown) {
    open("a\nb\nc");
    // Selects the whole text, so the command applies to all three paragraphs and numbers them as
    // one list.
    select(0, view->text().length());
    controller->applyBlockKind(md::MarkdownBlockKind::orderedList);
    EXPECT_EQ(view->markdown(), "1. a\n2. b\n3. c");
    EXPECT_EQ(view->documentUndoManager()->undoText(), localized("段落样式"));
    EXPECT_TRUE(controller->selectionState().activeActions.count(A::orderedList));
    // Pressing the same action again turns the items back into paragraphs.
    select(0, view->text().length());
    controller->applyBlockKind(md::MarkdownBlockKind::paragraph);
    EXPECT_EQ(view->markdown(), "a\nb\nc");
    // Each command left exactly one step. The first undo brings the list back and the second the
    // plain lines.
    controller->undo();
    EXPECT_EQ(view->markdown(), "1. a\n2. b\n3. c");
    controller->undo();
    EXPECT_EQ(view->markdown(), "a\nb\nc");

    open("first\nsecond");
    select(2);
    controller->applyBlockKind(md::MarkdownBlockKind::bulletList);
    EXPECT_EQ(view->markdown(), "- first\nsecond");
    // Looked up again because the bullet put its marker in front of the first line and moved the
    // second one along.
    select(indexOf("second") + 1);
    controller->applyBlockKind(md::MarkdownBlockKind::heading2);
    // Only the paragraph with the caret changes its kind. The list item above stays as it was, and
    // the one heading becomes the one outline entry.
    EXPECT_EQ(view->markdown(), "- first\n## second");
    EXPECT_EQ(controller->outlineEntries().size(), 1);
}

TEST_F(EditorControllerTest, BlockKindsOnAnEmptyNoteAndWhereTheCaretLands) {
    namespace Key = md::MarkdownAttributeKey;
    struct Empty {
        md::MarkdownBlockKind kind;
        QString text;
        qsizetype caret;
    };
    // An empty paragraph has no characters to carry a kind, so the kinds differ in what they put
    // in. A heading adds nothing, a code block adds a zero-width space as a placeholder with the
    // caret before it, and a list adds its bullet and tab with the caret after both, at 2.
    const std::vector<Empty> empties{
        {md::MarkdownBlockKind::heading2, "", 0},
        {md::MarkdownBlockKind::codeBlock, QString(QChar(0x200B)), 0},
        {md::MarkdownBlockKind::bulletList, QStringLiteral("\u2022\t"), 2},
    };
    for (const Empty& c : empties) {
        SCOPED_TRACE(md::rawValue(c.kind).toStdString());
        open("");
        select(0);
        controller->applyBlockKind(c.kind);
        EXPECT_EQ(view->text().string(), c.text);
        EXPECT_EQ(view->selectedRange(), (md::TextRange{c.caret, 0}));
        EXPECT_EQ(view->documentUndoManager()->count(), 1);
        EXPECT_EQ(view->documentUndoManager()->undoText(), localized("段落样式"));
        EXPECT_EQ(controller->selectionState().blockKind, c.kind);
        // The attribute tells a placeholder from a zero-width space that belongs to the user's
        // text; the character alone cannot.
        if (c.kind == md::MarkdownBlockKind::codeBlock)
            EXPECT_TRUE(view->text().attributesAt(0).contains(Key::codeEmptyPlaceholder()));
        if (c.kind == md::MarkdownBlockKind::bulletList)
            EXPECT_TRUE(view->text().attributesAt(0).contains(Key::generatedPrefix()));
        // With no text the heading exists only as a state of the empty note. The typed letter must
        // pick it up, or the Markdown would be a plain "T".
        if (c.kind == md::MarkdownBlockKind::heading2) {
            view->insertText(QStringLiteral("T"));
            EXPECT_EQ(view->markdown(), "## T");
        }
    }

    // Three paragraphs numbered from 1: the caret stands at the old start plus the nine marker characters.
    open("a\nb\nc");
    select(0, view->text().length());
    controller->applyBlockKind(md::MarkdownBlockKind::orderedList);
    EXPECT_EQ(view->text().string(), "1. a\n2. b\n3. c");
    EXPECT_EQ(view->selectedRange(), (md::TextRange{9, 0}));

    // A paragraph that reads like a fence stays the code block's text.
    open("\\`\\`\\`\n\nafter");
    // The backslashes keep the three backticks from being read as a fence on loading, so the view
    // shows them as ordinary text inside a paragraph.
    select(1);
    controller->applyBlockKind(md::MarkdownBlockKind::codeBlock);
    EXPECT_EQ(md::MarkdownCodeBlocks::plainSource(md::MarkdownCodeBlocks::blocks(view->text()).front().range, view->text()),
              "```");
    EXPECT_TRUE(view->text().string().endsWith(QStringLiteral("after"))) << view->text().string().toStdString();
    // Into a code block an inline formula goes as its Markdown source.
    open("a $x^2$ b");
    select(1);
    controller->applyBlockKind(md::MarkdownBlockKind::codeBlock);
    EXPECT_EQ(view->markdown(), "```\na $x^2$ b\n```");
    // In the code block only `paragraph` does something: it unwraps, with the caret at the start.
    select(2);
    // Text inside a code block takes no other block kind directly. A heading request leaves the
    // Markdown unchanged; the block has to be unwrapped first.
    controller->applyBlockKind(md::MarkdownBlockKind::heading1);
    EXPECT_EQ(view->markdown(), "```\na $x^2$ b\n```");
    controller->applyBlockKind(md::MarkdownBlockKind::paragraph);
    EXPECT_EQ(view->text().string(), "a $x^2$ b");
    EXPECT_EQ(view->selectedRange(), (md::TextRange{0, 0}));
}

// Block kinds leave a selection touching protected source alone; several paragraphs become one code block
// without their marks and links.
TEST_F(EditorControllerTest, BlockKindsSkipProtectedSourceAndMakeOneCodeBlock) {
    namespace Key = md::MarkdownAttributeKey;
    const QString footnote = QStringLiteral("see[^n] more\n\n[^n]: the note");
    struct Refusal {
        const char* name;
        QString markdown;
        std::function<md::TextRange(const md::AttributedText&)> selection;
    };
    // Finds the first character of an inline token. The refusals build their ranges from it: a
    // caret at start + 1, and a selection from 1 with a length equal to the start, which ends one
    // character inside the token.
    const auto tokenStart = [](const md::AttributedText& text) {
        for (qsizetype i = 0; i < text.length(); ++i)
            if (text.attributesAt(i).contains(Key::inlineTokenID())) return i;
        return qsizetype(-1);
    };
    const std::vector<Refusal> refusals{
        {"caret inside an inline token", footnote,
         [&](const md::AttributedText& t) { return md::TextRange{tokenStart(t) + 1, 0}; }},
        {"selection into an inline token", footnote,
         [&](const md::AttributedText& t) { return md::TextRange{1, tokenStart(t)}; }},
        {"selection into preserved source", "---\ntitle: x\n---\n\nbody",
         [](const md::AttributedText& t) { return md::TextRange{0, t.string().indexOf(u"body") + 2}; }},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        open(c.markdown);
        const md::TextRange range = c.selection(view->text());
        ASSERT_TRUE(range.location >= 0 && range.length >= 0) << view->text().string().toStdString();
        select(range.location, range.length);
        const QString before = view->markdown();
        controller->applyBlockKind(md::MarkdownBlockKind::heading1);
        EXPECT_EQ(view->markdown(), before);
        // A refusal leaves no empty step behind, or the user's next undo would appear to do
        // nothing.
        EXPECT_EQ(view->documentUndoManager()->count(), 0);
    }

    open("**bold** [link](https://example.com/x)\nplain\nlast");
    select(0, view->text().length());
    controller->applyBlockKind(md::MarkdownBlockKind::codeBlock);
    // The text that was shown goes into the block: "bold" without its stars and "link" without its
    // address. Three paragraphs become three lines between one pair of fences.
    EXPECT_EQ(view->markdown(), "```\nbold link\nplain\nlast\n```");
    const md::AttributedText& text = view->text();
    const auto blocks = md::MarkdownCodeBlocks::blocks(text);
    ASSERT_EQ(blocks.size(), 1);
    // Collects the block ID of each character, line feeds included. One ID in the set means one
    // block; three adjacent blocks would give three.
    QSet<QString> ids;
    for (qsizetype i = blocks.front().range.location; i < blocks.front().range.end(); ++i) {
        const md::Attributes& attributes = text.attributesAt(i);
        ids.insert(attributes.value(Key::codeBlockID()).toString());
        for (const Mark mark : md::allInlineMarks())
            EXPECT_FALSE(attributes.contains(Key::inlineMarkKey(mark))) << i;
        EXPECT_FALSE(attributes.contains(md::DisplayKey::link)) << i;
    }
    EXPECT_EQ(ids.size(), 1);
    // A character without an ID yields an empty string, so a set of size one could also mean that
    // no character has an ID. This line rules that out.
    EXPECT_FALSE(ids.contains(QString()));
}

// A code block unwraps into its own characters as plain paragraphs: nothing in them is read as Markdown again,
// and the block's line break stays one line break wherever the block stands.
TEST_F(EditorControllerTest, UnwrappingACodeBlockKeepsItsCharactersAsPlainText) {
    namespace Key = md::MarkdownAttributeKey;
    struct Case {
        const char* name;
        QString markdown;
        QString code;  // a text inside the block, for the caret
        QString text;  // the view's text afterwards
    };
    // The blocks stand in front of other text, at the end of the note, and with nothing but the
    // placeholder. In the last case the zero-width space goes away and an empty line stays in its
    // place.
    const std::vector<Case> cases{
        {"marks and headings stay characters", "```\n**x** and `y`\n# not a heading\n```\n\nafter", "x",
         "**x** and `y`\n# not a heading\n\nafter"},
        {"links and spaces stay characters", "```\nsee https://example.com/x and [[Note]]  \n```\n\nafter", "see",
         "see https://example.com/x and [[Note]]  \n\nafter"},
        {"the last block of the note", "before\n\n```\nlast\n```\n", "last", "before\n\nlast\n"},
        {"only the placeholder", "```\n```\n\nafter", QString(QChar(0x200B)), "\n\nafter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.markdown);
        const QString before = view->text().string();
        ASSERT_GE(indexOf(c.code), 0) << before.toStdString();
        select(indexOf(c.code));
        ASSERT_EQ(controller->selectionState().context.kind, K::code);
        controller->applyBlockKind(md::MarkdownBlockKind::paragraph);
        EXPECT_EQ(view->text().string(), c.text) << view->text().string().toStdString();
        EXPECT_EQ(view->selectedRange().length, 0);
        // Comparing the text is not enough. A character could look right and still have been read
        // as strong, code, a link or a heading, so the attributes are checked one by one.
        for (qsizetype i = 0; i < view->text().length(); ++i) {
            const md::Attributes& attributes = view->text().attributesAt(i);
            EXPECT_FALSE(attributes.contains(Key::inlineMarkKey(Mark::strong))) << i;
            EXPECT_FALSE(attributes.contains(Key::inlineMarkKey(Mark::inlineCode))) << i;
            EXPECT_FALSE(attributes.contains(Key::inlineMarkKey(Mark::link))) << i;
            EXPECT_NE(attributes.value(Key::blockKind()).toString(), QStringLiteral("codeBlock")) << i;
            EXPECT_NE(attributes.value(Key::blockKind()).toString(), QStringLiteral("heading1")) << i;
        }
        EXPECT_EQ(view->documentUndoManager()->undoText(), localized("段落样式"));
        view->documentUndoManager()->undo();
        // The undo must restore the view's text exactly as it was before, with the placeholder
        // where the block had one.
        EXPECT_EQ(view->text().string(), before);
    }
}

TEST_F(EditorControllerTest, UnwrappingACalloutKeepsTheMarksOfItsBodyAndDropsItsTitle) {
    open("> [!NOTE]\n> plain **bold** and *it*\n> second line\n\nafter\n");
    const QString before = view->markdown();
    // Any place in the body will do: the command works on the whole callout around the caret.
    select(indexOf(QStringLiteral("plain")) + 2);
    ASSERT_EQ(controller->selectionState().context.kind, K::callout);
    controller->unwrapContainerBlock();
    // The title goes with the container, while strong and emphasis stay. The two body lines are
    // written with two spaces at the end of the first, which is Markdown's hard line break.
    EXPECT_EQ(view->markdown(), "plain **bold** and *it*  \nsecond line\n\nafter\n") << view->markdown().toStdString();
    const md::TextRange caret = view->selectedRange();
    EXPECT_EQ(caret, (md::TextRange{0, 0}));
    // The body's line break is a paragraph break now.
    EXPECT_FALSE(view->text().string().contains(QChar(0x2028))) << view->text().string().toStdString();
    // The paragraph that holds "second" must begin exactly at that word. If the break were still a
    // soft one, the paragraph would start at "plain".
    EXPECT_EQ(view->text().paragraphRange(indexOf(QStringLiteral("second"))).location, indexOf(QStringLiteral("second")));
    for (qsizetype i = 0; i < view->text().length(); ++i) {
        const md::Attributes& attributes = view->text().attributesAt(i);
        // Type and background are both checked, since a leftover background would still paint the
        // plain text as a callout.
        EXPECT_FALSE(attributes.contains(md::MarkdownAttributeKey::calloutType())) << i;
        EXPECT_FALSE(attributes.contains(md::MarkdownAttributeKey::blockBackground())) << i;
    }
    EXPECT_TRUE(view->text().attributesAt(indexOf(QStringLiteral("bold"))).contains(
        md::MarkdownAttributeKey::inlineMarkKey(Mark::strong)));
    EXPECT_EQ(view->documentUndoManager()->undoText(), localized("段落样式"));
    view->documentUndoManager()->undo();
    EXPECT_EQ(view->markdown(), before);
}

// The tidying hand-over through the controller: the request carries the selection and the note's address; the
// write-back takes a text that only changes punctuation and line breaks, over exactly the requested range with
// the caret after it, as one undo step, and refuses a changed word, another address and a note edited since.
TEST_F(EditorControllerTest, TidiedTextIsWrittenBackOnlyIntoTheNoteAndSelectionItCameFrom) {
    open("Before.\n\nalpha, beta, gamma\n\nAfter.\n");
    const QString original = QStringLiteral("alpha, beta, gamma");
    const qsizetype at = indexOf(original);
    ASSERT_GE(at, 0);
    select(at, original.size());
    const auto file = root.path() / "note.md";
    // Made while the original text is selected. The request remembers place, length, text and
    // address, and each of them is compared because the write-back later relies on them.
    const auto handOver = controller->makeOrganizationRequest(file);
    ASSERT_TRUE(handOver);
    EXPECT_EQ(handOver->request.location, at);
    EXPECT_EQ(handOver->request.length, original.size());
    EXPECT_EQ(handOver->request.selection, original.toStdString());
    EXPECT_EQ(handOver->request.documentURL, file);
    EXPECT_FALSE(handOver->request.id.empty());
    const QString beforeMarkdown = view->markdown();
    const QString beforeText = view->text().string();

    // A changed letter, or a note saved under another name meanwhile: refused, and the note stays as it was.
    EXPECT_FALSE(controller->applyOrganizationResult("alpha, beta, gamme", *handOver));
    // Changes the address in a copy and leaves the first hand-over untouched, as it is still
    // needed for the write-back that succeeds. The text passed here differs only in punctuation,
    // so the address is the one reason to refuse.
    auto renamed = *handOver;
    renamed.request.documentURL = root.path() / "renamed.md";
    EXPECT_FALSE(controller->applyOrganizationResult("alpha，beta，gamma", renamed));
    EXPECT_EQ(view->markdown(), beforeMarkdown);

    // Full-width commas and a line break: written over exactly the range, the caret after it, one named step.
    const QString tidied = QStringLiteral("alpha，beta，\ngamma");
    ASSERT_TRUE(controller->applyOrganizationResult(tidied.toStdString(), *handOver));
    const QString now = view->text().string();
    EXPECT_EQ(now.left(at), beforeText.left(at));
    EXPECT_EQ(now.mid(at, tidied.size()), tidied);
    // The tidied text is one character shorter, 17 instead of 18, so what follows moves forward by
    // one. Comparing both sides shows that nothing outside the range was touched.
    EXPECT_EQ(now.mid(at + tidied.size()), beforeText.mid(at + original.size()));
    EXPECT_EQ(view->selectedRange(), (md::TextRange{at + tidied.size(), 0}));
    EXPECT_EQ(view->documentUndoManager()->undoText(), localized("文字整理"));
    view->documentUndoManager()->undo();
    EXPECT_EQ(view->markdown(), beforeMarkdown);
    // Undo brings back the selection too, so the same words are marked again as when the request
    // was made.
    EXPECT_EQ(view->selectedRange(), (md::TextRange{at, original.size()}));

    // A request made, then one character typed elsewhere: the note changed, and nothing is written.
    select(at, original.size());
    const auto stale = controller->makeOrganizationRequest(file);
    ASSERT_TRUE(stale);
    // The edit lies behind the requested range, so the words and their place are still the same.
    // The write-back is refused all the same, because any change to the note since the request
    // counts.
    select(indexOf(QStringLiteral("After")));
    view->insertText(QStringLiteral("x"));
    const QString edited = view->markdown();
    EXPECT_FALSE(controller->applyOrganizationResult(tidied.toStdString(), *stale));
    EXPECT_EQ(view->markdown(), edited);
    // Nothing to tidy at a caret: no request.
    select(at);
    EXPECT_FALSE(controller->makeOrganizationRequest(file));
}

TEST_F(EditorControllerTest, TablesAreInsertedAndEditedAsOneStepEach) {
    open("x");
    select(1);
    // The first number counts the header as a row: 3 by 2 gives a header and two body rows. In the
    // Markdown the delimiter line comes on top, which makes four lines that start with a bar.
    controller->insertTable(3, 2);
    const QString inserted = view->markdown();
    EXPECT_TRUE(inserted.startsWith("x\n|")) << inserted.toStdString();
    const QStringList lines = inserted.split(u'\n');
    // Header, delimiter and two body rows of two cells each.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const QString& line) { return line.startsWith(u'|'); }), 4)
        << inserted.toStdString();
    // Three bars enclose two cells, so every line of the table has the full number of columns.
    for (const QString& line : lines)
        if (line.startsWith(u'|')) EXPECT_EQ(line.count(u'|'), 3) << line.toStdString();
    EXPECT_EQ(view->documentUndoManager()->undoText(), localized("插入表格"));
    // At the end of the note a plain line feed follows the table's last cell.
    ASSERT_GE(view->text().length(), 2);
    EXPECT_TRUE(view->text().string().endsWith(QStringLiteral("\n\n")));
    // The last character lies outside the table, which gives the user a place to go on writing
    // below it.
    EXPECT_FALSE(view->text().attributesAt(view->text().length() - 1).contains(md::MarkdownAttributeKey::tableID()));
    EXPECT_EQ(controller->selectionState().context.kind, K::tableCell);
    // The caret stands at the start of the first header cell, right after the line feed put before the table.
    EXPECT_EQ(view->selectedRange(), (md::TextRange{2, 0}));
    const auto first = md::MarkdownCodec::tableContext(view->text(), 2);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->row, 0);
    EXPECT_EQ(first->column, 0);
    // Counts the rows of the table at the caret, or gives -1 when the caret is not in a table. A
    // command that loses the table then shows up as a wrong count.
    const auto rowsOf = [this] {
        const auto context = md::MarkdownCodec::tableContext(view->text(), view->selectedRange().location);
        return context ? context->source.rows.size() : -1;
    };
    EXPECT_EQ(rowsOf(), 3);

    // nextCell in the last cell appends a row.
    const auto last = md::MarkdownCodec::tableContext(view->text(), view->selectedRange().location);
    ASSERT_TRUE(last);
    // Rows and columns count from 0, so row 2, column 1 is the last cell of a table of 3 by 2.
    select(md::MarkdownCodec::tableCellLocation(view->text(), last->range.location, 2, 1));
    controller->performTableAction(md::MarkdownTableAction::nextCell);
    EXPECT_EQ(rowsOf(), 4);
    EXPECT_EQ(view->documentUndoManager()->undoText(), localized("编辑表格"));
    const auto context = md::MarkdownCodec::tableContext(view->text(), view->selectedRange().location);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->row, 3);
    EXPECT_EQ(context->column, 0);

    // Deleting the header row only beeps.
    const QString before = view->markdown();
    // The table's start is taken from before the new row was added. It still holds, because rows
    // were only added below it.
    select(md::MarkdownCodec::tableCellLocation(view->text(), context->range.location, 0, 0));
    controller->performTableAction(md::MarkdownTableAction::deleteRows);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(view->markdown(), before);
    // Deleting every column beeps too; deleting a body row does not.
    select(md::MarkdownCodec::tableCellLocation(view->text(), context->range.location, 1, 0));
    controller->performTableAction(md::MarkdownTableAction::deleteRows);
    // The count stands at 1 from the refused header and is not reset, so it shows that deleting a
    // body row adds no further beep.
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(rowsOf(), 3);
}

// The table commands as the text view raises them (its table handler, which the controller installs), from a
// caret cell: the table's rows afterwards, the caret's cell, beeps and undo steps. Moves only move the caret.
TEST_F(EditorControllerTest, TableCommandsFromACaretCell) {
    using T = md::MarkdownTableAction;
    // Row 0 is the header, row 2 is the empty one, and text stands on both sides of the table, so
    // that damage outside the table would be seen too.
    const QString fourRows = "before\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n|  |  |\n| 3 | 4 |\n\nafter\n";
    const QList<QStringList> fourCells{{"a", "b"}, {"1", "2"}, {"", ""}, {"3", "4"}};
    struct Case {
        const char* name;
        QString markdown;
        int row, column;
        T action;
        QList<QStringList> rows;  // empty: the note stays byte for byte as it was
        int caretRow, caretColumn;
        int beeps;
    };
    // Cells run in reading order: next from the end of row 1 goes to the start of row 2, and
    // previous from the start of row 1 goes to the end of the header. Deleting the empty row from
    // row 3 takes away row 2, so the caret's row becomes 2. From row 1 the row above is the
    // header, which stays. A header or a last column that cannot be deleted beeps; the other
    // commands without effect are silent.
    const Case cases[] = {
        {"next cell moves right", fourRows, 1, 0, T::nextCell, {}, 1, 1, 0},
        {"next cell wraps to the next row", fourRows, 1, 1, T::nextCell, {}, 2, 0, 0},
        {"previous cell moves left", fourRows, 1, 1, T::previousCell, {}, 1, 0, 0},
        {"previous cell wraps to the row above", fourRows, 1, 0, T::previousCell, {}, 0, 1, 0},
        {"previous cell in the first header cell", fourRows, 0, 0, T::previousCell, {}, 0, 0, 0},
        {"a row above the header row", fourRows, 0, 1, T::insertRowAbove, {}, 0, 1, 0},
        {"deleting the only column", "| a |\n| --- |\n| 1 |\n\nafter\n", 1, 0, T::deleteColumns, {}, 1, 0, 1},
        {"deleting the header row", fourRows, 0, 1, T::deleteRows, {}, 0, 1, 1},
        {"previous empty row from row 1", fourRows, 1, 1, T::deletePreviousEmptyRow, {}, 1, 1, 0},
        {"an empty header row is never the previous empty row", "|  |  |\n| --- | --- |\n| 1 | 2 |\n\nafter\n", 1, 0,
         T::deletePreviousEmptyRow, {}, 1, 0, 0},
        {"previous row not empty", fourRows, 2, 1, T::deletePreviousEmptyRow, {}, 2, 1, 0},
        {"previous empty row from row 3", fourRows, 3, 1, T::deletePreviousEmptyRow,
         {{"a", "b"}, {"1", "2"}, {"3", "4"}}, 2, 1, 0},
        {"a column right of the last", fourRows, 1, 1, T::insertColumnRight,
         {{"a", "b", ""}, {"1", "2", ""}, {"", "", ""}, {"3", "4", ""}}, 1, 2, 0},
        {"a row below", fourRows, 1, 0, T::insertRowBelow, {{"a", "b"}, {"1", "2"}, {"", ""}, {"", ""}, {"3", "4"}}, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beeps = 0;
        open(c.markdown);
        // Walks to the first character that belongs to the table, because tableCellLocation needs
        // the table's start and some notes have text before it.
        qsizetype tableStart = 0;
        while (tableStart < view->text().length() &&
               !view->text().attribute(md::MarkdownAttributeKey::tableID(), tableStart).isValid())
            ++tableStart;
        ASSERT_LT(tableStart, view->text().length());
        select(md::MarkdownCodec::tableCellLocation(view->text(), tableStart, c.row, c.column));
        const QString before = view->markdown();
        // Loading may leave its own count, so the steps are compared with this number and not with
        // zero.
        const int steps = view->documentUndoManager()->count();
        ASSERT_TRUE(view->tableActionHandler);
        view->tableActionHandler(c.action);
        EXPECT_EQ(beeps, c.beeps);
        const auto after = md::MarkdownCodec::tableContext(view->text(), view->selectedRange().location);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->row, c.caretRow);
        EXPECT_EQ(after->column, c.caretColumn);
        EXPECT_EQ(view->selectedRange().length, 0);
        // The caret must be at the very start of the cell, with nothing selected, and not just
        // somewhere inside it.
        EXPECT_EQ(view->selectedRange().location,
                  md::MarkdownCodec::tableCellLocation(view->text(), after->range.location, c.caretRow, c.caretColumn));
        // An empty list of rows means that the command may move the caret or beep but must not
        // touch the note or the undo stack.
        if (c.rows.isEmpty()) {
            EXPECT_EQ(view->markdown(), before);
            EXPECT_EQ(view->documentUndoManager()->count(), steps);
            continue;
        }
        EXPECT_EQ(after->source.rows, c.rows);
        for (int alignment : after->source.alignments) EXPECT_EQ(alignment, 0) << "left-aligned";
        EXPECT_EQ(view->documentUndoManager()->count(), steps + 1);
        EXPECT_EQ(view->documentUndoManager()->undoText(), localized("编辑表格"));
        // What stands in front of the first bar is compared as it was. Together with the check of
        // the ending, this shows that a rebuilt table does not eat into the text around it.
        EXPECT_TRUE(view->markdown().startsWith(c.markdown.left(c.markdown.indexOf(u'|'))));
        EXPECT_TRUE(view->markdown().endsWith("\nafter\n")) << view->markdown().toStdString();
    }
}

// Sizes outside 1 … 100 insert nothing; neither does a table command while another control has the focus or
// in a hidden window.
TEST_F(EditorControllerTest, OutOfRangeTableSizesAndCommandsElsewhereDoNothing) {
    // Both limits are tried for rows and for columns, with the other number valid, so each refusal
    // has a single cause.
    open("x");
    const std::pair<int, int> sizes[] = {{0, 2}, {101, 2}, {2, 0}, {2, 101}};
    for (const auto& [rows, columns] : sizes) {
        select(1);
        controller->insertTable(rows, columns);
        EXPECT_EQ(view->markdown(), "x") << rows << "x" << columns;
        EXPECT_EQ(view->documentUndoManager()->count(), 0) << rows << "x" << columns;
    }
    // Of the allowed sizes, 100 rows is the largest, so the limit itself must still go through.
    controller->insertTable(100, 1);
    EXPECT_NE(view->markdown(), "x") << "the largest size is allowed";

    open("| a | b |\n| --- | --- |\n| 1 | 2 |\n\nafter\n");
    const qsizetype cell = indexOf("1");
    select(cell);
    // A second text field takes the focus, as a search field might. The table commands come
    // through the view's handler, which stays callable all the while.
    auto* other = new QPlainTextEdit(host.get());
    other->setGeometry(0, 0, 100, 30);
    other->show();
    other->setFocus();
    QApplication::processEvents();
    ASSERT_FALSE(view->hasFocus());
    const QString before = view->markdown();
    for (const auto action : {md::MarkdownTableAction::nextCell, md::MarkdownTableAction::insertRowBelow,
                              md::MarkdownTableAction::deleteTable}) {
        view->tableActionHandler(action);
        EXPECT_EQ(view->markdown(), before) << md::rawValue(action).toStdString();
        // The caret is checked as well, because nextCell changes no Markdown and would otherwise
        // pass without being noticed.
        EXPECT_EQ(view->selectedRange(), (md::TextRange{cell, 0})) << md::rawValue(action).toStdString();
    }
    EXPECT_EQ(view->documentUndoManager()->count(), 0);
    // Nor in a window that is not shown.
    other->hide();
    // The view gets its focus back before the window is hidden, so the hidden window is what stops
    // the command this time.
    view->setFocus();
    host->hide();
    QApplication::processEvents();
    view->tableActionHandler(md::MarkdownTableAction::nextCell);
    EXPECT_EQ(view->selectedRange(), (md::TextRange{cell, 0}));
}

// Rows chosen with the handles stand for the caret's row: with the header among them deleting only beeps; without
// it they go together and the caret lands in the first row that is left at their place.
TEST_F(EditorControllerTest, RowsChosenWithTheHandlesAreDeletedTogetherButNeverTheHeader) {
    using Range = MarkdownNativeTextView::TableIndexRange;
    open("| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n| 5 | 6 |\n\nafter\n");
    // The caret sits in the last row, outside the chosen ones. A command that went by the caret
    // would delete the wrong row here.
    select(indexOf("5"));
    view->setSelectedTableRows(Range{0, 2});
    const QString before = view->markdown();
    controller->performTableAction(md::MarkdownTableAction::deleteRows);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(view->markdown(), before);
    // Both ends belong to the range: 1 to 2 removes two rows and leaves the header and the row
    // with 5 and 6.
    view->setSelectedTableRows(Range{1, 2});
    controller->performTableAction(md::MarkdownTableAction::deleteRows);
    EXPECT_EQ(beeps, 1);
    const auto after = md::MarkdownCodec::tableContext(view->text(), view->selectedRange().location);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->source.rows, (QList<QStringList>{{"a", "b"}, {"5", "6"}}));
    // The row that was number 3 has moved up to number 1, the first place that became free, and
    // the caret is in it.
    EXPECT_EQ(after->row, 1);
    // The choice of rows is dropped with the rows. Kept, it would point at rows that are different
    // now or gone.
    EXPECT_FALSE(view->selectedTableRows());
}

TEST_F(EditorControllerTest, ImageReferencesEscapeTheirAlternativeText) {
    // Brackets and backslashes would end or change the alternative text and get a backslash in
    // front. A line feed becomes a space, since the reference has to stay on one line. A path with
    // a space needs angle brackets, or it would end at the space.
    EXPECT_EQ(MarkdownEditorController::imageMarkdown("img/x.png", "a]b\nc"), "![a\\]b c](img/x.png)");
    EXPECT_EQ(MarkdownEditorController::imageMarkdown("my pic.png", "[x]"), "![\\[x\\]](<my pic.png>)");
    EXPECT_EQ(MarkdownEditorController::imageMarkdown("a.png", "back\\slash"), "![back\\\\slash](a.png)");
    // The parser reads the alternative text back unescaped.
    const auto parsed = md::MarkdownCodec::attributedString("![a\\]b c](img/x.png)", std::nullopt, true);
    // Without this flag the loop would pass quietly if the parser produced no picture at all.
    bool found = false;
    for (qsizetype i = 0; i < parsed.length(); ++i) {
        const auto alt = parsed.attributesAt(i).value(md::MarkdownAttributeKey::imageAlt());
        if (alt.isValid()) {
            EXPECT_EQ(alt.toString(), "a]b c");
            EXPECT_EQ(parsed.attributesAt(i).value(md::MarkdownAttributeKey::imagePath()).toString(), "img/x.png");
            found = true;
            break;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(EditorControllerTest, ImagesGoInAtTheCaretAndAreDeletedWhole) {
    const QChar object(0xFFFC);
    // At a caret in a paragraph the picture goes in right there, with no line breaks around it.
    open("ab cd");
    select(2);
    controller->insertImage("pic.png", "");
    EXPECT_EQ(view->markdown(), "ab![](pic.png) cd");
    EXPECT_EQ(view->text().string(), QStringLiteral("ab") + object + QStringLiteral(" cd"));
    // The picture counts as a single character, so the caret moves from 2 to 3.
    EXPECT_EQ(view->selectedRange(), (md::TextRange{3, 0}));
    EXPECT_EQ(view->documentUndoManager()->undoText(), localized("插入图片"));
    view->undo();
    EXPECT_EQ(view->markdown(), "ab cd");

    struct Refusal {
        const char* name;
        QString markdown;
        std::function<md::TextRange(const QString&)> selection;
        bool readOnly;
        int beeps;
    };
    const QString table = QStringLiteral("text\n\n| a | b |\n| --- | --- |\n| cc | dd |\n");
    // In each case the note must stay as it is, without a beep. The ranges reach into a table, sit
    // in a cell or begin on a picture; in the read-only case the place is fine and only the view
    // forbids the change.
    const std::vector<Refusal> refusals{
        // A selection reaching into a table is a mixed selection, where no block goes in (and nothing beeps).
        {"into a table", table, [](const QString& t) { return md::TextRange{1, t.indexOf(u"cc") - 1}; }, false, 0},
        {"caret in a cell", table, [](const QString& t) { return md::TextRange{t.indexOf(u"dd") + 1, 0}; }, false, 0},
        {"read-only", "plain", [](const QString&) { return md::TextRange{2, 0}; }, true, 0},
        // A selection that starts on a picture holds the picture, so it is mixed too.
        {"from a picture on", "a ![pic](pic.png) bc",
         [](const QString& t) { return md::TextRange{t.indexOf(QChar(0xFFFC)), 3}; }, false, 0},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        open(c.markdown);
        view->setReadOnly(c.readOnly);
        const md::TextRange range = c.selection(view->text().string());
        select(range.location, range.length);
        const QString before = view->markdown();
        // Reset after the note is opened and the selection made, so only the command's own beeps
        // are counted.
        beeps = 0;
        controller->insertImage("pic.png", "alt");
        EXPECT_EQ(view->markdown(), before);
        EXPECT_EQ(beeps, c.beeps);
    }

    // The caret on the image: the whole image is deleted as one step.
    open("text\n\n![pic](pic.png)");
    select(indexOf(QString(object)));
    // Confirms that the caret counts as being on the picture before the deletion, so a failure
    // below is the command's and not the selection's.
    ASSERT_TRUE(MarkdownEditorController::selectedImageRange(*view)) << view->text().string().toStdString();
    controller->deleteSelectedImage();
    EXPECT_FALSE(view->text().string().contains(object));
    EXPECT_FALSE(view->markdown().contains(u"pic.png"));
    EXPECT_EQ(view->documentUndoManager()->undoText(), localized("删除图片"));
    // The refreshed state must forget the path, or controls for a picture would go on pointing at
    // one that is gone.
    EXPECT_FALSE(controller->selectionState().selectedImagePath);
    view->undo();
    EXPECT_TRUE(view->markdown().contains(u"![pic](pic.png)"));
}

// A caret after the last character of the text, a picture, deletes that picture.
TEST_F(EditorControllerTest, APictureThatEndsTheTextIsDeletedFromTheCaretAfterIt) {
    namespace Key = md::MarkdownAttributeKey;
    const QChar object(0xFFFC);
    open("text\n\n![pic](pic.png)");
    // The picture's line end and the closing paragraph go, so the picture is the last character.
    const qsizetype length = view->text().length();
    view->setSelectedRange(md::TextRange{length - 2, 2});
    QTest::keyClick(view, Qt::Key_Delete);
    const qsizetype end = view->text().length();
    // Makes sure the keystroke removed only the two line ends and left the picture, on which the
    // rest of the test depends.
    ASSERT_TRUE(view->text().attributesAt(end - 1).contains(Key::imagePath())) << view->text().string().toStdString();
    select(end);
    controller->deleteSelectedImage();
    EXPECT_FALSE(view->text().string().contains(object));
    // The picture stood at end - 1, so after its removal the new end of the text is that same
    // offset.
    EXPECT_EQ(view->selectedRange(), (md::TextRange{end - 1, 0}));
    EXPECT_EQ(view->documentUndoManager()->undoText(), localized("删除图片"));
}

// A picture wider than the text column goes in at the column's width, view width − 2 × inset − 16 (at least
// 80); the view then fits its images to that content width itself, except in a view of 100 or less.
TEST_F(EditorControllerTest, AWidePictureGoesInAtTheWidthOfTheTextColumn) {
    // Four times as wide as high, so the expected height is always a quarter of the shown width.
    QImage wide(2000, 500, QImage::Format_RGB32);
    wide.fill(Qt::darkBlue);
    ASSERT_TRUE(wide.save(QString::fromStdString((root / "wide.png").string())));
    const struct {
        const char* name;
        int viewWidth;
        double shownWidth;
        std::optional<double> contentWidth;  // none: the view refits nothing
    } rows[] = {
        {"a wide view", 800, 744, 744},
        {"a view too narrow to refit", 90, 80, std::nullopt},
    };
    // With an inset of 20 the wide view gives 800 - 40 - 16 = 744, and a height of 186. The narrow
    // one gives 90 - 40 - 16 = 34, which is raised to 80, with a height of 20.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        open("ab cd");
        view->setGeometry(0, 0, row.viewWidth, 520);
        view->document()->setDocumentMargin(20);
        QApplication::processEvents();
        ASSERT_EQ(view->viewport()->width(), row.viewWidth);
        // Read before the insertion, because in the narrow view the expectation is that this
        // number does not change.
        const double before = view->lastImageContentWidth;
        select(2);
        controller->insertImage("wide.png", "");
        std::optional<QSizeF> shown;
        // Reads the bounds from the attachment in the text, the size the picture really has there;
        // the Markdown would not show it.
        view->text().enumerateAttribute(md::DisplayKey::attachment, md::TextRange{0, view->text().length()},
                                        [&](md::TextRange, const QVariant& value) {
                                            if (value.canConvert<md::MarkdownAttachmentRef>())
                                                shown = value.value<md::MarkdownAttachmentRef>().object->bounds;
                                        });
        ASSERT_TRUE(shown);
        EXPECT_DOUBLE_EQ(shown->width(), row.shownWidth);
        EXPECT_DOUBLE_EQ(shown->height(), row.shownWidth / 4);
        EXPECT_DOUBLE_EQ(view->lastImageContentWidth, row.contentWidth.value_or(before));
    }
}

TEST_F(EditorControllerTest, InlineMarksToggleOverTheRangeOrForTheTextTypedNext) {
    const QString strong = md::MarkdownAttributeKey::inlineMarkKey(Mark::strong);
    const QString emphasis = md::MarkdownAttributeKey::inlineMarkKey(Mark::emphasis);
    // Partly strong: the first toggle makes all of it strong, the second none of it.
    open("one **two** three");
    // "three" begins at 8 in the view's text, so the range covers "one two" and leaves out the
    // space after it. The stars in the Markdown do not count.
    select(0, indexOf("three") - 1);
    controller->applyInlineMark(Mark::strong);
    EXPECT_EQ(view->markdown(), "**one two** three");
    EXPECT_EQ(view->documentUndoManager()->undoText(), localized("文字格式"));
    select(0, indexOf("three") - 1);
    controller->applyInlineMark(Mark::strong);
    EXPECT_EQ(view->markdown(), "one two three");

    // A caret changes only the typing attributes: the next typed text carries the mark, twice takes it away.
    open("plain ");
    // Offset 6 is the end of the text, after the space. With no characters selected there is
    // nothing to mark, so the Markdown stays the same until something is typed.
    select(6);
    controller->applyInlineMark(Mark::emphasis);
    EXPECT_EQ(view->markdown(), "plain ");
    EXPECT_TRUE(view->typingAttributes().contains(emphasis));
    controller->applyInlineMark(Mark::emphasis);
    EXPECT_FALSE(view->typingAttributes().contains(emphasis));
    controller->applyInlineMark(Mark::strong);
    view->insertText(QStringLiteral("bold"));
    EXPECT_EQ(view->markdown(), "plain **bold**");
    // The typed word begins at 6, so offset 7 lies inside it.
    EXPECT_TRUE(view->text().attributesAt(7).contains(strong));
}

// In a callout's body only the marks of running text apply: code does nothing, not even a step to undo,
// while strong goes on as one step.
TEST_F(EditorControllerTest, InACalloutCodeMarksNothingAndStrongMarksTheSelection) {
    open("> [!NOTE]\n> body words\n\nafter\n");
    const QString before = view->markdown();
    select(indexOf("words"), 5);
    ASSERT_EQ(controller->selectionState().context.kind, K::callout);
    controller->applyInlineMark(Mark::inlineCode);
    EXPECT_EQ(view->markdown(), before);
    EXPECT_EQ(view->documentUndoManager()->count(), 0);
    // The mark must not wait in the typing attributes either, or the next typed word would become
    // code inside the callout.
    EXPECT_FALSE(view->typingAttributes().contains(md::MarkdownAttributeKey::inlineMarkKey(Mark::inlineCode)));
    controller->applyInlineMark(Mark::strong);
    EXPECT_EQ(view->markdown(), "> [!NOTE]\n> body **words**\n\nafter\n") << view->markdown().toStdString();
    EXPECT_EQ(view->documentUndoManager()->count(), 1);
    EXPECT_EQ(view->documentUndoManager()->undoText(), localized("文字格式"));
}

TEST_F(EditorControllerTest, AnImageFlowGetsItsSelectionBackOnlyInTheSameDocument) {
    open("hello world");
    // Keeps the text, the selection and the address from the moment an image flow starts. All of
    // it is compared when the flow returns, since the user may have gone on working meanwhile.
    const MarkdownEditorController::ImageInsertionTarget target{view->text(), {6, 5}, view->documentURL()};
    EXPECT_FALSE(controller->restoreImageInsertionTarget(std::nullopt));
    // Moves the caret away first, so the restored range can only come from the target.
    select(2);
    EXPECT_TRUE(controller->restoreImageInsertionTarget(target));
    EXPECT_EQ(view->selectedRange(), (md::TextRange{6, 5}));
    // Another address, or one character typed: refused, the selection stays.
    auto moved = target;
    moved.documentURL = QUrl::fromLocalFile(QStringLiteral("/elsewhere/other.md"));
    select(1);
    EXPECT_FALSE(controller->restoreImageInsertionTarget(moved));
    view->insertText(QStringLiteral("x"));
    // The address matches again here, and the typed letter alone makes the target out of date. The
    // caret stays at 2, behind the letter typed at 1.
    EXPECT_FALSE(controller->restoreImageInsertionTarget(target));
    EXPECT_EQ(view->selectedRange(), (md::TextRange{2, 0}));
}

TEST_F(EditorControllerTest, AThematicBreakGoesInFrontOfTheSelectionOnALineOfItsOwn) {
    const QString rule(QChar(0x200B));
    struct Case {
        const char* name;
        md::TextRange selection;
        QString text;
        qsizetype caret;
    };
    // The selected text is never replaced: the line goes in at the selection's start. The caret
    // lands behind the line's own line feed. In the second case "ab", a line feed, the placeholder
    // and another line feed make 5; at the start of the text no line feed is needed in front,
    // which gives 2.
    const std::vector<Case> cases{
        {"at the start", {0, 0}, rule + QStringLiteral("\nabcd"), 2},
        {"inside a line", {2, 0}, QStringLiteral("ab\n") + rule + QStringLiteral("\ncd"), 5},
        {"before a selection", {1, 2}, QStringLiteral("a\n") + rule + QStringLiteral("\nbcd"), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open("abcd");
        select(c.selection.location, c.selection.length);
        controller->insertThematicBreak();
        EXPECT_EQ(view->text().string(), c.text);
        const qsizetype at = view->text().string().indexOf(rule);
        // The zero-width space alone could be any placeholder, so the block kind on it is what
        // makes it a thematic break.
        EXPECT_EQ(view->text().attributesAt(at).value(md::MarkdownAttributeKey::blockKind()).toString(), "thematicBreak");
        EXPECT_EQ(view->selectedRange(), (md::TextRange{c.caret, 0}));
        EXPECT_EQ(view->documentUndoManager()->undoText(), localized("分割线"));
        // Either spelling is a thematic break in Markdown, so the test does not depend on which
        // one is written.
        EXPECT_TRUE(view->markdown().contains(u"***") || view->markdown().contains(u"---"))
            << view->markdown().toStdString();
    }
}

TEST_F(EditorControllerTest, UndoAndRedoDoNothingWhileAnotherControlHasTheFocus) {
    open("hello");
    select(5);
    view->insertText(QStringLiteral("!"));
    ASSERT_EQ(view->markdown(), "hello!");
    auto* other = new QWidget(host.get());
    other->setFocusPolicy(Qt::StrongFocus);
    other->show();
    other->setFocus();
    QApplication::processEvents();
    controller->undo();
    EXPECT_EQ(view->markdown(), "hello!");
    view->setFocus();
    QApplication::processEvents();
    controller->undo();
    // The same call that did nothing a moment ago works now. The step had been kept and not lost
    // while the other control had the focus.
    EXPECT_EQ(view->markdown(), "hello");
    other->setFocus();
    QApplication::processEvents();
    controller->redo();
    // There is a step to redo at this point, left by the undo above, so doing nothing is a refusal
    // and not an empty stack.
    EXPECT_EQ(view->markdown(), "hello");
}

// Undo, redo and deleting a picture need a window that is shown; a view that is its own window, placed in
// none, takes them even unshown.
TEST_F(EditorControllerTest, UndoRedoAndPictureDeletionDoNothingInAHiddenWindow) {
    const QChar object(0xFFFC);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<void()> command;
    };
    // The preparation runs while the window is shown and gives each command something to do: a
    // deleted picture to undo, or an undone deletion to redo.
    const std::vector<Case> cases{
        {"undo", [&] { controller->deleteSelectedImage(); }, [&] { controller->undo(); }},
        {"redo", [&] { controller->deleteSelectedImage(); controller->undo(); }, [&] { controller->redo(); }},
        {"delete the picture", [] {}, [&] { controller->deleteSelectedImage(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open("text\n\n![pic](pic.png)");
        select(indexOf(QString(object)));
        c.prepare();
        const QString before = view->markdown();
        host->hide();
        ASSERT_FALSE(view->window()->isVisible());
        c.command();
        EXPECT_EQ(view->markdown(), before);
        // Taking the view out of its parent makes it a window of its own and does not show it. The
        // very command that was refused must work now, which ties the refusal to the hidden window
        // around the view.
        view->setParent(nullptr);
        ASSERT_TRUE(view->isWindow());
        ASSERT_FALSE(view->isVisible());
        c.command();
        EXPECT_NE(view->markdown(), before);
        // Goes back into the host so that the next open, which destroys the host, destroys this
        // view as well.
        view->setParent(host.get());
    }
}

TEST_F(EditorControllerTest, ALinkGoesOnTheSelectionOrInAtTheCaretAndIsSelected) {
    struct Case {
        const char* name;
        QString markdown;
        std::function<md::TextRange(const QString&)> selection;
        QString title;
        QString destination;
        QString expected;
        qsizetype selectedLength;  // of the linked text afterwards; -1: nothing changed
    };
    // An empty title falls back to the address, which is 19 characters long and fully selected
    // afterwards. A title equal to the selected text keeps the text's marks, while a new one
    // replaces the text. An address with a space is no URL and changes nothing. In a cell the link
    // goes in at the caret; in code it is refused.
    const std::vector<Case> cases{
        {"caret, no title", "go ", [](const QString&) { return md::TextRange{3, 0}; }, "", "https://example.org",
         "go [https://example.org](https://example.org)", 19},
        {"same title keeps marks", "a **bold** b", [](const QString& t) { return md::TextRange{t.indexOf(u"bold"), 4}; },
         "bold", "https://x.org", "a [**bold**](https://x.org) b", 4},
        {"new title", "a word b", [](const QString& t) { return md::TextRange{t.indexOf(u"word"), 4}; }, "text",
         "https://x.org", "a [text](https://x.org) b", 4},
        {"no URL", "a word b", [](const QString& t) { return md::TextRange{t.indexOf(u"word"), 4}; }, "",
         "http://exa mple.org", "a word b", -1},
        {"in a cell", "| a | b |\n| --- | --- |\n| cc | dd |\n",
         [](const QString& t) { return md::TextRange{t.indexOf(u"dd") + 2, 0}; }, "x", "https://x.org",
         "| a | b |\n| --- | --- |\n| cc | dd[x](https://x.org) |\n", 1},
        {"in code", "```\ncode\n```\n", [](const QString& t) { return md::TextRange{t.indexOf(u"code") + 1, 0}; }, "x",
         "https://x.org", "```\ncode\n```\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.markdown);
        const md::TextRange range = c.selection(view->text().string());
        select(range.location, range.length);
        const QString before = view->markdown();
        controller->applyLink(c.title, c.destination);
        if (c.selectedLength < 0) {
            EXPECT_EQ(view->markdown(), before);
            continue;
        }
        EXPECT_EQ(view->markdown(), c.expected);
        EXPECT_EQ(view->selectedRange(), (md::TextRange{range.location, c.selectedLength}));
        EXPECT_EQ(view->documentUndoManager()->undoText(), localized("链接"));
        // The new selection lies on the link, so the state must report its address at once, ready
        // for editing.
        EXPECT_EQ(controller->selectionState().selectedLink, std::optional<QString>(c.destination));
    }
}

TEST_F(EditorControllerTest, NeitherLinkCommandChangesACodeBlockOrACallout) {
    struct Case {
        const char* name;
        QString markdown;
        QString at;       // the text the caret or selection is on
        bool selectWord;  // the whole of `at`, else the caret inside it
        bool remove;      // removeLink, else applyLink
    };
    // The same sentence stands in both blocks. In the callout it holds a real link; in the code
    // block the brackets are just characters. Adding and removing are tried in each.
    const QString callout = QStringLiteral("> [!NOTE]\n> see [the guide](https://example.org/a) now\n\nafter\n");
    const QString code = QStringLiteral("```\nsee [the guide](https://example.org/a) now\n```\n");
    const std::vector<Case> cases{
        {"link on a callout's word", callout, "now", true, false},
        {"link at a callout's caret", callout, "see", false, false},
        {"link removed in a callout", callout, "guide", false, true},
        {"link on a code block's word", code, "now", true, false},
        {"link removed in a code block", code, "guide", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.markdown);
        const qsizetype at = indexOf(c.at);
        ASSERT_GE(at, 0);
        if (c.selectWord) select(at, c.at.size());
        else select(at + 1);
        const QString before = view->markdown();
        // The name of the last step is compared, so a command that changed no text but still
        // pushed a step would be caught.
        const QString step = view->documentUndoManager()->undoText();
        if (c.remove) controller->removeLink();
        else controller->applyLink(QStringLiteral("x"), QStringLiteral("https://x.org"));
        EXPECT_EQ(view->markdown(), before);
        EXPECT_EQ(view->documentUndoManager()->undoText(), step) << "no step is left";
    }
}

TEST_F(EditorControllerTest, RemovingALinkTakesTheWholeRunAtTheCaret) {
    open(QStringLiteral("see [the guide](https://example.org/a) now\n"));
    // The caret is in the middle of the second word and nothing is selected. The whole linked run
    // "the guide" must lose its link, not just the word or the part behind the caret.
    select(indexOf(QStringLiteral("guide")) + 2);
    ASSERT_TRUE(controller->selectionState().selectedLink);
    controller->removeLink();
    EXPECT_EQ(view->markdown(), QStringLiteral("see the guide now\n"));
    EXPECT_EQ(view->documentUndoManager()->undoText(), localized("删除链接"));
    EXPECT_FALSE(controller->selectionState().selectedLink);
    view->undo();
    EXPECT_EQ(view->markdown(), QStringLiteral("see [the guide](https://example.org/a) now\n"));
    // Where there is no link nothing changes and no step is left.
    view->documentUndoManager()->clear();
    select(1);
    controller->removeLink();
    EXPECT_EQ(view->documentUndoManager()->count(), 0);
}

TEST_F(EditorControllerTest, TheWholeNotesSourcePanelAppliesTheNoteOrSaysItChanged) {
    using Panel = MarkdownExtensionSourcePopover;
    open(QStringLiteral("# Title\n\nbody text\n"));
    // Tells whether a panel was opened. The second call answers false because one is already open
    // for this view.
    ASSERT_TRUE(view->editSource());
    auto* popover = Panel::openFor(view);
    ASSERT_NE(popover, nullptr);
    EXPECT_FALSE(view->editSource());  // one at a time
    EXPECT_EQ(controller->editingContext().kind, MarkdownEditingContext::Kind::object);
    // The whole note: the plain title, no Delete, at most 900 x 650.
    EXPECT_EQ(popover->content(), Panel::Content::wholeNote);
    EXPECT_EQ(popover->panel()->findChild<QWidget*>("markdown.source.delete"), nullptr);
    EXPECT_EQ(popover->panel()->accessibleName(), localized("markdown.extension.edit"));
    EXPECT_LE(popover->panel()->width(), 900);
    EXPECT_LE(popover->panel()->height(), 650);
    EXPECT_EQ(popover->model().original(), QStringLiteral("# Title\n\nbody text\n"));
    // The edit goes into the panel's model only. The note changes when save is called, as one
    // named step, and then holds exactly the text from the panel.
    popover->model().setSource(QStringLiteral("# Title\n\n**body** text\n"));
    EXPECT_TRUE(popover->saveEnabled());
    EXPECT_TRUE(popover->save());
    EXPECT_EQ(view->markdown(), QStringLiteral("# Title\n\n**body** text\n"));
    EXPECT_EQ(view->documentUndoManager()->undoText(), localized("markdown.source.edit"));
    // The panel closes through the event loop after a successful save, so the test waits and does
    // not look at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Panel::openFor(view) == nullptr; }));

    // The note changes while the panel is open: nothing is applied and the card says why.
    ASSERT_TRUE(view->editSource());
    popover = Panel::openFor(view);
    ASSERT_NE(popover, nullptr);
    select(view->text().length());
    // Typed into the note after the panel took its copy. Saving now would throw this letter away,
    // which is why save must answer false.
    view->insertText(QStringLiteral("!"));
    popover->model().setSource(QStringLiteral("replaced\n"));
    EXPECT_FALSE(popover->save());
    auto* error = popover->panel()->findChild<QLabel*>("markdown.source.error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), localized("markdown.source.changed"));
    EXPECT_NE(view->markdown(), QStringLiteral("replaced\n"));
    // A refused save leaves the panel open with its message, so it has to be closed by hand.
    popover->cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Panel::openFor(view) == nullptr; }));
}

TEST_F(EditorControllerTest, AnIdenticalRefreshDoesNotNotifyAndRequestsCoalesce) {
    open("text");
    select(1);
    int changes = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(controller.get(), &MarkdownEditorController::selectionStateChanged, &listener, [&] { ++changes; });
    // The state worked out again equals the published one, so no signal goes out. Observers can
    // rely on a signal meaning a real change.
    controller->refreshSelectionState();
    EXPECT_EQ(changes, 0);
    // A moved selection is published at once, before the event loop runs again.
    view->setSelectedRange(md::TextRange{3, 0});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(controller->selectionState().status.column, 4);
    controller->scheduleSelectionRefresh();
    // Two requests come in, but the state has not changed since the last one was published, so the
    // count stays at 1 whatever runs.
    controller->scheduleSelectionRefresh();
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(controller->selectionState().status.column, 4);
}

// Requests made while a refresh runs (an observer reacting to the published change) become one refresh after
// it, which sees what changed meanwhile.
TEST_F(EditorControllerTest, RefreshesRequestedDuringARefreshRunOnceAfterIt) {
    open("text");
    select(1);
    // Lets refreshes left over from opening the note finish first. One that ran later would upset
    // the counts below.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    int changes = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(controller.get(), &MarkdownEditorController::selectionStateChanged, &listener, [&] {
        ++changes;
        // Each change below is seen only by a later refresh.
        if (changes == 1) {
            controller->refreshSelectionState();
            controller->refreshSelectionState();
            view->setReadOnly(false);
        } else if (changes == 2) {
            view->setReadOnly(true);  // a second later refresh would publish this
        }
    });
    view->setReadOnly(true);
    controller->refreshSelectionState();
    // Still 1 right after the call: the nested requests were put off and not carried out on the
    // spot.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(controller->selectionState().context.kind, K::unavailable);
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes >= 2; }, 30'000));
    EXPECT_EQ(controller->selectionState().context.kind, K::ordinary);
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    // The second handler call left the view read-only again. One refresh too many would see that,
    // raise the count to 3 and turn the context unavailable.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(controller->selectionState().context.kind, K::ordinary);
}

TEST_F(EditorControllerTest, WholeTableRowsOrColumnsChosenWithTheHandlesAreAnObject) {
    using Range = MarkdownNativeTextView::TableIndexRange;
    const struct {
        const char* name;
        // A pointer to the setter lets rows and columns go through the same steps.
        void (MarkdownNativeTextView::*choose)(std::optional<Range>);
    } cases[] = {{"rows", &MarkdownNativeTextView::setSelectedTableRows},
                 {"columns", &MarkdownNativeTextView::setSelectedTableColumns}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open("| a | b |\n| --- | --- |\n| cc | dd |\n");
        select(indexOf("dd") + 1);
        ASSERT_EQ(controller->selectionState().context.kind, K::tableCell);
        int changes = 0;
        QObject listener;  // disconnects the handler before the locals it uses go
        QObject::connect(controller.get(), &MarkdownEditorController::selectionStateChanged, &listener,
                         [&] { ++changes; });
        // The handles' choice reaches the controller through the view's context handler: one deferred refresh.
        (view->*c.choose)(Range{1, 1});
        controller->scheduleSelectionRefresh();
        // Nothing may be published before the event loop runs. Afterwards the request made by the
        // choice and the extra one above show up as a single change.
        EXPECT_EQ(changes, 0);
        QApplication::processEvents();
        QApplication::processEvents();
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(controller->editingContext().kind, K::object);
        EXPECT_EQ(controller->selectionState().context.kind, K::object);
        EXPECT_EQ(controller->selectionState().enabledActions, std::set<A>{A::source});
        EXPECT_TRUE(controller->selectionState().enabledMarks.empty());
    }
}

TEST(ActionRowTest, WidthsStepWholeButtonsAndTheMenuNeverStartsWithADivider) {
    // With no action shown, the overflow button alone takes 30. Each action adds 34, or 43 where a
    // new group begins, as from 132 to 175 and from 243 to 286. The fifteenth begins a group too
    // but adds only 9, because the overflow button and its gap, 34 together, are no longer needed.
    const std::vector<int> widths{30, 64, 98, 132, 175, 209, 243, 286, 320, 354, 388, 422, 456, 490, 524, 533};
    for (int n = 0; n <= 15; ++n) EXPECT_EQ(MarkdownActionRow::actionRowWidth(n), widths[std::size_t(n)]) << n;
    // A button shows whole or not at all: 63.9 holds none and 64 holds one. Extra width beyond 533
    // adds nothing, as there are just 15 actions.
    const std::vector<std::pair<double, int>> counts{{532.9, 14}, {533, 15}, {2000, 15}, {63.9, 0}, {0, 0}, {64, 1}, {175, 4}};
    for (const auto& [width, count] : counts) EXPECT_EQ(MarkdownActionRow::visibleActionCount(width), count) << width;

    MarkdownActionRow row;
    row.show();
    for (int n = 0; n <= 15; ++n) {
        row.resize(int(MarkdownActionRow::actionRowWidth(n)), 28);
        EXPECT_EQ(row.visibleCount(), n);
        const auto entries = row.overflowEntries();
        EXPECT_EQ(row.overflowButton()->isVisibleTo(&row), n < 15);
        if (n == 15) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_FALSE(entries.empty());
        EXPECT_TRUE(entries.front().has_value()) << n;
        // The menu goes on exactly where the row stops: with n buttons shown, its first entry is
        // the action with index n.
        EXPECT_EQ(*entries.front(), allToolbarActions()[std::size_t(n)]);
        EXPECT_TRUE(entries.back().has_value());
        // A divider stands only before a group's first action, never first in the menu.
        std::vector<MarkdownToolbarAction> afterDividers;
        // An entry without a value is a divider. Starting at 1 also lets each entry look at the
        // one before it.
        for (std::size_t i = 1; i < entries.size(); ++i)
            if (!entries[i - 1]) afterDividers.push_back(*entries[i]);
        std::vector<MarkdownToolbarAction> groupStarts;
        // Strictly greater, because a group that begins right at n opens the menu and needs no
        // divider in front of it.
        for (const MarkdownToolbarAction a : {MarkdownToolbarAction::quote, MarkdownToolbarAction::table, MarkdownToolbarAction::source})
            if (int(a) > n) groupStarts.push_back(a);
        EXPECT_EQ(afterDividers, groupStarts) << n;
        // The hidden actions and one divider for each later group make up the whole menu, so there
        // are no doubled dividers.
        EXPECT_EQ(entries.size(), std::size_t(15 - n) + groupStarts.size()) << n;
    }
    EXPECT_EQ(MarkdownToolbarIconButton::widthFor("tessaril.exportPDF"), 60);
    EXPECT_EQ(MarkdownToolbarIconButton::widthFor("link"), 30);
    EXPECT_EQ(MarkdownToolbarIconButton::highlightOpacity(true, true, true), 0.14);
    EXPECT_EQ(MarkdownToolbarIconButton::highlightOpacity(true, false, true), 0.10);
    EXPECT_EQ(MarkdownToolbarIconButton::highlightOpacity(false, true, false), 0.0);
}

// An active button's highlight is a continuous shape over the whole button, its symbol 14 points across,
// lifted by a point for the three symbols that sit low.
TEST(ActionRowTest, AnIconButtonDrawsAContinuousHighlightBehindA14PointSymbol) {
    for (const char* symbol : {"link", "list.bullet"}) {
        MarkdownToolbarIconButton button(QString::fromLatin1(symbol), QStringLiteral("title"));
        button.setActive(true);
        button.show();
        test::PaintedPaths paths(button.size());
        // Only the button and its children are drawn, without the window's background, which would
        // otherwise count as a painted shape of its own.
        button.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        const QRectF whole(button.rect());
        const auto highlight = paths.paintedWithin(whole);
        ASSERT_EQ(highlight.size(), 1u) << symbol;
        EXPECT_TRUE(test::PaintedPaths::sameOutline(highlight.front().path, continuousRoundedRect(whole, 7))) << symbol;
        ASSERT_EQ(paths.pictures().size(), 1u) << symbol;
        const double lift = std::string_view(symbol) == "list.bullet" ? 1 : 0;
        // The symbol is centred: half of 14 is taken from the centre on both axes, and the bullet
        // list then moves up by 1.
        EXPECT_EQ(paths.pictures().front(), QRectF(whole.center().x() - 7, whole.center().y() - 7 - lift, 14, 14)) << symbol;
    }
}

// A button whose action is off is drawn at 0.35 of its full strength and takes no press.
TEST(ActionRowTest, AnIconButtonWhoseActionIsOffIsDimmedAndCannotBePressed) {
    const auto strongestAlpha = [](MarkdownToolbarIconButton& button) {
        QImage image(button.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // The strongest alpha in the picture stands for the strength of the drawing. It needs no
        // knowledge of where the symbol has its solid parts.
        int strongest = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) strongest = std::max(strongest, qAlpha(image.pixel(x, y)));
        return strongest;
    };
    for (const char* symbol : {"tessaril.organizeText", "link"}) {
        struct Row {
            bool actionEnabled;
            double strength;
            int presses;
        };
        int full = 0;
        // The enabled row has to come first, since its alpha is the full strength against which
        // the disabled one is measured.
        for (const Row row : {Row{true, 1.0, 1}, Row{false, 0.35, 0}}) {
            SCOPED_TRACE(std::string(symbol) + (row.actionEnabled ? " on" : " off"));
            MarkdownToolbarIconButton button(QString::fromLatin1(symbol), QStringLiteral("title"));
            button.setActionEnabled(row.actionEnabled);
            button.show();
            int presses = 0;
            QObject::connect(&button, &QAbstractButton::clicked, &button, [&] { ++presses; });
            QTest::mouseClick(&button, Qt::LeftButton, {}, button.rect().center());
            EXPECT_EQ(presses, row.presses);
            const int alpha = strongestAlpha(button);
            if (row.actionEnabled) full = alpha;
            // A symbol that was not drawn, or only faintly, would make the ratio below
            // meaningless.
            ASSERT_GT(full, 200);
            EXPECT_NEAR(double(alpha) / full, row.strength, 0.02);
        }
    }
}

// The rounded highlight under the pointer: stronger while hovered only on a button whose action is on; a
// button whose action is off keeps the plain mark of an active action and shows no hover.
TEST(ActionRowTest, AnIconButtonHighlightsForHoverOnlyWhileItsActionIsOn) {
    const auto highlightAlpha = [](bool actionEnabled, bool active, bool hovered) {
        MarkdownToolbarIconButton button(QStringLiteral("link"), QStringLiteral("title"));
        button.setActionEnabled(actionEnabled);
        button.setActive(active);
        button.show();
        if (hovered) {
            // The event is sent straight to the button, so the result does not depend on where the
            // real pointer is.
            QEnterEvent enter(QPointF(4, 14), QPointF(4, 14), button.mapToGlobal(QPointF(4, 14)));
            QApplication::sendEvent(&button, &enter);
        }
        // Starting from a transparent picture, the alpha of a pixel is the highlight's own
        // opacity, with no background mixed in.
        QImage image(button.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return qAlpha(image.pixel(3, 14));  // inside the rounded fill, clear of the symbol
    };
    // Active, enabled and hovered is the strongest case and serves as the measure for the others.
    const int strongest = highlightAlpha(true, true, true);
    ASSERT_GT(strongest, 0);
    const struct {
        bool actionEnabled, active, hovered;
        double opacity;
    } rows[] = {
        {true, true, true, 0.14},   {true, false, true, 0.06},   {true, true, false, 0.10}, {true, false, false, 0},
        {false, true, true, 0.10},  {false, false, true, 0},     {false, true, false, 0.10},
    };
    // Ratios are compared, not alphas, so the highlight's colour may have an alpha of its own. An
    // active button without hover should give 0.10 / 0.14, about 0.71, and a hovered one that is
    // not active about 0.43. The tolerance takes up the rounding of alpha to whole steps.
    for (const auto& row : rows)
        EXPECT_NEAR(highlightAlpha(row.actionEnabled, row.active, row.hovered) / double(strongest), row.opacity / 0.14, 0.06)
            << "action " << (row.actionEnabled ? "on" : "off") << ", " << (row.active ? "active" : "inactive") << ", "
            << (row.hovered ? "hovered" : "not hovered");
}

}  // namespace
}  // namespace tessaril::ui::editor
