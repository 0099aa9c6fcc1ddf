/*
 * Answers text look-ups by key and language and fills numbered marks in templates. The short forms
 * add the current language and pass on to the full ones. An installed look-up takes precedence
 * over L10n in both the plain and the template path, while the current language code comes from
 * L10n either way.
 */
#include "markdown/model/MarkdownLocalization.hpp"

#include "localization/L10n.hpp"

#include <QRegularExpression>

// Texts come from the app's localisation layer (L10n); this file only converts to and from QString and
// keeps the replaceable look-up that tests and the shell may install.
namespace tessaril::markdown::localization {
namespace {
// Holds the one replaceable look-up; an empty function means that none is installed, which the
// callers test before each use.
Lookup& customLookup() {
  static Lookup lookup;
  return lookup;
}
std::string utf8(const QString& text) { return text.toStdString(); }
}  // namespace

QString currentLanguageCode() { return QString::fromStdString(L10n::currentLanguageCode()); }

QString localizedString(const QString& key, const QString& languageCode) {
  if (customLookup()) return customLookup()(key, languageCode);
  return QString::fromStdString(L10n::localizedString(utf8(key), utf8(languageCode)));
}

QString localizedString(const QString& key) { return localizedString(key, currentLanguageCode()); }

QString fillPlaceholders(const QString& templateText, const QStringList& arguments) {
  std::vector<std::string> values;
  for (const QString& argument : arguments) values.push_back(utf8(argument));
  return QString::fromStdString(L10n::fillPlaceholders(utf8(templateText), values));
}

QString localizedTemplate(const QString& key, const QStringList& arguments) {
  return localizedTemplate(key, currentLanguageCode(), arguments);
}

QString localizedTemplate(const QString& key, const QString& languageCode, const QStringList& arguments) {
  // An installed look-up returns the raw template, so the arguments are filled in here.
  if (customLookup()) return fillPlaceholders(localizedString(key, languageCode), arguments);
  std::vector<std::string> values;
  for (const QString& argument : arguments) values.push_back(utf8(argument));
  return fillPlaceholders(QString::fromStdString(L10n::localizedTemplate(utf8(key), utf8(languageCode), values)),
                          arguments);
}

QStringList interfaceLanguageCodes() {
  // The current language goes in first and is not repeated: with "zh-Hans" current the list is
  // zh-Hans, en, zh-Hant.
  QStringList codes{currentLanguageCode()};
  for (const QString code : {QStringLiteral("en"), QStringLiteral("zh-Hans"), QStringLiteral("zh-Hant")})
    if (!codes.contains(code)) codes.append(code);
  return codes;
}

void setLookup(Lookup lookup) { customLookup() = std::move(lookup); }

}  // namespace tessaril::markdown::localization
