// Pipe tables: recognising and splitting table lines, rendering a table as cell paragraphs, writing the
// cells back as Markdown, and the table queries of the editing surface.
#include "markdown/model/MarkdownBlockLines.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownServices.hpp"
#include "markdown/model/MarkdownTheme.hpp"

#include <QRegularExpression>
#include <QUuid>

namespace tessaril::markdown::MarkdownCodec {
namespace K = MarkdownAttributeKey;

namespace {
// Values of other types, an invalid QVariant included, give none, so callers choose a fallback
// with value_or. appendTable stores its keys as qint64 to pass this check.
std::optional<qint64> integerValue(const QVariant& value) {
  if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int) return value.toLongLong();
  return std::nullopt;
}

// Tries the three languages in turn and stops at the first whose prefix, followed by "-", starts
// the text. languageOut may be null and is left untouched when nothing matches.
bool isRelayDocument(const AttributedText& document, QString* languageOut) {
  for (const char* language : {"en", "zh-Hans", "zh-Hant"}) {
    const QString code = QString::fromLatin1(language);
    const QString prefix = services::relayTitlePrefix(code);
    // An empty prefix must be skipped: the test would shrink to "-" and accept a document that
    // merely starts with a dash.
    if (!prefix.isEmpty() && document.string().startsWith(prefix + u'-')) {
      if (languageOut) *languageOut = code;
      return true;
    }
  }
  return false;
}

// Judges by the top-left cell alone, and accepts its wording in any of the three languages,
// whichever one the document's prefix matched.
bool isRelayHelpTable(const MarkdownTableSource& table, const AttributedText& document) {
  if (table.rows.isEmpty() || table.rows.first().isEmpty()) return false;
  if (!isRelayDocument(document, nullptr)) return false;
  const QString first = table.rows.first().first();
  for (const char* language : {"en", "zh-Hans", "zh-Hant"}) {
    const QString code = QString::fromLatin1(language);
    QString name = localization::localizedString(QStringLiteral("ai.relayHelp.operation"), code);
    // Getting the key itself back is treated as a lookup that found no text, and a built-in word
    // takes its place.
    if (name == QStringLiteral("ai.relayHelp.operation"))
      name = code == QStringLiteral("en") ? QStringLiteral("Operation") : QStringLiteral("操作名");
    if (first == name) return true;
  }
  return false;
}
}  // namespace

// Needs two lines, so the last line of a text never starts a table. Both must hold a pipe, which
// keeps a plain "---" under a line of text from counting as a delimiter row.
bool isTableStart(const QStringList& lines, qsizetype index) {
  if (index < 0 || index + 1 >= lines.size()) return false;
  return lines[index + 1].contains(u'|') && lines[index].contains(u'|') &&
         MarkdownBlockLines::isTableDelimiterRow(QStringView(lines[index + 1]).trimmed());
}

// Escapes stay in the result: "| a | b\|c |" gives "a" and "b\|c", and appendTable later turns
// "\|" into a plain pipe. The last cell is appended after the loop, so a blank row still gives one
// empty cell.
QStringList tableCells(const QString& row) {
  QStringView view = QStringView(row).trimmed();
  if (view.startsWith(u'|')) view = view.mid(1);
  // A closing pipe right after a backslash is kept as cell text. The size test guards the look at
  // the character before it, since dropping the opening pipe of "||" leaves a single character.
  if (view.endsWith(u'|') && !(view.size() >= 2 && view[view.size() - 2] == u'\\')) view.chop(1);
  // A cell is the text between two pipes that no backslash escapes, escapes included.
  QStringList cells;
  cells.reserve(view.count(u'|') + 1);
  qsizetype start = 0;
  bool escaped = false;
  for (qsizetype i = 0; i < view.size(); ++i) {
    const QChar c = view[i];
    if (escaped) {
      escaped = false;
    } else if (c == u'\\') {
      escaped = true;
    } else if (c == u'|') {
      cells.append(view.mid(start, i - start).trimmed().toString());
      start = i + 1;
    }
  }
  cells.append(view.mid(start).trimmed().toString());
  return cells;
}

