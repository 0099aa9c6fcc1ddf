#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>

namespace tessaril::test {

// "Hello 你好" in 56-pixel black Noto Sans CJK on white, 720 × 160: mixed Latin and Han text for the word
// recogniser.
inline QImage greetingPicture(QImage::Format format = QImage::Format_RGB32) {
    QImage picture(720, 160, format);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(56);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(40, 0, 680, 160), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Hello 你好"));
    return picture;
}

}  // namespace tessaril::test
