// The note format as read: recognises a note's blocks line by line and assembles each into paragraphs of
// the attributed document, then finishes the document (last line feed, terminal paragraph, passes, slices).
#include "markdown/model/MarkdownBlockLines.hpp"
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownServices.hpp"
#include "markdown/model/MarkdownTheme.hpp"

#include <QRegularExpression>
#include <QUuid>

#include <cstring>

namespace tessaril::markdown::MarkdownCodec {
namespace K = MarkdownAttributeKey;
namespace Lines = MarkdownBlockLines;

namespace {
constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;

QRegularExpression re(const char16_t* pattern) { return QRegularExpression(QString::fromUtf16(pattern), kUnicode); }

const QRegularExpression& appearanceLine() {
  static const QRegularExpression r(kAppearanceCommentPattern, kUnicode);
  return r;
}
const QRegularExpression& imageLine() {
  static const QRegularExpression r = re(u"^\\s*!\\[((?:\\\\.|[^\\]])*)\\]\\((<[^>]+>|(?:\\\\.|[^)])+)\\)\\s*$");
  return r;
}

// Space separators and tabs, not line feeds.
bool isBlank(QChar c) { return c == u'\t' || c == u' ' || (c.unicode() >= 0x80 && c.category() == QChar::Separator_Space); }
QStringView trimmedView(QStringView s) {
  qsizetype start = 0, end = s.size();
  while (start < end && isBlank(s[start])) ++start;
  while (end > start && isBlank(s[end - 1])) --end;
  return s.mid(start, end - start);
}
QString trimLine(const QString& s) {
  const QStringView trimmed = trimmedView(s);
  return trimmed.size() == s.size() ? s : trimmed.toString();
}

bool startsWithIndent(const QString& line) {
  return (line.size() >= 4 && line[0] == u' ' && line[1] == u' ' && line[2] == u' ' && line[3] == u' ') ||
         line.startsWith(u'\t');
}

// A line ending in two spaces or an odd run of backslashes, after some text: a line that would be
// empty without its mark carries no text to break after and keeps the mark as text.
bool endsWithHardBreak(const QString& line) {
  if (line.endsWith(QStringLiteral("  "))) return !line.trimmed().isEmpty();
  qsizetype backslashes = 0;
  for (qsizetype i = line.size() - 1; i >= 0 && line[i] == u'\\'; --i) ++backslashes;
  return backslashes % 2 == 1 && !line.left(line.size() - 1).trimmed().isEmpty();
}
QString removeHardBreak(const QString& line) {
  if (!endsWithHardBreak(line)) return line;
  if (line.endsWith(QStringLiteral("  "))) return line.left(line.size() - 2);
  qsizetype backslashes = 0;
  for (qsizetype i = line.size() - 1; i >= 0 && line[i] == u'\\'; --i) ++backslashes;
  if (backslashes % 2 == 1) return line.left(line.size() - 1);
  return line;
}

// The first character after leading spaces and tabs, and whether the image pattern can be skipped by it:
// it begins with optional white space and then "!". A line that goes on with other white space (which
// "\\s" also matches) is tried against the pattern.
struct Lead {
  QChar c;
  bool unusual = false;
  explicit Lead(const QString& line) {
    qsizetype i = 0;
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    c = i < line.size() ? line[i] : QChar();
    unusual = i < line.size() && (c.isSpace() || c.isSurrogate());
  }
  bool is(QChar a) const { return unusual || c == a; }
};

struct Preserved {
  qsizetype end;
  QString label;
};

class BlockParser {
 public:
  BlockParser(const QString& text, const std::optional<QUrl>& url, bool editing)
      : text_(text), url_(url), editing_(editing) {
    // Lines end at "\r\n", "\n" or a lone "\r" (which the editor would show as a break as well). The source
    // slices take a block's lines with their own endings from the text, where the lines start.
    const char16_t* s = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
      // Four characters at a time while none of them is below U+000E (as both line ends are).
      for (quint64 word; i + 4 <= n; i += 4) {
        std::memcpy(&word, s + i, sizeof word);
        if (((word - 0x000E000E000E000EULL) & ~word & 0x8000800080008000ULL) != 0) break;
      }
      if (i >= n) break;
      const char16_t c = s[i];
      if (c != u'\n' && c != u'\r') continue;
      const bool crlf = c == u'\r' && i + 1 < n && s[i + 1] == u'\n';
      lineStarts_.push_back(start);
      lines_.append(text.mid(start, i - start));
      if (crlf) ++i;
      start = i + 1;
    }
    lineStarts_.push_back(start);
    lineStarts_.push_back(text.size());
    lines_.append(text.mid(start));
    // Only a note whose first line is a level-one heading can be an AI Relay document.
    if (text.startsWith(QStringLiteral("# "))) {
      for (const char* language : {"en", "zh-Hans", "zh-Hant"}) {
        const QString prefix = services::relayTitlePrefix(QString::fromLatin1(language));
        if (!prefix.isEmpty() && text.startsWith(QStringLiteral("# ") + prefix + u'-')) relay_ = true;
      }
    }
    collectReferenceDefinitions();
    footnotes_ = MarkdownInlineSyntax::footnoteNumbers(lines_);
  }

