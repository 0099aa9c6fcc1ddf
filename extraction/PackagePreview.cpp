/*
 * Reads single entries out of a ZIP package into memory through libzip. Both preview functions
 * rest on readPackageEntry, which opens the archive afresh on each call, checks the size cap
 * before and during inflation, and turns each kind of failure into an empty optional, so a caller
 * cannot tell a missing entry from an oversized or unreadable one.
 */
#include "extraction/PackagePreview.hpp"

#include <zip.h>

#include <memory>

namespace tessaril::extraction {

std::optional<std::string> readPackagePreviewImage(const std::filesystem::path& packageURL, std::size_t maximumBytes) {
    return readPackageEntry(packageURL, "preview.jpg", maximumBytes);
}

std::optional<EmbeddedPackagePreview> readEmbeddedPackagePreview(const std::filesystem::path& packageURL,
                                                                 std::size_t maximumBytes) {
    static const struct {
        const char* name;
        bool isPDF;
    } entries[] = {{"QuickLook/Preview.pdf", true},
                   {"preview.jpg", false},
                   {"docProps/thumbnail.jpeg", false},
                   {"Thumbnails/thumbnail.png", false}};
    // Table order is the order of preference. An entry that exists but is empty, too large or
    // unreadable counts as not found, and the next name is tried.
    for (const auto& entry : entries) {
        if (auto bytes = readPackageEntry(packageURL, entry.name, maximumBytes))
            return EmbeddedPackagePreview{std::move(*bytes), entry.isPDF, entry.name};
    }
    return std::nullopt;
}

std::optional<std::string> readPackageEntry(const std::filesystem::path& packageURL, const std::string& entryName,
                                            std::size_t maximumBytes) {
    int error = 0;
    // Declared before `file`, so the entry handle is closed first and the archive after it.
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(packageURL.c_str(), ZIP_RDONLY, &error),
                                                           &zip_discard);
    if (!archive) return std::nullopt;
    const zip_int64_t index = zip_name_locate(archive.get(), entryName.c_str(), 0);
    if (index < 0) return std::nullopt;
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive.get(), zip_uint64_t(index), 0, &info) != 0) return std::nullopt;
    // The size is compared only when libzip reports it as known; otherwise the check in the read
    // loop alone enforces the cap.
    if ((info.valid & ZIP_STAT_SIZE) && info.size > maximumBytes) return std::nullopt;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive.get(), zip_uint64_t(index), 0),
                                                           &zip_fclose);
    if (!file) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, size_t(n));
        // A declared size can lie: stop inflating past the cap.
        if (bytes.size() > maximumBytes) return std::nullopt;
    }
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

}  // namespace tessaril::extraction
