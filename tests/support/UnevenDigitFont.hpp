#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontInfo>

#include "ui/kit/MonospacedDigits.hpp"

namespace tessaril::test {

// The serif CJK face (fonts-noto-cjk) draws its digits at different widths, so a label that must keep one
// width per digit shows the difference under it.
inline QFont unevenDigitFont(int pixelSize) {
    QFont serif("Noto Serif CJK SC");
    serif.setPixelSize(pixelSize);
    return serif;
}

inline ::testing::AssertionResult digitsDifferInWidth(const QFont& font) {
    if (QFontInfo(font).family() != font.family())
        return ::testing::AssertionFailure() << font.family().toStdString() << " is not installed";
    if (ui::hasMonospacedDigits(font))
        return ::testing::AssertionFailure() << font.family().toStdString() << " has digits of one width";
    return ::testing::AssertionSuccess();
}

// Makes a font the desktop's (the application font) while the object lives.
class ScopedApplicationFont {
public:
    explicit ScopedApplicationFont(const QFont& font) : before_(QApplication::font()) { QApplication::setFont(font); }
    ~ScopedApplicationFont() { QApplication::setFont(before_); }
    ScopedApplicationFont(const ScopedApplicationFont&) = delete;
    ScopedApplicationFont& operator=(const ScopedApplicationFont&) = delete;

private:
    QFont before_;
};

}  // namespace tessaril::test