  AttributedText run() {
    qsizetype i = 0;
    while (i < lines_.size()) {
      const qsizetype startLength = doc_.length();
      const qsizetype next = parseBlock(i);
      recordSlice(i, next, startLength);
      i = std::max(next, i + 1);
    }
    finishDocument();
    return std::move(doc_);
  }

 private:
  void collectReferenceDefinitions() {
    QStringList collected;
    std::optional<MarkdownCodeFence> fence;
    for (const QString& line : lines_) {
      if (fence) {
        if (fence->isClosed(line)) fence.reset();
        continue;
      }
      if (auto opened = MarkdownCodeFence::parse(line)) {
        fence = opened;
        continue;
      }
      if (Lines::isReferenceDefinition(line)) collected.append(line);
    }
    referenceDefinitions_ = collected.join(u'\n');
  }

  // ---- recognition helpers
  bool isIndentedCodeStart(qsizetype i) const {
    if (!startsWithIndent(lines_[i])) return false;
    if (i == 0) return true;
    if (!lines_[i - 1].isEmpty()) return false;
    for (qsizetype j = i - 1; j >= 0; --j)
      if (!lines_[j].isEmpty()) return !Lines::startsBulletItem(lines_[j]) && !Lines::startsOrderedItem(lines_[j], true);
    return true;
  }

  std::optional<Preserved> preservedAt(qsizetype i) const {
    const QStringView trimmed = trimmedView(lines_[i]);
    if (trimmed.isEmpty()) return std::nullopt;
    const QChar first = trimmed.front();
    if (first != u'[' && first != u'$' && first != u'\\' && !trimmed.contains(u'<')) return std::nullopt;
    if (first == u'[' && Lines::isReferenceDefinition(trimmed))
      return Preserved{i + 1, QStringLiteral("markdown.source.reference")};
    const QString formulaLabel = QStringLiteral("LaTeX 公式");
    if (trimmed.size() >= 5 && ((trimmed.startsWith(u"$$") && trimmed.endsWith(u"$$")) ||
                                (trimmed.startsWith(u"\\[") && trimmed.endsWith(u"\\]"))))
      return Preserved{i + 1, formulaLabel};
    QStringView closing;
    if (trimmed == u"$$")
      closing = u"$$";
    else if (trimmed.startsWith(u"\\["))
      closing = u"\\]";
    if (!closing.isEmpty()) {
      qsizetype j = i + 1;
      while (j < lines_.size() && !trimmedView(lines_[j]).endsWith(closing)) ++j;
      return Preserved{std::min(j + 1, lines_.size()), formulaLabel};
    }
    // The HTML rules need an angle bracket.
    if (!trimmed.contains(u'<')) return std::nullopt;
    QString text;
    if (const auto task = Lines::taskItem(lines_[i]))
      text = services::extractTaskID(task->text ? task->text->of(lines_[i]) : QString(), false).text;
    else
      text = trimmed.toString();
    // Both tag patterns need an angle bracket, and what follows only blanks or removes characters.
    if (!text.contains(u'<')) return std::nullopt;
    // Inline parsing takes formulas before tags: a tag inside one is formula text, neither HTML nor a
    // partner for an underline tag outside it.
    text = MarkdownInlineSyntax::maskInlineFormulas(text);
    const QList<TextRange> tags = MarkdownInlineSyntax::underlineTagRanges(text);
    QList<TextRange> sorted = tags;
    std::sort(sorted.begin(), sorted.end(), [](TextRange a, TextRange b) { return a.location > b.location; });
    for (const TextRange& r : sorted) text.remove(r.location, r.length);
    if (!text.contains(u'<')) return std::nullopt;
    const QString htmlLabel = QStringLiteral("HTML 内容");
    if (!text.startsWith(u'<') && Lines::containsInlineTag(Lines::blankCodeAndEscapes(text)))
      return Preserved{i + 1, htmlLabel};
    if (Lines::opensHtmlBlock(text)) {
      qsizetype j = i + 1;
      while (j < lines_.size() && !lines_[j].isEmpty()) ++j;
      return Preserved{j, htmlLabel};
    }
    return std::nullopt;
  }

