/*
 * Sorts files by extension into the kinds the gallery draws, and judges from a file's first bytes
 * whether it is plain text. The extension sets are built on first use and handed out by reference;
 * the kind and preview questions are lookups in them. These lookups are exact, so an extension has
 * to arrive in lower case and without its dot. The text question runs from classify through
 * isPlainTextFile to isPlainTextSample, and its verdict is remembered per item version in a cache
 * guarded by a mutex.
 */
#include "thumbnails/ThumbnailKinds.hpp"

#include <QChar>
#include <QStringDecoder>

#include <fstream>

namespace tessaril::thumbnails {

const std::set<std::string>& galleryImageExtensions() {
    static const std::set<std::string> set{"png", "jpg", "jpeg", "heic", "tiff", "tif", "gif", "webp"};
    return set;
}

const std::set<std::string>& galleryVisualExtensions() {
    static const std::set<std::string> set = [] {
        // Starts from a copy of the image set, so an image extension added there counts as visual
        // here too.
        auto s = galleryImageExtensions();
        s.insert({"psd", "ppt", "pptx", "odp", "key"});
        return s;
    }();
    return set;
}

const std::set<std::string>& galleryVideoExtensions() {
    static const std::set<std::string> set{"mov", "mp4", "m4v", "avi", "mkv"};
    return set;
}

const std::set<std::string>& gallerySpreadsheetExtensions() {
    static const std::set<std::string> set{"xls", "xlsx", "numbers", "ods", "csv", "tsv"};
    return set;
}

const std::set<std::string>& galleryAudioExtensions() {
    static const std::set<std::string> set{"m4a", "mp3", "wav", "aac", "aiff", "aif", "caf", "flac", "ogg"};
    return set;
}

const std::set<std::string>& galleryPageDocumentExtensions() {
    static const std::set<std::string> set{"pdf", "doc", "docx", "pages"};
    return set;
}

const std::set<std::string>& galleryDocumentExtensions() {
    static const std::set<std::string> set = [] {
        // Page documents are included by copying their set; the extensions added here are text
        // formats.
        auto s = galleryPageDocumentExtensions();
        s.insert({"md", "markdown", "mdown", "mkd", "txt", "rtf", "swift", "py", "js", "ts", "json", "xml", "html",
                  "css", "c", "h", "cpp", "java", "sh", "command"});
        return s;
    }();
    return set;
}

const std::set<std::string>& markdownExtensions() {
    static const std::set<std::string> set{"md", "markdown", "mdown", "mkd"};
    return set;
}

std::string_view galleryThumbnailKindName(GalleryThumbnailKind kind) {
    switch (kind) {
        case GalleryThumbnailKind::visualMedia: return "visualMedia";
        case GalleryThumbnailKind::document: return "document";
        case GalleryThumbnailKind::spreadsheet: return "spreadsheet";
        case GalleryThumbnailKind::audio: return "audio";
        case GalleryThumbnailKind::generic: return "generic";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "generic";
}

// The sets share no extension, so the order of the tests does not affect the result; an extension
// added to two sets would go to the earlier test. For example "key" gives visualMedia, "numbers"
// gives spreadsheet and "zip" gives generic.
GalleryThumbnailKind galleryThumbnailKind(const std::string& ext) {
    if (galleryVisualExtensions().count(ext) || galleryVideoExtensions().count(ext))
        return GalleryThumbnailKind::visualMedia;
    if (gallerySpreadsheetExtensions().count(ext)) return GalleryThumbnailKind::spreadsheet;
    if (galleryAudioExtensions().count(ext)) return GalleryThumbnailKind::audio;
    if (galleryDocumentExtensions().count(ext)) return GalleryThumbnailKind::document;
    return GalleryThumbnailKind::generic;
}

// True for exactly the extensions whose kind is neither audio nor generic, so a set added to
// galleryThumbnailKind may have to be added here as well.
bool generatesThumbnail(const std::string& ext) {
    return galleryVisualExtensions().count(ext) || galleryVideoExtensions().count(ext) ||
           gallerySpreadsheetExtensions().count(ext) || galleryDocumentExtensions().count(ext);
}

// Unknown extensions give true as well; only audio is excluded.
bool showsPreviewImage(const std::string& ext) { return !galleryAudioExtensions().count(ext); }

GalleryPlainTextClassificationCache& GalleryPlainTextClassificationCache::shared() {
    static GalleryPlainTextClassificationCache cache;
    return cache;
}

// The version is part of the key, so a changed item misses its old verdict and is classified
// again.
QString GalleryPlainTextClassificationCache::key(const VaultItem& item) {
    return QString::fromStdString(item.id) + QLatin1Char(':') + QString::number(item.contentVersion);
}

std::optional<bool> GalleryPlainTextClassificationCache::cachedResult(const VaultItem& item) {
    std::lock_guard lock(mutex_);
    // The value is copied out under the lock, because the cache owns the bool and a later insert
    // may delete it.
    if (bool* value = cache_.object(key(item))) return *value;
    return std::nullopt;
}

void GalleryPlainTextClassificationCache::store(bool isPlainText, const VaultItem& item) {
    std::lock_guard lock(mutex_);
    cache_.insert(key(item), new bool(isPlainText));
}

// The file is read without holding the lock, so a slow disk does not block other lookups. Two
// threads may then classify the same item at once, and the later store replaces the earlier.
bool GalleryPlainTextClassificationCache::classify(const VaultItem& item, const std::filesystem::path& fileURL) {
    if (auto cached = cachedResult(item)) return *cached;
    const bool verdict = isPlainTextFile(fileURL);
    store(verdict, item);
    return verdict;
}

bool isPlainTextFile(const std::filesystem::path& fileURL) {
    std::ifstream in(fileURL, std::ios::binary);
    if (!in) return false;
    std::string buffer(8192, '\0');
    in.read(buffer.data(), std::streamsize(buffer.size()));
    // A file shorter than the buffer makes read() set the fail state, so the byte count decides,
    // not the stream state.
    buffer.resize(static_cast<size_t>(in.gcount()));
    if (buffer.empty()) return false;
    return isPlainTextSample(buffer);
}

namespace {

std::optional<std::u32string> decode(QStringDecoder::Encoding encoding, std::string_view bytes) {
    // Stateless makes an incomplete sequence at the end an error instead of holding it back for a
    // next call; the shortening loop in isPlainTextSample relies on that.
    QStringDecoder decoder(encoding, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (decoder.hasError()) return std::nullopt;
    const auto ucs4 = text.toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

}  // namespace

bool isPlainTextSample(std::string_view bytes) {
    if (bytes.empty()) return false;
    if (bytes.size() > 8192) bytes = bytes.substr(0, 8192);
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = bytes.size() > 1 ? static_cast<unsigned char>(bytes[1]) : 0;
    std::optional<std::u32string> text;
    if (bytes.size() >= 2 && ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF))) {
        // Whole code units only: an odd byte left over does not decode.
        if (bytes.size() % 2 != 0) return false;
        // The first byte tells the order: FF FE is little-endian, FE FF big-endian. The mark
        // itself is cut off before decoding.
        text = decode(b0 == 0xFF ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE, bytes.substr(2));
        if (!text) return false;
    } else {
        if (bytes.find('\0') != std::string_view::npos) return false;
        const size_t n = bytes.size();
        // The sample may end inside a UTF-8 character of up to four bytes, so up to three trailing
        // bytes may be dropped. If a three-byte character starts at offset 8190 of 8192, lengths
        // 8192 and 8191 fail and 8190 decodes. Below five bytes the limit is 1, which keeps the
        // unsigned subtraction from wrapping.
        const size_t lowest = n >= 5 ? n - 3 : 1;
        for (size_t length = n; length >= lowest && length > 0; --length) {
            text = decode(QStringDecoder::Utf8, bytes.substr(0, length));
            if (text) break;
        }
        if (!text) return false;
    }
    return !containsDisallowedControlCharacters(*text);
}

bool containsDisallowedControlCharacters(const std::u32string& text) {
    for (char32_t c : text) {
        // Tab, line feed and carriage return are control characters too, but ordinary in text, so
        // they are let through first.
        if (c == 9 || c == 10 || c == 13) continue;
        // The control characters are those of categories Cc and Cf: C0, DEL and C1, and the format characters
        // (zero-width joiners, soft hyphens, directional marks).
        const QChar::Category category = QChar::category(char32_t(c));
        if (category == QChar::Other_Control || category == QChar::Other_Format) return true;
    }
    return false;
}

}  // namespace tessaril::thumbnails
