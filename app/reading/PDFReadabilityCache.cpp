/*
 * Keeps finished readability checks in a weighted cache, looked up and stored under a text key
 * built from a file's path, size and modification time.
 */
#include "app/reading/PDFReadabilityCache.hpp"

#include <filesystem>
#include <system_error>

namespace tessaril::reading {

PDFReadabilityCache& PDFReadabilityCache::shared() {
    static PDFReadabilityCache cache;
    return cache;
}

std::optional<PDFReadabilityCache::Stamp> PDFReadabilityCache::stampOf(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    const auto modified = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    return Stamp{path, size, static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

// The line breaks keep the two numbers apart: without them, size 12 with time 3 and size 1 with
// time 23 would share a key.
QString PDFReadabilityCache::key(const Stamp& stamp) {
    return QString::fromStdString(stamp.path) + QChar('\n') + QString::number(stamp.size) + QChar('\n') +
           QString::number(stamp.modified);
}

std::optional<PDFReadabilityCache::Checked> PDFReadabilityCache::find(const Stamp& stamp) {
    std::lock_guard lock(mutex_);
    // The entry is copied while the lock is held, as a later insert may evict and delete it.
    if (const Checked* kept = entries_.object(key(stamp))) return *kept;
    return std::nullopt;
}

void PDFReadabilityCache::store(const Stamp& stamp, Checked checked) {
    std::lock_guard lock(mutex_);
    // Taken before the move below empties `checked`.
    const qsizetype cost = kEntryCost + (checked.snapshot ? checked.snapshot->text.size() : 0);
    entries_.insert(key(stamp), new Checked(std::move(checked)), cost);
}

}  // namespace tessaril::reading
