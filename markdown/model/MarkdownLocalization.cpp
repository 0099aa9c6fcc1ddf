#include "markdown/model/MarkdownLocalization.hpp"

#include "platform/Paths.hpp"

#include <QFile>
#include <QHash>
#include <QLocale>
#include <QMutex>
#include <QRegularExpression>

namespace tessaril::markdown::localization {
namespace {

QMutex& tableMutex() {
  static QMutex mutex;
  return mutex;
}

QHash<QString, QHash<QString, QString>>& tables() {
  static QHash<QString, QHash<QString, QString>> cache;
  return cache;
}

Lookup& customLookup() {
  static Lookup lookup;
  return lookup;
}

const QHash<QString, QString>& tableFor(const QString& languageCode) {
  QMutexLocker locker(&tableMutex());
  auto& cache = tables();
  auto found = cache.find(languageCode);
  if (found != cache.end()) return *found;
  QHash<QString, QString> table;
  const auto path = platform::resourcesDirectory() / (languageCode.toStdString() + ".lproj") / "Localizable.strings";
  QFile file(QString::fromStdString(path.string()));
  if (file.open(QIODevice::ReadOnly)) table = parseStringsTable(QString::fromUtf8(file.readAll()));
  return *cache.insert(languageCode, table);
}

// Reads a quoted string starting at `i` (on the opening quote); returns the end index after the closing quote.
qsizetype readQuoted(const QString& text, qsizetype i, QString& out) {
  out.clear();
  ++i;
  while (i < text.size()) {
    const QChar c = text[i];
    if (c == u'"') return i + 1;
    if (c == u'\\' && i + 1 < text.size()) {
      const QChar e = text[i + 1];
      switch (e.unicode()) {
        case 'n': out += u'\n'; break;
        case 't': out += u'\t'; break;
        case 'r': out += u'\r'; break;
        default: out += e; break;
      }
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return -1;
}

}  // namespace

QHash<QString, QString> parseStringsTable(const QString& text) {
  QHash<QString, QString> table;
  qsizetype i = 0;
  const qsizetype n = text.size();
  while (i < n) {
    const QChar c = text[i];
    if (c.isSpace() || c == u';' || c == u'=') {
      ++i;
    } else if (c == u'/' && i + 1 < n && text[i + 1] == u'/') {
      while (i < n && text[i] != u'\n') ++i;
    } else if (c == u'/' && i + 1 < n && text[i + 1] == u'*') {
      const qsizetype end = text.indexOf(QStringLiteral("*/"), i + 2);
      i = end < 0 ? n : end + 2;
    } else if (c == u'"') {
      QString key;
      qsizetype next = readQuoted(text, i, key);
      if (next < 0) break;
      while (next < n && text[next].isSpace()) ++next;
      if (next >= n || text[next] != u'=') { i = next; continue; }
      ++next;
      while (next < n && text[next].isSpace()) ++next;
      if (next >= n || text[next] != u'"') { i = next; continue; }
      QString value;
      next = readQuoted(text, next, value);
      if (next < 0) break;
      table.insert(key, value);
      i = next;
    } else {
      ++i;
    }
  }
  return table;
}

QString currentLanguageCode() {
  const QString name = QLocale().name();  // e.g. "zh_Hant_TW" or "zh_CN"
  const QString bcp = QLocale().bcp47Name();
  if (name.startsWith(QStringLiteral("zh_Hant")) || bcp.startsWith(QStringLiteral("zh-Hant")) ||
      (QLocale().language() == QLocale::Chinese && QLocale().script() == QLocale::TraditionalChineseScript))
    return QStringLiteral("zh-Hant");
  if (name.startsWith(QStringLiteral("zh"))) return QStringLiteral("zh-Hans");
  return QStringLiteral("en");
}

QString localizedString(const QString& key, const QString& languageCode) {
  if (customLookup()) return customLookup()(key, languageCode);
  const auto& table = tableFor(languageCode);
  const auto found = table.constFind(key);
  return found == table.constEnd() ? key : *found;
}

QString localizedString(const QString& key) { return localizedString(key, currentLanguageCode()); }

QString fillPlaceholders(const QString& templateText, const QStringList& arguments) {
  static const QRegularExpression placeholder(QStringLiteral("\\{([0-9]+)\\}"));
  QString result;
  qsizetype last = 0;
  auto it = placeholder.globalMatch(templateText);
  while (it.hasNext()) {
    const auto match = it.next();
    bool ok = false;
    const int index = match.captured(1).toInt(&ok);
    result += templateText.mid(last, match.capturedStart() - last);
    if (ok && index >= 0 && index < arguments.size())
      result += arguments[index];
    else
      result += match.captured(0);
    last = match.capturedEnd();
  }
  result += templateText.mid(last);
  return result;
}

QString localizedTemplate(const QString& key, const QStringList& arguments) {
  return fillPlaceholders(localizedString(key), arguments);
}

void setLookup(Lookup lookup) { customLookup() = std::move(lookup); }

}  // namespace tessaril::markdown::localization
