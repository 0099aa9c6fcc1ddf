#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tessaril::models {

// How transfers talk to the hubs. TLS verification is always on; `caBundlePath` names the trust
// anchors (a PEM file) used instead of the system store when set. Without it the machine's own CA
// settings apply: CURL_CA_BUNDLE or SSL_CERT_FILE (a PEM file) and SSL_CERT_DIR (a hashed folder).
// Proxies come from the environment: https_proxy / http_proxy (either case) by the URL's scheme, else
// all_proxy, with the hosts of no_proxy (either case) going direct; loopback hosts are never proxied.
struct TransferSettings {
    std::string caBundlePath;
    // Download mode: the longest wait for the next bytes, and the limit of the whole transfer.
    std::chrono::milliseconds downloadIdleTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds downloadTotalTimeout{std::chrono::hours(24)};
    // Probe mode.
    std::chrono::milliseconds probeIdleTimeout{std::chrono::seconds(8)};
    std::chrono::milliseconds probeTotalTimeout{std::chrono::seconds(12)};
    // Redirects are followed by hand, only to https, at most this many times per run.
    int maxRedirects = 10;
};

// Downloads one file from a hub into a local file, streaming the body to disk.
//
// Download mode (no probe size) continues a partial destination file: it asks for the bytes after
// those already on disk ("Range: bytes=N-"), checks that a 206 answer starts there and names the
// expected total, starts over on a 200 answer, and fails unless exactly `expectedSize` bytes are in
// place at the end. Probe mode fetches only the first `probeSize` bytes ("Range: bytes=0-M") and stops
// as soon as they are in. One object serves one run; `run` is called on a worker thread.
class ModelHTTPTransfer {
public:
    using Progress = std::function<void(std::int64_t received)>;

    ModelHTTPTransfer(std::filesystem::path destination, std::int64_t expectedSize, std::optional<std::int64_t> probeSize,
                      Progress progress, TransferSettings settings = {});

    // Returns when the file (or the probe slice) is complete. Throws CancellationError when `stop` was
    // requested (also after the bytes were complete), HubAccessRefusedError (without a model id) for a
    // 401 or 403 answer, ModelSourceError(invalidResponse) for another bad answer or a short body, NetworkError for a failed connection or time-out, std::system_error for
    // file errors. The destination is never deleted here.
    void run(const std::string& url, std::stop_token stop = {});

    // After a successful run in download mode: the SHA-256 of the whole destination file, computed
    // while the bytes arrived (the bytes already on disk before a resumed request are read once).
    const std::optional<std::string>& sha256() const { return sha256_; }

private:
    std::filesystem::path destination_;
    std::int64_t expectedSize_;
    std::optional<std::int64_t> probeSize_;
    Progress progress_;
    TransferSettings settings_;
    std::optional<std::string> sha256_;
};

// A small document from a hub (an API answer), read whole into memory.
struct HubDocument {
    long status = 0;
    std::string body;
    // The "Link" header, which names the next page of a paged listing.
    std::string link;
};

// GET of a hub document with the transfers' TLS, CA and proxy settings. Redirects are followed only to
// https. A body larger than `maxBytes` is ModelSourceError(invalidResponse); a failed connection or
// time-out is NetworkError; a stop request is CancellationError. Any HTTP status is returned as it is.
HubDocument fetchHubDocument(const std::string& url, std::size_t maxBytes, const TransferSettings& settings,
                             std::stop_token stop = {});

}  // namespace tessaril::models
