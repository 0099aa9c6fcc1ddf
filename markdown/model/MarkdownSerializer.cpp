// The note format as written: the attributed document back to Markdown, block by block. Unchanged blocks
// are written from their source slice; generated display aids never reach the text.
#include "markdown/model/MarkdownBlockLines.hpp"
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"

#include <QRegularExpression>

namespace tessaril::markdown::MarkdownCodec {
namespace K = MarkdownAttributeKey;

namespace {
// The character after at most three leading spaces, where block syntax would begin; null when there is none.
QChar afterLeadingSpaces(const QString& text) {
  qsizetype i = 0;
  while (i < 3 && i < text.size() && text[i] == u' ') ++i;
  return i < text.size() ? text[i] : QChar();
}

std::optional<qint64> integerValue(const QVariant& value) {
  if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int) return value.toLongLong();
  return std::nullopt;
}
std::optional<QString> textValue(const QVariant& value) {
  if (value.typeId() == QMetaType::QString) return value.toString();
  return std::nullopt;
}
// The characters that end a paragraph or a line inside one. A vertical tab, a form feed or a next-line
// character ends neither: it is the paragraph's own text, and trimming it would lose it.
bool isNewlineCharacter(QChar c) {
  const ushort u = c.unicode();
  return u == 0x0A || u == 0x0D || u == 0x2028 || u == 0x2029;
}
QString trimNewlines(const QString& s) {
  qsizetype start = 0, end = s.size();
  while (start < end && isNewlineCharacter(s[start])) ++start;
  while (end > start && isNewlineCharacter(s[end - 1])) --end;
  return s.mid(start, end - start);
}
}  // namespace

QString escapeLeadingBlockSyntax(const QString& text) {
  static const QRegularExpression syntax(
      QStringLiteral("^ {0,3}(?:#{1,6}(?=\\s|$)|[>+-](?=\\s|$)|[0-9]{1,9}[.)](?=\\s|$)|=+(?=\\s*$))"),
      QRegularExpression::UseUnicodePropertiesOption);
  // Every form begins with one of these characters after the spaces.
  const char16_t first = afterLeadingSpaces(text).unicode();
  if (first != u'#' && first != u'>' && first != u'+' && first != u'-' && first != u'=' && !(first >= u'0' && first <= u'9'))
    return text;
  const auto match = syntax.match(text);
  if (!match.hasMatch()) return text;
  const QString matched = match.captured(0).trimmed();
  QString result = text;
  if (!matched.isEmpty() && matched.front().isDigit()) {
    result.insert(match.capturedEnd() - 1, u'\\');
  } else {
    qsizetype i = match.capturedStart();
    while (i < match.capturedEnd() && result[i] == u' ') ++i;
    result.insert(i, u'\\');
  }
  return result;
}

namespace {
// A paragraph that starts with a tab or four spaces would read back as indented code: its first
// white-space character is written as a character reference.
QString protectLeadingIndent(const QString& text) {
  if (text.startsWith(u'\t')) return QStringLiteral("&#9;") + text.mid(1);
  if (text.startsWith(QStringLiteral("    "))) return QStringLiteral("&#32;") + text.mid(1);
  // Spaces with a tab among them before a list marker still make a list item (such a marker is not escaped).
  qsizetype i = 0;
  bool tab = false;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) tab = text[i++] == u'\t' || tab;
  if (tab && i < text.size() && (text[i] == u'-' || text[i] == u'*' || text[i] == u'+' || text[i].isDigit()))
    return QStringLiteral("&#32;") + text.mid(1);
  return text;
}

// Whether `line`, written after `blocks` (at least one), would start indented code: it starts with a tab or
// four spaces and follows an empty line, and the line of text before, if any, is not a list item.
bool readsAsIndentedCode(const QString& line, const QStringList& blocks) {
  if (!line.startsWith(u'\t') && !line.startsWith(QStringLiteral("    "))) return false;
  if (blocks.isEmpty()) return false;
  auto lastLine = [](const QString& block) { return QStringView(block).mid(block.lastIndexOf(u'\n') + 1); };
  if (!lastLine(blocks.last()).isEmpty()) return false;
  for (qsizetype b = blocks.size() - 1; b >= 0; --b) {
    const QStringView text = lastLine(blocks[b]);
    if (!text.isEmpty())
      return !MarkdownBlockLines::startsBulletItem(text) && !MarkdownBlockLines::startsOrderedItem(text, true);
  }
  return true;
}

