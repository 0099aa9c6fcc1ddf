#include "ui/kit/TypedText.hpp"

#include <QTextBlock>
#include <QTextDocument>

namespace tessaril::ui {

QString typedText(const QTextDocument& document) {
    // Block by block: the raw text marks block breaks with U+2029, which a typed U+2029 cannot be told from.
    QString text;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block != document.begin()) text += QLatin1Char('\n');
        text += block.text();
    }
    return text;
}

}  // namespace tessaril::ui
