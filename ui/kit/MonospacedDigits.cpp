/*
 * Measures the digits a font really renders and, where their widths differ, tries a short list of
 * installed families in order until one measures even.
 */
#include "ui/kit/MonospacedDigits.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QString>
#include <QStringList>
#include <cmath>

namespace tessaril::ui {

bool hasMonospacedDigits(const QFont& font) {
    // Three of each digit are measured, so kerning between equal digits counts too; the 0.01
    // tolerance absorbs rounding.
    const QFontMetricsF metrics(font);
    const qreal zeros = metrics.horizontalAdvance(QStringLiteral("000"));
    for (char digit = '1'; digit <= '9'; ++digit)
        if (std::abs(metrics.horizontalAdvance(QString(3, QChar(digit))) - zeros) > 0.01) return false;
    return true;
}

QFont withMonospacedDigits(const QFont& font) {
    if (hasMonospacedDigits(font)) return font;
    const QStringList installed = QFontDatabase::families();
    QStringList own = font.families();
    if (own.isEmpty()) own << font.family();
    for (const char* name : {"DejaVu Sans", "Noto Sans Mono CJK SC", "DejaVu Sans Mono"}) {
        const QString family = QString::fromLatin1(name);
        if (!installed.contains(family)) continue;
        QFont candidate = font;
        // The font's own families follow as fallbacks for characters the new one lacks.
        candidate.setFamilies(QStringList{family} + own);
        if (hasMonospacedDigits(candidate)) return candidate;
    }
    return font;
}

}  // namespace tessaril::ui
