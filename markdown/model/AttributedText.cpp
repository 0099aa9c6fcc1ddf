#include "markdown/model/AttributedText.hpp"

#include "markdown/model/MarkdownObjects.hpp"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace tessaril::markdown {

namespace {
size_t valueHash(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::QString: return ::qHash(*static_cast<const QString*>(value.constData()));
    case QMetaType::Bool: return ::qHash(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong: return ::qHash(value.toLongLong());
    case QMetaType::Double: return ::qHash(value.toDouble());
    case QMetaType::QColor: return ::qHash(static_cast<const QColor*>(value.constData())->rgba64().toArgb32());
    case QMetaType::QFont: {
      // Fields that equal fonts share; the full font hash costs more than the rest of the set.
      const QFont* font = static_cast<const QFont*>(value.constData());
      return ::qHashMulti(0, font->pointSizeF(), font->weight(), font->italic());
    }
    default: break;
  }
  const int type = value.typeId();
  if (type == qMetaTypeId<MarkdownSourceSliceRef>())
    return ::qHash(static_cast<const MarkdownSourceSliceRef*>(value.constData())->slice.get());
  if (type == qMetaTypeId<MarkdownAttachmentRef>())
    return ::qHash(static_cast<const MarkdownAttachmentRef*>(value.constData())->object.get());
  if (type == qMetaTypeId<MarkdownParagraphStyle>()) {
    return qHash(*static_cast<const MarkdownParagraphStyle*>(value.constData()));
  }
  switch (type) {
    default: return ::qHash(type);
  }
}
}  // namespace

size_t Attributes::computeHash() const {
  size_t h = ::qHash(size());
  for (qsizetype i = 0; i < size(); ++i) h = detail::entryHash(h, d_->at(i));
  return h == 0 ? 1 : h;
}

size_t detail::entryHash(size_t seed, const std::pair<QString, QVariant>& entry) {
  // Every model key starts with the same prefix: its length and last characters tell keys apart.
  const QString& key = entry.first;
  const size_t keyHash = key.size() >= 2 ? (size_t(key.size()) << 32) ^ (size_t(key[key.size() - 1].unicode()) << 16) ^
                                               key[key.size() - 2].unicode()
                                         : size_t(key.size());
  return ::qHashMulti(seed, keyHash, valueHash(entry.second));
}

Attributes::Data* Attributes::allocate(qsizetype capacity) {
  void* memory = ::operator new(sizeof(Data) + size_t(capacity) * sizeof(Entry));
  Data* data = new (memory) Data;
  data->capacity = static_cast<qint32>(capacity);
  return data;
}

void Attributes::destroy(Data* data) {
  if (data->base) {
    release(data->top);
    release(data->base);
  } else {
    Entry* entries = data->own();
    for (qsizetype i = 0; i < data->count; ++i) entries[i].~Entry();
  }
  data->~Data();
  ::operator delete(data);
}

void Attributes::detachFlat(qsizetype spare) {
  if (!d_) {
    d_ = allocate(spare);
    return;
  }
  if (!d_->base && d_->ref.loadRelaxed() == 1 && d_->capacity - d_->count >= spare) {
    d_->forget();
    return;
  }
  Data* data = allocate(d_->count + spare);
  for (qsizetype i = 0; i < d_->count; ++i) data->append(d_->at(i));
  release(std::exchange(d_, data));
}

