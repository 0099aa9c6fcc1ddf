/*
 * Finds an installed LibreOffice, runs it once per conversion in a disposable folder, and hands
 * the result back as bytes or as a cached PDF. The lookup builds an ordered candidate list and
 * takes the first executable one. All conversions go through the `convertWithOffice` that takes a
 * callback; the output lives in the run folder, so the callback must read or move it before
 * returning. The system root and the default time limit are process-wide state, the first behind a
 * mutex and the second atomic. The PDF cache adds a staging file, so a finished name appears only
 * by a rename.
 */
#include "extraction/OfficeConverter.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include "extraction/ContentHash.hpp"
#include "extraction/DocumentParsing.hpp"
#include "extraction/PdfSupport.hpp"
#include "extraction/TextSupport.hpp"
#include "extraction/WordDocumentParser.hpp"
#include "platform/Errors.hpp"
#include "platform/Paths.hpp"
#include "platform/PrivateFolders.hpp"
#include "platform/Process.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::extraction {
namespace {

// Read once when a run starts and only if that run brings no limit of its own, so a change never
// affects a conversion already under way.
std::atomic<long long> timeLimitMilliseconds{60000};
constexpr auto terminationGrace = std::chrono::seconds(5);

// soffice reads the names it is given through the C library's character set. Under a locale the system does
// not have (LANG names one that was never generated), that set is ASCII and every document whose name is not
// ASCII fails to load ("source file could not be loaded"). Such a converter gets the UTF-8 locale every
// glibc carries; a working locale is left as it is.
bool environmentLocaleReadsUTF8() {
    // The empty name resolves the locale from the environment (LC_ALL, LC_CTYPE, LANG) without
    // touching the locale this process uses. A null result means the environment names a locale
    // that is not installed.
    const locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (!locale) return false;
    // Copied into a string because the returned text belongs to the locale object, which is freed
    // next.
    const std::string codeset = ::nl_langinfo_l(CODESET, locale);
    ::freelocale(locale);
    return codeset == "UTF-8";
}

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows symbolic links, so a linked soffice counts. The regular-file test is needed
    // because X_OK also succeeds on a folder that may be searched.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A private run folder, the prefix and a fresh upper-case UUID: mkdir refuses a name that is already there
// (nobody can have prepared it), and 0700 keeps the converted document's text to its user.
std::filesystem::path makeRunFolder(const std::string& prefix) {
    const auto folder = std::filesystem::temp_directory_path() / (prefix + platform::randomUUIDUppercase());
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw std::filesystem::filesystem_error("cannot create the run folder", folder,
                                                std::error_code(errno, std::generic_category()));
    return folder;
}

// Deletes its path when the scope ends, on return or exception. Errors are swallowed because a
// destructor must not throw during unwinding. It also serves for a single file, and a path that is
// already gone is no error.
struct FolderRemover {
    std::filesystem::path folder;
    ~FolderRemover() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& path, int code) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

}  // namespace

