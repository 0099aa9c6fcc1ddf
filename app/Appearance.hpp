#pragma once

#include <optional>
#include <string>

// The app's light and dark palettes and the choice between them: "light" and "dark" (exact,
// case-sensitive) force one; anything else follows the desktop, read from the freedesktop appearance
// portal's "color-scheme" setting over D-Bus (1 prefers dark; no answer or any other value is light).
namespace tessaril {

enum class ColorScheme { light, dark };

// The preferred scheme of a stored appearance value; none means "follow the system".
std::optional<ColorScheme> preferredColorScheme(const std::string& storedAppearance);
// The desktop's preference from the portal; none when the portal does not answer.
std::optional<ColorScheme> desktopColorScheme();
// Applies the palette for the stored value to the running application.
void applyAppearance(const std::string& storedAppearance);

}  // namespace tessaril
