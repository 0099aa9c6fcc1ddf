/*
 * Colours code with the Source-highlight library and returns it as attributed text. A request
 * first settles the language, from the fence's info string or by sniffing the code, then looks in
 * the result cache, and only on a miss runs the grammar over the trimmed UTF-8 bytes. The run
 * yields a flat list of segments, whose byte lengths are turned back into UTF-16 ranges for the
 * colours. Highlighter, cache and run counter are process-wide and guarded by one mutex, which
 * must be held around each use of them.
 */
#include "markdown/model/MarkdownCodeHighlighter.hpp"

#include "markdown/model/Utf8Offsets.hpp"

#include "extraction/CodeLanguages.hpp"

#include <QColor>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QMetaObject>
#include <QRegularExpression>

#include <srchilite/formatter.h>
#include <srchilite/formattermanager.h>
#include <srchilite/formatterparams.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/regexrulefactory.h>
#include <srchilite/sourcehighlighter.h>

#include <exception>
#include <list>
#include <memory>
#include <mutex>

namespace tessaril::markdown::MarkdownCodeBlocks {
namespace {

// Highlight classes of the colour sets.
enum class HighlightClass { plain, comment, keyword, title, attr, string, builtIn, variable, subst, op };

// QColor built from a plain RGB number ignores the alpha byte, so these colours are opaque.
// `subst` and `plain` leave the switch and get the base text colour.
QColor colorFor(HighlightClass c, bool dark) {
  switch (c) {
    case HighlightClass::comment: return dark ? QColor(0x8b949e) : QColor(0x6a737d);
    case HighlightClass::keyword: return dark ? QColor(0xff7b72) : QColor(0xd73a49);
    case HighlightClass::title: return dark ? QColor(0xd2a8ff) : QColor(0x6f42c1);
    case HighlightClass::attr: return dark ? QColor(0x79c0ff) : QColor(0x005cc5);
    case HighlightClass::string: return dark ? QColor(0xa5d6ff) : QColor(0x032f62);
    case HighlightClass::builtIn: return dark ? QColor(0xffa657) : QColor(0xe36209);
    // The light set paints variables as built-ins; the dark theme as attributes.
    case HighlightClass::variable: return dark ? QColor(0x79c0ff) : QColor(0xe36209);
    case HighlightClass::op: return dark ? QColor(0x79c0ff) : QColor(0x24292e);
    case HighlightClass::subst:
    case HighlightClass::plain: break;
  }
  return dark ? QColor(0xc9d1d9) : QColor(0x24292e);
}

// Source-highlight element names onto the highlight classes of the colour sets.
HighlightClass classFor(const std::string& element) {
  static const std::map<std::string, HighlightClass> table = {
      {"comment", HighlightClass::comment},   {"todo", HighlightClass::comment},
      {"keyword", HighlightClass::keyword},   {"type", HighlightClass::keyword},
      {"usertype", HighlightClass::keyword},  {"preproc", HighlightClass::keyword},
      {"function", HighlightClass::title},    {"classname", HighlightClass::title},
      {"number", HighlightClass::attr},       {"label", HighlightClass::attr},
      {"property", HighlightClass::attr},     {"attribute", HighlightClass::attr},
      {"value", HighlightClass::attr},        {"string", HighlightClass::string},
      {"regexp", HighlightClass::string},     {"specialchar", HighlightClass::string},
      {"variable", HighlightClass::variable},  {"predef_var", HighlightClass::builtIn},
      {"predef_func", HighlightClass::builtIn}, {"symbol", HighlightClass::op}};
  const auto found = table.find(element);
  return found == table.end() ? HighlightClass::plain : found->second;
}

// Segments carry no offset: a segment's place is the sum of the byte lengths before it, so their
// order in the vector matters.
struct Segment {
  std::string text;
  HighlightClass cls;
};

// Writes no markup; it appends what the library passes it to the shared vector, tagged with the
// class it was made for. All formatters of a run write to the same vector, so the segments come
// out in text order. The vector must outlive the formatter, which keeps a reference.
class RecordingFormatter : public srchilite::Formatter {
 public:
  RecordingFormatter(std::vector<Segment>& out, HighlightClass cls) : out_(out), cls_(cls) {}
  void format(const std::string& s, const srchilite::FormatterParams*) override {
    if (!s.empty()) out_.push_back(Segment{s, cls_});
  }

