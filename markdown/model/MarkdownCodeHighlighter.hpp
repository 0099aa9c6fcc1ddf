#pragma once

#include "markdown/model/AttributedText.hpp"
#include "platform/MemoryPressureSource.hpp"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// Syntax colours for the code blocks of a note. The language comes from the fence's info string or is
// guessed from the code; colours come from GNU Source-highlight's grammars, painted with the app's light
// colour set or its dark theme. Results are memoised per (appearance, language, code). Main thread only.
namespace tessaril::markdown::MarkdownCodeBlocks {

// The language to highlight as, or none for plain code.
std::optional<QString> highlightLanguage(const QString& code, const QString& info);
// The code with foreground colours (the "foreground" display attribute), or without any colour.
AttributedText highlight(const QString& code, const QString& info, bool dark);
// The longest code block the note's text view colours, in UTF-16 units; longer ones show plain.
inline constexpr qsizetype kLongestHighlightedCodeBlock = 100000;
// The same, but none when the highlighter could not run (no language, no grammar for it, a code longer than
// `maximumLength` or a highlighter error); a run that succeeded may still colour nothing (a code of white
// space only).
std::optional<AttributedText> highlightIfPossible(const QString& code, const QString& info, bool dark,
                                                  qsizetype maximumLength = kLongestHighlightedCodeBlock);

// The light colour set as style-sheet text (eight rules).
QString lightStyleSheet();
// Count of highlighter runs (cache misses), for tests of the cache.
qint64 highlighterRunCount();

// Empties the result cache each time `source` reports memory pressure, until the watch is destroyed; the
// next request highlights again. The source may report on a thread of its own: the release is posted to the
// thread that made the watch (the main thread, where the cache lives). The app keeps one over the system's
// source for its whole run.
class ResultCachePressureWatch {
 public:
  explicit ResultCachePressureWatch(std::unique_ptr<platform::MemoryPressureSource> source);
  ~ResultCachePressureWatch();
  ResultCachePressureWatch(const ResultCachePressureWatch&) = delete;
  ResultCachePressureWatch& operator=(const ResultCachePressureWatch&) = delete;

 private:
  QObject receiver_;  // releases posted to it are dropped once the watch is gone
  std::unique_ptr<platform::MemoryPressureSource> source_;
};

}  // namespace tessaril::markdown::MarkdownCodeBlocks
