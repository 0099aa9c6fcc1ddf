#include "ui/kit/TypedText.hpp"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>

namespace tessaril::ui {
namespace {

// Held by a block whose break before it was written otherwise than as a line feed. A break typed later is a
// new block without it (Return gives a line feed); deleting the break takes the block, and this with it.
class WrittenBreak final : public QTextBlockUserData {
public:
    explicit WrittenBreak(QString characters) : characters(std::move(characters)) {}
    const QString characters;
};

bool isBreak(QChar character) {
    return character == QLatin1Char('\n') || character == QLatin1Char('\r') || character == QChar::ParagraphSeparator;
}

}  // namespace

QString typedText(const QTextDocument& document) {
    // Block by block: the raw text marks every block break with U+2029, whatever it was written with.
    QString text;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block != document.begin()) {
            const auto* written = dynamic_cast<const WrittenBreak*>(block.userData());
            text += written ? written->characters : QString(QLatin1Char('\n'));
        }
        text += block.text();
    }
    return text;
}

void setTypedText(QPlainTextEdit& field, const QString& text) {
    const bool wasBlocked = field.blockSignals(true);
    field.setPlainText(text);
    // The blocks follow the text in order; each break between them is read from the text itself. Should the
    // document have taken a character otherwise than expected, the breaks from there on stay line feeds.
    const auto size = text.size();
    qsizetype at = 0;
    QTextDocument& document = *field.document();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block != document.begin()) {
            if (at >= size || !isBreak(text[at])) break;
            const qsizetype length =
                text[at] == QLatin1Char('\r') && at + 1 < size && text[at + 1] == QLatin1Char('\n') ? 2 : 1;
            const QString characters = text.mid(at, length);
            if (characters != QLatin1String("\n")) block.setUserData(new WrittenBreak(characters));
            at += length;
        }
        const QString shown = block.text();
        if (text.mid(at, shown.size()) != shown) break;
        at += shown.size();
    }
    field.blockSignals(wasBlocked);
    if (!wasBlocked) emit field.textChanged();
}

}  // namespace tessaril::ui