namespace {

// The numbers of a version folder name after its prefix ("libreoffice24.8" → {24, 8}); none when the rest is
// not a dotted version, so "libreofficedev7.6" never counts as a "libreoffice" folder.
std::optional<std::vector<long>> versionAfter(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string rest = name.substr(prefix.size());
    std::vector<long> parts;
    // An empty list means the unversioned folder, which is a match; nullopt means no match at all.
    if (rest.empty()) return parts;
    size_t start = 0;
    // The `<=` lets a trailing dot produce one last empty part: for "24." the first round ends
    // with start = 3, the size, the next part is "" and the name is refused.
    while (start <= rest.size()) {
        const size_t dot = rest.find('.', start);
        const std::string part = rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        long value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars stops at the first character that is no digit, so the end check refuses a
        // part such as "8beta"; a number too large for long is refused through the error code.
        if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The soffice of every "<prefix><version>" folder under `folder`, newest version first, the unversioned one last.
std::vector<std::filesystem::path> installedUnder(const std::filesystem::path& folder, const std::string& prefix) {
    std::vector<std::pair<std::vector<long>, std::filesystem::path>> found;
    std::error_code error;
    // A missing or unreadable folder sets `error` and the loop never runs. An error midway ends
    // the loop and keeps what was found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto version = versionAfter(it->path().filename().string(), prefix);
        if (version) found.emplace_back(*version, it->path() / "program" / "soffice");
    }
    // Versions compare number by number, not as text: {24, 10} comes before {24, 8}, and {24, 8}
    // before {7, 6}. "24.8" and "24.08" both parse to {24, 8}; the path then decides, so the order
    // does not depend on how the folder is listed.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first.empty() != b.first.empty()) return b.first.empty();
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::filesystem::path> paths;
    for (auto& [version, path] : found) paths.push_back(std::move(path));
    return paths;
}

}  // namespace

std::vector<std::filesystem::path> officeConverterCandidates(const std::filesystem::path& systemRoot) {
    std::vector<std::filesystem::path> candidates;
    // Made absolute because the converter is started with another working directory, against which
    // a relative path would point elsewhere.
    if (const char* configured = std::getenv("TESSARIL_SOFFICE_PATH"))
        candidates.push_back(std::filesystem::absolute(configured));
    // Only a resource folder that is there can hold a shipped converter.
    const auto resources = platform::resourcesDirectory();
    std::error_code noFolder;
    if (!resources.empty() && std::filesystem::is_directory(resources, noFolder))
        candidates.push_back(resources / "libreoffice" / "program" / "soffice");
    candidates.push_back(systemRoot / "usr" / "lib" / "libreoffice" / "program" / "soffice");
    for (const char* prefix : {"libreoffice", "libreofficedev"})
        for (auto& path : installedUnder(systemRoot / "opt", prefix)) candidates.push_back(std::move(path));
    if (const char* path = std::getenv("PATH")) {
        std::string list = path;
        size_t start = 0;
        while (start <= list.size()) {
            const size_t colon = list.find(':', start);
            const std::string folder = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            // An empty PATH entry, as in "/usr/bin::/bin", conventionally means the current
            // folder; here it is skipped.
            if (!folder.empty()) candidates.push_back(std::filesystem::path(folder) / "soffice");
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return candidates;
}

namespace {
// Guards `systemRoot`, since a path cannot be assigned and read at the same time; readers get a
// copy made under the lock.
std::mutex systemRootMutex;
std::filesystem::path systemRoot = "/";
}  // namespace

std::filesystem::path officeConverterSystemRoot() {
    std::lock_guard lock(systemRootMutex);
    return systemRoot;
}

void setOfficeConverterSystemRoot(const std::filesystem::path& root) {
    std::lock_guard lock(systemRootMutex);
    systemRoot = root;
}

std::optional<std::filesystem::path> locateSofficeExecutable() {
    // List order is priority. A configured path that is not an executable file raises no error;
    // the search simply goes on to the next candidate.
    for (const auto& candidate : officeConverterCandidates(officeConverterSystemRoot()))
        if (isExecutableFile(candidate)) return candidate;
    return std::nullopt;
}

std::filesystem::path homebrewFontconfigFile() {
    return officeConverterSystemRoot() / "opt" / "homebrew" / "etc" / "fonts" / "fonts.conf";
}

std::chrono::milliseconds officeConverterTimeLimit() { return std::chrono::milliseconds(timeLimitMilliseconds.load()); }
void setOfficeConverterTimeLimit(std::chrono::milliseconds limit) { timeLimitMilliseconds = limit.count(); }

std::string fileURLString(const std::filesystem::path& path, bool directory) {
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    // Encodes byte by byte, so a UTF-8 "ü" (C3 BC) becomes "%C3%BC" and a space "%20". The
    // unsigned type matters: with a signed char, bytes from 0x80 up would be negative and index
    // outside the hex table.
    for (unsigned char c : std::filesystem::absolute(path).string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(hex[c >> 4]);
            url.push_back(hex[c & 15]);
        }
    }
    if (directory && url.back() != '/') url.push_back('/');
    return url;
}

// The sequence is fixed: create the folder, run, end the process group, check for cancellation,
// hand over the output, remove the folder. An exception from the callback passes through to the
// caller after the folder is removed.
bool convertWithOffice(const std::filesystem::path& executable, const std::filesystem::path& document,
                       const std::string& target, const std::string& outputExtension, const std::string& folderPrefix,
                       bool withFontCache, const std::stop_token& stop,
                       const std::function<void(const std::filesystem::path& output)>& takeOutput,
                       const OfficeRunLimits& limits) {
    const auto runFolder = makeRunFolder(folderPrefix);
    // Set up before anything else can throw, so a failed folder creation, spawn or callback still
    // cleans up.
    FolderRemover remover{runFolder};
    // LibreOffice allows one instance per user profile. With a profile of its own, a run neither
    // waits for nor hands its document to a LibreOffice the user has open.
    const auto profile = runFolder / "profile";
    const auto output = runFolder / "output";
    const auto fontCache = runFolder / "font-cache";
    std::filesystem::create_directories(profile);
    std::filesystem::create_directories(output);
    if (withFontCache) std::filesystem::create_directories(fontCache);

    platform::ProcessOptions options;
    options.captureOutput = false;
    // The relative OSL_SOCKET_PATH in the arguments below refers to this folder, so what is
    // created there disappears with the run.
    options.workingDirectory = output;
    options.timeout = limits.timeLimit.value_or(officeConverterTimeLimit());
    options.terminationGrace = terminationGrace;
    options.pollInterval = limits.pollInterval;
    if (withFontCache) {
        // Fontconfig keeps its cache below XDG_CACHE_HOME, so it is written into the run folder
        // and not into the user's own cache.
        options.environment["XDG_CACHE_HOME"] = fontCache.string();
        // A converter from Homebrew reads its fonts through Homebrew's fontconfig file; one the user set stays.
        const auto homebrewFonts = homebrewFontconfigFile();
        std::error_code noFile;
        if (!std::getenv("FONTCONFIG_FILE") && std::filesystem::exists(homebrewFonts, noFile))
            options.environment["FONTCONFIG_FILE"] = homebrewFonts.string();
    }
    // LC_ALL overrides both LC_CTYPE and LANG, so setting this one variable is enough.
    if (!environmentLocaleReadsUTF8()) options.environment["LC_ALL"] = "C.UTF-8";
    const std::vector<std::string> arguments{executable.string(),
                                             "-env:UserInstallation=" + fileURLString(profile, true),
                                             "-env:OSL_SOCKET_PATH=.",
                                             "--headless",
                                             "--convert-to",
                                             target,
                                             "--outdir",
                                             output.string(),
                                             document.string()};
    auto child = platform::ChildProcess::spawn(arguments, options);
    // Kept before the wait, because the group still has to be ended after the child itself has
    // exited.
    const pid_t group = child.processGroup();
    const auto result = child.wait(stop);
    // The wrapper may be gone while soffice.bin still runs in its group.
    platform::endProcessGroup(group, terminationGrace);
    // Checked before the result, so a stop request that arrives while the converter finishes
    // cleanly still discards the output.
    if (stop.stop_requested()) throw platform::CancellationError();

    if (!result.succeeded()) return false;
    // soffice names its output after the document with the last extension replaced:
    // "report.v2.docx" gives "report.v2.pdf". `outputExtension` must therefore match what `target`
    // produces; otherwise the file is not found, the callback is not called and the result is
    // still true.
    const auto expected = output / (document.stem().string() + "." + outputExtension);
    std::error_code error;
    if (std::filesystem::is_regular_file(expected, error)) takeOutput(expected);
    return true;
}

// Reads the bytes inside the callback, as the file is gone once the inner call returns. A clean
// exit without the expected file leaves `output` empty while `exitedCleanly` is true, so callers
// must check both.
OfficeConversion convertWithOffice(const std::filesystem::path& executable, const std::filesystem::path& document,
                                   const std::string& target, const std::string& outputExtension,
                                   const std::string& folderPrefix, bool withFontCache, const std::stop_token& stop,
                                   std::uint64_t outputLimit, const OfficeRunLimits& limits) {
    OfficeConversion conversion;
    conversion.exitedCleanly =
        convertWithOffice(executable, document, target, outputExtension, folderPrefix, withFontCache, stop,
                          [&](const std::filesystem::path& output) { conversion.output = readFileBytes(output, outputLimit); },
                          limits);
    return conversion;
}

void movePrivately(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
        // A rename keeps the mode the converter gave the file, so the private mode has to be set
        // afterwards.
        if (::chmod(to.c_str(), platform::privateFileMode) != 0) throwFileError("cannot make the file private", to, errno);
        return;
    }
    // EXDEV means the two names lie on different file systems, common when the temporary folder is
    // a mount of its own. Only then is copying worthwhile; other errors are final.
    if (errno != EXDEV) throwFileError("cannot move the converted file", to, errno);
    const int source = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) throwFileError("cannot open the converted file", from, errno);
    // Created with the private mode from the start, so the text is never readable by others during
    // the copy. O_EXCL refuses an existing `to`, whereas the rename above would replace it.
    const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, platform::privateFileMode);
    if (target < 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(source);
        throwFileError("cannot create the copy", to, error);
    }
    int error = 0;
    // One buffer of 1 MiB (1 << 20 = 1,048,576 bytes) keeps memory use the same for any file size.
    std::vector<char> buffer(1 << 20);
    while (error == 0) {
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        // A write may take only part of the data: with 1000 bytes read and 600 written, the next
        // round writes the remaining 400 from offset 600.
        for (ssize_t written = 0; written < got && error == 0;) {
            const ssize_t n = ::write(target, buffer.data() + written, size_t(got - written));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error = errno;
            else written += n;
        }
    }
    // Some write errors surface only on flushing or closing, so both are checked before the copy
    // counts as complete. The first error is the one reported.
    if (error == 0 && ::fsync(target) != 0) error = errno;
    ::close(source);
    if (::close(target) != 0 && error == 0) error = errno;
    // Only a file created here can be removed at this point, since an existing `to` already failed
    // at the open.
    if (error != 0) {
        ::unlink(to.c_str());
        throwFileError("cannot copy the converted file", to, error);
    }
}

