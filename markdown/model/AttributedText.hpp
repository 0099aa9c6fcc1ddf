#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>
#include <vector>

// The working form of a note's attributed text: a UTF-16 string with a dictionary of attributes on every
// character, stored as runs. The codec builds and reads documents in this form; MarkdownDocument converts
// it to and from the QTextDocument that the editor shows. Not thread-safe; one owner at a time.
namespace tessaril::markdown {

struct TextRange {
  qsizetype location = 0;
  qsizetype length = 0;
  qsizetype end() const { return location + length; }
  bool contains(qsizetype index) const { return index >= location && index < end(); }
  bool operator==(const TextRange&) const = default;
};

// The attributes of one character: a small map from key to value, kept as a sorted array (a run copies
// and compares its attributes often; an array does that in one allocation).
class Attributes {
 public:
  using Entry = std::pair<QString, QVariant>;
  class const_iterator {
   public:
    explicit const_iterator(const Entry* entry) : entry_(entry) {}
    const QString& key() const { return entry_->first; }
    const QVariant& value() const { return entry_->second; }
    const Entry& operator*() const { return *entry_; }
    const_iterator& operator++() {
      ++entry_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return entry_ == other.entry_; }
    bool operator!=(const const_iterator& other) const { return entry_ != other.entry_; }

   private:
    const Entry* entry_;
  };

  QVariant value(const QString& key) const {
    const qsizetype i = find(key);
    return i >= 0 ? entries_[i].second : QVariant();
  }
  bool contains(const QString& key) const { return find(key) >= 0; }
  void insert(const QString& key, const QVariant& value);
  void remove(const QString& key) {
    const qsizetype i = find(key);
    if (i >= 0) entries_.removeAt(i);
  }
  bool isEmpty() const { return entries_.isEmpty(); }
  qsizetype size() const { return entries_.size(); }
  // The entries whose key passes `keep`, in one allocation.
  template <typename Predicate>
  Attributes filtered(Predicate keep) const {
    Attributes result;
    result.entries_.reserve(entries_.size());
    for (const Entry& entry : entries_)
      if (keep(entry.first)) result.entries_.append(entry);
    return result;
  }
  const_iterator cbegin() const { return const_iterator(entries_.constData()); }
  const_iterator cend() const { return const_iterator(entries_.constData() + entries_.size()); }
  const_iterator begin() const { return cbegin(); }
  const_iterator end() const { return cend(); }
  bool operator==(const Attributes& other) const { return entries_ == other.entries_; }
  bool operator!=(const Attributes& other) const { return !(*this == other); }

 private:
  // Keys ordered by length, then by content: most keys differ in length, so comparing is cheap.
  static bool less(const QString& a, const QString& b) {
    return a.size() != b.size() ? a.size() < b.size() : QStringView(a).compare(QStringView(b)) < 0;
  }
  qsizetype lowerBound(const QString& key) const {
    qsizetype low = 0, high = entries_.size();
    while (low < high) {
      const qsizetype middle = (low + high) / 2;
      if (less(entries_[middle].first, key))
        low = middle + 1;
      else
        high = middle;
    }
    return low;
  }
  qsizetype find(const QString& key) const {
    const qsizetype i = lowerBound(key);
    return i < entries_.size() && entries_[i].first == key ? i : -1;
  }
  QList<Entry> entries_;
  friend class AttributedText;
};

// Names of the display attributes (the model's own keys all begin with "Tessaril.Markdown.").
namespace DisplayKey {
inline const QString font = QStringLiteral("font");                    // QFont
inline const QString foreground = QStringLiteral("foreground");        // QColor
inline const QString background = QStringLiteral("background");        // QColor
inline const QString paragraphStyle = QStringLiteral("paragraphStyle");  // MarkdownParagraphStyle
inline const QString link = QStringLiteral("link");                    // QString (or QUrl)
inline const QString attachment = QStringLiteral("attachment");        // MarkdownAttachmentRef
inline const QString underlineStyle = QStringLiteral("underlineStyle");  // int
inline const QString underlineColor = QStringLiteral("underlineColor");  // QColor
inline const QString strikethroughStyle = QStringLiteral("strikethroughStyle");  // int
inline const QString kern = QStringLiteral("kern");                    // double
inline const QString baselineOffset = QStringLiteral("baselineOffset");  // double
inline const QString toolTip = QStringLiteral("toolTip");              // QString
}  // namespace DisplayKey

bool isParagraphSeparator(QChar c);

class AttributedText {
 public:
  struct Run {
    qsizetype start = 0;
    Attributes attributes;
  };

