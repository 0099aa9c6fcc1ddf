#pragma once

// The digest files that hold the parser's and the writer's output to what an earlier build made: one line a
// case, "<mode> <key> <digest>", where the key is the start of the case text's own digest.
#include "tests/markdown/MarkdownDocumentDump.hpp"

#include <QFile>
#include <QMap>
#include <QString>

namespace tessaril::markdown::testing {

inline QString digestKey(const QString& text) { return sha256(text).left(16); }

// "<mode> <key>" -> digest; empty when the file cannot be read.
inline QMap<QString, QString> readDigestFile(const QString& path) {
  QMap<QString, QString> digests;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return digests;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QList<QByteArray> fields = line.trimmed().split(' ');
    if (fields.size() == 3) digests.insert(QString::fromLatin1(fields[0] + ' ' + fields[1]), QString::fromLatin1(fields[2]));
  }
  return digests;
}

inline bool writeDigestFile(const QString& path, const QMap<QString, QString>& digests) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return false;
  for (auto it = digests.cbegin(); it != digests.cend(); ++it) file.write((it.key() + u' ' + it.value() + u'\n').toLatin1());
  return true;
}

}  // namespace tessaril::markdown::testing