void Attributes::insert(const QString& key, const QVariant& value) {
  const qsizetype i = lowerBound(key);
  const qsizetype count = size();
  if (i < count && same(d_->at(i).first, key)) {
    if (d_->at(i).second == value) return;
    QVariant copy = value;  // `value` may be an entry of this set
    detachFlat(0);
    d_->own()[i].second = std::move(copy);
    return;
  }
  if (d_ && !d_->base && d_->ref.loadRelaxed() == 1 && d_->capacity > count) {
    Entry entry(key, value);
    Entry* entries = d_->own();
    if (i == count) {
      new (entries + count) Entry(std::move(entry));
    } else {
      new (entries + count) Entry(std::move(entries[count - 1]));
      for (qsizetype k = count - 1; k > i; --k) entries[k] = std::move(entries[k - 1]);
      entries[i] = std::move(entry);
    }
    ++d_->count;
    d_->forget();
    return;
  }
  // A new set, filled once (detaching and then growing would copy twice): with room to spare for a set
  // being built, of one entry for the first (many sets hold one key: the operands of changes).
  Data* data = allocate(count == 0 ? 1 : count + 4);
  for (qsizetype k = 0; k < i; ++k) data->append(d_->at(k));
  new (data->own() + data->count++) Entry(key, value);
  for (qsizetype k = i; k < count; ++k) data->append(d_->at(k));
  release(std::exchange(d_, data));
}

void Attributes::remove(const QString& key) {
  const qsizetype i = indexOf(key);
  if (i < 0) return;
  const qsizetype count = d_->count;
  if (count == 1) {
    release(std::exchange(d_, nullptr));
    return;
  }
  if (!d_->base && d_->ref.loadRelaxed() == 1) {
    Entry* entries = d_->own();
    for (qsizetype k = i; k + 1 < count; ++k) entries[k] = std::move(entries[k + 1]);
    entries[count - 1].~Entry();
    --d_->count;
    d_->forget();
    return;
  }
  Data* data = allocate(count - 1);
  for (qsizetype k = 0; k < count; ++k)
    if (k != i) data->append(d_->at(k));
  release(std::exchange(d_, data));
}

namespace {
struct TransformKey {
  AttributeOperation operation;
  Attributes input;
  Attributes operand;
  bool operator==(const TransformKey& other) const {
    return operation == other.operation && input == other.input && operand == other.operand;
  }
};
size_t qHash(const TransformKey& key, size_t seed = 0) {
  return ::qHashMulti(seed, static_cast<quint32>(key.operation), key.input.hash(), key.operand.hash());
}

// Bounded: emptied when full (it also holds on to the attachments and slices its sets carry).
constexpr qsizetype kTransformTableLimit = 8192;
thread_local QHash<TransformKey, Attributes> transformTable;
}  // namespace

namespace {
// A value of one block or object.
bool isIdentityValue(const QVariant& value) {
  const int type = value.typeId();
  return type == qMetaTypeId<MarkdownSourceSliceRef>() || type == qMetaTypeId<MarkdownAttachmentRef>();
}

// A key that only the runs of one token, table, code block, footnote or AI Relay task carry.
bool isOneOffKey(const QString& key) {
  namespace K = MarkdownAttributeKey;
  static const std::array<QString, 5> keys{K::inlineTokenID(), K::tableID(), K::codeBlockID(), K::footnoteID(),
                                           K::aiTaskID()};
  // The lengths of those keys, one bit each: most keys have another length.
  static const quint64 lengths = [] {
    quint64 bits = 0;
    for (const QString& oneOff : keys) bits |= oneOff.size() < 64 ? quint64(1) << oneOff.size() : 0;
    return bits;
  }();
  const qsizetype size = key.size();
  if (size < 64 && !(lengths & (quint64(1) << size))) return false;
  for (const QString& oneOff : keys)
    if (size == oneOff.size() && (key.constData() == oneOff.constData() || key == oneOff)) return true;
  return false;
}
}  // namespace

Attributes Attributes::sharing(Data* data) {
  Attributes shared;
  data->ref.ref();
  shared.d_ = data;
  return shared;
}

