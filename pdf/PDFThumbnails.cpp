/*
 * Turns a page of a PDF into PNG bytes and keeps them under a key made from the file's state, the
 * page and the size. A request tries the memory cache, then the file named after the key, then a
 * poppler render, and a hit in the file or a fresh render refills memory. The open document is
 * touched only by jobs on the executor's thread. The two memory caches are also reached from
 * cachedImage on other threads, so the mutex guards them.
 */
#include "pdf/PDFThumbnails.hpp"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <poppler-qt6.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/Concurrency.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Paths.hpp"
#include "platform/PrivateFolders.hpp"

namespace tessaril::pdf {

// absoluteFilePath leaves symbolic links unresolved, while size and time are those of the link's
// target, so one file reached by two paths has two identities. A 1000-byte /a/b.pdf modified half
// a second after 1700000000 gives "/a/b.pdf|1000|1700000000.500000".
QString pdfDocumentIdentity(const QString& path) {
    const QFileInfo info(path);
    const QString standardized = QFileInfo(path).absoluteFilePath();
    const qint64 size = info.exists() ? info.size() : 0;
    double seconds = 0;
    // stat is asked because QFileInfo's times stop at milliseconds; the finer part tells apart two
    // saves of equal size within one millisecond.
    if (struct stat status; info.exists() && ::stat(QFile::encodeName(path).constData(), &status) == 0) {
        seconds = static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
    }
    return standardized + u'|' + QString::number(size) + u'|' + QString::asprintf("%.6f", seconds);
}

QString pdfThumbnailCacheKey(const QString& path, int pageIndex, QSize size) {
    // The hashed text ends in, say, "|0|420x500" for the first page at the default size. Hashing
    // gives a name of fixed length without slashes, usable as a file name whatever the path holds.
    const QString text = pdfDocumentIdentity(path) + u'|' + QString::number(pageIndex) + u'|' + QString::number(size.width()) +
                         u'x' + QString::number(size.height());
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::filesystem::path pdfThumbnailFolder() { return platform::cacheHome() / "Tessaril" / "PDFThumbnails"; }

std::filesystem::path pdfThumbnailFileURL(const QString& key) { return pdfThumbnailFolder() / (key.toStdString() + ".png"); }

// Sums the regular files directly in the folder, then deletes by age until the sum fits. With a
// limit of 100 and files of 50, 40 and 30 bytes, oldest first, the sum of 120 falls to 70 after
// one removal and the result is 1.
int trimPDFThumbnailFolder(const std::filesystem::path& folder, std::uintmax_t limit) {
    struct Entry {
        std::filesystem::path path;
        std::filesystem::file_time_type time;
        std::uintmax_t size;
    };
    std::vector<Entry> entries;
    std::uintmax_t total = 0;
    std::error_code error;
    // The error_code forms keep a missing folder from throwing: the loop does not start, the sum
    // stays 0 and nothing is removed.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code e;
        if (!it->is_regular_file(e) || e) continue;
        const auto size = it->file_size(e);
        if (e) continue;
        const auto time = it->last_write_time(e);
        if (e) continue;
        entries.push_back({it->path(), time, size});
        total += size;
    }
    if (total <= limit) return 0;
    // The path breaks ties, so files with equal times go in a fixed order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.time != b.time ? a.time < b.time : a.path < b.path;
    });
    int removed = 0;
    for (const Entry& entry : entries) {
        if (total <= limit) break;
        std::error_code e;
        // Only a file really removed lowers the sum; when one cannot be deleted, the loop goes on
        // to the next newer one.
        if (std::filesystem::remove(entry.path, e)) {
            total -= entry.size;
            ++removed;
        }
    }
    return removed;
}

PDFThumbnailProvider& PDFThumbnailProvider::shared() {
    static PDFThumbnailProvider provider;
    return provider;
}

PDFThumbnailProvider::PDFThumbnailProvider() : queue_(std::make_unique<platform::SerialExecutor>("pdf-thumbnails")) {}

// Ending the executor first runs the jobs still queued and joins its thread while the mutex,
// caches and document they use are still alive.
PDFThumbnailProvider::~PDFThumbnailProvider() { queue_.reset(); }

// Decodes before taking the lock, so other threads wait only for the inserts. Bytes that do not
// decode are kept in data_ alone. QCache owns the pointers it is given and evicts by cost: a 420 x
// 500 image counts 840,000 bytes, so about 119 of them fit in 96 MiB.
void PDFThumbnailProvider::store(const QString& key, const QByteArray& png) {
    QImage image;
    image.loadFromData(png, "PNG");
    std::lock_guard lock(mutex_);
    data_.insert(key, new QByteArray(png), static_cast<qsizetype>(png.size()));
    if (!image.isNull()) {
        const qsizetype cost = static_cast<qsizetype>(image.width()) * image.height() * 4;
        images_.insert(key, new QImage(std::move(image)), cost);
    }
}

