#pragma once

// What kind of picture an item gets, from its lower-cased file extension, and the check that recognises an
// unlisted file as plain text (with its per-version cache). Pure and thread-safe.

#include <QCache>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vault/Records.hpp"

namespace tessaril::thumbnails {

const std::set<std::string>& galleryImageExtensions();
const std::set<std::string>& galleryVisualExtensions();
const std::set<std::string>& galleryVideoExtensions();
const std::set<std::string>& gallerySpreadsheetExtensions();
const std::set<std::string>& galleryAudioExtensions();
const std::set<std::string>& galleryPageDocumentExtensions();
const std::set<std::string>& galleryDocumentExtensions();
const std::set<std::string>& markdownExtensions();

enum class GalleryThumbnailKind { visualMedia, document, spreadsheet, audio, generic };

std::string_view galleryThumbnailKindName(GalleryThumbnailKind kind);
GalleryThumbnailKind galleryThumbnailKind(const std::string& fileExtension);
// Extensions the service makes a picture for: the visual, video, spreadsheet and document sets.
bool generatesThumbnail(const std::string& fileExtension);
inline bool hasGeneratedThumbnail(const std::string& fileExtension) { return generatesThumbnail(fileExtension); }
// Every extension but audio shows a picture (a generic file shows its icon).
bool showsPreviewImage(const std::string& fileExtension);

// The plain-text verdict per item version ("id:contentVersion"), 512 entries, usable from any thread.
class GalleryPlainTextClassificationCache {
public:
    static GalleryPlainTextClassificationCache& shared();
    std::optional<bool> cachedResult(const VaultItem& item);
    void store(bool isPlainText, const VaultItem& item);
    // The cached verdict, else the file's verdict (stored).
    bool classify(const VaultItem& item, const std::filesystem::path& fileURL);

private:
    static QString key(const VaultItem& item);
    std::mutex mutex_;
    QCache<QString, bool> cache_{512};
};

// Reads at most the first 8192 bytes; unreadable or empty: false.
bool isPlainTextFile(const std::filesystem::path& fileURL);
bool isPlainTextSample(std::string_view bytes);
bool containsDisallowedControlCharacters(const std::u32string& text);

}  // namespace tessaril::thumbnails
