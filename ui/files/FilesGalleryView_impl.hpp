#pragma once

// What the Files page's source files share: the tile geometry, text helpers and the folder artwork. Internal to
// ui/files.

#include <QPainter>
#include <QRect>
#include <QString>

#include <cstdint>
#include <string>

#include "localization/L10n.hpp"
#include "vault/Records.hpp"

namespace tessaril::ui::files::detail {

inline constexpr int kGridItemHeight = 204;
inline constexpr int kThumbnailHeight = 140;
inline constexpr int kHeaderHeight = 0;

inline QString text(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}
inline QString qs(const std::string& value) { return QString::fromStdString(value); }

// A byte count in decimal units with one fraction digit below 10 (the tiles' size line).
QString byteCountText(std::int64_t bytes);
// The item's name without its last extension (archive.tar.gz → archive.tar).
std::string baseName(const VaultItem& item);
// A folder drawn as the file manager draws one: a tinted body with a tab, in the square `box`.
void paintFolderArtwork(QPainter& painter, const QRect& box);

}  // namespace tessaril::ui::files::detail
