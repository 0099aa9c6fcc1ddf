/*
 * Streams a hub file to disk over libcurl, and separately reads a small hub answer into memory.
 * run() performs one request per loop pass and shares a fresh Hop with the libcurl callbacks: the
 * header callback judges the response and opens the file, the body callback writes, counts and
 * hashes, and the progress callback watches for a stop request. Exceptions are parked in the Hop
 * while libcurl is on the stack and rethrown once the request has ended and the file is closed.
 * Redirects come back to the loop, which checks the next address itself. fetchHubDocument uses the
 * same network settings but lets libcurl follow redirects.
 */
#include "models/ModelHTTPTransfer.hpp"

#include "models/ModelFiles.hpp"
#include "models/ModelSourceError.hpp"

#include <algorithm>
#include <cerrno>
#include <curl/curl.h>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tessaril::models {
namespace {

// curl_global_init has to come before the first handle is made. call_once lets several transfer
// threads arrive together: one initialises, the others wait until it is done.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can become.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Text made only of blanks gives an empty string; onHeader relies on this to recognise the bare
// line break that ends a header block.
std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// rfind with position 0 can match only at the start, so a long text is not searched any further.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test must come first: without it the subtraction would wrap around for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Returns the first variable that is set and not empty, so the order of the names is their
// priority and an empty variable counts as unset.
std::string environmentValue(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return {};
}

// The host of an absolute URL, lower case, without brackets, user information or port.
std::string urlHost(const std::string& url) {
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    // When no path, query or fragment follows, find_first_not-found minus start is still a huge
    // count, and substr stops at the end of the text.
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    // An IPv6 literal contains colons itself, so it must be handled before the port is cut off.
    // For "[::1]:8080" the bracket closes at index 4, and substr(1, 3) gives "::1".
    if (!authority.empty() && authority.front() == '[') return lowerCase(authority.substr(1, authority.find(']') - 1));
    return lowerCase(authority.substr(0, authority.find(':')));
}

bool isLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || startsWith(host, "127.") || endsWith(host, ".localhost");
}

// Connecting and going quiet both give up after `idleMs`; the whole transfer after `totalMs`.
void applyTimeouts(CURL* h, long long idleMs, long long totalMs) {
    // Waiting for the connection is not covered by the low-speed rule below, so it gets the idle
    // limit through an option of its own.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleMs));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(totalMs));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl counts this time in whole seconds, so milliseconds are rounded up: 1500 becomes
    // (1500 + 999) / 1000 = 2. At least 1 is kept because 0 would switch the stall check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>((idleMs + 999) / 1000)));
}

// TLS, trust anchors and proxy for one request. The proxy is always set explicitly, so libcurl's own
// reading of the environment (which skips upper-case HTTP_PROXY) never applies.
void applyNetworkSettings(CURL* h, const std::string& url, const TransferSettings& settings) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl compare the certificate's name with the host; VERIFYPEER alone
    // checks only the chain of trust.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    std::string caFile = settings.caBundlePath;
    std::string caFolder;
    // A configured bundle wins outright: neither the file variables nor SSL_CERT_DIR are read
    // then, so the environment cannot add further anchors to it.
    if (caFile.empty()) {
        caFile = environmentValue({"CURL_CA_BUNDLE", "SSL_CERT_FILE"});
        caFolder = environmentValue({"SSL_CERT_DIR"});
    }
    if (!caFile.empty()) {
        // libcurl copies string options, so the local strings may go out of scope when this
        // function returns. The same anchors are given for an HTTPS proxy, whose certificate is
        // checked separately.
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile.c_str());
    }
    if (!caFolder.empty()) {
        curl_easy_setopt(h, CURLOPT_CAPATH, caFolder.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caFolder.c_str());
    }
    std::string proxy;
    // For a loopback host `proxy` stays empty, and an empty CURLOPT_PROXY string tells libcurl to
    // use no proxy even if the environment names one.
    if (!isLoopbackHost(urlHost(url))) {
        proxy = startsWith(lowerCase(url.substr(0, 8)), "https://") ? environmentValue({"https_proxy", "HTTPS_PROXY"})
                                                                    : environmentValue({"http_proxy", "HTTP_PROXY"});
        if (proxy.empty()) proxy = environmentValue({"all_proxy", "ALL_PROXY"});
    }
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    const std::string bypass = environmentValue({"no_proxy", "NO_PROXY"});
    curl_easy_setopt(h, CURLOPT_NOPROXY, bypass.empty() ? nullptr : bypass.c_str());
}

