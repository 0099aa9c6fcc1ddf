#pragma once

// The server's internals, shared by the queue side (SharePackageHTTPServer.cpp) and the routes
// (ShareRoutes.cpp, ShareDownloads.cpp). Not for other users.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <asio.hpp>

#include "platform/ConnectionRateWindow.hpp"
#include "platform/TimerQueue.hpp"
#include "sharing/share/ShareHTTPMessages.hpp"
#include "sharing/share/SharePackageHTTPServer.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::sharing {

// Accepted connections a minute: 600 in all and 120 per address; 120 of them are kept for addresses that
// come in once the other 480 are spent, 60 each (ConnectionRateWindow.hpp).
inline constexpr platform::ConnectionRateLimits shareConnectionRates{600, 120, 60, 120};

// Failures of a streamed response.
class ShareStreamError : public std::runtime_error {
public:
    enum class Case { revoked, sourceChanged, resourceLimit, timeout };
    explicit ShareStreamError(Case errorCase) : std::runtime_error("share stream"), case_(errorCase) {}
    Case errorCase() const { return case_; }

private:
    Case case_;
};

// The request's task was cancelled (connection closed, server stopping).
class ShareCancelled : public std::runtime_error {
public:
    ShareCancelled() : std::runtime_error("cancelled") {}
};

// A network error reported by a send.
class ShareSendFailed : public std::runtime_error {
public:
    explicit ShareSendFailed(const asio::error_code& error) : std::runtime_error(error.message()) {}
};

// One piece in flight: decided once, by completion, time-out, cancellation or close.
class SendWaiter {
public:
    // First outcome wins; later ones change nothing. Returns whether this call decided.
    bool complete(std::exception_ptr failure) {
        {
            std::lock_guard lock(lock_);
            if (decided_) return false;
            decided_ = true;
            failure_ = std::move(failure);
        }
        changed_.notify_all();
        return true;
    }
    bool isDecided() {
        std::lock_guard lock(lock_);
        return decided_;
    }
    // Blocks until decided; throws the failure.
    void wait() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return decided_; });
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool decided_ = false;
    std::exception_ptr failure_;
};

struct ShareSessionEntry {
    std::string shareID;
    std::int64_t credentialVersion = 0;
    std::chrono::system_clock::time_point expiresAt;
};

using ShareSessionTable = std::unordered_map<std::string, ShareSessionEntry>;

// Adds the session of an accepted attempt; the caller holds the table's lock. Ended sessions are dropped
// first; with 256 or more left one of them goes, so the table never holds more than 256. The session ends
// 600 seconds after `now`, or with the package when it expires sooner.
void insertSession(ShareSessionTable& sessions, const std::string& token, const SharePackageSummary& package,
                   std::chrono::system_clock::time_point now);

// What a route knows of its connection.
// The pacing of downloads: each piece is booked against its peer's rate and the whole server's, and waits until
// both its peer's and the server's earlier pieces have had their time. `now` is any steady count of seconds.
class ShareBandwidthBook {
public:
    static constexpr double perPeerRate = 16'777'216.0;  // 16 MiB/s for one address
    static constexpr double serverRate = 33'554'432.0;   // 32 MiB/s for all of them
    static constexpr std::size_t rememberedPeers = 2048;

    // Books `bytes` for `peer` and returns how many seconds the piece waits (never negative).
    double reserve(const std::string& peer, std::size_t bytes, double now);
    std::size_t peerCount() const { return nextPeerSend_.size(); }

private:
    std::map<std::string, double> nextPeerSend_;
    double nextServerSend_ = 0;
};

struct ShareConnectionRef {
    std::uint64_t id = 0;
    std::string peer;       // dotted IPv4, or "unknown"
    std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
};

class SharePackageHTTPServer::Impl : public std::enable_shared_from_this<SharePackageHTTPServer::Impl> {
public:
    Impl(VaultStore& store, ShareServerOptions options);
    ~Impl();

    // MARK: Queue side (SharePackageHTTPServer.cpp)
    void startOnQueue();
    void stopOnQueue(std::function<void()> completion);
    void refreshAddressOnQueue();
    void refreshListener(bool force);
    void watchAddressChanges();
    void reportAddress(std::optional<std::string> address);
    void acceptNext();
    void acceptConnection(asio::ip::tcp::socket socket);
    void receiveNext(std::uint64_t id);
    void handleReceive(std::uint64_t id, const asio::error_code& error, std::size_t count);
    void closeConnection(std::uint64_t id);
    void scheduleClose(std::uint64_t id);
    void closeAllConnections();
    void closeTransfersOnQueue(const std::string& packageID);
    // Runs `body` on the server's thread and waits for it (directly when already there).
    template <class Body>
    auto onQueue(Body&& body) -> decltype(body());

    // MARK: Sending (SharePackageHTTPServer.cpp)
    // A complete final response: written, then `followUp` when it went out without error, then closed.
    void sendFinal(const ShareConnectionRef& connection, std::string bytes, std::function<void()> followUp = {});
    void sendResponse(const ShareConnectionRef& connection, int status, std::string_view body,
                      std::string_view contentType, std::string_view extraHeaders,
                      const std::optional<std::string>& nonce, std::string_view referrerPolicy,
                      std::function<void()> completion = {});
    void sendError(const ShareConnectionRef& connection, int status, std::string_view message,
                   std::string_view extraHeaders = {});
    // One paced piece of a streamed response; returns once the network took it. Throws ShareCancelled,
    // ShareStreamError(timeout) or ShareSendFailed.
    void send(std::string bytes, const ShareConnectionRef& connection, std::stop_token token);
    double reserveBandwidth(const std::string& peer, std::size_t bytes);
    bool registerTransfer(const ShareConnectionRef& connection, const SharePackageSummary& package,
                          std::shared_ptr<ShareFileHandle> file, std::stop_token token);

