#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <map>
#include <set>

// The share thumbnail files of package nodes as the drawer's rows show them: each file read and decoded on
// the thread pool once, then kept by its path (at most 512 pictures; the oldest go first). A file that was
// missing is read again after `retryMissing`, since the shell writes thumbnails after a package changes.
// Main thread only.
namespace tessaril::ui {

class ShareNodePictures : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The picture when it has arrived; otherwise starts its read (unless under way or known missing) and
    // gives nothing: `arrived` follows.
    const QImage* picture(const QString& path);
    // The picture when it has arrived; never starts a read.
    const QImage* cached(const QString& path) const;
    void retryMissing() { missing_.clear(); }
    // How many file reads have been started.
    std::size_t readsStarted() const { return readsStarted_; }  // test seam

signals:
    void arrived(const QString& path);

private:
    std::map<QString, QImage> images_;
    std::vector<QString> order_;  // oldest first
    std::set<QString> reading_, missing_;
    std::size_t readsStarted_ = 0;
};

}  // namespace tessaril::ui