// State of one request (one hop of a run).
struct Hop {
    // run() fills the fields down to `offset` before the request starts; the callbacks change the
    // rest while curl_easy_perform runs on the same thread, so no lock is needed.
    std::filesystem::path destination;
    std::int64_t expectedSize = 0;
    std::optional<std::int64_t> probeSize;
    const ModelHTTPTransfer::Progress* progress = nullptr;
    std::stop_token stop;

    // Position in the file where this response's body begins: the size of the partial file at
    // first, set back to 0 when the server sends the whole file.
    std::int64_t offset = 0;
    long status = 0;
    std::string contentRange;
    bool headersDone = false;
    bool redirect = false;
    bool receivingBody = false;
    int fd = -1;
    // Counted from the start of the file, not of the response. Resuming at 400 of 1000 bytes
    // starts this at 400, and 600 more bytes complete it.
    std::int64_t received = 0;
    // A C++ exception must not pass through libcurl's C frames, so callbacks store it here, make
    // libcurl stop, and run() rethrows it.
    std::exception_ptr transferError;
    // Marks an abort that is really a success: libcurl reports an error when the body callback
    // ends a probe early, and run() tells the two apart by this flag.
    bool probeComplete = false;
    bool cancelled = false;
    std::unique_ptr<BackgroundSha256> hash;  // download mode: the digest of the file as it grows
    // The chunk being written: each one goes to the file as it arrives.
    std::vector<char> pendingWrite;

    // Writes out all of pendingWrite. ::write may take only part of the data or be interrupted by
    // a signal, so the loop goes on from `written` until nothing is left. On an error the buffer
    // is cleared too, so that closeFile() does not try the same bytes again.
    bool flushPending() {
        std::size_t written = 0;
        while (written < pendingWrite.size()) {
            ssize_t n = ::write(fd, pendingWrite.data() + written, pendingWrite.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(std::make_exception_ptr(std::system_error(errno, std::generic_category(), "cannot write " + destination.string())));
                pendingWrite.clear();
                return false;
            }
            written += static_cast<std::size_t>(n);
        }
        pendingWrite.clear();
        // Start writing back what has piled up, without waiting for it, so that the flush at the end
        // has little left to do.
        const std::int64_t onDisk = ::lseek(fd, 0, SEEK_CUR);
        // Write-back starts in steps of at least 16 MiB. With writebackStart at 0, nothing happens
        // until the file position reaches 16777216; that range is then submitted and the next one
        // starts there.
        if (onDisk - writebackStart >= (16 << 20)) {
            ::sync_file_range(fd, writebackStart, onDisk - writebackStart, SYNC_FILE_RANGE_WRITE);
            writebackStart = onDisk;
        }
        return true;
    }
    // First position not yet handed to write-back. acceptResponse() sets it to `offset`, so a
    // resumed file does not submit its old part again.
    std::int64_t writebackStart = 0;

    // Keeps the first error only, since later ones, such as a failed flush during closing, tend to
    // be consequences that would hide the cause.
    void fail(std::exception_ptr error) {
        if (!transferError) transferError = std::move(error);
    }

    // The value `received` must reach: the slice in probe mode, the whole file otherwise.
    std::int64_t limit() const { return probeSize ? *probeSize : expectedSize; }

