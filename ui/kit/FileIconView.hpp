#pragma once

#include <QFutureWatcher>
#include <QIcon>
#include <QImage>
#include <QWidget>

#include <filesystem>
#include <optional>

// A file's icon as the desktop shows it, in a square of a given size, replaced by a real thumbnail when the
// file is an image or a video. Icons come from the desktop's icon theme through the file's MIME type
// (QMimeDatabase and QIcon::fromTheme, Adwaita installed) and are held in one cache of 128 entries: "type:"
// plus the lower-cased extension without a location ("__unknown__" without one), "file:" plus the path with
// one. Thumbnails are made off the main thread (the vision readers of the core) and are not cached. Main
// thread only.
namespace tessaril::ui {

// The icon of a file by name and optional location; never null (a generic document icon at worst).
QIcon systemFileIcon(const QString& name, const std::optional<std::filesystem::path>& fileURL);
// The cache key systemFileIcon uses.
QString systemFileIconKey(const QString& name, const std::optional<std::filesystem::path>& fileURL);
// Whether the name's extension is an image or a movie type.
bool isMediaFileName(const QString& name);

class SystemFileIconView : public QWidget {
    Q_OBJECT
public:
    SystemFileIconView(QString name, std::optional<std::filesystem::path> fileURL, int size, QWidget* parent = nullptr);
    ~SystemFileIconView() override;
    bool hasThumbnail() const { return !thumbnail_.isNull(); }

signals:
    void thumbnailLoaded();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void load();
    QString name_;
    std::optional<std::filesystem::path> fileURL_;
    int size_;
    QImage thumbnail_;
    int generation_ = 0;
};

}  // namespace tessaril::ui
