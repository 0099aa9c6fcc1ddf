#include "markdown/model/MarkdownInlineSyntax.hpp"

#include "markdown/model/MarkdownBlockLines.hpp"
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"

#include <QFontDatabase>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaril::markdown {
namespace K = MarkdownAttributeKey;

namespace {

// A placeholder or marker: `open`, the 32 upper-case hexadecimal digits of a fresh UUID, `close`. Tokens
// keep theirs as their id, so each is unique in the process. The UUID is of the custom kind (version 8): its
// first half is drawn once per process, its second counts, so that it costs little to make and the ones
// made one after the other come in increasing order.
QString freshlyWrapped(char16_t open, char16_t close) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  static const std::array<char16_t, 16> firstHalf = [] {
    quint64 drawn = QRandomGenerator::global()->generate64();
    drawn = (drawn & ~(quint64(0xF) << 12)) | (quint64(0x8) << 12);  // the version
    std::array<char16_t, 16> digits{};
    for (int i = 0; i < 16; ++i) digits[i] = kDigits[(drawn >> (60 - 4 * i)) & 0xF];
    return digits;
  }();
  static std::atomic<quint64> count{0};
  // The variant's two bits, then the count.
  const quint64 secondHalf =
      (quint64(0x2) << 62) | (count.fetch_add(1, std::memory_order_relaxed) & ((quint64(1) << 62) - 1));
  QString out(34, Qt::Uninitialized);
  char16_t* d = reinterpret_cast<char16_t*>(out.data());
  d[0] = open;
  std::copy(firstHalf.begin(), firstHalf.end(), d + 1);
  for (int i = 0; i < 16; ++i) d[17 + i] = kDigits[(secondHalf >> (60 - 4 * i)) & 0xF];
  d[33] = close;
  return out;
}

QString trimmedWhiteAndLines(const QString& s) { return s.trimmed(); }

// Whether `text` holds `first` followed by `second` (or by `alternative`): a search for one character, which
// is quicker than one for a two-character text, most of all when the case is ignored.
bool containsPair(const QString& text, QChar first, QChar second, QChar alternative = QChar()) {
  const qsizetype last = text.size() - 1;
  for (qsizetype i = text.indexOf(first); i >= 0 && i < last; i = text.indexOf(first, i + 1)) {
    const QChar next = text[i + 1];
    if (next == second || (!alternative.isNull() && next == alternative)) return true;
  }
  return false;
}

QString trimLineFeeds(const QString& s) {
  qsizetype start = 0, end = s.size();
  while (start < end && (s[start] == u'\n' || s[start] == u'\r')) ++start;
  while (end > start && (s[end - 1] == u'\n' || s[end - 1] == u'\r')) --end;
  return s.mid(start, end - start);
}
}  // namespace

std::optional<MarkdownBlockSource> parseBlockSource(const QString& source) {
  const QString text = MarkdownCodec::splitAppearanceComment(source).text;
  const QStringList lines = text.split(u'\n');
  const QString trimmed = trimmedWhiteAndLines(text);
  if (!lines.isEmpty()) {
    if (auto fence = MarkdownCodeFence::parse(lines.first()); fence && fence->language.toLower() == QStringLiteral("mermaid")) {
      QStringList body = lines.mid(1);
      if (lines.size() >= 2 && fence->isClosed(lines.last())) body.removeLast();
      return MarkdownBlockSource{MarkdownExtensionKind::mermaid, body.join(u'\n')};
    }
  }
  QString open, close;
  if (trimmed.startsWith(QStringLiteral("$$"))) {
    open = close = QStringLiteral("$$");
  } else if (trimmed.startsWith(QStringLiteral("\\["))) {
    open = QStringLiteral("\\[");
    close = QStringLiteral("\\]");
  } else {
    return std::nullopt;
  }
  QString body = trimmed.mid(open.size());
  if (body.endsWith(close)) {
    body.chop(close.size());
    body = trimLineFeeds(body);
  }
  return MarkdownBlockSource{MarkdownExtensionKind::mathBlock, body};
}

