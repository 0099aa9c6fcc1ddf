#include "markdown/model/MarkdownDocument.hpp"

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"

#include <QTextBlock>
#include <QTextCursor>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tessaril::markdown::MarkdownDocument {
namespace K = MarkdownAttributeKey;

namespace {

// Qt hashes a format's custom-typed values by type name alone, so formats that differ only in a source
// slice, an attachment or a paragraph style would all fall into one hash chain and make every insertion
// compare against all of them. Such values are therefore stored as text ids; the document keeps the
// objects in this registry, a child object of the QTextDocument.
class ValueRegistry : public QObject {
 public:
  explicit ValueRegistry(QTextDocument* document) : QObject(document) { setObjectName(kName); }
  static inline const QString kName = QStringLiteral("tessaril.markdown.values");

  static ValueRegistry* of(const QTextDocument& document) {
    return document.findChild<ValueRegistry*>(kName, Qt::FindDirectChildrenOnly);
  }
  static ValueRegistry* ensure(QTextDocument& document) {
    if (auto* registry = of(document)) return registry;
    return new ValueRegistry(&document);
  }

  // Takes in the values another registry (one that belongs to no document) named.
  void take(const std::vector<std::pair<QString, QVariant>>& values) {
    for (const auto& [id, value] : values) values_.insert(id, value);
  }
  // Where the ids this registry gives out are also written down with their values, if anywhere.
  std::vector<std::pair<QString, QVariant>>* journal = nullptr;

  QString idFor(const QVariant& value) {
    QString id;
    if (value.typeId() == qMetaTypeId<MarkdownSourceSliceRef>()) {
      // The runs of one block follow each other and share its slice. The registry keeps every slice it
      // was given, so an address seen last is still that slice's.
      const void* slice = static_cast<const MarkdownSourceSliceRef*>(value.constData())->slice.get();
      if (slice && slice == lastSlice_) return lastSliceID_;
      id.reserve(24);
      id += QStringLiteral("slice:");
      appendHex(id, reinterpret_cast<quintptr>(slice));
      keep(id, value);
      lastSlice_ = slice;
      lastSliceID_ = id;
      return id;
    } else if (value.typeId() == qMetaTypeId<MarkdownAttachmentRef>()) {
      id.reserve(28);
      id += QStringLiteral("attachment:");
      appendHex(id, reinterpret_cast<quintptr>(static_cast<const MarkdownAttachmentRef*>(value.constData())->object.get()));
    } else if (value.typeId() == qMetaTypeId<MarkdownParagraphStyle>()) {
      // Writing the id's numbers is the dear part: each distinct style is written once.
      const auto& style = *static_cast<const MarkdownParagraphStyle*>(value.constData());
      // A table cell's style is its own: looking it up first would only cost a hash of all its numbers.
      if (style.tableCell) {
        id = styleID(style);
        keep(id, value);
        return id;
      }
      auto known = styleIDs_.constFind(style);
      if (known == styleIDs_.constEnd()) known = styleIDs_.insert(style, styleID(style));
      id = *known;
    } else
      return {};
    keep(id, value);
    return id;
  }
  QVariant value(const QString& id) const { return values_.value(id); }
  bool contains(const QString& id) const { return values_.contains(id); }

