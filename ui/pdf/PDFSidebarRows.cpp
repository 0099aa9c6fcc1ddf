#include "ui/pdf/PDFSidebarRows.hpp"

#include <QTextOption>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

QFont pageLineFont() { return uiFont(kCaptionSize, QFont::DemiBold); }
QFont snippetFont() { return uiFont(kCaptionSize); }

namespace {

// Lays the text out in at most kSnippetLines lines; the index where the text stops when it does not fit.
double layOut(QTextLayout& layout, double width, qsizetype* cut) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    qsizetype end = 0;
    qsizetype lastStart = 0;
    for (int i = 0; i < kSnippetLines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max(10.0, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
        lastStart = line.textStart();
        end = line.textStart() + line.textLength();
    }
    layout.endLayout();
    if (cut) *cut = end < layout.text().size() ? lastStart : -1;
    return y;
}

}  // namespace

SnippetLayout layoutSnippet(const QString& snippet, double width) {
    SnippetLayout result;
    result.layout = std::make_unique<QTextLayout>(snippet, snippetFont());
    qsizetype cut = -1;
    result.height = layOut(*result.layout, width, &cut);
    if (cut >= 0) {
        // More than four lines: the fourth ends in an ellipsis.
        QString rest = snippet.mid(cut);
        rest.replace(u'\n', u' ');
        const QString elided = QFontMetricsF(snippetFont()).elidedText(rest, Qt::ElideRight, std::max(10.0, width));
        result.layout = std::make_unique<QTextLayout>(snippet.left(cut) + elided, snippetFont());
        result.height = layOut(*result.layout, width, nullptr);
    }
    return result;
}

}  // namespace tessaril::ui