QImage PDFThumbnailProvider::cachedImage(const QString& key) {
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock, because a later insert may delete the cached object; the QImage
        // copy shares its pixels and costs little.
        if (auto* image = images_.object(key)) return *image;
    }
    QByteArray bytes;
    {
        std::lock_guard lock(mutex_);
        if (auto* data = data_.object(key)) bytes = *data;
    }
    if (bytes.isEmpty()) {
        QFile file(QString::fromStdString(pdfThumbnailFileURL(key).string()));
        if (!file.open(QIODevice::ReadOnly)) return {};
        bytes = file.readAll();
    }
    QImage image;
    if (bytes.isEmpty() || !image.loadFromData(bytes, "PNG")) return {};
    // store takes the mutex itself, and the mutex is not recursive, so both locks above must have
    // ended by here.
    store(key, bytes);
    return image;
}

// Must run on the executor's thread, since it uses cachedIdentity_ and cachedDocument_ without a
// lock. Each failure returns empty bytes and caches none, so callers test for emptiness.
QByteArray PDFThumbnailProvider::render(const QString& path, int pageIndex, QSize size) {
    const QString key = pdfThumbnailCacheKey(path, pageIndex, size);
    {
        std::lock_guard lock(mutex_);
        if (auto* data = data_.object(key)) return *data;
    }
    const QString file = QString::fromStdString(pdfThumbnailFileURL(key).string());
    {
        QFile stored(file);
        if (stored.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = stored.readAll();
            // An empty file counts as a miss, and the page is rendered again.
            if (!bytes.isEmpty()) {
                store(key, bytes);
                return bytes;
            }
        }
    }
    // One open document: the last file asked for. A file that does not open is not retried until it changes.
    const QString identity = pdfDocumentIdentity(path);
    if (identity != cachedIdentity_) {
        cachedIdentity_ = identity;
        std::shared_ptr<Poppler::Document> document(Poppler::Document::load(path).release());
        // A document that needs a password is treated like one that did not open.
        if (document && document->isLocked()) document.reset();
        if (document) {
            document->setRenderHint(Poppler::Document::Antialiasing);
            document->setRenderHint(Poppler::Document::TextAntialiasing);
        }
        // The shared_ptr<void> keeps the deleter for Poppler::Document it was created with, so the
        // header needs no poppler type and the document is still destroyed properly.
        cachedDocument_ = document;
    }
    auto* document = static_cast<Poppler::Document*>(cachedDocument_.get());
    if (!document || pageIndex < 0 || pageIndex >= document->numPages()) return {};
    std::unique_ptr<Poppler::Page> page(document->page(pageIndex));
    if (!page) return {};
    const QSizeF points = page->pageSizeF();
    if (points.width() <= 0 || points.height() <= 0) return {};
    // Fitted into the render size.
    const double scale = std::min(size.width() / points.width(), size.height() / points.height());
    // Page sizes are in points, 72 to the inch, so 72 dpi draws one pixel per point. A 612 x 792
    // page in 420 x 500 gets the smaller ratio, 500 / 792 = 0.631, hence about 45.5 dpi and an
    // image of roughly 386 x 500.
    const double dpi = 72.0 * scale;
    QImage image = page->renderToImage(dpi, dpi);
    if (image.isNull()) return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || png.isEmpty()) return {};
    store(key, png);
    // Pictures of the pages: the user's only.
    std::error_code error;
    if (platform::makePrivateFolder(pdfThumbnailFolder(), pdfThumbnailFolder(), error)) {
        try {
            // cachedImage may read this file from another thread at the same moment; the atomic
            // replacement keeps it from seeing half a PNG.
            platform::writeFileAtomically(pdfThumbnailFileURL(key),
                                          std::string_view(png.constData(), static_cast<std::size_t>(png.size())),
                                          platform::privateFileMode);
        } catch (const std::exception&) {
            // Not kept: the next request renders the page again.
        }
    }
    return png;
}

void PDFThumbnailProvider::thumbnailData(const QString& path, int pageIndex, QSize size,
                                         std::function<void(QByteArray png)> completion, std::function<bool()> wanted) {
    queue_->post([this, path, pageIndex, size, completion = std::move(completion), wanted = std::move(wanted)] {
        // Asked when the job starts, not when it is posted, so a request that lost its purpose
        // while queued costs no rendering.
        if (wanted && !wanted()) return;
        completion(render(path, pageIndex, size));
    });
}

// Nearest pages come first, the earlier one before the later at equal distance, 13 at most. Page 1
// of 4 gives 1, 0, 2, 3; an out-of-range current page is clamped first.
std::vector<int> thumbnailWarmUpOrder(int current, int pageCount) {
    std::vector<int> order;
    if (pageCount <= 0) return order;
    current = std::clamp(current, 0, pageCount - 1);
    order.push_back(current);
    for (int d = 1; d <= 6; ++d) {
        if (current - d >= 0) order.push_back(current - d);
        if (current + d < pageCount) order.push_back(current + d);
    }
    return order;
}

// Capturing by reference works because run returns only after the job has ended. On the executor's
// own thread the job runs directly instead of waiting for itself.
QByteArray PDFThumbnailProvider::thumbnailDataNow(const QString& path, int pageIndex, QSize size) {
    return queue_->run([&] { return render(path, pageIndex, size); });
}

}  // namespace tessaril::pdf