    // The response is complete: decide whether to take its body.
    bool acceptResponse() {
        // A redirect is accepted without opening the destination, so `fd` stays -1 and a partial
        // file keeps its bytes for the next hop.
        if (status >= 300 && status < 400) {
            redirect = true;
            return true;
        }
        if (HubAccessRefusedError::isRefusal(status)) {
            // The caller names the model; the transfer knows only its URL.
            fail(std::make_exception_ptr(HubAccessRefusedError(status, {})));
            return false;
        }
        if (status != 200 && status != 206) {
            fail(std::make_exception_ptr(ModelSourceError(ModelSourceError::Case::invalidResponse)));
            return false;
        }
        // The range must start where the file ends and name the expected total. With offset 400
        // and size 1000, "bytes 400-999/1000" passes. The dash in the prefix rejects "bytes 4000-"
        // and the slash in the suffix rejects "/21000". Appending a range that starts elsewhere
        // would corrupt the file.
        if (status == 206) {
            const std::int64_t first = probeSize ? 0 : offset;
            const std::string prefix = "bytes " + std::to_string(first) + "-";
            const std::string suffix = "/" + std::to_string(expectedSize);
            if (!startsWith(contentRange, prefix) || !endsWith(contentRange, suffix)) {
                fail(std::make_exception_ptr(ModelSourceError(ModelSourceError::Case::invalidResponse)));
                return false;
            }
        } else {
            offset = 0;  // the server ignored the range: the file starts over
        }
        // O_TRUNC is left out because a resumed download must keep its prefix. O_NOFOLLOW makes
        // the open fail if the destination itself is a symbolic link.
        fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            fail(std::make_exception_ptr(std::system_error(errno, std::generic_category(), "cannot open " + destination.string())));
            return false;
        }
        // Truncating matters when an old file is longer than the new data: its tail would
        // otherwise remain behind the fresh bytes. A resumed file is only positioned at its end.
        if ((offset == 0 && ::ftruncate(fd, 0) != 0) || ::lseek(fd, offset, SEEK_SET) < 0) {
            fail(std::make_exception_ptr(std::system_error(errno, std::generic_category(), "cannot prepare " + destination.string())));
            return false;
        }
        received = offset;
        writebackStart = offset;
        receivingBody = true;
        // The old bytes must enter the digest before the first new ones, so this runs here, ahead
        // of any body callback. Probe mode has no digest.
        if (!probeSize && !hashPrefix()) return false;
        // Reports the starting point at once, so a resumed download shows its earlier bytes before
        // new ones arrive. An empty std::function is allowed and skipped.
        if (*progress) (*progress)(received);
        return true;
    }

    // Feeds the bytes already in the file (before `offset`) to a fresh digest.
    bool hashPrefix() {
        hash = std::make_unique<BackgroundSha256>();
        if (offset == 0) return true;
        // `fd` is open for writing only and already stands at `offset`; a second descriptor reads
        // the prefix without moving that position.
        const int reader = ::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (reader < 0) {
            fail(std::make_exception_ptr(std::system_error(errno, std::generic_category(), "cannot read " + destination.string())));
            return false;
        }
        std::vector<char> buffer(1 << 20);
        std::int64_t left = offset;
        while (left > 0) {
            const ssize_t n = ::read(reader, buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size())));
            if (n < 0 && errno == EINTR) continue;
            // End of file before `offset` means that the file became shorter since its size was
            // taken. read() sets no errno for that, so EIO stands in.
            if (n <= 0) {
                ::close(reader);
                fail(std::make_exception_ptr(std::system_error(n < 0 ? errno : EIO, std::generic_category(), "cannot read " + destination.string())));
                return false;
            }
            hash->update(buffer.data(), static_cast<std::size_t>(n));
            left -= n;
        }
        ::close(reader);
        return true;
    }

    // Takes one piece of the body. Returning false makes onBody report 0 bytes, which libcurl
    // treats as a write error and uses to end the request.
    bool write(const char* data, std::size_t length) {
        if (transferError || probeComplete) return false;
        if (redirect) return true;  // the body of a redirect is dropped
        const std::int64_t remaining = limit() - received;
        // A download may not exceed its size: with 900 of 1000 bytes in place, a piece of 200 is
        // refused before any of it reaches the file.
        if (remaining < 0 || (!probeSize && static_cast<std::int64_t>(length) > remaining)) {
            fail(std::make_exception_ptr(ModelSourceError(ModelSourceError::Case::invalidResponse)));
            return false;
        }
        // Only a probe can get here with more than it needs, for example when the server ignored
        // the range. At 900 of 1000 bytes, a piece of 200 is cut to 100.
        std::size_t take = std::min<std::size_t>(length, static_cast<std::size_t>(remaining));
        pendingWrite.insert(pendingWrite.end(), data, data + take);
        if (!flushPending()) return false;
        // Counting, hashing and reporting come after the successful write, so `received` and the
        // digest never run ahead of the file.
        received += static_cast<std::int64_t>(take);
        if (hash) hash->update(data, take);
        if (*progress) (*progress)(received);
        if (probeSize && received >= *probeSize) {
            probeComplete = true;
            return false;  // ends the request
        }
        return true;
    }

    // Must be called after each request, also a failed one, because Hop has no destructor that
    // closes `fd`. Without an open file it does nothing. fdatasync brings out delayed write errors
    // here, before run() can report success.
    void closeFile() {
        if (fd < 0) return;
        flushPending();
        const bool flushed = ::fdatasync(fd) == 0;
        if (!flushed) {
            fail(std::make_exception_ptr(std::system_error(errno, std::generic_category(), "cannot flush " + destination.string())));
        }
        if (::close(fd) != 0 && flushed) {
            fail(std::make_exception_ptr(std::system_error(errno, std::generic_category(), "cannot close " + destination.string())));
        }
        fd = -1;
    }
};

