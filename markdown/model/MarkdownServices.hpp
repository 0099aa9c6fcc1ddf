#pragma once

#include <QString>

#include <optional>

// What the document model needs from neighbouring subsystems (AI Relay, the language of a text), behind
// small functions.
namespace tessaril::markdown::services {

// The relay title prefix of a language: the string-table text of "relay.prefix".
QString relayTitlePrefix(const QString& languageCode);

struct TaskMarker {
  std::optional<QString> taskID;
  QString text;
};
// Splits the AI Relay task marker (" <!-- tessaril-ai-task:ID -->" at the end) off a task item's text;
// with `acceptLegacy`, a leading "T" + 8 hex digits + ": " also names the task.
TaskMarker extractTaskID(const QString& itemText, bool acceptLegacy);

// The canonical owner for a mention by AI Relay's owner table, or none when it names no known owner.
std::optional<QString> knownRelayOwner(const QString& name);

// Whether the dominant language of a text (its first 8,000 characters) is Chinese, judged by script.
bool isDominantlyChinese(const QString& text);
// True when at least one character lies in U+3400-U+9FFF or U+F900-U+FAFF.
bool containsHanIdeograph(const QString& text);

}  // namespace tessaril::markdown::services
