/*
 * Keeps the whole upload service in one core object whose state is touched by handlers on a single
 * strand, run by one I/O thread. Socket completions enter through onQueue and delayed actions
 * through after; both hold the core weakly and do nothing once it is gone. An accepted connection
 * waits in pendingHeaders until its head is read, is routed by handleRequest and leaves
 * connections when its reply is written. Batches and their running uploads are found by the batch
 * credential, independently of the link's token. The owner must call shutdown() before letting the
 * core go, because the thread has to be joined or detached first.
 */
#pragma once

// Internals of the phone upload server shared by its source files: the connection, batch and upload
// records and the server core that owns every piece of state. Everything here runs on the server's strand.


#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "localization/L10n.hpp"
#include "platform/ConnectionRateWindow.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "platform/Uuid.hpp"
#include "platform/TimerQueue.hpp"
#include "sharing/phone/LocalNetwork.hpp"
#include "sharing/phone/PhoneImportHTTP.hpp"
#include "sharing/phone/PhoneImportPage.hpp"
#include "vault/UnicodeText.hpp"

#include "sharing/phone/PhoneImportServer.hpp"

namespace tessaril::phone_detail {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = platform::Clock;
using WallTime = Clock::WallTime;
using namespace std::chrono_literals;

// Also the size of one read, so the head buffer can reach 131,072 bytes: 65,536 held without a
// terminator plus one more full read.
inline constexpr std::size_t headLimit = 65'536;
inline constexpr std::int64_t manifestLimit = 1'048'576;
inline constexpr std::size_t manifestPiece = 65'536;
inline constexpr std::size_t uploadPiece = 262'144;
inline constexpr std::size_t maximumFiles = 256;
// 10 GiB does not fit in 32 bits, hence the 64-bit byte counts throughout.
inline constexpr std::int64_t maximumBatchBytes = 10'737'418'240;
inline constexpr std::int64_t freeSpaceReserve = 536'870'912;
inline constexpr auto tokenLifetime = 600s;
// Accepted connections a minute: 4,096 in all and 1,024 per address; 1,024 of them are kept for addresses
// that come in once the other 3,072 are spent, 512 each, so a phone that starts during a flood from any
// number of addresses already flooding still gets through, beside one other newcomer (ConnectionRateWindow.hpp).
inline constexpr platform::ConnectionRateLimits phoneConnectionRates{4096, 1024, 512, 1024};
// 4 MiB, the most a peer may still send after its reply before drain() closes the socket.
inline constexpr std::size_t drainLimit = 4u << 20;
inline constexpr std::int64_t writebackStep = 8 << 20;

inline const std::string textPlain = "text/plain; charset=utf-8";
inline const std::string applicationJSON = "application/json; charset=utf-8";

// The language is looked up on each call, so a change of language applies to the next reply.
inline std::string translated(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Two UUIDs of 36 characters with their hyphens give the 72 characters.
inline std::string newToken() { return platform::randomUUIDUppercase() + platform::randomUUIDUppercase(); }

// Handlers hold it by ConnectionPtr, so socket and buffer outlive the entry in connections while
// an operation is pending. The buffer is reused by successive reads, so two reads must not overlap
// on one connection.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::optional<std::string> remoteHost;  // dotted quad of an IPv4 peer
    std::vector<char> chunk;                // receive buffer
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The record of one batch, shared between the batches map and its upload. Network changes,
// refreshes and cancels act on it only while status is transferring.
struct Batch {
    std::string credential;
    std::string sourceAddress;
    std::string letter;
    WallTime createdAt;
    std::vector<std::pair<std::string, std::int64_t>> files;
    std::int64_t total = 0;
    fs::path staging;
    std::int64_t received = 0;
    int completed = 0;
    std::optional<int> activeIndex;
    // Lets stop() close the connection of the upload in progress.
    ConnectionPtr activeConnection;
    std::optional<fs::path> activeStaging;
    // Empty until the upload has begun. An unstarted batch fails when the token expires or is
    // refreshed; a started one survives both and keeps the expired service open.
    std::optional<WallTime> startedAt;
    WallTime lastActivity;
    // Once set, stop() no longer deletes the staging folder.
    std::optional<WallTime> committingSince;
    std::set<int> receipts;
    std::map<int, std::string> digests;
    PhoneTransferStatus status = PhoneTransferStatus::transferring;
    std::string message;
    WallTime lastPublish = WallTime::min();
};
using BatchPtr = std::shared_ptr<Batch>;

// Owns an open file descriptor and a hash context, both released in the destructor. Share it
// through UploadPtr: a copy would close and free them a second time.
struct UploadState {
    fs::path staging, partial, final;
    std::int64_t expected = 0;
    // -1 means no file is open; closeHandle() relies on it.
    int handle = -1;
    BatchPtr batch;
    int index = 0;
    std::int64_t received = 0;
    std::int64_t writebackFrom = 0;  // bytes before this offset were handed to the disk already
    EVP_MD_CTX* hasher = EVP_MD_CTX_new();
    std::vector<char> chunk;

    // The hash is SHA-256 and is ready for data from construction on.
    UploadState() { EVP_DigestInit_ex(hasher, EVP_sha256(), nullptr); }
    ~UploadState() {
        closeHandle();
        EVP_MD_CTX_free(hasher);
    }
    // May be called repeatedly: without an open file it returns 0. The result of close is passed
    // back because a write error can surface there. The handle is cleared even on failure, since
    // Linux has released the number by then and a second close could hit another file.
    int closeHandle() {
        if (handle < 0) return 0;
        const int result = ::close(handle);
        handle = -1;
        return result;
    }
};
using UploadPtr = std::shared_ptr<UploadState>;

// The name rules of the manifest and of "X-File-Name".
inline bool isAcceptableName(const std::string& name) {
    // The length is counted in bytes, not characters. Refusing a leading dot also rules out "."
    // and "..", and the next line refuses both kinds of path separator.
    if (name.empty() || name.front() == '.' || name.size() > 255) return false;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
    // Must come before the loop, which trusts the lead byte for the length and reads the following
    // bytes without a bounds check.
    if (!phone_http::isValidUTF8(name)) return false;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        std::uint32_t scalar = c;
        std::size_t length = 1;
        if (c >= 0xF0) length = 4, scalar = c & 0x07;
        else if (c >= 0xE0) length = 3, scalar = c & 0x0F;
        else if (c >= 0xC0) length = 2, scalar = c & 0x1F;
        // Each continuation byte adds six bits. For E2 80 AE the lead gives 0x2, then 0x80, then
        // 0x202E, which the test below refuses.
        for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        i += length;
        // Refuses control characters, including DEL and the 0x80 to 0x9F range, and the
        // bidirectional embedding, override and isolate marks, which can make a name display in a
        // different order than it is stored.
        if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F) || (scalar >= 0x202A && scalar <= 0x202E) ||
            (scalar >= 0x2066 && scalar <= 0x2069)) {
            return false;
        }
    }
    return true;
}

