// The sources of diagram and formula blocks, byte for byte: the flowchart split and its direction change,
// the formula split, rebuild and checks, and the source panel's model that keeps the original bytes.

#include <gtest/gtest.h>

#include <QSet>

#include "markdown/extensions/MarkdownFlowchartSource.hpp"
#include "markdown/extensions/MarkdownFormulaSource.hpp"
#include "markdown/extensions/MarkdownFormulaTemplate.hpp"
#include "markdown/extensions/editor/MarkdownSourceModalModel.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "tests/support/EventLoopWait.hpp"

#include <vector>

namespace tessaril::markdown::extensions {
namespace {

// The comment exactly as the program writes it, without a line break at the end. It serves both as
// input for the parsers and as expected output of the source panel.
const QString kPink = QStringLiteral("<!-- tessaril:appearance background=\"pink\" -->");

// Prefix, body and suffix join up to the whole text again. The line break after the header belongs
// to the prefix and the one before the closing fence to the suffix, so the body has neither. The
// direction starts at 17: 11 characters for the first line with its break, then 6 for "graph ".
TEST(MarkdownFlowchartSource, PartsOfAFence) {
  const auto parsed = MarkdownFlowchartSource::parse(QStringLiteral("```mermaid\ngraph LR\nA-->B\n```"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->keyword, QStringLiteral("graph"));
  EXPECT_EQ(parsed->direction, QStringLiteral("LR"));
  EXPECT_EQ(parsed->directionRange.location, 17);
  EXPECT_EQ(parsed->indent, QString());
  EXPECT_EQ(parsed->prefix, QStringLiteral("```mermaid\ngraph LR\n"));
  EXPECT_EQ(parsed->body, QStringLiteral("A-->B"));
  EXPECT_EQ(parsed->suffix, QStringLiteral("\n```"));
  EXPECT_EQ(parsed->opening, QStringLiteral("```mermaid"));
  EXPECT_EQ(parsed->closing, QStringLiteral("```"));
  EXPECT_EQ(parsed->newline, QStringLiteral("\n"));
}

// The split is strict because an edit is written back between the same parts. The text must begin
// with the fence, indented by fewer than four columns; the language is exactly "mermaid", with
// nothing but spaces after it; the header needs a direction and no semicolon; the closing fence is
// at least as long as the opening one. One empty line is enough of a body.
TEST(MarkdownFlowchartSource, WhatParsesAndWhatDoesNot) {
  struct Case {
    const char* text;
    bool parses;
  };
  const Case cases[] = {
      {"```mermaid\nflowchart TD\n```", false},  // no body line
      {"```mermaid\nflowchart TD\n\n```", true},
      {"```Mermaid\nflowchart TD\nA\n```", false},
      {"``` mermaid\nflowchart TD\nA\n```", false},
      {"```mermaid extra\nflowchart TD\nA\n```", false},
      {"```mermaid  \nflowchart TD\nA\n```", true},
      {"```mermaid\nflowchart TD;\nA\n```", false},
      {"```mermaid\nflowchart\nA\n```", false},
      {"    ```mermaid\nflowchart TD\nA\n    ```", false},
      {"\t```mermaid\nflowchart TD\nA\n\t```", false},
      {"\n```mermaid\nflowchart TD\nA\n```", false},
      {"~~~mermaid\nflowchart TD\nA\n~~~\n", true},
      {"````mermaid\nflowchart TD\nA\n```", false},
      {"```mermaid\nflowchart BT\nA\n```\n\n<!-- tessaril:appearance background=\"pink\" -->", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MarkdownFlowchartSource::parse(QString::fromUtf8(c.text)).has_value(), c.parses) << c.text;
}

// Only the letters of the direction are exchanged. A text that is no flowchart, or a direction
// that is not known such as "XX", comes back as it was.
TEST(MarkdownFlowchartSource, DirectionChangesKeepEveryOtherByte) {
  struct Case {
    QString text;
    QString direction;
    QString expected;
  };
  // Has what a rewrite from parsed parts would lose: CRLF breaks, two spaces before the direction,
  // one after it, an indented body and an appearance comment at the end.
  const QString crlf = QStringLiteral("```mermaid\r\nflowchart  TB \r\n  A-->B\r\n```\r\n\r\n") + kPink;
  const Case cases[] = {
      {crlf, QStringLiteral("TD"), QStringLiteral("```mermaid\r\nflowchart  TD \r\n  A-->B\r\n```\r\n\r\n") + kPink},
      {crlf, QStringLiteral("TB"), crlf},  // read, never written
      {crlf, QStringLiteral("XX"), crlf},
      {QStringLiteral("```mermaid\ngraph LR\nA\n```"), QStringLiteral("RL"), QStringLiteral("```mermaid\ngraph RL\nA\n```")},
      {QStringLiteral("```mermaid\nsequenceDiagram\nA->>B: hi\n```"), QStringLiteral("LR"),
       QStringLiteral("```mermaid\nsequenceDiagram\nA->>B: hi\n```")},
  };
  // Compared as UTF-8, since the promise is about bytes in the document.
  for (const Case& c : cases)
    EXPECT_EQ(MarkdownFlowchartSource::changingDirection(c.text, c.direction).toUtf8(), c.expected.toUtf8())
        << c.text.toStdString();
  const auto parsed = MarkdownFlowchartSource::parse(crlf);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->newline, QStringLiteral("\r\n"));
  EXPECT_EQ(parsed->prefix, QStringLiteral("```mermaid\r\nflowchart  TB \r\n"));
  // The appearance comment and the blank line before it are part of the suffix, so they survive an
  // edit of the body.
  EXPECT_EQ(parsed->suffix, QStringLiteral("\r\n```\r\n\r\n") + kPink);
  EXPECT_EQ(parsed->body, QStringLiteral("A-->B"));
  // The shared indentation is kept apart from the body. The prefix ends before it, so text is put
  // back together as prefix, then indented body, then suffix.
  EXPECT_EQ(parsed->indent, QStringLiteral("  "));
}

// The indentation is what the lines with text have in common; a blank line does not reduce it to
// nothing. "  A" and "    B" share two spaces, and B keeps its other two in the body.
TEST(MarkdownFlowchartSource, CommonIndentOfTheBody) {
  const auto spaces = MarkdownFlowchartSource::parse(QStringLiteral("```mermaid\nflowchart TD\n  A\n\n    B\n```"));
  ASSERT_TRUE(spaces);
  EXPECT_EQ(spaces->indent, QStringLiteral("  "));
  EXPECT_EQ(spaces->body, QStringLiteral("A\n\n  B"));
  // A space and a tab do not match as characters, so the two lines share no indentation, even
  // though they may look alike on screen.
  const auto mixed = MarkdownFlowchartSource::parse(QStringLiteral("```mermaid\nflowchart TD\n  A\n\tB\n```"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->indent, QString());
}

// Return in the body-only field continues with the fence's own line break: CRLF as soon as one stands
// anywhere in the text, else a line feed.
TEST(MarkdownFlowchartSource, TheLineBreakReturnInsertsIsTheFencesOwn) {
  // The last row mixes both kinds: a single CRLF inside the body outweighs the line feeds around
  // it. The indentation is checked as well, since a stray carriage return must not disturb it.
  const struct {
    const char* what;
    QString text;
    QString newline;
  } cases[] = {
      {"line feeds only", QStringLiteral("```mermaid\nflowchart TD\n  A --> B\n```"), QStringLiteral("\n")},
      {"CRLF throughout", QStringLiteral("```mermaid\r\nflowchart TD\r\n  A --> B\r\n```\r\n"), QStringLiteral("\r\n")},
      {"one CRLF in the body", QStringLiteral("```mermaid\nflowchart TD\n  A --> B\r\n  B --> C\n```"), QStringLiteral("\r\n")},
  };
  for (const auto& c : cases) {
    const auto parsed = MarkdownFlowchartSource::parse(c.text);
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(parsed->newline, c.newline) << c.what;
    EXPECT_EQ(parsed->indent, QStringLiteral("  ")) << c.what;
  }
}

// At most one line break next to each delimiter goes to the prefix or suffix, and further ones
// stay in the body, so "$$\n\nx\n\n$$" has the body "\nx\n". The delimiters must not overlap: "$$"
// alone cannot open and close, while "$$$$" is a formula with an empty body.
TEST(MarkdownFormulaSource, SplitsOfFormulas) {
  struct Case {
    QString text;
    MarkdownExtensionKind kind;
    bool parses;
    QString prefix, body, suffix;
  };
  // "inl" because inline is a keyword of the language.
  const auto block = MarkdownExtensionKind::mathBlock, inl = MarkdownExtensionKind::mathInline;
  const Case cases[] = {
      {"$$x$$", block, true, "$$", "x", "$$"},
      {"$$", block, false, {}, {}, {}},
      {"$$$$", block, true, "$$", "", "$$"},
      {"  $$\nx^2\n$$\n", block, true, "  $$\n", "x^2", "\n$$\n"},
      {"$$\r\nx^2\r\n$$", block, true, "$$\r\n", "x^2", "\r\n$$"},
      {"$$\n\nx\n\n$$", block, true, "$$\n", "\nx\n", "\n$$"},
      {"\\[x\\]", block, true, "\\[", "x", "\\]"},
      {"\\(x\\)", inl, true, "\\(", "x", "\\)"},
      {"$x$", inl, true, "$", "x", "$"},
      {"$$x$$", inl, false, {}, {}, {}},
      {"x", inl, false, {}, {}, {}},
      {"$$x$$\n\n" + kPink, block, true, "$$", "x", "$$"},  // the comment and the blank lines before it set aside
  };
  for (const Case& c : cases) {
    const auto parsed = MarkdownFormulaSource::parse(c.text, c.kind);
    // An ASSERT, so that the lines below can rely on the result. Rows that must not parse end at
    // the next line, and their empty parts are never compared.
    ASSERT_EQ(parsed.has_value(), c.parses) << c.text.toStdString();
    if (!parsed) continue;
    EXPECT_EQ(parsed->prefix.toUtf8(), c.prefix.toUtf8()) << c.text.toStdString();
    EXPECT_EQ(parsed->body.toUtf8(), c.body.toUtf8()) << c.text.toStdString();
    EXPECT_EQ(parsed->suffix.toUtf8(), c.suffix.toUtf8()) << c.text.toStdString();
    // The original holds the full text, including a comment that the three parts leave out. This
    // is what lets an unchanged body give back every byte.
    EXPECT_EQ(parsed->original, c.text);
  }
  EXPECT_FALSE(MarkdownFormulaSource::parse(QStringLiteral("$x$"), MarkdownExtensionKind::mermaid));
}

// Follows a formula back to Markdown. The same body returns the original with its comment, while a
// changed body returns just prefix, body and suffix; putting the comment back is left to the
// caller, as the source panel's model does.
TEST(MarkdownFormulaSource, RebuildsAndChecks) {
  const QString commented = QStringLiteral("$$x$$\n") + kPink;
  const auto display = MarkdownFormulaSource::parse(commented, MarkdownExtensionKind::mathBlock);
  ASSERT_TRUE(display);
  EXPECT_EQ(display->replacingBody(QStringLiteral("x")), commented);
  EXPECT_EQ(display->replacingBody(QStringLiteral("y")), QStringLiteral("$$y$$"));
  const auto inlineFormula = MarkdownFormulaSource::parse(QStringLiteral("$a$"), MarkdownExtensionKind::mathInline);
  ASSERT_TRUE(inlineFormula);
  // An inline formula has to stay on one line: each run of white space becomes a single space and
  // both ends are trimmed, so " b\nc \t" turns into "b c".
  EXPECT_EQ(inlineFormula->replacingBody(QStringLiteral(" b\nc \t")), QStringLiteral("$b c$"));

  // The expected messages are looked up by key, so the test does not depend on the interface
  // language or on the wording.
  const QString dollar = localization::localizedString(QStringLiteral("markdown.formula.inlineDollar"));
  const QString comment = localization::localizedString(QStringLiteral("markdown.formula.inlineComment"));
  struct Case {
    QString body;
    std::optional<QString> problem;
  };
  // A percent sign starts a TeX comment unless a backslash escapes it, and it is the count of
  // backslashes that decides. In 50\% it is escaped; in 50\\% the two backslashes belong together
  // and the percent is bare. In the row with the line break the backslash escapes the break, not
  // the percent after it.
  const Case cases[] = {
      {"a$b", dollar},          {"50\\%", std::nullopt}, {"50%", comment}, {"50\\\\%", comment},
      {"a\\\n%b", comment},     {"x^2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(inlineFormula->inlineProblem(c.body), c.problem) << c.body.toStdString();
  // A display formula may hold a dollar or a percent sign; these checks apply to inline formulas.
  EXPECT_EQ(display->inlineProblem(QStringLiteral("a$%")), std::nullopt);
  EXPECT_NE(dollar, QStringLiteral("markdown.formula.inlineDollar"));  // the tables carry the key

  // Takes off one matching pair of delimiters and leaves a text without them alone. "$$" is too
  // short to be a pair of anything here and stays as it is.
  EXPECT_EQ(MarkdownFormulaSource::strippingDelimiters(QStringLiteral("$$\\alpha$$")), QStringLiteral("\\alpha"));
  EXPECT_EQ(MarkdownFormulaSource::strippingDelimiters(QStringLiteral("$\\beta$")), QStringLiteral("\\beta"));
  EXPECT_EQ(MarkdownFormulaSource::strippingDelimiters(QStringLiteral("\\gamma")), QStringLiteral("\\gamma"));
  EXPECT_EQ(MarkdownFormulaSource::strippingDelimiters(QStringLiteral("$$")), QStringLiteral("$$"));
}

// The model compares text and background with what it started from and returns the original string
// when both match, so an undone edit leaves no trace in the document.
TEST(MarkdownSourceModalModel, DiagramEditsComeBackToTheOriginalBytes) {
  const QString original = QStringLiteral("```mermaid\nflowchart TD\nA-->B\n```\n");
  MarkdownSourceModalModel model(original, true, std::nullopt);
  EXPECT_FALSE(model.editsFullSource());  // a flowchart with a direction edits its body
  model.setDiagramText(model.diagramText() + u'x');
  EXPECT_NE(model.source(), original);
  // Set without the line break that ends the original, and the source still comes back with it:
  // the break is not part of the diagram text.
  model.setDiagramText(QStringLiteral("```mermaid\nflowchart TD\nA-->B\n```"));
  EXPECT_EQ(model.source(), original);
  model.setDiagramBackground(MarkdownBlockBackground::blue);  // the default: nothing to write
  EXPECT_EQ(model.source(), original);
  model.setDiagramBackground(MarkdownBlockBackground::pink);
  // The comment goes on a line of its own directly after the fence. Going back to the default
  // below removes it again and restores the original's final line break.
  EXPECT_EQ(model.source(), QStringLiteral("```mermaid\nflowchart TD\nA-->B\n```\n") + kPink);
  model.setDiagramBackground(MarkdownBlockBackground::blue);
  EXPECT_EQ(model.source().toUtf8(), original.toUtf8());
  // No flowchart header with a direction, so there is no body to split off and the whole fence is
  // edited.
  MarkdownSourceModalModel sequence(QStringLiteral("```mermaid\nsequenceDiagram\nA->>B: x\n```"), true, std::nullopt);
  EXPECT_TRUE(sequence.editsFullSource());
}

// A comment written by hand, with spacing the program would not write, comes back byte for byte once text and
// background are what they were, whichever way they went there and back.
TEST(MarkdownSourceModalModel, AHandWrittenCommentComesBackByteForByte) {
  // Everything here differs from the form in kPink: two blank lines before it, an indentation, no
  // space after the opening, a tab between the words, and spaces and a line break at the end.
  const QString original =
      QStringLiteral("```mermaid\nsequenceDiagram\nA->>B: hi\n```\n\n\n  <!--tessaril:appearance \t background=\"pink\"-->  \n");
  MarkdownSourceModalModel model(original, true, std::nullopt);
  ASSERT_EQ(model.diagramBackground(), MarkdownBlockBackground::pink);
  const QString text = model.diagramText();
  model.setDiagramText(text + u'x');
  EXPECT_NE(model.source(), original);
  // A change of the text must not lose the background that was read from the comment.
  EXPECT_EQ(model.diagramBackground(), MarkdownBlockBackground::pink);
  model.setDiagramText(text);
  EXPECT_EQ(model.source().toUtf8(), original.toUtf8());
  model.setDiagramBackground(MarkdownBlockBackground::blue);
  // With the default background the comment goes, and with it the blank lines before it and the
  // white space after it.
  EXPECT_EQ(model.source(), QStringLiteral("```mermaid\nsequenceDiagram\nA->>B: hi\n```"));
  model.setDiagramBackground(MarkdownBlockBackground::pink);
  EXPECT_EQ(model.source().toUtf8(), original.toUtf8());
  // Text and background both changed and both changed back.
  model.setDiagramBackground(MarkdownBlockBackground::green);
  // From here both differ from the start. They are put back one at a time, so the model passes
  // through the old text with a green background before both match again.
  model.setDiagramText(text + QStringLiteral("\nB->>A: bye"));
  model.setDiagramText(text);
  model.setDiagramBackground(MarkdownBlockBackground::pink);
  EXPECT_EQ(model.source().toUtf8(), original.toUtf8());
}

// The formula's counterpart: the comment is taken off for editing and put back around the new
// body. For a formula it is the background "none" that needs no comment, so choosing it removes
// the comment and the line break before it.
TEST(MarkdownSourceModalModel, DisplayFormulaKeepsItsBackgroundComment) {
  const QString green = QStringLiteral("$$\nx\n$$\n<!-- tessaril:appearance background=\"green\" -->");
  MarkdownSourceModalModel model(green, false, MarkdownExtensionKind::mathBlock);
  EXPECT_EQ(model.formulaBody(), QStringLiteral("x"));
  EXPECT_EQ(model.formulaBackground(), MarkdownBlockBackground::green);
  model.setFormulaBody(QStringLiteral("y"));
  EXPECT_EQ(model.source(), QStringLiteral("$$\ny\n$$\n<!-- tessaril:appearance background=\"green\" -->"));
  model.setFormulaBackground(MarkdownBlockBackground::none);
  EXPECT_EQ(model.source(), QStringLiteral("$$\ny\n$$"));
  model.setFormulaBody(QStringLiteral("x"));
  model.setFormulaBackground(MarkdownBlockBackground::green);
  // With body and background both back at their first values, the original bytes return.
  EXPECT_EQ(model.source().toUtf8(), green.toUtf8());
  EXPECT_FALSE(model.formulaPreviewIsValid());  // nothing previewed yet
}


// A renderer that keeps its requests until the test answers them.
class HeldRenderer final : public MarkdownExtensionRenderer {
 public:
  // A request with the completion that answers it, kept in order of arrival so that a test can
  // answer late or out of turn.
  struct Held {
    Request request;
    Completion completion;
  };
  // Returns without calling the completion, so the request stays open and the model under test
  // goes on "rendering" until answer() is called.
  void render(const Request& request, Completion completion) override { held.push_back({request, std::move(completion)}); }
  // Calls the completion at once, so the model's state can be checked on the next line without
  // running the event loop. An index without a request throws, since at() checks it.
  void answer(std::size_t index, bool withPicture) {
    Output output;
    if (withPicture) {
      // The content does not matter; the tests look only at whether the model has a picture.
      output.image = QImage(10, 10, QImage::Format_ARGB32_Premultiplied);
      output.size = QSizeF(10, 10);
    } else {
      output.error = QStringLiteral("page failed");
    }
    held.at(index).completion(output);
  }
  std::vector<Held> held;
};

// Only the newest preview request publishes; an older answer, or one for a text that has moved on, leaves
// the picture alone and never keeps the panel "rendering".
TEST(MarkdownSourceModalModel, PreviewsPublishOnlyTheNewestRequest) {
  // One renderer serves both models, so the indices run on: the diagram makes requests 0 to 2 and
  // the formula starts at 3. A request leaves the model only after a short pause, which is why the
  // test waits for each one to arrive.
  auto renderer = std::make_shared<HeldRenderer>();
  MarkdownSourceModalModel diagram(QStringLiteral("```mermaid\nflowchart TD\nA-->B\n```"), true, std::nullopt, renderer);
  diagram.renderPreview(false, 400);
  diagram.renderPreview(false, 500);  // within the pause: the first never reaches the renderer
  ASSERT_TRUE(test::runEventsUntil([&] { return !renderer->held.empty(); }));
  // Goes on for another 400 ms after the first arrival, so that a request for the replaced width
  // of 400 would have time to turn up as well.
  test::runEventsUntil([] { return false; }, 400);
  ASSERT_EQ(renderer->held.size(), 1u);
  EXPECT_EQ(renderer->held[0].request.width, 500);
  EXPECT_TRUE(diagram.isRendering());
  renderer->answer(0, true);
  EXPECT_FALSE(diagram.isRendering());
  EXPECT_FALSE(diagram.preview().isNull());
  // A failure keeps the last good picture and shows its message.
  diagram.renderPreview(false, 500);
  ASSERT_TRUE(test::runEventsUntil([&] { return renderer->held.size() == 2; }));
  // Makes request 1 outdated while it is still open. Its answer comes during the pause of the next
  // one, so the model must go on showing that it is rendering.
  diagram.renderPreview(true, 500);
  renderer->answer(1, false);  // superseded: changes nothing, not even "rendering"
  EXPECT_TRUE(diagram.isRendering());
  EXPECT_FALSE(diagram.previewError());
  ASSERT_TRUE(test::runEventsUntil([&] { return renderer->held.size() == 3; }));
  renderer->answer(2, false);
  EXPECT_EQ(diagram.previewError(), QStringLiteral("page failed"));
  // The picture from request 0 is still there, although the newest request failed.
  EXPECT_FALSE(diagram.preview().isNull());
  EXPECT_FALSE(diagram.isRendering());

  MarkdownSourceModalModel formula(QStringLiteral("$$\nx\n$$"), false, MarkdownExtensionKind::mathBlock, renderer);
  formula.setFormulaBody(QStringLiteral("y"));
  formula.renderFormulaPreview(false, 400);
  ASSERT_TRUE(test::runEventsUntil([&] { return renderer->held.size() == 4; }));
  EXPECT_EQ(renderer->held[3].request.source, QStringLiteral("y"));
  formula.setFormulaBody(QStringLiteral("z"));  // the text moves on before the answer
  renderer->answer(3, true);
  // Nothing newer is on its way, so the state "rendering" has to end even though the answer is
  // dropped. Otherwise the panel would wait forever.
  EXPECT_FALSE(formula.isRendering());
  EXPECT_TRUE(formula.preview().isNull());
  EXPECT_FALSE(formula.formulaPreviewIsValid());
  formula.renderFormulaPreview(false, 400);
  ASSERT_TRUE(test::runEventsUntil([&] { return renderer->held.size() == 5; }));
  renderer->answer(4, true);
  // Valid now: the picture was made from "z", and "z" is still the body.
  EXPECT_TRUE(formula.formulaPreviewIsValid());
  // The request is of the body and source it was made with: a body changed during the pause, without a
  // request of its own, is not what renders, and the answer is dropped.
  formula.setFormulaBody(QStringLiteral("w"));
  formula.renderFormulaPreview(false, 400);
  formula.setFormulaBody(QStringLiteral("v"));
  ASSERT_TRUE(test::runEventsUntil([&] { return renderer->held.size() == 6; }));
  // The body was "v" when the request left, but what is sent is the "w" taken when the preview was
  // asked for.
  EXPECT_EQ(renderer->held[5].request.source, QStringLiteral("w"));
  renderer->answer(5, true);
  EXPECT_FALSE(formula.isRendering());
  EXPECT_FALSE(formula.formulaPreviewIsValid());
  // An empty body removes the picture without an error.
  formula.setFormulaBody(QStringLiteral("  "));
  formula.renderFormulaPreview(false, 400);
  // Checked without running the event loop: for a body of white space the picture is removed at
  // once and no request is made.
  EXPECT_TRUE(formula.preview().isNull());
  EXPECT_FALSE(formula.previewError());
  EXPECT_FALSE(formula.formulaPreviewIsValid());
}

// What reaches the renderer: a formula body that would change the Markdown around it, or an inline body
// with a dollar sign, is refused with its message; a diagram whose source ends in blank lines still renders.
TEST(MarkdownSourceModalModel, ABodyThatWouldBreakItsMarkdownIsRefusedBeforeRendering) {
  // One row for each reason to refuse, next to a similar body that renders, so that a check that
  // is too strict is noticed as well.
  struct Row {
    const char* name;
    QString source;
    std::optional<MarkdownExtensionKind> formula;  // none: a diagram
    std::optional<QString> body;
    const char* refusal;  // message key, or nullptr when the request renders
  };
  // A body is refused when putting it between its delimiters would give a different split. A line
  // "$$" inside would close the block early, "a\" would turn the closing dollar into \$, and "a\)
  // \(b" would make two formulas out of one. A diagram needs a fence whose language is Mermaid.
  const Row rows[] = {
      {"display body closing its own fence", "$$\nx\n$$", MarkdownExtensionKind::mathBlock, QStringLiteral("a\n$$\nb"),
       "markdown.formula.delimiterConflict"},
      {"display body ending in a closing line", "$$\nx\n$$", MarkdownExtensionKind::mathBlock, QStringLiteral("a\n$$"),
       "markdown.formula.delimiterConflict"},
      {"plain display body", "$$\nx\n$$", MarkdownExtensionKind::mathBlock, QStringLiteral("a + b"), nullptr},
      {"inline body with a dollar", "$x$", MarkdownExtensionKind::mathInline, QStringLiteral("a$b"),
       "markdown.formula.inlineDollar"},
      {"plain inline body", "$x$", MarkdownExtensionKind::mathInline, QStringLiteral("a+b"), nullptr},
      {"inline body escaping its closing dollar", "$x$", MarkdownExtensionKind::mathInline, QStringLiteral("a\\"),
       "markdown.formula.delimiterConflict"},
      {"inline body closing and opening again", "\\(x\\)", MarkdownExtensionKind::mathInline, QStringLiteral("a\\) \\(b"),
       "markdown.formula.delimiterConflict"},
      {"diagram ending in blank lines", "```mermaid\nflowchart TD\nA-->B\n```\n\n\n", std::nullopt, std::nullopt, nullptr},
      {"diagram that is no Mermaid fence", "flowchart TD\nA-->B", std::nullopt, std::nullopt, "markdown.diagram.invalidFence"},
      {"diagram in another language's fence", "```dot\ndigraph { A -> B }\n```", std::nullopt, std::nullopt,
       "markdown.diagram.invalidFence"},
      {"diagram text that is a display formula", "$$\nx^2\n$$", std::nullopt, std::nullopt, "markdown.diagram.invalidFence"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new renderer for each row, so an accepted request is always the first one held.
    auto renderer = std::make_shared<HeldRenderer>();
    // The second argument says whether the source is a diagram, so it is true exactly when the row
    // has no formula kind.
    MarkdownSourceModalModel model(row.source, !row.formula, row.formula, renderer);
    if (row.body) model.setFormulaBody(*row.body);
    if (row.formula) model.renderFormulaPreview(false, 400);
    else model.renderPreview(false, 400);
    // Long enough for the pause before a request to pass. A refused body must still have sent
    // nothing by then.
    test::runEventsUntil([] { return false; }, 400);
    if (row.refusal) {
      EXPECT_TRUE(renderer->held.empty());
      EXPECT_EQ(model.previewError(), localization::localizedString(QString::fromLatin1(row.refusal)));
      EXPECT_FALSE(model.isRendering());
      EXPECT_FALSE(model.formulaPreviewIsValid());
    } else {
      ASSERT_EQ(renderer->held.size(), 1u);
      // The renderer gets the body without its delimiters. Diagram rows have no body of their own
      // to compare with.
      if (row.body) EXPECT_EQ(renderer->held[0].request.source, *row.body);
      renderer->answer(0, true);
      EXPECT_FALSE(model.previewError());
      EXPECT_FALSE(model.preview().isNull());
    }
  }
}

// The body-only field: what a keystroke, a deletion or a paste may change in a flowchart fence.
TEST(MarkdownFlowchartSource, TheBodyOnlyFieldProtectsFenceHeaderAndIndentation) {
  // The edits are given as positions in the whole text, not in the body, so the split decides for
  // each range what it touches.
  const QString text = QStringLiteral("```mermaid\nflowchart TB\n  A --> B\n  B --> C\n```\n");
  const auto parsed = MarkdownFlowchartSource::parse(text);
  ASSERT_TRUE(parsed);
  // With two spaces of indentation, body + 2 is the first place where typing is allowed.
  const qsizetype body = parsed->prefix.size();  // the first body line starts here
  const qsizetype second = text.indexOf(QStringLiteral("  B --> C"));
  struct Case {
    const char* what;
    TextRange range;
    // No replacement means a deletion. An insertion has a range of length 0.
    std::optional<QString> replacement;
    bool allowed;
  };
  // Removing part of an indentation is refused, but the selection from second - 2 takes the last
  // letter, the line break and both spaces, which joins the two lines properly. The deletion at
  // the end takes the break before the closing fence and its first backtick. Pasted text is
  // refused when one of its lines would close the fence: three or more backticks, indented or not,
  // but not two.
  const Case cases[] = {
      {"typing in the opening fence", {3, 0}, QStringLiteral("x"), false},
      {"typing in the header", {body - 3, 0}, QStringLiteral("x"), false},
      {"typing after the indentation", {body + 2, 0}, QStringLiteral("x"), true},
      {"typing inside the indentation", {body + 1, 0}, QStringLiteral("x"), false},
      {"Backspace right after the indentation", {second + 1, 1}, std::nullopt, false},
      {"Backspace inside the body text", {second + 3, 1}, std::nullopt, true},
      {"a selection across the indentation", {second - 2, 4}, std::nullopt, true},
      {"deleting into the closing fence", {text.size() - 5, 2}, std::nullopt, false},
      {"a paste with a closing fence line", {body + 2, 0}, QStringLiteral("X\n```\nY"), false},
      {"a paste with an indented closing fence", {body + 2, 0}, QStringLiteral("X\r\n  ````"), false},
      {"a paste with a shorter fence", {body + 2, 0}, QStringLiteral("X\n``"), true},
      {"one backtick typed", {body + 2, 0}, QStringLiteral("`"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed->allowsEdit(c.range, c.replacement), c.allowed) << c.what;

  // The caret stays in the body, after the indentation.
  EXPECT_EQ(parsed->allowedCaret(0), body + 2);
  // A position at the start of a line moves past the indentation, while one inside the text stays
  // where it is.
  EXPECT_EQ(parsed->allowedCaret(second), second + 2);
  EXPECT_EQ(parsed->allowedCaret(second + 5), second + 5);
  // The end of the document lies behind the closing fence, so the caret goes back to the end of
  // the body, where the suffix begins.
  EXPECT_EQ(parsed->allowedCaret(text.size()), text.size() - parsed->suffix.size());
}

// A catalogue in its record format; `patch` changes the second record.
QByteArray catalogueJson(const std::function<void(QString&)>& patch = {}) {
  // These are raw strings, so "\\frac" reaches the JSON parser with both backslashes and is read
  // as \frac.
  QString second = QStringLiteral(
      R"({"id": "frac", "category": "math", "source": "\\frac{a}{b}", "names": {"en": "Fraction", "zh-Hans": "分数"},)"
      R"( "reference": "a over b"})");
  // An empty std::function counts as false, so the default leaves the record as it is.
  if (patch) patch(second);
  // The first record is always valid. When a patch breaks the second one, an empty result
  // therefore means that the whole catalogue was refused.
  return (QStringLiteral(R"([{"id": "pi", "category": "symbols", "source": "\\pi", "names": {"en": "Pi"},)"
                         R"( "notes": {"en": "The circle constant", "zh-Hant": "圓周率"}, "reference": "pi"}, )") +
          second + u']')
      .toUtf8();
}

// One bad record refuses the whole list, so a mistake in the catalogue cannot pass as a list that
// is merely shorter.
TEST(MarkdownFormulaTemplate, RecordsLoadWholeOrNotAtAll) {
  const auto good = MarkdownFormulaTemplate::decode(catalogueJson());
  ASSERT_EQ(good.size(), 2);
  EXPECT_EQ(good[0].id, QStringLiteral("pi"));
  EXPECT_EQ(good[1].category, MarkdownFormulaCategory::math);
  EXPECT_EQ(good[1].source, QStringLiteral("\\frac{a}{b}"));
  EXPECT_FALSE(good[1].notes.has_value());
  EXPECT_EQ(good[1].localizedNotes(QStringLiteral("en")), QString());  // no notes: an empty hint
  // There and back: encode() writes one record as an object, and the brackets make it the array
  // that decode() expects. The missing notes have to stay missing for the two to be equal.
  EXPECT_EQ(MarkdownFormulaTemplate::decode(good[1].encode().prepend('[').append(']')), QList{good[1]});

  struct Broken {
    const char* what;
    std::function<void(QString&)> patch;
  };
  // Each patch searches for text exactly as it stands in the second record. If that record is
  // reworded, the searches have to follow, or they replace nothing and the record stays valid.
  const Broken broken[] = {
      {"an unknown category", [](QString& r) { r.replace(QStringLiteral("\"math\""), QStringLiteral("\"biology\"")); }},
      {"no reference", [](QString& r) { r.replace(QStringLiteral(", \"reference\": \"a over b\""), QString()); }},
      {"a name that is not text", [](QString& r) { r.replace(QStringLiteral("\"分数\""), QStringLiteral("3")); }},
      {"a record that is not an object", [](QString& r) { r = QStringLiteral("7"); }},
  };
  for (const Broken& b : broken) EXPECT_TRUE(MarkdownFormulaTemplate::decode(catalogueJson(b.patch)).isEmpty()) << b.what;
  EXPECT_TRUE(MarkdownFormulaTemplate::decode(R"({"id": "pi"})").isEmpty());  // not an array
  EXPECT_TRUE(MarkdownFormulaTemplate::decode("[{").isEmpty());

  // Names and notes by interface language, then English, then the id.
  EXPECT_EQ(good[1].displayName(QStringLiteral("zh-Hans")), QStringLiteral("分数"));
  // There is no name in traditional Chinese, and the fallback is English, not the simplified
  // Chinese name that is there.
  EXPECT_EQ(good[1].displayName(QStringLiteral("zh-Hant")), QStringLiteral("Fraction"));
  // A copy, so the record used by the other checks keeps its names.
  MarkdownFormulaTemplate nameless = good[1];
  nameless.names.clear();
  EXPECT_EQ(nameless.displayName(QStringLiteral("en")), QStringLiteral("frac"));
  EXPECT_EQ(good[0].localizedNotes(QStringLiteral("zh-Hant")), QStringLiteral("圓周率"));
  // Notes fall back in the same way: this record has English and traditional Chinese, so
  // simplified Chinese gets the English text.
  EXPECT_EQ(good[0].localizedNotes(QStringLiteral("zh-Hans")), QStringLiteral("The circle constant"));
}

// Checks the data the program ships, not the decoder: unique ids, a name in each of the three
// interface languages, and at least six templates in each category.
TEST(MarkdownFormulaTemplate, TheShippedCatalogueFillsEveryCategory) {
  const auto& catalogue = MarkdownFormulaTemplate::catalogue();
  // A catalogue with one broken record decodes to an empty list. The loop over its entries would
  // then check nothing, so the test stops here.
  ASSERT_FALSE(catalogue.isEmpty());
  QSet<QString> ids;
  for (const MarkdownFormulaTemplate& entry : catalogue) {
    EXPECT_FALSE(ids.contains(entry.id)) << entry.id.toStdString();
    ids.insert(entry.id);
    for (const char* language : {"en", "zh-Hans", "zh-Hant"})
      EXPECT_TRUE(entry.names.contains(QString::fromLatin1(language))) << entry.id.toStdString() << " " << language;
  }
  for (const MarkdownFormulaCategory category : allFormulaCategories())
    EXPECT_GE(MarkdownFormulaTemplate::templates(category).size(), 6) << rawValue(category).toStdString();
}

}  // namespace
}  // namespace tessaril::markdown::extensions
