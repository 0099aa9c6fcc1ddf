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

// A block's paragraph style is stored under an id that spells out its numbers as the general 17-digit
// conversion writes them (recorded documents hold these ids): whole numbers, fractions, negative zero and
// numbers too large to write without an exponent alike.
TEST(MarkdownDocumentWrite, ParagraphStyleIDsSpellTheirNumbersInFull) {
  const double cases[][3] = {{0, 12, 3},       {-0.0, 0.1, 1e-5},   {-7, 1e15, 1e16},
                             {1e17, 123456789012345.0, -2.5}, {999999999999999.0, 1.0 / 3, -1e20}};
  for (const auto& values : cases) {
    MarkdownParagraphStyle style;
    style.minimumLineHeight = values[0];
    style.paragraphSpacing = values[1];
    style.headIndent = values[2];
    style.blockPaddingRight = values[0] + values[2];
    style.tabStops = {values[1], values[2]};
    Attributes attributes;
    attributes.insert(DisplayKey::paragraphStyle, QVariant::fromValue(style));
    AttributedText text;
    text.append(QStringLiteral("paragraph"), attributes);
    QTextDocument document;
    MarkdownDocument::write(text, document);

    QString expected = QStringLiteral("style:");
    for (double v : {style.minimumLineHeight, style.maximumLineHeight, style.lineSpacing, style.paragraphSpacing,
                     style.paragraphSpacingBefore, style.firstLineHeadIndent, style.headIndent, style.tailIndent,
                     double(style.alignment), double(style.hasTextBlock), style.blockWidthPercent, style.blockPaddingTop,
                     style.blockPaddingLeft, style.blockPaddingBottom, style.blockPaddingRight})
      expected += QString::number(v, 'g', 17) + u',';
    for (double v : style.tabStops) expected += QString::number(v, 'g', 17) + u';';
    EXPECT_EQ(s(document.begin().blockFormat().property(MarkdownDocument::kParagraphStyleProperty).toString()), s(expected));
  }
}

namespace {

// Every block of `document` carries the paragraph style of its first character in `text`, and every source
// slice and attachment its fragments name reads back as the value itself: the registry holds each of them.
void expectValuesOfEachBlock(const AttributedText& text, const QTextDocument& document, qsizetype stop) {
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    if (block.position() >= document.characterCount() - 1) break;
    const QVariant style = text.attribute(DisplayKey::paragraphStyle, block.position());
    const auto written = MarkdownDocument::paragraphStyle(block);
    ASSERT_EQ(written.has_value(), style.typeId() == qMetaTypeId<MarkdownParagraphStyle>())
        << "block at " << block.position() << ", stopped at " << stop;
    if (written) EXPECT_TRUE(*written == style.value<MarkdownParagraphStyle>()) << block.position();
  }
  const AttributedText back = MarkdownDocument::read(document);
  back.enumerateRuns(TextRange{0, back.length()}, [&](TextRange run, const Attributes& attributes) {
    for (const QString& key : {MarkdownAttributeKey::sourceSlice(), DisplayKey::attachment}) {
      const Attributes& expected = text.attributesAt(run.location);
      if (!expected.contains(key)) continue;
      ASSERT_TRUE(attributes.contains(key)) << s(key) << " at " << run.location << ", stopped at " << stop;
      EXPECT_EQ(attributes.value(key).typeId(), expected.value(key).typeId())
          << s(key) << " at " << run.location << ", stopped at " << stop;
    }
  });
}

}  // namespace

// A document filled a piece at a time holds a prefix of the text whenever the filling pauses, with every
// value its formats name, and once finished it is the document a whole write gives.
TEST(MarkdownDocumentWrite, ProgressiveWriteFillsInOrderAndEndsAsAWholeWrite) {
  for (const QString& sample : {largeNote(60'000), largeNote(200'000)}) {
    AttributedText text = MarkdownCodec::attributedString(sample, std::nullopt, true);
    MarkdownTheme::normalizeParagraphSpacing(text);
    QTextDocument document;
    document.setPlainText(QStringLiteral("what was there before"));
    MarkdownDocument::ProgressiveWrite filling(text, document);
    for (qsizetype stop : {qsizetype(1), qsizetype(4'000), text.length() / 3, text.length() / 2 + 17}) {
      filling.fillTo(stop);
      ASSERT_FALSE(filling.finished()) << stop;
      ASSERT_GE(filling.filledLength(), stop);
      ASSERT_EQ(document.characterCount() - 1, filling.filledLength());
      QString shown = document.toRawText().left(filling.filledLength());
      shown.replace(QChar(0x2029), u'\n');
      QString held = text.string().left(filling.filledLength());
      for (QChar& c : held)
        if (isParagraphSeparator(c)) c = u'\n';
        else if (c == QChar(0xFDD0) || c == QChar(0xFDD1)) c = QChar(0xFFFD);
      ASSERT_EQ(s(shown), s(held)) << stop;
      expectValuesOfEachBlock(text, document, stop);
    }
    filling.fillFor(std::chrono::microseconds(0));
    filling.finish();
    ASSERT_TRUE(filling.finished());
    ASSERT_EQ(filling.filledLength(), text.length());
    ASSERT_EQ(document.characterCount() - 1, text.length());
    expectFormatsOfEachRun(text, document, sample);
    QTextDocument whole;
    MarkdownDocument::write(text, whole);
    EXPECT_EQ(s(MarkdownCodec::markdown(document)), s(MarkdownCodec::markdown(whole)));
    EXPECT_EQ(s(semanticDump(MarkdownDocument::read(document))), s(semanticDump(MarkdownDocument::read(whole))));
  }
}

// Given up part way, a filling leaves its prefix and stops its converters, also those waiting for the
// filling to catch up (the note is long enough for both to run that far ahead); the next write replaces it.
// A text too short for the threads is in at once.
TEST(MarkdownDocumentWrite, ProgressiveWriteGivenUpLeavesAPrefix) {
  const AttributedText text = MarkdownCodec::attributedString(largeNote(600'000), std::nullopt, true);
  QTextDocument document;
  qsizetype kept = 0;
  {
    MarkdownDocument::ProgressiveWrite filling(text, document);
    // While the first half goes in, the converter of the second runs as far ahead as it may and waits.
    filling.fillTo(text.length() / 3);
    kept = filling.filledLength();
    ASSERT_LT(kept, text.length());
  }
  EXPECT_EQ(document.characterCount() - 1, kept);
  const AttributedText small = MarkdownCodec::attributedString(q("# Title\n\nA *short* note."), std::nullopt, true);
  MarkdownDocument::ProgressiveWrite filling(small, document);
  EXPECT_TRUE(filling.finished());
  EXPECT_EQ(filling.filledLength(), small.length());
  EXPECT_EQ(s(MarkdownCodec::markdown(document)), s(MarkdownCodec::markdown(small)));
}