  bool interruptsParagraph(qsizetype i) const {
    const QString& line = lines_[i];
    const Lead lead(line);
    return (lead.is(u'!') && imageLine().match(line).hasMatch()) || Lines::isThematicBreak(line) ||
           isIndentedCodeStart(i) || line.startsWith(u'#') || line.startsWith(u'>') ||
           MarkdownCodeFence::parse(line).has_value() || Lines::startsBulletItem(line) ||
           Lines::startsOrderedItem(line, false) || preservedAt(i).has_value() || isTableStart(lines_, i);
  }

  // ---- the rules; each returns the index after the block
  qsizetype parseBlock(qsizetype i) {
    const QString& line = lines_[i];
    const Lead lead(line);
    // 1. Front matter.
    if (i == 0 && trimLine(line) == QStringLiteral("---") && lines_.size() >= 3) {
      for (qsizetype j = 1; j < lines_.size(); ++j) {
        const QString t = trimLine(lines_[j]);
        if (t == QStringLiteral("---") || t == QStringLiteral("...")) {
          appendPreservedBlock(joined(0, j + 1), QStringLiteral("文档元数据"));
          return j + 1;
        }
      }
    }
    // 2. Fenced code.
    if (auto fence = MarkdownCodeFence::parse(line)) {
      qsizetype j = i + 1;
      while (j < lines_.size() && !fence->isClosed(lines_[j])) ++j;
      const qsizetype end = std::min(j + 1, lines_.size());
      if (fence->language.toLower() == QStringLiteral("mermaid")) {
        const qsizetype start = doc_.length();
        appendPreservedBlock(joined(i, end), QStringLiteral("Mermaid 图表"));
        return appearanceCheck(end, start);
      }
      appendCodeBlock(joined(i + 1, std::min(j, lines_.size())), fence->language);
      return end;
    }
    // 3. Indented code.
    if (isIndentedCodeStart(i)) {
      qsizetype j = i;
      QStringList code;
      while (j < lines_.size() && (lines_[j].isEmpty() || startsWithIndent(lines_[j]))) {
        const QString& l = lines_[j];
        code.append(l.isEmpty() ? QString() : l.startsWith(u'\t') ? l.mid(1) : l.mid(4));
        ++j;
      }
      appendCodeBlock(code.join(u'\n'), QString());
      return j;
    }
    // 4 and 5. Tables and table-like lines.
    if (isTableStart(lines_, i)) {
      if (auto table = parseTable(lines_, i)) {
        appendTable(*table, url_, referenceDefinitions_, footnotes_, doc_);
        return table->end;
      }
      qsizetype j = i + 2;
      while (j < lines_.size() && !lines_[j].isEmpty() && lines_[j].contains(u'|')) ++j;
      appendPreservedBlock(joined(i, j), QStringLiteral("表格"));
      return j;
    }
    // 6. Footnote definition.
    if (const auto m = Lines::footnoteDefinition(line)) {
      const QString label = MarkdownInlineSyntax::foldLabel(m->label.of(line));
      QStringList body{m->text.of(line)};
      qsizetype j = i + 1;
      while (j < lines_.size()) {
        if (startsWithIndent(lines_[j])) {
          body.append(lines_[j].startsWith(u'\t') ? lines_[j].mid(1) : lines_[j].mid(4));
          ++j;
        } else if (lines_[j].isEmpty() && j + 1 < lines_.size() && startsWithIndent(lines_[j + 1])) {
          body.append(QString());
          ++j;
        } else {
          break;
        }
      }
      const QString prefix = QString::number(footnotes_.value(label, 0)) + QStringLiteral(". ");
      const qsizetype start = doc_.length();
      Attributes attributes;
      attributes.insert(K::footnoteID(), label);
      appendBlock(body.join(QChar(0x2028)), MarkdownBlockKind::paragraph, prefix, attributes);
      doc_.addAttribute(DisplayKey::link, QStringLiteral("#footnote-ref:") + label, TextRange{start, prefix.size()});
      return j;
    }
    // 7. Callout.
    if (const auto m = Lines::calloutLine(line)) {
      QStringList body;
      qsizetype j = i + 1;
      for (; j < lines_.size(); ++j) {
        const auto q = Lines::quoteContinuation(lines_[j]);
        if (!q) break;
        body.append(q->of(lines_[j]));
      }
      const QString type = m->type.in(line).toString().toUpper();
      QString title = trimmedView(m->title.in(line)).toString();
      if (title.isEmpty()) title = type;
      const qsizetype start = doc_.length();
      appendCallout(title, type, body, joined(i, j));
      return appearanceCheck(j, start);
    }
    // 8. Preserved source.
    if (auto preserved = preservedAt(i)) {
      const qsizetype start = doc_.length();
      appendPreservedBlock(joined(i, preserved->end), preserved->label);
      if (doc_.attribute(K::extensionKind(), start).toString() == QStringLiteral("mathBlock"))
        return appearanceCheck(preserved->end, start);
      return preserved->end;
    }
    if (line.isEmpty()) {
      // 18. Blank line.
      appendBlock(QString(), MarkdownBlockKind::paragraph, QString(), {});
      return i + 1;
    }
    // 9. Setext heading.
    if (i + 1 < lines_.size()) {
      const auto underline = Lines::setextUnderline(lines_[i + 1]);
      if (underline && !Lines::opensBlock(line) && !Lines::isThematicBreak(line) && !trimmedView(line).isEmpty()) {
        appendBlock(trimLine(line), *underline == u'=' ? MarkdownBlockKind::heading1 : MarkdownBlockKind::heading2,
                    QString(), {});
        return i + 2;
      }
    }
    // 10. ATX heading.
    if (const auto m = Lines::atxHeading(line)) {
      QString text;
      if (m->text) {
        QStringView shown = m->text->in(line);
        if (const qsizetype closing = Lines::closingMarksStart(shown); closing >= 0) shown.truncate(closing);
        text = shown.toString();
      }
      appendBlock(text, headingKind(m->level), QString(), {});
      return i + 1;
    }
    // 11. Thematic break.
    if (Lines::isThematicBreak(line)) {
      appendBlock(QString(QChar(0x200B)), MarkdownBlockKind::thematicBreak, QString(), {});
      return i + 1;
    }
    // 12. Task item.
    if (const auto m = Lines::taskItem(line)) {
      // A tab counts as four columns of indent.
      const QStringView indent = m->indent.in(line);
      const qsizetype columns = indent.size() + 3 * indent.count(u'\t');
      const services::TaskMarker marker = services::extractTaskID(m->text ? m->text->of(line) : QString(), relay_);
      Attributes attributes;
      attributes.insert(K::taskChecked(), m->mark != u' ');
      attributes.insert(K::taskDepth(), qint64(columns / 4));
      if (marker.taskID) attributes.insert(K::aiTaskID(), *marker.taskID);
      appendBlock(marker.text, MarkdownBlockKind::taskList, listMarkerText(MarkdownBlockKind::taskList, 0), attributes);
      return i + 1;
    }
    // 13. Bullet item.
    if (const auto m = Lines::bulletItem(line)) {
      Attributes attributes;
      attributes.insert(K::listIndent(), m->indent.of(line));
      appendBlock(m->text.of(line), MarkdownBlockKind::bulletList, listMarkerText(MarkdownBlockKind::bulletList, 0),
                  attributes);
      return i + 1;
    }
    // 14. Ordered item.
    if (const auto m = Lines::orderedItem(line)) {
      // Numbers of other scripts' digits, and numbers too large to hold, count from one.
      const QStringView number = m->number.in(line);
      bool ok = std::all_of(number.begin(), number.end(), Lines::isAsciiDigit);
      qint64 ordinal = ok ? number.toLongLong(&ok) : 1;
      if (!ok) ordinal = 1;
      Attributes attributes;
      attributes.insert(K::listIndent(), m->indent.of(line));
      attributes.insert(K::listOrdinal(), ordinal);
      appendBlock(m->text.of(line), MarkdownBlockKind::orderedList, listMarkerText(MarkdownBlockKind::orderedList, ordinal),
                  attributes);
      return i + 1;
    }
    // 15. Quote line.
    if (const auto m = Lines::quoteLine(line)) {
      Attributes attributes;
      attributes.insert(K::quoteDepth(), qint64(m->depth));
      appendBlock(m->text.of(line), MarkdownBlockKind::quote, QString(), attributes);
      return i + 1;
    }
    // 16. Image line.
    if (lead.is(u'!') && imageLine().match(line).hasMatch()) {
      appendBlock(line, MarkdownBlockKind::paragraph, QString(), {});
      return i + 1;
    }
    // 17. Paragraph.
    if (editing_ || endsWithHardBreak(line)) {
      appendBlock(removeHardBreak(line), MarkdownBlockKind::paragraph, QString(), {});
      return i + 1;
    }
    QStringList collected{line};
    qsizetype j = i + 1;
    while (j < lines_.size()) {
      const QString& next = lines_[j];
      if (next.isEmpty() || interruptsParagraph(j)) break;
      if (j + 1 < lines_.size() && Lines::setextUnderline(lines_[j + 1])) break;
      if (next.startsWith(QStringLiteral("\u3000\u3000"))) {
        const QString rest = next.mid(2);
        if (services::containsHanIdeograph(rest) && services::isDominantlyChinese(rest)) break;
      }
      if (endsWithHardBreak(collected.last())) break;
      collected.append(next);
      ++j;
    }
    appendBlock(removeHardBreak(collected.join(u' ')), MarkdownBlockKind::paragraph, QString(), {});
    return j;
  }