// Header and delimiter row must have the same number of cells. Shorter body rows are padded with
// empty cells, so every row ends up as wide as the header; `end` is the index of the first line
// after the table.
std::optional<MarkdownTableSource> parseTable(const QStringList& lines, qsizetype index) {
  if (!isTableStart(lines, index)) return std::nullopt;
  const QStringList header = tableCells(lines[index]);
  const QStringList delimiters = tableCells(lines[index + 1]);
  if (header.isEmpty() || header.size() != delimiters.size()) return std::nullopt;
  MarkdownTableSource table;
  for (const QString& d : delimiters) {
    const QStringView t = QStringView(d).trimmed();
    if (!MarkdownBlockLines::isTableDelimiterCell(t)) return std::nullopt;
    // 1 is centred, 2 is right and 0 is everything else: ":---:" gives 1, "---:" gives 2, ":---"
    // and "---" both give 0. tableMarkdown maps the numbers back and writes 0 as "---".
    if (t.startsWith(u':') && t.endsWith(u':') && t.size() > 1)
      table.alignments.append(1);
    else if (t.endsWith(u':'))
      table.alignments.append(2);
    else
      table.alignments.append(0);
  }
  table.rows.append(header);
  qsizetype i = index + 2;
  for (; i < lines.size(); ++i) {
    const QString& line = lines[i];
    if (line.isEmpty() || !line.contains(u'|')) break;
    QStringList cells = tableCells(line);
    // One row wider than the header rejects the whole table, not just that row.
    if (cells.size() > header.size()) return std::nullopt;
    while (cells.size() < header.size()) cells.append(QString());
    table.rows.append(cells);
  }
  table.end = i;
  return table;
}

// Writes one paragraph per cell, row by row, and tags it with table id, row, column and alignment.
// Those keys are what tableMarkdown, tableRange and tableCellLocation later read to find the table
// again.
void appendTable(const MarkdownTableSource& table, const std::optional<QUrl>& documentURL,
                 const QString& referenceDefinitions, const MarkdownInlineSyntax::FootnoteNumbers& footnoteNumbers,
                 AttributedText& document) {
  // A fresh id per table keeps two tables that follow each other directly apart, since the readers
  // tell where a table ends by a change of id.
  const QString id = upperCaseUuid(QUuid::WithoutBraces);
  const auto displayTable = std::make_shared<const MarkdownDisplayTable>(id, table.rows.size(),
                                                                         static_cast<int>(table.alignments.size()));
  // This looks at the start of the document being built, so the title has to be appended before
  // the table for the 20/80 column split to apply.
  const bool relayLayout = table.alignments.size() == 2 && isRelayHelpTable(table, document);
  const double lineHeight = MarkdownTheme::tableCellLineHeight(1);
  const double verticalPadding = MarkdownTheme::tableCellVerticalPadding(1);
  static const QRegularExpression lineBreak(QStringLiteral("(?i)<br\\s*/?>"));
  const QString codeKey = K::inlineMarkKey(MarkdownInlineMark::inlineCode);
  const Attributes lineFeed = MarkdownTheme::defaultTypingAttributes();
  Attributes tableKey;
  tableKey.insert(K::tableID(), id);
  for (qsizetype r = 0; r < table.rows.size(); ++r) {
    const QStringList& row = table.rows[r];
    for (qsizetype c = 0; c < row.size(); ++c) {
      const int alignment = c < table.alignments.size() ? table.alignments[c] : 0;
      MarkdownParagraphStyle style;
      style.hasTextBlock = true;
      style.blockWidthPercent = relayLayout ? (c == 0 ? 20 : 80) : 0;
      style.blockPaddingLeft = 7;
      style.blockPaddingRight = (r == 0 && c == row.size() - 1) ? 72 : 7;
      style.blockPaddingTop = style.blockPaddingBottom = verticalPadding;
      style.minimumLineHeight = style.maximumLineHeight = lineHeight;
      style.alignment = alignment;
      MarkdownTableCellBlock block;
      block.table = displayTable;
      block.row = static_cast<int>(r);
      block.column = static_cast<int>(c);
      block.widthPercent = style.blockWidthPercent;
      block.paddingLeft = style.blockPaddingLeft;
      block.paddingRight = style.blockPaddingRight;
      block.paddingTop = style.blockPaddingTop;
      block.paddingBottom = style.blockPaddingBottom;
      block.headerBackground = r == 0;
      style.tableCell = block;
      QString text = row[c];
      if (text.contains(u'\\')) text.replace(QStringLiteral("\\|"), QStringLiteral("|"));
      // The no-break space gives an empty cell a character to show; tableMarkdown turns a cell
      // holding just that back into an empty one.
      if (text.isEmpty()) text = QString(QChar(0x00A0));
      AttributedText cell = inlineAttributedString(text, documentURL, referenceDefinitions, footnoteNumbers);
      QList<QRegularExpressionMatch> breaks;
      if (cell.string().contains(u'<')) {
        auto it = lineBreak.globalMatch(cell.string());
        while (it.hasNext()) breaks.append(it.next());
      }
      // Replacing from the last match to the first keeps the remaining offsets valid. In
      // "a<br>b<br>c" the matches start at 1 and 6; replacing the first one first would move the
      // second to 3. U+2028 breaks the line without the line feed that ends a cell, and a tag
      // inside inline code stays literal.
      for (auto m = breaks.crbegin(); m != breaks.crend(); ++m)
        if (!cell.attributesAt(m->capturedStart()).contains(codeKey))
          cell.replace(TextRange{m->capturedStart(), m->capturedLength()}, QString(QChar(0x2028)));
      Attributes added = tableKey;
      added.insert(K::tableRow(), qint64(r));
      added.insert(K::tableColumn(), qint64(c));
      added.insert(K::tableAlignment(), qint64(alignment));
      added.insert(DisplayKey::paragraphStyle, QVariant::fromValue(style));
      // Each run of the cell and its line feed takes the cell's keys, and in the header row a bold form of
      // its font, as it is appended.
      auto cellRun = [&](const Attributes& run) {
        const QVariant font = r == 0 ? run.value(DisplayKey::font) : QVariant();
        if (font.typeId() != QMetaType::QFont) return run.merged(added);
        QFont bold = font.value<QFont>();
        bold.setBold(true);
        Attributes header = added;
        header.insert(DisplayKey::font, bold);
        header.insert(K::readingZoomBaseFont(), bold);
        return run.merged(header);
      };
      document.appendMapped(cell, cellRun);
      // The line feed carries the cell's keys too, so the table id runs unbroken from the first
      // cell through the last line feed.
      document.append(QStringLiteral("\n"), cellRun(lineFeed));
    }
  }
}