 private:
  void keep(const QString& id, const QVariant& value) {
    values_.insert(id, value);
    if (journal) journal->emplace_back(id, value);
  }
  // Appends `v` as QString::number(v, 'g', 17) writes it; whole numbers (most of a style's values) are
  // spelled digit by digit, which gives the same text for them.
  static void appendNumber(QVarLengthArray<char16_t, 256>& id, double v) {
    if (!(std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 1e15 && !(v == 0 && std::signbit(v)))) {
      const QString general = QString::number(v, 'g', 17);
      id.append(reinterpret_cast<const char16_t*>(general.constData()), general.size());
      return;
    }
    char16_t digits[20];
    qsizetype at = std::size(digits);
    quint64 n = quint64(std::abs(v));
    do digits[--at] = char16_t(u'0' + n % 10);
    while ((n /= 10) != 0);
    if (v < 0) digits[--at] = u'-';
    id.append(digits + at, qsizetype(std::size(digits)) - at);
  }
  // The hexadecimal digits of `n`, at the end of `digits`; returns where they begin.
  static qsizetype hexDigits(quintptr n, char16_t (&digits)[2 * sizeof(quintptr)]) {
    qsizetype at = std::size(digits);
    do digits[--at] = char16_t(u"0123456789abcdef"[n % 16]);
    while ((n /= 16) != 0);
    return at;
  }
  static void appendHex(QString& id, quintptr n) {
    char16_t digits[2 * sizeof(quintptr)];
    const qsizetype at = hexDigits(n, digits);
    id.append(QStringView(digits + at, qsizetype(std::size(digits)) - at));
  }
  static void appendText(QVarLengthArray<char16_t, 256>& id, QStringView text) {
    id.append(reinterpret_cast<const char16_t*>(text.data()), text.size());
  }
  static QString styleID(const MarkdownParagraphStyle& s) {
    QVarLengthArray<char16_t, 256> id;
    appendText(id, u"style:");
    for (double v : {s.minimumLineHeight, s.maximumLineHeight, s.lineSpacing, s.paragraphSpacing, s.paragraphSpacingBefore,
                     s.firstLineHeadIndent, s.headIndent, s.tailIndent, double(s.alignment), double(s.hasTextBlock),
                     s.blockWidthPercent, s.blockPaddingTop, s.blockPaddingLeft, s.blockPaddingBottom, s.blockPaddingRight}) {
      appendNumber(id, v);
      id.append(u',');
    }
    for (double v : s.tabStops) {
      appendNumber(id, v);
      id.append(u';');
    }
    if (const auto& cell = s.tableCell) {
      appendText(id, u"cell:");
      char16_t digits[2 * sizeof(quintptr)];
      const qsizetype at = hexDigits(reinterpret_cast<quintptr>(cell->table.get()), digits);
      id.append(digits + at, qsizetype(std::size(digits)) - at);
      for (double v : {double(cell->row), double(cell->column), double(cell->rowSpan), double(cell->columnSpan),
                       cell->widthPercent, cell->borderWidth, cell->paddingLeft, cell->paddingRight, cell->paddingTop,
                       cell->paddingBottom, double(cell->verticallyCentred), double(cell->headerBackground)}) {
        id.append(u',');
        appendNumber(id, v);
      }
    }
    return QString(reinterpret_cast<const QChar*>(id.constData()), id.size());
  }
  QHash<QString, QVariant> values_;
  QHash<MarkdownParagraphStyle, QString> styleIDs_;
  const void* lastSlice_ = nullptr;
  QString lastSliceID_;
};

bool isIntegerKey(const QString& key) {
  namespace K = MarkdownAttributeKey;
  return key == K::listOrdinal() || key == K::taskDepth() || key == K::quoteDepth() || key == K::tableRow() ||
         key == K::tableColumn() || key == K::tableAlignment();
}

// A value as stored in a format: custom types as registry ids, 64-bit integers as int where they fit
// (Qt hashes int by value).
QVariant storedValue(const QVariant& value, ValueRegistry* registry) {
  if (registry) {
    const QString id = registry->idFor(value);
    if (!id.isEmpty()) return id;
  }
  if (value.typeId() == QMetaType::LongLong) {
    const qint64 v = value.toLongLong();
    if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) return int(v);
  }
  return value;
}

QVariant loadedValue(const QString& key, const QVariant& value, const ValueRegistry* registry) {
  if (registry && value.typeId() == QMetaType::QString && registry->contains(value.toString()))
    return registry->value(value.toString());
  if (value.typeId() == QMetaType::Int && isIntegerKey(key)) return qint64(value.toInt());
  return value;
}

const QHash<QString, int>& keyIDs() {
  static const QHash<QString, int> ids = [] {
    QHash<QString, int> map;
    int next = QTextFormat::UserProperty + 1;
    for (const QString& key : K::allConstantKeys()) map.insert(key, next++);
    for (MarkdownInlineMark mark : allInlineMarks()) map.insert(K::inlineMarkKey(mark), next++);
    return map;
  }();
  return ids;
}

const QHash<int, QString>& idKeys() {
  static const QHash<int, QString> keys = [] {
    QHash<int, QString> map;
    for (auto it = keyIDs().cbegin(); it != keyIDs().cend(); ++it) map.insert(it.value(), it.key());
    return map;
  }();
  return keys;
}

QTextBlockFormat blockFormat(const QVariant& styleValue, ValueRegistry* registry) {
  QTextBlockFormat format;
  if (styleValue.typeId() != qMetaTypeId<MarkdownParagraphStyle>()) return format;
  const auto style = styleValue.value<MarkdownParagraphStyle>();
  format.setProperty(kParagraphStyleProperty, storedValue(styleValue, registry));
  if (style.minimumLineHeight > 0) {
    const bool fixed = style.maximumLineHeight > 0 && style.maximumLineHeight == style.minimumLineHeight;
    format.setLineHeight(style.minimumLineHeight,
                         fixed ? QTextBlockFormat::FixedHeight : QTextBlockFormat::MinimumHeight);
  }
  format.setTopMargin(style.paragraphSpacingBefore + (style.hasTextBlock ? style.blockPaddingTop : 0));
  format.setBottomMargin(style.paragraphSpacing + (style.hasTextBlock ? style.blockPaddingBottom : 0));
  format.setLeftMargin(style.headIndent + (style.hasTextBlock ? style.blockPaddingLeft : 0));
  format.setTextIndent(style.firstLineHeadIndent - style.headIndent);
  format.setRightMargin((style.tailIndent < 0 ? -style.tailIndent : 0) + (style.hasTextBlock ? style.blockPaddingRight : 0));
  format.setAlignment(style.alignment == 1 ? Qt::AlignHCenter : style.alignment == 2 ? Qt::AlignRight : Qt::AlignLeft);
  QList<QTextOption::Tab> tabs;
  for (double stop : style.tabStops) tabs.append(QTextOption::Tab(stop, QTextOption::LeftTab));
  if (!tabs.isEmpty()) format.setTabPositions(tabs);
  return format;
}

