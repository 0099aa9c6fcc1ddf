/*
 * Holds the one appearance value that the palette functions default to and turns a stored choice
 * plus the desktop's scheme into it. Setting the value updates the standard widgets' palette and
 * asks for repaints, so colours looked up while painting change with it. The second half builds
 * fonts: installInterfaceFont sets the application font, and uiFont and displayFont derive from
 * whatever that font is when they are called. It should therefore run before widgets ask for their
 * fonts.
 */
#include "ui/kit/Theme.hpp"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "platform/Paths.hpp"

namespace tessaril::ui {

namespace {

ThemeAppearance appearanceNow = ThemeAppearance::light;

QColor grey(int value) { return QColor(value, value, value); }

}  // namespace

ThemeAppearance currentAppearance() { return appearanceNow; }

// The value is stored before the application check, so without a QApplication the palette still
// resolves against the new appearance; only the widget work is skipped.
void setCurrentAppearance(ThemeAppearance appearance) {
    appearanceNow = appearance;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // The standard widgets (fields, menus, scroll bars) take the matching widget palette.
    applyAppearance(appearance == ThemeAppearance::dark ? "dark" : "light");
    for (QWidget* widget : QApplication::allWidgets()) widget->update();
}

// The stored choice comes first, then the desktop's scheme, then light. A stored "dark" with a
// light desktop gives dark; an unrecognised text with no desktop scheme gives light.
ThemeAppearance resolveAppearance(const std::string& storedAppearance, std::optional<ColorScheme> desktopScheme) {
    const auto scheme = preferredColorScheme(storedAppearance).value_or(desktopScheme.value_or(ColorScheme::light));
    return scheme == ColorScheme::dark ? ThemeAppearance::dark : ThemeAppearance::light;
}

void applyStoredAppearance(const std::string& storedAppearance) {
    const bool forced = preferredColorScheme(storedAppearance).has_value();
    // A forced choice makes the desktop's answer irrelevant, so it is not asked for at all.
    setCurrentAppearance(resolveAppearance(storedAppearance, forced ? std::nullopt : desktopColorScheme()));
}

void followDesktopColorScheme(const std::string& storedAppearance, std::optional<ColorScheme> desktopScheme) {
    if (preferredColorScheme(storedAppearance)) return;  // the choice forces a scheme: the desktop has no say
    const ThemeAppearance appearance = resolveAppearance(storedAppearance, desktopScheme);
    if (appearance != currentAppearance()) setCurrentAppearance(appearance);
}

namespace palette {

QColor themeChromeColor(ThemeAppearance a) { return a == ThemeAppearance::dark ? grey(18) : grey(255); }
QColor themePanelSurfaceColor(ThemeAppearance a) { return a == ThemeAppearance::dark ? grey(27) : grey(245); }
QColor themeSelectionColor(ThemeAppearance a) { return a == ThemeAppearance::dark ? grey(44) : grey(233); }
QColor themeBorderColor(ThemeAppearance a) { return a == ThemeAppearance::dark ? grey(76) : grey(190); }
QColor separatorColor(ThemeAppearance a) { return a == ThemeAppearance::dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 26); }
QColor themeStrongTextColor(ThemeAppearance a) { return a == ThemeAppearance::dark ? grey(232) : grey(48); }
QColor themeRaisedSurfaceColor(ThemeAppearance a) { return a == ThemeAppearance::dark ? grey(45) : grey(255); }
// The light value rounds to grey 31, from 0.12 * 255 = 30.6; a plain cast would cut it to 30.
QColor themeStrongLabelColor(ThemeAppearance a) {
    // The light value is a white level of 0.12 on the 0...1 scale, not 0.12 of 255.
    return a == ThemeAppearance::dark ? grey(222) : grey(static_cast<int>(std::lround(0.12 * 255)));
}
QColor themeErrorFillColor(ThemeAppearance a) {
    return a == ThemeAppearance::dark ? QColor::fromRgbF(0.30f, 0.12f, 0.14f) : QColor::fromRgbF(1.0f, 0.96f, 0.95f);
}
QColor themeErrorStrokeColor(ThemeAppearance a) { return withOpacity(red(a), a == ThemeAppearance::dark ? 0.9 : 0.65); }

QColor controlBackground(ThemeAppearance a) { return a == ThemeAppearance::dark ? grey(30) : QColor(Qt::white); }

QColor chromeBackground(ThemeAppearance a) { return a == ThemeAppearance::dark ? grey(27) : grey(245); }
QColor themeCanvasBackgroundColor(ThemeAppearance a) { return chromeBackground(a); }  // the same greys, by name of their use

QColor primaryText(ThemeAppearance a) { return a == ThemeAppearance::dark ? QColor(235, 235, 240) : QColor(28, 28, 30); }
// Alpha 153 is 0.6 of full, so the text takes on some of the surface beneath it.
QColor secondaryText(ThemeAppearance a) {
    return a == ThemeAppearance::dark ? QColor(235, 235, 245, 153) : QColor(60, 60, 67, 153);
}
QColor tertiaryText(ThemeAppearance a) {
    return a == ThemeAppearance::dark ? QColor(235, 235, 245, 76) : QColor(60, 60, 67, 76);
}
QColor quaternaryText(ThemeAppearance a) {
    return a == ThemeAppearance::dark ? QColor(235, 235, 245, 41) : QColor(60, 60, 67, 46);
}
QColor accent(ThemeAppearance a) { return a == ThemeAppearance::dark ? QColor(10, 132, 255) : QColor(0, 122, 255); }
QColor red(ThemeAppearance a) { return a == ThemeAppearance::dark ? QColor(255, 69, 58) : QColor(255, 59, 48); }
QColor orange(ThemeAppearance a) { return a == ThemeAppearance::dark ? QColor(255, 159, 10) : QColor(255, 149, 0); }
QColor green(ThemeAppearance a) { return a == ThemeAppearance::dark ? QColor(48, 209, 88) : QColor(52, 199, 89); }

// Multiplies rather than replaces: secondary text at alpha 0.6 with an opacity of 0.5 ends at 0.3.
// The clamp keeps the product in the range setAlphaF accepts.
QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(std::clamp(color.alphaF() * opacity, 0.0, 1.0)));
    return color;
}