namespace MarkdownInlineSyntax {

QString foldLabel(const QString& label) { return label.toCaseFolded(); }

namespace {
// Where the first character at or after `from` that is one of `wanted` stands in `s`, or `n`: eight
// characters are compared at a time where the processor allows.
template <size_t N>
qsizetype findAnyOf(const char16_t* s, qsizetype n, qsizetype from, const char16_t (&wanted)[N]) {
#if defined(__SSE2__)
  __m128i needles[N];
  for (size_t k = 0; k < N; ++k) needles[k] = _mm_set1_epi16(static_cast<short>(wanted[k]));
  for (; from + 8 <= n; from += 8) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from));
    __m128i hit = _mm_cmpeq_epi16(chunk, needles[0]);
    for (size_t k = 1; k < N; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi16(chunk, needles[k]));
    if (const int lanes = _mm_movemask_epi8(hit)) return from + __builtin_ctz(static_cast<unsigned>(lanes)) / 2;
  }
#endif
  for (; from < n; ++from)
    for (const char16_t c : wanted)
      if (s[from] == c) return from;
  return n;
}

bool holdsLoneSurrogate(const QString& text) {
  const qsizetype n = text.size();
  const char16_t* s = reinterpret_cast<const char16_t*>(text.utf16());
  // Eight, then four characters at a time up to the first surrogate of any kind: most text has none.
  qsizetype start = 0;
#if defined(__SSE2__)
  for (; start + 8 <= n; start += 8) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + start));
    const __m128i high5 = _mm_and_si128(chunk, _mm_set1_epi16(static_cast<short>(0xF800)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(high5, _mm_set1_epi16(static_cast<short>(0xD800)))) != 0) break;
  }
