#pragma once

#include <QAtomicInt>
#include <QMap>
#include <QString>
#include <QVariant>

#include <cstring>
#include <functional>
#include <utility>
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

class Attributes;
namespace detail {
bool holdsIdentity(const Attributes& attributes);
inline bool isOneOff(const Attributes& attributes);
bool computeOneOff(const Attributes& attributes);
// Parts a one-of-a-kind set into the one entry that makes it so (as a one-entry set, `own`) and the rest
// (`shared`); false when no entry or more than one does.
bool splitOneOff(const Attributes& input, Attributes& shared, Attributes& own);
// Whether this one entry makes a set one of a kind (what isOneOff asks of every entry).
bool isOneOffEntry(const QString& key, const QVariant& value);
// `seed` combined with the hash of one entry, as a set's hash combines its entries.
size_t entryHash(size_t seed, const std::pair<QString, QVariant>& entry);
}  // namespace detail

// The attributes of one character: a small map from key to value, kept as a sorted array in one shared,
// copy-on-write allocation (a header and the entries after it). Runs copy and compare their attributes
// often: a copy shares the allocation, two sets that share it compare equal at once, and the hash is
// computed once for all who share it. A set made by adding one new key to a set of several entries holds
// only that entry and shares the rest with the set it came from (the source slice that every run of an
// edited note gets would otherwise copy the whole set once per run).
class Attributes {
 private:
  struct Data;

 public:
  using Entry = std::pair<QString, QVariant>;
  class const_iterator {
   public:
    const_iterator(const Data* data, qsizetype index) : data_(data), index_(index) {}
    const QString& key() const { return data_->at(index_).first; }
    const QVariant& value() const { return data_->at(index_).second; }
    const Entry& operator*() const { return data_->at(index_); }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_ && data_ == other.data_; }
    bool operator!=(const const_iterator& other) const { return !(*this == other); }

