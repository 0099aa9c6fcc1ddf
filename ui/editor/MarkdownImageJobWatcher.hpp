#pragma once

#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThread;

// Follows the import jobs of a note's pictures (a copy or a download into the note's image folder) without
// blocking the interface: a worker thread watches the folders of the jobs still under way, reads their job
// files when something changes there, and again every 0.75 s while a picture is not complete, and decodes a
// picture whose state moved. The changes reach
// `onUpdates` on the thread that made the watcher.
namespace tessaril::ui::editor {

class MarkdownImageJobWatcher final : public QObject {
public:
    struct Update {
        QUrl image;
        QString phase;        // the job's phase: "waiting", "downloading", "complete", "failed"
        bool exists = false;  // the picture's file is there
        bool local = false;   // the job copies a file of this computer
        QImage picture;       // the decoded picture; null while there is none
    };
    struct Scan {
        std::vector<Update> updates;  // the pictures whose state changed since the last read
        QStringList watchedPaths;     // the folders and job files of the jobs still under way
    };
    // Reads the job files of `images`, skipping those in `completed`; `versions` keeps each picture's last
    // state. A picture whose job completed with its file present joins `completed`. Safe on any thread.
    // The job file of the picture at `imageURL` when there is a sound one.
    static std::optional<QJsonObject> jobOf(const QUrl& imageURL);
    static Scan readJobs(const QList<QUrl>& images, QHash<QUrl, QString>& versions, QSet<QUrl>& completed);

    explicit MarkdownImageJobWatcher(QObject* parent = nullptr);
    ~MarkdownImageJobWatcher() override;

    // Follows these pictures from now on, all of them read afresh once.
    void follow(const QList<QUrl>& images);
    // Stops following; reads under way are dropped.
    void stop();
    const QList<QUrl>& followed() const { return followed_; }
    // The number of followed pictures whose job is still under way, as of the last report.
    int pendingJobs() const { return pendingJobs_; }  // test seam
    // The number of reads of the followed pictures reported so far.
    int reportedScans() const { return reportedScans_; }  // test seam

    std::function<void(const std::vector<Update>&)> onUpdates;

private:
    struct Worker;
    void deliver(quint64 generation, std::vector<Update> updates, int pending);

    QThread* thread_ = nullptr;
    Worker* worker_ = nullptr;  // lives on `thread_`
    QList<QUrl> followed_;
    quint64 generation_ = 0;
    int pendingJobs_ = 0;
    int reportedScans_ = 0;
};

}  // namespace tessaril::ui::editor
