// Notes survive editing: a block written from its attributes reads back as the same block, and a letter
// typed into one block changes that letter alone.
#include "markdown/model/MarkdownCodec.hpp"
#include "tests/markdown/MarkdownCorpus.hpp"
#include "tests/markdown/MarkdownEditingProperty.hpp"
#include "tests/markdown/MarkdownGeneratedNotes.hpp"
#include "tests/markdown/MarkdownLargeNote.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <QSet>

namespace tessaril::markdown {
namespace {
using namespace testing;

QList<QString> allNotes() {
  QList<QString> texts;
  for (const char* sample : kCanonicalCorpus) texts << q(sample);
  for (const char* sample : kWrittenCorpus) texts << q(sample);
  for (const char* sample : kStabilitySamples) texts << q(sample);
  texts << generatedSamples() << generatedNotes();
  return texts;
}

std::string describe(const EditingFault& fault, const QString& text) {
  return s(fault.what + QStringLiteral(":\n") + text + QStringLiteral("\n--- written\n") + fault.written +
           QStringLiteral("\n--- expected\n") + fault.expected + QStringLiteral("--- read back\n") + fault.found);
}

// Notes that lost something when a block was written from its attributes: emphasis around links, a
// literal "!" before a link, destinations that read back as HTML, a thematic break that made front matter,
// empty links, images side by side.
TEST(MarkdownEditing, BlocksWrittenFromAttributesKeepWhatTheyHeld) {
  const char* const notes[] = {
      "*foo [bar](/url)*",
      "**foo [bar](/url)**",
      "*foo **bar [baz](/u)** qux*",
      "***foo [bar](/u) baz***",
      "~~a [b](c)~~ d",
      "<u>a [b](c)</u>",
      "a *[b](c) d*",
      "*a [b](c)*",
      "**a** [*b*](c) *d*",
      "[*foo [bar][r]*](/url)\n\n[r]: /r",
      "*[foo [bar][r]](/url)*\n\n[r]: /r",
      "x\\![a](/b)",
      "\\![a](/b)",
      "[a](/url\u00a0\"t\")",
      "[a](<b c>)",
      "[a](<b\u00a0c>)",
      "[r]\n\n[r]: notes/r.md<b>t</b>",
      "[a](x&amp;y)",
      "[a](x\\&amp;y)",
      "***\nfoo\n\n***",
      "___\nfoo\n\n---",
      "***\n...",
      "[](./target.md)",
      "[]()",
      "a [](x) b",
      "![foo] \n[]",
      "![foo] \n[]\n\n[foo]: /url \"title\"",
      "x\n![foo] \n[]\n\n[foo]: /url",
      "![i](p.png)![i](p.png)",
      "![](p.png)![](p.png) and ![a](q.png)",
      // White space inside a mark, beside its delimiters.
      "*foo&#32;*bar",
      "**foo&#32;**bar",
      "a *&#32;b*",
      "x*&#32;b*",
      "*a*&#98;c",
      // Control characters at the end of a line are its text.
      "a.\v\nb",
      "a\f",
      "\x0b\n[^one]: x",
      // A formula holding a backtick, then backticks of text: escaped, they closed the code span its
      // backtick opened.
      "$`\x17$``",
      "$`a$ and `` ` ``",
      // Strong closed and opened again where emphasis closes or opens: asterisks side by side would read as
      // one run, so the marks opened there are written with underscores.
      "*a****D*-c***c* *c*",
      "*a****DFKai-SB*\x01-\x1b""c***\x1b""c*\x01 *c*",
      "- [ ] task *![i](p.png) ***t******t***&#35;",
      "- item **s*****s**&#35;x**y**z**a *b** c*",
  };
  for (const char* note : notes)
    if (const auto fault = checkEditing(q(note), 1000)) ADD_FAILURE() << describe(*fault, q(note));
}

// Texts of the corpus where writing from attributes still changes the document, because the note format
// has no empty list item: an item emptied of its text is written as its escaped marker and reads back as a
// paragraph, and a tab-indented item under such a line reads back as part of that paragraph.
const char* const kKnownUnwritable[] = {
    "- <u></u>",
    "* \n\n\t*\tx",
};

TEST(MarkdownEditing, CorpusSurvivesWritingAndOneLetterEdits) {
  QSet<QString> known;
  for (const char* text : kKnownUnwritable) known.insert(q(text));
  int checked = 0, knownFaults = 0;
  for (const QString& text : allNotes()) {
    ++checked;
    const auto fault = checkEditing(text, 1000);
    if (!fault) continue;
    if (known.contains(text)) {
      ++knownFaults;
      continue;
    }
    ADD_FAILURE() << describe(*fault, text);
  }
  EXPECT_GT(checked, 600);
  EXPECT_LE(knownFaults, 2);
}

// Inputs the fuzzer found where writing from attributes was not stable: writing the note read from the
// written text gives that text again.
TEST(MarkdownEditing, FuzzerInputsWriteStably) {
  const char* const encoded[] = {
      "CwoAAADBKgplPERGS2FpOlNMXCh1TG5cPiM=",
      "IwojIAo+CkCKPgoKKyAgLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0KPgpAij4KCv//PS0K",
      "LACYmJiYmJiYmJiYCgoKICAgCSoJCw==",
      // A vertical tab before a footnote definition's marker, once trimmed, made the line a definition.
      "UmVmZXJlbmNlpWFuZCAkeF4yJC4KC1teb24wXTogVGhlIG5vVGhlIG5vdGUgdGV4dC4=",
  };
  for (const char* base64 : encoded) {
    const QString text = QString::fromUtf8(QByteArray::fromBase64(base64));
    const QString first = MarkdownCodec::markdown(withoutSlices(MarkdownCodec::attributedString(text, std::nullopt, true)));
    const QString second =
        MarkdownCodec::markdown(withoutSlices(MarkdownCodec::attributedString(first, std::nullopt, true)));
    EXPECT_EQ(s(second), s(first)) << base64;
  }
}

}  // namespace
}  // namespace tessaril::markdown
