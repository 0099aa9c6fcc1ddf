/*
 * Separates a formula's delimiters from its body, puts an edited body back between them, and tells
 * why a body cannot be stored inline. parse moves the outer white space, and for display formulas
 * one line break on each side, into prefix and suffix. replacingBody and inlineProblem then depend
 * on the kind it recorded, and strippingDelimiters tries parse with both kinds.
 */
#include "markdown/extensions/MarkdownFormulaSource.hpp"

#include <QStringList>
#include <QTextBoundaryFinder>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownLocalization.hpp"

namespace tessaril::markdown::extensions {

namespace {

// User-perceived characters: a CR LF pair counts once.
qsizetype characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

// replacingBody and inlineProblem share this set, so they agree on where a line ends.
bool isLineBreak(QChar c) {
    return c == u'\n' || c == u'\r' || c == QChar(0x0B) || c == QChar(0x0C) || c == QChar(0x85) ||
           c == QChar(0x2028) || c == QChar(0x2029);
}

}  // namespace

std::optional<MarkdownFormulaSource> MarkdownFormulaSource::parse(const QString& text, MarkdownExtensionKind kind) {
    if (kind != MarkdownExtensionKind::mathInline && kind != MarkdownExtensionKind::mathBlock) return std::nullopt;
    const bool display = kind == MarkdownExtensionKind::mathBlock;
    const QString t = display ? MarkdownCodec::splitAppearanceComment(text).text : text;
    // The outer white space is cut off but kept for prefix and suffix. The end cannot pass the
    // start, so a text of blanks alone gives an empty core, which matches no delimiter.
    qsizetype start = 0;
    while (start < t.size() && t[start].isSpace()) ++start;
    qsizetype end = t.size();
    while (end > start && t[end - 1].isSpace()) --end;
    const QString leading = t.left(start), trailing = t.mid(end), core = t.mid(start, end - start);
    // $$x$$ also starts and ends with a single dollar and would otherwise pass as an inline
    // formula with the body $x$.
    if (!display && core.startsWith(QLatin1String("$$"))) return std::nullopt;
    const std::pair<QString, QString> pairs[2] = {
        display ? std::pair{QStringLiteral("$$"), QStringLiteral("$$")} : std::pair{QStringLiteral("$"), QStringLiteral("$")},
        display ? std::pair{QStringLiteral("\\["), QStringLiteral("\\]")} : std::pair{QStringLiteral("\\("), QStringLiteral("\\)")}};
    for (const auto& [open, close] : pairs) {
        if (!core.startsWith(open) || !core.endsWith(close)) continue;
        // A bare $$ both starts and ends with the display delimiter, but its two characters are
        // fewer than the four needed: the opening and closing marks would be the same ones.
        if (characterCount(core) < open.size() + close.size()) continue;
        MarkdownFormulaSource result;
        result.original = text;
        result.kind = kind;
        result.body = core.mid(open.size(), core.size() - open.size() - close.size());
        result.prefix = leading + open;
        result.suffix = close + trailing;
        // Moves at most one break per side out of the body: "$$\nx\n$$" gives the body x, and
        // further blank lines stay in it. A body that is a single break goes to the prefix and
        // leaves nothing for the suffix.
        if (display) {
            if (result.body.startsWith(QLatin1String("\r\n"))) {
                result.prefix += QStringLiteral("\r\n");
                result.body.remove(0, 2);
            } else if (result.body.startsWith(u'\n')) {
                result.prefix += u'\n';
                result.body.remove(0, 1);
            }
            if (result.body.endsWith(QLatin1String("\r\n"))) {
                result.suffix.prepend(QStringLiteral("\r\n"));
                result.body.chop(2);
            } else if (result.body.endsWith(u'\n')) {
                result.suffix.prepend(u'\n');
                result.body.chop(1);
            }
        }
        return result;
    }
    return std::nullopt;
}

QString MarkdownFormulaSource::replacingBody(const QString& newBody) const {
    if (newBody == body) return original;
    QString b = newBody;
    if (kind == MarkdownExtensionKind::mathInline) {
        QStringList pieces;
        QString piece;
        for (qsizetype i = 0; i < b.size(); ++i) {
            if (isLineBreak(b[i])) {
                // CR LF is one break and must give one space, not two.
                if (b[i] == u'\r' && i + 1 < b.size() && b[i + 1] == u'\n') ++i;
                pieces.append(piece);
                piece.clear();
            } else {
                piece += b[i];
            }
        }
        // The last piece is added even when empty, so "a\n" first becomes "a " and the trimming
        // below makes it "a".
        pieces.append(piece);
        b = pieces.join(u' ');
        qsizetype s = 0, e = b.size();
        while (s < e && (b[s] == u' ' || b[s] == u'\t')) ++s;
        while (e > s && (b[e - 1] == u' ' || b[e - 1] == u'\t')) --e;
        b = b.mid(s, e - s);
    }
    return prefix + b + suffix;
}

std::optional<QString> MarkdownFormulaSource::inlineProblem(const QString& candidate) const {
    if (kind != MarkdownExtensionKind::mathInline) return std::nullopt;
    // Any dollar counts, even an escaped one or one in a formula delimited by \( and \).
    if (candidate.contains(u'$')) return localization::localizedString(QStringLiteral("markdown.formula.inlineDollar"));
    int backslashes = 0;
    for (const QChar c : candidate) {
        if (isLineBreak(c)) {
            backslashes = 0;
        } else if (c == u'\\') {
            ++backslashes;
        } else {
            // A percent sign starts a TeX comment unless an odd run of backslashes precedes it: \%
            // has one and passes, \\% has two and is reported. As line breaks become spaces in an
            // inline body, the comment would swallow the rest of the formula.
            if (c == u'%' && backslashes % 2 == 0)
                return localization::localizedString(QStringLiteral("markdown.formula.inlineComment"));
            backslashes = 0;
        }
    }
    return std::nullopt;
}

// A text with just one delimiter, such as $5 or a lone $, fits neither kind and comes back
// unchanged.
QString MarkdownFormulaSource::strippingDelimiters(const QString& text) {
    if (auto display = parse(text, MarkdownExtensionKind::mathBlock)) return display->body;
    if (auto inlineFormula = parse(text, MarkdownExtensionKind::mathInline)) return inlineFormula->body;
    return text;
}

}  // namespace tessaril::markdown::extensions
