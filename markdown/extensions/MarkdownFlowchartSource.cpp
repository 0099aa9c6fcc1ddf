/*
 * Splits a Mermaid flowchart fence into fixed edges and an editable body, swaps its direction, and
 * judges which edits and caret places leave the fixed parts alone. parse finds the parts;
 * changingDirection parses again and replaces by offset, while allowsEdit and allowedCaret work
 * from the prefix, suffix and indent of a parsed value. These describe one state of the source, so
 * a changed text has to be parsed anew.
 */
#include "markdown/extensions/MarkdownFlowchartSource.hpp"

#include <QRegularExpression>

#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"

namespace tessaril::markdown::extensions {

namespace {

QString leadingBlanks(const QString& line) {
    qsizetype n = 0;
    while (n < line.size() && (line[n] == u' ' || line[n] == u'\t')) ++n;
    return line.left(n);
}

QString trimmedLineBreaks(QString text) {
    while (!text.isEmpty() && (text.front() == u'\r' || text.front() == u'\n')) text.remove(0, 1);
    while (!text.isEmpty() && (text.back() == u'\r' || text.back() == u'\n')) text.chop(1);
    return text;
}

}  // namespace

const QStringList& MarkdownFlowchartSource::menuDirections() {
    static const QStringList directions{QStringLiteral("TD"), QStringLiteral("LR"), QStringLiteral("BT"),
                                        QStringLiteral("RL")};
    return directions;
}

std::optional<MarkdownFlowchartSource> MarkdownFlowchartSource::parse(const QString& text) {
    QString t = MarkdownCodec::splitAppearanceComment(text).text;
    // The split cuts lines at line feeds: a CR LF before a removed comment keeps its CR alone.
    if (t.endsWith(u'\r') && text.mid(t.size()).startsWith(u'\n')) t += u'\n';
    // Group 1 is the opening line, 2 its fence run, 4 the keyword, 5 the direction, 6 the body and
    // 7 the closing line. The closing line must repeat the opening run, and the lazy body stops at
    // the first such line after which the text ends.
    static const QRegularExpression expression(QStringLiteral(
        "\\A([ \\t]*(`{3,}|~{3,})mermaid[^\\r\\n]*\\r?\\n)([ \\t]*)(flowchart|graph)[ \\t]+(TD|TB|LR|RL|BT)[ \\t]*\\r?\\n"
        "([\\s\\S]*?)\\r?\\n([ \\t]*\\2[ \\t]*)(\\r?\\n)?\\z"));
    // The match offsets are applied to the full text further down, which is right just as long as
    // t is a prefix of it.
    if (!expression.isValid() || !text.startsWith(t)) return std::nullopt;
    const QRegularExpressionMatch match = expression.match(t);
    if (!match.hasMatch()) return std::nullopt;
    const QString openingLine = trimmedLineBreaks(match.captured(1));
    const auto fence = MarkdownCodeFence::parse(openingLine);
    // The pattern lets more text follow the word, as in mermaidx, so the language that
    // MarkdownCodeFence finds decides.
    if (!fence || fence->language.toLower() != QLatin1String("mermaid")) return std::nullopt;
    if (!fence->isClosed(match.captured(7))) return std::nullopt;

    const QString matchedBody = match.captured(6);
    const QStringList lines = QString(matchedBody).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(u'\n');
    // Unset until the first line that is not blank, which differs from a common lead that has
    // shrunk to nothing. Leads of four and two spaces leave two; a tab against a space leaves
    // none.
    std::optional<QString> common;
    for (const QString& line : lines) {
        if (line.trimmed().isEmpty()) continue;
        const QString lead = leadingBlanks(line);
        if (!common) {
            common = lead;
            continue;
        }
        qsizetype n = 0;
        while (n < common->size() && n < lead.size() && (*common)[n] == lead[n]) ++n;
        common->truncate(n);
    }
    MarkdownFlowchartSource result;
    result.indent = common ? *common : leadingBlanks(matchedBody);
    QStringList stripped;
    // A blank line may be shorter than the indent; it does not start with it and is kept whole.
    for (const QString& line : lines)
        stripped.append(!result.indent.isEmpty() && line.startsWith(result.indent) ? line.mid(result.indent.size()) : line);
    result.source = text;
    result.body = stripped.join(u'\n');
    // Taken from the unconverted text, so prefix, raw body and suffix join to the source again
    // even with CR LF breaks, which body itself no longer holds.
    const qsizetype bodyStart = match.capturedStart(6), bodyEnd = match.capturedEnd(6);
    result.prefix = text.left(bodyStart);
    result.suffix = text.mid(bodyEnd);
    result.opening = openingLine;
    result.closing = match.captured(7);
    result.keyword = match.captured(4);
    result.direction = match.captured(5);
    result.directionRange = TextRange{match.capturedStart(5), match.capturedLength(5)};
    result.newline = text.contains(QStringLiteral("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    return result;
}

QString MarkdownFlowchartSource::changingDirection(const QString& text, const QString& direction) {
    const auto parsed = parse(text);
    if (!parsed || !menuDirections().contains(direction)) return text;
    QString changed = parsed->source;
    changed.replace(parsed->directionRange.location, parsed->directionRange.length, direction);
    return changed;
}

namespace {
// Without an earlier line feed lastIndexOf gives -1 and the start becomes 0. Location 0 is handled
// apart, because a search from -1 would begin at the end of the text.
qsizetype lineStart(const QString& text, qsizetype location) {
    const qsizetype before = location > 0 ? text.lastIndexOf(u'\n', location - 1) : -1;
    return before + 1;
}
}  // namespace

bool MarkdownFlowchartSource::allowsEdit(TextRange range, const std::optional<QString>& replacement) const {
    const qsizetype length = source.size();
    if (range.location < prefix.size() || range.location + range.length > length - suffix.size()) return false;
    if (replacement) {
        if (const auto fence = MarkdownCodeFence::parse(opening)) {
            static const QRegularExpression newlines(QStringLiteral("[\\r\\n\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]"));
            for (const QString& piece : replacement->split(newlines))
                if (fence->isClosed(piece)) return false;
        }
    }
    if (range.length > 1) return true;
    // With a line starting at 30 and an indent of four, an insertion at 33 is refused and one at
    // 34 passes.
    return range.location >= lineStart(source, range.location) + indent.size();
}

qsizetype MarkdownFlowchartSource::allowedCaret(qsizetype location) const {
    const qsizetype lo = prefix.size(), hi = source.size() - suffix.size();
    qsizetype c = std::min(std::max(location, lo), hi);
    const qsizetype start = lineStart(source, c);
    // A short blank line near the end can stop before the indent is complete, so the upper bound
    // is applied a second time.
    return std::min(std::max(c, start + indent.size()), hi);
}

}  // namespace tessaril::markdown::extensions