// Must be owned by a shared_ptr, as after() and onQueue() depend on weak_from_this(). Members are
// initialised in the order they are declared: clock before timers and expiresAt, io before strand
// and work.
struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(fs::path stagingRootIn, PhoneImportServer::OnReady ready, PhoneImportServer::OnBatch batch,
               PhoneImportServer::OnError error, PhoneImportServer::OnTransfers transfers,
               PhoneImportServer::Environment environment)
        : clock(environment.clock ? *environment.clock : platform::systemClock()),
          logoURL(environment.logoURL.empty() ? platform::resourcesDirectory() / "share" / "ShareBrandLogo.png" : environment.logoURL),
          freeBytes(std::move(environment.freeBytes)),
          interfaceKind(environment.interfaceKind ? std::move(environment.interfaceKind)
                                                  : sharing::LANInterfaceClassifier(sharing::sysfsInterfaceKind)),
          io(std::make_shared<asio::io_context>(1)),
          strand(asio::make_strand(*io)),
          work(asio::make_work_guard(*io)),
          timers(std::make_unique<platform::TimerQueue>(clock)),
          onReady(std::move(ready)),
          onBatch(std::move(batch)),
          stagingRoot(std::move(stagingRootIn)),
          onError(std::move(error)),
          onTransfers(std::move(transfers)),
          listenerGeneration(platform::randomUUID()),
          token(newToken()),
          expiresAt(clock.now() + tokenLifetime) {
        // The thread has its own reference to the context, so run() can return properly even if
        // the thread was detached and the core is already gone.
        auto ioKeep = io;
        thread = std::thread([ioKeep, setUp = std::move(environment.threadSetUp)] {
            ::pthread_setname_np(::pthread_self(), "phone-import");
            if (setUp) setUp();
            // The work guard keeps run() from returning while no operation is pending.
            ioKeep->run();
        });
    }

    // Ends the queue: no handler runs afterwards. Called by the owner, never on the queue itself.
    void shutdown() {
        // From here on after() schedules nothing, as it tests this pointer.
        timers.reset();
        work.reset();
        io->stop();
        if (thread.joinable()) {
            // A thread cannot join itself, so it is detached if the last owner lets go on the
            // queue's own thread.
            if (thread.get_id() == std::this_thread::get_id()) thread.detach();
            else thread.join();
        }
        std::error_code ignored;
        // These members belong to the strand; touching them here is possible because the join has
        // ended the thread that ran it. Unlike stop(), this leaves staging folders on disk.
        if (listener) listener->close(ignored);
        if (pathMonitor) pathMonitor->close(ignored);
        for (auto& [key, connection] : connections) connection->socket.close(ignored);
        connections.clear();
        activeUploads.clear();
        batches.clear();
    }

    // MARK: Queue helpers

    template <class F>
    auto onQueue(F body) {
        // Wraps a completion handler so that it runs on the strand with the core as first
        // argument. The locked pointer keeps the core alive for the length of the body; if the
        // core is gone, the body is skipped and its captures are released.
        return asio::bind_executor(strand, [weak = weak_from_this(), body = std::move(body)](auto&&... arguments) mutable {
            if (auto core = weak.lock()) body(*core, std::forward<decltype(arguments)>(arguments)...);
        });
    }

    // Runs `action` on the queue `delay` from now on the server's clock.
    void after(std::chrono::nanoseconds delay, std::function<void(ServerCore&)> action);

    WallTime now() const { return clock.now(); }

    // MARK: State

    const Clock& clock;
    fs::path logoURL;
    std::function<std::int64_t(const fs::path&)> freeBytes;
    sharing::LANInterfaceClassifier interfaceKind;
    // Shared with the thread and with pending timer callbacks, which may outlast the core.
    std::shared_ptr<asio::io_context> io;
    asio::strand<asio::io_context::executor_type> strand;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<platform::TimerQueue> timers;
    std::thread thread;

    PhoneImportServer::OnReady onReady;
    PhoneImportServer::OnBatch onBatch;
    fs::path stagingRoot;
    PhoneImportServer::OnError onError;
    PhoneImportServer::OnTransfers onTransfers;
    std::unique_ptr<tcp::acceptor> listener;
    // Non-null means started: start() returns at once while it is set.
    std::unique_ptr<asio::posix::stream_descriptor> pathMonitor;
    std::vector<char> monitorBuffer = std::vector<char>(16384);
    // Replaced on each rebind and stop, which makes handlers of the earlier listener recognise
    // that they are outdated.
    std::string listenerGeneration;
    std::map<Connection*, ConnectionPtr> connections;
    std::string token;
    WallTime expiresAt;
    // Set only after the listener is bound and its report has run; while empty, new connections
    // and requests are refused.
    std::optional<std::string> address;
    std::map<std::string, BatchPtr> batches;
    int grantsForToken = 0;
    // While this lies in the future, an expired service stays open.
    std::optional<WallTime> receiptGraceUntil;
    // Acceptances of the last 60 s, per peer address and in all.
    platform::ConnectionRateWindow<WallTime> recentRequests{phoneConnectionRates};
    // Raw pointers used for membership tests only. An entry must go no later than its connection,
    // or a new connection at the same address would be mistaken for it.
    std::set<Connection*> pendingHeaders;
    // Keyed by batch credential, so a batch has at most one entry here.
    std::map<std::string, UploadPtr> activeUploads;

    std::optional<std::uint16_t> listeningPort() const;

    void issueToken();

    // The batch whose credential equals the text; every record is compared, each in constant time.
    BatchPtr findBatch(const std::optional<std::string>& credential) const;

    bool tokenIsValid(const phone_http::Request& request) const;

    // MARK: Network monitor, address and listener

    void start();

    void readMonitor();

    void rebindListener(const std::set<std::string>& available);

    void report(const std::string& message);

    void acceptLoop(const std::string& generation);
    void listenerFailed(const std::error_code& error);

    void announceLink();

    void scheduleExpiry();

    void stopIfExpiredAndIdle();

    void refreshToken();

    void stop();

    // MARK: Connections

    void cancelConnection(const ConnectionPtr& connection);

    void acceptConnection(tcp::socket socket);

    // MARK: Request head

    void receiveHead(const ConnectionPtr& connection, std::shared_ptr<std::string> buffer);

    // MARK: Replies

    void sendResponse(const ConnectionPtr& connection, std::string_view status, std::string body,
                      std::string_view contentType, const std::optional<std::string>& nonce);

    void sendBytes(const ConnectionPtr& connection, std::string_view status, std::string body,
                   std::string_view contentType, const std::optional<std::string>& nonce);

    // The reply is complete: the write side is shut and what the peer still sends is read and dropped
    // for a moment, so that closing does not reset the connection before the peer has read the reply.
    void closeGracefully(const ConnectionPtr& connection);

    void drain(const ConnectionPtr& connection, std::shared_ptr<asio::steady_timer> deadline,
               std::shared_ptr<std::size_t> drained);

    void sendJSON(const ConnectionPtr& connection, std::string_view status, const std::string& body);

    // MARK: Routing

    void handleRequest(const ConnectionPtr& connection, const std::optional<std::string>& head, std::string body);

    static void replaceAll(std::string& text, std::string_view placeholder, std::string_view value);

    // MARK: Batches

    std::vector<BatchPtr> snapshotBatches() const;

    void failBatch(const BatchPtr& batch, const std::string& message);

    PhoneTransferSnapshot makeTransferSnapshot(const Batch& batch) const;

    void publishTransfers(const BatchPtr& progressOf);

    void createBatch(const ConnectionPtr& connection, const phone_http::Request& request, std::string body);

    static std::optional<std::int64_t> decimalHeader(const phone_http::Request& request, const std::string& name);

    void readManifest(const ConnectionPtr& connection, std::shared_ptr<std::string> held, std::size_t length);

    void grantBatch(const ConnectionPtr& connection, const std::string& manifestBytes);

    void cancelFromPhone(const ConnectionPtr& connection, const phone_http::Request& request);

    void batchResult(const ConnectionPtr& connection, const phone_http::Request& request);

    // MARK: Uploads

    void uploadFile(const ConnectionPtr& connection, const phone_http::Request& request, std::string body);

    void failUpload(const ConnectionPtr& connection, const UploadPtr& upload);

    void writeUploadPiece(const ConnectionPtr& connection, const UploadPtr& upload, const char* data, std::size_t size);

    void receiveUploadPiece(const ConnectionPtr& connection, const UploadPtr& upload, std::error_code error,
                            std::size_t count);

    void fileReceipt(const ConnectionPtr& connection, const phone_http::Request& request);

    void scheduleProgressCheck(const std::string& credential);

    void checkBatchProgress(const std::string& credential);

    // MARK: Commit

    void commitBatch(const ConnectionPtr& connection, const phone_http::Request& request);

    void finishCommit(const std::string& credential, const std::string& key, const ConnectionPtr& connection,
                      bool succeeded);
};

}  // namespace tessaril::phone_detail
