/*
 * Walks an attributed text or an editor document and writes what it holds as lines of plain text
 * that can be compared or hashed. Both entry points fill one output buffer, and source slices lead
 * back into the walk over runs, one level deeper. The numbering of ids and objects, and the record
 * of what has been described, last as long as the dump object and are not reset between calls, so
 * dumps to be compared need a new object each. With a hash given, the result ends up there and the
 * returned strings are empty.
 */
#pragma once

// A complete, canonical text form of a parsed document: every run with every attribute and value (fonts,
// colours, paragraph styles with their table cells, attachments, source slices with their own runs), and
// of the editor's QTextDocument: every block's text, block format and character formats. Values that are
// fresh on every parse (code block, table and token ids, object addresses) are replaced by their order of
// first appearance, and font families by their role, so that two parses of one text give one dump.
#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"

#include <QBrush>
#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QDataStream>
#include <QFont>
#include <QFontDatabase>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextOption>

#include <utility>

namespace tessaril::markdown::testing {

class DocumentDump {
 public:
  // With a sink, the dump is hashed as it is made instead of kept (a large note's dump is big).
  explicit DocumentDump(QCryptographicHash* sink = nullptr) : sink_(sink) {}

  QString document(const AttributedText& text) {
    runs(text, 0);
    return take();
  }