#endif
  for (; start + 4 <= n; start += 4) {
    quint64 word;
    std::memcpy(&word, s + start, sizeof word);
    const quint64 t = (word & 0xF800F800F800F800ULL) ^ 0xD800D800D800D800ULL;  // a zero lane: a surrogate
    if (((t - 0x0001000100010001ULL) & ~t & 0x8000800080008000ULL) != 0) break;
  }
  for (qsizetype i = start; i < n; ++i) {
    if ((s[i] & 0xF800) != 0xD800) continue;
    if (QChar::isHighSurrogate(s[i]) && i + 1 < n && QChar::isLowSurrogate(s[i + 1])) {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

// Blanks code spans, escapes and link destinations (or whole links), scanning once: at each position the
// code span is tried first, then the escape, then the link, and a span found is passed over whole.
QString maskProtectedSpans(const QString& text, bool anyEscape, bool wholeLinks) {
  // Every span begins with a backtick or a backslash, or holds "](": most lines have none.
  if (!text.contains(u'`') && !text.contains(u'\\') && !containsPair(text, u']', u'(')) return text;
  // Text that is not valid UTF-16 is left as it is.
  if (holdsLoneSurrogate(text)) return text;
  QString mask = text;
  QChar* out = mask.data();
  const QChar* s = text.constData();
  const qsizetype n = text.size();
  // The scans below look ahead for a closing character; each asks its finder, which keeps what it found,
  // so that many openers without a closer cost one pass.
  using MarkdownBlockLines::NextStop;
  MarkdownBlockLines::BacktickRuns backtickRuns(text);
  NextStop lineFeed(QStringView(text), [](QStringView t, qsizetype i) { return t[i] == u'\n'; });
  NextStop labelEnd(QStringView(text), [](QStringView t, qsizetype i) { return t[i] == u']' || t[i] == u'\n'; });
  NextStop destinationClose(QStringView(text), [](QStringView t, qsizetype i) { return t[i] == u')' || t[i] == u'\n'; });
  auto destinationEnd = [&](qsizetype from) -> qsizetype {
    const qsizetype q = destinationClose.from(from);
    return q < n && s[q] == u')' ? q + 1 : -1;
  };
  // Every span begins with one of these.
  static constexpr char16_t kSpanStarts[] = {u'!', u'[', u'\\', u']', u'`'};
  qsizetype p = 0;
  while ((p = findAnyOf(reinterpret_cast<const char16_t*>(s), n, p, kSpanStarts)) < n) {
    const QChar c = s[p];
    qsizetype end = -1;
    if (c == u'`' && (p == 0 || s[p - 1] != u'`')) {
      // The span closes at the next run of as many backticks on the same line.
      qsizetype open = p;
      while (open < n && s[open] == u'`') ++open;
      const qsizetype close = backtickRuns.next(open, open - p);
      if (close >= 0 && close < lineFeed.from(open)) end = close + (open - p);
    } else if (c == u'\\' && p + 1 < n) {
      const QChar next = s[p + 1];
      if (anyEscape) {
        if (next != u'(' && next != u')') end = p + (next.isHighSurrogate() ? 3 : 2);
      } else if (next == u'$' || next == u'[' || next == u']' || next == u'`' || next == u'\\') {
        end = p + 2;
      }
    } else if (wholeLinks && (c == u'[' || (c == u'!' && p + 1 < n && s[p + 1] == u'['))) {
      const qsizetype q = labelEnd.from(c == u'!' ? p + 2 : p + 1);
      if (q + 1 < n && s[q] == u']' && s[q + 1] == u'(') end = destinationEnd(q + 2);
    } else if (!wholeLinks && c == u']' && p + 1 < n && s[p + 1] == u'(') {
      end = destinationEnd(p + 2);
    }
    if (end < 0) {
      ++p;
      continue;
    }
    std::fill(out + p, out + end, QChar(u' '));
    p = end;
  }
  return mask;
}

namespace {
// White space as the tag and footnote patterns take it ("\s"), as the block rules take it.
using MarkdownBlockLines::isPatternSpace;
}  // namespace

FootnoteNumbers footnoteNumbers(const QStringList& lines) {
  FootnoteNumbers numbers;
  QStringList definitions;
  std::optional<MarkdownCodeFence> fence;
  for (const QString& line : lines) {
    if (fence) {
      if (fence->isClosed(line)) fence.reset();
      continue;
    }
    if (auto opened = MarkdownCodeFence::parse(line)) {
      fence = opened;
      continue;
    }
    if (!containsPair(line, u'[', u'^')) continue;  // neither a definition nor a reference
    if (holdsLoneSurrogate(line)) continue;  // not valid UTF-16: no footnotes are read from it
    const QString masked = maskProtectedSpans(line, true, true);
    const QChar* s = masked.constData();
    const qsizetype n = masked.size();
    // "[^label]" at `p`: where its label ends (at the "]"), or -1. A label has neither "]" nor white space.
    MarkdownBlockLines::NextStop labelStop(QStringView(masked), [](QStringView t, qsizetype i) {
      return t[i] == u']' || isPatternSpace(t[i]);
    });
    auto labelEnd = [&](qsizetype p) -> qsizetype {
      if (p + 2 >= n || s[p] != u'[' || s[p + 1] != u'^') return -1;
      const qsizetype q = labelStop.from(p + 2);
      return q > p + 2 && q < n && s[q] == u']' ? q : -1;
    };
    // A definition: "[^label]:" after at most three spaces.
    qsizetype lead = 0;
    while (lead < 3 && lead < n && s[lead] == u' ') ++lead;
    if (const qsizetype end = labelEnd(lead); end >= 0 && end + 1 < n && s[end + 1] == u':') {
      definitions.append(foldLabel(line.mid(lead + 2, end - lead - 2)));
      continue;
    }
    // References, left to right, each passed over whole.
    for (qsizetype p = masked.indexOf(QStringLiteral("[^")); p >= 0; p = masked.indexOf(QStringLiteral("[^"), p + 1)) {
      const qsizetype end = labelEnd(p);
      if (end < 0) continue;
      const QString label = foldLabel(line.mid(p + 2, end - p - 2));
      if (!numbers.contains(label)) numbers.insert(label, numbers.size() + 1);
      p = end;
    }
  }
  for (const QString& label : definitions)
    if (!numbers.contains(label)) numbers.insert(label, numbers.size() + 1);
  return numbers;
}

QList<TextRange> underlineTagRanges(const QString& text) {
  QList<TextRange> result;
  if (!containsPair(text, u'<', u'u', u'U')) return result;
  // Text that is not valid UTF-16 has no tags.
  if (holdsLoneSurrogate(text)) return result;
  const QString masked = maskProtectedSpans(text, true, false);
  const QChar* s = masked.constData();
  const qsizetype n = masked.size();
  QList<TextRange> stack;
  // Tags are "<u>" and "</u>", in either case, with white space allowed before the ">".
  for (qsizetype p = masked.indexOf(u'<'); p >= 0 && p < n; p = masked.indexOf(u'<', p + 1)) {
    qsizetype q = p + 1;
    const bool closing = q < n && s[q] == u'/';
    if (closing) ++q;
    if (q >= n || (s[q] != u'u' && s[q] != u'U')) continue;
    ++q;
    while (q < n && isPatternSpace(s[q])) ++q;
    if (q >= n || s[q] != u'>') continue;
    const TextRange range{p, q + 1 - p};
    if (closing) {
      if (!stack.isEmpty()) {
        result.append(stack.takeLast());
        result.append(range);
      }
    } else {
      stack.append(range);
    }
    p = q;
  }
  return result;
}

namespace {
// Where the formula "$...$" whose opening dollar sign is at `p` ends, or -1. The sign follows no other sign
// and comes before neither white space nor another sign. The formula closes at the first later sign on
// the line when the character before that is not white space and no sign follows it; failing that, at a
// pair "$$" there with no third sign after it, the first sign then ending the formula's body.
qsizetype dollarFormulaEnd(const QChar* s, qsizetype n, qsizetype p) {
  if (p > 0 && s[p - 1] == u'$') return -1;
  if (p + 1 >= n || s[p + 1] == u'$' || isPatternSpace(s[p + 1])) return -1;
  qsizetype q = p + 1;
  while (q < n && s[q] != u'$' && s[q] != u'\n') ++q;
  if (q >= n || s[q] != u'$') return -1;
  if (!isPatternSpace(s[q - 1]) && (q + 1 >= n || s[q + 1] != u'$')) return q + 1;
  if (q + 1 < n && s[q + 1] == u'$' && (q + 2 >= n || s[q + 2] != u'$')) return q + 2;
  return -1;
}

}  // namespace

QList<TokenSpan> findTokens(const QString& masked) {
  QList<TokenSpan> found;
  // Text that is not valid UTF-16 has no tokens.
  if (holdsLoneSurrogate(masked)) return found;
  const QChar* s = masked.constData();
  const qsizetype n = masked.size();
  // The closing scans ask finders that keep what they found, so that many openers without a closer cost
  // one pass over the text.
  // The formula "\(...\)" whose "\(" is at `p` ends at the first later "\)" on the same line, with at least
  // one character between; -1 when there is none.
  MarkdownBlockLines::NextStop parenClose(QStringView(masked), [](QStringView t, qsizetype i) {
    return t[i] == u'\n' || (t[i] == u'\\' && i + 1 < t.size() && t[i + 1] == u')');
  });
  auto parenFormulaEnd = [&](qsizetype p) -> qsizetype {
    if (p + 2 >= n || s[p + 2] == u'\n') return -1;
    const qsizetype c = parenClose.from(p + 3);
    return c < n && s[c] == u'\\' ? c + 2 : -1;
  };
  // The label of the footnote reference "[^label]" at `p` ends at its "]"; -1 when there is none. A label
  // has neither "]" nor white space.
  MarkdownBlockLines::NextStop labelStop(QStringView(masked), [](QStringView t, qsizetype i) {
    return t[i] == u']' || isPatternSpace(t[i]);
  });
  auto referenceLabelEnd = [&](qsizetype p) -> qsizetype {
    const qsizetype q = labelStop.from(p + 2);
    return q > p + 2 && q < n && s[q] == u']' ? q : -1;
  };
  // Every token begins with one of these.
  static constexpr char16_t kTokenStarts[] = {u'$', u'\\', u'['};
  for (qsizetype p = 0; (p = findAnyOf(reinterpret_cast<const char16_t*>(s), n, p, kTokenStarts)) < n;) {
    const QChar c = s[p];
    if (c == u'$') {
      if (const qsizetype end = dollarFormulaEnd(s, n, p); end >= 0) {
        found.append(TokenSpan{p, end - p, -1, 0});
        p = end;
        continue;
      }
    } else if (c == u'\\' && p + 1 < n && s[p + 1] == u'(') {
      if (const qsizetype end = parenFormulaEnd(p); end >= 0) {
        found.append(TokenSpan{p, end - p, -1, 0});
        p = end;
        continue;
      }
    } else if (c == u'[' && p + 1 < n && s[p + 1] == u'^') {
      if (const qsizetype end = referenceLabelEnd(p); end >= 0) {
        found.append(TokenSpan{p, end + 1 - p, p + 2, end - p - 2});
        p = end + 1;
        continue;
      }
    }
    ++p;
  }
  return found;
}

QString maskInlineFormulas(const QString& text) {
  if (!text.contains(u'$') && !containsPair(text, u'\\', u'(')) return text;
  QString result = text;
  for (const TokenSpan& token : findTokens(maskProtectedSpans(text, false, false))) {
    if (token.labelStart >= 0) continue;  // a footnote reference
    std::fill(result.begin() + token.start, result.begin() + token.start + token.length, QChar(u' '));
  }
  return result;
}

namespace {
Token tokenOf(const QString& text, const TokenSpan& span, const FootnoteNumbers& numbers) {
  Token t;
  t.original = text.mid(span.start, span.length);
  if (span.labelStart < 0) {
    if (t.original.startsWith(QStringLiteral("\\(")))
      t.body = t.original.mid(2, t.original.size() - 4);
    else
      t.body = t.original.mid(1, t.original.size() - 2);
    t.kind = MarkdownExtensionKind::mathInline;
  } else {
    t.body = foldLabel(text.mid(span.labelStart, span.labelLength));
    const auto found = numbers.constFind(t.body);
    if (found != numbers.constEnd()) t.number = *found;
  }
  return t;
}
}  // namespace

Encoded encode(const QString& text, const FootnoteNumbers& numbers) {
  Encoded result{text, {}, {}, {}};
  // Every token needs a dollar sign, "\\(" or "[^"; most text has none.
  const bool mayHoldTokens =
      text.contains(u'$') || containsPair(text, u'\\', u'(') || containsPair(text, u'[', u'^');
  if (!mayHoldTokens) {
    if (!containsPair(text, u'<', u'u', u'U')) return result;
  }
  // Only link destinations are protected here (not whole links): the inline parser keeps link labels
  // inside the block's own parse, so formulas and footnotes in a label are encoded with the rest.
  if (mayHoldTokens) {
    const QList<TokenSpan> spans = findTokens(maskProtectedSpans(text, false, false));
    if (!spans.isEmpty()) {
      QString encoded;
      encoded.reserve(text.size() + spans.size() * 34);
      qsizetype last = 0;
      for (const TokenSpan& span : spans) {
        encoded.append(QStringView(text).mid(last, span.start - last));
        const QString placeholder = freshlyWrapped(0xE100, 0xE101);
        result.tokens.insert(placeholder, tokenOf(text, span, numbers));
        encoded.append(placeholder);
        last = span.start + span.length;
      }
      encoded.append(QStringView(text).mid(last));
      result.text = encoded;
    }
  }
  const QList<TextRange> tags = underlineTagRanges(result.text);
  if (tags.isEmpty()) return result;
  // The tags come in pairs, opening first; the text is rebuilt with markers in their place, left to right.
  QList<std::pair<TextRange, bool>> ordered;
  for (qsizetype i = 0; i < tags.size(); ++i) ordered.append({tags[i], i % 2 == 0});
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first.location < b.first.location; });
  const QString source = result.text;
  QString marked;
  marked.reserve(source.size() + ordered.size() * 34);
  qsizetype last = 0;
  for (const auto& [range, opening] : ordered) {
    marked.append(QStringView(source).mid(last, range.location - last));
    const QString marker = freshlyWrapped(0xE102, 0xE103);
    result.markers.insert(marker, opening);
    result.markerOriginals.insert(marker, source.mid(range.location, range.length));
    marked.append(marker);
    last = range.end();
  }
  marked.append(QStringView(source).mid(last));
  result.text = marked;
  return result;
}