  QString joined(qsizetype from, qsizetype to) const { return lines_.mid(from, to - from).join(u'\n'); }

  // ---- assembly
  void appendBlock(const QString& text, MarkdownBlockKind kind, const QString& prefix, const Attributes& attributes) {
    // The block's pieces (prefix, text or placeholder, line feed) are styled run by run as they are
    // appended (its keys, then the theme's block style, then the restyling), which gives what adding the
    // keys and applying the block style to the document gives, without passing over the document's runs
    // three times.
    const Attributes* prefixAttributes = nullptr;
    if (!prefix.isEmpty()) {
      // One set per appearance for every list marker and footnote number.
      thread_local std::optional<Attributes> made[2];
      std::optional<Attributes>& set = made[MarkdownTheme::isDarkAppearance() ? 1 : 0];
      if (!set) {
        Attributes a;
        a.insert(K::generatedPrefix(), true);
        a.insert(DisplayKey::font, MarkdownTheme::bodyFont());
        a.insert(DisplayKey::foreground, MarkdownTheme::secondaryLabelColor());
        set = detail::interned(a);
      }
      prefixAttributes = &*set;
    }
    AttributedText shown;
    if (!text.isEmpty()) shown = inlineAttributedString(text, url_, referenceDefinitions_, footnotes_);
    if (!prefixAttributes && shown.isEmpty() && !(kind == MarkdownBlockKind::paragraph && text.isEmpty())) {
      Attributes a = MarkdownTheme::defaultTypingAttributes();
      a.insert(K::emptyBlockPlaceholder(), true);
      shown.append(QString(QChar(0x200B)), a);
    }
    const Attributes& lineFeed = MarkdownTheme::defaultTypingAttributes();
    const Attributes& firstRun =
        prefixAttributes ? *prefixAttributes : !shown.isEmpty() ? shown.runs().front().attributes : lineFeed;
    const Attributes operand = blockOperand(kind, attributes, firstRun);
    auto styled = [&](const Attributes& run) { return MarkdownTheme::styledBlockRun(run, operand); };
    const qsizetype start = doc_.length();
    if (prefixAttributes) doc_.append(prefix, styled(*prefixAttributes));
    doc_.appendMapped(shown, styled);
    doc_.append(QStringLiteral("\n"), styled(lineFeed));
    if (kind == MarkdownBlockKind::paragraph && doc_.string().at(start) == QChar(0x2002))
      MarkdownTheme::applyLeadingEnSpaceWidth(doc_, start);
  }