 private:
  std::vector<Segment>& out_;
  HighlightClass cls_;
};

const std::string& dataDirectory() {
  static const std::string dir = "/usr/share/source-highlight";
  return dir;
}

// One shared highlighter set-up (grammar manager and language map), created on first use.
struct Highlighter {
  // The manager holds a pointer to the rule factory, so the factory must be declared first: it is
  // then built before the manager and destroyed after it.
  srchilite::RegexRuleFactory ruleFactory;
  srchilite::LangDefManager manager{&ruleFactory};
  std::unique_ptr<srchilite::LangMap> langMap;
  qint64 runs = 0;

  // If the language map can't be opened, the pointer stays null, grammarFor answers with an empty
  // name and each run reports failure. Code is then shown uncoloured instead of an exception
  // escaping from the first use.
  Highlighter() {
    try {
      langMap = std::make_unique<srchilite::LangMap>(dataDirectory(), "lang.map");
      langMap->open();
    } catch (...) {
      langMap.reset();
    }
  }

  // The Source-highlight grammar file for a language name, or empty.
  std::string grammarFor(const QString& language) {
    // These languages borrow the grammar of a close relative; a name not listed here goes to the
    // language map unchanged.
    static const QHash<QString, QString> extra = {{QStringLiteral("typescript"), QStringLiteral("javascript")},
                                                 {QStringLiteral("scss"), QStringLiteral("css")},
                                                 {QStringLiteral("yaml"), QStringLiteral("properties")},
                                                 {QStringLiteral("dockerfile"), QStringLiteral("sh")}};
    if (!langMap) return {};
    const QString name = extra.value(language, language);
    try {
      return langMap->getMappedFileName(name.toStdString());
    } catch (...) {
      return {};
    }
  }

  // Whole-code highlighting into (text, class) segments; false on failure or an unknown language.
  // `code` is UTF-8; the segments together are its bytes, line feeds included.
  bool run(const std::string& code, const QString& language, std::vector<Segment>& segments) {
    const std::string grammar = grammarFor(language);
    if (grammar.empty()) return false;
    try {
      srchilite::HighlightStatePtr state = manager.getHighlightState(dataDirectory(), grammar);
      srchilite::SourceHighlighter highlighter(state);
      // The default formatter takes the text of elements that have no formatter of their own.
      // Without it that text would be missing from the segments, and the comparison with the input
      // in highlightIfPossible would fail.
      auto plain = boost::shared_ptr<srchilite::Formatter>(new RecordingFormatter(segments, HighlightClass::plain));
      srchilite::FormatterManager formatters(plain);
      // These names must match the keys of the table in classFor. One listed only here would be
      // recorded as plain, and one listed only there would go to the default formatter.
      for (const char* element : {"comment", "todo", "keyword", "type", "usertype", "preproc", "function", "classname",
                                  "number", "label", "property", "attribute", "value", "string", "regexp",
                                  "specialchar", "variable", "predef_var", "predef_func", "symbol"})
        formatters.addFormatter(element, boost::shared_ptr<srchilite::Formatter>(
                                             new RecordingFormatter(segments, classFor(element))));
      // The highlighter receives bare pointers to the manager and the parameters, so both locals
      // must live until the loop below is done.
      highlighter.setFormatterManager(&formatters);
      highlighter.setOptimize(false);
      srchilite::FormatterParams params;
      highlighter.setFormatterParams(&params);
      ++runs;
      // The library is fed one line at a time without its line feed, which is added back as a
      // plain segment: "a\nb" gives "a", "\n", "b". The same highlighter object serves all lines,
      // so a comment or string that spans lines keeps its state. Code ending in a line feed makes
      // one last call with an empty line.
      for (size_t start = 0;;) {
        const size_t end = code.find('\n', start);
        highlighter.highlightParagraph(code.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        segments.push_back(Segment{"\n", HighlightClass::plain});
        start = end + 1;
      }
      return true;
    } catch (const std::exception&) {
      return false;
    } catch (...) {
      return false;
    }
  }
};

Highlighter& sharedHighlighter() {
  static Highlighter highlighter;
  return highlighter;
}

// Guards the shared highlighter and the result cache together. It isn't recursive, so a function
// that holds it must not call another that locks it.
std::mutex& highlighterMutex() {
  static std::mutex mutex;
  return mutex;
}

// A small cache bounded by entry count and total cost, least recently used first out.
class ResultCache {
 public:
  // A hit moves the key to the back of the order list, which makes the front the least recently
  // used. The move scans the list, which is cheap at no more than 24 entries.
  std::optional<AttributedText> find(const QString& key) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    order_.remove(key);
    order_.push_back(key);
    return found->second.value;
  }
  void insert(const QString& key, const AttributedText& value) {
    // The cost is 32 for each UTF-16 unit, and at least 1 for an empty text. One entry can thus
    // hold at most 8,388,608 / 32 = 262,144 units; a longer text is not stored and pushes nothing
    // else out.
    const qint64 cost = std::max<qint64>(32 * value.length(), 1);
    if (cost > kMaxCost) return;
    // An entry under the same key is taken out of the total and the order first; otherwise its
    // cost would count twice and its key would stand in the list twice.
    if (entries_.count(key)) {
      total_ -= entries_[key].cost;
      order_.remove(key);
    }
    entries_[key] = Entry{value, cost};
    order_.push_back(key);
    total_ += cost;
    // Drops from the front until both limits hold. The new entry is at the back and fits the cost
    // limit alone, so it is not evicted by its own insertion.
    while ((order_.size() > kMaxEntries || total_ > kMaxCost) && !order_.empty()) {
      const QString oldest = order_.front();
      order_.pop_front();
      total_ -= entries_[oldest].cost;
      entries_.erase(oldest);
    }
  }
  void clear() {
    entries_.clear();
    order_.clear();
    total_ = 0;
  }

