#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.hpp"
#include "sharing/share/LocalNetworkAddress.hpp"

namespace tessaril {
class VaultStore;
}

// The share web server: HTTP/1.1 on the private IPv4 address of a Wi-Fi or Ethernet interface, port 49821,
// for peers of that subnet only. Under "/share/" + a package's public token it serves the share page, the
// access-code form, thumbnails, previews, verified file downloads with byte ranges, Markdown notes with
// their images inlined and a streamed ZIP of the whole package.
//
// Threads: the listener, the address monitor (rtnetlink), admission, intake, closing and every timer run on
// the server's own thread (one io_context: the serial queue). Each complete request runs on a thread of its
// own, which calls the vault store (the store serialises itself) and hands every send to the queue.
// start(), stop(), refreshAddress() and closeTransfers() only queue work and may be called from any thread.
// The store must outlive the server. The destructor stops the server, cancels every request and waits for
// them; it must not run on a request thread or the server's own thread.
//
// The server binds in the network namespace of the thread that calls start() first (its own thread is
// created by the constructor and inherits the constructor's namespace).
namespace tessaril::sharing {

using MainThreadPoster = std::function<void(std::function<void()>)>;

struct ShareServerOptions {
    std::uint16_t port = 49821;
    // Decides which interfaces count as Wi-Fi or Ethernet (tests mark a veth as Ethernet).
    LANInterfaceClassifier classifier = sysfsInterfaceKind;
    // Runs onAddressChange on the app's main thread; empty: it runs on the server's thread.
    MainThreadPoster postToMain;
    // Clock of the connection-rate windows (tests move it by hand).
    const platform::Clock* clock = &platform::systemClock();
    // Monotonic time of a ZIP download: its 30 s preflight deadline and the pace of its package checks
    // (tests step it by hand); empty: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> zipClock = [] { return std::chrono::steady_clock::now(); };
    // Where "share/ShareBrandLogo.png" and "share/ShareFolderIcon.png" are; empty: the app's resources.
    std::filesystem::path resourcesDirectory;
};

class SharePackageHTTPServer {
public:
    explicit SharePackageHTTPServer(VaultStore& store, ShareServerOptions options = {});
    ~SharePackageHTTPServer();
    SharePackageHTTPServer(const SharePackageHTTPServer&) = delete;
    SharePackageHTTPServer& operator=(const SharePackageHTTPServer&) = delete;

    void start();
    // Tears down the listener, the monitor, every connection and every session; `completion` runs once, on
    // the server's thread, when the listener is gone.
    void stop(std::function<void()> completion = {});
    void refreshAddress();
    void closeTransfers(const std::string& packageID);

    // Called with the bound address when the listener is ready, and with nothing when it is torn down.
    void setOnAddressChange(std::function<void(std::optional<std::string>)> callback);
    // Called from the request's thread when a wrong access code has just locked a package.
    void setOnPackageLocked(std::function<void(const std::string& packageID)> callback);
    // The callbacks as installed (a test calls them as the server would).
    std::function<void(std::optional<std::string>)> onAddressChange() const;
    std::function<void(const std::string& packageID)> onPackageLocked() const;

    // The address connections are accepted on now (a snapshot, any thread).
    std::optional<std::string> boundAddress() const;
    std::uint16_t port() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A public token: a 36-character UUID (either case) or 64 lower-case hexadecimal digits.
bool isValidShareToken(std::string_view token);
// The header's cookies: pieces split at ";", trimmed, split once at "=", both sides non-empty; later wins.
std::map<std::string, std::string> parseShareCookies(std::string_view header);
// "&", "<", ">" and the double quote as entities ("&" first).
std::string escapeShareHTML(std::string_view text);

struct ByteRangeSelection {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool unsatisfiable = false;
};
// One "bytes=" range of a file of `size` bytes.
ByteRangeSelection parseByteRange(const std::optional<std::string>& header, std::int64_t size);
// The media type of a file name by its extension, lower-cased.
std::optional<std::string> shareMimeType(std::string_view name);
// Whether the referer or origin names this very server ("http://" + host value).
bool isSameOriginRequest(const std::map<std::string, std::string>& headers, std::string_view hostValue);
// "application/x-www-form-urlencoded", optionally with "charset=utf-8".
bool isFormContentType(const std::optional<std::string>& header);

}  // namespace tessaril::sharing