  // What every run of a block gets: the block's keys and the theme's block style (whose keys, paragraph
  // style, font and colour, are apart from the block's, so one set holds both). Blocks of one kind with
  // equal keys share one set, made once.
  Attributes blockOperand(MarkdownBlockKind kind, const Attributes& attributes, const Attributes& firstRun) {
    // The block style reads the block's first character once the block's keys are on it.
    auto valueAtStart = [&](const QString& key) {
      return attributes.contains(key) ? attributes.value(key) : firstRun.value(key);
    };
    const QVariant taskDepth = valueAtStart(K::taskDepth());
    const QVariant listIndent = valueAtStart(K::listIndent());
    const bool dark = MarkdownTheme::isDarkAppearance();
    auto sameValue = [](const QVariant& a, const QVariant& b) { return a.typeId() == b.typeId() && a == b; };
    auto sameEntries = [&](const Attributes& a, const Attributes& b) {
      if (a.size() != b.size()) return false;
      for (auto i = a.cbegin(), j = b.cbegin(); i != a.cend(); ++i, ++j)
        if (i.key() != j.key() || !sameValue(i.value(), j.value())) return false;
      return true;
    };
    for (const OperandEntry& entry : operands_)
      if (entry.kind == kind && entry.dark == dark && sameEntries(entry.attributes, attributes) &&
          sameValue(entry.taskDepth, taskDepth) && sameValue(entry.listIndent, listIndent))
        return entry.operand;
    Attributes all = attributes;
    all.insert(K::blockKind(), rawValue(kind));
    const Attributes style = MarkdownTheme::blockStyleAttributes(firstRun.merged(all), kind, 1);
    const Attributes operand = detail::interned(all.merged(style));
    // Keys of one footnote or one task are not seen again; values that do not compare by content are not
    // kept either.
    auto plain = [](const QVariant& v) {
      const int type = v.typeId();
      return !v.isValid() || type == QMetaType::QString || type == QMetaType::LongLong || type == QMetaType::Int ||
             type == QMetaType::Bool;
    };
    bool keep = !detail::isOneOff(operand) && plain(taskDepth) && plain(listIndent);
    for (auto it = attributes.cbegin(); keep && it != attributes.cend(); ++it) keep = plain(it.value());
    if (keep) {
      if (operands_.size() >= 64) operands_.clear();
      operands_.push_back(OperandEntry{kind, dark, attributes, taskDepth, listIndent, operand});
    }
    return operand;
  }