// libcurl passes one whole header line per call, without a terminating zero, hence the copy. Any
// return value other than `length` aborts the request.
std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    const std::size_t length = size * count;
    const std::string line(buffer, length);
    if (startsWith(line, "HTTP/")) {
        // A new response (also after an interim 1xx answer).
        hop.status = 0;
        hop.contentRange.clear();
        hop.headersDone = false;
        hop.redirect = false;
        const auto space = line.find(' ');
        // strtol stops at the first character that is no digit, so "HTTP/1.1 206 Partial Content"
        // gives 206.
        if (space != std::string::npos) hop.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
        return length;
    }
    if (trim(line).empty()) {
        // An interim answer ends with a blank line too; the real response is still to come, so
        // nothing is decided yet.
        if (hop.status >= 100 && hop.status < 200) return length;
        hop.headersDone = true;
        return hop.acceptResponse() ? length : 0;
    }
    // Header names are case-insensitive, and HTTP/2 sends them in lower case.
    const auto colon = line.find(':');
    if (colon != std::string::npos && lowerCase(line.substr(0, colon)) == "content-range") {
        hop.contentRange = trim(line.substr(colon + 1));
    }
    return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    const std::size_t length = size * count;
    return hop.write(data, length) ? length : 0;
}

// libcurl also calls this while no data arrives, so a stop request ends a stalled transfer without
// waiting for the idle limit. A non-zero result aborts the request.
int onTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Hop& hop = *static_cast<Hop*>(user);
    if (hop.stop.stop_requested()) {
        hop.cancelled = true;
        return 1;
    }
    return 0;
}

// Owns the handle and its header list together. libcurl does not copy the list, so it has to live
// until the request is over.
struct EasyHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        if (headers) curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

}  // namespace

ModelHTTPTransfer::ModelHTTPTransfer(std::filesystem::path destination, std::int64_t expectedSize,
                                     std::optional<std::int64_t> probeSize, Progress progress, TransferSettings settings)
    : destination_(std::move(destination)), expectedSize_(expectedSize), probeSize_(probeSize),
      progress_(std::move(progress)), settings_(std::move(settings)) {}

void ModelHTTPTransfer::run(const std::string& firstURL, std::stop_token stop) {
    initialiseCurl();
    // Checked before anything else, so a run cancelled early leaves the destination untouched.
    if (stop.stop_requested()) throw CancellationError();

    std::int64_t offset = 0;
    // The size on disk is the resume point, and a missing file counts as 0. It is read once for
    // all hops, since a redirect writes nothing. A probe always starts from 0.
    if (!probeSize_) {
        struct stat info {};
        if (::stat(destination_.c_str(), &info) == 0) offset = static_cast<std::int64_t>(info.st_size);
    }
    const bool probe = probeSize_.has_value();
    const auto idle = probe ? settings_.probeIdleTimeout : settings_.downloadIdleTimeout;
    const auto total = probe ? settings_.probeTotalTimeout : settings_.downloadTotalTimeout;

    std::string url = firstURL;
    for (int hopCount = 0;; ++hopCount) {
        // A new Hop and a new handle per pass keep the status, range and headers of a redirect out
        // of the next request.
        Hop hop;
        hop.destination = destination_;
        hop.expectedSize = expectedSize_;
        hop.probeSize = probeSize_;
        hop.progress = &progress_;
        hop.stop = stop;
        hop.offset = offset;

        EasyHandle easy;
        if (!easy.handle) throw std::runtime_error("cannot create an HTTP request");
        CURL* h = easy.handle;
        // Compressed content would make the byte counts, ranges and digest refer to something
        // other than the file.
        easy.headers = curl_slist_append(easy.headers, "Accept-Encoding: identity");
        if (probe) {
            // The end of an HTTP range is inclusive, hence the minus one: a probe of 1000 bytes
            // asks for 0-999.
            easy.headers = curl_slist_append(easy.headers, ("Range: bytes=0-" + std::to_string(*probeSize_ - 1)).c_str());
        } else if (offset > 0) {
            easy.headers = curl_slist_append(easy.headers, ("Range: bytes=" + std::to_string(offset) + "-").c_str());
        }
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
        // libcurl must not follow redirects here: the loop checks the next address and chooses the
        // proxy again for its host.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        applyNetworkSettings(h, url, settings_);
        // Transfers run on worker threads, where libcurl's signal-based time-outs must not be
        // used.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        applyTimeouts(h, idle.count(), total.count());
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
        // Progress calls are off by default; without this line onTransferInfo would never run and
        // a stop request would go unnoticed during the request.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

        const CURLcode result = curl_easy_perform(h);
        // Comes before every throw and return below, so the bytes received so far are on disk for
        // a later resume.
        hop.closeFile();

        // The order of these checks matters. Cancellation, a stored error and a finished probe all
        // surface in `result` as a general libcurl abort, so the specific causes are looked at
        // first.
        if (hop.cancelled || stop.stop_requested()) throw CancellationError();
        if (hop.transferError) std::rethrow_exception(hop.transferError);
        if (hop.probeComplete) return;
        if (hop.redirect && result == CURLE_OK) {
            char* location = nullptr;
            // Gives the absolute target, with a relative Location already resolved. The text
            // belongs to the handle, which dies at the end of this pass, so it is copied.
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
            const std::string next = location ? location : "";
            // Only redirects to https are followed; anything else ends with the redirect's own status.
            if (!startsWith(lowerCase(next.substr(0, 8)), "https://") || hopCount >= settings_.maxRedirects) {
                throw ModelSourceError(ModelSourceError::Case::invalidResponse);
            }
            url = next;
            continue;
        }
        if (result != CURLE_OK) {
            // A body that ends before its announced length is a short answer, not a network failure.
            if (hop.receivingBody && (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR)) {
                throw ModelSourceError(ModelSourceError::Case::invalidResponse);
            }
            throw NetworkError(curl_easy_strerror(result), static_cast<int>(result));
        }
        // Success depends on the count, not on libcurl's result alone: a body without an announced
        // length can end early and still count as complete.
        if (hop.received == hop.limit()) {
            if (hop.hash) sha256_ = hop.hash->finish();
            return;
        }
        throw ModelSourceError(ModelSourceError::Case::invalidResponse);
    }
}