QTextCharFormat convertedFormat(const Attributes& attributes, ValueRegistry* registry);

// Works a format's hash out now and keeps it in the format: the copies made from it (the cursor makes one
// for every insertion) then take it along instead of hashing the two dozen properties again. Comparing two
// formats of one type with different contents is what makes Qt work the hashes out.
void keepHash(const QTextFormat& format) {
  // The probes' own hashes are worked out at once, so that probing only ever reads them.
  auto makeProbe = [](int type) {
    QTextFormat probe(type), other(type);
    probe.setProperty(QTextFormat::UserProperty, 0);
    other.setProperty(QTextFormat::UserProperty, 1);
    (void)(probe == other);
    return probe;
  };
  static const QTextFormat charProbe = makeProbe(QTextFormat::CharFormat);
  static const QTextFormat blockProbe = makeProbe(QTextFormat::BlockFormat);
  const QTextFormat& probe = format.type() == QTextFormat::BlockFormat ? blockProbe : charProbe;
  if (format.type() == probe.type() && format.propertyCount() > 0) (void)(format == probe);
}

}  // namespace

std::optional<int> propertyID(const QString& key) {
  const auto found = keyIDs().constFind(key);
  if (found == keyIDs().constEnd()) return std::nullopt;
  return *found;
}

std::optional<QString> keyForProperty(int id) {
  const auto found = idKeys().constFind(id);
  if (found == idKeys().constEnd()) return std::nullopt;
  return *found;
}

QTextCharFormat charFormat(const Attributes& attributes) { return charFormat(attributes, nullptr); }

QTextCharFormat charFormat(const Attributes& attributes, QTextDocument* document) {
  return convertedFormat(attributes, document ? ValueRegistry::ensure(*document) : nullptr);
}

namespace {

QTextCharFormat convertedFormat(const Attributes& attributes, ValueRegistry* registry) {
  QTextCharFormat format;
  for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
    const QString& key = it.key();
    const QVariant& value = it.value();
    if (const auto id = propertyID(key)) {
      format.setProperty(*id, storedValue(value, registry));
    } else if (key == DisplayKey::font && value.typeId() == QMetaType::QFont) {
      format.setFont(value.value<QFont>(), QTextCharFormat::FontPropertiesAll);
    } else if (key == DisplayKey::foreground && value.typeId() == QMetaType::QColor) {
      format.setForeground(value.value<QColor>());
    } else if (key == DisplayKey::background && value.typeId() == QMetaType::QColor) {
      format.setBackground(value.value<QColor>());
    } else if (key == DisplayKey::link) {
      const QString href = value.typeId() == QMetaType::QUrl ? value.toUrl().toString(QUrl::FullyEncoded) : value.toString();
      format.setAnchor(true);
      format.setAnchorHref(href);
    } else if (key == DisplayKey::underlineStyle) {
      format.setFontUnderline(value.toInt() != 0);
    } else if (key == DisplayKey::underlineColor && value.typeId() == QMetaType::QColor) {
      format.setUnderlineColor(value.value<QColor>());
    } else if (key == DisplayKey::strikethroughStyle) {
      format.setFontStrikeOut(value.toInt() != 0);
    } else if (key == DisplayKey::kern) {
      format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
      format.setFontLetterSpacing(value.toDouble());
    } else if (key == DisplayKey::baselineOffset) {
      format.setProperty(kBaselineOffsetProperty, value.toDouble());
      format.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
    } else if (key == DisplayKey::toolTip) {
      format.setToolTip(value.toString());
    } else if (key == DisplayKey::attachment) {
      format.setObjectType(kAttachmentObjectType);
      format.setProperty(kAttachmentProperty, storedValue(value, registry));
    }
  }
  return format;
}

}  // namespace

Attributes attributes(const QTextCharFormat& format) { return attributes(format, nullptr); }

