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

// One set per appearance: the label colour differs between light and dark.
Attributes baseAttributes() {
  thread_local std::array<std::optional<Attributes>, 2> made;
  std::optional<Attributes>& base = made[MarkdownTheme::isDarkAppearance() ? 1 : 0];
  if (!base) {
    Attributes a;
    a.insert(DisplayKey::font, MarkdownTheme::bodyFont());
    a.insert(DisplayKey::foreground, MarkdownTheme::labelColor());
    a.insert(DisplayKey::paragraphStyle, QVariant::fromValue(MarkdownTheme::paragraphStyle(MarkdownBlockKind::paragraph)));
    base = std::move(a);
  }
  return *base;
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
  // once per combination and appearance.
  thread_local std::array<std::array<std::optional<Attributes>, 16>, 2> markedSetsByAppearance;
  auto& markedSets = markedSetsByAppearance[MarkdownTheme::isDarkAppearance() ? 1 : 0];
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

namespace {
// Whether `text` holds, from `at` on, "&" and what reading would decode as a character reference with it:
// "&#x" and one to six hexadecimal digits, "&#" and one to seven decimal digits, or "&", a letter and one
// to thirty-one letters or digits, then ";".
bool startsCharacterReference(QStringView text, qsizetype at) {
  const qsizetype size = text.size();
  auto isDigit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  auto isHex = [&](char16_t c) { return isDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); };
  auto isLetter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  // The longest run of characters that pass `take` from `from` on, then ";" after one to `most` of them.
  auto countedThenSemicolon = [&](qsizetype from, qsizetype most, auto take) {
    qsizetype j = from;
    while (j < size && take(text[j].unicode())) ++j;
    return j > from && j - from <= most && j < size && text[j] == u';';
  };
  qsizetype i = at + 1;
  if (i >= size) return false;
  if (text[i] == u'#') {
    ++i;
    if (i < size && (text[i] == u'x' || text[i] == u'X')) return countedThenSemicolon(i + 1, 6, isHex);
    return countedThenSemicolon(i, 7, isDigit);
  }
  if (!isLetter(text[i].unicode())) return false;
  return countedThenSemicolon(i + 1, 31, [&](char16_t c) { return isLetter(c) || isDigit(c); });
}

// The longest character reference reading decodes: "&", a letter, thirty-one letters or digits, ";".
constexpr qsizetype kLongestCharacterReference = 34;

// Appends `text` to `out` with every character that reading would take as inline syntax escaped.
// `following` is the text written after it, which may complete a character reference begun in it.
void appendEscapedInline(QString& out, QStringView text, QStringView following = {}) {
  const char16_t* data = reinterpret_cast<const char16_t*>(text.data());
  const qsizetype size = text.size();
  qsizetype plainFrom = 0;
  for (qsizetype i = 0; i < size; ++i) {
    const char16_t c = data[i];
    bool escape = false;
    switch (c) {
      // "&" is escaped only where it would start a character reference, which reading would decode.
      case u'&':
        escape = startsCharacterReference(text, i);
        if (!escape && !following.isEmpty() && size - i < kLongestCharacterReference)
          escape = startsCharacterReference(text.mid(i).toString().append(following), 0);
        break;
      case u'\\': case u'`': case u'*': case u'_': case u'[': case u']': case u'<': case u'>': case u'~':
      // A dollar sign would pair with another one (or a token's own) into a formula on reading.
      case u'$':
        escape = true;
        break;
      default:
        break;
    }
    if (!escape) continue;
    out.append(text.mid(plainFrom, i - plainFrom));
    out += u'\\';
    plainFrom = i;
  }
  out.append(text.mid(plainFrom));
}
}  // namespace

QString escapeInlinePunctuation(const QString& text) {
  QString out;
  out.reserve(text.size() + 8);
  appendEscapedInline(out, text);
  return out;
}