namespace detail {
// Values that belong to one block or object. A layered set holds one when its base does or its own entry
// is one: the base's answer is kept with the base.
bool holdsIdentity(const Attributes& attributes) {
  const Attributes::Data* data = attributes.d_;
  if (!data) return false;
  if (data->identity < 0) {
    bool found = false;
    if (data->base) {
      found = isIdentityValue(data->layerEntry().second) || holdsIdentity(Attributes::sharing(data->base));
    } else {
      for (qsizetype i = 0; i < data->count && !found; ++i) found = isIdentityValue(data->own()[i].second);
    }
    data->identity = found ? 1 : 0;
  }
  return data->identity == 1;
}

bool computeOneOff(const Attributes& attributes) {
  const Attributes::Data* data = attributes.d_;
  if (!data) return false;
  if (data->oneOff < 0) {
    bool found = false;
    if (data->base) {
      const Attributes::Entry& own = data->layerEntry();
      found = isIdentityValue(own.second) || isOneOffKey(own.first) || isOneOff(Attributes::sharing(data->base));
    } else {
      for (qsizetype i = 0; i < data->count && !found; ++i) {
        const Attributes::Entry& entry = data->own()[i];
        found = isIdentityValue(entry.second) || isOneOffKey(entry.first);
      }
    }
    data->oneOff = found ? 1 : 0;
  }
  return data->oneOff == 1;
}

bool isOneOffEntry(const QString& key, const QVariant& value) { return isIdentityValue(value) || isOneOffKey(key); }

bool splitOneOff(const Attributes& input, Attributes& shared, Attributes& own) {
  const Attributes::Data* data = input.d_;
  if (!data) return false;
  auto makesOneOff = [](const Attributes::Entry& entry) {
    return isIdentityValue(entry.second) || isOneOffKey(entry.first);
  };
  if (data->base) {
    // A layer on top comes off without copying anything.
    if (!makesOneOff(data->layerEntry()) || computeOneOff(Attributes::sharing(data->base))) return false;
    shared = Attributes::sharing(data->base);
    own = Attributes::sharing(data->top);
    return true;
  }
  const Attributes::Entry* found = nullptr;
  for (qsizetype i = 0; i < data->count; ++i) {
    const Attributes::Entry& entry = data->own()[i];
    if (!makesOneOff(entry)) continue;
    if (found) return false;
    found = &entry;
  }
  if (!found) return false;
  shared = input.filtered([&](const QString& key) { return &key != &found->first; });
  own = Attributes();
  own.insert(found->first, found->second);
  return true;
}

Attributes interned(const Attributes& attributes) {
  if (attributes.isEmpty() || isOneOff(attributes)) return attributes;
  thread_local QSet<Attributes> table;
  const auto found = table.constFind(attributes);
  if (found != table.constEnd()) return *found;
  if (table.size() >= kTransformTableLimit) table.clear();
  attributes.hash();
  return *table.insert(attributes);
}

namespace {
// The last transformations by the identity of their input and operand, in front of the table: a run's set
// is nearly always the shared set that the run before it had, so most look-ups end here without hashing
// or comparing sets. Its entries keep their sets alive, so an address seen here is still that set's.
struct RecentTransform {
  AttributeOperation operation{};
  Attributes input;
  Attributes operand;
  Attributes output;
};
constexpr size_t kRecentTransforms = 512;
thread_local std::array<RecentTransform, kRecentTransforms> recentTransforms;
RecentTransform& recentSlot(AttributeOperation operation, const Attributes& input, const Attributes& operand) {
  const size_t h = ::qHashMulti(0, static_cast<quint32>(operation), input.identity(), operand.identity());
  return recentTransforms[h % kRecentTransforms];
}
}  // namespace

const Attributes* findTransformed(AttributeOperation operation, const Attributes& input, const Attributes& operand) {
  RecentTransform& recent = recentSlot(operation, input, operand);
  if (recent.operation == operation && recent.input.identity() == input.identity() &&
      recent.operand.identity() == operand.identity())
    return &recent.output;
  const auto found = transformTable.constFind(TransformKey{operation, input, operand});
  if (found == transformTable.constEnd()) return nullptr;
  recent = RecentTransform{operation, input, operand, *found};
  return &*found;
}
const Attributes& storeTransformed(AttributeOperation operation, const Attributes& input, const Attributes& operand,
                                   Attributes output) {
  if (transformTable.size() >= kTransformTableLimit) transformTable.clear();
  output.hash();  // every run that receives a copy inherits it
  recentSlot(operation, input, operand) = RecentTransform{operation, input, operand, output};
  return *transformTable.insert(TransformKey{operation, input, operand}, std::move(output));
}
}  // namespace detail

