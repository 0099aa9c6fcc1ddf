#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "markdown/model/AttributedText.hpp"

// A Mermaid fence whose first body line is a flowchart header with a direction, split so that the
// direction can be changed and the fence lines kept while only the body is edited. Positions count UTF-16
// units of `source`. Pure.
namespace tessaril::markdown::extensions {

struct MarkdownFlowchartSource {
    QString source;     // the whole text parsed, a trailing appearance comment included
    QString prefix;     // opening fence line and header line, each with its line break
    QString suffix;     // the line break before the closing fence, the closing fence and what follows
    QString opening;    // opening fence line without line break
    QString closing;    // closing fence line as written
    QString keyword;    // "flowchart" or "graph"
    QString direction;  // "TD", "TB", "LR", "RL" or "BT" as written
    TextRange directionRange;
    QString indent;     // common leading spaces and tabs of the body lines
    QString body;       // the body without `indent`, lines joined with "\n"
    QString newline;    // "\r\n" when the source holds one, else "\n"

    static std::optional<MarkdownFlowchartSource> parse(const QString& text);
    // The directions the menu offers and a change accepts ("TB" is read, never written).
    static const QStringList& menuDirections();
    // `text` with its direction replaced; unchanged without a parse or for a direction not offered.
    static QString changingDirection(const QString& text, const QString& direction);

    // Whether the body-only field lets the edit of `range` by `replacement` (none: a deletion) through. The
    // fence lines, the header line and what follows the body are read-only; no line of the replacement may
    // close the fence; a single keystroke or Backspace inside a line's common indentation is refused, while a
    // selection of two or more units may be replaced anywhere in the body.
    bool allowsEdit(TextRange range, const std::optional<QString>& replacement) const;
    // Where an empty selection may stand in the body-only field: inside the body and after the indentation.
    qsizetype allowedCaret(qsizetype location) const;
};

}  // namespace tessaril::markdown::extensions
