// Inline parsing (text of one block -> attributed runs) and inline serialisation (runs -> inline Markdown).
#include "markdown/model/InlineMarkdownParser_impl.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownImages.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"

#include <QRegularExpression>

#include <array>
#include <optional>

namespace tessaril::markdown::MarkdownCodec {
namespace K = MarkdownAttributeKey;

namespace {

Attributes baseAttributes() {
  static const Attributes base = [] {
    Attributes a;
    a.insert(DisplayKey::font, MarkdownTheme::bodyFont());
    a.insert(DisplayKey::foreground, MarkdownTheme::labelColor());
    a.insert(DisplayKey::paragraphStyle, QVariant::fromValue(MarkdownTheme::paragraphStyle(MarkdownBlockKind::paragraph)));
    return a;
  }();
  return base;
}

void appendImage(std::vector<MarkdownInlineSyntax::ParsedPiece>& out, const detail::InlineRun& run, Attributes attributes,
                 const std::optional<QUrl>& documentURL, const MarkdownInlineSyntax::Encoded& encoded) {
  QString alt = MarkdownInlineSyntax::restoreSource(run.text, encoded);
  if (alt == QString(QChar(0xFFFC))) alt.clear();
  const QString path = MarkdownInlineSyntax::restoreSource(*run.imageSource, encoded);
  attributes.insert(K::imagePath(), path);
  attributes.insert(K::imageAlt(), alt);
  if (auto attachment = MarkdownImages::resolveImage(path, documentURL)) {
    attributes.insert(DisplayKey::attachment, QVariant::fromValue(MarkdownAttachmentRef{attachment}));
    out.push_back({QString(QChar(0xFFFC)), attributes});
    return;
  }
  out.push_back({localization::localizedTemplate(QStringLiteral("editor.missingImage"), {alt.isEmpty() ? path : alt}),
                 attributes});
}

}  // namespace

namespace {
// Whether `text` holds a character that any inline construct, token or tag begins or ends with. Text
// without one reads as a single run of plain text.
bool mayHoldSyntax(const QString& text) {
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '\\': case '`': case '*': case '_': case '~': case '[': case ']': case '!': case '<': case '&': case '$':
        return true;
      default:
        break;
    }
  }
  return false;
}
}  // namespace

AttributedText inlineAttributedString(const QString& text, const std::optional<QUrl>& documentURL,
                                      const QString& referenceDefinitions,
                                      const MarkdownInlineSyntax::FootnoteNumbers& footnoteNumbers) {
  // Plain text is one run of the base attributes, restyled: made once per appearance.
  if (!mayHoldSyntax(text)) {
    thread_local std::array<std::optional<Attributes>, 2> plain;
    std::optional<Attributes>& set = plain[MarkdownTheme::isDarkAppearance() ? 1 : 0];
    if (!set) set = MarkdownTheme::restyledInlineAttributes(detail::interned(baseAttributes()));
    return AttributedText(text, *set);
  }
  const MarkdownInlineSyntax::Encoded encoded = MarkdownInlineSyntax::encode(text, footnoteNumbers);
  detail::ReferenceDefinitions definitions;
  if (!referenceDefinitions.isEmpty() && encoded.text.contains(u'['))
    definitions = detail::parseReferenceDefinitions(referenceDefinitions);
  const QList<detail::InlineRun> runs = detail::parseInline(encoded.text, definitions);
  std::vector<MarkdownInlineSyntax::ParsedPiece> pieces;
  pieces.reserve(runs.size());
  const Attributes base = baseAttributes();
  // The set of a run that is neither a link nor an image follows from its marks alone: made and interned
  // once per combination.
  thread_local std::array<std::optional<Attributes>, 16> markedSets;
  for (const detail::InlineRun& run : runs) {
    const size_t marks =
        (run.strong ? 1 : 0) | (run.emphasis ? 2 : 0) | (run.strikethrough ? 4 : 0) | (run.code ? 8 : 0);
    if (!run.link && !run.imageSource && markedSets[marks]) {
      pieces.push_back({run.text, *markedSets[marks]});
      continue;
    }
    Attributes attributes = base;
    if (run.strong) attributes.insert(K::inlineMarkKey(MarkdownInlineMark::strong), true);
    if (run.emphasis) attributes.insert(K::inlineMarkKey(MarkdownInlineMark::emphasis), true);
    if (run.strikethrough) attributes.insert(K::inlineMarkKey(MarkdownInlineMark::strikethrough), true);
    if (run.code) attributes.insert(K::inlineMarkKey(MarkdownInlineMark::inlineCode), true);
    if (run.link) {
      attributes.insert(DisplayKey::link, MarkdownInlineSyntax::restoreSource(*run.link, encoded));
      attributes.insert(K::inlineMarkKey(MarkdownInlineMark::link), true);
    }
    if (run.imageSource) {
      appendImage(pieces, run, attributes, documentURL, encoded);
    } else if (run.link) {
      pieces.push_back({run.text, attributes});
    } else {
      markedSets[marks] = detail::interned(attributes);
      pieces.push_back({run.text, *markedSets[marks]});
    }
  }
  return MarkdownInlineSyntax::decoded(encoded.tokens, encoded.markers, pieces,
                                      &MarkdownTheme::restyledInlineAttributes);
}