   private:
    const Data* data_;
    qsizetype index_;
  };

  Attributes() = default;
  Attributes(const Attributes& other) : d_(other.d_) {
    if (d_) d_->ref.ref();
  }
  Attributes(Attributes&& other) noexcept : d_(std::exchange(other.d_, nullptr)) {}
  Attributes& operator=(const Attributes& other) {
    if (other.d_) other.d_->ref.ref();
    release(std::exchange(d_, other.d_));
    return *this;
  }
  Attributes& operator=(Attributes&& other) noexcept {
    if (this != &other) release(std::exchange(d_, std::exchange(other.d_, nullptr)));
    return *this;
  }
  ~Attributes() { release(d_); }

  QVariant value(const QString& key) const {
    const Entry* entry = entryFor(key);
    return entry ? entry->second : QVariant();
  }
  // The value of `key` in place, or null when the set has none.
  const QVariant* find(const QString& key) const {
    const Entry* entry = entryFor(key);
    return entry ? &entry->second : nullptr;
  }
  bool contains(const QString& key) const { return entryFor(key) != nullptr; }
  void insert(const QString& key, const QVariant& value);
  void remove(const QString& key);
  bool isEmpty() const { return size() == 0; }
  qsizetype size() const { return d_ ? d_->count : 0; }
  // This set with every entry of `added` set as insert() sets it (a value equal to the one there keeps
  // the one there), made in one allocation of the size it needs.
  Attributes merged(const Attributes& added) const;
  // The entries whose key passes `keep`, in one allocation.
  template <typename Predicate>
  Attributes filtered(Predicate keep) const {
    Attributes result;
    if (!d_) return result;
    Data* out = allocate(d_->count);
    for (qsizetype i = 0; i < d_->count; ++i) {
      const Entry& entry = d_->at(i);
      if (keep(entry.first)) out->append(entry);
    }
    result.adopt(out);
    return result;
  }
  // Whether both sets hold the same entries among the keys that pass `consider`.
  template <typename Predicate>
  bool equalsWhere(const Attributes& other, Predicate consider) const {
    if (d_ == other.d_) return true;
    const qsizetype mine = size();
    const qsizetype theirs = other.size();
    qsizetype i = 0, j = 0;
    for (;;) {
      while (i < mine && !consider(d_->at(i).first)) ++i;
      while (j < theirs && !consider(other.d_->at(j).first)) ++j;
      if (i == mine || j == theirs) return i == mine && j == theirs;
      if (d_->at(i) != other.d_->at(j)) return false;
      ++i;
      ++j;
    }
  }
  const_iterator cbegin() const { return const_iterator(d_, 0); }
  const_iterator cend() const { return const_iterator(d_, size()); }
  const_iterator begin() const { return cbegin(); }
  const_iterator end() const { return cend(); }
  bool operator==(const Attributes& other) const {
    if (d_ == other.d_) return true;
    const qsizetype count = size();
    if (count != other.size()) return false;
    if (count == 0) return true;
    if (d_->hash != 0 && other.d_->hash != 0 && d_->hash != other.d_->hash) return false;
    if (d_->base == nullptr && other.d_->base == nullptr) {
      const Entry* mine = d_->own();
      const Entry* theirs = other.d_->own();
      for (qsizetype i = 0; i < count; ++i)
        if (mine[i] != theirs[i]) return false;
      return true;
    }
    for (qsizetype i = 0; i < count; ++i)
      if (d_->at(i) != other.d_->at(i)) return false;
    return true;
  }
  bool operator!=(const Attributes& other) const { return !(*this == other); }
  // A hash of the keys and values (values that are costly to hash count by their type), kept with the
  // shared entries until they change.
  size_t hash() const {
    if (!d_) return 1;
    if (d_->hash == 0) d_->hash = computeHash();
    return d_->hash;
  }
  // The address of the shared entries: copies of one set have the same, sets built apart different ones
  // (the empty set has none).
  const void* identity() const { return d_; }

 private:
  // The header of a set; a flat set's entries follow it in the same allocation. A layered set holds no
  // entries of its own: it adds the one entry of `top` (a one-entry flat set, at index `ownAt` in key order)
  // to the entries of `base` (itself layered at most a few times over), and keeps both alive. Runs given
  // one added value share its set instead of each copying the entry.
  struct alignas(Entry) Data {
    QAtomicInt ref{1};
    qint32 count = 0;     // entries of the set
    qint32 capacity = 0;  // room for own entries
    qint32 ownAt = -1;
    qint32 layers = 0;  // how many layered sets lead down to a flat one, this one included
    Data* base = nullptr;
    Data* top = nullptr;
    mutable size_t hash = 0;  // 0: not computed yet
    // What detail::holdsIdentity and detail::isOneOff answer for these entries; -1: not asked yet.
    mutable qint8 identity = -1;
    mutable qint8 oneOff = -1;

    Entry* own() { return reinterpret_cast<Entry*>(reinterpret_cast<char*>(this) + sizeof(Data)); }
    const Entry* own() const { return reinterpret_cast<const Entry*>(reinterpret_cast<const char*>(this) + sizeof(Data)); }
    const Entry& at(qsizetype i) const {
      const Data* data = this;
      while (data->base) {
        if (i == data->ownAt) return data->layerEntry();
        if (i > data->ownAt) --i;
        data = data->base;
      }
      return data->own()[i];
    }
    // The entry a layered set adds to its base.
    const Entry& layerEntry() const { return top->own()[0]; }
    // Copies `entry` to the end of a flat set with room for it.
    void append(const Entry& entry) { new (own() + count++) Entry(entry); }
    void forget() const {
      hash = 0;
      identity = -1;
      oneOff = -1;
    }
  };
  static_assert(sizeof(Data) % alignof(Entry) == 0);

  // A flat set with room for `capacity` entries, holding none yet.
  static Data* allocate(qsizetype capacity);
  static void destroy(Data* data);
  static void release(Data* data) {
    if (data && !data->ref.deref()) destroy(data);
  }
  // Takes over a freshly filled set (one that ended up empty is dropped: the empty set has no data).
  void adopt(Data* data) {
    if (data->count == 0) {
      destroy(data);
      data = nullptr;
    }
    release(std::exchange(d_, data));
  }
  // Makes this set's data flat and unshared, with room for `spare` more entries; forgets the hash.
  void detachFlat(qsizetype spare);

  // Keys ordered by length, then by content: most keys differ in length, so comparing is cheap.
  // Keys are nearly always the vocabulary's own shared texts: the same text is seen by its address first.
  // Keys of one length share a long prefix ("Tessaril.Markdown."): it is passed over four characters at a time.
  static bool less(const QString& a, const QString& b) {
    const qsizetype size = a.size();
    if (size != b.size()) return size < b.size();
    const char16_t* x = reinterpret_cast<const char16_t*>(a.constData());
    const char16_t* y = reinterpret_cast<const char16_t*>(b.constData());
    if (x == y) return false;
    qsizetype i = 0;
    for (; i + 4 <= size; i += 4) {
      quint64 u, v;
      std::memcpy(&u, x + i, sizeof u);
      std::memcpy(&v, y + i, sizeof v);
      if (u != v) break;
    }
    for (; i < size; ++i)
      if (x[i] != y[i]) return x[i] < y[i];
    return false;
  }
  static bool same(const QString& a, const QString& b) {
    const qsizetype size = a.size();
    if (size != b.size()) return false;
    const char16_t* x = reinterpret_cast<const char16_t*>(a.constData());
    const char16_t* y = reinterpret_cast<const char16_t*>(b.constData());
    return x == y || std::memcmp(x, y, size_t(size) * sizeof(char16_t)) == 0;
  }
  qsizetype lowerBound(const QString& key) const {
    qsizetype low = 0, high = size();
    while (low < high) {
      const qsizetype middle = (low + high) / 2;
      if (less(d_->at(middle).first, key))
        low = middle + 1;
      else
        high = middle;
    }
    return low;
  }
  // The entry of `key`, or null: a layered set's own entries are looked at one by one on the way down, and
  // only the flat set under them is searched, in place (a search through the layers would walk them for
  // every probe).
  const Entry* entryFor(const QString& key) const {
    const Data* data = d_;
    if (!data) return nullptr;
    while (data->base) {
      const Entry& own = data->layerEntry();
      if (same(own.first, key)) return &own;
      data = data->base;
    }
    const Entry* entries = data->own();
    qsizetype low = 0, high = data->count;
    while (low < high) {
      const qsizetype middle = (low + high) / 2;
      if (less(entries[middle].first, key))
        low = middle + 1;
      else
        high = middle;
    }
    return low < data->count && same(entries[low].first, key) ? entries + low : nullptr;
  }
  qsizetype indexOf(const QString& key) const {
    const qsizetype i = lowerBound(key);
    return i < size() && same(d_->at(i).first, key) ? i : -1;
  }
  size_t computeHash() const;
  // A set that shares `data`, holding one more reference to it.
  static Attributes sharing(Data* data);
  Data* d_ = nullptr;
  friend class AttributedText;
  friend bool detail::holdsIdentity(const Attributes& attributes);
  friend bool detail::isOneOff(const Attributes& attributes);
  friend bool detail::computeOneOff(const Attributes& attributes);
  friend bool detail::splitOneOff(const Attributes& input, Attributes& shared, Attributes& own);
};