 private:
  static constexpr qsizetype kMaxEntries = 24;
  static constexpr qint64 kMaxCost = 8'388'608;
  struct Entry {
    AttributedText value;
    qint64 cost = 0;
  };
  std::map<QString, Entry> entries_;
  std::list<QString> order_;
  qint64 total_ = 0;
};

ResultCache& cache() {
  static ResultCache c;
  return c;
}

QString trimWhiteAndLines(const QString& s) { return s.trimmed(); }

}  // namespace

// The hex values repeat the light colours of colorFor, so a change to one has to be made in the
// other as well.
QString lightStyleSheet() {
  return QStringLiteral(
      ".hljs { color: #24292e; }\n"
      ".hljs-comment, .hljs-quote { color: #6a737d; }\n"
      ".hljs-keyword, .hljs-doctag, .hljs-type { color: #d73a49; }\n"
      ".hljs-title, .hljs-title.function_, .hljs-title.class_ { color: #6f42c1; }\n"
      ".hljs-attr, .hljs-attribute, .hljs-literal, .hljs-number, .hljs-symbol { color: #005cc5; }\n"
      ".hljs-string, .hljs-regexp { color: #032f62; }\n"
      ".hljs-built_in, .hljs-variable { color: #e36209; }\n"
      ".hljs-subst, .hljs-params { color: #24292e; }");
}

// Picks the language, or none when the code should stay uncoloured. The first word of the info
// string decides if there is one, even when no grammar knows it; the code is inspected only when
// the info string is blank. The guesses run from strict to loose: JSON, then JavaScript, then
// shell.
std::optional<QString> highlightLanguage(const QString& code, const QString& info) {
  // White space, word characters and word boundaries are Unicode's: an ideographic space ends a word, and
  // names written in Chinese are names.
  static const QRegularExpression space(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  const QStringList words = info.split(space, Qt::SkipEmptyParts);
  if (!words.isEmpty()) {
    const QString first = words.first().toLower();
    static const QStringList never = {"text", "txt", "plain", "plaintext", "none"};
    if (never.contains(first)) return std::nullopt;
    const auto known = extraction::codeLanguageOfExtension(first.toStdString());
    return known ? QString::fromStdString(*known) : first;
  }
  const QString trimmed = trimWhiteAndLines(code);
  // The cheap first-character test saves a parse of most code. The whole text must then be valid
  // JSON, so `{ a: 1 }` with its unquoted key falls through to the patterns below.
  if (trimmed.startsWith(u'{') || trimmed.startsWith(u'[')) {
    QJsonParseError error;
    QJsonDocument::fromJson(trimmed.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError) return QStringLiteral("json");
  }
  // Matches a line that begins with a function or a const, let or var assignment, or an arrow
  // function anywhere, as in `x => x + 1`.
  static const QRegularExpression javascript(QStringLiteral(
      "(?m)^\\s*(?:(?:export\\s+)?(?:async\\s+)?function\\s+\\w+\\s*\\(|(?:const|let|var)\\s+[\\w$]+\\s*=)|(?:\\([^\\n]*\\)|\\w+)\\s*=>"),
      QRegularExpression::UseUnicodePropertiesOption);
  if (javascript.match(trimmed).hasMatch()) return QStringLiteral("javascript");
  // The `(?m)` stands in the second alternative only: a `#!` line counts just at the very start of
  // the code, while a command such as `echo` may begin any line.
  static const QRegularExpression shell(QStringLiteral(
      "^#![^\\n]*(?:/|\\s)(?:ba|z|k)?sh\\b|(?m)^\\s*(?:sudo\\s+)?(?:echo|export|source|chmod|curl|mkdir|printf|npm|git)\\s+"),
      QRegularExpression::UseUnicodePropertiesOption);
  if (shell.match(trimmed).hasMatch()) return QStringLiteral("bash");
  return std::nullopt;
}

AttributedText highlight(const QString& code, const QString& info, bool dark) {
  if (auto coloured = highlightIfPossible(code, info, dark)) return std::move(*coloured);
  return AttributedText(code);
}

// Returns nothing when the code is too long, has no language or can't be run through a grammar, so
// the caller can tell this from a coloured result. Failures aren't cached and are tried again on
// the next call.
std::optional<AttributedText> highlightIfPossible(const QString& code, const QString& info, bool dark,
                                                  qsizetype maximumLength) {
  if (code.size() > maximumLength) return std::nullopt;
  // The highlighter and its cache are shared by the note's text view and the previews' worker.
  const std::lock_guard lock(highlighterMutex());
  const auto language = highlightLanguage(code, info);
  if (!language) return std::nullopt;
  // The colours are part of the cached result, so the appearance belongs in the key. The resolved
  // language is used instead of the info string, so different info strings for one language share
  // an entry.
  const QString key = (dark ? QStringLiteral("true") : QStringLiteral("false")) + u':' + *language + u':' + code;
  if (auto hit = cache().find(key)) return *hit;
  const QString trimmed = trimWhiteAndLines(code);
  // The highlighter works on UTF-8 bytes: it gets the very bytes the offset table was made from, and
  // colours transfer only when its text equals them (the trimmed code).
  const Utf8WithOffsets utf8 = utf8WithOffsets(trimmed);
  std::vector<Segment> segments;
  if (!sharedHighlighter().run(utf8.bytes, *language, segments)) return std::nullopt;
  std::string all;
  for (const Segment& segment : segments) all += segment.text;
  AttributedText result(code);
  // If the segments don't add up to the exact input, their lengths can't be trusted as positions.
  // The text then stays uncoloured, but it is still cached and returned.
  if (!trimmed.isEmpty() && all == utf8.bytes) {
    // The trimmed text starts with a non-space character, so its first occurrence lies right after
    // the leading white space: for "\n\nint x;" the offset is 2.
    const qsizetype offset = code.indexOf(trimmed);
    size_t position = 0;
    for (const Segment& segment : segments) {
      // The table is indexed by byte and read at both ends of a segment, including the position
      // after the last byte. In "é=1" the "=" starts at byte 2 but at UTF-16 offset 1, as "é"
      // takes two bytes and one unit.
      const qsizetype from = utf8.utf16Offsets[position];
      position += segment.text.size();
      const qsizetype to = utf8.utf16Offsets[position];
      if (to > from) {
        Attributes attributes;
        attributes.insert(DisplayKey::foreground, colorFor(segment.cls, dark));
        result.addAttributes(attributes, TextRange{offset + from, to - from});
      }
    }
  }
  cache().insert(key, result);
  return result;
}

// Counts real grammar runs: a cache hit or an unknown language leaves the number as it was.
qint64 highlighterRunCount() {
  const std::lock_guard lock(highlighterMutex());
  return sharedHighlighter().runs;
}

// On memory pressure of any level the whole cache is emptied. The queued call moves this out of
// the source's callback and into the receiver's event loop, and Qt drops calls still pending when
// the receiver is destroyed. The lock is needed there because highlighting may be running on
// another thread.
ResultCachePressureWatch::ResultCachePressureWatch(std::unique_ptr<platform::MemoryPressureSource> source)
    : source_(std::move(source)) {
  source_->start([this](platform::MemoryPressureLevel) {
    QMetaObject::invokeMethod(&receiver_, [] {
      const std::lock_guard lock(highlighterMutex());
      cache().clear();
    }, Qt::QueuedConnection);
  });
}

// The source stops first, so no event reaches the receiver while it goes.
ResultCachePressureWatch::~ResultCachePressureWatch() { source_->stop(); }

}  // namespace tessaril::markdown::MarkdownCodeBlocks
