#pragma once

// The icon of an application as its desktop entry names it: a themed icon name (looked up in the current
// icon theme, then in the XDG icon folders' hicolor theme and pixmaps) or an icon file's path. A letter tile
// with the application's initial stands in only when nothing resolves.

#include <QIcon>
#include <QString>
#include <optional>
#include <string>

namespace tessaril::ui {

// The icon the entry names; nothing when the name is empty or no icon of that name (or file) exists.
std::optional<QIcon> resolvedApplicationIcon(const std::string& iconName);
// The stand-in: a rounded tile in a colour taken from the name, with its first letter.
QIcon applicationLetterTile(const QString& applicationName);
// The entry's icon, or the tile.
QIcon applicationIcon(const std::string& iconName, const std::string& applicationName);

}  // namespace tessaril::ui
