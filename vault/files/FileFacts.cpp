/*
 * Answers two kinds of questions about a file: what its extension says, through a fixed table and
 * a few small predicates, and what the file system says, through statx. Both attribute readers
 * request the same fields and share one conversion, which uses the returned mask to tell supplied
 * values from missing ones. They differ in how they name the file and in how they report failure.
 * The extension functions do no file access and compare text exactly, so they expect lower case
 * without a leading dot.
 */
#include "vault/files/FileFacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <system_error>

namespace tessaril {
namespace {

// Seconds may be negative while the nanoseconds count forward from them. 1 s and 500,000 ns give
// 1000.5 and so 1001; -1 s and 999,500,000 ns give -0.5 and so -1.
std::int64_t milliseconds(const struct statx_timestamp& time) {
    // Rounded to the nearest millisecond, halves away from zero.
    const long double value = static_cast<long double>(time.tv_sec) * 1000.0L + time.tv_nsec / 1'000'000.0L;
    return static_cast<std::int64_t>(std::llround(value));
}

}  // namespace

// Looks up the type identifier and MIME type for an extension. Several spellings share one type,
// such as "jpg" and "jpeg", and an extension that is not in the table gives no value instead of a
// generic type.
std::optional<FileType> fileTypeForExtension(std::string_view extension) {
    // Built once, on the first call, and only read afterwards; the language makes this
    // initialization thread-safe. The std::less<> comparator lets find take the string_view
    // directly, without building a std::string for each lookup.
    static const std::map<std::string, FileType, std::less<>> table{
        {"pdf", {"com.adobe.pdf", "application/pdf"}},
        {"md", {"net.daringfireball.markdown", "text/markdown"}},
        {"markdown", {"net.daringfireball.markdown", "text/markdown"}},
        {"mdown", {"net.daringfireball.markdown", "text/markdown"}},
        {"txt", {"public.plain-text", "text/plain"}},
        {"text", {"public.plain-text", "text/plain"}},
        {"rtf", {"public.rtf", "text/rtf"}},
        {"html", {"public.html", "text/html"}},
        {"htm", {"public.html", "text/html"}},
        {"xml", {"public.xml", "application/xml"}},
        {"json", {"public.json", "application/json"}},
        {"csv", {"public.comma-separated-values-text", "text/csv"}},
        {"tsv", {"public.tab-separated-values-text", "text/tab-separated-values"}},
        {"yaml", {"public.yaml", "application/x-yaml"}},
        {"yml", {"public.yaml", "application/x-yaml"}},
        {"doc", {"com.microsoft.word.doc", "application/msword"}},
        {"docx", {"org.openxmlformats.wordprocessingml.document",
                  "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
        {"xls", {"com.microsoft.excel.xls", "application/vnd.ms-excel"}},
        {"xlsx", {"org.openxmlformats.spreadsheetml.sheet",
                  "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
        {"ppt", {"com.microsoft.powerpoint.ppt", "application/vnd.ms-powerpoint"}},
        {"pptx", {"org.openxmlformats.presentationml.presentation",
                  "application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
        {"pages", {"com.apple.iwork.pages.sffpages", "application/x-iwork-pages-sffpages"}},
        {"numbers", {"com.apple.iwork.numbers.sffnumbers", "application/x-iwork-numbers-sffnumbers"}},
        {"key", {"com.apple.iwork.keynote.sffkey", "application/x-iwork-keynote-sffkey"}},
        {"odt", {"org.oasis-open.opendocument.text", "application/vnd.oasis.opendocument.text"}},
        {"ods", {"org.oasis-open.opendocument.spreadsheet", "application/vnd.oasis.opendocument.spreadsheet"}},
        {"odp", {"org.oasis-open.opendocument.presentation", "application/vnd.oasis.opendocument.presentation"}},
        {"epub", {"org.idpf.epub-container", "application/epub+zip"}},
        {"jpg", {"public.jpeg", "image/jpeg"}},
        {"jpeg", {"public.jpeg", "image/jpeg"}},
        {"png", {"public.png", "image/png"}},
        {"gif", {"com.compuserve.gif", "image/gif"}},
        {"bmp", {"com.microsoft.bmp", "image/bmp"}},
        {"tif", {"public.tiff", "image/tiff"}},
        {"tiff", {"public.tiff", "image/tiff"}},
        {"webp", {"org.webmproject.webp", "image/webp"}},
        {"heic", {"public.heic", "image/heic"}},
        {"heif", {"public.heif", "image/heif"}},
        {"svg", {"public.svg-image", "image/svg+xml"}},
        {"ico", {"com.microsoft.ico", "image/vnd.microsoft.icon"}},
        {"raw", {"public.camera-raw-image", ""}},
        {"mp3", {"public.mp3", "audio/mpeg"}},
        {"m4a", {"com.apple.m4a-audio", "audio/mp4"}},
        {"wav", {"com.microsoft.waveform-audio", "audio/vnd.wave"}},
        {"aac", {"public.aac-audio", "audio/aac"}},
        {"flac", {"org.xiph.flac", "audio/flac"}},
        {"ogg", {"org.xiph.ogg", "audio/ogg"}},
        {"mp4", {"public.mpeg-4", "video/mp4"}},
        {"m4v", {"com.apple.m4v-video", "video/x-m4v"}},
        {"mov", {"com.apple.quicktime-movie", "video/quicktime"}},
        {"avi", {"public.avi", "video/avi"}},
        {"mkv", {"org.matroska.mkv", "video/x-matroska"}},
        {"webm", {"org.webmproject.webm", "video/webm"}},
        {"zip", {"public.zip-archive", "application/zip"}},
        {"gz", {"org.gnu.gnu-zip-archive", "application/x-gzip"}},
        {"tar", {"public.tar-archive", "application/x-tar"}},
        {"7z", {"org.7-zip.7-zip-archive", "application/x-7z-compressed"}},
        {"c", {"public.c-source", "text/x-c"}},
        {"h", {"public.c-header", "text/x-c"}},
        {"cpp", {"public.c-plus-plus-source", "text/x-c++"}},
        {"py", {"public.python-script", "text/x-python-script"}},
        {"js", {"com.netscape.javascript-source", "text/javascript"}},
        {"sh", {"public.shell-script", "application/x-sh"}},
        {"swift", {"public.swift-source", "text/x-swift"}},
    };
    auto found = table.find(extension);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

namespace {

// The fields asked of statx. A field added to the conversion below has to be added here too, or
// the kernel need not fill it. A request is no promise either: some file systems have no birth
// time, for example.
constexpr unsigned kAttributeMask = STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_INO | STATX_NLINK | STATX_CTIME;

// Copies a field only when its bit is set in the returned mask. Otherwise the member keeps its
// default, so an unsupported birth time is not mistaken for a real time at the epoch.
FileAttributes attributesOf(const struct statx& info) {
    FileAttributes attributes;
    // A size that was not supplied becomes 0, so here an unknown size looks the same as an empty
    // file.
    attributes.sizeBytes = (info.stx_mask & STATX_SIZE) ? static_cast<std::int64_t>(info.stx_size) : 0;
    if (info.stx_mask & STATX_MTIME) attributes.modifiedAt = milliseconds(info.stx_mtime);
    if (info.stx_mask & STATX_BTIME) attributes.createdAt = milliseconds(info.stx_btime);
    // The device numbers have no mask bit, as statx returns them regardless. Major and minor are
    // joined into one value, which together with the inode identifies a file on the running
    // system.
    attributes.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    if (info.stx_mask & STATX_INO) attributes.inode = info.stx_ino;
    if (info.stx_mask & STATX_NLINK) attributes.links = info.stx_nlink;
    // The change time stays in seconds and nanoseconds instead of rounded milliseconds, so two
    // changes within the same millisecond can still be told apart.
    if (info.stx_mask & STATX_CTIME) {
        attributes.changedSeconds = info.stx_ctime.tv_sec;
        attributes.changedNanoseconds = info.stx_ctime.tv_nsec;
    }
    return attributes;
}

}  // namespace

// Flags of 0 make statx follow symbolic links, so the values describe the link's target and a
// dangling link is an error. Any failure throws with the path and the errno.
FileAttributes readFileAttributes(const std::filesystem::path& url) {
    struct statx info {};
    if (::statx(AT_FDCWD, url.c_str(), 0, kAttributeMask, &info) != 0) {
        throw std::filesystem::filesystem_error("cannot read the file's attributes", url,
                                                std::error_code(errno, std::generic_category()));
    }
    return attributesOf(info);
}

// Looks the name up relative to an open folder descriptor, which keeps working if the folder is
// renamed. Links are followed here as well. A failure gives no value and its cause is dropped, so
// a missing entry and a denied one look alike to the caller.
std::optional<FileAttributes> readFileAttributesAt(int folder, const char* name) {
    struct statx info {};
    if (::statx(folder, name, 0, kAttributeMask, &info) != 0) return std::nullopt;
    return attributesOf(info);
}

// These three extensions are the ones the table above maps to the Markdown type; a new spelling
// has to be added in both places.
bool isNoteExtension(std::string_view e) { return e == "md" || e == "markdown" || e == "mdown"; }

// Covers the raster image extensions of the table and "raw", but not "svg" or "ico". The
// comparison is exact, so "JPG" gives false.
bool isCaptureDateExtension(std::string_view e) {
    return e == "jpg" || e == "jpeg" || e == "heic" || e == "heif" || e == "png" || e == "tif" || e == "tiff" ||
           e == "webp" || e == "gif" || e == "bmp" || e == "raw";
}

// A narrower set than the office formats in the table: "xls", "pptx", "key" and "odt", for
// example, give false.
bool isNoNativeDocumentExtension(std::string_view e) {
    return e == "pdf" || e == "doc" || e == "docx" || e == "pages" || e == "numbers";
}

}  // namespace tessaril
