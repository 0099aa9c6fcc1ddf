/*
 * Finds an application's icon by trying one lookup after another, and draws a letter tile when
 * they all fail. An absolute path is final; other names go to the icon theme, then to the theme
 * again without a file suffix, then to a walk through the data folders. Files found on disk pass
 * through loaded(), so a picture that cannot be decoded counts as not found. Nothing is cached
 * here: a walk reads the environment and the folders again.
 */
#include "ui/kit/ApplicationIcon.hpp"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStandardPaths>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tessaril::ui {

namespace {

// $XDG_DATA_HOME first, then $XDG_DATA_DIRS, with the defaults the XDG base directory rules give.
std::vector<QString> dataFolders() {
    std::vector<QString> folders;
    const char* home = std::getenv("XDG_DATA_HOME");
    // A variable that is set but empty counts as unset, here and for the folder list below.
    if (home && *home)
        folders.push_back(QString::fromLocal8Bit(home));
    else
        folders.push_back(QDir::homePath() + "/.local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const QString list = dirs && *dirs ? QString::fromLocal8Bit(dirs) : QStringLiteral("/usr/local/share:/usr/share");
    for (const auto& folder : list.split(':', Qt::SkipEmptyParts)) folders.push_back(folder);
    return folders;
}

// The size folder's pixel size ("48x48" → 48, "scalable" → largest), for preferring the biggest picture.
int sizeRank(const QString& folder) {
    if (folder == "scalable") return 100000;
    // A name that does not start with a number before the "x" gives 0 and sorts last, as
    // "symbolic" does.
    return folder.section('x', 0, 0).toInt();
}

// Looks `name` up in `<data>/icons/<theme>/<size>/apps` for the hicolor theme, then `<data>/pixmaps`.
std::optional<QString> iconFile(const QString& name) {
    static const QStringList suffixes{".png", ".svg", ".xpm"};
    // Each data folder is searched to the end before the next one, so a 16x16 icon in the user's
    // own folder wins over a 256x256 one in /usr/share.
    for (const auto& data : dataFolders()) {
        const QDir theme(data + "/icons/hicolor");
        // A missing theme folder gives an empty list, and the search goes on to pixmaps.
        QStringList sizes = theme.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        std::sort(sizes.begin(), sizes.end(),
                  [](const QString& a, const QString& b) { return sizeRank(a) > sizeRank(b); });
        for (const auto& size : sizes)
            for (const auto& suffix : suffixes) {
                const QString candidate = theme.filePath(size + "/apps/" + name + suffix);
                if (QFileInfo(candidate).isFile()) return candidate;
            }
        for (const auto& suffix : suffixes) {
            const QString candidate = data + "/pixmaps/" + name + suffix;
            if (QFileInfo(candidate).isFile()) return candidate;
        }
    }
    return std::nullopt;
}

std::optional<QIcon> loaded(const QString& file) {
    // A file Qt cannot decode gives an icon without pixels.
    QIcon icon(file);
    // Asking for a pixmap forces the file to be decoded; constructing the QIcon alone does not
    // show whether it can be.
    if (icon.pixmap(32, 32).isNull()) return std::nullopt;
    return icon;
}

}  // namespace

std::optional<QIcon> resolvedApplicationIcon(const std::string& iconName) {
    if (iconName.empty()) return std::nullopt;
    const QString name = QString::fromStdString(iconName);
    if (name.startsWith('/')) return QFileInfo(name).isFile() ? loaded(name) : std::nullopt;
    if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    // Entries sometimes name the icon with its file suffix ("viewer.png").
    QString bare = name;
    // Each suffix is four characters long, hence the chop. The loop runs on after a match, so
    // "a.svg.png" ends as "a".
    for (const char* suffix : {".png", ".svg", ".xpm"})
        if (bare.endsWith(QLatin1String(suffix))) bare.chop(4);
    if (bare != name && QIcon::hasThemeIcon(bare)) return QIcon::fromTheme(bare);
    // Searches with the bare name because iconFile() appends the suffixes itself.
    if (const auto file = iconFile(bare)) return loaded(*file);
    return std::nullopt;
}

QIcon applicationLetterTile(const QString& applicationName) {
    const QString trimmed = applicationName.trimmed();
    const QString letter = trimmed.isEmpty() ? QStringLiteral("?") : trimmed.left(1).toUpper();
    // A stable hue per name so that two tiles in one menu tell apart.
    const int hue = static_cast<int>(qHash(trimmed) % 360);
    QIcon icon;
    // Drawn at three sizes so that Qt has a close match to pick instead of stretching one picture.
    for (const int side : {16, 32, 64}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath tile;
        tile.addRoundedRect(QRectF(0.5, 0.5, side - 1, side - 1), side * 0.22, side * 0.22);
        painter.fillPath(tile, QColor::fromHsl(hue, 110, 110));
        QFont font = painter.font();
        font.setBold(true);
        // Nine sixteenths of the side gives letters of 9, 18 and 36 pixels.
        font.setPixelSize(std::max(8, side * 9 / 16));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, letter);
        // Painting has to end before the pixmap is copied into the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon applicationIcon(const std::string& iconName, const std::string& applicationName) {
    if (auto icon = resolvedApplicationIcon(iconName)) return *icon;
    return applicationLetterTile(QString::fromStdString(applicationName));
}

}  // namespace tessaril::ui
