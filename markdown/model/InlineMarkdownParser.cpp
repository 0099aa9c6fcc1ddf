#include "markdown/model/InlineMarkdownParser_impl.hpp"

#include <QRegularExpression>

#include <array>
#include <list>
#include <map>
#include <vector>
#include <utility>

namespace tessaril::markdown::detail {
namespace {

enum class NodeType { text, code, emphasis, strong, strike, link, image };

struct Node;

// The children of a node. Emphasis, images and links nest as deep as the text makes them: they are freed
// level by level, not by a recursion as deep as the nesting.
struct Children : std::list<Node> {
  Children() = default;
  Children(Children&&) = default;
  Children& operator=(Children&&) = default;
  ~Children();
};

struct Node {
  NodeType type = NodeType::text;
  QString text;         // text, code
  QString destination;  // link, image
  Children children;
};
using NodeList = std::list<Node>;

Children::~Children() {
  NodeList pending;
  pending.splice(pending.end(), *this);
  while (!pending.empty()) {
    pending.splice(pending.end(), pending.front().children);
    pending.pop_front();
  }
}
using NodeIt = NodeList::iterator;

struct Delimiter {
  NodeIt node;
  QChar character;
  int count = 0;
  int originalCount = 0;
  bool canOpen = false;
  bool canClose = false;
  qint64 serial = 0;
};

struct Bracket {
  NodeIt node;
  bool image = false;
  bool active = true;
  qsizetype textStart = 0;  // index in the source just after "[" (or "![")
  qint64 delimiterSerial = 0;  // serial of the first delimiter pushed after this bracket
};

bool isAsciiPunctuation(QChar c) {
  const ushort u = c.unicode();
  return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}
bool isUnicodeWhitespace(QChar c) { return c.isSpace(); }
bool isUnicodePunctuation(QChar c) { return isAsciiPunctuation(c) || c.isPunct() || c.isSymbol(); }

const QHash<QString, QString>& namedEntities() {
  static const QHash<QString, QString> entities = {
      {"amp", "&"},      {"lt", "<"},       {"gt", ">"},       {"quot", "\""},    {"apos", "'"},
      {"nbsp", "\u00A0"}, {"copy", "\u00A9"}, {"reg", "\u00AE"}, {"trade", "\u2122"}, {"hellip", "\u2026"},
      {"mdash", "\u2014"}, {"ndash", "\u2013"}, {"lsquo", "\u2018"}, {"rsquo", "\u2019"}, {"ldquo", "\u201C"},
      {"rdquo", "\u201D"}, {"middot", "\u00B7"}, {"times", "\u00D7"}, {"divide", "\u00F7"}, {"deg", "\u00B0"},
      {"plusmn", "\u00B1"}, {"para", "\u00B6"}, {"sect", "\u00A7"}, {"euro", "\u20AC"}, {"pound", "\u00A3"},
      {"yen", "\u00A5"}, {"cent", "\u00A2"}, {"larr", "\u2190"}, {"rarr", "\u2192"}, {"uarr", "\u2191"},
      {"darr", "\u2193"}, {"laquo", "\u00AB"}, {"raquo", "\u00BB"}, {"bull", "\u2022"}, {"shy", "\u00AD"}};
  return entities;
}

bool isAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isHexDigit(char16_t c) { return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// Decodes an entity at `i` ("&..."); returns the length consumed (0 when none). The forms are "&#x" and one
// to six hexadecimal digits, "&#" and one to seven decimal digits, or "&", a letter and one to thirty-one
// letters or digits, each closed by ";". It looks at 40 characters at most, so that a text of many "&"
// costs time in proportion to its length.
qsizetype readEntity(const QString& s, qsizetype i, QString& out) {
  const qsizetype n = s.size();
  const char16_t* d = reinterpret_cast<const char16_t*>(s.constData());
  if (i >= n || d[i] != u'&') return 0;
  // The longest run of characters passing `take` from `from`, at most `most` + 1 of them looked at.
  auto run = [&](qsizetype from, qsizetype most, auto take) {
    qsizetype j = from;
    while (j < n && j - from <= most && take(d[j])) ++j;
    return j - from;
  };
  qsizetype j = i + 1;
  if (j < n && d[j] == u'#') {
    ++j;
    const bool hex = j < n && (d[j] == u'x' || d[j] == u'X');
    if (hex) ++j;
    const qsizetype most = hex ? 6 : 7;
    const qsizetype digits = hex ? run(j, most, isHexDigit) : run(j, most, isAsciiDigit);
    if (digits == 0 || digits > most || j + digits >= n || d[j + digits] != u';') return 0;
    bool ok = false;
    uint code = QStringView(s).mid(j, digits).toUInt(&ok, hex ? 16 : 10);
    if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    const char32_t c = code;
    out = QString::fromUcs4(&c, 1);
    return j + digits + 1 - i;
  }
  if (j >= n || !isAsciiLetter(d[j])) return 0;
  const qsizetype rest = run(j + 1, 31, [](char16_t c) { return isAsciiLetter(c) || isAsciiDigit(c); });
  if (rest == 0 || rest > 31 || j + 1 + rest >= n || d[j + 1 + rest] != u';') return 0;
  const auto found = namedEntities().constFind(s.mid(j, rest + 1));
  if (found == namedEntities().constEnd()) return 0;
  out = *found;
  return j + 1 + rest + 1 - i;
}

// Backslash escapes and entities of a destination, title or label.
QString unescape(const QString& s) {
  if (!s.contains(u'\\') && !s.contains(u'&')) return s;  // nothing to decode, as in most destinations
  QString out;
  out.reserve(s.size());
  for (qsizetype i = 0; i < s.size();) {
    if (s[i] == u'\\' && i + 1 < s.size() && isAsciiPunctuation(s[i + 1])) {
      out += s[i + 1];
      i += 2;
    } else if (s[i] == u'&') {
      QString decoded;
      const qsizetype used = readEntity(s, i, decoded);
      if (used > 0) {
        out += decoded;
        i += used;
      } else {
        out += s[i++];
      }
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The text of a run of `count` delimiters `c`: the short ones share one text each.
QString delimiterRun(QChar c, qsizetype count) {
  static const std::array<QString, 9> shared{
      QStringLiteral("*"), QStringLiteral("**"), QStringLiteral("***"), QStringLiteral("_"), QStringLiteral("__"),
      QStringLiteral("___"), QStringLiteral("~"), QStringLiteral("~~"), QStringLiteral("~~~")};
  if (count > 3) return QString(count, c);
  const qsizetype kind = c == u'*' ? 0 : c == u'_' ? 1 : 2;
  return shared[kind * 3 + count - 1];
}

class Parser {
 public:
  Parser(const QString& text, const ReferenceDefinitions& definitions) : s_(text), definitions_(definitions) {}

  NodeList parse() {
    NodeList nodes;
    qsizetype i = 0;
    const qsizetype n = s_.size();
    QString pending;
    auto flush = [&] {
      if (!pending.isEmpty()) nodes.push_back(Node{NodeType::text, std::exchange(pending, QString()), {}, {}});
    };
    while (i < n) {
      const QChar c = s_[i];
      if (c == u'\\') {
        if (i + 1 < n && isAsciiPunctuation(s_[i + 1])) {
          pending += s_[i + 1];
          i += 2;
        } else {
          pending += c;
          ++i;
        }
      } else if (c == u'`') {
        qsizetype run = 0;
        while (i + run < n && s_[i + run] == u'`') ++run;
        const qsizetype close = findClosingBackticks(i + run, run);
        if (close < 0) {
          pending += s_.mid(i, run);
          i += run;
        } else {
          flush();
          QString content = s_.mid(i + run, close - i - run);
          content.replace(u'\n', u' ');
          bool allSpaces = true;
          for (QChar ch : content)
            if (ch != u' ') allSpaces = false;
          if (!allSpaces && content.size() >= 2 && content.front() == u' ' && content.back() == u' ')
            content = content.mid(1, content.size() - 2);
          nodes.push_back(Node{NodeType::code, content, {}, {}});
          i = close + run;
        }
      } else if (c == u'*' || c == u'_' || c == u'~') {
        qsizetype run = 0;
        while (i + run < n && s_[i + run] == c) ++run;
        if (c == u'~' && run > 2) {
          pending += s_.mid(i, run);
          i += run;
          continue;
        }
        flush();
        const QChar before = i > 0 ? s_[i - 1] : QChar(u' ');
        const QChar after = i + run < n ? s_[i + run] : QChar(u' ');
        const bool beforeSpace = i == 0 || isUnicodeWhitespace(before);
        const bool afterSpace = i + run >= n || isUnicodeWhitespace(after);
        const bool beforePunct = !beforeSpace && isUnicodePunctuation(before);
        const bool afterPunct = !afterSpace && isUnicodePunctuation(after);
        const bool leftFlanking = !afterSpace && (!afterPunct || beforeSpace || beforePunct);
        const bool rightFlanking = !beforeSpace && (!beforePunct || afterSpace || afterPunct);
        bool canOpen = leftFlanking, canClose = rightFlanking;
        if (c == u'_') {
          canOpen = leftFlanking && (!rightFlanking || beforePunct);
          canClose = rightFlanking && (!leftFlanking || afterPunct);
        }
        nodes.push_back(Node{NodeType::text, delimiterRun(c, run), {}, {}});
        if (canOpen || canClose)
          delimiters_.push_back(Delimiter{std::prev(nodes.end()), c, static_cast<int>(run), static_cast<int>(run),
                                          canOpen, canClose, nextSerial_++});
        i += run;
      } else if (c == u'[' || (c == u'!' && i + 1 < n && s_[i + 1] == u'[')) {
        flush();
        const bool image = c == u'!';
        const qsizetype length = image ? 2 : 1;
        static const QString kOpeners[] = {QStringLiteral("["), QStringLiteral("![")};
        nodes.push_back(Node{NodeType::text, kOpeners[image ? 1 : 0], {}, {}});
        brackets_.push_back(Bracket{std::prev(nodes.end()), image, true, i + length, nextSerial_});
        i += length;
      } else if (c == u']') {
        flush();
        i = closeBracket(nodes, i);
      } else if (c == u'<') {
        qsizetype used = 0;
        QString destination, label;
        if (readAutolink(i, used, destination, label)) {
          flush();
          Node link{NodeType::link, {}, destination, {}};
          link.children.push_back(Node{NodeType::text, label, {}, {}});
          nodes.push_back(std::move(link));
          i += used;
        } else {
          pending += c;
          ++i;
        }
      } else if (c == u'&') {
        QString decoded;
        const qsizetype used = readEntity(s_, i, decoded);
        if (used > 0) {
          pending += decoded;
          i += used;
        } else {
          pending += c;
          ++i;
        }
      } else {
        // Plain characters up to the next one that any branch above treats apart, taken in one piece.
        qsizetype end = i + 1;
        while (end < n) {
          const char16_t next = s_[end].unicode();
          if (next == u'\\' || next == u'`' || next == u'*' || next == u'_' || next == u'~' || next == u'[' ||
              next == u']' || next == u'<' || next == u'&' || (next == u'!' && end + 1 < n && s_[end + 1] == u'['))
            break;
          ++end;
        }
        pending.append(QStringView(s_).mid(i, end - i));
        i = end;
      }
    }
    flush();
    processEmphasis(nodes, 0);
    return nodes;
  }

 private:
  // Where the first run of exactly `run` backticks at or after `from` starts, or -1. The runs of the text
  // are listed once, by width, on the first call, so that many unmatched openers cost no rescans.
  qsizetype findClosingBackticks(qsizetype from, qsizetype run) {
    if (!backtickRunsListed_) {
      backtickRunsListed_ = true;
      const qsizetype n = s_.size();
      for (qsizetype i = 0; i < n;) {
        if (s_[i] != u'`') {
          ++i;
          continue;
        }
        qsizetype length = 0;
        while (i + length < n && s_[i + length] == u'`') ++length;
        backtickRuns_[length].push_back(i);
        i += length;
      }
    }
    const auto width = backtickRuns_.find(run);
    if (width == backtickRuns_.end()) return -1;
    const std::vector<qsizetype>& starts = width->second;
    const auto at = std::lower_bound(starts.begin(), starts.end(), from);
    return at == starts.end() ? -1 : *at;
  }

  // An autolink at `i`: "<" scheme ":" characters other than controls, space, "<" and ">", then ">"; or
  // "<" an e-mail address ">". The scans stop at the next "<", so that many "<" cost linear time.
  bool readAutolink(qsizetype i, qsizetype& used, QString& destination, QString& label) const {
    const qsizetype n = s_.size();
    const char16_t* d = reinterpret_cast<const char16_t*>(s_.constData());
    if (i >= n || d[i] != u'<') return false;
    // The scheme: a letter, then one to thirty-one letters, digits, "+", "." or "-".
    qsizetype j = i + 1;
    if (j < n && isAsciiLetter(d[j])) {
      qsizetype k = j + 1;
      while (k < n && k - j <= 32 &&
             (isAsciiLetter(d[k]) || isAsciiDigit(d[k]) || d[k] == u'+' || d[k] == u'.' || d[k] == u'-'))
        ++k;
      if (k - j >= 2 && k - j <= 32 && k < n && d[k] == u':') {
        qsizetype e = k + 1;
        while (e < n && d[e] > 0x20 && d[e] != u'<' && d[e] != u'>') ++e;
        if (e < n && d[e] == u'>') {
          label = s_.mid(i + 1, e - i - 1);
          destination = label;
          used = e + 1 - i;
          return true;
        }
      }
    }
    // An e-mail address: its local part, "@", then labels of one to 63 letters, digits or "-" that begin
    // and end with a letter or digit, separated by ".".
    static constexpr char16_t kLocalPunctuation[] = u".!#$%&'*+/=?^_`{|}~-";
    auto isLocal = [](char16_t c) {
      if (isAsciiLetter(c) || isAsciiDigit(c)) return true;
      for (const char16_t* p = kLocalPunctuation; *p; ++p)
        if (*p == c) return true;
      return false;
    };
    j = i + 1;
    while (j < n && isLocal(d[j])) ++j;
    if (j == i + 1 || j >= n || d[j] != u'@') return false;
    qsizetype k = j + 1;
    for (;;) {
      const qsizetype start = k;
      while (k < n && (isAsciiLetter(d[k]) || isAsciiDigit(d[k]) || d[k] == u'-')) ++k;
      const qsizetype length = k - start;
      if (length < 1 || length > 63 || d[start] == u'-' || d[k - 1] == u'-') return false;
      if (k < n && d[k] == u'.') {
        ++k;
        continue;
      }
      if (k < n && d[k] == u'>') break;
      return false;
    }
    label = s_.mid(i + 1, k - i - 1);
    destination = QStringLiteral("mailto:") + label;
    used = k + 1 - i;
    return true;
  }

  // Inline link tail "(dest "title")" starting at `i` (on "("); returns the end or -1.
  qsizetype readInlineLinkTail(qsizetype i, QString& destination) const {
    const qsizetype n = s_.size();
    if (i >= n || s_[i] != u'(') return -1;
    ++i;
    auto skipSpace = [&] {
      while (i < n && (s_[i] == u' ' || s_[i] == u'\t' || s_[i] == u'\n')) ++i;
    };
    skipSpace();
    QString raw;
    if (i < n && s_[i] == u'<') {
      qsizetype j = i + 1;
      while (j < n && s_[j] != u'>' && s_[j] != u'<' && s_[j] != u'\n') {
        if (s_[j] == u'\\' && j + 1 < n) ++j;
        ++j;
      }
      if (j >= n || s_[j] != u'>') return -1;
      raw = s_.mid(i + 1, j - i - 1);
      i = j + 1;
    } else {
      int depth = 0;
      const qsizetype start = i;
      while (i < n) {
        const QChar c = s_[i];
        if (c == u'\\' && i + 1 < n && isAsciiPunctuation(s_[i + 1])) {
          i += 2;
          continue;
        }
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F) break;
        if (c == u'(') {
          if (++depth > 32) return -1;
        } else if (c == u')') {
          if (depth == 0) break;
          --depth;
        }
        ++i;
      }
      if (depth != 0) return -1;
      raw = s_.mid(start, i - start);
    }
    const qsizetype beforeTitle = i;
    skipSpace();
    if (i < n && (s_[i] == u'"' || s_[i] == u'\'' || s_[i] == u'(') && i > beforeTitle) {
      const QChar close = s_[i] == u'(' ? QChar(u')') : s_[i];
      qsizetype j = i + 1;
      while (j < n && s_[j] != close) {
        // A title in parentheses holds no unescaped "(" (so that many "(" are not each scanned to the end).
        if (close == u')' && s_[j] == u'(') return -1;
        if (s_[j] == u'\\' && j + 1 < n) ++j;
        ++j;
      }
      if (j >= n) return -1;
      i = j + 1;
      skipSpace();
    }
    if (i >= n || s_[i] != u')') return -1;
    destination = unescape(raw);
    return i + 1;
  }

  // The longest link label, in characters.
  static constexpr qsizetype kLongestLabel = 999;

  // A link label "[...]" at `i`; returns the end or -1.
  qsizetype readLinkLabel(qsizetype i, QString& label) const {
    const qsizetype n = s_.size();
    if (i >= n || s_[i] != u'[') return -1;
    qsizetype j = i + 1;
    while (j < n && s_[j] != u']') {
      if (s_[j] == u'[') return -1;
      if (s_[j] == u'\\' && j + 1 < n) ++j;
      ++j;
    }
    if (j >= n || j - i - 1 > kLongestLabel) return -1;
    label = s_.mid(i + 1, j - i - 1);
    return j + 1;
  }

  // Whether the bracket at `index` of the stack may still open a link or image: a link closed after it
  // makes every link opener below it inactive (links do not nest).
  bool isActive(size_t index) const {
    const Bracket& b = brackets_[index];
    return b.active && (b.image || index >= inactiveLinkOpenersBelow_);
  }

  void popBracket() {
    brackets_.pop_back();
    inactiveLinkOpenersBelow_ = std::min(inactiveLinkOpenersBelow_, brackets_.size());
  }

  qsizetype closeBracket(NodeList& nodes, qsizetype i) {
    if (brackets_.empty()) {
      appendText(nodes, QStringLiteral("]"));
      return i + 1;
    }
    const Bracket opener = brackets_.back();
    if (!isActive(brackets_.size() - 1)) {
      popBracket();
      appendText(nodes, QStringLiteral("]"));
      return i + 1;
    }
    QString destination;
    bool matched = false;
    qsizetype end = readInlineLinkTail(i + 1, destination);
    if (end >= 0) {
      matched = true;
    } else if (!definitions_.isEmpty()) {
      QString label;
      const qsizetype afterLabel = readLinkLabel(i + 1, label);
      QString key;
      if (afterLabel >= 0 && !label.trimmed().isEmpty()) {
        key = label;
        end = afterLabel;
      } else if (i - opener.textStart <= kLongestLabel) {
        // A collapsed "[]" or shortcut reference: the text between the brackets is the label, and a label
        // is never longer than this, so that nested brackets are not each copied and folded whole.
        key = s_.mid(opener.textStart, i - opener.textStart);
        end = afterLabel >= 0 ? afterLabel : i + 1;
      }
      if (!key.isNull()) {
        const auto found = definitions_.constFind(normalizeReferenceLabel(key));
        if (found != definitions_.constEnd()) {
          destination = *found;
          matched = true;
        }
      }
    }
    popBracket();
    if (!matched) {
      appendText(nodes, QStringLiteral("]"));
      return i + 1;
    }
    // Wrap everything after the opener into the link.
    Node link{opener.image ? NodeType::image : NodeType::link, {}, destination, {}};
    auto firstInside = std::next(opener.node);
    link.children.splice(link.children.end(), nodes, firstInside, nodes.end());
    processEmphasis(link.children, opener.delimiterSerial);
    *opener.node = std::move(link);
    if (!opener.image) inactiveLinkOpenersBelow_ = brackets_.size();
    return end;
  }

  static void appendText(NodeList& nodes, const QString& text) {
    nodes.push_back(Node{NodeType::text, text, {}, {}});
  }

  // Processes the delimiters whose serial is at least `bottom` (the CommonMark "process emphasis").
  void processEmphasis(NodeList& nodes, qint64 bottom) {
    // Serials grow along the list: the delimiters above the bottom are found from its end, so that a call
    // costs time in proportion to the delimiters it processes, not to all those before them.
    auto firstAbove = [&] {
      auto it = delimiters_.end();
      while (it != delimiters_.begin() && std::prev(it)->serial >= bottom) --it;
      return it;
    };
    auto current = firstAbove();
    // Per closer kind, the serial below which no opener can match.
    QHash<int, qint64> openersBottom;
    auto key = [](const Delimiter& d) {
      return d.character.unicode() * 8 + (d.canOpen ? 4 : 0) + d.originalCount % 3;
    };
    while (current != delimiters_.end()) {
      if (!current->canClose) {
        ++current;
        continue;
      }
      const QChar ch = current->character;
      const qint64 limit = std::max(bottom, openersBottom.value(key(*current), bottom));
      auto opener = current;
      bool found = false;
      while (opener != delimiters_.begin()) {
        --opener;
        if (opener->serial < limit) break;
        if (opener->character != ch || !opener->canOpen) continue;
        bool mismatch = false;
        if (ch != u'~') {
          mismatch = (opener->canClose || current->canOpen) &&
                     (opener->originalCount + current->originalCount) % 3 == 0 &&
                     !(opener->originalCount % 3 == 0 && current->originalCount % 3 == 0);
        } else {
          mismatch = opener->count != current->count;
        }
        if (!mismatch) {
          found = true;
          break;
        }
      }
      if (!found) {
        openersBottom.insert(key(*current), current->serial);
        auto next = std::next(current);
        if (!current->canOpen) delimiters_.erase(current);
        current = next;
        continue;
      }
      const int use = ch == u'~' ? current->count : (current->count >= 2 && opener->count >= 2 ? 2 : 1);
      const NodeType type = ch == u'~' ? NodeType::strike : (use == 2 ? NodeType::strong : NodeType::emphasis);
      opener->count -= use;
      current->count -= use;
      // A delimiter run used up is dropped below: only one left in part keeps its text, shortened.
      if (opener->count > 0) opener->node->text.chop(use);
      if (current->count > 0) current->node->text.chop(use);
      // The nodes strictly between opener and closer become the children of the new node; both live in
      // `nodes` (delimiters inside a link were processed and dropped when the link closed).
      Node wrapper{type, {}, {}, {}};
      wrapper.children.splice(wrapper.children.end(), nodes, std::next(opener->node), current->node);
      nodes.insert(current->node, std::move(wrapper));
      delimiters_.erase(std::next(opener), current);
      if (opener->count == 0) {
        nodes.erase(opener->node);
        delimiters_.erase(opener);
      }
      if (current->count == 0) {
        nodes.erase(current->node);
        auto next = std::next(current);
        delimiters_.erase(current);
        current = next;
      }
    }
    delimiters_.erase(firstAbove(), delimiters_.end());
  }


  const QString& s_;
  const ReferenceDefinitions& definitions_;
  bool backtickRunsListed_ = false;
  std::map<qsizetype, std::vector<qsizetype>> backtickRuns_;  // width -> starts, in order
  std::list<Delimiter> delimiters_;
  std::vector<Bracket> brackets_;
  size_t inactiveLinkOpenersBelow_ = 0;  // the link openers of brackets_ below this index are inactive
  qint64 nextSerial_ = 0;
};

// The text of `nodes` and their descendants, in order. The tree is walked with a stack of its own, as deep
// as the nesting of the text.
void plainText(const NodeList& nodes, QString& out) {
  std::vector<std::pair<NodeList::const_iterator, NodeList::const_iterator>> stack{{nodes.begin(), nodes.end()}};
  while (!stack.empty()) {
    auto& [at, end] = stack.back();
    if (at == end) {
      stack.pop_back();
      continue;
    }
    const Node& node = *at++;
    if (node.type == NodeType::text || node.type == NodeType::code)
      out += node.text;
    else if (!node.children.empty())
      stack.push_back({node.children.begin(), node.children.end()});
  }
}

// Appends the runs of `nodes`, each with the marks and link of the nodes around it and its own. The tree is
// walked with a stack of its own, as deep as the nesting of the text.
void flatten(const NodeList& nodes, QList<InlineRun>& out) {
  struct Frame {
    NodeList::const_iterator at, end;
    InlineRun state;  // the marks and link of the enclosing nodes; no text
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{nodes.begin(), nodes.end(), InlineRun{}});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.at == frame.end) {
      stack.pop_back();
      continue;
    }
    const Node& node = *frame.at++;
    const InlineRun& state = frame.state;
    auto append = [&](const QString& text, bool code) {
      InlineRun run = state;
      run.text = text;
      run.code = run.code || code;
      out.append(std::move(run));
    };
    auto nested = [&](auto mark) {
      InlineRun inner = state;
      mark(inner);
      stack.push_back(Frame{node.children.begin(), node.children.end(), std::move(inner)});
    };
    switch (node.type) {
      case NodeType::text:
        if (!node.text.isEmpty()) append(node.text, false);
        break;
      case NodeType::code: append(node.text, true); break;
      case NodeType::emphasis: nested([](InlineRun& r) { r.emphasis = true; }); break;
      case NodeType::strong: nested([](InlineRun& r) { r.strong = true; }); break;
      case NodeType::strike: nested([](InlineRun& r) { r.strikethrough = true; }); break;
      case NodeType::link:
        // A link without text ("[](target)") keeps its place as a zero-width space, so that it is not lost.
        if (node.children.empty()) {
          InlineRun run = state;
          run.text = QString(QChar(0x200B));
          run.link = node.destination;
          out.append(std::move(run));
          break;
        }
        nested([&](InlineRun& r) { r.link = node.destination; });
        break;
      case NodeType::image: {
        InlineRun run = state;
        plainText(node.children, run.text);
        run.imageSource = node.destination;
        out.append(std::move(run));
        break;
      }
    }
  }
}

}  // namespace

QString normalizeReferenceLabel(const QString& label) {
  return label.simplified().toCaseFolded();
}

ReferenceDefinitions parseReferenceDefinitions(const QString& text) {
  static const QRegularExpression definition(
      QStringLiteral("^ {0,3}\\[((?:\\\\.|[^\\]\\\\])+)\\]:[ \\t]*(<[^>\\n]*>|\\S+)(?:[ \\t]+(?:\"[^\"]*\"|'[^']*'|\\([^)]*\\)))?[ \\t]*$"));
  ReferenceDefinitions definitions;
  for (const QString& line : text.split(u'\n')) {
    const auto match = definition.match(line);
    if (!match.hasMatch()) continue;
    const QString label = normalizeReferenceLabel(match.captured(1));
    if (label.isEmpty() || label.startsWith(u'^') || definitions.contains(label)) continue;
    QString destination = match.captured(2);
    if (destination.startsWith(u'<')) destination = destination.mid(1, destination.size() - 2);
    definitions.insert(label, unescape(destination));
  }
  return definitions;
}

QList<InlineRun> parseInline(const QString& text, const ReferenceDefinitions& definitions) {
  Parser parser(text, definitions);
  const NodeList nodes = parser.parse();
  QList<InlineRun> runs;
  runs.reserve(static_cast<qsizetype>(nodes.size()));
  flatten(nodes, runs);
  return runs;
}

}  // namespace tessaril::markdown::detail