    // MARK: Routes (ShareRoutes.cpp, ShareDownloads.cpp)
    void handleShareRequest(ShareHTTPRequest request, ShareConnectionRef connection, std::stop_token token);
    bool isPackageStillServable(const SharePackageSummary& package);
    void recordAccessEvent(const std::string& type, const std::string& packageID, const std::string& address,
                           std::optional<std::chrono::steady_clock::time_point> start, std::optional<std::int64_t> bytes);
    void spawnTask(std::function<void(std::stop_token)> body, std::shared_ptr<std::stop_source> source = nullptr);

    VaultStore& store;
    ShareServerOptions options;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    std::thread::id threadID;
    // The send time-outs and transfer cut-offs run on the server's clock; their actions are posted to the
    // queue. Declared after `io`, so it is gone before the queue it posts to.
    std::unique_ptr<platform::TimerQueue> timers;
    // Runs `action` on the queue `delay` from now on the server's clock; returns the timer for cancelTimer.
    std::uint64_t after(std::chrono::nanoseconds delay, std::function<void(Impl&)> action);
    void cancelTimer(std::uint64_t& timer);

    // Queue-only state.
    struct Connection {
        explicit Connection(asio::io_context& context) : socket(context), deadline(context) {}
        asio::ip::tcp::socket socket;
        std::string peer;
        std::string buffer;
        std::array<char, 2048> chunk{};
        asio::steady_timer deadline;
        // Timers of `timers` (0 when none): the time-out of the piece in flight and the transfer's cut-off.
        std::uint64_t sendTimer = 0;
        std::uint64_t cutoff = 0;
        std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
    };
    std::unique_ptr<asio::ip::tcp::acceptor> listener;
    std::unique_ptr<asio::posix::stream_descriptor> pathMonitor;
    std::array<char, 8192> monitorBuffer{};
    std::optional<std::string> boundAddress_;
    std::optional<std::string> listeningAddress;
    std::uint64_t listenerGeneration = 0;
    std::uint64_t nextConnectionID = 1;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::map<std::uint64_t, std::uint64_t> connectionGenerations;
    std::map<std::uint64_t, std::shared_ptr<std::stop_source>> requestTasks;
    std::map<std::uint64_t, std::shared_ptr<ShareFileHandle>> openFiles;
    std::map<std::uint64_t, std::shared_ptr<SendWaiter>> pendingSends;
    std::set<std::uint64_t> pendingRequests;
    // Acceptances of the last 60 s, per peer address and in all.
    platform::ConnectionRateWindow<platform::Clock::SteadyTime> recentRequests{shareConnectionRates};
    std::uint64_t generationCounter = 1;

    mutable std::mutex snapshotLock;
    std::optional<std::string> boundSnapshot;

    std::mutex transferLock;
    std::map<std::uint64_t, std::string> transferPackages;
    std::mutex sessionLock;
    ShareSessionTable sessions;
    std::mutex zipLock;
    int activeZIPs = 0;
    std::set<std::string> activeZIPShares;
    std::mutex bandwidthLock;
    ShareBandwidthBook bandwidth;

    std::mutex callbackLock;
    std::function<void(std::optional<std::string>)> onAddressChange;
    std::function<void(const std::string&)> onPackageLocked;

    std::mutex tasksLock;
    std::condition_variable tasksChanged;
    int activeTasks = 0;
    std::set<std::shared_ptr<std::stop_source>> liveTasks;

    std::mutex folderIconLock;
    bool folderIconMade = false;
    std::optional<std::string> folderIcon;
};

template <class Body>
auto SharePackageHTTPServer::Impl::onQueue(Body&& body) -> decltype(body()) {
    if (std::this_thread::get_id() == threadID) return body();
    using Result = decltype(body());
    std::packaged_task<Result()> task(std::forward<Body>(body));
    auto future = task.get_future();
    asio::post(io, [&task] { task(); });
    return future.get();
}

// Seconds on the monotonic clock (pacing).
double monotonicSeconds();

}  // namespace tessaril::sharing

namespace tessaril::sharing {

// Everything a route needs of its request.
struct ShareRouteContext {
    SharePackageHTTPServer::Impl& server;
    ShareConnectionRef connection;
    SharePackageSummary package;  // open packages: available roots and recomputed totals
    std::map<std::string, std::string> headers;
    std::string client;
    std::chrono::steady_clock::time_point start;
    std::stop_token token;
};

// ShareDownloads.cpp
const SharePackageNode* findNode(const std::string& id, const std::vector<SharePackageNode>& nodes);
bool sourceStillMatches(const ShareFileHandle& file, const SharePackageNode& node);
std::string readVerifiedChunk(const ShareFileHandle& file, const SharePackageNode& node, std::int64_t index);
void streamFile(ShareRouteContext& context, std::shared_ptr<ShareFileHandle> file, const SharePackageNode& node,
                std::int64_t first, std::int64_t last, const std::string& contentType, bool inline_);
std::string renderSharedMarkdown(ShareRouteContext& context, const SharePackageNode& node, bool inlineImages);
void sendMarkdown(ShareRouteContext& context, const std::string& bytes, const std::string& name, bool inline_);
int markdownErrorStatus(std::exception_ptr error);
void serveSharedFile(ShareRouteContext& context, const std::string& nodeID);
void serveZIPDownload(ShareRouteContext& context);

// The page templates (SharePageTemplate.cpp is made from resources/share/SharePage.html at build time).
const std::string& sharePageTemplate();
const std::string& accessCodePageTemplate();

}  // namespace tessaril::sharing
