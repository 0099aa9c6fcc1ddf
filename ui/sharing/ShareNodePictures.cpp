/*
 * Loads pictures in the background and keeps them by path. A path goes from picture() to a pool
 * thread, which reads and scales the file, then back through a queued call to the application's
 * thread, where the result is filed; the pool thread never touches the containers, so they need no
 * lock.
 */
#include "ui/sharing/ShareNodePictures.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>

namespace tessaril::ui {

namespace {
constexpr std::size_t keptPictures = 512;
}

const QImage* ShareNodePictures::cached(const QString& path) const {
    const auto found = images_.find(path);
    return found == images_.end() ? nullptr : &found->second;
}

const QImage* ShareNodePictures::picture(const QString& path) {
    if (auto found = images_.find(path); found != images_.end()) return &found->second;
    if (reading_.count(path) || missing_.count(path)) return nullptr;
    reading_.insert(path);
    ++readsStarted_;
    QPointer<ShareNodePictures> self(this);
    QThreadPool::globalInstance()->start([self, path] {
        QImage image(path);
        // Tiles are 60 × 42 points: twice that covers a scale-2 screen.
        if (!image.isNull()) image = image.scaled(120, 84, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, path, image] {
                // The object may have been destroyed during the read; the QPointer is then null
                // and the result is dropped.
                if (!self) return;
                self->reading_.erase(path);
                if (image.isNull()) {
                    self->missing_.insert(path);
                    return;
                }
                self->images_[path] = image;
                self->order_.push_back(path);
                // Arrival order counts, not use. A dropped picture is read again when next asked
                // for, and pointers to it are no longer valid.
                if (self->order_.size() > keptPictures) {
                    self->images_.erase(self->order_.front());
                    self->order_.erase(self->order_.begin());
                }
                emit self->arrived(path);
            },
            Qt::QueuedConnection);
    });
    return nullptr;
}

}  // namespace tessaril::ui
