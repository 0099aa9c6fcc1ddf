#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The app's light and dark palettes and the choice between them: "light" and "dark" (exact,
// case-sensitive) force one; anything else follows the desktop, read from the freedesktop appearance
// portal's "color-scheme" setting over D-Bus (1 prefers dark; no answer or any other value is light).
namespace tessaril {

enum class ColorScheme { light, dark };

// The appearance choice, stored under "tessaril.appearance" by its raw value ("system" by default).
enum class AppAppearance { system, light, dark };
inline constexpr std::array<AppAppearance, 3> allAppAppearances{AppAppearance::system, AppAppearance::light,
                                                               AppAppearance::dark};
std::string_view rawValue(AppAppearance appearance);
// The case of a raw value: exactly "system", "light" or "dark"; any other text gives none.
std::optional<AppAppearance> appAppearance(std::string_view rawValue);
// The colour scheme a choice forces on the window; none for `system`.
std::optional<ColorScheme> colorScheme(AppAppearance appearance);

// The preferred scheme of a stored appearance value; none means "follow the system" (also for a text that
// is no raw value).
std::optional<ColorScheme> preferredColorScheme(const std::string& storedAppearance);
// The desktop's preference from the portal; none when the portal does not answer.
std::optional<ColorScheme> desktopColorScheme();
// Applies the palette for the stored value to the running application.
void applyAppearance(const std::string& storedAppearance);

}  // namespace tessaril
