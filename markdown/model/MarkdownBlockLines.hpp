#pragma once

// Readers of the block-level line forms (headings, list items, quotes, footnote definitions, ...). Each one
// reads a line exactly as the regular expression written beside it would, with Unicode properties on:
// "\s" is Unicode white space, "\d" a Unicode decimal digit, and text that is not valid UTF-16 (a
// surrogate without its partner) matches nothing. They spare the parser a pattern match, with its
// allocations, on nearly every line.

#include <QChar>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace tessaril::markdown::MarkdownBlockLines {

// The first position at or after a given one where `stop(text, position)` holds, or the text's size, for
// positions asked in increasing order: what one scan found is reused by the next, so that asking at every
// position costs one pass over the text (a position asked before the last one asked is scanned anew).
template <typename Stop>
class NextStop {
 public:
  NextStop(QStringView text, Stop stop) : text_(text), stop_(stop) {}
  qsizetype from(qsizetype position) {
    if (position >= asked_ && position <= found_ && asked_ >= 0) {
      asked_ = position;
      return found_;
    }
    asked_ = position;
    found_ = position;
    while (found_ < text_.size() && !stop_(text_, found_)) ++found_;
    return found_;
  }

 private:
  QStringView text_;
  Stop stop_;
  qsizetype asked_ = -1;
  qsizetype found_ = -1;
};

template <typename Stop>
NextStop(QStringView, Stop) -> NextStop<Stop>;

