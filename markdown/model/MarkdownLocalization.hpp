#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The few string-table look-ups the document model needs, as QString. By default texts come from the
// app's localisation layer (L10n, the "Localizable.strings" tables in the interface language); tests may
// put their own look-up in place.
namespace tessaril::markdown::localization {

// "zh-Hant", "zh-Hans" or "en" for the current locale.
QString currentLanguageCode();
// The key's text in the given language's table; the key itself when the table or the key is missing.
QString localizedString(const QString& key, const QString& languageCode);
QString localizedString(const QString& key);
// The key's text with every "{N}" whose N is a valid argument index replaced.
QString localizedTemplate(const QString& key, const QStringList& arguments);
// The same in the given language ("zh-Hant", "zh-Hans" or "en").
QString localizedTemplate(const QString& key, const QString& languageCode, const QStringList& arguments);
// The interface languages a text may have been made in, the current one first.
QStringList interfaceLanguageCodes();
QString fillPlaceholders(const QString& templateText, const QStringList& arguments);

using Lookup = std::function<QString(const QString& key, const QString& languageCode)>;
// Replaces the look-up (an empty function restores the string tables). Main thread only.
void setLookup(Lookup lookup);

}  // namespace tessaril::markdown::localization