TextRange clipRange(TextRange range, qsizetype length) {
  const qsizetype start = std::clamp<qsizetype>(range.location, 0, length);
  const qsizetype end = std::clamp<qsizetype>(range.location + std::max<qsizetype>(range.length, 0), start, length);
  return {start, end - start};
}

AttributedText::AttributedText(const QString& text, const Attributes& attributes) { append(text, attributes); }

void AttributedText::append(const QString& text, const Attributes& attributes) {
  if (text.isEmpty()) return;
  if (!runs_.empty() && runs_.back().attributes == attributes) {
    text_ += text;
    return;
  }
  runs_.push_back(Run{text_.size(), attributes});
  text_ += text;
}

void AttributedText::append(const AttributedText& other) {
  const qsizetype offset = text_.size();
  for (const auto& run : other.runs_) {
    if (!runs_.empty() && runs_.back().attributes == run.attributes) continue;
    runs_.push_back(Run{run.start + offset, run.attributes});
  }
  text_ += other.text_;
}

qsizetype AttributedText::runIndexAt(qsizetype index) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), index,
                             [](qsizetype value, const Run& run) { return value < run.start; });
  return static_cast<qsizetype>(it - runs_.begin()) - 1;
}

const Attributes& AttributedText::attributesAt(qsizetype index, TextRange* effective) const {
  static const Attributes empty;
  if (index < 0 || index >= length() || runs_.empty()) {
    if (effective) *effective = {index, 0};
    return empty;
  }
  const qsizetype r = runIndexAt(index);
  if (effective) {
    const qsizetype end = r + 1 < static_cast<qsizetype>(runs_.size()) ? runs_[r + 1].start : length();
    *effective = {runs_[r].start, end - runs_[r].start};
  }
  return runs_[r].attributes;
}

QVariant AttributedText::attribute(const QString& key, qsizetype index, TextRange* effective) const {
  return attributesAt(index, effective).value(key);
}

TextRange AttributedText::longestEffectiveRange(const QString& key, qsizetype index, TextRange limit) const {
  limit = clipRange(limit, length());
  if (index < limit.location || index >= limit.end()) return {index, 0};
  const qsizetype r = runIndexAt(index);
  const QVariant value = runs_[r].attributes.value(key);
  qsizetype first = r;
  while (first > 0 && runs_[first].start > limit.location && runs_[first - 1].attributes.value(key) == value) --first;
  qsizetype last = r;
  const qsizetype count = static_cast<qsizetype>(runs_.size());
  auto runEnd = [&](qsizetype i) { return i + 1 < count ? runs_[i + 1].start : length(); };
  while (last + 1 < count && runEnd(last) < limit.end() && runs_[last + 1].attributes.value(key) == value) ++last;
  const qsizetype start = std::max(runs_[first].start, limit.location);
  const qsizetype end = std::min(runEnd(last), limit.end());
  return {start, end - start};
}

qsizetype AttributedText::splitAt(qsizetype index) {
  const qsizetype r = runIndexAt(index);
  if (runs_[r].start == index) return r;
  runs_.insert(runs_.begin() + r + 1, Run{index, runs_[r].attributes});
  return r + 1;
}

void AttributedText::coalesce(qsizetype fromRun, qsizetype toRun) {
  fromRun = std::max<qsizetype>(fromRun, 1);
  toRun = std::min<qsizetype>(toRun, static_cast<qsizetype>(runs_.size()) - 1);
  if (toRun < fromRun) return;
  // Compact the window [fromRun, toRun] in place, then close the gap once.
  qsizetype write = fromRun - 1;
  for (qsizetype i = fromRun; i <= toRun; ++i) {
    if (runs_[write].attributes == runs_[i].attributes) continue;
    ++write;
    if (write != i) runs_[write] = std::move(runs_[i]);
  }
  runs_.erase(runs_.begin() + write + 1, runs_.begin() + toRun + 1);
}