Attributes attributes(const QTextCharFormat& format, const QTextDocument* document) {
  const ValueRegistry* registry = document ? ValueRegistry::of(*document) : nullptr;
  Attributes result;
  const QMap<int, QVariant> properties = format.properties();
  for (auto it = properties.cbegin(); it != properties.cend(); ++it)
    if (const auto key = keyForProperty(it.key())) result.insert(*key, loadedValue(*key, it.value(), registry));
  if (format.hasProperty(QTextFormat::FontPointSize) || format.hasProperty(QTextFormat::FontFamilies))
    result.insert(DisplayKey::font, format.font());
  if (format.hasProperty(QTextFormat::ForegroundBrush)) result.insert(DisplayKey::foreground, format.foreground().color());
  if (format.hasProperty(QTextFormat::BackgroundBrush)) result.insert(DisplayKey::background, format.background().color());
  if (format.isAnchor() && format.hasProperty(QTextFormat::AnchorHref)) result.insert(DisplayKey::link, format.anchorHref());
  if (format.fontUnderline()) result.insert(DisplayKey::underlineStyle, 1);
  if (format.hasProperty(QTextFormat::TextUnderlineColor)) result.insert(DisplayKey::underlineColor, format.underlineColor());
  if (format.fontStrikeOut()) result.insert(DisplayKey::strikethroughStyle, 1);
  if (format.hasProperty(QTextFormat::FontLetterSpacing)) result.insert(DisplayKey::kern, format.fontLetterSpacing());
  if (format.hasProperty(kBaselineOffsetProperty)) result.insert(DisplayKey::baselineOffset, format.property(kBaselineOffsetProperty));
  if (format.hasProperty(QTextFormat::TextToolTip)) result.insert(DisplayKey::toolTip, format.toolTip());
  if (format.hasProperty(kAttachmentProperty))
    result.insert(DisplayKey::attachment, loadedValue(DisplayKey::attachment, format.property(kAttachmentProperty), registry));
  return result;
}

namespace {

// What the cursor is asked for, in order: a piece of text in its format, then, when `block`, a paragraph
// break with the next paragraph's block format and the format of the separator.
struct Insertion {
  QString text;
  QTextCharFormat format;
  bool block = false;
  QTextBlockFormat blockFormat;
  QTextCharFormat separatorFormat;
};

// Insertions in order, with the values of the registry first named in them.
struct Batch {
  std::vector<Insertion> insertions;
  std::vector<std::pair<QString, QVariant>> values;
};

// Insertions handed from the thread that converts the runs to the one that fills the document, a batch at
// a time.
class InsertionQueue {
 public:
  // Beyond `limit` batches waiting (0: no limit), the converter waits for the filling to take some: the
  // insertions of a whole note held at once would stay in the process's memory after they are freed.
  void setLimit(size_t limit) { limit_ = limit; }
  void push(Batch&& batch) {
    {
      std::unique_lock lock(mutex_);
      taken_.wait(lock, [&] { return limit_ == 0 || batches_.size() < limit_ || stopped_; });
      batches_.push_back(std::move(batch));
    }
    ready_.notify_all();
  }
  // Lets a waiting converter go on (to find that it is to stop).
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    taken_.notify_all();
  }
  void finish(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      error_ = std::move(error);
    }
    ready_.notify_all();
  }
  // The next batch; false once the converter has finished and everything was taken.
  bool pop(Batch& batch) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !batches_.empty() || done_; });
    if (batches_.empty()) return false;
    batch = std::move(batches_.front());
    batches_.pop_front();
    lock.unlock();
    taken_.notify_all();
    return true;
  }
  std::exception_ptr error() const { return error_; }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable taken_;
  std::deque<Batch> batches_;
  size_t limit_ = 0;
  bool stopped_ = false;
  bool done_ = false;
  std::exception_ptr error_;
};

