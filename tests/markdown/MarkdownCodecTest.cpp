#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "tests/markdown/MarkdownCorpus.hpp"
#include "tests/markdown/MarkdownEditingProperty.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <QTextDocument>

namespace tessaril::markdown {
namespace {
using namespace testing;
namespace K = MarkdownAttributeKey;

TEST(MarkdownRoundTrip, EditingModeGivesBackTheTextThroughSlices) {
  std::vector<const char*> all(std::begin(kCanonicalCorpus), std::end(kCanonicalCorpus));
  all.insert(all.end(), std::begin(kWrittenCorpus), std::end(kWrittenCorpus));
  for (const char* sample : all) {
    const QString text = q(sample);
    const AttributedText document = MarkdownCodec::attributedString(text, std::nullopt, true);
    EXPECT_EQ(s(MarkdownCodec::markdown(document)), s(text)) << sample;
  }
}

TEST(MarkdownRoundTrip, AttributesAloneGiveBackCanonicalText) {
  for (const char* sample : kCanonicalCorpus) {
    const QString text = q(sample);
    const AttributedText document = MarkdownCodec::attributedString(text, std::nullopt, true);
    EXPECT_EQ(s(MarkdownCodec::markdown(withoutSlices(document))), s(text)) << sample;
  }
}

TEST(MarkdownRoundTrip, DocumentToMarkdownToDocumentKeepsEveryAttribute) {
  for (const char* sample : kCanonicalCorpus) {
    const AttributedText first = MarkdownCodec::attributedString(q(sample), std::nullopt, true);
    const QString written = MarkdownCodec::markdown(withoutSlices(first));
    const AttributedText second = MarkdownCodec::attributedString(written, std::nullopt, true);
    EXPECT_EQ(s(semanticDump(second)), s(semanticDump(first))) << sample;
  }
}

TEST(MarkdownRoundTrip, TextDocumentKeepsTextAndAttributes) {
  for (const char* sample : kCanonicalCorpus) {
    const AttributedText document = MarkdownCodec::attributedString(q(sample), std::nullopt, true);
    QTextDocument textDocument;
    MarkdownDocument::write(document, textDocument);
    EXPECT_EQ(textDocument.characterCount() - 1, document.length()) << sample;
    const AttributedText back = MarkdownDocument::read(textDocument);
    EXPECT_EQ(s(back.string()), s(document.string())) << sample;
    EXPECT_EQ(s(semanticDump(back)), s(semanticDump(document))) << sample;
    EXPECT_EQ(s(MarkdownCodec::markdown(textDocument)), s(q(sample))) << sample;
  }
}

// A list item whose text begins like another block keeps that text when it is written from its attributes.
TEST(MarkdownRoundTrip, ListItemTextThatLooksLikeABlockStaysText) {
  for (const char* sample : {"- \\# Title", "- \\> quoted", "- \\- dash", "- 1\\. one", "1. \\# Title",
                             "2. \\> quoted", "- [ ] \\# Title", "- [x] \\+ plus"}) {
    const AttributedText first = MarkdownCodec::attributedString(q(sample), std::nullopt, true);
    const QString written = MarkdownCodec::markdown(withoutSlices(first));
    const AttributedText second = MarkdownCodec::attributedString(written, std::nullopt, true);
    EXPECT_EQ(s(semanticDump(second)), s(semanticDump(first))) << sample << " written as " << s(written);
  }
}

// Texts the fuzzer found where writing from attributes used to change on a second round trip.
TEST(MarkdownRoundTrip, WritingFromAttributesIsStable) {
  for (const char* sample : kStabilitySamples) {
    const AttributedText document = MarkdownCodec::attributedString(q(sample), std::nullopt, true);
    // Unchanged, the text comes back through its slices (lone carriage returns as line feeds).
    EXPECT_EQ(s(MarkdownCodec::markdown(document)), s(q(sample).replace(u'\r', u'\n'))) << sample;
    const QString first = MarkdownCodec::markdown(withoutSlices(document));
    const QString second =
        MarkdownCodec::markdown(withoutSlices(MarkdownCodec::attributedString(first, std::nullopt, true)));
    EXPECT_TRUE(writesAgainAsItself(first, second)) << sample << "\nfirst: " << s(first) << "\nsecond: " << s(second);
  }
}

// A tag inside an inline formula is formula text, as inline parsing takes formulas first: it neither makes
// the line HTML nor pairs with an underline tag outside the formula, when the note is read and when what
// was written from it is read again.
TEST(MarkdownRoundTrip, TagsInsideInlineFormulasSurviveWritingAndReading) {
  const char* samples[] = {
      "$a<b>c$",
      "x $a<b>c$ y",
      "<u>x $a</u>b$",          // used to read back as HTML once the lone tag was written escaped
      "a $b<u>c$ d</u>",
      "$a <u>b$ c</u>",
      "\\(a<b>c\\) and $x<u>y$",
      "| $a<br>c$ | $d</u>$ |\n|---|---|",
      "Formulas $a<b>c$ and <u>under $p</u>q$</u>.",
  };
  for (const char* sample : samples) {
    const AttributedText document = MarkdownCodec::attributedString(q(sample), std::nullopt, true);
    const QString written = MarkdownCodec::markdown(withoutSlices(document));
    const AttributedText again = MarkdownCodec::attributedString(written, std::nullopt, true);
    EXPECT_EQ(s(semanticDump(again)), s(semanticDump(document))) << sample;
    EXPECT_EQ(s(MarkdownCodec::markdown(withoutSlices(again))), s(written)) << sample;
  }
  // The underline around a formula that holds a closing tag is an underline, not HTML kept as written.
  const AttributedText underlined =
      MarkdownCodec::attributedString(q("Formulas $a<b>c$ and <u>under $p</u>q$</u>."), std::nullopt, true);
  const QString dump = semanticDump(underlined);
  EXPECT_FALSE(dump.contains(QStringLiteral("preserved"))) << s(dump);
  EXPECT_TRUE(dump.contains(QStringLiteral("underline=true inlineSource=$p</u>q$"))) << s(dump);
  EXPECT_TRUE(dump.contains(QStringLiteral("extensionSource=a<b>c"))) << s(dump);
}

}  // namespace
}  // namespace tessaril::markdown
