#pragma once

// What editing a note must keep, checked on any text (by the tests and by the fuzzer):
//  - every block written from its attributes gives a note that reads back as the same document;
//  - one letter changed in one block, the note written (that block from its attributes, the others from
//    their source slices) reads back as the same document with that letter changed.
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <QString>

#include <optional>
#include <vector>

namespace tessaril::markdown::testing {

// A difference found: what was written, and the dumps of the document before and after reading it back.
struct EditingFault {
  QString what;
  QString written;
  QString expected;
  QString found;
};

// A callout keeps its source lines, of which only the header line is written back: the rest stands for
// the body, which the document holds as text.
inline AttributedText withCalloutHeadersOnly(AttributedText document) {
  namespace K = MarkdownAttributeKey;
  document.mapAttributes(TextRange{0, document.length()}, [](const Attributes& a) {
    const QVariant* source = a.find(K::preservedSource());
    if (!source || !a.find(K::calloutType())) return a;
    Attributes changed = a;
    changed.insert(K::preservedSource(), source->toString().section(u'\n', 0, 0));
    return changed;
  });
  return document;
}

inline std::optional<EditingFault> compareReadBack(const QString& what, const AttributedText& expected,
                                                   const QString& written) {
  const AttributedText read = MarkdownCodec::attributedString(written, std::nullopt, true);
  const QString before = semanticDump(withCalloutHeadersOnly(expected));
  const QString after = semanticDump(withCalloutHeadersOnly(read));
  if (before == after) return std::nullopt;
  return EditingFault{what, written, before, after};
}

// The document without the line feeds that end its text (empty last paragraphs, the terminal editing
// paragraph among them, and the last block's own): a document written from its attributes alone ends with
// its last block, so how it ends is the one thing that may read back otherwise.
inline AttributedText withoutFinalLineFeeds(AttributedText document) {
  qsizetype end = document.length();
  while (end > 0 && document.string()[end - 1] == u'\n') --end;
  if (end < document.length()) document.replace(TextRange{end, document.length() - end}, QString());
  return document;
}

// Writing the whole document from its attributes reads back as the same document, up to the line feeds at
// its end.
inline std::optional<EditingFault> checkWrittenFromAttributes(const QString& text) {
  const AttributedText document = withoutSlices(MarkdownCodec::attributedString(text, std::nullopt, true));
  const QString written = MarkdownCodec::markdown(document);
  const AttributedText read = MarkdownCodec::attributedString(written, std::nullopt, true);
  const QString before = semanticDump(withCalloutHeadersOnly(withoutFinalLineFeeds(document)));
  const QString after = semanticDump(withCalloutHeadersOnly(withoutFinalLineFeeds(read)));
  if (before == after) return std::nullopt;
  return EditingFault{QStringLiteral("written from attributes"), written, before, after};
}

// Two writes from attributes, the second of the note read from the first: the same text, or, where the first
// ended with a line feed (an empty last block), that text without it.
inline bool writesAgainAsItself(const QString& first, const QString& second) {
  return second == first || (first.endsWith(u'\n') && second == first.chopped(1));
}

// The places where changing a letter is an edit of the text a person typed: a letter of a block's own
// text, not of a generated list marker, a token (formula, footnote reference), an image or the notice
// of a preserved block.
inline std::vector<qsizetype> editableLetters(const AttributedText& document) {
  namespace K = MarkdownAttributeKey;
  std::vector<qsizetype> letters;
  const QString& s = document.string();
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) continue;
    const Attributes& a = document.attributesAt(i);
    if (a.find(K::generatedPrefix()) || a.find(K::inlineSource()) || a.find(K::imagePath()) ||
        a.find(K::footnoteReference()))
      continue;
    // Of a preserved block only a callout's body is edited (its title line is written as it was read).
    if (a.find(K::preservedSource())) {
      if (!a.find(K::calloutType())) continue;
      const TextRange paragraph = document.paragraphRange(i);
      const qsizetype separator = s.indexOf(QChar(0x2028), paragraph.location);
      if (separator < 0 || separator > i) continue;
    }
    letters.push_back(i);
  }
  return letters;
}

// Another letter of the same case in place of `c`.
inline QChar changedLetter(QChar c) {
  const char16_t u = c.unicode();
  if (u == u'z') return u'y';
  if (u == u'Z') return u'Y';
  return QChar(static_cast<char16_t>(u + 1));
}

// Changes the letter at `index` (one of editableLetters) and checks the written note.
inline std::optional<EditingFault> checkOneLetterChanged(const QString& text, qsizetype index) {
  AttributedText document = MarkdownCodec::attributedString(text, std::nullopt, true);
  document.replace(TextRange{index, 1}, QString(changedLetter(document.string()[index])));
  return compareReadBack(QStringLiteral("letter %1 changed").arg(index), document, MarkdownCodec::markdown(document));
}

// Both properties on one text; `letterLimit` letters at most are tried, spread over the text.
inline std::optional<EditingFault> checkEditing(const QString& text, qsizetype letterLimit = 12) {
  if (auto fault = checkWrittenFromAttributes(text)) return fault;
  const std::vector<qsizetype> letters = editableLetters(MarkdownCodec::attributedString(text, std::nullopt, true));
  if (letters.empty()) return std::nullopt;
  const qsizetype count = static_cast<qsizetype>(letters.size());
  const qsizetype step = std::max<qsizetype>(1, count / std::max<qsizetype>(1, letterLimit));
  for (qsizetype k = 0; k < count; k += step)
    if (auto fault = checkOneLetterChanged(text, letters[static_cast<size_t>(k)])) return fault;
  return std::nullopt;
}

}  // namespace tessaril::markdown::testing