// Converts the runs of `text` inside `range` to insertions, in order, handing each to `handOver`. Touches
// nothing of the document but the value registry given.
template <typename HandOver>
void convertRuns(const AttributedText& text, TextRange range, ValueRegistry* registry, QTextBlockFormat& firstBlockFormat,
                 HandOver&& handOver) {
  const QString& s = text.string();
  // Block format of each paragraph comes from the paragraph style at its first character.
  auto styleAt = [&](qsizetype index) {
    return index < text.length() ? text.attribute(DisplayKey::paragraphStyle, index) : QVariant();
  };
  // Runs and paragraphs repeat a few formats many times: each distinct one is converted once.
  QHash<Attributes, QTextCharFormat> charFormats;
  QHash<MarkdownParagraphStyle, QTextBlockFormat> blockFormats;
  // Paragraphs whose runs share one set share its style value too: the last one is known by its address.
  const void* lastStyle = nullptr;
  QTextBlockFormat lastBlockFormat;
  auto blockFormatAt = [&](qsizetype index) {
    const QVariant style = styleAt(index);
    if (style.typeId() != qMetaTypeId<MarkdownParagraphStyle>()) return QTextBlockFormat();
    // Only a value held apart has an address of its own (one held in the variant lives on this stack).
    const bool apart = style.data_ptr().is_shared;
    if (apart && style.constData() == lastStyle) return lastBlockFormat;
    const auto& key = *static_cast<const MarkdownParagraphStyle*>(style.constData());
    if (key.tableCell) {
      // A table cell's style names its table and place: no other paragraph has it, so it is not kept.
      lastBlockFormat = blockFormat(style, registry);
      keepHash(lastBlockFormat);
    } else {
      auto found = blockFormats.constFind(key);
      if (found == blockFormats.constEnd()) {
        found = blockFormats.insert(key, blockFormat(style, registry));
        keepHash(*found);
      }
      lastBlockFormat = *found;
    }
    lastStyle = apart ? style.constData() : nullptr;
    return lastBlockFormat;
  };
  // A one-of-a-kind set (its slice, attachment, token, table or block id belongs to one run or block) is
  // converted once per shared rest and list of such keys, with a stand-in value where each of those entries
  // goes; each run then puts its own values in those places, so the format's properties keep the order a
  // whole conversion gives them. The paragraph style is left out of the shared rest: it is the block's, and
  // no character format holds it (the cells of tables would otherwise each have a rest of their own).
  struct Shape {
    Attributes rest;
    QStringList keys;
    QTextCharFormat format;
    QVarLengthArray<int, 4> properties;  // empty: some key has no property of its own, convert whole
    // The last format made from this shape and the values it was given: the runs of one block that
    // share their marks (the plain text between its bold and italic words) share their slice too.
    QList<QVariant> lastValues;
    QTextCharFormat lastFormat;
  };
  // By the hash of the rest, worked out and compared in place (most runs find a shape made before).
  QHash<size_t, std::vector<Shape>> shapes;
  std::vector<const Attributes::Entry*> own;
  auto oneOffFormat = [&](const Attributes& attributes) {
    own.clear();
    size_t hash = 0;
    for (const Attributes::Entry& entry : attributes) {
      if (detail::isOneOffEntry(entry.first, entry.second)) {
        own.push_back(&entry);
        hash = qHashMulti(hash, entry.first);
      } else if (entry.first != DisplayKey::paragraphStyle) {
        hash = detail::entryHash(hash, entry);
      }
    }
    if (own.empty()) return convertedFormat(attributes, registry);
    // The rest: every entry but those and the paragraph style.
    auto inRest = [&](const QString& key) {
      if (key == DisplayKey::paragraphStyle) return false;
      for (const Attributes::Entry* entry : own)
        if (entry->first == key) return false;
      return true;
    };
    auto sameKeys = [&](const QStringList& keys) {
      if (keys.size() != qsizetype(own.size())) return false;
      for (size_t k = 0; k < own.size(); ++k)
        if (keys[qsizetype(k)] != own[k]->first) return false;
      return true;
    };
    std::vector<Shape>& candidates = shapes[hash];
    Shape* shape = nullptr;
    for (Shape& candidate : candidates)
      if (sameKeys(candidate.keys) && attributes.equalsWhere(candidate.rest, inRest)) {
        shape = &candidate;
        break;
      }
    if (!shape) {
      Shape made;
      made.rest = attributes.filtered(inRest);
      Attributes standIn = made.rest;
      for (const Attributes::Entry* entry : own) {
        made.keys.append(entry->first);
        int property = -1;
        if (const auto id = propertyID(entry->first)) property = *id;
        else if (entry->first == DisplayKey::attachment) property = kAttachmentProperty;
        if (property < 0) {
          made.properties.clear();
          break;
        }
        made.properties.append(property);
        standIn.insert(entry->first, QVariant(0));
      }
      if (!made.properties.isEmpty()) made.format = convertedFormat(standIn, registry);
      candidates.push_back(std::move(made));
      shape = &candidates.back();
    }
    if (shape->properties.isEmpty()) return convertedFormat(attributes, registry);
    bool same = shape->lastValues.size() == qsizetype(own.size());
    for (size_t k = 0; same && k < own.size(); ++k) {
      // Of one type too: QVariant compares numbers of different types by value, but stores them apart.
      const QVariant& last = shape->lastValues[qsizetype(k)];
      same = last.typeId() == own[k]->second.typeId() && last == own[k]->second;
    }
    if (same) return shape->lastFormat;
    QTextCharFormat format = shape->format;
    shape->lastValues.clear();
    for (size_t k = 0; k < own.size(); ++k) {
      format.setProperty(shape->properties[qsizetype(k)], storedValue(own[k]->second, registry));
      shape->lastValues.append(own[k]->second);
    }
    keepHash(format);
    shape->lastFormat = format;
    return format;
  };
  if (range.location == 0) firstBlockFormat = blockFormatAt(0);
  text.enumerateRuns(range, [&](TextRange run, const Attributes& attributes) {
    // A set no other run can share is converted without the table of shared sets.
    const bool ownSet = detail::isOneOff(attributes);
    QTextCharFormat single;
    if (ownSet) single = oneOffFormat(attributes);
    auto knownFormat = ownSet ? charFormats.constEnd() : charFormats.constFind(attributes);
    if (!ownSet && knownFormat == charFormats.constEnd())
    {
      knownFormat = charFormats.insert(attributes, convertedFormat(attributes, registry));
      keepHash(*knownFormat);
    }
    const QTextCharFormat& format = ownSet ? single : *knownFormat;
    if (ownSet) keepHash(single);
    qsizetype start = run.location;
    for (qsizetype i = run.location; i < run.end(); ++i) {
      const QChar c = s[i];
      if (!isParagraphSeparator(c)) continue;
      Insertion insertion;
      if (i > start) {
        insertion.text = s.mid(start, i - start);
        insertion.text.replace(QChar(0xFDD0), QChar(0xFFFD)).replace(QChar(0xFDD1), QChar(0xFFFD));
      }
      insertion.format = format;
      insertion.block = true;
      insertion.blockFormat = blockFormatAt(i + 1);
      insertion.separatorFormat = format;
      if (c != u'\n') {
        insertion.separatorFormat.setProperty(kSeparatorProperty, QString(c));
        keepHash(insertion.separatorFormat);
      }
      handOver(std::move(insertion));
      start = i + 1;
    }
    if (run.end() > start) {
      Insertion insertion;
      insertion.text = s.mid(start, run.end() - start);
      insertion.text.replace(QChar(0xFDD0), QChar(0xFFFD)).replace(QChar(0xFDD1), QChar(0xFFFD));
      insertion.format = format;
      handOver(std::move(insertion));
    }
  });
}