  void appendCodeBlock(const QString& code, const QString& language) {
    const Attributes typing = MarkdownTheme::defaultTypingAttributes();
    Attributes first = typing;
    if (code.isEmpty()) first.insert(K::codeEmptyPlaceholder(), true);
    Attributes keys;
    keys.insert(K::blockKind(), rawValue(MarkdownBlockKind::codeBlock));
    keys.insert(K::codeLanguage(), language);
    keys.insert(K::codeBlockID(), upperCaseUuid(QUuid::WithoutBraces));
    // The code and its line feed take the block's keys, then the theme's code block style (read at the
    // block's first character, keys included) and restyling, as they are appended.
    const Attributes operand =
        keys.merged(MarkdownTheme::blockStyleAttributes(first.merged(keys), MarkdownBlockKind::codeBlock, 1));
    const Attributes styled = MarkdownTheme::styledBlockRun(typing, operand);
    if (code.isEmpty())
      doc_.append(QString(QChar(0x200B)), MarkdownTheme::styledBlockRun(first, operand));
    else
      doc_.append(code, styled);
    doc_.append(QStringLiteral("\n"), styled);
  }

  void appendCallout(const QString& title, const QString& type, const QStringList& body, const QString& source) {
    Attributes titleAttributes = MarkdownTheme::defaultTypingAttributes();
    QFont bold = MarkdownTheme::bodyFont();
    bold.setBold(true);
    titleAttributes.insert(DisplayKey::font, bold);
    titleAttributes.insert(DisplayKey::foreground, MarkdownTheme::calloutTitleColor());
    AttributedText callout(title + QChar(0x2028), titleAttributes);
    callout.append(inlineAttributedString(body.join(QChar(0x2028)), url_, referenceDefinitions_, footnotes_));
    callout.append(QStringLiteral("\n"), MarkdownTheme::defaultTypingAttributes());
    MarkdownParagraphStyle style = MarkdownTheme::paragraphStyle(MarkdownBlockKind::codeBlock);
    style.hasTextBlock = true;
    style.blockWidthPercent = 100;
    style.blockPaddingTop = 8;
    style.blockPaddingLeft = 16;
    style.blockPaddingBottom = 14;
    style.blockPaddingRight = 40;
    style.lineSpacing = 0;
    const double bodySize = MarkdownTheme::bodyFont().pointSizeF();
    // The lines are 1.5 body sizes tall in logical pixels (24 for the 16-pixel body), like the theme's own.
    style.minimumLineHeight = style.maximumLineHeight = 1.5 * MarkdownTheme::designSize(MarkdownTheme::bodyFont());
    Attributes added;
    added.insert(DisplayKey::paragraphStyle, QVariant::fromValue(style));
    added.insert(K::blockKind(), rawValue(MarkdownBlockKind::preserved));
    added.insert(K::preservedSource(), source);
    added.insert(K::calloutType(), type);
    // Every run takes the block's keys and loses its background; its font, if it has one, takes the body
    // size, and is the base font for reading zoom as well.
    doc_.appendMapped(callout, [&](const Attributes& run) {
      Attributes mapped = run;
      mapped.remove(DisplayKey::background);
      mapped = mapped.merged(added);
      const QVariant font = run.value(DisplayKey::font);
      if (font.typeId() == QMetaType::QFont) {
        QFont sized = font.value<QFont>();
        sized.setPointSizeF(bodySize);
        mapped.insert(DisplayKey::font, sized);
        mapped.insert(K::readingZoomBaseFont(), sized);
      }
      return mapped;
    });
  }

