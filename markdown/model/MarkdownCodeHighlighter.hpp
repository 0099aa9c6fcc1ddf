#pragma once

#include "markdown/model/AttributedText.hpp"

#include <QString>

#include <optional>

// Syntax colours for the code blocks of a note. The language comes from the fence's info string or is
// guessed from the code; colours come from GNU Source-highlight's grammars, painted with the app's light
// colour set or its dark theme. Results are memoised per (appearance, language, code). Main thread only.
namespace tessaril::markdown::MarkdownCodeBlocks {

// The language to highlight as, or none for plain code.
std::optional<QString> highlightLanguage(const QString& code, const QString& info);
// The code with foreground colours (the "foreground" display attribute), or without any colour.
AttributedText highlight(const QString& code, const QString& info, bool dark);

// The light colour set as style-sheet text (eight rules).
QString lightStyleSheet();
// Count of highlighter runs (cache misses), for tests of the cache.
qint64 highlighterRunCount();

}  // namespace tessaril::markdown::MarkdownCodeBlocks
