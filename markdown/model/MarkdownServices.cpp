#include "markdown/model/MarkdownServices.hpp"

#include "markdown/model/MarkdownBlockLines.hpp"
#include "extraction/TextSupport.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "vault/relay/RelayDocument.hpp"

#include <algorithm>

namespace tessaril::markdown::services {

QString relayTitlePrefix(const QString& languageCode) {
  return localization::localizedString(QStringLiteral("relay.prefix"), languageCode);
}

namespace {
bool isTaskIDCharacter(QChar c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
}
bool isHexDigit(QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }

// Where the marker " <!-- tessaril-ai-task:ID -->" (ID of 1 to 64 letters, digits, "_" or "-") that ends
// the text starts, and its ID; a final line feed may follow the marker.
std::optional<std::pair<qsizetype, QStringView>> taskMarker(QStringView text) {
  static constexpr QStringView kOpen = u"<!-- tessaril-ai-task:";
  static constexpr QStringView kClose = u" -->";
  if (text.endsWith(u'\n')) text.chop(1);
  if (!text.endsWith(kClose)) return std::nullopt;
  const qsizetype idEnd = text.size() - kClose.size();
  qsizetype idStart = idEnd;
  while (idStart > 0 && isTaskIDCharacter(text[idStart - 1])) --idStart;
  if (idStart == idEnd || idEnd - idStart > 64) return std::nullopt;
  const qsizetype open = idStart - kOpen.size();
  if (open < 1 || text.mid(open, kOpen.size()) != kOpen) return std::nullopt;
  if (text[open - 1] != u' ' && text[open - 1] != u'\t') return std::nullopt;
  return std::pair{open - 1, text.mid(idStart, idEnd - idStart)};
}

}  // namespace

TaskMarker extractTaskID(const QString& itemText, bool acceptLegacy) {
  // Text that is not valid UTF-16 holds neither form.
  using MarkdownBlockLines::holdsLoneSurrogate;
  if (const auto marker = taskMarker(itemText); marker && !holdsLoneSurrogate(itemText))
    return {marker->second.toString(), itemText.left(marker->first)};
  // The legacy form: "T" and eight hexadecimal digits, then ": ", at the start.
  if (acceptLegacy && itemText.size() >= 11 && itemText[0] == u'T' &&
      std::all_of(itemText.begin() + 1, itemText.begin() + 9, isHexDigit) && itemText[9] == u':' &&
      itemText[10] == u' ' && !holdsLoneSurrogate(itemText))
    return {itemText.left(9), itemText.mid(11)};
  return {std::nullopt, itemText};
}

std::optional<QString> knownRelayOwner(const QString& name) {
  const std::string utf8 = name.toStdString();
  if (!tessaril::isKnownRelayOwner(utf8)) return std::nullopt;
  return QString::fromStdString(tessaril::canonicalRelayOwner(utf8));
}

bool containsHanIdeograph(const QString& text) {
  for (QChar c : text) {
    const ushort u = c.unicode();
    if ((u >= 0x3400 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF)) return true;
  }
  return false;
}

namespace {
// Chinese by script: Han ideographs outweigh Latin letters and kana and hangul are rare among them.
bool hanOutweighsOtherScripts(const QString& sample) {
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

bool holdsKana(const QString& sample) {
  return std::any_of(sample.begin(), sample.end(), [](QChar c) { return c.unicode() >= 0x3040 && c.unicode() <= 0x30FF; });
}
}  // namespace

bool isDominantlyChinese(const QString& text) {
  const QString sample = text.left(8000);
  const auto recognised = extraction::text::recogniseDominantLanguage(sample.toStdString());
  // The recogniser's answer stands where it is sure of it, except Japanese for a text without a single
  // kana: on short Han paragraphs it answers unsure English ("第三段。") or Japanese ("中文段落，内容。"),
  // and there the script decides.
  const bool hanOnlyJapanese = recognised.code == "ja" && !holdsKana(sample);
  if (recognised.reliable && !hanOnlyJapanese)
    return recognised.code == "zh-Hans" || recognised.code == "zh-Hant";
  return hanOutweighsOtherScripts(sample);
}

}  // namespace tessaril::markdown::services