namespace {

// Shared by the three callbacks below and fetchHubDocument, which owns it for the length of the
// request.
struct DocumentRead {
    std::size_t maxBytes = 0;
    std::string body;
    std::string link;
    bool tooLarge = false;
    std::stop_token stop;
};

std::size_t onDocumentHeader(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& read = *static_cast<DocumentRead*>(user);
    const std::size_t length = size * count;
    const std::string line(buffer, length);
    if (startsWith(line, "HTTP/")) read.link.clear();  // a new response after a redirect
    const auto colon = line.find(':');
    if (colon != std::string::npos && lowerCase(line.substr(0, colon)) == "link") read.link = trim(line.substr(colon + 1));
    return length;
}

std::size_t onDocumentBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& read = *static_cast<DocumentRead*>(user);
    const std::size_t length = size * count;
    // Tested before appending, so the body in memory never grows past the limit; exactly maxBytes
    // bytes are still accepted.
    if (read.body.size() + length > read.maxBytes) {
        read.tooLarge = true;
        return 0;
    }
    read.body.append(data, length);
    return length;
}

int onDocumentProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<DocumentRead*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

HubDocument fetchHubDocument(const std::string& url, std::size_t maxBytes, const TransferSettings& settings, std::stop_token stop) {
    initialiseCurl();
    if (stop.stop_requested()) throw CancellationError();
    EasyHandle easy;
    if (!easy.handle) throw std::runtime_error("cannot create an HTTP request");
    CURL* h = easy.handle;
    DocumentRead read;
    read.maxBytes = maxBytes;
    read.stop = stop;
    easy.headers = curl_slist_append(easy.headers, "Accept: application/json");
    easy.headers = curl_slist_append(easy.headers, "Accept-Encoding: identity");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    // The first address may be http, but redirects may lead only to https. Following them
    // automatically is enough here, as no partial file has to be kept consistent between hops.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(settings.maxRedirects));
    applyNetworkSettings(h, url, settings);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The more patient of the two idle limits applies, while the whole request ends after 300000
    // ms, which is five minutes.
    const auto idle = settings.probeIdleTimeout > settings.downloadIdleTimeout ? settings.probeIdleTimeout : settings.downloadIdleTimeout;
    applyTimeouts(h, idle.count(), 300000);  // a document, however slow the hub, never takes longer
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onDocumentHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &read);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onDocumentBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &read);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onDocumentProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &read);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    const CURLcode result = curl_easy_perform(h);
    // Both a stop request and an oversized body make a callback abort, so they are told apart
    // before the general libcurl error is raised.
    if (stop.stop_requested()) throw CancellationError();
    if (read.tooLarge) throw ModelSourceError(ModelSourceError::Case::invalidResponse);
    if (result != CURLE_OK) throw NetworkError(curl_easy_strerror(result), static_cast<int>(result));
    HubDocument document;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &document.status);
    document.body = std::move(read.body);
    document.link = std::move(read.link);
    return document;
}

}  // namespace tessaril::models