template <typename F>
void AttributedText::modifyRange(TextRange range, F&& change) {
  range = clipRange(range, length());
  if (range.length == 0) return;
  const qsizetype first = splitAt(range.location);
  qsizetype endRun = range.end() < length() ? splitAt(range.end()) : static_cast<qsizetype>(runs_.size());
  for (qsizetype i = first; i < endRun; ++i) change(runs_[i].attributes);
  // Merging only matters around the changed runs; a full pass is cheap for the short texts we edit here,
  // and parsing only touches the tail.
  coalesce(first, endRun);
}

Attributes Attributes::merged(const Attributes& added) const {
  if (added.isEmpty()) return *this;
  if (isEmpty()) return added;
  const qsizetype mine = size();
  const qsizetype theirs = added.size();
  Attributes result;
  // One new key on a set of several entries: the result holds that entry and shares the others.
  constexpr qsizetype kLayeredFrom = 4;
  constexpr qint32 kMostLayers = 3;  // reading an entry walks down the layers
  if (theirs == 1 && mine >= kLayeredFrom && d_->layers < kMostLayers) {
    const Entry& entry = added.d_->at(0);
    const qsizetype i = lowerBound(entry.first);
    if (i == mine || !same(d_->at(i).first, entry.first)) {
      Data* data = allocate(0);
      added.d_->ref.ref();
      data->top = added.d_;
      data->count = static_cast<qint32>(mine + 1);
      data->ownAt = static_cast<qint32>(i);
      data->layers = d_->layers + 1;
      d_->ref.ref();
      data->base = d_;
      result.d_ = data;
      return result;
    }
  }
  Data* data = allocate(mine + theirs);
  qsizetype i = 0, j = 0;
  while (i < mine || j < theirs) {
    if (j == theirs || (i < mine && less(d_->at(i).first, added.d_->at(j).first))) {
      data->append(d_->at(i++));
    } else if (i == mine || less(added.d_->at(j).first, d_->at(i).first)) {
      data->append(added.d_->at(j++));
    } else {
      data->append(d_->at(i).second == added.d_->at(j).second ? d_->at(i) : added.d_->at(j));
      ++i;
      ++j;
    }
  }
  result.d_ = data;
  return result;
}

namespace {
Attributes withAdded(const Attributes& attributes, const Attributes& added) {
  return transformedAttributes(AttributeOperation::add, attributes, added,
                               [&](const Attributes& input) { return input.merged(added); });
}
}  // namespace

void AttributedText::addAttribute(const QString& key, const QVariant& value, TextRange range) {
  Attributes added;
  added.insert(key, value);
  addAttributes(added, range);
}

void AttributedText::addAttributes(const Attributes& added, TextRange range) {
  if (added.isEmpty()) return;
  modifyRange(range, [&](Attributes& attributes) { attributes = withAdded(attributes, added); });
}

void AttributedText::mapAttributes(TextRange range, const std::function<Attributes(const Attributes&)>& change) {
  modifyRange(range, [&](Attributes& attributes) { attributes = change(attributes); });
}

void AttributedText::setAttributes(const Attributes& replacement, TextRange range) {
  modifyRange(range, [&](Attributes& attributes) { attributes = replacement; });
}

void AttributedText::removeAttribute(const QString& key, TextRange range) {
  Attributes removed;
  removed.insert(key, QVariant());
  modifyRange(range, [&](Attributes& attributes) {
    if (!attributes.contains(key)) return;
    attributes = transformedAttributes(AttributeOperation::remove, attributes, removed, [&](const Attributes& input) {
      Attributes result = input;
      result.remove(key);
      return result;
    });
  });
}