// Leading white space of a heading or list item text would be taken as part of the marker's gap.
QString protectLeadingSpace(const QString& text) {
  if (text.startsWith(u' ')) return QStringLiteral("&#32;") + text.mid(1);
  if (text.startsWith(u'\t')) return QStringLiteral("&#9;") + text.mid(1);
  return text;
}

// Plain paragraph lines that the note format would read as another block: display formulas ("$$",
// "\[" once brackets are escaped), thematic breaks and setext underlines of hyphens, and delimiter rows
// that would turn the line above into a table.
QString protectParagraphLine(QString text) {
  static const QRegularExpression hyphens(QStringLiteral("^ {0,3}(?:-[ \t]*){2,}$"));
  static const QRegularExpression delimiterRow(QStringLiteral("^\\|?\\s*:?-+:?\\s*(\\|\\s*:?-+:?\\s*)*\\|?$"),
                                               QRegularExpression::UseUnicodePropertiesOption);
  const QString trimmed = text.trimmed();
  // Leading white space as "\\s" takes it (ASCII white space), counted without a pattern.
  qsizetype lead = 0;
  while (lead < text.size()) {
    const char16_t c = text[lead].unicode();
    if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\v' && c != u'\f' && c != u'\r') break;
    ++lead;
  }
  if (trimmed.startsWith(QStringLiteral("\\[")))
    return text.left(lead) + QStringLiteral("&#91;") + text.mid(lead + 2);
  if (trimmed.startsWith(QStringLiteral("$$"))) return text.left(lead) + u'\\' + text.mid(lead);
  if (trimmed.contains(u'|') && delimiterRow.match(trimmed).hasMatch()) return text.replace(u'|', QStringLiteral("&#124;"));
  if (afterLeadingSpaces(text) == u'-' && hyphens.match(text).hasMatch()) return text.left(lead) + u'\\' + text.mid(lead);
  return text;
}

// A line of text inside a quote, a callout's body or a footnote is guarded as a plain paragraph line is: a
// leading block marker is escaped, a line of hyphens or a delimiter row is written so it cannot end a heading or
// start a table, and a leading indent cannot start indented code.
QString protectContainerLine(const QString& line) {
  return protectLeadingIndent(protectParagraphLine(escapeLeadingBlockSyntax(line)));
}

// A closing run of "#" at the end of a heading's text would be read as the optional closing sequence.
QString protectHeadingEnd(const QString& text) {
  static const QRegularExpression closing(QStringLiteral("[ \\t]+(#+)[ \\t]*$"));
  if (!text.contains(u'#')) return text;
  const auto match = closing.match(text);
  if (!match.hasMatch()) return text;
  QString result = text;
  result.insert(match.capturedStart(1), u'\\');
  return result;
}
}  // namespace

namespace {
// Ends a plain paragraph line with a hard break, so that the next line is read as a line of its own. A line
// that is one image is read whole as its own paragraph, trailing spaces and all: it needs no break, and the
// spaces would become its text.
void appendHardBreak(QString& line) {
  static const QRegularExpression imageLine(
      QStringLiteral("^\\s*!\\[((?:\\\\.|[^\\]])*)\\]\\((<[^>]+>|(?:\\\\.|[^)])+)\\)\\s*$"),
      QRegularExpression::UseUnicodePropertiesOption);
  if (line.startsWith(u'!') || line.trimmed().startsWith(u'!'))
    if (imageLine.match(line).hasMatch()) return;
  line += QStringLiteral("  ");
}

QString withLoneReturnsAsFeeds(QString text) {
  for (qsizetype i = text.indexOf(u'\r'); i >= 0; i = text.indexOf(u'\r', i + 1))
    if (i + 1 >= text.size() || text[i + 1] != u'\n') text[i] = u'\n';
  return text;
}
}  // namespace

