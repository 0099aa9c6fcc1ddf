#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tessaril::models {

// How transfers talk to the hubs. TLS verification is always on; `caBundlePath` names extra trust
// anchors (a PEM file) used instead of the system store when set.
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
    // requested (also after the bytes were complete), ModelSourceError(invalidResponse) for a bad
    // answer or a short body, NetworkError for a failed connection or time-out, std::system_error for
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

}  // namespace tessaril::models