namespace {
// Sets one key over sorted, non-overlapping ranges on runs given in order, into `out`, joining neighbours
// that become equal.
class RangeAddition {
 public:
  using Run = AttributedText::Run;
  using Ranges = std::vector<std::pair<TextRange, QVariant>>;

  RangeAddition(const QString& key, const Ranges& ranges, std::vector<Run>& out)
      : key_(key), ranges_(ranges), out_(out), operands_(ranges.size()) {}

  // Takes run `r` of `runs`, which ends at `runEnd`. With `movable`, a set that stays as it is is moved
  // out of the run instead of copied.
  void take(std::vector<Run>& runs, qsizetype r, qsizetype runEnd, bool movable) {
    runs_ = &runs;
    const qsizetype runStart = runs[r].start;
    while (next_ < ranges_.size() && ranges_[next_].first.end() <= runStart) ++next_;
    // Untouched runs and runs that one change covers whole are moved, not copied.
    if (next_ >= ranges_.size() || ranges_[next_].first.location >= runEnd) {
      push(runStart, movable ? std::move(runs[r].attributes) : runs[r].attributes, Source{r, -1});
      return;
    }
    if (ranges_[next_].first.location <= runStart && ranges_[next_].first.end() >= runEnd) {
      push(runStart, changed(runs[r].attributes, next_), Source{r, qsizetype(next_)});
      return;
    }
    qsizetype position = runStart;
    while (position < runEnd) {
      while (next_ < ranges_.size() && ranges_[next_].first.end() <= position) ++next_;
      if (next_ >= ranges_.size() || ranges_[next_].first.location >= runEnd) {
        push(position, runs[r].attributes, Source{r, -1});
        break;
      }
      const TextRange change = ranges_[next_].first;
      if (change.location > position) {
        push(position, runs[r].attributes, Source{r, -1});
        position = change.location;
        continue;
      }
      push(position, changed(runs[r].attributes, next_), Source{r, qsizetype(next_)});
      position = std::min(change.end(), runEnd);
    }
  }

 private:
  // Where the last part pushed came from: its run and the change that made it (-1: none). Neighbouring
  // runs differ (runs are joined when equal), so two parts can only be equal when a change made one of
  // them, and two parts that one change made from neighbouring runs that both lacked the key still differ:
  // the sets are compared only where neither rule tells.
  struct Source {
    qsizetype run = -1;
    qsizetype change = -1;
  };

  // Whether a run held the key before the change, asked only when it decides (of runs whose sets a change
  // read, so still in place).
  bool hadKey(qsizetype r) {
    if (r != askedRun_) {
      askedRun_ = r;
      askedHadKey_ = (*runs_)[r].attributes.contains(key_);
    }
    return askedHadKey_;
  }

  void push(qsizetype start, Attributes attributes, Source source) {
    bool compare = !out_.empty();
    if (compare && last_.change < 0 && source.change < 0 && last_.run != source.run) compare = false;
    if (compare && last_.change == source.change && last_.change >= 0 && last_.run != source.run) {
      const bool before = hadKey(last_.run);
      if (!before && !hadKey(source.run)) compare = false;
    }
    last_ = source;
    if (compare && out_.back().attributes == attributes) return;
    out_.push_back(Run{start, std::move(attributes)});
  }

  // The set each change adds, made once per change when first needed.
  Attributes changed(const Attributes& attributes, size_t change) {
    if (!operands_[change]) {
      const QVariant& value = ranges_[change].second;
      if (lastMade_ < ranges_.size()) {
        // A value shared with the change before (one variant's data, not an equal copy) takes its set.
        const QVariant& before = ranges_[lastMade_].second;
        if (before.typeId() == value.typeId() && before.constData() == value.constData())
          operands_[change] = operands_[lastMade_];
      }
      if (!operands_[change]) {
        // Interned: changes with equal values share one set, which the memo table then compares by identity.
        Attributes operand;
        operand.insert(key_, value);
        operands_[change] = detail::interned(operand);
      }
      lastMade_ = change;
    }
    return withAdded(attributes, *operands_[change]);
  }

