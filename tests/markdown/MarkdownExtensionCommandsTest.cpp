// The editor's extension and footnote commands on a stand-in text view and editor controller.
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownExtensionCommands.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"
#include "tests/support/EventLoopWait.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace tessaril::markdown {
namespace {
using namespace testing;
namespace K = MarkdownAttributeKey;
namespace C = MarkdownExtensionCommands;

// Holds the note, caret and typing attributes in plain members, so a test sets up a state, runs a
// command and reads the result back. Nothing is drawn and no undo stack is kept; each edit leaves
// its name in undoNames, which is how the tests tell "refused" (an empty list) from "done".
class FakeView : public MarkdownCommandTextView {
 public:
  AttributedText text;
  TextRange selection;
  Attributes typing;
  bool editable = true;
  bool composing = false;
  bool pdfExport = false;
  // The answer shouldChangeText gives. performUndoableEdit does not look at it, so a command that
  // edits in spite of a veto shows up in undoNames.
  bool delegateAllows = true;
  double width = 700, inset = 20;
  QStringList undoNames;
  // Keyed by the start of the range alone, so a tip is taken away by a call whose range starts at
  // the same place, whatever its length.
  QHash<qsizetype, QString> toolTips;
  int displayRequests = 0;
  // Empty until a test sets it; a relative link has a folder to be resolved against once the note
  // has a URL.
  std::optional<QUrl> url;
  int beeps = 0;
  QList<QUrl> openedLinks;
  // The last range asked to be scrolled into view. A test resets it before checking that a failed
  // jump reveals nothing.
  std::optional<TextRange> revealed;

