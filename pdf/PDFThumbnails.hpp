#pragma once

#include <QByteArray>
#include <QCache>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaril::platform {
class SerialExecutor;
}

// Page thumbnails of PDFs for the reading page's sidebar: PNG bytes rendered by poppler one page at a time on
// the provider's own thread, kept in memory (64 MiB of bytes, 96 MiB of images) and as files in
// $XDG_CACHE_HOME/Tessaril/PDFThumbnails. A key embeds the file's path, size and modification time with the
// page and the render size, so a changed file gets new thumbnails without any invalidation; the folder is
// trimmed to 256 MiB, oldest files first, at start-up.
namespace tessaril::pdf {

// The pages warmed around the current one: c, c − 1, c + 1, … c − 6, c + 6 within 0 … count − 1.
std::vector<int> thumbnailWarmUpOrder(int current, int pageCount);

// "path|size|mtime" with the time in seconds formatted "%.6f" (0 and 0.000000 when unknown).
QString pdfDocumentIdentity(const QString& path);
// SHA-256 of "identity|page|WxH" as 64 lower-case hexadecimal digits.
QString pdfThumbnailCacheKey(const QString& path, int pageIndex, QSize size);
std::filesystem::path pdfThumbnailFolder();
std::filesystem::path pdfThumbnailFileURL(const QString& key);
// Removes the oldest files until the folder holds at most `limit` bytes; returns how many were removed.
int trimPDFThumbnailFolder(const std::filesystem::path& folder, std::uintmax_t limit = 256ull * 1024 * 1024);

class PDFThumbnailProvider {
public:
    static constexpr QSize kRenderSize{420, 500};
    static PDFThumbnailProvider& shared();
    PDFThumbnailProvider();
    ~PDFThumbnailProvider();

    // The decoded image when memory or the file holds it (any thread); none otherwise.
    QImage cachedImage(const QString& key);
    // Renders or fetches on the provider's thread; the completion runs there (callers post to their own thread).
    // A request whose `wanted` answers false when its turn comes is dropped without a completion.
    void thumbnailData(const QString& path, int pageIndex, QSize size, std::function<void(QByteArray png)> completion,
                       std::function<bool()> wanted = {});
    // The same, waiting (tests, the warm-up).
    QByteArray thumbnailDataNow(const QString& path, int pageIndex, QSize size = kRenderSize);

private:
    QByteArray render(const QString& path, int pageIndex, QSize size);
    void store(const QString& key, const QByteArray& png);

    std::mutex mutex_;
    QCache<QString, QByteArray> data_{64 * 1024 * 1024};
    QCache<QString, QImage> images_{96 * 1024 * 1024};
    // The provider's thread only.
    QString cachedIdentity_;
    std::shared_ptr<void> cachedDocument_;
    std::unique_ptr<platform::SerialExecutor> queue_;
};

}  // namespace tessaril::pdf
