#include "markdown/model/MarkdownCodec.hpp"
#include "tests/markdown/MarkdownCorpus.hpp"
#include "tests/markdown/MarkdownLargeNote.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tessaril::markdown {
namespace {
using namespace testing;

// The texts typed, pasted or deleted: each can change how its own block or a neighbour is written (hard
// breaks, thematic breaks under text, indented list items after an empty line, fences, table rows).
const char* const kTypedTexts[] = {"a", "\n", "", "- ", "1. ", "    - x", "\t- y", "---", "```", "| a |", "#", "  ",
                                   "\n\n", "text\nmore", "> ", "$$", "中"};

// Edits a document many times, each time at a place and with a text and attributes taken from a seeded
// generator, and checks after every edit that the writer gives what a whole write gives.
void expectEveryWriteLikeAWholeOne(AttributedText document, unsigned seed, int edits,
                                   const MarkdownCodec::NoteConventions& conventions = {}) {
  std::mt19937 random(seed);
  MarkdownCodec::IncrementalWriter writer;
  ASSERT_EQ(s(writer.markdown(document, conventions)), s(MarkdownCodec::markdown(document, conventions)));
  for (int i = 0; i < edits; ++i) {
    const qsizetype length = document.length();
    const qsizetype at = length == 0 ? 0 : qsizetype(random() % (length + 1));
    const qsizetype removed = length == at ? 0 : qsizetype(random() % std::min<qsizetype>(length - at + 1, 40));
    const QString typed = q(kTypedTexts[random() % std::size(kTypedTexts)]);
    // The attributes of the text typed are those of a character nearby or, now and then, of anywhere.
    Attributes attributes;
    if (length > 0) {
      const qsizetype from = random() % 4 == 0 ? qsizetype(random() % length) : std::min(at, length - 1);
      attributes = document.attributesAt(from);
    }
    const TextRange range{at, removed};
    writer.noteReplacement(range, typed.size(), length);
    document.replace(range, AttributedText(typed, attributes));
    // Some edits are followed by a second one before the write, as a command of several steps does.
    if (random() % 3 == 0 && document.length() > 0) {
      const qsizetype second = qsizetype(random() % document.length());
      writer.noteReplacement(TextRange{second, 1}, 0, document.length());
      document.replace(TextRange{second, 1}, AttributedText());
    }
    const QString whole = MarkdownCodec::markdown(document, conventions);
    ASSERT_EQ(s(writer.markdown(document, conventions)), s(whole)) << "seed " << seed << ", edit " << i;
  }
}

TEST(MarkdownIncrementalWriter, EveryWriteAfterEditsIsTheWholeWrite) {
  QString corpus;
  for (const char* sample : kCanonicalCorpus) corpus += q(sample) + u'\n';
  for (const char* sample : kWrittenCorpus) corpus += q(sample) + u'\n';
  const AttributedText parsed = MarkdownCodec::attributedString(corpus, std::nullopt, true);
  const AttributedText large = MarkdownCodec::attributedString(largeNote(12'000), std::nullopt, true);
  // Without slices every block is written from its attributes, so the hard breaks and look-backs between
  // blocks come into play.
  const struct {
    const char* name;
    AttributedText document;
  } cases[] = {{"corpus", parsed}, {"corpus without slices", withoutSlices(parsed)},
               {"large note", large}, {"large note without slices", withoutSlices(large)},
               {"empty", AttributedText()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned seed = 1; seed <= 4; ++seed) expectEveryWriteLikeAWholeOne(c.document, seed, 150);
  }
  // A note with CRLF line endings and a final line break, written with its conventions.
  const QString crlf = QString(corpus).replace(u'\n', QStringLiteral("\r\n"));
  const AttributedText parsedCRLF = MarkdownCodec::attributedString(crlf, std::nullopt, true);
  SCOPED_TRACE("corpus with CRLF");
  for (unsigned seed = 1; seed <= 4; ++seed)
    expectEveryWriteLikeAWholeOne(parsedCRLF, seed, 150, MarkdownCodec::NoteConventions::of(crlf));
}

// Blocks written from their source keep their bytes, those written from attributes take the note's line
// ending, and the note's final line break stays whatever block ends the note now.
TEST(MarkdownIncrementalWriter, EditedNotesKeepTheirLineEndingsAndFinalLineBreak) {
  const struct {
    const char* name;
    const char* note;
    const char* from;  // the text replaced in the document, or typed after when `after`
    const char* to;
    bool after;
    const char* expected;
  } rows[] = {
      {"crlf edited line", "a *b*\r\nc [[d]]\r\n", "a", "x", false, "x *b*\r\nc [[d]]\r\n"},
      {"crlf line added at the end", "one\r\ntwo\r\n", "two\n", "three", true, "one\r\ntwo\r\nthree\r\n"},
      {"crlf code block edited", "```\r\ncode\r\n```\r\nend\r\n", "code", "edit\nmore", false,
       "```\r\nedit\r\nmore\r\n```\r\nend\r\n"},
      {"mixed endings keep the untouched ones", "a\r\nb\nc\r\n", "a", "z", false, "z\r\nb\nc\r\n"},
      {"lf final break kept", "# T\n\nlast\n", "last\n", "new", true, "# T\n\nlast\nnew\n"},
      {"no final break stays absent", "first\nlast", "last", "\nnew", true, "first\nlast\nnew"},
      {"a break typed after the last line", "first\n[[w]] last", "last", "\n", true, "first\n[[w]] last\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const QString note = q(row.note);
    AttributedText document = MarkdownCodec::attributedString(note, std::nullopt, true);
    const qsizetype found = document.string().indexOf(q(row.from));
    ASSERT_GE(found, 0);
    const TextRange range = row.after ? TextRange{found + q(row.from).size(), 0} : TextRange{found, q(row.from).size()};
    // Typed text takes the attributes of the character before it, as the text view's typing does.
    const Attributes typing = document.attributesAt(std::max<qsizetype>(range.location - 1, 0));
    document.replace(range, AttributedText(q(row.to), typing));
    EXPECT_EQ(s(MarkdownCodec::markdown(document, MarkdownCodec::NoteConventions::of(note))), row.expected);
  }
}

TEST(MarkdownIncrementalWriter, AResetWritesTheNextDocumentWhole) {
  const AttributedText first = MarkdownCodec::attributedString(q("# A\n\ntext\n"), std::nullopt, true);
  const AttributedText second = MarkdownCodec::attributedString(q("- b\n- c\n"), std::nullopt, true);
  MarkdownCodec::IncrementalWriter writer;
  EXPECT_EQ(s(writer.markdown(first)), "# A\n\ntext\n");
  EXPECT_EQ(s(writer.markdown(first)), "# A\n\ntext\n");
  writer.reset();
  EXPECT_EQ(s(writer.markdown(second)), "- b\n- c\n");
  writer.reset();
  EXPECT_EQ(s(writer.markdown(AttributedText())), "");
}

}  // namespace
}  // namespace tessaril::markdown