  AttributedText() = default;
  AttributedText(const QString& text, const Attributes& attributes = {});

  const QString& string() const { return text_; }
  qsizetype length() const { return text_.size(); }
  bool isEmpty() const { return text_.isEmpty(); }

  void append(const QString& text, const Attributes& attributes);
  void append(const AttributedText& other);

  // Attributes of the character at `index` (0 <= index < length); `effective` receives the run's range.
  const Attributes& attributesAt(qsizetype index, TextRange* effective = nullptr) const;
  QVariant attribute(const QString& key, qsizetype index, TextRange* effective = nullptr) const;
  // The longest stretch around `index`, within `limit`, whose value of `key` equals the value at `index`.
  TextRange longestEffectiveRange(const QString& key, qsizetype index, TextRange limit) const;

  void addAttribute(const QString& key, const QVariant& value, TextRange range);
  void addAttributes(const Attributes& attributes, TextRange range);
  void setAttributes(const Attributes& attributes, TextRange range);
  void removeAttribute(const QString& key, TextRange range);
  // Sets `key` over many ranges at once, in one pass over the runs: the ranges must be sorted and must
  // not overlap. For whole-document passes, where changing range by range would shift the runs each time.
  void addAttributeToRanges(const QString& key, const std::vector<std::pair<TextRange, QVariant>>& ranges);

  void replace(TextRange range, const AttributedText& replacement);
  // The new characters take the attributes of the first replaced character, or of the character before.
  void replace(TextRange range, const QString& replacement);
  void remove(TextRange range) { replace(range, AttributedText()); }

  AttributedText substring(TextRange range) const;

  // Calls `visit(range, attributes)` for every run inside `range`, clipped to it, in order.
  void enumerateRuns(TextRange range, const std::function<void(TextRange, const Attributes&)>& visit) const;
  // The same for the runs of one key's value (runs with equal values of that key are joined).
  void enumerateAttribute(const QString& key, TextRange range,
                          const std::function<void(TextRange, const QVariant&)>& visit) const;

  // The paragraph(s) containing `range`, including their terminating separator ("\n", "\r\n", "\r", U+2029).
  TextRange paragraphRange(TextRange range) const;
  TextRange paragraphRange(qsizetype index) const { return paragraphRange(TextRange{index, 0}); }

  const std::vector<Run>& runs() const { return runs_; }

  bool operator==(const AttributedText& other) const;

 private:
  qsizetype runIndexAt(qsizetype index) const;
  // Makes a run boundary at `index` (0 < index < length); returns the index of the run starting there.
  qsizetype splitAt(qsizetype index);
  void coalesce(qsizetype fromRun, qsizetype toRun);
  template <typename F>
  void modifyRange(TextRange range, F&& change);

  QString text_;
  std::vector<Run> runs_;
};

inline void Attributes::insert(const QString& key, const QVariant& value) {
  const qsizetype i = lowerBound(key);
  if (i < entries_.size() && entries_[i].first == key) {
    entries_[i].second = value;
  } else {
    // Detach and grow in one allocation (a shared array would otherwise be copied, then reallocated).
    if (entries_.isDetached() ? entries_.capacity() == entries_.size() : true) {
      QList<Entry> grown;
      grown.reserve(entries_.size() + 4);
      grown.append(entries_.cbegin(), entries_.cbegin() + i);
      grown.append(Entry{key, value});
      grown.append(entries_.cbegin() + i, entries_.cend());
      entries_ = std::move(grown);
    } else {
      entries_.insert(i, Entry{key, value});
    }
  }
}

// Clips a range to [0, length].
TextRange clipRange(TextRange range, qsizetype length);

}  // namespace tessaril::markdown