// Reads onward from `index`, so the caller passes the table's first character to get all of it.
// The returned position is where reading stopped; without a table id at `index` the text is empty
// and the position unchanged.
TableMarkdown tableMarkdown(const AttributedText& document, qsizetype index) {
  const QVariant id = document.attribute(K::tableID(), index);
  if (id.typeId() != QMetaType::QString) return {QString(), index};
  // Whether the character at `at` belongs to this table: its table id is the same text.
  const QString idText = id.toString();
  auto inTable = [&](qsizetype at) {
    const QVariant* value = document.attributesAt(at).find(K::tableID());
    // The type check must come before the cast, which reads the stored QString in place.
    return value && value->typeId() == QMetaType::QString && *static_cast<const QString*>(value->constData()) == idText;
  };
  QList<QStringList> rows;
  QList<int> alignments;
  qsizetype position = index;
  while (position < document.length() && inTable(position)) {
    const TextRange paragraph = document.paragraphRange(position);
    const TextRange cellRange = clipRange(TextRange{position, paragraph.end() - position}, document.length());
    const Attributes& a = document.attributesAt(position);
    // A missing or negative row or column counts as 0, so the list indexing below stays in range.
    const qint64 row = std::max<qint64>(integerValue(a.value(K::tableRow())).value_or(0), 0);
    const qint64 column = std::max<qint64>(integerValue(a.value(K::tableColumn())).value_or(0), 0);
    if (row > 100000 || column > 10000) break;  // damaged attributes; stop rather than allocate wildly
    while (rows.size() <= row) rows.append(QStringList());
    while (rows[row].size() <= column) rows[row].append(QString());
    QString text = inlineMarkdown(document, cellRange);
    if (text.size() == 1 && text[0] == QChar(0x00A0)) text.clear();
    if (text.contains(QChar(0x200B))) text.remove(QChar(0x200B));
    // Escaping keeps the cell whole when the text is parsed again: "a|b" is written as "a\|b",
    // which tableCells reads as one cell.
    if (text.contains(u'|')) text.replace(u'|', QStringLiteral("\\|"));
    // The row and column keys decide the place, not the order of paragraphs; positions no
    // paragraph fills stay empty.
    rows[row][column] = text;
    while (alignments.size() <= column) alignments.append(0);
    alignments[column] = static_cast<int>(integerValue(a.value(K::tableAlignment())).value_or(0));
    if (cellRange.end() <= position) break;
    position = cellRange.end();
  }
  // Row 0 supplies the header and the column count. If reading met no cell of row 0, no table can
  // be written.
  if (rows.isEmpty() || rows.first().isEmpty()) return {QString(), position};
  const qsizetype n = rows.first().size();
  QStringList lines;
  auto rowLine = [&](const QStringList& row) {
    QStringList cells;
    // Rows are fitted to the header's width: short ones gain empty cells, and cells beyond it are
    // left out.
    for (qsizetype i = 0; i < n; ++i) cells.append(i < row.size() ? row[i] : QString());
    return QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |");
  };
  lines.append(rowLine(rows.first()));
  QStringList delimiter;
  for (qsizetype i = 0; i < n; ++i) {
    const int alignment = i < alignments.size() ? alignments[i] : 0;
    delimiter.append(alignment == 1 ? QStringLiteral(":---:") : alignment == 2 ? QStringLiteral("---:") : QStringLiteral("---"));
  }
  lines.append(QStringLiteral("| ") + delimiter.join(QStringLiteral(" | ")) + QStringLiteral(" |"));
  for (qsizetype r = 1; r < rows.size(); ++r) lines.append(rowLine(rows[r]));
  return {lines.join(u'\n'), position};
}

