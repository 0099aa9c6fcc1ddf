#include "markdown/model/MarkdownServices.hpp"

#include "markdown/model/MarkdownLocalization.hpp"

#include <QRegularExpression>

namespace tessaril::markdown::services {
namespace {
OwnerCanonicalizer& ownerSlot() {
  static OwnerCanonicalizer slot;
  return slot;
}
LanguageTest& languageSlot() {
  static LanguageTest slot;
  return slot;
}
}  // namespace

QString relayTitlePrefix(const QString& languageCode) {
  return localization::localizedString(QStringLiteral("relay.prefix"), languageCode);
}

TaskMarker extractTaskID(const QString& itemText, bool acceptLegacy) {
  static const QRegularExpression marker(QStringLiteral("[ \\t]<!-- tessaril-ai-task:[A-Za-z0-9_-]{1,64} -->$"));
  static const QRegularExpression legacy(QStringLiteral("^T[0-9A-Fa-f]{8}: "));
  const auto match = marker.match(itemText);
  if (match.hasMatch()) {
    const QString found = match.captured(0).trimmed();
    return {found.mid(22, found.size() - 26), itemText.left(match.capturedStart())};
  }
  if (acceptLegacy) {
    const auto old = legacy.match(itemText);
    if (old.hasMatch()) return {itemText.left(9), itemText.mid(old.capturedEnd())};
  }
  return {std::nullopt, itemText};
}

void setRelayOwnerCanonicalizer(OwnerCanonicalizer canonicalizer) { ownerSlot() = std::move(canonicalizer); }

std::optional<QString> knownRelayOwner(const QString& name) {
  if (!ownerSlot()) return std::nullopt;
  return ownerSlot()(name);
}

void setChineseLanguageTest(LanguageTest test) { languageSlot() = std::move(test); }

bool containsHanIdeograph(const QString& text) {
  for (QChar c : text) {
    const ushort u = c.unicode();
    if ((u >= 0x3400 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF)) return true;
  }
  return false;
}

bool isDominantlyChinese(const QString& text) {
  const QString sample = text.left(8000);
  if (languageSlot()) return languageSlot()(sample);
  // Without a recogniser: Chinese when Han ideographs outweigh Latin words and there is no kana or hangul.
  qsizetype han = 0, latin = 0, kana = 0;
  for (QChar c : sample) {
    const ushort u = c.unicode();
    if ((u >= 0x3400 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF))
      ++han;
    else if ((u >= 0x3040 && u <= 0x30FF) || (u >= 0xAC00 && u <= 0xD7AF))
      ++kana;
    else if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'))
      ++latin;
  }
  return han > 0 && kana * 4 < han && han * 4 >= latin;
}

}  // namespace tessaril::markdown::services
