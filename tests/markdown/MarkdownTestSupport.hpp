#pragma once

#include "markdown/model/AttributedText.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"

#include <QString>

#include <string>

namespace tessaril::markdown::testing {

inline QString q(const char* utf8) { return QString::fromUtf8(utf8); }
inline std::string s(const QString& text) { return text.toStdString(); }

// Removes every source slice, so the serialiser writes from attributes alone.
inline AttributedText withoutSlices(AttributedText text) {
  text.removeAttribute(MarkdownAttributeKey::sourceSlice(), TextRange{0, text.length()});
  return text;
}

// The semantic runs of a document with the per-parse identities (code block, table and token ids)
// replaced by their order of appearance, so two parses of the same text compare equal.
inline QString semanticDump(const AttributedText& document) {
  namespace K = MarkdownAttributeKey;
  QHash<QString, QString> ids;
  auto stable = [&](const QString& value) {
    if (!ids.contains(value)) ids.insert(value, QStringLiteral("#") + QString::number(ids.size()));
    return ids.value(value);
  };
  QString out;
  const AttributedText semantic = MarkdownCodec::semanticContent(document, TextRange{0, document.length()});
  semantic.enumerateRuns(TextRange{0, semantic.length()}, [&](TextRange r, const Attributes& a) {
    QString text = semantic.string().mid(r.location, r.length);
    text.replace(u'\n', QStringLiteral("\\n")).replace(QChar(0x2028), QStringLiteral("\\u2028"));
    out += QStringLiteral("[") + text + QStringLiteral("]");
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
      QString value = it.value().toString();
      if (it.key() == K::codeBlockID() || it.key() == K::tableID() || it.key() == K::inlineTokenID()) value = stable(value);
      out += u' ' + QString(it.key()).remove(K::kPrefix) + u'=' + value;
    }
    out += u'\n';
  });
  return out;
}

}  // namespace tessaril::markdown::testing