// From this length on, the runs are converted on threads of their own while the document is filled.
constexpr qsizetype kConcurrentWriteLength = 16 * 1024;

void insert(QTextCursor& cursor, const Insertion& insertion) {
  if (!insertion.text.isEmpty()) cursor.insertText(insertion.text, insertion.format);
  if (insertion.block) cursor.insertBlock(insertion.blockFormat, insertion.separatorFormat);
}

// The whole text at once, converted on this thread: for texts too short to be worth a thread.
void writeDirectly(const AttributedText& text, QTextDocument& document, ValueRegistry* registry) {
  QTextCursor cursor(&document);
  cursor.beginEditBlock();
  QTextBlockFormat firstBlockFormat;
  bool first = true;
  auto setFirstBlockFormat = [&] {
    if (std::exchange(first, false)) cursor.setBlockFormat(firstBlockFormat);
  };
  convertRuns(text, TextRange{0, text.length()}, registry, firstBlockFormat, [&](Insertion&& insertion) {
    setFirstBlockFormat();
    insert(cursor, insertion);
  });
  setFirstBlockFormat();
  cursor.endEditBlock();
}

// How far each converter may run ahead of the filling, in batches.
constexpr size_t kQueuedBatches = 48;

// Tells a converter that the filling was given up.
struct Stopped {};


// Each paragraph from `from` up to `end` takes its block format from the paragraph style at its start in `result`.
void formatTouchedBlocks(QTextDocument& document, qsizetype from, qsizetype end, const AttributedText& result,
                         ValueRegistry* registry) {
  end = std::min<qsizetype>(end, result.length());
  for (QTextBlock block = document.findBlock(int(from)); block.isValid(); block = block.next()) {
    const qsizetype start = block.position();
    if (start > end) break;
    const QVariant style = start < result.length() ? result.attribute(DisplayKey::paragraphStyle, start) : QVariant();
    QTextCursor blockCursor(block);
    blockCursor.setBlockFormat(blockFormat(style, registry));
  }
}

}  // namespace

// Converting the runs costs more than Qt's inserting them. Two threads convert a half each, from the start
// and from the paragraph nearest the middle, while the document's thread fills the document in order. They
// read their own copy of the text and write only registries of their own: each batch carries the values
// first named in it, and they join the document's registry before its insertions go in, so that whatever
// reads the document between two fillings finds every value it names.
class ProgressiveWrite::Filling {
 public:
  Filling(const AttributedText& text, QTextDocument& document)
      : text_(text), document_(document), registry_(ValueRegistry::ensure(document)) {
    withoutUndo([&] { document_.clear(); });
    if (text_.length() < kConcurrentWriteLength) {
      withoutUndo([&] { writeDirectly(text_, document_, registry_); });
      filled_ = text_.length();
      current_ = 2;
      return;
    }
    const QString& s = text_.string();
    qsizetype middle = text_.length() / 2;
    while (middle < text_.length() && !isParagraphSeparator(s[middle - 1])) ++middle;
    halves_[0] = TextRange{0, middle};
    halves_[1] = TextRange{middle, text_.length() - middle};
    // The sets of the runs keep their hash and kind once asked: both threads ask the same shared sets, so
    // they are asked here first and the threads only read the answers.
    for (const AttributedText::Run& run : text_.runs())
      if (!detail::isOneOff(run.attributes)) (void)run.attributes.hash();
    for (int half = 0; half < 2; ++half) {
      try {
        queues_[half].setLimit(kQueuedBatches);
        converters_[half] = std::thread([this, half] { convert(half); });
      } catch (const std::system_error&) {
        queues_[half].setLimit(0);
        convert(half);  // no thread to be had: this half is converted here first, then filled
      }
    }
  }

  ~Filling() {
    stop_.store(true, std::memory_order_relaxed);
    for (InsertionQueue& queue : queues_) queue.stop();
    for (std::thread& converter : converters_)
      if (converter.joinable()) converter.join();
  }