// Each component is clamped by itself, so a dark one stops at zero while the others still move:
// red 10/255, about 0.04, with -0.08 becomes 0.
QColor withBrightness(QColor color, double amount) {
    const auto shifted = [amount](float component) { return static_cast<float>(std::clamp(component + amount, 0.0, 1.0)); };
    return QColor::fromRgbF(shifted(color.redF()), shifted(color.greenF()), shifted(color.blueF()), color.alphaF());
}

}  // namespace palette

namespace {

// Noto Sans CJK SC draws the curly quotes full-width, so "isn’t" shows a gap; this family holds only those
// four quotes, drawn proportionally, and goes first in every interface font so the rest falls back to CJK.
const QString quoteFamily = QStringLiteral("Tessaril Quotes");

// The static initialiser runs its body once per process, so later calls neither scan the folder
// nor register the fonts again.
void registerQuoteFont() {
    static const bool registered = [] {
        const QDir fonts(QString::fromStdString((platform::resourcesDirectory() / "fonts").string()));
        for (const QString& name : fonts.entryList({"TessarilQuotes-*.otf"}, QDir::Files))
            QFontDatabase::addApplicationFont(fonts.filePath(name));
        return true;
    }();
    (void)registered;
}

// The quote family is named only when the font database knows it; otherwise the given family
// stands alone.
QStringList withQuoteFamily(const QString& family) {
    if (!QFontDatabase::families().contains(quoteFamily)) return {family};
    return {quoteFamily, family};
}

}  // namespace

// Registration has to come first, because withQuoteFamily looks the quote family up in the font
// database. The first installed name in the list wins, and with none installed the application
// font stays as it was.
void installInterfaceFont() {
    registerQuoteFont();
    const QStringList families = QFontDatabase::families();
    for (const char* name : {"Noto Sans CJK SC", "Noto Sans CJK TC", "Noto Sans"}) {
        if (!families.contains(QString::fromLatin1(name))) continue;
        QFont base;
        base.setFamilies(withQuoteFamily(QString::fromLatin1(name)));
        base.setPixelSize(13);
        QApplication::setFont(base);
        return;
    }
}

// Rounds to whole pixels, so 12.5 becomes 13, and never goes below 1, since Qt rejects a pixel
// size of zero or less.
QFont uiFont(double pixelSize, QFont::Weight weight) {
    QFont result = QApplication::font();
    result.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    result.setWeight(weight);
    return result;
}

// Starts from the demi-bold interface font and replaces only the families, so size and weight hold
// whichever family is found, or when none is.
QFont displayFont(double pixelSize) {
    QFont result = uiFont(pixelSize, QFont::DemiBold);
    const QStringList families = QFontDatabase::families();
    for (const char* name : {"Tessaril Display", "Noto Serif CJK SC", "DejaVu Serif"})
        if (families.contains(QString::fromLatin1(name))) {
            result.setFamilies(withQuoteFamily(QString::fromLatin1(name)));
            break;
        }
    return result;
}

}  // namespace tessaril::ui
