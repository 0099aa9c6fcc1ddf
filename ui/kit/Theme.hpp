#pragma once

#include <QColor>
#include <QFont>

#include <optional>
#include <string>

#include "app/Appearance.hpp"

// The app's one palette, type scale and spacing. Every colour is a light/dark pair resolved when it is
// asked for, against the appearance the app draws in at that moment (`currentAppearance`), so a widget that
// looks its colours up in paintEvent follows a switch between light and dark on its next repaint.
//
// Main thread only (the appearance is read by painting code).
namespace tessaril::ui {

enum class ThemeAppearance { light, dark };

// The appearance the app draws in now; light until something sets it.
ThemeAppearance currentAppearance();
// Sets the appearance and repaints every widget of the application.
void setCurrentAppearance(ThemeAppearance appearance);
// What a stored "tessaril.appearance" value means: "light" and "dark" (exact) force one; any other text
// (also "Dark" or an empty text) follows the desktop's scheme, light when the desktop does not say.
ThemeAppearance resolveAppearance(const std::string& storedAppearance, std::optional<ColorScheme> desktopScheme);
// Applies a stored value to the running application: the widget palette of app/Appearance and the kit's
// appearance, with the desktop's scheme read from the portal.
void applyStoredAppearance(const std::string& storedAppearance);
// A change of the desktop's scheme while the app runs: followed unless the stored value forces a scheme;
// repaints only when the appearance changes.
void followDesktopColorScheme(const std::string& storedAppearance, std::optional<ColorScheme> desktopScheme);

// The palette. Each function takes the appearance to resolve against, the current one by default.
namespace palette {
QColor themeChromeColor(ThemeAppearance a = currentAppearance());         // dark 18 / light white
QColor themePanelSurfaceColor(ThemeAppearance a = currentAppearance());   // dark 27 / light 245
QColor themeSelectionColor(ThemeAppearance a = currentAppearance());      // dark 44 / light 233
QColor themeBorderColor(ThemeAppearance a = currentAppearance());         // dark 76 / light 190
// The system separator: a hairline of black (light) or white (dark) at alpha 26, over whatever lies beneath.
QColor separatorColor(ThemeAppearance a = currentAppearance());
QColor themeStrongTextColor(ThemeAppearance a = currentAppearance());     // dark 232 / light 48
QColor themeRaisedSurfaceColor(ThemeAppearance a = currentAppearance());  // dark 45 / light white
QColor themeStrongLabelColor(ThemeAppearance a = currentAppearance());    // dark 222 / light white level 0.12
QColor themeErrorFillColor(ThemeAppearance a = currentAppearance());
QColor themeErrorStrokeColor(ThemeAppearance a = currentAppearance());
// The settings sidebar and a settings list's highlighted row: the panel surface under its own name.
inline QColor themeSettingsSurfaceColor(ThemeAppearance a = currentAppearance()) { return themePanelSurfaceColor(a); }
// Text drawn on a selection highlight (selected file names, selected graph nodes), in both appearances.
inline QColor themeWhiteColor() { return QColor(Qt::white); }

// Names the chrome and older views use for the same colours.
inline QColor chromeFieldFill(ThemeAppearance a = currentAppearance()) { return themePanelSurfaceColor(a); }
inline QColor themeSubtleFillColor(ThemeAppearance a = currentAppearance()) { return themePanelSurfaceColor(a); }
inline QColor chromeHoverFill(ThemeAppearance a = currentAppearance()) { return themeSelectionColor(a); }
inline QColor themeControlFillColor(ThemeAppearance a = currentAppearance()) { return themeSelectionColor(a); }
inline QColor themeControlBorderColor(ThemeAppearance a = currentAppearance()) { return themeBorderColor(a); }

// The window background behind everything (the chrome background): grey 245 light, 27 dark.
QColor chromeBackground(ThemeAppearance a = currentAppearance());
// The canvas pages' own background (the Links page under its graph and panels): grey 245 light, 27 dark.
QColor themeCanvasBackgroundColor(ThemeAppearance a = currentAppearance());

// The background of controls such as lists and text fields: white light, grey 30 dark.
QColor controlBackground(ThemeAppearance a = currentAppearance());

// The system-style foregrounds and accents the design uses besides the named greys.
QColor primaryText(ThemeAppearance a = currentAppearance());
QColor secondaryText(ThemeAppearance a = currentAppearance());
// The tertiary label colour: the secondary grey at half its opacity.
QColor tertiaryText(ThemeAppearance a = currentAppearance());
// The quaternary label colour, for controls that cannot be used now: light 0.18, dark 0.16 of the grey.
QColor quaternaryText(ThemeAppearance a = currentAppearance());
QColor accent(ThemeAppearance a = currentAppearance());
QColor red(ThemeAppearance a = currentAppearance());
// The system orange: light 255,149,0 / dark 255,159,10.
QColor orange(ThemeAppearance a = currentAppearance());
// The system green: light 52,199,89 / dark 48,209,88.
QColor green(ThemeAppearance a = currentAppearance());

// The colour with its alpha multiplied by `opacity`.
QColor withOpacity(QColor color, double opacity);
// The colour with `amount` (-1...1) added to each of red, green and blue, clamped; alpha unchanged. This is
// how pressed and hovered controls darken (-0.08, -0.16), not a relative darkening.
QColor withBrightness(QColor color, double amount);
}  // namespace palette

// Makes Noto Sans CJK the application's interface font at 13 pixels, when installed, with the proportional
// curly quotes of resources/fonts before it.
void installInterfaceFont();
// The type scale: the interface font at a pixel size and weight (sizes are logical pixels).
QFont uiFont(double pixelSize, QFont::Weight weight = QFont::Normal);
// The built-in display font of the wordmark (falls back to the interface font).
QFont displayFont(double pixelSize);

// The spacing scale.
namespace spacing {
inline constexpr int hairline = 1;
inline constexpr int xxs = 2;
inline constexpr int xs = 4;
inline constexpr int s = 8;
inline constexpr int m = 12;
inline constexpr int l = 16;
inline constexpr int xl = 20;
inline constexpr int xxl = 24;
}  // namespace spacing

// Controls of the kit draw at this opacity when disabled.
inline constexpr double disabledOpacity = 0.45;

}  // namespace tessaril::ui
