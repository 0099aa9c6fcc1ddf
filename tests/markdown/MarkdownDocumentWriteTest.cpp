#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/markdown/MarkdownCorpus.hpp"
#include "tests/markdown/MarkdownGeneratedNotes.hpp"
#include "tests/markdown/MarkdownLargeNote.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>

using namespace tessaril::markdown;
using namespace tessaril::markdown::testing;

namespace {

QList<QString> writeSamples() {
  QList<QString> samples;
  for (const char* sample : kCanonicalCorpus) samples.append(q(sample));
  for (const char* sample : kWrittenCorpus) samples.append(q(sample));
  for (const char* sample : kStabilitySamples) samples.append(q(sample));
  samples.append(generatedSamples());
  samples.append(generatedNotes());
  samples.append(largeNote(40'000));
  return samples;
}

// Every character's format in `document` is the one its attributes convert to on their own (compared with
// QTextFormat's ==, which also takes the order of the properties), separators included.
void expectFormatsOfEachRun(const AttributedText& text, QTextDocument& document, const QString& sample) {
  const QString& s = text.string();
  qsizetype checked = 0;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      const QTextCharFormat format = fragment.charFormat();
      text.enumerateRuns(TextRange{fragment.position(), fragment.length()}, [&](TextRange run, const Attributes& attributes) {
        EXPECT_TRUE(format == MarkdownDocument::charFormat(attributes, &document))
            << "at " << run.location << " of " << sample.left(80).toStdString();
        checked += run.length;
      });
    }
    const QTextBlock next = block.next();
    if (!next.isValid()) continue;
    const qsizetype at = next.position() - 1;
    QTextCharFormat expected = MarkdownDocument::charFormat(text.attributesAt(at), &document);
    if (s[at] != u'\n') expected.setProperty(MarkdownDocument::kSeparatorProperty, QString(s[at]));
    EXPECT_TRUE(next.charFormat() == expected) << "separator at " << at << " of " << sample.left(80).toStdString();
    ++checked;
  }
  EXPECT_EQ(checked, text.length()) << sample.left(80).toStdString();
}

}  // namespace

// Writing converts each distinct shared set once and gives each run its own slice or attachment: every
// character still has the format a conversion of its own attributes gives, and the document reads back
// to the same text and Markdown.
TEST(MarkdownDocumentWrite, EachRunKeepsTheFormatOfItsOwnAttributes) {
  for (const QString& sample : writeSamples()) {
    AttributedText text = MarkdownCodec::attributedString(sample, std::nullopt, true);
    MarkdownTheme::normalizeParagraphSpacing(text);
    QTextDocument document;
    MarkdownDocument::write(text, document);
    ASSERT_EQ(document.characterCount() - 1, text.length()) << s(sample.left(80));
    expectFormatsOfEachRun(text, document, sample);
    const AttributedText back = MarkdownDocument::read(document);
    EXPECT_EQ(s(MarkdownCodec::markdown(document)), s(MarkdownCodec::markdown(text))) << s(sample.left(80));
    EXPECT_EQ(s(semanticDump(back)), s(semanticDump(text))) << s(sample.left(80));
  }
}

// Each block carries the paragraph style of its first character, and blocks without one carry none.
TEST(MarkdownDocumentWrite, BlockFormatsFollowParagraphStyles) {
  const AttributedText text = MarkdownCodec::attributedString(largeNote(20'000), std::nullopt, true);
  QTextDocument document;
  MarkdownDocument::write(text, document);
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    const QVariant style = block.position() < text.length()
                               ? text.attribute(DisplayKey::paragraphStyle, block.position())
                               : QVariant();
    const auto written = MarkdownDocument::paragraphStyle(block);
    ASSERT_EQ(written.has_value(), style.typeId() == qMetaTypeId<MarkdownParagraphStyle>()) << block.position();
    if (written) EXPECT_TRUE(*written == style.value<MarkdownParagraphStyle>()) << block.position();
  }
}