namespace {

// A link or image destination as written: unchanged where reading gives it back; between angle brackets
// when it holds white space of any script, parentheses or control characters (with "<", ">" and line feeds
// percent-encoded there); a backslash before punctuation, or at the end, is doubled so that reading keeps it.
// Between the
// brackets, a destination that begins like an HTML tag ("<a b>") would make the line an HTML block: the
// white space that ends the tag name is written as a character reference.
QString linkDestination(const QString& target) {
  bool bracket = target.startsWith(u'<');
  for (const QChar c : target)
    if (c.unicode() <= 0x20 || c.isSpace() || c == u'(' || c == u')' || c.unicode() == 0x7F) bracket = true;
  QString escaped;
  escaped.reserve(target.size());
  for (qsizetype i = 0; i < target.size(); ++i) {
    const QChar c = target[i];
    // Reading decodes character references in a destination: an "&" that would start one is escaped.
    if (c == u'&' && startsCharacterReference(target, i)) escaped += u'\\';
    // Without brackets, "<" could start what the note format takes for an HTML tag: it is a reference.
    if (c == u'<' && !bracket) {
      escaped += QStringLiteral("&lt;");
      continue;
    }
    escaped += c;
    if (c == u'\\' && i + 1 == target.size()) escaped += u'\\';
    if (c == u'\\' && i + 1 < target.size() && target[i + 1].unicode() < 0x80 && target[i + 1].isPunct()) escaped += u'\\';
    if (c == u'\\' && i + 1 < target.size() && target[i + 1].unicode() < 0x80 && target[i + 1].isSymbol()) escaped += u'\\';
  }
  if (!bracket) return escaped;
  escaped.replace(u'<', QStringLiteral("%3C")).replace(u'>', QStringLiteral("%3E")).replace(u'\n', QStringLiteral("%0A"));
  // "<" + an optional "/" + a letter, letters, digits or "-", then white space: a tag's start.
  qsizetype name = escaped.startsWith(u'/') ? 1 : 0;
  auto isNameStart = [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  if (name < escaped.size() && isNameStart(escaped[name])) {
    qsizetype end = name + 1;
    while (end < escaped.size() && (isNameStart(escaped[end]) || escaped[end].isDigit() || escaped[end] == u'-')) ++end;
    if (end < escaped.size() && escaped[end].isSpace()) {
      const uint code = escaped[end].unicode();
      escaped.replace(end, 1, QStringLiteral("&#") + QString::number(code) + u';');
    }
  }
  return u'<' + escaped + u'>';
}

// The emphasis marks the writer opens and closes, in their fixed nesting order (outermost first).
enum WriterMark : quint8 { underlineMark, strikeMark, strongMark, emphasisMark, writerMarkCount };
using MarkSet = quint8;  // one bit per WriterMark

const QString& openingDelimiter(int mark) {
  static const QString delimiters[writerMarkCount] = {QStringLiteral("<u>"), QStringLiteral("~~"), QStringLiteral("**"),
                                                      QStringLiteral("*")};
  return delimiters[mark];
}

const QString& closingDelimiter(int mark) {
  static const QString delimiters[writerMarkCount] = {QStringLiteral("</u>"), QStringLiteral("~~"),
                                                      QStringLiteral("**"), QStringLiteral("*")};
  return delimiters[mark];
}

// Strong and emphasis written with underscores (the same delimiter opens and closes).
const QString& underscoreDelimiter(int mark) {
  static const QString strong = QStringLiteral("__"), emphasis = QStringLiteral("_");
  return mark == strongMark ? strong : emphasis;
}

// How many runs, from one run on, keep each mark (0 for a mark the run lacks).
using MarkExtent = std::array<int, writerMarkCount>;

// Delimiters written at one spot: the marks closed there, or those opened there.
struct DelimiterGroup {
  qsizetype start = 0;
  qsizetype length = 0;
  bool opening = false;
};

// What the writer reports of its output besides the text.
struct WrittenDelimiters {
  // Whether a delimiter was written whose reading depends on the characters around it.
  bool any = false;
  // Whether the only delimiters are asterisks for strong and emphasis, each spot only closing or only
  // opening, around plain runs, each with other marks than the run before it (no link, token, image or
  // code span among them).
  bool onlyAsteriskGroups = true;
  std::vector<DelimiterGroup> groups;
};

class InlineWriter {
 public:
  explicit InlineWriter(bool underscores = false) : underscores_(underscores) {}

  // Keeps the open marks that are still wanted from the outermost in, closes the rest, and opens the
  // missing ones, the longest-lasting outermost.
  void markTransition(MarkSet wanted, const MarkExtent& extent) {
    qsizetype common = 0;
    while (common < depth_ && (wanted & bit(stack_[common]))) ++common;
    // Whether a delimiter opens or closes a mark depends on the characters around it (and a run closed
    // and another opened at one spot stand side by side): the caller checks such output by reading it back.
    if (qPopulationCount(wanted) > common) report_.any = true;
    const qsizetype groupStart = out_.size();
    const bool closing = depth_ > common;
    for (qsizetype i = depth_ - 1; i >= common; --i)
      out_ += underscored_[i] ? underscoreDelimiter(stack_[i]) : closingDelimiter(stack_[i]);
    depth_ = common;
    MarkSet open = 0;
    for (qsizetype i = 0; i < depth_; ++i) open |= bit(stack_[i]);
    std::array<quint8, writerMarkCount> opening{};
    qsizetype count = 0;
    for (quint8 mark = 0; mark < writerMarkCount; ++mark)
      if ((wanted & bit(mark)) && !(open & bit(mark))) opening[count++] = mark;
    std::stable_sort(opening.begin(), opening.begin() + count,
                     [&](quint8 x, quint8 y) { return extent[x] > extent[y]; });
    for (qsizetype i = 0; i < count; ++i) {
      // Asterisks right after asterisks would read as one run with them: in the underscore form, strong and
      // emphasis opened there are written with underscores, which reading keeps apart.
      const bool underscored = underscores_ && out_.endsWith(u'*') &&
                               (opening[i] == strongMark || opening[i] == emphasisMark);
      out_ += underscored ? underscoreDelimiter(opening[i]) : openingDelimiter(opening[i]);
      underscored_[depth_] = underscored;
      if (underscored) report_.onlyAsteriskGroups = false;
      stack_[depth_++] = opening[i];
      if (opening[i] != strongMark && opening[i] != emphasisMark) report_.onlyAsteriskGroups = false;
    }
    if (closing && count > 0) report_.onlyAsteriskGroups = false;
    if (closing || count > 0) report_.groups.push_back({groupStart, out_.size() - groupStart, count > 0});
  }

  void closeMarks() { markTransition(0, MarkExtent{}); }

  // Leaves the open link, if any, and opens `target`, if any. The marks that hold over the whole of the
  // link to open (`around`) are opened before its "[" and stay open across it, so that emphasis around a
  // link is written around it (a mark closed right before "[" after a space could not close there); the
  // marks opened inside a link are closed before its "](".
  void linkTransition(const std::optional<QString>& target, MarkSet around = 0, const MarkExtent& extent = {}) {
    if (target == link_) return;
    report_.onlyAsteriskGroups = false;
    if (link_) {
      markTransition(linkBase_, MarkExtent{});
      out_ += QStringLiteral("](") + linkDestination(*link_) + u')';
    }
    if (target) {
      markTransition(around, extent);
      // A "!" right before the "[" would make the link an image.
      if (out_.endsWith(u'!')) out_.insert(out_.size() - 1, u'\\');
      out_ += u'[';
      linkBase_ = around;
    } else {
      linkBase_ = 0;
    }
    link_ = target;
  }

  QString& out() { return out_; }
  void wroteVerbatimBacktick() {
    report_.any = true;
    verbatimBacktick_ = true;
  }
  // Whether a token's source with a backtick stands in the output: a backtick of text written after it, even
  // escaped, could close the code span that backtick opens (escapes do not work inside a code span).
  bool wroteVerbatimBacktickBefore() const { return verbatimBacktick_; }
  // Marks that the output holds more than plain runs between asterisk delimiters.
  void wroteOtherThanPlainRuns() { report_.onlyAsteriskGroups = false; }
  WrittenDelimiters& report() { return report_; }

 private:
  static MarkSet bit(quint8 mark) { return static_cast<MarkSet>(1u << mark); }

  WrittenDelimiters report_;
  bool verbatimBacktick_ = false;
  QString out_;
  std::array<quint8, writerMarkCount> stack_{};
  std::array<bool, writerMarkCount> underscored_{};  // whether the mark at each depth was opened with underscores
  qsizetype depth_ = 0;
  bool underscores_ = false;
  std::optional<QString> link_;
  MarkSet linkBase_ = 0;  // the marks opened around the open link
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
// Whether `range` may hold a generated list marker: false when it starts a paragraph and no run in it
// carries the generated-prefix key, so that no paragraph it meets can begin with one.
bool mayHoldGeneratedMarkers(const AttributedText& document, TextRange range) {
  if (range.length == 0) return false;
  const QString& s = document.string();
  const qsizetype at = range.location;
  const bool startsParagraph =
      at == 0 || (isParagraphSeparator(s[at - 1]) && !(s[at - 1] == u'\r' && at < s.size() && s[at] == u'\n'));
  if (!startsParagraph) return true;
  const std::vector<AttributedText::Run>& runs = document.runs();
  auto run = std::upper_bound(runs.begin(), runs.end(), range.location,
                              [](qsizetype index, const AttributedText::Run& r) { return index < r.start; });
  if (run != runs.begin()) --run;
  for (; run != runs.end() && run->start < range.end(); ++run)
    if (run->attributes.find(K::generatedPrefix())) return true;
  return false;
}

// Which of the characters that the writer treats apart a run's text holds.
struct SpecialCharacters {
  bool lineFeed = false;
  bool zeroWidthSpace = false;
  bool lineSeparator = false;
};

SpecialCharacters specialCharactersIn(QStringView text) {
  SpecialCharacters found;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u == u'\n')
      found.lineFeed = true;
    else if (u == 0x200B)
      found.zeroWidthSpace = true;
    else if (u == 0x2028)
      found.lineSeparator = true;
  }
  return found;
}

// The length of the generated list marker that `text` begins with: a ballot box and a space, a bullet and
// a space or tab, or ASCII digits, a full stop and a space; 0 when it begins with none.
qsizetype generatedMarkerLength(QStringView text) {
  if (text.size() < 2) return 0;
  const char16_t first = text[0].unicode();
  if (first == 0x2610 || first == 0x2611) return text[1] == u' ' ? 2 : 0;
  if (first == 0x2022) return text[1] == u' ' || text[1] == u'\t' ? 2 : 0;
  qsizetype digits = 0;
  while (digits < text.size() && text[digits] >= u'0' && text[digits] <= u'9') ++digits;
  if (digits == 0 || digits + 2 > text.size() || text[digits] != u'.' || text[digits + 1] != u' ') return 0;
  return digits + 2;
}

// For a range that starts a paragraph and ends within it or with it: the length of the generated list
// marker it starts with, clipped to the range, as generatedListMarkerRanges finds it (0 for none);
// nothing for a range that reaches into another paragraph.
std::optional<qsizetype> leadingGeneratedMarker(const AttributedText& document, TextRange range) {
  const QString& s = document.string();
  const qsizetype at = range.location;
  const qsizetype size = s.size();
  if (range.length == 0 ||
      !(at == 0 || (isParagraphSeparator(s[at - 1]) && !(s[at - 1] == u'\r' && at < size && s[at] == u'\n'))))
    return std::nullopt;
  // The paragraph's end, looked for as far as it matters: past the range and past the 32 characters
  // in which a marker is looked for.
  const qsizetype enough = std::max(range.end(), at + 32);
  qsizetype end = at;
  while (end < size && end < enough && s[end] != u'\n' && s[end] != u'\r' && s[end] != QChar(0x2029)) ++end;
  if (end < size && end < enough) end += s[end] == u'\r' && end + 1 < size && s[end + 1] == u'\n' ? 2 : 1;
  if (end < range.end()) return std::nullopt;
  if (!document.attribute(K::generatedPrefix(), at).toBool()) return 0;
  const qsizetype length = generatedMarkerLength(QStringView(s).mid(at, std::min<qsizetype>(end - at, 32)));
  return std::min(length, range.length);
}

// The character at `text[at]` (a whole surrogate pair) as a numeric character reference.
QString numericReference(QStringView text, qsizetype at) {
  char32_t code = text[at].unicode();
  if (text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate())
    code = QChar::surrogateToUcs4(text[at], text[at + 1]);
  return QStringLiteral("&#") + QString::number(static_cast<uint>(code)) + u';';
}

// The length of the character at `text[at]` (2 for a surrogate pair).
qsizetype characterLength(QStringView text, qsizetype at) {
  return text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate() ? 2 : 1;
}

// How a delimiter run sees a character beside it.
enum class Flank { space, punctuation, other };
Flank flankOf(QChar c) {
  if (c.isSpace()) return Flank::space;
  const char16_t u = c.unicode();
  const bool ascii = (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
                     (u >= 0x7B && u <= 0x7E);
  return ascii || c.isPunct() || c.isSymbol() ? Flank::punctuation : Flank::other;
}

// Rewrites each escaped backtick (a backslash and a backtick) of the escaped text from `from` on as "&#96;",
// which no code span can end on. Every backslash of escaped text starts an escape, so the text is read in pairs.
void writeBackticksAsReferences(QString& out, qsizetype from) {
  if (out.indexOf(u'`', from) < 0) return;
  QString rewritten;
  rewritten.reserve(out.size() - from + 8);
  for (qsizetype i = from; i < out.size(); ++i) {
    if (out[i] == u'\\' && i + 1 < out.size()) {
      if (out[i + 1] == u'`') rewritten += QStringLiteral("&#96;");
      else rewritten += out.mid(i, 2);
      ++i;
      continue;
    }
    rewritten += out[i];
  }
  out.truncate(from);
  out += rewritten;
}

// `underscores`: strong and emphasis opened right after an asterisk are written with underscores.
// `protect`: a plain run's first or last character beside a delimiter group that it would keep from
// opening or closing (white space inside a mark, a letter right against a closing group, or against an
// opening one) is written as a numeric character reference, which a delimiter run sees as punctuation.
QString writeInline(const AttributedText& document, TextRange range, WrittenDelimiters* delimiters, bool protect = false,
                    bool underscores = false) {
  range = clipRange(range, document.length());
  // Generated list markers are left out: the runs are then those of a copy without them. A marker at
  // the start of a one-paragraph range is passed over instead, with the runs after it that have equal
  // attributes taken as one, as the copy would join them.
  std::optional<AttributedText> copy;
  TextRange walked = range;
  bool joinEqualRuns = false;
  if (mayHoldGeneratedMarkers(document, range)) {
    const std::optional<qsizetype> leading = leadingGeneratedMarker(document, range);
    if (leading && *leading > 0) {
      walked = TextRange{range.location + *leading, range.length - *leading};
      joinEqualRuns = true;
    } else if (!leading) {
      const QList<TextRange> markers = generatedListMarkerRanges(document, range);
      if (!markers.isEmpty()) {
        copy = document.substring(range);
        for (auto it = markers.crbegin(); it != markers.crend(); ++it)
          copy->remove(TextRange{it->location - range.location, it->length});
        walked = TextRange{0, copy->length()};
      }
    }
  }
  const AttributedText& source = copy ? *copy : document;
  const QString& underline = K::inlineMarkKey(MarkdownInlineMark::underline);
  const QString& strike = K::inlineMarkKey(MarkdownInlineMark::strikethrough);
  const QString& strong = K::inlineMarkKey(MarkdownInlineMark::strong);
  const QString& emphasis = K::inlineMarkKey(MarkdownInlineMark::emphasis);
  const QString& code = K::inlineMarkKey(MarkdownInlineMark::inlineCode);

  struct Item {
    QStringView text;  // into the document's text, or into `cleaned`
    QString cleaned;   // the run's text when line feeds or placeholders had to be taken out of it
    const Attributes* attributes;
    std::optional<QString> link;
    MarkSet marks;
    bool lineSeparator;  // whether the text holds a line separator
  };
  // The runs and their extents are kept in buffers that every call on this thread reuses (a note's
  // blocks are written one after another, never one inside another).
  thread_local std::vector<Item> items;
  thread_local std::vector<MarkExtent> extent;
  items.clear();
  const QString& s = source.string();
  const std::vector<AttributedText::Run>& runs = source.runs();
  if (walked.length > 0) {
    auto run = std::upper_bound(runs.begin(), runs.end(), walked.location,
                                [](qsizetype index, const AttributedText::Run& r) { return index < r.start; });
    if (run != runs.begin()) --run;
    for (; run != runs.end() && run->start < walked.end(); ++run) {
      const qsizetype start = std::max(run->start, walked.location);
      qsizetype end = std::min(run + 1 != runs.end() ? (run + 1)->start : s.size(), walked.end());
      const Attributes& a = run->attributes;
      if (joinEqualRuns)
        while (run + 1 != runs.end() && end < walked.end() && (run + 1)->attributes == a) {
          ++run;
          end = std::min(run + 1 != runs.end() ? (run + 1)->start : s.size(), walked.end());
        }
      Item item{QStringView(s).mid(start, end - start), QString(), &a, std::nullopt, 0, false};
      const SpecialCharacters special = specialCharactersIn(item.text);
      item.lineSeparator = special.lineSeparator;
      const QVariant* marked = special.zeroWidthSpace ? a.find(K::emptyBlockPlaceholder()) : nullptr;
      const bool placeholder = marked && marked->toBool();
      if (special.lineFeed || placeholder) {
        item.cleaned = item.text.toString();
        item.cleaned.remove(u'\n');
        if (placeholder) item.cleaned.remove(QChar(0x200B));
        item.text = item.cleaned;
      }
      if (item.text.isEmpty()) continue;
      // A footnote reference links to its note for navigation only; that is no Markdown link.
      if (const QVariant* link = a.find(DisplayKey::link); link && !a.find(K::footnoteReference()))
        item.link = linkTarget(*link);
      if (a.find(underline)) item.marks |= 1u << underlineMark;
      if (a.find(strike)) item.marks |= 1u << strikeMark;
      if (a.find(strong)) item.marks |= 1u << strongMark;
      if (a.find(emphasis)) item.marks |= 1u << emphasisMark;
      items.push_back(std::move(item));
    }
  }
  // The marks that hold over the whole of each link (a stretch of runs with one target) and go on before or
  // after it: they are written around it. A mark over the link alone is written inside it.
  thread_local std::vector<MarkSet> around;
  around.assign(items.size(), 0);
  for (size_t start = 0; start < items.size();) {
    size_t end = start + 1;
    while (end < items.size() && items[end].link == items[start].link) ++end;
    if (items[start].link) {
      MarkSet common = items[start].marks;
      for (size_t k = start + 1; k < end; ++k) common &= items[k].marks;
      common &= static_cast<MarkSet>((start > 0 ? items[start - 1].marks : 0) | (end < items.size() ? items[end].marks : 0));
      for (size_t k = start; k < end; ++k) around[k] = common;
    }
    start = end;
  }
  // How many runs, from each run on, keep each mark without closing it: a mark that lasts longer is opened
  // outside the others, so that it need not be closed and opened again. A mark goes on into or out of a
  // link only where it holds over the whole link.
  extent.assign(items.size(), MarkExtent{});
  for (size_t i = items.size(); i-- > 0;)
    for (int mark = 0; mark < writerMarkCount; ++mark) {
      if (!(items[i].marks & (1u << mark))) continue;
      extent[i][mark] = 1;
      if (i + 1 >= items.size() || !(items[i + 1].marks & (1u << mark))) continue;
      const bool sameLink = items[i + 1].link == items[i].link;
      const bool leaves = !sameLink && items[i].link && !(around[i] & (1u << mark));
      const bool enters = !sameLink && items[i + 1].link && !(around[i + 1] & (1u << mark));
      if (!leaves && !enters) extent[i][mark] += extent[i + 1][mark];
    }

  InlineWriter writer(underscores);
  QString& out = writer.out();
  out.reserve(walked.length + walked.length / 4 + 16);
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    const Attributes& a = *item.attributes;
    writer.linkTransition(item.link, around[i], extent[i]);
    // Runs with the same marks meet where other attributes change: they read back as one run.
    if (i > 0 && item.marks == items[i - 1].marks) writer.wroteOtherThanPlainRuns();
    writer.markTransition(item.marks, extent[i]);
    const QVariant* tokenSource = a.find(K::inlineSource());
    if (tokenSource && tokenSource->typeId() == QMetaType::QString) {
      writer.wroteOtherThanPlainRuns();
      // A token (formula, footnote reference) is written as its source, inside the marks and link it has.
      // A backtick in it stands unescaped: one written later could close a code span it opens.
      const QString written = tokenSource->toString();
      out += written;
      if (written.contains(u'`')) writer.wroteVerbatimBacktick();
      continue;
    }
    const QVariant* path = a.find(K::imagePath());
    if (path && path->typeId() == QMetaType::QString) {
      writer.wroteOtherThanPlainRuns();
      QString alt = a.value(K::imageAlt()).toString();
      alt = alt.split(QRegularExpression(QStringLiteral("[\\n\\r\\x{2028}\\x{2029}\\x{85}]"))).join(u' ');
      // The alternative text is read back as inline text: every punctuation mark that reading would
      // take as syntax is escaped, not only the brackets.
      // Images side by side that cannot be shown carry the same notice and attributes and so make one run:
      // it is written once per notice it holds.
      const QString image = QStringLiteral("![") + escapeInlinePunctuation(alt) + QStringLiteral("](") +
                            linkDestination(path->toString()) + u')';
      qsizetype count = 1;
      if (item.text.size() > 1 && !item.text.contains(QChar(0xFFFC))) {
        // The notice is in the language the note was read in, which a switch since may have changed: every
        // interface language's notice is tried, so that no picture is lost when the note is written.
        const QStringList noticeArguments{alt.isEmpty() ? path->toString() : a.value(K::imageAlt()).toString()};
        for (const QString& language : localization::interfaceLanguageCodes()) {
          const QString notice = localization::localizedTemplate(QStringLiteral("editor.missingImage"), language, noticeArguments);
          if (!notice.isEmpty() && item.text.size() % notice.size() == 0 &&
              item.text == QStringView(notice.repeated(item.text.size() / notice.size()))) {
            count = item.text.size() / notice.size();
            break;
          }
        }
      } else if (item.text.size() > 1) {
        count = item.text.count(QChar(0xFFFC));
      }
      out += image.repeated(std::max<qsizetype>(count, 1));
      continue;
    }
    // A link without text is written as "[]": its zero-width space stands for the empty text.
    if (item.link && item.text == QStringView(u"\u200B")) continue;
    // Line breaks in a table cell are written as "<br>".
    const bool breaksInCell = item.lineSeparator && a.find(K::tableID()) != nullptr;
    if (a.find(code)) {
      writer.wroteOtherThanPlainRuns();
      QString piece = codeSpan(item.text.toString());
      if (breaksInCell) piece.replace(QChar(0x2028), QStringLiteral("<br>"));
      out += piece;
    } else {
      // The text of the plain runs written right after this one, with no delimiter between (same marks and
      // link), which an "&" at its end may run on into as a character reference.
      QString following;
      if (item.text.contains(u'&'))
        for (size_t next = i + 1; next < items.size() && following.size() < kLongestCharacterReference; ++next) {
          const Item& after = items[next];
          const Attributes& b = *after.attributes;
          if (after.marks != item.marks || after.link != item.link || b.find(code) || b.find(K::imagePath()) ||
              b.find(K::inlineSource()))
            break;
          following += after.text;
        }
      // The characters written as references, at the start and at the end of the text.
      qsizetype head = 0, tail = 0;
      if (protect && !item.text.isEmpty() && !breaksInCell) {
        const auto& groups = writer.report().groups;
        const bool afterGroup = !groups.empty() && groups.back().start + groups.back().length == out.size();
        const bool afterOpening = afterGroup && groups.back().opening;
        const bool afterClosing = afterGroup && !groups.back().opening;
        const MarkSet next = i + 1 < items.size() && items[i + 1].link == item.link ? items[i + 1].marks : MarkSet(0);
        const bool linkEnds = i + 1 >= items.size() || items[i + 1].link != item.link;
        const MarkSet closing = (item.marks & ~next) | (linkEnds ? MarkSet(item.marks & ~around[i]) : MarkSet(0));
        const MarkSet opening = linkEnds ? MarkSet(0) : MarkSet(next & ~item.marks);
        const Flank first = flankOf(item.text.front());
        const Flank last = flankOf(item.text.back());
        if ((afterOpening && first == Flank::space) || (afterClosing && first == Flank::other))
          head = characterLength(item.text, 0);
        const qsizetype lastAt = item.text.size() - (item.text.size() >= 2 && item.text.back().isLowSurrogate() &&
                                                         item.text[item.text.size() - 2].isHighSurrogate() ? 2 : 1);
        if (((closing && last == Flank::space) || (!closing && opening && last == Flank::other)) && lastAt >= head)
          tail = item.text.size() - lastAt;
      }
      const QStringView middle = item.text.mid(head, item.text.size() - head - tail);
      if (head > 0) out += numericReference(item.text, 0);
      const qsizetype escapedFrom = out.size();
      if (breaksInCell) {
        QString piece;
        appendEscapedInline(piece, middle, following);
        out += piece.replace(QChar(0x2028), QStringLiteral("<br>"));
      } else {
        appendEscapedInline(out, middle, tail > 0 ? QStringView() : QStringView(following));
      }
      if (writer.wroteVerbatimBacktickBefore()) writeBackticksAsReferences(out, escapedFrom);
      if (tail > 0) out += numericReference(item.text, item.text.size() - tail);
    }
  }
  writer.linkTransition(std::nullopt);
  writer.closeMarks();
  if (delimiters) *delimiters = std::move(writer.report());
  items.clear();
  return writer.out();
}

// Whether `c` is read as itself wherever it stands in inline text, and never as part of any syntax.
bool readsAsPlainCharacter(QChar c) {
  const char16_t u = c.unicode();
  if (u < 0x80) {
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')) return true;
    switch (u) {
      case u' ': case u'.': case u',': case u';': case u':': case u'?': case u'\'': case u'"': case u'-':
      case u'(': case u')': case u'/': case u'%':
        return true;
      default:
        return false;
    }
  }
  if (u == 0xFFFC) return false;
  switch (c.category()) {
    case QChar::Other_Control: case QChar::Other_Format: case QChar::Other_Surrogate: case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned: case QChar::Separator_Line: case QChar::Separator_Paragraph:
      return false;
    default:
      return true;
  }
}

// Whether reading `written` gives back the runs it was written from, so that writing them again gives
// the same text: true when its only syntax is the groups of asterisks the writer reports, each of which
// can, by the characters around it, only open (an opening group) or only close (a closing one), and the
// rest is plain characters. Such groups pair up as written: a closing group meets the groups still open
// in the order they were opened, and the marks that stay open in each group keep its asterisk count.
bool readsBackAsWritten(const QString& written, const std::vector<DelimiterGroup>& groups) {
  // Whitespace and punctuation as the inline parser tells them apart around a delimiter run.
  auto isSpace = [](QChar c) { return c.isSpace(); };
  auto isPunctuation = [](QChar c) {
    const char16_t u = c.unicode();
    const bool ascii = (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
                       (u >= 0x7B && u <= 0x7E);
    return ascii || c.isPunct() || c.isSymbol();
  };
  qsizetype plainFrom = 0;
  auto plainUpTo = [&](qsizetype end) {
    for (qsizetype i = plainFrom; i < end; ++i)
      if (!readsAsPlainCharacter(written[i])) return false;
    return true;
  };
  const qsizetype size = written.size();
  for (const DelimiterGroup& group : groups) {
    if (group.start < plainFrom || !plainUpTo(group.start)) return false;
    const qsizetype end = group.start + group.length;
    for (qsizetype i = group.start; i < end; ++i)
      if (written[i] != u'*') return false;
    // Groups side by side would read as one run of asterisks.
    if ((group.start > 0 && written[group.start - 1] == u'*') || (end < size && written[end] == u'*')) return false;
    const bool beforeSpace = group.start == 0 || isSpace(written[group.start - 1]);
    const bool afterSpace = end >= size || isSpace(written[end]);
    const bool beforePunctuation = !beforeSpace && isPunctuation(written[group.start - 1]);
    const bool afterPunctuation = !afterSpace && isPunctuation(written[end]);
    const bool leftFlanking = !afterSpace && (!afterPunctuation || beforeSpace || beforePunctuation);
    const bool rightFlanking = !beforeSpace && (!beforePunctuation || afterSpace || afterPunctuation);
    if (group.opening ? (!leftFlanking || rightFlanking) : (!rightFlanking || leftFlanking)) return false;
    plainFrom = end;
  }
  return plainUpTo(size);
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
  WrittenDelimiters delimiters;
  QString written = writeInline(document, range, &delimiters);
  if (!delimiters.any) return written;
  if (delimiters.onlyAsteriskGroups && readsBackAsWritten(written, delimiters.groups)) return written;
  // Reading may not take every delimiter the writer wrote as one (a delimiter between a letter and a
  // punctuation mark cannot open, runs closed and opened at one spot pair up otherwise) and so drop a
  // mark. The text is then written as it reads back, which reads back as itself, so that writing a note
  // read from this text changes nothing.
  Attributes tableKeys;
  if (range.length > 0)
    tableKeys = document.attributesAt(range.location).filtered([](const QString& key) {
      return key == K::tableID() || key == K::tableRow() || key == K::tableColumn() || key == K::tableAlignment();
    });
  const QString plain = written;
  for (int round = 0; round < 4; ++round) {
    const AttributedText read = readBack(written, tableKeys);
    const QString again = writeInline(read, TextRange{0, read.length()}, nullptr);
    if (again == written) return written;
    // Before the text is written as it reads back (which loses marks), the runs are written again with the
    // characters that keep delimiters from opening or closing as references: when that reads back as runs
    // that the writer writes as it wrote the document, it is kept.
    // Delimiters that stand side by side are tried with underscores for the marks opened there, with and
    // without the references.
    if (round == 0) {
      for (const auto& [protect, underscores] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        const QString candidate = writeInline(document, range, nullptr, protect, underscores);
        if (candidate == plain) continue;
        const AttributedText candidateRead = readBack(candidate, tableKeys);
        if (writeInline(candidateRead, TextRange{0, candidateRead.length()}, nullptr) == plain) return candidate;
      }
    }
    written = again;
  }
  return written;
}

}  // namespace tessaril::markdown::MarkdownCodec
