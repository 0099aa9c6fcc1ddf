#include "ui/kit/FileIconView.hpp"

#include <QCache>
#include <QFutureWatcher>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPainter>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <cstring>

#include "index/vision/VideoFrames.hpp"
#include "index/vision/VisualImages.hpp"
#include "ui/kit/Symbols.hpp"

namespace tessaril::ui {

namespace {

QCache<QString, QIcon>& iconCache() {
    static QCache<QString, QIcon> cache(128);
    return cache;
}

QImage toImage(const vision::RGBImage& picture) {
    QImage image(picture.width, picture.height, QImage::Format_RGB888);
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(image.scanLine(y), picture.rgb.data() + static_cast<std::size_t>(y) * picture.width * 3,
                    static_cast<std::size_t>(picture.width) * 3);
    return image;
}

// A 192-pixel thumbnail of an image or a video's first good frame; null when none can be made.
QImage makeThumbnail(const std::filesystem::path& path, bool isVideo) {
    try {
        if (!isVideo) return toImage(vision::readImageThumbnail(path, 192));
        auto source = vision::openVideoPictureSource(path);
        const auto duration = source->duration();
        const double at = duration && *duration > 0 ? std::min(*duration / 3, 1.0) : 0;
        if (auto picture = source->pictureAt(at, 192, 192, {})) return toImage(*picture);
    } catch (...) {
    }
    return {};
}

// A type's own icon, made sharp at large sizes: where it has only small pictures (LibreOffice's templates
// come at 16 to 48 pixels only) the kind's generic icon gives the sizes beyond them, so a detail view or
// preview does not blow a small picture up. Small sizes keep the type's own picture; a scalable icon, or one
// whose generic icon is no larger, is kept as it is.
QIcon sharpFileIcon(const QIcon& specific, const QIcon& generic) {
    constexpr int largestAsked = 512;
    if (specific.isNull() || generic.isNull()) return specific;
    const QSize own = specific.actualSize(QSize(largestAsked, largestAsked));
    const QSize other = generic.actualSize(QSize(largestAsked, largestAsked));
    if (own.width() >= largestAsked || other.width() <= own.width()) return specific;
    QIcon combined;
    for (const QSize& size : specific.availableSizes())
        if (size.width() <= own.width()) combined.addPixmap(specific.pixmap(size));
    for (const QSize& size : generic.availableSizes())
        if (size.width() > own.width() && size.width() <= largestAsked) combined.addPixmap(generic.pixmap(size));
    return combined.isNull() ? specific : combined;
}

}  // namespace

QString systemFileIconKey(const QString& name, const std::optional<std::filesystem::path>& fileURL) {
    if (fileURL) return "file:" + QString::fromStdString(fileURL->string());
    const QString extension = QFileInfo(name).suffix().toLower();
    return "type:" + (extension.isEmpty() ? QStringLiteral("__unknown__") : extension);
}

QIcon systemFileIcon(const QString& name, const std::optional<std::filesystem::path>& fileURL) {
    // Outside a desktop session Qt knows no icon theme: the Adwaita theme the app depends on is used.
    static const bool themed = [] {
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor")) QIcon::setThemeName("Adwaita");
        return true;
    }();
    (void)themed;
    // Kept per icon theme: a theme chosen later never gets the icons of the one before.
    const QString key = QIcon::themeName() + QLatin1Char('|') + systemFileIconKey(name, fileURL);
    if (QIcon* cached = iconCache().object(key)) return *cached;
    QMimeDatabase database;
    const QMimeType type = fileURL ? database.mimeTypeForFile(QString::fromStdString(fileURL->string()))
                                   : database.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    const QIcon generic = QIcon::fromTheme(type.genericIconName());
    QIcon icon = sharpFileIcon(QIcon::fromTheme(type.iconName(), generic), generic);
    if (icon.isNull()) icon = QIcon::fromTheme("text-x-generic");
    if (icon.isNull()) icon = QIcon::fromTheme("application-x-generic");
    if (icon.isNull()) icon = QIcon(Symbols::pixmap("doc", 64, QColor(120, 120, 128), 2.0));
    iconCache().insert(key, new QIcon(icon));
    return icon;
}

bool isMediaFileName(const QString& name) {
    const QString extension = QFileInfo(name).suffix().toLower();
    if (extension.isEmpty()) return false;
    const QMimeType type = QMimeDatabase().mimeTypeForFile("x." + extension, QMimeDatabase::MatchExtension);
    return type.name().startsWith("image/") || type.name().startsWith("video/");
}

SystemFileIconView::SystemFileIconView(QString name, std::optional<std::filesystem::path> fileURL, int size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), fileURL_(std::move(fileURL)), size_(size) {
    setObjectName("fileIcon");
    setFixedSize(size, size);
    load();
}

SystemFileIconView::~SystemFileIconView() { ++generation_; }

void SystemFileIconView::load() {
    thumbnail_ = QImage();
    const int generation = ++generation_;
    update();
    if (!fileURL_ || !isMediaFileName(name_)) return;
    const QString extension = QFileInfo(name_).suffix().toLower();
    const bool isVideo = QMimeDatabase().mimeTypeForFile("x." + extension, QMimeDatabase::MatchExtension).name().startsWith("video/");
    auto* watcher = new QFutureWatcher<QImage>(this);
    QPointer<SystemFileIconView> self(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [self, watcher, generation] {
        watcher->deleteLater();
        if (!self || generation != self->generation_) return;  // a newer location dropped this answer
        self->thumbnail_ = watcher->result();
        self->update();
        emit self->thumbnailLoaded();
    });
    watcher->setFuture(QtConcurrent::run([path = *fileURL_, isVideo] { return makeThumbnail(path, isVideo); }));
}

void SystemFileIconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF square(0, 0, size_, size_);
    if (!thumbnail_.isNull()) {
        const QSizeF fitted = QSizeF(thumbnail_.size()).scaled(square.size(), Qt::KeepAspectRatio);
        painter.drawImage(QRectF(square.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted), thumbnail_);
        return;
    }
    systemFileIcon(name_, fileURL_).paint(&painter, square.toRect());
}

}  // namespace tessaril::ui