namespace detail {
// Whether the set holds a value of one block or object, or a key that only one run or block has. Asked
// for nearly every set a transformation sees: the answer is kept with the set.
inline bool isOneOff(const Attributes& attributes) {
  const Attributes::Data* data = attributes.d_;
  if (!data) return false;
  if (data->oneOff >= 0) return data->oneOff == 1;
  return computeOneOff(attributes);
}
}  // namespace detail

inline size_t qHash(const Attributes& attributes, size_t seed = 0) { return attributes.hash() ^ seed; }

// Memoised transformations of attribute sets. A document repeats a few hundred distinct attribute sets over
// tens of thousands of runs; a transformation that depends only on its input set and an operand (the
// attributes added, the key removed, the appearance) is computed once per distinct pair, and its result is
// shared by every run that gets it, so later passes compare and hash shared sets instead of copies.
// Thread-confined: each thread keeps its own bounded table.
enum class AttributeOperation : quint32 { add = 1, remove, restyle, semantic, blockStyle, blockStyleDark };
namespace detail {
// The shared copy of a set equal to `attributes` that this thread keeps (bounded, like the transformation
// table), so that the runs given it compare by identity and hash at once; `attributes` itself when it
// holds a value of one block or object.
Attributes interned(const Attributes& attributes);
const Attributes* findTransformed(AttributeOperation operation, const Attributes& input, const Attributes& operand);
const Attributes& storeTransformed(AttributeOperation operation, const Attributes& input, const Attributes& operand,
                                   Attributes output);
}  // namespace detail
// `transform(input)` must depend on nothing but `input` and what `operand` describes.
template <typename Transform>
Attributes transformedAttributes(AttributeOperation operation, const Attributes& input, const Attributes& operand,
                                 Transform&& transform) {
  // Sets that hold a value of one block or object (a source slice, an attachment) are seen once and are
  // not remembered, which would also keep those objects alive; nor are the sets of one token, one table
  // cell, one code block, one footnote or one AI Relay task, which no other run shares: looking them up
  // and storing them costs more than it ever saves.
  // The operand first: it is asked for many inputs in a row, so its answer is known after the first.
  if (detail::isOneOff(operand) || detail::isOneOff(input)) return transform(input);
  if (const Attributes* found = detail::findTransformed(operation, input, operand)) return *found;
  return detail::storeTransformed(operation, input, operand, transform(input));
}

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

