// The parser's output, held against the digests of the documents an earlier, plainer build of the parser
// made from the same texts: the complete dump of every run (text, every attribute and value, slices with
// their own runs) in both modes, and of the text document the editor is filled with (block texts, block
// formats, character formats). Work on the parser's speed must leave every digest as it is.
//
// After a deliberate change of what the parser makes, write the digests again with
//   TESSARIL_WRITE_PARSE_DIGESTS=1 build/tests/markdown/tessaril_markdown_tests --gtest_filter='MarkdownParseOracle.*'
// and say in the commit what changed.
#include "markdown/model/MarkdownCodec.hpp"
#include "tests/markdown/MarkdownCorpus.hpp"
#include "tests/markdown/MarkdownDigestFile.hpp"
#include "tests/markdown/MarkdownDocumentDump.hpp"
#include "tests/markdown/MarkdownGeneratedNotes.hpp"
#include "tests/markdown/MarkdownLargeNote.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <QMap>
#include <QTextDocument>

#include <random>

namespace tessaril::markdown {
namespace {
using namespace testing;

// Texts whose reading mode differs most from editing: joined lines, interruptions, Chinese indents, an AI
// Relay document and its owners, hard breaks and lazy continuation.
const char* const kReadingSamples[] = {
    "first line\nsecond line\n- item\nafter item\n# heading\ntext\n```\ncode\n```\ntail",
    "a line  \nbroken\\\nagain\nand joined",
    "中文第一段，\n继续。\n　　第二段开始，中文内容。\n　　第三段。",
    "Title\nunder it\n===\n\ntext\n---",
    "para\n> quote\npara\n    not code\n| a | b |\n|---|---|\n| 1 | 2 |",
    "# AI Relay-Plan\n\n## Tasks\n- [ ] T0123abcd: legacy task @Claude\n- [x] done <!-- tessaril-ai-task:X_1 -->",
    "term\n[^n]: note\n\n[ref]: notes/a.md \"title\"\n\n[text][ref] [ref] [^n]",
    "<div>\nblock html\n</div>\ninline <b>tag</b> after\n\n$$\nx\n$$\n<!-- tessaril:appearance background=\"gray\" -->",
    "\u2002\u2002en spaces start this paragraph\n\n![alt *text*](missing.png \"t\")",
};

QString fixturePath() { return QStringLiteral(TESSARIL_MARKDOWN_FIXTURES "/parse-digests.txt"); }



struct Digests {
  QString editing, reading, textDocument;
};

Digests digestsOf(const QString& text) {
  Digests result;
  auto hashed = [](const auto& make) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    DocumentDump dump(&hash);
    make(dump);
    return QString::fromLatin1(hash.result().toHex());
  };
  result.editing = hashed([&](DocumentDump& dump) {
    dump.document(MarkdownCodec::attributedString(text, std::nullopt, true));
  });
  result.reading = hashed([&](DocumentDump& dump) {
    dump.document(MarkdownCodec::attributedString(text, std::nullopt, false));
  });
  result.textDocument = hashed([&](DocumentDump& dump) {
    QTextDocument document;
    MarkdownCodec::fillTextDocument(document, text, std::nullopt, true);
    dump.textDocument(document);
  });
  return result;
}

QList<QString> corpus() {
  QList<QString> texts;
  for (const char* sample : kCanonicalCorpus) texts << q(sample);
  for (const char* sample : kWrittenCorpus) texts << q(sample);
  for (const char* sample : kStabilitySamples) texts << q(sample);
  for (const char* sample : kReadingSamples) texts << q(sample);
  texts << generatedSamples();
  return texts;
}

// What to show when a digest differs: the start of the dump that differs, to compare with the same dump
// made by the earlier build.
std::string excerpt(const QString& text, const QString& mode) {
  DocumentDump dump;
  QString shown;
  if (mode == QStringLiteral("text-document")) {
    QTextDocument document;
    MarkdownCodec::fillTextDocument(document, text, std::nullopt, true);
    shown = dump.textDocument(document);
  } else {
    shown = dump.document(MarkdownCodec::attributedString(text, std::nullopt, mode == QStringLiteral("editing")));
  }
  return s(shown.left(4000));
}

TEST(MarkdownParseOracle, CorpusAndLargeNoteParseToTheRecordedDocuments) {
  struct Case {
    QString name;
    QString text;
  };
  QList<Case> cases;
  for (const QString& text : corpus()) cases.append({digestKey(text), text});
  cases.append({QStringLiteral("large-note"), largeNote()});

  QMap<QString, QString> produced;
  for (const Case& c : cases) {
    const Digests d = digestsOf(c.text);
    produced.insert(QStringLiteral("editing ") + c.name, d.editing);
    produced.insert(QStringLiteral("reading ") + c.name, d.reading);
    produced.insert(QStringLiteral("text-document ") + c.name, d.textDocument);
  }

  if (qEnvironmentVariableIsSet("TESSARIL_WRITE_PARSE_DIGESTS")) {
    ASSERT_TRUE(writeDigestFile(fixturePath(), produced));
    GTEST_SKIP() << "digests written to " << s(fixturePath());
  }

  const QMap<QString, QString> recorded = readDigestFile(fixturePath());
  ASSERT_EQ(recorded.size(), produced.size()) << "the recorded digests are for another corpus: " << s(fixturePath());
  for (const Case& c : cases)
    for (const QString& mode : {QStringLiteral("editing"), QStringLiteral("reading"), QStringLiteral("text-document")}) {
      const QString name = mode + u' ' + c.name;
      ASSERT_TRUE(recorded.contains(name)) << s(name);
      EXPECT_EQ(s(produced.value(name)), s(recorded.value(name)))
          << s(name) << " differs for:\n" << s(c.text.left(300)) << "\nnow:\n" << excerpt(c.text, mode);
    }
}

// Two parses of one text give one dump: the dump leaves nothing per parse in it (ids, addresses), so the
// recorded digests can hold.
TEST(MarkdownParseOracle, DumpIsTheSameForTwoParsesAndDiffersForOtherDocuments) {
  const QString text = largeNote(6000);
  for (bool editing : {true, false}) {
    const QString first = DocumentDump().document(MarkdownCodec::attributedString(text, std::nullopt, editing));
    const QString second = DocumentDump().document(MarkdownCodec::attributedString(text, std::nullopt, editing));
    EXPECT_EQ(s(first), s(second));
    EXPECT_TRUE(first.contains(QStringLiteral("id#0"))) << "code block and table ids are numbered";
  }
  QTextDocument a, b;
  MarkdownCodec::fillTextDocument(a, text, std::nullopt, true);
  MarkdownCodec::fillTextDocument(b, text, std::nullopt, true);
  EXPECT_EQ(s(DocumentDump().textDocument(a)), s(DocumentDump().textDocument(b)));

  // A change of one attribute value, of one run boundary or of a slice's source shows.
  const AttributedText base = MarkdownCodec::attributedString(q("a **b** c\n\nd"), std::nullopt, true);
  const QString baseDump = DocumentDump().document(base);
  AttributedText font = base;
  font.addAttribute(DisplayKey::kern, 1.0, TextRange{0, 1});
  EXPECT_NE(s(DocumentDump().document(font)), s(baseDump));
  AttributedText style = base;
  MarkdownParagraphStyle changed = base.attribute(DisplayKey::paragraphStyle, 0).value<MarkdownParagraphStyle>();
  changed.paragraphSpacing += 1;
  style.addAttribute(DisplayKey::paragraphStyle, QVariant::fromValue(changed), TextRange{0, 1});
  EXPECT_NE(s(DocumentDump().document(style)), s(baseDump));
  const AttributedText reparsed = MarkdownCodec::attributedString(q("a **b** c\n\ne"), std::nullopt, true);
  EXPECT_NE(s(DocumentDump().document(reparsed)), s(baseDump));
}

}  // namespace
}  // namespace tessaril::markdown