QString restoreSource(const QString& text, const Encoded& encoded) {
  if (!text.contains(QChar(0xE100)) && !text.contains(QChar(0xE102))) return text;
  static const QRegularExpression any(QStringLiteral("[\uE100\uE102][A-Fa-f0-9]+[\uE101\uE103]"));
  QString result;
  qsizetype last = 0;
  auto it = any.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    result += text.mid(last, m.capturedStart() - last);
    const QString key = m.captured(0);
    if (encoded.tokens.contains(key))
      result += encoded.tokens.value(key).original;
    else if (encoded.markerOriginals.contains(key))
      result += encoded.markerOriginals.value(key);
    else
      result += key;
    last = m.capturedEnd();
  }
  return result + text.mid(last);
}

namespace {
bool isHexDigit(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'F') || (u >= u'a' && u <= u'f');
}

// Where the placeholder or marker that starts at `p` (its opening character, hex digits, its closing
// character) ends, or -1.
qsizetype wrappedHexEnd(const QChar* s, qsizetype n, qsizetype p, char16_t close) {
  qsizetype q = p + 1;
  while (q < n && isHexDigit(s[q])) ++q;
  return q > p + 1 && q < n && s[q] == close ? q + 1 : -1;
}

// A placeholder or marker found in the parsed text. A placeholder of a token is replaced by the token; a
// marker is dropped, and one of a matched pair of underline markers opens (+1) or closes (-1) the
// underline.
struct Found {
  qsizetype start;
  qsizetype end;
  const Token* token = nullptr;
  QString key;  // a token's placeholder
  int underline = 0;
};