  const QString& key_;
  const Ranges& ranges_;
  std::vector<Run>& out_;
  std::vector<Run>* runs_ = nullptr;
  std::vector<std::optional<Attributes>> operands_;
  size_t lastMade_ = std::numeric_limits<size_t>::max();  // the change whose set was made last
  size_t next_ = 0;                                          // the next change range
  Source last_;
  qsizetype askedRun_ = -1;
  bool askedHadKey_ = false;
};
}  // namespace

void AttributedText::addAttributeToRanges(const QString& key,
                                          const std::vector<std::pair<TextRange, QVariant>>& ranges) {
  if (ranges.empty() || runs_.empty()) return;
  std::vector<Run> rebuilt;
  rebuilt.reserve(runs_.size() + 2 * ranges.size());
  RangeAddition addition(key, ranges, rebuilt);
  const qsizetype count = static_cast<qsizetype>(runs_.size());
  for (qsizetype r = 0; r < count; ++r) addition.take(runs_, r, r + 1 < count ? runs_[r + 1].start : length(), true);
  runs_ = std::move(rebuilt);
}

void AttributedText::addAttributesToRanges(const QString& firstKey, const std::vector<std::pair<TextRange, QVariant>>& first,
                                           const QString& secondKey, const std::vector<std::pair<TextRange, QVariant>>& second,
                                           AttributedText* between) {
  if (runs_.empty()) return;
  // The runs after the first change, each handed on to the second as soon as the one after it is known
  // (a part may still be joined with the next one until then), while the sets just made are at hand.
  std::vector<Run> middle;
  middle.reserve(runs_.size() + 2 * first.size());
  std::vector<Run> rebuilt;
  rebuilt.reserve(runs_.size() + 2 * (first.size() + second.size()));
  RangeAddition firstAddition(firstKey, first, middle);
  RangeAddition secondAddition(secondKey, second, rebuilt);
  size_t handedOn = 0;
  const qsizetype count = static_cast<qsizetype>(runs_.size());
  for (qsizetype r = 0; r < count; ++r) {
    firstAddition.take(runs_, r, r + 1 < count ? runs_[r + 1].start : length(), true);
    for (; handedOn + 1 < middle.size(); ++handedOn)
      secondAddition.take(middle, qsizetype(handedOn), middle[handedOn + 1].start, false);
  }
  for (; handedOn < middle.size(); ++handedOn)
    secondAddition.take(middle, qsizetype(handedOn), handedOn + 1 < middle.size() ? middle[handedOn + 1].start : length(), false);
  runs_ = std::move(rebuilt);
  if (between) {
    between->text_ = text_;
    between->runs_ = std::move(middle);
  }
}

AttributedText AttributedText::substring(TextRange range) const {
  range = clipRange(range, length());
  AttributedText result;
  if (range.length == 0) return result;
  result.text_ = text_.mid(range.location, range.length);
  qsizetype r = runIndexAt(range.location);
  result.runs_.reserve(static_cast<size_t>(runIndexAt(range.end() - 1) - r + 1));
  for (; r < static_cast<qsizetype>(runs_.size()) && runs_[r].start < range.end(); ++r)
    result.runs_.push_back(Run{std::max(runs_[r].start, range.location) - range.location, runs_[r].attributes});
  return result;
}

AttributedText AttributedText::withAttributesMapped(const std::function<Attributes(const Attributes&)>& map) const {
  AttributedText result;
  result.text_ = text_;
  result.runs_.reserve(runs_.size());
  for (const Run& run : runs_) {
    Attributes mapped = map(run.attributes);
    if (!result.runs_.empty() && result.runs_.back().attributes == mapped) continue;
    result.runs_.push_back(Run{run.start, std::move(mapped)});
  }
  return result;
}

