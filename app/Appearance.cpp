/*
 * Chooses between a light and a dark palette and applies it to the whole application. A stored
 * text is turned into a choice, the choice into an optional scheme, and an empty result hands the
 * decision to the desktop's portal. Each step reports "no answer" as an empty optional, and only
 * applyAppearance() fills in the final default.
 */
#include "app/Appearance.hpp"

#include "app/DesktopColorScheme.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QPalette>
#include <QStyleFactory>

namespace tessaril {

namespace {

// Without colours of their own, disabled entries took the active ones and looked as enabled as the rest;
// Fusion also etches disabled menu text with the light colour, which drew a bright second copy in dark mode.
void dimDisabledTexts(QPalette& palette, const QColor& dimmed) {
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, dimmed);
    // Reads the Window colour already in the palette, so Window must be set before this call. In
    // the dark palette the etched copy becomes (18, 18, 18), the same as the background, and
    // disappears.
    palette.setColor(QPalette::Disabled, QPalette::Light, palette.color(QPalette::Active, QPalette::Window));
}

QPalette lightPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(246, 246, 246));
    palette.setColor(QPalette::WindowText, QColor(28, 28, 30));
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, QColor(240, 240, 242));
    palette.setColor(QPalette::Text, QColor(28, 28, 30));
    palette.setColor(QPalette::Button, QColor(240, 240, 242));
    palette.setColor(QPalette::ButtonText, QColor(28, 28, 30));
    palette.setColor(QPalette::Highlight, QColor(0, 122, 255));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, QColor(28, 28, 30));
    palette.setColor(QPalette::PlaceholderText, QColor(142, 142, 147));
    // Must come after the colours above: setColor without a group writes the active, inactive and
    // disabled groups alike and would overwrite the dimmed texts. The grey lies between the text
    // at 28 and the window at 246.
    dimDisabledTexts(palette, QColor(178, 178, 182));
    return palette;
}

// Surfaces get lighter as they rise from the background: window 18, base 28, alternate rows 36,
// buttons 44.
QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(18, 18, 18));
    palette.setColor(QPalette::WindowText, QColor(235, 235, 240));
    palette.setColor(QPalette::Base, QColor(28, 28, 30));
    palette.setColor(QPalette::AlternateBase, QColor(36, 36, 38));
    palette.setColor(QPalette::Text, QColor(235, 235, 240));
    palette.setColor(QPalette::Button, QColor(44, 44, 46));
    palette.setColor(QPalette::ButtonText, QColor(235, 235, 240));
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, QColor(44, 44, 46));
    palette.setColor(QPalette::ToolTipText, QColor(235, 235, 240));
    palette.setColor(QPalette::PlaceholderText, QColor(142, 142, 147));
    dimDisabledTexts(palette, QColor(98, 98, 102));
    return palette;
}

}  // namespace

std::string_view rawValue(AppAppearance appearance) {
    switch (appearance) {
    case AppAppearance::system: return "system";
    case AppAppearance::light: return "light";
    case AppAppearance::dark: return "dark";
    }
    // Reached only by a value outside the enum, which then counts as the default choice.
    return "system";
}

std::optional<AppAppearance> appAppearance(std::string_view raw) {
    // Compares against rawValue(), so the texts are spelled in one place. A new case must also be
    // added to allAppAppearances, or its text would not be recognised here.
    for (const AppAppearance appearance : allAppAppearances)
        if (rawValue(appearance) == raw) return appearance;
    return std::nullopt;
}

std::optional<ColorScheme> colorScheme(AppAppearance appearance) {
    switch (appearance) {
    case AppAppearance::system: return std::nullopt;
    case AppAppearance::light: return ColorScheme::light;
    case AppAppearance::dark: return ColorScheme::dark;
    }
    return std::nullopt;
}

std::optional<ColorScheme> preferredColorScheme(const std::string& storedAppearance) {
    const auto appearance = appAppearance(storedAppearance);
    // Empty for two reasons that callers need not tell apart: "system" is a known choice that
    // forces nothing, and "Dark" is no known text at all.
    return appearance ? colorScheme(*appearance) : std::nullopt;
}

std::optional<ColorScheme> desktopColorScheme() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.Settings", "Read");
    call << QString("org.freedesktop.appearance") << QString("color-scheme");
    // Blocks the calling thread for at most 500 ms, so a silent portal cannot hold up the app for
    // longer. A timeout or a missing portal comes back as an error message, which the type test
    // below turns into no answer.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return colorSchemeFromPortalValue(reply.arguments().first());
}

void applyAppearance(const std::string& storedAppearance) {
    // The stored choice wins over the desktop, and light is the last resort: "dark" gives dark on
    // a light desktop, while "system" with no portal answer gives light.
    const auto scheme = preferredColorScheme(storedAppearance).value_or(desktopColorScheme().value_or(ColorScheme::light));
    // Fusion draws its controls from the palette, so the colours set next reach them. The
    // application takes ownership of the style; if none could be created, the current one stays.
    if (auto* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
    QApplication::setPalette(scheme == ColorScheme::dark ? darkPalette() : lightPalette());
}

}  // namespace tessaril