  void appendPreservedBlock(const QString& source, const QString& label) {
    const qsizetype start = doc_.length();
    if (auto classified = parseBlockSource(source)) {
      auto attachment = std::make_shared<MarkdownExtensionAttachment>(classified->kind, classified->body,
                                                                      MarkdownExtensionFootprintCache::shared());
      Attributes a = MarkdownTheme::defaultTypingAttributes();
      a.insert(K::blockKind(), rawValue(MarkdownBlockKind::preserved));
      a.insert(K::preservedSource(), source);
      a.insert(K::extensionKind(), rawValue(classified->kind));
      a.insert(K::extensionSource(), classified->body);
      Attributes withAttachment = a;
      withAttachment.insert(DisplayKey::attachment, QVariant::fromValue(MarkdownAttachmentRef{attachment}));
      doc_.append(QString(QChar(0xFFFC)), withAttachment);
      doc_.append(QStringLiteral("\n"), a);
      MarkdownTheme::applyFormulaBlockLayout(doc_, TextRange{start, doc_.length() - start});
      return;
    }
    const QString notice = localization::localizedTemplate(QStringLiteral("note.unsupportedBlock"),
                                                           {localization::localizedString(label)});
    doc_.append(inlineAttributedString(notice, std::nullopt, QString(), {}));
    if (doc_.length() == start) {
      Attributes a = MarkdownTheme::defaultTypingAttributes();
      a.insert(K::emptyBlockPlaceholder(), true);
      doc_.append(QString(QChar(0x200B)), a);
    }
    doc_.append(QStringLiteral("\n"), MarkdownTheme::defaultTypingAttributes());
    const TextRange block{start, doc_.length() - start};
    Attributes a;
    a.insert(K::blockKind(), rawValue(MarkdownBlockKind::preserved));
    a.insert(K::preservedSource(), source);
    doc_.addAttributes(a, block);
    MarkdownTheme::applyBlockStyle(doc_, block, MarkdownBlockKind::preserved, 1);
  }

  // The appearance comment after an extension block or callout that starts at `start`.
  qsizetype appearanceCheck(qsizetype index, qsizetype start) {
    qsizetype i = index;
    if (i < lines_.size() && lines_[i].isEmpty()) ++i;
    if (i >= lines_.size()) return index;
    // The comment's line holds "<!--" after its leading white space; most lines are ruled out by that.
    QStringView rest = lines_[i];
    while (!rest.isEmpty() && MarkdownBlockLines::isPatternSpace(rest.front())) rest = rest.mid(1);
    if (!rest.startsWith(u"<!--")) return index;
    const auto match = appearanceLine().match(lines_[i]);
    if (!match.hasMatch()) return index;
    const TextRange block{start, doc_.length() - start};
    const auto background = blockBackgroundFromRaw(match.captured(1));
    if (background) doc_.addAttribute(K::blockBackground(), rawValue(*background), block);
    MarkdownTheme::applyFormulaBlockLayout(doc_, block);
    MarkdownTheme::applyCalloutTitleColor(doc_, block);
    doc_.enumerateAttribute(DisplayKey::attachment, block, [&](TextRange, const QVariant& v) {
      if (v.typeId() != qMetaTypeId<MarkdownAttachmentRef>()) return;
      auto* extension = dynamic_cast<MarkdownExtensionAttachment*>(v.value<MarkdownAttachmentRef>().object.get());
      if (extension && extension->kind == MarkdownExtensionKind::mermaid)
        extension->diagramBackground = background.value_or(MarkdownBlockBackground::blue);
    });
    return i + 1;
  }

  // ---- finishing
  void recordSlice(qsizetype from, qsizetype to, qsizetype startLength) {
    if (!editing_ || doc_.length() <= startLength) return;
    // The lines from `from` up to `to` with their endings.
    QString source;
    const qsizetype end = std::min(to, lines_.size());
    if (from < end) source = text_.mid(lineStarts_[from], lineStarts_[end] - lineStarts_[from]);
    slices_.push_back({TextRange{startLength, doc_.length() - startLength}, source});
  }

  void appendTerminalParagraph() {
    Attributes a = MarkdownTheme::defaultTypingAttributes();
    a.insert(K::terminalEditingParagraph(), true);
    doc_.append(QStringLiteral("\n"), a);
  }