  template <typename More>
  void fill(More&& more) {
    if (current_ == 2) return;
    withoutUndo([&] {
      QTextCursor cursor(&document_);
      // Inside the edit block the cursor does not ask the layout where it is: outside, moving it to the
      // end would lay out and place the whole of what was filled before.
      cursor.beginEditBlock();
      cursor.movePosition(QTextCursor::End);
      Batch batch;
      while (current_ < 2 && more()) {
        if (!queues_[current_].pop(batch)) {
          ++current_;
          continue;
        }
        registry_->take(batch.values);
        // The first block's format is known before the first insertion is handed over.
        if (!batch.insertions.empty() && !std::exchange(any_, true)) cursor.setBlockFormat(firstBlockFormat_);
        for (const Insertion& insertion : batch.insertions) {
          insert(cursor, insertion);
          filled_ += insertion.text.size() + (insertion.block ? 1 : 0);
        }
      }
      if (current_ == 2) {
        for (std::thread& converter : converters_)
          if (converter.joinable()) converter.join();
        if (!any_) cursor.setBlockFormat(firstBlockFormat_);
      }
      cursor.endEditBlock();
    });
    if (current_ == 2)
      for (InsertionQueue& queue : queues_)
        if (queue.error()) std::rethrow_exception(queue.error());
  }

  bool finished() const { return current_ == 2; }
  qsizetype filled() const { return filled_; }
  qsizetype length() const { return text_.length(); }

 private:
  template <typename Work>
  void withoutUndo(Work&& work) {
    const bool undo = document_.isUndoRedoEnabled();
    document_.setUndoRedoEnabled(false);
    try {
      work();
    } catch (...) {
      document_.setUndoRedoEnabled(undo);
      throw;
    }
    document_.setUndoRedoEnabled(undo);
  }

  void convert(int half) {
    std::exception_ptr error;
    ValueRegistry registry(nullptr);
    try {
      constexpr size_t kBatch = 256;
      Batch batch;
      batch.insertions.reserve(kBatch);
      registry.journal = &batch.values;
      bool handedFirst = false;
      QTextBlockFormat unused;
      convertRuns(text_, halves_[half], &registry, half == 0 ? firstBlockFormat_ : unused, [&](Insertion&& insertion) {
        batch.insertions.push_back(std::move(insertion));
        // The first batch goes out at once, so that the filling starts at once.
        if (batch.insertions.size() == kBatch || !handedFirst) {
          if (stop_.load(std::memory_order_relaxed)) throw Stopped{};
          handedFirst = true;
          queues_[half].push(std::exchange(batch, {}));
          batch.insertions.reserve(kBatch);
        }
      });
      if (!batch.insertions.empty() || !batch.values.empty()) queues_[half].push(std::move(batch));
    } catch (const Stopped&) {
    } catch (...) {
      error = std::current_exception();
    }
    registry.journal = nullptr;
    queues_[half].finish(error);
  }

  const AttributedText text_;
  QTextDocument& document_;
  ValueRegistry* registry_;
  TextRange halves_[2];
  InsertionQueue queues_[2];
  std::thread converters_[2];
  std::atomic<bool> stop_{false};
  QTextBlockFormat firstBlockFormat_;  // written by the first converter before its first batch
  int current_ = 0;                    // the queue being filled from; 2 once everything is in
  bool any_ = false;
  qsizetype filled_ = 0;
};

ProgressiveWrite::ProgressiveWrite(const AttributedText& text, QTextDocument& document)
    : filling_(std::make_unique<Filling>(text, document)) {}

ProgressiveWrite::~ProgressiveWrite() = default;

void ProgressiveWrite::fillTo(qsizetype length) {
  filling_->fill([&] { return filling_->filled() < length; });
}

void ProgressiveWrite::fillFor(std::chrono::microseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  bool first = true;
  filling_->fill([&] { return std::exchange(first, false) || std::chrono::steady_clock::now() < until; });
}

void ProgressiveWrite::finish() {
  filling_->fill([] { return true; });
}

bool ProgressiveWrite::finished() const { return filling_->finished(); }
qsizetype ProgressiveWrite::filledLength() const { return filling_->filled(); }
qsizetype ProgressiveWrite::length() const { return filling_->length(); }

void write(const AttributedText& text, QTextDocument& document) {
  if (text.length() < kConcurrentWriteLength) {
    const bool undo = document.isUndoRedoEnabled();
    document.setUndoRedoEnabled(false);
    document.clear();
    writeDirectly(text, document, ValueRegistry::ensure(document));
    document.setUndoRedoEnabled(undo);
    return;
  }
  ProgressiveWrite(text, document).finish();
}

