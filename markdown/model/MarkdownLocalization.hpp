#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The few string-table look-ups the document model needs. By default texts come from the
// "Localizable.strings" tables of the resources folder, in the interface language; the shell may put its
// own look-up in place (for example one that follows a language switch at run time).
namespace tessaril::markdown::localization {

// "zh-Hant", "zh-Hans" or "en" for the current locale.
QString currentLanguageCode();
// The key's text in the given language's table; the key itself when the table or the key is missing.
QString localizedString(const QString& key, const QString& languageCode);
QString localizedString(const QString& key);
// The key's text with every "{N}" whose N is a valid argument index replaced.
QString localizedTemplate(const QString& key, const QStringList& arguments);
QString fillPlaceholders(const QString& templateText, const QStringList& arguments);

using Lookup = std::function<QString(const QString& key, const QString& languageCode)>;
// Replaces the look-up (an empty function restores the string tables). Main thread only.
void setLookup(Lookup lookup);

// Reads one string table in the "key" = "value"; format. Exposed for tests.
QHash<QString, QString> parseStringsTable(const QString& text);

}  // namespace tessaril::markdown::localization
