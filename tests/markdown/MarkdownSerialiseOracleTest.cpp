// The serialiser's output, held against digests of the Markdown an earlier, plainer build of the writer
// made from the same documents: each text parsed for editing and written with its source slices, the same
// document written from its attributes alone, the reading parse written, the editor's text document
// written, and documents restyled by hand (marks added over random ranges, so that runs meet in ways no
// parse makes). Work on the writer's speed must leave every digest as it is.
//
// After a deliberate change of what the writer makes, write the digests again with
//   TESSARIL_WRITE_SERIALISE_DIGESTS=1 build/tests/markdown/tessaril_markdown_tests --gtest_filter='MarkdownSerialiseOracle.*'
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

#include <functional>
#include <random>
#include <string>

namespace tessaril::markdown {
namespace {
using namespace testing;
namespace K = MarkdownAttributeKey;

// The document of `text` without slices, with marks (and sometimes a link) added over a few random ranges.
AttributedText restyled(const QString& text, std::mt19937& random) {
  AttributedText document = withoutSlices(MarkdownCodec::attributedString(text, std::nullopt, true));
  if (document.length() == 0) return document;
  auto pick = [&](qsizetype n) { return static_cast<qsizetype>(random() % static_cast<uint32_t>(n)); };
  static const MarkdownInlineMark marks[] = {MarkdownInlineMark::strong, MarkdownInlineMark::emphasis,
                                             MarkdownInlineMark::underline, MarkdownInlineMark::strikethrough,
                                             MarkdownInlineMark::inlineCode};
  const qsizetype edits = 1 + pick(4);
  for (qsizetype e = 0; e < edits; ++e) {
    const qsizetype start = pick(document.length());
    const TextRange range{start, 1 + pick(document.length() - start)};
    const qsizetype kind = pick(7);
    if (kind < 5) {
      document.addAttribute(K::inlineMarkKey(marks[kind]), true, range);
    } else if (kind == 5) {
      document.addAttribute(DisplayKey::link, QStringLiteral("notes/x (1).md"), range);
      document.addAttribute(K::inlineMarkKey(MarkdownInlineMark::link), true, range);
    } else {
      document.removeAttribute(K::inlineMarkKey(marks[pick(5)]), range);
    }
  }
  return document;
}

QString fixturePath() { return QStringLiteral(TESSARIL_MARKDOWN_FIXTURES "/serialise-digests.txt"); }



struct Case {
  QString name, text;
};

QList<Case> cases() {
  QList<Case> result;
  auto add = [&](const QString& text) { result.append({digestKey(text), text}); };
  for (const char* sample : kCanonicalCorpus) add(q(sample));
  for (const char* sample : kWrittenCorpus) add(q(sample));
  for (const char* sample : kStabilitySamples) add(q(sample));
  for (const QString& note : generatedNotes()) add(note);
  result.append({QStringLiteral("large-note"), largeNote()});
  return result;
}

// mode and case name -> digest of the written Markdown, and the Markdown itself to show on a difference.
void produce(const Case& c, std::mt19937& random, QMap<QString, QString>& digests, QMap<QString, QString>& written) {
  auto record = [&](const QString& mode, const QString& markdown) {
    digests.insert(mode + u' ' + c.name, sha256(markdown));
    written.insert(mode + u' ' + c.name, markdown);
  };
  const AttributedText editing = MarkdownCodec::attributedString(c.text, std::nullopt, true);
  record(QStringLiteral("sliced"), MarkdownCodec::markdown(editing));
  record(QStringLiteral("unsliced"), MarkdownCodec::markdown(withoutSlices(editing)));
  record(QStringLiteral("reading"),
         MarkdownCodec::markdown(withoutSlices(MarkdownCodec::attributedString(c.text, std::nullopt, false))));
  QTextDocument document;
  MarkdownCodec::fillTextDocument(document, c.text, std::nullopt, true);
  record(QStringLiteral("text-document"), MarkdownCodec::markdown(document));
  if (c.name != QStringLiteral("large-note")) record(QStringLiteral("restyled"), MarkdownCodec::markdown(restyled(c.text, random)));
}

TEST(MarkdownSerialiseOracle, CorpusAndLargeNoteWriteTheRecordedMarkdown) {
  const QList<Case> all = cases();
  QMap<QString, QString> produced, written;
  for (const Case& c : all) {
    // Each case restyles from its own seed, so that cases added later leave the others' digests alone.
    std::mt19937 random(1218 ^ static_cast<uint32_t>(std::hash<std::string>()(c.name.toStdString())));
    produce(c, random, produced, written);
  }
  ASSERT_GT(produced.size(), 1900);

  if (qEnvironmentVariableIsSet("TESSARIL_WRITE_SERIALISE_DIGESTS")) {
    ASSERT_TRUE(writeDigestFile(fixturePath(), produced));
    GTEST_SKIP() << "digests written to " << s(fixturePath());
  }

  const QMap<QString, QString> recorded = readDigestFile(fixturePath());
  ASSERT_EQ(recorded.size(), produced.size()) << "the recorded digests are for another corpus: " << s(fixturePath());
  for (auto it = produced.cbegin(); it != produced.cend(); ++it) {
    ASSERT_TRUE(recorded.contains(it.key())) << s(it.key());
    EXPECT_EQ(s(it.value()), s(recorded.value(it.key()))) << s(it.key()) << " now writes:\n" << s(written.value(it.key()).left(2000));
  }
}

// Marks over random ranges meet at spots where reading would not take a delimiter as written: what the
// writer makes of them still reads back as a document that writes the same Markdown.
TEST(MarkdownSerialiseOracle, RestyledDocumentsWriteMarkdownThatWritesAgainAsItself) {
  std::mt19937 random(1218);
  int differing = 0, total = 0;
  for (const QString& note : generatedNotes()) {
    const AttributedText document = restyled(note, random);
    const QString markdown = MarkdownCodec::markdown(document);
    ++total;
    if (MarkdownCodec::markdown(MarkdownCodec::attributedString(markdown, std::nullopt, true)) != markdown) ++differing;
  }
  EXPECT_EQ(total, 300);
  EXPECT_EQ(differing, 0) << "written Markdown reads back and writes again as itself";
}

}  // namespace
}  // namespace tessaril::markdown
