#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>

namespace tessaril::test {

// `text` ("Hello 你好": mixed Latin and Han) in 56-pixel black Noto Sans CJK on white, 720 × 160, for the
// word recogniser.
inline QImage greetingPicture(QImage::Format format = QImage::Format_RGB32,
                              const QString& text = QStringLiteral("Hello 你好")) {
    QImage picture(720, 160, format);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(56);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(40, 0, 680, 160), Qt::AlignVCenter | Qt::AlignLeft, text);
    return picture;
}

}  // namespace tessaril::test