namespace {
// What the writing of the blocks that follow depends on, beyond their own text: the last plain paragraph line
// written before them, and the end of the last block written (see readsAsIndentedCode).
struct Lookback {
  bool empty = true;
  bool lastLineEmpty = false;
  bool textLineIsListItem = false;
  bool operator==(const Lookback&) const = default;
};
Lookback lookback(const QStringList& blocks, qsizetype count) {
  Lookback result;
  if (count == 0) return result;
  auto lastLine = [](const QString& block) { return QStringView(block).mid(block.lastIndexOf(u'\n') + 1); };
  result.empty = false;
  result.lastLineEmpty = lastLine(blocks[count - 1]).isEmpty();
  if (!result.lastLineEmpty) return result;
  for (qsizetype b = count - 1; b >= 0; --b) {
    const QStringView text = lastLine(blocks[b]);
    if (text.isEmpty()) continue;
    result.textLineIsListItem = MarkdownBlockLines::startsBulletItem(text) || MarkdownBlockLines::startsOrderedItem(text, true);
    break;
  }
  return result;
}

// How many blocks around a change are written again although their text is unchanged: a block's writing may
// look at its neighbours (attribute runs, code and table ranges), never this far.
constexpr qsizetype kRewrittenNeighbours = 4;
}  // namespace

void ChangedSpan::note(TextRange range, qsizetype lengthBefore) {
  const qsizetype after = std::max<qsizetype>(lengthBefore - range.end(), 0);
  start = any ? std::min(start, range.location) : range.location;
  unchangedSuffix = any ? std::min(unchangedSuffix, after) : after;
  any = true;
}

std::optional<TextRange> ChangedSpan::range(qsizetype length) const {
  if (!any) return std::nullopt;
  const qsizetype from = std::clamp<qsizetype>(start, 0, length);
  return TextRange{from, std::max<qsizetype>(length - unchangedSuffix, from) - from};
}

namespace {
// The blocks joined by line breaks. A block taken from its source ends with its own line break (only its
// final line feed was taken off); after any other block, and inside one written from attributes, the line
// breaks are the note's.
QString joinedBlocks(const QStringList& blocks, const QList<BlockOrigin>& origins, bool crlf) {
  if (!crlf) return blocks.join(u'\n');
  QString out;
  for (qsizetype b = 0; b < blocks.size(); ++b) {
    if (b > 0) out += origins[b - 1] == BlockOrigin::source ? QStringLiteral("\n") : QStringLiteral("\r\n");
    if (origins[b] == BlockOrigin::written) out += QString(blocks[b]).replace(u'\n', QStringLiteral("\r\n"));
    else out += blocks[b];
  }
  return out;
}
}  // namespace

NoteConventions NoteConventions::of(const QString& markdown) {
  const qsizetype firstFeed = markdown.indexOf(u'\n');
  return NoteConventions{firstFeed > 0 && markdown[firstFeed - 1] == u'\r',
                         markdown.endsWith(u'\n') || markdown.endsWith(u'\r')};
}

void IncrementalWriter::reset() {
  valid_ = false;
  changed_ = ChangedSpan();
  blocks_.clear();
  origins_.clear();
  checkpoints_.clear();
  written_.clear();
}

void IncrementalWriter::noteReplacement(TextRange range, qsizetype replacementLength, qsizetype lengthBefore) {
  Q_UNUSED(replacementLength);
  if (valid_) changed_.note(range, lengthBefore);
}