// The placeholders of known tokens and every marker of `text`, in order. Markers pair up as tags do: a
// closing one with the last opening one still open.
std::vector<Found> findEncoded(const QString& text, const TokenTable& tokens, const MarkerTable& markers) {
  std::vector<Found> found;
  const QChar* s = text.constData();
  const qsizetype n = text.size();
  std::vector<size_t> open;
  static constexpr char16_t kEncodedStarts[] = {0xE100, 0xE102};
  for (qsizetype p = 0; (p = findAnyOf(reinterpret_cast<const char16_t*>(s), n, p, kEncodedStarts)) < n; ++p) {
    const char16_t c = s[p].unicode();
    if (c == 0xE100 && !tokens.isEmpty()) {
      const qsizetype end = wrappedHexEnd(s, n, p, 0xE101);
      if (end < 0) continue;
      const auto token = tokens.constFind(QStringView(s + p, end - p));
      if (token != tokens.constEnd()) found.push_back(Found{p, end, &*token, token.key(), 0});
      p = end - 1;
    } else if (c == 0xE102 && !markers.isEmpty()) {
      const qsizetype end = wrappedHexEnd(s, n, p, 0xE103);
      if (end < 0) continue;
      found.push_back(Found{p, end, nullptr, QString(), 0});
      const auto marker = markers.constFind(QStringView(s + p, end - p));
      if (marker != markers.constEnd()) {
        if (*marker) {
          open.push_back(found.size() - 1);
        } else if (!open.empty()) {
          found[open.back()].underline = 1;
          found.back().underline = -1;
          open.pop_back();
        }
      }
      p = end - 1;
    }
  }
  return found;
}

