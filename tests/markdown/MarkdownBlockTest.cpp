/*
 * Checks how Markdown text is parsed into an attributed document and how such a document is
 * written back. Source text goes through `parse`, the tests read text and attributes by character
 * position, and `MarkdownCodec::markdown` closes the round trip. Two writing paths are told apart:
 * unchanged blocks come back from the source slices stored at parse time, while documents built by
 * hand or passed through `withoutSlices` are written from attributes alone. The localization
 * lookup and the dark appearance are global settings read during parsing, so a test sets them
 * before it parses and puts them back afterwards.
 */
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownServices.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/markdown/MarkdownLargeNote.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <QUuid>

#include <gtest/gtest.h>

#include <QFont>

namespace tessaril::markdown {
namespace {
using namespace testing;
namespace K = MarkdownAttributeKey;

// Editing mode is the default because it is the mode that stores source slices; with `editing`
// false a paragraph carries none, so tests of exact write-back must not turn it off.
AttributedText parse(const char* text, bool editing = true) {
  return MarkdownCodec::attributedString(q(text), std::nullopt, editing);
}

// Kind of every paragraph, joined with "|".
std::string kinds(const AttributedText& doc) {
  // Walks the text paragraph by paragraph and samples attributes only at the first character of
  // each, so a kind that changed inside a paragraph would not show. An empty document gives an
  // empty string.
  QStringList out;
  qsizetype position = 0;
  while (position < doc.length()) {
    const TextRange p = doc.paragraphRange(position);
    const QVariant kind = doc.attribute(K::blockKind(), p.location);
    // The block kind wins; a paragraph without one is a "cell" if it has a table id and "-"
    // otherwise. The empty caret paragraph after a table or diagram therefore reads as "-", as in
    // "preserved|-".
    out.append(kind.isValid() ? kind.toString() : doc.attribute(K::tableID(), p.location).isValid() ? "cell" : "-");
    // Paragraph ranges include their line feed, so this moves to the next paragraph. A range that
    // stopped before the line feed would yield the same paragraph again and the loop would not
    // end.
    position = p.end();
  }
  return s(out.join(u'|'));
}

// Each row fixes both the paragraph kinds and the shown text, since a wrong parse can leave one of
// them right: "#tag" looks the same as a paragraph or as a failed heading.
TEST(MarkdownBlocks, Recognition) {
  struct Row {
    const char* text;
    bool editing;
    const char* kinds;
    const char* shown;
  };
  // The mode matters most for line breaks. Reading joins soft-broken lines with a space, so "a\n
  // \nb" shows "a", one space, the three of the middle line, another space and "b": five spaces.
  // Two spaces at a line's end keep the break, and then only four precede "b". Editing keeps a
  // paragraph per source line. Context matters too: "\t- " is code on a first line but a nested
  // item below a list item.
  const Row rows[] = {
      {"a\r\nb", false, "paragraph", "a b"},
      {"one\ntwo", false, "paragraph", "one two"},
      {"one\ntwo", true, "paragraph|paragraph", "one\ntwo"},
      {"one  \ntwo", false, "paragraph|paragraph", "one\ntwo"},
      {"one  \ntwo", true, "paragraph|paragraph", "one\ntwo"},
      {"a\n   \nb", false, "paragraph", "a     b"},
      {"a  \n   \nb", false, "paragraph|paragraph", "a\n    b"},
      {"a\n   \nb", true, "paragraph|paragraph|paragraph", "a\n   \nb"},
      {"Title\n---", true, "heading2", "Title"},
      {"- item\n---", true, "bulletList|thematicBreak", "\u2022\titem\n\u200B"},
      {"\n---", true, "paragraph|thematicBreak", "\n\u200B"},
      {"# ", true, "heading1", "\u200B"},
      {"## Title ##", true, "heading2", "Title"},
      {"#tag", true, "paragraph", "#tag"},
      {"a\n#tag", false, "paragraph|paragraph", "a\n#tag"},
      {"3) third", true, "orderedList", "3. third"},
      {"- top\n\t- nested", true, "bulletList|bulletList", "\u2022\ttop\n\u2022\tnested"},
      {"\t- first line", true, "codeBlock", "- first line"},
      {"- ", true, "paragraph", "- "},
      {"> > deep", true, "quote", "deep"},
      {"text <span>x</span>", true, "preserved", "HTML content (kept as written)"},
      {"<div>\na\n\nb", true, "preserved|paragraph|paragraph", "HTML content (kept as written)\n\nb"},
      {"`<span>` code", true, "paragraph", "<span> code"},
      {"a <u>b</u> c", true, "paragraph", "a b c"},
      {"[id]: notes/a.md", true, "preserved", "Link reference (kept as written)"},
      {"[^1]: note", true, "paragraph", "1. note"},
      {"- a\n\n    more", true, "bulletList|paragraph|paragraph", "\u2022\ta\n\n    more"},
      {"p\n\n    code", true, "paragraph|paragraph|codeBlock", "p\n\ncode"},
      {"| a | b |\n|---|---|\n| 1 | 2 | 3 |", true, "preserved", "Table (kept as written)"},
      {"---\nkey: value\n---", true, "preserved", "Document metadata (kept as written)"},
      {"---\nno close", true, "thematicBreak|paragraph", "\u200B\nno close"},
  };
  // The checks are non-fatal, so one failing row does not hide the rows after it; the streamed
  // source text names the row.
  for (const Row& row : rows) {
    const AttributedText doc = parse(row.text, row.editing);
    EXPECT_EQ(kinds(doc), row.kinds) << row.text;
    EXPECT_EQ(s(doc.string()), row.shown) << row.text;
  }
}

// A reference definition anywhere outside fenced code resolves "[text][id]" in every kind of paragraph, before
// or after it; one inside a fence is code, and a fence that closed ends that.
TEST(MarkdownBlocks, ReferenceDefinitionsOutsideFencesResolveEverywhere) {
  // The rows vary where the definition stands and which kind of paragraph uses it. In the fifth
  // row the only definition is inside a fence, so the link must stay unresolved.
  const struct {
    const char* text;
    const char* link;  // of "see"; empty when it stays text
  } rows[] = {
      {"[see][id]\n\n[id]: notes/a.md", "notes/a.md"},
      {"[id]: notes/a.md\n\n> [see][id]", "notes/a.md"},
      {"[id]: notes/a.md\n- [ ] [see][id]", "notes/a.md"},
      {"   [id]: notes/a.md\n# [see][id]", "notes/a.md"},
      {"[see][id]\n\n```\n[id]: inside.md\n```", ""},
      {"[see][id]\n\n```\ncode\n```\n[id]: after.md", "after.md"},
  };
  for (const auto& row : rows)
    for (const bool editing : {true, false}) {
      const AttributedText doc = parse(row.text, editing);
      const qsizetype see = doc.string().indexOf(q("see"));
      // `indexOf` gives -1 when the word is absent, and that must not be used as a position below.
      // An unresolved reference stays as literal text, so "see" is found in that case too.
      ASSERT_GE(see, 0) << row.text;
      // A missing attribute is an invalid `QVariant`, whose string is empty; that is how a row
      // with an empty `link` demands that no link was set.
      EXPECT_EQ(s(doc.attribute(DisplayKey::link, see).toString()), row.link) << row.text << (editing ? " editing" : " reading");
    }
}

TEST(MarkdownBlocks, BlockAttributes) {
  const AttributedText task = parse("- [x] done <!-- tessaril-ai-task:abc_1 -->");
  EXPECT_EQ(s(task.attribute(K::aiTaskID(), 2).toString()), "abc_1");
  EXPECT_TRUE(task.attribute(K::taskChecked(), 2).toBool());
  EXPECT_EQ(s(task.string()), "\u2610 done");
  const AttributedText open = parse("- [ ] top\n        - [ ] deep");
  EXPECT_FALSE(open.attribute(K::taskChecked(), 8).toBool());
  // `toBool` is false for a missing attribute as well, so this separates an unchecked task from a
  // paragraph that is no task.
  EXPECT_TRUE(open.attribute(K::taskChecked(), 8).isValid());
  EXPECT_EQ(open.attribute(K::taskDepth(), 8).toLongLong(), 2);
  // The legacy task form counts only in a relay document.
  EXPECT_EQ(s(parse("- [ ] T0123abcd: fix").string()), "\u2610 T0123abcd: fix");
  // The heading counts as a relay title only if its prefix equals the localized "relay.prefix", so
  // the lookup has to be in place before the two parses below. Other keys come back unchanged.
  localization::setLookup([](const QString& key, const QString& language) {
    if (key == QStringLiteral("relay.prefix") && language == QStringLiteral("en")) return QStringLiteral("AI Relay");
    return key;
  });
  const AttributedText relay = parse("# AI Relay-Plan\n- [ ] T0123abcd: fix");
  // Owner mentions are known from AI Relay's owner table wherever a note is parsed (no text view needed).
  const AttributedText owners = parse("# AI Relay-Plan\n- [ ] @claude code fix\n- [ ] @Nobody fix");
  // Ids and owners were stored as attributes while parsing, so the assertions below need no
  // lookup, and later tests must not see this one.
  localization::setLookup({});
  const qsizetype item = relay.string().indexOf(q("fix"));
  EXPECT_EQ(s(relay.attribute(K::aiTaskID(), item).toString()), "T0123abcd");
  const qsizetype known = owners.string().indexOf(q("@claude"));
  // The attribute holds the name from the owner table, "Claude", not the lower-case spelling typed
  // in the note. A name outside the table sets no owner.
  EXPECT_EQ(s(owners.attribute(K::taskOwner(), known).toString()), "Claude");
  EXPECT_FALSE(owners.attribute(K::taskOwner(), owners.string().indexOf(q("@Nobody"))).isValid());

  // The number does not fit a signed 64-bit integer; the item is still an ordered list item, and
  // its ordinal falls back to 1.
  const AttributedText ordered = parse("99999999999999999999. big");
  EXPECT_EQ(ordered.attribute(K::listOrdinal(), 0).toLongLong(), 1);
  const AttributedText callout = parse("> [!warning] Be careful\n> body **b**");
  EXPECT_EQ(s(callout.attribute(K::calloutType(), 0).toString()), "WARNING");
  // U+2028 separates title and body, so the whole callout remains one paragraph with one set of
  // block attributes. The line feed that follows is the callout's own; the last one belongs to the
  // empty paragraph after it.
  EXPECT_TRUE(callout.string().startsWith(q("Be careful\u2028body b\n")));
  EXPECT_TRUE(callout.attribute(K::terminalEditingParagraph(), callout.length() - 1).toBool());
  // Without a title the type name in capitals takes its place, and the separator is there even
  // though the body is empty.
  EXPECT_TRUE(parse("> [!tip]").string().startsWith(q("TIP\u2028")));
  // The range starts after the separator and stops before the line feed: "Be careful" is 10
  // characters, U+2028 is at 10, so the body is 6 characters from 11.
  const auto body = MarkdownCodec::calloutBodyRange(callout, 0);
  ASSERT_TRUE(body);
  EXPECT_EQ(s(callout.string().mid(body->location, body->length)), "body b");
}

// A callout's title is bold body-size text in the title blue of the appearance; a mark in its body keeps its
// weight, and every run of it is set at the body size, which is also its reading-zoom base, on lines 1.5 body
// sizes tall.
TEST(MarkdownBlocks, CalloutTitleAndBodyFonts) {
  struct Look {
    bool dark;
    QColor title;
  };
  for (const Look look : {Look{false, QColor(9, 105, 218)}, Look{true, QColor(121, 184, 255)}}) {
    SCOPED_TRACE(look.dark ? "dark" : "light");
    // Colours are written into the attributes during parsing, so the appearance must be set before
    // `parse`, once for each look.
    MarkdownTheme::setDarkAppearance(look.dark);
    const AttributedText callout = parse("> [!warning] Be careful\n> body **b** plain");
    struct Run {
      const char* text;
      bool bold;
      bool title;
    };
    for (const Run run : {Run{"Be careful", true, true}, Run{"body", false, false}, Run{"b plain", true, false},
                          Run{"plain", false, false}}) {
      const qsizetype at = callout.string().indexOf(q(run.text));
      ASSERT_GE(at, 0) << run.text;
      const QFont font = callout.attribute(DisplayKey::font, at).value<QFont>();
      EXPECT_EQ(font.bold(), run.bold) << run.text;
      EXPECT_DOUBLE_EQ(MarkdownTheme::designSize(font), 16) << run.text;
      // Reading zoom scales from this stored font, so at parse time it must equal the font in use;
      // a different base would make the size jump on the first zoom.
      const QFont base = callout.attribute(K::readingZoomBaseFont(), at).value<QFont>();
      EXPECT_EQ(base, font) << run.text;
      // Its lines are 1.5 body sizes tall: 24.
      const auto style = callout.attribute(DisplayKey::paragraphStyle, at).value<MarkdownParagraphStyle>();
      EXPECT_DOUBLE_EQ(style.minimumLineHeight, 24) << run.text;
      EXPECT_DOUBLE_EQ(style.maximumLineHeight, 24) << run.text;
      const QColor colour = callout.attribute(DisplayKey::foreground, at).value<QColor>();
      // Body runs are compared by `rgb()`, which ignores alpha, so the title blue with another
      // opacity would still be rejected there. The dangling `else` is fine because the gtest
      // macros guard against it.
      if (run.title) EXPECT_EQ(colour, look.title) << run.text;
      else EXPECT_NE(colour.rgb(), look.title.rgb()) << run.text;
    }
  }
  // The appearance outlives the test; tests that run later expect the light one.
  MarkdownTheme::setDarkAppearance(false);
}

TEST(MarkdownBlocks, ExtensionsAndAppearance) {
  // One blank line may stand between a diagram and its appearance comment. The comment then
  // becomes an attribute of the diagram instead of a block of its own.
  const AttributedText pink = parse("```mermaid\nA-->B\n```\n\n<!-- tessaril:appearance background=\"pink\" -->");
  // A single U+FFFC stands for the whole diagram; the Mermaid text is reachable only through the
  // attributes at that position.
  EXPECT_EQ(s(pink.string().left(1)), "\uFFFC");
  EXPECT_EQ(s(pink.attribute(K::blockBackground(), 0).toString()), "pink");
  EXPECT_EQ(s(pink.attribute(K::extensionSource(), 0).toString()), "A-->B");
  // Gives null both when there is no attachment and when the object has another type, which is why
  // the first use is preceded by an assertion.
  auto attachmentOf = [](const AttributedText& doc) {
    return std::dynamic_pointer_cast<MarkdownExtensionAttachment>(
        doc.attribute(DisplayKey::attachment, 0).value<MarkdownAttachmentRef>().object);
  };
  ASSERT_TRUE(attachmentOf(pink));
  EXPECT_EQ(attachmentOf(pink)->diagramBackground, MarkdownBlockBackground::pink);
  // An unknown colour name sets no background attribute and the diagram takes the default blue.
  // The comment still belongs to the diagram: the kinds show just the diagram and the empty
  // paragraph after it.
  const AttributedText orange = parse("```mermaid\nA-->B\n```\n<!-- tessaril:appearance background=\"orange\" -->");
  EXPECT_FALSE(orange.attribute(K::blockBackground(), 0).isValid());
  EXPECT_EQ(kinds(orange), "preserved|-");
  EXPECT_EQ(attachmentOf(orange)->diagramBackground, MarkdownBlockBackground::blue);
  // With two blank lines the comment no longer belongs to the diagram. The blank lines become
  // paragraphs and the comment a preserved block.
  const AttributedText twoBlank = parse("```mermaid\nA\n```\n\n\n<!-- tessaril:appearance background=\"pink\" -->");
  EXPECT_EQ(kinds(twoBlank), "preserved|paragraph|paragraph|preserved");
  const AttributedText formula = parse("  $$\nE = mc^2\n$$");
  EXPECT_EQ(s(formula.attribute(K::extensionKind(), 0).toString()), "mathBlock");
  EXPECT_EQ(s(formula.attribute(K::extensionSource(), 0).toString()), "E = mc^2");
  // A formula that is never closed runs to the end of the text and keeps the line feed after its
  // opener, whereas the closed one above loses the line feeds next to its delimiters.
  const AttributedText open = parse("\\[\nx");
  EXPECT_EQ(s(open.attribute(K::extensionSource(), 0).toString()), "\nx");

  // Classification of extension block sources.
  EXPECT_EQ(parseBlockSource(q("```mermaid\ngraph\n```"))->body, q("graph"));
  // The info string has to be the word alone, and the opener has to be on the first line of the
  // source: an extra title or a leading blank line makes the result empty.
  EXPECT_FALSE(parseBlockSource(q("```mermaid title\ngraph\n```")));
  EXPECT_FALSE(parseBlockSource(q("\n```mermaid\ngraph\n```")));
  EXPECT_FALSE(parseBlockSource(q("plain")));
  // `kind` is empty for sources that are no extension block, and `body` is then not looked at. The
  // rows also show that the language is matched without regard to case, and that spaces inside
  // "\\[ x \\]" belong to the body.
  const struct {
    const char* source;
    std::optional<MarkdownExtensionKind> kind;
    const char* body;
  } sources[] = {
      {"```Mermaid\ngraph TD\n```", MarkdownExtensionKind::mermaid, "graph TD"},
      {"```mermaid\nA\nB", MarkdownExtensionKind::mermaid, "A\nB"},
      {"  $$\nE = mc^2\n$$", MarkdownExtensionKind::mathBlock, "E = mc^2"},
      {"\\[ x \\]", MarkdownExtensionKind::mathBlock, " x "},
      {"$$\nx + y", MarkdownExtensionKind::mathBlock, "\nx + y"},
      {"```js\nlet a\n```", std::nullopt, ""},
      {"~~~python\nx\n~~~", std::nullopt, ""},
  };
  for (const auto& c : sources) {
    const auto parsed = parseBlockSource(q(c.source));
    // Fatal, because the optional is dereferenced below; rows expected to have no value leave the
    // loop at the next line.
    ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.source;
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind) << c.source;
    EXPECT_EQ(s(parsed->body), c.body) << c.source;
  }
}

TEST(MarkdownBlocks, DocumentEndAndSourceSlices) {
  EXPECT_EQ(s(parse("a").string()), "a");
  EXPECT_EQ(s(parse("a\n").string()), "a\n");
  // The shown text is one paragraph per cell followed by an empty paragraph for the caret. That
  // paragraph is not written, so the note comes back with one final line feed and not two.
  const AttributedText table = parse("| a |\n|---|\n| 1 |\n");
  EXPECT_TRUE(table.attribute(K::terminalEditingParagraph(), table.length() - 1).toBool());
  EXPECT_EQ(s(MarkdownCodec::markdown(table)), "| a |\n|---|\n| 1 |\n");
  // A code block without lines would have no character to carry its attributes, so a U+200B
  // placeholder is shown. Written from attributes, the block gets an empty line between its
  // fences, which differs from the two-line source; only the slice can give that back.
  const AttributedText empty = parse("```\n```");
  EXPECT_EQ(s(empty.string()), "\u200B");
  EXPECT_TRUE(empty.attribute(K::codeEmptyPlaceholder(), 0).toBool());
  EXPECT_EQ(s(MarkdownCodec::markdown(withoutSlices(empty))), "```\n\n```");

  const AttributedText crlf = parse("a\r\nb");
  const auto first = crlf.attribute(K::sourceSlice(), 0).value<MarkdownSourceSliceRef>().slice;
  // The shown text has a plain line feed where the source has CR LF, so "b" is at position 2
  // although it is at 3 in the source. The slice keeps the original line end.
  const auto second = crlf.attribute(K::sourceSlice(), 2).value<MarkdownSourceSliceRef>().slice;
  ASSERT_TRUE(first && second);
  EXPECT_EQ(s(first->source), "a\r\n");
  EXPECT_EQ(s(second->source), "b");
  EXPECT_FALSE(parse("a\r\nb", false).attribute(K::sourceSlice(), 0).isValid());

  // An edited block is written from its attributes; its unchanged neighbours from their slices.
  AttributedText edited = parse("# Title  \n*keep*  this\n- item");
  // Marking the five characters of "Title" changes only the heading. The double space in "*keep*
  // this" would be easy to lose in a rewrite, so it shows that the second line came from its
  // slice.
  edited.addAttribute(K::inlineMarkKey(MarkdownInlineMark::strong), true, TextRange{0, 5});
  EXPECT_EQ(s(MarkdownCodec::markdown(edited)), "# **Title**  \n*keep*  this\n- item");
  AttributedText typed = parse("# Title");
  // A zero-length range inserts: "x" goes in before position 1 and the heading is written as
  // "Txitle", with its marker made from the block kind.
  typed.replace(TextRange{1, 0}, q("x"));
  EXPECT_EQ(s(MarkdownCodec::markdown(typed)), "# Txitle");
}

// The written text ends with a line feed only after a last block taken from a source that ended with one: a
// document built by typing ends with its last block. A note read from a file keeps its own line ends and
// the line break after its last line, whatever line was edited.
TEST(MarkdownSerialiser, TheTextEndsWithALineFeedOnlyWhereTheNoteHadOne) {
  struct Row {
    const char* name;
    const char* note;    // read from a file; null: the document is typed
    const char* typed;   // the typed document, or the text that replaces `from` in the note
    const char* from;
    const char* expected;
    bool retyped = false;  // the text replacing `from` carries no source slice
  };
  // Typed lines have no slice, so a break between two non-empty ones is written as a hard break,
  // "a  \nb", which survives reading mode. In "a\n\n" the second paragraph is empty: the break
  // after "a" is written and the last one is dropped.
  const Row rows[] = {
      {"typed, one line and its break", nullptr, "a\n", nullptr, "a"},
      {"typed, an empty line last", nullptr, "a\n\n", nullptr, "a\n"},
      {"typed, two lines", nullptr, "a\nb\n", nullptr, "a  \nb"},
      {"read, unchanged", "a\n", nullptr, nullptr, "a\n"},
      {"read, the last line edited", "a\nb\n", "c", "b", "a\nc\n"},
      {"read, the last line retyped", "a\nb\n", "c\n", "b\n", "a\nc\n", true},
      {"read without a final break, edited", "a\nb", "c", "b", "a\nc"},
      {"read with CR LF, the last line edited", "a\r\nb\r\n", "c", "b", "a\r\nc\r\n"},
      {"read with CR LF, the first line edited", "a\r\nb", "c", "a", "c\r\nb"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.note) {
      Attributes paragraph;
      // Typed text gets only a block kind. With no slice attached, nothing in the document says
      // how a source ended its lines.
      paragraph.insert(K::blockKind(), QStringLiteral("paragraph"));
      const AttributedText typed(q(row.typed), paragraph);
      EXPECT_EQ(s(MarkdownCodec::markdown(typed)), row.expected);
      continue;
    }
    const QString note = q(row.note);
    AttributedText document = MarkdownCodec::attributedString(note, std::nullopt, true);
    if (row.from) {
      const qsizetype found = document.string().indexOf(q(row.from));
      ASSERT_GE(found, 0);
      // The replacement takes the attributes found at the old text, slice included, as when typing
      // over a letter in place.
      Attributes typing = document.attributesAt(found);
      // Here "b\n" is replaced together with its line feed, so after this no character of the last
      // line carries a slice. The final line feed is still expected in the output.
      if (row.retyped) typing.remove(K::sourceSlice());
      document.replace(TextRange{found, q(row.from).size()}, AttributedText(q(row.typed), typing));
    }
    // The conventions are read from the untouched note, not from the edited document, whose slices
    // may be gone. They settle the kind of line end and whether the text closes with one.
    EXPECT_EQ(s(MarkdownCodec::markdown(document, MarkdownCodec::NoteConventions::of(note))), row.expected);
  }
}

// A note whose last block is shown as one object (a table, an image line, a diagram, a display formula, a
// callout) keeps that block's line feed and gets an empty last paragraph for the caret; an empty code block
// followed by text keeps its placeholder, its code-block keys and its line feed. Each comes back as written.
TEST(MarkdownBlocks, TheLastBlocksLineFeedAndTheEmptyParagraphAfterIt) {
  struct Row {
    const char* text;
    bool terminal;
  };
  const Row rows[] = {
      {"| a |\n|---|\n| 1 |", true},
      {"text\n![](a.png)", true},
      {"```mermaid\nA-->B\n```", true},
      {"$$\nx^2\n$$", true},
      {"> [!NOTE]\n> body", true},
      {"plain", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const AttributedText doc = parse(row.text);
    const qsizetype last = doc.length() - 1;
    // The checks look at the character before the last one too, so the text needs at least two
    // characters.
    ASSERT_GT(last, 0);
    EXPECT_EQ(doc.attribute(K::terminalEditingParagraph(), last).toBool(), row.terminal);
    if (row.terminal) {
      // The first of these line feeds ends the block and the second is the empty paragraph. Only
      // the second may carry the terminal mark, as the next check shows.
      EXPECT_EQ(doc.string().right(2), q("\n\n"));
      EXPECT_FALSE(doc.attribute(K::terminalEditingParagraph(), last - 1).toBool());
      const std::string all = kinds(doc);
      // Takes the entry after the last "|". If there were none, `npos + 1` wraps to 0 and the
      // whole string is compared.
      EXPECT_EQ(all.substr(all.rfind('|') + 1), "-") << all;
    } else {
      EXPECT_NE(doc.string().back(), u'\n');
    }
    // None of the sources ends with a line feed, so neither of the two added for display may reach
    // the written text.
    EXPECT_EQ(s(MarkdownCodec::markdown(doc)), row.text);
  }

  const AttributedText code = parse("```\n```\nafter");
  EXPECT_EQ(s(code.string()), "\u200B\nafter");
  // Position 0 is the placeholder and 1 its line feed. Both need the block's keys, but only the
  // first is marked as placeholder; otherwise the line feed would be treated as one as well.
  for (const qsizetype at : {qsizetype(0), qsizetype(1)}) {
    EXPECT_EQ(s(code.attribute(K::blockKind(), at).toString()), "codeBlock") << at;
    EXPECT_FALSE(code.attribute(K::codeBlockID(), at).toString().isEmpty()) << at;
  }
  EXPECT_TRUE(code.attribute(K::codeEmptyPlaceholder(), 0).toBool());
  EXPECT_FALSE(code.attribute(K::codeEmptyPlaceholder(), 1).toBool());
}

// A front matter block shows the notice of an unsupported block naming "文档元数据" in the interface language,
// keeps its source, and is written back unchanged.
TEST(MarkdownBlocks, AFrontMatterBlockShowsItsNoticeAndKeepsItsSource) {
  // The notice is built from two lookups: the template, and the block's name, which is itself a
  // key and fills "{0}". This gives "Metadata (kept)".
  localization::setLookup([](const QString& key, const QString&) {
    if (key == u"note.unsupportedBlock") return QStringLiteral("{0} (kept)");
    if (key == u"文档元数据") return QStringLiteral("Metadata");
    return key;
  });
  const QString text = q("---\ntitle: *x*\ntags: [a]\n---\nbody");
  const AttributedText doc = MarkdownCodec::attributedString(text, std::nullopt, true);
  localization::setLookup({});
  EXPECT_EQ(s(doc.string()), "Metadata (kept)\nbody");
  EXPECT_EQ(kinds(doc), "preserved|paragraph");
  EXPECT_EQ(s(doc.attribute(K::preservedSource(), 0).toString()), "---\ntitle: *x*\ntags: [a]\n---");
  // "Metadata (kept)" is 15 characters, so position 15 is the line feed after it. The source is
  // stored there as well, covering the whole paragraph.
  EXPECT_EQ(s(doc.attribute(K::preservedSource(), 15).toString()), "---\ntitle: *x*\ntags: [a]\n---");
  EXPECT_EQ(s(MarkdownCodec::markdown(doc)), s(text));
  // Without slices the block is written from its preserved source, which is why "*x*" and the list
  // brackets come back as typed.
  EXPECT_EQ(s(MarkdownCodec::markdown(withoutSlices(doc))), s(text));
}

TEST(MarkdownSerialiser, BlocksFromAttributes) {
  // Builds a document of one block from text and attributes only. There is no slice to fall back
  // on, so the result shows the writer's own rules.
  auto block = [](const char* text, const Attributes& attributes) {
    Attributes a = attributes;
    return MarkdownCodec::markdown(AttributedText(q(text), a));
  };
  Attributes task;
  task.insert(K::blockKind(), QStringLiteral("taskList"));
  task.insert(K::taskDepth(), qint64(2));
  task.insert(K::taskChecked(), true);
  task.insert(K::aiTaskID(), QStringLiteral("A1"));
  // Depth 2 is written as two times four spaces, and the id returns as the trailing comment that
  // the parser reads.
  EXPECT_EQ(s(block("Fix", task)), "        - [x] Fix <!-- tessaril-ai-task:A1 -->");
  Attributes ordered;
  ordered.insert(K::blockKind(), QStringLiteral("orderedList"));
  EXPECT_EQ(s(block("x", ordered)), "1. x");
  // An item without text is written as its bare marker, which reads back as a plain paragraph.
  EXPECT_EQ(s(block("\n", ordered)), "1. ");
  Attributes bullet;
  bullet.insert(K::blockKind(), QStringLiteral("bulletList"));
  EXPECT_EQ(s(block("\n", bullet)), "- ");
  Attributes quote;
  quote.insert(K::blockKind(), QStringLiteral("quote"));
  quote.insert(K::quoteDepth(), qint64(3));
  EXPECT_EQ(s(block("x", quote)), "> > > x");
  // The depth is raised to at least one marker; with none the block would read back as a plain
  // paragraph.
  quote.insert(K::quoteDepth(), qint64(0));
  EXPECT_EQ(s(block("x", quote)), "> x");
  Attributes footnote;
  footnote.insert(K::footnoteID(), QStringLiteral("n"));
  // U+2028 inside a footnote becomes a line feed and four spaces, the indentation that keeps the
  // second line in the note.
  EXPECT_EQ(s(block("one\u2028two", footnote)), "[^n]: one\n    two");
  Attributes callout;
  callout.insert(K::blockKind(), QStringLiteral("preserved"));
  callout.insert(K::calloutType(), QStringLiteral("NOTE"));
  // The part before the first U+2028 is the title and does not appear in the expected text; each
  // later part becomes a "> " line of its own.
  EXPECT_EQ(s(block("T\u2028a\u2028b", callout)), "> [!NOTE]\n> a\n> b");
  callout.insert(K::blockBackground(), QStringLiteral("pink"));
  EXPECT_EQ(s(block("T\u2028a", callout)),
            "> [!NOTE]\n> a\n<!-- tessaril:appearance background=\"pink\" -->");
  // Blue is the default for callouts and diagrams, so it needs no comment, while pink and "none"
  // do.
  callout.insert(K::blockBackground(), QStringLiteral("blue"));
  EXPECT_EQ(s(block("T\u2028a", callout)), "> [!NOTE]\n> a");
  Attributes mermaid;
  mermaid.insert(K::blockKind(), QStringLiteral("preserved"));
  mermaid.insert(K::preservedSource(), QStringLiteral("```mermaid\nA\n```"));
  mermaid.insert(K::extensionKind(), QStringLiteral("mermaid"));
  mermaid.insert(K::blockBackground(), QStringLiteral("none"));
  EXPECT_EQ(s(block("\uFFFC", mermaid)), "```mermaid\nA\n```\n<!-- tessaril:appearance background=\"none\" -->");
  // The copy keeps the background "none" of the diagram. A formula has that as its default, so the
  // comment written for the diagram is absent here; the default depends on the extension kind.
  Attributes formula = mermaid;
  formula.insert(K::extensionKind(), QStringLiteral("mathBlock"));
  formula.insert(K::preservedSource(), QStringLiteral("$$x$$"));
  EXPECT_EQ(s(block("\uFFFC", formula)), "$$x$$");
  Attributes code;
  code.insert(K::blockKind(), QStringLiteral("codeBlock"));
  code.insert(K::codeLanguage(), QStringLiteral("js"));
  // The fence must be longer than the longest run of backticks in the code: four in the text, so
  // five around it. A fence of four could be closed by the content.
  EXPECT_EQ(s(block("a ```` b", code)), "`````js\na ```` b\n`````");
  // An unknown kind is written like a paragraph, and its leading "#" is escaped so that it does
  // not read back as a heading.
  Attributes unknown;
  unknown.insert(K::blockKind(), QStringLiteral("nonsense"));
  EXPECT_EQ(s(block("# x", unknown)), "\\# x");
  EXPECT_EQ(s(MarkdownCodec::markdown(AttributedText(q("a\nb")))), "a  \nb");
  // A blank line already separates the two paragraphs, so no hard break spaces are added, unlike
  // between two adjacent lines.
  EXPECT_EQ(s(MarkdownCodec::markdown(AttributedText(q("a\n\nb")))), "a\n\nb");
  Attributes terminal;
  terminal.insert(K::terminalEditingParagraph(), true);
  EXPECT_EQ(s(MarkdownCodec::markdown(AttributedText(q("\n"), terminal))), "");
  EXPECT_EQ(s(MarkdownCodec::markdown(AttributedText())), "");

  // Only the character that would complete a block marker at the start of a line is escaped. For
  // numbers that is the "." or ")" and not the digit, and "3.5" stays as it is because its dot is
  // followed by a digit.
  EXPECT_EQ(s(MarkdownCodec::escapeLeadingBlockSyntax(q("# x"))), "\\# x");
  EXPECT_EQ(s(MarkdownCodec::escapeLeadingBlockSyntax(q("12. x"))), "12\\. x");
  // A bare number marker too: written under a line it gains a hard break's two spaces and would start a list.
  EXPECT_EQ(s(MarkdownCodec::escapeLeadingBlockSyntax(q("3."))), "3\\.");
  EXPECT_EQ(s(MarkdownCodec::escapeLeadingBlockSyntax(q(" 10)"))), " 10\\)");
  EXPECT_EQ(s(MarkdownCodec::escapeLeadingBlockSyntax(q("3.5"))), "3.5");
  EXPECT_EQ(s(MarkdownCodec::escapeLeadingBlockSyntax(q("==="))), "\\===");
  EXPECT_EQ(s(MarkdownCodec::escapeLeadingBlockSyntax(q("a # b"))), "a # b");
}

// Blocks written from their attributes alone, one row per rule of the writer.
TEST(MarkdownSerialiser, BlocksFromAttributesTable) {
  // Each row gets its own fresh attributes, so no key set for one row can leak into the next.
  auto with = [](std::initializer_list<std::pair<QString, QVariant>> pairs) {
    Attributes a;
    for (const auto& [key, value] : pairs) a.insert(key, value);
    return a;
  };
  const struct {
    const char* name;
    const char* text;
    Attributes attributes;
    const char* written;
  } rows[] = {
      {"a heading keeps a leading number sign after its marker", "# x",
       with({{K::blockKind(), QStringLiteral("heading1")}}), "# # x"},
      {"a quote without a depth has one marker", "x", with({{K::blockKind(), QStringLiteral("quote")}}), "> x"},
      {"a display formula on blue gets the comment", "\uFFFC",
       with({{K::blockKind(), QStringLiteral("preserved")}, {K::preservedSource(), QStringLiteral("$$x$$")},
             {K::extensionKind(), QStringLiteral("mathBlock")}, {K::blockBackground(), QStringLiteral("blue")}}),
       "$$x$$\n<!-- tessaril:appearance background=\"blue\" -->"},
      {"an empty code block is its fences around an empty line", "\u200B",
       with({{K::blockKind(), QStringLiteral("codeBlock")}, {K::codeEmptyPlaceholder(), true}}), "```\n\n```"},
      {"a run of four backticks is fenced with five", "a ```` b",
       with({{K::blockKind(), QStringLiteral("codeBlock")}}), "`````\na ```` b\n`````"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(s(MarkdownCodec::markdown(AttributedText(q(row.text), row.attributes))), row.written) << row.name;
  // A parsed note that ended with a line feed keeps it; blocks built by typing end without one.
  EXPECT_EQ(s(MarkdownCodec::markdown(parse("a\n\nb\n"))), "a\n\nb\n");
  // Without attributes or slices there is nothing to say that a source ended with a line feed, so
  // none is added.
  AttributedText typed(q("a\n\nb"));
  EXPECT_EQ(s(MarkdownCodec::markdown(typed)), "a\n\nb");
}

TEST(MarkdownCodeBlocks, FencesNormalisationAndSource) {
  struct Row {
    const char* line;
    bool fence;
  };
  // Up to three spaces may precede a fence; four spaces or a tab make the line indented code. The
  // info text after backticks may not contain a backtick, since the line could be inline code, but
  // after tildes it may.
  for (const Row& row : {Row{"   ```", true}, Row{"    ```", false}, Row{"\t```", false}, Row{"``` a`b", false},
                         Row{"~~~ a`b", true}, Row{"``", false}, Row{"```js title", true}})
    EXPECT_EQ(MarkdownCodeFence::parse(q(row.line)).has_value(), row.fence) << row.line;
  EXPECT_EQ(s(MarkdownCodeFence::parse(q("```  js title  "))->language), "js title");
  const auto fence = *MarkdownCodeFence::parse(q("```"));
  // A closing line needs the same character, at least as many of them as the opener, and nothing
  // but spaces or tabs after them. Five backticks close a fence of three; two do not.
  EXPECT_TRUE(fence.isClosed(q("`````")));
  EXPECT_TRUE(fence.isClosed(q("```  \t")));
  EXPECT_FALSE(fence.isClosed(q("``` x")));
  EXPECT_FALSE(fence.isClosed(q("~~~")));
  EXPECT_FALSE(fence.isClosed(q("``")));
  // One more than the longest run in the text, five here, and never fewer than three.
  EXPECT_EQ(s(MarkdownCodeFence::backtickFence(q("a `````"))), "``````");
  EXPECT_EQ(s(MarkdownCodeFence::backtickFence(q("plain"))), "```");

  AttributedText doc = parse("```\na\n```\n```js\nb\n```\nend");
  auto blocks = MarkdownCodeBlocks::blocks(doc);
  ASSERT_EQ(blocks.size(), 2);
  // A pasted copy shares the first block's id; normalisation gives the second a new one.
  const QString pasted = *blocks[0].id;
  doc.addAttribute(K::codeBlockID(), pasted, blocks[1].range);
  // Code shows its text literally, so inline marks have no place in it; this one is added for
  // normalisation to remove.
  doc.addAttribute(K::inlineMarkKey(MarkdownInlineMark::strong), true, blocks[1].range);
  MarkdownCodeBlocks::normalize(doc, 1);
  // The assertions need what the document holds after normalisation, so it is scanned again.
  blocks = MarkdownCodeBlocks::blocks(doc);
  ASSERT_EQ(blocks.size(), 2);
  EXPECT_EQ(*blocks[0].id, pasted) << "the first block keeps the id it had";
  EXPECT_NE(*blocks[1].id, pasted);
  EXPECT_FALSE(doc.attribute(K::inlineMarkKey(MarkdownInlineMark::strong), blocks[1].range.location).isValid());
  EXPECT_EQ(s(MarkdownCodeBlocks::plainSource(blocks[0].range, doc)), "a");
  const AttributedText last = parse("```\nx\n```\n");
  EXPECT_EQ(s(MarkdownCodeBlocks::plainSource(MarkdownCodeBlocks::blocks(last)[0].range, last)), "x\n");
  // The placeholder is there for display only and must not reach the source of an empty block, for
  // instance when the code is copied.
  const AttributedText empty = parse("```\n```\nz");
  EXPECT_EQ(s(MarkdownCodeBlocks::plainSource(MarkdownCodeBlocks::blocks(empty)[0].range, empty)), "");
}

// Code paragraphs that touch are one block only when their ids and languages agree; a block left without an
// id is given a fresh upper-case one by normalisation.
TEST(MarkdownCodeBlocks, BlocksSplitByLanguageAndGetAnId) {
  AttributedText doc = parse("```\na\nb\n```\nend");
  auto blocks = MarkdownCodeBlocks::blocks(doc);
  ASSERT_EQ(blocks.size(), 1);
  // The block starts at 0 and "a\n" is two characters, so this picks the paragraph "b". Changing
  // the language of that line alone splits the block although both lines still share one id.
  const TextRange second = doc.paragraphRange(blocks[0].range.location + 2);
  doc.addAttribute(K::codeLanguage(), q("js"), second);
  blocks = MarkdownCodeBlocks::blocks(doc);
  ASSERT_EQ(blocks.size(), 2);
  EXPECT_EQ(s(blocks[0].language), "");
  EXPECT_EQ(s(blocks[1].language), "js");
  EXPECT_EQ(blocks[1].range.location, second.location);
  // With the ids gone the two lines are kept apart by their languages alone, and normalisation
  // must give each block its own id.
  doc.removeAttribute(K::codeBlockID(), TextRange{0, doc.length()});
  ASSERT_FALSE(MarkdownCodeBlocks::blocks(doc)[0].id);
  MarkdownCodeBlocks::normalize(doc, 1);
  blocks = MarkdownCodeBlocks::blocks(doc);
  ASSERT_EQ(blocks.size(), 2);
  for (const auto& block : blocks) {
    ASSERT_TRUE(block.id);
    // `QUuid::fromString` gives a null id for text it cannot read, so this checks the form, and
    // the next line checks the case.
    EXPECT_FALSE(QUuid::fromString(*block.id).isNull()) << s(*block.id);
    EXPECT_EQ(*block.id, block.id->toUpper());
  }
  EXPECT_NE(*blocks[0].id, *blocks[1].id);
}

// The blocks that meet a window are those of the whole scan that meet it, wherever the window starts: inside
// a block, between two blocks that touch, at either end of the text.
TEST(MarkdownCodeBlocks, BlocksWithinAWindowAreThoseOfTheWholeScan) {
  AttributedText touching = parse("intro\n```\na\nb\n```\n```js\nc\n```\n```\nd\n```\nend");
  // Two blocks of one language that touch, told apart only by their ids.
  const auto parts = MarkdownCodeBlocks::blocks(touching);
  ASSERT_EQ(parts.size(), 3);
  // The first and second block now share the language "js" and touch at position 10, so a window
  // scan that looked at languages only would merge them.
  touching.addAttribute(K::codeLanguage(), q("js"), parts[0].range);
  // The list copies the documents, so the language change above has to come first. The large note
  // adds blocks far from the window.
  for (const AttributedText& doc : {touching, MarkdownCodec::attributedString(largeNote(6'000), std::nullopt, true)}) {
    const auto all = MarkdownCodeBlocks::blocks(doc);
    ASSERT_FALSE(all.isEmpty());
    // Runs up to and including the text length, so that windows starting at the very end are
    // tried; zero-length windows stand for a bare caret.
    for (qsizetype location = 0; location <= doc.length(); location += 3)
      for (qsizetype length : {0, 1, 7, 300}) {
        const TextRange window{location, length};
        QList<TextRange> expected, found;
        // Both comparisons include the borders. In the short text the first block is 6 to 10, so
        // an empty window at 10 meets that block at its end and the second at its start.
        for (const auto& b : all)
          if (b.range.location <= window.end() && b.range.end() >= window.location) expected.append(b.range);
        for (const auto& b : MarkdownCodeBlocks::blocks(doc, window)) found.append(b.range);
        // Fatal, because the lists are then compared index by index.
        ASSERT_EQ(found.size(), expected.size()) << location << "+" << length;
        for (qsizetype i = 0; i < found.size(); ++i)
          ASSERT_TRUE(found[i] == expected[i]) << location << "+" << length << " block " << i;
      }
  }
}

TEST(MarkdownCodeBlocks, TabAndShiftTab) {
  const AttributedText doc = parse("```\nabc\n  two\n      six\n```\nafter");
  // The caret is inside "after", outside the code block, so there is no result and Tab keeps its
  // usual meaning.
  EXPECT_FALSE(MarkdownCodeBlocks::tabEdits(doc, {doc.length() - 1, 0}, false));
  const auto insert = MarkdownCodeBlocks::tabEdits(doc, {1, 0}, false);
  ASSERT_TRUE(insert);
  ASSERT_EQ(insert->edits.size(), 1);
  EXPECT_EQ(s(insert->edits[0].text), "    ");
  // Tab over three lines indents each; the selection start moves 4, its end 12.
  const auto indent = MarkdownCodeBlocks::tabEdits(doc, {1, 12}, false);
  ASSERT_TRUE(indent);
  EXPECT_EQ(indent->edits.size(), 3);
  // The selection ran from 1 to 13. Its start moves past one indent to 5 and its end past three to
  // 25, which leaves a length of 20.
  EXPECT_EQ(indent->selection, (TextRange{5, 20}));
  // Applies the edits in list order with their ranges as given, so each range must still be right
  // once the edits before it are in place. Callers may not reorder the list.
  auto apply = [](AttributedText text, const MarkdownCodeBlocks::TabResult& result) {
    for (const auto& edit : result.edits) text.replace(edit.range, edit.text);
    return text;
  };
  // Each line loses at most four leading spaces: none from "abc", two from "  two" and four of the
  // six before "six". A line with too little indentation is no reason to refuse.
  const auto outdent = MarkdownCodeBlocks::tabEdits(doc, {0, 19}, true);
  ASSERT_TRUE(outdent);
  EXPECT_EQ(s(apply(doc, *outdent).string().left(17)), "abc\ntwo\n  six\naft");
}

// The two-column help table of a relay document is laid out a fifth and four fifths wide; the same table in
// another note, or a help table of three columns, takes automatic widths.
TEST(MarkdownTables, RelayHelpTableWidths) {
  // A width of 0 stands for automatic. After the English and Chinese forms that qualify, each row
  // breaks one condition: the title, its hyphen, the number of columns, or the first header word.
  const struct {
    const char* markdown;
    double first;
    double second;
  } cases[] = {
      {"AI Relay-x\n\n| Operation | Meaning |\n|---|---|\n| a | b |", 20, 80},
      {"AI\u63a5\u529b-x\n\n| \u64cd\u4f5c | \u8bf4\u660e |\n|---|---|\n| a | b |", 20, 80},
      {"Notes\n\n| Operation | Meaning |\n|---|---|\n| a | b |", 0, 0},
      {"AI Relay x\n\n| Operation | Meaning |\n|---|---|\n| a | b |", 0, 0},
      {"AI Relay-x\n\n| Operation | Meaning | More |\n|---|---|---|\n| a | b | c |", 0, 0},
      {"AI Relay-x\n\n| Step | Meaning |\n|---|---|\n| a | b |", 0, 0},
  };
  for (const auto& c : cases) {
    const AttributedText doc = parse(c.markdown);
    QList<double> widths;
    // Each cell is a paragraph of its own, so stepping by paragraph visits the cells in row order;
    // the title and blank lines have no table id and are skipped.
    for (qsizetype i = 0; i < doc.length(); i = doc.paragraphRange(i).end()) {
      if (!doc.attribute(K::tableID(), i).isValid()) continue;
      const auto style = doc.attribute(DisplayKey::paragraphStyle, i).value<MarkdownParagraphStyle>();
      ASSERT_TRUE(style.tableCell) << c.markdown;
      // The width is stored both on the cell and on the paragraph's block, and the two must agree.
      EXPECT_EQ(style.tableCell->widthPercent, style.blockWidthPercent) << c.markdown;
      widths.append(style.blockWidthPercent);
    }
    ASSERT_GE(widths.size(), 4) << c.markdown;
    for (qsizetype i = 0; i < widths.size(); ++i) {
      // The tables have one header and one body row, so half the cells make a row: four cells give
      // two columns and six give three.
      const qsizetype columns = widths.size() / 2;
      EXPECT_EQ(widths[i], i % columns == 0 ? c.first : (i % columns == 1 ? c.second : 0)) << c.markdown << " cell " << i;
    }
  }
}

TEST(MarkdownTables, RenderingRegenerationAndQueries) {
  const AttributedText doc = parse("| a | b |\n|:-:|--:|\n| 1 | |\n");
  // The empty cell is shown as U+00A0 so that its paragraph has a character. The positions used
  // below follow from this text: "a" 0, "b" 2, "1" 4, the empty cell 6, the last paragraph 8.
  EXPECT_EQ(s(doc.string()), "a\nb\n1\n\u00A0\n\n");
  EXPECT_TRUE(doc.attribute(DisplayKey::font, 0).value<QFont>().bold());
  // The table is rebuilt from its cells, not from a slice: delimiters get three dashes plus their
  // colons, and the U+00A0 turns back into an empty cell.
  EXPECT_EQ(s(MarkdownCodec::tableMarkdown(doc, 0).text), "| a | b |\n| :---: | ---: |\n| 1 |  |");
  EXPECT_EQ(MarkdownCodec::tableMarkdown(doc, 0).end, 8);
  // Outside a table the text is empty and `end` is the position passed in, so a caller that
  // continues from `end` has to check the text first.
  const auto notTable = MarkdownCodec::tableMarkdown(doc, 8);
  EXPECT_TRUE(notTable.text.isEmpty());
  EXPECT_EQ(notTable.end, 8);

  // An escaped pipe is shown bare and escaped again on writing. "<br>" becomes U+2028, which keeps
  // the cell one paragraph, but inside a code span it is literal text and stays.
  const AttributedText pipes = parse("| x \\| y | a<br>b | `c<br>d` |\n|---|---|---|");
  EXPECT_TRUE(pipes.string().startsWith(q("x | y\na\u2028b\nc<br>d\n")));
  EXPECT_EQ(s(MarkdownCodec::tableMarkdown(pipes, 0).text), "| x \\| y | a<br>b | `c<br>d` |\n| --- | --- | --- |");

  const auto context = MarkdownCodec::tableContext(doc, 4);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->row, 1);
  EXPECT_EQ(context->column, 0);
  EXPECT_EQ(context->source.rows.first(), QStringList({"a", "b"}));
  // The numbers follow the delimiter row: ":-:" centres and gives 1, "--:" aligns right and gives
  // 2.
  EXPECT_EQ(context->source.alignments, QList<int>({1, 2}));
  EXPECT_FALSE(MarkdownCodec::tableContext(doc, 9));
  EXPECT_EQ(MarkdownCodec::tableCellLocation(doc, 0, 1, 1), 6);
  // The table has no row 5, so the lookup falls back to 0, where the table starts.
  EXPECT_EQ(MarkdownCodec::tableCellLocation(doc, 0, 5, 0), 0);

  // Recognition and splitting.
  auto lines = [](const char* text) { return q(text).split(u'\n'); };
  EXPECT_TRUE(MarkdownCodec::parseTable(lines("a | b\n--- | ---"), 0));
  // The delimiter row must have as many cells as the header; here one header cell meets two.
  EXPECT_FALSE(MarkdownCodec::parseTable(lines("| a |\n|---|---|"), 0));
  EXPECT_FALSE(MarkdownCodec::parseTable(lines("a | b\n--- | x"), 0));
  // A body row wider than the header, anywhere in the body, or an empty or colon-only delimiter cell: no table.
  for (const char* text : {"| a | b |\n|---|---|\n| 1 | 2 | 3 |", "| a | b |\n|---|---|\n| 1 | 2 |\n| 1 | 2 | 3 |\n\nz",
                           "| a | b |\n| --- | |", "| a | b |\n| --- | : |", "| a | b |\n| --- | :: |"})
    EXPECT_FALSE(MarkdownCodec::parseTable(lines(text), 0)) << text;
  // The line "1" has no pipe, so it ends the table and only the header row is counted. With a
  // pipe, as in "1|" below, it is a body row and is filled up with an empty cell to the header's
  // width.
  EXPECT_EQ(MarkdownCodec::parseTable(lines("a|b\n:--|--\n1\n\nz"), 0)->rows.size(), 1);
  EXPECT_EQ(MarkdownCodec::parseTable(lines("a|b\n:--|--\n1|\n\nz"), 0)->rows[1], QStringList({"1", ""}));
  // `end` is the index of the first line after the table: header 0, delimiter 1, body 2, so 3.
  EXPECT_EQ(MarkdownCodec::parseTable(lines("a|b\n:--|--\n1|\n\nz"), 0)->end, 3);
  EXPECT_EQ(MarkdownCodec::tableCells(q("| a\\|b | c |")), QStringList({"a\\|b", "c"}));
  // The last pipe is escaped, so it belongs to the cell and does not close the row. Cells keep
  // their backslashes at this stage.
  EXPECT_EQ(MarkdownCodec::tableCells(q("| a | b\\|")), QStringList({"a", "b\\|"}));
  EXPECT_EQ(MarkdownCodec::tableCells(q("|")), QStringList({""}));

  // The edit guard.
  const AttributedText mixed = parse("before\n| a | b |\n|---|---|\n| 1 | 2 |\nafter");
  const qsizetype start = 7;  // first cell
  EXPECT_TRUE(MarkdownCodec::isEditInsideTableCell(mixed, {start, 0}, q("x")));
  // A line feed would split the cell's paragraph in two and shift the cells after it.
  EXPECT_FALSE(MarkdownCodec::isEditInsideTableCell(mixed, {start, 0}, q("\n")));
  // Three characters from the first cell cover "a", its line feed and "b", so the edit would join
  // two cells.
  EXPECT_FALSE(MarkdownCodec::isEditInsideTableCell(mixed, {start, 3}, q("")));
  // Removing the whole document takes the table with it in one piece, which leaves no broken grid.
  EXPECT_TRUE(MarkdownCodec::isEditInsideTableCell(mixed, {0, mixed.length()}, q("")));
  // Covers 2 to 9, from inside "before" through the first cell and its line feed, so only part of
  // the table would go.
  EXPECT_FALSE(MarkdownCodec::isEditInsideTableCell(mixed, {2, 7}, q("")));
  // An edit that does not touch the table passes too; the result tells whether the edit may go
  // ahead, not just whether it lies in a cell.
  EXPECT_TRUE(MarkdownCodec::isEditInsideTableCell(mixed, {0, 3}, q("")));
}

}  // namespace
}  // namespace tessaril::markdown