void AttributedText::replace(TextRange range, const AttributedText& replacement) {
  range = clipRange(range, length());
  AttributedText tail = substring(TextRange{range.end(), length() - range.end()});
  // Truncate to range.location.
  if (range.location == 0) {
    text_.clear();
    runs_.clear();
  } else {
    text_.truncate(range.location);
    const qsizetype r = runIndexAt(range.location - 1);
    runs_.resize(static_cast<size_t>(r + 1));
  }
  append(replacement);
  append(tail);
}

void AttributedText::replace(TextRange range, const QString& replacement) {
  range = clipRange(range, length());
  Attributes attributes;
  if (range.length > 0)
    attributes = attributesAt(range.location);
  else if (range.location > 0)
    attributes = attributesAt(range.location - 1);
  else if (length() > 0)
    attributes = attributesAt(0);
  replace(range, AttributedText(replacement, attributes));
}

void AttributedText::enumerateRuns(TextRange range,
                                   const std::function<void(TextRange, const Attributes&)>& visit) const {
  range = clipRange(range, length());
  if (range.length == 0) return;
  qsizetype r = runIndexAt(range.location);
  const qsizetype count = static_cast<qsizetype>(runs_.size());
  for (; r < count && runs_[r].start < range.end(); ++r) {
    const qsizetype start = std::max(runs_[r].start, range.location);
    const qsizetype end = std::min(r + 1 < count ? runs_[r + 1].start : length(), range.end());
    visit(TextRange{start, end - start}, runs_[r].attributes);
  }
}

void AttributedText::enumerateAttribute(const QString& key, TextRange range,
                                        const std::function<void(TextRange, const QVariant&)>& visit) const {
  bool open = false;
  TextRange current;
  QVariant value;
  enumerateRuns(range, [&](TextRange runRange, const Attributes& attributes) {
    const QVariant runValue = attributes.value(key);
    if (open && runValue == value && current.end() == runRange.location) {
      current.length += runRange.length;
      return;
    }
    if (open) visit(current, value);
    open = true;
    current = runRange;
    value = runValue;
  });
  if (open) visit(current, value);
}

TextRange AttributedText::paragraphRange(TextRange range) const {
  range = clipRange(range, length());
  qsizetype start = range.location;
  while (start > 0 && !isParagraphSeparator(text_[start - 1])) --start;
  // "\r\n": a start between \r and \n belongs to the paragraph the \r ends.
  if (start > 0 && start < length() && text_[start - 1] == u'\r' && text_[start] == u'\n') {
    --start;
    while (start > 0 && !isParagraphSeparator(text_[start - 1])) --start;
  }
  qsizetype end = range.length > 0 ? range.end() - 1 : range.location;
  if (range.length > 0 && isParagraphSeparator(text_[end])) {
    end = end + 1;
    if (text_[end - 1] == u'\r' && end < length() && text_[end] == u'\n') ++end;
    return {start, end - start};
  }
  // Forward over the paragraph's characters: nearly all are above "\r" and are not U+2029.
  const char16_t* characters = reinterpret_cast<const char16_t*>(text_.constData());
  const qsizetype count = text_.size();
  while (end < count) {
    const char16_t c = characters[end];
    if (c <= u'\r' ? (c == u'\n' || c == u'\r') : c == 0x2029) break;
    ++end;
  }
  if (end < length()) {
    if (text_[end] == u'\r' && end + 1 < length() && text_[end + 1] == u'\n')
      end += 2;
    else
      end += 1;
  }
  return {start, end - start};
}

bool AttributedText::operator==(const AttributedText& other) const {
  if (text_ != other.text_) return false;
  // Compare run by run on the merged boundaries.
  bool equal = true;
  qsizetype i = 0;
  while (equal && i < length()) {
    TextRange a, b;
    const Attributes& left = attributesAt(i, &a);
    const Attributes& right = other.attributesAt(i, &b);
    if (left != right) return false;
    i = std::min(a.end(), b.end());
  }
  return equal;
}

}  // namespace tessaril::markdown
