#pragma once

#include <QColor>
#include <QString>

#include <optional>
#include <vector>

// The code preview's colouring: the shared highlighter asked for a file's language in the light or dark
// variant, with the coloured result memoised by language, appearance and the SHA-256 of the text (16 entries,
// a total cost of 16 MiB at 32 per UTF-16 unit, least recently used out first). Main thread only.
namespace tessaril::ui::previews {

struct ColourRun {
    qsizetype start = 0;
    qsizetype length = 0;
    QColor colour;
};

struct HighlightedText {
    QString text;
    std::vector<ColourRun> runs;  // foreground colours over `text`, in order
};

// "<language>:<true|false>:<64 lower-case hex digits of SHA-256 of the UTF-8 text>".
QString highlightCacheKey(const QString& text, const QString& language, bool isDark);
// The cached colouring, if the cache still holds it.
std::optional<HighlightedText> cachedHighlight(const QString& text, const QString& language, bool isDark);
// Colours the text (from the cache when it holds the key); a highlighter failure gives the plain text,
// which is not cached.
HighlightedText highlightedText(const QString& text, const QString& language, bool isDark);

// Test seams: the highlight cache, looked into by the tests.
int highlightCacheCount();
qint64 highlightCacheCost();
qint64 highlightRunCount();
void clearHighlightCache();

}  // namespace tessaril::ui::previews
