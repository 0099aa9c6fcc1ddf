// The note format as written: the attributed document back to Markdown, block by block. Unchanged blocks
// are written from their source slice; generated display aids never reach the text.
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"

#include <QRegularExpression>

namespace tessaril::markdown::MarkdownCodec {
namespace K = MarkdownAttributeKey;

namespace {
std::optional<qint64> integerValue(const QVariant& value) {
  if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int) return value.toLongLong();
  return std::nullopt;
}
std::optional<QString> textValue(const QVariant& value) {
  if (value.typeId() == QMetaType::QString) return value.toString();
  return std::nullopt;
}
bool isNewlineCharacter(QChar c) {
  const ushort u = c.unicode();
  return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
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
      QStringLiteral("^ {0,3}(?:#{1,6}(?=\\s|$)|[>+-](?=\\s|$)|[0-9]{1,9}[.)](?=\\s)|=+(?=\\s*$))"),
      QRegularExpression::UseUnicodePropertiesOption);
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

QString markdown(const AttributedText& document) {
  const qsizetype length = document.length();
  if (length == 0) return QString();
  QStringList blocks;
  qsizetype position = 0;
  bool finalLineFeed = false;
  bool previousParagraph = false;
  const QString& s = document.string();
  const TextRange whole{0, length};
  while (position < length) {
    // 1. Source slice.
    TextRange sliceRun;
    const QVariant sliceValue = document.attribute(K::sourceSlice(), position);
    std::shared_ptr<const MarkdownSourceSlice> slice;
    if (sliceValue.typeId() == qMetaTypeId<MarkdownSourceSliceRef>()) {
      slice = sliceValue.value<MarkdownSourceSliceRef>().slice;
      sliceRun = document.longestEffectiveRange(K::sourceSlice(), position, whole);
    }
    if (slice && sliceRun.location == position && sliceRun.length > 0 &&
        (position == 0 || s[position - 1] == u'\n') && (sliceRun.end() == length || s[sliceRun.end() - 1] == u'\n')) {
      if (semanticContent(document, sliceRun) == slice->semanticContent) {
        QString block = slice->source;
        finalLineFeed = block.endsWith(u'\n');
        if (finalLineFeed) block.chop(1);
        blocks.append(block);
        position = sliceRun.end();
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
    finalLineFeed = slice && slice->source.endsWith(u'\n') && sliceRun.end() == length && s.endsWith(u'\n');
    // 5. Table.
    if (textValue(a.value(K::tableID()))) {
      const TableMarkdown table = tableMarkdown(document, position);
      blocks.append(table.text);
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
      const QString code = MarkdownCodeBlocks::plainSource(block.range, document);
      const QString fence = MarkdownCodeFence::backtickFence(code);
      blocks.append(fence + textValue(a.value(K::codeLanguage())).value_or(QString()) + u'\n' + code + u'\n' + fence);
      position = std::max(block.range.end(), position + 1);
      previousParagraph = false;
      continue;
    }
    // 8. Callout.
    const auto calloutType = textValue(a.value(K::calloutType()));
    if (const auto body = calloutBodyRange(document, position); body && calloutType) {
      QString header;
      if (const auto source = textValue(a.value(K::preservedSource())))
        header = source->section(u'\n', 0, 0);
      else
        header = QStringLiteral("> [!") + *calloutType + u']';
      QString content = inlineMarkdown(document, *body);
      content.replace(QChar(0x2028), u'\n');
      QStringList lines;
      for (const QString& line : content.split(u'\n')) lines.append(QStringLiteral("> ") + line);
      QString block = header + u'\n' + lines.join(u'\n');
      const auto background = blockBackgroundFromRaw(a.value(K::blockBackground()).toString());
      if (background && *background != MarkdownBlockBackground::blue) block += u'\n' + appearanceComment(*background);
      blocks.append(block);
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
        blocks.append(block);
        position = paragraph.end();
        previousParagraph = false;
        continue;
      }
    }
    // 10. Other blocks.
    const QString content = trimNewlines(inlineMarkdown(document, paragraph));
    if (kind == MarkdownBlockKind::paragraph) {
      if (const auto footnote = textValue(a.value(K::footnoteID()))) {
        QString body = content;
        body.replace(QChar(0x2028), QStringLiteral("\n    "));
        blocks.append(QStringLiteral("[^") + *footnote + QStringLiteral("]: ") + body);
        previousParagraph = false;
      } else {
        if (!content.isEmpty() && previousParagraph && !blocks.isEmpty()) blocks.last() += QStringLiteral("  ");
        blocks.append(escapeLeadingBlockSyntax(content));
        previousParagraph = !content.isEmpty();
      }
      position = paragraph.end();
      continue;
    }
    QString block;
    if (isHeading(kind)) {
      block = QString(headingLevel(kind), u'#') + u' ' + content;
    } else {
      switch (kind) {
        case MarkdownBlockKind::bulletList:
          block = textValue(a.value(K::listIndent())).value_or(QString()) + QStringLiteral("- ") + content;
          break;
        case MarkdownBlockKind::orderedList:
          block = textValue(a.value(K::listIndent())).value_or(QString()) +
                  QString::number(integerValue(a.value(K::listOrdinal())).value_or(1)) + QStringLiteral(". ") + content;
          break;
        case MarkdownBlockKind::taskList: {
          const qint64 depth = std::max<qint64>(integerValue(a.value(K::taskDepth())).value_or(0), 0);
          block = QString(static_cast<qsizetype>(std::min<qint64>(depth, 1000)) * 4, u' ') + QStringLiteral("- [") +
                  (a.value(K::taskChecked()).toBool() ? u'x' : u' ') + QStringLiteral("] ") + content;
          if (const auto id = textValue(a.value(K::aiTaskID())))
            block += QStringLiteral(" <!-- tessaril-ai-task:") + *id + QStringLiteral(" -->");
          break;
        }
        case MarkdownBlockKind::quote: {
          const qint64 depth = std::clamp<qint64>(integerValue(a.value(K::quoteDepth())).value_or(1), 1, 1000);
          block = QStringLiteral("> ").repeated(depth) + content;
          break;
        }
        case MarkdownBlockKind::thematicBreak:
          block = QStringLiteral("---");
          break;
        default:
          block = content;
          break;
      }
    }
    blocks.append(block);
    previousParagraph = false;
    position = paragraph.end();
  }
  if (finalLineFeed) blocks.append(QString());
  return blocks.join(u'\n');
}

}  // namespace tessaril::markdown::MarkdownCodec