QString IncrementalWriter::markdown(const AttributedText& document, const NoteConventions& conventions) {
  const qsizetype length = document.length();
  if (valid_ && !changed_.any && length == length_ && conventions == conventions_) return written_;
  conventions_ = conventions;
  if (length == 0) {
    reset();
    return QString();
  }
  // The run is taken up again at a block start before the change whose block does not end a paragraph line
  // (the next one would add a hard break to it), and joins the last write again at a block start after the
  // change whose surroundings match.
  const qsizetype changedStart = changed_.start, unchangedSuffix = changed_.unchangedSuffix;
  const bool resumes = valid_ && changed_.any && length_ > 0 && changedStart <= std::min(length, length_) &&
                       unchangedSuffix <= std::min(length, length_) - changedStart;
  QStringList blocks;
  QList<BlockOrigin> origins;  // beside `blocks`: how each was made
  auto addBlock = [&](QString block, BlockOrigin origin = BlockOrigin::written) {
    blocks.append(std::move(block));
    origins.append(origin);
  };
  std::vector<Checkpoint> checkpoints;
  qsizetype position = 0;
  bool previousParagraph = false;
  qsizetype lastParagraphLine = -1;  // the index in `blocks` of the last plain paragraph line written
  qsizetype delta = 0, changedEnd = length, firstOld = 0;
  if (resumes) {
    delta = length - length_;
    changedEnd = length - unchangedSuffix;
    auto at = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), changedStart,
                               [](qsizetype p, const Checkpoint& c) { return p < c.position; });
    qsizetype k = std::max<qsizetype>(qsizetype(at - checkpoints_.begin()) - 1 - kRewrittenNeighbours, 0);
    while (k > 0 && checkpoints_[k].previousParagraph) --k;
    const Checkpoint& from = checkpoints_[k];
    position = from.position;
    blocks = blocks_.mid(0, from.block);
    origins = origins_.mid(0, from.block);
    checkpoints.assign(checkpoints_.begin(), checkpoints_.begin() + k);
    previousParagraph = from.previousParagraph;
    lastParagraphLine = from.lastIsParagraphLine ? from.block - 1 : -1;
    if (from.block == 0) breakOpensNote_ = false;
    firstOld = k;
  } else {
    breakOpensNote_ = false;
  }
  bool finalLineFeed = false;
  bool& breakOpensNote = breakOpensNote_;  // whether the first block is a thematic break written "---"
  bool joined = false;
  qsizetype startsPastChange = 0;
  const QString& s = document.string();
  const TextRange whole{0, length};
  while (position < length) {
    if (resumes && position >= changedEnd && !previousParagraph && ++startsPastChange > kRewrittenNeighbours) {
      const qsizetype oldPosition = position - delta;
      auto old = std::lower_bound(checkpoints_.begin() + firstOld, checkpoints_.end(), oldPosition,
                                  [](const Checkpoint& c, qsizetype p) { return c.position < p; });
      if (old != checkpoints_.end() && old->position == oldPosition && !old->previousParagraph &&
          old->lastIsParagraphLine == (lastParagraphLine >= 0 && lastParagraphLine == blocks.size() - 1) &&
          lookback(blocks, blocks.size()) == lookback(blocks_, old->block)) {
        const qsizetype blockShift = blocks.size() - old->block;
        for (auto c = old; c != checkpoints_.end(); ++c)
          checkpoints.push_back(Checkpoint{c->position + delta, c->block + blockShift, c->previousParagraph,
                                           c->lastIsParagraphLine});
        blocks.append(blocks_.mid(old->block));
        origins.append(origins_.mid(old->block));
        finalLineFeed = finalLineFeed_;
        joined = true;
        break;
      }
    }
    checkpoints.push_back(Checkpoint{position, blocks.size(), previousParagraph,
                                     lastParagraphLine >= 0 && lastParagraphLine == blocks.size() - 1});
    // 1. Source slice.
    TextRange sliceRun;
    const QVariant sliceValue = document.attribute(K::sourceSlice(), position);
    std::shared_ptr<const MarkdownSourceSlice> slice;
    if (sliceValue.typeId() == qMetaTypeId<MarkdownSourceSliceRef>()) {
      slice = sliceValue.value<MarkdownSourceSliceRef>().slice;
      sliceRun = document.longestEffectiveRange(K::sourceSlice(), position, whole);
    }
    // The block is unchanged when the characters from here on, as many as it had when read, still hold
    // what it was read as and end a line. Text typed next to it may have taken the slice along (typing takes
    // the attributes of the character before), so the slice's own length counts, not its run. The note's
    // last line, read without a line break, may since have had one typed after it: the block is unchanged and
    // that break ends it.
    if (slice && (position == 0 || s[position - 1] == u'\n')) {
      const qsizetype sliceLength = slice->semanticContent.length();
      const qsizetype sliceEnd = position + sliceLength;
      const bool sourceEndsLine = slice->source.endsWith(u'\n') || slice->source.endsWith(u'\r');
      const bool endsLine = sliceEnd == length || (sliceEnd < length && s[sliceEnd - 1] == u'\n');
      const bool breakTyped = !endsLine && !sourceEndsLine && sliceEnd < length && s[sliceEnd] == u'\n';
      // Lines typed at the end of a code block or a table are more of that block: it is written again whole.
      auto continuesBlock = [&](qsizetype at) {
        if (at >= length || sliceEnd < 1) return false;
        const Attributes& last = document.attributesAt(sliceEnd - 1);
        const Attributes& next = document.attributesAt(at);
        for (const QString& key : {K::codeBlockID(), K::tableID()}) {
          const QVariant* was = last.find(key);
          const QVariant* is = next.find(key);
          if (was && is && *was == *is) return true;
        }
        return false;
      };
      if (sliceLength > 0 && sliceEnd <= length && (endsLine || breakTyped) &&
          !continuesBlock(breakTyped ? sliceEnd + 1 : sliceEnd) &&
          hasSemanticContent(document, TextRange{position, sliceLength}, slice->semanticContent)) {
        // The slice keeps its lines' endings. A lone carriage return (old Mac endings) is written as a line
        // feed: the blocks are joined with line feeds, and a carriage return left before one would merge
        // two line endings into one "\r\n".
        QString block = withLoneReturnsAsFeeds(slice->source);
        const bool ownBreak = block.endsWith(u'\n');
        if (ownBreak) block.chop(1);
        finalLineFeed = ownBreak || breakTyped;
        addBlock(block, ownBreak ? BlockOrigin::source : BlockOrigin::sourceWithoutBreak);
        position = breakTyped ? sliceEnd + 1 : sliceEnd;
        previousParagraph = false;
        continue;
      }
    }
    // 2. Paragraph.
    const TextRange paragraph = clipRange(document.paragraphRange(position), length);
    const Attributes& a = document.attributesAt(position);
    // 3. Terminal paragraph.
    if (a.value(K::terminalEditingParagraph()).toBool() && paragraph.length == 1 && s[position] == u'\n' &&
        position == length - 1)
      break;
    // 4. Final-line-feed flag.
    finalLineFeed = slice && (slice->source.endsWith(u'\n') || slice->source.endsWith(u'\r')) &&
                    sliceRun.end() == length && s.endsWith(u'\n');
    // 5. Table.
    if (textValue(a.value(K::tableID()))) {
      const TableMarkdown table = tableMarkdown(document, position);
      addBlock(table.text);
      position = std::max(table.end, position + 1);
      previousParagraph = false;
      continue;
    }
    // 6. Kind.
    const MarkdownBlockKind kind =
        blockKindFromRaw(a.value(K::blockKind()).toString()).value_or(MarkdownBlockKind::paragraph);
    // 7. Code block.
    if (kind == MarkdownBlockKind::codeBlock) {
      const MarkdownCodeBlocks::Block block = MarkdownCodeBlocks::block(position, document);
      QString code = MarkdownCodeBlocks::plainSource(block.range, document);
      // A code block that ends the document ends with its own line feed, not with an empty code line.
      if (block.range.end() >= length && code.endsWith(u'\n')) code.chop(1);
      const QString language = textValue(a.value(K::codeLanguage())).value_or(QString()).split(u'\n').first();
      QString fence = MarkdownCodeFence::backtickFence(code);
      if (language.contains(u'`')) {
        // A backtick fence cannot carry a backtick in its info string; such a block came from a tilde fence.
        qsizetype longest = 0, run = 0;
        for (QChar c : code) {
          run = c == u'~' ? run + 1 : 0;
          longest = std::max(longest, run);
        }
        fence = QString(std::max<qsizetype>(longest + 1, 3), u'~');
      }
      addBlock(fence + language + u'\n' + code + u'\n' + fence);
      position = std::max(block.range.end(), position + 1);
      previousParagraph = false;
      continue;
    }
    // 8. Callout.
    const auto calloutType = textValue(a.value(K::calloutType()));
    // Only a block with a callout type can be written as a callout: the body is looked for in those alone.
    if (const auto body = calloutType ? calloutBodyRange(document, position) : std::nullopt; body && calloutType) {
      QString header;
      if (const auto source = textValue(a.value(K::preservedSource())))
        header = source->section(u'\n', 0, 0);
      else
        header = QStringLiteral("> [!") + *calloutType + u']';
      QString content = inlineMarkdown(document, *body);
      content.replace(QChar(0x2028), u'\n');
      QStringList lines;
      // A body line that starts like a block ("# x", "- x", "1. x", "> x", "---", "    x") would be read as that
      // block inside the callout: it is written so it reads back as the same text here.
      for (const QString& line : content.split(u'\n')) lines.append(QStringLiteral("> ") + protectContainerLine(line));
      QString block = header + u'\n' + lines.join(u'\n');
      const auto background = blockBackgroundFromRaw(a.value(K::blockBackground()).toString());
      if (background && *background != MarkdownBlockBackground::blue) block += u'\n' + appearanceComment(*background);
      addBlock(block);
      position = paragraph.end();
      previousParagraph = false;
      continue;
    }
    // 9. Preserved block with source.
    if (kind == MarkdownBlockKind::preserved) {
      if (const auto source = textValue(a.value(K::preservedSource()))) {
        QString block = *source;
        const auto extension = extensionKindFromRaw(a.value(K::extensionKind()).toString());
        const auto background = blockBackgroundFromRaw(a.value(K::blockBackground()).toString());
        if (extension && (*extension == MarkdownExtensionKind::mermaid || *extension == MarkdownExtensionKind::mathBlock) &&
            background && *background != defaultBackground(*extension))
          block += u'\n' + appearanceComment(*background);
        addBlock(block);
        position = paragraph.end();
        previousParagraph = false;
        continue;
      }
    }
    // 10. Other blocks.
    const QString content = trimNewlines(inlineMarkdown(document, paragraph));
    if (kind == MarkdownBlockKind::paragraph) {
      if (const auto footnote = textValue(a.value(K::footnoteID()))) {
        // Each body line that starts like a block would be read as that block inside the footnote.
        QStringList lines = content.split(QChar(0x2028));
        for (QString& line : lines) line = protectContainerLine(line);
        addBlock(QStringLiteral("[^") + *footnote + QStringLiteral("]: ") + lines.join(QStringLiteral("\n    ")));
        previousParagraph = false;
      } else {
        if (!content.isEmpty() && previousParagraph && !blocks.isEmpty()) appendHardBreak(blocks.last());
        QString line = protectLeadingIndent(protectParagraphLine(escapeLeadingBlockSyntax(content)));
        // Two trailing spaces would be read as a hard break and dropped: the last one becomes a reference.
        if (line.endsWith(QStringLiteral("  ")) && !line.trimmed().isEmpty()) line = line.chopped(1) + QStringLiteral("&#32;");
        addBlock(line);
        lastParagraphLine = blocks.size() - 1;
        // Only a line with text can end in a hard break; a line of spaces is taken as it stands.
        previousParagraph = !content.trimmed().isEmpty();
      }
      position = paragraph.end();
      continue;
    }
    QString block;
    // The list indent is written as stored; only spaces and tabs can stand there.
    QString indent = textValue(a.value(K::listIndent())).value_or(QString());
    indent.removeIf([](QChar c) { return c != u' ' && c != u'\t'; });
    if (isHeading(kind)) {
      block = QString(headingLevel(kind), u'#') + u' ' + protectHeadingEnd(protectLeadingSpace(content));
    } else {
      switch (kind) {
        case MarkdownBlockKind::bulletList: {
          // The note format has no empty list item: an item without text reads back as the plain paragraph
          // of its marker.
          block = content.isEmpty() ? protectLeadingIndent(indent + QStringLiteral("- "))
                                    : indent + QStringLiteral("- ") + protectLeadingSpace(content);
          // An item whose text is hyphens, such as "- --", would be read as a thematic break.
          if (MarkdownBlockLines::isThematicBreak(block)) block = indent + QStringLiteral("- \\") + content;
          // An item such as "- |" under a line with a pipe would be read as a table's delimiter row.
          static const QRegularExpression delimiterRow(QStringLiteral("^\\|?\\s*:?-+:?\\s*(\\|\\s*:?-+:?\\s*)*\\|?$"),
                                                       QRegularExpression::UseUnicodePropertiesOption);
          if (block.contains(u'|') && delimiterRow.match(block.trimmed()).hasMatch())
            block = indent + QStringLiteral("- ") + protectLeadingSpace(content).replace(u'|', QStringLiteral("\\|"));
          break;
        }
        case MarkdownBlockKind::orderedList: {
          const QString number = QString::number(integerValue(a.value(K::listOrdinal())).value_or(1));
          block = indent + number + QStringLiteral(". ") + protectLeadingSpace(content);
          if (content.isEmpty()) block = protectLeadingIndent(block);
          break;
        }
        case MarkdownBlockKind::taskList: {
          const qint64 depth = std::max<qint64>(integerValue(a.value(K::taskDepth())).value_or(0), 0);
          block = QString(static_cast<qsizetype>(std::min<qint64>(depth, 1000)) * 4, u' ') + QStringLiteral("- [") +
                  (a.value(K::taskChecked()).toBool() ? u'x' : u' ') + QStringLiteral("] ") + protectLeadingSpace(content);
          if (const auto id = textValue(a.value(K::aiTaskID())))
            block += QStringLiteral(" <!-- tessaril-ai-task:") + *id + QStringLiteral(" -->");
          break;
        }
        case MarkdownBlockKind::quote: {
          const qint64 depth = std::clamp<qint64>(integerValue(a.value(K::quoteDepth())).value_or(1), 1, 1000);
          // Text that starts like a block would be read as that block inside the quote, or as a deeper quote.
          block = QStringLiteral("> ").repeated(depth) + protectContainerLine(content);
          break;
        }
        case MarkdownBlockKind::thematicBreak: {
          // Directly under a line of text (one of white space written as references counts), "---" would make
          // that line a heading.
          const bool textAbove = previousParagraph || (lastParagraphLine >= 0 && lastParagraphLine == blocks.size() - 1 &&
                                                       !blocks.last().trimmed().isEmpty());
          block = textAbove ? QStringLiteral("***") : QStringLiteral("---");
          if (blocks.isEmpty()) breakOpensNote = true;
          break;
        }
        default:
          block = content;
          break;
      }
    }
    // An empty list item is written as its escaped marker, which reads back as a plain paragraph: it
    // takes part in the line breaks of plain paragraphs like one.
    const bool readsAsParagraph = content.isEmpty() && (kind == MarkdownBlockKind::bulletList ||
                                                         kind == MarkdownBlockKind::orderedList);
    if (readsAsParagraph && previousParagraph && !blocks.isEmpty()) appendHardBreak(blocks.last());
    // A list item indented by a tab or four spaces after an empty line reads as indented code unless the line
    // of text before is a list item; the one before may be an empty item, written as a paragraph: the item's
    // first white-space character is then written as a character reference.
    const bool listItem = kind == MarkdownBlockKind::bulletList || kind == MarkdownBlockKind::orderedList ||
                          kind == MarkdownBlockKind::taskList;
    if (listItem && !readsAsParagraph && readsAsIndentedCode(block, blocks))
      block = (block.startsWith(u'\t') ? QStringLiteral("&#9;") : QStringLiteral("&#32;")) + block.mid(1);
    addBlock(block);
    previousParagraph = readsAsParagraph;
    position = paragraph.end();
  }
  Q_UNUSED(joined);
  blocks_ = blocks;
  origins_ = origins;
  checkpoints_ = std::move(checkpoints);
  finalLineFeed_ = finalLineFeed;
  length_ = length;
  valid_ = true;
  changed_ = ChangedSpan();
  // Only a last block taken from a source that ended with a line feed ends the text with one: a document
  // built by typing ends with its last block. (A note read from a file keeps its final break through its
  // conventions, below.)
  if (finalLineFeed) addBlock(QString());
  // A note that opens with "---" reads as front matter when a later line is "---" or "...": a thematic break
  // written first is then written "***".
  if (breakOpensNote && blocks.size() >= 2) {
    for (qsizetype b = 1; b < blocks.size(); ++b) {
      bool closes = false;
      for (const QString& line : blocks[b].split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (trimmed == QStringLiteral("---") || trimmed == QStringLiteral("...")) closes = true;
      }
      if (closes) {
        blocks.first() = QStringLiteral("***");
        break;
      }
    }
  }
  written_ = joinedBlocks(blocks, origins, conventions.crlf);
  // A note read with a line break after its last line keeps it, whatever line was added or edited last.
  if (conventions.endsWithLineBreak && !written_.isEmpty() && !written_.endsWith(u'\n') && !written_.endsWith(u'\r'))
    written_ += conventions.crlf ? QStringLiteral("\r\n") : QStringLiteral("\n");
  return written_;
}

QString markdown(const AttributedText& document, const NoteConventions& conventions) {
  IncrementalWriter writer;
  return writer.markdown(document, conventions);
}

}  // namespace tessaril::markdown::MarkdownCodec
