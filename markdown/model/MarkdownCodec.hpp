#pragma once

#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownInlineSyntax.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <vector>

class QTextDocument;

// The two-way codec between a note's Markdown text and its attributed document. Stateless: every call
// works on the document as it is at that moment. Main thread only (fonts and attachments are created).
namespace tessaril::markdown {
class MarkdownSliceContent;

// A parsed pipe table: rows of cell Markdown (row 0 the header), one alignment per column
// (0 left, 1 centre, 2 right), and the index of the first line after the table.
struct MarkdownTableSource {
  QList<QStringList> rows;
  QList<int> alignments;
  qsizetype end = 0;
  bool operator==(const MarkdownTableSource&) const = default;
};

struct MarkdownTableContext {
  TextRange range;
  qint64 row = 0;
  qint64 column = 0;
  MarkdownTableSource source;
};

namespace MarkdownCodec {

// ---- whole documents
// Parses a note. Editing mode keeps every source line as its own paragraph and records source slices.
AttributedText attributedString(const QString& markdown, const std::optional<QUrl>& documentURL, bool forEditing);
// What a note file does with its line breaks, kept when an edited note is written back: the line ending of
// its lines (that of its first line break) and whether its last line ends with a line break.
struct NoteConventions {
  bool crlf = false;
  bool endsWithLineBreak = false;
  static NoteConventions of(const QString& markdown);
  bool operator==(const NoteConventions&) const = default;
};

// Writes a document back as Markdown; unchanged blocks keep their exact text. With a note's conventions, the
// lines written from attributes end as the note's do and a note that ended with a line break still does.
QString markdown(const AttributedText& document, const NoteConventions& conventions = {});

// What replacements changed in a document since it was last looked at: all but an unchanged start and end.
struct ChangedSpan {
  bool any = false;
  qsizetype start = 0;           // characters at the start left as they were
  qsizetype unchangedSuffix = 0;  // characters at the end left as they were
  // `range` of the document as it was (`lengthBefore` characters) was replaced.
  void note(TextRange range, qsizetype lengthBefore);
  // The changed part of the document as it is now, `length` characters long.
  std::optional<TextRange> range(qsizetype length) const;
};

// Writes one document again and again while it is edited, with the same result as `markdown`: each write
// keeps the blocks of the one before and writes again only those around the text changed since. Every
// change of the document between two writes is told with `noteReplacement`, or the writer is `reset`.
// How a written block was made: from the document's attributes, or as the bytes of its source slice (with
// its line break taken off, or as a last line that had none).
enum class BlockOrigin : quint8 { written, source, sourceWithoutBreak };

class IncrementalWriter {
 public:
  // `range` of the document as it was (`lengthBefore` characters) was replaced by `replacementLength` ones.
  void noteReplacement(TextRange range, qsizetype replacementLength, qsizetype lengthBefore);
  void reset();
  QString markdown(const AttributedText& document, const NoteConventions& conventions = {});

 private:
  // Where the writing of one block began, with what it carried over from the blocks before.
  struct Checkpoint {
    qsizetype position = 0;
    qsizetype block = 0;
    bool previousParagraph = false;
    bool lastIsParagraphLine = false;
  };
  bool valid_ = false;
  ChangedSpan changed_;
  qsizetype length_ = 0;
  QStringList blocks_;
  QList<BlockOrigin> origins_;  // one per block
  NoteConventions conventions_;  // of the last write
  std::vector<Checkpoint> checkpoints_;
  bool finalLineFeed_ = false;
  bool breakOpensNote_ = false;
  QString written_;
};

// The same on the editor's QTextDocument (see MarkdownDocument.hpp for the property mapping).
void fillTextDocument(QTextDocument& target, const QString& markdown, const std::optional<QUrl>& documentURL,
                      bool forEditing);
QString markdown(const QTextDocument& document);

// ---- appearance comment
struct SplitComment {
  QString text;
  std::optional<MarkdownBlockBackground> background;
};
SplitComment splitAppearanceComment(const QString& markdown);
QString applyAppearanceComment(MarkdownBlockBackground background, const QString& markdown,
                               MarkdownBlockBackground defaultBackground);

// ---- inline parsing and serialisation
AttributedText inlineAttributedString(const QString& text, const std::optional<QUrl>& documentURL,
                                      const QString& referenceDefinitions,
                                      const MarkdownInlineSyntax::FootnoteNumbers& footnoteNumbers);
QString inlineMarkdown(const AttributedText& document, TextRange range);
QList<TextRange> generatedListMarkerRanges(const AttributedText& document, TextRange range);
QString escapeInlinePunctuation(const QString& text);
QString escapeLeadingBlockSyntax(const QString& text);

// ---- tables
bool isTableStart(const QStringList& lines, qsizetype index);
QStringList tableCells(const QString& row);
std::optional<MarkdownTableSource> parseTable(const QStringList& lines, qsizetype index);
void appendTable(const MarkdownTableSource& table, const std::optional<QUrl>& documentURL,
                 const QString& referenceDefinitions, const MarkdownInlineSyntax::FootnoteNumbers& footnoteNumbers,
                 AttributedText& document);
struct TableMarkdown {
  QString text;
  qsizetype end = 0;
};
TableMarkdown tableMarkdown(const AttributedText& document, qsizetype index);
std::optional<TextRange> tableRange(const AttributedText& document, qsizetype index);
std::optional<MarkdownTableContext> tableContext(const AttributedText& document, qsizetype index);
qsizetype tableCellLocation(const AttributedText& document, qsizetype from, qint64 row, qint64 column);
bool isEditInsideTableCell(const AttributedText& document, TextRange range, const std::optional<QString>& replacement);

// ---- the editing surface's small queries
std::optional<TextRange> calloutBodyRange(const AttributedText& document, qsizetype index);
// The meaning-carrying attributes of a run: every model key but sourceSlice and readingZoomBaseFont, plus links.
Attributes semanticAttributes(const Attributes& attributes);
bool isSemanticKey(const QString& key);
AttributedText semanticContent(const AttributedText& document, TextRange range);
// Whether `range` of `document` holds `content`: the same text with the same semantic attributes.
bool hasSemanticContent(const AttributedText& document, TextRange range, const AttributedText& content);
bool hasSemanticContent(const AttributedText& document, TextRange range, const MarkdownSliceContent& content);

}  // namespace MarkdownCodec
}  // namespace tessaril::markdown
