#pragma once

#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

// The inline extensions that the CommonMark inline parser does not know: formulas, footnote references
// and <u> tags. Before inline parsing they are replaced by private-use placeholders and markers; after it
// the placeholders become formula attachments or footnote marks and the markers the underline mark.
namespace tessaril::markdown {

struct MarkdownBlockSource {
  MarkdownExtensionKind kind;
  QString body;
};
// Classifies the source of an extension block: a Mermaid fence or a display formula.
std::optional<MarkdownBlockSource> parseBlockSource(const QString& source);

namespace MarkdownInlineSyntax {

struct Token {
  QString original;
  std::optional<MarkdownExtensionKind> kind;  // mathInline, or none for a footnote reference
  QString body;
  std::optional<qint64> number;
};

// A table keyed by placeholder or marker text. A paragraph holds a handful of entries: they are kept in
// one array sorted by key, one allocation where a hash makes several. Keys made one after the other come
// in increasing order and are appended.
template <typename V>
class KeyedTable {
 public:
  using Entry = std::pair<QString, V>;
  class const_iterator {
   public:
    explicit const_iterator(const Entry* entry) : entry_(entry) {}
    const V& operator*() const { return entry_->second; }
    const V* operator->() const { return &entry_->second; }
    const QString& key() const { return entry_->first; }
    const_iterator& operator++() {
      ++entry_;
      return *this;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const Entry* entry_;
  };

  // Sets the value of `key`, replacing the one it has.
  void insert(const QString& key, V value) {
    if (entries_.empty() || entries_.back().first < key) {
      entries_.emplace_back(key, std::move(value));
      return;
    }
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), QStringView(key), keyBefore);
    if (at != entries_.end() && at->first == key)
      at->second = std::move(value);
    else
      entries_.emplace(at, key, std::move(value));
  }
  const_iterator constFind(QStringView key) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), key, keyBefore);
    return at != entries_.end() && QStringView(at->first) == key ? const_iterator(&*at) : constEnd();
  }
  const_iterator begin() const { return const_iterator(entries_.data()); }
  const_iterator end() const { return const_iterator(entries_.data() + entries_.size()); }
  const_iterator constEnd() const { return end(); }
  bool contains(const QString& key) const { return constFind(key) != constEnd(); }
  V value(const QString& key) const {
    const const_iterator found = constFind(key);
    return found == constEnd() ? V() : *found;
  }
  bool isEmpty() const { return entries_.empty(); }
  qsizetype size() const { return static_cast<qsizetype>(entries_.size()); }
  void clear() { entries_.clear(); }

 private:
  static bool keyBefore(const Entry& entry, QStringView key) { return QStringView(entry.first) < key; }
  std::vector<Entry> entries_;
};

using FootnoteNumbers = QHash<QString, qint64>;
using TokenTable = KeyedTable<Token>;
using MarkerTable = KeyedTable<bool>;

struct Encoded {
  QString text;
  TokenTable tokens;
  MarkerTable markers;
  KeyedTable<QString> markerOriginals;  // marker -> the tag as written
};

// Puts the written source back in place of placeholders and markers (for text that is not decoded, such
// as an image's alternative text).
QString restoreSource(const QString& text, const Encoded& encoded);

// A formula or footnote reference in a text: where it stands, and where its label is (-1 for a formula).
struct TokenSpan {
  qsizetype start;
  qsizetype length;
  qsizetype labelStart;
  qsizetype labelLength;
  bool operator==(const TokenSpan&) const = default;
};

QString foldLabel(const QString& label);
// The formulas ("$x$", "\\(x\\)") and footnote references ("[^label]") of a text whose protected spans are
// masked, left to right.
QList<TokenSpan> findTokens(const QString& masked);
QString maskProtectedSpans(const QString& text, bool anyEscape, bool wholeLinks);
// The text with every inline formula that `encode` would take ("$...$", "\(...\)") blanked out with
// spaces, so that checks for tags look at the text around formulas only, as inline parsing does.
QString maskInlineFormulas(const QString& text);
FootnoteNumbers footnoteNumbers(const QStringList& lines);
QList<TextRange> underlineTagRanges(const QString& text);
Encoded encode(const QString& text, const FootnoteNumbers& numbers);
// A piece of parsed text with the set of its characters, placeholders and markers still in it.
struct ParsedPiece {
  QString text;
  Attributes attributes;
};
// The pieces with the placeholders of `tokens` turned into the tokens, the text between paired underline
// markers underlined and every marker dropped, each piece's set passed through `finish`.
AttributedText decoded(const TokenTable& tokens, const MarkerTable& markers, const std::vector<ParsedPiece>& pieces,
                       Attributes (*finish)(const Attributes&));

}  // namespace MarkdownInlineSyntax
}  // namespace tessaril::markdown