  void finishDocument() {
    const qsizetype length = doc_.length();
    if (length > 0 && doc_.string().back() == u'\n') {
      const qsizetype l = length - 1;
      bool terminal = doc_.attribute(K::tableID(), l).isValid();
      if (l > 0) {
        const Attributes& before = doc_.attributesAt(l - 1);
        if (before.contains(K::imagePath()) || (before.contains(K::extensionKind()) && !before.contains(K::inlineSource())) ||
            before.contains(K::calloutType()))
          terminal = true;
      }
      if (terminal) {
        appendTerminalParagraph();
      } else {
        doc_.remove(TextRange{l, 1});
        if (doc_.length() > 0 && doc_.attribute(K::tableID(), doc_.length() - 1).isValid()) appendTerminalParagraph();
      }
    }
    // Every block's source slice; all slices share one copy of the document as the passes below leave it
    // but for the slices (its runs share their attribute sets with the document): only the semantic keys
    // count when the serialiser compares (hasSemanticContent).
    std::vector<std::pair<TextRange, QVariant>> slices;
    slices.reserve(slices_.size());
    std::vector<std::shared_ptr<MarkdownSourceSlice>> made;
    made.reserve(slices_.size());
    for (auto& [range, source] : slices_) {
      const TextRange clipped = clipRange(range, doc_.length());
      if (clipped.length == 0) continue;
      auto slice = std::make_shared<MarkdownSourceSlice>();
      slice->source = std::move(source);
      made.push_back(slice);
      slices.emplace_back(clipped, QVariant::fromValue(MarkdownSourceSliceRef{slice}));
    }
    // Paragraph spacing and the slices go in one pass over the runs when the passes between them have
    // nothing to do.
    const bool together = !slices.empty() && !MarkdownTheme::mayJoinChineseIndentedParagraphs(doc_) &&
                          !MarkdownTheme::isRelayDocument(doc_);
    if (!together) {
      MarkdownTheme::normalizeParagraphSpacing(doc_);
      MarkdownTheme::joinChineseIndentedParagraphs(doc_);
      MarkdownTheme::applyRelayTaskOwners(doc_);
    }
    if (slices.empty()) return;
    auto parsed = std::make_shared<AttributedText>();
    if (together) {
      doc_.addAttributesToRanges(DisplayKey::paragraphStyle, MarkdownTheme::paragraphSpacingChanges(doc_),
                                 K::sourceSlice(), slices, parsed.get());
    } else {
      *parsed = doc_;
      doc_.addAttributeToRanges(K::sourceSlice(), slices);
    }
    for (size_t i = 0; i < made.size(); ++i) made[i]->semanticContent = MarkdownSliceContent(parsed, slices[i].first);
  }

  QString text_;
  QStringList lines_;
  std::vector<qsizetype> lineStarts_;  // where each line starts in the text, then the text's length
  std::optional<QUrl> url_;
  bool editing_;
  bool relay_ = false;
  QString referenceDefinitions_;
  MarkdownInlineSyntax::FootnoteNumbers footnotes_;
  AttributedText doc_;
  std::vector<std::pair<TextRange, QString>> slices_;
  struct OperandEntry {
    MarkdownBlockKind kind;
    bool dark;
    Attributes attributes;
    QVariant taskDepth;
    QVariant listIndent;
    Attributes operand;
  };
  std::vector<OperandEntry> operands_;
};

}  // namespace

AttributedText attributedString(const QString& markdown, const std::optional<QUrl>& documentURL, bool forEditing) {
  return BlockParser(markdown, documentURL, forEditing).run();
}

bool isSemanticKey(const QString& key) {
  return key == DisplayKey::link ||
         (key.startsWith(K::kPrefix) && key != K::sourceSlice() && key != K::readingZoomBaseFont());
}

Attributes semanticAttributes(const Attributes& attributes) { return attributes.filtered(isSemanticKey); }

namespace {
// Whether `range` of `document` holds the text and semantic attributes of `within` of `content`.
bool sameSemanticContent(const AttributedText& document, TextRange range, const AttributedText& content, TextRange within) {
  range = clipRange(range, document.length());
  within = clipRange(within, content.length());
  if (range.length != within.length ||
      QStringView(document.string()).mid(range.location, range.length) !=
          QStringView(content.string()).mid(within.location, within.length))
    return false;
  // Compare the semantic entries of both sides on their joint run boundaries, without building either.
  qsizetype i = 0;
  while (i < range.length) {
    TextRange left, right;
    const Attributes& a = document.attributesAt(range.location + i, &left);
    const Attributes& b = content.attributesAt(within.location + i, &right);
    if (!a.equalsWhere(b, isSemanticKey)) return false;
    i = std::min(left.end() - range.location, right.end() - within.location);
  }
  return true;
}
}  // namespace

bool hasSemanticContent(const AttributedText& document, TextRange range, const AttributedText& content) {
  return sameSemanticContent(document, range, content, TextRange{0, content.length()});
}

bool hasSemanticContent(const AttributedText& document, TextRange range, const MarkdownSliceContent& content) {
  return sameSemanticContent(document, range, content.document(), content.range());
}

AttributedText semanticContent(const AttributedText& document, TextRange range) {
  range = clipRange(range, document.length());
  return document.substring(range).withAttributesMapped(semanticAttributes);
}

std::optional<TextRange> calloutBodyRange(const AttributedText& document, qsizetype index) {
  if (index < 0 || index >= document.length()) return std::nullopt;
  if (!document.attributesAt(index).contains(K::calloutType())) return std::nullopt;
  const TextRange paragraph = document.paragraphRange(index);
  const QString& s = document.string();
  const qsizetype separator = s.indexOf(QChar(0x2028), paragraph.location);
  if (separator < 0 || separator >= paragraph.end()) return std::nullopt;
  qsizetype end = paragraph.end();
  while (end > separator + 1 && (s[end - 1] == u'\n' || s[end - 1] == u'\r')) --end;
  return TextRange{separator + 1, end - separator - 1};
}

}  // namespace tessaril::markdown::MarkdownCodec