std::optional<TextRange> tableRange(const AttributedText& document, qsizetype index) {
  if (index < 0 || index >= document.length()) return std::nullopt;
  if (!document.attribute(K::tableID(), index).isValid()) return std::nullopt;
  return document.longestEffectiveRange(K::tableID(), index, TextRange{0, document.length()});
}

// Writes the table out as Markdown and parses that, so `source` reflects the current cells with
// pipes still escaped, and its `end` counts lines of the written text. Row and column come from
// the character at `index`, which may lie anywhere in the table.
std::optional<MarkdownTableContext> tableContext(const AttributedText& document, qsizetype index) {
  const auto range = tableRange(document, index);
  if (!range) return std::nullopt;
  const TableMarkdown written = tableMarkdown(document, range->location);
  const auto source = parseTable(written.text.split(u'\n'), 0);
  if (!source) return std::nullopt;
  const Attributes& a = document.attributesAt(index);
  return MarkdownTableContext{*range, integerValue(a.value(K::tableRow())).value_or(0),
                              integerValue(a.value(K::tableColumn())).value_or(0), *source};
}

// Walks forward by paragraph, so `from` must not lie after the wanted cell. The walk stops at the
// first paragraph without a table id, and `from` itself is the answer when nothing matches.
qsizetype tableCellLocation(const AttributedText& document, qsizetype from, qint64 row, qint64 column) {
  qsizetype position = from;
  while (position >= 0 && position < document.length()) {
    const TextRange paragraph = document.paragraphRange(position);
    const Attributes& a = document.attributesAt(paragraph.location);
    if (!a.contains(K::tableID())) break;
    const qint64 r = integerValue(a.value(K::tableRow())).value_or(-1);
    const auto c = integerValue(a.value(K::tableColumn()));
    // A paragraph without a column key can be found by passing -1 as the column.
    if (c ? (r == row && *c == column) : (r == row && column == -1)) return paragraph.location;
    if (paragraph.end() <= position) break;
    position = paragraph.end();
  }
  return from;
}

// True means the edit keeps the cell structure: it touches no table, covers every table it touches
// completely, or stays within one cell's text.
bool isEditInsideTableCell(const AttributedText& document, TextRange range, const std::optional<QString>& replacement) {
  range = clipRange(range, document.length());
  bool anyTable = false, allWhole = true;
  if (range.length > 0) {
    document.enumerateAttribute(K::tableID(), range, [&](TextRange run, const QVariant& value) {
      if (!value.isValid()) return;
      anyTable = true;
      // The run handed in is cut to the edited range, so the table's full extent has to be looked
      // up in the whole document.
      const TextRange whole = document.longestEffectiveRange(K::tableID(), run.location, TextRange{0, document.length()});
      if (whole.location < range.location || whole.end() > range.end()) allWhole = false;
    });
    // Removing whole tables leaves no cell to damage, so this comes before the limits on the
    // replacement, which may then contain line breaks.
    if (anyTable && allWhole) return true;
  }
  if (range.location < document.length() && document.attribute(K::tableID(), range.location).isValid()) {
    const auto table = tableRange(document, range.location);
    if (range.end() > table->end()) return false;
    // A paragraph break would split the cell, as a cell is exactly one paragraph. U+2028 is not
    // refused, being the line break used inside cells.
    if (replacement && (replacement->contains(u'\n') || replacement->contains(u'\r') || replacement->contains(QChar(0x2029))))
      return false;
    if (range.length == 0) return true;
    const TextRange cell = document.paragraphRange(range.location);
    // The cell's own line feed must survive, or the cell would merge with the next. For a cell
    // "ab" and its line feed at 10 to 12, end() is 13: an edit ending at 12 passes, one ending at
    // 13 does not.
    return cell.end() - 1 >= range.end();
  }
  // Here the edit starts outside a table, so it fails if it reaches into one without covering it
  // whole.
  return !anyTable;
}

}  // namespace tessaril::markdown::MarkdownCodec