// Text view: in-place replacement for the editing surface.
void replace(QTextDocument& document, TextRange range, const AttributedText& replacement, const AttributedText& result) {
  ValueRegistry* registry = ValueRegistry::ensure(document);
  QTextCursor cursor(&document);
  cursor.beginEditBlock();
  cursor.setPosition(int(range.location));
  if (range.length > 0) {
    cursor.setPosition(int(range.end()), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  const QString& s = replacement.string();
  replacement.enumerateRuns(TextRange{0, replacement.length()}, [&](TextRange run, const Attributes& attributes) {
    const QTextCharFormat format = charFormat(attributes, &document);
    qsizetype start = run.location;
    auto insertPiece = [&](qsizetype from, qsizetype to) {
      if (to <= from) return;
      QString piece = s.mid(from, to - from);
      piece.replace(QChar(0xFDD0), QChar(0xFFFD)).replace(QChar(0xFDD1), QChar(0xFFFD));
      cursor.insertText(piece, format);
    };
    for (qsizetype i = run.location; i < run.end(); ++i) {
      const QChar c = s[i];
      if (!isParagraphSeparator(c)) continue;
      insertPiece(start, i);
      QTextCharFormat separatorFormat = format;
      if (c != u'\n') separatorFormat.setProperty(kSeparatorProperty, QString(c));
      cursor.insertBlock(QTextBlockFormat(), separatorFormat);
      start = i + 1;
    }
    insertPiece(start, run.end());
  });
  // The paragraphs the edit touched take their block format from the paragraph style at their start.
  formatTouchedBlocks(document, range.location, range.location + replacement.length() + 1, result, registry);
  cursor.endEditBlock();
}

void restyle(QTextDocument& document, TextRange range, const AttributedText& restyled, const AttributedText& result) {
  if (range.length <= 0) return;
  ValueRegistry* registry = ValueRegistry::ensure(document);
  QTextCursor cursor(&document);
  cursor.beginEditBlock();
  const QString& s = restyled.string();
  auto formatPiece = [&](qsizetype from, qsizetype to, const QTextCharFormat& format) {
    if (to <= from) return;
    cursor.setPosition(int(range.location + from));
    cursor.setPosition(int(range.location + to), QTextCursor::KeepAnchor);
    cursor.setCharFormat(format);
  };
  restyled.enumerateRuns(TextRange{0, restyled.length()}, [&](TextRange run, const Attributes& attributes) {
    const QTextCharFormat format = charFormat(attributes, &document);
    qsizetype start = run.location;
    for (qsizetype i = run.location; i < run.end(); ++i) {
      const QChar c = s[i];
      if (!isParagraphSeparator(c)) continue;
      formatPiece(start, i, format);
      // A separator's format is that of the block after it, with the separator it stands for.
      QTextCharFormat separatorFormat = format;
      if (c != u'\n') separatorFormat.setProperty(kSeparatorProperty, QString(c));
      formatPiece(i, i + 1, separatorFormat);
      start = i + 1;
    }
    formatPiece(start, run.end(), format);
  });
  formatTouchedBlocks(document, range.location, range.end() + 1, result, registry);
  cursor.endEditBlock();
}

std::optional<MarkdownParagraphStyle> paragraphStyle(const QTextBlock& block) {
  const QTextDocument* document = block.document();
  if (!document) return std::nullopt;
  const QVariant value = loadedValue(DisplayKey::paragraphStyle, block.blockFormat().property(kParagraphStyleProperty),
                                     ValueRegistry::of(*document));
  if (value.typeId() != qMetaTypeId<MarkdownParagraphStyle>()) return std::nullopt;
  return value.value<MarkdownParagraphStyle>();
}

AttributedText read(const QTextDocument& document) {
  const ValueRegistry* registry = ValueRegistry::of(document);
  AttributedText result;
  // Fragments share the document's formats: each format index is converted once.
  QHash<int, Attributes> converted;
  auto attributesOf = [&](int index, const QTextCharFormat& format) -> const Attributes& {
    auto found = converted.constFind(index);
    if (found == converted.constEnd()) found = converted.insert(index, attributes(format, &document));
    return *found;
  };
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    const QVariant style =
        loadedValue(DisplayKey::paragraphStyle, block.blockFormat().property(kParagraphStyleProperty), registry);
    const qsizetype paragraphStart = result.length();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      result.append(fragment.text(), attributesOf(fragment.charFormatIndex(), fragment.charFormat()));
    }
    const QTextBlock next = block.next();
    if (next.isValid()) {
      const QTextCharFormat separator = next.charFormat();
      const QString c = separator.property(kSeparatorProperty).toString();
      result.append(c.isEmpty() ? QStringLiteral("\n") : c, attributesOf(next.charFormatIndex(), separator));
    }
    if (style.isValid() && result.length() > paragraphStart)
      result.addAttribute(DisplayKey::paragraphStyle, style, TextRange{paragraphStart, result.length() - paragraphStart});
  }
  return result;
}

}  // namespace tessaril::markdown::MarkdownDocument

namespace tessaril::markdown::MarkdownCodec {

void fillTextDocument(QTextDocument& target, const QString& markdown, const std::optional<QUrl>& documentURL,
                      bool forEditing) {
  MarkdownDocument::write(attributedString(markdown, documentURL, forEditing), target);
}

QString markdown(const QTextDocument& document) { return markdown(MarkdownDocument::read(document)); }

}  // namespace tessaril::markdown::MarkdownCodec