// The set of a token's run: the attributes of the text it stood in, and what the token is.
Attributes tokenAttributes(Attributes attributes, const Token& token, const QString& key) {
  attributes.insert(K::inlineSource(), token.original);
  attributes.insert(K::inlineTokenID(), key);
  if (!token.kind) {
    attributes.insert(K::footnoteReference(), token.body);
    attributes.insert(DisplayKey::link, QStringLiteral("#footnote:") + token.body);
    attributes.insert(DisplayKey::baselineOffset, 5.0);
    const QFont small = MarkdownTheme::withDesignSize(QFontDatabase::systemFont(QFontDatabase::GeneralFont), 11);
    attributes.insert(DisplayKey::font, small);
  } else {
    auto attachment = std::make_shared<MarkdownExtensionAttachment>(*token.kind, token.body,
                                                                    MarkdownExtensionFootprintCache::shared());
    attributes.insert(DisplayKey::attachment, QVariant::fromValue(MarkdownAttachmentRef{attachment}));
    attributes.insert(K::extensionKind(), rawValue(*token.kind));
    attributes.insert(K::extensionSource(), token.body);
  }
  return attributes;
}
}  // namespace

AttributedText decoded(const TokenTable& tokens, const MarkerTable& markers, const std::vector<ParsedPiece>& pieces,
                       Attributes (*finish)(const Attributes&)) {
  Attributes underline;  // set where markers are put back
  int underlined = 0;
  auto finished = [&](const Attributes& attributes) {
    if (underlined == 0) return finish(attributes);
    return finish(transformedAttributes(AttributeOperation::add, attributes, underline,
                                        [&](const Attributes& input) { return input.merged(underline); }));
  };
  // The pieces' sets recur (a paragraph has a few kinds of marked text): each is finished once per call,
  // looked up by the identity of the set, which the pieces keep alive meanwhile.
  struct FinishedSet {
    const void* identity = nullptr;
    bool underlined = false;
    Attributes set;
  };
  // The first few sets are remembered, in place: a paragraph seldom has more.
  std::array<FinishedSet, 8> finishedSets;
  size_t remembered = 0;
  Attributes unremembered;
  auto finishedPiece = [&](const Attributes& attributes) -> const Attributes& {
    for (size_t i = 0; i < remembered; ++i)
      if (finishedSets[i].identity == attributes.identity() && finishedSets[i].underlined == (underlined > 0))
        return finishedSets[i].set;
    if (remembered == finishedSets.size()) return unremembered = finished(attributes);
    finishedSets[remembered] = FinishedSet{attributes.identity(), underlined > 0, finished(attributes)};
    return finishedSets[remembered++].set;
  };
  AttributedText out;
  auto copyAll = [&] {
    for (const ParsedPiece& piece : pieces) out.append(piece.text, finishedPiece(piece.attributes));
    return out;
  };
  if (tokens.isEmpty() && markers.isEmpty()) return copyAll();
  // Placeholders and markers are found in the pieces' text as a whole.
  QString text;
  qsizetype total = 0;
  for (const ParsedPiece& piece : pieces) total += piece.text.size();
  text.reserve(total);
  std::vector<qsizetype> starts;
  starts.reserve(pieces.size() + 1);
  for (const ParsedPiece& piece : pieces) {
    starts.push_back(text.size());
    text.append(piece.text);
  }
  starts.push_back(text.size());
  // Text that is not valid UTF-16 keeps its placeholders and markers.
  if (holdsLoneSurrogate(text)) return copyAll();
  const std::vector<Found> found = findEncoded(text, tokens, markers);
  if (found.empty()) return copyAll();
  underline.insert(K::inlineMarkKey(MarkdownInlineMark::underline), true);
  size_t at = 0;
  // Copies [from, to) piece by piece.
  auto copy = [&](qsizetype from, qsizetype to) {
    while (from < to) {
      while (starts[at + 1] <= from) ++at;
      const qsizetype end = std::min(to, starts[at + 1]);
      const QString& whole = pieces[at].text;
      out.append(from == starts[at] && end == starts[at + 1] ? whole : whole.mid(from - starts[at], end - from),
                 finishedPiece(pieces[at].attributes));
      from = end;
    }
  };
  qsizetype position = 0;
  for (const Found& f : found) {
    copy(position, f.start);
    position = f.end;
    if (f.token) {
      while (starts[at + 1] <= f.start) ++at;
      const Attributes attributes = tokenAttributes(pieces[at].attributes, *f.token, f.key);
      const QString shown = f.token->kind ? QString(QChar(0xFFFC))
                                          : u'[' + QString::number(f.token->number.value_or(0)) + u']';
      out.append(shown, finished(attributes));
    }
    underlined += f.underline;
  }
  copy(position, text.size());
  return out;
}

}  // namespace MarkdownInlineSyntax
}  // namespace tessaril::markdown