QList<TextRange> generatedListMarkerRanges(const AttributedText& document, TextRange range) {
  static const QRegularExpression marker(QStringLiteral("^(?:[\u2610\u2611] |\u2022[ \\t]|[0-9]+\\. )"));
  QList<TextRange> result;
  range = clipRange(range, document.length());
  if (document.isEmpty()) return result;
  qsizetype position = range.location;
  do {
    const TextRange paragraph = document.paragraphRange(std::min(position, document.length() - 1));
    if (paragraph.location >= document.length()) break;
    if (document.attribute(K::generatedPrefix(), paragraph.location).toBool()) {
      const auto match = marker.match(document.string().mid(paragraph.location, std::min<qsizetype>(paragraph.length, 32)));
      if (match.hasMatch()) {
        const qsizetype start = std::max(paragraph.location, range.location);
        const qsizetype end = std::min(paragraph.location + match.capturedLength(), range.end());
        if (end > start) result.append(TextRange{start, end - start});
      }
    }
    if (paragraph.end() <= position) break;
    position = paragraph.end();
  } while (position < range.end());
  return result;
}

QString escapeInlinePunctuation(const QString& text) {
  // "&" is escaped only where it would start a character reference, which reading would decode.
  static const QRegularExpression reference(QStringLiteral("\\G&(?:#[xX][0-9A-Fa-f]{1,6}|#[0-9]{1,7}|[A-Za-z][A-Za-z0-9]{1,31});"));
  QString out;
  out.reserve(text.size() + 8);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'&' && reference.match(text, i, QRegularExpression::NormalMatch,
                                     QRegularExpression::AnchorAtOffsetMatchOption).hasMatch())
      out += u'\\';
    switch (c.unicode()) {
      case '\\': case '`': case '*': case '_': case '[': case ']': case '<': case '>': case '~':
      // A dollar sign would pair with another one (or a token's own) into a formula on reading.
      case '$':
        out += u'\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

namespace {

// A link or image destination as written: unchanged where reading gives it back; between angle brackets
// when it holds white space, parentheses or control characters (with "<", ">" and line feeds
// percent-encoded there); a backslash before punctuation is doubled so that reading keeps it.
QString linkDestination(const QString& target) {
  bool bracket = target.startsWith(u'<');
  QString escaped;
  escaped.reserve(target.size());
  for (qsizetype i = 0; i < target.size(); ++i) {
    const QChar c = target[i];
    if (c.isSpace() || c == u'(' || c == u')' || c.unicode() < 0x20 || c.unicode() == 0x7F) bracket = true;
    escaped += c;
    if (c == u'\\' && i + 1 < target.size() && target[i + 1].unicode() < 0x80 && target[i + 1].isPunct()) escaped += u'\\';
    if (c == u'\\' && i + 1 < target.size() && target[i + 1].unicode() < 0x80 && target[i + 1].isSymbol()) escaped += u'\\';
  }
  if (!bracket) return escaped;
  escaped.replace(u'<', QStringLiteral("%3C")).replace(u'>', QStringLiteral("%3E")).replace(u'\n', QStringLiteral("%0A"));
  return u'<' + escaped + u'>';
}

class InlineWriter {
 public:
  // Keeps the open marks that are still wanted from the outermost in, closes the rest, and opens the
  // missing ones, the longest-lasting outermost.
  void markTransition(const QStringList& wanted, const QHash<QString, int>& extent) {
    qsizetype common = 0;
    while (common < stack_.size() && wanted.contains(stack_[common])) ++common;
    // Whether a delimiter opens or closes a mark depends on the characters around it (and a run closed
    // and another opened at one spot stand side by side): the caller checks such output by reading it back.
    if (wanted.size() > common) wroteDelimiters_ = true;
    for (qsizetype i = stack_.size() - 1; i >= common; --i)
      out_ += stack_[i] == QStringLiteral("<u>") ? QStringLiteral("</u>") : stack_[i];
    stack_.resize(common);
    QStringList opening;
    for (const QString& mark : wanted)
      if (!stack_.contains(mark)) opening << mark;
    std::stable_sort(opening.begin(), opening.end(),
                     [&](const QString& x, const QString& y) { return extent.value(x) > extent.value(y); });
    for (const QString& mark : opening) out_ += mark;
    stack_ += opening;
  }

  void linkTransition(const std::optional<QString>& target) {
    if (target == link_) return;
    markTransition({}, {});
    if (link_) out_ += QStringLiteral("](") + linkDestination(*link_) + u')';
    if (target) out_ += u'[';
    link_ = target;
  }

  QString& out() { return out_; }
  void wroteVerbatimBacktick() { wroteDelimiters_ = true; }
  bool wroteDelimiters() const { return wroteDelimiters_; }

 private:
  bool wroteDelimiters_ = false;
  QString out_;
  QStringList stack_;
  std::optional<QString> link_;
};

QString codeSpan(const QString& text) {
  qsizetype longest = 0, current = 0;
  for (QChar c : text) {
    current = c == u'`' ? current + 1 : 0;
    longest = std::max(longest, current);
  }
  const QString fence(longest + 1, u'`');
  bool onlySpaces = true;
  for (QChar c : text)
    if (c != u' ') onlySpaces = false;
  const bool pad = !text.isEmpty() && (text.front() == u'`' || text.back() == u'`' ||
                                       (text.front() == u' ' && text.back() == u' ' && !onlySpaces));
  const QString padding = pad ? QStringLiteral(" ") : QString();
  return fence + padding + text + padding + fence;
}

std::optional<QString> linkTarget(const QVariant& value) {
  if (value.typeId() == QMetaType::QUrl) return value.toUrl().toString(QUrl::FullyEncoded);
  if (value.typeId() == QMetaType::QString) return value.toString();
  return std::nullopt;
}

}  // namespace

namespace {
QString writeInline(const AttributedText& document, TextRange range, bool* wroteDelimiters) {
  range = clipRange(range, document.length());
  AttributedText copy = document.substring(range);
  const QList<TextRange> markers = generatedListMarkerRanges(document, range);
  for (auto it = markers.crbegin(); it != markers.crend(); ++it)
    copy.remove(TextRange{it->location - range.location, it->length});
  const QString underline = K::inlineMarkKey(MarkdownInlineMark::underline);
  const QString strike = K::inlineMarkKey(MarkdownInlineMark::strikethrough);
  const QString strong = K::inlineMarkKey(MarkdownInlineMark::strong);
  const QString emphasis = K::inlineMarkKey(MarkdownInlineMark::emphasis);
  const QString code = K::inlineMarkKey(MarkdownInlineMark::inlineCode);

  struct Item {
    QString text;
    Attributes attributes;
    std::optional<QString> link;
    QStringList marks;  // in the fixed nesting order
  };
  std::vector<Item> items;
  copy.enumerateRuns(TextRange{0, copy.length()}, [&](TextRange r, const Attributes& a) {
    QString text = copy.string().mid(r.location, r.length);
    text.remove(u'\n');
    if (a.contains(K::emptyBlockPlaceholder())) text.remove(QChar(0x200B));
    if (text.isEmpty()) return;
    // A footnote reference links to its note for navigation only; that is no Markdown link.
    Item item{text, a, a.contains(K::footnoteReference()) ? std::nullopt : linkTarget(a.value(DisplayKey::link)), {}};
    if (a.contains(underline)) item.marks << QStringLiteral("<u>");
    if (a.contains(strike)) item.marks << QStringLiteral("~~");
    if (a.contains(strong)) item.marks << QStringLiteral("**");
    if (a.contains(emphasis)) item.marks << QStringLiteral("*");
    items.push_back(std::move(item));
  });
  // How many runs, from each run on, keep each mark (within one link): a mark that lasts longer is
  // opened outside the others, so that it need not be closed and opened again.
  std::vector<QHash<QString, int>> extent(items.size());
  for (size_t i = items.size(); i-- > 0;)
    for (const QString& mark : items[i].marks) {
      int length = 1;
      if (i + 1 < items.size() && items[i + 1].link == items[i].link && items[i + 1].marks.contains(mark))
        length += extent[i + 1].value(mark);
      extent[i].insert(mark, length);
    }

  InlineWriter writer;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    const Attributes& a = item.attributes;
    writer.linkTransition(item.link);
    writer.markTransition(item.marks, extent[i]);
    const QVariant source = a.value(K::inlineSource());
    if (source.typeId() == QMetaType::QString) {
      // A token (formula, footnote reference) is written as its source, inside the marks and link it has.
      // A backtick in it stands unescaped: one written later could close a code span it opens.
      writer.out() += source.toString();
      if (source.toString().contains(u'`')) writer.wroteVerbatimBacktick();
      continue;
    }
    const QVariant path = a.value(K::imagePath());
    if (path.typeId() == QMetaType::QString) {
      QString alt = a.value(K::imageAlt()).toString();
      alt = alt.split(QRegularExpression(QStringLiteral("[\\n\\r\\x{2028}\\x{2029}\\x{85}]"))).join(u' ');
      // The alternative text is read back as inline text: every punctuation mark that reading would
      // take as syntax is escaped, not only the brackets.
      writer.out() += QStringLiteral("![") + escapeInlinePunctuation(alt) + QStringLiteral("](") +
                      linkDestination(path.toString()) + u')';
      continue;
    }
    QString piece = a.contains(code) ? codeSpan(item.text) : escapeInlinePunctuation(item.text);
    if (a.contains(K::tableID())) piece.replace(QChar(0x2028), QStringLiteral("<br>"));
    writer.out() += piece;
  }
  writer.markTransition({}, {});
  writer.linkTransition(std::nullopt);
  if (wroteDelimiters) *wroteDelimiters = writer.wroteDelimiters();
  return writer.out();
}

// The runs that `written` reads back as, in the form the writer takes (table cells with their line breaks
// and table keys, as the table display makes them).
AttributedText readBack(const QString& written, const Attributes& tableKeys) {
  AttributedText text = inlineAttributedString(written, std::nullopt, QString(), {});
  if (tableKeys.isEmpty()) return text;
  static const QRegularExpression lineBreak(QStringLiteral("(?i)<br\\s*/?>"));
  const QString code = K::inlineMarkKey(MarkdownInlineMark::inlineCode);
  QList<QRegularExpressionMatch> breaks;
  auto it = lineBreak.globalMatch(text.string());
  while (it.hasNext()) breaks.append(it.next());
  for (auto m = breaks.crbegin(); m != breaks.crend(); ++m)
    if (!text.attributesAt(m->capturedStart()).contains(code))
      text.replace(TextRange{m->capturedStart(), m->capturedLength()}, QString(QChar(0x2028)));
  text.addAttributes(tableKeys, TextRange{0, text.length()});
  return text;
}
}  // namespace

QString inlineMarkdown(const AttributedText& document, TextRange range) {
  range = clipRange(range, document.length());
  bool wroteDelimiters = false;
  QString written = writeInline(document, range, &wroteDelimiters);
  if (!wroteDelimiters) return written;
  // Reading may not take every delimiter the writer wrote as one (a delimiter between a letter and a
  // punctuation mark cannot open, runs closed and opened at one spot pair up otherwise) and so drop a
  // mark. The text is then written as it reads back, which reads back as itself, so that writing a note
  // read from this text changes nothing.
  Attributes tableKeys;
  if (range.length > 0)
    tableKeys = document.attributesAt(range.location).filtered([](const QString& key) {
      return key == K::tableID() || key == K::tableRow() || key == K::tableColumn() || key == K::tableAlignment();
    });
  for (int round = 0; round < 4; ++round) {
    const AttributedText read = readBack(written, tableKeys);
    const QString again = writeInline(read, TextRange{0, read.length()}, nullptr);
    if (again == written) break;
    written = again;
  }
  return written;
}

}  // namespace tessaril::markdown::MarkdownCodec