// The runs of backticks of a text (each whole: no backtick just before or after it), listed by width on
// first use, so that code spans are closed without a scan per opening run.
class BacktickRuns {
 public:
  explicit BacktickRuns(QStringView text) : text_(text) {}
  // Where the first whole run of `width` backticks that starts at or after `from` starts, or -1.
  qsizetype next(qsizetype from, qsizetype width) {
    if (!listed_) {
      listed_ = true;
      const qsizetype n = text_.size();
      for (qsizetype i = 0; i < n;) {
        if (text_[i] != u'`') {
          ++i;
          continue;
        }
        qsizetype length = 0;
        while (i + length < n && text_[i + length] == u'`') ++length;
        runs_.push_back({length, i});
        i += length;
      }
      std::stable_sort(runs_.begin(), runs_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    const auto at = std::lower_bound(runs_.begin(), runs_.end(), std::pair<qsizetype, qsizetype>{width, from});
    return at != runs_.end() && at->first == width ? at->second : -1;
  }

 private:
  QStringView text_;
  bool listed_ = false;
  std::vector<std::pair<qsizetype, qsizetype>> runs_;  // (width, start), by width, then start
};

// Whether `text` holds a surrogate without its partner: a pattern refuses such text whole.
inline bool holdsLoneSurrogate(QStringView text) {
  const qsizetype n = text.size();
  qsizetype i = 0;
  // Four characters at a time up to the first surrogate.
  for (quint64 word; i + 4 <= n; i += 4) {
    std::memcpy(&word, text.data() + i, sizeof word);
    const quint64 t = (word & 0xF800F800F800F800ULL) ^ 0xD800D800D800D800ULL;  // a zero lane: a surrogate
    if (((t - 0x0001000100010001ULL) & ~t & 0x8000800080008000ULL) != 0) break;
  }
  for (; i < n; ++i) {
    const char16_t u = text[i].unicode();
    if ((u & 0xF800) != 0xD800) continue;
    if (QChar::isHighSurrogate(u) && i + 1 < n && text[i + 1].isLowSurrogate()) {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

// "\s": tab, line feed, vertical tab, form feed, carriage return, the Unicode separators, and the next-line
// and Mongolian vowel separator characters.
inline bool isPatternSpace(QChar c) {
  const char16_t u = c.unicode();
  if (u >= 9 && u <= 13) return true;
  if (u < 0x80) return u == u' ';
  if (u == 0x85 || u == 0x180E) return true;
  const QChar::Category category = c.category();
  return category == QChar::Separator_Space || category == QChar::Separator_Line ||
         category == QChar::Separator_Paragraph;
}

// "[ \t]".
inline bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

inline bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
inline bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// A part of a line.
struct Span {
  qsizetype start = 0;
  qsizetype length = 0;
  qsizetype end() const { return start + length; }
  QString of(const QString& line) const { return line.mid(start, length); }
  QStringView in(QStringView line) const { return line.mid(start, length); }
};

namespace detail {
// "^ {0,3}": where the line goes on after at most three spaces.
inline qsizetype afterIndent(QStringView line) {
  qsizetype i = 0;
  while (i < 3 && i < line.size() && line[i] == u' ') ++i;
  return i;
}
inline qsizetype skip(QStringView line, qsizetype i, bool (*take)(QChar)) {
  while (i < line.size() && take(line[i])) ++i;
  return i;
}
// "\d" from `i`: the length in code units of the Unicode decimal digit there, or 0.
inline qsizetype unicodeDigitAt(QStringView line, qsizetype i) {
  const QChar c = line[i];
  if (c.isHighSurrogate() && i + 1 < line.size() && line[i + 1].isLowSurrogate())
    return QChar::category(QChar::surrogateToUcs4(c, line[i + 1])) == QChar::Number_DecimalDigit ? 2 : 0;
  return c.category() == QChar::Number_DecimalDigit ? 1 : 0;
}
// "\s+(.+)$" from `i`: where the item text starts, or -1. The white space gives back its last character
// when nothing else follows it.
inline qsizetype itemTextStart(QStringView line, qsizetype i) {
  if (i >= line.size() || !isPatternSpace(line[i])) return -1;
  const qsizetype after = skip(line, i, isPatternSpace);
  if (after < line.size()) return after;
  return after - i >= 2 ? after - 1 : -1;
}
// Whether `c` can follow a tag name: "\s", ">" or "/>".
inline bool tagNameEnds(QStringView text, qsizetype i) {
  if (i >= text.size()) return false;
  const QChar c = text[i];
  return c == u'>' || isPatternSpace(c) || (c == u'/' && i + 1 < text.size() && text[i + 1] == u'>');
}
// "/?[A-Za-z][A-Za-z0-9-]*(?:\s|>|/>)" at `i`.
inline bool tagAt(QStringView text, qsizetype i) {
  if (i < text.size() && text[i] == u'/') ++i;
  if (i >= text.size() || !isAsciiLetter(text[i])) return false;
  ++i;
  while (i < text.size() && (isAsciiLetter(text[i]) || isAsciiDigit(text[i]) || text[i] == u'-')) ++i;
  return tagNameEnds(text, i);
}
}  // namespace detail

// ^ {0,3}(=+|-+)[ \t]*$ : the underline's character.
inline std::optional<QChar> setextUnderline(QStringView line) {
  qsizetype i = detail::afterIndent(line);
  if (i >= line.size() || (line[i] != u'=' && line[i] != u'-')) return std::nullopt;
  const QChar c = line[i];
  while (i < line.size() && line[i] == c) ++i;
  if (detail::skip(line, i, isBlank) != line.size()) return std::nullopt;
  return c;
}

// ^ {0,3}(?:(?:-[ \t]*){3,}|(?:\*[ \t]*){3,}|(?:_[ \t]*){3,})$
inline bool isThematicBreak(QStringView line) {
  const qsizetype start = detail::afterIndent(line);
  if (start >= line.size()) return false;
  const QChar c = line[start];
  if (c != u'-' && c != u'*' && c != u'_') return false;
  int count = 0;
  for (qsizetype i = start; i < line.size(); ++i) {
    if (line[i] == c)
      ++count;
    else if (!isBlank(line[i]))
      return false;
  }
  return count >= 3;
}

// ^ {0,3}(?:>|#{1,6}(?:\s|$)|[-*+]\s|[0-9]+[.)]\s) : a line that opens a block of its own.
inline bool opensBlock(QStringView line) {
  qsizetype i = detail::afterIndent(line);
  if (i >= line.size()) return false;
  const QChar c = line[i];
  bool matched = false;
  if (c == u'>') {
    matched = true;
  } else if (c == u'#') {
    const qsizetype end = detail::skip(line, i, [](QChar x) { return x == u'#'; });
    matched = end - i <= 6 && (end == line.size() || isPatternSpace(line[end]));
  } else if (c == u'-' || c == u'*' || c == u'+') {
    matched = i + 1 < line.size() && isPatternSpace(line[i + 1]);
  } else if (isAsciiDigit(c)) {
    const qsizetype end = detail::skip(line, i, isAsciiDigit);
    matched = end + 1 < line.size() && (line[end] == u'.' || line[end] == u')') && isPatternSpace(line[end + 1]);
  }
  return matched && !holdsLoneSurrogate(line);
}

// ^ {0,3}(#{1,6})(?:[ \t]+(.*)|$) : the level and the text (none when the marks end the line).
struct AtxHeading {
  int level = 0;
  std::optional<Span> text;
};
inline std::optional<AtxHeading> atxHeading(QStringView line) {
  const qsizetype start = detail::afterIndent(line);
  const qsizetype end = detail::skip(line, start, [](QChar x) { return x == u'#'; });
  if (end == start || end - start > 6) return std::nullopt;
  AtxHeading heading{static_cast<int>(end - start), std::nullopt};
  if (end < line.size()) {
    if (!isBlank(line[end])) return std::nullopt;
    const qsizetype text = detail::skip(line, end, isBlank);
    heading.text = Span{text, line.size() - text};
  }
  if (holdsLoneSurrogate(line)) return std::nullopt;
  return heading;
}

// [ \t]+#+[ \t]*$ : where a heading's closing marks start, or -1.
inline qsizetype closingMarksStart(QStringView text) {
  qsizetype i = text.size();
  while (i > 0 && isBlank(text[i - 1])) --i;
  const qsizetype marksEnd = i;
  while (i > 0 && text[i - 1] == u'#') --i;
  if (i == marksEnd || i == 0 || !isBlank(text[i - 1])) return -1;
  while (i > 0 && isBlank(text[i - 1])) --i;
  if (holdsLoneSurrogate(text)) return -1;
  return i;
}

// ^(\s*)[-*+]\s+\[([ xX])\](?:[ \t]+(.*))?$ : the indent, the box's mark and the text (none when the box
// ends the line).
struct TaskItem {
  Span indent;
  QChar mark;
  std::optional<Span> text;
};
inline std::optional<TaskItem> taskItem(QStringView line) {
  const qsizetype marker = detail::skip(line, 0, isPatternSpace);
  if (marker >= line.size() || (line[marker] != u'-' && line[marker] != u'*' && line[marker] != u'+')) return std::nullopt;
  const qsizetype box = detail::skip(line, marker + 1, isPatternSpace);
  if (box == marker + 1 || box + 3 > line.size() || line[box] != u'[' || line[box + 2] != u']') return std::nullopt;
  const QChar mark = line[box + 1];
  if (mark != u' ' && mark != u'x' && mark != u'X') return std::nullopt;
  TaskItem item{Span{0, marker}, mark, std::nullopt};
  const qsizetype after = box + 3;
  if (after < line.size()) {
    if (!isBlank(line[after])) return std::nullopt;
    const qsizetype text = detail::skip(line, after, isBlank);
    item.text = Span{text, line.size() - text};
  }
  if (holdsLoneSurrogate(line)) return std::nullopt;
  return item;
}

// ^([ \t]*)[-*+]\s+(.+)$ and ^([ \t]*)(\d+)[.)]\s+(.+)$ : the indent, the number of an ordered item and
// the text.
struct ListItem {
  Span indent;
  Span number;
  Span text;
};
inline std::optional<ListItem> bulletItem(QStringView line) {
  const qsizetype marker = detail::skip(line, 0, isBlank);
  if (marker >= line.size() || (line[marker] != u'-' && line[marker] != u'*' && line[marker] != u'+')) return std::nullopt;
  const qsizetype text = detail::itemTextStart(line, marker + 1);
  if (text < 0 || holdsLoneSurrogate(line)) return std::nullopt;
  return ListItem{Span{0, marker}, Span{}, Span{text, line.size() - text}};
}
inline std::optional<ListItem> orderedItem(QStringView line) {
  const qsizetype number = detail::skip(line, 0, isBlank);
  qsizetype i = number;
  while (i < line.size())
    if (const qsizetype width = detail::unicodeDigitAt(line, i); width > 0)
      i += width;
    else
      break;
  if (i == number || i >= line.size() || (line[i] != u'.' && line[i] != u')')) return std::nullopt;
  const qsizetype text = detail::itemTextStart(line, i + 1);
  if (text < 0 || holdsLoneSurrogate(line)) return std::nullopt;
  return ListItem{Span{0, number}, Span{number, i - number}, Span{text, line.size() - text}};
}

// ^\s*[-*+]\s and ^\s*\d+[.)]\s (or [0-9] for `asciiDigits`): a line that starts a list item.
inline bool startsBulletItem(QStringView line) {
  const qsizetype i = detail::skip(line, 0, isPatternSpace);
  return i + 1 < line.size() && (line[i] == u'-' || line[i] == u'*' || line[i] == u'+') &&
         isPatternSpace(line[i + 1]) && !holdsLoneSurrogate(line);
}
inline bool startsOrderedItem(QStringView line, bool asciiDigits) {
  const qsizetype start = detail::skip(line, 0, isPatternSpace);
  qsizetype i = start;
  while (i < line.size()) {
    const qsizetype width = asciiDigits ? (isAsciiDigit(line[i]) ? 1 : 0) : detail::unicodeDigitAt(line, i);
    if (width == 0) break;
    i += width;
  }
  return i > start && i + 1 < line.size() && (line[i] == u'.' || line[i] == u')') && isPatternSpace(line[i + 1]) &&
         !holdsLoneSurrogate(line);
}

// ^ {0,3}((?:>[ \t]?)+)(.*)$ : how many ">" open the line, and the text after them.
struct QuoteLine {
  int depth = 0;
  Span text;
};
inline std::optional<QuoteLine> quoteLine(QStringView line) {
  qsizetype i = detail::afterIndent(line);
  int depth = 0;
  while (i < line.size() && line[i] == u'>') {
    ++depth;
    ++i;
    if (i < line.size() && isBlank(line[i])) ++i;
  }
  if (depth == 0 || holdsLoneSurrogate(line)) return std::nullopt;
  return QuoteLine{depth, Span{i, line.size() - i}};
}

// ^ {0,3}>[ \t]?(.*)$ : the text of a line that goes on a quote.
inline std::optional<Span> quoteContinuation(QStringView line) {
  qsizetype i = detail::afterIndent(line);
  if (i >= line.size() || line[i] != u'>') return std::nullopt;
  ++i;
  if (i < line.size() && isBlank(line[i])) ++i;
  if (holdsLoneSurrogate(line)) return std::nullopt;
  return Span{i, line.size() - i};
}

// ^ {0,3}>[ \t]*\[!([A-Za-z]+)\]([+-]?)(.*)$ : the callout's type and what follows its fold mark.
struct CalloutLine {
  Span type;
  Span title;
};
inline std::optional<CalloutLine> calloutLine(QStringView line) {
  qsizetype i = detail::afterIndent(line);
  if (i >= line.size() || line[i] != u'>') return std::nullopt;
  i = detail::skip(line, i + 1, isBlank);
  if (i + 1 >= line.size() || line[i] != u'[' || line[i + 1] != u'!') return std::nullopt;
  const qsizetype type = i + 2;
  i = detail::skip(line, type, isAsciiLetter);
  if (i == type || i >= line.size() || line[i] != u']') return std::nullopt;
  const Span typeSpan{type, i - type};
  ++i;
  if (i < line.size() && (line[i] == u'+' || line[i] == u'-')) ++i;
  if (holdsLoneSurrogate(line)) return std::nullopt;
  return CalloutLine{typeSpan, Span{i, line.size() - i}};
}

// ^ {0,3}\[\^([^]\s]+)\]:[ \t]*(.*)$ : the label and the first line of a footnote definition.
struct FootnoteDefinition {
  Span label;
  Span text;
};
inline std::optional<FootnoteDefinition> footnoteDefinition(QStringView line) {
  qsizetype i = detail::afterIndent(line);
  if (i + 1 >= line.size() || line[i] != u'[' || line[i + 1] != u'^') return std::nullopt;
  const qsizetype label = i + 2;
  i = label;
  while (i < line.size() && line[i] != u']' && !isPatternSpace(line[i])) ++i;
  if (i == label || i + 1 >= line.size() || line[i] != u']' || line[i + 1] != u':') return std::nullopt;
  const Span labelSpan{label, i - label};
  i = detail::skip(line, i + 2, isBlank);
  if (holdsLoneSurrogate(line)) return std::nullopt;
  return FootnoteDefinition{labelSpan, Span{i, line.size() - i}};
}

// ^ {0,3}\[(?!\^)[^]]+\]: : a link reference definition.
inline bool isReferenceDefinition(QStringView line) {
  const qsizetype open = detail::afterIndent(line);
  if (open + 1 >= line.size() || line[open] != u'[' || line[open + 1] == u'^') return false;
  const qsizetype close = line.indexOf(u']', open + 1);
  return close > open + 1 && close + 1 < line.size() && line[close + 1] == u':' && !holdsLoneSurrogate(line);
}

// ^\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?$ : a table's delimiter row, such as "| --- | :---: |". Cells
// hold no "|", so a pipe at either end can only be the optional outer one.
inline bool isTableDelimiterRow(QStringView row) {
  QStringView cells = row;
  if (cells.startsWith(u'|')) cells = cells.mid(1);
  if (cells.endsWith(u'|')) cells.chop(1);
  qsizetype i = 0;
  while (true) {
    i = detail::skip(cells, i, isPatternSpace);
    if (i < cells.size() && cells[i] == u':') ++i;
    const qsizetype dashes = i;
    while (i < cells.size() && cells[i] == u'-') ++i;
    if (i == dashes) return false;
    if (i < cells.size() && cells[i] == u':') ++i;
    i = detail::skip(cells, i, isPatternSpace);
    if (i == cells.size()) break;
    if (cells[i] != u'|') return false;
    ++i;
  }
  return !holdsLoneSurrogate(row);
}

// ^:?-+:?$ : one cell of a delimiter row, trimmed.
inline bool isTableDelimiterCell(QStringView cell) {
  const qsizetype start = cell.startsWith(u':') ? 1 : 0;
  const qsizetype end = cell.size() > start && cell.endsWith(u':') ? cell.size() - 1 : cell.size();
  if (end == start) return false;
  for (qsizetype i = start; i < end; ++i)
    if (cell[i] != u'-') return false;
  return true;
}

// <(?:/?[A-Za-z][A-Za-z0-9-]*(?:\s|>|/>)|!--) anywhere in the text: an inline HTML tag or comment.
inline bool containsInlineTag(QStringView text) {
  for (qsizetype p = text.indexOf(u'<'); p >= 0; p = text.indexOf(u'<', p + 1)) {
    if (detail::tagAt(text, p + 1) || text.mid(p + 1).startsWith(u"!--")) return !holdsLoneSurrogate(text);
  }
  return false;
}

// ^<(?:/?[A-Za-z][A-Za-z0-9-]*(?:\s|>|/>)|!--|\?|!DOCTYPE) : a line that opens an HTML block.
inline bool opensHtmlBlock(QStringView text) {
  if (text.isEmpty() || text[0] != u'<') return false;
  const QStringView rest = text.mid(1);
  const bool matched = detail::tagAt(text, 1) || rest.startsWith(u"!--") || rest.startsWith(u'?') ||
                       rest.startsWith(u"!DOCTYPE");
  return matched && !holdsLoneSurrogate(text);
}

// Blanks what (?<!`)(`+)(?!`)(.*?)(?<!`)\1(?!`)|\\[^()] matches along the text, left to right: code spans
// (a whole run of backticks up to the next run of the same width) and escapes. Text that is not valid
// UTF-16 is left as it is.
inline QString blankCodeAndEscapes(const QString& text) {
  if ((!text.contains(u'`') && !text.contains(u'\\')) || holdsLoneSurrogate(text)) return text;
  QString mask = text;
  const qsizetype n = text.size();
  BacktickRuns runs(text);
  NextStop lineFeed(text, [](QStringView t, qsizetype i) { return t[i] == u'\n'; });
  qsizetype p = 0;
  while (p < n) {
    const QChar c = text[p];
    qsizetype end = -1;
    if (c == u'`' && (p == 0 || text[p - 1] != u'`')) {
      qsizetype open = p;
      while (open < n && text[open] == u'`') ++open;
      const qsizetype width = open - p;
      // The next run of the same width on the same line closes the span.
      const qsizetype close = runs.next(open, width);
      if (close >= 0 && close < lineFeed.from(open)) end = close + width;
    } else if (c == u'\\' && p + 1 < n && text[p + 1] != u'(' && text[p + 1] != u')') {
      end = p + (text[p + 1].isHighSurrogate() ? 3 : 2);
    }
    if (end < 0) {
      ++p;
      continue;
    }
    for (qsizetype k = p; k < end; ++k) mask[k] = u' ';
    p = end;
  }
  return mask;
}

}  // namespace tessaril::markdown::MarkdownBlockLines