  bool hasTextStorage() const override { return true; }
  const AttributedText& document() const override { return text; }
  TextRange selectedRange() const override { return selection; }
  void setSelectedRange(TextRange range) override { selection = range; }
  Attributes typingAttributes() const override { return typing; }
  bool isEditable() const override { return editable; }
  bool hasMarkedText() const override { return composing; }
  bool isPDFExportView() const override { return pdfExport; }
  std::optional<QUrl> documentURL() const override { return url; }
  bool shouldChangeText(TextRange, const QString&) override { return delegateAllows; }
  // The range refers to the text before the edit, while the selection refers to the text after it,
  // so the replacement goes in first. For a Tab at the caret in "x", the range is at 1 and the new
  // caret is at 5.
  void performUndoableEdit(const QString& name, TextRange range, const AttributedText& replacement, TextRange selected,
                           const Attributes& typingAfter) override {
    text.replace(range, replacement);
    selection = selected;
    typing = typingAfter;
    undoNames << name;
  }
  // Hands out the whole note, its document together with its Markdown, so that applySourceEdit can
  // later tell whether the text has moved on.
  std::optional<SourceEditRequest> makeSourceEditRequest() const override {
    return SourceEditRequest{std::nullopt, text, TextRange{0, text.length()}, MarkdownCodec::markdown(text)};
  }
  bool applySourceEdit(const QString& markdown, const SourceEditRequest& request) override {
    // A request made before some other edit is stale and is refused. Only the characters are
    // compared: a change of attributes alone does not make a request stale.
    if (request.document.string() != text.string()) return false;
    text = MarkdownCodec::attributedString(markdown, std::nullopt, true);
    undoNames << QStringLiteral("markdown.source.edit");
    return true;
  }
  // Goes back into the real navigation code with this view, so a jump inside the note is tested to
  // its end, caret and revealed range included.
  bool navigateToAnchor(const QString& fragment) override { return C::navigate(*this, fragment); }
  void revealRange(TextRange range) override { revealed = range; }
  void beep() override { ++beeps; }
  // Records the resolved link and reports it as handled, so the click counts as taken without a
  // file being opened.
  bool openLocalMarkdownLink(const QUrl& link) override {
    openedLinks << link;
    return true;
  }
  double boundsWidth() const override { return width; }
  double horizontalTextInset() const override { return inset; }
  bool isDarkAppearance() const override { return false; }
  bool isInWindow() const override { return true; }
  // Counts together with setNeedsLayoutAndDisplay: the tests ask whether some redraw was
  // requested, not which kind.
  void invalidateLayoutAndDisplay(TextRange) override { ++displayRequests; }
  void setNeedsLayoutAndDisplay() override { ++displayRequests; }
  // An empty optional means "remove the tip", which is how a rendering that succeeds clears the
  // message of an earlier failure.
  void setToolTip(TextRange range, const std::optional<QString>& tip) override {
    if (tip)
      toolTips.insert(range.location, *tip);
    else
      toolTips.remove(range.location);
  }
};

class FakeEditor : public MarkdownCommandEditor {
 public:
  // Not owned. Fixture points it at its own view; a test sets it to null to stand for an editor
  // without a text view.
  FakeView* view = nullptr;
  // Action names as the commands ask for them. All are allowed at first, and a test removes one to
  // see that command refused.
  QStringList allowed{"mermaid", "mathInline", "mathBlock", "callout", "footnote"};
  bool calloutActive = false;
  bool insertAllowed = true;
  int unwraps = 0;
  MarkdownCommandTextView* textView() const override { return view; }
  bool allowsToolbarAction(const QString& action) const override { return allowed.contains(action); }
  bool isToolbarActionActive(const QString& action) const override { return action == "callout" && calloutActive; }
  // Counts the call and leaves the text as it is; the test checks that the command passes the work
  // on, not the unwrapping itself.
  void unwrapContainerBlock() override { ++unwraps; }
  bool canInsertBlockAtSelection() const override { return insertAllowed; }
};

// The editor points at the view beside it, so a copied Fixture would have an editor still working
// on the first one's view. The tests therefore keep fixtures as named locals and loop over them by
// pointer.
struct Fixture {
  FakeView view;
  FakeEditor editor;
  // `caret` counts characters of the parsed text, not of the Markdown source, where fences,
  // heading marks and the like take up places of their own.
  explicit Fixture(const char* markdown, qsizetype caret) {
    view.text = MarkdownCodec::attributedString(q(markdown), std::nullopt, true);
    view.selection = TextRange{caret, 0};
    editor.view = &view;
  }
  // Written from the current state of the text, so a comparison with it covers the attributes a
  // command set as well as the characters.
  QString markdown() const { return MarkdownCodec::markdown(view.text); }
};

TEST(MarkdownExtensionCommands, FormulasJoinTheParagraphAndBlocksGetTheirOwnLine) {
  // Position 3 lies between the space and "c". The formula goes in there without a line break, and
  // the caret stays at 3, in front of it.
  Fixture inlineFormula("ab cd", 3);
  C::insertExtension(inlineFormula.editor, MarkdownExtensionKind::mathInline);
  EXPECT_EQ(s(inlineFormula.markdown()), "ab $E = mc^2$cd");
  EXPECT_EQ(inlineFormula.view.undoNames, QStringList{"markdown.extension.insert"});
  EXPECT_EQ(inlineFormula.view.selection, (TextRange{3, 0}));

  Fixture diagram("ab cd", 3);
  C::insertExtension(diagram.editor, MarkdownExtensionKind::mermaid);
  // Taken after the insertion. Index 3 is the line feed the command added, so the diagram's own
  // text begins at 4.
  const QString& text = diagram.view.text.string();
  EXPECT_EQ(text[3], u'\n') << "the diagram starts on its own line";
  EXPECT_EQ(diagram.view.selection, (TextRange{4, 0})) << "caret on the first inserted character after the break";
  EXPECT_EQ(diagram.view.text.attribute(K::extensionKind(), 4).toString(), QStringLiteral("mermaid"));
  EXPECT_TRUE(diagram.markdown().startsWith(QStringLiteral("ab \n```mermaid\nflowchart TD")));

  // At the start of a line no line feed is needed in front, so the block begins at 0 and the caret
  // stays there.
  Fixture atLineStart("ab", 0);
  C::insertExtension(atLineStart.editor, MarkdownExtensionKind::mathBlock);
  // The parsed block keeps its terminal editing paragraph; with the added line feed the block is followed
  // by two empty lines before the text.
  EXPECT_EQ(s(atLineStart.markdown()), "$$\nE = mc^2\n$$\n\n\nab");
  EXPECT_EQ(atLineStart.view.selection, (TextRange{0, 0}));
}

// Each case fails one condition alone: the action is not allowed, the editor refuses a block here,
// the caret is in a table cell, or there is no view.
TEST(MarkdownExtensionCommands, InsertionRefusesWhereItMayNot) {
  Fixture notAllowed("ab", 1);
  notAllowed.editor.allowed.removeAll("mermaid");
  C::insertExtension(notAllowed.editor, MarkdownExtensionKind::mermaid);
  Fixture blocked("ab", 1);
  blocked.editor.insertAllowed = false;
  C::insertExtension(blocked.editor, MarkdownExtensionKind::mathBlock);
  Fixture inTable("| a | b |\n|---|---|\n| 1 | 2 |", 0);
  C::insertExtension(inTable.editor, MarkdownExtensionKind::mathBlock);
  // Left out of the loop below, as no edit could reach this view: what is tested is that the
  // command returns without using the null pointer.
  Fixture noView("ab", 1);
  noView.editor.view = nullptr;
  C::insertExtension(noView.editor, MarkdownExtensionKind::mathBlock);
  for (Fixture* f : {&notAllowed, &blocked, &inTable}) EXPECT_TRUE(f->view.undoNames.isEmpty());

  Fixture callout("> [!NOTE]\n> body", 12);
  callout.editor.calloutActive = true;
  C::insertExtension(callout.editor, MarkdownExtensionKind::callout);
  EXPECT_EQ(callout.editor.unwraps, 1) << "the callout button in a callout turns it back into paragraphs";
  EXPECT_TRUE(callout.view.undoNames.isEmpty());
}

TEST(MarkdownExtensionCommands, FootnotesTakeTheFirstFreeLabelAndSelectThePlaceholder) {
  // note1 and note2 are taken, so the new footnote becomes note3. The command adds both the
  // reference at the caret and a definition, whose placeholder is left selected for typing over.
  Fixture two("a[^note1] b[^note2]\n\n[^note1]: x\n[^note2]: y", 1);
  C::insertFootnote(two.editor);
  EXPECT_TRUE(two.markdown().contains(QStringLiteral("[^note3]: "))) << s(two.markdown());
  // Looked up rather than spelled out, so the test holds in whatever language the strings are
  // loaded.
  const QString placeholder = localization::localizedString(QStringLiteral("markdown.footnote.placeholder"));
  ASSERT_GT(two.view.selection.length, 0);
  EXPECT_EQ(two.view.text.string().mid(two.view.selection.location, two.view.selection.length), placeholder);
  EXPECT_EQ(two.view.text.attribute(K::footnoteID(), two.view.selection.location).toString(), QStringLiteral("note3"));

  // Here note2 is in use and note1 is free: the label is the first gap, not the highest number
  // plus one. The caret at 1 puts the new reference before the old one.
  Fixture gap("a[^note2]\n\n[^note2]: y", 1);
  C::insertFootnote(gap.editor);
  EXPECT_TRUE(gap.markdown().startsWith(QStringLiteral("a[^note1][^note2]"))) << s(gap.markdown());

  Fixture refused("a", 1);
  refused.editor.allowed.removeAll("footnote");
  C::insertFootnote(refused.editor);
  EXPECT_EQ(s(refused.markdown()), "a");
}

TEST(MarkdownExtensionCommands, ReturnContinuesAndThenEndsAFootnote) {
  // The first Return at the end adds a line separator, which keeps the footnote one paragraph; the
  // second, on the line that is still empty, takes the separator out again and ends the footnote
  // with line feeds.
  Fixture footnote("[^n]: first", 11);
  ASSERT_EQ(footnote.view.text.attribute(K::footnoteID(), 5).toString(), QStringLiteral("n"));
  const qsizetype end = footnote.view.text.length();
  // The caret given to the constructor is replaced by the real end of the parsed text, which is
  // shorter than the source by its marker syntax or longer by its generated parts.
  footnote.view.selection = TextRange{end, 0};
  EXPECT_TRUE(C::handleReturnInFootnote(footnote.view));
  EXPECT_EQ(footnote.view.text.string().back(), QChar(0x2028));
  EXPECT_EQ(footnote.view.undoNames, QStringList{"markdown.insert.footnote"});
  EXPECT_EQ(footnote.view.selection, (TextRange{end + 1, 0}));
  // Index `end` is the inserted separator. It has to carry the footnote's label, or the new line
  // would not belong to the footnote and the second Return would not find itself in one.
  EXPECT_EQ(footnote.view.text.attribute(K::footnoteID(), end).toString(), QStringLiteral("n"));
  EXPECT_TRUE(C::handleReturnInFootnote(footnote.view)) << "Return on the empty footnote line";
  EXPECT_TRUE(footnote.view.text.string().endsWith(QStringLiteral("\n\n")));
  EXPECT_FALSE(footnote.view.text.string().contains(QChar(0x2028)));

  Fixture plain("text", 2);
  EXPECT_FALSE(C::handleReturnInFootnote(plain.view));
  // While an input method is composing, Return is reported as not handled, so it stays with the
  // composition.
  Fixture composing("[^n]: first", 8);
  composing.view.composing = true;
  EXPECT_FALSE(C::handleReturnInFootnote(composing.view));
  // Unlike the composing case this returns true: the key was meant for the footnote, so a veto
  // must not let it fall through to ordinary Return handling.
  Fixture vetoed("[^n]: first", 8);
  vetoed.view.delegateAllows = false;
  EXPECT_TRUE(C::handleReturnInFootnote(vetoed.view)) << "handled, but nothing changes";
  EXPECT_TRUE(vetoed.view.undoNames.isEmpty());
}

TEST(MarkdownExtensionCommands, TabIndentsAndOutdentsCodeLines) {
  Fixture code("```\nab\ncd\nef\n```\n\nafter", 0);
  const QString& text = code.view.text.string();
  ASSERT_TRUE(text.startsWith(QStringLiteral("ab\ncd\nef\n")));
  // Characters 1 to 7 of "ab\ncd\nef\n" touch three lines, and each is indented from its start
  // although the selection begins and ends inside a line. One indent lies before the start (1 + 4
  // = 5) and three before the end (7 + 12 = 19), so the length becomes 14.
  code.view.selection = TextRange{1, 6};  // from "b" into "ef"
  EXPECT_TRUE(C::handleCodeTab(code.view, false));
  EXPECT_TRUE(code.view.text.string().startsWith(QStringLiteral("    ab\n    cd\n    ef\n")));
  EXPECT_EQ(code.view.selection, (TextRange{5, 14})) << "start moves by 4, end by 12";
  EXPECT_EQ(code.view.undoNames, QStringList{"段落样式"});
  EXPECT_EQ(code.view.text.attribute(K::blockKind(), 0).toString(), QStringLiteral("codeBlock"));
  // Works on the selection the indent left, 5 to 19, which still touches the three lines; four
  // spaces come off each and the first text returns.
  EXPECT_TRUE(C::handleCodeTab(code.view, true));
  EXPECT_TRUE(code.view.text.string().startsWith(QStringLiteral("ab\ncd\nef\n")));

  // Outdenting takes at most four spaces and never other characters: "  two" loses its two, six
  // spaces before "six" become two, and "text" stays as it is.
  Fixture outdent("```\n  two\n      six\ntext\n```", 0);
  outdent.view.selection = TextRange{0, outdent.view.text.string().indexOf(QStringLiteral("text")) + 2};
  EXPECT_TRUE(C::handleCodeTab(outdent.view, true));
  EXPECT_TRUE(outdent.view.text.string().startsWith(QStringLiteral("two\n  six\ntext"))) << s(outdent.view.text.string());

  // Without a selection the spaces go in at the caret, after "x", not at the start of the line,
  // and the edit is recorded under another undo name than the indenting of lines.
  Fixture caret("```\nx\n```", 1);
  EXPECT_TRUE(C::handleCodeTab(caret.view, false));
  EXPECT_TRUE(caret.view.text.string().startsWith(QStringLiteral("x    ")));
  EXPECT_EQ(caret.view.undoNames, QStringList{"粘贴"});

  // In an empty block the spaces replace the placeholder and are kept as code.
  Fixture empty("```\n```\n\nafter", 0);
  ASSERT_TRUE(empty.view.text.attribute(K::codeEmptyPlaceholder(), 0).toBool());
  EXPECT_TRUE(C::handleCodeTab(empty.view, false));
  EXPECT_TRUE(empty.view.text.string().startsWith(QStringLiteral("    \n"))) << s(empty.view.text.string());
  // The flag must go along with the placeholder: the four spaces are now real content of the
  // block, as the Markdown checked below shows.
  EXPECT_FALSE(empty.view.text.attribute(K::codeEmptyPlaceholder(), 0).toBool());
  EXPECT_EQ(empty.view.selection, (TextRange{4, 0}));
  EXPECT_TRUE(empty.markdown().startsWith(QStringLiteral("```\n    \n```"))) << s(empty.markdown());

  // The empty last line that Return opens at the end of a note's code block is code by its typing
  // attributes alone: Tab puts four spaces of code there, and outside code it leaves the key alone.
  for (const bool typingIsCode : {true, false}) {
    Fixture last("```\nx\n```", 1);
    const Attributes code = last.view.text.attributesAt(0);
    // The text is now "x\n" with length 2, and the caret goes to 2, behind the last character. No
    // character there can say whether this is code, so the typing attributes decide.
    last.view.text.append(QStringLiteral("\n"), code);
    last.view.selection = TextRange{2, 0};
    last.view.typing = typingIsCode ? code : MarkdownTheme::defaultTypingAttributes();
    EXPECT_EQ(C::handleCodeTab(last.view, false), typingIsCode);
    // Outside code the refusal is the whole result; the checks below concern the four spaces,
    // which move the caret from 2 to 6.
    if (!typingIsCode) continue;
    EXPECT_EQ(s(last.view.text.string()), "x\n    ");
    EXPECT_EQ(last.view.text.attribute(K::blockKind(), 2).toString(), QStringLiteral("codeBlock"));
    EXPECT_EQ(last.view.selection, (TextRange{6, 0}));
    EXPECT_EQ(s(last.markdown()), "```\nx\n    \n```");
    EXPECT_TRUE(C::handleCodeTab(last.view, true)) << "Shift-Tab there is code's too";
  }

  Fixture paragraph("plain", 1);
  EXPECT_FALSE(C::handleCodeTab(paragraph.view, false)) << "outside code the table navigation gets the key";
  // In a read-only code block the key is still taken, but nothing is edited.
  Fixture readOnly("```\nx\n```", 1);
  readOnly.view.editable = false;
  EXPECT_TRUE(C::handleCodeTab(readOnly.view, false));
  EXPECT_TRUE(readOnly.view.undoNames.isEmpty());
}

TEST(MarkdownExtensionCommands, LinkClicksJumpInsideTheNoteOrGoToTheEditor) {
  Fixture note("# Intro\n\ntext[^a]\n\n## Next\n\n[^a]: note", 0);
  // Relative links are resolved against this file's folder: "other.md" becomes /v/notes/other.md,
  // and "n.md#intro" turns out to be this very note, so it jumps instead of opening anything.
  note.view.url = QUrl::fromLocalFile(QStringLiteral("/v/notes/n.md"));
  note.view.selection = TextRange{3, 0};
  // The fragment is in lower case while the heading reads "Next"; the jump puts the caret at the
  // start of the heading's text.
  EXPECT_TRUE(C::handleLinkClick(note.view, QStringLiteral("#next")));
  const qsizetype next = note.view.text.string().indexOf(QStringLiteral("Next"));
  EXPECT_EQ(note.view.selection, (TextRange{next, 0}));
  ASSERT_TRUE(note.view.revealed.has_value());
  EXPECT_EQ(note.view.revealed->location, next);
  EXPECT_TRUE(C::handleLinkClick(note.view, QStringLiteral("#footnote:a")));
  EXPECT_EQ(note.view.text.attribute(K::footnoteID(), note.view.selection.location).toString(), QStringLiteral("a"));
  // A footnote without a definition: a beep, and the caret stays where the jump above left it.
  const TextRange atDefinition = note.view.selection;
  note.view.revealed.reset();
  // Handled even though the target is missing: the click was an inside jump, so it must not be
  // passed on as a link to open.
  EXPECT_TRUE(C::handleLinkClick(note.view, QStringLiteral("#footnote:missing")));
  EXPECT_EQ(note.view.beeps, 1);
  EXPECT_EQ(note.view.selection, atDefinition);
  EXPECT_FALSE(note.view.revealed.has_value());
  EXPECT_TRUE(C::handleLinkClick(note.view, QUrl(QStringLiteral("other.md"))));
  ASSERT_EQ(note.view.openedLinks.size(), 1);
  EXPECT_EQ(note.view.openedLinks.first().toLocalFile(), QStringLiteral("/v/notes/other.md"));
  EXPECT_TRUE(C::handleLinkClick(note.view, QStringLiteral("n.md#intro")));
  EXPECT_EQ(note.view.selection, (TextRange{0, 0}));
  EXPECT_EQ(note.view.beeps, 1);
  // A web address is not the command's to open; false leaves it to the caller.
  EXPECT_FALSE(C::handleLinkClick(note.view, QStringLiteral("https://example.com/")));
}

class FakeRenderer : public MarkdownExtensionRenderer {
 public:
  QString error;
  QList<Request> requests;
  // Answers before it returns, with a picture or, when `error` is set, with that message. One
  // refresh thus runs its whole course once the pending events are processed.
  void render(const Request& request, Completion completion) override {
    requests << request;
    Output output;
    if (error.isEmpty()) {
      output.image = QImage(10, 10, QImage::Format_ARGB32);
      output.size = QSizeF(10, 10);
    } else {
      output.error = error;
    }
    completion(output);
  }
};

// Runs events for a fixed 50 ms instead of waiting for a condition, since some checks expect that
// no request comes, and there is no event to wait for then.
void runPendingWork() {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(MarkdownExtensionCommands, RenderingsUseTheViewWidthAndReportFailuresAsToolTips) {
  auto renderer = std::make_shared<FakeRenderer>();
  // The renderer is shared by the whole process, so the test puts null back at its end, or later
  // tests would render with this one.
  setSharedExtensionRenderer(renderer);
  Fixture note("```mermaid\nA-->B\n```\n\n$$\nx\n$$\n\nand $y$ here", 0);
  renderer->error = QStringLiteral("syntax error");
  C::refreshExtensionRenderings(note.view);
  runPendingWork();
  ASSERT_EQ(renderer->requests.size(), 3);
  QMap<QString, double> widths;
  for (const auto& request : renderer->requests) widths.insert(rawValue(request.kind), request.width);
  // The numbers follow one base width: a view of 700 with insets of 20 gives 640 for the diagram,
  // the display formula gets 40 less, and the inline formula stops at 500.
  EXPECT_EQ(widths.value("mermaid"), 640);
  EXPECT_EQ(widths.value("mathBlock"), 600);
  EXPECT_EQ(widths.value("mathInline"), 500);
  ASSERT_EQ(note.view.toolTips.size(), 3);
  const QString failed = localization::localizedString(QStringLiteral("markdown.render.failed"));
  // The diagram starts the note, so its tip is at 0: the localized failure line, then the
  // renderer's own message on the next line.
  EXPECT_EQ(note.view.toolTips.value(0), failed + QStringLiteral("\nsyntax error"));
  EXPECT_GT(note.view.displayRequests, 0);

  // A later successful rendering removes the tooltip; an unchanged key is not rendered again.
  renderer->error.clear();
  renderer->requests.clear();
  note.view.width = 150;  // diagrams at 160, display formulas at 120, inline formulas at 160
  C::refreshExtensionRenderings(note.view);
  runPendingWork();
  // The new width alone causes three new requests. The base does not fall below 160, so the
  // display formula gets 160 - 40 = 120, and the inline formula, under its limit of 500, gets the
  // full 160.
  ASSERT_EQ(renderer->requests.size(), 3);
  for (const auto& request : renderer->requests)
    EXPECT_EQ(request.width, request.kind == MarkdownExtensionKind::mathBlock ? 120 : 160);
  EXPECT_TRUE(note.view.toolTips.isEmpty());
  renderer->requests.clear();
  // Same text and same width as the last successful rendering, so no request may follow.
  C::refreshExtensionRenderings(note.view);
  runPendingWork();
  EXPECT_TRUE(renderer->requests.isEmpty());
  // A wide view: the base width stops at 900.
  Fixture wide("```mermaid\nA-->B\n```\n\n$$\nx\n$$\n\nand $y$ here", 0);
  wide.view.width = 1200;
  C::refreshExtensionRenderings(wide.view);
  runPendingWork();
  ASSERT_EQ(renderer->requests.size(), 3);
  widths.clear();
  for (const auto& request : renderer->requests) widths.insert(rawValue(request.kind), request.width);
  EXPECT_EQ(widths.value("mermaid"), 900);
  EXPECT_EQ(widths.value("mathBlock"), 860);
  EXPECT_EQ(widths.value("mathInline"), 500);
  renderer->requests.clear();

  // A PDF export view renders nothing.
  Fixture exported("$$\nx\n$$", 0);
  exported.view.pdfExport = true;
  C::refreshExtensionRenderings(exported.view);
  runPendingWork();
  EXPECT_TRUE(renderer->requests.isEmpty());
  setSharedExtensionRenderer(nullptr);
  // The stand-in pictures leave no footprints for the notes other tests parse.
  MarkdownExtensionFootprintCache::shared()->clear();
}

// Keeps each request until the test answers it, with a square picture of the given side.
class HoldingRenderer : public MarkdownExtensionRenderer {
 public:
  QList<Request> requests;
  // Runs parallel to `requests`: the same index names a request and the callback that answers it.
  // Callbacks stay in the list, so a test chooses when each answer arrives.
  QList<Completion> completions;
  void render(const Request& request, Completion completion) override {
    requests << request;
    completions << std::move(completion);
  }
  // The request must have arrived first, as `index` is looked up without a check; the tests wait
  // for the size of `requests` before calling this.
  void answer(qsizetype index, double side) {
    Output output;
    output.image = QImage(int(side), int(side), QImage::Format_ARGB32);
    output.size = QSizeF(side, side);
    completions.at(index)(output);
  }
};

// The view goes narrower and back before the narrower picture arrives: the picture shown stays, and the late
// one is not placed.
TEST(MarkdownExtensionCommands, AWidthThatComesBackBeforeItsNewPictureKeepsThePictureShown) {
  auto renderer = std::make_shared<HoldingRenderer>();
  setSharedExtensionRenderer(renderer);
  Fixture note("$$\nx\n$$", 0);
  // Kept to watch the attachment itself: its size, the key of the picture shown and the key of the
  // one on its way.
  std::shared_ptr<MarkdownExtensionAttachment> formula;
  // Other values under this attribute are skipped, and the cast gives null for another kind of
  // attachment; the check after the loop stops the test if no formula was found.
  note.view.text.enumerateAttribute(DisplayKey::attachment, TextRange{0, note.view.text.length()},
                                    [&](TextRange, const QVariant& value) {
                                      if (value.typeId() != qMetaTypeId<MarkdownAttachmentRef>()) return;
                                      formula = std::dynamic_pointer_cast<MarkdownExtensionAttachment>(
                                          value.value<MarkdownAttachmentRef>().object);
                                    });
  ASSERT_TRUE(formula);
  C::refreshExtensionRenderings(note.view);
  ASSERT_TRUE(test::runEventsUntil([&] { return renderer->requests.size() == 1; }));
  renderer->answer(0, 40);
  ASSERT_EQ(formula->bounds, QSizeF(40, 40));

  // A view 100 narrower brings the display formula from 600 down to 500. This second request is
  // left unanswered, so the first picture is still the one shown.
  note.view.width = 600;
  C::refreshExtensionRenderings(note.view);
  ASSERT_TRUE(test::runEventsUntil([&] { return renderer->requests.size() == 2; }));
  EXPECT_EQ(renderer->requests.at(1).width, 500);
  note.view.width = 700;
  C::refreshExtensionRenderings(note.view);
  // The refresh at the old width has to withdraw the pending key before the late picture is
  // delivered; otherwise that picture would still be the one awaited, and the check below would
  // prove nothing.
  ASSERT_TRUE(test::runEventsUntil([&] { return formula->renderingKey.isEmpty(); }, 10000));
  // The late picture has side 30 and the one shown has 40, so the size alone tells whether it was
  // wrongly placed.
  renderer->answer(1, 30);
  EXPECT_EQ(formula->bounds, QSizeF(40, 40));
  // 600 is the display formula's width in a view of 700, so the key still describes the first
  // picture and no third request is needed.
  EXPECT_EQ(formula->renderedKey, formula->renderKey(false, 600));
  EXPECT_EQ(renderer->requests.size(), 2) << "the picture shown is not rendered again";
  setSharedExtensionRenderer(nullptr);
  MarkdownExtensionFootprintCache::shared()->clear();
}

}  // namespace
}  // namespace tessaril::markdown