  QString textDocument(const QTextDocument& document) {
    QString& out = out_;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
      out += QStringLiteral("block ") + escaped(block.text()) + u'\n';
      out += QStringLiteral("  format") + properties(block.blockFormat().properties()) + u'\n';
      // An empty block has no fragments, so its character format would not appear anywhere without
      // this line.
      out += QStringLiteral("  char") + properties(block.charFormat().properties()) + u'\n';
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        out += QStringLiteral("  [") + escaped(fragment.text()) + u']' + properties(fragment.charFormat().properties()) +
               u'\n';
      }
      spill();
    }
    return take();
  }

 private:
  // Hands the buffer to the hash once it passes 1,048,576 UTF-16 units; without a sink it just
  // grows. Callers do this after whole lines, so no surrogate pair is split, and hashing the
  // pieces in turn equals hashing the whole text.
  void spill() {
    if (sink_ && out_.size() > (1 << 20)) {
      sink_->addData(out_.toUtf8());
      out_.clear();
    }
  }
  // Ends a dump: the sink gets what spill() left over, or the text is moved out. Either way the
  // buffer is empty for the next call.
  QString take() {
    if (sink_) {
      sink_->addData(out_.toUtf8());
      out_.clear();
      return {};
    }
    return std::exchange(out_, QString());
  }

  static QString escaped(QString text) {
    // Backslashes are doubled first; done later, that would also double the ones put in for line
    // breaks. The result fits on one line.
    text.replace(u'\\', QStringLiteral("\\\\")).replace(u'\n', QStringLiteral("\\n")).replace(u'\r', QStringLiteral("\\r"));
    QString out;
    for (QChar c : text) {
      if (c.unicode() >= 0x20 && c.unicode() < 0x7F)
        out += c;
      else if (c.unicode() >= 0x80 && !c.isSpace() && c.category() != QChar::Other_Format &&
               c.category() != QChar::Other_PrivateUse && !c.isSurrogate())
        out += c;
      else
        out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return out;
  }

  // Numbers values from 0 within their kind, in order of first use: ids p, q, p give id#0, id#1,
  // id#0. Two parses agree when their values repeat in the same pattern, whatever the values are.
  QString ordinal(const QString& kind, const QString& value) {
    QHash<QString, QString>& table = ordinals_[kind];
    if (!table.contains(value)) table.insert(value, kind + u'#' + QString::number(table.size()));
    return table.value(value);
  }
  // An address identifies an object only while it lives, so the dumped document has to keep its
  // objects alive until the end.
  QString ordinal(const QString& kind, const void* pointer) {
    return ordinal(kind, QString::number(reinterpret_cast<quintptr>(pointer), 16));
  }
  // True once for each kind and address. Callers print an object's details then and only its
  // number later, so a value shared by several runs is not written out again.
  bool firstSight(const QString& kind, const void* pointer) {
    const QString key = kind + QString::number(reinterpret_cast<quintptr>(pointer), 16);
    if (seen_.contains(key)) return false;
    seen_.insert(key);
    return true;
  }

  // Seventeen significant digits tell any two different doubles apart; 0.1 appears as
  // 0.10000000000000001.
  static QString number(double value) { return QString::number(value, 'g', 17); }

  static QString family(const QString& name) {
    if (name == QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()) return QStringLiteral("<general>");
    if (name == QFontDatabase::systemFont(QFontDatabase::FixedFont).family()) return QStringLiteral("<fixed>");
    return name;
  }

  static QString font(const QFont& f) {
    // The first field of QFont::toString() is the family, so it is replaced on its own. The
    // resolve mask records which properties were set explicitly, so fonts that look alike can
    // still differ in the dump.
    QStringList fields = f.toString().split(u',');
    if (!fields.isEmpty()) fields[0] = family(fields[0]);
    return QStringLiteral("font(") + fields.join(u',') + QStringLiteral(" families=") +
           [&] {
             QStringList names;
             for (const QString& name : f.families()) names << family(name);
             return names.join(u'|');
           }() +
           QStringLiteral(" resolve=") + QString::number(f.resolveMask(), 16) + u')';
  }

  QString style(const MarkdownParagraphStyle& s) {
    QString out = QStringLiteral("style(");
    for (double v : {s.minimumLineHeight, s.maximumLineHeight, s.lineSpacing, s.paragraphSpacing, s.paragraphSpacingBefore,
                     s.firstLineHeadIndent, s.headIndent, s.tailIndent})
      out += number(v) + u',';
    out += QString::number(s.alignment) + QStringLiteral(",tabs=");
    for (double v : s.tabStops) out += number(v) + u';';
    out += QStringLiteral(",block=") + (s.hasTextBlock ? QStringLiteral("1") : QStringLiteral("0"));
    for (double v : {s.blockWidthPercent, s.blockPaddingTop, s.blockPaddingLeft, s.blockPaddingBottom, s.blockPaddingRight})
      out += u',' + number(v);
    if (s.tableCell) {
      const MarkdownTableCellBlock& c = *s.tableCell;
      out += QStringLiteral(",cell(") + ordinal(QStringLiteral("table"), c.table.get());
      // The table's own data is printed with the first cell that names it. Its id is numbered in
      // the same series as the id attributes, so the dump shows whether the object and the text
      // agree.
      if (c.table && firstSight(QStringLiteral("table"), c.table.get()))
        out += QStringLiteral(" id=") + ordinal(QStringLiteral("id"), c.table->id()) + QStringLiteral(" rows=") +
               QString::number(c.table->rowCount()) + QStringLiteral(" columns=") + QString::number(c.table->numberOfColumns());
      out += u' ' + QString::number(c.row) + u',' + QString::number(c.column) + u',' + QString::number(c.rowSpan) + u',' +
             QString::number(c.columnSpan);
      for (double v : {c.widthPercent, c.borderWidth, c.paddingLeft, c.paddingRight, c.paddingTop, c.paddingBottom})
        out += u',' + number(v);
      out += u',' + QString::number(c.verticallyCentred) + u',' + QString::number(c.headerBackground) + u')';
    }
    return out + u')';
  }

  QString attachment(const MarkdownAttachmentRef& ref, int depth) {
    const MarkdownAttachment* object = ref.object.get();
    QString out = ordinal(QStringLiteral("attachment"), object);
    if (!object || !firstSight(QStringLiteral("attachment"), object)) return out;
    out += QStringLiteral(" bounds=") + number(object->bounds.width()) + u'x' + number(object->bounds.height()) +
           QStringLiteral(" tip=") + escaped(object->toolTip);
    // The casts pick the details by the object's real class; an attachment of neither class keeps
    // just its bounds and tip. Images are reduced to whether they are null, so image=1 means there
    // is none. A missing error is a dash, unlike an empty message.
    if (const auto* e = dynamic_cast<const MarkdownExtensionAttachment*>(object))
      out += QStringLiteral(" extension kind=") + rawValue(e->kind) + QStringLiteral(" source=") + escaped(e->source) +
             QStringLiteral(" background=") + rawValue(e->diagramBackground) + QStringLiteral(" rendered=") +
             e->renderedKey + QStringLiteral(" rendering=") + e->renderingKey + QStringLiteral(" error=") +
             (e->renderingError ? *e->renderingError : QStringLiteral("-")) + QStringLiteral(" y=") +
             number(e->boundsY) + QStringLiteral(" image=") + QString::number(e->image.isNull());
    else if (const auto* i = dynamic_cast<const MarkdownImageAttachment*>(object))
      out += QStringLiteral(" image url=") + i->sourceURL.toString() + QStringLiteral(" null=") +
             QString::number(i->sourceImage.isNull()) + QStringLiteral(" failed=") + QString::number(i->svgPreviewFailed);
    (void)depth;
    return out;
  }

  QString value(const QString& key, const QVariant& v, int depth) {
    namespace K = MarkdownAttributeKey;
    const int type = v.typeId();
    // Checked before the type, since these ids would otherwise be printed as ordinary strings and
    // differ from parse to parse. The three keys share one series of numbers.
    if (key == K::codeBlockID() || key == K::tableID() || key == K::inlineTokenID())
      return QStringLiteral("string:") + ordinal(QStringLiteral("id"), v.toString());
    switch (type) {
      case QMetaType::QString: return QStringLiteral("string:") + escaped(v.toString());
      case QMetaType::Bool: return QStringLiteral("bool:") + (v.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
      case QMetaType::Int: return QStringLiteral("int:") + QString::number(v.toInt());
      case QMetaType::LongLong: return QStringLiteral("int64:") + QString::number(v.toLongLong());
      case QMetaType::Double: return QStringLiteral("double:") + number(v.toDouble());
      case QMetaType::QColor: return QStringLiteral("color:") + v.value<QColor>().name(QColor::HexArgb);
      case QMetaType::QFont: return font(v.value<QFont>());
      case QMetaType::QUrl: return QStringLiteral("url:") + v.toUrl().toString();
      default: break;
    }
    if (type == qMetaTypeId<MarkdownParagraphStyle>()) return style(v.value<MarkdownParagraphStyle>());
    if (type == qMetaTypeId<MarkdownAttachmentRef>()) return attachment(v.value<MarkdownAttachmentRef>(), depth);
    if (type == qMetaTypeId<MarkdownSourceSliceRef>()) {
      // Written in place: a slice's runs follow its line.
      const MarkdownSourceSlice* slice = v.value<MarkdownSourceSliceRef>().slice.get();
      // This goes straight to out_, behind the key that runs() has already written, and the empty
      // return leaves runs() only the line end to add. A slice seen before stops after its number.
      out_ += ordinal(QStringLiteral("slice"), slice);
      if (!slice || !firstSight(QStringLiteral("slice"), slice)) return {};
      out_ += QStringLiteral(" source=") + escaped(slice->source) + QStringLiteral(" content:\n");
      runs(slice->semanticContent.text(), depth + 1);
      out_ += QString(2 * depth + 2, u' ') + QStringLiteral("end");
      return {};
    }
    // A type without a branch shows its name and what toString() gives, which is empty if it has
    // no conversion to text. A new type needs its own branch for its contents to show.
    return QStringLiteral("type:") + QString::fromLatin1(v.metaType().name()) + u':' + v.toString();
  }

  void runs(const AttributedText& text, int depth) {
    const QString indent(2 * depth, u' ');
    for (size_t r = 0; r < text.runs().size(); ++r) {
      const auto& run = text.runs()[r];
      // A run stores just its start; it ends where the next one begins, the last at the end of the
      // text.
      const qsizetype end = r + 1 < text.runs().size() ? text.runs()[r + 1].start : text.length();
      out_ += indent + u'[' + escaped(text.string().mid(run.start, end - run.start)) + QStringLiteral("]\n");
      for (auto it = run.attributes.cbegin(); it != run.attributes.cend(); ++it) {
        // The key must be in out_ before value() is called, because a source slice writes its own
        // lines there.
        out_ += indent + QStringLiteral("  ") + it.key() + u'=';
        const QString rendered = value(it.key(), it.value(), depth);
        out_ += rendered + u'\n';
      }
      if (depth == 0) spill();
    }
  }

  // Text-document properties: registry ids that hold an address are numbered, fonts by role.
  QString properties(const QMap<int, QVariant>& map) {
    QString out;
    // The map is sorted by property id, so the order of setting has no effect. Escaping comes
    // after property(), whose pattern looks for the raw U+E100 and U+E101 marks that escaped()
    // would turn into codes.
    for (auto it = map.cbegin(); it != map.cend(); ++it) out += u' ' + QString::number(it.key()) + u'=' + escaped(property(it.value()));
    return out;
  }

  QString property(const QVariant& v) {
    // Registry ids made of addresses; code block and table ids (UUIDs) and token ids.
    static const QRegularExpression address(QStringLiteral(
        "(slice|attachment|cell):([0-9a-f]+)|([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}|"
        "\\x{E100}[0-9A-Fa-f]+\\x{E101})"));
    QString text;
    switch (v.typeId()) {
      case QMetaType::QString: text = family(v.toString()); break;
      case QMetaType::QStringList: {
        QStringList names;
        for (const QString& name : v.toStringList()) names << family(name);
        text = names.join(u'|');
        break;
      }
      case QMetaType::QVariantList: {
        QStringList items;
        // Items come back with their addresses already numbered. The search below runs over the
        // joined list again but does not match a form such as slice#0, which has no colon.
        for (const QVariant& item : v.toList()) items << property(item);
        text = u'(' + items.join(u';') + u')';
        break;
      }
      case QMetaType::Double: text = number(v.toDouble()); break;
      case QMetaType::Bool:
      case QMetaType::Int:
      case QMetaType::LongLong: text = v.toString(); break;
      case QMetaType::QBrush: text = QStringLiteral("brush:") + v.value<QBrush>().color().name(QColor::HexArgb) + u'/' +
                                     QString::number(v.value<QBrush>().style()); break;
      case QMetaType::QColor: text = QStringLiteral("color:") + v.value<QColor>().name(QColor::HexArgb); break;
      default:
        if (v.typeId() == qMetaTypeId<QTextOption::Tab>()) {
          const auto tab = v.value<QTextOption::Tab>();
          text = QStringLiteral("tab:") + number(tab.position) + u',' + QString::number(tab.type) + u',' + tab.delimiter;
        } else if (v.typeId() == qMetaTypeId<QList<QTextOption::Tab>>()) {
          for (const QTextOption::Tab& tab : v.value<QList<QTextOption::Tab>>())
            text += QStringLiteral("tab:") + number(tab.position) + u',' + QString::number(tab.type) + u';';
        } else {
          // Other types are shown as the bytes QDataStream writes for them. Its default format
          // follows the Qt version in use, so this hex can change with Qt.
          QByteArray bytes;
          QDataStream stream(&bytes, QIODevice::WriteOnly);
          stream << v;
          text = QString::fromLatin1(v.metaType().name()) + u':' + QString::fromLatin1(bytes.toHex());
        }
    }
    QString normalised;
    qsizetype last = 0;
    auto matches = address.globalMatch(text);
    while (matches.hasNext()) {
      const auto m = matches.next();
      // Group 3 is set for a UUID or a marked token, groups 1 and 2 for a kind and its address:
      // the first slice:7f30 becomes slice#0, and the text between matches is copied as it is.
      normalised += text.mid(last, m.capturedStart() - last) +
                    (m.capturedStart(3) >= 0 ? ordinal(QStringLiteral("id"), m.captured(3)) : ordinal(m.captured(1), m.captured(2)));
      last = m.capturedEnd();
    }
    return normalised + text.mid(last);
  }

  // Borrowed and may be null; the hash has to outlive the dumping.
  QCryptographicHash* sink_;
  QString out_;
  QHash<QString, QHash<QString, QString>> ordinals_;
  // Kept apart from ordinals_, since callers number an object before they ask whether it is new.
  QSet<QString> seen_;
};

// Gives 64 lower-case hex digits. A dump sent through a SHA-256 sink has the same digest as its
// full text passed in here.
inline QString sha256(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace tessaril::markdown::testing
