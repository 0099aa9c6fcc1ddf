#include "ui/editor/MarkdownImageJobWatcher.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include "markdown/images/import/MarkdownImageImportJob.hpp"
#include "markdown/model/MarkdownImages.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;

namespace {
// A job file is a short record; anything far larger is not one.
constexpr qint64 kLargestJobFile = 1'000'000;
// The jobs are read again this often while a followed picture is not complete: a job file written later, or
// a change on a file system that reports none, is seen at the next tick.
constexpr int kRescanIntervalMs = 750;
}  // namespace

std::optional<QJsonObject> MarkdownImageJobWatcher::jobOf(const QUrl& imageURL) {
    QFile file(md::MarkdownImages::manifestURL(imageURL).toLocalFile());
    if (file.size() > kLargestJobFile || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // Only a whole job counts: a file lacking a key or naming an unknown phase is no job.
    if (!md::MarkdownImageImportJob::decode(bytes)) return std::nullopt;
    const QJsonObject job = QJsonDocument::fromJson(bytes).object();
    if (job.value(QStringLiteral("filename")).toString() != QFileInfo(imageURL.toLocalFile()).fileName()) return std::nullopt;
    return job;
}

MarkdownImageJobWatcher::Scan MarkdownImageJobWatcher::readJobs(const QList<QUrl>& images, QHash<QUrl, QString>& versions,
                                                                QSet<QUrl>& completed) {
    Scan scan;
    for (const QUrl& url : images) {
        if (completed.contains(url)) continue;
        const auto job = jobOf(url);
        const QString manifest = md::MarkdownImages::manifestURL(url).toLocalFile();
        const QString folder = QFileInfo(url.toLocalFile()).absolutePath();
        if (!job) {
            // A job file that does not read may be one being written: it stays watched.
            if (QFileInfo::exists(manifest)) {
                if (!scan.watchedPaths.contains(folder)) scan.watchedPaths << folder;
                scan.watchedPaths << manifest;
            }
            continue;
        }
        const QString phase = job->value(QStringLiteral("phase")).toString();
        const QString file = url.toLocalFile();
        const bool exists = QFileInfo::exists(file);
        if (phase == u"complete" && exists) {
            completed.insert(url);
        } else {
            if (!scan.watchedPaths.contains(folder)) scan.watchedPaths << folder;
            scan.watchedPaths << manifest;
        }
        const QString state = phase + (exists ? QStringLiteral(":present") : QStringLiteral(":missing"));
        if (versions.value(url) == state) continue;
        versions.insert(url, state);
        Update update{url, phase, exists, job->value(QStringLiteral("local")).toBool(), {}};
        if (exists) update.picture = md::MarkdownImages::loadedImage(file);
        scan.updates.push_back(std::move(update));
    }
    return scan;
}

// The thread's side: the file watcher and what has been read so far.
struct MarkdownImageJobWatcher::Worker final : QObject {
    QFileSystemWatcher watcher{this};
    QTimer rescan{this};
    QList<QUrl> images;
    QHash<QUrl, QString> versions;
    QSet<QUrl> completed;
    quint64 generation = 0;
    bool scanScheduled = false;
    std::function<void(quint64, std::vector<Update>, int)> report;

    Worker() {
        rescan.setInterval(kRescanIntervalMs);
        connect(&rescan, &QTimer::timeout, this, [this] { scan(); });
        connect(&watcher, &QFileSystemWatcher::directoryChanged, this, [this] { scheduleScan(); });
        // A job file replaced by a new one leaves the old one watched: the scan watches the path afresh.
        connect(&watcher, &QFileSystemWatcher::fileChanged, this, [this](const QString& path) {
            watcher.removePath(path);
            scheduleScan();
        });
    }
    void follow(quint64 followGeneration, const QList<QUrl>& followed) {
        generation = followGeneration;
        images = followed;
        versions.clear();
        completed.clear();
        scan();
    }
    // Several changes in a row are read once.
    void scheduleScan() {
        if (scanScheduled) return;
        scanScheduled = true;
        QMetaObject::invokeMethod(this, [this] {
            scanScheduled = false;
            scan();
        }, Qt::QueuedConnection);
    }
    void scan() {
        Scan result = readJobs(images, versions, completed);
        // A replaced job file drops out of the watch; the watch list follows the jobs under way.
        const QStringList watched = watcher.files() + watcher.directories();
        QStringList gone;
        for (const QString& path : watched)
            if (!result.watchedPaths.contains(path)) gone << path;
        if (!gone.isEmpty()) watcher.removePaths(gone);
        QStringList added;
        for (const QString& path : result.watchedPaths)
            if (!watched.contains(path) && QFileInfo::exists(path)) added << path;
        if (!added.isEmpty()) watcher.addPaths(added);
        int pending = 0;
        for (const QString& path : result.watchedPaths) pending += QFileInfo(path).isDir() ? 0 : 1;
        // Ticks go on while any followed picture has not completed, its job file there or not yet.
        const bool incomplete = images.size() > completed.size();
        if (incomplete && !rescan.isActive()) rescan.start();
        else if (!incomplete && rescan.isActive()) rescan.stop();
        report(generation, std::move(result.updates), pending);
    }
};

MarkdownImageJobWatcher::MarkdownImageJobWatcher(QObject* parent) : QObject(parent) {
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("note image jobs"));
    worker_ = new Worker;
    worker_->moveToThread(thread_);
    // The thread ends before this object does, so a report never outlives it.
    worker_->report = [this](quint64 generation, std::vector<Update> updates, int pending) {
        QMetaObject::invokeMethod(
            this, [this, generation, updates = std::move(updates), pending]() mutable { deliver(generation, std::move(updates), pending); },
            Qt::QueuedConnection);
    };
    connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_->start();
}

MarkdownImageJobWatcher::~MarkdownImageJobWatcher() {
    thread_->quit();
    thread_->wait();
    delete thread_;
}

void MarkdownImageJobWatcher::follow(const QList<QUrl>& images) {
    followed_ = images;
    const quint64 generation = ++generation_;
    QMetaObject::invokeMethod(worker_, [worker = worker_, generation, images] { worker->follow(generation, images); },
                              Qt::QueuedConnection);
}

void MarkdownImageJobWatcher::stop() { follow({}); }

void MarkdownImageJobWatcher::deliver(quint64 generation, std::vector<Update> updates, int pending) {
    if (generation != generation_) return;  // read for pictures no longer followed
    pendingJobs_ = pending;
    ++reportedScans_;
    if (!updates.empty() && onUpdates) onUpdates(updates);
}

}  // namespace tessaril::ui::editor
