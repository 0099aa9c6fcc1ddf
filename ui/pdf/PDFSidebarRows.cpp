#include "ui/pdf/PDFSidebarRows.hpp"

#include <QTextOption>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

QFont pageLineFont() { return uiFont(11, QFont::DemiBold); }
QFont snippetFont() { return uiFont(11); }

SnippetLayout layoutSnippet(const QString& snippet, double width) {
    SnippetLayout result;
    result.layout = std::make_unique<QTextLayout>(snippet, snippetFont());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    result.layout->setTextOption(option);
    result.layout->beginLayout();
    double y = 0;
    for (int i = 0; i < kSnippetLines; ++i) {
        QTextLine line = result.layout->createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max(10.0, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    result.layout->endLayout();
    result.height = y;
    return result;
}

}  // namespace tessaril::ui