inline bool isParagraphSeparator(QChar c) { return c == u'\n' || c == u'\r' || c == QChar(0x2029); }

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
  // Replaces the attributes of every run inside `range` (split at its ends) by `change(attributes)`.
  void mapAttributes(TextRange range, const std::function<Attributes(const Attributes&)>& change);
  // Sets `key` over many ranges at once, in one pass over the runs: the ranges must be sorted and must
  // not overlap. For whole-document passes, where changing range by range would shift the runs each time.
  void addAttributeToRanges(const QString& key, const std::vector<std::pair<TextRange, QVariant>>& ranges);
  // The same for two keys, the first set before the second, in one pass over the runs (which reads each set
  // once, while it is at hand); `between`, when given, receives the text as it is after the first change.
  void addAttributesToRanges(const QString& firstKey, const std::vector<std::pair<TextRange, QVariant>>& first,
                             const QString& secondKey, const std::vector<std::pair<TextRange, QVariant>>& second,
                             AttributedText* between);

  void replace(TextRange range, const AttributedText& replacement);
  // The new characters take the attributes of the first replaced character, or of the character before.
  void replace(TextRange range, const QString& replacement);
  void remove(TextRange range) { replace(range, AttributedText()); }

  AttributedText substring(TextRange range) const;
  // A copy whose runs carry `map(attributes)`; neighbours that become equal are joined.
  AttributedText withAttributesMapped(const std::function<Attributes(const Attributes&)>& map) const;
  // Appends `other` with its runs carrying `map(attributes)`, as append(other.withAttributesMapped(map))
  // does without the copy in between.
  template <typename Map>
  void appendMapped(const AttributedText& other, Map&& map) {
    const qsizetype offset = text_.size();
    for (const Run& run : other.runs_) {
      Attributes mapped = map(run.attributes);
      if (!runs_.empty() && runs_.back().attributes == mapped) continue;
      runs_.push_back(Run{run.start + offset, std::move(mapped)});
    }
    text_ += other.text_;
  }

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

// Clips a range to [0, length].
TextRange clipRange(TextRange range, qsizetype length);

}  // namespace tessaril::markdown
