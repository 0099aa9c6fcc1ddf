#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "tests/markdown/MarkdownCorpus.hpp"
#include "tests/markdown/MarkdownEditingProperty.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <QHash>
#include <QTextDocument>
#include <QUuid>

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

// Item text that begins like another block is written after its marker as it stands: reading takes the
// marker's text whole. An item of hyphens alone keeps its escape, as it would read back as a thematic break.
// Unedited, each line comes back from its slice with the escapes it was saved with.
TEST(MarkdownRoundTrip, ListItemTextIsWrittenAfterItsMarker) {
  const struct {
    const char* note;
    const char* written;
  } rows[] = {
      {"- \\# Title", "- # Title"},         {"- \\> quoted", "- \\> quoted"}, {"- \\- dash", "- - dash"},
      {"- 1\\. one", "- 1. one"},           {"1. \\# Title", "1. # Title"},     {"2. \\> quoted", "2. \\> quoted"},
      {"- [ ] \\# Title", "- [ ] # Title"}, {"- [x] \\+ plus", "- [x] + plus"}, {"- \\--", "- \\--"},
  };
  for (const auto& row : rows) {
    const AttributedText first = MarkdownCodec::attributedString(q(row.note), std::nullopt, true);
    EXPECT_EQ(s(MarkdownCodec::markdown(first)), row.note);
    const QString written = MarkdownCodec::markdown(withoutSlices(first));
    EXPECT_EQ(s(written), row.written) << row.note;
    const AttributedText second = MarkdownCodec::attributedString(written, std::nullopt, true);
    EXPECT_EQ(s(semanticDump(second)), s(semanticDump(first))) << row.note << " written as " << s(written);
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
    // An item without text is written as its bare marker, which reads back as the plain paragraph "- ".
    if (first == QStringLiteral("- ")) {
      EXPECT_EQ(s(second), "\\- ");
      continue;
    }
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

// What every reader of a parsed note may rely on, in both modes: each paragraph has one block kind on every
// character, line break included; the list, task, code, table, token and extension keys stand where their
// block or run is and come in their groups, with values of their types; a placeholder is all of its block.
TEST(MarkdownRoundTrip, ParsedDocumentsKeepTheKeysInvariants) {
  std::vector<const char*> all(std::begin(kCanonicalCorpus), std::end(kCanonicalCorpus));
  all.insert(all.end(), std::begin(kWrittenCorpus), std::end(kWrittenCorpus));
  all.push_back("AI Relay-x\n\n- [ ] @Claude fix <!-- tessaril-ai-task:T1 -->\n1. one\n   3. three\n- [ ] \n# ");
  auto isInteger = [](const QVariant& v) { return v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int; };
  for (const bool editing : {false, true}) {
    for (const char* sample : all) {
      SCOPED_TRACE(std::string(editing ? "editing: " : "reading: ") + sample);
      const AttributedText doc = MarkdownCodec::attributedString(q(sample), std::nullopt, editing);
      const QString& text = doc.string();
      QHash<QString, QString> codeLanguages;
      for (qsizetype at = 0; at < doc.length();) {
        const TextRange paragraph = doc.paragraphRange(at);
        const QVariant kindValue = doc.attribute(K::blockKind(), paragraph.location);
        const QString kind = kindValue.toString();
        if (kindValue.isValid()) EXPECT_EQ(kindValue.typeId(), QMetaType::QString);
        const bool list = kind == u"bulletList" || kind == u"orderedList";
        for (qsizetype i = paragraph.location; i < paragraph.end(); ++i) {
          const Attributes& a = doc.attributesAt(i);
          const std::string where = std::to_string(i);
          EXPECT_EQ(a.value(K::blockKind()), kindValue) << where;
          EXPECT_EQ(a.contains(K::listIndent()), list) << where;
          if (a.contains(K::listIndent())) EXPECT_EQ(a.value(K::listIndent()).typeId(), QMetaType::QString) << where;
          EXPECT_EQ(a.contains(K::listOrdinal()), kind == u"orderedList") << where;
          if (a.contains(K::listOrdinal())) {
            EXPECT_TRUE(isInteger(a.value(K::listOrdinal()))) << where;
            EXPECT_GE(a.value(K::listOrdinal()).toLongLong(), 1) << where;
          }
          EXPECT_EQ(a.contains(K::taskChecked()), kind == u"taskList") << where;
          EXPECT_EQ(a.contains(K::taskDepth()), kind == u"taskList") << where;
          if (a.contains(K::taskChecked())) EXPECT_EQ(a.value(K::taskChecked()).typeId(), QMetaType::Bool) << where;
          if (a.contains(K::taskDepth())) {
            EXPECT_TRUE(isInteger(a.value(K::taskDepth()))) << where;
            EXPECT_GE(a.value(K::taskDepth()).toLongLong(), 0) << where;
          }
          if (a.contains(K::aiTaskID()) || a.contains(K::taskOwner())) EXPECT_EQ(kind, u"taskList") << where;
          if (a.contains(K::quoteDepth())) {
            EXPECT_TRUE(isInteger(a.value(K::quoteDepth()))) << where;
            EXPECT_GE(a.value(K::quoteDepth()).toLongLong(), 1) << where;
          }
          if (a.contains(K::codeBlockID())) {
            EXPECT_EQ(kind, u"codeBlock") << where;
            EXPECT_TRUE(a.contains(K::codeLanguage())) << where;
            const QString id = a.value(K::codeBlockID()).toString();
            EXPECT_FALSE(QUuid::fromString(id).isNull()) << where;
            const auto known = codeLanguages.constFind(id);
            if (known != codeLanguages.constEnd()) EXPECT_EQ(*known, a.value(K::codeLanguage()).toString()) << where;
            codeLanguages.insert(id, a.value(K::codeLanguage()).toString());
          }
          if (kind == u"codeBlock") EXPECT_TRUE(a.contains(K::codeBlockID())) << where;
          const bool table = a.contains(K::tableID());
          EXPECT_EQ(a.contains(K::tableRow()), table) << where;
          EXPECT_EQ(a.contains(K::tableColumn()), table) << where;
          EXPECT_EQ(a.contains(K::tableAlignment()), table) << where;
          if (table) {
            const qint64 alignment = a.value(K::tableAlignment()).toLongLong();
            EXPECT_TRUE(alignment >= 0 && alignment <= 2) << where;
          }
          EXPECT_EQ(a.contains(K::inlineTokenID()), a.contains(K::inlineSource())) << where;
          EXPECT_EQ(a.contains(K::extensionKind()), a.contains(K::extensionSource())) << where;
          if (a.contains(K::extensionKind())) EXPECT_TRUE(extensionKindFromRaw(a.value(K::extensionKind()).toString())) << where;
          if (a.value(K::codeEmptyPlaceholder()).toBool() || a.value(K::emptyBlockPlaceholder()).toBool()) {
            EXPECT_EQ(text[i], QChar(0x200B)) << where;
            // All of its block but a generated marker and the line break.
            for (qsizetype j = paragraph.location; j < paragraph.end(); ++j)
              if (j != i && !isParagraphSeparator(text[j]))
                EXPECT_TRUE(doc.attribute(K::generatedPrefix(), j).toBool()) << where << " beside " << j;
          }
        }
        at = std::max(paragraph.end(), at + 1);
      }
    }
  }
}

}  // namespace
}  // namespace tessaril::markdown