std::string officeConvertedData(const std::filesystem::path& document, const std::string& target,
                                const std::string& outputExtension, const std::stop_token& stop) {
    const auto executable = locateSofficeExecutable();
    if (!executable) throw WordDocumentParser::WordError(WordDocumentParser::WordError::Case::noBody);
    const auto conversion = convertWithOffice(*executable, document, target, outputExtension, "Tessaril-Word-Text-",
                                              false, stop);
    if (!conversion.exitedCleanly) throw WordDocumentParser::WordError(WordDocumentParser::WordError::Case::noBody);
    // A clean exit without a file is reported as a file error, apart from the noBody of a missing
    // or failed converter.
    if (!conversion.output)
        throw std::filesystem::filesystem_error("the converter wrote no output", document,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    return *conversion.output;
}

std::string WordPDFPreviewConverter::Failure::localizedDescription() const {
    if (case_ == Case::converterUnavailable)
        return localizedMessage("当前设备没有可用的 LibreOffice 转换器。此预览仍在验证阶段，可用默认应用打开文档。");
    return localizedMessage("文档未能转换成可阅读的 PDF。原文件没有被修改，可用默认应用打开。");
}

std::filesystem::path WordPDFPreviewConverter::cacheFolder(const std::string& cacheFolderName) {
    return platform::appCacheRoot() / "Tessaril" / cacheFolderName;
}

std::filesystem::path WordPDFPreviewConverter::convertedPDF(const std::filesystem::path& documentURL,
                                                            const std::string& cacheFolderName,
                                                            const std::string& filter, const std::stop_token& stop) {
    // Looked up before the cache because its path is part of the key. Without a converter this
    // throws even when a PDF of the document is cached.
    const auto executable = locateSofficeExecutable();
    if (!executable) throw Failure(Failure::Case::converterUnavailable);
    // Gives equivalent spellings one key: "/a/x/../b.docx" and "/a/b.docx" are the same. This
    // works on the text only, so symbolic links are not resolved.
    const auto document = std::filesystem::absolute(documentURL).lexically_normal();
    struct stat info {};
    if (::stat(document.c_str(), &info) != 0)
        throw std::filesystem::filesystem_error("cannot read the document", document,
                                                std::error_code(errno, std::generic_category()));
    // Seconds and nanoseconds as one number: 1700000000 s and 500000000 ns give 1700000000.5.
    const double modified = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    // A change in any part gives another key and so a new conversion. The content hash catches
    // edits that keep size and time, at the price of reading the document on every call, cache
    // hits included.
    const std::string key = document.string() + "|" + std::to_string(static_cast<long long>(info.st_size)) + "|" +
                            text::shortestDecimal(modified) + "|" + executable->string() + "|" + filter + "|" +
                            fileSHA256Hex(document);
    const auto folder = cacheFolder(cacheFolderName);
    // The PDFs hold the document's text: the cache is the user's only, also one an earlier version left open.
    platform::makePrivateFolder(folder, platform::appCacheRoot());
    const auto cached = folder / (text::sha256Hex(key) + ".pdf");
    // A damaged or empty PDF under the cached name counts as a miss and is replaced below.
    if (isReadablePdf(cached)) {
        ::chmod(cached.c_str(), platform::privateFileMode);
        return cached;
    }

    // The converter's PDF is checked where it was written, then moved (copied across file systems, whatever its
    // size) under a temporary name beside the cached one and renamed into place: a cache name never holds a
    // partial file. A conversion that finished first with the same key has already put its file there.
    const auto staging = folder / ("." + platform::randomUUID() + ".pdf.partial");
    // After a successful rename there is nothing left to remove; after a failure, or when another
    // conversion was first, this deletes the staged file.
    FolderRemover stagingRemover{staging};
    bool converted = false;
    const bool exitedCleanly = convertWithOffice(*executable, document, filter, "pdf", "Tessaril-Word-", true, stop,
                                                 [&](const std::filesystem::path& output) {
                                                     // Returning without setting `converted` turns an
                                                     // unreadable PDF into conversionFailed, even though
                                                     // the converter exited cleanly.
                                                     if (!isReadablePdf(output)) return;
                                                     movePrivately(output, staging);
                                                     converted = true;
                                                 });
    if (!exitedCleanly || !converted) throw Failure(Failure::Case::conversionFailed);
    // Looked at again because another conversion may have finished in the meantime; its file is
    // then kept. If two still get here together, the later rename replaces one complete PDF with
    // another.
    if (!isReadablePdf(cached)) std::filesystem::rename(staging, cached);
    return cached;
}

}  // namespace tessaril::extraction
